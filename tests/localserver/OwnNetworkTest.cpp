#include "LocalServerFixture.h"
#include "TestRegistry.h"

#include <QFile>
#include <QSet>

#include <iostream>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

// The network a process is in, as the kernel names it ("net:[4026531840]").
QString networkOf(const QString& pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/net").arg(pid));
}

// The addresses of the network a process is in, IPv4 and IPv6, as text
// (/proc/<pid>/net shows that process's network).
QString addressesSeenBy(const QString& pid)
{
    QString seen;
    for (const char* name : {"fib_trie", "if_inet6"}) {
        QFile file(QStringLiteral("/proc/%1/net/%2").arg(pid, QLatin1String(name)));
        if (file.open(QIODevice::ReadOnly))
            seen += QString::fromLatin1(file.readAll());
    }
    return seen;
}

// fd7e:7e::77 as /proc/net/if_inet6 writes it.
const QString kOwnIPv6InProc = QStringLiteral("fd7e007e000000000000000000000077");

} // namespace

// A run of the tests started by another (see OwnNetworkTest): says which
// network it is in and whether the test addresses are there, then again
// each time it reads a line, until its input ends.
class OwnNetworkProbe : public QObject {
    Q_OBJECT

private slots:
    void report()
    {
        QVERIFY(!lstest::networkAddresses().isEmpty());
        for (;;) {
            const QString seen = addressesSeenBy(QStringLiteral("self"));
            std::cout << "NETWORK " << networkOf(QStringLiteral("self")).toStdString() << ' '
                      << (seen.contains(lstest::testaddr::kOwnIPv4) && seen.contains(kOwnIPv6InProc) ? "with" : "without")
                      << std::endl;
            std::string line;
            if (!std::getline(std::cin, line))
                return;
        }
    }
};

TOVIMBLE_TEST_PROBE(OwnNetworkProbe)

// As root each run has a network of its own: the addresses the tests put on
// its lo are nowhere else, two runs at once each keep theirs, and a run
// killed outright (as ctest's time limit kills) leaves nothing behind.
class OwnNetworkTest : public QObject {
    Q_OBJECT

    static constexpr int kWait = 60000;

    class Probe {
    public:
        Probe()
        {
            m_process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class=OwnNetworkProbe")});
        }
        ~Probe()
        {
            m_process.kill();
            m_process.waitForFinished();
        }
        // The probe's reports so far ("NETWORK net:[…] with").
        QStringList reports()
        {
            m_out += m_process.readAllStandardOutput();
            QStringList found;
            for (const QByteArray& line : m_out.split('\n')) {
                if (line.startsWith("NETWORK "))
                    found.append(QString::fromLatin1(line));
            }
            return found;
        }
        void askAgain() { m_process.write("again\n"); }
        void killOutright()
        {
            m_process.kill();
            m_process.waitForFinished();
        }
        QString pid() const { return QString::number(m_process.processId()); }

    private:
        QProcess m_process;
        QByteArray m_out;
    };

private slots:
    void eachRunHasANetworkOfItsOwn()
    {
        if (::geteuid() != 0)
            QSKIP("needs root, for a network of the test's own");
        // The network of the process that started this run: the machine's.
        const QString started = QString::number(::getppid());
        const auto testAddressesIn = [](const QString& seen) {
            return std::pair{seen.contains(lstest::testaddr::kOwnIPv4), seen.contains(kOwnIPv6InProc)};
        };
        const auto machine = testAddressesIn(addressesSeenBy(started));
        QVERIFY(!lstest::networkAddresses().isEmpty());
        QVERIFY2(networkOf(QStringLiteral("self")) != networkOf(started), "the run is in the machine's network");

        Probe first;
        Probe second;
        QTRY_COMPARE_WITH_TIMEOUT(first.reports().size(), 1, kWait);
        QTRY_COMPARE_WITH_TIMEOUT(second.reports().size(), 1, kWait);
        const QString firstNetwork = first.reports()[0].section(u' ', 1, 1);
        const QString secondNetwork = second.reports()[0].section(u' ', 1, 1);
        QCOMPARE(first.reports()[0].section(u' ', 2), QStringLiteral("with"));
        QCOMPARE(second.reports()[0].section(u' ', 2), QStringLiteral("with"));
        const QStringList networks{networkOf(started), networkOf(QStringLiteral("self")), firstNetwork, secondNetwork};
        QCOMPARE(QSet<QString>(networks.cbegin(), networks.cend()).size(), 4);

        // Killed outright, the first takes nothing from the second, this
        // run or the machine.
        first.killOutright();
        second.askAgain();
        QTRY_COMPARE_WITH_TIMEOUT(second.reports().size(), 2, kWait);
        QCOMPARE(second.reports()[1].section(u' ', 2), QStringLiteral("with"));
        const QString here = addressesSeenBy(QStringLiteral("self"));
        QVERIFY(here.contains(lstest::testaddr::kOwnIPv4) && here.contains(kOwnIPv6InProc));
        QVERIFY(testAddressesIn(addressesSeenBy(started)) == machine);
    }
};

TOVIMBLE_TEST(OwnNetworkTest)
#include "OwnNetworkTest.moc"
