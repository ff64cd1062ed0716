#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

// Waits, inside a coroutine, for one of some objects' signals:
//
//     co_await SignalWait(vm, &LinuxVM::statusChanged).orOn(vm, &LinuxVM::machineEnded).within(5s);
//
// It gives true when a signal came, false on the time limit or when a
// watched object was destroyed. qCoro(obj, &signal) is not used for this:
// its queued slot and its timer point into the awaiting frame, so a signal
// queued after a timeout (or after the frame was destroyed) resumed a
// finished coroutine, and a destroyed sender left the waiter hanging.
// Here every connection, the timer and the pending resume hang off a guard
// object that dies with the wait, so nothing outlives it. The waiter is
// resumed once, from the event loop, never inside the emitter's call.
class SignalWait {
public:
    template <class Sender, class Signal>
    SignalWait(const Sender* sender, Signal signal)
        : m_state(std::make_unique<State>())
    {
        orOn(sender, signal);
    }

    SignalWait(SignalWait&&) noexcept = default;
    SignalWait& operator=(SignalWait&&) noexcept = default;

    // Also wakes on this signal.
    template <class Sender, class Signal>
    SignalWait& orOn(const Sender* sender, Signal signal) &
    {
        State* state = m_state.get();
        if (!sender) {
            state->settle(false);
            return *this;
        }
        QObject::connect(sender, signal, &state->guard, [state] { state->settle(true); });
        QObject::connect(sender, &QObject::destroyed, &state->guard, [state] { state->settle(false); });
        return *this;
    }
    template <class Sender, class Signal>
    SignalWait&& orOn(const Sender* sender, Signal signal) &&
    {
        orOn(sender, signal);
        return std::move(*this);
    }

    // Gives up (false) after `limit`; a limit of zero or less gives up at once.
    SignalWait& within(std::chrono::milliseconds limit) &
    {
        State* state = m_state.get();
        QTimer::singleShot(std::max(limit, std::chrono::milliseconds(0)), &state->guard,
                           [state] { state->settle(false); });
        return *this;
    }
    SignalWait&& within(std::chrono::milliseconds limit) &&
    {
        within(limit);
        return std::move(*this);
    }

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept
    {
        m_state->waiter = waiter;
        if (m_state->settled)
            m_state->scheduleResume();
    }
    bool await_resume() const noexcept { return m_state->signalled; }

private:
    struct State {
        QObject guard;
        std::coroutine_handle<> waiter;
        bool settled = false;
        bool signalled = false;
        bool resumeScheduled = false;

        void settle(bool bySignal)
        {
            if (settled)
                return;
            settled = true;
            signalled = bySignal;
            if (waiter)
                scheduleResume();
        }
        void scheduleResume()
        {
            if (resumeScheduled)
                return;
            resumeScheduled = true;
            // Posted to the guard: dropped if the wait is destroyed first.
            QMetaObject::invokeMethod(
                &guard, [this] { std::exchange(waiter, {}).resume(); }, Qt::QueuedConnection);
        }
    };
    std::unique_ptr<State> m_state;
};
