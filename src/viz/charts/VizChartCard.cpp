/*
 * Provides the frame that charts draw into: the white card with its titles, the legend, the axes,
 * and the mapping from values and category indexes to points. Space is handed out step by step:
 * paintCard takes titles off the top, takeLegendRoom takes the legend off the bottom, plotRect
 * keeps margins for labels, and paintAxes fills those margins. No rectangle is remembered between
 * the steps, so measuring and painting repeat the same sums and must be changed together. The
 * caller's VizText does the text measuring and drawing throughout.
 */
#include "viz/charts/VizChartCard.h"

#include "viz/VizPalette.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace VizChartCard {

namespace {

const QColor kGridColor(0xE3, 0xE3, 0xE8);
const QColor kAxisColor(0xB8, 0xB8, 0xBE);
const QColor kTickTextColor(0x6B, 0x6B, 0x70);
const QColor kTitleTextColor(0x3A, 0x3A, 0x3C);
constexpr double kTickGap = 6;
constexpr double kTitleGap = 6;
constexpr double kMinCategoryLabelWidth = 36;

VizText::Style subtitleStyle() { return {12, VizText::Weight::regular, QColor(0x8E, 0x8E, 0x93)}; }

// Every how many categories a label is shown, so that labels keep a
// readable width.
qsizetype labelStride(double bandWidth)
{
    // Guards the division below; a band without width gets no thinning.
    if (bandWidth <= 0)
        return 1;
    // Bands of 10 points give 36 / 10 = 3.6, so every fourth label is shown; bands of 36 or more
    // show them all.
    return std::max<qsizetype>(1, qsizetype(std::ceil(kMinCategoryLabelWidth / bandWidth)));
}

// Expects plain decimal text without an exponent. Working from the right keeps the positions still
// to come valid after each insertion: "-1234567.5" gets commas at 4 and then 1, giving
// "-1,234,567.5".
QString groupedDigits(QString digits)
{
    // The sign is set aside because it would count as a digit: "-100" would become "-,100".
    const bool negative = digits.startsWith(QLatin1Char('-'));
    if (negative)
        digits.remove(0, 1);
    const qsizetype point = digits.indexOf(QLatin1Char('.'));
    qsizetype end = point < 0 ? digits.size() : point;
    for (qsizetype i = end - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return negative ? QLatin1Char('-') + digits : digits;
}

} // namespace

VizText::Style titleStyle() { return {20, VizText::Weight::bold, Qt::black}; }
VizText::Style tickStyle() { return {10, VizText::Weight::regular, kTickTextColor}; }
VizText::Style axisTitleStyle() { return {11, VizText::Weight::regular, kTitleTextColor}; }
VizText::Style legendStyle() { return {11, VizText::Weight::regular, kTitleTextColor}; }

// Paints the background and up to two heading lines, and returns what is left inside the padding.
// It covers the whole frame in white, so it has to run before other drawing.
QRectF paintCard(QPainter& painter, VizText& text, const QSizeF& size, const QString& title,
             const std::optional<QString>& subtitle)
{
    painter.fillRect(QRectF(QPointF(0, 0), size), Qt::white);
    QRectF area(padding, padding, size.width() - 2 * padding, size.height() - 2 * padding);
    // Each line moves the top of `area` down by its height and the spacing, so the call order is
    // the order on the card. Empty text takes no room, and a card without headings gives the full
    // padded area.
    const auto line = [&](const QString& words, const VizText::Style& style) {
        if (words.isEmpty())
            return;
        const double height = text.lineHeight(style);
        text.draw(painter, text.elided(words, area.width(), style), QRectF(area.left(), area.top(), area.width(), height),
                  Qt::AlignLeft | Qt::AlignTop, style);
        area.setTop(area.top() + height + spacing);
    };
    line(title, titleStyle());
    line(subtitle.value_or(QString()), subtitleStyle());
    return area;
}

void paintNoData(QPainter& painter, VizText& text, const QRectF& rect)
{
    const VizText::Style style{14, VizText::Weight::regular, QColor(0x8E, 0x8E, 0x93)};
    text.draw(painter, QStringLiteral("No data"), rect, Qt::AlignCenter, style);
}

// MARK: Legend

Symbol seriesSymbol(qsizetype index)
{
    static constexpr Symbol order[] = {Symbol::circle,   Symbol::square, Symbol::triangle, Symbol::diamond,
                                       Symbol::pentagon, Symbol::cross,  Symbol::plus,     Symbol::star};
    // Wraps around after eight series: index 8 is a circle again. Negative indexes are raised to 0
    // first, as the remainder is taken unsigned and would otherwise pick an arbitrary symbol.
    return order[std::max<qsizetype>(index, 0) % std::size(order)];
}

// `size` is a nominal diameter. Shapes scale it by their own factors, so pointed ones reach
// somewhat beyond it: at size 8 a square has sides of 6.8 and a triangle a radius of 4.6.
void drawSymbol(QPainter& painter, Symbol symbol, QPointF center, double size, const QColor& color)
{
    const double r = size / 2;
    // Since y grows downwards, a rotation of -π/2 puts the first corner straight above the centre.
    const auto polygon = [&](int corners, double radius, double rotation) {
        QPolygonF points;
        for (int i = 0; i < corners; ++i) {
            const double angle = rotation + 2 * M_PI * i / corners;
            points << center + QPointF(radius * std::cos(angle), radius * std::sin(angle));
        }
        return points;
    };
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    switch (symbol) {
    case Symbol::circle:
        painter.drawEllipse(center, r, r);
        break;
    case Symbol::square:
        painter.drawRect(QRectF(center.x() - r * 0.85, center.y() - r * 0.85, r * 1.7, r * 1.7));
        break;
    case Symbol::triangle:
        painter.drawPolygon(polygon(3, r * 1.15, -M_PI / 2));
        break;
    case Symbol::diamond:
        painter.drawPolygon(polygon(4, r * 1.1, -M_PI / 2));
        break;
    case Symbol::pentagon:
        painter.drawPolygon(polygon(5, r * 1.05, -M_PI / 2));
        break;
    case Symbol::star: {
        QPolygonF star;
        // Ten points 36 degrees apart, alternating between the outer and the inner radius, with
        // the first tip at the top.
        for (int i = 0; i < 10; ++i) {
            const double radius = i % 2 == 0 ? r * 1.2 : r * 0.5;
            const double angle = -M_PI / 2 + M_PI * i / 5;
            star << center + QPointF(radius * std::cos(angle), radius * std::sin(angle));
        }
        painter.drawPolygon(star);
        break;
    }
    case Symbol::cross:
    case Symbol::plus: {
        // These two are strokes, not filled shapes, so they need a pen where the others have none.
        // The flat cap ends each arm exactly at its end point. At size 8 the stroke is 2.24 wide.
        painter.setPen(QPen(color, size * 0.28, Qt::SolidLine, Qt::FlatCap));
        painter.setBrush(Qt::NoBrush);
        // Diagonal arms are longer than their offset: 0.8 r on each axis gives about 1.13 r, close
        // to the plus sign's r.
        const double d = symbol == Symbol::cross ? r * 0.8 : r;
        if (symbol == Symbol::cross) {
            painter.drawLine(center + QPointF(-d, -d), center + QPointF(d, d));
            painter.drawLine(center + QPointF(-d, d), center + QPointF(d, -d));
        } else {
            painter.drawLine(center + QPointF(-d, 0), center + QPointF(d, 0));
            painter.drawLine(center + QPointF(0, -d), center + QPointF(0, d));
        }
        break;
    }
    }
    painter.restore();
}

namespace {

constexpr double kLegendSymbol = 8;
constexpr double kLegendSymbolGap = 5;
constexpr double kLegendEntryGap = 14;
constexpr double kLegendRowGap = 4;
constexpr double kLegendLine = 14;

// Must agree with the steps paintLegend takes along a row, or rows would break at widths other
// than those drawn. A label 30 wide takes 8 + 5 + 30 = 43 with a symbol, 49 with a line, and 30
// when plain.
double entryWidth(VizText& text, const LegendEntry& entry)
{
    if (entry.plain)
        return text.width(entry.label, legendStyle());
    const double symbol = entry.withLine ? kLegendLine : kLegendSymbol;
    return symbol + kLegendSymbolGap + text.width(entry.label, legendStyle());
}

// Entries split into rows that fit `width`; a single entry wider than a row
// is elided when drawn.
QList<QList<qsizetype>> legendRows(VizText& text, const QList<LegendEntry>& entries, double width)
{
    QList<QList<qsizetype>> rows;
    double used = 0;
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const double w = entryWidth(text, entries.at(i));
        // Only a row that already holds something is closed, so an oversized entry does not leave
        // an empty row before it. Three entries of 60 in a width of 150: two take 60 + 14 + 60 =
        // 134, the third would reach 208 and starts a new row.
        if (rows.isEmpty() || (used > 0 && used + kLegendEntryGap + w > width)) {
            rows.append(QList<qsizetype>());
            used = 0;
        }
        used += (used > 0 ? kLegendEntryGap : 0) + w;
        rows.last().append(i);
    }
    return rows;
}

} // namespace

// Cuts the list to the row limit and ends it with a plain "+N more" entry. legendHeight and
// paintLegend both derive their entries here, so they agree as long as they get the same list and
// width.
QList<LegendEntry> shownLegendEntries(VizText& text, const QList<LegendEntry>& entries, double width)
{
    if (legendRows(text, entries, width).size() <= kLegendMaxRows)
        return entries;
    // Fewer entries until they and the note fit; the note's width grows
    // with the count, so each try is measured whole.
    qsizetype kept = 0;
    // The first guess is what the permitted rows hold without the note; the loop then gives up
    // entries to make room for it.
    for (const QList<qsizetype>& row : legendRows(text, entries, width).mid(0, kLegendMaxRows))
        kept += row.size();
    while (kept >= 0) {
        QList<LegendEntry> shown = entries.mid(0, kept);
        LegendEntry more;
        more.label = QStringLiteral("+%1 more").arg(entries.size() - kept);
        more.color = QColor(0x8E, 0x8E, 0x93);
        more.plain = true;
        shown.append(more);
        // With nothing left to drop, the note is returned alone even if it does not fit, which
        // ends the search.
        if (legendRows(text, shown, width).size() <= kLegendMaxRows || kept == 0)
            return shown;
        --kept;
    }
    return entries.mid(0, 0);
}

// Gaps lie between rows only: two rows take twice the line height plus 4. A list with entries has
// at least one row, as the note remains even when all are dropped.
double legendHeight(VizText& text, const QList<LegendEntry>& all, double width)
{
    if (all.isEmpty())
        return 0;
    const QList<LegendEntry> entries = shownLegendEntries(text, all, width);
    const qsizetype rows = legendRows(text, entries, width).size();
    return rows * text.lineHeight(legendStyle()) + (rows - 1) * kLegendRowGap;
}

void paintLegend(QPainter& painter, VizText& text, const QRectF& rect, const QList<LegendEntry>& all,
                 bool centered)
{
    const QList<LegendEntry> entries = shownLegendEntries(text, all, rect.width());
    const VizText::Style style = legendStyle();
    const double lineHeight = text.lineHeight(style);
    double y = rect.top();
    for (const QList<qsizetype>& row : legendRows(text, entries, rect.width())) {
        double rowWidth = 0;
        for (qsizetype i : row)
            rowWidth += (rowWidth > 0 ? kLegendEntryGap : 0) + entryWidth(text, entries.at(i));
        // A row wider than the rectangle starts at its left edge instead of sticking out on both
        // sides.
        double x = centered ? rect.center().x() - std::min(rowWidth, rect.width()) / 2 : rect.left();
        for (qsizetype i : row) {
            const LegendEntry& entry = entries.at(i);
            const double symbolWidth = entry.plain ? 0 : entry.withLine ? kLegendLine : kLegendSymbol;
            const QPointF center(x + symbolWidth / 2, y + lineHeight / 2);
            if (entry.withLine) {
                painter.save();
                painter.setPen(QPen(entry.color, 2));
                painter.drawLine(QPointF(x, center.y()), QPointF(x + kLegendLine, center.y()));
                painter.restore();
            }
            // Drawn after the line, so the symbol sits on top of its middle.
            if (!entry.plain)
                drawSymbol(painter, entry.symbol, center, kLegendSymbol, entry.color);
            x += symbolWidth + (entry.plain ? 0 : kLegendSymbolGap);
            const double room = rect.right() - x;
            // Cuts the label at the rectangle's right edge. The next entry is placed by the width
            // of the cut text, not of the full label.
            const QString label = text.elided(entry.label, room, style);
            text.draw(painter, label, QRectF(x, y, room, lineHeight), Qt::AlignLeft | Qt::AlignVCenter, style);
            x += text.width(label, style) + kLegendEntryGap;
        }
        y += lineHeight + kLegendRowGap;
    }
}

// Shrinks the caller's `area` and returns the strip below it for paintLegend; the plot has to be
// laid out from the shrunken area. Without entries the area is untouched and the result is a null
// rectangle.
QRectF takeLegendRoom(VizText& text, QRectF& area, const QList<LegendEntry>& entries)
{
    const double height = legendHeight(text, entries, area.width());
    if (height <= 0)
        return QRectF();
    const QRectF legend(area.left(), area.bottom() - height, area.width(), height);
    // Keeps the bottom from rising above the top when the legend is taller than the area.
    area.setBottom(std::max(area.top(), legend.top() - spacing - 2));
    return legend;
}

// Cycles through the first `rangeSize` palette colours: with a range of 3, index 4 takes colour 1.
// A range beyond the palette uses the whole palette, which must not be empty.
QColor rangeColor(qsizetype index, qsizetype rangeSize)
{
    const QList<QColor>& palette = VizPalette::categorical();
    const qsizetype size = std::clamp<qsizetype>(rangeSize, 1, palette.size());
    return palette.at(std::max<qsizetype>(index, 0) % size);
}

// MARK: Scales

double NumericScale::map(double value, double from, double to) const
{
    // `from` may be greater than `to`, which is how y axes grow upwards: on a scale of 0 to 10,
    // the value 2 between 200 and 100 maps to 180. Values outside the scale are not clamped and
    // land outside the range.
    const double span = upper - lower;
    // An empty, infinite or NaN span has no usable ratio, so the middle is returned.
    if (!(span > 0) || !std::isfinite(span))
        return (from + to) / 2;
    return from + (value - lower) / span * (to - from);
}

// Widens the range to round multiples of a step and lists the ticks. For 0 to 90 with five target
// ticks the raw step is 90 / 4 = 22.5, the magnitude 10 and the chosen step 25, which gives 0, 25,
// 50, 75, 100. The target is a guide; the real number of ticks depends on the rounding.
NumericScale NumericScale::covering(double low, double high, bool includeZero, int targetTicks)
{
    // Also takes in the reversed infinities of a search that found no finite value.
    if (!std::isfinite(low) || !std::isfinite(high) || low > high) {
        low = 0;
        high = 1;
    }
    if (includeZero) {
        low = std::min(low, 0.0);
        high = std::max(high, 0.0);
    }
    if (low == high) {
        // A single value needs some span around it: 8 becomes 4 to 12, and 0 becomes -1 to 1.
        const double pad = low == 0 ? 1 : std::abs(low) * 0.5;
        low -= pad;
        high += pad;
        if (includeZero) {
            low = std::min(low, 0.0);
            high = std::max(high, 0.0);
        }
    }
    NumericScale scale;
    // Halves first, so that the span of extreme values stays finite.
    const double rough = (high / 2 - low / 2) * 2 / std::max(1, targetTicks - 1);
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude;
    // Takes the first round step that is not smaller than the raw one, so the ticks don't crowd.
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = factor * magnitude;
        if (step >= rough)
            break;
    }
    const double lower = std::floor(low / step) * step;
    const double upper = std::ceil(high / step) * step;
    // Falls back to the exact ends as the only two ticks when rounding fails, as when a tiny span
    // underflows the step to zero or an outer multiple overflows. The limit of 100 steps also
    // bounds the loop below.
    if (!std::isfinite(step) || step <= 0 || !std::isfinite(lower) || !std::isfinite(upper)
        || (upper - lower) / step > 100) {
        scale.lower = low;
        scale.upper = high;
        scale.step = high - low;
        scale.ticks = {low, high};
        return scale;
    }
    scale.lower = lower;
    scale.upper = upper;
    scale.step = step;
    const int count = int(std::lround((upper - lower) / step));
    for (int i = 0; i <= count; ++i) {
        // Multiplying from the lower end avoids the error that repeated adding would build up.
        double tick = lower + step * i;
        // paintAxes looks for a tick equal to 0 to draw the darker line, so rounding residue near
        // zero is removed.
        if (std::abs(tick) < step * 1e-9)
            tick = 0;
        scale.ticks.append(tick);
    }
    return scale;
}

QString NumericScale::label(double value) const
{
    // The unit follows the scale's ends, not the value, so the labels of one axis share it. From 0
    // to 2,000,000 in steps of 500,000, the labels run 0.0M, 0.5M, 1.0M and so on.
    const double largest = std::max(std::abs(lower), std::abs(upper));
    double divisor = 1;
    QString suffix;
    if (largest >= 1e15) {
        // Beyond the named units, three significant digits with an exponent stand without suffix
        // or commas.
        return QString::number(value, 'g', 3);
    } else if (largest >= 1e12) {
        divisor = 1e12;
        suffix = u"T"_s;
    } else if (largest >= 1e9) {
        divisor = 1e9;
        suffix = u"B"_s;
    } else if (largest >= 1e6) {
        divisor = 1e6;
        suffix = u"M"_s;
    }
    const double scaledStep = step / divisor;
    int decimals = 0;
    // A step of 0.5 needs one decimal and 0.01 needs two. The 1e-9 stops rounding noise in the
    // logarithm from adding a digit to exact powers of ten.
    if (scaledStep > 0 && scaledStep < 1)
        decimals = std::clamp(int(std::ceil(-std::log10(scaledStep) - 1e-9)), 0, 6);
    // 2.5, 0.25: one more digit than the magnitude gives.
    if (scaledStep > 0 && std::abs(scaledStep * std::pow(10.0, decimals) - std::round(scaledStep * std::pow(10.0, decimals))) > 1e-6)
        decimals = std::min(decimals + 1, 6);
    double shown = value / divisor;
    if (std::abs(shown) < 1e-12)
        shown = 0;
    QString digits = QString::number(shown, 'f', decimals);
    // A small negative such as -0.3 can print as "-0" when no decimals are shown.
    if (digits == u"-0"_s)
        digits = u"0"_s;
    return groupedDigits(digits) + suffix;
}

// Looks a name up and adds it when it is new, so indexes follow the order of first appearance and
// stay fixed. The hash and the list must grow together.
qsizetype Categories::indexOf(const QString& category)
{
    const auto found = m_index.constFind(category);
    if (found != m_index.constEnd())
        return found.value();
    // The size before the append is the new name's index, so the insertion has to come first.
    m_index.insert(category, m_names.size());
    m_names.append(category);
    return m_names.size() - 1;
}

// MARK: Axes

Band band(qsizetype index, qsizetype count, double from, double to)
{
    // Without categories the whole range counts as one band. Otherwise it is cut evenly: of four
    // bands from 100 to 300, index 1 covers 150 to 200.
    if (count <= 0)
        return {from, to - from};
    const double width = (to - from) / double(count);
    return {from + width * double(index), width};
}

namespace {

// plotRect reserves this width and paintAxes places the labels by it, so both need the same axes.
// Category names are capped at 160 and elided when drawn; tick numbers are drawn whole and so are
// not capped.
double yLabelWidth(VizText& text, const Axes& axes)
{
    double widest = 0;
    if (axes.yCategories) {
        for (const QString& name : *axes.yCategories)
            widest = std::max(widest, text.width(name, tickStyle()));
        return std::min(widest, 160.0);
    }
    for (double tick : axes.y.ticks)
        widest = std::max(widest, text.width(axes.y.label(tick), tickStyle()));
    return widest;
}

} // namespace

// Subtracts from `area` the margins that paintAxes fills, so its sums mirror the positions used
// there.
QRectF plotRect(VizText& text, const QRectF& area, const Axes& axes)
{
    double left = area.left() + yLabelWidth(text, axes) + kTickGap;
    if (!axes.yTitle.isEmpty())
        left += text.lineHeight(axisTitleStyle()) + kTitleGap;
    double bottom = area.bottom() - text.lineHeight(tickStyle()) - kTickGap;
    if (!axes.xTitle.isEmpty())
        bottom -= text.lineHeight(axisTitleStyle()) + kTitleGap;
    // The top tick's label is centred on the plot's edge, so half of it needs room above.
    const double top = area.top() + text.lineHeight(tickStyle()) / 2;
    // The last label of a numeric x axis is centred on the right edge and sticks out, hence the
    // larger margin.
    const double right = area.right() - (axes.xNumeric ? 12 : 4);
    // In a frame too small for the margins the plot still keeps one point each way, so later
    // divisions by its size hold.
    return QRectF(QPointF(left, top), QPointF(std::max(left + 1, right), std::max(top + 1, bottom)));
}

// Expects the rectangle that plotRect returned for the same axes; another one would shift labels
// and titles out of their margins.
void paintAxes(QPainter& painter, VizText& text, const QRectF& plot, const Axes& axes)
{
    const VizText::Style ticks = tickStyle();
    const double tickHeight = text.lineHeight(ticks);
    const double labelRight = plot.left() - kTickGap;
    const double labelWidth = yLabelWidth(text, axes);
    painter.save();
    painter.setBrush(Qt::NoBrush);

    // y: grid lines at the ticks, or category labels at the bands' centres.
    if (axes.yCategories) {
        const qsizetype count = axes.yCategories->size();
        // Rows are limited by height, not width. The factor 2.5 turns the minimum of 36 into 14.4
        // points per label: rows of 6 give 36 / 15 = 2.4, so every third is labelled.
        const qsizetype stride = labelStride(plot.height() / double(std::max<qsizetype>(count, 1)) * 2.5);
        for (qsizetype i = 0; i < count; i += stride) {
            const Band b = band(i, count, plot.top(), plot.bottom());
            const QString name = text.elided(axes.yCategories->at(i), labelWidth, ticks);
            text.draw(painter, name, QRectF(labelRight - labelWidth, b.center() - tickHeight / 2, labelWidth, tickHeight),
                      Qt::AlignRight | Qt::AlignVCenter, ticks);
        }
    } else {
        for (double tick : axes.y.ticks) {
            const double y = axes.y.map(tick, plot.bottom(), plot.top());
            // Zero gets a darker, slightly thicker line than the rest of the grid.
            painter.setPen(QPen(tick == 0 ? kAxisColor : kGridColor, tick == 0 ? 1.0 : 0.75));
            painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
            text.draw(painter, axes.y.label(tick), QRectF(labelRight - labelWidth, y - tickHeight / 2, labelWidth, tickHeight),
                      Qt::AlignRight | Qt::AlignVCenter, ticks);
        }
    }

    // x: vertical grid lines at numeric ticks, or labels under the bands.
    const double labelTop = plot.bottom() + kTickGap;
    if (axes.xNumeric) {
        for (double tick : axes.xNumeric->ticks) {
            const double x = axes.xNumeric->map(tick, plot.left(), plot.right());
            painter.setPen(QPen(kGridColor, 0.75));
            painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
            const QString label = axes.xNumeric->label(tick);
            text.draw(painter, label, QRectF(x - 60, labelTop, 120, tickHeight), Qt::AlignHCenter | Qt::AlignTop, ticks);
        }
    } else {
        const qsizetype count = axes.xCategories.size();
        const double bandWidth = plot.width() / double(std::max<qsizetype>(count, 1));
        const qsizetype stride = labelStride(bandWidth);
        for (qsizetype i = 0; i < count; i += stride) {
            const Band b = band(i, count, plot.left(), plot.right());
            // A label may run over the bands whose labels were skipped, less 4 for a gap: bands of
            // 10 at stride 4 leave 36.
            const double room = bandWidth * double(stride) - 4;
            const QString name = text.elided(axes.xCategories.at(i), room, ticks);
            text.draw(painter, name, QRectF(b.center() - room / 2, labelTop, room, tickHeight),
                      Qt::AlignHCenter | Qt::AlignTop, ticks);
        }
    }
    // The frame's baseline and left edge.
    painter.setPen(QPen(kAxisColor, 1.0));
    painter.drawLine(plot.bottomLeft(), plot.bottomRight());
    // With categories along x and numbers along y only the baseline is drawn, as the grid lines
    // already mark the y axis.
    if (axes.xNumeric || axes.yCategories)
        painter.drawLine(plot.topLeft(), plot.bottomLeft());

    const VizText::Style titles = axisTitleStyle();
    const double titleHeight = text.lineHeight(titles);
    if (!axes.xTitle.isEmpty()) {
        const QString title = text.elided(axes.xTitle, plot.width(), titles);
        text.draw(painter, title, QRectF(plot.left(), labelTop + tickHeight + kTitleGap, plot.width(), titleHeight),
                  Qt::AlignHCenter | Qt::AlignTop, titles);
    }
    if (!axes.yTitle.isEmpty()) {
        const QString title = text.elided(axes.yTitle, plot.height(), titles);
        // Steps left past the labels and the gap in the same amounts that plotRect added.
        const double x = labelRight - labelWidth - kTitleGap - titleHeight;
        // The order matters: the origin first moves to the plot's mid-height, then turns. After
        // the turn local x runs up the page, so the title reads from bottom to top and is centred
        // on the plot.
        painter.translate(x, plot.center().y());
        painter.rotate(-90);
        text.draw(painter, title, QRectF(-plot.height() / 2, 0, plot.height(), titleHeight),
                  Qt::AlignHCenter | Qt::AlignTop, titles);
    }
    painter.restore();
}

} // namespace VizChartCard
