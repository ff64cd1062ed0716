/*
 * Checks that memory records, entities, edges and embedding blobs survive the way to their stored
 * form and back. The plain conversions, floats to bytes and enumerators to names, run without a
 * database; the other tests go through the graph store on a fresh fixture. Raw SQL steps in where
 * a row is needed that typed calls cannot express, such as one with an unknown type. The rule
 * behind several tests is that a row which cannot be decoded is left out of the results and does
 * not fail the whole fetch.
 */
#include "MemoryTestSupport.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QTest>
#include <QTimeZone>

#include <cstring>

class MemoryRecordsTest : public QObject {
    Q_OBJECT

private slots:
    // Supplies the rows for the function of the same name without _data, which Qt Test runs once
    // for each row.
    void embeddingBlobsReadTheirWholeFloats_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("floats");
        QTest::newRow("empty") << 0 << 0;
        QTest::newRow("3 bytes") << 3 << 0;
        QTest::newRow("4 bytes") << 4 << 1;
        // Bytes after the last whole float are ignored: 6 / 4 gives 1, 10 / 4 gives 2, and 3 bytes
        // give none.
        QTest::newRow("6 bytes") << 6 << 1;
        QTest::newRow("10 bytes") << 10 << 2;
        QTest::newRow("16 bytes") << 16 << 4;
    }
    void embeddingBlobsReadTheirWholeFloats()
    {
        QFETCH(int, bytes);
        QFETCH(int, floats);
        VectorRecord record;
        record.embedding = QByteArray(bytes, '\x01');
        record.dimensions = 99;  // never consulted
        QCOMPARE(record.embeddingVector().size(), floats);
    }

    void vectorsRoundTripBitForBitInLittleEndian()
    {
        // Values that a careless conversion would change: the sign of negative zero, the largest
        // float, the smallest normal one, and 0.1, which has no exact binary form.
        const QList<float> vector{1.0f, -0.0f, 3.4028235e38f, 1.17549435e-38f, 0.1f};
        const QByteArray blob = embeddingBlob(vector);
        QCOMPARE(blob.size(), 20);
        QCOMPARE(blob.left(4), QByteArray::fromHex("0000803f"));  // 1.0f, little-endian
        const QList<float> back = embeddingFloats(blob);
        // Compares bytes because == holds -0.0 and 0.0 equal and would miss a lost sign. Five
        // floats take 20 bytes.
        QCOMPARE(std::memcmp(back.constData(), vector.constData(), 20), 0);
    }

    void enumerationsMatchTheirCaseNamesExactly()
    {
        // Parsing accepts the exact name only. A capital letter, an underscore spelling or a
        // leading space gives nullopt, not a near match.
        QVERIFY(memoryTypeFromString(u"semantic") == MemoryType::semantic);
        QVERIFY(!memoryTypeFromString(u"Semantic"));
        QVERIFY(!edgeTypeFromString(u"reports_to"));
        QVERIFY(edgeTypeFromString(u"reportsTo") == EdgeType::reportsTo);
        QVERIFY(!sensitivityTierFromString(u" standard"));
        // The counts pin the lists that the loops below walk. An entry dropped from a list would
        // otherwise just shorten its loop and go unnoticed.
        QCOMPARE(allEdgeTypes().size(), size_t(17));
        QCOMPARE(allEntityTypes().size(), size_t(9));
        for (const EdgeType type : allEdgeTypes())
            QVERIFY(edgeTypeFromString(toString(type)) == type);
        for (const EntityType type : allEntityTypes())
            QVERIFY(entityTypeFromString(toString(type)) == type);
    }

    void aRowWrittenWithOnlyTheRequiredColumnsTakesTheDefaults()
    {
        MemoryDatabaseFixture f;
        f.exec(QStringLiteral("INSERT INTO memories (id, type, content, confidence, source, createdAt, lastAccessed, "
                              "lastUpdated) VALUES ('M1', 'semantic', 'x', 0.5, 'explicitStatement', "
                              "'2025-03-01 14:05:09.250', '2025-03-01 14:05:09.250', '2025-03-01 14:05:09.250')"));
        const std::optional<MemoryRecord> record = f.graph->fetchMemory(QStringLiteral("M1"));
        QVERIFY(record);
        QVERIFY(record->sensitivity == SensitivityTier::standard);
        QCOMPARE(record->decayRate, 1.0);
        QCOMPARE(record->isPinned, false);
        QCOMPARE(record->accessCount, 0);
        QVERIFY(!record->conversationID && !record->metadata);
        // The stored text names no time zone, so it has to be read as UTC. Taken as local time it
        // would be off by the machine's offset.
        QCOMPARE(record->lastAccessed,
                 QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 250), QTimeZone::utc()));
    }

    void aRecordReadsBackEqualAndDatesSortAsText()
    {
        MemoryDatabaseFixture f;
        MemoryRecord record = makeMemory(QStringLiteral("Lives in Lyon"),
                                         MemoryType::episodic,
                                         QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 250), QTimeZone::utc()));
        // The optional fields are filled and the sensitivity is moved off its default, so a column
        // forgotten in the save or the fetch shows up as a difference.
        record.conversationID = QStringLiteral("C1");
        record.metadata = QStringLiteral("{\"date\":\"2024-05-01\"}");
        record.sensitivity = SensitivityTier::sensitive;
        f.graph->saveMemory(record);
        QCOMPARE(f.graph->fetchMemory(record.id), record);
        const QString stored = f.pool().read([&](SqliteDatabase& db) {
            SqliteStatement s = db.prepare(QStringLiteral("SELECT lastAccessed FROM memories"));
            s.step();
            return s.text(0);
        });
        // Fixed widths from year down to milliseconds make text order the same as time order, so
        // SQL can compare and sort the column as it stands.
        QCOMPARE(stored, QStringLiteral("2025-03-01 14:05:09.250"));

        // Guards the equality used above: an operator that ignored accessCount would let a lost
        // count pass.
        MemoryRecord other = record;
        other.accessCount += 1;
        QVERIFY(!(other == record));
    }

    // One row with a value the program does not know (written by a newer
    // version, or by hand) must cost only that row, not every fetch that
    // meets it: retrieval and ingestion both read through these fetches.
    void aRowThatDoesNotDecodeIsSkippedAndLogged_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        QTest::newRow("unknown type") << "type" << "Semantic";
        QTest::newRow("unknown source") << "source" << "gossip";
        QTest::newRow("unknown sensitivity") << "sensitivity" << "secret";
        QTest::newRow("unreadable date") << "lastAccessed" << "yesterday";
    }
    void aRowThatDoesNotDecodeIsSkippedAndLogged()
    {
        QFETCH(QString, column);
        QFETCH(QString, value);
        MemoryDatabaseFixture f;
        // Both contents mention Acme, so a single hit in the search below comes from skipping the
        // bad row and not from the search text.
        const MemoryRecord good = makeMemory(QStringLiteral("Works at Acme"));
        const MemoryRecord bad = makeMemory(QStringLiteral("Acme moved offices"));
        f.graph->saveMemory(good);
        f.graph->saveMemory(bad);
        f.pool().write([&](SqliteDatabase& db) {
            // A column name cannot be bound as a parameter, so it is placed in the SQL text; it
            // comes from the fixed test rows. The value and the id are bound.
            SqliteStatement s = db.prepare(QStringLiteral("UPDATE memories SET %1 = ? WHERE id = ?").arg(column));
            s.bindAll(value, bad.id);
            s.run();
        });

        LogCapture log;
        const QList<MemoryRecord> recent = f.graph->recentMemories(std::nullopt, 10);
        QCOMPARE(recent.size(), 1);
        QCOMPARE(recent.first().id, good.id);
        QCOMPARE(f.graph->memoriesMentioning(QStringLiteral("Acme"), 10).size(), 1);
        QVERIFY(!f.graph->fetchMemory(bad.id));
        // Three fetches meet the bad row: recentMemories, memoriesMentioning and fetchMemory. Each
        // has to log it at least once, hence 3 or more.
        QVERIFY(log.count(QStringLiteral("com.tovimble.app.storage"), QStringLiteral("MemoryGraphStore: skipped")) >= 3);
    }

    void anEntityRowOfAnUnknownTypeIsSkippedByLookupsAndTraversals()
    {
        MemoryDatabaseFixture f;
        // All three names begin with Ann, so the lookup would return 3 if the type of the last one
        // stayed readable.
        const GraphEntity ann = makeEntity(QStringLiteral("Ann"));
        const GraphEntity acme = makeEntity(QStringLiteral("Annex Corp"), EntityType::company);
        const GraphEntity odd = makeEntity(QStringLiteral("Annual report"), EntityType::document);
        for (const GraphEntity& e : {ann, acme, odd})
            f.graph->saveEntity(e);
        f.graph->reinforceEdge(ann.id, acme.id, EdgeType::worksAt, 0.9);
        f.graph->reinforceEdge(ann.id, odd.id, EdgeType::owns, 0.9);
        // Done after the edges are written, so the entity is still linked to Ann when its type
        // becomes unknown.
        f.exec(QStringLiteral("UPDATE entities SET type = 'organisation' WHERE name = 'Annual report'"));

        LogCapture log;
        QCOMPARE(f.graph->findEntities(QStringLiteral("Ann")).size(), 2);
        // Both edges were given 0.9, so it is the unreadable type and not a weaker link that keeps
        // the third entity out.
        const QList<TraversalResult> reached = f.graph->traverse(ann.id, 1, 0.1);
        QCOMPARE(reached.size(), 1);
        QCOMPARE(reached.first().entity.id, acme.id);
    }

    void deletingAnEntityDeletesItsEdges()
    {
        MemoryDatabaseFixture f;
        const GraphEntity a = makeEntity(QStringLiteral("A"));
        const GraphEntity b = makeEntity(QStringLiteral("B"));
        const GraphEntity c = makeEntity(QStringLiteral("C"));
        for (const GraphEntity& e : {a, b, c})
            f.graph->saveEntity(e);
        // Two edges leave A and one arrives at it, so the cleanup has to look at both ends. All
        // three touch A, which is why none may remain.
        f.graph->reinforceEdge(a.id, b.id, EdgeType::knows, 0.5);
        f.graph->reinforceEdge(c.id, a.id, EdgeType::knows, 0.5);
        f.graph->reinforceEdge(a.id, c.id, EdgeType::manages, 0.5);
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM edges")), 3);
        // Deletes the entity row alone, with plain SQL. The edges therefore have to be removed by
        // the database itself and not by code in the store.
        f.pool().write([&](SqliteDatabase& db) {
            SqliteStatement s = db.prepare(QStringLiteral("DELETE FROM entities WHERE id = ?"));
            s.bindAll(a.id);
            s.run();
        });
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM edges")), 0);
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM clusters")), 0);
    }
};

TOVIMBLE_TEST(MemoryRecordsTest)
#include "MemoryRecordsTest.moc"
