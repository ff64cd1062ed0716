#include "vm/apps/database/DatabaseWorker.h"

#include "storage/SqliteDatabase.h"
#include "vm/apps/database/VMDatabaseApp.h"

#include <sqlite3.h>

using namespace Qt::StringLiterals;

namespace {

DatabaseError stoppedError()
{
    return DatabaseError(DatabaseErrorCode::refused,
                         u"Stopped: the database was closed while the statement ran."_s);
}

}  // namespace

DatabaseWorker::DatabaseWorker()
{
    m_pool.setMaxThreadCount(1);
}

DatabaseWorker::~DatabaseWorker()
{
    stop();
}

DatabaseWorker::Running::Running(DatabaseWorker& worker, sqlite3* db, const void* owner) : m_worker(worker)
{
    const std::lock_guard lock(worker.m_lock);
    if (worker.m_stopping)
        throw stoppedError();
    worker.m_running = db;
    worker.m_owner = owner;
}

DatabaseWorker::Running::~Running()
{
    const std::lock_guard lock(m_worker.m_lock);
    m_worker.m_running = nullptr;
    m_worker.m_owner = nullptr;
}

void DatabaseWorker::interrupt(const void* owner)
{
    const std::lock_guard lock(m_lock);
    if (!m_running || (owner && owner != m_owner))
        return;
    m_interrupted = true;
    sqlite3_interrupt(m_running);
}

void DatabaseWorker::stop()
{
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    interrupt(nullptr);
    m_pool.waitForDone();
}

void DatabaseWorker::begin()
{
    const std::lock_guard lock(m_lock);
    m_interrupted = false;
    if (m_stopping)
        throw stoppedError();
}

std::exception_ptr DatabaseWorker::translated(std::exception_ptr error)
{
    const std::lock_guard lock(m_lock);
    if (!m_interrupted)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const SqliteError& sqlite) {
        if (sqlite.code() == SQLITE_INTERRUPT)
            return std::make_exception_ptr(stoppedError());
    } catch (...) {
    }
    return error;
}
