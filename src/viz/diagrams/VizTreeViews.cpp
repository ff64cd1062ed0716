/*
 * Draws one tree of labelled nodes in three styles: a mind map, an org chart and an outline with
 * folder and page icons. The constructor has DiagramLayout place the nodes for the chosen style,
 * and paintDrawing then draws the connecting lines followed by the nodes. nodeContent works out
 * the text and box of a node for measuring as well as painting, so the sizes given to the mind
 * map's layout match what appears.
 */
#include "viz/diagrams/VizDiagramViews.h"

#include "viz/VizPalette.h"

#include <QPainter>
#include <QPainterPath>

using namespace VizDiagramCard;

namespace viz_tree_views_detail {

// Labels wider than this wrap (mind map) or are cut (org chart).
constexpr double kMaxLabelWidth = 160;
// The icon, its gap and the padding come on top, so a label that fills this width makes a box of
// 260 + 16 + 12 = 288 points.
constexpr double kMaxOutlineLabelWidth = 260;

// The outline's icons, drawn in a box of about 12 × 10 points: a filled
// folder for a node with children, a page with lines for a leaf.
void paintFolderIcon(QPainter& painter, const QRectF& box)
{
    QPainterPath folder;
    // In a box 12 × 10 the tab rises 2.2 points above the body. Its top edge runs over the first
    // 4.2 points and slopes down to the body at 5.4.
    const double tab = box.height() * 0.22;
    folder.moveTo(box.left(), box.top() + tab);
    folder.lineTo(box.left(), box.bottom());
    folder.lineTo(box.right(), box.bottom());
    folder.lineTo(box.right(), box.top() + tab);
    folder.lineTo(box.left() + box.width() * 0.45, box.top() + tab);
    folder.lineTo(box.left() + box.width() * 0.35, box.top());
    folder.lineTo(box.left(), box.top());
    folder.closeSubpath();
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(VizPalette::categorical().at(0));
    painter.drawPath(folder);
    painter.restore();
}

void paintDocumentIcon(QPainter& painter, const QRectF& box)
{
    // The page is narrower than the box and centred in it: 8 × 10 in a box of 12 × 10.
    const QRectF page(box.center().x() - box.height() * 0.4, box.top(), box.height() * 0.8, box.height());
    painter.save();
    painter.setPen(QPen(gray(), 0.9));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(page, 1, 1);
    for (int i = 1; i <= 3; ++i) {
        // Dividing by 4.5 spreads the three lines over the page and keeps the last off its lower
        // edge: on a page 10 high they lie about 3.0, 5.2 and 7.5 below the top.
        const double y = page.top() + page.height() * i / 4.5 + 0.8;
        painter.drawLine(QPointF(page.left() + 1.8, y), QPointF(page.right() - 1.8, y));
    }
    painter.restore();
}

} // namespace viz_tree_views_detail

// m_style has to be set before the body runs, because nodeContent reads it while the mind map is
// being measured.
VizTreeDiagramView::VizTreeDiagramView(Style style, QString title, const VizTreeNode& root, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_style(style)
{
    const QSizeF area = canvas();
    switch (style) {
    case Style::mindMap: {
        // Laid out with the sizes the boxes are drawn at, so none covers
        // another.
        m_nodes = DiagramLayout::flattenTree(root);
        VizText text;
        QList<QSizeF> sizes;
        // Sizes are matched to nodes by their place in the list, so they are gathered in the order
        // flattenTree returned.
        for (const LaidOutNode& node : std::as_const(m_nodes))
            sizes.append(nodeContent(text, node).box.size());
        m_nodes = DiagramLayout::radial(root, area.width(), area.height(), sizes);
        break;
    }
    case Style::orgChart:
        m_nodes = DiagramLayout::topDownTree(root, area.width(), area.height());
        break;
    case Style::tree:
        m_nodes = DiagramLayout::leftToRightTree(root, area.width(), area.height());
        break;
    }
}

void VizTreeDiagramView::paintDrawing(QPainter& painter, VizText& text) const
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    switch (m_style) {
    case Style::mindMap:
        painter.setPen(QPen(gray(0.5), 1.5));
        break;
    case Style::orgChart:
        painter.setPen(QPen(gray(), 1.5));
        break;
    case Style::tree:
        painter.setPen(QPen(gray(0.6), 1.2));
        break;
    }
    // Lines come before the nodes so that the boxes are painted over them; in the mind map they
    // run from centre to centre.
    for (const LaidOutNode& node : m_nodes) {
        if (!node.parentID)
            continue;
        // A parent's ID serves as its index in m_nodes, so the list must stay in the order of the
        // IDs.
        const QPointF p = m_nodes.at(*node.parentID).position;
        const QPointF c = node.position;
        switch (m_style) {
        case Style::mindMap:
            painter.drawLine(p, c);
            break;
        case Style::orgChart: {
            // The line leaves 18 points below the parent's centre, turns halfway and stops 18
            // above the child's. With the parent at y = 40 and the child at 120 it passes through
            // y = 58, 80, 80 and 102.
            const double m = (p.y() + c.y()) / 2;
            const QPointF elbow[] = {{p.x(), p.y() + 18}, {p.x(), m}, {c.x(), m}, {c.x(), c.y() - 18}};
            painter.drawPolyline(elbow, 4);
            break;
        }
        case Style::tree: {
            // The same elbow turned sideways, with 40 points at either end: from x = 60 to x = 260
            // it passes through 100, 160, 160 and 220.
            const double m = (p.x() + c.x()) / 2;
            const QPointF elbow[] = {{p.x() + 40, p.y()}, {m, p.y()}, {m, c.y()}, {c.x() - 40, c.y()}};
            painter.drawPolyline(elbow, 4);
            break;
        }
        }
    }
    painter.restore();
    for (const LaidOutNode& node : m_nodes)
        paintNode(painter, text, node);
}

// Taken from nodeContent, so it is the same box that paintNode fills.
QRectF VizTreeDiagramView::nodeBox(VizText& text, const LaidOutNode& node) const
{
    return nodeContent(text, node).box;
}

// Builds the text first, measures it, then centres a padded box on the node's position. The
// padding is returned too, because paintNode needs it to find where the icon and the text begin.
VizTreeDiagramView::NodeContent VizTreeDiagramView::nodeContent(VizText& text, const LaidOutNode& node) const
{
    namespace d = viz_tree_views_detail;
    const QColor white = Qt::white;
    TextBlock block;
    double padX = 0;
    double padY = 0;
    switch (m_style) {
    case Style::mindMap: {
        const bool root = node.level == 0;
        const VizText::Style label = root ? VizText::Style{16, VizText::Weight::bold, white}
                                          : VizText::Style{12, VizText::Weight::regular, white};
        block.add(text.wrapped(node.label, d::kMaxLabelWidth, 2, label), label);
        // Unlike in the org chart, an empty note adds no line here.
        if (node.note && !node.note->isEmpty()) {
            const VizText::Style note{9, VizText::Weight::regular, withOpacity(white, 0.8)};
            block.add({text.elided(*node.note, d::kMaxLabelWidth, note)}, note);
        }
        padX = root ? 14 : 10;
        padY = root ? 10 : 6;
        break;
    }
    case Style::orgChart: {
        const VizText::Style label{12, VizText::Weight::bold, white};
        block.add({text.elided(node.label, d::kMaxLabelWidth, label)}, label);
        // Present but empty still takes its line.
        if (node.note) {
            const VizText::Style note{9, VizText::Weight::regular, withOpacity(white, 0.85)};
            block.add({text.elided(*node.note, d::kMaxLabelWidth, note)}, note);
        }
        padX = 12;
        padY = 6;
        break;
    }
    case Style::tree: {
        const VizText::Style label{11, VizText::Weight::regular, Qt::black, true};
        block.add(text.wrapped(node.label, d::kMaxOutlineLabelWidth, 0, label), label);
        block.centred = false;
        padX = 6;
        padY = 3;
        break;
    }
    }

    const QSizeF textSize = block.size(text);
    constexpr double iconWidth = 12;
    constexpr double iconGap = 4;
    // Only the outline reserves room for an icon. Text of 80 × 14 gives content of 96 × 14 and,
    // with padding 6 and 3, a box of 108 × 20.
    const double contentWidth = textSize.width() + (m_style == Style::tree ? iconWidth + iconGap : 0);
    // The floor of 10 is the icon's height, so the box encloses the icon even when the text is
    // lower.
    const double contentHeight = std::max(textSize.height(), m_style == Style::tree ? 10.0 : 0.0);
    const QRectF box(node.position.x() - contentWidth / 2 - padX, node.position.y() - contentHeight / 2 - padY,
                     contentWidth + 2 * padX, contentHeight + 2 * padY);
    return NodeContent{block, textSize, box, padX};
}

void VizTreeDiagramView::paintNode(QPainter& painter, VizText& text, const LaidOutNode& node) const
{
    namespace d = viz_tree_views_detail;
    const NodeContent content = nodeContent(text, node);
    const TextBlock& block = content.block;
    const QSizeF& textSize = content.textSize;
    const QRectF& box = content.box;
    // Must equal the values in nodeContent, which sized the box with them; otherwise the text
    // would no longer fit between icon and padding.
    constexpr double iconWidth = 12;
    constexpr double iconGap = 4;
    const double padX = content.padX;

    switch (m_style) {
    case Style::mindMap: {
        const QPainterPath shape = capsule(box);
        // The shadow goes first so that the fill covers the part of it under the shape.
        paintShadow(painter, shape, 0.10, 3, QPointF(0, 2));
        painter.fillPath(shape, VizPalette::color(node.colorHex, qsizetype(node.level)));
        break;
    }
    case Style::orgChart: {
        const QPainterPath shape = roundedRect(box, 6);
        paintShadow(painter, shape, 0.12, 2, QPointF(0, 1));
        painter.fillPath(shape, VizPalette::color(node.colorHex, qsizetype(node.level)));
        break;
    }
    case Style::tree: {
        painter.fillPath(roundedRect(box, 4), gray(0.08));
        const QRectF icon(box.left() + padX, box.center().y() - 5, iconWidth, 10);
        if (node.childIDs.isEmpty())
            d::paintDocumentIcon(painter, icon);
        else
            d::paintFolderIcon(painter, icon);
        break;
    }
    }
    // For an outline box 108 wide the text starts 6 + 12 + 4 = 22 points in, and 80 points of text
    // leave the same padding of 6 on the right.
    const double textLeft = box.left() + padX + (m_style == Style::tree ? iconWidth + iconGap : 0);
    block.draw(painter, text,
               QRectF(textLeft, box.center().y() - textSize.height() / 2, textSize.width(), textSize.height()));
}
