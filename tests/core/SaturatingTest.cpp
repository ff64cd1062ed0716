// Numbers from outside as whole counts and times: every double, however
// large or odd, gives a defined value at the ends of the range.
#include "core/IsoDate.h"
#include "core/Saturating.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

namespace {

// A power of two, so the double holds it exactly. The largest qint64, 2^63 - 1, has no double of
// its own and rounds up to this value, which is why a range check against the converted maximum
// would let 2^63 through.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// "none" where the conversion gives nothing.
template <typename Int>
QString exactText(std::optional<Int> value)
{
    // As text, a missing value and the values of signed and unsigned types fit the same kind of
    // column, and a failed comparison prints both sides readably.
    return value ? QString::number(*value) : QStringLiteral("none");
}

}  // namespace

// Table-driven checks of the number conversions. Qt Test runs the slot ending in _data first and
// then the slot of the same name once for each row, so the column names and types there must match
// the QFETCH lines.
class SaturatingTest : public QObject {
    Q_OBJECT

private slots:
    void doublesBecomeCountsAtTheEnds_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<qint64>("count");
        constexpr qint64 max = std::numeric_limits<qint64>::max();
        constexpr qint64 min = std::numeric_limits<qint64>::min();
        // The fraction is cut toward zero, not rounded: 1234.9 gives 1234 and, in the next row,
        // -1234.9 gives -1234, where rounding down would give -1235.
        QTest::newRow("ordinary") << 1234.9 << qint64(1234);
        QTest::newRow("negative") << -1234.9 << qint64(-1234);
        QTest::newRow("huge") << 1e300 << max;
        QTest::newRow("two to the 63") << 9223372036854775808.0 << max;
        // 2^63 - 1024, the last double before the range ends: neighbours are 1024 apart here. It
        // still fits, so it must come out exact and not be pulled to the maximum.
        QTest::newRow("largest below") << 9223372036854774784.0 << qint64(9223372036854774784LL);
        QTest::newRow("minus two to the 63") << -9223372036854775808.0 << min;
        QTest::newRow("very negative") << -1e300 << min;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << max;
        QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << min;
        // NaN is neither above nor below the range, so no end fits it and 0 is expected; every
        // comparison with it is false, so range checks alone would not catch it.
        QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN() << qint64(0);
    }
    void doublesBecomeCountsAtTheEnds()
    {
        QFETCH(double, value);
        QFETCH(qint64, count);
        QCOMPARE(saturatingInt64(value), count);
    }

    // The checked conversion at the ends of each integer type: the whole
    // numbers the type holds pass, everything else gives none; the
    // saturating one holds at the ends instead.
    void doublesBecomeIntegersOnlyWhenWholeAndInRange_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("int64");
        QTest::addColumn<QString>("int32");
        QTest::addColumn<QString>("uint64");
        QTest::addColumn<QString>("saturated64");
        QTest::addColumn<QString>("saturated32");
        const QString none = QStringLiteral("none");
        // The ends are taken from the types themselves, so the saturated columns cannot drift from
        // the limits through a mistyped digit.
        const QString max64 = QString::number(std::numeric_limits<qint64>::max());
        const QString min64 = QString::number(std::numeric_limits<qint64>::min());
        const QString max32 = QString::number(std::numeric_limits<int>::max());
        const QString min32 = QString::number(std::numeric_limits<int>::min());
        // One past the largest qint64 but well within quint64: only the unsigned column has a
        // value, and both saturated columns stop at their maximum.
        QTest::newRow("2^63") << kTwoTo63 << none << none << QStringLiteral("9223372036854775808") << max64 << max32;
        QTest::newRow("2^63 - 1024, the largest double below")
            << 9223372036854774784.0 << QStringLiteral("9223372036854774784") << none
            << QStringLiteral("9223372036854774784") << QStringLiteral("9223372036854774784") << max32;
        // The lowest qint64 is itself a power of two, so unlike the top end it is reached exactly
        // and must pass the checked conversion.
        QTest::newRow("-2^63") << -kTwoTo63 << min64 << none << none << min64 << min32;
        // Beyond 2^63 the doubles are 2048 apart, so this is the nearest miss below the range that
        // a double can express.
        QTest::newRow("-2^63 - 2048, the next double down") << -9223372036854777856.0 << none << none << none << min64
                                                            << min32;
        QTest::newRow("2^64") << 18446744073709551616.0 << none << none << none << max64 << max32;
        // The largest double below 2^64: the unsigned conversion must still take it, though it is
        // far past the signed range.
        QTest::newRow("2^64 - 2048") << 18446744073709549568.0 << none << none
                                     << QStringLiteral("18446744073709549568") << max64 << max32;
        QTest::newRow("3e9") << 3e9 << QStringLiteral("3000000000") << none << QStringLiteral("3000000000")
                             << QStringLiteral("3000000000") << max32;
        QTest::newRow("-3e9") << -3e9 << QStringLiteral("-3000000000") << none << none
                              << QStringLiteral("-3000000000") << min32;
        // The last value all three integer types hold; one more, in the next row, drops out of int
        // alone.
        QTest::newRow("2^31 - 1") << 2147483647.0 << max32 << max32 << max32 << max32 << max32;
        QTest::newRow("2^31") << 2147483648.0 << QStringLiteral("2147483648") << none << QStringLiteral("2147483648")
                              << QStringLiteral("2147483648") << max32;
        // Exactly the lowest int, so it passes both signed conversions; being negative, it has no
        // unsigned value.
        QTest::newRow("-2^31") << -2147483648.0 << min32 << min32 << none << min32 << min32;
        QTest::newRow("-2^31 - 1") << -2147483649.0 << QStringLiteral("-2147483649") << none << none
                                   << QStringLiteral("-2147483649") << min32;
        QTest::newRow("1e300") << 1e300 << none << none << none << max64 << max32;
        QTest::newRow("-1e300") << -1e300 << none << none << none << min64 << min32;
        QTest::newRow("infinity") << kInfinity << none << none << none << max64 << max32;
        QTest::newRow("minus infinity") << -kInfinity << none << none << none << min64 << min32;
        QTest::newRow("NaN") << kNaN << none << none << none << QStringLiteral("0") << QStringLiteral("0");
        // Negative zero equals zero, so it counts as whole and in range even for the unsigned
        // type, and its sign is gone in the text.
        QTest::newRow("-0.0") << -0.0 << QStringLiteral("0") << QStringLiteral("0") << QStringLiteral("0")
                              << QStringLiteral("0") << QStringLiteral("0");
        // The two families part here: the checked conversion refuses a fraction, the saturating
        // one cuts it off, so 0.5 and -0.5 both end at 0.
        QTest::newRow("a half") << 0.5 << none << none << none << QStringLiteral("0") << QStringLiteral("0");
        QTest::newRow("minus a half") << -0.5 << none << none << none << QStringLiteral("0") << QStringLiteral("0");
        // Cutting the fraction and holding at the end meet in one row: 64 bits give 2500000000,
        // while int is already past its maximum of 2147483647.
        QTest::newRow("2.5e9 and a half") << 2500000000.5 << none << none << none << QStringLiteral("2500000000")
                                          << max32;
        // 1 + 2^-52, the next double after 1: a whole-number test with any tolerance would wrongly
        // take it for 1.
        QTest::newRow("smallest fraction above 1") << 1.0000000000000002 << none << none << none
                                                   << QStringLiteral("1") << QStringLiteral("1");
        // The smallest positive double; it is not zero, so the checked conversion must refuse it.
        QTest::newRow("denormal") << 5e-324 << none << none << none << QStringLiteral("0") << QStringLiteral("0");
    }
    void doublesBecomeIntegersOnlyWhenWholeAndInRange()
    {
        QFETCH(double, value);
        QFETCH(QString, int64);
        QFETCH(QString, int32);
        QFETCH(QString, uint64);
        QFETCH(QString, saturated64);
        QFETCH(QString, saturated32);
        QCOMPARE(exactText(exactInteger<qint64>(value)), int64);
        QCOMPARE(exactText(exactInteger<int>(value)), int32);
        QCOMPARE(exactText(exactInteger<quint64>(value)), uint64);
        QCOMPARE(QString::number(saturatingInteger<qint64>(value)), saturated64);
        QCOMPARE(QString::number(saturatingInteger<int>(value)), saturated32);
        // The plain function and the template must agree on every row, so callers may use either.
        QCOMPARE(saturatingInt64(value), saturatingInteger<qint64>(value));
    }

    // Numbers as a JSON text writes them: Qt keeps a whole one that fits 64
    // bits as written, so 2^63 - 1 is taken exactly though its double is
    // 2^63, and 2^63 itself is none.
    void jsonNumbersBecomeIntegersOnlyWhenWholeAndInRange_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("int64");
        QTest::addColumn<QString>("int32");
        const QString none = QStringLiteral("none");
        QTest::newRow("2^63 - 1") << QByteArray("9223372036854775807") << QStringLiteral("9223372036854775807") << none;
        QTest::newRow("2^63") << QByteArray("9223372036854775808") << none << none;
        // The same number as the row above in exponent form; its double is exactly 2^63, one past
        // the range.
        QTest::newRow("2^63 as an exponent") << QByteArray("9.223372036854775808e18") << none << none;
        QTest::newRow("-2^63") << QByteArray("-9223372036854775808") << QStringLiteral("-9223372036854775808") << none;
        // Doubles above 2^53 are 2 apart, so going through a double would turn this into
        // 9007199254740992; the exact digits show that the integer was read directly.
        QTest::newRow("2^53 + 1, kept as written") << QByteArray("9007199254740993")
                                                   << QStringLiteral("9007199254740993") << none;
        QTest::newRow("3e9") << QByteArray("3e9") << QStringLiteral("3000000000") << none;
        QTest::newRow("3000000000") << QByteArray("3000000000") << QStringLiteral("3000000000") << none;
        QTest::newRow("2147483647") << QByteArray("2147483647") << QStringLiteral("2147483647")
                                    << QStringLiteral("2147483647");
        QTest::newRow("-2147483648") << QByteArray("-2147483648") << QStringLiteral("-2147483648")
                                     << QStringLiteral("-2147483648");
        QTest::newRow("1e300") << QByteArray("1e300") << none << none;
        QTest::newRow("-0.0") << QByteArray("-0.0") << QStringLiteral("0") << QStringLiteral("0");
        QTest::newRow("0") << QByteArray("0") << QStringLiteral("0") << QStringLiteral("0");
        QTest::newRow("12.5") << QByteArray("12.5") << none << none;
        // Being whole is judged by the value, not by the spelling: 12.0 passes although it is
        // written with a decimal point.
        QTest::newRow("12.0") << QByteArray("12.0") << QStringLiteral("12") << QStringLiteral("12");
        // A string is not a number even when its text is one; nothing is parsed out of it.
        QTest::newRow("a text") << QByteArray("\"12\"") << none << none;
        QTest::newRow("true") << QByteArray("true") << none << none;
        QTest::newRow("null") << QByteArray("null") << none << none;
    }
    void jsonNumbersBecomeIntegersOnlyWhenWholeAndInRange()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, int64);
        QFETCH(QString, int32);
        // The value is wrapped in an object because a QJsonDocument has an object or an array at
        // its root, not a bare number.
        const QJsonValue value = QJsonDocument::fromJson("{\"v\": " + json + "}").object().value(QStringLiteral("v"));
        // A text that failed to parse would give an undefined value, and the rows expecting "none"
        // could then pass without testing their number.
        QVERIFY(!value.isUndefined());
        QCOMPARE(exactText(exactInteger<qint64>(value)), int64);
        QCOMPARE(exactText(exactInteger<int>(value)), int32);
    }

    void storedTimesOutOfRangeHoldAtTheEnds()
    {
        // Offset zero is the start of 2001 in UTC, the base that the other offsets here count
        // from.
        QCOMPARE(dateFromReferenceSeconds(0), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        // One day of 86400 seconds plus half a second: the fraction must survive as 500
        // milliseconds.
        QCOMPARE(dateFromReferenceSeconds(86400.5), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
        // Only a valid date in the far future is asked for, not an exact one, so the test does not
        // tie down where the range ends.
        const QDateTime far = dateFromReferenceSeconds(1e300);
        QVERIFY(far.isValid() && far.date().year() > 100000);
        const QDateTime early = dateFromReferenceSeconds(-1e300);
        QVERIFY(early.isValid() && early.date().year() < 0);
        // NaN counts as offset zero, in line with the saturating conversion, and so gives the base
        // date.
        QCOMPARE(dateFromReferenceSeconds(std::numeric_limits<double>::quiet_NaN()),
                 QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
        // Near the end: the sum of base and offset does not wrap either.
        const QDateTime late = addSecondsSaturating(far, 1e18);
        // 1e18 seconds are 1e21 milliseconds, more than 64 bits hold, and the start is already at
        // the end: the sum has to stay there.
        QCOMPARE(late, far);
    }
};

TOVIMBLE_TEST(SaturatingTest)
#include "SaturatingTest.moc"
