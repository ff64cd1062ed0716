#include "app/AppCoordinator.h"
#include "core/AppSupportDirectory.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SettingsViewModel.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QHostAddress>

// The app builds the local server, starts it only when the setting is on,
// on the loopback address unless the network is allowed, and gives the
// settings window its section.
class LocalServerWiringTest : public QObject {
    Q_OBJECT

private slots:
    void offUnlessTurnedOn()
    {
        TestDataFolder data;
        {
            AppCoordinator coordinator;
            QVERIFY(coordinator.localServer());
            QVERIFY(coordinator.pairingManager());
            QVERIFY(!coordinator.localServer()->isRunning());
            QObject owner;
            SettingsViewModel* window = coordinator.newSettingsWindow(&owner);
            QVERIFY(window->localServer());
        }
        {
            TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) { settings.localServerEnabled = true; });
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.localServer()->isRunning());
        QCOMPARE(coordinator.localServer()->listenAddress(), QHostAddress(QHostAddress::LocalHost));
        QVERIFY(coordinator.localServer()->assignedPort() > 0);
    }
};

TOVIMBLE_TEST(LocalServerWiringTest)
#include "LocalServerWiringTest.moc"
