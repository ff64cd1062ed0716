#include "conversation/ConversationStore.h"

#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/TurnSoFarStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/SecretRedaction.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/WorkerTask.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The folder's save lock, shared with every other process of the user that
// saves conversations (the window and the daemon): held from reading the
// file on disk to renaming the new one over it.
class FolderSaveLock {
public:
    explicit FolderSaveLock(const QString& dir)
    {
        m_fd = ::open(QFile::encodeName(dir + QStringLiteral("/.save.lock")).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd >= 0) {
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderSaveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FolderSaveLock(const FolderSaveLock&) = delete;
    FolderSaveLock& operator=(const FolderSaveLock&) = delete;

private:
    int m_fd = -1;
};

QSet<QUuid> messageIDs(const Conversation& conversation)
{
    QSet<QUuid> ids;
    for (const AssistantMessage& message : conversation.messages)
        ids.insert(message.id);
    return ids;
}

// `ours` with the messages of the file that another process added since
// this one last read or wrote it, each placed after the last message of
// `ours` that is not newer.
Conversation withForeignMessages(const Conversation& ours, const Conversation& onDisk, const QSet<QUuid>& known)
{
    const QSet<QUuid> ourIDs = messageIDs(ours);
    Conversation merged = ours;
    for (const AssistantMessage& message : onDisk.messages) {
        if (ourIDs.contains(message.id) || known.contains(message.id))
            continue;
        qsizetype at = merged.messages.size();
        while (at > 0 && merged.messages[at - 1].timestamp > message.timestamp)
            --at;
        merged.messages.insert(at, message);
    }
    merged.updatedAt = std::max(ours.updatedAt, onDisk.updatedAt);
    return merged;
}

// Counts an async operation from its call until its caller goes on.
class AsyncUnderWay {
public:
    explicit AsyncUnderWay(std::shared_ptr<std::atomic<int>> count) : m_count(std::move(count)) { ++*m_count; }
    ~AsyncUnderWay() { --*m_count; }
    AsyncUnderWay(const AsyncUnderWay&) = delete;
    AsyncUnderWay& operator=(const AsyncUnderWay&) = delete;

private:
    std::shared_ptr<std::atomic<int>> m_count;
};

} // namespace

ConversationStore::ConversationStore(QString dir, ConversationSearchIndex& searchIndex, PrivacyRegistry& privacyRegistry)
    : m_dir(std::move(dir)), m_searchIndex(searchIndex), m_privacyRegistry(privacyRegistry),
      m_turnSoFar(std::make_shared<TurnSoFarStore>(m_dir + QStringLiteral("/.turns-so-far")))
{
    m_worker.setMaxThreadCount(1);
    // A failure shows up in the operations themselves.
    QDir().mkpath(m_dir);
    // Saves cut short (the app killed while writing) leave temporaries
    // beside the files; cleared off the caller's thread, before any other
    // operation of the worker.
    m_worker.start([dir = m_dir, soFar = m_turnSoFar] {
        if (const int removed = removeStaleWriteTemporaries(dir, conversationFileNamePattern()); removed > 0)
            qCInfo(lcStorage, "ConversationStore: removed %d temporary files of interrupted saves", removed);
        soFar->removeStaleTemporaries();
    });
}

ConversationStore::~ConversationStore()
{
    m_worker.waitForDone();
}

QString ConversationStore::filePath(const QUuid& conversationID) const
{
    return QDir(m_dir).filePath(conversationFileName(conversationID));
}

void ConversationStore::save(const Conversation& conversation)
{
    std::lock_guard guard(m_lock);
    const bool isPrivate =
        conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id);
    if (isPrivate) {
        removeFiles(conversation.id);  // usually there are none
        m_searchIndex.enqueueRemove(conversation.id);
        return;
    }
    QString error;
    const QString path = filePath(conversation.id);
    if (m_partlyReadFiles.contains(conversation.id)) {
        // The file holds messages this build could not read; keep them.
        if (QFile::exists(path) && !QFile::copy(path, undecodableCopyPath(path))) {
            throw ConversationStoreError(ConversationStoreError::Code::writeFailed,
                                         QStringLiteral("The conversation could not be saved: a copy of its file, "
                                                        "which holds messages that could not be read, could not be kept"));
        }
        m_partlyReadFiles.remove(conversation.id);
    }
    // Another process (the window, the daemon) may have added messages to
    // the file since this one read it: they are kept, never overwritten.
    // Only a conversation this store has read or written before can tell
    // another's additions from its own removals; any other is written as is.
    const FolderSaveLock folderLock(m_dir);
    Conversation toWrite = conversation;
    if (const auto known = m_knownMessageIDs.constFind(conversation.id); known != m_knownMessageIDs.constEnd()) {
        const std::optional<FileStamp> current = fileStamp(path);
        const auto knownStamp = m_knownStamps.constFind(conversation.id);
        // A file still as this store left it holds nothing new.
        const bool unchanged = current && knownStamp != m_knownStamps.constEnd() && *knownStamp == *current;
        if (current && !unchanged) {
            if (const std::optional<Conversation> onDisk = readConversationFile(path))
                toWrite = withForeignMessages(conversation, *onDisk, *known);
        }
    }
    const QByteArray bytes = encodeConversationFile(toWrite);
    if (!writeFileAtomically(path, bytes, &error)) {
        throw ConversationStoreError(ConversationStoreError::Code::writeFailed,
                                     QStringLiteral("The conversation could not be saved: %1").arg(error));
    }
    m_knownMessageIDs.insert(conversation.id, messageIDs(conversation));
    // Messages of another process written along stay foreign to this
    // store: the next save reads the file to keep them.
    const std::optional<FileStamp> written =
        toWrite.messages.size() == conversation.messages.size() ? fileStamp(path) : std::nullopt;
    if (written)
        m_knownStamps.insert(conversation.id, *written);
    else
        m_knownStamps.remove(conversation.id);
    m_searchIndex.enqueueIndex(toWrite, fileContentCheck(bytes));
}

QList<Conversation> ConversationStore::loadAll(const std::optional<QUuid>& profileID)
{
    std::lock_guard guard(m_lock);
    // Reading and decoding every file is the whole cost of a listing; the
    // files are independent, so they are decoded on all cores.
    const QStringList paths = conversationFilePaths(m_dir);
    struct Read {
        std::optional<Conversation> conversation;
        int leftOutMessages = 0;
    };
    const QList<Read> decoded = QtConcurrent::blockingMapped(paths, [](const QString& path) -> Read {
        QString error;
        Read read;
        read.conversation = readConversationFile(path, &error, &read.leftOutMessages);
        if (!read.conversation) {
            // Listings run often; the file stays for the user to recover.
            qCDebug(lcStorage).noquote() << "ConversationStore: skipped" << path << "—" << error;
        }
        return read;
    });
    QList<Conversation> conversations;
    conversations.reserve(decoded.size());
    for (const Read& read : decoded) {
        if (!read.conversation)
            continue;
        if (read.leftOutMessages > 0)
            m_partlyReadFiles.insert(read.conversation->id);
        m_knownMessageIDs.insert(read.conversation->id, messageIDs(*read.conversation));
        if (profileID && read.conversation->profileID && *read.conversation->profileID != *profileID)
            continue;
        conversations.append(*read.conversation);
    }
    std::stable_sort(conversations.begin(), conversations.end(),
                     [](const Conversation& a, const Conversation& b) { return a.updatedAt > b.updatedAt; });
    return conversations;
}

void ConversationStore::removeFiles(const QUuid& conversationID)
{
    // The copies kept of an unreadable file hold its text too.
    const QString path = filePath(conversationID);
    QFile::remove(path);
    if (!removeUndecodableCopies(path))
        qCWarning(lcStorage, "ConversationStore: a kept copy of a removed conversation could not be deleted");
    m_partlyReadFiles.remove(conversationID);
}

QList<ConversationSummary> ConversationStore::loadSummaries(const std::optional<QUuid>& profileID)
{
    std::lock_guard guard(m_lock);
    const QList<ConversationFileEntry> files = conversationFiles(m_dir);
    const QHash<QString, ConversationSearchIndex::IndexedFile> indexed = m_searchIndex.indexedFiles();
    QList<std::optional<ConversationSummary>> summaries(files.size());
    QList<qsizetype> unread;
    QList<qsizetype> moved;  // same size and time under another inode: checked by content
    for (qsizetype i = 0; i < files.size(); ++i) {
        const auto known = indexed.constFind(files[i].name);
        if (known == indexed.cend())
            unread << i;
        else if (known->stamp == files[i].stamp)
            summaries[i] = known->summary;
        else
            moved << i;
    }
    const QDir folder(m_dir);
    if (!moved.isEmpty()) {
        const QList<bool> same = QtConcurrent::blockingMapped(moved, [&](qsizetype i) {
            const ConversationSearchIndex::IndexedFile& known = *indexed.constFind(files[i].name);
            return isSameVersion(folder.filePath(files[i].name), files[i].stamp, known.stamp, known.contentCheck);
        });
        for (qsizetype k = 0; k < moved.size(); ++k) {
            if (same[k])
                summaries[moved[k]] = indexed.constFind(files[moved[k]].name)->summary;
            else
                unread << moved[k];
        }
        // The index learns the new inodes, so the next listing only stats.
        m_searchIndex.enqueueCatchUp();
    }
    if (!unread.isEmpty()) {
        const QList<std::optional<ConversationSummary>> read =
            QtConcurrent::blockingMapped(unread, [&](qsizetype i) -> std::optional<ConversationSummary> {
                const std::optional<Conversation> conversation = readConversationFile(folder.filePath(files[i].name));
                return conversation ? std::optional(ConversationSummary::of(*conversation)) : std::nullopt;
            });
        bool indexLags = false;
        for (qsizetype k = 0; k < unread.size(); ++k) {
            summaries[unread[k]] = read[k];
            indexLags = indexLags || read[k].has_value();
        }
        // Files that do not decode have no summary to keep.
        if (indexLags)
            m_searchIndex.enqueueCatchUp();
    }
    QList<ConversationSummary> listed;
    listed.reserve(summaries.size());
    for (std::optional<ConversationSummary>& summary : summaries) {
        if (!summary || (profileID && summary->profileID && *summary->profileID != *profileID))
            continue;
        listed.append(std::move(*summary));
    }
    std::stable_sort(listed.begin(), listed.end(), [](const ConversationSummary& a, const ConversationSummary& b) {
        return a.updatedAt > b.updatedAt;
    });
    return listed;
}

std::optional<Conversation> ConversationStore::load(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    int leftOutMessages = 0;
    FileStamp stamp;
    std::optional<Conversation> conversation =
        readConversationFile(filePath(conversationID), nullptr, &leftOutMessages, &stamp);
    if (conversation && leftOutMessages > 0)
        m_partlyReadFiles.insert(conversation->id);
    if (conversation) {
        m_knownMessageIDs.insert(conversation->id, messageIDs(*conversation));
        m_knownStamps.insert(conversation->id, stamp);
    }
    return conversation;
}

void ConversationStore::delete_(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    removeFiles(conversationID);
    m_knownMessageIDs.remove(conversationID);
    m_knownStamps.remove(conversationID);
    m_searchIndex.enqueueRemove(conversationID);
    m_privacyRegistry.markDeleted(conversationID);
}

namespace {

const QString kTurnsUnderWayFile = QStringLiteral(".turns-under-way.json");

// The stored copy ends before its turn's answer: the question, a tool's
// result, or an answer whose calls never ran.
bool endsUnanswered(const Conversation& conversation)
{
    if (conversation.messages.isEmpty())
        return false;
    const AssistantMessage& last = conversation.messages.constLast();
    switch (last.role) {
    case MessageRole::user:
    case MessageRole::tool:
        return true;
    case MessageRole::assistant:
        return last.toolCalls && !last.toolCalls->isEmpty();
    case MessageRole::system:
        break;
    }
    return false;
}

} // namespace

QSet<QUuid>& ConversationStore::turnsUnderWay()
{
    if (!m_turnsUnderWay) {
        m_turnsUnderWay.emplace();
        const JsonReadResult read = readJsonFile(QDir(m_dir).filePath(kTurnsUnderWayFile));
        if (read.ok()) {
            for (const QJsonValue& value : read.value.toArray()) {
                if (const QUuid id = QUuid::fromString(value.toString()); !id.isNull())
                    m_turnsUnderWay->insert(id);
            }
        } else if (read.status != JsonReadResult::Status::missing) {
            qCWarning(lcStorage).noquote() << "ConversationStore: the turns under way could not be read —" << read.error;
        }
    }
    return *m_turnsUnderWay;
}

void ConversationStore::writeTurnsUnderWay()
{
    const QString path = QDir(m_dir).filePath(kTurnsUnderWayFile);
    if (turnsUnderWay().isEmpty()) {
        QFile::remove(path);
        return;
    }
    QJsonArray ids;
    for (const QUuid& id : std::as_const(*m_turnsUnderWay))
        ids.append(id.toString(QUuid::WithoutBraces));
    QString error;
    // Without the note a cut-off turn only goes unmarked; the turn goes on.
    if (!writeJsonFile(path, ids, &error))
        qCWarning(lcStorage).noquote() << "ConversationStore: the turns under way could not be written —" << error;
}

void ConversationStore::saveTurnStart(const Conversation& conversation)
{
    save(conversation);
    std::lock_guard guard(m_lock);
    if (conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id))
        return;
    // What an earlier turn of it left is in its file by now.
    m_turnSoFar->remove(conversation.id);
    if (turnsUnderWay().contains(conversation.id))
        return;
    m_turnsUnderWay->insert(conversation.id);
    writeTurnsUnderWay();
}

void ConversationStore::saveTurnSoFar(const QUuid& conversationID, const QList<AssistantMessage>& messages)
{
    std::lock_guard guard(m_lock);
    // A turn that ended (its end came first in call order) or was never
    // noted keeps nothing; nor does a private or deleted conversation.
    if (!turnsUnderWay().contains(conversationID) || m_privacyRegistry.isPrivate(conversationID))
        return;
    Conversation soFar = Conversation::make();
    soFar.id = conversationID;
    soFar.messages = messages;
    m_turnSoFar->write(conversationID, encodeConversationFile(soFar));
}

void ConversationStore::noteTurnEnded(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    m_turnSoFar->remove(conversationID);
    if (turnsUnderWay().remove(conversationID))
        writeTurnsUnderWay();
}

QList<QUuid> ConversationStore::closeCutOffTurns(const QString& noteText)
{
    QList<QUuid> noted;
    QSet<QUuid> cutOff;
    {
        std::lock_guard guard(m_lock);
        cutOff = turnsUnderWay();
    }
    for (const QUuid& id : std::as_const(cutOff)) {
        std::optional<Conversation> conversation = m_privacyRegistry.isPrivate(id) ? std::nullopt : load(id);
        if (!conversation)
            continue;
        bool changed = false;
        // What the turn had when the app ended, less what a save before
        // the end (a quit's) already holds.
        if (const std::optional<Conversation> soFar = readConversationFile(m_turnSoFar->filePath(id))) {
            const QSet<QUuid> held = messageIDs(*conversation);
            for (const AssistantMessage& message : soFar->messages) {
                if (!held.contains(message.id)) {
                    conversation->appendMessage(message);
                    changed = true;
                }
            }
        }
        const bool unanswered = endsUnanswered(*conversation);
        if (unanswered)
            conversation->appendMessage(AssistantMessage::make(MessageRole::system, noteText));
        if (!changed && !unanswered)
            continue;
        try {
            save(*conversation);
            if (unanswered)
                noted.append(id);
        } catch (const ConversationStoreError& error) {
            qCWarning(lcStorage).noquote() << "ConversationStore: a cut-off turn could not be noted —" << error.what();
        }
    }
    std::lock_guard guard(m_lock);
    for (const QUuid& id : std::as_const(cutOff)) {
        m_turnsUnderWay->remove(id);
        m_turnSoFar->remove(id);
    }
    writeTurnsUnderWay();
    return noted;
}

Conversation ConversationStore::loadForExport(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    int leftOutMessages = 0;
    std::optional<Conversation> conversation = readConversationFile(filePath(conversationID), nullptr, &leftOutMessages);
    // An export that silently lacked a message would pass for the whole
    // conversation.
    if (!conversation || leftOutMessages > 0)
        throw ExportError(ExportError::Code::notFound, QStringLiteral("Conversation not found"));
    return *conversation;
}

namespace {

ConversationExport renderConversationExport(const Conversation& conversation, ConversationExportFormat format)
{
    try {
        return {ConversationExporter::filename(conversation, format), ConversationExporter::export_(conversation, format)};
    } catch (const std::exception& error) {
        throw ConversationExportError(ConversationExportError::Code::renderFailed,
                                      QStringLiteral("Failed to render export: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace

ConversationExport ConversationStore::export_(const QUuid& conversationID, ExportFormat format)
{
    return renderConversationExport(loadForExport(conversationID), format);
}

// The futures are named locals on purpose: g++ 12 destroys temporaries
// of a co_await full-expression twice, and the lambdas hold copies.

QCoro::Task<void> ConversationStore::saveAsync(Conversation conversation)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    auto saving = runOnWorker(&m_worker, [this, conversation] { save(conversation); });
    co_await saving;
}

QCoro::Task<QList<Conversation>> ConversationStore::loadAllAsync(std::optional<QUuid> profileID)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<QList<Conversation>> operation = QtConcurrent::run(&m_worker, [this, profileID] { return loadAll(profileID); });
    co_return co_await operation;
}

QCoro::Task<QList<ConversationSummary>> ConversationStore::loadSummariesAsync(std::optional<QUuid> profileID)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<QList<ConversationSummary>> operation =
        QtConcurrent::run(&m_worker, [this, profileID] { return loadSummaries(profileID); });
    co_return co_await operation;
}

QCoro::Task<std::optional<Conversation>> ConversationStore::loadAsync(QUuid conversationID)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<std::optional<Conversation>> operation =
        QtConcurrent::run(&m_worker, [this, conversationID] { return load(conversationID); });
    co_return co_await operation;
}

QCoro::Task<void> ConversationStore::deleteAsync(QUuid conversationID)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<void> operation = QtConcurrent::run(&m_worker, [this, conversationID] { delete_(conversationID); });
    co_await operation;
}

QCoro::Task<void> ConversationStore::saveTurnStartAsync(Conversation conversation)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    auto saving = runOnWorker(&m_worker, [this, conversation] { saveTurnStart(conversation); });
    co_await saving;
}

QCoro::Task<void> ConversationStore::saveTurnSoFarAsync(QUuid conversationID, QList<AssistantMessage> messages)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<void> operation =
        QtConcurrent::run(&m_worker, [this, conversationID, messages] { saveTurnSoFar(conversationID, messages); });
    co_await operation;
}

QCoro::Task<void> ConversationStore::noteTurnEndedAsync(QUuid conversationID)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<void> operation = QtConcurrent::run(&m_worker, [this, conversationID] { noteTurnEnded(conversationID); });
    co_await operation;
}

QCoro::Task<QList<QUuid>> ConversationStore::closeCutOffTurnsAsync(QString noteText)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    QFuture<QList<QUuid>> operation =
        QtConcurrent::run(&m_worker, [this, noteText] { return closeCutOffTurns(noteText); });
    co_return co_await operation;
}

QCoro::Task<ConversationExport> ConversationStore::exportAsync(QUuid conversationID, ExportFormat format)
{
    const AsyncUnderWay underWay(m_asyncUnderWay);
    // An export is redacted with every secret the keyring holds.
    co_await SecretRedaction::whenKnownSecretsLoaded();
    using Read = std::pair<std::optional<Conversation>, std::exception_ptr>;
    QFuture<Read> reading = QtConcurrent::run(&m_worker, [this, conversationID]() -> Read {
        try {
            return {loadForExport(conversationID), nullptr};
        } catch (...) {
            return {std::nullopt, std::current_exception()};
        }
    });
    const Read read = co_await reading;
    if (read.second)
        std::rethrow_exception(read.second);
    using Rendered = std::pair<ConversationExport, std::exception_ptr>;
    QFuture<Rendered> rendering = QtConcurrent::run([conversation = *read.first, format]() -> Rendered {
        try {
            return {renderConversationExport(conversation, format), nullptr};
        } catch (...) {
            return {ConversationExport(), std::current_exception()};
        }
    });
    const Rendered rendered = co_await rendering;
    if (rendered.second)
        std::rethrow_exception(rendered.second);
    ConversationExport result = rendered.first;
    co_return result;
}
