#pragma once

#include <QtGlobal>

#include <cmath>
#include <limits>

// A number that came from outside (a JSON answer, a stored record, what the
// guest prints) as a whole count: cut toward zero, NaN as 0, and held at
// the largest or smallest 64-bit value instead of the undefined behaviour
// of a plain conversion.
inline qint64 saturatingInt64(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (value >= kTwoToThe63)
        return std::numeric_limits<qint64>::max();
    if (value < -kTwoToThe63)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

// The sum of two counts that came from outside (token counts a provider
// reports), held at the largest or smallest value instead of overflowing.
inline qint64 saturatingSum(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}
