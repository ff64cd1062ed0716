#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "platform/QuitDeadline.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"
#include "vm/guest/SharedFolderLimit.h"

#include "FullFileSystem.h"
#include "StandInEmulator.h"
#include "StoredConversations.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The processes whose command line names `text`.
QList<qint64> processesNaming(const QString& text)
{
    QList<qint64> found;
    const QByteArray wanted = QFile::encodeName(text);
    for (const QString& entry : QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == ::getpid())
            continue;
        QFile cmdline(u"/proc/%1/cmdline"_s.arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(wanted))
            found.append(pid);
    }
    return found;
}

bool isRunning(qint64 pid)
{
    // A zombie has ended.
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype afterName = text.lastIndexOf(')');
    return afterName > 0 && text.mid(afterName + 2, 1) != "Z";
}

// The app, run as a person runs it, on a data folder of its own.
struct QuitTestApp {
    QProcess process;
    QString said;
    void start(const QString& dataHome, const QString& tools)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, dataHome);
        environment.insert(u"PATH"_s, tools + u':' + environment.value(u"PATH"_s));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(TOVIMBLE_APP_PATH), {});
    }
    // Its services are built (a termination signal is a quit from then on).
    bool isUp()
    {
        said += QString::fromUtf8(process.readAllStandardError());
        process.readAllStandardOutput();
        return said.contains(u"Trigger engine started"_s);
    }
};

// The file's inode and change time: another when it was written anew.
QPair<quint64, qint64> fileIdentity(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {0, 0};
    return {quint64(info.st_ino), qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

} // namespace

// However it is quit, and whatever is under way, the app ends within its
// deadline, and no QEMU or fuse2fs of its own is left: not with a trigger's
// action waiting on the main thread and a QEMU that holds files in the
// shared folder and shrugs off SIGTERM, not when the folder's fuse2fs does
// not answer, and not when a fuse2fs of a killed run still serves the folder
// though this run's guest never started.
class AppQuitTest : public QObject {
    Q_OBJECT

private slots:
    void aQuitEndsInTimeAndLeavesNoQemuNorFuse2fs_data()
    {
        QTest::addColumn<QString>("underWay");
        QTest::newRow("a trigger's action waits on the main thread") << u"trigger"_s;
        QTest::newRow("the folder's fuse2fs does not answer") << u"stopped fuse2fs"_s;
        QTest::newRow("a killed run's fuse2fs, this run's guest stopped") << u"earlier fuse2fs"_s;
    }
    void aQuitEndsInTimeAndLeavesNoQemuNorFuse2fs()
    {
        QFETCH(QString, underWay);
        if (!QFileInfo::exists(u"/dev/fuse"_s) || QStandardPaths::findExecutable(u"fuse2fs"_s).isEmpty())
            QSKIP("needs /dev/fuse and fuse2fs");
        // Room for the shared folder's image beside the workspace's needs.
        FullFileSystem disk(512 * 1024);
        if (!disk.isTmpfs())
            QSKIP("mounting a file system needs root");
        const QString dataHome = disk.path();
        const QDir data(dataHome + u"/Tovimble/v2"_s);
        const QString shared = data.filePath(u"LinuxTransfer"_s);
        const QString image = shared + u".img"_s;
        QVERIFY(QDir().mkpath(data.filePath(u"LinuxVM"_s)));
        QFile kernel(data.filePath(u"LinuxVM/vmlinuz"_s));
        QVERIFY(kernel.open(QIODevice::WriteOnly));
        kernel.close();
        QFile rootDisk(data.filePath(u"LinuxVM/rootfs.img"_s));
        QVERIFY(rootDisk.open(QIODevice::WriteOnly));
        rootDisk.close();
        // A QEMU that never gets ready, holds a file in the shared folder
        // and ends on SIGKILL only, as one stuck in the kernel does.
        QTemporaryDir tools;
        const QString qemuPids = tools.filePath(u"qemu.pids"_s);
        QVERIFY(!writeStandInEmulator(tools.path(), u"qemu-system-x86_64"_s,
                                      u"#!/bin/sh\necho $$ >> '%1'\ntrap '' TERM HUP INT\nexec 3>'%2/open-in-guest'\nexec sleep 600\n"_s
                                          .arg(qemuPids, shared)
                                          .toUtf8())
                     .isEmpty());
        const auto qemus = [&] {
            QList<qint64> running;
            QFile file(qemuPids);
            if (file.open(QIODevice::ReadOnly)) {
                for (const QByteArray& line : file.readAll().split('\n')) {
                    if (!line.isEmpty() && isRunning(line.toLongLong()))
                        running.append(line.toLongLong());
                }
            }
            return running;
        };
        const auto fuse2fsOfTheFolder = [&] { return processesNaming(image); };
        // Whatever fails, nothing of the test's runs outlives it.
        const auto endLeftovers = qScopeGuard([&] {
            for (qint64 pid : qemus() + fuse2fsOfTheFolder()) {
                ::kill(pid_t(pid), SIGCONT);
                ::kill(pid_t(pid), SIGKILL);
            }
            QProcess::execute(u"fusermount3"_s, {u"-u"_s, u"-z"_s, shared});
        });

        if (underWay == u"trigger"_s) {
            // A rule that fires at every pass and lists a guest folder: its
            // call waits for the guest, which never gets ready.
            const AgentDatabase database(data.filePath(u"AgentBrain/agent.db"_s));
            database.dbPool().write([](SqliteDatabase& db) {
                db.execute(uR"(INSERT INTO triggers (id, name, sourceType, conditionJSON, actionJSON, cooldownSeconds, createdAt)
                               VALUES ('every-minute', 'Every minute', 'test', '{"type":"schedule","value":"* * * * *"}',
                                       '{"type":"realAction","toolName":"linux_fs_list","parameters":{"path":"/root"}}', 0,
                                       '2025-01-01 00:00:00'))"_s);
            });
        }
        if (underWay == u"earlier fuse2fs"_s) {
            // A run killed while its guest ran.
            QuitTestApp killed;
            killed.start(dataHome, tools.path());
            QTRY_VERIFY_WITH_TIMEOUT(!qemus().isEmpty() && fuse2fsOfTheFolder().size() == 1, 120000);
            killed.process.kill();
            QVERIFY(killed.process.waitForFinished(30000));
            // Its QEMU ends with it (this one needs a push).
            for (qint64 pid : qemus())
                ::kill(pid_t(pid), SIGKILL);
            QTRY_VERIFY_WITH_TIMEOUT(qemus().isEmpty(), 30000);
            QCOMPARE(fuse2fsOfTheFolder().size(), 1);
            // The next run keeps its guest stopped: the disk guard stopped it.
            QFile stop(data.filePath(u"LinuxVM/disk-stop.json"_s));
            QVERIFY(stop.open(QIODevice::WriteOnly));
            stop.write("{\"stop\": \"The workspace was stopped: the disk had only 1 MB free.\"}");
            stop.close();
        }

        QuitTestApp app;
        app.start(dataHome, tools.path());
        QTRY_VERIFY_WITH_TIMEOUT(app.isUp(), 120000);
        if (underWay == u"earlier fuse2fs"_s) {
            // The folder as the killed run left it; no guest.
            QCOMPARE(fuse2fsOfTheFolder().size(), 1);
            QVERIFY(qemus().isEmpty());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!qemus().isEmpty() && fuse2fsOfTheFolder().size() == 1, 120000);
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(shared + u"/open-in-guest"_s), 60000);
        }
        if (underWay == u"stopped fuse2fs"_s) {
            for (qint64 pid : fuse2fsOfTheFolder())
                QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        }

        // The session ends.
        QCOMPARE(::kill(pid_t(app.process.processId()), SIGTERM), 0);
        // The deadline, and what it ends at most takes: QEMU's kill, the
        // unmount, fuse2fs closing its image.
        const auto promised = std::chrono::milliseconds(QuitDeadline::startBound + QuitDeadline::defaultBound).count() + 15000;
        QVERIFY2(app.process.waitForFinished(int(promised)), "the app did not end within its deadline");
        // Each has gone once the kernel let it: a file it held in the folder
        // is closed when fuse2fs has answered or ended.
        // Beside a heavy load the kernel may take a while to let them go.
        QTRY_VERIFY_WITH_TIMEOUT(qemus().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(fuse2fsOfTheFolder().isEmpty(), 60000);
        QVERIFY(SharedFolderLimit::mountedSource(shared).isEmpty());
    }

    // A person's quit (the session's SIGTERM) of a
    // data folder of months of use: it ends by itself (exit 0, the deadline
    // never fires) and writes only what changed. The window is where it was
    // left, so its place is not written again: on a busy disk that write
    // alone held quits for seconds.
    void aQuitOfAFolderOf500ConversationsEndsByItself()
    {
        TestDataFolder data;
        {
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) {
                settings.modelProvider = ModelProvider::lmStudio;
                settings.authMethod = AuthMethod::none;
                settings.apiBaseURL = u"http://127.0.0.1:9"_s;
                settings.modelName = u"a-model"_s;
                settings.hasCompletedSetup = true;
            });
            QVERIFY(store.save());
        }
        fillConversationsFolder(appSupportDirectory(u"v2/Conversations"_s), 500);
        const QString place = TovimbleApp::windowStatePath();
        QVERIFY(writeJsonFile(place, QJsonObject{{u"x"_s, 40}, {u"y"_s, 50}, {u"width"_s, 1200}, {u"height"_s, 760},
                                                 {u"maximized"_s, false}}));
        const auto written = fileIdentity(place);

        QTemporaryDir tools;
        QuitTestApp app;
        app.start(data.path(), tools.path());
        QTRY_VERIFY_WITH_TIMEOUT(app.isUp(), 120000);
        QCOMPARE(::kill(pid_t(app.process.processId()), SIGTERM), 0);
        const auto promised = std::chrono::milliseconds(QuitDeadline::startBound + QuitDeadline::defaultBound).count() + 15000;
        QVERIFY2(app.process.waitForFinished(int(promised)), "the app did not end");
        app.said += QString::fromUtf8(app.process.readAllStandardError());
        QVERIFY2(!app.said.contains(u"did not end in time"_s), qPrintable(app.said.right(2000)));
        QCOMPARE(app.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process.exitCode(), 0);
        QCOMPARE(fileIdentity(place), written);
        QCOMPARE(QDir(appSupportDirectory(u"v2/Conversations"_s)).entryList({u"*.json"_s}, QDir::Files).size(), 500);
    }
};

TOVIMBLE_TEST(AppQuitTest)
#include "AppQuitTest.moc"
