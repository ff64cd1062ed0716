/*
 * Checks that an app started on a locked keyring finds its model key and address once the keyring
 * is unlocked, and that the next chat turn carries that key. The settings are saved first, while
 * the keyring can still be used, with a fake HTTP server as the model. Then the keyring is locked,
 * the coordinator is built, the keyring is unlocked and a message is sent. The request that the
 * fake server records is the last proof, since it shows the key that really went out.
 */
#include "app/AppCoordinator.h"
#include "chat/ChatViewModel.h"
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "ChildProcessTest.h"
#include "FakeHttpServer.h"
#include "LockedKeyring.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "UnansweredKeyringPrompter.h"


#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {
constexpr char kUnlockedKeysChildVariable[] = "TOVIMBLE_TEST_KEYRING_UNLOCKED_KEYS_CHILD";
constexpr auto kUnlockedKeyProvider = ModelProvider::deepseek;
}

// A start whose keyring prompt went unanswered has the model's key only in
// the keyring: once the person unlocks it, the key is read, and the next
// turn reaches the model with it, without a restart. The keyring's reading
// is one per process: each row runs in a child process of its own.
class KeyringUnlockedKeysTest : public QObject {
    Q_OBJECT

private slots:
    void aTurnAfterTheUnlockUsesTheKeyringsKey_data()
    {
        QTest::addColumn<bool>("tryAgain");
        QTest::newRow("the unlock alone") << false;
        QTest::newRow("Try Again after the unlock") << true;
    }
    void aTurnAfterTheUnlockUsesTheKeyringsKey()
    {
        QFETCH(bool, tryAgain);
        // Qt Test runs a single data row when it is named after the function and a colon, so the
        // child gets, for example, "aTurnAfterTheUnlockUsesTheKeyringsKey:the unlock alone".
        if (ranInChildProcess(kUnlockedKeysChildVariable, u"KeyringUnlockedKeysTest"_s,
                              u"aTurnAfterTheUnlockUsesTheKeyringsKey:"_s + QString::fromUtf8(QTest::currentDataTag())))
            return;
        TestDataFolder data;
        FakeHttpServer model;
        model.setHandler([](const FakeHttpServer::Request&) {
            return ProviderFixtures::answer(kUnlockedKeyProvider, false, {u"Otters hold hands."_s});
        });
        QString key;
        {
            // Saved as the app saves them: the key in the keyring, the
            // model's address sealed with the keyring's key.
            TovimbleSettingsStore saving(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            saving.editSettings([&](TovimbleSettings& settings) {
                ProviderFixtures::useFakeProvider(settings, kUnlockedKeyProvider, model.baseURL(), false);
                // The key is copied out here because the checks after the start need a value that
                // does not come from the keyring.
                key = settings.apiKey;
            });
            QVERIFY(saving.save());
        }
        // An address in plain text could be read without the keyring, and the check below that it
        // is empty after a locked start would fail.
        QVERIFY(!readJsonFile(data.appRoot() + u"/v2/settings.json"_s).value.toObject().value(u"apiBaseURL"_s)
                     .toString().contains(model.baseURL()));
        // Locals go in reverse order, so this removal runs after the coordinator, the prompter and
        // the LockedKeyring below have gone.
        const auto removed = qScopeGuard([] {
            KeychainHelper::shared().delete_(KeychainHelper::apiKeyAccount(toString(kUnlockedKeyProvider)));
        });
        QCOMPARE(KeychainHelper::shared().readAPIKey(toString(kUnlockedKeyProvider)), std::optional<QString>(key));

        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        UnansweredKeyringPrompter prompter;
        QVERIFY(prompter.isReady());
        // Built after the lock and the prompter, so that its first read of the settings meets the
        // locked keyring.
        AppCoordinator coordinator;
        TovimbleSettingsStore& store = *coordinator.settingsStore();
        // Without the keyring both halves are missing: the key itself, and the address that is
        // sealed with a key kept there.
        QVERIFY(!store.settings().isProviderConfigured());
        QVERIFY(store.settings().apiBaseURL.isEmpty());
        QVERIFY2(coordinator.startupNotice().contains(u"could not be read"_s), qPrintable(coordinator.startupNotice()));

        QVERIFY(keyring.unlock());
        // In the other row nobody calls the coordinator, so the app has to notice the unlock by
        // itself.
        if (tryAgain)
            coordinator.startKeyringRefusedServices();
        QVERIFY(waitUntil([&] { return store.settings().isProviderConfigured(); }, "the key read"));
        QCOMPARE(store.settings().apiBaseURL, model.baseURL());
        QVERIFY2(!coordinator.startupNotice().contains(u"could not be read"_s), qPrintable(coordinator.startupNotice()));
        ChatViewModel& chat = *coordinator.chatViewModel();
        QVERIFY(waitUntil([&] { return chat.hasLoadedConversations(); }, "the conversation list"));
        chat.newConversation(u"normal"_s);
        chat.setInputText(u"Why do otters hold hands?"_s);
        chat.send();
        QVERIFY(waitUntil([&] { return !model.requests().isEmpty(); }, "the turn at the model"));
        // The whole header is compared, so a turn sent with an empty or partial key fails here.
        QCOMPARE(model.requests().constFirst().header("authorization"), "Bearer " + key.toUtf8());
    }
};

TOVIMBLE_TEST(KeyringUnlockedKeysTest)
#include "KeyringUnlockedKeysTest.moc"
