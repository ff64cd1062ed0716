#pragma once

#include <QtGlobal>

#include <limits>

// The sum of two counts that came from outside (token counts a provider
// reports), held at the largest or smallest value instead of overflowing.
inline qint64 saturatingSum(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}
