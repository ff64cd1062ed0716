/*
 * Checks how a workspace path becomes an open window. First the app is chosen from the file name
 * alone, then files are opened against plain in-memory objects, and last against a real guest
 * whose files the test writes beforehand. One opener works on three objects it is given: the
 * desktop state for windows and the activity log, the Notes app for text and the editor for code.
 * The tests read those objects after each awaited opening. Where the contents cannot be read, the
 * expected result is a Files window instead of an error.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "vm/apps/ide/IDEEditorState.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMFileOpener.h"
#include "vm/desktop/VMState.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Gives the window opened most recently. At least one window must be open, as an empty list has no
// last element to refer to. The tests call this anew after each opening instead of keeping the
// reference, since the list grows in between.
const VMWindow& lastWindow(const VMState& state)
{
    return state.session().openWindows.last();
}

} // namespace

// Opening a workspace file in the app that suits it.
class VMFileOpenerTest : public QObject {
    Q_OBJECT

private slots:
    void theExtensionChoosesTheApp_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("app");
        // The extension is compared without regard to case, so PNG counts as png.
        QTest::newRow("upper-case image") << u"photo.PNG"_s << u"preview"_s;
        QTest::newRow("Markdown") << u"notes.md"_s << u"preview"_s;
        QTest::newRow("text") << u"notes.txt"_s << u"notes"_s;
        QTest::newRow("python") << u"/root/code/app.py"_s << u"code"_s;
        // A bare Makefile has no point and so no extension, which sends it to Files. In the next
        // row "makefile" stands after a point and is treated as a code extension.
        QTest::newRow("no extension") << u"Makefile"_s << u"files"_s;
        QTest::newRow("makefile extension") << u"build.makefile"_s << u"code"_s;
        QTest::newRow("compressed tar") << u"archive.tar.gz"_s << u"files"_s;
        QTest::newRow("unknown") << u"data.bin"_s << u"files"_s;
        // Only the last path component may supply the extension. Cutting the whole path at its
        // last point would yield "2/README" here.
        QTest::newRow("a point in the folder only") << u"/root/v1.2/README"_s << u"files"_s;
    }

    void theExtensionChoosesTheApp()
    {
        QFETCH(QString, name);
        QFETCH(QString, app);
        QCOMPARE(VMFileOpener::targetApp(name), app);
    }

    void withoutTheGuestPreviewAndArchivesStillOpen()
    {
        VMState state;
        VMNotesApp notes;
        IDEEditorState editor;
        VMFileOpener opener(&state, &notes, &editor);

        // Preview is handed the path and not the contents, which is why this opening succeeds with
        // no guest behind the state.
        awaitTask(opener.open(u"/root/images/photo.PNG"_s));
        QCOMPARE(lastWindow(state).appID, u"preview"_s);
        QCOMPARE(lastWindow(state).title, u"photo.PNG"_s);
        QCOMPARE(state.windowFilePath(lastWindow(state).id), u"/root/images/photo.PNG"_s);
        QCOMPARE(state.activityLog().last().title, u"Opened photo.PNG"_s);
        QVERIFY(state.activityLog().last().kind == VMActivityKind::userAction);

        // An archive is never read: Files opens with or without a guest.
        awaitTask(opener.open(u"/root/archive.tar.gz"_s));
        // The window is titled after the app, while the log line still names the archive that was
        // asked for.
        QCOMPARE(lastWindow(state).appID, u"files"_s);
        QCOMPARE(lastWindow(state).title, u"Files"_s);
        QCOMPARE(state.activityLog().last().title, u"Opened archive.tar.gz"_s);

        // Text needs the guest: Files instead, and nothing logged.
        const qsizetype logged = state.activityLog().size();
        // The target for .txt is Notes, but its text has to be read first. The read fails, so the
        // opener falls back on Files and leaves Notes untouched.
        awaitTask(opener.open(u"/root/notes.txt"_s));
        QCOMPARE(lastWindow(state).appID, u"files"_s);
        QCOMPARE(state.activityLog().size(), logged + 1);  // only the window's own line
        QVERIFY(!notes.openDocPath());
    }

    void unsavedNotesAreNotReplaced()
    {
        VMNotesApp notes;
        // openDocument returns true when the document is the one shown afterwards, and false when
        // unsaved edits made it wait.
        QVERIFY(notes.openDocument(u"/root/a.txt"_s, u"first"_s));
        notes.edit(u"first, edited"_s);
        QVERIFY(notes.isDirty());
        QVERIFY(notes.openDocument(u"/root/a.txt"_s, u"first"_s));  // the same file keeps its edits
        QCOMPARE(notes.openDocContent(), u"first, edited"_s);
        // Another path while the edits are unsaved: the call is refused, the shown text stays, and
        // the new document is kept as pending.
        QVERIFY(!notes.openDocument(u"/root/b.txt"_s, u"second"_s));
        QCOMPARE(notes.openDocContent(), u"first, edited"_s);
        QCOMPARE(notes.pendingDocPath(), std::optional<QString>(u"/root/b.txt"_s));
        // Dropping the pending document does not discard the edits, so the same request is refused
        // again just below and becomes pending once more.
        notes.dropPendingDocument();
        QVERIFY(!notes.pendingDocPath());
        QVERIFY(!notes.openDocument(u"/root/b.txt"_s, u"second"_s));
        // This is the step that gives up the edits: the pending text replaces them and the
        // document counts as unmodified again.
        notes.openPendingDocument();
        QCOMPARE(notes.openDocPath(), std::optional<QString>(u"/root/b.txt"_s));
        QCOMPARE(notes.openDocContent(), u"second"_s);
        QVERIFY(!notes.isDirty());
    }

    void guestFilesOpenWithTheirText()
    {
        // The files are written through the guest's bridge and the opener is given the same
        // guest's state, its only link to them.
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        VMState& state = guest->state();
        awaitTask(bridge.writeFile(u"/root/opener/hello.py"_s, u"print('hello')\n"_s));
        awaitTask(bridge.writeFile(u"/root/opener/todo.txt"_s, u"buy milk\n"_s));
        awaitTask(bridge.writeFile(u"/root/opener/other.txt"_s, u"other\n"_s));
        VMNotesApp notes;
        IDEEditorState editor;
        VMFileOpener opener(&state, &notes, &editor);

        awaitTask(opener.open(u"/root/opener/hello.py"_s));
        QCOMPARE(lastWindow(state).appID, u"code"_s);
        QCOMPARE(lastWindow(state).title, u"hello.py"_s);
        // The text must arrive unchanged, final line break included, and the language follows from
        // the .py extension.
        QCOMPARE(editor.activeTab()->content, u"print('hello')\n"_s);
        QCOMPARE(editor.activeTab()->language, std::optional<QString>(u"python"_s));
        awaitTask(opener.open(u"/root/opener/hello.py"_s));
        QCOMPARE(editor.tabs().size(), 1);  // the open tab is activated again

        awaitTask(opener.open(u"/root/opener/todo.txt"_s));
        QCOMPARE(lastWindow(state).appID, u"notes"_s);
        QCOMPARE(notes.openDocContent(), u"buy milk\n"_s);
        // The edit makes the document dirty, which is what turns the next opening into a pending
        // one. Notes still comes to the front, with the old text in it.
        notes.edit(u"buy milk and bread\n"_s);
        awaitTask(opener.open(u"/root/opener/other.txt"_s));
        QCOMPARE(notes.openDocContent(), u"buy milk and bread\n"_s);
        QCOMPARE(notes.pendingDocPath(), std::optional<QString>(u"/root/opener/other.txt"_s));
        QCOMPARE(lastWindow(state).appID, u"notes"_s);

        // A file that is gone opens Files, and the opening is not logged.
        awaitTask(opener.open(u"/root/opener/gone.txt"_s));
        QCOMPARE(lastWindow(state).appID, u"files"_s);
        QCOMPARE(state.activityLog().last().title, u"Opened Files"_s);
    }
};

TOVIMBLE_TEST(VMFileOpenerTest)
#include "VMFileOpenerTest.moc"
