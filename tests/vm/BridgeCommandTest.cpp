/*
 * Exercises the Linux bridge from its text rules up to real commands, most of it with no guest
 * running. Path folding, shell quoting and summary cutting are checked as plain functions of their
 * input. The offline cases then send the same kinds of call through a bridge that cannot boot and
 * tell apart three outcomes: a shadow answer, a refusal because the shadow flag cannot be read,
 * and a report of missing boot images. Two further cases check how the workspace objects are wired
 * together, and the last two run against a real guest. Each bridge call is a coroutine that
 * awaitTask runs to its result, so the calls of a test happen strictly in the order written.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "OfflineBridge.h"
#include "VmTestGuest.h"

#include "app/AppCoordinator.h"
#include "core/ShellQuote.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"

#include "TestDataFolder.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// Commands, path rules and shadow mode of the Linux bridge.
class BridgeCommandTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this first because of the _data suffix, then runs the test of the same name
    // once per row.
    void pathsResolveFromTheHomeFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("resolved");
        QTest::newRow("empty") << "" << "/root";
        // Blanks belong to names: nothing is trimmed.
        QTest::newRow("name ending in a blank") << "/root/notes.txt " << "/root/notes.txt ";
        // Without a leading slash the path is joined to /root as it stands, so the blank becomes
        // part of the folder name " docs" and the newline stays at the end.
        QTest::newRow("relative, padded") << " docs/a.txt\n" << "/root/ docs/a.txt\n";
        QTest::newRow("absolute") << "/etc/hosts" << "/etc/hosts";
        QTest::newRow("tilde is not expanded") << "~/x" << "/root/~/x";
        // Each dot-dot takes away one folder: the first removes workspace, the second mnt, and
        // etc/passwd is left directly under the root.
        QTest::newRow("dot-dot is folded") << "/mnt/workspace/../../etc/passwd" << "/etc/passwd";
        // Folding comes after the join with the home folder: /root/../tmp/x becomes /tmp/x. A
        // relative path can therefore leave /root, and resolving alone is no check that a path
        // stays inside it.
        QTest::newRow("relative dot-dot") << "../tmp/x" << "/tmp/x";
        // At the root there is nothing left to remove, so surplus dot-dots are dropped and do not
        // make the path invalid.
        QTest::newRow("above the root") << "/../../x" << "/x";
        QTest::newRow("doubled slashes and dots") << "/root//a/./b/" << "/root/a/b";
    }
    void pathsResolveFromTheHomeFolder()
    {
        QFETCH(QString, path);
        QFETCH(QString, resolved);
        // Resolving is pure text work: it needs no running guest and does not look at whether the
        // path exists.
        OfflineBridge unbootable;
        QCOMPARE(unbootable.bridge->resolvePath(path), resolved);
    }

    void valuesAreQuotedForTheShell()
    {
        // A single quote cannot be escaped inside single quotes, so the quoting is closed, an
        // escaped quote is added and the quoting is opened again: it's becomes 'it'\''s'.
        QCOMPARE(shellQuote(u"/root/it's"), QStringLiteral("'/root/it'\\''s'"));
        // An empty value must still give a pair of quotes, or the shell would drop the argument
        // and shift those after it.
        QCOMPARE(shellQuote(u""), QStringLiteral("''"));
        // Within single quotes the shell expands nothing, so the dollar sign, the backticks and
        // even a final backslash pass through unchanged.
        QCOMPARE(shellQuote(u"$HOME `x` \\"), QStringLiteral("'$HOME `x` \\'"));
    }

    void shadowSummariesCutAt200Characters()
    {
        const QString exact(200, QLatin1Char('a'));
        // Surrounding whitespace is removed before the length is measured: 205 characters go in,
        // 200 remain, and no ellipsis is added.
        QCOMPARE(LinuxBridge::shadowSummary(QStringLiteral("\n\n") + exact + QStringLiteral("  \n")), exact);
        // One character over the limit keeps the first 200 and adds the ellipsis, so a cut summary
        // is 201 characters long.
        QCOMPARE(LinuxBridge::shadowSummary(exact + QLatin1Char('b')), exact + QChar(0x2026));
        // User-perceived characters, not code units.
        const QString flags = QString(200, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("e\u0301"));
        // Each x was replaced by an e and a combining accent, which makes 400 UTF-16 units but 200
        // visible characters. Counting units would cut this text in half.
        QCOMPARE(LinuxBridge::shadowSummary(flags), flags);
    }

    void shadowModeAnswersWithoutTheGuest()
    {
        OfflineBridge unbootable;
        LinuxBridge& bridge = *unbootable.bridge;
        unbootable.state.setShadowMode(true);
        // One character over the limit, so the answer below must show the cut form.
        const QString command = QString(201, QLatin1Char('c'));
        const GuestCommandResult run = awaitTask(bridge.exec(command, 5));
        QCOMPARE(run.output, QStringLiteral("[SHADOW] Would have run: ") + command.left(200) + QChar(0x2026));
        QCOMPARE(run.exitCode, 0);
        const LinuxBridge::SessionResult session = awaitTask(bridge.execInSession(QStringLiteral("ls"), 5));
        QCOMPARE(session.output, QStringLiteral("[SHADOW] Would have run: ls"));
        QCOMPARE(session.workingDirectory, QStringLiteral("/root"));
        // The name is echoed as given and reported as a success, so a shadow answer says nothing
        // about whether the real install would accept it.
        const GuestCommandResult install = awaitTask(bridge.installPackages(QStringLiteral("-bad name")));
        QCOMPARE(install.output, QStringLiteral("[SHADOW] Would have installed packages: -bad name"));
        QCOMPARE(install.exitCode, 0);

        // ignoreMessage has to come before the call that logs, and the test fails if the message
        // never arrives. The size is counted in UTF-8 bytes: the single character U+00E9 makes 2.
        QTest::ignoreMessage(QtInfoMsg, "[SHADOW] Would have written 2 bytes to /root/a.txt");
        awaitTask(bridge.writeFile(QStringLiteral("a.txt"), QStringLiteral("\u00E9")));
        QTest::ignoreMessage(QtInfoMsg, "[SHADOW] Would have deleted /root/x");
        awaitTask(bridge.deleteItem(QStringLiteral("x")));
        QTest::ignoreMessage(QtInfoMsg, "[SHADOW] Would have moved /root/a \u2192 /tmp/b");
        awaitTask(bridge.moveItem(QStringLiteral("a"), QStringLiteral("/tmp/b")));
        // None of the calls above may have started the VM as a side effect.
        QVERIFY(bridge.linuxVM()->status() == LinuxVMStatus::stopped);
    }

    // With no workspace state to read the shadow flag from, nothing that
    // changes the guest runs.
    void changesAreRefusedWhenShadowModeCannotBeRead()
    {
        OfflineBridge unbootable;
        auto state = std::make_unique<VMState>();
        // The state is destroyed right after it is attached, so the bridge has to notice that it
        // is gone and must not read through the old pointer.
        unbootable.bridge->setVMState(state.get());
        state.reset();
        LinuxBridge& bridge = *unbootable.bridge;
        const GuestCommandResult run = awaitTask(bridge.exec(QStringLiteral("rm -rf /root/x"), 5));
        QCOMPARE(run.output, LinuxBridge::shadowUnknownText());
        QCOMPARE(run.exitCode, -1);
        QCOMPARE(awaitTask(bridge.execInSession(QStringLiteral("true"), 5)).exitCode, -1);
        QCOMPARE(awaitTask(bridge.installPackages(QStringLiteral("jq"))).exitCode, -1);
        // File operations have no exit code to carry a refusal, so they throw where the commands
        // above return -1.
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.writeFile(QStringLiteral("a"), QStringLiteral("b"))));
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.deleteItem(QStringLiteral("a"))));
        QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.makeDirectory(QStringLiteral("a"))));

        // A bridge from the fixture built with false must refuse with the same text as one whose
        // state was destroyed.
        OfflineBridge neverAttached(false);
        QCOMPARE(awaitTask(neverAttached.bridge->exec(QStringLiteral("true"), 5)).output, LinuxBridge::shadowUnknownText());
    }

    void missingImagesAreReportedWithTheirFolder()
    {
        OfflineBridge unbootable;
        LinuxBridge& bridge = *unbootable.bridge;
        // A failed boot comes back as an ordinary result with exit code -1, not as an exception,
        // so callers of exec must look at the code.
        const GuestCommandResult run = awaitTask(bridge.exec(QStringLiteral("true"), 5));
        QCOMPARE(run.output, QStringLiteral("Linux VM not ready: Boot images not found. Place vmlinuz and rootfs.img in ")
                                 + unbootable.images.path());
        QCOMPARE(run.exitCode, -1);
        QVERIFY(!bridge.isReady());
        QVERIFY(!bridge.isBooting());
        try {
            awaitTask(bridge.readFile(QStringLiteral("a.txt")));
            QFAIL("read without a guest");
        } catch (const LinuxBridgeError& error) {
            QVERIFY(error.code() == LinuxBridgeError::Code::vmNotReady);
        }
        // Existence checks do not throw here: false can also mean that no guest could be asked, so
        // it does not prove that a path is absent.
        QCOMPARE(awaitTask(bridge.fileExists(QStringLiteral("/etc"))), false);
    }

    void theBootstrapLinksStateAndBridge()
    {
        // The data folder is set up before the bundle, whose folders are expected below its root.
        TestDataFolder data;
        VMState state;
        WorkspaceBundle bundle = WorkspaceBootstrap::makeBundle(state);
        QVERIFY(bundle.linuxBridge);
        QCOMPARE(state.linuxBridge(), bundle.linuxBridge.get());
        QCOMPARE(bundle.linuxBridge->linuxVM(), bundle.linuxVM);
        // As a child of the bridge, the VM is deleted with it, so the bundle's plain pointer must
        // not be used after the bridge is gone.
        QCOMPARE(bundle.linuxVM->parent(), bundle.linuxBridge.get());
        QCOMPARE(bundle.linuxBridge->sharedDirectory(), data.appRoot() + QStringLiteral("/v2/LinuxTransfer"));
        QVERIFY(QDir(bundle.linuxBridge->sharedDirectory()).exists());
        QCOMPARE(bundle.bootManager->vmDirectory(), data.appRoot() + QStringLiteral("/v2/LinuxVM"));
        QVERIFY(bundle.linuxVM->status() == LinuxVMStatus::stopped);
    }

    // The app builds its workspace at start; without images it still starts.
    void theCoordinatorBuildsTheWorkspace()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QVERIFY(coordinator.linuxBridge());
        QCOMPARE(coordinator.vmState()->linuxBridge(), coordinator.linuxBridge());
        // Only a running guest is ruled out; the test leaves open which other status the start
        // ends in.
        QVERIFY(coordinator.linuxBridge()->linuxVM()->status() != LinuxVMStatus::running);
    }

    // What one command defines or leaves running never changes what a
    // bridge operation does next.
    void bridgeOperationsStandApartFromEarlierCommands()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Leaves behind do-nothing cp and cat functions and a PATH that finds no programs. A file
        // operation that inherited them would fail or lose its content.
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("cp() { :; }; cat() { :; }; export PATH=/nope"), 5)).exitCode, 0);
        awaitTask(bridge.writeFile(QStringLiteral("apart.txt"), QStringLiteral("written")));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("apart.txt"))), QStringLiteral("written"));

        // A job that keeps printing "NO" in the background.
        awaitTask(bridge.exec(QStringLiteral("(for i in $(seq 60); do echo NO; sleep 0.02; done) &"), 5));
        // The job runs for at least 60 × 0.02 = 1.2 seconds, so the checks overlap with its
        // output. A stray "NO" taken for the answer would show up as a false here.
        for (int i = 0; i < 20; ++i)
            QVERIFY(awaitTask(bridge.fileExists(QStringLiteral("/root/apart.txt"))));
        awaitTask(bridge.deleteItem(QStringLiteral("apart.txt")));
    }

    void commandsRunInTheGuest()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QVERIFY(bridge.isReady());
        QVERIFY(!bridge.isBooting());
        // The exit code is that of the last command, false, while the output of echo is kept
        // without its final newline. A failing command is a result, not an exception.
        const GuestCommandResult run = awaitTask(bridge.exec(QStringLiteral("echo $((6 * 7)); false"), 5));
        QCOMPARE(run.output, QStringLiteral("42"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY(bridge.fileTree().has_value());
        QCOMPARE(bridge.fileTree()->path, QStringLiteral("/root"));
    }
};

TOVIMBLE_TEST(BridgeCommandTest)
#include "BridgeCommandTest.moc"
