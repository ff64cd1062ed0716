#include "agent/ExecutionPlan.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "memory/MemoryExtractor.h"
#include "memory/UserProfileFileStore.h"
#include "workspace/ConversationRemnants.h"

#include "ChatTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;

namespace {

// The phased runner behind "/auto" on the chat's own turn engine, wired as
// the app wires it, and the delete's walk over its resume file.
struct DeletingRunnerRig {
    explicit DeletingRunnerRig(ChatFixture& chat)
        : chat(chat), runner(std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine)),
          remnants(nullptr, state.filePath(u"remnants.json"_s))
    {
        ChatViewModel* vm = chat.vm.get();
        runner->setConversationHooks([vm] { return vm->makeAutoRunConversation(); },
                                     [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); });
        runner->setPlanner([](QString, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
            co_return PhasedTaskRunner::PlannedSteps{u"Reconcile the NUMBAT ledger"_s,
                                                     {u"Gather"_s, u"Tally"_s, u"Report"_s}};
        });
        QObject::connect(runner.get(), &AutonomousTaskRunner::phaseConversationStarted, runner.get(),
                         [this](const Conversation& conversation) { phases.append(conversation.id); });
        chat.vm->setTaskRunner(runner);
        remnants.addStore(runner);
        chat.vm->setConversationRemnants(&remnants);
    }

    // A run a failed check left going ends here, before what it uses goes.
    ~DeletingRunnerRig()
    {
        const TeardownScope teardown;
        runner->cancel();
        chat.server.releaseHeld();
        waitUntil([&] { return runner->runsInFlight() == 0 && !chat.vm->assistantService().isProcessing(); },
                  "the run to wind down");
    }

    QByteArray snapshot() const
    {
        QFile file(runner->snapshotPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    ChatFixture& chat;
    TestDataFolder data;
    BackgroundTaskEngine engine{nullptr, QDBusConnection(u"tovimble-test-no-bus"_s)};
    std::shared_ptr<PhasedTaskRunner> runner;
    QTemporaryDir state;
    ConversationRemnants remnants;
    QList<QUuid> phases;
};

} // namespace

// A deleted conversation's share of the stores a run and the memories
// keep: its "/auto" run's resume file and its lines in "Recent events".
class DeletedConversationStoresTest : public QObject {
    Q_OBJECT

private slots:
    // A run that worked in the deleted conversation stops, and nothing
    // writes its resume file again: whether the delete finds the phase
    // under way (its turn holds the conversation) or one that has ended
    // (the run goes on in its next phase, which carries the first one's
    // review).
    void aDeletedRunsResumeFileIsGoneAndStaysGone_data()
    {
        QTest::addColumn<int>("deletedPhase");
        QTest::newRow("the phase under way") << 1;
        QTest::newRow("an earlier phase") << 0;
    }

    void aDeletedRunsResumeFileIsGoneAndStaysGone()
    {
        QFETCH(int, deletedPhase);
        ChatFixture chat;
        DeletingRunnerRig rig(chat);
        chat.server.enqueue(chat.answer({u"Gathered."_s}));
        chat.server.enqueue(chat.answer({u"REVIEW_PASSED: the NUMBAT ledger balances"_s}));
        // The second phase's turn waits; if the run goes on, so does the
        // third's.
        FakeHttpServer::Response held = chat.answer({u"Tallying "_s, u"now."_s});
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        chat.server.enqueue(chat.answer({u"REVIEW_PASSED"_s}));
        FakeHttpServer::Response third = chat.answer({u"Reporting "_s, u"now."_s});
        third.holdFromPart = 1;
        chat.server.enqueue(third);

        chat.vm->newConversation(ConversationPrivacy::normal);
        chat.type(u"/auto reconcile the ledger"_s);
        waitUntil([&] { return rig.phases.size() == 2 && chat.server.heldCount() == 1; },
                  "the second phase's turn to begin");
        QVERIFY(rig.snapshot().contains("NUMBAT"));

        const QUuid deleted = rig.phases.at(deletedPhase);
        awaitTask(chat.vm->deleteConversation(deleted));
        QVERIFY(!rig.snapshot().contains("NUMBAT"));

        // The run's next write, if it still runs: its second phase ends and
        // its third begins.
        chat.server.releaseHeld();
        waitUntil([&] { return rig.runner->runsInFlight() == 0 || rig.phases.size() == 3; },
                  "the run to end or begin its third phase");
        waitUntil([&] { return rig.remnants.removalsUnderWay() == 0; }, "the delete's walk");
        QCOMPARE(rig.snapshot(), QByteArray());
        QVERIFY(!QFile::exists(rig.runner->snapshotPath()));
        QVERIFY(!rig.runner->isActive());
        QCOMPARE(rig.remnants.pendingStores(), QList<QUuid>());
        chat.server.releaseHeld();
        chat.waitForIdle();
    }

    // An interrupted run found at a start (the runner's, or the autonomous
    // loop's with its plan) names the deleted conversation: its files go
    // with it; another conversation's delete leaves them.
    void anInterruptedRunsFileGoesWithItsConversation_data()
    {
        QTest::addColumn<bool>("loop");
        QTest::newRow("the task runner's") << false;
        QTest::newRow("the autonomous loop's") << true;
    }

    void anInterruptedRunsFileGoesWithItsConversation()
    {
        QFETCH(bool, loop);
        ChatFixture chat;
        DeletingRunnerRig rig(chat);
        const QUuid phase = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        if (loop) {
            QTemporaryDir v2;
            auto persistence = std::make_shared<AutonomousStatePersistence>(v2.path());
            rig.remnants.addStore(persistence);
            AutonomousLoopSnapshot snapshot;
            snapshot.conversationID = phase;
            snapshot.id = phase;
            snapshot.conversationTitle = u"Ledger"_s;
            snapshot.originalRequest = u"reconcile the NUMBAT ledger"_s;
            snapshot.overallGoal = u"Reconcile the NUMBAT ledger"_s;
            snapshot.tasks = {{QUuid::createUuid(), u"Gather"_s, u"inProgress"_s, std::nullopt, 0, 1}};
            snapshot.createdAt = snapshot.updatedAt = QDateTime::currentDateTimeUtc();
            persistence->save(snapshot);
            ExecutionPlan plan = ExecutionPlan::empty(u"Reconcile the NUMBAT ledger"_s);
            PlanStep step;
            step.id = PlanStep::newID();
            step.description = u"Gather the NUMBAT receipts"_s;
            plan.steps.append(step);
            persistence->savePlan(plan);
            QVERIFY(QFile::exists(persistence->filePath()) && QFile::exists(persistence->planFilePath()));

            awaitTask(chat.vm->deleteConversation(other));
            waitUntil([&] { return rig.remnants.removalsUnderWay() == 0; }, "the first delete's walk");
            QVERIFY(persistence->load());
            awaitTask(chat.vm->deleteConversation(phase));
            waitUntil([&] { return rig.remnants.removalsUnderWay() == 0; }, "the second delete's walk");
            QVERIFY(!QFile::exists(persistence->filePath()));
            QVERIFY(!QFile::exists(persistence->planFilePath()));
            QCOMPARE(rig.remnants.pendingStores(), QList<QUuid>());
            return;
        }
        TaskRunnerSnapshot saved;
        saved.originalPrompt = u"reconcile the NUMBAT ledger"_s;
        saved.overallGoal = u"Reconcile the NUMBAT ledger"_s;
        saved.phases.append({QUuid::createUuid(), 0, u"Gather"_s, u"Gather"_s, u"executing"_s, 0, {}, {}});
        saved.state = u"executing(phaseIndex: 0, total: 1)"_s;
        saved.conversationID = phase;
        saved.startedAt = saved.updatedAt = QDateTime::currentDateTimeUtc();
        QVERIFY(QDir().mkpath(QFileInfo(rig.runner->snapshotPath()).path()));
        QFile file(rig.runner->snapshotPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(saved.toJson()).toJson(QJsonDocument::Compact));
        file.close();

        awaitTask(chat.vm->deleteConversation(other));
        waitUntil([&] { return rig.remnants.removalsUnderWay() == 0; }, "the first delete's walk");
        QVERIFY(rig.snapshot().contains("NUMBAT"));
        awaitTask(chat.vm->deleteConversation(phase));
        waitUntil([&] { return rig.remnants.removalsUnderWay() == 0; }, "the second delete's walk");
        QVERIFY(!QFile::exists(rig.runner->snapshotPath()));
    }

    // The "Recent events" lines the deleted conversation's turns left go
    // with it; the facts saved from it, by the model or the person, and
    // another conversation's lines stay. The file stays as the reader and
    // people know it.
    void aDeletedConversationsRecentEventsGo()
    {
        ChatFixture chat;
        QTemporaryDir folder;
        auto profile = std::make_shared<UserProfileFileStore>(folder.path(), &chat.privacy);
        profile->bootstrap();
        QTemporaryDir state;
        ConversationRemnants remnants(nullptr, state.filePath(u"remnants.json"_s));
        remnants.addStore(profile);
        chat.vm->setConversationRemnants(&remnants);

        const QUuid gone = QUuid::createUuid();
        const QUuid kept = QUuid::createUuid();
        const QDateTime when = QDateTime::currentDateTime();
        // As the extractor files each turn, and the facts it and the tool save.
        profile->append(MemoryExtractor::eventLine(u"summarise the QUOKKAZED ledger"_s, when),
                        UserProfileSection::events, gone);
        profile->append(MemoryExtractor::eventLine(u"plan the KESTREL trip"_s, when), UserProfileSection::events, kept);
        profile->append(MemoryExtractor::eventLine(u"and the QUOKKAZED totals\nby month"_s, when.addSecs(60)),
                        UserProfileSection::events, gone);
        profile->append(u"Keeps ledgers in WOMBAT format"_s, UserProfileSection::facts, gone);
        profile->append(u"Works at PANGOLIN Ltd"_s, UserProfileSection::identity);
        // The person's own line under "Recent events", which records no turn.
        const QString edited = profile->memories().replace(u"## Recent events\n"_s,
                                                           u"## Recent events\n- moved house in SPRINGHARE\n"_s);
        profile->saveMemories(edited);
        QVERIFY(profile->memories().contains(u"QUOKKAZED"_s));

        awaitTask(chat.vm->deleteConversation(gone));
        waitUntil([&] { return remnants.removalsUnderWay() == 0; }, "the delete's walk");
        QCOMPARE(remnants.pendingStores(), QList<QUuid>());

        QFile file(profile->memoriesPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString onDisk = QString::fromUtf8(file.readAll());
        QVERIFY2(!onDisk.contains(u"QUOKKAZED"_s), qPrintable(onDisk));
        for (const char* stays : {"Keeps ledgers in WOMBAT format", "Works at PANGOLIN Ltd", "plan the KESTREL trip",
                                  "- moved house in SPRINGHARE", "## Recent events", "## Facts"})
            QVERIFY2(onDisk.contains(QLatin1String(stays)), stays);
        QCOMPARE(profile->memories(), onDisk);
        // What names each line's conversation holds no words, and no longer
        // the deleted one.
        QFile sources(profile->eventSourcesPath());
        QVERIFY(sources.open(QIODevice::ReadOnly));
        const QByteArray named = sources.readAll();
        QVERIFY(!named.contains("QUOKKAZED") && !named.contains("KESTREL"));
        QVERIFY(!named.contains(gone.toString(QUuid::WithoutBraces).toLatin1()));
        QVERIFY(named.contains(kept.toString(QUuid::WithoutBraces).toLatin1()));

        // A later turn's line files as before.
        profile->append(MemoryExtractor::eventLine(u"book the KESTREL hotel"_s, when), UserProfileSection::events, kept);
        QVERIFY(profile->memories().contains(u"book the KESTREL hotel"_s));
    }
};

TOVIMBLE_TEST(DeletedConversationStoresTest)
#include "DeletedConversationStoresTest.moc"
