// Times the chart tools' work off the GUI thread, from payload bytes to PNG
// bytes: decoding, layout, drawing at scale 2 (1920 × 1280) and encoding;
// and the diagram layouts on their own, as the views run them.
//
// Aims: a 10,000-point scatter plot < 300 ms, a 100 × 100 heatmap < 300 ms,
// a 50,000-point line chart < 1,000 ms, the force layout of a 500-node
// network < 200 ms, the layouts of a 2,000-node tree < 200 ms (median of 7
// runs after one warm-up). Both the wall time and the thread's CPU time are
// shown: on a busy machine the first overstates the work.
//
// Then the whole viz_line_chart call of 50,000 points (decode, draw,
// encode, stage the file): aim < 5 s, well inside the tool's 60 s. And the
// chat's card of that chart in a window: the longest the GUI thread is
// held (how late a 5 ms timer fires, and the longest paint) while the card
// reads the call, shows its image, takes a new width and repaints 60
// times: aim < 50 ms.

#include "chat/VizChartItem.h"
#include "BenchAim.h"
#include "viz/VisualizationRenderer.h"
#include "viz/VisualizationTool.h"
#include "workspace/WorkspaceOrganizer.h"
#include "viz/VizKinds.h"
#include "viz/diagrams/DiagramLayout.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QEventLoop>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSGRendererInterface>
#include <QTimer>

#include <qcoro/qcorotask.h>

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

QByteArray linePayload()
{
    QJsonArray points;
    for (int i = 0; i < 50000; ++i)
        points.append(QJsonObject{{"x", QString::number(i)}, {"y", std::sin(i / 500.0) * 100 + (i * 7919) % 37}});
    return QJsonDocument(QJsonObject{{"title", "Fifty thousand readings"}, {"xLabel", "sample"}, {"yLabel", "value"},
                                     {"series", QJsonArray{QJsonObject{{"name", "sensor"}, {"points", points}}}}})
        .toJson(QJsonDocument::Compact);
}

// Keeps the staged bytes in memory: the guest's copy is another benchmark's.
class MemoryOrganizer : public WorkspaceOrganizer {
public:
    MemoryOrganizer() : WorkspaceOrganizer(nullptr, nullptr) {}
    qsizetype staged = 0;
    QCoro::Task<QString> stageData(WorkspaceKind, QString fileName, QByteArray bytes, StageMode) override
    {
        staged += bytes.size();
        co_return QStringLiteral("/root/Workspace/Charts/") + fileName;
    }
};

template <class Predicate>
bool runUntil(Predicate predicate, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (predicate())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(5);
    if (!predicate())
        loop.exec();
    return predicate();
}

bool timeToolCall(const QByteArray& payload, double aimMs)
{
    auto organizer = std::make_shared<MemoryOrganizer>();
    auto tool = std::make_shared<VisualizationTool>(organizer);
    const ToolCall call{QStringLiteral("bench_1"), QStringLiteral("viz_line_chart"),
                        ToolValueObject{{QStringLiteral("data"), ToolValue::string(QString::fromUtf8(payload))}}};
    QElapsedTimer timer;
    timer.start();
    std::optional<ToolResultPayload> result;
    auto run = [](std::shared_ptr<VisualizationTool> t, ToolCall c,
                  std::optional<ToolResultPayload>* out) -> QCoro::Task<void> {
        *out = co_await t->execute(std::move(c), CancelToken());
    };
    QCoro::Task<void> running = run(tool, call, &result);
    runUntil([&] { return result.has_value(); }, 120000);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (!result || result->isError) {
        std::printf("viz_line_chart, 50,000 points: %s\n",
                    result ? qPrintable(result->content) : "no answer within 120 s");
        return false;
    }
    BenchAim::judge(ms < aimMs, "%-28s %7.1f ms wall (saved %lld KB)  aim < %.0f ms", "tool call, 50,000-point line", ms,
                    qint64(organizer->staged / 1024), aimMs);
    return true;
}

bool timeCard(const QByteArray& payload, double aimMs)
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickWindow window;
    window.resize(660, 460);
    window.show();
    auto* card = new VizChartItem(window.contentItem());
    card->setSize(QSizeF(640, 427));

    // How late a 5 ms timer fires: every stretch the GUI thread was held.
    QElapsedTimer sinceTick;
    double worstStall = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (sinceTick.isValid())
            worstStall = std::max(worstStall, sinceTick.nsecsElapsed() / 1e6 - 5);
        sinceTick.start();
    });
    // The GUI thread's part of each frame (polish, sync, render).
    QElapsedTimer frame;
    double worstFrame = 0;
    QObject::connect(&window, &QQuickWindow::afterAnimating, &window, [&] { frame.start(); }, Qt::DirectConnection);
    QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
        if (frame.isValid())
            worstFrame = std::max(worstFrame, frame.nsecsElapsed() / 1e6);
    }, Qt::DirectConnection);

    const QString arguments = QString::fromUtf8(
        QJsonDocument(QJsonObject{{"data", QString::fromUtf8(payload)}}).toJson(QJsonDocument::Compact));
    ticker.start(5);
    QElapsedTimer total;
    total.start();
    card->setToolName(QStringLiteral("viz_line_chart"));
    card->setArgumentsJson(arguments);
    const bool shown = runUntil([&] { return card->imagesDrawn() == 1; }, 120000);
    const double firstMs = total.nsecsElapsed() / 1e6;
    card->setSize(QSizeF(480, 320));
    const bool resized = shown && runUntil([&] { return card->imagesDrawn() == 2; }, 120000);
    for (int i = 0; i < 60; ++i) {
        card->update();
        runUntil([] { return false; }, 16);
    }
    ticker.stop();
    if (!resized) {
        std::printf("chart card: no image within 120 s\n");
        return false;
    }
    const double worst = std::max(worstStall, worstFrame);
    BenchAim::judge(worst < aimMs,
                    "%-28s worst GUI-thread hold %.1f ms (stall %.1f, frame %.1f; first image after %.0f ms)  aim < %.0f ms",
                    "chat card, 50,000-point line", worst, worstStall, worstFrame, firstMs, aimMs);
    return true;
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
    BenchAim::judge(median < aimMs, "%-28s median %7.1f ms wall, %7.1f ms CPU  (wall min %.1f, max %.1f; %s)  aim < %.0f ms",
                    name, median, cpu[cpu.size() / 2], times.front(), times.back(), qPrintable(detail), aimMs);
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
    const QByteArray line = linePayload();
    const bool lineChart = timeRender("line, 50,000 points", VizKind::line, line, 1000);
    const bool toolCall = timeToolCall(line, 5000);
    const bool card = timeCard(line, 50);

    const VizGraphData network = networkGraph(500);
    timeLayout("network layout, 500 nodes", 200, [&] {
        return DiagramLayout::forceDirected(network.nodes, network.edges, 50, 1052, 618).size();
    });
    const VizTreeNode tree = wideTree(2000);
    timeLayout("tree layouts, 2,000 nodes", 200, [&] {
        return DiagramLayout::topDownTree(tree, 1052, 618).size() + DiagramLayout::leftToRightTree(tree, 1052, 618).size()
            + DiagramLayout::radial(tree, 1052, 618).size();
    });
    return scatter && heatmap && lineChart && toolCall && card ? BenchAim::exitCode() : BenchAim::kCouldNotMeasure;
}
