/*
 * Feeds parseRetryAfter a table of header values and one freshly made HTTP date, and compares the
 * optional number of seconds that comes back. Plain counts and dates go through the same call, so
 * the table mixes both; text that gives no usable wait is expected as an empty optional.
 */
#include "core/HttpRequest.h"

#include "TestRegistry.h"

#include <QDateTime>
#include <QLocale>
#include <QTest>

// A Retry-After header comes from the server: whatever it holds, the result
// is a wait the caller can use, or nothing.
class RetryAfterTest : public QObject {
    Q_OBJECT

private slots:
    void readsSecondsAndRefusesWhatIsNoWait_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<std::optional<double>>("seconds");
        QTest::newRow("seconds") << QByteArray("120") << std::optional<double>(120);
        QTest::newRow("blanks around") << QByteArray(" 7 ") << std::optional<double>(7);
        QTest::newRow("negative") << QByteArray("-5") << std::optional<double>();
        QTest::newRow("infinity") << QByteArray("inf") << std::optional<double>();
        QTest::newRow("not a number") << QByteArray("nan") << std::optional<double>();
        QTest::newRow("words") << QByteArray("soon") << std::optional<double>();
        // A moment already gone is still a readable answer: the wait is 0, not none.
        QTest::newRow("date in the past") << QByteArray("Wed, 21 Oct 2015 07:28:00 GMT") << std::optional<double>(0);
    }

    void readsSecondsAndRefusesWhatIsNoWait()
    {
        QFETCH(QByteArray, header);
        QFETCH(std::optional<double>, seconds);
        QCOMPARE(parseRetryAfter(header), seconds);
    }

    void readsAnHttpDateAsTheWaitUntilThen()
    {
        const QDateTime inAnHour = QDateTime::currentDateTimeUtc().addSecs(3600);
        // The C locale keeps day and month names English, as an HTTP date needs them.
        const QByteArray header =
            QLocale::c().toString(inAnHour, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
        const std::optional<double> seconds = parseRetryAfter(header);
        QVERIFY(seconds.has_value());
        // The header drops the milliseconds and time passes before it is read, so the wait lands
        // at or just under 3600; the lower bound leaves 100 seconds for a slow run.
        QVERIFY2(*seconds > 3500 && *seconds <= 3600, qPrintable(QString::number(*seconds)));
    }
};

TOVIMBLE_TEST(RetryAfterTest)
#include "RetryAfterTest.moc"
