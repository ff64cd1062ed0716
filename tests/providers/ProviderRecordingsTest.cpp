// Every recorded provider answer (tests/providers/recordings) through the
// decoders, compared with what it holds (expected.json); each stream read
// whole, byte by byte and in odd-sized reads, with LF, CRLF and CR line ends.
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderResponseDecoder.h"
#include "providers/ProviderStream.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The macro has to expand to a string literal, as QStringLiteral needs one at compile time. Paths
// from expected.json are appended to this folder.
const QString kRecordings = QStringLiteral(TOVIMBLE_PROVIDER_RECORDINGS);

// What a decoded answer came to, in the terms of expected.json.
struct Outcome {
    // Holds either the full set of keys that fieldsOf writes or a single "error" key, never both.
    QJsonObject fields;
    QList<std::pair<QString, QString>> arguments;  // name and argument text, as decoded
};

// The provider follows from the first folder of the path, relative to the recordings. Whatever is
// neither anthropic/ nor gemini/ is read as OpenAI, so a new provider folder needs its own case
// here.
ModelProvider providerOf(const QString& path)
{
    if (path.startsWith(u"anthropic/"_s))
        return ModelProvider::anthropic;
    if (path.startsWith(u"gemini/"_s))
        return ModelProvider::google;
    return ModelProvider::openAI;
}

// Absent and zero both become null, so expected.json can't tell them apart. Counts go in as
// doubles, the number type of JSON, which is exact for whole numbers up to 2^53.
QJsonValue countOf(const std::optional<qint64>& count)
{
    return count && *count > 0 ? QJsonValue(double(*count)) : QJsonValue();
}

// Turns an error into the short word used in expected.json. The first match wins: an HTTP status
// outranks the wording, so status 529 gives "status 529" whatever the detail says. The other kinds
// are found by words in the detail, so rewording those messages in the decoders changes the
// outcome to "other: ...".
QString errorKind(const AssistantServiceError& error)
{
    if (error.httpStatus())
        return u"status %1"_s.arg(*error.httpStatus());
    if (error.detail().contains(u"ended before"_s))
        return u"incomplete"_s;
    if (error.detail().contains(u"malformed"_s))
        return u"malformed"_s;
    if (error.code() == AssistantServiceErrorCode::decodingError && error.detail().startsWith(u"Bad "_s))
        return u"bad"_s;
    return u"other: "_s + error.errorDescription();
}

// Calls and argument texts are paired by index. This holds only while the decoder hands over each
// call's arguments once and in the order of toolCalls; value(i) gives an empty text where one is
// missing, which then shows up as a difference.
QJsonObject fieldsOf(const AssistantMessage& message, const QList<std::pair<QString, QString>>& arguments)
{
    QJsonArray calls;
    const QList<ToolCall> toolCalls = message.toolCalls.value_or(QList<ToolCall>());
    for (qsizetype i = 0; i < toolCalls.size(); ++i) {
        calls.append(QJsonObject{{"name"_L1, toolCalls.at(i).name},
                                 {"id"_L1, toolCalls.at(i).id},
                                 {"arguments"_L1, arguments.value(i).second}});
    }
    const MessageMetadata metadata = message.metadata.value_or(MessageMetadata());
    return QJsonObject{{"text"_L1, message.text},
                       {"calls"_L1, calls},
                       {"stop"_L1, metadata.stopReason ? QJsonValue(*metadata.stopReason) : QJsonValue()},
                       {"input"_L1, countOf(metadata.inputTokens)},
                       {"output"_L1, countOf(metadata.outputTokens)},
                       {"cache_read"_L1, countOf(metadata.cacheReadInputTokens)},
                       {"cache_write"_L1, countOf(metadata.cacheCreationInputTokens)}};
}

// Makes an argument decoder that keeps the raw text before parsing it, because the finished
// message holds only parsed values. The text is noted first, so it is kept even if parsing throws.
// The list behind `seen` must outlive the decoding.
ToolArgumentDecoder recordingDecoder(QList<std::pair<QString, QString>>* seen)
{
    return [seen](QString name, QString text) -> QCoro::Task<ToolValueObject> {
        seen->append({name, text});
        co_return parseToolArguments(text);
    };
}

// Body, sizes and decoder are taken by value, so the coroutine owns them for as long as it is
// suspended; references to a caller's temporaries could dangle. readSizes must not be empty, and
// its sizes must be positive, or the loop would divide by zero or never advance.
QCoro::Task<AssistantMessage> readStream(ModelProvider provider, QByteArray body, QList<qsizetype> readSizes,
                                         ToolArgumentDecoder decoder)
{
    ProviderStream stream(provider, u"m"_s, QDateTime::currentDateTimeUtc(), std::move(decoder));
    qsizetype position = 0;
    for (qsizetype i = 0; position < body.size(); ++i) {
        // The sizes are used in turn and start over at the end. With 7, 1, 13, 2, 31, 5 the reads
        // begin at 0, 7, 8, 21, 23, 54, 59, 66 and so on.
        const qsizetype size = readSizes.at(i % readSizes.size());
        // mid stops at the end of the body, so the last read may be shorter than its size. An
        // empty body feeds nothing and goes straight to finish.
        co_await stream.feed(body.mid(position, size));
        position += size;
    }
    co_return co_await stream.finish(QUuid::createUuid());
}

// An AssistantServiceError is a valid outcome here, since some answers are expected to fail, so it
// becomes an "error" field. Other exceptions pass on to the caller. The decoder writes into
// outcome.arguments, so fieldsOf may read it only once awaitTask has returned.
Outcome decodeStream(ModelProvider provider, const QByteArray& body, const QList<qsizetype>& readSizes)
{
    Outcome outcome;
    try {
        const AssistantMessage message =
            awaitTask(readStream(provider, body, readSizes, recordingDecoder(&outcome.arguments)));
        outcome.fields = fieldsOf(message, outcome.arguments);
    } catch (const AssistantServiceError& error) {
        outcome.fields = QJsonObject{{"error"_L1, errorKind(error)}};
    }
    return outcome;
}

// The counterpart of decodeStream for an answer that arrives in one piece. It fills the same
// Outcome, so difference can judge both kinds alike.
Outcome decodeWhole(ModelProvider provider, const QByteArray& body)
{
    Outcome outcome;
    try {
        const AssistantMessage message =
            awaitTask(ProviderResponseDecoder::decodeResponse(provider, body, QDateTime::currentDateTimeUtc(), u"m"_s,
                                                              recordingDecoder(&outcome.arguments)));
        outcome.fields = fieldsOf(message, outcome.arguments);
    } catch (const AssistantServiceError& error) {
        outcome.fields = QJsonObject{{"error"_L1, errorKind(error)}};
    }
    return outcome;
}

// Argument texts match when they hold the same JSON, or are the same text.
bool sameArguments(const QString& actual, const QString& expected)
{
    // Equal text is accepted before any parsing, which lets arguments that aren't valid JSON match
    // as well.
    if (actual == expected)
        return true;
    QJsonParseError actualError;
    QJsonParseError expectedError;
    const QJsonDocument a = QJsonDocument::fromJson(actual.toUtf8(), &actualError);
    const QJsonDocument b = QJsonDocument::fromJson(expected.toUtf8(), &expectedError);
    // Comparing documents ignores spacing and key order, so {"a":1,"b":2} equals {"b":2, "a":1}.
    // Both errors must be checked, because two texts that fail to parse both give a null document,
    // and those would compare equal.
    return actualError.error == QJsonParseError::NoError && expectedError.error == QJsonParseError::NoError && a == b;
}

// Empty when the outcome is what was expected, else what differs.
QString difference(const QJsonObject& actual, const QJsonObject& expected)
{
    // Once either side has an error, only the errors count. If just one side has it, the other's
    // value is undefined and the comparison fails, so an unexpected success is reported as well as
    // an unexpected failure.
    if (expected.contains("error"_L1) || actual.contains("error"_L1)) {
        return actual.value("error"_L1) == expected.value("error"_L1)
                   ? QString()
                   : u"error: %1, expected %2"_s.arg(actual.value("error"_L1).toString(),
                                                     expected.value("error"_L1).toString());
    }
    // A key left out of the expectation is undefined, which differs from null. An absent count or
    // stop reason therefore has to be written as null in expected.json.
    for (const char* key : {"text", "stop", "input", "output", "cache_read", "cache_write"}) {
        const QLatin1StringView name(key);
        if (actual.value(name) != expected.value(name)) {
            // Each value is wrapped in an array because a QJsonDocument holds an array or object,
            // not a bare value. The message reads, for example, "input: [null], expected [12]".
            return u"%1: %2, expected %3"_s.arg(name, QJsonDocument(QJsonArray{actual.value(name)}).toJson(QJsonDocument::Compact),
                                                QJsonDocument(QJsonArray{expected.value(name)}).toJson(QJsonDocument::Compact));
        }
    }
    const QJsonArray calls = actual.value("calls"_L1).toArray();
    const QJsonArray wanted = expected.value("calls"_L1).toArray();
    // Checked before the loop, so that the index i is valid in both arrays.
    if (calls.size() != wanted.size())
        return u"%1 tool calls, expected %2"_s.arg(calls.size()).arg(wanted.size());
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const QJsonObject call = calls.at(i).toObject();
        const QJsonObject want = wanted.at(i).toObject();
        if (call.value("name"_L1) != want.value("name"_L1))
            return u"call %1 name %2, expected %3"_s.arg(i).arg(call.value("name"_L1).toString(), want.value("name"_L1).toString());
        // No id from the provider: one of ours, a UUID.
        const QString id = call.value("id"_L1).toString();
        // fromString gives the null UUID for text that isn't one, so where the expectation is null
        // an id such as "call_0" or an empty one fails. An id the provider did send must come
        // through unchanged.
        if (want.value("id"_L1).isNull() ? QUuid::fromString(id).isNull() : id != want.value("id"_L1).toString())
            return u"call %1 id %2"_s.arg(i).arg(id);
        if (!sameArguments(call.value("arguments"_L1).toString(), want.value("arguments"_L1).toString())) {
            // The last two texts are filled in by one arg call. Chained calls would treat a "%3"
            // inside the first argument text as a place marker.
            return u"call %1 arguments %2, expected %3"_s.arg(i).arg(call.value("arguments"_L1).toString(),
                                                                     want.value("arguments"_L1).toString());
        }
    }
    return {};
}

// The body with every line end made `lineEnd` (JSON text never holds a raw one).
QByteArray withLineEnds(QByteArray body, const QByteArray& lineEnd)
{
    // CRLF has to go first. Replacing single CRs first would make two line feeds of each CRLF, and
    // in an event stream the extra blank line would end an event early.
    body.replace("\r\n", "\n").replace('\r', '\n');
    return lineEnd == "\n" ? body : body.replace("\n", lineEnd);
}

} // namespace

// The test functions here come in pairs: Qt Test runs the one ending in _data first and then calls
// its partner once per row, so each recording passes or fails under its own path.
class ProviderRecordingsTest : public QObject {
    Q_OBJECT

private slots:
    void everyRecordingDecodesToWhatItHolds_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QJsonObject>("expected");
        QFile file(kRecordings + u"/expected.json"_s);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        // fromJson gives an empty object when the file is broken, so this lower bound keeps a
        // damaged or cut table from passing unnoticed.
        QVERIFY(table.size() >= 200);
        // Every recording has its expectation.
        int recordings = 0;
        // A folder that doesn't exist simply lists no files. Its recordings are then missing from
        // the count compared at the end.
        for (const char* folder : {"anthropic", "openai", "gemini"}) {
            for (const char* kind : {"stream", "whole"}) {
                const QString relative = u"%1/%2"_s.arg(QLatin1StringView(folder), QLatin1StringView(kind));
                for (const QString& name : QDir(kRecordings + u'/' + relative).entryList(QDir::Files)) {
                    const QString path = relative + u'/' + name;
                    QVERIFY2(table.contains(path), qPrintable(path));
                    QTest::newRow(qPrintable(path)) << path << table.value(path).toObject();
                    ++recordings;
                }
            }
        }
        // The loop has shown that each file has an entry. Equal totals show the reverse, that no
        // entry is left without its file.
        QCOMPARE(recordings, table.size());
    }
    void everyRecordingDecodesToWhatItHolds()
    {
        QFETCH(QString, path);
        QFETCH(QJsonObject, expected);
        QFile file(kRecordings + u'/' + path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray body = file.readAll();
        const ModelProvider provider = providerOf(path);
        // A whole answer is one JSON document, so there are no reads to split and no line ends to
        // vary.
        if (path.contains(u"/whole/"_s)) {
            const QString differs = difference(decodeWhole(provider, body).fields, expected);
            QVERIFY2(differs.isEmpty(), qPrintable(differs));
            return;
        }
        // Single bytes put every possible cut to the test, such as between the CR and LF of one
        // line end or inside a multi-byte character. The odd sizes mix short and longer reads, so
        // cuts fall at changing places within the lines.
        const QList<std::pair<const char*, QList<qsizetype>>> readings{
            {"whole", {body.size() + 1}}, {"byte by byte", {1}}, {"odd sizes", {7, 1, 13, 2, 31, 5}}};
        // Each stream is decoded nine times, three line ends by three readings, always against the
        // same expectation.
        for (const QByteArray& lineEnd : {QByteArray("\n"), QByteArray("\r\n"), QByteArray("\r")}) {
            const QByteArray framed = withLineEnds(body, lineEnd);
            for (const auto& [reading, sizes] : readings) {
                const QString differs = difference(decodeStream(provider, framed, sizes).fields, expected);
                // Percent encoding makes the line end visible in the message, CRLF as %0D%0A. All
                // three texts go into one arg call, so these percent signs aren't taken for place
                // markers.
                QVERIFY2(differs.isEmpty(), qPrintable(u"%1, %2 line ends: %3"_s.arg(QLatin1StringView(reading),
                                                                                     QString::fromLatin1(lineEnd.toPercentEncoding()),
                                                                                     differs)));
            }
        }
    }

    // A recorded answer's tool calls go back in the next request in the
    // shape the provider sent them: Anthropic's tool_use blocks (type, id,
    // name, input) with a tool_result per id, Gemini's functionCall parts
    // (name, args) under the role "model" with a functionResponse per name.
    void recordedCallsGoBackAsTheyCame_data()
    {
        QTest::addColumn<QString>("path");
        for (const char* folder : {"anthropic/whole", "gemini/whole"}) {
            for (const QString& name : QDir(kRecordings + u'/' + QLatin1StringView(folder)).entryList(QDir::Files)) {
                const QString path = QLatin1StringView(folder) + u'/' + name;
                QFile file(kRecordings + u'/' + path);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray body = file.readAll();
                // A plain search of the raw bytes is enough to pick the recordings with tool
                // calls. The others get no row, as they have nothing to send back.
                if (body.contains("\"tool_use\"") || body.contains("\"functionCall\""))
                    QTest::newRow(qPrintable(path)) << path;
            }
        }
    }

    // Takes one recording through a full round trip: decode the answer, answer each of its calls,
    // build the next request from that history, and compare the calls sent with those in the raw
    // recording. The raw JSON is read separately from the decoder, so an error in decoding can't
    // hide itself.
    void recordedCallsGoBackAsTheyCame()
    {
        QFETCH(QString, path);
        QFile file(kRecordings + u'/' + path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray body = file.readAll();
        const ModelProvider provider = providerOf(path);
        const bool anthropic = provider == ModelProvider::anthropic;
        // Needed only because recordingDecoder writes somewhere; this test compares parsed
        // arguments and never reads the list.
        QList<std::pair<QString, QString>> seen;
        // A decode that throws or never ends fails this row, not the class.
        AssistantMessage answer;
        try {
            answer = awaitTask(ProviderResponseDecoder::decodeResponse(provider, body, QDateTime::currentDateTimeUtc(),
                                                                        u"m"_s, recordingDecoder(&seen)));
        } catch (const std::exception& error) {
            QFAIL(error.what());
        }

        // What the provider sent: its tool_use blocks, or its functionCall parts.
        const QJsonObject whole = QJsonDocument::fromJson(body).object();
        // Anthropic keeps role and content at the top level, Gemini under candidates[0].content.
        // After this step `recorded` has a "role" in both cases, and only the key of the list
        // differs.
        const QJsonObject recorded =
            anthropic ? whole : whole.value("candidates"_L1).toArray().at(0).toObject().value("content"_L1).toObject();
        const QJsonArray recordedBlocks = recorded.value(anthropic ? "content"_L1 : "parts"_L1).toArray();
        QJsonArray recordedCalls;
        for (const QJsonValue& block : recordedBlocks) {
            const QJsonObject object = block.toObject();
            if (anthropic && object.value("type"_L1) == "tool_use"_L1)
                recordedCalls.append(object);
            else if (!anthropic && object.contains("functionCall"_L1))
                recordedCalls.append(object.value("functionCall"_L1));
        }
        const QList<ToolCall> calls = answer.toolCalls.value_or(QList<ToolCall>());
        // Later checks pair decoded, recorded and sent calls by index, which needs equal counts
        // first.
        QCOMPARE(calls.size(), recordedCalls.size());

        QList<AssistantMessage> history{AssistantMessage::make(MessageRole::user, u"go"_s), answer};
        // One result per call, in call order and under the id the decoder gave, so that the
        // builder can link each result to its call.
        for (const ToolCall& call : calls) {
            AssistantMessage result = AssistantMessage::make(MessageRole::tool, QString());
            result.toolResult = ToolResultPayload{call.id, u"done"_s, false, false};
            history.append(result);
        }
        TovimbleSettings settings;
        settings.modelProvider = provider;
        const HttpRequest request =
            anthropic ? ProviderRequestBuilder::anthropicHistoryRequest(history, {}, settings, u"s"_s, u"k"_s, true)
                      : ProviderRequestBuilder::geminiHistoryRequest(history, {}, settings, u"s"_s, u"k"_s, true);
        const QJsonArray entries =
            QJsonDocument::fromJson(request.body).object().value(anthropic ? "messages"_L1 : "contents"_L1).toArray();
        QCOMPARE(entries.size(), 3);  // the question, the answer, the results together
        const QJsonObject sentAnswer = entries.at(1).toObject();
        // The role must be the one that was recorded, not merely a fitting one.
        QCOMPARE(sentAnswer.value("role"_L1), recorded.value("role"_L1));
        // The calls are picked from the request just as they were from the recording, so the two
        // lists can be compared index by index.
        QJsonArray sentCalls;
        for (const QJsonValue& block : sentAnswer.value(anthropic ? "content"_L1 : "parts"_L1).toArray()) {
            const QJsonObject object = block.toObject();
            if (anthropic && object.value("type"_L1) == "tool_use"_L1)
                sentCalls.append(object);
            else if (!anthropic && object.contains("functionCall"_L1))
                sentCalls.append(object.value("functionCall"_L1));
        }
        QCOMPARE(sentCalls.size(), recordedCalls.size());
        const QJsonArray results =
            entries.at(2).toObject().value(anthropic ? "content"_L1 : "parts"_L1).toArray();
        QCOMPARE(results.size(), recordedCalls.size());
        for (qsizetype i = 0; i < sentCalls.size(); ++i) {
            const QJsonObject sent = sentCalls.at(i).toObject();
            const QJsonObject got = recordedCalls.at(i).toObject();
            // Every field sent is one the provider uses, with its value
            // (arguments left out come back as none).
            const QStringList keys = sent.keys();
            // keys() returns the names sorted, so the expected lists have to be in alphabetical
            // order. Comparing the full list also catches a field too many, such as an id in a
            // Gemini call.
            QCOMPARE(keys, anthropic ? (QStringList{u"id"_s, u"input"_s, u"name"_s, u"type"_s})
                                     : (QStringList{u"args"_s, u"name"_s}));
            for (const QString& key : keys) {
                // A recorded Gemini call without an args object decodes to no arguments and is
                // sent with an empty object, so {} is expected there instead of an undefined
                // value.
                const QJsonValue expected = key == u"args"_s && !got.value(key).isObject() ? QJsonValue(QJsonObject())
                                                                                           : got.value(key);
                QCOMPARE(sent.value(key), expected);
            }
            const QJsonObject result = results.at(i).toObject();
            if (anthropic) {
                QCOMPARE(result.value("type"_L1).toString(), u"tool_result"_s);
                // Result i must answer call i: Anthropic links them by id, Gemini by function
                // name.
                QCOMPARE(result.value("tool_use_id"_L1), got.value("id"_L1));
            } else {
                QCOMPARE(result.value("functionResponse"_L1).toObject().value("name"_L1), got.value("name"_L1));
            }
        }
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file;
// its generated code has to be compiled here, where the class is visible.
TOVIMBLE_TEST(ProviderRecordingsTest)
#include "ProviderRecordingsTest.moc"
