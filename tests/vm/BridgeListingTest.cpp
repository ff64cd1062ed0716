#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/DirectoryListing.h"
#include "core/IsoDate.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/bridge/LinuxFileTreeCache.h"

#include <QTest>
#include <QTimeZone>

// Listings, the listing cache, search and the file tree.
class BridgeListingTest : public QObject {
    Q_OBJECT

private:
    static QStringList names(const QList<VMFileNode>& nodes)
    {
        QStringList list;
        for (const VMFileNode& node : nodes)
            list << node.name;
        return list;
    }

private slots:
    void gnuListingsAreParsed()
    {
        const QString output = QStringLiteral(
            "total 20\n"
            "drwx------  4 root root 4096 2024-05-01 10:00 .\n"
            "drwxr-xr-x 18 root root 4096 2024-05-01 09:00 ..\n"
            "-rw-r--r--  1 root root   12 2024-05-01 10:20 a file  with spaces.txt\n"
            "lrwxrwxrwx  1 root root    4 2024-05-01 10:00 link -> target file\n"
            "crw-rw-rw-  1 root root 1, 3 2024-05-01 10:00 null\n"
            "drwxr-xr-x  2 user staff 4096 2023-12-24 18:30 B\n");
        const QList<VMFileNode> nodes = parseDirectoryListing(output, QStringLiteral("/root"));
        QCOMPARE(names(nodes), (QStringList{QStringLiteral("B"), QStringLiteral("a file  with spaces.txt"),
                                            QStringLiteral("link"), QStringLiteral("null")}));
        const VMFileNode& folder = nodes.at(0);
        QVERIFY(folder.isDirectory);
        QCOMPARE(folder.path, QStringLiteral("/root/B"));
        QCOMPARE(folder.owner, std::optional<QString>(QStringLiteral("user")));
        QVERIFY(!folder.fileSize.has_value());
        const VMFileNode& file = nodes.at(1);
        QCOMPARE(file.permissions, std::optional<QString>(QStringLiteral("rw-r--r--")));
        QCOMPARE(file.fileSize, std::optional<qint64>(12));
        QCOMPARE(isoDateString(*file.modifiedAt), QStringLiteral("2024-05-01T10:20:00Z"));
        QVERIFY(!nodes.at(3).fileSize.has_value());  // a device has no size

        // The plain form: month, day, time; no date is read from it.
        const QList<VMFileNode> plain = parseDirectoryListing(
            QStringLiteral("-rw-r--r-- 1 root root 7 May  1 10:20 notes.txt\n"), QStringLiteral("/"));
        QCOMPARE(plain.size(), 1);
        QCOMPARE(plain.at(0).path, QStringLiteral("/notes.txt"));
        QCOMPARE(plain.at(0).fileSize, std::optional<qint64>(7));
        QVERIFY(!plain.at(0).modifiedAt.has_value());
    }

    void listingsSortFoldersFirstThenByName()
    {
        QList<VMFileNode> nodes;
        for (const auto& [name, folder] : {std::pair{"b", false}, {"A", false}, {"a", false}, {"Z", true}, {"c", true}})
            nodes.append(VMFileNode{QStringLiteral("/") + QString::fromLatin1(name), QString::fromLatin1(name), folder});
        sortListing(nodes);
        QCOMPARE(names(nodes), (QStringList{"c", "Z", "A", "a", "b"}));
    }

    void theCacheKeepsListingsFiveSeconds()
    {
        QDateTime now = QDateTime::fromSecsSinceEpoch(1000, QTimeZone::utc());
        LinuxFileTreeCache cache(std::chrono::seconds(5), [&now] { return now; });
        cache.store(QStringLiteral("/root/docs"), {VMFileNode{QStringLiteral("/root/docs/a"), QStringLiteral("a")}});
        cache.store(QStringLiteral("/root"), {});
        now = now.addMSecs(4999);
        QVERIFY(cache.get(QStringLiteral("/root/docs")).has_value());
        QVERIFY(!cache.get(QStringLiteral("/root/docs/")).has_value());
        now = now.addMSecs(1);
        QVERIFY(!cache.get(QStringLiteral("/root/docs")).has_value());
        cache.store(QStringLiteral("/root/docs"), {});
        cache.store(QStringLiteral("/root"), {});
        cache.invalidate(QStringLiteral("/root/docs"));
        QVERIFY(!cache.get(QStringLiteral("/root/docs")).has_value());
        QVERIFY(!cache.get(QStringLiteral("/root")).has_value());
    }

    void guestFoldersAreListed()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/ls && mkdir -p /root/ls/sub && cd /root/ls && printf abc > 'with  two spaces' "
                                             "&& ln -s 'with  two spaces' link && touch .hidden"),
                              5));
        const QList<VMFileNode> nodes = awaitTask(bridge.listDirectory(QStringLiteral("ls")));
        QCOMPARE(names(nodes), (QStringList{"sub", ".hidden", "link", "with  two spaces"}));
        QCOMPARE(nodes.at(3).path, QStringLiteral("/root/ls/with  two spaces"));
        QCOMPARE(nodes.at(3).fileSize, std::optional<qint64>(3));
        QVERIFY(nodes.at(3).modifiedAt.has_value());
        QVERIFY(qAbs(nodes.at(3).modifiedAt->secsTo(QDateTime::currentDateTimeUtc())) < 24 * 3600);

        // Changes made by plain commands show after the cache is dropped;
        // changes made through the bridge drop it themselves.
        awaitTask(bridge.exec(QStringLiteral("touch /root/ls/by-command"), 5));
        QCOMPARE(awaitTask(bridge.listDirectory(QStringLiteral("/root/ls"))).size(), 4);
        awaitTask(bridge.writeFile(QStringLiteral("/root/ls/by-bridge"), QStringLiteral("x")));
        QCOMPARE(awaitTask(bridge.listDirectory(QStringLiteral("/root/ls"))).size(), 6);

        const QList<VMFileNode> root = awaitTask(bridge.listDirectory(QStringLiteral("/")));
        QVERIFY(names(root).contains(QStringLiteral("etc")));
        for (const VMFileNode& node : root)
            QVERIFY2(!node.path.startsWith(QLatin1String("//")), qPrintable(node.path));

        try {
            awaitTask(bridge.listDirectory(QStringLiteral("/no/such/folder")));
            QFAIL("listed a missing folder");
        } catch (const LinuxBridgeError& error) {
            QVERIFY2(error.description().contains(QLatin1String("No such file")), error.what());
        }
    }

    void searchMatchesQueriesLiterally()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/find && mkdir -p /root/find/deep && cd /root/find "
                                             "&& touch \"it's*odd.txt\" its-plain.txt deep/notes.md "
                                             "&& printf 'cost: $HOME `x` it'\\''s\\nnothing\\n' > deep/notes.md"),
                              5));
        QList<LinuxBridge::SearchHit> hits = awaitTask(bridge.search(QStringLiteral("it's*"), QStringLiteral("/root/find"), true));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.at(0).path, QStringLiteral("/root/find/it's*odd.txt"));
        QCOMPARE(hits.at(0).detail, QStringLiteral("it's*odd.txt"));
        QCOMPARE(awaitTask(bridge.search(QStringLiteral("s*p"), QStringLiteral("/root/find"), true)).size(), 0);

        hits = awaitTask(bridge.search(QStringLiteral("$HOME `x` it's"), QStringLiteral("find"), false));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.at(0).path, QStringLiteral("/root/find/deep/notes.md"));
        QCOMPARE(hits.at(0).detail, QStringLiteral("1:cost: $HOME `x` it's"));
        QCOMPARE(awaitTask(bridge.search(QStringLiteral("-e"), QStringLiteral("find"), false)).size(), 0);
    }

    void theFileTreeListsTwoLevels()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/tree && mkdir -p /root/tree/one/two/three && touch /root/tree/one/file"), 5));
        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/tree"), 3));
        QVERIFY(bridge.fileTree().has_value());
        const VMFileNode tree = *bridge.fileTree();
        QCOMPARE(tree.name, QStringLiteral("tree"));
        QCOMPARE(names(*tree.children), QStringList{QStringLiteral("one")});
        const VMFileNode& one = tree.children->at(0);
        QCOMPARE(names(*one.children), (QStringList{"two", "file"}));
        QVERIFY(!one.children->at(0).children.has_value());

        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/tree"), 1));
        QVERIFY(!bridge.fileTree()->children->at(0).children.has_value());
        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/missing"), 2));
        QVERIFY(!bridge.fileTree().has_value());
    }
};

TOVIMBLE_TEST(BridgeListingTest)
#include "BridgeListingTest.moc"
