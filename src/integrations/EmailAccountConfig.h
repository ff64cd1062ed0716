#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The e-mail account of the settings record. The password is not part of
// it: it lives in the keyring. The host names and the user name are private
// and stored sealed in "settings.json" by the settings store.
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

    bool operator==(const EmailAccountConfig&) const = default;
};
