#include "automation/WorkflowMatcher.h"

#include "TestRegistry.h"
#include "LearnedWorkflowTestSupport.h"

#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Stored patterns whose entries lie at chosen similarities to every query
// (the chosen provider gives each query the first axis).
struct MatcherWorld {
    MatcherWorld() : folder(provider) {}

    WorkflowPattern add(const QList<float>& vector)
    {
        const WorkflowPattern pattern = workflowPatternOf({u"web_search"_s, u"files_read"_s});
        awaitTask(folder.store->save(pattern));
        const QString key = u"entry "_s + pattern.id;
        provider->table.insert(key, vector);
        folder.vectors->index(pattern.id, u"workflow"_s, key);
        return pattern;
    }

    std::optional<WorkflowMatcher::MatchResult> match(const QString& text)
    {
        return awaitTask(matcher.findMatch(text));
    }

    std::shared_ptr<ChosenVectors> provider = std::make_shared<ChosenVectors>();
    WorkflowFolder folder;
    WorkflowMatcher matcher{folder.store, folder.vectors};
};

// Exactly 0.75 from the first axis: the components' squares add up to 1
// in binary fractions, so single precision keeps it exact.
const QList<float> kAtThreshold{0.75f, 0.5f, 0.25f, 0.25f, 0.25f};
const QList<float> kJustBelow{0.7499f, 0.66152f, 0, 0, 0};

} // namespace

// A message like a learned workflow's prompt finds that workflow: how many
// words it takes, where the threshold lies, and what a candidate must be.
class WorkflowMatcherTest : public QObject {
    Q_OBJECT

private slots:
    void shortMessagesAreNeverEmbedded_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("matches");
        QTest::newRow("three words") << u"sales report please"_s << false;
        QTest::newRow("four words") << u"the sales report please"_s << true;
        QTest::newRow("tabs and line breaks") << u"the\tsales\nreport\r\nplease"_s << true;
        QTest::newRow("blanks around three") << u"  sales   report please \n"_s << false;
    }

    void shortMessagesAreNeverEmbedded()
    {
        QFETCH(QString, text);
        QFETCH(bool, matches);
        MatcherWorld world;
        world.add({1, 0, 0, 0, 0});
        world.provider->calls = 0;
        QCOMPARE(world.match(text).has_value(), matches);
        QCOMPARE(world.provider->calls, matches ? 1 : 0);
    }

    void theThresholdCountsAndTheBestLoadableEntryWins()
    {
        MatcherWorld world;
        world.add(kJustBelow);
        QCOMPARE(world.match(u"the sales report please"_s), std::nullopt);

        const WorkflowPattern atThreshold = world.add(kAtThreshold);
        std::optional<WorkflowMatcher::MatchResult> match = world.match(u"the sales report please"_s);
        QVERIFY(match);
        QCOMPARE(match->pattern, atThreshold);
        QCOMPARE(match->similarity, 0.75);

        // The best entry's file is gone: the next one at or above the
        // threshold is offered, as stored now (promoted ones too).
        const WorkflowPattern best = world.add({1, 0, 0, 0, 0});
        awaitTask(world.folder.store->recordUse(atThreshold.id));
        awaitTask(world.folder.store->markPromoted(atThreshold.id, u"S"_s));
        QCOMPARE(world.match(u"the sales report please"_s)->pattern.id, best.id);
        QVERIFY(QFile::remove(world.folder.store->filePath(best.id)));
        match = world.match(u"the sales report please"_s);
        QVERIFY(match);
        QCOMPARE(match->pattern.id, atThreshold.id);
        QCOMPARE(match->pattern.usageCount, 2);
        QCOMPARE(match->pattern.promotedToSkillID, u"S"_s);
        QVERIFY(QFile::remove(world.folder.store->filePath(atThreshold.id)));
        QCOMPARE(world.match(u"the sales report please"_s), std::nullopt);
    }

    void entriesThatAreNoPatternIdNeverReachTheDisk()
    {
        MatcherWorld world;
        // An entry whose source id would name a path outside the folder.
        world.provider->table.insert(u"planted"_s, {1, 0, 0, 0, 0});
        world.folder.vectors->index(u"../../agent"_s, u"workflow"_s, u"planted"_s);
        QCOMPARE(world.match(u"the sales report please"_s), std::nullopt);
        // Other kinds of entries are not workflows.
        const WorkflowPattern pattern = workflowPatternOf({u"a"_s, u"b"_s});
        awaitTask(world.folder.store->save(pattern));
        world.folder.vectors->index(pattern.id, u"skill"_s, u"planted"_s);
        QCOMPARE(world.match(u"the sales report please"_s), std::nullopt);
    }

    void withoutAVectorStoreNothingMatches()
    {
        WorkflowFolder folder;
        awaitTask(folder.store->save(workflowPatternOf({u"a"_s, u"b"_s})));
        WorkflowMatcher matcher(folder.store, nullptr);
        QCOMPARE(awaitTask(matcher.findMatch(u"Summarise the sales figures of last week"_s)), std::nullopt);
    }
};

TOVIMBLE_TEST(WorkflowMatcherTest)
#include "WorkflowMatcherTest.moc"
