#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "core/FirstOutcome.h"

#include <QCoroTask>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <variant>

enum class AssistantTimeoutErrorCode { timedOut };

// An operation ran past its time limit. Callers recognise it by its type.
class AssistantTimeoutError : public ComponentError<AssistantTimeoutErrorCode> {
public:
    AssistantTimeoutError() : ComponentError(Code::timedOut, QStringLiteral("Operation timed out")) {}
};

namespace withTimeoutDetail {

// The limit in seconds as a duration; throws std::invalid_argument for a
// limit that is not finite or lies outside (-1 ns, 2^64 ns).
std::chrono::nanoseconds timeLimit(double seconds);

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T, class Operation>
QCoro::Task<> runOperation(std::shared_ptr<FirstOutcome<Slot<T>>> outcome, Operation operation, CancelToken cancel)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await operation(cancel);
            outcome->setValue({});
        } else {
            outcome->setValue(co_await operation(cancel));
        }
    } catch (...) {
        outcome->setError(std::current_exception());
    }
}

} // namespace withTimeoutDetail

// Runs `operation` under a time limit of `seconds`. The operation gets a
// token that is cancelled once the race is decided, and when `cancel` (the
// caller's token) is cancelled.
//
// Ends with the operation's value or error when it finishes first; with
// AssistantTimeoutError when the limit passes first; with
// OperationCancelledError when the caller cancels first. After a time-out
// or a cancellation it returns at once: an operation that ignores its token
// is abandoned (it runs on, and its result is dropped), so it can never hold
// its caller past the limit.
//
//   auto run = [provider, call](CancelToken token) { return provider->execute(call, token); };
//   QCoro::Task<ToolResultPayload> limited = withTimeout<ToolResultPayload>(60, std::move(run));
//   const ToolResultPayload result = co_await limited;
//
// (Build the operation and the task in statements of their own: g++ 12
// destroys a lambda written inside a co_await expression twice.)
template <class T, class Operation>
QCoro::Task<T> withTimeout(double seconds, Operation operation, CancelToken cancel = {})
{
    using namespace withTimeoutDetail;
    const std::chrono::nanoseconds limit = timeLimit(seconds);
    cancel.throwIfCancelled();

    auto outcome = std::make_shared<FirstOutcome<Slot<T>>>();
    CancelToken operationToken = cancel.child();
    // Started first, so an operation that finishes without waiting wins even
    // against a limit of 0. Its task is not kept: an abandoned operation
    // cleans itself up whenever it ends.
    runOperation<T>(outcome, std::move(operation), operationToken);

    {
        DeadlineTimer timer(limit, [outcome] { outcome->setError(std::make_exception_ptr(AssistantTimeoutError())); });
        CancelToken::Registration callerCancel = cancel.onCancel(
            [outcome] { outcome->setError(std::make_exception_ptr(OperationCancelledError())); });
        co_await *outcome;
    }
    operationToken.cancel();
    if constexpr (std::is_void_v<T>)
        outcome->take();
    else
        co_return outcome->take();
}
