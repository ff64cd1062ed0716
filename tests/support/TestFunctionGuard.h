#pragma once

#include <QMetaObject>
#include <QObject>

#include <utility>

// Thrown by a test helper that has already failed the running test function
// (a wait past its limit) to end that function. Not a std::exception, so a
// test's own handlers for the code's errors let it pass. QtTest then goes on
// as after any failure: the function's cleanup(), its next data rows, the
// class's next functions.
struct TestFunctionAbandoned {};

// Where no exception may leave (a destructor, a scope guard's work), a wait
// that fails fails its function and returns (an empty result) rather than
// throw; the function then ends at its next wait. A wait knows such a place
// by itself: a noexcept frame on its way to the runner (test code is built
// without inlining, so each keeps a frame of its own), a stack already
// unwinding, a catch (...) around it. A TeardownScope says so outright, for
// work that reaches the wait through code built otherwise (the library's).
class TeardownScope {
public:
    TeardownScope();
    ~TeardownScope();
    TeardownScope(const TeardownScope&) = delete;
    TeardownScope& operator=(const TeardownScope&) = delete;
    static bool isOpen();
};

// A scope guard whose work runs in a TeardownScope: for tidying up that
// waits (a command in the guest, a turn winding down).
//   const auto tidy = teardownGuard([&] { guestRun(u"rm -rf "_s + root); });
template <class Work>
class [[nodiscard]] TeardownGuard {
public:
    explicit TeardownGuard(Work work) : m_work(std::move(work)) {}
    TeardownGuard(const TeardownGuard&) = delete;
    TeardownGuard& operator=(const TeardownGuard&) = delete;
    ~TeardownGuard()
    {
        if (m_armed) {
            const TeardownScope teardown;
            m_work();
        }
    }
    void dismiss() { m_armed = false; }

private:
    Work m_work;
    bool m_armed = true;
};

template <class Work>
TeardownGuard<Work> teardownGuard(Work work)
{
    return TeardownGuard<Work>(std::move(work));
}

namespace testguard {

// Where a TestFunctionAbandoned thrown from here would land.
enum class Exit {
    runner,    // the test runner, past every destructor between: the function ends
    handler,   // a catch (...) of the test's own
    terminate, // a TeardownScope, a stack already unwinding, or a noexcept frame
    nothing,   // no test function runs: the class's constructor or destructor
};
Exit exitFromHere();

// Throws TestFunctionAbandoned, noting that one is on its way to the runner
// (for the line the run ends with, should a noexcept frame stop it).
[[noreturn]] void abandonFunction();
bool isAbandoning();

// A wait that failed where it could not leave by exception marks the
// function; the next wait that can leave ends it at once.
void markAbandonPending();
bool abandonPending();

// A failure outside any test function (a wait in a test class's constructor
// or destructor): printed, and counted by the runner.
void failOutsideTestFunction(const char* message, const char* file, int line);
// The class the runner runs, for those lines.
void setRunningClass(const char* name);
int takeFailuresOutsideTestFunctions();

// Calls a test class's slot for QtTest; a TestFunctionAbandoned ends it.
void runSlot(QMetaObject::Data::StaticMetacallFunction call, QObject* object, QMetaObject::Call kind, int id,
             void** arguments);
bool runsSlot();

} // namespace testguard

// The class as QtTest sees it: the same meta-object, but its slots are called
// through runSlot, so a function abandoned by a helper ends there and QtTest
// goes on in the same instance.
template <class Class>
class GuardedTest final : public Class {
public:
    const QMetaObject* metaObject() const override
    {
        static const QMetaObject meta = [] {
            QMetaObject copy = Class::staticMetaObject;
            copy.d.static_metacall = &GuardedTest::call;
            return copy;
        }();
        return &meta;
    }

private:
    static void call(QObject* object, QMetaObject::Call kind, int id, void** arguments)
    {
        // A slot a test invokes itself runs as it is, inside its caller.
        if (kind == QMetaObject::InvokeMetaMethod && !testguard::runsSlot())
            testguard::runSlot(Class::staticMetaObject.d.static_metacall, object, kind, id, arguments);
        else
            Class::staticMetaObject.d.static_metacall(object, kind, id, arguments);
    }
};
