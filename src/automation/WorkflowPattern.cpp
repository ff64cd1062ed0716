/*
 * Converts patterns and their steps to and from JSON and derives two values a pattern carries, its
 * hash and its time stamps. A pattern leaves each step to the step's own conversion. The keys
 * written and the keys read must stay the same, since stored files are read back by them.
 */
#include "automation/WorkflowPattern.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

QJsonObject WorkflowToolStep::toJson() const
{
    return QJsonObject{{u"toolName"_s, toolName}, {u"description"_s, description}, {u"order"_s, order}};
}

WorkflowToolStep WorkflowToolStep::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    return WorkflowToolStep{reader.string("toolName"_L1), reader.string("description"_L1),
                            reader.integer("order"_L1)};
}

// Only the names and their places in the list count; a step's order field and description are
// ignored. Steps search, read, read give "search|read|read".
QString WorkflowPattern::computeSimilarityHash(const QList<WorkflowToolStep>& steps)
{
    QStringList names;
    names.reserve(steps.size());
    for (const WorkflowToolStep& step : steps)
        names.append(step.toolName);
    return names.join(u'|');
}

// Drops the fraction of a second, so 10:15:30.900 becomes 10:15:30 and a stamp can still compare
// equal after being written and read back.
QDateTime WorkflowPattern::now()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
}

QJsonObject WorkflowPattern::toJson() const
{
    QJsonArray steps;
    for (const WorkflowToolStep& step : toolSequence)
        steps.append(step.toJson());
    QJsonObject json{
        {u"id"_s, id},
        {u"intentSummary"_s, intentSummary},
        {u"promptExemplar"_s, promptExemplar},
        {u"toolSequence"_s, steps},
        {u"usageCount"_s, usageCount},
        {u"createdAt"_s, isoDateStringWholeSeconds(createdAt)},
        {u"lastUsedAt"_s, isoDateStringWholeSeconds(lastUsedAt)},
        {u"similarityHash"_s, similarityHash},
    };
    // The key is left out while there is no skill, which is why fromJson reads it as optional.
    if (promotedToSkillID)
        json.insert(u"promotedToSkillID"_s, *promotedToSkillID);
    return json;
}

WorkflowPattern WorkflowPattern::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    WorkflowPattern pattern;
    pattern.id = reader.string("id"_L1);
    pattern.intentSummary = reader.string("intentSummary"_L1);
    pattern.promptExemplar = reader.string("promptExemplar"_L1);
    pattern.toolSequence = reader.list<WorkflowToolStep>("toolSequence"_L1);
    pattern.usageCount = reader.integer("usageCount"_L1);
    pattern.createdAt = reader.date("createdAt"_L1, parseIsoDateWholeSeconds);
    pattern.lastUsedAt = reader.date("lastUsedAt"_L1, parseIsoDateWholeSeconds);
    pattern.promotedToSkillID = reader.optionalString("promotedToSkillID"_L1);
    // Taken as stored, not computed again from the steps: code that builds or changes a sequence
    // has to set the hash itself.
    pattern.similarityHash = reader.string("similarityHash"_L1);
    return pattern;
}
