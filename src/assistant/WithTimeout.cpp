#include "assistant/WithTimeout.h"

#include <cmath>

std::chrono::nanoseconds withTimeoutDetail::timeLimit(double seconds)
{
    const double nanoseconds = seconds * 1e9;
    if (!std::isfinite(seconds) || !(nanoseconds > -1.0) || !(nanoseconds < 18446744073709551616.0))
        throw std::invalid_argument("withTimeout: the time limit is out of range");
    if (nanoseconds <= 0)
        return std::chrono::nanoseconds::zero();
    // Truncated to whole nanoseconds; limits past the timer's range wait as
    // long as it can.
    const auto longest = std::chrono::duration_cast<std::chrono::nanoseconds>(DeadlineTimer::kLongest);
    if (nanoseconds >= double(longest.count()))
        return longest;
    return std::chrono::nanoseconds(qint64(nanoseconds));
}
