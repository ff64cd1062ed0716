#include "core/SecretRedaction.h"
#include "platform/TerminationSignals.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "LockedKeyring.h"
#include "ChildProcessTest.h"
#include "SettingsTestSupport.h"
#include "TestRegistry.h"
#include "UnansweredKeyringPrompter.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTimer>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kQuitChildVariable[] = "TOVIMBLE_TEST_KEYRING_QUIT_CHILD";

// The keyring's answer to a read, or why there was none.
QString readingOutcome(const KeychainHelper& keychain, const QString& account)
{
    try {
        keychain.fetch(account);
        return QStringLiteral("answered");
    } catch (const KeychainError& error) {
        return error.message();
    }
}

} // namespace

// A quit never waits for the keyring's unlock prompt: whether it comes
// from the session's signal while start-up reads the keyring on the main
// thread, or from the app's own quit while a read waits on another. Each
// runs in a child process of its own, since a quit is for good.
class KeyringQuitTest : public QObject {
    Q_OBJECT

private slots:
    void aQuitDoesNotWaitForAKeyringPrompt_data()
    {
        QTest::addColumn<bool>("bySignal");
        QTest::newRow("the session's signal during start-up") << true;
        QTest::newRow("the app's quit") << false;
    }
    void aQuitDoesNotWaitForAKeyringPrompt()
    {
        QFETCH(bool, bySignal);
        if (ranInChildProcess(kQuitChildVariable, QStringLiteral("KeyringQuitTest"),
                              QStringLiteral("aQuitDoesNotWaitForAKeyringPrompt:") + QString::fromLatin1(QTest::currentDataTag()), {},
                              120000))
            return;
        const KeychainHelper keychain(uniqueTestService());
        QVERIFY(keychain.save(QStringLiteral("locked_item"), QByteArrayLiteral("lichen-parapet-umber-52")));
        LockedKeyring locked;
        QVERIFY(locked.isLocked());
        UnansweredKeyringPrompter prompter;
        QVERIFY(prompter.isReady());
        // The start's reading of the items, which watches for the quit.
        keychain.loadStoredSecrets();
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the start's reading"));

        if (bySignal) {
            TerminationSignals termination;
            // The session ends once the keyring asks for its unlock.
            std::thread session([&] {
                if (prompter.waitForPrompt())
                    ::kill(::getpid(), SIGTERM);
            });
            const QString outcome = readingOutcome(keychain, QStringLiteral("locked_item"));
            prompter.stopWaiting();
            session.join();
            QCOMPARE(prompter.prompts(), 1);
            QCOMPARE(outcome, QStringLiteral("The app is quitting"));
        } else {
            QString outcome;
            std::thread reading([&] { outcome = readingOutcome(keychain, QStringLiteral("locked_item")); });
            const auto joined = qScopeGuard([&] {
                if (reading.joinable())
                    reading.join();
            });
            QVERIFY(waitUntil([&] { return prompter.prompts() == 1; }, "the keyring's prompt"));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            QCoreApplication::exec();
            reading.join();
            QCOMPARE(outcome, QStringLiteral("The app is quitting"));
            // Nothing waits for the keyring once the quit began.
            QCOMPARE(readingOutcome(keychain, QStringLiteral("locked_item")), QStringLiteral("The app is quitting"));
        }
    }
};

TOVIMBLE_TEST(KeyringQuitTest)
#include "KeyringQuitTest.moc"
