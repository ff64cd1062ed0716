/*
 * Exercises the file store on a temporary host folder. One test builds a small folder tree by hand
 * and compares the listing with it: order, hidden entries, depth and relative paths. The other
 * writes through the store and expects a typed exception for paths that leave the root, for data
 * over the size limit and for a blank name. Each test has its own temporary folder, which is
 * removed with everything in it at the end.
 */
#include "TestRegistry.h"

#include "workspace/VMFileSystem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The host-side store of workspace files: its tree and its sandboxed writes.
class VMFileSystemTest : public QObject {
    Q_OBJECT

private slots:
    void treeIsRelativeSortedAndBounded()
    {
        QTemporaryDir dir;
        // A root whose name comes back further down must not be cut there.
        const QString root = QDir(dir.path()).filePath(u"x"_s);
        // Constructing the store also creates its standard folders, such as documents and inbox,
        // which is why they turn up in the listing below.
        VMFileSystem store(root);
        QDir base(store.root());
        QVERIFY(base.mkpath(u"code/x/app"_s));
        // The unnamed QFile lives only until the end of the statement, which closes it and leaves
        // an empty file behind.
        QFile(base.filePath(u"code/x/app/main.py"_s)).open(QIODevice::WriteOnly);
        QFile(base.filePath(u"alpha.txt"_s)).open(QIODevice::WriteOnly);
        QFile(base.filePath(u"Beta"_s)).open(QIODevice::WriteOnly);
        QFile(base.filePath(u".hidden"_s)).open(QIODevice::WriteOnly);
        QVERIFY(base.mkpath(u"zeta"_s));

        QCOMPARE(store.buildTree(store.root(), 0).size(), 0);
        // The depth is checked before the folder: with nothing to list, even a folder that does
        // not exist gives an empty result. From depth 1 on it throws.
        QCOMPARE(store.buildTree(u"/nonexistent"_s, -1).size(), 0);
        QVERIFY_THROWS_EXCEPTION(VMFileSystemError, store.buildTree(u"/nonexistent"_s, 1));

        const QList<VMFileNode> top = store.buildTree(store.root(), 4);
        QStringList names;
        for (const VMFileNode& node : top)
            names.append(node.name);
        // Folders come before files, and names are ordered with capitals first, so Beta precedes
        // alpha.txt. The hidden file is missing from the list.
        QCOMPARE(names, (QStringList{u"code"_s, u"documents"_s, u"downloads"_s, u"images"_s, u"inbox"_s, u"outbox"_s,
                                     u"scratch"_s, u"zeta"_s, u"Beta"_s, u"alpha.txt"_s}));
        const VMFileNode code = top.first();
        // Depth 4 is just enough here: code, x, app and main.py are levels one to four.
        const VMFileNode main = code.children->first().children->first().children->first();
        QCOMPARE(main.path, u"code/x/app/main.py"_s);
        QCOMPARE(main.name, u"main.py"_s);
        const VMFileNode shallow = store.buildTree(store.root(), 1).first();
        // A folder past the depth is not listed, which is not empty.
        QVERIFY(!shallow.children);
        // Only the leading root is cut off, so the later "x" folder survives. A path outside the
        // root comes back as it was.
        QCOMPARE(store.relativePath(store.root() + u"/a/x/b"_s), u"a/x/b"_s);
        QCOMPARE(store.relativePath(u"/elsewhere"_s), u"/elsewhere"_s);
    }

    void writesStayInsideAndUnderTheCap()
    {
        QTemporaryDir dir;
        QTemporaryDir outside;
        // The second argument is the size limit in bytes. The 17 bytes written further down are
        // one too many.
        VMFileSystem store(dir.path(), 16);
        QCOMPARE(store.writeData(u"inbox/drop.txt"_s, "hello"), QDir(dir.path()).filePath(u"inbox/drop.txt"_s));
        // The link makes out/x look like a path inside the root although it leads to another
        // folder. Checking the text for ".." would not catch it.
        QVERIFY(QFile::link(outside.path(), QDir(dir.path()).filePath(u"out"_s)));
        for (const QString& bad : {u"../x"_s, u"/etc/passwd"_s, u"a/../../x"_s, u"out/x"_s}) {
            try {
                store.writeData(bad, "x");
                // Reached only when the write did not throw; QFAIL then ends the test and names
                // the path.
                QFAIL(qPrintable(bad));
            } catch (const VMFileSystemError& error) {
                QCOMPARE(error.code(), VMFileSystemErrorCode::pathEscapesSandbox);
            }
        }
        // An exception alone would not prove that nothing was written first, so the link's target
        // must still be empty.
        QVERIFY(QDir(outside.path()).isEmpty());
        QVERIFY_THROWS_EXCEPTION(VMFileSystemError, store.writeData(u"inbox/big"_s, QByteArray(17, 'x')));
        QVERIFY_THROWS_EXCEPTION(VMFileSystemError, store.writeData(u" "_s, "x"));
    }
};

TOVIMBLE_TEST(VMFileSystemTest)
#include "VMFileSystemTest.moc"
