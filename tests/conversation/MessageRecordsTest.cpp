/*
 * Checks that chat messages, their tool calls, tool results and metadata survive the trip to JSON
 * and back, and that ToolValue keeps the JSON kinds apart. One fully filled message serves the
 * round trip, while tables of small JSON texts cover what decoding accepts and refuses. The
 * ToolValue tests go from parsed JSON or QVariant into a value, then read it as an integer, as a
 * boolean, as text or as JSON again. Decoding reports failure by throwing JsonDecodeError, whereas
 * fromAny turns what it cannot represent into null.
 */
#include "conversation/AssistantMessage.h"
#include "conversation/ToolValue.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <limits>

namespace {

QJsonObject parseObject(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Wraps the text in brackets, so 7.0 is parsed as [7.0] and taken out again; this works for bare
// values as well as for arrays and objects. Text that does not parse gives an undefined value,
// which ToolValue::fromJson refuses.
QJsonValue parseValue(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

QDateTime at(const char* iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate);
}

// Id and time are fixed, so the message is the same on each call. It carries tool calls and a tool
// result at once, which lets one round trip cover both.
AssistantMessage fullMessage()
{
    AssistantMessage message;
    message.id = QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    message.role = MessageRole::assistant;
    message.text = QStringLiteral("Here is the file / path");
    ToolCall call;
    call.id = QStringLiteral("call_1");
    call.name = QStringLiteral("shell");
    call.arguments.insert(QStringLiteral("command"), ToolValue::string(QStringLiteral("ls -la")));
    call.arguments.insert(QStringLiteral("timeout"), ToolValue::number(2.5));
    // Nests an object inside an array and includes null, so the recursion and the kinds without
    // text are covered too.
    call.arguments.insert(QStringLiteral("flags"),
                          ToolValue::array({ToolValue::boolean(true), ToolValue::null(),
                                            ToolValue::object({{QStringLiteral("k"), ToolValue::number(-3)}})}));
    message.toolCalls = QList<ToolCall>{call};
    // The last member, cached, has to be false: the flag is not stored, so true would make the
    // decoded message unequal.
    message.toolResult = ToolResultPayload{QStringLiteral("call_0"), QStringLiteral("ok"), true, false};
    message.timestamp = at("2025-03-01T14:05:09Z");
    MessageMetadata metadata;
    metadata.modelUsed = QStringLiteral("model-x");
    metadata.tokensUsed = 42;
    metadata.latencyMs = 812.5;
    metadata.appUsed = QStringLiteral("Terminal");
    metadata.imageAttachments = QList<ImageAttachment>{{QStringLiteral("/tmp/a.png"), QStringLiteral("a chart")},
                                                       {QStringLiteral("/tmp/b.png"), std::nullopt}};
    metadata.inputTokens = 9007199254740993;  // beyond double precision
    // Zero here and false for wasShadow are set values, not absent ones, and must come back as
    // such.
    metadata.outputTokens = 0;
    metadata.sourcePlatform = QStringLiteral("telegram");
    metadata.platformMessageID = QStringLiteral("991");
    metadata.cacheCreationInputTokens = 10;
    metadata.cacheReadInputTokens = 20;
    metadata.costUSD = 0.0125;
    metadata.wasShadow = false;
    metadata.groundingStatus = QStringLiteral("verified");
    metadata.groundingNote = QStringLiteral("all claims checked");
    metadata.stopReason = QStringLiteral("max_tokens");
    message.metadata = metadata;
    return message;
}

} // namespace

class MessageRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Text and record are both compared: the text alone would not notice a field that is never
    // written.
    void messageRoundTripsThroughJson()
    {
        const AssistantMessage message = fullMessage();
        const QByteArray text = encodeJson(message.toJson());
        const AssistantMessage decoded = AssistantMessage::fromJson(QJsonDocument::fromJson(text).object());
        QCOMPARE(encodeJson(decoded.toJson()), text);
        QVERIFY(decoded == message);

        // Differs in a single optional field of the metadata, which proves that equality looks
        // inside it.
        AssistantMessage other = message;
        other.metadata->groundingNote.reset();
        QVERIFY(!(other == message));
    }

    void plainMessageWritesOnlyItsFourKeys()
    {
        // With no tool calls, tool result or metadata, their keys are missing altogether and not
        // written as null.
        AssistantMessage message = AssistantMessage::make(MessageRole::user, QStringLiteral("hi"));
        QStringList keys = message.toJson().keys();
        QCOMPARE(keys, (QStringList{"id", "role", "text", "timestamp"}));
        QCOMPARE(message.toJson().value("role").toString(), QStringLiteral("user"));
    }

    void messageDecoding_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        // Has neither braces nor a role; rows built on it add both. Rows that change or drop one
        // of these three keys spell out the whole object instead.
        const QByteArray base = R"("id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","text":"t","timestamp":"2025-03-01T14:05:09Z")";
        QTest::newRow("lower-case id, toolCalls null") << "{" + base + R"(,"role":"tool","toolCalls":null})" << true;
        QTest::newRow("unknown key ignored") << "{" + base + R"(,"role":"user","mood":"sunny"})" << true;
        QTest::newRow("unknown role") << "{" + base + R"(,"role":"developer"})" << false;
        QTest::newRow("role in capitals") << "{" + base + R"(,"role":"User"})" << false;
        QTest::newRow("text null") << QByteArray(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","role":"user","text":null,"timestamp":"2025-03-01T14:05:09Z"})") << false;
        QTest::newRow("timestamp missing") << QByteArray(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","role":"user","text":"t"})") << false;
        // Only whole seconds are accepted, although fractions are valid ISO 8601.
        QTest::newRow("timestamp with fraction") << QByteArray(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","role":"user","text":"t","timestamp":"2025-03-01T14:05:09.250Z"})") << false;
        // An error in nested metadata fails the whole message; the metadata is not dropped on its
        // own. The number has to be a JSON number, so "12" in quotes is refused.
        QTest::newRow("metadata of wrong type inside") << "{" + base + R"(,"role":"user","metadata":{"tokensUsed":"12"}})" << false;
        QTest::newRow("integer with a fraction") << "{" + base + R"(,"role":"user","metadata":{"tokensUsed":1.5}})" << false;
        // isError has no default, so its absence is an error.
        QTest::newRow("toolResult without isError") << "{" + base + R"(,"role":"tool","toolResult":{"toolCallID":"c","content":"x"}})" << false;
        QTest::newRow("tool call arguments not an object") << "{" + base + R"(,"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":[]}]})" << false;
    }

    void messageDecoding()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool decoded = true;
        try {
            AssistantMessage::fromJson(QJsonDocument::fromJson(json).object());
        } catch (const JsonDecodeError&) {
            decoded = false;
        }
        QCOMPARE(decoded, decodes);
    }

    void cachedFlagIsNeverStored()
    {
        const ToolResultPayload payload{QStringLiteral("c1"), QStringLiteral("out"), false, true};
        const QJsonObject json = payload.toJson();
        QVERIFY(!json.contains("cached"));
        const ToolResultPayload decoded = ToolResultPayload::fromJson(json);
        QVERIFY(!decoded.cached);
        // Equality does compare cached. A payload with the flag set therefore differs from its own
        // stored form until the flag is cleared, as the copy below shows.
        QVERIFY(!(decoded == payload));
        ToolResultPayload uncached = payload;
        uncached.cached = false;
        QVERIFY(decoded == uncached);
    }

    void metadataWritesOnlyWhatIsSet()
    {
        MessageMetadata metadata;
        metadata.costUSD = 0.5;
        QCOMPARE(metadata.toJson().keys(), QStringList{"costUSD"});
        QVERIFY(MessageMetadata::fromJson(QJsonObject()) == MessageMetadata());
        // null reads as unset for each of these keys, the boolean included, and does not become
        // false or empty text.
        QVERIFY(MessageMetadata::fromJson(parseObject(R"({"modelUsed":null,"wasShadow":null})")) == MessageMetadata());
    }

    void fromAnyTellsBooleansFromNumbers()
    {
        // The number 1 and true convert into each other easily in C++ and in QVariant. ToolValue
        // must keep them apart, so each accessor returns nothing for the other kind.
        const QJsonObject parsed = parseObject(R"({"count":1,"flag":true})");
        const ToolValue count = ToolValue::fromAny(parsed.value("count"));
        const ToolValue flag = ToolValue::fromAny(parsed.value("flag"));
        QVERIFY(count == ToolValue::number(1));
        QVERIFY(flag == ToolValue::boolean(true));
        QCOMPARE(count.intValue(), std::optional<qint64>(1));
        QCOMPARE(flag.boolValue(), std::optional<bool>(true));
        QVERIFY(!count.boolValue().has_value());
        QVERIFY(!flag.intValue().has_value());
        // Digits in a string are not parsed as a number.
        QVERIFY(!ToolValue::string(QStringLiteral("12")).intValue().has_value());

        // The QVariant forms a parser may hand over convert the same way.
        const ToolValue fromVariant = ToolValue::fromAny(QJsonDocument(parsed).toVariant());
        QVERIFY(fromVariant == ToolValue::fromAny(QJsonValue(parsed)));
        // A QSize has no JSON counterpart and becomes null. fromAny is lenient here, even for an
        // undefined value, while ToolValue::fromJson throws for that one.
        QVERIFY(ToolValue::fromAny(QVariant(QSize(1, 2))).isNull());
        QVERIFY(ToolValue::fromAny(QJsonValue(QJsonValue::Undefined)).isNull());
    }

    void intValueTruncatesTowardZero_data()
    {
        QTest::addColumn<double>("number");
        QTest::addColumn<qint64>("expected");
        QTest::addColumn<bool>("present");
        QTest::newRow("2.9") << 2.9 << qint64(2) << true;
        QTest::newRow("-2.9") << -2.9 << qint64(-2) << true;
        // qint64 ends near 9.2e18. Converting a larger double, infinity or NaN to an integer is
        // undefined behaviour in C++, so the range has to be checked before the cast. The expected
        // column is not read in these three rows.
        QTest::newRow("1e300") << 1e300 << qint64(0) << false;
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << qint64(0) << false;
        QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << qint64(0) << false;
    }

    void intValueTruncatesTowardZero()
    {
        QFETCH(double, number);
        QFETCH(qint64, expected);
        QFETCH(bool, present);
        const std::optional<qint64> value = ToolValue::number(number).intValue();
        QCOMPARE(value.has_value(), present);
        if (present)
            QCOMPARE(*value, expected);
    }

    void stringValue_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text unquoted") << QByteArray(R"("x y")") << "x y";
        // Integral numbers print without a decimal point, and negative zero loses its sign.
        QTest::newRow("integral number") << QByteArray("7.0") << "7";
        QTest::newRow("negative zero") << QByteArray("-0.0") << "0";
        QTest::newRow("fraction") << QByteArray("2.5") << "2.5";
        QTest::newRow("small fraction reads back") << QByteArray("1e-05") << "1e-05";
        QTest::newRow("huge") << QByteArray("1e300") << "1e+300";
        // Elements are joined with a comma and a blank. The result is meant as plain text and is
        // no JSON: strings inside arrays and objects stand without quotes.
        QTest::newRow("booleans and null") << QByteArray("[true,false,null]") << "[true, false, null]";
        QTest::newRow("empty array") << QByteArray("[]") << "[]";
        QTest::newRow("empty object") << QByteArray("{}") << "{}";
        QTest::newRow("nested, keys sorted") << QByteArray(R"([{"b":1,"a":"x"},true])") << "[{a: x, b: 1}, true]";
    }

    void stringValue()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const QString text = ToolValue::fromJson(parseValue(json.constData())).stringValue();
        QCOMPARE(text, expected);
        // The text form must not lose precision: parsed again, it gives the same double.
        if (expected == QLatin1String("1e-05"))
            QCOMPARE(text.toDouble(), 1e-05);
    }

    void decodingKeepsEveryCaseAndEncodesBack()
    {
        const QJsonValue json = parseValue(R"([1,"a",null,{"k":[true]}])");
        const ToolValue value = ToolValue::fromJson(json);
        QVERIFY(value.kind() == ToolValue::Kind::array);
        const ToolValueArray elements = value.arrayPayload();
        QCOMPARE(elements.size(), 4);
        QVERIFY(elements[0] == ToolValue::number(1));
        QVERIFY(elements[1] == ToolValue::string(QStringLiteral("a")));
        QVERIFY(elements[2].isNull());
        QVERIFY(elements[3] == ToolValue::object({{QStringLiteral("k"), ToolValue::array({ToolValue::boolean(true)})}}));
        // Encoding has to give back an equal JSON value, with null kept as an element and not
        // dropped.
        QCOMPARE(value.toJson(), json);

        // This line proves that something is thrown. The try block after it checks the wording
        // only, and would pass silently if no exception came.
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, ToolValue::fromJson(QJsonValue(QJsonValue::Undefined)));
        try {
            ToolValue::fromJson(QJsonValue(QJsonValue::Undefined));
        } catch (const JsonDecodeError& error) {
            QCOMPARE(error.description(), QStringLiteral("Unsupported value"));
        }
    }

    void toolCallsIgnoreArgumentOrder()
    {
        const ToolCall a = ToolCall::fromJson(parseObject(R"({"id":"1","name":"n","arguments":{"x":1,"y":"z"}})"));
        // Swaps the two keys and writes 1.0 for 1. Both spellings are the same double, so the
        // calls are equal in spite of the different text.
        const ToolCall b = ToolCall::fromJson(parseObject(R"({"id":"1","name":"n","arguments":{"y":"z","x":1.0}})"));
        QVERIFY(a == b);
        // The kind is part of equality: 1 and true differ even though C++ would convert one to the
        // other.
        QVERIFY(!(ToolValue::number(1) == ToolValue::boolean(true)));
    }
};

TOVIMBLE_TEST(MessageRecordsTest)
#include "MessageRecordsTest.moc"
