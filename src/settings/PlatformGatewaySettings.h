#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

// Settings of the chat-platform gateway.
struct PlatformGatewaySettings {
    bool isEnabled = false;
    // "telegram", "discord", "slack", "whatsapp"
    QStringList enabledPlatforms;
    bool tunnelEnabled = false;
    // Allowlists by platform id: only the listed user ids get in. A
    // platform without an entry, or with an empty list, admits nobody.
    QMap<QString, QStringList> allowedUserIDs;
    // Answers WhatsApp's subscription handshake on the local server's
    // webhook route. The app secret that signs deliveries is in the keyring
    // ("gateway_whatsapp_app_secret").
    QString whatsAppVerifyToken;

    QJsonObject toJson() const;
    // Field by field, as EmailAccountConfig::fromJson; an allowlist whose
    // value is not a list of texts is dropped (and reported).
    static PlatformGatewaySettings fromJson(const QJsonObject& json, QStringList* problems = nullptr,
                                            const QString& path = QStringLiteral("platformGateway"));

    bool operator==(const PlatformGatewaySettings&) const = default;
};
