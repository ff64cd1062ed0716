/*
 * Keeps one JSON file per recorded turn in a folder, plus an index file of headers so that listing
 * need not decode every recording. Public calls queue their disk work on a pool of one thread.
 * That queue protects the shared Files state, which has no lock, and lets a load queued after a
 * save see its result. A save shortens the snapshot, writes it, updates the index and removes
 * recordings past the retention limit. The index file is only a cache: a header is taken from it
 * while the recording's size and time still match, otherwise from the recording.
 */
#include "replay/ReplayFileStore.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// Where a file's header in the index file stands: it holds while the file
// keeps its size and time.
struct FileStamp {
    qint64 size = -1;
    qint64 modifiedMs = -1;

    static FileStamp of(const QFileInfo& info)
    {
        return {info.size(), info.lastModified().toMSecsSinceEpoch()};
    }
    bool operator==(const FileStamp&) const = default;
};

struct IndexedFile {
    FileStamp stamp;
    ReplaySnapshotHeader header;
};

QJsonObject headerJson(const QString& file, const IndexedFile& entry)
{
    const ReplaySnapshotHeader& header = entry.header;
    QJsonObject json{
        {"file"_L1, file},
        {"size"_L1, entry.stamp.size},
        {"modifiedMs"_L1, entry.stamp.modifiedMs},
        {"turnID"_L1, uuidText(header.turnID)},
        {"conversationID"_L1, uuidText(header.conversationID)},
        {"createdAt"_L1, isoDateStringWholeSeconds(header.createdAt)},
        {"userMessagePreview"_L1, header.userMessagePreview},
        {"modelName"_L1, header.modelName},
        {"toolCallCount"_L1, header.toolCallCount},
    };
    if (header.durationMs)
        json.insert("durationMs"_L1, *header.durationMs);
    return json;
}

// Returns the file name with its entry. A member that does not read throws JsonDecodeError, and
// readIndexFile then skips that entry alone.
std::pair<QString, IndexedFile> headerFromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    IndexedFile entry;
    entry.stamp = {reader.integer("size"_L1), reader.integer("modifiedMs"_L1)};
    entry.header.turnID = reader.uuid("turnID"_L1);
    entry.header.conversationID = reader.uuid("conversationID"_L1);
    entry.header.createdAt = reader.date("createdAt"_L1, parseIsoDate);
    entry.header.userMessagePreview = reader.string("userMessagePreview"_L1);
    entry.header.modelName = reader.string("modelName"_L1);
    entry.header.toolCallCount = reader.integer("toolCallCount"_L1);
    entry.header.durationMs = reader.optionalNumber("durationMs"_L1);
    return {reader.string("file"_L1), entry};
}

QString cutText(const QString& text)
{
    const qsizetype limit = ReplayFileStore::textCharacterLimit;
    if (text.size() <= limit)
        return text;
    // Bundles of the recording are redacted: a secret cut here would not be found then.
    const QString kept = RedactedPreview::left(text, limit);
    // The count comes from the length actually kept, not from the limit: 600 kept of 1000 gives
    // 400 more.
    return kept + u"\n[… "_s + QString::number(std::max<qsizetype>(0, text.size() - kept.size()))
        + u" more characters were left out of the recording]"_s;
}

void cutTexts(Conversation& conversation)
{
    for (AssistantMessage& message : conversation.messages) {
        message.text = cutText(message.text);
        if (message.toolResult)
            message.toolResult->content = cutText(message.toolResult->content);
    }
}

// Text that is not JSON and JSON that does not fit a snapshot both end as ReplayStoreError, the
// type Files::loadIndex catches to pass over a bad recording.
ReplaySnapshot decodeSnapshot(const QByteArray& bytes, const QString& path)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        throw ReplayStoreError(ReplayStoreErrorCode::undecodable,
                               u"The recording "_s + path + u" is not JSON: "_s + parseError.errorString());
    try {
        // For a top-level array object() would give an empty object, so anything but an object is
        // passed on as null instead.
        return ReplaySnapshot::fromJson(document.isObject() ? QJsonValue(document.object()) : QJsonValue());
    } catch (const JsonDecodeError& error) {
        throw ReplayStoreError(ReplayStoreErrorCode::undecodable,
                               u"The recording "_s + path + u" does not read as a snapshot: "_s + error.message());
    }
}

} // namespace

// The folder and its index; used on the worker only.
struct ReplayFileStore::Files {
    QString directory;
    int retentionLimit = 0;
    // Set by the first load; from then on save and forget keep index and known current, and the
    // folder is not listed again.
    bool indexLoaded = false;
    QList<ReplaySnapshotHeader> index;  // newest first
    QHash<QString, IndexedFile> known;  // by file name: what the index file holds

    QString pathOf(const QUuid& turnID) const { return directory + u'/' + uuidText(turnID) + u".json"_s; }
    QString indexPath() const { return directory + u'/' + QLatin1StringView(indexFileName); }

    void readIndexFile()
    {
        const JsonReadResult read = readJsonFile(indexPath());
        // With no readable index file known stays empty, so loadIndex decodes the recordings and
        // writes the index anew.
        if (!read.ok())
            return;
        for (const QJsonValue& value : read.value.toObject().value("files"_L1).toArray()) {
            try {
                auto [file, entry] = headerFromJson(value);
                known.insert(file, entry);
            } catch (const JsonDecodeError&) {
                // That file is decoded again.
            }
        }
    }

    // Writes the entries in the order of index, with the stamps from known. A failure is only
    // logged, since the next start decodes again the files whose stamps do not match.
    void writeIndexFile()
    {
        QJsonArray files;
        for (const ReplaySnapshotHeader& header : std::as_const(index)) {
            const QString file = uuidText(header.turnID) + u".json"_s;
            const auto entry = known.constFind(file);
            if (entry != known.cend())
                files.append(headerJson(file, *entry));
        }
        QString error;
        if (!writeJsonFile(indexPath(), QJsonObject{{"version"_L1, 1}, {"files"_L1, files}}, &error))
            qCWarning(lcStorage).noquote() << "ReplayStore: the index file could not be written:" << error;
    }

    // Brings index and known in line with the folder, once for each Files. A .json file either
    // matches its stamp from the index file and keeps that header, or is decoded for a new one.
    void loadIndex()
    {
        if (indexLoaded)
            return;
        indexLoaded = true;
        readIndexFile();
        const QFileInfoList entries = QDir(directory).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
        QHash<QString, IndexedFile> current;
        bool changed = false;
        for (const QFileInfo& info : entries) {
            if (info.suffix() != u"json"_s)
                continue;
            const FileStamp stamp = FileStamp::of(info);
            const auto cached = known.constFind(info.fileName());
            if (cached != known.cend() && cached->stamp == stamp) {
                current.insert(info.fileName(), *cached);
                continue;
            }
            changed = true;
            QFile file(info.filePath());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            try {
                const ReplaySnapshot snapshot = decodeSnapshot(file.readAll(), info.filePath());
                current.insert(info.fileName(), IndexedFile{stamp, ReplaySnapshotHeader::of(snapshot)});
            } catch (const ReplayStoreError&) {
                // Not ours to judge or delete: left as it is.
            }
        }
        // Catches recordings that have gone from the folder: with 5 known entries and 4 files that
        // all match, nothing was decoded, but the index file still has to be rewritten.
        changed = changed || current.size() != known.size();
        known = std::move(current);
        // Newest first; equal times keep the listing order.
        index.clear();
        // Goes through entries again instead of the hash, whose order is arbitrary, so that the
        // stable sort has the listing order to keep.
        for (const QFileInfo& info : entries) {
            const auto entry = known.constFind(info.fileName());
            if (entry != known.cend())
                index.append(entry->header);
        }
        std::stable_sort(index.begin(), index.end(), [](const ReplaySnapshotHeader& a, const ReplaySnapshotHeader& b) {
            return a.createdAt > b.createdAt;
        });
        if (changed)
            writeIndexFile();
    }

    // Writes the recording first and touches the index only when that succeeded, so a failed write
    // leaves the index as it was.
    void save(const ReplaySnapshot& snapshot)
    {
        const QString path = pathOf(snapshot.turnID);
        QString error;
        if (!writeFileAtomically(path, encodeJson(bounded(snapshot).toJson()), &error)) {
            qCCritical(lcAssistant, "ReplayStore.save failed: %s", qUtf8Printable(error));
            return;
        }
        loadIndex();
        const ReplaySnapshotHeader header = ReplaySnapshotHeader::of(snapshot);
        // The turn may be listed already: it was recorded before, or loadIndex has just found the
        // file written above. Without this its header would appear twice.
        index.removeIf([&](const ReplaySnapshotHeader& entry) { return entry.turnID == snapshot.turnID; });
        index.prepend(header);
        // The stamp is read after the write; one taken earlier would not match at the next start,
        // and the file would be decoded again.
        known.insert(QFileInfo(path).fileName(), IndexedFile{FileStamp::of(QFileInfo(path)), header});
        // Comes before writeIndexFile so that the index file does not list recordings removed
        // here.
        prune();
        writeIndexFile();
    }

    // Drops the tail of the index with its files: with a limit of 50 and 52 headers, positions 50
    // and 51 go. Only save calls this, so a lowered limit takes effect with the next recording. A
    // limit of 0 removes even the turn just saved.
    void prune()
    {
        if (index.size() <= retentionLimit)
            return;
        for (qsizetype i = retentionLimit; i < index.size(); ++i) {
            const QString path = pathOf(index.at(i).turnID);
            QFile::remove(path);
            known.remove(QFileInfo(path).fileName());
        }
        index.resize(retentionLimit);
    }

    // False when a recording of it could not be removed.
    bool forget(const QUuid& conversationID)
    {
        loadIndex();
        bool removedAll = true;
        bool changed = false;
        // A header goes only when its file is gone, so a recording that could not be removed stays
        // listed and a later call can try again. A file that is already missing counts as removed.
        index.removeIf([&](const ReplaySnapshotHeader& header) {
            if (header.conversationID != conversationID)
                return false;
            const QString path = pathOf(header.turnID);
            if (QFile::exists(path) && !QFile::remove(path)) {
                removedAll = false;
                qCWarning(lcStorage).noquote() << "ReplayStore: could not remove" << path;
                return false;
            }
            known.remove(QFileInfo(path).fileName());
            changed = true;
            return true;
        });
        if (changed)
            writeIndexFile();
        return removedAll;
    }

    // Goes straight to the file by its turn ID and leaves the index alone, so a pruned turn ends
    // as notFound.
    ReplaySnapshot load(const QUuid& turnID) const
    {
        const QString path = pathOf(turnID);
        QFile file(path);
        if (!file.exists())
            throw ReplayStoreError(ReplayStoreErrorCode::notFound,
                                   u"No recording of turn "_s + uuidText(turnID) + u" is kept ("_s + path + u")."_s);
        if (!file.open(QIODevice::ReadOnly))
            throw ReplayStoreError(ReplayStoreErrorCode::unreadable,
                                   u"The recording "_s + path + u" could not be read: "_s + file.errorString());
        return decodeSnapshot(file.readAll(), path);
    }
};

ReplayFileStore::ReplayFileStore(QString directory, int retentionLimit)
    : m_directory(std::move(directory)), m_files(std::make_shared<Files>())
{
    QDir().mkpath(m_directory);
    m_files->directory = m_directory;
    // Keeps a negative limit from reaching index.resize() in prune.
    m_files->retentionLimit = std::max(retentionLimit, 0);
    m_worker.setMaxThreadCount(1);  // one at a time, in order
    // A negative timeout keeps the idle thread from expiring.
    m_worker.setExpiryTimeout(-1);
}

ReplayFileStore::~ReplayFileStore()
{
    // Lets queued saves finish before the store goes.
    m_worker.waitForDone();
}

void ReplayFileStore::save(const ReplaySnapshot& snapshot)
{
    // Thrown to the caller before anything is queued. Both sides are checked, so a turn that
    // changes the privacy is refused whether it began or ended private. Later write errors are
    // only logged, in Files::save.
    if (snapshot.conversationBefore.privacy != ConversationPrivacy::normal
        || snapshot.conversationAfter.privacy != ConversationPrivacy::normal)
        throw ReplayStoreError(ReplayStoreErrorCode::privateConversation,
                               u"Turns of private conversations are not recorded."_s);
    // A copy of shared data: the encoding and the write happen on the worker.
    m_worker.start([files = m_files, snapshot] { files->save(snapshot); });
}

QCoro::Task<QList<ReplaySnapshotHeader>> ReplayFileStore::loadIndex()
{
    // Shared with the worker's lambda, so the worker has a live place to write to even if this
    // coroutine is destroyed while it waits.
    auto result = std::make_shared<QList<ReplaySnapshotHeader>>();
    QCoro::Task<void> reading = runOnWorker(&m_worker, [files = m_files, result] {
        files->loadIndex();
        *result = files->index;
    });
    co_await reading;
    co_return *result;
}

QCoro::Task<ReplaySnapshot> ReplayFileStore::load(QUuid turnID)
{
    auto result = std::make_shared<ReplaySnapshot>();
    QCoro::Task<void> reading = runOnWorker(&m_worker, [files = m_files, result, turnID] { *result = files->load(turnID); });
    co_await reading;
    co_return *result;
}

QCoro::Task<QByteArray> ReplayFileStore::bundle(QUuid turnID)
{
    // A bundle is redacted with every secret the keyring holds.
    if (!SecretRedaction::knownSecretsAreLoaded())
        co_await SecretRedaction::whenKnownSecretsLoaded();
    // m_files and m_worker are read after a possible wait, so the store has to outlive it.
    auto result = std::make_shared<QByteArray>();
    QCoro::Task<void> reading =
        runOnWorker(&m_worker, [files = m_files, result, turnID] { *result = bundleBytes(files->load(turnID)); });
    co_await reading;
    co_return *result;
}

QCoro::Task<bool> ReplayFileStore::forgetConversation(QUuid conversationID)
{
    // Starts as false, so an exception from the worker is reported as not forgotten; a
    // conversation without recordings gives true.
    auto forgotten = std::make_shared<bool>(false);
    QCoro::Task<void> forgetting =
        runOnWorker(&m_worker, [files = m_files, forgotten, conversationID] { *forgotten = files->forget(conversationID); });
    try {
        co_await forgetting;
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "ReplayStore: a deleted conversation's recordings were not removed: %s", error.what());
    }
    const bool result = *forgotten;
    co_return result;
}

void ReplayFileStore::waitForWrites()
{
    // Blocks the calling thread until the queue is empty, reads included.
    m_worker.waitForDone();
}

ReplaySnapshot ReplayFileStore::bounded(ReplaySnapshot snapshot)
{
    // The model saw far less than this of the history: the turn's own
    // messages are kept whole, the history before them only in part, so a
    // long conversation does not write itself again with every turn.
    const qsizetype beforeCount = snapshot.conversationBefore.messages.size();
    // If the limit were 20, with 50 messages before the turn and 52 after it, 30 are dropped, the
    // turn itself has 2, keep is 22, and both lists lose their first 30.
    const qsizetype dropped = std::max<qsizetype>(0, beforeCount - historyMessageLimit);
    if (dropped > 0) {
        snapshot.conversationBefore.messages.remove(0, dropped);
        QList<AssistantMessage>& after = snapshot.conversationAfter.messages;
        // beforeCount still holds the length from before the removal above. When the turn left
        // fewer messages than it found, this is 0 and at most historyMessageLimit messages stay.
        const qsizetype turnMessages = std::max<qsizetype>(0, after.size() - beforeCount);
        const qsizetype keep = historyMessageLimit + turnMessages;
        if (after.size() > keep)
            after.remove(0, after.size() - keep);
        const QString note = QString::number(dropped) + u" earlier messages of the conversation are not in this recording."_s;
        snapshot.note = snapshot.note ? *snapshot.note + u' ' + note : note;
    }
    // Comes after the dropping, so no text is cut for messages that go anyway.
    cutTexts(snapshot.conversationBefore);
    cutTexts(snapshot.conversationAfter);
    if (snapshot.finalAssistantMessage)
        snapshot.finalAssistantMessage->text = cutText(snapshot.finalAssistantMessage->text);
    for (RecordedToolCall& recorded : snapshot.recordedToolCalls)
        recorded.result.content = cutText(recorded.result.content);
    return snapshot;
}
