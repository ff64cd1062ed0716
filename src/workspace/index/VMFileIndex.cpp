/*
 * Keeps an embedded, searchable copy of a guest's text files and answers questions from it. A scan
 * lists the files, passes over the unchanged ones, and takes the others through reading, cutting
 * into blocks, embedding and storing. Two maps, m_files and m_chunkIDsByFile, mirror the key-value
 * store; a file's m_files entry is written last, so a missing entry means the file is still to be
 * done. A search runs the other way, from vector match to chunk row to the file's present lines.
 * The index can be destroyed while a coroutine waits, so members are touched after an await only
 * behind a QPointer check.
 */
#include "workspace/index/VMFileIndex.h"

#include "assistant/WithTimeout.h"
#include "core/DetachedTask.h"
#include "core/FileNames.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "memory/MemoryKVStore.h"
#include "memory/MemoryVectorStore.h"
#include "storage/MemoryRecords.h"
#include "vm/guest/GuestDiskGuard.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// Entries carry no dot and are compared exactly with what FileNames::extensionOf returns, so a new
// one must be written in that form.
const QSet<QString>& fileIndexExtensions()
{
    static const QSet<QString> extensions{
        u"md"_s,   u"markdown"_s, u"txt"_s,  u"rst"_s,  u"org"_s,  u"swift"_s,   u"py"_s,    u"js"_s,  u"ts"_s,
        u"jsx"_s,  u"tsx"_s,      u"go"_s,   u"rs"_s,   u"rb"_s,   u"java"_s,    u"kt"_s,    u"c"_s,   u"cc"_s,
        u"cpp"_s,  u"h"_s,        u"hpp"_s,  u"json"_s, u"yaml"_s, u"yml"_s,     u"toml"_s,  u"ini"_s, u"cfg"_s,
        u"conf"_s, u"html"_s,     u"htm"_s,  u"css"_s,  u"scss"_s, u"csv"_s,     u"tsv"_s,   u"log"_s, u"sh"_s,
        u"bash"_s, u"zsh"_s,      u"fish"_s, u"sql"_s,  u"graphql"_s, u"proto"_s,
    };
    return extensions;
}

// Names for files without an extension. They must be upper case, because isIndexable raises the
// file's name to upper case before it looks here.
const QSet<QString>& fileIndexNames()
{
    static const QSet<QString> names{u"README"_s, u"LICENSE"_s, u"NOTES"_s, u"TODO"_s, u"CHANGELOG"_s};
    return names;
}

// Handed to the guest's listing as prunedFolders; the scan loop does not check folder names again.
const QStringList& fileIndexSkippedFolders()
{
    static const QStringList folders{u"node_modules"_s, u".git"_s,  u"venv"_s,  u".venv"_s,  u"__pycache__"_s,
                                     u"build"_s,        u".build"_s, u"dist"_s, u"target"_s};
    return folders;
}

} // namespace

// MARK: chunk metadata

QByteArray VMFileChunkMetadata::toJson() const
{
    QJsonObject object{{"path"_L1, path},       {"chunkIndex"_L1, chunkIndex}, {"startLine"_L1, startLine},
                       {"endLine"_L1, endLine}, {"model"_L1, model}};
    // A missing time is left out rather than written as 0, so fromJson gives back an empty mtime
    // and the round trip stays equal.
    if (mtime)
        object.insert("mtime"_L1, *mtime);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<VMFileChunkMetadata> VMFileChunkMetadata::fromJson(const QByteArray& json)
{
    const QJsonDocument document = QJsonDocument::fromJson(json);
    if (!document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue path = object.value("path"_L1);
    const QJsonValue model = object.value("model"_L1);
    // Refuses a missing, fractional, negative or too large number instead of letting the cast to
    // int wrap. One refused field makes the whole row unreadable, and a search then drops the hit.
    auto integer = [&object](QLatin1StringView key) -> std::optional<int> {
        const std::optional<qint64> value = wholeNumber(object.value(key));
        if (!value || *value < 0 || *value > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(*value);
    };
    const std::optional<int> chunkIndex = integer("chunkIndex"_L1);
    const std::optional<int> startLine = integer("startLine"_L1);
    const std::optional<int> endLine = integer("endLine"_L1);
    if (!path.isString() || !model.isString() || !chunkIndex || !startLine || !endLine)
        return std::nullopt;
    VMFileChunkMetadata metadata{path.toString(), *chunkIndex, *startLine, *endLine, model.toString(), std::nullopt};
    // The time is the one optional field: a row without it, or with something other than a number
    // there, is still accepted.
    if (const QJsonValue mtime = object.value("mtime"_L1); mtime.isDouble())
        metadata.mtime = mtime.toDouble();
    return metadata;
}

// MARK: the index

VMFileIndex::VMFileIndex(std::shared_ptr<WorkspaceGuestFiles> guest, std::shared_ptr<MemoryVectorStore> vectorStore,
                         std::shared_ptr<MemoryKVStore> kvStore, std::shared_ptr<VMFileEmbeddingProvider> provider,
                         QObject* parent)
    : QObject(parent), m_guest(std::move(guest)), m_vectorStore(std::move(vectorStore)),
      m_kvStore(std::move(kvStore)), m_provider(std::move(provider)), m_scans([this] { return scanOnce(); })
{
    // Forwards the end of each merged pass as the index's own signal. The timer set up below stays
    // idle until start.
    connect(&m_scans, &MergedPasses::passFinished, this, &VMFileIndex::scanFinished);
    m_rescanTimer.setInterval(kRescanIntervalMs);
    connect(&m_rescanTimer, &QTimer::timeout, this,
            [this] { runDetached(scan(), lcMemory, u"VMFileIndex: rescan"_s); });
}

VMFileIndex::~VMFileIndex() = default;

void VMFileIndex::setRescanInterval(int milliseconds)
{
    m_rescanTimer.setInterval(milliseconds);
}

void VMFileIndex::start()
{
    if (m_started)
        return;
    m_started = true;
    // The saved state must be in place before the first scan; with m_files empty, that scan would
    // embed each indexable file anew.
    loadState();
    m_rescanTimer.start();
    // Queued through the event loop, so start returns to its caller before any listing begins.
    QTimer::singleShot(0, this, [this] { runDetached(scan(), lcMemory, u"VMFileIndex: first scan"_s); });
}

QString VMFileIndex::stateText(const FileState& state)
{
    // The time first, as the shortest text that reads back the same; the
    // size after a space, so that a change of either is seen.
    QString text = QString::number(state.mtime, 'g', QLocale::FloatingPointShortest);
    if (state.size)
        text += u' ' + QString::number(*state.size);
    return text;
}

// Reads what stateText writes: "12.5 300" is time 12.5 and size 300, and "12.5" alone is a time
// with unknown size. For any other text the file gets no entry in m_files, so the next scan
// indexes it again.
std::optional<VMFileIndex::FileState> VMFileIndex::stateFromText(const QString& text)
{
    const QStringList parts = text.split(u' ', Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.size() > 2)
        return std::nullopt;
    bool ok = false;
    FileState state;
    state.mtime = parts.first().toDouble(&ok);
    // NaN has to be refused here: its difference to any time is never >= 1.0, so unchanged would
    // take the file's time as matching from then on.
    if (!ok || !std::isfinite(state.mtime))
        return std::nullopt;
    if (parts.size() == 2) {
        const qint64 size = parts.last().toLongLong(&ok);
        if (!ok)
            return std::nullopt;
        state.size = size;
    }
    return state;
}

// Times count as equal when less than one second apart: 100.0 and 100.9 match, 100.0 and 101.0 do
// not. Sizes are compared only when both are known, so a missing size never forces a new embedding
// by itself.
bool VMFileIndex::unchanged(const FileState& known, const GuestFileEntry& listed)
{
    if (std::abs(known.mtime - listed.mtime) >= 1.0)
        return false;
    return !known.size || !listed.size || *known.size == *listed.size;
}

void VMFileIndex::loadState()
{
    if (!m_kvStore)
        return;
    const QHash<QString, QString> states = m_kvStore->allValues(kStateNamespace);
    for (auto it = states.cbegin(); it != states.cend(); ++it) {
        // The model's name lies in the same namespace under "embedding_model"; the prefix keeps it
        // from being read as a file. The 5 below is the length of "file:".
        if (!it.key().startsWith(u"file:"_s))
            continue;
        if (const std::optional<FileState> state = stateFromText(it.value()))
            m_files.insert(it.key().mid(5), *state);
    }
    // Rebuilds the list of block IDs per file, which removeFile needs to find the rows to delete.
    // The order within a list follows the hash and means nothing.
    const QHash<QString, QString> chunks = m_kvStore->allValues(kChunkNamespace);
    for (auto it = chunks.cbegin(); it != chunks.cend(); ++it) {
        if (const std::optional<VMFileChunkMetadata> metadata = VMFileChunkMetadata::fromJson(it.value().toUtf8()))
            m_chunkIDsByFile[metadata->path].append(it.key());
    }
    // Without a provider there is no model to compare with, so the saved index is left as it is.
    if (!m_provider)
        return;
    const std::optional<QString> model = m_kvStore->value(kStateNamespace, u"embedding_model"_s);
    // Vectors of different models cannot be compared, so a changed or missing name empties the
    // index. The new name is saved only after the reset: a stop in between leads to another reset
    // at the next start, not to a mix.
    if (!model || *model != m_provider->modelName()) {
        resetAll();
        m_kvStore->setValue(kStateNamespace, u"embedding_model"_s, m_provider->modelName());
    }
}

void VMFileIndex::resetAll()
{
    // The paths are copied out of both maps first, because removeFile takes entries out of those
    // maps. Using both also catches a file that has blocks but no saved state.
    QSet<QString> paths(m_files.keyBegin(), m_files.keyEnd());
    for (auto it = m_chunkIDsByFile.cbegin(); it != m_chunkIDsByFile.cend(); ++it)
        paths.insert(it.key());
    for (const QString& path : std::as_const(paths))
        removeFile(path);
}

// Takes a file out of both maps and both stores. A path that is not indexed yields an empty ID
// list and no key-value deletes, so callers need not ask first.
void VMFileIndex::removeFile(const QString& path)
{
    const QStringList ids = m_chunkIDsByFile.take(path);
    if (m_vectorStore)
        m_vectorStore->deleteRows(ids);
    if (m_kvStore) {
        for (const QString& id : ids)
            m_kvStore->deleteValue(kChunkNamespace, id);
    }
    // The saved time goes too, so a file whose new blocks cannot be made is
    // tried again at the next scan, also after a restart.
    const bool wasKnown = m_files.remove(path) > 0;
    if (m_kvStore && (wasKnown || !ids.isEmpty()))
        m_kvStore->deleteValue(kStateNamespace, u"file:"_s + path);
}

// Marks a file as done, in memory and on disk. indexFile calls it only after the vectors and chunk
// rows are written; any earlier and a failed file would look unchanged to the next scan.
void VMFileIndex::saveFileState(const QString& path, const FileState& state)
{
    m_files.insert(path, state);
    if (m_kvStore)
        m_kvStore->setValue(kStateNamespace, u"file:"_s + path, stateText(state));
}

bool VMFileIndex::isIndexable(const QString& path)
{
    const QString extension = FileNames::extensionOf(path);
    // An extension decides alone, so the list of names is never asked about a file that has one.
    // Without one, the part after the last slash counts, in any case: "docs/readme" is looked up
    // as "README".
    if (!extension.isEmpty())
        return fileIndexExtensions().contains(extension);
    return fileIndexNames().contains(path.mid(path.lastIndexOf(u'/') + 1).toUpper());
}

// The same path and number always give the same ID, for example "vmfc:docs/a.md#2". It links a
// vector row to its chunk row.
QString VMFileIndex::chunkID(const QString& path, int chunkIndex)
{
    return u"vmfc:"_s + path + u'#' + QString::number(chunkIndex);
}

QList<VMFileIndex::Block> VMFileIndex::chunkText(const QString& text)
{
    const QStringList lines = text.split(u'\n');
    QList<Block> blocks;
    QStringList current;
    int firstLine = 1;
    qsizetype size = 0;
    for (int k = 1; k <= lines.size(); ++k) {
        const QString& line = lines.at(k - 1);
        current.append(line);
        size += line.size() + 1;
        if (size > kBlockLimit) {
            blocks.append(Block{current.join(u'\n'), firstLine, k});
            // The next block opens with the line that closed this one.
            current = QStringList{line};
            size = line.size() + 1;
            firstLine = k;
        }
    }
    if (!current.isEmpty())
        blocks.append(Block{current.join(u'\n'), firstLine, int(lines.size())});
    return blocks;
}

QString VMFileIndex::snippetOf(const QString& text, int startLine, int endLine)
{
    const QStringList lines = text.split(u'\n');
    const qsizetype from = std::max(startLine - 1, 0);
    const qsizetype to = std::min<qsizetype>(endLine, lines.size());
    if (from >= to)
        return QString();
    return lines.mid(from, to - from).join(u'\n');
}

void VMFileIndex::withhold(const QStringList& paths)
{
    for (const QString& path : paths) {
        m_withheld.insert(path);
        // The second set is not touched by release, so a file withheld and released during one
        // scan is still refused by indexFile, which may hold text read before.
        m_withheldDuringScan.insert(path);
        removeFile(path);
    }
}

void VMFileIndex::release(const QStringList& paths)
{
    for (const QString& path : paths)
        m_withheld.remove(path);
}

QCoro::Task<void> VMFileIndex::scan()
{
    if (!m_provider)
        co_return;
    QCoro::Task<void> scanning = m_scans.request();
    co_await scanning;
}

QCoro::Task<void> VMFileIndex::scanOnce()
{
    QPointer<VMFileIndex> self(this);
    const std::shared_ptr<WorkspaceGuestFiles> guest = m_guest;
    // Starts afresh from what is withheld now, dropping files released since the last scan.
    m_withheldDuringScan = m_withheld;
    GuestListingQuery query;
    query.root = m_workspaceRoot;
    query.maxDepth = kMaxFolderLevel + 1;
    query.prunedFolders = fileIndexSkippedFolders();
    query.skipHidden = true;
    QList<GuestFileEntry> listed;
    try {
        QCoro::Task<QList<GuestFileEntry>> listing = guest->listFiles(query);
        listed = co_await listing;
    } catch (const std::exception& error) {
        // A stopped guest or a failed listing says nothing about the files:
        // the index stays as it is.
        qCInfo(lcMemory, "VMFileIndex scan skipped: %s", error.what());
        co_return;
    }
    if (!self)
        co_return;
    QSet<QString> seen;
    m_outOfRoom = false;
    for (const GuestFileEntry& entry : std::as_const(listed)) {
        // Counted as seen before the filters, so a file that is passed over is not taken for a
        // deleted one.
        seen.insert(entry.path);
        // A file of exactly 262144 bytes is still taken, and so is one whose size the listing does
        // not give.
        if (!isIndexable(entry.path) || (entry.size && *entry.size > kMaxFileBytes) || m_withheld.contains(entry.path))
            continue;
        if (const auto known = m_files.constFind(entry.path); known != m_files.cend() && unchanged(*known, entry))
            continue;
        // The result is not needed: a file that failed has no entry in m_files, which is what
        // makes the next scan try it again.
        QCoro::Task<bool> indexing = indexFile(entry);
        co_await indexing;
        if (!self)
            co_return;
        // No room for this file leaves none for the next: they are tried
        // again at the next scan, and still counted as seen.
        if (m_outOfRoom) {
            for (const GuestFileEntry& rest : std::as_const(listed))
                seen.insert(rest.path);
            break;
        }
    }
    // Reached only after a successful listing. The paths are gathered first because removeFile
    // changes the maps being walked.
    QSet<QString> gone;
    for (auto it = m_files.keyBegin(); it != m_files.keyEnd(); ++it) {
        if (!seen.contains(*it))
            gone.insert(*it);
    }
    for (auto it = m_chunkIDsByFile.keyBegin(); it != m_chunkIDsByFile.keyEnd(); ++it) {
        if (!seen.contains(*it))
            gone.insert(*it);
    }
    for (const QString& path : std::as_const(gone))
        removeFile(path);
}

QCoro::Task<bool> VMFileIndex::indexFile(GuestFileEntry entry)
{
    if (!m_provider)
        co_return false;
    QPointer<VMFileIndex> self(this);
    // These copies keep the provider and the guest alive through the awaits even if the index is
    // destroyed meanwhile.
    std::shared_ptr<VMFileEmbeddingProvider> provider = m_provider;
    const std::shared_ptr<WorkspaceGuestFiles> guest = m_guest;
    // The old blocks go before the new ones exist. If a later step fails, the file is missing from
    // searches rather than found by outdated lines.
    removeFile(entry.path);
    QCoro::Task<std::optional<QString>> reading = guest->readFileIfPossible(entry.path);
    const std::optional<QString> text = co_await reading;
    if (!text || !self)
        co_return false;  // not indexed: the next scan tries again
    const QList<Block> blocks = chunkText(*text);
    QStringList texts;
    texts.reserve(blocks.size());
    // The texts keep the order of the blocks, so vectors.at(j) belongs to blocks.at(j) below.
    for (const Block& block : blocks)
        texts.append(block.text);
    QList<EmbeddingVector> vectors;
    try {
        QCoro::Task<QList<EmbeddingVector>> embedding = provider->embed(texts);
        vectors = co_await embedding;
    } catch (const std::exception& error) {
        qCCritical(lcMemory, "VMFileIndex embed failed for %s: %s", qUtf8Printable(entry.path), error.what());
        co_return false;
    }
    if (!self)
        co_return false;
    // Withheld while it was read and embedded: it stays out.
    if (m_withheldDuringScan.contains(entry.path))
        co_return false;
    // A save of the file while it was read and embedded left its newer
    // blocks in place; these would be older.
    removeFile(entry.path);
    QStringList ids;
    QList<int> blockNumbers;
    QList<VectorRecord> records;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int j = 0; j < blocks.size() && j < vectors.size(); ++j) {
        const EmbeddingVector& vector = vectors.at(j);
        // A block without a vector is skipped but the others keep their numbers: with blocks 0, 1,
        // 2 and nothing for 1, ids ends in #0 and #2 and blockNumbers is {0, 2}.
        if (vector.isEmpty())
            continue;
        const QString id = chunkID(entry.path, j);
        // The row has a fresh ID of its own; the block's ID goes in as the source ID, by which a
        // search finds the chunk row.
        records.append(VectorRecord{newMemoryID(), id, kSourceType, embeddingBlob(vector), provider->modelName(),
                                    vector.size(), now});
        ids.append(id);
        blockNumbers.append(j);
    }
    // What the guest's files ask of the disk stops at its floor, as the
    // guest's own writes do: the file stays unindexed.
    const QString store = m_vectorStore ? m_vectorStore->databasePath() : QString();
    qint64 bytes = 0;
    // An estimate per row: the blob, 4 bytes per UTF-16 unit of the ID (UTF-8 needs at most 3) and
    // a flat 512. A 6144-byte blob with a 20-character ID counts 6144 + 80 + 512 = 6736, and 13472
    // is asked for once doubled.
    for (int n = 0; n < records.size(); ++n)
        bytes += records.at(n).embedding.size() + 4 * ids.at(n).size() + 512;
    // Written to the log first, then to the database.
    const bool room = store.isEmpty() || GuestDiskGuard::leavesFloor(store, 2 * bytes);
    // Only the first refusal is logged. m_warnedOutOfRoom mutes the rescans that follow until a
    // file fits again.
    if (!room && !m_warnedOutOfRoom)
        qCWarning(lcMemory, "VMFileIndex: %s is left out: the disk of %s has no room for it above the floor kept for the "
                            "person's files", qUtf8Printable(entry.path), qUtf8Printable(store));
    // scanOnce reads this after the call to tell a full disk, which ends its loop, from a failure
    // of this one file.
    m_outOfRoom = !room;
    m_warnedOutOfRoom = !room;
    if (!room)
        co_return false;
    // The file's vectors go in one write; when it fails the file stays
    // unindexed and the next scan tries again.
    if (m_vectorStore) {
        try {
            m_vectorStore->storeRecords(records);
        } catch (const std::exception& error) {
            qCWarning(lcMemory, "VMFileIndex vectors not stored for %s: %s", qUtf8Printable(entry.path), error.what());
            co_return false;
        }
    }
    // Chunk rows follow the vectors, so a failed vector write leaves no row pointing at nothing. n
    // counts stored blocks, while j is the block's number in the file.
    for (int n = 0; n < ids.size(); ++n) {
        const int j = blockNumbers.at(n);
        const VMFileChunkMetadata metadata{entry.path,           j, blocks.at(j).startLine, blocks.at(j).endLine,
                                           provider->modelName(), entry.mtime};
        if (m_kvStore)
            m_kvStore->setValue(kChunkNamespace, ids.at(n), QString::fromUtf8(metadata.toJson()));
    }
    // Done even when no block got a vector: the ID list is then empty, but the saved state keeps
    // the file from being read again until it changes.
    m_chunkIDsByFile.insert(entry.path, ids);
    saveFileState(entry.path, FileState{entry.mtime, entry.size});
    ++m_filesEmbedded;
    co_return true;
}

// MARK: search and ask

QCoro::Task<QList<VMFileSearchHit>> VMFileIndex::searchHits(QString query, int limit)
{
    QList<VMFileSearchHit> hits;
    std::shared_ptr<VMFileEmbeddingProvider> provider = m_provider;
    // A blank query, a missing provider or a missing vector store gives an empty result, not an
    // error; so does a failed embedding below.
    if (!provider || query.trimmed().isEmpty() || !m_vectorStore)
        co_return hits;
    QPointer<VMFileIndex> self(this);
    QList<EmbeddingVector> vectors;
    try {
        QCoro::Task<QList<EmbeddingVector>> embedding = provider->embed(QStringList{query});
        vectors = co_await embedding;
    } catch (const std::exception& error) {
        qCCritical(lcMemory, "VMFileIndex query embed failed: %s", error.what());
        co_return hits;
    }
    if (!self || vectors.isEmpty() || vectors.first().isEmpty())
        co_return hits;
    // A limit of 0 or less is raised to 1. The source type keeps out rows that other users of the
    // shared store have written.
    const QList<VectorSearchResult> results = m_vectorStore->search(vectors.first(), std::max(limit, 1), kSourceType);
    // From here on only local copies are used, so the loop can finish its awaits even if the index
    // is destroyed.
    std::shared_ptr<WorkspaceGuestFiles> guest = m_guest;
    std::shared_ptr<MemoryKVStore> kvStore = m_kvStore;
    QHash<QString, std::optional<QString>> texts;  // each file read once per search
    for (const VectorSearchResult& result : results) {
        const std::optional<QString> stored =
            kvStore ? kvStore->value(kChunkNamespace, result.sourceID) : std::nullopt;
        const std::optional<VMFileChunkMetadata> metadata =
            stored ? VMFileChunkMetadata::fromJson(stored->toUtf8()) : std::nullopt;
        // A scan may have removed the block while an earlier file was being read. Such a match is
        // dropped, so there can be fewer hits than the limit.
        if (!metadata)
            continue;
        if (!texts.contains(metadata->path)) {
            std::optional<QString> text;
            try {
                auto read = [guest, path = metadata->path](CancelToken) { return guest->readFile(path); };
                QCoro::Task<QString> reading = withTimeout<QString>(kSnippetWaitMs / 1000.0, std::move(read));
                text = co_await reading;
            } catch (const std::exception&) {
                // Late or unreadable: the hit goes without its lines.
            }
            // A failure is remembered as well: five hits in one unreadable file cost one wait of
            // at most 2 seconds, not five.
            texts.insert(metadata->path, text);
        }
        const std::optional<QString> text = texts.value(metadata->path);
        // The line numbers date from the indexing, but the text is the file as read just now.
        hits.append(VMFileSearchHit{metadata->path, metadata->chunkIndex, metadata->startLine, metadata->endLine,
                                    result.similarity,
                                    text ? snippetOf(*text, metadata->startLine, metadata->endLine) : QString()});
    }
    co_return hits;
}

// Turns the hits into the interface's type, leaving out the block number and keeping the order. No
// member is used after the await.
QCoro::Task<QList<WorkspaceFileIndex::Hit>> VMFileIndex::search(QString query, int count)
{
    QCoro::Task<QList<VMFileSearchHit>> searching = searchHits(query, count);
    const QList<VMFileSearchHit> found = co_await searching;
    QList<Hit> hits;
    for (const VMFileSearchHit& hit : found)
        hits.append(Hit{hit.path, hit.startLine, hit.endLine, hit.similarity, hit.snippet});
    co_return hits;
}

QString VMFileIndex::formatResults(const QList<VMFileSearchHit>& hits, const QString& query)
{
    QString text = u"Top matches for \""_s + query + u"\":\n"_s;
    for (int i = 0; i < hits.size(); ++i) {
        const VMFileSearchHit& hit = hits.at(i);
        // A hit reads like "[1] docs/a.md:3-9 (score 0.88)" for a similarity of 0.876.
        text += u'[' + QString::number(i + 1) + u"] "_s + hit.path + u':' + QString::number(hit.startLine) + u'-'
            + QString::number(hit.endLine) + u" (score "_s + QString::asprintf("%.2f", hit.similarity) + u")\n"_s;
        text += u"    "_s + RedactedPreview::left(hit.snippet, 200) + u"…\n"_s;
    }
    return text;
}

QCoro::Task<QString> VMFileIndex::ask(QString question, int limit)
{
    QPointer<VMFileIndex> self(this);
    QCoro::Task<QList<VMFileSearchHit>> searching = searchHits(question, limit);
    const QList<VMFileSearchHit> hits = co_await searching;
    // Answered without calling the model, which would have no excerpts to work from.
    if (hits.isEmpty())
        co_return u"No relevant files found in /root/Workspace/."_s;
    if (!self || !m_completion)
        co_return formatResults(hits, question);
    QString user = u"You are answering a question using ONLY the workspace excerpts below. Cite each fact with the "
                   u"source number in square brackets, e.g. [1]. If the answer isn't in the excerpts, say so.\n\n"
                   u"Question: "_s
        + question + u"\n\nExcerpts:\n"_s;
    // Excerpts are numbered from 1 in the order of the hits. The source list at the end uses the
    // same numbering, so a cited [2] names the same file in both.
    for (int i = 0; i < hits.size(); ++i) {
        const VMFileSearchHit& hit = hits.at(i);
        user += u'[' + QString::number(i + 1) + u"] "_s + hit.path + u" (lines "_s + QString::number(hit.startLine)
            + u'-' + QString::number(hit.endLine) + u")\n"_s + hit.snippet + u"\n\n"_s;
    }
    // The copy keeps the callable alive while its answer is awaited, even if setCompletion
    // replaces it or the index is destroyed.
    Completion completion = m_completion;
    std::optional<QString> reply;
    try {
        QCoro::Task<std::optional<QString>> completing =
            completion(u"You are a precise file-aware assistant. Quote sources and stay grounded."_s, user);
        reply = co_await completing;
    } catch (const std::exception& error) {
        qCWarning(lcMemory, "VMFileIndex ask: no answer from the model: %s", error.what());
    }
    // No reply, an empty reply and a thrown error all end up here as an empty string, and the list
    // of matches takes the answer's place. The sources are added in either case.
    QString answer = reply.value_or(QString());
    if (answer.isEmpty())
        answer = formatResults(hits, question);
    answer += u"\n\nSources:\n"_s;
    for (int i = 0; i < hits.size(); ++i) {
        const VMFileSearchHit& hit = hits.at(i);
        answer += u"  ["_s + QString::number(i + 1) + u"] "_s + hit.path + u':' + QString::number(hit.startLine) + u'-'
            + QString::number(hit.endLine) + u'\n';
    }
    co_return answer;
}
