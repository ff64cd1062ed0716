#pragma once

#include <QColor>
#include <QHash>
#include <QPointF>
#include <QRawFont>
#include <QRectF>
#include <QString>

class QPainter;

// Text of charts and diagrams, set in the bundled DejaVu Sans so that a
// chart looks the same, pixel for pixel, on every machine: glyphs come
// straight from the font file (no font database, no hinting settings of the
// system). Text that needs glyphs the font lacks, or shaping of a complex
// script, is drawn with the system's fonts instead.
//
// Sizes are in the frame's points; the painter's transform scales them.
// One object per paint: QRawFont is not shared across threads.
class VizText {
public:
    enum class Weight { regular, bold };

    struct Style {
        double size = 12;
        Weight weight = Weight::regular;
        QColor color = Qt::black;
    };

    double width(const QString& text, const Style& style);
    double ascent(const Style& style);
    double descent(const Style& style);
    double lineHeight(const Style& style) { return ascent(style) + descent(style); }

    // The text cut with "…" to fit `maxWidth` (whole when it fits).
    QString elided(const QString& text, double maxWidth, const Style& style);

    // One line with its baseline's left end at `origin`.
    void draw(QPainter& painter, const QString& text, QPointF origin, const Style& style);
    // One line placed in `rect` by `alignment` (vertically by its line box).
    void draw(QPainter& painter, const QString& text, const QRectF& rect, Qt::Alignment alignment,
              const Style& style);

    // The bundled font files' bytes (loaded once, read-only).
    static const QByteArray& fontData(Weight weight);

private:
    const QRawFont& font(const Style& style);
    // True when every character has a glyph and needs no shaping.
    bool drawsDirectly(const QRawFont& font, const QString& text) const;

    QHash<quint64, QRawFont> m_fonts;
};
