/*
 * Checks the records that travel with a tool call: their text forms, equality and JSON round
 * trips, and the provider code that carries a call to a tool and its output back. In the
 * conversion test a ToolCall goes through execute, reaches the fake tool as an AgentToolInput, and
 * its AgentToolOutput returns as a ToolResultPayload. The adapter test sends a call through a
 * wrapper and expects the inner provider's answer unchanged. Exact strings are compared
 * throughout, so a change in separators, key order or wording fails here.
 */
#include "core/JsonDecoding.h"
#include "tools/AgentToolOutput.h"
#include "tools/AgentToolProvider.h"
#include "tools/ToolJSON.h"
#include "tools/ToolOutputData.h"
#include "tools/VMAppToolProviderAdapter.h"

#include "TestRegistry.h"
#include "AwaitTask.h"
#include "ToolTestSupport.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

class ToolRecordsTest : public QObject {
    Q_OBJECT

private slots:
    void jsonValuesHaveTheirTextForm_data()
    {
        // The rows carry an index into the list built in the test body, so the two must keep the
        // same order: row 4 expects "inf" because the fifth value is INFINITY.
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("expected");
        QTest::newRow("whole number") << 0 << u"3"_s;
        QTest::newRow("negative whole") << 1 << u"-12"_s;
        // The sign of a negative zero is dropped.
        QTest::newRow("negative zero") << 2 << u"0"_s;
        QTest::newRow("fraction") << 3 << u"2.25"_s;
        QTest::newRow("infinity") << 4 << u"inf"_s;
        QTest::newRow("not a number") << 5 << u"nan"_s;
        // Only the outer quotes are added; inner quotes, the backslash and the line break stay
        // unescaped, so this text form can't be parsed back as JSON.
        QTest::newRow("string kept as is") << 6 << u"\"say \"hi\"\\\n\""_s;
        // The value is built with "b" before "a", so the expected text proves that keys are sorted
        // on output. A default-constructed ToolJSON prints as null.
        QTest::newRow("object sorted by key") << 7 << u"{\"a\": [1, true, null], \"b\": {}}"_s;
        QTest::newRow("empty array") << 8 << u"[]"_s;
    }
    void jsonValuesHaveTheirTextForm()
    {
        QFETCH(int, row);
        QFETCH(QString, expected);
        const QList<ToolJSON> values{
            ToolJSON::number(3.0),
            ToolJSON::number(-12.0),
            ToolJSON::number(-0.0),
            ToolJSON::number(2.25),
            ToolJSON::number(INFINITY),
            ToolJSON::number(NAN),
            ToolJSON::string(u"say \"hi\"\\\n"_s),
            ToolJSON::object({{u"b"_s, ToolJSON::object({})},
                              {u"a"_s, ToolJSON::array({ToolJSON::number(1), ToolJSON::boolean(true), ToolJSON()})}}),
            ToolJSON::array({}),
        };
        QCOMPARE(values.at(row).description(), expected);
    }

    void jsonEqualityIsStructural()
    {
        QVERIFY(ToolJSON::number(1) == ToolJSON::number(1.0));
        // NaN differs from itself, as in IEEE arithmetic, so a value containing one can't be
        // compared with its own copy this way.
        QVERIFY(!(ToolJSON::number(NAN) == ToolJSON::number(NAN)));
        QVERIFY(!(ToolJSON::number(1) == ToolJSON::string(u"1"_s)));
        QVERIFY(ToolJSON::object({{u"a"_s, ToolJSON()}}) == ToolJSON::object({{u"a"_s, ToolJSON::null()}}));
    }

    void payloadsHaveTheirTextForm()
    {
        // An empty item still takes its place in the join: "x", "" and "y" give two line breaks in
        // a row and not one.
        const ToolOutputData list = ToolOutputData::list(
            {ToolOutputData::text(u"x"_s), ToolOutputData::empty(), ToolOutputData::text(u"y"_s)});
        QCOMPARE(list.textValue(), u"x\n\ny"_s);
        QCOMPARE(ToolOutputData::list({}).textValue(), QString());
        QCOMPARE(ToolOutputData::empty().textValue(), QString());
        // The length is passed explicitly, and the text form shows only the MIME type, never the
        // bytes.
        QCOMPARE(ToolOutputData::binary(QByteArray("\x89PNG", 4), u"image/png"_s).textValue(),
                 u"[Binary data: image/png]"_s);
        QCOMPARE(ToolOutputData::json(ToolJSON::object({{u"b"_s, ToolJSON::number(1)}, {u"a"_s, ToolJSON::number(2)}}))
                     .textValue(),
                 u"{\"a\": 2, \"b\": 1}"_s);
        // A nested list is turned into text first and then joined like any other item, so the
        // nesting leaves no trace.
        QCOMPARE(ToolOutputData::list({ToolOutputData::list({ToolOutputData::text(u"a"_s)}), ToolOutputData::text(u"b"_s)})
                     .textValue(),
                 u"a\nb"_s);
    }

    void errorsAndMetadataRoundTripTheirJson()
    {
        const AgentToolError error = AgentToolError::permanent(u"Missing 'query'"_s);
        const QJsonObject json = error.toJson();
        // The optional suggestedFix is left out when unset, so a plain error has exactly three
        // keys; notFound below fills it in.
        QCOMPARE(json.keys(), (QStringList{u"code"_s, u"message"_s, u"retryable"_s}));
        QVERIFY(AgentToolError::fromJson(json) == error);
        const AgentToolError withFix = AgentToolError::notFound(u"No such skill"_s);
        QCOMPARE(withFix.toJson().value("suggestedFix"_L1).toString(), u"Try alternative query"_s);
        QVERIFY(AgentToolError::fromJson(withFix.toJson()) == withFix);

        AgentToolMetadata withCost{12, 3.5, u"1.0.0"_s, 0.25};
        AgentToolMetadata withoutCost{12, 3.5, u"1.0.0"_s, std::nullopt};
        QVERIFY(!(withCost == withoutCost));
        // A missing cost is an absent key and not a zero, which keeps "unknown" apart from "free"
        // after a round trip.
        QVERIFY(!withoutCost.toJson().contains("costEstimate"_L1));
        QVERIFY(AgentToolMetadata::fromJson(withCost.toJson()) == withCost);
        QVERIFY(AgentToolMetadata::fromJson(withoutCost.toJson()) == withoutCost);

        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, AgentToolError::fromJson(QJsonObject{{"code"_L1, "X"_L1}}));
        // The cost may be absent, as shown above, so what must be refused is the fractional token
        // count 1.5; it is not rounded or cut to 1.
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, AgentToolMetadata::fromJson(QJsonObject{
                                                      {"tokensUsed"_L1, 1.5},
                                                      {"durationMs"_L1, 1},
                                                      {"toolVersion"_L1, "1"_L1},
                                                  }));
    }

    void memoryEntriesRoundTripTheirJson()
    {
        // Equality after the round trip covers the timestamp too. The time is UTC with whole
        // seconds, so this entry doesn't show what happens to milliseconds.
        const MemoryEntry entry{QUuid::createUuid(), MemoryEntry::MemoryType::procedural, u"Uses tabs"_s, 0.75,
                                QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9), Qt::UTC)};
        const QJsonObject json = entry.toJson();
        QCOMPARE(json.value("type"_L1).toString(), u"procedural"_s);
        QVERIFY(MemoryEntry::fromJson(json) == entry);
        QJsonObject badType = json;
        // As with other enum names in JSON, case matters and a wrong one throws.
        badType.insert("type"_L1, "Procedural"_L1);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, MemoryEntry::fromJson(badType));
        QCOMPARE(AgentToolContext::default_().userID, u"default"_s);
    }

    void standardConversionTurnsOutputsIntoResults_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("data");  // 0 empty, 1 text
        QTest::addColumn<bool>("hasError");
        QTest::addColumn<QString>("content");
        QTest::newRow("success") << true << 1 << false << u"the data"_s;
        QTest::newRow("success with an error record") << true << 1 << true << u"the data"_s;
        QTest::newRow("success with empty data") << true << 0 << false << QString();
        // Text data is present as well, but on failure the error message takes its place as the
        // content.
        QTest::newRow("failure with an error") << false << 1 << true << u"the message"_s;
        QTest::newRow("failure without an error") << false << 0 << false << u"Unknown error"_s;
    }
    void standardConversionTurnsOutputsIntoResults()
    {
        QFETCH(bool, success);
        QFETCH(int, data);
        QFETCH(bool, hasError);
        QFETCH(QString, content);
        // The lambda captures the fetched locals by reference, so the tool must not run after this
        // slot returns; awaitTask gets the result while they still exist.
        auto tool = std::make_shared<FakeAgentTool>(u"agent_x"_s, QStringList{u"x_do"_s}, [&](const AgentToolInput&) {
            AgentToolOutput output;
            output.success = success;
            output.data = data == 1 ? ToolOutputData::text(u"the data"_s) : ToolOutputData::empty();
            if (hasError)
                output.error = AgentToolError::transient(u"the message"_s);
            return output;
        });
        const ToolCall call = toolCall(u"x_do"_s, {{u"q"_s, ToolValue::number(2)}}, u"call-7"_s);
        // The cast makes the call resolve against VMAppToolProvider, so its conversion from output
        // to payload is what gets tested.
        const ToolResultPayload payload =
            awaitTask(static_cast<VMAppToolProvider&>(*tool).execute(call, CancelToken()));
        QCOMPARE(payload.toolCallID, u"call-7"_s);
        QCOMPARE(payload.content, content);
        // Only the success flag decides this: an error record next to a success leaves isError
        // false.
        QCOMPARE(payload.isError, !success);
        QVERIFY(!payload.cached);
        // The input recorded by the fake shows that name and arguments arrive unchanged, with the
        // default context filled in.
        QCOMPARE(tool->lastInput->toolName, u"x_do"_s);
        QVERIFY(tool->lastInput->parameters == call.arguments);
        QCOMPARE(tool->lastInput->context.userID, u"default"_s);
    }

    void schemaHelpersBuildBothShapes()
    {
        const QJsonObject properties{{"q"_L1, QJsonObject{{"type"_L1, "string"_L1}}}};
        // Without required names the "required" key is left out altogether, not written as an
        // empty array.
        QCOMPARE(VMAppToolProvider::objectSchema(properties).keys(), (QStringList{u"properties"_s, u"type"_s}));
        const QJsonObject schema = VMAppToolProvider::objectSchema(properties, {u"q"_s});
        // Comparing bytes works because QJsonObject keeps its keys sorted, which makes the compact
        // text repeatable.
        QCOMPARE(QJsonDocument(schema).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})"));
        QCOMPARE(QJsonDocument(VMAppToolProvider::openAIToolDefinition(u"n"_s, u"d"_s, schema)).toJson(QJsonDocument::Compact),
                 QByteArray(R"({"function":{"description":"d","name":"n","parameters":)")
                     + QJsonDocument(schema).toJson(QJsonDocument::Compact) + R"(},"type":"function"})");
        // Here the schema sits under "input_schema" at the top level, while the form above nests
        // it as "parameters" inside "function".
        QCOMPARE(VMAppToolProvider::anthropicToolDefinition(u"n"_s, u"d"_s, schema),
                 (QJsonObject{{"name"_L1, "n"_L1}, {"description"_L1, "d"_L1}, {"input_schema"_L1, schema}}));
    }

    void adapterPassesTheWrappedProviderThrough()
    {
        auto wrapped = std::make_shared<FakeToolProvider>(
            u"terminal"_s, QStringList{u"terminal_run"_s}, [](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                // Both flags are true so that an adapter which rebuilt the payload with false
                // flags would be caught.
                co_return ToolResultPayload{call.id, u"exit 2"_s, true, true};
            });
        VMAppToolProviderAdapter adapter(wrapped);
        QCOMPARE(adapter.appID(), u"terminal"_s);
        QCOMPARE(adapter.providedToolNames(), QStringList{u"terminal_run"_s});
        QCOMPARE(adapter.toolDefinitions(ToolDefinitionFormat::anthropic),
                 wrapped->toolDefinitions(ToolDefinitionFormat::anthropic));
        QVERIFY(adapter.cachePolicy(u"terminal_run"_s) == ToolCachePolicy::none());
        const ToolResultPayload payload =
            awaitTask(adapter.execute(toolCall(u"terminal_run"_s, {}, u"c9"_s), CancelToken()));
        QVERIFY(payload == (ToolResultPayload{u"c9"_s, u"exit 2"_s, true, true}));
        // One call through the adapter must run the wrapped provider exactly once, with no repeat
        // despite the error result.
        QCOMPARE(wrapped->runs, 1);
    }
};

TOVIMBLE_TEST(ToolRecordsTest)
#include "ToolRecordsTest.moc"
