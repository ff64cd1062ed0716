#pragma once

#include "daemon/DaemonRecords.h"

#include <QByteArray>
#include <QJsonObject>

#include <optional>

// The daemon protocol's messages. Each is written as a JSON object with
// exactly one member named by its case; that member holds an object with
// the case's labelled values, a single unlabelled value under "_0", or
// nothing. Reading ignores unknown members but wants exactly one case.

struct DaemonRequest {
    enum class Kind { ping, status, listTasks, submitTask, stopTask, stopAllTasks, taskDetail, subscribe, unsubscribe, shutdown };
    Kind kind = Kind::ping;
    std::optional<SubmitTaskPayload> payload;  // submitTask
    QUuid taskID;                              // stopTask, taskDetail

    bool operator==(const DaemonRequest&) const = default;
    static DaemonRequest submitTask(SubmitTaskPayload payload) { return {Kind::submitTask, std::move(payload), {}}; }
    static DaemonRequest withTask(Kind kind, QUuid taskID) { return {kind, std::nullopt, taskID}; }
    QJsonObject toJson() const;
    static DaemonRequest fromJson(const QJsonValue& value);
};

struct DaemonResponse {
    enum class Kind { pong, status, taskList, taskSubmitted, taskStopped, taskDetail, subscribed, unsubscribed, acknowledged, error };
    Kind kind = Kind::acknowledged;
    double uptime = 0;                        // pong
    std::optional<DaemonStatus> status;       // status
    QList<DaemonTaskSummary> tasks;           // taskList
    QUuid taskID;                             // taskSubmitted, taskStopped
    std::optional<DaemonTaskDetail> detail;   // taskDetail
    std::optional<DaemonError> error;         // error

    bool operator==(const DaemonResponse&) const = default;
    static DaemonResponse of(Kind kind) { return DaemonResponse{kind}; }
    static DaemonResponse failure(DaemonError error);
    QJsonObject toJson() const;
    static DaemonResponse fromJson(const QJsonValue& value);
};

struct DaemonNotification {
    enum class Kind { taskStateChanged, taskLogLine, taskCompleted, taskFailed, daemonStateChanged };
    Kind kind = Kind::taskStateChanged;
    std::optional<DaemonTaskSummary> summary;  // taskStateChanged
    QUuid taskID;                              // taskLogLine, taskCompleted, taskFailed
    QString line;                              // taskLogLine
    QDateTime timestamp;                       // taskLogLine
    std::optional<QString> summaryText;        // taskCompleted, "summary" on the wire
    QString error;                             // taskFailed
    std::optional<DaemonStatus> status;        // daemonStateChanged

    bool operator==(const DaemonNotification&) const = default;
    QJsonObject toJson() const;
    static DaemonNotification fromJson(const QJsonValue& value);
};

struct DaemonEnvelope {
    static constexpr qint64 currentProtocolVersion = 1;

    qint64 protocolVersion = currentProtocolVersion;
    std::optional<QString> token;
    QUuid correlationID;
    std::optional<DaemonRequest> request;
    std::optional<DaemonResponse> response;
    std::optional<DaemonNotification> notification;

    bool operator==(const DaemonEnvelope&) const = default;
    QJsonObject toJson() const;
    static DaemonEnvelope fromJson(const QJsonValue& value);
};

// What goes to a client process carries the person's texts (titles,
// requests, goals, log lines, summaries, error messages) with their secrets
// taken out (SecretRedaction::redacted), as every way out of the app does;
// ids, states, dates and numbers stay as they are.
DaemonResponse withSecretsRedacted(DaemonResponse response);
DaemonNotification withSecretsRedacted(DaemonNotification notification);
// Whether the response may hold a text of the person's, and so waits for
// the keyring's secrets to be known before it goes. The others (a pong,
// the status, the subscription and acknowledgement answers, a task's id,
// the errors of the daemon's own fixed texts) carry nothing to redact.
bool carriesPersonsText(const DaemonResponse& response);

// The process-wide writer and reader of envelopes. They hold no state, so
// any thread may use them at once.
class DaemonJSONEncoder {
public:
    // Compact UTF-8 JSON; throws DaemonError (invalidPayload) for a value
    // that cannot be written.
    QByteArray encode(const DaemonEnvelope& envelope) const;
};

class DaemonJSONDecoder {
public:
    // Throws JsonDecodeError naming the path to the fault.
    DaemonEnvelope decode(const QByteArray& json) const;
};

const DaemonJSONEncoder& daemonJSONEncoder();
const DaemonJSONDecoder& daemonJSONDecoder();

// Reads the top level of an envelope's JSON as its bytes arrive, for what
// the server checks before it takes the rest of a frame: the token, and the
// version and correlation id a refusal names. It keeps a few hundred bytes
// at most, whatever it is fed. A top level it cannot follow (an escaped
// member name, a value of the wrong kind) makes it give up, and the frame is
// then judged whole, by the decoder. Past the envelope's end it reads on:
// blanks may follow (the decoder takes them), anything else may not.
class DaemonEnvelopeScanner {
public:
    // ended: the envelope closed without a token, blanks at most after it;
    // trailingBytes: something else came after its end, which the decoder
    // refuses.
    enum class State { reading, ended, trailingBytes, gaveUp };

    void feed(QByteArrayView bytes);
    State state() const { return m_state; }
    // Whether the token's member was read whole; token() is its text, or
    // nothing for a null one. One too long to keep is never the right one.
    bool tokenRead() const { return m_tokenRead; }
    bool tokenTooLong() const { return m_tokenTooLong; }
    const std::optional<QString>& token() const { return m_token; }
    std::optional<qint64> protocolVersion() const { return m_version; }
    QUuid correlationID() const { return m_correlationID; }

private:
    enum class Step { start, beforeKey, inKey, afterKey, beforeValue, inValue, afterValue };
    enum class Member { other, token, protocolVersion, correlationID };

    void finishValue();
    void giveUp() { m_state = State::gaveUp; }

    State m_state = State::reading;
    Step m_step = Step::start;
    Member m_member = Member::other;
    QByteArray m_key;
    bool m_keyTooLong = false;
    QByteArray m_value;  // the raw text of a member kept
    bool m_valueTooLong = false;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
    bool m_scalar = false;

    bool m_tokenRead = false;
    bool m_tokenTooLong = false;
    std::optional<QString> m_token;
    std::optional<qint64> m_version;
    QUuid m_correlationID;
};
