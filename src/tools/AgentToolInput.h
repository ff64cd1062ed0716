#pragma once

#include "conversation/ToolValue.h"
#include "storage/MemoryRecords.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <array>
#include <optional>

// A remembered fact that a tool context may carry.
struct MemoryEntry {
    using MemoryType = ::MemoryType;  // the memory subsystem's kinds

    QUuid id;
    MemoryType type = MemoryType::episodic;
    QString content;
    double confidence = 0;
    QDateTime lastAccessed;

    bool operator==(const MemoryEntry&) const = default;

    // All five keys; "lastAccessed" as ISO 8601 text.
    QJsonObject toJson() const;
    // Throws JsonDecodeError for a missing key, a wrong kind or an unknown type.
    static MemoryEntry fromJson(const QJsonValue& json);
};


// Who a tool runs for and what it may know.
struct AgentToolContext {
    QString userID;
    QList<MemoryEntry> memoryContext;
    std::optional<QString> activePersona;
    std::optional<QString> parentWorkflowID;
    // The conversation the call serves (null for none): what the tool's
    // own model calls are charged to.
    QUuid conversationID;

    // userID "default", nothing else; the context of every input the
    // system builds.
    static const AgentToolContext& default_();
};

// One call of an agent tool.
struct AgentToolInput {
    QString toolName;
    ToolValueObject parameters;
    AgentToolContext context;
};
