#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/terminal/VMTerminalApp.h"

#include <QTest>

namespace {

ToolCall toolCall(const QString& name, ToolValueObject arguments = {})
{
    return ToolCall{QStringLiteral("id"), name, std::move(arguments)};
}

ToolValue text(const char* value)
{
    return ToolValue::string(QString::fromUtf8(value));
}

QStringList lineTexts(const VMTerminalApp& app)
{
    QStringList texts;
    for (const auto& line : app.activeSession().outputLines)
        texts.append(line.text);
    return texts;
}

}  // namespace

// The Terminal app: its tabs, lines and history, its tools' answers, and
// each tab's own shell in the real guest.
class VMTerminalAppTest : public QObject {
    Q_OBJECT

private slots:
    void tabsStayWithinTheirLimitAndCloseToANeighbour()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        QCOMPARE(app.sessions().size(), 1);
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/root"));
        for (int i = 1; i < VMTerminalApp::maxSessions; ++i)
            QVERIFY(app.newSession(QStringLiteral("t%1").arg(i)));
        QCOMPARE(app.activeSessionIndex(), 7);
        QVERIFY(!app.newSession(QStringLiteral("ninth")));
        QCOMPARE(app.sessions().size(), 8);
        // Every tab has a shell of its own.
        QVERIFY(app.shell(app.sessions()[0].id) != app.shell(app.sessions()[1].id));

        app.switchSession(2);
        const QUuid fourth = app.sessions()[3].id;
        app.closeSession(app.sessions()[2].id);
        QCOMPARE(app.activeSessionID(), fourth);
        app.switchSession(int(app.sessions().size()) - 1);
        app.closeSession(app.activeSessionID());
        QCOMPARE(app.activeSessionIndex(), int(app.sessions().size()) - 1);
        const QUuid active = app.activeSessionID();
        app.closeSession(app.sessions()[0].id);
        QCOMPARE(app.activeSessionID(), active);
        while (app.sessions().size() > 1)
            app.closeSession(app.sessions().back().id);
        app.closeSession(app.sessions()[0].id);
        QCOMPARE(app.sessions().size(), 1);
    }

    void linesAndHistoryAreBounded()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        for (int i = 0; i <= VMTerminalApp::maxLines; ++i)
            app.appendLine(QString::number(i), VMTerminalApp::TerminalLine::Kind::output);
        QCOMPARE(app.activeSession().outputLines.size(), 500);
        QCOMPARE(app.activeSession().outputLines.front().text, QStringLiteral("1"));

        app.addToHistory(QStringLiteral("  ls \n"));
        app.addToHistory(QStringLiteral("ls"));
        QCOMPARE(app.activeSession().commandHistory, QStringList{QStringLiteral("ls")});
        app.addToHistory(QStringLiteral("pwd"));
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("pwd")));
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("ls")));
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("ls")));
        QCOMPARE(app.historyDown(), std::optional<QString>(QStringLiteral("pwd")));
        QCOMPARE(app.historyDown(), std::optional<QString>(QString()));
        QCOMPARE(app.historyDown(), std::nullopt);
        for (int i = 0; i < VMTerminalApp::maxHistorySize; ++i)
            app.addToHistory(QString::number(i));
        QCOMPARE(app.activeSession().commandHistory.size(), 500);
        QCOMPARE(app.activeSession().commandHistory.front(), QStringLiteral("0"));
    }

    void timeoutsAreClamped_data()
    {
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<int>("used");
        QTest::newRow("default") << qint64(-999) << 30;
        QTest::newRow("large") << qint64(1000) << 300;
        QTest::newRow("zero") << qint64(0) << 1;
        QTest::newRow("negative") << qint64(-5) << 1;
        QTest::newRow("in range") << qint64(60) << 60;
    }
    void timeoutsAreClamped()
    {
        QFETCH(qint64, requested);
        QFETCH(int, used);
        const std::optional<qint64> value = requested == -999 ? std::nullopt : std::optional<qint64>(requested);
        QCOMPARE(VMTerminalApp::clampTimeout(value), used);
    }

    void toolAnswersWithoutAGuest_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isError");
        QTest::newRow("run without command") << "terminal_run" << ToolValueObject{} << "Error: Missing command" << true;
        QTest::newRow("blocked")
            << "terminal_run" << ToolValueObject{{"command", text("rm -rf /")}}
            << "Error: Command blocked: Recursive force-delete of root filesystem. The VM protects against obviously "
               "destructive operations."
            << true;
        QTest::newRow("env key that is a command")
            << "terminal_env" << ToolValueObject{{"action", text("get")}, {"key", text("X; touch /tmp/pwned")}}
            << "Error: Invalid variable name: X; touch /tmp/pwned" << true;
        QTest::newRow("env set of a bad key")
            << "terminal_env" << ToolValueObject{{"action", text("set")}, {"key", text("A-B")}, {"value", text("1")}}
            << "Error: Invalid variable name: A-B" << true;
        QTest::newRow("env action in capitals")
            << "terminal_env" << ToolValueObject{{"action", text("GET")}}
            << "Error: Unknown env action: GET. Use 'get', 'set', or 'unset'." << true;
        QTest::newRow("read empty") << "terminal_read" << ToolValueObject{} << "(terminal empty)" << false;
        QTest::newRow("list") << "terminal_list_sessions" << ToolValueObject{}
                              << QStringLiteral("[0] bash (active) \u2014 /root") << false;
        QTest::newRow("switch out of range") << "terminal_switch_session"
                                             << ToolValueObject{{"index", ToolValue::number(5)}}
                                             << "Error: Invalid tab index 5. Valid range: 0-0" << true;
        QTest::newRow("switch to nothing") << "terminal_switch_session" << ToolValueObject{}
                                           << "Error: Provide either 'index' or 'name' to switch sessions." << true;
        QTest::newRow("new tab") << "terminal_new_session" << ToolValueObject{{"name", text("build")}}
                                 << "Created new tab [1] 'build'" << false;
        QTest::newRow("unknown") << "terminal_dance" << ToolValueObject{} << "Error: Unknown terminal tool" << true;
    }
    void toolAnswersWithoutAGuest()
    {
        QFETCH(QString, tool);
        QFETCH(ToolValueObject, arguments);
        QFETCH(QString, expected);
        QFETCH(bool, isError);
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        const ToolResultPayload payload = awaitTask(app.execute(toolCall(tool, arguments), CancelToken()));
        QCOMPARE(payload.content, expected);
        QCOMPARE(payload.isError, isError);
        if (tool == QLatin1String("terminal_run") && isError && expected.contains(QLatin1String("blocked"))) {
            QCOMPARE(lineTexts(app), QStringList{QStringLiteral("Command blocked: Recursive force-delete of root filesystem")});
            QVERIFY(app.activeSession().commandHistory.isEmpty());
        }
    }

    void readAndLabels()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        for (const char* line : {"a", "b", "c"})
            awaitTask(app.execute(toolCall(QStringLiteral("terminal_echo"), {{"text", text(line)}}), CancelToken()));
        const ToolResultPayload read =
            awaitTask(app.execute(toolCall(QStringLiteral("terminal_read"), {{"lines", ToolValue::number(2)}}), CancelToken()));
        QCOMPARE(read.content, QStringLiteral("b\nc"));
        QCOMPARE(app.displayLabel(toolCall(QStringLiteral("terminal_env"), {{"action", text("set")}})),
                 QStringLiteral("env set "));
        QCOMPARE(app.displayLabel(toolCall(QStringLiteral("terminal_run"), {{"command", text("ls")}})),
                 QStringLiteral("Run: ls"));
    }

    void eachTabKeepsItsOwnDirectoryAndEnvironment()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMTerminalApp app(&guest->state(), &guest->bridge());
        auto run = [&app](const QString& name, ToolValueObject arguments) {
            return awaitTask(app.execute(toolCall(name, std::move(arguments)), CancelToken()), 60000);
        };
        ToolResultPayload result = run(QStringLiteral("terminal_cd"), {{"path", text("/tmp")}});
        QCOMPARE(result.content, QStringLiteral("Changed directory to: /tmp"));
        run(QStringLiteral("terminal_env"), {{"action", text("set")}, {"key", text("FOO")}, {"value", text("it's bar")}});
        result = run(QStringLiteral("terminal_env"), {{"action", text("get")}, {"key", text("FOO")}});
        QCOMPARE(result.content, QStringLiteral("FOO=it's bar"));

        QVERIFY(app.newSession(QStringLiteral("second")));
        result = run(QStringLiteral("terminal_run"), {{"command", text("pwd; echo \"[$FOO]\"")}});
        QCOMPARE(result.content, QStringLiteral("/root\n[]"));

        app.switchSession(0);
        // A time-out of zero still lets a quick command finish.
        result = run(QStringLiteral("terminal_run"), {{"command", text("pwd; echo \"[$FOO]\"")}, {"timeout", ToolValue::number(0)}});
        QCOMPARE(result.content, QStringLiteral("/tmp\n[it's bar]"));
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/tmp"));

        result = run(QStringLiteral("terminal_run"), {{"command", text("false")}});
        QVERIFY(result.isError);
        QCOMPARE(result.content, QStringLiteral("Exit 1:\n"));

        result = run(QStringLiteral("terminal_cd"), {{"path", text("/no/such/dir")}});
        QVERIFY(result.isError);
        QCOMPARE(result.content, QStringLiteral("Error: Failed to change directory to: /no/such/dir"));
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/tmp"));
    }
};

TOVIMBLE_TEST(VMTerminalAppTest)
#include "VMTerminalAppTest.moc"
