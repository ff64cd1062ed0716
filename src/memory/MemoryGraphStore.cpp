/*
 * Reads and writes memories, entities and edges as SQL over the database's pool, turning rows into
 * records and skipping those that do not decode. Each method hands one lambda to the pool, and
 * steps that belong together, such as a lookup and the change based on it, stay inside that
 * lambda. Name searches build their LIKE patterns in one helper, and whole-name searches compare
 * normalised keys on top of it. Statements are taken from a cache of prepared ones, so values are
 * bound and not written into the SQL.
 */
#include "memory/MemoryGraphStore.h"

#include "core/Logging.h"
#include "storage/AgentDatabase.h"
#include "storage/SqlitePool.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// UTC, so a stamp does not depend on the time zone of the machine.
QString graphNowText()
{
    return sqlDateText(QDateTime::currentDateTimeUtc());
}

// "%name%" with "%" and "_" of the name matching only themselves.
QString entityLikePattern(const QString& name)
{
    QString escaped = name;
    // The backslash must be doubled first; done last, it would also double the ones put before "%"
    // and "_". "50%_a" becomes "%50\%\_a%". The queries that use the pattern need ESCAPE '\' for
    // this to hold.
    escaped.replace(u'\\', u"\\\\"_s);
    escaped.replace(u'%', u"\\%"_s);
    escaped.replace(u'_', u"\\_"_s);
    return u'%' + escaped + u'%';
}

// The decoder returns no record and fills in the problem when a row is bad. Since such rows are
// left out after the query ran, a query with a LIMIT can return fewer records than the limit
// although more good rows exist.
template <class Record, class Decode>
QList<Record> decodedMemoryRows(SqliteStatement& statement, Decode decode, const char* table)
{
    QList<Record> records;
    while (statement.step()) {
        QString problem;
        if (std::optional<Record> record = decode(statement, &problem)) {
            records.append(std::move(*record));
        } else {
            qCWarning(lcStorage, "MemoryGraphStore: skipped a row of %s that does not decode: %s", table,
                      qUtf8Printable(problem));
        }
    }
    return records;
}

} // namespace

MemoryGraphStore::MemoryGraphStore(std::shared_ptr<AgentDatabase> database) : m_database(std::move(database)) {}

SqlitePool& MemoryGraphStore::pool() const
{
    return m_database->dbPool();
}

void MemoryGraphStore::saveMemory(const MemoryRecord& record)
{
    pool().write([&](SqliteDatabase& db) {
        // The insert runs only when the update reports that it changed nothing, and both share one
        // write so that they act on the same state.
        if (!updateMemory(db, record))
            insertMemory(db, record);
    });
}

std::optional<MemoryRecord> MemoryGraphStore::fetchMemory(const QString& id) const
{
    return pool().read([&](SqliteDatabase& db) -> std::optional<MemoryRecord> {
        SqliteStatement statement = db.prepareCached(u"SELECT * FROM memories WHERE id = ?"_s);
        statement.bindAll(id);
        const QList<MemoryRecord> rows = decodedMemoryRows<MemoryRecord>(statement, &memoryRecordFromRow, "memories");
        // A stored row that does not decode looks the same to the caller as an unknown id; the log
        // tells them apart.
        if (rows.isEmpty())
            return std::nullopt;
        return rows.first();
    });
}

QList<MemoryRecord> MemoryGraphStore::recentMemories(std::optional<MemoryType> type, int limit) const
{
    return pool().read([&](SqliteDatabase& db) {
        // The two forms differ in their number of placeholders, so the binding below must branch
        // on the same condition. SQLite takes a negative limit as no limit.
        SqliteStatement statement = type
            ? db.prepareCached(u"SELECT * FROM memories WHERE type = ? ORDER BY lastAccessed DESC LIMIT ?"_s)
            : db.prepareCached(u"SELECT * FROM memories ORDER BY lastAccessed DESC LIMIT ?"_s);
        if (type)
            statement.bindAll(toString(*type), qint64(limit));
        else
            statement.bindAll(qint64(limit));
        return decodedMemoryRows<MemoryRecord>(statement, &memoryRecordFromRow, "memories");
    });
}

void MemoryGraphStore::touchMemory(const QString& id)
{
    pool().write([&](SqliteDatabase& db) {
        SqliteStatement statement =
            db.prepareCached(u"UPDATE memories SET lastAccessed = ?, accessCount = accessCount + 1 WHERE id = ?"_s);
        // The count is raised inside SQL, so no value read earlier can overwrite a newer one.
        statement.bindAll(graphNowText(), id);
        statement.run();
    });
}

void MemoryGraphStore::saveEntity(const GraphEntity& entity)
{
    pool().write([&](SqliteDatabase& db) {
        if (!updateEntity(db, entity))
            insertEntity(db, entity);
    });
}

QList<GraphEntity> MemoryGraphStore::findEntities(const QString& name, std::optional<EntityType> type) const
{
    return pool().read([&](SqliteDatabase& db) {
        // There is no ORDER BY, so with more than 20 matches it is up to SQLite which ones come
        // back. An empty name gives the pattern "%%", which fits any name.
        SqliteStatement statement = type
            ? db.prepareCached(u"SELECT * FROM entities WHERE name LIKE ? ESCAPE '\\' AND type = ? LIMIT 20"_s)
            : db.prepareCached(u"SELECT * FROM entities WHERE name LIKE ? ESCAPE '\\' LIMIT 20"_s);
        if (type)
            statement.bindAll(entityLikePattern(name), toString(*type));
        else
            statement.bindAll(entityLikePattern(name));
        return decodedMemoryRows<GraphEntity>(statement, &graphEntityFromRow, "entities");
    });
}

QList<GraphEntity> MemoryGraphStore::findEntitiesNamed(const QString& name, std::optional<EntityType> type) const
{
    const QString key = normalizedEntityName(name);
    // A name of nothing but white space and punctuation has no key. Going on would match stored
    // names that also reduce to nothing.
    if (key.isEmpty())
        return {};
    // The index narrows by the name's letters in any ASCII case; the
    // normalised comparison then keeps whole-name matches only, so "Ann"
    // never lands on "Annabel".
    return pool().read([&](SqliteDatabase& db) {
        // No LIMIT here: it would count names that merely contain the text, and these could crowd
        // out the whole-name matches filtered below.
        SqliteStatement statement = type
            ? db.prepareCached(u"SELECT * FROM entities WHERE type = ? AND name LIKE ? ESCAPE '\\'"_s)
            : db.prepareCached(u"SELECT * FROM entities WHERE name LIKE ? ESCAPE '\\'"_s);
        // The pattern keeps the punctuation of the name as given. A search for "Berlin," therefore
        // misses a stored "Berlin" in this pass and finds it in the second one.
        const QString pattern = entityLikePattern(name.trimmed());
        if (type)
            statement.bindAll(toString(*type), pattern);
        else
            statement.bindAll(pattern);
        QList<GraphEntity> matches;
        for (GraphEntity& entity : decodedMemoryRows<GraphEntity>(statement, &graphEntityFromRow, "entities")) {
            if (normalizedEntityName(entity.name) == key && matches.size() < 20)
                matches.append(std::move(entity));
        }
        // Exact spellings win. With "Cafe" and "Café" both stored, a search for "Cafe" returns the
        // first alone; with just "Café" stored, the pass below finds it. That pass decodes all
        // rows of the type, or of the table without one, so its cost grows with the data.
        if (!matches.isEmpty())
            return matches;
        // A stored name that differs by accents or inner spacing is missed
        // by LIKE; look at the type's names as a whole.
        SqliteStatement all = type ? db.prepareCached(u"SELECT * FROM entities WHERE type = ?"_s)
                                   : db.prepareCached(u"SELECT * FROM entities"_s);
        if (type)
            all.bindAll(toString(*type));
        for (GraphEntity& entity : decodedMemoryRows<GraphEntity>(all, &graphEntityFromRow, "entities")) {
            if (normalizedEntityName(entity.name) == key && matches.size() < 20)
                matches.append(std::move(entity));
        }
        return matches;
    });
}

QString MemoryGraphStore::normalizedEntityName(const QString& name)
{
    // Traced for " “Café   Nord”, ": the accent is split off and dropped, the spaces shrink to
    // one, giving "“Cafe Nord”,", then the ends are stripped and the case folded, giving "cafe
    // nord". Symbols such as "+" are not punctuation, so "C++" becomes "c++".
    const QString decomposed = name.normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    bool pendingSpace = false;
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing)
            continue;
        if (c.isSpace()) {
            // A space is remembered and written before the next character. Leading white space is
            // thus dropped because nothing has been written yet, and trailing white space because
            // nothing follows.
            pendingSpace = !folded.isEmpty();
            continue;
        }
        if (pendingSpace) {
            folded.append(u' ');
            pendingSpace = false;
        }
        folded.append(c);
    }
    // Punctuation around the name ("Berlin," or "“Atlas”") is not part of it.
    qsizetype start = 0;
    qsizetype end = folded.size();
    while (start < end && folded.at(start).isPunct())
        ++start;
    while (end > start && folded.at(end - 1).isPunct())
        --end;
    // Trimmed again since removing punctuation can bare a space, as in "(Atlas )".
    return folded.mid(start, end - start).toCaseFolded().trimmed();
}

void MemoryGraphStore::touchEntity(const QString& id, const std::optional<QHash<QString, QString>>& attributes)
{
    pool().write([&](SqliteDatabase& db) {
        const QString now = graphNowText();
        SqliteStatement touch = db.prepareCached(u"UPDATE entities SET lastAccessed = ?, lastUpdated = ? WHERE id = ?"_s);
        touch.bindAll(now, now, id);
        touch.run();
        if (!attributes)
            return;
        SqliteStatement select = db.prepareCached(u"SELECT attributes FROM entities WHERE id = ?"_s);
        select.bindAll(id);
        // With an unknown id the update above changed no row and there is nothing to merge into.
        if (!select.step())
            return;
        // The merge starts from the stored object only if all its values are strings. Missing,
        // unreadable or mixed content counts as empty and is replaced by the new attributes.
        QJsonObject merged;
        if (const std::optional<QString> stored = select.optionalText(0)) {
            const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8());
            const QJsonObject object = document.object();
            const bool allTexts = document.isObject()
                && std::all_of(object.begin(), object.end(), [](const auto& value) { return value.isString(); });
            if (allTexts)
                merged = object;
        }
        // Ends the select, which still stands on its row, before the same row is written. The
        // stored text was copied out above.
        select.reset();
        // Stored {"role":"cook","city":"Rome"} with a new role "chef" becomes
        // {"role":"chef","city":"Rome"}. Keys that are not passed in stay, so this call cannot
        // remove one.
        for (auto it = attributes->cbegin(); it != attributes->cend(); ++it)
            merged.insert(it.key(), it.value());
        SqliteStatement update = db.prepareCached(u"UPDATE entities SET attributes = ? WHERE id = ?"_s);
        update.bindAll(QString::fromUtf8(QJsonDocument(merged).toJson(QJsonDocument::Compact)), id);
        update.run();
    });
}

void MemoryGraphStore::reinforceEdge(const QString& from, const QString& to, EdgeType type, double strength)
{
    pool().write([&](SqliteDatabase& db) {
        // The direction and the type are part of an edge's identity: A to B and B to A are two
        // edges, as are two types between the same pair.
        SqliteStatement select = db.prepareCached(
            u"SELECT * FROM edges WHERE fromEntityID = ? AND toEntityID = ? AND type = ? LIMIT 1"_s);
        select.bindAll(from, to, toString(type));
        std::optional<GraphEdge> existing;
        if (select.step()) {
            QString problem;
            existing = graphEdgeFromRow(select, &problem);
            if (!existing)
                qCWarning(lcStorage, "MemoryGraphStore: an edge row does not decode: %s", qUtf8Printable(problem));
        }
        // The row has to be decoded before this, as the reset gives it up.
        select.reset();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (!existing) {
            // The given strength counts only here; for an existing edge it is ignored.
            insertEdge(db, GraphEdge{newMemoryID(), from, to, type, strength, 1.0, now, now});
            return;
        }
        // An edge created with 0.8 goes to 0.9, then 1.0, and stays there.
        existing->strength = std::min(existing->strength + 0.1, 1.0);
        existing->lastReinforced = now;
        updateEdge(db, *existing);
    });
}

QList<TraversalResult> MemoryGraphStore::traverse(const QString& from, int maxDepth, double minStrength) const
{
    // Strength is multiplied along the path: edges of 0.8 and 0.5 reach their end at depth 2 with
    // 0.4, kept if minStrength is at most 0.4. UNION ALL does not remember visited entities, so a
    // walk may go back and forth over an edge; the depth bound is what surely ends it. DISTINCT
    // covers depth and strength too, so an entity reached by different paths can appear more than
    // once.
    static const QString sql = uR"(WITH RECURSIVE reachable(entityID, depth, pathStrength) AS (
    -- Base: starting entity
    SELECT ?, 0, 1.0

    UNION ALL

    -- Recursive: follow outgoing edges
    SELECT e.toEntityID, r.depth + 1, r.pathStrength * e.strength
    FROM reachable r
    JOIN edges e ON e.fromEntityID = r.entityID
    WHERE r.depth < ?
      AND r.pathStrength * e.strength >= ?

    UNION ALL

    -- Also follow incoming edges (graph is bidirectional for traversal)
    SELECT e.fromEntityID, r.depth + 1, r.pathStrength * e.strength
    FROM reachable r
    JOIN edges e ON e.toEntityID = r.entityID
    WHERE r.depth < ?
      AND r.pathStrength * e.strength >= ?
)
SELECT DISTINCT ent.*, r.depth, r.pathStrength
FROM reachable r
JOIN entities ent ON ent.id = r.entityID
WHERE r.entityID != ?
ORDER BY r.pathStrength DESC
LIMIT 50)"_s;
    return pool().read([&](SqliteDatabase& db) {
        SqliteStatement statement = db.prepareCached(sql);
        // Follows the six placeholders in order: start, then depth and strength for the outgoing
        // step, the same for the incoming step, and the start to leave out.
        statement.bindAll(from, qint64(maxDepth), minStrength, qint64(maxDepth), minStrength, from);
        // Depth and strength come after ent.*, so counting from the end stays right when the
        // entities table gains columns.
        const int depthColumn = statement.columnCount() - 2;
        QList<TraversalResult> results;
        while (statement.step()) {
            QString problem;
            std::optional<GraphEntity> entity = graphEntityFromRow(statement, &problem);
            if (!entity) {
                qCWarning(lcStorage, "MemoryGraphStore: skipped a row of entities that does not decode: %s",
                          qUtf8Printable(problem));
                continue;
            }
            results.append(TraversalResult{std::move(*entity), int(statement.int64(depthColumn)),
                                           statement.real(depthColumn + 1)});
        }
        return results;
    });
}

QList<MemoryRecord> MemoryGraphStore::memoriesMentioning(const QString& name, int limit) const
{
    return pool().read([&](SqliteDatabase& db) {
        SqliteStatement statement = db.prepareCached(
            u"SELECT * FROM memories WHERE content LIKE ? ESCAPE '\\' ORDER BY lastAccessed DESC LIMIT ?"_s);
        // A plain substring test, so "Ann" also finds a memory about "Annabel"; callers that need
        // more must compare the content themselves.
        statement.bindAll(entityLikePattern(name), qint64(limit));
        return decodedMemoryRows<MemoryRecord>(statement, &memoryRecordFromRow, "memories");
    });
}
