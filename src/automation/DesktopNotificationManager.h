#pragma once

#include "assistant/LongRunningNotificationManager.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <memory>

// Long-running notices as desktop notifications (the freedesktop
// Notifications service on the session bus): "Still working… (20s)" once a
// task passes its threshold, and "Finished after 75s." when such a task
// ends. A task that ends before its threshold gets no notice. Without a
// notification service one line is logged, no notice is tried again for
// the rest of the run, and the work goes on. Main thread.
class DesktopNotificationManager final : public QObject, public LongRunningNotificationManager {
    Q_OBJECT

public:
    // `bus` is the session bus in the app; tests pass one with a fake service.
    explicit DesktopNotificationManager(QDBusConnection bus, QObject* parent = nullptr);
    ~DesktopNotificationManager() override;

    void beginTask(const QString& key, const QString& title, double thresholdSeconds) override;
    void endTask(const QString& key, const std::optional<QString>& summary) override;

    // A notice at once, outside any task (a scheduled run's outcome).
    void post(const QString& title, const QString& body);

    bool isPending(const QString& key) const { return m_pending.contains(key); }
    // False once the desktop turned out to have no notification service.
    bool canDeliver() const { return m_canDeliver; }

private:
    struct PendingTask {
        QString title;
        QDateTime startedAt;
        bool firedThresholdAlert = false;
        std::unique_ptr<QTimer> watchdog;
    };

    void postThresholdAlert(const QString& key);
    void markUnavailable(const QString& reason);

    QDBusConnection m_bus;
    QHash<QString, std::shared_ptr<PendingTask>> m_pending;
    bool m_canDeliver = true;
};
