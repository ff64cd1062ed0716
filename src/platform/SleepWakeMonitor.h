#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>

// The one watcher of logind's PrepareForSleep signal on a bus: calls
// onWillSleep before the system sleeps and onDidWake after it woke, on the
// thread the monitor lives on (the main thread). Without a connected bus,
// or before start(), nothing is delivered.
class SleepWakeMonitor : public QObject {
    Q_OBJECT

public:
    explicit SleepWakeMonitor(QDBusConnection bus, QObject* parent = nullptr);

    std::function<void()> onWillSleep;
    std::function<void()> onDidWake;

    // Registers for the signal; false (with a log line) when the bus is
    // not connected or refuses the match.
    bool start();

private slots:
    void onPrepareForSleep(bool starting);

private:
    QDBusConnection m_bus;
    bool m_started = false;
};
