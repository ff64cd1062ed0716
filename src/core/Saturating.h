#pragma once

#include <QJsonValue>
#include <QtGlobal>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

// Numbers that came from outside (a JSON answer, a stored record, what the
// guest prints) become integers here and nowhere else: a plain conversion
// of a double outside the target's range is undefined behaviour, and a
// guard that compares with the largest value as a double is wrong at the
// top end (2^63 - 1 rounds up to 2^63, which then passes).

namespace SaturatingDetail {

// The first whole number past Int's largest, 2^digits, exactly as a
// double; Int's smallest is its negation (or 0).
template <typename Int>
constexpr double kEnd = double(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
template <typename Int>
constexpr double kStart = std::is_signed_v<Int> ? -kEnd<Int> : 0.0;

}  // namespace SaturatingDetail

// The whole number `value` is, when Int holds it: none for a fraction, NaN,
// an infinity or a number past either end. -0.0 is 0.
template <typename Int>
std::optional<Int> exactInteger(double value)
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    if (!std::isfinite(value) || value != std::trunc(value))
        return std::nullopt;
    if (value < SaturatingDetail::kStart<Int> || value >= SaturatingDetail::kEnd<Int>)
        return std::nullopt;
    return Int(value);
}

// An integer as Int, when Int holds it.
template <typename Int, typename From>
    requires std::is_integral_v<From>
std::optional<Int> exactInteger(From value)
{
    if (!std::in_range<Int>(value))
        return std::nullopt;
    return Int(value);
}

// A JSON number as Int, when it is a whole number Int holds. Qt keeps a
// whole number of the JSON text that fits 64 bits as written, where its
// double would be rounded (9223372036854775807 reads as 2^63): that one is
// taken as written.
template <typename Int>
std::optional<Int> exactInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const qint64 written = value.toInteger(0);
    if (written != 0 && double(written) == value.toDouble())
        return exactInteger<Int>(written);
    return exactInteger<Int>(value.toDouble());
}

// `value` as Int, cut toward zero, NaN as 0, and held at Int's largest or
// smallest value past its ends.
template <typename Int>
Int saturatingInteger(double value)
{
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    if (std::isnan(value))
        return 0;
    if (value >= SaturatingDetail::kEnd<Int>)
        return std::numeric_limits<Int>::max();
    if (value <= SaturatingDetail::kStart<Int>)
        return std::numeric_limits<Int>::min();
    return Int(value);
}

// A whole count from outside as a 64-bit value (see saturatingInteger).
inline qint64 saturatingInt64(double value)
{
    return saturatingInteger<qint64>(value);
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
