#pragma once

#include "tools/AgentToolProvider.h"

#include <QPointer>

class AssistantToolRouter;

// "tool_cache_invalidate": lets the model drop cached tool results when it
// knows something outside has changed. Reaches the cache through the
// router, which it holds weakly.
class ToolCacheInvalidateTool : public AgentToolProvider {
public:
    explicit ToolCacheInvalidateTool(AssistantToolRouter* router, QString appID = QStringLiteral("tool_cache"),
                                     QString toolVersion = QStringLiteral("1.0.0"));

    using AgentToolProvider::execute;

    QString appID() const override { return m_appID; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return m_toolVersion; }

private:
    QPointer<AssistantToolRouter> m_router;
    QString m_appID;
    QString m_toolVersion;
};
