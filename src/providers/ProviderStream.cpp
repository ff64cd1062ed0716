#include "providers/ProviderStream.h"

#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/SignalWait.h"
#include "providers/ProviderHttpErrors.h"

#include <QNetworkReply>
#include <QPointer>

#include <coroutine>

using namespace Qt::StringLiterals;

namespace {

// The most of an error body that is read: a large error page never is.
constexpr qsizetype kErrorBodyLimit = 2001;

// What arrived next: at most `limit` bytes (all when negative), or nothing
// once the reply has ended or closed. Its waits hang off SignalWait, so a
// reply that ends while a chunk is queued cannot resume a finished read.
// A reply that is gone went with its session, and with it whoever reads it
// (an app quitting mid-reply): the read is never resumed, as a request whose
// session went is never sent.
QCoro::Task<QByteArray> nextArrival(QNetworkReply* reply, qint64 limit = -1)
{
    const QPointer<QNetworkReply> alive(reply);
    while (alive && reply->isOpen() && reply->bytesAvailable() == 0 && !reply->isFinished()) {
        co_await SignalWait(reply, &QNetworkReply::readyRead)
            .orOn(reply, &QNetworkReply::finished)
            .orOn(reply, &QIODevice::aboutToClose);
    }
    if (!alive)
        co_await std::suspend_always{};
    if (!reply->isOpen())
        co_return QByteArray();
    co_return limit < 0 ? reply->readAll() : reply->read(limit);
}

} // namespace

ProviderStream::ProviderStream(ModelProvider provider, QString modelName, QDateTime startTime,
                               ToolArgumentDecoder decodeArguments, ProviderStreamCallbacks callbacks)
    : m_provider(provider),
      m_family(providerFamily(provider)),
      m_modelName(std::move(modelName)),
      m_decodeArguments(std::move(decodeArguments)),
      m_callbacks(std::move(callbacks))
{
    m_state.metrics.startTime = startTime;
}

QCoro::Task<AssistantMessage> ProviderStream::read(QNetworkReply* reply, QUuid messageID, QString credential)
{
    m_credential = credential;
    // The head first: the status is known once the first bytes (or the end) arrived.
    QByteArray received;
    while (!httpStatusOf(*reply) && !reply->isFinished())
        received += co_await nextArrival(reply);
    const std::optional<int> status = httpStatusOf(*reply);
    const bool success = status && *status >= 200 && *status <= 299;
    // A 2xx answer cut off in transport still has its body read first: on a
    // loaded machine the cut-off part and the close may both be here already,
    // and what streamed must reach the reply before the failure does.
    if (!success && failedInTransport(*reply))
        throw HttpTransportError::fromReply(*reply);
    if (!status)
        throw nonHttpResponseError();
    if (!success) {
        while (received.size() < kErrorBodyLimit && !(reply->isFinished() && reply->bytesAvailable() == 0)) {
            const QByteArray more = co_await nextArrival(reply, kErrorBodyLimit - received.size());
            if (more.isEmpty() && failedInTransport(*reply))
                throw HttpTransportError::fromReply(*reply);
            received += more;
        }
        const QByteArray retryAfter = reply->rawHeader("Retry-After");
        reply->abort();
        throw providerStatusError(*status, received.left(kErrorBodyLimit),
                                  retryAfter.isEmpty() ? std::nullopt : std::optional<QByteArray>(retryAfter),
                                  credential);
    }

    if (m_callbacks.started)
        m_callbacks.started();
    co_await feed(received);
    // An aborted reply is closed: nothing more can be read from it.
    while (!m_done && reply->isOpen() && !(reply->isFinished() && reply->bytesAvailable() == 0))
        co_await feed(co_await nextArrival(reply));
    if (m_done) {
        reply->abort();  // nothing after "[DONE]" is read
    } else if (failedInTransport(*reply)) {
        throw HttpTransportError::fromReply(*reply);
    }
    co_return co_await finish(messageID);
}

QCoro::Task<void> ProviderStream::feed(QByteArray bytes)
{
    if (m_done || bytes.isEmpty())
        co_return;
    const QList<QByteArray> lines = m_lines.append(bytes);
    for (const QByteArray& line : lines) {
        if (takeLine(line)) {
            co_await dispatchEvent();
            if (m_done)
                co_return;
        }
    }
    if (m_lines.pendingSize() > kMaximumLineLength)
        throw lineTooLongError();
}

AssistantServiceError ProviderStream::lineTooLongError()
{
    return AssistantServiceError::decodingError(QStringLiteral("The response stream sent a line longer than 16 MiB."));
}

bool ProviderStream::takeLine(const QByteArray& line)
{
    if (line.isEmpty())
        return m_eventHasData;
    if (line.size() > kMaximumLineLength)
        throw lineTooLongError();
    if (const std::optional<QByteArrayView> payload = ServerSentEventLines::dataPayload(line)) {
        if (!m_eventHasData) {
            // Kept as it is (shared, not copied) while the event has one line.
            m_eventLine = line;
            m_eventOffset = payload->data() - line.constData();
            m_eventHasData = true;
            return false;
        }
        if (!m_eventIsJoined) {
            m_eventJoined = QByteArrayView(m_eventLine).sliced(m_eventOffset).toByteArray();
            m_eventIsJoined = true;
        }
        if (m_eventJoined.size() + payload->size() >= kMaximumLineLength)
            throw lineTooLongError();
        m_eventJoined.append('\n').append(*payload);
        return false;
    }
    if (line.startsWith(':') || line.startsWith("event:") || line.startsWith("id:") || line.startsWith("retry:")
        || line == "event" || line == "id" || line == "retry")
        return false;
    // Not event framing: perhaps a JSON error body; kept to a bound.
    if (m_unframed.size() < kUnframedLimit)
        m_unframed.append(line.left(kUnframedLimit - m_unframed.size())).append('\n');
    return false;
}

QCoro::Task<void> ProviderStream::dispatchEvent()
{
    if (!m_eventHasData)
        co_return;
    m_eventHasData = false;
    // The event's text lives here while it is decoded.
    const QByteArray line = std::move(m_eventLine);
    const QByteArray joined = std::move(m_eventJoined);
    m_eventLine.clear();
    m_eventJoined.clear();
    const QByteArrayView payload = m_eventIsJoined ? QByteArrayView(joined) : QByteArrayView(line).sliced(m_eventOffset);
    m_eventIsJoined = false;

    if (payload == QByteArrayView("[DONE]")) {
        m_done = true;
        co_return;
    }
    if (payload.trimmed().isEmpty())
        co_return;
    // The view is reused event after event, so its node storage is too.
    if (!m_view.parse(payload) || !m_view.root().isObject()) {
        qCWarning(lcAssistant, "ProviderStream: a malformed event (provider: %s, %lld bytes)",
                  qUtf8Printable(toString(m_provider)), qlonglong(payload.size()));
        throw AssistantServiceError::networkError(QStringLiteral("The response stream held a malformed event."));
    }
    const JsonNode object = m_view.root();
    try {
        switch (m_family) {
        case ProviderFamily::anthropic:
            co_await ProviderResponseDecoder::anthropicStreamEvent(object, &m_state, &m_callbacks, &m_decodeArguments);
            break;
        case ProviderFamily::gemini:
            co_await ProviderResponseDecoder::geminiStreamChunk(object, &m_state, &m_callbacks, &m_decodeArguments);
            break;
        case ProviderFamily::openAICompatible:
            ProviderResponseDecoder::openAIStreamChunk(object, &m_state, &m_callbacks);
            break;
        }
    } catch (const AssistantServiceError& error) {
        // A provider's error event may quote what it was sent, the key included.
        throw redactingSecret(error, m_credential);
    }
    if (m_callbacks.payloadDecoded)
        m_callbacks.payloadDecoded(m_state);
}

void ProviderStream::throwUnframedError()
{
    JsonView view;
    if (m_unframed.isEmpty() || !view.parse(m_unframed) || !view.root().isObject())
        return;
    const JsonNode error = view.root()["error"_L1];
    if (!error.isValid() || error.kind() == JsonNode::Kind::null)
        return;
    throw redactingSecret(ProviderResponseDecoder::streamError(m_family, view.root()), m_credential);
}

QCoro::Task<AssistantMessage> ProviderStream::finish(QUuid messageID)
{
    if (!m_done) {
        if (const std::optional<QByteArray> last = m_lines.finish())
            takeLine(*last);
        // A last event without its blank line still counts.
        co_await dispatchEvent();
        throwUnframedError();
    }
    if (!m_done && !m_state.sawEndOfMessage)
        throw AssistantServiceError::networkError(
            QStringLiteral("The response stream ended before the reply was complete."));
    if (m_family == ProviderFamily::openAICompatible)
        co_await ProviderResponseDecoder::finishOpenAIToolCalls(&m_state, &m_callbacks, &m_decodeArguments);
    if (m_family == ProviderFamily::gemini)
        co_await ProviderResponseDecoder::finishGeminiToolCall(&m_state, &m_callbacks, &m_decodeArguments);
    if (m_state.replyText.isEmpty() && m_state.completedToolCalls.isEmpty()) {
        qCCritical(lcAssistant, "Stream completed with empty response (no text, no tool calls) — provider: %s, model: %s",
                   qUtf8Printable(toString(m_provider)), qUtf8Printable(m_modelName));
        const QString placeholder = ProviderResponseDecoder::emptyAnswerText(
            m_state.stopReason, m_state.providerStopReason, m_state.emptyReason);
        if (m_callbacks.textDelta)
            m_callbacks.textDelta(placeholder);
        m_state.replyText = placeholder;
    }
    co_return message(messageID);
}

AssistantMessage ProviderStream::message(const QUuid& messageID) const
{
    AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, m_state.replyText);
    reply.id = messageID;
    if (!m_state.completedToolCalls.isEmpty())
        reply.toolCalls = m_state.completedToolCalls;
    const StreamingMetrics& metrics = m_state.metrics;
    MessageMetadata metadata;
    metadata.modelUsed = m_modelName;
    metadata.latencyMs = double(metrics.startTime.msecsTo(reply.timestamp));
    ProviderResponseDecoder::setTokenUsage(metadata, metrics);
    if (m_state.stopReason)
        metadata.stopReason = toString(*m_state.stopReason);
    reply.metadata = metadata;
    return reply;
}
