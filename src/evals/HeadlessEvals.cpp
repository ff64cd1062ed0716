#include "evals/HeadlessEvals.h"

#include <cstdio>

QCoro::Task<int> runHeadlessEvals(QStringList /*launchArguments*/)
{
    std::fputs("tovimble: the evaluation run (--eval) is not built yet\n", stderr);
    co_return 3;
}
