#include "MemoryTestSupport.h"

#include "TestRegistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class MemoryGraphStoreTest : public QObject {
    Q_OBJECT

    static QJsonObject storedAttributes(MemoryDatabaseFixture& f, const QString& id)
    {
        return f.pool().read([&](SqliteDatabase& db) {
            SqliteStatement s = db.prepare(QStringLiteral("SELECT attributes FROM entities WHERE id = ?"));
            s.bindAll(id);
            s.step();
            return QJsonDocument::fromJson(s.text(0).toUtf8()).object();
        });
    }

private slots:
    void entityNamesMatchAsEscapedSubstrings()
    {
        MemoryDatabaseFixture f;
        for (const char* name : {"Alice Smith", "my_app", "myXapp", "100% Juice", "100X Juice"})
            f.graph->saveEntity(makeEntity(QString::fromUtf8(name), EntityType::project));
        QCOMPARE(f.graph->findEntities(QStringLiteral("alice")).size(), 1);
        const QList<GraphEntity> app = f.graph->findEntities(QStringLiteral("my_app"));
        QCOMPARE(app.size(), 1);
        QCOMPARE(app.first().name, QStringLiteral("my_app"));
        QCOMPARE(f.graph->findEntities(QStringLiteral("100%")).size(), 1);
        QCOMPARE(f.graph->findEntities(QString()).size(), 5);
        QCOMPARE(f.graph->findEntities(QStringLiteral("alice"), EntityType::person).size(), 0);
    }

    void wholeNameLookupNeverMatchesALongerName_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("searched");
        QTest::addColumn<bool>("matches");
        QTest::newRow("prefix of a longer name") << "Annabel" << "Ann" << false;
        QTest::newRow("inside a longer name") << "Joanna" << "Ann" << false;
        QTest::newRow("letter case") << "Ann" << "ANN" << true;
        QTest::newRow("accents") << "Zoë" << "Zoe" << true;
        QTest::newRow("inner spacing") << "Ann  Lee" << "Ann Lee" << true;
        QTest::newRow("surrounding punctuation") << "Berlin" << "Berlin," << true;
        QTest::newRow("other name") << "Bob" << "Ann" << false;
    }
    void wholeNameLookupNeverMatchesALongerName()
    {
        QFETCH(QString, stored);
        QFETCH(QString, searched);
        QFETCH(bool, matches);
        MemoryDatabaseFixture f;
        f.graph->saveEntity(makeEntity(stored));
        QCOMPARE(f.graph->findEntitiesNamed(searched, EntityType::person).size(), matches ? 1 : 0);
        QCOMPARE(f.graph->findEntitiesNamed(searched, EntityType::place).size(), 0);
    }

    void touchingAnEntityMergesItsAttributes()
    {
        MemoryDatabaseFixture f;
        GraphEntity entity = makeEntity(QStringLiteral("Ann"));
        entity.attributes = QStringLiteral("{\"role\":\"dev\",\"team\":\"core\"}");
        entity.lastAccessed = entity.lastUpdated = QDateTime::currentDateTimeUtc().addDays(-3);
        f.graph->saveEntity(entity);
        f.graph->touchEntity(entity.id, QHash<QString, QString>{{QStringLiteral("role"), QStringLiteral("lead")}});
        QCOMPARE(storedAttributes(f, entity.id),
                 (QJsonObject{{QStringLiteral("role"), QStringLiteral("lead")}, {QStringLiteral("team"), QStringLiteral("core")}}));
        const GraphEntity touched = f.graph->findEntities(QStringLiteral("Ann")).first();
        QVERIFY(touched.lastAccessed > entity.lastAccessed);
        QCOMPARE(touched.lastAccessed, touched.lastUpdated);

        f.exec(QStringLiteral("UPDATE entities SET attributes = 'not json'"));
        f.graph->touchEntity(entity.id, QHash<QString, QString>{{QStringLiteral("a"), QStringLiteral("1")}});
        QCOMPARE(storedAttributes(f, entity.id), (QJsonObject{{QStringLiteral("a"), QStringLiteral("1")}}));

        f.exec(QStringLiteral("UPDATE entities SET attributes = NULL"));
        f.graph->touchEntity(entity.id);
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM entities WHERE attributes IS NULL")), 1);
        f.graph->touchEntity(entity.id, QHash<QString, QString>());
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM entities WHERE attributes = '{}'")), 1);
    }

    void reinforcingRaisesStrengthToOne()
    {
        MemoryDatabaseFixture f;
        const GraphEntity a = makeEntity(QStringLiteral("A"));
        const GraphEntity b = makeEntity(QStringLiteral("B"));
        f.graph->saveEntity(a);
        f.graph->saveEntity(b);
        const auto strength = [&] {
            return f.pool().read([&](SqliteDatabase& db) {
                SqliteStatement s = db.prepare(QStringLiteral("SELECT strength, decayRate FROM edges"));
                s.step();
                return std::pair(s.real(0), s.real(1));
            });
        };
        f.graph->reinforceEdge(a.id, b.id, EdgeType::worksOn, 0.8);
        QCOMPARE(strength(), std::pair(0.8, 1.0));
        f.graph->reinforceEdge(a.id, b.id, EdgeType::worksOn, 0.1);
        QVERIFY(qFuzzyCompare(strength().first, 0.9));
        f.graph->reinforceEdge(a.id, b.id, EdgeType::worksOn, 0.1);
        f.graph->reinforceEdge(a.id, b.id, EdgeType::worksOn, 0.1);
        QCOMPARE(strength().first, 1.0);
        f.graph->reinforceEdge(b.id, a.id, EdgeType::worksOn, 0.5);
        QCOMPARE(f.count(QStringLiteral("SELECT COUNT(*) FROM edges")), 2);
        QVERIFY_THROWS_EXCEPTION(SqliteError, f.graph->reinforceEdge(a.id, QStringLiteral("nobody"), EdgeType::knows, 0.5));
    }

    void traversalFollowsEdgesBothWaysAbovePathStrength()
    {
        MemoryDatabaseFixture f;
        const GraphEntity a = makeEntity(QStringLiteral("A"));
        const GraphEntity b = makeEntity(QStringLiteral("B"));
        const GraphEntity c = makeEntity(QStringLiteral("C"));
        for (const GraphEntity& e : {a, b, c})
            f.graph->saveEntity(e);
        f.graph->reinforceEdge(a.id, b.id, EdgeType::knows, 0.5);
        f.graph->reinforceEdge(b.id, c.id, EdgeType::knows, 0.3);

        QList<TraversalResult> fromA = f.graph->traverse(a.id, 2, 0.2);
        QCOMPARE(fromA.size(), 1);
        QCOMPARE(fromA.first().entity.id, b.id);
        QCOMPARE(fromA.first().depth, 1);
        QCOMPARE(fromA.first().pathStrength, 0.5);
        QList<TraversalResult> fromC = f.graph->traverse(c.id, 2, 0.2);
        QCOMPARE(fromC.size(), 1);
        QCOMPARE(fromC.first().entity.id, b.id);
        QVERIFY(f.graph->traverse(a.id, 0, 0.0).isEmpty());

        MemoryDatabaseFixture g;
        const GraphEntity x = makeEntity(QStringLiteral("X"));
        const GraphEntity y = makeEntity(QStringLiteral("Y"));
        g.graph->saveEntity(x);
        g.graph->saveEntity(y);
        g.graph->reinforceEdge(x.id, y.id, EdgeType::knows, 0.9);
        const QList<TraversalResult> loops = g.graph->traverse(x.id, 3, 0.1);
        QCOMPARE(loops.size(), 2);
        QCOMPARE(loops.at(0).depth, 1);
        QCOMPARE(loops.at(1).depth, 3);
        QVERIFY(qAbs(loops.at(1).pathStrength - 0.729) < 1e-9);
    }

    void touchingAMemoryCountsEachUse()
    {
        MemoryDatabaseFixture f;
        MemoryRecord old = makeMemory(QStringLiteral("old"), MemoryType::semantic,
                                      QDateTime::currentDateTimeUtc().addDays(-10));
        MemoryRecord fresh = makeMemory(QStringLiteral("fresh"), MemoryType::episodic,
                                        QDateTime::currentDateTimeUtc().addSecs(-60));
        f.graph->saveMemory(old);
        f.graph->saveMemory(fresh);
        QCOMPARE(f.graph->recentMemories(std::nullopt, 5).first().id, fresh.id);
        QCOMPARE(f.graph->recentMemories(MemoryType::semantic, 5).size(), 1);
        f.graph->touchMemory(old.id);
        f.graph->touchMemory(old.id);
        f.graph->touchMemory(QStringLiteral("missing"));
        const MemoryRecord touched = *f.graph->fetchMemory(old.id);
        QCOMPARE(touched.accessCount, 2);
        QCOMPARE(f.graph->recentMemories(std::nullopt, 1).first().id, old.id);
    }
};

TOVIMBLE_TEST(MemoryGraphStoreTest)
#include "MemoryGraphStoreTest.moc"
