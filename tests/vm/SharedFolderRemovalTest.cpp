#include "DeepFolderTree.h"
#include "TestRegistry.h"
#include "vm/bridge/SharedFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;


// A folder the guest has filled, removed from the host: every depth, never
// through a link and never across into another mount.
class SharedFolderRemovalTest : public QObject {
    Q_OBJECT

private slots:
    // The removal reaches the bottom of the tree however deep it goes; what
    // a link inside it points to stays, and so does what another file
    // system mounted inside holds, which the answer then says is left.
    void aTreeGoesWhateverItsDepth_data()
    {
        QTest::addColumn<int>("levels");
        QTest::addColumn<QString>("bottom");
        QTest::newRow("65 levels") << 65 << u"file"_s;
        QTest::newRow("3000 levels") << 3000 << u"file"_s;
        QTest::newRow("a link out at level 200") << 200 << u"link out"_s;
        QTest::newRow("a link loop at level 200") << 200 << u"loop"_s;
        QTest::newRow("a mount at level 100") << 100 << u"mount"_s;
    }
    void aTreeGoesWhateverItsDepth()
    {
        QFETCH(int, levels);
        QFETCH(QString, bottom);
        QTemporaryDir shared;
        QTemporaryDir outside;
        QVERIFY(QDir(shared.path()).mkpath(u"codeact/S"_s));
        QFile kept(outside.filePath(u"keep.txt"_s));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("keep me");
        kept.close();

        const int deepest = makeDeepFolderTree(shared.filePath(u"codeact/S"_s), levels);
        QVERIFY(deepest >= 0);
        const auto closing = qScopeGuard([deepest] { ::close(deepest); });
        std::optional<TmpfsInside> mounted;
        if (bottom == u"file"_s) {
            const int file = ::openat(deepest, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            QVERIFY(file >= 0);
            ::close(file);
        } else if (bottom == u"link out"_s) {
            QCOMPARE(::symlinkat(QFile::encodeName(outside.path()).constData(), deepest, "out"), 0);
        } else if (bottom == u"loop"_s) {
            QCOMPARE(::symlinkat("../../..", deepest, "up"), 0);
            QCOMPARE(::symlinkat("self", deepest, "self"), 0);
        } else {
            mounted.emplace(deepest);
            TMPFS_INSIDE_OR_SKIP(*mounted);
            const int inside = ::openat(deepest, "m", O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            QVERIFY(inside >= 0);
            const int file = ::openat(inside, "other.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ::close(file);
            ::close(inside);
        }

        const bool gone = SharedFolder(shared.path(), u"codeact"_s).removeTree(u"S"_s);
        QVERIFY(QFileInfo::exists(outside.filePath(u"keep.txt"_s)));
        if (mounted) {
            QVERIFY(!gone);
            QCOMPARE(::faccessat(deepest, "m/other.txt", F_OK, AT_SYMLINK_NOFOLLOW), 0);
            return;
        }
        QVERIFY(gone);
        QVERIFY(!QFileInfo::exists(shared.filePath(u"codeact/S"_s)));
        QVERIFY(QFileInfo::exists(shared.filePath(u"codeact"_s)));
    }

    // Nothing of the name is left when there was nothing to remove, or when
    // the folder above it is missing.
    void nothingThereIsGone()
    {
        QTemporaryDir shared;
        QVERIFY(SharedFolder(shared.path(), u"codeact"_s).removeTree(u"S"_s));
        QVERIFY(QDir(shared.path()).mkpath(u"codeact"_s));
        QVERIFY(SharedFolder(shared.path(), u"codeact"_s).removeTree(u"S"_s));
    }
};

TOVIMBLE_TEST(SharedFolderRemovalTest)
#include "SharedFolderRemovalTest.moc"
