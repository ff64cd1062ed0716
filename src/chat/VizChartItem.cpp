#include "chat/VizChartItem.h"

#include "viz/VizKinds.h"
#include "viz/VizPayloads.h"
#include "viz/VizView.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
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
    if (m_watcher)
        m_watcher->disconnect(this);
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

VizChartItem::Built VizChartItem::build(const QString& toolName, const QString& argumentsJson)
{
    const QJsonValue data = QJsonDocument::fromJson(argumentsJson.toUtf8()).object().value(QLatin1String("data"));
    if (!data.isString())
        return {};
    const QByteArray payload = data.toString().toUtf8();
    std::optional<VizKind> kind = toolName == QLatin1String("viz_auto") ? autoDetectedVizKind(payload)
                                                                         : vizKindForToolName(toolName);
    if (!kind)
        return {};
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
    if (m_watcher) {
        m_watcher->disconnect(this);
        m_watcher->deleteLater();
        m_watcher = nullptr;
    }
    const bool wasReady = isReady();
    m_view.reset();
    if (wasReady)
        emit readyChanged();
    if (!showsChart(m_toolName) || m_argumentsJson.isEmpty()) {
        update();
        return;
    }
    m_watcher = new QFutureWatcher<Built>(this);
    connect(m_watcher, &QFutureWatcher<Built>::finished, this, [this, watcher = m_watcher] {
        const Built built = watcher->result();
        watcher->deleteLater();
        if (watcher == m_watcher)
            m_watcher = nullptr;
        if (!built.view)
            return;
        m_view = built.view;
        m_frame = built.frame;
        emit readyChanged();
        update();
    });
    m_watcher->setFuture(QtConcurrent::run(&VizChartItem::build, m_toolName, m_argumentsJson));
}

void VizChartItem::paint(QPainter* painter)
{
    if (!m_view || width() <= 0 || m_frame.width() <= 0)
        return;
    painter->setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
    const double scale = width() / m_frame.width();
    painter->scale(scale, scale);
    m_view->paint(*painter, m_frame);
}
