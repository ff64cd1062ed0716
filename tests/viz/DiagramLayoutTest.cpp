/*
 * Pins the geometry of the diagram layouts with hand-computed numbers, mostly on a frame of 1100
 * by 700. Small helpers build trees and graphs, which go either straight into the layout functions
 * or into a view that first takes off its padding and title and then lays out in the canvas left.
 * The tests then compare positions, rectangles, columns and bands, or check rules such as staying
 * inside the canvas and not overlapping. Colours and text wrapping are checked too, as the drawing
 * relies on them.
 */
#include "TestRegistry.h"

#include "viz/VizPalette.h"
#include "viz/VizText.h"
#include "viz/diagrams/DiagramLayout.h"
#include "viz/diagrams/VizDiagramViews.h"

#include <QTest>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// The children are absent here, not an empty list; code that wants to append to them must assign a
// list first.
VizTreeNode leaf(const QString& label)
{
    return {label, std::nullopt, std::nullopt, std::nullopt};
}

VizTreeNode branch(const QString& label, QList<VizTreeNode> children)
{
    return {label, std::move(children), std::nullopt, std::nullopt};
}

// The id serves as the label too, so tests can name a node by one string.
VizGraphNode node(const QString& id, std::optional<QString> category = std::nullopt,
                  std::optional<QString> colorHex = std::nullopt)
{
    return {id, id, std::move(category), std::move(colorHex)};
}

// An absent weight stays absent instead of becoming 0 or 1, so the layouts' own default is what
// gets tested.
VizGraphEdge edge(const QString& from, const QString& to, std::optional<double> weight = std::nullopt)
{
    return {from, to, std::nullopt, weight};
}

QList<VizGraphNode> nodes(const QStringList& ids)
{
    QList<VizGraphNode> list;
    for (const QString& id : ids)
        list.append(node(id));
    return list;
}

// The tolerance absorbs the rounding of sines, cosines and divisions. A NaN coordinate makes the
// comparison false, so it counts as a miss.
bool near(QPointF a, QPointF b)
{
    return std::abs(a.x() - b.x()) < 1e-9 && std::abs(a.y() - b.y()) < 1e-9;
}

// Twelve digits, because the default six could print two differing points alike in a failure
// message.
QString text(QPointF p)
{
    return u"(%1, %2)"_s.arg(p.x(), 0, 'g', 12).arg(p.y(), 0, 'g', 12);
}

// A macro, so that a failure returns from the test slot itself and reports the line of the call.
// Both arguments appear twice in it and should have no side effects.
#define COMPARE_POINT(actual, expected) QVERIFY2(near(actual, expected), qPrintable(text(actual) + u" ≠ "_s + text(expected)))

} // namespace

// The diagram layouts as numbers: positions, columns, sizes and bounds,
// apart from any drawing.
class DiagramLayoutTest : public QObject {
    Q_OBJECT

private slots:
    void treesAreNumberedInPreOrder()
    {
        const VizTreeNode root = branch(u"r"_s, {branch(u"a"_s, {leaf(u"a1"_s), leaf(u"a2"_s)}),
                                                 VizTreeNode{u"b"_s, QList<VizTreeNode>(), u"n"_s, u"#fff"_s},
                                                 branch(u"c"_s, {leaf(u"c1"_s)})});
        const QList<LaidOutNode> flat = DiagramLayout::flattenTree(root);
        QStringList labels;
        for (const LaidOutNode& n : flat)
            labels.append(n.label);
        QCOMPARE(labels, (QStringList{u"r"_s, u"a"_s, u"a1"_s, u"a2"_s, u"b"_s, u"c"_s, u"c1"_s}));
        // An id equals the node's index in the list, so parent and child ids can be used directly
        // to look nodes up. Positions stay at the origin until a layout fills them in.
        for (qsizetype i = 0; i < flat.size(); ++i) {
            QCOMPARE(flat.at(i).id, i);
            QCOMPARE(flat.at(i).position, QPointF(0, 0));
        }
        // The second child gets id 4, not 2, because the first one's subtree (a1 and a2) is
        // numbered before it.
        QCOMPARE(flat.at(0).childIDs, (QList<qint64>{1, 4, 5}));
        QCOMPARE(flat.at(1).childIDs, (QList<qint64>{2, 3}));
        QVERIFY(flat.at(4).childIDs.isEmpty());  // an empty list is no children
        QCOMPARE(flat.at(0).parentID, std::nullopt);
        QCOMPARE(flat.at(6).parentID, std::optional<qint64>(5));
        QCOMPARE(flat.at(6).level, 2);
        QCOMPARE(flat.at(4).note, std::optional<QString>(u"n"_s));
        QCOMPARE(flat.at(4).colorHex, std::optional<QString>(u"#fff"_s));

        const LeafSlots leaves = DiagramLayout::leafSlots(flat);
        QCOMPARE(leaves.leafCount, 4.0);
        // Leaves take the slots 0, 1, 2 and 3 in order, and a parent stands midway between its
        // first and last child. The root gets (0.5 + 3) / 2 = 1.75; the mean of its three children
        // would be 1.83.
        QCOMPARE(leaves.values, (QList<double>{1.75, 0.5, 0, 1, 2, 3, 3}));
    }

    void aVeryDeepTreeIsWalkedWithoutRecursion()
    {
        // Far deeper than any payload may nest: the walks keep their own
        // stacks.
        VizTreeNode root = leaf(u"bottom"_s);
        // Each pass wraps the tree so far in a new root, so the first leaf ends up deepest: 3000
        // wraps and the leaf make 3001 nodes, and in pre-order the leaf comes last, at level 3000.
        for (int level = 0; level < 3000; ++level)
            root = branch(u"l"_s, {std::move(root)});
        const QList<LaidOutNode> nodes = DiagramLayout::topDownTree(root, 1100, 700);
        QCOMPARE(nodes.size(), 3001);
        QCOMPARE(nodes.last().level, 3000);
        // A single leaf column stands at the left margin of 60, and the deepest level at 700 − 60
        // = 640.
        COMPARE_POINT(nodes.last().position, QPointF(60, 640));
        QCOMPARE(DiagramLayout::radial(root, 1100, 700).size(), 3001);
    }

    void treeLayoutsPlaceTheirNodes()
    {
        // A root alone.
        const VizTreeNode single = leaf(u"r"_s);
        // With one level and one leaf there is nothing to spread over, so both tree layouts fall
        // back to the margin corner, while the radial one puts the root at the centre.
        COMPARE_POINT(DiagramLayout::topDownTree(single, 1100, 700).at(0).position, QPointF(60, 60));
        COMPARE_POINT(DiagramLayout::leftToRightTree(single, 1100, 700).at(0).position, QPointF(60, 60));
        COMPARE_POINT(DiagramLayout::radial(single, 1100, 700).at(0).position, QPointF(550, 350));

        // A chain has one leaf: everything stands at x = 60, a row a level.
        const QList<LaidOutNode> chain =
            DiagramLayout::topDownTree(branch(u"a"_s, {branch(u"b"_s, {leaf(u"c"_s)})}), 1100, 700);
        COMPARE_POINT(chain.at(0).position, QPointF(60, 60));
        // Three levels share the height from 60 to 640, so a step is 580 / 2 = 290 and the middle
        // one stands at 350.
        COMPARE_POINT(chain.at(1).position, QPointF(60, 350));
        COMPARE_POINT(chain.at(2).position, QPointF(60, 640));

        // A root with three leaves.
        const VizTreeNode three = branch(u"r"_s, {leaf(u"a"_s), leaf(u"b"_s), leaf(u"c"_s)});
        const QList<LaidOutNode> top = DiagramLayout::topDownTree(three, 1100, 700);
        // Three leaves share the width from 60 to 1040 in steps of 490. The root lies midway
        // between the outer two, at 550.
        COMPARE_POINT(top.at(0).position, QPointF(550, 60));
        COMPARE_POINT(top.at(1).position, QPointF(60, 640));
        COMPARE_POINT(top.at(2).position, QPointF(550, 640));
        COMPARE_POINT(top.at(3).position, QPointF(1040, 640));
        // The same tree with the axes swapped: depth now runs from x = 60 to 1040 and the leaf
        // slots from y = 60 to 640.
        const QList<LaidOutNode> side = DiagramLayout::leftToRightTree(three, 1100, 700);
        COMPARE_POINT(side.at(0).position, QPointF(60, 350));
        COMPARE_POINT(side.at(1).position, QPointF(1040, 60));
        COMPARE_POINT(side.at(3).position, QPointF(1040, 640));

        // Radial: four children on the circle of R = 300, a quarter each.
        const QList<LaidOutNode> ring = DiagramLayout::radial(
            branch(u"r"_s, {leaf(u"a"_s), leaf(u"b"_s), leaf(u"c"_s), leaf(u"d"_s)}), 1100, 700);
        for (int i = 0; i < 4; ++i) {
            // A child stands in the middle of its quarter, so the first is at π/4 and the next
            // ones follow by π/2 each.
            const double angle = M_PI / 4 + i * M_PI / 2;
            COMPARE_POINT(ring.at(i + 1).position, QPointF(550 + 300 * std::cos(angle), 350 + 300 * std::sin(angle)));
        }
        // A grandchild under the first of two children: range [0, π), angle
        // π/2, on the outer ring; its parent halfway out.
        const QList<LaidOutNode> nested =
            DiagramLayout::radial(branch(u"r"_s, {branch(u"a"_s, {leaf(u"g"_s)}), leaf(u"b"_s)}), 1100, 700);
        // With two levels below the root the first ring has radius 150 and the second 300. Angle
        // π/2 points down, as y grows downwards: 350 + 150 = 500 for the child and 650 for its own
        // child. The other child has the range [π, 2π) and so stands at 3π/2, at y = 350 − 150 =
        // 200.
        COMPARE_POINT(nested.at(1).position, QPointF(550, 500));
        COMPARE_POINT(nested.at(2).position, QPointF(550, 650));
        COMPARE_POINT(nested.at(3).position, QPointF(550, 200));
    }

    void theForceLayoutStaysInsideAndSkipsUnknownEnds()
    {
        // One node: its start, unmoved.
        const QHash<QString, QPointF> one = DiagramLayout::forceDirected(nodes({u"a"_s}), {}, 50, 1100, 700);
        // The start lies on a circle around the centre with a radius of 700 / 3; the first node is
        // straight to the right of the centre.
        COMPARE_POINT(one.value(u"a"_s), QPointF(550 + 700.0 / 3, 350));
        QVERIFY(DiagramLayout::forceDirected({}, {}, 50, 1100, 700).isEmpty());

        // An edge to no node is left out; a repeated id has one position.
        const QList<VizGraphNode> list = nodes({u"a"_s, u"b"_s, u"c"_s, u"d"_s});
        const QList<VizGraphEdge> edges{edge(u"a"_s, u"b"_s), edge(u"b"_s, u"c"_s)};
        const QHash<QString, QPointF> placed = DiagramLayout::forceDirected(list, edges, 50, 1100, 700);
        // Comparing whole results also shows that the layout is repeatable: the same nodes and
        // usable edges end in the same places.
        QCOMPARE(DiagramLayout::forceDirected(list, edges + QList<VizGraphEdge>{edge(u"a"_s, u"zz"_s)}, 50, 1100, 700),
                 placed);
        QCOMPARE(placed.size(), 4);
        // The result is keyed by id, so five nodes with one id repeated leave four entries.
        QCOMPARE(DiagramLayout::forceDirected(list + nodes({u"a"_s}), edges, 50, 1100, 700).size(), 4);
        // Linked nodes end closer than unlinked ones.
        const auto distance = [&](const QString& x, const QString& y) {
            return QLineF(placed.value(x), placed.value(y)).length();
        };
        // The fourth node has no edges, so nothing pulls it towards the first.
        QVERIFY(distance(u"a"_s, u"b"_s) < distance(u"a"_s, u"d"_s));

        // Never closer than 40 points to an edge, also in a crowd; a canvas
        // narrower than 80 points puts every x at W − 40.
        QList<VizGraphNode> crowd;
        QList<VizGraphEdge> links;
        for (int i = 0; i < 120; ++i) {
            crowd.append(node(u"n%1"_s.arg(i)));
            // 13 and 120 have no common factor, so each node gets one outgoing and one incoming
            // edge; node 0 links to 5, node 1 to 18.
            links.append(edge(u"n%1"_s.arg(i), u"n%1"_s.arg((i * 13 + 5) % 120)));
        }
        for (const QPointF& p : DiagramLayout::forceDirected(crowd, links, 50, 1100, 700)) {
            QVERIFY2(p.x() >= 40 && p.x() <= 1060 && p.y() >= 40 && p.y() <= 660, qPrintable(text(p)));
        }
        // At a width of 60 the lower bound of 40 lies above the upper bound of 60 − 40 = 20, and
        // the upper one wins.
        for (const QPointF& p : DiagramLayout::forceDirected(crowd, links, 50, 60, 700))
            QCOMPARE(p.x(), 20.0);
    }

    // A node's value is the larger of its incoming and outgoing sums: 5 + 3 = 8 in against 2 out
    // gives 8.
    void nodeValuesAreTheLargerFlow()
    {
        const QList<VizGraphEdge> weighted{edge(u"a"_s, u"x"_s, 5), edge(u"b"_s, u"x"_s, 3), edge(u"x"_s, u"c"_s, 2)};
        QCOMPARE(DiagramLayout::nodeValue(u"x"_s, EdgeIndex(weighted)), 8.0);
        const QList<VizGraphEdge> plain{edge(u"a"_s, u"x"_s), edge(u"x"_s, u"b"_s), edge(u"x"_s, u"c"_s)};
        // Edges without a weight count as 1 each, so two going out beat one coming in. A node
        // without edges, or with a flow below 1, still has the value 1, which gives it a height in
        // the layout.
        QCOMPARE(DiagramLayout::nodeValue(u"x"_s, EdgeIndex(plain)), 2.0);
        QCOMPARE(DiagramLayout::nodeValue(u"alone"_s, EdgeIndex(plain)), 1.0);
        QCOMPARE(DiagramLayout::nodeValue(u"x"_s, EdgeIndex({edge(u"a"_s, u"x"_s, 0.2)})), 1.0);
        // Two edges between one pair count the first one's weight twice.
        QCOMPARE(DiagramLayout::nodeValue(u"x"_s, EdgeIndex({edge(u"a"_s, u"x"_s, 4), edge(u"a"_s, u"x"_s, 9)})), 8.0);
    }

    // The expected columns list ids from left to right, and within a column in the order of the
    // node list. A node's column is the length of the longest path that leads to it, leaving out
    // edges that close a cycle.
    void layersFollowTheLongestPath_data()
    {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QList<VizGraphEdge>>("edges");
        QTest::addColumn<QList<QStringList>>("columns");
        QTest::newRow("no edges") << QStringList{u"a"_s, u"b"_s, u"c"_s} << QList<VizGraphEdge>()
                                  << QList<QStringList>{{u"a"_s, u"b"_s, u"c"_s}};
        // The direct edge from a would put c in the second column; the longer way through b moves
        // it to the third.
        QTest::newRow("pushed behind") << QStringList{u"a"_s, u"b"_s, u"c"_s}
                                       << QList<VizGraphEdge>{edge(u"a"_s, u"b"_s), edge(u"a"_s, u"c"_s),
                                                              edge(u"b"_s, u"c"_s)}
                                       << QList<QStringList>{{u"a"_s}, {u"b"_s}, {u"c"_s}};
        // The unknown target still opens a column behind b, which stays empty because no listed
        // node belongs there.
        QTest::newRow("an id that is no node") << QStringList{u"a"_s, u"b"_s}
                                               << QList<VizGraphEdge>{edge(u"a"_s, u"b"_s), edge(u"b"_s, u"x"_s)}
                                               << QList<QStringList>{{u"a"_s}, {u"b"_s}, {}};
        // An edge that closes a cycle takes no part: a loop stays where it
        // is entered, however many nodes there are.
        QTest::newRow("a loop") << QStringList{u"a"_s} << QList<VizGraphEdge>{edge(u"a"_s, u"a"_s)}
                                << QList<QStringList>{{u"a"_s}};
        QTest::newRow("a cycle alone") << QStringList{u"a"_s, u"b"_s}
                                       << QList<VizGraphEdge>{edge(u"a"_s, u"b"_s), edge(u"b"_s, u"a"_s)}
                                       << QList<QStringList>{{u"a"_s}, {u"b"_s}};
        // The edge back from failed to pay closes the cycle and does not push pay to the right.
        // Nodes without edges join the first column, after the one that begins the flow.
        QTest::newRow("a retry loop") << QStringList{u"cart"_s, u"pay"_s, u"failed"_s, u"done"_s, u"x"_s, u"y"_s}
                                      << QList<VizGraphEdge>{edge(u"cart"_s, u"pay"_s), edge(u"pay"_s, u"failed"_s),
                                                             edge(u"failed"_s, u"pay"_s), edge(u"pay"_s, u"done"_s)}
                                      << QList<QStringList>{{u"cart"_s, u"x"_s, u"y"_s}, {u"pay"_s},
                                                            {u"failed"_s, u"done"_s}};
        // The list begins inside the cycle, yet a, which nothing leads to, takes the first column
        // and the cycle follows behind it.
        QTest::newRow("entered from its source") << QStringList{u"b"_s, u"c"_s, u"a"_s}
                                                 << QList<VizGraphEdge>{edge(u"b"_s, u"c"_s), edge(u"c"_s, u"b"_s),
                                                                        edge(u"a"_s, u"b"_s)}
                                                 << QList<QStringList>{{u"a"_s}, {u"b"_s}, {u"c"_s}};
    }
    void layersFollowTheLongestPath()
    {
        QFETCH(QStringList, ids);
        QFETCH(QList<VizGraphEdge>, edges);
        QFETCH(QList<QStringList>, columns);
        const LayeredLayout layout = DiagramLayout::layered(nodes(ids), edges, 1100, 700);
        QCOMPARE(layout.columns, columns);
        // The edges come back unchanged, including those that close a cycle or lead to an unknown
        // id; whoever uses them must expect a missing rectangle.
        QCOMPARE(layout.edges, edges);
        QCOMPARE(layout.rects.size(), ids.size());
    }

    void layeredRectanglesFillTheirColumns()
    {
        // Three nodes of value 1 in one column share 700 − 80 − 24 points.
        const LayeredLayout flat = DiagramLayout::layered(nodes({u"a"_s, u"b"_s, u"c"_s}), {}, 1100, 700);
        // The 80 are two margins of 40 and the 24 two gaps of 12, which leaves 596 / 3 ≈ 198.7 for
        // each node.
        QCOMPARE(flat.rects.value(u"a"_s), QRectF(40, 40, 120, 596.0 / 3));
        QCOMPARE(flat.rects.value(u"c"_s), QRectF(40, 40 + 2 * (596.0 / 3 + 12), 120, 596.0 / 3));
        QVERIFY(DiagramLayout::layered({}, {edge(u"a"_s, u"b"_s)}, 1100, 700).rects.isEmpty());

        // Heights by flow, 30 at least; columns evenly spaced from x = 40 with
        // the last flowchart box ending 40 points inside.
        const QList<VizGraphEdge> edges{edge(u"a"_s, u"b"_s, 90), edge(u"a"_s, u"c"_s, 1), edge(u"b"_s, u"d"_s, 5)};
        // The values are 91, 90, 1 and 5, the columns {a}, {b, c} and {d}. The middle column has
        // 700 − 80 − 12 = 608 points to share in the ratio 90 to 1.
        const LayeredLayout layout = DiagramLayout::layered(nodes({u"a"_s, u"b"_s, u"c"_s, u"d"_s}), edges, 1100, 700);
        const QRectF b = layout.rects.value(u"b"_s);
        const QRectF c = layout.rects.value(u"c"_s);
        // The last column starts at 1060 − 140 = 920, so three columns stand (920 − 40) / 2 = 440
        // apart.
        QCOMPARE(b, QRectF(40 + 440, 40, 120, 608 * 90.0 / 91));
        // The share of c would be 608 / 91 ≈ 6.7 and is raised to the minimum of 30; b keeps its
        // full share all the same.
        QCOMPARE(c.height(), 30.0);
        QCOMPARE(c.top(), b.bottom() + 12);
        QCOMPARE(layout.rects.value(u"d"_s).left() + DiagramLayout::flowchartBoxWidth, 1060.0);

        const QHash<QString, QRectF> boxes =
            DiagramLayout::flowchartBoxes(nodes({u"a"_s, u"b"_s, u"c"_s, u"d"_s}), edges, 1100, 700);
        for (const QString& id : {u"a"_s, u"b"_s, u"c"_s, u"d"_s}) {
            const QRectF r = layout.rects.value(id);
            // A flowchart box keeps the left edge and the vertical centre of the layered rectangle
            // but has a fixed size of 140 by 50, whatever the flow.
            QCOMPARE(boxes.value(id), QRectF(r.left(), r.center().y() - 25, 140, 50));
        }
        // A chain's boxes stand level, so its connectors run straight.
        const QHash<QString, QRectF> chain = DiagramLayout::flowchartBoxes(
            nodes({u"a"_s, u"b"_s, u"c"_s}), {edge(u"a"_s, u"b"_s), edge(u"b"_s, u"c"_s)}, 1100, 700);
        // Each node is alone in its column and fills its height, so all three centres fall on the
        // same line.
        QCOMPARE(chain.value(u"a"_s).center().y(), chain.value(u"c"_s).center().y());
        QVERIFY(chain.value(u"a"_s).right() < chain.value(u"b"_s).left());
    }

    // Fixed hash values keep a node's colour the same from run to run. The category is hashed if
    // there is one, otherwise the id, so nodes of one category share a colour; an explicit hex
    // colour goes before both.
    void coloursComeFromAStableHash()
    {
        // FNV-1a's published values.
        QCOMPARE(VizDiagramCard::stableHash(QString()), 0x811c9dc5u);
        QCOMPARE(VizDiagramCard::stableHash(u"a"_s), 0xe40c292cu);
        QCOMPARE(VizDiagramCard::stableHash(u"foobar"_s), 0xbf9cf968u);
        // "a" hashes to 3826002220, so palette entry 0.
        QCOMPARE(VizDiagramCard::nodeColor(node(u"x"_s, u"a"_s)), VizPalette::categorical().at(0));
        QCOMPARE(VizDiagramCard::nodeColor(node(u"a"_s)), VizPalette::categorical().at(0));
        QCOMPARE(VizDiagramCard::nodeColor(node(u"p"_s, u"team"_s)), VizDiagramCard::nodeColor(node(u"q"_s, u"team"_s)));
        QCOMPARE(VizDiagramCard::nodeColor(node(u"p"_s, u"team"_s, u"#000000"_s)), QColor(Qt::black));
    }

    void sankeyBandsFollowTheBoxes()
    {
        // One pair of nodes has two edges, and the weights include a fraction, an absent one and a
        // negative one, so the bands must follow the list of edges and not the pairs.
        VizGraphData graph{u"t"_s, nodes({u"a"_s, u"b"_s, u"c"_s, u"d"_s}),
                           {edge(u"a"_s, u"b"_s, 400), edge(u"a"_s, u"c"_s, 300), edge(u"d"_s, u"c"_s, 0.5),
                            edge(u"d"_s, u"b"_s), edge(u"d"_s, u"c"_s, -3)}};
        const VizSankeyView view(u"t"_s, graph, QSizeF(1100, 700));
        const LayeredLayout& layout = view.layout();
        const QList<VizSankeyView::Band>& bands = view.bands();
        QCOMPARE(bands.size(), 5);
        // The scale is points per unit of weight and is shared by the bands, so their thicknesses
        // can be compared across the diagram.
        const double scale = VizSankeyView::bandScale(layout, EdgeIndex(graph.edges), view.canvas().height());
        QVERIFY(scale > 0);
        QCOMPARE(bands.at(0).thickness, 400 * scale);
        QCOMPARE(bands.at(1).thickness, 300 * scale);
        QCOMPARE(bands.at(2).thickness, 2.0);  // small, absent and negative
        // The absent weight counts as 1, so this band is as thick as the scale itself, but at
        // least 2.
        QCOMPARE(bands.at(3).thickness, std::max(2.0, scale));
        QCOMPARE(bands.at(4).thickness, 2.0);
        // The bands leaving a box lie side by side within it.
        const QRectF a = layout.rects.value(u"a"_s);
        QCOMPARE(bands.at(0).start.x(), a.right());
        // The start is the middle of the band's edge, hence the half thickness taken off. The two
        // bands of a weigh 700 together and are centred on the box as one stack, so the stack
        // begins 350 × scale above the centre.
        QCOMPARE(bands.at(0).start.y() - bands.at(0).thickness / 2, a.center().y() - (700 * scale) / 2);
        QCOMPARE(bands.at(1).start.y() - bands.at(1).thickness / 2, bands.at(0).start.y() + bands.at(0).thickness / 2);
        // The stack may fill the box exactly; the small allowance is for rounding.
        QVERIFY(700 * scale <= a.height() + 1e-9);
        QCOMPARE(bands.at(0).end.x(), layout.rects.value(u"b"_s).left());
    }

    void timelineEventsGoInDateTextOrder()
    {
        const auto event = [](const QString& date, const QString& title) {
            return VizTimelineEvent{date, title, std::nullopt, std::nullopt};
        };
        const VizTimelineView view(u""_s,
                                   {event(u"2024-03-01"_s, u"c"_s), event(u"2023-12-31"_s, u"a"_s),
                                    event(u"2024-01-15"_s, u"b1"_s), event(u"2024-01-15"_s, u"b2"_s),
                                    event(u"3/1/2024"_s, u"t1"_s), event(u"12/31/2023"_s, u"t2"_s)},
                                   QSizeF(1100, 700));
        QStringList order;
        for (const VizTimelineEvent& e : view.events())
            order.append(e.title);
        // Dates are compared as text and not parsed: "12/31/2023" comes first as '1' sorts before
        // '2', and "3/1/2024" last. Events with an equal date keep the order they were given in.
        QCOMPARE(order, (QStringList{u"t2"_s, u"a"_s, u"b1"_s, u"b2"_s, u"c"_s, u"t1"_s}));
        const QSizeF canvas = view.canvas();
        QCOMPARE(canvas, QSizeF(1052, 652));  // no title: the frame less the padding
        // The axis runs at half the canvas height, 652 / 2, from 40 to 1052 − 40 = 1012.
        COMPARE_POINT(view.axisPoint(0), QPointF(40, 326));
        COMPARE_POINT(view.axisPoint(5), QPointF(1012, 326));
        const VizTimelineView single(u""_s, {event(u"d"_s, u"e"_s)}, QSizeF(1100, 700));
        // A single event stands at the start of the axis; there is no distance to a second one to
        // divide by.
        COMPARE_POINT(single.axisPoint(0), QPointF(40, 326));
    }

    void ganttBarsShareOneTimeScale()
    {
        const auto task = [](const QString& name, const QString& start, const QString& end) {
            return VizGanttTask{name, start, end, std::nullopt, std::nullopt};
        };
        using Gantt = VizGanttView;
        const Gantt::Layout month = Gantt::computeLayout({task(u"m"_s, u"2024-01-01"_s, u"2024-01-31"_s)}, 1100, 700);
        // The time scale begins at x = 140 and ends 20 points before the right side, so a task
        // that spans the whole timeline is 1100 − 140 − 20 = 940 wide.
        QCOMPARE(month.bars.value(u"m"_s), QRectF(140, 20, 940, 16.8));
        QCOMPARE(month.timeline.start, u"2024-01-01"_s);
        QCOMPARE(month.timeline.end, u"2024-01-31"_s);

        // The unreadable task takes no row; a backwards one is 4 points wide.
        const Gantt::Layout mixed = Gantt::computeLayout(
            {task(u"a"_s, u"2024-01-01"_s, u"2024-01-11"_s), task(u"x"_s, u"2024/01/05"_s, u"2024-01-06"_s),
             task(u"b"_s, u"2024-01-06"_s, u"2024-01-03"_s), task(u"a"_s, u"2024-01-06"_s, u"2024-01-11"_s)},
            1100, 700);
        // Bars are keyed by task name, so three readable tasks leave two bars.
        QCOMPARE(mixed.bars.size(), 2);
        // The scale covers ten days and the task starts on the sixth of the month: 5 / 10 of 940.
        // The row tops lie 24 points apart, so the second readable task is at 20 + 24 = 44. The
        // replacing bar keeps the third row, at 68.
        QCOMPARE(mixed.bars.value(u"b"_s), QRectF(140 + 940 * 0.5, 44, 4, 16.8));
        // A later task of the same name replaces the earlier bar.
        QCOMPARE(mixed.bars.value(u"a"_s).top(), 68.0);

        // No tasks, no readable task, and a timeline of no length, where there is no span to scale
        // by: all three give the empty layout.
        for (const QList<VizGanttTask>& none :
             {QList<VizGanttTask>{}, {task(u"a"_s, u"Jan 5"_s, u"2024-01-05"_s)},
              {task(u"a"_s, u"2024-01-05"_s, u"2024-01-05"_s)}}) {
            const Gantt::Layout empty = Gantt::computeLayout(none, 1100, 700);
            QVERIFY(empty.bars.isEmpty());
            QCOMPARE(empty.timeline, Gantt::Timeline());
        }

        // Rows that would run into the axis move closer together.
        QList<VizGanttTask> many;
        // At 24 points a row, sixty rows would reach down to about 1460, far beyond the 700 of the
        // frame.
        for (int i = 0; i < 60; ++i)
            many.append(task(u"t%1"_s.arg(i), u"2024-01-01"_s, u"2024-01-09"_s));
        const Gantt::Layout crowded = Gantt::computeLayout(many, 1100, 700);
        QVERIFY(crowded.bars.value(u"t59"_s).bottom() < 700 - 30);
    }

    void vennCirclesOverlap()
    {
        const QPointF c(550, 350);
        const double d = 120.3125;
        QCOMPARE(VizVennView::circleCentres(1, c, d), QList<QPointF>{c});
        // Two circles move by the distance d to either side. Three form a triangle: two below the
        // centre and one above it, each 0.87 × d away vertically.
        QCOMPARE(VizVennView::circleCentres(2, c, d), (QList<QPointF>{{550 - d, 350}, {550 + d, 350}}));
        const QList<QPointF> three{{550 - d, 350 + 0.87 * d}, {550 + d, 350 + 0.87 * d}, {550, 350 - 0.87 * d}};
        QCOMPARE(VizVennView::circleCentres(3, c, d), three);
        // A count other than 1 or 2 falls into the arrangement of three; the view with four sets
        // below also gets three centres.
        QCOMPARE(VizVennView::circleCentres(0, c, d), three);

        const VizVennData four{u"t"_s, {{u"a"_s, {}}, {u"b"_s, {}}, {u"c"_s, {}}, {u"d"_s, {}}}, std::nullopt};
        const VizVennView view(QString(), four, QSizeF(1100, 700));
        // The radius comes from the smaller side of the canvas, its height of 700 − 48 = 652.
        QCOMPARE(view.radius(), 652 / 3.2);
        QCOMPARE(view.centres().size(), 3);
        for (const QPointF& centre : view.centres()) {
            QVERIFY(centre.y() - view.radius() >= 0);
            QVERIFY(centre.y() + view.radius() <= 652);
        }
    }

    void viewsLayOutInsideTheirDrawingArea()
    {
        // The title takes its line; every node stays within the area left.
        VizTreeNode root = leaf(u"root"_s);
        // A leaf has no list at all, and appending through an empty optional is undefined, so an
        // empty list is put in first.
        root.children = QList<VizTreeNode>();
        for (int i = 0; i < 6; ++i)
            root.children->append(branch(u"c%1"_s.arg(i), {leaf(u"x"_s), leaf(u"y"_s)}));
        for (const auto style : {VizTreeDiagramView::Style::mindMap, VizTreeDiagramView::Style::orgChart,
                                 VizTreeDiagramView::Style::tree}) {
            const VizTreeDiagramView view(style, u"A title"_s, root, QSizeF(1100, 700));
            const QSizeF canvas = view.canvas();
            QCOMPARE(canvas.width(), 1052.0);
            // The padding takes 48 points as in the other views, and the title must take more than
            // 20 beyond that.
            QVERIFY(canvas.height() < 652 - 20);
            for (const LaidOutNode& n : view.nodes()) {
                // Positions are node centres, so the 50 points leave room for the boxes around
                // them.
                QVERIFY(n.position.x() >= 50 && n.position.x() <= canvas.width() - 50);
                QVERIFY(n.position.y() >= 50 && n.position.y() <= canvas.height() - 50);
            }
        }
    }

    // Mind maps covered their root (a 9-node trip map) and piled a chain of
    // seven onto itself: laid out with the boxes' sizes, no two boxes meet
    // and every box is inside the canvas.
    void mindMapBoxesNeverOverlap_data()
    {
        // The number picks a case of the switch in the test, which builds the tree there; a new
        // row needs a case of its own.
        QTest::addColumn<int>("shape");
        QTest::newRow("trip of nine") << 0;
        QTest::newRow("chain of seven") << 1;
        QTest::newRow("two wide levels") << 2;
        QTest::newRow("one long branch") << 3;
    }
    void mindMapBoxesNeverOverlap()
    {
        QFETCH(int, shape);
        VizTreeNode root = leaf(u"Trip to Japan"_s);
        switch (shape) {
        case 0:
            root.children = QList<VizTreeNode>{leaf(u"Flights and airport transfers"_s), leaf(u"Hotels in Tokyo"_s),
                                               leaf(u"Kyoto temples"_s), leaf(u"Rail pass"_s), leaf(u"Budget"_s),
                                               leaf(u"Packing list for two weeks"_s), leaf(u"Visa and passports"_s),
                                               leaf(u"Food to try"_s)};
            break;
        case 1: {
            VizTreeNode chain = leaf(u"Step six: celebrate"_s);
            // Built from the inside out, so step 1 ends up next to the root: the root, five
            // branches and the last leaf make seven nodes.
            for (int i = 5; i >= 1; --i)
                chain = branch(u"Step %1 of the plan"_s.arg(i), {chain});
            root.children = QList<VizTreeNode>{chain};
            break;
        }
        case 2:
            root.children = QList<VizTreeNode>();
            // Six branches with three leaves each: 25 boxes with the root, crowded on both levels.
            for (int i = 0; i < 6; ++i)
                root.children->append(branch(u"Area %1"_s.arg(i), {leaf(u"First idea here"_s), leaf(u"Second idea"_s),
                                                                   leaf(u"Third"_s)}));
            break;
        case 3:
            root.children = QList<VizTreeNode>{
                branch(u"Research"_s, {leaf(u"Papers"_s), leaf(u"Interviews with users"_s), leaf(u"Competitors"_s),
                                       leaf(u"Market size"_s), leaf(u"Pricing"_s)}),
                leaf(u"Design"_s), leaf(u"Build"_s)};
            break;
        }
        const VizTreeDiagramView view(VizTreeDiagramView::Style::mindMap, u"Plan"_s, root, QSizeF(1100, 700));
        const QSizeF canvas = view.canvas();
        // Box sizes depend on the measured text, so the boxes are asked of the view instead of
        // being assumed here.
        VizText measure;
        QList<QRectF> boxes;
        for (const LaidOutNode& n : view.nodes())
            boxes.append(view.nodeBox(measure, n));
        // Boxes stand in the order of the view's nodes, so an index also finds the label for the
        // message. Starting b at a + 1 meets each pair once. Boxes that share just an edge do not
        // count as intersecting.
        for (qsizetype a = 0; a < boxes.size(); ++a) {
            QVERIFY2(QRectF(QPointF(0, 0), canvas).contains(boxes.at(a)),
                     qPrintable(view.nodes().at(a).label + u" leaves the canvas"_s));
            for (qsizetype b = a + 1; b < boxes.size(); ++b)
                QVERIFY2(!boxes.at(a).intersects(boxes.at(b)),
                         qPrintable(view.nodes().at(a).label + u" covers "_s + view.nodes().at(b).label));
        }
    }

    void textWrapsAtSpacesAndIsCut()
    {
        VizText text;
        const VizText::Style style{12, VizText::Weight::regular, Qt::black};
        // The width is measured rather than written as a number, so the test holds for whatever
        // font is in use. It also shows that a line that fits exactly is not wrapped.
        const double width = text.width(u"alpha beta"_s, style);
        QCOMPARE(text.wrapped(u"alpha beta gamma"_s, width, 0, style), (QStringList{u"alpha beta"_s, u"gamma"_s}));
        // The third argument is the greatest number of lines, with 0 for no limit. The cut line
        // must fit the width with its ellipsis included.
        const QStringList cut = text.wrapped(u"alpha beta gamma delta epsilon"_s, width, 2, style);
        QCOMPARE(cut.size(), 2);
        QVERIFY(cut.last().endsWith(u"…"_s));
        QVERIFY(text.width(cut.last(), style) <= width);
        // A word wider than a line is broken inside.
        const QStringList broken = text.wrapped(u"abcdefghijklmnopqrstuvwxyz"_s, 40, 0, style);
        QVERIFY(broken.size() > 1);
        // Joining the pieces gives the word back, so breaking adds no hyphen and loses no letter.
        QCOMPARE(broken.join(QString()), u"abcdefghijklmnopqrstuvwxyz"_s);
        // Both words would fit on one line of 500 points; the line break in the text is kept all
        // the same.
        QCOMPARE(text.wrapped(u"one\ntwo"_s, 500, 0, style), (QStringList{u"one"_s, u"two"_s}));
    }
};

// The moc include has to stay at the end of the source, because the class with Q_OBJECT is defined
// here and not in a header.
TOVIMBLE_TEST(DiagramLayoutTest)
#include "DiagramLayoutTest.moc"
