#include "providers/ProviderResponseDecoder.h"

#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "providers/ProviderHttpErrors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <cmath>

using namespace Qt::StringLiterals;

namespace ProviderResponseDecoder {

namespace {

std::optional<QString> textOf(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

bool isListOfObjects(const QJsonValue& value)
{
    if (!value.isArray())
        return false;
    const QJsonArray list = value.toArray();
    return std::all_of(list.begin(), list.end(), [](const QJsonValue& element) { return element.isObject(); });
}

QString compactText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The reply structure of a whole answer, before usage and metadata.
struct DecodedReply {
    QString text;
    QList<ToolCall> toolCalls;
    std::optional<StopReason> stopReason;
};

QCoro::Task<ToolCall> finishedCall(QString id, QString name, QString argumentText,
                                   const ToolArgumentDecoder* decodeArguments)
{
    ToolValueObject arguments = co_await (*decodeArguments)(name, argumentText);
    co_return ToolCall{id, name, std::move(arguments)};
}

AssistantMessage messageFrom(DecodedReply reply, MessageMetadata metadata, const QDateTime& startTime,
                             const char* emptyLogLine, const QString& modelName)
{
    if (reply.text.isEmpty() && reply.toolCalls.isEmpty()) {
        qCCritical(lcAssistant, emptyLogLine, qUtf8Printable(modelName));
        reply.text = QString::fromLatin1(kEmptyResponsePlaceholder);
    }
    AssistantMessage message = AssistantMessage::make(MessageRole::assistant, reply.text);
    if (!reply.toolCalls.isEmpty())
        message.toolCalls = reply.toolCalls;
    metadata.modelUsed = modelName;
    metadata.latencyMs = double(startTime.msecsTo(message.timestamp));
    if (reply.stopReason)
        metadata.stopReason = toString(*reply.stopReason);
    message.metadata = metadata;
    return message;
}

QJsonObject parsedObject(const QByteArray& body, const QString& errorText)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw AssistantServiceError::decodingError(errorText);
    return document.object();
}

std::optional<QJsonObject> firstObject(const QJsonValue& list)
{
    if (!list.isArray() || list.toArray().isEmpty())
        return std::nullopt;
    const QJsonValue first = list.toArray().first();
    if (!first.isObject())
        return std::nullopt;
    return first.toObject();
}

// Text delta: the reply grows, a chunk is counted, the first token timed.
void textDelta(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks, const QString& delta)
{
    state->replyText += delta;
    state->metrics.outputChunksSoFar += 1;
    if (!state->metrics.firstTokenTime)
        state->metrics.firstTokenTime = QDateTime::currentDateTimeUtc();
    if (callbacks->textDelta)
        callbacks->textDelta(delta);
}

void toolCallReady(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks, const ToolCall& call)
{
    state->completedToolCalls.append(call);
    if (callbacks->toolCallReady)
        callbacks->toolCallReady(call);
}

void assignIfInteger(qint64& field, JsonNode value)
{
    if (const std::optional<qint64> number = value.integer())
        field = *number;
}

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
    return QString::fromUtf8(arguments.raw());
}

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

bool isHttpStatus(qint64 status)
{
    return status >= 400 && status <= 599;
}

} // namespace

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
        for (const char* key : {"code", "status", "type"}) {
            if (const int mapped = statusForErrorText(details[QLatin1StringView(key)].text().value_or(QString()))) {
                status = mapped;
                break;
            }
        }
        break;
    }
    }
    return providerStatusError(status, payload.raw().toByteArray());
}

QCoro::Task<AssistantMessage> anthropicResponse(QByteArray body, QDateTime startTime, QString modelName,
                                                ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad Anthropic response"_s;
    const QJsonObject root = parsedObject(body, badResponse);
    const QJsonValue content = root.value("content"_L1);
    if (!isListOfObjects(content))
        throw AssistantServiceError::decodingError(badResponse);

    DecodedReply reply;
    for (const QJsonValue& value : content.toArray()) {
        const QJsonObject block = value.toObject();
        const QString type = block.value("type"_L1).toString();
        if (type == u"text"_s) {
            reply.text += block.value("text"_L1).toString();
        } else if (type == u"tool_use"_s) {
            const std::optional<QString> id = textOf(block.value("id"_L1));
            const std::optional<QString> name = textOf(block.value("name"_L1));
            if (!id || !name || !block.value("input"_L1).isObject())
                continue;
            reply.toolCalls.append(
                co_await finishedCall(*id, *name, compactText(block.value("input"_L1).toObject()), &decodeArguments));
        }
    }
    if (const std::optional<QString> stop = textOf(root.value("stop_reason"_L1)))
        reply.stopReason = stopReasonFromProvider(ProviderFamily::anthropic, *stop);

    const QJsonObject usage = root.value("usage"_L1).toObject();
    const qint64 input = wholeNumber(usage.value("input_tokens"_L1)).value_or(0);
    const qint64 output = wholeNumber(usage.value("output_tokens"_L1)).value_or(0);
    const qint64 cacheCreation = wholeNumber(usage.value("cache_creation_input_tokens"_L1)).value_or(0);
    const qint64 cacheRead = wholeNumber(usage.value("cache_read_input_tokens"_L1)).value_or(0);
    MessageMetadata metadata;
    metadata.tokensUsed = input + output;
    if (input > 0)
        metadata.inputTokens = input;
    if (output > 0)
        metadata.outputTokens = output;
    if (cacheCreation > 0)
        metadata.cacheCreationInputTokens = cacheCreation;
    if (cacheRead > 0)
        metadata.cacheReadInputTokens = cacheRead;
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "Anthropic non-streaming response had no text or tool calls — model: %s", modelName);
}

QCoro::Task<AssistantMessage> geminiResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad Gemini response"_s;
    const QJsonObject root = parsedObject(body, badResponse);
    const QJsonValue candidates = root.value("candidates"_L1);
    const std::optional<QJsonObject> candidate = firstObject(candidates);
    if (!candidate || !isListOfObjects(candidates))
        throw AssistantServiceError::decodingError(badResponse);
    const QJsonValue parts = candidate->value("content"_L1).toObject().value("parts"_L1);
    if (!candidate->value("content"_L1).isObject() || !isListOfObjects(parts))
        throw AssistantServiceError::decodingError(badResponse);

    DecodedReply reply;
    for (const QJsonValue& value : parts.toArray()) {
        const QJsonObject part = value.toObject();
        if (const std::optional<QString> text = textOf(part.value("text"_L1)))
            reply.text += *text;
        const QJsonObject functionCall = part.value("functionCall"_L1).toObject();
        if (const std::optional<QString> name = textOf(functionCall.value("name"_L1))) {
            reply.toolCalls.append(co_await finishedCall(uuidText(QUuid::createUuid()), *name,
                                                         compactText(functionCall.value("args"_L1).toObject()),
                                                         &decodeArguments));
        }
    }
    if (const std::optional<QString> stop = textOf(candidate->value("finishReason"_L1)))
        reply.stopReason = stopReasonFromProvider(ProviderFamily::gemini, *stop);

    MessageMetadata metadata;
    if (const std::optional<qint64> total = wholeNumber(root.value("usageMetadata"_L1).toObject().value("totalTokenCount"_L1)))
        metadata.tokensUsed = *total;
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "Google non-streaming response had no text or tool calls — model: %s", modelName);
}

QCoro::Task<AssistantMessage> openAIResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments)
{
    const QString badResponse = u"Bad response"_s;
    const QJsonObject root = parsedObject(body, badResponse);
    const QJsonValue choices = root.value("choices"_L1);
    const std::optional<QJsonObject> choice = firstObject(choices);
    if (!choice || !isListOfObjects(choices) || !choice->value("message"_L1).isObject())
        throw AssistantServiceError::decodingError(badResponse);
    const QJsonObject message = choice->value("message"_L1).toObject();

    DecodedReply reply;
    reply.text = textOf(message.value("content"_L1)).value_or(QString());
    const QJsonValue toolCalls = message.value("tool_calls"_L1);
    if (isListOfObjects(toolCalls)) {
        for (const QJsonValue& value : toolCalls.toArray()) {
            const QJsonObject call = value.toObject();
            const std::optional<QString> id = textOf(call.value("id"_L1));
            const QJsonObject function = call.value("function"_L1).toObject();
            const std::optional<QString> name = textOf(function.value("name"_L1));
            if (!id || !call.value("function"_L1).isObject() || !name)
                continue;
            const QString arguments = textOf(function.value("arguments"_L1)).value_or(u"{}"_s);
            reply.toolCalls.append(co_await finishedCall(*id, *name, arguments, &decodeArguments));
        }
    }
    if (const std::optional<QString> stop = textOf(choice->value("finish_reason"_L1)))
        reply.stopReason = stopReasonFromProvider(ProviderFamily::openAICompatible, *stop);

    MessageMetadata metadata;
    const QJsonObject usage = root.value("usage"_L1).toObject();
    metadata.tokensUsed = wholeNumber(usage.value("total_tokens"_L1));
    metadata.inputTokens = wholeNumber(usage.value("prompt_tokens"_L1));
    metadata.outputTokens = wholeNumber(usage.value("completion_tokens"_L1));
    const std::optional<qint64> cached =
        wholeNumber(usage.value("prompt_tokens_details"_L1).toObject().value("cached_tokens"_L1));
    if (cached && *cached > 0)
        metadata.cacheReadInputTokens = cached;
    co_return messageFrom(std::move(reply), metadata, startTime,
                          "OpenAI non-streaming response had no text or tool calls — model: %s", modelName);
}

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

QCoro::Task<void> anthropicStreamEvent(JsonNode event, ProviderStreamState* state,
                                       const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments)
{
    const JsonNode type = event["type"_L1];
    if (!type.isString())
        co_return;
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
            if (fragment && entry != state->anthropicPartials.end())
                entry->second.argumentText += *fragment;
        }
    } else if (type.equals("content_block_start"_L1)) {
        const JsonNode block = event["content_block"_L1];
        const std::optional<QString> id = block["id"_L1].text();
        const std::optional<QString> name = block["name"_L1].text();
        if (block["type"_L1].equals("tool_use"_L1) && id && name)
            state->anthropicPartials[index] = PartialToolCall{*id, *name, QString()};
    } else if (type.equals("content_block_stop"_L1)) {
        const auto entry = state->anthropicPartials.find(index);
        if (entry != state->anthropicPartials.end()) {
            const PartialToolCall partial = entry->second;
            const ToolCall call = co_await finishedCall(partial.id, partial.name, partial.argumentText, decodeArguments);
            state->anthropicPartials.erase(index);
            toolCallReady(state, callbacks, call);
        }
    } else if (type.equals("message_start"_L1)) {
        const JsonNode usage = event["message"_L1]["usage"_L1];
        assignIfInteger(state->metrics.inputTokens, usage["input_tokens"_L1]);
        assignIfInteger(state->metrics.cacheCreationInputTokens, usage["cache_creation_input_tokens"_L1]);
        assignIfInteger(state->metrics.cacheReadInputTokens, usage["cache_read_input_tokens"_L1]);
    } else if (type.equals("message_delta"_L1)) {
        assignIfInteger(state->metrics.outputTokens, event["usage"_L1]["output_tokens"_L1]);
        if (const std::optional<QString> stop = event["delta"_L1]["stop_reason"_L1].text()) {
            state->stopReason = stopReasonFromProvider(ProviderFamily::anthropic, *stop);
            state->sawEndOfMessage = true;
        }
    } else if (type.equals("message_stop"_L1)) {
        state->sawEndOfMessage = true;
    } else if (type.equals("error"_L1)) {
        throw streamError(ProviderFamily::anthropic, event);
    }
}

QCoro::Task<void> geminiStreamChunk(JsonNode chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments)
{
    if (chunk.contains("error"_L1))
        throw streamError(ProviderFamily::gemini, chunk);
    const JsonNode usage = chunk["usageMetadata"_L1];
    if (usage.isObject()) {
        assignIfInteger(state->metrics.inputTokens, usage["promptTokenCount"_L1]);
        assignIfInteger(state->metrics.outputTokens, usage["candidatesTokenCount"_L1]);
    }
    const JsonNode candidate = chunk["candidates"_L1].first();
    if (!candidate.isObject())
        co_return;
    if (const std::optional<QString> stop = candidate["finishReason"_L1].text()) {
        state->stopReason = stopReasonFromProvider(ProviderFamily::gemini, *stop);
        state->sawEndOfMessage = true;
    }
    const JsonNode parts = candidate["content"_L1]["parts"_L1];
    for (const JsonNode part : parts) {
        if (!part.isObject())
            continue;
        if (const std::optional<QString> text = part["text"_L1].text())
            textDelta(state, callbacks, *text);
        const JsonNode functionCall = part["functionCall"_L1];
        if (const std::optional<QString> name = functionCall["name"_L1].text()) {
            const ToolCall call = co_await finishedCall(uuidText(QUuid::createUuid()), *name,
                                                        argumentsText(functionCall["args"_L1]), decodeArguments);
            toolCallReady(state, callbacks, call);
        }
    }
}

void openAIStreamChunk(JsonNode chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks)
{
    if (chunk.contains("error"_L1))
        throw streamError(ProviderFamily::openAICompatible, chunk);
    const JsonNode usage = chunk["usage"_L1];
    if (usage.isObject()) {
        assignIfInteger(state->metrics.inputTokens, usage["prompt_tokens"_L1]);
        assignIfInteger(state->metrics.outputTokens, usage["completion_tokens"_L1]);
        assignIfInteger(state->metrics.cacheReadInputTokens, usage["prompt_tokens_details"_L1]["cached_tokens"_L1]);
    }
    const JsonNode choice = chunk["choices"_L1].first();
    if (!choice.isObject())
        return;
    if (const std::optional<QString> finish = choice["finish_reason"_L1].text()) {
        state->stopReason = stopReasonFromProvider(ProviderFamily::openAICompatible, *finish);
        state->sawEndOfMessage = true;
    }
    const JsonNode delta = choice["delta"_L1];
    if (!delta.isObject())
        return;
    if (const std::optional<QString> content = delta["content"_L1].text())
        textDelta(state, callbacks, *content);
    const JsonNode toolCalls = delta["tool_calls"_L1];
    if (!isListOfObjects(toolCalls))
        return;
    for (const JsonNode call : toolCalls) {
        const qint64 index = call["index"_L1].integer().value_or(0);
        const JsonNode function = call["function"_L1];
        if (const std::optional<QString> id = call["id"_L1].text())
            state->openAIPartials[index] = PartialToolCall{*id, function["name"_L1].text().value_or(QString()), {}};
        const std::optional<QString> fragment = function["arguments"_L1].text();
        const auto entry = state->openAIPartials.find(index);
        if (fragment && entry != state->openAIPartials.end())
            entry->second.argumentText += *fragment;
    }
}

namespace {

// A JSON object's text held by a view for the length of one decoder call.
struct ParsedObject {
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
    const ParsedObject parsed(event);
    co_await anthropicStreamEvent(parsed.view.root(), state, callbacks, decodeArguments);
}

QCoro::Task<void> geminiStreamChunk(QJsonObject chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments)
{
    const ParsedObject parsed(chunk);
    co_await geminiStreamChunk(parsed.view.root(), state, callbacks, decodeArguments);
}

void openAIStreamChunk(const QJsonObject& chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks)
{
    const ParsedObject parsed(chunk);
    openAIStreamChunk(parsed.view.root(), state, callbacks);
}

QCoro::Task<void> finishOpenAIToolCalls(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks,
                                        const ToolArgumentDecoder* decodeArguments)
{
    // std::map walks its keys in ascending order.
    const std::map<qint64, PartialToolCall> partials = state->openAIPartials;
    for (const auto& [index, partial] : partials) {
        const ToolCall call = co_await finishedCall(partial.id, partial.name, partial.argumentText, decodeArguments);
        toolCallReady(state, callbacks, call);
    }
}

} // namespace ProviderResponseDecoder
