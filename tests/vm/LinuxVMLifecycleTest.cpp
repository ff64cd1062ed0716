#include "VmTestGuest.h"
#include "TestRegistry.h"

#include "vm/guest/BootImageLocation.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/guest/QemuCommandLine.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "AwaitTask.h"

#include <csignal>
#include <unistd.h>

// Booting, stopping and failing to boot.
class LinuxVMLifecycleTest : public QObject {
    Q_OBJECT

private:
    static void touch(const QString& path)
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

private slots:
    void missingImagesAreReportedWithTheirFolder()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        LinuxVM vm(shared.path(), options);
        try {
            awaitTask(vm.start());
            QFAIL("start succeeded without images");
        } catch (const LinuxVMError& error) {
            QVERIFY(error.code() == LinuxVMError::Code::missingBootImages);
            QCOMPARE(error.description(), QStringLiteral("Linux boot images not found."));
        }
        QVERIFY(vm.status() == LinuxVMStatus::error);
        QCOMPARE(vm.errorMessage(),
                 QStringLiteral("Boot images not found at %1. Place vmlinuz and rootfs.img there.").arg(images.path()));
        const GuestCommandResult refused = awaitTask(vm.runCommand(QStringLiteral("true"), 5));
        QCOMPARE(refused.output, QStringLiteral("Error: VM is not running (status: error)"));
        QCOMPARE(refused.exitCode, -1);
    }

    void aMissingEmulatorFailsTheBoot()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        touch(QDir(images.path()).filePath(QStringLiteral("vmlinuz")));
        touch(QDir(images.path()).filePath(QStringLiteral("rootfs.img")));
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.qemuProgram = QStringLiteral("/nonexistent/qemu-system-x86_64");
        LinuxVM vm(shared.path(), options);
        QVERIFY_THROWS_EXCEPTION(LinuxVMError, awaitTask(vm.start()));
        QVERIFY(vm.status() == LinuxVMStatus::error);
        QVERIFY2(vm.errorMessage().contains(QLatin1String("not installed")), qPrintable(vm.errorMessage()));
    }

    void aKernelThatDoesNotBootEndsInError()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        QFile kernel(QDir(images.path()).filePath(QStringLiteral("vmlinuz")));
        QVERIFY(kernel.open(QIODevice::WriteOnly));
        kernel.write("not a kernel");
        kernel.close();
        touch(QDir(images.path()).filePath(QStringLiteral("rootfs.img")));
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.bootTimeoutSeconds = 20;
        LinuxVM vm(shared.path(), options);
        QVERIFY_THROWS_EXCEPTION(LinuxVMError, awaitTask(vm.start()));
        QVERIFY(vm.status() == LinuxVMStatus::error);
        QVERIFY(!vm.errorMessage().isEmpty());
    }

    void imagesAreLookedForInTheBundleFirst()
    {
        QTemporaryDir resources;
        const QString bundled = QDir(resources.path()).filePath(QStringLiteral("LinuxVM"));
        QVERIFY(QDir().mkpath(bundled));
        touch(QDir(bundled).filePath(QStringLiteral("vmlinuz")));
        bool fromBundle = false;
        QVERIFY(locateVMDirectory(resources.path(), &fromBundle).endsWith(QLatin1String("/v2/LinuxVM")));
        QVERIFY(!fromBundle);
        touch(QDir(bundled).filePath(QStringLiteral("rootfs.img")));
        QCOMPARE(locateVMDirectory(resources.path(), &fromBundle), bundled);
        QVERIFY(fromBundle);
    }

    // A command that prints without end cannot fill the app's memory
    // through the console: the buffer is bounded in characters as well as
    // lines, and a huge line keeps its end.
    void theConsoleBufferIsBoundedInCharacters()
    {
        QTemporaryDir shared;
        LinuxVM vm(shared.path());
        const QString line(LinuxVM::maxOutputCharacters / 10, QLatin1Char('a'));
        for (int i = 0; i < 50; ++i)
            vm.appendOutputLines({line + QString::number(i)});
        qsizetype total = 0;
        for (const QString& kept : vm.outputBuffer())
            total += kept.size();
        QVERIFY(total <= LinuxVM::maxOutputCharacters);
        QVERIFY(vm.outputBuffer().last().endsWith(QLatin1String("49")));
        vm.appendOutputLines({QString(LinuxVM::maxOutputCharacters * 3, QLatin1Char('b')) + QStringLiteral("end")});
        QVERIFY(vm.outputBuffer().last().endsWith(QLatin1String("bend")));
        QVERIFY(vm.outputBuffer().last().size() <= LinuxVM::maxOutputCharacters);
    }

    void theEmulatorGetsTheWorkspaceMachine()
    {
        QemuLaunchPlan plan;
        plan.kernelPath = QStringLiteral("/images/vmlinuz");
        plan.rootDiskPath = QStringLiteral("/images/rootfs.img");
        plan.sharedDirectory = QStringLiteral("/data/a,b/LinuxTransfer");
        plan.serialFd = 6;
        plan.consoleFd = 7;
        plan.controlFd = 8;
        plan.options.discardDiskWrites = true;
        const QString line = qemuArguments(plan).join(QLatin1Char(' '));
        QVERIFY(line.contains(QLatin1String("-kernel /images/vmlinuz")));
        QVERIFY(!line.contains(QLatin1String("-initrd")));
        QVERIFY(line.contains(QLatin1String("file=/images/rootfs.img,format=raw,if=virtio,cache=writeback,snapshot=on")));
        QVERIFY(line.contains(QLatin1String("path=/data/a,,b/LinuxTransfer,security_model=none")));
        QVERIFY(line.contains(QLatin1String("mount_tag=shared")));
        QVERIFY(line.contains(QLatin1String("user,id=net0,ipv6=off ")));
        QVERIFY(line.contains(QLatin1String("virtio-rng-pci")));
        QVERIFY(line.contains(QLatin1String("socket,id=console,fd=7")));
        QVERIFY(line.contains(QLatin1String("socket,id=serial,fd=6 -serial chardev:serial")));
        QVERIFY(line.contains(QLatin1String("name=org.tovimble.control")));
        QVERIFY(line.contains(QLatin1String("tcg,thread=multi,tb-size=256")));
        plan.initrdPath = QStringLiteral("/images/initrd.img");
        plan.useKvm = true;
        plan.options.isolateNetwork = true;
        const QString kvm = qemuArguments(plan).join(QLatin1Char(' '));
        QVERIFY(kvm.contains(QLatin1String("-initrd /images/initrd.img")));
        QVERIFY(kvm.contains(QLatin1String("-accel kvm -cpu host")));
        QVERIFY(kvm.contains(QLatin1String("restrict=on")));
    }

    // A guest of its own: powered off from inside, booted again, stopped.
    void aGuestStopsAndBootsAgain()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        options.isolateNetwork = true;
        LinuxVM vm(shared.path(), options);
        QSignalSpy booted(&vm, &LinuxVM::booted);

        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QCOMPARE(booted.count(), 1);
        awaitTask(vm.start());  // running: nothing happens
        QCOMPARE(booted.count(), 1);

        // Powered off from inside: the status follows without a stop call.
        awaitTask(vm.runCommand(QStringLiteral("poweroff"), 5));
        QTRY_VERIFY_WITH_TIMEOUT(vm.status() == LinuxVMStatus::stopped, 10000);
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("true"), 5)).output,
                 QStringLiteral("Error: VM is not running (status: stopped)"));

        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QCOMPARE(vm.bootSerial(), quint64(2));
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo again"), 5)).output, QStringLiteral("again"));

        awaitTask(vm.stop());
        QVERIFY(vm.status() == LinuxVMStatus::stopped);
        awaitTask(vm.stop());  // not running: nothing happens
        QVERIFY(vm.status() == LinuxVMStatus::stopped);
    }

    // Closing the VM never waits for QEMU on this thread: the process is
    // handed over, powered off, terminated and at last killed while the
    // event loop runs. (Here a stand-in that ignores the terminate.)
    // /dev/kvm can open and still hang the guest (nested KVM): the boot
    // goes on with software emulation.
    void aGuestKvmCannotRunBootsWithSoftwareEmulation()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        QTemporaryDir scratch;
        // An emulator whose KVM hangs without a word, as a broken one does.
        const QString emulator = QDir(scratch.path()).filePath(QStringLiteral("qemu"));
        QFile script(emulator);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\ncase \" $* \" in *\" -accel kvm \"*) exec sleep 300 ;; esac\n"
                     "exec qemu-system-x86_64 \"$@\"\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.qemuProgram = emulator;
        options.useKvm = true;
        options.kvmBootTimeoutSeconds = 2;
        options.discardDiskWrites = true;
        options.isolateNetwork = true;
        LinuxVM vm(shared.path(), options);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("did not boot with KVM within 2 seconds")));
        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo booted"), 10)).output, QStringLiteral("booted"));
        awaitTask(vm.stop());
    }

    void closingTheVMNeverWaitsForQemu()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        touch(QDir(images.path()).filePath(QStringLiteral("vmlinuz")));
        touch(QDir(images.path()).filePath(QStringLiteral("rootfs.img")));
        const QString pidFile = QDir(images.path()).filePath(QStringLiteral("pid"));
        const QString program = QDir(images.path()).filePath(QStringLiteral("stubborn-qemu"));
        {
            QFile script(program);
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\ntrap '' TERM\nexec sleep 60\n").arg(pidFile).toUtf8());
            script.close();
            QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        }
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.qemuProgram = program;
        options.bootTimeoutSeconds = 10;
        auto* vm = new LinuxVM(shared.path(), options);
        auto booting = vm->start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0, 5000);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t pid = file.readAll().trimmed().toInt();
        QVERIFY(pid > 0);

        delete vm;
        QCOMPARE(::kill(pid, 0), 0);  // not waited for
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
        Q_UNUSED(booting);  // ends with the VM gone
    }

    void theBootManagerReportsWhatIsMissing()
    {
        QTemporaryDir images;
        const QDir folder(images.path());
        LinuxBootManager manager(images.path());
        QVERIFY(!manager.isReady());
        const QStringList both = manager.checkBootImages().split(QLatin1Char('\n'));
        QCOMPARE(both.size(), 5);
        QCOMPARE(both.at(0), QStringLiteral("Missing: vmlinuz (Linux kernel for x86-64)"));
        QCOMPARE(both.at(1), QStringLiteral("  Place at: ") + folder.filePath(QStringLiteral("vmlinuz")));
        QVERIFY(both.at(2).startsWith(QLatin1String("  Build with: sudo ./scripts/build-vm-images '")));
        QCOMPARE(both.at(3), QStringLiteral("Missing: rootfs.img (Root filesystem disk image)"));

        touch(folder.filePath(QStringLiteral("vmlinuz")));
        const QStringList rootOnly = manager.checkBootImages().split(QLatin1Char('\n'));
        QCOMPARE(rootOnly.at(0), QStringLiteral("Missing: rootfs.img (Root filesystem disk image)"));
        QVERIFY(!manager.isReady());

        touch(folder.filePath(QStringLiteral("rootfs.img")));
        QSignalSpy ready(&manager, &LinuxBootManager::isReadyChanged);
        QCOMPARE(manager.checkBootImages(), QStringLiteral("Boot images ready at ") + images.path());
        QVERIFY(manager.isReady());
        QCOMPARE(ready.count(), 1);
    }
};

TOVIMBLE_TEST(LinuxVMLifecycleTest)
#include "LinuxVMLifecycleTest.moc"
