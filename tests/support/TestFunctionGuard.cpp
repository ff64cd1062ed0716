#include "TestFunctionGuard.h"

#include <cxxabi.h>
#include <unwind.h>

#include <cstdio>
#include <exception>
#include <new>
#include <typeinfo>

// The C++ runtime's personality routine (libstdc++): it reads each frame's
// exception tables, for a real throw and for the search below alike.
extern "C" _Unwind_Reason_Code __gxx_personality_v0(int, _Unwind_Action, _Unwind_Exception_Class,
                                                    _Unwind_Exception*, _Unwind_Context*);

namespace testguard {
namespace {

thread_local bool pending = false;
thread_local int slotDepth = 0;
thread_local int teardownDepth = 0;
thread_local bool abandoning = false;
int failuresOutside = 0;
const char* runningClass = "";

struct Search {
    _Unwind_Exception* exception;
    Exit exit = Exit::nothing;
};

// The first frame up the stack that would stop the exception, as the
// unwinder's own search phase finds it; a frame whose tables end in
// std::terminate (a noexcept function) counts as stopping it.
_Unwind_Reason_Code visitFrame(_Unwind_Context* context, void* argument)
{
    auto* search = static_cast<Search*>(argument);
    if (_Unwind_GetRegionStart(context) == reinterpret_cast<_Unwind_Ptr>(&runSlot)) {
        search->exit = Exit::runner;
        return _URC_END_OF_STACK;
    }
    if (!_Unwind_GetLanguageSpecificData(context))
        return _URC_NO_REASON;
    if (__gxx_personality_v0(1, _UA_SEARCH_PHASE, search->exception->exception_class, search->exception, context)
        != _URC_HANDLER_FOUND)
        return _URC_NO_REASON;
    // libstdc++'s search keeps the handler's landing pad two words before
    // the unwind header (__cxa_exception::catchTemp); std::terminate has none.
    const _Unwind_Ptr landingPad = reinterpret_cast<const _Unwind_Ptr*>(search->exception)[-2];
    search->exit = landingPad ? Exit::handler : Exit::terminate;
    return _URC_END_OF_STACK;
}

} // namespace

Exit exitFromHere()
{
    // Thrown during unwinding, any exception ends in std::terminate; so
    // does one out of a destructor. (The search below sees a noexcept frame
    // where the compiler left its call out of the frame's tables; one
    // inlined into a frame with cleanups of its own would look like a
    // cleanup, which is why test code is built without inlining.)
    if (std::uncaught_exceptions() > 0 || TeardownScope::isOpen())
        return Exit::terminate;
    // An exception object as a throw makes one, searched for and never thrown.
    void* object = __cxxabiv1::__cxa_allocate_exception(sizeof(TestFunctionAbandoned));
    new (object) TestFunctionAbandoned{};
    __cxxabiv1::__cxa_init_primary_exception(object, const_cast<std::type_info*>(&typeid(TestFunctionAbandoned)),
                                             nullptr);
    Search search{static_cast<_Unwind_Exception*>(object) - 1};
    _Unwind_Backtrace(visitFrame, &search);
    __cxxabiv1::__cxa_free_exception(object);
    return search.exit;
}

void abandonFunction()
{
    abandoning = true;
    throw TestFunctionAbandoned{};
}

bool isAbandoning()
{
    return abandoning;
}

void markAbandonPending()
{
    pending = true;
}

bool abandonPending()
{
    return pending;
}

void failOutsideTestFunction(const char* message, const char* file, int line)
{
    std::fprintf(stderr, "FAIL!  : %s: %s (outside a test function)\n   Loc: [%s(%d)]\n", runningClass, message, file, line);
    ++failuresOutside;
}

void setRunningClass(const char* name)
{
    runningClass = name;
}

int takeFailuresOutsideTestFunctions()
{
    const int count = failuresOutside;
    failuresOutside = 0;
    return count;
}

// The runner's frame; the next wait's flag belongs to this function alone.
struct SlotCall {
    SlotCall()
    {
        pending = false;
        ++slotDepth;
    }
    ~SlotCall()
    {
        --slotDepth;
        pending = false;
    }
};

// Not inlined: the search above knows the runner by this function's address.
__attribute__((noinline)) void runSlot(QMetaObject::Data::StaticMetacallFunction call, QObject* object,
                                       QMetaObject::Call kind, int id, void** arguments)
{
    const SlotCall slot;
    try {
        call(object, kind, id, arguments);
    } catch (const TestFunctionAbandoned&) {
        // The helper that threw has failed the function already.
        abandoning = false;
    }
}

bool runsSlot()
{
    return slotDepth > 0;
}

} // namespace testguard

TeardownScope::TeardownScope()
{
    ++testguard::teardownDepth;
}

TeardownScope::~TeardownScope()
{
    --testguard::teardownDepth;
}

bool TeardownScope::isOpen()
{
    return testguard::teardownDepth > 0;
}
