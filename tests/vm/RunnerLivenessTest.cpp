#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/SharedFolder.h"
#include "vm/guest/LinuxVM.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <csignal>
#include <unistd.h>

// A guest that is busy answers late and is left to its work; the hung ones
// (a stopped runner, a guest that says nothing) are HostileGuestTest's.
class RunnerLivenessTest : public QObject {
    Q_OBJECT

private:
    // The test guest's QEMU: a child of this process sharing its folder.
    static qint64 emulatorProcess(const QString& sharedFolder)
    {
        qint64 found = 0;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
            if (!stat.open(QIODevice::ReadOnly) || !commandLine.open(QIODevice::ReadOnly))
                continue;
            const QByteArray fields = stat.readAll();
            const qsizetype nameEnd = fields.lastIndexOf(')');
            if (nameEnd < 0 || !fields.contains("(qemu-system-"))
                continue;
            const qint64 parent = fields.mid(nameEnd + 2).split(' ').value(1).toLongLong();
            if (parent == ::getpid() && commandLine.readAll().contains(QFile::encodeName(sharedFolder))) {
                if (found != 0)
                    return -1;
                found = pid;
            }
        }
        return found;
    }

private slots:
    // This computer keeps QEMU from running longer than the liveness limit
    // (stopped here, as a debugger or a frozen session would): the guest
    // had no chance to answer, so it is not recovered, and the command
    // under way ends as it would have.
    void aGuestKeptFromRunningIsNotRecovered()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        const qint64 qemu = emulatorProcess(guest->sharedFolder());
        QVERIFY2(qemu > 0, "the test guest's QEMU is not found");
        QStringList statuses;
        connect(&vm, &LinuxVM::statusChanged, this, [&vm, &statuses] { statuses << vm.statusText(); });
        const auto disconnectAll = qScopeGuard([this, &vm] { disconnect(&vm, nullptr, this, nullptr); });

        auto command = vm.runCommand(QStringLiteral("sleep 1; echo done"), 120);
        const quint64 excusedBefore = vm.excusedSilences();
        QCOMPARE(::kill(pid_t(qemu), SIGSTOP), 0);
        auto resume = qScopeGuard([qemu] { ::kill(pid_t(qemu), SIGCONT); });
        // QEMU stays stopped until a liveness check has judged the runner's
        // silence past the limit: excused, or blamed with a recovery.
        QTRY_VERIFY_WITH_TIMEOUT(
            vm.excusedSilences() > excusedBefore || statuses.contains(QStringLiteral("recovering")), 90000);
        QVERIFY2(vm.excusedSilences() > excusedBefore,
                 qPrintable(QStringLiteral("the stopped guest was blamed: ") + statuses.join(u',')));
        resume.dismiss();
        QCOMPARE(::kill(pid_t(qemu), SIGCONT), 0);

        const GuestCommandResult result = awaitTask(std::move(command), 60000);
        QCOMPARE(result.output, QStringLiteral("done"));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo next"), 20)).output, QStringLiteral("next"));
        QVERIFY2(!statuses.contains(QStringLiteral("recovering")), qPrintable(statuses.join(u',')));
        QCOMPARE(vm.statusText(), QStringLiteral("running"));
    }

    // This app's own thread is held elsewhere past the liveness limit (a
    // long step that does not return to the event loop): the guest's answer
    // waited for it, so the guest is not blamed for the silence.
    void anAppThatLooksAwayDoesNotBlameTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QStringList statuses;
        connect(&vm, &LinuxVM::statusChanged, this, [&vm, &statuses] { statuses << vm.statusText(); });
        const auto disconnectAll = qScopeGuard([this, &vm] { disconnect(&vm, nullptr, this, nullptr); });
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo before"), 20)).output, QStringLiteral("before"));
        const quint64 excusedBefore = vm.excusedSilences();
        // How long the thread is held: past the 10 s limit and a ping.
        QThread::sleep(13);
        // The first liveness check after the hold looks back over it.
        QTRY_VERIFY_WITH_TIMEOUT(
            vm.excusedSilences() > excusedBefore || statuses.contains(QStringLiteral("recovering")), 60000);
        QVERIFY2(vm.excusedSilences() > excusedBefore,
                 qPrintable(QStringLiteral("the guest was blamed for the app's hold: ") + statuses.join(u',')));
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo after"), 20)).output, QStringLiteral("after"));
        QVERIFY2(!statuses.contains(QStringLiteral("recovering")), qPrintable(statuses.join(u',')));
    }

    // Work of a higher priority than the runner's holds every core of the
    // guest past the liveness limit: the runner waits for a core (or the
    // disk), the guest says so, and the command under way is left to end.
    void aRunnerWaitingForACoreIsNotRecovered_data()
    {
        QTest::addColumn<QString>("work");
        QTest::newRow("computing") << QStringLiteral("while :; do :; done");
        QTest::newRow("making and deleting files")
            << QStringLiteral("mkdir -p /root/churn-$$ && cd /root/churn-$$ && while :; do seq 2000 | xargs touch; "
                              "find . -type f -delete; done");
    }
    void aRunnerWaitingForACoreIsNotRecovered()
    {
        QFETCH(QString, work);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxVM& vm = guest->vm();
        QStringList statuses;
        connect(&vm, &LinuxVM::statusChanged, this, [&vm, &statuses] { statuses << vm.statusText(); });
        const auto disconnectAll = qScopeGuard([this, &vm] { disconnect(&vm, nullptr, this, nullptr); });
        // The kernel's default keeps a twentieth of each second for
        // ordinary work: enough for the runner's answers. Without it the
        // cores are held whole.
        const QString normalShare = QStringLiteral("echo 950000 >/proc/sys/kernel/sched_rt_runtime_us");
        const auto restore = qScopeGuard([&vm, &normalShare] { awaitTask(vm.runCommand(normalShare, 60), 90000); });

        // The work holds the cores until a liveness check has judged the
        // runner's silence past the limit (excused, or blamed with a
        // recovery) and this file appears; two minutes at most. Its
        // watcher, above the work, looks once a second.
        const QString stopName = QStringLiteral("liveness-hold-over");
        const QString stopFile = QDir(guest->sharedFolder()).filePath(stopName);
        QFile::remove(stopFile);
        const auto release = qScopeGuard([&stopFile] { QFile(stopFile).open(QIODevice::WriteOnly); });
        const quint64 excusedBefore = vm.excusedSilences();
        auto holding = vm.runCommand(
            QStringLiteral("echo -1 >/proc/sys/kernel/sched_rt_runtime_us || exit 9; "
                           "for cpu in $(seq 0 $(($(nproc) - 1))); do "
                           "taskset -c $cpu chrt -f 20 sh -c 'timeout 120 chrt -f 10 sh -c \"$1\" & work=$!; "
                           "until [ -e \"$2\" ] || ! kill -0 $work 2>/dev/null; do sleep 1; done; "
                           "kill $work 2>/dev/null; wait' sh \"$1\" \"$2\" & done; wait; rm -rf /root/churn-*; ")
                + normalShare + QStringLiteral("; echo held"),
            {work, SharedFolder::guestDirectory() + u'/' + stopName}, 180);
        QTRY_VERIFY_WITH_TIMEOUT(
            vm.excusedSilences() > excusedBefore || statuses.contains(QStringLiteral("recovering")), 120000);
        QVERIFY2(vm.excusedSilences() > excusedBefore,
                 qPrintable(QStringLiteral("the held runner was blamed: ") + statuses.join(u',')));
        QVERIFY(QFile(stopFile).open(QIODevice::WriteOnly));
        const GuestCommandResult held = awaitTask(std::move(holding), 150000);
        QVERIFY(QFile::remove(stopFile));
        QCOMPARE(held.output, QStringLiteral("held"));
        QCOMPARE(held.exitCode, 0);
        QVERIFY2(!statuses.contains(QStringLiteral("recovering")), qPrintable(statuses.join(u',')));
        QCOMPARE(vm.statusText(), QStringLiteral("running"));
    }
};

TOVIMBLE_TEST(RunnerLivenessTest)
#include "RunnerLivenessTest.moc"
