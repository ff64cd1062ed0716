/*
 * Paints the scatter, bubble, pie and donut charts. Scatter and bubble share one routine and
 * differ by a flag, which picks between fixed discs and translucent ones sized by value. Both
 * routines first gather categories and totals or ranges from the data, then paint the card, take
 * the legend's room off the remaining area, and only then lay out the plot, because each step
 * shrinks the rectangle the next one uses. Per-point lists run parallel to the input, so entries
 * that cannot be drawn keep their index and are skipped while drawing.
 */
#include "viz/charts/VizChartCard.h"
#include "viz/charts/VizChartViews.h"

#include "viz/VizPalette.h"

#include <QPainter>
#include <QImage>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace viz_point_detail {

using namespace VizChartCard;

// Sizes are areas, turned into radii by sqrt(area / pi): 70 gives a radius of about 4.7.
constexpr double kScatterSymbolArea = 70;  // square points
constexpr double kBubbleMinArea = 40;
constexpr double kBubbleMaxArea = 1800;

// The scatter plot's points as one pre-drawn disc per colour, placed on
// whole device pixels: thousands of points cost a blit each instead of an
// anti-aliased path. False when the painter is rotated or sheared.
bool paintSprites(QPainter& painter, const VizScatterData& data, const Axes& axes, const QRectF& plot,
                  const QList<qsizetype>& categoryOf)
{
    const QTransform device = painter.worldTransform();
    // Mirrored axes are refused as well. Nothing on the painter has changed yet, so the caller can
    // go on to draw ellipses instead.
    if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m22() <= 0)
        return false;
    // The sprite is drawn in device pixels, so the radius takes the scale in: at scale 2 it is
    // about 9.4, and the side is 19 + 2 = 21, which leaves a rim for the anti-aliased edge.
    const double radius = std::sqrt(kScatterSymbolArea / M_PI) * device.m11();
    const int side = int(std::ceil(radius * 2)) + 2;
    const qsizetype colours = VizPalette::categorical().size();
    QList<QImage> sprites;
    for (qsizetype c = 0; c < colours; ++c) {
        QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
        sprite.fill(Qt::transparent);
        QPainter p(&sprite);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(rangeColor(c, colours));
        p.drawEllipse(QPointF(side / 2.0, side / 2.0), radius, radius);
        sprites.append(sprite);
    }
    // From here coordinates are device pixels, so each sprite is copied unscaled; the points go
    // through the saved `device` transform by hand. The caller's restore() brings the transform
    // back.
    painter.resetTransform();
    for (qsizetype i = 0; i < data.points.size(); ++i) {
        const VizScatterPoint& p = data.points.at(i);
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        const QPointF at = device.map(QPointF(axes.xNumeric->map(p.x, plot.left(), plot.right()),
                                              axes.y.map(p.y, plot.bottom(), plot.top())));
        // Subtracting half the side puts the disc's centre on the point. The modulo reuses the
        // palette for categories past its end.
        painter.drawImage(QPoint(int(std::lround(at.x() - side / 2.0)), int(std::lround(at.y() - side / 2.0))),
                          sprites.at(categoryOf.at(i) % colours));
    }
    return true;
}

// Scatter and bubble charts: numeric axes over the points, colours by
// category in order of first occurrence (the whole palette as range).
void paintPoints(QPainter& painter, const QSizeF& size, const VizScatterData& data, bool bubbles)
{
    VizText text;
    Categories categories;
    QList<qsizetype> categoryOf;
    categoryOf.reserve(data.points.size());
    // Inverted bounds: the first finite point sets both ends, and if there is none low stays above
    // high, which is tested further down.
    double xLow = INFINITY, xHigh = -INFINITY, yLow = INFINITY, yHigh = -INFINITY;
    double sLow = INFINITY, sHigh = -INFINITY;
    const auto bubbleValue = [](const VizScatterPoint& p) {
        const double s = p.size.value_or(50);
        return std::isfinite(s) ? std::max(s, 10.0) : 10.0;
    };
    for (const VizScatterPoint& p : data.points) {
        // Appended before the finite check, so that categoryOf keeps the same indices as
        // data.points. A category whose points are all skipped still gets a legend entry.
        categoryOf.append(categories.indexOf(p.category.value_or(u"default"_s)));
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        xLow = std::min(xLow, p.x);
        xHigh = std::max(xHigh, p.x);
        yLow = std::min(yLow, p.y);
        yHigh = std::max(yHigh, p.y);
        sLow = std::min(sLow, bubbleValue(p));
        sHigh = std::max(sHigh, bubbleValue(p));
    }
    QList<LegendEntry> legend;
    for (qsizetype i = 0; i < categories.size(); ++i)
        legend.append(LegendEntry{categories.names().at(i), rangeColor(i, VizPalette::categorical().size())});

    QRectF area = paintCard(painter, text, size, data.title);
    const QRectF legendRect = takeLegendRoom(text, area, legend);
    Axes axes;
    // A margin, so that points at the ends are not cut by the plot's edge.
    const auto margin = [](double low, double high) { return high > low ? (high / 2 - low / 2) * 0.1 : 0.0; };
    // The margin is 5% of the range on each side: 0 to 100 becomes -5 to 105. Halving before
    // subtracting keeps the difference of two huge values from overflowing.
    axes.xNumeric = NumericScale::covering(xLow - margin(xLow, xHigh), xHigh + margin(xLow, xHigh), false);
    axes.y = NumericScale::covering(yLow - margin(yLow, yHigh), yHigh + margin(yLow, yHigh), false);
    axes.xTitle = data.xLabel.value_or(QString());
    axes.yTitle = data.yLabel.value_or(QString());
    const QRectF plot = plotRect(text, area, axes);
    paintAxes(painter, text, plot, axes);
    if (!legendRect.isEmpty())
        paintLegend(painter, text, legendRect, legend, false);

    if (!(xLow <= xHigh)) {
        paintNoData(painter, text, plot);
        return;
    }
    // Covers the clip, the pen and the transform reset in paintSprites; both ways out below must
    // restore.
    painter.save();
    painter.setClipRect(plot);
    painter.setPen(Qt::NoPen);
    // Bubbles never use sprites, since their radius varies from point to point.
    if (!bubbles && paintSprites(painter, data, axes, plot, categoryOf)) {
        painter.restore();
        return;
    }
    for (qsizetype i = 0; i < data.points.size(); ++i) {
        const VizScatterPoint& p = data.points.at(i);
        if (!std::isfinite(p.x) || !std::isfinite(p.y))
            continue;
        QColor color = rangeColor(categoryOf.at(i), VizPalette::categorical().size());
        double symbolArea = kScatterSymbolArea;
        if (bubbles) {
            // Area, not radius, grows linearly with the value: for sizes 10 to 50, a 20 gives t =
            // 0.25 and area 480. When all sizes are equal, t = 0.5 avoids dividing by zero.
            const double t = sHigh > sLow ? (bubbleValue(p) - sLow) / (sHigh - sLow) : 0.5;
            symbolArea = kBubbleMinArea + t * (kBubbleMaxArea - kBubbleMinArea);
            color.setAlphaF(0.7f);
        }
        const double radius = std::sqrt(symbolArea / M_PI);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(axes.xNumeric->map(p.x, plot.left(), plot.right()),
                                    axes.y.map(p.y, plot.bottom(), plot.top())),
                            radius, radius);
    }
    painter.restore();
}

} // namespace viz_point_detail

void VizScatterChartView::paint(QPainter& painter, const QSizeF& size) const
{
    viz_point_detail::paintPoints(painter, size, m_data, false);
}

void VizBubbleChartView::paint(QPainter& painter, const QSizeF& size) const
{
    viz_point_detail::paintPoints(painter, size, m_data, true);
}

void VizPieChartView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    VizText text;
    const QList<VizChartPoint> slices = m_data.allPoints();
    Categories labels;
    QList<qsizetype> labelOf;
    double total = 0;
    for (const VizChartPoint& slice : slices) {
        // Slices with the same label share one index, and so one colour and one legend entry, but
        // stay separate slices.
        labelOf.append(labels.indexOf(slice.x));
        if (std::isfinite(slice.y) && slice.y > 0)
            total += slice.y;
    }
    const qsizetype range = std::max<qsizetype>(1, slices.size());
    QList<LegendEntry> legend;
    for (qsizetype i = 0; i < labels.size(); ++i)
        legend.append(LegendEntry{labels.names().at(i), rangeColor(i, range)});

    QRectF area = paintCard(painter, text, size, m_data.title);
    const QRectF legendRect = takeLegendRoom(text, area, legend);
    if (!legendRect.isEmpty())
        paintLegend(painter, text, legendRect, legend, false);
    // A sum of finite values can still overflow to infinity, which would turn every share into 0.
    if (!(total > 0) || !std::isfinite(total)) {
        paintNoData(painter, text, area);
        return;
    }

    // Clamped at 0 in case the title and legend leave no room.
    const double outer = std::max(0.0, std::min(area.width(), area.height()) / 2);
    const double inner = m_isDonut ? outer * 0.55 : 0;
    const QPointF center = area.center();
    const QRectF outerBox(center.x() - outer, center.y() - outer, 2 * outer, 2 * outer);
    const QRectF innerBox(center.x() - inner, center.y() - inner, 2 * inner, 2 * inner);

    // Clockwise from twelve o'clock; Qt's angles run counter-clockwise
    // from three o'clock.
    struct Placed {
        double start;
        double sweep;
    };
    QList<Placed> placed;
    // For values 30 and 10, the first slice starts at 90 and sweeps -270; the second starts at
    // -180 and sweeps -90, ending at twelve o'clock again.
    double angle = 90;
    for (const VizChartPoint& slice : slices) {
        const double sweep = std::isfinite(slice.y) && slice.y > 0 ? slice.y / total * 360 : 0;
        placed.append({angle, -sweep});
        angle -= sweep;
    }

    painter.save();
    // The white edge leaves the 1.5-point gap between neighbouring slices.
    painter.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
    for (qsizetype i = 0; i < slices.size(); ++i) {
        const Placed& s = placed.at(i);
        // Without this, the pen would stroke an edge for a slice that has no area.
        if (s.sweep == 0)
            continue;
        QPainterPath sector;
        if (inner > 0) {
            sector.arcMoveTo(outerBox, s.start);
            sector.arcTo(outerBox, s.start, s.sweep);
            // Runs back along the hole from the end angle to the start, so the two arcs enclose
            // only the ring.
            sector.arcTo(innerBox, s.start + s.sweep, -s.sweep);
            sector.closeSubpath();
        } else {
            sector.moveTo(center);
            sector.arcTo(outerBox, s.start, s.sweep);
            sector.closeSubpath();
        }
        painter.setBrush(rangeColor(labelOf.at(i), range));
        painter.drawPath(sector);
    }
    painter.restore();

    // Captions: the label only, on one line, centred on the slice.
    const VizText::Style caption{10, VizText::Weight::regular, Qt::white};
    // Half-way across the ring for a donut, 0.775 of the outer radius.
    const double captionRadius = inner > 0 ? (inner + outer) / 2 : outer * 0.62;
    // A second pass, so that no slice is painted over a neighbour's caption.
    for (qsizetype i = 0; i < slices.size(); ++i) {
        const Placed& s = placed.at(i);
        if (s.sweep == 0)
            continue;
        const double middle = (s.start + s.sweep / 2) * M_PI / 180;
        // The sine is subtracted because y grows downwards on the painter while the angles run
        // counter-clockwise.
        const QPointF at(center.x() + captionRadius * std::cos(middle), center.y() - captionRadius * std::sin(middle));
        const double w = text.width(slices.at(i).x, caption);
        const double h = text.lineHeight(caption);
        text.draw(painter, slices.at(i).x, QRectF(at.x() - w / 2, at.y() - h / 2, w, h), Qt::AlignCenter, caption);
    }
}
