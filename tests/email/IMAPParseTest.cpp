/*
 * Runs IMAP literals with sound and malformed sizes through IMAPParse::parseValues and checks what
 * the parsed list holds. Qt Test calls the test function once for each row of the data function,
 * which pairs a response with the outcome expected.
 */
#include "integrations/email/IMAPParse.h"

#include "TestRegistry.h"

#include <QTest>

// What a server sends is read without trusting its sizes.
class IMAPParseTest : public QObject {
    Q_OBJECT

private slots:
    void literalsAreReadByTheirSize_data()
    {
        QTest::addColumn<QByteArray>("response");
        // The number of values expected after BODY[]: 1 when the literal is read, 0 when its size
        // is refused.
        QTest::addColumn<qsizetype>("bodyItems");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("literal") << QByteArray("* 1 FETCH (BODY[] {5}\r\nhello)") << qsizetype(1) << QByteArray("hello");
        QTest::newRow("non-synchronising") << QByteArray("* 1 FETCH (BODY[] {5+}\r\nhello)") << qsizetype(1)
                                           << QByteArray("hello");
        // The closing parenthesis follows the size line at once, so it must end the list and not
        // become body text.
        QTest::newRow("empty") << QByteArray("* 1 FETCH (BODY[] {0}\r\n)") << qsizetype(1) << QByteArray();
        // Malformed sizes end the list instead of moving the reader back or past the end.
        QTest::newRow("negative") << QByteArray("* 1 FETCH (BODY[] {-6}\r\nhello)") << qsizetype(0) << QByteArray();
        QTest::newRow("signed") << QByteArray("* 1 FETCH (BODY[] {+5}\r\nhello)") << qsizetype(0) << QByteArray();
        QTest::newRow("past the end") << QByteArray("* 1 FETCH (BODY[] {99}\r\nhello)") << qsizetype(0) << QByteArray();
        // Twenty digits exceed the signed 64-bit range, so the number itself overflows, whereas 99
        // is a valid number with too few bytes behind it.
        QTest::newRow("huge") << QByteArray("* 1 FETCH (BODY[] {99999999999999999999}\r\nhello)") << qsizetype(0)
                              << QByteArray();
        QTest::newRow("no digits") << QByteArray("* 1 FETCH (BODY[] {}\r\nhello)") << qsizetype(0) << QByteArray();
    }
    void literalsAreReadByTheirSize()
    {
        QFETCH(QByteArray, response);
        QFETCH(qsizetype, bodyItems);
        QFETCH(QByteArray, body);
        // Starting at the parenthesis skips the untagged prefix, so the whole list comes back as
        // one outer value.
        const QList<IMAPParse::Value> values = IMAPParse::parseValues(response, response.indexOf('('));
        QCOMPARE(values.size(), 1);
        const QList<IMAPParse::Value>& items = values.first().items;
        // "BODY[]" and, when the size is sound, its literal.
        QCOMPARE(items.size(), 1 + bodyItems);
        if (bodyItems > 0)
            QCOMPARE(items.at(1).text, body);
    }
};

TOVIMBLE_TEST(IMAPParseTest)
#include "IMAPParseTest.moc"
