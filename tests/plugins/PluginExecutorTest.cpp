#include "tools/mcp/PluginExecutor.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "PluginTestSupport.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <signal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The description of the PluginError the task throws; empty when it does
// not throw one.
template <class T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const PluginError& error) {
        return error.message();
    }
    return QString();
}

} // namespace

class PluginExecutorTest : public QObject {
    Q_OBJECT

private slots:
    void packageIDs_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("valid");
        QTest::newRow("name") << u"name"_s << true;
        QTest::newRow("scoped") << u"@scope/name"_s << true;
        QTest::newRow("version") << u"name@1.0.0"_s << true;
        QTest::newRow("scoped range") << u"@scope/name@^2.1"_s << true;
        QTest::newRow("spaces around") << u"  name  "_s << true;
        QTest::newRow("empty") << u""_s << false;
        QTest::newRow("space") << u"a b"_s << false;
        QTest::newRow("semicolon") << u"name;rm"_s << false;
        QTest::newRow("parent") << u"../x"_s << false;
        QTest::newRow("two dots") << u"a..b"_s << false;
        QTest::newRow("comparison") << u"name@>=1.0"_s << false;
        QTest::newRow("dollar") << u"$(id)"_s << false;
    }
    void packageIDs()
    {
        QFETCH(QString, id);
        QFETCH(bool, valid);
        QCOMPARE(PluginExecutor::isValidPackageID(id), valid);
    }

    // Only the allow-listed variables of the app reach a child, then the
    // plug-in's own keys over them.
    void childEnvironmentIsAllowListed()
    {
        QProcessEnvironment own;
        own.insert(u"PATH"_s, u"/bin"_s);
        own.insert(u"HOME"_s, u"/home/x"_s);
        own.insert(u"OPENAI_API_KEY"_s, u"sk-secret"_s);
        own.insert(u"GITHUB_PERSONAL_ACCESS_TOKEN"_s, u"other plug-in's"_s);
        const QProcessEnvironment child =
                PluginExecutor::childEnvironment({{u"NOTION_API_KEY"_s, u"n"_s}, {u"HOME"_s, u"/own"_s}}, own);
        QCOMPARE(child.keys(), (QStringList{u"HOME"_s, u"NOTION_API_KEY"_s, u"PATH"_s}));
        QCOMPARE(child.value(u"HOME"_s), u"/own"_s);
    }

    // An installed package runs from the prefix with node; anything else,
    // or a pinned version the prefix does not hold, goes through npx.
    void launcherPrefersThePrefix()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        const PluginExecutor::LaunchCommand local = executor.launchCommand(u"tovimble-fake-mcp"_s);
        QVERIFY(local.fromPrefix);
        QCOMPARE(local.arguments.first(), u"node"_s);
        QVERIFY(local.arguments.last().endsWith(u"/server.js"_s));
        QVERIFY(!executor.launchCommand(u"tovimble-fake-mcp@9.9.9"_s).fromPrefix);
        const PluginExecutor::LaunchCommand remote = executor.launchCommand(u"@scope/absent"_s);
        QCOMPARE(remote.program, u"/usr/bin/env"_s);
        QCOMPARE(remote.arguments, (QStringList{u"npx"_s, u"-y"_s, u"@scope/absent"_s}));
    }

    // A plug-in started while the keyring is still read is started only
    // once its secrets are known: no child, and with it nothing of its
    // environment or calls, before; then it starts and answers.
    void aPlugInStartsOnceTheSecretsAreKnown()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        HeldKeyringReading reading(u"curlew-fennel-bracket-moraine"_s);
        QVERIFY(reading.saved());
        QCoro::Task<PluginSession> launching = executor.launch(fakeManifest(u"held"_s), fakeMode(u"normal"_s));
        QVERIFY(executor.findChildren<QProcess*>().isEmpty());
        QVERIFY(!launching.isReady());
        reading.finish();
        const PluginSession session = awaitTask(std::move(launching));
        QVERIFY(!session.tools.isEmpty());
        QCOMPARE(executor.findChildren<QProcess*>().size(), 1);
    }

    void handshakeListsToolsAndCallsAnswer()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        const PluginSession session = awaitTask(executor.launch(fakeManifest(u"fake"_s), fakeMode(u"normal"_s)));
        QCOMPARE(session.tools.size(), 6);
        QCOMPARE(session.tools.first().name, u"echo"_s);
        QVERIFY(session.tools.first().inputSchema.has_value());
        QVERIFY(!session.tools.at(1).inputSchema.has_value());
        // initialize 1, tools/list 2: the call is 3.
        QCOMPARE(executor.lastRequestID(), 2);
        const PluginToolOutcome echoed =
                awaitTask(executor.callTool(u"fake"_s, u"echo"_s, QJsonObject{{u"text"_s, u"hi"_s}}));
        QCOMPARE(echoed, (PluginToolOutcome{u"echo: hi"_s, false}));
        QCOMPARE(executor.lastRequestID(), 3);
        // A failure the server reports inside its result stays a failure.
        QCOMPARE(awaitTask(executor.callTool(u"fake"_s, u"fail"_s, {})),
                 (PluginToolOutcome{u"it went wrong"_s, true}));
        QCOMPARE(failureOf(executor.callTool(u"fake"_s, u"nosuch"_s, {})), u"Plugin RPC error: Unknown tool nosuch"_s);
        QCOMPARE(failureOf(executor.callTool(u"other"_s, u"echo"_s, {})), u"Plugin 'other' is not running"_s);
        // A second launch of the id gives the same session, no new child.
        const PluginSession again = awaitTask(executor.launch(fakeManifest(u"fake"_s), fakeMode(u"exit"_s)));
        QCOMPARE(again.tools.size(), 6);
    }

    // Banners, broken JSON, bytes that are not UTF-8, notifications, the
    // server's own requests and replies to ids nobody asked are all passed
    // over; overlapping calls each get their own reply.
    void repliesAreMatchedByID()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        awaitTask(executor.launch(fakeManifest(u"noisy"_s), fakeMode(u"noisy"_s)));
        auto slow = executor.callTool(u"noisy"_s, u"slow"_s, QJsonObject{{u"ms"_s, 300}, {u"text"_s, u"slow one"_s}});
        auto fast = executor.callTool(u"noisy"_s, u"echo"_s, QJsonObject{{u"text"_s, u"fast one"_s}});
        QCOMPARE(awaitTask(std::move(fast)).text, u"echo: fast one"_s);
        QCOMPARE(awaitTask(std::move(slow)).text, u"slow one"_s);
    }

    // A server that floods its standard error still answers.
    void standardErrorIsDrained()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        awaitTask(executor.launch(fakeManifest(u"chatty"_s), fakeMode(u"chatty"_s)));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(awaitTask(executor.callTool(u"chatty"_s, u"echo"_s, QJsonObject{{u"text"_s, u"x"_s}})).text,
                     u"echo: x"_s);
    }

    // A child that dies fails the call waiting on it at once (not after the
    // time limit, ten minutes, long after the waits here give up), and its
    // session is withdrawn.
    void deathFailsPendingCallsAtOnce()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options(std::chrono::minutes(10)));
        awaitTask(executor.launch(fakeManifest(u"mortal"_s), fakeMode(u"normal"_s)));
        QSignalSpy ended(&executor, &PluginExecutor::sessionEnded);
        auto hanging = executor.callTool(u"mortal"_s, u"hang"_s, {});
        const QString failure = failureOf(executor.callTool(u"mortal"_s, u"die"_s, {}));
        QCOMPARE(failure, u"Plugin 'mortal' exited before answering (fake-mcp: dying on purpose)"_s);
        QCOMPARE(failureOf(std::move(hanging)), failure);
        QCOMPARE(ended.size(), 1);
        QVERIFY(!executor.session(u"mortal"_s));
        QCOMPARE(failureOf(executor.callTool(u"mortal"_s, u"echo"_s, {})), u"Plugin 'mortal' is not running"_s);
        // It can be started again.
        QCOMPARE(awaitTask(executor.launch(fakeManifest(u"mortal"_s), fakeMode(u"normal"_s))).tools.size(), 6);
    }

    // A stop gives the server its end in the background: the window does not
    // wait out one that ignores its input's end and a TERM. It is killed
    // then, and the executor's own end waits for it, so none outlives the app.
    void aStopLetsTheServerEndInTheBackground()
    {
        PackagePrefix prefix;
        qint64 pid = 0;
        {
            PluginExecutor executor(prefix.options());
            awaitTask(executor.launch(fakeManifest(u"stubborn"_s), fakeMode(u"stubborn"_s)));
            QCOMPARE(executor.findChildren<QProcess*>().size(), 1);
            pid = executor.findChildren<QProcess*>().first()->processId();
            executor.stop(u"stubborn"_s);
            QVERIFY(!executor.session(u"stubborn"_s));
            QVERIFY2(::kill(pid_t(pid), 0) == 0, "the stop waited for the server to end");
            QVERIFY(waitUntil([&] { return executor.findChildren<QProcess*>().isEmpty(); }, "the stopped server to be killed"));
            QVERIFY(::kill(pid_t(pid), 0) != 0);

            awaitTask(executor.launch(fakeManifest(u"stubborn"_s), fakeMode(u"stubborn"_s)));
            pid = executor.findChildren<QProcess*>().first()->processId();
            executor.stop(u"stubborn"_s);
            QVERIFY(::kill(pid_t(pid), 0) == 0);
        }
        QVERIFY2(::kill(pid_t(pid), 0) != 0, "a server outlived its executor");
    }

    // Start-up failures keep no session behind.
    void failedStartsKeepNothing_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("failure");
        // The limit is long where the child's own end is awaited (a loaded
        // machine can take seconds to start a process) and short where the
        // limit is what ends it.
        QTest::addColumn<int>("limitMs");
        QTest::newRow("exits at once") << u"exit"_s << u"Failed to start plugin: Process exited immediately"_s << 20000;
        QTest::newRow("dies in the handshake")
                << u"die-on-init"_s << u"Failed to start plugin: Process exited immediately"_s << 20000;
        QTest::newRow("never answers") << u"silent"_s << u"Plugin call timed out"_s << 3000;
    }
    void failedStartsKeepNothing()
    {
        QFETCH(QString, mode);
        QFETCH(QString, failure);
        QFETCH(int, limitMs);
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options(std::chrono::milliseconds(limitMs)));
        QCOMPARE(failureOf(executor.launch(fakeManifest(u"p"_s), fakeMode(mode))), failure);
        QVERIFY(!executor.session(u"p"_s));
        QVERIFY(executor.runningPluginIDs().isEmpty());
        // The next launch starts afresh rather than reusing a dead session.
        QCOMPARE(awaitTask(executor.launch(fakeManifest(u"p"_s), fakeMode(u"normal"_s))).tools.size(), 6);
    }

    void invalidPackageIsRefusedBeforeStarting()
    {
        PluginExecutor executor;
        PluginManifest manifest = fakeManifest(u"bad"_s);
        manifest.mcpPackageID = u"x; rm -rf /"_s;
        QCOMPARE(failureOf(executor.launch(manifest, {})),
                 u"Failed to start plugin: Invalid MCP package ID 'x; rm -rf /'. Only scoped npm packages "
                 u"(@scope/name) or simple package names (letters, numbers, hyphens, dots, underscores) are allowed."_s);
    }

    // A call whose caller gives up ends at once; the server goes on serving.
    void cancelledCallEnds()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options(std::chrono::minutes(10)));
        awaitTask(executor.launch(fakeManifest(u"c"_s), fakeMode(u"normal"_s)));
        // Given up once the call is on its way.
        const qint64 sent = executor.lastRequestID();
        const CancelToken cancel = CancelToken::create();
        QCoro::Task<PluginToolOutcome> calling = executor.callTool(u"c"_s, u"hang"_s, {}, cancel);
        QTRY_COMPARE(executor.lastRequestID(), sent + 1);
        cancel.cancel();
        QVERIFY_THROWS_EXCEPTION(OperationCancelledError, awaitTask(std::move(calling)));
        QCOMPARE(awaitTask(executor.callTool(u"c"_s, u"echo"_s, QJsonObject{{u"text"_s, u"on"_s}})).text, u"echo: on"_s);
    }

    // Two starts of one id at the same time share one child.
    void overlappingLaunchesShareOneChild()
    {
        PackagePrefix prefix;
        PluginExecutor executor(prefix.options());
        auto first = executor.launch(fakeManifest(u"twice"_s), fakeMode(u"normal"_s));
        auto second = executor.launch(fakeManifest(u"twice"_s), fakeMode(u"normal"_s));
        awaitTask(std::move(second));
        awaitTask(std::move(first));
        QCOMPARE(executor.runningPluginIDs(), QStringList{u"twice"_s});
        const QString env = awaitTask(executor.callTool(u"twice"_s, u"env"_s, {})).text;
        QVERIFY(env.contains(u"FAKE_MCP_MODE"_s));
    }

    // The reference server: tools, an answer, a reported failure, and an
    // environment that holds no credentials of the app.
    void realEverythingServer()
    {
        PackagePrefix prefix;
        REQUIRE_REAL_SERVERS(prefix);
        qputenv("TOVIMBLE_TEST_APP_SECRET", "must-not-leak");
        PluginExecutor executor(prefix.options());
        PluginManifest manifest = fakeManifest(u"everything"_s, {u"PLUGIN_TOKEN"_s});
        manifest.mcpPackageID = u"@modelcontextprotocol/server-everything"_s;
        const PluginSession session = awaitTask(executor.launch(manifest, {{u"PLUGIN_TOKEN"_s, u"own"_s}}));
        QStringList names;
        for (const MCPToolDef& tool : session.tools)
            names.append(tool.name);
        QVERIFY2(names.contains(u"echo"_s) && names.contains(u"get-env"_s), qPrintable(names.join(u' ')));
        QCOMPARE(awaitTask(executor.callTool(u"everything"_s, u"echo"_s, QJsonObject{{u"message"_s, u"hi"_s}})),
                 (PluginToolOutcome{u"Echo: hi"_s, false}));
        QVERIFY(awaitTask(executor.callTool(u"everything"_s, u"echo"_s, {})).isError);
        const QJsonObject env =
                QJsonDocument::fromJson(awaitTask(executor.callTool(u"everything"_s, u"get-env"_s, {})).text.toUtf8())
                        .object();
        QCOMPARE(env.value("PLUGIN_TOKEN"_L1).toString(), u"own"_s);
        QVERIFY(!env.contains("TOVIMBLE_TEST_APP_SECRET"_L1));
        for (const QString& key : env.keys())
            QVERIFY2(key == "PLUGIN_TOKEN"_L1 || PluginExecutor::inheritedVariables().contains(key), qPrintable(key));
        qunsetenv("TOVIMBLE_TEST_APP_SECRET");
    }
};

TOVIMBLE_TEST(PluginExecutorTest)
#include "PluginExecutorTest.moc"
