/*
 * Calls the simulated bridges one tool at a time and checks the text they answer with. Each call
 * goes through bridgeCall, which waits for the bridge's task to finish, and the successful answers
 * then go through answerObject, which takes off the marker and parses the rest as JSON. The
 * answers are compared field by field, so a missing marker, broken JSON or a changed default shows
 * up as a wrong value.
 */
#include "integrations/tools/SimulatedBridges.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

namespace {

ToolResultPayload bridgeCall(VMAppToolProvider& bridge, const QString& name, ToolValueObject arguments = {})
{
    return awaitTask(bridge.execute(ToolCall{QStringLiteral("b1"), name, std::move(arguments)}, CancelToken()));
}

// Without the marker, or when the rest is not a JSON object, the result is an empty object.
// Nothing is reported here: the caller's comparison fails on the missing fields.
QJsonObject answerObject(const ToolResultPayload& result)
{
    const QString prefix = QStringLiteral("[SIMULATED] ");
    if (!result.content.startsWith(prefix))
        return {};
    return QJsonDocument::fromJson(result.content.mid(prefix.size()).toUtf8()).object();
}

}  // namespace

class SimulatedBridgesTest : public QObject {
    Q_OBJECT

private slots:
    void answersAreMarkedAndValidJson()
    {
        SimulatedBridges bridges;
        const ToolResultPayload products =
            bridgeCall(*bridges.ecommerceBridge, QStringLiteral("product_search"),
                       {{QStringLiteral("query"), ToolValue::string(QStringLiteral("lamp \"50%2\" \\ off\n"))},
                        {QStringLiteral("max_results"), ToolValue::number(2)}});
        const QJsonObject found = answerObject(products);
        QCOMPARE(found.value("total").toInt(), 2);
        // A failed QCOMPARE leaves the slot, so the index 1 below is reached only when there are
        // two results.
        QCOMPARE(found.value("results").toArray().size(), 2);
        QCOMPARE(found.value("results").toArray()[1].toObject().value("name").toString(),
                 QStringLiteral("lamp \"50%2\" \\ off\n - Option 2"));
        // Looked up in the raw text because QCOMPARE of doubles is fuzzy and would take 39.99 for
        // the same number.
        QVERIFY(products.content.contains(QStringLiteral("\"price\": 39.989999999999995")));

        const QJsonObject order = answerObject(bridgeCall(*bridges.ecommerceBridge, QStringLiteral("place_order"),
                                                          {{QStringLiteral("quantity"), ToolValue::number(2.7)}}));
        QCOMPARE(order.value("status").toString(), QStringLiteral("confirmation_required"));
        // The quantity 2.7 is cut to 2, not rounded to 3. Passed on as 2.7 it would read as 0,
        // since toInt gives its default for a number that is not whole.
        QCOMPARE(order.value("order_summary").toObject().value("quantity").toInt(), 2);

        QCOMPARE(answerObject(bridgeCall(*bridges.bookingBridge, QStringLiteral("travel_search"),
                                         {{QStringLiteral("type"), ToolValue::string(QStringLiteral("Hotel"))}}))
                     .value("results")
                     .toArray()[0]
                     .toObject()
                     .value("airline")
                     .toString(),
                 QStringLiteral("United"));
        const QJsonObject reservation = answerObject(bridgeCall(*bridges.bookingBridge, QStringLiteral("restaurant_reserve")))
                                            .value("reservation")
                                            .toObject();
        QVERIFY(reservation.value("confirmation_id").toString().startsWith(QStringLiteral("RES-")));
        // No arguments were given, so 2 is the party size the bridge fills in.
        QCOMPARE(reservation.value("party_size").toInt(), 2);

        QCOMPARE(answerObject(bridgeCall(*bridges.smartHomeBridge, QStringLiteral("sensor_read"),
                                         {{QStringLiteral("metric"), ToolValue::string(QStringLiteral("pressure"))}}))
                     .value("reading")
                     .toObject()
                     .value("unit")
                     .toString(),
                 QStringLiteral("°F"));
        const QJsonObject letter = answerObject(bridgeCall(
            *bridges.mailBridge, QStringLiteral("letter_generate"),
            {{QStringLiteral("content"), ToolValue::string(QString(250, QLatin1Char('a')))}}));
        // 250 letters are cut to the first 100 plus three dots, 103 characters in all.
        QCOMPARE(letter.value("preview").toString(), QString(100, QLatin1Char('a')) + QStringLiteral("..."));

        const ToolResultPayload unknown = bridgeCall(*bridges.mailBridge, QStringLiteral("fax_send"));
        QVERIFY(unknown.isError);
        // An error carries no marker, so its text is compared as it is; answerObject would return
        // an empty object for it.
        QCOMPARE(unknown.content, QStringLiteral("Unknown mail tool: fax_send"));
        QCOMPARE(bridges.smartHomeBridge->displayLabel(ToolCall{{}, QStringLiteral("scene_activate"), {}}),
                 QStringLiteral("Smart Home: scene_activate"));
    }
};

TOVIMBLE_TEST(SimulatedBridgesTest)
#include "SimulatedBridgesTest.moc"
