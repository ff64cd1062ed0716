#include "daemon/DaemonEntry.h"

#include <cstdio>

int runDaemon(int /*argc*/, char** /*argv*/)
{
    std::fputs("tovimble: the background daemon (--daemon) is not built yet\n", stderr);
    return 1;
}
