#pragma once

#include "conversation/StreamingEvent.h"
#include "core/CancelToken.h"
#include "localserver/HttpCodec.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFuture>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class AvahiAdvertiser;
class ChatPlatformGateway;
class PlatformWebhookReceiver;
class ConversationStore;
class DevicePairingManager;
class KeychainHelper;
class LocalServerChat;
class QSslSocket;
class QThread;
class StreamingFrames;
class TovimbleSettingsStore;
struct Conversation;
namespace websocket {
class FrameReader;
struct Event;
}

// The app's server for paired phones and browsers and for chat-platform
// webhooks: TLS on one port (loopback only unless the person allows the
// network), one HTTP request per connection or a WebSocket carrying the
// sync messages. Off unless turned on. Main thread; the connections, their
// accepting, TLS, the reading of requests and the WebSocket sessions'
// frames run on a thread of its own, so a peer that sends slowly or much
// holds neither the window nor anyone else's requests: only a session's
// decoded messages, a few at a time, come to the main thread.
class LocalServer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY stateChanged)
    Q_PROPERTY(int assignedPort READ assignedPort NOTIFY stateChanged)
    Q_PROPERTY(QString localIPAddress READ localIPAddress NOTIFY stateChanged)
    Q_PROPERTY(QString certFingerprint READ certFingerprint NOTIFY stateChanged)
    Q_PROPERTY(QString serverURL READ serverURL NOTIFY stateChanged)

public:
    using HTTPRequest = LocalHTTPRequest;
    using HTTPResponse = LocalHTTPResponse;

    // Every bound the server keeps; tests shorten the times.
    struct Limits {
        // Connections that showed a paired device's token.
        int maxConnectionsPerAddress = 16;
        int maxConnections = 128;
        // The rest wait in rooms apart, one set on loopback and one for the
        // network. Those whose TLS handshake has not finished: a newcomer
        // over the room closes one of them, the oldest of the source that
        // holds most, never a connection further on; a room as large again
        // holds those in their moment.
        int maxOpeningConnections = 64;
        // Those past their handshake without such a token (requests,
        // sessions not yet paired): one that finishes its handshake over
        // the room closes one of them, its own address's first when that
        // holds the most allowed.
        int maxUnprovenConnections = 32;
        int maxUnprovenPerAddress = 8;
        int handshakeTimeoutMs = 5000;     // for the TLS handshake to finish
        // A connection whose peer owes its first bytes, its handshake's
        // next flight, or its first request after the handshake, is not
        // closed for room this soon: a busy peer is not taken for one that
        // holds it.
        int handshakeGraceMs = 1000;
        // A listener held while its room is full of connections whose
        // bytes wait for this server looks again this soon.
        int acceptRetryMs = 20;
        int readTimeoutMs = 10000;         // for a whole request to arrive
        int unpairedSessionMs = 10000;     // for a session without a token to pair
        int tokenRecheckMs = 15000;        // open sessions' tokens checked again
        qint64 sessionLifetimeSeconds = 86400;
        int pairingWindowSeconds = 60;
        int pairingLimit = 5;              // per address within the window
        int pairingLockoutSeconds = 300;
        int streamingThrottleMs = 50;
        // What a session's connection may leave unsent (its peer not
        // reading) before it is dropped: a paired device's, and any
        // other's. A message given to a connection with nothing unsent
        // goes whole, however large.
        qint64 maxUnsentBytes = 8 << 20;
        qint64 maxUnsentUnpairedBytes = 64 << 10;
        // What all connections of one address, and all together, may
        // leave unsent, answers to requests included.
        qint64 maxUnsentPerAddressBytes = 16 << 20;
        qint64 maxUnsentTotalBytes = 64 << 20;
        // For the peer's answer to a session's close, then the socket goes.
        int closeWaitMs = 2000;
        // A flood of lines of one kind is written as a count once per window.
        int logWindowMs = 60000;
    };

    static inline const QString kSlackSecretAccount = QStringLiteral("gateway_slack_signing_secret");

    LocalServer(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain, QObject* parent = nullptr);
    ~LocalServer() override;

    void setConversationStore(ConversationStore* store) { m_conversationStore = store; }
    // `chat` lives as long as `owner`.
    void setChat(LocalServerChat* chat, QObject* owner);
    void setPairingManager(DevicePairingManager* manager);
    // Webhook deliveries go to the gateway's receivers.
    void setChatPlatformGateway(ChatPlatformGateway* gateway);
    using WebhookReceivers = std::function<PlatformWebhookReceiver*(const QString& platform)>;
    void setWebhookReceivers(WebhookReceivers receivers) { m_webhookReceivers = std::move(receivers); }
    void setLimits(const Limits& limits);
    // Where a server open to the network is advertised (the system's
    // Avahi unless a test gives another).
    void setAdvertiser(std::unique_ptr<AvahiAdvertiser> advertiser);
    bool isAdvertised() const;
    const Limits& limits() const { return m_limits; }

    // Listens on `port`, on loopback unless `allowNetwork`. Port 0 is the
    // port this server last ran on, kept in its folder across stops and
    // runs, so a paired device's saved address still reaches it; any free
    // one when none was kept or another program holds it. Throws TLSIdentityError or LocalServerError, and
    // KeychainError when the keyring will not give or keep its identity.
    void start(quint16 port, bool allowNetwork = false);
    void stop();

    bool isRunning() const { return m_isRunning; }
    int assignedPort() const { return m_assignedPort; }
    QString localIPAddress() const { return m_localIPAddress; }
    QString certFingerprint() const { return m_certFingerprint.value_or(QString()); }
    QString serverURL() const;
    QHostAddress listenAddress() const;
    // Open WebSocket sessions: all, and those holding a valid token.
    int webSocketCount() const;
    int authenticatedWebSocketCount() const;
    // Answers and messages that wait for the keyring's secrets to go out.
    int heldOutCount() const;
    // Connections closed to let others in, since the start of the process.
    qint64 connectionsClosedForRoom() const;
    // Open connections, closing ones included, and the bytes they hold
    // unsent: now, and the most at any moment since the start.
    int connectionCount() const;
    qint64 unsentBytes() const;
    qint64 mostUnsentBytes() const;
    // New connections wait in the system's queue: everyone in the opening
    // room waits for this server, or is a handshake given its moment.
    bool isHoldingConnections() const;

    // Sends one envelope to every session that holds a valid token.
    void broadcast(const QByteArray& envelope);
    // The window's streamed reply and processing flag, for the devices.
    void publishStreamingText(const QString& text, const std::optional<StreamingMetrics>& metrics);
    void publishProcessing(bool isProcessing);
    // The window's turn in that conversation has ended and its save is
    // queued: every device gets the new list, and those that show the
    // conversation get it whole.
    void publishFinishedTurn(const QUuid& conversationID);

    static std::optional<QString> extractToken(const HTTPRequest& request);
    QCoro::Task<HTTPResponse> route(HTTPRequest request, QString clientAddress);

    bool isPairingRateLimited(const QString& address);
    void pairingRateLimit(const QString& address);
    // An address locked out of pairing, and when it may pair again.
    struct PairingLockout {
        QString address;
        QDateTime until;
    };
    // The addresses locked out now, at most `most` of them, those whose
    // lock-out ends last first; `total` gets how many there are.
    QList<PairingLockout> pairingLockouts(int most, int* total = nullptr) const;

    // "v0=" + hex HMAC-SHA256 over "v0:<timestamp>:<body>", fresh within
    // 300 seconds.
    static bool verifySlackSignature(const HTTPRequest& request, const QString& secret,
                                     const QDateTime& now = QDateTime::currentDateTimeUtc());
    static QString companionPage();

signals:
    void stateChanged();
    // An address was locked out of pairing, or one's lock-out ended.
    void pairingLockoutsChanged();

private:
    class Listener;
    struct Session;
    // How far a connection got, in order.
    enum class Stage {
        silent,       // nothing received yet; its TLS waits for the first bytes
        handshaking,  // TLS under way
        reading,      // TLS done, the request not yet whole
        session,      // a WebSocket session without a token
        serving,      // its request is being answered
        answered,     // the answer written, the connection closing
    };
    // The rooms a connection waits in until it shows a paired device's token.
    enum class Room { opening, unproven, proven };
    struct Connection {
        quint64 id = 0;
        quint64 run = 0;  // the start of the server it came to
        QPointer<QSslSocket> socket;
        QString address;
        bool loopback = false;
        bool proven = false;    // showed a paired device's token
        QString tokenHash;      // of that token
        Stage stage = Stage::silent;
        QUuid session;
        std::shared_ptr<localhttp::RequestReader> reader;  // its request, as read so far
        qint64 movedAt = 0;  // when it last moved on, on m_clock
        // A WebSocket session's: its frames as read so far, whether it
        // holds a valid token, its messages the main thread has not yet
        // handled, and whether its close is under way.
        std::shared_ptr<websocket::FrameReader> frames;
        bool paired = false;
        int messagesAhead = 0;
        bool closing = false;
        qint64 unsent = 0;  // its bytes not yet sent, as last counted
    };
    // Connections an address opened lately, fading by half every 10 seconds.
    struct Openings {
        double count = 0;
        qint64 at = 0;
    };
    class Floods;
    struct DeviceTurn;
    struct Outcome {
        int status = 200;
        QString error;  // empty: accepted
        QUuid conversationID;
    };
    // Who asked, as the server took the request: a session over the
    // socket, else a request's token.
    struct Asker {
        quint64 run = 0;
        std::optional<QUuid> session;
        QString token;
    };

    // On the network thread: everything from here to endSession, and
    // the fields marked so below.
    void admitConnection(qintptr descriptor);
    void acceptConnection(QSslSocket* socket);
    void readRequest(QSslSocket* socket);
    void answer(QSslSocket* socket, const HTTPResponse& response);
    void answerConnection(quint64 id, const HTTPResponse& response);
    static Room roomOf(const Connection& connection);
    // Closes connections of the room and side while one from `address`
    // would find it full; `newcomer`, its id when it is counted already.
    // False when it stays full: nobody in it may be closed.
    bool makeRoom(Room room, const QString& address, bool loopback, quint64 newcomer);
    void holdAccepting(bool loopback);
    void holdListener(bool held);
    // Rank of a connection whose next step is this server's: never closed for room.
    static constexpr int kWaitingOnServer = 2;
    bool inGrace(const Connection& connection, qint64 now) const;
    int rankOf(const Connection& connection) const;
    void noteOpening(const QString& address);
    double openingsOf(const QString& address) const;
    void beginHandshake(QSslSocket* socket);
    void setStage(const QObject* socket, Stage stage);
    quint64 trackConnection(QSslSocket* socket, const QHostAddress& peer);
    Connection* connectionOf(const QObject* socket);
    void promote(Connection& connection);
    void dropConnection(quint64 id);
    // `spareClosing`: sessions whose close is under way end when it does.
    void shutConnections(bool spareClosing = false);
    void forgetConnection(std::map<quint64, Connection>::iterator found);
    // A session's connection: its answer to the upgrade, its frames, what
    // it sends, and its close.
    void beginSession(quint64 id, const QUuid& session, const QByteArray& key, bool paired);
    void readFrames(quint64 id);
    // False when the connection went meanwhile.
    bool takeFrame(quint64 id, const websocket::Event& event);
    void messageHandled(quint64 id);
    void sendFrame(quint64 id, const QByteArray& frame);
    // Whether `bytes` more may wait unsent on the connection; makes room
    // by dropping those that do not read.
    bool admitUnsent(quint64 id, qint64 bytes);
    void countUnsentOf(const QString& address, qint64 change);
    void noteDropped(const Connection& connection);
    void closeWire(quint64 id, int code, const QString& reason);
    // Counts its unsent bytes again; `wentOut`: some were just sent.
    void noteUnsent(quint64 id, bool wentOut = false);
    // Tells the main thread its session ended.
    void endSession(const QUuid& session);
    // The paired devices' tokens changed: requests of the others go.
    void keepPaired(const QSet<QString>& hashes);
    // Runs `work` on the network thread.
    template <typename Work>
    void onNetwork(Work&& work);
    // The one way out to a device (an answer, a message): on the network
    // thread once the keyring's secrets are known, in the order given.
    // Main thread.
    void sendOut(std::function<void()> work);
    // An envelope to those connections, after the stream's frames sent
    // before it; `early`: built before the keyring's secrets were known.
    void sendEnvelope(std::vector<quint64> connections, const QByteArray& envelope);
    void deliverEnvelope(std::vector<quint64> connections, const QByteArray& envelope, bool early);
    std::vector<quint64> pairedConnections() const;
    QCoro::Task<void> releaseHeldOut();

    // On the main thread: a request read whole, an upgrade handed over,
    // each only while the server that read it still runs.
    bool isCurrentRun(quint64 run) const;
    QCoro::Task<void> serveRequest(quint64 connection, HTTPRequest request, QString address);
    void openSession(quint64 connection, const HTTPRequest& request, const QString& address);
    // The network thread ended the session's connection.
    void sessionEnded(const QUuid& id);
    bool acceptsOrigin(const HTTPRequest& request) const;
    bool isOwnHost(const QString& host) const;
    static bool isOwnName(QString host, QString hostName, const QStringList& localDomains);

    // A session's message, until what it asks is sent; then the network
    // thread reads its next.
    QCoro::Task<void> answerMessage(quint64 connection, QUuid session, QByteArray payload);
    QCoro::Task<void> handleWebSocketMessage(QUuid id, QByteArray payload);
    void closeSession(const QUuid& id, int code, const QString& reason);
    void recheckSessions();
    void sendTo(const QUuid& id, const QByteArray& envelope);
    void sendInitialState(const QUuid& id);
    QCoro::Task<void> sendConversationList(std::optional<QUuid> id);
    // `openInWindow`: the device chose the conversation, and the window
    // follows; a device's finished turn leaves the window as it is.
    QCoro::Task<void> sendConversationDetail(QUuid id, QUuid conversationID, bool openInWindow);
    // The conversation whole to each session that shows it, and to `also`.
    QCoro::Task<void> sendConversationToViewers(QUuid conversationID, std::optional<QUuid> also);
    // The stream's last frame, nothing held back, if one is owed.
    void flushStreaming();
    void queueStreamText(const QString& text, const std::optional<StreamingMetrics>& metrics);
    void frameStream(bool final);
    QCoro::Task<void> buildFramesOnceSecretsKnown();
    // Sends what waits in the outbox, up to the first frame still being built.
    void drainOutbox();
    QCoro::Task<void> sendFromDevice(QUuid sessionID, std::optional<QUuid> conversationID, QString text);
    void pairOverSocket(const QUuid& id, const QString& pin, const QString& deviceName);

    Asker askerOf(std::optional<QUuid> session, QString token = {}) const;
    // Whether the asker is still served after a wait: the server still in
    // the run that took its request, its device still paired and, over the
    // socket, its session still open. What resumes after an await asks
    // this before it acts for the asker.
    bool stillAsks(const Asker& asker) const;
    // The road of a device's message into the chat, for both the route and
    // the socket.
    QCoro::Task<Outcome> startDeviceTurn(std::optional<QUuid> conversationID, QString text, Asker asker);
    QCoro::Task<void> runDeviceTurn(std::shared_ptr<DeviceTurn> turn, QString text);
    void flushDeviceStreaming();
    // Work is under way, whoever's: what the devices' status says.
    bool isBusy() const;
    // A device's message cannot begin its turn now: "busy".
    bool refusesDeviceTurn(const std::optional<QUuid>& conversationID) const;
    QByteArray agentStatusEnvelope() const;
    QString assistantName() const;

    // A new lock-out is told within this long, as are the ends of lock-outs
    // within a second.
    static constexpr int kLockoutsShownWithinMs = 250;
    void watchLockouts(qint64 withinMs);
    void lockoutsMoved();
    void dropUnpairedSessions();

    // Logs the refusal when pairing waits for a new PIN.
    bool isPairingPaused(const QString& address) const;
    HTTPResponse handlePair(const HTTPRequest& request, const QString& address);
    HTTPResponse shortStatus() const;
    HTTPResponse fullStatus() const;
    QCoro::Task<HTTPResponse> handleConversationList();
    QCoro::Task<HTTPResponse> handleConversationDetail(QString idText);
    QCoro::Task<HTTPResponse> handleSend(HTTPRequest request);
    HTTPResponse handleCancel();
    HTTPResponse deliverWebhook(const QString& platform, const HTTPRequest& request);
    HTTPResponse handleWebhook(const QString& platform, const HTTPRequest& request);
    QCoro::Task<HTTPResponse> handleSlack(HTTPRequest request);
    QFuture<std::optional<QByteArray>> slackSecret();
    QCoro::Task<std::optional<Conversation>> readConversation(QUuid id);

    TovimbleSettingsStore& m_settingsStore;
    QString keptPortFile() const;
    quint16 keptPort() const;
    void keepPort(quint16 port) const;
    const KeychainHelper& m_keychain;
    ConversationStore* m_conversationStore = nullptr;
    LocalServerChat* m_chat = nullptr;
    QPointer<QObject> m_chatOwner;
    QPointer<DevicePairingManager> m_pairingManager;
    WebhookReceivers m_webhookReceivers;
    Limits m_limits;

    Listener* m_listener = nullptr;  // lives on the network thread
    QHostAddress m_listenAddress;
    QThread* m_networkThread = nullptr;
    QObject* m_network = nullptr;  // lives on it: the context of its work
    std::atomic<qint64> m_closedForRoom{0};
    std::atomic<int> m_connectionCount{0};
    std::atomic<qint64> m_unsentBytes{0};
    std::atomic<qint64> m_mostUnsentBytes{0};
    quint64 m_run = 0;  // counts the starts

    // The network thread's own.
    Limits m_netLimits;
    QSslConfiguration m_sslConfiguration;
    QSet<QString> m_netPaired;  // token hashes of the paired devices
    quint64 m_netRun = 0;
    std::unique_ptr<Floods> m_netFloods;
    Listener* m_netListener = nullptr;
    std::unique_ptr<AvahiAdvertiser> m_advertiser;
    bool m_isRunning = false;
    int m_assignedPort = 0;
    QString m_localIPAddress = QStringLiteral("unknown");
    std::optional<QString> m_certFingerprint;
    std::optional<QFuture<std::optional<QByteArray>>> m_slackSecret;
    // Every open connection by the order it came in, oldest first.
    std::map<quint64, Connection> m_connections;
    QHash<QString, qint64> m_unsentByAddress;  // what each address's connections hold unsent
    quint64 m_lastConnectionID = 0;
    QHash<QString, Openings> m_openings;
    QTimer* m_acceptRetry = nullptr;
    bool m_heldSide = true;  // the side whose opening room holds accepting
    // Read on both threads; started once, before either reads it.
    QElapsedTimer m_clock;
    // The domains this computer's host name may be typed in (besides the
    // names kept for home networks), read at start.
    QStringList m_localDomains;
    std::unique_ptr<Floods> m_floods;

    QHash<QUuid, Session*> m_sessions;
    QTimer m_recheckTimer;

    QHash<QString, QList<QDateTime>> m_pairingAttempts;
    QHash<QString, QDateTime> m_pairingLockouts;
    QTimer m_lockoutWatch;
    // The token hashes of the paired devices, as last seen.
    QSet<QString> m_pairedHashes;

    std::shared_ptr<DeviceTurn> m_deviceTurn;
    bool m_windowProcessing = false;
    QTimer m_streamingTimer;
    // The reply streaming to the devices: its latest text, whether that
    // has gone in a frame yet, and whether its last frame (nothing held
    // back) is owed.
    QString m_streamText;
    std::optional<StreamingMetrics> m_streamMetrics;
    bool m_streamFresh = false;
    bool m_streamOpen = false;
    std::unique_ptr<StreamingFrames> m_frames;
    // What is sent behind a frame still being built, in order.
    struct Outgoing;
    std::deque<std::shared_ptr<Outgoing>> m_outbox;
    std::vector<std::function<void()>> m_framesAwaitingSecrets;
    std::vector<std::function<void()>> m_heldOut;  // waiting for the keyring's secrets
};
