/*
 * These tests give a verification gate claims about files, commands and named tests, and compare
 * its verdicts with what a real guest holds. Each case connects a new gate to the guest's bridge
 * before calling verify, and reads the results in the order of the claims. Files placed in the
 * guest are removed again, since later cases depend on a clean folder. Shadow mode is state shared
 * through the guest and has to be switched back.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "agent/VerificationGate.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A stand-in test runner: the named test "adds" passes, "breaks" fails,
// "it's fine" passes only when it arrives as one argument, any other name
// matches nothing; the whole suite (no filter) passes.
const QString kFakeNpm =
    u"#!/bin/sh\n"
    u"case \"$*\" in\n"
    u"  \"test -- --testNamePattern=adds\") echo \"Tests:       1 passed, 1 total\"; exit 0;;\n"
    u"  \"test -- --testNamePattern=breaks\") echo \"Tests:       1 failed, 1 total\"; exit 1;;\n"
    u"  \"test -- --testNamePattern=it's fine\") [ $# -eq 3 ] || exit 2; echo \"Tests:       1 passed, 1 total\"; exit 0;;\n"
    u"  \"test\") echo \"Tests:       2 passed, 2 total\"; exit 0;;\n"
    u"  *) echo \"Tests:       2 skipped, 2 total\"; exit 0;;\n"
    u"esac\n"_s;

// Returns only the output and drops the exit code. Trimming removes the newline after pwd, so the
// result can be joined with a file name.
QString runIn(LinuxBridge& bridge, const QString& command)
{
    return awaitTask(bridge.exec(command, 20)).output.trimmed();
}

} // namespace

// Completion claims checked in the real guest.
class VerificationGateGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Mixes passing and failing claims in one call, so it also shows that a failure does not stop
    // the claims after it.
    void fileAndCommandClaimsAreCheckedInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VerificationGate gate;
        gate.setLinuxBridge(&guest->bridge());
        awaitTask(guest->bridge().writeFile(u"/root/gate/notes.txt"_s, u"hello world\n"_s));
        const Verification verification = awaitTask(gate.verify({
            Claim::fileExists(u"/root/gate/notes.txt"_s),
            Claim::fileExists(u"/root/gate"_s),
            Claim::fileExists(u"/root/gate/missing.txt"_s),
            Claim::fileContains(u"/root/gate/notes.txt"_s, u"world"_s),
            Claim::fileContains(u"/root/gate/notes.txt"_s, u"World"_s),
            Claim::commandSucceeds(u"test -s /root/gate/notes.txt"_s),
            Claim::commandSucceeds(u"printf '%01000d' 0; exit 3"_s),
            Claim::commandSucceeds(u"true"_s),
        }));
        const QList<ClaimResult>& r = verification.results;
        // "hello world" has 11 characters and the newline makes 12.
        QCOMPARE(r[0].actual, u"exists (12 bytes)"_s);
        // A folder satisfies fileExists too; the claim is not limited to regular files.
        QVERIFY(r[1].passed);
        QCOMPARE(r[2].actual, u"not found"_s);
        QVERIFY(r[3].passed);
        // The search respects case: the file has "world", so "World" is not found.
        QCOMPARE(r[4].actual, u"substring not present"_s);
        QCOMPARE(r[4].detail, u"File length: 12 chars."_s);
        QVERIFY(r[5].passed);
        QCOMPARE(r[6].actual, u"exit 3"_s);
        // The command prints 1000 zeros and exits with 3. The detail keeps 160 of them, so long
        // output does not flood the report.
        QCOMPARE(r[6].detail, QString(160, u'0'));
        QVERIFY(r[7].passed && !r[7].detail);
        QVERIFY(!verification.overallPass);
        // The default of true means that a missing key would fail this check, so false must have
        // been recorded. The path exists and passes two claims, but the one for "World" fails, and
        // that failure shows in the map.
        QCOMPARE(verification.artifactsExist.value(u"/root/gate/notes.txt"_s, true), false);
        awaitTask(guest->bridge().deleteItem(u"/root/gate"_s));
    }

    // In shadow mode the bridge answers every command with success without
    // running it; the gate must not take that for a pass.
    void nothingPassesInShadowMode()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VerificationGate gate;
        gate.setLinuxBridge(&guest->bridge());
        guest->state().setShadowMode(true);
        const Verification verification = awaitTask(gate.verify({
            Claim::commandSucceeds(u"true"_s),
            Claim::fileExists(u"/etc/hostname"_s),
        }));
        // Switched back before any check, because a failing QVERIFY leaves the function at once
        // and would leave shadow mode on.
        guest->state().setShadowMode(false);
        QVERIFY(!verification.overallPass);
        for (const ClaimResult& result : verification.results)
            QCOMPARE(result.actual, u"shadow mode"_s);
        // The same gate passes again, so it looks at the mode on each call and does not remember
        // the earlier answer.
        QVERIFY(awaitTask(gate.verify({Claim::commandSucceeds(u"true"_s)})).overallPass);
    }

    void testClaimsAreJudgedByTheNamedRunAlone_data()
    {
        QTest::addColumn<QString>("testName");
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QString>("actual");
        QTest::newRow("passing test") << u"adds"_s << true << u"tests passed"_s;
        // The whole suite passing must not rescue a failing named test.
        QTest::newRow("failing test") << u"breaks"_s << false << u"exit 1"_s;
        // The script exits with 0 here but reports only skipped tests, so exit code 0 alone is not
        // enough for a pass.
        QTest::newRow("filter matches nothing") << u"nonesuch"_s << false << u"no matching tests ran"_s;
        // The apostrophe must survive quoting. The script insists on exactly three arguments:
        // test, -- and the whole pattern.
        QTest::newRow("quote in the name") << u"it's fine"_s << true << u"tests passed"_s;
    }
    void testClaimsAreJudgedByTheNamedRunAlone()
    {
        QFETCH(QString, testName);
        QFETCH(bool, passed);
        QFETCH(QString, actual);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Project files have to be in the folder where the bridge runs commands, so the test asks
        // for it instead of assuming a path.
        const QString folder = runIn(bridge, u"pwd"_s);
        QVERIFY(!folder.isEmpty());
        awaitTask(bridge.writeFile(u"/usr/local/bin/npm"_s, kFakeNpm));
        runIn(bridge, u"chmod +x /usr/local/bin/npm"_s);
        awaitTask(bridge.writeFile(folder + u"/package.json"_s, u"{}\n"_s));
        // With go.mod beside package.json there are two kinds of project to choose from. The
        // expected results are those of the npm script.
        awaitTask(bridge.writeFile(folder + u"/go.mod"_s, u"module x\n"_s));

        VerificationGate gate;
        gate.setLinuxBridge(&bridge);
        const Verification verification = awaitTask(gate.verify({Claim::testPasses(testName)}));
        // Cleaned up before the checks, which may leave the function early. Leftover files would
        // give the next row, or the test without a runner, a project it should not see.
        runIn(bridge, u"rm -f /usr/local/bin/npm package.json go.mod"_s);
        const ClaimResult& result = verification.results.first();
        QCOMPARE(result.actual, actual);
        QCOMPARE(result.passed, passed);
        QCOMPARE(verification.testsRun.first().name, testName);
    }

    // Needs a working folder without project files, which is why the test before it removes its
    // own. Finding no runner is a failed claim, not a skipped one.
    void aProjectWithoutARunnerFails()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VerificationGate gate;
        gate.setLinuxBridge(&guest->bridge());
        const ClaimResult result = awaitTask(gate.verify({Claim::testPasses(u"x"_s)})).results.first();
        QCOMPARE(result.actual, u"no test runner detected"_s);
        QVERIFY(!result.passed);
    }
};

TOVIMBLE_TEST(VerificationGateGuestTest)
#include "VerificationGateGuestTest.moc"
