#pragma once

#include <QFutureWatcher>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class VizView;

// A viz_* tool call's chart or diagram in the chat, drawn by the same view
// that drew its PNG: the view paints its full frame (960 × 640 points for
// charts, 1100 × 700 for diagrams), scaled to the item's width, so the chat
// and the saved file show the same picture. The payload is decoded and
// laid out on a worker thread; `ready` turns true once there is something
// to draw, and stays false for a payload that the tool refused.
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
    double aspectRatio() const;

    void paint(QPainter* painter) override;

    // True for the tools whose calls show a chart (viz_auto included).
    static bool showsChart(const QString& toolName);

signals:
    void sourceChanged();
    void readyChanged();

private:
    struct Built {
        std::shared_ptr<const VizView> view;
        QSizeF frame;
    };
    static Built build(const QString& toolName, const QString& argumentsJson);
    void rebuild();

    QString m_toolName;
    QString m_argumentsJson;
    std::shared_ptr<const VizView> m_view;
    QSizeF m_frame{960, 640};
    QFutureWatcher<Built>* m_watcher = nullptr;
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
