/*
 * Turns hexadecimal text into an opaque colour and measures the contrast between two colours. The
 * parser packs digits into one integer and cuts the channels out of it; the contrast goes through
 * each colour's luminance.
 */
#include "core/Color.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

int hexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

} // namespace

QColor Color::initHex(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u'#')
        ++begin;
    while (end > begin && text[end - 1] == u'#')
        --end;
    QStringView rest = text.sliced(begin, end - begin);

    qsizetype i = 0;
    while (i < rest.size() && rest[i].isSpace())
        ++i;
    // The prefix is skipped only when a hex digit follows; otherwise the "0" is read as a digit
    // and the "x" ends the number.
    if (i + 1 < rest.size() && rest[i] == u'0' && (rest[i + 1] == u'x' || rest[i + 1] == u'X')
        && i + 2 < rest.size() && hexDigitValue(rest[i + 2]) >= 0)
        i += 2;

    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < rest.size(); ++i) {
        const int digit = hexDigitValue(rest[i]);
        if (digit < 0)
            break;
        // A set bit among the top four would be lost by the shift, so leading zeros never overflow
        // however many there are.
        if (value > (std::numeric_limits<std::uint64_t>::max() >> 4))
            overflow = true;
        value = (value << 4) | std::uint64_t(digit);
    }
    if (overflow)
        value = std::numeric_limits<std::uint64_t>::max();

    // "#C89B3C" gives 200, 155 and 60. Short forms are not expanded: "#FFF" is 0x000FFF, so red 0,
    // green 15, blue 255.
    const int red = int((value >> 16) & 0xFF);
    const int green = int((value >> 8) & 0xFF);
    const int blue = int(value & 0xFF);
    return QColor::fromRgbF(red / 255.0f, green / 255.0f, blue / 255.0f, 1.0f);
}

namespace {

double relativeLuminance(const QColor& colour)
{
    auto channel = [](double value) {
        return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

}  // namespace

double Color::contrastRatio(const QColor& first, const QColor& second)
{
    const double a = relativeLuminance(first);
    const double b = relativeLuminance(second);
    // Larger over smaller makes the argument order irrelevant; white on black gives 1.05 / 0.05 =
    // 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
