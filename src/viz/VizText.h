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
        bool monospace = false;  // DejaVu Sans Mono, regular weight only
    };

    double width(const QString& text, const Style& style);
    double ascent(const Style& style);
    double descent(const Style& style);
    double lineHeight(const Style& style) { return ascent(style) + descent(style); }

    // The text cut with "…" to fit `maxWidth` (whole when it fits).
    QString elided(const QString& text, double maxWidth, const Style& style);

    // The text broken into at most `maxLines` lines of at most `maxWidth`:
    // at spaces where it can, inside a word that is wider than a line;
    // explicit line breaks are kept. The last line is cut with "…" when the
    // text does not fit. `maxLines` < 1 means no limit.
    QStringList wrapped(const QString& text, double maxWidth, int maxLines, const Style& style);

    // One line with its baseline's left end at `origin`.
    void draw(QPainter& painter, const QString& text, QPointF origin, const Style& style);
    // One line placed in `rect` by `alignment` (vertically by its line box).
    void draw(QPainter& painter, const QString& text, const QRectF& rect, Qt::Alignment alignment,
              const Style& style);

    // The bundled font files' bytes (loaded once, read-only).
    static const QByteArray& fontData(Weight weight, bool monospace = false);

private:
    const QRawFont& font(const Style& style);
    // True when every character has a glyph and needs no shaping.
    bool drawsDirectly(const QRawFont& font, const QString& text) const;

    QHash<quint64, QRawFont> m_fonts;
};
