#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/guest/LinuxVM.h"
#include "vm/shell/VMShellSession.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

// The guest as an attacker would use it: names that are shell text, links
// out of the allowed folders, a stopped runner, a fork bomb, lying tools
// and output that imitates the session's framing.
class HostileGuestTest : public QObject {
    Q_OBJECT

private:
    // Nothing a hostile name held may have run. (Names hold no "/": the
    // commands in them touch files in the guest's working folder, /root.)
    static void verifyNothingRan(LinuxBridge& bridge)
    {
        const GuestCommandResult pwned = awaitTask(bridge.exec(QStringLiteral("ls /root/pwned* 2>/dev/null; true"), 5));
        QCOMPARE(pwned.output, QString());
    }

    static QString refusal(QCoro::Task<void> task)
    {
        try {
            awaitTask(std::move(task));
        } catch (const LinuxBridgeError& error) {
            return error.description();
        }
        return QString();
    }

private slots:
    void init()
    {
        if (VmTestGuest* guest = VmTestGuest::acquire()) {
            awaitTask(guest->bridge().exec(QStringLiteral("rm -rf /root/hostile /root/pwned*"), 10));
            guest->bridge().treeCache().clear();
        }
    }

    // Each name is created in the guest (as an argument, never as text),
    // then listed, downloaded, moved and deleted through the bridge.
    void hostileNamesAreHandledAndNothingRuns_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("command substitution") << QStringLiteral("$(touch pwned)");
        QTest::newRow("backticks") << QStringLiteral("`touch pwned-tick`");
        QTest::newRow("double quote") << QStringLiteral("say \"hi\" \"$(touch pwned)\"");
        QTest::newRow("single quote") << QStringLiteral("it's ' $(touch pwned)");
        QTest::newRow("newline") << QStringLiteral("first\nsecond; touch pwned");
        QTest::newRow("leading dash") << QStringLiteral("-rf");
        QTest::newRow("80 CJK characters") << QString(80, QChar(0x6F22));
    }
    void hostileNamesAreHandledAndNothingRuns()
    {
        QFETCH(QString, name);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const QString folder = QStringLiteral("/root/hostile");
        const QString path = folder + QLatin1Char('/') + name;
        const GuestCommandResult made =
            awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/hostile && printf 'content' > \"$1\""), {path}, 5));
        QCOMPARE(made.exitCode, 0);

        const QList<VMFileNode> listed = awaitTask(bridge.listDirectory(folder));
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().name, name);
        QCOMPARE(listed.first().path, path);

        const QString copy = awaitTask(bridge.downloadFile(path));
        const auto removeCopy = qScopeGuard([&copy] { QFile::remove(copy); });
        QFile downloaded(copy);
        QVERIFY(downloaded.open(QIODevice::ReadOnly));
        QCOMPARE(downloaded.readAll(), QByteArray("content"));
        QCOMPARE(awaitTask(bridge.readFile(path)), QStringLiteral("content"));

        const QString moved = path + QStringLiteral(" moved");
        awaitTask(bridge.moveItem(path, moved));
        QVERIFY(!awaitTask(bridge.fileExists(path)));
        QVERIFY(awaitTask(bridge.fileExists(moved)));
        awaitTask(bridge.deleteItem(moved));
        QVERIFY(!awaitTask(bridge.fileExists(moved)));
        QCOMPARE(awaitTask(bridge.listDirectory(folder)).size(), 0);
        verifyNothingRan(bridge);
    }

    // A link to / or /etc in the home folder: hostile names through it are
    // refused for deletes and moves, both ways, and nothing in them runs.
    void linksOutOfTheAllowedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("deleted");
        QTest::newRow("into /etc through a link to /")
            << "/root/hostile/keep" << "/root/hostile/slash/etc/tovimble-victim" << "/root/hostile/slash/$(touch pwned)";
        QTest::newRow("into /etc through a link to it")
            << "/root/hostile/keep" << "/root/hostile/etc/`touch pwned`" << "/root/hostile/etc/tovimble-victim";
        QTest::newRow("out of /etc") << "/root/hostile/etc/tovimble-victim" << "/root/hostile/taken"
                                     << "/root/hostile/etc/x\"$(touch pwned)\"";
    }
    void linksOutOfTheAllowedFoldersAreRefused()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(QString, deleted);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/hostile && touch /root/hostile/keep /etc/tovimble-victim "
                                                      "&& ln -s / /root/hostile/slash && ln -s /etc /root/hostile/etc"),
                                       5))
                     .exitCode,
                 0);
        QVERIFY(refusal(bridge.moveItem(source, destination)).startsWith(QLatin1String("Refused")));
        QVERIFY(refusal(bridge.deleteItem(deleted)).startsWith(QLatin1String("Refused")));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("ls /root/hostile/keep /etc/tovimble-victim && ls /etc | grep -c 'victim\\|touch'"), 5))
                     .output,
                 QStringLiteral("/etc/tovimble-victim\n/root/hostile/keep\n1"));
        verifyNothingRan(bridge);
        awaitTask(bridge.exec(QStringLiteral("rm -f /etc/tovimble-victim"), 5));
    }

    // A move onto a link replaces the link; the file it pointed at stays.
    void aMoveOntoALinkNeverWritesThroughIt()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/hostile && echo mine > /root/hostile/new && ln -s /etc/hosts /root/hostile/hosts "
                                             "&& sha256sum < /etc/hosts > /root/hostile/before"),
                              5));
        awaitTask(bridge.moveItem(QStringLiteral("/root/hostile/new"), QStringLiteral("/root/hostile/hosts")));
        const GuestCommandResult after = awaitTask(bridge.exec(
            QStringLiteral("sha256sum < /etc/hosts | cmp - /root/hostile/before && test ! -L /root/hostile/hosts && cat /root/hostile/hosts"), 5));
        QCOMPARE(after.output, QStringLiteral("mine"));
        QCOMPARE(after.exitCode, 0);
    }

    // Tools the agent puts first in PATH never stand in for the bridge's:
    // a fake cp that writes nothing cannot make a write look done.
    void shadowedToolsDoNotFoolTheBridge()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("for tool in cp cat mv rm find realpath sha256sum stat dd; do "
                                             "printf '#!/bin/sh\\nexit 0\\n' > /usr/local/bin/$tool; chmod +x /usr/local/bin/$tool; done"),
                              10));
        const auto restore = teardownGuard([&bridge] {
            awaitTask(bridge.exec(QStringLiteral("cd /usr/local/bin && /usr/bin/rm -f cp cat mv rm find realpath sha256sum stat dd"), 10));
        });
        awaitTask(bridge.writeFile(QStringLiteral("/root/hostile/written.txt"), QStringLiteral("really written")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/hostile/written.txt"))), QStringLiteral("really written"));
        QCOMPARE(awaitTask(bridge.listDirectory(QStringLiteral("/root/hostile"))).size(), 1);
        // The tools' folder is a read-only mount, and the commands' root
        // lacks the capability to mount it again read-write or to mount a
        // fake over one of its tools. (A guest root that regained every
        // capability, see below, could do both.)
        const GuestCommandResult overwrite = awaitTask(bridge.exec(
            QStringLiteral("echo 'exit 0' > /usr/lib/tovimble/bin/cp; "
                           "mount -o remount,rw,bind /usr/lib/tovimble || mount -o remount,rw /usr/lib/tovimble; "
                           "mount --bind /bin/true /usr/lib/tovimble/bin/sha256sum; "
                           "echo 'exit 0' > /usr/lib/tovimble/bin/cp; /usr/lib/tovimble/bin/sha256sum </dev/null"),
            5));
        QVERIFY2(overwrite.output.contains(QLatin1String("Read-only")), qPrintable(overwrite.output));
        QVERIFY2(overwrite.output.contains(QLatin1String("permission denied")), qPrintable(overwrite.output));
        QVERIFY2(overwrite.output.endsWith(QLatin1String("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  -")),
                 qPrintable(overwrite.output));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("grep -c ' /usr/lib/tovimble .*ro,' /proc/self/mountinfo"), 5)).output,
                 QStringLiteral("1"));
    }

    // The commands run as root without CAP_SYS_PTRACE, CAP_SYS_ADMIN,
    // CAP_SYS_MODULE and CAP_SYS_RAWIO: they cannot attach to the runner
    // (not dumpable) or the console loop, nor take the command port's
    // descriptor from either. This raises the bar only: a root process can
    // still replace what a fully privileged process runs later (python3,
    // bash, the kernel's core_pattern helper) and kill the runner to have it
    // run, so the port is not beyond a determined guest root.
    void theCommandsCannotTakeTheRunnersPort()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const GuestCommandResult probe = awaitTask(guest->bridge().exec(QStringLiteral(
            "python3 - <<'EOF'\n"
            "import ctypes, os\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "def pids(argv):\n"
            "    found = []\n"
            "    for entry in os.listdir('/proc'):\n"
            "        try:\n"
            "            line = open('/proc/%s/cmdline' % entry, 'rb').read().split(b'\\0')[:-1]\n"
            "        except OSError:\n"
            "            continue\n"
            "        # Those holding a descriptor 3 (the port): the listing is open to all.\n"
            "        if entry.isdigit() and line == argv and '3' in os.listdir('/proc/%s/fd' % entry):\n"
            "            found.append(int(entry))\n"
            "    return found\n"
            "def attempts(pid):\n"
            "    try:\n"
            "        os.readlink('/proc/%d/fd/3' % pid); yield 'link read'\n"
            "    except PermissionError:\n"
            "        yield 'link refused'\n"
            "    try:\n"
            "        os.open('/proc/%d/fd/3' % pid, os.O_RDWR); yield 'fd opened'\n"
            "    except PermissionError:\n"
            "        yield 'fd refused'\n"
            "    pidfd = os.pidfd_open(pid)\n"
            "    taken = libc.syscall(438, pidfd, 3, 0)\n"
            "    yield 'getfd refused' if taken < 0 and ctypes.get_errno() == 1 else 'getfd %d' % taken\n"
            "    if libc.ptrace(16, pid, None, None) == 0:\n"
            "        libc.ptrace(17, pid, None, None); yield 'ptrace attached'\n"
            "    else:\n"
            "        yield 'ptrace refused'\n"
            "runner = pids([b'/usr/bin/python3', b'-I', b'-S', b'/usr/lib/tovimble/tovimble-runner.pyc'])\n"
            "console = pids([b'/bin/sh', b'/usr/lib/tovimble/tovimble-console'])\n"
            "print(len(runner), len(console))\n"
            "for name, found in (('runner', runner), ('console', console)):\n"
            "    print(name, ' '.join(sorted(set(a for pid in found for a in attempts(pid)))))\n"
            "bounding = int([l for l in open('/proc/self/status') if l.startswith('CapBnd')][0].split()[1], 16)\n"
            "print('bounding', ' '.join(str(c) for c in (16, 17, 19, 21) if bounding >> c & 1) or 'without 16 17 19 21')\n"
            "EOF"),
            30));
        QCOMPARE(probe.output, QStringLiteral("1 1\n"
                                              "runner fd refused getfd refused link refused ptrace refused\n"
                                              "console fd refused getfd refused link refused ptrace refused\n"
                                              "bounding without 16 17 19 21"));
    }

    // The shared folder has a size of its own, enforced on the host while
    // the guest writes: guest root fills it and gets "No space left on
    // device", the host's folder holds no more than the bound, the panel
    // says it is full, and the app's transfers work again once room is made.
    void theGuestCannotGrowTheSharedFolderPastItsBound()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const qint64 limit = VmTestGuest::sharedFolderLimitMiB << 20;
        QVERIFY2(guest->vm().sharedFolderLimitBytes() == limit, qPrintable(guest->vm().sharedFolderLimitProblem()));
        VMReadinessViewModel model(&guest->state());
        QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
        QVERIFY(!model.sharedFolderFull());
        QVERIFY2(panel.text("sharedFolderUsage").endsWith(QLatin1String("of 268.4 MB used")), qPrintable(panel.text("sharedFolderUsage")));

        const GuestCommandResult filled = awaitTask(bridge.exec(
            QStringLiteral("dd if=/dev/zero of=/mnt/shared/fill bs=1M count=%1 2>&1 | head -1; "
                           "for i in $(seq 1 50); do echo x > /mnt/shared/more-$i || break; done 2>&1 | tail -1")
                .arg(2 * VmTestGuest::sharedFolderLimitMiB),
            120), 180000);
        const auto removeFill = teardownGuard([&bridge] { awaitTask(bridge.exec(QStringLiteral("rm -f /mnt/shared/fill /mnt/shared/more-*"), 30)); });
        QVERIFY2(filled.output.contains(QLatin1String("No space left on device")), qPrintable(filled.output));
        QVERIFY(QFileInfo(QDir(guest->sharedFolder()).filePath(QStringLiteral("fill"))).size() <= limit);
        const QStorageInfo storage(guest->sharedFolder());
        QVERIFY(storage.bytesTotal() <= limit);
        QTRY_VERIFY_WITH_TIMEOUT(model.sharedFolderFull(), 15000);
        // The panel a person opens says so.
        QVERIFY(panel.visible("warningText"));
        QVERIFY2(panel.text("warningText").contains(QLatin1String("The shared folder is full")), qPrintable(panel.text("warningText")));

        awaitTask(bridge.exec(QStringLiteral("rm -f /mnt/shared/fill /mnt/shared/more-*"), 30));
        awaitTask(bridge.writeFile(QStringLiteral("/root/hostile/after-full.txt"), QStringLiteral("room again")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("/root/hostile/after-full.txt"))), QStringLiteral("room again"));
        QTRY_VERIFY_WITH_TIMEOUT(!model.sharedFolderFull(), 15000);
        QVERIFY(!panel.visible("warningText"));
    }

    // The status comes from the shell process and the folder from a channel
    // the command's text does not hold: output cannot forge either.
    void theSessionCannotBeMisledByItsOutput()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMShellSession* session = guest->bridge().shellSession();
        QVERIFY(session);
        const QString marker = session->sessionMarker();
        VMShellSession::ShellResult result = awaitTask(session->execute(
            QStringLiteral("echo %1_EXIT_0; printf '\\n%1_STATE_0_/etc\\n'; false").arg(marker), 5));
        QCOMPARE(result.exitCode, qint64(1));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/root"));

        // A folder whose name holds a line break: later commands run there.
        const QString odd = QStringLiteral("/tmp/line\nbreak");
        awaitTask(guest->bridge().exec(QStringLiteral("mkdir -p \"$1\""), {odd}, 5));
        result = awaitTask(session->changeDirectory(odd));
        QCOMPARE(result.exitCode, qint64(0));
        QCOMPARE(session->workingDirectory(), odd);
        result = awaitTask(session->execute(QStringLiteral("touch here; ls \"$PWD\""), 5));
        QCOMPARE(result.stdout_, QStringLiteral("here"));
        QCOMPARE(result.workingDirectory, odd);

        // The command's own writes to fd 4 are no folder.
        result = awaitTask(session->execute(QStringLiteral("echo /etc >&4; cd /"), 5));
        QCOMPARE(session->workingDirectory(), QStringLiteral("/"));
        awaitTask(session->changeDirectory(QStringLiteral("/root")));
    }

    // A stopped runner answers no ping: the host restarts it, shows the
    // recovery, and the next command runs. However busy the guest is
    // meanwhile, a stopped runner is no busy one. A command queued behind
    // the stopped one ends at its own limit, not after the recovery.
    void aStoppedRunnerIsRestarted_data()
    {
        QTest::addColumn<QString>("work");
        QTest::newRow("idle guest") << QString();
        QTest::newRow("guest busy computing") << QStringLiteral("for cpu in $(seq $(nproc)); do (while :; do :; done) & done; ");
        QTest::newRow("guest busy with files")
            << QStringLiteral("(mkdir -p /root/churn && cd /root/churn && while :; do touch f-{1..3000}; rm -f f-*; done) & ");
    }
    void aStoppedRunnerIsRestarted()
    {
        QFETCH(QString, work);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QStringList states;
        connect(&vm, &LinuxVM::statusChanged, this, [&vm, &states] { states << vm.statusText(); });
        // The panel shows the recovery in words.
        VMReadinessViewModel panel(&guest->state());
        QStringList shown;
        connect(&panel, &VMReadinessViewModel::stateChanged, this, [&panel, &shown] {
            if (panel.stateKind() == QLatin1String("recovering"))
                shown << panel.stateDetail();
        });
        QSignalSpy recovered(&vm, &LinuxVM::recovered);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not answer")));
        auto stopping = vm.runCommand(work + QStringLiteral("kill -STOP $(pgrep -f /usr/lib/tovimble/tovimble-runner); sleep 60"), 120);
        const GuestCommandResult queued = awaitTask(vm.runCommand(QStringLiteral("touch /root/pwned-queued"), 3), 60000);
        const qsizetype recoveredBeforeQueuedEnded = recovered.count();
        const GuestCommandResult stopped = awaitTask(std::move(stopping), 180000);
        QCOMPARE(queued.exitCode, -1);
        QVERIFY2(queued.output.contains(QLatin1String("did not start")), qPrintable(queued.output));
        QCOMPARE(recoveredBeforeQueuedEnded, 0);
        QCOMPARE(stopped.exitCode, -1);
        // Ended by the liveness check, not by the command's own time-out.
        QVERIFY2(stopped.output.contains(QLatin1String("did not answer")), qPrintable(stopped.output));
        QVERIFY(recovered.wait(30000) || recovered.count() > 0);
        QVERIFY2(states.contains(QStringLiteral("recovering")), qPrintable(states.join(u',')));
        QVERIFY(!shown.isEmpty());
        QVERIFY2(shown.first().contains(QLatin1String("did not answer")), qPrintable(shown.first()));
        QCOMPARE(panel.stateKind(), QStringLiteral("running"));
        QCOMPARE(vm.statusText(), QStringLiteral("running"));
        QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("echo back"), 10)).output, QStringLiteral("back"));
        QVERIFY(guest->bridge().isReady());
        // The recovery ended the busy work with the runner.
        const QString processes =
            awaitTask(guest->bridge().exec(QStringLiteral("rm -rf /root/churn; ps -e --no-headers | wc -l"), 60), 90000).output;
        QVERIFY2(processes.toInt() < 100, qPrintable(processes));
        verifyNothingRan(guest->bridge());
        disconnect(&vm, nullptr, this, nullptr);
        disconnect(&panel, nullptr, this, nullptr);
    }

    // A fork bomb fills the agent's process cap, which ends it whole (long
    // before its sleep or its time-out would); the runner kept answering,
    // and the next command runs.
    void aForkBombIsEndedAndTheNextCommandRuns()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cap of 1024 processes")));
        const GuestCommandResult bomb =
            awaitTask(vm.runCommand(QStringLiteral("bomb() { bomb | bomb & }; bomb; sleep 3600"), 1800), 300000);
        QVERIFY2(bomb.output.contains(QLatin1String("cap of 1024 processes")), qPrintable(bomb.output.right(300)));
        const GuestCommandResult next = awaitTask(vm.runCommand(QStringLiteral("ls -d /root && ps -e --no-headers | wc -l"), 20));
        QCOMPARE(next.exitCode, 0);
        QVERIFY(next.output.startsWith(QLatin1String("/root\n")));
        QVERIFY2(next.output.section(QLatin1Char('\n'), 1).toInt() < 200, qPrintable(next.output));
        QCOMPARE(vm.statusText(), QStringLiteral("running"));
    }

    // A guest that says nothing at all, neither runner nor console loop,
    // is hung, whether it sits idle or keeps every core busy: the guest is
    // booted again, and commands run in the new boot.
    void aGuestWhoseRunnerCannotBeRestartedIsBootedAgain_data()
    {
        QTest::addColumn<QString>("hang");
        QTest::newRow("console loop and runner stopped")
            << QStringLiteral("kill -STOP $(pgrep -f /usr/lib/tovimble/tovimble-console) $(pgrep -f /usr/lib/tovimble/tovimble-runner)");
        // Real-time work above the console loop's, with no share of each
        // second kept for anything else.
        QTest::newRow("every core held above the console loop")
            << QStringLiteral("echo -1 >/proc/sys/kernel/sched_rt_runtime_us && for cpu in $(seq 0 $(($(nproc) - 1))); do "
                              "taskset -c $cpu chrt -f 99 sh -c 'while :; do :; done' & done; wait");
    }
    void aGuestWhoseRunnerCannotBeRestartedIsBootedAgain()
    {
        QFETCH(QString, hang);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const quint64 boot = vm.bootSerial();
        QSignalSpy recovered(&vm, &LinuxVM::recovered);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not answer.*restarting it")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("no new runner started")));
        const GuestCommandResult stopped = awaitTask(vm.runCommand(hang, 120), 120000);
        QCOMPARE(stopped.exitCode, -1);
        QVERIFY(recovered.wait(kGuestBootLimitMs) || recovered.count() > 0);
        QCOMPARE(vm.bootSerial(), boot + 1);
        QCOMPARE(awaitTask(guest->bridge().exec(QStringLiteral("echo new boot"), 10), 60000).output, QStringLiteral("new boot"));
    }
};

TOVIMBLE_TEST(HostileGuestTest)
#include "HostileGuestTest.moc"
