#pragma once

#include "viz/VizPayloads.h"
#include "viz/VizView.h"

// The chart views: each draws its payload in the chart card, with the
// bundled font and the palette, through QPainter. The same view paints the
// saved PNG and the card in the chat.

// Bars per category; side by side per series unless `style` is exactly
// "stacked".
class VizBarChartView : public VizView {
public:
    explicit VizBarChartView(VizChartData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizChartData m_data;
};

// One line per series through its points, with a symbol per series.
class VizLineChartView : public VizView {
public:
    explicit VizLineChartView(VizChartData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizChartData m_data;
};

// Areas stacked in series order, at 60% opacity.
class VizAreaChartView : public VizView {
public:
    explicit VizAreaChartView(VizChartData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizChartData m_data;
};

// One slice per point of all series; a donut leaves a hole of 0.55 of the
// radius.
class VizPieChartView : public VizView {
public:
    VizPieChartView(VizChartData data, bool isDonut) : m_data(std::move(data)), m_isDonut(isDonut) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizChartData m_data;
    bool m_isDonut;
};

// Points on two numeric axes, coloured by category ("default" when absent).
class VizScatterChartView : public VizView {
public:
    explicit VizScatterChartView(VizScatterData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizScatterData m_data;
};

// A scatter plot whose symbols grow with max(size, 10) (50 without a size).
class VizBubbleChartView : public VizView {
public:
    explicit VizBubbleChartView(VizScatterData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizScatterData m_data;
};

// The values binned into equal ranges, one bar per bin.
class VizHistogramView : public VizView {
public:
    struct Bin {
        QString label;
        qint64 count = 0;
        bool operator==(const Bin&) const = default;
    };

    explicit VizHistogramView(VizHistogramData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

    // `bins` ranges (10 when absent, at least 1) from the smallest to the
    // largest value; the last holds the largest. All values equal: one bin.
    static QList<Bin> computeBins(const QList<double>& values, std::optional<qint64> bins);
    // "3" for a whole number, else "%.1f".
    static QString formatBound(double value);

private:
    VizHistogramData m_data;
};

// One rectangle per cell, coloured along the heatmap gradient from the
// lowest value present to the highest.
class VizHeatmapView : public VizView {
public:
    explicit VizHeatmapView(VizHeatmapData data) : m_data(std::move(data)) {}
    void paint(QPainter& painter, const QSizeF& size) const override;

private:
    VizHeatmapData m_data;
};
