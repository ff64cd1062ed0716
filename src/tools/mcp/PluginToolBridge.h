#pragma once

#include "tools/VMAppToolProvider.h"
#include "tools/mcp/PluginRecords.h"

#include <QPointer>

class PluginExecutor;

// Offers the tools of one running plug-in to the tool router, each under
// "mcp__" + plug-in id + "__" + the server's name, and forwards calls to
// the executor. A tool the server reports as failed comes back as an error.
// It is filed with the router under "mcp__" + plug-in id, which no built-in
// app id can be.
class PluginToolBridge : public VMAppToolProvider {
public:
    PluginToolBridge(QString pluginID, QString pluginName, PluginExecutor* executor, QList<MCPToolDef> tools);

    static QString appIDFor(const QString& pluginID) { return QStringLiteral("mcp__") + pluginID; }
    static QString toolPrefix(const QString& pluginID) { return appIDFor(pluginID) + QStringLiteral("__"); }

    const QString& pluginID() const { return m_pluginID; }
    QString appID() const override { return appIDFor(m_pluginID); }
    const QString& pluginName() const { return m_pluginName; }
    const QList<MCPToolDef>& tools() const { return m_tools; }

    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    QStringList namingWords() const override;

private:
    QString m_pluginID;
    QString m_pluginName;
    QPointer<PluginExecutor> m_executor;
    QList<MCPToolDef> m_tools;
};
