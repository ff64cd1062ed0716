/*
 * Small text helpers that share no state: trimming, strict parsing, counting and cutting by
 * visible character, ordering, and wording of amounts. Where input can be unusable, the result is
 * an empty optional rather than a default value. The view-returning trims copy nothing, so their
 * results are valid only as long as the caller's text.
 */
#include "core/Text.h"

#include <QLocale>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>

std::optional<QString> trimmedNonEmpty(const QString& text)
{
    QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end of the bytes an error, instead of keeping it
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

qsizetype countBlankSeparatedWords(QStringView text)
{
    qsizetype words = 0;
    bool inWord = false;
    for (const QChar c : text) {
        const bool blank = c.isSpace();
        // A word counts at its first character, so " a  b " gives 2.
        if (!blank && !inWord)
            ++words;
        inWord = !blank;
    }
    return words;
}

qsizetype characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    // Graphemes are counted, not UTF-16 units: a letter with a combining accent is one. The finder
    // gives -1 past the end, which also makes empty text 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

QString prefixCharacters(const QString& text, qsizetype count)
{
    if (count <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype taken = 0;
    qsizetype end = 0;
    while (taken < count && (end = finder.toNextBoundary()) > 0)
        ++taken;
    // When the text runs out first, `end` is -1 and must not be used: "abc" with 5 stops at 3
    // taken and comes back whole.
    return taken < count ? text : text.left(end);
}

QString suffixCharacters(const QString& text, qsizetype count)
{
    if (count <= 0)
        return QString();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.toEnd();
    qsizetype taken = 0;
    qsizetype start = text.size();
    // Position 0 is a valid boundary here, hence >= 0. "abc" with 2 steps back to 2, then 1, and
    // gives "bc".
    while (taken < count && (start = finder.toPreviousBoundary()) >= 0)
        ++taken;
    return taken < count ? text : text.mid(start);
}

bool codePointLess(const QString& a, const QString& b)
{
    // Comparing UTF-16 units would put U+1F600, stored as surrogates from 0xD800 up, before
    // U+FF01; whole code points put it after.
    const QList<uint> left = a.toUcs4();
    const QList<uint> right = b.toUcs4();
    return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

QStringView trimmedBlanks(QStringView text)
{
    // Covers the no-break space too, but not line breaks, which stay.
    const auto blank = [](QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; };
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

QStringView trimmedSpacesAndTabs(QStringView text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

std::optional<double> strictDecimalNumber(QStringView text)
{
    // QLocale may tolerate blanks around a number, so they are refused first.
    if (text.isEmpty() || text.front().isSpace() || text.back().isSpace())
        return std::nullopt;
    bool ok = false;
    const double value = QLocale::c().toDouble(text, &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

QString usdText(double amount)
{
    if (amount == 0)
        return QStringLiteral("$0");
    // For 0.00002 the logarithm gives 4.7, rounded up to 5, plus 1: six decimals, "$0.000020". The
    // clamp keeps 0.005 at four, "$0.0050".
    if (amount < 0.01) {
        // At least two digits that are not zero: a cap of $0.00001 is not "$0.0000".
        const int decimals = amount > 0 ? std::clamp(int(std::ceil(-std::log10(amount))) + 1, 4, 8) : 4;
        return QString::asprintf("$%.*f", decimals, amount);
    }
    if (amount < 1)
        return QString::asprintf("$%.3f", amount);
    return QString::asprintf("$%.2f", amount);
}

QString countedText(qint64 count, const QString& noun, const QString& plural)
{
    // An empty `plural` means the noun plus "s": 0 gives "0 files", 1 gives "1 file". Irregular
    // nouns need theirs passed in.
    const QString word = count == 1 ? noun : plural.isEmpty() ? noun + u's' : plural;
    return QString::number(count) + u' ' + word;
}
