#include "app/AppCoordinator.h"

#include <QTimer>

#include "plugins/MCPConnectionTool.h"
#include "gateway/ChatPlatformGateway.h"
#include "collab/AgentCatalog.h"
#include "collab/CollaborationHandoffTool.h"
#include "collab/CollaborationSessionManager.h"
#include "collab/network/AgentNetworkManager.h"
#include "collab/network/AgentNetworkToolProvider.h"
#include "gateway/PlatformSessionStore.h"
#include "app/LocalServerChatBridge.h"
#include "app/RootViewModelsBootstrap.h"
#include "localserver/ClipboardSyncManager.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"

#include <QGuiApplication>
#include "plugins/PluginManager.h"

#include "agent/bootstrap/AutonomyBootstrap.h"
#include "agent/bootstrap/DifferentiatorsCoordinator.h"
#include "agent/bootstrap/IntelligenceBootstrap.h"
#include "agent/bootstrap/SubAgentsBootstrap.h"
#include "agent/bootstrap/VerificationBootstrap.h"
#include "agent/ModelTaskPlanner.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/PlanExecutionEngine.h"
#include "agent/VerificationGate.h"
#include "agent/WorkspacePlanFileManager.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "health/AppNotifications.h"
#include "assistant/UtilityCompletion.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "skills/healing/ToolCallHealer.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/PersonaManager.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/DesktopNotificationManager.h"
#include "automation/TaskScheduler.h"
#include "automation/WorkflowMatcher.h"
#include "automation/WorkflowPatternStore.h"
#include "automation/WorkflowSkillPromoter.h"
#include "automation/WorkflowTracker.h"
#include "automation/triggers/TriggerEngine.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "chat/ChatViewModel.h"
#include "chat/bootstrap/ChatBootstrap.h"
#include "chat/bootstrap/ChatServicesBootstrap.h"
#include "chat/WorkspaceFileOpener.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/ConversationRemnants.h"
#include "conversation/TurnSoFarStore.h"
#include "conversation/ConversationBackupManager.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "cost/views/BudgetDashboardViewModel.h"
#include "cost/views/BudgetPauseBannerViewModel.h"
#include "cost/CostGovernorService.h"
#include "cost/CostLedgerMeter.h"
#include "hostcontrol/DesktopScreenCapture.h"
#include "vm/apps/image/VMImageApp.h"
#include "cost/views/StreamingMetricsViewModel.h"
#include "cost/TaskTokenBudgetService.h"
#include "evals/EvalEngine.h"
#include "health/HealthCheckService.h"
#include "health/ProviderProbe.h"
#include "integrations/tools/CalendarToolProvider.h"
#include "integrations/tools/EmailToolProvider.h"
#include "integrations/bootstrap/IntegrationsBootstrap.h"
#include "memory/BacktrackLessonsStore.h"
#include "branching/ContextCompactorService.h"
#include "memory/MemoryExtractor.h"
#include "memory/EmbeddingProvider.h"
#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryServices.h"
#include "memory/bootstrap/MemoryBootstrap.h"
#include "memory/MemoryVectorStore.h"
#include "memory/UserProfileFileStore.h"
#include "platform/SleepWakeMonitor.h"
#include "hostcontrol/HostControlService.h"
#include "hostcontrol/HostControlToolProvider.h"
#include "hostcontrol/views/HostActivityIndicator.h"
#include "settings/KeychainHelper.h"
#include "settings/StoredSecretsReading.h"
#include "settingswindow/SetupViewModel.h"
#include "settingswindow/SettingsViewModel.h"
#include "storage/AgentDatabase.h"
#include "tools/WebSearchTool.h"
#include "vm/bootstrap/VMFirewall.h"
#include "skills/SkillAuthor.h"
#include "skills/learning/SelfLearningBootstrap.h"
#include "skills/learning/SelfLearningCoordinator.h"
#include "skills/training/TrainingDataMiner.h"
#include "skills/SkillEngine.h"
#include "skills/SkillGapDetector.h"
#include "skills/SkillRetriever.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "vm/bootstrap/WorkspaceExtrasBootstrap.h"
#include "workspace/EditSnapshotCapture.h"
#include "vm/desktop/VMLinuxApp.h"
#include "replay/ReplayFileStore.h"
#include "replay/TestHarness.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/apps/VMNotesApp.h"
#include "tools/custom/CustomToolManager.h"
#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/apps/VMPackageManagerApp.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMAppStore.h"
#include "vm/desktop/VMFileOpener.h"
#include "vm/desktop/VMSessionStore.h"
#include "vm/desktop/VMState.h"
#include "vm/clitools/VMCLIToolProvider.h"
#include "vm/clitools/VMToolRegistry.h"
#include "vm/desktop/DesktopFileTransfer.h"
#include "vm/terminal/VMTerminalApp.h"
#include "vm/views/VMReadinessViewModel.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/WorkspaceFolderManager.h"
#include "workspace/index/CodebaseIndexer.h"
#include "workspace/index/VMFileIndex.h"
#include "workspace/VMFileSystem.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQmlEngine>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotimer.h>

namespace {

// At quit the guest has this long to sync its disk and power off before
// QEMU is ended.
constexpr std::chrono::seconds kGuestPowerOffAtQuit{3};

// Whether the conversations folder holds a conversation's file; any thread.
std::function<bool(const QUuid&)> storedCheck(QString folder)
{
    return [folder = std::move(folder)](const QUuid& id) {
        return QFileInfo::exists(QDir(folder).filePath(conversationFileName(id)));
    };
}

// The compactor's memory extraction: the turns about to be folded, to the
// extractor while it exists.
QCoro::Task<void> extractFromCompactedTurns(QPointer<MemoryExtractor> extractor, QString transcript,
                                            QUuid conversationID)
{
    if (!extractor)
        co_return;
    QCoro::Task<void> extracting = extractor->extractFromBatch(std::move(transcript), conversationID);
    co_await extracting;
}

// The first scan waits for the guest the firewall boots: polled every half
// second, at most 60 times; then it runs whatever the bridge says.
QCoro::Task<void> firstToolScan(LinuxBridge* linuxBridge, VMToolRegistry* toolRegistry)
{
    QPointer<LinuxBridge> bridge(linuxBridge);
    QPointer<VMToolRegistry> registry(toolRegistry);
    for (int attempt = 0; attempt < 60 && bridge && !bridge->isReady(); ++attempt)
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
    if (bridge && registry)
        co_await registry->scanInstalledTools();
}

}  // namespace

// Each step hands the next what it built; the order matters where a later
// step reads an earlier one's tools on the router or its signals.
AppCoordinator::AppCoordinator(QObject* parent)
    : QObject(parent),
      m_session(std::make_unique<QNetworkAccessManager>()),
      m_notifications(std::make_unique<AppNotifications>()),
      m_privacyRegistry(PrivacyRegistry::shared())
{
    // The keyring's secrets (platform tokens, mail passwords, tool keys)
    // are redacted from every text that leaves the app even before anything
    // reads them: nothing leaves until they are known.
    KeychainHelper::shared().loadStoredSecrets();
    // Settings and profiles come first: every later service reads them.
    try {
        m_settingsStore = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(QStringLiteral("v2")),
                                                                  KeychainHelper::shared());
    } catch (const std::exception& error) {
        qCCritical(lcStorage) << "AppCoordinator: the settings store could not be built —" << error.what();
    }
    // Keys the keyring did not give (locked, or its prompt unanswered) are
    // missing for this run: say so, not only that a provider lacks a key.
    if (m_settingsStore) {
        if (const std::optional<QString> problem = m_settingsStore->loadProblem())
            addStartupNotice(*problem);
        // Read once the keyring is unlocked: the notice no longer says
        // they are missing.
        connect(m_settingsStore.get(), &TovimbleSettingsStore::loadProblemChanged, this,
                [this, said = m_settingsStore->loadProblem().value_or(QString())]() mutable {
                    const QString now = m_settingsStore->loadProblem().value_or(QString());
                    if (said.isEmpty() || !m_startupNotice.contains(said))
                        return;
                    m_startupNotice.replace(said, now);
                    m_startupNotice = m_startupNotice.trimmed();
                    said = now;
                    emit startupNoticeChanged();
                });
        // The services the keyring kept from starting start once it is
        // unlocked, as its dialog's "Try Again" starts them.
        connect(&StoredSecretsReading::shared(), &StoredSecretsReading::keyringUnlocked, this,
                &AppCoordinator::startKeyringRefusedServices, Qt::QueuedConnection);
    }

    // What model calls cost and may cost: prices, the ledger, the caps and
    // the token limits. The caps come from the settings (none without them).
    const QString dataFolder = appSupportDirectory(QStringLiteral("v2"));
    m_costGovernor = std::make_shared<CostGovernorService>(m_settingsStore.get(), dataFolder, m_session.get());
    // Every model call outside a turn (planning, critique, claims, the
    // calibrator, summaries, memory, repairs, the health check) is capped
    // and priced through the same meter as the turn's own.
    m_modelCallMeter = std::make_shared<CostLedgerMeter>(m_costGovernor);
    m_taskTokenBudget = std::make_shared<TaskTokenBudgetService>(dataFolder);

    // Conversations: the folder, its search index and the store over both.
    const QString conversationsDir = appSupportDirectory(QStringLiteral("v2/Conversations"));
    m_conversationSearchIndex = std::make_unique<ConversationSearchIndex>(conversationsDir);
    // Rows of files changed since the last run are redone off this thread.
    m_conversationSearchIndex->enqueueCatchUp();
    m_conversationStore =
        std::make_unique<ConversationStore>(conversationsDir, *m_conversationSearchIndex, m_privacyRegistry);
    m_backupManager =
        std::make_shared<ConversationBackupManager>(conversationsDir, appSupportDirectory(QStringLiteral("v2/Backups")));

    // The host-side store of workspace files (dropped files land there
    // while the guest is down), then the workspace desktop's state; the
    // guest and its bridge come later. The apps' install states ("v2/Apps"),
    // read by the dock; the desktop's session saved every 30 seconds
    // ("v2/VMSessions", the newest few kept).
    m_vmFileSystem = std::make_shared<VMFileSystem>();
    m_vmState = std::make_shared<VMState>();
    m_vmState->setFileSystem(m_vmFileSystem);
    m_vmAppStore = std::make_unique<VMAppStore>();
    m_vmState->setAppStore(m_vmAppStore.get());
    m_vmState->setSessionStore(std::make_shared<VMSessionStore>());

    // Sign-in with OAuth; tokens come from the keyring.
    m_oauthManager = std::make_unique<OAuthManager>(*m_session, KeychainHelper::shared());
    m_oauthManager->setSettingsStore(m_settingsStore.get());

    openAgentDatabase();

    // The permission rules, shared by every tool router.
    m_permissionMatrix = std::make_shared<PermissionMatrix>();
    m_permissionMatrix->setShadowModeSource(m_vmState);

    // The guard of whole-answer service calls, with its rate-limited services.
    m_apiGateway = std::make_unique<APIGateway>(*m_session, m_eventStore);
    m_apiGateway->registerService(QStringLiteral("llm"), 30);
    for (const char* search : {"brave_search", "tavily", "serper"})
        m_apiGateway->registerService(QString::fromLatin1(search), 20);
    // The built-in search, also handed to the workspace's browser.
    m_webSearchTool = std::make_shared<WebSearchTool>(WebSearchConfig{SearchProvider::duckduckgo, QString(), 5},
                                                      *m_session, m_apiGateway.get(), &KeychainHelper::shared());

    // The chat and its router, on which every later step offers its tools
    // (in the order the model sees them).
    buildChat();
    buildMemory();
    buildChatServices();
    // Scores the tools registered up to here.
    buildIntelligence();
    buildSelfLearning();
    buildTrainingDataMiner();
    buildContextCompactor();
    buildAutonomy(dataFolder);
    buildWorkspace();
    buildIntegrations();
    buildFileIndex();
    buildCodebaseIndex();
    buildVerification();
    buildConversationRemnants();
    buildSubAgents(dataFolder);
    buildAutonomousLoop();
    buildGuestTools();

    // Host control: the agent in the person's desktop apps, for the apps
    // approved in the settings, each call confirmed in the chat; the gold
    // border follows what it acts on.
    m_hostControl = std::make_unique<HostControlService>(m_settingsStore.get());
    toolRouter()->register_(std::make_shared<HostControlToolProvider>(m_hostControl.get()));
    HostActivityIndicator::shared().start(m_hostControl.get());

    buildRootViewModels();

    // An interrupted autonomous run is offered once, at launch: the loop's,
    // else the task runner's.
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        if (std::optional<AutonomousLoopSnapshot> snapshot = m_autonomousState->load())
            chat->offerResume(*snapshot);
        else if (std::optional<TaskRunnerSnapshot> run = m_taskRunner ? m_taskRunner->interruptedRun() : std::nullopt)
            chat->offerResume(*run);
    }

    // Background work once everything is built. The firewall's first run
    // boots the guest.
    if (m_vmFirewall)
        runDetached(m_vmFirewall->applyDefaultRules(), lcVm, QStringLiteral("VMFirewall: start-up rules"));
    // A backup when the newest is more than a day old, off this thread.
    runDetached(ConversationBackupManager::runDailyBackup(m_backupManager), lcStorage,
                QStringLiteral("ConversationBackupManager: daily backup"));
    if (m_linuxBridge)
        runDetached(firstToolScan(m_linuxBridge.get(), m_vmToolRegistry.get()), lcVm,
                    QStringLiteral("VMToolRegistry: first scan"));
    buildAgentNetwork();
    wireLocalServer();

    // The plug-ins the person approved start again, one after another.
    if (m_pluginManager)
        runDetached(m_pluginManager->autoStartInstalledPlugins(), lcPlugin,
                    QStringLiteral("PluginManager: auto-start"));
}

AppCoordinator::~AppCoordinator() = default;

void AppCoordinator::prepareToQuit()
{
    if (TriggerEngine* triggers = triggerEngine())
        triggers->stop();
    // A deleted conversation's session folder goes before the shared
    // folder's mount does; the quit's deadline bounds the wait.
    if (m_codeActExecutor)
        m_codeActExecutor->finishFolderDeletions();
    if (LinuxVM* vm = m_linuxBridge ? m_linuxBridge->linuxVM() : nullptr)
        vm->shutDownForQuit(kGuestPowerOffAtQuit);
}

void AppCoordinator::openAgentDatabase()
{
    // Without the agent database and its event log the app still runs;
    // every service that takes them then works without.
    try {
        std::optional<QString> movedAside;
        m_agentDatabase = AgentDatabase::openReplacingDamaged(std::nullopt, &movedAside);
        if (movedAside)
            addStartupNotice(
                QStringLiteral("The agent's database was damaged, so it was set aside (%1) and a fresh one "
                               "started. Conversations are not affected; the activity log, tool statistics, "
                               "memories and edit history start anew.")
                    .arg(*movedAside));
        m_eventStore = std::make_shared<AgentEventStore>(m_agentDatabase);
        m_editSnapshotStore = std::make_shared<AgentEditSnapshotStore>(m_agentDatabase, m_privacyRegistry);
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to initialize agent database: %s", error.what());
        // Only what needs the database stops (memories, skills' statistics,
        // triggers, chat platforms); the person is told why.
        m_notifications->postErrorLater(
            AppNotifications::kShowRecovery,
            AgentDatabaseError(AgentDatabaseErrorCode::openFailed,
                               QStringLiteral("The agent's memory could not start: its database cannot be read or "
                                              "written (%1).")
                                   .arg(QString::fromUtf8(error.what()))));
        m_agentDatabase.reset();
        m_eventStore.reset();
        m_editSnapshotStore.reset();
    }
}

void AppCoordinator::buildChat()
{
    ChatBootstrap::Collaborators collaborators;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.conversationStore = m_conversationStore.get();
    collaborators.eventStore = m_eventStore;
    collaborators.permissionMatrix = m_permissionMatrix;
    collaborators.session = m_session.get();
    collaborators.oauthManager = m_oauthManager.get();
    collaborators.privacyRegistry = &m_privacyRegistry;
    collaborators.vmState = m_vmState;
    ChatBundle bundle = ChatBootstrap::build(collaborators);
    m_chatViewModel = std::move(bundle.chatViewModel);
    m_setupViewModel = std::move(bundle.setupViewModel);
    m_bareToolRouter = std::move(bundle.bareToolRouter);
}

void AppCoordinator::buildMemory()
{
    // The agent soul and what it knows of the user, read into every prompt
    // and written by the user-profile tool; long-term memory over the agent
    // database: retrieved memories in each prompt, and after each turn the
    // memories file and the knowledge graph.
    MemoryBootstrap::Collaborators collaborators;
    collaborators.database = m_agentDatabase;
    collaborators.eventStore = m_eventStore;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.session = m_session.get();
    collaborators.credentials.emplace(KeychainHelper::shared(), m_oauthManager.get());
    collaborators.privacyRegistry = &m_privacyRegistry;
    collaborators.meter = m_modelCallMeter;
    collaborators.toolRouter = toolRouter();
    collaborators.assistantService = assistantService();
    collaborators.notifications = m_notifications.get();
    MemoryBundle bundle = MemoryBootstrap::build(collaborators);
    m_userProfileStore = std::move(bundle.userProfileStore);
    m_memory = std::move(bundle.memory);
}

void AppCoordinator::buildChatServices()
{
    ChatServicesBootstrap::Collaborators collaborators;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.session = m_session.get();
    collaborators.oauthManager = m_oauthManager.get();
    collaborators.apiGateway = m_apiGateway.get();
    collaborators.meter = m_modelCallMeter;
    collaborators.eventStore = m_eventStore;
    collaborators.vmState = m_vmState;
    collaborators.costGovernor = m_costGovernor;
    collaborators.taskTokenBudget = m_taskTokenBudget;
    collaborators.editSnapshotStore = m_editSnapshotStore;
    collaborators.webSearch = m_webSearchTool;
    collaborators.toolRouter = toolRouter();
    collaborators.chat = m_chatViewModel.get();
    ChatServicesBundle bundle = ChatServicesBootstrap::build(collaborators);
    m_planFileManager = std::move(bundle.planFileManager);
    m_outputRepair = std::move(bundle.outputRepair);
    m_uncertaintyCalibrator = std::move(bundle.uncertaintyCalibrator);
    m_notificationManager = std::move(bundle.notificationManager);
    m_replayStore = std::move(bundle.replayStore);
}

void AppCoordinator::buildIntelligence()
{
    // The services that choose, plan and learn: the tool scoring router, the
    // planner, skills and workflows, self-healing, personas, triggers and
    // the specialist agents.
    IntelligenceBootstrap::Collaborators collaborators;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.permissionMatrix = m_permissionMatrix;
    collaborators.database = m_agentDatabase;
    collaborators.eventStore = m_eventStore;
    if (m_memory) {
        collaborators.memoryGraph = m_memory->graph();
        collaborators.vectorStore = m_memory->vectorStore();
    }
    collaborators.toolRouter = toolRouter();
    collaborators.assistantService = assistantService();
    collaborators.privacyRegistry = &m_privacyRegistry;
    collaborators.session = m_session.get();
    collaborators.credentials.emplace(KeychainHelper::shared(), m_oauthManager.get());
    collaborators.apiGateway = m_apiGateway.get();
    collaborators.meter = m_modelCallMeter;
    collaborators.outputRepair = m_outputRepair;
    collaborators.notificationManager = m_notificationManager;
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        collaborators.useWorkflowMatcher = [chat](std::shared_ptr<WorkflowMatcher> matcher) {
            chat->setWorkflowMatcher(std::move(matcher));
        };
        collaborators.useCollaboration = [chat](std::shared_ptr<CollaborationSessionManager> sessions) {
            chat->setCollaboration(std::move(sessions));
        };
    }
    IntelligenceBundle bundle = IntelligenceBootstrap::build(collaborators);
    m_intelligentRouter = std::move(bundle.intelligentRouter);
    m_taskPlanner = std::move(bundle.taskPlanner);
    m_planEngine = std::move(bundle.planEngine);
    m_skillEngine = std::move(bundle.skillEngine);
    m_differentiators = std::move(bundle.differentiators);
    m_healingExecutor = m_differentiators->healingExecutor();
    m_personaManager = m_differentiators->personaManager();
    m_agentCatalog = std::move(bundle.agentCatalog);
    m_collaboration = std::move(bundle.collaborationManager);
    m_workflowMatcher = std::move(bundle.workflowMatcher);
    m_workflowTracker = std::move(bundle.workflowTracker);
    m_skillStore = std::move(bundle.skillStore);
    m_skillAuthor = std::move(bundle.skillAuthor);
    m_skillRetriever = std::move(bundle.skillRetriever);
    m_skillValidator = std::move(bundle.skillValidator);
    m_workflowPatternStore = std::move(bundle.workflowPatternStore);
}

void AppCoordinator::buildSelfLearning()
{
    // Only when on at start.
    SelfLearningBootstrap::Collaborators collaborators;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.author = m_skillAuthor;
    collaborators.skillStore = m_skillStore;
    collaborators.skillEngine = m_skillEngine;
    collaborators.retriever = m_skillRetriever;
    collaborators.validator = m_skillValidator;
    if (m_memory) {
        collaborators.vectorStore = m_memory->vectorStore();
        collaborators.lessons = m_memory->lessons();
    }
    collaborators.eventStore = m_eventStore;
    collaborators.assistantService = assistantService();
    collaborators.healingExecutor = m_healingExecutor.get();
    m_learningCoordinator = SelfLearningBootstrap::build(collaborators).coordinator;
}

void AppCoordinator::buildTrainingDataMiner()
{
    // Good finished turns as fine-tuning examples, when the person opts in;
    // the app's own keys are taken out of every line.
    if (!m_settingsStore)
        return;
    const ProviderCredentials credentials(KeychainHelper::shared(), nullptr);
    m_trainingDataMiner = std::make_shared<TrainingDataMiner>(
        *m_settingsStore, appSupportDirectory(QStringLiteral("v2/TrainingData")), m_privacyRegistry,
        [credentials](const TovimbleSettings& settings) { return credentials.storedKeys(settings); });
    if (m_chatViewModel)
        m_chatViewModel->setTrainingDataMiner(m_trainingDataMiner);
}

void AppCoordinator::buildContextCompactor()
{
    // Long conversations: past the threshold of the model's context window
    // the older turns become a model-written summary, kept restorable in
    // the conversation; memory learns from them first. The chat hears of
    // each compaction (and of a summary that did not come) on a later pass.
    AssistantService* service = assistantService();
    if (!service || !m_conversationStore)
        return;
    m_contextCompactor = std::make_shared<ContextCompactorService>(*m_conversationStore, m_privacyRegistry);
    m_contextCompactor->setAssistantService(service);
    m_contextCompactor->setSettingsStore(m_settingsStore.get());
    m_contextCompactor->setUserProfileStore(m_userProfileStore);
    if (MemoryExtractor* extractor = m_memory ? m_memory->extractor() : nullptr) {
        const QPointer<MemoryExtractor> weakExtractor(extractor);
        m_contextCompactor->setMemoryExtraction([weakExtractor](QString transcript, QUuid conversationID) {
            return extractFromCompactedTurns(weakExtractor, std::move(transcript), conversationID);
        });
    }
    service->collaborators().contextCompactor = m_contextCompactor;
    ChatViewModel* chat = m_chatViewModel.get();
    connect(m_contextCompactor.get(), &ContextCompactorService::compactionEvents, chat,
            &ChatViewModel::handleCompactionEvent, Qt::QueuedConnection);
    connect(m_contextCompactor.get(), &ContextCompactorService::compactionFailed, chat,
            &ChatViewModel::handleCompactionFailure, Qt::QueuedConnection);
}

void AppCoordinator::buildAutonomy(const QString& dataFolder)
{
    // Unattended work: the goal tree and resume files of autonomous runs,
    // the sleep and wake monitor, the background engine, the phased runner
    // behind "/auto" and the scheduler of scheduled prompts.
    AutonomyBootstrap::Collaborators collaborators;
    collaborators.dataFolder = dataFolder;
    collaborators.scheduledTasksFolder = appSupportDirectory(QStringLiteral("v2/ScheduledTasks"));
    collaborators.toolRouter = toolRouter();
    collaborators.lessons = m_memory ? m_memory->lessons() : nullptr;
    collaborators.assistantService = assistantService();
    collaborators.costGovernor = m_costGovernor;
    collaborators.notificationManager = m_notificationManager;
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        const QPointer<ChatViewModel> weakChat(chat);
        collaborators.makeConversation = [weakChat] {
            if (weakChat)
                return weakChat->makeAutoRunConversation();
            Conversation conversation = Conversation::make();
            conversation.title = QStringLiteral("Autonomous Task");
            return conversation;
        };
        collaborators.storeConversation = [weakChat](const Conversation& conversation) {
            if (weakChat)
                weakChat->keepAutoRunPhase(conversation);
        };
        collaborators.keepQuestion = [weakChat](TurnClaims::Claim claim, Conversation conversation) -> QCoro::Task<void> {
            if (weakChat)
                return weakChat->keepAutoRunQuestion(std::move(claim), std::move(conversation));
            return []() -> QCoro::Task<void> { co_return; }();
        };
        collaborators.useAutonomousState = [chat](std::shared_ptr<AutonomousStatePersistence> state) {
            chat->setAutonomousPersistence(std::move(state));
        };
        collaborators.useTaskRunner = [chat](std::shared_ptr<PhasedTaskRunner> runner) {
            chat->setTaskRunner(std::move(runner));
        };
        collaborators.useTaskScheduler = [chat](TaskScheduler* scheduler) { chat->setTaskScheduler(scheduler); };
    }
    AutonomyBundle bundle = AutonomyBootstrap::build(collaborators);
    m_goalStack = std::move(bundle.goalStack);
    m_autonomousState = std::move(bundle.autonomousState);
    m_sleepWakeMonitor = std::move(bundle.sleepWakeMonitor);
    m_backgroundTaskEngine = std::move(bundle.backgroundTaskEngine);
    m_taskRunner = std::move(bundle.taskRunner);
    m_taskScheduler = std::move(bundle.taskScheduler);
    // Tasks set aside or runs cut off when the scheduler read its file.
    if (const QString notice = m_taskScheduler->loadNotice(); !notice.isEmpty())
        addStartupNotice(notice);
}

void AppCoordinator::addStartupNotice(const QString& notice)
{
    m_startupNotice += (m_startupNotice.isEmpty() ? QString() : QStringLiteral("\n\n")) + notice;
}

void AppCoordinator::buildWorkspace()
{
    // The guest, its boot images and the bridge, the organizer, the
    // Terminal and Linux apps and the transcript saver; nothing boots here.
    try {
        WorkspaceBootstrap::Collaborators collaborators;
        collaborators.settingsStore = m_settingsStore.get();
        if (ChatViewModel* chat = m_chatViewModel.get()) {
            collaborators.chat = chat;
            collaborators.openConversation = [chat] { return chat->activeConversation(); };
            if (m_conversationStore) {
                collaborators.isStoredConversation = storedCheck(m_conversationStore->dir());
                collaborators.readStoredConversation = [folder = m_conversationStore->dir()](const QUuid& id) {
                    return readConversationFile(QDir(folder).filePath(conversationFileName(id)));
                };
            }
            collaborators.useWorkspaceOrganizer = [chat](std::shared_ptr<WorkspaceOrganizer> organizer) {
                chat->setWorkspaceOrganizer(std::move(organizer));
            };
            collaborators.useEditSnapshotCapture = [chat](EditSnapshotCapture* capture) {
                chat->setEditSnapshotCapture(capture);
            };
        }
        collaborators.toolRouter = toolRouter();
        collaborators.privacyRegistry = &m_privacyRegistry;
        collaborators.editSnapshotStore = m_editSnapshotStore;
        if (m_agentDatabase)
            collaborators.ownDatabases.append(m_agentDatabase->dbPool().path());
        if (m_conversationSearchIndex)
            collaborators.ownDatabases.append(m_conversationSearchIndex->dbPath());
        collaborators.network = m_session.get();
        collaborators.webSearch = m_webSearchTool;
        m_workspace = std::make_unique<WorkspaceBundle>(WorkspaceBootstrap::makeBundle(*m_vmState, collaborators));
    } catch (const std::exception& error) {
        qCCritical(lcVm) << "AppCoordinator: Linux bridge not available —" << error.what();
    }
    if (m_workspace) {
        m_linuxBridge = std::move(m_workspace->linuxBridge);
        m_workspaceOrganizer = m_workspace->workspaceOrganizer;
        m_chatAutoSaver = std::move(m_workspace->chatAutoSaver);
        m_terminalApp = m_workspace->terminalApp;
        if (m_chatViewModel)
            m_chatViewModel->setBranchTracker(m_workspace->branchTracker.get());
    }
    // The firewall, the image app's model calls, the file transfer and the
    // chart and spreadsheet tools.
    WorkspaceExtrasBootstrap::Collaborators extras;
    extras.workspace = m_workspace.get();
    extras.linuxBridge = m_linuxBridge.get();
    extras.vmState = m_vmState.get();
    extras.apiGateway = m_apiGateway.get();
    extras.meter = m_modelCallMeter;
    extras.screenCapture = std::make_shared<DesktopScreenCapture>();
    extras.toolRouter = toolRouter();
    WorkspaceExtrasBundle bundle = WorkspaceExtrasBootstrap::build(extras);
    m_vmFirewall = std::move(bundle.firewall);
    m_fileTransfer = std::move(bundle.fileTransfer);
}

void AppCoordinator::buildIntegrations()
{
    // The calendar and e-mail tools, the MCP plug-ins and the person's own
    // HTTP tools, each once, shared with the chat's service and the views.
    IntegrationsBootstrap::Collaborators integrations;
    integrations.settingsStore = m_settingsStore.get();
    integrations.toolRouter = toolRouter();
    integrations.network = m_session.get();
    integrations.keychain = &KeychainHelper::shared();
    integrations.appStore = m_vmAppStore.get();
    integrations.approvalDelegate = m_chatViewModel.get();
    integrations.approvalOwner = m_chatViewModel.get();
    integrations.assistantService = assistantService();
    integrations.notifications = m_notifications.get();
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        m_localServerChat = std::make_unique<LocalServerChatBridge>(*chat);
        integrations.turnRunner = chat;
        integrations.localServerChat = m_localServerChat.get();
    }
    integrations.conversationStore = m_conversationStore.get();
    integrations.agentDatabase = m_agentDatabase;
    IntegrationsBundle bundle = IntegrationsBootstrap::build(integrations);
    m_calendarTool = std::move(bundle.calendarTool);
    m_emailTool = std::move(bundle.emailTool);
    m_pluginManager = std::move(bundle.pluginManager);
    m_mcpConnectionTool = std::move(bundle.mcpConnectionTool);
    m_customToolManager = std::move(bundle.customToolManager);
    m_platformSessions = std::move(bundle.platformSessions);
    m_chatPlatformGateway = std::move(bundle.chatPlatformGateway);
    m_pairingManager = std::move(bundle.pairingManager);
    m_localServer = std::move(bundle.localServer);
    m_keyringRefused = bundle.keyringRefused;
}

void AppCoordinator::buildVerification()
{
    // What checks the agent's work: grounding of the chat's replies, the
    // plan file in the workspace, the project's tests, CodeAct and the gate
    // of completion claims.
    VerificationBootstrap::Collaborators collaborators;
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.session = m_session.get();
    collaborators.credentials.emplace(KeychainHelper::shared(), m_oauthManager.get());
    collaborators.meter = m_modelCallMeter;
    collaborators.eventStore = m_eventStore;
    collaborators.groundingLessonsFile =
        QDir(appSupportDirectory(QStringLiteral("v2/Grounding"))).filePath(QStringLiteral("lessons.md"));
    collaborators.linuxBridge = m_linuxBridge.get();
    collaborators.vmState = m_vmState.get();
    collaborators.assistantService = assistantService();
    collaborators.toolRouter = toolRouter();
    collaborators.planFileManager = m_planFileManager;
    collaborators.taskRunner = m_taskRunner;
    collaborators.taskPlanner = m_taskPlanner;
    if (VMIDEApp* app = codeApp())
        collaborators.codeProject = app->workspace();
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        collaborators.useTestHarness = [chat](std::shared_ptr<TestHarness> harness) {
            chat->setTestHarness(std::move(harness));
        };
        // What a block prints shows live under its tool call in the chat.
        collaborators.useCodeActExecutor = [chat](CodeActExecutor* executor) {
            connect(executor, &CodeActExecutor::outputChunk, chat, &ChatViewModel::appendCodeActOutput);
        };
    }
    VerificationBundle bundle = VerificationBootstrap::build(collaborators);
    m_testHarness = std::move(bundle.testHarness);
    m_codeActExecutor = std::move(bundle.codeActExecutor);
    m_verificationGate = std::move(bundle.verificationGate);
}

void AppCoordinator::buildSubAgents(const QString& dataFolder)
{
    if (!m_settingsStore)
        return;
    SubAgentsBootstrap::Collaborators collaborators;
    ChildSessionServices& services = collaborators.services;
    services.settingsStore = m_settingsStore.get();
    services.parentRouter = toolRouter();
    services.permissionMatrix = m_permissionMatrix;
    services.eventStore = m_eventStore;
    services.oauthManager = m_oauthManager.get();
    services.apiGateway = m_apiGateway.get();
    services.costGovernor = m_costGovernor;
    services.session = m_session.get();
    services.keychain = &KeychainHelper::shared();
    services.meter = m_modelCallMeter;
    services.budgetDirectory = dataFolder;
    collaborators.linuxBridge = m_linuxBridge.get();
    const QPointer<ChatViewModel> chat = m_chatViewModel.get();
    collaborators.openConversation = [chat]() -> const Conversation* {
        return chat && chat->activeConversation() ? &*chat->activeConversation() : nullptr;
    };
    SubAgentsBootstrap::build(collaborators);
}

void AppCoordinator::buildAutonomousLoop()
{
    // The chat's one autonomous loop, over its assistant service and the
    // app's goal tree, with the services a run checks itself against.
    ChatViewModel* chat = m_chatViewModel.get();
    if (!chat)
        return;
    auto loop = std::make_shared<AutonomousAgentLoop>(chat->assistantService(), *m_settingsStore,
                                                      chat->critiqueService(), m_goalStack);
    loop->setPersistence(m_autonomousState);
    loop->setCostGovernor(m_costGovernor.get());
    loop->setTestHarness(m_testHarness);
    loop->setVerificationGate(m_verificationGate.get());
    loop->setLessonsStore(m_memory ? m_memory->lessons() : nullptr);
    loop->setPrivacyRegistry(&m_privacyRegistry);
    loop->setTaskPlanner(m_taskPlanner);
    loop->setNotificationManager(m_notificationManager);
    loop->setPlanFileManager(m_planFileManager);
    chat->setAutonomousLoop(std::move(loop));
}

void AppCoordinator::buildGuestTools()
{
    // The command-line tools the guest has, offered to the agent.
    m_vmToolRegistry = std::make_unique<VMToolRegistry>(m_linuxBridge.get());
    toolRouter()->register_(std::make_shared<VMCLIToolProvider>(m_vmToolRegistry.get(), m_linuxBridge.get()));
    if (VMPackageManagerApp* packages = packageManagerApp())
        packages->setToolRegistry(m_vmToolRegistry.get());
    if (m_terminalApp)
        m_terminalApp->setToolRegistry(m_vmToolRegistry.get());
    // A tool the guest newly has gets a ready-made skill.
    m_vmToolRegistry->onToolDetected = [engine = m_skillEngine](const VMCLITool& tool) {
        runDetached(VMToolRegistry::generateSkill(tool, engine), lcVm, QStringLiteral("VMToolRegistry: skill"));
    };
}

void AppCoordinator::buildRootViewModels()
{
    RootViewModelsBootstrap::Collaborators collaborators;
    collaborators.vmState = m_vmState.get();
    collaborators.costGovernor = m_costGovernor.get();
    collaborators.settingsStore = m_settingsStore.get();
    collaborators.session = m_session.get();
    collaborators.oauthManager = m_oauthManager.get();
    collaborators.meter = m_modelCallMeter;
    collaborators.chat = m_chatViewModel.get();
    collaborators.assistantService = assistantService();
    collaborators.taskRunner = m_taskRunner.get();
    collaborators.uncertaintyCalibrator = m_uncertaintyCalibrator.get();
    collaborators.linuxBridge = m_linuxBridge.get();
    collaborators.pluginManager = m_pluginManager.get();
    collaborators.notifications = m_notifications.get();
    RootViewModelsBundle bundle = RootViewModelsBootstrap::build(collaborators);
    m_vmReadiness = std::move(bundle.vmReadiness);
    m_budgetDashboard = std::move(bundle.budgetDashboard);
    m_budgetPauseBanner = std::move(bundle.budgetPauseBanner);
    m_streamingMetrics = std::move(bundle.streamingMetrics);
    m_healthCheck = std::move(bundle.healthCheck);
    m_fileOpener = std::move(bundle.fileOpener);
    m_providerProbe = std::move(bundle.providerProbe);
}

VMLinuxApp* AppCoordinator::linuxApp() const
{
    return m_workspace ? m_workspace->linuxApp.get() : nullptr;
}

VMHistoryApp* AppCoordinator::historyApp() const
{
    return m_workspace ? m_workspace->historyApp.get() : nullptr;
}

VMDatabaseApp* AppCoordinator::databaseApp() const
{
    return m_workspace ? m_workspace->databaseApp.get() : nullptr;
}

VMPackageManagerApp* AppCoordinator::packageManagerApp() const
{
    return m_workspace ? m_workspace->packageManagerApp.get() : nullptr;
}

VMBrowserApp* AppCoordinator::browserApp() const
{
    return m_workspace ? m_workspace->browserApp.get() : nullptr;
}

VMNotesApp* AppCoordinator::notesApp() const
{
    return m_workspace ? m_workspace->notesApp.get() : nullptr;
}

VMImageApp* AppCoordinator::imageApp() const
{
    return m_workspace ? m_workspace->imageApp.get() : nullptr;
}

void AppCoordinator::buildAgentNetwork()
{
    if (!m_settingsStore)
        return;
    m_agentNetwork = std::make_shared<AgentNetworkManager>(*m_settingsStore, m_chatPlatformGateway.get());
    m_agentNetworkBridge = std::make_shared<AgentNetworkBridge>(*m_agentNetwork);
    // Files go out only from the workspace and the shared folders.
    const std::weak_ptr<WorkspaceOrganizer> organizer = m_workspaceOrganizer;
    QPointer<WorkspaceFolderManager> folders = m_workspace ? m_workspace->folderManager.get() : nullptr;
    m_agentNetwork->setWorkspaceFolders([organizer, folders] {
        QStringList roots;
        if (const std::shared_ptr<WorkspaceOrganizer> workspace = organizer.lock())
            roots.append(workspace->workspaceRoot());
        if (folders) {
            for (const WorkspaceFolderBookmark& folder : folders->folders())
                roots.append(folder.mountPoint);
        }
        return roots;
    });
    std::weak_ptr<WorkspaceGuestFiles> files;
    if (m_linuxBridge)
        files = guestFiles();
    toolRouter()->register_(std::make_shared<AgentNetworkToolProvider>(m_agentNetwork, m_agentNetworkBridge, files));
    m_agentNetwork->start();
}

void AppCoordinator::wireLocalServer()
{
    if (m_vmState && qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        // Read once: a change of the setting takes effect at the next start.
        m_clipboardSync = std::make_unique<ClipboardSyncManager>();
        m_clipboardSync->setEnabled(m_settingsStore->settings().clipboardSyncEnabled);
        m_clipboardSync->attach(m_vmState.get());
    }
    ChatViewModel* chat = m_chatViewModel.get();
    LocalServer* server = m_localServer.get();
    if (!chat || !server)
        return;
    LocalServerChatBridge::bindLiveUpdates(*chat, *server);
}

void AppCoordinator::buildFileIndex()
{
    if (!m_memory || !m_memory->vectorStore() || !m_memory->kvStore() || !m_linuxBridge || !m_workspace
        || !m_workspace->filesApp)
        return;
    // Workspace files leave this machine only when the person chose the
    // OpenAI embeddings for them in the memory's embeddings.json.
    const EmbeddingSettings embedding =
        EmbeddingSettings::load(appSupportDirectory(QStringLiteral("v2/Memory")) + QStringLiteral("/embeddings.json"));
    const TovimbleSettings settings = m_settingsStore ? m_settingsStore->settings() : TovimbleSettings();
    FileEmbeddingChoice choice;
    choice.cloudEnabled = embedding.workspaceFilesUseOpenAI;
    choice.providerIsOpenAI = settings.modelProvider == ModelProvider::openAI;
    choice.hasKey = true;  // looked up in the keyring at each call
    QPointer<TovimbleSettingsStore> store = m_settingsStore.get();
    ProviderCredentials credentials(KeychainHelper::shared(), m_oauthManager.get());
    const QString baseURL = settings.effectiveAPIBaseURL();
    OpenAIFileEmbeddingProvider::KeySource key = [store, credentials, baseURL]() -> QCoro::Task<QString> {
        if (!store)
            throw VMFileIndexError::embeddingRequestFailed(QStringLiteral("no settings"));
        // The address was fixed at launch: a key for another provider or
        // server (the person switched since) never goes there, nor do files.
        const TovimbleSettings current = store->settings();
        if (current.modelProvider != ModelProvider::openAI || current.effectiveAPIBaseURL() != baseURL)
            throw VMFileIndexError::embeddingRequestFailed(
                QStringLiteral("the chat no longer uses OpenAI at this address; restart to index with it again"));
        QCoro::Task<QString> resolving = credentials.resolveCredential(current);
        const QString resolved = (co_await resolving).trimmed();
        if (resolved.isEmpty())
            throw VMFileIndexError::embeddingRequestFailed(QStringLiteral("no API key"));
        co_return resolved;
    };
    std::shared_ptr<VMFileEmbeddingProvider> provider = chooseFileEmbeddingProvider(
        choice, std::make_shared<LocalTextEmbedder>(), std::move(key), baseURL, m_session.get());
    m_fileIndex = std::make_shared<VMFileIndex>(guestFiles(), m_memory->vectorStore(), m_memory->kvStore(),
                                                std::move(provider));
    // The index grows with the guest's files: its disk keeps its floor
    // while the guest runs, and a stop for its sake names it.
    if (const QString database = m_memory->vectorStore()->databasePath(); !database.isEmpty() && m_linuxBridge->linuxVM())
        m_linuxBridge->linuxVM()->watchAppWrites(QStringLiteral("the app's index of the workspace's files in %1").arg(database),
                                                 {database, database + QStringLiteral("-wal"), database + QStringLiteral("-shm")});
    QPointer<AssistantService> service = assistantService();
    m_fileIndex->setCompletion([service](QString systemText, QString userText) -> QCoro::Task<std::optional<QString>> {
        if (!service)
            co_return std::nullopt;
        QCoro::Task<std::optional<QString>> completing =
            service->utilityCompletion(std::move(systemText), std::move(userText), std::nullopt);
        co_return co_await completing;
    });
    m_workspace->filesApp->setFileIndex(m_fileIndex);
    m_fileIndex->start();
}

void AppCoordinator::buildConversationRemnants()
{
    // Without a guest too: the host's stores keep their share all the same.
    m_conversationRemnants = std::make_unique<ConversationRemnants>(
        m_linuxBridge.get(), appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/DeletedConversationRemnants.json"));
    m_conversationRemnants->setAutoSaver(m_chatAutoSaver.get());
    m_conversationRemnants->setCodeActExecutor(m_codeActExecutor.get());
    m_conversationRemnants->setFileIndex(m_fileIndex);
    // Every store that keeps something of a conversation by its id.
    m_conversationRemnants->addStore(m_replayStore);
    m_conversationRemnants->addStore(m_vmState);
    m_conversationRemnants->addStore(m_eventStore);
    m_conversationRemnants->addStore(m_userProfileStore);
    m_conversationRemnants->addStore(m_taskRunner);
    m_conversationRemnants->addStore(m_autonomousState);
    if (m_conversationStore)
        m_conversationRemnants->addStore(m_conversationStore->turnSoFarStore());
    if (m_conversationStore)
        m_conversationRemnants->setStoredCheck(storedCheck(m_conversationStore->dir()));
    if (m_chatViewModel)
        m_chatViewModel->setConversationRemnants(m_conversationRemnants.get());
}

HostActivityIndicator* AppCoordinator::hostActivity() const
{
    return &HostActivityIndicator::shared();
}

std::shared_ptr<WorkspaceGuestFiles> AppCoordinator::guestFiles()
{
    if (!m_guestFiles)
        m_guestFiles = std::make_shared<BridgeGuestFiles>(m_linuxBridge.get());
    return m_guestFiles;
}

void AppCoordinator::buildCodebaseIndex()
{
    VMIDEApp* app = codeApp();
    if (!app || !m_linuxBridge)
        return;
    std::weak_ptr<MemoryVectorStore> vectors;
    if (m_memory)
        vectors = m_memory->vectorStore();
    const QString indexes = appSupportDirectory(QStringLiteral("v2/Indexes"));
    auto indexer = std::make_shared<CodebaseIndexer>(app->workspace(), guestFiles(), vectors, indexes);
    if (LinuxVM* vm = m_linuxBridge->linuxVM())
        vm->watchAppWrites(QStringLiteral("the app's index of the workspace's code in %1").arg(indexes), {indexes});
    indexer->followFileNotices(m_vmState.get());
    QPointer<WorkspaceFolderManager> folders = m_workspace ? m_workspace->folderManager.get() : nullptr;
    indexer->setSharedFolders([folders] {
        QList<std::pair<QString, QString>> shared;
        if (folders) {
            for (const WorkspaceFolderBookmark& folder : folders->folders())
                shared.append({folder.mountPoint, folder.hostPath()});
        }
        return shared;
    });
    app->setCodebaseIndexer(indexer);
    if (m_intelligentRouter)
        m_intelligentRouter->setCodebaseIndexer(indexer);
}

TriggerEngine* AppCoordinator::triggerEngine() const
{
    return m_differentiators ? m_differentiators->triggerEngine() : nullptr;
}

std::shared_ptr<WorkflowOrchestrator> AppCoordinator::workflowOrchestrator() const
{
    return m_differentiators ? m_differentiators->workflowOrchestrator() : nullptr;
}

VMIDEApp* AppCoordinator::codeApp() const
{
    return m_workspace ? m_workspace->codeApp.get() : nullptr;
}

IDEEditorState* AppCoordinator::codeEditor() const
{
    VMIDEApp* app = codeApp();
    return app ? app->editor() : nullptr;
}

QObject* AppCoordinator::codeEditorObject() const
{
    return codeEditor();
}

void AppCoordinator::openWorkspaceFile(const QString& guestPath)
{
    if (!m_workspace)
        return;
    auto opening = [](VMFileOpener opener, QString path) -> QCoro::Task<void> { co_await opener.open(path); };
    runDetached(opening(VMFileOpener(m_vmState.get(), notesApp(), codeEditor()), guestPath), lcVm,
                QStringLiteral("VMFileOpener: open"));
}

std::shared_ptr<PlanFileManager> AppCoordinator::planFileManager() const
{
    return m_planFileManager;
}

std::shared_ptr<TaskPlanner> AppCoordinator::taskPlanner() const
{
    return m_taskPlanner;
}

AssistantToolRouter* AppCoordinator::toolRouter() const
{
    return m_chatViewModel ? &m_chatViewModel->toolRouter() : m_bareToolRouter.get();
}

AssistantService* AppCoordinator::assistantService() const
{
    return m_chatViewModel ? &m_chatViewModel->assistantService() : nullptr;
}

void AppCoordinator::startKeyringRefusedServices()
{
    if (!m_keyringRefused.any() || !m_settingsStore)
        return;
    m_keyringRefused = IntegrationsBootstrap::startKeyringServices(m_keyringRefused, m_localServer.get(),
                                                                   m_chatPlatformGateway.get(),
                                                                   m_settingsStore->settings(), m_notifications.get());
}

SettingsViewModel* AppCoordinator::newSettingsWindow(QObject* owner)
{
    if (!m_settingsStore)
        return nullptr;
    SettingsServices services;
    services.settingsStore = m_settingsStore.get();
    services.keychain = &KeychainHelper::shared();
    services.session = m_session.get();
    services.oauthManager = m_oauthManager.get();
    services.userProfileStore = m_userProfileStore;
    services.toolResultCache = &toolRouter()->resultCache();
    services.vmState = m_vmState.get();
    services.vmReadiness = m_vmReadiness.get();
    services.costGovernor = m_costGovernor.get();
    services.budgetDashboard = m_budgetDashboard.get();
    services.workspaceOrganizer = m_workspaceOrganizer;
    services.folderManager = m_workspace ? m_workspace->folderManager.get() : nullptr;
    services.emailProvider = m_emailTool.get();
    services.customToolManager = m_customToolManager.get();
    services.hostControl = m_hostControl.get();
    services.chatPlatformGateway = m_chatPlatformGateway.get();
    services.trainingDataMiner = m_trainingDataMiner.get();
    services.localServer = m_localServer.get();
    services.pairingManager = m_pairingManager.get();
    auto* window = new SettingsViewModel(services, owner);
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    return window;
}

std::unique_ptr<EvalEngine> AppCoordinator::makeEvalEngine()
{
    EvalEngine::Services services;
    services.settingsStore = settingsStore();
    services.session = &session();
    services.keychain = &KeychainHelper::shared();
    services.oauthManager = oauthManager();
    services.permissionMatrix = permissionMatrix();
    // The app's tools, but none that writes the person's memories, and
    // the engine's own cache invalidation rather than the chat's.
    if (AssistantToolRouter* router = toolRouter()) {
        for (const std::shared_ptr<VMAppToolProvider>& provider : router->providers()) {
            const QString appID = provider->appID();
            if (appID != QLatin1String("user_profile") && appID != QLatin1String("tool_cache"))
                services.tools.append(provider);
        }
    }
    return std::make_unique<EvalEngine>(std::move(services));
}
