#pragma once

#include "conversation/AssistantMessage.h"

#include <QDateTime>
#include <QMetaType>
#include <QUuid>

#include <optional>
#include <variant>

// The live counters of one streamed reply. In memory only.
struct StreamingMetrics {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    QDateTime startTime;
    std::optional<QDateTime> firstTokenTime;  // absent until the first text chunk
    qint64 outputChunksSoFar = 0;             // each streamed text piece counts one
    qint64 outputCharactersSoFar = 0;         // of the streamed text, for a token estimate
    qint64 cacheCreationInputTokens = 0;
    qint64 cacheReadInputTokens = 0;

    // The output tokens so far: what the provider reported, or while that
    // lags behind (most report at the end) the streamed text's estimate of
    // one token per four characters.
    qint64 outputTokensSoFar() const;

    // Output tokens per second since the first text arrived; 0 before it
    // or when that lies in the future.
    double tokensPerSecond() const { return tokensPerSecond(QDateTime::currentDateTimeUtc()); }
    double tokensPerSecond(const QDateTime& now) const;

    bool operator==(const StreamingMetrics&) const = default;
};

// One step of a streamed reply, sent by the assistant service in order:
// started, then content deltas, ready tool calls and metrics, then done;
// retryProgress before a repeated attempt. A reply that fails after it
// started is withdrawn with retracted (no done follows): whatever was shown
// of it goes, since it never enters the conversation. In memory only.
class StreamingEvent {
public:
    enum class Kind { started, contentDelta, toolCallReady, metricsUpdate, done, retryProgress, retracted };

    struct Started {
        QUuid messageID;
    };
    struct ContentDelta {
        QUuid messageID;
        QString delta;
    };
    struct ToolCallReady {
        QUuid messageID;
        ToolCall call;
    };
    struct MetricsUpdate {
        StreamingMetrics metrics;
    };
    struct Done {
        QUuid messageID;
    };
    struct RetryProgress {
        int attempt = 0;
        int maxAttempts = 0;
        double delaySeconds = 0;
    };
    struct Retracted {
        QUuid messageID;
    };
    using Payload = std::variant<Started, ContentDelta, ToolCallReady, MetricsUpdate, Done, RetryProgress, Retracted>;

    StreamingEvent() = default;
    static StreamingEvent started(QUuid messageID) { return {Started{messageID}}; }
    static StreamingEvent contentDelta(QUuid messageID, QString delta) { return {ContentDelta{messageID, std::move(delta)}}; }
    static StreamingEvent toolCallReady(QUuid messageID, ToolCall call) { return {ToolCallReady{messageID, std::move(call)}}; }
    static StreamingEvent metricsUpdate(StreamingMetrics metrics) { return {MetricsUpdate{std::move(metrics)}}; }
    static StreamingEvent done(QUuid messageID) { return {Done{messageID}}; }
    static StreamingEvent retryProgress(int attempt, int maxAttempts, double delaySeconds)
    {
        return {RetryProgress{attempt, maxAttempts, delaySeconds}};
    }
    static StreamingEvent retracted(QUuid messageID) { return {Retracted{messageID}}; }

    Kind kind() const { return Kind(m_payload.index()); }
    const Payload& payload() const { return m_payload; }
    // The payload of the given case, or null for another case.
    template <class T>
    const T* as() const
    {
        return std::get_if<T>(&m_payload);
    }
    // The message the event is about; none for metrics and retries.
    std::optional<QUuid> messageID() const;

private:
    StreamingEvent(Payload payload) : m_payload(std::move(payload)) {}

    Payload m_payload;
};

Q_DECLARE_METATYPE(StreamingMetrics)
Q_DECLARE_METATYPE(StreamingEvent)
