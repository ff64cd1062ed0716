#pragma once

#include "TestRegistry.h"

#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
// ends it (TestFunctionAbandoned): QtTest goes on with its cleanup() and the
// next rows and functions. Where the function cannot be left by exception (a
// TeardownScope, which a destructor or scope guard that waits opens; a catch
// (...); a stack already unwinding), the wait returns an empty result
// instead, and the function ends at its next wait that can leave; a task's
// own error there fails the function too.
// Outside a test function a wait past its limit throws std::runtime_error
// where a handler takes it, and counts as a failure of the run otherwise.
// A task past its limit still runs (destroying a suspended coroutine would
// not end it), and it reaches the function's objects, its fixture's or the
// test object's: so the wait turns the event loop on until it ends, within
// a second bound, before it fails the function. Nothing it waited for runs
// into a later function or into an object that is gone. Should it still run
// past that bound (work that waits for what never comes), the function
// fails saying so and the run goes on, as a failed wait always lets it.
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

inline std::string describe(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& known) {
        return known.what();
    } catch (...) {
        return "an exception of no std::exception type";
    }
}

// The result of a wait that failed where nothing may be thrown.
template <class T>
T emptyResult(const std::string& message)
{
    if constexpr (std::is_default_constructible_v<T>) {
        return T{};
    } else {
        std::fprintf(stderr, "%s, and its result has no empty value to go on with\n", message.c_str());
        std::abort();
    }
}

// How long a task past its limit is given to end before its function fails.
inline int abandonedTaskLimitMs(int limitMs)
{
    return std::max(limitMs, 10000);
}

// Runs the event loop until the task the wait gave up on ends, within the
// second bound; the failure's text, with a word on a task still running.
template <class T>
std::string letAbandonedTaskEnd(AwaitState<T>& state, int limitMs, std::string message)
{
    const int moreMs = abandonedTaskLimitMs(limitMs);
    QEventLoop loop;
    state.loop = &loop;
    QTimer::singleShot(moreMs, &loop, [&loop] { loop.quit(); });
    loop.exec();
    if (!state.done)
        message += ", nor within " + std::to_string(moreMs) + " ms more; it is left running";
    return message;
}

// Fails the running function; leaves it when it can.
template <class T>
T failWait(const std::string& message, const std::source_location& where)
{
    const testguard::Exit exit = testguard::exitFromHere();
    if (!QTest::currentTestFunction()) {
        if (exit == testguard::Exit::handler)
            throw std::runtime_error(message);
        testguard::failOutsideTestFunction(message.c_str(), where.file_name(), int(where.line()));
    } else {
        QTest::qFail(message.c_str(), where.file_name(), int(where.line()));
        if (exit == testguard::Exit::runner)
            testguard::abandonFunction();
        testguard::markAbandonPending();
    }
    if constexpr (!std::is_void_v<T>)
        return emptyResult<T>(message);
}

} // namespace detail

template <class T>
T awaitTask(QCoro::Task<T> task, int limitMs = 30000, std::source_location where = std::source_location::current())
{
    // An earlier wait of this function failed where it could not end it.
    if (QTest::currentTestFunction() && testguard::abandonPending()
        && testguard::exitFromHere() == testguard::Exit::runner)
        testguard::abandonFunction();
    auto state = std::make_shared<detail::AwaitState<T>>();
    auto runner = detail::awaitInto(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(limitMs, &loop, [&loop] { loop.quit(); });
        loop.exec();
    }
    if (!state->done) {
        const std::string message = detail::letAbandonedTaskEnd(
            *state, limitMs, "awaitTask: the task did not finish within " + std::to_string(limitMs) + " ms");
        return detail::failWait<T>(message, where);
    }
    if (state->error) {
        if (testguard::exitFromHere() != testguard::Exit::terminate)
            std::rethrow_exception(state->error);
        return detail::failWait<T>("awaitTask: the task threw where its function cannot be left: "
                                       + detail::describe(state->error),
                                   where);
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->result);
}

// Runs the event loop until `done()` holds, as QTRY_VERIFY does, and says
// whether it did. A wait past its limit fails the running function and
// ends it as awaitTask's does, for a helper's wait: a QTRY_* there returns
// from the helper alone and its caller goes on, over a turn still running.
template <class Condition>
bool waitUntil(Condition done, const char* what, int limitMs = 20000,
               std::source_location where = std::source_location::current())
{
    if (QTest::currentTestFunction() && testguard::abandonPending()
        && testguard::exitFromHere() == testguard::Exit::runner)
        testguard::abandonFunction();
    if (QTest::qWaitFor(done, limitMs))
        return true;
    detail::failWait<void>(std::string("waitUntil: ") + what + " did not come within " + std::to_string(limitMs)
                               + " ms",
                           where);
    return false;
}
