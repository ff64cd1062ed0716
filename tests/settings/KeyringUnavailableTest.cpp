#include "settings/SettingsEncryption.h"
#include "settings/TovimbleSettingsStore.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"

#include "ChildProcessTest.h"
#include "SettingsTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

constexpr char kChildVariable[] = "TOVIMBLE_TEST_KEYRING_CHILD";

// A settings file whose instructions were sealed under a key that the
// missing keyring holds, and whose provider wants a key from it.
TovimbleSettings sealedSettings()
{
    TovimbleSettings settings;
    settings.modelProvider = ModelProvider::anthropic;
    settings.specialInstructions = QStringLiteral("ENC:") + QString::fromLatin1(QByteArray(40, 'k').toBase64());
    return settings;
}

} // namespace

// Each test runs itself again in a child process whose session bus is
// broken for real, since the D-Bus connection of a process is made once.
class KeyringUnavailableTest : public QObject {
    Q_OBJECT

    static bool isChild() { return qEnvironmentVariableIsSet(kChildVariable); }

    // In the parent: runs `function` in a child on `busAddress` and checks
    // that it passed. Returns true in the parent, false in the child.
    bool ranInChild(const char* function, const QString& busAddress)
    {
        QProcessEnvironment bus;
        bus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
        return ranInChildProcess(kChildVariable, QStringLiteral("KeyringUnavailableTest"), QString::fromLatin1(function),
                                 bus, 120000);
    }

private slots:
    void noSecretServiceFailsClearlyAndWritesNothingInClear()
    {
        if (ranInChild("noSecretServiceFailsClearlyAndWritesNothingInClear",
                       QStringLiteral("unix:path=/nonexistent/tovimble-test-bus")))
            return;
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService(), std::chrono::seconds(5));
        QVERIFY(!keychain.read(QStringLiteral("api_key_anthropic")).has_value());
        QVERIFY(!keychain.save(QStringLiteral("api_key_anthropic"), QByteArrayLiteral("sk-x")));
        try {
            keychain.fetch(QStringLiteral("api_key_anthropic"));
            QFAIL("a missing Secret Service must not read as a missing item");
        } catch (const KeychainError& error) {
            QVERIFY(error.code() == KeychainError::Code::unavailable);
        }
        try {
            SettingsEncryption(keychain).encrypt(QStringLiteral("private text"));
            QFAIL("sealing without a keyring must fail");
        } catch (const SettingsEncryptionError& error) {
            QVERIFY(error.code() == SettingsEncryptionError::Code::keyringUnavailable);
        }

        const QString folder = appSupportDirectory(QStringLiteral("v2"));
        const QString settingsPath = folder + QStringLiteral("/settings.json");
        QVERIFY(writeJsonFile(settingsPath, sealedSettings().toJson()));
        const QByteArray original = fileBytes(settingsPath);

        TovimbleSettingsStore store(folder, keychain);
        QVERIFY(store.loadProblem().has_value());
        QVERIFY2(store.loadProblem()->contains(QLatin1String("unavailable or locked")), qPrintable(*store.loadProblem()));
        QCOMPARE(store.settings().specialInstructions, QString());

        QVERIFY(store.save());  // nothing new to seal or store
        QCOMPARE(fileBytes(settingsPath), original);

        store.editSettings([](TovimbleSettings& s) { s.apiKey = QStringLiteral("sk-ant-typed-in"); });
        QVERIFY(!store.save());
        QVERIFY2(store.lastSaveError()->contains(QLatin1String("API key")), qPrintable(*store.lastSaveError()));
        QVERIFY(!store.lastSaveError()->contains(QLatin1String("sk-ant")));

        store.editSettings([](TovimbleSettings& s) { s.openAIClientID = QStringLiteral("private-client-id"); });
        QVERIFY(!store.save());
        QVERIFY(store.lastSaveError()->startsWith(QLatin1String("Could not save settings (")));
        for (const QString& file : QDir(folder).entryList(QDir::Files)) {
            const QByteArray bytes = fileBytes(folder + QLatin1Char('/') + file);
            QVERIFY2(!bytes.contains("sk-ant") && !bytes.contains("private-client-id"), qPrintable(file));
        }
    }

    // A bus that takes the connection and never answers: every keyring
    // call gives up after its time limit, and a load asks only once.
    void stuckBusNeverBlocksStartUp()
    {
        QTemporaryDir socketFolder;
        QLocalServer silentBus;
        if (!isChild())
            QVERIFY(silentBus.listen(socketFolder.filePath(QStringLiteral("bus"))));
        if (ranInChild("stuckBusNeverBlocksStartUp", QStringLiteral("unix:path=") + silentBus.fullServerName()))
            return;
        TestDataFolder data;
        const KeychainHelper keychain(uniqueTestService(), std::chrono::milliseconds(300));
        QElapsedTimer clock;
        clock.start();
        try {
            keychain.fetch(QStringLiteral("api_key_anthropic"));
            QFAIL("a silent bus must time out");
        } catch (const KeychainError& error) {
            QVERIFY(error.code() == KeychainError::Code::timedOut);
        }

        const QString folder = appSupportDirectory(QStringLiteral("v2"));
        QVERIFY(writeJsonFile(folder + QStringLiteral("/settings.json"), sealedSettings().toJson()));
        TovimbleSettingsStore store(folder, keychain);
        QVERIFY2(store.loadProblem()->contains(QLatin1String("did not answer")), qPrintable(*store.loadProblem()));
        store.editSettings([](TovimbleSettings& s) { s.apiKey = QStringLiteral("sk-typed"); });
        QVERIFY(!store.save());
        QVERIFY(store.lastSaveError()->contains(QLatin1String("did not answer")));
        // Without time limits this would never end; with them it is a few.
        QVERIFY(clock.elapsed() < 30000);
    }
};

TOVIMBLE_TEST(KeyringUnavailableTest)
#include "KeyringUnavailableTest.moc"
