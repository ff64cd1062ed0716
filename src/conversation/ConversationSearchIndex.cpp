#include "conversation/ConversationSearchIndex.h"

#include "conversation/ConversationFile.h"
#include "core/IsoDate.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

const QString createTableSql = uR"(CREATE VIRTUAL TABLE IF NOT EXISTS conversations_fts USING fts5(
    conversation_id UNINDEXED,
    message_id UNINDEXED,
    role UNINDEXED,
    title,
    content,
    timestamp UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2'
))"_s;

const QString insertSql = uR"(INSERT INTO conversations_fts
    (conversation_id, message_id, role, title, content, timestamp)
VALUES (?, ?, ?, ?, ?, ?))"_s;

// FTS5 cannot index an UNINDEXED column, so deleting a conversation's rows
// by conversation_id scans the whole table: seconds per save once there
// are thousands of conversations. This plain table finds them by key.
const QString createRowsTableSql = uR"(CREATE TABLE message_rows (
    fts_rowid INTEGER PRIMARY KEY,
    conversation_id TEXT NOT NULL
);
CREATE INDEX message_rows_by_conversation ON message_rows (conversation_id))"_s;

const QString searchSql = uR"(SELECT
    conversation_id,
    message_id,
    role,
    title,
    snippet(conversations_fts, 4, '<mark>', '</mark>', '…', 12) AS snippet,
    timestamp,
    rank
FROM conversations_fts
WHERE conversations_fts MATCH ?
ORDER BY rank
LIMIT ?)"_s;

QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

} // namespace

QString SearchHit::id() const
{
    return uuidText(conversationID) + QLatin1Char('#') + uuidText(messageID);
}

ConversationSearchIndex::ConversationSearchIndex(QString conversationsDir)
    : m_conversationsDir(std::move(conversationsDir)),
      m_dbPath(QDir(m_conversationsDir).filePath(u"search.db"_s))
{
    m_queue.setMaxThreadCount(1);
}

ConversationSearchIndex::~ConversationSearchIndex()
{
    m_queue.waitForDone();
}

SqliteDatabase& ConversationSearchIndex::openDatabase()
{
    if (m_db)
        return *m_db;
    const QString folder = QFileInfo(m_dbPath).absolutePath();
    if (!QDir().mkpath(folder))
        throw SqliteError(0, u"cannot create the folder %1"_s.arg(folder));
    auto db = std::make_unique<SqliteDatabase>(m_dbPath);
    // The table can always be rebuilt from the files, so losing the last
    // commits in a power cut is fine and a save need not wait for a sync.
    db->execute(u"PRAGMA synchronous = NORMAL"_s);
    db->execute(u"PRAGMA cache_size = -32768"_s);
    db->transaction([&] {
        db->execute(createTableSql);
        if (!db->tableExists(u"message_rows"_s)) {
            // Rows written without their keys could never be deleted; the
            // first search refills the table from the files anyway.
            db->execute(u"DELETE FROM conversations_fts"_s);
            db->execute(createRowsTableSql);
        }
    });
    m_db = std::move(db);
    return *m_db;
}

ConversationSearchIndex::RowWriter::RowWriter(SqliteDatabase& db)
    : m_db(db),
      m_insert(db.prepare(insertSql)),
      m_key(db.prepare(u"INSERT INTO message_rows (fts_rowid, conversation_id) VALUES (?, ?)"_s))
{
}

void ConversationSearchIndex::RowWriter::insertRows(const Conversation& conversation)
{
    const QString conversationID = uuidText(conversation.id);
    for (const AssistantMessage& message : conversation.messages) {
        const QString content = message.text.trimmed();
        if (content.isEmpty())
            continue;  // e.g. a reply that only calls tools
        m_insert.reset();
        m_insert.bindAll(conversationID, uuidText(message.id), toString(message.role), conversation.title, content,
                         message.timestamp.toUTC().toString(Qt::ISODateWithMs));
        m_insert.run();
        m_key.reset();
        m_key.bindAll(m_db.lastInsertRowId(), conversationID);
        m_key.run();
    }
}

void ConversationSearchIndex::deleteRows(SqliteDatabase& db, const QUuid& conversationID)
{
    const QString id = uuidText(conversationID);
    SqliteStatement rows = db.prepare(u"SELECT fts_rowid FROM message_rows WHERE conversation_id = ?"_s);
    rows.bind(1, id);
    SqliteStatement deleteRow = db.prepare(u"DELETE FROM conversations_fts WHERE rowid = ?"_s);
    while (rows.step()) {
        deleteRow.reset();
        deleteRow.bind(1, rows.int64(0));
        deleteRow.run();
    }
    SqliteStatement deleteKeys = db.prepare(u"DELETE FROM message_rows WHERE conversation_id = ?"_s);
    deleteKeys.bind(1, id);
    deleteKeys.run();
}

void ConversationSearchIndex::index(const Conversation& conversation)
{
    std::lock_guard guard(m_lock);
    try {
        SqliteDatabase& db = openDatabase();
        db.transaction([&] {
            deleteRows(db, conversation.id);
            RowWriter(db).insertRows(conversation);
        });
    } catch (const std::exception& error) {
        qCCritical(lcStorage).noquote() << "ConversationSearchIndex.index failed:" << error.what();
    }
}

void ConversationSearchIndex::remove(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    try {
        SqliteDatabase& db = openDatabase();
        db.transaction([&] { deleteRows(db, conversationID); });
    } catch (const std::exception& error) {
        qCCritical(lcStorage).noquote() << "ConversationSearchIndex.remove failed:" << error.what();
    }
}

void ConversationSearchIndex::ensureBuilt()
{
    if (m_hasBuilt)
        return;
    SqliteDatabase& db = openDatabase();
    const QStringList files = conversationFilePaths(m_conversationsDir);
    db.transaction([&] {
        // Dropping is the quick way to empty an FTS5 table; deleting would
        // update the full-text index row by row.
        db.execute(u"DROP TABLE conversations_fts; DELETE FROM message_rows"_s);
        db.execute(createTableSql);
        RowWriter writer(db);
        // Files are decoded on all cores, a batch at a time to bound memory;
        // rows go in one at a time, in listing order.
        constexpr qsizetype batchSize = 256;
        for (qsizetype start = 0; start < files.size(); start += batchSize) {
            const QList<std::optional<Conversation>> batch = QtConcurrent::blockingMapped(
                files.mid(start, batchSize), [](const QString& path) { return readConversationFile(path); });
            for (const std::optional<Conversation>& conversation : batch) {
                if (conversation)
                    writer.insertRows(*conversation);
            }
        }
    });
    m_hasBuilt = true;
}

QString ConversationSearchIndex::matchExpression(const QString& query)
{
    // As FTS5's "ascii" tokenizer splits: ASCII letters and digits and all
    // non-ASCII characters are word characters, other ASCII separates.
    // Lower-casing keeps AND/OR/NOT plain words, and no punctuation reaches
    // the expression, so user text can never form operators or syntax.
    QStringList terms;
    QString current;
    for (const QChar c : query) {
        const char16_t u = c.unicode();
        if (u >= 0x80 || (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'z')) {
            current += c;
        } else if (u >= u'A' && u <= u'Z') {
            current += QChar(u + (u'a' - u'A'));
        } else if (!current.isEmpty()) {
            terms << current + QLatin1Char('*');
            current.clear();
        }
    }
    if (!current.isEmpty())
        terms << current + QLatin1Char('*');
    return terms.join(QLatin1Char(' '));
}

QList<SearchHit> ConversationSearchIndex::search(const QString& query, int limit)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return {};
    std::lock_guard guard(m_lock);
    QList<SearchHit> hits;
    try {
        ensureBuilt();
        SqliteDatabase& db = openDatabase();
        const QString expression = matchExpression(trimmed);
        if (expression.isEmpty())
            return {};
        SqliteStatement select = db.prepare(searchSql);
        select.bindAll(expression, limit);
        while (true) {
            try {
                if (!select.step())
                    break;
            } catch (const SqliteError& error) {
                // An expression FTS5 rejects counts as no expression.
                if (error.message().startsWith(u"fts5:"_s))
                    return {};
                throw;
            }
            const std::optional<QUuid> conversationID = parseUuid(select.text(0));
            const std::optional<QUuid> messageID = parseUuid(select.text(1));
            const std::optional<MessageRole> role = messageRoleFromString(select.text(2));
            if (!conversationID || !messageID || !role)
                continue;
            SearchHit hit;
            hit.conversationID = *conversationID;
            hit.messageID = *messageID;
            hit.role = *role;
            hit.conversationTitle = select.isNull(3) ? u"Untitled"_s : select.text(3);
            hit.snippet = select.isNull(4) ? QString() : select.text(4);
            hit.timestamp = parseIsoDate(select.text(5)).value_or(distantPast());
            hits.append(std::move(hit));
        }
    } catch (const std::exception& error) {
        qCCritical(lcStorage).noquote() << "ConversationSearchIndex.search failed:" << error.what();
        return {};
    }
    return hits;
}

void ConversationSearchIndex::enqueueIndex(Conversation conversation)
{
    m_queue.start([this, conversation = std::move(conversation)] { index(conversation); });
}

void ConversationSearchIndex::enqueueRemove(QUuid conversationID)
{
    m_queue.start([this, conversationID] { remove(conversationID); });
}

QCoro::Task<QList<SearchHit>> ConversationSearchIndex::searchAsync(QString query, int limit)
{
    // A named future: g++ 12 destroys temporaries of a co_await
    // full-expression twice, and the lambda holds a copy of the query.
    QFuture<QList<SearchHit>> operation = QtConcurrent::run(&m_queue, [this, query, limit] { return search(query, limit); });
    co_return co_await operation;
}

void ConversationSearchIndex::waitForPendingUpdates()
{
    m_queue.waitForDone();
}
