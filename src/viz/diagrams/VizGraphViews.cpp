/*
 * Draws one kind of graph payload in three ways: as boxes with arrows, as capsules with straight
 * lines, and as boxes joined by bands of varying thickness. Each constructor stores the graph and
 * then computes geometry from canvas(), which works because the base class has already measured
 * the drawing area. Painting reads that geometry by node id, draws the links first and the nodes
 * over them, and skips whatever has no place in the layout. Since ids are the keys, nodes that
 * share an id also share one position.
 */
#include "viz/diagrams/VizDiagramViews.h"

#include "viz/VizPalette.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <limits>

using namespace VizDiagramCard;

namespace viz_graph_views_detail {

// A label centred in a box, at most two lines, cut beyond.
void paintBoxLabel(QPainter& painter, VizText& text, const QString& label, const QRectF& box, double inset,
                   const VizText::Style& style)
{
    // The wrap width is kept at 1 or more for boxes narrower than their two insets. Vertical
    // centring is done here through the rectangle's top, because the block draws downwards from
    // there and ignores the rectangle's height.
    TextBlock block;
    block.add(text.wrapped(label, std::max(box.width() - 2 * inset, 1.0), 2, style), style);
    const QSizeF size = block.size(text);
    block.draw(painter, text, QRectF(box.left() + inset, box.center().y() - size.height() / 2, box.width() - 2 * inset,
                                     size.height()));
}

} // namespace viz_graph_views_detail

// MARK: Flowchart

VizFlowchartView::VizFlowchartView(QString title, VizGraphData graph, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_graph(std::move(graph))
{
    // Reads the member, not the parameter, which has been moved from by now.
    m_boxes = DiagramLayout::flowchartBoxes(m_graph.nodes, m_graph.edges, canvas().width(), canvas().height());
}

void VizFlowchartView::paintDrawing(QPainter& painter, VizText& text) const
{
    painter.save();
    for (const VizGraphEdge& edge : m_graph.edges) {
        const auto from = m_boxes.constFind(edge.from);
        const auto to = m_boxes.constFind(edge.to);
        if (from == m_boxes.constEnd() || to == m_boxes.constEnd())
            continue;
        const QPointF s(from->right(), from->center().y());
        const QPointF e(to->left(), to->center().y());
        const double m = (s.x() + e.x()) / 2;
        // Leaves the source's right side, turns halfway and enters the target's left side. With
        // box left edges at 40 and 400, the line starts at x = 180, turns at 290 and ends at 400.
        const QPointF connector[] = {s, {m, s.y()}, {m, e.y()}, e};
        painter.setPen(QPen(gray(), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(connector, 4);
        // The tip lies on the target's left edge and the base 6 points before it, so the box
        // painted later does not cover the head.
        const QPointF head[] = {e, {e.x() - 6, e.y() - 3}, {e.x() - 6, e.y() + 3}};
        painter.setPen(Qt::NoPen);
        painter.setBrush(gray());
        painter.drawPolygon(head, 3);
    }
    painter.restore();

    const VizText::Style label{12, VizText::Weight::regular, Qt::white};
    for (const VizGraphNode& node : m_graph.nodes) {
        const auto box = m_boxes.constFind(node.id);
        if (box == m_boxes.constEnd())
            continue;
        const QPainterPath shape = roundedRect(*box, 8);
        // The shadow has to come before the fill, which then hides the part of it under the box.
        paintShadow(painter, shape, 0.15, 3, QPointF(0, 2));
        painter.fillPath(shape, nodeColor(node));
        viz_graph_views_detail::paintBoxLabel(painter, text, node.label, *box, 8, label);
    }
}

// MARK: Network

VizNetworkView::VizNetworkView(QString title, VizGraphData graph, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_graph(std::move(graph))
{
    m_positions = DiagramLayout::forceDirected(m_graph.nodes, m_graph.edges, iterations, canvas().width(),
                                               canvas().height());
}

void VizNetworkView::paintDrawing(QPainter& painter, VizText& text) const
{
    painter.save();
    painter.setPen(QPen(gray(0.4), 1));
    for (const VizGraphEdge& edge : m_graph.edges) {
        const auto from = m_positions.constFind(edge.from);
        const auto to = m_positions.constFind(edge.to);
        if (from != m_positions.constEnd() && to != m_positions.constEnd())
            painter.drawLine(*from, *to);
    }
    painter.restore();

    const VizText::Style label{10, VizText::Weight::regular, Qt::white};
    for (const VizGraphNode& node : m_graph.nodes) {
        const auto position = m_positions.constFind(node.id);
        if (position == m_positions.constEnd())
            continue;
        // Labels break only at their own line feeds and are not wrapped, so the longest line sets
        // the capsule's width.
        TextBlock block;
        block.add(node.label.split(QLatin1Char('\n')), label);
        const QSizeF size = block.size(text);
        // Centres the text on the node's position with 6 points of padding at the sides and 3
        // above and below: text of 40 × 12 gets a box of 52 × 18. The adjusted() call below takes
        // the same amounts off again, so the two must change together.
        const QRectF box(position->x() - size.width() / 2 - 6, position->y() - size.height() / 2 - 3,
                         size.width() + 12, size.height() + 6);
        painter.fillPath(capsule(box), nodeColor(node));
        block.draw(painter, text, box.adjusted(6, 3, -6, -3));
    }
}

// MARK: Sankey

double VizSankeyView::bandScale(const LayeredLayout& layout, const EdgeIndex& index, double height)
{
    // The scale of the most crowded column: every box is at least as tall
    // as its flow at this scale, so a box's bands fit beside it.
    double scale = std::numeric_limits<double>::infinity();
    for (const QStringList& column : layout.columns) {
        if (column.isEmpty())
            continue;
        double total = 0;
        for (const QString& id : column)
            total += DiagramLayout::nodeValue(id, index);
        // Takes off 40 points at the top and bottom and 12 between neighbouring boxes, then shares
        // the rest by flow. At height 600, a column with values 10 and 30 gives (600 − 80 − 12) /
        // 40 = 12.7 points per unit. Node values are at least 1, so the total is not zero.
        scale = std::min(scale, (height - 80 - 12 * double(column.size() - 1)) / total);
    }
    // The scale is still infinite when no column has a node, and negative when the gaps alone use
    // up the height, as with 45 nodes in a column at height 600 (520 − 528). Both become 0, which
    // leaves the bands at their minimum thickness.
    return std::isfinite(scale) ? std::max(scale, 0.0) : 0.0;
}

VizSankeyView::VizSankeyView(QString title, VizGraphData graph, QSizeF frame)
    : VizDiagramView(std::move(title), frame), m_graph(std::move(graph))
{
    m_layout = DiagramLayout::layered(m_graph.nodes, m_graph.edges, canvas().width(), canvas().height());
    const EdgeIndex index(m_graph.edges);
    const double scale = bandScale(m_layout, index, canvas().height());

    struct Side {
        double total = 0;
        double used = 0;
    };
    // Two passes are needed: centring a stack of bands takes its full thickness, so the totals
    // must be complete before the first band is placed.
    QHash<QString, Side> leaving;
    QHash<QString, Side> arriving;
    QList<double> thickness;
    for (const VizGraphEdge& edge : m_graph.edges) {
        const double weight = edge.weight.value_or(1.0);
        // Appended for edges without boxes too, so that the list stays in step with the edge index
        // used in the second pass. Zero and negative weights get the minimum of 2 points.
        thickness.append(std::max(2.0, weight > 0 ? weight * scale : 0.0));
        // Counts just the edges that the second pass will place; others would push the stack off
        // the box's middle.
        if (m_layout.rects.contains(edge.from) && m_layout.rects.contains(edge.to)) {
            leaving[edge.from].total += thickness.last();
            arriving[edge.to].total += thickness.last();
        }
    }
    // The bands at one side of a box lie side by side, in edge order,
    // centred on the box's middle.
    const auto place = [](Side& side, const QRectF& rect, double width) {
        // For a box centred at y = 100 with bands of 10 and 30, the stack starts at 80: the first
        // band's middle is 85 and the second's is 105, so they cover 80 to 90 and 90 to 120.
        const double middle = rect.center().y() - side.total / 2 + side.used + width / 2;
        side.used += width;
        return middle;
    };
    for (qsizetype i = 0; i < m_graph.edges.size(); ++i) {
        const VizGraphEdge& edge = m_graph.edges.at(i);
        const auto from = m_layout.rects.constFind(edge.from);
        const auto to = m_layout.rects.constFind(edge.to);
        if (from == m_layout.rects.constEnd() || to == m_layout.rects.constEnd())
            continue;
        const double width = thickness.at(i);
        // Each call advances `used` on its side, so it must run once per band and in edge order.
        const QPointF start(from->right(), place(leaving[edge.from], *from, width));
        const QPointF end(to->left(), place(arriving[edge.to], *to, width));
        m_bands.append({start, end, width});
    }
}

void VizSankeyView::paintDrawing(QPainter& painter, VizText& text) const
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    for (const Band& band : m_bands) {
        const double m = (band.start.x() + band.end.x()) / 2;
        QPainterPath flow(band.start);
        // The control points share the height of their ends, so the curve leaves and arrives
        // horizontally. The pen's width is then vertical at the boxes, as the stacking assumes.
        flow.cubicTo(QPointF(m, band.start.y()), QPointF(m, band.end.y()), band.end);
        // Flat caps end the band at the box edges instead of half a thickness beyond them.
        painter.setPen(QPen(gray(0.35), band.thickness, Qt::SolidLine, Qt::FlatCap));
        painter.drawPath(flow);
    }
    painter.restore();

    const VizText::Style label{11, VizText::Weight::regular, Qt::white};
    for (const VizGraphNode& node : m_graph.nodes) {
        const auto rect = m_layout.rects.constFind(node.id);
        if (rect == m_layout.rects.constEnd())
            continue;
        painter.fillPath(roundedRect(*rect, 4), nodeColor(node));
        viz_graph_views_detail::paintBoxLabel(painter, text, node.label, *rect, 6, label);
    }
}
