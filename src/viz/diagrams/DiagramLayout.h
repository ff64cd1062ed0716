#pragma once

#include "viz/VizPayloads.h"

#include <QHash>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <optional>

// Where the diagram views place their nodes. Every function is pure: it
// reads its arguments and returns new values, so the views lay out on a
// worker thread and the layouts are tested as numbers. Coordinates are
// points in a canvas of W × H with the origin at its top left and y growing
// downwards; a position is a node's centre; angles are radians, 0 along +x.
//
// Trees are walked with explicit stacks, never by recursion, so no depth
// of a tree can exhaust the stack here.

// One placed node of a tree, numbered in pre-order: the root is 0, a
// parent's id is below every id in its subtree, and sibling subtrees are
// numbered one after another. A layout's list is in id order, so node k is
// element k.
struct LaidOutNode {
    qint64 id = 0;
    QString label;
    std::optional<QString> note;
    std::optional<QString> colorHex;
    qint64 level = 0;
    std::optional<qint64> parentID;
    QPointF position;
    QList<qint64> childIDs;

    bool operator==(const LaidOutNode&) const = default;
};

struct LeafSlots {
    QList<double> values;  // by id
    double leafCount = 0;
};

// The layered layout: a rectangle per node id, the node ids of every
// layer in node-list order (a layer may be empty), and the edges given.
struct LayeredLayout {
    QHash<QString, QRectF> rects;
    QList<QStringList> columns;
    QList<VizGraphEdge> edges;
};

// Which edges start and end at each id, in edge order, and the weight of
// the first edge between two ids: what a node's flow value is made of.
class EdgeIndex {
public:
    explicit EdgeIndex(const QList<VizGraphEdge>& edges);

    // The `from` of every edge that ends at `id`.
    QStringList incoming(const QString& id) const { return m_incoming.value(id); }
    // The `to` of every edge that starts at `id`.
    QStringList outgoing(const QString& id) const { return m_outgoing.value(id); }
    // The weight of the first edge from `from` to `to` (1 when it has none,
    // and when there is no such edge).
    double firstWeight(const QString& from, const QString& to) const;

private:
    QHash<QString, QStringList> m_incoming;
    QHash<QString, QStringList> m_outgoing;
    QHash<QString, double> m_firstWeight;  // "from\0to"
};

namespace DiagramLayout {

// The tree as a flat list in pre-order, every position (0, 0); each node's
// childIDs name its children in payload order.
QList<LaidOutNode> flattenTree(const VizTreeNode& root);

// A slot per node: the leaves take 0, 1, 2, … from left to right, a
// parent the middle of its children's slots.
LeafSlots leafSlots(const QList<LaidOutNode>& flattened);

// Root row at y = 60, deepest row at H − 60, leaves spread from x = 60 to
// W − 60, every parent centred over its children.
QList<LaidOutNode> topDownTree(const VizTreeNode& root, double width, double height);
// The top-down layout turned on its side: root column at x = 60.
QList<LaidOutNode> leftToRightTree(const VizTreeNode& root, double width, double height);
// The root at the centre; level k on the circle of radius k × R / depth,
// R = min(W, H) / 2 − 50; siblings share their parent's angular range
// equally. With `sizes` (each node's box, by id in pre-order), ranges
// follow the subtrees' leaf counts, each ring lies far enough out for its
// boxes and the previous ring's, and boxes that still meet are pushed
// apart, so that no two boxes overlap where the canvas has room.
QList<LaidOutNode> radial(const VizTreeNode& root, double width, double height, const QList<QSizeF>& sizes = {});

// Fruchterman–Reingold: `iterations` rounds of repulsion between every two
// nodes and attraction along the edges, cooling as it goes; nodes start on
// a circle and stay 40 points inside the canvas. Positions by node id;
// edges with an end that is no node are left out.
QHash<QString, QPointF> forceDirected(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges,
                                      int iterations, double width, double height);

// A node's flow: the larger of what flows in and what flows out (an edge
// without a weight carries 1), and at least 1.
double nodeValue(const QString& id, const EdgeIndex& index);

// Nodes in columns by their longest path from a node without incoming
// edges, leaving out the edges that close a cycle; each column's nodes stacked from y = 40 to H − 40 with heights by
// flow value (at least 30), 120 wide; columns evenly spaced from x = 40 so
// that a flowchart box of 140 still ends 40 points inside the canvas.
LayeredLayout layered(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges, double width,
                      double height);

// A 140 × 50 box per node id: at its layered rectangle's left edge,
// centred on the rectangle's vertical middle.
QHash<QString, QRectF> flowchartBoxes(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges,
                                      double width, double height);

constexpr double flowchartBoxWidth = 140;
constexpr double flowchartBoxHeight = 50;
constexpr double layeredRectWidth = 120;

} // namespace DiagramLayout
