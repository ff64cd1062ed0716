#include "core/SecretRedaction.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "KeyringItemOfAnEarlierRun.h"
#include "LockedKeyring.h"
#include "SettingsTestSupport.h"
#include "TestRegistry.h"
#include "UnansweredKeyringPrompter.h"

#include <QCoreApplication>
#include <QLoggingCategory>

namespace {

// Every log line through the redaction while it lives.
struct RedactedLog {
    QtMessageHandler previous = SecretRedaction::redactLogLines();
    ~RedactedLog() { qInstallMessageHandler(previous); }
};

} // namespace

// A keyring locked at start is read for redaction once it answers again,
// before anything further leaves; what it answers late is known too.
class KeyringUnlockTest : public QObject {
    Q_OBJECT

private slots:
    void aKeyringUnlockedAfterStartIsReadBeforeTheNextLine_data()
    {
        QTest::addColumn<bool>("laterRead");
        // Something of the app reads another of its items (a trigger's
        // tool, the local server's keys).
        QTest::newRow("a later keyring read") << true;
        QTest::newRow("the keyring's unlock") << false;
    }
    void aKeyringUnlockedAfterStartIsReadBeforeTheNextLine()
    {
        QFETCH(bool, laterRead);
        const QString secret = laterRead ? QStringLiteral("correct-horse-battery-42") : QStringLiteral("marten-ochre-spindle-19");
        const KeyringItemOfAnEarlierRun item(KeychainHelper::shared().service(), secret);
        QVERIFY(item.saved);
        const KeyringItemOfAnEarlierRun other(KeychainHelper::shared().service(), laterRead ? QStringLiteral("plover-gusset-anvil-60")
                                                                                      : QStringLiteral("tansy-rivet-quarry-27"));
        QVERIFY(other.saved);
        LogCapture capture;
        const RedactedLog redacting;
        static const QLoggingCategory category("com.tovimble.app.test.unlock");

        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        KeychainHelper::shared().loadStoredSecrets();
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the start's reading"));
        QVERIFY(!SecretRedaction::rememberedSecrets().contains(secret));

        QVERIFY(keyring.unlock());
        if (laterRead)
            QVERIFY(KeychainHelper::shared().read(other.account));
        else
            QVERIFY(waitUntil([&] { return !SecretRedaction::knownSecretsAreLoaded()
                                           || SecretRedaction::rememberedSecrets().contains(secret); },
                              "the unlock seen"));
        qCWarning(category).noquote() << "Trigger 'nightly' fired: the word was" << secret;
        QVERIFY(waitUntil([&] { return capture.text().contains(QStringLiteral("Trigger 'nightly' fired")); }, "the line"));
        const QString log = capture.text();
        QVERIFY2(!log.contains(secret), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("Trigger 'nightly' fired: the word was [redacted]")), qPrintable(log));
    }

    // A read whose caller gave up before the keyring answered (a slow
    // bus, a prompt answered late): what the keyring then answers is
    // known, though nobody took it.
    void anAnswerAfterItsReadGaveUpIsRemembered()
    {
        const QString secret = QStringLiteral("wren-cobalt-mizzen-83");
        const KeyringItemOfAnEarlierRun item(uniqueTestService(), secret);
        QVERIFY(item.saved);
        const KeychainHelper impatient(item.keychain.service(), std::chrono::milliseconds(0));
        QVERIFY_THROWS_EXCEPTION(KeychainError, impatient.fetch(item.account));
        QVERIFY(waitUntil([&] { return SecretRedaction::rememberedSecrets().contains(secret); }, "the late answer known"));
    }
};

TOVIMBLE_TEST(KeyringUnlockTest)
#include "KeyringUnlockTest.moc"
