#include "platform/SleepWakeMonitor.h"

#include "core/Logging.h"

using namespace Qt::StringLiterals;

SleepWakeMonitor::SleepWakeMonitor(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus)) {}

bool SleepWakeMonitor::start()
{
    if (m_started)
        return true;
    if (!m_bus.isConnected()
        || !m_bus.connect(u"org.freedesktop.login1"_s, u"/org/freedesktop/login1"_s, u"org.freedesktop.login1.Manager"_s,
                          u"PrepareForSleep"_s, this, SLOT(onPrepareForSleep(bool)))) {
        qCWarning(lcAutonomous, "SleepWakeMonitor: no logind on the bus; sleep and wake go unnoticed");
        return false;
    }
    m_started = true;
    qCInfo(lcAutonomous, "SleepWakeMonitor: registered for system power notifications");
    return true;
}

void SleepWakeMonitor::onPrepareForSleep(bool starting)
{
    const std::function<void()>& handler = starting ? onWillSleep : onDidWake;
    if (handler)
        handler();
}
