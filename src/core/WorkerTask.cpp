#include "core/WorkerTask.h"

#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>

// The future is a named local: g++ 12 destroys temporaries of a co_await
// full-expression twice.
QCoro::Task<void> runOnWorker(QThreadPool* pool, std::function<void()> work)
{
    QFuture<std::exception_ptr> operation = QtConcurrent::run(pool, [work = std::move(work)]() -> std::exception_ptr {
        try {
            work();
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    });
    const std::exception_ptr failure = co_await operation;
    if (failure)
        std::rethrow_exception(failure);
}
