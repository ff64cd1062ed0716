/*
 * Feeds JSON reply bodies for Anthropic, Google and the OpenAI-style providers to the response
 * decoder and checks the message, metadata or error that comes out. A body goes through decode,
 * which waits for the decoder's coroutine to finish, and bodies meant to fail go through
 * decodingFailure, which turns the exception into a string that a table row can hold. Table tests
 * carry the provider as an int and cast it back before decoding. Tests share no state: recorders
 * and log captures are locals, and they are created before the decode they observe.
 */
#include "providers/ProviderResponseDecoder.h"

#include "LogCapture.h"
#include "ProviderFixtures.h"
#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;
namespace Decoder = ProviderResponseDecoder;
using ProviderFixtures::ToolCallFixture;

namespace {

QByteArray bytes(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// A decoder that records what it was asked.
struct RecordingDecoder {
    // One entry per decoder call, in call order, as name and raw argument text joined by a bar,
    // for example a|{}.
    QStringList seen;
    // The returned lambda holds a pointer to this recorder, so the recorder must outlive the
    // decode it is passed to. Name and text are taken by value, which gives the coroutine frame
    // its own copies.
    ToolArgumentDecoder decoder()
    {
        return [this](QString name, QString text) -> QCoro::Task<ToolValueObject> {
            seen.append(name + u'|' + text);
            // The arguments are really parsed after being recorded, so a test can check both the
            // raw text and the values that reach the message.
            co_return parseToolArguments(text);
        };
    }
};

// The start time is set 20 ms in the past, which gives the latency check a known lower bound. The
// fixed model name m-1 is what the metadata and the expected log lines repeat.
AssistantMessage decode(ModelProvider provider, const QByteArray& body, ToolArgumentDecoder decoder = plainToolArgumentDecoder())
{
    return awaitTask(Decoder::decodeResponse(provider, body, QDateTime::currentDateTimeUtc().addMSecs(-20),
                                                  u"m-1"_s, std::move(decoder)));
}

// Gives the error detail for a decoding error. The two other strings match no expected text in the
// badBodies table, so a wrong code or a missing exception fails the comparison and shows which of
// the two happened. Other exception types are not caught here.
QString decodingFailure(ModelProvider provider, const QByteArray& body)
{
    try {
        decode(provider, body);
    } catch (const AssistantServiceError& error) {
        if (error.code() == AssistantServiceErrorCode::decodingError)
            return error.detail();
        return u"wrong code"_s;
    }
    return u"no error"_s;
}

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data only fills the table for the
// slot of the same name, which then runs once per row with its values read by QFETCH.
class ProviderResponseDecoderTest : public QObject {
    Q_OBJECT

private slots:
    void anthropicTextAndUsage()
    {
        ProviderFixtures::UsageFixture usage{12, 3, 0, 2048};
        const AssistantMessage message = decode(ModelProvider::anthropic, bytes(ProviderFixtures::anthropicResponse(u"Hi"_s, {}, u"end_turn"_s, usage)));
        QCOMPARE(message.text, u"Hi"_s);
        QVERIFY(message.role == MessageRole::assistant);
        // With no tool calls the list is absent, not present and empty.
        QVERIFY(!message.toolCalls.has_value());
        const MessageMetadata& metadata = *message.metadata;
        // The total is input plus output, 12 + 3 = 15; the 2048 cached tokens are not added to it.
        QCOMPARE(metadata.tokensUsed, std::optional<qint64>(15));
        QCOMPARE(metadata.inputTokens, std::optional<qint64>(12));
        QCOMPARE(metadata.outputTokens, std::optional<qint64>(3));
        // A cache count of zero is reported as absent, unlike a zero input count, which
        // openAIToolCallsAndUsage expects to be kept.
        QVERIFY(!metadata.cacheCreationInputTokens.has_value());
        QCOMPARE(metadata.cacheReadInputTokens, std::optional<qint64>(2048));
        QCOMPARE(metadata.modelUsed, std::optional<QString>(u"m-1"_s));
        // Only a lower bound can be checked, since the decode itself adds an unknown amount to the
        // 20 ms head start.
        QVERIFY(*metadata.latencyMs >= 20);
        QCOMPARE(metadata.stopReason, std::optional<QString>(u"end_turn"_s));
        QVERIFY(!metadata.costUSD.has_value());
    }

    void anthropicToolBlocksAndMissingUsage()
    {
        RecordingDecoder recorder;
        // An empty input object and a missing one differ: t1 is a valid call without arguments,
        // while t2 has no input at all and is dropped. The thinking block yields neither text nor
        // a call.
        const QJsonObject body{
            {"content"_L1, QJsonArray{QJsonObject{{"type"_L1, "tool_use"_L1}, {"id"_L1, "t1"_L1}, {"name"_L1, "a"_L1}, {"input"_L1, QJsonObject{}}},
                                      QJsonObject{{"type"_L1, "tool_use"_L1}, {"id"_L1, "t2"_L1}, {"name"_L1, "b"_L1}},
                                      QJsonObject{{"type"_L1, "thinking"_L1}, {"thinking"_L1, "x"_L1}},
                                      QJsonObject{{"type"_L1, "tool_use"_L1}, {"id"_L1, "t3"_L1}, {"name"_L1, "c"_L1},
                                                  {"input"_L1, QJsonObject{{"q"_L1, "v"_L1}}}}}},
            {"stop_reason"_L1, "max_tokens"_L1}};
        const AssistantMessage message = decode(ModelProvider::anthropic, bytes(body), recorder.decoder());
        // The input object reaches the argument decoder as compact JSON text, and b is never
        // passed to it.
        QCOMPARE(recorder.seen, (QStringList{u"a|{}"_s, u"c|{\"q\":\"v\"}"_s}));
        QCOMPARE(message.toolCalls->size(), 2);
        // Since t2 was dropped, index 1 holds the call from t3.
        QCOMPARE(message.toolCalls->at(1).arguments.value(u"q"_s), ToolValue::string(u"v"_s));
        // The text stays empty here because there are tool calls; the placeholder is for replies
        // that have neither.
        QCOMPARE(message.text, QString());
        // Without a usage block the total is 0 while the input count is absent, so the two must
        // not be treated alike.
        QCOMPARE(message.metadata->tokensUsed, std::optional<qint64>(0));
        QVERIFY(!message.metadata->inputTokens.has_value());
        // A reply cut at the token cap is marked as such.
        QCOMPARE(message.metadata->stopReason, std::optional<QString>(u"max_tokens"_s));
    }

    void emptyAnswersGetThePlaceholder_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("anthropic") << int(ModelProvider::anthropic) << QByteArray(R"({"content":[]})")
                                   << u"Anthropic non-streaming response had no text or tool calls — model: m-1"_s;
        QTest::newRow("gemini") << int(ModelProvider::google) << QByteArray(R"({"candidates":[{"content":{"parts":[]}}]})")
                                << u"Google non-streaming response had no text or tool calls — model: m-1"_s;
        // A candidate without content counts as an empty answer, not as a malformed body; an empty
        // candidates list is an error, as badBodies shows.
        QTest::newRow("gemini bare candidate") << int(ModelProvider::google) << QByteArray(R"({"candidates":[{}]})")
                                               << u"Google non-streaming response had no text or tool calls — model: m-1"_s;
        // This provider goes through the OpenAI-style path, so its log line says OpenAI and not
        // its own name.
        QTest::newRow("openai") << int(ModelProvider::deepseek)
                                << QByteArray(R"({"choices":[{"message":{"content":null}}]})")
                                << u"OpenAI non-streaming response had no text or tool calls — model: m-1"_s;
    }
    void emptyAnswersGetThePlaceholder()
    {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(QString, logLine);
        // Created before decoding so that it is in place when the log line is written.
        LogCapture log;
        const AssistantMessage message = decode(ModelProvider(provider), body);
        QCOMPARE(message.text, u"(model returned an empty response)"_s);
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, logLine), 1);
    }

    void badBodies_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        const QString anthropic = u"Bad Anthropic response"_s;
        const QString gemini = u"Bad Gemini response"_s;
        const QString openAI = u"Bad response"_s;
        // A missing content key is an error, whereas an empty content list decodes to the
        // placeholder.
        QTest::newRow("anthropic no content") << int(ModelProvider::anthropic) << QByteArray("{}") << anthropic;
        QTest::newRow("anthropic list body") << int(ModelProvider::anthropic) << QByteArray("[]") << anthropic;
        QTest::newRow("anthropic not json") << int(ModelProvider::anthropic) << QByteArray("<html>") << anthropic;
        // Well-formed JSON is not enough: an error reply has no content list and fails with the
        // same detail as unparsable text.
        QTest::newRow("anthropic error body") << int(ModelProvider::anthropic)
                                              << QByteArray(R"({"type":"error","error":{"type":"overloaded_error"}})") << anthropic;
        QTest::newRow("gemini candidate not an object") << int(ModelProvider::google) << QByteArray(R"({"candidates":[1]})") << gemini;
        // With promptFeedback giving a block reason, a body without candidates decodes to a
        // message instead; see answersWithoutContentSayWhy.
        QTest::newRow("gemini no candidates, no feedback") << int(ModelProvider::google) << QByteArray(R"({"usageMetadata":{}})") << gemini;
        QTest::newRow("gemini no candidates") << int(ModelProvider::google) << QByteArray(R"({"candidates":[]})") << gemini;
        QTest::newRow("openai no choices") << int(ModelProvider::openAI) << QByteArray("{}") << openAI;
        QTest::newRow("openai empty choices") << int(ModelProvider::ollama) << QByteArray(R"({"choices":[]})") << openAI;
        QTest::newRow("openai list body") << int(ModelProvider::custom) << QByteArray("[1]") << openAI;
    }
    void badBodies()
    {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        LogCapture log;
        QCOMPARE(decodingFailure(ModelProvider(provider), body), error);
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, QString()), 0);
    }

    void geminiCallsAndUsage()
    {
        const QList<ToolCallFixture> calls{{QString(), u"look"_s, R"({"at":"x"})"}, {QString(), u"look"_s}};
        const AssistantMessage message =
            decode(ModelProvider::google, bytes(ProviderFixtures::geminiResponse(u"ok"_s, calls, u"MAX_TOKENS"_s)));
        QCOMPARE(message.toolCalls->size(), 2);
        // Both calls use the same name, so an id taken from the name alone would clash here.
        QVERIFY(message.toolCalls->at(0).id != message.toolCalls->at(1).id);
        QCOMPARE(message.toolCalls->at(0).id.size(), 36);
        // Comparing the id with its own upper-case form shows that it holds no lower-case letters.
        QCOMPARE(message.toolCalls->at(0).id, message.toolCalls->at(0).id.toUpper());
        QCOMPARE(message.metadata->tokensUsed, std::optional<qint64>(15));
        QCOMPARE(message.metadata->stopReason, std::optional<QString>(u"max_tokens"_s));

        // Counts feed cost: input and output whatever the answer leaves out.
        const QByteArray noTotal = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":1,"candidatesTokenCount":2}})";
        const AssistantMessage partial = decode(ModelProvider::google, noTotal);
        QCOMPARE(partial.metadata->tokensUsed, std::optional<qint64>(3));
        QCOMPARE(partial.metadata->outputTokens, std::optional<qint64>(2));
        // With no candidate count given, output is what remains of the total after the prompt: 25
        // - 10 = 15.
        const QByteArray onlyTotal = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":25}})";
        QCOMPARE(decode(ModelProvider::google, onlyTotal).metadata->outputTokens, std::optional<qint64>(15));
        // Thought tokens count as output, 2 + 30 = 32, but the thought part is kept out of the
        // text. The 4 cached tokens are reported separately and not taken off the 10 input tokens.
        const QByteArray thinking = R"({"candidates":[{"content":{"parts":[{"text":"why","thought":true},{"text":"a"}]}}],)"
                                    R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":2,"thoughtsTokenCount":30,"cachedContentTokenCount":4}})";
        const AssistantMessage thought = decode(ModelProvider::google, thinking);
        QCOMPARE(thought.text, u"a"_s);
        QCOMPARE(thought.metadata->inputTokens, std::optional<qint64>(10));
        QCOMPARE(thought.metadata->outputTokens, std::optional<qint64>(32));
        QCOMPARE(thought.metadata->cacheReadInputTokens, std::optional<qint64>(4));
    }

    void tokenCountsFromOutside_data()
    {
        // A negative count is absent; sums hold at the largest value.
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<qint64>("input");   // -1: absent
        QTest::addColumn<qint64>("output");  // -1: absent
        QTest::addColumn<qint64>("total");   // -1: absent
        const QByteArray anthropic = R"({"content":[{"type":"text","text":"a"}],"usage":%1})";
        const QByteArray openAI = R"({"choices":[{"message":{"content":"a"}}],"usage":%1})";
        const QByteArray gemini = R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":%1})";
        // The template is taken by value because replace edits in place; the three shapes stay
        // intact for the next row.
        auto body = [](QByteArray shape, const char* usage) { return shape.replace("%1", usage); };
        // The largest value ends in 5807, so the 9223372036854775000 used below fits on its own,
        // but adding two of them would overflow. It also shows that counts are read as integers,
        // since a double would round it to 9223372036854774784.
        constexpr qint64 largest = std::numeric_limits<qint64>::max();
        // The negative input drops out of the sum too, so the total is the output alone, 7 and not
        // 2.
        QTest::newRow("anthropic negative") << int(ModelProvider::anthropic)
                                            << body(anthropic, R"({"input_tokens":-5,"output_tokens":7,"cache_read_input_tokens":-1})")
                                            << qint64(-1) << qint64(7) << qint64(7);
        QTest::newRow("anthropic huge") << int(ModelProvider::anthropic)
                                        << body(anthropic, R"({"input_tokens":9223372036854775000,"output_tokens":9223372036854775000})")
                                        << qint64(9223372036854775000) << qint64(9223372036854775000) << largest;
        // A negative total is absent as well when neither count can replace it.
        QTest::newRow("openai negative") << int(ModelProvider::openAI)
                                         << body(openAI, R"({"prompt_tokens":-3,"completion_tokens":-4,"total_tokens":-7})")
                                         << qint64(-1) << qint64(-1) << qint64(-1);
        QTest::newRow("openai huge, no total") << int(ModelProvider::openAI)
                                               << body(openAI, R"({"prompt_tokens":9223372036854775000,"completion_tokens":9223372036854775000})")
                                               << qint64(9223372036854775000) << qint64(9223372036854775000) << largest;
        QTest::newRow("gemini negative") << int(ModelProvider::google)
                                         << body(gemini, R"({"promptTokenCount":-2,"candidatesTokenCount":-3,"totalTokenCount":-5})")
                                         << qint64(-1) << qint64(-1) << qint64(-1);
        // Output is already a sum of candidate and thought tokens, so it reaches the limit first;
        // adding the prompt must then leave the total there and not wrap round.
        QTest::newRow("gemini huge") << int(ModelProvider::google)
                                     << body(gemini, R"({"promptTokenCount":9223372036854775000,"candidatesTokenCount":9223372036854775000,"thoughtsTokenCount":9223372036854775000})")
                                     << qint64(9223372036854775000) << largest << largest;
    }
    void tokenCountsFromOutside()
    {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(qint64, input);
        QFETCH(qint64, output);
        QFETCH(qint64, total);
        // Turns the table's -1 marker into an empty optional, so absent and zero stay distinct.
        auto count = [](qint64 value) { return value < 0 ? std::nullopt : std::optional<qint64>(value); };
        // Copied out because the decoded message is a temporary; a reference into it would dangle
        // after this statement.
        const MessageMetadata metadata = *decode(ModelProvider(provider), body).metadata;
        QCOMPARE(metadata.inputTokens, count(input));
        QCOMPARE(metadata.outputTokens, count(output));
        QCOMPARE(metadata.tokensUsed, count(total));
        QVERIFY(!metadata.cacheReadInputTokens.has_value());
    }

    void answersWithoutContentSayWhy_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stopReason");
        // No candidates, yet not an error: the block reason and its message are put into the
        // placeholder text.
        QTest::newRow("gemini prompt blocked") << int(ModelProvider::google)
                                               << QByteArray(R"({"promptFeedback":{"blockReason":"SAFETY","blockReasonMessage":"Unsafe"}})")
                                               << u"(model returned an empty response: prompt blocked (SAFETY): Unsafe)"_s
                                               << u"content_filter"_s;
        // The text keeps the provider's own finish reason, while stopReason holds the common form
        // shared with Anthropic.
        QTest::newRow("gemini thinking hit the cap") << int(ModelProvider::google)
                                                     << QByteArray(R"({"candidates":[{"content":{"role":"model"},"finishReason":"MAX_TOKENS"}]})")
                                                     << u"(model returned an empty response: finish reason MAX_TOKENS)"_s
                                                     << u"max_tokens"_s;
        QTest::newRow("anthropic refusal") << int(ModelProvider::anthropic)
                                           << QByteArray(R"({"content":[],"stop_reason":"refusal","stop_details":{"type":"refusal","explanation":"Not this."}})")
                                           << u"(model returned an empty response: refused: Not this.)"_s << u"content_filter"_s;
        // The refusal text becomes the answer as it stands, without the placeholder, and the stop
        // reason still follows finish_reason.
        QTest::newRow("openai refusal field") << int(ModelProvider::openAI)
                                              << QByteArray(R"({"choices":[{"message":{"content":null,"refusal":"No help from me."},"finish_reason":"stop"}]})")
                                              << u"No help from me."_s << u"end_turn"_s;
        // Content may be a list of parts. Only the top-level text part is used; the text nested
        // inside the thinking part, hm, is left out.
        QTest::newRow("mistral content parts") << int(ModelProvider::custom)
                                               << QByteArray(R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"hm"}]},{"type":"text","text":"4"}]},"finish_reason":"stop"}]})")
                                               << u"4"_s << u"end_turn"_s;
        // The choice with index 0 wins even though it comes second in the array, and the stop
        // reason is read from that same choice.
        QTest::newRow("openai n = 2") << int(ModelProvider::openAI)
                                      << QByteArray(R"({"choices":[{"index":1,"message":{"content":"other"}},{"index":0,"message":{"content":"mine"},"finish_reason":"stop"}]})")
                                      << u"mine"_s << u"end_turn"_s;
    }
    void answersWithoutContentSayWhy()
    {
        QFETCH(int, provider);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QFETCH(QString, stopReason);
        const AssistantMessage message = decode(ModelProvider(provider), body);
        QCOMPARE(message.text, text);
        QCOMPARE(message.metadata->stopReason, std::optional<QString>(stopReason));
    }

    void openAIToolCallsAndUsage()
    {
        LogCapture log;
        // Arguments normally arrive as a JSON string. Here one call has an object and the other
        // has none, and both reach the argument decoder as {}. Unlike an Anthropic block without
        // input, the second call is kept.
        const QByteArray body = R"({"choices":[{"message":{"content":null,"tool_calls":[
            {"id":"c1","type":"function","function":{"name":"run","arguments":{"not":"text"}}},
            {"type":"function","function":{"name":"skipped"}}]},"finish_reason":"tool_calls"}],
            "usage":{"prompt_tokens":0,"completion_tokens":4,"total_tokens":4,"prompt_tokens_details":{"cached_tokens":0}}})";
        RecordingDecoder recorder;
        const AssistantMessage message = decode(ModelProvider::openAI, body, recorder.decoder());
        QCOMPARE(message.text, QString());
        QCOMPARE(recorder.seen, (QStringList{u"run|{}"_s, u"skipped|{}"_s}));
        QCOMPARE(message.toolCalls->size(), 2);
        // A call the provider gave no id gets one of ours.
        QCOMPARE(message.toolCalls->at(0).id, u"c1"_s);
        QCOMPARE(message.toolCalls->at(1).id.size(), 36);
        // A reported zero stays a zero for input tokens, while the zero cached count below becomes
        // absent.
        QCOMPARE(message.metadata->inputTokens, std::optional<qint64>(0));
        QCOMPARE(message.metadata->outputTokens, std::optional<qint64>(4));
        QVERIFY(!message.metadata->cacheReadInputTokens.has_value());
        // The provider's tool_calls is mapped to the common name tool_use.
        QCOMPARE(message.metadata->stopReason, std::optional<QString>(u"tool_use"_s));
        // Null content is no cause for the empty-response log line when there are tool calls.
        QCOMPARE(log.lines().size(), 0);
    }
};

// The class uses Q_OBJECT inside a source file, so its generated moc code has to be included here,
// after the class definition; without it the meta-object would be undefined at link time.
TOVIMBLE_TEST(ProviderResponseDecoderTest)
#include "ProviderResponseDecoderTest.moc"
