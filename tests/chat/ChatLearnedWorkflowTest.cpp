/*
 * Drives learned workflows from the first chat turn to the banner that offers them again. A turn's
 * tool calls are recorded as a pattern, a pattern repeated over three turns is promoted to a
 * skill, and a like request makes the view model hold a suggestion, which the tests accept or
 * dismiss by clicking in a real ChatView.qml pane. The tracker, the promoter and the matcher share
 * one pattern store, so what one writes the others find. Recording and promotion go on after a
 * turn has ended, so the tests wait for each before they check it.
 */
#include "automation/WorkflowMatcher.h"
#include "automation/WorkflowSkillPromoter.h"
#include "automation/WorkflowTracker.h"
#include "core/AppSupportDirectory.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"

#include "../automation/LearnedWorkflowTestSupport.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// The prompt of the first and third turns. It also comes back as the user's message after "Use",
// although the fourth request is worded differently.
const QString kSalesPrompt = u"Find this week's sales figures and read the sales sheet"_s;
const QString kLongReply = u"The sales figures for this week are in: revenue rose by four per cent against last week, "
                           u"led by the northern stores, while returns stayed flat. The sales sheet confirms the "
                           u"totals and lists each store's share of the week's revenue."_s;

// The chat with the learned-workflow services as the app wires them: one
// pattern store in the data folder's "v2/Workflows", the real agent
// database's vector store on the local embedder, the tracker on the chat's
// service, the promoter over the real skill services. The model's skill
// calls are answered by what they ask; turns by what each test queues.
struct LearningChat {
    LearningChat()
    {
        // The two tool names are the ones searchAndRead has the model call, and the provider's id
        // is enabled in the settings just below.
        tools = std::make_shared<FakeToolProvider>(u"test_tools"_s, QStringList{u"web_search"_s, u"files_read"_s});
        chat.settings.setEnabledApps({u"test_tools"_s});
        chat.vm->toolRouter().register_(tools);
        answers.provider = chat.provider();
        // The handler reaches the answers through this object's address, so a LearningChat has to
        // stay where it was built.
        chat.server.setHandler([this](const FakeHttpServer::Request& request) { return answers(request); });

        engine = std::make_shared<SkillEngine>(skills, author, &chat.settings.store);
        engine->attachToRouter(&chat.vm->toolRouter());
        auto validator = std::make_shared<SkillValidator>(engine, author);
        // The promoter is set before the tracker is added to the chat's service, so it is in place
        // when the first turn ends.
        tracker.setPromoter(std::make_shared<WorkflowSkillPromoter>(author, skills, validator, engine, store));
        chat.vm->assistantService().delegates().add(&tracker);
        // Built on the tracker's own store and vectors: a pattern recorded by a turn is one the
        // matcher can find for the next.
        chat.vm->setWorkflowMatcher(std::make_shared<WorkflowMatcher>(store, vectors));
    }

    // One turn that searches and then reads, as the person asked.
    void searchAndRead(const QString& prompt)
    {
        // The spy has to exist before the prompt is sent, or the signal could pass unseen. The
        // first queued reply calls both tools and the second ends the turn with text. An idle chat
        // does not yet mean a recorded turn, so the signal is waited for as well, and patterns
        // read afterwards include this turn.
        QSignalSpy recorded(&tracker, &WorkflowTracker::turnRecorded);
        chat.server.enqueue(chat.answer({}, {{u"c1"_s, u"web_search"_s, R"({"query":"sales this week"})"},
                                             {u"c2"_s, u"files_read"_s, R"({"path":"/root/sales.csv"})"}}));
        chat.server.enqueue(chat.answer({kLongReply}));
        chat.type(prompt);
        chat.waitForIdle();
        QTRY_COMPARE(recorded.size(), 1);
    }

    // Loads from the store at each call, so polling it shows a promotion written in the meantime.
    QList<WorkflowPattern> patterns() { return awaitTask(store->loadAll()); }

    // The data folder's own, emptied of earlier tests' patterns.
    static std::shared_ptr<WorkflowPatternStore> freshStore()
    {
        QDir(appSupportDirectory(u"v2/Workflows"_s)).removeRecursively();
        return std::make_shared<WorkflowPatternStore>(appSupportDirectory(u"v2/Workflows"_s));
    }

    // Members are built in this order, and several need earlier ones: the author takes the chat's
    // settings and session, the database and the skills live in the folder, the vectors use the
    // database, and the tracker takes the store and the vectors. Moving one up may hand it
    // something not yet built.
    ChatFixture chat;
    QTemporaryDir folder;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>(folder.filePath(u"agent.db"_s));
    std::shared_ptr<MemoryVectorStore> vectors =
        std::make_shared<MemoryVectorStore>(database, std::make_shared<LocalTextEmbedder>());
    std::shared_ptr<WorkflowPatternStore> store = freshStore();
    std::shared_ptr<FakeToolProvider> tools;
    SkillModelAnswers answers;
    std::shared_ptr<SkillStore> skills = std::make_shared<SkillStore>(folder.filePath(u"v2/Skills"_s));
    std::shared_ptr<SkillAuthor> author = std::make_shared<SkillAuthor>(
        chat.settings.store, chat.session, ProviderCredentials(chat.settings.keyring, nullptr));
    std::shared_ptr<SkillEngine> engine;
    WorkflowTracker tracker{store, vectors};
};

} // namespace

// A sequence of tools repeated over turns becomes a learned workflow and a
// skill, and is offered again for a like request.
class ChatLearnedWorkflowTest : public QObject {
    Q_OBJECT

private slots:
    void threeTurnsMakeOneSkillAndTheFourthIsOfferedTheWorkflow()
    {
        LearningChat world;
        world.searchAndRead(kSalesPrompt);
        world.searchAndRead(u"Please get the sales figures of this week and read the sheet"_s);
        world.searchAndRead(kSalesPrompt);

        // The second prompt has other words but the same tools in the same order, so it counts
        // towards the same pattern: three uses, one pattern, one file. The hash is the tool names
        // in call order, joined by a bar.
        QList<WorkflowPattern> patterns = world.patterns();
        QCOMPARE(patterns.size(), 1);
        QCOMPARE(patterns[0].usageCount, 3);
        QCOMPARE(patterns[0].similarityHash, u"web_search|files_read"_s);
        QCOMPARE(QDir(world.store->baseDir()).entryList(QDir::Files).size(), 1);
        // Promotion includes model calls and outlasts the turn, hence the long limit. value(0)
        // gives a default pattern for an empty list, so the poll does not read past its end.
        QTRY_VERIFY_WITH_TIMEOUT(world.patterns().value(0).promotedToSkillID.has_value(), 20000);
        QCOMPARE(world.engine->loadedSkills().size(), 1);
        QCOMPARE(*world.patterns()[0].promotedToSkillID, world.engine->loadedSkills()[0].id);
        QCOMPARE(world.answers.authorCalls, 1);
        // The validator ran both of the skill's cases before it was deployed.
        int caseRuns = 0;
        for (const FakeHttpServer::Request& request : world.chat.server.requests())
            caseRuns += request.body.contains("You are executing a skill") ? 1 : 0;
        QCOMPARE(caseRuns, 2);

        // A like request: the banner offers the workflow while the turn
        // runs, and "Use" waits for it.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(world.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        FakeHttpServer::Response slow = world.chat.answer({u"Looking"_s, u" into"_s, u" it."_s});
        // The delay between the parts keeps the turn running while the banner and its disabled
        // button are checked.
        slow.partDelayMs = 400;
        world.chat.server.enqueue(slow);
        world.chat.type(u"Find the sales figures of this week and read the sales sheet"_s);
        QTRY_VERIFY(world.chat.vm->hasPendingWorkflowSuggestion());
        QVERIFY(pane.visible("workflowSuggestionBanner"));
        QVERIFY(world.chat.vm->isProcessing());
        QCOMPARE(pane.item("workflowSuggestionName")->property("text").toString(), patterns[0].intentSummary);
        QVERIFY(!pane.enabled("workflowSuggestionUseButton"));
        QVERIFY(clickItem(pane.item("workflowSuggestionUseButton")));
        pane.click("workflowSuggestionUseButton");  // even the signal itself is refused
        QVERIFY(world.chat.vm->hasPendingWorkflowSuggestion());
        world.chat.waitForIdle();
        QVERIFY(world.chat.vm->hasPendingWorkflowSuggestion());
        // The refused clicks must not have added the workflow's instructions, which would show as
        // a system line.
        QCOMPARE(ChatFixture::lines(*world.chat.vm->activeConversation()).filter(u"system: "_s), QStringList());

        QTRY_VERIFY(pane.enabled("workflowSuggestionUseButton"));
        // Queued before the click, because accepting the suggestion starts a turn that asks the
        // server for a reply.
        world.chat.server.enqueue(world.chat.answer({u"Following the workflow."_s}));
        QVERIFY(clickItem(pane.item("workflowSuggestionUseButton")));
        QVERIFY(!world.chat.vm->hasPendingWorkflowSuggestion());
        world.chat.waitForIdle();
        QTRY_VERIFY(!pane.visible("workflowSuggestionBanner"));
        const QStringList lines = ChatFixture::lines(*world.chat.vm->activeConversation());
        // Each step is a tool with its argument names and without their values: the call with
        // {"query":"sales this week"} becomes web_search(query), and the one with a path becomes
        // files_read(path).
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{u"system: The user wants to follow a previously learned workflow: \""_s
                                  + patterns[0].intentSummary
                                  + u"\". Follow these steps:\n1. web_search(query)\n2. files_read(path)"_s,
                              u"user: "_s + kSalesPrompt, u"assistant: Following the workflow."_s}));
    }

    void dismissingLeavesThePatternAndTheConversationAlone()
    {
        LearningChat world;
        world.searchAndRead(kSalesPrompt);
        // Read before the second turn, which is answered without tool calls. The stored patterns
        // must equal this list at the end, so neither that turn nor the dismissal may change a use
        // count.
        const QList<WorkflowPattern> before = world.patterns();
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(world.chat.vm.get())}});
        world.chat.server.enqueue(world.chat.answer({u"Done."_s}));
        world.chat.type(kSalesPrompt);
        world.chat.waitForIdle();
        QVERIFY(world.chat.vm->hasPendingWorkflowSuggestion());
        QTRY_VERIFY(pane.visible("workflowSuggestionBanner"));
        // Taken once the turn is over, so any difference found later comes from the click alone.
        const QStringList lines = ChatFixture::lines(*world.chat.vm->activeConversation());
        QVERIFY(clickItem(pane.item("workflowSuggestionDismissButton")));
        QVERIFY(!world.chat.vm->hasPendingWorkflowSuggestion());
        QTRY_VERIFY(!pane.visible("workflowSuggestionBanner"));
        QCOMPARE(ChatFixture::lines(*world.chat.vm->activeConversation()), lines);
        QCOMPARE(world.patterns(), before);
    }
};

TOVIMBLE_TEST(ChatLearnedWorkflowTest)
#include "ChatLearnedWorkflowTest.moc"
