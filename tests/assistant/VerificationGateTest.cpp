/*
 * Exercises the gate that checks claims about finished work, such as a URL's status, a file's
 * presence or a command's success, before the work may count as done. Claims go through
 * Fixture::verify, which waits for the gate and returns one result per claim plus an overall
 * verdict. URL claims meet an address guard first and run against a local fake server, whose
 * request count shows whether anything was sent. Verifications are also logged to an event store
 * and filed in the open session. The remaining tests feed the address guard, the feedback text and
 * the reader of test summaries directly.
 */
#include "agent/VerificationGate.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "tools/web/BrowserURLGuard.h"
#include "core/UuidText.h"
#include "vm/desktop/VMState.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;
using Response = FakeHttpServer::Response;

namespace {

// The gate is declared last and so destroyed first, while the network session and event store it
// was given still exist. No Linux bridge is set, so file and command claims fail in these tests.
struct Fixture {
    TestDataFolder data;
    QNetworkAccessManager session;
    FakeHttpServer server;
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>());
    VerificationGate gate;

    Fixture()
    {
        gate.setURLSession(&session);
        gate.setEventStore(events);
    }

    // Lets the test's own server through; every other address meets the
    // browser's guard as in the app.
    void allowOwnServer()
    {
        // The address is copied into the guard, because the gate keeps the guard after this
        // function has returned.
        const QUrl own = server.url(u"/"_s);
        gate.setURLGuard([own](QUrl url) -> QCoro::Task<void> {
            // Host and port must both match. Another port on the same host goes on to the real
            // guard, which the "to another local port" row below depends on.
            if (url.host() == own.host() && url.port() == own.port())
                co_return;
            QCoro::Task<void> guarding = BrowserURLGuard::validateURL(url);
            co_await guarding;
        });
    }

    // Blocks until all claims have a result. Whatever the claims need, such as handlers, the guard
    // or a session, has to be set up before the call.
    Verification verify(const QList<Claim>& claims, CancelToken cancel = {})
    {
        return awaitTask(gate.verify(claims, cancel));
    }

    // Decodes the logged verifications in the reverse of the order query returns them. A caller
    // that needs a certain one should look it up by its scope and attempt, not by its position.
    QList<AgentEventMetadata> loggedMetadata() const
    {
        QList<AgentEventMetadata> all;
        const QList<AgentEvent> logged = events->query(AgentEventType::critique);
        for (auto it = logged.crbegin(); it != logged.crend(); ++it)
            all.append(decodeEventMetadata(it->metadata));
        return all;
    }
};

// An empty 302 answer; the Location may be absolute or relative, as both occur in the redirect
// rows.
Response redirectTo(const QString& location)
{
    return Response::text(302, QByteArray()).withHeader("Location", location.toUtf8());
}

} // namespace

class VerificationGateTest : public QObject {
    Q_OBJECT

private slots:
    void theAddressGuardRefusesWhatIsNotTheWeb_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("refusal");  // empty: passes without a name to resolve
        // Without a scheme there is nothing to quote, so the message says 'none'.
        QTest::newRow("no scheme") << u"example.org/x"_s << u"URL scheme 'none' is not allowed"_s;
        QTest::newRow("ftp") << u"ftp://example.org/"_s << u"URL scheme 'ftp'"_s;
        // The host is compared and reported in lower case, so capitals do not get round the rule.
        QTest::newRow("loopback name") << u"http://LOCALHOST:8080/"_s << u"Access to 'localhost'"_s;
        QTest::newRow("loopback v6") << u"http://[::1]/"_s << u"Access to"_s;
        QTest::newRow("private 10") << u"http://10.1.2.3/"_s << u"private/internal IP '10.1.2.3'"_s;
        QTest::newRow("private 172") << u"http://172.16.0.1/"_s << u"private/internal IP"_s;
        QTest::newRow("shared space") << u"http://100.64.0.1/"_s << u"private/internal IP"_s;
        QTest::newRow("metadata address") << u"http://169.254.169.254/"_s << u"private/internal IP '169.254.169.254'"_s;
        QTest::newRow("broadcast") << u"http://255.255.255.255/"_s << u"private/internal IP"_s;
        QTest::newRow("one number") << u"http://2130706433/"_s << u"is blocked for security"_s;
        QTest::newRow("hex part") << u"http://0x7f.0.0.1/"_s << u"is blocked for security"_s;
        // Judged as the request will use it: 012 is octal there.
        QTest::newRow("octal part") << u"http://012.0.0.1/"_s << u"is blocked for security"_s;
        QTest::newRow("mapped v6") << u"http://[::ffff:192.168.1.5]/"_s << u"private/internal IP"_s;
        QTest::newRow("6to4 v6") << u"http://[2002:c0a8:0101::1]/"_s << u"private/internal IP"_s;
        QTest::newRow("unique local v6") << u"http://[fd12::1]/"_s << u"private/internal IP"_s;
        QTest::newRow("metadata name") << u"http://metadata.google.internal/"_s << u"Access to 'metadata.google.internal'"_s;
        // The host is public here and the path alone causes the refusal, whatever its capitals.
        // The message quotes the path as it was given.
        QTest::newRow("metadata path") << u"http://93.184.216.34/Latest/Meta-Data/x"_s
                                        << u"Access to '93.184.216.34/Latest/Meta-Data/x'"_s;
        QTest::newRow("public v4") << u"http://93.184.216.34/page"_s << QString();
        QTest::newRow("just past 172.16/12") << u"http://172.32.0.1/"_s << QString();
        QTest::newRow("public v6") << u"https://[2606:4700::1111]/"_s << QString();
    }
    void theAddressGuardRefusesWhatIsNotTheWeb()
    {
        QFETCH(QString, url);
        QFETCH(QString, refusal);
        try {
            // Returns the host name that still has to be resolved, if there is one. The rows that
            // pass are literal addresses, so nothing may be left to resolve.
            const std::optional<QString> name = BrowserURLGuard::validateWithoutResolving(QUrl(url));
            QVERIFY2(refusal.isEmpty(), "refusal expected");
            QVERIFY(!name);
        } catch (const BrowserURLError& error) {
            // Fails both when a row that should pass is refused and when the refusal gives another
            // reason than expected. The rows hold only a part of the message, hence contains.
            QVERIFY2(!refusal.isEmpty() && error.message().contains(refusal), qPrintable(error.message()));
        }
    }

    // A name is judged by what it resolves to.
    void resolvedAddressesAreJudgedToo_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("refused");
        QTest::newRow("loopback") << u"127.0.0.1"_s << true;
        QTest::newRow("link-local v6") << u"fe80::1"_s << true;
        QTest::newRow("mapped private") << u"::ffff:10.0.0.1"_s << true;
        // NAT64 puts the IPv4 address in the last 32 bits: 808:808 is 8.8.8.8. That is public, so
        // the address passes.
        QTest::newRow("nat64 of public") << u"64:ff9b::808:808"_s << false;
        QTest::newRow("public") << u"8.8.8.8"_s << false;
    }
    void resolvedAddressesAreJudgedToo()
    {
        QFETCH(QString, address);
        QFETCH(bool, refused);
        // Records whether the check threw, so that a refused row whose call returns normally fails
        // as well.
        bool threw = false;
        try {
            BrowserURLGuard::checkResolvedAddress(QHostAddress(address), u"name.test"_s);
        } catch (const BrowserURLError& error) {
            threw = true;
            QCOMPARE(error.code(), BrowserURLErrorCode::privateIPBlocked);
        }
        QCOMPARE(threw, refused);
    }

    // The model's address never reaches a private server from the host.
    void urlClaimsMeetTheAddressGuardBeforeAnyRequest()
    {
        Fixture f;
        // The server would answer 200 and so satisfy the claim. With the default guard left in
        // place the claim must fail and the server must see no request.
        f.server.setHandler([](const FakeHttpServer::Request&) { return Response::text(200, "ok"); });
        const Verification verification = f.verify({Claim::urlReturns(f.server.baseURL() + u"/"_s, 200)});
        QVERIFY(!verification.overallPass);
        QCOMPARE(verification.results[0].actual, u"address refused"_s);
        QVERIFY(verification.results[0].detail->contains(u"blocked for security"_s));
        QCOMPARE(f.server.requestCount(), 0);
    }

    void everyRedirectMeetsTheGuard_data()
    {
        QTest::addColumn<QString>("location");  // "{own}" is the server's own address
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QString>("actual");
        QTest::addColumn<int>("requests");
        // Two requests are /start and /final. The refused rows expect 1, because the first address
        // is allowed and the redirect is stopped before it is followed.
        QTest::newRow("to the same server") << u"{own}/final"_s << true << u"HTTP 200"_s << 2;
        // The location has no host, so it has to be resolved against the address of /start before
        // the guard can judge it.
        QTest::newRow("relative") << u"/final"_s << true << u"HTTP 200"_s << 2;
        QTest::newRow("to cloud metadata") << u"http://169.254.169.254/latest/meta-data/"_s << false
                                           << u"address refused"_s << 1;
        QTest::newRow("to another local port") << u"http://127.0.0.1:9/"_s << false << u"address refused"_s << 1;
        QTest::newRow("to a private network") << u"http://192.168.1.1/admin"_s << false << u"address refused"_s << 1;
    }
    void everyRedirectMeetsTheGuard()
    {
        QFETCH(QString, location);
        QFETCH(bool, passed);
        QFETCH(QString, actual);
        QFETCH(int, requests);
        Fixture f;
        f.allowOwnServer();
        // Anything but /final is redirected to the row's location. The "{own}" placeholder is
        // filled in here because the server's address is known only at run time, and on a copy
        // because replace changes the string in place.
        f.server.setHandler([&](const FakeHttpServer::Request& request) {
            if (request.path() == u"/final"_s)
                return Response::text(200, "done");
            return redirectTo(QString(location).replace(u"{own}"_s, f.server.baseURL()));
        });
        const Verification verification = f.verify({Claim::urlReturns(f.server.baseURL() + u"/start"_s, 200)});
        QCOMPARE(verification.results[0].passed, passed);
        QCOMPARE(verification.results[0].actual, actual);
        QCOMPARE(f.server.requestCount(), requests);
    }

    void urlStatusIsCompared()
    {
        Fixture f;
        f.allowOwnServer();
        f.server.enqueue(Response::text(404, "missing"));
        // The results come in the order of the claims. The second address has a space in its host
        // and is rejected as no URL, so the server sees only the request for /gone.
        const Verification verification = f.verify({
            Claim::urlReturns(f.server.baseURL() + u"/gone"_s, 200),
            Claim::urlReturns(u"http://exa mple.org/"_s, 200),
        });
        QCOMPARE(verification.results[0].actual, u"HTTP 404"_s);
        QCOMPARE(verification.results[0].detail, u"Expected 200, got 404."_s);
        QCOMPARE(verification.results[1].actual, u"invalid url"_s);
        QCOMPARE(f.server.requestCount(), 1);
    }

    // Without a guest, and in shadow mode, no claim is checked at all, so
    // none can pass.
    void nothingPassesWithoutAGuestOrInShadowMode()
    {
        Fixture f;
        f.allowOwnServer();
        f.server.setHandler([](const FakeHttpServer::Request&) { return Response::text(200, "ok"); });
        // A check that cannot be carried out counts as failed, and its detail says which ability
        // was missing.
        const Verification bare = f.verify({Claim::fileExists(u"a.txt"_s), Claim::commandSucceeds(u"true"_s)});
        QCOMPARE(bare.results[0].actual, u"linux bridge unavailable"_s);
        QCOMPARE(bare.results[0].detail, u"VerificationGate has no LinuxBridge; cannot check file existence."_s);
        QCOMPARE(bare.results[1].detail, u"VerificationGate has no LinuxBridge; cannot run command."_s);

        VMState state;
        state.setShadowMode(true);
        f.gate.setVMState(&state);
        // The server is ready to answer 200, so only shadow mode can make this claim fail, and no
        // request is sent.
        const Verification shadowed = f.verify({Claim::urlReturns(f.server.baseURL() + u"/"_s, 200)});
        QVERIFY(!shadowed.overallPass);
        QCOMPARE(shadowed.results[0].actual, u"shadow mode"_s);
        QCOMPARE(f.server.requestCount(), 0);

        state.setShadowMode(false);
        // The same claim passes once shadow mode is off, which shows that the mode is read for
        // each verification and leaves nothing behind.
        QVERIFY(f.verify({Claim::urlReturns(f.server.baseURL() + u"/"_s, 200)}).overallPass);
    }

    // A stop means stop: a cancelled check is a failed one.
    void aCancelledVerificationPassesNothing()
    {
        Fixture f;
        f.allowOwnServer();
        Response silent;
        silent.silent = true;
        f.server.enqueue(silent);
        f.server.setHandler([](const FakeHttpServer::Request&) { return Response::text(200, "ok"); });
        // Stopped while the first check waits for its answer.
        const CancelToken cancel = CancelToken::create();
        // The copy in the lambda and the token given to verify share one state, so cancelling here
        // reaches the running check. It must be connected first, because verify blocks.
        QObject::connect(&f.server, &FakeHttpServer::requestReceived, [cancel] { cancel.cancel(); });
        const Verification verification = f.verify(
            {Claim::urlReturns(f.server.baseURL() + u"/slow"_s, 200), Claim::urlReturns(f.server.baseURL() + u"/"_s, 200)},
            cancel);
        QVERIFY(!verification.overallPass);
        // A cancelled run still reports on both claims. The handler would have answered 200 to the
        // second, so its "cancelled" and the single request show that it was not started.
        QCOMPARE(verification.results.size(), 2);
        for (const ClaimResult& result : verification.results)
            QCOMPARE(result.actual, u"cancelled"_s);
        QCOMPARE(f.server.requestCount(), 1);
    }

    void verificationsAreFiledInTheOpenSessionAndLogged()
    {
        Fixture f;
        const QUuid conversation = QUuid::createUuid();
        // Without a session: returned and logged, filed nowhere.
        QVERIFY(!f.verify({}).overallPass);
        // Beginning a session while one is open replaces it. No verification runs in this first
        // one, so its scope does not turn up in the log keys below.
        f.gate.beginSession(VerificationScope::chatTurn(), std::nullopt);
        f.gate.beginSession(VerificationScope::autonomousTask(QUuid::createUuid(), u"Write notes"_s), conversation);
        // An empty list of claims does not pass: with nothing checked, nothing is proven. It is
        // still filed and counts as attempt 1.
        const Verification empty = f.verify({});
        QVERIFY(!empty.overallPass);
        QVERIFY(empty.results.isEmpty() && empty.artifactsExist.isEmpty());
        f.verify({Claim::fileExists(u"notes.txt"_s), Claim::fileContains(u"notes.txt"_s, u"x"_s)});
        QCOMPARE(f.gate.activeSession()->results.size(), 2);
        // The default of true makes a missing entry fail the comparison, so the path has to be
        // present and marked as not existing.
        QCOMPARE(f.gate.activeSession()->results[1].artifactsExist.value(u"notes.txt"_s, true), false);

        // By attempt within the scope; events of one millisecond have no order.
        QMap<QString, AgentEventMetadata> logged;
        for (const AgentEventMetadata& metadata : f.loggedMetadata())
            logged.insert(metadata.value(u"scope"_s) + u'#' + metadata.value(u"attempt"_s), metadata);
        // The attempts are counted within a scope: two in the task's session, and one under
        // "unknown" for the verification made before any session was open. QMap returns its keys
        // sorted, which fixes the order here.
        QCOMPARE(logged.keys(), (QStringList{u"autonomous_task#1"_s, u"autonomous_task#2"_s, u"unknown#1"_s}));
        QCOMPARE(logged[u"autonomous_task#1"_s].value(u"claims"_s), u"0"_s);
        QCOMPARE(logged[u"autonomous_task#2"_s].value(u"failed"_s), u"2"_s);
        const QList<AgentEvent> events = f.events->query(AgentEventType::critique);
        // Only the two verifications of the second session carry the conversation's id; the one
        // without a session has none to carry.
        QCOMPARE(std::count_if(events.cbegin(), events.cend(),
                               [&](const AgentEvent& e) { return e.conversationID == uuidText(conversation); }),
                 2);

        // The spy is created after the sessions were begun, so the one signal it counts comes from
        // endSession.
        QSignalSpy ended(&f.gate, &VerificationGate::activeSessionChanged);
        f.gate.endSession();
        QVERIFY(!f.gate.activeSession());
        QCOMPARE(ended.size(), 1);
    }

    void summariesAndFeedbackAreShort()
    {
        const QString forty(40, u'a');
        // Text of exactly 40 characters stays whole, and a 41st is replaced by an ellipsis.
        // Commands get 80 characters, so 81 are cut in the same way.
        QCOMPARE(Claim::fileContains(u"f"_s, forty).summary(), u"fileContains(f, \""_s + forty + u"\")"_s);
        QCOMPARE(Claim::fileContains(u"f"_s, forty + u'b').summary(), u"fileContains(f, \""_s + forty + u"\u2026\")"_s);
        QCOMPARE(Claim::commandSucceeds(QString(81, u'c')).summary(), u"commandSucceeds(\""_s + QString(80, u'c') + u"\u2026\")"_s);

        // One claim passes and one fails. The passed one is counted in "1 of 2" but not listed,
        // and the numbering runs over the failures, so the second claim appears as number 1.
        const QList<ClaimResult> results = {
            {Claim::fileExists(u"a"_s), true, u"exists (3 bytes)"_s, std::nullopt},
            {Claim::urlReturns(u"https://x.test/"_s, 200), false, u"HTTP 500"_s, u"Expected 200, got 500."_s},
        };
        QCOMPARE(VerificationGate::failureFeedback(results),
                 u"[Verification Gate] verify_completion failed.\n1 of 2 claim(s) did not pass.\n\n"
                 u"1. urlReturns(https://x.test/, 200) \u2192 HTTP 500\n   detail: Expected 200, got 500.\n\n"
                 u"Fix each failing claim above, then call verify_completion again with the same claims to re-check. "
                 u"Do not say the task is done until verify_completion returns overallPass=true."_s);
    }

    // A test claim is judged by what the runner says ran, not by its exit
    // status alone: a filter that matched nothing exits 0 too.
    void testRunsAreReadFromTheRunnersSummary_data()
    {
        QTest::addColumn<QString>("projectFile");
        QTest::addColumn<QString>("output");
        QTest::addColumn<qint64>("passed");  // -1: no summary
        QTest::addColumn<qint64>("failed");
        QTest::newRow("jest") << u"package.json"_s << u"Tests:       1 failed, 2 passed, 3 total\n"_s << 2LL << 1LL;
        // A summary with only skipped tests gives counts of 0 and 0, which is not the same as no
        // summary: the caller can tell that the runner ran but executed nothing.
        QTest::newRow("jest none matched") << u"package.json"_s << u"Tests:       3 skipped, 3 total\n"_s << 0LL << 0LL;
        // The project file is the same as for jest, so the format has to be recognised from the
        // output.
        QTest::newRow("mocha") << u"package.json"_s << u"  4 passing (8ms)\n  1 failing\n"_s << 4LL << 1LL;
        QTest::newRow("npm without summary") << u"package.json"_s << u"> echo ok\nok\n"_s << -1LL << 0LL;
        // Cargo prints one result line per test binary, and they are added up: 2 + 0 passed and 0
        // + 0 failed. Ignored tests count as neither.
        QTest::newRow("cargo, two binaries")
            << u"Cargo.toml"_s
            << u"test result: ok. 2 passed; 0 failed; 0 ignored\ntest result: ok. 0 passed; 0 failed; 1 ignored\n"_s
            << 2LL << 0LL;
        // Only the summary between the equals signs counts. The word "passed" in the line above it
        // has no number and must not disturb the reading.
        QTest::newRow("pytest") << u"pyproject.toml"_s
                                << u"a passed test name\n==== 1 failed, 3 passed, 2 deselected in 0.12s ====\n"_s << 3LL
                                << 1LL;
        QTest::newRow("pytest deselected all") << u"pytest.ini"_s << u"==== 5 deselected in 0.01s ====\n"_s << 0LL
                                               << 0LL;
        // This summary gives the total and the failures, so the passes are worked out: 3 executed
        // less 1 failed is 2.
        QTest::newRow("swift") << u"Package.swift"_s << u"Executed 3 tests, with 1 failure (0 unexpected)\n"_s << 2LL
                               << 1LL;
        // Go prints no totals here, so the "--- PASS" lines are counted. The "ok" line alone
        // proves no test, as the next row shows with 0.
        QTest::newRow("go") << u"go.mod"_s << u"=== RUN   TestA\n--- PASS: TestA (0.00s)\nok  \tx\t0.1s\n"_s << 1LL
                            << 0LL;
        QTest::newRow("go nothing to run") << u"go.mod"_s << u"ok  \tx\t0.1s [no tests to run]\n"_s << 0LL << 0LL;
    }
    void testRunsAreReadFromTheRunnersSummary()
    {
        QFETCH(QString, projectFile);
        QFETCH(QString, output);
        QFETCH(qint64, passed);
        QFETCH(qint64, failed);
        const std::optional<VerificationGate::TestCounts> counts = VerificationGate::readTestCounts(projectFile, output);
        // A negative number stands for "no summary", where the reader must return nothing. The
        // early return keeps the empty result from being dereferenced below.
        if (passed < 0) {
            QVERIFY(!counts);
            return;
        }
        QVERIFY(counts);
        QCOMPARE(counts->passed, passed);
        QCOMPARE(counts->failed, failed);
    }
};

// The moc output is included after the class because Q_OBJECT is used in a .cpp file; without it
// the class's meta-object code would be missing at link time.
TOVIMBLE_TEST(VerificationGateTest)
#include "VerificationGateTest.moc"
