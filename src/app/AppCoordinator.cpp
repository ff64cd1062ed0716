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
#include "localserver/ClipboardSyncManager.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"

#include <QGuiApplication>
#include "plugins/PluginManager.h"

#include "agent/CalibratorLessonsStore.h"
#include "agent/bootstrap/AutonomyBootstrap.h"
#include "agent/bootstrap/DifferentiatorsCoordinator.h"
#include "agent/bootstrap/IntelligenceBootstrap.h"
#include "agent/bootstrap/VerificationBootstrap.h"
#include "agent/ModelSelfCritique.h"
#include "agent/ModelTaskPlanner.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/PlanExecutionEngine.h"
#include "agent/VerificationGate.h"
#include "agent/subagents/FastModeRunner.h"
#include "agent/subagents/FastModeToolProvider.h"
#include "agent/subagents/SubAgentRunner.h"
#include "agent/subagents/SubAgentTaskTool.h"
#include "agent/subagents/WideResearchRunner.h"
#include "agent/subagents/WideResearchTool.h"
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
#include "chat/WorkspaceFileOpener.h"
#include "workspace/ChatAutoSaver.h"
#include "conversation/ConversationBackupManager.h"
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
#include "platform/speech/PocketSphinxRecognizer.h"
#include "providers/StructuredOutputArgumentRepair.h"
#include "settings/KeychainHelper.h"
#include "settingswindow/SetupViewModel.h"
#include "settingswindow/SettingsViewModel.h"
#include "storage/AgentDatabase.h"
#include "tools/ContentGenerationTool.h"
#include "tools/SummarizationTool.h"
#include "tools/ToolCacheInvalidateTool.h"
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
#include "workspace/EditSnapshotCapture.h"
#include "vm/desktop/VMLinuxApp.h"
#include "replay/ReplayFileStore.h"
#include "replay/TestHarness.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/bridge/LinuxBridge.h"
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
#include "viz/VisualizationTool.h"
#include "preview/office/SpreadsheetTool.h"
#include "workspace/WorkspaceFolderManager.h"
#include "workspace/index/CodebaseIndexer.h"
#include "workspace/index/VMFileIndex.h"
#include "workspace/VMFileSystem.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDBusConnection>
#include <QDir>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQmlEngine>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotimer.h>

namespace {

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

AppCoordinator::AppCoordinator(QObject* parent)
    : QObject(parent),
      m_session(std::make_unique<QNetworkAccessManager>()),
      m_notifications(std::make_unique<AppNotifications>()),
      m_privacyRegistry(PrivacyRegistry::shared())
{
    // Settings and profiles come first: every later service reads them.
    try {
        m_settingsStore = std::make_unique<TovimbleSettingsStore>(appSupportDirectory(QStringLiteral("v2")),
                                                                  KeychainHelper::shared());
    } catch (const std::exception& error) {
        qCCritical(lcStorage) << "AppCoordinator: the settings store could not be built —" << error.what();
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

    // The workspace desktop's state; the guest and its bridge come later.
    // The host-side store of workspace files (dropped files land there
    // while the guest is down), then the workspace desktop's state.
    m_vmFileSystem = std::make_shared<VMFileSystem>();
    m_vmState = std::make_shared<VMState>();
    m_vmState->setFileSystem(m_vmFileSystem);
    // The apps' install states ("v2/Apps"), read by the dock; the desktop's
    // session saved every 30 seconds ("v2/VMSessions", the newest few kept).
    m_vmAppStore = std::make_unique<VMAppStore>();
    m_vmState->setAppStore(m_vmAppStore.get());
    m_vmState->setSessionStore(std::make_shared<VMSessionStore>());

    // Sign-in with OAuth; tokens come from the keyring.
    m_oauthManager = std::make_unique<OAuthManager>(*m_session, KeychainHelper::shared());
    m_oauthManager->setSettingsStore(m_settingsStore.get());

    // The agent database and its event log. Without them the app still
    // runs; every service that takes them then works without.
    try {
        std::optional<QString> movedAside;
        m_agentDatabase = AgentDatabase::openReplacingDamaged(std::nullopt, &movedAside);
        if (movedAside)
            m_startupNotice =
                QStringLiteral("The agent's database was damaged, so it was set aside (%1) and a fresh one "
                               "started. Conversations are not affected; the activity log, tool statistics, "
                               "memories and edit history start anew.")
                    .arg(*movedAside);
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

    // The permission rules, shared by every tool router.
    m_permissionMatrix = std::make_shared<PermissionMatrix>();
    m_permissionMatrix->setShadowModeSource(m_vmState);

    // The guard of whole-answer service calls, with its rate-limited services.
    m_apiGateway = std::make_unique<APIGateway>(*m_session, m_eventStore);
    m_apiGateway->registerService(QStringLiteral("llm"), 30);
    for (const char* search : {"brave_search", "tavily", "serper"})
        m_apiGateway->registerService(QString::fromLatin1(search), 20);

    // The built-in tools that call out. Web search reads DuckDuckGo unless
    // the user keeps a search service's key in the keyring.
    m_webSearchTool = std::make_shared<WebSearchTool>(WebSearchConfig{SearchProvider::duckduckgo, QString(), 5},
                                                      *m_session, m_apiGateway.get(), &KeychainHelper::shared());
    // Writing and summarising call the user's model with the credentials a turn uses.
    std::shared_ptr<ContentGenerationTool> contentGenerationTool;
    std::shared_ptr<SummarizationTool> summarizationTool;
    if (m_settingsStore) {
        const ProviderCredentials credentials(KeychainHelper::shared(), m_oauthManager.get());
        contentGenerationTool = std::make_shared<ContentGenerationTool>(*m_settingsStore, *m_session, credentials,
                                                                        m_apiGateway.get());
        summarizationTool =
            std::make_shared<SummarizationTool>(*m_settingsStore, *m_session, credentials, m_apiGateway.get());
        contentGenerationTool->setModelCallMeter(m_modelCallMeter);
        summarizationTool->setModelCallMeter(m_modelCallMeter);
    }

    // The chat view model, which builds the chat's tool router and
    // assistant service. Without someone to approve calls, confirm and
    // restricted tools are refused.
    if (m_settingsStore) {
        m_chatViewModel = std::make_unique<ChatViewModel>(*m_settingsStore, *m_conversationStore, m_eventStore,
                                                          m_permissionMatrix, *m_session, KeychainHelper::shared(),
                                                          m_privacyRegistry);
        m_chatViewModel->setVMState(m_vmState);
        // Dictation on this computer, from the default microphone.
        m_chatViewModel->speechService().setRecognizer(std::make_shared<PocketSphinxRecognizer>());
        // The first-run setup moves the root view to the chat once; while
        // the setup itself finishes, only its verified save does.
        connect(m_settingsStore.get(), &TovimbleSettingsStore::settingsChanged, m_chatViewModel.get(), [this] {
            if (m_settingsStore->settings().hasCompletedSetup
                && !(m_setupViewModel && m_setupViewModel->isCompleting()))
                m_chatViewModel->setPhase(ChatViewModel::AppPhase::chat);
        });
        m_setupViewModel = std::make_unique<SetupViewModel>(
            *m_settingsStore, m_oauthManager.get(), KeychainHelper::shared(), *m_session,
            [this] { m_chatViewModel->setPhase(ChatViewModel::AppPhase::chat); });
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no chat view model without a settings store");
        m_bareToolRouter = std::make_unique<AssistantToolRouter>(nullptr);
        m_bareToolRouter->setPermissionMatrix(m_permissionMatrix);
        m_bareToolRouter->setEventStore(m_eventStore);
    }
    AssistantToolRouter* router = toolRouter();
    router->setShadowModeSource(m_vmState);
    // The agent soul and what it knows of the user, read into every prompt
    // and written by the user-profile tool; long-term memory over the agent
    // database: retrieved memories in each prompt, and after each turn the
    // memories file and the knowledge graph.
    {
        MemoryBootstrap::Collaborators collaborators;
        collaborators.database = m_agentDatabase;
        collaborators.eventStore = m_eventStore;
        collaborators.settingsStore = m_settingsStore.get();
        collaborators.session = m_session.get();
        collaborators.credentials.emplace(KeychainHelper::shared(), m_oauthManager.get());
        collaborators.privacyRegistry = &m_privacyRegistry;
        collaborators.meter = m_modelCallMeter;
        collaborators.toolRouter = router;
        collaborators.assistantService = assistantService();
        collaborators.notifications = m_notifications.get();
        MemoryBundle bundle = MemoryBootstrap::build(collaborators);
        m_userProfileStore = std::move(bundle.userProfileStore);
        m_memory = std::move(bundle.memory);
    }
    router->register_(m_webSearchTool);
    if (contentGenerationTool)
        router->register_(contentGenerationTool);
    if (summarizationTool)
        router->register_(summarizationTool);
    router->register_(std::make_shared<ToolCacheInvalidateTool>(router));

    // The working plan of multi-step runs, in memory until the workspace's
    // bridge exists; its reminder goes into the chat's prompts.
    m_planFileManager = std::make_shared<WorkspacePlanFileManager>();
    if (m_chatViewModel)
        m_chatViewModel->setPlanFileManager(m_planFileManager);

    // Repair of model output that should be JSON, with the credentials a turn uses.
    if (m_settingsStore) {
        m_outputRepair = std::make_shared<StructuredOutputRepair>(
            *m_settingsStore, *m_session, m_eventStore, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()),
            2);
        m_outputRepair->setModelCallMeter(m_modelCallMeter);
        router->setRepairService(std::make_shared<StructuredOutputArgumentRepair>(m_outputRepair));
        // The chat rates its replies with the user's model, repairing unreadable ratings.
        if (m_chatViewModel) {
            auto critic = std::make_shared<ModelSelfCritique>(
                *m_settingsStore, *m_session, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()),
                m_apiGateway.get());
            critic->setRepairService(m_outputRepair);
            critic->setModelCallMeter(m_modelCallMeter);
            m_chatViewModel->setCritiqueService(std::move(critic));
            // Clarifying questions at the end of a reply are judged, and the
            // needless ones answered by an assumption.
            auto lessons = std::make_shared<CalibratorLessonsStore>(appSupportDirectory(QStringLiteral("v2/Uncertainty")));
            m_uncertaintyCalibrator = std::make_shared<ModelUncertaintyCalibrator>(
                *m_settingsStore, *m_session, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()),
                lessons, m_apiGateway.get());
            m_uncertaintyCalibrator->setRepairService(m_outputRepair);
            m_uncertaintyCalibrator->setModelCallMeter(m_modelCallMeter);
            m_chatViewModel->setUncertaintyCalibrator(m_uncertaintyCalibrator);
            m_chatViewModel->setLessonsStore(std::move(lessons));
        }
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no output repair without a settings store");
    }

    // The chat's turn engine and the services around it.
    if (AssistantService* service = assistantService()) {
        service->setOAuthManager(m_oauthManager.get());
        AssistantServiceCollaborators& collaborators = service->collaborators();
        collaborators.apiGateway = m_apiGateway.get();
        collaborators.eventStore = m_eventStore;
        collaborators.vmState = m_vmState;
        collaborators.costGovernor = m_costGovernor;
        collaborators.taskTokenBudget = m_taskTokenBudget;
        collaborators.editSnapshotStore = m_editSnapshotStore;
        // Turns that run long tell the desktop once past their threshold.
        m_notificationManager = std::make_shared<DesktopNotificationManager>(QDBusConnection::sessionBus());
        collaborators.notificationManager = m_notificationManager;
        // Only the chat's own turns are recorded: the services of sub-agents,
        // research slots, team roles and mocked replays get no store.
        m_replayStore = std::make_shared<ReplayFileStore>(appSupportDirectory(QStringLiteral("v2/Replays")));
        collaborators.replayStore = m_replayStore;
        m_chatViewModel->setReplayStore(m_replayStore);
    }

    // The services that choose, plan and learn: the tool scoring router
    // (which knows the tools registered up to here), the planner, skills and
    // workflows, self-healing, personas, triggers and the specialist agents.
    {
        IntelligenceBootstrap::Collaborators collaborators;
        collaborators.settingsStore = m_settingsStore.get();
        collaborators.permissionMatrix = m_permissionMatrix;
        collaborators.database = m_agentDatabase;
        collaborators.eventStore = m_eventStore;
        if (m_memory) {
            collaborators.memoryGraph = m_memory->graph();
            collaborators.vectorStore = m_memory->vectorStore();
        }
        collaborators.toolRouter = router;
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

    // Self-learning, only when on at start.
    {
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

    // Good finished turns as fine-tuning examples, when the person opts in;
    // the app's own keys are taken out of every line.
    if (m_settingsStore) {
        const ProviderCredentials credentials(KeychainHelper::shared(), nullptr);
        m_trainingDataMiner = std::make_shared<TrainingDataMiner>(
            *m_settingsStore, appSupportDirectory(QStringLiteral("v2/TrainingData")), m_privacyRegistry,
            [credentials](const TovimbleSettings& settings) { return credentials.storedKeys(settings); });
        if (m_chatViewModel)
            m_chatViewModel->setTrainingDataMiner(m_trainingDataMiner);
    }

    // Long conversations: past the threshold of the model's context window
    // the older turns become a model-written summary, kept restorable in
    // the conversation; memory learns from them first. The chat hears of
    // each compaction (and of a summary that did not come) on a later pass.
    if (AssistantService* service = assistantService(); service && m_conversationStore) {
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

    // Unattended work: the goal tree and resume files of autonomous runs,
    // the sleep and wake monitor, the background engine, the phased runner
    // behind "/auto" and the scheduler of scheduled prompts.
    {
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
                    weakChat->storeConversation(conversation);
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
    }
    // Tasks set aside or runs cut off when the scheduler read its file.
    if (const QString notice = m_taskScheduler->loadNotice(); !notice.isEmpty())
        m_startupNotice += (m_startupNotice.isEmpty() ? QString() : QStringLiteral("\n\n")) + notice;

    // Workspace: the guest, its boot images and the bridge, the organizer,
    // the Terminal and Linux apps and the transcript saver; nothing boots
    // here.
    try {
        WorkspaceBootstrap::Collaborators collaborators;
        collaborators.settingsStore = m_settingsStore.get();
        if (ChatViewModel* chat = m_chatViewModel.get()) {
            collaborators.chat = chat;
            collaborators.openConversation = [chat] { return chat->activeConversation(); };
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
        m_vmFirewall = std::make_unique<VMFirewall>(m_linuxBridge.get());
        if (m_chatViewModel) {
            m_chatViewModel->setBranchTracker(m_workspace->branchTracker.get());
            m_chatViewModel->setChatAutoSaver(m_chatAutoSaver.get());
        }
        // Images are model calls: through the gateway and the meter.
        m_apiGateway->registerService(VMImageApp::kImageService, 10);
        m_workspace->imageApp->setAPIGateway(m_apiGateway.get());
        m_workspace->imageApp->setModelCallMeter(m_modelCallMeter);
        m_workspace->imageApp->setScreenCapture(std::make_shared<DesktopScreenCapture>());
    }
    m_fileTransfer = std::make_unique<DesktopFileTransfer>(m_vmState.get(), m_workspaceOrganizer);
    // The viz_* tools draw charts into the workspace's "Charts" folder; they
    // are offered whatever apps the settings enable.
    // The spreadsheet tools write workbooks into its "Documents" folder in
    // the same way.
    if (m_workspaceOrganizer) {
        auto visualizations = std::make_shared<VisualizationTool>(m_workspaceOrganizer);
        auto spreadsheets = std::make_shared<SpreadsheetTool>(m_workspaceOrganizer, m_linuxBridge.get());
        // What they make while a fork is open goes when the fork is discarded.
        if (EditSnapshotCapture* capture = m_workspace ? m_workspace->editSnapshotCapture.get() : nullptr) {
            visualizations->setSnapshotCapture(capture);
            spreadsheets->setSnapshotCapture(capture);
        }
        toolRouter()->setAlwaysEnabledApps({visualizations->appID(), spreadsheets->appID()});
        toolRouter()->register_(std::move(visualizations));
        toolRouter()->register_(std::move(spreadsheets));
    }

    // The calendar and e-mail tools, the MCP plug-ins and the person's own
    // HTTP tools, each once, shared with the chat's service and the views.
    {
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

    buildFileIndex();
    buildCodebaseIndex();

    // What checks the agent's work: grounding of the chat's replies, the
    // plan file in the workspace, the project's tests, CodeAct and the gate
    // of completion claims.
    {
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

    // "task", "wide_research" and "fast_mode": children whose calls go back
    // through this router under the parent conversation, so the chat's
    // approval cards, an unattended turn's refusals and costs apply.
    if (m_settingsStore) {
        ChildSessionServices services;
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
        QPointer<ChatViewModel> chat = m_chatViewModel.get();
        auto messageLookup = [chat](const QUuid& conversationID, const QString& toolCallID) -> std::optional<QString> {
            if (!chat || !chat->activeConversation() || chat->activeConversation()->id != conversationID)
                return std::nullopt;
            return ChildDispatchTool::messageHoldingCall(*chat->activeConversation(), toolCallID);
        };
        toolRouter()->register_(
            std::make_shared<SubAgentTaskTool>(std::make_shared<SubAgentRunner>(services), messageLookup));
        toolRouter()->register_(
            std::make_shared<WideResearchTool>(std::make_shared<WideResearchRunner>(services), messageLookup));
        toolRouter()->register_(std::make_shared<FastModeToolProvider>(
            std::make_shared<FastModeRunner>(services, QPointer<LinuxBridge>(m_linuxBridge.get())), messageLookup));
    }

    // The chat's one autonomous loop, over its assistant service and the
    // app's goal tree, with the services a run checks itself against.
    if (ChatViewModel* chat = m_chatViewModel.get()) {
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

    // Host control: the agent in the person's desktop apps, for the apps
    // approved in the settings, each call confirmed in the chat; the gold
    // border follows what it acts on.
    m_hostControl = std::make_unique<HostControlService>(m_settingsStore.get());
    toolRouter()->register_(std::make_shared<HostControlToolProvider>(m_hostControl.get()));
    HostActivityIndicator::shared().start(m_hostControl.get());

    // View models of the root view.
    m_vmReadiness = std::make_unique<VMReadinessViewModel>(m_vmState.get());
    m_budgetDashboard = std::make_unique<BudgetDashboardViewModel>(m_costGovernor.get(), m_settingsStore.get());
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        // Spending by conversation is shown under the chat's titles, and
        // follows a rename.
        m_budgetDashboard->setTitleLookup([chat = QPointer<ChatViewModel>(chat)](const QUuid& id) -> std::optional<QString> {
            if (!chat)
                return std::nullopt;
            for (const ConversationSummary& conversation : chat->conversations()) {
                if (conversation.id == id)
                    return conversation.title;
            }
            return std::nullopt;
        });
        connect(chat, &ChatViewModel::conversationsChanged, m_budgetDashboard.get(), &BudgetDashboardViewModel::refresh);
    }
    m_budgetPauseBanner = std::make_unique<BudgetPauseBannerViewModel>(m_costGovernor.get());
    // A pause while a run goes on is the run's; otherwise a chat turn's.
    m_budgetPauseBanner->setRunCheck([this](const QUuid&) {
        using State = AutonomousAgentLoop::State;
        const AutonomousAgentLoop* loop = m_chatViewModel ? m_chatViewModel->autonomousLoop() : nullptr;
        const bool loopRuns = loop && loop->state() != State::idle && loop->state() != State::paused
            && loop->state() != State::completed && loop->state() != State::failed;
        return loopRuns || (m_taskRunner && m_taskRunner->isActive());
    });
    // The banner's answers reach a run waiting at a budget pause; a plain
    // chat turn refused at the pause has ended, so "Resume anyway" sends it
    // again when its conversation is the open one.
    if (m_chatViewModel) {
        const QPointer<ChatViewModel> chat(m_chatViewModel.get());
        const QPointer<AutonomousAgentLoop> loop(m_chatViewModel->autonomousLoop());
        const QPointer<PhasedTaskRunner> runner(m_taskRunner.get());
        connect(m_budgetPauseBanner.get(), &BudgetPauseBannerViewModel::resumeRequested, m_chatViewModel.get(),
                [chat, loop, runner](const QUuid& conversationID) {
                    if (loop && loop->isAwaitingBudgetDecision()) {
                        loop->resumeAfterBudgetOverride();
                        return;
                    }
                    if (runner && runner->isAwaitingBudgetDecision()) {
                        runner->resumeAfterBudgetOverride();
                        return;
                    }
                    if (chat && !chat->isProcessing() && chat->activeConversation()
                        && chat->activeConversation()->id == conversationID) {
                        chat->dismissError();
                        chat->retryLastMessage();
                    }
                });
        connect(m_budgetPauseBanner.get(), &BudgetPauseBannerViewModel::stopRequested, m_chatViewModel.get(),
                [loop, runner] {
                    if (loop)
                        loop->stopAtBudgetPause();
                    if (runner)
                        runner->stopAtBudgetPause();
                });
    }
    m_streamingMetrics = std::make_unique<StreamingMetricsViewModel>(m_costGovernor.get());
    if (AssistantService* service = assistantService())
        m_streamingMetrics->attach(service);
    // The strip's ask rate follows the calibrator's judgements.
    if (m_uncertaintyCalibrator) {
        m_uncertaintyCalibrator->setMetricsObserver(
            [strip = QPointer<StreamingMetricsViewModel>(m_streamingMetrics.get())](const CalibratorMetrics& metrics) {
                if (strip)
                    strip->setCalibratorCounts(metrics.turnsScored, metrics.turnsThatAsked, metrics.turnsSuppressed);
            });
    }
    if (m_settingsStore) {
        m_healthCheck = std::make_unique<HealthCheckService>(*m_settingsStore, KeychainHelper::shared(), *m_session);
        m_healthCheck->setLinuxBridge(m_linuxBridge.get());
        m_healthCheck->setPluginManager(m_pluginManager.get());
        m_healthCheck->setNotifications(m_notifications.get());
        m_healthCheck->setCompletionTest(HealthCheckService::modelCompletionTest(
            m_session.get(), ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()), m_modelCallMeter));
    }
    WorkspaceFileOpener::Fetch fetch;
    if (LinuxBridge* bridge = m_linuxBridge.get())
        fetch = [bridge](QString guestPath) { return bridge->downloadFile(std::move(guestPath)); };
    m_fileOpener = std::make_unique<WorkspaceFileOpener>(std::move(fetch));
    if (m_settingsStore)
        m_providerProbe = std::make_unique<ProviderProbe>(*m_settingsStore, KeychainHelper::shared(), *m_session,
                                                           m_oauthManager.get());

    // An interrupted autonomous run is offered once, at launch.
    if (ChatViewModel* chat = m_chatViewModel.get()) {
        if (std::optional<AutonomousLoopSnapshot> snapshot = m_autonomousState->load())
            chat->offerResume(*snapshot);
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
    // The window's own turns reach the devices too.
    connect(chat, &ChatViewModel::streamingTextChanged, server,
            [server, chat] { server->publishStreamingText(chat->streamingText(), chat->streamingMetrics()); });
    connect(chat, &ChatViewModel::isProcessingChanged, server,
            [server, chat] { server->publishProcessing(chat->isProcessing()); });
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
    auto indexer = std::make_shared<CodebaseIndexer>(app->workspace(), guestFiles(), vectors,
                                                     appSupportDirectory(QStringLiteral("v2/Indexes")));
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
