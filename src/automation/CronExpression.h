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

    // The first matching whole minute after `now` (from the next whole
    // minute but one when `now` is within a minute), found by walking months,
    // days, hours and minutes; none when no date within kSearchYears
    // matches.
    std::optional<QDateTime> nextRun(const QDateTime& now) const;

    // Whether some date and minute can match: false for "0 0 31 2 *" or a
    // field that no value of its range matches.
    bool canEverMatch() const;

    // Every combination of month, day and weekday recurs within 28 years,
    // except across a century that is no leap year.
    static constexpr int kSearchYears = 40;

    // An optional sign and ASCII digits, nothing else: the whole numbers
    // of cron fields and schedule phrases.
    static std::optional<int> wholeNumber(QStringView text);

    // The five fields joined by single spaces.
    QString text() const;
};
