/*
 * Runs HealthCheckService over a throwaway data folder and a fake HTTP server, then checks its
 * rows, its report and its fixes. Each test builds its own HealthFixture, changes settings or
 * answers, awaits runAll() and reads the rows by id. The model's reply comes from a completion
 * test set by the fixture, while the provider row sends a real request to the fake server, so the
 * two can fail independently. Fixes and setCheck() work on rows that a run has made, so a run has
 * to come first.
 */
#include "health/AppNotifications.h"
#include "core/AppSupportDirectory.h"
#include "health/HealthCheckService.h"
#include "settings/KeychainHelper.h"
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
        // Connected before the run so that no row is missed. Only the first index of an insertion
        // is read, so rows inserted several at a time would leave names out of `appeared`.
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
        // The body is an empty JSON object rather than a real chat message: the row asks whether
        // the endpoint answers, not whether the model does.
        QCOMPARE(health.server.requests().first().body, QByteArray("{}"));
        // The detail shows only the beginning of the key.
        QCOMPARE(health.row(u"auth"_s)->detail, u"API key present (sk-test-...)"_s);
        QCOMPARE(toString(health.row(u"model"_s)->status), u"pass"_s);
        QVERIFY(health.row(u"model"_s)->detail.endsWith(u" responding"_s));
        // No boot images in a fresh data folder, and no bridge.
        QCOMPARE(health.row(u"vm_boot"_s)->detail, u"Missing vmlinuz and rootfs.img"_s);
        // Without a fix this gives an empty string, so a missing fix fails the comparison instead
        // of dereferencing an empty optional.
        QCOMPARE(health.row(u"vm_boot"_s)->fix ? toString(*health.row(u"vm_boot"_s)->fix) : QString(), u"installAssets"_s);
        QCOMPARE(health.row(u"vm_state"_s)->detail, u"LinuxBridge not initialized"_s);
        QCOMPARE(toString(health.row(u"vm_shared"_s)->status), u"pass"_s);
        // arg() replaces both %1 with the same number: with 12 default apps the text would be
        // "12/12 built-in apps enabled".
        QCOMPARE(health.row(u"apps"_s)->detail,
                 u"%1/%1 built-in apps enabled"_s.arg(TovimbleSettings::defaultEnabledAppIDs().size()));
        QCOMPARE(health.row(u"plugins"_s)->detail, u"PluginManager not available"_s);
        QVERIFY(health.row(u"storage"_s)->detail.startsWith(u"Using 0 MB at "_s));
        // useServer() edits the settings in memory and does not call save(), and the row finds no
        // file.
        QCOMPARE(health.row(u"settings_file"_s)->detail, u"No settings file (using defaults)"_s);
        QCOMPARE(health.row(u"perms"_s)->detail, u"Auto mode — agent acts freely"_s);
        // The one failure is the missing boot images. The absent bridge and plugin manager do not
        // count as failures.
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
};

TOVIMBLE_TEST(HealthCheckServiceTest)
#include "HealthCheckServiceTest.moc"
