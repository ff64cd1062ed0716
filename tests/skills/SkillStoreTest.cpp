// The skill files on disk: the records' strict JSON, the version bump, the
// store's layout (category folders, the start-up filing of flat folders,
// versions and test files) and what it refuses to write or create.

#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "skills/SkillRecords.h"
#include "skills/SkillStore.h"
#include "storage/AgentDatabase.h"
#include "storage/SqlitePool.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "SkillTestSupport.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

SkillManifest storeTestManifest(const QString& name, const QString& description, QStringList keywords = {})
{
    return SkillManifest::create(name, description, u"When asked to "_s + description, std::move(keywords),
                                 SkillLineage::manual);
}


} // namespace

class SkillStoreTest : public QObject {
    Q_OBJECT

private slots:
    void theVersionBumpMovesOnlyThePatchNumber_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("bumped");
        QTest::newRow("new") << "1.0.0" << "1.0.1";
        QTest::newRow("no carry") << "2.5.9" << "2.5.10";
        QTest::newRow("empty pieces") << "1..2.3" << "1.2.4";
        QTest::newRow("trailing dot") << "1.2.3." << "1.2.4";
        QTest::newRow("leading zeros") << "01.02.03" << "1.2.4";
        QTest::newRow("plus sign") << "+1.2.3" << "1.2.4";
        QTest::newRow("word dropped") << "1.x.2.3" << "1.2.4";
        QTest::newRow("negative patch") << "1.2.-1" << "1.2.0";
        QTest::newRow("two numbers") << "1.2" << "1.2";
        QTest::newRow("four numbers") << "1.2.3.4" << "1.2.3.4";
        QTest::newRow("suffix") << "1.2.3-beta" << "1.2.3-beta";
        QTest::newRow("leading v") << "v1.2.3" << "v1.2.3";
        QTest::newRow("empty") << "" << "";
    }

    void theVersionBumpMovesOnlyThePatchNumber()
    {
        QFETCH(QString, version);
        QFETCH(QString, bumped);
        SkillManifest manifest = storeTestManifest(u"weekly-report"_s, u"Totals"_s);
        manifest.version = version;
        const QDateTime before = QDateTime::currentDateTimeUtc().addDays(-1);
        manifest.updatedAt = before;
        manifest.bumpVersion();
        QCOMPARE(manifest.version, bumped);
        QCOMPARE(manifest.updatedAt != before, bumped != version);
    }

    void manifestsDecodeStrictly()
    {
        SkillManifest manifest = storeTestManifest(u"weekly-report"_s, u"Totals"_s, {u"csv"_s});
        // Written in whole seconds, so read back equal only without a fraction.
        manifest.createdAt = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
        manifest.updatedAt = manifest.createdAt.addMSecs(750);
        QJsonObject json = manifest.toJson();
        QVERIFY(!(SkillManifest::fromJson(json) == manifest));
        manifest.updatedAt = manifest.createdAt;
        json = manifest.toJson();
        QVERIFY(!json.contains(u"category"_s));
        QCOMPARE(SkillManifest::fromJson(json), manifest);
        json.insert(u"category"_s, QJsonValue::Null);
        json.insert(u"author"_s, u"someone"_s);
        QCOMPARE(SkillManifest::fromJson(json).category, std::nullopt);

        QJsonObject capital = json;
        capital.insert(u"lineageType"_s, u"Captured"_s);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, SkillManifest::fromJson(capital));
        QJsonObject noChildren = json;
        noChildren.remove(u"childSkillIDs"_s);
        try {
            SkillManifest::fromJson(noChildren);
            QFAIL("decoded without childSkillIDs");
        } catch (const JsonDecodeError& error) {
            QCOMPARE(error.path(), u"childSkillIDs"_s);
        }
        // A case list fails whole when one case lacks a key.
        QJsonArray cases{SkillTestCase{1, u"a"_s, u"b"_s, {}}.toJson(), QJsonObject{{u"id"_s, 2}, {u"prompt"_s, u"p"_s}}};
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, decodeJsonList<SkillTestCase>(cases));
    }

    void aMetricRowGoesIntoItsTable()
    {
        QTemporaryDir folder;
        AgentDatabase database(folder.filePath(u"agent.db"_s));
        SkillMetric metric;
        metric.skillID = u"A"_s;
        metric.success = true;
        metric.timestamp = QDateTime(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
        database.dbPool().write([&](SqliteDatabase& db) { insertSkillMetric(db, metric); });
        database.dbPool().write([&](SqliteDatabase& db) { insertSkillMetric(db, metric); });
        const auto rows = database.dbPool().read([](SqliteDatabase& db) {
            QStringList found;
            SqliteStatement select =
                db.prepare(u"SELECT id, skillID, query IS NULL, success, durationMs IS NULL, timestamp FROM skill_metrics"_s);
            while (select.step()) {
                found.append(QStringList{select.text(0), select.text(1), select.text(2),
                                         select.text(3), select.text(4), select.text(5)}
                                 .join(u'|'));
            }
            return found;
        });
        QCOMPARE(rows, (QStringList{u"1|A|1|1|1|2025-03-01 12:00:00.000"_s, u"2|A|1|1|1|2025-03-01 12:00:00.000"_s}));
    }

    void skillsAreFiledByCategoryAndFlatFoldersMovedAtStart()
    {
        QCOMPARE(SkillStore::inferCategory(storeTestManifest(u"weekly-sales"_s, u"Totals per region"_s,
                                                             {u"csv"_s, u"report"_s})),
                 u"data"_s);
        QCOMPARE(SkillStore::inferCategory(storeTestManifest(u"weekly-update"_s, u"Send the latest numbers"_s)),
                 u"code"_s);
        QCOMPARE(SkillStore::inferCategory(storeTestManifest(u"hello"_s, u"Wave"_s)), u"general"_s);

        QTemporaryDir base;
        SkillManifest flat = storeTestManifest(u"weekly-sales"_s, u"Totals per region"_s, {u"csv"_s});
        {
            // An older layout: a folder named by the skill's name, no category.
            QDir(base.path()).mkpath(u"weekly-report/evals"_s);
            QVERIFY(writeJsonFile(base.filePath(u"weekly-report/manifest.json"_s), flat.toJson()));
            QVERIFY(writeFileAtomically(base.filePath(u"weekly-report/SKILL.md"_s), "Procedure"));
            QVERIFY(writeJsonFile(base.filePath(u"weekly-report/evals/cases.json"_s), QJsonArray()));
        }
        SkillStore store(base.path());
        const QList<SkillManifest> manifests = awaitTask(store.loadAllManifestsAsync());
        QCOMPARE(manifests.size(), 1);
        QCOMPARE(manifests[0].category, std::optional(u"data"_s));
        QCOMPARE(filesUnder(base.path()),
                 (QStringList{u"data/"_s + flat.id + u"/SKILL.md"_s, u"data/"_s + flat.id + u"/evals/cases.json"_s,
                              u"data/"_s + flat.id + u"/manifest.json"_s}));
        QCOMPARE(store.skillDirectory(flat.id), std::optional(base.filePath(u"data/"_s + flat.id)));
        QCOMPARE(store.readBody(flat.id), std::optional(u"Procedure"_s));
    }

    void idsAndVersionsNeverNameAPathOutsideTheStore()
    {
        QTemporaryDir outer;
        const QString basePath = outer.filePath(u"v2/Skills"_s);
        SkillStore store(basePath);
        SkillManifest escaping = storeTestManifest(u"x"_s, u"x"_s);
        escaping.id = u"../x"_s;
        try {
            store.save(escaping, u"body"_s);
            QFAIL("saved an id that is a path");
        } catch (const SkillStoreError& error) {
            QCOMPARE(error.code(), SkillStoreErrorCode::invalidSkill);
            QCOMPARE(error.message(), u"Invalid skill id '../x': must be a UUID"_s);
        }
        SkillManifest badVersion = storeTestManifest(u"x"_s, u"x"_s);
        badVersion.version = u"../../1"_s;
        QVERIFY_THROWS_EXCEPTION(SkillStoreError, store.save(badVersion, u"body"_s));
        SkillManifest badCategory = storeTestManifest(u"x"_s, u"x"_s);
        badCategory.category = u"../.."_s;
        QCOMPARE(store.save(badCategory, u"body"_s).category, std::optional(u"general"_s));

        // Looking up what is not there creates nothing.
        QCOMPARE(store.skillDirectory(QUuid::createUuid().toString(QUuid::WithoutBraces)), std::nullopt);
        QCOMPARE(store.skillDirectory(u"../x"_s), std::nullopt);
        QCOMPARE(filesUnder(outer.path()), (QStringList{u"v2/Skills/general/"_s + badCategory.id + u"/SKILL.md"_s,
                                                        u"v2/Skills/general/"_s + badCategory.id + u"/manifest.json"_s}));
        QCOMPARE(QDir(basePath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"general"_s});
    }

    void anUndecodableManifestIsLoggedAndKeptAside()
    {
        QTemporaryDir base;
        SkillManifest manifest = storeTestManifest(u"weekly-report"_s, u"Totals"_s);
        manifest.category = u"data"_s;
        const QString folder = base.filePath(u"data/"_s + manifest.id);
        QDir().mkpath(folder);
        QJsonObject broken = manifest.toJson();
        broken.remove(u"lineageType"_s);
        QVERIFY(writeJsonFile(folder + u"/manifest.json"_s, broken));

        SkillStore store(base.path());
        LogCapture log;
        QVERIFY(store.loadAllManifests().isEmpty());
        bool warned = false;
        for (const LogCapture::Line& line : log.lines())
            warned |= line.type == QtWarningMsg && line.message.contains(folder + u"/manifest.json"_s)
                && line.message.contains(u"lineageType"_s);
        QVERIFY(warned);

        // Saving over it keeps the old file aside first.
        store.save(manifest, u"Procedure"_s);
        const QStringList kept = QDir(folder).entryList({u"manifest.json.undecodable-*"_s}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(readJsonFile(folder + u"/"_s + kept[0]).value.toObject(), broken);
        QCOMPARE(store.loadAllManifests().size(), 1);
    }

    void versionsTestsAndResultsLiveInTheSkillsFolder()
    {
        QTemporaryDir base;
        SkillStore store(base.path());
        SkillManifest manifest = storeTestManifest(u"weekly-report"_s, u"Totals"_s);
        manifest = store.save(manifest, u"v1"_s);
        SkillVersion first{manifest.version, manifest, u"v1"_s, std::nullopt, QDateTime::currentDateTimeUtc()};
        store.saveVersion(first, manifest.id);
        manifest.bumpVersion();
        store.save(manifest, u"v2"_s);
        QCOMPARE(store.loadVersions(manifest.id).size(), 1);
        try {
            store.restoreVersion(manifest.id, u"9.9.9"_s);
            QFAIL("restored a version that is not there");
        } catch (const SkillStoreError& error) {
            QCOMPARE(error.message(), u"Skill version '9.9.9' not found"_s);
        }
        store.restoreVersion(manifest.id, u"1.0.0"_s);
        QCOMPARE(store.readBody(manifest.id), std::optional(u"v1"_s));
        QCOMPARE(store.loadAllManifests().first().version, u"1.0.0"_s);

        const QList<SkillTestCase> cases{{1, u"p"_s, u"e"_s, {{u"hello"_s, AssertionType::containsText}}}};
        store.saveEvalCases(manifest.id, cases);
        QCOMPARE(store.loadEvalCases(manifest.id), cases);
    }
};

TOVIMBLE_TEST(SkillStoreTest)
#include "SkillStoreTest.moc"
