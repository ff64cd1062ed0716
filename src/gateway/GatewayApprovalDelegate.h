#pragma once

#include "tools/mcp/MCPApproval.h"

#include <QPointer>

#include <memory>

class EmailToolProvider;
class PluginManager;

// Answers the connection requests of chat-platform turns at once, asking
// nobody: only services already set up on the desktop are approved (a
// running plug-in, a configured mail account), with no new credentials.
class GatewayApprovalDelegate final : public MCPApprovalDelegate {
public:
    GatewayApprovalDelegate(PluginManager* pluginManager, std::weak_ptr<EmailToolProvider> emailProvider);

    QCoro::Task<MCPApprovalResult> requestApproval(MCPServiceEntry service, QString reason,
                                                   CancelToken cancel = {}) override;

private:
    QPointer<PluginManager> m_pluginManager;
    std::weak_ptr<EmailToolProvider> m_emailProvider;
};
