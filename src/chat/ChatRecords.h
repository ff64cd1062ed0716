#pragma once

#include "assistant/CodeActBlockID.h"

#include "agent/CalibratorVerdict.h"
#include "agent/SelfCritique.h"
#include "automation/WorkflowPattern.h"
#include "core/OneShotContinuation.h"
#include "tools/mcp/MCPApproval.h"

#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <utility>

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

// What a running CodeAct block printed so far, chunks in arrival order:
// the newest `tailLimit` characters of each stream, so a block that prints
// without end holds a bounded amount.
struct CodeActLiveOutput {
    static constexpr qsizetype tailLimit = 64 * 1024;

    QString stdout_;
    QString stderr_;

    bool operator==(const CodeActLiveOutput&) const = default;
};
// A block's live output is kept under its conversation and block: models
// reuse call ids, across conversations and within one.
using CodeActBlockKey = std::pair<QUuid, CodeActBlockID>;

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

// The one-shot hand-over of an approval answer to the caller that waits
// for it; copies of a request share it.
using MCPApprovalContinuation = OneShotContinuation<MCPApprovalResult>;

// A request to connect a service, waiting for the person. Identity only:
// two requests are never compared.
struct MCPApprovalRequest {
    QUuid id;
    MCPServiceEntry service;
    QString reason;
    std::shared_ptr<MCPApprovalContinuation> continuation;
};
