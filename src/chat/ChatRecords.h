#pragma once

#include "agent/CalibratorVerdict.h"
#include "agent/SelfCritique.h"
#include "automation/WorkflowPattern.h"
#include "tools/mcp/MCPApproval.h"

#include <QString>
#include <QUuid>

#include <coroutine>
#include <memory>
#include <optional>

// The small records the chat view model publishes for what waits on the
// person or a result to show. Each pending record gets a fresh id, so the
// views present every new one afresh.

// A clarifying question of a reply, held until answered, skipped or dismissed.
struct PendingClarification {
    QUuid id;
    QUuid messageID;
    QUuid conversationID;
    QString question;
    QString assumption;  // what to go on with when the question is skipped
    QString reasoning;
    CalibratorVerdict verdict = CalibratorVerdict::necessary;
    QString userGoal;

    bool operator==(const PendingClarification&) const = default;
};

// A failed self-critique of one reply, waiting for "continue refining?".
struct PendingSingleTurnCritique {
    QUuid id;
    CritiqueResult result;
    QString originalUserText;

    bool operator==(const PendingSingleTurnCritique&) const = default;
};

// What a running CodeAct block printed so far, chunks in arrival order.
struct CodeActLiveOutput {
    QString stdout_;
    QString stderr_;

    bool operator==(const CodeActLiveOutput&) const = default;
};

// An offer to follow a learned workflow. The same offer is the same id,
// whatever it shows.
struct WorkflowSuggestion {
    QUuid id;
    QString patternName;  // the pattern's intent summary when offered
    WorkflowPattern pattern;

    bool operator==(const WorkflowSuggestion& other) const { return id == other.id; }
};

// How a conversation export went.
struct ExportFeedback {
    QUuid id;
    bool success = false;
    QString message;

    bool operator==(const ExportFeedback&) const = default;
};

// The one-shot hand-over of an approval answer to the caller that waits for
// it. Copies of a request share one continuation; only the first answer
// counts.
class MCPApprovalContinuation {
public:
    // Hands the answer over, resuming a waiting caller at once. False (and
    // no effect) when an answer was already given.
    bool resume(MCPApprovalResult result);
    bool isResumed() const { return m_result.has_value(); }

    // co_await continuation->answer() gives the answer once it is given.
    struct Awaiter {
        MCPApprovalContinuation* continuation;
        bool await_ready() const noexcept { return continuation->m_result.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { continuation->m_waiter = waiter; }
        MCPApprovalResult await_resume() const { return *continuation->m_result; }
    };
    Awaiter answer() { return Awaiter{this}; }

private:
    std::optional<MCPApprovalResult> m_result;
    std::coroutine_handle<> m_waiter;
};

// A request to connect a service, waiting for the person. Identity only:
// two requests are never compared.
struct MCPApprovalRequest {
    QUuid id;
    MCPServiceEntry service;
    QString reason;
    std::shared_ptr<MCPApprovalContinuation> continuation;
};
