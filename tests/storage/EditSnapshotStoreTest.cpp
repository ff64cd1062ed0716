#include "agent/WorkspacePlanFileManager.h"
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "workspace/AgentEditSnapshotStore.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

class EditSnapshotStoreTest : public QObject {
    Q_OBJECT

private slots:
    // A turn's plan snapshot lands in the edit history in order; private
    // conversations leave none.
    void planSnapshotsAreFiledInOrder()
    {
        QTemporaryDir dir;
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(std::make_shared<AgentDatabase>(QDir(dir.path()).filePath(u"agent.db"_s)), privacy);
        QCOMPARE(store.nextSequenceNum(), 1);

        WorkspacePlanFileManager plan;
        awaitTask(plan.writePlan(u"Ship"_s, {u"Build"_s}));
        const QUuid normal = QUuid::createUuid();
        const QUuid ephemeral = QUuid::createUuid();
        privacy.setMode(ephemeral, ConversationPrivacy::ephemeral);
        plan.recordPlanSnapshot(store, uuidText(normal), std::nullopt);
        plan.recordPlanSnapshot(store, uuidText(ephemeral), std::nullopt);
        QVERIFY(awaitTask(plan.updateSubtask(1, PlanFileManager::SubtaskStatus::completed)));
        plan.recordPlanSnapshot(store, uuidText(normal), u"try-2"_s);

        const QList<EditSnapshot> rows = store.snapshots(QString::fromLatin1(PlanFileManager::kPlanPath));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).sequenceNum, 1);
        QCOMPARE(rows.at(1).sequenceNum, 2);
        QCOMPARE(rows.at(1).contentAfter, plan.planMarkdown());
        QCOMPARE(rows.at(1).branch, u"try-2"_s);
        QCOMPARE(rows.at(0).branch, std::optional<QString>());
        QCOMPARE(rows.at(0).conversationID, uuidText(normal));
        QCOMPARE(rows.at(0).metadata, uR"({"kind":"plan_snapshot"})"_s);
        QCOMPARE(store.nextSequenceNum(), 3);
    }
};

TOVIMBLE_TEST(EditSnapshotStoreTest)
#include "EditSnapshotStoreTest.moc"
