#pragma once

#include "agent/runner/TaskRunnerRecords.h"
#include "assistant/TurnClaims.h"
#include "automation/AutonomousTaskRunner.h"
#include "automation/ScheduledTask.h"
#include "conversation/Conversation.h"
#include "core/CancelToken.h"
#include "storage/ConversationKeyedStore.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AssistantService;
class StreamedReply;
class BackgroundTaskEngine;
class CostGovernorService;
class TaskPlanner;

// Carries out one long request ("/auto" or a scheduled prompt) in phases:
// the request is planned into steps, and each step runs in a conversation
// of its own as a model turn, a self-review turn and up to three self-debug
// turns. Around the phases it keeps a progress log, adds up each phase's
// model cost, writes "TaskRunnerSnapshot.json" as the run starts planning
// and as each phase begins and ends (read back at the next start when the
// app's end cut the run off, see interruptedRun), paces itself by the
// background engine's mode and pauses when the machine goes to sleep on
// battery, going on when it wakes. A turn refused at a spending
// cap set to pause holds the run where it is until the person answers the
// budget banner: "Resume anyway" sends that turn again, Stop cancels. A
// paused run is still under way: it ends (and a scheduled run reports)
// only after it went on. One run at a time; a cancel stops the run at once
// and it writes nothing afterwards. Main thread.
//
// A run asked from an ephemeral or incognito chat has that privacy, and the
// runner owns it for the run: each phase conversation gets it (and the
// privacy registry hears of it before the phase's first turn), no resume
// file is written (the one on disk belongs to another run and stays), and
// the system log gets the progress lines without their words.
//
// The resume file is one of the stores a conversation's delete walks: a
// run that worked in a deleted conversation stops and its file goes, and
// from the delete on (the privacy registry says so) the file is never
// written again for that run.
class PhasedTaskRunner final : public AutonomousTaskRunner, public ConversationKeyedStore {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
    Q_PROPERTY(QString stateLabel READ stateLabel NOTIFY stateChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY activeChanged)
    Q_PROPERTY(QVariantList phases READ phaseRows NOTIFY phasesChanged)
    Q_PROPERTY(int currentPhaseIndex READ currentPhaseIndex NOTIFY phasesChanged)
    Q_PROPERTY(QVariantList recentProgress READ recentProgressRows NOTIFY progressLogChanged)
    Q_PROPERTY(double totalCostUSD READ totalCostUSD NOTIFY totalCostUSDChanged)
    Q_PROPERTY(QString totalCostText READ totalCostText NOTIFY totalCostUSDChanged)
    Q_PROPERTY(QString overallGoal READ overallGoal NOTIFY phasesChanged)
    // The request as the person gave it.
    Q_PROPERTY(QString originalPrompt READ originalPrompt NOTIFY phasesChanged)

public:
    using RunnerState = TaskRunnerState;
    using ConversationFactory = std::function<Conversation()>;
    using ConversationSink = std::function<void(const Conversation&)>;
    // Keeps a turn's question before its call: the conversation is on disk
    // and the turn noted under way in the claim once the task ends
    // (TurnClaims::Claim::keepQuestion). Never throws.
    using QuestionKeeper = std::function<QCoro::Task<void>(TurnClaims::Claim, Conversation)>;

    // What the task planner makes of a request: its goal and its steps'
    // descriptions in order.
    struct PlannedSteps {
        QString goal;
        QStringList steps;
    };
    // Throws when no plan could be made.
    using Planner = std::function<QCoro::Task<PlannedSteps>(QString request, CancelToken cancel)>;

    // The outcome of one self-review turn.
    struct ReviewOutcome {
        bool passed = false;
        QString output;
        QString errors;
    };

    static constexpr int kMaxDebugAttempts = 3;
    static constexpr qsizetype kProgressLogLimit = 500;
    // How many of the newest log lines the chat's panel shows.
    static constexpr qsizetype kRecentProgressRows = 6;

    PhasedTaskRunner(AssistantService& assistantService, BackgroundTaskEngine* backgroundEngine,
                     QObject* parent = nullptr);
    ~PhasedTaskRunner() override;

    // Collaborators attached by the coordinator.
    void setCostGovernor(std::weak_ptr<CostGovernorService> governor) { m_costGovernor = std::move(governor); }
    // Without a planner a run is one phase for the whole request.
    void setPlanner(Planner planner) { m_planner = std::move(planner); }
    // Plans with the task planner's decomposition while it exists.
    static Planner plannerOver(std::weak_ptr<TaskPlanner> planner);
    // `create` gives each phase a fresh, empty conversation; `save` receives
    // it after each of its turns, as the turn lands, and when the phase
    // ends, and must neither block nor throw; `keepQuestion`, when given,
    // keeps each turn's question before the model hears it, and the turn's
    // note goes once its closing save is queued: the turns of a run killed
    // mid-phase are on disk, and the one it cut off says so at the next
    // start, as a window's turn does.
    void setConversationHooks(ConversationFactory create, ConversationSink save, QuestionKeeper keepQuestion = {});

    // AutonomousTaskRunner
    std::optional<QString> start(QString prompt, ConversationPrivacy privacy) override;
    std::optional<QString> start(QString prompt) { return start(std::move(prompt), ConversationPrivacy::normal); }
    void cancel() override;
    bool isActive() const override { return !m_state.isFinished(); }
    bool isTurnInFlight() const override { return m_serviceBusy; }
    // Runs whose work has not ended: a stopped run winds down after its stop.
    int runsInFlight() const { return *m_runsInFlight; }
    std::optional<QUuid> turnConversationID() const override
    {
        return m_serviceBusy ? m_activeConversationID : std::nullopt;
    }
    std::optional<Conversation> turnSoFar() const override;
    // The resume file of a run the app's end cut off (a run under way or
    // paused when it went); nothing when there is none, or while a run goes
    // on. A file that does not decode is removed.
    std::optional<TaskRunnerSnapshot> interruptedRun() override;
    std::optional<QString> resume(TaskRunnerSnapshot run, std::optional<Conversation> phaseConversation) override;
    void discardInterruptedRun() override;

    // ConversationKeyedStore
    QString keyedStoreName() const override { return QStringLiteral("The task runner's resume file"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;

    // Runs a due scheduled prompt in the caller's task and reports how it
    // ended; a busy runner skips it. A cancel ends it too.
    QCoro::Task<ScheduledTaskResult> runScheduled(ScheduledTask task);
    // The scheduler's executor: runScheduled while the runner exists; once
    // it is gone, "Task runner unavailable" and nothing ran.
    using ScheduledExecutor = std::function<QCoro::Task<ScheduledTaskResult>(ScheduledTask)>;
    static ScheduledExecutor scheduledRunsOf(std::weak_ptr<PhasedTaskRunner> runner);

    // Clears the run; a run under way is stopped without a word.
    Q_INVOKABLE void reset();

    // The run waits at a budget pause for the person's answer.
    bool isAwaitingBudgetDecision() const;
    // The budget banner's answers: go on past the cap (for the rest of the
    // run), or stop the run. Nothing while no budget pause waits.
    void resumeAfterBudgetOverride();
    void stopAtBudgetPause();
    // An entry of the progress log: `message`, then `content` (the task's
    // or a phase's own words), which the app's log tells only by its size.
    void log(std::optional<int> phaseIndex, ProgressEntry::Category category, const QString& message,
             const QString& content = QString());

    const RunnerState& state() const { return m_state; }
    QString stateText() const { return m_state.text(); }
    QString stateLabel() const { return m_state.label(); }
    const QList<TaskPhase>& phases() const { return m_phases; }
    int currentPhaseIndex() const { return m_currentPhaseIndex; }
    const QList<ProgressEntry>& progressLog() const { return m_progressLog; }
    const std::optional<QDateTime>& startedAt() const { return m_startedAt; }
    double totalCostUSD() const { return m_totalCostUSD; }
    // As every amount is shown: "$0", "$0.0042", …
    QString totalCostText() const;
    const QString& originalPrompt() const { return m_originalPrompt; }
    const QString& overallGoal() const { return m_overallGoal; }
    const std::optional<QUuid>& activeConversationID() const { return m_activeConversationID; }
    // The privacy of the run under way (or of the last one).
    ConversationPrivacy privacy() const { return m_privacy; }

    // The phase's first user turn.
    QString phasePrompt(int index) const;
    // "v2/TaskRunnerSnapshot.json", resolved on first use.
    QString snapshotPath();

    QVariantList phaseRows() const;
    QVariantList recentProgressRows() const;

signals:
    void stateChanged();
    void phasesChanged();
    void progressLogChanged();
    void totalCostUSDChanged();
    // The runner's own turn on the assistant service ended.
    void turnEnded();

private:
    struct Run;
    enum class PauseReason { none, sleep, budget };

    // From `resumeAt` on, without planning, for a resumed run; -1 plans.
    QCoro::Task<> runStarted(QString prompt, std::shared_ptr<Run> run, int resumeAt = -1);
    QCoro::Task<> runBody(QString prompt, std::shared_ptr<Run> run, int resumeAt = -1);
    QCoro::Task<QStringList> plan(QString prompt, std::shared_ptr<Run> run);
    QCoro::Task<> executePhases(std::shared_ptr<Run> run, int firstIndex);
    QCoro::Task<bool> executePhase(int index, std::shared_ptr<Run> run);
    // Nothing when the phase's turn went through; else why it failed.
    QCoro::Task<std::optional<QString>> runPhaseTurn(QString prompt, Conversation* conversation,
                                                     std::shared_ptr<Run> run);
    QCoro::Task<ReviewOutcome> selfReview(int index, Conversation* conversation, std::shared_ptr<Run> run);
    QCoro::Task<bool> selfDebug(int index, QString errors, int attempt, Conversation* conversation,
                                std::shared_ptr<Run> run);
    // How a turn ended: what it threw, described; nothing when it ended
    // normally.
    struct TurnEnd {
        std::optional<QString> failure;
    };
    // One turn on the assistant service, after any earlier turn of ours
    // has let go of it; the prompt is written into the conversation unless
    // it is there already. The cap of tool rounds it stopped at, if it did.
    // Throws what the service throws.
    QCoro::Task<std::optional<qint64>> sendTurn(QString text, Conversation* conversation, bool promptInPlace,
                                                std::shared_ptr<Run> run);
    // The same, with what the turn threw as its description; a stop leaves
    // by OperationCancelledError, a turn stopped at its cap of tool rounds
    // by the stop of the whole run at that limit.
    // A refused turn at a cap set to pause waits for the person's answer
    // and is sent again when they go on.
    QCoro::Task<TurnEnd> tryTurn(QString text, Conversation* conversation, std::shared_ptr<Run> run);
    // Holds the run in `paused` until it is answered: returns to go on,
    // throws OperationCancelledError when stopped. The background engine
    // does not count a waiting run.
    QCoro::Task<> waitAtPause(std::shared_ptr<Run> run, PauseReason reason, RunnerState paused);
    // Queued, so the waiter never runs inside its resumer.
    static void answerPause(Run& run, bool goOn);

    // Why no run can start now (one is active), logged; nothing when one can.
    std::optional<QString> refusalWhileActive();
    std::shared_ptr<Run> beginRun(const QString& prompt, ConversationPrivacy privacy = ConversationPrivacy::normal);
    void tellEngineStarted(Run& run);
    void finishRun(const std::shared_ptr<Run>& run);
    void setState(RunnerState state);
    void setPhase(int index, const std::function<void(TaskPhase&)>& change);
    void enterReview(int index, const QString& line);
    // Completed with the review's output; errors of earlier reviews go.
    void completePhase(int index, const QString& output, const QString& line, const QString& content = QString());
    // Ends the run at a limit (Run::limitStop): what is unfinished is
    // skipped and the state says the limit, as a stop.
    void stopAtLimit(int index, const Run& run);
    void addPhaseCost(const QUuid& conversationID);
    void saveSnapshot();
    // Saves on every change of state or phase while a run is under way.
    void saveSnapshotOfLiveRun();
    void deleteSnapshot();
    // The run's own file goes: a private run has none, and leaves the file
    // of another.
    void deleteRunSnapshot();
    bool isPrivateRun() const { return m_privacy != ConversationPrivacy::normal; }
    // One of the run's conversations was deleted.
    bool runHoldsDeletedConversation() const;
    // After a pause for sleep: the run goes on with its next phase.
    void resumeAfterWake();

    AssistantService& m_assistantService;
    QPointer<BackgroundTaskEngine> m_backgroundEngine;
    std::weak_ptr<CostGovernorService> m_costGovernor;
    Planner m_planner;
    ConversationFactory m_createConversation;
    ConversationSink m_saveConversation;
    QuestionKeeper m_keepQuestion;
    // A resumed run's phase goes on in the conversation it had.
    std::optional<Conversation> m_resumedConversation;

    RunnerState m_state;
    QList<TaskPhase> m_phases;
    int m_currentPhaseIndex = 0;
    QList<ProgressEntry> m_progressLog;
    std::optional<QDateTime> m_startedAt;
    double m_totalCostUSD = 0;
    QString m_originalPrompt;
    QString m_overallGoal;
    ConversationPrivacy m_privacy = ConversationPrivacy::normal;
    std::optional<QUuid> m_activeConversationID;
    // What each phase conversation's spending has added so far.
    QHash<QUuid, double> m_countedCost;
    // Every conversation the run under way has worked in: their words are
    // in its goal, its results and its reviews.
    QSet<QUuid> m_runConversations;

    std::shared_ptr<Run> m_run;
    bool m_serviceBusy = false;
    // While our turn's call runs: its conversation and what streamed of it.
    Conversation* m_turnConversation = nullptr;
    std::shared_ptr<StreamedReply> m_turnStreamed;
    std::shared_ptr<int> m_runsInFlight = std::make_shared<int>(0);
    QString m_snapshotPath;
};
