#pragma once

#include "conversation/AssistantMessage.h"
#include "conversation/Conversation.h"
#include "storage/SqliteDatabase.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QUuid>

#include <memory>
#include <mutex>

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

// Full-text search over the messages of all stored conversations: an FTS5
// table in "search.db" inside the conversations folder, one row per message
// with text. It holds nothing the conversation files do not hold, and is
// rebuilt from them once per process, at the first search.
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

    // Replaces the conversation's rows.
    void index(const Conversation& conversation);
    void remove(const QUuid& conversationID);
    // Best first, at most `limit` hits; every word of the query must match
    // the start of some word of the message or its conversation's title.
    // The first search of a process refills the table from the files, which
    // takes seconds with thousands of conversations: the GUI thread uses
    // searchAsync.
    QList<SearchHit> search(const QString& query, int limit);

    void enqueueIndex(Conversation conversation);
    void enqueueRemove(QUuid conversationID);
    // Runs behind the updates queued before it.
    QCoro::Task<QList<SearchHit>> searchAsync(QString query, int limit);
    // Blocks until every queued operation has run.
    void waitForPendingUpdates();

    // The FTS5 expression for a user's query: each word (split and folded
    // as FTS5's "ascii" tokenizer does) as a prefix term, all required.
    // Empty when the query has no word.
    static QString matchExpression(const QString& query);

private:
    SqliteDatabase& openDatabase();
    void ensureBuilt();
    // Inserts the rows of conversations with statements prepared once.
    class RowWriter {
    public:
        explicit RowWriter(SqliteDatabase& db);
        void insertRows(const Conversation& conversation);

    private:
        SqliteDatabase& m_db;
        SqliteStatement m_insert;
        SqliteStatement m_key;
    };

    static void deleteRows(SqliteDatabase& db, const QUuid& conversationID);

    std::mutex m_lock;
    const QString m_conversationsDir;
    const QString m_dbPath;
    std::unique_ptr<SqliteDatabase> m_db;  // opened on first use
    bool m_hasBuilt = false;
    QThreadPool m_queue;  // a single thread: queued work runs in order
};
