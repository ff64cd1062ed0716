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

} // namespace

qint64 estimateTokens(const QString& text)
{
    if (text.isEmpty())
        return 0;
    const qint64 words = wordCount(text);
    // words × 1.3 rounded toward zero, in whole numbers.
    const qint64 estimate = words == 0 ? characterCount(text) / 4 : words * 13 / 10;
    return std::max<qint64>(estimate, 1);
}
