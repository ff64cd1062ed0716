// Numbers from outside as whole counts and times: every double, however
// large or odd, gives a defined value at the ends of the range.
#include "core/IsoDate.h"
#include "core/Saturating.h"

#include "TestRegistry.h"

#include <QTest>

#include <limits>

class SaturatingTest : public QObject {
    Q_OBJECT

private slots:
    void doublesBecomeCountsAtTheEnds_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("count");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        QTest::newRow("ordinary") << 1234.9 << qint64(1234);
        QTest::newRow("negative") << -1234.9 << qint64(-1234);
        QTest::newRow("huge") << 1e300 << max;
        QTest::newRow("two to the 63") << 9223372036854775808.0 << max;
        QTest::newRow("largest below") << 9223372036854774784.0 << qint64(9223372036854774784LL);
        QTest::newRow("minus two to the 63") << -9223372036854775808.0 << min;
        QTest::newRow("very negative") << -1e300 << min;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << max;
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << min;
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(0);
    }
    void doublesBecomeCountsAtTheEnds()
    {
        QFETCH(double, value);
        QFETCH(qint64, count);
        QCOMPARE(saturatingInt64(value), count);
    }

    void storedTimesOutOfRangeHoldAtTheEnds()
    {
        QCOMPARE(dateFromReferenceSeconds(0), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        QCOMPARE(dateFromReferenceSeconds(86400.5), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
        const QDateTime far = dateFromReferenceSeconds(1e300);
        QVERIFY(far.isValid() && far.date().year() > 100000);
        const QDateTime early = dateFromReferenceSeconds(-1e300);
        QVERIFY(early.isValid() && early.date().year() < 0);
        QCOMPARE(dateFromReferenceSeconds(std::numeric_limits<double>::quiet_NaN()),
                 QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        // Near the end: the sum of base and offset does not wrap either.
        const QDateTime late = addSecondsSaturating(far, 1e18);
        QCOMPARE(late, far);
    }
};

TOVIMBLE_TEST(SaturatingTest)
#include "SaturatingTest.moc"
