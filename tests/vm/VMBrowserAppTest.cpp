/*
 * Runs the browser app's tools against HTTP servers on this machine and checks the text of each
 * answer, the page the app then holds, its history and the requests that arrived. BrowserFixture
 * joins the parts: a call goes through run() to the app, the app asks `server`, and serve() picks
 * a reply by path. A second server stands for addresses the policy must keep out, so its request
 * count has to stay zero. Page, cookies and history carry over between calls on one fixture, so
 * the order of calls within a test matters. The window test drives the same app from QML.
 */
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "core/JsonDecoding.h"
#include "tools/WebSearchTool.h"
#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/desktop/VMState.h"

#include <QFile>
#include <QTimeZone>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using Response = FakeHttpServer::Response;

QByteArray searchPage()
{
    // TOVIMBLE_TOOL_FIXTURES is a string literal joined to the file name at compile time, so the
    // build has to define it.
    QFile file(QStringLiteral(TOVIMBLE_TOOL_FIXTURES "/duckduckgo-results.html"));
    // QVERIFY cannot be used in a function that returns a value, so a missing fixture ends the
    // whole run.
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing search fixture");
    return file.readAll();
}

QByteArray html(const QByteArray& body)
{
    // Opens the head but closes neither it nor a body, so `body` has to bring its own
    // "</head><body>" and "</body>".
    return "<html><head>" + body + "</html>";
}

// A page of 512,000 characters whose tags never close.
QByteArray hostilePage()
{
    // The title and heading come before the first unclosed tag, so there is something a parser can
    // still read.
    QByteArray page = "<title>Hostile</title><h1>Start</h1>";
    const QList<QByteArray> openers = {"<a href=\"x\">", "<h2>", "<script>", "<!--", "<div ", "<p ", "<"};
    // Goes round the seven openers until the size is reached. The last piece may carry the page a
    // few bytes past 512,000.
    for (int i = 0; page.size() < 512'000; ++i)
        page += openers[i % openers.size()] + "text ";
    return page;
}

// The browser against a local server its policy admits, and a second local
// server that nothing may reach.
struct BrowserFixture {
    // The policy takes the server's port while the members are being initialised, so `server` must
    // be declared before `app` and have its port by then.
    BrowserFixture()
        : app(&state, &network, BrowserURLPolicy::admittingLoopbackPort(server.port()))
    {
        // Sends the key-less search to the local results page, so no search leaves this machine.
        app.setKeylessSearchURL(server.url(u"/html/"_s));
        // The handler keeps `this`, so the fixture must stay at the address where it was built.
        server.setHandler([this](const FakeHttpServer::Request& request) { return serve(request); });
        elsewhere.setHandler([](const FakeHttpServer::Request&) { return Response::text(200, "secret"); });
    }

    // The path alone picks the reply; the method is ignored, and the query matters for "/away"
    // alone. A path without a branch, such as the linked "/menu", gets the 404 at the end.
    Response serve(const FakeHttpServer::Request& request)
    {
        const QString path = request.path();
        // The links cover the forms the extractor meets: absolute path, relative name, fragment
        // and foreign address. "#top" is not counted, which leaves four. The last one wraps an
        // image and has no text, so it is listed by its bare address.
        if (path == u"/"_s)
            return Response::text(
                200,
                html("<title>Home &amp; Garden</title><meta name=\"description\" content=\"A test page\">"
                     "</head><body><nav><a href=\"/menu\">Menu</a></nav><h1>Welcome</h1>"
                     "<div><p>First <b>bold</b> words.</p><ul><li>one</li><li>two</li></ul></div>"
                     "<h2>Links</h2><a href=\"b.html\">Page B</a> <a href=\"/docs/guide.html\">Guide</a> "
                     "<a href=\"#top\">top</a><a href=\"https://example.org/ext\"><img src=x></a></body>"),
                "text/html; charset=utf-8");
        // The letter after the slash becomes the title: "/c.html" gives "Page C".
        if (path == u"/b.html"_s || path == u"/c.html"_s)
            return Response::text(200, html("<title>Page " + path.mid(1, 1).toUpper().toLatin1() + "</title></head>"
                                            "<body><p>Second page.</p></body>"),
                                   "text/html");
        // A relative Location, so the client has to resolve it against the address it asked for.
        if (path == u"/moved"_s)
            return Response::text(301, "").withHeader("Location", "/b.html");
        // The caller names the target in the `to` parameter. Full decoding restores the address
        // that the test percent-encoded.
        if (path == u"/away"_s)
            return Response::text(302, "").withHeader("Location", request.query().queryItemValue(u"to"_s, QUrl::FullyDecoded).toUtf8());
        // Bytes above 0x7f with no charset in the header. The literal is split before the last "e"
        // because a hex escape takes in every hex digit that follows, and \xe9e would be one
        // number.
        if (path == u"/latin1"_s)
            return Response::text(200, "<title>Caf\xe9</title><p>cr\xe8me br\xfb" "l\xe9" "e</p>", "text/html");
        if (path == u"/missing"_s)
            return Response::text(404, "<h1>Not here</h1>" + QByteArray(600, 'x'), "text/html");
        if (path == u"/set-cookie"_s)
            return Response::text(200, "<p>set</p>", "text/html").withHeader("Set-Cookie", "visit=1; Path=/");
        if (path == u"/hostile"_s)
            return Response::text(200, hostilePage(), "text/html");
        if (path == u"/html/"_s)
            return Response::text(200, searchPage(), "text/html; charset=UTF-8");
        if (path == u"/data.json"_s)
            return Response::text(200, "{\"ok\":true}", "application/json");
        // The length is given explicitly, and the reply to browser_fetch repeats it as "10 bytes".
        if (path == u"/image.png"_s)
            return Response::text(200, QByteArray("\x89PNG\r\n\x1a\n\xff\xfe", 10), "image/png");
        return Response::text(404, "no such page");
    }

    ToolResultPayload run(const QString& name, ToolValueObject arguments = {})
    {
        // Waits for the answer before returning, so calls run one after the other and can share
        // one call id.
        return awaitTask(app.execute(ToolCall{u"call-1"_s, name, std::move(arguments)}, CancelToken()), 20000);
    }
    ToolResultPayload navigate(const QString& url)
    {
        return run(u"browser_navigate"_s, {{u"url"_s, ToolValue::string(url)}});
    }
    // The port is known only at run time, so expected texts build their addresses through this.
    QString at(const QString& path) const { return server.url(path).toString(); }

    // Members are built from the top down and destroyed from the bottom up. `app` uses the port,
    // the network manager and the state, so it has to come last.
    FakeHttpServer server;
    FakeHttpServer elsewhere;
    QNetworkAccessManager network;
    VMState state;
    VMBrowserApp app;
};

} // namespace

// The browser app's tools against a real local HTTP server.
class VMBrowserAppTest : public QObject {
    Q_OBJECT

private slots:
    void aFreshBrowserShowsANewTab()
    {
        BrowserFixture f;
        QCOMPARE(f.app.currentTitle(), u"New Tab"_s);
        QVERIFY(f.app.currentURL().isEmpty() && f.app.currentContent().isEmpty() && f.app.history().isEmpty());
        QVERIFY(!f.app.isLoading());
        QCOMPARE(f.app.providedToolNames().size(), 7);
        QCOMPARE(f.app.toolDefinitions(ToolDefinitionFormat::anthropic).size(), 7);
        // Calling a page tool too early gets a plain sentence on what to do first. The wording
        // differs by tool: reading also names browser_search, whose results it can show.
        QCOMPARE(f.run(u"browser_read_page"_s).content, u"No page loaded. Use browser_navigate or browser_search first."_s);
        QCOMPARE(f.run(u"browser_extract_links"_s).content, u"No page loaded. Use browser_navigate first."_s);
        QCOMPARE(f.run(u"browser_back"_s).content, u"No previous page."_s);
        QCOMPARE(f.run(u"browser_history"_s).content, u"No history."_s);
        // A tool name the app does not provide comes back as an error result.
        QVERIFY(f.run(u"browser_teleport"_s).isError);
    }

    void navigateReadsTheLocalPage()
    {
        BrowserFixture f;
        QSignalSpy loading(&f.app, &VMBrowserApp::isLoadingChanged);
        const ToolResultPayload loaded = f.navigate(f.at(u"/"_s));
        QVERIFY2(!loaded.isError, qPrintable(loaded.content));
        // The title keeps the entity as the page wrote it, "&amp;", while the page text has it
        // decoded to "&".
        QCOMPARE(loaded.content, u"Loaded: Home &amp; Garden\nURL: "_s + f.at(u"/"_s)
                                     + u"\nContent: ~12 words, 4 links found\nDescription: A test page\n\n"
                                       u"Use browser_read_page to read the content, or browser_extract_links to see links."_s);
        // One change when the load starts and one when it ends.
        QCOMPARE(loading.count(), 2);
        // The task names just the host, while the window title carries the full address.
        QCOMPARE(f.state.session().agentState.currentTask, u"Loading 127.0.0.1"_s);
        QCOMPARE(f.state.session().openWindows.last().title, f.at(u"/"_s));

        QCOMPARE(f.run(u"browser_read_page"_s).content,
                 u"# Home &amp; Garden\n\nHome & Garden\n\n# Welcome\n\nFirst bold words.\n\n- one\n\n- two\n\n"
                 u"## Links\n\nPage B Guide top"_s);
        // The outline lists headings without other text and indents by level: the second level
        // gets two spaces.
        QCOMPARE(f.run(u"browser_read_page"_s, {{u"section"_s, ToolValue::string(u"headings"_s)}}).content,
                 u"# Page Outline\n\n# Welcome\n  ## Links"_s);
        // 9.9 is cut to 9, and the limit applies to the text below the title line: "Home & Ga" is
        // nine characters.
        QCOMPARE(f.run(u"browser_read_page"_s, {{u"max_length"_s, ToolValue::number(9.9)}}).content,
                 u"# Home &amp; Garden\n\nHome & Ga\n\n[Content truncated at 9 chars. Use max_length parameter for more.]"_s);
        QVERIFY(f.run(u"browser_read_page"_s, {{u"section"_s, ToolValue::string(u"metadata"_s)}})
                    .content.contains(u"Description: A test page\nLinks: 4\nWord count: ~12\n"_s));

        // Relative links resolve against the page, its port kept.
        QCOMPARE(f.run(u"browser_extract_links"_s).content,
                 u"Found 4 links:\n\n1. [Menu]("_s + f.at(u"/menu"_s) + u")\n2. [Page B]("_s + f.at(u"/b.html"_s)
                     + u")\n3. [Guide]("_s + f.at(u"/docs/guide.html"_s) + u")\n4. https://example.org/ext\n"_s);
        // The filter ignores case, and the numbering restarts at 1 for the links that remain.
        QCOMPARE(f.run(u"browser_extract_links"_s, {{u"filter"_s, ToolValue::string(u"GUIDE"_s)},
                                                   {u"max_links"_s, ToolValue::number(5)}})
                     .content,
                 u"Found 1 links:\n\n1. [Guide]("_s + f.at(u"/docs/guide.html"_s) + u")\n"_s);
        // A limit of zero gives the same sentence as a filter that matches nothing, here with an
        // empty filter between the quotes.
        QCOMPARE(f.run(u"browser_extract_links"_s, {{u"max_links"_s, ToolValue::number(0)}}).content,
                 u"No links found matching ''."_s);
        // The request looked like a browser's, and let the network stack
        // pick the encodings it can decode.
        const FakeHttpServer::Request& request = f.server.requests().first();
        QCOMPARE(request.header("User-Agent"), VMBrowserApp::kUserAgent);
        QCOMPARE(request.header("Accept-Language"), QByteArray("en-US,en;q=0.9"));
        QVERIFY(!request.header("Accept-Encoding").isEmpty());
    }

    void backRestoresThePreviousPageFromTheCache()
    {
        BrowserFixture f;
        f.navigate(f.at(u"/"_s));
        f.navigate(f.at(u"/b.html"_s));
        f.navigate(f.at(u"/c.html"_s));
        QCOMPARE(f.app.historyCount(), 3);
        // Counted after the three loads; the same number after two steps back shows that neither
        // step asked the server again.
        const int requests = f.server.requestCount();
        QCOMPARE(f.run(u"browser_back"_s).content, u"Back to: Page B\nUse browser_read_page to read the content."_s);
        QCOMPARE(f.run(u"browser_back"_s).content,
                 u"Back to: Home &amp; Garden\nUse browser_read_page to read the content."_s);
        QCOMPARE(f.server.requestCount(), requests);
        QCOMPARE(f.app.currentURL(), f.at(u"/"_s));
        QVERIFY(f.app.currentContent().startsWith(u"Home & Garden\n\n# Welcome"_s));
        QCOMPARE(f.app.lastPageData().links.size(), 4);
        // Each step back drops the page it leaves, from the cache as well as from the history:
        // three entries become two, then one.
        QCOMPARE(f.app.pageDataCache().size(), 1);
        QCOMPARE(f.run(u"browser_history"_s).content, u"Home &amp; Garden \u2014 "_s + f.at(u"/"_s));
    }

    // However many pages are loaded (guest root can repeat a block's
    // browser_navigate), the app keeps the read text of the newest few
    // and the addresses of more; back still finds the newest.
    void manyPagesKeepSoManyInTheApp()
    {
        BrowserFixture f;
        // Five loads more than the history keeps, so the oldest entries have to go.
        constexpr int kLoads = VMBrowserApp::kHistoryKept + 5;
        for (int i = 0; i < kLoads; ++i)
            QVERIFY(!f.navigate(f.at(i == kLoads - 2 ? u"/hostile"_s : u"/b.html"_s)).isError);
        QCOMPARE(f.app.historyCount(), VMBrowserApp::kHistoryKept);
        QCOMPARE(f.app.pageDataCache().size(), VMBrowserApp::kPagesKept);
        // The title and the text both come from the kept page, so the newest pages are the ones
        // that survive the limit.
        QCOMPARE(f.run(u"browser_back"_s).content, u"Back to: Hostile\nUse browser_read_page to read the content."_s);
        QVERIFY(f.app.currentContent().contains(u"Start"_s));
    }

    void aRedirectIsFollowedAndTheFinalAddressKept()
    {
        BrowserFixture f;
        const ToolResultPayload loaded = f.navigate(f.at(u"/moved"_s));
        QVERIFY2(!loaded.isError, qPrintable(loaded.content));
        QCOMPARE(f.app.currentURL(), f.at(u"/b.html"_s));
        // The history records where the redirect ended, while the window title below stays at the
        // address that was asked for.
        QCOMPARE(f.app.history().last().url, f.at(u"/b.html"_s));
        QCOMPARE(f.state.session().openWindows.last().title, f.at(u"/moved"_s));
    }

    // Every hop meets the guard: a redirect into this machine, the local
    // network or a metadata service is refused before it is requested.
    void aRedirectToAPrivateAddressIsRefused_data()
    {
        // "%1" stands for the port of the second server, filled in by the test. Rows without it
        // name addresses at which nothing is expected to be contacted.
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("another local port") << u"http://127.0.0.1:%1/secret"_s << u"Access to '127.0.0.1'"_s;
        QTest::newRow("private network") << u"http://10.0.0.1/"_s << u"private/internal IP '10.0.0.1'"_s;
        QTest::newRow("metadata") << u"http://169.254.169.254/latest/meta-data/"_s
                                  << u"private/internal IP '169.254.169.254'"_s;
        QTest::newRow("v6 loopback") << u"http://[0::1]:%1/"_s << u"blocked for security"_s;
        QTest::newRow("v6 mapped loopback") << u"http://[::ffff:7f00:1]:%1/"_s << u"blocked for security"_s;
        QTest::newRow("v6 mapped metadata") << u"http://[::ffff:a9fe:a9fe]/"_s << u"blocked for security"_s;
        QTest::newRow("v6 compatible private") << u"http://[::a00:1]/"_s << u"private/internal IP"_s;
        // Link-local addresses are fe80::/10, which runs up to febf, so this row sits at the upper
        // edge of the range.
        QTest::newRow("v6 link-local") << u"http://[febf::1]/"_s << u"private/internal IP"_s;
        QTest::newRow("named") << u"http://localhost:%1/"_s << u"Access to 'localhost'"_s;
    }
    void aRedirectToAPrivateAddressIsRefused()
    {
        QFETCH(QString, target);
        QFETCH(QString, refusal);
        BrowserFixture f;
        // arg() on a text without a placeholder prints a warning, so the port is filled in only
        // where one is present.
        const QString to = target.contains(u"%1"_s) ? target.arg(f.elsewhere.port()) : target;
        QUrl away = f.server.url(u"/away"_s);
        // Encoded so that the colons, slashes and brackets of the target travel as one query
        // value.
        away.setQuery(u"to="_s + QString::fromLatin1(QUrl::toPercentEncoding(to)));
        const ToolResultPayload result = f.navigate(away.toString());
        QVERIFY(result.isError);
        QVERIFY2(result.content.startsWith(u"Error: Access to "_s) && result.content.contains(refusal),
                 qPrintable(result.content));
        // No request reached the second server, although it runs on the same host as the admitted
        // one: the policy admits a single port, not the whole machine.
        QCOMPARE(f.elsewhere.requestCount(), 0);
        // The one request is "/away" itself; the hop it points to was refused before being sent.
        QCOMPARE(f.server.requestCount(), 1);
        QVERIFY(!f.app.isLoading());
        QVERIFY(f.app.history().isEmpty());
    }

    // The default policy refuses the test server itself; so does a direct
    // request for a private address, before any state changes.
    void theDefaultPolicyRefusesThisMachine()
    {
        FakeHttpServer server;
        QNetworkAccessManager network;
        VMState state;
        // Built without a policy argument, so the default applies, and under it even the test
        // server's port is refused.
        VMBrowserApp app(&state, &network);
        const ToolResultPayload result = awaitTask(app.execute(
            ToolCall{u"c"_s, u"browser_navigate"_s, {{u"url"_s, ToolValue::string(server.url(u"/"_s).toString())}}},
            CancelToken()));
        QCOMPARE(result.content, u"Error: Access to '127.0.0.1' is blocked for security"_s);
        // browser_fetch meets the same guard as browser_navigate. The refusal names the IPv4
        // address hidden in the IPv6 form.
        const ToolResultPayload fetched = awaitTask(app.execute(
            ToolCall{u"c"_s, u"browser_fetch"_s, {{u"url"_s, ToolValue::string(u"http://[::ffff:a9fe:a9fe]/"_s)}}},
            CancelToken()));
        QVERIFY2(fetched.content.startsWith(u"Error: Access to "_s) && fetched.content.contains(u"169.254.169.254"_s),
                 qPrintable(fetched.content));
        QCOMPARE(server.requestCount(), 0);
        // A refused address leaves the page fields as they were, unlike an HTTP error, after which
        // the current address is the failing one.
        QCOMPARE(app.currentURL(), QString());
        QCOMPARE(app.currentTitle(), u"New Tab"_s);
    }

    void failuresLeaveThePageAlone()
    {
        BrowserFixture f;
        f.navigate(f.at(u"/"_s));
        const ToolResultPayload missing = f.navigate(f.at(u"/missing"_s));
        QVERIFY(missing.isError);
        // The error quotes the first 500 characters of the body. The heading takes 17, so 483 of
        // the 600 x's follow.
        QCOMPARE(missing.content, u"HTTP 404 error loading "_s + f.at(u"/missing"_s) + u".\n<h1>Not here</h1>"_s
                                      + QString(500 - 17, u'x'));
        // After an HTTP error the address moves on, but the title and the history stay with the
        // last page that loaded.
        QCOMPARE(f.app.currentURL(), f.at(u"/missing"_s));
        QCOMPARE(f.app.currentTitle(), u"Home &amp; Garden"_s);
        QCOMPARE(f.app.historyCount(), 1);

        QCOMPARE(f.run(u"browser_navigate"_s).content, u"Error: Missing url"_s);
        QCOMPARE(f.navigate(u"ftp://example.org/"_s).content,
                 u"Error: URL scheme 'ftp' is not allowed \u2014 only http and https are supported"_s);
        // Nothing listens where the policy points.
        const quint16 port = f.elsewhere.port();
        // Port and address are read while the server still listens. After the close the policy
        // admits a port where nobody answers, so the failure comes from the connection and not
        // from the guard.
        const QString closed = f.elsewhere.url(u"/"_s).toString();
        f.elsewhere.close();
        VMBrowserApp unreachable(&f.state, &f.network, BrowserURLPolicy::admittingLoopbackPort(port));
        const ToolResultPayload refused = awaitTask(unreachable.execute(
            ToolCall{u"c"_s, u"browser_navigate"_s, {{u"url"_s, ToolValue::string(closed)}}}, CancelToken()));
        QVERIFY(refused.isError);
        QVERIFY2(refused.content.startsWith(u"Failed to load "_s), qPrintable(refused.content));
        // A failed connection ends with this tip; the 404 text above, compared in full, has none.
        QVERIFY(refused.content.endsWith(u"\n\nTip: Try browser_fetch with custom headers, or use linux_net_curl from the VM."_s));
    }

    void aPageThatIsNotUtf8ReadsAsLatin1()
    {
        BrowserFixture f;
        f.navigate(f.at(u"/latin1"_s));
        QCOMPARE(f.app.currentTitle(), u"Caf\u00e9"_s);
        QCOMPARE(f.app.currentContent(), u"Caf\u00e9\ncr\u00e8me br\u00fbl\u00e9e"_s);
    }

    void cookiesLastForTheSession()
    {
        BrowserFixture f;
        f.navigate(f.at(u"/set-cookie"_s));
        f.navigate(f.at(u"/b.html"_s));
        QCOMPARE(f.server.requests().last().header("Cookie"), QByteArray("visit=1"));
        // A second fixture has its own network manager and with it its own cookie jar. Cookies are
        // not tied to a port, so a shared jar would have sent this one to the new server too.
        BrowserFixture restarted;
        restarted.navigate(restarted.at(u"/b.html"_s));
        QVERIFY(!restarted.server.requests().last().hasHeader("Cookie"));
    }

    // The hostile page parses off the GUI thread: the event loop keeps
    // turning while it does, and the result is what could be read.
    void theHostilePageParsesWhileTheLoopRuns()
    {
        BrowserFixture f;
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
        // A timer with interval zero fires each time the event loop gets round to it, so `ticks`
        // counts turns of the loop while navigate() waits.
        ticker.start(0);
        const ToolResultPayload loaded = f.navigate(f.at(u"/hostile"_s));
        QVERIFY2(!loaded.isError, qPrintable(loaded.content));
        QCOMPARE(f.app.currentTitle(), u"Hostile"_s);
        // The heading ahead of the unclosed tags survives the parse.
        QCOMPARE(f.app.lastPageData().headings.first(), u"# Start"_s);
        QVERIFY(ticks > 0);
    }

    void searchWithoutAKeyReadsTheResultsPage()
    {
        BrowserFixture f;
        const ToolResultPayload result = f.run(u"browser_search"_s, {{u"query"_s, ToolValue::string(u"qt a&b"_s)}});
        QVERIFY2(!result.isError, qPrintable(result.content));
        QVERIFY(result.content.startsWith(u"Search results for 'qt a&b':\n\n1. "_s));
        QVERIFY(result.content.endsWith(u"Use browser_navigate to visit any of these URLs for full content."_s));
        // The page's four results, in page order.
        QVERIFY(result.content.contains(u"\n4. C++20 Coroutines with Qt - KDAB\n   URL: https://www.kdab.com/cpp20-coroutines/\n"_s));
        QVERIFY(!result.content.contains(u"\n5. "_s));
        // The address of a search is made up from the query, with the space encoded and "&" left
        // as it is.
        QCOMPARE(f.app.currentURL(), u"search:qt%20a&b"_s);
        QCOMPARE(f.app.currentTitle(), u"Search: qt a&b"_s);
        QCOMPARE(f.app.currentContent(), result.content);
        // A search changes the address, title and text but adds no history entry, so a step back
        // does not return to it.
        QVERIFY(f.app.history().isEmpty());
        const FakeHttpServer::Request& request = f.server.requests().last();
        QCOMPARE(request.method, QByteArray("POST"));
        // Here "&" has to be encoded as %26; left bare it would end the value and start a second
        // form field.
        QCOMPARE(request.body, QByteArray("q=qt%20a%26b"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
        // After a search the page tools see the results and no page.
        QCOMPARE(f.run(u"browser_read_page"_s).content, u"# \n\n"_s + result.content);
        QCOMPARE(f.run(u"browser_extract_links"_s).content, u"No links found on the current page."_s);
        QCOMPARE(f.run(u"browser_search"_s).content, u"Error: Missing query"_s);
    }

    void searchAsksTheSharedWebSearchFirst()
    {
        BrowserFixture f;
        WebSearchEndpoints endpoints;
        // Points the shared tool at the local server too, so the request can be counted.
        endpoints.duckduckgo = QUrl(f.server.baseURL());
        auto tool = std::make_shared<WebSearchTool>(WebSearchConfig{}, f.network, nullptr, nullptr, endpoints);
        f.app.setWebSearch(tool);
        const ToolResultPayload result = f.run(u"browser_search"_s, {{u"query"_s, ToolValue::string(u"qt"_s)}});
        QVERIFY(!result.isError);
        // The tool's own text, without the key-less search's closing line.
        QVERIFY2(!result.content.endsWith(u"for full content."_s), qPrintable(result.content));
        QCOMPARE(f.app.currentContent(), result.content);
        // A single request: the browser took the shared tool's answer and did not run its own
        // search as well.
        QCOMPARE(f.server.requestCount(), 1);
    }

    void fetchSendsTheCallersRequest()
    {
        BrowserFixture f;
        // Has to be announced before the call. Qt Test also fails the test if the message does not
        // appear, so this checks the warning as well.
        QTest::ignoreMessage(QtCriticalMsg, "browser_fetch: blocked sensitive header 'Cookie'");
        const ToolResultPayload json = f.run(
            u"browser_fetch"_s,
            {{u"url"_s, ToolValue::string(f.at(u"/data.json"_s))},
             {u"method"_s, ToolValue::string(u"post"_s)},
             {u"headers"_s, ToolValue::string(uR"({"Cookie": "stolen=1", "X-Test": "yes", "User-Agent": "mine"})"_s)},
             {u"body"_s, ToolValue::string(u"{}"_s)}});
        QCOMPARE(json.content, u"HTTP 200\nContent-Type: application/json\n\n{\"ok\":true}"_s);
        const FakeHttpServer::Request& request = f.server.requests().last();
        // The method was given as "post" and goes out in capitals.
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("X-Test"), QByteArray("yes"));
        QCOMPARE(request.header("User-Agent"), QByteArray("mine"));
        // The caller named no content type, so a request with a body goes out as JSON.
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QVERIFY(!request.hasHeader("Cookie"));
        // A JSON answer is returned to the caller but does not become the page on screen.
        QCOMPARE(f.app.currentContent(), QString());

        f.run(u"browser_fetch"_s, {{u"url"_s, ToolValue::string(f.at(u"/data.json"_s))},
                                   {u"headers"_s, ToolValue::string(uR"({"X-Test": 1})"_s)}});
        // A header whose value is not a string is not sent; the number 1 is not turned into text.
        QVERIFY(!f.server.requests().last().hasHeader("X-Test"));

        // For binary data the body is replaced by its size and type.
        QCOMPARE(f.run(u"browser_fetch"_s, {{u"url"_s, ToolValue::string(f.at(u"/image.png"_s))}}).content,
                 u"HTTP 200\nContent-Type: image/png\n\n[Binary content: 10 bytes, type: image/png]"_s);
        // The method is checked against a fixed list, and the refusal spells the list out.
        QCOMPARE(f.run(u"browser_fetch"_s, {{u"url"_s, ToolValue::string(f.at(u"/"_s))},
                                            {u"method"_s, ToolValue::string(u"TRACE"_s)}})
                     .content,
                 u"Error: HTTP method 'TRACE' is not allowed. Use one of: DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT"_s);
        QCOMPARE(f.run(u"browser_fetch"_s).content, u"Error: Missing or invalid url"_s);
    }

    // An HTML answer becomes the page on screen without a history entry.
    void fetchingAPageShowsItOutsideTheHistory()
    {
        BrowserFixture f;
        f.navigate(f.at(u"/"_s));
        f.navigate(f.at(u"/b.html"_s));
        const ToolResultPayload page = f.run(u"browser_fetch"_s, {{u"url"_s, ToolValue::string(f.at(u"/c.html"_s))}});
        QCOMPARE(page.content, u"HTTP 200 \u2014 Page C\n~3 words, 0 links\n\nUse browser_read_page to read content."_s);
        QCOMPARE(f.app.currentTitle(), u"Page C"_s);
        // Still the two navigated pages; the fetched one has not been entered.
        QCOMPARE(f.app.historyCount(), 2);
        // The step back removes "/b.html", the newest entry, and shows the one before it. The
        // fetched page is not in the history, so it does not count as a step.
        QCOMPARE(f.run(u"browser_back"_s).content,
                 u"Back to: Home &amp; Garden\nUse browser_read_page to read the content."_s);
    }

    // The window drives the same browser: Return on an address navigates,
    // other text searches, back goes back, and the field follows the app.
    void theWindowDrivesTheSameBrowser()
    {
        BrowserFixture f;
        // The view holds a plain pointer to the app, so the fixture is declared first and outlives
        // it.
        QuickViewFixture view(u"BrowserAppView.qml"_s, {{u"browserApp"_s, QVariant::fromValue(&f.app)}});
        QVERIFY(view.root);
        view.view.resize(700, 480);
        QVERIFY(shownItem(view.root, u"emptyState"_s));
        QVERIFY(!view.item("backButton")->isEnabled());
        auto* field = view.item("addressField");
        // Clears the field, then types key by key and ends with Return, as a user would. Each
        // character goes through Latin-1, so the text must stay within that set.
        const auto enter = [&](const QString& text) {
            field->forceActiveFocus();
            field->setProperty("text", QString());
            for (const QChar c : text)
                QTest::keyClick(static_cast<QWindow*>(&view.view), char(c.toLatin1()));
            QTest::keyClick(static_cast<QWindow*>(&view.view), Qt::Key_Return);
        };
        enter(u"   "_s);
        QCOMPARE(f.server.requestCount(), 0);

        // The spaces around the address are dropped: the field later shows it without them.
        enter(u"  "_s + f.at(u"/"_s) + u" "_s);
        // Return only starts the load, so the results are polled for.
        QTRY_COMPARE(f.app.historyCount(), 1);
        QTRY_VERIFY(shownItem(view.root, u"pageView"_s));
        QCOMPARE(view.item("pageTitle")->property("text").toString(), u"Home &amp; Garden"_s);
        QCOMPARE(field->property("text").toString(), f.at(u"/"_s));
        QVERIFY(view.item("backButton")->isEnabled());

        enter(u"qt coroutines"_s);
        QTRY_VERIFY(f.app.currentContent().startsWith(u"Search results for 'qt coroutines'"_s));
        // The field follows the app, so it shows the search's made-up address and not the typed
        // words.
        QTRY_COMPARE(field->property("text").toString(), u"search:qt%20coroutines"_s);
        QCOMPARE(f.server.requests().last().path(), u"/html/"_s);

        // This load goes through the tool and not the window. The search in between left no entry,
        // so the history is now "/" and "/b.html", and the button leads back to "/".
        f.navigate(f.at(u"/b.html"_s));
        QVERIFY(clickItem(view.item("backButton")));
        QTRY_COMPARE(f.app.currentURL(), f.at(u"/"_s));
        QCOMPARE(f.app.historyCount(), 1);
    }

    void historyEntriesRoundTripAsJson()
    {
        const VMBrowserApp::BrowserHistoryEntry entry{QUuid::createUuid(), u"https://example.org/"_s, u"Example"_s,
                                                      QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC)};
        QJsonObject json = entry.toJson();
        QCOMPARE(json.keys(), (QStringList{u"id"_s, u"timestamp"_s, u"title"_s, u"url"_s}));
        // An unknown key must not disturb reading, so the entry still compares equal.
        json.insert(u"extra"_s, 1);
        QCOMPARE(VMBrowserApp::BrowserHistoryEntry::fromJson(json), entry);
        // A missing field, on the other hand, makes the whole entry fail with an exception instead
        // of getting a default value.
        json.remove(u"timestamp"_s);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, VMBrowserApp::BrowserHistoryEntry::fromJson(json));
    }
};

TOVIMBLE_TEST(VMBrowserAppTest)
#include "VMBrowserAppTest.moc"
