/*
 * Takes OAuthManager through building the authorization address, the callback, the code exchange,
 * keyring storage, refresh and sign-out, with a local server as token endpoint. A test stores its
 * tokens before it calls manager(), because a manager loads them from the keyring when it is made.
 * The state in the authorization address has to be carried into the callback, where the manager
 * matches it against the pending attempt. Queued answers are used up in the order of the requests.
 * Failures arrive as exceptions out of awaitTask or the direct call, and oauthFailure turns them
 * into text to compare.
 */
#include "core/Crypto.h"
#include "core/HttpRequest.h"
#include "providers/OAuthManager.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>
#include <QUuid>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// Everything one sign-in test needs: a keyring service of its own, a
// settings store in a throwaway folder, a fake token endpoint.
struct Fixture {
    // The settings store is built from the folder's path and the keyring helper, so both must be
    // declared above it.
    TestDataFolder data;
    // The random part of the service name keeps tests, even those running at the same time, away
    // from each other's items and from those of an installed application.
    KeychainHelper keychain{u"com.tovimble.app.test.oauth."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    TovimbleSettingsStore settings{data.path(), keychain};
    QNetworkAccessManager session;
    FakeHttpServer server;

    // A value inherited from the shell would supply a client ID where the tests expect none. It is
    // cleared here because a manager keeps the value it has read.
    Fixture() { qunsetenv("TOVIMBLE_OPENAI_CLIENT_ID"); }
    // Keyring items would outlive the process, unlike the throwaway folder. A failed check returns
    // from the test, so this clean-up still runs then.
    ~Fixture()
    {
        for (const OAuthProvider provider : allOAuthProviders())
            keychain.delete_(oauthTokenAccount(provider));
    }

    // Only the token endpoint points at the local server; the authorization address keeps its
    // default, so tests can check the real host and path. The manager is given the fixture's
    // session, keyring and settings, so tests declare it after the fixture and it is destroyed
    // first.
    std::unique_ptr<OAuthManager> manager()
    {
        auto made = std::make_unique<OAuthManager>(session, keychain);
        made->setSettingsStore(&settings);
        for (const OAuthProvider provider : allOAuthProviders())
            made->setEndpoints(provider, {OAuthEndpoints::defaults(provider).authorization, server.url(u"/token"_s)});
        return made;
    }

    // Writes the item in the account and JSON form a manager reads. Call it before manager(), so
    // that the new manager finds the token.
    void storeToken(const OAuthToken& token)
    {
        QVERIFY(keychain.save(oauthTokenAccount(token.provider), QJsonDocument(token.toJson()).toJson()));
    }
};

// Keeps the items in the order of the address, which the tests compare as well as the values.
QList<QPair<QString, QString>> queryItems(const QUrl& url)
{
    return QUrlQuery(url).queryItems(QUrl::FullyDecoded);
}

QString queryValue(const QUrl& url, const QString& name)
{
    return QUrlQuery(url).queryItemValue(name, QUrl::FullyDecoded);
}

// The query must already be percent-encoded: "%2B" stands for a plus sign that belongs to the
// value.
QUrl callback(const QString& query)
{
    return QUrl(u"tovimble-app://oauth/callback?"_s + query);
}

// QUrlQuery doesn't read a plus as a space, so that is done first, on the still encoded body. The
// order matters: "google+client" becomes "google client", while the "%2B" of a code is decoded
// afterwards and stays a plus.
QString formValue(const FakeHttpServer::Request& request, const QString& name)
{
    const QUrlQuery form(QString::fromLatin1(request.body).replace(u'+', u' '));
    return form.queryItemValue(name, QUrl::FullyDecoded);
}

// A call that succeeds gives "no error", so a comparison with an expected message fails with
// readable text. Exceptions of other types pass through.
template <class Call>
QString oauthFailure(Call call)
{
    try {
        call();
    } catch (const OAuthError& error) {
        return error.message();
    }
    return u"no error"_s;
}

Response tokenAnswer(const QJsonObject& body)
{
    return Response::json(200, body);
}

} // namespace

class OAuthManagerTest : public QObject {
    Q_OBJECT

private slots:
    void authorizationAddresses()
    {
        Fixture f;
        // The whitespace around the identifier must not reach the address, where "app-123" is
        // expected.
        f.settings.editSettings([](TovimbleSettings& s) { s.openAIClientID = u"  app-123 \n"_s; });
        auto manager = f.manager();
        QSignalSpy authenticating(manager.get(), &OAuthManager::isAuthenticatingChanged);
        const QUrl openAI = manager->beginAuthorization(OAuthProvider::openAI);
        QVERIFY(manager->isAuthenticating());
        QCOMPARE(authenticating.count(), 1);
        QCOMPARE(openAI.host(), u"auth.openai.com"_s);
        QCOMPARE(openAI.path(), u"/oauth/authorize"_s);
        QStringList names;
        for (const auto& item : queryItems(openAI))
            names.append(item.first);
        // Comparing the lists checks the order and that nothing else was added, not just that each
        // name is present.
        QCOMPARE(names, (QStringList{u"response_type"_s, u"client_id"_s, u"redirect_uri"_s, u"scope"_s, u"state"_s,
                                     u"code_challenge"_s, u"code_challenge_method"_s}));
        QCOMPARE(queryValue(openAI, u"client_id"_s), u"app-123"_s);
        QCOMPARE(queryValue(openAI, u"code_challenge_method"_s), u"S256"_s);
        // The challenge is a SHA-256 hash in unpadded base64url: 32 bytes are 256 bits, and at 6
        // bits a character that takes 43 characters.
        QCOMPARE(queryValue(openAI, u"code_challenge"_s).size(), 43);
        QCOMPARE(queryValue(openAI, u"state"_s).size(), 36);
        // The encoded form is checked apart from the decoded values: the scope's spaces must be
        // "%20", while the colon and slashes of the redirect address stay as they are.
        const QString encoded = openAI.toString(QUrl::FullyEncoded);
        QVERIFY(encoded.contains(u"redirect_uri=tovimble-app://oauth/callback"_s));
        QVERIFY(encoded.contains(u"scope=openid%20profile%20email"_s));

        // Started while the first attempt is pending, on the same manager. The settings hold no
        // Google client ID, so the caller's is used, and the state and challenge must be new ones.
        const QUrl google = manager->beginAuthorization(OAuthProvider::google, u"google-client"_s);
        const QList<QPair<QString, QString>> googleItems = queryItems(google);
        // The seven common items come first, so Google's two additions are at indexes 7 and 8.
        QCOMPARE(googleItems.size(), 9);
        QCOMPARE(googleItems.at(7), (QPair<QString, QString>{u"access_type"_s, u"offline"_s}));
        QCOMPARE(googleItems.at(8), (QPair<QString, QString>{u"prompt"_s, u"consent"_s}));
        QCOMPARE(queryValue(google, u"client_id"_s), u"google-client"_s);
        QVERIFY(queryValue(google, u"state"_s) != queryValue(openAI, u"state"_s));
        QVERIFY(queryValue(google, u"code_challenge"_s) != queryValue(openAI, u"code_challenge"_s));
    }

    // Expiries beyond what a date holds, in an answer or in a stored token,
    // hold at the far ends rather than wrapping to the other side.
    void outOfRangeExpiriesHoldAtTheEnds_data()
    {
        // The same number is used twice: as "expires_in" in a refresh answer and as "expiresAt" in
        // a stored token.
        QTest::addColumn<double>("seconds");
        QTest::addColumn<bool>("due");
        QTest::newRow("far future") << 1e300 << false;
        // 9.3e15 seconds are 9.3e18 milliseconds, just above the largest signed 64-bit value of
        // about 9.22e18. This row catches an overflow in the conversion that the far larger values
        // might not.
        QTest::newRow("beyond 64 bits of milliseconds") << 9.3e15 << false;
        QTest::newRow("far past") << -1e300 << true;
    }
    void outOfRangeExpiriesHoldAtTheEnds()
    {
        QFETCH(double, seconds);
        QFETCH(bool, due);
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.googleClientID = u"gid"_s; });
        // A refresh whose answer says so.
        f.storeToken({u"old"_s, u"R1"_s, QDateTime::currentDateTimeUtc().addSecs(10), u"Bearer"_s, std::nullopt,
                      OAuthProvider::google});
        f.server.enqueue(tokenAnswer({{"access_token"_L1, "renewed"_L1}, {"expires_in"_L1, seconds}}));
        auto manager = f.manager();
        const OAuthToken renewed = awaitTask(manager->validToken(OAuthProvider::google));
        QVERIFY(renewed.expiresAt && renewed.expiresAt->isValid());
        QCOMPARE(renewed.isExpired(QDateTime::currentDateTimeUtc()), due);
        // A wrapped date could still be valid, so the year shows which end it landed on: negative
        // for the past, above 100000 for the future.
        QVERIFY(due ? renewed.expiresAt->date().year() < 0 : renewed.expiresAt->date().year() > 100000);
        // The same as a stored token, read back.
        QJsonObject stored = renewed.toJson();
        stored.insert(u"expiresAt"_s, seconds);
        const std::optional<OAuthToken> read = OAuthToken::fromJson(stored);
        QVERIFY(read && read->expiresAt && read->expiresAt->isValid());
        QCOMPARE(read->isExpired(QDateTime::currentDateTimeUtc()), due);
    }

    void signInExchangesTheCodeAndKeepsTokensOnlyInTheKeyring()
    {
        Fixture f;
        f.server.enqueue(tokenAnswer({{"access_token"_L1, "ya29.ACCESS"_L1},
                                      {"refresh_token"_L1, "1//REFRESH"_L1},
                                      {"expires_in"_L1, 3600},
                                      {"id_token"_L1, "id.jwt"_L1}}));
        auto manager = f.manager();
        // Set up before the sign-in begins, so that the search for token text at the end covers
        // the lines logged during all of its steps.
        LogCapture log;
        // The space in the client ID is deliberate: it makes the form encoding of the request body
        // visible further down.
        const QUrl address = manager->beginAuthorization(OAuthProvider::google, u"google client"_s);
        const QString state = queryValue(address, u"state"_s);
        const QString challenge = queryValue(address, u"code_challenge"_s);

        // The code holds an encoded plus, so it must be decoded from the callback and encoded
        // again for the form to arrive as "4/AB+cd". The extra "scope" item does no harm.
        awaitTask(manager->handleCallback(callback(u"state="_s + state + u"&code=4/AB%2Bcd&scope=x"_s), u"google client"_s));

        QCOMPARE(f.server.requestCount(), 1);
        const FakeHttpServer::Request& request = f.server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path(), u"/token"_s);
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // The client names itself only by client_id in the form; neither an Authorization header
        // nor a client secret is sent.
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(formValue(request, u"grant_type"_s), u"authorization_code"_s);
        QCOMPARE(formValue(request, u"code"_s), u"4/AB+cd"_s);
        QCOMPARE(formValue(request, u"redirect_uri"_s), u"tovimble-app://oauth/callback"_s);
        QCOMPARE(formValue(request, u"client_id"_s), u"google client"_s);
        QVERIFY(request.body.contains("client_id=google+client"));
        QVERIFY(!request.body.contains("client_secret"));
        const QString verifier = formValue(request, u"code_verifier"_s);
        QCOMPARE(verifier.size(), 43);
        // Ties the two halves of the sign-in together: the hash of the verifier sent with the code
        // must equal the challenge put in the authorization address earlier.
        QCOMPARE(QString::fromLatin1(base64UrlWithoutPadding(sha256(verifier.toUtf8()))), challenge);

        QVERIFY(!manager->isAuthenticating());
        QVERIFY(!manager->hasPendingAuthorization());
        const OAuthToken token = manager->tokens().value(OAuthProvider::google);
        QCOMPARE(token.accessToken, u"ya29.ACCESS"_s);
        // The answer held no token_type, so this is the default.
        QCOMPARE(token.tokenType, u"Bearer"_s);
        QCOMPARE(token.idToken, std::optional<QString>(u"id.jwt"_s));
        // The expiry is kept as a point in time, worked out from the answer's 3600 seconds. The
        // ten seconds of tolerance allow for the time the test has taken since.
        const qint64 lifetime = QDateTime::currentDateTimeUtc().secsTo(*token.expiresAt);
        QVERIFY(lifetime > 3590 && lifetime <= 3600);
        QCOMPARE(manager->signedInProviders(), QStringList{u"google"_s});

        // In the keyring, and in no file of the data folder.
        const std::optional<QByteArray> stored = f.keychain.read(u"oauth_token_google"_s);
        QVERIFY(stored && stored->contains("ya29.ACCESS"));
        QDirIterator files(f.data.path(), QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QVERIFY2(!file.readAll().contains("ya29"), qPrintable(file.fileName()));
        }
        // A manager built later finds it.
        auto later = f.manager();
        // The whole token is compared, so the expiry and the ID token must survive being written
        // to the keyring and read back as well.
        QCOMPARE(later->tokens().value(OAuthProvider::google), token);
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(u"ya29"_s) && !line.message.contains(u"REFRESH"_s), qPrintable(line.message));
    }

    void callbacksThatAreRefused()
    {
        Fixture f;
        auto manager = f.manager();
        // With no attempt pending there is no state to match, so even a complete callback is a
        // mismatch.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(callback(u"code=a&state=b"_s))); }),
                 u"OAuth state mismatch — possible CSRF attack."_s);

        f.settings.editSettings([](TovimbleSettings& s) { s.openAIClientID = u"id"_s; });
        const QUrl first = manager->beginAuthorization(OAuthProvider::openAI);
        const QString firstState = queryValue(first, u"state"_s);
        // A missing state, a missing code, an error in place of a code and a code without a value
        // all give the same message. That check comes before the state is compared, since "code=a"
        // alone is not reported as a mismatch.
        for (const QString& query : {u"code=a"_s, u"state="_s + firstState, u"error=access_denied&state="_s + firstState,
                                     u"code&state="_s + firstState}) {
            QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(callback(query))); }),
                     u"Token exchange failed: Missing code or state in callback"_s);
        }
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(QUrl(u"tovimble-app://oauth/callback"_s))); }),
                 u"Token exchange failed: Missing code or state in callback"_s);
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(callback(u"code=a&state=forged"_s))); }),
                 u"OAuth state mismatch — possible CSRF attack."_s);
        // None of the refused callbacks ends the attempt, so a stray one can't break off a sign-in
        // that is still under way.
        QVERIFY(manager->hasPendingAuthorization());
        QVERIFY(manager->isAuthenticating());

        // A replaced attempt's callback fails and the newer one stays pending.
        manager->beginAuthorization(OAuthProvider::openAI);
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(callback(u"code=a&state="_s + firstState))); }),
                 u"OAuth state mismatch — possible CSRF attack."_s);
        QVERIFY(manager->hasPendingAuthorization());

        // Cancelling forgets the state too, so a late callback is refused like one that was never
        // asked for.
        manager->cancelAuthorization();
        QVERIFY(!manager->isAuthenticating());
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(callback(u"code=a&state="_s + firstState))); }),
                 u"OAuth state mismatch — possible CSRF attack."_s);
        // The refusals all come before the exchange, so no code was sent to the endpoint.
        QCOMPARE(f.server.requestCount(), 0);
    }

    void tokenEndpointFailures()
    {
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.openAIClientID = u"id"_s; });
        auto manager = f.manager();
        const QString state = queryValue(manager->beginAuthorization(OAuthProvider::openAI), u"state"_s);
        const QByteArray longBody = QByteArray(1000, 'e');
        // Three answers for three tries with one callback address. This works because a failed
        // exchange leaves the attempt, and with it the state, in place.
        f.server.enqueue(Response::text(400, longBody));
        f.server.enqueue(tokenAnswer({{"token"_L1, "no access_token"_L1}}));
        f.server.enqueue(Response::text(200, "<html>"));
        const QUrl url = callback(u"code=c&state="_s + state);
        // The message quotes only the first 300 of the body's 1000 characters, which keeps a long
        // error page out of the text shown.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(url)); }),
                 u"Token exchange failed: HTTP 400: "_s + QString(300, u'e'));
        // First comes valid JSON without an access token, then a body that isn't JSON; a status of
        // 200 saves neither.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(url)); }), u"Token exchange failed: Invalid token response"_s);
        QCOMPARE(oauthFailure([&] { awaitTask(manager->handleCallback(url)); }), u"Token exchange failed: Invalid token response"_s);
        QVERIFY(manager->hasPendingAuthorization());

        f.server.close();
        // A lost connection comes through as the transport's own exception, not as an OAuthError,
        // so oauthFailure would not catch it.
        QVERIFY_THROWS_EXCEPTION(HttpTransportError, awaitTask(manager->handleCallback(url)));
        QVERIFY(manager->tokens().isEmpty());
    }

    void clientIdentifiers()
    {
        Fixture f;
        auto manager = f.manager();
        // Google: the settings first, else the caller's; none at all fails.
        f.settings.editSettings([](TovimbleSettings& s) { s.googleClientID = u"   "_s; });
        QCOMPARE(oauthFailure([&] { manager->beginAuthorization(OAuthProvider::google); }), u"OAuth Client ID not configured."_s);
        QVERIFY(!manager->isAuthenticating());
        QVERIFY(!manager->hasPendingAuthorization());
        // The manager already exists, so the changed setting takes effect on its next call; the
        // environment value below behaves differently.
        f.settings.editSettings([](TovimbleSettings& s) { s.googleClientID = u" from-settings "_s; });
        QCOMPARE(queryValue(manager->beginAuthorization(OAuthProvider::google, u"from-caller"_s), u"client_id"_s),
                 u"from-settings"_s);

        // OpenAI: never the built-in placeholder; the environment when set.
        auto fresh = f.manager();
        // The identifier passed by the caller is not used for OpenAI, unlike for Google.
        QCOMPARE(oauthFailure([&] { fresh->beginAuthorization(OAuthProvider::openAI, u"ignored"_s); }),
                 u"OAuth Client ID not configured."_s);
        // The variable belongs to the whole process. Should a check return before it is unset, the
        // next Fixture clears it.
        qputenv("TOVIMBLE_OPENAI_CLIENT_ID", "env-client");
        auto withEnvironment = f.manager();
        QCOMPARE(queryValue(withEnvironment->beginAuthorization(OAuthProvider::openAI), u"client_id"_s), u"env-client"_s);
        qunsetenv("TOVIMBLE_OPENAI_CLIENT_ID");
        // Read once and kept by the manager.
        QCOMPARE(queryValue(withEnvironment->beginAuthorization(OAuthProvider::openAI), u"client_id"_s), u"env-client"_s);
    }

    void validTokensAndRefresh()
    {
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.googleClientID = u"gid"_s; });
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The two lifetimes lie on either side of the refresh margin: with 299 seconds left a
        // token is renewed, with 310 it is returned as it is. The gap leaves about ten seconds for
        // the test to get to the calls.
        f.storeToken({u"soon"_s, u"R1"_s, now.addSecs(299), u"Bearer"_s, std::nullopt, OAuthProvider::google});
        f.storeToken({u"fresh"_s, std::nullopt, now.addSecs(310), u"Bearer"_s, std::nullopt, OAuthProvider::openAI});
        auto manager = f.manager();
        QCOMPARE(manager->tokens().size(), 2);

        QCOMPARE(awaitTask(manager->validToken(OAuthProvider::openAI)).accessToken, u"fresh"_s);
        // The OpenAI token was returned without asking the endpoint; having no refresh token, it
        // could not have been renewed.
        QCOMPARE(f.server.requestCount(), 0);

        // Two fields have the wrong type. The answer is still accepted: the text expiry counts as
        // absent and the numeric token type gives way to "Bearer".
        f.server.enqueue(tokenAnswer({{"access_token"_L1, "renewed"_L1}, {"expires_in"_L1, "3600"_L1}, {"token_type"_L1, 5}}));
        const OAuthToken renewed = awaitTask(manager->validToken(OAuthProvider::google));
        QCOMPARE(renewed.accessToken, u"renewed"_s);
        QCOMPARE(renewed.refreshToken, std::optional<QString>(u"R1"_s));  // kept: the answer had none
        QVERIFY(!renewed.expiresAt.has_value());                         // "expires_in" as text: no expiry
        QCOMPARE(renewed.tokenType, u"Bearer"_s);
        const FakeHttpServer::Request& request = f.server.requests().first();
        QCOMPARE(formValue(request, u"grant_type"_s), u"refresh_token"_s);
        QCOMPARE(formValue(request, u"refresh_token"_s), u"R1"_s);
        QCOMPARE(formValue(request, u"client_id"_s), u"gid"_s);
        // The renewed token has to be written back, or a manager made later would load the old
        // one.
        QVERIFY(f.keychain.read(u"oauth_token_google"_s)->contains("renewed"));
        // No expiry: never refreshed again.
        QCOMPARE(awaitTask(manager->validToken(OAuthProvider::google)).accessToken, u"renewed"_s);
        QCOMPARE(f.server.requestCount(), 1);
    }

    void refreshFailures()
    {
        Fixture f;
        const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-10);
        f.storeToken({u"old"_s, std::nullopt, past, u"Bearer"_s, std::nullopt, OAuthProvider::openAI});
        f.storeToken({u"old-g"_s, u"R"_s, past, u"Bearer"_s, std::nullopt, OAuthProvider::google});
        auto manager = f.manager();
        // OpenAI has no client ID here either, yet the message is about the refresh token, so that
        // is checked first.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->validToken(OAuthProvider::openAI)); }),
                 u"No refresh token available. Please log in again."_s);
        // This token can be refreshed, but neither the settings nor the caller supplies a client
        // ID, so it fails before a request is made.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->validToken(OAuthProvider::google)); }),
                 u"Token refresh failed: Cannot resolve client ID for Google (Gemini)"_s);
        f.server.enqueue(Response::text(401, "{\"error\":\"invalid_grant\"}"));
        QCOMPARE(oauthFailure([&] { awaitTask(manager->validToken(OAuthProvider::google, u"gid"_s)); }),
                 u"Token exchange failed: HTTP 401: {\"error\":\"invalid_grant\"}"_s);
        // A refused refresh keeps the old token in place; it does not sign the user out.
        QCOMPARE(manager->tokens().value(OAuthProvider::google).accessToken, u"old-g"_s);
        // Of the three failures only the 401 reached the server.
        QCOMPARE(f.server.requestCount(), 1);

        manager->signOut(OAuthProvider::google);
        // After signing out the token is gone from memory and keyring alike, so the failure is now
        // about the sign-in and no longer about refreshing.
        QCOMPARE(oauthFailure([&] { awaitTask(manager->validToken(OAuthProvider::google)); }),
                 u"Token exchange failed: Not logged in to Google (Gemini)"_s);
        QVERIFY(!f.keychain.read(u"oauth_token_google"_s).has_value());
        manager->signOut(OAuthProvider::google);  // nothing to sign out of: no failure
        QCOMPARE(manager->tokens().size(), 1);
    }

    void damagedKeyringItemIsSkipped()
    {
        Fixture f;
        // The first item isn't JSON at all; the second is well formed but lacks the other fields
        // of a token. Neither may keep the manager from being built.
        QVERIFY(f.keychain.save(u"oauth_token_openAI"_s, "{not json"));
        QVERIFY(f.keychain.save(u"oauth_token_google"_s, R"({"accessToken":"a"})"));
        auto manager = f.manager();
        QVERIFY(manager->tokens().isEmpty());
        QVERIFY(f.keychain.read(u"oauth_token_openAI"_s).has_value());  // left in place
    }

    void openedAddressesCompleteTheSignIn()
    {
        Fixture f;
        f.settings.editSettings([](TovimbleSettings& s) { s.googleClientID = u"gid"_s; });
        auto manager = f.manager();
        // The return value tells whether the address belongs to the manager. Another scheme or
        // another host is turned down, even with a code in the query.
        QVERIFY(!manager->deliverOpenedURL(QUrl(u"https://example.com/?code=a"_s)));
        QVERIFY(!manager->deliverOpenedURL(QUrl(u"tovimble-app://other/callback?code=a"_s)));

        QSignalSpy handled(manager.get(), &OAuthManager::openedURLHandled);
        const QString state = queryValue(manager->beginAuthorization(OAuthProvider::google), u"state"_s);
        // Here true means only that the address was recognised. The outcome comes later, through
        // openedURLHandled and errorText.
        QVERIFY(manager->deliverOpenedURL(callback(u"code=a&state=wrong"_s)));
        QTRY_COMPARE(handled.count(), 1);
        QCOMPARE(manager->errorText(), u"OAuth state mismatch — possible CSRF attack."_s);

        f.server.enqueue(tokenAnswer({{"access_token"_L1, "t"_L1}}));
        // The wrong state before left the attempt pending, so the genuine callback still completes
        // it. Success clears the error text, and the signal carries an empty one.
        QVERIFY(manager->deliverOpenedURL(callback(u"code=a&state="_s + state)));
        QTRY_COMPARE(handled.count(), 2);
        QCOMPARE(handled.last().first().toString(), QString());
        QCOMPARE(manager->errorText(), QString());
        // deliverOpenedURL takes no client ID, so the exchange has to find it in the settings.
        QCOMPARE(formValue(f.server.requests().first(), u"client_id"_s), u"gid"_s);
        QCOMPARE(manager->signedInProviders(), QStringList{u"google"_s});
    }
};

TOVIMBLE_TEST(OAuthManagerTest)
#include "OAuthManagerTest.moc"
