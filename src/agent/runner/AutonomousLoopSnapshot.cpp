/*
 * Turns the state of an autonomous run into a JSON object and back. The snapshot's toJson nests
 * the objects that its tasks and root goal make of themselves, and fromJson reads the same keys
 * through a JsonObjectReader, so a key renamed on one side has to be renamed on the other.
 * Optional members are written only when set, and an absent key reads back as unset. Decoding
 * fills a local value and returns it whole; a JsonDecodeError on the way passes to the caller.
 */
#include "agent/runner/AutonomousLoopSnapshot.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

using namespace Qt::StringLiterals;

QJsonObject AutonomousLoopSnapshot::PersistedTask::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"description"_s, description},
        {u"status"_s, status},
        {u"errorCount"_s, errorCount},
        {u"attempts"_s, attempts},
    };
    // Presence decides, not content: a result that was set to an empty string is still written,
    // while a task without one gets no key.
    if (result)
        object[u"result"_s] = *result;
    return object;
}

AutonomousLoopSnapshot::PersistedTask AutonomousLoopSnapshot::PersistedTask::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    PersistedTask task;
    task.id = reader.uuid("id"_L1);
    task.description = reader.string("description"_L1);
    task.status = reader.string("status"_L1);
    task.result = reader.optionalString("result"_L1);
    task.errorCount = reader.integer("errorCount"_L1);
    task.attempts = reader.integer("attempts"_L1);
    return task;
}

QJsonObject AutonomousLoopSnapshot::toJson() const
{
    QJsonArray taskArray;
    for (const PersistedTask& task : tasks)
        taskArray.append(task.toJson());
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"conversationID"_s, uuidText(conversationID)},
        {u"conversationTitle"_s, conversationTitle},
        {u"originalRequest"_s, originalRequest},
        {u"overallGoal"_s, overallGoal},
        {u"redirections"_s, QJsonArray::fromStringList(redirections)},
        {u"tasks"_s, taskArray},
        {u"currentIndex"_s, currentIndex},
        {u"totalErrorsUsed"_s, totalErrorsUsed},
        {u"createdAt"_s, persistedDateText(createdAt)},
        {u"updatedAt"_s, persistedDateText(updatedAt)},
    };
    if (conversationPrivacy != ConversationPrivacy::normal)
        object[u"conversationPrivacy"_s] = toString(conversationPrivacy);
    if (rootGoal)
        object[u"rootGoal"_s] = rootGoal->toJson();
    // Written whether or not there is a root goal, and not compared with its tree;
    // GoalStack::restore goes to the root when the id is not in it.
    if (cursorGoalID)
        object[u"cursorGoalID"_s] = uuidText(*cursorGoalID);
    return object;
}

AutonomousLoopSnapshot AutonomousLoopSnapshot::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    AutonomousLoopSnapshot snapshot;
    snapshot.id = reader.uuid("id"_L1);
    snapshot.conversationID = reader.uuid("conversationID"_L1);
    snapshot.conversationTitle = reader.string("conversationTitle"_L1);
    // An absent key leaves the member's default, normal; a name that is not recognised gives
    // normal too.
    if (const std::optional<QString> privacy = reader.optionalString("conversationPrivacy"_L1))
        snapshot.conversationPrivacy = conversationPrivacyFromString(*privacy).value_or(ConversationPrivacy::normal);
    snapshot.originalRequest = reader.string("originalRequest"_L1);
    snapshot.overallGoal = reader.string("overallGoal"_L1);
    snapshot.redirections = reader.stringList("redirections"_L1);
    snapshot.tasks = reader.list<PersistedTask>("tasks"_L1);
    snapshot.currentIndex = reader.integer("currentIndex"_L1);
    snapshot.totalErrorsUsed = reader.integer("totalErrorsUsed"_L1);
    // parseIsoDate has to accept what persistedDateText writes, so the two change together.
    snapshot.createdAt = reader.date("createdAt"_L1, parseIsoDate);
    snapshot.updatedAt = reader.date("updatedAt"_L1, parseIsoDate);
    snapshot.rootGoal = reader.optionalRecord<PersistedGoal>("rootGoal"_L1);
    snapshot.cursorGoalID = reader.optionalUuid("cursorGoalID"_L1);
    return snapshot;
}
