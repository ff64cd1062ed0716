/*
 * Runs the provider probe against an HTTP server inside the test and checks both ends: the five
 * result rows it returns and the requests it sends. Most cases install a handler, write provider
 * settings that point at the server, await the probe and then read rows or requests by index. Rows
 * run endpoint, credentials, model, completion, tool use; the model row sends nothing, so a full
 * run makes four requests. The keychain is shared between tests, so entries that could change a
 * result are removed. Later cases cover OAuth, timeouts, bad addresses and a probe deleted while
 * it waits.
 */
#include "health/ProviderProbe.h"
#include "providers/OAuthManager.h"
#include "providers/OAuthToken.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using Status = ProviderProbe::Step::Status;

// How the fake provider behaves for one case.
struct Behaviour {
    // With these defaults no step is gated, so a test that passes an empty initialiser gets a full
    // run of four requests.
    int endpointStatus = 200;
    int credentialStatus = 200;
    QByteArray completionBody = R"({"choices":[{"message":{"content":"OK"},"finish_reason":"stop"}]})";
    QByteArray toolBody = R"({"choices":[{"message":{},"finish_reason":"tool_calls"}]})";
};

// Sorts requests by body and path, as the probe doesn't label its steps. The handler holds its own
// copy of the behaviour because it is called long after this function has returned.
void serveProbe(FakeHttpServer& server, Behaviour behaviour)
{
    server.setHandler([behaviour](const FakeHttpServer::Request& request) {
        using Response = FakeHttpServer::Response;
        // The endpoint probe: the chat's request with an empty body.
        if (request.body == "{}")
            return Response::text(behaviour.endpointStatus, {});
        // Listing the models is how the OpenAI-style and Gemini families check a key, so these
        // paths answer with the credential status.
        if (request.path() == u"/v1/models"_s || request.path() == u"/v1beta/models"_s)
            return Response::text(behaviour.credentialStatus, "{}", "application/json");
        const QJsonObject body = request.json();
        const bool asksForTool = body.contains(u"tools"_s);
        // Anthropic's credential check, completion and tool request share one path, so the body
        // has to tell them apart. A request without messages, or with a limit of one token, is
        // taken as the credential check. A missing max_tokens reads as 0, not 1, and so doesn't
        // match by accident.
        if (request.path() == u"/v1/messages"_s) {
            if (!body.contains(u"messages"_s) || body.value(u"max_tokens"_s).toInt() == 1)
                return Response::text(behaviour.credentialStatus, "{}", "application/json");
            return Response::text(200, asksForTool ? behaviour.toolBody : behaviour.completionBody, "application/json");
        }
        // Chat completions and Gemini's generateContent both end up here; the presence of tools in
        // the body picks the answer.
        return Response::text(200, asksForTool ? behaviour.toolBody : behaviour.completionBody, "application/json");
    });
}

}  // namespace

// The provider probe against a local fake provider: five rows, each step
// judged by its rule, later steps skipped when an earlier one failed.
class ProviderProbeTest : public QObject {
    Q_OBJECT

    struct Fixture {
        // Members are built in the order written and destroyed in reverse. The store needs the
        // data folder, and the service needs the store and the session, so moving the service up
        // would hand it objects that don't exist yet.
        TestDataFolder data;
        QNetworkAccessManager session;
        TovimbleSettingsStore store{data.path(), KeychainHelper::shared()};
        ProviderProbe service{store, KeychainHelper::shared(), session};
    };

    static QList<std::pair<Status, QString>> outcome(const QList<ProviderProbe::Step>& rows)
    {
        QList<std::pair<Status, QString>> result;
        for (const auto& row : rows)
            result.append({row.status, row.detail});
        return result;
    }

private slots:
    // Each row sets what the server answers and lists the five results in order, written as
    // status, colon, detail. The provider name also selects the request form and the way answers
    // are read.
    void stepsAreJudgedAndGated_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("endpointStatus");
        QTest::addColumn<int>("credentialStatus");
        QTest::addColumn<QByteArray>("completionBody");
        QTest::addColumn<QByteArray>("toolBody");
        QTest::addColumn<QStringList>("expected");  // status:detail per step

        // The two bodies differ only in the finish reason. Neither holds any text or a tool call,
        // yet they pass, so in this form the completion step needs no content and the tool step
        // goes by the reason alone.
        const QByteArray ok = R"({"choices":[{"finish_reason":"stop"}]})";
        const QByteArray toolCalled = R"({"choices":[{"finish_reason":"tool_calls"}]})";
        QTest::newRow("all pass") << u"custom"_s << u"k"_s << 200 << 200 << ok << toolCalled
                                  << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                                                 u"pass:Got response from model"_s, u"pass:Tool use confirmed"_s};
        // The endpoint row is informative only: a 500 fails it while the four steps after it still
        // run. Other rows show 404 and 405 passing, since they prove that something answers at the
        // address.
        QTest::newRow("a failing endpoint gates nothing")
            << u"custom"_s << u"k"_s << 500 << 200 << ok << toolCalled
            << QStringList{u"fail:HTTP 500"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"pass:Tool use confirmed"_s};
        // A skipped row names the step that gates it. After a 401 the model and completion rows
        // blame the credentials, while the tool row blames the completion, although that was
        // itself skipped and never failed.
        QTest::newRow("rejected key skips the rest")
            << u"custom"_s << u"k"_s << 405 << 401 << ok << toolCalled
            << QStringList{u"pass:HTTP 405"_s, u"fail:Credentials rejected"_s, u"skipped:Skipped (auth failed)"_s,
                           u"skipped:Skipped (auth failed)"_s, u"skipped:Skipped (completion failed)"_s};
        // The server would accept the credentials here with a 200, so the failure has to come from
        // the probe noticing the missing key itself.
        QTest::newRow("no key sends nothing for credentials")
            << u"deepseek"_s << QString() << 200 << 200 << ok << toolCalled
            << QStringList{u"pass:HTTP 200"_s, u"fail:No API key"_s, u"skipped:Skipped (auth failed)"_s,
                           u"skipped:Skipped (auth failed)"_s, u"skipped:Skipped (completion failed)"_s};
        // The same empty key as in the row before, but a custom server may need none, so the
        // request goes out and its 200 decides.
        QTest::newRow("a custom server without a key is asked")
            << u"custom"_s << QString() << 200 << 200 << ok << toolCalled
            << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"pass:Tool use confirmed"_s};
        // Both Gemini bodies finish with STOP, so the finish reason can't show tool use; only the
        // functionCall part sets the second body apart.
        QTest::newRow("gemini form")
            << u"google"_s << u"k"_s << 200 << 200
            << QByteArray(R"({"candidates":[{"content":{"parts":[{"text":"OK"}],"role":"model"},"finishReason":"STOP"}]})")
            << QByteArray(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"test_ping","args":{}}}],"role":"model"},"finishReason":"STOP"}]})")
            << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"pass:Tool use confirmed"_s};
        QTest::newRow("gemini rejecting the key")
            << u"google"_s << u"k"_s << 200 << 403 << ok << toolCalled
            << QStringList{u"pass:HTTP 200"_s, u"fail:Credentials rejected"_s, u"skipped:Skipped (auth failed)"_s,
                           u"skipped:Skipped (auth failed)"_s, u"skipped:Skipped (completion failed)"_s};
        // A 200 with no bytes at all still fails the completion, which in turn skips the tool step
        // although its body is a good one.
        QTest::newRow("empty completion")
            << u"custom"_s << u"k"_s << 200 << 200 << QByteArray() << toolCalled
            << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"fail:Empty response"_s, u"skipped:Skipped (completion failed)"_s};
        // The tool request gets the plain completion body. An answer without a tool call is a
        // warning and not a failure, because the model did respond.
        QTest::newRow("no tool call only warns")
            << u"custom"_s << u"k"_s << 200 << 200 << ok << ok
            << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"warn:Model may not support tool use"_s};
        // Anthropic puts its reason at the top level as stop_reason, with tool_use where the chat
        // form has tool_calls. The 404 on the endpoint still counts as a pass.
        QTest::newRow("anthropic form")
            << u"anthropic"_s << u"k"_s << 404 << 200 << QByteArray(R"({"stop_reason":"end_turn"})")
            << QByteArray(R"({"stop_reason":"tool_use"})")
            << QStringList{u"pass:HTTP 404"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"pass:Tool use confirmed"_s};
        QTest::newRow("anthropic without a tool call")
            << u"anthropic"_s << u"k"_s << 200 << 200 << QByteArray(R"({"stop_reason":"end_turn"})")
            << QByteArray(R"({"stop_reason":"end_turn"})")
            << QStringList{u"pass:HTTP 200"_s, u"pass:Credentials accepted"_s, u"pass:test-model"_s,
                           u"pass:Got response from model"_s, u"warn:Model may not support tool use"_s};
    }

    void stepsAreJudgedAndGated()
    {
        QFETCH(QString, provider);
        QFETCH(QString, key);
        Fixture fixture;
        FakeHttpServer server;
        Behaviour behaviour;
        QFETCH(int, endpointStatus);
        QFETCH(int, credentialStatus);
        QFETCH(QByteArray, completionBody);
        QFETCH(QByteArray, toolBody);
        behaviour.endpointStatus = endpointStatus;
        behaviour.credentialStatus = credentialStatus;
        behaviour.completionBody = completionBody;
        behaviour.toolBody = toolBody;
        serveProbe(server, behaviour);
        // The keyring is the session's: a key another test left must not stand in.
        KeychainHelper::shared().delete_(KeychainHelper::apiKeyAccount(provider));
        // The helper puts in a test key of its own, so the row's key has to be set after it. In
        // the opposite order the rows without a key would run with one.
        fixture.store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, *modelProviderFromString(provider), server.baseURL(), false);
            settings.apiKey = key;
        });

        const QList<ProviderProbe::Step> rows = awaitTask(fixture.service.runProviderProbe());
        QStringList ids;
        QStringList got;
        for (const auto& row : rows) {
            ids.append(row.id);
            got.append(ProviderProbe::toString(row.status) + u":"_s + row.detail);
        }
        // The ids are compared before the results, so a missing or reordered row shows up as such
        // and not as a puzzling difference in the details.
        QCOMPARE(ids, (QStringList{u"cap_endpoint"_s, u"cap_auth"_s, u"cap_model"_s, u"cap_completion"_s, u"cap_tools"_s}));
        QFETCH(QStringList, expected);
        QCOMPARE(got, expected);
    }

    // What goes on the wire: paths, keys, token fields and the test tool.
    void requestsCarryTheFormsOfTheirProvider()
    {
        Fixture fixture;
        FakeHttpServer server;
        serveProbe(server, {});
        fixture.store.editSettings([&](TovimbleSettings& settings) {
            // The base URL ends in two extra slashes on purpose. The targets checked below hold
            // single slashes, so the probe has to trim the address before it adds its path.
            ProviderFixtures::useFakeProvider(settings, ModelProvider::openAI, server.baseURL() + u"//"_s, false);
            settings.authMethod = AuthMethod::none;
        });
        awaitTask(fixture.service.runProviderProbe());
        const QList<FakeHttpServer::Request>& sent = server.requests();
        // Five rows but four requests: 0 is the endpoint, 1 the credentials, 2 the completion and
        // 3 the tool use.
        QCOMPARE(sent.size(), 4);
        QCOMPARE(sent[0].method, QByteArray("POST"));
        QCOMPARE(sent[0].target, QByteArray("/v1/chat/completions"));
        QCOMPARE(sent[0].body, QByteArray("{}"));
        QVERIFY(!sent[0].hasHeader("Authorization"));
        // Auth method none: no credential at all, the stored key included.
        QCOMPARE(sent[1].target, QByteArray("/v1/models"));
        QVERIFY(!sent[1].hasHeader("Authorization"));
        QCOMPARE(sent[2].target, QByteArray("/v1/chat/completions"));
        QVERIFY(!sent[2].hasHeader("Authorization"));
        // OpenAI's limit is expected under max_completion_tokens. If the probe sent it as
        // max_tokens, the lookup would give 0 and not 10.
        QCOMPARE(sent[2].json().value(u"max_completion_tokens"_s).toInt(), 10);
        QCOMPARE(sent[2].json().value(u"messages"_s).toArray().first()[u"content"_s].toString(), u"Say OK"_s);
        QVERIFY(!sent[3].hasHeader("Authorization"));
        QCOMPARE(sent[3].json().value(u"max_completion_tokens"_s).toInt(), 50);
        const QJsonObject tool = sent[3].json().value(u"tools"_s).toArray().first().toObject();
        QCOMPARE(tool.value(u"function"_s)[u"name"_s].toString(), u"test_ping"_s);
        // The test tool asks for no arguments, and its schema must leave the required field out
        // altogether, not send it as an empty list.
        QVERIFY(!tool.value(u"function"_s)[u"parameters"_s].toObject().contains(u"required"_s));
    }

    // Each family's own paths and credential header; never a key in an address.
    void eachFamilyIsProbedInItsOwnForm_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QByteArrayList>("targets");  // credential, completion, tool use
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("value");
        const QByteArray key = ProviderFixtures::kTestKey;
        QTest::newRow("anthropic") << u"anthropic"_s
                                   << QByteArrayList{"/v1/messages", "/v1/messages", "/v1/messages"}
                                   << QByteArray("x-api-key") << key;
        QTest::newRow("google") << u"google"_s
                                << QByteArrayList{"/v1beta/models", "/v1beta/models/test-model:generateContent",
                                                  "/v1beta/models/test-model:generateContent"}
                                << QByteArray("x-goog-api-key") << key;
        // DeepSeek shares its paths with the OpenAI form and sends the key as a bearer token,
        // where the other two families put the bare key in a header of their own.
        QTest::newRow("deepseek") << u"deepseek"_s
                                  << QByteArrayList{"/v1/models", "/v1/chat/completions", "/v1/chat/completions"}
                                  << QByteArray("Authorization") << "Bearer " + key;
    }

    void eachFamilyIsProbedInItsOwnForm()
    {
        QFETCH(QString, provider);
        QFETCH(QByteArrayList, targets);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, value);
        Fixture fixture;
        FakeHttpServer server;
        // The server answers in the chat form whichever family asks. That is enough here, since
        // the checks look at requests and the run only has to get as far as the tool step.
        serveProbe(server, {});
        fixture.store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, *modelProviderFromString(provider), server.baseURL(), false);
        });
        awaitTask(fixture.service.runProviderProbe());
        const QList<FakeHttpServer::Request>& sent = server.requests();
        QCOMPARE(sent.size(), 4);
        // Starts at 1 because request 0 is the endpoint probe, which the table leaves out. The
        // list of targets is therefore one behind: request 1 is compared with targets[0], request
        // 3 with targets[2].
        for (int step = 1; step < 4; ++step) {
            QCOMPARE(sent[step].target, targets[step - 1]);
            QCOMPARE(sent[step].header(header), value);
        }
        if (provider == u"google"_s) {
            QCOMPARE(sent[1].method, QByteArray("GET"));
            QCOMPARE(sent[2].json()[u"generationConfig"_s][u"maxOutputTokens"_s].toInt(), 10);
            // Indexing a missing JSON member gives an undefined value and not a crash, so a
            // request of the wrong shape ends as an empty name that fails the comparison.
            QCOMPARE(sent[3].json()[u"tools"_s][0][u"functionDeclarations"_s][0][u"name"_s].toString(), u"test_ping"_s);
        }
    }

    // Signed in with OAuth: the token goes out, in place of any stored key.
    void anOAuthTokenIsSent()
    {
        // The shared fixture builds its probe without an OAuth manager, so this test puts the same
        // parts together by hand.
        TestDataFolder data;
        QNetworkAccessManager session;
        TovimbleSettingsStore store(data.path(), KeychainHelper::shared());
        OAuthToken token;
        token.accessToken = u"ya29.test-oauth-token"_s;
        // A day ahead keeps the token valid for the whole test.
        token.expiresAt = QDateTime::currentDateTimeUtc().addDays(1);
        token.provider = OAuthProvider::google;
        // Saving has to come before the manager below is constructed, as that is when it reads the
        // keychain.
        QVERIFY(KeychainHelper::shared().save(oauthTokenAccount(OAuthProvider::google),
                                              QJsonDocument(token.toJson()).toJson(QJsonDocument::Compact)));
        OAuthManager oauth(session, KeychainHelper::shared());  // loads the stored token
        ProviderProbe probe(store, KeychainHelper::shared(), session, &oauth);
        FakeHttpServer server;
        serveProbe(server, {});
        store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, ModelProvider::google, server.baseURL(), false);
            // Set after the helper has filled in a key, so a key and a token are both at hand and
            // the auth method alone decides which is sent.
            settings.authMethod = AuthMethod::oauth;
        });
        const QList<ProviderProbe::Step> rows = awaitTask(probe.runProviderProbe());
        // Removed before the first check on the results, because a failed check returns from the
        // test and would leave the token behind for later ones.
        KeychainHelper::shared().delete_(oauthTokenAccount(OAuthProvider::google));
        QCOMPARE(rows[1].detail, u"Credentials accepted"_s);
        const QList<FakeHttpServer::Request>& sent = server.requests();
        QCOMPARE(sent.size(), 4);
        // The token must replace the key in every request after the endpoint probe; sending both
        // headers would fail the second check.
        for (int step = 1; step < 4; ++step) {
            QCOMPARE(sent[step].header("Authorization"), QByteArray("Bearer ya29.test-oauth-token"));
            QVERIFY(!sent[step].hasHeader("x-goog-api-key"));
        }
    }

    // A refused completion says so, without the key the server echoed; a
    // server that never answers fails within the probe's limits.
    void refusalsAndSilenceAreReported()
    {
        Fixture fixture;
        // Short limits keep the silent half of the test to a fraction of a second per request.
        // They are set once and hold for both runs.
        fixture.service.setTimeLimits({std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(300)});
        FakeHttpServer server;
        const QByteArray key = ProviderFixtures::kTestKey;
        server.setHandler([key](const FakeHttpServer::Request& request) {
            using Response = FakeHttpServer::Response;
            if (request.path() == u"/v1/models"_s)
                return Response::text(200, "{}", "application/json");
            if (request.body == "{}")
                return Response::text(400, {});
            // The key is spliced into the JSON between two raw strings, so the server's own
            // message repeats it the way a careless provider might.
            return Response::text(403, R"({"error":{"message":"Invalid API key: )" + key + R"("}})", "application/json");
        });
        fixture.store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, ModelProvider::openAI, server.baseURL(), false);
        });
        QList<ProviderProbe::Step> rows = awaitTask(fixture.service.runProviderProbe());
        QVERIFY(rows[3].status == Status::fail);
        // The detail keeps the status and the server's message but has the key replaced, so hiding
        // the whole message wouldn't pass either.
        QVERIFY2(rows[3].detail.startsWith(u"Status 403: "_s) && rows[3].detail.contains(u"[redacted]"_s),
                 qPrintable(rows[3].detail));
        QVERIFY(!rows[3].detail.contains(QString::fromLatin1(key)));

        // The second run uses the same service with a new handler that accepts requests and never
        // replies, so only the time limits can end them.
        server.setHandler([](const FakeHttpServer::Request&) {
            FakeHttpServer::Response silent;
            silent.silent = true;
            return silent;
        });
        rows = awaitTask(fixture.service.runProviderProbe());
        // The endpoint and the credential request each run into their limit, since the first
        // doesn't gate the second. The tool step, further down, is then skipped without a request.
        QVERIFY(rows[0].status == Status::fail);
        QCOMPARE(rows[0].detail, u"The request took longer than its time limit."_s);
        QVERIFY(rows[1].status == Status::fail);
        QVERIFY(rows[4].status == Status::skipped);
    }

    void anUnreachableOrInvalidAddressFailsItsRows()
    {
        Fixture fixture;
        FakeHttpServer server;
        // The address is read while the server still listens and used after it has closed, which
        // gives a well-formed URL with nobody behind it.
        const QString address = server.baseURL();
        server.close();
        fixture.store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, address, false);
        });
        QList<ProviderProbe::Step> rows = awaitTask(fixture.service.runProviderProbe());
        QVERIFY(rows[0].status == Status::fail);
        // No status was ever received, so the detail has to carry the network error and must not
        // look like an HTTP result.
        QVERIFY2(!rows[0].detail.isEmpty() && !rows[0].detail.startsWith(u"HTTP"_s), qPrintable(rows[0].detail));
        QVERIFY(rows[1].status == Status::fail);
        QVERIFY(rows[4].status == Status::skipped);

        // Only the address changes; provider and key stay as set above. Both rows report the bad
        // URL, because each step builds its own request from it.
        fixture.store.editSettings([](TovimbleSettings& settings) { settings.apiBaseURL = u"not a url"_s; });
        rows = awaitTask(fixture.service.runProviderProbe());
        QCOMPARE(rows[0].detail, u"Invalid base URL: not a url"_s);
        QCOMPARE(rows[1].detail, u"Invalid base URL: not a url"_s);
    }

    // The app closing while a probe waits on the provider.
    void aServiceDeletedMidProbeIsLeftAlone()
    {
        TestDataFolder data;
        QNetworkAccessManager session;
        TovimbleSettingsStore store(data.path(), KeychainHelper::shared());
        FakeHttpServer server;
        // The endpoint's answer finishes 300 ms after it begins; then any request would be answered.
        FakeHttpServer::Response slow = FakeHttpServer::Response::text(200, {});
        slow.parts = {"a", "b"};
        slow.partDelayMs = 300;
        server.enqueue(slow);
        serveProbe(server, {});
        store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, ModelProvider::custom, server.baseURL(), false);
        });
        // Held by pointer so that the test can destroy the probe while the store, the session and
        // the server live on.
        auto service = std::make_unique<ProviderProbe>(store, KeychainHelper::shared(), session);
        QSignalSpy finished(service.get(), &ProviderProbe::providerProbeFinished);
        // Watches the session and not the probe, so the end of the reply is still seen once the
        // probe is gone, whether it completed or was aborted.
        QSignalSpy answered(&session, &QNetworkAccessManager::finished);
        service->startProviderProbe();
        // Waits until the first request has reached the server. Deleting the probe earlier would
        // leave nothing in flight to test.
        QTRY_COMPARE(server.requestCount(), 1);
        service.reset();
        // The endpoint's answer ends (or is dropped); a probe that went on
        // would send its next request from there.
        QTRY_COMPARE(answered.size(), 1);
        // A follow-up request may have been sent without having reached the server yet, and the
        // count below would miss it. It would show here as an unfinished reply under the session.
        for (const QNetworkReply* reply : session.findChildren<QNetworkReply*>())
            QVERIFY(reply->isFinished());
        QCOMPARE(server.requestCount(), 1);
    }
};

TOVIMBLE_TEST(ProviderProbeTest)
#include "ProviderProbeTest.moc"
