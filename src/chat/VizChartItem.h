#pragma once

#include <QFutureWatcher>
#include <QImage>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class VizView;

// A viz_* tool call's chart or diagram in the chat, drawn by the same view
// that drew its PNG: the view paints its full frame (960 × 640 points for
// charts, 1100 × 700 for diagrams), scaled to the item's width, so the chat
// and the saved file show the same picture. The payload is decoded, laid
// out and drawn into an image on a worker thread; the GUI thread only puts
// that image on screen (a 50,000-point chart took seconds to paint), and a
// new image is drawn only when the item's width changes. `ready` turns true
// once the chart's frame is known, and stays false for a payload that the
// tool refused.
class VizChartItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString toolName READ toolName WRITE setToolName NOTIFY sourceChanged)
    // The call's arguments as compact JSON; the chart comes from "data".
    Q_PROPERTY(QString argumentsJson READ argumentsJson WRITE setArgumentsJson NOTIFY sourceChanged)
    Q_PROPERTY(bool ready READ isReady NOTIFY readyChanged)
    // Height over width of the chart's frame.
    Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY readyChanged)

public:
    explicit VizChartItem(QQuickItem* parent = nullptr);
    ~VizChartItem() override;

    QString toolName() const { return m_toolName; }
    void setToolName(const QString& name);
    QString argumentsJson() const { return m_argumentsJson; }
    void setArgumentsJson(const QString& json);
    bool isReady() const { return m_view != nullptr; }
    // The payload is being read on a worker: `ready` may yet turn true.
    bool isReading() const { return m_watcher != nullptr; }
    double aspectRatio() const;

    void paint(QPainter* painter) override;

    // True for the tools whose calls show a chart (viz_auto included).
    static bool showsChart(const QString& toolName);

    // How many images the worker has drawn, and whether every one of them
    // was drawn off the GUI thread.
    int imagesDrawn() const { return m_imagesDrawn; }
    bool drewOffGuiThread() const { return m_drewOffGuiThread; }

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

signals:
    void sourceChanged();
    void readyChanged();

private:
    struct Built {
        std::shared_ptr<const VizView> view;
        QSizeF frame;
    };
    struct Drawn {
        QImage image;
        bool offGuiThread = false;
    };
    static Built build(const QString& toolName, const QString& argumentsJson);
    void rebuild();
    // Draws the image for the item's present size on the worker, one at a
    // time; a size asked for meanwhile is drawn after.
    void redraw();
    QSize pixelSize() const;

    QString m_toolName;
    QString m_argumentsJson;
    std::shared_ptr<const VizView> m_view;
    QSizeF m_frame{960, 640};
    QFutureWatcher<Built>* m_watcher = nullptr;
    QImage m_image;
    QFutureWatcher<Drawn>* m_drawWatcher = nullptr;
    bool m_redrawPending = false;
    int m_imagesDrawn = 0;
    bool m_drewOffGuiThread = true;
};

// For the message views: which tool calls get a chart.
class VizCharts : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;
    Q_INVOKABLE static bool showsChart(const QString& toolName) { return VizChartItem::showsChart(toolName); }
};
