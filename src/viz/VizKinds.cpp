/*
 * Ties each chart kind to its tool name, type name, frame class and builder in one table, and
 * answers lookups over it. The builders share a pattern: decode the payload into its record, check
 * a diagram's size where a check applies, then move the record into a view and return it with the
 * title. Tool calls find their kind by tool name, while viz_auto tries the type name first and the
 * payload's keys second. The table is built on first use and then only read, so worker threads can
 * share it.
 */
#include "viz/VizKinds.h"

#include "viz/VizPayloads.h"
#include "viz/charts/VizChartViews.h"
#include "viz/diagrams/VizDiagramLimits.h"
#include "viz/diagrams/VizDiagramViews.h"

#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace viz_kinds_detail {

// The frame is ignored because a chart receives its size when it is painted; diagrams need it
// already at construction.
template <class Record, class View>
VizBuiltView chartView(const QByteArray& payload, QSizeF)
{
    Record data = decodeVizPayload<Record>(payload);
    // Copied before the record is moved into the view. The braces below evaluate left to right, so
    // reading data.title there would find a moved-from string.
    QString title = data.title;
    return {std::make_unique<View>(std::move(data)), std::move(title)};
}

template <bool isDonut>
VizBuiltView pieView(const QByteArray& payload, QSizeF)
{
    VizChartData data = decodeVizPayload<VizChartData>(payload);
    QString title = data.title;
    return {std::make_unique<VizPieChartView>(std::move(data), isDonut), std::move(title)};
}

template <class View>
VizBuiltView treeView(const QByteArray& payload, QSizeF frame)
{
    const TreePayload data = decodeVizPayload<TreePayload>(payload);
    // One builder serves three views, and the view type picks the noun handed to the limit check.
    // The last branch stands for VizTreeView.
    const QString noun = std::is_same_v<View, VizMindMapView>   ? u"mind map"_s
                         : std::is_same_v<View, VizOrgChartView> ? u"org chart"_s
                                                                 : u"tree"_s;
    // Has to run before the view is built, since the constructor lays the diagram out.
    VizDiagramLimits::checkTree(data.root, noun);
    // A tree payload may lack a title. The empty string makes fileBaseName fall back to the kind's
    // name, such as "mindmap".
    QString title = data.title.value_or(QString());
    return {std::make_unique<View>(title, data.root, frame), title};
}

template <class View>
VizBuiltView graphView(const QByteArray& payload, QSizeF frame)
{
    VizGraphData data = decodeVizPayload<VizGraphData>(payload);
    const QString noun = std::is_same_v<View, VizFlowchartView> ? u"flowchart"_s
                         : std::is_same_v<View, VizSankeyView>  ? u"Sankey diagram"_s
                                                                : u"network"_s;
    // As with trees, the limits are checked before the constructor does the layout.
    VizDiagramLimits::checkGraph(data, noun);
    QString title = data.title;
    return {std::make_unique<View>(title, std::move(data), frame), title};
}

VizBuiltView timelineView(const QByteArray& payload, QSizeF frame)
{
    VizTimelineData data = decodeVizPayload<VizTimelineData>(payload);
    VizDiagramLimits::checkCount(data.events.size(), u"timeline"_s, u"events"_s);
    // The events alone are moved out, so data.title is still intact when the second element reads
    // it.
    return {std::make_unique<VizTimelineView>(data.title, std::move(data.events), frame), data.title};
}

VizBuiltView vennView(const QByteArray& payload, QSizeF frame)
{
    // No count check follows, because decoding already holds the number of sets to
    // VizLimits::maxSeries.
    VizVennData data = decodeVizPayload<VizVennData>(payload);
    QString title = data.title;
    return {std::make_unique<VizVennView>(title, std::move(data), frame), title};
}

VizBuiltView ganttView(const QByteArray& payload, QSizeF frame)
{
    VizGanttData data = decodeVizPayload<VizGanttData>(payload);
    VizDiagramLimits::checkCount(data.tasks.size(), u"Gantt chart"_s, u"tasks"_s);
    QString title = data.title;
    return {std::make_unique<VizGanttView>(title, std::move(data), frame), title};
}

} // namespace viz_kinds_detail

const QList<VizKindInfo>& allVizKinds()
{
    namespace d = viz_kinds_detail;
    // The entries must stand in the order of the VizKind enumerators, because vizKindInfo uses the
    // enum value as index: donut has value 4 and is the fifth entry. A new kind goes to the same
    // position in both.
    static const QList<VizKindInfo> kinds{
        {VizKind::bar, "viz_bar_chart"_L1, "bar"_L1, false, &d::chartView<VizChartData, VizBarChartView>},
        {VizKind::line, "viz_line_chart"_L1, "line"_L1, false, &d::chartView<VizChartData, VizLineChartView>},
        {VizKind::area, "viz_area_chart"_L1, "area"_L1, false, &d::chartView<VizChartData, VizAreaChartView>},
        {VizKind::pie, "viz_pie_chart"_L1, "pie"_L1, false, &d::pieView<false>},
        {VizKind::donut, "viz_donut_chart"_L1, "donut"_L1, false, &d::pieView<true>},
        {VizKind::scatter, "viz_scatter_plot"_L1, "scatter"_L1, false, &d::chartView<VizScatterData, VizScatterChartView>},
        {VizKind::bubble, "viz_bubble_chart"_L1, "bubble"_L1, false, &d::chartView<VizScatterData, VizBubbleChartView>},
        {VizKind::histogram, "viz_histogram"_L1, "histogram"_L1, false,
         &d::chartView<VizHistogramData, VizHistogramView>},
        {VizKind::heatmap, "viz_heatmap"_L1, "heatmap"_L1, false, &d::chartView<VizHeatmapData, VizHeatmapView>},
        {VizKind::mindmap, "viz_mindmap"_L1, "mindmap"_L1, true, &d::treeView<VizMindMapView>},
        {VizKind::flowchart, "viz_flowchart"_L1, "flowchart"_L1, true, &d::graphView<VizFlowchartView>},
        {VizKind::orgchart, "viz_orgchart"_L1, "orgchart"_L1, true, &d::treeView<VizOrgChartView>},
        {VizKind::tree, "viz_tree"_L1, "tree"_L1, true, &d::treeView<VizTreeView>},
        {VizKind::timeline, "viz_timeline"_L1, "timeline"_L1, true, &d::timelineView},
        {VizKind::venn, "viz_venn"_L1, "venn"_L1, true, &d::vennView},
        {VizKind::sankey, "viz_sankey"_L1, "sankey"_L1, true, &d::graphView<VizSankeyView>},
        {VizKind::network, "viz_network"_L1, "network"_L1, true, &d::graphView<VizNetworkView>},
        {VizKind::gantt, "viz_gantt"_L1, "gantt"_L1, true, &d::ganttView},
    };
    return kinds;
}

const VizKindInfo& vizKindInfo(VizKind kind)
{
    return allVizKinds().at(qsizetype(kind));
}

// The match is exact. "viz_auto" gives none, as an unknown name does, and the caller has to tell
// the two apart.
std::optional<VizKind> vizKindForToolName(QStringView toolName)
{
    for (const VizKindInfo& info : allVizKinds()) {
        if (toolName == info.toolName)
            return info.kind;
    }
    return std::nullopt;
}

// The comparison is case-sensitive, so the caller lower-cases first. The table's own names are
// tried before the aliases.
std::optional<VizKind> vizKindForTypeName(QStringView type)
{
    static const QList<std::pair<QLatin1StringView, VizKind>> aliases{
        {"mind_map"_L1, VizKind::mindmap}, {"mind-map"_L1, VizKind::mindmap},
        {"flow"_L1, VizKind::flowchart},   {"org"_L1, VizKind::orgchart},
    };
    for (const VizKindInfo& info : allVizKinds()) {
        if (type == info.name)
            return info.kind;
    }
    for (const auto& [alias, kind] : aliases) {
        if (type == alias)
            return kind;
    }
    return std::nullopt;
}

std::optional<VizKind> vizKindForShape(const QJsonObject& payload)
{
    // The order decides when a payload has several of these keys: one with both "series" and
    // "values" is drawn as a bar chart. Presence is enough, whatever the value. "points" is not
    // listed, so a scatter payload needs a "type" to be detected.
    static const QList<std::pair<QLatin1StringView, VizKind>> shapes{
        {"series"_L1, VizKind::bar},     {"nodes"_L1, VizKind::flowchart}, {"edges"_L1, VizKind::flowchart},
        {"root"_L1, VizKind::mindmap},   {"events"_L1, VizKind::timeline}, {"sets"_L1, VizKind::venn},
        {"tasks"_L1, VizKind::gantt},    {"values"_L1, VizKind::histogram}, {"cells"_L1, VizKind::heatmap},
    };
    for (const auto& [key, kind] : shapes) {
        if (payload.contains(key))
            return kind;
    }
    return std::nullopt;
}

std::optional<VizKind> autoDetectedVizKind(const QByteArray& payload)
{
    // Oversized input is turned away before the parse.
    if (payload.size() > VizLimits::maxPayloadBytes)
        return std::nullopt;
    // Invalid JSON and a root that is not an object both read as an empty object, which has no
    // type and no shape key and so gives none.
    const QJsonObject object = QJsonDocument::fromJson(payload).object();
    const QJsonValue type = object.value("type"_L1);
    if (type.isString()) {
        if (const auto kind = vizKindForTypeName(type.toString().toLower()))
            return kind;
    }
    return vizKindForShape(object);
}
