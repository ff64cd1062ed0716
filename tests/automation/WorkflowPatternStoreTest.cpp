/*
 * Runs the pattern store against real files in a workflow folder and checks both what it returns
 * and what is left on disk. Tests either save through the store or write bytes straight into its
 * folder, then await the store's tasks one by one or let several overlap. A second store opened on
 * the same folder stands for the next launch, so what it returns must have come from the files and
 * not from the first store's memory. Each test builds its own folder, so no state passes between
 * them.
 */
#include "automation/WorkflowPatternStore.h"
#include "core/JsonFile.h"

#include "TestRegistry.h"
#include "LearnedWorkflowTestSupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Puts bytes on disk behind the store's back, replacing any earlier content. The file is closed
// when the local object goes out of scope, so the bytes are flushed before the store reads them.
void writeRaw(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Uses the pattern's own JSON form, so a file built from it has valid content and can be refused
// only for its name.
QByteArray patternBytes(const WorkflowPattern& pattern)
{
    return QJsonDocument(pattern.toJson()).toJson();
}

} // namespace

// The learned patterns' files: their format, what is read and what is
// skipped, uses and promotions counted once each even when they overlap.
class WorkflowPatternStoreTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this slot first and then runs the test of the same name once for each row.
    void theHashKeepsCallOrderAndRepeats_data()
    {
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QString>("hash");
        // The sequence b, a, b must give b|a|b: sorting would give a|b|b, and dropping repeats
        // would give b|a.
        QTest::newRow("repeats kept, order kept") << QStringList{u"b"_s, u"a"_s, u"b"_s} << u"b|a|b"_s;
        QTest::newRow("no steps") << QStringList{} << QString();
        QTest::newRow("one way") << QStringList{u"web_search"_s, u"files_read"_s} << u"web_search|files_read"_s;
        QTest::newRow("the other way") << QStringList{u"files_read"_s, u"web_search"_s} << u"files_read|web_search"_s;
    }

    void theHashKeepsCallOrderAndRepeats()
    {
        QFETCH(QStringList, tools);
        QFETCH(QString, hash);
        QCOMPARE(WorkflowPattern::computeSimilarityHash(workflowPatternOf(tools).toolSequence), hash);
    }

    void aSavedPatternReadsBackWithItsPromotionOnlyOnceMade()
    {
        WorkflowFolder folder;
        WorkflowPattern pattern = workflowPatternOf({u"web_search"_s, u"files_read"_s}, u"Fetch https://example.com/a"_s);
        awaitTask(folder.store->save(pattern));
        QCOMPARE(folder.files(), QStringList{pattern.id + u".json"_s});

        const JsonReadResult read = readJsonFile(folder.store->filePath(pattern.id));
        QVERIFY(read.ok());
        // QJsonObject returns its keys sorted, so the expected list is alphabetical.
        // promotedToSkillID is absent here because the key is written only once a promotion has
        // been made.
        QCOMPARE(read.value.toObject().keys(),
                 (QStringList{u"createdAt"_s, u"id"_s, u"intentSummary"_s, u"lastUsedAt"_s, u"promptExemplar"_s,
                              u"similarityHash"_s, u"toolSequence"_s, u"usageCount"_s}));
        QCOMPARE(read.value[u"toolSequence"_s][0].toObject().keys(),
                 (QStringList{u"description"_s, u"order"_s, u"toolName"_s}));

        // A new store (the next launch) reads what the first wrote.
        WorkflowPatternStore again(folder.workflows());
        QCOMPARE(awaitTask(again.load(pattern.id)), pattern);
        awaitTask(again.markPromoted(pattern.id, u"SKILL-1"_s));
        pattern.promotedToSkillID = u"SKILL-1"_s;
        QCOMPARE(awaitTask(WorkflowPatternStore(folder.workflows()).load(pattern.id)), pattern);
        QCOMPARE(readJsonFile(folder.store->filePath(pattern.id)).value[u"promotedToSkillID"_s].toString(), u"SKILL-1"_s);
    }

    void onlyWholePatternFilesNamedByTheirUuidAreRead()
    {
        WorkflowFolder folder;
        const WorkflowPattern good = workflowPatternOf({u"a"_s, u"b"_s});
        writeRaw(folder.store->filePath(good.id), patternBytes(good));

        // Differs from a good file only in the fractional seconds of createdAt, which are enough
        // to make the whole pattern unreadable.
        WorkflowPattern fractional = workflowPatternOf({u"a"_s, u"b"_s});
        QJsonObject fractionalJson = fractional.toJson();
        fractionalJson[u"createdAt"_s] = u"2025-03-01T09:30:00.250Z"_s;
        writeRaw(folder.store->filePath(fractional.id), QJsonDocument(fractionalJson).toJson());

        // Every pattern in this test has the steps a and b, so a file accepted by mistake would
        // show up as an extra entry in both the full list and the a|b lookup.
        const WorkflowPattern hidden = workflowPatternOf({u"a"_s, u"b"_s});
        writeRaw(folder.workflows() + u"/."_s + hidden.id + u".json"_s, patternBytes(hidden));
        const WorkflowPattern upper = workflowPatternOf({u"a"_s, u"b"_s});
        writeRaw(folder.workflows() + u"/"_s + upper.id + u".JSON"_s, patternBytes(upper));
        const WorkflowPattern otherExtension = workflowPatternOf({u"a"_s, u"b"_s});
        writeRaw(folder.workflows() + u"/"_s + otherExtension.id + u".txt"_s, patternBytes(otherExtension));
        // A file whose name is not its pattern's, and one that is no pattern.
        const WorkflowPattern misnamed = workflowPatternOf({u"a"_s, u"b"_s});
        writeRaw(folder.workflows() + u"/notes.json"_s, patternBytes(misnamed));
        // The name is a valid UUID, so it is the cut-off JSON that must get this file skipped.
        writeRaw(folder.store->filePath(uuidText(QUuid::createUuid())), "{\"id\": ");

        QCOMPARE(folder.patterns(), QList<WorkflowPattern>{good});
        QCOMPARE(awaitTask(folder.store->findByHash(u"a|b"_s)), QList<WorkflowPattern>{good});
        QCOMPARE(awaitTask(folder.store->findByHash(u"b|a"_s)), QList<WorkflowPattern>{});
        QCOMPARE(awaitTask(folder.store->load(fractional.id)), std::nullopt);
        // Only UUIDs name a pattern: never a path, never another file.
        QCOMPARE(awaitTask(folder.store->load(u"notes"_s)), std::nullopt);
        // An id holding a path is refused even though it ends in the UUID of a stored pattern.
        QCOMPARE(awaitTask(folder.store->load(u"../Workflows/"_s + good.id)), std::nullopt);
        // Ids match whatever the case of their letters.
        QCOMPARE(awaitTask(folder.store->load(good.id.toLower())), good);
        WorkflowPattern escaping = workflowPatternOf({u"a"_s, u"b"_s});
        escaping.id = u"../escape"_s;
        // Saving must throw, not quietly skip, and the next check shows that nothing was written
        // outside the pattern folder.
        QVERIFY_THROWS_EXCEPTION(WorkflowPatternStoreError, awaitTask(folder.store->save(escaping)));
        QVERIFY(!QFile::exists(folder.folder.filePath(u"v2/escape.json"_s)));
    }

    void lookupsComeFromMemoryWhileOneIdIsReadAfresh()
    {
        WorkflowFolder folder;
        const WorkflowPattern pattern = workflowPatternOf({u"a"_s, u"b"_s});
        awaitTask(folder.store->save(pattern));
        QCOMPARE(awaitTask(folder.store->findByHash(u"a|b"_s)).size(), 1);

        // Lookups by hash do not read the folder again...
        writeRaw(folder.store->filePath(pattern.id), "spoiled");
        QCOMPARE(awaitTask(folder.store->findByHash(u"a|b"_s)).size(), 1);
        // ...a read of the pattern itself does, and drops what no longer reads.
        QCOMPARE(awaitTask(folder.store->recordUse(pattern.id)), std::nullopt);
        QCOMPARE(awaitTask(folder.store->findByHash(u"a|b"_s)), QList<WorkflowPattern>{});
        // Seven bytes is the length of "spoiled": the failed recordUse left the file as it found
        // it.
        QCOMPARE(QFile(folder.store->filePath(pattern.id)).size(), qint64(7));

        // Saving over a file that does not read keeps a copy of it aside.
        awaitTask(folder.store->save(pattern));
        QCOMPARE(awaitTask(folder.store->load(pattern.id)), pattern);
        const QStringList files = folder.files();
        // The two files are the newly saved pattern and the copy of the spoiled one.
        QCOMPARE(files.size(), 2);
        // value(0) yields an empty name when nothing matches, so a missing copy fails the open
        // check below instead of indexing out of range.
        QFile aside(folder.workflows() + u"/"_s + files.filter(u".undecodable-"_s).value(0));
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), QByteArray("spoiled"));
    }

    void usesAreCountedOnTheFileAndOnlyForStoredPatterns()
    {
        WorkflowFolder folder;
        // Recording a use or a promotion for an unknown id does nothing: no error, and no file
        // created.
        QCOMPARE(awaitTask(folder.store->recordUse(uuidText(QUuid::createUuid()))), std::nullopt);
        awaitTask(folder.store->markPromoted(uuidText(QUuid::createUuid()), u"S"_s));
        QVERIFY(folder.files().isEmpty());

        WorkflowPattern pattern = workflowPatternOf({u"a"_s, u"b"_s});
        // Starting from 2 shows that the use is added to the stored count, giving 3, and does not
        // restart it.
        pattern.usageCount = 2;
        awaitTask(folder.store->save(pattern));
        const std::optional<WorkflowPattern> used = awaitTask(folder.store->recordUse(pattern.id));
        QVERIFY(used);
        QCOMPARE(used->usageCount, 3);
        QVERIFY(used->lastUsedAt > pattern.lastUsedAt);
        QCOMPARE(used->createdAt, pattern.createdAt);
        // A fresh store sees the same count and time, so the use reached the file.
        QCOMPARE(awaitTask(WorkflowPatternStore(folder.workflows()).load(pattern.id)), used);
    }

    void overlappingRecordingsOfOneSequenceMakeOnePattern()
    {
        WorkflowFolder folder;
        // Two turns that end together: both start before either is done.
        QCoro::Task<std::optional<WorkflowPatternStore::Recorded>> first =
            folder.store->recordOrCreate(workflowPatternOf({u"a"_s, u"b"_s}));
        // QCoro tasks start running when called, so this one begins before the first has been
        // awaited.
        QCoro::Task<std::optional<WorkflowPatternStore::Recorded>> second =
            folder.store->recordOrCreate(workflowPatternOf({u"a"_s, u"b"_s}));
        std::vector<QCoro::Task<std::optional<WorkflowPattern>>> uses;
        const std::optional<WorkflowPatternStore::Recorded> one = awaitTask(std::move(first));
        // The uses are started without waiting, so they can overlap each other and whatever
        // remains of the second recording.
        for (int i = 0; i < 5; ++i)
            uses.push_back(folder.store->recordUse(one->pattern.id));
        const std::optional<WorkflowPatternStore::Recorded> two = awaitTask(std::move(second));
        // All uses must finish before the count is read below.
        for (auto& use : uses)
            awaitTask(std::move(use));
        QVERIFY(one && one->created);
        QVERIFY(two && !two->created);
        // The recording that created nothing hands back the pattern the other one made, not the
        // one it was given.
        QCOMPARE(two->pattern.id, one->pattern.id);
        QCOMPARE(folder.files().size(), 1);
        // Two recordings and five uses make 7; a lost update between overlapping writes would
        // leave fewer.
        QCOMPARE(folder.patterns().value(0).usageCount, 7);
    }

    void aPatternIsClaimedForOnePromotionAtATime()
    {
        WorkflowFolder folder;
        const WorkflowPattern pattern = workflowPatternOf({u"a"_s, u"b"_s});
        QVERIFY(!awaitTask(folder.store->beginPromotion(pattern.id)));  // not stored
        awaitTask(folder.store->save(pattern));
        QVERIFY(awaitTask(folder.store->beginPromotion(pattern.id)));
        // The claim is held whatever the case of the id, so another spelling cannot take it a
        // second time.
        QVERIFY(!awaitTask(folder.store->beginPromotion(pattern.id.toLower())));
        // Ending a promotion without marking the pattern promoted releases the claim, so a later
        // attempt can take it again.
        awaitTask(folder.store->endPromotion(pattern.id));
        QVERIFY(awaitTask(folder.store->beginPromotion(pattern.id)));
        awaitTask(folder.store->markPromoted(pattern.id, u"S"_s));
        QVERIFY(!awaitTask(folder.store->beginPromotion(pattern.id)));  // promoted
    }
};

// Because a Q_OBJECT class is defined in this source file, its moc output has to be included here,
// after the class.
TOVIMBLE_TEST(WorkflowPatternStoreTest)
#include "WorkflowPatternStoreTest.moc"
