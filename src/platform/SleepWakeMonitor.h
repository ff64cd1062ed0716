#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

// The one watcher of logind's PrepareForSleep signal in a process: tells its
// listeners that the system is about to sleep and that it woke, on the
// thread the monitor lives on (the main thread). It holds logind's "sleep"
// delay inhibitor, so that a listener can finish a save before the machine
// goes down: the lock is released once every listener has returned and
// every hold taken during the notice has ended, or when logind's own delay
// limit (InhibitDelayMaxUSec) runs out. After the wake it takes the lock
// again. Without a connected bus, or before start(), nothing is delivered.
class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    // A listener's claim on the sleep delay; the delay ends with the last
    // claim's release (destroying the token), whichever listener holds it.
    class Hold {
    public:
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

    private:
        friend class SleepWakeMonitor;
        Hold(SleepWakeMonitor* monitor, quint64 cycle, QString who);
        QPointer<SleepWakeMonitor> m_monitor;
        quint64 m_cycle;
        QString m_who;
    };

    explicit SleepWakeMonitor(QDBusConnection bus, QObject* parent = nullptr);
    ~SleepWakeMonitor() override;

    // Called before willSleep / after didWake (the daemon's host).
    std::function<void()> onWillSleep;
    std::function<void()> onDidWake;

    // Registers for the signal and takes the delay lock; false (with a log
    // line) when the bus is not connected or refuses the match.
    bool start();

    // Taken by a listener in its willSleep handler when its save goes on
    // after the handler returns; empty outside a sleep notice.
    std::shared_ptr<Hold> holdSleep(const QString& who);

    bool isStarted() const { return m_started; }
    // Between PrepareForSleep(true) and PrepareForSleep(false).
    bool isPreparingForSleep() const { return m_preparingForSleep; }
    // The delay lock is held now.
    bool holdsDelayLock() const { return m_delayLock.isValid(); }
    // How long a sleep may wait for the listeners: logind's limit, or 5 s
    // when it could not be read.
    int maxDelayMilliseconds() const { return m_maxDelayMs; }

signals:
    void willSleep();
    void didWake();
    // The delay lock was granted / let go (tests and logs follow these).
    void delayLockTaken();
    void delayLockReleased();

private slots:
    void onPrepareForSleep(bool starting);

private:
    void takeDelayLock();
    void releaseDelayLock(const QString& why);
    void holdEnded(quint64 cycle, const QString& who);
    void readMaxDelay();
    void endNoticeIfSaved();

    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_delayLock;
    QTimer m_delayLimit;
    bool m_started = false;
    bool m_preparingForSleep = false;
    bool m_dispatching = false;
    int m_holds = 0;
    int m_maxDelayMs = 5000;
    // Each sleep notice is one cycle; holds of an older cycle count for nothing.
    quint64 m_cycle = 0;
    // Replies to lock requests of an older cycle are dropped.
    quint64 m_lockRequest = 0;
};
