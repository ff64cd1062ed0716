/*
 * Exercises the namespaced key-value store and the vector index against a database fixture, with a
 * fresh one for each test that needs it, so no rows carry over between tests. Most tests write
 * through the store under test and then look twice: through the store's own reads, which may be
 * answered from memory, and with SQL counts on the table. Where the two could differ, a second
 * store is built on the same database and starts with nothing in memory; for vectors it then runs
 * loadIndex to take in the rows. The last test checks the local embedder by itself.
 */
#include "MemoryTestSupport.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QTest>

#include <thread>

namespace {

// An embedding provider whose vectors the test chooses.
class FixedEmbedder final : public EmbeddingProvider {
public:
    // Left empty by the one test that uses this class, so each embed call there returns nullopt.
    QHash<QString, QList<float>> vectors;
    QString modelName() const override { return QStringLiteral("fixed"); }
    std::optional<QList<float>> embed(const QString& text) override
    {
        // QHash::value would give an empty list for an unknown text, and that would pass for a
        // successful embedding, so absence is tested first.
        if (!vectors.contains(text))
            return std::nullopt;
        return vectors.value(text);
    }
};

} // namespace

// Q_OBJECT in a source file makes moc write a .moc file, which has to be included at the end, once
// the class is complete.
class MemoryKVAndVectorStoreTest : public QObject {
    Q_OBJECT

private slots:
    void kvValuesReadThroughTheCache()
    {
        MemoryDatabaseFixture f;
        QVERIFY(!f.kv->value(QStringLiteral("ns"), QStringLiteral("k")));
        // An absent value is not cached: a row written behind the store's
        // back is found by the next read.
        f.exec(QStringLiteral("INSERT INTO kv_store VALUES ('ns:k', 'ns', 'v0', '2025-01-01 00:00:00.000')"));
        QCOMPARE(f.kv->value(QStringLiteral("ns"), QStringLiteral("k")), QStringLiteral("v0"));

        // Two writes to one pair must end as one row. The count of 1 and the value v2 show that
        // they replaced each other and also the row inserted by hand.
        f.kv->setValue(QStringLiteral("ns"), QStringLiteral("k"), QStringLiteral("v1"));
        f.kv->setValue(QStringLiteral("ns"), QStringLiteral("k"), QStringLiteral("v2"));
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM kv_store")), 1);
        // The dates are compared as text, which works because they run from year to milliseconds
        // in fixed widths. The row inserted above carries the start of 2025, so a greater stamp
        // proves that overwriting refreshes updatedAt too.
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM kv_store WHERE value = 'v2' AND updatedAt > "
                                        "'2025-01-01 00:00:00.000'")),
                 1);
        // Keys come back without their namespace: k, not the ns:k that the row holds.
        QCOMPARE(f.kv->allValues(QStringLiteral("ns")), (QHash<QString, QString>{{QStringLiteral("k"), QStringLiteral("v2")}}));
        // The delete has to clear the row and the cached value, or the read at the end would still
        // answer v2. The second delete names a key without a row and must do no harm.
        f.kv->deleteValue(QStringLiteral("ns"), QStringLiteral("k"));
        f.kv->deleteValue(QStringLiteral("ns"), QStringLiteral("never"));
        QVERIFY(!f.kv->value(QStringLiteral("ns"), QStringLiteral("k")));
    }

    // "a:b" + "c" and "a" + "b:c" used to share the row "a:b:c", so one
    // caller's value overwrote the other's.
    void differentPairsNeverShareARow()
    {
        MemoryDatabaseFixture f;
        f.kv->setValue(QStringLiteral("a:b"), QStringLiteral("c"), QStringLiteral("first"));
        f.kv->setValue(QStringLiteral("a"), QStringLiteral("b:c"), QStringLiteral("second"));
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM kv_store")), 2);
        MemoryKVStore fresh(f.database);  // an empty cache reads the table
        QCOMPARE(fresh.value(QStringLiteral("a:b"), QStringLiteral("c")), QStringLiteral("first"));
        QCOMPARE(fresh.value(QStringLiteral("a"), QStringLiteral("b:c")), QStringLiteral("second"));
        // A namespace that begins another one must not pick up its rows. Listing a gives b:c
        // alone, and the entry of a:b stays out although its name also starts with a.
        QCOMPARE(fresh.allValues(QStringLiteral("a")),
                 (QHash<QString, QString>{{QStringLiteral("b:c"), QStringLiteral("second")}}));
        QCOMPARE(fresh.allValues(QStringLiteral("a:b")),
                 (QHash<QString, QString>{{QStringLiteral("c"), QStringLiteral("first")}}));
        // The namespaces in use keep the plain "namespace:key" form.
        QCOMPARE(MemoryKVStore::storageKey(QStringLiteral("vm_file_chunks"), QStringLiteral("vmfc:/a#1")),
                 QStringLiteral("vm_file_chunks:vmfc:/a#1"));
    }

    // A write that fails used to leave its value in the cache, so reads
    // answered a value the table never held.
    void aFailedWriteLeavesTheCacheWithTheStoredValue()
    {
        MemoryDatabaseFixture f;
        f.kv->setValue(QStringLiteral("ns"), QStringLiteral("k"), QStringLiteral("stored"));
        // The row exists by now, so the next write to this pair reaches the table as an update and
        // meets the trigger. RAISE(ABORT) undoes that statement and leaves the old value in the
        // row.
        f.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON kv_store BEGIN SELECT RAISE(ABORT, 'refused'); END"));
        // Created before the failing write, so that the message it causes is counted.
        LogCapture log;
        f.kv->setValue(QStringLiteral("ns"), QStringLiteral("k"), QStringLiteral("lost"));
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("KV write failed: ")), 1);
        QCOMPARE(f.kv->value(QStringLiteral("ns"), QStringLiteral("k")), QStringLiteral("stored"));
    }

    // Indexing the same source and type twice leaves one vector, made from the later text.
    // Searching with that text's own vector tells which one survived: a vector compared with
    // itself has a cosine of 1, and 0.999 leaves room for float rounding.
    void vectorsOfOneSourceAndTypeReplaceEachOther()
    {
        MemoryDatabaseFixture f;
        f.vectors->index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("first text about cats"));
        f.vectors->index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("second text about dogs"));
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors")), 1);
        const QList<float> dogs = *f.vectors->embed(QStringLiteral("second text about dogs"));
        const QList<VectorSearchResult> hits = f.vectors->search(dogs, 5);
        QCOMPARE(hits.size(), 1);
        QVERIFY(hits.first().similarity > 0.999);
        // A float takes 4 bytes in the blob, so 384 dimensions make 384 * 4 = 1536 bytes.
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors WHERE embeddingModel = "
                                        "'tovimble_local_hash_384' AND dimensions = 384 AND length(embedding) = 1536")),
                 1);
    }

    // The index used to be keyed by source id alone: a memory and an entity
    // with one id overwrote each other's vector, so a search for the first
    // type lost that source.
    void oneSourceIdKeepsAVectorPerType()
    {
        MemoryDatabaseFixture f;
        f.vectors->index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("prefers green tea"));
        f.vectors->index(QStringLiteral("S"), QStringLiteral("entity"), QStringLiteral("Acme: company, Lyon"));
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors")), 2);
        const QList<float> tea = *f.vectors->embed(QStringLiteral("prefers green tea"));
        // The entity was indexed later under the same id, so finding the memory at full similarity
        // shows that its vector was not replaced. Without the type filter both vectors are
        // candidates, hence the 2 below.
        const QList<VectorSearchResult> memories = f.vectors->search(tea, 5, QStringLiteral("memory"));
        QCOMPARE(memories.size(), 1);
        QVERIFY(memories.first().similarity > 0.999);
        QCOMPARE(f.vectors->search(tea, 5).size(), 2);
        QCOMPARE(f.vectors->search(tea, 5, QStringLiteral("entity")).first().sourceType, QStringLiteral("entity"));

        // The same after a restart, from the table.
        MemoryVectorStore reloaded(f.database, std::make_shared<LocalTextEmbedder>());
        reloaded.loadIndex();  // what the app runs on a worker at start
        QCOMPARE(reloaded.search(tea, 5, QStringLiteral("memory")).first().similarity, memories.first().similarity);

        // Takes the source id alone, so the memory vector and the entity vector go together, from
        // the searched index as well as from the table.
        f.vectors->deleteRows(QStringLiteral("S"));
        QVERIFY(f.vectors->search(tea, 5).isEmpty());
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors")), 0);
    }

    void searchScoresMismatchedAndZeroVectorsZero()
    {
        MemoryDatabaseFixture f;
        // Stores a chosen vector without an embedder, so that length and zeros can be set by hand.
        // The dimensions come from the vector itself and agree with the blob.
        const auto store = [&](const QString& id, const QString& type, const QList<float>& vector) {
            f.vectors->storeRecord(VectorRecord{newMemoryID(), id, type, embeddingBlob(vector), QStringLiteral("fixed"),
                                                vector.size(), QDateTime::currentDateTimeUtc()});
        };
        store(QStringLiteral("a"), QStringLiteral("skill"), {1, 0, 0});
        store(QStringLiteral("b"), QStringLiteral("skill"), {0, 0, 0});
        store(QStringLiteral("c"), QStringLiteral("workflow"), {0, 1, 0});
        // Four floats against stored vectors of three have no meaningful cosine. Such rows score 0
        // but are still returned, and the limit of 2 cuts the three candidates to two.
        const QList<VectorSearchResult> mismatched = f.vectors->search({1, 0, 0, 0}, 2);
        QCOMPARE(mismatched.size(), 2);
        for (const VectorSearchResult& hit : mismatched)
            QCOMPARE(hit.similarity, 0.0);
        // Vector a equals the query and comes first. Vector b has length zero, so dividing by it
        // would give NaN, which cannot be ranked; it must score 0. The workflow c is filtered out.
        const QList<VectorSearchResult> skills = f.vectors->search({1, 0, 0}, 10, QStringLiteral("skill"));
        QCOMPARE(skills.size(), 2);
        QCOMPARE(skills.first().sourceID, QStringLiteral("a"));
        QCOMPARE(skills.last().similarity, 0.0);
        // A limit of 0 returns nothing, and a limit above the number of rows returns just the
        // three there are.
        QVERIFY(f.vectors->search({1, 0, 0}, 0).isEmpty());
        QCOMPARE(f.vectors->search({1, 0, 0}, 10).size(), 3);
    }

    // An embedder that returns nullopt and a store with no embedder at all must end alike: index
    // returns without writing a row, so the count stays 0.
    void withoutAVectorNothingIsStored()
    {
        MemoryDatabaseFixture f;
        MemoryVectorStore store(f.database, std::make_shared<FixedEmbedder>());
        store.index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("unknown text"));
        MemoryVectorStore none(f.database, nullptr);
        QVERIFY(!none.embed(QStringLiteral("x")));
        none.index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("x"));
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors")), 0);
    }

    void aVectorRowThatDoesNotDecodeCostsOnlyItself()
    {
        MemoryDatabaseFixture f;
        f.vectors->index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("kept text"));
        // The blob is one whole float and agrees with the dimensions of 1, so the date is the only
        // thing wrong with this row. Loading has to drop it and still take in S.
        f.exec(QStringLiteral("INSERT INTO vectors VALUES ('V', 'T', 'memory', x'0000803f', 'm', 1, 'not a date')"));
        MemoryVectorStore reloaded(f.database, std::make_shared<LocalTextEmbedder>());
        reloaded.loadIndex();
        // A row of another length would still be returned with a score of 0, and the limit has
        // room for it, so a size of 1 proves that it was not loaded.
        QCOMPARE(reloaded.search(*reloaded.embed(QStringLiteral("kept text")), 5).size(), 1);
    }

    void loadingKeepsWhatWasStoredMeanwhile()
    {
        MemoryDatabaseFixture f;
        f.vectors->index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("old text about cats"));
        // A store that has not read the table yet takes a newer vector for
        // the same source; the load that follows must not put the old one back.
        MemoryVectorStore reopened(f.database, std::make_shared<LocalTextEmbedder>());
        reopened.index(QStringLiteral("S"), QStringLiteral("memory"), QStringLiteral("new text about dogs"));
        // Written through the other store, so reopened can learn of T only from the table. The
        // load therefore has to merge: keep the S already held in memory and add T.
        f.vectors->index(QStringLiteral("T"), QStringLiteral("memory"), QStringLiteral("another about birds"));
        reopened.loadIndex();
        // Gives -1 when S is not among the hits. If S were lost, both sides of the comparison
        // below would be -1 and the strict > would fail.
        const auto similarityOfS = [&](const QString& query) {
            for (const VectorSearchResult& hit : reopened.search(*reopened.embed(query), 5, QStringLiteral("memory")))
                if (hit.sourceID == QStringLiteral("S"))
                    return hit.similarity;
            return -1.0;
        };
        QVERIFY(similarityOfS(QStringLiteral("new text about dogs")) > similarityOfS(QStringLiteral("old text about cats")));
        QCOMPARE(reopened.search(*reopened.embed(QStringLiteral("another about birds")), 1).first().sourceID,
                 QStringLiteral("T"));
    }

    // One thread indexes while this one searches the same store, so both calls have to guard the
    // data they share.
    void searchesAndWritesRunTogether()
    {
        MemoryDatabaseFixture f;
        std::thread writer([&] {
            // The ids are i % 20, so 200 writes fall on 20 sources, ten each. Later ones replace
            // earlier ones, which is why 20 rows remain.
            for (int i = 0; i < 200; ++i)
                f.vectors->index(QString::number(i % 20), QStringLiteral("memory"), QStringLiteral("note %1 about tea").arg(i));
        });
        const QList<float> query = *f.vectors->embed(QStringLiteral("tea"));
        for (int i = 0; i < 200; ++i)
            QVERIFY(f.vectors->search(query, 5, QStringLiteral("memory")).size() <= 5);
        // The count has to wait for this, or it would run while rows are still being written.
        writer.join();
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM vectors")), 20);
    }

    void theLocalEmbedderIsDeterministicAndRanksSharedWords()
    {
        LocalTextEmbedder embedder;
        // Equal text must give equal vectors, because stored vectors are compared with ones
        // computed later, even after a restart.
        const QList<float> a = *embedder.embed(QStringLiteral("The user prefers dark mode in the editor"));
        QCOMPARE(*embedder.embed(QStringLiteral("The user prefers dark mode in the editor")), a);
        const float near = MemoryVectorStore::cosineSimilarity(a, *embedder.embed(QStringLiteral("Prefers dark mode")));
        const float far = MemoryVectorStore::cosineSimilarity(a, *embedder.embed(QStringLiteral("Flew to Lisbon in May")));
        // The short text shares prefers, dark and mode with the long one, which must lift the
        // cosine above 0.5. An unrelated sentence may land on either side of 0, so its absolute
        // value is checked.
        QVERIFY2(near > 0.5, qPrintable(QString::number(near)));
        QVERIFY2(qAbs(far) < 0.2, qPrintable(QString::number(far)));
        // Nothing but spaces and filler words leaves no word to embed, so the answer is nullopt
        // and not a vector of zeros.
        QVERIFY(!embedder.embed(QStringLiteral("  the of  ")));
    }
};

TOVIMBLE_TEST(MemoryKVAndVectorStoreTest)
#include "MemoryKVAndVectorStoreTest.moc"
