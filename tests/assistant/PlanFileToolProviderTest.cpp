/*
 * Runs the plan tools against a real plan manager and compares both what a call answers and what
 * it leaves in the plan's markdown. A fixture owns the manager and the provider built on it, so a
 * change made through a tool is read back through the manager. Descriptions and labels are checked
 * without a plan, the calls themselves by a table whose rows state the answer, the error code and
 * the resulting plan line. The table's calls go through both execute overloads, which must agree.
 */
#include "agent/PlanFileToolProvider.h"
#include "agent/WorkspacePlanFileManager.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QTest>

using namespace Qt::StringLiterals;
using Status = PlanFileManager::SubtaskStatus;

namespace {

ToolValueObject arguments(const QJsonObject& json)
{
    return toolValueObjectFromJson(json);
}

// The provider is initialised from the manager, so the manager has to stay declared first.
struct Fixture {
    std::shared_ptr<WorkspacePlanFileManager> manager = std::make_shared<WorkspacePlanFileManager>();
    PlanFileToolProvider tools{manager};

    Fixture(bool withPlan = true)
    {
        // The plan must be finished before a tool runs, hence the wait. Ids count from 1 in list
        // order: Build is 1, Test 2, Deploy 3, and the rows below rely on that.
        if (withPlan)
            awaitTask(manager->writePlan(u"Ship"_s, {u"Build"_s, u"Test"_s, u"Deploy"_s}));
    }
    AgentToolOutput run(const QString& tool, const QJsonObject& json = {})
    {
        return awaitTask(tools.execute(AgentToolInput{tool, arguments(json), AgentToolContext::default_()}, {}));
    }
};

} // namespace

// Qt Test calls a slot ending in _data first, then runs the slot of the same name once per row.
// Q_OBJECT in a .cpp file needs the .moc include at the end.
class PlanFileToolProviderTest : public QObject {
    Q_OBJECT

private slots:
    void describesItsThreeTools()
    {
        Fixture f(false);
        QCOMPARE(f.tools.appID(), u"agent_planning"_s);
        QCOMPARE(f.tools.providedToolNames(), QStringList({u"plan_read"_s, u"plan_update_subtask"_s, u"plan_log_decision"_s}));
        const QList<QJsonObject> anthropic = f.tools.toolDefinitions(ToolDefinitionFormat::anthropic);
        QCOMPARE(anthropic.size(), 3);
        // The whole object is compared, so a tool without parameters still needs an empty
        // "properties" and may not carry a "required" key.
        QCOMPARE(anthropic.at(0)[u"input_schema"_s].toObject(), (QJsonObject{{u"type"_s, u"object"_s}, {u"properties"_s, QJsonObject()}}));
        // Index 1 relies on the definitions keeping the order of the tool names above.
        const QJsonObject update = f.tools.toolDefinitions(ToolDefinitionFormat::openAI).at(1)[u"function"_s].toObject();
        QCOMPARE(update[u"name"_s].toString(), u"plan_update_subtask"_s);
        QCOMPARE(update[u"parameters"_s][u"required"_s].toArray(), (QJsonArray{u"id"_s, u"status"_s}));
        QCOMPARE(update[u"parameters"_s][u"properties"_s][u"status"_s][u"enum"_s].toArray().size(), 5);
    }

    void labelsCalls_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("label");
        QTest::newRow("read") << u"plan_read"_s << QJsonObject() << u"Reading plan.md"_s;
        // The id is cut, not rounded: 2.9 gives 2. The status appears as the caller wrote it, not
        // as the state it maps to.
        QTest::newRow("update") << u"plan_update_subtask"_s << QJsonObject{{u"id"_s, 2.9}, {u"status"_s, u"Done"_s}}
                                << u"Plan: subtask 2 \u2192 Done"_s;
        QTest::newRow("update without id") << u"plan_update_subtask"_s << QJsonObject{{u"status"_s, u"done"_s}}
                                           << u"Updating plan subtask"_s;
        // Of the 100 characters 40 remain, with no ellipsis.
        QTest::newRow("long decision") << u"plan_log_decision"_s << QJsonObject{{u"decision"_s, QString(100, u'd')}}
                                       << u"Plan: log decision ("_s + QString(40, u'd') + u')';
        QTest::newRow("decision missing") << u"plan_log_decision"_s << QJsonObject() << u"Logging plan decision"_s;
        // A name that is not a plan tool comes back unchanged as its own label.
        QTest::newRow("other") << u"goal_push"_s << QJsonObject() << u"goal_push"_s;
    }
    void labelsCalls()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, json);
        QFETCH(QString, label);
        Fixture f(false);
        QCOMPARE(f.tools.displayLabel(ToolCall{u"c1"_s, tool, arguments(json)}), label);
    }

    // Each call's answer and what it leaves in the plan.
    void callsChangeThePlan_data()
    {
        QTest::addColumn<bool>("withPlan");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("planLine");  // a line plan.md then holds; empty: unchanged

        const QString noPlan = QString::fromUtf8(PlanFileToolProvider::kNoActivePlanText);
        // Reading with no plan is a success whose text says so, whereas logging a decision with no
        // plan fails below.
        QTest::newRow("read without plan") << false << u"plan_read"_s << QJsonObject() << true << QString() << noPlan << QString();
        // 3.7 is cut to 3, and "running" is accepted as another word for in_progress, drawn as
        // "[-]".
        QTest::newRow("fractional id") << true << u"plan_update_subtask"_s
                                       << QJsonObject{{u"id"_s, 3.7}, {u"status"_s, u"running"_s}} << true << QString()
                                       << u"Updated subtask 3 to in_progress."_s << u"- [-] (3) Deploy"_s;
        QTest::newRow("done with note") << true << u"plan_update_subtask"_s
                                        << QJsonObject{{u"id"_s, 1}, {u"status"_s, u"Done"_s}, {u"note"_s, u"ok"_s}}
                                        << true << QString() << u"Updated subtask 1 to completed."_s << u"\u2014 ok"_s;
        // An unrecognised status is not an error: the call succeeds and the subtask becomes
        // pending.
        QTest::newRow("unknown word is pending") << true << u"plan_update_subtask"_s
                                                 << QJsonObject{{u"id"_s, 2}, {u"status"_s, u"blocked"_s}} << true
                                                 << QString() << u"Updated subtask 2 to pending."_s << u"- [ ] (2) Test"_s;
        // A numeric string is not converted, so "3" gets the same error as an absent id.
        QTest::newRow("id as text") << true << u"plan_update_subtask"_s
                                    << QJsonObject{{u"id"_s, u"3"_s}, {u"status"_s, u"done"_s}} << false << u"PERMANENT"_s
                                    << u"Missing required parameter: 'id' (int)"_s << QString();
        QTest::newRow("status missing") << true << u"plan_update_subtask"_s << QJsonObject{{u"id"_s, 1}} << false
                                        << u"PERMANENT"_s << u"Missing required parameter: 'status' (string)"_s << QString();
        QTest::newRow("no such subtask") << true << u"plan_update_subtask"_s
                                         << QJsonObject{{u"id"_s, 9}, {u"status"_s, u"done"_s}} << false << u"NOT_FOUND"_s
                                         << u"No subtask with id 9 in the active plan, or no plan is active."_s << QString();
        // The expected piece starts at the closing bracket, so whatever stands inside the brackets
        // is left unchecked.
        QTest::newRow("decision") << true << u"plan_log_decision"_s
                                  << QJsonObject{{u"decision"_s, u"Use make"_s}, {u"rationale"_s, u"it is there"_s}} << true
                                  << QString() << u"Decision logged."_s << u"] Use make \u2014 it is there"_s;
        // An empty string counts as missing, and the decision is then not logged at all.
        QTest::newRow("empty rationale") << true << u"plan_log_decision"_s
                                         << QJsonObject{{u"decision"_s, u"Use make"_s}, {u"rationale"_s, u""_s}} << false
                                         << u"PERMANENT"_s << u"Missing required parameter: 'rationale' (string)"_s
                                         << QString();
        QTest::newRow("decision without plan") << false << u"plan_log_decision"_s
                                               << QJsonObject{{u"decision"_s, u"Use make"_s}, {u"rationale"_s, u"why"_s}}
                                               << false << u"NOT_FOUND"_s
                                               << u"No plan is active, so the decision was not logged."_s << QString();
        QTest::newRow("unknown tool") << true << u"plan_delete"_s << QJsonObject() << false << u"PERMANENT"_s
                                      << u"Unknown plan tool: plan_delete"_s << QString();
    }
    void callsChangeThePlan()
    {
        QFETCH(bool, withPlan);
        QFETCH(QString, tool);
        QFETCH(QJsonObject, json);
        QFETCH(bool, success);
        QFETCH(QString, code);
        QFETCH(QString, text);
        QFETCH(QString, planLine);
        Fixture f(withPlan);
        // Kept as an optional, so the comparison also covers a call that must not create a plan
        // where there was none.
        const std::optional<QString> before = f.manager->planMarkdown();

        const AgentToolOutput output = f.run(tool, json);
        QCOMPARE(output.success, success);
        QCOMPARE(output.metadata.toolVersion, u"1.0.0"_s);
        if (success) {
            QCOMPARE(output.data.textValue(), text);
        } else {
            // The error is dereferenced only in this branch, for rows that expect failure.
            QCOMPARE(output.error->code, code);
            QCOMPARE(output.error->message, text);
            QCOMPARE(output.error->retryable, false);
        }
        if (planLine.isEmpty())
            QCOMPARE(f.manager->planMarkdown(), before);
        else
            QVERIFY2(f.manager->planMarkdown()->contains(planLine), qPrintable(*f.manager->planMarkdown()));

        // The router sees the same answer, flagged as an error on failure.
        Fixture again(withPlan);
        // Uses a second fixture because the first call has already changed its plan, and the same
        // call should start from the same state.
        const ToolResultPayload payload =
            awaitTask(again.tools.execute(ToolCall{u"c1"_s, tool, arguments(json)}, CancelToken()));
        QCOMPARE(payload.isError, !success);
        // On failure the content is the bare message, without the error code.
        QCOMPARE(payload.content, text);
    }

    void readShowsThePlan()
    {
        Fixture f;
        QCOMPARE(f.run(u"plan_read"_s).data.textValue(), *f.manager->planMarkdown());
        // A blank goal with no subtasks leaves no active plan, so the next read gives the same
        // text as if none had been written.
        awaitTask(f.manager->writePlan(u" "_s, {}));
        QCOMPARE(f.run(u"plan_read"_s).data.textValue(), QString::fromUtf8(PlanFileToolProvider::kNoActivePlanText));
    }
};

TOVIMBLE_TEST(PlanFileToolProviderTest)
#include "PlanFileToolProviderTest.moc"
