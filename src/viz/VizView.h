#pragma once

#include <QSizeF>

class QPainter;

// A chart or diagram drawn from its decoded payload. A view holds its
// payload by value and no other state, so one view may be painted from any
// thread, into a PNG or into the chat, with the same result.
class VizView {
public:
    virtual ~VizView() = default;
    // Draws the whole view in a frame of `size` points with its origin at
    // the painter's origin; the painter's transform maps points to pixels.
    virtual void paint(QPainter& painter, const QSizeF& size) const = 0;
};
