/*
 * Splits a text into rows by storing where each line starts and cutting out the characters only
 * when a row is asked for. setText rebuilds the offsets and the longest shown length in one pass
 * inside a model reset. The offsets always hold at least the 0 of the first line, so an empty text
 * has one row.
 */
#include "preview/views/TextLineModel.h"

using namespace Qt::StringLiterals;

void TextLineModel::setText(const QString& text)
{
    if (text == m_text && !m_starts.isEmpty())
        return;
    beginResetModel();
    m_text = text;
    m_starts.clear();
    m_starts.append(0);
    m_longestShown = 0;
    qsizetype from = 0;
    // For "a\nbc" the starts become 0 and 2; the last line has no line feed and is measured after
    // the loop.
    for (qsizetype at = m_text.indexOf(u'\n'); at >= 0; at = m_text.indexOf(u'\n', at + 1)) {
        m_longestShown = std::max<int>(m_longestShown, int(std::min<qsizetype>(at - from, shownLineLimit)));
        m_starts.append(at + 1);
        from = at + 1;
    }
    m_longestShown = std::max<int>(m_longestShown, int(std::min<qsizetype>(m_text.size() - from, shownLineLimit)));
    endResetModel();
    emit textChanged();
}

int TextLineModel::gutterWidthFor(int lineCount)
{
    int digits = 1;
    for (int value = std::max(lineCount, 0); value >= 10; value /= 10)
        ++digits;
    // 1234 lines have 4 digits and give 48; anything below 100 lines gives 30, so short texts
    // share one width.
    return std::max(digits, 2) * 9 + 12;
}

QString TextLineModel::lineAt(int row) const
{
    if (row < 0 || row >= m_starts.size())
        return {};
    const qsizetype start = m_starts.at(row);
    // The next start minus one leaves out the line feed itself.
    const qsizetype end = row + 1 < m_starts.size() ? m_starts.at(row + 1) - 1 : m_text.size();
    const qsizetype length = end - start;
    if (length <= shownLineLimit)
        return m_text.mid(start, length);
    // A line of 4500 characters shows its first 4000 and says 500 more.
    return m_text.mid(start, shownLineLimit) + u" \u2026 (%1 more characters)"_s.arg(length - shownLineLimit);
}

int TextLineModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_starts.size());
}

QVariant TextLineModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_starts.size())
        return {};
    switch (role) {
    case LineNumberRole:
        return index.row() + 1;
    case LineRole:
    case Qt::DisplayRole:
        return lineAt(index.row());
    default:
        return {};
    }
}

QHash<int, QByteArray> TextLineModel::roleNames() const
{
    return {{LineNumberRole, "lineNumber"}, {LineRole, "line"}};
}
