#include "conversation/Conversation.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QProcess>

using lstest::ServerFixture;

namespace {

// The secret's first eight characters or more, where they stand in `text`.
QString titleSecretPart(const QString& text, const QString& secret)
{
    for (qsizetype n = secret.size(); n >= SecretRedaction::kMinimumKnownSecretLength; --n) {
        if (text.contains(secret.left(n)))
            return secret.left(n);
    }
    return {};
}

// A chat titled by its first message, whose 60 characters end 20
// characters into `secret`.
Conversation titledThroughSecret(const QString& secret)
{
    Conversation conversation = Conversation::make();
    conversation.appendMessage(AssistantMessage::make(
        MessageRole::user, QStringLiteral("Please keep all this safe, the vault is ") + secret + QStringLiteral(" and nobody else may see it")));
    conversation.autoTitle();
    return conversation;
}

const QString kRedactedTitle = QStringLiteral("Please keep all this safe, the vault is [redacted] and nobod\u2026");

}  // namespace

// A chat's title as a paired phone gets it: the stored title is the first
// message cut, and the cut may fall inside a secret, which the redaction
// then no longer knows. The phone's title is the message redacted first and
// cut after.
class PhoneTitleRedactionTest : public QObject {
    Q_OBJECT

private slots:
    void theListAndTheChatKeepNoneOfACutSecret()
    {
        const QString secret = QStringLiteral("saffron-beacon-tundra-61");
        SecretRedaction::rememberSecret(secret);
        ServerFixture fixture;
        const Conversation conversation = titledThroughSecret(secret);
        QVERIFY2(conversation.title.contains(secret.left(20)), qPrintable(conversation.title));
        fixture.store.save(conversation);
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;

        const ServerFixture::Answer list = fixture.curl(QStringLiteral("/api/conversations"), ServerFixture::bearer(token));
        QCOMPARE(list.status, 200);
        const QString listed = list.json().value(QStringLiteral("data")).toArray().at(0).toObject().value(QStringLiteral("title")).toString();
        QCOMPARE(titleSecretPart(listed, secret), QString());
        QCOMPARE(listed, kRedactedTitle);

        const ServerFixture::Answer detail = fixture.curl(QStringLiteral("/api/conversations/") + uuidText(conversation.id),
                                                          ServerFixture::bearer(token));
        QCOMPARE(detail.status, 200);
        const QString shown = detail.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("title")).toString();
        QCOMPARE(titleSecretPart(shown, secret), QString());
        QCOMPARE(shown, kRedactedTitle);
        QCOMPARE(titleSecretPart(QString::fromUtf8(list.body + detail.body), secret), QString());
    }

    // The chat asked for while the keyring is still read: the answer is made
    // before the secret is known and redacted again once it is, title too.
    void aChatAnsweredBeforeTheSecretIsKnownKeepsNoneOfItsTitle()
    {
        const QString secret = QStringLiteral("umber-falcon-lattice-370");
        ServerFixture fixture;
        const Conversation conversation = titledThroughSecret(secret);
        fixture.store.save(conversation);
        const QString token = fixture.pairing.pair(QStringLiteral("Phone")).pairingToken;

        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        QProcess curl;
        curl.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sk"), QStringLiteral("--max-time"), QStringLiteral("120")}
                                               + ServerFixture::bearer(token)
                                               + QStringList{fixture.url(QStringLiteral("/api/conversations/") + uuidText(conversation.id))});
        QVERIFY(curl.waitForStarted());
        QVERIFY(waitUntil([&] { return fixture.server.heldOutCount() == 1; }, "the answer made and held"));
        reading.finish();
        QVERIFY(waitUntil([&] { return curl.state() == QProcess::NotRunning; }, "the answer"));
        const QByteArray body = curl.readAllStandardOutput();
        const QString shown = QJsonDocument::fromJson(body).object().value(QStringLiteral("data")).toObject().value(QStringLiteral("title")).toString();
        QCOMPARE(titleSecretPart(QString::fromUtf8(body), secret), QString());
        QCOMPARE(shown, kRedactedTitle);
    }
};

TOVIMBLE_TEST(PhoneTitleRedactionTest)
#include "PhoneTitleRedactionTest.moc"
