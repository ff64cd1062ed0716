#include "automation/CronExpression.h"

#include "core/Text.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>

namespace {

struct FieldRange {
    int low;
    int high;
};

constexpr std::array<FieldRange, 5> fieldRanges{{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};

bool isCronCharacter(QChar c)
{
    return (c >= u'0' && c <= u'9') || c == u',' || c == u'-' || c == u'/' || c == u'*';
}

// "a-b" with both ends whole numbers, as (low, high) whichever is larger.
std::optional<std::pair<int, int>> readRange(const QString& text)
{
    const QStringList ends = text.split(u'-', Qt::SkipEmptyParts);
    if (ends.size() != 2)
        return std::nullopt;
    const auto a = CronExpression::wholeNumber(ends[0]);
    const auto b = CronExpression::wholeNumber(ends[1]);
    if (!a || !b)
        return std::nullopt;
    return std::pair{std::min(*a, *b), std::max(*a, *b)};
}


// The values from `low` to `high` that a field matches, as bits. Many tasks
// share a few field texts: each is read once per thread (the cache is
// emptied when it grows large).
std::bitset<64> matchingValues(const QString& field, int low, int high, int minimum)
{
    thread_local QHash<QString, std::bitset<64>> known[5];
    QHash<QString, std::bitset<64>>& cache = known[high == 59 ? 0 : high == 23 ? 1 : high == 31 ? 2 : high == 12 ? 3 : 4];
    if (const auto found = cache.constFind(field); found != cache.constEnd())
        return *found;
    std::bitset<64> bits;
    for (int v = low; v <= high; ++v)
        bits[v] = CronExpression::fieldMatches(field, v, minimum);
    if (cache.size() >= 1024)
        cache.clear();
    cache.insert(field, bits);
    return bits;
}

// The values each field matches, read once from its text.
struct AllowedValues {
    explicit AllowedValues(const CronExpression& cron)
        : minutes(matchingValues(cron.minute, 0, 59, 0).to_ullong()),
          hours(matchingValues(cron.hour, 0, 23, 0).to_ullong()),
          days(matchingValues(cron.dayOfMonth, 1, 31, 1).to_ullong()),
          months(matchingValues(cron.month, 1, 12, 1).to_ullong()),
          weekdays(matchingValues(cron.dayOfWeek, 0, 6, 0).to_ullong())
    {
    }

    // Some allowed month holds an allowed day (February the 29th counts),
    // and every date falls on each weekday over the years.
    bool possible() const
    {
        if (minutes.none() || hours.none() || weekdays.none())
            return false;
        static constexpr std::array<int, 13> longest{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; months[month] && day <= longest[month]; ++day) {
                if (days[day])
                    return true;
            }
        }
        return false;
    }

    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days;
    std::bitset<13> months;
    std::bitset<7> weekdays;
};

// The local minute (day, hour, minute) as an instant, when it exists on
// the clock (not skipped by a change of offset).
std::optional<QDateTime> localMinute(const QDate& day, int hour, int minute)
{
    const QDateTime at(day, QTime(hour, minute));
    if (!at.isValid() || at.date() != day || at.time() != QTime(hour, minute))
        return std::nullopt;
    return at;
}

// By how much the local offset from UTC changes over `day`, in seconds.
// Many tasks look at the same days: the answer is kept per thread for the
// zone named by TZ, which is what the C library's local time follows.
int offsetChangeOn(const QDate& day)
{
    thread_local QByteArray zone;
    thread_local QHash<qint64, int> known;
    const QByteArray current = qgetenv("TZ");
    if (current != zone || known.size() >= 4096) {
        zone = current;
        known.clear();
    }
    if (const auto found = known.constFind(day.toJulianDay()); found != known.constEnd())
        return *found;
    // Not QDateTime(day, 0:00): midnight may be skipped.
    const int shift = std::abs(day.addDays(1).startOfDay().offsetFromUtc() - day.startOfDay().offsetFromUtc());
    known.insert(day.toJulianDay(), shift);
    return shift;
}

// The earliest allowed minute of `day` at or after `start`. Where the
// day's offset from UTC changes, a local minute may come twice: each is
// tried at both offsets and the earliest instant wins. Elsewhere local
// order is time order, and the first fitting minute is the answer.
std::optional<QDateTime> firstMinuteOn(const QDate& day, const AllowedValues& allowed, const QDateTime& start)
{
    const int shift = offsetChangeOn(day);
    // Only a repeated hour carries a day's minutes past the next midnight.
    if (shift == 0 && day < start.date())
        return std::nullopt;
    // Where local order is time order, nothing before the start's local
    // minute needs a look.
    const bool fromStart = shift == 0 && day == start.date();
    const int firstHour = fromStart ? start.time().hour() : 0;
    std::optional<QDateTime> best;
    for (int hour = firstHour; hour < 24; ++hour) {
        if (!allowed.hours[hour])
            continue;
        const int firstMinute = fromStart && hour == firstHour ? start.time().minute() : 0;
        for (int minute = firstMinute; minute < 60; ++minute) {
            if (!allowed.minutes[minute])
                continue;
            const std::optional<QDateTime> at = localMinute(day, hour, minute);
            if (!at)
                continue;
            if (shift == 0) {
                if (*at >= start)
                    return at;
                continue;
            }
            for (const QDateTime& instant : {at->addSecs(-shift), *at, at->addSecs(shift)}) {
                if (instant >= start && instant.date() == day && instant.time() == QTime(hour, minute)
                    && (!best || instant < *best))
                    best = instant;
            }
        }
    }
    return best;
}

}  // namespace

// Digits of other scripts are not numbers here: the file and the phrases
// are ASCII.
std::optional<int> CronExpression::wholeNumber(QStringView text)
{
    const qsizetype start = (text.startsWith(u'+') || text.startsWith(u'-')) ? 1 : 0;
    if (text.size() == start || text.size() - start > 9)
        return std::nullopt;
    for (qsizetype i = start; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    }
    const int magnitude = text.mid(start).toInt();
    return text.startsWith(u'-') ? -magnitude : magnitude;
}

std::optional<CronExpression> CronExpression::parse(const QString& text)
{
    const QString trimmed = trimmedSpacesAndTabs(text).toString();
    const QStringList pieces = trimmed.split(u' ', Qt::SkipEmptyParts);
    if (pieces.size() != 5)
        return std::nullopt;
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const QString& piece = pieces[i];
        if (piece == u"*")
            continue;
        if (!std::all_of(piece.begin(), piece.end(), isCronCharacter))
            return std::nullopt;
        if (const auto number = CronExpression::wholeNumber(piece)) {
            if (*number < fieldRanges[i].low || *number > fieldRanges[i].high)
                return std::nullopt;
        }
    }
    return CronExpression{pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]};
}

bool CronExpression::fieldMatches(const QString& field, int value, int minimum)
{
    if (field == u"*")
        return true;
    if (field.startsWith(u"*/")) {
        const auto step = CronExpression::wholeNumber(QStringView(field).mid(2));
        if (step && *step >= 1)
            return (value - minimum) % *step == 0;
    }
    if (field.contains(u',')) {
        const QStringList pieces = field.split(u',', Qt::SkipEmptyParts);
        return std::any_of(pieces.begin(), pieces.end(), [value](const QString& piece) {
            const auto number = CronExpression::wholeNumber(piece);
            return number && *number == value;
        });
    }
    // A stepped range counts from its own low end.
    if (field.contains(u'-') && field.count(u'/') == 1 && !field.startsWith(u'*')) {
        const qsizetype slash = field.indexOf(u'/');
        const auto range = readRange(field.left(slash));
        const auto step = CronExpression::wholeNumber(QStringView(field).mid(slash + 1));
        if (!range || !step || *step < 1)
            return false;
        return value >= range->first && value <= range->second && (value - range->first) % *step == 0;
    }
    if (field.contains(u'-')) {
        if (const auto range = readRange(field))
            return value >= range->first && value <= range->second;
    }
    const auto number = CronExpression::wholeNumber(field);
    return number && *number == value;
}

bool CronExpression::matches(const QDateTime& date) const
{
    if (!date.isValid())
        return false;
    const QDateTime local = date.toLocalTime();
    const QDate day = local.date();
    const QTime time = local.time();
    return fieldMatches(minute, time.minute(), 0) && fieldMatches(hour, time.hour(), 0)
        && fieldMatches(dayOfMonth, day.day(), 1) && fieldMatches(month, day.month(), 1)
        && fieldMatches(dayOfWeek, day.dayOfWeek() % 7, 0);
}

std::optional<QDateTime> CronExpression::nextRun(const QDateTime& now) const
{
    if (!now.isValid())
        return std::nullopt;
    const AllowedValues allowed(*this);
    if (!allowed.possible())
        return std::nullopt;
    const QDateTime local = now.toLocalTime();
    QDateTime start = local.addSecs(60);
    // Seconds are cut in real time: setting a local time could pick the
    // earlier of a repeated hour's two minutes.
    const int partMinute = start.time().second() * 1000 + start.time().msec();
    if (partMinute != 0)
        start = start.addMSecs(60 * 1000 - partMinute);

    const QDate last = start.date().addYears(kSearchYears);
    // The day before the start may hold a repeated hour that reaches past it.
    QDate day = start.date().addDays(-1);
    while (day.isValid() && day <= last) {
        // To the next allowed month, then to its next allowed day.
        if (!allowed.months[day.month()]) {
            int month = day.month() + 1;
            while (month <= 12 && !allowed.months[month])
                ++month;
            day = month <= 12 ? QDate(day.year(), month, 1) : QDate(day.year() + 1, 1, 1);
            continue;
        }
        int dayOfMonth = day.day();
        while (dayOfMonth <= day.daysInMonth() && !allowed.days[dayOfMonth])
            ++dayOfMonth;
        if (dayOfMonth > day.daysInMonth()) {
            day = QDate(day.year(), day.month(), 1).addMonths(1);
            continue;
        }
        day = QDate(day.year(), day.month(), dayOfMonth);
        if (allowed.weekdays[day.dayOfWeek() % 7]) {
            if (const std::optional<QDateTime> found = firstMinuteOn(day, allowed, start))
                return found;
        }
        day = day.addDays(1);
    }
    return std::nullopt;
}

bool CronExpression::canEverMatch() const
{
    return AllowedValues(*this).possible();
}

QString CronExpression::text() const
{
    return QStringList{minute, hour, dayOfMonth, month, dayOfWeek}.join(u' ');
}
