/*
 * Types text into a chat view model as a person would and checks how slash commands are handled:
 * answered locally, refused, or passed on to the model. A fake HTTP server plays the model, so its
 * request count shows whether a turn was sent. The /auto cases use either a runner that only
 * records what it is asked, or the real phased runner sharing the chat's turn engine. Replies are
 * queued before the text that needs them is typed, and delayed or held parts keep a turn in flight
 * while the checks are made. Checks of what is on disk come after settle().
 */
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/AutonomousTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"

#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDirIterator>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// Starts every task, or refuses every one while "busy".
class FakeTaskRunner : public AutonomousTaskRunner {
public:
    // Records the description before looking at "busy", so a refused task is in "started" too. An
    // empty optional means the task started; a text is the refusal, which the chat shows as its
    // error message.
    std::optional<QString> start(QString taskDescription, ConversationPrivacy) override
    {
        started.append(taskDescription);
        if (busy)
            return u"Cannot start: runner is already active (state=executing)"_s;
        return std::nullopt;
    }
    void cancel() override { ++cancels; }
    bool isActive() const override { return active; }
    bool isTurnInFlight() const override { return false; }
    std::optional<QUuid> turnConversationID() const override { return std::nullopt; }
    bool busy = false;
    // start() does not raise this, so the chat sees no run going on after an accepted start and
    // takes the next /auto at once.
    bool active = false;
    int cancels = 0;
    QStringList started;
};

// The phased runner on the chat's own turn engine, its conversations the
// chat's as the app wires them.
std::shared_ptr<PhasedTaskRunner> attachPhasedRunner(ChatFixture& chat, BackgroundTaskEngine& engine)
{
    // Giving the runner the chat's own assistant service sends the phases' requests to
    // chat.server, where the tests queue replies and count requests.
    auto runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
    ChatViewModel* vm = chat.vm.get();
    // The first hook supplies the conversation a phase runs in, the second hands a phase's
    // conversation to the chat to keep. Both hold a plain pointer, so they may be called only
    // while this view model lives.
    runner->setConversationHooks([vm] { return vm->makeAutoRunConversation(); },
                                 [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); });
    chat.vm->setTaskRunner(runner);
    return runner;
}

} // namespace

// The composer's slash commands: they answer under the composer or with a
// note in the chat, and start no turn; other "/" texts go to the model.
class ChatSlashCommandTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before the slot of the same name without "_data" and runs that slot once
    // per row. Each row meets a chat with no scheduler, no runner and no open conversation, so the
    // expected error names the first thing the command finds lacking.
    void commandsAnswerWithoutATurn_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("error");
        QTest::newRow("schedule") << u"/schedule \"water\" daily at 8am"_s << u"Task scheduler is not available."_s;
        QTest::newRow("schedules in capitals, words ignored")
            << u"/Schedules all of them"_s << u"Task scheduler is not available."_s;
        QTest::newRow("unschedule") << u"/unschedule 'water'"_s << u"Task scheduler is not available."_s;
        QTest::newRow("auto without a runner") << u"/auto build it"_s << u"Autonomous task runner is not available."_s;
        // Without an id /compare gives its usage, whereas /replay falls back on the open
        // conversation and complains only that there is none.
        QTest::newRow("compare without id") << u"/compare"_s << u"Usage: /compare <fork_id>"_s;
        // No conversation is open here either, yet the error is about the id: the id is looked up
        // first. The same holds for /replay with an id.
        QTest::newRow("compare unknown")
            << u"/compare abc123"_s << u"No fork matching 'abc123' — paste the full id or a unique prefix."_s;
        QTest::newRow("replay unknown")
            << u"/replay 1234"_s << u"No replay matching '1234' — paste the full id or a unique prefix."_s;
        QTest::newRow("replay with nothing open") << u"/replay"_s << u"No active conversation to replay."_s;
    }

    void commandsAnswerWithoutATurn()
    {
        QFETCH(QString, input);
        QFETCH(QString, error);
        ChatFixture chat;
        chat.type(input);
        QCOMPARE(chat.vm->errorMessage(), error);
        // A command that fails has still been taken, so the composer is emptied. A text refused
        // because a turn is running stays there instead.
        QVERIFY(chat.vm->inputText().isEmpty());
        QVERIFY(!chat.vm->isProcessing());
        // Answering a command must not create a conversation as a side effect.
        QVERIFY(!chat.vm->activeConversation());
        // A request comes from a turn, and a turn begins at the send.
        QVERIFY(!chat.vm->hasTurnInFlight());
        QCOMPARE(chat.server.requestCount(), 0);
    }

    void otherSlashTextsGoToTheModel_data()
    {
        QTest::addColumn<QString>("input");
        QTest::newRow("unknown command") << u"/help"_s;
        // The command word has to match whole; the start of one is ordinary text.
        QTest::newRow("shortened command") << u"/sched daily"_s;
        // A tab does not end the command word, so this is not read as /auto with a description.
        QTest::newRow("tab after the word") << u"/auto\tbuild it"_s;
    }

    void otherSlashTextsGoToTheModel()
    {
        QFETCH(QString, input);
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"Answered."_s}));
        chat.type(input);
        chat.waitForIdle();
        QCOMPARE(chat.server.requestCount(), 1);
        // The model gets the text exactly as typed, slash and tab included.
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()),
                 (QStringList{u"user: "_s + input, u"assistant: Answered."_s}));
    }

    void autoPostsItsNoteOnlyWhenTheRunStarted()
    {
        ChatFixture chat;
        auto runner = std::make_shared<FakeTaskRunner>();
        chat.vm->setTaskRunner(runner);
        chat.vm->newConversation(ConversationPrivacy::normal);

        // Without a description the usage is shown and the runner is not even asked.
        chat.type(u"/auto"_s);
        QCOMPARE(chat.vm->errorMessage(), u"Usage: /auto <task description>"_s);
        QVERIFY(runner->started.isEmpty());

        // The description is 120 characters long, 20 of words and 100 of "x". The note quotes the
        // first 100, that is the words and 80 of the "x", with nothing to mark the cut.
        const QString description = u"Build a static site "_s + QString(100, u'x');
        const QString note = u"system: Started autonomous task: "_s + description.left(100)
            + u"\nThe agent will plan, execute, self-review, and self-debug automatically."_s;
        // The spaces around the description are dropped, but the runner gets all 120 characters:
        // only the note is shortened.
        chat.type(u"/auto    "_s + description + u"  "_s);
        QCOMPARE(runner->started, QStringList{description});
        // An empty chat shows the note but is not kept for it alone: the
        // run's first conversation carries it.
        const Conversation fresh = *chat.vm->activeConversation();
        QCOMPARE(ChatFixture::lines(fresh), QStringList{note});
        // Pending writes have to finish first, or the file could be absent merely because it was
        // not written yet.
        chat.settle();
        QVERIFY(!chat.onDisk(fresh.id));
        QVERIFY(chat.vm->conversations().isEmpty());
        QVERIFY(chat.vm->showsTaskRunner());
        // The first conversation made for the run takes over the waiting note. The note is handed
        // out once, so the second one made below starts empty.
        const Conversation first = chat.vm->makeAutoRunConversation();
        QCOMPARE(ChatFixture::lines(first), QStringList{note});
        QVERIFY(first.title.startsWith(u"Autonomous Task — "_s));
        QVERIFY(chat.vm->makeAutoRunConversation().messages.isEmpty());

        // A chat with something in it keeps the note.
        Conversation earlier = Conversation::make();
        earlier.appendMessage(AssistantMessage::make(MessageRole::user, u"Earlier question"_s));
        chat.store.save(earlier);
        chat.open(earlier.id);
        chat.type(u"/auto "_s + description);
        chat.settle();
        QCOMPARE(ChatFixture::lines(*chat.onDisk(earlier.id)), (QStringList{u"user: Earlier question"_s, note}));
        // The note went into the open chat this time, so none is waiting for the run's first
        // conversation.
        QVERIFY(chat.vm->makeAutoRunConversation().messages.isEmpty());

        // A runner that refuses says why, and no note claims a start.
        runner->busy = true;
        chat.type(u"/auto another task"_s);
        QCOMPARE(chat.vm->errorMessage(), u"Cannot start: runner is already active (state=executing)"_s);
        // The two messages are the earlier question and the note of the accepted run; the refusal
        // added nothing.
        QCOMPARE(chat.vm->activeConversation()->messages.size(), 2);
        QCOMPARE(chat.server.requestCount(), 0);
    }

    // "/auto" runs the phased runner on the chat's own turn engine: the
    // chat follows the run into each phase's conversation, listed from its
    // start, where the request and the replies show as they come; an empty
    // chat the run began in is not kept. Another chat opened meanwhile
    // stays as it is. While a run goes on the chat takes no message, and
    // its stop button ends the run.
    void autoRunsThePhasedRunnerUntilStopped()
    {
        ChatFixture chat;
        // Constructing a QDBusConnection from a name opens no connection, and nothing has been
        // connected under this name, so the engine works without a message bus.
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        const std::shared_ptr<PhasedTaskRunner> runner = attachPhasedRunner(chat, engine);
        QSignalSpy activity(chat.vm.get(), &ChatViewModel::isTaskRunnerActiveChanged);
        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid open = chat.vm->activeConversation()->id;
        const QString note = u"system: Started autonomous task: Build the site\nThe agent will plan, execute, "
                             "self-review, and self-debug automatically."_s;

        // The 400 ms between parts leave time to see the reply while it reads just "Building". A
        // phase takes two requests, the work and then its review, so the second reply queued is
        // the verdict that completes the phase.
        FakeHttpServer::Response building = chat.answer({u"Building"_s, u" the"_s, u" site."_s});
        building.partDelayMs = 400;
        chat.server.enqueue(building);
        chat.server.enqueue(chat.answer({u"REVIEW_PASSED"_s}));
        chat.type(u"/auto Build the site"_s);
        // The phase's conversation opens and is listed while its reply streams.
        QTRY_VERIFY(runner->activeConversationID());
        const QUuid phaseConversation = *runner->activeConversationID();
        QTRY_COMPARE(chat.vm->activeConversation()->id, phaseConversation);
        QTRY_VERIFY(std::any_of(chat.vm->conversations().cbegin(), chat.vm->conversations().cend(),
                                [&](const ConversationSummary& c) { return c.id == phaseConversation; }));
        QTRY_VERIFY_WITH_TIMEOUT(ChatFixture::lines(*chat.vm->activeConversation()).contains(u"assistant: Building"_s),
                                 10000);
        // The note comes first and the phase's prompt second. With no planner set, the request
        // itself is the only phase.
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()).first(), note);
        QVERIFY(chat.vm->activeConversation()->messages.at(1).text.contains(u"Current phase: Build the site"_s));
        QVERIFY(chat.vm->showsTaskRunner());

        QTRY_VERIFY_WITH_TIMEOUT(runner->state().kind == TaskRunnerState::Kind::completed, 20000);
        QVERIFY(!chat.vm->isTaskRunnerActive());
        // One change when the run began and one when it ended; the step from work to review does
        // not signal.
        QCOMPARE(activity.size(), 2);
        QTRY_COMPARE(ChatFixture::lines(*chat.vm->activeConversation()).last(), u"assistant: REVIEW_PASSED"_s);
        chat.settle();
        QCOMPARE(ChatFixture::lines(*chat.onDisk(phaseConversation)).first(), note);
        QCOMPARE(ChatFixture::lines(*chat.onDisk(phaseConversation)).last(), u"assistant: REVIEW_PASSED"_s);
        // The run moved to its own conversation, taking the note along, so the empty chat it began
        // in leaves no file and the list has one entry.
        QVERIFY(!chat.onDisk(open));
        QCOMPARE(chat.vm->conversations().size(), 1);

        // The next run starts from another chat, which the person then
        // leaves open while the run streams.
        Conversation elsewhere = Conversation::make();
        elsewhere.appendMessage(AssistantMessage::make(MessageRole::user, u"Elsewhere"_s));
        chat.store.save(elsewhere);
        chat.vm->newConversation(ConversationPrivacy::normal);
        // A fresh chat does not show the finished run, though the runner is still attached.
        QVERIFY(!chat.vm->showsTaskRunner());
        FakeHttpServer::Response stalled = chat.answer({u"Part"_s, u"ial"_s, u" reply"_s});
        // A minute between parts is far longer than the waits below, so this run can end only by
        // being stopped.
        stalled.partDelayMs = 60'000;
        chat.server.enqueue(stalled);
        chat.type(u"/auto Another site"_s);
        QVERIFY(chat.vm->isTaskRunnerActive());
        // Two requests belong to the first run, so the third is this run's first phase reaching
        // the model.
        QTRY_COMPARE_WITH_TIMEOUT(chat.server.requestCount(), 3, 10000);
        QTRY_COMPARE(chat.vm->activeConversation()->id, *runner->activeConversationID());
        QTRY_VERIFY(ChatFixture::lines(*chat.vm->activeConversation()).at(1).startsWith(
            u"user: [Autonomous Task Runner — Phase 1 of 1]"_s));
        chat.open(elsewhere.id);
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()), QStringList{u"user: Elsewhere"_s});
        QVERIFY(!chat.vm->showsTaskRunner());
        // The run belongs to another conversation, but its turn uses the same engine, so this chat
        // is refused as well and the text stays in the composer.
        chat.type(u"Hello"_s);
        QCOMPARE(chat.vm->errorMessage(), QString::fromUtf8(ChatViewModel::kStillRunningText));
        QCOMPARE(chat.vm->inputText(), u"Hello"_s);

        // Stopping works from a chat that does not show the run. The runner is idle as soon as the
        // call returns, while the turn needs the event loop to wind down and is therefore waited
        // for.
        chat.vm->stopCurrentTurn();
        QVERIFY(!chat.vm->isTaskRunnerActive());
        QVERIFY(runner->state().kind == TaskRunnerState::Kind::idle);
        QVERIFY(runner->phases().constFirst().status == PhaseStatus::skipped);
        QTRY_VERIFY_WITH_TIMEOUT(!chat.vm->assistantService().isProcessing(), 5000);
        // Still three: a stopped phase is not sent on to review.
        QCOMPARE(chat.server.requestCount(), 3);
    }

    // A run started in a private chat is as private as that chat: its
    // phase conversations are never written, nor is its resume file (the
    // file of a run cut off earlier stays, through the stop), and what it
    // works in reads private to every other store. A normal chat's run
    // keeps its own file from the start.
    void anAutoRunKeepsItsChatsPrivacy_data()
    {
        QTest::addColumn<QString>("mode");
        // Going through the full list of modes gives a newly added mode its own row, which then
        // has to pass the checks for private chats.
        for (ConversationPrivacy privacy : allConversationPrivacies())
            QTest::newRow(qPrintable(toString(privacy))) << toString(privacy);
    }
    void anAutoRunKeepsItsChatsPrivacy()
    {
        QFETCH(QString, mode);
        const ConversationPrivacy privacy = *conversationPrivacyFromString(mode);
        // Declared first, so it is destroyed last, after the chat and the runner.
        TestDataFolder data;
        ChatFixture chat;
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        const std::shared_ptr<PhasedTaskRunner> runner = attachPhasedRunner(chat, engine);
        // A failing QCOMPARE returns from the slot at once, so winding down is left to a guard. It
        // is declared after the objects it uses and so runs before they are destroyed: it cancels
        // the run, lets the held reply go and waits until neither runner nor service is at work.
        const auto wound = qScopeGuard([&] {
            runner->cancel();
            chat.server.releaseHeld();
            waitUntil([&] { return runner->runsInFlight() == 0 && !chat.vm->assistantService().isProcessing(); },
                      "the run to wind down");
        });
        // Put in place before the run starts, as if an earlier run had been cut off. It does not
        // contain the word searched for later.
        const QByteArray earlierRun = R"({"originalPrompt":"Water the ferns"})";
        QVERIFY(writeFileAtomically(runner->snapshotPath(), earlierRun));
        // The first phase's turn reaches the model and waits there.
        FakeHttpServer::Response held = chat.answer({u"Counting "_s, u"the nests."_s});
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        chat.vm->newConversation(privacy);
        // The made-up word appears nowhere but in this request, so finding its bytes in a file
        // proves that the run's text was written there.
        chat.type(u"/auto Count the QUOKKAPUFFIN nests"_s);
        waitUntil([&] { return chat.server.heldCount() == 1; }, "the first phase's turn");
        chat.settle();

        const QUuid phase = *runner->activeConversationID();
        const bool normal = privacy == ConversationPrivacy::normal;
        // Reads the file anew at each call. A missing file gives an empty array, which differs
        // from earlierRun, so a deleted file cannot pass for an untouched one.
        const auto snapshot = [&] {
            QFile file(runner->snapshotPath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // A normal run replaces the earlier file with its own; in other modes the earlier bytes
        // must be unchanged.
        QCOMPARE(snapshot().contains("QUOKKAPUFFIN"), normal);
        QCOMPARE(snapshot() == earlierRun, !normal);
        QCOMPARE(chat.onDisk(phase).has_value(), normal);
        QCOMPARE(toString(chat.privacy.mode(phase)), mode);
        QCOMPARE(toString(chat.vm->activeConversation()->privacy), mode);
        // Nothing with the request's words anywhere on disk.
        QStringList holding;
        // Hidden files and subfolders are searched too, so that side files, not just the
        // conversations' own, are covered.
        for (const QString& root : {data.path(), chat.folder.path()}) {
            QDirIterator files(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
            while (files.hasNext()) {
                QFile file(files.next());
                if (file.open(QIODevice::ReadOnly) && file.readAll().contains("QUOKKAPUFFIN"))
                    holding.append(QFileInfo(file).fileName());
            }
        }
        // The normal mode is the control: there the word must turn up, which shows that the search
        // is able to find it. On failure the message lists the files that held it.
        QVERIFY2(holding.isEmpty() != normal, qPrintable(holding.join(u", "_s)));

        // Cancelling a normal run removes its resume file. In other modes the file is not the
        // run's own and must survive.
        runner->cancel();
        QCOMPARE(snapshot() == earlierRun, !normal);
        QCOMPARE(QFile::exists(runner->snapshotPath()), !normal);
    }

    // The chat pane shows the run's phases, its log and its state, and its
    // Stop ends the run.
    void theChatPaneShowsTheRunAndStopsIt()
    {
        ChatFixture chat;
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        auto runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        // Two planned steps make two phases, so the stop below can fall between a finished phase
        // and one under way.
        runner->setPlanner([](QString, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
            co_return PhasedTaskRunner::PlannedSteps{u"A static site"_s, {u"Write the pages"_s, u"Publish them"_s}};
        });
        chat.vm->setTaskRunner(runner);
        // The pane gets plain pointers to the view model and the runner. Being declared after
        // them, it is destroyed before they are.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())},
                                                  {u"taskRunner"_s, QVariant::fromValue(runner.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        QVERIFY(!shownItem(pane.root, u"runnerState"_s));

        // The first two replies are phase one's work and review, and the stalled one is phase
        // two's work. The third request therefore means that phase two has begun.
        chat.server.enqueue(chat.answer({u"Wrote them."_s}));
        chat.server.enqueue(chat.answer({u"REVIEW_PASSED"_s}));
        FakeHttpServer::Response stalled = chat.answer({u"Part"_s, u"ial"_s, u" reply"_s});
        stalled.partDelayMs = 60'000;
        chat.server.enqueue(stalled);
        chat.type(u"/auto Build a static site"_s);
        QTRY_COMPARE_WITH_TIMEOUT(chat.server.requestCount(), 3, 20000);

        QTRY_VERIFY(shownItem(pane.root, u"runnerState"_s));
        QCOMPARE(shownItem(pane.root, u"runnerState"_s)->property("text").toString(),
                 u"Phase 2 of 2"_s);
        QTRY_COMPARE(pane.item("phaseRows")->property("count").toInt(), 2);
        QVERIFY(shownItem(pane.root, u"stopButton"_s));  // the composer's button stops the run
        QVERIFY(clickItem(shownItem(pane.root, u"runnerStopButton"_s)));
        QVERIFY(!runner->isActive());
        // Stopping keeps the result of the finished phase and marks only the one cut off as
        // skipped.
        QCOMPARE(toString(runner->phases().at(0).status) + u',' + toString(runner->phases().at(1).status),
                 u"completed,skipped"_s);
        QTRY_VERIFY(shownItem(pane.root, u"runnerClearButton"_s));
        // After the stop no row may still be marked as the one being worked on.
        QVERIFY(!runner->phaseRows().at(1).toMap().value(u"isCurrent"_s).toBool());
        QVERIFY(!shownItem(pane.root, u"stopButton"_s));
        // Setting this variable to a file path saves a picture of the stopped run there; otherwise
        // the step is left out.
        if (!qEnvironmentVariableIsEmpty("TOVIMBLE_SCREENSHOT"))
            pane.view.grabWindow().save(qEnvironmentVariable("TOVIMBLE_SCREENSHOT"));
        // The runner has stopped, but the turn may still be unwinding, and it must finish before
        // the objects it uses are destroyed.
        QTRY_VERIFY_WITH_TIMEOUT(!chat.vm->assistantService().isProcessing(), 5000);
    }

    // A run's conversations are titled by the time the run started; the
    // sidebar, at its width at start, tells runs apart by what each was
    // asked to do (the plan's goal, else the request), also as listed
    // afresh from the search index.
    void theSidebarNamesEachRunByItsTask_data()
    {
        QTest::addColumn<bool>("planned");
        QTest::newRow("no planner") << false;
        QTest::newRow("planned in two phases") << true;
    }
    void theSidebarNamesEachRunByItsTask()
    {
        QFETCH(bool, planned);
        ChatFixture chat;
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        auto runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        if (planned) {
            // The "Goal: " prefix makes the plan's goal differ from the request, so the check can
            // tell which of the two a row shows.
            runner->setPlanner([](QString request, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
                co_return PhasedTaskRunner::PlannedSteps{u"Goal: "_s + request, {u"Gather"_s, u"Finish"_s}};
            });
        }
        ChatViewModel* vm = chat.vm.get();
        runner->setConversationHooks([vm] { return vm->makeAutoRunConversation(); },
                                     [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); });
        chat.vm->setTaskRunner(runner);
        const QStringList tasks{u"Count the words in the quarterly report"_s,
                                u"Translate the release notes into German"_s};
        // Each phase's conversation, with what its row should say.
        QList<std::pair<QUuid, QString>> expected;
        QString expectedGoal;
        // The lambda reads expectedGoal when a phase's conversation starts, so the loop must set
        // it before typing the command. Both phases of a planned run then expect the same goal.
        QObject::connect(runner.get(), &PhasedTaskRunner::phaseConversationStarted, vm,
                         [&](const Conversation& conversation) { expected.append({conversation.id, expectedGoal}); });
        for (const QString& task : tasks) {
            expectedGoal = planned ? u"Goal: "_s + task : task;
            // Each phase uses up two replies, work and review: four for a planned task, two for an
            // unplanned one.
            for (int phase = 0; phase < (planned ? 2 : 1); ++phase) {
                chat.server.enqueue(chat.answer({u"Done."_s}));
                chat.server.enqueue(chat.answer({u"REVIEW_PASSED"_s}));
            }
            chat.type(u"/auto "_s + task);
            QTRY_VERIFY_WITH_TIMEOUT(runner->state().kind == TaskRunnerState::Kind::completed, 20000);
            chat.settle();
        }
        // Two tasks of two phases give four conversations, and two tasks of one phase give two.
        QCOMPARE(expected.size(), planned ? 4 : 2);

        // The first pass shows the list as it grew during the runs, the second the list of a new
        // view model, which has only what was stored.
        for (bool fromIndex : {false, true}) {
            if (fromIndex) {
                chat.makeViewModel();
                chat.settle();
            }
            QuickViewFixture sidebar(u"SidebarView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
            // Whether a goal is cut short depends on the width, so window and root item are both
            // set to 280.
            sidebar.view.resize(280, 700);
            sidebar.root->setSize(QSizeF(280, 700));
            for (const auto& [conversationID, goalText] : std::as_const(expected)) {
                QQuickItem* row = nullptr;
                // The assignment inside the check is intended: the row is looked up again at each
                // try until the list has built it.
                QTRY_VERIFY(row = shownItem(sidebar.root, u"conversationRow_"_s + uuidText(conversationID)));
                QTRY_VERIFY2(shownItem(row, u"rowRunGoal"_s),
                             qPrintable(goalText + (fromIndex ? u", listed from the index: \""_s : u": \""_s)
                                        + row->property("runGoal").toString() + u'"'));
                QQuickItem* goal = shownItem(row, u"rowRunGoal"_s);
                QCOMPARE(goal->property("text").toString(), goalText);
                QTRY_VERIFY(!goal->property("truncated").toBool());
                // Nothing of the row runs into another of its texts.
                QStringList overlaps = textsNotShownWhole(row);
                // The helper also reports texts that are cut short. The row's other texts may be,
                // and the goal was checked just above, so only the overlaps are left to fail on.
                overlaps.removeIf([](const QString& fault) { return fault.endsWith(u"is cut short"_s); });
                QVERIFY2(overlaps.isEmpty(), qPrintable(overlaps.join(u'\n')));
            }
        }
    }

    void compareShowsAConversationBesideItsFork()
    {
        ChatFixture chat;
        Conversation parent = Conversation::make();
        parent.appendMessage(AssistantMessage::make(MessageRole::user, u"Original"_s));
        Conversation fork = Conversation::make();
        // A fork names its parent and the parent's message it branched from, so the parent needs
        // its message before this link can be made.
        fork.parentID = parent.id;
        fork.forkedFromMessageID = parent.messages.first().id;
        Conversation unrelated = Conversation::make();
        unrelated.appendMessage(AssistantMessage::make(MessageRole::user, u"Other"_s));
        fork.appendMessage(AssistantMessage::make(MessageRole::user, u"Forked"_s));
        for (const Conversation& c : {parent, fork, unrelated})
            chat.store.save(c);
        // The conversations were saved straight to the store, so a new view model is made to list
        // them.
        chat.makeViewModel();

        // Eight characters of the id are enough when no other id starts with them. The fork is
        // found here, so the error is about having nothing open to compare it with.
        chat.type(u"/compare "_s + uuidText(fork.id).left(8).toLower());
        QCOMPARE(chat.vm->errorMessage(), u"No active conversation to compare against."_s);

        chat.open(parent.id);
        chat.type(u"/compare "_s + uuidText(unrelated.id));
        QCOMPARE(chat.vm->errorMessage(), u"Selected conversations are not parent/fork of each other."_s);
        QVERIFY(!chat.vm->hasPendingComparison());

        // The command word is matched without regard to case. The comparison is not ready when
        // typing returns, hence the wait.
        chat.type(u"/COMPARE "_s + uuidText(fork.id).left(8).toLower());
        QTRY_VERIFY(chat.vm->hasPendingComparison());
        QCOMPARE(chat.vm->pendingComparison()->parent.id, parent.id);
        QCOMPARE(chat.vm->pendingComparison()->fork.id, fork.id);
        // The anchor is the parent's message the fork branched from, the point where the two
        // conversations part.
        QCOMPARE(chat.vm->pendingComparison()->anchorMessageID, parent.messages.first().id);
        QCOMPARE(chat.server.requestCount(), 0);
    }

    void aCommandWhileATurnRunsIsRefusedLikeAnyMessage()
    {
        ChatFixture chat;
        // The reply comes in two parts 40 ms apart, and the command is typed without running the
        // event loop in between, so the first turn is sure to be unfinished.
        FakeHttpServer::Response slow = chat.answer({u"a"_s, u"b"_s});
        slow.partDelayMs = 40;
        chat.server.enqueue(slow);
        chat.type(u"Hello"_s);
        chat.type(u"/schedules"_s);
        QCOMPARE(chat.vm->errorMessage(), QString::fromUtf8(ChatViewModel::kStillRunningText));
        // The refused command stays in the composer, whereas one that was carried out or failed
        // would have been cleared.
        QCOMPARE(chat.vm->inputText(), u"/schedules"_s);
        chat.waitForIdle();
    }
};

TOVIMBLE_TEST(ChatSlashCommandTest)
#include "ChatSlashCommandTest.moc"
