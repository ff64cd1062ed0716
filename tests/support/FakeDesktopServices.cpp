#include "FakeDesktopServices.h"

#include <QDBusMessage>
#include <QUuid>

#include <fcntl.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

FakeLogind::~FakeLogind()
{
    for (int fd : std::as_const(m_readEnds))
        ::close(fd);
}

QDBusUnixFileDescriptor FakeLogind::Inhibit(const QString& what, const QString& who, const QString& why,
                                            const QString& mode)
{
    // Noted before the pipe is made: a request that fails below still shows here, but adds nothing
    // to m_readEnds or m_whats.
    inhibitions.append(QStringList{what, who, why, mode}.join(u'|'));
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    m_readEnds.append(fds[0]);
    m_whats.append(what);
    // The reply carries a duplicate; ours closes so the holder's is the last.
    QDBusUnixFileDescriptor lock(fds[1]);
    ::close(fds[1]);
    return lock;
}

// The one-byte read cannot block, because Inhibit() set O_NONBLOCK: a held lock gives -1, a
// released one 0. After two "idle" requests and one "sleep", with one idle lock closed, this
// returns 2, and 1 for "idle".
int FakeLogind::openLocks(const QString& what) const
{
    int open = 0;
    for (qsizetype i = 0; i < m_readEnds.size(); ++i) {
        if (!what.isEmpty() && m_whats.at(i) != what)
            continue;
        const int fd = m_readEnds.at(i);
        char byte = 0;
        // End of file once every write end is closed; nothing to read yet
        // while the holder keeps its end.
        if (::read(fd, &byte, 1) != 0)
            ++open;
    }
    return open;
}

uint FakeNotifications::Notify(const QString& appName, uint replacesID, const QString& icon, const QString& summary,
                               const QString& body, const QStringList& actions, const QVariantMap& hints,
                               int timeout)
{
    Q_UNUSED(appName) Q_UNUSED(replacesID) Q_UNUSED(icon) Q_UNUSED(actions) Q_UNUSED(hints) Q_UNUSED(timeout)
    shown.append(summary + u" | "_s + body);
    return uint(shown.size());
}

FakeDesktopServices::FakeDesktopServices(int services)
    : m_connectionName(u"fake-desktop-services-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_connectionName);
    if (!bus.isConnected())
        return;
    bool ok = true;
    // Objects go up before the name is claimed, so whoever sees the name finds them. After a first
    // failure nothing more is registered, as `ok` stays false.
    auto serve = [&](const QString& name, const QList<std::pair<QString, QObject*>>& objects,
                     QDBusConnection::RegisterOptions options) {
        for (const auto& [path, object] : objects) {
            ok = ok && bus.registerObject(path, object, options);
            m_paths.append(path);
        }
        ok = ok && bus.registerService(name);
        m_names.append(name);
    };
    if (services & logind) {
        serve(u"org.freedesktop.login1"_s, {{u"/org/freedesktop/login1"_s, &login}},
              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals
                  | QDBusConnection::ExportAllProperties);
    }
    if (services & upower) {
        serve(u"org.freedesktop.UPower"_s,
              {{u"/org/freedesktop/UPower"_s, &power},
               {u"/org/freedesktop/UPower/devices/DisplayDevice"_s, &powerDevice}},
              QDBusConnection::ExportAllProperties);
    }
    if (services & notifications) {
        serve(u"org.freedesktop.Notifications"_s, {{u"/org/freedesktop/Notifications"_s, &notices}},
              QDBusConnection::ExportAllSlots);
    }
    m_ready = ok;
}

bool FakeDesktopServices::noticesDelivered()
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(u"org.freedesktop.Notifications"_s, u"/org/freedesktop/Notifications"_s,
                                       u"org.freedesktop.Notifications"_s, u"GetCapabilities"_s);
    // BlockWithGui keeps the event loop turning: a fake living on the calling thread needs that
    // loop to run its slot and answer.
    return clientBus().call(call, QDBus::BlockWithGui).type() == QDBusMessage::ReplyMessage;
}

FakeDesktopServices::~FakeDesktopServices()
{
    {
        // This handle must be gone before disconnectFromBus(), since a connection stays open while
        // a QDBusConnection still refers to it.
        QDBusConnection bus(m_connectionName);
        for (const QString& name : std::as_const(m_names))
            bus.unregisterService(name);
        for (const QString& path : std::as_const(m_paths))
            bus.unregisterObject(path);
    }
    QDBusConnection::disconnectFromBus(m_connectionName);
}
