#pragma once

#include "core/CancelToken.h"
#include "core/ComponentError.h"
#include "gateway/PlatformAdapter.h"
#include "gateway/PlatformHttpCall.h"

#include <QJsonObject>
#include <QPointer>

#include <chrono>

class QNetworkAccessManager;

enum class TelegramErrorCode { apiError, rateLimitExhausted, invalidToken, invalidResponse, networkError, insecureAddress };

class TelegramError : public PlatformError<TelegramError, TelegramErrorCode> {
public:
    using PlatformError::PlatformError;
    static constexpr const char* kPlatformName = "Telegram";

    static TelegramError apiError(const QString& text);
    static TelegramError rateLimitExhausted(const QString& method);
    static TelegramError invalidToken();
};

// A Telegram bot over the Bot API: long polling for messages, send, edit
// and typing. Messages are handed to the gateway as they arrive, without
// waiting for one answer before the next (the gateway queues each
// person's turns). The token lives only in the request path and never
// reaches a log line or an error text.
class TelegramAdapter final : public PlatformAdapter {
    Q_OBJECT

public:
    static inline const QString kDefaultAPIBase = QStringLiteral("https://api.telegram.org");
    static constexpr int kMaxRateLimitRetries = kPlatformRateLimitRetries;
    static constexpr qint64 kBackpressureLimit = 100;

    // `apiBase` is the Bot API server (tests give a local one); an address
    // that is not https, other than the loopback, is refused at every call.
    TelegramAdapter(QString botToken, QNetworkAccessManager* session, QString apiBase = kDefaultAPIBase);
    ~TelegramAdapter() override;

    QString platformID() const override { return platformids::telegram; }
    QString displayName() const override { return QStringLiteral("Telegram"); }
    bool requiresWebhook() const override { return false; }
    bool supportsMessageEditing() const override { return true; }
    qsizetype maxMessageLength() const override { return 4096; }
    PlatformLengthUnit lengthUnit() const override { return PlatformLengthUnit::utf16; }

    QCoro::Task<void> start(std::optional<QString> webhookURL, MessageHandler onMessage) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<QString> sendMessage(QString chatID, QString text) override;
    QCoro::Task<void> editMessage(QString messageID, QString chatID, QString text) override;
    QCoro::Task<void> sendTyping(QString chatID) override;
    QCoro::Task<bool> testConnection() override;
    void continueFrom(const PlatformAdapter& earlier) override;

    qint64 lastUpdateID() const { return m_lastUpdateID; }
    bool isPolling() const { return m_pollCancel.has_value(); }
    // For tests: the longest pause between failed polls.
    void setMaxPollPause(std::chrono::milliseconds pause) { m_maxPollPause = pause; }

    // The failure's text with the token cut out.
    QString redacted(const QString& text) const;

private:
    QCoro::Task<QJsonObject> request(QString method, QJsonObject parameters, std::chrono::milliseconds timeLimit,
                                     CancelToken cancel);
    // sendMessage or editMessageText in Markdown, and once more as plain
    // text when Telegram refuses the Markdown.
    QCoro::Task<QJsonObject> sendFormatted(QString method, QJsonObject parameters, QString text);
    QCoro::Task<void> pollLoop(CancelToken cancel);
    QCoro::Task<void> handOver(PlatformMessage message, MessageHandler handler);
    std::optional<PlatformMessage> messageOf(const QJsonObject& update);

    QString m_botToken;
    PlatformAPIClient m_api;
    MessageHandler m_onMessage;
    std::optional<CancelToken> m_pollCancel;
    qint64 m_lastUpdateID = 0;
    qint64 m_pendingUpdateCount = 0;
    std::chrono::milliseconds m_maxPollPause{30'000};
};
