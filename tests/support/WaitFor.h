#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// QCoro::waitFor, but an exception the task ends with is rethrown here;
// QCoro 0.8's own waitFor never returns then.
template <class T>
T waitForTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<T> inner, std::exception_ptr* failure) -> QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                co_return true;
            } else {
                co_return co_await std::move(inner);
            }
        } catch (...) {
            *failure = std::current_exception();
        }
        co_return std::nullopt;
    };
    auto result = QCoro::waitFor(guarded(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}
