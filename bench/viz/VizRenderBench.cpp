// Times the chart tools' work off the GUI thread, from payload bytes to PNG
// bytes: decoding, layout, drawing at scale 2 (1920 × 1280) and encoding;
// and the diagram layouts on their own, as the views run them.
//
// Aims: a 10,000-point scatter plot < 300 ms, a 100 × 100 heatmap < 300 ms,
// the force layout of a 500-node network < 200 ms, the layouts of a
// 2,000-node tree < 200 ms (median of 7 runs after one warm-up). Both the
// wall time and the thread's CPU time are shown: on a busy machine the
// first overstates the work.

#include "viz/VisualizationRenderer.h"
#include "viz/VizKinds.h"
#include "viz/diagrams/DiagramLayout.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

QByteArray scatterPayload()
{
    QRandomGenerator random(7);
    QJsonArray points;
    const char* categories[] = {"alpha", "beta", "gamma", "delta"};
    for (int i = 0; i < 10000; ++i) {
        const double x = random.generateDouble() * 200 - 50;
        points.append(QJsonObject{{"x", x},
                                  {"y", x * 0.6 + random.generateDouble() * 40},
                                  {"category", categories[i % 4]}});
    }
    return QJsonDocument(QJsonObject{{"title", "Ten thousand points"}, {"xLabel", "x"}, {"yLabel", "y"},
                                     {"points", points}})
        .toJson(QJsonDocument::Compact);
}

QByteArray heatmapPayload()
{
    QJsonArray cells;
    for (int row = 0; row < 100; ++row) {
        for (int column = 0; column < 100; ++column) {
            cells.append(QJsonObject{{"row", QStringLiteral("r%1").arg(row)},
                                     {"column", QStringLiteral("c%1").arg(column)},
                                     {"value", std::sin(row * 0.1) * std::cos(column * 0.07) * 100}});
        }
    }
    return QJsonDocument(QJsonObject{{"title", "A hundred by a hundred"}, {"xLabel", "column"}, {"yLabel", "row"},
                                     {"cells", cells}})
        .toJson(QJsonDocument::Compact);
}

// Runs `work` eight times and prints the median of the last seven against
// the aim. `work` answers what to show after the times, or nothing when it
// failed (then false).
bool measure(const char* name, double aimMs, const std::function<std::optional<QString>()>& work)
{
    std::vector<double> times;
    std::vector<double> cpu;
    QString detail;
    for (int run = 0; run < 8; ++run) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        const std::optional<QString> done = work();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (!done)
            return false;
        detail = *done;
        if (run > 0) {
            times.push_back(ms);
            cpu.push_back(threadCpuMs() - cpuStart);
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    const double median = times[times.size() / 2];
    std::printf("%-28s median %7.1f ms wall, %7.1f ms CPU  (wall min %.1f, max %.1f; %s)  aim < %.0f ms: %s\n", name,
                median, cpu[cpu.size() / 2], times.front(), times.back(), qPrintable(detail), aimMs,
                median < aimMs ? "met" : "MISSED");
    return true;
}

bool timeRender(const char* name, VizKind kind, const QByteArray& payload, double aimMs)
{
    return measure(name, aimMs, [&]() -> std::optional<QString> {
        VizBuiltView built = vizKindInfo(kind).build(payload, QSizeF(960, 640));
        const std::optional<QByteArray> png = VisualizationRenderer::render(*built.view, 960, 640, 2);
        if (!png)
            return std::nullopt;
        return QStringLiteral("payload %1 KB, PNG %2 KB").arg(payload.size() / 1024).arg(png->size() / 1024);
    });
}

// A graph of `count` nodes in loose clusters, each node linked to the next
// in its cluster and now and then to another cluster.
VizGraphData networkGraph(int count)
{
    QRandomGenerator random(11);
    VizGraphData graph;
    for (int i = 0; i < count; ++i)
        graph.nodes.append({QStringLiteral("n%1").arg(i), QStringLiteral("Node %1").arg(i),
                            QStringLiteral("c%1").arg(i % 8), std::nullopt});
    for (int i = 0; i < count; ++i) {
        graph.edges.append({graph.nodes.at(i).id, graph.nodes.at((i + 8) % count).id, std::nullopt, std::nullopt});
        if (i % 5 == 0)
            graph.edges.append({graph.nodes.at(i).id, graph.nodes.at(int(random.bounded(count))).id, std::nullopt,
                                std::nullopt});
    }
    return graph;
}

// A tree of `count` nodes, a few children each, nine levels at most.
VizTreeNode wideTree(int count)
{
    VizTreeNode root{QStringLiteral("root"), QList<VizTreeNode>(), std::nullopt, std::nullopt};
    // Breadth first: level by level, each node up to five children.
    QList<VizTreeNode*> frontier{&root};
    int made = 1;
    while (made < count) {
        QList<VizTreeNode*> next;
        for (VizTreeNode* parent : frontier) {
            parent->children->reserve(5);
            for (int c = 0; c < 5 && made < count; ++c, ++made)
                parent->children->append({QStringLiteral("node %1").arg(made), QList<VizTreeNode>(), std::nullopt,
                                          std::nullopt});
            for (VizTreeNode& child : *parent->children)
                next.append(&child);
        }
        frontier = next;
    }
    return root;
}

void timeLayout(const char* name, double aimMs, const std::function<qsizetype()>& layout)
{
    measure(name, aimMs, [&]() -> std::optional<QString> { return QStringLiteral("%1 placed").arg(layout()); });
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const bool scatter = timeRender("scatter, 10,000 points", VizKind::scatter, scatterPayload(), 300);
    const bool heatmap = timeRender("heatmap, 100 x 100 cells", VizKind::heatmap, heatmapPayload(), 300);

    const VizGraphData network = networkGraph(500);
    timeLayout("network layout, 500 nodes", 200, [&] {
        return DiagramLayout::forceDirected(network.nodes, network.edges, 50, 1052, 618).size();
    });
    const VizTreeNode tree = wideTree(2000);
    timeLayout("tree layouts, 2,000 nodes", 200, [&] {
        return DiagramLayout::topDownTree(tree, 1052, 618).size() + DiagramLayout::leftToRightTree(tree, 1052, 618).size()
            + DiagramLayout::radial(tree, 1052, 618).size();
    });
    return scatter && heatmap ? 0 : 1;
}
