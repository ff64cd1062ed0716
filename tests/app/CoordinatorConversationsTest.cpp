#include "app/AppCoordinator.h"
#include "workspace/ChatAutoSaver.h"
#include "conversation/ConversationBackupManager.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"

#include "chat/ChatViewModel.h"
#include "cost/views/BudgetDashboardViewModel.h"
#include "cost/CostGovernorService.h"
#include "cost/views/CostRowsModel.h"

#include "LogCapture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QTest>

class CoordinatorConversationsTest : public QObject {
    Q_OBJECT

    // A conversation file saved by an earlier run.
    static Conversation writeLastRunsConversation(const QString& folder)
    {
        Conversation earlier = Conversation::make();
        earlier.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("from the last run")));
        writeConversation(folder, earlier);
        return earlier;
    }

    static void writeConversation(const QString& folder, const Conversation& conversation)
    {
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + conversationFileName(conversation.id));
        if (!file.open(QIODevice::WriteOnly) || file.write(encodeConversationFile(conversation)) <= 0)
            qFatal("cannot write %s", qPrintable(file.fileName()));
    }

private slots:
    void coordinatorOwnsTheSharedConversationServices()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QCOMPARE(&coordinator.privacyRegistry(), &PrivacyRegistry::shared());

        ConversationStore* store = coordinator.conversationStore();
        QVERIFY(store);
        const QString folder = data.appRoot() + QStringLiteral("/v2/Conversations");
        QCOMPARE(store->dir(), folder);
        QCOMPARE(store->searchIndex().dbPath(), folder + QStringLiteral("/search.db"));

        Conversation conversation = Conversation::make();
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("wired")));
        store->save(conversation);
        QVERIFY(QFile::exists(folder + QLatin1Char('/') + conversationFileName(conversation.id)));

        // The store honours the registry the rest of the app writes to.
        Conversation secret = Conversation::make();
        PrivacyRegistry::shared().setMode(secret.id, ConversationPrivacy::incognito);
        store->save(secret);
        QVERIFY(!QFile::exists(folder + QLatin1Char('/') + conversationFileName(secret.id)));
        store->delete_(secret.id);
        QVERIFY(PrivacyRegistry::shared().isDeleted(secret.id));
    }

    // The budget dashboard names a conversation's spending by the chat's
    // title for it, and follows a rename.
    void theBudgetDashboardShowsTheChatsTitles()
    {
        TestDataFolder data;
        Conversation trip = Conversation::make();
        trip.title = QStringLiteral("Trip plans");
        trip.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("Where to?")));
        writeConversation(data.appRoot() + QStringLiteral("/v2/Conversations"), trip);

        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        QTRY_VERIFY(chat.hasLoadedConversations());
        CostLedgerEntry entry;
        entry.conversationID = trip.id;
        entry.provider = QStringLiteral("openAI");
        entry.model = QStringLiteral("gpt-4o");
        entry.costUSD = 0.5;
        coordinator.costGovernor()->record(entry);
        BudgetDashboardViewModel* dashboard = coordinator.budgetDashboard();
        dashboard->refresh();
        QCOMPARE(dashboard->topConversations()->rows().first().label, QStringLiteral("Trip plans"));

        chat.renameConversation(trip.id, QStringLiteral("Lisbon"));
        QTRY_COMPARE(dashboard->topConversations()->rows().first().label, QStringLiteral("Lisbon"));
    }

    void searchIndexCatchesUpAtStartWithoutASearch()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/Conversations");
        const Conversation earlier = writeLastRunsConversation(folder);

        AppCoordinator coordinator;
        ConversationSearchIndex& index = coordinator.conversationStore()->searchIndex();
        index.waitForPendingUpdates();
        QCOMPARE(index.indexedFiles().keys(), QStringList{conversationFileName(earlier.id)});
    }

    // The start-up task makes the day's backup of the last run's
    // conversations, beside them in "v2/Backups".
    void startUpMakesTheDailyBackup()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/v2/Conversations");
        writeLastRunsConversation(folder);

        AppCoordinator coordinator;
        ConversationBackupManager* backups = coordinator.backupManager();
        QVERIFY(backups);
        QCOMPARE(backups->conversationsDir(), folder);
        QCOMPARE(backups->backupsDir(), data.appRoot() + QStringLiteral("/v2/Backups"));
        QTRY_COMPARE_WITH_TIMEOUT(QDir(backups->backupsDir()).entryList({QStringLiteral("backup_*.zip")}).size(), 1, 10000);
        // The workspace's organizer and transcript saver come with its bridge.
        QCOMPARE(coordinator.chatAutoSaver() != nullptr, coordinator.linuxBridge() != nullptr);
        QCOMPARE(coordinator.workspaceOrganizer() != nullptr, coordinator.linuxBridge() != nullptr);
    }

    // The transcript saver follows the chat window's open conversation (here
    // without guest images, so its write fails and says so), and leaves an
    // incognito one alone.
    void transcriptsFollowTheOpenConversation()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QVERIFY(coordinator.chatViewModel());
        QVERIFY(coordinator.chatAutoSaver());
        LogCapture log;
        Conversation secret = Conversation::make(ConversationPrivacy::incognito);
        secret.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("off the record")));
        coordinator.chatViewModel()->setActiveConversation(secret);
        // A save begins at once or waits for its turn: neither for this one.
        QVERIFY(!coordinator.chatAutoSaver()->isSaving(secret.id));
        QVERIFY(!coordinator.chatAutoSaver()->hasPendingSave(secret.id));
        const QString failed = QStringLiteral("ChatAutoSaver save failed: ");
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.storage"), failed), 0);
        // Only a conversation the store keeps is copied.
        Conversation open = Conversation::make();
        open.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("on the record")));
        coordinator.conversationStore()->save(open);
        coordinator.chatViewModel()->setActiveConversation(open);
        // Its save may already be over by now: the failure it logs shows it ran.
        QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("com.tovimble.app.storage"), failed), 1, 30000);
    }
};

TOVIMBLE_TEST(CoordinatorConversationsTest)
#include "CoordinatorConversationsTest.moc"
