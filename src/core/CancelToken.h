#pragma once

#include "core/ComponentError.h"

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>

// Coroutines cannot be stopped from outside, so long operations take a
// CancelToken and stop themselves when it is cancelled: they check
// isCancelled() between steps, or register a callback that kills what they
// wait on (a process, a network reply). Copies share one state; anyone who
// holds the token may cancel it. Thread-safe.
class CancelToken {
public:
    class Registration;

    // A token that is never cancelled: cancel() does nothing on it.
    CancelToken() = default;
    // A new token that can be cancelled.
    static CancelToken create();

    // A new token that is cancelled when this one is, and can also be
    // cancelled on its own without touching this one.
    CancelToken child() const;

    void cancel() const;
    bool isCancelled() const;
    // Throws OperationCancelledError when cancelled.
    void throwIfCancelled() const;

    // Calls `callback` once when the token is cancelled: at once, on this
    // thread, when it already is; otherwise on the thread that cancels it.
    // The callback is dropped when the registration is destroyed first.
    [[nodiscard]] Registration onCancel(std::function<void()> callback) const;

    class Registration {
    public:
        Registration() = default;
        ~Registration() { reset(); }
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        void reset();

    private:
        friend class CancelToken;
        struct State;
        Registration(std::weak_ptr<State> state, quint64 id) : m_state(std::move(state)), m_id(id) {}
        std::weak_ptr<State> m_state;
        quint64 m_id = 0;
    };

private:
    explicit CancelToken(std::shared_ptr<Registration::State> state) : m_state(std::move(state)) {}
    std::shared_ptr<Registration::State> m_state;
};

enum class OperationCancelledErrorCode { cancelled };

// What an operation throws when its token was cancelled.
class OperationCancelledError : public ComponentError<OperationCancelledErrorCode> {
public:
    OperationCancelledError() : ComponentError(Code::cancelled, QStringLiteral("Operation cancelled")) {}
};

// Sleeps for `duration` on the calling thread's event loop; throws
// OperationCancelledError as soon as the token is cancelled.
QCoro::Task<> cancellableSleep(std::chrono::milliseconds duration, CancelToken cancel);
