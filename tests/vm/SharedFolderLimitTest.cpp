#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "LogCapture.h"
#include "QuickViewFixture.h"
#include "StandInEmulator.h"
#include "StoppableMount.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/LinuxVMError.h"
#include "vm/guest/LinuxVMOptions.h"
#include "vm/guest/SharedFolderLimit.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Writes zeros to `path` a MiB at a time until the file system refuses, as
// a guest's dd does; the bytes written.
qint64 fillUntilRefused(const QString& path, qint64 atMost)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray chunk(1 << 20, '\0');
    qint64 written = 0;
    while (written < atMost) {
        const qint64 n = file.write(chunk);
        if (n <= 0)
            break;
        written += n;
    }
    return written;
}

bool writesWhole(const QString& path, qint64 bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(QByteArray(bytes, 'p')) == bytes;
}

// Writes kept.txt holding `text` into the image's file system, mounted
// with fuse2fs at `folder`; true once it is unmounted again.
bool keepFileInImage(const QString& image, const QString& folder, const QByteArray& text)
{
    if (!QDir().mkpath(folder))
        return false;
    // In the foreground: the image is whole once fuse2fs ended.
    QProcess fuse2fs;
    fuse2fs.start(QStringLiteral("fuse2fs"), {QStringLiteral("-f"), image, folder});
    if (!QTest::qWaitFor([&] { return QStorageInfo(folder).rootPath() == QDir(folder).absolutePath(); }, 15000))
        return false;
    QFile kept(folder + QStringLiteral("/kept.txt"));
    const bool written = kept.open(QIODevice::WriteOnly) && kept.write(text) == text.size();
    kept.close();
    QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), folder});
    return fuse2fs.waitForFinished(30000) && written;
}

qint64 sharedLimitAllocated(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : 0;
}

// The fuse2fs processes that have `image` open: its writers.
QList<SharedFolderLimit::Holder> imageWriters(const QString& image)
{
    QList<SharedFolderLimit::Holder> writers;
    for (const SharedFolderLimit::Holder& holder : SharedFolderLimit::holdersOf(image)) {
        if (holder.command == QLatin1String("fuse2fs"))
            writers.append(holder);
    }
    return writers;
}

// Starts a process that holds `path` open (for writing, as QEMU holds the
// guest's files; read-write, as a tool holds an image) until it is ended.
bool holdOpen(QProcess& process, const QString& path, bool readWrite = false)
{
    process.start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                         readWrite ? QStringLiteral("exec 3<>\"$1\" && exec sleep 600")
                                                   : QStringLiteral("exec 3>\"$1\" && exec sleep 600"),
                                         QStringLiteral("sh"), path});
    // The file is held by `sh` until it has exec'd `sleep`: wait for
    // `sleep`, the name the app must give.
    const auto isSleep = [&] {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(process.processId()));
        return comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "sleep";
    };
    return process.waitForStarted()
        && QTest::qWaitFor([&] {
               return (isSleep() && !SharedFolderLimit::holdersOf(path).isEmpty()) || process.state() != QProcess::Running;
           }, 15000)
        && process.state() == QProcess::Running;
}

// A guest of `folder`'s empty boot images run by the stand-in QEMU
// `program` (see StandInEmulator.h), which never gets ready; what outlasts
// a run is kept there too.
LinuxVMOptions standInGuest(const QString& folder, const QString& program)
{
    for (const char* name : {"vmlinuz", "rootfs.img"}) {
        QFile bootImage(QDir(folder).filePath(QLatin1String(name)));
        bootImage.open(QIODevice::WriteOnly);
    }
    LinuxVMOptions options;
    options.vmDirectory = folder;
    options.qemuProgram = program;
    options.useKvm = false;
    options.keepBootState = false;
    options.stateDirectory = folder;
    return options;
}

// A thread of this process other than the main one waits in a file call
// (a stat, an open, a folder read): a walk of the disks under way.
bool aWorkerWaitsInAFileCall()
{
    const QString self = QString::number(::getpid());
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (task == self)
            continue;
        QFile call(QStringLiteral("/proc/self/task/%1/syscall").arg(task));
        if (!call.open(QIODevice::ReadOnly))
            continue;
        // newfstatat, openat, getdents64.
        const int number = call.readAll().split(' ').value(0).toInt();
        if (number == 262 || number == 257 || number == 217)
            return true;
    }
    return false;
}

} // namespace

// The shared folder's bound on a small disk: whatever the guest writes
// into the folder, the person's own files keep room beside it, and the
// panel says when the bound is smaller than asked.
class SharedFolderLimitTest : public QObject {
    Q_OBJECT

private slots:
    void theFolderNeverFillsTheDisk_data()
    {
        QTest::addColumn<qint64>("askedMiB");
        QTest::addColumn<bool>("earlierSparseImage");
        QTest::addColumn<bool>("smallerThanAsked");
        // The disk is 64 MiB.
        QTest::newRow("more than the disk holds") << qint64(256) << false << true;
        QTest::newRow("room enough") << qint64(16) << false << false;
        QTest::newRow("sparse image of an earlier run") << qint64(256) << true << true;
    }
    void theFolderNeverFillsTheDisk()
    {
        QFETCH(qint64, askedMiB);
        QFETCH(bool, earlierSparseImage);
        QFETCH(bool, smallerThanAsked);
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        FullFileSystem disk(64 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QString shared = disk.path() + QStringLiteral("/LinuxTransfer");
        const QString image = shared + QStringLiteral(".img");
        if (earlierSparseImage) {
            // As an earlier version left it: sparse, with a file inside.
            QFile sparse(image);
            QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(askedMiB << 20));
            sparse.close();
            QProcess mkfs;
            mkfs.start(QStringLiteral("mkfs.ext4"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"), QStringLiteral("^has_journal"),
                                                     QStringLiteral("-m"), QStringLiteral("0"), image});
            QVERIFY(mkfs.waitForFinished(30000) && mkfs.exitCode() == 0);
            QVERIFY(keepFileInImage(image, shared, "still here"));
            QVERIFY(sharedLimitAllocated(image) < (8 << 20));
        }

        QTemporaryDir images;
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.sharedFolderLimitMiB = askedMiB;
        VMState state;
        LinuxBridge bridge(new LinuxVM(shared, options), shared, new LinuxBootManager(images.path()));
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        LinuxVM& vm = *bridge.linuxVM();
        if (smallerThanAsked)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: The shared folder holds at most")));
        awaitTask(vm.limitSharedFolder());
        const qint64 bound = vm.sharedFolderLimitBytes();
        QVERIFY2(bound > 0, qPrintable(vm.sharedFolderLimitProblem()));
        QCOMPARE(bound < (askedMiB << 20), smallerThanAsked);
        // Its room is taken on the disk now, not while the guest writes.
        QVERIFY(sharedLimitAllocated(image) >= bound);
        QCOMPARE(QFileInfo(image).size(), bound);
        if (earlierSparseImage) {
            QFile kept(shared + QStringLiteral("/kept.txt"));
            QVERIFY(kept.open(QIODevice::ReadOnly));
            QCOMPARE(kept.readAll(), QByteArray("still here"));
        }

        VMReadinessViewModel model(&state);
        QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
        if (smallerThanAsked) {
            QVERIFY(panel.visible("warningText"));
            QVERIFY2(panel.text("warningText").contains(QRegularExpression(
                         QStringLiteral("The shared folder holds at most [0-9.]+ MB, less than the 268.4 MB asked"))),
                     qPrintable(panel.text("warningText")));
        } else {
            QVERIFY2(!panel.visible("warningText"), qPrintable(panel.text("warningText")));
        }

        // The guest fills the folder to its last byte...
        const qint64 written = fillUntilRefused(shared + QStringLiteral("/fill"), askedMiB << 20);
        QVERIFY2(written > 0 && written <= bound, qPrintable(QString::number(written)));
        // ...and the person's own files still have room.
        QVERIFY(QStorageInfo(disk.path()).bytesAvailable() >= (8 << 20));
        QVERIFY(writesWhole(disk.path() + QStringLiteral("/person.bin"), 8 << 20));
        model.refresh();
        QTRY_VERIFY_WITH_TIMEOUT(model.sharedFolderFull(), 15000);
        QVERIFY2(panel.text("warningText").contains(QLatin1String("The shared folder is full")), qPrintable(panel.text("warningText")));
    }

    // One fuse2fs at a time writes the image. The app's own ends with the
    // app, also while QEMU still holds a file in the folder (its mount then
    // goes lazily and fuse2fs stayed behind, writing the image); a mount
    // waits for a fuse2fs an earlier run left without its mount to end, and
    // takes over one still mounted there (the app was killed); it keeps
    // away from an image another program holds.
    void oneFuse2fsWritesTheImage_data()
    {
        QTest::addColumn<QString>("earlier");
        QTest::addColumn<bool>("mounts");
        QTest::newRow("nothing earlier") << QString() << true;
        QTest::newRow("an earlier run's fuse2fs without its mount") << QStringLiteral("unmounted fuse2fs") << true;
        QTest::newRow("an earlier run's fuse2fs, still mounted") << QStringLiteral("mounted fuse2fs") << true;
        QTest::newRow("another program holds the image") << QStringLiteral("another program") << false;
    }
    void oneFuse2fsWritesTheImage()
    {
        QFETCH(QString, earlier);
        QFETCH(bool, mounts);
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        QTemporaryDir scratch;
        const QString shared = scratch.filePath(QStringLiteral("LinuxTransfer"));
        const QString image = shared + QStringLiteral(".img");
        LinuxVMOptions options;
        options.vmDirectory = scratch.path();
        options.sharedFolderLimitMiB = 16;
        {
            // The image as the app makes it.
            LinuxVM first(shared, options);
            awaitTask(first.limitSharedFolder());
            QVERIFY2(first.sharedFolderLimitBytes() > 0, qPrintable(first.sharedFolderLimitProblem()));
        }
        QCOMPARE(imageWriters(image).size(), 0);

        QProcess earlierHolder;
        if (earlier.endsWith(QLatin1String("fuse2fs"))) {
            QCOMPARE(QProcess::execute(QStringLiteral("fuse2fs"), {image, shared}), 0);
            QTRY_VERIFY(!SharedFolderLimit::mountedSource(shared).isEmpty());
            if (earlier.startsWith(QLatin1String("unmounted"))) {
                // QEMU held a file there as that run's mount went.
                QVERIFY(holdOpen(earlierHolder, shared + QStringLiteral("/held")));
                QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), shared}), 0);
                QTRY_VERIFY(SharedFolderLimit::mountedSource(shared).isEmpty());
            }
            QCOMPARE(imageWriters(image).size(), 1);
        } else if (!earlier.isEmpty()) {
            QVERIFY(holdOpen(earlierHolder, image, true));
        }

        auto vm = std::make_unique<LinuxVM>(shared, options);
        if (!mounts)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: the shared folder has no size limit")));
        awaitTask(vm->limitSharedFolder());
        QCOMPARE(vm->sharedFolderLimitBytes() > 0, mounts);
        QCOMPARE(imageWriters(image).size(), mounts ? 1 : 0);
        if (!mounts) {
            QVERIFY2(vm->sharedFolderLimitProblem().contains(QStringLiteral("%1 is in use by sleep (process ").arg(image)),
                     qPrintable(vm->sharedFolderLimitProblem()));
            return;
        }
        QVERIFY(writesWhole(shared + QStringLiteral("/kept.bin"), 4096));

        // The app quits while QEMU still holds a file in the folder.
        QProcess qemuHolder;
        QVERIFY(holdOpen(qemuHolder, shared + QStringLiteral("/open-in-guest")));
        vm.reset();
        QCOMPARE(imageWriters(image).size(), 0);
        QVERIFY(SharedFolderLimit::mountedSource(shared).isEmpty());
        QVERIFY(keepFileInImage(image, shared, "whole"));
    }

    // The app's quit ends the fuse2fs of the folder's bound once QEMU is
    // gone, whichever it is: this run's own, one it took over from a run
    // that was killed, or one a killed run left mounted that this run never
    // used (its guest did not start). The image is whole after.
    void aQuitEndsTheFolderFuse2fs_data()
    {
        QTest::addColumn<QString>("whose");
        QTest::addColumn<bool>("guestStarts");
        QTest::newRow("this run's own") << QStringLiteral("own") << true;
        QTest::newRow("taken over from a killed run") << QStringLiteral("earlier") << true;
        QTest::newRow("a killed run's, never used") << QStringLiteral("earlier") << false;
    }
    void aQuitEndsTheFolderFuse2fs()
    {
        QFETCH(QString, whose);
        QFETCH(bool, guestStarts);
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        QTemporaryDir scratch;
        const QString shared = scratch.filePath(QStringLiteral("LinuxTransfer"));
        const QString image = shared + QStringLiteral(".img");
        // QEMU holds a file in the folder until it is ended.
        const QString program = writeStandInEmulator(
            scratch.path(), QStringLiteral("holding-qemu"),
            QStringLiteral("#!/bin/sh\nexec 3>'%1/open-in-guest'\nexec sleep 600\n").arg(shared).toUtf8());
        QVERIFY(!program.isEmpty());
        LinuxVMOptions options = standInGuest(scratch.path(), program);
        options.sharedFolderLimitMiB = 16;
        if (whose == QLatin1String("earlier")) {
            {
                // The image as the app makes it.
                LinuxVM first(shared, options);
                awaitTask(first.limitSharedFolder());
                QVERIFY2(first.sharedFolderLimitBytes() > 0, qPrintable(first.sharedFolderLimitProblem()));
            }
            // A run killed while its fuse2fs served the folder.
            QCOMPARE(QProcess::execute(QStringLiteral("fuse2fs"), {image, shared}), 0);
            QTRY_VERIFY(!SharedFolderLimit::mountedSource(shared).isEmpty());
        }
        LinuxVM vm(shared, options);
        if (guestStarts) {
            QCoro::Task<void> starting = vm.start();
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(shared + QStringLiteral("/open-in-guest")), 30000);
            QVERIFY(vm.sharedFolderLimitBytes() > 0);
            QCOMPARE(imageWriters(image).size(), 1);
            vm.shutDownForQuit(std::chrono::milliseconds(500));
            // The start in flight learns of it as an end of the machine.
            try {
                awaitTask(std::move(starting), 30000);
            } catch (const LinuxVMError&) {
            }
        } else {
            QCOMPARE(imageWriters(image).size(), 1);
            vm.shutDownForQuit(std::chrono::milliseconds(500));
        }
        QCOMPARE(imageWriters(image).size(), 0);
        QVERIFY(SharedFolderLimit::mountedSource(shared).isEmpty());
        QVERIFY(keepFileInImage(image, shared, "whole"));
    }

    // After a real guest wrote into /mnt/shared, the app's quit ends the
    // folder in its order: the guest and QEMU first, then the host's
    // unmount, then fuse2fs closes the image and ends, without a wait on
    // it. A mount namespace made while the folder was mounted (a sandbox,
    // a Flatpak app, another test run) keeps a copy of the mount, and with
    // it the file system: its fuse2fs then hears of no unmount, and is
    // asked to end at once instead of being waited out.
    void aQuitAfterTheGuestWroteUnmountsTheFolderInOrder_data()
    {
        QTest::addColumn<bool>("copiedMount");
        QTest::newRow("the mount is this namespace's alone") << false;
        QTest::newRow("another namespace holds a copy of the mount") << true;
    }
    void aQuitAfterTheGuestWroteUnmountsTheFolderInOrder()
    {
        QFETCH(bool, copiedMount);
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        QTemporaryDir scratch;
        const QString shared = scratch.filePath(QStringLiteral("LinuxTransfer"));
        const QString image = shared + QStringLiteral(".img");
        QVERIFY(QDir().mkpath(shared));
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        options.sharedFolderLimitMiB = 16;
        options.stateDirectory = scratch.path();
        VMState state;
        auto* vm = new LinuxVM(shared, options);
        LinuxBridge bridge(vm, shared, new LinuxBootManager(images));
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        awaitTask(bridge.ensureRunning(), kGuestBootLimitMs);
        QCOMPARE(imageWriters(image).size(), 1);

        QProcess sandbox;
        const auto endSandbox = qScopeGuard([&] {
            sandbox.kill();
            sandbox.waitForFinished(10000);
        });
        if (copiedMount) {
            // A process in a mount namespace of its own, made now.
            const QStringList namespaceOptions =
                ::geteuid() == 0 ? QStringList{QStringLiteral("--mount")} : QStringList{QStringLiteral("--map-root-user"), QStringLiteral("--mount")};
            sandbox.start(QStringLiteral("unshare"), namespaceOptions + QStringList{QStringLiteral("sleep"), QStringLiteral("600")});
            QVERIFY(sandbox.waitForStarted());
            const QString theirs = QStringLiteral("/proc/%1/mountinfo").arg(sandbox.processId());
            const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/mnt"));
            const auto holdsCopy = [&] {
                QFile info(theirs);
                return QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/mnt").arg(sandbox.processId())) != own
                    && info.open(QIODevice::ReadOnly) && info.readAll().contains(QFile::encodeName(shared));
            };
            if (!QTest::qWaitFor(holdsCopy, 15000)) {
                // Root (CI) can always make one.
                if (::geteuid() == 0)
                    QFAIL("root's unshare --mount did not hold a copy of the mount");
                QSKIP("no mount namespace of its own can be made here");
            }
        }
        const GuestCommandResult wrote = awaitTask(
            bridge.exec(QStringLiteral("echo from-guest > /mnt/shared/from-guest.txt && cat /mnt/shared/from-guest.txt"), 120));
        QCOMPARE(wrote.exitCode, 0);
        QVERIFY(QFileInfo::exists(shared + QStringLiteral("/from-guest.txt")));

        LogCapture log;
        vm->shutDownForQuit(std::chrono::seconds(3));
        const QString category = QStringLiteral("com.tovimble.app.vm");
        QCOMPARE(log.count(category, QStringLiteral("SharedFolderLimit: %1 is unmounted by fusermount").arg(shared)), 1);
        QCOMPARE(log.count(category, QStringLiteral("SharedFolderLimit: cannot unmount")), 0);
        // Neither waited for after the unmount nor found stuck.
        QCOMPARE(log.count(category, QStringLiteral("SharedFolderLimit: fuse2fs (process")), 0);
        QCOMPARE(log.count(category, QStringLiteral("SharedFolderLimit: the mount of %1 lives on in another mount namespace").arg(shared)),
                 copiedMount ? 1 : 0);
        QCOMPARE(imageWriters(image).size(), 0);
        QVERIFY(SharedFolderLimit::mountedSource(shared).isEmpty());
        QVERIFY(keepFileInImage(image, shared, "whole"));
    }

    // VM Readiness says "Mounted" only while a fuse2fs serves the folder's
    // bound; otherwise what the folder is: not mounted yet before the
    // workspace starts, or without a size limit while the guest uses it so.
    void theSharedFolderRowSaysWhatHoldsIt_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("row");
        QTest::newRow("before the workspace starts") << QStringLiteral("unstarted") << QStringLiteral("Not mounted yet");
        QTest::newRow("its fuse2fs serves it") << QStringLiteral("served") << QStringLiteral("Mounted");
        QTest::newRow("its fuse2fs was unmounted") << QStringLiteral("unmounted") << QStringLiteral("Not mounted yet");
        QTest::newRow("its fuse2fs was killed") << QStringLiteral("killed") << QStringLiteral("Not mounted yet");
        QTest::newRow("no usable FUSE") << QStringLiteral("no FUSE") << QStringLiteral("Not mounted: no size limit");
        QTest::newRow("the guest starts without a bound") << QStringLiteral("no bound asked")
                                                          << QStringLiteral("Not mounted: no size limit");
    }
    void theSharedFolderRowSaysWhatHoldsIt()
    {
        QFETCH(QString, situation);
        QFETCH(QString, row);
        const bool mounts = situation == QLatin1String("served") || situation == QLatin1String("unmounted")
            || situation == QLatin1String("killed");
        if (mounts && !fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        QTemporaryDir scratch;
        const QString shared = scratch.filePath(QStringLiteral("LinuxTransfer"));
        const QString image = shared + QStringLiteral(".img");
        QVERIFY(QDir().mkpath(shared));
        const QString program =
            writeStandInEmulator(scratch.path(), QStringLiteral("waiting-qemu"), "#!/bin/sh\nexec sleep 600\n");
        QTemporaryDir tools;
        QVERIFY(!writeStandInEmulator(tools.path(), QStringLiteral("fuse2fs"),
                                      "#!/bin/sh\necho 'fuse: device not found' >&2\nexit 1\n")
                     .isEmpty());
        const QByteArray path = qgetenv("PATH");
        if (situation == QLatin1String("no FUSE"))
            qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        LinuxVMOptions options = standInGuest(scratch.path(), program);
        options.sharedFolderLimitMiB = situation == QLatin1String("no bound asked") ? 0 : 16;
        VMState state;
        LinuxBridge bridge(new LinuxVM(shared, options), shared, new LinuxBootManager(scratch.path()));
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        LinuxVM& vm = *bridge.linuxVM();
        std::optional<QCoro::Task<void>> starting;
        if (situation == QLatin1String("no FUSE"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: the shared folder has no size limit")));
        if (mounts || situation == QLatin1String("no FUSE"))
            awaitTask(vm.limitSharedFolder());
        if (mounts)
            QVERIFY2(vm.sharedFolderLimitBytes() > 0, qPrintable(vm.sharedFolderLimitProblem()));
        if (situation == QLatin1String("unmounted")) {
            QCOMPARE(QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), shared}), 0);
            QTRY_COMPARE(imageWriters(image).size(), 0);
        } else if (situation == QLatin1String("killed")) {
            const QList<SharedFolderLimit::Holder> writers = imageWriters(image);
            QCOMPARE(writers.size(), 1);
            QCOMPARE(::kill(pid_t(writers.first().pid), SIGKILL), 0);
            QTRY_COMPARE(imageWriters(image).size(), 0);
        } else if (situation == QLatin1String("no bound asked")) {
            starting.emplace(vm.start());
            QTRY_COMPARE(vm.statusText(), QStringLiteral("booting"));
        }

        VMReadinessViewModel model(&state);
        QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
        QCOMPARE(panel.text("sharedFolderState"), row);
        QCOMPARE(panel.visible("sharedFolderUsage"), row == QLatin1String("Mounted"));
        if (situation == QLatin1String("unmounted") || situation == QLatin1String("killed")) {
            // The next start mounts it again: the guest never writes into
            // the folder without its bound.
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^SharedFolderLimit: the fuse2fs of .* has ended")));
            awaitTask(vm.limitSharedFolder());
            QCOMPARE(imageWriters(image).size(), 1);
            model.refresh();
            QCOMPARE(panel.text("sharedFolderState"), QStringLiteral("Mounted"));
        }
        vm.shutDownForQuit(std::chrono::milliseconds(500));
        if (starting) {
            try {
                awaitTask(std::move(*starting), 30000);
            } catch (const LinuxVMError&) {
            }
        }
    }

    // The guard measures what the guest's disks hold as QEMU starts, and
    // again when it stops the guest, to name what grew: a walk of the
    // shared folder, seconds long when it holds many files. The main thread
    // goes on meanwhile, here while a folder inside the share does not
    // answer at all (its fuse2fs is stopped). The stop holds and is said at
    // once, logged as the guard's (not as QEMU crashing), and it names what
    // grew once the walk can end.
    void theDiskWalksLeaveTheMainThreadFree()
    {
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        FullFileSystem disk(256 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QString shared = disk.path() + QStringLiteral("/LinuxTransfer");
        const QString stuck = shared + QStringLiteral("/stuck");
        QVERIFY(QDir().mkpath(stuck));
        QTemporaryDir scratch;
        const QString stuckImage = scratch.filePath(QStringLiteral("stuck.img"));
        QVERIFY(makeExt4Image(stuckImage, 8));
        QCOMPARE(QProcess::execute(QStringLiteral("fuse2fs"), {stuckImage, stuck}), 0);
        const QList<SharedFolderLimit::Holder> servers = imageWriters(stuckImage);
        QCOMPARE(servers.size(), 1);
        const pid_t server = pid_t(servers.first().pid);
        // Should the walk hold the main thread, the folder answers again
        // after a while, so the test ends (and fails) instead of hanging.
        QCOMPARE(::kill(server, SIGSTOP), 0);
        Rescue rescue([server] { ::kill(server, SIGCONT); });
        const auto answerAgain = qScopeGuard([&] {
            rescue.release();
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), stuck});
        });

        // QEMU writes into the share as a guest does once told to, and never
        // gets ready.
        const QString go = scratch.filePath(QStringLiteral("go"));
        const QString program = writeStandInEmulator(
            scratch.path(), QStringLiteral("filling-qemu"),
            QStringLiteral("#!/bin/sh\nwhile [ ! -e '%2' ]; do sleep 0.05; done\n"
                           "while head -c 4194304 /dev/zero >> '%1/fill'; do sleep 0.05; done\nexec sleep 120\n")
                .arg(shared, go)
                .toUtf8());
        QVERIFY(!program.isEmpty());
        LinuxVM vm(shared, standInGuest(scratch.path(), program));
        // Takes every log line: the stop's warnings too.
        LogCapture log;
        QCoro::Task<void> starting = vm.start();

        // QEMU runs, and the walk of what the share holds waits on the
        // stopped folder, away from this thread.
        QTRY_VERIFY_WITH_TIMEOUT(aWorkerWaitsInAFileCall(), 30000);
        QCOMPARE(vm.statusText(), QStringLiteral("booting"));

        // The guest fills the disk: the guard stops it, and says so at once.
        QFile(go).open(QIODevice::WriteOnly);
        QTRY_COMPARE_WITH_TIMEOUT(vm.statusText(), QStringLiteral("error"), 60000);
        const QString said = vm.diskStop();
        QVERIFY2(said.startsWith(QLatin1String("The workspace was stopped: this computer's disk had only ")), qPrintable(said));
        QCOMPARE(vm.errorMessage(), said);
        QVERIFY(aWorkerWaitsInAFileCall());
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.vm"), QStringLiteral("LinuxVM: QEMU was ended by the disk guard")), 1);
        QCOMPARE(log.count(QStringLiteral("com.tovimble.app.vm"), QStringLiteral("LinuxVM: QEMU exited")), 0);

        // The folder answers again: the stop names what grew.
        QCOMPARE(::kill(server, SIGCONT), 0);
        QString failure;
        try {
            awaitTask(std::move(starting), 60000);
        } catch (const LinuxVMError& error) {
            failure = error.description();
        }
        QVERIFY2(failure.contains(QStringLiteral("where the shared folder %1, which has no size limit, grew by ").arg(shared)),
                 qPrintable(failure));
        QCOMPARE(vm.diskStop(), failure);
        QCOMPARE(vm.errorMessage(), failure);
    }

    // Without a usable FUSE device (here fuse2fs fails as it does then) the
    // folder has no bound, and no room is kept for it: an image made for
    // the mount, or one an earlier run made and never mounted, goes at
    // once. An image that was mounted holds the person's files and stays.
    void makingTheBoundLeavesTheMainThreadFree()
    {
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        const QString mkfs =
            QStandardPaths::findExecutable(QStringLiteral("mkfs.ext4"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        QVERIFY(!mkfs.isEmpty());
        QTemporaryDir scratch;
        const QString shared = scratch.filePath(QStringLiteral("LinuxTransfer"));
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(writesWhole(shared + QStringLiteral("/earlier.txt"), 4096));
        // mkfs waits until told to go, as a slow disk would make it.
        const QString started = scratch.filePath(QStringLiteral("started"));
        const QString go = scratch.filePath(QStringLiteral("go"));
        QTemporaryDir tools;
        QVERIFY(!writeStandInEmulator(tools.path(), QStringLiteral("mkfs.ext4"),
                                      QStringLiteral("#!/bin/sh\ntouch '%1'\nwhile [ ! -e '%2' ]; do sleep 0.05; done\nexec '%3' \"$@\"\n")
                                          .arg(started, go, mkfs)
                                          .toUtf8())
                     .isEmpty());
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
        // Should the mount hold this thread, mkfs goes on after a while, so
        // the test ends (and fails) instead of hanging.
        Rescue rescue([go] { QFile(go).open(QIODevice::WriteOnly); });

        LinuxVMOptions options = standInGuest(scratch.path(), QStringLiteral("/bin/false"));
        options.sharedFolderLimitMiB = 16;
        LinuxVM vm(shared, options);
        QCoro::Task<void> limiting = vm.limitSharedFolder();
        QVERIFY2(!limiting.isReady() && !rescue.rescued(), "the bound was made on the main thread");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 30000);
        QVERIFY(!rescue.rescued());
        // Nothing is said of the bound while it is being made.
        QCOMPARE(vm.sharedFolderLimitBytes(), qint64(0));
        QVERIFY(vm.sharedFolderLimitProblem().isEmpty());

        QFile(go).open(QIODevice::WriteOnly);
        awaitTask(std::move(limiting), 60000);
        QVERIFY2(vm.sharedFolderLimitBytes() > 0, qPrintable(vm.sharedFolderLimitProblem()));
        QVERIFY(QFileInfo::exists(shared + QStringLiteral("/earlier.txt")));
    }

    void findingWhatHoldsTheImageWaitsOnNoOtherMount()
    {
        if (!fuseMounts())
            QSKIP("needs /dev/fuse and fuse2fs");
        QTemporaryDir scratch;
        const QString stuck = scratch.filePath(QStringLiteral("stuck"));
        QVERIFY(QDir().mkpath(stuck));
        const QString stuckImage = scratch.filePath(QStringLiteral("stuck.img"));
        QVERIFY(makeExt4Image(stuckImage, 8));
        // Its answers are never kept, so each look at the open file asks it.
        QCOMPARE(QProcess::execute(QStringLiteral("fuse2fs"),
                                   {stuckImage, stuck, QStringLiteral("-o"), QStringLiteral("attr_timeout=0,entry_timeout=0")}),
                 0);
        const QList<SharedFolderLimit::Holder> servers = imageWriters(stuckImage);
        QCOMPARE(servers.size(), 1);
        const pid_t server = pid_t(servers.first().pid);
        // A program holds a file of that mount open, as QEMU holds the share's.
        QProcess holder;
        holder.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral("-c"), QStringLiteral("exec 3>'%1/open'; echo held; exec sleep 600").arg(stuck)});
        QVERIFY(holder.waitForReadyRead(30000));
        // Its server stops answering; it answers again after a while, so a
        // lookup that waits on it ends the test (failing) instead of hanging.
        QCOMPARE(::kill(server, SIGSTOP), 0);
        Rescue rescue([server] { ::kill(server, SIGCONT); });
        const auto answerAgain = qScopeGuard([&] {
            rescue.release();
            holder.kill();
            holder.waitForFinished();
            QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), stuck});
        });

        // The share's own image: only fuse2fs holds it.
        const QList<SharedFolderLimit::Holder> holders = SharedFolderLimit::holdersOf(stuckImage);
        QVERIFY2(!rescue.rescued(), "the lookup waited on the mount that does not answer");
        QCOMPARE(holders.size(), 1);
        QCOMPARE(holders.first().pid, qint64(server));
    }

    void withoutAUsableFuseNoRoomIsKept_data()
    {
        QTest::addColumn<QString>("earlierImage");
        QTest::newRow("the mount fails") << QString();
        QTest::newRow("an earlier run's image, never mounted") << QStringLiteral("never mounted");
        QTest::newRow("an image that holds files") << QStringLiteral("mounted");
    }
    void withoutAUsableFuseNoRoomIsKept()
    {
        QFETCH(QString, earlierImage);
        FullFileSystem disk(64 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QString shared = disk.path() + QStringLiteral("/LinuxTransfer");
        const QString image = shared + QStringLiteral(".img");
        if (!earlierImage.isEmpty()) {
            // Made as the app makes it.
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.resize(16 << 20));
            file.close();
            QCOMPARE(QProcess::execute(QStringLiteral("mkfs.ext4"),
                                       {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-O"), QStringLiteral("^has_journal"),
                                        QStringLiteral("-m"), QStringLiteral("0"), QStringLiteral("-E"), QStringLiteral("nodiscard"),
                                        QStringLiteral("-L"), QStringLiteral("tovimble-shared"), image}),
                     0);
        }
        if (earlierImage == QLatin1String("mounted")) {
            if (!fuseMounts())
                QSKIP("needs /dev/fuse and fuse2fs");
            QVERIFY(keepFileInImage(image, shared, "the person's"));
        }
        const qint64 freeBefore = QStorageInfo(disk.path()).bytesAvailable();

        QTemporaryDir tools;
        QVERIFY(!writeStandInEmulator(tools.path(), QStringLiteral("fuse2fs"),
                                      "#!/bin/sh\necho \"fuse: device not found, try 'modprobe fuse' first\" >&2\nexit 1\n")
                     .isEmpty());
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        QTemporaryDir images;
        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.sharedFolderLimitMiB = 32;
        LinuxVM vm(shared, options);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: the shared folder has no size limit")));
        awaitTask(vm.limitSharedFolder());
        QCOMPARE(vm.sharedFolderLimitBytes(), qint64(0));
        QVERIFY2(vm.sharedFolderLimitProblem().contains(QLatin1String("device not found")), qPrintable(vm.sharedFolderLimitProblem()));
        if (earlierImage == QLatin1String("mounted")) {
            QCOMPARE(QFileInfo(image).size(), qint64(16 << 20));
        } else {
            QVERIFY(!QFileInfo::exists(image));
            QVERIFY2(QStorageInfo(disk.path()).bytesAvailable() >= freeBefore - (1 << 20),
                     qPrintable(QStringLiteral("%1 free before, %2 after").arg(freeBefore).arg(QStorageInfo(disk.path()).bytesAvailable())));
        }
    }

    // Without the bound (here its image cannot be made, as without a FUSE
    // device) the panel says so, and a guest that writes into the folder
    // is stopped before the disk is full: the person's files and the
    // app's data keep room. It is not started again until the person
    // boots it, and not on a disk this full.
    void withoutABoundTheGuestIsStoppedBeforeTheDiskFills()
    {
        FullFileSystem disk(256 * 1024);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QString shared = disk.path() + QStringLiteral("/LinuxTransfer");
        QTemporaryDir images;
        for (const char* name : {"vmlinuz", "rootfs.img"}) {
            QFile image(QDir(images.path()).filePath(QLatin1String(name)));
            QVERIFY(image.open(QIODevice::WriteOnly));
        }
        // A stand-in for QEMU that writes into the share the way a guest
        // does, four MiB at a time, and never gets ready.
        const QString program = writeStandInEmulator(
            images.path(), QStringLiteral("filling-qemu"),
            QStringLiteral("#!/bin/sh\nmkdir -p '%1'\nwhile head -c 4194304 /dev/zero >> '%1/fill'; do sleep 0.05; done\nexec sleep 120\n")
                .arg(shared)
                .toUtf8());
        QVERIFY(!program.isEmpty());

        LinuxVMOptions options;
        options.vmDirectory = images.path();
        options.qemuProgram = program;
        options.useKvm = false;
        options.bootTimeoutSeconds = 60;
        options.sharedFolderLimitMiB = 256;
        options.sharedFolderImage = QStringLiteral("/proc/tovimble-no-such-folder/shared.img");
        options.stateDirectory = images.path();
        VMState state;
        LinuxBridge bridge(new LinuxVM(shared, options), shared, new LinuxBootManager(images.path()));
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        LinuxVM& vm = *bridge.linuxVM();
        // Both starts that try say the bound is missing; the stop is logged
        // by the guard and by the failed start.
        for (int i = 0; i < 2; ++i) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: the shared folder has no size limit")));
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^LinuxVM: The workspace was stopped")));
        }
        const auto startFailure = [&vm](int limitMs) {
            try {
                awaitTask(vm.start(), limitMs);
            } catch (const LinuxVMError& error) {
                return error.description();
            }
            return QString();
        };
        const QString failure = startFailure(90000);
        QVERIFY2(failure.startsWith(QLatin1String("The workspace was stopped: this computer's disk had only ")), qPrintable(failure));
        QVERIFY2(failure.contains(QStringLiteral("where the shared folder %1, which has no size limit (").arg(shared)), qPrintable(failure));
        QVERIFY2(failure.contains(QLatin1String("), grew by ")), qPrintable(failure));
        QVERIFY(QFileInfo(shared + QStringLiteral("/fill")).size() > 0);
        QVERIFY(QStorageInfo(disk.path()).bytesAvailable() >= GuestDiskGuard::floorBytes(disk.path()));
        QVERIFY(writesWhole(disk.path() + QStringLiteral("/person.bin"), 4 << 20));

        // The panel names the missing bound and the stop.
        VMReadinessViewModel model(&state);
        QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
        QVERIFY2(panel.text("warningText").contains(QLatin1String("The shared folder has no size limit (")),
                 qPrintable(panel.text("warningText")));
        QCOMPARE(panel.text("statusDetail"), failure);
        QCOMPARE(model.diskStopNotice(), failure);

        // A start nobody asked for keeps it stopped; one the person asks
        // for is refused on a disk this full.
        QCOMPARE(startFailure(30000), failure);
        vm.clearDiskStop();
        const QString refusal = startFailure(30000);
        QVERIFY2(refusal.startsWith(QLatin1String("The workspace cannot start: this computer's disk has only ")), qPrintable(refusal));
        QVERIFY2(refusal.contains(QStringLiteral("the shared folder %1 has no size limit (").arg(shared)), qPrintable(refusal));
    }
};

TOVIMBLE_TEST(SharedFolderLimitTest)
#include "SharedFolderLimitTest.moc"
