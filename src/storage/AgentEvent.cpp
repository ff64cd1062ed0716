/*
 * Converts agent events between three forms: the struct, a JSON object and a row of `events`. Both
 * readers are strict about id, type, level and timestamp, throwing AgentEventError, and lenient
 * about the remaining fields, which may stay unset. The row side depends on one column order,
 * repeated in the Column enum, columnList(), the placeholders of insertStatement() and the
 * arguments of bindRow(); a change to one must be made in the others. An event carries its
 * metadata as already encoded text, and the two metadata functions translate that text separately.
 * The per-tool statistics have a JSON form of their own.
 */
#include "storage/AgentEvent.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/Saturating.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include <QJsonDocument>
#include <QUuid>

#include <array>

namespace {

// These texts are what rows and JSON documents hold. Changing one makes fromRow() and fromJson()
// reject the events already written with it as an unknown type.
constexpr std::array<EnumName<AgentEventType>, 12> kTypeNames{{
    {AgentEventType::userMessage, "userMessage"},
    {AgentEventType::toolCall, "toolCall"},
    {AgentEventType::toolResult, "toolResult"},
    {AgentEventType::memoryAccess, "memoryAccess"},
    {AgentEventType::skillInvocation, "skillInvocation"},
    {AgentEventType::healingEvent, "healingEvent"},
    {AgentEventType::triggerFired, "triggerFired"},
    {AgentEventType::workflowExecution, "workflowExecution"},
    {AgentEventType::permissionCheck, "permissionCheck"},
    {AgentEventType::error, "error"},
    {AgentEventType::critique, "critique"},
    {AgentEventType::apiCall, "apiCall"},
}};

// Bound to stored data in the same way as the type names: a changed text turns older events into
// unknownLevel errors.
constexpr std::array<EnumName<EventLogLevel>, 4> kLevelNames{{
    {EventLogLevel::userFacing, "userFacing"},
    {EventLogLevel::debug, "debug"},
    {EventLogLevel::audit, "audit"},
    {EventLogLevel::skillEngine, "skillEngine"},
}};

// Column indexes of AgentEvent::columnList().
enum Column {
    // Result columns count from 0, so this is 0 and cMessageID is 13, while the parameters of the
    // INSERT count from 1 to 14. New columns go at the end, as conversationID and messageID did
    // when a later migration added them.
    cId,
    cType,
    cLevel,
    cTimestamp,
    cToolName,
    cInputHash,
    cOutputStatus,
    cDurationMs,
    cTokensUsed,
    cCost,
    cErrorCode,
    cMetadata,
    cConversationID,
    cMessageID,
};

// A missing key yields an undefined value, which is no string, so it ends up unset just like a
// number or null under that key. An empty string stays a present value.
std::optional<QString> optionalString(const QJsonObject& json, QLatin1String key)
{
    const QJsonValue value = json.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

// JSON integers also pass isDouble(), so 250 and 250.5 are both accepted, but the text "250" is
// not.
std::optional<double> optionalDouble(const QJsonObject& json, QLatin1String key)
{
    const QJsonValue value = json.value(key);
    return value.isDouble() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

// SQLite reads a NULL column as 0.0, so without the test an unknown duration or cost would turn
// into a real zero.
std::optional<double> optionalReal(const SqliteStatement& row, int column)
{
    return row.isNull(column) ? std::nullopt : std::optional<double>(row.real(column));
}

// Tests whether there is a value, not what it is: an outputStatus of false or a cost of 0 is
// written, and an unset field leaves its key out altogether rather than writing null.
template <class T>
void insertIfPresent(QJsonObject& json, QLatin1String key, const std::optional<T>& value)
{
    if (value)
        json.insert(key, *value);
}

} // namespace

// Has to stand outside the unnamed namespace, because these functions are declared in the header
// and called from other files.
TOVIMBLE_ENUM_NAME_FUNCTIONS(AgentEventType, kTypeNames, agentEventTypeFromString, allAgentEventTypes)
TOVIMBLE_ENUM_NAME_FUNCTIONS(EventLogLevel, kLevelNames, eventLogLevelFromString, allEventLogLevels)

// MARK: metadata

std::optional<QString> encodeEventMetadata(const AgentEventMetadata& metadata)
{
    // QJsonObject keeps its keys sorted, so equal metadata gives equal text although the order of
    // a QHash varies. Empty metadata becomes "{}", not an absent value.
    QJsonObject object;
    for (auto it = metadata.cbegin(); it != metadata.cend(); ++it)
        object.insert(it.key(), it.value());
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (text.isEmpty())
        return std::nullopt;
    return QString::fromUtf8(text);
}

// Never fails towards the caller: an absent text, broken JSON and an empty object all come back as
// an empty hash and cannot be told apart.
AgentEventMetadata decodeEventMetadata(const std::optional<QString>& text)
{
    if (!text)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject object = document.object();
    AgentEventMetadata metadata;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // One value of another kind discards the whole result, including entries already copied:
        // {"a":"x","b":5} yields nothing, not just "a".
        if (!it.value().isString())
            return {};
        metadata.insert(it.key(), it.value().toString());
    }
    return metadata;
}

// MARK: event

AgentEvent AgentEvent::make(AgentEventType type, EventLogLevel level)
{
    // The optional fields start out unset, and the caller fills in those that apply before the
    // event is stored.
    AgentEvent event;
    event.id = uuidText(QUuid::createUuid());
    event.type = type;
    event.level = level;
    event.timestamp = QDateTime::currentDateTimeUtc();
    return event;
}

// The four required keys are always present, as fromJson() demands. Metadata goes in as the
// encoded string and not as a nested object, which fromJson() would ignore.
QJsonObject AgentEvent::toJson() const
{
    QJsonObject json{
        {QLatin1String("id"), id},
        {QLatin1String("type"), toString(type)},
        {QLatin1String("level"), toString(level)},
        {QLatin1String("timestamp"), isoDateString(timestamp)},
    };
    insertIfPresent(json, QLatin1String("toolName"), toolName);
    insertIfPresent(json, QLatin1String("inputHash"), inputHash);
    insertIfPresent(json, QLatin1String("outputStatus"), outputStatus);
    insertIfPresent(json, QLatin1String("durationMs"), durationMs);
    insertIfPresent(json, QLatin1String("tokensUsed"), tokensUsed);
    insertIfPresent(json, QLatin1String("cost"), cost);
    insertIfPresent(json, QLatin1String("errorCode"), errorCode);
    insertIfPresent(json, QLatin1String("metadata"), metadata);
    insertIfPresent(json, QLatin1String("conversationID"), conversationID);
    insertIfPresent(json, QLatin1String("messageID"), messageID);
    return json;
}

AgentEvent AgentEvent::fromJson(const QJsonObject& json)
{
    using Code = AgentEventError::Code;
    // toString() on a missing value gives an empty text, so without this check a missing id would
    // pass unnoticed. Only presence and kind are tested: an id that is empty or no UUID is
    // accepted.
    for (const char* key : {"id", "type", "level", "timestamp"}) {
        if (!json.value(QLatin1String(key)).isString())
            throw AgentEventError(Code::missingField, QStringLiteral("event has no text \"%1\"").arg(QLatin1String(key)));
    }
    AgentEvent event;
    event.id = json.value(QLatin1String("id")).toString();
    const QString typeText = json.value(QLatin1String("type")).toString();
    const std::optional<AgentEventType> type = agentEventTypeFromString(typeText);
    if (!type)
        throw AgentEventError(Code::unknownType, QStringLiteral("unknown event type \"%1\"").arg(typeText));
    event.type = *type;
    const QString levelText = json.value(QLatin1String("level")).toString();
    const std::optional<EventLogLevel> level = eventLogLevelFromString(levelText);
    if (!level)
        throw AgentEventError(Code::unknownLevel, QStringLiteral("unknown event level \"%1\"").arg(levelText));
    event.level = *level;
    const QString timestampText = json.value(QLatin1String("timestamp")).toString();
    // JSON and SQL each have their own pair of time functions, isoDateString() with parseIsoDate()
    // and sqlDateText() with parseSqlDateText(); the pairs must not be mixed.
    const std::optional<QDateTime> timestamp = parseIsoDate(timestampText);
    if (!timestamp)
        throw AgentEventError(Code::invalidTimestamp, QStringLiteral("invalid event time \"%1\"").arg(timestampText));
    event.timestamp = *timestamp;

    event.toolName = optionalString(json, QLatin1String("toolName"));
    event.inputHash = optionalString(json, QLatin1String("inputHash"));
    if (const QJsonValue status = json.value(QLatin1String("outputStatus")); status.isBool())
        event.outputStatus = status.toBool();
    event.durationMs = optionalDouble(json, QLatin1String("durationMs"));
    // A number that exactInteger() cannot deliver as a qint64 is recorded as 0, while a value that
    // is no number leaves the field unset.
    if (const QJsonValue tokens = json.value(QLatin1String("tokensUsed")); tokens.isDouble())
        event.tokensUsed = exactInteger<qint64>(tokens).value_or(0);
    event.cost = optionalDouble(json, QLatin1String("cost"));
    event.errorCode = optionalString(json, QLatin1String("errorCode"));
    event.metadata = optionalString(json, QLatin1String("metadata"));
    event.conversationID = optionalString(json, QLatin1String("conversationID"));
    event.messageID = optionalString(json, QLatin1String("messageID"));
    return event;
}

// Built on the first call and shared afterwards; C++ makes the initialisation of such a static
// safe when threads race for it.
const QString& AgentEvent::columnList()
{
    static const QString columns = QStringLiteral(
        "id, type, level, timestamp, toolName, inputHash, outputStatus, durationMs, tokensUsed, cost, "
        "errorCode, metadata, conversationID, messageID");
    return columns;
}

// Needs one placeholder per column, fourteen now. It is a plain INSERT, so an id already in the
// table violates the primary key and does not replace the older row.
const QString& AgentEvent::insertStatement()
{
    static const QString statement = QStringLiteral("INSERT INTO events (") + columnList()
                                     + QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    return statement;
}

// Only binds; running the statement is up to the caller. The arguments follow columnList() by
// position, so two swapped texts such as errorCode and metadata would be stored in the wrong
// columns without any error.
void AgentEvent::bindRow(SqliteStatement& statement) const
{
    statement.bindAll(id, toString(type), toString(level), sqlDateText(timestamp), toolName, inputHash, outputStatus,
                      durationMs, tokensUsed, cost, errorCode, metadata, conversationID, messageID);
}

// Reads by position and not by name, so a query has to select exactly columnList(), in that order,
// as its first columns.
AgentEvent AgentEvent::fromRow(const SqliteStatement& row)
{
    using Code = AgentEventError::Code;
    // These columns are NOT NULL in the table, but the row may come from any query. The check
    // comes first so that the error can name the column.
    for (int column : {cId, cType, cLevel, cTimestamp}) {
        if (row.isNull(column)) {
            throw AgentEventError(Code::missingField,
                                  QStringLiteral("event row without %1").arg(row.columnName(column)));
        }
    }
    AgentEvent event;
    // Read before the rest so that the messages below can say which event is at fault.
    event.id = row.text(cId);
    const std::optional<AgentEventType> type = agentEventTypeFromString(row.text(cType));
    if (!type) {
        throw AgentEventError(Code::unknownType,
                              QStringLiteral("event %1 has unknown type \"%2\"").arg(event.id, row.text(cType)));
    }
    event.type = *type;
    const std::optional<EventLogLevel> level = eventLogLevelFromString(row.text(cLevel));
    if (!level) {
        throw AgentEventError(Code::unknownLevel,
                              QStringLiteral("event %1 has unknown level \"%2\"").arg(event.id, row.text(cLevel)));
    }
    event.level = *level;
    const std::optional<QDateTime> timestamp = parseSqlDateText(row.text(cTimestamp));
    if (!timestamp) {
        throw AgentEventError(Code::invalidTimestamp,
                              QStringLiteral("event %1 has invalid time \"%2\"").arg(event.id, row.text(cTimestamp)));
    }
    event.timestamp = *timestamp;

    event.toolName = row.optionalText(cToolName);
    event.inputHash = row.optionalText(cInputHash);
    if (!row.isNull(cOutputStatus))
        event.outputStatus = row.boolean(cOutputStatus);
    event.durationMs = optionalReal(row, cDurationMs);
    // Keeps an unrecorded token count apart from a recorded 0.
    if (!row.isNull(cTokensUsed))
        event.tokensUsed = row.int64(cTokensUsed);
    event.cost = optionalReal(row, cCost);
    event.errorCode = row.optionalText(cErrorCode);
    event.metadata = row.optionalText(cMetadata);
    event.conversationID = row.optionalText(cConversationID);
    event.messageID = row.optionalText(cMessageID);
    return event;
}

// MARK: tool statistics

QJsonObject ToolCallStats::toJson() const
{
    return {
        {QLatin1String("callCount"), callCount},
        {QLatin1String("successCount"), successCount},
        {QLatin1String("avgDurationMs"), avgDurationMs},
        {QLatin1String("totalTokens"), totalTokens},
        {QLatin1String("totalCost"), totalCost},
    };
}

// All or nothing: if a single one of the five keys is missing or holds text, there is no result,
// unlike the optional fields of an event.
std::optional<ToolCallStats> ToolCallStats::fromJson(const QJsonObject& json)
{
    for (const char* key : {"callCount", "successCount", "avgDurationMs", "totalTokens", "totalCost"}) {
        if (!json.value(QLatin1String(key)).isDouble())
            return std::nullopt;
    }
    ToolCallStats stats;
    stats.callCount = exactInteger<qint64>(json.value(QLatin1String("callCount"))).value_or(0);
    stats.successCount = exactInteger<qint64>(json.value(QLatin1String("successCount"))).value_or(0);
    stats.avgDurationMs = json.value(QLatin1String("avgDurationMs")).toDouble();
    stats.totalTokens = exactInteger<qint64>(json.value(QLatin1String("totalTokens"))).value_or(0);
    stats.totalCost = json.value(QLatin1String("totalCost")).toDouble();
    return stats;
}
