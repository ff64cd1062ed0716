#include "AwaitTask.h"
#include "OwnNamespaces.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

#include <sys/mount.h>
#include <unistd.h>

namespace {

// What a probe puts on lo, and the sleep it leaves running on its own.
const QString kProbeAddress = QStringLiteral("192.0.3.78");
const QString kProbeSleep = QStringLiteral("6007");

bool runIp(const QStringList& arguments)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    return ip.waitForFinished(60000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
}

// The addresses on this process's network, as /proc shows them.
QString ownAddresses()
{
    QFile file(QStringLiteral("/proc/self/net/fib_trie"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

QString ownMounts()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The processes this run sees that run "sleep <kProbeSleep>".
int probeSleeps()
{
    int found = 0;
    const QStringList processes = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : processes) {
        QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!commandLine.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> arguments = commandLine.readAll().split('\0');
        if (arguments.size() >= 2 && arguments.at(0).endsWith("sleep") && arguments.at(1) == kProbeSleep.toLatin1())
            ++found;
    }
    return found;
}

} // namespace

// A run started by OwnNamespacesTest: it changes what a run may change (an
// address on lo, a mount, a process of its own in the background), says
// so, and waits to be killed.
class OwnNamespacesProbe : public QObject {
    Q_OBJECT

private slots:
    void changesTheMachineAndWaits()
    {
        QVERIFY(runIp({QStringLiteral("addr"), QStringLiteral("add"), kProbeAddress + QStringLiteral("/32"),
                       QStringLiteral("dev"), QStringLiteral("lo")}));
        QTemporaryDir folder;
        folder.setAutoRemove(false);
        QVERIFY(::mount("tovimble-probe", QFile::encodeName(folder.path()).constData(), "tmpfs", 0, "size=1m") == 0);
        QVERIFY(QProcess::startDetached(QStringLiteral("sleep"), {kProbeSleep}));
        std::cout << "CHANGED " << folder.path().toStdString() << std::endl;
        for (;;)
            ::pause();
    }
};

TOVIMBLE_TEST_PROBE(OwnNamespacesProbe)

// As root the run has a network, mounts and processes of its own: what a
// run puts there is nowhere else, and a run killed outright (as ctest's
// time limit kills) leaves nothing behind, neither on lo nor in the mounts
// nor among the processes.
class OwnNamespacesTest : public QObject {
    Q_OBJECT

private slots:
    void aKilledRunLeavesNothingBehind()
    {
        if (!ownns::entered())
            QSKIP("needs root, for namespaces of the run's own");
        QCOMPARE(probeSleeps(), 0);
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class=OwnNamespacesProbe")});
        QByteArray said;
        const auto changed = [&said] {
            const qsizetype at = said.indexOf("\nCHANGED /");
            return at < 0 || said.indexOf('\n', at + 1) < 0 ? QByteArray() : said.mid(at + 9, said.indexOf('\n', at + 1) - at - 9);
        };
        (void)QTest::qWaitFor([&] {
            said += probe.readAllStandardOutput();
            return !changed().isEmpty() || probe.state() == QProcess::NotRunning;
        }, 120000);
        QVERIFY2(!changed().isEmpty(), said.constData());
        const QString mounted = QString::fromUtf8(changed());
        // While it runs, its processes are seen here; its address and mount are not.
        QCOMPARE(probeSleeps(), 1);
        QVERIFY(!ownAddresses().contains(kProbeAddress));
        QVERIFY(!ownMounts().contains(QLatin1Char(' ') + mounted + QLatin1Char(' ')));

        probe.kill();
        QVERIFY(probe.waitForFinished(60000));
        QVERIFY(waitUntil([] { return probeSleeps() == 0; }, "the end of the killed run's processes", 60000));
        QVERIFY(!ownAddresses().contains(kProbeAddress));
        QVERIFY(!ownMounts().contains(QLatin1Char(' ') + mounted + QLatin1Char(' ')));
        QDir().rmdir(mounted);
    }
};

TOVIMBLE_TEST(OwnNamespacesTest)
#include "OwnNamespacesTest.moc"
