#include "conversation/ConversationSearchIndex.h"

#include "core/IsoDate.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVarLengthArray>
#include <QtConcurrent/QtConcurrentMap>
#include <QtConcurrent/QtConcurrentRun>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Prefix indexes for the short prefixes people type: without them a prefix
// query merges the lists of every word that starts with it.
const QString createTablesSql = uR"(CREATE VIRTUAL TABLE conversations_fts USING fts5(
    conversation_id UNINDEXED,
    message_id UNINDEXED,
    role UNINDEXED,
    title,
    content,
    timestamp UNINDEXED,
    tokenize = 'unicode61 remove_diacritics 2',
    prefix = '2 3 4'
);
CREATE TABLE message_rows (
    fts_rowid INTEGER PRIMARY KEY,
    file_name TEXT NOT NULL
);
CREATE INDEX message_rows_by_file ON message_rows (file_name);
CREATE TABLE indexed_files (
    file_name TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    conversation_id TEXT NOT NULL,
    title TEXT NOT NULL,
    profile_id TEXT,
    is_pinned INTEGER NOT NULL,
    folder_name TEXT,
    created_at INTEGER,
    updated_at INTEGER,
    source_platform TEXT,
    parent_id TEXT,
    forked_from_message_id TEXT,
    privacy TEXT NOT NULL,
    preview_text TEXT NOT NULL,
    message_ids BLOB NOT NULL
);
CREATE TABLE pending_purge (reason TEXT PRIMARY KEY))"_s;

// The check of the bytes indexed: a copied folder keeps sizes and times but
// gets new inodes, and its files are then recognised by their content.
const QString addContentCheckSql = u"ALTER TABLE indexed_files ADD COLUMN content_check INTEGER"_s;

// A run's goal, which the sidebar shows; the files indexed before it are
// read again (their stamps no longer match) to find theirs.
const QString addRunGoalSql = uR"(ALTER TABLE indexed_files ADD COLUMN run_goal TEXT;
UPDATE indexed_files SET size = -1, content_check = NULL)"_s;

const QString insertSql = uR"(INSERT INTO conversations_fts
    (conversation_id, message_id, role, title, content, timestamp)
VALUES (?, ?, ?, ?, ?, ?))"_s;

const QString insertFileSql = uR"(INSERT INTO indexed_files
    (file_name, size, modified_ns, inode, conversation_id, title, profile_id, is_pinned, folder_name, created_at,
     updated_at, source_platform, parent_id, forked_from_message_id, privacy, preview_text, message_ids, content_check,
     run_goal)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))"_s;

const QString selectFilesSql = uR"(SELECT file_name, size, modified_ns, inode, conversation_id, title, profile_id,
    is_pinned, folder_name, created_at, updated_at, source_platform, parent_id, forked_from_message_id, privacy,
    preview_text, message_ids, content_check, run_goal
FROM indexed_files)"_s;

// Ranking costs about a microsecond per matching row; the newest rows stand
// for the rest when a short prefix matches most of the table.
const QString candidatesSql = uR"(SELECT rowid FROM conversations_fts WHERE conversations_fts MATCH ?
ORDER BY rowid DESC LIMIT 1 OFFSET ?)"_s;

// The rank is that of the function named by the last parameter: FTS5 then
// sorts by it itself and makes snippets of the page's rows only.
const QString searchSql = uR"(SELECT
    conversation_id,
    message_id,
    role,
    title,
    snippet(conversations_fts, 4, '<mark>', '</mark>', '…', 12) AS snippet,
    timestamp,
    rank
FROM conversations_fts
WHERE conversations_fts MATCH ? AND rowid >= ? AND rank MATCH ?
ORDER BY rank
LIMIT ?)"_s;

const char* const rarityRankName = "bm25_given_rarity";

// FTS5's bm25 (k1 1.2, b 0.75, every column weighing 1) with the inverse
// document frequency of each phrase given as an argument. The built-in one
// counts every row holding each phrase, which for a short prefix is most of
// the table and costs more than ranking the candidates.
void rankWithGivenRarity(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argumentCount,
                         sqlite3_value** arguments)
{
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    const int phrases = api->xPhraseCount(fts);
    QVarLengthArray<double, 16> frequency(phrases, 0.0);
    sqlite3_int64 rows = 0;
    sqlite3_int64 tokens = 0;
    int instances = 0;
    int length = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK)
        rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK)
        rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0;
        int column = 0;
        int offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= 0 && phrase < phrases)
            frequency[phrase] += 1.0;
    }
    if (rc == SQLITE_OK)
        rc = api->xColumnSize(fts, -1, &length);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(result, rc);
        return;
    }
    const double averageLength = rows > 0 && tokens > 0 ? double(tokens) / double(rows) : 1.0;
    double score = 0;
    for (int i = 0; i < phrases; ++i) {
        const double rarity = i < argumentCount ? sqlite3_value_double(arguments[i]) : 1.0;
        score += rarity * (frequency[i] * (k1 + 1.0))
                 / (frequency[i] + k1 * (1.0 - b + b * double(length) / averageLength));
    }
    sqlite3_result_double(result, -score);
}

void addRarityRank(sqlite3* db)
{
    fts5_api* api = nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_pointer(statement, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (!api || api->xCreateFunction(api, rarityRankName, nullptr, &rankWithGivenRarity, nullptr) != SQLITE_OK)
        throw SqliteError(0, u"cannot add the search's rank function"_s);
}

// As FTS5's bm25 weighs a phrase held by `holding` of `rows` rows.
double inverseFrequency(qint64 rows, qint64 holding)
{
    const double rarity = std::log((0.5 + double(rows - holding)) / (0.5 + double(holding)));
    return rarity > 0 ? rarity : 1e-6;
}

QDateTime distantPast()
{
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

bool isDamage(const SqliteError& error)
{
    const int code = error.code() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::optional<QString> optionalUuidText(const std::optional<QUuid>& id)
{
    return id ? std::optional<QString>(uuidText(*id)) : std::nullopt;
}

std::optional<qint64> optionalMsecs(const QDateTime& date)
{
    return date.isValid() ? std::optional<qint64>(date.toMSecsSinceEpoch()) : std::nullopt;
}

QDateTime dateFromMsecs(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? QDateTime() : QDateTime::fromMSecsSinceEpoch(row.int64(column), Qt::UTC);
}

std::optional<QUuid> optionalUuid(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? std::nullopt : parseUuid(row.text(column));
}

std::optional<quint32> optionalCheck(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? std::nullopt : std::optional<quint32>(quint32(row.int64(column)));
}

std::optional<qint64> checkValue(std::optional<quint32> check)
{
    return check ? std::optional<qint64>(qint64(*check)) : std::nullopt;
}

} // namespace

QString SearchHit::id() const
{
    return uuidText(conversationID) + QLatin1Char('#') + uuidText(messageID);
}

// The statements that write one file's rows, prepared once per batch.
class ConversationSearchIndex::Writer {
public:
    explicit Writer(SqliteDatabase& db)
        : m_db(db),
          m_insert(db.prepare(insertSql)),
          m_key(db.prepare(u"INSERT INTO message_rows (fts_rowid, file_name) VALUES (?, ?)"_s)),
          m_file(db.prepare(insertFileSql)),
          m_rows(db.prepare(u"SELECT fts_rowid FROM message_rows WHERE file_name = ?"_s)),
          m_deleteRow(db.prepare(u"DELETE FROM conversations_fts WHERE rowid = ?"_s)),
          m_deleteKeys(db.prepare(u"DELETE FROM message_rows WHERE file_name = ?"_s)),
          m_deleteFile(db.prepare(u"DELETE FROM indexed_files WHERE file_name = ?"_s))
    {
    }

    // True when there were rows.
    bool deleteRows(const QString& fileName)
    {
        m_rows.reset();
        m_rows.bind(1, fileName);
        bool any = false;
        while (m_rows.step()) {
            m_deleteRow.reset();
            m_deleteRow.bind(1, m_rows.int64(0));
            m_deleteRow.run();
            any = true;
        }
        m_deleteKeys.reset();
        m_deleteKeys.bind(1, fileName);
        m_deleteKeys.run();
        m_deleteFile.reset();
        m_deleteFile.bind(1, fileName);
        m_deleteFile.run();
        return any || m_db.changes() > 0;
    }

    void insert(const QString& fileName, const Conversation& conversation, const FileStamp& stamp,
                std::optional<quint32> contentCheck)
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
            m_key.bindAll(m_db.lastInsertRowId(), fileName);
            m_key.run();
        }
        // Always with its message rows, so every row belongs to a recorded file.
        const ConversationSummary summary = ConversationSummary::of(conversation);
        QByteArray messageIDs;
        messageIDs.reserve(summary.messageIDs.size() * 16);
        for (const QUuid& id : summary.messageIDs)
            messageIDs += id.toRfc4122();
        m_file.reset();
        m_file.bindAll(fileName, stamp.size, stamp.modifiedNs, qint64(stamp.inode), conversationID, summary.title,
                       optionalUuidText(summary.profileID), summary.isPinned, summary.folderName,
                       optionalMsecs(summary.createdAt), optionalMsecs(summary.updatedAt), summary.sourcePlatform,
                       optionalUuidText(summary.parentID), optionalUuidText(summary.forkedFromMessageID),
                       toString(summary.privacy), summary.previewText, messageIDs, checkValue(contentCheck),
                       summary.runGoal);
        m_file.run();
    }

private:
    SqliteDatabase& m_db;
    SqliteStatement m_insert;
    SqliteStatement m_key;
    SqliteStatement m_file;
    SqliteStatement m_rows;
    SqliteStatement m_deleteRow;
    SqliteStatement m_deleteKeys;
    SqliteStatement m_deleteFile;
};

ConversationSearchIndex::ConversationSearchIndex(QString conversationsDir)
    : m_conversationsDir(std::move(conversationsDir)),
      m_dbPath(QDir(m_conversationsDir).filePath(u"search.db"_s))
{
    m_queue.setMaxThreadCount(1);
}

ConversationSearchIndex::~ConversationSearchIndex()
{
    // Quitting never waits for a catch-up of a whole folder; queued saves
    // still reach the index.
    m_stopping = true;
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
    // Freed pages are overwritten, so deleted conversations leave no text.
    db->execute(u"PRAGMA secure_delete = ON"_s);
    addRarityRank(db->handle());
    SqliteMigrator migrator;
    // Rows are kept per file with its stamp, so a new process reuses them;
    // the tables of earlier layouts are dropped and refilled from the files.
    migrator.registerMigration(u"conversation-files-with-stamps"_s, [](SqliteDatabase& db) {
        db.execute(u"DROP TABLE IF EXISTS conversations_fts; DROP TABLE IF EXISTS message_rows"_s);
        db.execute(createTablesSql);
    });
    migrator.registerMigration(u"conversation-files-content-check"_s,
                               [](SqliteDatabase& db) { db.execute(addContentCheckSql); });
    migrator.registerMigration(u"conversation-files-run-goal"_s, [](SqliteDatabase& db) { db.execute(addRunGoalSql); });
    migrator.migrate(*db);
    SqliteStatement pending = db->prepare(u"SELECT 1 FROM pending_purge LIMIT 1"_s);
    m_purgePending = pending.step();
    m_db = std::move(db);
    return *m_db;
}

template <class Body>
void ConversationSearchIndex::guarded(const char* operation, Body&& body)
{
    // A damaged file is moved aside at the first try; the second starts
    // from an empty one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            body();
            return;
        } catch (const SqliteError& error) {
            if (attempt == 0 && isDamage(error)) {
                discardDamaged(error.message());
                continue;
            }
            qCCritical(lcStorage).noquote() << u"ConversationSearchIndex.%1 failed:"_s.arg(QLatin1String(operation))
                                            << error.what();
        } catch (const std::exception& error) {
            qCCritical(lcStorage).noquote() << u"ConversationSearchIndex.%1 failed:"_s.arg(QLatin1String(operation))
                                            << error.what();
        }
        return;
    }
}

void ConversationSearchIndex::discardDamaged(const QString& why)
{
    m_db.reset();
    m_caughtUp = false;
    m_purgePending = false;
    QFile::remove(damagedCopyPath());
    // The log and shared memory belong to the damaged file; the rows come
    // back from the conversation files.
    const bool moved = QFile::rename(m_dbPath, damagedCopyPath());
    QFile::remove(m_dbPath + u"-wal"_s);
    QFile::remove(m_dbPath + u"-shm"_s);
    if (!moved)
        QFile::remove(m_dbPath);
    qCWarning(lcStorage).noquote() << u"ConversationSearchIndex: search.db is damaged (%1); moved aside to"_s.arg(why)
                                   << damagedCopyPath() << "to be rebuilt from the conversation files";
}

void ConversationSearchIndex::writeConversation(const Conversation& conversation, const std::optional<FileStamp>& stamp,
                                                std::optional<quint32> contentCheck)
{
    SqliteDatabase& db = openDatabase();
    db.transaction([&] {
        Writer writer(db);
        const QString fileName = conversationFileName(conversation.id);
        writer.deleteRows(fileName);
        // Without a file the rows carry a stamp no file has: the next
        // catch-up drops them.
        writer.insert(fileName, conversation, stamp.value_or(FileStamp{}), stamp ? contentCheck : std::nullopt);
    });
}

void ConversationSearchIndex::removeFile(const QString& fileName)
{
    SqliteDatabase& db = openDatabase();
    db.transaction([&] {
        if (Writer(db).deleteRows(fileName)) {
            db.execute(u"INSERT OR IGNORE INTO pending_purge (reason) VALUES ('deleted')"_s);
            m_purgePending = true;
        }
    });
}

std::optional<FileStamp> ConversationSearchIndex::stampOfFile(const QUuid& conversationID) const
{
    return fileStamp(QDir(m_conversationsDir).filePath(conversationFileName(conversationID)));
}

void ConversationSearchIndex::indexStamped(const Conversation& conversation, const std::optional<FileStamp>& stamp,
                                           std::optional<quint32> contentCheck)
{
    std::lock_guard guard(m_lock);
    guarded("index", [&] { writeConversation(conversation, stamp, contentCheck); });
}

void ConversationSearchIndex::index(const Conversation& conversation, std::optional<quint32> contentCheck)
{
    indexStamped(conversation, stampOfFile(conversation.id), contentCheck);
}

void ConversationSearchIndex::remove(const QUuid& conversationID)
{
    std::lock_guard guard(m_lock);
    guarded("remove", [&] { removeFile(conversationFileName(conversationID)); });
    purgeIfIdle(0);
}

void ConversationSearchIndex::catchUp()
{
    std::lock_guard guard(m_lock);
    guarded("catchUp", [&] { catchUpLocked(); });
    purgeIfIdle(0);  // when queued, the task purges as it ends
}

void ConversationSearchIndex::catchUpLocked()
{
    SqliteDatabase& db = openDatabase();
    struct Known {
        FileStamp stamp;
        std::optional<quint32> contentCheck;
    };
    QHash<QString, Known> indexed;
    {
        SqliteStatement rows =
            db.prepare(u"SELECT file_name, size, modified_ns, inode, content_check FROM indexed_files"_s);
        while (rows.step())
            indexed.insert(rows.text(0), {FileStamp{rows.int64(1), rows.int64(2), quint64(rows.int64(3))},
                                          optionalCheck(rows, 4)});
    }
    const QList<ConversationFileEntry> files = conversationFiles(m_conversationsDir);
    QList<ConversationFileEntry> staleFiles;
    QList<ConversationFileEntry> moved;  // same size and time, another inode: a copy, or a quick save
    QSet<QString> present;
    for (const ConversationFileEntry& file : files) {
        present.insert(file.name);
        const auto known = indexed.constFind(file.name);
        if (known != indexed.cend() && known->stamp == file.stamp)
            continue;
        if (known != indexed.cend() && known->contentCheck && known->stamp.size == file.stamp.size
            && known->stamp.modifiedNs == file.stamp.modifiedNs)
            moved << file;
        else
            staleFiles << file;
    }
    if (!moved.isEmpty()) {
        // Read, not decoded: the rows stay when the bytes are those indexed,
        // and only the inode is brought up to date.
        const QDir folder(m_conversationsDir);
        const QList<bool> same = QtConcurrent::blockingMapped(moved, [&](const ConversationFileEntry& file) {
            const Known& known = *indexed.constFind(file.name);
            return !m_stopping && isSameVersion(folder.filePath(file.name), file.stamp, known.stamp, known.contentCheck);
        });
        if (m_stopping)
            return;
        db.transaction([&] {
            SqliteStatement update = db.prepare(u"UPDATE indexed_files SET inode = ? WHERE file_name = ?"_s);
            for (qsizetype i = 0; i < moved.size(); ++i) {
                if (!same[i]) {
                    staleFiles << moved[i];
                    continue;
                }
                update.reset();
                update.bindAll(qint64(moved[i].stamp.inode), moved[i].name);
                update.run();
            }
        });
    }
    // Oldest first: the last saved get the highest row ids, which decide
    // what a broad query ranks, as they do when saves index them.
    std::stable_sort(staleFiles.begin(), staleFiles.end(), [](const ConversationFileEntry& a, const ConversationFileEntry& b) {
        return a.stamp.modifiedNs < b.stamp.modifiedNs;
    });
    QStringList stale;
    for (const ConversationFileEntry& file : staleFiles)
        stale << file.name;
    QStringList gone;
    for (auto it = indexed.cbegin(); it != indexed.cend(); ++it) {
        if (!present.contains(it.key()))
            gone << it.key();
    }
    if (!gone.isEmpty()) {
        db.transaction([&] {
            for (const QString& fileName : gone)
                removeFile(fileName);
        });
    }
    // Files are decoded on all cores, a batch at a time to bound memory;
    // each batch is committed on its own, so an interrupted catch-up keeps
    // what it did. A file that does not decode keeps no rows.
    const QDir folder(m_conversationsDir);
    constexpr qsizetype batchSize = 256;
    for (qsizetype start = 0; start < stale.size(); start += batchSize) {
        struct Read {
            QString fileName;
            std::optional<Conversation> conversation;
            FileStamp stamp;
            quint32 contentCheck = 0;
        };
        const QList<Read> batch =
            QtConcurrent::blockingMapped(stale.mid(start, batchSize), [this, &folder](const QString& fileName) {
                Read read{fileName, std::nullopt, {}};
                if (!m_stopping) {
                    read.conversation = readConversationFile(folder.filePath(fileName), nullptr, nullptr, &read.stamp,
                                                             &read.contentCheck);
                }
                return read;
            });
        if (m_stopping)
            return;  // the batch may be incomplete: none of it is written
        db.transaction([&] {
            Writer writer(db);
            for (const Read& read : batch) {
                writer.deleteRows(read.fileName);
                if (read.conversation)
                    writer.insert(read.fileName, *read.conversation, read.stamp, read.contentCheck);
            }
        });
    }
    m_caughtUp = true;
}

void ConversationSearchIndex::purgeIfIdle(int ownQueuedTasks)
{
    if (!m_purgePending || m_queued.load() > ownQueuedTasks)
        return;  // the last queued task purges
    guarded("purge", [&] {
        SqliteDatabase& db = openDatabase();
        db.transaction([&] {
            // Merging every segment into one leaves out the deleted rows'
            // words; the old segments' pages are overwritten as they are freed.
            db.execute(u"INSERT INTO conversations_fts (conversations_fts) VALUES ('optimize')"_s);
            db.execute(u"DELETE FROM pending_purge"_s);
        });
        db.execute(u"PRAGMA wal_checkpoint(TRUNCATE)"_s);
        m_purgePending = false;
    });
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

QString ConversationSearchIndex::rankFunction(SqliteDatabase& db, const QString& expression,
                                              std::optional<qint64> firstRow)
{
    if (!firstRow)
        return u"bm25()"_s;  // all matches are ranked
    const QString name = QLatin1String(rarityRankName);
    // Each term of the expression is one phrase, in the same order.
    const QStringList terms = expression.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (terms.size() < 2)
        return name + u"()"_s;  // one weight orders nothing
    // The rarity of each phrase among the rows from the first candidate on,
    // which stand for the rest of the table as the candidates do. FTS5's
    // table of row lengths has a row per message: counting it reads no text.
    SqliteStatement total = db.prepare(u"SELECT count(*) FROM conversations_fts_docsize WHERE id >= ?"_s);
    total.bindAll(*firstRow);
    const qint64 rows = total.step() ? total.int64(0) : 0;
    SqliteStatement holding =
        db.prepare(u"SELECT count(*) FROM conversations_fts WHERE conversations_fts MATCH ? AND rowid >= ?"_s);
    QStringList rarities;
    for (const QString& term : terms) {
        holding.reset();
        holding.bindAll(term, *firstRow);
        const qint64 count = holding.step() ? holding.int64(0) : 0;
        // FTS5 reads the arguments as literals without an exponent.
        rarities << QString::number(inverseFrequency(rows, count), 'f', 9);
    }
    return name + QLatin1Char('(') + rarities.join(u", "_s) + QLatin1Char(')');
}

QList<SearchHit> ConversationSearchIndex::runSearch(const QString& expression, int limit)
{
    if (!m_caughtUp)
        catchUpLocked();
    SqliteDatabase& db = openDatabase();
    QList<SearchHit> hits;
    try {
        SqliteStatement candidates = db.prepare(candidatesSql);
        candidates.bindAll(expression, rankedCandidates - 1);
        const std::optional<qint64> firstRow =
            candidates.step() ? std::optional<qint64>(candidates.int64(0)) : std::nullopt;
        SqliteStatement select = db.prepare(searchSql);
        select.bindAll(expression, firstRow.value_or(0), rankFunction(db, expression, firstRow), limit);
        while (select.step()) {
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
    } catch (const SqliteError& error) {
        // An expression FTS5 rejects counts as no expression.
        if (error.message().startsWith(u"fts5:"_s))
            return {};
        throw;
    }
    return hits;
}

QList<SearchHit> ConversationSearchIndex::search(const QString& query, int limit)
{
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return {};
    std::lock_guard guard(m_lock);
    const QString expression = matchExpression(trimmed);
    QList<SearchHit> hits;
    const auto run = [&] {
        if (expression.isEmpty()) {
            openDatabase();
            return;
        }
        hits = runSearch(expression, limit);
    };
    guarded("search", run);
    return hits;
}

QHash<QString, ConversationSearchIndex::IndexedFile> ConversationSearchIndex::indexedFiles() const
{
    QHash<QString, IndexedFile> files;
    if (!QFile::exists(m_dbPath))
        return files;
    try {
        SqliteOpenOptions options;
        options.readOnly = true;
        options.writeAheadLog = false;
        SqliteDatabase db(m_dbPath, options);
        SqliteStatement rows = db.prepare(selectFilesSql);
        while (rows.step()) {
            IndexedFile file;
            file.stamp = FileStamp{rows.int64(1), rows.int64(2), quint64(rows.int64(3))};
            file.contentCheck = optionalCheck(rows, 17);
            ConversationSummary& summary = file.summary;
            const std::optional<QUuid> id = parseUuid(rows.text(4));
            const std::optional<ConversationPrivacy> privacy = conversationPrivacyFromString(rows.text(14));
            if (!id || !privacy)
                continue;  // read as unknown: the file is read instead
            summary.id = *id;
            summary.title = rows.text(5);
            summary.profileID = optionalUuid(rows, 6);
            summary.isPinned = rows.boolean(7);
            summary.folderName = rows.optionalText(8);
            summary.createdAt = dateFromMsecs(rows, 9);
            summary.updatedAt = dateFromMsecs(rows, 10);
            summary.sourcePlatform = rows.optionalText(11);
            summary.parentID = optionalUuid(rows, 12);
            summary.forkedFromMessageID = optionalUuid(rows, 13);
            summary.privacy = *privacy;
            summary.previewText = rows.text(15);
            summary.runGoal = rows.text(18);
            const QByteArray ids = rows.blob(16);
            summary.messageIDs.reserve(ids.size() / 16);
            for (qsizetype at = 0; at + 16 <= ids.size(); at += 16)
                summary.messageIDs.append(QUuid::fromRfc4122(QByteArrayView(ids).sliced(at, 16)));
            files.insert(rows.text(0), std::move(file));
        }
    } catch (const std::exception& error) {
        // An older or damaged file: the listing reads the files instead.
        qCDebug(lcStorage).noquote() << "ConversationSearchIndex: no summaries —" << error.what();
        return {};
    }
    return files;
}

template <class Work>
void ConversationSearchIndex::enqueue(Work work)
{
    ++m_queued;
    m_queue.start([this, work = std::move(work)]() mutable {
        work();
        {
            std::lock_guard guard(m_lock);
            purgeIfIdle(1);
        }
        --m_queued;
    });
}

void ConversationSearchIndex::enqueueIndex(Conversation conversation, std::optional<quint32> contentCheck)
{
    const std::optional<FileStamp> stamp = stampOfFile(conversation.id);
    enqueue([this, conversation = std::move(conversation), stamp, contentCheck] {
        indexStamped(conversation, stamp, contentCheck);
    });
}

void ConversationSearchIndex::enqueueRemove(QUuid conversationID)
{
    enqueue([this, conversationID] {
        std::lock_guard guard(m_lock);
        guarded("remove", [&] { removeFile(conversationFileName(conversationID)); });
    });
}

void ConversationSearchIndex::enqueueCatchUp()
{
    if (m_catchUpQueued.exchange(true))
        return;
    enqueue([this] {
        m_catchUpQueued = false;
        catchUp();
    });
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
