#include "MessageRowProperties.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "viz/VisualizationRenderer.h"
#include "viz/VizKinds.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QTest>

#include "chat/VizChartItem.h"

using namespace Qt::StringLiterals;

namespace {

const QString kPayload = uR"js({"title":"Sales","xLabel":"Region","series":[{"name":"Q1","points":[
    {"x":"North","y":1200},{"x":"South","y":950}]},{"name":"Q2","points":[{"x":"North","y":700}]}]})js"_s;

QString arguments(const QString& data)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{u"data"_s, data}}).toJson(QJsonDocument::Compact));
}

QVariantMap assistantRow(const QVariantList& calls)
{
    QVariantMap row = messageRowText(u"assistant"_s, u"Here is the chart."_s);
    row.insert({
        {u"messageID"_s, u"22222222-2222-2222-2222-222222222222"_s},
        {u"role"_s, u"assistant"_s},
        {u"toolCalls"_s, calls},
        {u"hasToolResult"_s, false},
        {u"toolResultContent"_s, QString()},
        {u"toolResultIsError"_s, false},
        {u"timestamp"_s, QDateTime(QDate(2026, 3, 4), QTime(15, 7))},
        {u"metadata"_s, QVariantMap()},
        {u"deliverables"_s, QVariantList()},
        {u"conversationID"_s, u"11111111-1111-1111-1111-111111111111"_s},
    });
    return row;
}

} // namespace

// A viz_* call shows its chart in the reply, drawn by the view that drew the
// saved PNG.
class VizChartCardTest : public QObject {
    Q_OBJECT

private slots:
    void theChatShowsWhatTheFileHolds()
    {
        QuickViewFixture view(u"VizChartCard.qml"_s,
                              {{u"toolName"_s, u"viz_bar_chart"_s}, {u"argumentsJson"_s, arguments(kPayload)}});
        QVERIFY(view.root);
        // One point of the frame per pixel of the card.
        view.root->setWidth(962);
        view.view.resize(962, 642);
        QTRY_VERIFY(view.root->property("ready").toBool());
        QCOMPARE(view.root->height(), 642.0);
        QVERIFY(QTest::qWaitForWindowExposed(&view.view));

        VizBuiltView built = vizKindInfo(VizKind::bar).build(kPayload.toUtf8(), QSizeF(960, 640));
        const QImage saved = VisualizationRenderer::image(*built.view, 960, 640, 1);
        // The first frames after a resize may still show the old size on a
        // busy machine: compare the frame once it has settled.
        auto differingPixels = [&] {
            const QImage shown = view.view.grabWindow().copy(1, 1, 960, 640).convertToFormat(QImage::Format_RGB32);
            qint64 differing = 0;
            for (int y = 0; y < 640; ++y) {
                for (int x = 0; x < 960; ++x) {
                    const QRgb a = shown.pixel(x, y);
                    const QRgb b = saved.pixel(x, y);
                    if (std::abs(qRed(a) - qRed(b)) > 24 || std::abs(qGreen(a) - qGreen(b)) > 24
                        || std::abs(qBlue(a) - qBlue(b)) > 24)
                        ++differing;
                }
            }
            return differing;
        };
        QTRY_VERIFY_WITH_TIMEOUT(differingPixels() < 960 * 640 / 500, 10000);
    }

    // A chart at the size limits froze the window while the card painted
    // it: the worker draws the image, the card only shows it, and draws
    // again only when its width changes.
    void aLargeChartIsDrawnOnTheWorkerOncePerWidth()
    {
        QJsonArray points;
        for (int i = 0; i < 50000; ++i)
            points.append(QJsonObject{{u"x"_s, QString::number(i)}, {u"y"_s, (i * 7919) % 1000}});
        const QJsonObject chart{{u"title"_s, u"Readings"_s},
                                {u"series"_s, QJsonArray{QJsonObject{{u"name"_s, u"sensor"_s}, {u"points"_s, points}}}}};
        const QString data = QString::fromUtf8(QJsonDocument(chart).toJson(QJsonDocument::Compact));
        QuickViewFixture view(u"VizChartCard.qml"_s,
                              {{u"toolName"_s, u"viz_line_chart"_s}, {u"argumentsJson"_s, arguments(data)}});
        QVERIFY(view.root);
        view.root->setWidth(602);
        view.view.resize(602, 420);
        QVERIFY(QTest::qWaitForWindowExposed(&view.view));
        auto* chartItem = qobject_cast<VizChartItem*>(view.item("vizChart"));
        QVERIFY(chartItem);
        QTRY_VERIFY_WITH_TIMEOUT(chartItem->imagesDrawn() == 1, 60000);
        QVERIFY(chartItem->drewOffGuiThread());

        // The line is on screen: many pixels are far from white.
        auto inked = [&] {
            const QImage shown = view.view.grabWindow().convertToFormat(QImage::Format_RGB32);
            int dark = 0;
            for (int y = 0; y < shown.height(); y += 2) {
                for (int x = 0; x < shown.width(); x += 2)
                    dark += qRed(shown.pixel(x, y)) + qGreen(shown.pixel(x, y)) + qBlue(shown.pixel(x, y)) < 600 ? 1 : 0;
            }
            return dark;
        };
        QTRY_VERIFY(inked() > 500);
        // Repainting (scrolling, another frame) draws nothing new.
        chartItem->update();
        QVERIFY(inked() > 500);
        QCOMPARE(chartItem->imagesDrawn(), 1);

        // A new width: one new image, drawn on the worker again.
        view.root->setWidth(402);
        QTRY_VERIFY_WITH_TIMEOUT(chartItem->imagesDrawn() == 2, 60000);
        QVERIFY(chartItem->drewOffGuiThread());
        QTRY_VERIFY(inked() > 300);
        QCOMPARE(chartItem->imagesDrawn(), 2);
    }

    void aPayloadThatDoesNotDecodeTakesNoRoom()
    {
        QuickViewFixture view(u"VizChartCard.qml"_s,
                              {{u"toolName"_s, u"viz_bar_chart"_s}, {u"argumentsJson"_s, arguments(u"{\"title\":1}"_s)}});
        auto* chart = qobject_cast<VizChartItem*>(view.item("vizChart"));
        QVERIFY(chart);
        QTRY_VERIFY(!chart->isReading());
        QVERIFY(!view.root->property("ready").toBool());
        QCOMPARE(view.root->implicitHeight(), 0.0);
        QVERIFY(!view.root->isVisible());
    }

    void chartCallsGetACardUnderTheirPill()
    {
        const auto call = [](const QString& id, const QString& name, const QString& args) {
            return QVariantMap{{u"id"_s, id}, {u"name"_s, name}, {u"arguments"_s, args}};
        };
        const QVariantList calls{call(u"c1"_s, u"viz_bar_chart"_s, arguments(kPayload)),
                                 call(u"c2"_s, u"viz_auto"_s, arguments(kPayload)),
                                 call(u"c3"_s, u"viz_mindmap"_s, arguments(u"{\"title\":\"t\",\"root\":{\"label\":\"r\"}}"_s)),
                                 call(u"c4"_s, u"files_read"_s, u"{}"_s),
                                 call(u"c5"_s, u"viz_network"_s, arguments(u"{\"title\":\"t\",\"nodes\":[],\"edges\":[{\"from\":\"a\",\"to\":\"b\"}]}"_s))};
        QuickViewFixture row(u"ChatMessageRow.qml"_s, assistantRow(calls));
        row.root->setWidth(800);
        QCOMPARE(QuickViewFixture::visualChildren(row.root, u"toolCallPill"_s).size(), 5);
        // The network names nodes it does not have: its tool refused it, and
        // it shows nothing.
        QTRY_COMPARE(QuickViewFixture::visualChildren(row.root, u"vizChartCard"_s).size(), 4);
        const auto shown = [&] {
            QList<QQuickItem*> ready;
            for (QQuickItem* card : QuickViewFixture::visualChildren(row.root, u"vizChartCard"_s)) {
                if (card->property("ready").toBool())
                    ready.append(card);
            }
            return ready;
        };
        QTRY_COMPARE(shown().size(), 3);
        // The fourth has been read too, and shows nothing.
        for (QQuickItem* card : QuickViewFixture::visualChildren(row.root, u"vizChartCard"_s))
            QTRY_VERIFY(!card->findChild<VizChartItem*>(u"vizChart"_s)->isReading());
        QCOMPARE(shown().size(), 3);
        // Charts and diagrams take the reply's width (up to 640), not the
        // pill's.
        for (QQuickItem* card : shown()) {
            QTRY_VERIFY(card->isVisible());
            QVERIFY2(card->width() >= 500, qPrintable(QString::number(card->width())));
            QTRY_VERIFY(card->height() >= card->width() * 0.6);
        }
    }
};

TOVIMBLE_TEST(VizChartCardTest)
#include "VizChartCardTest.moc"
