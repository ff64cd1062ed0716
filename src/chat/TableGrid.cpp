#include "chat/TableGrid.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <algorithm>
#include <functional>
#include <limits>

namespace {

// The border style a table had before its borders were taken off.
constexpr int kGridStyle = QTextFormat::UserProperty + 0x7467;

void forEachTable(QTextFrame* frame, const std::function<void(QTextTable*)>& visit)
{
    for (QTextFrame* child : frame->childFrames()) {
        if (auto* table = qobject_cast<QTextTable*>(child))
            visit(table);
        forEachTable(child, visit);
    }
}

qreal padding(const QTextTableFormat& table, const QTextTableCellFormat& cell, QTextFormat::Property side)
{
    return cell.hasProperty(side) ? cell.doubleProperty(side) : table.cellPadding();
}

// The four sides, `width` wide, of the rectangle `inner` lies in.
void drawFrame(QPainter* painter, const QRectF& inner, qreal width, const QBrush& brush)
{
    const QRectF outer = inner.adjusted(-width, -width, width, width);
    painter->fillRect(QRectF(outer.left(), outer.top(), outer.width(), width), brush);
    painter->fillRect(QRectF(outer.left(), inner.bottom(), outer.width(), width), brush);
    painter->fillRect(QRectF(outer.left(), inner.top(), width, inner.height()), brush);
    painter->fillRect(QRectF(inner.right(), inner.top(), width, inner.height()), brush);
}

// Each cell's border around its padding, and the table's around its cells
// and their spacing, where Qt's layout left them room.
void drawGrid(QPainter* painter, QTextDocument* document, QTextTable* table)
{
    const QTextTableFormat format = table->format();
    const qreal border = format.border();
    if (border <= 0 || table->rows() == 0 || table->columns() == 0)
        return;
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const QBrush brush = format.borderBrush();
    const qreal spacing = format.cellSpacing();
    const auto cellFormat = [&](int row, int column) { return table->cellAt(row, column).format().toTableCellFormat(); };
    const auto firstBlock = [&](int row, int column) {
        return layout->blockBoundingRect(table->cellAt(row, column).firstCursorPosition().block());
    };
    QList<qreal> lefts;
    QList<qreal> rights;
    for (int column = 0; column < table->columns(); ++column) {
        const QRectF block = firstBlock(0, column);
        const QTextTableCellFormat cell = cellFormat(0, column);
        lefts.append(block.left() - padding(format, cell, QTextFormat::TableCellLeftPadding));
        rights.append(block.right() + padding(format, cell, QTextFormat::TableCellRightPadding));
    }
    const auto rowTop = [&](int row) {
        qreal top = std::numeric_limits<qreal>::max();
        for (int column = 0; column < table->columns(); ++column)
            top = std::min(top, firstBlock(row, column).top()
                                    - padding(format, cellFormat(row, column), QTextFormat::TableCellTopPadding));
        return top;
    };
    const int rows = table->rows();
    const qreal tableTop = rowTop(0);
    qreal top = tableTop;
    for (int row = 0; row < rows; ++row) {
        const bool last = row + 1 == rows;
        const qreal next = last ? 0 : rowTop(row + 1);
        // A row ends where the next one's borders and spacing begin, the
        // last where its tallest cell does.
        qreal bottom = next - 2 * border - spacing;
        for (int column = 0; last && column < table->columns(); ++column) {
            const QRectF block = layout->blockBoundingRect(table->cellAt(row, column).lastCursorPosition().block());
            const qreal end = block.bottom() + padding(format, cellFormat(row, column), QTextFormat::TableCellBottomPadding);
            bottom = column == 0 ? end : std::max(bottom, end);
        }
        for (int column = 0; column < table->columns(); ++column)
            drawFrame(painter, QRectF(lefts.at(column), top, rights.at(column) - lefts.at(column), bottom - top),
                      border, brush);
        if (last) {
            const qreal around = border + spacing;
            drawFrame(painter,
                      QRectF(lefts.first(), tableTop, rights.last() - lefts.first(), bottom - tableTop)
                          .adjusted(-around, -around, around, around),
                      border, brush);
        }
        top = next;
    }
}

}  // namespace

TableGrid::TableGrid(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(false);
    // No picture until there is a grid to draw (refresh).
    setFlag(ItemHasContents, false);
}

void TableGrid::setDocument(QQuickTextDocument* document)
{
    if (m_document == document)
        return;
    disconnect(m_laidOut);
    m_document = document;
    if (QTextDocument* shown = document ? document->textDocument() : nullptr) {
        m_laidOut = connect(shown->documentLayout(), &QAbstractTextDocumentLayout::update, this, &TableGrid::refresh);
    }
    refresh();
    emit documentChanged();
}

void TableGrid::refresh()
{
    // A picture only over a grid: one the size of every paragraph's text
    // would hold memory for nothing. Hidden is not enough: the window
    // paints a hidden item with contents when it comes in, and keeps the
    // picture (bench_window_stream: +35 MiB after a reply, +13 without).
    bool grids = false;
    if (QTextDocument* shown = m_document ? m_document->textDocument() : nullptr) {
        forEachTable(shown->rootFrame(), [&](QTextTable* table) { grids = grids || table->format().hasProperty(kGridStyle); });
    }
    setVisible(grids);
    if (grids) {
        setFlag(ItemHasContents, true);
        update();
    } else if (flags().testFlag(ItemHasContents)) {
        // Marked changed while it still has contents, so the next sync
        // drops the picture it holds.
        update();
        setFlag(ItemHasContents, false);
    }
}

void TableGrid::paint(QPainter* painter)
{
    QTextDocument* shown = m_document ? m_document->textDocument() : nullptr;
    if (!shown)
        return;
    forEachTable(shown->rootFrame(), [&](QTextTable* table) {
        if (table->format().hasProperty(kGridStyle))
            drawGrid(painter, shown, table);
    });
}

void TableGrid::takeBordersOff(QTextDocument* document)
{
    // Found from their cells' blocks: inside an edit block (where a view
    // is given its text in one layout pass) the frames are not known yet.
    QSet<QTextTable*> tables;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (auto* table = qobject_cast<QTextTable*>(document->objectForFormat(block.charFormat())))
            tables.insert(table);
    }
    for (QTextTable* table : std::as_const(tables)) {
        QTextTableFormat format = table->format();
        if (format.border() <= 0 || format.borderStyle() == QTextFrameFormat::BorderStyle_None)
            continue;
        format.setProperty(kGridStyle, int(format.borderStyle()));
        format.setBorderStyle(QTextFrameFormat::BorderStyle_None);
        table->setFormat(format);
    }
}
