/*
 * Drives the code editor's search, replace and git tools inside a real guest, and checks both the
 * text a tool answers and what is then on the guest's disk. A test builds one fixture, opens its
 * project folder, sends tool calls through the editor app, and reads the result back past the
 * editor through the bridge. Applied replaces leave snapshots in a store that the history app
 * shares, and this is how the tests undo them. The steps of a test build on one another, so their
 * order, file contents and expected counts belong together.
 */
#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "TextArg.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/PrivacyRegistry.h"
#include "vm/apps/VMHistoryApp.h"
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

// The code editor and the history app over the real guest, a project
// folder of its own, and the edits recorded in a real agent database.
struct SearchGitFixture {
    // Borrowed, not owned, so the guest must outlive the fixture. Its state and its disk are
    // shared with whatever else uses the same guest, and a test has to put back what it changes
    // outside its project folder.
    VmTestGuest& guest;
    // Declaration order matters here: members are destroyed in reverse, so the two apps go before
    // the capture whose raw pointer they were given, and this folder goes last of them, after the
    // store whose agent.db lies in it.
    QTemporaryDir folder;
    PrivacyRegistry privacy;
    std::shared_ptr<AgentEditSnapshotStore> store;
    std::unique_ptr<EditSnapshotCapture> capture;
    std::unique_ptr<VMIDEApp> app;
    std::unique_ptr<VMHistoryApp> history;
    QString project;

    explicit SearchGitFixture(VmTestGuest& shared) : guest(shared)
    {
        store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(folder.path()).filePath(u"agent.db"_s)), privacy);
        capture = std::make_unique<EditSnapshotCapture>(store, &guest.bridge(), privacy);
        app = std::make_unique<VMIDEApp>(&guest.state(), &guest.bridge());
        // The editor and the history app get the same capture and end up on the same store. A
        // replace made by one can therefore be found and reverted by the other.
        app->setSnapshotCapture(capture.get());
        history = std::make_unique<VMHistoryApp>(store, capture.get(), &guest.bridge(), &guest.state());
        // This is only a name; nothing creates the folder here. Eight characters of a fresh UUID
        // keep projects apart on the shared guest, and the git test relies on the folder not being
        // there yet when it first asks for a status.
        project = u"/root/idegit-"_s + uuidText(QUuid::createUuid()).left(8).toLower();
    }

    // Blocks until the tool answers, for up to 120000 ms, and hands back the payload as it is. Use
    // this one where an error is the expected answer, and ok() where it is not.
    ToolResultPayload run(const QString& tool, const ToolValueObject& arguments = {})
    {
        return awaitTask(app->execute(ToolCall{u"call-idegit"_s, tool, arguments}, CancelToken()), 120000);
    }
    // Folds a failure into the returned text behind "ERROR ", so a comparison with the expected
    // answer, or with its start, fails by itself while the warning shows the reason. It also means
    // that a refusal which passes an exact comparison through ok() was not flagged as an error by
    // the tool.
    QString ok(const QString& tool, const ToolValueObject& arguments = {})
    {
        const ToolResultPayload result = run(tool, arguments);
        if (result.isError)
            qWarning().noquote() << tool << "answered an error:" << result.content;
        return result.isError ? u"ERROR "_s + result.content : result.content;
    }
    // Reads from the guest's disk and not from the tab, which lets a test tell saved text from
    // text that is only in the editor.
    QString file(const QString& path) { return awaitTask(guest.bridge().readFile(path)); }
    // Filters by the name of the tool that made the edit, so snapshots recorded for other tools do
    // not disturb the counts.
    QList<EditSnapshot> snapshots(const QString& tool) const
    {
        QList<EditSnapshot> made;
        for (const EditSnapshot& snapshot : store->snapshots(std::nullopt, 500)) {
            if (snapshot.toolName == tool)
                made.append(snapshot);
        }
        return made;
    }
    // Writes past the editor, so an open tab is not told. The tests count on missing parent
    // folders being made, as the project folder itself first appears through such a write.
    void write(const QString& path, const QString& text) { awaitTask(guest.bridge().writeFile(path, text)); }
    // A shell command in the guest, its values as "$1"…; the output.
    QString shell(const QString& script, const QStringList& arguments = {})
    {
        // The exit status is not looked at: a command that fails shows itself only by its output.
        // Trimming removes the final newline, so a one-line answer compares directly with a plain
        // string.
        const GuestCommandResult result = awaitTask(guest.bridge().exec(script, arguments, 60), 90000);
        return result.output.trimmed();
    }
};

} // namespace

// Search, replace and git through the code editor's tools, in the real
// guest, with a bare repository in the guest as the remote.
class IDESearchGitGuestTest : public QObject {
    Q_OBJECT

private slots:
    void searchAndReplaceGoThroughTheEditor()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        SearchGitFixture ide(*guest);
        const QString p = ide.project;
        const QString config = u"def parse_config(path):\n    url = 'http://old_host:80/x'\n    return old_host\n"_s;
        const QString app = u"from config import parse_config\nprint(old_host)\n"_s;
        const QString readme = u"Old_Host is the server.\n"_s;
        ide.write(p + u"/config.py"_s, config);
        ide.write(p + u"/app.py"_s, app);
        ide.write(p + u"/README.md"_s, readme);
        // A decoy, like the .git/config below: entering either folder would raise the count from 4
        // to 5, or to 6 with both.
        ide.write(p + u"/node_modules/lib.js"_s, u"old_host\n"_s);
        ide.write(p + u"/.git/config"_s, u"old_host\n"_s);
        ide.write(p + u"/src/model.py"_s, u"class ParseConfigError(Exception):\n    pass\nclass parse_configurator:\n    pass\n"_s);
        QVERIFY(!ide.run(u"ide_workspace_open"_s, {{u"path"_s, textArg(p)}}).isError);

        // Hits across files, a colon in the line kept, excluded folders
        // never entered; case folded unless asked.
        const QString found = ide.ok(u"ide_search"_s, {{u"query"_s, textArg(u"old_host"_s)}});
        QVERIFY2(found.startsWith(u"4 result(s) in 3 file(s)\n\n"_s), qPrintable(found));
        QVERIFY2(found.contains(u"  "_s + p + u"/config.py:\n    2:     url = 'http://old_host:80/x'"_s), qPrintable(found));
        QVERIFY(!found.contains(u"node_modules"_s) && !found.contains(u".git/"_s));
        QCOMPARE(ide.guest.state().session().agentState.currentTask, u"Searching: old_host"_s);
        // With case respected only README.md's "Old_Host" is left, so 4 results become 1.
        const QString exact = ide.ok(u"ide_search"_s, {{u"query"_s, textArg(u"Old_Host"_s)}, {u"case_sensitive"_s, ToolValue::boolean(true)}});
        QVERIFY2(exact.startsWith(u"1 result(s) in 1 file(s)"_s), qPrintable(exact));
        // A literal query: the dot and the parenthesis mean themselves.
        QCOMPARE(ide.ok(u"ide_search"_s, {{u"query"_s, textArg(u"parse_config(p"_s)}}).section(u'\n', 0, 0),
                 u"1 result(s) in 1 file(s)"_s);
        const QString pattern = ide.ok(u"ide_search"_s, {{u"query"_s, textArg(u"old_\\w+\\)"_s)},
                                                         {u"regex"_s, ToolValue::boolean(true)},
                                                         {u"include"_s, textArg(u"*.py"_s)}});
        QVERIFY2(pattern.startsWith(u"1 result(s) in 1 file(s)"_s) && pattern.contains(u"app.py"_s), qPrintable(pattern));
        QCOMPARE(ide.ok(u"ide_search"_s, {{u"query"_s, textArg(u"nowhere-to-be-found"_s)}}),
                 u"No results for 'nowhere-to-be-found'."_s);
        // A folder that is not there is grep's error, not "no results".
        ide.app->workspace()->open(p + u"/missing"_s);
        const ToolResultPayload missing = ide.run(u"ide_search"_s, {{u"query"_s, textArg(u"x"_s)}});
        QVERIFY2(missing.isError && missing.content.contains(u"No such file"_s), qPrintable(missing.content));
        // Later searches run in whatever folder is open, so the project has to be opened again
        // after the detour to the missing one.
        ide.app->workspace()->open(p);

        // Symbols: definitions only, by kind.
        const QString symbols = ide.ok(u"ide_search_symbol"_s, {{u"query"_s, textArg(u"parse_config"_s)}});
        QVERIFY2(symbols.startsWith(u"Found 2 symbol(s) matching 'parse_config':\n"_s), qPrintable(symbols));
        QVERIFY(symbols.contains(u"  fn parse_config  "_s + p + u"/config.py:1"_s));
        QVERIFY(symbols.contains(u"  class parse_config  "_s + p + u"/src/model.py:3"_s));
        QCOMPARE(ide.ok(u"ide_search_symbol"_s, {{u"query"_s, textArg(u"parse_config"_s)}, {u"kind"_s, textArg(u"class"_s)}})
                     .section(u'\n', 0, 0),
                 u"Found 1 symbol(s) matching 'parse_config':"_s);
        QCOMPARE(ide.ok(u"ide_search_symbol"_s, {{u"query"_s, textArg(u"parse_config"_s)}, {u"kind"_s, textArg(u"method"_s)}}),
                 u"No symbols matching 'parse_config'."_s);

        // The replace: a preview changes nothing.
        QVERIFY(!ide.run(u"ide_open"_s, {{u"path"_s, textArg(p + u"/app.py"_s)}}).isError);
        // No dry_run is given, and the call below still answers with a preview: changing files has
        // to be asked for with an explicit false. The slash, quotes, ampersand and $1 mean
        // something to a shell, to sed or to a regular expression, so they show whether the
        // replacement arrives as plain text.
        const ToolValueObject replace{{u"query"_s, textArg(u"old_host"_s)}, {u"replacement"_s, textArg(u"new/'host'&$1"_s)}};
        const QString preview = ide.ok(u"ide_search_replace"_s, replace);
        QVERIFY2(preview.startsWith(u"Preview: 4 match(es) in 3 file(s)\n\n"_s), qPrintable(preview));
        QVERIFY2(preview.contains(u"  "_s + p + u"/app.py: 1 match(es)\n    2:print(old_host)"_s), qPrintable(preview));
        QCOMPARE(ide.file(p + u"/app.py"_s), app);
        // A preview must not leave a snapshot either, or the history would offer to revert an edit
        // that never happened.
        QVERIFY(ide.snapshots(u"ide_search_replace"_s).isEmpty());

        ToolValueObject apply = replace;
        apply.insert(u"dry_run"_s, ToolValue::boolean(false));
        const QString applied = ide.ok(u"ide_search_replace"_s, apply);
        QVERIFY2(applied.startsWith(u"Applied: 4 match(es) in 3 file(s)"_s), qPrintable(applied));
        const QString newApp = u"from config import parse_config\nprint(new/'host'&$1)\n"_s;
        QCOMPARE(ide.file(p + u"/app.py"_s), newApp);
        // Case is ignored in the replace as it was in the search, so the capitalised Old_Host goes
        // too. The revert further down must bring its capitals back.
        QCOMPARE(ide.file(p + u"/README.md"_s), u"new/'host'&$1 is the server.\n"_s);
        QCOMPARE(ide.file(p + u"/node_modules/lib.js"_s), u"old_host\n"_s);
        QCOMPARE(ide.file(p + u"/.git/config"_s), u"old_host\n"_s);
        // The open tab shows the new text, saved; saving it again keeps it.
        QCOMPARE(ide.app->editor()->activeTab()->content, newApp);
        QVERIFY(!ide.app->editor()->activeTab()->isDirty);
        // If the tab had kept the text from before the replace, this save would write it over the
        // new file, and the comparison after it would fail.
        QVERIFY(!ide.run(u"ide_save"_s).isError);
        QCOMPARE(ide.file(p + u"/app.py"_s), newApp);

        // One snapshot a file, each of which the history app reverts.
        const QList<EditSnapshot> snapshots = ide.snapshots(u"ide_search_replace"_s);
        // Four matches make three snapshots, because the two in config.py belong to one file. Each
        // concerns a different file, so the order of the reverts does not matter.
        QCOMPARE(snapshots.size(), 3);
        for (const EditSnapshot& snapshot : snapshots) {
            QCOMPARE(snapshot.operation, u"replace"_s);
            const ToolResultPayload reverted = awaitTask(ide.history->execute(
                ToolCall{u"call-history"_s, u"history_revert"_s, {{u"snapshot_id"_s, textArg(snapshot.id)}}}, CancelToken()), 60000);
            QVERIFY2(!reverted.isError, qPrintable(reverted.content));
        }
        QCOMPARE(ide.file(p + u"/config.py"_s), config);
        QCOMPARE(ide.file(p + u"/app.py"_s), app);
        QCOMPARE(ide.file(p + u"/README.md"_s), readme);

        // A tab with unsaved changes is never rewritten behind its back;
        // a regular expression replaces with its groups.
        ide.app->editor()->updateActiveContent(u"typed\n"_s);
        // app.py is the active tab and now holds unsaved text. Of the four matches the two in
        // config.py are applied, app.py's one is skipped, and README.md is left out both by the
        // exclude pattern and by its capitals. Groups are written \1, so "(old)_host" becomes
        // "old_server".
        const QString skipped = ide.ok(u"ide_search_replace"_s, {{u"query"_s, textArg(u"(old)_host"_s)},
                                                                 {u"replacement"_s, textArg(u"\\1_server"_s)},
                                                                 {u"regex"_s, ToolValue::boolean(true)},
                                                                 {u"case_sensitive"_s, ToolValue::boolean(true)},
                                                                 {u"exclude"_s, textArg(u"*.md"_s)},
                                                                 {u"dry_run"_s, ToolValue::boolean(false)}});
        QVERIFY2(skipped.startsWith(u"Applied: 2 match(es) in 1 file(s)"_s), qPrintable(skipped));
        QVERIFY(skipped.contains(u"Skipped "_s + p + u"/app.py: its tab has unsaved changes"_s));
        QCOMPARE(ide.file(p + u"/config.py"_s), QString(config).replace(u"old_host"_s, u"old_server"_s));
        // Neither the replace nor the typed text reached the disk, since updateActiveContent
        // changes the tab alone.
        QCOMPARE(ide.file(p + u"/app.py"_s), app);
        QCOMPARE(ide.file(p + u"/README.md"_s), readme);
    }

    // A History revert reached the guest's file but not the open tab, and
    // saving the tab undid the revert: a clean tab shows the reverted text,
    // a tab with unsaved text says its file changed on disk.
    void aRevertReachesTheOpenEditorTabs()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        SearchGitFixture ide(*guest);
        const QString p = ide.project;
        ide.write(p + u"/a.py"_s, u"x = old\n"_s);
        ide.write(p + u"/b.py"_s, u"y = old\n"_s);
        QVERIFY(!ide.run(u"ide_workspace_open"_s, {{u"path"_s, textArg(p)}}).isError);
        QVERIFY(!ide.run(u"ide_open"_s, {{u"path"_s, textArg(p + u"/a.py"_s)}}).isError);
        QVERIFY(!ide.run(u"ide_open"_s, {{u"path"_s, textArg(p + u"/b.py"_s)}}).isError);
        const QString applied = ide.ok(u"ide_search_replace"_s, {{u"query"_s, textArg(u"old"_s)},
                                                                 {u"replacement"_s, textArg(u"new"_s)},
                                                                 {u"dry_run"_s, ToolValue::boolean(false)}});
        QVERIFY2(applied.startsWith(u"Applied: 2 match(es) in 2 file(s)"_s), qPrintable(applied));
        QCOMPARE(ide.app->editor()->tab(p + u"/a.py"_s)->content, u"x = new\n"_s);

        // The real editor view is loaded over the same app object, so the bar and the button
        // checked below react to the state the revert changes.
        QuickViewFixture view(u"CodeEditorAppView.qml"_s, {{u"codeApp"_s, QVariant::fromValue(ide.app.get())},
                                                          {u"vmState"_s, QVariant::fromValue(&ide.guest.state())}});
        QVERIFY(view.root);
        view.root->setSize(QSizeF(900, 600));
        // The person types in b.py and leaves it unsaved.
        QVERIFY(ide.app->editor()->focusTab(p + u"/b.py"_s));
        // This writes into whichever tab is active, so b.py must be focused first; otherwise the
        // unsaved text could land in a.py, which has to stay clean for the comparison.
        ide.app->editor()->updateActiveContent(u"y = mine\n"_s);
        // A starting point for later: unsaved text alone does not bring up the bar, so its
        // appearance after the revert comes from the change on disk.
        QVERIFY(!view.visible("codeChangedOnDiskBar"));

        // Both files reverted from the History window's action.
        awaitTask(ide.history->loadSnapshots());
        const QList<EditSnapshot> snapshots = ide.snapshots(u"ide_search_replace"_s);
        QCOMPARE(snapshots.size(), 2);
        for (const EditSnapshot& snapshot : snapshots) {
            // The call returns before the revert is done. Waiting for isReverting to clear keeps
            // the two reverts from overlapping and makes revertError speak of this one.
            ide.history->revert(snapshot.id, true);
            QTRY_VERIFY_WITH_TIMEOUT(!ide.history->isReverting(), 60000);
            QVERIFY2(ide.history->revertError().isEmpty(), qPrintable(ide.history->revertError()));
        }
        QCOMPARE(ide.file(p + u"/a.py"_s), u"x = old\n"_s);
        // The file is reverted even though its tab holds unsaved text; only the tab's content is
        // protected, not the disk.
        QCOMPARE(ide.file(p + u"/b.py"_s), u"y = old\n"_s);

        // The clean tab shows the file as it is now, still clean.
        QTRY_COMPARE_WITH_TIMEOUT(ide.app->editor()->tab(p + u"/a.py"_s)->content, u"x = old\n"_s, 30000);
        QVERIFY(!ide.app->editor()->tab(p + u"/a.py"_s)->isDirty);
        // The dirty tab keeps the person's text and says the file changed.
        QTRY_VERIFY_WITH_TIMEOUT(ide.app->editor()->tab(p + u"/b.py"_s)->changedOnDisk, 30000);
        // The order counts: once changedOnDisk is set, news of the revert has reached the tab.
        // Checked earlier, the typed text would still be there in any case and would prove
        // nothing.
        QCOMPARE(ide.app->editor()->tab(p + u"/b.py"_s)->content, u"y = mine\n"_s);
        QTRY_VERIFY(view.visible("codeChangedOnDiskBar"));
        QVERIFY(view.text("codeChangedOnDiskText").startsWith(u"b.py changed on disk."_s));
        // Reloading takes the file's text and clears both marks.
        QVERIFY(clickItem(view.item("codeReloadFromDisk")));
        // Three texts were in play for b.py: "y = new" from the replace, "y = mine" typed, and "y
        // = old" back on disk. Reloading must give the last and drop the typed one.
        QTRY_COMPARE_WITH_TIMEOUT(ide.app->editor()->tab(p + u"/b.py"_s)->content, u"y = old\n"_s, 30000);
        QVERIFY(!ide.app->editor()->tab(p + u"/b.py"_s)->isDirty);
        QTRY_VERIFY(!view.visible("codeChangedOnDiskBar"));
    }

    // One repository is carried through all the blocks, with its branch, commits, stash and
    // unsaved tab. A block moved or removed changes what the later ones find.
    void gitFromCommitToPushStaysInTheProject()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        SearchGitFixture ide(*guest);
        const QString p = ide.project;
        const QString remote = p + u"-remote.git"_s;
        const QString keyFile = u"/root/.tovimble_env"_s;
        // Asked before anything is written: a key file the guest already has is left alone, and
        // one made here is removed at the end by this same flag.
        const bool hadKeyFile = ide.shell(u"[ -e \"$1\" ] && echo yes || echo no"_s, {keyFile}) == u"yes"_s;
        if (!hadKeyFile)
            ide.write(keyFile, u"export ANTHROPIC_API_KEY='sk-test-key'\n"_s);

        // No project folder, or the home folder itself: git refuses.
        QVERIFY(ide.run(u"ide_git_status"_s).content.contains(u"No project folder is open"_s));
        ide.app->workspace()->open(u"/root"_s);
        const ToolResultPayload home = ide.run(u"ide_git_status"_s);
        QVERIFY2(home.isError && home.content.contains(u"not in /root"_s), qPrintable(home.content));

        // Opening a folder that does not exist yet succeeds; it is the git tool that then reports
        // it missing. The first write below creates it.
        QVERIFY(!ide.run(u"ide_workspace_open"_s, {{u"path"_s, textArg(p)}}).isError);
        QVERIFY(ide.run(u"ide_git_status"_s).content.contains(u"does not exist"_s));
        ide.write(p + u"/main.py"_s, u"print('one')\n"_s);
        ide.write(p + u"/.tovimble_env"_s, u"export ANTHROPIC_API_KEY='copied'\n"_s);
        // Copies lie at the top and in a subfolder, to show that the commit leaves the file out at
        // any of these depths. The ls-files check further down expects main.py alone.
        ide.write(p + u"/sub/.tovimble_env"_s, u"export ANTHROPIC_API_KEY='copied'\n"_s);
        QVERIFY(!ide.run(u"ide_open"_s, {{u"path"_s, textArg(p + u"/main.py"_s)}}).isError);
        QVERIFY(!ide.run(u"ide_edit"_s, {{u"old_text"_s, textArg(u"one"_s)}, {u"new_text"_s, textArg(u"two"_s)}}).isError);
        // ide_edit changes the tab, so without this save the commit would take "one" from the
        // disk, and the later diff from "two" to "three" would not match.
        QVERIFY(!ide.run(u"ide_save"_s).isError);

        // No step here runs git init, yet the answer names the branch main: by now the editor's
        // side has set up a repository in the project.
        const QString status = ide.ok(u"ide_git_status"_s);
        QVERIFY2(status.contains(u"main.py"_s) && status.contains(u"On branch main"_s), qPrintable(status));
        // The colon and the apostrophe check that the message reaches git whole, whatever quoting
        // lies between.
        const QString committed = ide.ok(u"ide_git_commit"_s, {{u"message"_s, textArg(u"first: it's done"_s)}});
        QVERIFY2(committed.contains(u"first: it's done"_s), qPrintable(committed));
        QCOMPARE(ide.guest.state().session().agentState.currentTask, u"Committing: first: it's done"_s);
        QCOMPARE(ide.shell(u"cd \"$1\" && git ls-files"_s, {p}), u"main.py"_s);
        QCOMPARE(ide.shell(u"cd \"$1\" && git log -1 --format=%an"_s, {p}), u"Tovimble Agent"_s);
        QCOMPARE(ide.shell(u"[ -e /root/.git ] && echo yes || echo no"_s), u"no"_s);
        QCOMPARE(ide.app->currentBranch(), u"main"_s);

        // A key file staged by hand is taken out and nothing is committed.
        ide.shell(u"cd \"$1\" && git add -f .tovimble_env"_s, {p});
        // The file was staged with -f, which git needs for ignored files, so ignore rules alone
        // cannot keep it out. The tool has to look at the index itself before committing.
        const ToolResultPayload refused = ide.run(u"ide_git_commit"_s, {{u"message"_s, textArg(u"leak"_s)}});
        QVERIFY2(refused.isError && refused.content.contains(u".tovimble_env matches the provider key file"_s),
                 qPrintable(refused.content));
        QCOMPARE(ide.shell(u"cd \"$1\" && git diff --cached --name-only"_s, {p}), QString());
        // The log has one line per commit, so no newline means one commit: the refused one left
        // nothing behind.
        QCOMPARE(ide.ok(u"ide_git_log"_s, {{u"count"_s, ToolValue::number(5)}}).count(u'\n'), 0);

        // Diff, unstaged and staged, with a path after "--".
        ide.write(p + u"/main.py"_s, u"print('three')\n"_s);
        const QString diff = ide.ok(u"ide_git_diff"_s, {{u"path"_s, textArg(u"main.py"_s)}});
        QVERIFY2(diff.contains(u"-print('two')\n+print('three')"_s), qPrintable(diff));
        // main.py is modified at this point, so "--stat" taken as an option would print a summary.
        // Taken as a path it names no file, hence no changes.
        QCOMPARE(ide.ok(u"ide_git_diff"_s, {{u"path"_s, textArg(u"--stat"_s)}}), u"No changes."_s);

        // Branches and option-like names.
        QCOMPARE(ide.ok(u"ide_git_branch"_s, {{u"action"_s, textArg(u"create"_s)}, {u"name"_s, textArg(u"feature"_s)}}),
                 u"Created branch 'feature'."_s);
        QVERIFY(ide.run(u"ide_git_branch"_s, {{u"action"_s, textArg(u"create"_s)}, {u"name"_s, textArg(u"-f"_s)}})
                    .content.startsWith(u"Error: Refused: the branch name '-f'"_s));
        // Action names are compared with their case, and the answer comes back as a normal result,
        // without the "ERROR " that ok() would add.
        QCOMPARE(ide.ok(u"ide_git_branch"_s, {{u"action"_s, textArg(u"List"_s)}}),
                 u"Unknown action 'List'. Use: list, create, switch."_s);
        // Puts the uncommitted "three" aside before the switch. It comes back with the pop after
        // the return to main, and must then show in the open tab.
        QVERIFY(ide.ok(u"ide_git_stash"_s, {{u"action"_s, textArg(u"push"_s)}}).contains(u"WIP"_s));
        QVERIFY(ide.ok(u"ide_git_stash"_s, {{u"action"_s, textArg(u"list"_s)}}).contains(u"stash@{0}"_s));
        QCOMPARE(ide.ok(u"ide_git_branch"_s, {{u"action"_s, textArg(u"switch"_s)}, {u"name"_s, textArg(u"feature"_s)}}),
                 u"Switched to branch 'feature'."_s);
        QCOMPARE(ide.app->currentBranch(), u"feature"_s);
        ide.write(p + u"/feature.txt"_s, u"feature\n"_s);
        QVERIFY(!ide.run(u"ide_git_commit"_s, {{u"message"_s, textArg(u"feature work"_s)}}).isError);
        // The hash is taken while feature is checked out, because HEAD means another commit after
        // the switch. Picking it onto main also brings feature.txt there, which the blame below
        // needs.
        const QString pick = ide.shell(u"cd \"$1\" && git rev-parse HEAD"_s, {p});
        QVERIFY(!ide.run(u"ide_git_branch"_s, {{u"action"_s, textArg(u"switch"_s)}, {u"name"_s, textArg(u"main"_s)}}).isError);
        QVERIFY(ide.ok(u"ide_git_stash"_s, {{u"action"_s, textArg(u"pop"_s)}}).contains(u"main.py"_s));
        QVERIFY(ide.ok(u"ide_git_cherry_pick"_s, {{u"commit"_s, textArg(pick)}}).contains(u"feature work"_s));
        QVERIFY(ide.run(u"ide_git_cherry_pick"_s, {{u"commit"_s, textArg(u"--abort"_s)}}).content.contains(u"Refused"_s));
        // The stash and the switches rewrote main.py under its clean tab: it shows the file as it is now.
        QCOMPARE(ide.app->editor()->tab(p + u"/main.py"_s)->content, u"print('three')\n"_s);
        // A commit while a tab holds unsaved edits says what it left out.
        QVERIFY(!ide.run(u"ide_edit"_s, {{u"old_text"_s, textArg(u"three"_s)}, {u"new_text"_s, textArg(u"four"_s)}}).isError);
        // Three versions of main.py exist now: "two" committed, "three" on disk and "four" in the
        // tab. The commit takes the one on disk and names the file whose tab is ahead of it.
        const QString partial = ide.ok(u"ide_git_commit"_s, {{u"message"_s, textArg(u"the saved part"_s)}});
        QVERIFY2(partial.contains(u"Not in this commit"_s) && partial.contains(p + u"/main.py"_s), qPrintable(partial));
        QCOMPARE(ide.shell(u"cd \"$1\" && git show HEAD:main.py"_s, {p}), u"print('three')"_s);
        // "four" is now on disk but uncommitted. It stays out of the push and gives the later
        // commit "local" something to hold.
        QVERIFY(!ide.run(u"ide_save"_s).isError);
        QVERIFY(ide.ok(u"ide_git_blame"_s, {{u"path"_s, textArg(u"feature.txt"_s)}}).contains(u"Tovimble Agent"_s));
        QCOMPARE(ide.ok(u"ide_git_tag"_s, {{u"action"_s, textArg(u"create"_s)}, {u"name"_s, textArg(u"v1"_s)},
                                            {u"message"_s, textArg(u"release one"_s)}}),
                 u"Created annotated tag 'v1'."_s);
        QCOMPARE(ide.ok(u"ide_git_tag"_s), u"v1"_s);

        // The bare remote in the guest over file://.
        ide.shell(u"git init -q --bare \"$1\""_s, {remote});
        // A URL starting with dashes could be read by git as an option, and this one names a
        // command to run. The check for /tmp/pwned after the push confirms that it never ran.
        QVERIFY(ide.run(u"ide_git_remote"_s, {{u"action"_s, textArg(u"add"_s)}, {u"name"_s, textArg(u"evil"_s)},
                                              {u"url"_s, textArg(u"--upload-pack=touch /tmp/pwned"_s)}})
                    .content.contains(u"Refused"_s));
        QCOMPARE(ide.ok(u"ide_git_remote"_s, {{u"action"_s, textArg(u"add"_s)}, {u"name"_s, textArg(u"origin"_s)},
                                               {u"url"_s, textArg(u"file://"_s + remote)}}),
                 u"Remote 'origin' added."_s);
        QVERIFY(ide.ok(u"ide_git_remote"_s).contains(u"origin\tfile://"_s + remote));
        const ToolResultPayload force = ide.run(u"ide_git_push"_s, {{u"branch"_s, textArg(u"--force"_s)}});
        QVERIFY2(force.isError && force.content.contains(u"Refused"_s), qPrintable(force.content));
        const QString pushed = ide.ok(u"ide_git_push"_s, {{u"set_upstream"_s, ToolValue::boolean(true)}});
        QVERIFY2(pushed.contains(u"main -> main"_s), qPrintable(pushed));
        // Compares hashes on both sides, since the push's own text does not prove which commit the
        // remote's main now points to.
        QCOMPARE(ide.shell(u"git --git-dir=\"$1\" rev-parse main"_s, {remote}), ide.shell(u"cd \"$1\" && git rev-parse HEAD"_s, {p}));
        QCOMPARE(ide.shell(u"[ -e /tmp/pwned ] && echo yes || echo no"_s), u"no"_s);

        // Someone else pushes; the pull brings it in.
        ide.shell(u"git clone -q -b main \"file://$1\" \"$2\" && cd \"$2\" && git -c user.name=Other -c user.email=o@x commit -q "
                  "--allow-empty -m 'from elsewhere' && git push -q origin main"_s,
                  {remote, p + u"-other"_s});
        // Both sides now have a commit the other lacks, so the pull must merge. Without this local
        // one it would only fast-forward, and "Merge made" would not appear. The other clone's
        // commit is empty, so there is nothing to conflict.
        QVERIFY(!ide.run(u"ide_git_commit"_s, {{u"message"_s, textArg(u"local"_s)}}).isError);
        const QString pulled = ide.ok(u"ide_git_pull"_s);
        QVERIFY2(pulled.contains(u"Merge made"_s), qPrintable(pulled));
        QVERIFY(ide.ok(u"ide_git_log"_s).contains(u"from elsewhere"_s));

        // Pull requests: gh is there but signed in to nothing; without it,
        // the manual steps.
        const QString pr = ide.ok(u"ide_git_pr_create"_s, {{u"title"_s, textArg(u"Add feature"_s)},
                                                           {u"base"_s, textArg(u"main"_s)}});
        QVERIFY2(pr.startsWith(u"gh pr create failed: "_s), qPrintable(pr));
        ide.shell(u"mv /usr/bin/gh /usr/bin/gh.hidden"_s);
        // The answer is kept and gh is moved back before it is checked, because a failing QVERIFY2
        // leaves the function at once and would leave gh hidden on the shared guest.
        const QString manual = ide.ok(u"ide_git_pr_create"_s, {{u"title"_s, textArg(u"Add feature"_s)}});
        ide.shell(u"mv /usr/bin/gh.hidden /usr/bin/gh"_s);
        QVERIFY2(manual.startsWith(u"Neither `gh` (GitHub CLI) nor `glab` (GitLab CLI) is installed."_s), qPrintable(manual));
        QVERIFY(manual.contains(u"git push -u origin main\n"_s));

        // Shadow mode runs nothing and says so.
        const QString head = ide.shell(u"cd \"$1\" && git rev-parse HEAD"_s, {p});
        // Shadow mode belongs to the shared guest state, so both simulated calls are made first
        // and the mode is switched off again before the checks, which may return early.
        ide.guest.state().setShadowMode(true);
        const ToolResultPayload simulated = ide.run(u"ide_git_commit"_s, {{u"message"_s, textArg(u"dry"_s)}});
        const ToolResultPayload simulatedPush = ide.run(u"ide_git_push"_s);
        ide.guest.state().setShadowMode(false);
        QVERIFY2(!simulated.isError && simulated.content.startsWith(u"Simulated (shadow mode): would run git add and commit in "_s),
                 qPrintable(simulated.content));
        QVERIFY(simulatedPush.content.startsWith(u"Simulated (shadow mode): would run git push origin"_s));
        // The answers only claim that nothing ran; an unchanged HEAD shows it for the commit.
        QCOMPARE(ide.shell(u"cd \"$1\" && git rev-parse HEAD"_s, {p}), head);

        if (!hadKeyFile)
            ide.shell(u"rm -f \"$1\""_s, {keyFile});
        ide.shell(u"rm -rf \"$1\" \"$2\" \"$3\""_s, {p, remote, p + u"-other"_s});
    }
};

TOVIMBLE_TEST(IDESearchGitGuestTest)
#include "IDESearchGitGuestTest.moc"
