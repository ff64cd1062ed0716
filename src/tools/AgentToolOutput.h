#pragma once

#include "tools/ToolOutputData.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <optional>

// Why an agent tool failed. Only `message` reaches the model.
struct AgentToolError {
    QString code;  // "PERMANENT", "TRANSIENT", "NOT_FOUND", "RATE_LIMITED"
    QString message;
    bool retryable = false;
    std::optional<QString> suggestedFix;

    bool operator==(const AgentToolError&) const = default;

    // "suggestedFix" only when present.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static AgentToolError fromJson(const QJsonValue& json);

    // The four kinds the system's tools use.
    static AgentToolError permanent(QString message);
    static AgentToolError transient(QString message);
    static AgentToolError notFound(QString message);
    static AgentToolError rateLimited(QString message);
};

struct AgentToolMetadata {
    qint64 tokensUsed = 0;
    double durationMs = 0;
    QString toolVersion;
    std::optional<double> costEstimate;

    bool operator==(const AgentToolMetadata&) const = default;

    // "costEstimate" only when present.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static AgentToolMetadata fromJson(const QJsonValue& json);
};

// The result of one agent tool call: a payload and no error on success, an
// empty payload and an error on failure.
struct AgentToolOutput {
    bool success = false;
    ToolOutputData data;
    std::optional<AgentToolError> error;
    AgentToolMetadata metadata;

    // Filled the one way every agent tool fills it: the time since `started`
    // in milliseconds, the tool's version, no tokens, no cost.
    static AgentToolOutput succeeded(ToolOutputData data, const QElapsedTimer& started, QString toolVersion);
    static AgentToolOutput failed(AgentToolError error, const QElapsedTimer& started, QString toolVersion);
};
