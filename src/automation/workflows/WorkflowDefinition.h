#pragma once

#include "core/ComponentError.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

class SqliteDatabase;
class SqliteStatement;

enum class WorkflowErrorCode {
    badSteps,    // the step list does not decode
    badRow,      // a row of workflows cannot be read as a definition
    readFailed,  // the database read failed
};

class WorkflowError : public ComponentError<WorkflowErrorCode> {
public:
    using ComponentError::ComponentError;
};

// What a failed step does to its run. Stored as its case name.
enum class WorkflowErrorPolicy { fail, skip, heal };
QString toString(WorkflowErrorPolicy policy);
std::optional<WorkflowErrorPolicy> workflowErrorPolicyFromString(QStringView text);
const std::array<WorkflowErrorPolicy, 3>& allWorkflowErrorPolicies();

// The state of a run. Its text is the case name.
enum class WorkflowStatus { running, completed, partiallyCompleted, failed };
QString toString(WorkflowStatus status);
std::optional<WorkflowStatus> workflowStatusFromString(QStringView text);
const std::array<WorkflowStatus, 4>& allWorkflowStatuses();

// A test on the outputs of earlier steps that decides whether a step runs.
struct WorkflowCondition {
    QString field;  // step id, then a dotted path with [n] indexes
    QString op;
    std::optional<QString> value;
    bool skipIfFalse = true;

    bool operator==(const WorkflowCondition&) const = default;
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static WorkflowCondition fromJson(const QJsonValue& json);
};

// One tool call of a stored workflow.
struct WorkflowStep {
    QString id;
    QString toolName;
    QString description;
    QMap<QString, QString> parameters;
    QStringList dependsOn;
    std::optional<QString> parallelGroup;
    std::optional<QString> transformExpression;
    std::optional<WorkflowCondition> conditional;
    WorkflowErrorPolicy errorPolicy = WorkflowErrorPolicy::fail;

    bool operator==(const WorkflowStep&) const = default;
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static WorkflowStep fromJson(const QJsonValue& json);

    // The steps of a stored step list, in order. One step that does not
    // decode fails the whole list: a run of the others would report a
    // workflow it never ran. Throws WorkflowError (badSteps).
    static QList<WorkflowStep> decodeList(const QString& stepsJSON);
    static QString encodeList(const QList<WorkflowStep>& steps);
};

// A row of the table workflows. The app only reads them.
struct WorkflowDefinition {
    QString id;
    QString name;
    std::optional<QString> description;
    QString stepsJSON;
    bool enabled = true;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const WorkflowDefinition&) const = default;

    // Reads a row selected as columnList(). Throws WorkflowError (badRow),
    // also for a NULL enabled.
    static WorkflowDefinition fromRow(const SqliteStatement& row);
    static const QString& columnList();
    // The row with this id, or nothing. Throws WorkflowError or SqliteError.
    static std::optional<WorkflowDefinition> select(SqliteDatabase& db, const QString& id);
    // Writes the whole record (inserting or replacing its row).
    void write(SqliteDatabase& db) const;
};

// What one executed step gave.
struct WorkflowStepResult {
    QString stepID;
    bool success = false;
    QString output;
    std::optional<QString> error;
    double durationMs = 0;
    bool refused = false;  // the router refused the step's call (approval, policy)
};

// The record of one run of a definition.
struct WorkflowExecution {
    QString id;
    QString workflowID;
    QHash<QString, WorkflowStepResult> stepResults;
    QDateTime startedAt;
    std::optional<QDateTime> completedAt;
    WorkflowStatus status = WorkflowStatus::running;
};
