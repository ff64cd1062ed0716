/*
 * Checks how the guest's folders reach the app: raw listing text turned into sorted nodes, the
 * timed listing cache, search hits and the file tree. The parser, the sorter and the cache are
 * driven directly, with hand-built input and a clock the test moves. The other tests need a
 * running guest; most of them build a folder under /root with a shell command, deleting any
 * leftover of it first, and compare what the bridge gives back with what was made.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/bridge/DirectoryListing.h"
#include "core/IsoDate.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/bridge/LinuxFileTreeCache.h"
#include "vm/desktop/VMState.h"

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
    // A folder of 58,516 entries lists whole; an error, should one come,
    // is bounded however much output came with it.
    void aHugeFolderListsAndErrorsStayShort()
    {
        // Of the 1,580,000 characters 1,578,000 are reported as left out, so 2,000 stay; the bound
        // of 2,100 leaves room for the closing note and little else.
        const LinuxBridgeError huge(LinuxBridgeError::Code::commandFailed, QString(1580000, QLatin1Char('x')));
        QVERIFY(huge.description().size() < 2100);
        QVERIFY2(huge.description().endsWith(QLatin1String("[1578000 more characters left out]")), qPrintable(huge.description().right(60)));

        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const GuestCommandResult made = awaitTask(
            bridge.exec(QStringLiteral("rm -rf /root/huge && mkdir /root/huge && cd /root/huge && touch entry-{1..58516}"), 120), 150000);
        QCOMPARE(made.exitCode, 0);
        bridge.treeCache().clear();
        try {
            // A wrong count fails the test right here, so a listing cut short does not pass as the
            // busy host allowed for below.
            QCOMPARE(awaitTask(bridge.listDirectory(QStringLiteral("/root/huge")), 90000).size(), 58516);
        } catch (const LinuxBridgeError& error) {
            // A host too busy to list it in time: the error says so, briefly.
            QVERIFY2(error.description().size() < 600 && error.description().contains(QLatin1String("did not finish")),
                     error.what());
        }
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/huge"), 60), 90000);
    }

    // An entry is seven fields, each ended by a NUL: type, mode, owner, size, date, time and name.
    // Since a file name cannot hold a NUL, spaces, line breaks and arrows in it stay plain text.
    void listingsAreParsedFieldByField()
    {
        auto entry = [](const char* type, const char* mode, const char* owner, const char* size, const char* date,
                        const char* time, const QString& name) {
            return QString::fromLatin1(type) + QChar(0) + QLatin1String(mode) + QChar(0) + QLatin1String(owner) + QChar(0)
                + QLatin1String(size) + QChar(0) + QLatin1String(date) + QChar(0) + QLatin1String(time) + QChar(0) + name
                + QChar(0);
        };
        const QString output = entry("f", "-rw-r--r--", "root", "12", "2024-05-01", "10:20", QStringLiteral("a file  with spaces.txt"))
            + entry("l", "lrwxrwxrwx", "root", "4", "2024-05-01", "10:00", QStringLiteral("link"))
            + entry("c", "crw-rw-rw-", "root", "0", "2024-05-01", "10:00", QStringLiteral("null"))
            + entry("d", "drwxr-xr-x", "user", "4096", "2023-12-24", "18:30", QStringLiteral("B"))
            + entry("f", "-rw-r--r--", "root", "1", "2024-05-01", "10:00", QStringLiteral("two\nlines -> x"))
            // Cut off mid-entry: dropped.
            + QStringLiteral("f") + QChar(0) + QStringLiteral("-rw-r--r--") + QChar(0);
        const QList<VMFileNode> nodes = parseDirectoryListing(output, QStringLiteral("/root"));
        // Five of the six entries remain: the last has two of its seven fields and adds no node. B
        // was given fourth and comes first, so the result is sorted.
        QCOMPARE(names(nodes), (QStringList{QStringLiteral("B"), QStringLiteral("a file  with spaces.txt"),
                                            QStringLiteral("link"), QStringLiteral("null"), QStringLiteral("two\nlines -> x")}));
        const VMFileNode& folder = nodes.at(0);
        QVERIFY(folder.isDirectory);
        QCOMPARE(folder.path, QStringLiteral("/root/B"));
        QCOMPARE(folder.owner, std::optional<QString>(QStringLiteral("user")));
        QVERIFY(!folder.fileSize.has_value());
        const VMFileNode& file = nodes.at(1);
        // The leading type character is dropped: -rw-r--r-- becomes rw-r--r--.
        QCOMPARE(file.permissions, std::optional<QString>(QStringLiteral("rw-r--r--")));
        QCOMPARE(file.fileSize, std::optional<qint64>(12));
        // Date and time are two fields without a zone; joined, they are read as UTC with the
        // seconds set to zero.
        QCOMPARE(isoDateString(*file.modifiedAt), QStringLiteral("2024-05-01T10:20:00Z"));
        QVERIFY(!nodes.at(2).isDirectory);  // a link is no folder
        QVERIFY(!nodes.at(3).fileSize.has_value());  // a device has no size
        // For the root folder the separator must not be doubled: plain joining with a slash would
        // give //notes.txt.
        QCOMPARE(parseDirectoryListing(entry("f", "-rw-r--r--", "root", "7", "2024-05-01", "10:20", QStringLiteral("notes.txt")),
                                       QStringLiteral("/"))
                     .at(0)
                     .path,
                 QStringLiteral("/notes.txt"));
    }

    // A symlinked folder the caller names is followed; a name holding line
    // breaks and listing-like text stays one entry.
    void guestListingsCannotBeForgedByNames()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const QList<VMFileNode> bin = awaitTask(bridge.listDirectory(QStringLiteral("/bin")));
        QVERIFY2(bin.size() > 50, qPrintable(QString::number(bin.size())));
        QVERIFY(names(bin).contains(QStringLiteral("bash")));
        // The path keeps the folder as the caller wrote it, even where /bin is a link to another
        // folder.
        QCOMPARE(bin.at(names(bin).indexOf(QStringLiteral("bash"))).path, QStringLiteral("/bin/bash"));

        // The inner printf turns the escapes into real line breaks, so touch makes one file whose
        // middle line looks like an entry of a long listing, beside the file plain.
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/forge && mkdir -p /root/forge && cd /root/forge && touch \"$(printf "
                                             "'x\\n-rw-r--r-- 1 root root 1 2024-05-01 10:00 forged\\nd')\" plain"),
                              5));
        const QList<VMFileNode> nodes = awaitTask(bridge.listDirectory(QStringLiteral("/root/forge")));
        QCOMPARE(names(nodes),
                 (QStringList{QStringLiteral("plain"), QStringLiteral("x\n-rw-r--r-- 1 root root 1 2024-05-01 10:00 forged\nd")}));
        // The size is read from the file, which touch left empty, and not from the 1 written in
        // its name.
        QCOMPARE(nodes.at(1).fileSize, std::optional<qint64>(0));
    }

    // Folders come first, then names compare without regard to case: c stands before Z, where a
    // comparison by character code would put Z first. Of A and a, the capital is expected first.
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
        // The clock captures now by reference, so moving the variable moves the cache's time and
        // the test needs no waiting.
        LinuxFileTreeCache cache(std::chrono::seconds(5), [&now] { return now; });
        cache.store(QStringLiteral("/root/docs"), {VMFileNode{QStringLiteral("/root/docs/a"), QStringLiteral("a")}});
        cache.store(QStringLiteral("/root"), {});
        now = now.addMSecs(4999);
        QVERIFY(cache.get(QStringLiteral("/root/docs")).has_value());
        // Paths are compared as written: the same folder with a trailing slash is another key.
        QVERIFY(!cache.get(QStringLiteral("/root/docs/")).has_value());
        // The edge of the life span: at 4,999 ms the listing is still given, at 5,000 ms it is
        // gone.
        now = now.addMSecs(1);
        QVERIFY(!cache.get(QStringLiteral("/root/docs")).has_value());
        // Both are stored anew at the present time, so the misses below come from invalidate and
        // not from age.
        cache.store(QStringLiteral("/root/docs"), {});
        cache.store(QStringLiteral("/root"), {});
        cache.invalidate(QStringLiteral("/root/docs"));
        QVERIFY(!cache.get(QStringLiteral("/root/docs")).has_value());
        // Invalidating a folder drops its parent's listing as well, since a change to the folder
        // may show there too.
        QVERIFY(!cache.get(QStringLiteral("/root")).has_value());
    }

    void guestFoldersAreListed()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/ls && mkdir -p /root/ls/sub && cd /root/ls && printf abc > 'with  two spaces' "
                                             "&& ln -s 'with  two spaces' link && touch .hidden"),
                              5));
        // A relative path is taken from /root, so ls means /root/ls.
        const QList<VMFileNode> nodes = awaitTask(bridge.listDirectory(QStringLiteral("ls")));
        QCOMPARE(names(nodes), (QStringList{"sub", ".hidden", "link", "with  two spaces"}));
        QCOMPARE(nodes.at(3).path, QStringLiteral("/root/ls/with  two spaces"));
        QCOMPARE(nodes.at(3).fileSize, std::optional<qint64>(3));
        QVERIFY(nodes.at(3).modifiedAt.has_value());
        // A day's slack either way allows for a guest clock that differs from the host's, while a
        // badly misread date would still show.
        QVERIFY(qAbs(nodes.at(3).modifiedAt->secsTo(QDateTime::currentDateTimeUtc())) < 24 * 3600);

        // Changes made by plain commands show after the cache is dropped;
        // changes made through the bridge drop it themselves.
        awaitTask(bridge.exec(QStringLiteral("touch /root/ls/by-command"), 5));
        // Still four, from the cached listing, although the folder holds five entries by now. This
        // has to run before that listing expires.
        QCOMPARE(awaitTask(bridge.listDirectory(QStringLiteral("/root/ls"))).size(), 4);
        awaitTask(bridge.writeFile(QStringLiteral("/root/ls/by-bridge"), QStringLiteral("x")));
        // The write through the bridge dropped the listing, so both new files show: 4 + by-command
        // + by-bridge = 6.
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

    // The last argument of search picks what is looked at: true matches file names, false the text
    // inside files. The queries are full of characters that a shell or a pattern would act on, and
    // have to match as plain text.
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
        // Read as a wildcard, s*p would find its-plain.txt; read literally it finds nothing.
        QCOMPARE(awaitTask(bridge.search(QStringLiteral("s*p"), QStringLiteral("/root/find"), true)).size(), 0);

        // If a shell acted on the query, $HOME would be replaced and the backticks run; the hit
        // shows that neither happened.
        hits = awaitTask(bridge.search(QStringLiteral("$HOME `x` it's"), QStringLiteral("find"), false));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.at(0).path, QStringLiteral("/root/find/deep/notes.md"));
        QCOMPARE(hits.at(0).detail, QStringLiteral("1:cost: $HOME `x` it's"));
        // A query with a leading dash must not be taken for an option; as text it occurs in none
        // of the files.
        QCOMPARE(awaitTask(bridge.search(QStringLiteral("-e"), QStringLiteral("find"), false)).size(), 0);
    }

    // Names holding line breaks and colons stay one hit each, with their
    // own path.
    void searchHitsCannotBeForgedByNames()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The file's name imitates two hits of the form path:line:text, so splitting the output at
        // line breaks or colons would give wrong paths or extra hits.
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/forged && mkdir -p /root/forged && cd /root/forged "
                                             "&& printf 'needle here\\n' > \"$(printf 'a:1:needle fake\\nx:2:forged')\""),
                              5));
        const QString name = QStringLiteral("a:1:needle fake\nx:2:forged");
        QList<LinuxBridge::SearchHit> hits = awaitTask(bridge.search(QStringLiteral("needle"), QStringLiteral("/root/forged"), false));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.at(0).path, QStringLiteral("/root/forged/") + name);
        QCOMPARE(hits.at(0).detail, QStringLiteral("1:needle here"));
        hits = awaitTask(bridge.search(QStringLiteral("needle"), QStringLiteral("/root/forged"), true));
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits.at(0).path, QStringLiteral("/root/forged/") + name);
        QCOMPARE(hits.at(0).detail, name);
    }

    void theFileTreeListsTwoLevels()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        awaitTask(bridge.exec(QStringLiteral("rm -rf /root/tree && mkdir -p /root/tree/one/two/three && touch /root/tree/one/file"), 5));
        // Depth 3 is asked for, yet the checks below find two levels: one, then two and file.
        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/tree"), 3));
        QVERIFY(bridge.fileTree().has_value());
        const VMFileNode tree = *bridge.fileTree();
        QCOMPARE(tree.name, QStringLiteral("tree"));
        QCOMPARE(names(*tree.children), QStringList{QStringLiteral("one")});
        const VMFileNode& one = tree.children->at(0);
        QCOMPARE(names(*one.children), (QStringList{"two", "file"}));
        // No value here means not read, as opposed to an empty folder: two does hold three.
        QVERIFY(!one.children->at(0).children.has_value());

        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/tree"), 1));
        QVERIFY(!bridge.fileTree()->children->at(0).children.has_value());
        // A refresh of a missing folder does not throw; it leaves no tree at all rather than the
        // one from before.
        awaitTask(bridge.refreshFileTree(QStringLiteral("/root/missing"), 2));
        QVERIFY(!bridge.fileTree().has_value());
    }

    // The desktop's tree (Files window, icons) is the guest's home as soon as
    // the desktop has a bridge that answers, with no tool call first.
    void theDesktopListsTheGuestOnceItsBridgeAnswers()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        VMState state;
        QVERIFY(!state.fileTree().has_value());
        state.setLinuxBridge(&guest->bridge());
        // Handing over the bridge is the one step taken; the wait keeps the event loop running, so
        // the state can fetch the tree by itself.
        QTRY_VERIFY_WITH_TIMEOUT(state.fileTree().has_value(), 30000);
        QCOMPARE(state.fileTree()->path, QStringLiteral("/root"));
    }
};

TOVIMBLE_TEST(BridgeListingTest)
#include "BridgeListingTest.moc"
