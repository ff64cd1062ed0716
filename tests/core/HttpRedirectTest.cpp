/*
 * Sends requests through fetchHttp against two fake servers and counts what reaches each. origin
 * answers with a redirect and elsewhere stands for a foreign target, so requestCount() on both
 * shows whether the redirect was followed. The first test expects a transport error for requests
 * that carry a credential; the second covers the cases where the redirect goes through. Answers
 * are set up before the request that needs them is sent.
 */
#include "core/HttpRequest.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QTest>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

// How a row's request carries its secret.
enum class Carrier { header, markedHeader, body, none };

// The Location is the full URL with its port, which is what tells the two servers apart.
FakeHttpServer::Response redirectTo(int status, const QUrl& target)
{
    return FakeHttpServer::Response::text(status, "moved").withHeader("Location", target.toEncoded());
}

} // namespace

// Qt Test columns need a registered type. The macro specialises a template of the global
// namespace, so it stands outside the anonymous one.
Q_DECLARE_METATYPE(Carrier)

// A request that carries a key follows a redirect only within its own
// origin: the second server (another port, so another origin) never sees it.
class HttpRedirectTest : public QObject {
    Q_OBJECT

private slots:
    void aCredentialNeverFollowsARedirectToAnotherOrigin_data()
    {
        QTest::addColumn<Carrier>("carrier");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<int>("status");

        // The header names in this row and the next four count as credentials by themselves, set
        // with plain setHeader.
        QTest::newRow("bearer, 302") << Carrier::header << QByteArray("Authorization") << 302;
        QTest::newRow("anthropic key, 307") << Carrier::header << QByteArray("x-api-key") << 307;
        QTest::newRow("gemini key, 308") << Carrier::header << QByteArray("x-goog-api-key") << 308;
        QTest::newRow("brave key, 301") << Carrier::header << QByteArray("X-Subscription-Token") << 301;
        QTest::newRow("serper key, 303") << Carrier::header << QByteArray("X-API-KEY") << 303;
        QTest::newRow("other header set as a credential") << Carrier::markedHeader << QByteArray("X-Custom-Token")
                                                          << 302;
        // 307 makes a client repeat the POST with its body, so following it would hand the key on
        // even without a key header.
        QTest::newRow("key in the body, 307") << Carrier::body << QByteArray() << 307;
    }
    void aCredentialNeverFollowsARedirectToAnotherOrigin()
    {
        QFETCH(Carrier, carrier);
        QFETCH(QByteArray, header);
        QFETCH(int, status);

        FakeHttpServer origin;
        FakeHttpServer elsewhere;
        // This target would answer with 200, so a followed redirect would succeed and reach the
        // QFAIL below.
        elsewhere.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "{}"); });
        origin.enqueue(redirectTo(status, elsewhere.url(u"/collect"_s)));

        // The body is the same in every row; what differs is how the request comes to count as
        // carrying a credential.
        HttpRequest request = HttpRequest::postJson(origin.url(u"/v1/search"_s), R"({"api_key":"sk-secret"})", 5s);
        if (carrier == Carrier::header)
            request.setHeader(header, "sk-secret");
        else if (carrier == Carrier::markedHeader)
            request.setCredential(header, "sk-secret");
        else
            request.holdsCredential = true;
        QVERIFY(request.carriesCredential());

        QNetworkAccessManager session;
        try {
            awaitTask(fetchHttp(&session, request), 10000);
            QFAIL("the redirect was followed");
        } catch (const HttpTransportError& error) {
            QCOMPARE(error.code(), QNetworkReply::InsecureRedirectError);
            // Trying again would only meet the same redirect, so the error must not count as
            // transient.
            QVERIFY(!error.isTransient());
        }
        // One request at origin shows that the call was really made and not repeated.
        QCOMPARE(origin.requestCount(), 1);
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    // Without a credential Qt's usual policy stands; with one a redirect
    // within the same server is still followed, the key going along.
    void redirectsThatLeakNothingAreFollowed()
    {
        FakeHttpServer origin;
        FakeHttpServer elsewhere;
        elsewhere.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "there"); });
        origin.enqueue(redirectTo(302, elsewhere.url(u"/page"_s)));
        QNetworkAccessManager session;
        const HttpRequest plain = HttpRequest::get(origin.url(u"/start"_s), 5s);
        QVERIFY(!plain.carriesCredential());
        std::optional<HttpResponse> response = awaitTask(fetchHttp(&session, plain), 10000);
        QVERIFY(response);
        QCOMPARE(response->body, QByteArray("there"));
        QCOMPARE(elsewhere.requestCount(), 1);

        // The answers are served in order: the 307 for /v1/search, then the 200 for /v2/search.
        origin.enqueue(redirectTo(307, origin.url(u"/v2/search"_s)));
        origin.enqueue(FakeHttpServer::Response::text(200, "here"));
        HttpRequest keyed = HttpRequest::get(origin.url(u"/v1/search"_s), 5s);
        keyed.setHeader("Authorization", "Bearer sk-secret");
        response = awaitTask(fetchHttp(&session, keyed), 10000);
        QVERIFY(response);
        QCOMPARE(response->body, QByteArray("here"));
        // /start, /v1/search and /v2/search make three, so index 2 is the redirected request.
        QCOMPARE(origin.requestCount(), 3);
        QCOMPARE(origin.requests().at(2).path(), u"/v2/search"_s);
        QCOMPARE(origin.requests().at(2).header("Authorization"), QByteArray("Bearer sk-secret"));
        QCOMPARE(elsewhere.requestCount(), 1);
    }
};

TOVIMBLE_TEST(HttpRedirectTest)
#include "HttpRedirectTest.moc"
