#pragma once

#include "tools/AgentToolProvider.h"

#include <QPointer>
#include <QSet>
#include <QUuid>

class AssistantToolRouter;

// A child session's only tool provider: it offers the parent's definitions
// of the allowlisted tools and runs each call through the parent's router,
// under the parent conversation, so the permission rules and the person's
// approval card apply there.
class SubAgentToolProvider : public AgentToolProvider {
public:
    SubAgentToolProvider(QPointer<AssistantToolRouter> parent, QSet<QString> allowlist,
                         QUuid parentConversationID);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_subagent_bridge"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // The parent's router keeps each tool to its own limit.
    std::optional<double> executionTimeLimit(const QString& toolName) const override;
    std::optional<double> callTimeLimit(const ToolCall& call) const override;

    // The name a definition of either shape carries.
    static QString definitionName(const QJsonObject& definition);

private:
    QPointer<AssistantToolRouter> m_parent;
    QSet<QString> m_allowlist;
    QUuid m_parentConversationID;
};
