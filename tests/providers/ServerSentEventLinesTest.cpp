/*
 * Checks how incoming bytes are cut into server-sent event lines and how the payload is taken from
 * a data line. Reads go one by one into a splitter, which keeps an unfinished line until a later
 * read ends it or finish() hands it over. A test with a matching _data function runs once per row,
 * so its QFETCH names and types must agree with the columns declared there.
 */
#include "providers/ServerSentEventLines.h"

#include "TestRegistry.h"

#include <QTest>

class ServerSentEventLinesTest : public QObject {
    Q_OBJECT

private slots:
    void linesAcrossReads_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("one read") << QList<QByteArray>{"a\nb\n"} << QList<QByteArray>{"a", "b"};
        QTest::newRow("line split") << QList<QByteArray>{"data: {\"te", "xt\":1}\n"} << QList<QByteArray>{"data: {\"text\":1}"};
        QTest::newRow("crlf") << QList<QByteArray>{"a\r\nb\r\n\r\n"} << QList<QByteArray>{"a", "b", ""};
        // The LF that opens a read belongs to the CR that closed the one before. Counted by itself
        // it would add an empty line between "a" and "b".
        QTest::newRow("crlf split between reads") << QList<QByteArray>{"a\r", "\nb\r", "\n"} << QList<QByteArray>{"a", "b"};
        QTest::newRow("lone cr") << QList<QByteArray>{"a\rb\r", "c\n"} << QList<QByteArray>{"a", "b", "c"};
        QTest::newRow("blank lines") << QList<QByteArray>{"\n\n", "x\n"} << QList<QByteArray>{"", "", "x"};
        // "é" is C3 A9; "€" E2 82 AC: split inside both sequences.
        QTest::newRow("utf-8 split") << QList<QByteArray>{"data: caf\xC3", "\xA9 \xE2\x82", "\xAC\n"}
                                     << QList<QByteArray>{"data: caf\xC3\xA9 \xE2\x82\xAC"};
        QTest::newRow("byte by byte") << QList<QByteArray>{"h", "i", "\r", "\n", "x", "\n"} << QList<QByteArray>{"hi", "x"};
    }
    void linesAcrossReads()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<QByteArray>, lines);
        ServerSentEventLines splitter;
        QList<QByteArray> found;
        for (const QByteArray& read : reads)
            found += splitter.append(read);
        QCOMPARE(found, lines);
        // Every row ends in a line break, so no partial line may be left over.
        QVERIFY(!splitter.finish().has_value());
        QCOMPARE(QString::fromUtf8(found.value(0)), QString::fromUtf8(lines.value(0)));
    }

    void lastLineWithoutBreak()
    {
        ServerSentEventLines splitter;
        // Only "a" is complete here. "da" waits, is joined by "ta: x" from the next read, and
        // leaves through finish() as "data: x".
        QCOMPARE(splitter.append("a\nda"), QList<QByteArray>{"a"});
        QCOMPARE(splitter.append("ta: x"), QList<QByteArray>{});
        QCOMPARE(splitter.finish(), std::optional<QByteArray>("data: x"));
    }

    void dataPayloads_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("isData");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("with blank") << QByteArray("data: {}") << true << QByteArray("{}");
        QTest::newRow("without blank") << QByteArray("data:{}") << true << QByteArray("{}");
        // One blank after the colon is a separator and is dropped; a second one is part of the
        // payload.
        QTest::newRow("two blanks keep one") << QByteArray("data:  x") << true << QByteArray(" x");
        QTest::newRow("done") << QByteArray("data: [DONE]") << true << QByteArray("[DONE]");
        // An empty payload still counts as data, unlike the rows below, which give no value at
        // all.
        QTest::newRow("empty data") << QByteArray("data:") << true << QByteArray();
        QTest::newRow("event") << QByteArray("event: ping") << false << QByteArray();
        QTest::newRow("comment") << QByteArray(": keep-alive") << false << QByteArray();
        QTest::newRow("capitalised") << QByteArray("Data: x") << false << QByteArray();
    }
    void dataPayloads()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, isData);
        QFETCH(QByteArray, payload);
        // The view owns no bytes, so line has to outlive found.
        const std::optional<QByteArrayView> found = ServerSentEventLines::dataPayload(line);
        QCOMPARE(found.has_value(), isData);
        if (found)
            QCOMPARE(found->toByteArray(), payload);
    }
};

TOVIMBLE_TEST(ServerSentEventLinesTest)
#include "ServerSentEventLinesTest.moc"
