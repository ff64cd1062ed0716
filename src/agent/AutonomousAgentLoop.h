#pragma once

#include "agent/runner/AutonomousLoopSnapshot.h"
#include "core/CancelToken.h"

#include <QString>

#include <qcoro/qcorotask.h>

struct Conversation;

// Runs a request as a planned multi-task run through the chat's assistant
// service. The autonomous loop's subsystem implements it. Main thread.
class AutonomousAgentLoop {
public:
    enum class State {
        idle,
        planning,
        executing,
        awaitingContinueApproval,
        awaitingBudgetApproval,
        reviewing,
        completed,
        paused,
        failed,
    };

    virtual ~AutonomousAgentLoop() = default;

    virtual State state() const = 0;
    // Plans the request and runs it when the plan has two tasks or more,
    // editing the conversation in place; false when it did not run it.
    // Never throws; ends early when `cancel` is cancelled.
    virtual QCoro::Task<bool> start(QString request, Conversation* conversation, CancelToken cancel) = 0;
    // A message sent while a run goes on steers it.
    virtual void addRedirection(QString message) = 0;
    // Rebuilds the run from its snapshot and carries it to its end. Never throws.
    virtual QCoro::Task<void> resumeFromSnapshot(AutonomousLoopSnapshot snapshot, Conversation* conversation,
                                                 CancelToken cancel) = 0;
    // Cancels the run, marks its unfinished work skipped and clears its
    // saved state.
    virtual void stop() = 0;
};
