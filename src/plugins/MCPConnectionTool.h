#pragma once

#include "tools/VMAppToolProvider.h"
#include "tools/mcp/MCPApproval.h"

#include <QPointer>

#include <chrono>
#include <memory>

class PluginManager;
class TovimbleSettingsStore;

// The e-mail account the connection tool configures: the e-mail tools'
// account, kept in the settings too.
class EmailConnectionTarget {
public:
    virtual ~EmailConnectionTarget() = default;
    // The account's user name when one is configured; nothing otherwise.
    virtual std::optional<QString> configuredAccount() const = 0;
    // The six e-mail tool names, in order.
    static QStringList emailToolNames();
};

// The two tools with which the model grows its own tool set:
// "request_mcp_connection" asks the person (through the approval delegate)
// to connect a catalogue service and then connects it;
// "list_mcp_connections" lists what is connected and what could be.
// Requests are answered one at a time by the delegate's queue; a request
// whose caller gave up (the router's time limit, a stopped turn) or that
// waits past the approval limit is withdrawn and answered "cancelled".
class MCPConnectionTool : public VMAppToolProvider {
public:
    static constexpr std::chrono::minutes kApprovalTimeLimit{10};

    explicit MCPConnectionTool(PluginManager* pluginManager);

    // Held weakly: `owner` is the object whose end takes the delegate away
    // (the chat view model itself); none for a delegate the caller keeps
    // alive as long as the tool.
    void setApprovalDelegate(MCPApprovalDelegate* delegate, QObject* owner = nullptr);
    MCPApprovalDelegate* approvalDelegate() const;
    void setEmailTarget(std::weak_ptr<EmailConnectionTarget> target) { m_emailTarget = std::move(target); }
    // For tests: how long the person has to answer.
    void setApprovalTimeLimit(std::chrono::milliseconds limit) { m_approvalTimeLimit = limit; }

    QString appID() const override { return QStringLiteral("mcp_connections"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // Room for the person's answer and a first start through npx.
    std::optional<double> executionTimeLimit(const QString& toolName) const override;

    QCoro::Task<ToolResultPayload> requestConnection(QString callID, ToolValueObject arguments, CancelToken cancel);
    ToolResultPayload listConnections(const QString& callID) const;

protected:
    // The approved e-mail credentials; the e-mail connection overrides it.
    virtual ToolResultPayload connectEmail(const QString& callID, const QHash<QString, QString>& credentials);

private:
    QPointer<PluginManager> m_pluginManager;
    MCPApprovalDelegate* m_approvalDelegate = nullptr;
    QPointer<QObject> m_delegateOwner;
    bool m_delegateOwned = false;
    std::weak_ptr<EmailConnectionTarget> m_emailTarget;
    std::chrono::milliseconds m_approvalTimeLimit = kApprovalTimeLimit;
};
