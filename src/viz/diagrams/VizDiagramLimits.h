#pragma once

#include "core/ComponentError.h"
#include "viz/VizPayloads.h"

enum class VizDiagramErrorCode { tooLarge, tooDeep, unknownNode };

// A payload that decoded but cannot be drawn: too many nodes or edges for
// its layout, a tree too deep, an edge to a node that is not there. The
// text tells the model what to change.
class VizDiagramError : public ComponentError<VizDiagramErrorCode> {
public:
    using ComponentError::ComponentError;
};

// What one diagram may hold. The force layout costs 50 × n² steps and the
// layered one n × e, so graphs are bounded well below the decoder's limit;
// a diagram past these bounds would not be legible in 1100 × 700 points
// anyway.
struct VizDiagramLimits {
    static constexpr qsizetype maxTreeNodes = 2000;
    static constexpr qsizetype maxTreeDepth = 24;  // levels below the root
    static constexpr qsizetype maxGraphNodes = 500;
    static constexpr qsizetype maxGraphEdges = 2000;
    static constexpr qsizetype maxEvents = 500;  // timeline events, Gantt tasks

    // Each throws VizDiagramError. `noun` names the diagram ("network").
    static void checkTree(const VizTreeNode& root, const QString& noun);
    // Also refuses an edge whose end is not the id of a node.
    static void checkGraph(const VizGraphData& graph, const QString& noun);
    static void checkCount(qsizetype count, const QString& noun, const QString& items);
};
