#pragma once

#include <QMetaObject>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// The meeting point of a race: several parties (an operation, a timer, a
// cancellation) may each settle it with a value or an error; the first one
// wins and the rest are ignored. One coroutine awaits it and is resumed on
// the thread that made the object, through its event loop, never inside the
// party that settled it. Settling is thread-safe.
//
// Held by shared_ptr: every party keeps it alive for as long as it may
// still settle it. The waiter calls take() once it has been resumed.
template <class T>
class FirstOutcome {
public:
    FirstOutcome() : m_context(new QObject) {}
    ~FirstOutcome()
    {
        if (m_context)
            m_context->deleteLater();
    }
    FirstOutcome(const FirstOutcome&) = delete;
    FirstOutcome& operator=(const FirstOutcome&) = delete;

    bool setValue(T value)
    {
        return settle([&] { m_value.emplace(std::move(value)); });
    }
    bool setError(std::exception_ptr error)
    {
        return settle([&] { m_error = std::move(error); });
    }

    bool isSettled() const
    {
        std::lock_guard guard(m_mutex);
        return m_settled;
    }

    // The value, or the error rethrown.
    T take()
    {
        std::optional<T> value;
        std::exception_ptr error;
        {
            std::lock_guard guard(m_mutex);
            value = std::move(m_value);
            error = m_error;
        }
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }

    auto operator co_await()
    {
        struct Awaiter {
            FirstOutcome& outcome;
            bool await_ready() const { return outcome.isSettled(); }
            bool await_suspend(std::coroutine_handle<> waiter)
            {
                std::lock_guard guard(outcome.m_mutex);
                if (outcome.m_settled)
                    return false;
                outcome.m_waiter = waiter;
                return true;
            }
            void await_resume() const {}
        };
        return Awaiter{*this};
    }

private:
    template <class Store>
    bool settle(Store&& store)
    {
        std::lock_guard guard(m_mutex);
        if (m_settled)
            return false;
        store();
        m_settled = true;
        if (std::coroutine_handle<> waiter = std::exchange(m_waiter, {}))
            QMetaObject::invokeMethod(m_context, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        return true;
    }

    mutable std::mutex m_mutex;
    bool m_settled = false;
    std::optional<T> m_value;
    std::exception_ptr m_error;
    std::coroutine_handle<> m_waiter;
    // Lives on the waiter's thread; deleted through its event loop, never
    // inside the call that resumes the waiter (which it delivers).
    QObject* m_context;
};

// A single-shot timer for any length of time, QTimer's 24-day interval
// limit included: it re-arms until the deadline has passed. Lives on the
// thread that made it; destroying it stops it.
class DeadlineTimer {
public:
    // Longer durations are cut to this (a hundred years): the clock's range
    // ends not far beyond.
    static constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);

    DeadlineTimer(std::chrono::nanoseconds duration, std::function<void()> fire)
        : m_deadline(std::chrono::steady_clock::now()
                     + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::min(duration, kLongest))),
          m_fire(std::move(fire))
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] {
            if (std::chrono::steady_clock::now() >= m_deadline)
                m_fire();
            else
                arm();
        });
        // Even a zero duration fires from the event loop, so the code that
        // made the timer always runs on first.
        arm();
    }
    DeadlineTimer(const DeadlineTimer&) = delete;
    DeadlineTimer& operator=(const DeadlineTimer&) = delete;

private:
    void arm()
    {
        using namespace std::chrono;
        constexpr milliseconds longest{24LL * 24 * 3600 * 1000};
        const auto remaining = std::max(m_deadline - steady_clock::now(), steady_clock::duration::zero());
        m_timer.start(std::min(ceil<milliseconds>(remaining), longest));
    }

    std::chrono::steady_clock::time_point m_deadline;
    std::function<void()> m_fire;
    QTimer m_timer;
};
