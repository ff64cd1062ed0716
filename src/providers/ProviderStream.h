#pragma once

#include "providers/ProviderFamily.h"
#include "providers/ProviderResponseDecoder.h"
#include "providers/ServerSentEventLines.h"

#include <QDateTime>
#include <QUuid>

#include <qcoro/qcorotask.h>

class QNetworkReply;

// One streamed model answer, read as server-sent events while it arrives:
// the status check, the "data:" lines, the decoder of the provider's
// family, and the finished assistant message. Nothing is buffered beyond
// the current line and event, the stream state, and at most 64 KiB of
// lines outside the event framing.
//
// A stream counts as finished only when the provider said so (a "[DONE]"
// line, an end-of-message event or a stop reason). A body that ends before
// that fails with AssistantServiceError networkError "The response stream
// ended before the reply was complete.", an error object in the stream
// fails as the HTTP failure it stands for, and a broken connection with
// the transport's error, so a cut-off answer never counts as a whole one.
// An event is the "data:" lines up to a blank line, joined with line
// feeds; an event that is not a JSON object fails the attempt
// (networkError, so it is tried again) rather than leaving a gap in the
// reply. A line or event longer than kMaximumLineLength fails with
// decodingError "The response stream sent a line longer than 16 MiB.". A
// JSON error body sent without event framing (some servers answer 2xx
// that way) fails as the HTTP failure it names.
// The stop reason goes into the message's metadata ("max_tokens" marks a
// reply cut at the token cap).
class ProviderStream {
public:
    ProviderStream(ModelProvider provider, QString modelName, QDateTime startTime, ToolArgumentDecoder decodeArguments,
                   ProviderStreamCallbacks callbacks = {});

    // Reads a sent streaming request to its end and returns the message
    // with the given id. Before `started` it throws the failures of the
    // answer's head: HttpTransportError without an answer, the provider
    // status error for a status outside 200 to 299 (from at most 2,001
    // bytes of its body), networkError
    // "Non-HTTP response" for an answer that is not HTTP. `credential` is
    // cut out of every text the stream logs or throws.
    QCoro::Task<AssistantMessage> read(QNetworkReply* reply, QUuid messageID, QString credential = {});

    // The steps of `read` for bytes at hand (a recorded stream): feed them
    // in arrival order, then finish at the end of the body.
    QCoro::Task<void> feed(QByteArray bytes);
    QCoro::Task<AssistantMessage> finish(QUuid messageID);

    // A "[DONE]" line was read; later lines are not.
    bool reachedDone() const { return m_done; }
    const ProviderStreamState& state() const { return m_state; }

    static constexpr qsizetype kMaximumLineLength = 16 * 1024 * 1024;

private:
    static constexpr qsizetype kUnframedLimit = 64 * 1024;
    static AssistantServiceError lineTooLongError();

    // Takes one line into the event being read; true when it ends one.
    bool takeLine(const QByteArray& line);
    // Decodes the event read, if any.
    QCoro::Task<void> dispatchEvent();
    void throwUnframedError();
    AssistantMessage message(const QUuid& messageID) const;

    ModelProvider m_provider;
    ProviderFamily m_family;
    QString m_modelName;
    ToolArgumentDecoder m_decodeArguments;
    ProviderStreamCallbacks m_callbacks;
    ServerSentEventLines m_lines;
    // The event being read: its first data line (shared, not copied) and
    // where the payload starts in it, or the joined payload of several.
    QByteArray m_eventLine;
    qsizetype m_eventOffset = 0;
    QByteArray m_eventJoined;
    bool m_eventHasData = false;
    bool m_eventIsJoined = false;
    QByteArray m_unframed;  // lines outside the event framing, kept to a bound
    JsonView m_view;
    ProviderStreamState m_state;
    bool m_done = false;
    QString m_credential;  // cut out of every text this stream logs or throws
};
