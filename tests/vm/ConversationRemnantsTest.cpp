#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "StoppableMount.h"
#include "TestRegistry.h"
#include "assistant/AssistantToolRouter.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"
#include "storage/ConversationKeyedStore.h"
#include "storage/PrivacyRegistry.h"
#include "vm/codeact/CodeActExecutor.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/WorkspaceOrganizer.h"

#include "../tools/RouterTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A store whose first removal of a conversation does not end.
class FailsOnceStore : public ConversationKeyedStore {
public:
    QString keyedStoreName() const override { return QStringLiteral("A store that fails once"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override
    {
        asked.append(conversationID);
        co_return asked.size() > 1;
    }

    QList<QUuid> asked;
};

} // namespace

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

    // A store that did not end its part of a delete keeps the conversation
    // named across a restart, and is walked again at the start.
    void aStoreThatDidNotEndIsWalkedAgainAtTheNextStart()
    {
        QTemporaryDir state;
        const QString stateFile = state.filePath(QStringLiteral("remnants.json"));
        const auto store = std::make_shared<FailsOnceStore>();
        const QUuid conversation = QUuid::createUuid();
        {
            ConversationRemnants remnants(nullptr, stateFile);
            remnants.addStore(store);
            awaitTask(remnants.remove(conversation));
            QCOMPARE(remnants.pendingStores(), QList<QUuid>{conversation});
        }
        ConversationRemnants restarted(nullptr, stateFile);
        QCOMPARE(restarted.pendingStores(), QList<QUuid>{conversation});
        restarted.addStore(store);
        waitUntil([&] { return restarted.pendingStores().isEmpty(); }, "the store's walk at the start");
        QCOMPARE(store->asked, (QList<QUuid>{conversation, conversation}));
    }

    // Copies an earlier build made of chats that were never stored (the
    // chat an "/auto" run was typed in) go at the next start, as a deleted
    // conversation's do; a stored conversation's copies stay.
    void theStartRemovesCopiesOfChatsNeverStored()
    {
        OfflineBridge offline;
        TestSettings settings;
        PrivacyRegistry privacy;
        QTemporaryDir state;
        const QUuid stored = QUuid::createUuid();
        const QUuid neverStored = QUuid::createUuid();
        const QString chats = QStringLiteral("/root/Workspace/Chats/");
        const QStringList strayCopies{chats + QStringLiteral("2026-12-19_New_Conversation.md"),
                                      chats + QStringLiteral(".json/") + uuidText(neverStored) + QStringLiteral(".json")};
        const QJsonObject record{{QStringLiteral("conversations"),
                                  QJsonObject{{uuidText(stored), QJsonArray{chats + QStringLiteral("Kept.md")}},
                                              {uuidText(neverStored), QJsonArray::fromStringList(strayCopies)}}}};
        const QString recordFile = state.filePath(QStringLiteral("transcripts.json"));
        QVERIFY(writeJsonFile(recordFile, record));
        ChatAutoSaver saver(std::make_shared<WorkspaceOrganizer>(offline.bridge.get(), &settings.store), &settings.store,
                            privacy, recordFile);

        ConversationRemnants remnants(offline.bridge.get(), state.filePath(QStringLiteral("remnants.json")));
        remnants.setAutoSaver(&saver);
        remnants.setStoredCheck([stored](const QUuid& id) { return id == stored; });
        waitUntil([&] { return saver.recordedConversations().size() == 1 && remnants.removalsUnderWay() == 0; },
                  "the stray copies' removal");
        QCOMPARE(saver.recordedConversations(), QList<QUuid>{stored});
        // The guest is stopped: they wait for its next start.
        QStringList pending = remnants.pendingGuestPaths();
        pending.sort();
        QStringList expected = strayCopies;
        expected.sort();
        QCOMPARE(pending, expected);
    }
};

TOVIMBLE_TEST(ConversationRemnantsTest)
#include "ConversationRemnantsTest.moc"
