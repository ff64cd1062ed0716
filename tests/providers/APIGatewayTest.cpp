/*
 * Runs the gateway against a local fake HTTP server and a hand-moved clock, so refill times,
 * breaker pauses and cache ages are stepped through without real waiting. Most tests build a
 * Fixture, register a service, send requests through call() and compare the returned text with the
 * server's request count, the logged events and the gateway's counters. Registration decides
 * whether a service has a bucket and a breaker at all. The request count is what tells a refused
 * or cached call from one that was really sent.
 */
#include "providers/AssistantServiceError.h"
#include "providers/APIGateway.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using Response = FakeHttpServer::Response;

namespace {

// A clock that moves only when told to.
struct ManualClock {
    // Begins 1000 hours past the clock's epoch, so a default-constructed time point lies far in
    // the past instead of being the present moment.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    GatewayClock clock()
    {
        // The closure reads this object on every call, so the ManualClock must stay at the same
        // address for as long as a bucket or gateway holds the clock.
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds by) { now += by; }
};

// Member order matters: the gateway is built from session, events and time, so these are declared
// before it, and it is destroyed ahead of them.
struct Fixture {
    TestDataFolder data;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>();
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(database);
    QList<AgentEvent> logged;
    ManualClock time;
    QNetworkAccessManager session;
    FakeHttpServer server;
    APIGateway gateway{session, events, time.clock()};

    Fixture()
    {
        // The connection has no receiver object, so the lambda runs directly inside the emit and a
        // finished call can be checked in logged at once.
        QObject::connect(events.get(), &AgentEventStore::eventPublisher,
                         [this](const AgentEvent& event) { logged.append(event); });
        // The path alone picks the status. The 200 answer repeats method, target and body, so a
        // test can see which request a response belongs to.
        server.setHandler([](const FakeHttpServer::Request& request) {
            if (request.path() == u"/fail"_s)
                return Response::text(503, "down");
            if (request.path() == u"/missing"_s)
                return Response::text(404, "no");
            return Response::text(200, "answer to " + request.method + ' ' + request.target + ' ' + request.body);
        });
    }

    HttpRequest get(const QString& path) const { return HttpRequest::get(server.url(path), 5s); }
    HttpRequest post(const QString& path, const QByteArray& body) const
    {
        return HttpRequest::postJson(server.url(path), body, 5s);
    }

    // "200", "503", … or the text of what it threw.
    QString call(const QString& service, const HttpRequest& request, bool cacheable = false, double cost = 0)
    {
        // Waits for each request to finish, so a loop of calls is strictly sequential. Only a
        // gateway error becomes text; an exception of an unrelated type leaves the helper.
        try {
            return QString::number(awaitTask(gateway.request(service, request, cacheable, cost)).statusCode);
        } catch (const APIGatewayError& error) {
            return error.message();
        }
    }
};

} // namespace

class APIGatewayTest : public QObject {
    Q_OBJECT

private slots:
    // take() gives nothing when it gets a token and otherwise the seconds to wait. The capacity is
    // also the refill per minute: 30 / 60 = 0.5 tokens a second.
    void tokenBucketRefills()
    {
        ManualClock time;
        TokenBucket bucket(30, time.clock());
        QCOMPARE(bucket.capacity(), 30);
        QCOMPARE(bucket.refillRate(), 0.5);
        for (int i = 0; i < 30; ++i)
            QVERIFY(!bucket.take().has_value());
        // The bucket is empty and one token takes 1 / 0.5 = 2 seconds.
        QCOMPARE(bucket.take(), std::optional<double>(2.0));
        time.advance(1s);
        // One second brought 0.5 tokens, and the missing half takes one more second. The refusals
        // cost nothing, or the take after the next second would fail too.
        QCOMPARE(bucket.take(), std::optional<double>(1.0));
        time.advance(1s);
        QVERIFY(!bucket.take().has_value());
        // Ten minutes would add 300 tokens, which the cap cuts to 30.
        time.advance(10min);
        QCOMPARE(bucket.tokens(), 30.0);  // never above capacity
    }

    void rateLimitRefusesWithoutWaiting()
    {
        Fixture f;
        f.gateway.registerService(u"brave_search"_s, 20);
        for (int i = 0; i < 20; ++i)
            QCOMPARE(f.call(u"brave_search"_s, f.get(u"/s"_s)), u"200"_s);
        // 20 a minute is one token every 3 seconds, and the clock has not moved since the bucket
        // was emptied.
        QCOMPARE(f.call(u"brave_search"_s, f.get(u"/s"_s)), u"Rate limited. Retry in 3s."_s);
        f.time.advance(1500ms);
        // After 1.5 seconds half a token is there and 1.5 seconds remain, which the text cuts down
        // to 1.
        QCOMPARE(f.call(u"brave_search"_s, f.get(u"/s"_s)), u"Rate limited. Retry in 1s."_s);
        // Both refused calls stopped before the network.
        QCOMPARE(f.server.requestCount(), 20);
        // A service never registered is neither limited nor broken.
        for (int i = 0; i < 25; ++i)
            QCOMPARE(f.call(u"unregistered"_s, f.get(u"/fail"_s)), u"503"_s);
        QVERIFY(f.gateway.circuit(u"unregistered"_s) == nullptr);
    }

    // Follows one breaker from closed to open, through a failed and then a successful trial call.
    // The limit of 1000 keeps the bucket from refusing anything here.
    void circuitBreakerTransitions()
    {
        Fixture f;
        f.gateway.registerService(u"llm"_s, 1000);
        // The reference is used again after the second registration, which works only because
        // registering keeps the existing breaker object.
        CircuitBreaker& breaker = *f.gateway.circuit(u"llm"_s);
        for (int i = 0; i < 4; ++i)
            QCOMPARE(f.call(u"llm"_s, f.get(u"/fail"_s)), u"503"_s);
        // Four failures are not enough; the fifth opens it.
        QVERIFY(breaker.state() == CircuitBreaker::State::closed);
        QCOMPARE(f.call(u"llm"_s, f.get(u"/fail"_s)), u"503"_s);
        QVERIFY(breaker.state() == CircuitBreaker::State::open);

        const int sent = f.server.requestCount();
        // One second short of the 60 the breaker stays open.
        f.time.advance(59s);
        // Both token readings happen at the same clock time, so a refill cannot hide a spent
        // token.
        const double tokensBefore = f.gateway.rateLimiter(u"llm"_s)->tokens();
        QCOMPARE(f.call(u"llm"_s, f.get(u"/ok"_s)), u"Service 'llm' circuit breaker is open."_s);
        QCOMPARE(f.server.requestCount(), sent);
        QCOMPARE(f.gateway.rateLimiter(u"llm"_s)->tokens(), tokensBefore);  // a refused call takes no token

        // Registering again refills the bucket but keeps the open breaker.
        f.gateway.registerService(u"llm"_s, 30);
        QCOMPARE(f.gateway.rateLimiter(u"llm"_s)->capacity(), 30);
        QCOMPARE(f.call(u"llm"_s, f.get(u"/ok"_s)), u"Service 'llm' circuit breaker is open."_s);

        // 60 seconds after the last failure one call goes through (half open);
        // a failure opens it again at once.
        f.time.advance(1s);
        QCOMPARE(f.call(u"llm"_s, f.get(u"/fail"_s)), u"503"_s);
        QVERIFY(breaker.state() == CircuitBreaker::State::open);
        // The five first failures plus the failed trial. Calls refused while open add nothing.
        QCOMPARE(breaker.failureCount(), 6);
        // The failed trial restarts the pause, so the full 60 seconds have to pass again.
        QCOMPARE(f.call(u"llm"_s, f.get(u"/ok"_s)), u"Service 'llm' circuit breaker is open."_s);
        // A success closes it.
        f.time.advance(60s);
        QCOMPARE(f.call(u"llm"_s, f.get(u"/ok"_s)), u"200"_s);
        QVERIFY(breaker.state() == CircuitBreaker::State::closed);
        QCOMPARE(breaker.failureCount(), 0);
    }

    // Eight 404 answers, more than the five failures that open a breaker, leave it closed. Each
    // call still writes one event.
    void clientErrorsNeverOpenTheBreaker()
    {
        Fixture f;
        f.gateway.registerService(u"llm"_s, 30);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(f.call(u"llm"_s, f.get(u"/missing"_s)), u"404"_s);
        QVERIFY(f.gateway.circuit(u"llm"_s)->state() == CircuitBreaker::State::closed);
        QCOMPARE(f.logged.size(), 8);
        const AgentEvent& event = f.logged.first();
        QVERIFY(event.type == AgentEventType::toolCall);
        QVERIFY(event.level == EventLogLevel::debug);
        QCOMPARE(event.toolName, std::optional<QString>(u"api_gateway:llm"_s));
        // A 404 is logged as a failed call although the breaker ignores it.
        QCOMPARE(event.outputStatus, std::optional<bool>(false));
        QCOMPARE(event.errorCode, std::optional<QString>(u"HTTP_404"_s));
        // A cost of 0 is stored as no cost.
        QVERIFY(!event.cost.has_value());
        QVERIFY(event.durationMs.has_value());
        // The url entry holds just the host, without the path /missing.
        QCOMPARE(decodeEventMetadata(event.metadata),
                 (AgentEventMetadata{{u"url"_s, u"127.0.0.1"_s}, {u"status"_s, u"404"_s}}));
    }

    // Costs are summed for services that were never registered too. 0.25 + 0.5 is exact in binary,
    // so the sum can be compared directly.
    void costsAddUpPerService()
    {
        Fixture f;
        QSignalSpy changed(&f.gateway, &APIGateway::serviceCostsChanged);
        f.call(u"llm"_s, f.get(u"/ok"_s), false, 0.25);
        f.call(u"llm"_s, f.get(u"/ok"_s), false, 0.5);
        f.call(u"tavily"_s, f.get(u"/ok"_s), false, 0);
        QCOMPARE(f.gateway.serviceCosts(), (QMap<QString, double>{{u"llm"_s, 0.75}}));
        // The free tavily call makes no entry in the map and sends no signal.
        QCOMPARE(changed.count(), 2);
        QCOMPARE(f.gateway.property("serviceCosts").toMap().value(u"llm"_s).toDouble(), 0.75);
        // The event carries the cost of its own call, not the running 0.75.
        QCOMPARE(f.logged.at(1).cost, std::optional<double>(0.5));
        QCOMPARE(f.logged.at(0).outputStatus, std::optional<bool>(true));
        QVERIFY(!f.logged.at(0).errorCode.has_value());
    }

    void responseCache()
    {
        Fixture f;
        f.gateway.registerService(u"serper"_s, 20);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), true), u"200"_s);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), true), u"200"_s);
        QCOMPARE(f.server.requestCount(), 1);
        QCOMPARE(f.logged.size(), 1);  // a cache hit writes no event
        // 20 less one for each of the two calls; the clock stands still, so nothing is refilled.
        QCOMPARE(f.gateway.rateLimiter(u"serper"_s)->tokens(), 18.0);  // but uses a token

        // Another body, another method: different answers, not the cached one.
        const HttpResponse other = awaitTask(f.gateway.request(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"gtk\"}"), true, 0));
        QVERIFY(other.body.endsWith("{\"q\":\"gtk\"}"));
        QCOMPARE(f.call(u"serper"_s, f.get(u"/search"_s), true), u"200"_s);
        QCOMPARE(f.server.requestCount(), 3);

        // After five minutes the request goes out again and replaces the entry.
        f.time.advance(299s);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), true), u"200"_s);
        QCOMPARE(f.server.requestCount(), 3);
        f.time.advance(1s);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), true), u"200"_s);
        QCOMPARE(f.server.requestCount(), 4);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), true), u"200"_s);
        QCOMPARE(f.server.requestCount(), 4);

        // Error answers are not kept; requests not marked cacheable never use it.
        QCOMPARE(f.call(u"serper"_s, f.get(u"/missing"_s), true), u"404"_s);
        // Both 404 calls reach the server, and so does the uncached call although a fresh entry
        // exists: 4 + 2 + 1 = 7.
        QCOMPARE(f.call(u"serper"_s, f.get(u"/missing"_s), true), u"404"_s);
        QCOMPARE(f.call(u"serper"_s, f.post(u"/search"_s, "{\"q\":\"qt\"}"), false), u"200"_s);
        QCOMPARE(f.server.requestCount(), 7);
    }

    // Puts a marked value in the query, the body and a header, then looks for the mark in the key.
    // Nothing is sent.
    void cacheKeysHoldNoSecrets()
    {
        HttpRequest request = HttpRequest::postJson(QUrl(u"https://search.example/v1?api_key=SECRET-1"_s),
                                                    "{\"api_key\":\"SECRET-2\"}", 5s);
        request.setHeader("X-Subscription-Token", "SECRET-3");
        const QByteArray key = APIGateway::cacheKey(request);
        QCOMPARE(key.size(), 64);
        QVERIFY(!key.contains("SECRET"));
        HttpRequest get = request;
        // The copy keeps address and body, so the method alone must change the key.
        get.method = "GET";
        QVERIFY(APIGateway::cacheKey(get) != key);
        HttpRequest otherBody = request;
        otherBody.body = "{}";
        QVERIFY(APIGateway::cacheKey(otherBody) != key);
    }

    void transportErrorsPassThrough()
    {
        Fixture f;
        f.gateway.registerService(u"llm"_s, 30);
        // Built while the server still listens, then sent after it has closed.
        const HttpRequest request = f.get(u"/ok"_s);
        f.server.close();
        LogCapture log;
        // Awaited directly because the exception itself is checked, not a text from call().
        QVERIFY_THROWS_EXCEPTION(HttpTransportError, awaitTask(f.gateway.request(u"llm"_s, request, false, 1.0)));
        // Without an HTTP answer there is no breaker failure, no event and no charge, although the
        // call named a cost of 1.0.
        QCOMPARE(f.gateway.circuit(u"llm"_s)->failureCount(), 0);
        QVERIFY(f.logged.isEmpty());
        QVERIFY(f.gateway.serviceCosts().isEmpty());
    }

    void errorTexts()
    {
        // The seconds are cut, not rounded: 1.99 gives 1.
        QCOMPARE(APIGatewayError::rateLimited(1.99).message(), u"Rate limited. Retry in 1s."_s);
        QCOMPARE(APIGatewayError::serviceBlocked(u"tavily"_s).message(), u"Service 'tavily' is blocked."_s);
        QVERIFY(APIGatewayError::circuitOpen(u"x"_s).code() == APIGatewayErrorCode::circuitOpen);
    }
};

TOVIMBLE_TEST(APIGatewayTest)
#include "APIGatewayTest.moc"
