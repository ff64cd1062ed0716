#pragma once

#include "gateway/PlatformAdapter.h"
#include "gateway/PlatformHttpCall.h"
#include "gateway/RecentMessageIDs.h"

#include <QJsonObject>
#include <QPointer>

class QNetworkAccessManager;

enum class WhatsAppErrorCode {
    apiError,
    invalidToken,
    invalidResponse,
    rateLimitExhausted,
    webhookVerificationFailed,
    networkError,
    insecureAddress
};

class WhatsAppError : public PlatformError<WhatsAppError, WhatsAppErrorCode> {
public:
    using PlatformError::PlatformError;
    static constexpr const char* kPlatformName = "WhatsApp";

    static WhatsAppError apiError(qint64 code, const QString& message);
    static WhatsAppError invalidToken();
    static WhatsAppError rateLimitExhausted();
    static WhatsAppError webhookVerificationFailed();
};

// A phone number on the WhatsApp Cloud API: replies through the Graph API,
// messages through the deliveries WhatsApp posts to the local server's
// webhook route. A delivery counts only when it is signed with the app
// secret; without a secret every delivery is refused. Accepted messages
// are queued for the gateway and the delivery answered at once, so
// WhatsApp does not send it again during a turn; a message that comes
// again anyway is answered once.
class WhatsAppAdapter final : public PlatformAdapter, public PlatformWebhookReceiver {
    Q_OBJECT

public:
    static inline const QString kDefaultAPIBase = QStringLiteral("https://graph.facebook.com/v21.0");

    // `apiBase` is the Graph API with its version (tests give a local one).
    WhatsAppAdapter(QString accessToken, QString phoneNumberID, QString appSecret, QNetworkAccessManager* session,
                    QString apiBase = kDefaultAPIBase);

    QString platformID() const override { return platformids::whatsapp; }
    QString displayName() const override { return QStringLiteral("WhatsApp"); }
    bool requiresWebhook() const override { return true; }
    bool supportsMessageEditing() const override { return false; }
    qsizetype maxMessageLength() const override { return 4096; }
    PlatformLengthUnit lengthUnit() const override { return PlatformLengthUnit::codePoints; }

    QCoro::Task<void> start(std::optional<QString> webhookURL, MessageHandler onMessage) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<QString> sendMessage(QString chatID, QString text) override;
    QCoro::Task<void> editMessage(QString messageID, QString chatID, QString text) override;
    QCoro::Task<void> sendTyping(QString chatID) override;
    QCoro::Task<bool> testConnection() override;

    WebhookVerdict handleWebhook(const QByteArray& body, const QHash<QString, QString>& headers) override;

    std::optional<QString> webhookURL() const { return m_webhookURL; }
    QString redacted(const QString& text) const;

private:
    QCoro::Task<QJsonObject> request(QByteArray method, QString path, std::optional<QJsonObject> body);
    QCoro::Task<void> sendReadReceipt(QString messageID);
    bool signatureMatches(const QByteArray& body, const QHash<QString, QString>& headers) const;
    void takeMessage(const QJsonObject& message, const QJsonObject& value);
    QString phonePath() const;

    QString m_accessToken;
    QString m_phoneNumberID;
    QString m_appSecret;
    PlatformAPIClient m_api;
    MessageHandler m_onMessage;
    std::optional<QString> m_webhookURL;
    RecentMessageIDs m_seen;
};
