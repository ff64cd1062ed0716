/*
 * Converts plans, steps and step results to JSON objects and back. The records nest: a plan writes
 * and reads its steps, and a step its result. Each toJson leaves out optional members that are not
 * set, and the matching fromJson reads them back as unset, so both sides of a pair must change
 * together. The keys here are camel case ("dependsOn"), unlike the snake case the task planner
 * asks the model for, so a model's reply cannot be read with these functions.
 */
#include "agent/ExecutionPlan.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace {

// These texts are what saved plans hold: after renaming one, PlanStep::fromJson rejects the plans
// written with the old text. A new status needs a row here and a larger array size, both here and
// in the return type of allStepStatuses().
constexpr std::array<EnumName<StepStatus>, 6> kStepStatusNames{{
    {StepStatus::pending, "pending"},
    {StepStatus::awaitingConfirmation, "awaitingConfirmation"},
    {StepStatus::inProgress, "inProgress"},
    {StepStatus::completed, "completed"},
    {StepStatus::failed, "failed"},
    {StepStatus::skipped, "skipped"},
}};

// An unset date writes no key at all, rather than a null. Fractions of a second are not kept, so a
// step started at a time with milliseconds does not compare equal to itself once read back.
void putDate(QJsonObject& object, QLatin1StringView key, const std::optional<QDateTime>& date)
{
    if (date)
        object.insert(key, isoDateStringWholeSeconds(*date));
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(StepStatus, kStepStatusNames, stepStatusFromString, allStepStatuses)

QJsonObject StepResult::toJson() const
{
    QJsonObject object{{"success"_L1, success}, {"output"_L1, output}, {"durationMs"_L1, durationMs}};
    if (error)
        object.insert("error"_L1, *error);
    return object;
}

StepResult StepResult::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    StepResult result;
    result.success = reader.boolean("success"_L1);
    result.output = reader.string("output"_L1);
    result.error = reader.optionalString("error"_L1);
    result.durationMs = reader.number("durationMs"_L1);
    return result;
}

QJsonObject PlanStep::toJson() const
{
    QJsonObject object{
        {"id"_L1, id},
        {"action"_L1, action},
        {"description"_L1, description},
        {"dependsOn"_L1, QJsonArray::fromStringList(dependsOn)},
        {"confirmationGate"_L1, confirmationGate},
        {"status"_L1, toString(status)},
    };
    if (parallelGroup)
        object.insert("parallelGroup"_L1, *parallelGroup);
    if (gateMessage)
        object.insert("gateMessage"_L1, *gateMessage);
    if (result)
        object.insert("result"_L1, result->toJson());
    putDate(object, "startedAt"_L1, startedAt);
    putDate(object, "completedAt"_L1, completedAt);
    return object;
}

PlanStep PlanStep::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    PlanStep step;
    step.id = reader.string("id"_L1);
    step.action = reader.string("action"_L1);
    step.description = reader.string("description"_L1);
    step.dependsOn = reader.stringList("dependsOn"_L1);
    step.parallelGroup = reader.optionalString("parallelGroup"_L1);
    step.confirmationGate = reader.boolean("confirmationGate"_L1);
    step.gateMessage = reader.optionalString("gateMessage"_L1);
    const QString status = reader.string("status"_L1);
    const std::optional<StepStatus> decoded = stepStatusFromString(status);
    // There is no fallback to pending: a step that had completed or failed would then look as if
    // it had yet to run.
    if (!decoded)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "status"_L1, u"unknown step status"_s);
    step.status = *decoded;
    step.result = reader.optionalRecord<StepResult>("result"_L1);
    step.startedAt = reader.optionalDate("startedAt"_L1, &parseIsoDate);
    step.completedAt = reader.optionalDate("completedAt"_L1, &parseIsoDate);
    return step;
}

QString PlanStep::newID()
{
    return u"step-"_s + uuidText(QUuid::createUuid()).left(8);
}

QJsonObject ExecutionPlan::toJson() const
{
    QJsonArray stepArray;
    for (const PlanStep& step : steps)
        stepArray.append(step.toJson());
    return QJsonObject{
        {"id"_L1, id},
        {"goal"_L1, goal},
        {"steps"_L1, stepArray},
        {"createdAt"_L1, isoDateStringWholeSeconds(createdAt)},
    };
}

ExecutionPlan ExecutionPlan::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    ExecutionPlan plan;
    plan.id = reader.string("id"_L1);
    plan.goal = reader.string("goal"_L1);
    plan.steps = reader.list<PlanStep>("steps"_L1);
    plan.createdAt = reader.date("createdAt"_L1, &parseIsoDate);
    return plan;
}

ExecutionPlan ExecutionPlan::empty(QString goal)
{
    // Whole seconds, as the plan file keeps it, so a saved plan reads back equal.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only the milliseconds are taken off: 12:00:05.730 less 730 ms gives 12:00:05.000.
    return ExecutionPlan{uuidText(QUuid::createUuid()), std::move(goal), {}, now.addMSecs(-now.time().msec())};
}
