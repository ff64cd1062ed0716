/*
 * Converts the saved goal tree to JSON and back, each goal carrying its children and attempts
 * inside it. Writing and reading both recurse from the root down, and reading counts levels as it
 * goes and gives up on the whole tree by exception at the first error. Statuses and outcomes pass
 * through as plain text, so turning them into known values is left to the user of the result.
 */
#include "agent/runner/PersistedGoal.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

// Fractions of a second are lost, so a goal written and read back may not compare equal to the one
// it came from.
QString persistedDateText(const QDateTime& date)
{
    return isoDateStringWholeSeconds(date);
}

QJsonObject PersistedAttempt::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"strategy"_s, strategy},
        {u"startedAt"_s, persistedDateText(startedAt)},
        {u"outcome"_s, outcome},
    };
    // An unset optional leaves its key out, while an empty text is still written as "". Reading
    // can therefore tell the two apart.
    if (endedAt)
        object[u"endedAt"_s] = persistedDateText(*endedAt);
    if (error)
        object[u"error"_s] = *error;
    if (lessonLearned)
        object[u"lessonLearned"_s] = *lessonLearned;
    return object;
}

PersistedAttempt PersistedAttempt::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    PersistedAttempt attempt;
    attempt.id = reader.uuid("id"_L1);
    attempt.strategy = reader.string("strategy"_L1);
    attempt.startedAt = reader.date("startedAt"_L1, parseIsoDate);
    attempt.endedAt = reader.optionalDate("endedAt"_L1, parseIsoDate);
    attempt.outcome = reader.string("outcome"_L1);
    attempt.error = reader.optionalString("error"_L1);
    attempt.lessonLearned = reader.optionalString("lessonLearned"_L1);
    return attempt;
}

// Recurses once per level without a depth check of its own; it relies on the tree having been kept
// within maxDepth when it was built or read.
QJsonObject PersistedGoal::toJson() const
{
    QJsonArray childArray;
    for (const PersistedGoal& child : children)
        childArray.append(child.toJson());
    QJsonArray attemptArray;
    for (const PersistedAttempt& attempt : attempts)
        attemptArray.append(attempt.toJson());
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"description"_s, description},
        {u"status"_s, status},
        {u"children"_s, childArray},
        {u"attempts"_s, attemptArray},
        {u"constraints"_s, QJsonArray::fromStringList(constraints)},
        {u"errorCount"_s, errorCount},
        {u"createdAt"_s, persistedDateText(createdAt)},
        {u"updatedAt"_s, persistedDateText(updatedAt)},
    };
    if (parentID)
        object[u"parentID"_s] = uuidText(*parentID);
    if (result)
        object[u"result"_s] = *result;
    return object;
}

PersistedGoal PersistedGoal::fromJson(const QJsonValue& value)
{
    // The root counts as level 0.
    return fromJson(value, 0);
}

PersistedGoal PersistedGoal::fromJson(const QJsonValue& value, int depth)
{
    // Checked before anything of the goal is read, so a hostilely deep or damaged file cannot
    // drive the recursion further. Levels 0 to 63 pass; a chain of 65 goals throws at its last
    // one, at level 64.
    if (depth >= maxDepth)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, QString(),
                              u"goal tree deeper than %1 levels"_s.arg(maxDepth));
    const JsonObjectReader reader(value);
    PersistedGoal goal;
    goal.id = reader.uuid("id"_L1);
    goal.description = reader.string("description"_L1);
    goal.status = reader.string("status"_L1);
    goal.parentID = reader.optionalUuid("parentID"_L1);
    const QJsonArray childArray = reader.array("children"_L1);
    for (qsizetype i = 0; i < childArray.size(); ++i) {
        // The two wrappers add the key and the index to the place an error reports, so a bad field
        // in the second child is traced to "children", then index 1. They nest along with the
        // recursion and build up the full path.
        goal.children.append(decodingUnder(u"children"_s, [&] {
            return decodingUnder(jsonIndexComponent(i), [&] { return fromJson(childArray.at(i), depth + 1); });
        }));
    }
    goal.attempts = reader.list<PersistedAttempt>("attempts"_L1);
    goal.constraints = reader.stringList("constraints"_L1);
    goal.result = reader.optionalString("result"_L1);
    goal.errorCount = reader.integer("errorCount"_L1);
    goal.createdAt = reader.date("createdAt"_L1, parseIsoDate);
    goal.updatedAt = reader.date("updatedAt"_L1, parseIsoDate);
    return goal;
}
