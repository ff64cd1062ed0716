#include "assistant/TokenEstimate.h"

#include "core/Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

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

bool isAsciiLetter(char16_t c)
{
    return (c | 0x20) >= u'a' && (c | 0x20) <= u'z';
}

bool isAsciiDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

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
    bool inRun = false;
    bool runCounted = false;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = units[i];
        if (c >= 0x80)
            return -1;
        const bool letterOrDigit = isAsciiLetter(c) || isAsciiDigit(c);
        if (letterOrDigit || c == u'_') {
            if (!inRun)
                runCounted = false;
            if (letterOrDigit && !runCounted) {
                runCounted = true;
                ++words;
            }
            inRun = true;
            continue;
        }
        inRun = false;
        if (i > 0 && i + 1 < size) {
            const char16_t left = units[i - 1];
            const char16_t right = units[i + 1];
            const bool joinsLetters = c == u'\'' && isAsciiLetter(left) && isAsciiLetter(right);
            const bool joinsDigits = (c == u',' || c == u';' || c == u'.' || c == u'\'') && isAsciiDigit(left)
                && isAsciiDigit(right);
            if (joinsLetters || joinsDigits)
                --words;
        }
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
