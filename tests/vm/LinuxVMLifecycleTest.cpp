/*
 * Follows the Linux machine from finding its boot images through start, commands and stop, and
 * through the ways a start can fail. Some tests call plain functions that turn a launch plan, a
 * clock reading or a processor description into a result, and start no process. Others put a small
 * shell script in the emulator's place to produce a hang, a crash or a refusal to end on demand.
 * The remaining ones boot real guests from the images, each test with temporary folders of its own
 * so that nothing carries over. Starts and commands are tasks that awaitTask waits on, and a
 * failed start arrives as a LinuxVMError together with the error status.
 */
#include "VmTestGuest.h"
#include "StandInEmulator.h"
#include "TestRegistry.h"

#include "vm/guest/BootImageLocation.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/guest/QemuCommandLine.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "AwaitTask.h"

#include <csignal>
#include <functional>
#include <vector>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Booting, stopping and failing to boot.
class LinuxVMLifecycleTest : public QObject {
    Q_OBJECT

    static constexpr qint64 kClockSlackMs = 500;

private:
    // Leaves an empty file at the path and cuts an existing one to nothing. QVERIFY returns from
    // this helper alone: a failure is recorded, but the calling test runs on.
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
            // One failure has two texts: the exception carries a short description, while
            // errorMessage below names the folder and the files to put there.
            QVERIFY(error.code() == LinuxVMError::Code::missingBootImages);
            QCOMPARE(error.description(), QStringLiteral("Linux boot images not found."));
        }
        QVERIFY(vm.status() == LinuxVMStatus::error);
        QCOMPARE(vm.errorMessage(),
                 QStringLiteral("Boot images not found at %1. Place vmlinuz and rootfs.img there.").arg(images.path()));
        // A command sent to a machine that is not running does not throw. It comes back as a
        // result with exit code -1 and the current status in its text.
        const GuestCommandResult refused = awaitTask(vm.runCommand(QStringLiteral("true"), 5));
        QCOMPARE(refused.output, QStringLiteral("Error: VM is not running (status: error)"));
        QCOMPARE(refused.exitCode, -1);
    }

    void aMissingEmulatorFailsTheBoot()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        // With both image files present the start gets past the image check and fails at the
        // emulator instead.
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
        // Caps the boot in case the emulator neither exits nor says anything about the bad kernel.
        // The checks below ask for a message but not for its wording, since the cause can show
        // itself in different ways.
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
        // A bundle counts only when it holds both files. With the kernel alone the search falls
        // back to the folder ending in /v2/LinuxVM; once rootfs.img is there too, the same call
        // returns the bundle.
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
        // Every line is a tenth of the limit plus its number, so at most nine fit. Fifty of them
        // come to about five times the limit, which forces old lines out while number 49, the
        // newest, has to stay.
        const QString line(LinuxVM::maxOutputCharacters / 10, QLatin1Char('a'));
        for (int i = 0; i < 50; ++i)
            vm.appendOutputLines({line + QString::number(i)});
        qsizetype total = 0;
        for (const QString& kept : vm.outputBuffer())
            total += kept.size();
        QVERIFY(total <= LinuxVM::maxOutputCharacters);
        QVERIFY(vm.outputBuffer().last().endsWith(QLatin1String("49")));
        // A single line of three times the limit cannot be kept whole. "bend" is the last "b" of
        // the run followed by "end", so it shows that the cut was made at the front.
        vm.appendOutputLines({QString(LinuxVM::maxOutputCharacters * 3, QLatin1Char('b')) + QStringLiteral("end")});
        QVERIFY(vm.outputBuffer().last().endsWith(QLatin1String("bend")));
        QVERIFY(vm.outputBuffer().last().size() <= LinuxVM::maxOutputCharacters);
    }

    void theEmulatorGetsTheWorkspaceMachine()
    {
        QemuLaunchPlan plan;
        plan.kernelPath = QStringLiteral("/images/vmlinuz");
        plan.rootDiskPath = QStringLiteral("/images/rootfs.img");
        // QEMU splits an option's value at commas and reads a doubled comma as a plain one, so
        // "a,b" has to come out as "a,,b" below.
        plan.sharedDirectory = QStringLiteral("/data/a,b/LinuxTransfer");
        plan.serialFd = 6;
        plan.consoleFd = 7;
        plan.controlFd = 8;
        plan.options.discardDiskWrites = true;
        // The arguments are joined with spaces so that neighbours can be matched together; a space
        // at the end of a pattern shows that the argument stops there. This string is a snapshot:
        // later changes to the plan do not reach it, and the checks on it further down still
        // describe the machine without caps, proxy or firmware.
        const QString line = qemuArguments(plan).join(QLatin1Char(' '));
        QVERIFY(line.contains(QLatin1String("-kernel /images/vmlinuz")));
        QVERIFY(!line.contains(QLatin1String("-initrd")));
        QVERIFY(line.contains(QLatin1String("file=/images/rootfs.img,format=raw,if=virtio,cache=writeback,snapshot=on")));
        QVERIFY(line.contains(QLatin1String("path=/data/a,,b/LinuxTransfer,security_model=none")));
        QVERIFY(!line.contains(QLatin1String("throttling")));
        // The disk guard's margin holds for writes no faster than this.
        plan.diskWriteBytesPerSecond = 134217728;
        plan.sharedFolderWriteBytesPerSecond = 134217728;
        const QString capped = qemuArguments(plan).join(QLatin1Char(' '));
        QVERIFY(capped.contains(QLatin1String("cache=writeback,snapshot=on,throttling.bps-write=134217728 ")));
        QVERIFY(capped.contains(QLatin1String("security_model=none,throttling.bps-write=134217728 ")));
        plan.diskWriteBytesPerSecond = 0;
        plan.sharedFolderWriteBytesPerSecond = 0;
        QVERIFY(line.contains(QLatin1String("mount_tag=shared")));
        // No proxy: the guest reaches nothing at all.
        QVERIFY(line.contains(QLatin1String("user,id=net0,ipv6=off,restrict=on ")));
        QVERIFY(line.contains(QLatin1String("virtio-rng-pci")));
        QVERIFY(line.contains(QLatin1String("socket,id=console,fd=7")));
        QVERIFY(line.contains(QLatin1String("socket,id=serial,fd=6 -serial chardev:serial")));
        QVERIFY(line.contains(QLatin1String("name=org.tovimble.control")));
        QVERIFY(line.contains(QLatin1String("tcg,thread=multi,tb-size=256")));
        // Guest hardenings that cost much only under emulation are off there alone.
        QVERIFY(line.contains(QLatin1String(" rodata=off norandmaps")));
        QVERIFY(!line.contains(QLatin1String("-bios")));
        // Without a firmware path there is no -bios argument, as the check above shows; with one
        // it follows the machine type directly.
        plan.firmwarePath = QStringLiteral("/usr/share/qemu/qboot.rom");
        QVERIFY(qemuArguments(plan).join(QLatin1Char(' ')).contains(QLatin1String("-machine q35 -bios /usr/share/qemu/qboot.rom ")));
        plan.initrdPath = QStringLiteral("/images/initrd.img");
        plan.useKvm = true;
        plan.proxySocketPath = QStringLiteral("/tmp/tovimble-Ab1/net.sock");
        plan.relayProgram = QStringLiteral("/usr/bin/socat");
        const QString kvm = qemuArguments(plan).join(QLatin1Char(' '));
        QVERIFY(kvm.contains(QLatin1String("-initrd /images/initrd.img")));
        QVERIFY(kvm.contains(QLatin1String("-accel kvm -cpu host")));
        QVERIFY(!kvm.contains(QLatin1String("rodata=off")));
        QVERIFY(!kvm.contains(QLatin1String("norandmaps")));
        // The relay's messages never go to its standard error, which is the
        // guest's connection.
        QVERIFY(kvm.contains(QLatin1String("user,id=net0,ipv6=off,restrict=on,guestfwd=tcp:10.0.2.100:3128-cmd:"
                                           "/usr/bin/socat -t 0.2 -lf /dev/null STDIO UNIX-CONNECT:/tmp/tovimble-Ab1/net.sock ")));
        // With a log path set, socat's messages go to that file in place of /dev/null; the rest of
        // the command is unchanged.
        plan.relayLogPath = QStringLiteral("/tmp/tovimble-Ab1/relay.log");
        QVERIFY(qemuArguments(plan).join(QLatin1Char(' ')).contains(QLatin1String(
            "/usr/bin/socat -t 0.2 -lf /tmp/tovimble-Ab1/relay.log STDIO UNIX-CONNECT:/tmp/tovimble-Ab1/net.sock ")));
        // A path QEMU's or socat's own parsing could split gets no forward.
        for (const char* path : {"/tmp/a,b/net.sock", "/tmp/a'b/net.sock", "/tmp/a b/net.sock", "/tmp/a:b/net.sock"}) {
            // A comma would end the QEMU option, a space or a quote would change how the command
            // is split into words, and a colon separates the parts of a socat address. For such a
            // path the whole forward is left out, so the guest has no network instead of a garbled
            // relay command.
            plan.proxySocketPath = QString::fromLatin1(path);
            QVERIFY2(!qemuArguments(plan).join(QLatin1Char(' ')).contains(QLatin1String("guestfwd")), path);
        }
    }

    // The firmware of the emulator's own prefix comes first: an emulator
    // installed elsewhere than the system's brings its own.
    void theMinimalFirmwareIsFoundBesideTheEmulator()
    {
        // Builds a small install prefix with the emulator in bin and the firmware in share/qemu,
        // the layout in which the firmware is found from the emulator's own path.
        QTemporaryDir prefix;
        const QDir root(prefix.path());
        QVERIFY(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("share/qemu")));
        touch(root.filePath(QStringLiteral("bin/qemu-system-x86_64")));
        touch(root.filePath(QStringLiteral("share/qemu/qboot.rom")));
        // The expected path is made canonical because the temporary folder may itself be reached
        // through a symbolic link.
        QCOMPARE(minimalFirmwarePath(root.filePath(QStringLiteral("bin/qemu-system-x86_64"))),
                 QFileInfo(root.filePath(QStringLiteral("share/qemu/qboot.rom"))).canonicalFilePath());
    }

    // A saved machine is started only into the machine it was saved from:
    // the same key whatever the sockets and folders, another one for other
    // images, emulator or shape.
    void aSavedMachineIsKeyedByTheMachineNotItsPaths()
    {
        QTemporaryDir scratch;
        const QDir folder(scratch.path());
        // All the files are empty and so equal in size, which is what lets other-rootfs.img pass
        // below as a disk of the same size.
        for (const char* name : {"vmlinuz", "initrd.img", "rootfs.img", "other-rootfs.img", "qemu", "qboot.rom"})
            touch(folder.filePath(QLatin1String(name)));
        // The base plan has every optional part filled in, so that a case can take one away by
        // clearing its field.
        QemuLaunchPlan base;
        base.kernelPath = folder.filePath(QStringLiteral("vmlinuz"));
        base.initrdPath = folder.filePath(QStringLiteral("initrd.img"));
        base.firmwarePath = folder.filePath(QStringLiteral("qboot.rom"));
        base.rootDiskPath = folder.filePath(QStringLiteral("rootfs.img"));
        base.sharedDirectory = QStringLiteral("/home/a/Workspace");
        base.serialFd = 6;
        base.consoleFd = 7;
        base.controlFd = 8;
        base.monitorFd = 9;
        base.proxySocketPath = QStringLiteral("/tmp/tovimble-Ab1/net.sock");
        base.relayProgram = QStringLiteral("/usr/bin/socat");
        base.relayLogPath = QStringLiteral("/tmp/tovimble-Ab1/relay.log");
        const QString qemu = folder.filePath(QStringLiteral("qemu"));
        const QString key = savedBootKey(base, qemu);

        // One change to a copy of the base plan, and whether a machine saved from the base may
        // still be used after it.
        struct Case {
            const char* what;
            std::function<void(QemuLaunchPlan&)> change;
            bool sameMachine;
        };
        // The rule behind the table: what the guest can notice about its machine belongs to the
        // key, and how the host wires it up does not. For the shared folder and the proxy it is
        // their presence that counts: another path keeps the key, an empty one changes it. A new
        // plan field that alters the guest's hardware needs a row with false here, or a machine
        // could be restored into one of another shape.
        const std::vector<Case> cases{
            {"other sockets", [](QemuLaunchPlan& p) { p.serialFd = 16; p.consoleFd = 17; p.controlFd = 18; p.monitorFd = 19; }, true},
            {"another shared folder", [](QemuLaunchPlan& p) { p.sharedDirectory = QStringLiteral("/home/b/Other"); }, true},
            {"another proxy socket", [](QemuLaunchPlan& p) {
                 // The socket and the relay's log live in the same temporary folder, so both paths
                 // move together.
                 p.proxySocketPath = QStringLiteral("/tmp/tovimble-Cd2/net.sock");
                 p.relayLogPath = QStringLiteral("/tmp/tovimble-Cd2/relay.log");
             }, true},
            {"a disk of the same size elsewhere", [&](QemuLaunchPlan& p) { p.rootDiskPath = folder.filePath(QStringLiteral("other-rootfs.img")); }, true},
            {"the start from a saved machine", [](QemuLaunchPlan& p) { p.incomingFd = 10; }, true},
            {"capped writes", [](QemuLaunchPlan& p) { p.diskWriteBytesPerSecond = p.sharedFolderWriteBytesPerSecond = 1 << 27; }, true},
            {"more memory", [](QemuLaunchPlan& p) { p.options.memoryMiB = 1024; }, false},
            {"more processors", [](QemuLaunchPlan& p) { p.options.cpuCount = 4; }, false},
            {"no shared folder", [](QemuLaunchPlan& p) { p.sharedDirectory.clear(); }, false},
            {"no network", [](QemuLaunchPlan& p) { p.proxySocketPath.clear(); }, false},
            {"no initial ramdisk", [](QemuLaunchPlan& p) { p.initrdPath.clear(); }, false},
            {"KVM", [](QemuLaunchPlan& p) { p.useKvm = true; }, false},
            {"the emulator's own firmware", [](QemuLaunchPlan& p) { p.firmwarePath.clear(); }, false},
        };
        for (const Case& c : cases) {
            // A fresh copy for each case, so the changes do not add up.
            QemuLaunchPlan plan = base;
            c.change(plan);
            QVERIFY2((savedBootKey(plan, qemu) == key) == c.sameMachine, c.what);
        }

        // The files by what they hold now: a rebuilt kernel, another
        // emulator, a grown disk.
        const auto rewrite = [&](const char* name) {
            QFile file(folder.filePath(QLatin1String(name)));
            QVERIFY(file.open(QIODevice::Append));
            // One byte more takes the empty file to a size of 1. The size differs as well as the
            // content, so the check does not hang on how finely the file system keeps modification
            // times.
            file.write("x");
        };
        for (const char* name : {"vmlinuz", "initrd.img", "qemu", "qboot.rom", "rootfs.img"}) {
            // Taken anew in each round, because the round before has already changed the key. A
            // comparison with the first key would pass for the later files even if they had no
            // effect.
            const QString before = savedBootKey(base, qemu);
            rewrite(name);
            QVERIFY2(savedBootKey(base, qemu) != before, name);
        }
    }

    // The guest's reading of its clock stands for the middle of the host's
    // readings around it; a reading of any other shape (the guest's root
    // may answer anything) steps nothing.
    void theGuestsClockIsSteppedByTheHostsReading_data()
    {
        // The middle of the host's two readings is 1700000001.200000, and the step is that minus
        // the guest's reading. For the first row this gives 1700000001.2 - 1700000000.2 =
        // +1.000000 seconds.
        QTest::addColumn<QString>("reading");
        QTest::addColumn<QString>("step");
        // The host read 1700000001.000000 and 1700000001.400000.
        QTest::newRow("behind") << u"1700000000.200000"_s << u"date -s '+1.000000 seconds' >/dev/null"_s;
        // 1700000001.2 - 1700000001.7 = -0.5, so a guest that runs ahead is stepped back.
        QTest::newRow("ahead") << u"1700000001.700000"_s << u"date -s '-0.500000 seconds' >/dev/null"_s;
        // 1700000001.200000 - 1699999881.199999 = 120.000001; the single microsecond has to
        // survive the arithmetic.
        QTest::newRow("minutes behind") << u"1699999881.199999"_s << u"date -s '+120.000001 seconds' >/dev/null"_s;
        QTest::newRow("on time") << u"1700000001.200000"_s << u"date -s '+0.000000 seconds' >/dev/null"_s;
        // The step is run as a shell command, so a reading that is not plain digits, a point and
        // six more digits has to be turned away. The list covers a missing or short fraction, a
        // sign, an exponent, shell text and too many digits. The newline has its own entry because
        // "$" in a regular expression also matches just before a final line break.
        for (const QString& other : {u""_s, u"1700000001"_s, u"1700000001.2"_s, u"-1700000001.200000"_s,
                                     u"1700000001.200000; reboot"_s, u"1700000001.200000\n"_s, u"1e9.000000"_s,
                                     u"$(reboot).000000"_s, u"17000000010000.000000"_s})
            QTest::addRow("not a reading: %s", qPrintable(QString(other).replace(u'\n', u"\\n"_s))) << other << QString();
    }
    void theGuestsClockIsSteppedByTheHostsReading()
    {
        QFETCH(QString, reading);
        QFETCH(QString, step);
        // The host's readings are whole microseconds since the epoch, the guest's is text in
        // seconds.
        const std::optional<QString> stepped = LinuxVM::guestClockStep(reading, 1700000001000000, 1700000001400000);
        // A refused reading gives no value, which becomes the empty string that those rows expect.
        QCOMPARE(stepped.value_or(QString()), step);
    }

    // The first boot saves the machine at its checkpoint, and every guest,
    // that one too, starts from it, each with the time, randomness of its
    // own, the shared folder and the network. A saved machine that does not
    // start is dropped and the guest boots.
    void guestsStartFromTheSavedMachine()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        QTemporaryDir states;
        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        // The acceleration is part of the saved machine's key, so it is fixed here to keep all the
        // starts on one saved machine.
        options.useKvm = false;
        // A new, empty folder: the first round finds no saved machine and has to make one, the
        // later rounds find it.
        options.bootStateDirectory = states.path();
        // Beside the other guests of a loaded 2-core run a restore can take
        // the app's own limit; the test waits kGuestBootLimitMs.
        options.bootTimeoutSeconds = kGuestBootLimitMs / 1000 - 10;
        {
            QFile file(QDir(shared.path()).filePath(QStringLiteral("host.txt")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("from the host");
        }
        // Prints five lines: the shared file, the first three words of the default route, the
        // guest's clock, the kernel's boot id and 16 random bytes in hex. The bare echo is needed
        // because host.txt has no line break at its end; without it the first two lines would run
        // together.
        const QString probe = QStringLiteral(
            "cat /mnt/shared/host.txt; echo; ip route show default | cut -d' ' -f1-3; echo \"$EPOCHREALTIME\"; "
            "cat /proc/sys/kernel/random/boot_id; head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n'");
        QString savedPath;
        QStringList identities;
        for (int start = 0; start < 3; ++start) {
            LinuxVM vm(shared.path(), options);
            awaitTask(vm.start(), kGuestBootLimitMs);
            QVERIFY(vm.isRunning());
            QVERIFY(vm.startedFromSavedBoot());
            savedPath = vm.savedBootPath();
            // More than 1 MiB, so the file holds a machine's state and is not just a placeholder.
            QVERIFY(QFileInfo(savedPath).size() > (1 << 20));
            // The host's clock is read before and after the command, because the guest reads its
            // own somewhere between the two.
            const qint64 sent = QDateTime::currentMSecsSinceEpoch();
            const GuestCommandResult result = awaitTask(vm.runCommand(probe, 10));
            const qint64 answered = QDateTime::currentMSecsSinceEpoch();
            QCOMPARE(result.exitCode, 0);
            const QStringList lines = result.output.split(QLatin1Char('\n'));
            QCOMPARE(lines.size(), 5);
            QCOMPARE(lines.at(0), QStringLiteral("from the host"));
            QCOMPARE(lines.at(1), QStringLiteral("default via 10.0.2.2"));
            // The guest's clock, read while the command ran, is the host's
            // then, however long the restore took.
            const qint64 guestNow = qint64(lines.at(2).toDouble() * 1000);
            // The guest's time has to fall between the two host readings, with kClockSlackMs, half
            // a second, allowed on either side. A restored clock that was not stepped would still
            // show the time of the save.
            QVERIFY2(guestNow >= sent - kClockSlackMs && guestNow <= answered + kClockSlackMs,
                     qPrintable(QStringLiteral("guest %1 ms, host %2 ms before and %3 ms after")
                                    .arg(guestNow).arg(sent - guestNow).arg(answered - guestNow)));
            // Guests restored from one memory image would share the boot id and the state of the
            // random generator unless both are renewed after the restore.
            identities << lines.at(3) << lines.at(4);
            awaitTask(vm.stop());
        }
        // Three starts with two values each make six strings, and a set of them is as large only
        // if none occurs twice.
        QCOMPARE(QSet<QString>(identities.begin(), identities.end()).size(), identities.size());

        {
            // Ruins the saved machine but keeps its name. The images and options are unchanged, so
            // the key is too, and the next start picks up this file.
            QFile state(savedPath);
            QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
            state.write("not a machine");
        }
        // Has to come before the start. It also makes the warning compulsory: Qt Test fails the
        // test if an announced message does not appear.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("the saved machine did not start")));
        LinuxVM vm(shared.path(), options);
        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QVERIFY(!vm.startedFromSavedBoot());
        // The bad file is gone after the start, so the next one will not stumble over it again.
        QVERIFY(!QFileInfo::exists(savedPath));
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("cat /mnt/shared/host.txt"), 10)).output, QStringLiteral("from the host"));
        awaitTask(vm.stop());
    }

    // A guest of its own: powered off from inside, booted again, stopped.
    void aGuestStopsAndBootsAgain()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        LinuxVM vm(shared.path(), options);
        // Counts completed boots, so the later checks can tell a real boot from a start call that
        // did nothing.
        QSignalSpy booted(&vm, &LinuxVM::booted);

        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QCOMPARE(booted.count(), 1);
        // The guest brings up the shared folder and the network beside its
        // runner's start: the first command finds both, the folder mounted
        // once.
        const GuestCommandResult first = awaitTask(
            vm.runCommand(QStringLiteral("grep -c ' /mnt/shared 9p ' /proc/self/mounts; ip route show default"), 5));
        QCOMPARE(first.exitCode, 0);
        // The leading "1" is grep's count of 9p mounts at /mnt/shared: 0 would mean that the
        // folder came too late, 2 that it was mounted twice. The route follows on the next line.
        QVERIFY2(first.output.startsWith(QLatin1String("1\ndefault via 10.0.2.2 dev eth0")), qPrintable(first.output));
        awaitTask(vm.start());  // running: nothing happens
        QCOMPARE(booted.count(), 1);

        // Powered off from inside: the status follows without a stop call.
        awaitTask(vm.runCommand(QStringLiteral("poweroff"), 5));
        // The change is noticed when the emulator's end reaches the event loop, so it is polled
        // for. The test must not call stop here, since that would hide a status that does not
        // follow by itself.
        QTRY_VERIFY_WITH_TIMEOUT(vm.status() == LinuxVMStatus::stopped, 10000);
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("true"), 5)).output,
                 QStringLiteral("Error: VM is not running (status: stopped)"));

        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        // The serial goes up with each boot. It is 2 and not 3, because the start call made while
        // the machine was running did not count.
        QCOMPARE(vm.bootSerial(), quint64(2));
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo again"), 5)).output, QStringLiteral("again"));

        awaitTask(vm.stop());
        QVERIFY(vm.status() == LinuxVMStatus::stopped);
        awaitTask(vm.stop());  // not running: nothing happens
        QVERIFY(vm.status() == LinuxVMStatus::stopped);
    }

    // /dev/kvm can open and still not run the guest (nested KVM): the boot
    // goes on with software emulation. A KVM that hangs without a word is
    // given its time; one whose QEMU says it stopped the guest is left at
    // once (here its time is longer than the test waits for the boot).
    void aGuestKvmCannotRunBootsWithSoftwareEmulation_data()
    {
        QTest::addColumn<QByteArray>("kvm");
        QTest::addColumn<int>("kvmSeconds");
        QTest::addColumn<QString>("warning");
        // The sleep is far longer than the 2 seconds KVM gets, so the time limit has to end this
        // attempt.
        QTest::newRow("hangs") << QByteArray("exec sleep 300") << 2 << QStringLiteral("did not boot with KVM within 2 seconds");
        QTest::newRow("internal error")
            << QByteArray("printf 'KVM internal error. Suberror: 1\\nextra data[0]: 0x1\\nemulation failure\\n' >&2; "
                          "exec sleep 300")
            << 600 << QStringLiteral("KVM stopped the guest \\( KVM internal error. Suberror: 1 \\)");
    }
    void aGuestKvmCannotRunBootsWithSoftwareEmulation()
    {
        QFETCH(QByteArray, kvm);
        QFETCH(int, kvmSeconds);
        QFETCH(QString, warning);
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        QTemporaryDir scratch;
        const QString emulator = QDir(scratch.path()).filePath(QStringLiteral("qemu"));
        QFile script(emulator);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Stands in front of the real emulator. The arguments are padded with spaces so that
        // "-accel kvm" matches as whole words wherever it occurs. With KVM the script runs the
        // row's text, which ends in an exec and does not come back; otherwise it hands all its
        // arguments to the real QEMU. The same program can therefore fail first and then boot the
        // guest in the second attempt.
        script.write("#!/bin/sh\ncase \" $* \" in *\" -accel kvm \"*) " + kvm + " ;; esac\n"
                     "exec qemu-system-x86_64 \"$@\"\n");
        // Closed before the start: this writes out the buffered text, and Linux refuses to run a
        // file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.qemuProgram = emulator;
        options.useKvm = true;
        options.kvmBootTimeoutSeconds = kvmSeconds;
        // The whole boot needs at least as long as KVM is given. In the 600 second row this raises
        // the limit to 600 or leaves it if it is higher, so it cannot be the overall limit that
        // ends the KVM attempt.
        options.bootTimeoutSeconds = std::max(options.bootTimeoutSeconds, kvmSeconds);
        options.discardDiskWrites = true;
        LinuxVM vm(shared.path(), options);
        // The pattern is a regular expression, which is why the row above escapes its brackets.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo booted"), 10)).output, QStringLiteral("booted"));
        // The readiness panel says how it runs now, and why.
        QVERIFY2(vm.acceleration().startsWith(QStringLiteral("Software emulation: ")), qPrintable(vm.acceleration()));
        QVERIFY2(vm.acceleration().contains(QStringLiteral("KVM")), qPrintable(vm.acceleration()));
        awaitTask(vm.stop());
    }

    // KVM is chosen before QEMU starts: a /dev/kvm that opens on a
    // processor that offers no VT-x or AMD-V to this system (a hypervisor
    // hiding them) never boots a guest, and trying costs the KVM limit.
    void kvmIsChosenOnlyWhereTheProcessorOffersIt_data()
    {
        QTest::addColumn<bool>("device");
        QTest::addColumn<QByteArray>("cpuInfo");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("reason");
        // Two processors, each with its own flags line, and a "vmx flags" line in between as the
        // kernel prints it on Intel.
        const QByteArray intel = "processor\t: 0\nflags\t\t: fpu vme sse2 vmx ssse3\nvmx flags\t: ept\n\n"
                                 "processor\t: 1\nflags\t\t: fpu vme sse2 vmx ssse3\n";
        QTest::newRow("vmx") << true << intel << true << QString();
        QTest::newRow("svm") << true << QByteArray("flags\t\t: fpu svm sse2 hypervisor\n") << true << QString();
        QTest::newRow("neither, under a hypervisor")
            << true << QByteArray("model name\t: AMD EPYC\nflags\t\t: fpu sse2 hypervisor\n") << false
            << QStringLiteral("the processor offers no hardware virtualisation to this system (neither vmx nor svm in ");
        // Only the flags line counts: "vmx flags" names features.
        QTest::newRow("a vmx flags line alone")
            << true << QByteArray("flags\t\t: fpu sse2\nvmx flags\t: ept vpid\n") << false
            << QStringLiteral("the processor offers no hardware virtualisation");
        // Both words contain "svm" but neither is the flag, so the flags have to be compared as
        // whole words and not searched as text.
        QTest::newRow("svm as part of a word") << true << QByteArray("flags\t\t: fpu svmx nosvm\n") << false
                                               << QStringLiteral("neither vmx nor svm");
        // The processor would do here, but without the device that does not help, and the reason
        // names the device.
        QTest::newRow("no device") << false << intel << false << QStringLiteral("is missing: this system offers no KVM");
        // No flags to read (another layout): the device decides.
        QTest::newRow("no flags line") << true << QByteArray("Features\t: fp asimd\n") << true << QString();
    }
    void kvmIsChosenOnlyWhereTheProcessorOffersIt()
    {
        QFETCH(bool, device);
        QFETCH(QByteArray, cpuInfo);
        QFETCH(bool, usable);
        QFETCH(QString, reason);
        QTemporaryDir folder;
        const QString devicePath = QDir(folder.path()).filePath(QStringLiteral("kvm"));
        // An ordinary file serves as the device, since what matters here is that it is there and
        // can be opened.
        if (device) {
            QFile file(devicePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const QString infoPath = QDir(folder.path()).filePath(QStringLiteral("cpuinfo"));
        QFile info(infoPath);
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write(cpuInfo);
        // Closed first so that the text is on disk when kvmAvailability opens the file by its
        // path.
        info.close();
        const KvmAvailability kvm = kvmAvailability(devicePath, infoPath);
        QCOMPARE(kvm.usable, usable);
        // A usable KVM carries no reason. A refusal has to explain itself, as its text is meant
        // for people to read.
        if (usable)
            QVERIFY(kvm.reason.isEmpty());
        else
            QVERIFY2(kvm.reason.contains(reason), qPrintable(kvm.reason));
    }

    // This machine's own /proc/cpuinfo (a file with no size) is read.
    void kvmIsJudgedFromThisMachinesProcessor()
    {
        QFile info(QStringLiteral("/proc/cpuinfo"));
        QVERIFY(info.open(QIODevice::ReadOnly));
        const QByteArray text = info.readAll();
        bool offered = false;
        for (const QByteArray& line : text.split('\n')) {
            // The name before the colon has to be exactly "flags", so that a longer name starting
            // the same way is not taken for it.
            if (line.startsWith("flags") && line.left(line.indexOf(':')).trimmed() == "flags") {
                const QList<QByteArray> flags = line.mid(line.indexOf(':') + 1).simplified().split(' ');
                offered = offered || flags.contains("vmx") || flags.contains("svm");
            }
        }
        // Also skips where there is no flags line at all, because then the device alone decides
        // and nothing is refused.
        if (offered || !text.contains("\nflags"))
            QSKIP("this processor offers hardware virtualisation: nothing to refuse here");
        // /dev/null can be opened on any Linux system, so the processor is the one thing left that
        // can lead to a refusal. With no second argument the function reads /proc/cpuinfo.
        const KvmAvailability kvm = kvmAvailability(QStringLiteral("/dev/null"));
        QVERIFY(!kvm.usable);
        QVERIFY2(kvm.reason.contains(QStringLiteral("neither vmx nor svm in /proc/cpuinfo")), qPrintable(kvm.reason));
    }

    // A KVM that failed is noted for this start of the computer only.
    void aFailedKvmIsNotedUntilTheComputerRestarts()
    {
        QTemporaryDir folder;
        // The folder does not exist yet: asking about it has to answer no, and the first note has
        // to create it.
        const QString notes = QDir(folder.path()).filePath(QStringLiteral("vm-boots"));
        QVERIFY(!kvmFailedSinceComputerStarted(notes));
        noteKvmFailed(notes);
        QVERIFY(kvmFailedSinceComputerStarted(notes));
        // Noted in another start of the computer.
        QFile note(QDir(notes).filePath(QStringLiteral("kvm-failed")));
        QVERIFY(note.open(QIODevice::WriteOnly));
        // Replaces the note's content with an identifier that is not the running system's. The
        // file is still there, so this shows that its content decides and not its presence.
        note.write("0b7e5c1e-0000-4000-8000-000000000000\n");
        note.close();
        QVERIFY(!kvmFailedSinceComputerStarted(notes));
        // No folder (saved boots off): nothing is noted.
        noteKvmFailed(QString());
        QVERIFY(!kvmFailedSinceComputerStarted(QString()));
    }

    // Closing the VM never waits for QEMU on this thread: the process is
    // handed over, powered off, terminated and at last killed while the
    // event loop runs. (Here a stand-in that ignores the terminate.)
    void closingTheVMNeverWaitsForQemu()
    {
        QTemporaryDir images;
        QTemporaryDir shared;
        touch(QDir(images.path()).filePath(QStringLiteral("vmlinuz")));
        touch(QDir(images.path()).filePath(QStringLiteral("rootfs.img")));
        const QString pidFile = QDir(images.path()).filePath(QStringLiteral("pid"));
        // The script writes down its process id, ignores the terminate signal and then becomes
        // sleep. exec keeps both the process id and the ignored signal, so the number in the file
        // stays right and nothing short of a kill ends the process before its 60 seconds are over.
        const QString program = writeStandInEmulator(images.path(), QStringLiteral("stubborn-qemu"),
                                                     QStringLiteral("#!/bin/sh\necho $$ > '%1'\ntrap '' TERM\nexec sleep 60\n").arg(pidFile).toUtf8());
        QVERIFY(!program.isEmpty());
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.qemuProgram = program;
        options.bootTimeoutSeconds = 10;
        // Made on the heap so that the test can choose the moment of its destruction, in the
        // middle of a boot.
        auto* vm = new LinuxVM(shared.path(), options);
        auto booting = vm->start();
        // Waits for content and not just for the file, because the shell creates the file before
        // echo writes into it.
        QTRY_VERIFY_WITH_TIMEOUT(QFile(pidFile).size() > 0, 60000);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t pid = file.readAll().trimmed().toInt();
        QVERIFY(pid > 0);
        // The emulator leads a session (and so a scheduling group) of its own.
        QCOMPARE(::getsid(pid), pid);
        QVERIFY(::getsid(0) != pid);

        delete vm;
        // Signal 0 sends nothing and only asks whether the process exists. It is still there
        // directly after the delete, so the destructor returned without waiting for it to end.
        QCOMPARE(::kill(pid, 0), 0);  // not waited for
        // The macro runs the event loop between its tries, which the hand-over needs to get from
        // terminate to kill. An ended process still answers signal 0 until its parent has
        // collected it, so this also shows that no zombie is left behind.
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0, 10000);
        Q_UNUSED(booting);  // ends with the VM gone
    }

    // When QEMU ends, the error names why: the signal that ended it, or
    // QEMU's own last line, never the guest's last console line.
    void aDeadEmulatorIsReportedByItsCause_data()
    {
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<QString>("reason");
        QTest::newRow("killed") << QByteArray("kill -9 $$") << QStringLiteral("QEMU was ended by signal 9 (Killed)");
        // The signal outranks what was printed before it: a harmless warning must not be passed
        // off as the cause.
        QTest::newRow("killed after a warning")
            << QByteArray("echo 'qemu-system-x86_64: warning: something minor' >&2; kill -9 $$")
            << QStringLiteral("QEMU was ended by signal 9 (Killed)");
        QTest::newRow("its own error") << QByteArray("echo 'qemu-system-x86_64: -drive: Could not open rootfs.img' >&2; exit 1")
                                       << QStringLiteral("qemu-system-x86_64: -drive: Could not open rootfs.img");
        // With no signal and no message the exit status is all there is to report.
        QTest::newRow("silent") << QByteArray("exit 3") << QStringLiteral("QEMU exited with status 3");
    }
    void aDeadEmulatorIsReportedByItsCause()
    {
        QFETCH(QByteArray, ending);
        QFETCH(QString, reason);
        QTemporaryDir images;
        QTemporaryDir shared;
        touch(QDir(images.path()).filePath(QStringLiteral("vmlinuz")));
        touch(QDir(images.path()).filePath(QStringLiteral("rootfs.img")));
        // A stand-in that prints a kernel line on the guest's console first.
        const QString program = writeStandInEmulator(
            images.path(), QStringLiteral("dying-qemu"),
            "#!/bin/bash\nfor a; do case \"$a\" in socket,id=serial,fd=*) fd=${a##*fd=} ;; esac; done\n"
            "eval \"printf '[    1.234567] Run /init as init process\\r\\n' >&$fd\"\nsleep 0.3\n"
                + ending + "\n");
        // The script above looks through its arguments for the serial socket and cuts the number
        // off its end, so "fd=6" gives 6. It writes the kernel line there as a guest would, and
        // the short sleep leaves time for it to be read before the process ends in the row's way.
        QVERIFY(!program.isEmpty());
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.qemuProgram = program;
        // Leaves a single attempt. With KVM on, a failure could be followed by a second start with
        // software emulation, which would blur the one ending under test.
        options.useKvm = false;
        options.bootTimeoutSeconds = 30;
        LinuxVM vm(shared.path(), options);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("stopped while booting")));
        try {
            awaitTask(vm.start(), 40000);
            QFAIL("the stand-in booted");
        } catch (const LinuxVMError& error) {
            // Compared in full, so neither the console line nor an earlier warning can slip into
            // the text.
            QCOMPARE(error.description(), QStringLiteral("The Linux VM stopped while booting: ") + reason);
        }
        // The console line is not lost: it is kept in the boot log, just not given as the cause.
        QVERIFY2(vm.bootLog().join(u'\n').contains(QLatin1String("Run /init")), qPrintable(vm.bootLog().join(u'\n')));
    }

    void theBootManagerReportsWhatIsMissing()
    {
        QTemporaryDir images;
        const QDir folder(images.path());
        // Created while the folder is empty, so it starts out not ready, and the later checks have
        // to notice the files as they appear.
        LinuxBootManager manager(images.path());
        QVERIFY(!manager.isReady());
        const QStringList both = manager.checkBootImages().split(QLatin1Char('\n'));
        // The kernel's entry takes the first three lines and the disk's begins at index 3.
        QCOMPARE(both.size(), 5);
        QCOMPARE(both.at(0), QStringLiteral("Missing: vmlinuz (Linux kernel for x86-64)"));
        QCOMPARE(both.at(1), QStringLiteral("  Place at: ") + folder.filePath(QStringLiteral("vmlinuz")));
        QVERIFY(both.at(2).startsWith(QLatin1String("  Build with: sudo ./scripts/build-vm-images '")));
        QCOMPARE(both.at(3), QStringLiteral("Missing: rootfs.img (Root filesystem disk image)"));

        touch(folder.filePath(QStringLiteral("vmlinuz")));
        // The kernel's entry disappears once its file exists, and the disk's moves up to the first
        // line. One image alone does not make the manager ready.
        const QStringList rootOnly = manager.checkBootImages().split(QLatin1Char('\n'));
        QCOMPARE(rootOnly.at(0), QStringLiteral("Missing: rootfs.img (Root filesystem disk image)"));
        QVERIFY(!manager.isReady());

        touch(folder.filePath(QStringLiteral("rootfs.img")));
        // Listens from just before the check that finds both files, so the count of 1 is the
        // single change from not ready to ready.
        QSignalSpy ready(&manager, &LinuxBootManager::isReadyChanged);
        QCOMPARE(manager.checkBootImages(), QStringLiteral("Boot images ready at ") + images.path());
        QVERIFY(manager.isReady());
        QCOMPARE(ready.count(), 1);
    }
};

TOVIMBLE_TEST(LinuxVMLifecycleTest)
#include "LinuxVMLifecycleTest.moc"
