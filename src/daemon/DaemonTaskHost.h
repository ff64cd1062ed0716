#pragma once

#include "conversation/Conversation.h"
#include "core/CancelToken.h"
#include "daemon/DaemonMessages.h"
#include "daemon/DaemonStatePersistence.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class AgentDatabase;
class AgentEventStore;
class APIGateway;
class AssistantService;
class AssistantToolRouter;
class AutonomousAgentLoop;
class AutonomousStatePersistence;
class ConversationSearchIndex;
class ConversationStore;
class CostGovernorService;
class DaemonTaskHost;
class ModelCallMeter;
class OAuthManager;
class PermissionMatrix;
class QNetworkAccessManager;
class ResourceGovernor;
class TovimbleSettingsStore;

// One admitted task: its submission, its reported state and log, and the
// agent its run builds. The run owns the conversation while it goes on.
class DaemonRunningTask : public QObject {
    Q_OBJECT

public:
    static constexpr int logCap = 200;

    DaemonRunningTask(SubmitTaskPayload payload, DaemonTaskHost* host);
    ~DaemonRunningTask() override;

    const QUuid id;
    const SubmitTaskPayload payload;
    QPointer<DaemonTaskHost> host;

    DaemonTaskState state = DaemonTaskState::queued;
    qint64 stepsCompleted = 0;
    qint64 stepsTotal = 0;
    qint64 errorCount = 0;
    QDateTime lastUpdate;
    std::optional<QString> lastError;
    QList<DaemonTaskLogLine> logLines;
    QDateTime createdAt;

    // The run.
    bool started = false;          // a run was started (at most one)
    bool pausedByHost = false;     // the host asked the loop to pause
    CancelToken cancel;
    std::optional<QString> pendingFailure;  // a reason found while the loop ran
    std::unique_ptr<AssistantToolRouter> toolRouter;
    std::unique_ptr<AssistantService> assistantService;
    std::unique_ptr<AutonomousAgentLoop> autonomousLoop;
    std::shared_ptr<AutonomousStatePersistence> loopPersistence;
    std::optional<Conversation> conversation;
    QTimer runtimeCap;
    QDateTime runtimeDeadline;

    DaemonTaskSummary summary() const;
    bool isCancelled() const { return state == DaemonTaskState::cancelled; }

signals:
    // A paused run may go on, or the task was stopped.
    void wakeUp();
};

// Runs the tasks that local clients submit, up to three at a time, each as
// an autonomous agent run in its conversation; reports every change; keeps
// the task table in "daemon-state.json" and picks unfinished tasks up again
// from their saved progress at the next start. Pauses come from system
// sleep and from the resource governor, each lifted by its own end (a wake,
// the load falling); while any holds, no run goes on past its current step
// and no new run starts. Main thread.
class DaemonTaskHost : public QObject {
    Q_OBJECT

public:
    static constexpr int maxConcurrentTasks = 3;
    static constexpr int terminalHistoryCap = 64;

    enum class PauseReason { sleep = 1, governor = 2 };

    // `dataFolder` is the data folder's "v2"; `settingsStore` may be null,
    // and the host then reads the folder's settings itself.
    DaemonTaskHost(TovimbleSettingsStore* settingsStore, ResourceGovernor* governor, QString dataFolder,
                   QObject* parent = nullptr);
    ~DaemonTaskHost() override;

    const QDateTime serverStartTime;
    std::function<void(const DaemonNotification&)> broadcastHandler;

    // Throws DaemonError: taskCapacityExceeded, or invalidPayload for an id
    // the host already holds.
    QUuid submit(const SubmitTaskPayload& payload);
    bool stopTask(const QUuid& taskID);
    void stopAllTasks();
    DaemonStatus status() const;
    QList<DaemonTaskSummary> listTasks() const;
    std::optional<DaemonTaskDetail> taskDetail(const QUuid& taskID) const;

    void handleWillSleep() { pause(PauseReason::sleep); }
    void handleDidWake() { lift(PauseReason::sleep); }
    void pause(PauseReason reason);
    void lift(PauseReason reason);
    bool isPaused() const { return m_pauseReasons != 0; }
    qint64 sleepWakeCycles() const { return m_sleepWakeCycles; }

    // Turns the event loop until no run is under way, or the time is up;
    // true when none is.
    bool waitForRunsToEnd(int timeoutMs);
    int runsInFlight() const { return *m_runsInFlight; }
    // Runs held at a pause until it is lifted.
    int runsHeld() const { return *m_runsHeld; }

    TovimbleSettingsStore& settingsStore() const { return *m_settingsStore; }
    ConversationStore& conversationStore() const { return *m_conversationStore; }
    // The folder of one task's resume files.
    QString taskFolder(const QUuid& taskID) const;

private:
    friend class DaemonRunningTask;

    std::shared_ptr<DaemonRunningTask> findRunning(const QUuid& id) const;
    void rehydrate();
    void startWaitingTasks();
    void startExecution(const std::shared_ptr<DaemonRunningTask>& task);
    QCoro::Task<void> runTask(std::shared_ptr<DaemonRunningTask> task);
    void buildAgent(DaemonRunningTask& task);
    void applyLoopState(DaemonRunningTask& task);
    void applyOutcome(const std::shared_ptr<DaemonRunningTask>& task, bool firstRun);
    void armRuntimeCap(const std::shared_ptr<DaemonRunningTask>& task);
    QCoro::Task<void> saveConversation(std::shared_ptr<DaemonRunningTask> task, bool logFailure);

    void appendLog(DaemonRunningTask& task, const QString& text);
    void failTaskFromRun(const std::shared_ptr<DaemonRunningTask>& task, const QString& message);
    void cancelTask(DaemonRunningTask& task);
    void publishTaskChange(DaemonRunningTask& task);
    void completeTask(const std::shared_ptr<DaemonRunningTask>& task, std::optional<QString> summaryText);
    void failTask(const std::shared_ptr<DaemonRunningTask>& task, const QString& message);
    void file(const std::shared_ptr<DaemonRunningTask>& task);
    void trimTerminalHistory();
    void persistState();
    void send(DaemonNotification notification);
    void sendDaemonState();

    QString m_dataFolder;
    std::unique_ptr<TovimbleSettingsStore> m_ownSettingsStore;
    TovimbleSettingsStore* m_settingsStore = nullptr;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::unique_ptr<OAuthManager> m_oauthManager;
    std::shared_ptr<AgentDatabase> m_agentDatabase;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    std::unique_ptr<APIGateway> m_apiGateway;
    std::shared_ptr<CostGovernorService> m_costGovernor;
    std::shared_ptr<ModelCallMeter> m_modelCallMeter;
    std::unique_ptr<ConversationSearchIndex> m_searchIndex;
    std::unique_ptr<ConversationStore> m_conversationStore;
    ResourceGovernor* m_resourceGovernor = nullptr;
    DaemonStatePersistence m_statePersistence;

    QHash<QUuid, std::shared_ptr<DaemonRunningTask>> m_runningTasks;
    QList<QUuid> m_taskOrder;
    QHash<QUuid, std::shared_ptr<DaemonRunningTask>> m_terminalHistory;
    std::shared_ptr<int> m_runsInFlight = std::make_shared<int>(0);
    std::shared_ptr<int> m_runsHeld = std::make_shared<int>(0);
    int m_pauseReasons = 0;
    qint64 m_sleepWakeCycles = 0;
};
