#pragma once

#include "conversation/AssistantMessage.h"
#include "conversation/Conversation.h"
#include "settings/TovimbleSettings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// Records of one recorded assistant turn, so the turn can be shown and run
// again later. JSON keys are the field names; absent optionals are left
// out. fromJson throws JsonDecodeError.

// What shaped the turn besides the conversation, captured at its start.
struct ReplayContext {
    std::optional<QString> activePersonaID;
    std::optional<QString> activePersonaName;
    std::optional<QString> activeCollaborationAgentID;
    std::optional<QString> activeCollaborationAgentName;
    std::optional<QString> soulContent;
    std::optional<QString> memoriesContent;
    QStringList toolNames;  // sorted
    QString toolCatalogHash;
    QStringList toolDefinitionsJSON;  // compact JSON, Anthropic shape, in the router's order
    // The turn's settings without anything private (sanitizedSettingsOf).
    TovimbleSettings sanitizedSettings;

    // The fingerprint of a tool catalogue: the names sorted and joined with
    // "|", hashed with 64-bit FNV-1a from the basis 0x14650FB0739D0383,
    // written in lower-case hexadecimal without leading zeros.
    static QString computeToolCatalogHash(const QStringList& toolNames);
    // The settings as a replay keeps them, in clear: without the key, the
    // sealed texts, the agent-network peers' addresses, the chat
    // gateway's allowed user ids and the folder bookmarks.
    static TovimbleSettings sanitizedSettingsOf(const TovimbleSettings& settings);

    QJsonObject toJson() const;
    static ReplayContext fromJson(const QJsonValue& json);
    bool operator==(const ReplayContext&) const = default;
};

// One tool call of the turn with its full, uncut result.
struct RecordedToolCall {
    qint64 order = 0;  // calls recorded before this one
    ToolCall call;
    ToolResultPayload result;
    double durationMs = 0;
    QDateTime timestamp;

    // "<order>-<call id>"
    QString identity() const;

    QJsonObject toJson() const;
    static RecordedToolCall fromJson(const QJsonValue& json);
    bool operator==(const RecordedToolCall&) const = default;
};

struct ReplaySnapshot {
    QUuid turnID;
    QUuid conversationID;
    QDateTime createdAt;
    QString userMessage;
    Conversation conversationBefore;
    Conversation conversationAfter;
    QList<RecordedToolCall> recordedToolCalls;
    std::optional<AssistantMessage> finalAssistantMessage;
    ReplayContext context;
    std::optional<double> durationMs;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<QString> note;

    QString identity() const;  // the turn id's text

    QJsonObject toJson() const;
    static ReplaySnapshot fromJson(const QJsonValue& json);
    bool operator==(const ReplaySnapshot&) const = default;
};

// Collects one turn while it runs.
class ReplaySnapshotBuilder {
public:
    ReplaySnapshotBuilder(QUuid conversationID, QString userMessage, Conversation conversationBefore,
                          ReplayContext context);

    const QUuid& turnID() const { return m_turnID; }
    const QUuid& conversationID() const { return m_conversationID; }
    const QString& userMessage() const { return m_userMessage; }
    const Conversation& conversationBefore() const { return m_conversationBefore; }
    const ReplayContext& context() const { return m_context; }
    const QList<RecordedToolCall>& recordedCalls() const { return m_recordedCalls; }
    const QDateTime& startedAt() const { return m_startedAt; }

    void recordToolCall(const ToolCall& call, const ToolResultPayload& result, double durationMs);
    // The soul and memories the turn's model was given, once read.
    void setProfile(QString soul, QString memories);
    // Token counts below 1 are left out.
    ReplaySnapshot build(const Conversation& conversationAfter,
                         const std::optional<AssistantMessage>& finalAssistantMessage, qint64 inputTokens,
                         qint64 outputTokens) const;

    // The last assistant message whose text is not blank, searching from
    // the end.
    static std::optional<AssistantMessage> finalAssistantMessage(const Conversation& conversation);

private:
    QUuid m_turnID;
    QUuid m_conversationID;
    QString m_userMessage;
    Conversation m_conversationBefore;
    ReplayContext m_context;
    QList<RecordedToolCall> m_recordedCalls;
    QDateTime m_startedAt;
};
