#pragma once

#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

// Runs the event loop until the task ends and gives its result, or throws
// what it threw. (QCoro::waitFor never returns from a task that throws.)
// A task still running after `limitMs` throws std::runtime_error.
namespace detail {

template <class T>
struct AwaitState {
    QEventLoop loop;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr error;
    bool done = false;
};

template <class T>
QCoro::Task<> awaitInto(QCoro::Task<T> task, AwaitState<T>* state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->result.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    state->loop.quit();
}

} // namespace detail

template <class T>
T awaitTask(QCoro::Task<T> task, int limitMs = 30000)
{
    detail::AwaitState<T> state;
    auto runner = detail::awaitInto(std::move(task), &state);
    if (!state.done) {
        QTimer::singleShot(limitMs, &state.loop, [&state] { state.loop.quit(); });
        state.loop.exec();
    }
    if (!state.done)
        throw std::runtime_error("awaitTask: the task did not finish in time");
    if (state.error)
        std::rethrow_exception(state.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state.result);
}
