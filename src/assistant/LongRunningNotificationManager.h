#pragma once

#include <QString>

#include <optional>

// Notices for work that runs long: a task registered here gets a "Still
// working…" notice once its threshold has passed, and a notification when
// it ends after that. The notifier of the automation subsystem implements it.
class LongRunningNotificationManager {
public:
    virtual ~LongRunningNotificationManager() = default;

    // An older pending task with the same key is cancelled first.
    virtual void beginTask(const QString& key, const QString& title, double thresholdSeconds) = 0;
    // Nothing happens for a key with no pending task.
    virtual void endTask(const QString& key, const std::optional<QString>& summary) = 0;
};
