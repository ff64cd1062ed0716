#include "automation/CronExpression.h"

#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

QDateTime localAt(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

}  // namespace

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
        QTest::newRow("sunday is only 0") << u"0 0 * * 7"_s << false;
        QTest::newRow("letters") << u"a * * * *"_s << false;
        QTest::newRow("four fields") << u"* * * *"_s << false;
        QTest::newRow("six fields") << u"* * * * * *"_s << false;
        QTest::newRow("arabic-indic digits") << u"\u0663 * * * *"_s << false;
        QTest::newRow("fullwidth digits") << u"0 \uFF12 * * *"_s << false;
        QTest::newRow("tab inside") << u"0\t2 * * * *"_s << false;
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(CronExpression::parse(text).has_value(), valid);
    }

    void parseKeepsTheFields()
    {
        const auto cron = CronExpression::parse(u"  0   2 * * 1-5 "_s);
        QVERIFY(cron);
        QCOMPARE(*cron, (CronExpression{u"0"_s, u"2"_s, u"*"_s, u"*"_s, u"1-5"_s}));
        QCOMPARE(cron->text(), u"0 2 * * 1-5"_s);
    }

    void fieldMatches_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("minimum");
        QTest::addColumn<QList<int>>("values");
        QTest::addColumn<QList<int>>("matching");
        const QList<int> minutes{0, 1, 2, 3, 4, 5, 6, 10, 15, 30, 45, 59};
        QTest::newRow("star") << u"*"_s << 0 << minutes << minutes;
        QTest::newRow("every 15") << u"*/15"_s << 0 << minutes << QList<int>{0, 15, 30, 45};
        QTest::newRow("every 7 days from 1") << u"*/7"_s << 1 << QList<int>{1, 2, 7, 8, 15, 22, 29, 30}
                                             << QList<int>{1, 8, 15, 22, 29};
        QTest::newRow("reversed range") << u"5-1"_s << 0 << minutes << QList<int>{1, 2, 3, 4, 5};
        QTest::newRow("stepped range") << u"1-5/2"_s << 0 << minutes << QList<int>{1, 3, 5};
        QTest::newRow("stepped range from 10") << u"10-59/15"_s << 0 << minutes << QList<int>{10};
        QTest::newRow("step zero") << u"*/0"_s << 0 << minutes << QList<int>{};
        QTest::newRow("range step zero") << u"1-5/0"_s << 0 << minutes << QList<int>{};
        QTest::newRow("list of numbers only") << u"1-5,10"_s << 0 << minutes << QList<int>{10};
        QTest::newRow("list") << u"0,30,45"_s << 0 << minutes << QList<int>{0, 30, 45};
        QTest::newRow("number") << u"6"_s << 0 << minutes << QList<int>{6};
        QTest::newRow("non-ASCII digit read from a file") << u"\u0666"_s << 0 << minutes << QList<int>{};
    }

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
        QCOMPARE(everyMinute->nextRun(localAt(2026, 3, 4, 12, 0, 30)).value_or(QDateTime()), localAt(2026, 3, 4, 12, 2));
        QCOMPARE(everyMinute->nextRun(localAt(2026, 3, 4, 12, 0)).value_or(QDateTime()), localAt(2026, 3, 4, 12, 1));

        const auto weekdays = CronExpression::parse(u"0 9 * * 1-5"_s);
        // From Friday noon the next is Monday at nine.
        QCOMPARE(weekdays->nextRun(localAt(2026, 12, 18, 12, 0)).value_or(QDateTime()), localAt(2026, 12, 21, 9, 0));

        const auto never = CronExpression::parse(u"0 0 31 2 *"_s);
        QVERIFY(never);
        QVERIFY(!never->nextRun(localAt(2026, 2, 1, 0, 0)));
    }
};

TOVIMBLE_TEST(CronExpressionTest)
#include "CronExpressionTest.moc"
