#pragma once

#include "viz/VizText.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

class QPainter;

// The frame every chart shares, and the pieces of a chart's plot (scales,
// axes, legend) that the chart views draw with.
namespace VizChartCard {

constexpr double padding = 24;
constexpr double spacing = 10;

// White over the whole frame, the title (20 pt, semibold, black) and the
// subtitle (12 pt, gray) when not empty; answers the room left for the
// chart below them.
QRectF paintCard(QPainter& painter, VizText& text, const QSizeF& size, const QString& title,
             const std::optional<QString>& subtitle = std::nullopt);

// MARK: Legend

enum class Symbol { circle, square, triangle, diamond, pentagon, cross, plus, star };

// The symbol of the nth series of a line chart.
Symbol seriesSymbol(qsizetype index);
void drawSymbol(QPainter& painter, Symbol symbol, QPointF center, double size, const QColor& color);

struct LegendEntry {
    QString label;
    QColor color;
    Symbol symbol = Symbol::circle;
    bool withLine = false;  // a short line behind the symbol (line charts)
    bool plain = false;     // text only ("+N more")
};

// A legend takes at most this many rows; the entries past them are one
// "+N more" entry, so 300 categories never hide the chart.
constexpr int kLegendMaxRows = 3;

// The entries a legend of `width` shows: all of them when they fit in
// kLegendMaxRows, else the first ones and "+N more".
QList<LegendEntry> shownLegendEntries(VizText& text, const QList<LegendEntry>& entries, double width);
// Rows of entries that fit `width`; the height they take (0 for none).
double legendHeight(VizText& text, const QList<LegendEntry>& entries, double width);
// Draws the entries in `rect`, each row centred or from the left.
void paintLegend(QPainter& painter, VizText& text, const QRectF& rect, const QList<LegendEntry>& entries,
                 bool centered);

// Takes the legend's rows off the bottom of `area` (with a gap above them)
// and answers where the legend goes; an empty rectangle for no entries.
QRectF takeLegendRoom(VizText& text, QRectF& area, const QList<LegendEntry>& entries);

// The colour range of a chart: the first max(1, n) palette colours; a
// value beyond takes the palette again from its start.
QColor rangeColor(qsizetype index, qsizetype rangeSize);

// MARK: Scales

// A linear scale over [lower, upper] with round tick values.
struct NumericScale {
    double lower = 0;
    double upper = 1;
    QList<double> ticks;
    double step = 1;

    // The position of `value` between `from` (at lower) and `to` (at upper).
    double map(double value, double from, double to) const;
    // The scale that covers the finite values, widened to round ticks;
    // `includeZero` keeps 0 inside it.
    static NumericScale covering(double low, double high, bool includeZero, int targetTicks = 6);
    // A tick's text: digits for the step, thousands grouped with ",",
    // "K", "M", "B" and "T" for large ranges. Independent of the locale.
    QString label(double value) const;
};

// Categories in the order of first occurrence. Looked up by hash: a chart
// of 50,000 categories searched the list once per point.
class Categories {
public:
    qsizetype indexOf(const QString& category);  // adds it when new
    qsizetype find(const QString& category) const { return m_index.value(category, -1); }
    const QStringList& names() const { return m_names; }
    qsizetype size() const { return m_names.size(); }

private:
    QStringList m_names;
    QHash<QString, qsizetype> m_index;
};

// MARK: Axes

struct Axes {
    // A categorical x axis when `xNumeric` is absent.
    QStringList xCategories;
    std::optional<NumericScale> xNumeric;
    // A categorical y axis (heatmap rows, first at the top) when `yCategories` is set.
    std::optional<QStringList> yCategories;
    NumericScale y;
    QString xTitle;
    QString yTitle;
};

// The plot rectangle inside `area` once the axes' labels and titles have
// their room.
QRectF plotRect(VizText& text, const QRectF& area, const Axes& axes);
// Grid lines, tick labels and axis titles around `plot`.
void paintAxes(QPainter& painter, VizText& text, const QRectF& plot, const Axes& axes);

// The band of category `index` of `count` along [from, to].
struct Band {
    double start = 0;
    double width = 0;
    double center() const { return start + width / 2; }
};
Band band(qsizetype index, qsizetype count, double from, double to);

// Styles shared by the charts (the title's by the diagrams too).
VizText::Style titleStyle();
VizText::Style tickStyle();
VizText::Style axisTitleStyle();
VizText::Style legendStyle();
// "No data", centred in `rect`: a payload with nothing to draw says so
// rather than showing an empty frame.
void paintNoData(QPainter& painter, VizText& text, const QRectF& rect);

} // namespace VizChartCard
