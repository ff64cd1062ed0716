/*
 * In-memory doubles that let a test steer a turn and then inspect what the turn did. Answers come
 * from public fields which the test sets before the turn, such as a budget decision or a grounding
 * verdict, and calls are kept in public lists and counters which the test reads afterwards. The
 * lists grow in call order and are not cleared here, so a second turn on the same fake adds to the
 * first one's records. The coroutine fakes finish without suspending, so their results depend only
 * on those fields.
 */
#pragma once

#include "assistant/GroundingChecker.h"
#include "agent/WorkspacePlanFileManager.h"
#include "assistant/AssistantServiceDelegate.h"
#include "assistant/LongRunningNotificationManager.h"
#include "branching/ContextCompactor.h"
#include "conversation/Conversation.h"
#include "cost/CostGovernor.h"
#include "cost/TaskTokenBudget.h"
#include "FakeReplayStore.h"
#include "assistant/VMDesktopState.h"
#include "InMemoryEditSnapshotStore.h"
#include "assistant/EditSnapshotStore.h"

#include <QObject>
#include <QTest>

#include <stdexcept>

// Stand-ins for the services around a turn, recording what the turn asks
// of them.

class FakeCostGovernor : public CostGovernor {
public:
    void resetTurnCost() override { ++turnResets; }
    // Appends the id on each call, whatever the decision is, so a test can count and order the
    // checks. budgetDecision() gives the same decision but leaves no trace.
    BudgetDecision checkBudget(const QUuid& conversationID) override
    {
        checkedConversations.append(conversationID);
        return decision;
    }
    BudgetDecision budgetDecision(const QUuid&) const override { return decision; }
    std::optional<ModelPricing> pricing(const QString& provider, const QString& model) const override
    {
        // Without a price the model counts as unpriced. With one, the same figures answer for
        // whatever model is asked about, relabelled with the requested provider and model so the
        // row matches the question.
        if (!price)
            return std::nullopt;
        ModelPricing found = *price;
        found.provider = provider;
        found.model = model;
        return found;
    }
    void record(const CostLedgerEntry& entry) override { ledger.append(entry); }

    BudgetDecision decision;
    std::optional<ModelPricing> price;
    QList<CostLedgerEntry> ledger;
    QList<QUuid> checkedConversations;
    int turnResets = 0;
};

class FakeTaskTokenBudget : public TaskTokenBudget {
public:
    bool hasActiveTask() const override { return active; }
    // Starting a task while another is active replaces it: the count restarts at zero and `ended`
    // does not move.
    void beginTask(const QString& requestText) override
    {
        active = true;
        tokens = 0;
        begun.append(requestText);
    }
    // Clears the token count as well, so a test that wants a task's total has to read `tokens`
    // before the task ends. The counter rises even when no task was active.
    void endTask() override
    {
        active = false;
        tokens = 0;
        ++ended;
    }
    TokenLimitCheck checkLimit() override { return check; }
    void recordTokens(qint64 count) override
    {
        // Zero and negative counts are ignored, so recording never lowers the total: with 100
        // held, recordTokens(-5) leaves 100.
        if (count > 0)
            tokens += count;
    }

    bool active = false;
    qint64 tokens = 0;
    // Returned as it stands. Recording tokens does not trip it, so a test that wants a limit
    // reached must set this field itself.
    TokenLimitCheck check;
    QStringList begun;
    int ended = 0;
};

class FakeGroundingChecker : public GroundingChecker {
public:
    // The text is taken by value, so the coroutine owns its copy and does not depend on the
    // caller's string staying alive.
    QCoro::Task<GroundingVerdict> verify(QString replyText, QUuid) override
    {
        checked.append(replyText);
        co_return verdict;
    }

    GroundingVerdict verdict;
    QStringList checked;
};

class FakeDesktopState : public VMDesktopState {
public:
    bool shadowMode() const override { return shadow; }
    void recordShadowCall(const ToolCall&, const QString&) override {}
    void setCurrentConversationID(const std::optional<QUuid>& conversationID) override
    {
        // Clearing the conversation is kept as an empty optional, so setting and then clearing
        // gives two entries, not none.
        conversationIDs.append(conversationID);
    }
    void setAgentState(const VMAgentState& state) override { agentStates.append(state); }
    void logActivity(VMActivityKind, const std::optional<QString>& appID, const QString& title,
                     const QString& detail) override
    {
        // The activity kind is dropped, and a missing app id is stored as an empty string, so
        // absent and empty look alike to a test.
        activities.append({appID.value_or(QString()), title, detail});
    }

    struct Activity {
        QString appID;
        QString title;
        QString detail;
    };
    bool shadow = false;
    QList<std::optional<QUuid>> conversationIDs;
    QList<VMAgentState> agentStates;
    QList<Activity> activities;
};

class FakeNotifier : public LongRunningNotificationManager {
public:
    void beginTask(const QString& key, const QString& title, double thresholdSeconds) override
    {
        begun.append({key, title, thresholdSeconds});
    }
    void endTask(const QString& key, const std::optional<QString>& summary) override
    {
        // `ended` and `summaries` grow together, so the same index in both belongs to the same
        // call. A missing summary still takes its place.
        ended.append(key);
        summaries.append(summary);
    }

    struct Task {
        QString key;
        QString title;
        double threshold;
    };
    QList<Task> begun;
    QStringList ended;
    QList<std::optional<QString>> summaries;
};

class FakeCompactor : public ContextCompactor {
public:
    QCoro::Task<bool> compactIfNeeded(Conversation* conversation, qint64 currentTokens, qint64 contextWindow,
                                      CancelToken) override
    {
        // Recorded ahead of the decision, so a check that leads to no compaction shows up too.
        checks.append({currentTokens, contextWindow});
        // The flag is tested first, so shrink() does not run and the conversation stays untouched
        // while it is false.
        co_return compactWhenAsked && shrink(conversation);
    }
    QCoro::Task<bool> compact(Conversation* conversation, CancelToken) override
    {
        ++forced;
        co_return compactWhenForced && shrink(conversation);
    }
    QCoro::Task<bool> restore(QUuid, Conversation*) override { co_return false; }

    bool compactWhenAsked = false;
    bool compactWhenForced = false;
    QList<std::pair<qint64, qint64>> checks;
    int forced = 0;

private:
    // Needs at least one message, because last() may not be called on an empty list. A
    // conversation of five messages comes out with two: the summary, in the user role, and the
    // former fifth.
    static bool shrink(Conversation* conversation)
    {
        // Keeps the last message behind a summary.
        const AssistantMessage last = conversation->messages.last();
        conversation->messages = {AssistantMessage::make(MessageRole::user, QStringLiteral("[Compacted summary of earlier conversation]")),
                                  last};
        return true;
    }
};

// Keeps what the turn files in the edit history.
class RecordingEditSnapshotStore : public InMemoryEditSnapshotStore {
public:
    // A reference to the base class's list, so it shows later additions without being refreshed.
    // The base is constructed first, which makes the binding valid here.
    const QList<EditSnapshot>& snapshots = recorded;
};

// Records every notice, in order, as "update", "finish:<user>|<final>" or
// "complete:<user>".
class RecordingDelegate : public QObject, public AssistantServiceDelegate {
    Q_OBJECT

public:
    void assistantServiceDidUpdateConversation(AssistantService*, const Conversation& conversation) override
    {
        notices.append(QStringLiteral("update"));
        // Only the size is kept, and only update notices set it, so it tells how long the
        // conversation was at the latest update.
        lastSize = conversation.messages.size();
    }
    void assistantServiceDidFinishTurn(AssistantService*, const QString& userText, const QString& finalText) override
    {
        notices.append(QStringLiteral("finish:") + userText + u'|' + finalText);
    }
    void assistantServiceDidCompleteResponse(AssistantService*, const Conversation&, const QString& userText) override
    {
        notices.append(QStringLiteral("complete:") + userText);
    }

    QStringList notices;
    qsizetype lastSize = 0;
};
