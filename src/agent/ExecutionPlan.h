#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// A request decomposed into ordered tool steps. The task planner makes
// them; an autonomous run keeps its plan in "ExecutionPlan.json" and marks
// each step's status as its tasks start and end.

enum class StepStatus { pending, awaitingConfirmation, inProgress, completed, failed, skipped };

QString toString(StepStatus status);  // the case name: "inProgress", …
std::optional<StepStatus> stepStatusFromString(QStringView text);
const std::array<StepStatus, 6>& allStepStatuses();

struct StepResult {
    bool success = false;
    QString output;
    std::optional<QString> error;
    double durationMs = 0;

    bool operator==(const StepResult&) const = default;

    // "error" only when present.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static StepResult fromJson(const QJsonValue& json);
};

struct PlanStep {
    QString id;  // "step-" + 8 upper-case hex digits
    QString action;
    QString description;
    QStringList dependsOn;  // ids of steps of the same plan
    std::optional<QString> parallelGroup;
    bool confirmationGate = false;
    std::optional<QString> gateMessage;
    StepStatus status = StepStatus::pending;
    std::optional<StepResult> result;
    std::optional<QDateTime> startedAt;
    std::optional<QDateTime> completedAt;

    bool operator==(const PlanStep&) const = default;

    // The five optional keys only when present; dates as whole-second
    // ISO 8601 text in UTC.
    QJsonObject toJson() const;
    // Throws JsonDecodeError for a missing required key, a wrong type or a
    // status text that is none of the six.
    static PlanStep fromJson(const QJsonValue& json);

    // "step-" + the first 8 characters of a new UUID's upper-case text.
    static QString newID();
};

struct ExecutionPlan {
    QString id;  // a UUID's upper-case text
    QString goal;
    QList<PlanStep> steps;
    QDateTime createdAt;

    bool operator==(const ExecutionPlan&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError; every key is required.
    static ExecutionPlan fromJson(const QJsonValue& json);

    // A plan with no steps: a new id, the goal, created now.
    static ExecutionPlan empty(QString goal);
};
