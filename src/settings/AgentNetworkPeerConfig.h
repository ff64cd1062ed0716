#pragma once

#include "settings/SettingsEnumerations.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// What may be exchanged with one peer agent.
struct AgentNetworkPeerPermissions {
    bool canSendMessages = false;
    bool canSendFiles = false;
    bool canShareCode = false;
    bool canSharePaths = false;
    bool canReceiveMessages = false;
    bool canReceiveFiles = false;
    qint64 maxMessageLength = 0;

    QJsonObject toJson() const;
    // Field by field; a missing or unusable field keeps its default, which
    // grants nothing.
    static AgentNetworkPeerPermissions fromJson(const QJsonObject& json, QStringList* problems = nullptr,
                                                const QString& path = QStringLiteral("permissions"));

    bool operator==(const AgentNetworkPeerPermissions&) const = default;
};

// One configured peer of the agent network, identified by `id`.
struct AgentNetworkPeerConfig {
    QUuid id;
    QString displayName;
    QString platform;    // a platform id, as in PlatformGatewaySettings
    QString identifier;  // the peer's address on that platform
    AgentNetworkPeerRole role = AgentNetworkPeerRole::observer;
    AgentNetworkPeerPermissions permissions;
    bool isActive = false;

    QJsonObject toJson() const;
    // Nothing when the peer has no usable `id`; any other missing or
    // unusable field keeps the least-privileged default (observer, no
    // permissions, inactive) and is reported.
    static std::optional<AgentNetworkPeerConfig> fromJson(const QJsonObject& json, QStringList* problems = nullptr,
                                                          const QString& path = QStringLiteral("agentNetworkPeers"));

    bool operator==(const AgentNetworkPeerConfig&) const = default;
};
