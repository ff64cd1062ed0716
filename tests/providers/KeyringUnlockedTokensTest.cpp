/*
 * Checks that an OAuth token saved before the start is picked up once a locked keyring is
 * unlocked. The order is the point of the test: save the item, lock, run the start's reading, see
 * no sign-in, unlock, and wait for the same manager to report the token.
 */
#include "core/SecretRedaction.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "KeyringItemOfAnEarlierRun.h"
#include "LockedKeyring.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;

// A sign-in of an earlier run, in a keyring locked at start: once the
// keyring is unlocked the token is read, without a restart.
class KeyringUnlockedTokensTest : public QObject {
    Q_OBJECT

private slots:
    void aTokenOfAKeyringUnlockedAfterStartIsSignedIn()
    {
        const OAuthToken token{u"ya29.unlocked-later"_s, std::nullopt, std::nullopt, u"Bearer"_s, std::nullopt,
                               OAuthProvider::google};
        // Must be written before the keyring is locked. It is declared first, so it also outlives
        // the LockedKeyring object.
        const KeyringItemOfAnEarlierRun item(KeychainHelper::shared().service(),
                                             QString::fromUtf8(QJsonDocument(token.toJson()).toJson()),
                                             oauthTokenAccount(OAuthProvider::google));
        QVERIFY(item.saved);
        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        KeychainHelper::shared().loadStoredSecrets();
        // Without this wait the empty provider list below could just mean that the reading had not
        // finished.
        QVERIFY(waitUntil([] { return SecretRedaction::knownSecretsAreLoaded(); }, "the start's reading"));
        QNetworkAccessManager session;
        OAuthManager manager(session, KeychainHelper::shared());
        QVERIFY(manager.signedInProviders().isEmpty());

        QVERIFY(keyring.unlock());
        // Neither loadStoredSecrets() nor a new manager is involved here; the unlocking alone has
        // to bring the token.
        QVERIFY(waitUntil([&] { return !manager.signedInProviders().isEmpty(); }, "the token read"));
        QCOMPARE(manager.tokens().value(OAuthProvider::google).accessToken, token.accessToken);
    }
};

TOVIMBLE_TEST(KeyringUnlockedTokensTest)
#include "KeyringUnlockedTokensTest.moc"
