#include "chat/TextLayout.h"

#include "chat/MarkdownBlockModel.h"
#include "chat/TableGrid.h"

#include <QAbstractTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

namespace {

// The Markdown a view's document was last given.
constexpr char kShownMarkdown[] = "tovimbleShownMarkdown";

// The document's one table, when it holds nothing but that table.
QTextTable* onlyTableOf(QTextDocument* document)
{
    const QList<QTextFrame*> frames = document->rootFrame()->childFrames();
    if (frames.size() != 1)
        return nullptr;
    auto* table = qobject_cast<QTextTable*>(frames.first());
    // A table in a document has an empty block before and after it.
    if (!table || table->firstPosition() > 1 || document->characterCount() - table->lastPosition() > 3)
        return nullptr;
    return table;
}

// The edges of the table's columns as laid out, and its width.
QList<qreal> columnEdgesOf(QTextDocument* document, QTextTable* table)
{
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    QList<qreal> edges;
    for (int column = 0; column < table->columns(); ++column)
        edges.append(layout->blockBoundingRect(table->cellAt(0, column).firstCursorPosition().block()).left());
    edges.append(layout->frameBoundingRect(table).width());
    return edges;
}

// Grows the table `before` was read into by the rows `text` adds, reading
// only its last row (which a stream may have cut short) and the new ones:
// Qt reads a Markdown table in time that grows with the square of its
// rows, and a whole piece read again on every streamed delta held each
// step for tens of milliseconds. False where the text is not the same
// table grown, or where the new rows moved the columns: the rows above,
// laid out again, are then read again too.
bool appendTableRows(QTextDocument* shown, const QString& before, const QString& text)
{
    if (before.isEmpty() || text.size() <= before.size() || !text.startsWith(before))
        return false;
    QTextTable* table = onlyTableOf(shown);
    const qsizetype delimiterEnd = text.indexOf(u'\n', text.indexOf(u'\n') + 1);
    const qsizetype lastLine = before.lastIndexOf(u'\n') + 1;
    // Its rows are its lines but the delimiter row, the last one not the head.
    if (!table || delimiterEnd < 0 || lastLine <= delimiterEnd || table->rows() != before.count(u'\n'))
        return false;
    const QStringView tail = QStringView(text).mid(lastLine);
    for (QStringView line : tail.split(u'\n')) {
        if (line.trimmed().isEmpty())
            return false;
    }
    QTextDocument read;
    read.setMarkdown(text.left(delimiterEnd + 1) + tail.toString());
    QTextTable* rows = onlyTableOf(&read);
    if (!rows || rows->columns() != table->columns() || rows->rows() != tail.count(u'\n') + 2)
        return false;

    const QList<qreal> edges = columnEdgesOf(shown, table);
    QTextCursor edit(shown);
    edit.beginEditBlock();
    const int first = table->rows() - 1;
    table->removeRows(first, 1);
    table->appendRows(rows->rows() - 1);
    for (int row = 1; row < rows->rows(); ++row) {
        // A row cut short reads as its last cell spanning the columns it
        // lacks: the span is made here and not copied, as a span in each
        // cell it covers wrote past the table's layout.
        for (int column = 0; column < rows->columns();) {
            const QTextTableCell from = rows->cellAt(row, column);
            if (from.columnSpan() > 1)
                table->mergeCells(first + row - 1, column, 1, from.columnSpan());
            QTextTableCell to = table->cellAt(first + row - 1, column);
            QTextCharFormat format = from.format();
            format.clearProperty(QTextFormat::TableCellColumnSpan);
            format.clearProperty(QTextFormat::TableCellRowSpan);
            to.setFormat(format);
            QTextCursor source = from.firstCursorPosition();
            source.setPosition(from.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            QTextCursor target = to.firstCursorPosition();
            target.setBlockFormat(source.blockFormat());
            target.setBlockCharFormat(from.firstCursorPosition().blockCharFormat());
            target.insertFragment(source.selection());
            column = from.column() + from.columnSpan();
        }
    }
    edit.endEditBlock();
    return columnEdgesOf(shown, table) == edges;
}

}  // namespace

QString TextLayout::breakable(const QString& text)
{
    return MarkdownBlockModel::breakable(text);
}

void TextLayout::setMarkdown(QQuickTextDocument* document, const QString& text)
{
    QTextDocument* shown = document ? document->textDocument() : nullptr;
    if (!shown)
        return;
    // The views are read-only: no undo steps for what they are given.
    shown->setUndoRedoEnabled(false);
    if (!appendTableRows(shown, shown->property(kShownMarkdown).toString(), text)) {
        QTextCursor edit(shown);
        edit.beginEditBlock();
        shown->setMarkdown(text);
        TableGrid::takeBordersOff(shown);
        edit.endEditBlock();
    }
    shown->setProperty(kShownMarkdown, text);
}
