#include "AwaitTask.h"
#include "TestRegistry.h"
#include "OfflineBridge.h"
#include "VmTestGuest.h"

#include "vm/bootstrap/VMFirewall.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Package names and the guest firewall.
class PackageAndFirewallTest : public QObject {
    Q_OBJECT

private:
    // What the guest's sockets say about a few destinations.
    static QString probe(LinuxBridge& bridge)
    {
        const QString script = QStringLiteral(
            "python3 - <<'EOF'\n"
            "import errno, socket\n"
            "def udp(host, port):\n"
            "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "    try:\n"
            "        s.sendto(b'x', (host, port)); return 'sent'\n"
            "    except OSError as e:\n"
            "        return errno.errorcode.get(e.errno, str(e.errno))\n"
            "def tcp(host, port):\n"
            "    s = socket.socket(); s.settimeout(1)\n"
            "    try:\n"
            "        s.connect((host, port)); return 'connected'\n"
            "    except socket.timeout:\n"
            "        return 'timeout'\n"
            "    except OSError as e:\n"
            "        return errno.errorcode.get(e.errno, str(e.errno))\n"
            "print(udp('192.0.2.1', 9999), udp('192.0.2.1', 123), udp('10.0.2.3', 53), udp('10.0.2.2', 53),\n"
            "      tcp('192.0.2.1', 22), tcp('10.0.2.2', 8080), tcp('10.0.2.100', 3128))\n"
            "EOF");
        return awaitTask(bridge.exec(script, 20)).output;
    }

private slots:
    void badPackageNamesAreRefused_data()
    {
        QTest::addColumn<QString>("packages");
        QTest::addColumn<QString>("refused");
        QTest::newRow("option injection") << "-oAPT::Get::AllowUnauthenticated=1 curl" << "-oAPT::Get::AllowUnauthenticated=1";
        QTest::newRow("shell") << "vim;rm" << "vim;rm";
        QTest::newRow("second of two") << "a b$c" << "b$c";
        QTest::newRow("upper case") << "Curl" << "Curl";
        QTest::newRow("underscore") << "libffi_dev" << "libffi_dev";
        QTest::newRow("accented") << "caf\u00E9" << "caf\u00E9";
        QTest::newRow("trailing newline") << "curl\n" << "curl\n";
        QTest::newRow("newline then command") << "zzzz\n touch pwned\n" << "zzzz\n";
    }
    void badPackageNamesAreRefused()
    {
        QFETCH(QString, packages);
        QFETCH(QString, refused);
        OfflineBridge unbootable;
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("Rejected invalid package name: ") + refused));
        const GuestCommandResult result = awaitTask(unbootable.bridge->installPackages(packages));
        QCOMPARE(result.output, QStringLiteral("Invalid package name: %1. Only lower-case letters, digits, hyphens, dots and plus "
                                               "signs are allowed, beginning with a letter or digit.")
                                    .arg(refused));
        QCOMPARE(result.exitCode, -1);
    }

    void goodPackageNamesPassTheCheck()
    {
        OfflineBridge unbootable;
        const GuestCommandResult result =
            awaitTask(unbootable.bridge->installPackages(QStringLiteral("python3-dev  g++ node.js libstdc++6")));
        QVERIFY2(result.output.startsWith(QLatin1String("Linux VM not ready: ")), qPrintable(result.output));
    }

    // A name ending in a line break once reached apt's line as a second
    // command, run as root.
    void injectedPackageNamesRunNothingInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/pwned"), 5));
        QTest::ignoreMessage(QtCriticalMsg, "Rejected invalid package name: zzzz\n");
        const GuestCommandResult result = awaitTask(bridge.installPackages(QStringLiteral("zzzz\n touch /root/pwned\n")));
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("test -e /root/pwned && echo yes || echo no"), 5)).output, QStringLiteral("no"));
    }

    void theRuleScriptListsTheAllowedPorts()
    {
        const QString script = VMFirewall::ruleScript();
        QVERIFY(script.contains(QLatin1String("--dports 53,80,443,465,587,993,8080,8443 -j ACCEPT")));
        QVERIFY(script.contains(QLatin1String("-p udp -m multiport --dports 53,123 -j ACCEPT")));
        QVERIFY(script.contains(QLatin1String("--log-prefix \"TOVIMBLE_FW_DROP: \" --log-level 4 -m limit --limit 5/min")));
        QVERIFY(script.endsWith(QLatin1String("echo \"firewall_ok\"")));
        QVERIFY(script.startsWith(QLatin1String("set -e\n")));
        // Only the proxy is reachable on the user network.
        QVERIFY(script.indexOf(QLatin1String("-d 10.0.2.100 -p tcp --dport 3128 -j ACCEPT"))
                < script.indexOf(QLatin1String("-d 10.0.2.0/24 -j DROP")));
        // The host behind the user network is dropped before any port is allowed.
        QVERIFY(script.indexOf(QLatin1String("-d 10.0.2.0/24 -j DROP")) < script.indexOf(QLatin1String("--dports 53,80")));
    }

    void withoutAGuestTheFirewallReportsWhy()
    {
        VMFirewall orphan(nullptr);
        QTest::ignoreMessage(QtCriticalMsg, "VMFirewall: cannot apply rules — bridge is nil");
        QCOMPARE(awaitTask(orphan.applyDefaultRules()), false);
        QCOMPARE(orphan.lastError(), std::optional<QString>(QStringLiteral("Linux bridge not available")));

        // The rules protect; shadow mode never stands in for them.
        OfflineBridge shadowed;
        shadowed.state.setShadowMode(true);
        VMFirewall firewall(shadowed.bridge.get());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^VMFirewall: failed to apply rules")));
        QCOMPARE(awaitTask(firewall.applyDefaultRules()), false);
        QVERIFY(!firewall.isActive());
        QVERIFY2(firewall.lastError()->startsWith(QLatin1String("Failed to apply firewall rules: Linux VM not ready: Boot images not found")),
                 qPrintable(*firewall.lastError()));
    }

    // A command issued while the guest boots waits for the rules: it never
    // runs before them.
    void commandsIssuedDuringABootRunAfterTheRules()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        VMFirewall firewall(&bridge);
        awaitTask(bridge.linuxVM()->stop());
        QVERIFY(!bridge.linuxVM()->isRunning());
        auto boot = bridge.ensureRunning();
        auto early = bridge.exec(QStringLiteral("iptables -S OUTPUT"), 10);
        awaitTask(std::move(boot), kGuestBootLimitMs);
        const GuestCommandResult rules = awaitTask(std::move(early), 60000);
        QVERIFY2(rules.output.contains(QLatin1String("-P OUTPUT DROP")), qPrintable(rules.output));
        QVERIFY(firewall.isActive());
    }

    // A failed preparation is tried again, and until it succeeds nothing
    // else reaches the guest.
    void aFailedPreparationIsRetriedAndHoldsEveryCommand()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/ran"), 5));
        int attempts = 0;
        bool failing = true;
        bridge.setBootPreparation([&attempts, &failing]() -> QCoro::Task<bool> {
            ++attempts;
            co_return !failing;
        });
        const auto restore = qScopeGuard([&bridge] { bridge.setBootPreparation({}); });
        // The guest rebooted: its preparation is due again.
        awaitTask(bridge.linuxVM()->stop());
        for (int i = 0; i < 6; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("boot preparation failed")));
        const GuestCommandResult held = awaitTask(bridge.exec(QStringLiteral("touch /root/ran"), 5), 60000);
        QCOMPARE(held.exitCode, -1);
        QVERIFY2(held.output.contains(QLatin1String("firewall could not be set up")), qPrintable(held.output));
        QCOMPARE(attempts, 3);
        // Held too, after three more tries: it answers false.
        QVERIFY(!awaitTask(bridge.fileExists(QStringLiteral("/root/ran")), 60000));
        QCOMPARE(attempts, 6);

        failing = false;
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("touch /root/ran && echo ran"), 5)).output, QStringLiteral("ran"));
        QCOMPARE(attempts, 7);
        QVERIFY(awaitTask(bridge.fileExists(QStringLiteral("/root/ran"))));
    }

    // The guest's own layer fails (a broken iptables that says nothing):
    // commands still run, the panel warns with the cause and offers the
    // repair, which applies the rules again once iptables is mended.
    void aBrokenGuestFirewallWarnsAndIsRepaired()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const GuestCommandResult planted = awaitTask(bridge.exec(
            QStringLiteral("mv /usr/sbin/iptables /usr/sbin/iptables.real && printf '#!/bin/sh\\nexit 4\\n' >/usr/sbin/iptables "
                           "&& chmod 755 /usr/sbin/iptables && echo planted"), 20));
        QCOMPARE(planted.output, QStringLiteral("planted"));
        auto mend = teardownGuard([&bridge] {
            awaitTask(bridge.exec(QStringLiteral("mv -f /usr/sbin/iptables.real /usr/sbin/iptables"), 20));
        });
        VMFirewall firewall(&bridge);
        VMReadinessViewModel panel(&guest->state());
        const QString cause = QStringLiteral("the rule script ended with status 4 and printed nothing");
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("VMFirewall: failed to apply rules — ") + cause));
        QVERIFY(!awaitTask(firewall.applyDefaultRules()));
        QCOMPARE(firewall.lastError(), std::optional<QString>(QStringLiteral("Failed to apply firewall rules: ") + cause));
        QVERIFY2(bridge.preparationWarning().contains(cause), qPrintable(bridge.preparationWarning()));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("echo runs"), 10)).output, QStringLiteral("runs"));
        QCOMPARE(panel.stateKind(), QStringLiteral("running"));
        QVERIFY2(panel.warningText().contains(cause), qPrintable(panel.warningText()));
        QVERIFY(panel.canRepair());

        // The test guest reaches no archive and the broken iptables stays:
        // the repair fails, and the warning says so and why. Whether apt
        // counts the refused archive as its failure depends on how the proxy
        // refused it (a name that does not resolve is a passing fault to
        // apt, whose update then ends well): either cause is true.
        QSignalSpy failedRepair(&panel, &VMReadinessViewModel::controlFinished);
        QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("VMFirewall: failed to apply rules — ") + cause));
        panel.repair();
        QVERIFY(failedRepair.wait(180000));
        static const QRegularExpression repairFailed(
            QStringLiteral("Repair failed: iptables (could not be reinstalled|was reinstalled, but the rules still fail)"));
        QVERIFY2(panel.warningText().contains(repairFailed), qPrintable(panel.warningText()));
        QVERIFY(panel.canRepair());

        // Mended (here by hand: the test guest reaches no archive), repaired.
        mend.dismiss();
        awaitTask(bridge.exec(QStringLiteral("mv -f /usr/sbin/iptables.real /usr/sbin/iptables"), 20));
        QSignalSpy finished(&panel, &VMReadinessViewModel::controlFinished);
        panel.repair();
        QVERIFY(panel.isRepairing());
        QVERIFY(finished.wait(180000));
        QVERIFY(firewall.isActive());
        QCOMPARE(panel.warningText(), QString());
        QVERIFY(!panel.canRepair());
        QVERIFY2(awaitTask(bridge.exec(QStringLiteral("iptables -S OUTPUT"), 10)).output.contains(QLatin1String("-P OUTPUT DROP")),
                 "the rules are back");
        awaitTask(bridge.exec(QStringLiteral("iptables -P OUTPUT ACCEPT; iptables -F"), 20));
    }

    // The rule script outlives its time (an iptables that waits on a lock,
    // having said so): the failure says it timed out, with what it printed.
    void aRuleScriptThatTimesOutIsSaidToHaveTimedOut_data()
    {
        QTest::addColumn<QString>("printed");
        QTest::newRow("after printing a line") << QStringLiteral("Another app is currently holding the xtables lock");
        QTest::newRow("printing a blank line") << QString();
    }
    void aRuleScriptThatTimesOutIsSaidToHaveTimedOut()
    {
        QFETCH(QString, printed);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const GuestCommandResult planted = awaitTask(bridge.exec(
            QStringLiteral("mv /usr/sbin/iptables /usr/sbin/iptables.real && printf '#!/bin/sh\\necho \"%1\"\\nexec sleep 60\\n' "
                           ">/usr/sbin/iptables && chmod 755 /usr/sbin/iptables && echo planted")
                .arg(printed),
            20));
        QCOMPARE(planted.output, QStringLiteral("planted"));
        auto mend = teardownGuard([&bridge] {
            awaitTask(bridge.exec(QStringLiteral("mv -f /usr/sbin/iptables.real /usr/sbin/iptables"), 20));
        });
        VMFirewall firewall(&bridge);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^VMFirewall: failed to apply rules")));
        QVERIFY(!awaitTask(firewall.applyDefaultRules(), 60000));
        const QString said = firewall.lastError().value_or(QString());
        QVERIFY2(said.startsWith(QLatin1String("Failed to apply firewall rules: the rule script timed out after 10 seconds")),
                 qPrintable(said));
        QCOMPARE(said.contains(QLatin1String("xtables lock")), !printed.isEmpty());
        QVERIFY2(!said.contains(QLatin1String("status")), qPrintable(said));
    }

    void theFirewallDropsForbiddenTrafficAfterEveryBoot()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("iptables -P OUTPUT ACCEPT; iptables -F OUTPUT"), 10));
        // Without rules every datagram leaves and QEMU's restricted network
        // refuses every connection but the proxy's.
        QCOMPARE(probe(bridge), QStringLiteral("sent sent sent sent ECONNREFUSED ECONNREFUSED connected"));

        VMFirewall firewall(&bridge);
        QVERIFY(awaitTask(firewall.applyDefaultRules()));
        QVERIFY(firewall.isActive());
        // Forbidden datagrams are refused at the socket; connections to a
        // forbidden port or to the host go unanswered; the proxy is reached.
        QCOMPARE(probe(bridge), QStringLiteral("EPERM sent EPERM EPERM timeout timeout connected"));

        // A reboot leaves a fresh guest without rules; they come back.
        QSignalSpy applied(&firewall, &VMFirewall::rulesApplied);
        awaitTask(bridge.exec(QStringLiteral("reboot"), 5));
        QTRY_VERIFY_WITH_TIMEOUT(!bridge.linuxVM()->isRunning(), 10000);
        awaitTask(bridge.ensureRunning(), kGuestBootLimitMs);
        QTRY_COMPARE_WITH_TIMEOUT(applied.count(), 1, 30000);
        QCOMPARE(applied.at(0).at(0).toBool(), true);
        QCOMPARE(probe(bridge), QStringLiteral("EPERM sent EPERM EPERM timeout timeout connected"));
    }
};

TOVIMBLE_TEST(PackageAndFirewallTest)
#include "PackageAndFirewallTest.moc"
