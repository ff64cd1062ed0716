#pragma once

#include "gateway/PlatformAdapter.h"
#include "gateway/PlatformHttpCall.h"
#include "gateway/PlatformSocket.h"
#include "gateway/RecentMessageIDs.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

enum class DiscordErrorCode {
    apiError,
    gatewayError,
    invalidToken,
    invalidResponse,
    rateLimitExhausted,
    invalidID,
    networkError,
    insecureAddress
};

class DiscordError : public PlatformError<DiscordError, DiscordErrorCode> {
public:
    using PlatformError::PlatformError;
    static constexpr const char* kPlatformName = "Discord";

    static DiscordError apiError(qint64 code, const QString& message);
    static DiscordError gatewayError(const QString& text);
    static DiscordError invalidToken();
    static DiscordError rateLimitExhausted();
    static DiscordError invalidID();
};

// A Discord bot: REST calls for everything that goes out, the Gateway
// WebSocket for the messages that come in (HELLO, heartbeats and their
// acknowledgements, IDENTIFY or RESUME, reconnect and invalid-session
// requests). Messages are handed to the gateway as they arrive; the socket
// keeps being read during a turn. A close that says the login itself is
// refused stops the adapter with a reason instead of retrying. The token
// reaches only the Authorization header and the IDENTIFY/RESUME frames,
// never a log line or an error text.
class DiscordAdapter final : public PlatformAdapter {
    Q_OBJECT

public:
    static inline const QString kDefaultAPIBase = QStringLiteral("https://discord.com/api/v10");
    static constexpr int kGatewayIntents = 34304;  // guild messages, their reactions, message content
    static constexpr int kDefaultHeartbeatIntervalMs = 41250;

    // `apiBase` is the REST endpoint ending in "/api/v10" (tests give a
    // local one); the Gateway address comes from its answers.
    DiscordAdapter(QString botToken, QNetworkAccessManager* session, QString apiBase = kDefaultAPIBase);
    ~DiscordAdapter() override;

    QString platformID() const override { return platformids::discord; }
    QString displayName() const override { return QStringLiteral("Discord"); }
    bool requiresWebhook() const override { return false; }
    bool supportsMessageEditing() const override { return true; }
    qsizetype maxMessageLength() const override { return 2000; }
    PlatformLengthUnit lengthUnit() const override { return PlatformLengthUnit::codePoints; }

    QCoro::Task<void> start(std::optional<QString> webhookURL, MessageHandler onMessage) override;
    QCoro::Task<void> stop() override;
    QCoro::Task<QString> sendMessage(QString chatID, QString text) override;
    QCoro::Task<void> editMessage(QString messageID, QString chatID, QString text) override;
    QCoro::Task<void> sendTyping(QString chatID) override;
    QCoro::Task<bool> testConnection() override;

    // Discord ids are decimal numbers of at most 20 digits.
    static bool isSnowflake(const QString& id);
    // A close code after which connecting again cannot help (the token or
    // the intents are refused).
    static bool isFatalCloseCode(int code);

    // Whether the connection loop runs (it ends on stop and on a close
    // that connecting again cannot mend).
    bool isReceiving() const { return m_running; }
    std::optional<QString> sessionID() const { return m_sessionID; }
    std::optional<qint64> lastSequence() const { return m_lastSequence; }
    int heartbeatIntervalMs() const { return m_heartbeatIntervalMs; }
    // For tests: the pause before reconnecting (one second); the longer
    // waits are multiples of it.
    void setRetryPause(std::chrono::milliseconds pause) { m_retryPause = pause; }

    QString redacted(const QString& text) const;

private:
    QCoro::Task<QJsonObject> request(QByteArray method, QString path, std::optional<QJsonObject> body);
    QCoro::Task<void> attempt(quint64 run);
    void beginAttempt();
    void retryAfter(std::chrono::milliseconds delay, const QString& failure);
    void handleFrame(const QString& text);
    void handleDispatch(const QString& event, const QJsonObject& data);
    void handleMessageCreate(const QJsonObject& data);
    void socketEnded(int closeCode, const QString& reason);
    void heartbeatDue();
    bool sendFrame(int op, const QJsonValue& data);
    bool sendHeartbeat();
    // Closes the socket meaning to connect again: Discord keeps the session
    // for a RESUME only after a close code other than 1000 and 1001.
    void reconnectSoon(bool resumable);
    void clearSession();

    QString m_botToken;
    PlatformAPIClient m_api;
    MessageHandler m_onMessage;
    PlatformSocket m_socket;
    QTimer m_heartbeat;
    QTimer m_retry;
    bool m_running = false;
    quint64 m_run = 0;  // a new number at every start and stop
    bool m_awaitingAck = false;
    bool m_reconnecting = false;  // the socket was closed on purpose
    int m_heartbeatIntervalMs = kDefaultHeartbeatIntervalMs;
    std::optional<qint64> m_lastSequence;
    std::optional<QString> m_sessionID;
    std::optional<QString> m_resumeGatewayURL;
    std::optional<QString> m_botUserID;
    std::chrono::milliseconds m_retryPause{1000};
    std::chrono::milliseconds m_addressPause{1000};
    RecentMessageIDs m_seen;
};
