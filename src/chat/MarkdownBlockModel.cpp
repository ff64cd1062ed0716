#include "chat/MarkdownBlockModel.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// "```" or "~~~" after at most three spaces: the fence's marker, else empty.
// A line of backticks with a backtick after them holds a code span instead.
QStringView fenceOf(QStringView line)
{
    qsizetype at = 0;
    while (at < line.size() && at < 3 && line.at(at) == u' ')
        ++at;
    const QStringView rest = line.mid(at);
    if (rest.startsWith(u"```")) {
        qsizetype run = 3;
        while (run < rest.size() && rest.at(run) == u'`')
            ++run;
        return rest.mid(run).contains(u'`') ? QStringView() : QStringView(u"```");
    }
    if (rest.startsWith(u"~~~"))
        return u"~~~";
    return {};
}

bool isBlank(QStringView line)
{
    return line.trimmed().isEmpty();
}

// Goes on what came before: indented, or a list item.
bool continuesBlock(QStringView line)
{
    if (line.startsWith(u' ') || line.startsWith(u'\t'))
        return true;
    // "-", "*", "+" or up to nine digits and "." or ")", then a blank or the end.
    qsizetype marker = 0;
    if (!line.isEmpty() && (line.at(0) == u'-' || line.at(0) == u'*' || line.at(0) == u'+')) {
        marker = 1;
    } else {
        while (marker < line.size() && marker < 9 && line.at(marker).isDigit())
            ++marker;
        if (marker == 0 || marker >= line.size() || (line.at(marker) != u'.' && line.at(marker) != u')'))
            return false;
        ++marker;
    }
    return marker == line.size() || line.at(marker).isSpace();
}

// Where a piece of at most `limit` characters of `block` from `from` ends:
// after its last line break, else its last blank, in the second half of
// the piece; else at the limit, never between the halves of a surrogate
// pair. The cut depends on the text from `from` alone, so cutting again
// from any earlier cut gives the same pieces.
qsizetype pieceEnd(QStringView block, qsizetype from, qsizetype limit)
{
    const qsizetype hardEnd = from + limit;
    if (hardEnd >= block.size())
        return block.size();
    const QStringView window = block.mid(from + limit / 2, limit / 2);
    if (const qsizetype line = window.lastIndexOf(u'\n'); line >= 0)
        return from + limit / 2 + line + 1;
    for (qsizetype at = window.size() - 1; at >= 0; --at) {
        if (window.at(at).isSpace())
            return from + limit / 2 + at + 1;
    }
    return block.at(hardEnd - 1).isHighSurrogate() ? hardEnd - 1 : hardEnd;
}

// A table's delimiter row: cells of dashes, a colon at either end, between
// pipes ("|---|:--:|").
bool isDelimiterRow(QStringView line)
{
    const QStringView row = line.trimmed();
    bool dash = false;
    for (const QChar c : row) {
        if (c == u'-')
            dash = true;
        else if (c != u'|' && c != u':' && c != u' ' && c != u'\t')
            return false;
    }
    return dash && row.contains(u'|');
}

// The block quote markers a line begins with ("> ", "> > "), with the
// blanks around them: a quoted table's rows begin with them.
QStringView quoteMarkersOf(QStringView line)
{
    qsizetype at = 0;
    for (;;) {
        qsizetype marker = at;
        while (marker < line.size() && marker - at < 3 && line.at(marker) == u' ')
            ++marker;
        if (marker >= line.size() || line.at(marker) != u'>')
            return line.left(at);
        at = marker + 1;
        if (at < line.size() && line.at(at) == u' ')
            ++at;
    }
}

// The header row and delimiter row a table block begins with (inside the
// same block quote markers, if any), else empty.
QString tableHeadOf(QStringView block)
{
    const qsizetype first = block.indexOf(u'\n');
    if (first < 0)
        return {};
    const QStringView headRow = block.left(first);
    const QStringView quote = quoteMarkersOf(headRow);
    if (!headRow.mid(quote.size()).contains(u'|'))
        return {};
    qsizetype second = block.indexOf(u'\n', first + 1);
    if (second < 0)
        second = block.size();
    const QStringView delimiter = block.mid(first + 1, second - first - 1);
    const QStringView delimiterQuote = quoteMarkersOf(delimiter);
    if (delimiterQuote.count(u'>') != quote.count(u'>') || !isDelimiterRow(delimiter.mid(delimiterQuote.size())))
        return {};
    return block.left(second).toString();
}

}  // namespace

MarkdownBlockModel::Blocks MarkdownBlockModel::splitFrom(const QString& text, qsizetype from, const QString& head)
{
    Blocks result;
    // The first block goes on the table of a piece before `from`.
    QString continuedHead = head;
    QString current;
    qsizetype currentStart = 0;
    QStringView openFence;
    // The block began with its fence: its closing fence ends it.
    bool fencedBlock = false;
    bool pendingBreak = false;  // blank lines seen since the block's last line
    // A text block past kPieceChars goes in pieces; fenced code stays whole
    // (its view does not wrap).
    const auto add = [&](const QString& piece, qsizetype pieceStart, const QString& pieceHead) {
        result.texts.append(pieceHead.isEmpty() ? piece : pieceHead + u'\n' + piece);
        result.starts.append(pieceStart);
        result.heads.append(pieceHead);
    };
    // A table's rows go in pieces of whole rows, each the most that fits,
    // counted from the piece before: a cut again from any piece's start
    // gives the same pieces.
    const auto appendTable = [&](const QString& block, qsizetype blockStart, const QString& tableHead,
                                 bool continued) {
        const qsizetype rowsStart = continued ? 0 : std::min(block.size(), tableHead.size() + 1);
        qsizetype pieceStart = 0;
        qsizetype at = rowsStart;
        qsizetype rows = 0;
        bool first = !continued;
        while (at < block.size()) {
            qsizetype lineEnd = block.indexOf(u'\n', at);
            lineEnd = lineEnd < 0 ? block.size() : lineEnd + 1;
            const qsizetype rowsFrom = first ? rowsStart : pieceStart;
            if (rows > 0 && (rows == kTableRows || lineEnd - rowsFrom > kPieceChars)) {
                QString piece = block.mid(pieceStart, at - pieceStart);
                piece.chop(1);  // the line break between it and the next
                add(piece, blockStart + pieceStart, first ? QString() : tableHead);
                first = false;
                pieceStart = at;
                rows = 0;
            }
            ++rows;
            at = lineEnd;
        }
        add(block.mid(pieceStart), blockStart + pieceStart, first ? QString() : tableHead);
    };
    const auto append = [&](const QString& block, qsizetype blockStart) {
        const bool continued = !continuedHead.isEmpty();
        const QString tableHead = continued ? continuedHead : tableHeadOf(block);
        continuedHead.clear();
        if (!tableHead.isEmpty() && (continued || block.size() > kPieceChars || block.count(u'\n') > kTableRows + 1)) {
            appendTable(block, blockStart, tableHead, continued);
            return;
        }
        if (block.size() <= kPieceChars || fenceOf(QStringView(block).left(block.indexOf(u'\n'))).size() > 0) {
            add(block, blockStart, {});
            return;
        }
        for (qsizetype at = 0; at < block.size();) {
            const qsizetype end = pieceEnd(block, at, kPieceChars);
            add(block.mid(at, end - at), blockStart + at, {});
            at = end;
        }
    };
    const auto endBlock = [&] {
        append(current, currentStart);
        current.clear();
        fencedBlock = false;
    };
    qsizetype start = from;
    while (start <= text.size()) {
        const qsizetype lineStart = start;
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        const QStringView line = QStringView(text).mid(start, end - start);
        start = end + 1;

        if (openFence.isEmpty() && isBlank(line)) {
            if (!current.isEmpty())
                pendingBreak = true;
            if (end == text.size())
                break;
            continue;
        }
        const QStringView fence = fenceOf(line);
        // A fence at the very start of a line opens code whatever came
        // before; an indented one may belong to a list item above.
        const bool opensCode = openFence.isEmpty() && !fence.isEmpty() && !line.startsWith(u' ');
        if (pendingBreak) {
            if (!opensCode && continuesBlock(line))
                current += u"\n\n"_s;
            else
                endBlock();
            pendingBreak = false;
        } else if (!current.isEmpty()) {
            if (opensCode)
                endBlock();
            else
                current += u'\n';
        }
        if (current.isEmpty()) {
            currentStart = lineStart;
            fencedBlock = opensCode;
        }
        current += line;
        if (!fence.isEmpty()) {
            if (openFence.isEmpty()) {
                openFence = fence;
            } else if (fence == openFence) {
                openFence = {};
                // Nothing after the closing fence is code: a list or an
                // indented line below starts a block of its own.
                if (fencedBlock)
                    endBlock();
            }
        }
        if (end == text.size())
            break;
    }
    if (!current.isEmpty())
        append(current, currentStart);
    return result;
}

QString MarkdownBlockModel::breakable(const QString& text)
{
    qsizetype run = 0;
    qsizetype longest = 0;
    for (const QChar c : text) {
        run = c.isSpace() || c == QChar(0x200B) ? 0 : run + 1;
        longest = std::max(longest, run);
    }
    if (longest <= kUnbrokenRun)
        return text;
    QString shown;
    shown.reserve(text.size() + text.size() / kUnbrokenRun + 1);
    run = 0;
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        // Never between the halves of a surrogate pair.
        if (run >= kUnbrokenRun && !c.isLowSurrogate() && !c.isSpace()) {
            shown += QChar(0x200B);
            run = 0;
        }
        shown += c;
        run = c.isSpace() ? 0 : run + 1;
    }
    return shown;
}

QStringList MarkdownBlockModel::split(const QString& text)
{
    return splitFrom(text, 0).texts;
}

void MarkdownBlockModel::setText(const QString& text)
{
    if (text.size() == m_text.size() && text == m_text)
        return;
    // Text that only grew is cut again from the start of its last block but
    // one: every block before that is closed by a whole line that follows
    // it, so it cannot change. The block but one is taken along because
    // the last one's first line may still be growing into a list item that
    // joins it.
    Blocks blocks;
    qsizetype kept = 0;
    if (m_blocks.starts.size() >= 2 && text.size() > m_text.size() && text.startsWith(m_text)) {
        kept = m_blocks.starts.size() - 2;
        blocks = splitFrom(text, m_blocks.starts.at(kept), m_blocks.heads.at(kept));
    } else {
        blocks = splitFrom(text, 0);
    }
    const bool lengthChanges = text.size() != m_text.size();
    m_text = text;
    if (lengthChanges)
        emit lengthChanged();

    const qsizetype newCount = kept + blocks.texts.size();
    const qsizetype oldCount = m_blocks.texts.size();
    const qsizetype common = std::min(newCount, oldCount);
    for (qsizetype row = kept; row < common; ++row) {
        m_blocks.starts[row] = blocks.starts.at(row - kept);
        m_blocks.heads[row] = blocks.heads.at(row - kept);
        if (blocks.texts.at(row - kept) != m_blocks.texts.at(row)) {
            m_blocks.texts[row] = blocks.texts.at(row - kept);
            emit dataChanged(index(int(row)), index(int(row)));
        }
    }
    if (newCount > oldCount) {
        beginInsertRows({}, int(oldCount), int(newCount) - 1);
        m_blocks.texts.append(blocks.texts.mid(oldCount - kept));
        m_blocks.starts.append(blocks.starts.mid(oldCount - kept));
        m_blocks.heads.append(blocks.heads.mid(oldCount - kept));
        endInsertRows();
    } else if (newCount < oldCount) {
        beginRemoveRows({}, int(newCount), int(oldCount) - 1);
        m_blocks.texts.resize(newCount);
        m_blocks.starts.resize(newCount);
        m_blocks.heads.resize(newCount);
        endRemoveRows();
    }
    emit textChanged();
}

int MarkdownBlockModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_blocks.texts.size());
}

std::optional<MarkdownBlockModel::FencedCode> MarkdownBlockModel::fencedCode(const QString& block)
{
    const qsizetype firstEnd = block.indexOf(u'\n');
    const QStringView first = QStringView(block).left(firstEnd < 0 ? block.size() : firstEnd);
    const QStringView fence = fenceOf(first);
    if (fence.isEmpty())
        return std::nullopt;
    FencedCode code;
    code.language = first.trimmed().mid(3).trimmed().toString();
    if (firstEnd < 0)
        return code;
    QStringView body = QStringView(block).mid(firstEnd + 1);
    // The closing fence, when it has come, is no part of the code.
    const qsizetype lastStart = body.lastIndexOf(u'\n') + 1;
    if (fenceOf(body.mid(lastStart)) == fence && body.mid(lastStart).trimmed().size() >= 3)
        body = body.left(std::max<qsizetype>(0, lastStart - 1));
    code.code = body.toString();
    return code;
}

QVariant MarkdownBlockModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_blocks.texts.size())
        return {};
    const QString& block = m_blocks.texts.at(index.row());
    switch (role) {
    case BlockRole: return fencedCode(block) ? block : breakable(withTagsAsText(block));
    case IsCodeRole: return fencedCode(block).has_value();
    case CodeRole: return fencedCode(block).value_or(FencedCode()).code;
    case LanguageRole: return fencedCode(block).value_or(FencedCode()).language;
    case LineCountRole: return int(block.count(u'\n') + 1);
    case IsTableRole: return !fencedCode(block) && !tableHeadOf(block).isEmpty();
    default: return {};
    }
}

QHash<int, QByteArray> MarkdownBlockModel::roleNames() const
{
    return {{BlockRole, "block"}, {IsCodeRole, "isCode"}, {CodeRole, "code"}, {LanguageRole, "language"},
            {LineCountRole, "lineCount"}, {IsTableRole, "isTable"}};
}

QString MarkdownBlockModel::withTagsAsText(const QString& block)
{
    if (!block.contains(u'<'))
        return block;
    // An indented code block shows entities as written.
    if (block.startsWith(u"    "_s) || block.startsWith(u'\t'))
        return block;
    static const QRegularExpression kept(
        uR"(<(?:[A-Za-z][A-Za-z0-9.+-]{1,31}:[^\s<>]*|[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9.-]+)>)"_s,
        QRegularExpression::CaseInsensitiveOption);
    const qsizetype size = block.size();
    // Where each run of backticks begins, by its length: a code span's end
    // is found by lookup, not by reading the rest of the block again for
    // every run that opens none.
    QHash<qsizetype, QList<qsizetype>> runsByLength;
    for (qsizetype at = 0; at < size;) {
        if (block.at(at) != u'`') {
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < size && block.at(end) == u'`')
            ++end;
        runsByLength[end - at].append(at);
        at = end;
    }
    QString shown;
    shown.reserve(size + 16);
    qsizetype at = 0;
    while (at < size) {
        const QChar c = block.at(at);
        if (c == u'\\' && at + 1 < size) {
            shown += block.mid(at, 2);
            at += 2;
            continue;
        }
        if (c == u'`') {
            // A code span runs to the next run of as many backticks.
            qsizetype run = at;
            while (run < size && block.at(run) == u'`')
                ++run;
            const qsizetype ticks = run - at;
            // The first run of as many after it closes the span.
            qsizetype end = -1;
            if (const auto same = runsByLength.constFind(ticks); same != runsByLength.cend()) {
                const auto close = std::lower_bound(same->cbegin(), same->cend(), run);
                if (close != same->cend())
                    end = *close + ticks;
            }
            const qsizetype until = end < 0 ? run : end;
            shown += block.mid(at, until - at);
            at = until;
            continue;
        }
        if (c == u'<'
            && !kept.match(block, at, QRegularExpression::NormalMatch, QRegularExpression::AnchorAtOffsetMatchOption)
                        .hasMatch()) {
            shown += u"&lt;"_s;
            ++at;
            continue;
        }
        shown += c;
        ++at;
    }
    return shown;
}
