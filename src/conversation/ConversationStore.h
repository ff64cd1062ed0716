#pragma once

#include "conversation/Conversation.h"
#include "conversation/ConversationExporter.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSummary.h"
#include "core/ComponentError.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

class ConversationSearchIndex;
class PrivacyRegistry;
class TurnSoFarStore;

enum class ConversationStoreErrorCode { writeFailed };

class ConversationStoreError : public ComponentError<ConversationStoreErrorCode> {
public:
    using ComponentError::ComponentError;
};

enum class ConversationExportErrorCode { renderFailed, notFound };

// "Failed to render export: <why>" or "Conversation not found".
class ConversationExportError : public ComponentError<ConversationExportErrorCode> {
public:
    using ComponentError::ComponentError;
};

// An exported conversation: the file's name and content.
struct ConversationExport {
    QString filename;
    QByteArray data;
};

// Keeps every normal conversation as one JSON file in the conversations
// folder (see ConversationFile.h), lists and deletes them, and keeps the
// search index in step. Ephemeral and incognito conversations never reach
// the disk. The folder is the truth: loadSummaries takes a file's summary
// from the search index only while the file's stamp is the one indexed,
// and reads the file otherwise.
//
// An actor: every public operation holds one lock for its whole body, so
// they run one at a time whatever thread calls. The *Async forms run the
// same operation on the store's own worker, in call order, for callers on
// the GUI thread. Index updates are queued on the index in the order the
// operations ran, so the index always ends up matching the files.
class ConversationStore {
public:
    using ExportFormat = ConversationExportFormat;
    using ExportError = ConversationExportError;

    ConversationStore(QString dir, ConversationSearchIndex& searchIndex, PrivacyRegistry& privacyRegistry);
    ~ConversationStore();  // finishes queued operations first
    ConversationStore(const ConversationStore&) = delete;
    ConversationStore& operator=(const ConversationStore&) = delete;

    const QString& dir() const { return m_dir; }
    ConversationSearchIndex& searchIndex() const { return m_searchIndex; }
    // The conversation's file: "<dir>/<UUID>.json".
    QString filePath(const QUuid& conversationID) const;

    // A normal conversation is written atomically (readers see the old or
    // the new file, never part of one); throws ConversationStoreError and
    // leaves the old file and the index as they were when that fails. A
    // file that was listed with messages left out is first copied beside
    // itself (see undecodableCopyPath), so saving never loses them.
    // Messages another process (the window, the daemon) added to the file
    // since this store last read or wrote it are kept in the file, placed
    // by time; the folder's save lock spans the read and the write. A
    // private one (by its own privacy or the privacy registry) is removed
    // from disk (kept copies included) and index instead, and nothing is
    // written.
    void save(const Conversation& conversation);
    // Newest first; with a profile id, that profile's conversations and
    // those without a profile. Files that cannot be read or decoded are
    // left out (and left alone); messages that do not decode are left out
    // of their conversation. Never fails.
    QList<Conversation> loadAll(const std::optional<QUuid>& profileID = std::nullopt);
    // The same listing as loadAll, as summaries: files whose summary the
    // index holds for their current stamp are not read. When some had to
    // be read, the index is asked to catch up in the background.
    QList<ConversationSummary> loadSummaries(const std::optional<QUuid>& profileID = std::nullopt);
    // The conversation of "<id>.json", read whole (for opening one that was
    // listed by its summary); nothing when it cannot be read or decoded.
    std::optional<Conversation> load(const QUuid& conversationID);
    // Removes the file, the copies kept of it and the index rows, and marks
    // the conversation deleted in the privacy registry: a later save of it
    // (a copy some task still held) writes nothing. Never fails.
    void delete_(const QUuid& conversationID);

    // Turns under way. A turn's question is saved with a note beside the
    // files that its turn began (".turns-under-way.json"); the turn's end
    // takes the note away. A note found at the next start is a turn the
    // app's end cut off. A private conversation is saved as save() does,
    // and never noted.
    void saveTurnStart(const Conversation& conversation);
    // What a noted turn has added so far (its question on, with the reply
    // streaming now as it would be kept cut off), kept in the turn's own
    // small file (turnSoFarStore) until the turn's end: its cost follows
    // the turn, not the conversation. Nothing for a turn not noted, or a
    // private conversation. Never throws.
    void saveTurnSoFar(const QUuid& conversationID, const QList<AssistantMessage>& messages);
    void noteTurnEnded(const QUuid& conversationID);
    // At start, before any turn begins: each conversation noted under way
    // gets back what its turn had added (saveTurnSoFar) and its stored copy
    // does not hold; one that still ends without an answer (the question, a
    // tool's result, a call the model asked for) gets a system message of
    // `noteText` after it; each is saved; then the notes go. Returns those
    // that got the message.
    QList<QUuid> closeCutOffTurns(const QString& noteText);
    // The files of saveTurnSoFar, for the delete's list of stores.
    const std::shared_ptr<TurnSoFarStore>& turnSoFarStore() const { return m_turnSoFar; }

    // The saved conversation of that id as a file in the format, with its
    // name. Throws ConversationExportError: notFound when no saved file
    // reads back whole (private conversations are never saved),
    // renderFailed when the format could not be produced.
    ConversationExport export_(const QUuid& conversationID, ExportFormat format);

    QCoro::Task<void> saveAsync(Conversation conversation);
    QCoro::Task<QList<Conversation>> loadAllAsync(std::optional<QUuid> profileID = std::nullopt);
    QCoro::Task<QList<ConversationSummary>> loadSummariesAsync(std::optional<QUuid> profileID = std::nullopt);
    QCoro::Task<std::optional<Conversation>> loadAsync(QUuid conversationID);
    QCoro::Task<void> deleteAsync(QUuid conversationID);
    QCoro::Task<void> saveTurnStartAsync(Conversation conversation);
    QCoro::Task<void> saveTurnSoFarAsync(QUuid conversationID, QList<AssistantMessage> messages);
    QCoro::Task<void> noteTurnEndedAsync(QUuid conversationID);
    QCoro::Task<QList<QUuid>> closeCutOffTurnsAsync(QString noteText);
    // Reads in turn with the other operations, renders off the store's
    // worker (a long PDF takes a while).
    QCoro::Task<ConversationExport> exportAsync(QUuid conversationID, ExportFormat format);
    // The *Async operations called and not yet back with their caller. A
    // caller that starts another when one ends does so before this drops:
    // at zero, between events, no chain of them is under way (tests wait
    // for that before they look at the files and the lists).
    int asyncOperationsUnderWay() const { return m_asyncUnderWay->load(); }

private:
    // The saved conversation, read whole; throws ExportError notFound.
    Conversation loadForExport(const QUuid& conversationID);
    // The file and the copies kept of it when it could not be read whole.
    void removeFiles(const QUuid& conversationID);
    // The conversations noted under way, read from their file at first use;
    // the caller holds the lock.
    QSet<QUuid>& turnsUnderWay();
    void writeTurnsUnderWay();

    std::mutex m_lock;
    const QString m_dir;
    ConversationSearchIndex& m_searchIndex;
    PrivacyRegistry& m_privacyRegistry;
    QThreadPool m_worker;  // a single thread: async calls run in order
    QSet<QUuid> m_partlyReadFiles;  // listed with messages left out; copied aside before the next save
    // Per conversation, the messages this store last read from or wrote to
    // its file: a message on disk outside this set and outside the one
    // being saved was added by another process and is kept. A conversation
    // without an entry is written as it is given.
    QHash<QUuid, QSet<QUuid>> m_knownMessageIDs;
    // Per conversation, the stamp of its file as this store last read or
    // wrote it: while the file still has it, no other process added to it
    // and a save need not read it back.
    QHash<QUuid, FileStamp> m_knownStamps;
    std::optional<QSet<QUuid>> m_turnsUnderWay;
    std::shared_ptr<TurnSoFarStore> m_turnSoFar;
    // Shared with the operations' coroutines, which may end after the store.
    std::shared_ptr<std::atomic<int>> m_asyncUnderWay = std::make_shared<std::atomic<int>>(0);
};
