#pragma once

#include "core/CancelToken.h"

#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

struct sqlite3;

// The one thread on which the database app runs the SQL of its calls, so
// that a long statement never holds the window; one at a time, in the
// order they came, so a block's calls keep their order. While a statement
// runs under a Running, closing its database or the app interrupts it, as
// does the cancelling of its call's token; a call cancelled while it waits
// its turn never starts.
class DatabaseWorker {
public:
    DatabaseWorker();
    // Interrupts the statement running and waits for the thread.
    ~DatabaseWorker();
    DatabaseWorker(const DatabaseWorker&) = delete;
    DatabaseWorker& operator=(const DatabaseWorker&) = delete;

    // Marks the statement `db` runs for `owner` (a database's pool) on
    // the worker; throws DatabaseError once the worker is stopping.
    class Running {
    public:
        Running(DatabaseWorker& worker, sqlite3* db, const void* owner);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        DatabaseWorker& m_worker;
    };

    // Interrupts the statement running for `owner`, if one does.
    void interrupt(const void* owner);
    // Refuses every job from now on, interrupts the one running and waits.
    void stop();

    // Runs `body` on the worker; the task gives what it returns or throws
    // what it throws (a statement interrupted by a close or by `cancel`:
    // DatabaseError).
    template <class Body>
    QCoro::Task<std::invoke_result_t<Body&>> run(Body body, CancelToken cancel = {})
    {
        using Value = std::invoke_result_t<Body&>;
        // The job outlives the worker should the token be cancelled late.
        const std::shared_ptr<Job> job = std::make_shared<Job>();
        const CancelToken::Registration cancelling = cancel.onCancel([job] { job->cancel(); });
        QFuture<Done<Value>> future = QtConcurrent::run(&m_pool, [this, job, body = std::move(body)]() mutable {
            Done<Value> done;
            try {
                begin(job);
                done.value.emplace(body());
            } catch (...) {
                done.error = translated(std::current_exception());
            }
            end();
            return done;
        });
        Done<Value> done = co_await future;
        if (done.error)
            std::rethrow_exception(done.error);
        Value value = std::move(*done.value);
        co_return value;
    }

private:
    // One call's run: its token reaches the statement running for it.
    struct Job {
        std::mutex lock;
        bool cancelled = false;
        sqlite3* running = nullptr;
        void cancel();
    };

    template <class Value>
    struct Done {
        std::optional<Value> value;
        std::exception_ptr error;
    };

    void begin(std::shared_ptr<Job> job);
    void end();
    std::exception_ptr translated(std::exception_ptr error);

    QThreadPool m_pool;
    std::mutex m_lock;
    bool m_stopping = false;
    bool m_interrupted = false;
    sqlite3* m_running = nullptr;
    const void* m_owner = nullptr;
    std::shared_ptr<Job> m_job;  // the one the worker runs
};
