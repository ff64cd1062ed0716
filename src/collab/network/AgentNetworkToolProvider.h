#pragma once

#include "tools/AgentToolProvider.h"

#include <memory>

class AgentNetworkBridge;
class AgentNetworkManager;
class WorkspaceGuestFiles;

// The model's tools over the agent network: message a peer, send it a
// workspace file, list the peers, read the peers' messages, set the
// agent's status text for a peer. The two sends ask the person first (the
// router's rules), per peer.
class AgentNetworkToolProvider : public AgentToolProvider {
public:
    // `files` reads the guest's files; none fails every file send.
    AgentNetworkToolProvider(std::shared_ptr<AgentNetworkManager> manager, std::shared_ptr<AgentNetworkBridge> bridge,
                             std::weak_ptr<WorkspaceGuestFiles> files);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_network"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

private:
    QString peerName(const QString& peerIDText) const;
    QString listPeers() const;
    QString receiveMessages(const ToolValueObject& arguments) const;

    std::shared_ptr<AgentNetworkManager> m_manager;
    std::shared_ptr<AgentNetworkBridge> m_bridge;
    std::weak_ptr<WorkspaceGuestFiles> m_files;
};
