/*
 * Refuses payloads that are too large, too deep or wrongly linked, by throwing at the first
 * problem found. The checks return nothing and change nothing, so a caller runs them before
 * building the view and goes on only if no exception came. Trees are measured node by node during
 * a walk, while graphs are measured by list size first and then edge by edge.
 */
#include "viz/diagrams/VizDiagramLimits.h"

#include <QSet>

#include <vector>

using namespace Qt::StringLiterals;

void VizDiagramLimits::checkCount(qsizetype count, const QString& noun, const QString& items)
{
    if (count > maxEvents) {
        // The text names %1 twice, and one arg(noun) fills both places.
        throw VizDiagramError(VizDiagramErrorCode::tooLarge,
                              u"the %1 has %2 %3; at most %4 can be drawn. Leave some out or split the %1, "
                              "then call the tool again."_s.arg(noun).arg(count).arg(items).arg(maxEvents));
    }
}

void VizDiagramLimits::checkTree(const VizTreeNode& root, const QString& noun)
{
    // Walked with a stack of its own: the tree's depth is what is checked.
    struct Pending {
        const VizTreeNode* node;
        qsizetype level;
    };
    // The entries point into the caller's tree, which has to stay unchanged during the walk. The
    // last child pushed is visited first, so in a tree that breaks both limits the shape decides
    // which error is thrown.
    std::vector<Pending> stack{{&root, 0}};
    qsizetype count = 0;
    while (!stack.empty()) {
        const Pending next = stack.back();
        stack.pop_back();
        // Counted as nodes are taken off the stack: 2000 nodes pass and the 2001st throws, which
        // ends the walk however large the rest of the tree is.
        if (++count > maxTreeNodes) {
            throw VizDiagramError(VizDiagramErrorCode::tooLarge,
                                  u"the %1 has more than %2 nodes, which is as many as can be drawn. Leave out "
                                  "detail or split it into several diagrams, then call the tool again."_s
                                      .arg(noun)
                                      .arg(maxTreeNodes));
        }
        // The root is level 0, so a node 24 levels below it passes and one at 25 throws.
        if (next.level > maxTreeDepth) {
            throw VizDiagramError(VizDiagramErrorCode::tooDeep,
                                  u"the %1 is more than %2 levels deep below its root, which is as deep as can be "
                                  "drawn. Fold deep branches into their parents, then call the tool again."_s
                                      .arg(noun)
                                      .arg(maxTreeDepth));
        }
        if (next.node->children) {
            for (const VizTreeNode& child : *next.node->children)
                stack.push_back({&child, next.level + 1});
        }
    }
}

void VizDiagramLimits::checkGraph(const VizGraphData& graph, const QString& noun)
{
    if (graph.nodes.size() > maxGraphNodes) {
        throw VizDiagramError(VizDiagramErrorCode::tooLarge,
                              u"the %1 has %2 nodes; at most %3 can be laid out. Group or leave out nodes, then "
                              "call the tool again."_s.arg(noun).arg(graph.nodes.size()).arg(maxGraphNodes));
    }
    if (graph.edges.size() > maxGraphEdges) {
        throw VizDiagramError(VizDiagramErrorCode::tooLarge,
                              u"the %1 has %2 edges; at most %3 can be laid out. Leave out edges, then call the "
                              "tool again."_s.arg(noun).arg(graph.edges.size()).arg(maxGraphEdges));
    }
    // Built only after both size checks, so the set holds at most 500 ids. Repeated ids collapse
    // into one entry and are not refused.
    QSet<QString> ids;
    for (const VizGraphNode& node : graph.nodes)
        ids.insert(node.id);
    for (qsizetype i = 0; i < graph.edges.size(); ++i) {
        const VizGraphEdge& edge = graph.edges.at(i);
        // Tests `from` before `to`, keeping the key name for the message: if only the second
        // edge's target is missing, the text says edges[1].to.
        for (const auto& [end, key] : {std::pair{&edge.from, "from"_L1}, std::pair{&edge.to, "to"_L1}}) {
            if (!ids.contains(*end)) {
                // Passing key and id in one arg call fills both places in a single pass, so a
                // percent sign followed by a digit inside the id is not taken for a placeholder.
                // The id is cut to 80 characters to keep the message short.
                throw VizDiagramError(VizDiagramErrorCode::unknownNode,
                                      u"edges[%1].%2 is \"%3\", which is not the id of any node. Add the node or "
                                      "correct the edge, then call the tool again."_s.arg(i).arg(key, end->left(80)));
            }
        }
    }
}
