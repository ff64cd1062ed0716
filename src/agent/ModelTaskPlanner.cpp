/*
 * Asks the model to split a request into tool steps and builds an ExecutionPlan from its JSON
 * reply. planIfNeeded is the forgiving entry: it skips simple requests and turns exceptions into
 * no plan, while decompose lets them through. The reply goes either to the repair service or, when
 * none is set, to extractPlanObject, and then to planFromJSON, which replaces the model's step ids
 * with new ones and adds confirmation gates from the permission matrix. No plan and a plan without
 * steps are different outcomes, and callers have to handle both.
 */
#include "agent/ModelTaskPlanner.h"

#include "providers/AssistantServiceError.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/UtilityCompletion.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "providers/APIGateway.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QUrl>

using namespace Qt::StringLiterals;

namespace {

// planFromJSON reads these snake case names, so a renamed member has to change here, in
// kPlanRepairSchema and there.
constexpr char16_t kPlannerInstructions[] =
    u"Return ONLY valid JSON with this schema:\n"
    u"{\n"
    u"  \"goal\": \"one-line summary of what the user wants\",\n"
    u"  \"steps\": [\n"
    u"    {\n"
    u"      \"id\": \"step-1\",\n"
    u"      \"action\": \"tool_name\",\n"
    u"      \"description\": \"what this step does\",\n"
    u"      \"depends_on\": [],\n"
    u"      \"parallel_group\": \"A\" or null,\n"
    u"      \"confirmation_gate\": false,\n"
    u"      \"gate_message\": null\n"
    u"    }\n"
    u"  ]\n"
    u"}\n"
    u"\n"
    u"Rules:\n"
    u"- Each step maps to exactly one tool invocation\n"
    u"- Use depends_on to express ordering (step IDs that must complete first)\n"
    u"- Steps with the same parallel_group and no cross-dependencies run concurrently\n"
    u"- Add confirmation_gate: true for steps that send messages, make purchases, delete data, or modify external "
    u"systems\n"
    u"- Keep plans minimal: don't add unnecessary steps\n"
    u"- If the request is a single tool call, return just one step";

constexpr char16_t kPlanRepairSchema[] =
    u"{\n"
    u"  \"goal\": \"string\",\n"
    u"  \"steps\": [\n"
    u"    {\n"
    u"      \"id\": \"string\",\n"
    u"      \"action\": \"string (tool name)\",\n"
    u"      \"description\": \"string\",\n"
    u"      \"depends_on\": [\"string\"],\n"
    u"      \"parallel_group\": \"string or null\",\n"
    u"      \"confirmation_gate\": false,\n"
    u"      \"gate_message\": \"string or null\"\n"
    u"    }\n"
    u"  ]\n"
    u"}";

// Null, absent and non-text members all read as nothing, so "parallel_group": null puts the step
// in no group. An empty text is still a value and does not trigger the caller's fallback.
std::optional<QString> planStringMember(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A step id as the model wrote it: a text, or a whole number ("id": 1).
std::optional<QString> modelStepID(const QJsonValue& value)
{
    if (value.isString() && !value.toString().isEmpty())
        return value.toString();
    // Makes 1 and "1" the same id, so a step with "id": 1 is found by "depends_on": ["1"]. A
    // fraction such as 1.5 names nothing. Below 1e15 a double holds whole numbers exactly and the
    // cast to qint64 cannot overflow.
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == std::floor(number) && std::abs(number) < 1e15)
            return QString::number(qint64(number));
    }
    return std::nullopt;
}

} // namespace

ModelTaskPlanner::ModelTaskPlanner(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                   ProviderCredentials credentials, std::shared_ptr<PermissionMatrix> permissionMatrix,
                                   ToolListProvider availableTools, APIGateway* gateway)
    : m_settingsStore(&settingsStore),
      m_session(session),
      m_credentials(std::move(credentials)),
      m_permissionMatrix(std::move(permissionMatrix)),
      m_availableTools(std::move(availableTools)),
      m_gateway(gateway)
{
}

QString ModelTaskPlanner::prompt(const QList<ToolSummary>& tools)
{
    QStringList lines;
    lines.reserve(tools.size());
    for (const ToolSummary& tool : tools)
        lines.append(u"- "_s + tool.name + u": "_s + tool.description);
    return u"You are a task decomposition engine. Given a user request and available tools, break the request into "
           u"discrete execution steps.\n\nAvailable tools:\n"_s
        + lines.join(u'\n') + u"\n\n"_s + QString::fromUtf16(kPlannerInstructions);
}

std::optional<QJsonObject> ModelTaskPlanner::extractPlanObject(const QString& reply)
{
    QString text = reply;
    // Cuts from the first opening to the last closing brace, which drops prose or code fences
    // around the object. Two separate objects in one reply end up in one span, which does not
    // parse and gives nothing. Without such a pair the whole reply is tried as it is.
    const qsizetype first = reply.indexOf(u'{');
    const qsizetype last = reply.lastIndexOf(u'}');
    if (first >= 0 && last > first)
        text = reply.mid(first, last - first + 1);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

// Never fails: whatever is absent or of the wrong type gets a default, down to a plan that has
// only a goal. Callers therefore validate the object first if they need to tell a bad reply from
// an empty plan.
ExecutionPlan ModelTaskPlanner::planFromJSON(const QJsonObject& object, const QString& request) const
{
    ExecutionPlan plan = ExecutionPlan::empty(planStringMember(object, u"goal"_s).value_or(request));
    const QJsonValue stepsValue = object.value(u"steps"_s);
    const QJsonArray steps = stepsValue.toArray();
    // One element that is not an object discards the whole list, so a plan is never built from
    // part of the steps. toArray() gives an empty array for other types, hence the separate
    // isArray() test.
    bool allObjects = stepsValue.isArray();
    for (const QJsonValue& step : steps)
        allObjects = allObjects && step.isObject();
    if (!allObjects)
        return plan;

    // The model's ids name its steps in "depends_on"; every step gets an id
    // of ours, so its references are carried over to those.
    QHash<QString, QString> ourIDs;
    // Holds the new id of each step by position, including steps for which the model gave no
    // usable id. All ids are assigned before any reference is resolved, so a step may depend on
    // one that comes later in the list.
    QList<QString> newIDs;
    for (const QJsonValue& step : steps) {
        const QString id = PlanStep::newID();
        newIDs.append(id);
        if (const std::optional<QString> modelID = modelStepID(step.toObject().value(u"id"_s)))
            ourIDs.insert(*modelID, id);  // a repeated id names its last step
    }
    for (qsizetype i = 0; i < steps.size(); ++i) {
        // Hides the parameter of the same name: within this loop "object" is the step, not the
        // plan.
        const QJsonObject object = steps.at(i).toObject();
        PlanStep step;
        step.id = newIDs.at(i);
        step.action = planStringMember(object, u"action"_s).value_or(u"unknown"_s);
        step.description = planStringMember(object, u"description"_s).value_or(QString());
        for (const QJsonValue& dependency : object.value(u"depends_on"_s).toArray()) {
            const std::optional<QString> modelID = modelStepID(dependency);
            // An unknown id looks up as an empty text and is dropped below. With steps 1 and 2, a
            // "depends_on" of [1, 1, 2, 9] on step 2 leaves one entry, the new id of step 1.
            const QString target = modelID ? ourIDs.value(*modelID) : QString();
            // A reference to no step of the plan, or to the step itself, orders nothing.
            if (!target.isEmpty() && target != step.id && !step.dependsOn.contains(target))
                step.dependsOn.append(target);
        }
        step.parallelGroup = planStringMember(object, u"parallel_group"_s);
        const QJsonValue gate = object.value(u"confirmation_gate"_s);
        // Only a JSON true counts here; the text "true" does not set the gate.
        step.confirmationGate = gate.isBool() && gate.toBool();
        // The matrix can add a gate but never removes one the model asked for. The model may not
        // have written a message for a gate added here, so gateMessage can be unset on a gated
        // step.
        if (m_permissionMatrix && m_permissionMatrix->level(step.action) != PermissionLevel::auto_)
            step.confirmationGate = true;
        step.gateMessage = planStringMember(object, u"gate_message"_s);
        plan.steps.append(std::move(step));
    }
    return plan;
}

// Gives nothing for a simple request, a failure or a cancel, so the caller cannot tell these
// apart; only a failure without a cancel is logged. With no provider configured it still returns a
// plan, one without steps, because decompose does not throw for that.
QCoro::Task<std::optional<ExecutionPlan>> ModelTaskPlanner::planIfNeeded(QString request, CancelToken cancel,
                                                                       QUuid conversationID)
{
    if (isSimpleRequest(request))
        co_return std::nullopt;
    try {
        QCoro::Task<ExecutionPlan> decomposing = decompose(request, cancel, conversationID);
        ExecutionPlan plan = co_await decomposing;
        co_return plan;
    } catch (const std::exception& error) {
        if (!cancel.isCancelled())
            qCCritical(lcAssistant, "Task planning failed: %s", error.what());
    }
    co_return std::nullopt;
}

QCoro::Task<ExecutionPlan> ModelTaskPlanner::decompose(QString request, CancelToken cancel, QUuid conversationID)
{
    if (!m_settingsStore)
        co_return ExecutionPlan::empty(request);
    const TovimbleSettings settings = m_settingsStore->settings();
    if (!settings.isProviderConfigured())
        co_return ExecutionPlan::empty(request);
    QString base = settings.effectiveAPIBaseURL();
    // The trimmed base serves only this check; the request is built from the settings themselves.
    // A base such as "/v1/" is reduced to "v1", has no scheme and is refused before anything is
    // sent.
    while (base.startsWith(u'/'))
        base.remove(0, 1);
    while (base.endsWith(u'/'))
        base.chop(1);
    const QUrl address(base);
    if (base.isEmpty() || !address.isValid() || address.scheme().isEmpty())
        throw AssistantServiceError::apiError(u"No API endpoint configured. Go to Settings and set your provider."_s);

    // The tools are asked for on each call, so the prompt lists those available at this moment.
    // Without a provider function the list is simply empty.
    const QList<ToolSummary> tools = m_availableTools ? m_availableTools() : QList<ToolSummary>();
    UtilityCompletionOptions options;
    options.maxTokens = kOutputTokenCap;
    options.timeLimit = std::chrono::seconds(kTimeLimitSeconds);
    options.gateway = m_gateway;
    options.meter = m_meter;
    options.conversationID = conversationID;
    // A refused key, a server error or a lost connection is thrown: a plan
    // that could not be asked for is no empty plan.
    QCoro::Task<QString> completion =
        requestUtilityCompletion(settings, &m_session, m_credentials, prompt(tools), request, std::move(options), cancel);
    QString reply = co_await completion;
    cancel.throwIfCancelled();
    // Gives the steps below a JSON object without members to work on instead of an empty text.
    if (reply.isEmpty())
        reply = u"{}"_s;

    // With a repair service set, it gets the raw reply and does the reading too; if it returns
    // nothing, extractPlanObject is not tried as a second chance. The local copy keeps the service
    // alive during the await.
    if (const std::shared_ptr<StructuredOutputRepair> repair = m_repair) {
        QCoro::Task<std::optional<QJsonObject>> repairing =
            repair->repairWithValidator(reply, QString::fromUtf16(kPlanRepairSchema), u"task_planner"_s, &validatePlanJSON,
                                        conversationID);
        const std::optional<QJsonObject> repaired = co_await repairing;
        // A cancel during the repair has to surface here, as the token is not passed to that call.
        cancel.throwIfCancelled();
        if (repaired)
            co_return planFromJSON(*repaired, request);
    } else if (const std::optional<QJsonObject> object = extractPlanObject(reply);
               object && validatePlanJSON(*object).isEmpty()) {
        co_return planFromJSON(*object, request);
    }
    qCWarning(lcAssistant, "TaskPlanner: the model's plan could not be read; planned no steps");
    // An unreadable reply is no exception: the caller gets a plan with the request as its goal and
    // no steps, the same as when no provider is configured.
    co_return ExecutionPlan::empty(request);
}
