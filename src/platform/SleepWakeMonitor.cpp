/*
 * Follows logind's sleep notices over D-Bus and keeps a delay lock between them, so that a sleep
 * waits while listeners save. start() subscribes, then asks for the delay limit and the lock
 * without waiting for either answer. A notice runs the callback and then the signal; the lock is
 * let go when the last hold ends or the timer fires, and is asked for again at wake. m_cycle ties
 * holds to their notice and m_lockRequest ties replies to their request, so late ones are ignored.
 */
#include "platform/SleepWakeMonitor.h"

#include "core/Logging.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

using namespace Qt::StringLiterals;

namespace {

const QString kLogindService = u"org.freedesktop.login1"_s;
const QString kLogindPath = u"/org/freedesktop/login1"_s;
const QString kLogindManager = u"org.freedesktop.login1.Manager"_s;

} // namespace

SleepWakeMonitor::Hold::Hold(SleepWakeMonitor* monitor, quint64 cycle, QString who)
    : m_monitor(monitor), m_cycle(cycle), m_who(std::move(who))
{
}

SleepWakeMonitor::Hold::~Hold()
{
    // The pointer turns null when the monitor is destroyed, so a token may outlive it.
    if (m_monitor)
        m_monitor->holdEnded(m_cycle, m_who);
}

SleepWakeMonitor::SleepWakeMonitor(QDBusConnection bus, QObject* parent) : QObject(parent), m_bus(std::move(bus))
{
    m_delayLimit.setSingleShot(true);
    connect(&m_delayLimit, &QTimer::timeout, this, [this] {
        qCWarning(lcAssistant).noquote()
            << u"SleepWakeMonitor: %1 listener(s) still saving after %2 ms; letting the system sleep"_s.arg(m_holds).arg(
                   m_maxDelayMs);
        releaseDelayLock(u"delay limit reached"_s);
    });
}

SleepWakeMonitor::~SleepWakeMonitor() = default;

bool SleepWakeMonitor::start()
{
    if (m_started)
        return true;
    if (!m_bus.isConnected()
        || !m_bus.connect(kLogindService, kLogindPath, kLogindManager, u"PrepareForSleep"_s, this,
                          SLOT(onPrepareForSleep(bool)))) {
        qCWarning(lcAssistant, "SleepWakeMonitor: no logind on the bus; sleep and wake go unnoticed");
        return false;
    }
    m_started = true;
    qCInfo(lcAssistant, "SleepWakeMonitor: registered for system power notifications");
    // Answered through the event loop; a sleep notice that comes first uses the 5000 ms default.
    readMaxDelay();
    takeDelayLock();
    return true;
}

std::shared_ptr<SleepWakeMonitor::Hold> SleepWakeMonitor::holdSleep(const QString& who)
{
    if (!m_preparingForSleep)
        return {};
    ++m_holds;
    return std::shared_ptr<Hold>(new Hold(this, m_cycle, who));
}

void SleepWakeMonitor::onPrepareForSleep(bool starting)
{
    // Holds of the notice before belong to it alone.
    ++m_cycle;
    m_holds = 0;
    m_delayLimit.stop();
    m_preparingForSleep = starting;
    // A hold taken and dropped inside one handler brings the count back to 0; this flag keeps that
    // from releasing the lock before the remaining listeners have been told.
    m_dispatching = true;
    if (starting) {
        qCInfo(lcAssistant, "SleepWakeMonitor: system will sleep");
        if (onWillSleep)
            onWillSleep();
        emit willSleep();
    } else {
        qCInfo(lcAssistant, "SleepWakeMonitor: system did wake");
        // The lock is still held if the wake comes before the last hold ended.
        if (!m_delayLock.isValid())
            takeDelayLock();
        if (onDidWake)
            onDidWake();
        emit didWake();
    }
    m_dispatching = false;
    if (starting)
        endNoticeIfSaved();
}

void SleepWakeMonitor::endNoticeIfSaved()
{
    if (!m_preparingForSleep || m_dispatching)
        return;
    if (m_holds > 0) {
        // A hold that ends while others remain does not restart a running timer, so saves
        // finishing one by one cannot stretch the limit.
        if (!m_delayLimit.isActive()) {
            qCInfo(lcAssistant).noquote() << u"SleepWakeMonitor: waiting for %1 listener(s) to save"_s.arg(m_holds);
            m_delayLimit.start(m_maxDelayMs);
        }
        return;
    }
    m_delayLimit.stop();
    releaseDelayLock(u"listeners saved"_s);
}

void SleepWakeMonitor::holdEnded(quint64 cycle, const QString& who)
{
    // A token may be dropped late, say one of cycle 1 during cycle 3; counting it would take away
    // a hold of the current notice.
    if (cycle != m_cycle || !m_preparingForSleep || m_holds == 0)
        return;
    --m_holds;
    qCInfo(lcAssistant).noquote() << u"SleepWakeMonitor: %1 is ready for sleep"_s.arg(who);
    endNoticeIfSaved();
}

void SleepWakeMonitor::takeDelayLock()
{
    // Matches the reply to its request: if request 1 is answered after a sleep and a wake, the
    // release and the new request have raised the counter to 3, and the reply is dropped.
    const quint64 request = ++m_lockRequest;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, u"Inhibit"_s);
    call << u"sleep"_s << u"Tovimble"_s << u"Saving running work before sleep"_s << u"delay"_s;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, request](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        if (reply.isError()) {
            qCWarning(lcAssistant).noquote()
                << "SleepWakeMonitor: no sleep delay lock; sleep will not wait for saves —" << reply.error().message();
            return;
        }
        // A sleep began while the answer was on its way: that notice has
        // already gone by without the lock; the next wake asks again.
        if (request != m_lockRequest || m_preparingForSleep)
            return;
        m_delayLock = reply.value();
        emit delayLockTaken();
    });
}

void SleepWakeMonitor::releaseDelayLock(const QString& why)
{
    // Raised even when no lock is held, so that a reply still under way cannot bring one in after
    // the release.
    ++m_lockRequest;
    if (!m_delayLock.isValid())
        return;
    m_delayLock = {};  // closing our copy of the descriptor lets logind go on
    qCInfo(lcAssistant).noquote() << u"SleepWakeMonitor: sleep delay released — %1"_s.arg(why);
    emit delayLockReleased();
}

void SleepWakeMonitor::readMaxDelay()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath,
                                                       u"org.freedesktop.DBus.Properties"_s, u"Get"_s);
    call << kLogindManager << u"InhibitDelayMaxUSec"_s;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *done;
        if (reply.isError())
            return;
        bool ok = false;
        const qulonglong usec = reply.value().variant().toULongLong(&ok);
        // Microseconds become milliseconds, 5000000 giving 5000, capped at ten minutes so that the
        // value fits an int. An unreadable or zero limit leaves the default.
        if (ok && usec > 0)
            m_maxDelayMs = int(std::min<qulonglong>(usec / 1000, 10 * 60 * 1000));
    });
}
