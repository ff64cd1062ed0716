/*
 * Checks the bridge's file management inside a real guest, and the parser behind its file details
 * on fixed text. The refusal tests plant marker files, try each operation on a forbidden path, and
 * then ask the guest whether the markers survived, so an error that came after the damage would
 * still be noticed. The other guest tests make, move, delete and stat items and read the result
 * back through the bridge. Failures arrive as LinuxBridgeError, whose code and description are
 * both checked, because one code covers several causes. The tests leave some files behind in the
 * guest, so their setup has to work on a folder that is already in use.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/IsoDate.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/bridge/LinuxFileInfo.h"
#include "vm/guest/LinuxVM.h"

#include <QTest>

// Deleting, moving, making folders, existence and stat.
class BridgeFileManagementTest : public QObject {
    Q_OBJECT

private slots:
    void blankPathsAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("empty") << QString();
        // A path of nothing but whitespace counts as empty, although blanks inside or around a
        // real name are kept when paths are resolved.
        QTest::newRow("blanks") << QStringLiteral("  \n\t ");
    }
    void blankPathsAreRefused()
    {
        QFETCH(QString, path);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // An empty path resolves to /root, so a delete that skipped the check would take the whole
        // home folder, and this file with it.
        awaitTask(bridge.exec(QStringLiteral("touch /root/keep-me"), 5));
        // Generic because the operations return tasks of different result types. It gives true
        // only for the expected code and text; an operation that completes gives false, and any
        // other exception type passes through and fails the test.
        auto refusedWithEmptyPath = [](auto task) {
            try {
                awaitTask(std::move(task));
            } catch (const LinuxBridgeError& error) {
                return error.code() == LinuxBridgeError::Code::pathEmpty && error.description() == QLatin1String("Empty path");
            }
            return false;
        };
        QVERIFY(refusedWithEmptyPath(bridge.deleteItem(path)));
        // Both ends of a move are tried: first the blank path as the source, then as the target.
        QVERIFY(refusedWithEmptyPath(bridge.moveItem(path, QStringLiteral("/tmp/x"))));
        QVERIFY(refusedWithEmptyPath(bridge.moveItem(QStringLiteral("/tmp/x"), path)));
        QVERIFY(refusedWithEmptyPath(bridge.makeDirectory(path)));
        QVERIFY(refusedWithEmptyPath(bridge.writeFile(path, QStringLiteral("x"))));
        QVERIFY(refusedWithEmptyPath(bridge.stat(path)));
        // Asking whether a blank path exists is answered with false, not with an error, and not
        // with true for the home folder.
        QCOMPARE(awaitTask(bridge.fileExists(path)), false);
        QCOMPARE(awaitTask(bridge.exec(QStringLiteral("test -e /root/keep-me && echo kept"), 5)).output, QStringLiteral("kept"));
    }

    // Every spelling of the home folder, the folders themselves, anything
    // outside them, and a path that leaves them through a link.
    void theWorkspaceFoldersThemselvesAreNeverDeletedOrMoved_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("dot") << ".";
        // Folds to /root itself, so the check has to work on the resolved path and not on the text
        // it was given.
        QTest::newRow("folder and dot-dot") << "sub/..";
        QTest::newRow("home through dot-dot") << "/root/../root";
        QTest::newRow("home with a slash") << "/root/";
        QTest::newRow("root folder") << "/";
        QTest::newRow("shared host folders") << "/mnt/workspace";
        QTest::newRow("scratch folder") << "/tmp/.";
        // A file, not a protected folder: what lies outside the workspace folders is refused as
        // well, however harmless the item.
        QTest::newRow("outside") << "/etc/tovimble-victim";
        QTest::newRow("transfer folder") << "/mnt/shared";
        // By its text this is /root/escape/tovimble-victim, inside the home folder. Only following
        // the link shows that it is really in /etc, so folding dots is not enough to catch it.
        QTest::newRow("through a link") << "escape/tovimble-victim";
    }
    void theWorkspaceFoldersThemselvesAreNeverDeletedOrMoved()
    {
        QFETCH(QString, path);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // This runs again for every row, and a failed row skips the cleanup at the end. With -n,
        // ln replaces an existing escape link; without it, the new link would be created inside
        // /etc.
        const QString setUp = QStringLiteral("touch /root/keep-me /etc/tovimble-victim /tmp/keep-me && mkdir -p /root/sub "
                                             "&& ln -sfn /etc /root/escape");
        QCOMPARE(awaitTask(bridge.exec(setUp, 5)).exitCode, 0);
        auto refused = [](auto task) {
            try {
                awaitTask(std::move(task));
            } catch (const LinuxBridgeError& error) {
                // A failing mv or rm may carry the same code, so the "Refused" prefix is what
                // shows that the bridge itself turned the call down.
                return error.code() == LinuxBridgeError::Code::commandFailed && error.description().startsWith(QLatin1String("Refused"));
            }
            return false;
        };
        QVERIFY(refused(bridge.deleteItem(path)));
        QVERIFY(refused(bridge.moveItem(path, QStringLiteral("/root/moved-away"))));
        // A protected or outside path is refused as a target too, so a move cannot overwrite
        // something there or drop a file into it.
        QVERIFY(refused(bridge.moveItem(QStringLiteral("/root/keep-me"), path)));
        // ls fails if even one of the paths is missing, and then echo does not run: "kept" means
        // that all four are still there.
        const GuestCommandResult kept = awaitTask(
            bridge.exec(QStringLiteral("ls /root/keep-me /etc/tovimble-victim /tmp/keep-me /mnt/shared >/dev/null && echo kept"), 5));
        QCOMPARE(kept.output, QStringLiteral("kept"));
        // Without a trailing slash, rm removes the link and leaves the /etc it points to alone.
        awaitTask(bridge.exec(QStringLiteral("rm -f /root/escape /etc/tovimble-victim"), 5));
    }

    void itemsAreMadeMovedAndDeleted()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // The parent folder is made along with the new one, and the blank in the name must reach
        // the guest as part of a single argument.
        awaitTask(bridge.makeDirectory(QStringLiteral("manage/a b")));
        QVERIFY(awaitTask(bridge.fileExists(QStringLiteral("/root/manage/a b"))));
        awaitTask(bridge.writeFile(QStringLiteral("manage/a b/it's.txt"), QStringLiteral("text")));

        // The folders manage/new/folder do not exist yet, so the move has to create them. The
        // quote in the name checks the shell quoting on the way.
        awaitTask(bridge.moveItem(QStringLiteral("manage/a b/it's.txt"), QStringLiteral("manage/new/folder/moved.txt")));
        QVERIFY(!awaitTask(bridge.fileExists(QStringLiteral("manage/a b/it's.txt"))));
        QCOMPARE(awaitTask(bridge.readFile(QStringLiteral("manage/new/folder/moved.txt"))), QStringLiteral("text"));

        // The folder still has content, so the delete must be recursive.
        awaitTask(bridge.deleteItem(QStringLiteral("manage")));
        QVERIFY(!awaitTask(bridge.fileExists(QStringLiteral("manage"))));
        awaitTask(bridge.deleteItem(QStringLiteral("manage/never/there")));  // rm -rf reports nothing

        try {
            // Unlike a delete, a move with nothing to move is an error, and its description has to
            // say why.
            awaitTask(bridge.moveItem(QStringLiteral("/root/missing-source"), QStringLiteral("/tmp/target")));
            QFAIL("moved a missing file");
        } catch (const LinuxBridgeError& error) {
            QVERIFY(error.code() == LinuxBridgeError::Code::commandFailed);
            QVERIFY2(error.description().contains(QLatin1String("No such file")), error.what());
        }
    }

    void statDescribesThePathItself()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // printf writes exactly five bytes, with no newline. touch comes last because writing the
        // file would set its modification time to now.
        awaitTask(bridge.exec(QStringLiteral("mkdir -p /root/st && printf 12345 > /root/st/file && ln -sf /root/st/file /root/st/link "
                                             "&& touch -d '2024-05-01 10:20:30 UTC' /root/st/file"),
                              5));
        const LinuxFileInfo file = awaitTask(bridge.stat(QStringLiteral("st/file")));
        QCOMPARE(file.path, QStringLiteral("/root/st/file"));
        QCOMPARE(file.size, qint64(5));
        QCOMPARE(file.permissions, QStringLiteral("-rw-r--r--"));
        QCOMPARE(file.owner, QStringLiteral("root"));
        QCOMPARE(file.group, QStringLiteral("root"));
        // The time was set in UTC and is compared in UTC, so the guest's time zone does not
        // matter.
        QCOMPARE(isoDateString(*file.modifiedAt), QStringLiteral("2024-05-01T10:20:30Z"));
        QVERIFY(!file.isDirectory && !file.isSymlink);

        const LinuxFileInfo link = awaitTask(bridge.stat(QStringLiteral("/root/st/link")));
        // The link is described, not the file it leads to: following it would give a regular file
        // and a mode starting with "-".
        QVERIFY(link.isSymlink);
        QVERIFY(!link.isDirectory);
        QVERIFY(link.permissions.startsWith(QLatin1Char('l')));
        QVERIFY(awaitTask(bridge.stat(QStringLiteral("/root/st"))).isDirectory);

        try {
            awaitTask(bridge.stat(QStringLiteral("st/missing")));
            QFAIL("stat of a missing path");
        } catch (const LinuxBridgeError& error) {
            // The message names the resolved path, not the relative one the caller passed.
            QCOMPARE(error.description(), QStringLiteral("File not found: /root/st/missing"));
        }
    }

    void statOutputIsParsed()
    {
        // The fields are size, time in seconds, owner, group, mode, and then the type. The type
        // may contain blanks, as "regular empty file" does, so it takes the rest of the line;
        // blanks around the line are ignored.
        const auto info = LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("  0 1714558830 root staff -rw-r----- regular empty file\n"));
        QVERIFY(info.has_value());
        QCOMPARE(info->size, qint64(0));
        QCOMPARE(info->group, QStringLiteral("staff"));
        QVERIFY(!info->isSymlink && !info->isDirectory);
        // A size or time that is not a number becomes 0 and the entry is kept, since the remaining
        // fields can still be read.
        const auto unreadable = LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("x y root root drwx------ directory"));
        QCOMPARE(unreadable->size, qint64(0));
        QCOMPARE(unreadable->modifiedAt->toSecsSinceEpoch(), qint64(0));
        QVERIFY(unreadable->isDirectory);
        // Five fields without a type give no result at all, because nothing would tell a file from
        // a folder.
        QVERIFY(!LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("1 2 root root -rw-r--r--")).has_value());
        // Guest root prints any time it likes: held at the ends of a date.
        const auto future = LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("1 1e300 root root -rw-r--r-- regular file"));
        // 1e300 is a proper number but far beyond what a 64-bit time can hold, so it has to be
        // limited before it is converted; the result is still a valid date.
        QVERIFY(future->modifiedAt->isValid() && future->modifiedAt->date().year() > 100000);
        const auto past = LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("1 -1e300 root root -rw-r--r-- regular file"));
        QVERIFY(past->modifiedAt->isValid() && past->modifiedAt->date().year() < 0);
        // "nan" can be read as a floating-point value, but it compares false with every limit, so
        // holding it within a range does not work. It must end as 0, like unreadable text.
        const auto notANumber = LinuxFileInfo::parseStatOutput(QStringLiteral("/x"), QStringLiteral("1 nan root root -rw-r--r-- regular file"));
        QCOMPARE(notANumber->modifiedAt->toSecsSinceEpoch(), qint64(0));
    }
};

TOVIMBLE_TEST(BridgeFileManagementTest)
#include "BridgeFileManagementTest.moc"
