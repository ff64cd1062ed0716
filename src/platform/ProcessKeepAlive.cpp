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
    // A second task while one runs shares the lock: ending either must not
    // let the machine sleep under the other.
    if (++m_holders > 1)
        return;
    const quint64 generation = ++m_generation;
    qCInfo(lcAutonomous).noquote() << u"ProcessKeepAlive: activated — %1"_s.arg(reason);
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
        // Released (and maybe taken again) while the answer was on its way: the
        // descriptor closes when the reply goes.
        if (generation != m_generation || m_holders == 0)
            return;
        m_lock = reply.value();
        emit lockTaken();
    });
}

void ProcessKeepAlive::deactivate()
{
    if (m_holders == 0 || --m_holders > 0)
        return;
    ++m_generation;
    m_lock = {};  // closing our copy of the descriptor ends the lock
    qCInfo(lcAutonomous) << "ProcessKeepAlive: deactivated";
}
