/*
 * Builds the whole AppCoordinator over a temporary data folder and checks that its services are
 * wired to one another, mostly by sending tool calls through the tool router and comparing the
 * text that comes back. Each test declares its TestDataFolder first, so that the coordinator opens
 * its files there and is destroyed before the folder. Tests about stored state put their files in
 * place before the coordinator is constructed, because it is the start-up that has to pick them
 * up. The expected tool names are kept in lists shared by several tests, and exact comparisons
 * with them also fix the order of registration.
 */
#include "agent/PlanExecutionEngine.h"
#include "assistant/PlanFileManager.h"
#include "agent/TaskPlanner.h"
#include "app/AppCoordinator.h"
#include "core/AppSupportDirectory.h"
#include "settings/KeychainHelper.h"
#include "chat/ChatViewModel.h"
#include "settings/TovimbleSettingsStore.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/PersonaManager.h"
#include "assistant/AssistantService.h"
#include "integrations/tools/CalendarToolProvider.h"
#include "integrations/tools/EmailToolProvider.h"
#include "plugins/MCPConnectionTool.h"
#include "plugins/PluginManager.h"
#include "settingswindow/SettingsViewModel.h"
#include "tools/custom/CustomToolManager.h"
#include "settingswindow/CustomToolsViewModel.h"

#include "CustomToolFixtures.h"
#include "vm/apps/files/VMFilesApp.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "viz/VisualizationTool.h"
#include "hostcontrol/HostControlToolProvider.h"
#include "preview/office/SpreadsheetTool.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/VerificationGate.h"
#include "cost/views/StreamingMetricsViewModel.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include "assistant/UserProfileStore.h"
#include "assistant/LearnedPromptTexts.h"
#include "core/JsonFile.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>
#include <QJsonObject>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The coordinator's own tools, in the order it registers them.
QStringList builtInToolNames()
{
    // The order and the length both count: one test takes size() - 1, here 7, as the index of the
    // last built-in tool and expects tool_cache_invalidate there. A tool added to this group must
    // go where the coordinator registers it, and the cache tool must stay last or that test needs
    // changing too.
    return {u"user_profile_remember"_s, u"user_profile_forget"_s, u"user_profile_read"_s,
            u"web_search"_s, u"content_generate"_s, u"content_draft_variants"_s, u"summarize"_s,
            u"tool_cache_invalidate"_s};
}

QStringList sortedBuiltInToolNames()
{
    // The intelligent router's description keys are expected in ascending order, not in the order
    // of registration, and the list comparison is sensitive to order.
    QStringList names = builtInToolNames();
    names.sort();
    return names;
}

} // namespace

// Qt Test runs each private slot as a test of its own. No init or cleanup slot is shared, so every
// test builds its own folder and coordinator and none depends on the order they run in. The helper
// below sits under plain "private" so that it isn't taken for a test.
class AppCoordinatorToolsTest : public QObject {
    Q_OBJECT

private:
    // In registration order: the built-in tools, the goal tools, the
    // Terminal app's tools, the workspace tools, the Packages, database, notes, code, image and browser apps' tools, the chart and spreadsheet tools, the integrations' e-mail and MCP connection tools, the plan tools, then python_act, which needs the
    // bridge and every tool before it, then verify_completion and the
    // host-control tools.
    // The history app's tools are registered but not among the apps
    // enabled by default.
    static QStringList coordinatorTools()
    {
        // QCOMPARE matches the lists element by element, so a tool registered at another place
        // fails just as a missing one does. Where an app or provider is constructed here, it is
        // only asked for its names, which is why null collaborators are enough, and a renamed tool
        // follows by itself. The names spelled out by hand have to be edited along with the tools.
        return builtInToolNames()
            + QStringList{u"collaboration_handoff"_s, u"collaboration_list_agents"_s, u"collaboration_status"_s}
            + QStringList{u"goal_push"_s, u"goal_pop"_s, u"goal_backtrack"_s,
                u"goal_status"_s, u"terminal_run"_s, u"terminal_read"_s, u"terminal_clear"_s,
                u"terminal_echo"_s, u"terminal_cd"_s, u"terminal_env"_s, u"terminal_list_sessions"_s,
                u"terminal_switch_session"_s, u"terminal_new_session"_s, u"workspace_organize"_s,
                u"workspace_info"_s}
            + VMLinuxApp(nullptr, nullptr, nullptr).providedToolNames()
            + VMFilesApp(nullptr, nullptr).providedToolNames()
            + QStringList{u"packages_list"_s, u"packages_install"_s, u"packages_uninstall"_s,
                u"packages_search"_s, u"db_open"_s, u"db_query"_s, u"db_exec"_s, u"db_schema"_s,
                u"db_import_csv"_s, u"db_list"_s}
            + VMNotesApp().providedToolNames()
            + VMIDEApp(nullptr, nullptr).providedToolNames()
            + VMImageApp(nullptr).providedToolNames()
            + QStringList{u"browser_navigate"_s, u"browser_search"_s, u"browser_read_page"_s,
                u"browser_extract_links"_s, u"browser_fetch"_s, u"browser_history"_s, u"browser_back"_s}
            + VisualizationTool(nullptr).providedToolNames() + SpreadsheetTool(nullptr, nullptr).providedToolNames()
            + QStringList{u"email_list"_s, u"email_read"_s, u"email_send"_s, u"email_search"_s, u"email_reply"_s,
                          u"email_folders"_s}
            + QStringList{u"request_mcp_connection"_s, u"list_mcp_connections"_s}
            + QStringList{u"plan_read"_s, u"plan_update_subtask"_s, u"plan_log_decision"_s, u"python_act"_s,
                          u"verify_completion"_s, u"task"_s, u"wide_research"_s, u"fast_mode"_s}
            + HostControlToolProvider(nullptr).providedToolNames()
            + QStringList{u"network_send_message"_s, u"network_send_file"_s, u"network_list_peers"_s,
                          u"network_receive_messages"_s, u"network_set_status"_s};
    }

private slots:
    // Takes the router through its main outcomes: a tool that runs, a name refused by the rules, a
    // tool reading shared state and a tool rejecting its argument. Before that it checks that the
    // router consults the coordinator's own permission matrix and not a second one, since rules
    // changed in one would then not bind the other.
    void theToolRouterHasTheRulesAndTheCacheTool()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        AssistantToolRouter* router = coordinator.toolRouter();
        QVERIFY(router);
        QVERIFY(coordinator.permissionMatrix());
        QCOMPARE(router->permissionMatrix(), coordinator.permissionMatrix());
        // An exact count, so adding or removing a permission rule means changing this number as
        // well.
        QCOMPARE(coordinator.permissionMatrix()->rules().size(), 99);
        QCOMPARE(router->availableToolNames(), coordinatorTools());
        // Registration and availability are separate: the history provider has to be found among
        // the providers even though the comparison above leaves its tools out of the available
        // names.
        const QList<std::shared_ptr<VMAppToolProvider>> providers = router->providers();
        QVERIFY(std::any_of(providers.begin(), providers.end(),
                            [](const auto& provider) { return provider->appID() == "history"_L1; }));
        // The definitions sent to the model keep the order of registration, so with eight built-in
        // tools index 7 is the cache tool.
        QCOMPARE(router->toolDefinitions(ToolDefinitionFormat::anthropic).at(builtInToolNames().size() - 1).value("name"_L1).toString(),
                 u"tool_cache_invalidate"_s);

        // A call consists of an id, a tool name and its arguments. With no arguments the cache
        // tool clears everything, which the reply confirms. execute() hands back a task, and
        // awaitTask waits for its result.
        const ToolResultPayload cleared = awaitTask(router->execute({u"c1"_s, u"tool_cache_invalidate"_s, {}}));
        QCOMPARE(cleared.content, u"Cleared the entire tool result cache."_s);
        // A refusal by the permission rules comes back as an ordinary result whose content
        // explains it, so the awaiting code needs no separate failure path.
        const ToolResultPayload refused = awaitTask(router->execute({u"c2"_s, u"share_credentials"_s, {}}));
        QCOMPARE(refused.content, u"Tool 'share_credentials' is blocked by permission policy."_s);
        // The goal tools read the app's one goal tree.
        const ToolResultPayload goals = awaitTask(router->execute({u"c3"_s, u"goal_status"_s, {}}));
        QCOMPARE(goals.content, u"(no active plan)"_s);
        // The spreadsheet tools are offered whatever the settings enable,
        // and a path never reaches the workspace.
        const ToolResultPayload escaped = awaitTask(router->execute(
            {u"c4"_s, u"spreadsheet_read"_s, {{u"filename"_s, ToolValue::string(u"../../etc/passwd"_s)}}}));
        QVERIFY(escaped.isError);
        // Only the start of the message is fixed, and the actual content is printed when it
        // differs.
        QVERIFY2(escaped.content.startsWith(u"Invalid filename '../../etc/passwd'"_s), qPrintable(escaped.content));
    }

    // Code running in the workspace calls without asking only the tools
    // whose effect stays there; every tool reaching what the person keeps
    // outside it (the profile, mail, plug-ins, sub-agents, this computer and
    // its screen, the agent network) asks first.
    void blocksCallOnlyWorkspaceToolsWithoutAsking()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        AssistantToolRouter* router = coordinator.toolRouter();
        // The tools expected to ask first. The host-control names are taken from the provider, so
        // a tool added there is expected to ask without an edit here.
        const QStringList outside = QStringList{u"user_profile_remember"_s, u"user_profile_forget"_s,
                                                u"user_profile_read"_s, u"collaboration_handoff"_s,
                                                u"collaboration_list_agents"_s, u"collaboration_status"_s,
                                                u"goal_push"_s, u"goal_pop"_s, u"goal_backtrack"_s, u"goal_status"_s,
                                                u"email_list"_s, u"email_read"_s, u"email_send"_s,
                                                u"email_search"_s, u"email_reply"_s, u"email_folders"_s,
                                                u"request_mcp_connection"_s, u"list_mcp_connections"_s,
                                                u"plan_read"_s, u"plan_update_subtask"_s, u"plan_log_decision"_s,
                                                u"verify_completion"_s, u"task"_s, u"wide_research"_s,
                                                u"fast_mode"_s, u"network_send_message"_s, u"network_send_file"_s,
                                                u"network_list_peers"_s, u"network_receive_messages"_s,
                                                u"network_set_status"_s, u"image_screenshot"_s,
                                                u"image_screenshot_window"_s, u"image_analyze_screenshot"_s}
            + HostControlToolProvider(nullptr).providedToolNames();
        // With two booleans, != means that exactly one holds. For email_send staysInWorkspace is
        // false and the list contains it, which passes; for terminal_run it is the other way
        // round, which passes too. A new tool that the router places outside the workspace
        // therefore fails here until it is added to the list, and so does a listed tool that the
        // router starts to let through.
        for (const QString& tool : router->availableToolNames())
            QVERIFY2(router->staysInWorkspace(tool) != outside.contains(tool), qPrintable(tool));
        // These two are named outright because the loop only visits tools the router currently
        // offers and would pass over them silently if they were gone.
        QVERIFY(router->staysInWorkspace(u"terminal_run"_s));
        QVERIFY(router->staysInWorkspace(u"web_search"_s));
    }

    // The model's completion claims reach the app's one gate, which files
    // them in the open session and checks addresses before any request.
    // The connection tool is built before the e-mail tools and still reads
    // (and, when approved, writes) the person's account through them.
    void theConnectionToolSeesTheMailAccount()
    {
        TestDataFolder data;
        {
            // The account has to be on disk before the coordinator is built, as this test is about
            // what it finds at start-up. The inner scope ends this store first, so it doesn't stay
            // open beside the coordinator's own. The directory is resolved after the
            // TestDataFolder exists.
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) {
                settings.emailConfig.imapHost = u"imap.example.com"_s;
                settings.emailConfig.smtpHost = u"smtp.example.com"_s;
                settings.emailConfig.username = u"ada@example.com"_s;
            });
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        const ToolResultPayload listed =
            awaitTask(coordinator.toolRouter()->execute({u"c1"_s, u"list_mcp_connections"_s, {}}));
        // The check is split in two so that the status text between the name and the account stays
        // free to change.
        QVERIFY2(listed.content.contains(u"- **Email** (email): "_s) && listed.content.contains(u"[ada@example.com]"_s),
                 qPrintable(listed.content));
    }

    // Each integration is built once, and the router, the chat's turn
    // engine, the health check and the settings window hold that one.
    void theIntegrationsAreBuiltOnceAndShared()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        AssistantToolRouter* router = coordinator.toolRouter();
        // Collects every provider with the given id instead of stopping at the first. An
        // integration registered twice gives a list of two and fails against the one-element lists
        // below, and comparing raw pointers shows that it is the same object, not merely an equal
        // one.
        const auto providersOf = [router](const char* appID) {
            QList<VMAppToolProvider*> found;
            for (const std::shared_ptr<VMAppToolProvider>& provider : router->providers()) {
                if (provider->appID() == QLatin1String(appID))
                    found.append(provider.get());
            }
            return found;
        };
        // Checked before the comparisons, which call get() on these pointers and would otherwise
        // compare against null.
        QVERIFY(coordinator.emailToolProvider() && coordinator.calendarTool() && coordinator.mcpConnectionTool());
        QCOMPARE(providersOf("email"), QList<VMAppToolProvider*>{coordinator.emailToolProvider().get()});
        QCOMPARE(providersOf("calendar"), QList<VMAppToolProvider*>{coordinator.calendarTool().get()});
        QCOMPARE(providersOf("mcp_connections"), QList<VMAppToolProvider*>{coordinator.mcpConnectionTool().get()});
        // The same object must also come out of the meta-object property, which yields a plain
        // QObject pointer, hence the cast on the other side.
        QCOMPARE(coordinator.property("emailTool").value<QObject*>(), static_cast<QObject*>(coordinator.emailTool()));

        // A reference to the collaborators the assistant service holds, so the comparisons look at
        // what a chat turn is given and not at a copy made for the test.
        AssistantServiceCollaborators& turn = coordinator.assistantService()->collaborators();
        QVERIFY(coordinator.pluginManager());
        QCOMPARE(turn.pluginManager.get(), static_cast<PluginServiceSource*>(coordinator.pluginManager()));
        QVERIFY(coordinator.customToolManager());
        QVERIFY(turn.customToolManager == coordinator.customToolManager());
        QCOMPARE(coordinator.property("pluginManager").value<QObject*>(), static_cast<QObject*>(coordinator.pluginManager()));
        QVERIFY(coordinator.chatPlatformGateway() && coordinator.localServer() && coordinator.pairingManager());
        // The person approves new MCP connections in the chat.
        QCOMPARE(coordinator.mcpConnectionTool()->approvalDelegate(),
                 static_cast<MCPApprovalDelegate*>(coordinator.chatViewModel()));

        // The custom tools the settings window manages are the router's: a
        // tool installed there lists on the screen and reaches the router.
        QObject owner;
        // The owner is declared after the coordinator and is therefore destroyed before it, so
        // nothing tied to the owner outlives the services it was built from.
        SettingsViewModel* settings = coordinator.newSettingsWindow(&owner);
        QVERIFY(settings && settings->customTools());
        // Installed after both the window's view model and the router exist, so the two must
        // notice the change by themselves. The router's name joins a prefix, the tool's id and the
        // action with double underscores: "shop" and "buy" give custom__shop__buy.
        coordinator.customToolManager()->install(customToolManifest(u"shop"_s, u"Shop"_s, u"The shop."_s, {u"buy"_s}));
        const QVariantList listed = settings->customTools()->property("tools").toList();
        QCOMPARE(listed.size(), 1);
        QVERIFY(router->availableToolNames().contains(u"custom__shop__buy"_s));
    }

    // Sends one claim through the verify_completion tool and follows it to three places: the reply
    // to the model, the gate's open session and the event store.
    void verifyCompletionReachesTheGate()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        const std::shared_ptr<VerificationGate>& gate = coordinator.verificationGate();
        QVERIFY(gate);
        // The session must be open before the tool runs, because the result is filed in the active
        // session, which is dereferenced below.
        gate->beginSession(VerificationScope::chatTurn(), std::nullopt);
        // The address lies in a private network range, so the claim is expected to fail on the
        // address check and the test needs no server to answer it.
        const ToolValue claim = ToolValue::object({{u"type"_s, ToolValue::string(u"urlReturns"_s)},
                                                   {u"url"_s, ToolValue::string(u"http://192.168.0.1/"_s)}});
        const ToolResultPayload checked = awaitTask(coordinator.toolRouter()->execute(
            {u"c1"_s, u"verify_completion"_s, {{u"claims"_s, ToolValue::array({claim})}}}));
        QVERIFY(checked.content.startsWith(u"Verification FAILED\n"_s));
        QVERIFY(checked.content.contains(u"address refused"_s));
        // One claim leaves one result in the session and one critique event. A larger number in
        // either would mean that the claim was filed twice.
        QCOMPARE(gate->activeSession()->results.size(), 1);
        QCOMPARE(coordinator.eventStore()->query(AgentEventType::critique).size(), 1);
    }

    // The calibrator's judgements reach the metrics strip, and their totals
    // the settings file.
    void theCalibratorIsWiredToTheStripAndTheSettings()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        const std::shared_ptr<ModelUncertaintyCalibrator>& calibrator = coordinator.uncertaintyCalibrator();
        QVERIFY(calibrator);
        // One necessary verdict out of three is 33.3 percent, shown as "33% ask"; counting the
        // unnecessary ones instead would give 67. All three verdicts count towards the stored
        // total.
        for (const CalibratorVerdict verdict :
             {CalibratorVerdict::necessary, CalibratorVerdict::unnecessary, CalibratorVerdict::unnecessary})
            calibrator->recordVerdict(verdict);
        QCOMPARE(coordinator.streamingMetrics()->askText(), u"33% ask"_s);
        // The file is read from disk without any save call in the test, so recording a verdict has
        // to have written the total by itself by this point.
        QFile settings(data.appRoot() + u"/v2/settings.json"_s);
        QVERIFY(settings.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(settings.readAll()).object().value(u"clarificationTurnsTotal"_s).toInt(), 3);
    }

    // Facts the model files go to "v2/UserProfile/memories.md", which the
    // next launch reads into the prompt.
    void rememberedFactsReachTheNextLaunch()
    {
        TestDataFolder data;
        {
            // The scope ends the first coordinator before the second is built, so the fact can
            // only reach the second one through the file.
            AppCoordinator coordinator;
            const ToolResultPayload stored = awaitTask(coordinator.toolRouter()->execute(
                {u"c1"_s, u"user_profile_remember"_s,
                 {{u"fact"_s, ToolValue::string(u"Lives in Tokyo."_s)}, {u"section"_s, ToolValue::string(u"facts"_s)}}}));
            // The section is passed as "facts" and appears as "Facts", both in this reply and as
            // the heading in the file.
            QCOMPARE(stored.content, u"Remembered under Facts: Lives in Tokyo."_s);
            QVERIFY(!stored.isError);
        }
        // Waits for work still queued on the global thread pool, so that the file is not read
        // before a pending write has finished.
        QThreadPool::globalInstance()->waitForDone();
        QFile file(data.appRoot() + u"/v2/UserProfile/memories.md"_s);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("## Facts\n- Lives in Tokyo.\n"));

        AppCoordinator next;
        // The new coordinator may still be loading the profile on the pool; reading the store's
        // texts before that is done could miss the fact.
        QThreadPool::globalInstance()->waitForDone();
        UserProfileStore& store = *next.assistantService()->collaborators().userProfileStore;
        const UserProfileTexts profile = store.currentTexts();
        QVERIFY(profile.memories.contains(u"- Lives in Tokyo."_s));
        QVERIFY(profile.soul.startsWith(u"# Tovimble — Agent Soul\n"_s));
    }

    // A skill stored before the launch is one of the chat's tools, routed as
    // a skill, and listed in the prompt's catalogue.
    void storedSkillsAreTheChatsTools()
    {
        TestDataFolder data;
        SkillManifest manifest = SkillManifest::create(u"weekly-report"_s, u"Totals per region"_s,
                                                       u"When asked for the weekly totals"_s, {u"csv"_s},
                                                       SkillLineage::manual);
        {
            // Stored and closed before the launch, so the coordinator has to find the skill by
            // reading the directory.
            SkillStore store(appSupportDirectory(u"v2/Skills"_s));
            store.save(manifest, u"## Procedure\nSum.\n## Verification\nCheck."_s);
        }
        // The prompt texts are one object for the whole process. Clearing the catalogue first
        // makes sure that the entry awaited below comes from this coordinator and not from an
        // earlier test.
        LearnedPromptTexts::shared().setSkillCatalog(std::nullopt);
        AppCoordinator coordinator;
        // Skills show up some time after construction, so the condition is polled while events are
        // processed, for up to 60 seconds. The tool's name is "skill_" followed by the skill's own
        // name.
        QTRY_VERIFY_WITH_TIMEOUT(coordinator.toolRouter()->availableToolNames().contains(u"skill_weekly-report"_s),
                                 60000);
        QVERIFY(coordinator.toolRouter()->availableToolNames().contains(u"skill_view"_s));
        QVERIFY(coordinator.intelligentRouter()->toolDescriptions().value(u"skill_weekly-report"_s).isSkill);
        // Awaited separately, since a registered tool doesn't prove that the catalogue text has
        // been set. An entry consists of the name, the description and the tags in brackets;
        // value_or covers the time when there is no catalogue yet.
        QTRY_VERIFY_WITH_TIMEOUT(LearnedPromptTexts::shared().skillCatalog().value_or(QString()).contains(
                                     u"- weekly-report: Totals per region [csv]"_s),
                                 60000);
        // Leaves the shared object empty for the tests that run later in the same process.
        LearnedPromptTexts::shared().setSkillCatalog(std::nullopt);
    }

    // Checks the intelligent router and the personas right after start-up, when the described
    // tools are exactly the built-in ones.
    void theIntelligenceServicesKnowTheToolsAndPersonas()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        const std::shared_ptr<IntelligentToolRouter>& router = coordinator.intelligentRouter();
        QVERIFY(router);
        QCOMPARE(router->toolRouter(), coordinator.toolRouter());
        QCOMPARE(router->toolDescriptions().keys(), sortedBuiltInToolNames());
        // A description is derived from the name here, with underscores turned into spaces. Those
        // words are what the request below has in common with the tool, and route() puts the best
        // match first.
        QCOMPARE(router->toolDescriptions().value(u"tool_cache_invalidate"_s).description, u"tool cache invalidate"_s);
        QCOMPARE(router->route(u"invalidate the cache"_s).first().toolName, u"tool_cache_invalidate"_s);

        QVERIFY(coordinator.personaManager());
        // Personas are on offer from the start, but none is active until one is chosen.
        QVERIFY(!coordinator.personaManager()->activePersona());
        QCOMPARE(coordinator.personaManager()->availablePersonas().size(), 12);
    }

    // One plan: what the autonomous loop writes is what the chat's prompts
    // remind the model of and what the plan tools read and change.
    void thePlanIsSharedByTheChatAndThePlanTools()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        const std::shared_ptr<PlanFileManager> plan = coordinator.planFileManager();
        QVERIFY(plan);
        QCOMPARE(coordinator.chatViewModel()->planFileManager(), plan);
        QCOMPARE(coordinator.assistantService()->collaborators().planFileManager, plan);
        // The plan has to be written first: planMarkdown() and plan() are dereferenced below and
        // hold something only once a plan exists.
        awaitTask(plan->writePlan(u"Ship"_s, {u"Build"_s}));
        const ToolResultPayload read = awaitTask(coordinator.toolRouter()->execute({u"c1"_s, u"plan_read"_s, {}}));
        // The tool returns the plan's Markdown unchanged, so the two texts can be compared whole.
        QCOMPARE(read.content, *plan->planMarkdown());
        // Subtask ids count from 1, so id 1 is the first entry of the list, and the model's word
        // "done" is stored as the completed status. The check afterwards reads the coordinator's
        // own manager, which shows that the tool changed the shared plan.
        const ToolResultPayload updated = awaitTask(coordinator.toolRouter()->execute(
            {u"c2"_s, u"plan_update_subtask"_s,
             {{u"id"_s, ToolValue::number(1)}, {u"status"_s, ToolValue::string(u"done"_s)}}}));
        QVERIFY2(!updated.isError, qPrintable(updated.content));
        QVERIFY(plan->plan()->subtasks.first().status == PlanFileManager::SubtaskStatus::completed);

        // The collaborators don't own the snapshot store; lock() succeeds only while something
        // else keeps it alive.
        QVERIFY(coordinator.assistantService()->collaborators().editSnapshotStore.lock());
        QVERIFY(coordinator.taskPlanner());
        QVERIFY(coordinator.planEngine());
        QCOMPARE(coordinator.planEngine()->toolRouter(), coordinator.toolRouter());
    }

    // The planner offers the model every tool the chat's router has when it
    // plans, those registered after start-up (workspace, plan tools) too.
    void thePlannerListsTheToolsOfTheRouter()
    {
        TestDataFolder data;
        // Declared before the coordinator so that the server is still there while the coordinator
        // is being destroyed.
        FakeHttpServer server;
        AppCoordinator coordinator;
        // The provider is changed on a coordinator that is already running, so the planner has to
        // use the current settings when it makes its request.
        coordinator.settingsStore()->editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, ModelProvider::deepseek, server.baseURL(), false);
        });
        // The answer is queued before decompose() sends anything. It holds a single step, which is
        // why one step is expected in the plan.
        server.enqueue(ProviderFixtures::answer(ModelProvider::deepseek, false,
                                                {u"{\"goal\": \"g\", \"steps\": [{\"action\": \"plan_read\"}]}"_s}));
        const ExecutionPlan plan = awaitTask(coordinator.taskPlanner()->decompose(u"Read the plan"_s));
        QCOMPARE(plan.steps.size(), 1);
        const QString prompt = QString::fromUtf8(server.requests().first().body);
        // Each tool must appear in the request body as a line of name and description, for example
        // "- plan_read: plan read". The position is not checked, only the presence.
        for (const QString& name : coordinatorTools())
            QVERIFY2(prompt.contains(u"- "_s + name + u": "_s + QString(name).replace(u'_', u' ')), qPrintable(name));
    }

    // The agent database is optional: without it there is no event store, but the router offers
    // the same tools in the same order and the intelligent router still works.
    void theRouterIsBuiltWithoutAnAgentDatabase()
    {
        TestDataFolder data;
        // Creates a directory at the path where the database file belongs, which makes opening it
        // fail.
        QVERIFY(QDir().mkpath(data.appRoot() + u"/v2/AgentBrain/agent.db"_s));
        AppCoordinator coordinator;
        QVERIFY(!coordinator.eventStore());
        QVERIFY(coordinator.toolRouter());
        QCOMPARE(coordinator.toolRouter()->availableToolNames(), coordinatorTools());
        QVERIFY(coordinator.intelligentRouter());
        // route() ranks the described tools instead of filtering them, so even a request that
        // matches none returns all eight.
        QCOMPARE(coordinator.intelligentRouter()->route(u"anything"_s).size(), builtInToolNames().size());
    }

    // Runs the same tool with shadow mode on and then off, to show that one switch on the
    // workspace state reaches the permission rules, the router and the record of simulated calls.
    void shadowModeOfTheWorkspaceReachesTheRulesTheRouterAndTheTurn()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMState* state = coordinator.vmState();
        AssistantToolRouter* router = coordinator.toolRouter();
        // The turn holds the state weakly, so the pointer is locked and compared by address with
        // the coordinator's.
        QCOMPARE(coordinator.assistantService()->collaborators().vmState.lock().get(), state);
        QVERIFY(coordinator.permissionMatrix()->level(u"notes_write"_s) == PermissionLevel::confirm);

        // While calls are only simulated, a tool that normally asks for confirmation is let
        // through, so notes_write moves from confirm to auto_.
        state->setShadowMode(true);
        QVERIFY(coordinator.permissionMatrix()->level(u"notes_write"_s) == PermissionLevel::auto_);
        const ToolResultPayload simulated = awaitTask(router->execute({u"c1"_s, u"tool_cache_invalidate"_s, {}}));
        QVERIFY2(simulated.content.startsWith(u"[SHADOW] No real action was taken"_s), qPrintable(simulated.content));
        // Simulation doesn't lift a block: the refused call is still an error, marked with the
        // shadow prefix. It isn't captured either, so of the two calls only c1 is pending below.
        const ToolResultPayload blocked = awaitTask(router->execute({u"c2"_s, u"share_credentials"_s, {}}));
        QVERIFY(blocked.isError);
        QVERIFY(blocked.content.startsWith(u"[SHADOW] "_s));
        QCOMPARE(state->pendingShadowCalls().size(), 1);
        QCOMPARE(state->pendingShadowCalls().first().call.id, u"c1"_s);
        QCOMPARE(state->pendingShadowCalls().first().description, u"Clear tool result cache"_s);

        // Switching off ends the run: its captured calls leave the pending list and become the
        // last shadow run. The next call clears the cache for real and isn't added, so that run
        // still holds c1 alone.
        state->setShadowMode(false);
        const ToolResultPayload real = awaitTask(router->execute({u"c3"_s, u"tool_cache_invalidate"_s, {}}));
        QCOMPARE(real.content, u"Cleared the entire tool result cache."_s);
        // The run is filed; nothing is captured while off.
        QVERIFY(state->pendingShadowCalls().isEmpty());
        QCOMPARE(state->lastShadowRun()->recordedCalls.size(), 1);
        QCOMPARE(state->lastShadowRun()->recordedCalls.first().call.id, u"c1"_s);
    }
};

// Registers the class with the test runner. The moc output is included below because a Q_OBJECT
// class defined in a source file needs its generated code compiled in the same file.
TOVIMBLE_TEST(AppCoordinatorToolsTest)
#include "AppCoordinatorToolsTest.moc"
