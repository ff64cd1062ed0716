/*
 * Checks a persistent shell session in two ways. The first tests build a session on an offline
 * bridge and look at its text work: the command line and its arguments, variable names, parsed
 * output, and which commands count as directory changes. The last two need a running guest. They
 * send commands through the bridge's own session, while the bridge's plain exec plays a second
 * caller who changes folders and files behind its back. Each step there builds on the folder the
 * step before left, and both tests end with the session in /root.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "OfflineBridge.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/shell/VMShellSession.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// The persistent shell session: its line, its parse, and its state in the
// real guest.
class VMShellSessionTest : public QObject {
    Q_OBJECT

private:
    // The order of the members matters. The session is built from *offline.bridge, so the bridge
    // has to come first, and since C++ destroys members in reverse, the session is gone before the
    // bridge it refers to.
    struct Offline {
        OfflineBridge offline;
        VMShellSession session{*offline.bridge};
    };

private slots:
    void theLineReappliesDirectoryAndEnvironment()
    {
        Offline offline;
        VMShellSession& session = offline.session;
        QVERIFY(QRegularExpression(QStringLiteral("^TOVIMBLE_PROMPT_[0-9A-F]{8}$")).match(session.sessionMarker()).hasMatch());
        // The value holds a single quote and a dollar sign, two characters a shell would act on if
        // the value were pasted into the line as it is.
        QVERIFY(session.setEnvironmentVariable(QStringLiteral("GREETING"), QStringLiteral("it's $HOME")));
        // The command gets lines of its own inside a brace group. The line break before the
        // closing brace ends a trailing # comment in the command, which would otherwise swallow
        // the brace, and 4>&- closes descriptor 4 for everything in the group.
        const QString line = session.buildCommandLine(QStringLiteral("ls -la"));
        // The command is the line's only outside text; folder and
        // variables go as arguments.
        QVERIFY2(line.contains(QStringLiteral("\n{ ls -la\n} 4>&-\n")), qPrintable(line));
        QVERIFY(!line.contains(QLatin1String("GREETING")) && !line.contains(QLatin1String("/root")));
        // The folder comes first, then name and value in turn. The value is passed exactly as it
        // was set, with no quoting added, because an argument is not parsed by the shell again.
        QCOMPARE(session.commandArguments(), (QStringList{QStringLiteral("/root"), QStringLiteral("GREETING"), QStringLiteral("it's $HOME")}));
        Offline other;
        QVERIFY(other.session.sessionMarker() != session.sessionMarker());
    }

    // A name is a letter or underscore followed by letters, digits or underscores. The two rows
    // with line breaks need their own check: in a regular expression a closing $ also matches just
    // before a final line break, so such a pattern alone would let "X\n" through.
    void variableNamesMustBeShellNames_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("plain") << "PATH2" << true;
        QTest::newRow("underscore first") << "_x" << true;
        QTest::newRow("digit first") << "1A" << false;
        QTest::newRow("hyphen") << "A-B" << false;
        QTest::newRow("injection") << "X=1; touch /tmp/pwned #" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("trailing newline") << "X\n" << false;
        QTest::newRow("newline then command") << "X\ntouch /tmp/pwned" << false;
    }
    void variableNamesMustBeShellNames()
    {
        QFETCH(QString, key);
        QFETCH(bool, accepted);
        Offline offline;
        QCOMPARE(offline.session.setEnvironmentVariable(key, QStringLiteral("v")), accepted);
        // The stored variables are checked along with the answer, since a setter that returned
        // false but had already kept the name would still pass the line above.
        QCOMPARE(offline.session.environment().contains(key), accepted);
    }

    void outputIsTrimmedAndTheFolderComesFromTheState()
    {
        Offline offline;
        const QString marker = offline.session.sessionMarker();
        // Text and folder reach the parser separately. Only the blank end of the text is cut, so
        // the empty line between a and b stays. The folder keeps its line break, which is legal in
        // a Linux path.
        auto parsed = offline.session.parseOutput(QStringLiteral("a\n\nb\n\n  \n"), QByteArray("/tmp/my\ndir"));
        QCOMPARE(parsed.stdout_, QStringLiteral("a\n\nb"));
        QCOMPARE(parsed.directory, std::optional<QString>(QStringLiteral("/tmp/my\ndir")));

        // Text shaped like the old framing is output like any other.
        const QString forged = marker + QStringLiteral("_EXIT_0\n") + marker + QStringLiteral("_STATE_0_/etc");
        // With no state bytes there is no folder, although the text itself holds a _STATE_ line
        // that names /etc.
        parsed = offline.session.parseOutput(forged, QByteArray());
        QCOMPARE(parsed.stdout_, forged);
        QVERIFY(!parsed.directory.has_value());
    }

    // A cd counts where it would move the session's own shell: at the start, after && or after a
    // semicolon. As an argument of echo, or inside a subshell, it leaves the session's folder as
    // it was.
    void directoryChangesAreRecognised_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("change");
        QTest::newRow("cd") << "cd" << true;
        QTest::newRow("cd path") << "  cd /tmp " << true;
        QTest::newRow("after &&") << "make && cd build" << true;
        QTest::newRow("after ;") << "echo x; cd /tmp" << true;
        QTest::newRow("echo cd") << "echo cd" << false;
        QTest::newRow("subshell") << "(cd /tmp)" << false;
    }
    void directoryChangesAreRecognised()
    {
        QFETCH(QString, command);
        QFETCH(bool, change);
        QCOMPARE(VMShellSession::isDirectoryChange(command), change);
    }

    void theSessionKeepsItsDirectoryAndVariables()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMShellSession* session = guest->bridge().shellSession();
        QVERIFY(session);
        // The folder name has a quote and a space, so a path that is not carried over whole ends
        // up somewhere else or fails. It is made through exec, which leaves the session's own
        // folder alone.
        awaitTask(guest->bridge().exec(QStringLiteral("mkdir -p \"/tmp/it's here\""), 5));

        auto result = awaitTask(session->changeDirectory(QStringLiteral("/tmp/it's here")));
        QCOMPARE(result.exitCode, qint64(0));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/tmp/it's here"));

        // Another caller moves the shared console shell elsewhere.
        awaitTask(guest->bridge().exec(QStringLiteral("cd /"), 5));
        const LinuxBridge::SessionResult pwd = awaitTask(guest->bridge().execInSession(QStringLiteral("pwd"), 5));
        QCOMPARE(pwd.output, QStringLiteral("/tmp/it's here"));
        QCOMPARE(pwd.exitCode, 0);
        QCOMPARE(pwd.workingDirectory, QStringLiteral("/tmp/it's here"));

        // Single quote, dollar, backticks and double quotes in one value: any extra round of shell
        // expansion would change it. The printf '%s' prints it back without adding or interpreting
        // anything.
        QVERIFY(session->setEnvironmentVariable(QStringLiteral("TOVIMBLE_VALUE"), QStringLiteral("a'b $HOME `id` \"q\"")));
        QCOMPARE(awaitTask(session->execute(QStringLiteral("printf '%s' \"$TOVIMBLE_VALUE\""), 5)).stdout_,
                 QStringLiteral("a'b $HOME `id` \"q\""));
        session->unsetEnvironmentVariable(QStringLiteral("TOVIMBLE_VALUE"));

        // The command itself moves from "/tmp/it's here" up to /tmp. The result must report the
        // folder as it is after the command, not the one it started in.
        result = awaitTask(session->execute(QStringLiteral("cd .. && ls -d \"$PWD\""), 5));
        QCOMPARE(result.workingDirectory, QStringLiteral("/tmp"));
        QCOMPARE(result.stdout_, QStringLiteral("/tmp"));

        result = awaitTask(session->execute(QStringLiteral("false"), 5));
        QCOMPARE(result.exitCode, qint64(1));
        QCOMPARE(result.stdout_, QString());

        result = awaitTask(session->execute(QStringLiteral("printf 'no newline'"), 5));
        QCOMPARE(result.stdout_, QStringLiteral("no newline"));
        QCOMPARE(result.exitCode, qint64(0));

        // A failed change hands back the shell's own message and leaves the session where it was.
        result = awaitTask(session->changeDirectory(QStringLiteral("/does/not/exist")));
        QVERIFY(result.exitCode != 0);
        QVERIFY2(result.stdout_.contains(QLatin1String("No such file")), qPrintable(result.stdout_));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/tmp"));

        QVERIFY(!session->setEnvironmentVariable(QStringLiteral("X;touch /tmp/pwned;Y"), QStringLiteral("1")));
        // A name ending in a line break would end the export early and break
        // every later line of the session.
        QVERIFY(!session->setEnvironmentVariable(QStringLiteral("X\n"), QStringLiteral("1")));
        // An ordinary command still has to work after the two refused names, which shows that
        // neither got into what the session sends with every command.
        QCOMPARE(awaitTask(session->execute(QStringLiteral("echo still"), 5)).stdout_, QStringLiteral("still"));
        // Had any of the refused name been run as a command, this file would exist.
        QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("test -e /tmp/pwned && echo yes || echo no"), 5)).output,
                 QStringLiteral("no"));
        awaitTask(session->changeDirectory(QStringLiteral("/root")));
    }

    // A session folder that went away, or a folder whose name is not UTF-8,
    // never swallows a command without a word: the answer says what
    // happened, and the next command runs.
    void aLostFolderIsSaidAndTheNextCommandRuns()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMShellSession* session = guest->bridge().shellSession();
        QVERIFY(session);
        // The rm clears what an earlier run may have left, because a plain mkdir fails on a folder
        // that is already there.
        awaitTask(guest->bridge().exec(QStringLiteral("rm -rf /tmp/vanishing && mkdir /tmp/vanishing"), 5));
        QCOMPARE(awaitTask(session->changeDirectory(QStringLiteral("/tmp/vanishing"))).exitCode, qint64(0));
        // The folder is removed through exec, so the session still holds its path when the next
        // command starts.
        awaitTask(guest->bridge().exec(QStringLiteral("rmdir /tmp/vanishing"), 5));

        auto result = awaitTask(session->execute(QStringLiteral("touch /tmp/ran-anyway"), 5));
        // The touch would have returned 0. The 1 comes from the session, which gives up before
        // running the command and falls back to /root.
        QCOMPARE(result.exitCode, qint64(1));
        QCOMPARE(result.stdout_, QStringLiteral("The session's folder /tmp/vanishing cannot be entered any more; the command did "
                                                "not run. The session is now in /root."));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/root"));
        // Looks for the file itself, so that the message's claim that the command did not run is
        // proved and not just read.
        QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("test -e /tmp/ran-anyway && echo yes || echo no"), 5)).output,
                 QStringLiteral("no"));
        result = awaitTask(session->execute(QStringLiteral("echo next"), 5));
        QCOMPARE(result.stdout_, QStringLiteral("next"));
        QCOMPARE(result.exitCode, qint64(0));

        // A folder name of bytes that are no UTF-8: the session stays.
        result = awaitTask(session->execute(QStringLiteral("mkdir -p $'/tmp/bad\\xff' && cd $'/tmp/bad\\xff' && echo in"), 5));
        // The byte 0xff never occurs in UTF-8. The command did succeed, so its exit code stays 0
        // and its output "in" comes first, with the note in brackets added after it.
        QCOMPARE(result.exitCode, qint64(0));
        QVERIFY2(result.stdout_.startsWith(QLatin1String("in\n[The command ended in a folder whose name is not UTF-8 text")),
                 qPrintable(result.stdout_));
        QVERIFY2(result.stdout_.endsWith(QLatin1String("the session stays in /root.]")), qPrintable(result.stdout_));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/root"));
        // Asks the shell as well, since the stored folder and the one commands really run in have
        // to agree.
        result = awaitTask(session->execute(QStringLiteral("pwd"), 5));
        QCOMPARE(result.stdout_, QStringLiteral("/root"));
        awaitTask(guest->bridge().exec(QStringLiteral("rm -rf $'/tmp/bad\\xff'"), 5));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp. It has to come
// after the class, whose full definition it needs.
TOVIMBLE_TEST(VMShellSessionTest)
#include "VMShellSessionTest.moc"
