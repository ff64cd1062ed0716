#include "storage/AgentEventStore.h"

#include "storage/PrivacyRegistry.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"

#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

namespace {

// Chooses the index that leads a newest-first read filtered by type. The
// table has one index on `type` and one on `timestamp`, none on both.
// Walking the timestamp index from the newest end visits about
// limit × rows / matches rows and is cheap for common types; reading every
// match through the type index and sorting visits `matches` rows, each
// dearer, and is cheap for rare types. SQLite's planner always takes the
// type index and sorts, which costs a second on a million rows, so we count
// the matches up to the point where the two costs meet and decide.
bool readsThroughTypeIndex(SqliteDatabase& db, AgentEventType type, int limit)
{
    SqliteStatement size = db.prepare(QStringLiteral("SELECT COALESCE(MAX(rowid), 0) FROM events"));
    const qint64 rows = size.step() ? size.int64(0) : 0;
    const qint64 crossover = std::max<qint64>(64, qint64(std::sqrt(double(limit) * double(rows) / 8.0)));

    SqliteStatement matches = db.prepare(
        QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM events INDEXED BY idx_events_type WHERE type = ? LIMIT ?)"));
    matches.bindAll(toString(type), crossover);
    return matches.step() && matches.int64(0) < crossover;
}

} // namespace

AgentEventStore::AgentEventStore(std::shared_ptr<AgentDatabase> db, PrivacyRegistry& privacy, QObject* parent)
    : QObject(parent), m_db(std::move(db)), m_privacy(privacy)
{
    qRegisterMetaType<AgentEvent>();
}

AgentEventStore::AgentEventStore(std::shared_ptr<AgentDatabase> db, QObject* parent)
    : AgentEventStore(std::move(db), PrivacyRegistry::shared(), parent)
{
}

void AgentEventStore::log(const AgentEvent& event)
{
    // Private conversations leave no trace on disk, nor in live panels.
    if (event.conversationID) {
        const std::optional<QUuid> conversation = parseUuid(*event.conversationID);
        if (conversation && m_privacy.isPrivate(conversation))
            return;
    }
    try {
        m_db->dbPool().write([&](SqliteDatabase& db) { insertEvent(db, event); });
    } catch (const std::exception& error) {
        reportDroppedEvent(error.what());
        return;
    } catch (...) {
        reportDroppedEvent("unknown error");
        return;
    }
    if (const qint64 dropped = m_droppedEvents.exchange(0); dropped > 0)
        qCInfo(lcStorage, "AgentEventStore: events are stored again; %lld were dropped", dropped);
    emit eventPublisher(event);
}

QCoro::Task<bool> AgentEventStore::forgetConversation(QUuid conversationID)
{
    QFuture<bool> forgetting = QtConcurrent::run([db = m_db, id = uuidText(conversationID)] {
        try {
            db->dbPool().write([&](SqliteDatabase& database) {
                SqliteStatement clear = database.prepare(QStringLiteral(
                    "UPDATE events SET metadata = NULL, conversationID = NULL, messageID = NULL WHERE conversationID = ?"));
                clear.bindAll(id);
                clear.step();
            });
            return true;
        } catch (const std::exception& error) {
            qCWarning(lcStorage, "AgentEventStore: a deleted conversation's events keep their texts: %s", error.what());
            return false;
        }
    });
    const bool forgotten = co_await forgetting;
    co_return forgotten;
}

void AgentEventStore::reportDroppedEvent(const char* reason)
{
    // A full disk fails every event in a row: one line for the run of them.
    if (m_droppedEvents.fetch_add(1) == 0)
        qCWarning(lcStorage, "AgentEventStore: events cannot be stored and are dropped until writes work again: %s",
                  reason);
}

void AgentEventStore::insertEvents(SqliteDatabase& db, const QList<AgentEvent>& events)
{
    SqliteStatement insert = db.prepareCached(AgentEvent::insertStatement());
    for (const AgentEvent& event : events) {
        event.bindRow(insert);
        insert.run();
        insert.reset();
    }
}

QList<AgentEvent> AgentEventStore::query(std::optional<AgentEventType> type, std::optional<EventLogLevel> level,
                                         std::optional<QDateTime> since, int limit) const
{
    try {
        return m_db->dbPool().read(
            [&](SqliteDatabase& db) { return selectEvents(db, type, level, since, limit); });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to query events: %s", error.what());
        return {};
    }
}

QList<AgentEvent> AgentEventStore::selectEvents(SqliteDatabase& db, std::optional<AgentEventType> type,
                                                std::optional<EventLogLevel> level, std::optional<QDateTime> since,
                                                int limit)
{
    QList<AgentEvent> events;
    if (limit <= 0)
        return events;
    try {
        const bool byType = type && readsThroughTypeIndex(db, *type, limit);
        QStringList conditions;
        if (type)
            conditions << QStringLiteral("type = ?");
        if (level)
            conditions << QStringLiteral("level = ?");
        if (since)
            conditions << QStringLiteral("timestamp >= ?");
        QString sql = QStringLiteral("SELECT ") + AgentEvent::columnList() + QStringLiteral(" FROM events INDEXED BY ")
                      + (byType ? QStringLiteral("idx_events_type") : QStringLiteral("idx_events_timestamp"));
        if (!conditions.isEmpty())
            sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
        sql += QStringLiteral(" ORDER BY timestamp DESC");

        SqliteStatement select = db.prepare(sql);
        int parameter = 0;
        if (type)
            select.bind(++parameter, toString(*type));
        if (level)
            select.bind(++parameter, toString(*level));
        if (since)
            select.bind(++parameter, sqlDateText(*since));

        // No LIMIT in the SQL: rows that cannot be read (a type written by a
        // newer build, say) are skipped and do not count.
        int skipped = 0;
        QString firstProblem;
        while (events.size() < limit && select.step()) {
            try {
                events.append(AgentEvent::fromRow(select));
            } catch (const AgentEventError& error) {
                if (skipped++ == 0)
                    firstProblem = error.message();
            }
        }
        if (skipped > 0) {
            qCWarning(lcStorage, "AgentEventStore: skipped %d event rows that cannot be read (first: %s)", skipped,
                      qUtf8Printable(firstProblem));
        }
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to query events: %s", error.what());
        events.clear();
    }
    return events;
}

QHash<QString, ToolCallStats> AgentEventStore::toolStats(const QDateTime& since) const
{
    static const QString statement = QStringList{
        QStringLiteral("SELECT toolName,"),
        QStringLiteral("       COUNT(*) as callCount,"),
        QStringLiteral("       SUM(CASE WHEN outputStatus = 1 THEN 1 ELSE 0 END) as successCount,"),
        QStringLiteral("       AVG(durationMs) as avgDuration,"),
        QStringLiteral("       SUM(COALESCE(tokensUsed, 0)) as totalTokens,"),
        QStringLiteral("       SUM(COALESCE(cost, 0)) as totalCost"),
        QStringLiteral("FROM events INDEXED BY idx_events_timestamp"),
        QStringLiteral("WHERE type = 'toolCall' AND timestamp >= ? AND toolName IS NOT NULL"),
        QStringLiteral("GROUP BY toolName"),
    }.join(QLatin1Char('\n'));

    try {
        return m_db->dbPool().read([&](SqliteDatabase& db) {
            QHash<QString, ToolCallStats> stats;
            SqliteStatement select = db.prepare(statement);
            select.bind(1, sqlDateText(since));
            while (select.step()) {
                ToolCallStats tool;
                tool.callCount = select.int64(1);
                tool.successCount = select.int64(2);
                // A tool whose calls carry no duration averages nothing: 0.
                tool.avgDurationMs = select.isNull(3) ? 0.0 : select.real(3);
                tool.totalTokens = select.int64(4);
                tool.totalCost = select.real(5);
                stats.insert(select.text(0), tool);
            }
            return stats;
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to compute tool stats: %s", error.what());
        return {};
    }
}
