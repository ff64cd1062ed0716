/*
 * Drives the Notes and History apps through their tool calls against a running guest, then reads
 * the guest's files back over the bridge to compare them with what the apps report. The Notes
 * tests each build a fixture that joins one snapshot store, a capture and both apps, so a change
 * made through Notes can be looked up in the store and reverted through History. Edits live in the
 * app's memory until a save, which is why open text, dirty flag and file are checked separately.
 * Two more tests plant files in the guest and look for them in a view model and a QML file tree.
 * The guest is shared, so file names carry a random tag.
 */
#include "AwaitTask.h"
#include "FileTreeRows.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/views/WorkspaceAppViewModel.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// Runs a setup or cleanup command and drops its result, so a command that fails here shows up only
// through the checks that follow it.
void notesGuestRun(VmTestGuest& guest, const QString& command)
{
    awaitTask(guest.bridge().exec(command, 30), 60000);
}

// The Notes and History apps on the shared guest over a real agent
// database; documents get names of this run's own.
struct NotesFixture {
    // Members are destroyed in reverse order, and the code relies on it: notes and history hold a
    // raw pointer to capture and go before it, and the folder that contains the database file goes
    // last.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMNotesApp> notes;
    std::unique_ptr<VMHistoryApp> history;
    // Eight characters of a fresh UUID start each document name, so the destructor can find this
    // fixture's files by prefix and leave the rest of the documents folder alone.
    QString tag = uuidText(QUuid::createUuid()).left(8).toLower();
    VmTestGuest& guest;

    // Without history the Notes app gets no capture, so its changes go unrecorded; the History app
    // is built either way.
    NotesFixture(VmTestGuest& guest, bool withHistory) : guest(guest)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, &guest.bridge(), privacy);
        notes = std::make_unique<VMNotesApp>(&guest.state(), &guest.bridge());
        if (withHistory)
            notes->setSnapshotCapture(capture.get());
        history = std::make_unique<VMHistoryApp>(store, capture.get(), &guest.bridge(), &guest.state());
    }
    ~NotesFixture()
    {
        const TeardownScope teardown;
        // The star stays outside any quotes so that the shell expands it: tag 1a2b3c4d removes
        // 1a2b3c4d-report.md and its like. The folder is spelled out here while the tests build
        // paths from VMNotesApp::kDocsDir, so both must name the same place.
        notesGuestRun(guest, u"rm -rf /root/documents/"_s + tag + u"-*"_s);
    }

    QString name(const QString& suffix) const { return tag + u"-"_s + suffix; }
    // Turns the app's asynchronous execute into a plain call by waiting for its task. The cancel
    // token is a new one that nothing cancels.
    ToolResultPayload run(VMAppToolProvider& app, const QString& tool, const ToolValueObject& arguments = {})
    {
        return awaitTask(app.execute(ToolCall{u"call-notes"_s, tool, arguments}, CancelToken()), 60000);
    }
    ToolResultPayload note(const QString& tool, const ToolValueObject& arguments = {})
    {
        return run(*notes, tool, arguments);
    }
    // Reads through the bridge and not through the app, so it shows what is in the file even while
    // the app holds newer text in memory.
    QString guestText(const QString& path) { return awaitTask(guest.bridge().readFile(path), 60000); }
};

}  // namespace

// The Notes app against the real guest: documents written through the
// bridge, every change in the edit history, the person's unsaved typing
// never lost; the Workspace window's listing of a kind's folder and the
// Files window's of the exports folder.
class NotesAppGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Follows one document from creation to revert. The steps build on each other: each expected
    // text is the result of the calls before it.
    void createEditSaveAndPutBackThroughTheHistory()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        NotesFixture fixture(*guest, true);
        const QString name = fixture.name(u"report.md"_s);
        const QString path = VMNotesApp::kDocsDir + u'/' + name;

        // Names that would leave the documents folder are refused.
        for (const QString& bad : {u"a/b.md"_s, u"../escape.md"_s, u".."_s, u""_s}) {
            const ToolResultPayload refused =
                fixture.note(u"notes_create"_s, {{u"name"_s, textArg(bad)}, {u"content"_s, textArg(u"x"_s)}});
            QVERIFY2(refused.isError && refused.content.startsWith(u"Error: Invalid document name"_s),
                     qPrintable(bad + u": "_s + refused.content));
        }

        // The count is of characters as a reader sees them: five, a line break, five, a space and
        // one emoji make 13. The emoji with its skin tone is two code points and four UTF-16
        // units, which would give 14 or 16.
        QCOMPARE(fixture.note(u"notes_create"_s, {{u"name"_s, textArg(name)}, {u"content"_s, textArg(u"Title\ntitle 👍🏽"_s)}})
                     .content,
                 u"Created %1 (13 chars)"_s.arg(path));
        QCOMPARE(fixture.guestText(path), u"Title\ntitle 👍🏽"_s);
        QCOMPARE(fixture.notes->openDocPath(), std::optional<QString>(path));
        QVERIFY(!fixture.notes->isDirty());
        // Creating it again overwrites it, and the history keeps the old text.
        fixture.note(u"notes_create"_s, {{u"name"_s, textArg(name)}, {u"content"_s, textArg(u"Title\ntitle\nTitle"_s)}});
        QCOMPARE(fixture.store->history(path, 1).first().contentBefore, std::optional<QString>(u"Title\ntitle 👍🏽"_s));

        // Exactly one match, case-sensitive; nothing changes otherwise.
        QCOMPARE(fixture.note(u"notes_edit"_s, {{u"old_text"_s, textArg(u"Title"_s)}, {u"new_text"_s, textArg(u"X"_s)}})
                     .content,
                 u"Error: Found 2 occurrences, need exactly 1."_s);
        QCOMPARE(fixture.note(u"notes_edit"_s, {{u"old_text"_s, textArg(u"TITLE"_s)}, {u"new_text"_s, textArg(u"X"_s)}})
                     .content,
                 u"Error: Found 0 occurrences, need exactly 1."_s);
        QVERIFY(!fixture.notes->isDirty());
        // Lower-case title occurs once, so this edit goes through and the middle line becomes
        // body.
        QCOMPARE(fixture.note(u"notes_edit"_s, {{u"old_text"_s, textArg(u"title"_s)}, {u"new_text"_s, textArg(u"body"_s)}})
                     .content,
                 u"Replaced text in "_s + path);
        QCOMPARE(fixture.note(u"notes_append"_s, {{u"text"_s, textArg(u"abc"_s)}}).content, u"Appended 3 chars"_s);
        // The append adds no line break of its own, so abc joins the last line as Titleabc.
        QCOMPARE(fixture.note(u"notes_read"_s).content, u"Title\nbody\nTitleabc"_s);
        QVERIFY(fixture.notes->isDirty());
        // Edits stay in memory until the save.
        QCOMPARE(fixture.guestText(path), u"Title\ntitle\nTitle"_s);

        QCOMPARE(fixture.note(u"notes_save"_s).content, u"Saved "_s + path);
        QVERIFY(!fixture.notes->isDirty());
        QCOMPARE(fixture.guestText(path), u"Title\nbody\nTitleabc"_s);
        // The list is split into lines and searched for one exact entry, because the shared guest
        // may hold other documents too.
        QVERIFY(fixture.note(u"notes_list"_s).content.split(u'\n').contains(u"[doc] "_s + name));

        const QList<EditSnapshot> edits = fixture.store->history(path, 10);
        QStringList operations;
        for (const EditSnapshot& edit : edits)
            operations.append(edit.operation + u'/' + edit.toolName);
        // Newest first. The edit and the append are recorded when they happen, before the save,
        // and the two refused edits leave no entry: five successful changes, five snapshots.
        QCOMPARE(operations, (QStringList{u"write/notes_save"_s, u"append/notes_append"_s, u"edit/notes_edit"_s,
                                          u"create/notes_create"_s, u"create/notes_create"_s}));
        // The history puts the file back as it was before the save.
        const ToolResultPayload reverted = fixture.run(*fixture.history, u"history_revert"_s,
                                                       {{u"snapshot_id"_s, textArg(edits.first().id)}});
        QVERIFY2(!reverted.isError, qPrintable(reverted.content));
        QCOMPARE(fixture.guestText(path), u"Title\ntitle\nTitle"_s);
    }

    void thePersonsUnsavedTypingIsNeverLost()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        NotesFixture fixture(*guest, false);
        const QString first = VMNotesApp::kDocsDir + u'/' + fixture.name(u"one.txt"_s);
        const QString second = VMNotesApp::kDocsDir + u'/' + fixture.name(u"two.txt"_s);
        // A create also opens its document, so one.txt is made last to be the open one when the
        // typing starts.
        fixture.note(u"notes_create"_s, {{u"name"_s, textArg(fixture.name(u"two.txt"_s))}, {u"content"_s, textArg(u"2"_s)}});
        fixture.note(u"notes_create"_s, {{u"name"_s, textArg(fixture.name(u"one.txt"_s))}, {u"content"_s, textArg(u"1"_s)}});

        // Typing while the save writes: the typed text is not marked saved.
        fixture.notes->edit(u"draft"_s);
        // The zero timer cannot fire until the wait inside the save call runs the event loop, so
        // this typing arrives after the save has begun. The file must then hold draft, while
        // memory holds the longer text and stays dirty.
        QTimer::singleShot(0, fixture.notes.get(), [&] { fixture.notes->edit(u"draft, more"_s); });
        QCOMPARE(fixture.note(u"notes_save"_s).content, u"Saved "_s + first);
        QCOMPARE(fixture.guestText(first), u"draft"_s);
        QVERIFY(fixture.notes->isDirty());
        QCOMPARE(fixture.notes->openDocContent(), u"draft, more"_s);

        // The agent opening another document over them is told to wait; the
        // window asks the person.
        const ToolResultPayload refused = fixture.note(u"notes_open"_s, {{u"path"_s, textArg(second)}});
        QVERIFY(refused.isError);
        QVERIFY2(refused.content.contains(u"unsaved changes"_s), qPrintable(refused.content));
        QCOMPARE(fixture.notes->openDocContent(), u"draft, more"_s);
        QCOMPARE(fixture.notes->pendingDocPath(), std::optional<QString>(second));
        // Stands for the person agreeing to leave the unsaved text. The checks follow without a
        // wait, so the pending document's text has to be in place as soon as this returns.
        fixture.notes->openPendingDocument();
        QCOMPARE(fixture.notes->openDocPath(), std::optional<QString>(second));
        QCOMPARE(fixture.notes->openDocContent(), u"2"_s);

        // Creating the very file that is open with unsaved edits would write over them: refused.
        fixture.notes->edit(u"2, typed"_s);
        // The first test creates over an open document and succeeds because nothing there was
        // unsaved; here the typed text makes the same call an error, and both memory and file keep
        // what they had.
        const ToolResultPayload overwrite =
            fixture.note(u"notes_create"_s, {{u"name"_s, textArg(fixture.name(u"two.txt"_s))}, {u"content"_s, textArg(u"new"_s)}});
        QVERIFY(overwrite.isError);
        QVERIFY2(overwrite.content.contains(u"unsaved changes"_s), qPrintable(overwrite.content));
        QCOMPARE(fixture.notes->openDocContent(), u"2, typed"_s);
        QCOMPARE(fixture.guestText(second), u"2"_s);
    }

    // The fixture has its capture attached, so the empty history at the end comes from shadow mode
    // and not from a missing recorder.
    void shadowModeWritesAndRecordsNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        NotesFixture fixture(*guest, true);
        const QString path = VMNotesApp::kDocsDir + u'/' + fixture.name(u"shadow.md"_s);
        guest->state().setShadowMode(true);
        const ToolResultPayload created =
            fixture.note(u"notes_create"_s, {{u"name"_s, textArg(fixture.name(u"shadow.md"_s))}, {u"content"_s, textArg(u"x"_s)}});
        // Switched off before the first check: a failing check returns from the method at once,
        // and the shared guest would stay in shadow mode for later tests.
        guest->state().setShadowMode(false);
        QCOMPARE(created.content, u"Simulated (shadow mode): nothing was written to "_s + path);
        QVERIFY(!created.isError);
        QVERIFY(!awaitTask(guest->bridge().fileExists(path), 60000));
        QVERIFY(fixture.store->history(path, 10).isEmpty());
    }

    void theWorkspaceWindowListsAKindsFilesNewestFirst()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        WorkspaceAppViewModel browser;
        browser.setSelectedKind(u"chart"_s);
        const QString folder = WorkspaceAppViewModel::folderPath(u"chart"_s);
        const QString tag = uuidText(QUuid::createUuid()).left(8).toLower();
        // The sizes come from the text printed: abc is 3 bytes, 1234 is 4. Fixed dates set the
        // order without depending on the clock. The directory and the dot file carry the tag as
        // well, so they would show up in the filtered list if the listing let them through.
        notesGuestRun(*guest, u"mkdir -p '%1/%2-dir' && cd '%1' && printf abc > %2-old.csv && touch -d '2020-01-01' %2-old.csv"
                   u" && printf 1234 > %2-new.csv && touch -d '2024-01-01' %2-new.csv && printf h > .%2-hidden"_s
                       .arg(folder, tag));
        browser.setVMState(&guest->state());
        awaitTask(browser.load(), 60000);
        QCOMPARE(browser.loadError(), QString());
        QStringList ours;
        // The folder may hold files of others, so entries without this run's tag are skipped, and
        // the order among the remaining ones is what gets compared.
        for (const QVariant& entry : browser.entries()) {
            const QString name = entry.toMap().value(u"name"_s).toString();
            if (name.contains(tag))
                ours.append(name + u' ' + entry.toMap().value(u"sizeText"_s).toString());
        }
        QCOMPARE(ours, (QStringList{tag + u"-new.csv 4 B"_s, tag + u"-old.csv 3 B"_s}));
        notesGuestRun(*guest, u"cd '%1' && rm -rf %2-dir %2-old.csv %2-new.csv .%2-hidden"_s.arg(folder, tag));
    }

    // An exported file shows under Workspace/Exports in the Files window,
    // below the two levels of the guest's home the tree lists.
    void theFilesWindowShowsAnExportedFile()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        const QString name = uuidText(QUuid::createUuid()).left(8).toLower() + u"-chat.md"_s;
        const QString path = u"/root/Workspace/Exports/"_s + name;
        awaitTask(guest->bridge().writeFile(path, u"# Chat\n"_s), 60000);
        // The file is written before the refresh and the window is made after it, so the window
        // starts from a tree that already knows the Workspace folder.
        awaitTask(guest->state().refreshFileTree(), 60000);
        QuickViewFixture view(u"FilesAppView.qml"_s, {{u"vmState"_s, QVariant::fromValue(&guest->state())}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(900, 600));
        // Opened from the outside in, waiting for each row before activating it, since a folder's
        // rows can appear only once its parent is open.
        for (const QString& folder : {u"Workspace"_s, u"Exports"_s}) {
            waitUntil([&] { return fileTreeRow(view.root, folder) != nullptr; }, qPrintable(folder), 60000);
            QVERIFY(activateFileTreeRow(view.root, folder));
        }
        waitUntil([&] { return fileTreeRow(view.root, name) != nullptr; }, "the exported file's row", 60000);
        notesGuestRun(*guest, u"rm -f '%1'"_s.arg(path));
    }
};

// Registers the class with the test runner. The moc file is included after it because a class with
// Q_OBJECT declared in a .cpp file needs its generated code in the same translation unit.
TOVIMBLE_TEST(NotesAppGuestTest)
#include "NotesAppGuestTest.moc"
