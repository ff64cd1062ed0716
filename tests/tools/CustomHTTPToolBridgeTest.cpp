/*
 * Drives a bridge that turns tool calls into HTTP requests, and checks both what a local fake
 * server receives and what comes back as a result. A fixture owns the server, the network session,
 * a keyring and a manifest with one action for each request shape under test. Tests first adjust
 * the manifest, the key or the server's handler and then make a call, because each call builds a
 * fresh bridge from the manifest as it stands. Refusals come back as error results, so many tests
 * also look at the server's request count to prove that nothing was sent.
 */
#include "tools/custom/CustomHTTPToolBridge.h"

#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "CustomToolFixtures.h"
#include "FakeHttpServer.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QTest>

// The table of pathValues has a ToolValue column, and addColumn and QFETCH find a column's type
// through Qt's meta type system.
Q_DECLARE_METATYPE(ToolValue)

using namespace Qt::Literals::StringLiterals;

namespace {

// The description is derived from the name, "id" giving "id value", and
// definitionsDescribeEachAction expects exactly that text in the schema.
CustomToolParameter bridgeParameter(const QString& name, CustomToolParamType type = CustomToolParamType::string,
                                    bool required = false)
{
    return CustomToolParameter{QUuid::createUuid(), name, type, name + u" value"_s, required};
}

// With std::nullopt as pathTemplate the request goes to the endpoint itself, as the "root" action
// shows. The description "Does user." for "user" is part of the text definitionsDescribeEachAction
// compares.
CustomToolAction bridgeAction(const QString& name, CustomToolHTTPMethod method, std::optional<QString> pathTemplate,
                              QList<CustomToolParameter> parameters)
{
    return CustomToolAction{name, u"Does "_s + name + u'.', method, std::move(pathTemplate), std::move(parameters)};
}

ToolValueObject bridgeArguments(std::initializer_list<std::pair<QString, ToolValue>> pairs)
{
    ToolValueObject arguments;
    for (const auto& [name, value] : pairs)
        arguments.insert(name, value);
    return arguments;
}

// One manifest against a local server, with a keyring of its own.
struct BridgeFixture {
    // The members are built before this body runs, so the server already has its address when the
    // endpoint is put together.
    BridgeFixture()
    {
        manifest = customToolManifest(u"svc"_s, u"Service"_s, u"A test service."_s, {});
        // The doubled slashes here and in "//users/{id}" are deliberate: joined, they must reach
        // the server as "/api/users/42", with single slashes.
        manifest.endpoint = server.baseURL() + u"/api//"_s;
        // The order counts: definitionsDescribeEachAction takes "user" as the first definition and
        // "get" as the one at index 1. "get" and "post" have "{path}" as their whole template,
        // which is the form that may hold slashes.
        manifest.tools = {
            bridgeAction(u"user"_s, CustomToolHTTPMethod::GET, u"//users/{id}"_s,
                         {bridgeParameter(u"id"_s, CustomToolParamType::number, true), bridgeParameter(u"q"_s)}),
            bridgeAction(u"get"_s, CustomToolHTTPMethod::GET, u"{path}"_s, {bridgeParameter(u"path"_s)}),
            bridgeAction(u"post"_s, CustomToolHTTPMethod::POST, u"{path}"_s,
                         {bridgeParameter(u"path"_s), bridgeParameter(u"body"_s)}),
            bridgeAction(u"note"_s, CustomToolHTTPMethod::POST, u"/notes"_s,
                         {bridgeParameter(u"title"_s), bridgeParameter(u"pinned"_s, CustomToolParamType::boolean)}),
            bridgeAction(u"remove"_s, CustomToolHTTPMethod::DELETE_, u"/notes/{id}"_s,
                         {bridgeParameter(u"id"_s), bridgeParameter(u"force"_s)}),
            bridgeAction(u"root"_s, CustomToolHTTPMethod::GET, std::nullopt, {bridgeParameter(u"q"_s)}),
        };
        // The default answer is a plain 200, so a test that looks only at the request needs no
        // handler of its own.
        server.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "ok"); });
    }
    // Clears the entry useKey may have stored, also when a test stored none. The id "svc" is fixed
    // here, so a test that changes manifest.id before storing a key has to remove that entry
    // itself.
    ~BridgeFixture() { keychain.delete_(KeychainHelper::apiKeyAccount(CustomHTTPToolBridge::secretName(u"svc"_s))); }

    // Sets how the key is sent and stores the key under the name the bridge derives from the
    // manifest's id. A second call replaces both, so one fixture can go through several kinds of
    // auth.
    void useKey(CustomToolAuth auth, const QString& key)
    {
        manifest.auth = std::move(auth);
        // A keyring that refuses says why in the failure.
        try {
            keychain.storeAPIKey(key, CustomHTTPToolBridge::secretName(manifest.id));
        } catch (const KeychainError& error) {
            QFAIL(qPrintable(error.message()));
        }
    }

    // Runs one action of the fixture's manifest and waits for its result. The action is given by
    // its short name, "user", and sent as "custom__svc__user".
    ToolResultPayload call(const QString& action, ToolValueObject arguments = {},
                           BrowserURLPolicy policy = BrowserURLPolicy{})
    {
        // An empty list stands for "not chosen" and gets the fake server's port, without which the
        // guard would refuse the loopback address. The other fields of the policy stay as the
        // caller set them.
        if (policy.admitted.isEmpty())
            policy.admitted = BrowserURLPolicy::admittingLoopbackPort(server.port()).admitted;
        // Built anew for each call, so changes to the manifest since the last call take effect. It
        // is a local that lives until the awaited result is in.
        CustomHTTPToolBridge bridge(manifest, &session, &keychain, policy);
        return awaitTask(bridge.execute(ToolCall{u"call-1"_s, CustomToolManifest::toolName(manifest.id, action),
                                                 std::move(arguments)},
                                        CancelToken()));
    }

    FakeHttpServer server;
    QNetworkAccessManager session;
    // A service name with a new UUID keeps the entries apart from those of other test runs, and
    // from the ones the application itself uses.
    KeychainHelper keychain{u"com.tovimble.app.test.customtools."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    CustomToolManifest manifest;
};

} // namespace

class CustomHTTPToolBridgeTest : public QObject {
    Q_OBJECT

private slots:
    void definitionsDescribeEachAction()
    {
        BridgeFixture fixture;
        // Describing and labelling the actions needs neither network nor keyring, so both pointers
        // may be null here.
        CustomHTTPToolBridge bridge(fixture.manifest, nullptr, nullptr);
        QCOMPARE(bridge.appID(), u"custom_svc"_s);
        QCOMPARE(bridge.providedToolNames().first(), u"custom__svc__user"_s);
        // The first definition belongs to "user". Its description joins the service name, the
        // action's own text, the purpose and the endpoint, which is quoted as written, with its
        // trailing slashes.
        const QJsonObject anthropic = bridge.toolDefinitions(ToolDefinitionFormat::anthropic).first();
        QCOMPARE(anthropic.value("description"_L1).toString(),
                 u"[Service] Does user.\nService purpose: A test service.\nEndpoint: "_s + fixture.manifest.endpoint);
        const QJsonObject schema = anthropic.value("input_schema"_L1).toObject();
        // "q" was declared with required false, so "id" stands alone in the list.
        QCOMPARE(schema.value("required"_L1).toArray(), QJsonArray({u"id"_s}));
        QCOMPARE(schema.value("properties"_L1).toObject().value("id"_L1).toObject(),
                 QJsonObject({{"type"_L1, u"number"_s}, {"description"_L1, u"id value"_s}}));
        const QJsonObject openAI = bridge.toolDefinitions(ToolDefinitionFormat::openAI).at(1);
        QCOMPARE(openAI.value("type"_L1).toString(), u"function"_s);
        // No required parameter: no "required" key at all.
        QVERIFY(!openAI.value("function"_L1).toObject().value("parameters"_L1).toObject().contains("required"_L1));

        QCOMPARE(bridge.displayLabel(ToolCall{u"1"_s, u"custom__svc__note"_s, {}}), u"[Service] POST note"_s);
        // A name with another manifest's id matches no action, and the label falls back to the raw
        // tool name.
        QCOMPARE(bridge.displayLabel(ToolCall{u"1"_s, u"custom__other__note"_s, {}}), u"custom__other__note"_s);
    }

    // Covers both ways a name can miss: another manifest's id, and this manifest's id with an
    // action it does not have. The bridge is called directly because the fixture's call() always
    // puts in the right id.
    void unknownNamesAreErrors()
    {
        BridgeFixture fixture;
        for (const QString& name : {u"custom__other__user"_s, u"custom__svc__nothing"_s}) {
            CustomHTTPToolBridge bridge(fixture.manifest, &fixture.session, &fixture.keychain);
            const ToolResultPayload result = awaitTask(bridge.execute(ToolCall{u"c"_s, name, {}}, CancelToken()));
            QCOMPARE(result.content, u"Unknown custom tool: "_s + name);
            QVERIFY(result.isError);
            // An error carries the id of its call too, so that it can be matched to the request it
            // answers.
            QCOMPARE(result.toolCallID, u"c"_s);
        }
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    // Each value fills one path segment; only the relative-path form of
    // the generated actions keeps its slashes, and never climbs out.
    void pathValues_data()
    {
        QTest::addColumn<QString>("pathTemplate");
        QTest::addColumn<ToolValue>("value");
        QTest::addColumn<QString>("filled");  // empty: refused
        // A number is written without decimals: 42 gives "42", not "42.0".
        QTest::newRow("number") << u"/users/{id}"_s << ToolValue::number(42) << u"/users/42"_s;
        // A slash inside the value would add a path segment, so it becomes %2F and "a b/c" stays a
        // single segment.
        QTest::newRow("space and slash") << u"/users/{id}"_s << ToolValue::string(u"a b/c"_s) << u"/users/a%20b%2Fc"_s;
        // Left bare, "?" would start the query, "#" would cut off the rest as a fragment, and "%"
        // would read as the start of an escape.
        QTest::newRow("query and fragment marks") << u"/users/{id}"_s << ToolValue::string(u"x?y#z%"_s)
                                                  << u"/users/x%3Fy%23z%25"_s;
        // Percent encoding leaves dots alone, so ".." would survive it and step out of "/users"
        // when the URL is resolved. It has to be refused instead.
        QTest::newRow("dot dot") << u"/users/{id}"_s << ToolValue::string(u".."_s) << QString();
        // The leading slash is dropped, as the filled path is relative to the endpoint.
        QTest::newRow("relative path") << u"{path}"_s << ToolValue::string(u"/users/42"_s) << u"users/42"_s;
        QTest::newRow("relative path with space") << u"{path}"_s << ToolValue::string(u"a b/c"_s) << u"a%20b/c"_s;
        // One step down and two up ends above the starting point, so the value is refused although
        // it does not begin with "..".
        QTest::newRow("relative path climbing") << u"{path}"_s << ToolValue::string(u"a/../../admin"_s) << QString();
        // The percent sign itself is encoded, "%2e" becoming "%252e", so decoding once gives back
        // the literal text and not "..".
        QTest::newRow("relative path encoded dots") << u"{path}"_s << ToolValue::string(u"%2e%2e/admin"_s)
                                                    << u"%252e%252e/admin"_s;
    }
    void pathValues()
    {
        QFETCH(QString, pathTemplate);
        QFETCH(ToolValue, value);
        QFETCH(QString, filled);
        // The value goes in under both names, so the same arguments fit the "{id}" and the
        // "{path}" templates.
        const ToolValueObject arguments = bridgeArguments({{u"id"_s, value}, {u"path"_s, value}});
        if (filled.isEmpty()) {
            // Called directly, the refusal is an exception. Through execute() the same case
            // arrives as an error result, which badURLsFailBeforeSending checks.
            QVERIFY_THROWS_EXCEPTION(CustomHTTPToolBridge::Refusal,
                                     CustomHTTPToolBridge::fillPathTemplate(pathTemplate, arguments));
        } else {
            QCOMPARE(CustomHTTPToolBridge::fillPathTemplate(pathTemplate, arguments), filled);
        }
    }

    // Makes five calls and then checks the recorded requests by index, so a call added in between
    // shifts the indexes after it.
    void requestsCarryTheArgumentsWhereTheyBelong()
    {
        BridgeFixture fixture;
        // GET: the path placeholder leaves the query; undeclared arguments go nowhere.
        QVERIFY(!fixture.call(u"user"_s, bridgeArguments({{u"id"_s, ToolValue::number(42)},
                                                          {u"q"_s, ToolValue::string(u"a&b=c+d"_s)},
                                                          {u"extra"_s, ToolValue::string(u"x"_s)}}))
                     .isError);
        // POST with a "body" text holding JSON: exactly that body.
        QVERIFY(!fixture.call(u"post"_s, bridgeArguments({{u"path"_s, ToolValue::string(u"items"_s)},
                                                          {u"body"_s, ToolValue::string(u"{\"a\": [1, 2]}"_s)}}))
                     .isError);
        // POST of declared parameters as a JSON object.
        QVERIFY(!fixture.call(u"note"_s, bridgeArguments({{u"title"_s, ToolValue::string(u"Hi"_s)},
                                                          {u"pinned"_s, ToolValue::boolean(true)}}))
                     .isError);
        // POST without arguments: no body, no Content-Type.
        QVERIFY(!fixture.call(u"note"_s).isError);
        // DELETE: parameters in the query.
        QVERIFY(!fixture.call(u"remove"_s, bridgeArguments({{u"id"_s, ToolValue::string(u"7"_s)},
                                                            {u"force"_s, ToolValue::boolean(true)}}))
                     .isError);

        const QList<FakeHttpServer::Request>& requests = fixture.server.requests();
        QCOMPARE(requests.size(), 5);
        QCOMPARE(requests[0].method, "GET");
        // "a&b=c+d" turns into "a%26b%3Dc%2Bd": bare, "&" and "=" would split it into two
        // parameters, and many servers read "+" as a space. "id" was used up by the path, and the
        // undeclared "extra" is absent.
        QCOMPARE(requests[0].target, "/api/users/42?q=a%26b%3Dc%2Bd");
        QCOMPARE(requests[0].header("Accept"), "application/json");
        QVERIFY(requests[0].body.isEmpty());
        QCOMPARE(requests[1].method, "POST");
        QCOMPARE(requests[1].target, "/api/items");
        // The text was given with spaces, {"a": [1, 2]}, and arrives in compact form, so it is
        // parsed and written again and not copied. Neither "path" nor a wrapping "body" key is in
        // it.
        QCOMPARE(requests[1].body, "{\"a\":[1,2]}");
        QCOMPARE(requests[1].header("Content-Type"), "application/json");
        // "pinned" keeps its type and arrives as JSON true, not as the text "true". Comparing
        // parsed objects makes the order of the keys irrelevant.
        QCOMPARE(requests[2].json(), QJsonObject({{"title"_L1, u"Hi"_s}, {"pinned"_L1, true}}));
        QVERIFY(requests[3].body.isEmpty());
        QVERIFY(!requests[3].hasHeader("Content-Type"));
        QCOMPARE(requests[3].header("Accept"), "application/json");
        QCOMPARE(requests[4].method, "DELETE");
        // In a query the boolean can only be text, "force=true". As with GET, the argument that
        // filled the path is not repeated there.
        QCOMPARE(requests[4].target, "/api/notes/7?force=true");
        QVERIFY(requests[4].body.isEmpty());
    }

    // An endpoint may bring a query of its own. It is kept, and the arguments are added after it
    // with "&" instead of a second "?".
    void anEndpointQueryStaysFirst()
    {
        BridgeFixture fixture;
        fixture.manifest.endpoint = fixture.server.baseURL() + u"/search?v=2"_s;
        QVERIFY(!fixture.call(u"root"_s, bridgeArguments({{u"q"_s, ToolValue::string(u"tea"_s)}})).isError);
        QCOMPARE(fixture.server.requests().at(0).target, "/search?v=2&q=tea");
    }

    void badURLsFailBeforeSending()
    {
        BridgeFixture fixture;
        // A placeholder without its argument stays as braces.
        const ToolResultPayload unfilled = fixture.call(u"user"_s);
        // "id" was not given, so "{id}" remains in the template, and the URL built from it is
        // turned down as invalid.
        QCOMPARE(unfilled.content, u"Invalid endpoint URL"_s);
        QVERIFY(unfilled.isError);
        // The message names the offending segment, "..", and not the whole value "../admin".
        const ToolResultPayload climbing =
            fixture.call(u"get"_s, bridgeArguments({{u"path"_s, ToolValue::string(u"../admin"_s)}}));
        QVERIFY(climbing.isError);
        QVERIFY(climbing.content.startsWith(u"Path value '..' is not allowed"_s));
        // Both calls have to fail while the URL is being built, before any connection.
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    // One call with each kind of auth, checked by index in the order they were made.
    void keysReachTheServerInTheirHeader()
    {
        BridgeFixture fixture;
        fixture.useKey({CustomToolAuthType::bearer, {}}, u"s3cret"_s);
        QVERIFY(!fixture.call(u"root"_s).isError);
        // The header name is given with spaces around it and must be trimmed, since a header name
        // may not contain spaces.
        fixture.useKey({CustomToolAuthType::apiKey, u" X-Api-Key "_s}, u"k3y"_s);
        QVERIFY(!fixture.call(u"root"_s).isError);
        QCOMPARE(fixture.server.requests().at(0).header("Authorization"), "Bearer s3cret");
        QCOMPARE(fixture.server.requests().at(1).header("X-Api-Key"), "k3y");
        // An API key goes out in its own header alone, and nothing of the earlier bearer setup
        // lingers.
        QVERIFY(!fixture.server.requests().at(1).hasHeader("Authorization"));
    }

    void aMissingKeyFailsTheCall()
    {
        BridgeFixture fixture;
        // Sets the auth without useKey, so the manifest asks for a key that the fixture's fresh
        // keyring does not hold.
        fixture.manifest.auth = {CustomToolAuthType::bearer, {}};
        const ToolResultPayload result = fixture.call(u"root"_s);
        QVERIFY(result.isError);
        QCOMPARE(result.content, u"Service needs an API key, and none is saved in the keyring. Add it in "
                                 u"Settings → Tools → Custom Tools."_s);
        // The call stops at the missing key; it is not sent without one.
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    // keysReachTheServerInTheirHeader sends a key over plain HTTP to the local server, and that
    // works. Here the host is another machine, and the same scheme is refused.
    void aKeyNeverTravelsInTheClearOffThisMachine()
    {
        BridgeFixture fixture;
        fixture.useKey({CustomToolAuthType::bearer, {}}, u"s3cret"_s);
        fixture.manifest.endpoint = u"http://api.example.test/v1"_s;
        BrowserURLPolicy policy;
        // This is the list call() would fill in for an empty one; written out, it shows what the
        // policy holds.
        policy.admitted = BrowserURLPolicy::admittingLoopbackPort(fixture.server.port()).admitted;
        // A public address: the guard lets it through, the key rule does not.
        policy.resolve = [](QString) -> QCoro::Task<QList<QHostAddress>> {
            // The fixed answer takes the place of a name lookup, so the test does not depend on a
            // network. The lambda captures nothing, which matters for a coroutine: captures live
            // in the lambda object, not in the coroutine's own frame.
            co_return QList<QHostAddress>{QHostAddress(u"93.184.216.34"_s)};
        };
        const ToolResultPayload result = fixture.call(u"root"_s, {}, policy);
        QVERIFY(result.isError);
        QCOMPARE(result.content, u"Refusing to send the API key of Service over plain HTTP to api.example.test; the "
                                 u"endpoint must use https."_s);
    }

    void theGuardRefusesPrivateAddresses_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("content");
        // Port 9 is not the fake server's, and admission goes by port, so being on loopback is not
        // enough.
        QTest::newRow("loopback not admitted") << u"http://127.0.0.1:9/x"_s
                                               << u"SSRF protection blocked request to 127.0.0.1: Access to "
                                                  u"'127.0.0.1' is blocked for security"_s;
        QTest::newRow("localhost") << u"http://localhost/x"_s
                                   << u"SSRF protection blocked request to localhost: Access to 'localhost' is "
                                      u"blocked for security"_s;
        // Using https does not open a private address.
        QTest::newRow("private range") << u"https://10.0.0.5/x"_s
                                       << u"SSRF protection blocked request to 10.0.0.5: Access to private/internal "
                                          u"IP '10.0.0.5' is blocked for security"_s;
        // A file URL with three slashes has no host, so the message says "unknown" in its place.
        QTest::newRow("file scheme") << u"file:///etc/passwd"_s
                                     << u"SSRF protection blocked request to unknown: URL scheme 'file' is not "
                                        u"allowed — only http and https are supported"_s;
    }
    void theGuardRefusesPrivateAddresses()
    {
        QFETCH(QString, endpoint);
        QFETCH(QString, content);
        BridgeFixture fixture;
        fixture.manifest.endpoint = endpoint;
        const ToolResultPayload result = fixture.call(u"root"_s);
        QVERIFY(result.isError);
        QCOMPARE(result.content, content);
    }

    // Every hop passes the guard again, and a key stays with its origin.
    void redirectsAreCheckedHopByHop()
    {
        BridgeFixture fixture;
        // A second server on its own port, which the policy from call() does not admit. Its
        // request count shows whether a redirect was followed.
        FakeHttpServer elsewhere;
        elsewhere.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(200, "in"); });
        const QByteArray elsewhereURL = elsewhere.baseURL().toUtf8() + "/inside";
        // The handler captures by reference and uses elsewhereURL during the calls below, so that
        // variable has to live as long as they do.
        fixture.server.setHandler([&](const FakeHttpServer::Request& request) {
            if (request.path() == u"/api/metadata"_s)
                return FakeHttpServer::Response::text(302, "").withHeader("Location", "http://169.254.169.254/latest");
            if (request.path() == u"/api/elsewhere"_s)
                return FakeHttpServer::Response::text(302, "").withHeader("Location", elsewhereURL);
            // This Location is relative and has to be resolved against the server that sent it.
            if (request.path() == u"/api/moved"_s)
                return FakeHttpServer::Response::text(301, "").withHeader("Location", "/api/final");
            return FakeHttpServer::Response::text(200, "landed");
        });
        const auto get = [&](const QString& path) {
            return fixture.call(u"get"_s, bridgeArguments({{u"path"_s, ToolValue::string(path)}}));
        };
        // With both ports admitted the guard no longer objects to the second server, so a refusal
        // can only come from the rule about the key.
        const auto admittingBoth = [&] {
            BrowserURLPolicy policy = BrowserURLPolicy::admittingLoopbackPort(fixture.server.port());
            policy.admitted.append(BrowserURLPolicy::admittingLoopbackPort(elsewhere.port()).admitted);
            return policy;
        };

        const ToolResultPayload metadata = get(u"metadata"_s);
        QVERIFY(metadata.isError);
        // The first address was fine and the one in the Location header was not, hence "blocked a
        // redirect" and not "blocked request".
        QVERIFY2(metadata.content.startsWith(u"SSRF protection blocked a redirect: "_s), qPrintable(metadata.content));
        const ToolResultPayload loopback = get(u"elsewhere"_s);
        QVERIFY(loopback.isError);
        QVERIFY(loopback.content.contains(u"127.0.0.1"_s));
        // The redirect was refused before a connection was made, not after a reply had been read.
        QCOMPARE(elsewhere.requestCount(), 0);

        // Within its own origin a redirect is followed, key and all.
        fixture.useKey({CustomToolAuthType::bearer, {}}, u"s3cret"_s);
        const ToolResultPayload moved = get(u"moved"_s);
        QCOMPARE(moved.content, u"landed"_s);
        // Following the redirect makes two requests, "/api/moved" and then "/api/final", so the
        // last one is the one to look at.
        QCOMPARE(fixture.server.requests().last().target, "/api/final");
        QCOMPARE(fixture.server.requests().last().header("Authorization"), "Bearer s3cret");
        // To another server, even an allowed one, the key does not follow.
        const ToolResultPayload away = fixture.call(
            u"get"_s, bridgeArguments({{u"path"_s, ToolValue::string(u"elsewhere"_s)}}), admittingBoth());
        // The call fails outright. The redirect is not followed with the key left out, as the
        // request count of the second server confirms.
        QVERIFY(away.isError);
        QVERIFY2(away.content.contains(u"the API key is sent only to its own server"_s), qPrintable(away.content));
        QCOMPARE(elsewhere.requestCount(), 0);
    }

    void repliesBecomeResults_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("content");
        QTest::addColumn<bool>("isError");
        // An error status puts "HTTP 404:" on a line before the body, so the reason the server
        // gave is kept.
        QTest::newRow("not found") << 404 << QByteArray("not found") << u"HTTP 404:\nnot found"_s << true;
        QTest::newRow("no content") << 204 << QByteArray() << QString() << false;
        // The byte 0xff cannot occur in UTF-8, so the body is summed up by its size instead of
        // being shown as text.
        QTest::newRow("binary") << 200 << QByteArray(512, '\xff') << u"<binary response, 512 bytes>"_s << false;
        QTest::newRow("binary error") << 500 << QByteArray(3, '\xff') << u"HTTP 500:\n<binary response, 3 bytes>"_s
                                      << true;
        // Text is cut at 8000 characters, with nothing added to mark the cut.
        QTest::newRow("long") << 200 << QByteArray(10'000, 'a') << QString(8000, u'a') << false;
        // A flag is two code points and one character: never cut in half.
        QByteArray flags;
        // Each flag takes 8 bytes in UTF-8 and 4 units in a QString. The body holds 8001 of them,
        // one above the limit, and 8000 must remain. Counting QString units would stop at 2000
        // flags, and counting code points at 4000.
        for (int i = 0; i < 8001; ++i)
            flags += "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7";
        QString expected;
        for (int i = 0; i < 8000; ++i)
            expected += u"\U0001F1EB\U0001F1F7"_s;
        QTest::newRow("long in characters") << 200 << flags << expected << false;
    }
    void repliesBecomeResults()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, content);
        QFETCH(bool, isError);
        BridgeFixture fixture;
        // The same content type serves text and binary rows, so the choice between them has to
        // come from the bytes.
        fixture.server.setHandler([&](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(status, body, "application/octet-stream");
        });
        const ToolResultPayload result = fixture.call(u"root"_s);
        QCOMPARE(result.content, content);
        QCOMPARE(result.isError, isError);
        QCOMPARE(result.toolCallID, u"call-1"_s);
        QVERIFY(!result.cached);
    }

    // The status is 200, but the connection drops before the reply is complete. That must be an
    // error, and the part that did arrive must not pass for the answer.
    void aTransportFailureIsAResult()
    {
        BridgeFixture fixture;
        fixture.server.setHandler([](const FakeHttpServer::Request&) {
            FakeHttpServer::Response response = FakeHttpServer::Response::text(200, "partial");
            response.parts.append(" and the rest, never sent");
            response.dropAfterParts = true;
            return response;
        });
        const ToolResultPayload result = fixture.call(u"root"_s);
        QVERIFY(result.isError);
        // Just the prefix is compared, as the words after it describe the network failure.
        QVERIFY2(result.content.startsWith(u"Request failed: "_s), qPrintable(result.content));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so the moc output has to be included after
// it.
TOVIMBLE_TEST(CustomHTTPToolBridgeTest)
#include "CustomHTTPToolBridgeTest.moc"
