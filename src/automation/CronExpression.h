#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// Five cron fields, kept as the texts they were parsed from; each match
// reads them afresh. Steps follow "*" or a range ("1-5/2"); lists hold plain
// numbers; day of month and day of week must both match.
struct CronExpression {
    QString minute;
    QString hour;
    QString dayOfMonth;
    QString month;
    QString dayOfWeek;

    bool operator==(const CronExpression&) const = default;

    // None unless the text holds five fields of ASCII digits, ",", "-", "/"
    // and "*", a plain number lying in its field's range.
    static std::optional<CronExpression> parse(const QString& text);

    // Whether `value` matches `field`; steps count from `minimum`.
    static bool fieldMatches(const QString& field, int value, int minimum);

    // Whether the minute of `date` (in local time) matches all five fields.
    bool matches(const QDateTime& date) const;

    // The first matching whole minute after `now` within seven days.
    std::optional<QDateTime> nextRun(const QDateTime& now) const;

    // An optional sign and ASCII digits, nothing else: the whole numbers
    // of cron fields and schedule phrases.
    static std::optional<int> wholeNumber(QStringView text);

    // The five fields joined by single spaces.
    QString text() const;
};
