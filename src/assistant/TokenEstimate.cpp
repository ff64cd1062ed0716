#include "assistant/TokenEstimate.h"

#include "core/Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <array>

namespace {

// Words as Unicode word boundaries give them; runs of white space,
// punctuation and symbols between them are not words.
qint64 wordCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
    qint64 words = 0;
    qsizetype start = 0;
    qsizetype end = 0;
    while ((end = finder.toNextBoundary()) > 0) {
        const QStringView segment = QStringView(text).mid(start, end - start);
        const QList<uint> codePoints = segment.toUcs4();
        if (std::any_of(codePoints.begin(), codePoints.end(), [](uint c) { return QChar::isLetterOrNumber(c); }))
            ++words;
        start = end;
    }
    return words;
}

constexpr bool isAsciiLetter(char16_t c)
{
    return (c | 0x20) >= u'a' && (c | 0x20) <= u'z';
}

constexpr bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

// What each ASCII character is to the word count below, looked up once per
// character instead of tested range by range.
enum AsciiKind : unsigned char {
    wordUnit = 1,       // a letter, a digit or "_"
    letterOrDigit = 2,
    joinsLetters = 4,   // "'" between two letters
    joinsDigits = 8,    // ",", ";", "." or "'" between two digits
};

constexpr std::array<unsigned char, 128> asciiKinds()
{
    std::array<unsigned char, 128> kinds{};
    for (char16_t c = 0; c < 128; ++c) {
        if (isAsciiLetter(c) || isAsciiDigit(c))
            kinds[c] = wordUnit | letterOrDigit;
    }
    kinds[u'_'] = wordUnit;
    kinds[u'\''] = joinsLetters | joinsDigits;
    kinds[u','] = kinds[u';'] = kinds[u'.'] = joinsDigits;
    return kinds;
}

constexpr std::array<unsigned char, 128> kAsciiKinds = asciiKinds();

// The same count for a text of ASCII only, in one pass without the finder,
// which costs a hundred times more (the turn loop counts a whole
// conversation before every model call). Runs of letters, digits and "_"
// are words when they hold a letter or digit; the finder joins two letters
// across "'" and two digits across ",", ";", "." or "'". Returns -1 at the
// first character outside ASCII.
qint64 asciiWordCount(const QString& text)
{
    const char16_t* units = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype size = text.size();
    qint64 words = 0;
    qsizetype i = 0;
    while (i < size) {
        if (units[i] >= 0x80)
            return -1;
        unsigned char kind = kAsciiKinds[units[i]];
        if (kind & wordUnit) {
            unsigned char seen = 0;
            do {
                seen |= kind;
                if (++i == size)
                    break;
                if (units[i] >= 0x80)
                    return -1;
                kind = kAsciiKinds[units[i]];
            } while (kind & wordUnit);
            words += (seen & letterOrDigit) ? 1 : 0;
            continue;
        }
        if ((kind & (joinsLetters | joinsDigits)) && i > 0 && i + 1 < size) {
            const char16_t left = units[i - 1];
            const char16_t right = units[i + 1];
            if (((kind & joinsLetters) && isAsciiLetter(left) && isAsciiLetter(right))
                || ((kind & joinsDigits) && isAsciiDigit(left) && isAsciiDigit(right)))
                --words;
        }
        ++i;
    }
    return words;
}

} // namespace

qint64 countWords(const QString& text)
{
    const qint64 asciiWords = asciiWordCount(text);
    return asciiWords >= 0 ? asciiWords : wordCount(text);
}

qint64 estimateTokens(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const qint64 words = countWords(text);
    // words × 1.3 rounded toward zero, in whole numbers.
    const qint64 estimate = words == 0 ? characterCount(text) / 4 : words * 13 / 10;
    return std::max<qint64>(estimate, 1);
}
