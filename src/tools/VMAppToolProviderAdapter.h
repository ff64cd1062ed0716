#pragma once

#include "tools/AgentToolProvider.h"

#include <memory>

// Lets any provider stand where an agent tool provider is wanted. Answers
// with the wrapped provider's names, definitions and labels, and runs its
// calls on the main thread.
class VMAppToolProviderAdapter : public AgentToolProvider {
public:
    explicit VMAppToolProviderAdapter(std::shared_ptr<VMAppToolProvider> wrapped);

    const std::shared_ptr<VMAppToolProvider>& wrapped() const { return m_wrapped; }

    QString appID() const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    std::optional<double> executionTimeLimit(const QString& toolName) const override
    {
        return m_wrapped->executionTimeLimit(toolName);
    }
    bool staysInWorkspace(const QString& toolName) const override { return m_wrapped->staysInWorkspace(toolName); }
    std::optional<QString> reachPastWorkspace(const ToolCall& call) const override
    {
        return m_wrapped->reachPastWorkspace(call);
    }
    // The wrapped provider's payload, unchanged (flags included).
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;

    // Runs the input as a call of the wrapped provider.
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    ToolCachePolicy cachePolicy(const QString& toolName) const override;

private:
    std::shared_ptr<VMAppToolProvider> m_wrapped;
};
