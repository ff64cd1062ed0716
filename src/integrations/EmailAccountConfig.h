#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// How a mail client protects its connection.
enum class MailTransportSecurity {
    none,         // plain TCP; credentials only to a loopback peer
    implicitTLS,  // TLS from the first byte (993, 465)
    startTLS,     // plain greeting, then STARTTLS before anything else (143, 587, 25)
};

// The e-mail account of the settings record. The password is not part of
// it: it lives in the keyring under "api_key_email_" + username. The host
// names and the user name are private and stored sealed in
// "settings.json" by the settings store.
struct EmailAccountConfig {
    QString imapHost;
    qint64 imapPort = 993;
    QString smtpHost;
    qint64 smtpPort = 587;
    QString username;
    bool useTLS = true;

    QJsonObject toJson() const;
    // Field by field: a missing or unusable key keeps its default and is
    // reported in `problems` under `path`.
    static EmailAccountConfig fromJson(const QJsonObject& json, QStringList* problems = nullptr,
                                       const QString& path = QStringLiteral("emailConfig"));

    // Both hosts and the user name are set (not trimmed; ports and TLS are
    // not looked at).
    bool isConfigured() const;

    // With useTLS, the submission and plain IMAP ports upgrade with
    // STARTTLS and every other port speaks TLS from the first byte;
    // without it the connection stays plain, which the clients accept only
    // to a loopback peer.
    MailTransportSecurity imapSecurity() const;
    MailTransportSecurity smtpSecurity() const;

    // The name under which KeychainHelper keeps the password
    // (KeychainHelper::saveAPIKey adds the "api_key_" prefix).
    static QString passwordKeyName(const QString& username) { return QStringLiteral("email_") + username; }

    bool operator==(const EmailAccountConfig&) const = default;
};

// A port number a socket can use: 1 to 65535.
bool isUsableMailPort(qint64 port);
