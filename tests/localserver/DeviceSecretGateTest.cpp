#include "conversation/Conversation.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QProcess>

using lstest::ServerFixture;
using lstest::WebSocketClient;

namespace {

// A chat that holds `secret`, stored, and a paired phone's token.
struct StoredSecret {
    StoredSecret(ServerFixture& fixture, const QString& secret)
    {
        conversation.title = QStringLiteral("Keys");
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("the word was ") + secret));
        fixture.store.save(conversation);
        token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;
    }
    Conversation conversation = Conversation::make();
    QString token;
};

}  // namespace

// What the server sends a paired device waits for the keyring's secrets
// and goes out redacted with them.
class DeviceSecretGateTest : public QObject {
    Q_OBJECT

private slots:
    // A phone asks for a chat that holds a stored secret while the
    // keyring is still being read: the server has sent it (the window
    // opened the chat), yet a ping sent after that is answered first and
    // nothing came; once the reading ends the chat comes, without the
    // secret.
    void aPhoneGetsNothingBeforeTheSecretsAreKnown()
    {
        const QString secret = QStringLiteral("vorpal-tansy-quillon-marrow");
        ServerFixture fixture;
        const StoredSecret stored(fixture, secret);
        const Conversation& conversation = stored.conversation;
        const QString& token = stored.token;

        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        WebSocketClient client(fixture.wsURL(QStringLiteral("?token=") + token));
        QVERIFY(waitUntil([&] { return client.saw(QStringLiteral("OPEN")) && fixture.server.authenticatedWebSocketCount() == 1; },
                          "the phone's session"));
        client.send(lstest::sendLine(QStringLiteral("selectConversation"),
                                     {{QStringLiteral("conversationID"), uuidText(conversation.id)}}));
        QVERIFY(waitUntil([&] { return fixture.chat.opened.size() == 1; }, "the chat's detail sent"));
        client.send(QStringLiteral("PING 1"));
        QVERIFY(waitUntil([&] { return client.saw(QStringLiteral("PONGED 1")); }, "the pong"));
        for (const QString& line : client.lines())
            QVERIFY2(!line.startsWith(QLatin1String("MSG ")), qPrintable(line));

        reading.finish();
        QVERIFY(waitUntil([&] { return !client.messages(QStringLiteral("conversationDetail")).isEmpty(); }, "the chat"));
        QVERIFY(waitUntil([&] { return !client.messages(QStringLiteral("conversationList")).isEmpty(); }, "the list"));
        const QString shown = client.lines().join(u'\n');
        QVERIFY2(!shown.contains(secret, Qt::CaseInsensitive), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("the word was [redacted]")), qPrintable(shown));
        // What follows goes at once, in order, redacted too.
        fixture.server.publishStreamingText(QStringLiteral("again ") + secret, std::nullopt);
        QVERIFY(waitUntil([&] { return !client.messages(QStringLiteral("streamingDelta")).isEmpty(); }, "the stream"));
        QCOMPARE(client.messages(QStringLiteral("streamingDelta")).last().value(QStringLiteral("data")).toObject().value(
                     QStringLiteral("text")),
                 QJsonValue(QStringLiteral("again [redacted]")));
    }

    // The same for a phone that asks over HTTP: the answer made while the
    // keyring is read goes once it is, redacted with its secrets.
    void anAnswerMadeBeforeTheSecretsAreKnownGoesRedacted()
    {
        const QString secret = QStringLiteral("garnet-lintel-osprey-wicker");
        ServerFixture fixture;
        const StoredSecret stored(fixture, secret);
        const Conversation& conversation = stored.conversation;
        const QString& token = stored.token;

        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        QProcess curl;
        curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("120")}
                                               + ServerFixture::bearer(token)
                                               + QStringList{fixture.url(QStringLiteral("/api/conversations/") + uuidText(conversation.id))});
        QVERIFY(curl.waitForStarted());
        QVERIFY(waitUntil([&] { return fixture.server.heldOutCount() == 1; }, "the answer made and held"));
        QCOMPARE(curl.state(), QProcess::Running);
        reading.finish();
        QVERIFY(waitUntil([&] { return curl.state() == QProcess::NotRunning; }, "the answer"));
        const QString shown = QString::fromUtf8(curl.readAllStandardOutput());
        QVERIFY2(!shown.contains(secret, Qt::CaseInsensitive), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("the word was [redacted]")), qPrintable(shown));
    }
};

TOVIMBLE_TEST(DeviceSecretGateTest)
#include "DeviceSecretGateTest.moc"
