#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

class VizView;

// Turns a view into a PNG image: the view drawn in a frame of width ×
// height points on opaque white, at `scale` pixels per point. Stateless
// and safe on any thread, so the tools render off the GUI thread. The same
// bytes come out for the same view on every machine: the font is bundled,
// and the PNG carries no time or screen-dependent density.
struct VisualizationRenderer {
    static QImage image(const VizView& view, double width, double height, double scale);
    // None when the image cannot be made or encoded.
    static std::optional<QByteArray> render(const VizView& view, double width, double height, double scale);
};
