#pragma once

#include "core/ComponentError.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <array>
#include <optional>

class SqliteStatement;

// What an agent event records. Stored and coded as the raw text, which is
// the case name.
enum class AgentEventType {
    userMessage,
    toolCall,
    toolResult,
    memoryAccess,
    skillInvocation,
    healingEvent,
    triggerFired,
    workflowExecution,
    permissionCheck,
    error,
    critique,
    apiCall,
};

QString toString(AgentEventType type);
std::optional<AgentEventType> agentEventTypeFromString(QStringView text);
const std::array<AgentEventType, 12>& allAgentEventTypes();

// For whom an event matters: the user's panels, debugging, the audit trail.
enum class EventLogLevel {
    userFacing,
    debug,
    audit,
    skillEngine,
};

QString toString(EventLogLevel level);
std::optional<EventLogLevel> eventLogLevelFromString(QStringView text);
const std::array<EventLogLevel, 4>& allEventLogLevels();

// A stored row or JSON document that cannot be read as an AgentEvent.
enum class AgentEventErrorCode {
    missingField,
    unknownType,
    unknownLevel,
    invalidTimestamp,
};

class AgentEventError : public ComponentError<AgentEventErrorCode> {
public:
    using ComponentError::ComponentError;
};

// The `metadata` of an event: text keys to text values (numbers and flags
// written as text, times as epoch milliseconds).
using AgentEventMetadata = QHash<QString, QString>;

// JSON object text, or nothing when it cannot be encoded.
std::optional<QString> encodeEventMetadata(const AgentEventMetadata& metadata);
// The metadata object; empty when the text is absent, not a JSON object, or
// holds any value that is not text.
AgentEventMetadata decodeEventMetadata(const std::optional<QString>& text);

// One logged happening of the agent: a tool call, a model request, a
// critique round, a fired trigger… One row of the table `events`.
struct AgentEvent {
    QString id;  // upper-case UUID text
    AgentEventType type = AgentEventType::toolCall;
    EventLogLevel level = EventLogLevel::userFacing;
    QDateTime timestamp;
    std::optional<QString> toolName;
    std::optional<QString> inputHash;
    std::optional<bool> outputStatus;
    std::optional<double> durationMs;
    std::optional<qint64> tokensUsed;
    std::optional<double> cost;  // US dollars
    std::optional<QString> errorCode;
    std::optional<QString> metadata;
    std::optional<QString> conversationID;  // upper-case UUID text
    std::optional<QString> messageID;       // the turn, upper-case UUID text

    // A new event with a fresh id, stamped now.
    static AgentEvent make(AgentEventType type, EventLogLevel level);

    bool operator==(const AgentEvent& other) const = default;

    QJsonObject toJson() const;
    // Throws AgentEventError.
    static AgentEvent fromJson(const QJsonObject& json);

    // The columns of `events`, in stored order, for SELECT and INSERT.
    static const QString& columnList();
    static const QString& insertStatement();
    // Binds the fourteen columns to parameters 1…14 of insertStatement().
    void bindRow(SqliteStatement& statement) const;
    // Reads a row selected as columnList(). Throws AgentEventError.
    static AgentEvent fromRow(const SqliteStatement& row);
};

Q_DECLARE_METATYPE(AgentEvent)

// Per-tool figures of the logged tool calls.
struct ToolCallStats {
    qint64 callCount = 0;
    qint64 successCount = 0;
    double avgDurationMs = 0;
    qint64 totalTokens = 0;
    double totalCost = 0;

    bool operator==(const ToolCallStats& other) const = default;

    QJsonObject toJson() const;
    // Nothing when a field is missing or not a number.
    static std::optional<ToolCallStats> fromJson(const QJsonObject& json);
};
