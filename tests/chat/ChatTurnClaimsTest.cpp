/*
 * Checks that a conversation has one owner at a time and that the chat's service carries one model
 * call at a time, whoever began the turn. The tests begin a turn through start(), freeze its
 * streamed answer on the fake server, act while it is frozen, then release it and compare the
 * conversation on disk with what was expected. ChatFixture supplies the view model, store and
 * server, RunnerRig adds the phased runner, and Restarted builds a second chat over the same
 * folder. The order matters: answers are queued before the turn that takes them, and a claim is
 * checked only once the server reports a held answer.
 */
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"

#include "ChatTestSupport.h"
#include "TestRegistry.h"

#include <QDBusConnection>

using namespace Qt::StringLiterals;

namespace {

// Who starts a turn.
enum class Starter { window, device, platform, autoRun, scheduledRun };

// The phased runner behind "/auto" and the schedules, on the chat's own
// turn engine, wired as the app wires it.
struct RunnerRig {
    // The runner takes the address of engine while it is being built and keeps to the chat's own
    // assistant service, which is what makes runs and window turns compete for the same service.
    explicit RunnerRig(ChatFixture& chat)
        : runner(std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine))
    {
        ChatViewModel* vm = chat.vm.get();
        // Both hooks hold the view model by bare pointer, so a rig serves only the view model that
        // chat.vm held when the rig was built. Build the rig after the last makeViewModel().
        runner->setConversationHooks([vm] { return vm->makeAutoRunConversation(); },
                                     [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); });
        chat.vm->setTaskRunner(runner);
    }

    // Declared before runner because members are built in this order and the runner is handed its
    // address. No D-Bus connection is registered under this name, so the engine gets a
    // disconnected one and the tests need no session bus.
    BackgroundTaskEngine engine{nullptr, QDBusConnection(u"tovimble-test-no-bus"_s)};
    std::shared_ptr<PhasedTaskRunner> runner;
};

// Runs differ from the other starters in two ways the tests must allow for: their conversation's
// id is learned from the runner afterwards, and they make a second model call to review their own
// answer.
bool isRun(Starter starter)
{
    return starter == Starter::autoRun || starter == Starter::scheduledRun;
}

// A turn begun by whoever the row names: its text is `question`. The
// window's and the runs' end on their own; the others' tasks are kept.
struct StartedTurn {
    // At most one of the two tasks is set, depending on the starter; a window turn and an "/auto"
    // run leave both empty and are waited for through the view model instead.
    std::optional<QCoro::Task<Conversation>> unattended;
    std::optional<QCoro::Task<ScheduledTaskResult>> scheduled;
    QUuid conversationID;  // a run's is known once its phase has begun

    // Waits for whichever task was kept, and does nothing when there is none. The member is
    // emptied before the wait, so a second call cannot await a moved-from task. A scheduled run
    // must succeed here, so a run that is meant to fail has to be awaited directly.
    void finish()
    {
        if (unattended)
            awaitTask(std::move(*std::exchange(unattended, std::nullopt)));
        if (scheduled)
            QVERIFY(awaitTask(std::move(*std::exchange(scheduled, std::nullopt))).success);
    }
};

// Begins the turn and returns without waiting for its answer. The runner is used only for a
// scheduled run, so the other starters may pass null; an "/auto" run reaches the runner through
// the view model.
StartedTurn start(Starter starter, ChatFixture& chat, PhasedTaskRunner* runner, const QString& question)
{
    StartedTurn started;
    switch (starter) {
    case Starter::window:
        chat.type(question);
        // Read straight after typing, so the question must already have opened a conversation by
        // the time type() returns.
        started.conversationID = chat.vm->activeConversation()->id;
        break;
    case Starter::device:
    case Starter::platform:
        // A fresh id names a conversation that does not exist yet, so the turn has to create it. A
        // test that needs an existing conversation calls runPlatformTurn() itself.
        started.conversationID = QUuid::createUuid();
        // Device and platform turns share this one entry; only the platform name tells them apart,
        // and a device passes none.
        started.unattended = chat.vm->runPlatformTurn(
            question, started.conversationID,
            starter == Starter::platform ? std::optional(u"telegram"_s) : std::nullopt);
        break;
    case Starter::autoRun:
        // The conversation's id stays null here, because the run makes its own conversation once
        // its phase begins. The caller fills it in from the runner.
        chat.type(u"/auto "_s + question);
        break;
    case Starter::scheduledRun: {
        ScheduledTask task;
        task.id = QUuid::createUuid();
        task.name = u"Nightly"_s;
        task.prompt = question;
        started.scheduled = runner->runScheduled(task);
        break;
    }
    }
    return started;
}

// The enum goes through the data table as an int, and each test casts it back with Starter(...).
void addStarters()
{
    QTest::addColumn<int>("starter");
    QTest::newRow("the window") << int(Starter::window);
    QTest::newRow("a paired device") << int(Starter::device);
    QTest::newRow("a chat platform") << int(Starter::platform);
    QTest::newRow("an /auto run") << int(Starter::autoRun);
    QTest::newRow("a scheduled run") << int(Starter::scheduledRun);
}

// The app started again over the same folder, as after a kill: a store, a
// search index and a chat of its own.
struct Restarted {
    // Shares the folder, settings, keyring and network session with the first chat, but not its
    // search index, privacy registry or permission rules. What the new chat knows of earlier turns
    // therefore comes from the disk.
    explicit Restarted(ChatFixture& chat)
        : store(chat.folder.path(), index, privacy),
          vm(chat.settings.store, store, nullptr, std::make_shared<PermissionMatrix>(), chat.session,
             chat.settings.keyring, privacy)
    {
        // Retries go ahead at once instead of sleeping, so a failed call cannot slow the test
        // down. Cancellation is still honoured, as a real sleep would do, by throwing before the
        // return.
        vm.assistantService().setRetrySleep([](std::chrono::milliseconds, CancelToken cancel) -> QCoro::Task<> {
            cancel.throwIfCancelled();
            co_return;
        });
        // The constructor returns only after the start-up load, so callers may select a
        // conversation or look at the disk right away.
        waitUntil([&] { return vm.hasLoadedConversations(); }, "the restarted chat's list");
    }
    // Turns and asynchronous saves use vm and store, so both must be quiet before the members are
    // destroyed. The destructor's body runs before that happens, which makes this the last place
    // to wait.
    ~Restarted()
    {
        const TeardownScope teardown;
        waitUntil([&] { return !vm.hasTurnInFlight() && store.asyncOperationsUnderWay() == 0; },
                  "the restarted chat's turns and saves");
    }

    // Member order is a rule here: the index needs its folder, the store needs index and privacy,
    // and the view model needs the store. Destruction runs the other way round, so the view model
    // goes first.
    QTemporaryDir indexFolder;
    ConversationSearchIndex index{indexFolder.path()};
    PrivacyRegistry privacy;
    ConversationStore store;
    ChatViewModel vm;
};

} // namespace

// Every turn, whoever starts it, holds its conversation from its start to
// its end: its question is on disk before the model answers, another turn
// there waits for it and starts from what it saved, and the service runs
// one turn's call at a time.
class ChatTurnClaimsTest : public QObject {
    Q_OBJECT

private slots:
    void everyTurnHoldsItsConversationUntilItEnds_data() { addStarters(); }

    void everyTurnHoldsItsConversationUntilItEnds()
    {
        QFETCH(int, starter);
        const Starter from = Starter(starter);
        ChatFixture chat;
        RunnerRig run(chat);
        FakeHttpServer::Response held = chat.answer({u"First "_s, u"answer"_s});
        // Parts count from 0, so "First " is streamed and "answer" is kept back. The turn stays in
        // the middle of its reply until releaseHeld().
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        // Queued answers are handed out in order. A run asks for a review after its first answer,
        // so that reply must sit between the two others; without it the review would take "Second
        // answer".
        if (isRun(from))
            chat.server.enqueue(chat.answer({u"REVIEW_PASSED"_s}));
        chat.server.enqueue(chat.answer({u"Second answer"_s}));

        StartedTurn first = start(from, chat, run.runner.get(), u"First question"_s);
        waitUntil([&] { return chat.server.heldCount() == 1; }, "the first turn's answer to begin");
        // The held answer proves the run's phase has begun, so the runner can name its
        // conversation by now. If it could not, the null id would fail the claim check below
        // instead of reading an empty optional.
        if (isRun(from))
            first.conversationID = run.runner->activeConversationID().value_or(QUuid());
        const QUuid id = first.conversationID;
        QVERIFY(chat.vm->turnClaims().isClaimed(id));
        QVERIFY(chat.vm->hasTurnUnderWay());
        // The person's words are on disk while the answer streams (a run's
        // prompts are the app's own).
        if (!isRun(from)) {
            // Only the last line is compared, which leaves room for whatever else the conversation
            // may hold before the question.
            const QStringList asked = ChatFixture::lines(chat.onDisk(id).value_or(Conversation()));
            QCOMPARE(asked.mid(asked.size() - 1), QStringList{u"user: First question"_s});
        }

        // A platform's message there waits for the turn, then goes on from
        // what it saved.
        QCoro::Task<Conversation> second = chat.vm->runPlatformTurn(u"Second question"_s, id, u"telegram"_s);
        chat.server.releaseHeld();
        const Conversation after = awaitTask(std::move(second));
        first.finish();
        // A run may still be closing down after its conversation was handed on, so its end is
        // awaited apart from the turns.
        waitUntil([&] { return !chat.vm->isTaskRunnerActive(); }, "the run's end");
        chat.waitForIdle();

        const QStringList lines = ChatFixture::lines(chat.onDisk(id).value_or(Conversation()));
        // The conversation the second turn returned and the one on disk must agree, so neither
        // turn overwrote the other's lines with an older copy.
        QCOMPARE(lines, ChatFixture::lines(after));
        QVERIFY2(lines.contains(u"assistant: First answer"_s), qPrintable(lines.join(u" | "_s)));
        QCOMPARE(lines.mid(lines.size() - 2), (QStringList{u"user: Second question"_s, u"assistant: Second answer"_s}));
        // The review belongs to the run's hold on the conversation. The second question must come
        // after it, not slip in between the run's two calls.
        if (isRun(from))
            QVERIFY(lines.indexOf(u"assistant: REVIEW_PASSED"_s) < lines.indexOf(u"user: Second question"_s));
        // The last request is the second turn's. Finding the first answer in its body shows that
        // the history was read after the wait, not when the message arrived.
        QVERIFY(chat.server.requests().last().body.contains("First answer"));
        QVERIFY(!chat.vm->turnClaims().hasClaims());
        QVERIFY(!chat.vm->hasTurnUnderWay());
    }

    // A turn whose call comes while another's holds the service waits for
    // it: each answer lands in its own turn.
    void aTurnWaitsForTheServiceWhileAnothersCallRuns_data()
    {
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::newRow("a scheduled run behind the window") << int(Starter::window) << int(Starter::scheduledRun);
        QTest::newRow("a platform behind an /auto run") << int(Starter::autoRun) << int(Starter::platform);
        QTest::newRow("a device behind a scheduled run") << int(Starter::scheduledRun) << int(Starter::device);
    }

    void aTurnWaitsForTheServiceWhileAnothersCallRuns()
    {
        QFETCH(int, first);
        QFETCH(int, second);
        ChatFixture chat;
        RunnerRig run(chat);
        FakeHttpServer::Response held = chat.answer({u"First "_s, u"answer"_s});
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        // The rest are answered by what they ask, in whatever order they come.
        chat.server.setHandler([&chat](const FakeHttpServer::Request& request) {
            // The body carries the history too, so both markers can be present and the later one
            // tells what is being asked. With the phase marker at 900 and the review marker at
            // 2400 the answer is REVIEW_PASSED; with neither, both are -1 and the answer is
            // "Second answer".
            const qsizetype review = request.body.lastIndexOf("[Self-Review");
            const qsizetype phase = request.body.lastIndexOf("[Autonomous Task Runner");
            return chat.answer({review > phase ? u"REVIEW_PASSED"_s : u"Second answer"_s});
        });
        bool secondCameWhileHeld = false;
        bool secondCame = false;
        connect(&chat.server, &FakeHttpServer::requestReceived, this, [&](const FakeHttpServer::Request& request) {
            // Only the first request with the second question counts, since later ones may repeat
            // it as history. Whether an answer was still held at that moment is the whole point of
            // the test.
            if (!secondCame && request.body.contains("Second question")) {
                secondCame = true;
                secondCameWhileHeld = chat.server.heldCount() > 0;
            }
        });

        StartedTurn earlier = start(Starter(first), chat, run.runner.get(), u"First question"_s);
        // The first turn must own the service before the second starts, otherwise the two could
        // swap places.
        waitUntil([&] { return chat.server.heldCount() == 1; }, "the first turn's answer to begin");
        if (isRun(Starter(first)))
            earlier.conversationID = run.runner->activeConversationID().value_or(QUuid());
        StartedTurn later = start(Starter(second), chat, run.runner.get(), u"Second question"_s);
        // Until its call is sent, or it waits for the service: a run's phase
        // has begun, a platform's or a device's message is on disk.
        waitUntil(
            [&] {
                if (secondCame)
                    return true;
                if (isRun(Starter(second))) {
                    const std::optional<QUuid> phase = run.runner->activeConversationID();
                    // A run that waits for the service has an active conversation but no turn in
                    // flight. The comparison with the earlier id makes sure it is the second
                    // turn's phase that is seen.
                    return phase && *phase != earlier.conversationID && !run.runner->isTurnInFlight();
                }
                const std::optional<Conversation> stored = chat.onDisk(later.conversationID);
                return stored && !stored->messages.isEmpty() && stored->messages.constLast().text == u"Second question"_s;
            },
            "the second turn's call, or its wait");
        // Checked before the release, while a call that jumped the queue would still be caught
        // with the first answer open. The check is repeated at the end for a call that came after
        // this point.
        QVERIFY(!secondCameWhileHeld);
        if (isRun(Starter(second)))
            later.conversationID = run.runner->activeConversationID().value_or(QUuid());
        chat.server.releaseHeld();
        later.finish();
        earlier.finish();
        waitUntil([&] { return !chat.vm->isTaskRunnerActive(); }, "the run's end");
        chat.waitForIdle();

        const QStringList firstLines = ChatFixture::lines(chat.onDisk(earlier.conversationID).value_or(Conversation()));
        const QStringList secondLines = ChatFixture::lines(chat.onDisk(later.conversationID).value_or(Conversation()));
        // Each answer must be in its own conversation and absent from the other, so both a swap
        // and a duplicate fail.
        QVERIFY2(firstLines.contains(u"assistant: First answer"_s), qPrintable(firstLines.join(u" | "_s)));
        QVERIFY2(!firstLines.contains(u"assistant: Second answer"_s), qPrintable(firstLines.join(u" | "_s)));
        QVERIFY2(secondLines.contains(u"assistant: Second answer"_s), qPrintable(secondLines.join(u" | "_s)));
        QVERIFY2(!secondLines.contains(u"assistant: First answer"_s), qPrintable(secondLines.join(u" | "_s)));
        QVERIFY(!secondCameWhileHeld);
    }

    // A window turn or a run ("/auto" or scheduled) still waiting for the
    // service, which a device's call holds, is stopped or its conversation
    // deleted: it waits no longer, gives its conversation back at once, and
    // the model never hears it.
    void aStoppedTurnWaitingForTheServiceGivesItsConversationBack_data()
    {
        QTest::addColumn<int>("starter");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("the window's, stopped") << int(Starter::window) << false;
        QTest::newRow("the window's, its conversation deleted") << int(Starter::window) << true;
        QTest::newRow("an /auto run's, stopped") << int(Starter::autoRun) << false;
        QTest::newRow("an /auto run's, its conversation deleted") << int(Starter::autoRun) << true;
        QTest::newRow("a scheduled run's, its conversation deleted") << int(Starter::scheduledRun) << true;
    }

    void aStoppedTurnWaitingForTheServiceGivesItsConversationBack()
    {
        QFETCH(int, starter);
        QFETCH(bool, deleted);
        const bool byRun = isRun(Starter(starter));
        ChatFixture chat;
        RunnerRig run(chat);
        FakeHttpServer::Response held = chat.answer({u"Device "_s, u"answer"_s});
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        // The device's call takes the service and keeps it through the whole stop or deletion, so
        // the turn under test has nothing to do but wait.
        StartedTurn device = start(Starter::device, chat, nullptr, u"From the phone"_s);
        waitUntil([&] { return chat.server.heldCount() == 1; }, "the device's answer to begin");

        QUuid id;
        StartedTurn waiting;
        if (byRun) {
            waiting = start(Starter(starter), chat, run.runner.get(), u"Waiting task"_s);
            // An active conversation without a turn in flight is a phase that has begun but has
            // not got the service. Stopping earlier would test a run that never reached the wait.
            waitUntil([&] { return run.runner->activeConversationID() && !run.runner->isTurnInFlight(); },
                      "the run's phase to wait for the service");
            id = *run.runner->activeConversationID();
        } else {
            chat.type(u"Waiting question"_s);
            id = chat.vm->activeConversation()->id;
            waitUntil(
                [&] {
                    // The question is saved before the turn asks for the service, so finding it on
                    // disk shows the turn has got that far.
                    const std::optional<Conversation> stored = chat.onDisk(id);
                    return stored && !stored->messages.isEmpty()
                        && stored->messages.constLast().text == u"Waiting question"_s;
                },
                "the waiting turn's question on disk");
        }
        QVERIFY(chat.vm->turnClaims().isClaimed(id));

        if (deleted)
            awaitTask(chat.vm->deleteConversation(id));
        else
            chat.vm->stopCurrentTurn();
        // The claim has to go while the device's answer is still held. The held count checked next
        // is still 1, so the claim was not freed merely because the service became available.
        waitUntil([&] { return !chat.vm->turnClaims().isClaimed(id); }, "the stopped turn to give its conversation back");
        QCOMPARE(chat.server.heldCount(), 1);
        QVERIFY(!chat.vm->isTaskRunnerActive());

        chat.server.releaseHeld();
        device.finish();
        // Awaited here and not through finish(), which insists on success; a scheduled run whose
        // conversation was deleted must report failure.
        if (waiting.scheduled)
            QVERIFY(!awaitTask(std::move(*waiting.scheduled)).success);
        chat.waitForIdle();
        QVERIFY(!chat.vm->turnClaims().hasClaims());
        // The device's request is the only one the server ever got, so the waiting turn was
        // dropped before its call and was not sent late after the release.
        QCOMPARE(chat.server.requestCount(), 1);
        // A deleted conversation must not be written back by the turn that was waiting in it. A
        // stopped window turn keeps its question, with no answer and no note after it.
        if (deleted)
            QVERIFY(!chat.onDisk(id));
        else if (!byRun)
            QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())),
                     QStringList{u"user: Waiting question"_s});
    }

    // The app ends mid-reply (killed, or quit before anything streamed):
    // the question is on disk, and when the app starts again its
    // conversation says the reply was cut off; Retry asks again.
    void aTurnTheAppsEndCutOffSaysSoWhenReopened_data()
    {
        QTest::addColumn<int>("starter");
        QTest::addColumn<bool>("existing");
        QTest::newRow("the window, a new conversation") << int(Starter::window) << false;
        QTest::newRow("the window, an existing one") << int(Starter::window) << true;
        QTest::newRow("a device, a new conversation") << int(Starter::device) << false;
        QTest::newRow("a chat platform, an existing one") << int(Starter::platform) << true;
    }

    void aTurnTheAppsEndCutOffSaysSoWhenReopened()
    {
        QFETCH(int, starter);
        QFETCH(bool, existing);
        const Starter from = Starter(starter);
        ChatFixture chat;
        QStringList before;
        Conversation earlier = Conversation::make();
        if (existing) {
            earlier.appendMessage(AssistantMessage::make(MessageRole::user, u"Earlier"_s));
            earlier.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Earlier answer"_s));
            chat.store.save(earlier);
            before = ChatFixture::lines(earlier);
            // The window types into the open conversation, so the saved one must be opened first.
            // A platform names its conversation by id and needs no such step.
            if (from == Starter::window)
                chat.open(earlier.id);
        }
        FakeHttpServer::Response held = chat.answer({u"Half "_s, u"an answer"_s});
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        StartedTurn turn;
        // start() would give the platform a fresh id, so the turn in an existing conversation is
        // begun directly.
        if (existing && from != Starter::window) {
            turn.conversationID = earlier.id;
            turn.unattended = chat.vm->runPlatformTurn(u"Question"_s, earlier.id, u"telegram"_s);
        } else {
            turn = start(from, chat, nullptr, u"Question"_s);
        }
        waitUntil([&] { return chat.server.heldCount() == 1; }, "the answer to begin");
        const QUuid id = turn.conversationID;
        // For a new conversation before is empty and the question is the only line; for an
        // existing one it follows the two earlier lines.
        const QStringList asked = before + QStringList{u"user: Question"_s};
        QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())), asked);

        // The app ends there: nothing more of this turn reaches the disk.
        chat.messagesTester.reset();
        chat.conversationsTester.reset();
        // Destroying the view model while the answer is half streamed stands for the app's end.
        // The store and the server live on in the fixture, so the disk can still be read.
        chat.vm.reset();
        if (turn.unattended) {
            // The task outlives the view model it ran on. It may end normally or with an
            // exception, and both are accepted, because only what is on disk matters here.
            try {
                awaitTask(std::move(*std::exchange(turn.unattended, std::nullopt)));
            } catch (const std::exception&) {
            }
        }
        // The rest of the answer is let out only now, and settle() gives a late write its chance,
        // so the comparison below would catch one.
        chat.server.releaseHeld();
        chat.settle();
        QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())), asked);

        Restarted again(chat);
        again.vm.selectConversation(id, QUuid());
        waitUntil([&] { return again.vm.activeConversation() && again.vm.activeConversation()->id == id; },
                  "the conversation to open");
        const QStringList noted = asked + QStringList{u"system: ⚠️ The reply was cut off: the app ended before it was finished."_s};
        // The note has to be in the open conversation and on disk alike; the next line checks the
        // saved copy.
        QCOMPARE(ChatFixture::lines(*again.vm.activeConversation()), noted);
        QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())), noted);

        chat.server.enqueue(chat.answer({u"A whole answer"_s}));
        // Retry takes the note away and answers the same question: the lines expected afterwards
        // are the question and the whole answer, with no system line between them.
        again.vm.retryLastMessage();
        waitUntil([&] { return !again.vm.isProcessing() && !again.vm.hasTurnInFlight(); }, "the retried turn");
        // The turn's end does not mean its saves are done, so they are awaited separately before
        // the disk is read.
        waitUntil([&] { return again.store.asyncOperationsUnderWay() == 0; }, "its saves");
        QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())),
                 asked + (QStringList{u"assistant: A whole answer"_s}));

        // Started once more, nothing is said again.
        Restarted third(chat);
        QCOMPARE(ChatFixture::lines(chat.onDisk(id).value_or(Conversation())),
                 asked + (QStringList{u"assistant: A whole answer"_s}));
    }
};

// The .moc include that follows must come after the class, because the Q_OBJECT class is defined
// in this source file and not in a header.
TOVIMBLE_TEST(ChatTurnClaimsTest)
#include "ChatTurnClaimsTest.moc"
