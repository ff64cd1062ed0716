#include "AwaitTask.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/BootImageLocation.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <csignal>
#include <unistd.h>

// The VM readiness panel, loaded and driven.
class VMReadinessViewTest : public QObject {
    Q_OBJECT

private:
    // The view receives the model as a bare pointer inside a QVariant and does not own it. The
    // model must therefore be declared before the panel, so that it is destroyed after it.
    struct Panel : QuickViewFixture {
        explicit Panel(VMReadinessViewModel& model)
            : QuickViewFixture(QStringLiteral("VMReadinessView.qml"),
                               {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}})
        {
        }
    };

private slots:
    void withoutABridgeThePanelSaysSo()
    {
        // Declared first so that it is destroyed last: the panel points at the model and the model
        // at the state, and locals go in reverse order.
        TestDataFolder data;
        VMState state;
        VMReadinessViewModel model(&state);
        Panel panel(model);
        QVERIFY(panel.root);
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Not Initialized"));
        QCOMPARE(panel.text("statusDetail"), QStringLiteral("LinuxBridge not available"));
        QVERIFY(!panel.enabled("restartButton"));
        QVERIFY(panel.enabled("bootButton"));
        panel.click("bootButton");  // nothing to boot: nothing happens
        // Opening the panel creates the shared folder of the data folder;
        // nothing is mounted there without a workspace.
        QCOMPARE(panel.text("sharedFolderState"), QStringLiteral("Not mounted yet"));
        // The path is compared as text and the folder is then looked up on disk, because a path
        // could be displayed without anything having been created.
        QCOMPARE(panel.text("sharedFolderPath"), data.appRoot() + QStringLiteral("/v2/LinuxTransfer"));
        QVERIFY(QDir(data.appRoot() + QStringLiteral("/v2/LinuxTransfer")).exists());
        QVERIFY(panel.visible("revealButton"));
        QCOMPARE(panel.text("kernelDetail"), QStringLiteral("Missing"));
        QCOMPARE(panel.text("rootfsDetail"), QStringLiteral("Missing"));
        QVERIFY(panel.visible("bootLogEmpty"));
        QVERIFY(!panel.visible("copyButton"));

        // The signal belongs to the QML root object, which has no C++ member to point at, so the
        // spy needs the string form of SIGNAL.
        QSignalSpy done(panel.root, SIGNAL(done()));
        // mouseClick takes window coordinates while the button knows only its own, so its centre
        // is mapped to the scene first. A button of 80 by 30 whose corner lies at (200, 300) is
        // clicked at (240, 315).
        QQuickItem* doneButton = panel.item("doneButton");
        QTest::mouseClick(&panel.view, Qt::LeftButton, {},
                          doneButton->mapToScene(QPointF(doneButton->width() / 2, doneButton->height() / 2)).toPoint());
        QCOMPARE(done.count(), 1);
    }

    void bootAssetsAreMeasured()
    {
        OfflineBridge workspace;
        // 512LL << 20 is 536870912 bytes, which the panel must show as 512 MB, so a megabyte is
        // 1048576 bytes here. The LL suffix makes the shift 64 bits wide. No kernel is written, so
        // one asset is present and the other missing.
        workspace.writeImage("rootfs.img", 512LL << 20);
        VMReadinessViewModel model(&workspace.state);
        Panel panel(model);
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Stopped"));
        QCOMPARE(panel.text("statusDetail"), QStringLiteral("VM will auto-start on first use"));
        QCOMPARE(panel.text("kernelDetail"), QStringLiteral("Missing"));
        QCOMPARE(panel.text("rootfsDetail"), QStringLiteral("512 MB"));
        // What is missing, where it belongs and how to build it.
        QVERIFY(panel.visible("bootImagesAdvice"));
        const QString advice = panel.text("bootImagesAdvice");
        QVERIFY2(advice.startsWith(QStringLiteral("Missing: vmlinuz")), qPrintable(advice));
        QVERIFY2(advice.contains(QStringLiteral("Build with: sudo ./scripts/build-vm-images")), qPrintable(advice));
        // The advice names just what is missing: the root image exists, so its name must not turn
        // up in the text.
        QVERIFY2(!advice.contains(QStringLiteral("rootfs.img")), qPrintable(advice));

        workspace.writeImage("vmlinuz", 10);
        // One byte short of a megabyte, 1048575 bytes, reads "0 MB" because the size is rounded
        // down. The advice still goes away, so it depends on the files being there and not on the
        // size displayed.
        workspace.writeImage("rootfs.img", (1LL << 20) - 1);
        panel.click("refreshButton");
        QCOMPARE(panel.text("kernelDetail"), QStringLiteral("Present"));
        QCOMPARE(panel.text("rootfsDetail"), QStringLiteral("0 MB"));
        QVERIFY(!panel.visible("bootImagesAdvice"));
    }

    // Nothing to power off and nothing to boot: the restart ends at once
    // and leaves the controls as they were.
    void aFailedRestartEndsAndFreesItsButton()
    {
        OfflineBridge workspace;
        VMReadinessViewModel model(&workspace.state);
        Panel panel(model);
        // The spy must exist before the click, since a restart with nothing to do may end before
        // the click returns.
        QSignalSpy finished(&model, &VMReadinessViewModel::controlFinished);
        QVERIFY(panel.enabled("restartButton"));
        panel.click("restartButton");
        // QTRY_COMPARE checks the count before it waits, so it also passes when the signal has
        // already come. QSignalSpy::wait would miss such a signal and run into its timeout.
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!model.isRebooting());
        QVERIFY(!panel.visible("restartSpinner"));
        QVERIFY(panel.enabled("restartButton"));
        // The failed attempt is not kept as a state of its own: the title is "Stopped" again, not
        // "Error".
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Stopped"));
    }

    // A fault that holds no command back shows as a warning with its
    // repair; the button runs it, and the warning goes once it is mended.
    void aWarningOffersItsRepair()
    {
        OfflineBridge workspace;
        LinuxBridge& bridge = *workspace.bridge;
        int repairs = 0;
        // The captures of a coroutine lambda live in the lambda object and not in the coroutine
        // frame, so that object must outlive the task. The counter and the bridge are held by
        // reference and must outlive it too. The body never suspends, so it runs through in one go
        // once started.
        bridge.setPreparationRepair([&bridge, &repairs]() -> QCoro::Task<bool> {
            ++repairs;
            // The repair itself withdraws the warning. Returning true only reports success, so the
            // checks below see the effect of this line reach the panel.
            bridge.setPreparationWarning({});
            co_return true;
        });
        VMReadinessViewModel model(&workspace.state);
        Panel panel(model);
        QVERIFY(!panel.visible("warningText"));
        bridge.setPreparationWarning(QStringLiteral("The guest's own firewall could not be set up (iptables broke)."));
        // No wait stands between setting the warning and this check, so the change has to reach
        // the panel within the call that sets it.
        QVERIFY(panel.visible("warningText"));
        QVERIFY2(panel.text("warningText").contains(QLatin1String("iptables broke")), qPrintable(panel.text("warningText")));
        QVERIFY(panel.visible("repairButton"));
        QSignalSpy finished(&model, &VMReadinessViewModel::controlFinished);
        panel.click("repairButton");
        QTRY_COMPARE(finished.count(), 1);
        // One click must run the repair once, so a second call would fail here even though the
        // warning is gone.
        QCOMPARE(repairs, 1);
        QVERIFY(!panel.visible("warningText"));
        QVERIFY(!panel.visible("repairButton"));
    }

    // A repair that fails says so, whether or not it rewords the warning.
    void aFailedRepairIsShown()
    {
        OfflineBridge workspace;
        LinuxBridge& bridge = *workspace.bridge;
        // This repair returns false and leaves the warning text alone, so the extra line expected
        // below cannot come from the bridge's warning.
        bridge.setPreparationRepair([]() -> QCoro::Task<bool> { co_return false; });
        VMReadinessViewModel model(&workspace.state);
        Panel panel(model);
        bridge.setPreparationWarning(QStringLiteral("The guest's own firewall could not be set up (iptables broke)."));
        QSignalSpy finished(&model, &VMReadinessViewModel::controlFinished);
        panel.click("repairButton");
        QTRY_COMPARE(finished.count(), 1);
        // The original fault stays readable and the failure is added on a line of its own. The
        // button stays enabled so that the repair can be tried again.
        QVERIFY2(panel.text("warningText").endsWith(QLatin1String("iptables broke).\nRepair failed: the fault above remains.")),
                 qPrintable(panel.text("warningText")));
        QVERIFY(panel.enabled("repairButton"));
        // A new fault is shown as it is.
        bridge.setPreparationWarning(QStringLiteral("Something else."));
        // The whole text is compared, so a "Repair failed" line left over from the earlier fault
        // would fail the test.
        QCOMPARE(panel.text("warningText"), QStringLiteral("\u26A0 Something else."));
    }

    void aRunningGuestShowsGreenWithItsBootLog()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMReadinessViewModel model(&guest->state());
        Panel panel(model);
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Running"));
        QCOMPARE(panel.text("statusDetail"), QStringLiteral("Debian Linux VM is running and accepting commands"));
        QCOMPARE(model.stateColor(), VMReadinessViewModel::greenColor());
        QVERIFY(!panel.enabled("bootButton"));
        QCOMPARE(panel.text("kernelDetail"), QStringLiteral("Present"));
        // Only the unit is checked, because the size depends on the image the guest was booted
        // from.
        QVERIFY(panel.text("rootfsDetail").endsWith(QLatin1String(" MB")));
        QCOMPARE(panel.text("sharedFolderPath"), guest->sharedFolder());
        QVERIFY2(panel.text("sharedFolderUsage").endsWith(QLatin1String(" of 268.4 MB used")), qPrintable(panel.text("sharedFolderUsage")));
        // The guest kernel's console lines fill the boot log.
        QVERIFY(!model.bootLogs().isEmpty());
        QVERIFY(panel.visible("copyButton"));
        QVERIFY(!panel.visible("bootLogEmpty"));
        // The log shown is bounded: however much the guest prints while booting, the model holds
        // at most 50 lines.
        QVERIFY(model.bootLogs().size() <= 50);
    }

    // The guest runs but its setup (the firewall) failed, so it takes no
    // command: the panel says so instead of "Stopped", and offers to boot
    // again and to restart, which powers it off from outside.
    void aGuestWhoseSetupFailedShowsItAndRestarts()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The preparation reads this flag by reference each time it runs. One installed function
        // can thus fail the first boot and let the later one succeed, once the flag is flipped.
        bool failing = true;
        bridge.setBootPreparation([&failing]() -> QCoro::Task<bool> { co_return !failing; });
        // The installed lambda refers to a local, so it must be taken off the bridge before that
        // local dies. The guard is declared after the flag and hence runs before the flag is gone,
        // also when a QVERIFY returns early.
        const auto restore = qScopeGuard([&bridge] { bridge.setBootPreparation({}); });
        // The guest has to be down first, so that the click on the boot button starts a boot that
        // goes through the failing preparation.
        awaitTask(guest->vm().stop());
        VMReadinessViewModel model(&guest->state());
        Panel panel(model);
        QSignalSpy finished(&model, &VMReadinessViewModel::controlFinished);
        // Each call swallows one matching warning, and one that never arrives fails the test. The
        // three calls therefore demand at least three failed preparations before the test ends.
        for (int i = 0; i < 3; ++i)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("boot preparation failed")));
        panel.click("bootButton");
        QVERIFY(finished.wait(kGuestBootLimitMs));
        // The virtual machine itself is up although the panel says "Error": the fault lies in the
        // setup after the boot, not in the process.
        QVERIFY(guest->vm().isRunning());
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Error"));
        QVERIFY2(panel.text("statusDetail").startsWith(QLatin1String("The VM is running, but the guest firewall could not be set up")),
                 qPrintable(panel.text("statusDetail")));
        QCOMPARE(model.stateColor(), VMReadinessViewModel::redColor());
        QVERIFY(panel.enabled("bootButton"));
        QVERIFY(panel.text("bootButton").endsWith(QLatin1String("Boot Again")));
        QVERIFY(panel.enabled("restartButton"));

        failing = false;
        // Taken before the click, so that the comparison after the restart proves exactly one new
        // boot: from 4 it must go to 5, not stay at 4 or reach 6.
        const quint64 bootBefore = guest->vm().bootSerial();
        panel.click("restartButton");
        // The spinner runs while the guest powers off and boots.
        QVERIFY(model.isRebooting());
        QVERIFY(panel.visible("restartSpinner"));
        QVERIFY(!panel.enabled("restartButton"));
        QVERIFY(finished.wait(kGuestBootLimitMs));
        QVERIFY(!panel.visible("restartSpinner"));
        QCOMPARE(guest->vm().bootSerial(), bootBefore + 1);
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Running"));
        QVERIFY(!panel.enabled("bootButton"));
    }

    // QEMU killed under a running guest: the panel says so and offers to
    // boot again, which brings the guest back.
    void aDeadGuestShowsItsErrorAndBootsAgain()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMReadinessViewModel model(&guest->state());
        Panel panel(model);
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Running"));

        // Our QEMU child, found through /proc.
        pid_t qemu = 0;
        // Entries that are not processes, or processes that have gone since the listing, have no
        // stat file to open and are skipped.
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile status(QStringLiteral("/proc/%1/stat").arg(entry));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = status.readAll();
            // A stat line reads like "4321 (qemu-system-x86) S 1200 ...". The name may itself hold
            // spaces or brackets, so splitting starts two characters after the last ')'. Field 0
            // is then the state "S" and field 1 the parent's number, 1200.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            // Linux cuts the name to 15 characters, so only its start is matched. The parent must
            // be this test process, or the QEMU of another program could be killed.
            if (line.contains("(qemu-system-") && fields.size() > 1 && fields.at(1).toInt() == ::getpid())
                qemu = entry.toInt();
        }
        // This check must come before the kill: a process number of 0 would send the signal to the
        // test's own process group.
        QVERIFY(qemu > 0);
        QCOMPARE(::kill(qemu, SIGKILL), 0);

        // The death is noticed some time after the signal, so the title is polled for up to ten
        // seconds. Once it has changed, the checks that follow no longer wait.
        QTRY_COMPARE_WITH_TIMEOUT(panel.text("statusTitle"), QStringLiteral("Error"), 10000);
        QVERIFY2(panel.text("statusDetail").startsWith(QLatin1String("The Linux VM stopped unexpectedly")),
                 qPrintable(panel.text("statusDetail")));
        QCOMPARE(model.stateColor(), VMReadinessViewModel::redColor());
        QVERIFY(!guest->bridge().isReady());
        QVERIFY(panel.enabled("bootButton"));
        QVERIFY(panel.text("bootButton").endsWith(QLatin1String("Boot Again")));

        QSignalSpy finished(&model, &VMReadinessViewModel::controlFinished);
        panel.click("bootButton");
        QVERIFY(finished.wait(60000));
        QCOMPARE(panel.text("statusTitle"), QStringLiteral("Running"));
        // Ending in "Boot" rules out "Boot Again", so the label has gone back to its ordinary
        // form.
        QVERIFY(panel.text("bootButton").endsWith(QLatin1String("Boot")));
    }
    // ./scripts/run starts the app while it builds the images beside it:
    // the panel says so, and notices the build's end with no Refresh,
    // whether its note goes (the usual end) or stays behind (cut short).
    void theEndOfABuildIsNoticedWithoutARefresh_data()
    {
        // The two columns are independent, which gives four cases: how the build ends, and whether
        // it leaves images behind. Only the images decide between success and failure.
        QTest::addColumn<bool>("noteRemoved");
        QTest::addColumn<bool>("imagesArrive");
        QTest::newRow("images in place, note removed") << true << true;
        QTest::newRow("images in place, builder gone") << false << true;
        QTest::newRow("no images, note removed") << true << false;
        QTest::newRow("no images, builder gone") << false << false;
    }
    void theEndOfABuildIsNoticedWithoutARefresh()
    {
        QFETCH(bool, noteRemoved);
        QFETCH(bool, imagesArrive);
        OfflineBridge workspace;
        QProcess builder;
        // A sleeping process plays the builder. What counts is that its number belongs to
        // something alive until the test ends it, and 600 seconds outlast the waits below.
        builder.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(builder.waitForStarted(30000));
        // Runs on every way out, including a failed check and the early return below, and before
        // the QProcess is destroyed. For a builder that has already ended it does nothing.
        const auto stopBuilder = qScopeGuard([&builder] {
            builder.kill();
            builder.waitForFinished(30000);
        });
        const QString note = workspace.images.filePath(QLatin1String(kBootImagesBuildingNote));
        const QString log = workspace.images.filePath(QStringLiteral("building.log"));
        {
            // The note holds the builder's process number on its first line and the path of its
            // log on the second. The inner block closes the file, so the text is on disk before
            // the model is made.
            QFile file(note);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray::number(builder.processId()) + '\n' + log.toUtf8() + '\n');
        }
        VMReadinessViewModel model(&workspace.state);
        Panel panel(model);
        QVERIFY2(panel.text("bootImagesAdvice").startsWith(QStringLiteral("The boot images are being built")),
                 qPrintable(panel.text("bootImagesAdvice")));
        QVERIFY(!model.bootImagesBuildFailed());

        // The images are put down before the build ends. In the other order there would be a
        // moment with neither build nor images, which is what a failed build looks like.
        if (imagesArrive) {
            workspace.writeImage("vmlinuz", 10);
            workspace.writeImage("rootfs.img", 512LL << 20);
        }
        if (noteRemoved) {
            QVERIFY(QFile::remove(note));
        } else {
            // The note stays and names a process that no longer exists. Waiting matters: a killed
            // child that has not been collected still holds its process number and could pass for
            // a running builder.
            builder.kill();
            QVERIFY(builder.waitForFinished(30000));
        }
        if (imagesArrive) {
            // Only the first check polls. The size, the advice and the failure flag are compared
            // right after it, so they must have changed together with the kernel's line.
            QTRY_COMPARE_WITH_TIMEOUT(panel.text("kernelDetail"), QStringLiteral("Present"), 30000);
            QCOMPARE(panel.text("rootfsDetail"), QStringLiteral("512 MB"));
            QVERIFY(!panel.visible("bootImagesAdvice"));
            QVERIFY(!model.bootImagesBuildFailed());
            // The Linux app and the bridge see them too.
            QVERIFY(workspace.bridge->bootManager()->isReady());
            QVERIFY(panel.enabled("bootButton"));
            return;
        }
        // The log's path ends the first line, and the build command has to follow further down.
        // The log file itself is never written here, so the message cannot depend on its being
        // there.
        QTRY_VERIFY2_WITH_TIMEOUT(panel.text("bootImagesAdvice").startsWith(
                                      QStringLiteral("Building the boot images failed; see its log: ") + log + u'\n'),
                                  qPrintable(panel.text("bootImagesAdvice")), 30000);
        QVERIFY(model.bootImagesBuildFailed());
        QVERIFY2(panel.text("bootImagesAdvice").contains(QStringLiteral("Build with: sudo")),
                 qPrintable(panel.text("bootImagesAdvice")));
        QCOMPARE(panel.text("kernelDetail"), QStringLiteral("Missing"));
        // Images placed by hand afterwards end the failure.
        workspace.writeImage("vmlinuz", 10);
        // A root image of a single megabyte is enough to end the failure, as long as both files
        // are there.
        workspace.writeImage("rootfs.img", 1LL << 20);
        panel.click("refreshButton");
        QVERIFY(!panel.visible("bootImagesAdvice"));
        QVERIFY(!model.bootImagesBuildFailed());
    }
};

// The class is declared in a source file and not in a header, so the moc output must be included
// here, after the full definition. Without it the meta-object would be missing at link time.
TOVIMBLE_TEST(VMReadinessViewTest)
#include "VMReadinessViewTest.moc"
