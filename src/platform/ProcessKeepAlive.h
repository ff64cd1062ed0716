#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

// Keeps the machine from going to sleep on its own while long work runs:
// an "idle" inhibitor lock of systemd-logind, held as the file descriptor
// logind hands out and released by closing it. Where there is no logind
// (no system bus, another init) nothing is held and a line is logged; the
// work runs all the same. Main thread.
class ProcessKeepAlive : public QObject {
    Q_OBJECT

public:
    // `bus` is the system bus in the app; tests pass a bus with a fake logind.
    explicit ProcessKeepAlive(QDBusConnection bus, QObject* parent = nullptr);
    ~ProcessKeepAlive() override;

    // Counts one more holder; the first takes the lock under `reason`, the
    // others share it. logind has one kind of idle lock, so the display
    // follows the same lock.
    void activate(const QString& reason, bool keepDisplayAwake);
    // Counts one holder less and releases the lock with the last; nothing
    // when none is held.
    void deactivate();

    bool isActive() const { return m_holders > 0; }
    int holders() const { return m_holders; }

signals:
    // A lock was granted (tests wait for it).
    void lockTaken();

private:
    QDBusConnection m_bus;
    QDBusUnixFileDescriptor m_lock;
    int m_holders = 0;
    // Replies to older requests are dropped.
    quint64 m_generation = 0;
};
