/*
 * Checks the two files that let an autonomous run continue later, a loop snapshot and an execution
 * plan, by saving, loading and damaging them in a temporary folder. Snapshots are written through
 * the store or edited as raw JSON, then read back with load. An absent file reads as nothing and
 * logs nothing, while one that does not decode is logged once, deleted and read as nothing. The
 * plan has its own file and its own lifetime: clearing the snapshot keeps it, discarding the run
 * removes it.
 */
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"
#include "core/JsonFile.h"

#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QTimeZone>
#include <QFile>

using namespace Qt::StringLiterals;

namespace {

const QString kStorage = u"com.tovimble.app.storage"_s;

// The first task has a result and the second has none, so both forms of the optional field get
// written. The stack may be empty; rootGoal is filled only when there is a persisted root.
AutonomousLoopSnapshot sampleSnapshot(const GoalStack& goals)
{
    AutonomousLoopSnapshot snapshot;
    snapshot.conversationID = QUuid::createUuid();
    snapshot.id = snapshot.conversationID;
    snapshot.conversationTitle = u"Report"_s;
    snapshot.originalRequest = u"1. Gather\n2. Write"_s;
    snapshot.overallGoal = u"Report"_s;
    snapshot.redirections = {u"Use metric units"_s};
    snapshot.tasks = {{QUuid::createUuid(), u"Gather"_s, u"completed"_s, u"Gathered"_s, 1, 2},
                      {QUuid::createUuid(), u"Write"_s, u"inProgress"_s, std::nullopt, 0, 1}};
    snapshot.currentIndex = 1;
    snapshot.totalErrorsUsed = 1;
    // In UTC this is 2027-01-15T08:00:00Z, the text the round-trip test expects in the file. The
    // update time lies 90 seconds later, so two swapped dates would not compare equal.
    snapshot.createdAt = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
    snapshot.updatedAt = snapshot.createdAt.addSecs(90);
    // Through its JSON once: files keep whole seconds.
    if (const std::optional<PersistedGoal> root = goals.persistedRoot())
        snapshot.rootGoal = PersistedGoal::fromJson(root->toJson());
    snapshot.cursorGoalID = goals.cursorID();
    return snapshot;
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The resume files of an autonomous run.
class AutonomousStatePersistenceTest : public QObject {
    Q_OBJECT

private slots:
    void aSnapshotRoundTrips()
    {
        QTemporaryDir v2;
        AutonomousStatePersistence store(v2.path());
        LogCapture log;
        QVERIFY(!store.load());
        QCOMPARE(log.count(kStorage, u"AutonomousStatePersistence"_s), 0);

        GoalStack goals;
        goals.bootstrap(u"Report"_s, {u"Gather"_s, u"Write"_s});
        AutonomousLoopSnapshot snapshot = sampleSnapshot(goals);
        store.save(snapshot);
        QCOMPARE(store.load(), snapshot);

        // Upper-case ids, whole seconds, optional keys left out.
        const QJsonObject json = readJsonFile(store.filePath()).value.toObject();
        QCOMPARE(json[u"conversationID"_s].toString(), snapshot.conversationID.toString(QUuid::WithoutBraces).toUpper());
        QCOMPARE(json[u"createdAt"_s].toString(), u"2027-01-15T08:00:00Z"_s);
        QVERIFY(!json[u"tasks"_s].toArray()[1].toObject().contains(u"result"_s));
        QVERIFY(!json.contains(u"conversationPrivacy"_s));

        // Without a tree, null and missing both read as absent; unknown keys
        // are ignored.
        QJsonObject edited = json;
        edited[u"rootGoal"_s] = QJsonValue::Null;
        edited.remove(u"cursorGoalID"_s);
        edited[u"addedLater"_s] = 1;
        QVERIFY(writeJsonFile(store.filePath(), edited));
        const std::optional<AutonomousLoopSnapshot> reread = store.load();
        QVERIFY(reread);
        QVERIFY(!reread->rootGoal && !reread->cursorGoalID);
        // A tree that was read as null is written back as no key at all, not as null again.
        store.save(*reread);
        QVERIFY(!readJsonFile(store.filePath()).value.toObject().contains(u"rootGoal"_s));

        store.clear();
        QVERIFY(!QFile::exists(store.filePath()));
        store.clear();  // nothing there: nothing logged
        QCOMPARE(log.count(kStorage, u"AutonomousStatePersistence"_s), 0);
    }

    // A snapshot that does not decode is logged, deleted and read as absent.
    void aCorruptSnapshotIsDeleted_data()
    {
        // The value selects the damage and, except for "text" and "deep", is also the name of the
        // JSON key that gets broken.
        QTest::addColumn<QString>("damage");
        QTest::newRow("title missing") << u"conversationTitle"_s;
        QTest::newRow("index of the wrong type") << u"currentIndex"_s;
        QTest::newRow("not JSON") << u"text"_s;
        QTest::newRow("goal tree too deep") << u"deep"_s;
        QTest::newRow("date unreadable") << u"updatedAt"_s;
    }

    void aCorruptSnapshotIsDeleted()
    {
        QFETCH(QString, damage);
        QTemporaryDir v2;
        AutonomousStatePersistence store(v2.path());
        GoalStack goals;
        goals.bootstrap(u"Report"_s, {u"Gather"_s});
        QJsonObject json = sampleSnapshot(goals).toJson();
        if (damage == u"conversationTitle")
            json.remove(damage);
        else if (damage == u"currentIndex")
            json[damage] = u"one"_s;
        else if (damage == u"updatedAt")
            json[damage] = u"yesterday"_s;
        if (damage == u"deep") {
            QJsonObject leaf = json[u"rootGoal"_s].toObject();
            leaf[u"children"_s] = QJsonArray();
            QJsonObject node = leaf;
            // Wraps the childless root in maxDepth further parents, which makes maxDepth + 1
            // levels: with a limit of 3, the chain would be four goals long. Each parent gets a
            // fresh id so that depth, not a repeated id, is what load objects to.
            for (int level = 0; level < GoalStack::maxDepth; ++level) {
                QJsonObject parent = leaf;
                parent[u"id"_s] = QUuid::createUuid().toString(QUuid::WithoutBraces);
                parent[u"children"_s] = QJsonArray{node};
                node = parent;
            }
            json[u"rootGoal"_s] = node;
        }
        // Broken text has to be written by hand, because the JSON writer can only produce
        // well-formed files. The file object closes at the end of the block, which flushes the
        // bytes before load reads them.
        if (damage == u"text") {
            QFile file(store.filePath());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{ not json");
        } else {
            QVERIFY(writeJsonFile(store.filePath(), json));
        }
        // Created after the damage is in place, so the count covers load and not the preparation.
        LogCapture log;
        QVERIFY(!store.load());
        QCOMPARE(log.count(kStorage, u"AutonomousStatePersistence.load failed, deleting corrupt file: "_s), 1);
        QVERIFY(!QFile::exists(store.filePath()));
    }

    void thePlanKeepsItsStepStatusesCurrent()
    {
        QTemporaryDir v2;
        AutonomousStatePersistence store(v2.path());
        ExecutionPlan plan = ExecutionPlan::empty(u"Report"_s);
        for (const QString& description : {u"Gather"_s, u"Write"_s}) {
            PlanStep step;
            step.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            step.action = u"respond"_s;
            step.description = description;
            plan.steps.append(step);
        }
        store.savePlan(plan);
        store.updatePlanStepStatus(1, StepStatus::inProgress);
        const std::optional<ExecutionPlan> updated = store.loadPlan();
        QVERIFY(updated);
        QCOMPARE(toString(updated->steps[1].status), u"inProgress"_s);
        QVERIFY(updated->steps[0] == plan.steps[0]);
        const QByteArray before = fileBytes(store.planFilePath());
        // The plan has two steps, so 2 is one past the end and -1 one before the start. Both must
        // leave the file byte for byte as it was.
        store.updatePlanStepStatus(2, StepStatus::failed);
        store.updatePlanStepStatus(-1, StepStatus::failed);
        QCOMPARE(fileBytes(store.planFilePath()), before);

        // clear leaves the plan; the end of a run takes both.
        store.save(sampleSnapshot(GoalStack()));
        store.clear();
        QVERIFY(QFile::exists(store.planFilePath()));
        // The snapshot was just cleared, so it is saved again to give discardRun both files to
        // delete.
        store.save(sampleSnapshot(GoalStack()));
        store.discardRun();
        QVERIFY(!QFile::exists(store.planFilePath()) && !QFile::exists(store.filePath()));

        LogCapture log;
        QFile file(store.planFilePath());
        // Opening for writing creates an empty file, which is not valid JSON. Updating a status
        // has to load the plan first, so the update meets the damage and the log line names
        // loadPlan.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        store.updatePlanStepStatus(0, StepStatus::failed);
        QCOMPARE(log.count(kStorage, u"AutonomousStatePersistence.loadPlan failed, deleting corrupt file: "_s), 1);
        QVERIFY(!QFile::exists(store.planFilePath()));
    }

    // The folder exists while the store is built and is removed before the save, so the write
    // itself has to fail. The failure shows up only in the log: save returns normally and a later
    // load finds nothing.
    void aWriteIntoAVanishedFolderIsLogged()
    {
        QTemporaryDir parent;
        const QString v2 = parent.filePath(u"v2"_s);
        QVERIFY(QDir().mkpath(v2));
        AutonomousStatePersistence store(v2);
        QVERIFY(QDir(v2).removeRecursively());
        LogCapture log;
        store.save(sampleSnapshot(GoalStack()));
        QCOMPARE(log.count(kStorage, u"AutonomousStatePersistence.save failed: "_s), 1);
        QVERIFY(!store.load());
    }
};

TOVIMBLE_TEST(AutonomousStatePersistenceTest)
#include "AutonomousStatePersistenceTest.moc"
