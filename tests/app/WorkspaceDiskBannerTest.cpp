#include "app/AppCoordinator.h"
#include "core/AppSupportDirectory.h"
#include "vm/bootstrap/VMFirewall.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/VMReadinessViewModel.h"

#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "MainWindowDriver.h"
#include "StandInEmulator.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// How many times the stand-in QEMU was started.
int emulatorRuns(const QString& log)
{
    QFile file(log);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Why a boot the agent asks for is refused; empty when it was not.
QString refusedBoot(AppCoordinator& coordinator)
{
    try {
        awaitTask(coordinator.linuxBridge()->ensureRunning(), 60000);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

} // namespace

// The disk guard stops the workspace before the data folder's disk drops
// below its floor: the main window says why in a banner until the person
// dismisses it or boots the workspace again, and the banner opens VM
// Readiness, which says it too. The stop outlasts a restart of the app:
// nothing the app does at start (the firewall's first run) and no tool's
// call boots the guest back into what filled the disk, until the person
// boots it in VM Readiness.
class WorkspaceDiskBannerTest : public QObject {
    Q_OBJECT

private slots:
    void theWindowSaysWhyTheWorkspaceWasStopped()
    {
        FullFileSystem disk(256 * 1024);
        if (!disk.isTmpfs())
            QSKIP("mounting a file system needs root");
        const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(disk.path()));
        const auto restoreDataHome = qScopeGuard([&] { qputenv("XDG_DATA_HOME", dataHome); });
        // The workspace's images where the app keeps them, its disk sparse
        // and able to grow past what the disk has free.
        const QDir images(appSupportDirectory(u"v2/LinuxVM"_s));
        QFile kernel(images.filePath(u"vmlinuz"_s));
        QVERIFY(kernel.open(QIODevice::WriteOnly));
        kernel.close();
        const QString rootDisk = images.filePath(u"rootfs.img"_s);
        QFile root(rootDisk);
        QVERIFY(root.open(QIODevice::WriteOnly) && root.resize(512LL << 20));
        root.close();
        // A download of the person's, to free room with later.
        const QString download = QDir(disk.path()).filePath(u"old-download.iso"_s);
        QFile downloaded(download);
        QVERIFY(downloaded.open(QIODevice::WriteOnly) && downloaded.write(QByteArray(80 << 20, 'p')) == (80 << 20));
        downloaded.close();
        // Stand-ins: a QEMU that writes into that disk as a guest does (its
        // first run; it only waits after), and a fuse2fs that cannot mount.
        QTemporaryDir tools;
        const QString runs = tools.filePath(u"runs"_s);
        QVERIFY(!writeStandInEmulator(tools.path(), u"qemu-system-x86_64"_s,
                                      u"#!/bin/sh\necho run >> '%2'\n[ \"$(wc -l < '%2')\" -gt 1 ] && exec sleep 120\n"
                                      "n=0\nwhile [ $n -lt 512 ]; do\n"
                                      "  dd if=/dev/zero of='%1' bs=1M count=4 seek=$n conv=notrunc status=none\n"
                                      "  n=$((n + 4)); sleep 0.03\ndone\nexec sleep 120\n"_s.arg(rootDisk, runs).toUtf8())
                     .isEmpty());
        QVERIFY(!writeStandInEmulator(tools.path(), u"fuse2fs"_s, "#!/bin/sh\necho 'fuse: device not found' >&2\nexit 1\n").isEmpty());
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        auto app = std::make_unique<AppCoordinator>();
        AppCoordinator& coordinator = *app;
        auto firstWindow = std::make_unique<MainWindowDriver>(coordinator);
        MainWindowDriver& window = *firstWindow;
        QVERIFY(window.window && QTest::qWaitForWindowExposed(window.window));
        QVERIFY(!window.shown(u"workspaceDiskBanner"_s));
        const QString failure = refusedBoot(coordinator);
        const QString stop = coordinator.linuxBridge()->linuxVM()->diskStop();
        QVERIFY2(stop.startsWith(u"The workspace was stopped: this computer's disk had only "_s), qPrintable(failure));
        QVERIFY2(failure.contains(stop), qPrintable(failure));

        QTRY_VERIFY(window.shown(u"workspaceDiskBanner"_s));
        QCOMPARE(window.shown(u"workspaceDiskBannerText"_s)->property("text").toString(), stop);
        // The banner takes its place in the layout on a later frame.
        QTRY_VERIFY(window.settled(u"workspaceDiskBannerOpen"_s));
        QVERIFY(window.click(u"workspaceDiskBannerOpen"_s));
        QObject* sheet = window.window->findChild<QObject*>(u"vmReadinessSheet"_s);
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->property("opened").toBool());
        QTRY_VERIFY(window.shown(u"statusDetail"_s));
        QCOMPARE(window.shown(u"statusDetail"_s)->property("text").toString(), stop);
        QTRY_VERIFY(window.settled(u"doneButton"_s));
        QVERIFY(window.click(u"doneButton"_s));
        QTRY_VERIFY(!sheet->property("visible").toBool());

        QVERIFY(window.click(u"workspaceDiskBannerDismiss"_s));
        QTRY_VERIFY(!window.shown(u"workspaceDiskBanner"_s));
        // The stop holds: dismissing says nothing to the workspace.
        QCOMPARE(coordinator.linuxBridge()->linuxVM()->diskStop(), stop);
        QCOMPARE(emulatorRuns(runs), 1);

        // The app quits and starts again: the window says at once why the
        // workspace stays stopped.
        firstWindow.reset();
        app.reset();
        AppCoordinator restarted;
        MainWindowDriver again(restarted);
        QVERIFY(again.window && QTest::qWaitForWindowExposed(again.window));
        QTRY_VERIFY(again.shown(u"workspaceDiskBanner"_s));
        QCOMPARE(again.shown(u"workspaceDiskBannerText"_s)->property("text").toString(), stop);
        // Neither the firewall's first run nor a tool's call boots it.
        QVERIFY(restarted.vmFirewall());
        QTRY_VERIFY(restarted.vmFirewall()->lastError());
        QVERIFY2(restarted.vmFirewall()->lastError()->contains(stop), qPrintable(*restarted.vmFirewall()->lastError()));
        QVERIFY2(refusedBoot(restarted).contains(stop), qPrintable(refusedBoot(restarted)));
        QCOMPARE(emulatorRuns(runs), 1);

        // The person frees room and boots it in VM Readiness: the stop is
        // over, also for the next start.
        QVERIFY(QFile::remove(download));
        QVERIFY(again.click(u"workspaceDiskBannerOpen"_s));
        QObject* readiness = again.window->findChild<QObject*>(u"vmReadinessSheet"_s);
        QVERIFY(readiness);
        QTRY_VERIFY(readiness->property("opened").toBool());
        // The panel's Boot (the Linux view has one of its own, which the
        // stop refuses like any other start).
        QList<QQuickItem*> boot;
        MainWindowDriver::collect(readiness->property("contentItem").value<QQuickItem*>(), u"bootButton"_s, boot);
        QCOMPARE(boot.size(), 1);
        // It lies below the panel's fold: scrolled into view first.
        QQuickItem* scrolled = boot.first()->parentItem();
        while (scrolled && !scrolled->inherits("QQuickFlickable"))
            scrolled = scrolled->parentItem();
        QVERIFY(scrolled);
        scrolled->setProperty("contentY", qMax(0.0, scrolled->property("contentHeight").toReal() - scrolled->height()));
        QTRY_VERIFY(again.settled(boot.first(), u"readinessBoot"_s));
        const QPointF centre = boot.first()->mapToScene(QPointF(boot.first()->width() / 2, boot.first()->height() / 2));
        QVERIFY(QRectF(scrolled->mapToScene(QPointF(0, 0)), scrolled->size()).contains(centre));
        QTest::mouseClick(again.window, Qt::LeftButton, {}, centre.toPoint());
        QTRY_COMPARE(emulatorRuns(runs), 2);
        QVERIFY(restarted.linuxBridge()->linuxVM()->diskStop().isEmpty());
        QVERIFY(!QFileInfo::exists(appSupportDirectory(u"v2/LinuxVM"_s) + u"/disk-stop.json"_s));
        QTRY_VERIFY(!again.shown(u"workspaceDiskBanner"_s));
    }
};

TOVIMBLE_TEST(WorkspaceDiskBannerTest)
#include "WorkspaceDiskBannerTest.moc"
