/*
 * Tests ISO dates kept to the whole second, in both directions. Writing normalises to UTC and cuts
 * the milliseconds; reading takes that one written form and nothing near it, so text and date
 * convert back and forth without loss.
 */
#include "core/IsoDate.h"

#include "TestRegistry.h"

#include <QTest>

class WholeSecondDateTest : public QObject {
    Q_OBJECT

private slots:
    void writingDropsTheFraction()
    {
        const QDateTime time(QDate(2025, 3, 1), QTime(14, 5, 9, 750), Qt::UTC);
        QCOMPARE(isoDateStringWholeSeconds(time), QStringLiteral("2025-03-01T14:05:09Z"));
        // The same instant one hour ahead, 15:05:09 at +01:00, must again come out as 14:05:09Z.
        const QDateTime local = time.toOffsetFromUtc(3600);
        QCOMPARE(isoDateStringWholeSeconds(local), QStringLiteral("2025-03-01T14:05:09Z"));
    }

    void readingAcceptsOnlyTheExactForm_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("exact") << "2025-03-01T14:05:09Z" << true;
        QTest::newRow("leap day") << "2024-02-29T23:59:59Z" << true;
        QTest::newRow("fraction") << "2025-03-01T14:05:09.250Z" << false;
        QTest::newRow("offset") << "2025-03-01T14:05:09+00:00" << false;
        QTest::newRow("no zone") << "2025-03-01T14:05:09" << false;
        QTest::newRow("lower-case z") << "2025-03-01T14:05:09z" << false;
        QTest::newRow("space separator") << "2025-03-01 14:05:09Z" << false;
        // The shape is right here, so the calendar itself has to be checked.
        QTest::newRow("no such day") << "2025-02-30T10:00:00Z" << false;
        QTest::newRow("hour 24") << "2025-03-01T24:00:00Z" << false;
        QTest::newRow("letters for digits") << "2025-0a-01T14:05:09Z" << false;
        QTest::newRow("empty") << "" << false;
    }

    void readingAcceptsOnlyTheExactForm()
    {
        QFETCH(QString, text);
        QFETCH(bool, accepted);
        const std::optional<QDateTime> parsed = parseIsoDateWholeSeconds(text);
        QCOMPARE(parsed.has_value(), accepted);
        // A date that was parsed but shifted by a time zone would show up here as a different
        // text.
        if (accepted)
            QCOMPARE(isoDateStringWholeSeconds(*parsed), text);
    }
};

TOVIMBLE_TEST(WholeSecondDateTest)
#include "WholeSecondDateTest.moc"
