#include "automation/CronExpression.h"

#include "core/Text.h"

#include <QHash>
#include <QStringList>

#include <algorithm>
#include <array>
#include <bit>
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
// emptied when it grows large). "*" and a plain number, the commonest
// fields, need no look-up.
quint64 matchingValues(const QString& field, int low, int high, int minimum)
{
    const quint64 whole = ((quint64(1) << (high + 1)) - 1) & ~((quint64(1) << low) - 1);
    if (field.size() == 1 && field.front() == u'*')
        return whole;
    if (!field.isEmpty() && field.size() <= 2
        && std::all_of(field.begin(), field.end(), [](QChar c) { return c >= u'0' && c <= u'9'; })) {
        const int value = field.toInt();
        return value >= low && value <= high ? quint64(1) << value : 0;
    }
    thread_local QHash<QString, quint64> known[5];
    QHash<QString, quint64>& cache = known[high == 59 ? 0 : high == 23 ? 1 : high == 31 ? 2 : high == 12 ? 3 : 4];
    if (const auto found = cache.constFind(field); found != cache.constEnd())
        return *found;
    quint64 bits = 0;
    for (int v = low; v <= high; ++v) {
        if (CronExpression::fieldMatches(field, v, minimum))
            bits |= quint64(1) << v;
    }
    if (cache.size() >= 1024)
        cache.clear();
    cache.insert(field, bits);
    return bits;
}

bool has(quint64 bits, int value)
{
    return (bits >> value) & 1;
}

// The least value at or after `from` in `bits`, or -1.
int firstAtOrAfter(quint64 bits, int from)
{
    if (from >= 64)
        return -1;
    const quint64 rest = bits & (~quint64(0) << from);
    return rest ? std::countr_zero(rest) : -1;
}

// The values each field matches, read once from its text.
struct AllowedValues {
    explicit AllowedValues(const CronExpression& cron)
        : minutes(matchingValues(cron.minute, 0, 59, 0)),
          hours(matchingValues(cron.hour, 0, 23, 0)),
          days(matchingValues(cron.dayOfMonth, 1, 31, 1)),
          months(matchingValues(cron.month, 1, 12, 1)),
          weekdays(matchingValues(cron.dayOfWeek, 0, 6, 0))
    {
    }

    // Some allowed month holds an allowed day (February the 29th counts),
    // and every date falls on each weekday over the years.
    bool possible() const
    {
        if (!minutes || !hours || !weekdays)
            return false;
        static constexpr std::array<int, 13> longest{0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; has(months, month) && day <= longest[month]; ++day) {
                if (has(days, day))
                    return true;
            }
        }
        return false;
    }

    quint64 minutes;
    quint64 hours;
    quint64 days;
    quint64 months;
    quint64 weekdays;
};

constexpr qint64 kMsPerSecond = 1000;
constexpr qint64 kMsPerMinute = 60 * kMsPerSecond;
constexpr qint64 kMsPerHour = 60 * kMsPerMinute;
constexpr qint64 kUnixEpochJulianDay = 2440588;

// The local offset from UTC at an instant, in seconds: asked of an instant,
// so never ambiguous (a local time that comes twice would be, and the C
// library's answer would then depend on what it was asked before).
int localOffsetAt(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
}

// The offsets from UTC over a local day's instants, and when they change.
// Offsets run from -12 to +14 hours, so the day's minutes fall between 14
// hours before its midnight read as UTC and 36 hours after; an offset
// read just outside both ends and in the middle tells whether and where
// it changes in between (once in each half at most: changes are months
// apart).
struct DayClock {
    std::array<int, 3> offsets{};    // in seconds, in the order they hold
    std::array<qint64, 2> changes{};  // the instant each next offset starts
    int count = 1;

    explicit DayClock(qint64 midnight)
    {
        const qint64 ends[3] = {midnight - 15 * kMsPerHour, midnight + 12 * kMsPerHour, midnight + 39 * kMsPerHour};
        offsets[0] = localOffsetAt(ends[0]);
        for (int half = 0; half < 2; ++half) {
            const int next = localOffsetAt(ends[half + 1]);
            if (next == offsets[count - 1])
                continue;
            // The first second of the next offset.
            qint64 low = ends[half];
            qint64 high = ends[half + 1];
            while (high - low > kMsPerSecond) {
                const qint64 middle = low + (high - low) / 2 / kMsPerSecond * kMsPerSecond;
                (localOffsetAt(middle) == offsets[count - 1] ? low : high) = middle;
            }
            changes[count - 1] = high;
            offsets[count++] = next;
        }
    }

    int offsetAt(qint64 ms) const
    {
        int period = 0;
        while (period + 1 < count && ms >= changes[period])
            ++period;
        return offsets[period];
    }
};

// Many tasks look at the same days: their clocks are kept per thread for
// the zone named by TZ, which is what the C library's local time follows.
class DayClocks {
public:
    // The kept clocks, emptied when TZ changed.
    static DayClocks& current()
    {
        thread_local DayClocks clocks;
        const QByteArray zone = qgetenv("TZ");
        if (zone != clocks.m_zone || clocks.m_known.size() >= 4096) {
            clocks.m_zone = zone;
            clocks.m_known.clear();
        }
        return clocks;
    }

    const DayClock& of(qint64 julianDay)
    {
        auto found = m_known.find(julianDay);
        if (found == m_known.end())
            found = m_known.insert(julianDay, DayClock((julianDay - kUnixEpochJulianDay) * 24 * kMsPerHour));
        return *found;
    }

private:
    QByteArray m_zone;
    QHash<qint64, DayClock> m_known;
};

// The first whole minute a run may take, as an instant and as a local date
// and minute of the day.
struct Start {
    qint64 ms;
    QDate date;
    int minuteOfDay;
};

// The instant of the earliest allowed minute of `day` at or after the
// start. Where one offset holds all day, local order is time order and
// the first allowed minute from the start's is the answer, found in the
// bits. Where it changes, a local minute may be skipped or come twice:
// each instant that shows it is tried, and the earliest wins.
std::optional<qint64> firstMinuteOn(const QDate& day, const AllowedValues& allowed, DayClocks& clocks,
                                    const Start& start)
{
    const DayClock& clock = clocks.of(day.toJulianDay());
    const qint64 midnight = (day.toJulianDay() - kUnixEpochJulianDay) * 24 * kMsPerHour;
    if (clock.count == 1) {
        if (day < start.date)
            return std::nullopt;
        const int from = day == start.date ? start.minuteOfDay : 0;
        const qint64 dayStart = midnight - clock.offsets[0] * kMsPerSecond;
        for (int hour = firstAtOrAfter(allowed.hours, from / 60); hour >= 0;
             hour = firstAtOrAfter(allowed.hours, hour + 1)) {
            const int firstMinute = hour == from / 60 ? from % 60 : 0;
            for (int minute = firstAtOrAfter(allowed.minutes, firstMinute); minute >= 0;
                 minute = firstAtOrAfter(allowed.minutes, minute + 1)) {
                const qint64 ms = dayStart + (hour * 60 + minute) * kMsPerMinute;
                if (ms >= start.ms)
                    return ms;
            }
        }
        return std::nullopt;
    }
    std::optional<qint64> best;
    for (int hour = firstAtOrAfter(allowed.hours, 0); hour >= 0; hour = firstAtOrAfter(allowed.hours, hour + 1)) {
        for (int minute = firstAtOrAfter(allowed.minutes, 0); minute >= 0;
             minute = firstAtOrAfter(allowed.minutes, minute + 1)) {
            const qint64 local = midnight + (hour * 60 + minute) * kMsPerMinute;
            for (int period = 0; period < clock.count; ++period) {
                const qint64 ms = local - clock.offsets[period] * kMsPerSecond;
                if (ms >= start.ms && (!best || ms < *best) && clock.offsetAt(ms) == clock.offsets[period])
                    best = ms;
            }
        }
    }
    return best;
}

// Division rounding down, for instants before 1970.
qint64 floorDiv(qint64 value, qint64 divisor)
{
    return value / divisor - (value % divisor < 0 ? 1 : 0);
}

int daysInMonth(int year, int month)
{
    static constexpr std::array<int, 13> lengths{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month != 2)
        return lengths[month];
    // Years before 1 count as QDate counts them: there is no year 0.
    const int y = year < 0 ? year + 1 : year;
    return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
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
    // Seconds are cut in real time: setting a local time could pick either
    // of a repeated hour's two minutes. The start's local time comes from
    // the clock of its day in UTC, whose span of instants holds it.
    DayClocks& clocks = DayClocks::current();
    Start start;
    start.ms = now.toMSecsSinceEpoch() + kMsPerMinute;
    const qint64 utcDay = kUnixEpochJulianDay + floorDiv(start.ms, 24 * kMsPerHour);
    qint64 local = start.ms + clocks.of(utcDay).offsetAt(start.ms) * kMsPerSecond;
    const qint64 partMinute = local - floorDiv(local, kMsPerMinute) * kMsPerMinute;
    if (partMinute != 0) {
        start.ms += kMsPerMinute - partMinute;
        local += kMsPerMinute - partMinute;
    }
    start.date = QDate::fromJulianDay(kUnixEpochJulianDay + floorDiv(local, 24 * kMsPerHour));
    start.minuteOfDay = int(floorDiv(local, kMsPerMinute) - floorDiv(local, 24 * kMsPerHour) * 24 * 60);

    const qint64 last = start.date.addYears(kSearchYears).toJulianDay();
    // The day before the start may hold a repeated hour that reaches past it.
    const QDate first = start.date.addDays(-1);
    int year = first.year();
    int month = first.month();
    int day = first.day();
    const auto nextMonth = [&] {
        day = 1;
        if (++month > 12) {
            month = 1;
            year = year == -1 ? 1 : year + 1;
        }
    };
    while (QDate(year, month, 1).toJulianDay() + day - 1 <= last) {
        // To the next allowed month, then to its next allowed day.
        if (!has(allowed.months, month)) {
            const int allowedMonth = firstAtOrAfter(allowed.months, month + 1);
            if (allowedMonth > 0 && allowedMonth <= 12) {
                month = allowedMonth;
                day = 1;
            } else {
                month = 12;
                nextMonth();
            }
            continue;
        }
        const int length = daysInMonth(year, month);
        const int allowedDay = firstAtOrAfter(allowed.days, day);
        if (allowedDay < 0 || allowedDay > length) {
            nextMonth();
            continue;
        }
        day = allowedDay;
        const QDate date(year, month, day);
        if (has(allowed.weekdays, date.dayOfWeek() % 7)) {
            if (const std::optional<qint64> found = firstMinuteOn(date, allowed, clocks, start))
                return QDateTime::fromMSecsSinceEpoch(*found);
        }
        if (++day > length)
            nextMonth();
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
