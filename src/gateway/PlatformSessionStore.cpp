/*
 * Keeps the link between a platform user and a conversation in SQLite without blocking the
 * caller's thread. Each operation is a coroutine that queues its statement on the store's worker
 * and resumes when the job has run. The jobs use copies of the arguments and of the database
 * pointer, not the store itself. A link has to be saved before a lookup can find it or a touch can
 * refresh it.
 */
#include "gateway/PlatformSessionStore.h"

#include "core/UuidText.h"
#include "core/WorkerTask.h"
#include "storage/AgentDatabase.h"

#include <QDateTime>

using namespace Qt::StringLiterals;

namespace {

QString sessionTimestampNow()
{
    // UTC in whole seconds, so two touches within one second store the same text.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

} // namespace

PlatformSessionStore::PlatformSessionStore(std::shared_ptr<AgentDatabase> database) : m_database(std::move(database))
{
    // A pool otherwise allows about as many threads as there are processor cores, and a lookup
    // could overtake the save queued before it.
    m_worker.setMaxThreadCount(1);
}

PlatformSessionStore::~PlatformSessionStore()
{
    // Blocks the destroying thread until the queued jobs have run, so a save already handed over
    // still reaches the database.
    m_worker.waitForDone();
}

QCoro::Task<std::optional<QUuid>> PlatformSessionStore::lookupConversation(QString platform, QString platformUserID)
{
    std::shared_ptr<AgentDatabase> database = m_database;
    // Shared between the job, which fills it, and the coroutine, which reads it after the await.
    // It stays empty when no row matches.
    auto found = std::make_shared<std::optional<QUuid>>();
    QCoro::Task<void> work = runOnWorker(&m_worker, [database, platform, platformUserID, found] {
        database->dbPool().read([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(
                u"SELECT conversation_id FROM platform_sessions\nWHERE platform = ? AND platform_user_id = ?"_s);
            statement.bindAll(platform, platformUserID);
            if (statement.step())
                *found = parseUuid(statement.text(0));
        });
    });
    co_await work;
    const std::optional<QUuid> result = *found;
    co_return result;
}

QCoro::Task<void> PlatformSessionStore::saveSession(QString platform, QString platformUserID, QUuid conversationID,
                                                    std::optional<QString> userDisplayName)
{
    std::shared_ptr<AgentDatabase> database = m_database;
    QCoro::Task<void> work = runOnWorker(&m_worker, [=] {
        database->dbPool().write([&](SqliteDatabase& db) {
            // ON CONFLICT needs a unique index over exactly these two columns. `excluded` stands
            // for the row that could not be inserted, and created_at is left out of the update so
            // that it survives.
            SqliteStatement statement = db.prepare(
                u"INSERT INTO platform_sessions (platform, platform_user_id, conversation_id, user_display_name, "
                "created_at, last_active)\nVALUES (?, ?, ?, ?, ?, ?)\nON CONFLICT(platform, platform_user_id)\n"
                "DO UPDATE SET conversation_id = excluded.conversation_id,\n"
                "              user_display_name = COALESCE(excluded.user_display_name, "
                "platform_sessions.user_display_name),\n"
                "              last_active = excluded.last_active"_s);
            // Read once, on the worker, so a new row starts with equal created_at and last_active.
            const QString now = sessionTimestampNow();
            statement.bindAll(platform, platformUserID, uuidText(conversationID), userDisplayName, now, now);
            statement.run();
        });
    });
    co_await work;
}

QCoro::Task<void> PlatformSessionStore::touchSession(QString platform, QString platformUserID)
{
    std::shared_ptr<AgentDatabase> database = m_database;
    QCoro::Task<void> work = runOnWorker(&m_worker, [=] {
        database->dbPool().write([&](SqliteDatabase& db) {
            // An unknown user matches no row: nothing is created and the call still succeeds.
            SqliteStatement statement = db.prepare(
                u"UPDATE platform_sessions SET last_active = ? WHERE platform = ? AND platform_user_id = ?"_s);
            statement.bindAll(sessionTimestampNow(), platform, platformUserID);
            statement.run();
        });
    });
    co_await work;
}

QCoro::Task<void> PlatformSessionStore::removeSession(QString platform, QString platformUserID)
{
    std::shared_ptr<AgentDatabase> database = m_database;
    QCoro::Task<void> work = runOnWorker(&m_worker, [=] {
        database->dbPool().write([&](SqliteDatabase& db) {
            // Removing a missing row is no error. A later save inserts a new row with a new
            // created_at.
            SqliteStatement statement =
                db.prepare(u"DELETE FROM platform_sessions WHERE platform = ? AND platform_user_id = ?"_s);
            statement.bindAll(platform, platformUserID);
            statement.run();
        });
    });
    co_await work;
}
