#pragma once

#include "storage/SqliteDatabase.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

struct SqlitePoolOptions {
    // Read-only connections opened on demand; reads wait when all are busy.
    int maximumReaders = 4;
    // The app and the daemon write the same files: a writer waits this long
    // for the other process's transaction instead of failing at once.
    int busyTimeoutMs = 5000;
    // Page caches: a large batch on the writer must not spill to the log
    // half-way; readers need less.
    int writerCacheKiB = 32 * 1024;
    int readerCacheKiB = 8 * 1024;
    // How much of the file readers map into memory.
    qint64 readerMapBytes = qint64(1) << 30;
    // The app's own files are narrowed to their owner; a file the person
    // keeps elsewhere keeps the mode they gave it.
    bool restrictFilesToOwner = true;
    // The write-ahead log (and synchronous NORMAL, safe only with it). Off
    // for a file another program keeps: it stays in its own journal mode.
    bool writeAheadLog = true;
    // Readers only, no writer: the file is neither created nor written, and
    // a write throws SqliteError (SQLITE_READONLY).
    bool readOnly = false;
    // Runs on every connection once it is open (the writer, each reader),
    // before any work reaches it: an authorizer, limits. A throw fails the
    // open.
    std::function<void(SqliteDatabase&)> configureConnection;
    // The SQLite file layer of every connection; empty: the default one.
    QByteArray vfs;
};

// A shared database file for stores that are used from several threads:
// one writer connection that serialises every write of the process, and a
// few read-only connections that read concurrently and see the last
// committed state. Write-ahead log (synchronous NORMAL), foreign keys on,
// busy time-out set.
//
// Closures receive the connection and must not keep it. A write inside a
// write on the same thread becomes a savepoint of the outer transaction; a
// read inside a read reuses the outer read's connection. An in-memory
// database (":memory:") has no readers: reads then run on the writer.
class SqlitePool {
public:
    // Opens the writer, creating the file (a read-only pool opens its first
    // reader instead, on a file that must exist). Throws SqliteError.
    explicit SqlitePool(const QString& path, const SqlitePoolOptions& options = {});
    ~SqlitePool();
    SqlitePool(const SqlitePool&) = delete;
    SqlitePool& operator=(const SqlitePool&) = delete;

    const QString& path() const { return m_path; }
    bool isInMemory() const { return m_maximumReaders == 0; }
    bool isReadOnly() const { return !m_writer; }

    // Runs `body` in one transaction on the writer: committed when it
    // returns, rolled back when it throws (and the exception passed on).
    template <class Body>
    auto write(Body&& body) -> std::invoke_result_t<Body&, SqliteDatabase&>
    {
        return run(body, [this](const Work& work) { runWrite(work, true); });
    }

    // Runs `body` on the writer outside any transaction, for work that
    // manages its own transactions (migrations).
    template <class Body>
    auto writeWithoutTransaction(Body&& body) -> std::invoke_result_t<Body&, SqliteDatabase&>
    {
        return run(body, [this](const Work& work) { runWrite(work, false); });
    }

    // Runs `body` in one read transaction on a reader connection, so all
    // its statements see the same committed state.
    template <class Body>
    auto read(Body&& body) const -> std::invoke_result_t<Body&, SqliteDatabase&>
    {
        return run(body, [this](const Work& work) { runRead(work); });
    }

private:
    using Work = std::function<void(SqliteDatabase&)>;

    template <class Body, class Runner>
    static auto run(Body& body, Runner&& runner) -> std::invoke_result_t<Body&, SqliteDatabase&>
    {
        using Result = std::invoke_result_t<Body&, SqliteDatabase&>;
        if constexpr (std::is_void_v<Result>) {
            runner([&](SqliteDatabase& db) { body(db); });
        } else {
            std::optional<Result> result;
            runner([&](SqliteDatabase& db) { result.emplace(body(db)); });
            return std::move(*result);
        }
    }

    void runWrite(const Work& work, bool inTransaction);
    void runRead(const Work& work) const;
    std::unique_ptr<SqliteDatabase> takeReader() const;
    void returnReader(std::unique_ptr<SqliteDatabase> reader) const;

    QString m_path;
    int m_maximumReaders;
    int m_busyTimeoutMs;
    int m_readerCacheKiB;
    qint64 m_readerMapBytes;
    std::function<void(SqliteDatabase&)> m_configureConnection;
    QByteArray m_vfs;
    std::unique_ptr<SqliteDatabase> m_writer;
    mutable std::recursive_mutex m_writerLock;

    mutable std::mutex m_readerLock;
    mutable std::condition_variable m_readerReturned;
    mutable std::vector<std::unique_ptr<SqliteDatabase>> m_idleReaders;
    mutable int m_openReaders = 0;
};
