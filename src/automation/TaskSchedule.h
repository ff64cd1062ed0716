#pragma once

#include "automation/CronExpression.h"

#include <QDateTime>
#include <QString>

#include <cmath>
#include <optional>

// When a scheduled task runs: once, on a cron expression, every so many
// seconds, daily or weekly at a local minute.
struct TaskSchedule {
    enum class Kind { once, recurring, interval, daily, weekly };

    Kind kind = Kind::once;
    QDateTime at;            // once
    CronExpression cron;     // recurring
    double seconds = 0;      // interval
    int dayOfWeek = 0;       // weekly: 1 = Sunday … 7 = Saturday
    int hour = 0;            // daily, weekly
    int minute = 0;          // daily, weekly

    // The intervals a phrase may give and the tasks file may hold: at
    // least a minute (the check's period), at most about a hundred years.
    static constexpr double kMinIntervalSeconds = 60;
    static constexpr double kMaxIntervalSeconds = 100 * 365.25 * 86400;
    static bool isAllowedInterval(double seconds)
    {
        return std::isfinite(seconds) && seconds >= kMinIntervalSeconds && seconds <= kMaxIntervalSeconds;
    }

    static TaskSchedule onceAt(const QDateTime& at);
    static TaskSchedule recurring(const CronExpression& cron);
    static TaskSchedule interval(double seconds);
    static TaskSchedule daily(int hour, int minute);
    static TaskSchedule weekly(int dayOfWeek, int hour, int minute);

    // Same case with equal values.
    bool operator==(const TaskSchedule& other) const;

    // "Daily at 8:00", "Every 30m", "Cron: 0 2 * * *", …
    QString displayText() const;

    // Reads a phrase ("daily at 8am", "every 2 hours", "every weekday at
    // 9am", "tomorrow at 9am", "cron 0 2 * * *"); times are taken relative
    // to `now`. None when unreadable; `error` then says why when a reason
    // is known (an unknown unit).
    static std::optional<TaskSchedule> parse(const QString& text, const QDateTime& now, QString* error = nullptr);
    static std::optional<TaskSchedule> parseInterval(const QString& text, QString* error = nullptr);
    struct TimeOfDay {
        int hour;
        int minute;
    };
    static std::optional<TimeOfDay> parseTime(const QString& text);
    // 1 = Sunday … 7 = Saturday.
    static std::optional<int> parseWeekday(const QString& text);
};
