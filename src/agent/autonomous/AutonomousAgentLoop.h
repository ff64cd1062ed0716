#pragma once

#include "agent/SelfCritique.h"
#include "agent/runner/AutonomousLoopSnapshot.h"
#include "core/CancelToken.h"
#include "core/OneShotContinuation.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AssistantService;
class AutonomousStatePersistence;
class BacktrackLessonsStore;
class CostGovernorService;
class GoalStack;
class LongRunningNotificationManager;
class PlanFileManager;
class PrivacyRegistry;
class SelfCritiqueService;
class TaskPlanner;
class TestHarness;
class TovimbleSettingsStore;
class VerificationGate;
struct Conversation;
Q_MOC_INCLUDE("conversation/Conversation.h")

// Runs one chat request as a list of tasks in the request's conversation:
// each task through up to three attempts of assistant turns, checked by the
// workspace's tests, a self-critique and a demanded completion proof, with
// budget pauses answered by the person, automatic backtracking on the goal
// tree, a final review, and a snapshot saved as it goes so an interrupted
// run can be resumed at the next launch.
//
// One cancellation token runs through a run: stop() cancels it, answers
// every wait, and from then on the stopped run neither runs another task
// nor writes anything. Collaborators other than the service, settings,
// critique and goal tree are optional; a missing one leaves its step out.
// Main thread only.
class AutonomousAgentLoop : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat")
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(bool pauseRequested READ isPaused NOTIFY stateChanged)
    Q_PROPERTY(QVariantList tasks READ taskRows NOTIFY tasksChanged)
    Q_PROPERTY(int taskCount READ taskCount NOTIFY tasksChanged)
    // The conversation the run works in: its panel shows there only.
    Q_PROPERTY(QString conversationID READ conversationIDText NOTIFY conversationIDChanged)
    Q_PROPERTY(int currentTaskIndex READ currentTaskIndex NOTIFY tasksChanged)
    Q_PROPERTY(bool hasGoalTree READ hasGoalTree NOTIFY goalsChanged)
    Q_PROPERTY(QString rootGoalDescription READ rootGoalDescription NOTIFY goalsChanged)
    Q_PROPERTY(QVariantList goalRows READ goalRows NOTIFY goalsChanged)
    Q_PROPERTY(QVariantMap pendingCritique READ pendingCritiqueRow NOTIFY stateChanged)
    Q_PROPERTY(QString finalCritiqueText READ finalCritiqueText NOTIFY stateChanged)

public:
    enum class State {
        idle,
        planning,
        executing,
        reviewing,
        awaitingContinueApproval,
        awaitingBudgetApproval,
        paused,
        completed,
        failed,
    };

    // The state with its payload.
    struct LoopState {
        State kind = State::idle;
        int taskIndex = 0;  // executing
        int total = 0;      // executing
        std::optional<CritiqueResult> critique;  // awaitingContinueApproval
        QString scope;      // awaitingBudgetApproval
        double current = 0;
        double limit = 0;
        QString message;    // failed

        bool operator==(const LoopState&) const = default;
    };

    struct AgentTask {
        enum class Status { pending, inProgress, completed, failed, skipped };

        QUuid id;
        QString description;
        Status status = Status::pending;
        std::optional<QString> result;
        qint64 errorCount = 0;
        qint64 attempts = 0;
        int critiqueIterations = 0;
        std::optional<CritiqueResult> lastCritique;

        bool operator==(const AgentTask&) const = default;

        // "pending", "inProgress", "completed", "failed", "skipped".
        static QString statusText(Status status);
        static std::optional<Status> statusFromText(QStringView text);
    };

    struct BudgetPause {
        QString scope;
        double current = 0;
        double limit = 0;
        bool operator==(const BudgetPause&) const = default;
    };

    static constexpr int maxErrorsPerTask = 3;
    static constexpr int maxTotalErrors = 10;

    AutonomousAgentLoop(AssistantService& assistantService, TovimbleSettingsStore& settingsStore,
                        std::shared_ptr<SelfCritiqueService> critiqueService, std::shared_ptr<GoalStack> goalStack,
                        QObject* parent = nullptr);
    ~AutonomousAgentLoop() override;

    // Optional collaborators.
    void setTaskPlanner(std::shared_ptr<TaskPlanner> planner) { m_planner = std::move(planner); }
    const std::shared_ptr<TaskPlanner>& taskPlanner() const { return m_planner; }
    void setPlanFileManager(std::shared_ptr<PlanFileManager> planFile) { m_planFile = std::move(planFile); }
    void setVerificationGate(VerificationGate* gate);
    void setCostGovernor(CostGovernorService* governor);
    void setNotificationManager(std::weak_ptr<LongRunningNotificationManager> notifier) { m_notifier = std::move(notifier); }
    void setPersistence(std::shared_ptr<AutonomousStatePersistence> persistence) { m_persistence = std::move(persistence); }
    void setTestHarness(std::weak_ptr<TestHarness> harness) { m_testHarness = std::move(harness); }
    void setLessonsStore(BacktrackLessonsStore* lessons);
    void setPrivacyRegistry(PrivacyRegistry* registry) { m_privacy = registry; }
    void setCritiqueService(std::shared_ptr<SelfCritiqueService> critique) { m_critique = std::move(critique); }

    // Published state.
    State state() const { return m_state.kind; }
    const LoopState& loopState() const { return m_state; }
    QString stateName() const;
    bool isPaused() const { return m_state.kind == State::paused; }
    const QList<AgentTask>& tasks() const { return m_tasks; }
    int taskCount() const { return int(m_tasks.size()); }
    int currentTaskIndex() const { return m_currentTaskIndex; }
    const std::optional<CritiqueResult>& pendingCritique() const { return m_pendingCritique; }
    const std::optional<CritiqueResult>& finalCritique() const { return m_finalCritique; }
    const std::optional<BudgetPause>& pendingBudgetPause() const { return m_pendingBudgetPause; }
    const QStringList& userRedirections() const { return m_userRedirections; }
    qint64 totalErrorsUsed() const { return m_totalErrorsUsed; }
    GoalStack& goalStack() const { return *m_goals; }

    // Splits the request into tasks (the planner's steps, or a list read
    // out of the request) and runs them; false, touching nothing, when it
    // gives fewer than two. Never throws.
    QCoro::Task<bool> start(QString request, Conversation* conversation, CancelToken cancel);
    QCoro::Task<void> runTasks(QStringList descriptions, QString goal, std::optional<QString> originalRequest,
                               Conversation* conversation, CancelToken cancel);
    // Rebuilds the run from its snapshot and carries it to its end.
    QCoro::Task<void> resumeFromSnapshot(AutonomousLoopSnapshot snapshot, Conversation* conversation,
                                         CancelToken cancel);
    // Goes on with the pending tasks of a paused run in place.
    QCoro::Task<void> resumeRemainingTasks(Conversation* conversation, CancelToken cancel);

    // A message sent while a run goes on; told to the model when the run
    // is resumed.
    void addRedirection(QString message);
    // Ends the run: its token is cancelled, every wait answered "stop",
    // unfinished tasks skipped, open goals abandoned, the saved files
    // removed. Nothing of the stopped run runs or is written afterwards.
    Q_INVOKABLE void stop();
    // The progress panel's pause: the run stops before its next task and
    // keeps its files.
    Q_INVOKABLE void pause();
    Q_INVOKABLE void cancel() { stop(); }
    // "refine" or "stop" for the pending critique; nothing when none waits.
    Q_INVOKABLE void answerContinuePrompt(const QString& decision);
    // The budget banner's "Resume anyway": this conversation goes past the
    // one cap that paused it, and the refused turn is sent once more.
    Q_INVOKABLE void resumeAfterBudgetOverride();
    // The budget banner's "Stop": the run pauses and keeps its files.
    Q_INVOKABLE void stopAtBudgetPause();
    // The run waits at a budget pause for the banner's answer.
    bool isAwaitingBudgetDecision() const { return m_budgetDecision != nullptr; }

    static QStringList parseNumberedTasks(const QString& text);
    static QString resumePrompt(const AutonomousLoopSnapshot& snapshot);
    static QString taskPrompt(const QList<AgentTask>& tasks, int index, const QString& goal);
    static QString reviewPrompt(const QList<AgentTask>& tasks, const QString& goal);
    static bool allTasksSettled(const QList<AgentTask>& tasks);

    std::optional<QUuid> goalID(int index) const;
    std::optional<AutonomousLoopSnapshot> makeSnapshot() const;
    void persistSnapshot();

    // For the progress panel.
    QVariantList taskRows() const;
    bool hasGoalTree() const;
    QString rootGoalDescription() const;
    QVariantList goalRows() const;
    QVariantMap pendingCritiqueRow() const;
    QString finalCritiqueText() const;
    QString conversationIDText() const;

signals:
    // After each of the run's model turns: the conversation as it stands,
    // for its owner to save (a run killed later keeps what was done).
    void turnEnded(const Conversation& conversation);
    void stateChanged();
    void tasksChanged();
    void conversationIDChanged();
    void goalsChanged();
    void pendingBudgetPauseChanged();

private:
    // One run: its token, and whether stop() has ended it.
    struct Run {
        quint64 serial = 0;
        CancelToken cancel;
    };
    using Decision = OneShotContinuation<ContinueDecision>;

    Run beginRun(CancelToken cancel);
    bool isStopped(const Run& run) const;
    void throwIfStopped(const Run& run) const;
    void save(const Run& run);
    void setState(LoopState state);
    void setStateKind(State kind);
    void setTasks(QList<AgentTask> tasks);
    void setTaskStatus(int index, AgentTask::Status status);
    void setCurrentTaskIndex(int index);
    void setPendingBudgetPause(std::optional<BudgetPause> pause);
    void appendSystemMessage(Conversation* conversation, const QString& text);
    void clearSavedRun();
    QCoro::Task<ContinueDecision> waitForDecision(std::shared_ptr<Decision>* slot);

    enum class TaskRun { succeeded, failed, pausedAtBudget, stopped };
    // Marks the task started, runs it and records how it ended.
    QCoro::Task<TaskRun> runTask(int index, QString goal, Conversation* conversation, Run run, bool shortFailureNote);
    QCoro::Task<void> runFrom(int first, QString goal, Conversation* conversation, Run run, bool shortFailureNote);
    QCoro::Task<void> finishRun(QString goal, Conversation* conversation, Run run);
    QCoro::Task<bool> executeTask(int index, QString goal, Conversation* conversation, Run run);
    QCoro::Task<bool> giveUp(int index, Conversation* conversation, Run run);
    QCoro::Task<void> sendTurn(QString prompt, Conversation* conversation, Run run);
    QCoro::Task<std::optional<QString>> checkForRegression(QString description, Run run);
    enum class CritiqueOutcome { accepted, failed };
    // Rates the last reply until it passes, the rounds run out or the
    // person accepts it, refining in between; a rating that did not come or
    // a refinement that failed is no pass.
    QCoro::Task<CritiqueOutcome> critiqueRounds(CritiqueKind kind, QString goal, Conversation* conversation, Run run,
                                                std::function<int&()> iterations,
                                                std::function<void(const CritiqueResult&)> keep, LoopState afterDecision);
    QCoro::Task<bool> critiqueTask(int index, Conversation* conversation, Run run);
    QCoro::Task<void> critiqueFinalReview(QString goal, Conversation* conversation, Run run);
    QCoro::Task<bool> verifyTaskCompletion(int index, Conversation* conversation, Run run);
    QCoro::Task<void> runFinalReview(QString goal, Conversation* conversation, Run run);
    bool critiqueSkipped(const Conversation& conversation) const;
    void logCritiqueEvent(const CritiqueResult& rating, int iteration) const;
    void logVerificationGaveUp(int index, const QString& strictness, qsizetype attempts) const;
    QCoro::Task<void> markStarted(int index, Run run);
    QCoro::Task<void> recordOutcome(int index, bool succeeded, Run run, bool shortFailureNote);
    QCoro::Task<void> clearPlanFile(Run run);

    AssistantService& m_service;
    TovimbleSettingsStore& m_settingsStore;
    std::shared_ptr<SelfCritiqueService> m_critique;
    std::shared_ptr<GoalStack> m_goals;

    std::shared_ptr<TaskPlanner> m_planner;
    std::shared_ptr<PlanFileManager> m_planFile;
    QPointer<VerificationGate> m_verificationGate;
    QPointer<CostGovernorService> m_costGovernor;
    std::weak_ptr<LongRunningNotificationManager> m_notifier;
    std::shared_ptr<AutonomousStatePersistence> m_persistence;
    std::weak_ptr<TestHarness> m_testHarness;
    QPointer<BacktrackLessonsStore> m_lessons;
    PrivacyRegistry* m_privacy = nullptr;

    LoopState m_state;
    QList<AgentTask> m_tasks;
    int m_currentTaskIndex = 0;
    QString m_originalUserRequest;
    QStringList m_userRedirections;
    QString m_overallGoal;
    std::optional<QUuid> m_conversationID;
    QString m_conversationTitle;
    ConversationPrivacy m_conversationPrivacy = ConversationPrivacy::normal;
    qint64 m_totalErrorsUsed = 0;
    QDateTime m_runStartedAt = QDateTime::currentDateTimeUtc();
    std::optional<CritiqueResult> m_pendingCritique;
    std::optional<CritiqueResult> m_finalCritique;
    int m_overallCritiqueIterations = 0;
    std::optional<BudgetPause> m_pendingBudgetPause;
    std::shared_ptr<Decision> m_continueDecision;
    std::shared_ptr<Decision> m_budgetDecision;

    quint64 m_runSerial = 0;
    bool m_runActive = false;
    CancelToken m_runCancel;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
