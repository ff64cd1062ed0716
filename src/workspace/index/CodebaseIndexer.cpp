/*
 * Keeps a searchable index of the symbols and references in a guest workspace's source files, with
 * vectors for search by meaning. Opening a workspace loads its last snapshot, starts the host
 * watch and asks for a full run; later notices pass through a debounce timer, and single files
 * through a set of changed paths. Full and partial requests meet in runPass, which reads guest
 * files and hands each text to indexText. The tables are changed by these runs, while snapshots
 * and vectors go as copies to a one-thread writer whose order the code relies on.
 */
#include "workspace/index/CodebaseIndexer.h"

#include "core/DetachedTask.h"
#include "core/FileNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/WorkerTask.h"
#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryVectorStore.h"
#include "storage/MemoryRecords.h"
#include "vm/apps/ide/IDEEditorState.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/GuestDiskGuard.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Upper bound on the host folders startWatching registers, the root included, since each watched
// folder costs a system resource.
constexpr int kCodeIndexWatchedFolderLimit = 2000;

// Optional fields are left out when unset rather than written as null or empty text, so
// symbolFromJson gets back the same unset state.
QJsonObject symbolToJson(const IndexedSymbol& symbol)
{
    QJsonObject object{{"id"_L1, symbol.id},     {"name"_L1, symbol.name}, {"kind"_L1, symbol.kind},
                       {"file"_L1, symbol.file}, {"line"_L1, symbol.line}, {"signature"_L1, symbol.signature}};
    if (symbol.comments)
        object.insert("comments"_L1, *symbol.comments);
    if (symbol.language)
        object.insert("language"_L1, *symbol.language);
    if (symbol.parent)
        object.insert("parent"_L1, *symbol.parent);
    return object;
}

// Tells an absent value from an empty one: a missing key or a value that is not text gives
// nullopt, while "" stays an empty string.
std::optional<QString> optionalText(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

// Decodes one snapshot entry, or gives nullopt if a required text is missing or the line is not a
// whole number. Loading treats one such entry as a failure of the whole snapshot.
std::optional<IndexedSymbol> symbolFromJson(const QJsonValue& value)
{
    const QJsonObject object = value.toObject();
    const std::optional<qint64> line = wholeNumber(object.value("line"_L1));
    for (QLatin1StringView key : {"id"_L1, "name"_L1, "kind"_L1, "file"_L1, "signature"_L1}) {
        if (!object.value(key).isString())
            return std::nullopt;
    }
    if (!line)
        return std::nullopt;
    IndexedSymbol symbol;
    symbol.id = object.value("id"_L1).toString();
    symbol.name = object.value("name"_L1).toString();
    symbol.kind = object.value("kind"_L1).toString();
    symbol.file = object.value("file"_L1).toString();
    symbol.line = *line;
    symbol.signature = object.value("signature"_L1).toString();
    symbol.comments = optionalText(object, "comments"_L1);
    symbol.language = optionalText(object, "language"_L1);
    symbol.parent = optionalText(object, "parent"_L1);
    return symbol;
}

} // namespace

CodebaseIndexer::CodebaseIndexer(std::shared_ptr<IDEWorkspace> workspace, std::shared_ptr<WorkspaceGuestFiles> guest,
                                 std::weak_ptr<MemoryVectorStore> vectorStore, QString indexesDirectory,
                                 QObject* parent)
    : QObject(parent), m_workspace(std::move(workspace)), m_guest(std::move(guest)),
      m_vectorStore(std::move(vectorStore)), m_embedder(std::make_shared<LocalTextEmbedder>()),
      m_indexesDirectory(std::move(indexesDirectory)), m_passes([this] { return runPass(); })
{
    connect(&m_passes, &MergedPasses::passFinished, this, &CodebaseIndexer::runFinished);
    m_writer.setMaxThreadCount(1);  // one at a time, in order
    // A negative timeout keeps the idle thread alive instead of ending and recreating it between
    // writes.
    m_writer.setExpiryTimeout(-1);
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, [this] {
        // Events never boot a stopped guest; its files cannot have changed.
        if (!m_rootPath.isEmpty() && m_guest->isAvailable())
            runDetached(runFullIndex(), lcStorage, u"CodebaseIndexer: re-index"_s);
    });
}

// Blocks until the queued writes are done, so a snapshot asked for just before destruction still
// reaches the disk. The queued jobs hold copies and shared or weak pointers, not this object.
CodebaseIndexer::~CodebaseIndexer()
{
    m_writer.waitForDone();
}

// Extensions without the dot. The full run turns them into "*." name patterns and reindexFile
// compares them with a path's extension, so both take the same files.
const QStringList& CodebaseIndexer::indexedExtensions()
{
    static const QStringList extensions{u"swift"_s, u"py"_s,  u"js"_s,  u"ts"_s,  u"jsx"_s, u"tsx"_s,  u"go"_s,  u"rs"_s,
                                        u"java"_s,  u"kt"_s,  u"c"_s,   u"cpp"_s, u"cc"_s,  u"h"_s,    u"hpp"_s, u"rb"_s,
                                        u"php"_s,   u"cs"_s,  u"m"_s,   u"mm"_s,  u"lua"_s, u"dart"_s, u"scala"_s};
    return extensions;
}

// Folders left out of the guest listing and the host watch in addition to the workspace's own
// exclude patterns.
const QStringList& CodebaseIndexer::defaultPrunedFolders()
{
    static const QStringList folders{u".git"_s, u"node_modules"_s, u".build"_s,      u"dist"_s,
                                     u"build"_s, u".venv"_s,       u"__pycache__"_s};
    return folders;
}

// The first 16 hex digits of the path's SHA-256, that is 64 bits. The value names the snapshot
// folder and starts each symbol id, so another formula would leave existing snapshots and vectors
// unreachable. The path is hashed as given: a trailing slash makes a different workspace.
QString CodebaseIndexer::workspaceHashFor(const QString& path)
{
    return QString::fromLatin1(QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// The old source is disconnected first, so switching never leaves two sources feeding the timer.
// Passing null just stops following.
void CodebaseIndexer::followFileNotices(VMState* vmState)
{
    if (m_vmState)
        disconnect(m_vmState, nullptr, this, nullptr);
    m_vmState = vmState;
    if (vmState)
        connect(vmState, &VMState::fileTreeChanged, this, &CodebaseIndexer::scheduleReindex);
}

// MARK: paths

QString CodebaseIndexer::absolutePath(const QString& path) const
{
    // Absolute paths pass through untouched, and so do relative ones while no workspace is open.
    if (path.startsWith(u'/') || m_rootPath.isEmpty())
        return path;
    QString root = m_rootPath;
    if (root.endsWith(u'/'))
        root.chop(1);
    return root + u'/' + path;
}

// The root itself becomes an empty string, and a path outside the root comes back unchanged.
// Callers detect an outside path by comparing the result with what they passed in.
QString CodebaseIndexer::relativePath(const QString& path) const
{
    if (m_rootPath.isEmpty())
        return path;
    QString root = m_rootPath;
    if (root.endsWith(u'/'))
        root.chop(1);
    if (path == root)
        return QString();
    // The slash in the comparison keeps a sibling out: with root /root/app, /root/app/a.c gives
    // a.c, but /root/app2/a.c stays whole.
    if (path.startsWith(root + u'/'))
        return path.mid(root.size() + 1);
    return path;
}

// Trimming also removes the carriage return of a file with Windows line ends, which would
// otherwise become part of the pattern.
QStringList CodebaseIndexer::gitignorePatterns(const QString& text)
{
    QStringList patterns;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith(u'#'))
            patterns.append(trimmed);
    }
    return patterns;
}

// Tests the patterns in order and stops at the first match. The path must be relative to the root,
// and slashes at either end of a pattern are dropped before comparing.
bool CodebaseIndexer::isIgnored(const QString& relativePath, const QStringList& patterns)
{
    const QStringList components = relativePath.split(u'/', Qt::SkipEmptyParts);
    for (QString pattern : patterns) {
        if (pattern.endsWith(u'/'))
            pattern.chop(1);
        if (pattern.startsWith(u'/'))
            pattern.remove(0, 1);
        if (pattern.isEmpty())
            continue;
        if (pattern.contains(u'*')) {
            // Escaping comes first so that other special characters stay literal, then each
            // escaped star is turned into ".*": "*.min.js" becomes "^.*\.min\.js$". The star also
            // spans slashes.
            const QRegularExpression expression(
                u'^' + QRegularExpression::escape(pattern).replace(u"\\*"_s, u".*"_s) + u'$');
            if (!expression.isValid())
                continue;
            if (expression.match(relativePath).hasMatch())
                return true;
            // Trying each component lets a pattern such as "tmp*" match the folder in
            // src/tmp1/a.c, where the whole path does not start with tmp.
            for (const QString& component : components) {
                if (expression.match(component).hasMatch())
                    return true;
            }
            continue;
        }
        // Matches whole components only: "gen" covers gen, src/gen, src/gen/a.c and gen/a.c, but
        // not gene/a.c.
        if (relativePath == pattern || relativePath.endsWith(u'/' + pattern)
            || relativePath.contains(u'/' + pattern + u'/') || relativePath.startsWith(pattern + u'/'))
            return true;
    }
    return false;
}

// MARK: opening

QString CodebaseIndexer::snapshotPath() const
{
    return QDir(m_indexesDirectory).filePath(m_workspaceHash + u"/index.json"_s);
}

// Opening the same path again keeps the tables and just renews the watch and the full run. For
// another path the tables are emptied before loading, because loadSnapshot adds to what is there.
void CodebaseIndexer::openWorkspace(const QString& path)
{
    const QString hash = workspaceHashFor(path);
    if (hash != m_workspaceHash) {
        // Changing the hash also stops a run still waiting for the guest: it compares the hash
        // after each wait and returns before touching the new workspace's tables.
        m_workspaceHash = hash;
        m_rootPath = path;
        m_symbolsByID.clear();
        m_symbolsByName.clear();
        m_symbolsByFile.clear();
        m_references.clear();
        m_fileMTimes.clear();
        m_fileStamps.clear();
        m_changedFiles.clear();
        m_isReady = false;
        loadSnapshot();
    }
    m_rootPath = path;
    startWatching();
    // Runs even after a good snapshot load. The snapshot answers queries meanwhile, and its stamps
    // let this run skip unchanged files.
    runDetached(runFullIndex(), lcStorage, u"CodebaseIndexer: full index"_s);
}

// Decodes symbols and references into local lists before touching a table, so a failure in either
// leaves the tables empty rather than half filled. Returns false both for a missing file, which is
// not logged, and for one that cannot be used.
bool CodebaseIndexer::loadSnapshot()
{
    QFile file(snapshotPath());
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        qCCritical(lcStorage, "CodebaseIndexer: snapshot load failed — %s", qUtf8Printable(file.errorString()));
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonObject root = document.object();
    // fileStamps is not among the required keys. A snapshot without it still loads, and the next
    // full run then reads each file it takes again.
    const bool complete = parseError.error == QJsonParseError::NoError && document.isObject()
        && root.value("workspaceHash"_L1).isString() && root.value("rootPath"_L1).isString()
        && root.value("symbols"_L1).isArray() && root.value("references"_L1).isArray()
        && root.value("fileMTimes"_L1).isObject() && root.value("lastIndexedAt"_L1).isString();
    if (!complete) {
        qCCritical(lcStorage, "CodebaseIndexer: snapshot load failed — %s",
                   parseError.error != QJsonParseError::NoError ? qUtf8Printable(parseError.errorString())
                                                                : "a required key is missing");
        return false;
    }
    QList<IndexedSymbol> symbols;
    for (const QJsonValue& value : root.value("symbols"_L1).toArray()) {
        const std::optional<IndexedSymbol> symbol = symbolFromJson(value);
        if (!symbol) {
            qCCritical(lcStorage, "CodebaseIndexer: snapshot load failed — a symbol does not decode");
            return false;
        }
        symbols.append(*symbol);
    }
    QList<SymbolReference> references;
    for (const QJsonValue& value : root.value("references"_L1).toArray()) {
        const QJsonObject object = value.toObject();
        const std::optional<qint64> line = wholeNumber(object.value("line"_L1));
        if (!object.value("symbolName"_L1).isString() || !object.value("file"_L1).isString() || !line
            || !object.value("context"_L1).isString()) {
            qCCritical(lcStorage, "CodebaseIndexer: snapshot load failed — a reference does not decode");
            return false;
        }
        references.append(SymbolReference{object.value("symbolName"_L1).toString(), object.value("file"_L1).toString(),
                                          *line, object.value("context"_L1).toString()});
    }
    // The name and file tables are not stored themselves: they are rebuilt from the symbols, with
    // names in lower case as the lookups expect.
    for (const IndexedSymbol& symbol : std::as_const(symbols)) {
        m_symbolsByID.insert(symbol.id, symbol);
        m_symbolsByName[symbol.name.toLower()].append(symbol.id);
        m_symbolsByFile[symbol.file].append(symbol.id);
    }
    m_references = references;
    const QJsonObject times = root.value("fileMTimes"_L1).toObject();
    for (auto it = times.constBegin(); it != times.constEnd(); ++it) {
        if (const std::optional<QDateTime> date = parseIsoDate(it.value().toString())) {
            m_fileMTimes.insert(it.key(), *date);
            // Files without symbols are indexed files too.
            if (!m_symbolsByFile.contains(it.key()))
                m_symbolsByFile.insert(it.key(), {});
        }
    }
    const QJsonObject stamps = root.value("fileStamps"_L1).toObject();
    for (auto it = stamps.constBegin(); it != stamps.constEnd(); ++it) {
        const QJsonArray pair = it.value().toArray();
        // A malformed stamp is skipped instead of failing the load, which costs one more read of
        // that file. A null size is accepted and stays unset.
        if (pair.size() != 2 || !pair.at(1).isDouble())
            continue;
        FileStamp stamp;
        if (const std::optional<qint64> size = wholeNumber(pair.at(0)))
            stamp.size = size;
        stamp.mtime = pair.at(1).toDouble();
        m_fileStamps.insert(it.key(), stamp);
    }
    // Queries may use the snapshot from here on, before the full run has confirmed it.
    m_isReady = true;
    qCInfo(lcStorage, "CodebaseIndexer: loaded snapshot with %lld symbols for workspace %s",
           qint64(symbols.size()), qUtf8Printable(m_rootPath));
    return true;
}

void CodebaseIndexer::saveSnapshot()
{
    // The tables are copied (their data is shared until the next change)
    // and encoded on the writer: a large index costs the window nothing.
    const quint64 generation = ++*m_snapshotsAsked;
    write([path = snapshotPath(), hash = m_workspaceHash, root = m_rootPath, symbols = m_symbolsByID,
           references = m_references, times = m_fileMTimes, stamps = m_fileStamps,
           asked = m_snapshotsAsked, generation] {
        // When three snapshots are queued, the first two see a counter that has moved on and
        // return, so only the last is encoded. The counter is shared with the job, which therefore
        // needs nothing from the indexer.
        if (asked->load() != generation)
            return;  // a newer snapshot follows in the queue
        QDir().mkpath(QFileInfo(path).absolutePath());
        QJsonArray symbolArray;
        for (const IndexedSymbol& symbol : symbols)
            symbolArray.append(symbolToJson(symbol));
        QJsonArray referenceArray;
        for (const SymbolReference& reference : references) {
            referenceArray.append(QJsonObject{{"symbolName"_L1, reference.symbolName},
                                              {"file"_L1, reference.file},
                                              {"line"_L1, reference.line},
                                              {"context"_L1, reference.context}});
        }
        QJsonObject timeObject;
        for (auto it = times.cbegin(); it != times.cend(); ++it)
            timeObject.insert(it.key(), isoDateStringWholeSeconds(it.value()));
        QJsonObject stampObject;
        // Each stamp is a pair of size and modification time, with null for an unknown size;
        // loadSnapshot expects exactly these two elements in this order.
        for (auto it = stamps.cbegin(); it != stamps.cend(); ++it)
            stampObject.insert(it.key(), QJsonArray{it->size ? QJsonValue(double(*it->size)) : QJsonValue(), it->mtime});
        const QJsonObject object{{"workspaceHash"_L1, hash},
                                 {"rootPath"_L1, root},
                                 {"symbols"_L1, symbolArray},
                                 {"references"_L1, referenceArray},
                                 {"fileMTimes"_L1, timeObject},
                                 {"lastIndexedAt"_L1, isoDateStringWholeSeconds(QDateTime::currentDateTimeUtc())},
                                 {"fileStamps"_L1, stampObject}};
        const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
        // The guest's files decide its size: it stops at the disk's floor.
        if (!GuestDiskGuard::leavesFloor(path, bytes.size(), 1)) {
            qCWarning(lcStorage, "CodebaseIndexer: the snapshot is not saved: the disk of %s has no room for it above the "
                                 "floor kept for the person's files", qUtf8Printable(path));
            return;
        }
        // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
        // write leaves the previous snapshot readable.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) < 0 || !file.commit()) {
            qCCritical(lcStorage, "CodebaseIndexer: snapshot write failed — %s", qUtf8Printable(file.errorString()));
        }
    });
}

// MARK: the writer

void CodebaseIndexer::write(std::function<void()> work)
{
    // An exception must not leave a pool job, as it would end the program, so it is logged here
    // and the later jobs still run.
    m_writer.start([work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            qCWarning(lcStorage, "CodebaseIndexer: write failed — %s", error.what());
        }
    });
}

QCoro::Task<void> CodebaseIndexer::writesDone()
{
    // Queued behind every write asked for so far.
    QCoro::Task<void> queued = runOnWorker(&m_writer, [] {});
    co_await queued;
}

// MARK: runs

QCoro::Task<void> CodebaseIndexer::runFullIndex()
{
    // Set before the request so that a pass starting at once already sees it.
    m_fullRunAsked = true;
    QCoro::Task<void> passes = m_passes.request();
    co_await passes;
}

void CodebaseIndexer::fileDidChange(const QString& path)
{
    runDetached(reindexFile(path), lcStorage, u"CodebaseIndexer: file change"_s);
}

// Completes when the requested passes do. Paths outside the root, which relativePath returns
// unchanged, and files without an indexed extension are dropped without a pass.
QCoro::Task<void> CodebaseIndexer::reindexFile(QString path)
{
    if (m_rootPath.isEmpty())
        co_return;
    const QString absolute = absolutePath(path);
    const QString relative = relativePath(absolute);
    if (!indexedExtensions().contains(FileNames::extensionOf(relative)) || relative == absolute)
        co_return;
    // A set, so several changes to one file before the next pass cost a single read.
    m_changedFiles.insert(relative);
    QCoro::Task<void> passes = m_passes.request();
    co_await passes;
}

// Does either a full run or a read of the changed files, never both, since the full run covers
// those too.
QCoro::Task<void> CodebaseIndexer::runPass()
{
    // Both requests are taken and cleared before the first wait. What is asked for while this pass
    // runs gathers in the members again instead of being lost when it ends.
    const bool full = std::exchange(m_fullRunAsked, false);
    const QSet<QString> changed = std::exchange(m_changedFiles, {});
    if (full) {
        // A full run reads what its listing shows changed, and these.
        for (const QString& relative : changed)
            m_fileStamps.remove(relative);
        QCoro::Task<void> once = runOnce();
        co_await once;
    } else {
        QCoro::Task<void> reading = reindexFiles(changed);
        co_await reading;
    }
}

// Brings the tables in line with the guest: lists the source files, reads those whose stamp
// differs, drops those no longer listed and saves a snapshot. It may suspend at each guest call,
// so nothing about this object or its workspace is assumed to hold afterwards.
QCoro::Task<void> CodebaseIndexer::runOnce()
{
    if (m_rootPath.isEmpty())
        co_return;
    QPointer<CodebaseIndexer> self(this);
    // Held here: the guest's answers may outlive the indexer.
    const std::shared_ptr<WorkspaceGuestFiles> guest = m_guest;
    const QString root = m_rootPath;
    const QString hash = m_workspaceHash;
    GuestListingQuery query;
    query.root = root;
    query.maxDepth = 64;
    // A full run may start the guest, which is why the debounce timer checks that the guest is
    // available before asking for one.
    query.bootsGuest = true;
    query.prunedFolders = m_workspace ? m_workspace->settings().excludePatterns : QStringList();
    for (const QString& folder : defaultPrunedFolders()) {
        if (!query.prunedFolders.contains(folder))
            query.prunedFolders.append(folder);
    }
    for (const QString& extension : indexedExtensions())
        query.namePatterns.append(u"*."_s + extension);
    QList<GuestFileEntry> listed;
    try {
        QCoro::Task<QList<GuestFileEntry>> listing = guest->listFiles(query);
        listed = co_await listing;
    } catch (const std::exception& error) {
        // Not a listing: the last good index stays.
        qCWarning(lcStorage, "CodebaseIndexer: listing %s failed, index kept — %s", qUtf8Printable(root),
                  error.what());
        co_return;
    }
    // The pointer is tested first, because reading m_workspaceHash needs a living object. A
    // changed hash means the answer belongs to the previous workspace and must not enter the
    // tables.
    if (!self || m_workspaceHash != hash)
        co_return;
    QCoro::Task<std::optional<QString>> ignoreFile = guest->readFileIfPossible(absolutePath(u".gitignore"_s));
    const std::optional<QString> ignoreText = co_await ignoreFile;
    // No .gitignore, or none readable: nothing is ignored.
    const QStringList ignore = ignoreText ? gitignorePatterns(*ignoreText) : QStringList();
    if (!self || m_workspaceHash != hash)
        co_return;

    // Taken before the loop adds files, so it holds what was indexed before this run. Whatever is
    // in it but not in seen is removed at the end.
    QSet<QString> known(m_symbolsByFile.keyBegin(), m_symbolsByFile.keyEnd());
    QSet<QString> seen;
    int taken = 0;
    for (const GuestFileEntry& entry : std::as_const(listed)) {
        // Only files that pass the ignore rules count towards the limit. Known files past it are
        // never marked as seen, so they leave the index.
        if (taken >= kMaxFiles)
            break;
        const QString relative = relativePath(entry.path);
        if (relative.isEmpty() || relative == entry.path || (!ignore.isEmpty() && isIgnored(relative, ignore)))
            continue;
        ++taken;
        seen.insert(relative);
        const auto stamp = m_fileStamps.constFind(relative);
        // Unchanged means still in the tables, same size, and times less than 1.0 apart: 100.2 and
        // 100.9 match, 100.2 and 101.4 do not. The tolerance absorbs differences in the precision
        // of the times.
        if (stamp != m_fileStamps.cend() && m_symbolsByFile.contains(relative)
            && std::abs(stamp->mtime - entry.mtime) < 1.0 && stamp->size == entry.size)
            continue;
        QCoro::Task<std::optional<QString>> reading = guest->readFileIfPossible(entry.path);
        const std::optional<QString> text = co_await reading;
        if (!self || m_workspaceHash != hash)
            co_return;
        ++m_filesRead;
        // A listed file that cannot be read, for instance because it was deleted meanwhile, loses
        // its old symbols instead of keeping outdated ones.
        if (!text) {
            removeFile(relative);
            continue;
        }
        indexText(relative, *text);
        // Must follow indexText, which calls removeFile and so drops the file's stamp.
        m_fileStamps.insert(relative, FileStamp{entry.size, entry.mtime});
    }
    // Reached only after a successful listing. An empty but valid listing therefore clears the
    // index, while a failed one has already returned above.
    for (const QString& path : std::as_const(known)) {
        if (!seen.contains(path))
            removeFile(path);
    }
    m_isReady = true;
    saveSnapshot();
    qCInfo(lcStorage, "CodebaseIndexer: indexed %lld symbols across %lld files (workspace: %s)",
           qint64(m_symbolsByID.size()), qint64(seen.size()), qUtf8Printable(root));
}

// Reads just the given files, without a listing, and saves no snapshot; the next completed full
// run does that. An unreadable file counts as deleted.
QCoro::Task<void> CodebaseIndexer::reindexFiles(QSet<QString> relativePaths)
{
    // Guards the object across the waits, while the shared guest pointer keeps the reader itself
    // alive.
    QPointer<CodebaseIndexer> self(this);
    const std::shared_ptr<WorkspaceGuestFiles> guest = m_guest;
    const QString hash = m_workspaceHash;
    for (const QString& relative : std::as_const(relativePaths)) {
        QCoro::Task<std::optional<QString>> reading = guest->readFileIfPossible(absolutePath(relative));
        const std::optional<QString> text = co_await reading;
        if (!self || m_workspaceHash != hash)
            co_return;
        ++m_filesRead;
        // The listing's size and time are not known here: the next full run
        // reads this file once more to learn them.
        m_fileStamps.remove(relative);
        if (text)
            indexText(relative, *text);
        else
            removeFile(relative);
    }
}

// Replaces all that is known about one file: the old entries go first, then symbols, vectors and
// references are built from the text. It does not suspend, so queries never see the file half
// indexed.
void CodebaseIndexer::indexText(const QString& relativePath, const QString& text)
{
    const std::optional<QString> language = IDEEditorState::languageForPath(relativePath);
    const QList<SymbolExtractor::Raw> raws = SymbolExtractor::extract(text, language.value_or(u"plaintext"_s));
    // Also queues the deletion of the old vectors, ahead of the new ones queued below. An
    // unchanged symbol keeps its id, so the reverse order would delete the vector just stored.
    removeFile(relativePath);
    QStringList ids;
    QList<std::pair<QString, QString>> embedded;  // symbol id, text to embed
    for (const SymbolExtractor::Raw& raw : raws) {
        IndexedSymbol symbol;
        // An id reads like hash:src/a.cpp:12:run. Line and name are part of it, so inserting a
        // line above a symbol gives it a new id; this is why the file's symbols are replaced
        // together.
        symbol.id = m_workspaceHash + u':' + relativePath + u':' + QString::number(raw.line) + u':' + raw.name;
        symbol.name = raw.name;
        symbol.kind = raw.kind;
        symbol.file = relativePath;
        symbol.line = raw.line;
        symbol.signature = raw.signature;
        symbol.comments = raw.comments;
        symbol.language = language;
        symbol.parent = raw.parent;
        m_symbolsByID.insert(symbol.id, symbol);
        m_symbolsByName[symbol.name.toLower()].append(symbol.id);
        ids.append(symbol.id);
        // Comment, signature and nearby lines are embedded as one text, so a search can match
        // words that are not in the name. If all are blank, the symbol gets no vector.
        const QString description =
            (raw.comments.value_or(QString()) + u' ' + raw.signature + u' ' + raw.contextLines.join(u' ')).trimmed();
        if (!description.isEmpty())
            embedded.append({symbol.id, description});
    }
    // Inserted even when no symbols were found. The empty entry marks the file as indexed, so an
    // unchanged one is not read again on each full run.
    m_symbolsByFile.insert(relativePath, ids);
    if (!embedded.isEmpty() && !m_vectorStore.expired()) {
        // Embedding happens on the writer. The job holds the store weakly, so a queued job does
        // not keep it alive and simply ends if the store is gone.
        write([store = m_vectorStore, embedder = m_embedder, embedded = std::move(embedded)] {
            const std::shared_ptr<MemoryVectorStore> vectors = store.lock();
            if (!vectors)
                return;
            QList<VectorRecord> records;
            const QDateTime now = QDateTime::currentDateTimeUtc();
            for (const auto& [id, description] : embedded) {
                if (std::optional<QList<float>> vector = embedder->embed(description)) {
                    records.append(VectorRecord{newMemoryID(), id, kSourceType, embeddingBlob(*vector),
                                                u"nl_embedding"_s, vector->size(), now});
                }
            }
            // A failure leaves the symbols without vectors: found by name
            // only; so does a disk at its floor.
            qint64 bytes = 0;
            // Counts each blob plus 512 bytes, and the check below asks for twice the sum: 10
            // blobs of 2048 bytes give 25600, so room for 51200 is required.
            for (const VectorRecord& record : std::as_const(records))
                bytes += record.embedding.size() + 512;
            const QString database = vectors->databasePath();
            // Without a database path there is no disk to check, and the records are stored
            // directly.
            if (!database.isEmpty() && !GuestDiskGuard::leavesFloor(database, 2 * bytes)) {
                qCWarning(lcStorage, "CodebaseIndexer: symbols' vectors are not stored: the disk of %s has no room for them "
                                     "above the floor kept for the person's files", qUtf8Printable(database));
                return;
            }
            vectors->storeRecords(records);
        });
    }
    QList<SymbolReference> fresh = SymbolExtractor::extractReferences(text, relativePath);
    // removeFile returns early for a path missing from the file table, so references are cleared
    // here as well before the fresh ones are added.
    m_references.removeIf([&relativePath](const SymbolReference& reference) { return reference.file == relativePath; });
    m_references.append(std::move(fresh));
    // This is the time of indexing, not the file's own modification time, which is kept in
    // m_fileStamps for the comparison in runOnce.
    m_fileMTimes.insert(relativePath, QDateTime::currentDateTimeUtc());
}

// Takes the file out of the symbol, name, file, stamp and reference tables and queues the deletion
// of its vectors. An unknown path does nothing, so indexText can call it for new files too.
void CodebaseIndexer::removeFile(const QString& relativePath)
{
    const auto entry = m_symbolsByFile.constFind(relativePath);
    if (entry == m_symbolsByFile.cend())
        return;
    const QStringList ids = *entry;
    for (const QString& id : ids) {
        // Two symbols of the same name on one line share an id, which is then listed twice. The
        // second round finds it already taken and is skipped.
        const std::optional<IndexedSymbol> symbol =
            m_symbolsByID.contains(id) ? std::optional(m_symbolsByID.take(id)) : std::nullopt;
        if (!symbol)
            continue;
        const QString key = symbol->name.toLower();
        QStringList& named = m_symbolsByName[key];
        named.removeAll(id);
        // Empty lists are removed because collectCallEdges takes a key's presence as proof that
        // the name is declared somewhere.
        if (named.isEmpty())
            m_symbolsByName.remove(key);
    }
    if (!ids.isEmpty() && !m_vectorStore.expired()) {
        write([store = m_vectorStore, ids] {
            if (const std::shared_ptr<MemoryVectorStore> vectors = store.lock())
                vectors->deleteRows(ids);
        });
    }
    m_symbolsByFile.remove(relativePath);
    m_fileStamps.remove(relativePath);
    m_references.removeIf([&relativePath](const SymbolReference& reference) { return reference.file == relativePath; });
}

// MARK: watching

void CodebaseIndexer::scheduleReindex()
{
    // Starting a running timer restarts it, so a burst of events leads to one full run after a
    // quiet interval. Without a workspace, events are dropped.
    if (!m_rootPath.isEmpty())
        m_debounce.start();
}

QStringList CodebaseIndexer::watchedHostFolders() const
{
    return m_watcher ? m_watcher->directories() : QStringList();
}

void CodebaseIndexer::startWatching()
{
    // Dropping the old watcher first ends the watch on the previous workspace, even if the new one
    // turns out to have no host folder.
    m_watcher.reset();
    if (!m_sharedFolders)
        return;
    // Only a workspace inside a shared folder has originals on this
    // computer; a guest-only one follows the desktop's file notices.
    QString hostRoot;
    for (const auto& [mountPoint, hostFolder] : m_sharedFolders()) {
        QString mount = mountPoint;
        if (mount.endsWith(u'/'))
            mount.chop(1);
        // The added slash keeps /mnt/share2 from counting as inside the mount /mnt/share. The
        // first matching mount wins.
        if (m_rootPath == mount || m_rootPath.startsWith(mount + u'/')) {
            // With mount /mnt/share, host folder /home/dev/code and root /mnt/share/app, the
            // remainder is /app and the host root becomes /home/dev/code/app.
            hostRoot = hostFolder + m_rootPath.mid(mount.size());
            break;
        }
    }
    if (hostRoot.isEmpty() || !QFileInfo(hostRoot).isDir())
        return;
    m_watcher = std::make_unique<QFileSystemWatcher>();
    QStringList folders{hostRoot};
    QStringList pruned = m_workspace ? m_workspace->settings().excludePatterns : QStringList();
    pruned += defaultPrunedFolders();
    QDirIterator walk(hostRoot, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // The limit ends the walk early in a large tree. Folders not reached are not watched, and
    // their changes wait for the next full run.
    while (walk.hasNext() && folders.size() < kCodeIndexWatchedFolderLimit) {
        const QString folder = walk.next();
        bool skip = false;
        // Every part of the relative path is tested, not just the last, because the iterator still
        // descends into skipped folders: node_modules/x/lib is left out for its first part.
        for (const QString& part : QDir(hostRoot).relativeFilePath(folder).split(u'/'))
            skip = skip || pruned.contains(part) || part.startsWith(u'.');
        if (!skip)
            folders.append(folder);
    }
    const QStringList failed = m_watcher->addPaths(folders);
    // A few refused folders are tolerated; the error is logged only if not one could be watched.
    if (failed.size() == folders.size())
        qCCritical(lcStorage, "CodebaseIndexer: failed to open watch FD for %s", qUtf8Printable(m_rootPath));
    connect(m_watcher.get(), &QFileSystemWatcher::directoryChanged, this, &CodebaseIndexer::scheduleReindex);
    connect(m_watcher.get(), &QFileSystemWatcher::fileChanged, this, &CodebaseIndexer::scheduleReindex);
}

// MARK: queries

QList<IndexedSymbol> CodebaseIndexer::symbolsNamed(const QString& lowerName) const
{
    // The name must already be in lower case, as the table's keys are. Ids without a symbol are
    // passed over, and an unknown name gives an empty list.
    QList<IndexedSymbol> symbols;
    for (const QString& id : m_symbolsByName.value(lowerName)) {
        if (const auto found = m_symbolsByID.constFind(id); found != m_symbolsByID.cend())
            symbols.append(*found);
    }
    return symbols;
}

// Ranks by kind of match, ignoring case. For "index", a symbol named index comes first, then
// indexText, then reindexFile.
QList<IndexedSymbol> CodebaseIndexer::searchSymbols(const QString& query, int limit) const
{
    const QString lower = query.toLower();
    if (lower.isEmpty() || limit <= 0)
        return {};
    QList<IndexedSymbol> exact;
    QList<IndexedSymbol> prefix;
    QList<IndexedSymbol> substring;
    for (auto it = m_symbolsByName.cbegin(); it != m_symbolsByName.cend(); ++it) {
        // The tests run from narrow to wide, because an exact match is also a prefix and a
        // substring; this order puts each name in one group only.
        QList<IndexedSymbol>* group = it.key() == lower           ? &exact
                                      : it.key().startsWith(lower) ? &prefix
                                      : it.key().contains(lower)   ? &substring
                                                                   : nullptr;
        if (group)
            group->append(symbolsNamed(it.key()));
    }
    QList<IndexedSymbol> result = exact + prefix + substring;
    // Cut only after joining, so the limit drops substring matches before prefix and exact ones.
    if (result.size() > limit)
        result.resize(limit);
    return result;
}

// Finds symbols by meaning, in the order the store returns them. The result is empty if the store
// is gone, the limit is not positive or the query gives no vector.
QList<std::pair<IndexedSymbol, double>> CodebaseIndexer::semanticMatches(const QString& query, int limit) const
{
    const std::shared_ptr<MemoryVectorStore> store = m_vectorStore.lock();
    if (!store || limit <= 0)
        return {};
    const std::optional<QList<float>> vector = m_embedder->embed(query);
    if (!vector)
        return {};
    QList<std::pair<IndexedSymbol, double>> matches;
    const QString prefix = m_workspaceHash + u':';
    // Asks for four times the limit because hits from other workspaces and outdated ones are
    // dropped below: a limit of 5 requests 20. Fewer than the limit may still remain.
    for (const VectorSearchResult& result : store->search(*vector, 4 * limit, kSourceType)) {
        if (!result.sourceID.startsWith(prefix))
            continue;
        // Vectors are deleted later on the writer, so the store can still return an id that the
        // tables no longer have.
        const auto found = m_symbolsByID.constFind(result.sourceID);
        if (found == m_symbolsByID.cend())
            continue;
        matches.append({*found, result.similarity});
        if (matches.size() >= limit)
            break;
    }
    return matches;
}

QList<IndexedSymbol> CodebaseIndexer::semanticSearch(const QString& query, int limit)
{
    QList<IndexedSymbol> symbols;
    for (const auto& [symbol, score] : semanticMatches(query, limit))
        symbols.append(symbol);
    return symbols;
}

// Finds uses of a name, leaving out the lines where it is declared. The reference's name must
// match in case, although the declarations are looked up in lower case.
QList<SymbolReference> CodebaseIndexer::references(const QString& name, int limit) const
{
    // Declaration lines, by file: a call on the same line number of
    // another file is still a call.
    QSet<std::pair<QString, qint64>> declarations;
    for (const IndexedSymbol& symbol : symbolsNamed(name.toLower()))
        declarations.insert({symbol.file, symbol.line});
    QList<SymbolReference> kept;
    for (const SymbolReference& reference : m_references) {
        if (kept.size() >= limit)
            break;
        if (reference.symbolName == name && !declarations.contains({reference.file, reference.line}))
            kept.append(reference);
    }
    return kept;
}

// Collects edges down to the given depth, starting at level 0: depth 1 gives only the function's
// own edges, and depth 0 gives none.
QList<CallGraphEdge> CodebaseIndexer::callGraph(const QString& function, int depth) const
{
    QSet<QString> visited;
    QList<CallGraphEdge> edges;
    collectCallEdges(function, 0, depth, visited, edges);
    return edges;
}

void CodebaseIndexer::collectCallEdges(const QString& name, int level, int depth, QSet<QString>& visited,
                                       QList<CallGraphEdge>& edges) const
{
    // The visited set is shared by the whole recursion, so it ends when a calls b and b calls a,
    // and a name is expanded only once.
    if (level >= depth || visited.contains(name))
        return;
    visited.insert(name);
    for (const IndexedSymbol& declaration : symbolsNamed(name.toLower())) {
        for (const SymbolReference& reference : m_references) {
            // Works by file rather than by function body: every reference in a file that declares
            // the name counts, except to the name itself or to names without an indexed
            // declaration, such as library calls.
            if (reference.file != declaration.file || reference.symbolName == name
                || !m_symbolsByName.contains(reference.symbolName.toLower()))
                continue;
            // Added before the recursion checks visited, so an edge back to an already expanded
            // name is still reported, though not followed.
            edges.append(CallGraphEdge{name, reference.symbolName, reference.file, reference.line});
            collectCallEdges(reference.symbolName, level + 1, depth, visited, edges);
        }
    }
}
