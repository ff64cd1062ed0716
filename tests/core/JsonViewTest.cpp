/*
 * Checks JsonView, which parses JSON text and hands out JsonNode values to walk it. The first test
 * settles which texts parse accepts; the others read members, convert values and try the limits.
 * Reading is forgiving: a missing member or a wrong type gives an invalid node or an empty
 * optional, so lookups can be chained without a check at each step.
 */
#include "core/JsonView.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

class JsonViewTest : public QObject {
    Q_OBJECT

private slots:
    // RFC 8259, strictly (Qt's parser lets "1.", ".5", "\\x" and raw tabs pass).
    void validity_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        for (const char* text : {"{}", "[]", " {\"a\" : [1, -2.5e3, true, false, null, \"x\"]} ", "\"s\"", "0", "-0.0E+1",
                                 "{\"a\":{\"b\":{}}}", "[\"\\ud83d\\ude00\"]", "[\"\\\"quoted\\\"\"]", "[\"\\/\\b\\f\\n\\r\\t\"]"})
            QTest::newRow(text) << QByteArray(text) << true;
        for (const char* text : {"{", "}", "[1,]", "{\"a\":1,}", "{a:1}", "[01]", "[1.]", "[.5]", "[-]", "[1e]", "tru", "nul",
                                 "[\"\\x\"]", "[\"\\u12G4\"]", "[\"tab\there\"]", "{\"a\" 1}", "[1 2]", "{} {}", "  ",
                                 "\"unterminated", "{\"k\":\"v\"}x", "[\"\\u12\"]"})
            QTest::newRow(text) << QByteArray(text) << false;
        // The loops name each row after its text; an empty text needs a name of its own.
        QTest::newRow("empty") << QByteArray() << false;
    }
    void validity()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        JsonView view;
        QCOMPARE(view.parse(text), valid);
        // After a refused text root() must be invalid, so that no caller reads half a document.
        QCOMPARE(view.root().isValid(), valid);
        // Whatever Qt's parser reads as valid, the view reads alike.
        if (valid && (text.trimmed().startsWith('{') || text.trimmed().startsWith('[')))
            QVERIFY(!QJsonDocument::fromJson(text).isNull());
    }

    void readsMembersAndValues()
    {
        const QByteArray text = "{\"type\":\"content_block_delta\",\"index\":3,\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\\u00e9 \\\"q\\\" \\ud83d\\ude00\\n\"},\n            \"list\":[{\"a\":1},{\"a\":2.0},{\"a\":1e2},{\"a\":1.5},{\"a\":\"1\"}],\"big\":12345678901234567890,\"t\":true,\"esc\\u0061ped\":\"k\"}";
        JsonView view;
        QVERIFY(view.parse(text));
        const JsonNode root = view.root();
        QVERIFY(root.isObject());
        QCOMPARE(root.size(), 7u);
        QVERIFY(root["type"_L1].equals("content_block_delta"_L1));
        QCOMPARE(root["index"_L1].integer(), std::optional<qint64>(3));
        // text() decodes the escapes, and the surrogate pair becomes one character.
        QCOMPARE(root["delta"_L1]["text"_L1].text(), std::optional<QString>(u"café \"q\" 😀\n"_s));
        QVERIFY(!root["missing"_L1].isValid());
        QVERIFY(!root["missing"_L1]["deeper"_L1].text().has_value());
        QVERIFY(!root["index"_L1].text().has_value());
        QVERIFY(!root["type"_L1].integer().has_value());
        QCOMPARE(root["t"_L1].boolean(), std::optional<bool>(true));
        QCOMPARE(root["escaped"_L1].text(), std::optional<QString>(u"k"_s));  // escaped key found
        // 12345678901234567890 is above the qint64 maximum of 9223372036854775807, so there is no
        // value rather than a wrapped one.
        QVERIFY(!root["big"_L1].integer().has_value());

        QList<std::optional<qint64>> numbers;
        for (const JsonNode element : root["list"_L1])
            numbers.append(element["a"_L1].integer());
        // The value counts, not the notation: 2.0 gives 2 and 1e2 gives 100, while 1.5 and the
        // string "1" give nothing.
        QCOMPARE(numbers, (QList<std::optional<qint64>>{1, 2, 100, std::nullopt, std::nullopt}));
        QVERIFY(root["list"_L1].first()["a"_L1].isNumber());
        // raw() returns the member's source text with its escapes untouched.
        QCOMPARE(root["delta"_L1].raw(), QByteArrayView("{\"type\":\"text_delta\",\"text\":\"caf\\u00e9 \\\"q\\\" \\ud83d\\ude00\\n\"}"));
    }

    void lonelySurrogatesAndDepth()
    {
        JsonView view;
        QVERIFY(view.parse("[\"\\ud800x\"]"));
        // A high surrogate with no partner does not fail the parse; it becomes U+FFFD and the x
        // after it is kept.
        QCOMPARE(view.root().first().text(), std::optional<QString>(QString(QChar(0xFFFD)) + u'x'));
        // 512 nested arrays are the deepest accepted; one more is refused.
        QVERIFY(view.parse(QByteArray(512, '[') + QByteArray(512, ']')));
        QVERIFY(!view.parse(QByteArray(513, '[') + QByteArray(513, ']')));
        // The view is reused, so the failed parse has to drop the root of the text parsed before
        // it.
        QVERIFY(!view.root().isValid());
    }
};

TOVIMBLE_TEST(JsonViewTest)
#include "JsonViewTest.moc"
