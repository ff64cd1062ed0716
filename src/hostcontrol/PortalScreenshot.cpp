/*
 * Asks the desktop portal for a screenshot over the session bus and loads the picture it names.
 * The portal answers twice: the method call returns at once with a request handle, and the result
 * comes later as a Response signal, which response() stores and announces through answered().
 * take() waits for both in turn. The stored answer lives in members, so one take() may run at a
 * time, and the object must outlive it.
 */
#include "hostcontrol/PortalScreenshot.h"

#include "core/Logging.h"
#include "core/SignalWait.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorodbuspendingreply.h>
#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;

QCoro::Task<QImage> PortalScreenshot::take()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return QImage();
    // The request's path follows from our bus name and the token: listen
    // there before asking, so no answer can come first.
    const QString token = u"tovimble"_s + QString::number(QRandomGenerator::global()->generate());
    // A bus name of ":1.42" becomes "1_42", the form the portal uses in request paths.
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    const QString requestPath = u"/org/freedesktop/portal/desktop/request/"_s + sender + u'/' + token;
    m_answered = false;
    bus.connect(u"org.freedesktop.portal.Desktop"_s, requestPath, u"org.freedesktop.portal.Request"_s, u"Response"_s,
                this, SLOT(response(uint, QVariantMap)));

    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.portal.Desktop"_s,
                                                       u"/org/freedesktop/portal/desktop"_s,
                                                       u"org.freedesktop.portal.Screenshot"_s, u"Screenshot"_s);
    call << QString() << QVariantMap{{u"handle_token"_s, token}, {u"interactive"_s, true}, {u"modal"_s, true}};
    QDBusPendingReply<QDBusObjectPath> asked = bus.asyncCall(call);
    co_await asked;
    if (asked.isError()) {
        qCWarning(lcHostControl).noquote() << "PortalScreenshot: the portal refused —" << asked.error().message();
        bus.disconnect(u"org.freedesktop.portal.Desktop"_s, requestPath, u"org.freedesktop.portal.Request"_s,
                       u"Response"_s, this, SLOT(response(uint, QVariantMap)));
        co_return QImage();
    }
    // The Response may already have come while the call's own reply was awaited. Its signal is
    // then past, and waiting for it would last the full limit.
    if (!m_answered) {
        co_await SignalWait(this, &PortalScreenshot::answered)
            .within(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerLimit));
    }
    bus.disconnect(u"org.freedesktop.portal.Desktop"_s, requestPath, u"org.freedesktop.portal.Request"_s, u"Response"_s,
                   this, SLOT(response(uint, QVariantMap)));
    // Code 0 is the portal's success; other codes mean the person cancelled or the request ended
    // otherwise. After a timeout m_code and m_results may be from an earlier request, so
    // m_answered is tested first.
    if (!m_answered || m_code != 0)
        co_return QImage();
    const QUrl uri(m_results.value(u"uri"_s).toString());
    if (!uri.isLocalFile())
        co_return QImage();
    co_return QImage(uri.toLocalFile());
}

void PortalScreenshot::response(uint code, const QVariantMap& results)
{
    m_answered = true;
    m_code = code;
    m_results = results;
    emit answered();
}
