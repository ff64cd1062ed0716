/*
 * Works out where the nodes of trees and graphs go on a canvas of given width and height; it
 * paints nothing. The tree layouts first flatten the tree into a pre-order list in which a node's
 * id is its index and parents come before their children. Later passes depend on that: forwards to
 * hand ranges down, backwards to sum up from the leaves. The graph layouts turn string ids into
 * dense indexes, then either simulate forces or sort the nodes into columns by longest path. The
 * flowchart boxes are derived from those columns.
 */
#include "viz/diagrams/DiagramLayout.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace diagram_layout_detail {

QString pairKey(const QString& from, const QString& to)
{
    // The null character keeps pairs apart that would read the same when joined: "ab" with "c" and
    // "a" with "bc" get different keys.
    return from + QChar(0) + to;
}

// Ids to dense indexes, in order of first appearance: the graph layouts
// work on arrays, not on hash look-ups in their inner loops.
class IdTable {
public:
    // Adds an unknown id at the end; a known one gets its old index back, so repeated ids share
    // one entry.
    int indexOf(const QString& id)
    {
        const auto found = m_indexes.constFind(id);
        if (found != m_indexes.constEnd())
            return *found;
        const int index = int(m_ids.size());
        m_indexes.insert(id, index);
        m_ids.append(id);
        return index;
    }
    // Answers -1 for an unknown id and, unlike indexOf, adds nothing.
    int find(const QString& id) const { return m_indexes.value(id, -1); }
    const QStringList& ids() const { return m_ids; }
    int size() const { return int(m_ids.size()); }

private:
    // The inverse of m_ids: the id at position i maps to i. indexOf writes both together, which
    // keeps them in step.
    QHash<QString, int> m_indexes;
    QStringList m_ids;
};

// The top-down positions of a flattened tree on a W × H canvas.
void placeTopDown(QList<LaidOutNode>& nodes, double width, double height)
{
    const LeafSlots leaves = DiagramLayout::leafSlots(nodes);
    // A single leaf would make this 0; with at least 1 its slot 0 lands at x = 60 without a
    // division by zero.
    const double spread = std::max(leaves.leafCount - 1, 1.0);
    qint64 deepest = 0;
    for (const LaidOutNode& node : nodes)
        deepest = std::max(deepest, node.level);
    // A lone root has no deeper level, so the divisor becomes 1 and the root sits at the top
    // margin.
    const double levels = deepest > 0 ? double(deepest) : 1.0;
    for (LaidOutNode& node : nodes) {
        // A margin of 60 stays free on all four sides. On a width of 520 with five leaves, slot 2
        // gives 400 * 2 / 4 + 60 = 260, the middle.
        node.position = QPointF((width - 120) * leaves.values.at(node.id) / spread + 60,
                                (height - 120) * double(node.level) / levels + 60);
    }
}

} // namespace diagram_layout_detail

// The neighbour lists keep edge order and hold a repeated edge once per occurrence, while the
// weight map keeps the first edge's weight for a pair. An edge without a weight counts as 1.
EdgeIndex::EdgeIndex(const QList<VizGraphEdge>& edges)
{
    for (const VizGraphEdge& edge : edges) {
        m_outgoing[edge.from].append(edge.to);
        m_incoming[edge.to].append(edge.from);
        const QString key = diagram_layout_detail::pairKey(edge.from, edge.to);
        if (!m_firstWeight.contains(key))
            m_firstWeight.insert(key, edge.weight.value_or(1.0));
    }
}

// A pair without an edge also answers 1.0, so the result does not tell whether the edge exists.
double EdgeIndex::firstWeight(const QString& from, const QString& to) const
{
    return m_firstWeight.value(diagram_layout_detail::pairKey(from, to), 1.0);
}

namespace diagram_layout_detail {

// Kept in full between rings and between neighbours on a ring. The overlap test adds a quarter per
// side, so there boxes less than 7 points apart count as meeting.
constexpr double kRadialGap = 14;

// How far a w × h box reaches from its centre along the unit direction d.
double reach(const QSizeF& size, double dx, double dy)
{
    // Half the box's extent projected on the direction; the signs do not matter. An 80 × 30 box
    // reaches 40 sideways, 15 upwards and about 38.9 along a diagonal.
    return std::abs(dx) * size.width() / 2 + std::abs(dy) * size.height() / 2;
}

// Spreads the angles by leaf count, grows the rings until the boxes have room, squeezes the result
// into the canvas and finally pushes apart the boxes that meet again. The nodes must come straight
// from flattenTree: ids serve as indexes and node 0 is the root.
QList<LaidOutNode> radialBySize(QList<LaidOutNode> nodes, double width, double height, const QList<QSizeF>& sizes)
{
    const qsizetype n = nodes.size();
    // A node beyond the end of sizes is taken as 80 × 30.
    const auto sizeOf = [&](qint64 id) { return id < sizes.size() ? sizes.at(id) : QSizeF(80, 30); };
    // Leaves under each node (a parent comes before its children, so a
    // backwards walk settles children first).
    QList<double> leaves(n, 1);
    for (qsizetype i = n - 1; i >= 0; --i) {
        if (nodes.at(i).childIDs.isEmpty())
            continue;
        double sum = 0;
        for (const qint64 child : nodes.at(i).childIDs)
            sum += leaves.at(child);
        leaves[i] = sum;
    }
    // Angles: each child a share of its parent's range by its leaves; the
    // first child of the root starts at twelve o'clock.
    QList<double> angle(n, 0);
    // Screen y grows downwards, so -π/2 points up and growing angles run clockwise. The full turn
    // given here as a default is what the root keeps.
    std::vector<std::pair<double, double>> ranges(size_t(n), {-M_PI / 2, 3 * M_PI / 2});
    qint64 deepest = 0;
    for (const LaidOutNode& parent : std::as_const(nodes)) {
        deepest = std::max(deepest, parent.level);
        auto [start, end] = ranges.at(size_t(parent.id));
        const double total = leaves.at(parent.id);
        for (const qint64 child : parent.childIDs) {
            // Children with 3 and 1 leaves get 270 and 90 degrees. The first then runs from -90 to
            // 180 and sits at 45. The total is at least 1, because a leaf counts as 1.
            const double share = (end - start) * leaves.at(child) / total;
            ranges[size_t(child)] = {start, start + share};
            angle[child] = start + share / 2;
            start += share;
        }
    }
    // Ring radii: out of the previous ring's reach along each node's own
    // direction, and wide enough that neighbours on a ring do not meet.
    QList<QList<qint64>> rings(deepest + 1);
    for (const LaidOutNode& node : std::as_const(nodes))
        rings[node.level].append(node.id);
    QList<double> radius(deepest + 1, 0);
    double previousReach = 0;
    for (qint64 level = 1; level <= deepest; ++level) {
        QList<qint64> ring = rings.at(level);
        // Sorted by angle so that list neighbours are also neighbours on the ring, which the pair
        // loop below needs.
        std::sort(ring.begin(), ring.end(), [&](qint64 a, qint64 b) { return angle.at(a) < angle.at(b); });
        double ownReach = 0;
        double r = 0;
        for (const qint64 id : ring) {
            const double a = angle.at(id);
            const double out = reach(sizeOf(id), std::cos(a), std::sin(a));
            // Nodes on level 1 and deeper have a parent, so the dereference holds.
            const qint64 parent = *nodes.at(id).parentID;
            // The first ring measures the root's own box in this direction. Deeper rings use the
            // largest reach on the ring before, whichever node it came from.
            const double back = level == 1 ? reach(sizeOf(parent), std::cos(a), std::sin(a)) : previousReach;
            // The widest demand on the ring wins. An 80 × 30 child directly to the right of a root
            // of the same size asks for 0 + 40 + 40 + 14 = 94.
            r = std::max(r, radius.at(level - 1) + back + out + kRadialGap);
            ownReach = std::max(ownReach, out);
        }
        // Visits neighbouring pairs, and for rings of more than two nodes also the last with the
        // first. With two nodes that closing pair would be the same pair again.
        for (qsizetype k = 0; k + 1 < ring.size() || (ring.size() > 2 && k + 1 == ring.size()); ++k) {
            const qint64 a = ring.at(k);
            const qint64 b = ring.at((k + 1) % ring.size());
            // The closing pair runs past the end of the turn and comes out negative, so a full
            // turn is added.
            double between = angle.at(b) - angle.at(a);
            if (between <= 0)
                between += 2 * M_PI;
            if (between >= M_PI)
                continue;
            const double mid = (angle.at(a) + between / 2);
            // Along the chord, perpendicular to the direction of its middle.
            const double tx = -std::sin(mid);
            const double ty = std::cos(mid);
            const double needed = reach(sizeOf(a), tx, ty) + reach(sizeOf(b), tx, ty) + kRadialGap;
            // Two points on a ring of radius r are 2 r sin(between / 2) apart; this solves for r.
            // A needed distance of 94 at 60 degrees gives 94 / (2 * 0.5) = 94.
            r = std::max(r, needed / (2 * std::sin(between / 2)));
        }
        radius[level] = r;
        previousReach = ownReach;
    }
    const QPointF centre(width / 2, height / 2);
    for (LaidOutNode& node : nodes) {
        const double a = angle.at(node.id);
        const double r = radius.at(node.level);
        node.position = centre + QPointF(r * std::cos(a), r * std::sin(a));
    }
    // The rings may reach past the canvas: squeeze them into it, then push
    // apart the boxes that meet (the root stays at the centre).
    // A centre stays 50 points inside the canvas, and a box wholly in it.
    const auto marginX = [&](qint64 id) { return std::max(50.0, sizeOf(id).width() / 2 + 4); };
    // An 80-point side keeps its centre 50 from the edge, as half of it plus 4 is just 44; a
    // 120-point side needs 64.
    const auto marginY = [&](qint64 id) { return std::max(50.0, sizeOf(id).height() / 2 + 4); };
    // The axes shrink separately, each by its tightest node, and never grow. On a width of 400 an
    // 80-wide box may lie 150 from the centre; one at 300 sets scaleX to 0.5, and the rings turn
    // into ellipses.
    double scaleX = 1, scaleY = 1;
    for (const LaidOutNode& node : std::as_const(nodes)) {
        const double dx = std::abs(node.position.x() - centre.x());
        const double dy = std::abs(node.position.y() - centre.y());
        if (dx > 0)
            scaleX = std::min(scaleX, std::max(0.0, width / 2 - marginX(node.id)) / dx);
        if (dy > 0)
            scaleY = std::min(scaleY, std::max(0.0, height / 2 - marginY(node.id)) / dy);
    }
    for (LaidOutNode& node : nodes)
        node.position = centre + QPointF((node.position.x() - centre.x()) * scaleX,
                                         (node.position.y() - centre.y()) * scaleY);
    // Reads the node's position at each call, so a test after a push sees the moved box.
    const auto boxOf = [&](qint64 id) {
        const QSizeF s = sizeOf(id);
        const QPointF p = nodes.at(id).position;
        return QRectF(p.x() - s.width() / 2 - kRadialGap / 4, p.y() - s.height() / 2 - kRadialGap / 4,
                      s.width() + kRadialGap / 2, s.height() + kRadialGap / 2);
    };
    const auto keepInside = [&](qint64 id) {
        QPointF& p = nodes[id].position;
        // The inner min and max keep the lower bound from passing the upper one, which std::clamp
        // requires. A box too wide for the canvas gets both bounds at the middle and is centred.
        p.setX(std::clamp(p.x(), std::min(width / 2, marginX(id)), std::max(width / 2, width - marginX(id))));
        p.setY(std::clamp(p.y(), std::min(height / 2, marginY(id)), std::max(height / 2, height - marginY(id))));
    };
    // Pushing one pair apart can make another meet, so rounds repeat until one finds no overlap.
    // The cap bounds the work when the canvas has no room for the boxes, and overlaps may then
    // remain.
    for (int round = 0; round < 300; ++round) {
        bool moved = false;
        for (qint64 a = 0; a < n; ++a) {
            for (qint64 b = a + 1; b < n; ++b) {
                const QRectF overlap = boxOf(a).intersected(boxOf(b));
                if (overlap.isEmpty())
                    continue;
                moved = true;
                // Apart along the shallower side; the root never moves. A
                // pair held by the canvas's edge goes apart the other way.
                const QPointF sideways(
                    nodes.at(a).position.x() <= nodes.at(b).position.x() ? overlap.width() : -overlap.width(), 0);
                const QPointF upright(
                    0, nodes.at(a).position.y() <= nodes.at(b).position.y() ? overlap.height() : -overlap.height());
                const bool sidewaysFirst = overlap.width() < overlap.height();
                for (const QPointF& whole : {sidewaysFirst ? sideways : upright, sidewaysFirst ? upright : sideways}) {
                    // Each box takes half the overlap and a thousandth more, so that the pair ends
                    // clear and not just touching: an overlap of 20 moves both by 10.02, or b
                    // alone by 20.04 when a is the root.
                    const QPointF push = whole * (0.5 + 1e-3);
                    if (a == 0) {
                        nodes[b].position += push * 2;
                    } else {
                        nodes[a].position -= push;
                        nodes[b].position += push;
                    }
                    // With the root in the pair b is clamped in its place, since clamping must not
                    // shift the root either.
                    keepInside(a == 0 ? b : a);
                    keepInside(b);
                    // keepInside may have undone part of the push; the other direction is tried
                    // only when the pair still meets.
                    if (!boxOf(a).intersects(boxOf(b)))
                        break;
                }
            }
        }
        if (!moved)
            break;
    }
    return nodes;
}

} // namespace diagram_layout_detail

namespace DiagramLayout {

// Walks with its own stack instead of recursion, so a deep tree does not use up the call stack.
// The tree is read through pointers and must stay unchanged meanwhile.
QList<LaidOutNode> flattenTree(const VizTreeNode& root)
{
    struct Pending {
        const VizTreeNode* node;
        qint64 level;
        std::optional<qint64> parentID;
    };
    QList<LaidOutNode> nodes;
    std::vector<Pending> stack{{&root, 0, std::nullopt}};
    while (!stack.empty()) {
        // A copy, because pop_back destroys the entry.
        const Pending next = stack.back();
        stack.pop_back();
        // The list's size before the append, so id and index are the same number; the layouts
        // index their arrays with it.
        const qint64 id = nodes.size();
        nodes.append(LaidOutNode{id, next.node->label, next.node->note, next.node->colorHex, next.level,
                                 next.parentID, QPointF(0, 0), {}});
        // The parent left the stack earlier and is already in the list. Children are appended here
        // from first to last, so childIDs keeps their order.
        if (next.parentID)
            nodes[*next.parentID].childIDs.append(id);
        // Pre-order: the first child must come off the stack first.
        if (next.node->children) {
            const QList<VizTreeNode>& children = *next.node->children;
            for (qsizetype i = children.size() - 1; i >= 0; --i)
                stack.push_back({&children.at(i), next.level + 1, id});
        }
    }
    return nodes;
}

// Leaves take the slots 0, 1, 2 and so on; a parent sits halfway between its outermost children. A
// root with a child over leaves 0 and 1 and a second child that is leaf 2 gives 0.5 for the first
// child and (0.5 + 2) / 2 = 1.25 for itself.
LeafSlots leafSlots(const QList<LaidOutNode>& flattened)
{
    LeafSlots result;
    result.values.resize(flattened.size());
    // In pre-order the leaves come left to right; a parent's children all
    // have larger ids, so walking backwards settles children first.
    for (const LaidOutNode& node : flattened) {
        if (node.childIDs.isEmpty())
            result.values[node.id] = result.leafCount++;
    }
    for (qsizetype i = flattened.size() - 1; i >= 0; --i) {
        const LaidOutNode& node = flattened.at(i);
        if (node.childIDs.isEmpty())
            continue;
        double low = result.values.at(node.childIDs.first());
        double high = low;
        for (const qint64 child : node.childIDs) {
            low = std::min(low, result.values.at(child));
            high = std::max(high, result.values.at(child));
        }
        result.values[i] = (low + high) / 2;
    }
    return result;
}

QList<LaidOutNode> topDownTree(const VizTreeNode& root, double width, double height)
{
    QList<LaidOutNode> nodes = flattenTree(root);
    diagram_layout_detail::placeTopDown(nodes, width, height);
    return nodes;
}

QList<LaidOutNode> leftToRightTree(const VizTreeNode& root, double width, double height)
{
    QList<LaidOutNode> nodes = flattenTree(root);
    // Width and height change places here and the coordinates do below, so levels spread over the
    // real width and leaves over the real height.
    diagram_layout_detail::placeTopDown(nodes, height, width);
    for (LaidOutNode& node : nodes)
        node.position = QPointF(node.position.y(), node.position.x());
    return nodes;
}

QList<LaidOutNode> radial(const VizTreeNode& root, double width, double height, const QList<QSizeF>& sizes)
{
    // With sizes the rings adapt to the boxes. Without them the nodes count as points: siblings
    // share their parent's range equally, whatever lies below them, and the rings are evenly
    // spaced.
    if (!sizes.isEmpty())
        return diagram_layout_detail::radialBySize(flattenTree(root), width, height, sizes);
    QList<LaidOutNode> nodes = flattenTree(root);
    qint64 deepest = 0;
    for (const LaidOutNode& node : nodes)
        deepest = std::max(deepest, node.level);
    const double levels = double(std::max<qint64>(deepest, 1));
    // The radius of the outermost ring, 50 short of the nearer edge. A 500 × 400 canvas gives 150,
    // and with three levels the rings lie at 50, 100 and 150.
    const double ringRadius = std::min(width, height) / 2 - 50;
    const QPointF centre(width / 2, height / 2);
    std::vector<std::pair<double, double>> ranges(size_t(nodes.size()), {0.0, 2 * M_PI});
    // flattenTree always adds the root, so node 0 exists.
    nodes[0].position = centre;
    // A parent comes before its children in id order, so its range is known
    // by the time they are placed.
    for (const LaidOutNode& parent : nodes) {
        const qsizetype n = parent.childIDs.size();
        if (n == 0)
            continue;
        const auto [start, end] = ranges.at(size_t(parent.id));
        const double step = (end - start) / double(n);
        for (qsizetype i = 0; i < n; ++i) {
            const qint64 child = parent.childIDs.at(i);
            // A child owns its slice and sits in the middle of it: four children of the root get
            // 90 degrees each and stand at 45, 135, 225 and 315.
            ranges[size_t(child)] = {start + double(i) * step, start + double(i + 1) * step};
            const double angle = start + (double(i) + 0.5) * step;
            const double radius = double(nodes.at(child).level) * ringRadius / levels;
            nodes[child].position = centre + QPointF(radius * std::cos(angle), radius * std::sin(angle));
        }
    }
    return nodes;
}

// Nodes push one another apart and edges pull their ends together, round by round, with steps
// whose limit shrinks. Nothing is random, so the same input gives the same picture.
QHash<QString, QPointF> forceDirected(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges,
                                      int iterations, double width, double height)
{
    QHash<QString, QPointF> result;
    const qsizetype n = nodes.size();
    if (n == 0)
        return result;

    diagram_layout_detail::IdTable table;
    std::vector<int> nodeIndex;  // list position to id index
    nodeIndex.reserve(size_t(n));
    for (const VizGraphNode& node : nodes)
        nodeIndex.push_back(table.indexOf(node.id));
    std::vector<std::pair<int, int>> links;
    // An edge whose end is not among the nodes is left out; find does not add it.
    for (const VizGraphEdge& edge : edges) {
        const int from = table.find(edge.from);
        const int to = table.find(edge.to);
        if (from >= 0 && to >= 0)
            links.emplace_back(from, to);
    }

    // The distance at which a linked pair is in balance, from the canvas area per node: four nodes
    // on 400 × 400 give 200.
    const double k = std::sqrt(width * height / double(n));
    const double startRadius = std::min(width, height) / 3;
    std::vector<double> x(size_t(table.size()));
    std::vector<double> y(size_t(table.size()));
    for (qsizetype i = 0; i < n; ++i) {
        // The start is a circle in list order. Distinct places matter, as two nodes at one point
        // have no direction in which to push.
        const double angle = 2 * M_PI * double(i) / double(n);
        x[size_t(nodeIndex[size_t(i)])] = width / 2 + startRadius * std::cos(angle);
        y[size_t(nodeIndex[size_t(i)])] = height / 2 + startRadius * std::sin(angle);
    }

    std::vector<double> dx(x.size());
    std::vector<double> dy(x.size());
    double temperature = width / 10;
    for (int round = 0; round < iterations; ++round) {
        // The sums belong to one round; left standing, they would carry old forces into the next.
        std::fill(dx.begin(), dx.end(), 0.0);
        std::fill(dy.begin(), dy.end(), 0.0);
        for (qsizetype i = 0; i < n; ++i) {
            const size_t a = size_t(nodeIndex[size_t(i)]);
            for (qsizetype j = i + 1; j < n; ++j) {
                const size_t b = size_t(nodeIndex[size_t(j)]);
                const double deltaX = x[a] - x[b];
                const double deltaY = y[a] - y[b];
                // The lower limit keeps the divisions finite when nodes coincide.
                const double d = std::max(std::sqrt(deltaX * deltaX + deltaY * deltaY), 0.01);
                // A force of k² / d along the unit vector delta / d. At d = k this factor and the
                // pull's d / k are both 1, so for a linked pair they cancel.
                const double push = k * k / d / d;
                dx[a] += deltaX * push;
                dy[a] += deltaY * push;
                dx[b] -= deltaX * push;
                dy[b] -= deltaY * push;
            }
        }
        for (const auto& [from, to] : links) {
            const double deltaX = x[size_t(from)] - x[size_t(to)];
            const double deltaY = y[size_t(from)] - y[size_t(to)];
            const double d = std::max(std::sqrt(deltaX * deltaX + deltaY * deltaY), 0.01);
            const double pull = d / k;  // (d² / k) / d
            dx[size_t(from)] -= deltaX * pull;
            dy[size_t(from)] -= deltaY * pull;
            dx[size_t(to)] += deltaX * pull;
            dy[size_t(to)] += deltaY * pull;
        }
        // Nodes move only after all forces are summed, so within a round the forces come from the
        // same positions.
        for (qsizetype i = 0; i < n; ++i) {
            const size_t a = size_t(nodeIndex[size_t(i)]);
            const double length = std::max(std::sqrt(dx[a] * dx[a] + dy[a] * dy[a]), 0.01);
            // The temperature caps the distance, not the direction: a displacement of 120 at
            // temperature 50 moves the node by 50.
            const double step = std::min(temperature, length);
            x[a] += dx[a] / length * step;
            y[a] += dy[a] / length * step;
            // Keeps nodes 40 inside the edges. On a canvas narrower than 80 the second test has
            // the last word.
            if (x[a] <= 40)
                x[a] = 40;
            if (x[a] > width - 40)
                x[a] = width - 40;
            if (y[a] <= 40)
                y[a] = 40;
            if (y[a] > height - 40)
                y[a] = height - 40;
        }
        // The limit falls by 5 % a round, but not under 1, so late rounds still settle small
        // differences.
        if (round + 1 < iterations)
            temperature = std::max(0.95 * temperature, 1.0);
    }
    for (int i = 0; i < table.size(); ++i)
        result.insert(table.ids().at(i), QPointF(x[size_t(i)], y[size_t(i)]));
    return result;
}

// The larger of what flows in and out, such as 5 for 3 in and 5 out. The minimum of 1 gives
// unconnected nodes a height and keeps the total that layered divides by above zero.
double nodeValue(const QString& id, const EdgeIndex& index)
{
    double inflow = 0;
    for (const QString& from : index.incoming(id))
        inflow += index.firstWeight(from, id);
    double outflow = 0;
    for (const QString& to : index.outgoing(id))
        outflow += index.firstWeight(id, to);
    return std::max({inflow, outflow, 1.0});
}

// Marks the edges that close cycles, gives nodes their column by longest path over the rest, then
// stacks each column with heights in proportion to nodeValue. All the input edges are handed back,
// the cycle-closing ones too.
LayeredLayout layered(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges, double width,
                      double height)
{
    LayeredLayout layout;
    layout.edges = edges;
    if (nodes.isEmpty())
        return layout;

    const EdgeIndex index(edges);
    diagram_layout_detail::IdTable table;
    for (const VizGraphNode& node : nodes)
        table.indexOf(node.id);
    std::vector<std::pair<int, int>> links;
    links.reserve(size_t(edges.size()));
    // Ids that only edges mention get an index here as well and take part in the layering, but the
    // columns list just the given nodes. links keeps the order of edges, and out and closesCycle
    // refer to it by index.
    for (const VizGraphEdge& edge : edges)
        links.emplace_back(table.indexOf(edge.from), table.indexOf(edge.to));

    // Edges that close a cycle are found by a depth-first walk from the
    // sources, then from whatever is left, in node-list order; the layers
    // are the longest paths over the other edges. Relaxing every edge once
    // per node instead would push a loop one column further on every pass.
    const int count = table.size();
    std::vector<std::vector<int>> out(static_cast<size_t>(count));  // edge indexes by source
    std::vector<int> indegree(size_t(count), 0);
    for (size_t k = 0; k < links.size(); ++k) {
        out[size_t(links[k].first)].push_back(int(k));
        ++indegree[size_t(links[k].second)];
    }
    std::vector<int> starts;
    for (int i = 0; i < count; ++i) {
        if (indegree[size_t(i)] == 0)
            starts.push_back(i);
    }
    // Everything is added again after the sources, since a pure loop has none; nodes already seen
    // are skipped by their state.
    for (int i = 0; i < count; ++i)
        starts.push_back(i);
    std::vector<char> state(size_t(count), 0);  // 0 unseen, 1 on the walk, 2 done
    std::vector<char> closesCycle(links.size(), 0);
    std::vector<std::pair<int, size_t>> walk;  // node, next of its edges
    for (const int start : starts) {
        if (state[size_t(start)] != 0)
            continue;
        state[size_t(start)] = 1;
        walk.emplace_back(start, 0);
        while (!walk.empty()) {
            // References into the top entry: emplace_back below may move the vector's storage, so
            // neither may be used after it. That is why next advances first.
            auto& [at, next] = walk.back();
            if (next == out[size_t(at)].size()) {
                state[size_t(at)] = 2;
                walk.pop_back();
                continue;
            }
            const int k = out[size_t(at)][next++];
            const int to = links[size_t(k)].second;
            // The target is still on the walk, so this edge leads back to it; an edge from a node
            // to itself counts too. A target that is done closes no loop, and its edge stays.
            if (state[size_t(to)] == 1) {
                closesCycle[size_t(k)] = 1;
            } else if (state[size_t(to)] == 0) {
                state[size_t(to)] = 1;
                walk.emplace_back(to, 0);
            }
        }
    }
    std::vector<qint64> layer(size_t(count), 0);
    // Counted afresh without the cycle-closing edges. What remains has no loop, so every node
    // becomes ready at some point.
    std::fill(indegree.begin(), indegree.end(), 0);
    for (size_t k = 0; k < links.size(); ++k) {
        if (!closesCycle[k])
            ++indegree[size_t(links[k].second)];
    }
    std::vector<int> ready;
    for (int i = 0; i < count; ++i) {
        if (indegree[size_t(i)] == 0)
            ready.push_back(i);
    }
    while (!ready.empty()) {
        const int at = ready.back();
        ready.pop_back();
        for (const int k : out[size_t(at)]) {
            if (closesCycle[size_t(k)])
                continue;
            const int to = links[size_t(k)].second;
            // A node becomes ready after its last kept incoming edge, so its layer is final when
            // it is taken. With a to b, b to c and a to c, c ends on layer 2, not 1.
            layer[size_t(to)] = std::max(layer[size_t(to)], layer[size_t(at)] + 1);
            if (--indegree[size_t(to)] == 0)
                ready.push_back(to);
        }
    }
    qint64 deepest = 0;
    for (const qint64 l : layer)
        deepest = std::max(deepest, l);
    layout.columns.resize(deepest + 1);
    for (const VizGraphNode& node : nodes) {
        layout.columns[layer[size_t(table.find(node.id))]].append(node.id);
    }

    const qsizetype columnCount = layout.columns.size();
    // The last column starts so that a flowchart box in it ends 40 before the right edge. On too
    // narrow a canvas the spacing is 0 and the columns lie on one another.
    const double spacing = columnCount > 1
        ? std::max(width - 80 - flowchartBoxWidth, 0.0) / double(columnCount - 1)
        : 0.0;
    for (qsizetype c = 0; c < columnCount; ++c) {
        const QStringList& column = layout.columns.at(c);
        // A column can be empty when its layer holds only ids that no given node has.
        if (column.isEmpty())
            continue;
        QList<double> values;
        double total = 0;
        for (const QString& id : column) {
            values.append(nodeValue(id, index));
            total += values.last();
        }
        // What is left after 40 at top and bottom and 12 between neighbours: a height of 400 with
        // three nodes leaves 296.
        const double room = height - 80 - 12 * double(column.size() - 1);
        const double left = 40 + double(c) * spacing;
        double top = 40;
        for (qsizetype i = 0; i < column.size(); ++i) {
            // Values 1, 1 and 2 share 296 as 74, 74 and 148. The minimum of 30 can make a crowded
            // column taller than the room.
            const double h = std::max(room * values.at(i) / total, 30.0);
            layout.rects.insert(column.at(i), QRectF(left, top, layeredRectWidth, h));
            top += h + 12;
        }
    }
    return layout;
}

QHash<QString, QRectF> flowchartBoxes(const QList<VizGraphNode>& nodes, const QList<VizGraphEdge>& edges,
                                      double width, double height)
{
    const LayeredLayout layout = layered(nodes, edges, width, height);
    QHash<QString, QRectF> boxes;
    // Takes the left edge and the vertical centre from the layered rectangle and replaces its size
    // with the fixed box, so node values affect where a box sits but not how large it is.
    for (auto it = layout.rects.constBegin(); it != layout.rects.constEnd(); ++it) {
        boxes.insert(it.key(), QRectF(it->left(), it->center().y() - flowchartBoxHeight / 2, flowchartBoxWidth,
                                      flowchartBoxHeight));
    }
    return boxes;
}

} // namespace DiagramLayout
