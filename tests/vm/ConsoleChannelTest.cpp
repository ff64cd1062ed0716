#include "VmTestGuest.h"
#include "TestRegistry.h"

#include "core/ShellQuote.h"
#include "vm/guest/LinuxVM.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include "AwaitTask.h"

// The console command channel against the real guest.
class ConsoleChannelTest : public QObject {
    Q_OBJECT

private:
    static GuestCommandResult run(LinuxVM& vm, const QString& command, int timeout = 10)
    {
        // Shown, as the person's commands are: their output reaches the console.
        return awaitTask(vm.runCommand(command, QStringList(), timeout, true));
    }

private slots:
    void commandsAnswerTheirOutputAndStatus_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("one line") << "echo hello" << "hello" << 0;
        QTest::newRow("nothing, status 1") << "false" << "" << 1;
        QTest::newRow("status 42") << "sh -c 'exit 42'" << "" << 42;
        QTest::newRow("trimmed, inner lines kept") << "printf '  \\n a\\n\\n b  \\n\\n'" << "a\n\n b" << 0;
        QTest::newRow("standard error joins") << "echo out; echo err >&2" << "out\nerr" << 0;
        QTest::newRow("several lines") << "echo one\necho two\nfalse" << "one\ntwo" << 1;
        QTest::newRow("stray quote is only a syntax error") << "echo 'unterminated" << "" << 2;
        QTest::newRow("stdin is empty") << "cat" << "" << 0;
        QTest::newRow("old markers are plain text")
            << "printf '<<EXIT:0>>\\n<<START>>\\n<<EXIT:abc:7>>\\n'; false" << "<<EXIT:0>>\n<<START>>\n<<EXIT:abc:7>>" << 1;
    }
    void commandsAnswerTheirOutputAndStatus()
    {
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult result = run(guest->vm(), command);
        if (QTest::currentDataTag() == QByteArray("stray quote is only a syntax error"))
            QVERIFY2(result.output.contains(QLatin1String("unexpected EOF")), qPrintable(result.output));
        else
            QCOMPARE(result.output, output);
        QCOMPARE(result.exitCode, exitCode);
    }

    void invalidUtf8LosesOnlyTheBadBytes()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("printf 'a\\377b \\303\\251\\n'"));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QStringLiteral("a\uFFFDb \u00E9"));
        QVERIFY(guest->vm().outputBuffer().contains(QStringLiteral("a\uFFFDb \u00E9")));
    }

    // 100 KB of two-byte characters arrive in many reads, some of them
    // ending inside a character: nothing is lost or replaced.
    void characterSplitAcrossReadsSurvive()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("yes \u00e9 | head -n 50000 | tr -d '\\n'"));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.output, QString(50000, QChar(0x00E9)));
        int pieces = 0;
        for (const QString& line : guest->vm().outputBuffer()) {
            if (line.startsWith(QChar(0x00E9))) {
                QCOMPARE(line, QString(line.size(), QChar(0x00E9)));
                ++pieces;
            }
        }
        QVERIFY(pieces > 0);
    }

    void longCommandLinesArriveWhole()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString word(60000, QLatin1Char('x'));
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("echo ") + word + QStringLiteral(" | wc -c"));
        QCOMPARE(result.output, QString::number(word.size() + 1));
    }

    void concurrentCallsRunInArrivalOrder()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        auto first = vm.runCommand(QStringLiteral("sleep 0.3; echo first"), 10);
        auto second = vm.runCommand(QStringLiteral("echo second"), 10);
        const GuestCommandResult a = awaitTask(std::move(first));
        const GuestCommandResult b = awaitTask(std::move(second));
        QCOMPARE(a.output, QStringLiteral("first"));
        QCOMPARE(b.output, QStringLiteral("second"));
    }

    // A command's limit counts from when it was asked, its wait behind the
    // one ahead of it included: one whose whole time passes in the queue
    // never starts, one that starts has what is left.
    void aQueuedCommandsLimitCountsFromWhenItWasAsked_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<bool>("starts");
        // The command ahead takes 3 s at least; the queued one's own run, 7 s.
        QTest::newRow("its whole time in the queue") << 2 << false;
        QTest::newRow("part of it in the queue") << 9 << true;
    }
    void aQueuedCommandsLimitCountsFromWhenItWasAsked()
    {
        QFETCH(int, limit);
        QFETCH(bool, starts);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QCOMPARE(run(vm, QStringLiteral("rm -f /root/queued-started")).exitCode, 0);
        auto ahead = vm.runCommand(QStringLiteral("sleep 3; echo ahead"), 30);
        auto queued = vm.runCommand(QStringLiteral("touch /root/queued-started; sleep 7; echo finished"), limit);
        const GuestCommandResult result = awaitTask(std::move(queued));
        QCOMPARE(awaitTask(std::move(ahead)).output, QStringLiteral("ahead"));
        QCOMPARE(result.exitCode, -1);
        QVERIFY2(result.output.startsWith(QStringLiteral("Command timed out after %1s").arg(limit)), qPrintable(result.output));
        QCOMPARE(result.output.contains(QLatin1String("did not start")), !starts);
        QCOMPARE(run(vm, QStringLiteral("test -e /root/queued-started && echo started")).output.isEmpty(), !starts);
    }

    void aTimedOutCommandNeverAnswersForTheNext()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const GuestCommandResult late = run(vm, QStringLiteral("sleep 2.13; echo late"), 1);
        QCOMPARE(late.exitCode, -1);
        QCOMPARE(late.output, QStringLiteral("Command timed out after 1s"));
        const GuestCommandResult next = run(vm, QStringLiteral("echo next"));
        QCOMPARE(next.output, QStringLiteral("next"));
        QCOMPARE(next.exitCode, 0);
        // The interrupted sleep's echo never turns up later either: looked
        // for in every answer until its process is gone, and once more after.
        QString answers;
        QTRY_VERIFY_WITH_TIMEOUT(
            (answers += run(vm, QStringLiteral("pgrep -f 'sleep 2[.]13' || echo ended")).output + u'\n').endsWith(u"ended\n"),
            20000);
        QVERIFY2(!answers.contains(QLatin1String("late")), qPrintable(answers));
        QCOMPARE(run(vm, QStringLiteral("echo after")).output, QStringLiteral("after"));
    }

    void aTimedOutCommandReturnsItsPartialOutput()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("echo partial; sleep 5"), 1);
        QCOMPARE(result.exitCode, -1);
        QVERIFY2(result.output.startsWith(QLatin1String("partial")), qPrintable(result.output));
        QCOMPARE(run(guest->vm(), QStringLiteral("echo ok")).output, QStringLiteral("ok"));
    }

    void outputPastTheLimitIsLeftOutAndCounted()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        vm.setCommandOutputLimit(1000);
        const auto restore = qScopeGuard([&vm] { vm.setCommandOutputLimit(LinuxVM::defaultCommandOutputLimit); });

        // 5,000 letters, a newline, "END" and a newline: 5,005 bytes.
        const GuestCommandResult ended = run(vm, QStringLiteral("head -c 5000 /dev/zero | tr '\\0' a; echo; echo END"));
        QCOMPARE(ended.exitCode, 0);
        QVERIFY(ended.output.startsWith(QString(1000, QLatin1Char('a')) + QLatin1String("\n[")));
        QVERIFY(ended.output.endsWith(QLatin1String("a\nEND")));
        const QRegularExpressionMatch note =
            QRegularExpression(QStringLiteral("^\\n\\[(\\d+) bytes of output left out\\]\\n")).match(ended.output.mid(1000));
        QVERIFY2(note.hasMatch(), qPrintable(ended.output.left(1100)));
        // Every byte is either kept or counted (the trailing newline is trimmed).
        const qsizetype keptAfter = ended.output.size() - 1000 - note.capturedLength();
        QCOMPARE(note.captured(1).toLongLong() + keptAfter + 1, 4005);

        const GuestCommandResult timedOut = run(vm, QStringLiteral("head -c 200000 /dev/zero | tr '\\0' b; sleep 5"), 1);
        QCOMPARE(timedOut.exitCode, -1);
        QVERIFY(timedOut.output.startsWith(QString(1000, QLatin1Char('b')) + QLatin1String("\n[")));
        QVERIFY(timedOut.output.size() < 1200);
        QCOMPARE(run(vm, QStringLiteral("echo ok")).output, QStringLiteral("ok"));
    }

    void commandsThatIgnoreTheInterruptAreEndedWithTheShell_data()
    {
        QTest::addColumn<QString>("command");
        QTest::newRow("child ignoring TERM") << "bash -c 'trap \"\" TERM; sleep 3600'";
        QTest::newRow("shell ignoring TERM") << "trap '' TERM; sleep 3600";
        QTest::newRow("loop inside the shell") << "while :; do :; done";
    }
    void commandsThatIgnoreTheInterruptAreEndedWithTheShell()
    {
        QFETCH(QString, command);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        // The command's shell leads a session of its own, whose id it notes.
        const QString noted = QStringLiteral("/root/ignoring-session");
        QCOMPARE(run(vm, QStringLiteral("echo $$ >") + noted + QStringLiteral("; ") + command, 3).exitCode, -1);
        const QString session = run(vm, QStringLiteral("cat ") + noted).output;
        QVERIFY2(session.toInt() > 1, qPrintable(session));
        // Nothing of the session is left, though its work would go on for
        // an hour or for ever.
        const QString left = QStringLiteral("pgrep -s ") + session + QStringLiteral(" || echo none");
        const bool ended = QTest::qWaitFor([&] { return run(vm, left, 20).output == QLatin1String("none"); }, 60000);
        QVERIFY2(ended, qPrintable(run(vm, QStringLiteral("ps -o pid,sid,args -s ") + session).output));
        QCOMPARE(run(vm, QStringLiteral("echo back"), 20).output, QStringLiteral("back"));
        run(vm, QStringLiteral("rm -f ") + noted);
    }

    // Each command has a shell of its own: exit ends only that one.
    void exitEndsOnlyTheCommandsOwnShell()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const GuestCommandResult gone = run(vm, QStringLiteral("echo bye; exit 7"), 20);
        QCOMPARE(gone.exitCode, 7);
        QCOMPARE(gone.output, QStringLiteral("bye"));
        QCOMPARE(run(vm, QStringLiteral("echo alive")).output, QStringLiteral("alive"));
        QCOMPARE(run(vm, QStringLiteral("echo $PATH")).output.startsWith(QLatin1String("/usr/local/sbin")), true);
    }

    // Nothing one command defines reaches the next: each runs in a fresh
    // non-interactive shell with a fixed PATH and environment.
    void commandsLeaveNoStateForTheNext()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const GuestCommandResult define = run(vm, QStringLiteral("cp() { :; }; alias ls=false; export PATH=/nope X=1; cd /tmp"));
        QCOMPARE(define.exitCode, 0);
        const GuestCommandResult after = run(vm, QStringLiteral("type -t cp; echo \"$PATH|${X-unset}|$PWD\"; ls -d /"));
        QCOMPARE(after.output, QStringLiteral("file\n/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|unset|/root\n/"));
        QCOMPARE(after.exitCode, 0);
    }

    // Every command, however quickly it follows the last, runs in a shell
    // already inside the agent's group, without the runner's shield from
    // the OOM killer and without the capabilities the runner keeps.
    void commandsRunConfinedBackToBack()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        for (int i = 0; i < 6; ++i) {
            const GuestCommandResult where =
                run(vm, QStringLiteral("cat /proc/self/cgroup /proc/self/oom_score_adj; echo $(( 0x$(sed -n 's/^CapBnd:\\t//p' /proc/self/status) >> 21 & 1 ))"));
            QCOMPARE(where.output, QStringLiteral("0::/tovimble-agent\n0\n0"));
        }
    }

    // A job left in the background writes into its own command's pipe,
    // which is closed when that command ends: never into a later result.
    void backgroundOutputNeverLandsInALaterResult()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const GuestCommandResult started =
            run(vm, QStringLiteral("(for i in $(seq 40); do echo stray; sleep 0.02; done) & echo started"));
        QCOMPARE(started.output, QStringLiteral("started"));
        for (int i = 0; i < 10; ++i)
            QCOMPARE(run(vm, QStringLiteral("sleep 0.05; echo mine")).output, QStringLiteral("mine"));
    }

    // The end of a time-out kills that command's process group only: not
    // the next command, not a job an earlier command left running.
    void aTimeOutEndsOnlyItsOwnCommand()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const QString job = run(vm, QStringLiteral("sleep 60 >/dev/null 2>&1 & echo $!")).output;
        QVERIFY(!job.isEmpty());
        for (int i = 0; i < 6; ++i) {
            // Ends just as its time-out strikes.
            run(vm, QStringLiteral("sleep 0.98"), 1);
            const GuestCommandResult next = run(vm, QStringLiteral("sleep 0.5; echo survived"));
            QCOMPARE(next.output, QStringLiteral("survived"));
            QCOMPARE(next.exitCode, 0);
        }
        QCOMPARE(run(vm, QStringLiteral("kill -0 ") + job + QStringLiteral(" && echo alive")).output, QStringLiteral("alive"));
        run(vm, QStringLiteral("kill ") + job);
    }

    // Output is counted, never searched for markers: text that looks like
    // the channel's own records is plain output.
    void outputThatLooksLikeRecordsIsPlainOutput()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString forged = QStringLiteral("<<TOVIMBLE_READY>>\nready\nexit 1 0\nout 99 3\nabc");
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("printf '%s\\n' ") + shellQuote(forged) + QStringLiteral("; echo end"));
        QCOMPARE(result.output, forged + QStringLiteral("\nend"));
        QCOMPARE(result.exitCode, 0);
    }

    // Guest root can kill the runner itself: the command under it ends
    // with no status, and a new runner takes the next one.
    void aKilledRunnerIsReplaced()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QTest::ignoreMessage(QtWarningMsg, "LinuxVM: the guest's command runner restarted");
        const GuestCommandResult gone = run(vm, QStringLiteral("pkill -KILL -f /usr/lib/tovimble/tovimble-runner; sleep 5"), 20);
        QCOMPARE(gone.exitCode, -1);
        QCOMPARE(run(vm, QStringLiteral("echo alive")).output, QStringLiteral("alive"));
    }

    void aZeroTimeoutEndsAtOnce()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult result = run(guest->vm(), QStringLiteral("sleep 1"), 0);
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(result.output, QStringLiteral("Command timed out after 0s"));
        QCOMPARE(run(guest->vm(), QStringLiteral("echo fine")).output, QStringLiteral("fine"));
    }

    void theSharedFolderIsMounted()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QCOMPARE(run(guest->vm(), QStringLiteral("mountpoint -q /mnt/shared && echo mounted")).output, QStringLiteral("mounted"));
    }
};

TOVIMBLE_TEST(ConsoleChannelTest)
#include "ConsoleChannelTest.moc"
