#include "core/WorkerTask.h"

#include <QFuture>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <coroutine>
#include <exception>

namespace {

// Resumes the awaiting coroutine through its thread's event loop, even when
// the work is already done by the time it is awaited: the caller never goes
// on inside its own call (a view's click handler, a model being rebuilt)
// however the worker and the caller's thread happen to be scheduled.
struct WorkDone {
    QFuture<std::exception_ptr> future;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        auto* watcher = new QFutureWatcher<std::exception_ptr>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, [watcher, waiter] {
            watcher->deleteLater();
            waiter.resume();
        });
        watcher->setFuture(future);
    }
    std::exception_ptr await_resume() const { return future.result(); }
};

} // namespace

// The awaitable is a named local: g++ 12 destroys temporaries of a co_await
// full-expression twice.
QCoro::Task<void> runOnWorker(QThreadPool* pool, std::function<void()> work)
{
    WorkDone done{QtConcurrent::run(pool, [work = std::move(work)]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    })};
    const std::exception_ptr failure = co_await done;
    if (failure)
        std::rethrow_exception(failure);
}
