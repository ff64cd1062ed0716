#include "app/AppCoordinator.h"
#include "app/ContentViewModel.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "localserver/LocalServer.h"
#include "localserver/TLSIdentity.h"
#include "settings/KeychainHelper.h"
#include "settings/StoredSecretsReading.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "ChildProcessTest.h"
#include "LocalServerTurnedOn.h"
#include "LockedKeyring.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "UnansweredKeyringPrompter.h"

#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace {
constexpr char kTryAgainChildVariable[] = "TOVIMBLE_TEST_KEYRING_TRY_AGAIN_CHILD";
}

// The Keyring Unavailable dialog of a start whose keyring prompt went
// unanswered: once the person has unlocked the keyring, its "Try Again"
// starts the local server the settings turn on. The keyring's reading is
// one per process, as at a start: the test runs in a child process of its
// own, never after another test's reading.
class KeyringTryAgainTest : public QObject {
    Q_OBJECT

private slots:
    void tryAgainAfterTheUnlockStartsTheServer()
    {
        if (ranInChildProcess(kTryAgainChildVariable, QStringLiteral("KeyringTryAgainTest"),
                              QStringLiteral("tryAgainAfterTheUnlockStartsTheServer")))
            return;
        TestDataFolder data;
        const std::optional<QString> turnedOn = localServerTurnedOn();
        QVERIFY(turnedOn);
        const QString trusted = *turnedOn;
        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        UnansweredKeyringPrompter prompter;
        QVERIFY(prompter.isReady());
        AppCoordinator coordinator;
        LocalServer* server = coordinator.localServer();
        QVERIFY(server && !server->isRunning());
        QVERIFY(coordinator.keyringRefusedServices().localServer);
        QVERIFY(coordinator.settingsStore()->settings().localServerEnabled);
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        auto* content = window->findChild<ContentViewModel*>(QStringLiteral("contentState"));
        QVERIFY(content);
        QVERIFY(waitUntil([&] { return content->property("recoveryTitle").toString() == QStringLiteral("Keyring Unavailable"); },
                          "the dialog"));

        // The person unlocks the keyring and tries again; the prompt of
        // the start's read stays as it is.
        QVERIFY(keyring.unlock());
        // The app has seen the unlock: it read the keyring's items again.
        QVERIFY(waitUntil([] { return !StoredSecretsReading::shared().fellShort(); }, "the unlock seen"));
        content->handleRecoveryAction(QStringLiteral("retry"));
        QVERIFY(server->isRunning());
        QCOMPARE(server->certFingerprint(), trusted);
        QVERIFY(!coordinator.keyringRefusedServices().any());
    }
};

TOVIMBLE_TEST(KeyringTryAgainTest)
#include "KeyringTryAgainTest.moc"
