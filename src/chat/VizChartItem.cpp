/*
 * Shows a tool call's chart as an image, made in two steps on worker threads. rebuild() has
 * build() decode the payload into a view, then redraw() has that view rendered to an image, which
 * paint() puts on screen. A new tool name or new arguments start from the first step, a new width
 * only from the second. The workers get copies and shared pointers, and their results reach the
 * members through the watchers' finished handlers.
 */
#include "chat/VizChartItem.h"

#include "viz/VisualizationRenderer.h"
#include "viz/VizKinds.h"
#include "viz/VizPayloads.h"
#include "viz/VizView.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QQuickWindow>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace viz_chart_item_detail {

// The frames of the tools' PNGs.
constexpr QSizeF kChartFrame(960, 640);
constexpr QSizeF kDiagramFrame(1100, 700);

} // namespace viz_chart_item_detail

VizChartItem::VizChartItem(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    setOpaquePainting(true);
    setFillColor(Qt::white);
}

VizChartItem::~VizChartItem()
{
    // Cut off first, so that no finished handler runs on an item being destroyed. The jobs are not
    // waited for.
    if (m_watcher)
        m_watcher->disconnect(this);
    if (m_drawWatcher)
        m_drawWatcher->disconnect(this);
}

void VizChartItem::setToolName(const QString& name)
{
    if (name == m_toolName)
        return;
    m_toolName = name;
    emit sourceChanged();
    rebuild();
}

void VizChartItem::setArgumentsJson(const QString& json)
{
    if (json == m_argumentsJson)
        return;
    m_argumentsJson = json;
    emit sourceChanged();
    rebuild();
}

double VizChartItem::aspectRatio() const
{
    return m_frame.width() > 0 ? m_frame.height() / m_frame.width() : 2.0 / 3.0;
}

bool VizChartItem::showsChart(const QString& toolName)
{
    if (toolName == QLatin1String("viz_auto"))
        return true;
    return vizKindForToolName(toolName).has_value();
}

// Runs on a worker, so it is static and takes its input as arguments. A Built without a view
// stands for every kind of failure.
VizChartItem::Built VizChartItem::build(const QString& toolName, const QString& argumentsJson)
{
    // Malformed JSON gives an empty object here, so the one string test below also covers that and
    // a missing "data".
    const QJsonValue data = QJsonDocument::fromJson(argumentsJson.toUtf8()).object().value(QLatin1String("data"));
    if (!data.isString())
        return {};
    const QByteArray payload = data.toString().toUtf8();
    std::optional<VizKind> kind = toolName == QLatin1String("viz_auto") ? autoDetectedVizKind(payload)
                                                                         : vizKindForToolName(toolName);
    if (!kind)
        return {};
    // An exception leaving this function would be kept in the future and thrown again by result()
    // in the finished handler.
    try {
        // The layout of a diagram is made here, off the GUI thread.
        const QSizeF frame =
            vizKindInfo(*kind).isDiagram ? viz_chart_item_detail::kDiagramFrame : viz_chart_item_detail::kChartFrame;
        VizBuiltView built = vizKindInfo(*kind).build(payload, frame);
        return {std::shared_ptr<const VizView>(std::move(built.view)), frame};
    } catch (const std::exception&) {
        // The tool's result already tells what was wrong with the payload.
        return {};
    }
}

void VizChartItem::rebuild()
{
    // Disconnecting the earlier watcher keeps the result of a replaced payload from landing after
    // the new one.
    if (m_watcher) {
        m_watcher->disconnect(this);
        m_watcher->deleteLater();
        m_watcher = nullptr;
    }
    // Taken before the view is dropped, so readyChanged is sent only on a real change and its
    // handlers already see false.
    const bool wasReady = isReady();
    m_view.reset();
    m_image = QImage();
    if (wasReady)
        emit readyChanged();
    if (!showsChart(m_toolName) || m_argumentsJson.isEmpty()) {
        update();
        return;
    }
    m_watcher = new QFutureWatcher<Built>(this);
    // Connected before setFuture(), so a job that ends quickly is not missed.
    connect(m_watcher, &QFutureWatcher<Built>::finished, this, [this, watcher = m_watcher] {
        const Built built = watcher->result();
        watcher->deleteLater();
        if (watcher == m_watcher)
            m_watcher = nullptr;
        if (!built.view)
            return;
        m_view = built.view;
        // Set before the signal, because aspectRatio is announced by readyChanged too.
        m_frame = built.frame;
        emit readyChanged();
        redraw();
    });
    m_watcher->setFuture(QtConcurrent::run(&VizChartItem::build, m_toolName, m_argumentsJson));
}

// Device pixels: an item 480 wide on a screen of ratio 2 gives 960.
QSize VizChartItem::pixelSize() const
{
    const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    return QSize(qRound(width() * ratio), qRound(height() * ratio));
}

void VizChartItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        redraw();
}

void VizChartItem::redraw()
{
    if (!m_view || m_frame.width() <= 0 || width() <= 0 || height() <= 0)
        return;
    // Only the width counts, so a change of height alone draws no new image.
    if (!m_image.isNull() && m_image.width() == pixelSize().width())
        return;
    // Several size changes during one draw lead to a single further draw, which reads the size
    // valid by then.
    if (m_drawWatcher) {
        m_redrawPending = true;
        return;
    }
    m_redrawPending = false;
    // 960 device pixels for a chart frame of 960 give 1; for a diagram frame of 1100, about 0.87.
    const double scale = double(pixelSize().width()) / m_frame.width();
    m_drawWatcher = new QFutureWatcher<Drawn>(this);
    // The captured view tells the handler which chart the image belongs to, even after rebuild()
    // has replaced m_view.
    connect(m_drawWatcher, &QFutureWatcher<Drawn>::finished, this, [this, watcher = m_drawWatcher, view = m_view] {
        Drawn drawn = watcher->result();
        watcher->deleteLater();
        // Cleared before the redraw() below, which would otherwise only mark itself pending.
        m_drawWatcher = nullptr;
        // A chart replaced meanwhile: this image is of the old one.
        if (view == m_view) {
            ++m_imagesDrawn;
            m_drewOffGuiThread = m_drewOffGuiThread && drawn.offGuiThread;
            m_image = std::move(drawn.image);
            update();
        }
        // May ask once too often: redraw() returns by itself when no view is left or the width
        // already fits.
        if (m_redrawPending || view != m_view)
            redraw();
    });
    QThread* guiThread = thread();
    // The job shares ownership of the view, so a rebuild() meanwhile cannot free it under the
    // drawing.
    m_drawWatcher->setFuture(QtConcurrent::run([view = m_view, frame = m_frame, scale, guiThread] {
        return Drawn{VisualizationRenderer::image(*view, frame.width(), frame.height(), scale),
                     QThread::currentThread() != guiThread};
    }));
}

void VizChartItem::paint(QPainter* painter)
{
    // Only the worker's image: the view itself is never drawn here. Until
    // the image for a new width comes, the last one is stretched to fit.
    if (m_image.isNull() || width() <= 0)
        return;
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(QRectF(0, 0, width(), height()), m_image);
}
