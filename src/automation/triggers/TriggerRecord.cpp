/*
 * Converts trigger rules between three forms: a row of the table triggers, the JSON texts kept in
 * it, and the structs the engine works with. Reading a row leaves the condition and action as
 * text, and the decode functions turn them into structs when they are needed. The two paths fail
 * differently: an unreadable row throws TriggerRecordError, while unreadable JSON gives nothing.
 * Enum values pass through the name tables in both directions, so the texts there are part of the
 * stored format.
 */
#include "automation/triggers/TriggerRecord.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqliteRowReader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Used for writing and for reading, so changing a text here makes the rules already stored under
// the old one undecodable.
constexpr std::array<EnumName<TriggerConditionType>, 5> kConditionTypeNames{{
    {TriggerConditionType::threshold, "threshold"},
    {TriggerConditionType::pattern, "pattern"},
    {TriggerConditionType::schedule, "schedule"},
    {TriggerConditionType::absence, "absence"},
    {TriggerConditionType::compound, "compound"},
}};

constexpr std::array<EnumName<TriggerOperator>, 9> kOperatorNames{{
    {TriggerOperator::lessThan, "lessThan"},
    {TriggerOperator::greaterThan, "greaterThan"},
    {TriggerOperator::equals, "equals"},
    {TriggerOperator::notEquals, "notEquals"},
    {TriggerOperator::contains, "contains"},
    {TriggerOperator::notContains, "notContains"},
    {TriggerOperator::matches, "matches"},
    {TriggerOperator::changedTo, "changedTo"},
    {TriggerOperator::changedFrom, "changedFrom"},
}};

constexpr std::array<EnumName<TriggerActionType>, 5> kActionTypeNames{{
    {TriggerActionType::notify, "notify"},
    {TriggerActionType::workflow, "workflow"},
    {TriggerActionType::realAction, "realAction"},
    {TriggerActionType::memoryUpdate, "memoryUpdate"},
    {TriggerActionType::generate, "generate"},
}};

// Positions in a row selected as columnList(), so the order must match that list. For example,
// tCooldown is 6 and cooldownSeconds is the seventh name there. Moving one without the other reads
// the wrong column.
enum TriggerColumn { tId, tName, tEnabled, tSource, tCondition, tAction, tCooldown, tLastFired, tCreatedAt };

// Unknown text throws instead of keeping the struct's default; otherwise a rule with a misspelled
// type would quietly act as a threshold condition or a notice.
template <class E, std::size_t N>
E requiredCase(const JsonObjectReader& reader, QLatin1StringView key, const std::array<EnumName<E>, N>& names)
{
    const QString text = reader.string(key);
    const std::optional<E> value = enumFromText(names, text);
    if (!value)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, key, QStringLiteral("unknown case \"%1\"").arg(text));
    return *value;
}

// Folds both kinds of failure, text that is no JSON object and an object that lacks what the
// record needs, into one empty result. The caller learns that the text is unusable but not why.
// Record must offer a static fromJson that reports trouble as JsonDecodeError; any other exception
// passes through.
template <class Record>
std::optional<Record> decodeText(const QString& text)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    // The second test is needed because a text such as [] parses without error but is no object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    try {
        return Record::fromJson(document.object());
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(TriggerConditionType, kConditionTypeNames, triggerConditionTypeFromString,
                             allTriggerConditionTypes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(TriggerOperator, kOperatorNames, triggerOperatorFromString, allTriggerOperators)
TOVIMBLE_ENUM_NAME_FUNCTIONS(TriggerActionType, kActionTypeNames, triggerActionTypeFromString,
                             allTriggerActionTypes)

QJsonObject TriggerCondition::toJson() const
{
    QJsonObject json{{QStringLiteral("type"), toString(type)}};
    // Optional members that are not set leave their key out instead of writing null.
    if (metric)
        json.insert(QStringLiteral("metric"), *metric);
    if (op)
        json.insert(QStringLiteral("op"), toString(*op));
    if (value)
        json.insert(QStringLiteral("value"), *value);
    // Tests whether a list is set, not whether it has parts: an empty list is written as [], an
    // unset one leaves no key.
    if (subConditions) {
        QJsonArray parts;
        // Recurses, so a compound inside a compound is written with its full nesting.
        for (const TriggerCondition& part : *subConditions)
            parts.append(part.toJson());
        json.insert(QStringLiteral("subConditions"), parts);
    }
    return json;
}

TriggerCondition TriggerCondition::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    TriggerCondition condition;
    condition.type = requiredCase(reader, QLatin1StringView("type"), kConditionTypeNames);
    condition.metric = reader.optionalString(QLatin1StringView("metric"));
    // The key may be absent, which leaves op unset, but a key with an unknown operator throws and
    // so rejects the whole condition.
    if (reader.has(QLatin1StringView("op")))
        condition.op = requiredCase(reader, QLatin1StringView("op"), kOperatorNames);
    condition.value = reader.optionalString(QLatin1StringView("value"));
    condition.subConditions = reader.optionalList<TriggerCondition>(QLatin1StringView("subConditions"));
    return condition;
}

std::optional<TriggerCondition> TriggerCondition::decode(const QString& text)
{
    return decodeText<TriggerCondition>(text);
}

QJsonObject TriggerAction::toJson() const
{
    QJsonObject json{{QStringLiteral("type"), toString(type)}};
    // Pairs each key with a pointer to the member, so the loop copies no strings. In the loop,
    // *text is the optional and **text the string inside it.
    const std::pair<const char*, const std::optional<QString>*> texts[] = {
        {"channel", &channel}, {"messageTemplate", &messageTemplate}, {"workflowID", &workflowID},
        {"toolName", &toolName}};
    for (const auto& [key, text] : texts) {
        if (*text)
            json.insert(QLatin1StringView(key), **text);
    }
    if (parameters) {
        QJsonObject object;
        for (auto it = parameters->begin(); it != parameters->end(); ++it)
            object.insert(it.key(), it.value());
        json.insert(QStringLiteral("parameters"), object);
    }
    return json;
}

TriggerAction TriggerAction::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    TriggerAction action;
    // Only the type is required. An action of type workflow without a workflowID still decodes, so
    // whoever performs the action must check the fields its type needs.
    action.type = requiredCase(reader, QLatin1StringView("type"), kActionTypeNames);
    action.channel = reader.optionalString(QLatin1StringView("channel"));
    action.messageTemplate = reader.optionalString(QLatin1StringView("messageTemplate"));
    action.workflowID = reader.optionalString(QLatin1StringView("workflowID"));
    action.toolName = reader.optionalString(QLatin1StringView("toolName"));
    action.parameters = reader.optionalStringMap(QLatin1StringView("parameters"));
    return action;
}

std::optional<TriggerAction> TriggerAction::decode(const QString& text)
{
    return decodeText<TriggerAction>(text);
}

const QString& TriggerRecord::columnList()
{
    // Three places depend on this order: the TriggerColumn positions, the nine placeholders in
    // write() and the arguments of its bindAll. A new column has to be added to all of them.
    static const QString columns = QStringLiteral(
        "id, name, enabled, sourceType, conditionJSON, actionJSON, cooldownSeconds, lastFired, createdAt");
    return columns;
}

// Does not look inside conditionJSON or actionJSON: a row with broken JSON there still loads, and
// condition() or action() then gives nothing.
TriggerRecord TriggerRecord::fromRow(const SqliteStatement& row)
{
    const SqliteRowReader reader(row);
    try {
        TriggerRecord record;
        record.id = reader.text(tId);
        record.name = reader.text(tName);
        record.enabled = reader.boolean(tEnabled);
        record.sourceType = reader.text(tSource);
        record.conditionJSON = reader.text(tCondition);
        record.actionJSON = reader.text(tAction);
        record.cooldownSeconds = reader.integer(tCooldown);
        record.lastFired = reader.optionalDate(tLastFired);
        record.createdAt = reader.date(tCreatedAt);
        return record;
    } catch (const SqliteRowError& error) {
        // Adds the row's id to the reader's message, so that a log line names the rule at fault.
        // The id is read from the row again because the record is out of scope here.
        throw TriggerRecordError(TriggerRecordErrorCode::badRow,
                                 QStringLiteral("trigger row %1: %2").arg(row.text(tId), error.message()));
    }
}

void TriggerRecord::write(SqliteDatabase& db) const
{
    // OR REPLACE swaps out the whole row with this id, so writing a record that was read earlier
    // also puts back its old lastFired and enabled.
    SqliteStatement statement = db.prepare(QStringLiteral("INSERT OR REPLACE INTO triggers (") + columnList()
                                           + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    std::optional<QString> lastFiredText;
    if (lastFired)
        lastFiredText = sqlDateText(*lastFired);
    statement.bindAll(id, name, enabled, sourceType, conditionJSON, actionJSON, cooldownSeconds, lastFiredText,
                      sqlDateText(createdAt));
    statement.run();
}
