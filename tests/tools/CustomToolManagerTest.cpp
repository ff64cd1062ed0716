/*
 * Follows custom tools from a manifest's download through install, key storage and start-up
 * loading to uninstall, and runs some of them through the assistant's router. A fixture supplies a
 * folder, a fake server, a keyring and a router, and builds the manager over them on first use, so
 * that a test can put files in the folder beforehand. Installed manifests live as files named
 * after their id while their keys go to the keyring, so the tests check the manager's list, the
 * folder, the keyring and the router's providers against each other.
 */
#include "tools/custom/CustomToolManager.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "settingswindow/CustomToolsViewModel.h"
#include "core/JsonFile.h"
#include "settings/KeychainHelper.h"

#include "AwaitTask.h"
#include "CustomToolFixtures.h"
#include "FakeHttpServer.h"
#include "LogCapture.h"
#include "RouterTestSupport.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// A keyring whose writes fail, as a locked one's do.
class RefusingKeyring : public KeychainHelper {
public:
    RefusingKeyring() : KeychainHelper(u"com.tovimble.app.test.refusing"_s) {}
    // The override throws as soon as something is written. Its message has to come through in the
    // error saveSecret raises, which the secrets test compares word for word.
    void store(const QString&, const QByteArray&) const override
    {
        throw KeychainError(KeychainErrorCode::unavailable, u"The collection is locked."_s);
    }
};

// A manager over its own folder, the real keyring and a router, with a
// local server its guard lets through.
struct ManagerFixture {
    // Until a test sets a handler, each request gets a 404, so an unexpected download shows up as
    // a failure.
    ManagerFixture() { server.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::text(404, "no"); }); }
    // Only these two ids have their keys removed. A test that saves a key under another id has to
    // add it here, or the entry stays in the keyring.
    ~ManagerFixture()
    {
        for (const QString& id : {u"weather"_s, u"notes"_s})
            keychain.delete_(KeychainHelper::apiKeyAccount(CustomHTTPToolBridge::secretName(id)));
    }

    // Builds the manager on the first call and returns the same one afterwards. After
    // built.reset() the next call loads the folder again, which is how a restart of the
    // application is played out.
    CustomToolManager& manager()
    {
        if (!built) {
            CustomToolManager::Services services;
            services.router = &router;
            services.network = &session;
            services.keychain = &keychain;
            // Admits this server's port alone, so other loopback ports stay blocked, as
            // downloadsGoOnlyWhereTheyMay expects.
            services.urlPolicy = BrowserURLPolicy::admittingLoopbackPort(server.port());
            built = std::make_unique<CustomToolManager>(folder.path(), std::move(services));
        }
        return *built;
    }
    // Files written here count as found at start-up only if this runs before the first manager().
    void writeFile(const QString& name, const QByteArray& content) const
    {
        QFile file(QDir(folder.path()).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // Sorted by name, so the result can be compared with a fixed list whatever order the file
    // system returns.
    QStringList files() const { return QDir(folder.path()).entryList(QDir::Files, QDir::Name); }
    // Reads built directly and does not create it, so manager() must have been called before.
    QStringList names() const
    {
        QStringList list;
        for (const CustomToolManifest& manifest : built->manifests())
            list.append(manifest.name);
        return list;
    }
    // Serves the manifest at "/weather.json".
    void serve(const CustomToolManifest& manifest)
    {
        // The text is made once and captured by value, so the handler stays valid after this
        // method returns. Setting it replaces the handler that was there, and paths other than
        // "/weather.json" get a 404.
        const QByteArray text = QJsonDocument(manifest.toJson()).toJson();
        server.setHandler([text](const FakeHttpServer::Request& request) {
            if (request.path() == u"/weather.json"_s)
                return FakeHttpServer::Response::text(200, text, "application/json");
            return FakeHttpServer::Response::text(404, "missing");
        });
    }
    QString manifestURL() const { return server.baseURL() + u"/weather.json"_s; }

    QTemporaryDir folder;
    FakeHttpServer server;
    QNetworkAccessManager session;
    AssistantToolRouter router{nullptr};
    // A new UUID per fixture keeps its keys apart from those of other test runs.
    KeychainHelper keychain{u"com.tovimble.app.test.toolmanager."_s + QUuid::createUuid().toString(QUuid::WithoutBraces)};
    // Declared last, so it is destroyed first, while the router, the network session and the
    // keyring it was given pointers to still exist.
    std::unique_ptr<CustomToolManager> built;
};

// One GET action with a required "city" that fills the path and an optional "units" that is left
// for the query. The auth expects a key in the X-API-Key header.
CustomToolManifest weatherManifest(const QString& endpoint)
{
    CustomToolManifest manifest = customToolManifest(u"weather"_s, u"Weather"_s, u"Forecasts."_s, {});
    manifest.endpoint = endpoint;
    manifest.auth = {CustomToolAuthType::apiKey, u"X-API-Key"_s};
    CustomToolParameter city{QUuid::createUuid(), u"city"_s, CustomToolParamType::string, u"City"_s, true};
    CustomToolParameter units{QUuid::createUuid(), u"units"_s, CustomToolParamType::string, u"Units"_s, false};
    manifest.tools = {CustomToolAction{u"current"_s, u"Weather now."_s, CustomToolHTTPMethod::GET,
                                       u"/current/{city}"_s, {city, units}}};
    return manifest;
}

} // namespace

class CustomToolManagerTest : public QObject {
    Q_OBJECT

private slots:
    // The road a person takes: download, review, install with a key, and
    // the agent's call reaches the service through the router.
    void anImportedToolAnswersTheAgent()
    {
        ManagerFixture fixture;
        CustomToolManager& manager = fixture.manager();
        fixture.serve(weatherManifest(fixture.server.baseURL() + u"/v1"_s));

        // The spaces imitate a pasted address. They are ignored for the download, but sourceURL
        // keeps the text as it was given.
        const CustomToolManifest fetched = awaitTask(manager.fetchManifest(u"  "_s + fixture.manifestURL() + u" "_s));
        QCOMPARE(fetched.sourceURL, u"  "_s + fixture.manifestURL() + u" "_s);
        QCOMPARE(fixture.server.requests().last().header("Accept"), "application/json");
        // Fetching only returns the manifest. Nothing is installed until install() is called,
        // which leaves room for the person to look it over.
        QVERIFY(manager.manifests().isEmpty());
        manager.install(fetched);
        // The key is saved with its spaces; the last check of this test shows them gone from the
        // header.
        manager.saveSecret(u" k3y "_s, fetched);
        QVERIFY(manager.hasSecret(u"weather"_s));
        QVERIFY(manager.isRunning(u"weather"_s));
        QCOMPARE(fixture.files(), QStringList({u"weather.json"_s}));
        // The key belongs in the keyring and must not end up in the manifest's file, which is
        // plain JSON.
        QVERIFY(!QFile(QDir(fixture.folder.path()).filePath(u"weather.json"_s)).readAll().contains("k3y"));

        // Replaces the handler from serve(), which would answer the tool's own path with a 404.
        // The 9000 bytes are more than a result may hold, and 8000 come back.
        fixture.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, QByteArray(9000, 's'), "application/json");
        });
        // Installing is enough to make the tool known to the router, under "custom__", the id,
        // "__" and the action's name.
        QVERIFY(fixture.router.availableToolNames().contains(u"custom__weather__current"_s));
        ToolValueObject arguments{{u"city"_s, ToolValue::string(u"São Paulo"_s)}, {u"units"_s, ToolValue::string(u"metric"_s)}};
        const ToolResultPayload result =
            awaitTask(fixture.router.execute(ToolCall{u"c1"_s, u"custom__weather__current"_s, arguments}));
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.content, QString(8000, u's'));
        const FakeHttpServer::Request& request = fixture.server.requests().last();
        QCOMPARE(request.method, "GET");
        // "ã" is two bytes in UTF-8, hence %C3%A3, and the space becomes %20. "units" has no
        // placeholder in the template and goes to the query.
        QCOMPARE(request.target, "/v1/current/S%C3%A3o%20Paulo?units=metric");
        // Stored as typed; the header's own spaces are not part of its value on the wire.
        QCOMPARE(request.header("X-API-Key"), "k3y");
    }

    // Whether an action asks goes by its method, never by its name: every
    // method that can change data waits for the person before anything is
    // sent, for imported tools and for both forms of the create sheet; a
    // GET runs.
    void actionsThatMayChangeDataAskFirst_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("asks");
        // Names and methods are mixed on purpose: "lookup" sounds harmless but asks with PATCH and
        // runs with GET.
        for (const QString& source : {u"imported"_s, u"created"_s}) {
            const QByteArray from = source.toUtf8();
            QTest::addRow("%s POST add_item", from.constData()) << source << u"POST"_s << u"add_item"_s << true;
            QTest::addRow("%s DELETE cancel_order", from.constData()) << source << u"DELETE"_s << u"cancel_order"_s << true;
            QTest::addRow("%s PUT profile", from.constData()) << source << u"PUT"_s << u"profile"_s << true;
            QTest::addRow("%s PATCH lookup", from.constData()) << source << u"PATCH"_s << u"lookup"_s << true;
            QTest::addRow("%s GET lookup", from.constData()) << source << u"GET"_s << u"lookup"_s << false;
        }
        // The sheet's closed advanced section makes one action per method.
        for (const QString& method : {u"POST"_s, u"PUT"_s, u"PATCH"_s, u"DELETE"_s, u"GET"_s})
            QTest::addRow("generated %s", qPrintable(method)) << u"generated"_s << method << method.toLower() << (method != u"GET"_s);
    }
    // Makes the same kind of tool in one of three ways, calls it through the router with an
    // approver that declines, and then checks whether it was asked and whether a request went out.
    void actionsThatMayChangeDataAskFirst()
    {
        QFETCH(QString, source);
        QFETCH(QString, method);
        QFETCH(QString, action);
        QFETCH(bool, asks);
        ManagerFixture fixture;
        fixture.router.setPermissionMatrix(std::make_shared<PermissionMatrix>());
        // The approver always declines, so a call that asks must end as an error, and one that
        // succeeds cannot have depended on an answer.
        auto approver = std::make_shared<FakeApprover>(ToolApprovalDecision::deny);
        fixture.router.setApprover(approver);
        CustomToolManager& manager = fixture.manager();
        const QString endpoint = fixture.server.baseURL() + u"/v1"_s;
        // The form is given no id. The tool name looked up below therefore relies on the sheet
        // turning the name "Shop" into "shop".
        QString id = u"shop"_s;
        if (source == u"imported"_s) {
            CustomToolManifest manifest = customToolManifest(id, u"Shop"_s, u"The shop."_s, {});
            manifest.endpoint = endpoint;
            // The optional is dereferenced without a check, which holds as long as the table
            // contains only known methods.
            manifest.tools = {CustomToolAction{action, u"Does it."_s, *customToolHTTPMethodFromString(method),
                                               u"/items"_s, {}}};
            fixture.serve(manifest);
            manager.install(awaitTask(manager.fetchManifest(fixture.manifestURL())));
        } else {
            CreateToolViewModel form(manager);
            form.setProperty("name", u"Shop"_s);
            form.setProperty("description", u"The shop."_s);
            form.setProperty("endpoint", endpoint);
            // Only "created" opens the advanced section and describes a single action. "generated"
            // leaves it closed and relies on the actions the sheet makes by itself.
            if (source == u"created"_s) {
                form.setProperty("advancedExpanded", true);
                form.setProperty("actionName", action);
                form.setProperty("method", method);
                form.setProperty("pathTemplate", u"/items"_s);
            }
            QVERIFY2(form.save(), qPrintable(form.errorText()));
        }
        // Comes after the install, since an imported tool needs the handler from serve() for its
        // download.
        fixture.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(200, "{}", "application/json");
        });
        // Importing has already cost one request and the sheet none, so the checks below compare
        // with this count and not with zero.
        const int before = fixture.server.requests().size();
        const QString tool = u"custom__"_s + id + u"__"_s + action;
        QVERIFY2(fixture.router.availableToolNames().contains(tool), qPrintable(fixture.router.availableToolNames().join(u' ')));
        ToolValueObject arguments;
        // A generated action has no path of its own and takes it as an argument.
        if (source == u"generated"_s)
            arguments.insert(u"path"_s, ToolValue::string(u"/items"_s));
        const ToolResultPayload result = awaitTask(fixture.router.execute(ToolCall{u"c1"_s, tool, arguments}));
        if (asks) {
            // The person is asked exactly once for one call.
            QCOMPARE(approver->requests.size(), 1);
            QCOMPARE(toString(approver->requests.first().level), u"confirm"_s);
            QVERIFY(result.isError);
            QCOMPARE(fixture.server.requests().size(), before);  // declined: nothing was sent
        } else {
            QCOMPARE(approver->requests.size(), 0);
            QVERIFY2(!result.isError, qPrintable(result.content));
            QCOMPARE(fixture.server.requests().size(), before + 1);
            QCOMPARE(fixture.server.requests().last().method, method.toUtf8());
        }
    }

    // The message column holds the start of the error, because a parse error goes on with details
    // from the JSON parser.
    void badManifestsAreRefusedWithTheirReason_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        CustomToolManifest valid = weatherManifest(u"https://api.example.com"_s);
        const auto text = [](const CustomToolManifest& manifest) { return QJsonDocument(manifest.toJson()).toJson(); };
        CustomToolManifest badID = valid;
        // An installed manifest is saved under its id, as in "weather.json", so an id with slashes
        // and dots would point outside the folder.
        badID.id = u"../../x"_s;
        CustomToolManifest duplicate = valid;
        // The action's name is part of the tool name, so two called "current" would both be
        // "custom__weather__current".
        duplicate.tools.append(valid.tools.first());
        CustomToolManifest badURL = valid;
        badURL.endpoint.clear();
        QTest::newRow("not JSON") << QByteArray("{nope") << 200 << u"Could not parse manifest JSON: "_s;
        QTest::newRow("invalid id") << text(badID) << 200
                                    << u"Manifest id '../../x' must be alphanumeric/dash/underscore"_s;
        QTest::newRow("duplicate action") << text(duplicate) << 200
                                          << u"Tool action name 'current' is used more than once"_s;
        QTest::newRow("bad endpoint") << text(badURL) << 200 << u"Endpoint must be a valid URL"_s;
        QTest::newRow("not found") << QByteArray("gone") << 404 << u"Download failed: HTTP 404"_s;
        // 204 is a success status, but it brings no manifest and so counts as a failed download.
        QTest::newRow("no content") << QByteArray() << 204 << u"Download failed: HTTP 204"_s;
    }
    void badManifestsAreRefusedWithTheirReason()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, message);
        ManagerFixture fixture;
        fixture.server.setHandler([&](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(status, body, "application/json");
        });
        try {
            awaitTask(fixture.manager().fetchManifest(fixture.manifestURL()));
            QFAIL("downloaded");
        } catch (const CustomToolError& error) {
            // Compares the beginning only; the full text is printed when the check fails.
            QVERIFY2(error.message().startsWith(message), qPrintable(error.message()));
        }
        // The refused manifest is neither in the list nor in the folder.
        QVERIFY(fixture.manager().manifests().isEmpty());
        QVERIFY(fixture.files().isEmpty());
    }

    void downloadsGoOnlyWhereTheyMay_data()
    {
        QTest::addColumn<QString>("url");  // "%1": the local server
        QTest::addColumn<QString>("message");
        QTest::newRow("not a URL") << u"not a url"_s << u"That doesn't look like a valid URL."_s;
        QTest::newRow("empty") << u"   "_s << u"That doesn't look like a valid URL."_s;
        // A file URL is turned away as no valid address at all, while ftp below is told that https
        // is required. The two messages are not interchangeable.
        QTest::newRow("file") << u"file:///etc/passwd"_s << u"That doesn't look like a valid URL."_s;
        QTest::newRow("ftp") << u"ftp://example.com/x.json"_s
                             << u"Download failed: manifests are downloaded over https only"_s;
        QTest::newRow("loopback not admitted") << u"http://127.0.0.1:9/x.json"_s
                                               << u"Download failed: Access to '127.0.0.1' is blocked for security"_s;
        // The scheme is right here, so it is the address alone that gets refused.
        QTest::newRow("metadata") << u"https://169.254.169.254/latest/meta-data"_s
                                  << u"Download failed: Access to private/internal IP '169.254.169.254' is blocked "
                                     u"for security"_s;
        // The first request goes to the admitted local server, and the address in its redirect is
        // then checked like a typed one.
        QTest::newRow("redirect to metadata") << u"%1/to-metadata"_s
                                              << u"Download failed: Access to private/internal IP "
                                                 u"'169.254.169.254' is blocked for security"_s;
    }
    void downloadsGoOnlyWhereTheyMay()
    {
        QFETCH(QString, url);
        QFETCH(QString, message);
        ManagerFixture fixture;
        fixture.server.setHandler([](const FakeHttpServer::Request&) {
            return FakeHttpServer::Response::text(302, "").withHeader("Location", "http://169.254.169.254/m.json");
        });
        try {
            // The server's port is known only at run time, so "%1" is filled in here. Rows without
            // it skip arg(), which would warn about a missing place marker.
            awaitTask(fixture.manager().fetchManifest(url.contains(u"%1"_s) ? url.arg(fixture.server.baseURL()) : url));
            QFAIL("downloaded");
        } catch (const CustomToolError& error) {
            QCOMPARE(error.message(), message);
        }
    }

    // The other tests download over plain HTTP from the local server, and that is accepted. This
    // one uses the same scheme with a name that resolves to a public address.
    void plainHTTPIsForThisMachineOnly()
    {
        ManagerFixture fixture;
        // Builds its own manager without router or keyring, since a download needs just the
        // network and the policy.
        CustomToolManager::Services services;
        services.network = &fixture.session;
        // Gives a fixed public address, so no real lookup takes place and the refusal cannot come
        // from the rule about private addresses.
        services.urlPolicy.resolve = [](QString) -> QCoro::Task<QList<QHostAddress>> {
            co_return QList<QHostAddress>{QHostAddress(u"93.184.216.34"_s)};
        };
        CustomToolManager manager(fixture.folder.path(), std::move(services));
        try {
            awaitTask(manager.fetchManifest(u"http://tools.example.test/weather.json"_s));
            QFAIL("downloaded");
        } catch (const CustomToolError& error) {
            QCOMPARE(error.message(), u"Download failed: manifests are downloaded over https only"_s);
        }
    }

    void installKeepsTheListInNameOrder()
    {
        ManagerFixture fixture;
        CustomToolManager& manager = fixture.manager();
        // Connected before the first install, so that it counts one signal for each of the three.
        QSignalSpy changes(&manager, &CustomToolManager::manifestsChanged);
        // The order of installing, beta, gamma, Alpha, differs from the order expected in the
        // list.
        manager.install(customToolManifest(u"b"_s, u"beta"_s, u"B."_s, {u"run"_s}));
        manager.install(customToolManifest(u"g"_s, u"gamma"_s, u"G."_s, {u"run"_s}));
        manager.install(customToolManifest(u"a"_s, u"Alpha"_s, u"A."_s, {u"run"_s}));
        QCOMPARE(fixture.names(), QStringList({u"Alpha"_s, u"beta"_s, u"gamma"_s}));
        QCOMPARE(changes.count(), 3);
        QCOMPARE(fixture.files(), QStringList({u"a.json"_s, u"b.json"_s, u"g.json"_s}));

        // The same id, in any letter case, is refused and nothing is written.
        try {
            // "B" and "b" would share one file on a file system that ignores case, so they count
            // as the same id.
            manager.install(customToolManifest(u"B"_s, u"Other"_s, u"O."_s, {u"run"_s}));
            QFAIL("installed");
        } catch (const CustomToolError& error) {
            QCOMPARE(error.message(), u"A tool with id 'B' is already installed. Uninstall it first."_s);
        }
        // A manifest without actions is refused as well, and the counts after it show that neither
        // failed install left a file or a provider.
        QVERIFY_THROWS_EXCEPTION(CustomToolError, manager.install(customToolManifest(u"c"_s, u"C"_s, u"C."_s, {})));
        QCOMPARE(fixture.files().size(), 3);
        QCOMPARE(fixture.router.providers().size(), 3);

        // A fresh start loads and runs them all again, in the same order.
        fixture.built.reset();
        QCOMPARE(fixture.manager().manifests().size(), 3);
        QCOMPARE(fixture.names(), QStringList({u"Alpha"_s, u"beta"_s, u"gamma"_s}));
        QVERIFY(fixture.manager().isRunning(u"g"_s));
    }

    // The folder is filled before the first manager() call, because loading happens while the
    // manager is built.
    void loadingSkipsWhatIsNotAValidToolFile()
    {
        ManagerFixture fixture;
        const CustomToolManifest valid = customToolManifest(u"good"_s, u"Good"_s, u"G."_s, {u"run"_s});
        CustomToolManifest invalid = customToolManifest(u"bad"_s, u"Bad"_s, u"B."_s, {u"run"_s, u"run"_s});
        fixture.writeFile(u"good.json"_s, QJsonDocument(valid.toJson()).toJson());
        // Carries the same id as good.json, so loading it too would put "good" in the list twice.
        fixture.writeFile(u"upper.JSON"_s, QJsonDocument(valid.toJson()).toJson());
        fixture.writeFile(u"notes.txt"_s, "hello");
        fixture.writeFile(u"corrupt.json"_s, "{");
        fixture.writeFile(u"bad.json"_s, QJsonDocument(invalid.toJson()).toJson());
        // A file whose id is not its name could make uninstall remove another path.
        CustomToolManifest traversal = valid;
        traversal.id = u"other"_s;
        fixture.writeFile(u"renamed.json"_s, QJsonDocument(traversal.toJson()).toJson());

        // Has to exist before the manager is built, as the messages about skipped files are logged
        // during loading.
        LogCapture log;
        CustomToolManager& manager = fixture.manager();
        // Of the six files only good.json is accepted, and the others do not keep it from loading
        // and running.
        QCOMPARE(manager.manifests().size(), 1);
        QCOMPARE(manager.manifests().first(), valid);
        QVERIFY(manager.isRunning(u"good"_s));
        QVERIFY(fixture.router.availableToolNames().contains(u"custom__good__run"_s));
        QStringList messages;
        for (const LogCapture::Line& line : log.lines())
            messages.append(line.message);
        const QString lines = messages.join(u'\n');
        QVERIFY2(lines.contains(u"Failed to decode custom tool manifest at corrupt.json"_s), qPrintable(lines));
        QVERIFY(lines.contains(u"bad.json: Tool action name 'run' is used more than once"_s));
        QVERIFY(lines.contains(u"renamed.json: its id is 'other'"_s));
        // Skipped files stay on disk for the next start.
        QCOMPARE(fixture.files().size(), 6);
    }

    void uninstallRemovesEverything()
    {
        ManagerFixture fixture;
        CustomToolManager& manager = fixture.manager();
        const CustomToolManifest weather = manager.install(weatherManifest(u"https://api.example.com"_s));
        manager.install(customToolManifest(u"notes"_s, u"Notes"_s, u"N."_s, {u"list"_s}));
        manager.saveSecret(u"k"_s, weather);
        QVERIFY(manager.hasSecret(u"weather"_s));

        // Has to undo everything install and saveSecret did: the list entry, the running provider,
        // the stored key and the file. The second tool must stay untouched.
        manager.uninstall(u"weather"_s);
        QVERIFY(!manager.isInstalled(u"weather"_s));
        QVERIFY(!manager.isRunning(u"weather"_s));
        QVERIFY(!manager.hasSecret(u"weather"_s));
        // The router knows the provider as "custom_weather", with one underscore, unlike the tool
        // names, which have two.
        QVERIFY(!fixture.router.provider(u"custom_weather"_s));
        QCOMPARE(fixture.files(), QStringList({u"notes.json"_s}));

        // Names that are not ids touch nothing.
        QFile outside(QDir(fixture.folder.path()).filePath(u"../outside.json"_s));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.close();
        manager.uninstall(u"../outside"_s);
        QVERIFY(outside.exists());
        outside.remove();
        // An id that is not installed is passed over without an error, and "notes" is still there
        // afterwards.
        manager.uninstall(u"never"_s);
        QCOMPARE(manager.manifests().size(), 1);
    }

    void secrets()
    {
        ManagerFixture fixture;
        CustomToolManager& manager = fixture.manager();
        const CustomToolManifest weather = weatherManifest(u"https://api.example.com"_s);
        // A key of nothing but spaces counts as no key, and nothing is stored for it.
        manager.saveSecret(u"   "_s, weather);
        QVERIFY(!manager.hasSecret(u"weather"_s));
        manager.saveSecret(u" spaced "_s, weather);
        // Reads the keyring directly to pin down two things: the entry's name, "custom_tool_" with
        // the id, and that the spaces around the key are kept.
        QCOMPARE(fixture.keychain.readAPIKey(u"custom_tool_weather"_s), u" spaced "_s);

        // Declared before the manager that holds a pointer to it, so it outlives that manager.
        RefusingKeyring refusing;
        CustomToolManager::Services services;
        services.keychain = &refusing;
        QTemporaryDir other;
        CustomToolManager locked(other.path(), std::move(services));
        try {
            locked.saveSecret(u"k"_s, weather);
            QFAIL("saved");
        } catch (const CustomToolError& error) {
            // The keyring's own error is turned into a CustomToolError that names the tool and
            // ends with the keyring's reason, so the person learns which key was not saved and
            // why.
            QCOMPARE(error.message(), u"The key of Weather could not be saved in the keyring: The collection is locked."_s);
        }
    }
};

TOVIMBLE_TEST(CustomToolManagerTest)
#include "CustomToolManagerTest.moc"
