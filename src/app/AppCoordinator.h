#pragma once

#include "evals/EvalEngineSource.h"
#include "integrations/bootstrap/IntegrationsBootstrap.h"
#include "providers/APIGateway.h"
#include "providers/OAuthManager.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>

class AgentCatalog;
class AgentNetworkBridge;
class AgentNetworkManager;
class CollaborationSessionManager;
class AgentDatabase;
class MCPConnectionTool;
class ChatPlatformGateway;
class ClipboardSyncManager;
class DevicePairingManager;
class LocalServer;
class LocalServerChatBridge;
class PlatformSessionStore;
class PluginManager;
class AppNotifications;
class ModelCallMeter;
class HealthCheckService;
class HostControlService;
class HostActivityIndicator;
class ProviderProbe;
class AssistantService;
class AssistantToolRouter;
class AutonomousStatePersistence;
class BudgetDashboardViewModel;
class BudgetPauseBannerViewModel;
class ChatAutoSaver;
class ConversationRemnants;
class ChatViewModel;
class ContextCompactorService;
class CodeActExecutor;
class ConversationBackupManager;
class ConversationSearchIndex;
class ConversationStore;
class GoalStack;
class BackgroundTaskEngine;
class SleepWakeMonitor;
class DesktopNotificationManager;
class TaskScheduler;
class TriggerEngine;
class WorkflowOrchestrator;
class CostGovernorService;
class CustomToolManager;
class EditSnapshotStore;
class PhasedTaskRunner;
class IntelligentToolRouter;
class ToolCallHealer;
class VMFileIndex;
class WorkspaceGuestFiles;
class LinuxBridge;
class MemoryServices;
class PermissionMatrix;
class PlanExecutionEngine;
class PlanFileManager;
class TaskPlanner;
class WorkspacePlanFileManager;
class PersonaManager;
class PrivacyRegistry;
class QNetworkAccessManager;
class SettingsViewModel;
class SetupViewModel;
class SelfLearningCoordinator;
class TrainingDataMiner;
class SkillEngine;
class SkillRetriever;
class SkillStore;
class SkillValidator;
class WorkflowMatcher;
class WorkflowPatternStore;
class WorkflowTracker;
class StreamingMetricsViewModel;
class WorkspaceFileOpener;
class TaskTokenBudgetService;
class TestHarness;
class ReplayFileStore;
class UserProfileFileStore;
class ModelUncertaintyCalibrator;
class VerificationGate;
class VMFirewall;
class VMLinuxApp;
class VMHistoryApp;
class VMAppStore;
class VMNotesApp;
class VMImageApp;
class VMBrowserApp;
class VMPackageManagerApp;
class VMDatabaseApp;
class IDEEditorState;
class VMIDEApp;
class VMFileSystem;
class DesktopFileTransfer;
class EmailToolProvider;
class CalendarToolProvider;
class DifferentiatorsCoordinator;
class SkillAuthor;
Q_MOC_INCLUDE("integrations/tools/EmailToolProvider.h")
Q_MOC_INCLUDE("vm/desktop/DesktopFileTransfer.h")
struct WorkspaceBundle;
class VMReadinessViewModel;
class VMState;
class VMTerminalApp;
class VMToolRegistry;
class WebSearchTool;
class WorkspaceOrganizer;
Q_MOC_INCLUDE("health/AppNotifications.h")
Q_MOC_INCLUDE("plugins/PluginManager.h")
Q_MOC_INCLUDE("hostcontrol/views/HostActivityIndicator.h")
Q_MOC_INCLUDE("chat/ChatViewModel.h")
Q_MOC_INCLUDE("health/HealthCheckService.h")
Q_MOC_INCLUDE("cost/views/BudgetDashboardViewModel.h")
Q_MOC_INCLUDE("cost/views/BudgetPauseBannerViewModel.h")
Q_MOC_INCLUDE("cost/CostGovernorService.h")
Q_MOC_INCLUDE("agent/runner/PhasedTaskRunner.h")
Q_MOC_INCLUDE("cost/views/StreamingMetricsViewModel.h")
Q_MOC_INCLUDE("chat/WorkspaceFileOpener.h")
Q_MOC_INCLUDE("vm/apps/VMHistoryApp.h")
Q_MOC_INCLUDE("vm/apps/VMNotesApp.h")
Q_MOC_INCLUDE("vm/apps/image/VMImageApp.h")
Q_MOC_INCLUDE("vm/apps/browser/VMBrowserApp.h")
Q_MOC_INCLUDE("vm/apps/VMPackageManagerApp.h")
Q_MOC_INCLUDE("vm/apps/database/VMDatabaseApp.h")
Q_MOC_INCLUDE("vm/apps/ide/VMIDEApp.h")
Q_MOC_INCLUDE("cost/TaskTokenBudgetService.h")
Q_MOC_INCLUDE("settingswindow/SetupViewModel.h")
Q_MOC_INCLUDE("settingswindow/SettingsViewModel.h")
Q_MOC_INCLUDE("health/ProviderProbe.h")
Q_MOC_INCLUDE("vm/desktop/VMState.h")
Q_MOC_INCLUDE("vm/desktop/VMLinuxApp.h")
Q_MOC_INCLUDE("vm/terminal/VMTerminalApp.h")
Q_MOC_INCLUDE("vm/views/VMReadinessViewModel.h")

// The composition root of the windowed app: builds every service once, in a
// fixed order, hands each the services built before it, and owns them all
// for the life of the app.
class AppCoordinator : public QObject, public EvalEngineSource {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(TovimbleSettingsStore* settingsStore READ settingsStore CONSTANT)
    // Null when the agent database could not be opened.
    Q_PROPERTY(AgentEventStore* eventStore READ eventStoreObject CONSTANT)
    Q_PROPERTY(OAuthManager* oauthManager READ oauthManager CONSTANT)
    Q_PROPERTY(APIGateway* apiGateway READ apiGateway CONSTANT)
    Q_PROPERTY(VMState* vmState READ vmState CONSTANT)
    Q_PROPERTY(VMReadinessViewModel* vmReadiness READ vmReadiness CONSTANT)
    // The workspace's Terminal and Linux apps; null without a bridge.
    Q_PROPERTY(VMTerminalApp* terminalApp READ terminalApp CONSTANT)
    Q_PROPERTY(VMLinuxApp* linuxApp READ linuxApp CONSTANT)
    // The workspace's edit history; null without the agent database.
    Q_PROPERTY(VMHistoryApp* historyApp READ historyApp CONSTANT)
    // The Packages app and the notes app's document; null without a bridge.
    Q_PROPERTY(VMPackageManagerApp* packageManagerApp READ packageManagerApp CONSTANT)
    Q_PROPERTY(VMDatabaseApp* databaseApp READ databaseApp CONSTANT)
    Q_PROPERTY(VMNotesApp* notesApp READ notesApp CONSTANT)
    Q_PROPERTY(VMImageApp* imageApp READ imageApp CONSTANT)
    Q_PROPERTY(VMBrowserApp* browserApp READ browserApp CONSTANT)
    Q_PROPERTY(VMIDEApp* codeApp READ codeApp CONSTANT)
    // The code editor's IDEEditorState, for the desktop's file opener.
    Q_PROPERTY(QObject* codeEditor READ codeEditorObject CONSTANT)
    // Uploads, window-drop imports and the export of the workspace desktop.
    Q_PROPERTY(DesktopFileTransfer* fileTransfer READ fileTransfer CONSTANT)
    // Null only when there is no settings store.
    Q_PROPERTY(ChatViewModel* chatViewModel READ chatViewModel CONSTANT)
    Q_PROPERTY(CostGovernorService* costGovernor READ costGovernorObject CONSTANT)
    Q_PROPERTY(TaskTokenBudgetService* taskTokenBudget READ taskTokenBudgetObject CONSTANT)
    Q_PROPERTY(BudgetDashboardViewModel* budgetDashboard READ budgetDashboard CONSTANT)
    Q_PROPERTY(BudgetPauseBannerViewModel* budgetPauseBanner READ budgetPauseBanner CONSTANT)
    Q_PROPERTY(StreamingMetricsViewModel* streamingMetrics READ streamingMetrics CONSTANT)
    // Opens workspace files named in the chat ("Open in Preview").
    Q_PROPERTY(WorkspaceFileOpener* fileOpener READ fileOpener CONSTANT)
    // The first-run setup; null only when there is no settings store.
    Q_PROPERTY(SetupViewModel* setupViewModel READ setupViewModel CONSTANT)
    // The app-wide notices ("ShowRecovery", "OpenSettings", "OpenPreviewFile").
    Q_PROPERTY(AppNotifications* notifications READ notifications CONSTANT)
    // Null only when there is no settings store.
    Q_PROPERTY(HealthCheckService* healthCheck READ healthCheck CONSTANT)
    // The agent's e-mail tools, which the e-mail app and the settings use too.
    Q_PROPERTY(EmailToolProvider* emailTool READ emailTool CONSTANT)
    Q_PROPERTY(ProviderProbe* providerProbe READ providerProbe CONSTANT)
    // What went wrong at start-up that the person should know (a damaged
    // agent database or tasks file set aside, scheduled runs cut off);
    // empty when nothing did or once dismissed.
    Q_PROPERTY(QString startupNotice READ startupNotice NOTIFY startupNoticeChanged)
    // Why the data folder opened read-only (a full disk, a read-only file
    // system); empty when it can be written. Stays while the app runs.
    Q_PROPERTY(QString readOnlyNotice READ readOnlyNotice NOTIFY readOnlyNoticeChanged)
    // The phased runner behind "/auto"; null without a chat view model.
    Q_PROPERTY(PhasedTaskRunner* taskRunner READ taskRunner CONSTANT)
    // The MCP plug-ins (running, installed, connection states).
    Q_PROPERTY(PluginManager* pluginManager READ pluginManager CONSTANT)
    // Where the agent acts on the person's desktop, for the chat's toolbar.
    Q_PROPERTY(HostActivityIndicator* hostActivity READ hostActivity CONSTANT)

public:
    explicit AppCoordinator(QObject* parent = nullptr);
    ~AppCoordinator() override;
    // At the app's quit, before the window goes: stops the workers that
    // hand work to the main thread (whose loop has ended), powers the guest
    // off and ends the shared folder's fuse2fs, each within its bound.
    void prepareToQuit();

    // Null only when it could not be built (logged).
    TovimbleSettingsStore* settingsStore() const override { return m_settingsStore.get(); }
    // An evaluation engine for the evaluations screen, with the app's tools.
    std::unique_ptr<EvalEngine> makeEvalEngine() override;

    VMState* vmState() const { return m_vmState.get(); }
    // The same state, for the services that hold it weakly.
    const std::shared_ptr<VMState>& sharedVMState() const { return m_vmState; }
    const std::shared_ptr<VMFileSystem>& vmFileSystem() const { return m_vmFileSystem; }
    // Empty when the workspace could not be built.
    LinuxBridge* linuxBridge() const { return m_linuxBridge.get(); }
    // The guest's firewall, whose first run at start boots the guest; empty
    // without a workspace.
    VMFirewall* vmFirewall() const { return m_vmFirewall.get(); }
    // Places files into the workspace's folders by kind; empty without a
    // workspace, as is the transcript saver that writes through it.
    const std::shared_ptr<WorkspaceOrganizer>& workspaceOrganizer() const { return m_workspaceOrganizer; }
    // Writes transcripts of the chat window's open conversation into the
    // workspace.
    ChatAutoSaver* chatAutoSaver() const { return m_chatAutoSaver.get(); }
    // Null without a bridge.
    VMTerminalApp* terminalApp() const { return m_terminalApp.get(); }
    VMLinuxApp* linuxApp() const;
    VMHistoryApp* historyApp() const;
    VMPackageManagerApp* packageManagerApp() const;
    VMDatabaseApp* databaseApp() const;
    VMNotesApp* notesApp() const;
    VMImageApp* imageApp() const;
    VMBrowserApp* browserApp() const;
    VMIDEApp* codeApp() const;
    IDEEditorState* codeEditor() const;
    QObject* codeEditorObject() const;
    DesktopFileTransfer* fileTransfer() const { return m_fileTransfer.get(); }
    // The install states of the workspace's apps ("v2/Apps"), which the
    // desktop's dock follows.
    VMAppStore* vmAppStore() const { return m_vmAppStore.get(); }
    // Opens a workspace file in the app that suits it (a desktop icon's
    // double click); nothing without a bridge.
    Q_INVOKABLE void openWorkspaceFile(const QString& guestPath);
    CodeActExecutor* codeActExecutor() const { return m_codeActExecutor.get(); }
    // Null without a bridge.
    ConversationRemnants* conversationRemnants() const { return m_conversationRemnants.get(); }
    VMToolRegistry* vmToolRegistry() const { return m_vmToolRegistry.get(); }
    // The agent in the person's desktop apps (its tools are on the chat's
    // router, its border follows it); none when it could not be built.
    HostControlService* hostControl() const { return m_hostControl.get(); }
    HostActivityIndicator* hostActivity() const;
    const std::shared_ptr<SkillStore>& skillStore() const { return m_skillStore; }
    // The learned skills offered as tools on the chat's router, their
    // catalogue in the system prompt and the check of proposed ones.
    const std::shared_ptr<SkillEngine>& skillEngine() const { return m_skillEngine; }
    const std::shared_ptr<SkillRetriever>& skillRetriever() const { return m_skillRetriever; }
    const std::shared_ptr<SkillValidator>& skillValidator() const { return m_skillValidator; }
    // Only when self-learning was on at start.
    SelfLearningCoordinator* learningCoordinator() const { return m_learningCoordinator.get(); }
    const std::shared_ptr<WorkflowPatternStore>& workflowPatternStore() const { return m_workflowPatternStore; }
    WorkflowTracker* workflowTracker() const { return m_workflowTracker.get(); }
    const std::shared_ptr<WorkflowMatcher>& workflowMatcher() const { return m_workflowMatcher; }
    const std::shared_ptr<SkillAuthor>& skillAuthor() const { return m_skillAuthor; }
    // Always built; collects only while collectTrainingData is on.
    TrainingDataMiner* trainingDataMiner() const { return m_trainingDataMiner.get(); }
    // The workspace test harness; none without a Linux bridge.
    const std::shared_ptr<TestHarness>& testHarness() const { return m_testHarness; }
    // The chat's recorded turns ("v2/Replays").
    const std::shared_ptr<ReplayFileStore>& replayStore() const { return m_replayStore; }
    // The readiness panel's model over the workspace state.
    VMReadinessViewModel* vmReadiness() const { return m_vmReadiness.get(); }
    // The provider test sheet's probe; null without a settings store.
    ProviderProbe* providerProbe() const { return m_providerProbe.get(); }

    // The one conversation store every component shares.
    ConversationStore* conversationStore() const { return m_conversationStore.get(); }
    PrivacyRegistry& privacyRegistry() const { return m_privacyRegistry; }
    // Dated zip archives of the conversation files; a start-up task makes
    // one a day.
    ConversationBackupManager* backupManager() const { return m_backupManager.get(); }

    // Both empty when the agent database could not be opened.
    const std::shared_ptr<AgentDatabase>& agentDatabase() const { return m_agentDatabase; }
    const std::shared_ptr<AgentEventStore>& eventStore() const { return m_eventStore; }
    AgentEventStore* eventStoreObject() const { return m_eventStore.get(); }

    // The app's HTTP client, shared by every service that calls out.
    QNetworkAccessManager& session() const { return *m_session; }
    OAuthManager* oauthManager() const { return m_oauthManager.get(); }
    APIGateway* apiGateway() const { return m_apiGateway.get(); }
    // Null when there is no settings store to read the provider from.
    StructuredOutputRepair* outputRepair() const { return m_outputRepair.get(); }

    const std::shared_ptr<PermissionMatrix>& permissionMatrix() const { return m_permissionMatrix; }
    // The soul and user memories ("v2/UserProfile"), shared by the prompt
    // and the user-profile tool.
    const std::shared_ptr<UserProfileFileStore>& userProfileStore() const { return m_userProfileStore; }
    // Long-term memory: its stores, retrieval and ingestion (without the
    // agent database, only the memories extractor and the lessons).
    MemoryServices* memory() const { return m_memory.get(); }
    // The built-in search, also handed to the workspace's browser.
    const std::shared_ptr<WebSearchTool>& webSearchTool() const { return m_webSearchTool; }
    // The person's own HTTP tools ("v2/CustomTools"), registered with the
    // chat's router; the prompt lists them and the settings window manages them.
    const std::shared_ptr<CustomToolManager>& customToolManager() const { return m_customToolManager; }

    // The chat's controller; it owns the chat's tool router and assistant
    // service. Null only when there is no settings store.
    ChatViewModel* chatViewModel() const { return m_chatViewModel.get(); }
    SetupViewModel* setupViewModel() const { return m_setupViewModel.get(); }
    // The chat view model's tool router (a bare one without a settings store).
    AssistantToolRouter* toolRouter() const;
    // The MCP plug-ins: installed, running, and each service's connection.
    PluginManager* pluginManager() const { return m_pluginManager.get(); }

    // Scores the tools the chat's router held at start-up; the assistant
    // service holds it weakly.
    const std::shared_ptr<IntelligentToolRouter>& intelligentRouter() const { return m_intelligentRouter; }
    const std::shared_ptr<ToolCallHealer>& healingExecutor() const { return m_healingExecutor; }
    // The expert personas, handed to the assistant service.
    const std::shared_ptr<PersonaManager>& personaManager() const { return m_personaManager; }

    // Prices, the cost ledger and the spending caps; the token limits per
    // task and month. Both over the data folder's "v2", handed to the turn
    // engine.
    const std::shared_ptr<CostGovernorService>& costGovernor() const { return m_costGovernor; }
    CostGovernorService* costGovernorObject() const { return m_costGovernor.get(); }
    const std::shared_ptr<TaskTokenBudgetService>& taskTokenBudget() const { return m_taskTokenBudget; }
    // The goal tree of autonomous runs, shared by the loop and the goal tools.
    const std::shared_ptr<GoalStack>& goalStack() const { return m_goalStack; }
    // The autonomous loop's resume files ("v2").
    const std::shared_ptr<AutonomousStatePersistence>& autonomousState() const { return m_autonomousState; }
    TaskTokenBudgetService* taskTokenBudgetObject() const { return m_taskTokenBudget.get(); }

    // The budget views' models: the dashboard (the settings window's
    // "Budget & Cost" sheet), the pause banner and the metrics strip under
    // a streaming reply (both in the chat pane).
    BudgetDashboardViewModel* budgetDashboard() const { return m_budgetDashboard.get(); }
    BudgetPauseBannerViewModel* budgetPauseBanner() const { return m_budgetPauseBanner.get(); }
    StreamingMetricsViewModel* streamingMetrics() const { return m_streamingMetrics.get(); }
    WorkspaceFileOpener* fileOpener() const { return m_fileOpener.get(); }

    // The working plan of multi-step runs (plan.md in the workspace), shared
    // by the chat's prompts, the plan tools and the autonomous loop.
    std::shared_ptr<PlanFileManager> planFileManager() const;
    // Splits a request into plan steps; null without a settings store.
    std::shared_ptr<TaskPlanner> taskPlanner() const;
    PlanExecutionEngine* planEngine() const { return m_planEngine.get(); }
    // Checks the agent's completion claims (the verify_completion tool's
    // gate); the autonomous loop opens its sessions.
    const std::shared_ptr<VerificationGate>& verificationGate() const { return m_verificationGate; }
    // Judges the clarifying questions that end the chat's replies.
    const std::shared_ptr<ModelUncertaintyCalibrator>& uncertaintyCalibrator() const { return m_uncertaintyCalibrator; }

    // The chat view model's turn engine. Null when there is no settings store.
    AssistantService* assistantService() const;

    BackgroundTaskEngine* backgroundTaskEngine() const { return m_backgroundTaskEngine.get(); }
    // The process's one watcher of sleep and wake (holding logind's sleep
    // delay); every listener in the window's process is handed this one.
    SleepWakeMonitor* sleepWakeMonitor() const { return m_sleepWakeMonitor.get(); }
    // The long-running notices of the chat's turns (and of autonomous runs).
    const std::shared_ptr<DesktopNotificationManager>& notificationManager() const { return m_notificationManager; }
    // The stored trigger rules and the workflows they start; none without
    // the agent database.
    TriggerEngine* triggerEngine() const;
    std::shared_ptr<WorkflowOrchestrator> workflowOrchestrator() const;
    // The holder of self-healing, personas, triggers and the simulated
    // services (which no router offers).
    DifferentiatorsCoordinator* differentiators() const { return m_differentiators.get(); }
    PhasedTaskRunner* taskRunner() const { return m_taskRunner.get(); }
    // The scheduled prompts ("v2/ScheduledTasks"), run through the task runner.
    TaskScheduler* taskScheduler() const { return m_taskScheduler.get(); }

    AppNotifications* notifications() const { return m_notifications.get(); }
    HealthCheckService* healthCheck() const { return m_healthCheck.get(); }
    // Null only when there is no settings store.
    EmailToolProvider* emailTool() const { return m_emailTool.get(); }
    const std::shared_ptr<EmailToolProvider>& emailToolProvider() const { return m_emailTool; }
    // Null only when there is no settings store.
    const std::shared_ptr<CalendarToolProvider>& calendarTool() const { return m_calendarTool; }
    const std::shared_ptr<MCPConnectionTool>& mcpConnectionTool() const { return m_mcpConnectionTool; }
    // Null when the agent database did not open.
    ChatPlatformGateway* chatPlatformGateway() const { return m_chatPlatformGateway.get(); }
    const std::shared_ptr<AgentCatalog>& agentCatalog() const { return m_agentCatalog; }
    const std::shared_ptr<CollaborationSessionManager>& collaborationManager() const { return m_collaboration; }
    const std::shared_ptr<AgentNetworkManager>& agentNetwork() const { return m_agentNetwork; }
    LocalServer* localServer() const { return m_localServer.get(); }
    DevicePairingManager* pairingManager() const { return m_pairingManager.get(); }
    // The local server and the chat platforms when the keyring refused
    // their keys at start-up: started again (the recovery sheet's "Try
    // Again"); a notice says which it still refuses.
    void startKeyringRefusedServices();
    const KeyringRefusedServices& keyringRefusedServices() const { return m_keyringRefused; }
    // The settings window's state for one opening, owned by `owner` (the
    // window's view); null without a settings store.
    Q_INVOKABLE SettingsViewModel* newSettingsWindow(QObject* owner);

    QString startupNotice() const { return m_startupNotice; }
    Q_INVOKABLE void dismissStartupNotice()
    {
        m_startupNotice.clear();
        emit startupNoticeChanged();
    }

    QString readOnlyNotice() const { return m_readOnlyNotice; }
    void setReadOnlyNotice(const QString& text)
    {
        m_readOnlyNotice = text;
        emit readOnlyNoticeChanged();
    }

signals:
    void startupNoticeChanged();
    void readOnlyNoticeChanged();

private:
    // The steps of the constructor, in its order; each builds from what the
    // earlier ones built.
    void openAgentDatabase();
    // Another paragraph of the notice the window shows at start.
    void addStartupNotice(const QString& notice);
    void buildChat();
    void buildMemory();
    void buildChatServices();
    void buildIntelligence();
    void buildSelfLearning();
    void buildTrainingDataMiner();
    void buildContextCompactor();
    void buildAutonomy(const QString& dataFolder);
    // The workspace bundle and its extras.
    void buildWorkspace();
    void buildIntegrations();
    void buildVerification();
    // "task", "wide_research" and "fast_mode" on the chat's router.
    void buildSubAgents(const QString& dataFolder);
    void buildAutonomousLoop();
    // The guest's command-line tools.
    void buildGuestTools();
    void buildRootViewModels();
    // The agent network over the gateway's adapters, and its tools.
    void buildAgentNetwork();
    // The clipboard sync with the workspace, and the window's own turns
    // published to the local server's devices.
    void wireLocalServer();
    // The semantic index of the workspace's files, for the Files app; only
    // with the memory's stores and the bridge.
    void buildFileIndex();
    // The symbol index of the code editor's workspace, for its code_* tools
    // and the tool router's hints.
    void buildCodebaseIndex();
    // What deleting a conversation removes beside its file: its CodeAct
    // session, its transcripts and their place in the file index.
    void buildConversationRemnants();
    // The guest's files as both indexes list and read them.
    std::shared_ptr<WorkspaceGuestFiles> guestFiles();
    QString m_startupNotice;
    QString m_readOnlyNotice;
    std::unique_ptr<QNetworkAccessManager> m_session;
    std::unique_ptr<AppNotifications> m_notifications;
    std::unique_ptr<TovimbleSettingsStore> m_settingsStore;
    PrivacyRegistry& m_privacyRegistry;
    std::shared_ptr<VMFileSystem> m_vmFileSystem;
    std::unique_ptr<VMAppStore> m_vmAppStore;  // VMState follows it: declared before it
    std::shared_ptr<VMState> m_vmState;
    std::unique_ptr<OAuthManager> m_oauthManager;
    std::unique_ptr<ConversationSearchIndex> m_conversationSearchIndex;
    std::unique_ptr<ConversationStore> m_conversationStore;  // uses the index: declared after it
    std::shared_ptr<ConversationBackupManager> m_backupManager;  // shared with the start-up task
    std::shared_ptr<AgentDatabase> m_agentDatabase;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<EditSnapshotStore> m_editSnapshotStore;  // the assistant service holds it weakly
    std::shared_ptr<PermissionMatrix> m_permissionMatrix;
    std::unique_ptr<APIGateway> m_apiGateway;
    std::shared_ptr<UserProfileFileStore> m_userProfileStore;
    std::shared_ptr<WebSearchTool> m_webSearchTool;
    std::shared_ptr<CostGovernorService> m_costGovernor;
    std::shared_ptr<ModelCallMeter> m_modelCallMeter;
    std::shared_ptr<TaskTokenBudgetService> m_taskTokenBudget;
    // Uses the conversation store; the chat's service shares it: declared before the chat.
    std::shared_ptr<ContextCompactorService> m_contextCompactor;
    std::unique_ptr<ChatViewModel> m_chatViewModel;
    std::unique_ptr<SetupViewModel> m_setupViewModel;
    std::unique_ptr<AssistantToolRouter> m_bareToolRouter;  // only without a chat view model
    std::shared_ptr<CustomToolManager> m_customToolManager;  // registers with the router: declared after it
    std::shared_ptr<IntelligentToolRouter> m_intelligentRouter;  // refers to the router: declared after it
    std::shared_ptr<ToolCallHealer> m_healingExecutor;  // runs calls through the router: declared after it
    std::shared_ptr<PersonaManager> m_personaManager;
    std::shared_ptr<StructuredOutputRepair> m_outputRepair;
    std::shared_ptr<WorkspacePlanFileManager> m_planFileManager;
    std::shared_ptr<TaskPlanner> m_taskPlanner;
    std::unique_ptr<PlanExecutionEngine> m_planEngine;
    std::unique_ptr<LinuxBridge> m_linuxBridge;  // VMState refers to it without owning it
    std::unique_ptr<DesktopFileTransfer> m_fileTransfer;
    std::unique_ptr<WorkspaceBundle> m_workspace;  // the apps over the bridge; emptied of what is kept apart
    std::unique_ptr<VMFirewall> m_vmFirewall;
    std::shared_ptr<WorkspaceOrganizer> m_workspaceOrganizer;  // shared with the transcript saver
    std::unique_ptr<ChatAutoSaver> m_chatAutoSaver;
    std::shared_ptr<VMTerminalApp> m_terminalApp;  // the router holds it too
    std::unique_ptr<CodeActExecutor> m_codeActExecutor;  // uses the bridge and the router
    std::shared_ptr<VerificationGate> m_verificationGate;
    std::shared_ptr<ModelUncertaintyCalibrator> m_uncertaintyCalibrator;  // the chat holds it too
    std::shared_ptr<ReplayFileStore> m_replayStore;
    std::shared_ptr<TestHarness> m_testHarness;  // the only strong reference; others hold it weakly
    std::unique_ptr<VMToolRegistry> m_vmToolRegistry;
    std::unique_ptr<HostControlService> m_hostControl;  // the router's provider holds it weakly
    std::shared_ptr<SkillStore> m_skillStore;  // "v2/Skills"; shared with skill saves in flight
    std::shared_ptr<SkillAuthor> m_skillAuthor;  // null without a settings store
    std::shared_ptr<SkillEngine> m_skillEngine;  // also held by the router
    std::shared_ptr<SkillRetriever> m_skillRetriever;
    std::shared_ptr<SkillValidator> m_skillValidator;
    std::unique_ptr<SelfLearningCoordinator> m_learningCoordinator;  // registered with the chat's service
    // Learned workflows: one store ("v2/Workflows") for the matcher (the
    // chat holds it), the tracker (registered with the chat's service) and
    // the promoter (the tracker holds it).
    std::shared_ptr<WorkflowPatternStore> m_workflowPatternStore;
    std::shared_ptr<WorkflowMatcher> m_workflowMatcher;
    std::unique_ptr<WorkflowTracker> m_workflowTracker;
    std::shared_ptr<TrainingDataMiner> m_trainingDataMiner;  // the chat holds it too
    std::unique_ptr<VMReadinessViewModel> m_vmReadiness;
    std::unique_ptr<BudgetDashboardViewModel> m_budgetDashboard;
    std::unique_ptr<BudgetPauseBannerViewModel> m_budgetPauseBanner;
    std::unique_ptr<StreamingMetricsViewModel> m_streamingMetrics;
    std::unique_ptr<WorkspaceFileOpener> m_fileOpener;
    std::unique_ptr<HealthCheckService> m_healthCheck;
    // The integrations bundle: one of each, shared with the router, the
    // chat's service and the views.
    std::shared_ptr<CalendarToolProvider> m_calendarTool;
    std::shared_ptr<EmailToolProvider> m_emailTool;
    // The MCP plug-ins and the tool that connects them; shared with the
    // assistant service and the tool router.
    std::shared_ptr<PluginManager> m_pluginManager;
    std::shared_ptr<MCPConnectionTool> m_mcpConnectionTool;
    // Chat platforms: built only when the agent database opened.
    std::shared_ptr<PlatformSessionStore> m_platformSessions;
    std::unique_ptr<ChatPlatformGateway> m_chatPlatformGateway;
    // Borrows the gateway's adapters: declared after it.
    std::shared_ptr<AgentNetworkManager> m_agentNetwork;
    std::shared_ptr<AgentNetworkBridge> m_agentNetworkBridge;
    std::shared_ptr<AgentCatalog> m_agentCatalog;
    std::shared_ptr<CollaborationSessionManager> m_collaboration;  // the chat holds it too
    // Refer to the chat and the gateway: declared after them.
    std::unique_ptr<DevicePairingManager> m_pairingManager;
    std::unique_ptr<LocalServerChatBridge> m_localServerChat;
    std::unique_ptr<LocalServer> m_localServer;
    KeyringRefusedServices m_keyringRefused;
    std::unique_ptr<ClipboardSyncManager> m_clipboardSync;
    std::unique_ptr<ProviderProbe> m_providerProbe;
    std::shared_ptr<GoalStack> m_goalStack;
    std::shared_ptr<AutonomousStatePersistence> m_autonomousState;
    std::shared_ptr<DesktopNotificationManager> m_notificationManager;
    std::unique_ptr<SleepWakeMonitor> m_sleepWakeMonitor;  // the engine listens to it: declared before it
    std::unique_ptr<BackgroundTaskEngine> m_backgroundTaskEngine;
    std::shared_ptr<PhasedTaskRunner> m_taskRunner;  // the chat holds it too; uses the chat's service
    std::unique_ptr<TaskScheduler> m_taskScheduler;  // runs through the runner: goes before it
    std::unique_ptr<MemoryServices> m_memory;  // refers to the settings, session and service: declared last
    std::shared_ptr<VMFileIndex> m_fileIndex;  // uses the memory's stores; the Files app holds it too
    std::shared_ptr<WorkspaceGuestFiles> m_guestFiles;
    std::unique_ptr<ConversationRemnants> m_conversationRemnants;  // refers to the saver, executor and index
    // Its trigger engine runs on the chat's router and its worker waits on
    // the orchestrator: declared last, so the worker stops first.
    std::unique_ptr<DifferentiatorsCoordinator> m_differentiators;
};
