#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The text with white space and line breaks removed at both ends, or
// nothing when that leaves it empty.
std::optional<QString> trimmedNonEmpty(const QString& text);

// The bytes as UTF-8 text, or nothing when they are not valid UTF-8
// (QString::fromUtf8 would quietly substitute replacement characters).
std::optional<QString> decodeUtf8Strictly(const QByteArray& bytes);

// The number of words, a word being a maximal run of characters that are
// neither white space nor line breaks.
qsizetype countBlankSeparatedWords(QStringView text);

// The text without spaces and tabs at both ends (line breaks stay): how
// Markdown lines meant for people are read.
QStringView trimmedSpacesAndTabs(QStringView text);

// The text without blanks at both ends: spaces of any width and tabs (line
// breaks stay).
QStringView trimmedBlanks(QStringView text);

// The number of characters as a reader counts them (grapheme clusters: an
// emoji with its modifiers, a letter with its accents, a CR LF pair).
qsizetype characterCount(const QString& text);

// The first `count` characters (grapheme clusters) of the text; never cuts
// one in two.
QString prefixCharacters(const QString& text, qsizetype count);
// The last `count` characters (grapheme clusters) of the text.
QString suffixCharacters(const QString& text, qsizetype count);

// Text order by Unicode code point. QString's own order compares UTF-16
// units, which puts U+E000…U+FFFF after supplementary characters.
bool codePointLess(const QString& a, const QString& b);


// The whole text as a decimal number in the C locale (sign, digits,
// fraction, exponent), nothing before or after it, not even white space;
// nothing for any other text.
std::optional<double> strictDecimalNumber(QStringView text);

// An amount of US dollars with the precision it needs: "$0", "$0.0042"
// under a cent, "$0.123" under a dollar, "$12.50" from there on.
QString usdText(double amount);

// A count with its noun as a notice reads: "1 example", "0 examples",
// "3 examples". `plural` defaults to the noun with an "s".
QString countedText(qint64 count, const QString& noun, const QString& plural = QString());
