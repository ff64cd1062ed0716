#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// A prompt the scheduler runs when it is due: what the task runner reads of it.
struct ScheduledTask {
    QString name;
    QString prompt;
};

// How a scheduled run ended, kept by the scheduler as the task's last result.
struct ScheduledTaskResult {
    bool success = false;
    QString summary;
    QDateTime startedAt;
    QDateTime completedAt;
    std::optional<double> costUSD;
};
