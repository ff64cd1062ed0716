/*
 * Runs edit history, fork rollback, file organizing and shared folders end to end: files change
 * through a LinuxBridge into a running guest, and the results are read back from that guest as
 * well as from the objects under test. A recorded edit takes three steps in order: read the old
 * content, write the new one, then hand both to EditSnapshotCapture, which stores a row for the
 * conversation last given to followConversation. The rollback tests then undo one fork's rows and
 * compare the guest's files with the report. All tests share one temporary directory for host
 * state, so database names differ and guest paths carry a random suffix.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "storage/PrivacyRegistry.h"
#include "branching/BranchTrackerService.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "preview/office/SpreadsheetTool.h"
#include "viz/VisualizationTool.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/ChatAutoSaver.h"
#include "workspace/ConversationRemnants.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/ForkRollback.h"
#include "workspace/WorkspaceFolderManager.h"
#include "workspace/WorkspaceOrganizer.h"
#include "workspace/WorkspaceTool.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Adds the first eight characters of a random UUID, because several tests leave their files in the
// guest and a fixed name could meet the remains of an earlier run.
QString unique(const QString& stem)
{
    return stem + uuidText(QUuid::createUuid()).left(8);
}

void writeHostFile(const QString& path, const QByteArray& bytes)
{
    // QVERIFY returns from this helper only. If the file cannot be opened the test is marked as
    // failed, but the calling test function runs on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Paths travel as arguments and are used as "$1" in the script, so names with spaces or quotes
// need no escaping. Only the trimmed output comes back, which is why scripts that test a condition
// echo a word such as "there" or "gone".
QString guestRun(LinuxBridge& bridge, const QString& script, const QStringList& arguments)
{
    return awaitTask(bridge.exec(script, arguments, 30)).output.trimmed();
}

// A file written by an agent's tool, its edit recorded as the tool does.
void writeAsAgent(EditSnapshotCapture& capture, LinuxBridge& bridge, const QString& path, const QString& text)
{
    // Has to be read before the write below, which destroys the old text. Whether a text came back
    // decides between "write" and "create", and the same value becomes the row's earlier content,
    // which a revert or rollback puts back.
    const std::optional<QString> before = awaitTask(capture.readCurrentContent(path));
    awaitTask(bridge.writeFile(path, text));
    // Comes after the write on purpose: awaitTask lets a failed task's exception through, so a
    // write that failed leaves no row claiming it happened.
    capture.captureEdit({path, before ? u"write"_s : u"create"_s, u"files_write"_s, u"files"_s, before, text, {},
                         std::nullopt, std::nullopt});
}

} // namespace

// The edit history, the organizer, its tool and the shared folders against
// the real guest and a real agent database file.
class WorkspaceFilesGuestTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Two agent writes and a revert: the file is back byte for byte and the
    // history lists the three edits newest first with their diffs.
    void writesAndARevertKeepTheirHistory()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        PrivacyRegistry privacy;
        // The test, the capture and the history view share this one store, so rows recorded
        // through the capture are the ones the view lists and the assertions query.
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(u"agent.db"_s)), privacy);
        EditSnapshotCapture capture(store, &bridge, privacy);
        VMHistoryApp history(store, &capture, &bridge, &guest->state());
        // No parent conversation is given, so the edits belong to the main line and not to a
        // fork's branch. The last argument marks a conversation as incognito, and here it is off.
        capture.followConversation(QUuid::createUuid(), std::nullopt, false);

        const QString path = u"/root/"_s + unique(u"history-"_s) + u".txt"_s;
        // The texts mix CRLF and LF line ends, non-ASCII characters and a missing final line
        // break, so any normalizing on the way to the guest, into the database or back shows up as
        // a difference.
        const QString first = u"line one\r\nzwei — ü\nthree"_s;  // no final line break
        const QString second = u"line one\r\nzwei — ü\ninserted\nthree\n"_s;
        // Same sequence as writeAsAgent with the path fixed. The first call finds no file and
        // records a "create", the second finds one and records a "write".
        auto agentWrite = [&](const QString& text) {
            const std::optional<QString> before = awaitTask(capture.readCurrentContent(path));
            awaitTask(bridge.writeFile(path, text));
            capture.captureEdit({path, before ? u"write"_s : u"create"_s, u"files_write"_s, u"files"_s, before, text,
                                 {}, std::nullopt, std::nullopt});
        };
        agentWrite(first);
        agentWrite(second);
        // The store records off this thread: the list follows once both landed.
        QVERIFY(waitUntil([&] { return history.count() == 2; }, "the history to list both writes"));
        // The list is newest first, so this is the second write. Reverting it must bring back the
        // first text, not remove the file.
        const QString secondID = history.snapshots().first().id;
        // The expected paths drop the six characters of "/root/". The old text has three lines and
        // the new one four, hence "-1,3 +1,4". The line "three" appears as removed and added again
        // because it gained a line break, and the "\r" of the first line is kept in the diff.
        QCOMPARE(history.snapshots().first().unifiedDiff(),
                 u"--- a/"_s + path.mid(6) + u"\n+++ b/"_s + path.mid(6)
                     + u"\n@@ -1,3 +1,4 @@\n line one\r\n zwei — ü\n-three\n\\ No newline at end of file\n+inserted\n+three"_s);

        QSignalSpy reverted(&history, &VMHistoryApp::revertStateChanged);
        history.revert(secondID, true);
        // The revert runs on after the call returns, so the test waits for both its end and its
        // own row: two writes plus the revert make three.
        QTRY_VERIFY_WITH_TIMEOUT(!history.isReverting() && history.count() == 3, 60000);
        QCOMPARE(history.revertError(), QString());
        QCOMPARE(awaitTask(bridge.readFile(path)).toUtf8(), first.toUtf8());
        const QList<EditSnapshot> rows = history.snapshots();
        QCOMPARE(rows.at(0).operation, u"revert"_s);
        // A revert is recorded as an edit of its own, with the replaced text as the earlier
        // content and the restored text as the later one. The row being undone stays in the
        // history.
        QCOMPARE(rows.at(0).contentBefore, second);
        QCOMPARE(rows.at(0).contentAfter, first);
        // The metadata carries the id of the edit that was undone, which ties the revert's row to
        // it.
        QVERIFY(rows.at(0).metadata.contains(secondID));
        QCOMPARE(rows.at(1).operation, u"write"_s);
        QCOMPARE(rows.at(2).operation, u"create"_s);
        // Sequence numbers must fall strictly down the list, so each later edit has a higher one
        // than the edit before it.
        QVERIFY(rows.at(0).sequenceNum > rows.at(1).sequenceNum && rows.at(1).sequenceNum > rows.at(2).sequenceNum);
        QCOMPARE(history.rows()->count(), 3);

        // An edit while an incognito conversation is open leaves no row.
        capture.followConversation(QUuid::createUuid(), std::nullopt, true);
        agentWrite(u"secret\n"_s);
        // The limit of 10 leaves room for a fourth row, so a count of 3 shows that nothing was
        // added and not that the query cut the list short.
        QCOMPARE(store->history(path, 10).size(), 3);

        // A revert that cannot write says why in the view.
        EditSnapshot folder = rows.at(2);
        // A copied row gets an id of its own so that it can be reverted separately. It points at a
        // directory and has earlier content, so reverting it means writing text to "/root", which
        // must fail.
        folder.id = uuidText(QUuid::createUuid());
        folder.filePath = u"/root"_s;
        folder.contentBefore = u"x"_s;
        store->record(folder);
        // The row was put straight into the store, so the view is loaded again before it is asked
        // to revert that id.
        awaitTask(history.loadSnapshots());
        history.revert(folder.id, true);
        QTRY_VERIFY_WITH_TIMEOUT(history.revertError().startsWith(u"Could not revert: "_s), 60000);
        QVERIFY(!history.isReverting());
        // For a row whose content was too large to keep, revertToSnapshot throws to its caller,
        // whereas revert above reports through revertError.
        EditSnapshot tooLarge = rows.at(1);
        tooLarge.contentTooLarge = true;
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(history.revertToSnapshot(tooLarge, true)));
        // The file still holds the text of the incognito edit, so neither of the failed reverts
        // touched it.
        QCOMPARE(awaitTask(bridge.readFile(path)).toUtf8(), u"secret\n"_s.toUtf8());
    }

    // Discarding a fork puts back what it edited, byte for byte: a file it
    // changed twice gets its content from before the first change, a file
    // it created goes; a file someone changed since is left and reported,
    // and only its history stays.
    void aForksEditsAreRolledBack()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(u"fork.db"_s)), privacy);
        EditSnapshotCapture capture(store, &bridge, privacy);
        const QUuid fork = QUuid::createUuid();
        // Giving a parent makes this conversation a fork. Its edits are then filed under a branch
        // named by the fork's own id, which the next check confirms and rollBackBranch later asks
        // for.
        capture.followConversation(fork, QUuid::createUuid(), false);
        QCOMPARE(capture.currentBranch(), uuidText(fork));

        // The folder is not created beforehand: the writes below count on the bridge to make
        // missing parent folders.
        const QString folder = u"/root/"_s + unique(u"fork-"_s);
        const QString edited = folder + u"/edited.txt"_s;
        const QString created = folder + u"/created.txt"_s;
        const QString touched = folder + u"/touched.txt"_s;
        const QString original = u"first line\r\nzwei — ü\n"_s;
        // Written directly through the bridge, so no row exists for this content. The rollback can
        // only get it from the earlier text stored with the fork's first edit.
        awaitTask(bridge.writeFile(edited, original));
        awaitTask(bridge.writeFile(touched, u"before"_s));
        auto agentWrite = [&](const QString& path, const QString& text) { writeAsAgent(capture, bridge, path, text); };
        agentWrite(edited, u"fork one"_s);
        // This second row has "fork one" as its earlier text. The rollback therefore has to go
        // back to the oldest row for the path, or it would leave the fork's own intermediate text
        // in the file.
        agentWrite(edited, u"fork two"_s);
        agentWrite(created, u"new"_s);
        agentWrite(touched, u"fork"_s);
        // The guest now holds "someone else" while the fork's last row says "fork". That mismatch
        // is what has to stop the rollback from overwriting the file.
        awaitTask(bridge.writeFile(touched, u"someone else"_s));  // after the fork's edit

        const ForkRollbackReport report = awaitTask(rollBackBranch(*store, bridge, uuidText(fork)));
        QCOMPARE(report.restored, QStringList{edited});
        QCOMPARE(report.removed, QStringList{created});
        QCOMPARE(report.conflicts, QStringList{touched});
        // A conflict is an outcome of its own and does not count as a failure, yet problemText
        // still has to name the file.
        QVERIFY(report.failed.isEmpty());
        QVERIFY(report.problemText().contains(touched));
        QCOMPARE(awaitTask(bridge.readFile(edited)), original);
        QCOMPARE(guestRun(bridge, u"[ -e \"$1\" ] && echo there || echo gone"_s, {created}), u"gone"_s);
        QCOMPARE(awaitTask(bridge.readFile(touched)), u"someone else"_s);
        // Rows of files that were restored or removed leave the store, while the row of the
        // conflicting file stays so that its history can still be looked up.
        const QList<EditSnapshot> left = store->branchSnapshots(uuidText(fork));
        QCOMPARE(left.size(), 1);
        QCOMPARE(left.first().filePath, touched);
    }

    // When the fork's own edits fill the history's bound, its oldest go
    // and its newest is kept: the discard puts that one back, and leaves a
    // file whose first edits went as it is, named, rather than give it
    // back what it held between the fork's edits.
    void aDiscardLeavesWhatTheFullHistoryLost()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(unique(u"bound-"_s) + u".db"_s)), privacy);
        // The first limit is far above what these short texts need, so only the second one takes
        // effect: three rows.
        store->setLimits({qint64(1) << 30, 3});
        EditSnapshotCapture capture(store, &bridge, privacy);
        const QUuid fork = QUuid::createUuid();
        capture.followConversation(fork, QUuid::createUuid(), false);
        const QString folder = u"/root/"_s + unique(u"bound-"_s);
        const QString twice = folder + u"/twice.txt"_s;
        const QString once = folder + u"/once.txt"_s;
        const QString newest = folder + u"/newest.txt"_s;
        for (const QString& path : {twice, once, newest})
            awaitTask(bridge.writeFile(path, u"before the fork"_s));
        auto agentWrite = [&](const QString& path, const QString& text) { writeAsAgent(capture, bridge, path, text); };
        // Four edits meet a bound of three. What remains is the second edit of twice.txt and the
        // single edits of once.txt and newest.txt.
        agentWrite(twice, u"fork one"_s);
        agentWrite(twice, u"fork two"_s);
        agentWrite(once, u"fork"_s);
        agentWrite(newest, u"fork"_s);  // past the bound: twice's first edit goes
        QCOMPARE(store->branchSnapshots(uuidText(fork)).size(), 3);

        const ForkRollbackReport report = awaitTask(rollBackBranch(*store, bridge, uuidText(fork)));
        // Lists are compared in order, so the files are expected in the order in which the fork
        // edited them.
        QCOMPARE(report.restored, (QStringList{once, newest}));
        // The row left for this file has "fork one" as its earlier text, which is not what the
        // file held before the fork. Restoring it would look like success with the wrong content,
        // so the path is reported as unknown.
        QCOMPARE(report.unknown, QStringList{twice});
        QVERIFY(report.failed.isEmpty());
        QCOMPARE(awaitTask(bridge.readFile(newest)), u"before the fork"_s);
        QCOMPARE(awaitTask(bridge.readFile(once)), u"before the fork"_s);
        // The file keeps the fork's last text, because no row still tells what came before the
        // fork.
        QCOMPARE(awaitTask(bridge.readFile(twice)), u"fork two"_s);
        QVERIFY(report.problemText().contains(u"unknown: "_s + twice));
    }

    // A discarded fork takes along the charts and workbooks its tools drew
    // and its transcript in the Chats folder; what the person reverted in
    // the History window while it was open stays reverted, and a fork's
    // edit the person already reverted counts as put back.
    void aDiscardTakesTheForksOutputsAndKeepsThePersonsReverts()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QTemporaryDir settingsDir;
        KeychainHelper keychain(u"com.tovimble.app.test.forkoutputs"_s);
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        // The organizer and the auto saver take their folders from this setting, so a fresh root
        // keeps their output apart from other tests.
        const QString root = u"/root/"_s + unique(u"ws-"_s);
        settings.editSettings([&](TovimbleSettings& s) { s.workspaceRoot = root; });
        auto organizer = std::make_shared<WorkspaceOrganizer>(&bridge, &settings);
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(unique(u"outputs-"_s) + u".db"_s)), privacy);
        EditSnapshotCapture capture(store, &bridge, privacy);
        VMHistoryApp history(store, &capture, &bridge, &guest->state());
        auto agentWrite = [&](const QString& path, const QString& text) { writeAsAgent(capture, bridge, path, text); };
        // Asks the guest's shell, so the answer does not depend on what the bridge or the store
        // believes about the path.
        auto exists = [&](const QString& path) {
            return guestRun(bridge, u"[ -e \"$1\" ] && echo there || echo gone"_s, {path}) == u"there"_s;
        };

        // On the main line: an agent's edit the person will take back.
        capture.followConversation(QUuid::createUuid(), std::nullopt, false);
        const QString mainFile = root + u"/main.txt"_s;
        agentWrite(mainFile, u"main before"_s);
        agentWrite(mainFile, u"main after"_s);
        // A limit of 1 gives the newest row, the change from "main before" to "main after". Its id
        // is kept because the capture follows another conversation by the time it is reverted.
        const QString mainEdit = store->history(mainFile, 1).first().id;

        Conversation fork = Conversation::make();
        fork.title = u"Charts, other way"_s;
        // The parent id is what makes the conversation a fork. The same object later goes to the
        // auto saver and to the cleanup, so its id has to match the branch the edits are filed
        // under.
        fork.parentID = QUuid::createUuid();
        fork.messages.append(AssistantMessage::make(MessageRole::user, u"Draw it"_s));
        capture.followConversation(fork.id, fork.parentID, false);
        const QString forkFile = root + u"/fork.txt"_s;
        // Written without the capture, so this is the state from before the fork, known to the
        // store only through the agent's edit that follows.
        awaitTask(bridge.writeFile(forkFile, u"fork file before"_s));
        agentWrite(forkFile, u"fork wrote this"_s);

        // The fork's tools draw a chart and a workbook.
        auto charts = std::make_shared<VisualizationTool>(organizer);
        // The tool needs the capture before it runs. Without it the chart would have no row on the
        // fork's branch and the rollback would not know that the file exists.
        charts->setSnapshotCapture(&capture);
        const ToolResultPayload chart = awaitTask(
            charts->execute(ToolCall{u"c1"_s, u"viz_bar_chart"_s,
                                     {{u"data"_s, ToolValue::string(uR"({"title":"Sales","series":[{"name":"Q1","points":[{"x":"North","y":1}]}]})"_s)}}},
                            CancelToken()),
            kGuestBootLimitMs);
        QVERIFY2(!chart.isError, qPrintable(chart.content));
        // The first line of the tool's answer is the guest path of the chart, which is not known
        // beforehand.
        const QString chartPath = chart.content.section(u'\n', 0, 0);
        SpreadsheetTool sheets(organizer, &bridge);
        sheets.setSnapshotCapture(&capture);
        const ToolResultPayload workbook = awaitTask(
            sheets.execute(ToolCall{u"c2"_s, u"spreadsheet_create"_s,
                                    {{u"data"_s, ToolValue::string(uR"({"filename":"plan.xlsx","sheets":[{"name":"A","headers":["x"],"rows":[[1]]}]})"_s)}}},
                           CancelToken()),
            kGuestBootLimitMs);
        QVERIFY2(!workbook.isError, qPrintable(workbook.content));
        // One call leaves two files, the workbook and a ".meta.json" beside it. Both have to be
        // recorded, or a discard would leave one of them behind.
        const QString workbookPath = root + u"/Documents/plan.xlsx"_s;
        QVERIFY(exists(chartPath) && exists(workbookPath) && exists(workbookPath + u".meta.json"_s));

        // Its transcript, kept in the Chats folder.
        ChatAutoSaver saver(organizer, &settings, privacy);
        awaitTask(saver.save(fork));
        // Saving leaves two files as well: a transcript whose name the saver derives from the
        // conversation, and a JSON copy named by the conversation's id in a hidden folder.
        const QString transcript = root + u"/Chats/"_s + saver.filename(fork);
        const QString copy = root + u"/Chats/.json/"_s + uuidText(fork.id) + u".json"_s;
        QVERIFY(exists(transcript) && exists(copy));

        // The person reverts, in the History window, the main line's edit
        // and the fork's own.
        awaitTask(history.loadSnapshots());
        history.revert(mainEdit, true);
        // The first revert has to end before the next one starts, and the error is checked in
        // between so that a failure points at the right file.
        QTRY_VERIFY_WITH_TIMEOUT(!history.isReverting(), 60000);
        QCOMPARE(history.revertError(), QString());
        history.revert(store->history(forkFile, 1).first().id, true);
        QTRY_VERIFY_WITH_TIMEOUT(!history.isReverting(), 60000);
        QCOMPARE(history.revertError(), QString());
        QCOMPARE(awaitTask(bridge.readFile(forkFile)), u"fork file before"_s);
        // The newest row of each file must be the revert. It carries no branch although the
        // capture still follows the fork, and this keeps the rollback from treating the person's
        // reverts as the fork's edits.
        for (const EditSnapshot& reverted : store->history(mainFile, 1) + store->history(forkFile, 1)) {
            QCOMPARE(reverted.operation, u"revert"_s);
            QCOMPARE(reverted.branch, std::nullopt);  // the person's, not the fork's
        }

        // Only rows on the fork's branch are undone: the chart, the workbook, its metadata and the
        // edit of fork.txt. That last file already holds its earlier text again, so it counts as
        // restored and not as a conflict.
        const ForkRollbackReport report = awaitTask(rollBackBranch(*store, bridge, uuidText(fork.id)));
        QTemporaryDir remnantsState;
        ConversationRemnants remnants(&bridge, remnantsState.filePath(u"remnants.json"_s));
        // The transcript has no part in the rollback report; its removal goes through this object.
        // The saver is attached before remove so that it learns about the removal and does not
        // write the transcript again later.
        remnants.setAutoSaver(&saver);
        awaitTask(remnants.remove(fork.id, fork));
        QVERIFY2(report.isComplete(), qPrintable(report.problemText()));
        // Compared as sets because the order in which the files are removed does not matter here.
        QCOMPARE(QSet<QString>(report.removed.cbegin(), report.removed.cend()),
                 (QSet<QString>{chartPath, workbookPath, workbookPath + u".meta.json"_s}));
        QCOMPARE(report.restored, QStringList{forkFile});
        for (const QString& gone : {chartPath, workbookPath, workbookPath + u".meta.json"_s, transcript, copy})
            QVERIFY2(!exists(gone), qPrintable(gone));
        QCOMPARE(awaitTask(bridge.readFile(forkFile)), u"fork file before"_s);
        QCOMPARE(awaitTask(bridge.readFile(mainFile)), u"main before"_s);
        QVERIFY(store->branchSnapshots(uuidText(fork.id)).isEmpty());
        // Forgotten, it is never written again.
        awaitTask(saver.save(fork));
        QVERIFY(!exists(transcript));
    }

    // A staged file someone changed after the fork drew it stays, named.
    void aChangedChartStaysAfterADiscard()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(unique(u"staged-"_s) + u".db"_s)), privacy);
        EditSnapshotCapture capture(store, &bridge, privacy);
        const QUuid fork = QUuid::createUuid();
        const QString path = u"/root/"_s + unique(u"staged-"_s) + u"/chart.png"_s;
        const QByteArray png("\x89PNG\r\n\x1a\n not really", 20);
        awaitTask(bridge.writeFile(path, QString::fromLatin1(png)));
        // Nothing is recorded on the main line.
        capture.followConversation(QUuid::createUuid(), std::nullopt, false);
        // Returns whether a row was recorded. The same call gives false here and true two lines
        // further down, and only the followed conversation differs.
        QVERIFY(!capture.captureStagedFile(path, png, u"viz_bar_chart"_s, u"visualizations"_s, true));
        capture.followConversation(fork, QUuid::createUuid(), false);
        QVERIFY(capture.captureStagedFile(path, png, u"viz_bar_chart"_s, u"visualizations"_s, true));
        // The file no longer matches the bytes handed over as staged, so the rollback must leave
        // it and report a conflict.
        awaitTask(bridge.writeFile(path, u"drawn over"_s));

        const ForkRollbackReport report = awaitTask(rollBackBranch(*store, bridge, uuidText(fork)));
        QCOMPARE(report.conflicts, QStringList{path});
        QCOMPARE(awaitTask(bridge.readFile(path)), u"drawn over"_s);
    }

    // Only a file known to be new goes with the fork: one that could not be
    // read before the fork overwrote it (not UTF-8 here) is recorded with
    // its earlier state unknown, left alone on discard and named.
    void aDiscardDeletesOnlyWhatTheForkKnewItCreated_data()
    {
        // Each row prepares the file in one way before the fork writes "fork" to it, and names the
        // one report list in which the path must end up.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("new file") << u"new"_s << u"removed"_s;
        QTest::newRow("unreadable before the overwrite") << u"unreadable"_s << u"unknown"_s;
        QTest::newRow("readable before the overwrite") << u"readable"_s << u"restored"_s;
    }
    void aDiscardDeletesOnlyWhatTheForkKnewItCreated()
    {
        QFETCH(QString, kind);
        QFETCH(QString, outcome);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(
            std::make_shared<AgentDatabase>(QDir(m_dir.path()).filePath(unique(u"unknown-"_s) + u".db"_s)), privacy);
        EditSnapshotCapture capture(store, &bridge, privacy);
        const QUuid fork = QUuid::createUuid();
        capture.followConversation(fork, QUuid::createUuid(), false);
        const QString path = u"/root/"_s + unique(u"fork-"_s) + u"/file.txt"_s;
        if (kind == u"unreadable"_s)
            guestRun(bridge, u"mkdir -p \"${1%/*}\" && printf 'keep\\377\\376me' > \"$1\""_s, {path});
        else if (kind == u"readable"_s)
            awaitTask(bridge.writeFile(path, u"keep me"_s));
        const std::optional<QString> before = awaitTask(capture.readCurrentContent(path));
        awaitTask(bridge.writeFile(path, u"fork"_s));
        capture.captureEdit({path, before ? u"write"_s : u"create"_s, u"files_write"_s, u"files"_s, before, u"fork"_s,
                             {}, std::nullopt, std::nullopt});
        const EditSnapshot recorded = store->branchSnapshots(uuidText(fork)).first();
        // Only the file that did not exist counts as a "create". Recording the unreadable one that
        // way would make the rollback delete a file that was there before the fork.
        QCOMPARE(recorded.operation, kind == u"new"_s ? u"create"_s : u"write"_s);
        QCOMPARE(EditSnapshotCapture::isBeforeUnknown(recorded), kind == u"unreadable"_s);

        const ForkRollbackReport report = awaitTask(rollBackBranch(*store, bridge, uuidText(fork)));
        QVERIFY(report.failed.isEmpty());
        // The three lists are checked for every kind, so the path must appear in the expected one
        // and be absent from the other two.
        QCOMPARE(report.removed, outcome == u"removed"_s ? QStringList{path} : QStringList());
        QCOMPARE(report.unknown, outcome == u"unknown"_s ? QStringList{path} : QStringList());
        QCOMPARE(report.restored, outcome == u"restored"_s ? QStringList{path} : QStringList());
        const QString now = guestRun(bridge, u"[ -e \"$1\" ] && cat -- \"$1\" || echo gone"_s, {path});
        if (outcome == u"removed"_s)
            QCOMPARE(now, u"gone"_s);
        else if (outcome == u"unknown"_s) {
            QCOMPARE(now, u"fork"_s);  // left as it is, and named
            QVERIFY(report.problemText().contains(u"unknown: "_s + path));
            // The row of a file left with an unknown earlier state is kept, as it is for a
            // conflict.
            QCOMPARE(store->branchSnapshots(uuidText(fork)).size(), 1);
        } else
            QCOMPARE(now, u"keep me"_s);
    }

    // The fork's removal of a file it created takes a plain file only: a
    // folder or a link that took the file's place stays, with what it holds.
    void deletingAFileLeavesEverythingElse_data()
    {
        // A shell fragment that creates the item at "$1". It is appended to a command that first
        // makes the parent folder.
        QTest::addColumn<QString>("make");
        QTest::addColumn<bool>("removed");
        QTest::newRow("plain file") << u"printf x > \"$1\""_s << true;
        QTest::newRow("folder with a file") << u"mkdir -p \"$1\" && printf x > \"$1/inner\""_s << false;
        QTest::newRow("link to a file") << u"printf x > \"$1.target\" && ln -s \"$1.target\" \"$1\""_s << false;
        QTest::newRow("link to a folder") << u"mkdir -p \"$1.dir\" && ln -s \"$1.dir\" \"$1\""_s << false;
    }
    void deletingAFileLeavesEverythingElse()
    {
        QFETCH(QString, make);
        QFETCH(bool, removed);
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const QString folder = u"/root/"_s + unique(u"delete-"_s);
        const QString path = folder + u"/item"_s;
        guestRun(bridge, u"mkdir -p \"${1%/*}\" && "_s + make, {path});
        if (removed) {
            awaitTask(bridge.deleteFile(path));
        } else {
            // The refusal has to arrive as a LinuxBridgeError and not as a silent return, or a
            // caller would take the file for deleted.
            QVERIFY_THROWS_EXCEPTION(LinuxBridgeError, awaitTask(bridge.deleteFile(path)));
        }
        // "-e" follows links, so "-L" is added to see a link whose target is gone. The shell reads
        // these operators from left to right: if either test holds it prints "there", otherwise
        // "gone".
        QCOMPARE(guestRun(bridge, u"[ -e \"$1\" ] || [ -L \"$1\" ] && echo there || echo gone"_s, {path}),
                 removed ? u"gone"_s : u"there"_s);
        // Each of the refused cases leaves three lines: the folder, the item, and the file inside
        // it or the link's target. More than two therefore shows that the contents or the target
        // survived too.
        if (!removed)
            QCOMPARE(guestRun(bridge, u"find \"$1\" | wc -l"_s, {folder}).toInt() > 2, true);
        guestRun(bridge, u"rm -rf -- \"$1\""_s, {folder});
    }

    // The agent's writes to a shared folder land on its conversation's
    // branch copy, survive a restart of the tracker, stay out of another
    // conversation's view, and are gone once the branch is discarded.
    void sharedFolderWritesStayOnTheConversationsBranch()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        // Both trackers use this file, and it is the only thing that carries the branch from the
        // first to the second.
        const QString stateFile = QDir(m_dir.path()).filePath(u"branches.json"_s);
        const QUuid conversation = QUuid::createUuid();
        const QString path = u"/mnt/workspace/"_s + unique(u"shared-"_s) + u"/notes.txt"_s;
        QString branchCopy;
        {
            // The inner scope destroys this tracker, so the second one has to rebuild its state
            // from the file, as after a restart.
            BranchTrackerService tracker(stateFile);
            tracker.setCurrentConversation(conversation);
            bridge.setBranchTracker(&tracker);
            awaitTask(bridge.writeFile(path, u"agent's text"_s));
            QCOMPARE(awaitTask(bridge.readFile(path)), u"agent's text"_s);
            // Copied out while the tracker still exists, because the guest is asked about this
            // path after the scope has ended.
            branchCopy = *tracker.branchCopyPath(path);
            QCOMPARE(toString(tracker.file(path)->operation), u"created"_s);
        }
        // The shared copy itself was never written.
        QCOMPARE(guestRun(bridge, u"[ -e \"$1\" ] && echo there || echo gone"_s, {path}), u"gone"_s);
        // A command run in the guest sees the real paths without the tracker's redirection. That
        // makes it possible to tell the shared path, which is missing, from the branch copy, which
        // holds the text.
        QCOMPARE(guestRun(bridge, u"cat -- \"$1\""_s, {branchCopy}), u"agent's text"_s);

        BranchTrackerService tracker(stateFile);
        bridge.setBranchTracker(&tracker);
        tracker.setCurrentConversation(conversation);
        QCOMPARE(awaitTask(bridge.readFile(path)), u"agent's text"_s);
        tracker.setCurrentConversation(QUuid::createUuid());
        // The other conversation has no branch copy and the shared file was never made, so the
        // read has nothing to fall back on and throws.
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(bridge.readFile(path)));
        tracker.setCurrentConversation(conversation);
        tracker.discardConversation(conversation);
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(bridge.readFile(path)));
        // The bridge keeps a plain pointer and lives longer than this local tracker, so the
        // pointer is cleared before the tracker is destroyed.
        bridge.setBranchTracker(nullptr);
    }

    // Sorts a folder with one file of each sort, a hidden file and a name that is already taken,
    // then checks the tool's answers, staging by name and the fallback root. The steps build on
    // each other: later file counts and free names depend on what the earlier ones left.
    void organizeFilesByKindWithoutOverwriting()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QTemporaryDir settingsDir;
        KeychainHelper keychain(u"com.tovimble.app.test.organizer"_s);
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        const QString root = u"/root/"_s + unique(u"ws-"_s);
        settings.editSettings([&](TovimbleSettings& s) { s.workspaceRoot = root; });
        auto organizer = std::make_shared<WorkspaceOrganizer>(&bridge, &settings);
        WorkspaceTool tool(organizer);

        // The space and the apostrophe break any guest command that pastes the path in without
        // proper quoting.
        const QString loose = u"/root/"_s + unique(u"loose it's-"_s);
        guestRun(bridge,
                 u"mkdir -p \"$1\" \"$2/Documents\" && cd \"$1\" && echo pdf > report.pdf && echo png > photo.png && "
                 "echo py > main.py && echo mk > Makefile && echo hidden > .env && echo old > \"$2/Documents/report.pdf\""_s,
                 {loose, root});

        // Outside the allowed folders: refused, and nothing moves.
        for (const QString& bad : {u"/etc"_s, u"/root/../etc"_s, u"etc"_s, u"/usr/bin"_s}) {
            const ToolResultPayload refused =
                awaitTask(tool.execute(ToolCall{u"c1"_s, u"workspace_organize"_s, {{u"root"_s, ToolValue::string(bad)}}}, {}));
            QVERIFY2(refused.isError, qPrintable(bad));
            QVERIFY2(refused.content.contains(u"Refused to organize"_s), qPrintable(refused.content));
        }
        QCOMPARE(guestRun(bridge, u"test -f /etc/hostname && echo kept"_s, {}), u"kept"_s);

        const WorkspaceOrganizeSummary summary = awaitTask(organizer->organize(loose), 120000);
        QCOMPARE(summary.errors, QStringList());
        // Five entries were made in the folder, but the hidden ".env" is neither moved nor counted
        // as considered, which leaves four.
        QCOMPARE(summary.moves.size(), 4);
        QStringList targets;
        // Cuts off the root and the slash after it, so the targets can be compared although the
        // root's name is random.
        for (const WorkspaceOrganizeSummary::Move& move : summary.moves)
            targets.append(move.to.mid(root.size() + 1));
        targets.sort();
        // A file without an extension goes to Documents. The name report.pdf is taken there, so
        // the new one gets a number before its extension, and the two reads below show that the
        // older file kept its content.
        QCOMPARE(targets, (QStringList{u"Code/main.py"_s, u"Documents/Makefile"_s, u"Documents/report 1.pdf"_s,
                                       u"Images/photo.png"_s}));
        QCOMPARE(awaitTask(bridge.readFile(root + u"/Documents/report.pdf"_s)), u"old\n"_s);
        QCOMPARE(awaitTask(bridge.readFile(root + u"/Documents/report 1.pdf"_s)), u"pdf\n"_s);
        QCOMPARE(guestRun(bridge, u"ls -A \"$1\""_s, {loose}), u".env"_s);
        QVERIFY(summary.text().startsWith(u"Organized 4 file(s) out of 4 considered.\n\nMoved:\n  \u2022 "_s));

        // Sweeping the root itself moves nothing.
        const ToolResultPayload again =
            awaitTask(tool.execute(ToolCall{u"c2"_s, u"workspace_organize"_s, {{u"root"_s, ToolValue::string(u" "_s + root + u"\n"_s)}}}, {}), 60000);
        QVERIFY(!again.isError);
        QCOMPARE(again.content, u"Organized 0 file(s) out of 0 considered."_s);

        const ToolResultPayload info = awaitTask(tool.execute(ToolCall{u"c3"_s, u"workspace_info"_s, {}}, {}), 60000);
        QVERIFY(!info.isError);
        QVERIFY2(info.content.startsWith(u"Workspace root: "_s + root + u"\n\n\u2022 Chats ("_s), qPrintable(info.content));
        // The three files are the old report.pdf, the moved "report 1.pdf" and the Makefile.
        QVERIFY(info.content.contains(u"\u2022 Documents ("_s + root + u"/Documents): 3 file(s)"_s));

        // Staging keeps an existing file unless asked to replace it.
        const QString a = awaitTask(organizer->stageText(WorkspaceKind::document, u"notes.md"_s, u"1"_s));
        const QString b = awaitTask(organizer->stageText(WorkspaceKind::document, u"notes.md"_s, u"2"_s));
        const QString c = awaitTask(organizer->stageText(WorkspaceKind::document, u"notes.md"_s, u"3"_s, StageMode::replace));
        QCOMPARE(a, root + u"/Documents/notes.md"_s);
        QCOMPARE(b, root + u"/Documents/notes 1.md"_s);
        QCOMPARE(c, a);
        QCOMPARE(awaitTask(bridge.readFile(a)), u"3"_s);
        QCOMPARE(awaitTask(bridge.readFile(b)), u"2"_s);
        // With notes.md and "notes 1.md" both present, the next free name is "notes 2.md".
        const auto [kind, destination] = awaitTask(organizer->destinationPath(u"notes.md"_s));
        QVERIFY(kind == WorkspaceKind::document);
        QCOMPARE(destination, root + u"/Documents/notes 2.md"_s);
        // A folder that does not exist counts as empty and raises no error.
        QCOMPARE(awaitTask(organizer->fileCount(root + u"/nowhere"_s)), 0);

        // A refused root falls back to the default instead of reaching a
        // guest command.
        settings.editSettings([](TovimbleSettings& s) { s.workspaceRoot = u"/root/x'; rm -rf /"_s; });
        // The organizer was built before this change and still gives the new answer, so the root
        // is worked out from the settings when it is asked for.
        QCOMPARE(organizer->workspaceRoot(), u"/root/Workspace"_s);
    }

    // A folder of the person's: the first 500 small files are copied, the
    // link out of it and the large file are skipped and reported; removing
    // it removes the copy, and the list is saved at each change.
    // Two stagings of one name at once both took the same free name and one
    // text was lost: each claims its name in the guest step that finds it.
    void stagingsOfOneNameAtOnceKeepEveryText()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QTemporaryDir settingsDir;
        KeychainHelper keychain(u"com.tovimble.app.test.staging"_s);
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        const QString root = u"/root/"_s + unique(u"stage-"_s);
        settings.editSettings([&](TovimbleSettings& s) { s.workspaceRoot = root; });
        auto organizer = std::make_shared<WorkspaceOrganizer>(&bridge, &settings);
        // The tasks are collected without waiting for any of them. A QCoro task starts running
        // when it is called, so all four are under way together and compete for the same name.
        std::vector<QCoro::Task<QString>> stagings;
        for (int i = 0; i < 4; ++i)
            stagings.push_back(organizer->stageText(WorkspaceKind::document, u"notes.txt"_s, u"text %1\n"_s.arg(i)));
        QStringList paths;
        // A task can only be moved, hence the std::move. Waiting for them one after another does
        // not serialize them, since they have already started.
        for (QCoro::Task<QString>& staging : stagings)
            paths.append(awaitTask(std::move(staging), 60000));
        QStringList names;
        QStringList texts;
        for (const QString& path : paths) {
            names.append(path.mid(path.lastIndexOf(u'/') + 1));
            texts.append(awaitTask(bridge.readFile(path)));
        }
        // Which text gets which name depends on timing, so both lists are sorted and compared
        // separately. Four different names and four different texts show that nothing was
        // overwritten.
        names.sort();
        texts.sort();
        QCOMPARE(names, (QStringList{u"notes 1.txt"_s, u"notes 2.txt"_s, u"notes 3.txt"_s, u"notes.txt"_s}));
        QCOMPARE(texts, (QStringList{u"text 0\n"_s, u"text 1\n"_s, u"text 2\n"_s, u"text 3\n"_s}));
    }

    // Builds a host folder that meets each limit of the copy, checks the report against the guest,
    // then adds, reloads and removes the folder through fresh settings stores.
    void sharedFolderIsCopiedAndRemoved()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        QTemporaryDir settingsDir;
        KeychainHelper keychain(u"com.tovimble.app.test.organizer"_s);
        // Held by pointer so that it can be replaced further down by a new store reading the same
        // directory.
        auto settings = std::make_unique<TovimbleSettingsStore>(settingsDir.path(), keychain);
        QTemporaryDir outside;
        writeHostFile(QDir(outside.path()).filePath(u"secret.txt"_s), "host secret\n");
        QTemporaryDir parent;
        const QString name = unique(u"it's shared "_s);
        QDir folder(parent.path());
        // The empty folder has no files to bring it along, so it only reaches the guest if folders
        // are copied for their own sake.
        QVERIFY(folder.mkpath(name + u"/sub/empty"_s));
        QVERIFY(folder.cd(name));
        // Gives f000.txt to f599.txt, padded to three digits, each holding its own number: 100
        // more than the limit of 500 files.
        for (int i = 0; i < 600; ++i)
            writeHostFile(folder.filePath(u"sub/f%1.txt"_s.arg(i, 3, 10, QLatin1Char('0'))), QByteArray::number(i));
        // Exactly as large as the limit, which has to count as too large: the report speaks of 5
        // MiB "or more".
        writeHostFile(folder.filePath(u"big.bin"_s), QByteArray(WorkspaceFolderManager::kMaxFileBytes, 'x'));
        writeHostFile(folder.filePath(u".hidden"_s), "no");
        QVERIFY(QFile::link(QDir(outside.path()).filePath(u"secret.txt"_s), folder.filePath(u"link.txt"_s)));

        WorkspaceFolderManager manager(&bridge, settings.get());
        const WorkspaceFolderBookmark record = awaitTask(manager.addFolder(folder.path()), 300000);
        QCOMPARE(record.mountPoint, u"/mnt/workspace/"_s + name);
        const FolderSyncReport report = *manager.lastReport(record.id);
        QCOMPARE(report.error, QString());
        // The 600 small files split into 500 copied and 100 over the limit. The link and the large
        // file are listed separately and use up none of the 500.
        QCOMPARE(report.copied, 500);
        QCOMPARE(report.skippedLinks, QStringList{u"link.txt"_s});
        QCOMPARE(report.skippedLarge, QStringList{u"big.bin"_s});
        QCOMPARE(report.skippedOverLimit, 100);
        QCOMPARE(report.text(),
                 u"Copied 500 file(s); skipped 1 link, 1 file of 5 MiB or more and 100 files over the 500-file limit."_s);
        QCOMPARE(guestRun(bridge, u"find \"$1\" -type f | wc -l"_s, {record.mountPoint}), u"500"_s);
        // f000.txt holds "0" without a line break, so the echo from the folder test continues on
        // the same line and gives "0 dir".
        QCOMPARE(guestRun(bridge, u"cat \"$1/sub/f000.txt\"; test -d \"$1/sub/empty\" && echo ' dir'"_s, {record.mountPoint}),
                 u"0 dir"_s);
        // "ls -A" also lists hidden names, and "grep -c" prints 0 when nothing matches, so the
        // check compares a definite number and not an empty output. The hidden file is left out
        // although the report does not mention it.
        QCOMPARE(guestRun(bridge, u"ls -A \"$1\" | grep -c -e link.txt -e big.bin -e .hidden"_s, {record.mountPoint}), u"0"_s);
        // The same host folder cannot be added twice; the second attempt throws.
        QVERIFY_THROWS_EXCEPTION(std::exception, awaitTask(manager.addFolder(folder.path())));

        // Saved at once: a fresh store reads the folder back.
        settings = std::make_unique<TovimbleSettingsStore>(settingsDir.path(), keychain);
        WorkspaceFolderManager reloaded(&bridge, settings.get());
        QCOMPARE(reloaded.folders().size(), 1);
        QCOMPARE(reloaded.folders().first(), record);

        // This manager did not make the copy and knows the folder only from the saved settings, so
        // removal has to work from the stored record alone.
        awaitTask(reloaded.removeFolder(record.id), 60000);
        QCOMPARE(guestRun(bridge, u"test -e \"$1\" && echo there || echo gone"_s, {record.mountPoint}), u"gone"_s);
        // A third store reads the settings again, so the empty list shows that the removal was
        // saved and not just applied in memory.
        settings = std::make_unique<TovimbleSettingsStore>(settingsDir.path(), keychain);
        QCOMPARE(WorkspaceFolderManager(&bridge, settings.get()).folders().size(), 0);
    }
};

// Registers the class with the test runner. The moc include after it is needed because a Q_OBJECT
// class is defined in a .cpp file, and it has to follow the class definition.
TOVIMBLE_TEST(WorkspaceFilesGuestTest)
#include "WorkspaceFilesGuestTest.moc"
