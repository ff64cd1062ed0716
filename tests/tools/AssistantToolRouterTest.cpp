/*
 * Exercises the tool router through fake providers, approvers and a fake shadow state, from the
 * definition lists it offers a model to the result of a call. Most tests build a fresh Fixture,
 * register providers under app IDs, and send calls by one of two paths: execute for the model's
 * own calls and dispatch for calls made by code in the workspace. Providers count their runs and
 * approvers keep their questions, so a test can tell a refusal, a cache hit and a real run apart
 * even where the text looks alike. Order matters within a test, since runs, questions and cached
 * results add up from step to step.
 */
#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "providers/ToolArgumentRepair.h"
#include "storage/PrivacyRegistry.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "assistant/TurnComplexity.h"
#include "conversation/Conversation.h"
#include "providers/ProviderCredentials.h"
#include "tools/SummarizationTool.h"
#include "tools/ToolCacheInvalidateTool.h"
#include "tools/WebSearchTool.h"
#include "vm/desktop/VMState.h"
#include "workspace/VMFileSystem.h"
#include "tools/custom/CustomHTTPToolBridge.h"
#include "tools/mcp/PluginToolBridge.h"

#include "LogCapture.h"
#include "RouterTestSupport.h"
#include "TestRegistry.h"
#include "AwaitTask.h"
#include "CustomToolFixtures.h"

#include <QCoroTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

// Reads a tool's name from either shape of definition: a name at the top level wins, otherwise the
// one nested under function is taken. A definition with neither gives an empty string instead of
// being dropped, so a malformed entry still shows up as a difference in a comparison.
QStringList namesOf(const QList<QJsonObject>& definitions)
{
    QStringList names;
    for (const QJsonObject& definition : definitions) {
        names << (definition.contains("name"_L1) ? definition.value("name"_L1).toString()
                                                 : definition.value("function"_L1).toObject().value("name"_L1).toString());
    }
    return names;
}

// The names in the definitions the router keeps written (Gemini's in
// their one entry of declarations).
QStringList namesInJson(const QByteArray& json)
{
    // Empty or unreadable bytes parse to a null document, whose array is empty, so the result is
    // then an empty list and not a failure.
    QJsonArray array = QJsonDocument::fromJson(json).array();
    // The wrapper is recognised by both signs together, one entry and the functionDeclarations
    // key, so a list holding a single ordinary definition is left as it is.
    if (array.size() == 1 && array.at(0).toObject().contains("functionDeclarations"_L1))
        array = array.at(0).toObject().value("functionDeclarations"_L1).toArray();
    QList<QJsonObject> definitions;
    for (const QJsonValue& definition : array)
        definitions.append(definition.toObject());
    // Once unwrapped, the entries have their names at the top level or under function, so one
    // reader serves each family.
    return namesOf(definitions);
}

// The families whose written lists are checked in a loop. The router keeps a separate text for
// each, so a change has to be seen in each of them and not just in one.
constexpr ProviderFamily kFamilies[] = {ProviderFamily::anthropic, ProviderFamily::gemini,
                                        ProviderFamily::openAICompatible};

QJsonObject parsed(const char* json)
{
    // Text that does not parse becomes an empty object without a message, so a slip in a literal
    // here shows up only as a failed comparison.
    return QJsonDocument::fromJson(json).object();
}

// A router with the settings store, the permission rules and the fakes
// most tests use.
struct Fixture {
    // Declared before the router, which is built with a pointer to this store: members are created
    // in this order and destroyed in reverse, so the store exists for as long as the router does.
    TestSettings settings;
    AssistantToolRouter router{&settings.store};
    std::shared_ptr<PermissionMatrix> matrix = std::make_shared<PermissionMatrix>();
    // Tests switch shadow mode through this pointer. Letting go of it matters too:
    // shadowModeSimulatesEveryCall resets it and expects real handling to return.
    std::shared_ptr<FakeShadowState> shadow = std::make_shared<FakeShadowState>();

    Fixture()
    {
        router.setPermissionMatrix(matrix);
        router.setShadowModeSource(shadow);
        // The matrix and the router get the same source, so the permission decision and the
        // simulation follow one switch. With the source set on one of them alone, the two could
        // disagree about the same call.
        matrix->setShadowModeSource(shadow);
    }

    // Registers a fake under the app ID and hands it back, so the test can read its run count or
    // set its time limit later. Adding a second provider with the same app ID replaces the first.
    // Without a behaviour of its own the fake answers "ran <tool> #<n>", where n counts the runs
    // of that provider across its tools.
    std::shared_ptr<FakeToolProvider> add(const QString& appID, const QStringList& tools,
                                          FakeToolProvider::Behaviour behaviour = {})
    {
        auto provider = std::make_shared<FakeToolProvider>(appID, tools, std::move(behaviour));
        router.register_(provider);
        return provider;
    }

    // The path of a call the model makes, awaited to its end. It passes neither a cancel token nor
    // a conversation; tests that need those call the router directly.
    ToolResultPayload execute(const ToolCall& call) { return awaitTask(router.execute(call)); }
    // The path of a call made by code in the workspace. Permission, shadow mode and the result
    // cache apply here as well, which is why several tests send the same call both ways.
    ToolResultPayload dispatch(const ToolCall& call) { return awaitTask(router.dispatch(call)); }
};

class ScriptedRepair : public ToolArgumentRepair {
public:
    // The text and label are taken by value because this is a coroutine: they have to live on in
    // its frame after the caller's expression has ended.
    QCoro::Task<std::optional<QJsonValue>> validateAndRepair(QString text, std::optional<QJsonObject> schema,
                                                             QString label) override
    {
        // Noted before the possible wait, so a test can watch the size of this list to learn that
        // a repair has begun, even one that does not end.
        seen.append({text, label});
        sawSchema = schema.has_value();
        // The sleep gets a fresh token and not the caller's, so cancelling the turn does not wake
        // it. A test with this flag shows that the router stops waiting by itself, without help
        // from the repair.
        if (hangs)
            co_await cancellableSleep(std::chrono::hours(1), CancelToken());
        co_return answer;
    }
    // No value means the repair gave up, which is different from answering with an empty object.
    std::optional<QJsonValue> answer;
    bool hangs = false;  // never answers
    QList<std::pair<QString, QString>> seen;
    bool sawSchema = false;
};

} // namespace

// Each slot builds its own router and providers, so tests share no cache, approvals or settings
// and can run in any order. A slot whose name ends in _data fills the table of rows for the slot
// of the same name.
class AssistantToolRouterTest : public QObject {
    Q_OBJECT

private slots:
    void theCacheToolIsDefinedInBothShapes()
    {
        TestSettings settings;
        AssistantToolRouter router(&settings.store);
        // The tool is given the router it is registered with, because its work is to empty that
        // router's cache.
        router.register_(std::make_shared<ToolCacheInvalidateTool>(&router));
        const QJsonObject schema = parsed(R"({
            "type": "object",
            "properties": {"tool_name": {"type": "string", "description": "Optional name of a single tool whose cache entries should be dropped (e.g. 'files_read', 'web_search'). Omit to drop every cached entry."}}
        })");
        const QString description = u"Drop cached tool results so the next call dispatches fresh. Pass `tool_name` to "
                                    u"invalidate just that tool's entries, or omit it to clear the entire cache. Use "
                                    u"this only when you know external state has changed in a way the cache can't "
                                    u"detect on its own — files_write/append/delete/move already auto-invalidate "
                                    u"matching files_read entries."_s;
        // The expected list stands in parentheses because the preprocessor does not treat braces
        // as grouping: without them the commas inside would be read as further arguments of
        // QCOMPARE.
        QCOMPARE(router.toolDefinitions(ToolDefinitionFormat::anthropic),
                 (QList<QJsonObject>{QJsonObject{
                     {"name"_L1, "tool_cache_invalidate"_L1}, {"description"_L1, description}, {"input_schema"_L1, schema}}}));
        // The same name, description and schema one level deeper, with the schema under parameters
        // instead of input_schema. Both shapes have to come from one source, or models of
        // different families would be told different things.
        QCOMPARE(router.toolDefinitions(ToolDefinitionFormat::openAI),
                 (QList<QJsonObject>{QJsonObject{
                     {"type"_L1, "function"_L1},
                     {"function"_L1,
                      QJsonObject{{"name"_L1, "tool_cache_invalidate"_L1}, {"description"_L1, description},
                                  {"parameters"_L1, schema}}}}}));
        QCOMPARE(router.inputSchema(u"tool_cache_invalidate"_s), schema);
        // The app ID is not the tool's name. Providers are replaced, removed and enabled by app
        // ID, so the two must not be mixed up.
        QCOMPARE(router.appIDForTool(u"tool_cache_invalidate"_s), u"tool_cache"_s);
    }

    // The reply whose calls run in a conversation is known while its
    // handle lives; a later reply's handle gives the earlier one back when
    // it goes, and other conversations have none.
    void theRunningReplyIsKnownWhileItsHandleLives()
    {
        Fixture f;
        const QUuid conversation = QUuid::createUuid();
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        // With no handle alive the answer is a null ID, the same as for a conversation the router
        // has not heard of.
        QVERIFY(f.router.runningReply(conversation).isNull());
        {
            const AssistantToolRouter::ReplyScope outer = f.router.runReply(conversation, first);
            QCOMPARE(f.router.runningReply(conversation), first);
            {
                AssistantToolRouter::ReplyScope inner = f.router.runReply(conversation, second);
                QCOMPARE(f.router.runningReply(conversation), second);
                QVERIFY(f.router.runningReply(QUuid::createUuid()).isNull());
                // Moving hands the scope over without ending it: the second reply is still the
                // running one straight after. At the closing brace both handles are destroyed, the
                // emptied one too, and the outer reply must then be back.
                AssistantToolRouter::ReplyScope moved = std::move(inner);
                QCOMPARE(f.router.runningReply(conversation), second);
            }
            QCOMPARE(f.router.runningReply(conversation), first);
        }
        QVERIFY(f.router.runningReply(conversation).isNull());
    }

    void definitionsKeepRegistrationOrder()
    {
        Fixture f;
        // Counts the router's change signals over the whole test. The expected total grows with
        // each step below: three after the first additions, four after the replacement, five after
        // the repeated registration and seven after two removals.
        QSignalSpy changes(&f.router, &AssistantToolRouter::providersChanged);
        f.add(u"terminal"_s, {u"terminal_run"_s});
        f.add(u"browser"_s, {u"browser_navigate"_s, u"browser_read_page"_s});
        f.add(u"files"_s, {u"files_read"_s});
        const QStringList expected{u"terminal_run"_s, u"browser_navigate"_s, u"browser_read_page"_s, u"files_read"_s};
        // Both formats and the written texts are compared with the same list, so the order of
        // registration, and within a provider the order of its tools, is part of what callers can
        // rely on.
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::anthropic)), expected);
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::openAI)), expected);
        for (const ProviderFamily family : kFamilies)
            QCOMPARE(namesInJson(f.router.toolDefinitionsJson(family)), expected);
        // Anthropic's last definition ends the cached prefix.
        QVERIFY(QJsonDocument::fromJson(f.router.toolDefinitionsJson(ProviderFamily::anthropic))
                    .array().last().toObject().contains("cache_control"_L1));
        QCOMPARE(f.router.availableToolNames(), expected);
        QCOMPARE(changes.count(), 3);

        // A replacement takes the place of the provider it replaces; its
        // predecessor no longer answers.
        auto first = f.router.provider(u"browser"_s);
        // Same app ID with another set of tools. The new provider must take the middle place and
        // not go to the end, and the old tool names must stop resolving, so the index by tool name
        // has to be rebuilt as well as the list.
        auto replacement = f.add(u"browser"_s, {u"browser_open"_s});
        QCOMPARE(changes.count(), 4);
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::anthropic)),
                 (QStringList{u"terminal_run"_s, u"browser_open"_s, u"files_read"_s}));
        QCOMPARE(f.execute(toolCall(u"browser_navigate"_s)).content, u"Unknown tool: browser_navigate"_s);
        QCOMPARE(f.router.providers().size(), 3);

        // The same provider twice: one entry, and a fresh list all the same.
        f.router.register_(replacement);
        QCOMPARE(changes.count(), 5);
        QCOMPARE(f.router.providers().size(), 3);

        // The second removal names an app that was not registered. It is harmless but still
        // signals a change, which is why the count goes from five to seven and not to six.
        f.router.unregister(u"terminal"_s);
        f.router.unregister(u"no_such_app"_s);
        QCOMPARE(changes.count(), 7);
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::anthropic)),
                 (QStringList{u"browser_open"_s, u"files_read"_s}));
        // The written forms follow every change.
        for (const ProviderFamily family : kFamilies)
            QCOMPARE(namesInJson(f.router.toolDefinitionsJson(family)), (QStringList{u"browser_open"_s, u"files_read"_s}));
        // With the last provider gone the written form is no bytes at all, not the text of an
        // empty JSON array. Code that adds it to a request has to test for emptiness first.
        f.router.unregister(u"browser"_s);
        f.router.unregister(u"files"_s);
        for (const ProviderFamily family : kFamilies)
            QCOMPARE(f.router.toolDefinitionsJson(family), QByteArray());
    }

    void enabledAppsDecideWhichToolsExist()
    {
        Fixture f;
        f.add(u"files"_s, {u"files_read"_s});
        f.add(u"spreadsheet"_s, {u"sheet_read"_s});  // not enabled by default
        // This tool's app ID, tool_cache, is not among the enabled apps either, yet it is listed
        // below. Agent tools registered this way do not depend on that setting, while the
        // spreadsheet fake does.
        f.router.register_(std::make_shared<ToolCacheInvalidateTool>(&f.router));
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::anthropic)),
                 (QStringList{u"files_read"_s, u"tool_cache_invalidate"_s}));
        // A tool of a disabled app has no provider to run it, so a call is answered like one to a
        // tool that does not exist. Its schema can still be read.
        QVERIFY(!f.router.providerForTool(u"sheet_read"_s));
        QVERIFY(f.router.inputSchema(u"sheet_read"_s));  // schemas come from every provider
        QCOMPARE(f.execute(toolCall(u"sheet_read"_s)).content, u"Unknown tool: sheet_read"_s);
        QCOMPARE(namesInJson(f.router.toolDefinitionsJson(ProviderFamily::anthropic)),
                 (QStringList{u"files_read"_s, u"tool_cache_invalidate"_s}));
        QCOMPARE(namesInJson(f.router.toolDefinitionsJson(ProviderFamily::gemini)),
                 (QStringList{u"files_read"_s, u"tool_cache_invalidate"_s}));

        // A change of the enabled apps empties the definition lists at once.
        f.settings.setEnabledApps({u"spreadsheet"_s});
        // The written lists were already built once above, so this fails if a kept text outlives
        // the setting it was made from. The agent tool stays through the change.
        for (const ProviderFamily family : kFamilies)
            QCOMPARE(namesInJson(f.router.toolDefinitionsJson(family)),
                     (QStringList{u"sheet_read"_s, u"tool_cache_invalidate"_s}));
        QCOMPARE(namesOf(f.router.toolDefinitions(ToolDefinitionFormat::anthropic)),
                 (QStringList{u"sheet_read"_s, u"tool_cache_invalidate"_s}));
        QCOMPARE(f.router.availableToolNames(), (QStringList{u"sheet_read"_s, u"tool_cache_invalidate"_s}));
        QVERIFY(!f.router.providerForTool(u"files_read"_s));
    }

    void preselectionFollowsKeywordsAndRecentTools()
    {
        Fixture f;
        f.add(u"files"_s, {u"files_read"_s, u"files_write"_s});
        f.add(u"browser"_s, {u"browser_navigate"_s, u"browser_click"_s});
        f.router.register_(std::make_shared<ToolCacheInvalidateTool>(&f.router));
        // The last argument is the minimal flag, and the list before it holds the names of
        // recently used tools. A greeting matches no keyword and no tool was used recently, so the
        // minimal list is empty.
        QVERIFY(f.router.preselectedDefinitions(u"Hi there!"_s, true, {}, true).isEmpty());
        QVERIFY(f.router.preselectedDefinitions(u"search for it"_s, true, {}, true).isEmpty());
        // A matching word selects the app and not a single tool: "file" brings both file tools and
        // nothing of the browser.
        QCOMPARE(namesOf(f.router.preselectedDefinitions(u"Open the file"_s, true, {}, true)),
                 (QStringList{u"files_read"_s, u"files_write"_s}));
        // Recent use works the other way round. It brings back just the tool that was used,
        // browser_click, without its neighbour browser_navigate, and it does so although the text
        // matches nothing.
        QCOMPARE(namesOf(f.router.preselectedDefinitions(u"Hi"_s, false, {u"browser_click"_s}, true)),
                 QStringList{u"browser_click"_s});
        // Without the minimal flag: core tools of unmatched apps and every agent tool.
        QCOMPARE(namesOf(f.router.preselectedDefinitions(u"Hi"_s, false, {}, false)),
                 (QStringList{u"files_read"_s, u"browser_navigate"_s, u"tool_cache_invalidate"_s}));
        // The check is deliberately shown to be loose: this phrase asks for no tool and still
        // counts as tool work. A yes therefore means only that tools may be needed, while the
        // plain greeting below must give a no.
        QVERIFY(AssistantToolRouter::mentionsToolWork(u"a priceless brunch"_s));
        QVERIFY(!AssistantToolRouter::mentionsToolWork(u"Hello, how are you?"_s));
    }

    void appsOfferedWhateverTheSettingsArePreselectedToo()
    {
        // The chart tools are not among the enabled apps, yet always offered:
        // a turn that asks for a chart must see them.
        Fixture f;
        // The app is registered but not enabled, so even a request that names a chart outright
        // finds nothing until the app is put on the always-enabled list.
        f.add(u"visualizations"_s, {u"viz_bar_chart"_s});
        QVERIFY(f.router.preselectedDefinitions(u"Draw a bar chart of sales"_s, false, {}, false).isEmpty());
        f.router.setAlwaysEnabledApps({u"visualizations"_s});
        QCOMPARE(namesOf(f.router.preselectedDefinitions(u"Draw a bar chart of sales"_s, false, {}, false)),
                 QStringList{u"viz_bar_chart"_s});
        QCOMPARE(namesOf(f.router.preselectedDefinitions(u"Plot the prices"_s, true, {}, true)),
                 QStringList{u"viz_bar_chart"_s});
        // The diagram kinds by their own names, in the shortest list too.
        for (const QString& request : {u"Draw a mind map of my trip"_s, u"A gantt for the launch"_s,
                                       u"Make a timeline of the war"_s, u"a Venn of the two teams"_s,
                                       u"sankey of the budget"_s})
            QCOMPARE(namesOf(f.router.preselectedDefinitions(request, true, {}, true)), QStringList{u"viz_bar_chart"_s});
        // Always enabled does not mean always offered. Without a matching word this tool stays out
        // of even the longer list, unlike files_read and browser_navigate, which that list
        // includes for a bare greeting.
        QVERIFY(f.router.preselectedDefinitions(u"Write a poem"_s, false, {}, false).isEmpty());
    }

    // A short request that names the job of one of the app's own tools gets
    // that tool, even in the minimal list; one that names none gets none.
    void aShortRequestNamingAToolsJobGetsTheTool_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("web news") << u"Please search the web for news today"_s << QStringList{u"web_search"_s};
        QTest::newRow("look up") << u"Look up the weather in Lima"_s << QStringList{u"web_search"_s};
        QTest::newRow("summary") << u"Summarize this for me"_s << QStringList{u"summarize"_s};
        QTest::newRow("greeting") << u"Hi there, how are you?"_s << QStringList{};
    }
    void aShortRequestNamingAToolsJobGetsTheTool()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, expected);
        Fixture f;
        // The tools need a network manager to be built, but this test reads only their definitions
        // and runs none of them.
        QNetworkAccessManager session;
        f.router.register_(std::make_shared<WebSearchTool>(WebSearchConfig{}, session, nullptr));
        f.router.register_(std::make_shared<ToolCacheInvalidateTool>(&f.router));
        f.router.register_(std::make_shared<SummarizationTool>(
            f.settings.store, session, ProviderCredentials(f.settings.keyring, nullptr), nullptr));
        // Ties each row to the case the minimal list is meant for. If the classifier came to rate
        // one of these requests higher, this line would fail first, instead of the next one
        // checking a combination that a real turn does not meet.
        QCOMPARE(toString(classifyTurnComplexity(request, Conversation::make())), u"trivial"_s);
        QCOMPARE(namesOf(f.router.preselectedDefinitions(request, false, {}, true)), expected);
    }

    // A short request that names an installed HTTP tool or a plug-in (its
    // name or one of its actions) is offered that provider's tools.
    void aShortRequestNamingACustomToolOrPluginGetsItsTools_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("expected");
        // Tool names are put together from a prefix, the provider's ID and the action, joined by
        // double underscores: shop and add_item give custom__shop__add_item. The display name,
        // Shop API, is not part of them, so matching it has to be done separately.
        const QStringList shop{u"custom__shop__add_item"_s, u"custom__shop__list_items"_s};
        const QStringList memory{u"mcp__memory__create_entities"_s, u"mcp__memory__read_graph"_s};
        QTest::newRow("custom tool's name")
            << u"Use the Shop API custom tool to add apples to my shop order"_s << shop;
        // The action is list_items, but the request writes it with a space, so the two spellings
        // must match. One matching action brings the provider's whole set, add_item included.
        QTest::newRow("custom action") << u"list items please"_s << shop;
        QTest::newRow("plug-in's name") << u"ask Knowledge Graph"_s << memory;
        // The action's exact spelling, underscore included, has to match too.
        QTest::newRow("plug-in action") << u"read_graph now"_s << memory;
        QTest::newRow("neither") << u"Hi there, how are you?"_s << QStringList{};
    }
    void aShortRequestNamingACustomToolOrPluginGetsItsTools()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, expected);
        Fixture f;
        // The manifest gives the ID, the display name, the description and the actions. The HTTP
        // tool is found in the rows below without being switched on first.
        f.router.register_(std::make_shared<CustomHTTPToolBridge>(
            customToolManifest(u"shop"_s, u"Shop API"_s, u"A shop."_s, {u"add_item"_s, u"list_items"_s}), nullptr,
            nullptr));
        auto plugin = std::make_shared<PluginToolBridge>(
            u"memory"_s, u"Knowledge Graph"_s, nullptr,
            QList<MCPToolDef>{{u"create_entities"_s, u"Adds entities."_s, std::nullopt},
                              {u"read_graph"_s, u"Reads the graph."_s, std::nullopt}});
        f.router.register_(plugin);
        // The plug-in's app has to be switched on before its tools count as available. The ID is
        // asked of the plug-in itself because the bridge derives it, and a literal here could
        // drift away from it.
        f.router.setAppAlwaysEnabled(plugin->appID(), true);
        // Short and middling requests alike (the minimal list and the keyword-chosen one).
        QVERIFY(classifyTurnComplexity(request, Conversation::make()) != TurnComplexity::complex);
        // Neither list may add anything: in this router no core tool of another app exists that
        // could hide a wrong match in the longer one.
        QCOMPARE(namesOf(f.router.preselectedDefinitions(request, false, {}, true)), expected);
        QCOMPARE(namesOf(f.router.preselectedDefinitions(request, false, {}, false)), expected);
    }

    void failuresBecomeErrorResults()
    {
        Fixture f;
        // Compares the whole result and not just its text. The call's own ID, call-1 by default,
        // has to come back so that the answer can be matched to the call, and the outcome is
        // failed, as distinct from blocked further down.
        QCOMPARE(f.execute(toolCall(u"no_such_tool"_s)),
                 (ToolResultPayload{u"call-1"_s, u"Unknown tool: no_such_tool"_s, true, false, ToolOutcome::failed}));
        // Blocked before it is looked up: the refusal, not "Unknown tool".
        QCOMPARE(f.execute(toolCall(u"share_credentials"_s)).content,
                 u"Tool 'share_credentials' is blocked by permission policy."_s);
        // Here the blocked tool does have a provider in an enabled app, so the refusal cannot come
        // from a failed lookup. The run count of zero proves that the check comes before the run.
        auto blocked = f.add(u"files"_s, {u"export_passwords"_s});
        const ToolResultPayload refused = f.dispatch(toolCall(u"export_passwords"_s));
        QCOMPARE(refused.content, u"Tool 'export_passwords' is blocked by permission policy."_s);
        QVERIFY(refused.outcome == ToolOutcome::blocked);
        QCOMPARE(blocked->runs, 0);

        // The exception is thrown after a suspension, so it reaches the router through the awaited
        // task and not out of the first call. Both the text of the exception and the ordinary
        // error shape must survive that.
        f.add(u"browser"_s, {u"browser_navigate"_s}, [](ToolCall, CancelToken) -> QCoro::Task<ToolResultPayload> {
            co_await QCoro::sleepFor(1ms);
            throw std::runtime_error("socket closed");
        });
        QCOMPARE(f.execute(toolCall(u"browser_navigate"_s)),
                 (ToolResultPayload{u"call-1"_s, u"Tool error: socket closed"_s, true, false, ToolOutcome::failed}));
    }

    void aToolWithALongerLimitOfItsOwnRunsToItsEnd()
    {
        // A guest command asked for with a longer time-out than the
        // router's (a Python block, terminal_run with 300 s) is not cut off.
        Fixture f;
        // The limit is in seconds, so 0.05 is 50 ms, well below the 300 ms the tool takes. Only a
        // longer limit from the provider can let it finish.
        f.router.setToolExecutionTimeout(0.05);
        f.settings.setEnabledApps({u"slow"_s});
        auto provider = f.add(u"slow"_s, {u"slow_status"_s}, [](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            co_await QCoro::sleepFor(300ms);
            co_return ToolResultPayload{call.id, u"done"_s, false, false};
        });
        // The larger of the two limits applies: with 5 s against 0.05 s the 300 ms run ends
        // normally.
        provider->timeLimit = 5;
        QCOMPARE(f.execute(toolCall(u"slow_status"_s)).content, u"done"_s);
        // Now the larger one is the router's 0.05 s, so a provider can lengthen its time but not
        // shorten it. The message shows whole seconds, which is why 0.05 appears as 0s.
        provider->timeLimit = 0.01;  // shorter than the router's: the router's stands
        QCOMPARE(f.execute(toolCall(u"slow_status"_s)).content, u"Tool 'slow_status' timed out after 0s and was cancelled."_s);
    }

    void aHangingToolCannotHangTheTurn()
    {
        Fixture f;
        f.router.setToolExecutionTimeout(1);
        // The tool ignores its token and runs until the test lets it end.
        auto stubborn = std::make_shared<bool>(false);
        // Both flags are shared objects and not locals taken by reference, because the abandoned
        // run goes on after the call has been answered and may still look at them when this
        // function has returned.
        auto released = std::make_shared<bool>(false);
        f.add(u"browser"_s, {u"browser_navigate"_s}, [stubborn, released](ToolCall, CancelToken) -> QCoro::Task<ToolResultPayload> {
            while (!*released)
                co_await QCoro::sleepFor(10ms);
            *stubborn = true;
            co_return ToolResultPayload{};
        });
        // Lets the loop end however the test is left. A failed QCOMPARE returns early, and without
        // this guard the tool would go on polling in later tests.
        const auto release = qScopeGuard([released] { *released = true; });
        LogCapture log;
        // Answered at the limit, while the tool still runs.
        const ToolResultPayload result = f.execute(toolCall(u"browser_navigate"_s));
        QCOMPARE(result.content, u"Tool 'browser_navigate' timed out after 1s and was cancelled."_s);
        QVERIFY(result.isError);
        // Shows that the answer came while the tool was still in its loop. Had the router waited
        // for the tool to stop, this flag would be set, or the test would not have got here.
        QVERIFY(!*stubborn);
        // The time-out is logged once, with the same text the model gets, so the log and the
        // conversation can be matched.
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, result.content), 1);

        // A stopped turn stops the tool's run as well.
        bool running = false;
        f.add(u"terminal"_s, {u"terminal_status"_s},
              [&running](ToolCall, CancelToken token) -> QCoro::Task<ToolResultPayload> {
                  running = true;
                  // In contrast to the first tool this one passes on the token it was given. The
                  // hour it would sleep makes sure that only a cancellation can end it within the
                  // test.
                  co_await cancellableSleep(1h, token);
                  co_return ToolResultPayload{};
              });
        CancelToken turn = CancelToken::create();
        QCoro::Task<ToolResultPayload> executing = f.router.execute(toolCall(u"terminal_status"_s), turn);
        // Waits until the tool has really started. Cancelling sooner could be answered before the
        // run, and the message for a stopped run would then go untested.
        QTRY_VERIFY(running);
        turn.cancel();
        QCOMPARE(awaitTask(std::move(executing)).content, u"Tool 'terminal_status' was cancelled."_s);
    }

    void confirmAndRestrictedCallsWaitForTheUsersApproval_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<QString>("level");
        QTest::addColumn<QString>("reason");
        QTest::newRow("confirm") << u"terminal_run"_s << u"confirm"_s << u"Runs commands"_s;
        QTest::newRow("restricted") << u"payment_send"_s << u"restricted"_s << u"Financial action"_s;
    }
    void confirmAndRestrictedCallsWaitForTheUsersApproval()
    {
        QFETCH(QString, toolName);
        QFETCH(QString, level);
        QFETCH(QString, reason);
        Fixture f;
        // Both tools are put in the terminal app, which is enabled, so the row's level and reason
        // follow from the tool's name and not from its app.
        auto provider = f.add(u"terminal"_s, {toolName});
        const ToolCall call = toolCall(toolName, {{u"command"_s, ToolValue::string(u"ls"_s)}});

        // No one to ask (daemon, evaluation run, no chat window yet).
        const ToolResultPayload refused = f.execute(call);
        QVERIFY(refused.isError);
        QCOMPARE(refused.content, u"Tool '"_s + toolName + u"' was not run: it needs the user's approval ("_s + reason
                                      + u"), and no one is present to give it."_s);
        // Refused calls must not reach the provider. The count starts at zero here and is the base
        // for the numbers in the answers further down.
        QCOMPARE(provider->runs, 0);

        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::deny);
        f.router.setApprover(approver);
        QCOMPARE(f.execute(call).content, u"Tool '"_s + toolName + u"' was not run: the user declined it."_s);
        QCOMPARE(provider->runs, 0);
        QCOMPARE(approver->requests.size(), 1);
        // The approver gets the full call with its arguments, and also the level, the reason and
        // the provider's label, so the person can see what they are agreeing to.
        QVERIFY(approver->requests.first().call == call);
        QCOMPARE(toString(approver->requests.first().level), level);
        QCOMPARE(approver->requests.first().reason, reason);
        QCOMPARE(approver->requests.first().label, u"Label of "_s + toolName);

        // The answer ends in #1, although this is the third time the call is sent: neither the
        // refusal without an approver nor the declined question has run the tool.
        approver->decision = ToolApprovalDecision::allowOnce;
        QCOMPARE(f.execute(call).content, u"ran "_s + toolName + u" #1"_s);
        // The workspace path asks the same way.
        approver->decision = ToolApprovalDecision::allowForConversation;
        QCOMPARE(f.dispatch(call).content, u"ran "_s + toolName + u" #2"_s);
        // One question each for deny, allow once and allow for the conversation. The router passes
        // the decision on for this call and keeps no standing permission from it here, as the
        // fourth question below shows.
        QCOMPARE(approver->requests.size(), 3);

        // A stopped turn withdraws the question.
        approver->waitForCancel = true;
        CancelToken turn = CancelToken::create();
        QCoro::Task<ToolResultPayload> asking = f.router.execute(call, turn);
        // The question has to be open before the turn is cancelled, otherwise the test would cover
        // a call stopped before asking. The text below differs from that of a tool stopped in the
        // middle of its run.
        QTRY_COMPARE(approver->requests.size(), 4);
        turn.cancel();
        QCOMPARE(awaitTask(std::move(asking)).content,
                 u"Tool '"_s + toolName + u"' was cancelled before it was approved."_s);
        QCOMPARE(provider->runs, 2);
    }

    // Code in the workspace calls back with whatever its run's key signs,
    // and root there holds that key: a tool whose effect leaves the
    // workspace asks the person first, naming the block, even where the
    // rules let the model's own calls run; nobody present, it is refused.
    // A workspace tool runs as the model's call would.
    void codeCallsPastTheWorkspaceAsk()
    {
        Fixture f;
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
        f.router.setApprover(approver);
        auto profile = f.add(u"user_profile"_s, {u"user_profile_remember"_s});
        // The profile app is not among the enabled ones, so without this its tool would be unknown
        // and the questions below would not arise.
        f.router.setAppAlwaysEnabled(u"user_profile"_s, true);
        auto files = f.add(u"files"_s, {u"files_read"_s});
        files->inWorkspace = true;
        QVERIFY(!f.router.staysInWorkspace(u"user_profile_remember"_s));
        QVERIFY(f.router.staysInWorkspace(u"files_read"_s));
        // A tool no provider claims counts as reaching beyond the workspace. In doubt the answer
        // is the stricter one, which leads to a question and not to a silent run.
        QVERIFY(!f.router.staysInWorkspace(u"mystery"_s));
        const ToolCall remember = toolCall(u"user_profile_remember"_s, {{u"fact"_s, ToolValue::string(u"x"_s)}});
        // The reference case: the model's own call is automatic under the rules and asks nobody.
        // The same call object is then sent as code, so the origin alone makes the difference.
        QCOMPARE(f.execute(remember).content, u"ran user_profile_remember #1"_s);
        QVERIFY(approver->requests.isEmpty());

        const QUuid conversation = QUuid::createUuid();
        // The last argument identifies the code block that makes the call and is handed on in the
        // question. The conversation goes along too, so the question can be put in the right
        // place.
        QCOMPARE(awaitTask(f.router.dispatch(remember, {}, conversation, CodeActBlockID{{}, u"p1"_s})).content,
                 u"ran user_profile_remember #2"_s);
        QCOMPARE(approver->requests.size(), 1);
        QCOMPARE(approver->requests.first().block, (CodeActBlockID{{}, u"p1"_s}));
        QCOMPARE(approver->requests.first().conversationID, conversation);
        // The level is raised from automatic to confirm for this one call. The matrix still rates
        // the tool as before, which is why the reason speaks of the origin and not of the tool.
        QVERIFY(approver->requests.first().level == PermissionLevel::confirm);
        QCOMPARE(approver->requests.first().reason, u"Asked by Python code in the workspace; reaches beyond it"_s);
        approver->decision = ToolApprovalDecision::deny;
        QCOMPARE(awaitTask(f.router.dispatch(remember, {}, conversation, CodeActBlockID{{}, u"p1"_s})).content,
                 u"Tool 'user_profile_remember' was not run: the user declined it."_s);
        QCOMPARE(f.dispatch(toolCall(u"files_read"_s)).content, u"ran files_read #1"_s);
        // Two questions so far, one allowed and one declined. The file read in between added none,
        // because its provider is marked as staying in the workspace.
        QCOMPARE(approver->requests.size(), 2);
        {
            // While this handle lives nobody counts as present, so the call fails at once and the
            // count of two questions must not change.
            AssistantToolRouter::UnattendedScope unattended = f.router.runUnattended(conversation);
            QVERIFY(awaitTask(f.router.dispatch(remember, {}, conversation, CodeActBlockID{{}, u"p1"_s})).isError);
        }
        QCOMPARE(approver->requests.size(), 2);
        // One run came from the model's call and one from the approved call by code; the declined
        // and the unattended ones left no trace.
        QCOMPARE(profile->runs, 2);
    }

    // A turn nobody watches never asks: a call that needs approval is
    // refused at once, from the model or from code the turn runs, for as
    // long as the conversation is marked; auto tools run as ever.
    void unattendedCallsAreRefusedWithoutAsking()
    {
        Fixture f;
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
        f.router.setApprover(approver);
        auto terminal = f.add(u"terminal"_s, {u"terminal_run"_s, u"terminal_status"_s});
        const ToolCall run = toolCall(u"terminal_run"_s, {{u"command"_s, ToolValue::string(u"ls"_s)}});
        const QString refusal =
            u"Tool 'terminal_run' was not run: it needs the user's approval (Runs commands), and no one is present to "
            u"give it."_s;

        // Here a single call is marked as unattended by its origin, without any conversation. The
        // approver would say yes, so a refusal proves that it was not asked.
        QCOMPARE(awaitTask(f.router.execute(run, {}, {}, AssistantToolRouter::Origin::unattended)).content, refusal);
        const QUuid conversation = QUuid::createUuid();
        {
            AssistantToolRouter::UnattendedScope outer = f.router.runUnattended(conversation);
            {
                // Scopes for the same conversation nest. The end of the inner one must not clear
                // the mark while the outer one lives, which a plain flag in place of a count or a
                // restored value would do.
                AssistantToolRouter::UnattendedScope inner = f.router.runUnattended(conversation);
            }
            QVERIFY(f.router.isUnattended(conversation));
            QCOMPARE(awaitTask(f.router.execute(run, {}, conversation)).content, refusal);
            QCOMPARE(awaitTask(f.router.dispatch(run, {}, conversation)).content, refusal);
            // The fake counts runs across its tools, so this status call is number 1 and the
            // terminal_run calls that follow answer with #2 and #3. It also shows that being
            // unattended blocks questions and not tools as such.
            QVERIFY(!awaitTask(f.router.execute(toolCall(u"terminal_status"_s), {}, conversation)).isError);
            // Another conversation is asked as before.
            QCOMPARE(awaitTask(f.router.execute(run, {}, QUuid::createUuid())).content, u"ran terminal_run #2"_s);
        }
        // The single question belongs to the other conversation; the refused calls before it
        // raised none.
        QVERIFY(approver->requests.size() == 1);
        QVERIFY(!f.router.isUnattended(conversation));
        QCOMPARE(awaitTask(f.router.execute(run, {}, conversation)).content, u"ran terminal_run #3"_s);
        QCOMPARE(approver->requests.size(), 2);
        QCOMPARE(terminal->runs, 3);
    }

    // Without a permission matrix the built-in rules decide: nothing above
    // auto runs without the person.
    void aRouterWithoutAMatrixFailsClosed_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("refusal");  // empty: it runs
        QTest::newRow("blocked") << u"share_credentials"_s << u"Tool 'share_credentials' is blocked by permission policy."_s;
        QTest::newRow("restricted") << u"payment_send"_s
                                    << u"Tool 'payment_send' was not run: it needs the user's approval (Financial "
                                       u"action), and no one is present to give it."_s;
        QTest::newRow("confirm") << u"files_write"_s
                                 << u"Tool 'files_write' was not run: it needs the user's approval (Modifies data), "
                                    u"and no one is present to give it."_s;
        QTest::newRow("auto") << u"files_read"_s << QString();
    }
    void aRouterWithoutAMatrixFailsClosed()
    {
        QFETCH(QString, tool);
        QFETCH(QString, refusal);
        // Built by hand and not with Fixture, which would set a permission matrix.
        TestSettings settings;
        // The app is enabled so that the tool can be found. Otherwise each row would end in the
        // message for an unknown tool, and the built-in rules would go untested.
        settings.setEnabledApps({u"app"_s});
        AssistantToolRouter router(&settings.store);
        auto provider = std::make_shared<FakeToolProvider>(u"app"_s, QStringList{tool});
        router.register_(provider);

        const ToolResultPayload result = awaitTask(router.execute(toolCall(tool)));
        // An empty refusal stands for the automatic row, where the tool must really run. In the
        // other rows the run count of zero matters as much as the text, since a tool could run and
        // still report a refusal.
        if (refusal.isEmpty()) {
            QVERIFY(!result.isError);
            QCOMPARE(provider->runs, 1);
        } else {
            QCOMPARE(result.content, refusal);
            QVERIFY(result.isError);
            QCOMPARE(provider->runs, 0);
        }
    }

    // A cached read that needs approval asks once per conversation: the
    // same call again is answered from the cache without a new question.
    void anApprovedCachedReadIsNotAskedAgainInItsConversation()
    {
        Fixture f;
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
        f.router.setApprover(approver);
        f.settings.setEnabledApps({u"calendar"_s});
        auto calendar = f.add(u"calendar"_s, {u"calendar_list"_s});
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();

        // The first call asks, runs and fills the cache; the next two with the same conversation
        // and arguments do none of these.
        QVERIFY(!awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, first)).cached);
        QCOMPARE(approver->requests.size(), 1);
        QCOMPARE(approver->requests.first().conversationID, first);
        QVERIFY(awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, first)).cached);
        QVERIFY(awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, first)).cached);
        QCOMPARE(approver->requests.size(), 1);
        QCOMPARE(calendar->runs, 1);

        // Another conversation is asked, and other arguments are another call.
        QVERIFY(awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, second)).cached);
        // The results are shared between conversations but the approvals are not: the second
        // conversation is asked although its answer then comes from the cache. The provider has
        // still run once for these arguments.
        QCOMPARE(approver->requests.size(), 2);
        QCOMPARE(approver->requests.last().conversationID, second);
        const ToolValueObject week{{u"range"_s, ToolValue::string(u"week"_s)}};
        // The arguments are part of the key for both the result and the approval, so adding a
        // range gives a new question and a new run.
        QVERIFY(!awaitTask(f.router.execute(toolCall(u"calendar_list"_s, week), {}, first)).cached);
        QCOMPARE(approver->requests.size(), 3);

        // A refusal is not remembered.
        approver->decision = ToolApprovalDecision::deny;
        // A result for this call is already in the cache, so a declined question must also keep
        // back what is stored. Each of the two refusals asks anew, taking the count from three to
        // five.
        const QUuid third = QUuid::createUuid();
        QVERIFY(awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, third)).isError);
        QVERIFY(awaitTask(f.router.execute(toolCall(u"calendar_list"_s), {}, third)).isError);
        QCOMPARE(approver->requests.size(), 5);
    }

    void autoToolsRunWithoutAsking()
    {
        Fixture f;
        // Set to deny, so that a question asked by mistake would also make the call fail and not
        // only leave an entry in the list.
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::deny);
        f.router.setApprover(approver);
        f.add(u"files"_s, {u"files_read"_s});
        QCOMPARE(f.execute(toolCall(u"files_read"_s)).content, u"ran files_read #1"_s);
        QVERIFY(approver->requests.isEmpty());
    }

    void shadowModeSimulatesEveryCall()
    {
        Fixture f;
        f.shadow->on = true;
        auto provider = f.add(u"files"_s, {u"files_write"_s, u"export_passwords"_s});
        // Longer than what the simulated answer shows of one argument: 300 characters go in and
        // the first 280 come out.
        const QString longText(300, u'x');
        const ToolCall call = toolCall(u"files_write"_s, {{u"path"_s, ToolValue::string(u"/root/a.txt"_s)},
                                                          {u"content"_s, ToolValue::string(longText)},
                                                          {u"append"_s, ToolValue::boolean(false)}});
        // Sends the call by both paths and expects the same text. The arguments appear sorted by
        // name, append before content before path, and not in the order in which they were given.
        for (const ToolResultPayload& result : {f.execute(call), f.dispatch(call)}) {
            QVERIFY(!result.isError);
            QCOMPARE(result.content, u"[SHADOW] No real action was taken — shadow mode is on.\n"
                                     u"Would have called: files_write\n"
                                     u"Intent: Label of files_write\n"
                                     u"Arguments:\n"
                                     u"  append: false\n"
                                     u"  content: "_s + QString(280, u'x') + u"\n"
                                     u"  path: /root/a.txt\n"
                                     u"Result: simulated success. Plan the next step as if this had succeeded."_s);
        }
        QCOMPARE(provider->runs, 0);
        // One record for each simulated call, made up of the call and its label. The count goes on
        // below, so later steps are checked against it.
        QCOMPARE(f.shadow->recorded.size(), 2);
        QCOMPARE(f.shadow->recorded.first().second, u"Label of files_write"_s);

        // An unknown tool is simulated too; a blocked one is refused, on
        // both paths.
        QCOMPARE(f.execute(toolCall(u"mystery"_s)).content,
                 u"[SHADOW] No real action was taken — shadow mode is on.\nWould have called: mystery\n"
                 u"Result: simulated success. Plan the next step as if this had succeeded."_s);
        // Blocked outranks simulated: a pretended success would teach the model that such a call
        // works. The text still says that shadow mode is on, so this is not the ordinary refusal.
        for (const ToolResultPayload& blocked : {f.execute(toolCall(u"export_passwords"_s)),
                                                 f.dispatch(toolCall(u"export_passwords"_s))}) {
            QVERIFY(blocked.isError);
            QCOMPARE(blocked.content,
                     u"[SHADOW] Tool 'export_passwords' is blocked by policy and would not run even outside shadow mode."_s);
        }
        // Two records for files_write and one for the unknown tool. The blocked calls leave none,
        // since nothing was simulated for them.
        QCOMPARE(f.shadow->recorded.size(), 3);
        QCOMPARE(provider->runs, 0);

        // A workspace state that is gone reads as shadow mode off.
        f.shadow.reset();
        QCOMPARE(f.execute(toolCall(u"files_write"_s)).content,
                 u"Tool 'files_write' was not run: it needs the user's approval (Modifies data), and no one is present to give it."_s);
    }

    void argumentTextBecomesArguments_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<ToolValueObject>("arguments");
        // Spaces and line breaks around the object do not matter. Only a JSON object can supply
        // named arguments, so the other rows, valid JSON or not, end with an empty set and not
        // with an error.
        QTest::newRow("object") << u"  {\"path\": \"/a\", \"n\": 2}\n"_s
                                << ToolValueObject{{u"path"_s, ToolValue::string(u"/a"_s)}, {u"n"_s, ToolValue::number(2)}};
        QTest::newRow("blank") << u" \n "_s << ToolValueObject();
        QTest::newRow("array") << u"[1, 2]"_s << ToolValueObject();
        QTest::newRow("string") << u"\"path\""_s << ToolValueObject();
        QTest::newRow("number") << u"42"_s << ToolValueObject();
        QTest::newRow("not JSON") << u"{path: /a"_s << ToolValueObject();
    }
    void argumentTextBecomesArguments()
    {
        QFETCH(QString, text);
        QFETCH(ToolValueObject, arguments);
        Fixture f;
        // No provider is registered here, so decoding must also work for a tool without a known
        // schema.
        QVERIFY(awaitTask(f.router.decodeArguments(u"files_read"_s, text)) == arguments);
    }

    void aRepairServiceIsAskedFirst()
    {
        Fixture f;
        f.add(u"files"_s, {u"files_read"_s});
        auto repair = std::make_shared<ScriptedRepair>();
        f.router.setRepairService(repair);
        // The text below is valid JSON and would decode by itself, yet the repaired object is
        // used. The repair is thus consulted before the plain parse and not only after it has
        // failed.
        repair->answer = QJsonObject{{"path"_L1, "/fixed"_L1}};
        QVERIFY(awaitTask(f.router.decodeArguments(u"files_read"_s, u" {\"pth\": 1} "_s))
                == (ToolValueObject{{u"path"_s, ToolValue::string(u"/fixed"_s)}}));
        // The service gets the text without its outer spaces, and a label naming the tool. The
        // schema is there because a provider for files_read is registered.
        QCOMPARE(repair->seen.first(), (std::pair{u"{\"pth\": 1}"_s, u"tool files_read"_s}));
        QVERIFY(repair->sawSchema);
        // It gave up: the object is used as it is.
        repair->answer.reset();
        // Without a repaired value the original object goes through with its misspelt key, and it
        // is left to the tool to complain about it.
        QVERIFY(awaitTask(f.router.decodeArguments(u"files_read"_s, u"{\"pth\": 1}"_s))
                == (ToolValueObject{{u"pth"_s, ToolValue::number(1)}}));
    }

    // Stopping a turn must not wait for a repair of malformed arguments,
    // which asks the model up to three times.
    void aStoppedTurnLeavesARepairBehind()
    {
        Fixture f;
        auto repair = std::make_shared<ScriptedRepair>();
        repair->hangs = true;
        f.router.setRepairService(repair);
        const CancelToken cancel = CancelToken::create();
        // The text is not valid JSON, so without a repair it would decode to an empty set. That is
        // the outcome which must not be mistaken for a stopped turn.
        auto decoding = f.router.decodeArguments(u"files_read"_s, u"{path:"_s, cancel);
        QTRY_COMPARE(repair->seen.size(), 1);  // stopped while the repair runs
        // The repair would take an hour; the wait gives up long before.
        cancel.cancel();
        // Stopping throws and does not return empty arguments, because a caller could go on to run
        // the tool with those.
        QVERIFY_THROWS_EXCEPTION(OperationCancelledError, awaitTask(std::move(decoding)));
        // The cancelled wait must not lead to another attempt.
        QCOMPARE(repair->seen.size(), 1);
    }

    void repeatedReadsComeFromTheCache()
    {
        Fixture f;
        QTemporaryDir folder;
        PrivacyRegistry privacy;
        auto events = std::make_shared<AgentEventStore>(
            std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s)), privacy);
        f.router.setEventStore(events);
        auto search = f.add(u"files"_s, {u"web_search"_s});
        search->inWorkspace = true;
        const ToolValueObject query{{u"query"_s, ToolValue::string(u"qt"_s)}};
        QCOMPARE(f.execute(toolCall(u"web_search"_s, query, u"first"_s)).content, u"ran web_search #1"_s);
        const ToolResultPayload second = f.execute(toolCall(u"web_search"_s, query, u"second"_s));
        // The stored content is given out under the new call's ID, second, and marked as cached.
        // Handing out the stored result unchanged would answer the wrong call.
        QCOMPARE(second, (ToolResultPayload{u"second"_s, u"ran web_search #1"_s, false, true}));
        QCOMPARE(search->runs, 1);
        const QList<AgentEvent> logged = events->query();
        // After one real run and one hit there is a single event, so what is recorded here is the
        // hit. A hit does not reach the provider and would otherwise leave no trace.
        QCOMPARE(logged.size(), 1);
        QCOMPARE(logged.first().toolName, u"web_search"_s);
        QCOMPARE(logged.first().outputStatus, std::optional<bool>(true));
        QCOMPARE(decodeEventMetadata(logged.first().metadata), (AgentEventMetadata{{u"cached"_s, u"true"_s}}));
        // The workspace path marks its hits.
        f.dispatch(toolCall(u"web_search"_s, query));
        // The newest event comes first from the query, so this is the call just dispatched and not
        // the earlier hit.
        QCOMPARE(decodeEventMetadata(events->query().first().metadata),
                 (AgentEventMetadata{{u"cached"_s, u"true"_s}, {u"origin"_s, u"codeact"_s}}));

        // A failed run is not kept, so the next call runs again.
        int attempts = 0;
        f.add(u"email"_s, {u"email_list"_s}, [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            // The first attempt fails and the second succeeds, so the three calls below show in
            // turn a failure that is not stored, a fresh run, and a hit on that run's result.
            ++attempts;
            co_return ToolResultPayload{call.id, u"attempt "_s + QString::number(attempts), attempts == 1, false};
        });
        QVERIFY(f.execute(toolCall(u"email_list"_s)).isError);
        QCOMPARE(f.execute(toolCall(u"email_list"_s)).content, u"attempt 2"_s);
        QVERIFY(f.execute(toolCall(u"email_list"_s)).cached);
        QCOMPARE(attempts, 2);
    }

    void writesDropTheReadsTheyMakeStale()
    {
        Fixture f;
        f.router.setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        auto files = f.add(u"files"_s, {u"files_read"_s, u"files_list"_s, u"files_write"_s, u"files_move"_s});
        // Read by the behaviours of both apps when they run, so setting it between calls decides
        // whether the next write or command reports failure.
        bool writeFails = false;
        f.add(u"terminal"_s, {u"terminal_run"_s, u"terminal_status"_s},
              [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                  co_return ToolResultPayload{call.id, u"done"_s, writeFails, false};
              });
        const auto path = [](const QString& p) { return ToolValueObject{{u"path"_s, ToolValue::string(p)}}; };
        // Asking changes the state: this runs the read and so fills the cache when it was a miss.
        // After a false the same path therefore gives true, until something drops it, and each
        // check below prepares the next one.
        const auto readIsCached = [&](const QString& p) { return f.execute(toolCall(u"files_read"_s, path(p))).cached; };

        QVERIFY(!readIsCached(u"/root/a.txt"_s));
        QVERIFY(readIsCached(u"/root/a.txt"_s));
        QVERIFY(!readIsCached(u"/root/b.txt"_s));

        // A write drops its path only, also when it failed: it may have
        // written part of the file.
        f.add(u"files"_s, {u"files_read"_s, u"files_write"_s, u"files_move"_s, u"files_delete"_s},
              [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
                  ++files->runs;
                  co_return ToolResultPayload{call.id, u"wrote"_s, call.name == u"files_write"_s && writeFails, false};
              });
        // Each write is followed by a read that misses and refills the entry, so the second write
        // again has something to drop. The read of b.txt, stored before the provider was replaced,
        // survives both writes and the replacement.
        writeFails = true;
        f.execute(toolCall(u"files_write"_s, path(u"/root/a.txt"_s)));
        QVERIFY(!readIsCached(u"/root/a.txt"_s));
        writeFails = false;
        f.execute(toolCall(u"files_write"_s, path(u"/root/a.txt"_s)));
        QVERIFY(!readIsCached(u"/root/a.txt"_s));
        QVERIFY(readIsCached(u"/root/b.txt"_s));

        // Deleting a folder drops the reads of the files in it.
        QVERIFY(!readIsCached(u"/root/docs/c.txt"_s));
        QVERIFY(readIsCached(u"/root/docs/c.txt"_s));
        // The path is treated as a folder as well as a file: /root/docs covers /root/docs/c.txt,
        // while /root/b.txt lies outside it and stays.
        f.execute(toolCall(u"files_delete"_s, path(u"/root/docs"_s)));
        QVERIFY(!readIsCached(u"/root/docs/c.txt"_s));
        QVERIFY(readIsCached(u"/root/b.txt"_s));

        // A move drops both ends.
        f.execute(toolCall(u"files_move"_s, {{u"from"_s, ToolValue::string(u"/root/a.txt"_s)},
                                              {u"to"_s, ToolValue::string(u"/root/b.txt"_s)}}));
        // These two checks also put both paths back into the cache, which the hit before the
        // status call relies on.
        QVERIFY(!readIsCached(u"/root/a.txt"_s));
        QVERIFY(!readIsCached(u"/root/b.txt"_s));

        // A shell command may write anywhere, even when it fails; a status
        // check writes nothing.
        QVERIFY(readIsCached(u"/root/a.txt"_s));
        f.execute(toolCall(u"terminal_status"_s));
        QVERIFY(readIsCached(u"/root/a.txt"_s));
        writeFails = true;
        // The path appears only inside the command's text, and the router does not look for it
        // there: the read is dropped because a shell command could have changed any file.
        f.execute(toolCall(u"terminal_run"_s, {{u"command"_s, ToolValue::string(u"echo x > /root/a.txt; false"_s)}}));
        QVERIFY(!readIsCached(u"/root/a.txt"_s));
        // This tool is not registered in the test, so the judgement rests on the name alone.
        QVERIFY(f.router.mayWriteFiles(u"python_act"_s));
        QVERIFY(!f.router.mayWriteFiles(u"web_search"_s));
        QVERIFY(!f.router.mayWriteFiles(u"files_write"_s));  // dropped by its path instead
        // The cache and the healing retries agree on what only reads: a
        // cached tool or a read name, never a file tool that writes.
        QVERIFY(f.router.isReadOnly(u"web_search"_s));
        QVERIFY(f.router.isReadOnly(u"terminal_status"_s));
        QVERIFY(!f.router.isReadOnly(u"files_write"_s));
        QVERIFY(!f.router.isReadOnly(u"terminal_run"_s));
        QVERIFY(!f.router.isReadOnly(u"email_send"_s));
        // Not writing files and only reading are separate questions. Sending mail or running a
        // database statement need not touch a workspace file, yet neither may be repeated as if it
        // were a read.
        QVERIFY(!f.router.isReadOnly(u"db_exec"_s));
    }

    // Git operations, commands and the file tools changed workspace files
    // without the tree (and the code index that follows it) hearing of it:
    // every call that may write tells the workspace once, and calls that
    // come together make one notice.
    void callsThatChangeFilesRefreshTheWorkspaceTreeOnce()
    {
        Fixture f;
        f.router.setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        f.settings.setEnabledApps({u"code"_s, u"linux"_s, u"files"_s});
        QTemporaryDir folder;
        // A real folder on disk, so that the tree is built from files that exist and not from what
        // the router reports.
        auto files = std::make_shared<VMFileSystem>(folder.path());
        VMState state;
        state.setFileSystem(files);
        // Connects the workspace state to the router. From here on notices come from the calls
        // themselves; the test does not ask for a refresh before the direct calls near its end.
        state.followFileChangesOf(&f.router);
        QSignalSpy notices(&state, &VMState::workspaceFilesChanged);
        auto writing = [files](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            // Each tool that writes leaves a file named after itself, so the tree shows which
            // calls were picked up. Status tools and files_read leave nothing, as the real kind
            // would.
            if (!call.name.endsWith(u"_status"_s) && call.name != u"files_read"_s)
                files->writeData(call.name + u".txt"_s, "x\n");
            co_return ToolResultPayload{call.id, u"done"_s, false, false};
        };
        f.add(u"code"_s, {u"ide_git_branch"_s, u"ide_git_stash"_s, u"ide_git_status"_s}, writing);
        f.add(u"linux"_s, {u"linux_exec"_s}, writing);
        f.add(u"files"_s, {u"files_write"_s, u"files_read"_s}, writing);
        auto treeNames = [&] {
            QStringList names;
            // There may be no tree yet, or a root without children. Both read as no names, so the
            // waiting checks below can poll from the start.
            if (state.fileTree() && state.fileTree()->children) {
                for (const VMFileNode& node : *state.fileTree()->children)
                    names.append(node.name);
            }
            return names;
        };

        f.execute(toolCall(u"ide_git_branch"_s, {{u"name"_s, ToolValue::string(u"topic"_s)}}));
        f.execute(toolCall(u"ide_git_stash"_s));
        f.execute(toolCall(u"linux_exec"_s, {{u"command"_s, ToolValue::string(u"touch x"_s)}}));
        // The refresh comes some time after the calls, hence the wait. The file of the last call
        // is the one to wait for: a tree that has it was read after the other two were written.
        QTRY_VERIFY(treeNames().contains(u"linux_exec.txt"_s));
        QVERIFY(treeNames().contains(u"ide_git_branch.txt"_s) && treeNames().contains(u"ide_git_stash.txt"_s));
        QTRY_VERIFY(!notices.isEmpty());
        // The number of notices is left open here, but each must carry an empty list. These tools
        // do not say what they change, so nothing narrower would be true.
        for (const QList<QVariant>& notice : notices)
            QCOMPARE(notice.at(0).toStringList(), QStringList());  // any file

        // A targeted write names its file; a read or a status names none.
        notices.clear();
        f.execute(toolCall(u"ide_git_status"_s));
        f.execute(toolCall(u"files_read"_s, {{u"path"_s, ToolValue::string(u"/root/a.txt"_s)}}));
        f.execute(toolCall(u"files_write"_s, {{u"path"_s, ToolValue::string(u"/root/a.txt"_s)},
                                              {u"content"_s, ToolValue::string(u"a"_s)}}));
        // Three calls and one notice, which carries the path from the write's arguments. A notice
        // for the status call or the read would either raise the count or add a path.
        QTRY_COMPARE(notices.size(), 1);
        QCOMPARE(notices.at(0).at(0).toStringList(), QStringList{u"/root/a.txt"_s});
        // The fake wrote files_write.txt and not the path it was given. That the tree shows it
        // means the folder was read again, and not just the named entry updated.
        QTRY_VERIFY(treeNames().contains(u"files_write.txt"_s));

        // Notices that come together are one, with every path named.
        notices.clear();
        state.noteWorkspaceFilesChanged({u"/root/a.txt"_s});
        state.noteWorkspaceFilesChanged({u"/root/b.txt"_s, u"/root/a.txt"_s});
        QTRY_COMPARE(notices.size(), 1);
        // The paths are merged without duplicates: a.txt came twice and is listed once.
        QCOMPARE(notices.at(0).at(0).toStringList(), (QStringList{u"/root/a.txt"_s, u"/root/b.txt"_s}));
        notices.clear();
        state.noteWorkspaceFilesChanged({u"/root/a.txt"_s});
        state.noteWorkspaceFilesChanged();
        QTRY_COMPARE(notices.size(), 1);
        // A notice without paths means any file, and that swallows the path named just before.
        // Keeping the path would wrongly suggest that nothing else had changed.
        QCOMPARE(notices.at(0).at(0).toStringList(), QStringList());
    }

    // A write the router gave up on at its time limit may still land: the
    // reads cached in the meantime go when it does.
    void anAbandonedWriteDropsStaleReadsWhenItLands_data()
    {
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("argument");
        QTest::newRow("file write") << u"files_write"_s << u"path"_s;
        QTest::newRow("shell command") << u"terminal_run"_s << u"command"_s;
    }
    void anAbandonedWriteDropsStaleReadsWhenItLands()
    {
        QFETCH(QString, writer);
        QFETCH(QString, argument);
        Fixture f;
        f.router.setApprover(std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce));
        // At 50 ms the router gives up while the tool takes 300 ms, which leaves a window of about
        // 250 ms for the reads made between giving up and landing.
        f.router.setToolExecutionTimeout(0.05);
        f.settings.setEnabledApps({u"files"_s, u"slow"_s});
        bool landed = false;
        f.add(u"files"_s, {u"files_read"_s});
        // The writer sits in an app of its own but keeps its real name, since the router tells by
        // the name whether a call writes a path or could write anywhere.
        f.add(u"slow"_s, {writer}, [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            // Ignores its token, as a guest command that is already running does.
            co_await cancellableSleep(300ms, CancelToken());
            landed = true;
            co_return ToolResultPayload{call.id, u"written"_s, false, false};
        });
        const ToolValueObject read{{u"path"_s, ToolValue::string(u"/root/a.txt"_s)}};
        // Fills the cache before the write starts, so there is an old result that the time-out has
        // to drop.
        QVERIFY(!f.execute(toolCall(u"files_read"_s, read)).cached);

        const ToolResultPayload abandoned =
            f.execute(toolCall(writer, {{argument, ToolValue::string(u"/root/a.txt"_s)}}));
        QVERIFY(abandoned.isError);
        QVERIFY(abandoned.content.contains(u"timed out"_s));
        // Neither the failed write nor what was read before it is trusted.
        QVERIFY(!f.execute(toolCall(u"files_read"_s, read)).cached);
        // These two reads have to be done before the write lands: the first misses and stores what
        // may soon be stale, the second shows that it is stored. Otherwise the last check would
        // have nothing to drop.
        QVERIFY(f.execute(toolCall(u"files_read"_s, read)).cached);

        QTRY_VERIFY(landed);
        // The router has answered the writing call long ago, so this drop can only come from its
        // following the abandoned run to the end.
        QVERIFY(!f.execute(toolCall(u"files_read"_s, read)).cached);
    }

    void theModelCanEmptyTheCache()
    {
        Fixture f;
        auto tool = std::make_shared<ToolCacheInvalidateTool>(&f.router);
        f.router.register_(tool);
        ToolResultCache& cache = f.router.resultCache();
        const auto fill = [&] {
            // Stored directly, so the entries need no provider, no approval and no run.
            cache.store(u"web_search"_s, {}, ToolResultPayload{u"a"_s, u"web"_s, false, false}, ToolCachePolicy::ttl(60));
            cache.store(u"email_list"_s, {}, ToolResultPayload{u"b"_s, u"mail"_s, false, false}, ToolCachePolicy::ttl(60));
        };
        fill();
        // One hit and one miss on purpose: they are the first two numbers in the statistics below.
        QVERIFY(cache.lookup(u"web_search"_s, {}));
        QVERIFY(!cache.lookup(u"calendar_list"_s, {}));

        const ToolCall one = toolCall(u"tool_cache_invalidate"_s, {{u"tool_name"_s, ToolValue::string(u"web_search"_s)}});
        QCOMPARE(tool->displayLabel(one), u"Invalidate cache for web_search"_s);
        QCOMPARE(f.execute(one), (ToolResultPayload{u"call-1"_s, u"Invalidated cache entries for web_search."_s, false, false}));
        // One hit, one miss and one entry left, the mail list. Running the tool through the router
        // adds no miss, so the call itself is not looked up in the cache.
        QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 1, 512}));

        // A name that is empty, of the wrong type or missing altogether counts as no name, and
        // then the whole cache goes.
        for (const ToolValueObject& arguments : {ToolValueObject{{u"tool_name"_s, ToolValue::string(QString())}},
                                                 ToolValueObject{{u"tool_name"_s, ToolValue::number(3)}},
                                                 ToolValueObject()}) {
            // Filled again in each round, because the round before has left nothing to clear.
            fill();
            const ToolCall all = toolCall(u"tool_cache_invalidate"_s, arguments);
            QCOMPARE(tool->displayLabel(all), u"Clear tool result cache"_s);
            QCOMPARE(f.execute(all).content, u"Cleared the entire tool result cache."_s);
            // Clearing removes the entries but keeps the counts of hits and misses.
            QCOMPARE(cache.stats(), (ToolResultCache::Stats{1, 1, 0, 512}));
        }
    }

    void theCacheToolNeedsItsRouter()
    {
        auto settings = std::make_unique<TestSettings>();
        // Held by a pointer so that it can be destroyed while the tool still exists. The settings
        // are made first because the router refers to their store.
        auto router = std::make_unique<AssistantToolRouter>(&settings->store);
        ToolCacheInvalidateTool tool(router.get());
        // The tool is left with a router that is gone. It has to notice this when it runs and must
        // not follow the old pointer.
        router.reset();
        const AgentToolOutput output = awaitTask(tool.execute(AgentToolInput{u"tool_cache_invalidate"_s, {}, {}}, {}));
        QVERIFY(!output.success);
        // Reported as permanent, since trying again cannot bring the router back. The result still
        // carries complete metadata, with no tokens used and no cost.
        QVERIFY(output.error == AgentToolError::permanent(u"Tool cache is not available."_s));
        QCOMPARE(output.metadata.toolVersion, u"1.0.0"_s);
        QCOMPARE(output.metadata.tokensUsed, qint64(0));
        QVERIFY(!output.metadata.costEstimate);
    }

    void agentToolsCanAskForTheirOwnCachePolicy()
    {
        Fixture f;
        int runs = 0;
        // Two tools in one provider: the first is given a policy of its own below, the second is
        // not and falls back to the table under its well-known name.
        auto tool = std::make_shared<FakeAgentTool>(u"agent_quotes"_s, QStringList{u"quote_status"_s, u"web_search"_s},
                                                    [&](const AgentToolInput&) {
                                                        ++runs;
                                                        AgentToolOutput output;
                                                        output.success = true;
                                                        output.data = ToolOutputData::text(u"ok"_s);
                                                        return output;
                                                    });
        tool->ownPolicies.insert(u"quote_status"_s, ToolCachePolicy::ttl(5));
        f.router.register_(tool);
        QVERIFY(f.router.cachePolicy(u"quote_status"_s) == ToolCachePolicy::ttl(5));
        QVERIFY(f.router.cachePolicy(u"web_search"_s) == ToolCachePolicy::ttl(1800));  // none leaves it to the table
        // A tool that nobody registered and the table does not list is not cached, so forgetting
        // an entry costs speed and not correctness.
        QVERIFY(f.router.cachePolicy(u"unknown"_s) == ToolCachePolicy::none());
        f.execute(toolCall(u"quote_status"_s));
        QVERIFY(f.execute(toolCall(u"quote_status"_s)).cached);
        // The provider's policy is not only reported but used: the second call was answered
        // without a run.
        QCOMPARE(runs, 1);
    }
};

// The include after this line brings in the meta-object code. It is needed because a class with
// Q_OBJECT is declared in this source file and not in a header, and it has to come after the
// class.
TOVIMBLE_TEST(AssistantToolRouterTest)
#include "AssistantToolRouterTest.moc"
