#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ProcessKeepAlive;
class SleepWakeMonitor;

// Decides how long agent work paces itself from what the machine is doing
// (a task running, the app active, mains power, a scheduled task), keeps
// the machine from idle sleep while a task runs, and tells the running task
// once when the system is about to sleep on battery. Sleep and wake come
// from the process's SleepWakeMonitor, power from UPower over the given
// bus; without UPower the machine counts as on mains power. Main thread.
class BackgroundTaskEngine : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(QString currentMode READ currentModeName NOTIFY currentModeChanged)
    Q_PROPERTY(bool isAppActive READ isAppActive NOTIFY isAppActiveChanged)
    Q_PROPERTY(bool isOnACPower READ isOnACPower NOTIFY isOnACPowerChanged)
    Q_PROPERTY(bool hasExternalDisplay READ hasExternalDisplay NOTIFY hasExternalDisplayChanged)

public:
    enum class ExecutionMode { foreground, background, lowPower, scheduled };

    struct SystemAdvisory {
        enum class Kind { batteryLow, willSleep, didWake };
        Kind kind = Kind::willSleep;
        qint64 percentRemaining = 0;  // batteryLow
        bool operator==(const SystemAdvisory&) const = default;
    };

    // One reading of the power sources.
    struct PowerReading {
        bool hasPowerSources = false;  // false: counts as mains power
        bool onACPower = true;
        qint64 batteryPercent = 100;
    };
    using PowerReader = std::function<QCoro::Task<PowerReading>()>;

    static constexpr int kPowerPollSeconds = 30;
    static constexpr qint64 kBatteryLowPercent = 19;

    // Reads UPower on `systemBus`; hears sleep and wake from `sleepWake`
    // (not owned, outlives the engine; none: no sleep notices); takes the
    // keep-alive while a task runs.
    BackgroundTaskEngine(std::shared_ptr<ProcessKeepAlive> keepAlive, QDBusConnection systemBus,
                         SleepWakeMonitor* sleepWake = nullptr, QObject* parent = nullptr);
    ~BackgroundTaskEngine() override;

    // Replaces the UPower reader (tests play a laptop with it).
    void setPowerReader(PowerReader reader);
    static PowerReader upowerReader(QDBusConnection bus);

    // Tasks are counted: the keep-alive and a scheduled task's mode last
    // until the last of them ends.
    void taskStarted(const QString& reason, bool scheduled);
    // `scheduled` as given when the task started. Harmless when no task runs.
    void taskEnded(bool scheduled = false);
    // True once per sleep notice, and only on battery with a single screen.
    bool takeSleepAdvisory();

    ExecutionMode currentMode() const { return m_currentMode; }
    QString currentModeName() const;
    bool isAppActive() const { return m_isAppActive; }
    bool isOnACPower() const { return m_isOnACPower; }
    bool hasExternalDisplay() const { return m_hasExternalDisplay; }
    const std::optional<SystemAdvisory>& lastAdvisory() const { return m_lastAdvisory; }
    bool isTaskRunning() const { return m_runningTasks > 0; }
    SleepWakeMonitor* sleepWakeMonitor() const { return m_sleepWake; }
    int runningTasks() const { return m_runningTasks; }

    // The system's notices; the app's signals arrive here.
    void handleAppActive(bool active);
    void handleScreenCount(int screens);
    void handleWillSleep();
    void handleDidWake();
    // Reads the power sources and re-evaluates the mode on a change.
    QCoro::Task<> updatePowerState();

signals:
    void currentModeChanged();
    void isAppActiveChanged();
    void isOnACPowerChanged();
    void hasExternalDisplayChanged();
    void lastAdvisoryChanged();
    // The machine is about to sleep: running work saves where it is now.
    void systemWillSleep();
    // The machine woke from sleep.
    void systemDidWake();

private:
    void updateMode();
    void setLastAdvisory(std::optional<SystemAdvisory> advisory);

    std::shared_ptr<ProcessKeepAlive> m_keepAlive;
    SleepWakeMonitor* m_sleepWake = nullptr;
    // Held from a sleep notice that will pause the running tasks until
    // the last of them has saved and stopped (or the machine woke).
    std::shared_ptr<void> m_sleepHold;
    PowerReader m_readPower;
    QTimer m_powerPollTimer;
    ExecutionMode m_currentMode = ExecutionMode::foreground;
    bool m_isAppActive = true;
    bool m_isOnACPower = true;
    bool m_hasExternalDisplay = false;
    std::optional<SystemAdvisory> m_lastAdvisory;
    bool m_allowDisplaySleep = true;
    bool m_keepAliveDuringScheduledTasks = true;
    int m_runningTasks = 0;
    int m_runningScheduledTasks = 0;
    // Activations of the keep-alive this engine holds (never more than the
    // running tasks).
    int m_keepAliveHolds = 0;
    std::optional<ExecutionMode> m_modeOverride;
};

QString toString(BackgroundTaskEngine::ExecutionMode mode);
