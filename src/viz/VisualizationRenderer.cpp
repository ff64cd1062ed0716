#include "viz/VisualizationRenderer.h"

#include "viz/VizView.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>

#include <cmath>

QImage VisualizationRenderer::image(const VizView& view, double width, double height, double scale)
{
    const int pixelsWide = int(std::lround(width * scale));
    const int pixelsHigh = int(std::lround(height * scale));
    if (pixelsWide <= 0 || pixelsHigh <= 0 || pixelsWide > 16384 || pixelsHigh > 16384)
        return QImage();
    QImage image(pixelsWide, pixelsHigh, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    image.fill(Qt::white);
    // A fixed density: the default comes from the screen.
    const int dotsPerMeter = int(std::lround(scale * 72 / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    painter.scale(scale, scale);
    view.paint(painter, QSizeF(width, height));
    painter.end();
    return image;
}

std::optional<QByteArray> VisualizationRenderer::render(const VizView& view, double width, double height, double scale)
{
    const QImage picture = image(view, width, height, scale);
    if (picture.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // Quality 85 is zlib's fastest level: a chart is mostly flat colour,
    // which it packs nearly as small as the default, in less time.
    writer.setQuality(85);
    if (!writer.write(picture) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}
