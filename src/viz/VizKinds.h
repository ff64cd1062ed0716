#pragma once

#include "viz/VizView.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

// The eighteen kinds the viz_* tools draw, in the tools' catalogue order.
enum class VizKind {
    bar, line, area, pie, donut, scatter, bubble, histogram, heatmap,
    mindmap, flowchart, orgchart, tree, timeline, venn, sankey, network, gantt,
};

// A decoded payload's view, with the title that names its file.
struct VizBuiltView {
    std::unique_ptr<VizView> view;
    QString title;
};

struct VizKindInfo {
    VizKind kind;
    QLatin1StringView toolName;  // "viz_bar_chart"
    QLatin1StringView name;      // "bar": the type name and the file name's fallback
    bool isDiagram;
    // Decodes the kind's payload record and builds its view for a frame of
    // `frame` points (a diagram lays itself out then); throws
    // VizDecodingError, and VizDiagramError for a diagram that is too large
    // or names a node that is not there.
    VizBuiltView (*build)(const QByteArray& payload, QSizeF frame);
};

// Catalogue order.
const QList<VizKindInfo>& allVizKinds();
const VizKindInfo& vizKindInfo(VizKind kind);
std::optional<VizKind> vizKindForToolName(QStringView toolName);

// viz_auto's reading of a payload: a "type" name (already lower-cased:
// "bar", "mind-map", "org", …), else the first of its shape keys.
std::optional<VizKind> vizKindForTypeName(QStringView lowerCasedType);
std::optional<VizKind> vizKindForShape(const QJsonObject& payload);
// Both, as viz_auto applies them: a "type" string that names a kind wins.
std::optional<VizKind> autoDetectedVizKind(const QByteArray& payload);
