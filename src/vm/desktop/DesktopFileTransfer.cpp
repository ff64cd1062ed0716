/*
 * Moves files between the host and the guest for the desktop. Uploads and imports give the host
 * file a guest name and hand it to the bridge; an upload falls back to the host's file store when
 * no bridge is ready. An export lists the guest's files, parses and bounds that list, then
 * downloads and places one file after another. Reading, placing and store imports run on worker
 * threads while the coroutines await them. The state and the bridge can go away during an await,
 * so both are held in QPointers.
 */
#include "vm/desktop/DesktopFileTransfer.h"
#include "core/FileNames.h"

#include "core/Logging.h"
#include "core/SaveDestination.h"
#include "core/Text.h"
#include "vm/bridge/GuestScript.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/VMFileSystem.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// $1 the root, $2 the most lines wanted: "<size> <path below $1>" of every
// regular file (links are not followed), hidden files and folders pruned at
// any depth, names holding a line feed left out.
constexpr char kExportListingScript[] = R"(cd -- "$1" || exit 1
nl='
'
"$t/find" . -mindepth 1 \( -name '.*' -o -name "*$nl*" \) -prune -o -type f -printf '%s %P\n' | "$t/head" -n "$2"
)";

// The name a host file takes in the guest: no control characters, and a
// hidden name is made visible.
QString guestFileName(const QString& hostPath)
{
    QString name = QFileInfo(hostPath).fileName();
    for (QChar& character : name) {
        // Each control character is replaced one for one, so "a\nb.txt" becomes "a_b.txt". A line
        // feed kept in the name would also keep the file out of a later export, whose listing
        // leaves such names out.
        if (character.category() == QChar::Other_Control)
            character = u'_';
    }
    return WorkspaceOrganizer::sanitizedFileName(name);
}

// Whether `tail` (the last bytes of a stream) ends inside a UTF-8 sequence.
bool endsMidSequence(QByteArrayView tail)
{
    // Walks back to the last byte that starts a character and compares the length it announces
    // with the bytes present. A tail ending in E2 82 finds E2 at back = 2, which announces 3, so
    // the sequence is cut; with E2 82 AC it is found at back = 3 and is complete. An empty tail
    // counts as not cut.
    for (qsizetype back = 1; back <= std::min<qsizetype>(4, tail.size()); ++back) {
        const auto byte = static_cast<unsigned char>(tail.at(tail.size() - back));
        if ((byte & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back
        const qsizetype length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back;
    }
    return false;
}

// Whether the whole file is UTF-8 text, read in pieces off the GUI thread.
QFuture<bool> isUtf8Text(const QString& hostPath)
{
    // The path is captured by value, since the worker may still run when the caller's string is
    // gone.
    return QtConcurrent::run([hostPath] {
        QFile file(hostPath);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        QStringDecoder decoder(QStringDecoder::Utf8);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        QByteArray tail;
        for (;;) {
            const qint64 read = file.read(piece.data(), piece.size());
            if (read < 0)
                return false;
            if (read == 0)
                break;
            (void)decoder.decode(QByteArrayView(piece.constData(), read));
            if (decoder.hasError())
                return false;
            // The old tail is joined with the new bytes before cutting to four, because a read may
            // return fewer than four: E2 from one read and 82 from the next must still be seen
            // together.
            tail = (tail + QByteArray(piece.constData() + std::max<qint64>(0, read - 4), std::min<qint64>(4, read))).right(4);
        }
        // A sequence cut off at the end is no text either.
        return !endsMidSequence(tail);
    });
}

struct MoveResult {
    QString error;  // empty when moved
};

// Saves the downloaded copy as `name` in the person's `folder`, under a
// free name ("name 1.ext" when taken) and never over a file, also one that
// takes the name meanwhile; off the GUI thread. The copy is gone
// afterwards either way.
QFuture<MoveResult> moveIntoPlace(const QString& copy, const QString& folder, const QString& name)
{
    return QtConcurrent::run([copy, folder, name] {
        MoveResult result;
        // Also for a folder below the one chosen: one of the guest's names
        // may meet a link of the folder's into the app's data.
        if (result.error = SaveDestination::makeFolder(folder); result.error.isEmpty()) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                // The free name is looked up again on each attempt: if "a.txt" is taken between
                // the look and the write, the keep mode refuses it and the next round tries "a
                // 1.txt".
                const QString target = DesktopFileTransfer::freeHostPath(folder, name);
                // Its mode is set on the file written: a link put at its
                // name afterwards would take a change by name elsewhere.
                result.error = SaveDestination::writeCopy(target, copy, SaveDestination::Existing::keep, 0644);
                if (result.error.isEmpty())
                    break;
                // Only a name taken meanwhile is worth another try.
                if (!QFileInfo::exists(target) && !QFileInfo(target).isSymLink())
                    break;
            }
        }
        // Reached after success and failure alike, so a failed move cannot be repeated from this
        // copy; the file has to be downloaded again.
        QFile::remove(copy);
        return result;
    });
}

} // namespace

DesktopFileTransfer::DesktopFileTransfer(VMState* vmState, std::shared_ptr<WorkspaceOrganizer> organizer, QObject* parent)
    : QObject(parent)
    , m_vmState(vmState)
    , m_organizer(std::move(organizer))
{
}

std::optional<qint64> DesktopFileTransfer::fileSize(const QString& hostPath)
{
    const QFileInfo info(hostPath);
    // A folder has no size here either, so isLargeFile() answers false for it, as for a missing
    // file.
    if (!info.exists() || !info.isFile())
        return std::nullopt;
    return info.size();
}

bool DesktopFileTransfer::isLargeFile(const QString& hostPath)
{
    const std::optional<qint64> size = fileSize(hostPath);
    // The bound itself is not large: 104857600 bytes pass, one more does not.
    return size && *size > kLargeFileBytes;
}

QString DesktopFileTransfer::formattedSize(qint64 bytes)
{
    // The C locale keeps the text the same on every system. With units of 1000 and no decimals,
    // 104857600 bytes read "105 MB".
    return QLocale::c().formattedDataSize(bytes, 0, QLocale::DataSizeSIFormat);
}

QCoro::Task<QString> DesktopFileTransfer::uploadSingleFile(QString hostPath)
{
    QPointer<VMState> state = m_vmState;
    if (!state)
        throw std::runtime_error("the workspace is gone");
    const QString name = guestFileName(hostPath);
    if (QPointer<LinuxBridge> bridge = state->linuxBridge(); bridge && bridge->isReady()) {
        const WorkspaceKind kind = classifyWorkspaceKind(name);
        // The organizer may be null; the default root with the kind's folder name then takes its
        // place.
        const QString folder = m_organizer ? m_organizer->folderPath(kind)
                                           : QString::fromLatin1(WorkspaceOrganizer::kDefaultRoot) + u'/' + folderName(kind);
        const QString path = co_await bridge->uploadFileKeepingBoth(hostPath, folder, name);
        // The state is checked again because it may have gone during the upload. The file is in
        // place by then, so only the log entry is lost.
        if (state)
            state->logActivity(VMActivityKind::fileCreated, u"files"_s, u"Uploaded %1 to %2"_s.arg(name, folderName(kind)), QString());
        co_return path;
    }
    std::shared_ptr<VMFileSystem> store = state->fileSystem();
    if (!store)
        throw std::runtime_error("no workspace file store");
    // The lambda holds its own shared pointer, which keeps the store alive until the import ends.
    // Errors travel back as text in the pair, since QtConcurrent would turn an exception not
    // derived from QException into a QUnhandledException and lose its message.
    auto importing = QtConcurrent::run([store, hostPath, name] {
        try {
            return std::pair{store->importFile(u"downloads"_s, name, hostPath), QString()};
        } catch (const std::exception& error) {
            return std::pair{QString(), QString::fromUtf8(error.what())};
        }
    });
    const auto [path, failure] = co_await importing;
    if (!failure.isEmpty())
        throw VMFileSystemError(VMFileSystemErrorCode::operationFailed, failure);
    if (state)
        state->logActivity(VMActivityKind::fileCreated, u"files"_s, u"Uploaded %1 to downloads/"_s.arg(name), QString());
    co_return path;
}

QCoro::Task<DesktopFileTransfer::ImportOutcome> DesktopFileTransfer::importIntoApp(QString appID, QString hostPath)
{
    static const QStringList noteExtensions{u"txt"_s, u"md"_s, u"rtf"_s, u"log"_s, u"csv"_s};
    QPointer<VMState> state = m_vmState;
    const QString name = guestFileName(hostPath);
    const QString shownName = QFileInfo(hostPath).fileName();
    QString folder;
    if (appID == u"notes") {
        // Only the part after the last dot counts, in any case: "a.b.MD" is accepted, a name
        // without a dot is skipped.
        if (!noteExtensions.contains(QFileInfo(hostPath).suffix().toLower()))
            co_return ImportOutcome{ImportOutcome::Kind::skipped, {}, u"Notes opens text files only"_s};
        folder = u"/root/documents"_s;
    } else if (appID == u"code") {
        folder = u"/root/code"_s;
    } else if (appID == u"files") {
        folder = u"/root/uploads"_s;
    } else {
        co_return ImportOutcome{ImportOutcome::Kind::skipped, {}, QString()};
    }
    QPointer<LinuxBridge> bridge = state ? state->linuxBridge() : nullptr;
    // Unlike uploadSingleFile(), an import has no host store to fall back on, so a missing bridge
    // is a failure.
    if (!bridge)
        co_return ImportOutcome{ImportOutcome::Kind::failed, {}, u"No active VM"_s};
    if (appID != u"files") {
        const bool text = co_await isUtf8Text(hostPath);
        if (!text)
            co_return ImportOutcome{ImportOutcome::Kind::skipped, {}, shownName + u" is not text"_s};
    }
    try {
        auto upload = bridge->uploadFileKeepingBoth(hostPath, folder, name);
        const QString path = co_await upload;
        // The name shown is taken from the returned path, as the guest may have stored the file
        // under a numbered name. Imports for "files" post nothing on success.
        if (state && appID == u"notes")
            state->postNotification(u"notes"_s, u"Opened"_s, QFileInfo(path).fileName());
        else if (state && appID == u"code")
            state->postNotification(u"code"_s, u"Imported"_s, QFileInfo(path).fileName());
        co_return ImportOutcome{ImportOutcome::Kind::imported, path, QString()};
    } catch (const std::exception& error) {
        qCWarning(lcVm).noquote() << "DesktopFileTransfer: import of" << shownName << "failed —" << error.what();
        if (state)
            state->postNotification(appID, u"Import failed"_s, shownName);
        co_return ImportOutcome{ImportOutcome::Kind::failed, {}, QString::fromUtf8(error.what())};
    }
}

QList<DesktopFileTransfer::ListedFile> DesktopFileTransfer::parseListing(const QString& output)
{
    QList<ListedFile> files;
    for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts)) {
        // The first space ends the size, so later ones stay in the path: "12 docs/a b.txt" gives
        // 12 and "docs/a b.txt".
        const qsizetype space = line.indexOf(u' ');
        if (space <= 0)
            continue;
        bool ok = false;
        const qint64 size = line.left(space).toLongLong(&ok);
        const QString path = line.mid(space + 1);
        // Only plain paths below the root.
        if (!ok || size < 0 || path.isEmpty() || path.startsWith(u'/'))
            continue;
        // The export joins this path to a host folder, where a ".." part would lead out of it. The
        // test for a leading dot covers "..", "." and hidden names; the empty test covers "a//b".
        const QStringList parts = path.split(u'/');
        if (std::any_of(parts.cbegin(), parts.cend(),
                        [](const QString& part) { return part.isEmpty() || part.startsWith(u'.'); }))
            continue;
        files.append(ListedFile{path, size});
    }
    return files;
}

QList<DesktopFileTransfer::ListedFile> DesktopFileTransfer::withinBounds(const QList<ListedFile>& files, int* leftOut,
                                                                         int fileLimit, qint64 byteLimit)
{
    QList<ListedFile> kept;
    qint64 bytes = 0;
    int skipped = 0;
    for (const ListedFile& file : files) {
        // A file that does not fit is passed over without ending the loop, so a smaller one
        // further on may still be kept. With a byte limit of 100, sizes 60, 50 and 30 keep 60 and
        // 30 and leave out one.
        if (kept.size() >= fileLimit || bytes + file.size > byteLimit) {
            ++skipped;
            continue;
        }
        bytes += file.size;
        kept.append(file);
    }
    if (leftOut)
        *leftOut = skipped;
    return kept;
}

QString DesktopFileTransfer::freeHostPath(const QString& folder, const QString& name)
{
    const QDir dir(folder);
    QString candidate = dir.filePath(name);
    // exists() follows links and is false for one whose target is missing, so the link test is
    // needed to treat that name as taken too.
    for (int counter = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++counter)
        candidate = dir.filePath(FileNames::numbered(name, counter));
    return candidate;
}

QCoro::Task<DesktopFileTransfer::ExportSummary> DesktopFileTransfer::exportWorkspaceFiles(QString hostFolder)
{
    QPointer<VMState> state = m_vmState;
    QPointer<LinuxBridge> bridge = state ? state->linuxBridge() : nullptr;
    if (!bridge || !bridge->isReady())
        co_return ExportSummary{0, 0, 0, u"No active VM \u2014 nothing to export"_s};

    // One line more than the bound tells that files were left out.
    const QString root = m_exportRoot;
    // The listing ends after 1001 lines, so the count of files left out covers those lines only,
    // not all that the guest holds.
    const QStringList arguments{root, QString::number(kExportFileLimit + 1)};
    auto listing = bridge->exec(GuestScript::withTools(kExportListingScript), arguments, 60);
    const GuestCommandResult listed = co_await listing;
    if (listed.output.startsWith(u"[SHADOW]"))
        co_return ExportSummary{0, 0, 0, u"Export is not available in shadow mode"_s};
    // The script exits with 1 when it cannot enter the root, which tells a missing root apart from
    // one without files.
    if (listed.exitCode != 0)
        co_return ExportSummary{0, 0, 0, u"The workspace's files could not be listed"_s};
    int leftOut = 0;
    const QList<ListedFile> files = withinBounds(parseListing(listed.output), &leftOut);
    if (files.isEmpty())
        co_return ExportSummary{0, 0, leftOut, u"No files found to export"_s};

    ExportSummary summary;
    summary.leftOut = leftOut;
    for (const ListedFile& file : files) {
        // The bridge can go away between two files. The rest are then counted as failed, so
        // exported and failed still add up to the files chosen.
        if (!bridge) {
            ++summary.failed;
            continue;
        }
        try {
            auto download = bridge->downloadFile(root + u'/' + file.relativePath);
            const QString copy = co_await download;
            const QFileInfo relative(file.relativePath);
            // QFileInfo gives "." as the path of a bare name: "a.txt" goes into the host folder
            // itself, "docs/a.txt" into its "docs".
            const QString folder = relative.path() == u"." ? hostFolder : QDir(hostFolder).filePath(relative.path());
            const MoveResult moved = co_await moveIntoPlace(copy, folder, relative.fileName());
            // Thrown into the catch below, so a failed move is logged and counted like a failed
            // download, and the loop goes on.
            if (!moved.error.isEmpty())
                throw std::runtime_error(moved.error.toStdString());
            ++summary.exported;
        } catch (const std::exception& error) {
            qCWarning(lcVm).noquote() << "DesktopFileTransfer: export of" << file.relativePath << "failed —" << error.what();
            ++summary.failed;
        }
    }
    // The error is set only when no file got through; after a partial export the caller has to
    // look at the failed count.
    if (summary.exported == 0)
        summary.error = countedText(summary.failed, u"file"_s) + u" failed to export"_s;
    else if (state)
        state->logActivity(VMActivityKind::fileCreated, u"files"_s, u"Exported "_s + countedText(summary.exported, u"file"_s), QString());
    co_return summary;
}
