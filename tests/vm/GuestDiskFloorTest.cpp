#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/guest/QemuCommandLine.h"
#include "vm/views/VMReadinessViewModel.h"

#include "core/JsonFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <memory>

#include <sys/stat.h>

namespace {

qint64 bytesHeld(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : 0;
}

// The person's own write of `bytes`, whole or not at all.
bool personWrites(const QString& path, qint64 bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write(QByteArray(bytes, 'p')) == bytes;
}

QByteArray keptBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a run of the app holds of the workspace: its guest, the bridge and
// the VM Readiness panel's model.
struct FloorTestWorkspace {
    FloorTestWorkspace(const QString& shared, const LinuxVMOptions& options)
        : bridge(new LinuxVM(shared, options), shared, new LinuxBootManager(options.vmDirectory)), model(&state)
    {
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        model.refresh();
    }
    VMState state;
    LinuxBridge bridge;
    VMReadinessViewModel model;
};

// Why a boot the agent asks for is refused; empty when it was not.
QString bootRefusal(LinuxBridge& bridge)
{
    try {
        awaitTask(bridge.ensureRunning(), 30000);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

// Whatever guest root writes, the disk of the person's data folder keeps
// its floor: a real guest that fills its own disk (a sparse rootfs.img in
// the data folder, as the app keeps it) on a disk with less free than that
// disk can grow is stopped first, the person is told why, and the guest
// does not boot back into the fill until the person asks for it.
class GuestDiskFloorTest : public QObject {
    Q_OBJECT

private slots:
    void guestRootCannotTakeTheDataFolderBelowItsFloor()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        const QDir source(images);
        const qint64 held = bytesHeld(source.filePath(QStringLiteral("rootfs.img")));
        // The data folder's disk: the workspace's disk as the images left it
        // and 400 MiB free beside it, less than that disk can still grow.
        FullFileSystem disk(int((held + (400LL << 20)) >> 10));
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QDir data(disk.path());
        const QString vmFolder = data.filePath(QStringLiteral("v2/LinuxVM"));
        QVERIFY(QDir().mkpath(vmFolder) && QDir().mkpath(data.filePath(QStringLiteral("v2/Conversations"))));
        for (const char* name : {"vmlinuz", "initrd.img"})
            QVERIFY(QFile::link(source.filePath(QLatin1String(name)), QDir(vmFolder).filePath(QLatin1String(name))));
        QCOMPARE(QProcess::execute(QStringLiteral("cp"), {QStringLiteral("--sparse=always"), source.filePath(QStringLiteral("rootfs.img")),
                                                           QDir(vmFolder).filePath(QStringLiteral("rootfs.img"))}),
                 0);
        // What the person keeps there: a conversation, and an old download
        // to free room with later.
        const QString conversation = data.filePath(QStringLiteral("v2/Conversations/kept.json"));
        QVERIFY(personWrites(conversation, 4096));
        const QString download = data.filePath(QStringLiteral("old-download.iso"));
        QVERIFY(personWrites(download, 160LL << 20));
        const qint64 floor = GuestDiskGuard::floorBytes(disk.path());
        const qint64 stopLine = GuestDiskGuard::stopLineBytes(disk.path());

        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = vmFolder;
        options.useKvm = false;
        options.keepBootState = false;
        // The stop is kept where the app keeps it, in the data folder.
        options.stateDirectory = vmFolder;
        auto app = std::make_unique<FloorTestWorkspace>(shared.path(), options);
        LinuxBridge& bridge = app->bridge;
        LinuxVM& vm = *bridge.linuxVM();
        VMReadinessViewModel& model = app->model;
        awaitTask(bridge.ensureRunning(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        // The panel says beforehand that the guest can reach the stop line.
        model.refresh();
        QVERIFY2(model.warningText().contains(QLatin1String("the workspace's disk rootfs.img can grow by ")), qPrintable(model.warningText()));
        QVERIFY2(model.warningText().contains(QLatin1String(": the workspace is stopped when less than ")), qPrintable(model.warningText()));
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("echo kept > /root/keep.txt && sync"), 30)).exitCode, 0);

        // Guest root writes its disk full as fast as it can.
        const qint64 before = GuestDiskGuard::freeBytes(disk.path());
        QElapsedTimer clock;
        clock.start();
        const GuestCommandResult fill =
            awaitTask(bridge.exec(QStringLiteral("dd if=/dev/zero of=/root/fill bs=1M count=4096 oflag=direct"), 300), 330000);
        QCOMPARE(fill.exitCode, -1);
        QTRY_COMPARE_WITH_TIMEOUT(vm.statusText(), QStringLiteral("error"), 30000);
        // What grew is named once the disk's folders are walked, off the main thread.
        QTRY_VERIFY_WITH_TIMEOUT(vm.diskStop().contains(QLatin1String(" since the workspace started")), 60000);
        const qint64 left = GuestDiskGuard::freeBytes(disk.path());
        qInfo().noquote() << QStringLiteral("The guest wrote %1 MiB in %2 s and was stopped with %3 MiB free: the stop line is %4 MiB, "
                                            "the floor %5 MiB")
                                 .arg((before - left) >> 20)
                                 .arg(double(clock.elapsed()) / 1000, 0, 'f', 1)
                                 .arg(double(left) / (1 << 20), 0, 'f', 1)
                                 .arg(stopLine >> 20)
                                 .arg(floor >> 20);
        QVERIFY2(left >= floor, qPrintable(QString::number(left)));
        QVERIFY(QFileInfo(QDir(vmFolder).filePath(QStringLiteral("rootfs.img"))).size() > 0);
        QCOMPARE(keptBytes(conversation), QByteArray(4096, 'p'));
        QVERIFY(personWrites(data.filePath(QStringLiteral("person.bin")), floor / 2));

        // The panel says why, naming what grew.
        const QString stop = vm.diskStop();
        QVERIFY2(stop.startsWith(QStringLiteral("The workspace was stopped: this computer's disk had only ")), qPrintable(stop));
        QVERIFY2(stop.contains(QStringLiteral(" free at %1, where the workspace's disk rootfs.img grew by ").arg(vmFolder)),
                 qPrintable(stop));
        QVERIFY2(stop.contains(QLatin1String(" since the workspace started.")), qPrintable(stop));
        QVERIFY2(stop.endsWith(QLatin1String("then boot the workspace again in VM Readiness.")), qPrintable(stop));
        {
            QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&model)}});
            QCOMPARE(panel.text("statusDetail"), stop);
            QCOMPARE(model.diskStopNotice(), stop);
        }

        // What the agent asks next does not boot it back into the fill.
        QVERIFY2(bootRefusal(bridge).contains(stop), qPrintable(bootRefusal(bridge)));
        QVERIFY(!vm.isRunning());

        // Nor does the next start of the app, whatever asks first: the stop
        // holds, and says why, until the person boots the workspace.
        app.reset();
        app = std::make_unique<FloorTestWorkspace>(shared.path(), options);
        QCOMPARE(app->bridge.linuxVM()->diskStop(), stop);
        QVERIFY2(bootRefusal(app->bridge).contains(stop), qPrintable(bootRefusal(app->bridge)));
        QVERIFY(!app->bridge.linuxVM()->isRunning());
        {
            QuickViewFixture panel(QStringLiteral("VMReadinessView.qml"), {{QStringLiteral("viewModel"), QVariant::fromValue(&app->model)}});
            QCOMPARE(panel.text("statusDetail"), stop);
            QCOMPARE(app->model.diskStopNotice(), stop);

            // The person frees room and boots it: the workspace's files are there.
            QVERIFY(QFile::remove(download) && QFile::remove(data.filePath(QStringLiteral("person.bin"))));
            QSignalSpy finished(&app->model, &VMReadinessViewModel::controlFinished);
            panel.click("bootButton");
            QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kGuestBootLimitMs);
            QVERIFY2(app->bridge.linuxVM()->isRunning(), qPrintable(app->bridge.linuxVM()->errorMessage()));
            QVERIFY(app->model.diskStopNotice().isEmpty());
            QCOMPARE(awaitTask(app->bridge.exec(QStringLiteral("cat /root/keep.txt"), 30)).output, QStringLiteral("kept"));
            awaitTask(app->bridge.linuxVM()->stop());
        }
        // Booted by the person, it is no longer kept stopped at the next start.
        app.reset();
        app = std::make_unique<FloorTestWorkspace>(shared.path(), options);
        QVERIFY(app->bridge.linuxVM()->diskStop().isEmpty());
        QCOMPARE(app->bridge.linuxVM()->statusText(), QStringLiteral("stopped"));
    }

    // With the shared folder unbounded, guest root makes empty files there
    // until the data folder's disk has none left to make, with most of its
    // bytes free: the floor counts files (inodes) too, the guest is stopped
    // with room for the person's files, and the stop names the folder.
    void guestRootCannotTakeTheDataFolderDisksLastFiles()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        FullFileSystem disk(256 * 1024, 8192);
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QDir data(disk.path());
        const QString shared = data.filePath(QStringLiteral("v2/LinuxTransfer"));
        QVERIFY(QDir().mkpath(shared) && QDir().mkpath(data.filePath(QStringLiteral("v2/Conversations"))));
        const qint64 floor = GuestDiskGuard::floorFiles(disk.path());
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        options.useKvm = false;
        options.keepBootState = false;
        options.stateDirectory = data.filePath(QStringLiteral("v2/LinuxVM"));
        LinuxVM vm(shared, options);
        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());

        const GuestCommandResult fill =
            awaitTask(vm.runCommand(QStringLiteral("cd /mnt/shared && i=0; while : > f$i; do i=$((i + 1)); done; echo \"made $i\""), 600),
                      630000);
        QVERIFY2(fill.exitCode == -1, qPrintable(fill.output));
        QTRY_COMPARE_WITH_TIMEOUT(vm.statusText(), QStringLiteral("error"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(vm.diskStop().contains(QLatin1String(" since the workspace started")), 60000);
        const qint64 left = GuestDiskGuard::freeFiles(disk.path());
        QVERIFY2(left >= floor, qPrintable(QStringLiteral("%1 files left, the floor is %2").arg(left).arg(floor)));
        const QString stop = vm.diskStop();
        QVERIFY2(stop.startsWith(QStringLiteral("The workspace was stopped: this computer's disk had room for only ")), qPrintable(stop));
        QVERIFY2(stop.contains(QStringLiteral(" more files at %1, where the shared folder %1, which has no size limit, added ").arg(shared)),
                 qPrintable(stop));
        QVERIFY2(stop.endsWith(QLatin1String("then boot the workspace again in VM Readiness.")), qPrintable(stop));
        // The person's conversation is saved.
        QString error;
        QVERIFY2(writeJsonFile(data.filePath(QStringLiteral("v2/Conversations/kept.json")), QJsonObject{{QStringLiteral("title"), 1}},
                               &error),
                 qPrintable(error));
    }

    // What the guest can still add to its disk image on the host: a raw
    // image its holes, a qcow2 image (read from its header) its virtual
    // size and tables less what it holds, QEMU's throw-away copy all of it.
    void aDiskImageGrowsByWhatItCanStillTake_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("throwAwayCopy");
        QTest::addColumn<qint64>("least");
        QTest::addColumn<qint64>("most");
        const QByteArray written(2 << 20, 'w');
        QTest::newRow("raw, a quarter written") << written << qint64(8 << 20) << false << qint64(6 << 20) << qint64(6 << 20);
        QTest::newRow("raw, whole") << QByteArray(8 << 20, 'w') << qint64(8 << 20) << false << qint64(0) << qint64(0);
        QTest::newRow("raw, as a throw-away copy") << written << qint64(8 << 20) << true << qint64(8 << 20) << qint64(10 << 20);
        QByteArray qcow2(72, '\0');
        qcow2.replace(0, 4, QByteArray("QFI\xfb", 4));
        qToBigEndian<quint32>(3, qcow2.data() + 4);
        qToBigEndian<quint32>(16, qcow2.data() + 20);
        qToBigEndian<quint64>(quint64(1) << 30, qcow2.data() + 24);
        QTest::newRow("qcow2 of 1 GiB") << qcow2 + written << qint64(0) << false << qint64((1 << 30) - (3 << 20))
                                        << qint64((1 << 30) + (4 << 20));
        QByteArray damaged = qcow2;
        qToBigEndian<quint32>(3, damaged.data() + 20);
        QTest::newRow("qcow2 with a damaged header") << damaged << qint64(0) << false << qint64(-1) << qint64(-1);
        QTest::newRow("qcow2 cut short") << qcow2.left(24) << qint64(0) << false << qint64(-1) << qint64(-1);
    }
    void aDiskImageGrowsByWhatItCanStillTake()
    {
        QFETCH(QByteArray, start);
        QFETCH(qint64, size);
        QFETCH(bool, throwAwayCopy);
        QFETCH(qint64, least);
        QFETCH(qint64, most);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("disk.img"));
        QFile image(path);
        QVERIFY(image.open(QIODevice::WriteOnly) && image.write(start) == start.size() && image.flush());
        if (size > 0)
            QVERIFY(image.resize(size));
        image.close();
        const qint64 growth = diskImageGrowth(path, throwAwayCopy);
        QVERIFY2(growth >= least && growth <= most, qPrintable(QString::number(growth)));
    }

    // The machine saved at the first boot (vm-boots in the cache folder) is
    // written only where its disk keeps its stop line beside it: on a disk
    // with less room the guest boots all the same, without saving.
    void theSavedMachineLeavesTheCacheDiskItsFloor()
    {
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        FullFileSystem cache(128 * 1024);
        if (!cache.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = images;
        options.discardDiskWrites = true;
        options.useKvm = false;
        options.bootStateDirectory = cache.path() + QStringLiteral("/vm-boots");
        LinuxVM vm(shared.path(), options);
        awaitTask(vm.start(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        QVERIFY(!vm.startedFromSavedBoot());
        QCOMPARE(QDir(options.bootStateDirectory).entryList({QStringLiteral("*.state*")}, QDir::Files), QStringList());
        QVERIFY(GuestDiskGuard::freeBytes(cache.path()) >= GuestDiskGuard::stopLineBytes(cache.path()));
        QCOMPARE(awaitTask(vm.runCommand(QStringLiteral("echo up"), 10)).output, QStringLiteral("up"));
        awaitTask(vm.stop());
    }
};

TOVIMBLE_TEST(GuestDiskFloorTest)
#include "GuestDiskFloorTest.moc"
