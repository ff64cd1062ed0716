#pragma once

#include <coroutine>
#include <optional>
#include <utility>

// A value handed once to a coroutine that waits for it: a question put
// before the person, answered later from a view. Only the first answer
// counts; an answer given before anyone waits is kept for the waiter.
// Whoever resumes must do it outside the waiter's own call chain (a
// queued call), since the waiter runs on at once. Main thread only.
template <class T>
class OneShotContinuation {
public:
    // False (and no effect) when an answer was already given.
    bool resume(T value)
    {
        if (m_value)
            return false;
        m_value = std::move(value);
        if (const std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
            waiter.resume();
        return true;
    }
    bool isResumed() const { return m_value.has_value(); }

    struct Awaiter {
        OneShotContinuation* continuation;
        bool await_ready() const noexcept { return continuation->m_value.has_value(); }
        void await_suspend(std::coroutine_handle<> waiter) noexcept { continuation->m_waiter = waiter; }
        T await_resume() const { return *continuation->m_value; }
    };
    // co_await continuation.answer()
    Awaiter answer() { return Awaiter{this}; }

private:
    std::optional<T> m_value;
    std::coroutine_handle<> m_waiter;
};
