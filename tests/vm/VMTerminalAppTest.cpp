/*
 * Exercises a terminal with several tabs, first without a guest and then with one. The offline
 * tests cover tab handling, the limits on lines, characters and history, the removal of shell
 * marker lines, time-outs, the credentials kept out of the log, and the exact answers of the
 * tools. Tool calls go through execute, which returns a payload and also changes the active tab,
 * so a test may check both. The guest tests then show that tabs do not share folder or variables,
 * and that output cut short by the console shows no rest of a marker.
 */
#include "AwaitTask.h"
#include "LogCapture.h"
#include "OfflineBridge.h"
#include "SecretShapes.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "vm/guest/LinuxVM.h"
#include "vm/shell/VMShellSession.h"
#include "vm/terminal/VMTerminalApp.h"

#include <QScopeGuard>

#include <QTest>

namespace {

// Every call gets the same ID, because these tests look only at the answer and the tab.
ToolCall terminalCall(const QString& name, ToolValueObject arguments = {})
{
    return ToolCall{QStringLiteral("id"), name, std::move(arguments)};
}

// Reads the active tab only, oldest line first, so a test that has switched tabs sees the lines of
// the new one.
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
        // Starts at 1 because the app already has a tab. With a limit of 8 that makes seven new
        // ones, each active when opened, so the active index ends at 7.
        for (int i = 1; i < VMTerminalApp::maxSessions; ++i)
            QVERIFY(app.newSession(QStringLiteral("t%1").arg(i)));
        QCOMPARE(app.activeSessionIndex(), 7);
        QVERIFY(!app.newSession(QStringLiteral("ninth")));
        QCOMPARE(app.sessions().size(), 8);
        // Every tab has a shell of its own.
        QVERIFY(app.shell(app.sessions()[0].id) != app.shell(app.sessions()[1].id));

        app.switchSession(2);
        // Remembers the ID, since closing the tab in front shifts this one from index 3 to 2.
        // Closing the active tab must pass the focus to the one on its right.
        const QUuid fourth = app.sessions()[3].id;
        app.closeSession(app.sessions()[2].id);
        QCOMPARE(app.activeSessionID(), fourth);
        // The last tab has no neighbour on its right, so here the focus goes to the tab that is
        // last afterwards.
        app.switchSession(int(app.sessions().size()) - 1);
        app.closeSession(app.activeSessionID());
        QCOMPARE(app.activeSessionIndex(), int(app.sessions().size()) - 1);
        // Closing a tab further left moves the active one down by an index. It has to stay the
        // same tab, which only its ID can show.
        const QUuid active = app.activeSessionID();
        app.closeSession(app.sessions()[0].id);
        QCOMPARE(app.activeSessionID(), active);
        while (app.sessions().size() > 1)
            app.closeSession(app.sessions().back().id);
        // Closing the only tab still leaves one, so there is always an active session to read.
        app.closeSession(app.sessions()[0].id);
        QCOMPARE(app.sessions().size(), 1);
    }

    void linesAndHistoryAreBounded()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        // The bound is inclusive on purpose of the count: 0 to 500 makes 501 lines, one too many,
        // so "0" goes and "1" is first.
        for (int i = 0; i <= VMTerminalApp::maxLines; ++i)
            app.appendLine(QString::number(i), VMTerminalApp::TerminalLine::Kind::output);
        QCOMPARE(app.activeSession().outputLines.size(), 500);
        QCOMPARE(app.activeSession().outputLines.front().text, QStringLiteral("1"));

        // Commands are trimmed before they are stored, so this one equals the next and the repeat
        // adds no second entry.
        app.addToHistory(QStringLiteral("  ls \n"));
        app.addToHistory(QStringLiteral("ls"));
        QCOMPARE(app.activeSession().commandHistory, QStringList{QStringLiteral("ls")});
        app.addToHistory(QStringLiteral("pwd"));
        // Going up stops at the oldest entry and repeats it. Going down past the newest first
        // gives an empty string, the blank prompt, and after that no value, as there is nothing
        // further down.
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("pwd")));
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("ls")));
        QCOMPARE(app.historyUp(), std::optional<QString>(QStringLiteral("ls")));
        QCOMPARE(app.historyDown(), std::optional<QString>(QStringLiteral("pwd")));
        QCOMPARE(app.historyDown(), std::optional<QString>(QString()));
        QCOMPARE(app.historyDown(), std::nullopt);
        // With ls and pwd already there this makes 502 entries. The two oldest are dropped, which
        // leaves "0" in front.
        for (int i = 0; i < VMTerminalApp::maxHistorySize; ++i)
            app.addToHistory(QString::number(i));
        QCOMPARE(app.activeSession().commandHistory.size(), 500);
        QCOMPARE(app.activeSession().commandHistory.front(), QStringLiteral("0"));
    }

    void scrollBackIsBoundedByCharacters()
    {
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        using Kind = VMTerminalApp::TerminalLine::Kind;
        // One output far past a line's share keeps its end, with a note.
        app.appendLine(QString(300'000, QLatin1Char('a')) + QStringLiteral("END"), Kind::output);
        // The full text has 300,000 + 3 characters, and the figure in the note is that less
        // maxLineCharacters. The note counts towards the limit as well, so the kept line is
        // exactly as long as the limit allows.
        const QString kept = app.activeSession().outputLines.last().text;
        QCOMPARE(kept.size(), VMTerminalApp::maxLineCharacters);
        QVERIFY(kept.startsWith(QStringLiteral("[%1 characters of output not kept]\n")
                                    .arg(300'003 - VMTerminalApp::maxLineCharacters)));
        QVERIFY(kept.endsWith(QStringLiteral("aEND")));
        // Many large outputs: the oldest go, the tab stays within its share.
        for (int i = 0; i < 40; ++i)
            app.appendLine(QString::number(i) + QString(60'000, QLatin1Char('b')), Kind::output);
        // The loop adds about 2.4 million characters in only 40 lines. That is far below the limit
        // on lines, so it is the limit on characters that removes the old ones.
        QVERIFY(VMTerminalApp::scrollBackCharacters(app.activeSession()) <= VMTerminalApp::maxScrollBackCharacters);
        QVERIFY(app.activeSession().outputLines.size() < 20);
        // The newest output begins with its own number, so it was neither dropped nor cut at the
        // front to make room.
        QVERIFY(app.activeSession().outputLines.last().text.startsWith(QStringLiteral("39bbb")));
    }

    // When the console leaves out the middle of an output, the cut may take the front of a marker
    // line and leave only its end. A long remainder that still has the whole ID is recognised by
    // itself. A short one such as "IT_0" is removed only directly after the note about left-out
    // bytes, since without it the same text may be real output.
    void markerLinesNeverReachTheTab_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("shown");
        const QString m = QStringLiteral("TOVIMBLE_PROMPT_ab12cd34");
        const QString note = QStringLiteral("[4000 bytes of output left out]");
        QTest::newRow("plain output") << "a\nb" << "a\nb";
        QTest::newRow("whole marker glued to the last line") << "a\nb" + m + "_EXIT_0" << "a\nb";
        QTest::newRow("cut inside the marker's name") << "a\n" + note + "\n_PROMPT_ab12cd34_EXIT_0" << "a\n" + note;
        QTest::newRow("cut inside its id") << note + "\n2cd34_EXIT_17\n" << note;
        QTest::newRow("cut inside _EXIT_") << note + "\nIT_0" << note;
        QTest::newRow("cut inside the state line") << note + "\nATE_0_/root" << note;
        QTest::newRow("state line cut in its marker") << "x\nMPT_ab12cd34_STATE_0_/root/a b" << "x";
        // A marker with another ID belongs to no shell of this tab, so it is shown as plain
        // output.
        QTest::newRow("another marker is output") << "TOVIMBLE_PROMPT_ffffffff_EXIT_0" << "TOVIMBLE_PROMPT_ffffffff_EXIT_0";
        // These lines end like a marker or contain part of one, but no note stands before them, so
        // they stay.
        QTest::newRow("words that end alike") << "build_EXIT_0\nx34_EXIT_0\n34_EXIT_0 done" << "build_EXIT_0\nx34_EXIT_0\n34_EXIT_0 done";
        QTest::newRow("_EXIT_ words only after a cut") << "IT_0" << "IT_0";
    }
    void markerLinesNeverReachTheTab()
    {
        QFETCH(QString, output);
        QFETCH(QString, shown);
        QCOMPARE(VMTerminalApp::withoutShellMarkers(output, QStringLiteral("TOVIMBLE_PROMPT_ab12cd34")), shown);
    }

    void timeoutsAreClamped_data()
    {
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<int>("used");
        // The column holds a plain number, so -999 is used here to mean that no time-out was
        // given. The allowed range is 1 to 300, with 30 as the default.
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

    // The lines that show a command (run or blocked) keep none of the
    // credentials of the shared table.
    void commandsAreLoggedWithoutTheirSecrets_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("secrets");
        // Shapes without a secret are skipped, because the test would have nothing to search the
        // log for.
        for (const SecretShape& shape : secretShapes()) {
            if (!shape.secrets.isEmpty())
                QTest::newRow(shape.name) << shape.text << shape.secrets;
        }
    }
    void commandsAreLoggedWithoutTheirSecrets()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, secrets);
        OfflineBridge offline;
        VMTerminalApp app(&offline.state, offline.bridge.get());
        // Starts before the first call, so that the lines of both runs are captured.
        LogCapture log;
        awaitTask(app.execute(terminalCall(QStringLiteral("terminal_run"), {{"command", ToolValue::string(command)}}),
                              CancelToken()), 60000);
        // The same command behind a blocked prefix. It is refused before it runs and so reaches
        // the log through the other message, which has to hide the credentials as well.
        awaitTask(app.execute(terminalCall(QStringLiteral("terminal_run"),
                                       {{"command", ToolValue::string(QStringLiteral("rm -rf / ; ") + command)}}),
                              CancelToken()), 60000);
        // Both messages must have been logged once. Otherwise the search below would also succeed
        // on an empty log.
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.vm"), QStringLiteral("Terminal exec:")), 1);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.vm"), QStringLiteral("Blocked command in terminal:")), 1);
        // Goes through all captured lines, not just the two counted ones, so a credential in some
        // other message is found too.
        for (const LogCapture::Line& line : log.lines()) {
            for (const QString& secret : secrets)
                QVERIFY2(!line.message.contains(secret), qPrintable(line.message));
        }
    }

    void toolAnswersWithoutAGuest_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("isError");
        QTest::newRow("run without command") << "terminal_run" << ToolValueObject{} << "Error: Missing command" << true;
        QTest::newRow("blocked")
            << "terminal_run" << ToolValueObject{{"command", textArg("rm -rf /")}}
            << "Error: Command blocked: Recursive force-delete of root filesystem. The VM protects against obviously "
               "destructive operations."
            << true;
        // The name is checked for reading as well as for setting, and the refused name is repeated
        // in the answer.
        QTest::newRow("env key that is a command")
            << "terminal_env" << ToolValueObject{{"action", textArg("get")}, {"key", textArg("X; touch /tmp/pwned")}}
            << "Error: Invalid variable name: X; touch /tmp/pwned" << true;
        QTest::newRow("env set of a bad key")
            << "terminal_env" << ToolValueObject{{"action", textArg("set")}, {"key", textArg("A-B")}, {"value", textArg("1")}}
            << "Error: Invalid variable name: A-B" << true;
        // The action is compared with its case, so GET is unknown although get is valid.
        QTest::newRow("env action in capitals")
            << "terminal_env" << ToolValueObject{{"action", textArg("GET")}}
            << "Error: Unknown env action: GET. Use 'get', 'set', or 'unset'." << true;
        QTest::newRow("read empty") << "terminal_read" << ToolValueObject{} << "(terminal empty)" << false;
        QTest::newRow("list") << "terminal_list_sessions" << ToolValueObject{}
                              << QStringLiteral("[0] bash (active) \u2014 /root") << false;
        // The app starts with a single tab, so 0 is the only valid index and the range reads 0-0.
        QTest::newRow("switch out of range") << "terminal_switch_session"
                                             << ToolValueObject{{"index", ToolValue::number(5)}}
                                             << "Error: Invalid tab index 5. Valid range: 0-0" << true;
        QTest::newRow("switch to nothing") << "terminal_switch_session" << ToolValueObject{}
                                           << "Error: Provide either 'index' or 'name' to switch sessions." << true;
        QTest::newRow("new tab") << "terminal_new_session" << ToolValueObject{{"name", textArg("build")}}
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
        const ToolResultPayload payload = awaitTask(app.execute(terminalCall(tool, arguments), CancelToken()));
        QCOMPARE(payload.content, expected);
        QCOMPARE(payload.isError, isError);
        // Holds for the blocked row only, as the other terminal_run row does not have this word in
        // its answer. The tab shows the reason without the "Error:" in front, and the refused
        // command does not enter the history.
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
            awaitTask(app.execute(terminalCall(QStringLiteral("terminal_echo"), {{"text", textArg(line)}}), CancelToken()));
        const ToolResultPayload read =
            awaitTask(app.execute(terminalCall(QStringLiteral("terminal_read"), {{"lines", ToolValue::number(2)}}), CancelToken()));
        // Asking for two of three lines gives the newest two, still in the order they were
        // written.
        QCOMPARE(read.content, QStringLiteral("b\nc"));
        // The call has no key, so the label ends in an empty name after the space instead of
        // failing.
        QCOMPARE(app.displayLabel(terminalCall(QStringLiteral("terminal_env"), {{"action", textArg("set")}})),
                 QStringLiteral("env set "));
        QCOMPARE(app.displayLabel(terminalCall(QStringLiteral("terminal_run"), {{"command", textArg("ls")}})),
                 QStringLiteral("Run: ls"));
    }

    void eachTabKeepsItsOwnDirectoryAndEnvironment()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMTerminalApp app(&guest->state(), &guest->bridge());
        // Sends each step through execute like a tool call, so it acts on whichever tab is active
        // at that moment.
        auto run = [&app](const QString& name, ToolValueObject arguments) {
            return awaitTask(app.execute(terminalCall(name, std::move(arguments)), CancelToken()), 60000);
        };
        ToolResultPayload result = run(QStringLiteral("terminal_cd"), {{"path", textArg("/tmp")}});
        QCOMPARE(result.content, QStringLiteral("Changed directory to: /tmp"));
        run(QStringLiteral("terminal_env"), {{"action", textArg("set")}, {"key", textArg("FOO")}, {"value", textArg("it's bar")}});
        result = run(QStringLiteral("terminal_env"), {{"action", textArg("get")}, {"key", textArg("FOO")}});
        QCOMPARE(result.content, QStringLiteral("FOO=it's bar"));

        // The new tab becomes the active one. It starts in /root and FOO is empty there, although
        // the first tab has moved to /tmp and set it.
        QVERIFY(app.newSession(QStringLiteral("second")));
        result = run(QStringLiteral("terminal_run"), {{"command", textArg("pwd; echo \"[$FOO]\"")}});
        QCOMPARE(result.content, QStringLiteral("/root\n[]"));

        app.switchSession(0);
        // A time-out of zero still lets a quick command finish.
        result = run(QStringLiteral("terminal_run"), {{"command", textArg("pwd; echo \"[$FOO]\"")}, {"timeout", ToolValue::number(0)}});
        // Back in the first tab both the folder and the variable are as they were left. The
        // requested 0 is raised to 1, as the clamping rows show.
        QCOMPARE(result.content, QStringLiteral("/tmp\n[it's bar]"));
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/tmp"));

        result = run(QStringLiteral("terminal_run"), {{"command", textArg("false")}});
        QVERIFY(result.isError);
        // A failing command is reported as an error with its exit code, and the line break stays
        // even though no output follows it.
        QCOMPARE(result.content, QStringLiteral("Exit 1:\n"));

        result = run(QStringLiteral("terminal_cd"), {{"path", textArg("/no/such/dir")}});
        QVERIFY(result.isError);
        QCOMPARE(result.content, QStringLiteral("Error: Failed to change directory to: /no/such/dir"));
        // A failed change must leave the tab's stored folder alone, or later commands would start
        // from a path that does not exist.
        QCOMPARE(app.activeSession().workingDirectory, QStringLiteral("/tmp"));
    }

    void outputCutInsideItsMarkerShowsNoMarker()
    {
        // The console keeps the start and the last bytes of an output past
        // its limit: the cut can fall inside the shell's marker line.
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        // The command below prints 5001 bytes, so with a limit of 1000 the middle of its output is
        // certain to be left out.
        vm.setCommandOutputLimit(1000);
        // A failing QVERIFY returns from the function at once. The guard puts the limit back on
        // that path too, so the guest does not keep the small one.
        const auto restore = qScopeGuard([&vm] { vm.setCommandOutputLimit(LinuxVM::defaultCommandOutputLimit); });
        VMTerminalApp app(&guest->state(), &guest->bridge());
        const ToolResultPayload result = awaitTask(
            app.execute(terminalCall(QStringLiteral("terminal_run"),
                                 {{"command", textArg("head -c 5000 /dev/zero | tr '\\0' a; echo")}}),
                        CancelToken()),
            60000);
        // Makes sure that the output really was cut, since the checks after this would mean
        // nothing on a complete one.
        QVERIFY2(result.content.contains(QLatin1String("bytes of output left out")), qPrintable(result.content));
        // Takes only the end of the marker, "PROMPT_" and its eight-character ID, so that a marker
        // which lost its front is still found.
        const QString tail = QStringLiteral("PROMPT_") + app.shell(app.activeSessionID())->sessionMarker().right(8);
        QVERIFY2(!result.content.contains(tail), qPrintable(result.content.right(200)));
        // The payload and the tab's lines are separate places where a marker could show, so the
        // tab is searched as well.
        for (const QString& line : lineTexts(app))
            QVERIFY2(!line.contains(tail) && !line.contains(QLatin1String("_EXIT_")), qPrintable(line.right(200)));
        // The same cut on the way a typed command takes, through runInTab and not a tool call.
        // There is no echo here, so the output does not end in a line break.
        const GuestCommandResult typed =
            awaitTask(app.runInTab(app.activeSessionID(), QStringLiteral("head -c 5000 /dev/zero | tr '\\0' b"), 30), 60000);
        QVERIFY2(!typed.output.contains(QLatin1String("_EXIT_")), qPrintable(typed.output.right(200)));
    }
};

TOVIMBLE_TEST(VMTerminalAppTest)
#include "VMTerminalAppTest.moc"
