#pragma once

#include "providers/RemoteMCPServer.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the system prompt reads of services that live elsewhere, each as a
// small interface the service implements. A source that is not given
// leaves its part of the prompt out.

// A plug-in that runs and the tools it offers ("mcp__" + id + "__" + tool).
struct ConnectedServiceSummary {
    QString id;
    QString name;
    QStringList toolNames;
};

// A catalogue service that could be connected.
struct UnconnectedServiceSummary {
    QString id;
    QString name;
    QString summary;
};

// The MCP plug-in manager's lists.
class PluginServiceSource {
public:
    virtual ~PluginServiceSource() = default;

    // One entry per running plug-in.
    virtual QList<ConnectedServiceSummary> connectedServiceSummaries() const = 0;
    // The catalogue services not connected, in catalogue order.
    virtual QList<UnconnectedServiceSummary> unconnectedServices() const = 0;
    // The running plug-ins reached over HTTP, which an Anthropic request
    // names so the provider connects to them itself.
    virtual QList<RemoteMCPServer> remoteMCPServers() const { return {}; }
};

// Long-term memory retrieval for the latest user message.
class MemoryRetrievalSource {
public:
    virtual ~MemoryRetrievalSource() = default;

    // The retrieved memories as the "<memory_context>" block, cut to about
    // `tokenBudget` tokens from at most `limit` memories; nothing when none
    // is found. May throw; the prompt then goes without.
    virtual std::optional<QString> retrieveContext(const QString& query, int tokenBudget, int limit) = 0;
};

// The workspace test harness's baseline.
class TestHarnessPromptSource {
public:
    virtual ~TestHarnessPromptSource() = default;

    // The baseline counts and rules; empty while there is no baseline.
    virtual QString promptSection() const = 0;
};

// The live plan of a multi-step task.
class PlanReminderSource {
public:
    virtual ~PlanReminderSource() = default;

    // The plan as Markdown; nothing when there is no plan or it is empty
    // (blank goal, no subtasks).
    virtual std::optional<QString> planMarkdown() const = 0;
};
