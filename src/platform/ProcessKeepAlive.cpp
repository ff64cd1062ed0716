#include "platform/ProcessKeepAlive.h"

#include "core/Logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

using namespace Qt::StringLiterals;

ProcessKeepAlive::ProcessKeepAlive(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {}

ProcessKeepAlive::~ProcessKeepAlive() = default;

void ProcessKeepAlive::activate(const QString& reason, bool keepDisplayAwake)
{
    Q_UNUSED(keepDisplayAwake)
    m_lock = {};
    m_wanted = true;
    const quint64 generation = ++m_generation;
    if (!m_bus.isConnected()) {
        qCInfo(lcAutonomous) << "ProcessKeepAlive: no system bus, nothing keeps the machine awake";
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(u"org.freedesktop.login1"_s, u"/org/freedesktop/login1"_s,
                                                       u"org.freedesktop.login1.Manager"_s, u"Inhibit"_s);
    call << u"idle"_s << u"Tovimble"_s << reason << u"block"_s;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError()) {
            qCInfo(lcAutonomous).noquote() << "ProcessKeepAlive: no inhibitor lock —" << reply.error().message();
            return;
        }
        // Released or replaced while the answer was on its way: the
        // descriptor closes when the reply goes.
        if (generation != m_generation || !m_wanted)
            return;
        m_lock = reply.value();
        emit lockTaken();
    });
}

void ProcessKeepAlive::deactivate()
{
    m_wanted = false;
    ++m_generation;
    m_lock = {};  // closing our copy of the descriptor ends the lock
}
