#pragma once

#include "viz/VizPayloads.h"
#include "viz/VizText.h"
#include "viz/VizView.h"

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QRectF>
#include <QSizeF>
#include <QString>

class QPainter;

// The frame every diagram shares: white, the title (20 pt, semibold,
// black) when there is one, and under it the drawing area. The card fits
// the frame it is given: the area is what the padding and the title leave,
// and the diagrams lay themselves out on that area, so nothing of the
// title or the drawing falls outside the saved image.
namespace VizDiagramCard {

constexpr double padding = 24;
constexpr double spacing = 10;

// The drawing area inside a frame of `frame` points.
QRectF drawingArea(VizText& text, const QSizeF& frame, const QString& title);
// White over the frame and the title; answers the drawing area.
QRectF paintCard(QPainter& painter, VizText& text, const QSizeF& frame, const QString& title);

// The platform's standard gray, at an opacity.
QColor gray(double opacity = 1);
QColor withOpacity(QColor color, double opacity);

// A soft shadow under `shape`: black at `opacity`, spread over `radius`,
// moved by `offset`. Drawn as a few widening layers, so it is the same on
// every machine.
void paintShadow(QPainter& painter, const QPainterPath& shape, double opacity, double radius, QPointF offset);

QPainterPath roundedRect(const QRectF& rect, double radius);
QPainterPath capsule(const QRectF& rect);

// FNV-1a (32 bits) of the text's UTF-8 bytes: the same number on every run
// and machine, unlike the seeded hashes of the containers.
quint32 stableHash(const QString& text);
// A graph node's colour: its colorHex, else the palette colour that the
// hash of its category (its id when it has none) picks.
QColor nodeColor(const VizGraphNode& node);

// Lines of text stacked with a gap between them, as one block.
struct TextBlock {
    struct Line {
        QString text;
        VizText::Style style;
    };
    QList<Line> lines;
    double lineSpacing = 2;
    bool centred = true;  // else aligned to the leading edge

    void add(const QStringList& texts, const VizText::Style& style);
    QSizeF size(VizText& text) const;
    void draw(QPainter& painter, VizText& text, const QRectF& rect) const;
};

} // namespace VizDiagramCard

// A diagram view: the card with its title around a drawing laid out for
// the card's drawing area. The layout is made when the view is built, on
// the thread that builds it, so painting only draws.
class VizDiagramView : public VizView {
public:
    void paint(QPainter& painter, const QSizeF& size) const final;

    // The size the view was laid out for: its drawing area.
    QSizeF canvas() const { return m_area.size(); }
    const QSizeF& frame() const { return m_frame; }

protected:
    VizDiagramView(QString title, QSizeF frame);
    // Draws in the area's coordinates: origin at its top left, canvas()
    // in size.
    virtual void paintDrawing(QPainter& painter, VizText& text) const = 0;

private:
    QString m_title;
    QSizeF m_frame;
    QRectF m_area;
};
