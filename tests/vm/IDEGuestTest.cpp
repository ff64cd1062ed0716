/*
 * Runs the code editor's tools by name against a real guest and compares three places: the open
 * tab, the file in the guest and the recorded edit history. Tool calls mostly go through the
 * fixture, which waits for each to finish; where typing is imitated, the tab is changed directly.
 * Each test builds its own fixture with a new database and project folder, so its history starts
 * empty. The guest's own state is not reset by the fixture, so a test that changes a mode there
 * has to put it back.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The code editor over the real guest, its edits recorded in a real agent
// database.
struct IDEFixture {
    // Members are destroyed in reverse order: the app goes before the capture it points to, and
    // the folder holding the database file goes last. Keep this order when adding members.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMIDEApp> app;
    QString project;

    explicit IDEFixture(VmTestGuest& guest)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, &guest.bridge(), privacy);
        app = std::make_unique<VMIDEApp>(&guest.state(), &guest.bridge());
        // The app gets a plain pointer; the fixture keeps ownership, so the capture must live as
        // long as the app uses it.
        app->setSnapshotCapture(capture.get());
        // Eight characters of a new UUID keep this project apart from folders that other tests or
        // earlier runs left in the guest.
        project = u"/root/ide-"_s + uuidText(QUuid::createUuid()).left(8);
    }

    // Blocks until the tool has finished, so a test can check its effects on the next line. A test
    // that must act while a tool is still running calls execute itself.
    ToolResultPayload run(const QString& tool, const ToolValueObject& arguments = {})
    {
        return awaitTask(app->execute(ToolCall{u"call-ide"_s, tool, arguments}, CancelToken()));
    }

    // The newest snapshot comes first; the tests rely on first() being the latest record.
    QList<EditSnapshot> snapshots() const { return store->snapshots(std::nullopt, 500); }
};

// Reads through the bridge and not through the app, so it shows what was really written, whatever
// the tab holds.
QString guestFile(VmTestGuest& guest, const QString& path)
{
    return awaitTask(guest.bridge().readFile(path));
}

} // namespace

// The IDE's file, tab and edit tools on a small project in the real guest.
class IDEGuestTest : public QObject {
    Q_OBJECT

private slots:
    void editsReachTheFileAndTheHistory()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        IDEFixture ide(*guest);
        const QString path = ide.project + u"/app.py"_s;
        const QString original = u"def greet(name):\n    return 'hi ' + name\n\nprint(greet('x'))\n"_s;
        awaitTask(guest->bridge().writeFile(path, original));

        // The text has four line feeds, and the empty piece after the last one counts too, which
        // makes 5 lines.
        QCOMPARE(ide.run(u"ide_open"_s, {{u"path"_s, textArg(path)}}).content,
                 u"Opened "_s + path + u" (5 lines, python)"_s);
        QCOMPARE(guest->state().session().openWindows.last().appID, u"code"_s);
        QCOMPARE(ide.run(u"code_edit"_s, {{u"old_text"_s, textArg(u"'hi '"_s)}, {u"new_text"_s, textArg(u"'hello '"_s)}}).content,
                 u"Edit applied."_s);
        QCOMPARE(guest->state().session().agentState.currentFilePath, std::optional(path));
        // A second edit that exists only to be undone: the undo must take back "show" and leave
        // the earlier "hello" in place.
        QVERIFY(ide.run(u"ide_edit"_s, {{u"old_text"_s, textArg(u"print"_s)}, {u"new_text"_s, textArg(u"show"_s)}}).content
                    == u"Edit applied."_s);
        QCOMPARE(ide.run(u"ide_undo"_s).content, u"Undo applied."_s);
        const QString edited = u"def greet(name):\n    return 'hello ' + name\n\nprint(greet('x'))\n"_s;
        QCOMPARE(ide.app->editor()->activeTab()->content, edited);
        // Before saving, the guest still has the original and the diff says so.
        QCOMPARE(guestFile(*guest, path), original);
        const QString diff = ide.run(u"ide_diff"_s).content;
        QVERIFY2(diff.contains(u"-    return 'hi ' + name\n+    return 'hello ' + name"_s), qPrintable(diff));

        QCOMPARE(ide.run(u"ide_save"_s).content, u"Saved "_s + path);
        QCOMPARE(guestFile(*guest, path), edited);
        QVERIFY(!ide.app->editor()->activeTab()->isDirty);
        QCOMPARE(ide.run(u"ide_diff"_s).content, u"No changes."_s);

        const QList<EditSnapshot> history = ide.snapshots();
        QStringList tools;
        // Prepending turns the newest-first history into the order of the calls. The code_edit
        // call is recorded as ide_edit, and the undo neither adds a record nor removes the one of
        // the edit it took back.
        for (const EditSnapshot& snapshot : history)
            tools.prepend(snapshot.toolName);
        QCOMPARE(tools, QStringList({u"ide_edit"_s, u"ide_edit"_s, u"ide_save"_s}));
        const EditSnapshot save = history.first();
        QCOMPARE(save.appID, u"code"_s);
        QCOMPARE(save.filePath, path);
        // The save's record spans from the guest's old file to the saved text, not from the
        // previous edit, so the undone "show" appears nowhere in its diff.
        QCOMPARE(save.contentBefore, std::optional(original));
        QCOMPARE(save.contentAfter, std::optional(edited));
        const QString saved = save.unifiedDiff();
        QVERIFY2(saved.contains(u"-    return 'hi ' + name\n+    return 'hello ' + name"_s), qPrintable(saved));
        QVERIFY(!saved.contains(u"show"_s));
    }

    void aMultiEditThatDoesNotFitChangesNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        IDEFixture ide(*guest);
        const QString path = ide.project + u"/config.ini"_s;
        // Creating writes to the guest at once, without a separate save. It is recorded under
        // ide_create, and with no content before, because the file did not exist.
        QVERIFY(!ide.run(u"code_create"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"a=1\nb=2\n"_s)}}).isError);
        QCOMPARE(guestFile(*guest, path), u"a=1\nb=2\n"_s);
        QCOMPARE(ide.snapshots().first().toolName, u"ide_create"_s);
        QCOMPARE(ide.snapshots().first().contentBefore, std::nullopt);

        // The first edit would fit and the second finds no "c=3". The whole call must fail without
        // applying "a=10", and the message counts edits from 1.
        const ToolResultPayload refused = ide.run(
            u"ide_multi_edit"_s,
            {{u"edits"_s, textArg(u"[{\"old_text\": \"a=1\", \"new_text\": \"a=10\"}, {\"old_text\": \"c=3\", \"new_text\": \"c=30\"}]"_s)}});
        QVERIFY(refused.isError);
        QVERIFY(refused.content.contains(u"Edit 2: 0 occurrences of target text."_s));
        QVERIFY(!ide.app->editor()->activeTab()->isDirty);
        QCOMPARE(ide.run(u"ide_save_all"_s).content, u"No unsaved files."_s);
        QCOMPARE(guestFile(*guest, path), u"a=1\nb=2\n"_s);
        // Only the creation is on record: neither the refused edit nor the save with nothing to do
        // added a snapshot.
        QCOMPARE(ide.snapshots().size(), 1);
    }

    void typingDuringASaveKeepsTheTabDirty()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        IDEFixture ide(*guest);
        const QString path = ide.project + u"/notes.md"_s;
        QVERIFY(!ide.run(u"ide_create"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"one"_s)}}).isError);
        ide.app->editor()->updateActiveContent(u"two"_s);
        // The save reads and writes in the guest; the person types meanwhile.
        QCoro::Task<ToolResultPayload> saving =
            ide.app->execute(ToolCall{u"call-ide"_s, u"ide_save"_s, {}}, CancelToken());
        // A QCoro task starts running when it is called, so the save is already under way with
        // "two" when this line changes the tab. Awaiting first would let the save finish and the
        // test would miss the overlap.
        ide.app->editor()->updateActiveContent(u"three"_s);
        const ToolResultPayload saved = awaitTask(std::move(saving));
        QVERIFY2(!saved.isError, qPrintable(saved.content));
        // The save counts as a success, since "two" reached the guest, but its message has to
        // mention the newer text that did not.
        QVERIFY(saved.content.contains(u"not saved yet"_s));
        QCOMPARE(guestFile(*guest, path), u"two"_s);
        QCOMPARE(ide.app->editor()->activeTab()->content, u"three"_s);
        QVERIFY(ide.app->editor()->activeTab()->isDirty);
    }

    void shadowModeSimulatesWrites()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        IDEFixture ide(*guest);
        const QString path = ide.project + u"/shadow.txt"_s;
        QVERIFY(!ide.run(u"ide_create"_s, {{u"path"_s, textArg(path)}, {u"content"_s, textArg(u"real"_s)}}).isError);
        ide.app->editor()->updateActiveContent(u"dry"_s);
        const qsizetype recorded = ide.snapshots().size();
        guest->state().setShadowMode(true);
        const ToolResultPayload save = ide.run(u"ide_save"_s);
        const ToolResultPayload create =
            ide.run(u"ide_create"_s, {{u"path"_s, textArg(ide.project + u"/never.txt"_s)}, {u"content"_s, textArg(u"x"_s)}});
        // Shadow mode is switched off before the first check, because a failing QVERIFY returns
        // from the test at once and would leave the guest's state in that mode.
        guest->state().setShadowMode(false);
        QVERIFY(save.content.startsWith(u"Simulated (shadow mode)"_s));
        QVERIFY(create.content.startsWith(u"Simulated (shadow mode)"_s));
        QCOMPARE(ide.snapshots().size(), recorded);
        // A simulated save must not mark the tab as saved, and a simulated create still opens a
        // tab, which stays dirty.
        QVERIFY(ide.app->tabIsDirty(path));
        QVERIFY(ide.app->tabIsDirty(ide.project + u"/never.txt"_s));
        QCOMPARE(guestFile(*guest, path), u"real"_s);
        QVERIFY(!awaitTask(guest->bridge().fileExists(ide.project + u"/never.txt"_s)));
        // A file the guest does not have: the tab is all new, and said so.
        const QString diff = ide.run(u"ide_diff"_s).content;
        QVERIFY2(diff.startsWith(ide.project + u"/never.txt does not exist in the workspace yet"_s), qPrintable(diff));
        QVERIFY(diff.contains(u"+x"_s));
    }

    void viewReadsTheGuestWithoutOpeningATab()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        IDEFixture ide(*guest);
        const QString path = ide.project + u"/lines.txt"_s;
        awaitTask(guest->bridge().writeFile(path, u"1\n2\n3\n"_s));
        // The range 0 to 99 is cut to the lines there are, 1 to 4, the fourth being the empty
        // piece after the last line feed. Numbers are padded to four columns and followed by two
        // spaces.
        QCOMPARE(ide.run(u"code_view"_s, {{u"path"_s, textArg(path)}, {u"start_line"_s, ToolValue::number(0)},
                                          {u"end_line"_s, ToolValue::number(99)}})
                     .content,
                 u"   1  1\n   2  2\n   3  3\n   4  "_s);
        QVERIFY(ide.app->editor()->tabs().isEmpty());
        QVERIFY(ide.run(u"ide_open"_s, {{u"path"_s, textArg(ide.project + u"/missing.txt"_s)}}).isError);
    }
};

TOVIMBLE_TEST(IDEGuestTest)
#include "IDEGuestTest.moc"
