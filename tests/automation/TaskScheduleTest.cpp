/*
 * Checks how phrases such as "every 2 hours" or "monday at 9am" become schedules, how a time of
 * day is read, and how a schedule is shown as text. Phrases are parsed against a fixed moment
 * handed in by the test, so one-time results don't depend on the day the test runs. Each expected
 * schedule is built with the same factory functions the display test uses, and the two are
 * compared as whole values.
 */
#include "automation/TaskSchedule.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

// Lets an optional schedule be a column type in a Qt Test table; it has to stand outside any
// namespace.
Q_DECLARE_METATYPE(std::optional<TaskSchedule>)

namespace {

QDateTime localMoment(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute));
}

// The text has to be a valid cron: the result of parse is read without a check.
CronExpression cronOf(const QString& text)
{
    return *CronExpression::parse(text);
}

}  // namespace

class TaskScheduleTest : public QObject {
    Q_OBJECT

private slots:
    // The clock stands on Tuesday 15 December 2026 at 08:00 local time.
    void parse_data()
    {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<std::optional<TaskSchedule>>("expected");
        QTest::addColumn<QString>("error");
        using S = TaskSchedule;
        // The parameter types turn a plain schedule or nullopt into the optional the column
        // expects; streaming a bare schedule would have the wrong type for it.
        auto row = [](const char* name, const QString& phrase, std::optional<TaskSchedule> expected,
                      const QString& error = {}) { QTest::newRow(name) << phrase << expected << error; };
        row("daily at 8am", u"daily at 8:00am"_s, S::daily(8, 0));
        row("daily 8am", u"daily 8am"_s, S::daily(8, 0));
        row("daily pm", u"Daily at 5:30 PM"_s, S::daily(17, 30));
        row("daily bad time", u"daily at noon"_s, std::nullopt);
        row("30 minutes", u"every 30 minutes"_s, S::interval(1800));
        row("2 hours", u"every 2 hours"_s, S::interval(7200));
        row("two spaces before the unit", u"every 2  hours"_s, S::interval(7200));
        row("90 seconds", u"every 90 seconds"_s, S::interval(90));
        row("90 sec", u"every 90 sec"_s, S::interval(90));
        // With no unit the count is in minutes: 5 * 60 = 300 seconds.
        row("bare count is minutes", u"every 5"_s, S::interval(300));
        row("fraction", u"every 1.5 hours"_s, S::interval(5400));
        row("2 days", u"every 2 days"_s, S::interval(172800));
        row("1 week", u"every 1 week"_s, S::interval(604800));
        row("30 seconds too short", u"every 30 seconds"_s, std::nullopt, u"at least 60 seconds"_s);
        row("30 sec too short", u"every 30 sec"_s, std::nullopt, u"at least 60 seconds"_s);
        row("fortnights refused", u"every 3 fortnights"_s, std::nullopt, u"Unknown unit 'fortnights'"_s);
        row("infinite refused", u"every inf hours"_s, std::nullopt);
        row("huge refused", u"every 1e300 weeks"_s, std::nullopt);
        // 5300 weeks are 37100 days, somewhat more than the roughly 36525 of a hundred years.
        row("over a hundred years", u"every 5300 weeks"_s, std::nullopt, u"at most 100 years"_s);
        row("every day at", u"every day at 9am"_s, S::daily(9, 0));
        row("every day, time alone", u"every day 5:30pm"_s, S::daily(17, 30));
        // An unreadable time refuses the whole phrase; it doesn't fall back to the 24-hour
        // interval of a plain "every day".
        row("every day, bad time", u"every day at noon"_s, std::nullopt);
        row("every hour", u"every hour"_s, S::interval(3600));
        // Without a time this is an interval of 86400 seconds, not a daily schedule bound to a
        // clock time.
        row("every day alone", u"every day"_s, S::interval(86400));
        // Weekly days count from Sunday as 1, so Monday is 2 and Friday 6. Cron fields count from
        // Sunday as 0.
        row("weekly on monday", u"weekly on monday at 9:00am"_s, S::weekly(2, 9, 0));
        // Only the word right after "at" is read as the time, so a "pm" set apart by a space has
        // no effect and the hour stays 5.
        row("weekly time is the first word", u"weekly on friday at 5 pm"_s, S::weekly(6, 5, 0));
        row("every monday at", u"every monday at 9:00am"_s, S::weekly(2, 9, 0));
        row("run every friday", u"run every friday at 6pm"_s, S::weekly(6, 18, 0));
        row("every monday alone", u"every monday"_s, std::nullopt);
        row("every word at", u"every other at 9am"_s, std::nullopt);
        // Weekly schedules hold a single day, so Monday to Friday becomes a cron with 1-5 in its
        // last field.
        row("every weekday", u"every weekday at 9am"_s, S::recurring(cronOf(u"0 9 * * 1-5"_s)));
        row("every weekdays", u"every weekdays at 17:30"_s, S::recurring(cronOf(u"30 17 * * 1-5"_s)));
        row("at later today", u"at 9am"_s, S::onceAt(localMoment(2026, 12, 15, 9, 0)));
        // 7:00 has already passed at 8:00, so the moment moves to the next day.
        row("at earlier rolls over", u"at 7am"_s, S::onceAt(localMoment(2026, 12, 16, 7, 0)));
        row("tomorrow", u"tomorrow at 9am"_s, S::onceAt(localMoment(2026, 12, 16, 9, 0)));
        row("weekday name", u"monday at 9am"_s, S::onceAt(localMoment(2026, 12, 21, 9, 0)));
        // A weekday that is today still means today while the time lies ahead. In the next row
        // 7:00 has passed, so it means a week later, the 22nd.
        row("today's weekday later", u"tuesday at 9am"_s, S::onceAt(localMoment(2026, 12, 15, 9, 0)));
        row("today's weekday earlier", u"tue at 7am"_s, S::onceAt(localMoment(2026, 12, 22, 7, 0)));
        row("other words ignored", u"remind me at 10:15"_s, S::onceAt(localMoment(2026, 12, 15, 10, 15)));
        row("cron", u"cron 0 2 * * *"_s, S::recurring(cronOf(u"0 2 * * *"_s)));
        row("cron quoted", u"cron \"0 2 * * *\""_s, S::recurring(cronOf(u"0 2 * * *"_s)));
        row("cron single quoted", u"cron '0 2 * * *'"_s, S::recurring(cronOf(u"0 2 * * *"_s)));
        row("cron four fields", u"cron 0 2 * *"_s, std::nullopt);
        row("hourly", u"hourly"_s, std::nullopt);
        row("empty", QString(), std::nullopt);
    }

    void parse()
    {
        QFETCH(QString, phrase);
        QFETCH(std::optional<TaskSchedule>, expected);
        QFETCH(QString, error);
        QString reason;
        // The fixed clock is passed in as the present moment; the "at", "tomorrow" and weekday
        // rows depend on it.
        const auto schedule = TaskSchedule::parse(phrase, localMoment(2026, 12, 15, 8, 0), &reason);
        QCOMPARE(schedule.has_value(), expected.has_value());
        // Both optionals are known to agree by now, as a failed QCOMPARE returns, so schedule can
        // be read whenever expected is set.
        if (expected)
            QVERIFY2(*schedule == *expected, qPrintable(schedule->displayText()));
        // Any text contains the empty string, so rows without an error text put no demand on the
        // reason.
        QVERIFY2(reason.contains(error), qPrintable(reason));
        if (!error.isEmpty())
            QVERIFY(!reason.isEmpty());
    }

    void parseTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("hour");  // -1: none
        QTest::addColumn<int>("minute");
        // Twelve is the special hour: 12am is 0 and 12pm stays 12. For other hours pm adds 12,
        // which is why 0pm is also 12.
        QTest::newRow("12am") << u"12am"_s << 0 << 0;
        QTest::newRow("12pm") << u"12pm"_s << 12 << 0;
        QTest::newRow("0pm") << u"0pm"_s << 12 << 0;
        QTest::newRow("9:5") << u"9:5"_s << 9 << 5;
        // Nothing after the colon counts as minute 0, and a single digit is taken as it is: 9:5 is
        // five past nine.
        QTest::newRow("9:") << u"9:"_s << 9 << 0;
        QTest::newRow("9:60") << u"9:60"_s << -1 << 0;
        QTest::newRow("24") << u"24"_s << -1 << 0;
        QTest::newRow("seconds") << u"9:30:00"_s << -1 << 0;
        QTest::newRow("noon") << u"noon"_s << -1 << 0;
        // U+0669 is a nine in Unicode, but only ASCII digits are read.
        QTest::newRow("arabic-indic") << u"\u0669am"_s << -1 << 0;
    }

    void parseTime()
    {
        QFETCH(QString, text);
        QFETCH(int, hour);
        QFETCH(int, minute);
        const auto time = TaskSchedule::parseTime(text);
        // An hour of -1 marks a text that must be refused; the minute in such rows is never looked
        // at.
        QCOMPARE(time.has_value(), hour >= 0);
        if (time) {
            QCOMPARE(time->hour, hour);
            QCOMPARE(time->minute, minute);
        }
    }

    void displayText()
    {
        // Below the 60 seconds that parse insists on: the factory function takes such an interval
        // all the same.
        QCOMPARE(TaskSchedule::interval(45).displayText(), u"Every 45s"_s);
        // Only the largest whole unit is shown and the rest is dropped: 90 seconds are 1m, and
        // 7199, one second short of two hours, are still 1h.
        QCOMPARE(TaskSchedule::interval(90).displayText(), u"Every 1m"_s);
        QCOMPARE(TaskSchedule::interval(5400).displayText(), u"Every 1h"_s);
        QCOMPARE(TaskSchedule::interval(7199).displayText(), u"Every 1h"_s);
        // Minutes are padded to two digits, hours aren't.
        QCOMPARE(TaskSchedule::weekly(2, 9, 5).displayText(), u"Monday at 9:05"_s);
        // A day outside 1 to 7 has no name, so its number is shown.
        QCOMPARE(TaskSchedule::weekly(9, 9, 5).displayText(), u"Day 9 at 9:05"_s);
        QCOMPARE(TaskSchedule::daily(8, 0).displayText(), u"Daily at 8:00"_s);
        QCOMPARE(TaskSchedule::recurring(cronOf(u"0 2 * * *"_s)).displayText(), u"Cron: 0 2 * * *"_s);
        // Only the beginning is checked, which leaves the format of the date open.
        QVERIFY(TaskSchedule::onceAt(localMoment(2026, 12, 15, 9, 0)).displayText().startsWith(u"Once at "_s));
    }
};

TOVIMBLE_TEST(TaskScheduleTest)
#include "TaskScheduleTest.moc"
