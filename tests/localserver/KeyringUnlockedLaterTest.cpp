/*
 * Checks that a secret stored in the keyring is redacted for a paired phone even though the
 * keyring was locked when the secrets were first read. One test runs twice, and the rows differ in
 * what brings about the second reading: a restart of the server, or the unlock alone. In both, the
 * chat and the pairing are made first, then the keyring is locked and read without result, then
 * unlocked. After that the same chat is asked for over HTTP and over a WebSocket, and neither
 * answer may hold the word.
 */
#include "conversation/Conversation.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "KeyringItemOfAnEarlierRun.h"
#include "LocalServerFixture.h"
#include "LockedKeyring.h"
#include "TestRegistry.h"

#include <QUuid>

using lstest::ServerFixture;
using lstest::WebSocketClient;

// A start with the keyring locked reads none of its items; once it is
// unlocked they are read, and known, before anything further reaches a
// phone.
class KeyringUnlockedLaterTest : public QObject {
    Q_OBJECT

private slots:
    void aSecretOfAKeyringUnlockedAfterStartNeverReachesAPhone_data()
    {
        QTest::addColumn<bool>("serverRestarted");
        // The person switches the local server off and on: its keys are
        // read from the keyring again.
        QTest::newRow("a later keyring read") << true;
        // The Secret Service says the collection was unlocked.
        QTest::newRow("the keyring's unlock") << false;
    }
    void aSecretOfAKeyringUnlockedAfterStartNeverReachesAPhone()
    {
        QFETCH(bool, serverRestarted);
        // Each row has its own word. SecretRedaction is asked without going through the fixture,
        // so a word it remembered in one row could upset the next row's check that the word is not
        // known yet.
        const QString secret = serverRestarted ? QStringLiteral("quokka-bristle-tamarind-71")
                                               : QStringLiteral("heron-vellum-sorrel-38");
        ServerFixture fixture;
        Conversation conversation = Conversation::make();
        conversation.title = QStringLiteral("Keys");
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("the word was ") + secret));
        fixture.store.save(conversation);
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
        // The random name keeps this item apart from those of other rows and runs in the same
        // keyring.
        const KeyringItemOfAnEarlierRun item(KeychainHelper::shared().service(), secret,
                                             QStringLiteral("test_unlocked_later_") + QUuid::createUuid().toString(QUuid::WithoutBraces));
        QVERIFY(item.saved);

        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        // The reading counts as ended although the locked keyring gave nothing. The check that the
        // word is still unknown makes the rest meaningful: what redacts it later must come from
        // the unlock or the restart.
        KeychainHelper::shared().loadStoredSecrets();
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the start's reading"));
        QVERIFY(!SecretRedaction::rememberedSecrets().contains(secret));

        QVERIFY(keyring.unlock());
        if (serverRestarted) {
            // Read before the stop and asked for again, so that the server comes back at the same
            // address.
            const quint16 port = quint16(fixture.server.assignedPort());
            fixture.server.stop();
            fixture.server.start(port);
            QVERIFY(fixture.server.isRunning());
        } else {
            QVERIFY(waitUntil([&] { return SecretRedaction::rememberedSecrets().contains(secret); },
                              "the unlocked keyring read"));
        }

        const ServerFixture::Answer list = fixture.curl(QStringLiteral("/api/conversations"), ServerFixture::bearer(token));
        const ServerFixture::Answer detail =
            fixture.curl(QStringLiteral("/api/conversations/") + uuidText(conversation.id), ServerFixture::bearer(token));
        QCOMPARE(detail.status, 200);
        const QString answered = QString::fromUtf8(list.body + '\n' + detail.body);
        QVERIFY2(!answered.contains(secret, Qt::CaseInsensitive), qPrintable(answered));
        // The replaced word must be there too: an answer that left the message out would also lack
        // the secret.
        QVERIFY2(answered.contains(QStringLiteral("the word was [redacted]")), qPrintable(answered));

        WebSocketClient client(fixture.wsURL(QStringLiteral("?token=") + token));
        QVERIFY(waitUntil([&] { return client.saw(QStringLiteral("OPEN")); }, "the phone's session"));
        client.send(lstest::sendLine(QStringLiteral("selectConversation"),
                                     {{QStringLiteral("conversationID"), uuidText(conversation.id)}}));
        QVERIFY(waitUntil([&] { return !client.messages(QStringLiteral("conversationDetail")).isEmpty(); }, "the chat"));
        const QString shown = client.lines().join(u'\n');
        QVERIFY2(!shown.contains(secret, Qt::CaseInsensitive), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("the word was [redacted]")), qPrintable(shown));
    }
};

TOVIMBLE_TEST(KeyringUnlockedLaterTest)
#include "KeyringUnlockedLaterTest.moc"
