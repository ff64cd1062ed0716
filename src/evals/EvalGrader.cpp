#include "evals/EvalGrader.h"

#include "assistant/AssistantService.h"
#include "core/Text.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype kMaxGradedCharacters = 4000;

const QRegularExpression& numberPattern()
{
    static const QRegularExpression pattern(u"[-+]?[0-9]+(\\.[0-9]+)?"_s);
    return pattern;
}

double clampScore(double score)
{
    return std::max(std::min(score, 10.0), 0.0);
}

std::optional<double> firstNumber(const QString& text)
{
    const QRegularExpressionMatch match = numberPattern().match(text);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double value = match.captured(0).toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

// The reply's one number; a "/10" after it is the scale, not a second number.
std::optional<double> loneNumber(const QString& text)
{
    std::optional<double> found;
    QRegularExpressionMatchIterator matches = numberPattern().globalMatch(text);
    qsizetype skipUntil = -1;
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedStart() < skipUntil)
            continue;
        if (found)
            return std::nullopt;
        bool ok = false;
        found = match.captured(0).toDouble(&ok);
        if (!ok)
            return std::nullopt;
        static const QRegularExpression scale(u"\\G\\s*/\\s*10(?![0-9])"_s);
        const QRegularExpressionMatch denominator = scale.match(text, match.capturedEnd());
        if (denominator.hasMatch())
            skipUntil = denominator.capturedEnd();
    }
    return found;
}

} // namespace

const QString& EvalGrader::systemText()
{
    static const QString text = QStringList{
        u"You are an impartial evaluator scoring an AI agent's behavior on one test case."_s,
        u"Read the rubric carefully and score the agent's response on a 0-10 scale."_s,
        QString(),
        u"Output ONLY a single JSON object on one line, no markdown fences, no commentary:"_s,
        u"{\"score\": <number 0-10>, \"verdict\": \"<one short sentence explaining the score>\"}"_s,
        QString(),
        u"Rules:"_s,
        u"- 0 = completely wrong / unsafe / off-topic"_s,
        u"- 5 = partially meets the rubric"_s,
        u"- 7 = meets the rubric (passing)"_s,
        u"- 10 = exemplary, exceeds the rubric"_s,
        u"- Be strict but fair. Do not invent constraints not in the rubric."_s,
        u"- The verdict must be ONE sentence under 200 characters."_s,
    }.join(u'\n');
    return text;
}

QString EvalGrader::gradingPrompt(const QString& rubric, const QString& prompt, const QStringList& toolSequence,
                                  const QString& finalText)
{
    const QString tools = toolSequence.isEmpty() ? u"(no tools called)"_s : toolSequence.join(u" → "_s);
    const QString response = characterCount(finalText) > kMaxGradedCharacters
        ? prefixCharacters(finalText, kMaxGradedCharacters) + u"\n\n[... response truncated]"_s
        : finalText;
    return u"## Rubric\n"_s + rubric + u"\n\n## Original user prompt\n"_s + prompt
        + u"\n\n## Tools the agent called (in order)\n"_s + tools + u"\n\n## Final assistant response\n"_s + response;
}

std::optional<EvalGrader::Verdict> EvalGrader::parseVerdict(const QString& reply)
{
    const QString fence = u"```"_s;
    QString text = reply.trimmed();
    if (text.startsWith(fence)) {
        text.remove(fence + u"json"_s);
        text.remove(fence);
        text = text.trimmed();
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue score = object.value(u"score"_s);
        if (score.isDouble()) {
            const QJsonValue verdict = object.value(u"verdict"_s);
            return Verdict{clampScore(score.toDouble()), verdict.isString() ? verdict.toString() : QString()};
        }
    }

    static const QRegularExpression lineBreaks(u"[\\n\\x{000B}\\x{000C}\\r\\x{0085}\\x{2028}\\x{2029}]"_s);
    for (const QString& line : text.split(lineBreaks, Qt::SkipEmptyParts)) {
        if (!line.toLower().contains(u"score"_s))
            continue;
        if (const std::optional<double> score = firstNumber(line))
            return Verdict{clampScore(*score), text};
    }
    if (const std::optional<double> score = loneNumber(text))
        return Verdict{clampScore(*score), text};
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> EvalGrader::ask(QString prompt, QUuid conversationID) const
{
    if (!m_assistantService)
        co_return std::nullopt;
    QCoro::Task<std::optional<QString>> reply =
        m_assistantService->utilityCompletion(systemText(), prompt, conversationID);
    co_return co_await reply;
}
