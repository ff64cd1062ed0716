/*
 * Prints each verdict and keeps a process-wide count of misses, from which the exit code follows.
 */
#include "BenchAim.h"

#include <cstdarg>
#include <cstdio>

namespace BenchAim {

namespace {
int g_missed = 0;
}

bool judge(bool met, const char* format, ...)
{
    std::printf("aim %s: ", met ? "met" : "MISSED");
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    // Piped output is buffered, so the flush shows each verdict at once.
    std::fflush(stdout);
    if (!met)
        ++g_missed;
    return met;
}

int missedCount()
{
    return g_missed;
}

int exitCode()
{
    return g_missed == 0 ? 0 : kMissed;
}

} // namespace BenchAim
