#include "storage/SqlitePool.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

namespace {

// The reader connections this thread holds, so a nested read reuses its
// outer read's connection instead of waiting for another one.
thread_local std::vector<std::pair<const SqlitePool*, SqliteDatabase*>> t_readLeases;

void inReadTransaction(SqliteDatabase& db, const std::function<void(SqliteDatabase&)>& work)
{
    if (db.inTransaction()) {
        work(db);
        return;
    }
    db.execute(QStringLiteral("BEGIN"));
    try {
        work(db);
    } catch (...) {
        if (db.inTransaction()) {
            try {
                db.execute(QStringLiteral("ROLLBACK"));
            } catch (...) {
            }
        }
        throw;
    }
    db.execute(QStringLiteral("COMMIT"));
}

} // namespace

SqlitePool::SqlitePool(const QString& path, const SqlitePoolOptions& options)
    : m_path(path),
      m_maximumReaders(path.isEmpty() || path == QLatin1String(":memory:") ? 0 : std::max(1, options.maximumReaders)),
      m_busyTimeoutMs(options.busyTimeoutMs),
      m_readerCacheKiB(options.readerCacheKiB),
      m_readerMapBytes(options.readerMapBytes),
      m_configureConnection(options.configureConnection),
      m_vfs(options.vfs)
{
    if (options.readOnly && !isInMemory()) {
        // Open one reader now, so that a file that cannot be read fails here.
        returnReader(takeReader());
        return;
    }
    SqliteOpenOptions writer;
    writer.busyTimeoutMs = m_busyTimeoutMs;
    writer.restrictToOwner = options.restrictFilesToOwner;
    writer.writeAheadLog = options.writeAheadLog;
    writer.foreignKeys = true;
    writer.vfs = m_vfs;
    m_writer = std::make_unique<SqliteDatabase>(path, writer);
    // With the write-ahead log, NORMAL never corrupts the file; a power cut
    // may only lose the last commits. It spares an fsync per transaction.
    if (options.writeAheadLog)
        m_writer->execute(QStringLiteral("PRAGMA synchronous = NORMAL"));
    m_writer->execute(QStringLiteral("PRAGMA cache_size = -%1").arg(options.writerCacheKiB));
    if (m_configureConnection)
        m_configureConnection(*m_writer);
}

SqlitePool::~SqlitePool() = default;

void SqlitePool::runWrite(const Work& work, bool inTransaction)
{
    if (!m_writer)
        throw SqliteError(SQLITE_READONLY, QStringLiteral("%1 is open for reading only").arg(m_path));
    std::lock_guard guard(m_writerLock);
    if (inTransaction)
        m_writer->transaction([&] { work(*m_writer); });
    else
        work(*m_writer);
}

void SqlitePool::runRead(const Work& work) const
{
    for (const auto& [pool, db] : t_readLeases) {
        if (pool == this) {
            work(*db);
            return;
        }
    }
    if (isInMemory()) {
        std::lock_guard guard(m_writerLock);
        inReadTransaction(*m_writer, work);
        return;
    }

    std::unique_ptr<SqliteDatabase> reader = takeReader();
    t_readLeases.emplace_back(this, reader.get());
    struct Release {
        const SqlitePool* pool;
        std::unique_ptr<SqliteDatabase>& reader;
        ~Release()
        {
            t_readLeases.pop_back();
            pool->returnReader(std::move(reader));
        }
    } release{this, reader};
    inReadTransaction(*reader, work);
}

std::unique_ptr<SqliteDatabase> SqlitePool::takeReader() const
{
    std::unique_lock lock(m_readerLock);
    m_readerReturned.wait(lock, [this] { return !m_idleReaders.empty() || m_openReaders < m_maximumReaders; });
    if (!m_idleReaders.empty()) {
        std::unique_ptr<SqliteDatabase> reader = std::move(m_idleReaders.back());
        m_idleReaders.pop_back();
        return reader;
    }
    ++m_openReaders;
    lock.unlock();

    SqliteOpenOptions options;
    options.readOnly = true;
    options.busyTimeoutMs = m_busyTimeoutMs;
    options.foreignKeys = true;
    options.vfs = m_vfs;
    try {
        auto reader = std::make_unique<SqliteDatabase>(m_path, options);
        reader->execute(QStringLiteral("PRAGMA cache_size = -%1").arg(m_readerCacheKiB));
        // Reading a large file through a memory map halves the time of a
        // newest-first scan; only readers map it.
        reader->execute(QStringLiteral("PRAGMA mmap_size = %1").arg(m_readerMapBytes));
        if (m_configureConnection)
            m_configureConnection(*reader);
        return reader;
    } catch (...) {
        lock.lock();
        --m_openReaders;
        m_readerReturned.notify_one();
        throw;
    }
}

void SqlitePool::returnReader(std::unique_ptr<SqliteDatabase> reader) const
{
    // A connection whose read could not be ended would pin an old snapshot
    // for every later read: close it instead of keeping it.
    if (reader->inTransaction()) {
        try {
            reader->execute(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
    }
    {
        std::lock_guard guard(m_readerLock);
        if (reader->inTransaction())
            --m_openReaders;
        else
            m_idleReaders.push_back(std::move(reader));
    }
    m_readerReturned.notify_one();
}
