#include "app/AppCoordinator.h"
#include "health/AppNotifications.h"
#include "core/AppSupportDirectory.h"
#include "health/HealthCheckService.h"
#include "settings/KeychainHelper.h"
#include "providers/ProviderCredentials.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A service over a throwaway data folder whose completion test answers
// what the test says.
struct HealthFixture {
    // Members are built in this order and destroyed in reverse. The data folder comes first
    // because the store asks for its path while it is built, and `store` and `session` come before
    // the service that is given them.
    TestDataFolder data;
    FakeHttpServer server;
    QNetworkAccessManager session;
    TovimbleSettingsStore store{appSupportDirectory(u"v2"_s), KeychainHelper::shared()};
    HealthCheckService service{store, KeychainHelper::shared(), session};
    // Watches the check list for the fixture's whole life and fails the running test when the
    // model breaks the rules for its signals, so each run in these tests checks the model too.
    QAbstractItemModelTester tester{service.checkList(), QAbstractItemModelTester::FailureReportingMode::QtTest};
    // Both texts are read when the completion test is called, so a test can set them after the
    // fixture exists. A failure text that is not empty wins over the answer.
    QString completionAnswer = u"OK"_s;
    QString completionFailure;

    HealthFixture()
    {
        // The lambda keeps `this`, so the fixture must outlive any run it started; the tests
        // ensure this by awaiting the run.
        service.setCompletionTest([this](TovimbleSettings) -> QCoro::Task<QString> {
            if (!completionFailure.isEmpty())
                throw std::runtime_error(completionFailure.toStdString());
            // co_return makes the lambda a coroutine, so the exception above is not thrown at the
            // call but reaches whoever awaits the task.
            co_return completionAnswer;
        });
    }
    // Points the settings at the fake server. A test that leaves this call out runs with no
    // provider selected.
    void useServer(ModelProvider provider = ModelProvider::custom)
    {
        store.editSettings([&](TovimbleSettings& settings) {
            ProviderFixtures::useFakeProvider(settings, provider, server.baseURL(), true);
        });
    }
    // One text per row, such as "provider fail: No provider selected", so that a whole list can be
    // compared before and after a change. The fix is not part of it.
    QStringList rows() const
    {
        QStringList list;
        for (const HealthCheck& check : service.checks())
            list.append(check.id + u' ' + toString(check.status) + u": "_s + check.detail);
        return list;
    }
    // Gives null for an unknown id. Callers use the pointer unchecked for rows a run has made, and
    // look the row up again after a change instead of keeping it.
    const HealthCheck* row(const QString& id) const
    {
        for (const HealthCheck& check : service.checks())
            if (check.id == id)
                return &check;
        return nullptr;
    }
};

}  // namespace

class HealthCheckServiceTest : public QObject {
    Q_OBJECT

private slots:
    void aRunSettlesEveryRowInOrder()
    {
        HealthFixture health;
        health.useServer();
        health.server.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::json(404, {}); });
        QCOMPARE(health.service.checks().size(), 0);
        QVERIFY(!health.service.lastRun());
        // Every row first appears as running, then settles.
        QStringList appeared;
        connect(health.service.checkList(), &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex&, int first) {
            const HealthCheck& added = health.service.checks().at(first);
            appeared.append(added.id + u' ' + toString(added.status));
        });

        awaitTask(health.service.runAll());

        QCOMPARE(appeared, (QStringList{u"provider running"_s, u"auth running"_s, u"model running"_s,
                                        u"vm_boot running"_s, u"vm_state running"_s, u"vm_shared running"_s,
                                        u"apps running"_s, u"plugins running"_s, u"storage running"_s,
                                        u"settings_file running"_s, u"perms running"_s}));
        QVERIFY(!health.service.isRunning());
        QVERIFY(health.service.lastRun());
        // A server that refuses the chat's request with an empty body is
        // reachable (it need not answer HEAD).
        QCOMPARE(toString(health.row(u"provider"_s)->status), u"pass"_s);
        QCOMPARE(health.row(u"provider"_s)->detail, u"Custom API endpoint reachable"_s);
        QCOMPARE(health.server.requests().first().method, QByteArray("POST"));
        QCOMPARE(health.server.requests().first().target, QByteArray("/v1/chat/completions"));
        QCOMPARE(health.server.requests().first().body, QByteArray("{}"));
        QCOMPARE(health.row(u"auth"_s)->detail,
                 u"API key present (%1 characters)"_s.arg(qstrlen(ProviderFixtures::kTestKey)));
        QCOMPARE(toString(health.row(u"model"_s)->status), u"pass"_s);
        QVERIFY(health.row(u"model"_s)->detail.endsWith(u" responding"_s));
        // No boot images in a fresh data folder, and no bridge.
        QCOMPARE(health.row(u"vm_boot"_s)->detail, u"Missing vmlinuz and rootfs.img"_s);
        QCOMPARE(health.row(u"vm_boot"_s)->fix ? toString(*health.row(u"vm_boot"_s)->fix) : QString(), u"installAssets"_s);
        QCOMPARE(health.row(u"vm_state"_s)->detail, u"LinuxBridge not initialized"_s);
        QCOMPARE(toString(health.row(u"vm_shared"_s)->status), u"pass"_s);
        // The desktop's twelve built-in apps; "history" is not enabled by
        // default, and the plug-in and host-control ids are no desktop apps.
        QCOMPARE(health.row(u"apps"_s)->detail, u"11/12 built-in apps enabled"_s);
        QCOMPARE(health.row(u"plugins"_s)->detail, u"PluginManager not available"_s);
        QVERIFY(health.row(u"storage"_s)->detail.startsWith(u"Using 0 MB at "_s));
        QCOMPARE(health.row(u"settings_file"_s)->detail, u"No settings file (using defaults)"_s);
        QCOMPARE(health.row(u"perms"_s)->detail, u"Auto mode — agent acts freely"_s);
        QCOMPARE(health.service.failureCount(), 1);
    }

    void providerAndModelProblemsAreRows_data()
    {
        QTest::addColumn<int>("endpointStatus");
        QTest::addColumn<QString>("baseURL");
        QTest::addColumn<QString>("completionFailure");
        QTest::addColumn<QString>("completionAnswer");
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("model");
        // The completion test does not go through the fake server, so the model row passes
        // although the endpoint answers 503. That status is a warning, where the 404 of the test
        // above still passed.
        QTest::newRow("server error") << 503 << QString() << QString() << u"OK"_s
                                      << u"warn: Endpoint returned HTTP 503"_s << u"pass: test-model responding"_s;
        // The handler's 200 plays no part here: the address itself is refused, and the text is
        // repeated in the detail.
        QTest::newRow("bad address") << 200 << u"not a url"_s << QString() << u"OK"_s
                                     << u"fail: Invalid base URL: not a url"_s << u"pass: test-model responding"_s;
        // This row and the next two differ only in the failure text. The 401 becomes a rejected
        // key and "model not found" an unknown model, both of them failures, while "boom" fits
        // neither and is only a warning.
        QTest::newRow("refused key") << 200 << QString() << u"HTTP 401 Unauthorized"_s << QString()
                                     << u"pass: Custom API endpoint reachable"_s
                                     << u"fail: Auth rejected: HTTP 401 Unauthorized"_s;
        QTest::newRow("unknown model") << 200 << QString() << u"model not found"_s << QString()
                                       << u"pass: Custom API endpoint reachable"_s << u"fail: Model not found: test-model"_s;
        QTest::newRow("other failure") << 200 << QString() << u"boom"_s << QString()
                                       << u"pass: Custom API endpoint reachable"_s << u"warn: Completion test failed: boom"_s;
        // With both texts empty the completion test succeeds with an empty answer, which is a
        // failure of its own.
        QTest::newRow("empty answer") << 200 << QString() << QString() << QString()
                                      << u"pass: Custom API endpoint reachable"_s
                                      << u"fail: test-model returned no response"_s;
    }

    void providerAndModelProblemsAreRows()
    {
        QFETCH(int, endpointStatus);
        QFETCH(QString, baseURL);
        QFETCH(QString, completionFailure);
        QFETCH(QString, completionAnswer);
        QFETCH(QString, provider);
        QFETCH(QString, model);
        HealthFixture health;
        health.useServer();
        // Comes after useServer(), which sets the fake server's address and would otherwise
        // overwrite this one.
        if (!baseURL.isEmpty())
            health.store.editSettings([&](TovimbleSettings& settings) { settings.apiBaseURL = baseURL; });
        health.server.setHandler(
            [endpointStatus](const FakeHttpServer::Request&) { return FakeHttpServer::Response::json(endpointStatus, {}); });
        health.completionFailure = completionFailure;
        health.completionAnswer = completionAnswer;

        awaitTask(health.service.runAll());

        const HealthCheck* providerRow = health.row(u"provider"_s);
        const HealthCheck* modelRow = health.row(u"model"_s);
        // Status and detail are joined, so one comparison covers both and a mismatch prints the
        // two together.
        QCOMPARE(toString(providerRow->status) + u": "_s + providerRow->detail, provider);
        QCOMPARE(toString(modelRow->status) + u": "_s + modelRow->detail, model);
    }

    void withoutAProviderNothingIsAsked()
    {
        HealthFixture health;
        // An id that belongs to no app does not count as enabled, so a list of one unknown id
        // reads as no apps.
        health.store.editSettings([](TovimbleSettings& settings) { settings.enabledAppIDs = {u"no_such_app"_s}; });
        awaitTask(health.service.runAll());
        QCOMPARE(health.row(u"apps"_s)->detail, u"No apps enabled — agent has no tools"_s);
        // A missing provider does not shorten the run: the rows that depend on it settle too, and
        // the count stays at eleven.
        QCOMPARE(health.service.checks().size(), 11);
        QCOMPARE(health.row(u"provider"_s)->detail, u"No provider selected"_s);
        QCOMPARE(health.row(u"provider"_s)->fix ? toString(*health.row(u"provider"_s)->fix) : QString(), u"switchProvider"_s);
        QCOMPARE(toString(health.row(u"auth"_s)->status), u"skipped"_s);
        QCOMPARE(health.row(u"model"_s)->detail, u"No provider configured"_s);
        // The server was never named in the settings, and a request to it would mean that a check
        // ran without a provider.
        QCOMPARE(health.server.requestCount(), 0);
    }

    void setCheckChangesOnlyAnExistingRow()
    {
        HealthFixture health;
        awaitTask(health.service.runAll());
        const QStringList before = health.rows();
        // An unknown id must neither add a row nor touch another, so the whole list is compared.
        health.service.setCheck(u"no_such_row"_s, HealthCheck::Status::fail, u"x"_s);
        QCOMPARE(health.rows(), before);
        QVERIFY(health.row(u"provider"_s)->fix);
        // No fix is passed, so the one the failed row carried has to go; otherwise a passing row
        // would still offer it.
        health.service.setCheck(u"provider"_s, HealthCheck::Status::pass, u"fine"_s);
        QCOMPARE(health.row(u"provider"_s)->detail, u"fine"_s);
        QVERIFY(!health.row(u"provider"_s)->fix);
    }

    void theReportListsRowsBySectionThenTheSettings()
    {
        HealthFixture health;
        const QString empty = health.service.report();
        QVERIFY(empty.startsWith(u"=== Tovimble Health Report ===\nDate: "_s));
        // Before a run there are no sections, so the settings follow the date line directly. The Z
        // ends a date in UTC.
        QVERIFY(empty.contains(u"Z\n\nSettings:\n  Provider: none\n"_s));
        QVERIFY(empty.endsWith(u"  Apps: "_s + TovimbleSettings().enabledAppIDs.join(u", "_s) + u'\n'));

        awaitTask(health.service.runAll());
        // Puts a settled row back to running, to pin how a report made in the middle of a run
        // shows it: as [SKIP], with its detail.
        health.service.setCheck(u"vm_state"_s, HealthCheck::Status::running, u"Checking..."_s);
        const QString text = health.service.report();
        // Sections are parted by an empty line, and rows of one section stand together without
        // one, as the three VM rows below show.
        QVERIFY(text.contains(u"\n[PROVIDER]\n  [FAIL] AI Provider: No provider selected\n\n[AUTH]\n"
                              u"  [SKIP] Authentication: No provider configured\n\n"_s));
        QVERIFY(text.contains(u"\n[VM]\n  [FAIL] VM Boot Assets: Missing vmlinuz and rootfs.img\n"
                              u"  [SKIP] VM Status: Checking...\n  [OK] Shared Folder: "_s));
        QVERIFY(text.contains(u"\n[APPS]\n  [OK] Enabled Apps: "_s));
        QVERIFY(text.contains(u"[PERMISSIONS]\n  [OK] Permissions: Auto mode — agent acts freely\n\nSettings:\n"_s));

        // Other text goes in first, so that a report left on the clipboard earlier cannot make the
        // check pass.
        QGuiApplication::clipboard()->setText(u"something else"_s);
        health.service.copyReport();
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(u"=== Tovimble Health Report ===\n"_s));
        QVERIFY(QGuiApplication::clipboard()->text().contains(u"[PERMISSIONS]"_s));
    }

    void fixesOpenTheSettingsOrRunAgain()
    {
        HealthFixture health;
        AppNotifications notifications;
        health.service.setNotifications(&notifications);
        QSignalSpy posted(&notifications, &AppNotifications::posted);
        awaitTask(health.service.runAll());
        // applyFix() takes a position in the list, not an id; the order is the one
        // aRunSettlesEveryRowInOrder() pins.
        health.service.applyFix(0);  // the provider: switchProvider
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first().first().toString(), AppNotifications::kOpenSettings);
        health.service.applyFix(5);  // the shared folder passed: no fix
        QCOMPARE(posted.size(), 1);

        // The last argument is what the fix works on, here the app to enable. The perms row only
        // serves as a carrier: it is the last of the eleven, at position 10.
        health.service.setCheck(u"perms"_s, HealthCheck::Status::fail, u"x"_s, HealthCheck::Fix::enableApp, u"notes2"_s);
        health.service.applyFix(10);
        // Applied twice on purpose: the app must be listed once, not once for each call.
        health.service.applyFix(10);
        QCOMPARE(health.store.settings().enabledAppIDs.count(u"notes2"_s), 1);

        health.service.setCheck(u"perms"_s, HealthCheck::Status::fail, u"x"_s, HealthCheck::Fix::retryBoot);
        // Set up before the fix so that the change to running is not missed. A full run gives two
        // changes, on and off, which is why at least two are awaited.
        QSignalSpy running(&health.service, &HealthCheckService::isRunningChanged);
        health.service.applyFix(10);
        // A run starts again and ends (how soon it ends depends on the machine).
        QTRY_VERIFY(running.size() >= 2);
        // Waits for the run to end before the fixture it works on is destroyed.
        QTRY_VERIFY(!health.service.isRunning());
    }

    // No part of a key reaches a row, the report or the clipboard; the
    // report still holds every row and the settings.
    void noKeyCharacterIsShownOrCopied()
    {
        HealthFixture health;
        health.useServer(ModelProvider::anthropic);
        const QString key = u"sk-ant-api03-Zq8secretKEYmaterial"_s;
        health.store.editSettings([&](TovimbleSettings& settings) { settings.apiKey = key; });
        health.server.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::json(200, {}); });
        awaitTask(health.service.runAll());
        QCOMPARE(health.row(u"auth"_s)->detail, u"API key present (%1 characters)"_s.arg(key.size()));

        health.service.copyReport();
        const QString copied = QGuiApplication::clipboard()->text();
        QCOMPARE(copied, health.service.report().left(copied.size()));
        for (const HealthCheck& check : health.service.checks())
            QVERIFY2(copied.contains(check.label + u": "_s + check.detail), qPrintable(check.id));
        QVERIFY(copied.contains(u"Settings:\n  Provider: anthropic\n  Model: test-model\n  Auth: api_key\n"_s));
        // Any run of five characters of the key, wherever it is cut.
        for (qsizetype at = 0; at + 5 <= key.size(); ++at)
            QVERIFY2(!copied.contains(key.mid(at, 5)), qPrintable(key.mid(at, 5)));

        // A key pasted into the address stays out of the rows too.
        health.server.close();
        health.store.editSettings([&](TovimbleSettings& settings) {
            settings.apiBaseURL = u"http://me:sk-in-address@127.0.0.1:9/v1?key=sk-in-query"_s;
        });
        awaitTask(health.service.runAll());
        const QString report = health.service.report();
        QVERIFY2(health.row(u"provider"_s)->status == HealthCheck::Status::fail, qPrintable(health.row(u"provider"_s)->detail));
        QVERIFY2(!report.contains(u"sk-in-"_s), qPrintable(report));
    }

    // Auth method none: fine for a server of one's own (a local model
    // server, an address on this machine or a private network), which the
    // chat then calls without credentials; anywhere else the chat sends
    // nothing, so the row fails with the settings as fix.
    void aProviderWithoutCredentialsPassesOnlyWhereItCan_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<QString>("baseURL");  // "server": the fake provider on 127.0.0.1
        QTest::addColumn<QString>("expected");
        const QString none = u"pass: No credentials needed"_s;
        QTest::newRow("ollama on this machine") << u"ollama"_s << u"server"_s << none;
        QTest::newRow("ollama default address") << u"ollama"_s << QString() << none;
        QTest::newRow("lmStudio default address") << u"lmStudio"_s << QString() << none;
        QTest::newRow("custom on loopback") << u"custom"_s << u"server"_s << none;
        QTest::newRow("custom on IPv6 loopback") << u"custom"_s << u"http://[::1]:9/v1"_s << none;
        QTest::newRow("custom on a private network") << u"custom"_s << u"http://192.168.1.20:8080"_s << none;
        QTest::newRow("custom by local name") << u"custom"_s << u"http://ollama:11434"_s << none;
        QTest::newRow("custom, public address")
            << u"custom"_s << u"https://llm.example.com/v1"_s << u"fail: Custom API needs an API key or sign-in"_s;
        QTest::newRow("openAI default address")
            << u"openAI"_s << QString() << u"fail: OpenAI (GPT) needs an API key or sign-in"_s;
        QTest::newRow("anthropic default address")
            << u"anthropic"_s << QString() << u"fail: Anthropic (Claude) needs an API key or sign-in"_s;
        QTest::newRow("google default address")
            << u"google"_s << QString() << u"fail: Google (Gemini) needs an API key or sign-in"_s;
        // 172.32/16 lies just outside the private 172.16/12.
        QTest::newRow("deepseek at a public number")
            << u"deepseek"_s << u"http://172.32.0.1"_s << u"fail: DeepSeek needs an API key or sign-in"_s;
    }

    void aProviderWithoutCredentialsPassesOnlyWhereItCan()
    {
        QFETCH(QString, provider);
        QFETCH(QString, baseURL);
        QFETCH(QString, expected);
        HealthFixture health;
        health.useServer(*modelProviderFromString(provider));
        // Only the addresses nobody serves need the short limit: the fake
        // server's answer may take a while on a busy machine.
        health.service.setEndpointTimeLimit(baseURL == u"server"_s ? std::chrono::milliseconds(60000)
                                                                  : std::chrono::milliseconds(300));
        health.store.editSettings([&](TovimbleSettings& settings) {
            settings.authMethod = AuthMethod::none;
            settings.apiKey.clear();
            if (baseURL != u"server"_s)
                settings.apiBaseURL = baseURL;
        });
        health.server.setHandler([](const FakeHttpServer::Request&) { return FakeHttpServer::Response::json(200, {}); });
        awaitTask(health.service.runAll());
        const HealthCheck* auth = health.row(u"auth"_s);
        QCOMPARE(toString(auth->status) + u": "_s + auth->detail, expected);
        QCOMPARE(auth->fix ? toString(*auth->fix) : QString(),
                 auth->status == HealthCheck::Status::fail ? u"editConfig"_s : QString());
        if (baseURL == u"server"_s)
            QCOMPARE(toString(health.row(u"model"_s)->status), u"pass"_s);  // tested without a key
    }

    // The app's own completion test against a fake provider of each wire
    // family: a good answer, a refused key, an unknown model, a server that
    // never answers.
    void theModelRowReadsTheProvidersAnswer_data()
    {
        QTest::addColumn<QString>("provider");
        QTest::addColumn<int>("status");  // 0: no answer at all
        QTest::addColumn<QString>("expected");
        for (const QString& provider : {u"anthropic"_s, u"google"_s, u"openAI"_s}) {
            const QByteArray name = provider.toUtf8();
            QTest::newRow(name + " answers") << provider << 200 << u"pass: test-model responding"_s;
            QTest::newRow(name + " 401") << provider << 401 << u"fail: Credentials rejected (HTTP 401)"_s;
            QTest::newRow(name + " 403") << provider << 403 << u"fail: Credentials rejected (HTTP 403)"_s;
            QTest::newRow(name + " 404") << provider << 404 << u"fail: Model not found: test-model"_s;
            QTest::newRow(name + " silent") << provider << 0 << u"warn: Completion test failed: "_s;
        }
    }

    void theModelRowReadsTheProvidersAnswer()
    {
        QFETCH(QString, provider);
        QFETCH(int, status);
        QFETCH(QString, expected);
        HealthFixture health;
        const ModelProvider chosen = *modelProviderFromString(provider);
        health.useServer(chosen);
        health.store.editSettings([](TovimbleSettings& settings) { settings.streamingEnabled = false; });
        health.service.setCompletionTest(HealthCheckService::modelCompletionTest(
            &health.session, ProviderCredentials(KeychainHelper::shared(), nullptr), nullptr,
            // The silent server's row ends at the limit; an answer may take a
            // while on a busy machine.
            std::chrono::milliseconds(status == 0 ? 300 : 60000)));
        health.service.setEndpointTimeLimit(std::chrono::milliseconds(60000));
        health.server.setHandler([chosen, status](const FakeHttpServer::Request& request) {
            using Response = FakeHttpServer::Response;
            if (request.body == "{}")  // the endpoint check
                return Response::json(400, {});
            if (status == 0) {
                Response silent;
                silent.silent = true;
                return silent;
            }
            if (status != 200)
                return Response::json(status, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no"_s}}}});
            return ProviderFixtures::answer(chosen, false, {u"OK"_s});
        });
        awaitTask(health.service.runAll());
        const HealthCheck* row = health.row(u"model"_s);
        const QString got = toString(row->status) + u": "_s + row->detail;
        QVERIFY2(got.startsWith(expected), qPrintable(got));
        QCOMPARE(bool(row->fix), row->status == HealthCheck::Status::fail);
        // The model was asked in its own family's form, with the key in a header.
        const FakeHttpServer::Request& asked = health.server.requests().last();
        QVERIFY(!asked.target.contains(ProviderFixtures::kTestKey));
        QVERIFY(asked.hasHeader(chosen == ModelProvider::anthropic ? "x-api-key"
                                : chosen == ModelProvider::google ? "x-goog-api-key"
                                                                  : "Authorization"));
    }

    // The app's own service reads the app's plug-in manager.
    void theAppsServiceReadsItsPluginManager()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        HealthCheckService& service = *coordinator.healthCheck();
        awaitTask(service.runAll());
        const auto plugins = std::find_if(service.checks().begin(), service.checks().end(),
                                          [](const HealthCheck& check) { return check.id == u"plugins"_s; });
        QVERIFY(plugins != service.checks().end());
        QCOMPARE(plugins->detail, u"No plugins installed (use MCP connections to add)"_s);
    }
};

TOVIMBLE_TEST(HealthCheckServiceTest)
#include "HealthCheckServiceTest.moc"
