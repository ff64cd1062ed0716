#pragma once

#include <QFuture>
#include <QPromise>

#include <exception>
#include <mutex>
#include <optional>

// Lets an operation wait for a callback that may fire several times, from
// any thread, and be resumed by the first of them only. The waiter awaits
// future() (co_await with QCoro resumes it on its own thread); resume() and
// resumeThrowing() may be called any number of times from any thread.
// Released before any call, it resumes the waiter with
// OnceResumeContinuation::Cancelled, so no waiter is left hanging.
class OnceResumeContinuation final {
public:
    class Cancelled : public std::exception {
    public:
        const char* what() const noexcept override { return "The operation was cancelled."; }
    };

    OnceResumeContinuation();
    ~OnceResumeContinuation();
    OnceResumeContinuation(const OnceResumeContinuation&) = delete;
    OnceResumeContinuation& operator=(const OnceResumeContinuation&) = delete;

    QFuture<void> future() const { return m_future; }

    void resume();
    void resumeThrowing(std::exception_ptr error);

private:
    std::mutex m_lock;
    std::optional<QPromise<void>> m_cont;
    QFuture<void> m_future;
};
