#pragma once

#include "viz/VizView.h"

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1StringView>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The eighteen kinds the viz_* tools draw, in the tools' catalogue order.
enum class VizKind {
    bar, line, area, pie, donut, scatter, bubble, histogram, heatmap,
    mindmap, flowchart, orgchart, tree, timeline, venn, sankey, network, gantt,
};

// A decoded payload's view, with the title that names its file. `view` is
// null for a kind whose view is not part of this build.
struct VizBuiltView {
    std::unique_ptr<VizView> view;
    QString title;
};

struct VizKindInfo {
    VizKind kind;
    QLatin1StringView toolName;  // "viz_bar_chart"
    QLatin1StringView name;      // "bar": the type name and the file name's fallback
    bool isDiagram;
    // False for a kind whose view is not part of this build yet: its tool is
    // not offered, and viz_auto answers that it cannot draw it.
    bool hasView;
    // Decodes the kind's payload record and builds its view; throws
    // VizDecodingError.
    VizBuiltView (*build)(const QByteArray& payload);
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
