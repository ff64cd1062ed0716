/*
 * Folds task counts, app focus, the power source and an optional override into one execution mode,
 * which updateMode recomputes from scratch whenever one of these inputs may have changed. Qt
 * signals, the sleep monitor and a power poll feed the handlers, each of which stores what it
 * learned before it recomputes or signals. taskStarted and taskEnded must come in pairs with the
 * same scheduled flag, since the keep-alive holds, the scheduled override and the sleep hold are
 * released by those counts. A sleep notice waits in m_lastAdvisory until takeSleepAdvisory
 * consumes it or a later advisory replaces it.
 */
#include "automation/BackgroundTaskEngine.h"

#include "core/DetachedTask.h"
#include "core/EnumNames.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "platform/ProcessKeepAlive.h"
#include "platform/SleepWakeMonitor.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>

#include <qcoro/qcorodbuspendingcall.h>

using namespace Qt::StringLiterals;

namespace {

constexpr std::array<EnumName<BackgroundTaskEngine::ExecutionMode>, 4> kExecutionModeNames{{
    {BackgroundTaskEngine::ExecutionMode::foreground, "foreground"},
    {BackgroundTaskEngine::ExecutionMode::background, "background"},
    {BackgroundTaskEngine::ExecutionMode::lowPower, "lowPower"},
    {BackgroundTaskEngine::ExecutionMode::scheduled, "scheduled"},
}};

const QString kUPowerService = u"org.freedesktop.UPower"_s;

// One property over org.freedesktop.DBus.Properties; nothing when the
// service is absent or answers with something else.
QCoro::Task<std::optional<QVariant>> readDBusProperty(QDBusConnection bus, QString path, QString interface,
                                                      QString name)
{
    // The destination is the UPower service whatever path is passed, so this helper cannot read
    // properties of other services.
    QDBusMessage call = QDBusMessage::createMethodCall(kUPowerService, path, u"org.freedesktop.DBus.Properties"_s,
                                                       u"Get"_s);
    call << interface << name;
    // Waits at most 5000 ms, so a service that does not answer ends as an error reply and yields
    // nothing.
    const QDBusMessage reply = co_await bus.asyncCall(call, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        co_return std::nullopt;
    // Properties.Get wraps its value in a D-Bus variant, hence the double unwrapping. An argument
    // of another type gives an invalid QVariant, which the type checks of the callers turn away.
    co_return reply.arguments().constFirst().value<QDBusVariant>().variant();
}

} // namespace

QString toString(BackgroundTaskEngine::ExecutionMode mode)
{
    return enumText(kExecutionModeNames, mode);
}

BackgroundTaskEngine::BackgroundTaskEngine(std::shared_ptr<ProcessKeepAlive> keepAlive, QDBusConnection systemBus,
                                           SleepWakeMonitor* sleepWake, QObject* parent)
    : QObject(parent), m_keepAlive(std::move(keepAlive)), m_sleepWake(sleepWake), m_readPower(upowerReader(systemBus))
{
    if (m_sleepWake) {
        connect(m_sleepWake, &SleepWakeMonitor::willSleep, this, &BackgroundTaskEngine::handleWillSleep);
        connect(m_sleepWake, &SleepWakeMonitor::didWake, this, &BackgroundTaskEngine::handleDidWake);
    }
    // Under a plain QCoreApplication the cast gives null: no focus or screen signals are
    // connected, and the engine keeps its defaults of an active app and no external display.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { handleAppActive(state == Qt::ApplicationActive); });
        const auto countScreens = [this] { handleScreenCount(int(QGuiApplication::screens().size())); };
        connect(app, &QGuiApplication::screenAdded, this, countScreens);
        connect(app, &QGuiApplication::screenRemoved, this, countScreens);
    }
    m_powerPollTimer.setInterval(kPowerPollSeconds * 1000);
    connect(&m_powerPollTimer, &QTimer::timeout, this,
            [this] { runDetached(updatePowerState(), lcAutonomous, u"BackgroundTaskEngine: power poll"_s); });
    // The timer first fires after a full interval of 30 seconds, so one reading is started at
    // once.
    runDetached(updatePowerState(), lcAutonomous, u"BackgroundTaskEngine: power reading"_s);
    m_powerPollTimer.start();
}

BackgroundTaskEngine::~BackgroundTaskEngine()
{
    // The keep-alive is shared and may outlive the engine, so each activation still held is given
    // back here, one deactivate per hold.
    for (; m_keepAlive && m_keepAliveHolds > 0; --m_keepAliveHolds)
        m_keepAlive->deactivate();
}

void BackgroundTaskEngine::setPowerReader(PowerReader reader)
{
    m_readPower = std::move(reader);
}

BackgroundTaskEngine::PowerReader BackgroundTaskEngine::upowerReader(QDBusConnection bus)
{
    return [bus]() -> QCoro::Task<PowerReading> {
        PowerReading reading;
        if (!bus.isConnected())
            co_return reading;
        QCoro::Task<std::optional<QVariant>> readingBattery =
            readDBusProperty(bus, u"/org/freedesktop/UPower"_s, kUPowerService, u"OnBattery"_s);
        const std::optional<QVariant> onBattery = co_await readingBattery;
        // Returning the untouched defaults leaves hasPowerSources false, which updatePowerState
        // counts as mains power.
        if (!onBattery || onBattery->typeId() != QMetaType::Bool)
            co_return reading;  // no UPower: as on mains power
        reading.hasPowerSources = true;
        reading.onACPower = !onBattery->toBool();
        QCoro::Task<std::optional<QVariant>> readingPercentage =
            readDBusProperty(bus, u"/org/freedesktop/UPower/devices/DisplayDevice"_s,
                             u"org.freedesktop.UPower.Device"_s, u"Percentage"_s);
        const std::optional<QVariant> percentage = co_await readingPercentage;
        // Without a usable percentage the level stays at its default of 100, so a missing value
        // cannot raise a low battery advisory.
        if (percentage && percentage->canConvert<double>())
            reading.batteryPercent = saturatingInt64(percentage->toDouble());
        co_return reading;
    };
}

QString BackgroundTaskEngine::currentModeName() const
{
    return toString(m_currentMode);
}

void BackgroundTaskEngine::updateMode()
{
    // The order of the tests sets the priority: the override wins even on battery, and battery
    // wins over app focus. With one ordinary task, on battery and the app active, the result is
    // lowPower; with no task it is foreground whatever the power source.
    ExecutionMode mode = ExecutionMode::foreground;
    if (m_modeOverride)
        mode = *m_modeOverride;
    else if (m_runningTasks == 0)
        mode = ExecutionMode::foreground;
    else if (!m_isOnACPower)
        mode = ExecutionMode::lowPower;
    else
        mode = m_isAppActive ? ExecutionMode::foreground : ExecutionMode::background;
    if (mode == m_currentMode)
        return;
    qCInfo(lcAutonomous).noquote() << u"BackgroundTaskEngine: mode transition %1 -> %2"_s.arg(toString(m_currentMode),
                                                                                             toString(mode));
    m_currentMode = mode;
    emit currentModeChanged();
}

void BackgroundTaskEngine::taskStarted(const QString& reason, bool scheduled)
{
    ++m_runningTasks;
    bool takeKeepAlive = true;
    if (scheduled) {
        ++m_runningScheduledTasks;
        // The override outlasts this task if other scheduled ones run; taskEnded clears it when
        // their count reaches zero.
        m_modeOverride = ExecutionMode::scheduled;
        takeKeepAlive = m_keepAliveDuringScheduledTasks;
    }
    if (takeKeepAlive && m_keepAlive) {
        m_keepAlive->activate(reason, !m_allowDisplaySleep);
        ++m_keepAliveHolds;
    }
    updateMode();
    qCInfo(lcAutonomous).noquote() << u"BackgroundTaskEngine: task started — mode=%1"_s.arg(toString(m_currentMode));
}

void BackgroundTaskEngine::taskEnded(bool scheduled)
{
    // A surplus end is ignored, so the counters cannot go negative.
    if (m_runningTasks == 0)
        return;
    --m_runningTasks;
    if (scheduled && m_runningScheduledTasks > 0)
        --m_runningScheduledTasks;
    // Keeps the scheduled count within the total. If the only task was scheduled but ended without
    // the flag, the counts are 0 running and 1 scheduled; the clamp makes that 0, and the override
    // is cleared below.
    m_runningScheduledTasks = std::min(m_runningScheduledTasks, m_runningTasks);
    if (m_runningScheduledTasks == 0)
        m_modeOverride.reset();
    // Gives back a hold only when there are more holds than tasks left. Two tasks with two holds:
    // one ends, 2 > 1, one is released. Two tasks with one hold: one ends, 1 > 1 fails, and the
    // hold stays for the remaining task.
    if (m_keepAlive && m_keepAliveHolds > m_runningTasks) {
        m_keepAlive->deactivate();
        --m_keepAliveHolds;
    }
    // The last paused task has saved: the machine may sleep.
    if (m_runningTasks == 0)
        m_sleepHold.reset();
    updateMode();
    qCInfo(lcAutonomous) << "BackgroundTaskEngine: task ended";
}

bool BackgroundTaskEngine::takeSleepAdvisory()
{
    // Leaves the notice in place when it does not apply, so a later call can still take it if the
    // machine has gone to battery with one screen meanwhile.
    if (m_isOnACPower || m_hasExternalDisplay)
        return false;
    if (m_lastAdvisory && m_lastAdvisory->kind == SystemAdvisory::Kind::willSleep) {
        // Clearing the notice is what makes it count once: a second call finds nothing.
        setLastAdvisory(std::nullopt);
        return true;
    }
    return false;
}

void BackgroundTaskEngine::setLastAdvisory(std::optional<SystemAdvisory> advisory)
{
    m_lastAdvisory = advisory;
    emit lastAdvisoryChanged();
}

void BackgroundTaskEngine::handleAppActive(bool active)
{
    m_isAppActive = active;
    emit isAppActiveChanged();
    updateMode();
}

void BackgroundTaskEngine::handleScreenCount(int screens)
{
    m_hasExternalDisplay = screens > 1;
    emit hasExternalDisplayChanged();
    updateMode();
}

void BackgroundTaskEngine::handleWillSleep()
{
    qCInfo(lcAutonomous) << "BackgroundTaskEngine: system will sleep";
    // The notice is stored, and the hold taken where it applies, before systemWillSleep goes out,
    // so a directly connected listener finds both in place.
    setLastAdvisory(SystemAdvisory{SystemAdvisory::Kind::willSleep, 0});
    // A task that will pause for this notice stops at its next step, after
    // its save: sleep waits for that (within logind's limit).
    if (m_sleepWake && m_runningTasks > 0 && !m_isOnACPower && !m_hasExternalDisplay)
        m_sleepHold = m_sleepWake->holdSleep(u"BackgroundTaskEngine"_s);
    emit systemWillSleep();
}

void BackgroundTaskEngine::handleDidWake()
{
    qCInfo(lcAutonomous) << "BackgroundTaskEngine: system did wake";
    m_sleepHold.reset();
    // Replaces a sleep notice nobody took, so a task does not pause for a sleep that is already
    // over.
    setLastAdvisory(SystemAdvisory{SystemAdvisory::Kind::didWake, 0});
    // The power source may have changed during sleep; this reads it now instead of waiting for the
    // next poll.
    runDetached(updatePowerState(), lcAutonomous, u"BackgroundTaskEngine: power reading"_s);
    updateMode();
    emit systemDidWake();
}

QCoro::Task<> BackgroundTaskEngine::updatePowerState()
{
    // The engine may be destroyed while the reading is awaited, so members are touched again only
    // after this pointer is checked.
    const QPointer<BackgroundTaskEngine> self(this);
    // The copy lives in this coroutine's frame. It keeps the reader and its captures alive across
    // the await even if setPowerReader replaces the member meanwhile.
    const PowerReader read = m_readPower;
    if (!read)
        co_return;
    QCoro::Task<PowerReading> readingPower = read();
    const PowerReading reading = co_await readingPower;
    if (!self)
        co_return;
    const bool old = m_isOnACPower;
    m_isOnACPower = !reading.hasPowerSources || reading.onACPower;
    emit isOnACPowerChanged();
    if (m_isOnACPower == old)
        co_return;
    qCInfo(lcAutonomous).noquote() << u"BackgroundTaskEngine: power source changed — AC=%1"_s.arg(int(m_isOnACPower));
    updateMode();
    // Reached only when the source has just changed. Unplugging at 19 percent with a task running
    // posts the advisory; at 20 percent it does not.
    if (!m_isOnACPower && m_runningTasks > 0 && reading.batteryPercent <= kBatteryLowPercent)
        setLastAdvisory(SystemAdvisory{SystemAdvisory::Kind::batteryLow, reading.batteryPercent});
}
