#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>

#include <optional>

// What one span of a turn's trace stands for. Never stored or coded; only
// its label leaves the program (in exported traces).
enum class TraceSpanKind {
    toolCall,
    apiCall,
    memoryAccess,
    healingEvent,
    skillInvocation,
    subAgentSpawn,  // no event makes one yet; every consumer handles it
};

// "Tool Call", "LLM Request", "Memory", "Self-Heal", "Skill", "Sub-Agent".
QString label(TraceSpanKind kind);
// The icon name shown beside the label.
QString symbol(TraceSpanKind kind);
QColor color(TraceSpanKind kind);

// One timed step of an assistant turn, derived from one agent event.
struct TraceSpan {
    QString id;  // the event's id
    TraceSpanKind kind = TraceSpanKind::toolCall;
    QString displayName;
    std::optional<QString> toolName;
    QDateTime startTime;
    QDateTime endTime;
    double durationMs = 0;
    qint64 depth = 0;  // 0 for the main turn, higher for sub-agent work
    std::optional<bool> success;
    std::optional<QString> errorCode;
    std::optional<qint64> inputBytes;
    std::optional<qint64> outputBytes;
    std::optional<qint64> inputTokens;
    std::optional<qint64> outputTokens;
    std::optional<qint64> totalTokens;
    std::optional<double> cost;
    std::optional<QString> toolCallID;
    std::optional<QString> provider;
    std::optional<QString> model;

    bool operator==(const TraceSpan& other) const = default;
};
