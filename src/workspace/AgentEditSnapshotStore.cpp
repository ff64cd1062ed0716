#include "workspace/AgentEditSnapshotStore.h"

#include "storage/PrivacyRegistry.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqlitePool.h"

using namespace Qt::StringLiterals;

AgentEditSnapshotStore::AgentEditSnapshotStore(std::shared_ptr<AgentDatabase> database, const PrivacyRegistry& privacy)
    : m_database(std::move(database)), m_privacy(privacy)
{
}

qint64 AgentEditSnapshotStore::nextSequenceNum()
{
    try {
        return m_database->dbPool().read([](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(u"SELECT COALESCE(MAX(sequenceNum), 0) + 1 FROM edit_snapshots"_s);
            return statement.step() ? statement.int64(0) : qint64(1);
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to read edit snapshot sequence: %s", error.what());
        return 1;
    }
}

void AgentEditSnapshotStore::record(const EditSnapshot& snapshot)
{
    if (m_privacy.isPrivate(parseUuid(snapshot.conversationID)))
        return;
    try {
        m_database->dbPool().write([&](SqliteDatabase& db) {
            SqliteStatement insert = db.prepareCached(
                u"INSERT INTO edit_snapshots (id, filePath, operation, toolName, appID, contentBefore, contentAfter, "
                u"metadata, timestamp, conversationID, sequenceNum, branch) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s);
            insert.bindAll(snapshot.id, snapshot.filePath, snapshot.operation, snapshot.toolName, snapshot.appID,
                           snapshot.contentBefore, snapshot.contentAfter, snapshot.metadata, sqlDateText(snapshot.timestamp),
                           snapshot.conversationID, snapshot.sequenceNum, snapshot.branch);
            insert.run();
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to record edit snapshot: %s", error.what());
    }
}

QList<EditSnapshot> AgentEditSnapshotStore::snapshots(const QString& filePath) const
{
    try {
        return m_database->dbPool().read([&](SqliteDatabase& db) {
            SqliteStatement select = db.prepare(
                u"SELECT id, filePath, operation, toolName, appID, contentBefore, contentAfter, metadata, timestamp, "
                u"conversationID, sequenceNum, branch FROM edit_snapshots WHERE filePath = ? ORDER BY sequenceNum"_s);
            select.bindAll(filePath);
            QList<EditSnapshot> rows;
            while (select.step()) {
                EditSnapshot row;
                row.id = select.text(0);
                row.filePath = select.text(1);
                row.operation = select.text(2);
                row.toolName = select.text(3);
                row.appID = select.text(4);
                row.contentBefore = select.optionalText(5);
                row.contentAfter = select.optionalText(6);
                row.metadata = select.text(7);
                row.timestamp = parseSqlDateText(select.text(8)).value_or(QDateTime());
                row.conversationID = select.text(9);
                row.sequenceNum = select.int64(10);
                row.branch = select.optionalText(11);
                rows.append(std::move(row));
            }
            return rows;
        });
    } catch (const std::exception& error) {
        qCWarning(lcStorage, "Failed to read edit snapshots: %s", error.what());
        return {};
    }
}
