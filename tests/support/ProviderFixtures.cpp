/*
 * Builds the replies that a fake model server gives in three wire formats (Anthropic,
 * OpenAI-compatible and Gemini), each as a list of server-sent events or as one JSON body.
 * answer() is the way in for a whole reply: it maps the provider to its family, picks the matching
 * stop reason and wraps the result as an HTTP response. The stream builders put their events
 * together from the same small helpers for JSON, event framing and splitting. Apart from
 * useFakeProvider(), which changes the settings it is given, the functions keep no state and
 * depend only on their arguments.
 */
#include "ProviderFixtures.h"

#include "providers/ProviderFamily.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace ProviderFixtures {

namespace {

// Compact output has no line breaks (those inside strings are escaped), so a whole object fits on
// the single "data:" line that sseData() writes.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// For the formats that carry arguments as a JSON object rather than as text. Arguments that do not
// parse, or that are not an object, become an empty object.
QJsonObject argumentsObject(const ToolCallFixture& call)
{
    return QJsonDocument::fromJson(call.argumentsJson).object();
}

} // namespace

// The last piece takes the remainder: 10 bytes in 3 pieces give 3, 3 and 4. A count of one or
// less, or a text with fewer bytes than pieces, comes back whole as one piece, so the result is
// never empty. Cuts are made between bytes, not characters.
QList<QByteArray> splitInto(const QByteArray& text, int count)
{
    QList<QByteArray> pieces;
    if (count <= 1 || text.size() < count)
        return {text};
    const qsizetype size = text.size() / count;
    for (int i = 0; i < count; ++i)
        pieces.append(i + 1 == count ? text.mid(i * size) : text.mid(i * size, size));
    return pieces;
}

QByteArray sseEvent(const QJsonObject& data, const QByteArray& eventName)
{
    QByteArray event;
    // The name line has to come before the data, as the blank line after the data ends the event.
    // Without a name the event is data alone, as the OpenAI and Gemini streams here send it.
    if (!eventName.isEmpty())
        event += "event: " + eventName + '\n';
    return event + sseData(compact(data));
}

QByteArray sseData(const QByteArray& payload)
{
    // The payload must be a single line: a line break in it would begin a new field of the event.
    return "data: " + payload + "\n\n";
}

QList<QByteArray> anthropicStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls,
                                  const QString& stopReason, UsageFixture usage)
{
    QList<QByteArray> events;
    // The event's name is taken from the "type" in its data, so the two cannot disagree.
    auto add = [&](const QJsonObject& data) { events.append(sseEvent(data, data.value("type"_L1).toString().toUtf8())); };
    // The input and cache counts are given here at the start; the output count of 1 is only a
    // first figure, and usage.output follows in message_delta.
    add({{"type"_L1, "message_start"_L1},
         {"message"_L1,
          QJsonObject{{"id"_L1, "msg_01"_L1},
                      {"type"_L1, "message"_L1},
                      {"role"_L1, "assistant"_L1},
                      {"content"_L1, QJsonArray()},
                      {"usage"_L1, QJsonObject{{"input_tokens"_L1, usage.input},
                                               {"cache_creation_input_tokens"_L1, usage.cacheCreation},
                                               {"cache_read_input_tokens"_L1, usage.cacheRead},
                                               {"output_tokens"_L1, 1}}}}}});
    // Text and tool blocks share one numbering: text and two calls get 0, 1 and 2, while without
    // text the first call gets 0.
    int index = 0;
    if (!textDeltas.isEmpty()) {
        add({{"type"_L1, "content_block_start"_L1},
             {"index"_L1, index},
             {"content_block"_L1, QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, ""_L1}}}});
        // A comment line and a ping come between the block's start and its first delta, so a
        // reader has to pass over both without losing the text.
        events.append(": keep-alive comment\n\n");
        add({{"type"_L1, "ping"_L1}});
        for (const QString& delta : textDeltas) {
            add({{"type"_L1, "content_block_delta"_L1},
                 {"index"_L1, index},
                 {"delta"_L1, QJsonObject{{"type"_L1, "text_delta"_L1}, {"text"_L1, delta}}}});
        }
        add({{"type"_L1, "content_block_stop"_L1}, {"index"_L1, index}});
        ++index;
    }
    for (const ToolCallFixture& call : calls) {
        // The block opens with an empty input; the arguments follow as pieces of JSON text that
        // make sense only once joined, up to the block's stop.
        add({{"type"_L1, "content_block_start"_L1},
             {"index"_L1, index},
             {"content_block"_L1, QJsonObject{{"type"_L1, "tool_use"_L1},
                                              {"id"_L1, call.id},
                                              {"name"_L1, call.name},
                                              {"input"_L1, QJsonObject()}}}});
        for (const QByteArray& fragment : splitInto(call.argumentsJson, call.fragments)) {
            add({{"type"_L1, "content_block_delta"_L1},
                 {"index"_L1, index},
                 {"delta"_L1, QJsonObject{{"type"_L1, "input_json_delta"_L1},
                                          {"partial_json"_L1, QString::fromUtf8(fragment)}}}});
        }
        add({{"type"_L1, "content_block_stop"_L1}, {"index"_L1, index}});
        ++index;
    }
    // The stop reason and the final output count come after all blocks are closed and before
    // message_stop.
    add({{"type"_L1, "message_delta"_L1},
         {"delta"_L1, QJsonObject{{"stop_reason"_L1, stopReason}, {"stop_sequence"_L1, QJsonValue()}}},
         {"usage"_L1, QJsonObject{{"output_tokens"_L1, usage.output}}}});
    add({{"type"_L1, "message_stop"_L1}});
    return events;
}

QList<QByteArray> openAIStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls,
                               const QString& finishReason, UsageFixture usage)
{
    QList<QByteArray> events;
    // Each chunk has one choice, whose finish_reason stays null unless the caller passes one.
    auto chunk = [&](const QJsonObject& delta, const QJsonValue& finish = QJsonValue()) {
        const QJsonObject choice{{"index"_L1, 0}, {"delta"_L1, delta}, {"finish_reason"_L1, finish}};
        events.append(sseEvent({{"id"_L1, "chatcmpl-1"_L1},
                                {"object"_L1, "chat.completion.chunk"_L1},
                                {"model"_L1, "test-model"_L1},
                                {"choices"_L1, QJsonArray{choice}}}));
    };
    // The role comes once, with empty content, so even a reply without text or calls begins with a
    // delta.
    chunk({{"role"_L1, "assistant"_L1}, {"content"_L1, ""_L1}});
    for (const QString& delta : textDeltas)
        chunk({{"content"_L1, delta}});
    for (int i = 0; i < calls.size(); ++i) {
        const ToolCallFixture& call = calls.at(i);
        const QList<QByteArray> fragments = splitInto(call.argumentsJson, call.fragments);
        for (int f = 0; f < fragments.size(); ++f) {
            QJsonObject function{{"arguments"_L1, QString::fromUtf8(fragments.at(f))}};
            QJsonObject entry{{"index"_L1, i}};
            // Only a call's first fragment has its id, type and name; later ones are tied to it by
            // `index` alone. A call at position 1 in two fragments gives two entries with index 1,
            // the second with nothing but arguments.
            if (f == 0) {
                function.insert("name"_L1, call.name);
                entry.insert("id"_L1, call.id);
                entry.insert("type"_L1, "function"_L1);
            }
            entry.insert("function"_L1, function);
            chunk({{"tool_calls"_L1, QJsonArray{entry}}});
        }
    }
    // The finish reason travels in a chunk of its own with an empty delta, after the last text or
    // arguments.
    chunk(QJsonObject(), finishReason);
    // Usage comes after the finish reason in a chunk with no choices, so a reader must neither
    // stop at the finish nor expect a first choice here. usage.cacheRead is reported as a detail
    // beside the prompt count and is not added to the total; usage.cacheCreation has no place in
    // this format.
    events.append(sseEvent({{"id"_L1, "chatcmpl-1"_L1},
                            {"object"_L1, "chat.completion.chunk"_L1},
                            {"choices"_L1, QJsonArray()},
                            {"usage"_L1, QJsonObject{{"prompt_tokens"_L1, usage.input},
                                                     {"completion_tokens"_L1, usage.output},
                                                     {"total_tokens"_L1, usage.input + usage.output},
                                                     {"prompt_tokens_details"_L1,
                                                      QJsonObject{{"cached_tokens"_L1, usage.cacheRead}}}}}}));
    // The end marker is not JSON, so it skips sseEvent().
    events.append(sseData("[DONE]"));
    return events;
}

QList<QByteArray> geminiStream(const QStringList& textDeltas, const QList<ToolCallFixture>& calls,
                               const QString& finishReason, UsageFixture usage)
{
    // Parts are gathered first because the last one, whichever kind it is, must also carry the
    // ending. Each call is sent whole: its `fragments` and `id` are not used.
    QList<QJsonObject> chunks;
    for (const QString& delta : textDeltas)
        chunks.append(QJsonObject{{"text"_L1, delta}});
    for (const ToolCallFixture& call : calls)
        chunks.append(QJsonObject{{"functionCall"_L1, QJsonObject{{"name"_L1, call.name}, {"args"_L1, argumentsObject(call)}}}});
    // Without text or calls an empty text part stands in, as otherwise no chunk would exist to
    // carry the finish reason and usage.
    if (chunks.isEmpty())
        chunks.append(QJsonObject{{"text"_L1, ""_L1}});
    QList<QByteArray> events;
    for (int i = 0; i < chunks.size(); ++i) {
        QJsonObject candidate{{"content"_L1, QJsonObject{{"role"_L1, "model"_L1}, {"parts"_L1, QJsonArray{chunks.at(i)}}}},
                              {"index"_L1, 0}};
        QJsonObject chunk;
        // With two texts and one call there are three chunks, and only the third has the finish
        // reason and the counts. No end marker follows; the stream just ends.
        if (i + 1 == chunks.size()) {
            candidate.insert("finishReason"_L1, finishReason);
            chunk.insert("usageMetadata"_L1, QJsonObject{{"promptTokenCount"_L1, usage.input},
                                                         {"candidatesTokenCount"_L1, usage.output},
                                                         {"totalTokenCount"_L1, usage.input + usage.output}});
        }
        chunk.insert("candidates"_L1, QJsonArray{candidate});
        events.append(sseEvent(chunk));
    }
    return events;
}

// The one error builder that names its event, as the Anthropic stream does with all its events.
QByteArray anthropicErrorEvent(const QString& type, const QString& message)
{
    return sseEvent({{"type"_L1, "error"_L1}, {"error"_L1, QJsonObject{{"type"_L1, type}, {"message"_L1, message}}}},
                    "error");
}

// The caller supplies the whole error object, so a test can choose which fields it has.
QByteArray openAIErrorChunk(const QJsonObject& error)
{
    return sseEvent({{"error"_L1, error}});
}

// The code is a number inside the event's data, separate from the HTTP status of the response that
// carries the stream.
QByteArray geminiErrorChunk(int code, const QString& status, const QString& message)
{
    return sseEvent({{"error"_L1, QJsonObject{{"code"_L1, code}, {"message"_L1, message}, {"status"_L1, status}}}});
}

QJsonObject anthropicResponse(const QString& text, const QList<ToolCallFixture>& calls, const QString& stopReason,
                              UsageFixture usage)
{
    QJsonArray content;
    // Empty text gives no block at all, so a reply of calls alone has only tool_use blocks, and
    // one with neither has an empty array.
    if (!text.isEmpty())
        content.append(QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, text}});
    for (const ToolCallFixture& call : calls) {
        content.append(QJsonObject{{"type"_L1, "tool_use"_L1},
                                   {"id"_L1, call.id},
                                   {"name"_L1, call.name},
                                   {"input"_L1, argumentsObject(call)}});
    }
    return {{"id"_L1, "msg_01"_L1},
            {"type"_L1, "message"_L1},
            {"role"_L1, "assistant"_L1},
            {"content"_L1, content},
            {"stop_reason"_L1, stopReason},
            {"usage"_L1, QJsonObject{{"input_tokens"_L1, usage.input},
                                     {"output_tokens"_L1, usage.output},
                                     {"cache_creation_input_tokens"_L1, usage.cacheCreation},
                                     {"cache_read_input_tokens"_L1, usage.cacheRead}}}};
}

QJsonObject openAIResponse(const QString& text, const QList<ToolCallFixture>& calls, const QString& finishReason,
                           UsageFixture usage)
{
    // A reply without text has a null content, not an empty string.
    QJsonObject message{{"role"_L1, "assistant"_L1}, {"content"_L1, text.isEmpty() ? QJsonValue() : QJsonValue(text)}};
    // The key is left out entirely when there are no calls. Arguments stay JSON text inside a
    // string here, byte for byte as the fixture gives them, even if they are not valid JSON.
    if (!calls.isEmpty()) {
        QJsonArray toolCalls;
        for (const ToolCallFixture& call : calls) {
            toolCalls.append(QJsonObject{{"id"_L1, call.id},
                                         {"type"_L1, "function"_L1},
                                         {"function"_L1, QJsonObject{{"name"_L1, call.name},
                                                                     {"arguments"_L1, QString::fromUtf8(call.argumentsJson)}}}});
        }
        message.insert("tool_calls"_L1, toolCalls);
    }
    return {{"id"_L1, "chatcmpl-1"_L1},
            {"object"_L1, "chat.completion"_L1},
            {"choices"_L1, QJsonArray{QJsonObject{{"index"_L1, 0}, {"message"_L1, message}, {"finish_reason"_L1, finishReason}}}},
            {"usage"_L1, QJsonObject{{"prompt_tokens"_L1, usage.input},
                                     {"completion_tokens"_L1, usage.output},
                                     {"total_tokens"_L1, usage.input + usage.output},
                                     {"prompt_tokens_details"_L1, QJsonObject{{"cached_tokens"_L1, usage.cacheRead}}}}}};
}

QJsonObject geminiResponse(const QString& text, const QList<ToolCallFixture>& calls, const QString& finishReason,
                           UsageFixture usage)
{
    // Unlike geminiStream(), this puts all parts into one candidate, and with neither text nor
    // calls the list stays empty.
    QJsonArray parts;
    if (!text.isEmpty())
        parts.append(QJsonObject{{"text"_L1, text}});
    for (const ToolCallFixture& call : calls)
        parts.append(QJsonObject{{"functionCall"_L1, QJsonObject{{"name"_L1, call.name}, {"args"_L1, argumentsObject(call)}}}});
    return {{"candidates"_L1,
             QJsonArray{QJsonObject{{"content"_L1, QJsonObject{{"role"_L1, "model"_L1}, {"parts"_L1, parts}}},
                                    {"finishReason"_L1, finishReason}}}},
            {"usageMetadata"_L1, QJsonObject{{"promptTokenCount"_L1, usage.input},
                                             {"candidatesTokenCount"_L1, usage.output},
                                             {"totalTokenCount"_L1, usage.input + usage.output}}}};
}

// Changes the given settings in place and leaves the fields not set here as they were. Grounding
// is turned off whatever it was before.
void useFakeProvider(TovimbleSettings& settings, ModelProvider provider, const QString& baseURL, bool stream)
{
    settings.modelProvider = provider;
    settings.apiKey = QString::fromLatin1(kTestKey);
    settings.apiBaseURL = baseURL;
    settings.modelName = u"test-model"_s;
    settings.streamingEnabled = stream;
    settings.groundingMode = GroundingMode::off;
}

FakeHttpServer::Response answer(ModelProvider provider, bool stream, const QStringList& textDeltas,
                                const QList<ToolCallFixture>& calls, UsageFixture usage)
{
    using Response = FakeHttpServer::Response;
    // Any call changes the stop reason in the Anthropic and OpenAI formats, which is how a client
    // there can tell that tools are to be run.
    const bool hasCalls = !calls.isEmpty();
    switch (providerFamily(provider)) {
    case ProviderFamily::anthropic: {
        const QString stop = hasCalls ? u"tool_use"_s : u"end_turn"_s;
        // Both forms say the same thing: the deltas "Hel" and "lo" are sent as two events when
        // streaming and joined to "Hello" in the plain body.
        return stream ? Response::eventStream(anthropicStream(textDeltas, calls, stop, usage))
                      : Response::json(200, anthropicResponse(textDeltas.join(QString()), calls, stop, usage));
    }
    // The finish reason is STOP with or without calls, so here a call shows only by its part.
    case ProviderFamily::gemini:
        return stream ? Response::eventStream(geminiStream(textDeltas, calls, u"STOP"_s, usage))
                      : Response::json(200, geminiResponse(textDeltas.join(QString()), calls, u"STOP"_s, usage));
    // Leaves the switch for the shared ending below, which any provider not returned above also
    // reaches.
    case ProviderFamily::openAICompatible:
        break;
    }
    const QString finish = hasCalls ? u"tool_calls"_s : u"stop"_s;
    return stream ? Response::eventStream(openAIStream(textDeltas, calls, finish, usage))
                  : Response::json(200, openAIResponse(textDeltas.join(QString()), calls, finish, usage));
}

} // namespace ProviderFixtures
