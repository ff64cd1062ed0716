// The chat view model resuming an interrupted autonomous run: the offer,
// the plan inspection and the resumed run.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "chat/AutonomousRunPresentation.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "automation/AutonomousTaskRunner.h"
#include "conversation/ConversationStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

// MARK: Resuming an interrupted autonomous run

void ChatViewModel::setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop> loop)
{
    // Cuts each link from the old loop's turnEnded to this object; a replaced loop that was still
    // running would otherwise go on changing and saving conversations here.
    if (m_autonomousLoop)
        disconnect(m_autonomousLoop.get(), &AutonomousAgentLoop::turnEnded, this, nullptr);
    if (loop) {
        // A run killed later keeps the request and the tasks done so far.
        connect(loop.get(), &AutonomousAgentLoop::turnEnded, this, [this](const Conversation& conversation) {
            // The window is updated only when it shows this conversation. The save happens either
            // way, so a run is still stored after the user has moved to another one.
            if (m_activeConversation && m_activeConversation->id == conversation.id)
                setActive(conversation);
            startSave(conversation);
        });
    }
    m_autonomousLoop = std::move(loop);
    emit autonomousLoopChanged();
}

void ChatViewModel::setTestHarness(std::weak_ptr<TestHarness> harness)
{
    m_testHarness = std::move(harness);
    emit testHarnessChanged();
}

void ChatViewModel::setAutonomousPersistence(std::shared_ptr<AutonomousStatePersistence> persistence)
{
    m_autonomousPersistence = std::move(persistence);
}

void ChatViewModel::setPendingResume(std::optional<AutonomousLoopSnapshot> snapshot, bool inspecting)
{
    // Copied before snapshot is moved below. The inspected plan is therefore either empty or equal
    // to the offered snapshot, and opening it on an unchanged offer still counts as a change.
    std::optional<AutonomousLoopSnapshot> inspection = inspecting ? snapshot : std::nullopt;
    if (m_pendingResumeSnapshot == snapshot && m_resumePlanInspection == inspection)
        return;
    m_pendingResumeSnapshot = std::move(snapshot);
    m_resumePlanInspection = std::move(inspection);
    emit pendingResumeSnapshotChanged();
}

void ChatViewModel::offerResume(const AutonomousLoopSnapshot& snapshot)
{
    // m_pendingTaskRunResume decides which path discarding and resuming take, so a loop's offer
    // has to clear what an earlier task run left there.
    m_pendingTaskRunResume.reset();
    setPendingResume(snapshot, false);
}

namespace {

// A task runner's run as the banner and the plan inspector show a run:
// its phases as the plan's steps.
AutonomousLoopSnapshot shownAsLoopRun(const TaskRunnerSnapshot& run)
{
    AutonomousLoopSnapshot shown;
    shown.id = run.conversationID.value_or(QUuid());
    shown.conversationID = shown.id;
    shown.conversationTitle = u"Autonomous Task"_s;
    shown.originalRequest = run.originalPrompt;
    shown.overallGoal = run.overallGoal.isEmpty() ? run.originalPrompt : run.overallGoal;
    for (const TaskRunnerSnapshot::PersistedPhase& phase : run.phases) {
        const std::optional<PhaseStatus> status = phaseStatusFromString(phase.status);
        // A phase cut off part way shows as in progress, and so does a status text that can't be
        // read; pending and finished phases keep their own word.
        QString shownStatus = u"inProgress"_s;
        if (status == PhaseStatus::pending)
            shownStatus = u"pending"_s;
        else if (status && isTerminal(*status))
            shownStatus = toString(*status);
        shown.tasks.append({phase.id, phase.description, shownStatus, phase.result, phase.reviewErrors ? 1 : 0,
                            phase.debugAttempts});
    }
    shown.currentIndex = run.currentPhaseIndex;
    shown.createdAt = run.startedAt;
    shown.updatedAt = run.updatedAt;
    return shown;
}

} // namespace

void ChatViewModel::offerResume(const TaskRunnerSnapshot& run)
{
    // The run itself is kept beside its shown form, since resuming needs the TaskRunnerSnapshot
    // and the conversion goes one way only.
    m_pendingTaskRunResume = run;
    setPendingResume(shownAsLoopRun(run), false);
}

QVariantMap ChatViewModel::resumeOffer(const AutonomousLoopSnapshot& snapshot)
{
    return AutonomousRunPresentation::resumeOffer(snapshot.toJson(), QDateTime::currentDateTimeUtc());
}

QVariantMap ChatViewModel::pendingResumeOffer() const
{
    return m_pendingResumeSnapshot ? resumeOffer(*m_pendingResumeSnapshot) : QVariantMap();
}

QVariantMap ChatViewModel::resumePlanInspectionOffer() const
{
    return m_resumePlanInspection ? resumeOffer(*m_resumePlanInspection) : QVariantMap();
}

void ChatViewModel::inspectResumePlan()
{
    if (m_pendingResumeSnapshot)
        setPendingResume(m_pendingResumeSnapshot, true);
}

void ChatViewModel::closeResumePlan()
{
    setPendingResume(m_pendingResumeSnapshot, false);
}

void ChatViewModel::discardPendingAutonomousRun()
{
    // The exchange tests and clears in one step, then picks whose run is discarded. With a task
    // run pending, the loop's stored run is left alone.
    if (std::exchange(m_pendingTaskRunResume, std::nullopt)) {
        if (m_taskRunner)
            m_taskRunner->discardInterruptedRun();
    } else if (m_autonomousPersistence) {
        m_autonomousPersistence->discardRun();
    }
    setPendingResume(std::nullopt, false);
}

void ChatViewModel::resumePendingAutonomousRun()
{
    if (!m_pendingResumeSnapshot)
        return;
    if (m_pendingTaskRunResume) {
        // Tested before anything is cleared, so the offer stays when the error is shown.
        if (!m_taskRunner) {
            setErrorMessage(u"Autonomous task runner is not available."_s);
            return;
        }
        const TaskRunnerSnapshot run = *std::exchange(m_pendingTaskRunResume, std::nullopt);
        setPendingResume(std::nullopt, false);
        runDetached(resumeTaskRun(run), lcAutonomous, u"ChatViewModel: resumed task run"_s);
        return;
    }
    if (!m_autonomousLoop) {
        setErrorMessage(u"Autonomous agent loop is not available."_s);
        return;
    }
    const AutonomousLoopSnapshot snapshot = *m_pendingResumeSnapshot;
    // Another turn holds the run's conversation (the window's own is
    // stopped below, and hands its claim on): the offer stays.
    if (isClaimedElsewhere(snapshot.conversationID) && !(m_turn && m_turn->working.id == snapshot.conversationID)) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }
    setPendingResume(std::nullopt, false);
    // The running turn is stopped before the claim below: if it holds this very conversation, its
    // claim has to be handed on first. The result of claimForWindow() is used without a test, so
    // it relies on this order and on the check above.
    if (m_turn)
        stopCurrentTurn();
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->autonomous = true;
    noteClaimed(turn, *claimForWindow(snapshot.conversationID));
    m_turn = turn;
    setIsProcessing(true);
    setAutonomousMode(true);
    runDetached(runResumedRun(turn, snapshot), lcAssistant, u"ChatViewModel: resumed autonomous run"_s);
}

// Finds or rebuilds the conversation, shows it, waits for the service, runs the loop and ends the
// turn. After a wait, no member is touched until self or the wait's own result says to go on.
QCoro::Task<void> ChatViewModel::runResumedRun(std::shared_ptr<Turn> turn, AutonomousLoopSnapshot snapshot)
{
    WeakSelf self(this);
    // A shared pointer of its own: setAutonomousLoop() may replace the member during the waits
    // below, and the run needs its loop to the end.
    const std::shared_ptr<AutonomousAgentLoop> loop = m_autonomousLoop;
    // The run's conversation: the open one, else as stored; one that is
    // nowhere (a private one never is) starts anew with the run's id, title
    // and privacy.
    std::optional<Conversation> stored;
    if (m_activeConversation && m_activeConversation->id == snapshot.conversationID) {
        stored = *m_activeConversation;
    } else {
        QCoro::Task<std::optional<Conversation>> loading = m_conversationStore.loadAsync(snapshot.conversationID);
        stored = co_await loading;
        if (!self)
            co_return;
    }
    if (stored) {
        turn->working = std::move(*stored);
    } else {
        turn->working = Conversation::make(snapshot.conversationPrivacy);
        // The snapshot's id replaces the new conversation's own, so that what is shown and run is
        // the conversation claimed in resumePendingAutonomousRun().
        turn->working.id = snapshot.conversationID;
        turn->working.title = snapshot.conversationTitle;
        turn->working.profileID = m_settingsStore.activeProfileID();
    }
    ++m_openSerial;
    // The privacy mode is registered before the conversation is shown, so code reacting to
    // setActive() already finds it.
    m_privacyRegistry.setMode(turn->working.id, turn->working.privacy);
    m_privacyRegistry.setActive(turn->working.id);
    setActive(turn->working);

    QCoro::Task<bool> waiting = holdServiceWhenFree(self, turn);
    if (!co_await waiting)
        co_return;
    // Without a hold the loop is skipped, but finishTurn() below still closes the turn.
    if (turn->serviceHold) {
        try {
            // The loop works on turn->working through a pointer; the turn shared with this
            // coroutine's frame keeps it valid during the run.
            QCoro::Task<void> resuming = loop->resumeFromSnapshot(snapshot, &turn->working, turn->cancel);
            co_await resuming;
        } catch (const std::exception& error) {
            // A failure is logged and goes no further, so the service is still released and the
            // turn still finished.
            qCWarning(lcAssistant, "ChatViewModel: the resumed run ended with: %s", error.what());
        }
        if (!self)
            co_return;
        releaseService(turn);
    }
    finishTurn(turn, turn->cancel.isCancelled() ? TurnOutcome::cancelled : TurnOutcome::completed, QString());
}

QCoro::Task<void> ChatViewModel::resumeTaskRun(TaskRunnerSnapshot run)
{
    WeakSelf self(this);
    // The phase it was cut off in goes on in its conversation, as stored.
    std::optional<Conversation> phase;
    if (run.conversationID) {
        QCoro::Task<std::optional<Conversation>> loading = m_conversationStore.loadAsync(*run.conversationID);
        phase = co_await loading;
        if (!self)
            co_return;
    }
    // Tested after the wait, because the runner may have been unset while the conversation was
    // loading.
    if (!m_taskRunner)
        co_return;
    // The window follows the run from the conversation open now, as after
    // "/auto".
    m_autoRun = AutoRun{};
    if (m_activeConversation) {
        m_autoRun.followed = m_activeConversation->id;
        m_autoRun.conversations.insert(m_activeConversation->id);
    }
    // Its start note was kept nowhere when the run was cut off before its
    // first phase: that phase's conversation shows the request.
    if (run.isPlanning())
        m_autoRun.note = autoRunStartNote(run.originalPrompt);
    // resume() gives a text only when it refuses. The follow state above is filled in first, so it
    // is in place when the run starts.
    if (const std::optional<QString> refusal = m_taskRunner->resume(run, phase))
        setErrorMessage(*refusal);
    emit showsTaskRunnerChanged();
}

void ChatViewModel::postNote(const QString& text, MessageRole role, bool openIfNone)
{
    if (!m_activeConversation && openIfNone)
        newConversation(ConversationPrivacy::normal);
    // Without openIfNone, a note is dropped when no conversation is open.
    if (!m_activeConversation)
        return;
    // The note goes onto a copy, and that same copy is both shown and saved, so the window and the
    // store agree.
    Conversation noted = *m_activeConversation;
    noted.appendMessage(AssistantMessage::make(role, text));
    setActive(noted);
    startSave(noted);
}
