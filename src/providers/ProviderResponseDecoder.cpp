/*
 * Turns the JSON a model provider sends back into assistant messages, for whole answers and for
 * streams, in three wire families. A whole answer goes through decodeResponse to its family's
 * function, which gathers a DecodedReply and ends in messageFrom. In a stream the caller feeds the
 * events in order with one ProviderStreamState, which carries half-built tool calls, token counts
 * and the stop reason from event to event. A tool call's arguments are collected first and go
 * through the ToolArgumentDecoder once the call is complete. After the last chunk,
 * finishOpenAIToolCalls must run to deliver any OpenAI calls, and finishGeminiToolCall to close a
 * Gemini call still open.
 */
#include "providers/ProviderResponseDecoder.h"

#include "core/Logging.h"
#include "core/Saturating.h"
#include "core/UuidText.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cmath>

using namespace Qt::StringLiterals;

namespace ProviderResponseDecoder {

namespace {

// Gives arguments assembled from Gemini pieces the text form the other families already have, so
// finishedCall needs one kind of input.
QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The reply structure of a whole answer, before usage and metadata.
struct DecodedReply {
    // When this and toolCalls are both empty, messageFrom puts an explanation in its place.
    QString text;
    QList<ToolCall> toolCalls;
    // Nothing when the provider named no reason; the metadata then gets no stop reason from here.
    std::optional<StopReason> stopReason;
    // The provider's own wording, kept beside the mapped value so that emptyAnswerText can quote
    // it.
    QString providerStopReason;
    // A ready explanation for an empty answer, such as a refusal or a blocked prompt; it takes
    // precedence over the finish reason.
    QString emptyReason;
};

// Takes its texts by value so that they live in the coroutine's frame while the decoder is
// suspended. The decoder comes as a pointer, so the caller must keep it alive until this task is
// done.
QCoro::Task<ToolCall> finishedCall(QString id, QString name, QString argumentText,
                                   const ToolArgumentDecoder* decodeArguments)
{
    ToolValueObject arguments = co_await (*decodeArguments)(name, argumentText);
    co_return ToolCall{id, name, std::move(arguments)};
}

// The common last step of the three whole-answer decoders: fills in an explanation for an empty
// reply, then stamps model, latency and stop reason on the metadata it was given.
AssistantMessage messageFrom(DecodedReply reply, MessageMetadata metadata, const QDateTime& startTime,
                             const char* emptyLogLine, const QString& modelName)
{
    // A reply made of tool calls alone is not empty: its text stays blank and no explanation is
    // added.
    if (reply.text.isEmpty() && reply.toolCalls.isEmpty()) {
        // The log line is itself the format string, so each caller's literal must hold exactly one
        // %s, for the model name.
        qCCritical(lcAssistant, emptyLogLine, qUtf8Printable(modelName));
        reply.text = emptyAnswerText(reply.stopReason, reply.providerStopReason, reply.emptyReason);
    }
    AssistantMessage message = AssistantMessage::make(MessageRole::assistant, reply.text);
    if (!reply.toolCalls.isEmpty())
        message.toolCalls = reply.toolCalls;
    metadata.modelUsed = modelName;
    // Measured to the message's own timestamp, not to a second reading of the clock, so start time
    // plus latency gives that timestamp. An answer begun at 12:00:00.000 and stamped 12:00:01.250
    // gets 1250.0.
    metadata.latencyMs = double(startTime.msecsTo(message.timestamp));
    if (reply.stopReason)
        metadata.stopReason = toString(*reply.stopReason);
    message.metadata = metadata;
    return message;
}

// A whole answer's body parsed in place; the body must outlive the view.
JsonView parsedView(const QByteArray& body, const QString& errorText)
{
    JsonView view;
    // Parsing is tested first, so the root is looked at only after it succeeded. Valid JSON whose
    // root is an array or a text fails with the same error as broken JSON.
    if (!view.parse(body) || !view.root().isObject())
        throw AssistantServiceError::decodingError(errorText);
    return view;
}

// Text delta: the reply grows, a chunk is counted, the first token timed.
void textDelta(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks, const QString& delta)
{
    // The state is updated before the callback runs, so code reached from the callback finds this
    // delta already in the reply.
    state->replyText += delta;
    state->metrics.outputChunksSoFar += 1;
    // Counts UTF-16 units, not visible characters: one emoji outside the basic plane adds 2.
    state->metrics.outputCharactersSoFar += delta.size();
    // Set once, by the first delta; later ones leave it alone, so it can serve to measure the time
    // to the first token.
    if (!state->metrics.firstTokenTime)
        state->metrics.firstTokenTime = QDateTime::currentDateTimeUtc();
    if (callbacks->textDelta)
        callbacks->textDelta(delta);
}

// Stores the call before announcing it, so the list is up to date when the callback runs. Without
// a callback, as in geminiResponse, the list is the sole result.
void toolCallReady(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks, const ToolCall& call)
{
    state->completedToolCalls.append(call);
    if (callbacks->toolCallReady)
        callbacks->toolCallReady(call);
}

// An empty list passes, while one element of another kind, as in [{}, 1], fails the whole list.
// Callers that need at least one element must check that themselves.
bool isListOfObjects(JsonNode value)
{
    if (!value.isArray())
        return false;
    for (const JsonNode element : value) {
        if (!element.isObject())
            return false;
    }
    return true;
}

// A function call's arguments as the text the model sent; "{}" unless they
// are an object. (Read again at once, so white space and key order do not matter.)
QString argumentsText(JsonNode arguments)
{
    if (!arguments.isObject())
        return QStringLiteral("{}");
    // Copies the node's source bytes, so numbers keep the digits the model wrote.
    return QString::fromUtf8(arguments.raw());
}

// OpenAI's arguments are a JSON text; some compatible servers send the
// object itself.
std::optional<QString> openAIArgumentsText(JsonNode arguments)
{
    // Accepts both forms: the object {"city":"Oslo"} and the string that spells it give the same
    // text. Nothing comes back for any other kind, and callers differ there: a whole answer
    // substitutes "{}", a stream adds nothing.
    if (arguments.isObject())
        return argumentsText(arguments);
    return arguments.text();
}

// The key of the older single "function_call" among the tool-call indexes.
constexpr qint64 kLegacyCallIndex = -1;

// A stop or finish reason; an empty text is none (some servers send ""
// on every chunk, which must not end the message).
std::optional<QString> stopText(JsonNode reason)
{
    std::optional<QString> text = reason.text();
    return text && !text->isEmpty() ? text : std::nullopt;
}

// A token count as a provider reports it: a whole number, never negative.
std::optional<qint64> tokenCount(JsonNode value)
{
    const std::optional<qint64> count = value.integer();
    return count && *count >= 0 ? count : std::nullopt;
}

// A missing, negative or non-integer value leaves the field as it was, so a later event that
// repeats only some counts does not wipe out the others.
void assignIfCount(qint64& field, JsonNode value)
{
    if (const std::optional<qint64> count = tokenCount(value))
        field = *count;
}

// Anthropic's usage object (message_start, message_delta, a whole answer):
// each count it holds replaces the one before.
void readAnthropicUsage(JsonNode usage, StreamingMetrics& metrics)
{
    // Counts replace and are not added up: an output of 1 at the start followed by 40 in a later
    // event ends as 40, not 41.
    assignIfCount(metrics.inputTokens, usage["input_tokens"_L1]);
    assignIfCount(metrics.outputTokens, usage["output_tokens"_L1]);
    assignIfCount(metrics.cacheCreationInputTokens, usage["cache_creation_input_tokens"_L1]);
    assignIfCount(metrics.cacheReadInputTokens, usage["cache_read_input_tokens"_L1]);
}

// Gemini's usageMetadata, a running total in every chunk. Input counts the
// prompt and the tools' prompt, output the candidates and the thinking;
// when only the total is given, output is what the total leaves.
void readGeminiUsage(JsonNode usage, StreamingMetrics& metrics)
{
    // A chunk without usage keeps the totals of the chunks before it.
    if (!usage.isObject())
        return;
    // It comes with every chunk: the usual members first, the rest only
    // when the object holds more.
    const std::uint32_t members = usage.size();
    // How many of the object's members the lookups have found so far. With prompt, candidates and
    // total alone it reaches 3 after the third read, and the remaining three reads return at once
    // without a search.
    std::uint32_t seen = 0;
    auto read = [&](QLatin1StringView key) -> std::optional<qint64> {
        if (seen == members)
            return std::nullopt;
        const JsonNode value = usage[key];
        // A member that is there but holds no usable count is still counted as seen; otherwise the
        // shortcut above would not take effect for such an object.
        seen += value.isValid() ? 1 : 0;
        return tokenCount(value);
    };
    const std::optional<qint64> prompt = read("promptTokenCount"_L1);
    std::optional<qint64> candidates = read("candidatesTokenCount"_L1);
    const std::optional<qint64> total = read("totalTokenCount"_L1);
    const std::optional<qint64> thoughts = read("thoughtsTokenCount"_L1);
    const std::optional<qint64> toolPrompt = read("toolUsePromptTokenCount"_L1);
    const std::optional<qint64> cached = read("cachedContentTokenCount"_L1);
    const qint64 input = saturatingSum(prompt.value_or(0), toolPrompt.value_or(0));
    // Written only when one of the two was reported, so a chunk without them does not reset the
    // input to 0.
    if (prompt || toolPrompt)
        metrics.inputTokens = input;
    // With total 150, prompt 100, tool prompt 10 and thoughts 15, the input is 110 and the
    // candidates become 150 - 125 = 25, which makes the output below 40. The floor of 0 covers a
    // total smaller than its parts.
    if (!candidates && total)
        candidates = std::max<qint64>(0, *total - saturatingSum(input, thoughts.value_or(0)));
    if (candidates || thoughts)
        metrics.outputTokens = saturatingSum(candidates.value_or(0), thoughts.value_or(0));
    if (cached)
        metrics.cacheReadInputTokens = *cached;
}

// The choice (or candidate) numbered 0: the one asked for. Its "index" may
// be left out, and a server answering several may send them in any order.
JsonNode firstChoice(JsonNode choices)
{
    // A choice without a whole-number index counts as number 0, and the first match wins. When
    // none matches, as in [{"index":1}], the result is an invalid node, which callers detect with
    // isObject().
    for (const JsonNode choice : choices) {
        if (choice.isObject() && choice["index"_L1].integer().value_or(0) == 0)
            return choice;
    }
    return {};
}

// An error the provider reported in a 2xx body: any "error" but null.
JsonNode errorObject(JsonNode payload)
{
    const JsonNode error = payload["error"_L1];
    return error.kind() == JsonNode::Kind::null ? JsonNode() : error;
}

// Either member is enough. Feedback that holds other details alone is not a block, and decoding
// goes on to the candidates.
bool isPromptBlock(JsonNode feedback)
{
    return feedback["blockReason"_L1].isString() || feedback["blockReasonMessage"_L1].isString();
}

// A message's content: a text, or a list of parts whose "text" parts are the
// reply (Mistral); thinking parts and everything else are left out.
QString contentText(JsonNode content)
{
    // Parts are joined without a separator, so a thinking part followed by the text parts "Hel"
    // and "lo" gives "Hello". Content that is null, as it can be beside tool calls, gives an empty
    // text.
    if (content.isString())
        return content.text().value_or(QString());
    QString text;
    for (const JsonNode part : content) {
        if (part["type"_L1].equals("text"_L1))
            text += part["text"_L1].text().value_or(QString());
    }
    return text;
}

// Why Anthropic refused, when it said.
QString anthropicRefusal(const QString& stopReason, JsonNode details)
{
    // An empty result is no loss: emptyAnswerText then falls back on the stop reason itself.
    const std::optional<QString> explanation = details["explanation"_L1].text();
    return stopReason == u"refusal"_s && explanation ? u"refused: "_s + *explanation : QString();
}

// The streamed OpenAI call a tool-call delta belongs to, by its index, else
// by its id, else by its place in the list (the call at that place in the
// last list, or the latest call); a new one when the delta begins a call;
// -1 for a fragment of no call. An index already taken by a call with
// another id begins a new call: some servers number parallel calls all 0.
qsizetype openAICallSlot(JsonNode call, qsizetype position, ProviderStreamState& state)
{
    // Returns a position in openAIPartials and may append to that list, so a reference into it
    // taken before this call must not be used afterwards.
    const QString id = call["id"_L1].text().value_or(QString());
    const std::optional<qint64> index = call["index"_L1].integer();
    std::optional<qsizetype> slot;
    if (index) {
        if (const auto found = state.openAIIndexSlots.find(*index); found != state.openAIIndexSlots.end()) {
            const QString& known = state.openAIPartials.at(found->second).id;
            // The usual fragment has an index and no id, and the index alone decides. An id that
            // arrives later than its call's first fragment also matches, because the known id is
            // still empty.
            if (id.isEmpty() || known.isEmpty() || known == id)
                slot = found->second;
        }
    } else if (!id.isEmpty()) {
        // There is no early exit, so when several calls share an id the latest one gets the
        // fragment.
        for (qsizetype i = 0; i < state.openAIPartials.size(); ++i) {
            if (state.openAIPartials.at(i).id == id)
                slot = i;
        }
    } else if (position < state.openAILastGroup.size()) {
        // Pairs bare fragments with the calls of the previous list by order: if that list filled
        // slots 2 and 3, the second fragment of this one goes to slot 3.
        slot = state.openAILastGroup.at(position);
    } else if (!state.openAIPartials.isEmpty()) {
        slot = state.openAIPartials.size() - 1;
    }
    if (slot)
        return *slot;
    const bool named = !call["function"_L1]["name"_L1].text().value_or(QString()).isEmpty();
    // With neither an id nor a name there is nothing to begin a call from, so the caller drops the
    // fragment.
    if (id.isEmpty() && !named)
        return -1;
    state.openAIPartials.append(PartialToolCall{});
    const qsizetype created = state.openAIPartials.size() - 1;
    // Points the index at the newest call. When id "a" and then id "b" both come as index 0, later
    // fragments with index 0 and no id belong to "b".
    if (index)
        state.openAIIndexSlots[*index] = created;
    return created;
}

// One step of a Gemini argument path ("$.recipe.steps[2]"): a member name,
// or an index when `key` is empty.
struct PathStep {
    // Empty marks an index step. argumentPath refuses empty member names, so the two kinds cannot
    // be confused.
    QString key;
    qsizetype index = 0;
};

// The steps of a path in "$.a.b[0].c" form; nothing for any other form,
// or an index past a bound no real call reaches.
std::optional<QList<PathStep>> argumentPath(const QString& path)
{
    // withValueAt fills an array with nulls up to the index, so this bound also limits how large
    // one path can make an array.
    constexpr qsizetype kLargestIndex = 100000;
    if (!path.startsWith(u'$'))
        return std::nullopt;
    QList<PathStep> steps;
    // Starts behind the "$". A bare "$" gives an empty list of steps, not a failure;
    // applyArgumentPiece turns that away itself.
    qsizetype at = 1;
    while (at < path.size()) {
        if (path.at(at) == u'.') {
            // A name runs to the next "." or "[" or to the end, so "$.recipe.steps[2]" gives the
            // steps recipe, steps and index 2.
            qsizetype end = at + 1;
            while (end < path.size() && path.at(end) != u'.' && path.at(end) != u'[')
                ++end;
            // An empty name, as in "$..a", has to be refused, because a PathStep with an empty key
            // means an index.
            if (end == at + 1)
                return std::nullopt;
            steps.append(PathStep{path.mid(at + 1, end - at - 1)});
            at = end;
        } else if (path.at(at) == u'[') {
            const qsizetype end = path.indexOf(u']', at);
            bool ok = false;
            // Without a closing bracket the index is -1 and ok stays false; text that is not a
            // number, as in "[x]", leaves ok false too. Both are refused below.
            const qsizetype index = end < 0 ? -1 : path.mid(at + 1, end - at - 1).toLongLong(&ok);
            if (!ok || index < 0 || index > kLargestIndex)
                return std::nullopt;
            steps.append(PathStep{QString(), index});
            at = end + 1;
        } else {
            return std::nullopt;
        }
    }
    return steps;
}

// `node` with `value` put at the path from step `at` on; a string value
// is appended to the string there when `append`.
QJsonValue withValueAt(const QJsonValue& node, const QList<PathStep>& path, qsizetype at, const QJsonValue& value,
                       bool append)
{
    // Past the last step the value replaces what is there, or is joined to it when both are
    // strings and append is set. The levels above then rebuild their array or object around the
    // result, since Qt's JSON types are values and a changed child must be stored back.
    if (at == path.size())
        return append && node.isString() && value.isString() ? QJsonValue(node.toString() + value.toString()) : value;
    const PathStep& step = path.at(at);
    if (step.key.isEmpty()) {
        // A missing value or one of another kind reads as an empty array, so the path creates the
        // containers it needs.
        QJsonArray array = node.toArray();
        // Pads with nulls so the index exists: putting "c" at $.steps[2] of {"steps":["a"]} gives
        // {"steps":["a",null,"c"]}.
        while (array.size() <= step.index)
            array.append(QJsonValue());
        array[step.index] = withValueAt(array.at(step.index), path, at + 1, value, append);
        return array;
    }
    QJsonObject object = node.toObject();
    object[step.key] = withValueAt(object.value(step.key), path, at + 1, value, append);
    return object;
}

// One piece of a streamed Gemini call's arguments: a value at a path; a
// string piece that says more will come grows with the next piece there.
void applyArgumentPiece(ProviderStreamState* state, JsonNode piece)
{
    const QString path = piece["jsonPath"_L1].text().value_or(QString());
    const std::optional<QList<PathStep>> steps = argumentPath(path);
    // A path that cannot be read, or one that names the root, changes nothing. The arguments must
    // stay an object, which a value put at the root could replace.
    if (!steps || steps->isEmpty())
        return;
    // The first kind found in the order below is taken. A piece with none of them returns early
    // and leaves both the arguments and the growing path untouched.
    QJsonValue value;
    if (const std::optional<QString> text = piece["stringValue"_L1].text())
        value = *text;
    else if (const std::optional<double> number = piece["numberValue"_L1].number())
        value = *number;
    else if (const std::optional<bool> flag = piece["boolValue"_L1].boolean())
        value = *flag;
    else if (piece.contains("nullValue"_L1))
        value = QJsonValue::Null;
    else if (piece["structValue"_L1].isObject())
        value = QJsonDocument::fromJson(piece["structValue"_L1].raw().toByteArray()).object();
    else if (piece["listValue"_L1].isArray())
        value = QJsonDocument::fromJson(piece["listValue"_L1].raw().toByteArray()).array();
    else
        return;
    // Joins only when the piece just before was an unfinished string at the same path: "Os" that
    // continues, then "lo" at "$.city", gives "Oslo". Any other string replaces the value there.
    const bool append = value.isString() && state->geminiGrowingPath == path;
    state->geminiPartialArguments =
        withValueAt(state->geminiPartialArguments, *steps, 0, value, append).toObject();
    // One path is remembered at a time. A finished string, a value of another kind or a piece at a
    // different path ends the growth of the earlier string.
    state->geminiGrowingPath =
        value.isString() && piece["willContinue"_L1].boolean() == std::optional<bool>(true) ? path : QString();
}

// An error inside a stream arrives after the HTTP status was already sent, so a status is derived
// from its type. An unknown or missing type counts as 500.
int statusForAnthropicError(const QString& type)
{
    static const std::array<std::pair<const char*, int>, 10> kStatuses{{
        {"invalid_request_error", 400},
        {"authentication_error", 401},
        {"billing_error", 402},
        {"permission_error", 403},
        {"not_found_error", 404},
        {"request_too_large", 413},
        {"rate_limit_error", 429},
        {"api_error", 500},
        {"timeout_error", 504},
        {"overloaded_error", 529},
    }};
    for (const auto& [name, status] : kStatuses) {
        if (type == QLatin1StringView(name))
            return status;
    }
    return 500;
}

// Matches whole names, with case. The result 0 means no match, which lets streamError try the next
// member before settling for its default.
int statusForErrorText(const QString& text)
{
    static const std::array<std::pair<const char*, int>, 16> kStatuses{{
        {"invalid_request_error", 400},
        {"INVALID_ARGUMENT", 400},
        {"FAILED_PRECONDITION", 400},
        {"invalid_api_key", 401},
        {"authentication_error", 401},
        {"UNAUTHENTICATED", 401},
        {"PERMISSION_DENIED", 403},
        {"NOT_FOUND", 404},
        {"rate_limit_exceeded", 429},
        {"insufficient_quota", 429},
        {"RESOURCE_EXHAUSTED", 429},
        {"server_error", 500},
        {"INTERNAL", 500},
        {"UNAVAILABLE", 503},
        {"DEADLINE_EXCEEDED", 504},
        {"overloaded_error", 529},
    }};
    for (const auto& [name, status] : kStatuses) {
        if (text == QLatin1StringView(name))
            return status;
    }
    return 0;
}

// Keeps a provider's own numbering from passing as an HTTP status: a code such as 1302 is ignored
// and the texts are tried instead.
bool isHttpStatus(qint64 status)
{
    return status >= 400 && status <= 599;
}

} // namespace

// Returns the error for the caller to throw. For Gemini and the OpenAI family a numeric code or
// status wins over the texts, and 500 remains when nothing can be mapped.
AssistantServiceError streamError(ProviderFamily family, JsonNode payload)
{
    int status = 500;
    const JsonNode details = payload["error"_L1];
    switch (family) {
    case ProviderFamily::anthropic:
        status = statusForAnthropicError(details["type"_L1].text().value_or(QString()));
        break;
    case ProviderFamily::gemini:
    case ProviderFamily::openAICompatible: {
        if (const std::optional<qint64> code = details["code"_L1].integer(); code && isHttpStatus(*code)) {
            status = int(*code);
            break;
        }
        if (const std::optional<qint64> code = details["status"_L1].integer(); code && isHttpStatus(*code)) {
            status = int(*code);
            break;
        }
        // The first text that maps decides: a code of "rate_limit_exceeded" beside a type of
        // "server_error" gives 429. The break inside leaves this loop only; the one after it
        // leaves the switch.
        for (const char* key : {"code", "status", "type"}) {
            if (const int mapped = statusForErrorText(details[QLatin1StringView(key)].text().value_or(QString()))) {
                status = mapped;
                break;
            }
        }
        break;
    }
    }
    // Hands over the whole payload as if it were the body of a failed HTTP answer, not just its
    // "error" member.
    return providerStatusError(status, payload.raw().toByteArray());
}

// The given reason comes first, then any stop reason that is neither endTurn nor toolUse. With the
// provider's word "length" for such a reason the text reads "(model returned an empty response:
// finish reason length)".
QString emptyAnswerText(const std::optional<StopReason>& stopReason, const QString& providerStopReason,
                        const QString& emptyReason)
{
    QString why = emptyReason;
    if (why.isEmpty() && stopReason && *stopReason != StopReason::endTurn && *stopReason != StopReason::toolUse)
        why = u"finish reason "_s + providerStopReason;
    // The model ended in the ordinary way or gave no reason, so there is nothing to explain.
    if (why.isEmpty())
        return QString::fromLatin1(kEmptyResponsePlaceholder);
    return u"(model returned an empty response: "_s + why + u')';
}

// Counts of 0 or less become absent: input 12 and output 0 give a total of 12, an input of 12 and
// no output count. Cache counts are stored but not added to the total.
void setTokenUsage(MessageMetadata& metadata, const StreamingMetrics& counts)
{
    auto positive = [](qint64 count) { return count > 0 ? std::optional<qint64>(count) : std::nullopt; };
    // Each side is raised to at least 0 before adding, so a negative count cannot lower the other.
    metadata.tokensUsed = positive(saturatingSum(std::max<qint64>(counts.inputTokens, 0),
                                                 std::max<qint64>(counts.outputTokens, 0)));
    metadata.inputTokens = positive(counts.inputTokens);
    metadata.outputTokens = positive(counts.outputTokens);
    metadata.cacheCreationInputTokens = positive(counts.cacheCreationInputTokens);
    metadata.cacheReadInputTokens = positive(counts.cacheReadInputTokens);
}

// A call without an id gets a fresh UUID, so two calls of the same tool stay distinct. Ask once
// per call and keep the result, because asking again gives a different id.
QString toolCallID(const QString& providerID)
{
    return providerID.isEmpty() ? uuidText(QUuid::createUuid()) : providerID;
}

QCoro::Task<AssistantMessage> anthropicResponse(QByteArray body, QDateTime startTime, QString modelName,
                                                ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad Anthropic response"_s;
    // The view points into body, which is a by-value parameter and so lives in the coroutine's
    // frame across each co_await below.
    const JsonView view = parsedView(body, badResponse);
    const JsonNode root = view.root();
    const JsonNode content = root["content"_L1];
    // An empty list is accepted here; it leads to the empty-answer text and not to a decoding
    // error.
    if (!isListOfObjects(content))
        throw AssistantServiceError::decodingError(badResponse);

    DecodedReply reply;
    // Calls are decoded one after another, so they keep the order of their blocks. Blocks of other
    // types, such as thinking, add nothing.
    for (const JsonNode block : content) {
        const JsonNode type = block["type"_L1];
        if (type.equals("text"_L1)) {
            reply.text += block["text"_L1].text().value_or(QString());
        } else if (type.equals("tool_use"_L1)) {
            const std::optional<QString> name = block["name"_L1].text();
            // A call without a name or without an object as input is passed over; the rest of the
            // answer is still used.
            if (!name || !block["input"_L1].isObject())
                continue;
            reply.toolCalls.append(co_await finishedCall(toolCallID(block["id"_L1].text().value_or(QString())), *name,
                                                         argumentsText(block["input"_L1]), &decodeArguments));
        }
    }
    if (const std::optional<QString> stop = stopText(root["stop_reason"_L1])) {
        reply.stopReason = stopReasonFromProvider(ProviderFamily::anthropic, *stop);
        reply.providerStopReason = *stop;
        reply.emptyReason = anthropicRefusal(*stop, root["stop_details"_L1]);
    }

    StreamingMetrics counts;
    readAnthropicUsage(root["usage"_L1], counts);
    MessageMetadata metadata;
    setTokenUsage(metadata, counts);
    // An Anthropic answer always states its total, 0 included.
    metadata.tokensUsed = metadata.tokensUsed.value_or(0);
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "Anthropic non-streaming response had no text or tool calls — model: %s", modelName);
}

QCoro::Task<AssistantMessage> geminiResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad Gemini response"_s;
    const JsonView view = parsedView(body, badResponse);
    const JsonNode root = view.root();
    // A blocked prompt comes without candidates; anything else needs its first.
    const JsonNode candidates = root["candidates"_L1];
    const bool blocked = isPromptBlock(root["promptFeedback"_L1]);
    // Without a block there must be a list of objects that includes candidate 0; [{"index":1}]
    // alone is a decoding error.
    if (!(candidates.isArray() && isListOfObjects(candidates) && firstChoice(candidates).isObject()) && !blocked)
        throw AssistantServiceError::decodingError(badResponse);
    if (errorObject(root).isValid())
        throw streamError(ProviderFamily::gemini, root);

    // A whole answer reads as one chunk of a stream.
    ProviderStreamState state;
    // Left empty: the results are read from the state afterwards, so nobody needs to be told on
    // the way.
    const ProviderStreamCallbacks callbacks;
    co_await geminiStreamChunk(root, &state, &callbacks, &decodeArguments);
    // Closes a call whose last part still said it would continue, since no further chunk will
    // come. With no open call it does nothing.
    co_await finishGeminiToolCall(&state, &callbacks, &decodeArguments);
    DecodedReply reply{state.replyText, state.completedToolCalls, state.stopReason, state.providerStopReason,
                       state.emptyReason};
    MessageMetadata metadata;
    setTokenUsage(metadata, state.metrics);
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "Google non-streaming response had no text or tool calls — model: %s", modelName);
}

QCoro::Task<AssistantMessage> openAIResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad response"_s;
    const JsonView view = parsedView(body, badResponse);
    const JsonNode root = view.root();
    const JsonNode choice = firstChoice(root["choices"_L1]);
    const JsonNode message = choice["message"_L1];
    // An empty "choices" list also fails here, because firstChoice finds nothing and there is no
    // message object.
    if (!isListOfObjects(root["choices"_L1]) || !message.isObject())
        throw AssistantServiceError::decodingError(badResponse);

    DecodedReply reply;
    reply.text = contentText(message["content"_L1]);
    // A refusal has a member of its own. Adding it to the text shows the reader the model's words
    // in place of the empty-answer explanation.
    if (const std::optional<QString> refusal = message["refusal"_L1].text())
        reply.text += *refusal;
    for (const JsonNode call : message["tool_calls"_L1]) {
        const JsonNode function = call["function"_L1];
        // Some servers send placeholders with an empty name; a call
        // without a name names no tool to run.
        const std::optional<QString> name = function["name"_L1].text();
        if (!name || name->isEmpty())
            continue;
        // A call without arguments is still a call, so the decoder gets an empty object's text.
        const QString arguments = openAIArgumentsText(function["arguments"_L1]).value_or(u"{}"_s);
        reply.toolCalls.append(co_await finishedCall(toolCallID(call["id"_L1].text().value_or(QString())), *name,
                                                     arguments, &decodeArguments));
    }
    if (const std::optional<QString> name = message["function_call"_L1]["name"_L1].text(); name && !name->isEmpty()) {
        const QString arguments = openAIArgumentsText(message["function_call"_L1]["arguments"_L1]).value_or(u"{}"_s);
        // The older form carries no id, so toolCallID makes one.
        reply.toolCalls.append(co_await finishedCall(toolCallID(QString()), *name, arguments, &decodeArguments));
    }
    if (const std::optional<QString> stop = stopText(choice["finish_reason"_L1])) {
        reply.stopReason = stopReasonFromProvider(ProviderFamily::openAICompatible, *stop);
        reply.providerStopReason = *stop;
    }

    // Counts as reported, 0 included; a negative one is absent.
    MessageMetadata metadata;
    // setTokenUsage is not used here because it would turn a reported 0 into an absent count.
    const JsonNode usage = root["usage"_L1];
    metadata.inputTokens = tokenCount(usage["prompt_tokens"_L1]);
    metadata.outputTokens = tokenCount(usage["completion_tokens"_L1]);
    metadata.tokensUsed = tokenCount(usage["total_tokens"_L1]);
    // The provider's own total wins. Without one, 30 prompt and 12 completion tokens give 42, and
    // a missing side counts as 0.
    if (!metadata.tokensUsed && (metadata.inputTokens || metadata.outputTokens))
        metadata.tokensUsed = saturatingSum(metadata.inputTokens.value_or(0), metadata.outputTokens.value_or(0));
    const std::optional<qint64> cached = tokenCount(usage["prompt_tokens_details"_L1]["cached_tokens"_L1]);
    // Unlike the counts above, a cached count of 0 is left out.
    if (cached && *cached > 0)
        metadata.cacheReadInputTokens = cached;
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "OpenAI non-streaming response had no text or tool calls — model: %s", modelName);
}

// Body and decoder move into the chosen coroutine, which owns them until it is done. The OpenAI
// case leaves the switch so that the function ends in a co_return whatever the family.
QCoro::Task<AssistantMessage> decodeResponse(ModelProvider provider, QByteArray body, QDateTime startTime,
                                             QString modelName, ToolArgumentDecoder decodeArguments)
{
    switch (providerFamily(provider)) {
    case ProviderFamily::anthropic:
        co_return co_await anthropicResponse(std::move(body), startTime, modelName, std::move(decodeArguments));
    case ProviderFamily::gemini:
        co_return co_await geminiResponse(std::move(body), startTime, modelName, std::move(decodeArguments));
    case ProviderFamily::openAICompatible:
        break;
    }
    co_return co_await openAIResponse(std::move(body), startTime, modelName, std::move(decodeArguments));
}

// Handles one event; types not named below, such as ping, change nothing. The event's text, the
// state, the callbacks and the decoder must all outlive the returned task, because a block's end
// may suspend in the decoder.
QCoro::Task<void> anthropicStreamEvent(JsonNode event, ProviderStreamState* state,
                                       const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments)
{
    const JsonNode type = event["type"_L1];
    if (!type.isString())
        co_return;
    // Blocks are told apart by this index: it ties an argument fragment and a block's end to the
    // tool call begun under the same number.
    const qint64 index = event["index"_L1].integer().value_or(0);

    if (type.equals("content_block_delta"_L1)) {
        const JsonNode delta = event["delta"_L1];
        const JsonNode deltaType = delta["type"_L1];
        if (deltaType.equals("text_delta"_L1)) {
            if (const std::optional<QString> text = delta["text"_L1].text())
                textDelta(state, callbacks, *text);
        } else if (deltaType.equals("input_json_delta"_L1)) {
            const std::optional<QString> fragment = delta["partial_json"_L1].text();
            const auto entry = state->anthropicPartials.find(index);
            // Fragments for a block that did not begin as a named tool call have no entry and are
            // dropped.
            if (fragment && entry != state->anthropicPartials.end())
                entry->second.argumentText += *fragment;
        }
    } else if (type.equals("content_block_start"_L1)) {
        const JsonNode block = event["content_block"_L1];
        const std::optional<QString> name = block["name"_L1].text();
        if (block["type"_L1].equals("tool_use"_L1) && name) {
            // The input may come whole here, or as fragments that replace it.
            const JsonNode input = block["input"_L1];
            state->anthropicPartials[index] =
                PartialToolCall{block["id"_L1].text().value_or(QString()), *name, QString(),
                                input.isObject() ? QString::fromUtf8(input.raw()) : QString()};
        } else if (block["type"_L1].equals("text"_L1)) {
            // The text at a block's start is often empty; skipping it keeps it from being counted
            // as a chunk or timed as the first token.
            if (const std::optional<QString> text = block["text"_L1].text(); text && !text->isEmpty())
                textDelta(state, callbacks, *text);
        }
    } else if (type.equals("content_block_stop"_L1)) {
        const auto entry = state->anthropicPartials.find(index);
        if (entry != state->anthropicPartials.end()) {
            // Copied and erased before the co_await, so no iterator into the map is held while the
            // decoder may be suspended.
            const PartialToolCall partial = entry->second;
            state->anthropicPartials.erase(index);
            // Any fragment outweighs the input given at the start. A start of {} followed by {"q":
            // and "x"} gives {"q":"x"}; with no fragments the start's {} is used.
            const QString& arguments = partial.argumentText.isEmpty() ? partial.startArguments : partial.argumentText;
            const ToolCall call = co_await finishedCall(toolCallID(partial.id), partial.name, arguments, decodeArguments);
            toolCallReady(state, callbacks, call);
        }
    } else if (type.equals("message_start"_L1)) {
        readAnthropicUsage(event["message"_L1]["usage"_L1], state->metrics);
    } else if (type.equals("message_delta"_L1)) {
        // Its usage is the running total: with server tools the input grows too.
        readAnthropicUsage(event["usage"_L1], state->metrics);
        const JsonNode delta = event["delta"_L1];
        if (const std::optional<QString> stop = stopText(delta["stop_reason"_L1])) {
            state->stopReason = stopReasonFromProvider(ProviderFamily::anthropic, *stop);
            state->providerStopReason = *stop;
            state->emptyReason = anthropicRefusal(*stop, delta["stop_details"_L1]);
            // A stop reason already counts as the end, so a stream cut off before message_stop is
            // still seen as complete.
            state->sawEndOfMessage = true;
        }
    } else if (type.equals("message_stop"_L1)) {
        state->sawEndOfMessage = true;
    } else if (type.equals("error"_L1)) {
        // Text and calls gathered so far stay in the state; only the rest of the stream is given
        // up.
        throw streamError(ProviderFamily::anthropic, event);
    }
}

QCoro::Task<void> geminiStreamChunk(JsonNode chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments)
{
    if (errorObject(chunk).isValid())
        throw streamError(ProviderFamily::gemini, chunk);
    // Read before the checks below, since a chunk may bring usage and no candidate.
    readGeminiUsage(chunk["usageMetadata"_L1], state->metrics);
    const JsonNode feedback = chunk["promptFeedback"_L1];
    if (isPromptBlock(feedback)) {
        const QString reason = feedback["blockReason"_L1].text().value_or(QString());
        const QString message = feedback["blockReasonMessage"_L1].text().value_or(QString());
        // Reason and message are each optional: with both, the text reads "prompt blocked
        // (SAFETY): " followed by the message.
        state->emptyReason = u"prompt blocked"_s + (reason.isEmpty() ? QString() : u" ("_s + reason + u')')
                             + (message.isEmpty() ? QString() : u": "_s + message);
        state->stopReason = StopReason::contentFilter;
        state->providerStopReason = reason;
        state->sawEndOfMessage = true;
    }
    const JsonNode candidate = firstChoice(chunk["candidates"_L1]);
    if (!candidate.isObject())
        co_return;
    if (const std::optional<QString> stop = stopText(candidate["finishReason"_L1])) {
        state->stopReason = stopReasonFromProvider(ProviderFamily::gemini, *stop);
        state->providerStopReason = *stop;
        // The message is joined to the provider's reason, so an empty answer can quote both.
        if (const std::optional<QString> message = candidate["finishMessage"_L1].text(); message && !message->isEmpty())
            state->providerStopReason += u": "_s + *message;
        // Does not return: the chunk that names the finish reason may also carry the last parts,
        // which are read below.
        state->sawEndOfMessage = true;
    }
    const JsonNode parts = candidate["content"_L1]["parts"_L1];
    for (const JsonNode part : parts) {
        if (!part.isObject())
            continue;
        // A thought summary is the model's reasoning, not its reply.
        const std::optional<QString> text = part["text"_L1].text();
        if (text && part["thought"_L1].boolean() != std::optional<bool>(true))
            textDelta(state, callbacks, *text);
        const JsonNode functionCall = part["functionCall"_L1];
        if (!functionCall.isObject())
            continue;
        // A call comes whole, or begins with its name and "willContinue",
        // takes its arguments in pieces, and ends with a part that does not
        // continue.
        if (const std::optional<QString> name = functionCall["name"_L1].text()) {
            // The state holds one open call, so a new name first closes the call before it;
            // otherwise that call would be overwritten and lost.
            co_await finishGeminiToolCall(state, callbacks, decodeArguments);
            state->geminiPartial = PartialToolCall{functionCall["id"_L1].text().value_or(QString()), *name, QString()};
            // Kept as an object, not as text, because pieces that follow set values inside it.
            // Missing arguments start as an empty object.
            state->geminiPartialArguments = QJsonDocument::fromJson(argumentsText(functionCall["args"_L1]).toUtf8()).object();
            state->geminiGrowingPath.clear();
        }
        for (const JsonNode piece : functionCall["partialArgs"_L1])
            applyArgumentPiece(state, piece);
        // A call that comes whole lacks this flag and is finished in the same part that began it.
        if (functionCall["willContinue"_L1].boolean() != std::optional<bool>(true))
            co_await finishGeminiToolCall(state, callbacks, decodeArguments);
    }
}

QCoro::Task<void> finishGeminiToolCall(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments)
{
    // Lets callers finish without asking whether a call is open.
    if (!state->geminiPartial)
        co_return;
    // The call is taken out of the state before the co_await, so the state is already clear while
    // the decoder runs and the call cannot be delivered twice.
    const PartialToolCall partial = *state->geminiPartial;
    const QString arguments = compactText(state->geminiPartialArguments);
    state->geminiPartial.reset();
    state->geminiPartialArguments = QJsonObject();
    state->geminiGrowingPath.clear();
    const ToolCall call = co_await finishedCall(toolCallID(partial.id), partial.name, arguments, decodeArguments);
    toolCallReady(state, callbacks, call);
}

// Not a coroutine: it only gathers fragments, and the decoding waits for finishOpenAIToolCalls. A
// finish reason here therefore does not mean the tool calls have been delivered.
void openAIStreamChunk(JsonNode chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks)
{
    if (errorObject(chunk).isValid())
        throw streamError(ProviderFamily::openAICompatible, chunk);
    // Has to come before the choice is looked up, because the chunk that carries the usage may
    // have an empty "choices" list.
    const JsonNode usage = chunk["usage"_L1];
    if (usage.isObject()) {
        assignIfCount(state->metrics.inputTokens, usage["prompt_tokens"_L1]);
        assignIfCount(state->metrics.outputTokens, usage["completion_tokens"_L1]);
        assignIfCount(state->metrics.cacheReadInputTokens, usage["prompt_tokens_details"_L1]["cached_tokens"_L1]);
    }
    // Choice 0 only: one is asked for, and a server answering n > 1 sends the others too.
    const JsonNode choice = firstChoice(chunk["choices"_L1]);
    if (!choice.isObject())
        return;
    if (const std::optional<QString> finish = stopText(choice["finish_reason"_L1])) {
        state->stopReason = stopReasonFromProvider(ProviderFamily::openAICompatible, *finish);
        state->providerStopReason = *finish;
        state->sawEndOfMessage = true;
    }
    const JsonNode delta = choice["delta"_L1];
    if (!delta.isObject())
        return;
    const JsonNode content = delta["content"_L1];
    if (content.isString()) {
        textDelta(state, callbacks, content.text().value_or(QString()));
    } else if (content.isArray()) {
        // A list of thinking parts alone gives no text and must not count as a chunk of the reply.
        if (const QString text = contentText(content); !text.isEmpty())
            textDelta(state, callbacks, text);
    }
    // Most deltas hold text alone.
    if (delta.size() == (content.isValid() ? 1u : 0u))
        return;
    if (const std::optional<QString> refusal = delta["refusal"_L1].text(); refusal && !refusal->isEmpty())
        textDelta(state, callbacks, *refusal);
    // The older single "function_call" is one call of its own.
    const JsonNode legacy = delta["function_call"_L1];
    if (legacy.isObject()) {
        const auto found = state->openAIIndexSlots.find(kLegacyCallIndex);
        const std::optional<QString> name = legacy["name"_L1].text();
        // The first named piece begins the call; a name repeated later begins no second one.
        if (found == state->openAIIndexSlots.end() && name && !name->isEmpty()) {
            state->openAIPartials.append(PartialToolCall{QString(), *name, QString()});
            state->openAIIndexSlots[kLegacyCallIndex] = state->openAIPartials.size() - 1;
        }
        // Looked up again because the entry may have just been added. Arguments that come before
        // any name find no entry and are dropped.
        if (const auto slot = state->openAIIndexSlots.find(kLegacyCallIndex); slot != state->openAIIndexSlots.end())
            state->openAIPartials[slot->second].argumentText += openAIArgumentsText(legacy["arguments"_L1]).value_or(QString());
    }
    const JsonNode toolCalls = delta["tool_calls"_L1];
    if (!isListOfObjects(toolCalls))
        return;
    // The slots this chunk touched, in list order, for openAICallSlot to place the bare fragments
    // of the next chunk.
    QList<qsizetype> group;
    qsizetype position = 0;
    for (const JsonNode call : toolCalls) {
        const qsizetype slot = openAICallSlot(call, position++, *state);
        if (slot < 0)
            continue;
        // Taken after openAICallSlot, which may append and so move the list's elements.
        PartialToolCall& partial = state->openAIPartials[slot];
        const JsonNode function = call["function"_L1];
        // The first id stays, and so does the first name below, so a server that repeats them in
        // each chunk does no harm.
        if (const std::optional<QString> id = call["id"_L1].text(); id && partial.id.isEmpty())
            partial.id = *id;
        if (const std::optional<QString> name = function["name"_L1].text(); name && partial.name.isEmpty())
            partial.name = *name;
        // Fragments are joined in order of arrival and need not be valid JSON on their own: {"ci
        // and ty":"Oslo"} become {"city":"Oslo"}.
        if (const std::optional<QString> fragment = openAIArgumentsText(function["arguments"_L1]))
            partial.argumentText += *fragment;
        group.append(slot);
    }
    // A list in which no fragment found its call leaves the earlier group in force.
    if (!group.isEmpty())
        state->openAILastGroup = group;
}

namespace {

// A JSON object's text held by a view for the length of one decoder call.
struct ParsedObject {
    // Must stay declared before the view, which points into it: members are built in this order
    // and destroyed in reverse.
    QByteArray text;
    JsonView view;

    explicit ParsedObject(const QJsonObject& object) : text(QJsonDocument(object).toJson(QJsonDocument::Compact))
    {
        view.parse(text);
    }
};

} // namespace

QCoro::Task<void> anthropicStreamEvent(QJsonObject event, ProviderStreamState* state,
                                       const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments)
{
    // Lives in this coroutine's frame until the inner task is done. Returning the inner task
    // without awaiting it would destroy the text while its nodes are still in use.
    const ParsedObject parsed(event);
    co_await anthropicStreamEvent(parsed.view.root(), state, callbacks, decodeArguments);
}

QCoro::Task<void> geminiStreamChunk(QJsonObject chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments)
{
    // Held across the co_await for the same reason as in the Anthropic overload.
    const ParsedObject parsed(chunk);
    co_await geminiStreamChunk(parsed.view.root(), state, callbacks, decodeArguments);
}

void openAIStreamChunk(const QJsonObject& chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks)
{
    const ParsedObject parsed(chunk);
    openAIStreamChunk(parsed.view.root(), state, callbacks);
}

// Call it once, after the last chunk. The partial calls are left in the state, so a second run
// would decode and report them again.
QCoro::Task<void> finishOpenAIToolCalls(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks,
                                        const ToolArgumentDecoder* decodeArguments)
{
    // Works on a copy, so a change to the state's list while the decoder is suspended cannot
    // disturb the loop. Calls are reported in the order they began.
    const QList<PartialToolCall> partials = state->openAIPartials;
    for (const PartialToolCall& partial : partials) {
        // A call whose chunks carried an id but never a name.
        if (partial.name.isEmpty())
            continue;
        // A call that streamed no arguments passes an empty text to the decoder, where a whole
        // answer passes "{}".
        const ToolCall call =
            co_await finishedCall(toolCallID(partial.id), partial.name, partial.argumentText, decodeArguments);
        toolCallReady(state, callbacks, call);
    }
}

} // namespace ProviderResponseDecoder
