#pragma once

#include "assistant/CodeActBlockID.h"
#include "assistant/PermissionRule.h"
#include "conversation/AssistantMessage.h"
#include "core/CancelToken.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>

// The person's answer to a tool call that needs approval.
enum class ToolApprovalDecision {
    allowOnce,
    allowForConversation,  // the approver answers later calls of the tool itself
    deny,
};

// A call of a confirm or restricted tool, put before the person.
struct ToolApprovalRequest {
    ToolCall call;
    PermissionLevel level = PermissionLevel::confirm;
    QString reason;  // why the rule asks: "Runs commands"
    QString label;   // what the call would do, in the provider's words
    QUuid conversationID;  // the chat whose turn made the call; null outside a chat
    CodeActBlockID block;  // the Python block whose code asks; empty for the model's own call
    QString reach;         // what the block's call reaches past the workspace, when its tool tells
};

// What an "allow for this conversation" answer covers: the tool, or for a
// tool that reaches someone outside, the tool towards that one recipient
// (a message to one peer does not approve messages to another), or towards
// what the block's call reaches (one file of the home does not approve
// another). The card words its standing answer by it.
struct StandingApprovalScope {
    enum class Kind { tool, recipient, reach };
    Kind kind = Kind::tool;
    QString subject;  // the recipient, or what the call reaches ("reads /home/ann/notes.db")
};

inline StandingApprovalScope standingApprovalScope(const ToolApprovalRequest& request)
{
    const ToolCall& call = request.call;
    if (!request.reach.isEmpty())
        return {StandingApprovalScope::Kind::reach, request.reach};
    if (call.name == QLatin1String("network_send_message") || call.name == QLatin1String("network_send_file")) {
        const auto peer = call.arguments.constFind(QStringLiteral("peer_id"));
        const QString recipient = peer == call.arguments.constEnd() ? QString() : peer->stringPayload();
        return {StandingApprovalScope::Kind::recipient, recipient.trimmed().toUpper()};
    }
    return {};
}

inline QString standingApprovalKey(const ToolApprovalRequest& request)
{
    const StandingApprovalScope scope = standingApprovalScope(request);
    if (scope.kind == StandingApprovalScope::Kind::tool)
        return request.call.name;
    return request.call.name + u'\n' + scope.subject;
}

// Whoever answers approvals for a tool router: the chat view model, with a
// card offering allow once, allow for this conversation, or deny. It
// remembers its own "for this conversation" answers. A router without one
// refuses every call that needs approval.
class ToolApprover {
public:
    virtual ~ToolApprover() = default;

    // Waits for the person's answer. When `cancel` is cancelled (the turn is
    // stopped) it should withdraw the question and throw
    // OperationCancelledError. Any other exception counts as no approval.
    virtual QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest request, CancelToken cancel) = 0;
};
