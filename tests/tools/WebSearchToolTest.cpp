/*
 * Runs WebSearchTool against a local HTTP server and checks both what it sends and what it makes
 * of the answers. The slots that search build a SearchFixture, queue one or more canned answers on
 * its server or install a handler, run the tool, then compare the returned text or error and the
 * recorded requests. Answers must be queued before the search that consumes them. Other slots call
 * the static page parser, the entity decoder and the JSON coding of a result directly, with no
 * server. The fixture files under the tool fixtures directory supply realistic answers, so the
 * expected texts here and those files have to change together.
 */
#include "tools/WebSearchTool.h"

#include "core/JsonDecoding.h"
#include "providers/APIGateway.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QThreadPool>
#include <QTest>

// QTest columns store their cells as QVariant, so a type used with addColumn and QFETCH has to be
// known to the meta-type system. The macro must stand at global scope, outside the anonymous
// namespace below.
Q_DECLARE_METATYPE(SearchProvider)
Q_DECLARE_METATYPE(FakeHttpServer::Response)
Q_DECLARE_METATYPE(ToolValueObject)

using namespace std::chrono_literals;
using namespace Qt::Literals::StringLiterals;

namespace {

// Reads a whole file from the fixture directory fixed at compile time. A missing file ends the run
// through qFatal, because an empty body would otherwise pass as a service's answer and make some
// test fail for a misleading reason.
QByteArray searchFixture(const QString& name)
{
    QFile file(QStringLiteral(TOVIMBLE_TOOL_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return file.readAll();
}

// The body goes out exactly as given, so callers can pass truncated or wrong JSON under a JSON
// content type. The status is separate from the body, which lets a test pair an error status with
// a usable answer.
FakeHttpServer::Response jsonAnswer(const QByteArray& body, int status = 200)
{
    return FakeHttpServer::Response::text(status, body, "application/json");
}

// Builds the tool's argument object. maxResults is a ToolValue and not an int so that a test can
// pass a fraction, a huge number or even a text. An argument left out here is absent from the
// object, which is a different case from one that is present but empty.
ToolValueObject searchArguments(const QString& query, std::optional<ToolValue> maxResults = std::nullopt,
                                std::optional<QString> searchType = std::nullopt)
{
    ToolValueObject arguments{{u"query"_s, ToolValue::string(query)}};
    if (maxResults)
        arguments.insert(u"max_results"_s, *maxResults);
    if (searchType)
        arguments.insert(u"search_type"_s, ToolValue::string(*searchType));
    return arguments;
}

// One tool against a local server standing in for every search service.
struct SearchFixture {
    // The gateway is made only on request; otherwise the tool gets a null pointer and sends
    // directly. The keychain stays the caller's, so it must be declared before the fixture to
    // outlive it.
    explicit SearchFixture(WebSearchConfig config, bool withGateway = false, const KeychainHelper* keychain = nullptr,
                           qint64 sizeCap = WebSearchEndpoints().sizeCap)
    {
        // The time is taken once and captured by value, so the gateway's clock stands still.
        // Without that, a slow machine could let a rate limit run out between two searches and
        // change the outcome.
        const auto now = std::chrono::steady_clock::now();
        if (withGateway)
            gateway = std::make_unique<APIGateway>(session, nullptr, [now] { return now; });
        WebSearchEndpoints endpoints;
        // One server plays all four services, so a request's path, method and headers are what
        // show which service the tool chose.
        endpoints.brave = endpoints.tavily = endpoints.serper = endpoints.duckduckgo = QUrl(server.baseURL());
        // Short enough that the stalled and trickling answers fail quickly, and far below the
        // limit run() puts on the whole call, so the tool's own time limit is the one that
        // strikes.
        endpoints.timeLimit = 400ms;
        endpoints.sizeCap = sizeCap;
        tool = std::make_unique<WebSearchTool>(std::move(config), session, gateway.get(), keychain, endpoints);
    }

    // Drives the coroutine to its end from ordinary test code by waiting in awaitTask. The token
    // is a fresh one that the test keeps no hold of, so nothing here cancels the search.
    AgentToolOutput run(ToolValueObject arguments)
    {
        return awaitTask(tool->execute(AgentToolInput{u"web_search"_s, std::move(arguments), {}}, CancelToken()),
                         10000);
    }
    // Folds success and failure into one string, so that a single QCOMPARE shows the error message
    // when a search unexpectedly fails. It reads output.error without a check, so a failed output
    // must carry an error.
    QString text(ToolValueObject arguments)
    {
        const AgentToolOutput output = run(std::move(arguments));
        if (!output.success)
            return u"FAILED: "_s + output.error->message;
        return output.data.textValue();
    }

    // The order matters: members are destroyed from last to first, so the tool goes before the
    // gateway, session and server it was built on.
    FakeHttpServer server;
    QNetworkAccessManager session;
    std::unique_ptr<APIGateway> gateway;
    std::unique_ptr<WebSearchTool> tool;
};

// The 5 is the result count used when a call gives none; the count test puts 7 in the same place
// and sees count=7 in the request. The fixed key lets tests look for it in headers, bodies and
// addresses.
WebSearchConfig keyed(SearchProvider provider, QString key = u"secret-key-1"_s)
{
    return WebSearchConfig{provider, std::move(key), 5};
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data fills a table first,
// and the slot of the same name then runs once per row, so a fixture built inside it starts fresh
// for that row.
class WebSearchToolTest : public QObject {
    Q_OBJECT

private slots:
    // Three ways to lack a query: no member at all, an empty text, and a value of another kind.
    // The number 42 must not be turned into the text "42" and searched for.
    void aCallWithoutAUsableQueryIsRefusedUnsent_data()
    {
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::newRow("absent") << ToolValueObject{};
        QTest::newRow("empty") << searchArguments(QString());
        QTest::newRow("number") << ToolValueObject{{u"query"_s, ToolValue::number(42)}};
    }
    // The refusal is permanent and not retryable, since the same arguments would fail again. The
    // request count of 0 proves that the check comes before anything goes on the network.
    void aCallWithoutAUsableQueryIsRefusedUnsent()
    {
        QFETCH(ToolValueObject, arguments);
        SearchFixture fixture(keyed(SearchProvider::brave));
        const AgentToolOutput output = fixture.run(arguments);
        QVERIFY(!output.success);
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QCOMPARE(output.error->message, u"Missing required parameter: 'query'"_s);
        QVERIFY(!output.error->retryable);
        QCOMPARE(output.metadata.toolVersion, u"1.0.0"_s);
        QVERIFY(output.metadata.durationMs >= 0);
        QCOMPARE(fixture.server.requestCount(), 0);
        // The label is made even for arguments the tool refuses. The expectation uses the same
        // textMember lookup on the arguments, so where that yields nothing the label has to say
        // "unknown".
        const QString labelled = textMember(arguments, u"query"_s).value_or(u"unknown"_s);
        QCOMPARE(fixture.tool->displayLabel(ToolCall{u"c"_s, u"web_search"_s, arguments}),
                 u"Searching the web for: "_s + labelled);
    }

    // Each keyed service gets its own request shape and its answer is read
    // from its own result array.
    void aKeyedServiceIsAskedInItsOwnFormat_data()
    {
        QTest::addColumn<SearchProvider>("provider");
        QTest::addColumn<QString>("searchType");
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");

        // The service's own <strong> tags are expected to pass through unchanged. The second
        // result has no date, so its "Published" line is left out entirely instead of being
        // printed empty.
        QTest::newRow("brave") << SearchProvider::brave << u"web"_s << u"brave-web.json"_s << u"/res/v1/web/search"_s
                               << u"Search results for 'qt coroutines':\n\n"
                                  u"1. QCoro - Coroutines for Qt5 and Qt6\n   URL: https://qcoro.dev/\n"
                                  u"   QCoro is a C++ library that provides <strong>coroutine</strong> support for "
                                  u"<strong>Qt</strong>.\n   Published: March 4, 2024\n\n"
                                  u"2. C++20 Coroutines with Qt - KDAB\n   URL: https://www.kdab.com/cpp20-coroutines/\n"
                                  u"   How to combine coroutines and the event loop.\n\n"
                                  u"3. Qt Concurrent 6\n   URL: https://doc.qt.io/qt-6/qtconcurrent-index.html\n"
                                  u"   The Qt Concurrent module provides high-level APIs.\n   Published: 2 days ago\n\n"_s;
        // The type "academic" does not alter the address: the request still goes to /search, and
        // the checks on its body below are the same as for any other type.
        QTest::newRow("tavily") << SearchProvider::tavily << u"academic"_s << u"tavily.json"_s << u"/search"_s
                                << u"Search results for 'qt coroutines':\n\n"
                                   u"1. QCoro - Coroutines for Qt5 and Qt6\n   URL: https://qcoro.dev/\n"
                                   u"   QCoro is a C++ library that provides coroutine support for Qt.\n\n"
                                   u"2. Qt 6.8 released with coroutine examples\n"
                                   u"   URL: https://www.qt.io/blog/qt-6.8-released\n"
                                   u"   The release brings new examples.\n"
                                   u"   Published: Tue, 08 Oct 2024 10:00:00 GMT\n\n"_s;
        QTest::newRow("serper web") << SearchProvider::serper << u"web"_s << u"serper-search.json"_s << u"/search"_s
                                    << u"Search results for 'qt coroutines':\n\n"
                                       u"1. QCoro - Coroutines for Qt5 and Qt6\n   URL: https://qcoro.dev/\n"
                                       u"   QCoro is a C++ library that provides coroutine support for Qt.\n\n"
                                       u"2. C++20 Coroutines with Qt - KDAB\n"
                                       u"   URL: https://www.kdab.com/cpp20-coroutines/\n"
                                       u"   How to combine coroutines and the event loop.\n"
                                       u"   Published: Mar 1, 2024\n\n"_s;
        // For this service the search type picks the path: "news" goes to /news and "web" to
        // /search. The answers differ too, so each row needs its own fixture.
        QTest::newRow("serper news") << SearchProvider::serper << u"news"_s << u"serper-news.json"_s << u"/news"_s
                                     << u"Search results for 'qt coroutines':\n\n"
                                        u"1. Qt 6.8 brings coroutine examples\n   URL: https://news.example/qt-68\n"
                                        u"   The new release ships examples for C++20 coroutines.\n"
                                        u"   Published: 3 hours ago\n\n"_s;
    }
    void aKeyedServiceIsAskedInItsOwnFormat()
    {
        QFETCH(SearchProvider, provider);
        QFETCH(QString, searchType);
        QFETCH(QString, fixture);
        QFETCH(QString, path);
        QFETCH(QString, expected);

        // These rows go through the gateway. The configuration says 5 results and the call below
        // asks for 4, so a 4 in the request shows that the argument wins over the configured
        // count.
        SearchFixture search(keyed(provider), true);
        search.server.enqueue(jsonAnswer(searchFixture(fixture)));
        QCOMPARE(search.text(searchArguments(u"qt coroutines"_s, ToolValue::number(4), searchType)), expected);

        QCOMPARE(search.server.requestCount(), 1);
        const FakeHttpServer::Request& request = search.server.requests().first();
        QCOMPARE(request.path(), path);
        switch (provider) {
        case SearchProvider::brave:
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.header("X-Subscription-Token"), QByteArray("secret-key-1"));
            QCOMPARE(request.header("Accept"), QByteArray("application/json"));
            // FullyDecoded is needed because Qt's default decoding leaves some escapes in place,
            // and the comparison is with the query as the user typed it.
            QCOMPARE(request.query().queryItemValue(u"q"_s, QUrl::FullyDecoded), u"qt coroutines"_s);
            QCOMPARE(request.query().queryItemValue(u"count"_s), u"4"_s);
            // A plain web search must carry no age filter; the news row of the result count test
            // expects freshness=pd.
            QVERIFY(!request.query().hasQueryItem(u"freshness"_s));
            break;
        case SearchProvider::tavily: {
            QCOMPARE(request.method, QByteArray("POST"));
            // This service takes its key as a member of the JSON body, so no Authorization header
            // may appear beside it.
            QVERIFY(!request.hasHeader("Authorization"));
            const QJsonObject body = request.json();
            QCOMPARE(body.value("api_key"_L1).toString(), u"secret-key-1"_s);
            QCOMPARE(body.value("query"_L1).toString(), u"qt coroutines"_s);
            QCOMPARE(body.value("max_results"_L1).toInt(), 4);
            QCOMPARE(body.value("search_depth"_L1).toString(), u"advanced"_s);
            QCOMPARE(body.value("include_answer"_L1), QJsonValue(false));
            break;
        }
        case SearchProvider::serper:
            QCOMPARE(request.method, QByteArray("POST"));
            QCOMPARE(request.header("X-API-KEY"), QByteArray("secret-key-1"));
            // Comparing the whole object also catches a member that should not be there, which
            // separate checks of "q" and "num" would let through.
            QCOMPARE(request.json(), (QJsonObject{{"q"_L1, "qt coroutines"_L1}, {"num"_L1, 4}}));
            break;
        case SearchProvider::duckduckgo:
            QFAIL("not a keyed service");
        }
        // The key never travels in the address.
        QVERIFY(!request.target.contains("secret-key-1"));
    }

    // The fixture for these rows is configured with 7, which stands in when the argument is absent
    // or is a text, even one that reads "5". Numbers lose their fraction (3.9 gives 3) and are
    // held between 1 and 10, so 0 gives 1 and 25 gives 10.
    void theResultCountIsCappedAndReadOnlyFromNumbers_data()
    {
        QTest::addColumn<std::optional<ToolValue>>("maxResults");
        QTest::addColumn<QString>("searchType");
        QTest::addColumn<QString>("query");
        QTest::newRow("25 asks for 10") << std::optional(ToolValue::number(25)) << u"web"_s << u"count=10"_s;
        QTest::newRow("3.9 asks for 3") << std::optional(ToolValue::number(3.9)) << u"web"_s << u"count=3"_s;
        QTest::newRow("text is absent") << std::optional(ToolValue::string(u"5"_s)) << u"web"_s << u"count=7"_s;
        QTest::newRow("absent, news") << std::optional<ToolValue>() << u"news"_s << u"count=7&freshness=pd"_s;
        QTest::newRow("zero asks for 1") << std::optional(ToolValue::number(0)) << u"web"_s << u"count=1"_s;
        // Converting a double this large to an integer is undefined in C++, so the limit has to be
        // applied before the conversion, not after it.
        QTest::newRow("beyond 64 bits") << std::optional(ToolValue::number(1e300)) << u"web"_s << u"count=10"_s;
    }
    void theResultCountIsCappedAndReadOnlyFromNumbers()
    {
        QFETCH(std::optional<ToolValue>, maxResults);
        QFETCH(QString, searchType);
        QFETCH(QString, query);
        SearchFixture search(WebSearchConfig{SearchProvider::brave, u"k"_s, 7});
        QJsonArray many;
        // Twelve results are more than the highest allowed count, so it is the tool's own cut and
        // not a short answer that decides how many are printed. Titles count from T0, so the
        // result numbered n carries the title T(n-1).
        for (int i = 0; i < 12; ++i)
            many.append(QJsonObject{{"title"_L1, u"T%1"_s.arg(i)}, {"url"_L1, u"https://r%1.example/"_s.arg(i)}});
        search.server.enqueue(FakeHttpServer::Response::json(200, {{"web"_L1, QJsonObject{{"results"_L1, many}}}}));
        const QString text = search.text(searchArguments(u"a+b & c=d"_s, maxResults, searchType));
        const FakeHttpServer::Request& request = search.server.requests().first();
        // Takes what follows the first "&" of the raw address. That works only while the "&"
        // inside the query is escaped: were it sent raw, the cut would fall inside the query text
        // and the comparison would fail.
        QCOMPARE(request.target.mid(request.target.indexOf('&') + 1), query.toLatin1());
        // "+", "&" and "=" reach the service inside the one query value.
        QCOMPARE(request.query().queryItemValue(u"q"_s, QUrl::FullyDecoded), u"a+b & c=d"_s);
        const int asked = request.query().queryItemValue(u"count"_s).toInt();
        // With 10 asked for, "10. T9" has to be in the text and "11. " must not be. So the count
        // limits the printed list as well as the request, even when the service sends more than it
        // was asked for.
        QVERIFY(text.contains(u"\n%1. T%2\n"_s.arg(asked).arg(asked - 1)));
        QVERIFY(!text.contains(u"\n%1. "_s.arg(asked + 1)));
    }

    // A service that fails, stalls or answers something unreadable gives a
    // failure the model can read, or the no-results text when the answer
    // is readable but holds no results; never a crash or a bare success.
    void aBrokenServiceAnswerIsReportedAsSuch_data()
    {
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::addColumn<bool>("withGateway");
        QTest::addColumn<QString>("expected");

        // The prefix "FAILED: " is what the test puts before an error message; a row without it
        // expects a successful output.
        const QString failed = u"FAILED: Search failed: "_s;
        const QString none = u"No results found for 'q'."_s;
        // The words in brackets are Qt's own description of the JSON parse error, so these two
        // rows depend on Qt's wording.
        QTest::newRow("not JSON") << jsonAnswer("<html>Bad gateway</html>") << false
                                  << failed + u"The search service's answer is not JSON (illegal value)."_s;
        QTest::newRow("truncated JSON") << jsonAnswer("{\"web\": {\"results\": [{\"title\"") << true
                                        << failed + u"The search service's answer is not JSON (unterminated string)."_s;
        QTest::newRow("no result array") << jsonAnswer("{\"type\":\"search\",\"mixed\":{}}") << false << none;
        QTest::newRow("results not an array") << jsonAnswer("{\"web\":{\"results\":{\"title\":\"x\"}}}") << false
                                              << none;
        // One entry that is not an object makes the whole array count as empty. The readable entry
        // titled "y" beside it is not shown either.
        QTest::newRow("array of texts") << jsonAnswer("{\"web\":{\"results\":[\"x\",{\"title\":\"y\"}]}}") << false
                                        << none;
        QTest::newRow("top-level array") << jsonAnswer("[{\"web\":1}]") << false << none;
        // Members of the wrong kind read as empty texts and the result still counts, so its number
        // and empty lines are printed. An "age" that is not a text gives no "Published" line.
        QTest::newRow("fields of other kinds")
            << jsonAnswer("{\"web\":{\"results\":[{\"title\":7,\"url\":null,\"description\":[1],\"age\":false}]}}")
            << false << u"Search results for 'q':\n\n1. \n   URL: \n   \n\n"_s;
        QTest::newRow("refused key, direct") << jsonAnswer("{\"error\":{\"code\":\"SUBSCRIPTION_TOKEN_INVALID\"}}", 401)
                                             << false << failed + u"Search API returned 401"_s;
        // The body holds a perfectly readable result array, so this row shows that the status is
        // judged first and an error answer's content is not offered as results.
        QTest::newRow("refused key, gateway") << jsonAnswer("{\"web\":{\"results\":[{\"title\":\"x\"}]}}", 422)
                                              << true << failed + u"Search API returned 422"_s;
        QTest::newRow("server error") << jsonAnswer("{}", 503) << true << failed + u"Search API returned 503"_s;

        // "timeout" and "transport" are markers for the test below, not expected texts. The exact
        // message of such failures is left open, so only its prefix and the error's properties are
        // checked.
        FakeHttpServer::Response silent;
        silent.silent = true;
        QTest::newRow("silent") << silent << true << u"timeout"_s;
        // Half of the answer, then the connection is gone.
        const QByteArray answerBytes = searchFixture(u"brave-web.json"_s);
        FakeHttpServer::Response dropped = jsonAnswer(answerBytes.left(answerBytes.size() / 2));
        dropped.parts.append(answerBytes.mid(answerBytes.size() / 2));
        dropped.dropAfterParts = true;
        QTest::newRow("dropped mid-body") << dropped << false << u"transport"_s;
    }
    void aBrokenServiceAnswerIsReportedAsSuch()
    {
        QFETCH(FakeHttpServer::Response, answer);
        QFETCH(bool, withGateway);
        QFETCH(QString, expected);
        SearchFixture search(keyed(SearchProvider::brave), withGateway);
        search.server.enqueue(answer);
        const AgentToolOutput output = search.run(searchArguments(u"q"_s));
        // For the marked rows the message must start with the usual prefix and have something
        // after it, so that a failure without an explanation is caught. No text from a partial
        // answer may come along as data.
        if (expected == "timeout"_L1 || expected == "transport"_L1) {
            QVERIFY(!output.success);
            QCOMPARE(output.error->code, u"TRANSIENT"_s);
            QVERIFY(output.error->retryable);
            QVERIFY2(output.error->message.startsWith(u"Search failed: "_s), qPrintable(output.error->message));
            QVERIFY(output.error->message.size() > u"Search failed: "_s.size());
            QCOMPARE(output.data.textValue(), QString());
            return;
        }
        const QString text = output.success ? output.data.textValue() : u"FAILED: "_s + output.error->message;
        QCOMPARE(text, expected);
        if (!output.success) {
            QCOMPARE(output.error->code, u"TRANSIENT"_s);
            QVERIFY(output.error->retryable);
            // A broken answer is retryable but offers no advice, unlike a rate limit, which
            // suggests waiting.
            QVERIFY(!output.error->suggestedFix);
        }
    }

    // A search service that redirects elsewhere never hands its key on:
    // the search fails and the other server hears nothing.
    void aKeyIsNeverSentToTheHostARedirectNames_data()
    {
        QTest::addColumn<SearchProvider>("provider");
        QTest::addColumn<bool>("withGateway");
        // The three rows cover both ways of sending, direct and through the gateway, and both
        // places a key can be, a header and the body.
        QTest::newRow("brave, direct") << SearchProvider::brave << false;
        QTest::newRow("serper, gateway") << SearchProvider::serper << true;
        QTest::newRow("tavily, key in the body") << SearchProvider::tavily << false;
    }
    void aKeyIsNeverSentToTheHostARedirectNames()
    {
        QFETCH(SearchProvider, provider);
        QFETCH(bool, withGateway);
        SearchFixture search(keyed(provider), withGateway);
        FakeHttpServer elsewhere;
        // The other server would answer normally, so a followed redirect would not stall; it would
        // show up in the request count checked below.
        elsewhere.setHandler([](const FakeHttpServer::Request&) { return jsonAnswer("{}"); });
        search.server.setHandler([&elsewhere](const FakeHttpServer::Request& request) {
            // Status 307 tells a client to repeat the request with the same method and body. That
            // matters for the service whose key is in the body: following the redirect would send
            // the key along even with all headers removed.
            return FakeHttpServer::Response::text(307, "")
                .withHeader("Location", elsewhere.url(request.path()).toEncoded());
        });
        const AgentToolOutput output = search.run(searchArguments(u"q"_s));
        QVERIFY(!output.success);
        // Exactly one request also shows that the failed search was not repeated on its own.
        QCOMPARE(search.server.requestCount(), 1);
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    // A search is bounded as a whole: a service that trickles its answer
    // fails at the time limit however often it sends, one that sends more
    // than the cap fails there, without the rest being read.
    void aSearchIsBoundedInTimeAndSize_data()
    {
        QTest::addColumn<SearchProvider>("provider");
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::addColumn<QString>("expected");

        // 200 parts sent 20 ms apart take about 4 seconds, ten times the fixture's limit of 400
        // ms. Since data keeps arriving, a timeout that only measures silence would not fire; the
        // limit must cover the whole request.
        FakeHttpServer::Response trickling = jsonAnswer(QByteArray());
        trickling.parts = QList<QByteArray>(200, QByteArray(" "));
        trickling.partDelayMs = 20;
        trickling.framing = FakeHttpServer::Response::Framing::chunked;
        QTest::newRow("trickling") << SearchProvider::brave << trickling
                                   << u"Search failed: The request took longer than its time limit."_s;

        // 64 parts of 16 KiB make 1 MiB, sixteen times the cap. At 2 ms apart they need about 128
        // ms in delays, well under the time limit, so the size is what should stop this one.
        // Chunked framing announces no total length, so the cap has to be applied to the bytes as
        // they arrive.
        FakeHttpServer::Response flood = jsonAnswer(QByteArray());
        flood.parts = QList<QByteArray>(64, QByteArray(16 * 1024, ' '));
        flood.partDelayMs = 2;
        flood.framing = FakeHttpServer::Response::Framing::chunked;
        const QString tooLarge = u"Search failed: The answer is larger than the 64 KiB allowed for it."_s;
        QTest::newRow("flood") << SearchProvider::serper << flood << tooLarge;
        // 65537 bytes is one more than the 64 KiB cap, the smallest answer that has to be refused.
        QTest::newRow("announced flood, gateway") << SearchProvider::tavily << jsonAnswer(QByteArray(65537, ' '))
                                                  << tooLarge;
        QTest::newRow("results page") << SearchProvider::duckduckgo
                                      << FakeHttpServer::Response::text(200, QByteArray(70000, ' '), "text/html")
                                      << tooLarge;
    }
    void aSearchIsBoundedInTimeAndSize()
    {
        QFETCH(SearchProvider, provider);
        QFETCH(FakeHttpServer::Response, answer);
        QFETCH(QString, expected);
        // Only the tavily row goes through the gateway, so the cap is tested on both ways of
        // sending. It is set here explicitly because the expected message names 64 KiB.
        SearchFixture search(keyed(provider), provider == SearchProvider::tavily, nullptr, 64 * 1024);
        search.server.enqueue(answer);
        const AgentToolOutput output = search.run(searchArguments(u"q"_s));
        QVERIFY(!output.success);
        QCOMPARE(output.error->message, expected);
    }

    // The answer is parsed on a worker: while every worker is busy the
    // search waits for one, and the GUI thread goes on meanwhile.
    void theAnswerIsParsedOffTheGuiThread()
    {
        SearchFixture search(keyed(SearchProvider::brave));
        search.server.enqueue(jsonAnswer(searchFixture(u"brave-web.json"_s)));
        QThreadPool* pool = QThreadPool::globalInstance();
        const int workers = pool->maxThreadCount();
        QSemaphore release;
        std::atomic<int> busy = 0;
        // Fills the global pool with jobs that count themselves in and then block on the
        // semaphore. One job per thread leaves no worker free for the parsing.
        for (int i = 0; i < workers; ++i)
            pool->start([&release, &busy] {
                ++busy;
                release.acquire();
            });
        // Goes on only when every job is really running. Before that, a free worker could still
        // parse the answer and the check for an empty output would prove nothing.
        QTRY_COMPARE(busy.load(), workers);

        std::optional<AgentToolOutput> output;
        QSignalSpy answered(&search.session, &QNetworkAccessManager::finished);
        // The tool and the output are passed as parameters because a coroutine copies its
        // parameters into its frame, while captures stay in the lambda object. The output is a
        // pointer so that the result lands in the test's own variable.
        const auto running = [](WebSearchTool* tool, std::optional<AgentToolOutput>* output) -> QCoro::Task<void> {
            QCoro::Task<AgentToolOutput> task =
                tool->execute(AgentToolInput{u"web_search"_s, searchArguments(u"q"_s), {}}, CancelToken());
            output->emplace(co_await task);
        };
        // Not awaited through awaitTask, since that would wait for an end that cannot come while
        // the workers are blocked. The search runs on as the QTRY macros below turn the event
        // loop.
        QCoro::Task<void> searching = running(search.tool.get(), &output);
        // The answer is in, and its parsing waits for a worker.
        QTRY_COMPARE(answered.size(), 1);
        // The reply has finished but there is no output yet. Had the answer been parsed on the GUI
        // thread, no blocked worker could have held it up.
        QVERIFY(!output);
        // Gives back as many permits as there are blocked jobs, so that all of them end and the
        // pool is usable again for later tests.
        release.release(workers);
        QTRY_VERIFY(output.has_value());
        QVERIFY(output->success);
        QVERIFY(output->data.textValue().contains(u"QCoro - Coroutines for Qt5 and Qt6"_s));
    }

    // The service is registered with an allowance of 1, so the first search uses it up. The second
    // must fail without reaching the server, which is why one queued answer is enough and the
    // request count stays at 1. The number of seconds is matched by pattern, not fixed.
    void aRateLimitedServiceAsksToWait()
    {
        SearchFixture search(keyed(SearchProvider::serper), true);
        search.gateway->registerService(u"serper"_s, 1);
        search.server.enqueue(jsonAnswer(searchFixture(u"serper-search.json"_s)));
        QVERIFY(search.run(searchArguments(u"first"_s)).success);
        const AgentToolOutput output = search.run(searchArguments(u"second"_s));
        QVERIFY(!output.success);
        QCOMPARE(output.error->code, u"RATE_LIMITED"_s);
        QVERIFY(output.error->retryable);
        QVERIFY2(QRegularExpression(u"^Rate limited\\. Retry in \\d+s\\.$"_s).match(output.error->message).hasMatch(),
                 qPrintable(output.error->message));
        QCOMPARE(output.error->suggestedFix, std::optional(u"Wait and retry"_s));
        QCOMPARE(search.server.requestCount(), 1);
    }

    // The page is parsed with room for ten results and must give exactly four, so anything picked
    // up from a script or an advertisement would show in the count.
    void theResultsPageIsReadWithoutScriptsOrAds()
    {
        const QString page = QString::fromUtf8(searchFixture(u"duckduckgo-results.html"_s));
        const QList<SearchResult> results = WebSearchTool::parseDuckDuckGoHTML(page, 10);
        QCOMPARE(results.size(), 4);
        QCOMPARE(results.at(0),
                 (SearchResult{u"QCoro - Coroutines for Qt5 and Qt6"_s,
                               u"https://qcoro.dev/reference/core/task/?lang=en&v=0.8"_s,
                               u"QCoro is a C++ library that provides coroutine support for Qt: co_await a "
                               u"QNetworkReply, a QProcess & more/less \"easily\"."_s,
                               std::nullopt}));
        // Entities are decoded one after the other, so "&amp;lt;" becomes
        // "<"; tags are removed before, so an encoded tag stays as text.
        QCOMPARE(results.at(1).title, u"Qt Concurrent 6 <docs> | It's <here>"_s);
        QCOMPARE(results.at(1).url, u"https://doc.qt.io/qt-6/qtconcurrent-index.html"_s);
        // These tags are part of the snippet's visible text: they were encoded in the page, and
        // tags are stripped before entities are decoded. Reversing those steps would lose them.
        QVERIFY(results.at(1).snippet.startsWith(u"The <b>Qt Concurrent</b> module provides"_s));
        QVERIFY(results.at(1).snippet.endsWith(u"threading primitives."_s));
        // An address without a host is kept as it stands, and a result without a snippet still
        // counts, with an empty text in its place.
        QCOMPARE(results.at(2), (SearchResult{u"A relative result"_s, u"/relative/page.html"_s, QString(), {}}));
        QCOMPARE(results.at(3).url, u"https://www.kdab.com/cpp20-coroutines/"_s);
        QCOMPARE(results.at(3).snippet, u"How to combine coroutines and the event loop."_s);

        QCOMPARE(WebSearchTool::parseDuckDuckGoHTML(page, 2).size(), 2);
        QVERIFY(WebSearchTool::parseDuckDuckGoHTML(u"<html><body>No results.</body></html>"_s, 5).isEmpty());
        // A script left open hides the rest of the page, and nothing in it
        // becomes a result.
        QVERIFY(WebSearchTool::parseDuckDuckGoHTML(
                    u"<script>'<div class=\"result results_links\"><a class=\"result__a\" href=\"x\">T</a>"_s, 5)
                    .isEmpty());
    }

    // A page cut anywhere (a connection lost, a proxy's limit) still gives
    // only whole results, never one from a script or an advertisement.
    void aPageCutAnywhereGivesOnlyRealResults()
    {
        const QString page = QString::fromUtf8(searchFixture(u"duckduckgo-results.html"_s));
        const QList<SearchResult> whole = WebSearchTool::parseDuckDuckGoHTML(page, 10);
        // Cuts at every seventh character, which lands inside tags, attributes, entities and texts
        // without parsing the page once per character.
        for (qsizetype cut = 0; cut <= page.size(); cut += 7) {
            const QList<SearchResult> results = WebSearchTool::parseDuckDuckGoHTML(page.left(cut), 10);
            QVERIFY(results.size() <= whole.size());
            // Comparing by position demands that the results of a cut page are the first ones of
            // the whole page, in the same order: none skipped, none extra, and no half title or
            // address.
            for (qsizetype i = 0; i < results.size(); ++i) {
                // Only a snippet may still be missing at the cut.
                QCOMPARE(results.at(i).title, whole.at(i).title);
                QCOMPARE(results.at(i).url, whole.at(i).url);
            }
        }
    }

    // Pages made to make a careless parser rescan them from every marker
    // (markers that lead nowhere, comment upon comment) are read in one
    // pass: these took seconds each with unbounded patterns. The result
    // after them still counts when it lies within the first megabyte.
    void aHostilePageIsReadInOnePass_data()
    {
        QTest::addColumn<QString>("filler");
        QTest::addColumn<int>("repeats");
        QTest::addColumn<int>("found");
        // The first three fillers make 540000, 580000 and 420000 characters, so the real result
        // after them is still inside the first megabyte. The last is 48 characters repeated 30000
        // times, or 1440000, which puts the result out of reach, so none is expected.
        QTest::newRow("links without a tag end") << u"class=\"result__a\" href=\"x\" "_s << 20000 << 1;
        QTest::newRow("links without an end") << u"class=\"result__a\" href=\"x\">t "_s << 20000 << 1;
        QTest::newRow("comments") << u"<!---->"_s << 60000 << 1;
        QTest::newRow("beyond a megabyte") << u"<!-- padding padding padding padding padding -->"_s << 30000 << 0;
    }
    void aHostilePageIsReadInOnePass()
    {
        QFETCH(QString, filler);
        QFETCH(int, repeats);
        QFETCH(int, found);
        // The filler sits inside an opened result block, so the parser is already looking for a
        // link when it meets the markers. The real result follows in a block of its own.
        QString page = u"<div class=\"result results_links\">"_s + filler.repeated(repeats);
        page += u"<div class=\"result results_links\"><a class=\"result__a\" href=\"https://real.example/\">Real</a>"_s;
        const QList<SearchResult> results = WebSearchTool::parseDuckDuckGoHTML(page, 5);
        QCOMPARE(results.size(), qsizetype(found));
        if (found)
            QCOMPARE(results.first().url, u"https://real.example/"_s);
    }

    void aResultCodesAsJson()
    {
        // An empty snippet has to survive the round trip as an empty text and not be taken for a
        // missing member.
        const SearchResult dated{u"T"_s, u"https://x.example/"_s, QString(), u"2 days ago"_s};
        QCOMPARE(SearchResult::fromJson(dated.toJson()), dated);
        const SearchResult undated{u"T"_s, u"u"_s, u"s"_s, std::nullopt};
        // A result without a date leaves the member out instead of writing null, and reading has
        // to turn that absence back into nullopt. Only the date is optional: an object with
        // nothing but a title throws.
        QVERIFY(!undated.toJson().contains("publishedDate"_L1));
        QCOMPARE(SearchResult::fromJson(undated.toJson()), undated);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, SearchResult::fromJson(QJsonObject{{"title"_L1, "T"_L1}}));
    }

    void entitiesAreDecodedInOnePassEach_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("decoded");
        QTest::newRow("all nine") << u"&amp;&lt;&gt;&quot;&#39;&apos;&nbsp;&#x27;&#x2F;"_s << u"&<>\"'' '/"_s;
        // Each entity is replaced in a pass of its own, "&amp;" before "&lt;". So "&amp;lt;" first
        // becomes "&lt;" and then "<".
        QTest::newRow("amp then lt") << u"&amp;lt;"_s << u"<"_s;
        // The pass for "&amp;" does not look again at what it has produced, so one level of
        // encoding remains.
        QTest::newRow("amp amp") << u"&amp;amp;"_s << u"&amp;"_s;
        // Entities outside the known set stay as written, numeric ones included, instead of being
        // dropped.
        QTest::newRow("unknown") << u"&copy; &#169;"_s << u"&copy; &#169;"_s;
    }
    void entitiesAreDecodedInOnePassEach()
    {
        QFETCH(QString, text);
        QFETCH(QString, decoded);
        QCOMPARE(WebSearchTool::decodeHTMLEntities(text), decoded);
    }

    void duckDuckGoIsAskedWithAFormAndItsPageRead()
    {
        // A default configuration, with no key and no keychain, is enough to search DuckDuckGo.
        SearchFixture search(WebSearchConfig{});
        search.server.enqueue(
            FakeHttpServer::Response::text(200, searchFixture(u"duckduckgo-results.html"_s), "text/html; charset=UTF-8"));
        const QString text = search.text(searchArguments(u"c++ & qt=ok ü"_s, ToolValue::number(2)));
        // The page holds four results and the call asks for two. The line break and indentation
        // inside the second snippet come from the page and are kept.
        QCOMPARE(text, u"Search results for 'c++ & qt=ok ü':\n\n"
                       u"1. QCoro - Coroutines for Qt5 and Qt6\n"
                       u"   URL: https://qcoro.dev/reference/core/task/?lang=en&v=0.8\n"
                       u"   QCoro is a C++ library that provides coroutine support for Qt: co_await a QNetworkReply, "
                       u"a QProcess & more/less \"easily\".\n\n"
                       u"2. Qt Concurrent 6 <docs> | It's <here>\n"
                       u"   URL: https://doc.qt.io/qt-6/qtconcurrent-index.html\n"
                       u"   The <b>Qt Concurrent</b> module provides high-level APIs that make it possible to write\n"
                       u"                  multi-threaded programs without using low-level threading primitives.\n\n"_s);
        const FakeHttpServer::Request& request = search.server.requests().first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path(), u"/html/"_s);
        // Spaces become %20 and a real plus sign becomes %2B. In a form body a bare "+" means a
        // space, so an unescaped "c++" would reach the service as "c" and two spaces. The "ü" is
        // sent as its two UTF-8 bytes, C3 and BC.
        QCOMPARE(request.body, QByteArray("q=c%2B%2B%20%26%20qt%3Dok%20%C3%BC"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        QVERIFY(request.header("User-Agent").startsWith("Mozilla/5.0 (Macintosh"));
        QCOMPARE(request.header("Accept-Language"), QByteArray("en-US,en;q=0.9"));

        search.server.enqueue(FakeHttpServer::Response::text(200, "<html><body>Nothing</body></html>", "text/html"));
        // Here DuckDuckGo is the configured service, so an empty page is a successful search with
        // nothing found. As a fallback for a missing key, the same page counts as a failure.
        QCOMPARE(search.text(searchArguments(u"zzz"_s)), u"No results found for 'zzz'."_s);
        search.server.enqueue(FakeHttpServer::Response::text(503, "busy"));
        const AgentToolOutput failed = search.run(searchArguments(u"q"_s));
        QCOMPARE(failed.error->message, u"Search failed: DuckDuckGo returned HTTP 503"_s);
        QCOMPARE(failed.error->code, u"TRANSIENT"_s);
        QVERIFY(failed.error->retryable);
        QVERIFY(!failed.error->suggestedFix);
        // Bytes that are not UTF-8 read as an empty page.
        search.server.enqueue(FakeHttpServer::Response::text(200, "\xff\xfe<div class=\"result results_links\">"));
        QCOMPARE(search.text(searchArguments(u"q"_s)), u"No results found for 'q'."_s);
    }

    // A keyed service without its key falls back to DuckDuckGo with the
    // default count; finding nothing there is a failure, not "no results".
    void aKeyedServiceWithoutItsKeyFallsBackToDuckDuckGo()
    {
        // The service is tavily, its key is empty and there is no keychain to ask, so no key can
        // be found. The 3 is the configured count that the fallback uses.
        SearchFixture search(WebSearchConfig{SearchProvider::tavily, QString(), 3}, true);
        search.server.enqueue(FakeHttpServer::Response::text(200, searchFixture(u"duckduckgo-results.html"_s)));
        // The call asks for one result of type "news", yet three are expected: the fallback goes
        // by the configured count and ignores the argument. The page has four, so the missing
        // fourth shows that the count is applied.
        const QString text = search.text(searchArguments(u"qt"_s, ToolValue::number(1), u"news"_s));
        QVERIFY(text.contains(u"\n3. A relative result\n"_s));
        QVERIFY(!text.contains(u"\n4. "_s));
        QCOMPARE(search.server.requests().first().path(), u"/html/"_s);

        const QString fallback =
            u"Web search failed. No API key configured and DuckDuckGo fallback returned no results."_s;
        search.server.enqueue(FakeHttpServer::Response::text(200, "<html></html>", "text/html"));
        AgentToolOutput output = search.run(searchArguments(u"qt"_s, ToolValue::number(2)));
        QCOMPARE(output.error->message, fallback);
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QVERIFY(!output.error->retryable);
        // An HTTP error during the fallback gives the same message as an empty page, so the user
        // is told about the missing key either way.
        search.server.enqueue(FakeHttpServer::Response::text(503, "busy"));
        output = search.run(searchArguments(u"qt"_s));
        QCOMPARE(output.error->message, fallback);
    }

    // The user's key in the keyring turns the default DuckDuckGo
    // configuration into a search of that service.
    void aKeyInTheKeyringIsUsed()
    {
        // This test works on the real keyring, under a service name of its own so that it stays
        // apart from other entries. The object is made before the fixture that holds a pointer to
        // it.
        const KeychainHelper keychain(u"com.tovimble.test.websearch"_s);
        // Entries left by an earlier run could make the tool choose another service than tavily.
        // The results are not checked, as there is usually nothing to delete.
        keychain.delete_(KeychainHelper::apiKeyAccount(u"brave"_s));
        keychain.delete_(KeychainHelper::apiKeyAccount(u"serper"_s));
        // The key is stored with spaces and a newline around it, as a pasted key may be. The
        // request further down must carry it trimmed.
        QVERIFY(keychain.saveAPIKey(u" tvly-stored-key \n"_s, u"tavily"_s));
        SearchFixture search(WebSearchConfig{}, false, &keychain);
        search.server.enqueue(jsonAnswer(searchFixture(u"tavily.json"_s)));
        QVERIFY(search.text(searchArguments(u"qt"_s)).startsWith(u"Search results for 'qt':\n\n1. QCoro"_s));
        QCOMPARE(search.server.requests().first().path(), u"/search"_s);
        QCOMPARE(search.server.requests().first().json().value("api_key"_L1).toString(), u"tvly-stored-key"_s);

        // Gone from the keyring: DuckDuckGo again.
        QVERIFY(keychain.delete_(KeychainHelper::apiKeyAccount(u"tavily"_s)));
        // The same tool object is used again after the deletion, so this part passes only if the
        // keyring is asked at each search and not just once when the tool is built.
        search.server.enqueue(FakeHttpServer::Response::text(200, "<html></html>", "text/html"));
        QCOMPARE(search.text(searchArguments(u"qt"_s)), u"No results found for 'qt'."_s);
        QCOMPARE(search.server.requests().last().path(), u"/html/"_s);
    }
};

// The class with Q_OBJECT is defined in a source file, so the output of moc has to be included
// below it; without that include its meta-object code would be missing at link time.
TOVIMBLE_TEST(WebSearchToolTest)
#include "WebSearchToolTest.moc"
