#include "TestRegistry.h"

#include "vm/guest/QemuCpuDeprivation.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sched.h>

// The time a process's virtual CPU threads were kept from running, read
// from the kernel's own accounts of real processes standing in for QEMU.
class QemuCpuDeprivationTest : public QObject {
    Q_OBJECT

private:
    // A core this process may run on: the stand-ins share it.
    static int someCore()
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0)
            return 0;
        for (int core = CPU_SETSIZE - 1; core >= 0; --core) {
            if (CPU_ISSET(core, &set))
                return core;
        }
        return 0;
    }

private slots:
    void theTimeKeptFromRunningIsCounted_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("stopped");
        QTest::addColumn<bool>("sharesItsCore");
        QTest::addColumn<double>("leastShare");
        QTest::addColumn<double>("mostShare");
        // Each says "ready" once set up: its start waits for nothing counted.
        const QString asleep = QStringLiteral("import time\nprint('ready', flush=True)\ntime.sleep(600)");
        // Asleep, it waits for no core: nothing is kept from it.
        QTest::newRow("asleep") << asleep << false << false << 0.0 << 0.05;
        QTest::newRow("stopped") << asleep << true << false << 0.9 << 1.0;
        // A virtual CPU as QEMU names it, busy on a core another busy
        // process holds half the time.
        QTest::newRow("waiting for its core")
            << QStringLiteral("open('/proc/self/comm', 'w').write('CPU 0/TCG')\nprint('ready', flush=True)\nwhile True: pass")
            << false << true << 0.3 << 1.0;
        // Its virtual CPU asleep, its main thread (the ports' loop) busy
        // on a shared core: the guest's bytes wait as long.
        QTest::newRow("its main loop waiting for its core")
            << QStringLiteral("import threading, time\nnamed = threading.Event()\n"
                              "def cpu():\n"
                              "    open('/proc/self/task/%d/comm' % threading.get_native_id(), 'w').write('CPU 0/TCG')\n"
                              "    named.set()\n    time.sleep(600)\n"
                              "threading.Thread(target=cpu, daemon=True).start()\nnamed.wait()\n"
                              "print('ready', flush=True)\nwhile True: pass")
            << false << true << 0.3 << 1.0;
    }
    void theTimeKeptFromRunningIsCounted()
    {
        QFETCH(QString, script);
        QFETCH(bool, stopped);
        QFETCH(bool, sharesItsCore);
        QFETCH(double, leastShare);
        QFETCH(double, mostShare);
        const QString core = QString::number(someCore());
        QProcess standIn;
        standIn.start(QStringLiteral("taskset"), {QStringLiteral("-c"), core, QStringLiteral("python3"), QStringLiteral("-c"), script});
        QVERIFY(standIn.waitForStarted());
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += standIn.readAllStandardOutput()).contains("ready") || standIn.state() != QProcess::Running,
                                 20000);
        QCOMPARE(standIn.state(), QProcess::Running);
        QProcess other;
        if (sharesItsCore) {
            other.start(QStringLiteral("taskset"), {QStringLiteral("-c"), core, QStringLiteral("sh"), QStringLiteral("-c"),
                                                    QStringLiteral("while :; do :; done")});
            QVERIFY(other.waitForStarted());
        }
        if (stopped)
            QCOMPARE(::kill(pid_t(standIn.processId()), SIGSTOP), 0);

        QemuCpuDeprivation deprivation;
        deprivation.watch(standIn.processId());
        QElapsedTimer clock;
        clock.start();
        std::chrono::milliseconds kept(0);
        // Watched for two seconds, sampled as the liveness check does.
        QTRY_VERIFY_WITH_TIMEOUT((kept += deprivation.sample(), clock.elapsed() >= 2000), 20000);
        const double share = double(kept.count()) / double(clock.elapsed());
        QVERIFY2(share >= leastShare && share <= mostShare, qPrintable(QString::number(share)));

        if (stopped)
            ::kill(pid_t(standIn.processId()), SIGCONT);
        standIn.kill();
        other.kill();
        standIn.waitForFinished();
        other.waitForFinished();
    }
};

TOVIMBLE_TEST(QemuCpuDeprivationTest)
#include "QemuCpuDeprivationTest.moc"
