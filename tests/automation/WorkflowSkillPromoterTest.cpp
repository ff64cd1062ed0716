/*
 * Checks when a stored workflow pattern is turned into a skill, and what is left behind when that
 * fails. Each test builds a world holding real skill services, a throwaway folder and a fake HTTP
 * server that stands in for the model. A pattern is saved first, then offered to the promoter,
 * which has a skill authored and validated, keeps it, and writes its id into the stored pattern.
 * The tests read the outcome from the skill store, a fresh pattern store, the captured log and the
 * number of requests the server saw.
 */
#include "automation/WorkflowSkillPromoter.h"
#include "skills/SkillAuthor.h"
#include "skills/SkillEngine.h"
#include "skills/SkillStore.h"
#include "skills/SkillValidator.h"

#include "LogCapture.h"
#include "TestRegistry.h"
#include "LearnedWorkflowTestSupport.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

const QString kLogCategory = u"com.tovimble.app.assistant"_s;

// The promoter over the real skill services, their model on a fake server
// answering by what is asked.
struct PromotionWorld {
    // Without an engine the pointer stays null, and both the validator and the promoter are built
    // with that null.
    explicit PromotionWorld(bool withEngine = true)
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            ProviderFixtures::useFakeProvider(s, ModelProvider::openAI, server.baseURL(), false);
        });
        // The handler keeps a pointer to this object, so a world has to stay where it was built
        // for as long as the server may answer.
        server.setHandler([this](const FakeHttpServer::Request& request) { return answers(request); });
        // The engine has to be made before the validator and the promoter, since each is given the
        // pointer as it stands at that moment.
        if (withEngine)
            engine = std::make_shared<SkillEngine>(skills, author, &settings.store);
        validator = std::make_shared<SkillValidator>(engine, author);
        promoter = std::make_unique<WorkflowSkillPromoter>(author, skills, validator, engine, folder.store);
    }

    // A stored pattern used `uses` times.
    WorkflowPattern stored(qint64 uses)
    {
        WorkflowPattern pattern = workflowPatternOf({u"web_search"_s, u"web_search"_s, u"files_read"_s});
        pattern.usageCount = uses;
        // The save is awaited so that the pattern is in the store before a promotion looks it up
        // there.
        awaitTask(folder.store->save(pattern));
        return pattern;
    }

    bool promote(const WorkflowPattern& pattern) { return awaitTask(promoter->promoteIfReady(pattern)); }
    std::optional<WorkflowPattern> reread(const WorkflowPattern& pattern)
    {
        // A new store over the same folder reads what was really written, not anything the
        // promoter's own store may hold in memory.
        return awaitTask(WorkflowPatternStore(folder.workflows()).load(pattern.id));
    }

    // Members are built in this order and destroyed in reverse. The skill store takes its path
    // from the folder, and the author uses the settings and the session, so those have to come
    // first.
    TestSettings settings;
    QNetworkAccessManager session;
    FakeHttpServer server;
    SkillModelAnswers answers;
    WorkflowFolder folder;
    std::shared_ptr<SkillStore> skills = std::make_shared<SkillStore>(folder.folder.filePath(u"v2/Skills"_s));
    std::shared_ptr<SkillAuthor> author =
        std::make_shared<SkillAuthor>(settings.store, session, ProviderCredentials(settings.keyring, nullptr));
    std::shared_ptr<SkillEngine> engine;
    std::shared_ptr<SkillValidator> validator;
    std::unique_ptr<WorkflowSkillPromoter> promoter;
};

} // namespace

// A workflow used three times becomes one skill the validator approved,
// and the pattern remembers it; nothing else becomes one.
class WorkflowSkillPromoterTest : public QObject {
    Q_OBJECT

private slots:
    void theGapListsTheToolsInCallOrder()
    {
        WorkflowPattern pattern = workflowPatternOf({u"web_search"_s, u"web_search"_s, u"linux_exec"_s});
        pattern.usageCount = 3;
        const SkillGap gap = WorkflowSkillPromoter::gapFor(pattern);
        QCOMPARE(gap.description, u"Workflow: "_s + pattern.intentSummary
                                      + u"\nThis workflow has been used 3 times. It involves these tools in order: "
                                        u"web_search, web_search, linux_exec.\nOriginal prompt: "_s
                                      + pattern.promptExemplar);
        // Only the first two entries are fixed text. The third holds a date that changes from run
        // to run, so just its beginning is compared.
        QCOMPARE(gap.evidence.mid(0, 2), (QStringList{u"Used 3 times"_s, u"Tools: web_search, web_search, linux_exec"_s}));
        QVERIFY(gap.evidence[2].startsWith(u"First used: "_s));
        QVERIFY(gap.type == SkillGapType::missing);
        QCOMPARE(gap.severity, 0.8);
        QVERIFY(!gap.toolName);
    }

    void onlyAnUnpromotedPatternUsedThreeTimesIsAuthored()
    {
        PromotionWorld world;
        LogCapture log;
        QVERIFY(!world.promote(world.stored(2)));
        WorkflowPattern promoted = world.stored(5);
        // Set on the copy after saving, so the store still holds the pattern as unpromoted: the
        // mark on the pattern passed in is enough to refuse it, even with 5 uses.
        promoted.promotedToSkillID = u"S"_s;
        QVERIFY(!world.promote(promoted));
        // Both refusals come before the model is asked anything, so they cost no request.
        QCOMPARE(world.server.requestCount(), 0);
        QVERIFY(log.lines().isEmpty());
    }

    void aValidatedSkillIsDeployedAndRecordedInThePattern()
    {
        PromotionWorld world;
        LogCapture log;
        const WorkflowPattern pattern = world.stored(3);
        QVERIFY(world.promote(pattern));

        QCOMPARE(world.engine->loadedSkills().size(), 1);
        const SkillManifest skill = world.engine->loadedSkills().first();
        QCOMPARE(skill.name, u"sales-summary"_s);
        QVERIFY(world.skills->readBody(skill.id)->contains(u"## Verification"_s));
        QCOMPARE(world.skills->loadEvalCases(skill.id), WorkflowSkillPromoter::testCasesFor(pattern));
        QCOMPARE(world.reread(pattern)->promotedToSkillID, skill.id);
        QCOMPARE(log.count(kLogCategory, u"WorkflowSkillPromoter: promoted workflow pattern "_s + pattern.id
                                             + u" to skill 'sales-summary' after 3 uses"_s),
                 1);
        // Both test cases ran against the skill before it was kept.
        int runs = 0;
        // Skill runs are told apart from authoring requests by this phrase in the body; rewording
        // that prompt would make the count 0.
        for (const FakeHttpServer::Request& request : world.server.requests())
            runs += request.body.contains("You are executing a skill") ? 1 : 0;
        QCOMPARE(runs, 2);

        // The caller's copy may still say unpromoted: the store knows better.
        QVERIFY(!world.promote(pattern));
        // Still one authoring call: the second attempt was turned down before the model was asked
        // again.
        QCOMPARE(world.answers.authorCalls, 1);
    }

    void whatFailsLeavesThePatternFreeForTheNextUse_data()
    {
        QTest::addColumn<bool>("authorFails");
        QTest::addColumn<QString>("logged");
        QTest::newRow("the author fails") << true << QString();
        QTest::newRow("the validator refuses") << false << u"the validator did not approve it: Structural: "_s;
    }

    void whatFailsLeavesThePatternFreeForTheNextUse()
    {
        QFETCH(bool, authorFails);
        QFETCH(QString, logged);
        PromotionWorld world;
        if (authorFails)
            world.answers.authorStatus = 500;
        else
            world.answers.authorReply = authoredWorkflowSkill(u"sales-summary"_s, false);
        LogCapture log;
        const WorkflowPattern pattern = world.stored(3);
        QVERIFY(!world.promote(pattern));
        QCOMPARE(log.count(kLogCategory, u"Failed to promote workflow to skill: "_s + logged), 1);
        QVERIFY(world.engine->loadedSkills().isEmpty());
        QVERIFY(world.skills->loadAllManifests().isEmpty());
        // The whole pattern is compared, so a failed attempt may change neither its use count nor
        // its promotion mark.
        QCOMPARE(world.reread(pattern), pattern);

        // The next use tries again.
        world.answers.authorStatus = 200;
        // Both settings are restored whichever row is running, since each row spoiled just one of
        // them.
        world.answers.authorReply = authoredWorkflowSkill(u"sales-summary"_s);
        QVERIFY(world.promote(pattern));
        // One call for the failed attempt and one for this: a failure is not retried within the
        // same promotion.
        QCOMPARE(world.answers.authorCalls, 2);
    }

    void onePromotionRunsAtATime()
    {
        PromotionWorld world;
        const WorkflowPattern pattern = world.stored(3);
        const WorkflowPattern other = world.stored(4);
        QCoro::Task<bool> first = world.promoter->promoteIfReady(pattern);
        // The first promotion is started but not awaited, so the event loop has to run until it
        // reports itself under way; the calls below would otherwise not overlap it.
        QTRY_VERIFY(world.promoter->isPromoting());
        QVERIFY(!awaitTask(world.promoter->promoteIfReady(pattern)));
        // This pattern has 4 uses and no mark, so it would qualify by itself; the promotion
        // already running is what turns it down.
        QVERIFY(!awaitTask(world.promoter->promoteIfReady(other)));
        // A QCoro task cannot be copied, so it is moved into the wait.
        QVERIFY(awaitTask(std::move(first)));
        QCOMPARE(world.answers.authorCalls, 1);
        QCOMPARE(world.skills->loadAllManifests().size(), 1);
        QVERIFY(!world.promoter->isPromoting());
    }

    void withoutAnEngineTheSkillIsSavedAndThePatternMarked()
    {
        PromotionWorld world(false);
        const WorkflowPattern pattern = world.stored(3);
        QVERIFY(world.promote(pattern));
        const QList<SkillManifest> saved = world.skills->loadAllManifests();
        QCOMPARE(saved.size(), 1);
        // The stored id has to be that of the one saved skill; this mark keeps later uses from
        // authoring a second.
        QCOMPARE(world.reread(pattern)->promotedToSkillID, saved.first().id);
    }
};

TOVIMBLE_TEST(WorkflowSkillPromoterTest)
#include "WorkflowSkillPromoterTest.moc"
