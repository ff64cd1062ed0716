/*
 * Runs the viz tools against an in-memory organizer and compares definitions, results, error
 * texts, file names and image sizes, mostly word for word. Before each test function and data row,
 * init builds a new organizer and a tool that shares it, so a test may count staged files from
 * zero. Most calls go through run, which waits for the tool's task; the later tests call the
 * decoder, the line chart view, the histogram binning and the palette directly. For the density
 * test a counting paint device replaces the image, so what the view asks for can be measured.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VizTestSupport.h"

#include "viz/VizPalette.h"
#include "viz/VizPayloads.h"
#include "viz/VizToolCatalogue.h"
#include "viz/charts/VizChartViews.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// The title mixes a dash, spaces and a final exclamation mark, so the same payload also exercises
// the file naming: it has to become q3_sales_by_region.
const QString kBar = uR"js({"title":"Q3 Sales — by Region!","series":[{"name":"Q1","points":[{"x":"North","y":1200},{"x":"South","y":950}]}]})js"_s;

QString repeated(const QString& element, int count)
{
    // Joining puts commas between the elements and none at the end, so the result fits straight
    // into a JSON array; a count of 0 gives an empty array.
    QStringList parts;
    for (int i = 0; i < count; ++i)
        parts.append(element);
    return parts.join(u',');
}

// A line chart of `count` points whose values swing between 0 and 100 from
// one point to the next.
QString zigzagLine(int count)
{
    QStringList points;
    points.reserve(count);
    // Even points are 0 and odd ones 100, so any two neighbours span the whole range. A view that
    // thins out the line must keep both the lowest and the highest value of a pixel column, or the
    // band gets holes.
    for (int i = 0; i < count; ++i)
        points.append(u"{\"x\":\"%1\",\"y\":%2}"_s.arg(i).arg(i % 2 ? 100 : 0));
    return u"{\"title\":\"Readings\",\"series\":[{\"name\":\"sensor\",\"points\":["_s + points.join(u',')
        + u"]}]}"_s;
}

// Counts what a view asks to be drawn: the points of its polylines and how
// many shapes and images.
class CountingEngine : public QPaintEngine {
public:
    // Claiming all features makes QPainter hand its calls on as they are, without first emulating
    // something the engine lacks, which would distort the counts.
    CountingEngine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    int polylinePoints = 0;
    int shapes = 0;
    int images = 0;

    // Returning true lets QPainter become active; with false, painting would not start and the
    // counters would stay at 0.
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    Type type() const override { return QPaintEngine::User; }
    void drawPolygon(const QPointF*, int count, PolygonDrawMode mode) override
    {
        // QPainter sends open polylines and closed polygons through this same function, so the
        // mode alone tells them apart. A polyline counts by its points, a polygon as one shape.
        if (mode == PolylineMode)
            polylinePoints += count;
        else
            ++shapes;
    }
    // A line drawn as a path would add one shape and no polyline points, and would then miss the
    // lower bound in the density test.
    void drawPath(const QPainterPath&) override { ++shapes; }
    // Grid lines and symbol strokes: not part of a polyline.
    void drawLines(const QLineF*, int) override {}
    void drawEllipse(const QRectF&) override { ++shapes; }
    // Rectangles may arrive in batches, so the batch size is added: one call with five rectangles
    // counts as five shapes.
    void drawRects(const QRectF*, int count) override { shapes += count; }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++images; }
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { ++images; }
    // Overridden with an empty body because the base class draws text as painter paths, which
    // would be counted as shapes.
    void drawTextItem(const QPointF&, const QTextItem&) override {}
};

// A paint device that holds no pixels. It reports a size and resolution to QPainter and owns the
// engine, so the counts stay readable after painting for as long as the device lives.
class CountingDevice : public QPaintDevice {
public:
    explicit CountingDevice(QSize size) : m_size(size) {}
    CountingEngine engine;
    // The base class declares this const yet wants a pointer to a mutable engine. The cast is
    // valid as long as the device itself is not created as a const object, which paintLine
    // respects.
    QPaintEngine* paintEngine() const override { return const_cast<CountingEngine*>(&engine); }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        // QPainter and font metrics ask for these values. Logical and physical resolution are both
        // 144, so no extra factor arises between them.
        switch (metric) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 144;
        case PdmDevicePixelRatio: return 1;
        // Qt divides this value by the same scale to get the pixel ratio, so the factor stands for
        // a ratio of 1. The default of 0 would report a ratio of 0.
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    QSize m_size;
};

} // namespace

// The viz_* tools as the model meets them: their definitions, the checks of
// a call, the texts of every failure (each naming the bad field's path), the
// saved file and its name.
class VizToolTest : public QObject {
    Q_OBJECT

    std::shared_ptr<ChartStagingOrganizer> m_organizer;
    // Shares the organizer above, so a test can change it, for instance to make saving fail, after
    // the tool has been built.
    std::shared_ptr<VisualizationTool> m_tool;

    // Blocks until the task is done and returns its result, which lets the tests read like
    // synchronous code.
    ToolResultPayload run(const ToolCall& call) { return awaitTask(m_tool->execute(call, CancelToken())); }

private slots:
    // Qt Test calls this before each test function and once more for each data row, so
    // names.value(0) is the file of the current row.
    void init()
    {
        m_organizer = std::make_shared<ChartStagingOrganizer>();
        m_tool = std::make_shared<VisualizationTool>(m_organizer);
    }

    void definitionsAreTheCatalogue()
    {
        const QList<VizToolEntry>& catalogue = vizToolCatalogue();
        // Eighteen kinds plus viz_auto. The size is checked before the loop because the list of
        // lengths has nineteen entries and is read by the same index.
        QCOMPARE(catalogue.size(), 19);
        // Lengths in UTF-8 bytes, in catalogue order. They differ from character counts wherever a
        // description has non-ASCII signs. Changing a description's length, or swapping two
        // entries of different length, fails here, so the number has to be updated along with the
        // text.
        const QList<int> lengths{448, 279, 174, 305, 230, 325, 298, 246, 266, 311,
                                 358, 341, 243, 295, 330, 424, 257, 313, 520};
        for (qsizetype i = 0; i < catalogue.size(); ++i) {
            QCOMPARE(catalogue.at(i).description.toUtf8().size(), lengths.at(i));
            QVERIFY(!catalogue.at(i).description.endsWith(u'\n'));
        }
        QCOMPARE(QString(catalogue.at(0).name), u"viz_bar_chart"_s);
        QCOMPARE(QString(catalogue.at(8).name), u"viz_heatmap"_s);
        QCOMPARE(QString(catalogue.at(9).name), u"viz_mindmap"_s);
        QCOMPARE(QString(catalogue.at(17).name), u"viz_gantt"_s);
        QCOMPARE(QString(catalogue.at(18).name), u"viz_auto"_s);
        // Fixes how the extra remark about style is attached: on its own line, at the very end.
        QVERIFY(catalogue.at(0).description.endsWith(u"\n`style` may be \"grouped\" (default) or \"stacked\"."_s));

        // The offered names must come in the order of the catalogue, because the loop below
        // compares definitions by index.
        const QStringList offered = m_tool->providedToolNames();
        QCOMPARE(offered.size(), 19);
        QCOMPARE(offered.first(), u"viz_bar_chart"_s);
        QCOMPARE(offered.at(9), u"viz_mindmap"_s);
        QCOMPARE(offered.at(17), u"viz_gantt"_s);
        QCOMPARE(offered.last(), u"viz_auto"_s);
        const QList<QJsonObject> anthropic = m_tool->toolDefinitions(ToolDefinitionFormat::anthropic);
        // The two formats wrap the same content differently: one nests name, description and
        // parameters under "function", the other keeps them at the top with the schema under
        // "input_schema". The loop proves that they agree.
        const QList<QJsonObject> openAI = m_tool->toolDefinitions(ToolDefinitionFormat::openAI);
        QCOMPARE(anthropic.size(), offered.size());
        for (qsizetype i = 0; i < offered.size(); ++i) {
            const QJsonObject function = openAI.at(i).value("function"_L1).toObject();
            QCOMPARE(openAI.at(i).value("type"_L1).toString(), u"function"_s);
            QCOMPARE(anthropic.at(i).value("name"_L1).toString(), offered.at(i));
            QCOMPARE(function.value("name"_L1), anthropic.at(i).value("name"_L1));
            QCOMPARE(function.value("description"_L1), anthropic.at(i).value("description"_L1));
            const QJsonObject schema = anthropic.at(i).value("input_schema"_L1).toObject();
            QCOMPARE(function.value("parameters"_L1).toObject(), schema);
            // All tools take a single required argument, data, and declare no other property. The
            // payload travels inside it as JSON text and not as a nested object.
            QCOMPARE(schema.value("required"_L1).toArray(), QJsonArray{u"data"_s});
            QCOMPARE(schema.value("properties"_L1).toObject().keys(), QStringList{u"data"_s});
        }
        // The schema's description spells out the shape of the payload, so it is built per entry;
        // index 11 is the org chart.
        const QJsonObject orgSchema = vizDataParameterSchema(catalogue.at(11).shape);
        QCOMPARE(orgSchema.value("properties"_L1).toObject().value("data"_L1).toObject().value("description"_L1).toString(),
                 u"JSON-encoded payload matching the {title, root: VizTreeNode} shape documented in the tool description."_s);
        QCOMPARE(VisualizationTool::activityLabel(u"viz_sankey"_s), u"Rendering Sankey diagram"_s);
        // The lookup respects letter case, and a name it does not find comes back unchanged
        // instead of as an empty label.
        QCOMPARE(VisualizationTool::activityLabel(u"VIZ_BAR_CHART"_s), u"VIZ_BAR_CHART"_s);
    }

    void aGoodPayloadIsSavedAndReported()
    {
        const ToolResultPayload result = run(vizCall(u"viz_bar_chart"_s, kBar, u"call_7"_s));
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(result.toolCallID, u"call_7"_s);
        QVERIFY(!result.cached);
        QVERIFY(m_organizer->kinds == QList<WorkspaceKind>{WorkspaceKind::chart});
        // value(0) gives a default when nothing was staged, so the check below fails with a
        // message instead of reading past the end.
        const QString name = m_organizer->names.value(0);
        // The name consists of the cleaned title, an underscore, digits and the extension. The
        // digits vary between runs, so they are matched by pattern.
        QVERIFY2(QRegularExpression(uR"(q3_sales_by_region_\d+\.png)"_s).match(name).hasMatch(), qPrintable(name));
        const QByteArray png = m_organizer->data.value(0);
        QCOMPARE(QImage::fromData(png, "png").size(), QSize(1920, 1280));
        // The first line is the path returned by stageData, the second the report. The size uses
        // integer division, exactly as the tool has to.
        QCOMPARE(result.content, u"/root/Workspace/Charts/"_s + name + u"\nVisualization saved (1920\u00D7"_s
                                     + u"1280 PNG, "_s + QString::number(png.size() / 1024) + u" KB)."_s);
        // Sizes round down to whole KB: 1023 / 1024 gives 0, and 86000 / 1024 = 83.98 gives 83.
        QCOMPARE(VisualizationTool::savedText(u"p"_s, 1920, 1280, 1023), u"p\nVisualization saved (1920×1280 PNG, 0 KB)."_s);
        QCOMPARE(VisualizationTool::savedText(u"p"_s, 2200, 1400, 86000), u"p\nVisualization saved (2200×1400 PNG, 83 KB)."_s);
    }

    void everyToolAndAutoAnswerWithAPath_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("fileStart");
        QTest::addColumn<QSize>("pixels");
        // Twice the logical frame in both directions: 960×640 for charts, 1100×700 for diagrams.
        const QSize chart(1920, 1280);
        const QSize diagram(2200, 1400);
        const QString series = uR"js({"title":"T","series":[{"name":"a","points":[{"x":"p","y":1},{"x":"q","y":2}]}]})js"_s;
        // The title is present but empty, so the file has to be named after the kind, as in the
        // scatter and bubble rows.
        const QString points = uR"js({"title":"","points":[{"x":1,"y":2,"size":4}]})js"_s;
        QTest::newRow("bar") << u"viz_bar_chart"_s << series << u"t_"_s << chart;
        QTest::newRow("line") << u"viz_line_chart"_s << series << u"t_"_s << chart;
        QTest::newRow("area") << u"viz_area_chart"_s << series << u"t_"_s << chart;
        QTest::newRow("pie") << u"viz_pie_chart"_s << series << u"t_"_s << chart;
        QTest::newRow("donut") << u"viz_donut_chart"_s << series << u"t_"_s << chart;
        QTest::newRow("scatter, no title") << u"viz_scatter_plot"_s << points << u"scatter_"_s << chart;
        QTest::newRow("bubble, no title") << u"viz_bubble_chart"_s << points << u"bubble_"_s << chart;
        // A title made of punctuation leaves nothing usable for a name, so it falls back to the
        // kind just as an empty one does.
        QTest::newRow("histogram") << u"viz_histogram"_s << uR"js({"title":"!!!","values":[1,2,3]})js"_s << u"histogram_"_s << chart;
        QTest::newRow("heatmap") << u"viz_heatmap"_s
                                 << uR"js({"title":"H","cells":[{"row":"r","column":"c","value":1}]})js"_s << u"h_"_s << chart;
        QTest::newRow("auto by shape") << u"viz_auto"_s << series << u"t_"_s << chart;
        // The type is written in capitals and still accepted, unlike a tool name, where the letter
        // case has to match.
        QTest::newRow("auto by type") << u"viz_auto"_s
                                      << uR"js({"type":"SCATTER","title":"S","points":[{"x":1,"y":2}]})js"_s << u"s_"_s << chart;
        // A type that is a number does not make the call fail, and an empty series list still
        // gives an image of full size.
        QTest::newRow("auto, numeric type") << u"viz_auto"_s
                                            << uR"js({"type":3,"title":"N","series":[]})js"_s << u"n_"_s << chart;
            const QString tree = uR"js({"title":"Roadmap","root":{"label":"2026","children":[{"label":"Q1"}]}})js"_s;
        // Here the title is absent altogether, which trees allow. The charts differ: there a
        // missing title is an error, as the table of bad calls shows.
        const QString untitledTree = uR"js({"root":{"label":"r"}})js"_s;
        const QString graph = uR"js({"title":"Flow","nodes":[{"id":"a","label":"A"},{"id":"b","label":"B"}],
            "edges":[{"from":"a","to":"b","weight":3}]})js"_s;
        QTest::newRow("mind map") << u"viz_mindmap"_s << tree << u"roadmap_"_s << diagram;
        QTest::newRow("mind map, no title") << u"viz_mindmap"_s << untitledTree << u"mindmap_"_s << diagram;
        QTest::newRow("org chart") << u"viz_orgchart"_s << untitledTree << u"orgchart_"_s << diagram;
        QTest::newRow("tree") << u"viz_tree"_s << tree << u"roadmap_"_s << diagram;
        QTest::newRow("flowchart") << u"viz_flowchart"_s << graph << u"flow_"_s << diagram;
        QTest::newRow("sankey") << u"viz_sankey"_s << graph << u"flow_"_s << diagram;
        QTest::newRow("network") << u"viz_network"_s << graph << u"flow_"_s << diagram;
        // A graph without nodes or edges is no error; it still gives an image of full size.
        QTest::newRow("empty network") << u"viz_network"_s << uR"js({"title":"","nodes":[],"edges":[]})js"_s
                                       << u"network_"_s << diagram;
        QTest::newRow("timeline") << u"viz_timeline"_s
                                  << uR"js({"title":"Releases","events":[{"date":"2025-01-15","title":"v1.0"}]})js"_s
                                  << u"releases_"_s << diagram;
        QTest::newRow("venn") << u"viz_venn"_s
                              << uR"js({"title":"Skills","sets":[{"label":"F","items":["React"]}]})js"_s
                              << u"skills_"_s << diagram;
        QTest::newRow("gantt") << u"viz_gantt"_s
                               << uR"js({"title":"Sprint","tasks":[{"name":"D","start":"2026-01-05","end":"2026-01-09"}]})js"_s
                               << u"sprint_"_s << diagram;
        // The file name comes from the title and the size is common to the diagrams, so these rows
        // show that viz_auto settled on a diagram, not which one.
        QTest::newRow("auto, a tree shape") << u"viz_auto"_s << tree << u"roadmap_"_s << diagram;
        QTest::newRow("auto, a graph shape") << u"viz_auto"_s << graph << u"flow_"_s << diagram;
        QTest::newRow("auto, sankey by type") << u"viz_auto"_s << uR"js({"type":"sankey","title":"S","nodes":[],"edges":[]})js"_s
                                              << u"s_"_s << diagram;
    }
    void everyToolAndAutoAnswerWithAPath()
    {
        QFETCH(QString, tool);
        QFETCH(QString, data);
        QFETCH(QString, fileStart);
        QFETCH(QSize, pixels);
        const ToolResultPayload result = run(vizCall(tool, data));
        QVERIFY2(!result.isError, qPrintable(result.content));
        // The prefix ends in an underscore, so "t_" cannot match a longer name that merely begins
        // with t.
        QVERIFY2(m_organizer->names.value(0).startsWith(fileStart), qPrintable(m_organizer->names.value(0)));
        QVERIFY(result.content.contains(u"\nVisualization saved (%1\u00D7%2 PNG, "_s.arg(pixels.width()).arg(pixels.height())));
        // Decodes the staged bytes as well, so the size claimed in the text is checked against the
        // real picture.
        QCOMPARE(QImage::fromData(m_organizer->data.value(0), "png").size(), pixels);
    }

    void badCallsAreNamedExactly_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("data");
        QTest::addColumn<QString>("content");
        const QString missing = u"Missing or invalid 'data' argument — expected a JSON-encoded string."_s;
        // The payload is valid, so the name is the one thing wrong with this call and the next.
        QTest::newRow("unknown tool") << u"viz_pie"_s << kBar << u"Unknown visualization tool: viz_pie"_s;
        QTest::newRow("other letter case") << u"Viz_Bar_Chart"_s << kBar << u"Unknown visualization tool: Viz_Bar_Chart"_s;
        QTest::newRow("empty text") << u"viz_bar_chart"_s << QString()
                                    << u"Invalid JSON payload: The given data was not valid JSON: it is empty."_s;
        // The expected text ends in "at " because the path of the root is empty.
        QTest::newRow("array at the root") << u"viz_bar_chart"_s << u"[1]"_s
                                           << u"Type mismatch in payload: Expected an object but found an array at "_s;
        QTest::newRow("number at the root") << u"viz_histogram"_s << u"5"_s
                                            << u"Type mismatch in payload: Expected an object but found the number 5 at "_s;
        // A null in a required place has its own wording and is not reported as a type mismatch.
        QTest::newRow("null at the root") << u"viz_bar_chart"_s << u"null"_s
                                          << u"Visualization failed: The value at the payload is null, but a value is required."_s;
        // Both title and series are absent. The message names title, which fixes the order in
        // which the fields are read.
        QTest::newRow("empty object: title first") << u"viz_bar_chart"_s << u"{}"_s
            << u"Missing required field 'title' in payload. Context: No value associated with key 'title' at the root."_s;
        // The path names the object that lacks the key, the first point of the first series, and
        // not the key itself.
        QTest::newRow("missing nested key") << u"viz_line_chart"_s
            << uR"js({"title":"t","series":[{"name":"a","points":[{"x":"p"}]}]})js"_s
            << u"Missing required field 'y' in payload. Context: No value associated with key 'y' at series[0].points[0]."_s;
        QTest::newRow("x as a number") << u"viz_bar_chart"_s
            << uR"js({"title":"t","series":[{"name":"a","points":[{"x":"p","y":1},{"x":2024,"y":1}]}]})js"_s
            << u"Type mismatch in payload: Expected a string but found the number 2024 at series[0].points[1].x"_s;
        QTest::newRow("y as text") << u"viz_area_chart"_s
            << uR"js({"title":"t","series":[{"name":"a","points":[{"x":"p","y":"12"}]}]})js"_s
            << u"Type mismatch in payload: Expected a number but found a string at series[0].points[0].y"_s;
        QTest::newRow("value in a list as text") << u"viz_histogram"_s << uR"js({"title":"t","values":[1,"2"]})js"_s
            << u"Type mismatch in payload: Expected a number but found a string at values[1]"_s;
        QTest::newRow("series not a list") << u"viz_auto"_s << uR"js({"title":"t","series":{}})js"_s
            << u"Type mismatch in payload: Expected an array but found an object at series"_s;
        QTest::newRow("null required value") << u"viz_heatmap"_s
            << uR"js({"title":"t","cells":[{"row":"r","column":null,"value":1}]})js"_s
            << u"Visualization failed: The value at cells[0].column is null, but a value is required."_s;
        // Three ways for bins to be wrong: not whole, whole but beyond a 64-bit integer (about
        // 9.2e18), and representable but above the limit of 1000.
        QTest::newRow("fractional bins") << u"viz_histogram"_s << uR"js({"title":"t","values":[1],"bins":10.5})js"_s
            << u"Invalid JSON payload: bins: expected a whole number, found the number 10.5"_s;
        QTest::newRow("bins beyond 64 bits") << u"viz_histogram"_s << uR"js({"title":"t","values":[1],"bins":1e30})js"_s
            << u"Invalid JSON payload: bins: expected a whole number, found the number 1e+30"_s;
        QTest::newRow("a billion bins") << u"viz_histogram"_s << uR"js({"title":"t","values":[1],"bins":1000000000})js"_s
            << u"Invalid JSON payload: bins: expected a whole number of at most 1000 bins, found the number 1000000000"_s;
        // The text is ten characters long, so offset 10 is its end, where the reader still
        // expected a value.
        QTest::newRow("not JSON") << u"viz_scatter_plot"_s << u"{\"title\": "_s
            << u"Invalid JSON payload: The given data was not valid JSON: unterminated object at offset 10."_s;
        // One series more than the limit of 64. The series have no points, so no other limit can
        // be the cause.
        QTest::newRow("too many series") << u"viz_bar_chart"_s
            << u"{\"title\":\"t\",\"series\":["_s + repeated(u"{\"name\":\"s\",\"points\":[]}"_s, 65) + u"]}"_s
            << u"Payload too large at series: 65 series; at most 64 are accepted."_s;
        // Each series stays below 50,000 points by itself. The sum of 60,000 passes the limit
        // inside the second one, which is why the path says series[1].
        QTest::newRow("too many points in all") << u"viz_line_chart"_s
            << u"{\"title\":\"t\",\"series\":[{\"name\":\"a\",\"points\":["_s + repeated(u"{\"x\":\"p\",\"y\":1}"_s, 30000)
                   + u"]},{\"name\":\"b\",\"points\":["_s + repeated(u"{\"x\":\"p\",\"y\":1}"_s, 30000) + u"]}]}"_s
            << u"Payload too large at series[1].points: more than 50000 points in all."_s;
        // Seventy nested arrays would also be a type mismatch at the root. The depth message shows
        // that the nesting is checked before the shape.
        QTest::newRow("nested too deeply") << u"viz_bar_chart"_s << QString(70, u'[') + QString(70, u']')
            << u"Payload too large: the payload nests arrays and objects deeper than 64 levels."_s;
        // The text around the title is 24 bytes (10 before and 14 after), so the total is 2097152
        // + 24 = 2097176. The title is ASCII, one byte per letter.
        QTest::newRow("too many bytes") << u"viz_auto"_s
            << u"{\"title\":\""_s + QString(VizLimits::maxPayloadBytes, u'a') + u"\",\"series\":[]}"_s
            << u"Payload too large: the payload is 2097176 bytes; at most 2097152 are accepted."_s;
        // The value "chart" is not in the list of types and no data key gives a hint, so the
        // answer lists the accepted types for the next attempt.
        QTest::newRow("auto without a shape") << u"viz_auto"_s << uR"js({"type":"chart","title":"t"})js"_s
            << u"viz_auto could not detect a payload shape. Set a top-level `type` field (one of: bar, line, area, pie, "
               "donut, scatter, bubble, histogram, heatmap, mindmap, flowchart, orgchart, tree, timeline, venn, sankey, "
               "network, gantt) or call the specific viz_* tool directly."_s;
        // The series key sits inside a list. Detection looks for an object at the root and does
        // not search deeper.
        QTest::newRow("auto, a list is not a shape") << u"viz_auto"_s << u"[{\"series\":[]}]"_s
            << u"viz_auto could not detect a payload shape. Set a top-level `type` field (one of: bar, line, area, pie, "
               "donut, scatter, bubble, histogram, heatmap, mindmap, flowchart, orgchart, tree, timeline, venn, sankey, "
               "network, gantt) or call the specific viz_* tool directly."_s;
        // The payload looks like a bar chart, but the type asks for a tree, so the complaint is
        // about root. It also shows that the type may be capitalised.
        QTest::newRow("auto: type wins over shape") << u"viz_auto"_s
            << uR"js({"type":"Tree","title":"t","series":[]})js"_s
            << u"Missing required field 'root' in payload. Context: No value associated with key 'root' at the root."_s;
        // The presence of the key selects the chart, not its value. The null is then reported by
        // the decoder with its path, which tells more than a failed detection.
        QTest::newRow("auto: null series still a bar chart") << u"viz_auto"_s << uR"js({"title":"t","series":null})js"_s
            << u"Visualization failed: The value at series is null, but a value is required."_s;

        // Diagrams that decode but cannot be drawn.
        const QString nodes = u"{\"title\":\"t\",\"nodes\":["_s;
        // The first edge joins a node to itself and is accepted, so the message must point at
        // index 1 and at the end that is wrong.
        QTest::newRow("edge to an unknown node") << u"viz_flowchart"_s
            << uR"js({"title":"t","nodes":[{"id":"a","label":"A"}],"edges":[{"from":"a","to":"a"},{"from":"a","to":"zz"}]})js"_s
            << u"Visualization failed: edges[1].to is \"zz\", which is not the id of any node. Add the node or correct "
               "the edge, then call the tool again."_s;
        QTest::newRow("edge from an unknown node") << u"viz_sankey"_s
            << uR"js({"title":"t","nodes":[{"id":"a","label":"A"}],"edges":[{"from":"q","to":"a","weight":2}]})js"_s
            << u"Visualization failed: edges[0].from is \"q\", which is not the id of any node. Add the node or correct "
               "the edge, then call the tool again."_s;
        QStringList many;
        // Ids n0 to n500 make 501 distinct nodes, one above the limit.
        for (int i = 0; i < 501; ++i)
            many.append(u"{\"id\":\"n%1\",\"label\":\"x\"}"_s.arg(i));
        QTest::newRow("too many nodes") << u"viz_network"_s << nodes + many.join(u',') + u"],\"edges\":[]}"_s
            << u"Visualization failed: the network has 501 nodes; at most 500 can be laid out. Group or leave out "
               "nodes, then call the tool again."_s;
        // All 2,001 edges refer to an existing node, so the count alone is at fault.
        QTest::newRow("too many edges") << u"viz_sankey"_s
            << nodes + u"{\"id\":\"a\",\"label\":\"A\"}],\"edges\":["_s
                   + repeated(u"{\"from\":\"a\",\"to\":\"a\"}"_s, 2001) + u"]}"_s
            << u"Visualization failed: the Sankey diagram has 2001 edges; at most 2000 can be laid out. Leave out "
               "edges, then call the tool again."_s;
        QString deep = u"{\"label\":\"leaf\"}"_s;
        // Twenty-five wrappings put the leaf 25 levels below the root, one more than allowed. A
        // wrapping adds an object and an array, so the JSON nests 25 × 2 + 2 = 52 deep. That stays
        // under the reader's 64 and lets the payload reach the check of the diagram.
        for (int level = 0; level < 25; ++level)
            deep = u"{\"label\":\"l\",\"children\":["_s + deep + u"]}"_s;
        QTest::newRow("tree too deep") << u"viz_orgchart"_s << u"{\"root\":"_s + deep + u"}"_s
            << u"Visualization failed: the org chart is more than 24 levels deep below its root, which is as deep as "
               "can be drawn. Fold deep branches into their parents, then call the tool again."_s;
        QString deeper = deep;
        // Forty wrappings nest 40 × 2 + 2 = 82 deep, so the reader refuses the text before any
        // tree is built, with a different message.
        for (int level = 25; level < 40; ++level)
            deeper = u"{\"label\":\"l\",\"children\":["_s + deeper + u"]}"_s;
        QTest::newRow("tree nested past the reader's bound") << u"viz_mindmap"_s << u"{\"root\":"_s + deeper + u"}"_s
            << u"Payload too large: the payload nests arrays and objects deeper than 64 levels."_s;
        // The root counts too: with 2,000 children the tree has 2,001 nodes.
        const QString wide = u"{\"label\":\"r\",\"children\":["_s + repeated(u"{\"label\":\"c\"}"_s, 2000) + u"]}"_s;
        QTest::newRow("tree too large") << u"viz_tree"_s << u"{\"root\":"_s + wide + u"}"_s
            << u"Visualization failed: the tree has more than 2000 nodes, which is as many as can be drawn. Leave out "
               "detail or split it into several diagrams, then call the tool again."_s;
        QTest::newRow("too many events") << u"viz_timeline"_s
            << u"{\"title\":\"t\",\"events\":["_s + repeated(u"{\"date\":\"d\",\"title\":\"e\"}"_s, 501) + u"]}"_s
            << u"Visualization failed: the timeline has 501 events; at most 500 can be drawn. Leave some out or split "
               "the timeline, then call the tool again."_s;
    }
    void badCallsAreNamedExactly()
    {
        QFETCH(QString, tool);
        QFETCH(QString, data);
        QFETCH(QString, content);
        const ToolResultPayload result = run(vizCall(tool, data, u"call_9"_s));
        // The text is compared first, so a failing row shows the message that came instead of a
        // bare flag.
        QCOMPARE(result.content, content);
        QVERIFY(result.isError);
        QVERIFY(!result.cached);
        QCOMPARE(result.toolCallID, u"call_9"_s);
        // A refused call must not leave a file behind.
        QVERIFY(m_organizer->names.isEmpty());
    }

    void theDataArgumentMustBeAString()
    {
        const QString missing = u"Missing or invalid 'data' argument — expected a JSON-encoded string."_s;
        // The cases are no argument, the wrong letter case, values of other types and a default
        // value. The last is a string holding half of a surrogate pair, which cannot be encoded as
        // UTF-8. All are answered alike.
        const QList<ToolValueObject> arguments{
            {},
            {{u"Data"_s, ToolValue::string(kBar)}},
            {{u"data"_s, ToolValue::object({{u"title"_s, ToolValue::string(u"t"_s)}})}},
            {{u"data"_s, ToolValue::array({})}},
            {{u"data"_s, ToolValue::number(3)}},
            {{u"data"_s, ToolValue()}},
            {{u"data"_s, ToolValue::string(QString(QChar(0xD800)))}},
        };
        for (const ToolValueObject& args : arguments) {
            // Checked before the name: an unknown tool without data is a
            // missing-data failure.
            for (const QString& name : {u"viz_bar_chart"_s, u"viz_nothing"_s}) {
                const ToolResultPayload result = run(ToolCall{u"c"_s, name, args});
                QCOMPARE(result.content, missing);
                QVERIFY(result.isError);
            }
        }
    }

    void titlesBecomeFileNames_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("base");
        // A run of spaces and punctuation becomes one underscore, so the dash with its spaces
        // gives a single one. The final "!" leaves none at the end.
        QTest::newRow("punctuation runs") << u"Q3 Sales — by Region!"_s << u"q3_sales_by_region"_s;
        // This row and the next two have no letter or digit to keep, so the second argument of
        // fileBaseName is used.
        QTest::newRow("empty") << QString() << u"bar"_s;
        QTest::newRow("white space") << u" \n\t "_s << u"bar"_s;
        QTest::newRow("only punctuation") << u"!!! — ???"_s << u"bar"_s;
        // Letters and digits of any script are kept and lowercased where a lower case exists; the
        // name is not reduced to ASCII.
        QTest::newRow("any script") << u"Ärger Über 99"_s << u"ärger_über_99"_s;
        QTest::newRow("Greek and Han") << u"Δέλτα 数据 ٣"_s << u"δέλτα_数据_٣"_s;
        // The accent is a separate combining character here, neither a letter nor a digit, so it
        // is dropped. The text is not composed into é first.
        QTest::newRow("decomposed accent") << u"Cafe\u0301"_s << u"cafe"_s;
        QTest::newRow("cut at 40") << QString(50, u'A') << QString(40, u'a');
        // The 39 letters and the underscore for the space fill the 40 places, so the cut falls
        // right after the underscore. Trailing underscores are therefore not removed again after
        // cutting.
        QTest::newRow("cut keeps a trailing _") << QString(39, u'b') + u" tail"_s << QString(39, u'b') + u"_"_s;
        // The single-character Roman numeral counts as a number and has a lower-case form, so it
        // is kept and lowercased.
        QTest::newRow("roman numeral") << u"Chapter Ⅻ"_s << u"chapter_ⅻ"_s;
    }
    void titlesBecomeFileNames()
    {
        QFETCH(QString, title);
        QFETCH(QString, base);
        QCOMPARE(VisualizationTool::fileBaseName(title, u"bar"_s), base);
    }

    void chartsOfOneTitleInOneSecondGetTheirOwnFiles()
    {
        // Three quick calls with one title will mostly get the same digits in their names, so
        // without a counter a later file could take the name of an earlier one.
        for (int i = 0; i < 3; ++i)
            QVERIFY(!run(vizCall(u"viz_pie_chart"_s, kBar)).isError);
        QCOMPARE(m_organizer->names.size(), 3);
        // A set drops duplicates, so a size of 3 proves that the names differ.
        QCOMPARE(QSet<QString>(m_organizer->names.begin(), m_organizer->names.end()).size(), 3);
        // Only a clash adds the counter, which is then "_2", "_3".
        for (const QString& name : std::as_const(m_organizer->names))
            QVERIFY2(QRegularExpression(uR"(q3_sales_by_region_\d+(_[23])?\.png)"_s).match(name).hasMatch(), qPrintable(name));
    }

    void aFailedSaveIsReported()
    {
        // The tool already holds this organizer, so the change affects the next save.
        m_organizer->failing = true;
        const ToolResultPayload result = run(vizCall(u"viz_donut_chart"_s, kBar));
        QVERIFY(result.isError);
        // The exception from staging becomes an error result with its message behind a fixed
        // prefix; it does not escape from execute.
        QCOMPARE(result.content, u"Failed to save visualization: Could not stage file: disk full"_s);
    }

    void drawingLeavesTheGuiThreadFree_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("data");
        // A chart of 50,000 points takes a while to draw, a network of 500
        // nodes to lay out; meanwhile the event loop goes on.
        QTest::newRow("50,000 points") << u"viz_scatter_plot"_s
            << u"{\"title\":\"big\",\"points\":["_s + repeated(u"{\"x\":1.5,\"y\":2,\"category\":\"c\"}"_s, 50000)
                   + u"]}"_s;
        QStringList nodes;
        QStringList edges;
        // Exactly 500 nodes, the most that are accepted. The targets (i * 7 + 1) % 500 stay within
        // the existing ids, so 499 leads to 494. As 7 and 500 share no factor, each node receives
        // one edge.
        for (int i = 0; i < 500; ++i) {
            nodes.append(u"{\"id\":\"n%1\",\"label\":\"n%1\"}"_s.arg(i));
            edges.append(u"{\"from\":\"n%1\",\"to\":\"n%2\"}"_s.arg(i).arg((i * 7 + 1) % 500));
        }
        QTest::newRow("500-node network") << u"viz_network"_s
            << u"{\"title\":\"big\",\"nodes\":["_s + nodes.join(u',') + u"],\"edges\":["_s + edges.join(u',') + u"]}"_s;
    }
    void drawingLeavesTheGuiThreadFree()
    {
        QFETCH(QString, tool);
        QFETCH(QString, data);
        bool tick = false;
        bool tickBeforeEnd = false;
        // A timer of 0 ms fires as soon as the event loop runs. It is queued before the call, so
        // it can fire during the drawing if the thread is free.
        QTimer::singleShot(0, this, [&] { tick = true; });
        // QCoro tasks start at once, so any work done on this thread before the first suspension
        // holds up the timer.
        QCoro::Task<ToolResultPayload> task = m_tool->execute(vizCall(tool, data), CancelToken());
        // The lambda captures nothing and takes pointers as parameters, which are copied into the
        // coroutine's frame. Captures would live in the temporary lambda object and dangle after
        // the first suspension.
        QCoro::Task<ToolResultPayload> watched = [](QCoro::Task<ToolResultPayload> t, bool* ticked, bool* before)
            -> QCoro::Task<ToolResultPayload> {
            ToolResultPayload result = co_await t;
            *before = *ticked;
            co_return result;
        }(std::move(task), &tick, &tickBeforeEnd);
        const ToolResultPayload result = awaitTask(std::move(watched));
        QVERIFY2(!result.isError, qPrintable(result.content));
        // If the drawing blocked this thread, the timer could not have fired by the time the
        // result arrived, and this would be false.
        QVERIFY(tickBeforeEnd);
    }

    // A line chart at the point limit stalled the tool past its minute: it
    // is drawn and saved well inside it, and the dense line still covers
    // every value it swings through.
    void aLineChartAtThePointLimitIsSaved()
    {
        // The tool's own time limit.
        ToolResultPayload result;
        // Turns an exception from the wait into a test failure that shows its message, instead of
        // letting it escape from the slot.
        try {
            result = awaitTask(m_tool->execute(vizCall(u"viz_line_chart"_s, zigzagLine(50000)), CancelToken()), 60000);
        } catch (const std::exception& error) {
            QFAIL(error.what());
        }
        QVERIFY2(!result.isError, qPrintable(result.content));
        QCOMPARE(m_organizer->names.size(), 1);
        QVERIFY(result.content.startsWith(u"/root/Workspace/Charts/readings_"_s));
        const QImage png = QImage::fromData(m_organizer->data.value(0), "png").convertToFormat(QImage::Format_RGB32);
        QCOMPARE(png.size(), QSize(1920, 1280));
        // Down the middle of the plot, the line fills the whole swing.
        int inked = 0;
        // Samples 700 rows in the middle column of the picture. White sums to 765 over the three
        // channels and a sum below 600 counts as ink, so faint grid lines may stay out. More than
        // 650 inked rows leave little room for gaps.
        for (int y = 300; y < 1000; ++y)
            inked += qRed(png.pixel(960, y)) + qGreen(png.pixel(960, y)) + qBlue(png.pixel(960, y)) < 600 ? 1 : 0;
        QVERIFY2(inked > 650, qPrintable(QString::number(inked)));
    }

    // The view that draws both the saved PNG and the chat's card asks for a
    // few points per pixel column of a dense line, not one per point; a
    // sparse line keeps every point and symbol.
    void aDenseLineIsDrawnPerPixelColumn()
    {
        // The view paints in logical units of 960×640 while the painter is scaled to the device,
        // as for a real image. The device is returned by pointer because a paint device cannot be
        // copied, and painting ends first so that the counts are final.
        const auto paintLine = [](int count, double scale) {
            VizLineChartView view(decodeVizPayload<VizChartData>(zigzagLine(count).toUtf8()));
            auto device = std::make_unique<CountingDevice>(QSize(int(960 * scale), int(640 * scale)));
            QPainter painter(device.get());
            painter.scale(scale, scale);
            view.paint(painter, QSizeF(960, 640));
            painter.end();
            return device;
        };
        const auto dense = paintLine(50000, 2);
        // At scale 2 the device is 1,920 pixels wide. Four points per column allow 7,680, far
        // below the 50,000 in the data.
        QVERIFY2(dense->engine.polylinePoints <= 4 * 1920, qPrintable(QString::number(dense->engine.polylinePoints)));
        // The lower bound asks for about two points, the lowest and the highest, in a thousand
        // columns. Fewer would mean that parts of the swing are lost or that the line is not drawn
        // as a polyline.
        QVERIFY2(dense->engine.polylinePoints >= 2 * 1000, qPrintable(QString::number(dense->engine.polylinePoints)));
        // One symbol per point would already give 50,000 shapes or images, so this shows that a
        // dense line does without them.
        QVERIFY2(dense->engine.shapes + dense->engine.images < 20000,
                 qPrintable(QString::number(dense->engine.shapes + dense->engine.images)));
        // The card of a narrow chat: fewer columns, fewer points.
        const auto narrow = paintLine(50000, 0.5);
        // At scale 0.5 the device is 480 pixels wide, so the limit falls to 1,920 points. The
        // reduction must follow device pixels, not the logical width, which is the same in both
        // calls.
        QVERIFY2(narrow->engine.polylinePoints <= 4 * 480, qPrintable(QString::number(narrow->engine.polylinePoints)));

        const auto sparse = paintLine(40, 2);
        // Forty points are far fewer than the columns, so nothing may be merged and the count has
        // to match exactly.
        QCOMPARE(sparse->engine.polylinePoints, 40);
        QVERIFY(sparse->engine.shapes >= 40);
    }

    void recordsKeepAbsentApartAndRoundTrip()
    {
        const TreePayload tree = decodeVizPayload<TreePayload>(
            uR"js({"root":{"label":"r","children":[{"label":"a","children":[]},{"label":"b"}]}})js"_s.toUtf8());
        // An absent title stays absent and does not turn into an empty string. The same holds for
        // children: an empty list and no list are different values, and the comparison of the two
        // nodes must see that.
        QVERIFY(!tree.title);
        QVERIFY(tree.root.children->at(0).children->isEmpty());
        QVERIFY(!tree.root.children->at(1).children);
        QVERIFY(!(tree.root.children->at(0) == tree.root.children->at(1)));
        // An unknown key is ignored, and the dates are kept as plain text, even "x". Reading the
        // payload does not judge them.
        const QByteArray gantt = uR"js({"title":"S","extra":1,"tasks":[{"name":"D","start":"2026/04/01","end":"x",
            "dependencies":["A"],"colorHex":""}]})js"_s.toUtf8();
        const VizGanttData decoded = decodeVizPayload<VizGanttData>(gantt);
        QCOMPARE(decoded.tasks.at(0).colorHex, std::optional<QString>(QString()));
        // Writing and reading again must give an equal record, so no field may be lost or change
        // its meaning in toJson.
        QCOMPARE(decodeVizPayload<VizGanttData>(QJsonDocument(decoded.toJson()).toJson()), decoded);
        const VizHistogramData histogram =
            decodeVizPayload<VizHistogramData>(uR"js({"title":"h","values":[1,2],"bins":10})js"_s.toUtf8());
        QCOMPARE(histogram.bins, std::optional<qint64>(10));
        QCOMPARE(decodeVizPayload<VizHistogramData>(QJsonDocument(histogram.toJson()).toJson()), histogram);
        const VizChartData chart = decodeVizPayload<VizChartData>(kBar.toUtf8());
        QCOMPARE(decodeVizPayload<VizChartData>(QJsonDocument(chart.toJson()).toJson()), chart);
        // The style is compared exactly: "Stacked" with a capital letter is not taken for stacked
        // bars.
        const VizChartData capitalised{u"t"_s, {}, {}, {}, u"Stacked"_s};
        QVERIFY(!capitalised.isStacked());
    }

    void histogramBins_data()
    {
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<int>("bins");  // -1: absent
        QTest::addColumn<QString>("labels");
        QTest::addColumn<QList<qint64>>("counts");
        // The range from 1 to 5 in ten bins gives a width of 0.4. The value 3 lies on an edge and
        // goes to the upper bin, 3-3.4, while the largest value, 5, is kept in the last bin
        // instead of opening an eleventh.
        QTest::newRow("ten by default") << QList<double>{1, 2, 3, 4, 5} << -1
            << u"1-1.4;1.4-1.8;1.8-2.2;2.2-2.6;2.6-3;3-3.4;3.4-3.8;3.8-4.2;4.2-4.6;4.6-5"_s
            << QList<qint64>{1, 0, 1, 0, 0, 1, 0, 1, 0, 1};
        QTest::newRow("two") << QList<double>{0, 10} << 2 << u"0-5;5-10"_s << QList<qint64>{1, 1};
        // A count of 0 is raised to 1, which avoids dividing the range by zero.
        QTest::newRow("zero means one") << QList<double>{1, 2, 3, 4, 5} << 0 << u"1-5"_s << QList<qint64>{5};
        // When all values are equal the range has no width. One bin then takes them all, labelled
        // with the value itself, however many bins were asked for.
        QTest::newRow("all equal") << QList<double>{7, 7, 7} << 4 << u"7"_s << QList<qint64>{3};
        QTest::newRow("equal fractions") << QList<double>{2.5, 2.5} << 3 << u"2.5"_s << QList<qint64>{2};
        // The separator is also a minus sign, so negative bounds give labels such as "-5--2.5".
        QTest::newRow("negative bounds") << QList<double>{-5, 0} << 2 << u"-5--2.5;-2.5-0"_s << QList<qint64>{1, 1};
        // The width of 0.002 vanishes in rounding, so labels repeat. Bins have to be told apart by
        // position, not by label, or their counts would be merged.
        QTest::newRow("labels that coincide") << QList<double>{0, 0.01, 0.02} << -1
            << u"0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0;0.0-0.0"_s
            << QList<qint64>{1, 0, 0, 0, 0, 1, 0, 0, 0, 1};
        QTest::newRow("no values") << QList<double>{} << 5 << QString() << QList<qint64>{};
        // The difference of the two values would be 2e308, beyond the largest double, so the width
        // cannot be found by a plain subtraction.
        QTest::newRow("extremes stay finite") << QList<double>{-1e308, 1e308} << 2 << u"-1e+308-0;0-1e+308"_s
            << QList<qint64>{1, 1};
    }
    void histogramBins()
    {
        QFETCH(QList<double>, values);
        QFETCH(int, bins);
        QFETCH(QString, labels);
        QFETCH(QList<qint64>, counts);
        QStringList gotLabels;
        QList<qint64> gotCounts;
        for (const VizHistogramView::Bin& bin :
             VizHistogramView::computeBins(values, bins < 0 ? std::nullopt : std::optional<qint64>(bins))) {
            gotLabels.append(bin.label);
            gotCounts.append(bin.count);
        }
        QCOMPARE(gotLabels.join(u';'), labels);
        QCOMPARE(gotCounts, counts);
    }

    void paletteColours()
    {
        const QList<QColor>& categorical = VizPalette::categorical();
        QCOMPARE(categorical.size(), 10);
        QCOMPARE(categorical.at(0), QColor(0xF5, 0x9E, 0x0B));
        QCOMPARE(VizPalette::heatmap().size(), 7);
        // A given colour wins over the index: the index is 0, but the result is the entry at 3,
        // whose value is the same.
        QCOMPARE(VizPalette::color(u"#EF4444"_s, 0), categorical.at(3));
        QCOMPARE(VizPalette::color(u"##EF4444##"_s, 0), categorical.at(3));
        // Without a colour the index wraps around the ten entries, so 23 gives entry 3. An empty
        // string counts as no colour, and 10 wraps to entry 0.
        QCOMPARE(VizPalette::color(std::nullopt, 23), categorical.at(3));
        QCOMPARE(VizPalette::color(QString(), 10), categorical.at(0));
        // Text that is not empty is read as a hexadecimal number even if it has no digits; the
        // result is 0, which is black.
        QCOMPARE(VizPalette::color(u"  "_s, 1), QColor(Qt::black));
        // Short forms are not widened: FFF is read as 0x000FFF, so red is 0, green 15 and blue
        // 255.
        QCOMPARE(VizPalette::color(u"#FFF"_s, 1), QColor(0, 15, 255));
        // Reading stops at the first character that is not hexadecimal. What remains is 0x12 = 18,
        // which lands in blue.
        QCOMPARE(VizPalette::color(u"#12ZZ34"_s, 1), QColor(0, 0, 18));
        QCOMPARE(VizPalette::heatmapColor(0), VizPalette::heatmap().first());
        QCOMPARE(VizPalette::heatmapColor(1), VizPalette::heatmap().last());
        // Seven colours leave six steps, so 0.5 falls exactly on index 3 and needs no blending.
        QCOMPARE(VizPalette::heatmapColor(0.5), VizPalette::heatmap().at(3));
    }
};

TOVIMBLE_TEST(VizToolTest)
#include "VizToolTest.moc"
