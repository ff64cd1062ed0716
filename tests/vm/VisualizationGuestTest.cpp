/*
 * Runs the bar chart tool twice against the booted guest with the same data and title, then
 * fetches both PNGs back to the host. The tool's answer is the link between the two halves: its
 * first line is the guest path, which is checked for form, collected and later handed to the
 * bridge for download. The guest is shared with other test classes, so charts from earlier runs
 * may be there, and the test relies on the returned paths alone.
 */
#include "AwaitTask.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "viz/VisualizationTool.h"
#include "vm/bridge/LinuxBridge.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// A chart tool's PNG lands in the guest's Charts folder through the real
// organizer, whole and readable.
class VisualizationGuestTest : public QObject {
    Q_OBJECT

private slots:
    void theChartLandsInTheChartsFolder()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        QTemporaryDir settingsDir;
        KeychainHelper keychain(u"com.tovimble.app.test.visualization"_s);
        TovimbleSettingsStore settings(settingsDir.path(), keychain);
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings);
        auto tool = std::make_shared<VisualizationTool>(organizer);

        const QString payload = uR"js({"title":"Sales by Region","series":[{"name":"Q1","points":[
            {"x":"North","y":1200},{"x":"South","y":950}]}]})js"_s;
        QStringList paths;
        for (int i = 0; i < 2; ++i) {
            const ToolCall call{u"call_g"_s, u"viz_bar_chart"_s, ToolValueObject{{u"data"_s, ToolValue::string(payload)}}};
            const ToolResultPayload result = awaitTask(tool->execute(call, CancelToken()), kGuestBootLimitMs);
            QVERIFY2(!result.isError, qPrintable(result.content));
            const QStringList lines = result.content.split(u'\n');
            // The answer is the path, a line break and the summary. QCOMPARE leaves the test on a
            // mismatch, so at(0) and at(1) below stay in range.
            QCOMPARE(lines.size(), 2);
            // The optional _2 covers a second run that gets the same digits as the first; with
            // different digits neither name needs it.
            QVERIFY2(QRegularExpression(uR"(/root/Workspace/Charts/sales_by_region_\d+(_2)?\.png)"_s)
                         .match(lines.at(0)).hasMatch(), qPrintable(lines.at(0)));
            QVERIFY2(QRegularExpression(uR"(Visualization saved \(1920×1280 PNG, \d+ KB\)\.)"_s).match(lines.at(1)).hasMatch(),
                     qPrintable(lines.at(1)));
            paths.append(lines.at(0));
        }
        // The same title twice, most often in the same second: two files.
        QVERIFY(paths.at(0) != paths.at(1));

        for (const QString& path : std::as_const(paths)) {
            const QString copy = awaitTask(guest->bridge().downloadFile(path), kGuestBootLimitMs);
            QFile file(copy);
            QVERIFY(file.open(QIODevice::ReadOnly));
            // Bytes that do not decode as PNG give a null image of size 0×0, so the size check
            // also proves that the file arrived readable.
            const QImage image = QImage::fromData(file.readAll(), "png");
            QCOMPARE(image.size(), QSize(1920, 1280));
            file.remove();
        }
    }
};

TOVIMBLE_TEST(VisualizationGuestTest)
#include "VisualizationGuestTest.moc"
