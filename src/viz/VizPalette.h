#pragma once

#include <QColor>
#include <QList>
#include <QString>

#include <optional>

// The fixed colours of every chart and diagram. Built once, on first use,
// and read-only afterwards, so any thread may read them.
struct VizPalette {
    // Ten colours for series, slices and categories, in order.
    static const QList<QColor>& categorical();
    // Seven stops of the heatmap, lowest intensity first.
    static const QList<QColor>& heatmap();
    // A diagram element's colour: its hex text when present and not empty
    // (read by Color::initHex), else categorical colour index modulo 10.
    // Negative indexes count as 0.
    static QColor color(const std::optional<QString>& hex, qsizetype index);
    // The heatmap gradient at t in [0, 1] (clamped), stops evenly spaced.
    static QColor heatmapColor(double t);
};
