/*
 * Builds system prompts from controlled inputs and compares the result, block by block, with exact
 * expected text. The constants hold the fixed wording, and the services struct supplies fakes and
 * real managers that all have content, from which a test removes or changes what it is about.
 * Control then goes through the static build call, after which the tests read the returned blocks,
 * their plain-text and JSON renderings, and the calls the fakes recorded. Comparisons are
 * verbatim, so a change of wording or whitespace in the builder has to be matched here.
 */
#include "assistant/LearnedPromptTexts.h"
#include "assistant/PersonaManager.h"
#include "assistant/SystemPromptBuilder.h"
#include "settings/TovimbleSettings.h"
#include "CustomToolFixtures.h"

#include "PromptTestSupport.h"
#include "TestRegistry.h"

#include <QJsonObject>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// The trailing space is part of the expected text: with special instructions added, the result
// reads "directly. ", then a newline and "Instructions: ...".
const QString kTrivial =
    u"You are Tovimble, an AI assistant with tool access. Use tools when needed, otherwise reply directly. "_s;

// Full instructions under the default assistant name. The adjacent literals join with nothing
// between them, so each piece carries its own separating space, and the final space stays because
// a further sentence can follow directly.
const QString kFull =
    u"You are Tovimble, an AI assistant with a Linux workspace (Debian 12). "
    u"Your entire workspace runs on a real Linux VM. "
    u"Use tools when the request needs them: file operations, code, web lookups, terminal commands, email, or "
    u"anything else that touches the workspace. "
    u"Answer greetings, small talk, simple questions and anything you already know in plain text, and never call a "
    u"tool just to look busy. "
    u"When you do take action, do it directly instead of describing what you would do. "
    u"Use browser_navigate and browser_read_page to look up information from the web. "
    u"Use web_search to search the internet. "
    u"Use email_send, email_list and email_read to send and manage email; if email is not connected yet, connect it "
    u"first with request_mcp_connection. "
    u"Use files_* tools for file management (all paths are Linux paths like /root/documents/). "
    u"Use terminal_run for any shell command — full bash access, no restrictions. "
    u"Use notes_* for documents and code_* for code editing. "
    u"Install packages with linux_install (apt-get install; Python libraries are Debian packages such as "
    u"python3-requests). Start servers with linux_exec_background. "
    u"The workspace auto-boots on first use. Home directory: /root. "
    u"When you must use a custom or MCP tool and are unsure of its exact input format, ask the user a specific "
    u"clarifying question before calling it instead of guessing. "
    u"A <prior_context_summary> tag in the conversation is a compressed summary of the earlier conversation, not a "
    u"new request: read it for context and do not reply to it. "
    u"When a task involves more than 2 chained operations (filtering, mapping, reading several files, conditional "
    u"logic), prefer python_act over many single tool calls. Inside python_act a Python session keeps its globals "
    u"across the turns of this conversation, and every other tool is a callable function, for example "
    u"files_list('/root/Workspace/Documents'), files_read(path='/root/x.md') or terminal_run('git status'). Use "
    u"plain list comprehensions, control flow and try/except; later turns can refer to earlier results by name. "_s;

// Only the fixed wording. The expected reminder adds the plan_reminder tags, a blank line and the
// plan's markdown around it.
const QString kPlanParagraph =
    u"You are in the middle of a multi-step task. The live plan below is the source of truth — re-read it before "
    u"deciding what to do next. Mark progress as you go: call `plan_update_subtask` (with the numeric id and one of "
    u"pending/in_progress/completed/failed/skipped) after every step. Use `plan_log_decision` whenever you choose "
    u"between approaches or skip something. The plan label and id are immutable — you can only change status / add "
    u"notes / append decisions."_s;

// Has no trailing newline, so it can equal the whole dynamic context or be followed by a blank
// line and the next section.
const QString kDebugging =
    u"## Debugging Mode\n"
    u"Work through the problem in six steps. 1) Reproduce — use terminal_run to check logs and replicate the error. "
    u"2) Isolate — use code_view on the suspected code path and narrow it down to the smallest failing unit. "
    u"3) Identify root cause — trace from the symptom back to its source and check recent changes. 4) Fix — apply "
    u"the minimal correct fix, not a workaround. 5) Verify — rerun the reproduction to confirm the fix. 6) Explain — "
    u"state the cause and how to prevent it from recurring."_s;

// Returns a copy of the match; an unknown id gives a default-constructed persona instead of
// failing the test.
ExpertPersona builtInPersona(const QString& id)
{
    for (const ExpertPersona& persona : ExpertPersona::builtIn()) {
        if (persona.id == id)
            return persona;
    }
    return {};
}

// Builds one expected element of the Anthropic system array. QJsonObject compares by content, so
// the order of insertion doesn't matter.
QJsonObject textBlock(const QString& text, bool cached = false)
{
    QJsonObject block{{"type"_L1, "text"_L1}, {"text"_L1, text}};
    // The key is left out entirely for uncached blocks, because an extra key would make two
    // objects unequal.
    if (cached)
        block.insert("cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}});
    return block;
}

// Every service the prompt reads, each with something to say.
struct Services {
    // Collaboration and retrieval are not set up here: they keep their fixture defaults, under
    // which no agent replaces the persona and retrieval has an answer to give.
    Services()
    {
        persona.setActivePersona(builtInPersona(u"persona-technical"_s));
        // Two tool names, which the catalog reports as a count: "GitHub: 2 tools available".
        plugins.connected = {{u"github"_s, u"GitHub"_s, {u"mcp__github__a"_s, u"mcp__github__b"_s}}};
        // The two tool names come out folded into one pattern, custom__weather__{current/daily}.
        customTools.manager.install(
            customToolManifest(u"weather"_s, u"Weather"_s, u"Forecasts."_s, {u"current"_s, u"daily"_s}));
        learned.setSkillCatalog(u"## Available Skills (call `skill_view <name>` for full details)\n- deploy_site"_s);
        learned.setRecentLessons(u"- Check the path first.\n"_s);
        harness.section = u"Baseline: 12 passing, 0 failing."_s;
        plan.markdown = u"# Goal\n- [ ] 1. Read"_s;
    }

    // The inputs hold plain pointers into this object, so it must outlive them and the build call.
    // Repeated calls share the same services: changes to a fake carry over to the next build, and
    // recorded calls add up.
    SystemPromptInputs inputs(const QString& text, TurnComplexity tier)
    {
        SystemPromptInputs in;
        in.latestUserText = text;
        // Padded on purpose: the expected soul block shows the text trimmed before it is put in
        // its tags.
        in.soul = u"  Curious and careful.\n"_s;
        in.memories = u"## Preferences\n- tea"_s;
        in.tier = tier;
        in.personaManager = &persona;
        in.collaborationManager = &collaboration;
        in.pluginManager = &plugins;
        in.customToolManager = &customTools.manager;
        in.retrievalEngine = &retrieval;
        in.testHarness = &harness;
        in.planFileManager = &plan;
        in.learnedTexts = &learned;
        return in;
    }

    PersonaManager persona;
    FakeCollaborationManager collaboration;
    FakePluginManager plugins;
    ListingCustomTools customTools;
    FakeRetrieval retrieval;
    FakeTestHarness harness;
    FakePlan plan;
    LearnedPromptTexts learned;
};

} // namespace

// Qt Test runs each private slot as a separate test. Slots that need services create their own, so
// recorded calls and changed fakes do not leak from one to another.
class SystemPromptBuilderTest : public QObject {
    Q_OBJECT

private slots:
    // Every service has content here, so the short result comes from the tier and not from a lack
    // of material.
    void aTrivialTurnGetsTheShortInstructionsOnly()
    {
        Services services;
        TovimbleSettings settings;
        const SystemPromptBlocks blocks =
            SystemPromptBuilder::build(settings, services.inputs(u"thanks!"_s, TurnComplexity::trivial));
        // Fields not named in the initializer stay empty, so this equality also proves that no
        // other block was set.
        QCOMPARE(blocks, (SystemPromptBlocks{.baseInstructions = kTrivial}));
        QCOMPARE(blocks.anthropicSystemArray(), QJsonArray{textBlock(kTrivial, true)});
        QCOMPARE(blocks.plainText(), kTrivial);
        QVERIFY(services.retrieval.calls.isEmpty());

        settings.specialInstructions = u"Answer in French."_s;
        // Ask-first mode adds nothing to a trivial turn, while the special instructions are still
        // appended.
        settings.automationMode = AutomationMode::askFirst;
        QCOMPARE(SystemPromptBuilder::build(settings, services.inputs(u"thanks!"_s, TurnComplexity::trivial))
                     .baseInstructions,
                 kTrivial + u"\nInstructions: Answer in French."_s);
    }

    void aStandardTurnWithoutServices()
    {
        TovimbleSettings settings;
        // Only the user text is set. The default tier and the unset services must still give the
        // full instructions and no other block.
        SystemPromptInputs inputs;
        inputs.latestUserText = u"What is the capital of France?"_s;
        const SystemPromptBlocks blocks = SystemPromptBuilder::build(settings, inputs);
        QCOMPARE(blocks, (SystemPromptBlocks{.baseInstructions = kFull}));
        QCOMPARE(blocks.plainText(), kFull);
        QCOMPARE(blocks.anthropicSystemArray(), QJsonArray{textBlock(kFull, true)});

        settings.assistantName = u"Ada"_s;
        settings.automationMode = AutomationMode::askFirst;
        settings.specialInstructions = u"  Be terse. "_s;
        // The mode sentence comes before the special instructions, which are inserted untrimmed:
        // the three spaces after "Instructions:" are one from the label and two from the setting.
        // The constant is copied first because replace() edits its string in place.
        QCOMPARE(SystemPromptBuilder::build(settings, inputs).baseInstructions,
                 QString(kFull).replace(u"You are Tovimble,"_s, u"You are Ada,"_s)
                     + u"Ask before making changes. \nInstructions:   Be terse. "_s);
    }

    void everyBlockInItsPlace()
    {
        Services services;
        TovimbleSettings settings;
        // Mentions a crash and an error, which brings in the debugging section, and at ten words
        // it is long enough for retrieval to run.
        const QString text = u"The build crashes with an error after my last change"_s;
        const SystemPromptBlocks blocks =
            SystemPromptBuilder::build(settings, services.inputs(text, TurnComplexity::standard));

        // Taken from the manager itself, so this test checks where the persona goes, not how it is
        // worded.
        const QString persona = services.persona.promptBlock();
        // Sections run from plugins to custom tools to skills. Three newlines follow the plugin
        // section but two follow the custom tools, and both gaps are compared exactly.
        const QString catalog = u"## MCP Connections\nConnected:\n- GitHub: 2 tools available\n\n\n"
                                u"## Installed Custom Tools\n- Weather: Forecasts. Call as custom__weather__{current/daily}."
                                u"\n\n## Available Skills (call `skill_view <name>` for full details)\n- deploy_site"_s;
        const QString soul = u"<agent_soul>\nCurious and careful.\n</agent_soul>"_s;
        const QString memories = u"<user_memories>\n## Preferences\n- tea\n</user_memories>"_s;
        const QString retrieved = *services.retrieval.answer;
        // Order is mode section, harness, lessons, with blank lines between. The harness text gets
        // a fixed heading and closing advice, and the lessons keep their trailing newline.
        const QString dynamic = kDebugging
                                + u"\n\n## Test Harness\nBaseline: 12 passing, 0 failing.\nIf you add a new feature, "
                                  u"write a failing test FIRST, then implement until it passes. After every code "
                                  u"edit, the harness will diff against this baseline."
                                  u"\n\n## Recent Lessons (mistakes to avoid)\n- Check the path first.\n"_s;
        const QString plan = u"<plan_reminder>\n"_s + kPlanParagraph + u"\n\n# Goal\n- [ ] 1. Read\n</plan_reminder>"_s;

        QCOMPARE(blocks.baseInstructions, kFull);
        QCOMPARE(blocks.persona, std::optional(persona));
        QCOMPARE(blocks.toolCatalog, std::optional(catalog));
        QCOMPARE(blocks.soul, std::optional(soul));
        QCOMPARE(blocks.memories, std::optional(memories));
        QCOMPARE(blocks.retrievedMemories, std::optional(retrieved));
        QCOMPARE(blocks.dynamicContext, std::optional(dynamic));
        QCOMPARE(blocks.planReminder, std::optional(plan));

        // OpenAI-compatible providers: one text, stable blocks first.
        QCOMPARE(blocks.plainText(), QStringList({kFull, persona, catalog, soul, memories, retrieved, dynamic, plan})
                                         .join(u"\n\n"_s));
        // Anthropic: one block each, the marker on the last stable one only.
        QCOMPARE(blocks.anthropicSystemArray(),
                 (QJsonArray{textBlock(kFull), textBlock(persona), textBlock(catalog), textBlock(soul),
                             textBlock(memories, true), textBlock(retrieved), textBlock(dynamic), textBlock(plan)}));

        // One build makes one search, with the user's text unchanged as the query and the standard
        // tier's limits of 400 tokens and 5 results.
        QCOMPARE(services.retrieval.calls.size(), 1);
        QCOMPARE(services.retrieval.calls.first().query, text);
        QCOMPARE(services.retrieval.calls.first().tokenBudget, 400);
        QCOMPARE(services.retrieval.calls.first().limit, 5);
    }

    void aCollaborationAgentTakesThePersonasPlace()
    {
        Services services;
        // No conversation is named here, and the agent applies to inputs whose conversation id is
        // left at its default.
        services.collaboration.activate(u"Backend Architect"_s, u"engineering"_s);
        const QString text = u"Please design the storage layer for the new sync feature"_s;
        SystemPromptBlocks blocks =
            SystemPromptBuilder::build(TovimbleSettings(), services.inputs(text, TurnComplexity::standard));
        QCOMPARE(blocks.persona, std::optional(u"<collaboration_agent name=\"Backend Architect\">"_s));
        blocks = SystemPromptBuilder::build(TovimbleSettings(), services.inputs(text, TurnComplexity::complex));
        // The fake logs the budget of each request, so the list shows one request per build: 800
        // for the standard turn, then 2000 for the complex one.
        QCOMPARE(services.collaboration.budgets, (QList<int>{800, 2000}));
        // A complex turn also retrieves more.
        QCOMPARE(services.retrieval.calls.last().tokenBudget, 1000);
        QCOMPARE(services.retrieval.calls.last().limit, 10);
        // Another conversation's turn keeps the persona.
        SystemPromptInputs other = services.inputs(text, TurnComplexity::standard);
        // A fresh random id differs from the default one the agent was activated under, so the
        // agent must not appear.
        other.conversationID = QUuid::createUuid();
        QVERIFY(!SystemPromptBuilder::build(TovimbleSettings(), other).persona.value_or(QString()).startsWith(u"<collaboration_agent"_s));
    }

    // Covers the different forms of absence: no value, an empty string, whitespace only and a null
    // service pointer. Each must drop its part without leaving empty tags or stray separators.
    void optionalPartsLeftOut()
    {
        Services services;
        services.persona.setActivePersona(std::nullopt);
        services.learned.setRecentLessons(u" \n "_s);
        services.harness.section.clear();
        services.plan.markdown.reset();
        SystemPromptInputs inputs = services.inputs(u"Hi there, how are you"_s, TurnComplexity::standard);
        inputs.soul = u" \n\t"_s;
        inputs.memories.reset();
        inputs.pluginManager = nullptr;
        inputs.customToolManager = nullptr;

        const SystemPromptBlocks blocks = SystemPromptBuilder::build(TovimbleSettings(), inputs);
        // Five words: no retrieval, and no mode section either.
        QVERIFY(services.retrieval.calls.isEmpty());
        SystemPromptBlocks expected{.baseInstructions = kFull};
        // With no plugin or custom tool source, the catalog is the skill text alone, with no blank
        // lines before it.
        expected.toolCatalog = *services.learned.skillCatalog();
        QCOMPARE(blocks, expected);
        // Soul and memories are gone, so the catalog is now the last stable block and takes the
        // cache marker.
        QCOMPARE(blocks.anthropicSystemArray(),
                 (QJsonArray{textBlock(kFull), textBlock(*expected.toolCatalog, true)}));
    }

    void modeSectionsDoNotWaitForRetrieval()
    {
        Services services;
        // Four words, fewer than the five that already skip retrieval elsewhere, yet the debugging
        // section must still appear.
        SystemPromptInputs inputs = services.inputs(u"error: crash on start"_s, TurnComplexity::standard);
        inputs.retrievalEngine = nullptr;
        inputs.testHarness = nullptr;
        inputs.learnedTexts = nullptr;
        const SystemPromptBlocks blocks = SystemPromptBuilder::build(TovimbleSettings(), inputs);
        QCOMPARE(blocks.dynamicContext, std::optional(kDebugging));
        QVERIFY(!blocks.retrievedMemories);
        // Plugins and custom tools are still supplied, so the catalog has a value to dereference;
        // only the skills part disappears with the learned texts.
        QVERIFY(!blocks.toolCatalog->contains(u"Available Skills"_s));
    }

    void aFailedRetrievalLeavesTheRestAlone()
    {
        Services services;
        const QString text = u"Tell me what you remember about my trip plans"_s;
        const SystemPromptBlocks withMemories =
            SystemPromptBuilder::build(TovimbleSettings(), services.inputs(text, TurnComplexity::standard));
        services.retrieval.fails = true;
        // Must be registered before the build that logs it. Qt Test also fails the test if the
        // message never arrives, so this checks the warning as well as silencing it.
        QTest::ignoreMessage(QtWarningMsg, "SystemPromptBuilder: memory retrieval failed: the vector store is locked");
        SystemPromptBlocks withoutMemories =
            SystemPromptBuilder::build(TovimbleSettings(), services.inputs(text, TurnComplexity::standard));
        QVERIFY(!withoutMemories.retrievedMemories);
        // Filling in the one field expected to differ lets a single comparison prove that all the
        // other blocks are unchanged.
        withoutMemories.retrievedMemories = withMemories.retrievedMemories;
        QCOMPARE(withoutMemories, withMemories);

        services.retrieval.fails = false;
        // A search that succeeds but has no answer leaves the block absent too.
        services.retrieval.answer.reset();
        QVERIFY(!SystemPromptBuilder::build(TovimbleSettings(), services.inputs(text, TurnComplexity::standard))
                     .retrievedMemories);
    }

    // Fills the blocks by hand, without the builder, to check the rendering rules alone.
    void blocksThatCountAsAbsent()
    {
        SystemPromptBlocks blocks{.baseInstructions = u"Base"_s};
        // Both this empty string and the whitespace-only soul hold a value, but rendering skips
        // them as if unset, so no empty block or extra separator appears.
        blocks.persona = u""_s;
        blocks.soul = u"  \n"_s;
        blocks.planReminder = u"<plan_reminder>\nplan\n</plan_reminder>"_s;
        QCOMPARE(blocks.stableBlocks(), QStringList{u"Base"_s});
        QCOMPARE(blocks.volatileBlocks(), QStringList{*blocks.planReminder});
        QCOMPARE(blocks.plainText(), u"Base\n\n<plan_reminder>\nplan\n</plan_reminder>"_s);
        // Blocks are rendered as stored.
        blocks.memories = u" padded "_s;
        // Memories are stable, so the marker moves from the base text to them. The plan reminder
        // is volatile and comes after the marker without one.
        QCOMPARE(blocks.anthropicSystemArray(),
                 (QJsonArray{textBlock(u"Base"_s), textBlock(u" padded "_s, true), textBlock(*blocks.planReminder)}));
    }

    // A new instance has neither text. The shared accessor is checked by address only, to show it
    // returns the same object each time, and nothing is written to it that another test could see.
    void theSharedLearnedTextsStartAbsent()
    {
        LearnedPromptTexts texts;
        QVERIFY(!texts.skillCatalog());
        QVERIFY(!texts.recentLessons());
        QCOMPARE(&LearnedPromptTexts::shared(), &LearnedPromptTexts::shared());
    }
};

// The moc include that follows is needed because a Q_OBJECT class is defined in this source file;
// it supplies the meta-object through which Qt Test finds the slots.
TOVIMBLE_TEST(SystemPromptBuilderTest)
#include "SystemPromptBuilderTest.moc"
