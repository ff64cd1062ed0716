#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "StoppableMount.h"
#include "TestRegistry.h"
#include "assistant/AssistantToolRouter.h"
#include "core/UuidText.h"
#include "vm/codeact/CodeActExecutor.h"
#include "workspace/ConversationRemnants.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

// What a deleted conversation leaves, removed without holding up the window.
class ConversationRemnantsTest : public QObject {
    Q_OBJECT

private slots:
    // Deleting a conversation while a disk does not answer, the one of the
    // shared folder that holds its session folder or the one of what waits
    // for the guest, leaves the GUI thread free. Once the disk answers the
    // folder is gone, and what waits is kept for the next start.
    void deletingLeavesTheGuiThreadFreeWhileADiskStalls_data()
    {
        QTest::addColumn<bool>("sharedFolderStalls");
        QTest::newRow("the shared folder's disk") << true;
        QTest::newRow("the disk of what waits") << false;
    }
    void deletingLeavesTheGuiThreadFreeWhileADiskStalls()
    {
        QFETCH(bool, sharedFolderStalls);
        StoppableMount disk;
        STOPPABLE_MOUNT_OR_SKIP(disk);
        QTemporaryDir local;
        OfflineBridge offline(true, sharedFolderStalls ? disk.path() : local.path());
        const QString stateFile = (sharedFolderStalls ? local.path() : disk.path()) + QStringLiteral("/remnants.json");
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        const QUuid conversation = QUuid::createUuid();
        const QString folder = offline.shared.filePath(QStringLiteral("codeact/") + uuidText(conversation));
        awaitTask(executor.execute(QStringLiteral("print(1)"), conversation, QStringLiteral("run1")));
        QVERIFY(QFileInfo::exists(folder));

        {
            ConversationRemnants remnants(offline.bridge.get(), stateFile);
            remnants.setCodeActExecutor(&executor);
            disk.stop();
            QCoro::Task<void> removing = remnants.remove(conversation);
            QVERIFY2(!disk.wentOnByItself(), "the GUI thread waited for the disk");
            // The guest is stopped: its shared folder is cleared again when
            // it next runs.
            QCOMPARE(remnants.pendingSessions(), QList<QUuid>{conversation});
            disk.goOn();
            awaitTask(std::move(removing));
            QVERIFY(!QFileInfo::exists(folder));
        }
        const ConversationRemnants restarted(offline.bridge.get(), stateFile);
        QCOMPARE(restarted.pendingSessions(), QList<QUuid>{conversation});
    }
};

TOVIMBLE_TEST(ConversationRemnantsTest)
#include "ConversationRemnantsTest.moc"
