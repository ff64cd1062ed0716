#pragma once

#include "viz/VizPayloads.h"
#include "viz/diagrams/DiagramLayout.h"
#include "viz/diagrams/VizDiagramCard.h"

#include <QHash>
#include <QLineF>
#include <QList>
#include <QPointF>
#include <QRectF>

// The diagram views. Each is built from a title, its payload and the frame
// it is drawn in (1100 × 700 points for the tools' PNGs), lays its
// payload out for the card's drawing area when it is built, and draws
// through QPainter with the bundled font: the same view paints the saved
// PNG and the card in the chat.

// The three tree diagrams share their drawing: nodes over connectors from
// each parent to each child; they differ in layout, connector and node.
class VizTreeDiagramView : public VizDiagramView {
public:
    enum class Style { mindMap, orgChart, tree };

    VizTreeDiagramView(Style style, QString title, const VizTreeNode& root, QSizeF frame);
    const QList<LaidOutNode>& nodes() const { return m_nodes; }
    // A node's box around its position, as it is drawn.
    QRectF nodeBox(VizText& text, const LaidOutNode& node) const;

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    struct NodeContent {
        VizDiagramCard::TextBlock block;
        QSizeF textSize;
        QRectF box;
        double padX = 0;
    };
    NodeContent nodeContent(VizText& text, const LaidOutNode& node) const;
    void paintNode(QPainter& painter, VizText& text, const LaidOutNode& node) const;

    Style m_style;
    QList<LaidOutNode> m_nodes;
};

// A radial mind map: the root in the centre, each level on a ring.
class VizMindMapView : public VizTreeDiagramView {
public:
    VizMindMapView(QString title, const VizTreeNode& root, QSizeF frame)
        : VizTreeDiagramView(Style::mindMap, std::move(title), root, frame) {}
};

// A top-down organisation chart with elbow connectors.
class VizOrgChartView : public VizTreeDiagramView {
public:
    VizOrgChartView(QString title, const VizTreeNode& root, QSizeF frame)
        : VizTreeDiagramView(Style::orgChart, std::move(title), root, frame) {}
};

// A left-to-right tree in the manner of a file outline.
class VizTreeView : public VizTreeDiagramView {
public:
    VizTreeView(QString title, const VizTreeNode& root, QSizeF frame)
        : VizTreeDiagramView(Style::tree, std::move(title), root, frame) {}
};

// Boxes of 140 × 50 in layered columns, read left to right, joined by
// elbow connectors with arrowheads.
class VizFlowchartView : public VizDiagramView {
public:
    VizFlowchartView(QString title, VizGraphData graph, QSizeF frame);
    const QHash<QString, QRectF>& boxes() const { return m_boxes; }

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    VizGraphData m_graph;
    QHash<QString, QRectF> m_boxes;
};

// Capsules placed by the force layout, joined by straight lines.
class VizNetworkView : public VizDiagramView {
public:
    static constexpr int iterations = 50;

    VizNetworkView(QString title, VizGraphData graph, QSizeF frame);
    const QHash<QString, QPointF>& positions() const { return m_positions; }

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    VizGraphData m_graph;
    QHash<QString, QPointF> m_positions;
};

// Flows between boxes in layered columns. A band is as thick as its
// weight at the scale of the box heights (at least 2 points), and the bands
// at one side of a box lie side by side in edge order.
class VizSankeyView : public VizDiagramView {
public:
    struct Band {
        QPointF start;  // the middle of the band where it leaves its source
        QPointF end;
        double thickness = 2;
    };

    VizSankeyView(QString title, VizGraphData graph, QSizeF frame);
    const LayeredLayout& layout() const { return m_layout; }
    // One per edge whose ends both have a box, in edge order.
    const QList<Band>& bands() const { return m_bands; }
    // Points of band thickness per unit of weight.
    static double bandScale(const LayeredLayout& layout, const EdgeIndex& index, double height);

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    VizGraphData m_graph;
    LayeredLayout m_layout;
    QList<Band> m_bands;
};

// Events evenly spread along a horizontal axis in the order of their date
// texts, their cards alternating above and below it.
class VizTimelineView : public VizDiagramView {
public:
    VizTimelineView(QString title, QList<VizTimelineEvent> events, QSizeF frame);
    // The events in the order drawn: by date text, stable.
    const QList<VizTimelineEvent>& events() const { return m_events; }
    // Where event i meets the axis.
    QPointF axisPoint(qsizetype index) const;

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    QList<VizTimelineEvent> m_events;
};

// Up to three translucent circles with their sets' names and first items,
// and the shared items in a tag at the centre.
class VizVennView : public VizDiagramView {
public:
    VizVennView(QString title, VizVennData data, QSizeF frame);

    // The circles' centres for n sets about (cx, cy), d apart.
    static QList<QPointF> circleCentres(qsizetype count, QPointF centre, double offset);
    double radius() const;
    QList<QPointF> centres() const;

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    VizVennData m_data;
};

// One bar per task on a common time scale, names at the left, the first
// and last dates under a time axis.
class VizGanttView : public VizDiagramView {
public:
    struct Timeline {
        QString start;  // "yyyy-MM-dd", empty when nothing reads
        QString end;
        double range = 1;  // seconds
        bool operator==(const Timeline&) const = default;
    };
    struct Layout {
        Timeline timeline;
        QHash<QString, QRectF> bars;  // by task name; a later name wins
    };

    VizGanttView(QString title, VizGanttData data, QSizeF frame);
    const Layout& layout() const { return m_layout; }

    // Dates read as "yyyy-MM-dd" at local midnight; tasks that do not read
    // are left out. Rows are 24 points apart, closer when they would not
    // fit above the axis.
    static Layout computeLayout(const QList<VizGanttTask>& tasks, double width, double height);

protected:
    void paintDrawing(QPainter& painter, VizText& text) const override;

private:
    VizGanttData m_data;
    Layout m_layout;
};
