/*
 * Checks which credential ProviderCredentials picks from the settings, the keyring and an OAuth
 * sign-in, and how it fails when there is none. The tests go through Fixture::resolve, which
 * builds the settings, awaits the result and turns it into one text whose prefix tells success
 * from the two kinds of error. Keys are read from the keyring at each call, but a token must be
 * stored before the OAuth manager is made.
 */
#include "providers/AssistantServiceError.h"
#include "providers/OAuthManager.h"
#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTest>
#include <QUuid>

using namespace Qt::StringLiterals;

namespace {

struct Fixture {
    KeychainHelper keychain{u"com.tovimble.app.test.credentials."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    QNetworkAccessManager session;
    // Made by the first resolve() and then kept. Reset it after storing a token, so that the next
    // call builds a manager that loads it.
    std::unique_ptr<OAuthManager> oauth;

    // Removes the keys of all model providers and the Google token, the only OAuth item saved
    // here.
    ~Fixture()
    {
        for (const ModelProvider provider : allModelProviders())
            keychain.delete_(KeychainHelper::apiKeyAccount(toString(provider)));
        keychain.delete_(oauthTokenAccount(OAuthProvider::google));
    }

    // "ok:" with nothing after it is a success with an empty credential, which differs from both
    // error prefixes.
    QString resolve(ModelProvider provider, const QString& settingsKey, AuthMethod auth = AuthMethod::apiKey)
    {
        if (!oauth)
            oauth = std::make_unique<OAuthManager>(session, keychain);
        TovimbleSettings settings;
        settings.modelProvider = provider;
        settings.authMethod = auth;
        settings.apiKey = settingsKey;
        const ProviderCredentials credentials(keychain, oauth.get());
        try {
            return u"ok:"_s + awaitTask(credentials.resolveCredential(settings));
        } catch (const AssistantServiceError& error) {
            return u"api:"_s + error.errorDescription();
        } catch (const OAuthError& error) {
            return u"oauth:"_s + error.message();
        }
    }
};

} // namespace

class ProviderCredentialsTest : public QObject {
    Q_OBJECT

private slots:
    void lookupOrder()
    {
        Fixture f;
        // A key from the settings is trimmed. A blank one counts as absent and lets the stored key
        // through.
        QCOMPARE(f.resolve(ModelProvider::deepseek, u" sk-settings\n"_s), u"ok:sk-settings"_s);
        QVERIFY(f.keychain.saveAPIKey(u" sk-stored"_s, u"deepseek"_s));
        QCOMPARE(f.resolve(ModelProvider::deepseek, u"  "_s), u"ok: sk-stored"_s);  // as stored
        // OAuth applies only to OpenAI and Google.
        QCOMPARE(f.resolve(ModelProvider::deepseek, QString(), AuthMethod::oauth), u"ok: sk-stored"_s);
    }

    void noCredential()
    {
        Fixture f;
        // Blank stored keys count as none. Ollama and custom then resolve to an empty credential,
        // while Anthropic, which needs a key, fails.
        QVERIFY(f.keychain.saveAPIKey(u"   "_s, u"anthropic"_s));
        QVERIFY(f.keychain.saveAPIKey(u"   "_s, u"ollama"_s));
        QCOMPARE(f.resolve(ModelProvider::ollama, QString()), u"ok:"_s);
        QCOMPARE(f.resolve(ModelProvider::custom, QString()), u"ok:"_s);
        LogCapture log;
        QCOMPARE(f.resolve(ModelProvider::anthropic, QString()),
                 u"api:No API key configured for Anthropic (Claude). Open Settings → AI Provider and paste your key."_s);
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s,
                           u"No credential for anthropic — checked in-memory settings + keyring"_s),
                 1);
    }

    void signedInUsersSendTheirToken()
    {
        Fixture f;
        // With OAuth chosen, the API key in the settings is no fallback: not being signed in is an
        // error.
        QCOMPARE(f.resolve(ModelProvider::google, u"AIza-key"_s, AuthMethod::oauth),
                 u"oauth:Token exchange failed: Not logged in to Google (Gemini)"_s);
        // Without an expiry the token never falls due, so it is returned with no refresh and no
        // request.
        const OAuthToken token{u"ya29.t"_s, std::nullopt, std::nullopt, u"Bearer"_s, std::nullopt, OAuthProvider::google};
        QVERIFY(f.keychain.save(oauthTokenAccount(OAuthProvider::google), QJsonDocument(token.toJson()).toJson()));
        f.oauth.reset();  // a new manager loads the stored token
        QCOMPARE(f.resolve(ModelProvider::google, QString(), AuthMethod::oauth), u"ok:ya29.t"_s);
    }
};

TOVIMBLE_TEST(ProviderCredentialsTest)
#include "ProviderCredentialsTest.moc"
