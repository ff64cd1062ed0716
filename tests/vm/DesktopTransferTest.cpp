/*
 * Drives file transfers between the host and the workspace through the drop zone, and checks both
 * the messages it reports and the files that really land. A test wires a VMState, a
 * DesktopFileTransfer and a DesktopDropZoneViewModel together, starts a drop or an export, waits
 * for its outcome and then reads the zone's texts, the state's notifications and activity log, and
 * the folders. Host-only tests use a temporary folder as the store or no store at all, while guest
 * tests take the running guest's state and inspect results with shell commands. Folder listings
 * taken before and after show whether stray files remain.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/AppSupportDirectory.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/DesktopFileTransfer.h"
#include "vm/desktop/VMState.h"
#include "vm/views/DesktopDropZoneViewModel.h"
#include "workspace/VMFileSystem.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Returns the full path, or an empty string if the file can't be opened or takes fewer bytes than
// given. WriteOnly truncates, so a second call with the same name replaces the content. The QFile
// closes as it leaves scope, which flushes the bytes before the caller uses the path.
QString writeHostFile(const QString& folder, const QString& name, const QByteArray& bytes)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// A file of that size with nothing written: sparse, so it costs no disk.
QString sparseHostFile(const QString& folder, const QString& name, qint64 size)
{
    const QString path = QDir(folder).filePath(name);
    QFile file(path);
    // resize() sets the length without writing data; a failure gives an empty path, as in
    // writeHostFile.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        return {};
    return path;
}

// Lists files as paths relative to the folder, hidden ones included, so that a dot-named leftover
// shows up too. Linked directories are not entered, because FollowSymlinks is not set. Sorting
// makes two listings comparable whatever order the file system returns.
QStringList filesBelow(const QString& folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(QDir(folder).relativeFilePath(it.next()));
    found.sort();
    return found;
}

// The drop zone's export of the guest's `root`, as its button runs it.
struct ExportRun {
    // The state is kept by address in both members, so it must outlive this object. The export
    // root is set before the zone can start a run.
    ExportRun(VMState& state, const QString& root) : transfer(&state, nullptr)
    {
        transfer.setExportRoot(root);
        zone.setTransfer(&transfer);
        zone.setVMState(&state);
    }

    // Declared before the zone because members are destroyed in reverse order: the zone goes first
    // and never holds a pointer to a dead transfer.
    DesktopFileTransfer transfer;
    DesktopDropZoneViewModel zone;
};

} // namespace

// Files between this computer and the workspace: uploads that never
// replace a file, the 100 MB question, imports that report a failed write,
// and an export of the whole workspace without hidden files that leaves no
// copy behind. The guest parts run against the real guest.
class DesktopTransferTest : public QObject {
    Q_OBJECT

private slots:
    // Without the guest, uploads land in the host store's downloads/.
    void uploadsIntoTheHostStoreKeepBothFiles()
    {
        QTemporaryDir store;
        QTemporaryDir host;
        VMState state;
        // The store takes files of at most 1024 bytes here, so that a 2048-byte one can fail below
        // while the short texts pass.
        state.setFileSystem(std::make_shared<VMFileSystem>(store.path(), 1024));
        DesktopFileTransfer transfer(&state, nullptr);
        DesktopDropZoneViewModel zone;
        zone.setTransfer(&transfer);
        zone.setVMState(&state);

        const QString notes = writeHostFile(host.path(), u"notes.txt"_s, "first");
        awaitTask(zone.drop({notes}, QString()));
        QCOMPARE(zone.uploadFeedback(), u"Uploaded notes.txt"_s);
        // The same host path is written again with other bytes, so the second drop has the name of
        // the first but different content. Had the upload replaced the file, "first" would be
        // gone.
        QFile::remove(notes);
        writeHostFile(host.path(), u"notes.txt"_s, "second");
        awaitTask(zone.drop({notes}, QString()));
        QFile first(QDir(store.path()).filePath(u"downloads/notes.txt"_s));
        // The number goes before the extension: the second notes.txt becomes "notes 1.txt".
        QFile second(QDir(store.path()).filePath(u"downloads/notes 1.txt"_s));
        QVERIFY(first.open(QIODevice::ReadOnly) && second.open(QIODevice::ReadOnly));
        QCOMPARE(first.readAll(), QByteArray("first"));
        QCOMPARE(second.readAll(), QByteArray("second"));
        // The activity log is read from its end and the notifications from their start, since that
        // is where the latest entry of each is expected.
        QCOMPARE(state.activityLog().last().title, u"Uploaded notes.txt to downloads/"_s);
        QCOMPARE(state.notifications().first().title, u"Upload complete"_s);

        // One over the store's bound fails alone; the list goes on.
        const QString big = writeHostFile(host.path(), u"big.bin"_s, QByteArray(2048, 'x'));
        const QString small = writeHostFile(host.path(), u"small.md"_s, "# hi");
        awaitTask(zone.uploadFiles({big, small}));
        QCOMPARE(zone.uploadError(), u"Failed to upload big.bin"_s);
        // The 2/2 is the place in the list, not a count of successes: small.md is the second of
        // two files, though the first one failed.
        QCOMPARE(zone.uploadFeedback(), u"Uploaded small.md (2/2)"_s);
        QVERIFY(!QFile::exists(QDir(store.path()).filePath(u"downloads/big.bin"_s)));
        // With nothing uploaded at all, the error is a count rather than the file's name.
        awaitTask(zone.uploadFiles({big}));
        QCOMPARE(zone.uploadError(), u"1 file(s) failed to upload"_s);
        // No staging file is left in the folder.
        QCOMPARE(QDir(store.path() + u"/downloads"_s).entryList(QDir::Files | QDir::Hidden).size(), 3);
    }

    void largeDropsWaitForTheQuestion()
    {
        QTemporaryDir store;
        QTemporaryDir host;
        VMState state;
        state.setFileSystem(std::make_shared<VMFileSystem>(store.path()));
        DesktopFileTransfer transfer(&state, nullptr);
        DesktopDropZoneViewModel zone;
        zone.setTransfer(&transfer);
        zone.setVMState(&state);

        // The limit itself still passes without a question; one byte more makes a file large. The
        // files are sparse, so sizes above 100 MB cost next to nothing.
        const QString exact = sparseHostFile(host.path(), u"exact.bin"_s, DesktopFileTransfer::kLargeFileBytes);
        const QString over = sparseHostFile(host.path(), u"video.mov"_s, 150'000'000);
        const QString overToo = sparseHostFile(host.path(), u"disk.img"_s, DesktopFileTransfer::kLargeFileBytes + 1);
        QVERIFY(!DesktopFileTransfer::isLargeFile(exact));
        QVERIFY(DesktopFileTransfer::isLargeFile(overToo));
        // A path that doesn't exist is not large, so it raises no question.
        QVERIFY(!DesktopFileTransfer::isLargeFile(host.path() + u"/missing"_s));

        // The small one goes first (and fails on the store's 10 MiB bound);
        // only then is the question asked.
        QSignalSpy asked(&zone, &DesktopDropZoneViewModel::pendingLargeFilesChanged);
        // The large file stands first in the list on purpose: exact.bin must still be tried before
        // the question, and its failure shows that it was.
        awaitTask(zone.drop({over, exact}, QString()));
        QCOMPARE(zone.uploadError(), u"1 file(s) failed to upload"_s);
        QVERIFY(zone.showLargeFileAlert());
        QCOMPARE(zone.largeFileMessage(), u"\u201Cvideo.mov\u201D is 150 MB. Upload it to the workspace anyway?"_s);
        zone.cancelLargeFiles();
        QVERIFY(!zone.showLargeFileAlert());

        // A window drop asks the same question.
        awaitTask(zone.drop({over, overToo}, u"files"_s));
        QCOMPARE(zone.pendingLargeFiles(), (QStringList{over, overToo}));
        // The total is in decimal megabytes. It fits a limit of 100 MiB: 150,000,000 + 104,857,601
        // = 254,857,601 bytes, which rounds to 255 MB.
        QCOMPARE(zone.largeFileMessage(), u"2 files exceed 100 MB (255 MB total). Upload them anyway?"_s);
        zone.cancelLargeFiles();
        // Two questions, each raised once and cancelled once, make four changes. A signal for a
        // drop's small file would push the count higher.
        QCOMPARE(asked.count(), 4);
        // exact.bin failed on the store's bound and the large files were cancelled, so nothing may
        // have landed.
        QVERIFY(QDir(store.path() + u"/downloads"_s).isEmpty());
    }

    void bannersClearOnlyTheirOwnText()
    {
        VMState state;
        DesktopDropZoneViewModel zone;
        zone.setVMState(&state);
        // Short durations let the banner clear within the time QTRY_COMPARE keeps trying.
        zone.setMessageDurations(50, 50);
        // No transfer is set yet. The zone must report this itself and must not stay in the
        // exporting state, which would block the view.
        awaitTask(zone.exportWorkspaceFiles(QDir::tempPath()));
        QCOMPARE(zone.exportError(), u"No active VM \u2014 nothing to export"_s);
        QVERIFY(!zone.isExporting());
        QTRY_COMPARE(zone.exportError(), QString());

        DesktopFileTransfer transfer(&state, nullptr);
        zone.setTransfer(&transfer);
        // Now there is a transfer but still no running guest, and the person reads the same words.
        awaitTask(zone.exportWorkspaceFiles(QDir::tempPath()));
        QCOMPARE(zone.exportError(), u"No active VM \u2014 nothing to export"_s);
    }

    // Exported files never land among the app's own: a folder inside its
    // data folder, reached directly, by ".." or by a link, is refused with
    // the save dialogs' words; any other folder goes on to the export.
    void theExportRefusesTheAppsOwnFolder()
    {
        const QString root = appSupportRoot();
        QVERIFY(QDir().mkpath(root + u"/v2/Plugins"_s));
        QTemporaryDir outside;
        // QFile::link takes the target first and the link's name second: "to-app" outside leads to
        // the app's v2 folder.
        QVERIFY(QFile::link(root + u"/v2"_s, outside.filePath(u"to-app"_s)));
        // In order: an existing folder, one that is yet to be made, a path that climbs out of the
        // temporary folder by "..", and one through the link. Comparing path texts alone would
        // miss the last two.
        const QStringList refused{root + u"/v2/Plugins"_s, root + u"/v2/new-folder"_s,
                                  outside.path() + u"/"_s + QDir(outside.path()).relativeFilePath(root) + u"/v2"_s,
                                  outside.filePath(u"to-app/Plugins"_s)};
        VMState state;
        DesktopDropZoneViewModel zone;
        zone.setVMState(&state);
        for (const QString& folder : refused) {
            zone.exportTo(QUrl::fromLocalFile(folder));
            // The refusal is there as soon as exportTo returns, so no waiting is needed here,
            // unlike for the accepted folder below.
            QVERIFY2(zone.exportError().contains(u"is where Tovimble keeps its own data"_s),
                     qPrintable(folder + u": "_s + zone.exportError()));
            QVERIFY(!zone.isExporting());
        }
        const QStringList kept = filesBelow(root);
        zone.exportTo(QUrl::fromLocalFile(outside.path()));
        // This error comes from the export itself, which proves that the folder check let the
        // outside folder through.
        QTRY_COMPARE(zone.exportError(), u"No active VM \u2014 nothing to export"_s);
        QCOMPARE(filesBelow(root), kept);
    }

    void theListingKeepsPlainVisibleFilesWithinBounds()
    {
        // A line is a size, a space and a path. Left out are .env and code/.git/config for a
        // hidden part in the path, "x broken" for its size, and /etc/passwd for being absolute. "4
        // a b.txt" stays, so only the first space separates.
        const QList<DesktopFileTransfer::ListedFile> files = DesktopFileTransfer::parseListing(
            u"12 notes.txt\n5 code/app/main.py\n7 .env\n3 code/.git/config\nx broken\n9 /etc/passwd\n4 a b.txt\n"_s);
        QStringList paths;
        for (const auto& file : files)
            paths.append(file.relativePath);
        QCOMPARE(paths, (QStringList{u"notes.txt"_s, u"code/app/main.py"_s, u"a b.txt"_s}));

        int leftOut = 0;
        // Three files against a limit of two leave one out.
        QCOMPARE(DesktopFileTransfer::withinBounds(files, &leftOut, 2, 1000).size(), 2);
        QCOMPARE(leftOut, 1);
        // The byte limit is inclusive and a file that doesn't fit doesn't end the walk: 12 fits,
        // 12 + 5 = 17 is over 16 and is skipped, 12 + 4 = 16 fits. leftOut is set anew by the
        // call; added up, it would be 2.
        QCOMPARE(DesktopFileTransfer::withinBounds(files, &leftOut, 10, 16).size(), 2);  // 12 + 4
        QCOMPARE(leftOut, 1);

        QTemporaryDir host;
        writeHostFile(host.path(), u"notes.txt"_s, "a");
        writeHostFile(host.path(), u"notes 1.txt"_s, "b");
        writeHostFile(host.path(), u"Makefile"_s, "c");
        // Both notes.txt and "notes 1.txt" are taken, so the search goes on to 2. Without an
        // extension the number goes at the end, and a free name is kept as it is.
        QCOMPARE(DesktopFileTransfer::freeHostPath(host.path(), u"notes.txt"_s), host.filePath(u"notes 2.txt"_s));
        QCOMPARE(DesktopFileTransfer::freeHostPath(host.path(), u"Makefile"_s), host.filePath(u"Makefile 1"_s));
        QCOMPARE(DesktopFileTransfer::freeHostPath(host.path(), u"new.txt"_s), host.filePath(u"new.txt"_s));
    }

    void uploadsAndImportsInTheGuestNeverReplaceAFile()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const auto guestRun = [&bridge](const QString& command) { return awaitTask(bridge.exec(command, 30), 60000); };
        // Cleared before the test as well as after it: a drop.txt left by an aborted run would
        // shift the numbered names expected below.
        QVERIFY(guestRun(u"rm -rf /root/Workspace/Documents/drop*.txt /root/documents /root/code /root/uploads"_s).exitCode == 0);
        // QVERIFY and QCOMPARE return from the function when they fail, so the clean-up hangs on a
        // guard and not on the last lines.
        const auto cleanUp = teardownGuard([&] {
            guestRun(u"rm -rf /root/Workspace/Documents/drop*.txt /root/documents /root/code /root/uploads"_s);
        });
        QTemporaryDir host;
        VMState& state = guest->state();
        DesktopFileTransfer transfer(&state, nullptr);
        DesktopDropZoneViewModel zone;
        zone.setTransfer(&transfer);
        zone.setVMState(&state);
        const QStringList sharedBefore = filesBelow(guest->sharedFolder());

        // Dropped twice: two files. A megabyte and more passes whole.
        QByteArray bytes(3 << 20, '\0');
        // The pattern repeats after 251 bytes, which no power-of-two block size is a multiple of.
        // Chunks that were swapped or sent twice would therefore change the hash.
        for (qsizetype at = 0; at < bytes.size(); ++at)
            bytes[at] = char(at * 7 % 251);
        const QString drop = writeHostFile(host.path(), u"drop.txt"_s, bytes);
        awaitTask(zone.drop({drop}, QString()), 120000);
        QCOMPARE(zone.uploadFeedback(), u"Uploaded drop.txt"_s);
        QCOMPARE(state.notifications().first().body, u"drop.txt \u2192 /root/Workspace/Documents/drop.txt"_s);
        awaitTask(zone.drop({drop}, QString()), 120000);
        QCOMPARE(state.notifications().first().body, u"drop.txt \u2192 /root/Workspace/Documents/drop 1.txt"_s);
        QCOMPARE(state.activityLog().last().title, u"Uploaded drop.txt to Documents"_s);
        // Hashed inside the guest, so the bytes are checked where they landed. cut keeps the 64
        // hex digits and drops the file names.
        const QString sums = guestRun(u"cd /root/Workspace/Documents && sha256sum drop.txt 'drop 1.txt' | cut -c1-64"_s).output;
        const QString expected = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        QCOMPARE(sums.split(u'\n', Qt::SkipEmptyParts), (QStringList{expected, expected}));

        // Two uploads of one name at once take two names.
        auto one = transfer.uploadSingleFile(drop);
        auto other = transfer.uploadSingleFile(drop);
        const QString firstPath = awaitTask(std::move(one), 120000);
        const QString secondPath = awaitTask(std::move(other), 120000);
        QVERIFY(firstPath != secondPath);
        QCOMPARE(QSet<QString>({firstPath, secondPath}),
                 QSet<QString>({u"/root/Workspace/Documents/drop 2.txt"_s, u"/root/Workspace/Documents/drop 3.txt"_s}));

        // Window drops: text into Notes, under a free name, reported only
        // when written.
        const QString report = writeHostFile(host.path(), u"Report.TXT"_s, "quarterly");
        awaitTask(zone.drop({report, report}, u"notes"_s), 120000);
        // The bare echo ends the first file's line, as the content has no newline of its own. The
        // number goes before ".TXT", whose case is kept.
        QCOMPARE(guestRun(u"cat /root/documents/Report.TXT; echo; cat '/root/documents/Report 1.TXT'"_s).output,
                 u"quarterly\nquarterly"_s);
        QCOMPARE(state.notifications().first().title, u"Opened"_s);
        QCOMPARE(state.notifications().first().body, u"Report 1.TXT"_s);
        // Eight signature bytes and two more make the 10 that stat reports below. The length is
        // passed explicitly, and 0xFF can't occur in UTF-8, so this can't pass as text.
        const QString image = writeHostFile(host.path(), u"logo.png"_s, QByteArray("\x89PNG\r\n\x1a\n\xff\xfe", 10));
        const qsizetype noticesBefore = state.notifications().size();
        awaitTask(zone.drop({image}, u"code"_s), 60000);
        QCOMPARE(zone.uploadError(), u"logo.png is not text"_s);
        // A refused file adds no notification; only the zone's error tells of it.
        QCOMPARE(state.notifications().size(), noticesBefore);
        awaitTask(zone.drop({image}, u"files"_s), 60000);
        QCOMPARE(guestRun(u"stat -c %s /root/uploads/logo.png"_s)
                     .output.trimmed(),
                 u"10"_s);

        // A write that fails is a failure: /root/code is a file here.
        QCOMPARE(guestRun(u"echo blocker > /root/code"_s).exitCode, 0);
        const QString source = writeHostFile(host.path(), u"main.py"_s, "print('hi')\n");
        awaitTask(zone.drop({source}, u"code"_s), 60000);
        QCOMPARE(zone.uploadError(), u"Failed to import main.py"_s);
        QCOMPARE(state.notifications().first().title, u"Import failed"_s);
        QVERIFY(state.notifications().first().title != u"Imported"_s);

        // No transfer file stays in the shared folder.
        QCOMPARE(filesBelow(guest->sharedFolder()), sharedBefore);
    }

    void theExportWalksTheWholeRootWithoutHiddenFiles()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const auto guestRun = [&bridge](const QString& command) { return awaitTask(bridge.exec(command, 30), 60000); };
        const QString root = u"/root/export-test"_s;
        // Three visible files, two hidden ones (one by its own name, one by its folder's) and a
        // link to a file outside the root. Only the first three may be exported.
        QCOMPARE(guestRun(u"rm -rf "_s + root + u" && mkdir -p "_s + root + u"/code/app/deep "_s + root
                          + u"/.config && cd "_s + root
                          + u" && echo one > notes.txt && echo two > code/app/deep/main.py && echo key > .provider-key"
                            " && echo hidden > .config/settings && echo three > code/notes.txt && ln -s /etc/passwd link.txt"_s)
                     .exitCode,
                 0);
        const auto cleanUp = teardownGuard([&] { guestRun(u"rm -rf "_s + root); });
        QTemporaryDir target;
        // Downloads are taken in the temporary folder: this one, to see them go.
        QTemporaryDir temporary;
        // On Unix, QDir::tempPath() follows TMPDIR. The target folder was made before this, so it
        // lies outside the watched one.
        qputenv("TMPDIR", temporary.path().toLocal8Bit());
        const auto restoreTemp = qScopeGuard([] { qunsetenv("TMPDIR"); });
        // Takes the name of one exported file in advance, to force a numbered copy.
        writeHostFile(target.path(), u"notes.txt"_s, "already here");
        const QStringList sharedBefore = filesBelow(guest->sharedFolder());

        VMState& state = guest->state();
        ExportRun run(state, root);
        DesktopDropZoneViewModel& zone = run.zone;
        awaitTask(zone.exportWorkspaceFiles(target.path()), 180000);
        QCOMPARE(zone.exportFeedback(), u"Exported 3 files"_s);
        QVERIFY(!zone.isExporting());
        QCOMPARE(state.activityLog().last().title, u"Exported 3 files"_s);
        // "notes 1.txt" sorts before "notes.txt" because a space precedes a dot. code/notes.txt
        // needs no number, since names clash only within one folder.
        QCOMPARE(filesBelow(target.path()),
                 (QStringList{u"code/app/deep/main.py"_s, u"code/notes.txt"_s, u"notes 1.txt"_s, u"notes.txt"_s}));
        QFile kept(target.filePath(u"notes.txt"_s));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("already here"));
        // Nothing left behind: not in the shared folder, not as a download.
        QCOMPARE(filesBelow(guest->sharedFolder()), sharedBefore);
        QCOMPARE(filesBelow(temporary.path()), QStringList());
    }

    // A folder of the workspace's meets a link in the chosen folder that
    // leads into the app's data (one a guest sharing the folder made, or
    // the person): nothing lands there, the rest is exported, and the
    // files written are readable by others as ever.
    void theExportPutsNothingThroughALinkIntoTheAppsData()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const auto guestRun = [&bridge](const QString& command) { return awaitTask(bridge.exec(command, 30), 60000); };
        const QString root = u"/root/export-link-test"_s;
        QCOMPARE(guestRun(u"rm -rf "_s + root + u" && mkdir -p "_s + root + u"/code/deep && cd "_s + root
                          + u" && echo one > top.txt && echo two > code/main.py && echo three > code/deep/x.py"_s)
                     .exitCode,
                 0);
        const auto cleanUp = teardownGuard([&] { guestRun(u"rm -rf "_s + root); });
        // Made inside the app's data folder, with the X's replaced by a unique ending, and removed
        // when the test ends.
        QTemporaryDir app(appSupportDirectory(u"v2"_s) + u"/export-XXXXXX"_s);
        QTemporaryDir target;
        QVERIFY(app.isValid() && target.isValid());
        QVERIFY(QFile::link(app.path(), target.filePath(u"code"_s)));

        VMState& state = guest->state();
        ExportRun run(state, root);
        DesktopDropZoneViewModel& zone = run.zone;
        awaitTask(zone.exportWorkspaceFiles(target.path()), 180000);
        // top.txt is written. code/main.py and code/deep/x.py would both pass through the link, so
        // they count as the two failures.
        QCOMPARE(zone.exportFeedback(), u"Exported 1 file (2 failed)"_s);
        QCOMPARE(filesBelow(app.path()), QStringList());
        // filesBelow lists files only; this also catches an empty "deep" folder made on the other
        // side of the link.
        QVERIFY(QDir(app.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
        // The mask keeps just the two bits for others: reading must be allowed and writing not.
        QCOMPARE(QFileInfo(target.filePath(u"top.txt"_s)).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::ReadOther);
    }
};

TOVIMBLE_TEST(DesktopTransferTest)
#include "DesktopTransferTest.moc"
