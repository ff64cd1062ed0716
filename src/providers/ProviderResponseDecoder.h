#pragma once

#include "providers/AssistantServiceError.h"
#include "conversation/AssistantMessage.h"
#include "conversation/StreamingEvent.h"
#include "core/JsonView.h"
#include "providers/ProviderFamily.h"
#include "providers/StopReason.h"
#include "providers/ToolArgumentDecoder.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <optional>

// A tool call still being received in a stream.
struct PartialToolCall {
    QString id;
    QString name;
    QString argumentText;  // the argument JSON as received so far
    // Arguments given whole when the call began (Anthropic's
    // content_block_start "input"), used when no fragment follows.
    QString startArguments = {};

    bool operator==(const PartialToolCall&) const = default;
};

// Everything one streamed model call has received so far. Created empty
// before the first event; the decoders grow it.
struct ProviderStreamState {
    QString replyText;
    QList<ToolCall> completedToolCalls;                     // Anthropic and Gemini, in finishing order
    std::map<qint64, PartialToolCall> anthropicPartials;   // by content-block index
    QList<PartialToolCall> openAIPartials;                  // in the order they began
    std::map<qint64, qsizetype> openAIIndexSlots;          // tool-call index → place in openAIPartials
    QList<qsizetype> openAILastGroup;                      // the calls the last tool-call list named, by position
    // A Gemini call whose arguments arrive in pieces ("willContinue" with
    // "partialArgs"), the arguments so far, and the path of a string value
    // still growing.
    std::optional<PartialToolCall> geminiPartial;
    QJsonObject geminiPartialArguments;
    QString geminiGrowingPath;
    StreamingMetrics metrics;
    // The provider's stop or finish reason, when one came, and its own
    // text (with the provider's finish message, when it gave one).
    std::optional<StopReason> stopReason;
    QString providerStopReason;
    // Why the answer holds nothing, when the provider said: a blocked
    // prompt, a refusal's explanation.
    QString emptyReason;
    // The provider said the message is complete (Anthropic "message_stop"
    // or a stop reason, an OpenAI finish reason, a Gemini finish reason).
    bool sawEndOfMessage = false;
};

// What a decoder reports while it decodes a stream event.
struct ProviderStreamCallbacks {
    std::function<void()> started;                            // after a 2xx status, before the first line
    std::function<void(const QString&)> textDelta;            // each text delta, in arrival order
    std::function<void(const ToolCall&)> toolCallReady;       // each finished tool call
    std::function<void(const ProviderStreamState&)> payloadDecoded;  // after every decoded payload
};

// Decoders of provider answers: whole JSON bodies into one assistant
// message, and stream events into the stream state.
namespace ProviderResponseDecoder {

inline constexpr char kEmptyResponsePlaceholder[] = "(model returned an empty response)";

// The text of an answer with neither text nor tool call: the placeholder,
// with the reason when the provider gave one ("(model returned an empty
// response: prompt blocked (SAFETY))", "…: finish reason MAX_TOKENS)").
QString emptyAnswerText(const std::optional<StopReason>& stopReason, const QString& providerStopReason,
                        const QString& emptyReason);

// The usage part of a message's metadata from counts read off an answer (0
// for a count that is absent): the positive ones, and their sum (held at
// the largest value rather than overflowing) as tokensUsed when above 0.
void setTokenUsage(MessageMetadata& metadata, const StreamingMetrics& counts);

// A tool call's id: the provider's, or one of our own where it gave none,
// so a call and its result can always name each other.
QString toolCallID(const QString& providerID);

// Whole answers of a 2xx status. Each throws AssistantServiceError
// decodingError with "Bad Anthropic response", "Bad Gemini response" or
// "Bad response" when the body lacks the reply structure. The message holds
// the text (or emptyAnswerText), the tool calls in body order, the usage,
// the model name, the latency since `startTime` and the stop reason. A
// token count that is negative or not a whole number counts as absent.
QCoro::Task<AssistantMessage> anthropicResponse(QByteArray body, QDateTime startTime, QString modelName,
                                                ToolArgumentDecoder decodeArguments);
QCoro::Task<AssistantMessage> geminiResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments);
QCoro::Task<AssistantMessage> openAIResponse(QByteArray body, QDateTime startTime, QString modelName,
                                             ToolArgumentDecoder decodeArguments);
// The decoder of the provider's family.
QCoro::Task<AssistantMessage> decodeResponse(ModelProvider provider, QByteArray body, QDateTime startTime,
                                             QString modelName, ToolArgumentDecoder decodeArguments);

// One stream event or chunk, read in place from its JSON text (JsonView:
// the decoders run once per streamed token, so they skip building Qt's JSON
// objects). They grow `state` and report deltas and finished tool calls
// through `callbacks`. A provider's error object inside the stream throws
// AssistantServiceError apiError in the form of an HTTP failure ("Status
// 529: {…}", carrying the status), so an overloaded or failed answer is
// never taken for a finished one; an "error" that is null is none. Only
// choice (or candidate) 0 is read. The OpenAI decoder finishes no tool
// call, and a Gemini call may still be receiving arguments: the caller
// finishes them at the end of the stream (finishOpenAIToolCalls,
// finishGeminiToolCall). A call the provider gave no id gets one of ours
// (toolCallID). The node's view must live until the task ends.
QCoro::Task<void> anthropicStreamEvent(JsonNode event, ProviderStreamState* state,
                                       const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments);
QCoro::Task<void> geminiStreamChunk(JsonNode chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments);
void openAIStreamChunk(JsonNode chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks);

// The same for an event at hand as a JSON object.
QCoro::Task<void> anthropicStreamEvent(QJsonObject event, ProviderStreamState* state,
                                       const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments);
QCoro::Task<void> geminiStreamChunk(QJsonObject chunk, ProviderStreamState* state,
                                    const ProviderStreamCallbacks* callbacks,
                                    const ToolArgumentDecoder* decodeArguments);
void openAIStreamChunk(const QJsonObject& chunk, ProviderStreamState* state, const ProviderStreamCallbacks* callbacks);

// The OpenAI partial tool calls, in the order they began, decoded,
// appended to the completed calls and reported.
QCoro::Task<void> finishOpenAIToolCalls(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks,
                                        const ToolArgumentDecoder* decodeArguments);
// The Gemini call still receiving arguments when the answer ended, if any.
QCoro::Task<void> finishGeminiToolCall(ProviderStreamState* state, const ProviderStreamCallbacks* callbacks,
                                       const ToolArgumentDecoder* decodeArguments);

// The failure a provider reported inside a stream, as the HTTP failure it
// stands for (overloaded 529, rate limited 429, …), quoting the payload.
AssistantServiceError streamError(ProviderFamily family, JsonNode payload);

} // namespace ProviderResponseDecoder
