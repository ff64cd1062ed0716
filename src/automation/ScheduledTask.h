#pragma once

#include "automation/TaskSchedule.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// How a scheduled run ended, kept by the scheduler as the task's last result.
struct ScheduledTaskResult {
    bool success = false;
    QString summary;
    QDateTime startedAt;
    QDateTime completedAt;
    std::optional<double> costUSD;
    // False when nothing ran (the runner was busy or gone): a one-shot task
    // then stays due.
    bool ran = true;
    // The app stopped during the run (killed, crashed, power lost): the
    // result was written when it next started.
    bool interrupted = false;

    bool operator==(const ScheduledTaskResult&) const = default;

    // "45s", "2m 5s", "1h 2m".
    QString durationText() const;
};

// A prompt the scheduler hands to the task runner whenever its schedule
// falls due.
struct ScheduledTask {
    QUuid id;
    QString name;
    QString prompt;
    TaskSchedule schedule;
    bool isEnabled = true;
    std::optional<QDateTime> lastRunAt;
    std::optional<ScheduledTaskResult> lastRunResult;
    QDateTime createdAt;
    // Dollars one run may spend; the runner stops between steps past it.
    std::optional<double> maxCostPerRun;
    bool notifyOnComplete = true;

    bool operator==(const ScheduledTask&) const = default;
};

// The tasks file's form: one object per task. Decoding answers none and
// fills `error` when a required key is missing or has the wrong type.
QJsonObject scheduledTaskToJson(const ScheduledTask& task);
std::optional<ScheduledTask> scheduledTaskFromJson(const QJsonValue& value, QString* error = nullptr);
