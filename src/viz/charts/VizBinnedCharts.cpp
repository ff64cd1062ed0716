/*
 * Draws the two charts that group their data before painting: a histogram that counts raw numbers
 * into equal ranges, and a heatmap that places valued cells on a grid of named rows and columns.
 * Both first run through the data to collect categories and extremes, since the axes can't be laid
 * out without them. Then they paint the card, fix the plot rectangle and draw the marks. The
 * histogram draws its bars over the axes, the heatmap its axes over the cells.
 */
#include "viz/charts/VizChartCard.h"
#include "viz/charts/VizChartViews.h"

#include "viz/VizPalette.h"

#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

// MARK: Histogram

QString VizHistogramView::formatBound(double value)
{
    // Whole numbers print without a decimal part, others with one decimal: 12 gives "12", 19.8
    // gives "19.8". Narrow bins can thus get equal labels, as 0.01 and 0.02 both print "0.0".
    if (std::isfinite(value) && value == std::trunc(value)) {
        // The limit lies just below 2^63, so the cast to qint64 can't overflow.
        if (std::abs(value) < 9.2e18)
            return QString::number(qint64(value));
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }
    return QString::asprintf("%.1f", value);
}

// Non-finite values are dropped first; if none remain the result is empty. Empty bins are kept, so
// gaps in the data stay visible.
QList<VizHistogramView::Bin> VizHistogramView::computeBins(const QList<double>& values, std::optional<qint64> bins)
{
    QList<double> finite;
    finite.reserve(values.size());
    for (double v : values) {
        if (std::isfinite(v))
            finite.append(v);
    }
    if (finite.isEmpty())
        return {};
    const auto [lowIt, highIt] = std::minmax_element(finite.begin(), finite.end());
    const double lo = *lowIt;
    const double hi = *highIt;
    // Equal values would give a zero width to divide by, so they form a single bin whatever `bins`
    // says: 5, 5, 5 gives "5" with a count of 3.
    if (!(lo < hi))
        return {Bin{formatBound(lo), qint64(finite.size())}};

    // The decoder caps the count; the clamp keeps this safe for any caller.
    const qint64 k = std::clamp<qint64>(bins.value_or(10), 1, std::max<qint64>(1, VizLimits::maxBins));
    double width = (hi - lo) / double(k);
    // Values near the ends of the double range: the span itself overflows.
    if (!std::isfinite(width))
        width = hi / double(k) - lo / double(k);
    QList<qint64> counters(k, 0);
    for (double v : finite) {
        double t = (v - lo) / width;
        // Also catches NaN, which 0/0 gives when a tiny span divided by the bin count underflows
        // to zero.
        if (!(t >= 0))
            t = std::isinf(t) ? double(k - 1) : 0;
        // The largest value lands on t = k and belongs to the last bin. With values from 12 to 90
        // in 10 bins the width is 7.8: 23 gives 1.41, bin 1, and 90 gives 10, bin 9. Comparing
        // before the cast also keeps a huge or infinite t out of the integer conversion.
        const qint64 i = t >= double(k - 1) ? k - 1 : qint64(t);
        ++counters[i];
    }
    QList<Bin> result;
    result.reserve(k);
    for (qint64 i = 0; i < k; ++i) {
        const double start = lo + double(i) * width;
        const double end = start + width;
        result.append(Bin{formatBound(start) + u"-"_s + formatBound(end), counters.at(i)});
    }
    return result;
}

void VizHistogramView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    VizText text;
    const QList<Bin> bins = computeBins(m_data.values, m_data.bins);
    // Bins that share a label share a category and stack there.
    Categories categories;
    QList<qsizetype> categoryOf;
    QList<double> stacks;
    double high = 0;
    for (const Bin& bin : bins) {
        const qsizetype c = categories.indexOf(bin.label);
        categoryOf.append(c);
        // A new label gets the next free index, so one append is enough.
        if (c >= stacks.size())
            stacks.append(0);
        stacks[c] += double(bin.count);
        high = std::max(high, stacks[c]);
    }
    const QRectF area = paintCard(painter, text, size, m_data.title);
    Axes axes;
    axes.xCategories = categories.names();
    axes.y = NumericScale::covering(0, high, true);
    axes.xTitle = m_data.xLabel.value_or(QString());
    axes.yTitle = m_data.yLabel.value_or(u"Count"_s);
    const QRectF plot = plotRect(text, area, axes);
    paintAxes(painter, text, plot, axes);

    const QList<QColor>& palette = VizPalette::categorical();
    painter.save();
    painter.setClipRect(plot);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette.size() > 1 ? palette.at(1) : palette.at(0));
    // The totals have served the axis; the list now restarts as each category's running base. Two
    // bins of 3 and 2 with the same label are drawn from 0 to 3 and from 3 to 5.
    std::fill(stacks.begin(), stacks.end(), 0);
    for (qsizetype i = 0; i < bins.size(); ++i) {
        const qsizetype c = categoryOf.at(i);
        const Band b = band(c, categories.size(), plot.left(), plot.right());
        // Bars fill 90% of the band, but at least half a point unless the band itself is narrower:
        // 40 gives 36, 0.4 stays 0.4.
        const double width = std::max(b.width * 0.9, std::min(b.width, 0.5));
        const double from = axes.y.map(stacks[c], plot.bottom(), plot.top());
        stacks[c] += double(bins.at(i).count);
        const double to = axes.y.map(stacks[c], plot.bottom(), plot.top());
        painter.drawRect(QRectF(QPointF(b.center() - width / 2, to), QPointF(b.center() + width / 2, from)));
    }
    painter.restore();
}

// MARK: Heatmap

void VizHeatmapView::paint(QPainter& painter, const QSizeF& size) const
{
    using namespace VizChartCard;
    VizText text;
    Categories columns;
    Categories rows;
    // Runs parallel to the payload's cells, holding column then row. Pairs without a cell stay
    // unpainted; a repeated pair is painted over the earlier one.
    QList<QPair<qsizetype, qsizetype>> at;
    at.reserve(m_data.cells.size());
    // The reversed infinities keep low above high until a finite value arrives, which is what
    // `anyValue` tests.
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    for (const VizHeatmapCell& cell : m_data.cells) {
        at.append({columns.indexOf(cell.column), rows.indexOf(cell.row)});
        if (std::isfinite(cell.value)) {
            low = std::min(low, cell.value);
            high = std::max(high, cell.value);
        }
    }

    QRectF area = paintCard(painter, text, size, m_data.title);
    // The gradient's legend: "Intensity", the ramp, and its two ends.
    const VizText::Style legend = legendStyle();
    const VizText::Style ends = tickStyle();
    const double legendHeight = text.lineHeight(legend);
    const QRectF legendRect(area.left(), area.bottom() - legendHeight, area.width(), legendHeight);
    // The legend's strip is reserved even when no finite value exists and the legend is left out.
    area.setBottom(legendRect.top() - spacing - 2);

    Axes axes;
    axes.xCategories = columns.names();
    axes.yCategories = rows.names();
    axes.xTitle = m_data.xLabel.value_or(QString());
    axes.yTitle = m_data.yLabel.value_or(QString());
    const QRectF plot = plotRect(text, area, axes);

    const bool anyValue = low <= high;
    const auto colorOf = [&](double value) {
        if (!std::isfinite(value) || !anyValue)
            return VizPalette::heatmapColor(0);
        // A single distinct value takes the middle of the ramp, which avoids 0/0. From 5 to 15, a
        // value of 10 also gives 0.5.
        return VizPalette::heatmapColor(high > low ? (value - low) / (high - low) : 0.5);
    };
    // Cells on whole device pixels, without anti-aliasing: neighbours meet
    // without seams, and ten thousand cells fill fast.
    painter.save();
    const QTransform device = painter.worldTransform();
    // Transform types are ordered, and up to scaling a rectangle stays upright. Rotated or sheared
    // painters take the anti-aliased branch.
    const bool snapped = device.type() <= QTransform::TxScale;
    if (snapped)
        painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, !snapped);
    painter.setPen(Qt::NoPen);
    for (qsizetype i = 0; i < m_data.cells.size(); ++i) {
        const Band x = band(at.at(i).first, columns.size(), plot.left(), plot.right());
        const Band y = band(at.at(i).second, rows.size(), plot.top(), plot.bottom());
        const QColor color = colorOf(m_data.cells.at(i).value);
        if (snapped) {
            const QPointF from = device.map(QPointF(x.start, y.start));
            const QPointF to = device.map(QPointF(x.start + x.width, y.start + y.width));
            // A QRect built from two points includes both, hence the -1. Edges at 10.4 and 20.6
            // fill pixels 10 to 20, and the neighbour starts at 21.
            painter.fillRect(QRect(QPoint(int(std::lround(from.x())), int(std::lround(from.y()))),
                                   QPoint(int(std::lround(to.x())) - 1, int(std::lround(to.y())) - 1)),
                             color);
        } else {
            painter.setBrush(color);
            painter.drawRect(QRectF(x.start, y.start, x.width, y.width));
        }
    }
    // Brings back the transform before the axes, which are laid out in points.
    painter.restore();
    paintAxes(painter, text, plot, axes);

    if (!anyValue)
        return;
    const QString title = u"Intensity"_s;
    double x = legendRect.left();
    text.draw(painter, title, QRectF(x, legendRect.top(), text.width(title, legend), legendHeight),
              Qt::AlignLeft | Qt::AlignVCenter, legend);
    x += text.width(title, legend) + 10;
    // Used only for number formatting; the labels show the data's real ends, not the rounded
    // scale's.
    const NumericScale scale = NumericScale::covering(low, high, false);
    const QString lowText = scale.label(low);
    const QString highText = scale.label(high);
    text.draw(painter, lowText, QRectF(x, legendRect.top(), text.width(lowText, ends), legendHeight),
              Qt::AlignLeft | Qt::AlignVCenter, ends);
    x += text.width(lowText, ends) + 6;
    const QRectF ramp(x, legendRect.center().y() - 4, 160, 8);
    QLinearGradient gradient(ramp.topLeft(), ramp.topRight());
    const QList<QColor>& stops = VizPalette::heatmap();
    // Spreads the stops evenly from 0 to 1; this needs at least two, as the divisor is one less
    // than their number.
    for (qsizetype i = 0; i < stops.size(); ++i)
        gradient.setColorAt(double(i) / double(stops.size() - 1), stops.at(i));
    painter.fillRect(ramp, gradient);
    text.draw(painter, highText, QRectF(ramp.right() + 6, legendRect.top(), text.width(highText, ends), legendHeight),
              Qt::AlignLeft | Qt::AlignVCenter, ends);
}
