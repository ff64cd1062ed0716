/*
 * Checks cron expressions in three steps: which texts parse, which values and dates match, and
 * which moment comes next. Most tests are fed by a table of rows, and the next-run results are
 * held against either fixed answers or a slow search that tries one minute after another. Because
 * cron fields are read in local time, the tests about clock changes swap the process's time zone
 * for their duration. Their tables hold moments in UTC, so a row means the same instant whatever
 * zone is in force while the table is built.
 */
#include "automation/CronExpression.h"

#include "TestRegistry.h"

#include <QTest>

#include <ctime>

using namespace Qt::StringLiterals;

namespace {

// With no time spec given, QDateTime takes these fields as local time, so the instant depends on
// the process's zone.
QDateTime localAt(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

// The first matching minute found one minute at a time over seven days:
// what the listing used to do, kept here to check the field walk against
// (from the same first minute).
std::optional<QDateTime> minuteByMinute(const CronExpression& cron, const QDateTime& now)
{
    // Cron fields are matched against local clock readings, so a start given in UTC has to be
    // converted first.
    const QDateTime local = now.toLocalTime();
    // A full minute is added before rounding up, so the minute in progress is never returned. From
    // 12:00:30 this gives 12:01:30 and then 12:02:00; from 12:00:00 it gives 12:01:00.
    QDateTime candidate = local.addSecs(60);
    // Seconds are cut in real time: setting a local time could pick the
    // earlier of a repeated hour's two minutes.
    const int partMinute = candidate.time().second() * 1000 + candidate.time().msec();
    // Without this check a start on a whole minute would be pushed one minute too far, as 60 *
    // 1000 - 0 is a full minute.
    if (partMinute != 0)
        candidate = candidate.addMSecs(60 * 1000 - partMinute);
    // addDays keeps the local clock time, so across a change of offset the horizon isn't exactly
    // 168 hours away.
    const QDateTime horizon = local.addDays(7);
    // addSecs moves in real time: a repeated hour is walked twice, and a skipped one is stepped
    // over.
    for (; candidate <= horizon; candidate = candidate.addSecs(60)) {
        if (cron.matches(candidate))
            return candidate;
    }
    // Empty means no match within seven days, not that the cron never matches. Callers have to
    // tell the two apart.
    return std::nullopt;
}

// Sets the process's time zone for one test and puts the old one back.
class LocalZone {
public:
    // Both members read the environment before the body overwrites it. m_had is kept apart from
    // m_old because an unset variable and an empty one both read as an empty array.
    explicit LocalZone(const QByteArray& zone) : m_had(qEnvironmentVariableIsSet("TZ")), m_old(qgetenv("TZ"))
    {
        // Changing the variable isn't enough: tzset makes the C library read it again. Both act on
        // the whole process, so nothing else may rely on local time while this object lives.
        qputenv("TZ", zone);
        tzset();
    }
    ~LocalZone()
    {
        // TZ set to an empty value isn't the same as no TZ, so a variable that wasn't there is
        // removed instead of being written back empty.
        if (m_had)
            qputenv("TZ", m_old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_old;
};

// Names a fixed instant. Qt Test runs a _data slot before the test itself, so rows are built
// before LocalZone takes effect and mustn't depend on the local zone.
QDateTime utcAt(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::UTC);
}

}  // namespace

// Qt Test pairs a slot with the one of the same name plus _data: that one fills the table, then
// the test runs once per row and reads its columns with QFETCH.
class CronExpressionTest : public QObject {
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("daily at two") << u"0 2 * * *"_s << true;
        QTest::newRow("spaces and tabs around") << u" \t*/15  * * * *\t"_s << true;
        QTest::newRow("stepped range") << u"1-5/2 * * * *"_s << true;
        QTest::newRow("minute 60") << u"60 * * * *"_s << false;
        QTest::newRow("hour 24") << u"* 24 * * *"_s << false;
        QTest::newRow("day of month 0") << u"0 0 0 * *"_s << false;
        QTest::newRow("month 13") << u"0 0 * 13 *"_s << false;
        // Some cron dialects also take 7 for Sunday; here the days of the week run from 0 to 6.
        QTest::newRow("sunday is only 0") << u"0 0 * * 7"_s << false;
        QTest::newRow("letters") << u"a * * * *"_s << false;
        QTest::newRow("four fields") << u"* * * *"_s << false;
        QTest::newRow("six fields") << u"* * * * * *"_s << false;
        // U+0663 is a digit to Unicode, so a check built on QChar::isDigit would let it through.
        // Only ASCII digits count, as in the next row.
        QTest::newRow("arabic-indic digits") << u"\u0663 * * * *"_s << false;
        QTest::newRow("fullwidth digits") << u"0 \uFF12 * * *"_s << false;
        // Split at spaces this still has five fields, the first being 0, a tab and 2, so counting
        // fields alone wouldn't refuse it. Tabs are accepted only around the whole text.
        QTest::newRow("tab inside") << u"0\t2 * * * *"_s << false;
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(CronExpression::parse(text).has_value(), valid);
    }

    // Surrounding and repeated spaces are dropped, but each field stays as written: 1-5 isn't
    // expanded. text() joins the fields with single spaces.
    void parseKeepsTheFields()
    {
        const auto cron = CronExpression::parse(u"  0   2 * * 1-5 "_s);
        QVERIFY(cron);
        // The extra parentheses keep the commas inside the braces from being taken as separate
        // macro arguments.
        QCOMPARE(*cron, (CronExpression{u"0"_s, u"2"_s, u"*"_s, u"*"_s, u"1-5"_s}));
        QCOMPARE(cron->text(), u"0 2 * * 1-5"_s);
    }

    // The minimum is where a starred step begins to count: 0 for minutes, 1 for days of the month.
    void fieldMatches_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<QList<int>>("matching");
        const QList<int> minutes{0, 1, 2, 3, 4, 5, 6, 10, 15, 30, 45, 59};
        QTest::newRow("star") << u"*"_s << 0 << minutes << minutes;
        QTest::newRow("every 15") << u"*/15"_s << 0 << minutes << QList<int>{0, 15, 30, 45};
        // Steps count from 1 here: 8 matches because 8 - 1 is a multiple of 7, while 7 doesn't.
        QTest::newRow("every 7 days from 1") << u"*/7"_s << 1 << QList<int>{1, 2, 7, 8, 15, 22, 29, 30}
                                             << QList<int>{1, 8, 15, 22, 29};
        QTest::newRow("reversed range") << u"5-1"_s << 0 << minutes << QList<int>{1, 2, 3, 4, 5};
        QTest::newRow("stepped range") << u"1-5/2"_s << 0 << minutes << QList<int>{1, 3, 5};
        // Steps count from the start of the range, giving 10, 25, 40 and 55. Of the sample only 10
        // is among them; 15, 30 and 45 would match if steps counted from 0.
        QTest::newRow("stepped range from 10") << u"10-59/15"_s << 0 << minutes << QList<int>{10};
        // A zero step matches nothing; a plain remainder by it would be a division by zero.
        QTest::newRow("step zero") << u"*/0"_s << 0 << minutes << QList<int>{};
        QTest::newRow("range step zero") << u"1-5/0"_s << 0 << minutes << QList<int>{};
        // List items are read as single numbers, so the 1-5 part adds nothing and only 10 is left.
        QTest::newRow("list of numbers only") << u"1-5,10"_s << 0 << minutes << QList<int>{10};
        QTest::newRow("list") << u"0,30,45"_s << 0 << minutes << QList<int>{0, 30, 45};
        QTest::newRow("number") << u"6"_s << 0 << minutes << QList<int>{6};
        // Fields can be filled without going through parse, so the matcher has to refuse such
        // digits itself. U+0666 is a six and 6 is in the sample, so a lenient reading would show
        // up.
        QTest::newRow("non-ASCII digit read from a file") << u"\u0666"_s << 0 << minutes << QList<int>{};
    }

    // Collects the matching values and compares the whole list, so a value too many fails as
    // surely as one missing.
    void fieldMatches()
    {
        QFETCH(QString, field);
        QFETCH(int, minimum);
        QFETCH(QList<int>, values);
        QFETCH(QList<int>, matching);
        QList<int> matched;
        for (int value : values) {
            if (CronExpression::fieldMatches(field, value, minimum))
                matched.append(value);
        }
        QCOMPARE(matched, matching);
    }

    void matchesWholeDates()
    {
        const auto daily = CronExpression::parse(u"0 2 * * *"_s);
        // Seconds play no part: 2:00:30 is still within the matching minute.
        QVERIFY(daily->matches(localAt(2026, 3, 4, 2, 0, 30)));
        QVERIFY(!daily->matches(localAt(2026, 3, 4, 2, 1)));
        QVERIFY(!daily->matches(localAt(2026, 3, 4, 14, 0)));

        // Both day fields must hold: only a Friday the 13th.
        const auto friday13 = CronExpression::parse(u"0 9 13 * 5"_s);
        QVERIFY(friday13->matches(localAt(2026, 2, 13, 9, 0)));   // a Friday
        QVERIFY(!friday13->matches(localAt(2026, 1, 13, 9, 0)));  // a Tuesday
        QVERIFY(!friday13->matches(localAt(2026, 2, 20, 9, 0)));  // Friday, not the 13th

        const auto weekdays = CronExpression::parse(u"0 9 * * 1-5"_s);
        QVERIFY(weekdays->matches(localAt(2026, 12, 14, 9, 0)));   // Monday
        QVERIFY(!weekdays->matches(localAt(2026, 12, 13, 9, 0)));  // Sunday
    }

    void nextRun()
    {
        const auto everyMinute = CronExpression::parse(u"* * * * *"_s);
        // An empty result becomes an invalid QDateTime, so the comparison fails instead of reading
        // an empty optional. From 12:00:30 the answer is 12:02, as a minute is added before
        // rounding up.
        QCOMPARE(everyMinute->nextRun(localAt(2026, 3, 4, 12, 0, 30)).value_or(QDateTime()), localAt(2026, 3, 4, 12, 2));
        // The result is strictly later than the start, even when the start itself matches.
        QCOMPARE(everyMinute->nextRun(localAt(2026, 3, 4, 12, 0)).value_or(QDateTime()), localAt(2026, 3, 4, 12, 1));

        const auto weekdays = CronExpression::parse(u"0 9 * * 1-5"_s);
        // From Friday noon the next is Monday at nine.
        QCOMPARE(weekdays->nextRun(localAt(2026, 12, 18, 12, 0)).value_or(QDateTime()), localAt(2026, 12, 21, 9, 0));

        // Each field is within its own range, so this parses; only the day and month together rule
        // out every date.
        const auto never = CronExpression::parse(u"0 0 31 2 *"_s);
        QVERIFY(never);
        QVERIFY(!never->nextRun(localAt(2026, 2, 1, 0, 0)));
    }

    // The field walk gives what a minute-by-minute search gives, in zones
    // whose clocks skip or repeat an hour (at 2:00, at midnight) or half an
    // hour, from moments on both sides of each change; past the seven days
    // that search looked at, it goes on.
    void nextRunAgreesWithAMinuteByMinuteSearch_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QList<QDateTime>>("changes");  // when the zone's offset changes
        QTest::newRow("UTC") << QByteArray("UTC") << QList<QDateTime>{utcAt(2026, 2, 28, 23, 0), utcAt(2026, 12, 31, 22, 0)};
        // In March local time jumps from 2:00 to 3:00; in October it falls back from 3:00 to 2:00.
        QTest::newRow("Berlin") << QByteArray("Europe/Berlin")
                                << QList<QDateTime>{utcAt(2026, 3, 29, 1, 0), utcAt(2026, 10, 25, 1, 0)};
        QTest::newRow("Lord Howe, half an hour") << QByteArray("Australia/Lord_Howe")
                                                 << QList<QDateTime>{utcAt(2026, 4, 4, 15, 0), utcAt(2026, 10, 3, 15, 30)};
        // In February midnight falls back to 23:00 of the day before, repeating that day's last
        // hour. In November midnight jumps to 1:00, so the day has no 0:00 at all.
        QTest::newRow("Sao Paulo 2018, at midnight")
            << QByteArray("America/Sao_Paulo") << QList<QDateTime>{utcAt(2018, 2, 18, 2, 0), utcAt(2018, 11, 4, 3, 0)};
        QTest::newRow("Havana, midnight twice") << QByteArray("America/Havana")
                                                << QList<QDateTime>{utcAt(2026, 3, 8, 5, 0), utcAt(2026, 11, 1, 5, 0)};
    }

    void nextRunAgreesWithAMinuteByMinuteSearch()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QList<QDateTime>, changes);
        // Has to come before any conversion to local time below. The macros return from the
        // function on failure, and the destructor still puts the old zone back then.
        const LocalZone local(zone);
        // Mixes times inside the changed hours, such as 2:30 and midnight, with odd ranges, rare
        // dates and one date that never comes. With 14 starts per zone, the 18 crons make 252
        // comparisons a row.
        const QStringList crons{
            u"* * * * *"_s,      u"*/15 * * * *"_s,     u"30 2 * * *"_s,        u"45 1 * * *"_s,
            u"45 2 * * *"_s,     u"0 0 * * *"_s,        u"30 23 * * *"_s,       u"0 9 * * 1-5"_s,
            u"0 9 13 * 5"_s,     u"1-5/2 5-1 * * *"_s,  u"0,30 8-17 * * 1,3,5"_s, u"15 3 * 3,10 0"_s,
            u"0 0 1 * *"_s,      u"0 12 29 2 *"_s,      u"0 0 31 2 *"_s,         u"0 0 */10 * *"_s,
            u"59 23 28-31 * *"_s, u"*/20 1,2,3 * * 0,6"_s,
        };
        QList<QDateTime> starts;
        for (const QDateTime& change : changes) {
            // Seconds from the change, on both sides of it. The second is 29 and a half minutes
            // before, a start within a minute, so rounding up is tested too.
            for (qint64 offset : {-90 * 60, -30 * 60 + 30, -60, 0, 10 * 60, 45 * 60, 20 * 3600})
                starts.append(change.addSecs(offset));
        }
        for (const QString& text : crons) {
            const auto cron = CronExpression::parse(text);
            QVERIFY2(cron, qPrintable(text));
            for (const QDateTime& start : starts) {
                const std::optional<QDateTime> expected = minuteByMinute(*cron, start);
                const std::optional<QDateTime> found = cron->nextRun(start);
                const QString where = text + u" from "_s + start.toLocalTime().toString(Qt::ISODate) + u": "_s
                    + (found ? found->toString(Qt::ISODate) : u"none"_s);
                // Without a match in the seven days, a result is right only if it is empty or lies
                // beyond them.
                if (expected)
                    QVERIFY2(found && *found == *expected && found->toLocalTime().time() == expected->toLocalTime().time(),
                             qPrintable(where + u", not "_s + expected->toString(Qt::ISODate)));
                else
                    QVERIFY2(!found || *found > start.toLocalTime().addDays(7), qPrintable(where));  // past the search's horizon
                // Holds for every result, including those past the horizon that the slow search
                // can't confirm.
                if (found)
                    QVERIFY2(cron->matches(*found) && *found > start, qPrintable(where));
            }
        }
    }

    // Known answers at awkward moments: the ends of months and years, leap
    // days (none in 2100), both day fields together, steps in every field,
    // and local minutes that a change of offset skips or repeats. Times in
    // UTC; the zone is the local one.
    void nextRunKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("cron");
        QTest::addColumn<QDateTime>("from");
        QTest::addColumn<QDateTime>("next");
        const QByteArray utc("UTC");
        QTest::newRow("31st skips a 30-day month") << utc << u"0 0 31 * *"_s << utcAt(2026, 4, 1, 0, 0)
                                                 << utcAt(2026, 5, 31, 0, 0);
        // The start itself matches but doesn't count, so the answer is a whole year on.
        QTest::newRow("last minute of the year, from itself")
            << utc << u"59 23 31 12 *"_s << utcAt(2026, 12, 31, 23, 59) << utcAt(2027, 12, 31, 23, 59);
        // Adding a minute to 23:59:30 and rounding up gives 0:01 on 1 January 2027. That is past
        // midnight, so the next match is in 2028.
        QTest::newRow("new year from within its last minute")
            << utc << u"0 0 1 1 *"_s << utcAt(2026, 12, 31, 23, 59, 30) << utcAt(2028, 1, 1, 0, 0);
        QTest::newRow("last days of a short February") << utc << u"0 0 28-31 2 *"_s << utcAt(2027, 2, 28, 0, 0)
                                                        << utcAt(2028, 2, 28, 0, 0);
        // 2100 isn't a leap year, which leaves a gap of eight years.
        QTest::newRow("29 February, none in 2100") << utc << u"0 0 29 2 *"_s << utcAt(2096, 3, 1, 0, 0)
                                                   << utcAt(2104, 2, 29, 0, 0);
        QTest::newRow("the first on a Monday") << utc << u"0 0 1 * 1"_s << utcAt(2026, 1, 1, 0, 0)
                                               << utcAt(2026, 6, 1, 0, 0);
        QTest::newRow("30th or 31st on a Sunday") << utc << u"30 23 30,31 * 0"_s << utcAt(2026, 1, 1, 0, 0)
                                                  << utcAt(2026, 5, 31, 23, 30);
        // The months are 1 and 7, the days 1, 11, 21 and 31, the hours 0, 5, 10, 15 and 20, the
        // minutes 0, 20 and 40. At 20:41 on 31 January the last match of that month was a minute
        // ago, so the search moves on to July.
        QTest::newRow("a step in every field") << utc << u"*/20 */5 */10 */6 *"_s << utcAt(2026, 1, 31, 20, 41)
                                               << utcAt(2026, 7, 1, 0, 0);
        const QByteArray berlin("Europe/Berlin");
        // The 29th has no 2:30, and no other time stands in for it: the next run is the 30th, at
        // 2:30 summer time.
        QTest::newRow("Berlin, skipped 2:30") << berlin << u"30 2 * * *"_s << utcAt(2026, 3, 28, 11, 0)
                                              << utcAt(2026, 3, 30, 0, 30);
        QTest::newRow("Berlin, first of two 2:30s") << berlin << u"30 2 * * *"_s << utcAt(2026, 10, 24, 22, 0)
                                                    << utcAt(2026, 10, 25, 0, 30);
        // Starts at 2:35 summer time, after the first 2:30. The second, an hour later in real
        // time, counts as a match of its own.
        QTest::newRow("Berlin, second of two 2:30s") << berlin << u"30 2 * * *"_s << utcAt(2026, 10, 25, 0, 35)
                                                     << utcAt(2026, 10, 25, 1, 30);
        QTest::newRow("London, month end after the change") << QByteArray("Europe/London") << u"0 0 31 3 *"_s
                                                            << utcAt(2026, 3, 1, 0, 0) << utcAt(2026, 3, 30, 23, 0);
        const QByteArray saoPaulo("America/Sao_Paulo");
        QTest::newRow("Sao Paulo, skipped midnight") << saoPaulo << u"0 0 * * *"_s << utcAt(2018, 11, 3, 15, 0)
                                                     << utcAt(2018, 11, 5, 2, 0);
        QTest::newRow("Havana, first of two 0:30s") << QByteArray("America/Havana") << u"30 0 * * *"_s
                                                    << utcAt(2026, 10, 31, 16, 0) << utcAt(2026, 11, 1, 4, 30);
        // On 4 November 2018 the clock goes from midnight to 1:00, so 0:30 is missing. The only
        // day the cron names that year is lost, and the search goes on to 2019.
        QTest::newRow("Sao Paulo, a minute that day lacks") << saoPaulo << u"30 0 4 11 *"_s
                                                            << utcAt(2018, 11, 1, 15, 0) << utcAt(2019, 11, 4, 3, 30);
    }

    void nextRunKnownAnswers()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, cron);
        QFETCH(QDateTime, from);
        QFETCH(QDateTime, next);
        const LocalZone local(zone);
        const auto parsed = CronExpression::parse(cron);
        QVERIFY(parsed);
        const std::optional<QDateTime> found = parsed->nextRun(from);
        // An empty result fails here and ends the test, so the lines below may read found.
        QCOMPARE(found.value_or(QDateTime()).toUTC(), next);
        // Made in local time, as the listing shows it.
        QCOMPARE(found->timeSpec(), Qt::LocalTime);
        // The same from the local form of the moment.
        QCOMPARE(parsed->nextRun(from.toLocalTime()).value_or(QDateTime()).toUTC(), next);
    }

    // A cron that no date can match is known as such at once; one that
    // matches rarely is found years ahead.
    void cronsThatNeverMatch_data()
    {
        QTest::addColumn<QString>("cron");
        QTest::addColumn<bool>("canMatch");
        QTest::addColumn<QDateTime>("next");  // from noon, 1 March 2026
        QTest::newRow("31 February") << u"0 0 31 2 *"_s << false << QDateTime();
        QTest::newRow("30 February") << u"0 0 30 2 *"_s << false << QDateTime();
        QTest::newRow("31st of short months") << u"0 0 31 4,6,9,11 *"_s << false << QDateTime();
        // This parses, yet 30, 35 and 40 are all beyond the last hour, 23.
        QTest::newRow("stepped range that fits no hour") << u"0 30-40/5 * * *"_s << false << QDateTime();
        QTest::newRow("29 February") << u"0 12 29 2 *"_s << true << localAt(2028, 2, 29, 12, 0);
        // The leap days of 2028 to 2040 fall on other weekdays, so the search has to reach
        // eighteen years ahead.
        QTest::newRow("29 February on a Monday") << u"0 12 29 2 1"_s << true << localAt(2044, 2, 29, 12, 0);
        QTest::newRow("yearly") << u"0 0 1 1 *"_s << true << localAt(2027, 1, 1, 0, 0);
    }

    void cronsThatNeverMatch()
    {
        QFETCH(QString, cron);
        QFETCH(bool, canMatch);
        QFETCH(QDateTime, next);
        const auto parsed = CronExpression::parse(cron);
        QVERIFY(parsed);
        QCOMPARE(parsed->canEverMatch(), canMatch);
        const std::optional<QDateTime> found = parsed->nextRun(localAt(2026, 3, 1, 12, 0));
        // For crons that can't match, both sides are an invalid QDateTime, which compare equal.
        QCOMPARE(found.value_or(QDateTime()), next);
        // Values a file may hold outside a field's range match nothing.
        QVERIFY(!(CronExpression{u"99"_s, u"*"_s, u"*"_s, u"*"_s, u"*"_s}.canEverMatch()));
    }
};

// The class is declared in a .cpp file, so the code moc generates for it has to be included here,
// after the class is complete.
TOVIMBLE_TEST(CronExpressionTest)
#include "CronExpressionTest.moc"
