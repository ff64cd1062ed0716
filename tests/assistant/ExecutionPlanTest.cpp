/*
 * Checks that plans and steps read from JSON are written back without loss, that damaged ones are
 * refused, and that new ids differ. Two builders supply small accepted documents; the tests
 * compare encodings with them, or take away one key or spoil one value and expect a
 * JsonDecodeError. The data function feeds its rows to the test of the same name, and no state
 * passes between tests.
 */
#include "agent/ExecutionPlan.h"
#include "core/JsonDecoding.h"

#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Leaves out parallelGroup, result and the other optional keys, so they decode as empty and a test
// can break the step by changing a single key.
QJsonObject minimalStep()
{
    return QJsonObject{
        {u"id"_s, u"step-0A1B2C3D"_s},
        {u"action"_s, u"files_write"_s},
        {u"description"_s, u"Write the report"_s},
        {u"dependsOn"_s, QJsonArray()},
        {u"confirmationGate"_s, false},
        {u"status"_s, u"pending"_s},
    };
}

QJsonObject planWith(const QJsonObject& step)
{
    return QJsonObject{
        {u"id"_s, u"5B0C9E4A-3C1D-4F57-9B7E-2D7C1A0E6F11"_s},
        {u"goal"_s, u"Write a report"_s},
        {u"steps"_s, QJsonArray{step}},
        {u"createdAt"_s, u"2026-03-01T09:15:00Z"_s},
    };
}

} // namespace

class ExecutionPlanTest : public QObject {
    Q_OBJECT

private slots:
    // What "ExecutionPlan.json" holds survives a save and a load unchanged,
    // optional fields left out when absent.
    void stepsSurviveTheirEncoding()
    {
        const PlanStep bare = PlanStep::fromJson(minimalStep());
        QCOMPARE(bare.parallelGroup, std::optional<QString>());
        QCOMPARE(bare.result, std::optional<StepResult>());
        const QJsonObject encoded = bare.toJson();
        QCOMPARE(encoded, minimalStep());

        // Runs once per status, so a status that is written under one name and read under another
        // fails here.
        for (StepStatus status : allStepStatuses()) {
            PlanStep full = bare;
            full.dependsOn = {u"step-11111111"_s};
            full.parallelGroup = u"A"_s;
            full.confirmationGate = true;
            full.gateMessage = u"Send it?"_s;
            full.status = status;
            // 12.375 is 99/8, an exact binary fraction, so the duration compares equal after its
            // trip through decimal text.
            full.result = StepResult{true, u"done"_s, u"warning"_s, 12.375};
            full.startedAt = QDateTime(QDate(2026, 3, 1), QTime(9, 15, 0), Qt::UTC);
            full.completedAt = QDateTime(QDate(2026, 3, 1), QTime(9, 16, 30), Qt::UTC);
            // Writing bytes and parsing them again also tests the JSON text, which handing the
            // object straight back would not.
            const QByteArray file = QJsonDocument(full.toJson()).toJson();
            QCOMPARE(PlanStep::fromJson(QJsonDocument::fromJson(file).object()), full);
        }

        ExecutionPlan plan = ExecutionPlan::fromJson(planWith(minimalStep()));
        QCOMPARE(plan.createdAt, QDateTime(QDate(2026, 3, 1), QTime(9, 15, 0), Qt::UTC));
        QCOMPARE(ExecutionPlan::fromJson(plan.toJson()), plan);
        // Equality with the input fixes the spelling too: the id keeps its capitals and the date
        // returns as 2026-03-01T09:15:00Z, without milliseconds.
        QCOMPARE(plan.toJson(), planWith(minimalStep()));
    }

    void incompletePlansDoNotDecode_data()
    {
        QTest::addColumn<QJsonObject>("plan");
        QJsonObject noDate = planWith(minimalStep());
        noDate.remove(u"createdAt"_s);
        QTest::newRow("plan without createdAt") << noDate;
        QJsonObject noGate = minimalStep();
        noGate.remove(u"confirmationGate"_s);
        QTest::newRow("step without confirmationGate") << planWith(noGate);
        QJsonObject oddStatus = minimalStep();
        oddStatus[u"status"_s] = u"running"_s;
        QTest::newRow("unknown status") << planWith(oddStatus);
        QJsonObject badResult = minimalStep();
        // A result may be absent as a whole, but one that is present is refused when it lacks its
        // output.
        badResult[u"result"_s] = QJsonObject{{u"success"_s, true}, {u"durationMs"_s, 1}};
        QTest::newRow("result without output") << planWith(badResult);
        QJsonObject badDate = planWith(minimalStep());
        badDate[u"createdAt"_s] = u"yesterday"_s;
        QTest::newRow("unreadable date") << badDate;
    }
    void incompletePlansDoNotDecode()
    {
        QFETCH(QJsonObject, plan);
        QVERIFY_THROWS_EXCEPTION(JsonDecodeError, ExecutionPlan::fromJson(plan));
    }

    void newIDsAreDistinctAndShaped()
    {
        const QString id = PlanStep::newID();
        QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern(u"step-[0-9A-F]{8}"_s)).match(id).hasMatch());
        QVERIFY(PlanStep::newID() != id);
        const ExecutionPlan empty = ExecutionPlan::empty(u"Goal"_s);
        QVERIFY(empty.steps.isEmpty());
        // Both calls pass the same goal text, so the id cannot be derived from the goal alone.
        QVERIFY(empty.id != ExecutionPlan::empty(u"Goal"_s).id);
        QCOMPARE(ExecutionPlan::fromJson(empty.toJson()), empty);
    }
};

TOVIMBLE_TEST(ExecutionPlanTest)
#include "ExecutionPlanTest.moc"
