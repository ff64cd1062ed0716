/*
 * Converts workflow definitions and their steps between rows of the table workflows, JSON text and
 * structs. A definition carries its steps as one JSON text, which fromRow does not inspect;
 * decodeList turns it into steps when a run or a check needs them. Decoding is all or nothing, and
 * trouble with a row or a step list surfaces as WorkflowError, with a code that tells the two
 * apart. The writing functions produce the same keys and column order that the reading ones
 * expect.
 */
#include "automation/workflows/WorkflowDefinition.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqliteRowReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// These texts stand in stored step lists. Renaming one makes each workflow that uses it fail to
// decode, not just the step concerned.
constexpr std::array<EnumName<WorkflowErrorPolicy>, 3> kErrorPolicyNames{{
    {WorkflowErrorPolicy::fail, "fail"},
    {WorkflowErrorPolicy::skip, "skip"},
    {WorkflowErrorPolicy::heal, "heal"},
}};

constexpr std::array<EnumName<WorkflowStatus>, 4> kStatusNames{{
    {WorkflowStatus::running, "running"},
    {WorkflowStatus::completed, "completed"},
    {WorkflowStatus::partiallyCompleted, "partiallyCompleted"},
    {WorkflowStatus::failed, "failed"},
}};

// Positions in a row selected as columnList(); wSteps, for example, is 3 because stepsJSON is the
// fourth name there. Keep the two in the same order.
enum WorkflowColumn { wId, wName, wDescription, wSteps, wEnabled, wCreatedAt, wUpdatedAt };

}  // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(WorkflowErrorPolicy, kErrorPolicyNames, workflowErrorPolicyFromString,
                             allWorkflowErrorPolicies)
TOVIMBLE_ENUM_NAME_FUNCTIONS(WorkflowStatus, kStatusNames, workflowStatusFromString, allWorkflowStatuses)

QJsonObject WorkflowCondition::toJson() const
{
    QJsonObject json{{QStringLiteral("field"), field},
                     {QStringLiteral("op"), op},
                     {QStringLiteral("skipIfFalse"), skipIfFalse}};
    if (value)
        json.insert(QStringLiteral("value"), *value);
    return json;
}

// The operator stays plain text and is not checked here, so an unknown one decodes and is left to
// the code that evaluates the condition.
WorkflowCondition WorkflowCondition::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    WorkflowCondition condition;
    condition.field = reader.string(QLatin1StringView("field"));
    condition.op = reader.string(QLatin1StringView("op"));
    condition.value = reader.optionalString(QLatin1StringView("value"));
    condition.skipIfFalse = reader.boolean(QLatin1StringView("skipIfFalse"));
    return condition;
}

QJsonObject WorkflowStep::toJson() const
{
    QJsonObject parameterObject;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        parameterObject.insert(it.key(), it.value());
    // Lists and maps are written even when empty, unlike the optional members below, which leave
    // out their key when unset.
    QJsonObject json{{QStringLiteral("id"), id},
                     {QStringLiteral("toolName"), toolName},
                     {QStringLiteral("description"), description},
                     {QStringLiteral("parameters"), parameterObject},
                     {QStringLiteral("dependsOn"), QJsonArray::fromStringList(dependsOn)},
                     {QStringLiteral("errorPolicy"), toString(errorPolicy)}};
    if (parallelGroup)
        json.insert(QStringLiteral("parallelGroup"), *parallelGroup);
    if (transformExpression)
        json.insert(QStringLiteral("transformExpression"), *transformExpression);
    if (conditional)
        json.insert(QStringLiteral("conditional"), conditional->toJson());
    return json;
}

WorkflowStep WorkflowStep::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    WorkflowStep step;
    step.id = reader.string(QLatin1StringView("id"));
    step.toolName = reader.string(QLatin1StringView("toolName"));
    step.description = reader.string(QLatin1StringView("description"));
    step.parameters = reader.stringMap(QLatin1StringView("parameters"));
    step.dependsOn = reader.stringList(QLatin1StringView("dependsOn"));
    step.parallelGroup = reader.optionalString(QLatin1StringView("parallelGroup"));
    step.transformExpression = reader.optionalString(QLatin1StringView("transformExpression"));
    step.conditional = reader.optionalRecord<WorkflowCondition>(QLatin1StringView("conditional"));
    const QString policy = reader.string(QLatin1StringView("errorPolicy"));
    const std::optional<WorkflowErrorPolicy> decoded = workflowErrorPolicyFromString(policy);
    // An unknown policy is an error and not taken as fail, the struct's default, so a misspelled
    // skip cannot silently change what a failure does to the run.
    if (!decoded) {
        throw reader.error(JsonDecodeError::Code::dataCorrupted, QLatin1StringView("errorPolicy"),
                           QStringLiteral("unknown error policy \"%1\"").arg(policy));
    }
    step.errorPolicy = *decoded;
    return step;
}

// The order of the array is kept, and the orchestrator relies on it when it picks among steps that
// are ready. An empty array is valid and gives an empty list, which a run then reports as
// completed.
QList<WorkflowStep> WorkflowStep::decodeList(const QString& stepsJSON)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(stepsJSON.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        throw WorkflowError(WorkflowErrorCode::badSteps, QStringLiteral("the step list is not a JSON array"));
    }
    // Turns the JSON error into a WorkflowError, the only type that WorkflowOrchestrator::execute
    // catches around this call.
    try {
        return decodeJsonList<WorkflowStep>(document.array());
    } catch (const JsonDecodeError& error) {
        throw WorkflowError(WorkflowErrorCode::badSteps, QStringLiteral("bad step: ") + error.message());
    }
}

// The counterpart of decodeList; an empty list gives [], which decodes again, and not an empty
// text, which would not.
QString WorkflowStep::encodeList(const QList<WorkflowStep>& steps)
{
    QJsonArray array;
    for (const WorkflowStep& step : steps)
        array.append(step.toJson());
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

const QString& WorkflowDefinition::columnList()
{
    // Shared by select(), fromRow() and write(). A new column also needs its place in
    // WorkflowColumn, a placeholder in write() and an argument in its bindAll.
    static const QString columns =
        QStringLiteral("id, name, description, stepsJSON, enabled, createdAt, updatedAt");
    return columns;
}

// A step list that does not decode goes unnoticed here; callers that mean to run the workflow have
// to call decodeList as well.
WorkflowDefinition WorkflowDefinition::fromRow(const SqliteStatement& row)
{
    const SqliteRowReader reader(row);
    try {
        WorkflowDefinition definition;
        definition.id = reader.text(wId);
        definition.name = reader.text(wName);
        definition.description = reader.optionalText(wDescription);
        definition.stepsJSON = reader.text(wSteps);
        definition.enabled = reader.boolean(wEnabled);
        definition.createdAt = reader.date(wCreatedAt);
        definition.updatedAt = reader.date(wUpdatedAt);
        return definition;
    } catch (const SqliteRowError& error) {
        // The message starts with the row's id, read again from the statement because the
        // definition is gone once the try block is left.
        throw WorkflowError(WorkflowErrorCode::badRow,
                            QStringLiteral("workflow row %1: %2").arg(row.text(wId), error.message()));
    }
}

// Keeps a missing row apart from a damaged one: no match gives nothing, while a match that cannot
// be read throws from fromRow.
std::optional<WorkflowDefinition> WorkflowDefinition::select(SqliteDatabase& db, const QString& id)
{
    SqliteStatement statement =
        db.prepare(QStringLiteral("SELECT ") + columnList() + QStringLiteral(" FROM workflows WHERE id = ?"));
    statement.bindAll(id);
    if (!statement.step())
        return std::nullopt;
    return fromRow(statement);
}

// Stores both dates as they stand in the record. A caller that changes a workflow sets updatedAt
// itself before writing, and because the row is replaced whole, it must carry over the old
// createdAt too.
void WorkflowDefinition::write(SqliteDatabase& db) const
{
    SqliteStatement statement = db.prepare(QStringLiteral("INSERT OR REPLACE INTO workflows (") + columnList()
                                           + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?)"));
    statement.bindAll(id, name, description, stepsJSON, enabled, sqlDateText(createdAt), sqlDateText(updatedAt));
    statement.run();
}
