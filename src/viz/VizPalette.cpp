/*
 * Supplies the colours of charts and diagrams: a fixed list for categories, and a gradient
 * interpolated between heatmap stops. Both lists are built once inside function-local statics,
 * whose initialisation C++ makes thread-safe.
 */
#include "viz/VizPalette.h"

#include "core/Color.h"

#include <algorithm>
#include <cmath>

const QList<QColor>& VizPalette::categorical()
{
    static const QList<QColor> colors = [] {
        QList<QColor> list;
        for (const char* hex : {"#F59E0B", "#3B82F6", "#10B981", "#EF4444", "#8B5CF6", "#EC4899", "#14B8A6",
                                "#F97316", "#6366F1", "#84CC16"})
            list.append(Color::initHex(QString::fromLatin1(hex)));
        return list;
    }();
    return colors;
}

const QList<QColor>& VizPalette::heatmap()
{
    static const QList<QColor> colors = [] {
        QList<QColor> list;
        for (const char* hex : {"#FFF7BC", "#FEC44F", "#FE9929", "#EC7014", "#CC4C02", "#993404", "#662506"})
            list.append(Color::initHex(QString::fromLatin1(hex)));
        return list;
    }();
    return colors;
}

QColor VizPalette::color(const std::optional<QString>& hex, qsizetype index)
{
    if (hex && !hex->isEmpty())
        return Color::initHex(*hex);
    const QList<QColor>& colors = categorical();
    // Index 12 gives 12 % 10 = 2, the third colour.
    return colors.at(std::max<qsizetype>(index, 0) % colors.size());
}

QColor VizPalette::heatmapColor(double t)
{
    const QList<QColor>& stops = heatmap();
    // NaN would pass through clamp unchanged and make the index below meaningless, so non-finite
    // input takes the lowest stop.
    if (!std::isfinite(t))
        t = 0;
    const double position = std::clamp(t, 0.0, 1.0) * double(stops.size() - 1);
    // At t = 1 the position is 6, the last stop; capping low at 5 keeps low + 1 inside the list,
    // and f = 1 yields that last stop.
    const qsizetype low = std::min<qsizetype>(qsizetype(std::floor(position)), stops.size() - 2);
    const double f = position - double(low);
    const QColor& a = stops.at(low);
    const QColor& b = stops.at(low + 1);
    const auto mix = [f](int x, int y) { return int(std::lround(x + (y - x) * f)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}
