/*
 * Draws chart and diagram kinds from fixed JSON payloads, compares the PNGs with stored images,
 * and checks repeatability, size limits and the blank canvas. The payload, frame and path helpers
 * all take a VizKind, so the drawing and the stored file of one kind stay in step. Data runs from
 * payload bytes through the kind's build function to a view, and from the view through
 * VisualizationRenderer to PNG bytes. With TOVIMBLE_UPDATE_GOLDEN set, the comparison slot writes
 * the stored image instead of reading it, so that run checks just signature, size and opacity.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VizTestSupport.h"

#include "viz/VisualizationRenderer.h"
#include "viz/VizKinds.h"
#include "viz/VizText.h"
#include "viz/charts/VizChartCard.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// One fixed payload per chart and diagram kind. Regenerate the stored images with
// TOVIMBLE_UPDATE_GOLDEN=1 after a deliberate change of the drawing, and
// look at them before committing.
QString goldenPayload(VizKind kind)
{
    // Kinds grouped on one case are given the same text, so the images of bar, line and area
    // differ through the drawing and not through the data.
    switch (kind) {
    case VizKind::bar:
    case VizKind::line:
    case VizKind::area:
        // The series do not line up: Q3 lacks South and East and adds Central, which makes five x
        // values in all, with gaps. South in Q2 is -120, so the value axis has to reach below
        // zero.
        return uR"js({"title":"Quarterly Revenue","xLabel":"Region","yLabel":"Revenue (USD)","series":[
            {"name":"Q1","points":[{"x":"North","y":1200},{"x":"South","y":950},{"x":"East","y":700},{"x":"West","y":1430}]},
            {"name":"Q2","points":[{"x":"North","y":1350},{"x":"South","y":-120},{"x":"East","y":880},{"x":"West","y":1210}]},
            {"name":"Q3","points":[{"x":"North","y":990},{"x":"Central","y":400},{"x":"West","y":1500}]}]})js"_s;
    case VizKind::pie:
    case VizKind::donut:
        // The title holds letters outside ASCII, which must survive the conversion to UTF-8. The
        // second series repeats iOS (60, then 8) and adds Linux, so the image also fixes how
        // several series end up in one pie.
        return uR"js({"title":"Market Share — Ärger über 99","series":[{"name":"share","points":[
            {"x":"iOS","y":60},{"x":"Android","y":35},{"x":"Other","y":5}]},
            {"name":"more","points":[{"x":"Linux","y":12},{"x":"iOS","y":8}]}]})js"_s;
    case VizKind::scatter:
    case VizKind::bubble:
        // One point has no category, one has no size and one has a negative size of -4, next to
        // ordinary sizes from 3 to 120. Both kinds have to draw them without failing.
        return uR"js({"title":"Height vs Weight","xLabel":"Height (cm)","yLabel":"Weight (kg)","points":[
            {"x":170,"y":65,"category":"A","size":30},{"x":180,"y":80,"category":"B","size":120},
            {"x":165,"y":58,"size":3},{"x":175,"y":72,"category":"A","size":60},
            {"x":190,"y":95,"category":"C"},{"x":158,"y":51,"category":"B","size":-4}]})js"_s;
    case VizKind::histogram:
        // Fourteen values from 12 to 90 in 8 bins, so a bin is 78 / 8 = 9.75 wide.
        return uR"js({"title":"Response Times","xLabel":"ms","values":[23,45,67,12,34,56,78,90,23,45,51,52,49,47],"bins":8})js"_s;
    case VizKind::heatmap:
        // Three rows by three columns would need nine cells, but eight are given: Tue at 10 is
        // absent, so the image fixes how a hole in the grid looks.
        return uR"js({"title":"Daily Activity","xLabel":"Hour","yLabel":"Day","cells":[
            {"row":"Mon","column":"09","value":5},{"row":"Mon","column":"10","value":9},{"row":"Mon","column":"11","value":2},
            {"row":"Tue","column":"09","value":1},{"row":"Tue","column":"11","value":7},
            {"row":"Wed","column":"09","value":3},{"row":"Wed","column":"10","value":12},{"row":"Wed","column":"11","value":6}]})js"_s;
    case VizKind::mindmap:
    case VizKind::orgchart:
    case VizKind::tree:
        // The branches are uneven: Q3 is a leaf while iOS lies three levels below the root. Notes
        // occur filled, empty and absent, and one label is too long for a small box.
        return uR"js({"title":"Roadmap 2026","root":{"label":"2026","note":"plan","children":[
            {"label":"Q1","note":"","children":[{"label":"Auth"},{"label":"Billing","note":"Stripe"},
                {"label":"A rather long label that has to wrap or be cut"}]},
            {"label":"Q2","colorHex":"#111827","children":[{"label":"Mobile","children":[{"label":"iOS"},{"label":"Android"}]}]},
            {"label":"Q3"},{"label":"Q4","children":[{"label":"Launch"}]}]}})js"_s;
    case VizKind::flowchart:
    case VizKind::sankey:
        // The edges ops to sal, sal to review and review to ops close a cycle, so a layout that
        // ranks nodes by following edges must still end. The edge from rnd to cloud has no weight.
        return uR"js({"title":"Budget","nodes":[{"id":"rev","label":"Revenue","category":"in"},
            {"id":"grants","label":"Grants","category":"in"},{"id":"ops","label":"Operations"},
            {"id":"rnd","label":"Research & Development"},{"id":"sal","label":"Salaries","category":"cost"},
            {"id":"cloud","label":"Cloud","category":"cost","colorHex":"#111827"},{"id":"review","label":"Review"}],
            "edges":[{"from":"rev","to":"ops","weight":400},{"from":"rev","to":"rnd","weight":300},
            {"from":"grants","to":"rnd","weight":100},{"from":"ops","to":"sal","weight":250},
            {"from":"ops","to":"cloud","weight":150},{"from":"rnd","to":"sal","weight":320},
            {"from":"rnd","to":"cloud"},{"from":"sal","to":"review","weight":50},{"from":"review","to":"ops","weight":20}]})js"_s;
    case VizKind::network:
        // Gus has one edge, to itself, and is therefore cut off from the rest. Ben, Cai and Eli
        // form a cycle.
        return uR"js({"title":"Who works with whom","nodes":[{"id":"ana","label":"Ana","category":"design"},
            {"id":"ben","label":"Ben","category":"eng"},{"id":"cai","label":"Cai","category":"eng"},
            {"id":"dee","label":"Dee","category":"sales"},{"id":"eli","label":"Eli","category":"eng"},
            {"id":"fay","label":"Fay","category":"design"},{"id":"gus","label":"Gus"},
            {"id":"hal","label":"Hal","category":"sales","colorHex":"#111827"},{"id":"ivy","label":"Ivy","category":"eng"}],
            "edges":[{"from":"ana","to":"ben"},{"from":"ana","to":"fay"},{"from":"ben","to":"cai"},{"from":"cai","to":"eli"},
            {"from":"eli","to":"ben"},{"from":"dee","to":"hal"},{"from":"dee","to":"ana"},{"from":"gus","to":"gus"},
            {"from":"ivy","to":"eli"},{"from":"fay","to":"ivy"}]})js"_s;
    case VizKind::timeline:
        // The events are out of date order: the third one, Beta, is the earliest. One description
        // is empty and the last one is absent.
        return uR"js({"title":"Releases","events":[{"date":"2025-06-01","title":"v1.5","description":"Offline mode and a new editor that is faster"},
            {"date":"2025-01-15","title":"v1.0","description":"Launch"},{"date":"2024-11-02","title":"Beta","colorHex":"#111827"},
            {"date":"2025-09-30","title":"A title too long for its card","description":""},{"date":"2026-02-14","title":"v2.0"}]})js"_s;
    case VizKind::venn:
        // The first list has six items, the third has none, and a fourth set follows, so the image
        // fixes the handling of long, empty and surplus sets.
        return uR"js({"title":"Skills","sets":[{"label":"Frontend","items":["React","CSS","Vue","Svelte","Angular","Ember"]},
            {"label":"Backend","items":["Go","SQL"]},{"label":"Ops","items":[]},{"label":"Ignored","items":["x"]}],
            "intersection":["TypeScript","Testing","Git","Docs","Care"]})js"_s;
    case VizKind::gantt:
        // One start date uses slashes and one task ends three days before it starts. The
        // comparison still demands a PNG, so neither may make the whole drawing fail. Dependencies
        // refer to tasks by name.
        return uR"js({"title":"Sprint","tasks":[{"name":"Design","start":"2026-01-05","end":"2026-01-12"},
            {"name":"Build","start":"2026-01-12","end":"2026-02-02","dependencies":["Design"]},
            {"name":"Unreadable","start":"2026/01/05","end":"2026-01-09"},
            {"name":"Test with a very long task name indeed","start":"2026-01-26","end":"2026-02-09","colorHex":"#111827"},
            {"name":"Backwards","start":"2026-02-06","end":"2026-02-03"},{"name":"Ship","start":"2026-02-09","end":"2026-02-13"}]})js"_s;
    }
    // Reached by a value without a case above. It becomes an empty byte array, which is not a JSON
    // document.
    return QString();
}

QSizeF goldenFrame(VizKind kind)
{
    // Sizes in logical units; renderGolden draws at scale 2, giving 2200×1400 pixels for a diagram
    // and 1920×1280 for a chart. The heatmap's size must stay equal to the tool's own, because the
    // tool's bytes are compared with these further down.
    return vizKindInfo(kind).isDiagram ? QSizeF(1100, 700) : QSizeF(960, 640);
}

QString goldenPath(VizKind kind)
{
    // The directory is a macro that must expand to a string literal, as QStringLiteral accepts
    // nothing else. The file is named after the kind, so renaming a kind also means renaming its
    // stored image.
    return QStringLiteral(TOVIMBLE_VIZ_GOLDEN) + u"/"_s + vizKindInfo(kind).name + u".png"_s;
}

QByteArray renderGolden(VizKind kind)
{
    const QSizeF frame = goldenFrame(kind);
    // Kept in a local variable because the renderer reads the view through built.view, which has
    // to live until the drawing is done.
    VizBuiltView built = vizKindInfo(kind).build(goldenPayload(kind).toUtf8(), frame);
    // A render without a value becomes an empty array. The caller's signature check then fails, so
    // a failed drawing cannot pass for an image.
    return VisualizationRenderer::render(*built.view, frame.width(), frame.height(), 2).value_or(QByteArray());
}

} // namespace

// Each chart and diagram kind drawn from a fixed payload and compared with its stored
// image; the drawing is the same byte for byte from one run to the next.
class VizGoldenTest : public QObject {
    Q_OBJECT

private slots:
    void chartsMatchTheirStoredImages_data()
    {
        QTest::addColumn<int>("kind");
        // The kind travels through the table as an int and is cast back in the test. newRow reads
        // a plain char pointer, so the name has to end in a null character.
        for (const VizKindInfo& info : allVizKinds())
            QTest::newRow(info.name.data()) << int(info.kind);
    }
    void chartsMatchTheirStoredImages()
    {
        QFETCH(int, kind);
        const QByteArray png = renderGolden(VizKind(kind));
        // Checked first, so that a failed render shows up here and not as a puzzling size
        // mismatch. The escape \x89 ends before the P because P is not a hexadecimal digit.
        QVERIFY(png.startsWith("\x89PNG"));
        const QImage drawn = QImage::fromData(png, "png");
        QCOMPARE(drawn.size(), (goldenFrame(VizKind(kind)) * 2).toSize());
        QVERIFY(!drawn.hasAlphaChannel());

        // Placed after the checks of signature, size and opacity, so a drawing that fails those
        // does not replace a stored image. The early return skips the comparison, which would
        // otherwise read back what was just written.
        if (qEnvironmentVariableIsSet("TOVIMBLE_UPDATE_GOLDEN")) {
            QFile file(goldenPath(VizKind(kind)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(png);
            return;
        }
        // A file that is absent or unreadable gives a null image; the check below then prints its
        // path.
        const QImage stored(goldenPath(VizKind(kind)));
        QVERIFY2(!stored.isNull(), qPrintable(goldenPath(VizKind(kind))));
        // Small differences of anti-aliasing between library versions pass;
        // a moved bar, label or colour does not.
        const double share = differingPixelShare(drawn, stored, 24);
        // For a chart of 1920×1280 = 2,457,600 pixels the limit is 4,915 differing pixels, for a
        // diagram of 3,080,000 it is 6,159. A stored image of another size counts as a share of 1
        // and fails.
        QVERIFY2(share < 0.002, qPrintable(u"%1% of pixels differ"_s.arg(share * 100)));
    }

    void theSamePayloadGivesTheSameBytes()
    {
        // Both arguments build and render from scratch, so any state or randomness carried between
        // two drawings would show as differing bytes.
        for (const VizKindInfo& info : allVizKinds())
            QCOMPARE(renderGolden(info.kind), renderGolden(info.kind));
        // Through the tool too: decoded, drawn and saved twice.
        auto organizer = std::make_shared<ChartStagingOrganizer>();
        // One tool serves both runs, so anything it kept from the first run could show in the
        // second.
        auto tool = std::make_shared<VisualizationTool>(organizer);
        for (int run = 0; run < 2; ++run) {
            const ToolResultPayload result =
                awaitTask(tool->execute(vizCall(u"viz_heatmap"_s, goldenPayload(VizKind::heatmap)), CancelToken()));
            QVERIFY2(!result.isError, qPrintable(result.content));
        }
        // The count comes first because at() must not be called beyond the end of the list.
        QCOMPARE(organizer->data.size(), 2);
        QCOMPARE(organizer->data.at(0), organizer->data.at(1));
        // Ties the tool to the renderer: its decoding, frame and scale must give the same bytes as
        // the direct path of renderGolden.
        QCOMPARE(organizer->data.at(0), renderGolden(VizKind::heatmap));
    }

    // At the limits: a pie of 300 slices keeps its pie (the legend ends in
    // "+N more"), an area of 50,000 points is filled, a payload with no
    // values says "No data", and values near ±1e308 are refused, not drawn
    // as a flat line.
    void chartsAtTheirLimitsStillDraw()
    {
        // Scale 1 makes one pixel one logical unit, so the pixel coordinates used below are also
        // positions in the 960×640 frame.
        const auto drawn = [](VizKind kind, const QString& payload) {
            VizBuiltView built = vizKindInfo(kind).build(payload.toUtf8(), QSizeF(960, 640));
            return VisualizationRenderer::image(*built.view, 960, 640, 1).convertToFormat(QImage::Format_RGB32);
        };
        // The share of the picture in a colour (not white, black or grey).
        const auto colouredShare = [](const QImage& image) {
            qint64 coloured = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    // Saturation and value run from 0 to 255. White and the greys have saturation
                    // 0 and black has value 0, so text, axes and background are left out; a strong
                    // amber such as (245, 158, 11) has saturation 243 and counts.
                    const QColor c(image.pixel(x, y));
                    coloured += c.hsvSaturation() > 60 && c.value() > 60 ? 1 : 0;
                }
            }
            return double(coloured) / double(image.width() * image.height());
        };
        QStringList slices;
        // The values cycle from 1 to 7 and add up to 1,197, so the thinnest slices span about 0.3
        // degrees.
        for (int i = 0; i < 300; ++i)
            slices.append(u"{\"x\":\"Category %1\",\"y\":%2}"_s.arg(i).arg(1 + i % 7));
        const QString pie = u"{\"title\":\"Many\",\"series\":[{\"name\":\"s\",\"points\":["_s + slices.join(u',')
            + u"]}]}"_s;
        // A share of 0.15 is about 92,000 of the 614,400 pixels, too many for small legend
        // swatches alone.
        QVERIFY2(colouredShare(drawn(VizKind::pie, pie)) > 0.15, "the legend hid the pie");
        VizText measure;
        QList<VizChartCard::LegendEntry> entries;
        for (int i = 0; i < 300; ++i)
            entries.append(VizChartCard::LegendEntry{u"Category %1"_s.arg(i), Qt::red});
        const QList<VizChartCard::LegendEntry> shown = VizChartCard::shownLegendEntries(measure, entries, 900);
        QVERIFY(shown.size() < 100);
        // The last entry stands for all that were left out. With 40 entries shown, 39 are real and
        // the label has to read "+261 more".
        QCOMPARE(shown.last().label, u"+%1 more"_s.arg(300 - (shown.size() - 1)));

        QStringList points;
        // The values stay between 50 and 99, well above zero, so a filled area covers a large part
        // of the plot and a bare outline does not.
        for (int i = 0; i < 50000; ++i)
            points.append(u"{\"x\":\"%1\",\"y\":%2}"_s.arg(i).arg(50 + (i * 37) % 50));
        const QString area = u"{\"title\":\"Readings\",\"series\":[{\"name\":\"s\",\"points\":["_s
            + points.join(u',') + u"]}]}"_s;
        QVERIFY2(colouredShare(drawn(VizKind::area, area)) > 0.2, "the area is not filled");

        // "No data" in the middle of the plot, in grey.
        const auto greyInTheMiddle = [](const QImage& image) {
            // Looks at a rectangle of 300×150 pixels around the middle. Dark, unsaturated pixels
            // count, which includes black as well as grey.
            int grey = 0;
            for (int y = 250; y < 400; ++y) {
                for (int x = 330; x < 630; ++x) {
                    const QColor c(image.pixel(x, y));
                    grey += c.value() < 200 && c.hsvSaturation() < 40 ? 1 : 0;
                }
            }
            return grey;
        };
        // Two kinds of emptiness are covered: no series at all here, and a series without points
        // below.
        QVERIFY(greyInTheMiddle(drawn(VizKind::bar, u"{\"title\":\"Empty\",\"series\":[]}"_s)) > 40);
        QVERIFY(greyInTheMiddle(drawn(VizKind::pie, u"{\"title\":\"Empty\",\"series\":[{\"name\":\"s\",\"points\":[]}]}"_s))
                > 40);
        // The counter-check: a chart with data stays at or below the same threshold, so the two
        // results above come from the message and not from axes or grid lines.
        QCOMPARE(greyInTheMiddle(drawn(VizKind::bar, goldenPayload(VizKind::bar))) > 40, false);

        // Both numbers are finite doubles, since the largest is about 1.8e308. They therefore pass
        // as JSON numbers and have to be refused by a separate check of their size.
        for (const QString& huge : {u"1e308"_s, u"-1.7e308"_s}) {
            const QString payload = u"{\"title\":\"Huge\",\"series\":[{\"name\":\"s\",\"points\":[{\"x\":\"a\",\"y\":1},"
                                    u"{\"x\":\"b\",\"y\":"_s + huge + u"}]}]}"_s;
            // A new organizer for each value, so the check for no staged file covers this call
            // alone.
            auto organizer = std::make_shared<ChartStagingOrganizer>();
            auto tool = std::make_shared<VisualizationTool>(organizer);
            const ToolResultPayload result =
                awaitTask(tool->execute(vizCall(u"viz_line_chart"_s, payload), CancelToken()));
            QVERIFY2(result.isError && result.content.contains(u"too large to draw"_s), qPrintable(result.content));
            // The error has to lead to the offending number: the second point of the first series.
            QVERIFY(result.content.contains(u"series[0].points[1].y"_s));
            QVERIFY(organizer->names.isEmpty());
        }
    }

    void aViewThatDrawsNothingIsWhiteAndFullSize()
    {
        struct Blank : VizView {
            // With an empty paint, whatever the image shows comes from the renderer, so this fixes
            // that the renderer supplies the white background.
            void paint(QPainter&, const QSizeF&) const override {}
        };
        const QImage diagram = QImage::fromData(VisualizationRenderer::render(Blank(), 1100, 700, 2).value(), "png");
        QCOMPARE(diagram.size(), QSize(2200, 1400));
        QImage white(diagram.size(), QImage::Format_RGB32);
        white.fill(Qt::white);
        // Images of different formats do not compare equal, so the drawn one is first brought to
        // the format of the white one.
        QCOMPARE(diagram.convertToFormat(QImage::Format_RGB32), white);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so the .moc include below must stay; without it
// the meta-object code is absent and linking fails.
TOVIMBLE_TEST(VizGoldenTest)
#include "VizGoldenTest.moc"
