#pragma once

#include "conversation/AssistantMessage.h"
#include "conversation/Conversation.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSummary.h"
#include "storage/SqliteDatabase.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

// One full-text search result.
struct SearchHit {
    QUuid conversationID;
    QString conversationTitle;
    QUuid messageID;
    MessageRole role = MessageRole::user;
    QString snippet;  // matched terms between "<mark>" and "</mark>"
    QDateTime timestamp;

    // "<conversation UUID>#<message UUID>"
    QString id() const;
    bool operator==(const SearchHit&) const = default;
};

// Full-text search over the messages of all stored conversations, and a
// summary of each conversation file for listings: "search.db" inside the
// conversations folder, an FTS5 table with one row per message with text
// plus one row per file with the stamp of the version indexed. It holds
// nothing the conversation files do not hold: at the first search of a
// process (or when asked with enqueueCatchUp) it re-reads only the files
// whose stamp changed and drops the rows of files that are gone. A damaged
// database is moved aside ("search.db.damaged") and rebuilt from the files.
// Deleted text is overwritten (secure_delete), merged out of the full-text
// segments and checkpointed out of the log once the queue is idle.
//
// An actor: every public operation holds one lock for its whole body. The
// conversation store queues its updates with enqueueIndex/enqueueRemove;
// they run one at a time on the index's own worker in the order they were
// queued, so the table ends up matching the files whatever the timing.
// No operation reports an error: failures are logged under "storage".
class ConversationSearchIndex {
public:
    explicit ConversationSearchIndex(QString conversationsDir);
    ~ConversationSearchIndex();  // finishes the queued updates first
    ConversationSearchIndex(const ConversationSearchIndex&) = delete;
    ConversationSearchIndex& operator=(const ConversationSearchIndex&) = delete;

    const QString& conversationsDir() const { return m_conversationsDir; }
    const QString& dbPath() const { return m_dbPath; }
    QString damagedCopyPath() const { return m_dbPath + QStringLiteral(".damaged"); }

    // Replaces the conversation's rows, stamped with its file as it is now:
    // call it right after writing that file. `contentCheck` is that of the
    // bytes written (fileContentCheck), which lets a copy of the folder keep
    // the rows.
    void index(const Conversation& conversation, std::optional<quint32> contentCheck = std::nullopt);
    void remove(const QUuid& conversationID);
    // Brings the rows in step with the files: re-reads the files whose
    // stamp is not the one indexed, drops the rows of files that are gone.
    void catchUp();
    // Best first, at most `limit` hits; every word of the query must match
    // the start of some word of the message or its conversation's title.
    // When more than rankedCandidates messages match, only the most
    // recently indexed of them are ranked, each word weighed by its rarity
    // among those rows, which bounds the time of a short prefix. The first
    // search of a process catches up with the files first: the GUI thread
    // uses searchAsync.
    QList<SearchHit> search(const QString& query, int limit);
    // Ranking costs a few microseconds per message: 2,000 keep a query of
    // two letters within about 10 ms.
    static constexpr int rankedCandidates = 2000;

    // The stamp is taken at once: the store calls this right after writing.
    void enqueueIndex(Conversation conversation, std::optional<quint32> contentCheck = std::nullopt);
    void enqueueRemove(QUuid conversationID);
    // Runs catchUp on the worker; a request while one waits is dropped.
    // The destructor cuts a running catch-up short (what it committed is
    // kept; the next one goes on from there).
    void enqueueCatchUp();
    // Runs behind the updates queued before it.
    QCoro::Task<QList<SearchHit>> searchAsync(QString query, int limit);
    // Blocks until every queued operation has run.
    void waitForPendingUpdates();

    // What the index holds of each file, by file name: the stamp of the
    // version it read and that version's summary. Read on a connection of
    // its own, never waiting for queued work; empty when there is no
    // usable index. A file absent here or with another stamp must be read.
    struct IndexedFile {
        FileStamp stamp;
        std::optional<quint32> contentCheck;  // unknown for rows of older builds
        ConversationSummary summary;
    };
    QHash<QString, IndexedFile> indexedFiles() const;

    // The FTS5 expression for a user's query: each word (split and folded
    // as FTS5's "ascii" tokenizer does) as a prefix term, all required.
    // Empty when the query has no word.
    static QString matchExpression(const QString& query);

private:
    class Writer;

    SqliteDatabase& openDatabase();
    template <class Body>
    void guarded(const char* operation, Body&& body);
    void discardDamaged(const QString& why);
    std::optional<FileStamp> stampOfFile(const QUuid& conversationID) const;
    void indexStamped(const Conversation& conversation, const std::optional<FileStamp>& stamp,
                      std::optional<quint32> contentCheck);
    void writeConversation(const Conversation& conversation, const std::optional<FileStamp>& stamp,
                           std::optional<quint32> contentCheck);
    void removeFile(const QString& fileName);
    void catchUpLocked();
    QList<SearchHit> runSearch(const QString& expression, int limit);
    // The rank FTS5 sorts by: for a broad query, from the rows at and after
    // `firstRow` only.
    static QString rankFunction(SqliteDatabase& db, const QString& expression, std::optional<qint64> firstRow);
    void purgeIfIdle(int ownQueuedTasks);
    template <class Work>
    void enqueue(Work work);

    std::mutex m_lock;
    const QString m_conversationsDir;
    const QString m_dbPath;
    std::unique_ptr<SqliteDatabase> m_db;  // opened on first use
    bool m_caughtUp = false;
    bool m_purgePending = false;  // deleted text still in the full-text segments or the log
    std::atomic<int> m_queued = 0;
    std::atomic<bool> m_catchUpQueued = false;
    std::atomic<bool> m_stopping = false;  // the destructor runs: a catch-up ends at once
    QThreadPool m_queue;  // a single thread: queued work runs in order
};
