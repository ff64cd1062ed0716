/*
 * Turns a typed phrase into a TaskSchedule, and a TaskSchedule back into a line of text to show.
 * parse tries the forms in a fixed order: cron, "every", daily, weekly, then a single moment given
 * with "at". A phrase that opens with "cron ", "every " or "daily " is settled in that branch and
 * refused there if it does not fit, so it cannot slip through as a one-time run. The factories
 * fill the fields their kind uses, and comparison and display switch on the kind in the same way.
 * No call leaves state behind that changes a later one; the current time comes in from the caller.
 */
#include "automation/TaskSchedule.h"

#include "core/Saturating.h"
#include "core/Text.h"

#include <QLocale>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

QString trimSpaces(const QString& text)
{
    return trimmedSpacesAndTabs(text).toString();
}

// Indexed by dayOfWeek - 1: day 1 is Sunday at index 0, day 7 is Saturday at index 6.
const QStringList weekdayNames{u"Sunday"_s, u"Monday"_s, u"Tuesday"_s, u"Wednesday"_s,
                               u"Thursday"_s, u"Friday"_s, u"Saturday"_s};

// Seconds per unit of an interval phrase; none for a unit we do not know.
std::optional<double> unitSeconds(const QString& unit)
{
    // The match is exact, so the caller lowercases the unit first. "m" means minutes; months have
    // no entry, as their length varies.
    static const QStringList secondUnits{u"s"_s, u"sec"_s, u"secs"_s, u"second"_s, u"seconds"_s};
    static const QStringList minuteUnits{u"m"_s, u"min"_s, u"mins"_s, u"minute"_s, u"minutes"_s};
    static const QStringList hourUnits{u"h"_s, u"hr"_s, u"hrs"_s, u"hour"_s, u"hours"_s};
    static const QStringList dayUnits{u"d"_s, u"day"_s, u"days"_s};
    static const QStringList weekUnits{u"w"_s, u"wk"_s, u"wks"_s, u"week"_s, u"weeks"_s};
    if (secondUnits.contains(unit))
        return 1.0;
    if (minuteUnits.contains(unit))
        return 60.0;
    if (hourUnits.contains(unit))
        return 3600.0;
    if (dayUnits.contains(unit))
        return 86400.0;
    if (weekUnits.contains(unit))
        return 604800.0;
    return std::nullopt;
}

// The local moment at `time` on `day`, moved a day on while before `now`.
QDateTime atTimeOn(const QDate& day, TaskSchedule::TimeOfDay time, const QDateTime& now, bool rollToTomorrow)
{
    // A moment equal to `now` is kept. With rolling on, "at 9am" asked at 10:00 gives 9:00
    // tomorrow. One step is enough because the caller passes today's date then.
    QDateTime moment(day, QTime(time.hour, time.minute));
    if (rollToTomorrow && moment < now)
        moment = moment.addDays(1);
    return moment;
}

// "weekly on monday at 9am", "… every friday at 6pm".
std::optional<TaskSchedule> weeklyPhrase(const QString& t)
{
    // The pattern is not anchored, so words may stand before it. The time is one word without
    // spaces, such as "6pm" or "18:30".
    static const QRegularExpression weeklyForm(
        u"(?:weekly on|every)\\s+(monday|tuesday|wednesday|thursday|friday|saturday|sunday)\\s+at\\s+(\\S+)"_s,
        QRegularExpression::CaseInsensitiveOption);
    const auto match = weeklyForm.match(t);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern lets any word through as the time, so parseTime still has to accept it.
    const auto day = TaskSchedule::parseWeekday(match.captured(1));
    const auto time = TaskSchedule::parseTime(match.captured(2));
    if (!day || !time)
        return std::nullopt;
    return TaskSchedule::weekly(*day, time->hour, time->minute);
}

}  // namespace

TaskSchedule TaskSchedule::onceAt(const QDateTime& at)
{
    TaskSchedule schedule;
    schedule.kind = Kind::once;
    schedule.at = at;
    return schedule;
}

TaskSchedule TaskSchedule::recurring(const CronExpression& cron)
{
    TaskSchedule schedule;
    schedule.kind = Kind::recurring;
    schedule.cron = cron;
    return schedule;
}

// The number is stored unchecked. parseInterval tests the range before it calls this; other
// callers have to use isAllowedInterval themselves.
TaskSchedule TaskSchedule::interval(double seconds)
{
    TaskSchedule schedule;
    schedule.kind = Kind::interval;
    schedule.seconds = seconds;
    return schedule;
}

TaskSchedule TaskSchedule::daily(int hour, int minute)
{
    TaskSchedule schedule;
    schedule.kind = Kind::daily;
    schedule.hour = hour;
    schedule.minute = minute;
    return schedule;
}

TaskSchedule TaskSchedule::weekly(int dayOfWeek, int hour, int minute)
{
    // Borrows hour and minute from daily, then replaces the kind, which must therefore be set
    // after this line.
    TaskSchedule schedule = daily(hour, minute);
    schedule.kind = Kind::weekly;
    schedule.dayOfWeek = dayOfWeek;
    return schedule;
}

// Only the fields the kind uses count. Two daily schedules at 8:00 are equal even if their
// `seconds` or `at` differ.
bool TaskSchedule::operator==(const TaskSchedule& other) const
{
    if (kind != other.kind)
        return false;
    switch (kind) {
    case Kind::once:
        return at == other.at;
    case Kind::recurring:
        return cron == other.cron;
    case Kind::interval:
        return seconds == other.seconds;
    case Kind::daily:
        return hour == other.hour && minute == other.minute;
    case Kind::weekly:
        return dayOfWeek == other.dayOfWeek && hour == other.hour && minute == other.minute;
    }
    return false;
}

QString TaskSchedule::displayText() const
{
    switch (kind) {
    case Kind::once: {
        const QLocale locale;
        const QDateTime local = at.toLocalTime();
        return u"Once at "_s + locale.toString(local.date(), QLocale::ShortFormat) + u' '
            + locale.toString(local.time(), QLocale::ShortFormat);
    }
    case Kind::recurring:
        return u"Cron: "_s + cron.text();
    case Kind::interval: {
        // The parser refuses counts that are not finite or do not fit.
        if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15)
            return u"Every ?"_s;
        // The largest unit is the hour: two days, 172800 seconds, show as "Every 48h". Fractions
        // do not survive the whole number (5400 seconds are 1.5 hours), so this text is a label
        // and not a form to read back.
        if (seconds < 60)
            return u"Every %1s"_s.arg(saturatingInt64(seconds));
        if (seconds < 3600)
            return u"Every %1m"_s.arg(saturatingInt64(seconds / 60));
        return u"Every %1h"_s.arg(saturatingInt64(seconds / 3600));
    }
    case Kind::daily:
        // Only the minute is padded: hour 8 and minute 5 give "8:05".
        return u"Daily at %1:%2"_s.arg(hour).arg(minute, 2, 10, QLatin1Char('0'));
    case Kind::weekly: {
        // The range test keeps the index inside the list; a day outside 1 to 7 is shown by its
        // number.
        const QString day = dayOfWeek >= 1 && dayOfWeek <= 7 ? weekdayNames[dayOfWeek - 1]
                                                            : u"Day %1"_s.arg(dayOfWeek);
        return u"%1 at %2:%3"_s.arg(day).arg(hour).arg(minute, 2, 10, QLatin1Char('0'));
    }
    }
    return {};
}

std::optional<TaskSchedule> TaskSchedule::parse(const QString& text, const QDateTime& now, QString* error)
{
    const QString t = trimSpaces(text).toLower();

    if (t.startsWith(u"cron ")) {
        // Taken from the text as typed, not the lowercased copy, so the expression keeps its
        // letter case. Both are trimmed alike, so the five characters of "cron " sit at the same
        // place.
        QString expression = trimSpaces(text).mid(5);
        // Quotes and spaces are peeled off both ends in any mix, so cron "0 2 * * *" leaves 0 2 *
        // * *.
        while (!expression.isEmpty() && (expression.front() == u'"' || expression.front() == u'\'' || expression.front() == u' '))
            expression.remove(0, 1);
        while (!expression.isEmpty() && (expression.back() == u'"' || expression.back() == u'\'' || expression.back() == u' '))
            expression.chop(1);
        if (const auto cron = CronExpression::parse(expression))
            return recurring(*cron);
        return std::nullopt;
    }

    if (t.startsWith(u"every ")) {
        const QString rest = trimSpaces(t.mid(6));
        // "every weekday at 9am": Monday to Friday, as cron.
        static const QRegularExpression weekdays(u"^weekdays?\\s+at\\s+(\\S+)$"_s);
        if (const auto match = weekdays.match(rest); match.hasMatch()) {
            const auto time = parseTime(match.captured(1));
            if (!time)
                return std::nullopt;
            // The fields run minute, hour, day, month, weekday: "every weekday at 9:30am" becomes
            // 30 9 * * 1-5.
            return recurring(CronExpression{QString::number(time->minute), QString::number(time->hour), u"*"_s, u"*"_s,
                                            u"1-5"_s});
        }
        // "every day at 9am" is daily; "every hour" one of that unit.
        static const QRegularExpression everyDay(u"^day\\s+(?:at\\s+)?(\\S+)$"_s);
        // A bare "every day" has no time and does not match here. It becomes an interval of 86400
        // seconds below, counted from the last run rather than tied to a clock time.
        if (const auto match = everyDay.match(rest); match.hasMatch()) {
            const auto time = parseTime(match.captured(1));
            return time ? std::optional(daily(time->hour, time->minute)) : std::nullopt;
        }
        static const QRegularExpression oneUnit(u"^(?:minute|hour|day|week)$"_s);
        // The missing count is supplied: "every hour" is read as "1 hour", 3600 seconds.
        if (oneUnit.match(rest).hasMatch())
            return parseInterval(u"1 "_s + rest, error);
        // A count decides: "every 2 days" is an interval, "every monday at
        // 9am" goes on to the weekly form.
        const QString count = rest.section(u' ', 0, 0, QString::SectionSkipEmpty);
        bool isNumber = false;
        // The C locale makes "1.5" read the same whatever language the system uses.
        QLocale::c().toDouble(count, &isNumber);
        if (isNumber)
            return parseInterval(rest, error);
        // The answer is final even when it is none. "every morning at 9am" is refused here; going
        // on would turn it into a single run.
        return weeklyPhrase(t);
    }

    if (t.startsWith(u"daily at ") || t.startsWith(u"daily ")) {
        QString rest = t;
        // The longer prefix goes first. Removing "daily " first would leave "at 8am", which is no
        // time.
        rest.remove(u"daily at "_s);
        rest.remove(u"daily "_s);
        if (const auto time = parseTime(trimSpaces(rest)))
            return daily(time->hour, time->minute);
        return std::nullopt;
    }

    // This has to come before the one-time forms: "weekly on monday at 9am" also contains " at "
    // and would become one Monday only.
    if (const auto schedule = weeklyPhrase(t))
        return schedule;

    QString before;
    QString timeText;
    if (t.startsWith(u"at ")) {
        timeText = t.mid(3);
    } else if (const qsizetype at = t.indexOf(u" at "); at >= 0) {
        // For "tomorrow at 9am" this leaves "tomorrow" before and "9am" after; 4 is the length of
        // " at ".
        before = t.left(at);
        timeText = t.mid(at + 4);
    } else {
        return std::nullopt;
    }
    const auto time = parseTime(trimSpaces(timeText));
    if (!time)
        return std::nullopt;
    const QDateTime localNow = now.toLocalTime();
    // The word just before "at" may name the day: "tomorrow" or a weekday.
    const QString dayWord = before.section(u' ', -1, -1, QString::SectionSkipEmpty);
    // No rolling is needed, since tomorrow's date already lies ahead.
    if (dayWord == u"tomorrow")
        return onceAt(atTimeOn(localNow.date().addDays(1), *time, localNow, false));
    if (const auto weekday = parseWeekday(dayWord)) {
        // Qt counts Monday as 1 and Sunday as 7; the remainder plus one turns that into 1 for
        // Sunday, 2 for Monday and 7 for Saturday.
        const int today = localNow.date().dayOfWeek() % 7 + 1;
        // Days until the next such weekday, 0 to 6. On a Wednesday (4), "monday" (2) gives (2 - 4
        // + 7) % 7 = 5. The same weekday gives 0, and the step below adds a week if the time has
        // already passed.
        QDateTime moment = atTimeOn(localNow.date().addDays((*weekday - today + 7) % 7), *time, localNow, false);
        if (moment < localNow)
            moment = moment.addDays(7);
        return onceAt(moment);
    }
    // Other words before "at" are ignored, so "remind me at 9am" is the next 9:00.
    return onceAt(atTimeOn(localNow.date(), *time, localNow, true));
}

std::optional<TaskSchedule> TaskSchedule::parseInterval(const QString& text, QString* error)
{
    const QString trimmed = trimSpaces(text);
    const qsizetype space = trimmed.indexOf(u' ');
    const QString countText = space < 0 ? trimmed : trimmed.left(space);
    if (countText.isEmpty())
        return std::nullopt;
    bool ok = false;
    const double count = QLocale::c().toDouble(countText, &ok);
    // Written as !(count > 0) so that a NaN is refused too, since every comparison with it is
    // false.
    if (!ok || !(count > 0) || !std::isfinite(count))
        return std::nullopt;
    // A bare number means minutes: "30" is 1800 seconds. Everything after the first space is the
    // unit, so extra words make it unknown.
    const QString unit = space < 0 ? u"minutes"_s : trimSpaces(trimmed.mid(space + 1)).toLower();
    const auto multiplier = unitSeconds(unit);
    if (!multiplier) {
        if (error)
            *error = u"Unknown unit '%1': use seconds, minutes, hours, days or weeks."_s.arg(unit);
        return std::nullopt;
    }
    // A huge count may overflow to infinity here; isAllowedInterval refuses that below.
    const double seconds = count * *multiplier;
    if (seconds < kMinIntervalSeconds) {
        if (error)
            *error = u"An interval must be at least 60 seconds."_s;
        return std::nullopt;
    }
    // The count is positive and the minimum has been tested, so what still fails here is too long
    // and the message fits.
    if (!isAllowedInterval(seconds)) {
        if (error)
            *error = u"The interval is too long: at most 100 years."_s;
        return std::nullopt;
    }
    return interval(seconds);
}

std::optional<TaskSchedule::TimeOfDay> TaskSchedule::parseTime(const QString& text)
{
    QString t = trimSpaces(text).toLower();
    bool afternoon = false;
    bool morning = false;
    if (t.endsWith(u"pm"))
        afternoon = true;
    else if (t.endsWith(u"am"))
        morning = true;
    if (afternoon || morning) {
        // Trimmed again so that "9 pm" reads like "9pm".
        t.chop(2);
        t = trimSpaces(t);
    }
    // One piece is a full hour, two are hour and minute. "9:30:15" gives three, leaves both values
    // unset and is refused.
    const QStringList pieces = t.split(u':', Qt::SkipEmptyParts);
    std::optional<int> hour;
    std::optional<int> minute;
    if (pieces.size() == 1) {
        hour = CronExpression::wholeNumber(pieces[0]);
        minute = 0;
    } else if (pieces.size() == 2) {
        hour = CronExpression::wholeNumber(pieces[0]);
        minute = CronExpression::wholeNumber(pieces[1]);
    }
    if (!hour || !minute)
        return std::nullopt;
    // 6pm becomes 18 and 12pm stays 12, while 12am becomes 0. The range is tested after this
    // shift.
    int h = *hour;
    if (afternoon && h < 12)
        h += 12;
    if (morning && h == 12)
        h = 0;
    if (h < 0 || h > 23 || *minute < 0 || *minute > 59)
        return std::nullopt;
    return TimeOfDay{h, *minute};
}

// Only whole names and the listed short forms match. Empty text gives none, which parse relies on
// when no word stands before "at".
std::optional<int> TaskSchedule::parseWeekday(const QString& text)
{
    const QString t = text.toLower();
    static const QList<QStringList> names{
        {u"sunday"_s, u"sun"_s},
        {u"monday"_s, u"mon"_s},
        {u"tuesday"_s, u"tue"_s, u"tues"_s},
        {u"wednesday"_s, u"wed"_s},
        {u"thursday"_s, u"thu"_s, u"thurs"_s},
        {u"friday"_s, u"fri"_s},
        {u"saturday"_s, u"sat"_s},
    };
    for (qsizetype i = 0; i < names.size(); ++i) {
        if (names[i].contains(t))
            return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}
