/*
 * Keeps snapshots of file edits as rows of an SQLite table, bounded in bytes and in rows, and
 * reads, searches and deletes them. A record goes through write(), which picks how each text is
 * kept, then in one pool write deletes old rows, marks forks that lost edits and inserts the new
 * row. Most reads go through select() and rowAt(). Queued writes run on a single worker thread and
 * are counted in m_queued; direct calls wait for that count to reach zero before they touch the
 * table. Exceptions from the pool are caught here and become a default result.
 */
#include "workspace/AgentEditSnapshotStore.h"

#include "storage/PrivacyRegistry.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "core/WorkerTask.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqlitePool.h"
#include "workspace/EditSnapshotCapture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QThread>

#include <set>

using namespace Qt::StringLiterals;

namespace {

// rowAt() reads these columns by position, from 0 for id to 14 for contentTooLarge, so a change of
// order here needs the same change there. The trailing space lets select() append its condition.
const QString kColumns = u"SELECT id, filePath, operation, toolName, appID, contentBefore, contentAfter, metadata, "
                         u"timestamp, conversationID, sequenceNum, branch, contentBeforeCompressed, "
                         u"contentAfterCompressed, contentTooLarge FROM edit_snapshots "_s;

// How one side of a snapshot is kept: in the text column, compressed, or
// not at all (too large).
struct StoredContent {
    // Both optionals stay empty when the edit had no text on this side; tooLarge tells a text that
    // was left out from that case.
    std::optional<QString> text;
    std::optional<QByteArray> compressed;
    bool tooLarge = false;
    qint64 bytes = 0;  // as the row holds it
};

// Uses two different measures: the inline limit counts UTF-16 units, the upper limit UTF-8 bytes
// before compression. A text of ten "é" counts 10 in the first test and would count 20 in the
// second. A missing text and one that is too large both cost 0 bytes.
StoredContent storedForm(const std::optional<QString>& content)
{
    StoredContent stored;
    if (!content)
        return stored;
    const QByteArray utf8 = content->toUtf8();
    if (content->size() <= EditSnapshot::kInlineContentLimit) {
        stored.text = content;
        stored.bytes = utf8.size();
        return stored;
    }
    if (utf8.size() > EditSnapshot::kMaxKeptContentBytes) {
        stored.tooLarge = true;
        return stored;
    }
    stored.compressed = qCompress(utf8, 6);
    stored.bytes = stored.compressed->size();
    return stored;
}

struct LineTotals {
    qint64 snapshots = 0;
    qint64 bytes = 0;
};

// What is still to free.
struct Room {
    // Zero or less means enough has gone; the amounts can fall below zero because rows are removed
    // whole.
    qint64 bytes = 0;
    qint64 snapshots = 0;
};

using ForkFile = std::pair<QString, QString>;  // branch, path

// Deletes the oldest snapshots of the main line, or of the forks, oldest
// first, until `room` is freed, and answers what is still to free; a
// fork's are told in `dropped`. Reads no more rows than it deletes (once
// the forks' turn comes the main line is empty).
Room pruneOldest(SqliteDatabase& db, bool forks, Room room, std::set<ForkFile>& dropped)
{
    SqliteStatement oldest = db.prepareCached(
        forks ? u"SELECT sequenceNum, storedBytes, branch, filePath FROM edit_snapshots WHERE branch IS NOT NULL "
                u"ORDER BY sequenceNum"_s
              : u"SELECT sequenceNum, storedBytes FROM edit_snapshots WHERE branch IS NULL ORDER BY sequenceNum"_s);
    std::optional<qint64> last;
    // Both amounts must be down before the loop stops. With 300 bytes and 1 snapshot to free and
    // rows of 100 and 250 bytes, the first row leaves 200 and 0, the second -50 and -1, so two
    // rows go.
    while ((room.bytes > 0 || room.snapshots > 0) && oldest.step()) {
        last = oldest.int64(0);
        room.bytes -= oldest.int64(1);
        --room.snapshots;
        if (forks)
            dropped.insert({oldest.text(2), oldest.text(3)});
    }
    oldest.reset();
    if (!last)
        return room;
    // The rows were read in sequenceNum order, so one range up to the last number read covers
    // them; the branch condition spares the other line's rows within that range.
    SqliteStatement remove = db.prepareCached(
        forks ? u"DELETE FROM edit_snapshots WHERE branch IS NOT NULL AND sequenceNum <= ?"_s
              : u"DELETE FROM edit_snapshots WHERE branch IS NULL AND sequenceNum <= ?"_s);
    remove.bindAll(*last);
    remove.run();
    return room;
}

// Sets the mark of dropped fork edits on the row `select` finds (bound to
// `branch` and, when given, `path`), unless it has one already or a
// stronger one.
void markRow(SqliteDatabase& db, const QString& select, const QString& branch, const std::optional<QString>& path,
             const QString& value)
{
    SqliteStatement row = db.prepare(select);
    if (path)
        row.bindAll(branch, *path);
    else
        row.bindAll(branch);
    if (!row.step())
        return;
    const QString id = row.text(0);
    const QString metadata = row.text(1);
    row.reset();
    const QString key = QLatin1String(EditSnapshotCapture::kForkEditsDropped);
    const QString held = QJsonDocument::fromJson(metadata.toUtf8()).object().value(key).toString();
    // kThisFile is the stronger mark: it replaces kOtherFiles but is never replaced by it.
    if (held == value || held == QLatin1String(EditSnapshotCapture::kThisFile))
        return;
    SqliteStatement update = db.prepare(u"UPDATE edit_snapshots SET metadata = ? WHERE id = ?"_s);
    update.bindAll(EditSnapshotCapture::withMetadata(metadata, key, value), id);
    update.run();
}

// `path` is bound to the second placeholder, whatever that is compared with; the search for the
// mark further down passes a LIKE pattern through it.
bool hasRow(SqliteDatabase& db, const QString& select, const QString& branch, const std::optional<QString>& path = {})
{
    SqliteStatement row = db.prepare(select);
    if (path)
        row.bindAll(branch, *path);
    else
        row.bindAll(branch);
    return row.step();
}

// What a discard reads after a fork's oldest edits went: the first kept
// edit of each file they touched says its earlier ones went; a file none
// of whose edits are kept leaves that on the fork's newest row, so the
// next edit of any file the fork may have touched is no first edit
// either. Answers the mark the new snapshot (of `branch`, `path`) takes.
QString markDroppedForkEdits(SqliteDatabase& db, const std::set<ForkFile>& dropped,
                             const std::optional<QString>& branch, const QString& path)
{
    const QString thisFile = QLatin1String(EditSnapshotCapture::kThisFile);
    const QString otherFiles = QLatin1String(EditSnapshotCapture::kOtherFiles);
    QString mark;
    const auto raise = [&mark, &thisFile](const QString& value) {
        if (mark != thisFile)
            mark = value;
    };
    const QString oldestOfFile = u"SELECT id, metadata FROM edit_snapshots WHERE branch = ? AND filePath = ? "
                                 u"ORDER BY sequenceNum LIMIT 1"_s;
    // Say fork F lost all edits of a.txt and the oldest of b.txt while an edit of c.txt on F is
    // being recorded: b.txt's oldest kept row gets kThisFile, and the loop gives the new snapshot
    // kOtherFiles for a.txt, since it is about to become F's newest row.
    for (const auto& [fork, file] : dropped) {
        if (branch == fork && file == path) {
            raise(thisFile);
        } else if (hasRow(db, oldestOfFile, fork, file)) {
            markRow(db, oldestOfFile, fork, file, thisFile);
        } else if (branch == fork) {
            raise(otherFiles);
        } else {
            markRow(db, u"SELECT id, metadata FROM edit_snapshots WHERE branch = ? ORDER BY sequenceNum DESC LIMIT 1"_s,
                    fork, std::nullopt, otherFiles);
        }
    }
    // A fork's first kept edit of a file, after every edit of some file
    // of it went: this file's may have been among them.
    if (branch && mark != thisFile
        && !hasRow(db, u"SELECT 1 FROM edit_snapshots WHERE branch = ? AND filePath = ? LIMIT 1"_s, *branch, path)) {
        // The search is textual: it finds the mark only where the JSON has no space after the
        // colon, so metadata must be written in that compact form.
        const QString lost = u"%\""_s + QLatin1String(EditSnapshotCapture::kForkEditsDropped) + u"\":\""_s + otherFiles
                             + u"\"%"_s;
        if (hasRow(db, u"SELECT 1 FROM edit_snapshots WHERE branch = ? AND metadata LIKE ? LIMIT 1"_s, *branch, lost))
            mark = thisFile;
    }
    return mark;
}

std::optional<QString> readContent(const SqliteStatement& row, int textColumn, int compressedColumn, bool* damaged)
{
    if (!row.isNull(textColumn))
        return row.text(textColumn);
    if (row.isNull(compressedColumn))
        return std::nullopt;
    const QByteArray bytes = qUncompress(row.blob(compressedColumn));
    // Only texts above the inline limit are compressed, so an empty result cannot stand for a real
    // empty text; qUncompress() returns it for data it cannot open.
    if (bytes.isEmpty()) {
        // A compressed text that does not open cannot be restored either.
        *damaged = true;
        return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

} // namespace

AgentEditSnapshotStore::AgentEditSnapshotStore(std::shared_ptr<AgentDatabase> database, const PrivacyRegistry& privacy)
    : m_database(std::move(database)), m_privacy(privacy)
{
    // With one thread the pool acts as a queue, so writes run in the order they were handed in.
    m_worker.setMaxThreadCount(1);
}

AgentEditSnapshotStore::~AgentEditSnapshotStore()
{
    // Queued work uses this object, and the lock, condition and counter are declared after the
    // pool and so destroyed before it. Waiting here lets the last write finish while they still
    // exist.
    m_worker.waitForDone();
}

void AgentEditSnapshotStore::awaitQueuedWrites() const
{
    // The worker runs one write at a time and never waits for itself.
    if (m_worker.contains(QThread::currentThread()))
        return;
    std::unique_lock lock(m_queueLock);
    // Zero means that no write is waiting or running, so writes queued during the wait are waited
    // for as well.
    m_queueDrained.wait(lock, [this] { return m_queued == 0; });
}

// Counts the work, hands it to the worker and resumes with its result. A QCoro task starts running
// at the call, so the work is queued even before the caller awaits the returned task.
template <class Work>
QCoro::Task<std::invoke_result_t<Work&>> AgentEditSnapshotStore::queued(Work work)
{
    using Value = std::invoke_result_t<Work&>;
    auto result = std::make_shared<std::optional<Value>>();
    {
        // Counted on the calling thread before the hand-over, so a read made right after the call
        // already sees this write as pending.
        const std::lock_guard lock(m_queueLock);
        ++m_queued;
    }
    auto running = runOnWorker(&m_worker, [this, result, work = std::move(work)]() mutable {
        // Set up before the work runs, so the count also falls when the work throws; otherwise
        // later readers would wait forever.
        const auto done = qScopeGuard([this] {
            {
                const std::lock_guard lock(m_queueLock);
                --m_queued;
            }
            m_queueDrained.notify_all();
        });
        result->emplace(work());
    });
    co_await running;
    co_return std::move(**result);
}

QCoro::Task<std::optional<qint64>> AgentEditSnapshotStore::recordQueued(EditSnapshot snapshot)
{
    return queued([this, snapshot = std::move(snapshot)] { return write(snapshot); });
}

QCoro::Task<bool> AgentEditSnapshotStore::discardBranchQueued(QString branch, QSet<QString> keptPaths)
{
    return queued([this, branch = std::move(branch), keptPaths = std::move(keptPaths)] {
        return discardBranch(branch, keptPaths);
    });
}

QCoro::Task<bool> AgentEditSnapshotStore::clearMainLineQueued()
{
    return queued([this] { return clearMainLine(); });
}

QCoro::Task<void> AgentEditSnapshotStore::runQueued(std::function<void()> work)
{
    // queued() keeps the result in an optional, which cannot hold void, so the work returns a
    // value that is not used.
    auto running = queued([work = std::move(work)] {
        work();
        return true;
    });
    co_await running;
}

QString AgentEditSnapshotStore::escapedLikeText(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (QChar c : text) {
        // The backslash is escaped too, or one in the text would act on the character after it:
        // a_b\c becomes a\_b\\c.
        if (c == u'\\' || c == u'%' || c == u'_')
            escaped.append(u'\\');
        escaped.append(c);
    }
    return escaped;
}

// Tells the number the next snapshot would get without reserving it; write() works out its own.
// Rows 1 to 5 give 6, and an emptied table starts again at 1, which is also the answer when the
// read fails or there is no database.
qint64 AgentEditSnapshotStore::nextSequenceNum()
{
    if (!m_database)
        return 1;
    awaitQueuedWrites();
    try {
        return m_database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(u"SELECT COALESCE(MAX(sequenceNum), 0) + 1 FROM edit_snapshots"_s);
            return statement.step() ? statement.int64(0) : qint64(1);
        });
    } catch (const std::exception&) {
        return 1;
    }
}

std::optional<qint64> AgentEditSnapshotStore::record(const EditSnapshot& snapshot)
{
    // Without this wait the edit could get a lower number than one queued before it.
    awaitQueuedWrites();
    return write(snapshot);
}

// Returns the number given to the row, or nothing when there is no database, the conversation is
// private or the write fails. Both texts are compressed before the pool's write begins, so that
// work does not prolong it.
std::optional<qint64> AgentEditSnapshotStore::write(const EditSnapshot& snapshot)
{
    if (!m_database || m_privacy.isPrivate(parseUuid(snapshot.conversationID)))
        return std::nullopt;
    StoredContent before = storedForm(snapshot.contentBefore);
    StoredContent after = storedForm(snapshot.contentAfter);
    try {
        return m_database->dbPool().write([&](SqliteDatabase& db) -> std::optional<qint64> {
            LineTotals main;
            LineTotals forks;
            SqliteStatement totals =
                db.prepareCached(u"SELECT mainLine, snapshots, storedBytes FROM edit_snapshot_totals"_s);
            while (totals.step())
                (totals.boolean(0) ? main : forks) = LineTotals{totals.int64(1), totals.int64(2)};
            totals.reset();
            // Texts that alone pass the budget are not kept; any others
            // are, the oldest snapshots making room: the main line's first,
            // then, when the forks alone hold the bound, the forks'.
            if (before.bytes + after.bytes > m_limits.storedBytes)
                before = after = StoredContent{std::nullopt, std::nullopt, true, 0};
            const qint64 bytes = before.bytes + after.bytes;
            std::set<ForkFile> dropped;
            // With a limit of 1000 bytes, 700 on the main line, 200 in forks and 150 new, 50 bytes
            // must go. The 1 counts the new row, so a history exactly at the snapshot limit loses
            // one. Pruning before the insert keeps the new row from being deleted itself.
            Room room{main.bytes + forks.bytes + bytes - m_limits.storedBytes,
                      main.snapshots + forks.snapshots + 1 - m_limits.snapshots};
            room = pruneOldest(db, false, room, dropped);
            if (room.bytes > 0 || room.snapshots > 0) {
                pruneOldest(db, true, room, dropped);
                qCInfo(lcStorage, "Edit history is full: the oldest %zu fork file(s)' snapshots made room",
                       dropped.size());
            }
            QString metadata = snapshot.metadata;
            // Has to come after the pruning and before the insert, since it looks at which rows
            // are left and whether this snapshot is its file's first on the fork.
            const QString mark = markDroppedForkEdits(db, dropped, snapshot.branch, snapshot.filePath);
            if (!mark.isEmpty())
                metadata = EditSnapshotCapture::withMetadata(metadata, QLatin1String(EditSnapshotCapture::kForkEditsDropped), mark);
            const bool tooLarge = snapshot.contentTooLarge || before.tooLarge || after.tooLarge;
            // The number is taken inside the insert, so two writers never
            // share one.
            SqliteStatement insert = db.prepareCached(
                u"INSERT INTO edit_snapshots (id, filePath, operation, toolName, appID, contentBefore, contentAfter, "
                u"metadata, timestamp, conversationID, sequenceNum, branch, contentBeforeCompressed, "
                u"contentAfterCompressed, contentTooLarge, storedBytes) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                u"COALESCE(MAX(sequenceNum), 0) + 1, ?, ?, ?, ?, ? FROM edit_snapshots"_s);
            // The values follow the order of the question marks; sequenceNum has none, so branch
            // comes right after the conversation. Empty metadata and an empty conversation id are
            // stored as NULL.
            insert.bindAll(snapshot.id, snapshot.filePath, snapshot.operation, snapshot.toolName, snapshot.appID,
                           before.text, after.text,
                           metadata.isEmpty() ? std::optional<QString>() : std::optional(metadata),
                           sqlDateText(snapshot.timestamp),
                           snapshot.conversationID.isEmpty() ? std::optional<QString>()
                                                             : std::optional(snapshot.conversationID),
                           snapshot.branch, before.compressed, after.compressed, tooLarge, bytes);
            insert.run();
            // SQL worked the number out, so it is read back by id; snapshot.sequenceNum plays no
            // part.
            SqliteStatement number = db.prepareCached(u"SELECT sequenceNum FROM edit_snapshots WHERE id = ?"_s);
            number.bindAll(snapshot.id);
            const qint64 given = number.step() ? number.int64(0) : 0;
            number.reset();
            return std::optional<qint64>(given);
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to record edit snapshot: %s", error.what());
        return std::nullopt;
    }
}

// Expects a row of kColumns. A compressed text that does not open sets contentTooLarge, so the row
// reads like one whose text was not kept; a timestamp that does not parse becomes an invalid
// QDateTime.
EditSnapshot AgentEditSnapshotStore::rowAt(const SqliteStatement& select)
{
    EditSnapshot row;
    row.id = select.text(0);
    row.filePath = select.text(1);
    row.operation = select.text(2);
    row.toolName = select.text(3);
    row.appID = select.text(4);
    bool damaged = false;
    row.contentBefore = readContent(select, 5, 12, &damaged);
    row.contentAfter = readContent(select, 6, 13, &damaged);
    row.metadata = select.text(7);
    row.timestamp = parseSqlDateText(select.text(8)).value_or(QDateTime());
    row.conversationID = select.text(9);
    row.sequenceNum = select.int64(10);
    row.branch = select.optionalText(11);
    row.contentTooLarge = select.boolean(14) || damaged;
    return row;
}

// `tail` is pasted into the SQL as it is, so values belong in placeholders that `bind` fills. An
// empty list can mean no match, no database or a failed read.
template <class Bind>
QList<EditSnapshot> AgentEditSnapshotStore::select(const QString& tail, Bind&& bind) const
{
    if (!m_database)
        return {};
    awaitQueuedWrites();
    try {
        return m_database->dbPool().read([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(kColumns + tail);
            bind(statement);
            QList<EditSnapshot> rows;
            while (statement.step())
                rows.append(rowAt(statement));
            return rows;
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to read edit snapshots: %s", error.what());
        return {};
    }
}

QList<EditSnapshot> AgentEditSnapshotStore::snapshots(const std::optional<QDateTime>& since, int limit) const
{
    if (since) {
        return select(u"WHERE timestamp >= ? ORDER BY sequenceNum DESC LIMIT ?"_s,
                      [&](SqliteStatement& s) { s.bindAll(sqlDateText(*since), qint64(limit)); });
    }
    return select(u"ORDER BY sequenceNum DESC LIMIT ?"_s, [&](SqliteStatement& s) { s.bindAll(qint64(limit)); });
}

QList<EditSnapshot> AgentEditSnapshotStore::history(const QString& filePath, int limit) const
{
    return select(u"WHERE filePath = ? ORDER BY sequenceNum DESC LIMIT ?"_s,
                  [&](SqliteStatement& s) { s.bindAll(filePath, qint64(limit)); });
}

QList<EditSnapshot> AgentEditSnapshotStore::search(const QString& text, int limit) const
{
    const QString pattern = u"%"_s + escapedLikeText(text) + u"%"_s;
    // The numbered ?1 uses one bound pattern in three places, so only two values are bound.
    return select(u"WHERE filePath LIKE ?1 ESCAPE '\\' OR toolName LIKE ?1 ESCAPE '\\' OR operation LIKE ?1 ESCAPE '\\' "
                  u"ORDER BY sequenceNum DESC LIMIT ?2"_s,
                  [&](SqliteStatement& s) { s.bindAll(pattern, qint64(limit)); });
}

std::optional<EditSnapshot> AgentEditSnapshotStore::snapshot(const QString& id) const
{
    const QList<EditSnapshot> rows = select(u"WHERE id = ?"_s, [&](SqliteStatement& s) { s.bindAll(id); });
    if (rows.isEmpty())
        return std::nullopt;
    return rows.first();
}

QList<EditSnapshot> AgentEditSnapshotStore::branchSnapshots(const QString& branch) const
{
    if (!m_database)
        return {};
    // Gives the newest 10000 edits at most. Main line rows have a NULL branch, which "=" never
    // matches.
    return select(u"WHERE branch = ? ORDER BY sequenceNum DESC LIMIT 10000"_s,
                  [&](SqliteStatement& s) { s.bindAll(branch); });
}

bool AgentEditSnapshotStore::discardBranch(const QString& branch, const QSet<QString>& keptPaths)
{
    if (!m_database)
        return false;
    awaitQueuedWrites();
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) {
            if (keptPaths.isEmpty()) {
                SqliteStatement remove = db.prepare(u"DELETE FROM edit_snapshots WHERE branch = ?"_s);
                remove.bindAll(branch);
                remove.run();
                return;
            }
            // One transaction: the kept paths' rows are the only ones left.
            SqliteStatement rows = db.prepare(u"SELECT id, filePath FROM edit_snapshots WHERE branch = ?"_s);
            rows.bindAll(branch);
            // The ids are gathered first, so no row is deleted while the select over the same
            // table is still being read.
            QStringList doomed;
            while (rows.step()) {
                if (!keptPaths.contains(rows.text(1)))
                    doomed.append(rows.text(0));
            }
            for (const QString& id : doomed) {
                SqliteStatement remove = db.prepare(u"DELETE FROM edit_snapshots WHERE id = ?"_s);
                remove.bindAll(id);
                remove.run();
            }
        });
        return true;
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to discard branch %s: %s", qUtf8Printable(branch), error.what());
        return false;
    }
}

bool AgentEditSnapshotStore::clearAll()
{
    return deleteRows(u"DELETE FROM edit_snapshots"_s);
}

bool AgentEditSnapshotStore::clearMainLine()
{
    // Needs IS NULL, as a comparison by "=" would match no row; the forks' snapshots stay.
    return deleteRows(u"DELETE FROM edit_snapshots WHERE branch IS NULL"_s);
}

bool AgentEditSnapshotStore::deleteRows(const QString& statement)
{
    if (!m_database)
        return false;
    // Lets snapshots queued earlier land first, so they are deleted too instead of turning up
    // after the clearing.
    awaitQueuedWrites();
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) { db.execute(statement); });
        return true;
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to clear edit snapshots: %s", error.what());
        return false;
    }
}

QList<EditSnapshot> AgentEditSnapshotStore::snapshots(const QString& filePath) const
{
    // Unlike history() this has no limit and ascends, so the first element is the file's oldest
    // kept edit, on whichever branch.
    return select(u"WHERE filePath = ? ORDER BY sequenceNum"_s, [&](SqliteStatement& s) { s.bindAll(filePath); });
}
