/*
 * Runs jobs one at a time on a single thread and turns an interrupted statement into an error that
 * says why. begin makes a job the current one, a Running inside the job publishes its connection,
 * and translated and end finish it. Other threads reach that connection through interrupt, stop or
 * Job::cancel. Where both locks are needed, the worker's is taken before the job's; cancel takes
 * only the job's, so the two cannot deadlock.
 */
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

DatabaseError cancelledError()
{
    return DatabaseError(DatabaseErrorCode::refused, u"Stopped: the call was cancelled."_s);
}

}  // namespace

void DatabaseWorker::Job::cancel()
{
    const std::lock_guard guard(lock);
    cancelled = true;
    // With no statement running yet there is nothing to interrupt; the flag alone then makes begin
    // or Running throw.
    if (running)
        sqlite3_interrupt(running);
}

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
    if (const std::shared_ptr<Job>& job = worker.m_job) {
        const std::lock_guard guard(job->lock);
        if (job->cancelled)
            throw cancelledError();
        job->running = db;
    }
    worker.m_running = db;
    worker.m_owner = owner;
}

DatabaseWorker::Running::~Running()
{
    const std::lock_guard lock(m_worker.m_lock);
    if (const std::shared_ptr<Job>& job = m_worker.m_job) {
        const std::lock_guard guard(job->lock);
        // Cleared under the job's lock, so that a later cancel does not interrupt a connection the
        // job no longer uses.
        job->running = nullptr;
    }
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
    // m_stopping is set before this, so a job that has not reached its statement yet is refused by
    // begin or Running.
    interrupt(nullptr);
    m_pool.waitForDone();
}

void DatabaseWorker::begin(std::shared_ptr<Job> job)
{
    const std::lock_guard lock(m_lock);
    m_interrupted = false;
    m_job = std::move(job);
    if (m_stopping)
        throw stoppedError();
    const std::lock_guard guard(m_job->lock);
    if (m_job->cancelled)
        throw cancelledError();
}

void DatabaseWorker::end()
{
    const std::lock_guard lock(m_lock);
    m_job.reset();
}

std::exception_ptr DatabaseWorker::translated(std::exception_ptr error)
{
    const std::lock_guard lock(m_lock);
    bool cancelled = false;
    if (m_job) {
        const std::lock_guard guard(m_job->lock);
        cancelled = m_job->cancelled;
    }
    if (!m_interrupted && !cancelled)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const SqliteError& sqlite) {
        // The low byte is SQLite's primary result code. Other errors pass through unchanged, even
        // when the job was cancelled.
        if ((sqlite.code() & 0xff) == SQLITE_INTERRUPT)
            return std::make_exception_ptr(m_interrupted ? stoppedError() : cancelledError());
    } catch (...) {
    }
    return error;
}
