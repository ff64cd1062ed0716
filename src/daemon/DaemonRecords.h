#pragma once

#include "core/ComponentError.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The value records the daemon's socket protocol carries, with their JSON
// form: keys are the field names, UUIDs upper case, dates ISO 8601 in UTC
// to the whole second, only finite numbers. Reading is strict (a missing
// or mistyped key fails the record, unknown keys are ignored) and throws
// JsonDecodeError with the path to the fault.

enum class DaemonTaskState { queued, planning, running, paused, completed, failed, cancelled };

QString toString(DaemonTaskState state);
// Exact match with one of the seven texts; nothing otherwise.
std::optional<DaemonTaskState> daemonTaskStateFromText(QStringView text);
// queued, planning, running or paused.
bool isActive(DaemonTaskState state);

enum class DaemonErrorCode {
    unauthorized,
    protocolVersionMismatch,
    unknownTask,
    invalidPayload,
    taskCapacityExceeded,
    daemonShuttingDown,
    internalError,
};

QString toString(DaemonErrorCode code);
std::optional<DaemonErrorCode> daemonErrorCodeFromText(QStringView text);

// An error with a machine-readable code: what daemon operations throw and
// what an error response carries.
class DaemonError : public ComponentError<DaemonErrorCode> {
public:
    using ComponentError::ComponentError;
    DaemonErrorCode code() const { return ComponentError::code(); }

    // "Protocol version mismatch: local=1 remote=2".
    static DaemonError versionMismatch(qint64 local, qint64 remote);
    // "No task with id <UUID>".
    static DaemonError unknownTask(const QUuid& taskID);

    QJsonObject toJson() const;
    static DaemonError fromJson(const QJsonValue& value);
    // "<code>: <message>", where the error is printed whole.
    QString text() const;
    bool operator==(const DaemonError& other) const
    {
        return code() == other.code() && message() == other.message();
    }
};

struct SubmitTaskPayload {
    QUuid taskID;
    QString title;
    QString originalRequest;
    QStringList goals;
    QUuid conversationID;
    QString conversationTitle;
    double maxRuntimeSeconds = 0;  // 0 or less: no limit
    bool retryUntilSuccess = false;

    bool operator==(const SubmitTaskPayload&) const = default;
    QJsonObject toJson() const;
    static SubmitTaskPayload fromJson(const QJsonValue& value);
};

struct DaemonTaskSummary {
    QUuid id;
    QString title;
    DaemonTaskState state = DaemonTaskState::queued;
    QUuid conversationID;
    QString conversationTitle;
    QDateTime createdAt;
    QDateTime updatedAt;
    double progress = -1;  // stepsCompleted / stepsTotal, -1 while unknown
    qint64 stepsCompleted = 0;
    qint64 stepsTotal = 0;
    qint64 errorCount = 0;

    bool operator==(const DaemonTaskSummary&) const = default;
    QJsonObject toJson() const;
    static DaemonTaskSummary fromJson(const QJsonValue& value);
};

struct DaemonTaskLogLine {
    QDateTime timestamp;
    QString line;

    bool operator==(const DaemonTaskLogLine&) const = default;
    QJsonObject toJson() const;
    static DaemonTaskLogLine fromJson(const QJsonValue& value);
};

struct DaemonTaskDetail {
    DaemonTaskSummary summary;
    QString originalRequest;
    QStringList goals;
    QList<DaemonTaskLogLine> recentLogLines;
    std::optional<QString> lastErrorMessage;

    bool operator==(const DaemonTaskDetail&) const = default;
    QJsonObject toJson() const;
    static DaemonTaskDetail fromJson(const QJsonValue& value);
};

struct DaemonStatus {
    bool isRunning = true;
    qint32 pid = 0;
    QDateTime startedAt;
    double uptimeSeconds = 0;
    qint64 activeTaskCount = 0;
    qint64 completedTaskCount = 0;
    qint64 failedTaskCount = 0;  // failed and cancelled
    double cpuPercent = -1;
    double memoryMB = -1;
    bool isPaused = false;
    qint64 sleepWakeCycles = 0;

    bool operator==(const DaemonStatus&) const = default;
    QJsonObject toJson() const;
    static DaemonStatus fromJson(const QJsonValue& value);
};

// The shared value forms.
QString daemonDateText(const QDateTime& date);
QJsonValue daemonNumber(double value);  // throws DaemonError invalidPayload for NaN and infinities
// Canonical 36-character text in either case (the nil UUID included).
std::optional<QUuid> parseDaemonUuid(QStringView text);
QUuid readDaemonUuid(const class JsonObjectReader& reader, QLatin1StringView key);
QDateTime readDaemonDate(const class JsonObjectReader& reader, QLatin1StringView key);
DaemonTaskState readDaemonTaskState(const class JsonObjectReader& reader, QLatin1StringView key);
QJsonArray daemonStringArray(const QStringList& list);
