/*
 * Builds a rating prompt, sends it as one utility completion and turns the answer into a
 * CritiqueResult. An answer passes through up to three stages: parseAnswer reads it directly, the
 * repair service, if one is set, tries to mend what could not be read, and failSafe supplies a
 * failing verdict when both give nothing. validateCritiqueJSON is the gate for the first two
 * stages, so resultFrom can be lenient about the other members. Errors of the request itself leave
 * critique() as exceptions and never become a verdict.
 */
#include "agent/ModelSelfCritique.h"

#include "providers/AssistantServiceError.h"
#include "assistant/UtilityCompletion.h"
#include "core/Text.h"
#include "providers/APIGateway.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"

#include <QJsonValue>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// The switch has no default, so the compiler can warn when a new kind lacks a phrase. The empty
// return is reached only by a value outside the enumerators.
QString kindPhrase(CritiqueKind kind)
{
    switch (kind) {
    case CritiqueKind::singleTurn:
        return u"single chat response"_s;
    case CritiqueKind::autonomousTask:
        return u"one task inside an autonomous run"_s;
    case CritiqueKind::autonomousReview:
        return u"the overall outcome of a multi-task autonomous run"_s;
    }
    return {};
}

// The member names must match those read by resultFrom and listed in kRepairSchema. The 7 is fixed
// text: changing critiquePassThreshold does not change what the model is told, and that setting
// decides only when the answer has no usable "passed".
constexpr char16_t kInstructions[] =
    u"Evaluate for:\n"
    u"1. Completeness \u2014 did it actually finish what was asked?\n"
    u"2. Correctness \u2014 any mistakes, loose ends, or missing cleanup?\n"
    u"3. Polish \u2014 does it leave a professional finished state, or is it rough?\n"
    u"\n"
    u"Respond with STRICT JSON ONLY, no prose, no code fences:\n"
    u"{\"score\": <0-10 number>, \"passed\": <true|false>, \"reason\": \"<1-2 sentences>\", "
    u"\"suggestedImprovement\": \"<one concrete next step to improve it, or empty string if passed>\"}\n"
    u"\n"
    u"A passing response scores >= 7 and has no important loose ends.";

constexpr char16_t kRepairSchema[] =
    u"{\n"
    u"  \"score\": <0-10 number>,\n"
    u"  \"passed\": <true|false>,\n"
    u"  \"reason\": \"<1-2 sentences>\",\n"
    u"  \"suggestedImprovement\": \"<one concrete next step or empty string>\"\n"
    u"}";

constexpr qint64 kOutputTokenCap = 400;

// The score as a number, from a number or a text that reads as one.
std::optional<double> numericScore(const QJsonValue& value)
{
    if (value.isDouble())
        return value.toDouble();
    // Models sometimes quote the number, so " 7.5 " counts as 7.5, while "7/10" does not parse and
    // counts as no score. Text such as "nan" does parse, which is why resultFrom checks for it.
    if (value.isString()) {
        bool ok = false;
        const double number = value.toString().trimmed().toDouble(&ok);
        if (ok)
            return number;
    }
    return std::nullopt;
}

} // namespace

ModelSelfCritique::ModelSelfCritique(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                     ProviderCredentials credentials, APIGateway* gateway)
    : m_settingsStore(&settingsStore), m_session(session), m_credentials(std::move(credentials)), m_gateway(gateway)
{
}

QString ModelSelfCritique::prompt(CritiqueKind kind, const QString& goal, const QString& response,
                                  const std::optional<QString>& recentContext)
{
    QString text = u"You are a strict but fair QA reviewer for an AI assistant. Rate the assistant's most recent "_s
        + kindPhrase(kind) + u" on how well it fulfilled the user's goal.\n\nUSER GOAL:\n"_s + goal;
    // A context of white space alone gets no heading; otherwise the text goes in untrimmed.
    if (recentContext && trimmedNonEmpty(*recentContext))
        text += u"\n\nRECENT CONTEXT:\n"_s + *recentContext;
    text += u"\n\nASSISTANT RESPONSE TO RATE:\n"_s + response + u"\n\n"_s + QString::fromUtf16(kInstructions);
    return text;
}

// A readable score is the one requirement. {"passed": true} is rejected with one issue and {} with
// two, while {"score": 8} is accepted and leaves the verdict to the threshold.
QStringList ModelSelfCritique::validateCritiqueJSON(const QJsonObject& object)
{
    QStringList issues;
    if (!numericScore(object.value(u"score"_s))) {
        issues.append(u"Missing or non-numeric 'score'."_s);
        if (!object.contains(u"passed"_s))
            issues.append(u"Missing 'passed' boolean and no parseable 'score'."_s);
    }
    return issues;
}

CritiqueResult ModelSelfCritique::resultFrom(const QJsonObject& object, CritiqueKind kind, double threshold)
{
    CritiqueResult result;
    result.kind = kind;
    const double score = numericScore(object.value(u"score"_s)).value_or(0);
    // The NaN test must come first, since std::clamp would hand NaN back unchanged and every later
    // comparison with it would be false. Other values are pulled into range: 12 becomes 10 and -1
    // becomes 0.
    result.score = std::isnan(score) ? 0 : std::clamp(score, 0.0, 10.0);
    const QJsonValue passed = object.value(u"passed"_s);
    // The model's own verdict goes before the threshold: {"score": 6, "passed": true} passes even
    // with a threshold of 7. A text passes only as "true" or "yes" in any case. With "passed"
    // absent, null or a number, the score decides, and a score equal to the threshold passes.
    if (passed.isBool()) {
        result.passed = passed.toBool();
    } else if (passed.isString()) {
        const QString word = passed.toString().toLower();
        result.passed = word == u"true"_s || word == u"yes"_s;
    } else {
        result.passed = result.score >= threshold;
    }
    const QJsonValue reason = object.value(u"reason"_s);
    result.reason = reason.isString() && !reason.toString().isEmpty() ? reason.toString() : u"No reason provided."_s;
    result.suggestedImprovement = object.value(u"suggestedImprovement"_s).toString();
    return result;
}

std::optional<CritiqueResult> ModelSelfCritique::parseAnswer(const QString& text, CritiqueKind kind, double threshold)
{
    const std::optional<QJsonObject> object = StructuredOutputRepair::parseJSONObject(text);
    if (!object || !validateCritiqueJSON(*object).isEmpty())
        return std::nullopt;
    return resultFrom(*object, kind, threshold);
}

// Sets the last member to true, which the other results built in this file leave at its default,
// so this outcome can be told from a low score the model really gave.
CritiqueResult ModelSelfCritique::failSafe(CritiqueKind kind)
{
    return CritiqueResult{4.0, false, u"Critique unavailable (parse). Defaulting to fail-safe."_s,
                          u"Retry the critique or review the output manually."_s, kind, true};
}

QCoro::Task<CritiqueResult> ModelSelfCritique::critique(CritiqueKind kind, QString goal, QString response,
                                                        std::optional<QString> recentContext, CancelToken cancel,
                                                        QUuid conversationID)
{
    if (!m_settingsStore)
        throw AssistantServiceError::noModelConfigured();
    const TovimbleSettings settings = m_settingsStore->settings();
    if (!settings.isProviderConfigured())
        throw AssistantServiceError::noModelConfigured();
    // Blank replies pass without a request. This comes after the configuration checks, so with no
    // model configured even a blank reply throws.
    if (!trimmedNonEmpty(response))
        co_return CritiqueResult{10, true, u"Nothing to rate."_s, QString(), kind};

    UtilityCompletionOptions options;
    options.maxTokens = kOutputTokenCap;
    options.timeLimit = std::chrono::seconds(30);
    options.gateway = m_gateway;
    options.requireText = true;
    options.meter = m_meter;
    options.conversationID = conversationID;
    // Transfer, status and credential errors go to the caller: a critique
    // that did not run is no verdict, least of all a pass.
    QString answer;
    try {
        QCoro::Task<QString> completion =
            requestUtilityCompletion(settings, &m_session, m_credentials, QString::fromLatin1(kSystemText),
                                     prompt(kind, goal, response, recentContext), std::move(options), cancel);
        answer = co_await completion;
    } catch (const AssistantServiceError& error) {
        if (error.code() != AssistantServiceErrorCode::decodingError)
            throw;
    }

    const double threshold = settings.critiquePassThreshold;
    if (std::optional<CritiqueResult> result = parseAnswer(answer, kind, threshold))
        co_return *result;
    // The local copy keeps the service alive through the await, even if setRepairService replaces
    // it meanwhile.
    if (const std::shared_ptr<StructuredOutputRepair> repair = m_repair) {
        QCoro::Task<std::optional<QJsonObject>> repairing = repair->repairWithValidator(
            StructuredOutputRepair::withoutCodeFences(answer), QString::fromUtf16(kRepairSchema), u"self_critique"_s, &validateCritiqueJSON,
            conversationID);
        const std::optional<QJsonObject> repaired = co_await repairing;
        // The repair call is not given the token, so a cancel during it is noticed only here,
        // before a verdict is returned.
        cancel.throwIfCancelled();
        if (repaired)
            co_return resultFrom(*repaired, kind, threshold);
    }
    co_return failSafe(kind);
}
