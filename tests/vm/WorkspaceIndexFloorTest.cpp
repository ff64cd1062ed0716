#include "AwaitTask.h"
#include "FullFileSystem.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "../memory/FakeGuestFiles.h"
#include "../memory/MemoryTestSupport.h"

#include "core/JsonFile.h"
#include "memory/MemoryKVStore.h"
#include "memory/MemoryVectorStore.h"
#include "storage/AgentDatabase.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/GuestDiskGuard.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "workspace/index/VMFileIndex.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// Wide vectors, as a remote model's: a block of text (about 2,000
// characters) takes 16 KiB in the store.
class WideFileEmbedder final : public VMFileEmbeddingProvider {
public:
    QString modelName() const override { return u"wide-test"_s; }
    int dimensions() const override { return 4096; }
    QCoro::Task<QList<EmbeddingVector>> embed(QStringList texts) override
    {
        QList<EmbeddingVector> vectors;
        for (const QString& text : texts) {
            EmbeddingVector vector(4096, 0.25f);
            vector[0] = float(qHash(text) % 1000);
            vectors.append(vector);
        }
        co_return vectors;
    }
};

qint64 indexFloorTestHeld(const QString& path)
{
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? qint64(status.st_blocks) * 512 : 0;
}

} // namespace

// What the app writes on the guest's behalf grows with the guest's files:
// its index of them counts a file of many names once, and stops at the
// floor of its disk, where the guest is stopped with the index named.
class WorkspaceIndexFloorTest : public QObject {
    Q_OBJECT

private slots:
    // Guest root gives one file hundreds of names (hard links, nothing in
    // the guest's disk): the index reads and stores it once.
    void aFileOfManyNamesIsIndexedOnce()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString root = u"/root/index-links"_s;
        const GuestCommandResult made = awaitTask(guest->bridge().exec(
            u"rm -rf /root/index-links && mkdir -p /root/index-links && cd /root/index-links && python3 -c \""
            "import os\n"
            "open('notes.txt', 'w').write('a line of the notes\\n' * 3000)\n"
            "[os.link('notes.txt', 'name%03d.txt' % i) for i in range(100)]\n"
            "os.makedirs('deeper')\n"
            "os.link('notes.txt', 'deeper/again.md')\n"
            "open('other.md', 'w').write('another file\\n' * 100)\"\n"_s,
            60));
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));
        MemoryDatabaseFixture database;
        auto provider = std::make_shared<CountingFileEmbedder>();
        VMFileIndex index(std::make_shared<BridgeGuestFiles>(&guest->bridge()), database.vectors, database.kv, provider);
        index.setWorkspaceRoot(root);
        awaitTask(index.scan(), 300000);
        QStringList indexed = index.indexedPaths();
        indexed.sort();
        // The file by the first of its names.
        QCOMPARE(indexed, QStringList({root + u"/deeper/again.md"_s, root + u"/other.md"_s}));
        QCOMPARE(index.filesEmbedded(), 2);
        // A name that goes leaves the file indexed by another.
        QCOMPARE(awaitTask(guest->bridge().exec(u"rm /root/index-links/deeper/again.md"_s, 30)).exitCode, 0);
        awaitTask(index.scan(), 300000);
        indexed = index.indexedPaths();
        indexed.sort();
        QCOMPARE(indexed, QStringList({root + u"/name000.txt"_s, root + u"/other.md"_s}));
        awaitTask(guest->bridge().exec(u"rm -rf /root/index-links"_s, 30));
    }

    // Guest root makes many text files, each a few hundred KiB in the
    // guest's disk and several MiB in the index: the index stops at the
    // floor of the data folder's disk, where the guest is stopped naming
    // the index, with the workspace's disk there too or elsewhere.
    void theIndexKeepsTheFloorAndIsNamedInTheStop_data()
    {
        QTest::addColumn<bool>("imagesBeside");
        QTest::newRow("the workspace's disk elsewhere") << false;
        QTest::newRow("the workspace's disk beside the index") << true;
    }
    void theIndexKeepsTheFloorAndIsNamedInTheStop()
    {
        QFETCH(bool, imagesBeside);
        TOVIMBLE_REQUIRE_VM_IMAGES(images);
        const QDir source(images);
        const qint64 held = imagesBeside ? indexFloorTestHeld(source.filePath(u"rootfs.img"_s)) : 0;
        FullFileSystem disk(int((held + (240LL << 20)) >> 10));
        if (!disk.isTmpfs())
            QSKIP("cannot mount a small disk (needs root)");
        const QDir data(disk.path());
        const QString vmFolder = data.filePath(u"v2/LinuxVM"_s);
        QVERIFY(QDir().mkpath(vmFolder) && QDir().mkpath(data.filePath(u"v2/Conversations"_s))
                && QDir().mkpath(data.filePath(u"v2/AgentBrain"_s)));
        if (imagesBeside) {
            for (const char* name : {"vmlinuz", "initrd.img"})
                QVERIFY(QFile::link(source.filePath(QLatin1String(name)), QDir(vmFolder).filePath(QLatin1String(name))));
            QCOMPARE(QProcess::execute(u"cp"_s, {u"--sparse=always"_s, source.filePath(u"rootfs.img"_s),
                                                 QDir(vmFolder).filePath(u"rootfs.img"_s)}),
                     0);
        }
        const QString databasePath = data.filePath(u"v2/AgentBrain/agent.db"_s);
        auto database = std::make_shared<AgentDatabase>(databasePath);
        auto vectors = std::make_shared<MemoryVectorStore>(database, nullptr);
        auto kv = std::make_shared<MemoryKVStore>(database);

        QTemporaryDir shared;
        LinuxVMOptions options;
        options.vmDirectory = imagesBeside ? vmFolder : images;
        options.discardDiskWrites = !imagesBeside;
        options.useKvm = false;
        options.keepBootState = false;
        options.stateDirectory = vmFolder;
        VMState state;
        LinuxBridge bridge(new LinuxVM(shared.path(), options), shared.path(), new LinuxBootManager(options.vmDirectory));
        bridge.setVMState(&state);
        state.setLinuxBridge(&bridge);
        LinuxVM& vm = *bridge.linuxVM();
        const QString indexName = u"the app's index of the workspace's files in %1"_s.arg(databasePath);
        vm.watchAppWrites(indexName, {databasePath, databasePath + u"-wal"_s, databasePath + u"-shm"_s});
        awaitTask(bridge.ensureRunning(), kGuestBootLimitMs);
        QVERIFY(vm.isRunning());
        const GuestCommandResult made = awaitTask(bridge.exec(
            u"mkdir -p /root/Workspace/many && python3 -c \""
            "[open('/root/Workspace/many/f%03d.txt' % i, 'w').write(('%d ' % i * 60 + '\\n') * 1000) for i in range(160)]\""_s,
            120));
        QVERIFY2(made.exitCode == 0, qPrintable(made.output));

        VMFileIndex index(std::make_shared<BridgeGuestFiles>(&bridge), vectors, kv, std::make_shared<WideFileEmbedder>());
        awaitTask(index.scan(), 600000);
        QTRY_COMPARE_WITH_TIMEOUT(vm.statusText(), u"error"_s, 30000);
        // What grew is named once the disk's folders are walked, off the main thread.
        QTRY_VERIFY_WITH_TIMEOUT(vm.diskStop().contains(u" since the workspace started"_s), 60000);
        const qint64 floor = GuestDiskGuard::floorBytes(disk.path());
        QVERIFY2(GuestDiskGuard::freeBytes(disk.path()) >= floor,
                 qPrintable(u"%1 bytes free, the floor is %2"_s.arg(GuestDiskGuard::freeBytes(disk.path())).arg(floor)));
        QVERIFY(index.filesEmbedded() > 0);
        const QString stop = vm.diskStop();
        QVERIFY2(stop.contains(u", where %1 grew by "_s.arg(indexName)), qPrintable(stop));
        QVERIFY2(!stop.contains(u"rootfs.img"_s), qPrintable(stop));
        // The person's conversation is saved.
        QString error;
        QVERIFY2(writeJsonFile(data.filePath(u"v2/Conversations/kept.json"_s), QJsonObject{{u"title"_s, 1}}, &error),
                 qPrintable(error));
        // The index adds nothing while the guest is stopped for it.
        const qint64 indexHeld = indexFloorTestHeld(databasePath) + indexFloorTestHeld(databasePath + u"-wal"_s);
        awaitTask(index.scan(), 60000);
        QCOMPARE(indexFloorTestHeld(databasePath) + indexFloorTestHeld(databasePath + u"-wal"_s), indexHeld);
        QVERIFY(!vm.isRunning());
    }
};

TOVIMBLE_TEST(WorkspaceIndexFloorTest)
#include "WorkspaceIndexFloorTest.moc"
