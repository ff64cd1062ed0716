/*
 * Declares the tool provider through which the model reaches the collaboration sessions: the
 * overrides announce, run and label the calls, and the manager does the work.
 */
#pragma once

#include "tools/AgentToolProvider.h"

#include <memory>

class CollaborationSessionManager;

// The model's collaboration tools: hand the conversation to another
// specialist agent, list the agents, read the conversation's session.
class CollaborationHandoffTool : public AgentToolProvider {
public:
    explicit CollaborationHandoffTool(std::shared_ptr<CollaborationSessionManager> manager);

    using AgentToolProvider::execute;

    const std::shared_ptr<CollaborationSessionManager>& manager() const { return m_manager; }

    QString appID() const override { return QStringLiteral("agent_collaboration"); }
    // Stamped on the outputs, successful or failed.
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

private:
    // Takes the timer execute() started, so the checks count towards the time reported.
    AgentToolOutput handoff(const AgentToolInput& input, const QElapsedTimer& started) const;

    // Must not be null: execute() and handoff() use it directly.
    std::shared_ptr<CollaborationSessionManager> m_manager;
};
