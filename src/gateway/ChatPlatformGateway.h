#pragma once

#include "gateway/PlatformAdapter.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ConversationStore;
struct Conversation;
class KeychainHelper;
class MCPApprovalDelegate;
class PlatformSessionStore;
class PlatformTurnRunner;
class QNetworkAccessManager;
class TovimbleSettingsStore;

// The one way Tovimble talks to chat platforms: it builds each enabled
// platform's adapter from the keyring, starts and stops them, mirrors
// their states, and answers every message they bring: the allow-list, the
// chat commands, the person's own conversation, a turn under a time limit
// with its reply streamed into a placeholder, and the final reply cut to
// the platform's limit. Main thread.
class ChatPlatformGateway : public QObject {
    Q_OBJECT

public:
    static constexpr double kDefaultTurnTimeoutSeconds = 180;
    // How often a streaming reply edits its placeholder at most.
    static constexpr int kStreamingEditIntervalMs = 400;

    static inline const QString kRejectedText = QStringLiteral(
        "Sorry, you are not authorized to use this agent. Contact the owner to add your user ID to the allowlist.");
    static inline const QString kNewConversationText = QStringLiteral("Started a new conversation. Send me a message!");
    static inline const QString kNewConversationFailedText = QStringLiteral("Failed to start new conversation.");
    static inline const QString kHelpText = QStringLiteral(
        "Available commands:\n/new — Start a new conversation\n/status — Show gateway status\n/help — Show this "
        "help message");
    static inline const QString kSetupFailedText =
        QStringLiteral("Sorry, I encountered an error setting up the conversation.");
    static inline const QString kInternalErrorText =
        QStringLiteral("Sorry, an internal error occurred. Please check the Tovimble desktop app for details.");
    static inline const QString kPlaceholderText = QStringLiteral("...");

    // `runner` (the chat) lives as long as `runnerOwner`; without it turns
    // fail with the internal-error text.
    ChatPlatformGateway(PlatformTurnRunner* runner, QObject* runnerOwner, ConversationStore& conversationStore,
                        TovimbleSettingsStore& settingsStore, std::shared_ptr<PlatformSessionStore> sessionStore,
                        QNetworkAccessManager* network, const KeychainHelper& keychain, QObject* parent = nullptr);
    ~ChatPlatformGateway() override;

    // Published tables: adapters by platform, the adapters' states by
    // platform (as they report them).
    const QMap<QString, std::shared_ptr<PlatformAdapter>>& adapters() const { return m_adapters; }
    const QMap<QString, PlatformAdapterStatus>& adapterStatuses() const { return m_adapterStatuses; }
    // The running adapter of a platform that takes webhook deliveries, or
    // none.
    PlatformWebhookReceiver* webhookReceiver(const QString& platform) const;
    int connectedCount() const;

    void setApprovalDelegate(std::shared_ptr<MCPApprovalDelegate> delegate) { m_approvalDelegate = std::move(delegate); }
    // Messages meant for someone else than a turn (the agent network's
    // peers writing in their chats): one the interceptor takes (returns
    // true for) gets no answer and runs no turn.
    using MessageInterceptor = std::function<bool(const PlatformMessage&)>;
    void setMessageInterceptor(MessageInterceptor interceptor) { m_interceptor = std::move(interceptor); }
    double turnTimeoutSeconds() const { return m_turnTimeoutSeconds; }
    void setTurnTimeoutSeconds(double seconds) { m_turnTimeoutSeconds = seconds; }
    void setStreamingEditInterval(int ms) { m_streamingEditIntervalMs = ms; }
    // The platform's API server (tests give a local one).
    void setAPIBase(const QString& platform, const QString& address) { m_apiBases.insert(platform, address); }

    // Builds the platform's adapter from the keyring; nothing when its
    // credentials are missing or the platform is unknown. Not started.
    // Throws KeychainError when the keyring cannot answer.
    std::shared_ptr<PlatformAdapter> makeAdapter(const QString& platform);
    // Builds and starts one adapter per name, in order; a platform already
    // running is stopped first. Returns before any has started. Throws
    // KeychainError when the keyring cannot answer (the platforms before
    // in the list are started; the one refused keeps running if it was).
    void start(const QStringList& platforms);
    // Stops every adapter and empties the tables.
    void stop();
    // Starts one platform anew from the keyring, leaving the others alone.
    void startPlatform(const QString& platform);
    // Stops and starts a registered adapter again (its credentials and
    // its receiving position kept).
    void restartAdapter(const std::shared_ptr<PlatformAdapter>& adapter);
    // Stops and unregisters one platform's adapter.
    void stopPlatform(const QString& platform);

    // The road of one message; finishes when it has been answered.
    QCoro::Task<void> handleIncoming(PlatformMessage message);

signals:
    void adaptersChanged();
    void adapterStatusesChanged();

private:
    struct Request;
    // Holds the line of one key (a person on a platform) while it is busy.
    struct KeyLine {
        quint64 issued = 0;
        quint64 serving = 0;
    };

    void registerAdapter(const QString& platform, std::shared_ptr<PlatformAdapter> adapter);
    void unregisterAdapter(const QString& platform);
    void launchStart(std::shared_ptr<PlatformAdapter> adapter);
    QCoro::Task<void> startAdapter(std::shared_ptr<PlatformAdapter> adapter);
    void setStatus(const QString& platform, std::optional<PlatformAdapterStatus> status);
    std::shared_ptr<PlatformAdapter> adapterFor(const QString& platform) const;

    QCoro::Task<void> handleCommand(PlatformMessage message);
    QCoro::Task<QUuid> resolveConversation(PlatformMessage message);
    QCoro::Task<void> sendText(PlatformMessage message, QString text);
    QCoro::Task<void> sendReply(Conversation conversation, std::shared_ptr<Request> request);
    void pushStreamingEdit(const std::shared_ptr<Request>& request, const QString& text);
    void flushStreamingEdit(std::shared_ptr<Request> request);
    static QCoro::Task<void> editPlaceholder(std::shared_ptr<Request> request, std::shared_ptr<PlatformAdapter> adapter,
                                             QString text);
    static QCoro::Task<void> deliver(QPointer<ChatPlatformGateway> gateway, PlatformMessage message);

    QPointer<QObject> m_runnerOwner;
    PlatformTurnRunner* m_runner;
    ConversationStore& m_conversationStore;
    TovimbleSettingsStore& m_settingsStore;
    std::shared_ptr<PlatformSessionStore> m_sessionStore;
    QPointer<QNetworkAccessManager> m_network;
    const KeychainHelper& m_keychain;
    std::shared_ptr<MCPApprovalDelegate> m_approvalDelegate;
    MessageInterceptor m_interceptor;
    double m_turnTimeoutSeconds = kDefaultTurnTimeoutSeconds;
    int m_streamingEditIntervalMs = kStreamingEditIntervalMs;
    QHash<QString, QString> m_apiBases;

    QMap<QString, std::shared_ptr<PlatformAdapter>> m_adapters;
    QMap<QString, PlatformAdapterStatus> m_adapterStatuses;
    // The last stopped adapter of each platform, whose receiving position
    // the next one takes over.
    QHash<QString, std::shared_ptr<PlatformAdapter>> m_retired;
    QHash<quint64, std::shared_ptr<Request>> m_activeRequests;
    quint64 m_requestSerial = 0;
    QHash<QString, std::shared_ptr<KeyLine>> m_keyLines;
};
