#include "app/AppCoordinator.h"
#include "core/AppSupportDirectory.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/guest/LinuxVM.h"
#include "vm/views/VMReadinessViewModel.h"

#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "MainWindowDriver.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

bool writeScript(const QString& path, const QByteArray& text)
{
    QFile script(path);
    return script.open(QIODevice::WriteOnly) && script.write(text) == text.size()
        && script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

// The disk guard stops the workspace before the data folder's disk drops
// below its floor: the main window says why in a banner until the person
// dismisses it or boots the workspace again, and the banner opens VM
// Readiness, which says it too.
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
        // Stand-ins: a QEMU that writes into that disk as a guest does, and
        // a fuse2fs that cannot mount.
        QTemporaryDir tools;
        QVERIFY(writeScript(tools.filePath(u"qemu-system-x86_64"_s),
                            u"#!/bin/sh\nn=0\nwhile [ $n -lt 512 ]; do\n"
                            "  dd if=/dev/zero of='%1' bs=1M count=4 seek=$n conv=notrunc status=none\n"
                            "  n=$((n + 4)); sleep 0.03\ndone\nexec sleep 120\n"_s.arg(rootDisk).toUtf8()));
        QVERIFY(writeScript(tools.filePath(u"fuse2fs"_s), "#!/bin/sh\necho 'fuse: device not found' >&2\nexit 1\n"));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(tools.path()) + ':' + path);
        const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });

        AppCoordinator coordinator;
        MainWindowDriver window(coordinator);
        QVERIFY(window.window && QTest::qWaitForWindowExposed(window.window));
        QVERIFY(!window.shown(u"workspaceDiskBanner"_s));
        QString failure;
        try {
            awaitTask(coordinator.linuxBridge()->ensureRunning(), 60000);
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        const QString stop = coordinator.linuxBridge()->linuxVM()->diskStop();
        QVERIFY2(stop.startsWith(u"The workspace was stopped: this computer's disk had only "_s), qPrintable(failure));
        QVERIFY2(failure.contains(stop), qPrintable(failure));

        QTRY_VERIFY(window.shown(u"workspaceDiskBanner"_s));
        QCOMPARE(window.shown(u"workspaceDiskBannerText"_s)->property("text").toString(), stop);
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
    }
};

TOVIMBLE_TEST(WorkspaceDiskBannerTest)
#include "WorkspaceDiskBannerTest.moc"
