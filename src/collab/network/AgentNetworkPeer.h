#pragma once

#include "settings/AgentNetworkPeerConfig.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

class PlatformAdapter;

// Where a peer of the agent network stands, as its platform adapter reports.
struct PeerConnectionStatus {
    enum class Kind { error, disconnected, connecting, connected };
    Kind kind = Kind::disconnected;
    QString errorText;  // only for error

    static PeerConnectionStatus error(QString text) { return {Kind::error, std::move(text)}; }
    // "Disconnected", "Connecting", "Connected" or "Error: " + the text.
    QString label() const;
    bool operator==(const PeerConnectionStatus&) const = default;
};

// One message exchanged with a peer.
struct NetworkMessage {
    enum class Direction { incoming, outgoing };

    QUuid id;
    Direction direction = Direction::outgoing;
    QUuid peerID;
    QString text;
    std::optional<QString> filePath;
    std::optional<QString> fileName;
    QDateTime timestamp;
    std::optional<QString> platformMessageID;

    bool operator==(const NetworkMessage&) const = default;
    // The optional keys only when present; "direction" as "incoming" or
    // "outgoing".
    QJsonObject toJson() const;
    static NetworkMessage fromJson(const QJsonValue& json);  // throws JsonDecodeError
};

// Appends and keeps only the newest `limit`, in order.
void appendNewest(QList<NetworkMessage>& messages, NetworkMessage message, qsizetype limit);

// "Client", "Collaborator", "Observer" and what each is for.
QString peerRoleLabel(AgentNetworkPeerRole role);
QString peerRoleDescription(AgentNetworkPeerRole role);

// One active peer of the network while it runs: its settings as they were
// at start, its status, the messages exchanged and the agent's status text
// for it. The adapter belongs to the gateway; the peer only watches it.
// Main thread.
class AgentNetworkPeer : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kOutboxLimit = 100;

    explicit AgentNetworkPeer(AgentNetworkPeerConfig config, QObject* parent = nullptr);

    QUuid id() const { return m_config.id; }
    const AgentNetworkPeerConfig& config() const { return m_config; }
    const PeerConnectionStatus& status() const { return m_status; }
    void setStatus(PeerConnectionStatus status);
    const QList<NetworkMessage>& inboxMessages() const { return m_inbox; }
    const QList<NetworkMessage>& outboxMessages() const { return m_outbox; }
    const QString& agentStatusText() const { return m_agentStatusText; }
    void setAgentStatusText(const QString& text);
    std::shared_ptr<PlatformAdapter> adapter() const { return m_adapter.lock(); }
    void setAdapter(const std::shared_ptr<PlatformAdapter>& adapter) { m_adapter = adapter; }

    // Keeps the newest kOutboxLimit.
    void recordOutgoing(NetworkMessage message);
    void recordIncoming(NetworkMessage message);

signals:
    void changed();

private:
    AgentNetworkPeerConfig m_config;
    PeerConnectionStatus m_status;
    QList<NetworkMessage> m_inbox;
    QList<NetworkMessage> m_outbox;
    QString m_agentStatusText;
    std::weak_ptr<PlatformAdapter> m_adapter;
};
