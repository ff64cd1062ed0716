// Crashes on purpose, in the way its argument names, after installing the
// crash handlers exactly as the app does.
#include "platform/CrashHandler.h"
#include "core/SecretRedaction.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

volatile int g_zero = 0;
volatile int g_seven = 7;  // a constant 1 would let the compiler skip the division
// Read at the store: a null the compiler sees lets it drop the call.
volatile int* volatile g_nowhere = nullptr;

// Noinline and a live array keep the compiler from turning this into a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
[[gnu::noinline]] int recurseForever(int depth)
{
    volatile char frame[512];
    frame[0] = char(depth);
    return recurseForever(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

// The faults come from the hardware, which the crash handlers answer: an
// undefined-behaviour sanitizer would otherwise catch them first and end
// the probe normally.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void storeThroughNull()
{
    *g_nowhere = 1;
}

[[gnu::noinline, gnu::no_sanitize("undefined")]] int divideByZero()
{
    return g_seven / g_zero;
}

// A thread with a signal stack of its own as small as a sanitizer's or a
// runtime's: the handler answers on it.
void storeThroughNullOnASmallSignalStack()
{
    alignas(16) static char signalStack[32 * 1024];
    stack_t alternate{};
    alternate.ss_sp = signalStack;
    alternate.ss_size = sizeof(signalStack);
    sigaltstack(&alternate, nullptr);
    storeThroughNull();
}

} // namespace

int main(int argc, char** argv)
{
    CrashHandler::install();
    if (argc < 2)
        return 2;
    const char* kind = argv[1];
    if (!std::strcmp(kind, "segv"))
        storeThroughNull();
    else if (!std::strcmp(kind, "abort"))
        std::abort();
    else if (!std::strcmp(kind, "fpe"))
        std::printf("%d\n", divideByZero());
    else if (!std::strcmp(kind, "ill"))
        __builtin_trap();
    else if (!std::strcmp(kind, "bus"))
        std::raise(SIGBUS);
    else if (!std::strcmp(kind, "trap"))
        std::raise(SIGTRAP);
    else if (!std::strcmp(kind, "stack-overflow"))
        return recurseForever(0);
    else if (!std::strcmp(kind, "exception"))
        throw std::runtime_error("probe failure");
    else if (!std::strcmp(kind, "exception-with-secrets")) {
        // A key the app holds, which looks like no key, and a password of
        // an address.
        SecretRedaction::rememberSecret(QStringLiteral("tulip-anchor-velvet-orbit"));
        throw std::runtime_error(
            "login with tulip-anchor-velvet-orbit (TULIP-ANCHOR-VELVET-ORBIT) to redis://:Gh7pQz2x@cache:6379/0 failed");
    } else if (!std::strcmp(kind, "exception-without-reason"))
        throw 42;
    else if (!std::strcmp(kind, "thread-segv")) {
        std::thread worker(storeThroughNull);
        worker.join();
    } else if (!std::strcmp(kind, "small-stack-segv")) {
        std::thread worker(storeThroughNullOnASmallSignalStack);
        worker.join();
    } else if (!std::strcmp(kind, "other-signal"))
        CrashHandler::handleSignal(SIGUSR1);  // ends by SIGUSR1's default action
    return 0;
}
