/*
 * Supplies the card, colours, shapes and text blocks that the diagram views draw with, and the
 * base view that ties them together. The base constructor measures the drawing area once, and
 * derived views lay out against its size. Painting fits the stored frame to the requested size,
 * draws the card, moves the origin to the area the card returns and then hands over to
 * paintDrawing. That returned area has to agree with the measured one, or the drawing would no
 * longer match its layout.
 */
#include "viz/diagrams/VizDiagramCard.h"

#include "viz/VizPalette.h"
#include "viz/charts/VizChartCard.h"

#include <QPainter>

#include <algorithm>

namespace VizDiagramCard {

QRectF drawingArea(VizText& text, const QSizeF& frame, const QString& title)
{
    QRectF area(padding, padding, frame.width() - 2 * padding, frame.height() - 2 * padding);
    // Moving only the top edge keeps the bottom padding, so a title costs height: a 1100 × 700
    // frame leaves 1052 × 652 without one and less with one.
    if (!title.isEmpty())
        area.setTop(area.top() + text.lineHeight(VizChartCard::titleStyle()) + spacing);
    return area;
}

QRectF paintCard(QPainter& painter, VizText& text, const QSizeF& frame, const QString& title)
{
    // The chart card draws the same white and title.
    return VizChartCard::paintCard(painter, text, frame, title);
}

QColor gray(double opacity)
{
    return withOpacity(QColor(0x8E, 0x8E, 0x93), opacity);
}

QColor withOpacity(QColor color, double opacity)
{
    // Scales the alpha the colour already has, so half-transparent at 0.4 gives 0.2.
    color.setAlphaF(float(std::clamp(opacity, 0.0, 1.0) * color.alphaF()));
    return color;
}

void paintShadow(QPainter& painter, const QPainterPath& shape, double opacity, double radius, QPointF offset)
{
    constexpr int layers = 3;
    painter.save();
    painter.translate(offset);
    const QColor shade = withOpacity(Qt::black, opacity / (layers + 1));
    painter.setBrush(shade);
    // Widest layer first, each also filling the shape, so the shade adds up towards the middle.
    // With opacity 0.15 and radius 3, each layer has alpha 0.0375 and the pens are 6, 4 and 2
    // wide, reaching 3, 2 and 1 points past the outline.
    for (int i = layers; i >= 1; --i) {
        painter.setPen(QPen(shade, 2 * radius * i / layers, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPath(shape);
    }
    painter.restore();
}

QPainterPath roundedRect(const QRectF& rect, double radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPainterPath capsule(const QRectF& rect)
{
    return roundedRect(rect, std::min(rect.width(), rect.height()) / 2);
}

quint32 stableHash(const QString& text)
{
    quint32 hash = 2166136261u;
    for (const char byte : text.toUtf8()) {
        // The cast matters where char is signed: a byte above 127 would otherwise be sign-extended
        // and flip the upper 24 bits too.
        hash ^= quint8(byte);
        hash *= 16777619u;
    }
    return hash;
}

QColor nodeColor(const VizGraphNode& node)
{
    // Nodes of one category share a palette colour; the remainder keeps the index between 0 and 9.
    const quint32 hash = stableHash(node.category.value_or(node.id));
    return VizPalette::color(node.colorHex, qsizetype(hash % 10));
}

void TextBlock::add(const QStringList& texts, const VizText::Style& style)
{
    for (const QString& line : texts)
        lines.append({line, style});
}

QSizeF TextBlock::size(VizText& text) const
{
    double width = 0;
    double height = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        width = std::max(width, text.width(lines.at(i).text, lines.at(i).style));
        height += text.lineHeight(lines.at(i).style) + (i > 0 ? lineSpacing : 0);
    }
    return {width, height};
}

void TextBlock::draw(QPainter& painter, VizText& text, const QRectF& rect) const
{
    double top = rect.top();
    for (const Line& line : lines) {
        const double height = text.lineHeight(line.style);
        text.draw(painter, line.text, QRectF(rect.left(), top, rect.width(), height),
                  (centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop, line.style);
        top += height + lineSpacing;
    }
}

} // namespace VizDiagramCard

VizDiagramView::VizDiagramView(QString title, QSizeF frame) : m_title(std::move(title)), m_frame(frame)
{
    VizText text;
    m_area = VizDiagramCard::drawingArea(text, m_frame, m_title);
}

void VizDiagramView::paint(QPainter& painter, const QSizeF& size) const
{
    // An empty frame would make the scale below divide by zero.
    if (m_frame.isEmpty())
        return;
    VizText text;
    painter.save();
    // Laid out for m_frame: another size shows the same picture, scaled.
    const double scale = std::min(size.width() / m_frame.width(), size.height() / m_frame.height());
    if (scale != 1) {
        // The smaller scale fits both sides and the rest is split evenly: a 1100 × 700 frame shown
        // at 550 × 700 is halved and moved down 175.
        painter.translate((size.width() - m_frame.width() * scale) / 2, (size.height() - m_frame.height() * scale) / 2);
        painter.scale(scale, scale);
    }
    const QRectF area = VizDiagramCard::paintCard(painter, text, m_frame, m_title);
    painter.translate(area.topLeft());
    paintDrawing(painter, text);
    painter.restore();
}
