#pragma once

#include "TestRegistry.h"

#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

// Runs the event loop until the task ends and gives its result, or throws
// what it threw. (QCoro::waitFor never returns from a task that throws.)
// A task still running after `limitMs` fails the running test function and
// ends it (TestFunctionAbandoned): the class goes on with its next function.
// Outside a test function it throws std::runtime_error instead.
namespace detail {

// Shared with the coroutine that waits on the task: a task that ends after
// the wait gave up finds the state still there and nobody to wake.
template <class T>
struct AwaitState {
    QPointer<QEventLoop> loop;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
    std::exception_ptr error;
    bool done = false;
};

template <class T>
QCoro::Task<> awaitInto(QCoro::Task<T> task, std::shared_ptr<AwaitState<T>> state)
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
    if (state->loop)
        state->loop->quit();
}

} // namespace detail

template <class T>
T awaitTask(QCoro::Task<T> task, int limitMs = 30000, std::source_location where = std::source_location::current())
{
    auto state = std::make_shared<detail::AwaitState<T>>();
    auto runner = detail::awaitInto(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limitMs, &loop, [&loop] { loop.quit(); });
        loop.exec();
    }
    if (!state->done) {
        const std::string message = "awaitTask: the task did not finish within " + std::to_string(limitMs) + " ms";
        if (const char* function = QTest::currentTestFunction()) {
            QTest::qFail(message.c_str(), where.file_name(), int(where.line()));
            const char* tag = QTest::currentDataTag();
            throw TestFunctionAbandoned{function, tag ? QByteArray(tag) : QByteArray()};
        }
        throw std::runtime_error(message);
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}
