#pragma once

#include "gateway/PlatformAdapter.h"
#include "gateway/PlatformHttpCall.h"
#include "gateway/PlatformSocket.h"
#include "gateway/RecentMessageIDs.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <chrono>

class QNetworkAccessManager;

enum class SlackErrorCode { apiError, rateLimitExhausted, invalidToken, invalidResponse, networkError, insecureAddress };

class SlackError : public PlatformError<SlackError, SlackErrorCode> {
public:
    using PlatformError::PlatformError;
    static constexpr const char* kPlatformName = "Slack";

    static SlackError apiError(const QString& text);
    static SlackError rateLimitExhausted(const QString& method);
    static SlackError invalidToken();
};

// A Slack app: Socket Mode for the messages that come in, the Web API for
// replies and their edits. Every envelope is acknowledged as soon as it is
// read and its message handed to the gateway without waiting for the
// turn, so Slack never redelivers during a long answer; a message that
// arrives twice (as "message" and as "app_mention") is answered once.
class SlackAdapter final : public PlatformAdapter {
    Q_OBJECT

public:
    static inline const QString kDefaultAPIBase = QStringLiteral("https://slack.com");

    // `apiBase` is the Web API host; "/api/<method>" follows it. The
    // Socket Mode address comes from "apps.connections.open".
    SlackAdapter(QString botToken, QString appToken, QNetworkAccessManager* session,
                 QString apiBase = kDefaultAPIBase);
    ~SlackAdapter() override;

    QString platformID() const override { return platformids::slack; }
    QString displayName() const override { return QStringLiteral("Slack"); }
    bool requiresWebhook() const override { return false; }
    bool supportsMessageEditing() const override { return true; }
    qsizetype maxMessageLength() const override { return 4000; }
    PlatformLengthUnit lengthUnit() const override { return PlatformLengthUnit::codePoints; }

    QCoro::Task<void> start(std::optional<QString> webhookURL, MessageHandler onMessage) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<QString> sendMessage(QString chatID, QString text) override;
    QCoro::Task<void> editMessage(QString messageID, QString chatID, QString text) override;
    QCoro::Task<void> sendTyping(QString chatID) override;
    QCoro::Task<bool> testConnection() override;

    // A text that begins with a mention ("<@U123> hi") without it.
    static QString stripLeadingMention(const QString& text);
    // For tests: the pause before reconnecting (one second).
    void setRetryPause(std::chrono::milliseconds pause) { m_retryPause = pause; }

    QString redacted(const QString& text) const;

private:
    QCoro::Task<QJsonObject> call(QString method, QJsonObject parameters, bool withBotToken);
    QCoro::Task<void> attempt(quint64 run);
    void retryAfter(std::chrono::milliseconds delay, const QString& failure);
    void handleEnvelope(const QString& text);
    void handleEvent(const QJsonObject& event);
    void socketEnded(int closeCode, const QString& reason);

    QString m_botToken;
    QString m_appToken;
    PlatformAPIClient m_api;
    MessageHandler m_onMessage;
    PlatformSocket m_socket;
    QTimer m_retry;
    bool m_running = false;
    quint64 m_run = 0;
    bool m_reconnecting = false;
    std::chrono::milliseconds m_retryPause{1000};
    std::chrono::milliseconds m_addressPause{1000};
    RecentMessageIDs m_seen;
};
