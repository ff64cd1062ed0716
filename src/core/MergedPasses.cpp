#include "core/MergedPasses.h"

#include <QPointer>
#include <QTimer>

#include <exception>

namespace {

// On a later pass of the event loop, so that a waiter's continuation never
// runs inside the pass that covered it.
void resumeLater(QList<std::coroutine_handle<>> waiters)
{
    if (waiters.isEmpty())
        return;
    QTimer::singleShot(0, [waiters = std::move(waiters)] {
        for (std::coroutine_handle<> waiter : waiters)
            waiter.resume();
    });
}

}  // namespace

struct MergedPasses::NextPass {
    std::shared_ptr<Waiters> waiting;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) const { waiting->append(waiter); }
    void await_resume() const noexcept {}
};

MergedPasses::MergedPasses(Pass pass, QObject* parent) : QObject(parent), m_pass(std::move(pass)) {}

QCoro::Task<void> MergedPasses::request()
{
    if (m_running) {
        // Named: g++ 12 destroys temporaries of a co_await full-expression twice.
        NextPass next{m_waiting};
        co_await next;
        co_return;
    }
    QPointer<MergedPasses> self(this);
    const std::shared_ptr<Waiters> waiting = m_waiting;
    m_running = true;
    std::exception_ptr failure;
    Waiters covered;  // the first pass covers only this request
    while (true) {
        const Pass pass = m_pass;
        try {
            QCoro::Task<void> running = pass();
            co_await running;
        } catch (...) {
            failure = std::current_exception();
        }
        if (self)
            emit passFinished();
        if (!self) {
            // No pass runs any more: nobody may wait for ever.
            resumeLater(covered + std::exchange(*waiting, {}));
            co_return;
        }
        resumeLater(std::exchange(covered, {}));
        if (waiting->isEmpty())
            break;
        covered = std::exchange(*waiting, {});
    }
    m_running = false;
    if (failure)
        std::rethrow_exception(failure);
}
