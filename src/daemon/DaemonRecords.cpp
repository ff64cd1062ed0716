/*
 * Turns tasks, log lines, task details, the daemon's status and its errors into JSON objects and
 * back, and supplies the helpers for states, ids, dates and numbers that the messages use as well.
 * Each record's toJson and fromJson must name the same members, and a record that holds another
 * calls that one's pair. Writing throws a DaemonError for a number that is not finite. Reading
 * reports a bad state, id or code through the reader, together with its key.
 */
#include "daemon/DaemonRecords.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

#include <array>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace {

// These texts go over the wire in a task's "state" and are matched again on reading, so both sides
// must agree on them.
constexpr std::array<EnumName<DaemonTaskState>, 7> kStateNames{{
    {DaemonTaskState::queued, "queued"},
    {DaemonTaskState::planning, "planning"},
    {DaemonTaskState::running, "running"},
    {DaemonTaskState::paused, "paused"},
    {DaemonTaskState::completed, "completed"},
    {DaemonTaskState::failed, "failed"},
    {DaemonTaskState::cancelled, "cancelled"},
}};

// Besides being the "code" member on the wire, these texts begin the line that DaemonError::text
// builds.
constexpr std::array<EnumName<DaemonErrorCode>, 7> kCodeNames{{
    {DaemonErrorCode::unauthorized, "unauthorized"},
    {DaemonErrorCode::protocolVersionMismatch, "protocolVersionMismatch"},
    {DaemonErrorCode::unknownTask, "unknownTask"},
    {DaemonErrorCode::invalidPayload, "invalidPayload"},
    {DaemonErrorCode::taskCapacityExceeded, "taskCapacityExceeded"},
    {DaemonErrorCode::daemonShuttingDown, "daemonShuttingDown"},
    {DaemonErrorCode::internalError, "internalError"},
}};

// The reader yields 64 bits, and a bare cast would wrap: 4294967297 would turn into 1 and pass for
// a real process id. The range is therefore checked first, and both limits themselves are
// accepted.
qint32 readInt32(const JsonObjectReader& reader, QLatin1StringView key)
{
    const qint64 value = reader.integer(key);
    if (value < std::numeric_limits<qint32>::min() || value > std::numeric_limits<qint32>::max())
        throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"does not fit in 32 bits"_s);
    return qint32(value);
}

} // namespace

QString toString(DaemonTaskState state)
{
    return enumText(kStateNames, state);
}

// An unknown text gives an empty optional and no error; readDaemonTaskState is what turns that
// into a decoding error with its key.
std::optional<DaemonTaskState> daemonTaskStateFromText(QStringView text)
{
    return enumFromText(kStateNames, text);
}

// A paused task still counts as active; completed, failed and cancelled ones do not. A state added
// later counts as inactive until it is named here.
bool isActive(DaemonTaskState state)
{
    return state == DaemonTaskState::queued || state == DaemonTaskState::planning || state == DaemonTaskState::running
        || state == DaemonTaskState::paused;
}

QString toString(DaemonErrorCode code)
{
    return enumText(kCodeNames, code);
}

std::optional<DaemonErrorCode> daemonErrorCodeFromText(QStringView text)
{
    return enumFromText(kCodeNames, text);
}

// Keeps the order of the list, and an empty list gives an empty array, so the member is still
// there for the reader.
QJsonArray daemonStringArray(const QStringList& list)
{
    QJsonArray array;
    for (const QString& item : list)
        array.append(item);
    return array;
}

DaemonTaskState readDaemonTaskState(const JsonObjectReader& reader, QLatin1StringView key)
{
    const std::optional<DaemonTaskState> state = daemonTaskStateFromText(reader.string(key));
    if (!state)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"not a task state"_s);
    return *state;
}

// The fraction of a second is not written, so a record whose time has one does not compare equal
// after a trip out and back.
QString daemonDateText(const QDateTime& date)
{
    return isoDateStringWholeSeconds(date);
}

// JSON has no form for NaN or infinity, and QJsonDocument would write null in their place.
// Throwing here stops the message on the writing side, before a reader meets a null where it wants
// a number.
QJsonValue daemonNumber(double value)
{
    if (!std::isfinite(value))
        throw DaemonError(DaemonErrorCode::invalidPayload, u"A number in the message is not finite"_s);
    return value;
}

// The shape is checked before QUuid sees the text, because QUuid::fromString also takes forms such
// as one in braces. Just the 36-character form with hyphens is accepted, its hex digits in either
// case.
std::optional<QUuid> parseDaemonUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < 36; ++i) {
        const QChar c = text[i];
        // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at index 8, 13, 18 and
        // 23. A hyphen anywhere else fails as a non-hex character.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char16_t u = c.unicode();
        const bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
        if (hyphen ? c != u'-' : !hex)
            return std::nullopt;
    }
    const QUuid uuid = QUuid::fromString(text);
    // QUuid reports a failure as the null id, which is also the right result for the text of all
    // zeros. Comparing the text tells the two apart, so a null id can be sent and read.
    if (uuid.isNull() && text != u"00000000-0000-0000-0000-000000000000"_s)
        return std::nullopt;
    return uuid;
}

QUuid readDaemonUuid(const JsonObjectReader& reader, QLatin1StringView key)
{
    const std::optional<QUuid> uuid = parseDaemonUuid(reader.string(key));
    if (!uuid)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, key, u"not a UUID"_s);
    return *uuid;
}

QDateTime readDaemonDate(const JsonObjectReader& reader, QLatin1StringView key)
{
    // The daemon writes whole seconds with "Z"; a fraction or an offset
    // from another writer reads too.
    return reader.date(key, &parseIsoDate);
}

// MARK: DaemonError

DaemonError DaemonError::versionMismatch(qint64 local, qint64 remote)
{
    // The first arg fills %1 and the second %2, so the order of the calls matters: local 1 and
    // remote 2 give "local=1 remote=2".
    return DaemonError(DaemonErrorCode::protocolVersionMismatch,
                       u"Protocol version mismatch: local=%1 remote=%2"_s.arg(local).arg(remote));
}

DaemonError DaemonError::unknownTask(const QUuid& taskID)
{
    return DaemonError(DaemonErrorCode::unknownTask, u"No task with id "_s + uuidText(taskID));
}

QJsonObject DaemonError::toJson() const
{
    return {{u"code"_s, toString(code())}, {u"message"_s, message()}};
}

DaemonError DaemonError::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    // A code that is not in the table is refused, not mapped to a general one. A new code
    // therefore has to be known to the reading side before the other side sends it.
    const std::optional<DaemonErrorCode> code = daemonErrorCodeFromText(reader.string("code"_L1));
    if (!code)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "code"_L1, u"not an error code"_s);
    return DaemonError(*code, reader.string("message"_L1));
}

// Puts the code's wire name before the message, as in "unknownTask: No task with id ...".
QString DaemonError::text() const
{
    return toString(code()) + u": "_s + message();
}

// MARK: Records

QJsonObject SubmitTaskPayload::toJson() const
{
    // All members are written, even empty texts and an empty list of goals, since fromJson reads
    // none of them as optional. A runtime limit that is not finite makes this throw.
    return {
        {u"taskID"_s, uuidText(taskID)},
        {u"title"_s, title},
        {u"originalRequest"_s, originalRequest},
        {u"goals"_s, daemonStringArray(goals)},
        {u"conversationID"_s, uuidText(conversationID)},
        {u"conversationTitle"_s, conversationTitle},
        {u"maxRuntimeSeconds"_s, daemonNumber(maxRuntimeSeconds)},
        {u"retryUntilSuccess"_s, retryUntilSuccess},
    };
}

SubmitTaskPayload SubmitTaskPayload::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    SubmitTaskPayload payload;
    // The fields are read one after another, so when several are at fault the first in this order
    // is the one reported. No record is returned half filled.
    payload.taskID = readDaemonUuid(reader, "taskID"_L1);
    payload.title = reader.string("title"_L1);
    payload.originalRequest = reader.string("originalRequest"_L1);
    payload.goals = reader.stringList("goals"_L1);
    payload.conversationID = readDaemonUuid(reader, "conversationID"_L1);
    payload.conversationTitle = reader.string("conversationTitle"_L1);
    payload.maxRuntimeSeconds = reader.number("maxRuntimeSeconds"_L1);
    payload.retryUntilSuccess = reader.boolean("retryUntilSuccess"_L1);
    return payload;
}

QJsonObject DaemonTaskSummary::toJson() const
{
    // The progress is checked for being finite but not for its range, and the steps completed are
    // not compared with the total. Whoever fills the summary answers for those.
    return {
        {u"id"_s, uuidText(id)},
        {u"title"_s, title},
        {u"state"_s, toString(state)},
        {u"conversationID"_s, uuidText(conversationID)},
        {u"conversationTitle"_s, conversationTitle},
        {u"createdAt"_s, daemonDateText(createdAt)},
        {u"updatedAt"_s, daemonDateText(updatedAt)},
        {u"progress"_s, daemonNumber(progress)},
        {u"stepsCompleted"_s, stepsCompleted},
        {u"stepsTotal"_s, stepsTotal},
        {u"errorCount"_s, errorCount},
    };
}

DaemonTaskSummary DaemonTaskSummary::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    DaemonTaskSummary summary;
    summary.id = readDaemonUuid(reader, "id"_L1);
    summary.title = reader.string("title"_L1);
    // The state arrives as text and must be one of the names in the table; an unknown one fails
    // the whole summary, and with it a task list that contains it.
    summary.state = readDaemonTaskState(reader, "state"_L1);
    summary.conversationID = readDaemonUuid(reader, "conversationID"_L1);
    summary.conversationTitle = reader.string("conversationTitle"_L1);
    summary.createdAt = readDaemonDate(reader, "createdAt"_L1);
    summary.updatedAt = readDaemonDate(reader, "updatedAt"_L1);
    summary.progress = reader.number("progress"_L1);
    summary.stepsCompleted = reader.integer("stepsCompleted"_L1);
    summary.stepsTotal = reader.integer("stepsTotal"_L1);
    summary.errorCount = reader.integer("errorCount"_L1);
    return summary;
}

QJsonObject DaemonTaskLogLine::toJson() const
{
    return {{u"timestamp"_s, daemonDateText(timestamp)}, {u"line"_s, line}};
}

DaemonTaskLogLine DaemonTaskLogLine::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    // The values are given by position, so their order must match the order of the struct's
    // fields. Braces also fix the order of evaluation: a bad timestamp is reported before a bad
    // line.
    return {readDaemonDate(reader, "timestamp"_L1), reader.string("line"_L1)};
}

QJsonObject DaemonTaskDetail::toJson() const
{
    QJsonArray lines;
    for (const DaemonTaskLogLine& line : recentLogLines)
        lines.append(line.toJson());
    QJsonObject object{
        {u"summary"_s, summary.toJson()},
        {u"originalRequest"_s, originalRequest},
        {u"goals"_s, daemonStringArray(goals)},
        {u"recentLogLines"_s, lines},
    };
    // Left out when there is no error. It is the detail's one optional member; an empty list of
    // goals or log lines still goes out as an array.
    if (lastErrorMessage)
        object.insert(u"lastErrorMessage"_s, *lastErrorMessage);
    return object;
}

DaemonTaskDetail DaemonTaskDetail::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    DaemonTaskDetail detail;
    // The nested records are read by their own fromJson, so a faulty summary or a single bad log
    // line makes the whole detail fail.
    detail.summary = reader.record<DaemonTaskSummary>("summary"_L1);
    detail.originalRequest = reader.string("originalRequest"_L1);
    detail.goals = reader.stringList("goals"_L1);
    detail.recentLogLines = reader.list<DaemonTaskLogLine>("recentLogLines"_L1);
    detail.lastErrorMessage = reader.optionalString("lastErrorMessage"_L1);
    return detail;
}

QJsonObject DaemonStatus::toJson() const
{
    // Three of these numbers go through daemonNumber, so an uptime, processor or memory reading
    // that is not finite stops the whole status from being written.
    return {
        {u"isRunning"_s, isRunning},
        {u"pid"_s, pid},
        {u"startedAt"_s, daemonDateText(startedAt)},
        {u"uptimeSeconds"_s, daemonNumber(uptimeSeconds)},
        {u"activeTaskCount"_s, activeTaskCount},
        {u"completedTaskCount"_s, completedTaskCount},
        {u"failedTaskCount"_s, failedTaskCount},
        {u"cpuPercent"_s, daemonNumber(cpuPercent)},
        {u"memoryMB"_s, daemonNumber(memoryMB)},
        {u"isPaused"_s, isPaused},
        {u"sleepWakeCycles"_s, sleepWakeCycles},
    };
}

DaemonStatus DaemonStatus::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    DaemonStatus status;
    status.isRunning = reader.boolean("isRunning"_L1);
    // The process id is the one number here held to 32 bits; the counts are taken as the reader's
    // whole numbers.
    status.pid = readInt32(reader, "pid"_L1);
    status.startedAt = readDaemonDate(reader, "startedAt"_L1);
    status.uptimeSeconds = reader.number("uptimeSeconds"_L1);
    status.activeTaskCount = reader.integer("activeTaskCount"_L1);
    status.completedTaskCount = reader.integer("completedTaskCount"_L1);
    status.failedTaskCount = reader.integer("failedTaskCount"_L1);
    status.cpuPercent = reader.number("cpuPercent"_L1);
    status.memoryMB = reader.number("memoryMB"_L1);
    status.isPaused = reader.boolean("isPaused"_L1);
    status.sleepWakeCycles = reader.integer("sleepWakeCycles"_L1);
    return status;
}
