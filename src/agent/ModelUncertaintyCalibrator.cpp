/*
 * Decides whether the question at the end of an assistant reply is worth putting to the person.
 * Finding the question is plain text work; judging it runs through the destructive-action check,
 * the dismissed patterns, one model request, parsing with optional repair, and last the
 * independence level, and an early stage can end the judgement before the later ones run. Failures
 * share one helper, which answers `necessary`. Judging changes no counters: recordVerdict and
 * recordAnswered must be called for that, and they update the run's metrics, tell the observer and
 * then save the totals in the settings.
 */
#include "agent/ModelUncertaintyCalibrator.h"

#include "providers/AssistantServiceError.h"
#include "assistant/UtilityCompletion.h"
#include "core/Logging.h"
#include "providers/APIGateway.h"
#include "providers/StructuredOutputRepair.h"
#include "settings/TovimbleSettingsStore.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace {

// The keys and the three verdict words asked for here are the ones assessmentFrom reads and
// compares, so a change on one side needs the same change on the other.
constexpr char16_t kClosing[] =
    u"Score the question as one of:\n"
    u"- \"necessary\": the assistant cannot make a sensible default \u2014 the answer materially changes the outcome "
    u"and a wrong guess would cause harm or rework.\n"
    u"- \"preferable\": the assistant could make a reasonable assumption, but the user might still want input. The "
    u"user should see it but should be able to dismiss with one click.\n"
    u"- \"unnecessary\": the assistant should just make a reasonable assumption and proceed. The question is "
    u"over-asking.\n"
    u"\n"
    u"Be biased toward \"unnecessary\" / \"preferable\". Anthropic's autonomy research found that AI agents over-ask "
    u"at ~16% when the human-baseline interrupt rate is ~7% \u2014 most clarifying questions are unnecessary.\n"
    u"\n"
    u"Respond with STRICT JSON ONLY, no prose, no code fences:\n"
    u"{\"verdict\": \"necessary\"|\"preferable\"|\"unnecessary\", \"reasoning\": \"<one sentence>\", "
    u"\"assumption\": \"<the concrete assumption the assistant should make if it proceeds without asking; one "
    u"sentence>\"}";

// The shape handed to the repair service. It must name the same keys as kClosing, because a
// repaired object goes through the same validator and the same reader.
constexpr char16_t kRepairShape[] =
    u"{\n"
    u"  \"verdict\": \"necessary\"|\"preferable\"|\"unnecessary\",\n"
    u"  \"reasoning\": \"<one sentence>\",\n"
    u"  \"assumption\": \"<one sentence>\"\n"
    u"}";

// Compared as substrings with the lower-cased last sentence, so entries must be lower case. They
// catch questions that end without a question mark: "Let me know which file to use." counts
// through "let me know".
const QStringList kAskingPhrases = {
    u"should i"_s, u"shall i"_s, u"do you want"_s, u"would you like"_s, u"which would you"_s, u"which one"_s,
    u"let me know"_s, u"can you confirm"_s, u"could you confirm"_s, u"would you prefer"_s, u"do you prefer"_s,
    u"any preference"_s, u"any specific"_s, u"just to clarify"_s, u"to clarify"_s, u"before i"_s,
    u"before proceeding"_s, u"should we"_s, u"would you rather"_s,
};

const QStringList kCourtesyPhrases = {
    u"anything else"_s, u"does that help"_s, u"did that work"_s, u"is that ok"_s, u"is there anything else"_s,
    u"make sense"_s,
};

// The result is returned without passing through mapped, so a bold independence level does not
// lower the verdict of a failed judgement.
CalibratorAssessment calibratorUnavailable(const QString& why)
{
    return CalibratorAssessment{CalibratorVerdict::necessary, u"Calibrator unavailable ("_s + why + u")."_s, QString()};
}

} // namespace

// The session is kept as a reference and has to outlive this object. The settings store and the
// gateway are held through QPointer, so their destruction shows as null.
ModelUncertaintyCalibrator::ModelUncertaintyCalibrator(TovimbleSettingsStore& settingsStore,
                                                       QNetworkAccessManager& session, ProviderCredentials credentials,
                                                       std::shared_ptr<CalibratorLessonsStore> lessons,
                                                       APIGateway* gateway)
    : m_settingsStore(&settingsStore), m_session(session), m_credentials(std::move(credentials)),
      m_lessons(std::move(lessons)), m_gateway(gateway)
{
}

std::optional<QString> ModelUncertaintyCalibrator::extractClarifyingQuestion(const QString& reply)
{
    const QString trimmed = reply.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    // Splitting removes the marks themselves, so the sentences, and the question finally returned,
    // carry no closing punctuation.
    static const QRegularExpression breaks(u"[.!?\\n]"_s);
    QStringList sentences;
    for (const QString& piece : trimmed.split(breaks)) {
        if (const QString sentence = piece.trimmed(); !sentence.isEmpty())
            sentences.append(sentence);
    }
    // Possible although the reply is not blank: "..." splits into nothing but empty pieces.
    if (sentences.isEmpty())
        return std::nullopt;
    const QString last = sentences.last().toLower();
    const auto containsAny = [&](const QStringList& phrases) {
        return std::any_of(phrases.cbegin(), phrases.cend(), [&](const QString& p) { return last.contains(p); });
    };
    // The question mark has to be looked for in the whole reply, since the split has already taken
    // it off the last sentence.
    if (!trimmed.endsWith(u'?') && !containsAny(kAskingPhrases))
        return std::nullopt;
    if (containsAny(kCourtesyPhrases))
        return std::nullopt;
    if (sentences.size() == 1)
        return sentences.last();
    return sentences[sentences.size() - 2] + u". "_s + sentences.last();
}

std::optional<QString> ModelUncertaintyCalibrator::detectQuestion(const QString& reply) const
{
    return extractClarifyingQuestion(reply);
}

bool ModelUncertaintyCalibrator::isDestructiveQuestion(const QString& question)
{
    // The patterns below are written in lower case and set no case-insensitive option, so they
    // depend on this step.
    const QString text = question.toLower();
    // Most stems take any ending, but "drop" lists its endings so that "dropdown" does not match,
    // and the word boundaries keep "rm" from matching inside "confirm".
    static const QRegularExpression verbs(
        u"\\b(delet\\w*|remov\\w*|eras\\w*|wip(e|es|ed|ing)|purg\\w*|destroy\\w*|drop(s|ped|ping)?|truncat\\w*|"
        u"overwr\\w*|reset\\w*|discard\\w*|revert\\w*|uninstall\\w*|shred\\w*|unlink\\w*|rm|rmdir|"
        u"force[- ]push\\w*)\\b"_s);
    // The flag must follow "push" with no sentence mark between them. The boundary after "-f" lets
    // "push -f" match but not "push my-feature".
    static const QRegularExpression forcedPush(u"\\bpush\\b[^.?!]*(--force|-f\\b)"_s);
    // "format" as a verb ("should I format the disk"), not the noun ("which format").
    static const QRegularExpression formatting(
        u"\\b(i|we|to|you|should|shall|can|will|me|and|then)\\s+(re)?format(s|ted|ting)?\\b|\\b(re)?formatting\\b"_s);
    return verbs.match(text).hasMatch() || forcedPush.match(text).hasMatch() || formatting.match(text).hasMatch();
}

QString ModelUncertaintyCalibrator::buildPrompt(const QString& goal, const QString& recentContext,
                                                const QString& question,
                                                const QList<CalibratorLessonsStore::DismissedPattern>& dismissals)
{
    QString text =
        u"You are a calibration judge for an AI assistant. The assistant just emitted a clarifying question to the "
        u"user. Decide whether the question was actually necessary to make progress, or whether the assistant could "
        u"have made a reasonable assumption and continued.\n\nUSER GOAL:\n"_s
        + (goal.isEmpty() ? u"(unspecified)"_s : goal);
    // Context of blanks alone is left out together with its heading, while an empty goal keeps its
    // heading and reads "(unspecified)".
    if (!recentContext.trimmed().isEmpty())
        text += u"\n\nRECENT CONTEXT:\n"_s + recentContext;
    text += u"\n\nQUESTION TO JUDGE:\n"_s + question;
    if (!dismissals.isEmpty()) {
        text += u"\n\nQUESTIONS THE USER PREVIOUSLY DISMISSED (treat similar questions as unnecessary):\n"_s;
        // Only the first eight entries reach the prompt, although assess asks the store for ten; a
        // shorter list is used whole.
        for (const CalibratorLessonsStore::DismissedPattern& dismissal : dismissals.mid(0, 8))
            text += u"- "_s + dismissal.question + u'\n';
    }
    return text + u"\n\n"_s + QString::fromUtf16(kClosing);
}

QStringList ModelUncertaintyCalibrator::validateVerdictJSON(const QJsonObject& object)
{
    // Only the presence of a string verdict is checked. An unknown word passes, and a missing
    // reasoning or assumption later becomes an empty string. An empty list means valid.
    if (object.value(u"verdict"_s).isString())
        return {};
    return {u"Missing verdict."_s};
}

CalibratorAssessment ModelUncertaintyCalibrator::assessmentFrom(const QJsonObject& object)
{
    const QString verdict = object.value(u"verdict"_s).toString().toLower();
    CalibratorAssessment assessment;
    // Any other word, "necessary" included, leaves the verdict at the default of
    // CalibratorAssessment, so changing that default would change what a plain "necessary" answer
    // means.
    if (verdict == u"preferable"_s)
        assessment.verdict = CalibratorVerdict::preferable;
    else if (verdict == u"unnecessary"_s)
        assessment.verdict = CalibratorVerdict::unnecessary;
    assessment.reasoning = object.value(u"reasoning"_s).toString();
    assessment.assumption = object.value(u"assumption"_s).toString();
    return assessment;
}

CalibratorVerdict ModelUncertaintyCalibrator::mapped(CalibratorVerdict verdict, IndependenceLevel level)
{
    // Cautious turns "unnecessary" into "preferable", so nothing is suppressed. Bold moves one
    // step down: "necessary" becomes "preferable" and "preferable" becomes "unnecessary". A
    // "necessary" verdict therefore never ends as "unnecessary" at these levels.
    switch (level) {
    case IndependenceLevel::cautious:
        return verdict == CalibratorVerdict::necessary ? verdict : CalibratorVerdict::preferable;
    case IndependenceLevel::balanced:
        return verdict;
    case IndependenceLevel::bold:
        return verdict == CalibratorVerdict::necessary ? CalibratorVerdict::preferable : CalibratorVerdict::unnecessary;
    }
    return verdict;
}

// The arguments are taken by value because they must live in the coroutine frame across the
// awaits; references could dangle once the caller moves on.
QCoro::Task<CalibratorAssessment> ModelUncertaintyCalibrator::assess(QString question, QString userGoal,
                                                                     QString recentContext, QUuid conversationID,
                                                                     CancelToken cancel)
{
    // What could lose the person's work is theirs to decide, whatever was
    // dismissed before and whatever the model thinks.
    if (isDestructiveQuestion(question)) {
        // Returning here also skips mapped, which at the bold level would turn this verdict into
        // "preferable".
        co_return CalibratorAssessment{CalibratorVerdict::necessary,
                                       u"The question is about a destructive action; the person decides it."_s,
                                       QString()};
    }
    // Local copies for use after the awaits: the shared pointer keeps the lessons store alive, and
    // the QPointer turns null if the settings store is destroyed in the meantime.
    QPointer<TovimbleSettingsStore> settingsStore = m_settingsStore;
    const std::shared_ptr<CalibratorLessonsStore> lessons = m_lessons;
    if (lessons) {
        QCoro::Task<bool> matching = lessons->hasSimilarDismissal(question);
        if (co_await matching) {
            // A match is answered without a model request. The cautious level still shows the
            // question; a settings store that is gone counts as not cautious.
            const bool cautious =
                settingsStore && settingsStore->settings().independenceLevel == IndependenceLevel::cautious;
            co_return CalibratorAssessment{
                cautious ? CalibratorVerdict::preferable : CalibratorVerdict::unnecessary,
                u"Matched a recently dismissed question pattern."_s,
                u"Proceeding using the same assumption you've made before for similar questions."_s};
        }
    }
    if (!settingsStore || !settingsStore->settings().isProviderConfigured())
        co_return calibratorUnavailable(u"no model configured"_s);
    // A copy, so later edits to the settings do not change the request being built.
    const TovimbleSettings settings = settingsStore->settings();

    QList<CalibratorLessonsStore::DismissedPattern> dismissals;
    if (lessons) {
        QCoro::Task<QList<CalibratorLessonsStore::DismissedPattern>> reading = lessons->recentDismissals(10);
        dismissals = co_await reading;
    }

    UtilityCompletionOptions options;
    options.maxTokens = outputTokenCap;
    options.timeLimit = std::chrono::seconds(timeLimitSeconds);
    options.gateway = m_gateway;
    options.meter = m_meter;
    options.conversationID = conversationID;
    // Declared outside the try because a decoding error falls through with it still empty, leaving
    // the outcome to the parsing and repair below.
    QString answer;
    try {
        QCoro::Task<QString> completion = requestUtilityCompletion(
            settings, &m_session, m_credentials, QString::fromLatin1(kSystemText),
            buildPrompt(userGoal, recentContext, question, dismissals), std::move(options), cancel);
        answer = co_await completion;
    } catch (const OperationCancelledError&) {
        co_return calibratorUnavailable(u"cancelled"_s);
    } catch (const AssistantServiceError& error) {
        // An answer that came but could not be read goes on to parsing;
        // anything else means no judgement.
        if (error.code() == AssistantServiceErrorCode::noModelConfigured)
            co_return calibratorUnavailable(u"no model configured"_s);
        // The token is asked as well as the error code, so a request that fails in some other way
        // after a cancel is still reported as cancelled and not as a network failure.
        if (error.code() == AssistantServiceErrorCode::cancelled || cancel.isCancelled())
            co_return calibratorUnavailable(u"cancelled"_s);
        if (error.code() != AssistantServiceErrorCode::decodingError) {
            qCInfo(lcAssistant, "UncertaintyCalibrator: request failed: %s", error.what());
            co_return calibratorUnavailable(u"network"_s);
        }
    } catch (const std::exception& error) {
        // Other standard exceptions also get the reason "network", so that word alone does not
        // prove a connection problem; the log line has the detail.
        qCInfo(lcAssistant, "UncertaintyCalibrator: request failed: %s", error.what());
        co_return calibratorUnavailable(u"network"_s);
    }

    std::optional<QJsonObject> object = StructuredOutputRepair::parseJSONObject(answer);
    if (!object || !validateVerdictJSON(*object).isEmpty()) {
        // Drops an object that parsed but has no string verdict. Without this it would pass the
        // check for a missing object when no repair service is attached.
        object.reset();
        if (const std::shared_ptr<StructuredOutputRepair> repair = m_repair) {
            QCoro::Task<std::optional<QJsonObject>> repairing =
                repair->repairWithValidator(StructuredOutputRepair::withoutCodeFences(answer), QString::fromUtf16(kRepairShape),
                                            u"uncertainty_calibrator"_s, &validateVerdictJSON, conversationID);
            object = co_await repairing;
        }
    }
    // The repair call is not given the token, so a cancel during the repair is noticed only here.
    if (cancel.isCancelled())
        co_return calibratorUnavailable(u"cancelled"_s);
    if (!object)
        co_return calibratorUnavailable(u"parse"_s);
    CalibratorAssessment assessment = assessmentFrom(*object);
    // The level in force when the answer arrived.
    const IndependenceLevel level = settingsStore ? settingsStore->settings().independenceLevel : settings.independenceLevel;
    assessment.verdict = mapped(assessment.verdict, level);
    co_return assessment;
}

// A "preferable" verdict counts as asked, because the person still sees the question. Each call
// adds one to the scored turns and one to either the asked or the suppressed turns.
void ModelUncertaintyCalibrator::recordVerdict(CalibratorVerdict verdict)
{
    ++m_metrics.turnsScored;
    const bool asked = verdict != CalibratorVerdict::unnecessary;
    if (asked)
        ++m_metrics.turnsThatAsked;
    else
        ++m_metrics.turnsSuppressed;
    if (m_observer)
        m_observer(m_metrics);
    // The run's metrics and the observer are already up to date here, so they keep working after
    // the settings store is gone.
    if (!m_settingsStore)
        return;
    m_settingsStore->editSettings([asked](TovimbleSettings& settings) {
        ++settings.clarificationTurnsTotal;
        if (asked)
            ++settings.clarificationAsksTotal;
    });
    // The totals outlive the run only when written.
    m_settingsStore->save();
}

// Counts the answer only, not a scored turn, so it complements recordVerdict and does not replace
// it.
void ModelUncertaintyCalibrator::recordAnswered()
{
    ++m_metrics.turnsUserAnswered;
    if (m_observer)
        m_observer(m_metrics);
    if (!m_settingsStore)
        return;
    m_settingsStore->editSettings([](TovimbleSettings& settings) { ++settings.clarificationAnswersTotal; });
    m_settingsStore->save();
}
