/*
 * Asks the configured model for text on behalf of the skill code, and turns one such answer into a
 * new skill. authorSkill builds a prompt from a gap, sends it through callLLM and hands the reply
 * to buildAuthoredSkill, which reads the JSON and fills what is missing from the gap. callLLM is
 * the one place that makes a request, so its limits hold for the authoring call too. Nothing here
 * writes to the skill store.
 */
#include "skills/SkillAuthor.h"

#include "assistant/UtilityCompletion.h"
#include "providers/APIGateway.h"
#include "providers/StructuredOutputRepair.h"
#include "skills/SkillRecords.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

namespace {

// The keys name, description, keywords and body are the ones buildAuthoredSkill reads. Renaming
// one here without changing it there would make that field fall back to the gap.
const QString kAuthoringSystemPrompt =
    u"You are a skill authoring engine. Given a capability gap description, generate a SKILL.md file that teaches an "
    u"AI assistant how to handle this type of request.\n"
    u"\n"
    u"Return ONLY valid JSON:\n"
    u"{\n"
    u"  \"name\": \"kebab-case-skill-name\",\n"
    u"  \"description\": \"Pushy description with specific contexts and keywords for reliable trigger activation\",\n"
    u"  \"keywords\": [\"keyword1\", \"keyword2\"],\n"
    u"  \"body\": \"Full SKILL.md content in markdown. Use imperative form. Include examples. Explain the why.\"\n"
    u"}\n"
    u"\n"
    u"Writing principles:\n"
    u"1. Explain the WHY, not rigid rules \u2014 enable generalization\n"
    u"2. Keep it lean \u2014 under 500 lines\n"
    u"3. Use imperative form \u2014 direct instructions\n"
    u"4. Include 2-3 input/output examples\n"
    u"5. Generalize \u2014 optimize for many different prompts, not specific test cases"_s;

} // namespace
#include "settings/TovimbleSettingsStore.h"

SkillAuthor::SkillAuthor(TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                         ProviderCredentials credentials, APIGateway* gateway)
    : m_settingsStore(settingsStore), m_session(session), m_credentials(std::move(credentials)), m_gateway(gateway)
{
}

QCoro::Task<QString> SkillAuthor::callLLM(QString systemText, QString userText, QUuid conversationID,
                                          CancelToken cancel)
{
    UtilityCompletionOptions options;
    options.maxTokens = 4096;
    options.timeLimit = std::chrono::seconds(60);
    options.gateway = m_gateway;
    options.requireText = true;
    // The meter is set after construction through setModelCallMeter, so a call made before that
    // goes out with an empty one.
    options.meter = m_meter;
    options.conversationID = conversationID;
    QCoro::Task<QString> completion =
        requestUtilityCompletion(m_settingsStore.settings(), &m_session, m_credentials, std::move(systemText),
                                 std::move(userText), std::move(options), std::move(cancel));
    QString reply = co_await completion;
    co_return reply;
}

QJsonObject SkillAuthor::extractJSONObject(const QString& reply)
{
    // No object in the reply becomes an empty one, so callers can look up keys without a check and
    // get undefined values.
    return StructuredOutputRepair::parseJSONObject(reply).value_or(QJsonObject());
}

QString SkillAuthor::authoringUserPrompt(const SkillGap& gap)
{
    // A gap without a tool is written as "Tool: none", and the evidence goes on one line: two
    // entries "a" and "b" read "Evidence: a; b".
    return u"Gap type: "_s + toString(gap.type) + u"\nTool: "_s + gap.toolName.value_or(u"none"_s)
         + u"\nDescription: "_s + gap.description + u"\nEvidence: "_s + gap.evidence.join(u"; "_s);
}

QCoro::Task<std::pair<SkillManifest, QString>> SkillAuthor::authorSkill(SkillGap gap, QUuid conversationID)
{
    auto calling = callLLM(kAuthoringSystemPrompt, authoringUserPrompt(gap), conversationID);
    const QString reply = co_await calling;
    co_return buildAuthoredSkill(reply, gap);
}

std::pair<SkillManifest, QString> SkillAuthor::buildAuthoredSkill(const QString& reply, const SkillGap& gap)
{
    const QJsonObject json = extractJSONObject(reply);
    // Each field falls back on its own when it is missing or not a string. A reply with a good
    // body but a number as its name keeps the body and is named after the gap's tool, or
    // "new-skill" without one.
    const QString name = json.value(u"name"_s).isString() ? json.value(u"name"_s).toString()
                                                           : gap.toolName.value_or(u"new-skill"_s);
    const QString description =
        json.value(u"description"_s).isString() ? json.value(u"description"_s).toString() : gap.description;
    QStringList keywords;
    const QJsonArray list = json.value(u"keywords"_s).toArray();
    // The list is taken whole or not at all: ["csv", 3] gives no keywords, because one entry is
    // not a string.
    if (std::all_of(list.begin(), list.end(), [](const QJsonValue& v) { return v.isString(); })) {
        for (const QJsonValue& keyword : list)
            keywords.append(keyword.toString());
    }
    const QString body = json.value(u"body"_s).isString() ? json.value(u"body"_s).toString()
                                                           : u"# "_s + name + u"\n\nNo instructions generated."_s;
    // The model is asked for a single description, so the same text is passed for two of the
    // manifest's arguments.
    return {SkillManifest::create(name, description, description, keywords, SkillLineage::manual), body};
}
