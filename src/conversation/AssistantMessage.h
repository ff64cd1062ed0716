#pragma once

#include "conversation/ToolValue.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// The provider-neutral records of one chat message. Their JSON form is part
// of every conversation file: keys, optionality and fallbacks are a storage
// contract. Dates are written in whole seconds ("2025-03-01T14:05:09Z").
// fromJson throws JsonDecodeError.

enum class MessageRole {
    user,
    assistant,
    system,
    tool,
};

QString toString(MessageRole role);
std::optional<MessageRole> messageRoleFromString(QStringView text);
const std::array<MessageRole, 4>& allMessageRoles();

// A tool call requested by the model.
struct ToolCall {
    QString id;  // the call identifier the provider assigned
    QString name;
    ToolValueObject arguments;

    QJsonObject toJson() const;
    static ToolCall fromJson(const QJsonValue& json);
    bool operator==(const ToolCall&) const = default;
};

// How a tool call ended, as the router saw it. Kept beside the text so no
// caller has to recognise a refusal by its wording; never stored.
enum class ToolOutcome {
    ran,        // the tool ran and answered (its answer may still be an error)
    failed,     // the tool ran and failed, or could not be found
    timedOut,   // given up at its time limit
    blocked,    // refused by the permission rules
    denied,     // the person declined it, or nobody could be asked
    cancelled,  // stopped before or while it ran
};

// The result of one tool call.
struct ToolResultPayload {
    QString toolCallID;
    QString content;
    bool isError = false;
    // Came from the tool-result cache; never stored, false after reading.
    bool cached = false;
    // Set by the router; `ran` for a result read back from a file.
    ToolOutcome outcome = ToolOutcome::ran;
    // What the self-healing retries did to get this result ("Retried after a
    // time-out"); kept in the tool message's metadata, not here.
    std::optional<QString> healingNote;

    // Whether the call was refused or stopped rather than run: such a result
    // is passed on as it is, never repeated or replaced.
    bool wasRefusedOrStopped() const
    {
        return outcome == ToolOutcome::blocked || outcome == ToolOutcome::denied
            || outcome == ToolOutcome::cancelled;
    }

    QJsonObject toJson() const;
    static ToolResultPayload fromJson(const QJsonValue& json);
    bool operator==(const ToolResultPayload&) const = default;
};

struct ImageAttachment {
    QString path;
    std::optional<QString> altText;

    QJsonObject toJson() const;
    static ImageAttachment fromJson(const QJsonValue& json);
    bool operator==(const ImageAttachment&) const = default;
};

// Bookkeeping of one message; every field optional, written only when set.
struct MessageMetadata {
    std::optional<QString> modelUsed;
    std::optional<qint64> tokensUsed;
    std::optional<double> latencyMs;
    std::optional<QString> appUsed;
    std::optional<QList<ImageAttachment>> imageAttachments;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<QString> sourcePlatform;
    std::optional<QString> platformMessageID;
    std::optional<qint64> cacheCreationInputTokens;
    std::optional<qint64> cacheReadInputTokens;
    std::optional<double> costUSD;
    std::optional<bool> wasShadow;
    std::optional<QString> groundingStatus;
    std::optional<QString> groundingNote;
    // Why the model stopped, in one vocabulary for every provider
    // ("end_turn", "tool_use", "max_tokens", "stop_sequence",
    // "content_filter", "other"): "max_tokens" marks a reply cut at the cap.
    std::optional<QString> stopReason;
    // Who wrote a user message that the person did not: "agent" for the
    // prompts the app's own loops send (a refinement pass, the next task of
    // an autonomous run), shown as the agent's notes.
    std::optional<QString> author;
    // On a tool result that the self-healing retries obtained: what they did.
    std::optional<QString> healingNote;

    QJsonObject toJson() const;
    static MessageMetadata fromJson(const QJsonValue& json);
    bool operator==(const MessageMetadata&) const = default;
};

// One message of a conversation.
struct AssistantMessage {
    QUuid id;
    MessageRole role = MessageRole::user;
    QString text;
    std::optional<QList<ToolCall>> toolCalls;
    std::optional<ToolResultPayload> toolResult;
    QDateTime timestamp;
    std::optional<MessageMetadata> metadata;

    // A new message: fresh random id, the current time.
    static AssistantMessage make(MessageRole role, QString text);
    // A user message that the app's own loop wrote (author "agent").
    static AssistantMessage agentPrompt(QString text);
    bool isAgentPrompt() const { return metadata && metadata->author == QStringLiteral("agent"); }

    QJsonObject toJson() const;
    static AssistantMessage fromJson(const QJsonValue& json);
    bool operator==(const AssistantMessage&) const = default;
};
