/*
 * Turns a model's JSON claims into typed claims, has the gate check them and renders the findings
 * as text. execute decodes the whole list through decodeClaim before it calls the gate, so the
 * gate sees either a complete list or nothing. Failed output is kept for calls that could not run;
 * claims that were checked and failed still come back as succeeded output. The first line written
 * by renderOutput is what reportsFailure in the header matches, so those two must change together.
 */
#include "agent/VerifyCompletionTool.h"

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace {

const QString kToolName = u"verify_completion"_s;
const QString kVersion = u"1.0.0"_s;

const QString kDescription =
    u"Run pre-completion verification. Submit concrete checkable claims (file exists, command succeeds, URL returns "
    u"N, test passes). The autonomous loop will not let you mark a task complete until verify_completion returns "
    u"overallPass=true. Use this BEFORE saying you are done."_s;

// The type names and field names here must stay in step with decodeClaim, which compares them
// exactly. The schema built in toolDefinitions says only that items are objects, so the fields of
// a claim are described nowhere else in the definition.
const QString kClaimsDescription =
    u"List of concrete claims that prove the task is done. Each claim is an object with a `type` field plus "
    u"type-specific fields:\n"
    u"  \u2022 {\"type\": \"fileExists\", \"path\": \"/abs/or/relative/path\"}\n"
    u"  \u2022 {\"type\": \"fileContains\", \"path\": \"...\", \"substring\": \"expected text\"}\n"
    u"  \u2022 {\"type\": \"commandSucceeds\", \"cmd\": \"shell command to run; passes if exit code == 0\"}\n"
    u"  \u2022 {\"type\": \"urlReturns\", \"url\": \"https://...\", \"statusCode\": 200}\n"
    u"  \u2022 {\"type\": \"testPasses\", \"testName\": \"name or filter; runs the project's test suite\"}"_s;

// Folds an empty string into the same nothing as a missing one, so decodeClaim needs a single test
// per required field. The text is not trimmed: a lone space counts as non-empty.
std::optional<QString> nonEmptyString(const ToolValueObject& object, const QString& key)
{
    const std::optional<QString> text = textMember(object, key);
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// The pointer refers into the object passed in and is valid only while that object lives
// unchanged. A value of another kind counts as absent.
const ToolValue* numberMember(const ToolValueObject& object, const QString& key)
{
    const auto it = object.constFind(key);
    return it != object.cend() && it->kind() == ToolValue::Kind::number ? &*it : nullptr;
}

} // namespace

VerifyCompletionTool::VerifyCompletionTool(VerificationGate* gate) : m_gate(gate) {}

QString VerifyCompletionTool::appID() const
{
    return u"agent_verify_completion"_s;
}

QStringList VerifyCompletionTool::providedToolNames() const
{
    return {kToolName};
}

QString VerifyCompletionTool::toolVersion() const
{
    return kVersion;
}

QList<QJsonObject> VerifyCompletionTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject properties{
        {u"claims"_s, QJsonObject{{u"type"_s, u"array"_s},
                                  {u"description"_s, kClaimsDescription},
                                  {u"items"_s, QJsonObject{{u"type"_s, u"object"_s}}}}},
    };
    return {toolDefinition(format, kToolName, kDescription, objectSchema(properties, {u"claims"_s}))};
}

QString VerifyCompletionTool::displayLabel(const ToolCall& call) const
{
    // Counts raw elements, before any decoding, so malformed ones are included. Missing or
    // non-array claims give "Verifying 0 claim(s)".
    const auto claims = call.arguments.constFind(u"claims"_s);
    const qsizetype count =
        claims != call.arguments.cend() && claims->kind() == ToolValue::Kind::array ? claims->arrayPayload().size() : 0;
    return u"Verifying "_s + QString::number(count) + u" claim(s)"_s;
}

// Returns at the first problem, so one element yields at most one message. Fields that the type
// does not use are ignored.
VerifyCompletionTool::ClaimDecodeResult VerifyCompletionTool::decodeClaim(const ToolValueObject& object)
{
    const std::optional<QString> type = textMember(object, u"type"_s);
    if (!type)
        return u"missing 'type' discriminator"_s;
    if (*type == u"fileExists"_s) {
        const std::optional<QString> path = nonEmptyString(object, u"path"_s);
        if (!path)
            return u"fileExists requires non-empty 'path'"_s;
        return Claim::fileExists(*path);
    }
    if (*type == u"fileContains"_s) {
        const std::optional<QString> path = nonEmptyString(object, u"path"_s);
        if (!path)
            return u"fileContains requires non-empty 'path'"_s;
        const std::optional<QString> substring = nonEmptyString(object, u"substring"_s);
        if (!substring)
            return u"fileContains requires non-empty 'substring'"_s;
        return Claim::fileContains(*path, *substring);
    }
    if (*type == u"commandSucceeds"_s) {
        const std::optional<QString> cmd = nonEmptyString(object, u"cmd"_s);
        if (!cmd)
            return u"commandSucceeds requires non-empty 'cmd'"_s;
        return Claim::commandSucceeds(*cmd);
    }
    if (*type == u"urlReturns"_s) {
        const std::optional<QString> url = nonEmptyString(object, u"url"_s);
        if (!url)
            return u"urlReturns requires non-empty 'url'"_s;
        qint64 statusCode = 200;
        // statusCode wins over status_code: with 404 in the first and 500 in the second, 404 is
        // expected. 200 stands when neither holds a number.
        const ToolValue* number = numberMember(object, u"statusCode"_s);
        if (!number)
            number = numberMember(object, u"status_code"_s);
        if (number) {
            // A number with no 64-bit whole value is no status at all.
            const std::optional<qint64> value = number->intValue();
            if (!value)
                return u"urlReturns requires a finite whole 'statusCode'"_s;
            statusCode = *value;
        }
        return Claim::urlReturns(*url, statusCode);
    }
    if (*type == u"testPasses"_s) {
        // Unlike the other types, this one has no required field: without a name the claim carries
        // a null string. An empty testName is still present, so test_name is not looked at then.
        std::optional<QString> name = textMember(object, u"testName"_s);
        if (!name)
            name = textMember(object, u"test_name"_s);
        return Claim::testPasses(name.value_or(QString()));
    }
    return u"unknown claim type '"_s + *type + u'\'';
}

QString VerifyCompletionTool::renderOutput(bool overallPass, const QList<ClaimResult>& results)
{
    const qsizetype passed =
        std::count_if(results.cbegin(), results.cend(), [](const ClaimResult& result) { return result.passed; });
    QStringList lines;
    // The verdict comes from overallPass and not from the counts, so an empty list with
    // overallPass false reads FAILED with 0 failed.
    lines << u"Verification "_s + (overallPass ? u"PASSED"_s : u"FAILED"_s)
          << u"Ran "_s + QString::number(results.size()) + u" claim(s); "_s + QString::number(passed) + u" passed, "_s
                 + QString::number(results.size() - passed) + u" failed."_s
          << QString();
    int number = 0;
    for (const ClaimResult& result : results) {
        // The number is raised before use, so the report counts from 1, while the claims[i] prefix
        // in execute counts from 0.
        lines << (result.passed ? u"\u2713 "_s : u"\u2717 "_s) + QString::number(++number) + u". "_s
                + result.claim.summary() + u" \u2192 "_s + result.actual;
        if (!result.passed && result.detail)
            lines << u"    "_s + *result.detail;
    }
    if (!overallPass)
        lines << QString() << u"overallPass=false. Fix the failing claims and call verify_completion again."_s;
    return lines.join(u'\n');
}

QCoro::Task<AgentToolOutput> VerifyCompletionTool::execute(AgentToolInput input, CancelToken cancel)
{
    QElapsedTimer started;
    started.start();
    // Captures the running timer by reference, so each early exit reports the time spent up to
    // that point.
    const auto fail = [&](const QString& message) {
        return AgentToolOutput::failed(AgentToolError::permanent(message), started, kVersion);
    };
    const auto claimsValue = input.parameters.constFind(u"claims"_s);
    if (claimsValue == input.parameters.cend() || claimsValue->kind() != ToolValue::Kind::array)
        co_return fail(u"Missing required parameter: 'claims' (array of claim objects)."_s);

    QList<Claim> claims;
    QStringList problems;
    const ToolValueArray elements = claimsValue->arrayPayload();
    // Goes on after a bad element so the model can correct them all in one round. For a valid
    // claim, the number 5 and an object of type "foo", the problems are "claims[1]: not an object"
    // and "claims[2]: unknown claim type 'foo'".
    for (qsizetype i = 0; i < elements.size(); ++i) {
        const QString prefix = u"claims["_s + QString::number(i) + u"]: "_s;
        if (elements[i].kind() != ToolValue::Kind::object) {
            problems.append(prefix + u"not an object"_s);
            continue;
        }
        const ClaimDecodeResult decoded = decodeClaim(elements[i].objectPayload());
        if (const Claim* claim = std::get_if<Claim>(&decoded))
            claims.append(*claim);
        else
            problems.append(prefix + std::get<QString>(decoded));
    }
    // Tested before the empty list: when every element is malformed, claims is empty too, and the
    // problems tell the model more than "No claims provided".
    if (!problems.isEmpty())
        co_return fail(u"Could not decode claims:\n"_s + problems.join(u'\n'));
    if (claims.isEmpty())
        co_return fail(u"No claims provided. Submit at least one claim that proves the task is done."_s);
    // The pointer turns null when the gate is destroyed. It is tested right before the call, and
    // the gate is not touched again after the wait.
    if (!m_gate)
        co_return fail(u"Verification is not available."_s);

    QCoro::Task<Verification> verifying = m_gate->verify(claims, cancel);
    const Verification verification = co_await verifying;
    co_return AgentToolOutput::succeeded(ToolOutputData::text(renderOutput(verification.overallPass, verification.results)),
                                         started, kVersion);
}
