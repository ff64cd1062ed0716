#pragma once

#include "conversation/Conversation.h"
#include "core/CancelToken.h"
#include "tools/mcp/MCPApproval.h"

#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// What a chat-platform turn brings beside its text.
struct PlatformTurnOptions {
    // Ends the turn (the gateway's time limit).
    CancelToken cancel;
    // Answers connection requests of this turn in place of the window's
    // sheet, which the person on the platform cannot see.
    std::shared_ptr<MCPApprovalDelegate> approvalDelegate;
    // The reply of this turn as it grows, and only of this turn.
    std::function<void(const QString& replySoFar)> onStreamedText;
};

// Runs one assistant turn for a chat-platform message; the chat view model
// implements it, so the gateway never reaches into the chat.
class PlatformTurnRunner {
public:
    virtual ~PlatformTurnRunner() = default;

    // Runs the text as one unattended turn of the conversation (made with
    // that id when it has none), saved when it ends; returns it. Turns of
    // one conversation run one after another. Throws the turn's error,
    // OperationCancelledError or the service's cancellation when cancelled.
    virtual QCoro::Task<Conversation> runPlatformTurn(QString text, QUuid conversationID,
                                                      std::optional<QString> sourcePlatform,
                                                      PlatformTurnOptions options = {}) = 0;
};
