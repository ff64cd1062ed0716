/*
 * Drives the Files and History apps through their tool calls on a real guest, with a snapshot
 * store in a temporary database recording what they change. The tests write, move and delete
 * through the first app, read the recorded edits back from the store, newest first, and hand their
 * ids to the second app to undo them. The guest is shared, so each test works in its own randomly
 * named folder under /root and deletes it on the way out.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/files/VMFilesApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The Files and History apps on the shared guest over a real agent
// database: what one changes, the other lists and puts back.
struct FilesFixture {
    // Members are destroyed in reverse order: the apps go before the capture whose raw pointer
    // they were given, and the folder holding the database file goes last.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMFilesApp> files;
    std::unique_ptr<VMHistoryApp> history;
    QString base;

    explicit FilesFixture(VmTestGuest& guest)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, &guest.bridge(), privacy);
        files = std::make_unique<VMFilesApp>(&guest.state(), &guest.bridge());
        // Both apps get the same capture, so edits and reverts land in one store and one timeline.
        files->setSnapshotCapture(capture.get());
        history = std::make_unique<VMHistoryApp>(store, capture.get(), &guest.bridge(), &guest.state());
        base = u"/root/files-test-"_s + uuidText(QUuid::createUuid()).left(8).toLower();
    }

    ToolResultPayload run(VMAppToolProvider& app, const QString& tool, const ToolValueObject& arguments = {})
    {
        // The token is new for each call and nobody cancels it; the wait ends after 60 seconds.
        return awaitTask(app.execute(ToolCall{u"call-files"_s, tool, arguments}, CancelToken()), 60000);
    }
    ToolResultPayload file(const QString& tool, const ToolValueObject& arguments = {})
    {
        return run(*files, tool, arguments);
    }
    ToolResultPayload revert(const QString& id, const QString& to = u"before"_s)
    {
        return run(*history, u"history_revert"_s, {{u"snapshot_id"_s, textArg(id)}, {u"to"_s, textArg(to)}});
    }
    // Drops the error flag, so a failed read yields its message as text. Callers compare with the
    // exact content, which such a message would not match.
    QString read(const QString& path) { return file(u"files_read"_s, {{u"path"_s, textArg(path)}}).content; }
};

}  // namespace

// The Files app against the real guest, and the History app putting its
// changes back: the original file returns at its original path.
class FilesAppGuestTest : public QObject {
    Q_OBJECT

private slots:
    void writeAndMoveAreRevertedToTheOriginalFileAtItsPath()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        FilesFixture fixture(*guest);
        const QString original = fixture.base + u"/draft.md"_s;
        const QString moved = fixture.base + u"/final/report.md"_s;
        // The count is of characters as a reader sees them: "first " is 6 and the thumb with its
        // skin tone is 1, giving 7, although the same text takes 10 UTF-16 units in a QString.
        QCOMPARE(fixture.file(u"files_write"_s, {{u"path"_s, textArg(original)}, {u"content"_s, textArg(u"first 👍🏽"_s)}})
                     .content,
                 u"Written %1 (7 chars)"_s.arg(original));
        // The file exists by now, so this edit is recorded as "write", where the first one was a
        // "create".
        QVERIFY(!fixture.file(u"files_write"_s, {{u"path"_s, textArg(original)}, {u"content"_s, textArg(u"second"_s)}})
                     .isError);
        QCOMPARE(fixture.file(u"files_move"_s, {{u"from"_s, textArg(original)}, {u"to"_s, textArg(moved)}}).content,
                 u"Moved %1 -> %2"_s.arg(original, moved));

        // The move is filed under the path it started from, with the destination in its JSON
        // metadata, so one query finds all three edits.
        const QList<EditSnapshot> edits = fixture.store->history(original, 10);
        QCOMPARE(edits.size(), 3);
        QCOMPARE(edits.at(0).operation, u"move"_s);
        QCOMPARE(QJsonDocument::fromJson(edits.at(0).metadata.toUtf8()).object().value(u"newPath"_s).toString(), moved);
        QCOMPARE(edits.at(1).operation, u"write"_s);
        QCOMPARE(edits.at(2).operation, u"create"_s);

        // The move back, then the text before the second write.
        const ToolResultPayload movedBack = fixture.revert(edits.at(0).id);
        QVERIFY2(!movedBack.isError, qPrintable(movedBack.content));
        QCOMPARE(fixture.read(original), u"second"_s);
        // The read must fail here: the file was moved back, not copied.
        QVERIFY(fixture.file(u"files_read"_s, {{u"path"_s, textArg(moved)}}).isError);
        // Possible only after the move is undone, since this edit belongs to the first path. The
        // capital in "Before" must be accepted just like the default "before".
        const ToolResultPayload rewritten = fixture.revert(edits.at(1).id, u"Before"_s);
        QCOMPARE(rewritten.content, u"Reverted %1 to state before snapshot %2"_s.arg(original, edits.at(1).id));
        QCOMPARE(fixture.read(original), u"first 👍🏽"_s);

        // The revert is itself in the timeline, and can be undone.
        const QString timeline = fixture.run(*fixture.history, u"history_timeline"_s).content;
        // Index 1 is the second line of the text, where the latest entry is expected along with
        // the tool that made it.
        QVERIFY2(timeline.section(u'\n', 1, 1).contains(u"] REVERT "_s + original + u" via history_revert"_s), qPrintable(timeline));
        const EditSnapshot revert = fixture.store->history(original, 1).first();
        // The state before that revert was "second", so undoing it brings that text back.
        QVERIFY(!fixture.revert(revert.id).isError);
        QCOMPARE(fixture.read(original), u"second"_s);
        fixture.file(u"files_delete"_s, {{u"path"_s, textArg(fixture.base)}});
    }

    void aDeleteSaysWhenItCannotBeRestored()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        FilesFixture fixture(*guest);
        const QString text = fixture.base + u"/keep.txt"_s;
        fixture.file(u"files_write"_s, {{u"path"_s, textArg(text)}, {u"content"_s, textArg(u"kept"_s)}});
        QCOMPARE(fixture.file(u"files_delete"_s, {{u"path"_s, textArg(text)}}).content, u"Deleted "_s + text);
        const EditSnapshot deleted = fixture.store->history(text, 1).first();
        // The text is captured with the delete, and this copy is what the revert writes back.
        QCOMPARE(deleted.contentBefore, std::optional<QString>(u"kept"_s));
        QVERIFY(!fixture.revert(deleted.id).isError);
        QCOMPARE(fixture.read(text), u"kept"_s);

        const ToolResultPayload folder = fixture.file(u"files_delete"_s, {{u"path"_s, textArg(fixture.base)}});
        // The earlier revert put keep.txt back, so this folder is not empty. The answer must say
        // at once that the delete is final.
        QCOMPARE(folder.content, u"Deleted %1 (it cannot be restored from the history: it is a folder)"_s.arg(fixture.base));
        // The delete still gets a snapshot, but one without earlier content and with a mark in its
        // metadata, so the history shows it without offering text to restore.
        const EditSnapshot gone = fixture.store->history(fixture.base, 1).first();
        QVERIFY(!gone.contentBefore);
        QVERIFY(gone.metadata.contains(u"notRestorable"_s));
        QVERIFY(fixture.file(u"files_info"_s, {{u"path"_s, textArg(fixture.base)}}).isError);
    }

    void listingSearchInfoAndTheDryRun()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        FilesFixture fixture(*guest);
        const QString path = fixture.base + u"/invoice.txt"_s;
        QVERIFY(!fixture.file(u"files_mkdir"_s, {{u"path"_s, textArg(fixture.base + u"/empty"_s)}}).isError);
        QCOMPARE(fixture.file(u"files_list"_s, {{u"path"_s, textArg(fixture.base + u"/empty"_s)}}).content,
                 u"(empty directory)"_s);
        fixture.file(u"files_write"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"total due: 42\n"_s)}});
        // The line break counts too: "paid" and its newline make 5.
        QCOMPARE(fixture.file(u"files_append"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"paid\n"_s)}}).content,
                 u"Appended 5 chars to "_s + path);
        // An append is recorded with the whole file as it stands afterwards, not just the added
        // part.
        QCOMPARE(fixture.store->history(path, 1).first().contentAfter, std::optional<QString>(u"total due: 42\npaid\n"_s));
        const QString listing = fixture.file(u"files_list"_s, {{u"path"_s, textArg(fixture.base)}}).content;
        QVERIFY2(listing.contains(u"[dir] empty"_s) && listing.contains(u"[file] invoice.txt"_s), qPrintable(listing));
        const QString found = fixture.file(u"files_search"_s, {{u"query"_s, textArg(u"due"_s)},
                                                                {u"path"_s, textArg(fixture.base)}})
                                  .content;
        QVERIFY2(found.startsWith(path + u": "_s), qPrintable(found));
        QCOMPARE(fixture.file(u"files_search"_s, {{u"query"_s, textArg(u"nowhere-to-be-found"_s)},
                                                  {u"path"_s, textArg(fixture.base)}})
                     .content,
                 u"No results."_s);
        const QString info = fixture.file(u"files_info"_s, {{u"path"_s, textArg(path)}}).content;
        // 14 bytes from the write and 5 from the append make 19, line breaks included.
        QVERIFY2(info.startsWith(u"Path: "_s + path + u"\nSize: 19 B\n"_s) && info.endsWith(u"\nType: file"_s), qPrintable(info));

        // Taken before the dry run, so that an equal count afterwards shows it left no snapshot.
        // The limit of 100 is far above the few edits made here.
        const int recorded = fixture.store->snapshots(std::nullopt, 100).size();
        guest->state().setShadowMode(true);
        const ToolResultPayload simulated =
            fixture.file(u"files_write"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"never"_s)}});
        const ToolResultPayload noDelete = fixture.file(u"files_delete"_s, {{u"path"_s, textArg(path)}});
        // Switched off before any check: a failing QVERIFY or QCOMPARE returns from the function
        // at once, and the shared guest would stay in shadow mode for later tests.
        guest->state().setShadowMode(false);
        QVERIFY(simulated.content.startsWith(u"Simulated (shadow mode)"_s));
        QVERIFY(noDelete.content.startsWith(u"Simulated (shadow mode)"_s));
        QCOMPARE(fixture.read(path), u"total due: 42\npaid\n"_s);
        QCOMPARE(fixture.store->snapshots(std::nullopt, 100).size(), recorded);
        fixture.file(u"files_delete"_s, {{u"path"_s, textArg(fixture.base)}});
    }
};

TOVIMBLE_TEST(FilesAppGuestTest)
#include "FilesAppGuestTest.moc"
