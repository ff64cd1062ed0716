/*
 * Paints the bar, line and area charts onto a QPainter. A paint method first builds a SeriesFrame,
 * which numbers the categories and series names, then scans the values for their range and fits
 * the y scale. paintFrame draws the card, axes and legend with that scale and answers the plot
 * rectangle, and the marks are then drawn inside a clip around it. Points find their category
 * through a running counter into categoryOf, so the loops must visit series and points in the
 * order the constructor did. Lines and areas with very many points are thinned by column before
 * they are drawn.
 */
#include "viz/charts/VizChartCard.h"
#include "viz/charts/VizChartViews.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace viz_series_detail {

using namespace VizChartCard;

// What bar, line and area charts share: categories in order of first
// occurrence, series colours by name, the legend and the axes.
struct SeriesFrame {
    Categories categories;
    Categories names;  // distinct series names: the colour channel
    // Non-finite points have an entry too, so a reader must advance its counter before it skips
    // such a point, or the later points land in wrong categories.
    QList<qsizetype> categoryOf;  // per point of allPoints order
    QList<LegendEntry> legend;

    explicit SeriesFrame(const VizChartData& data, bool lineSymbols)
    {
        for (const VizChartSeries& series : data.series) {
            // The answer is dropped on purpose: the call registers the name, and the legend loop
            // and colorOf read names afterwards. A name that comes back keeps its first index.
            names.indexOf(series.name);
            for (const VizChartPoint& point : series.points)
                categoryOf.append(categories.indexOf(point.x));
        }
        // The colour range counts series, not distinct names, exactly as colorOf does. Series A,
        // B, A give two legend entries coloured from indexes 0 and 1 of a range of 3, and the
        // third series takes index 0 again.
        const qsizetype range = std::max<qsizetype>(1, data.series.size());
        for (qsizetype i = 0; i < names.size(); ++i) {
            LegendEntry entry{names.names().at(i), rangeColor(i, range)};
            if (lineSymbols) {
                entry.symbol = seriesSymbol(i);
                entry.withLine = true;
            }
            legend.append(entry);
        }
    }

    // The caller passes the data's series count, the same range the legend was built with; another
    // count could give marks a colour that differs from their legend entry.
    QColor colorOf(const VizChartSeries& series, qsizetype seriesCount) const
    {
        return rangeColor(names.find(series.name), std::max<qsizetype>(1, seriesCount));
    }
};

// The card, the legend below the plot and the axes; answers the plot.
QRectF paintFrame(QPainter& painter, VizText& text, const QSizeF& size, const VizChartData& data,
                  const SeriesFrame& frame, const NumericScale& y, bool centeredLegend)
{
    QRectF area = paintCard(painter, text, size, data.title);
    // The legend takes its room out of the area before the plot is measured, so plotRect works
    // with what is left.
    const QRectF legendRect = takeLegendRoom(text, area, frame.legend);
    Axes axes;
    axes.xCategories = frame.categories.names();
    axes.y = y;
    axes.xTitle = data.xLabel.value_or(QString());
    axes.yTitle = data.yLabel.value_or(QString());
    const QRectF plot = plotRect(text, area, axes);
    paintAxes(painter, text, plot, axes);
    if (!legendRect.isEmpty())
        paintLegend(painter, text, legendRect, frame.legend, centeredLegend);
    // True as soon as one finite value exists. Without series, without points or with nothing but
    // NaN and infinities the axes still appear, with the no-data note over them, and the callers'
    // drawing loops then have nothing to draw.
    const bool anyValue = std::any_of(data.series.begin(), data.series.end(), [](const VizChartSeries& series) {
        return std::any_of(series.points.begin(), series.points.end(),
                           [](const VizChartPoint& point) { return std::isfinite(point.y); });
    });
    if (!anyValue)
        paintNoData(painter, text, plot);
    return plot;
}

// A line of more points than pixel columns, reduced per run of points in
// one column: its first, lowest, highest and last point keep the stroke
// as it was, and its symbols are one per distinct pixel.
struct DenseLine {
    QPolygonF line;
    QPolygonF symbols;
};

DenseLine decimatedLine(const QPolygonF& points, double pixelsPerPoint)
{
    DenseLine dense;
    // The device pixel column of a point. Runs are made of consecutive points, so a line that
    // returns to an earlier column starts a new run there and keeps its path.
    const auto column = [&](const QPointF& at) { return std::floor(at.x() * pixelsPerPoint); };
    QList<double> rows;
    for (qsizetype start = 0; start < points.size();) {
        const double here = column(points.at(start));
        qsizetype end = start + 1;
        qsizetype low = start, high = start;
        while (end < points.size() && column(points.at(end)) == here) {
            if (points.at(end).y() < points.at(low).y())
                low = end;
            if (points.at(end).y() > points.at(high).y())
                high = end;
            ++end;
        }
        // The four indexes are in rising order, which keeps the stroke's direction and puts equal
        // ones side by side for unique. A run from 4 to 9 with its highest point at 4 and its
        // lowest at 7 gives 4, 4, 7, 9 and keeps 4, 7, 9.
        QList<qsizetype> kept{start, std::min(low, high), std::max(low, high), end - 1};
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        for (qsizetype k : std::as_const(kept))
            dense.line << points.at(k);

        rows.clear();
        // Heights are rounded to whole device rows, so symbols that would cover one another
        // collapse. At 2 pixels per point, 10.1 and 10.2 become rows 20.2 and 20.4, both 20, and
        // leave one symbol at 10.
        for (qsizetype k = start; k < end; ++k)
            rows.append(std::round(points.at(k).y() * pixelsPerPoint));
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        // The first point's x stands for the whole run; the others lie in the same pixel column,
        // so a symbol shifts by less than a pixel.
        const double x = points.at(start).x();
        for (double row : std::as_const(rows))
            dense.symbols << QPointF(x, row / pixelsPerPoint);
        start = end;
    }
    return dense;
}

// Symbols drawn once into a small image and stamped at each point, in
// device pixels: the same marks as drawSymbol, at a fraction of the cost.
void stampSymbols(QPainter& painter, Symbol symbol, double size, const QColor& color, const QPolygonF& at,
                  double pixelsPerPoint)
{
    // The sprite has room for the symbol's outline and for the rounding of its place: size 7 at 2
    // pixels per point gives 19.6, rounded up to 20, plus 4, so 24 pixels a side.
    const int side = int(std::ceil(size * 1.4 * pixelsPerPoint)) + 4;
    QImage sprite(side, side, QImage::Format_ARGB32_Premultiplied);
    sprite.fill(Qt::transparent);
    {
        // The block ends this painter before the sprite is used as a source image below.
        QPainter stamp(&sprite);
        stamp.setRenderHints(painter.renderHints());
        stamp.translate(side / 2.0, side / 2.0);
        stamp.scale(pixelsPerPoint, pixelsPerPoint);
        drawSymbol(stamp, symbol, QPointF(0, 0), size, color);
    }
    // Must be read before resetTransform, which discards the scale and translation that the points
    // still need.
    const QTransform toDevice = painter.deviceTransform();
    painter.save();
    painter.resetTransform();
    for (const QPointF& point : at) {
        const QPointF center = toDevice.map(point);
        // Whole-pixel corners let the sprite be copied as it is; a fractional place would have it
        // resampled and blurred.
        painter.drawImage(QPointF(std::round(center.x() - side / 2.0), std::round(center.y() - side / 2.0)), sprite);
    }
    painter.restore();
}

} // namespace viz_series_detail

// Goes through the points twice, since the scale must be known before a bar can be placed: first
// to find the range, then to draw. Both passes add up the stacks in the same way, so no stack
// leaves the range.
void VizBarChartView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    using namespace viz_series_detail;
    VizText text;
    const SeriesFrame frame(m_data, false);
    const bool stacked = m_data.isStacked();
    const qsizetype categoryCount = frame.categories.size();

    // Stacks grow up from 0 for positive values and down for negative ones.
    QList<double> positive(categoryCount, 0), negative(categoryCount, 0);
    // Starting at 0 keeps the baseline in the range even when the values all have one sign.
    double low = 0, high = 0;
    qsizetype p = 0;
    for (const VizChartSeries& series : m_data.series) {
        for (const VizChartPoint& point : series.points) {
            const qsizetype c = frame.categoryOf.at(p++);
            if (!std::isfinite(point.y))
                continue;
            // Both totals grow point by point. Values 3, -2 and 4 in one category leave positive
            // at 7 and negative at -2, so the range becomes -2 to 7.
            if (stacked) {
                (point.y >= 0 ? positive[c] : negative[c]) += point.y;
                high = std::max(high, positive[c]);
                low = std::min(low, negative[c]);
            } else {
                high = std::max(high, point.y);
                low = std::min(low, point.y);
            }
        }
    }
    const NumericScale y = NumericScale::covering(low, high, true);
    const QRectF plot = paintFrame(painter, text, size, m_data, frame, y, true);

    painter.save();
    painter.setClipRect(plot.adjusted(-1, -1, 1, 1));
    painter.setPen(Qt::NoPen);
    // The range pass left the finished totals here; without the reset the first bar of a stack
    // would start at the stack's far end.
    std::fill(positive.begin(), positive.end(), 0);
    std::fill(negative.begin(), negative.end(), 0);
    // Slots belong to distinct names, so series that share a name also share a slot and a colour.
    // The minimum of 1 keeps the division below defined.
    const qsizetype slotCount = std::max<qsizetype>(1, frame.names.size());
    p = 0;
    for (const VizChartSeries& series : m_data.series) {
        painter.setBrush(frame.colorOf(series, m_data.series.size()));
        const qsizetype slot = frame.names.find(series.name);
        for (const VizChartPoint& point : series.points) {
            const qsizetype c = frame.categoryOf.at(p++);
            if (!std::isfinite(point.y))
                continue;
            const Band b = band(c, categoryCount, plot.left(), plot.right());
            double left, width, from, to;
            if (stacked) {
                width = b.width * 0.6;
                left = b.center() - width / 2;
                double& stack = point.y >= 0 ? positive[c] : negative[c];
                from = stack;
                to = stack + point.y;
                stack = to;
            } else {
                // Grouped bars use the middle 80 % of the band. With a band of 100 and two slots,
                // a slot is 40 wide, and its bar starts 2.4 in and is 35.2 wide: bars at 12.4 to
                // 47.6 and 52.4 to 87.6.
                const double group = b.width * 0.8;
                const double slotWidth = group / double(slotCount);
                left = b.start + b.width * 0.1 + slotWidth * double(slot) + slotWidth * 0.06;
                width = slotWidth * 0.88;
                from = 0;
                to = point.y;
            }
            const double y0 = y.map(from, plot.bottom(), plot.top());
            const double y1 = y.map(to, plot.bottom(), plot.top());
            // A negative value puts y1 below y0 on the screen, so the corners are ordered to give
            // the rectangle a positive height.
            painter.drawRect(QRectF(QPointF(left, std::min(y0, y1)), QPointF(left + width, std::max(y0, y1))));
        }
    }
    painter.restore();
}

// Non-finite points are left out of the polyline, so the stroke joins the points on either side of
// them instead of breaking.
void VizLineChartView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    using namespace viz_series_detail;
    VizText text;
    const SeriesFrame frame(m_data, true);
    double low = 0, high = 0;
    for (const VizChartSeries& series : m_data.series) {
        for (const VizChartPoint& point : series.points) {
            if (std::isfinite(point.y)) {
                low = std::min(low, point.y);
                high = std::max(high, point.y);
            }
        }
    }
    const NumericScale y = NumericScale::covering(low, high, true);
    const QRectF plot = paintFrame(painter, text, size, m_data, frame, y, false);
    const qsizetype categoryCount = frame.categories.size();

    painter.save();
    // Symbols are 7 across and centred on their points; the wider clip keeps whole those that sit
    // on the plot's border.
    painter.setClipRect(plot.adjusted(-8, -8, 8, 8));
    // Device pixels per point: the saved PNG has two, the chat's card fewer.
    const double pixelsPerPoint = std::max(1e-3, std::abs(painter.deviceTransform().m11()));
    qsizetype p = 0;
    for (const VizChartSeries& series : m_data.series) {
        const QColor color = frame.colorOf(series, m_data.series.size());
        const Symbol symbol = seriesSymbol(frame.names.find(series.name));
        QPolygonF line;
        line.reserve(series.points.size());
        for (const VizChartPoint& point : series.points) {
            const qsizetype c = frame.categoryOf.at(p++);
            if (std::isfinite(point.y))
                line << QPointF(band(c, categoryCount, plot.left(), plot.right()).center(),
                                y.map(point.y, plot.bottom(), plot.top()));
        }
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // With a plot 400 points wide at 2 pixels per point, up to 800 points are drawn one by
        // one.
        if (line.size() <= plot.width() * pixelsPerPoint) {
            painter.drawPolyline(line);
            for (const QPointF& at : std::as_const(line))
                drawSymbol(painter, symbol, at, 7, color);
            continue;
        }
        // More points than pixel columns: the same picture from a few per
        // column, stroked in short pieces that meet as round joins do. One
        // outline of thousands of tall, crossing segments kept the
        // rasteriser busy for most of a minute.
        const DenseLine dense = decimatedLine(line, pixelsPerPoint);
        // Pieces overlap by one point, so the stroke has no gaps: 20 points are drawn as 0 to 7, 7
        // to 14 and 14 to 19. The loop stops before a piece of a single point.
        constexpr qsizetype piece = 8;
        for (qsizetype start = 0; start + 1 < dense.line.size(); start += piece - 1)
            painter.drawPolyline(dense.line.constData() + start, int(std::min(piece, dense.line.size() - start)));
        stampSymbols(painter, symbol, 7, color, dense.symbols, pixelsPerPoint);
    }
    painter.restore();
}

// Unlike the stacked bars, both signs share one running total per category. A category that a
// series lacks keeps its total for the next series.
void VizAreaChartView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    using namespace viz_series_detail;
    VizText text;
    const SeriesFrame frame(m_data, false);
    const qsizetype categoryCount = frame.categories.size();

    // Each series' area starts on the values of the series before it.
    struct Stacked {
        // Both lists hold the finite points only and run in step: entry k of base and entry k of
        // top belong to the same point.
        QList<QPair<qsizetype, double>> base;  // category, from
        QList<double> top;
    };
    QList<Stacked> stacks;
    QList<double> cumulative(categoryCount, 0);
    double low = 0, high = 0;
    qsizetype p = 0;
    for (const VizChartSeries& series : m_data.series) {
        Stacked s;
        for (const VizChartPoint& point : series.points) {
            const qsizetype c = frame.categoryOf.at(p++);
            if (!std::isfinite(point.y))
                continue;
            // The base is taken before the value is added. Values 2 and then 3 in one category
            // give the areas 0 to 2 and 2 to 5.
            s.base.append({c, cumulative[c]});
            cumulative[c] += point.y;
            s.top.append(cumulative[c]);
            low = std::min({low, cumulative[c], s.base.last().second});
            high = std::max({high, cumulative[c], s.base.last().second});
        }
        // Appended even when empty, because the drawing loop pairs stacks and series by index.
        stacks.append(s);
    }
    const NumericScale y = NumericScale::covering(low, high, true);
    const QRectF plot = paintFrame(painter, text, size, m_data, frame, y, false);

    painter.save();
    painter.setClipRect(plot);
    painter.setPen(Qt::NoPen);
    for (qsizetype i = 0; i < m_data.series.size(); ++i) {
        const Stacked& s = stacks.at(i);
        if (s.top.isEmpty())
            continue;
        QColor color = frame.colorOf(m_data.series.at(i), m_data.series.size());
        color.setAlphaF(0.6f);
        // One column per pixel at most: its highest top and lowest base.
        // A shape of 100,000 corners (50,000 points) was not filled at all.
        struct Column {
            double x;
            double top;
            double base;
        };
        QList<Column> columns;
        for (qsizetype k = 0; k < s.top.size(); ++k) {
            const double x = band(s.base.at(k).first, categoryCount, plot.left(), plot.right()).center();
            const double top = y.map(s.top.at(k), plot.bottom(), plot.top());
            const double base = y.map(s.base.at(k).second, plot.bottom(), plot.top());
            // Compares with the last column only, so neighbours merge while the order of the
            // points stays. A column is one unit of the painter's coordinates here, whatever the
            // device scale.
            if (!columns.isEmpty() && std::floor(columns.last().x) == std::floor(x)) {
                // Screen y grows downwards: the highest top is the smallest.
                columns.last().top = std::min(columns.last().top, std::min(top, base));
                columns.last().base = std::max(columns.last().base, std::max(top, base));
            } else {
                columns.append(Column{x, top, base});
            }
        }
        QPolygonF shape;
        for (const Column& column : std::as_const(columns))
            shape << QPointF(column.x, column.top);
        // The tops were added forwards; the bases go backwards so that the outline closes around
        // the area instead of crossing itself.
        for (qsizetype k = columns.size() - 1; k >= 0; --k)
            shape << QPointF(columns.at(k).x, columns.at(k).base);
        painter.setBrush(color);
        if (columns.size() == 1) {
            // A lone point has no width of its own: a thin band shows it.
            const QPointF top = shape.at(0);
            const QPointF bottom = shape.at(1);
            // A negative value puts the top below the base, hence normalized.
            painter.drawRect(QRectF(QPointF(top.x() - 1.5, top.y()), QPointF(top.x() + 1.5, bottom.y())).normalized());
        } else {
            painter.drawPolygon(shape, Qt::WindingFill);
        }
    }
    painter.restore();
}
