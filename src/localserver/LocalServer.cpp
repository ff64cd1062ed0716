#include "localserver/LocalServer.h"

#include "conversation/ConversationStore.h"
#include "core/ComponentError.h"
#include "core/Crypto.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"
#include "gateway/ChatPlatformGateway.h"
#include "gateway/PlatformAdapter.h"
#include "localserver/AvahiAdvertiser.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServerChat.h"
#include "localserver/StreamingFrames.h"
#include "localserver/SyncEnvelope.h"
#include "localserver/TLSIdentity.h"
#include "localserver/WebSocketCodec.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>
#include <QNetworkInterface>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QThread>
#include <QSslSocket>
#include <QStringDecoder>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <array>
#include <limits>
#include <cctype>
#include <cmath>
#include <tuple>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qsizetype kMaxWebSocketMessageBytes = 1024 * 1024;
// Before a session pairs, only a pairing request is served.
constexpr qsizetype kMaxUnpairedMessageBytes = 16 * 1024;
// A session's messages handed to the main thread and not yet answered:
// past these, its frames wait unread.
constexpr int kMessagesAhead = 4;
// What a connection's socket reads ahead of its reader, and what the
// system holds of what it sends: what the peer sends while nobody reads
// waits in the system's buffers, and what it does not take fills the
// system's few of them soon.
constexpr qint64 kConnectionReadBytes = 64 * 1024;
constexpr qint64 kConnectionSendBufferBytes = 128 * 1024;

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QString hostName()
{
    const QString name = QHostInfo::localHostName();
    return name.isEmpty() ? QStringLiteral("Linux") : name;
}

void pruneOlderThan(QList<QDateTime>& times, const QDateTime& cutoff)
{
    times.removeIf([&](const QDateTime& time) { return time <= cutoff; });
}

// A dual-stack listener sees IPv4 peers as mapped IPv6 addresses; one peer
// is one address text either way.
QHostAddress plainAddress(const QHostAddress& address)
{
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4);
    return isIPv4 ? QHostAddress(ipv4) : address;
}


// Bytes the peer sent that nobody has read yet, past those `seen` already
// (a request's beginning, peeked and found short): a connection with its
// next message already here is about to move on.
bool hasPendingBytes(const QSslSocket& socket, qint64 seen = 0)
{
    if (socket.bytesAvailable() > seen)
        return true;
    int pending = 0;
    const qintptr descriptor = socket.socketDescriptor();
    return descriptor >= 0 && ::ioctl(int(descriptor), FIONREAD, &pending) == 0 && pending > 0;
}

// Domains that only a home or office network answers for, which no page
// elsewhere can point at this computer: multicast DNS's, the one kept for
// home networks, and those routers hand out by custom.
const QStringList& homeNetworkDomains()
{
    static const QStringList domains{QStringLiteral("local"), QStringLiteral("home.arpa"), QStringLiteral("lan"),
                                     QStringLiteral("home"),  QStringLiteral("internal"),  QStringLiteral("localdomain")};
    return domains;
}

// The domain and search domains the system's resolver names.
QStringList resolverDomains()
{
    QStringList domains;
    const QString own = QHostInfo::localDomainName();
    if (!own.isEmpty())
        domains.append(own);
    QFile file(QStringLiteral("/etc/resolv.conf"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() < 2 || (words[0] != "domain" && words[0] != "search"))
                continue;
            for (qsizetype i = 1; i < words.size(); ++i)
                domains.append(QString::fromLatin1(words[i]));
        }
    }
    for (QString& domain : domains) {
        domain = domain.toLower();
        if (domain.endsWith(u'.'))
            domain.chop(1);
    }
    domains.removeAll(QString());
    domains.removeDuplicates();
    return domains;
}

constexpr int kFloodWindowMs = 60000;
constexpr qsizetype kFloodAddressesApart = 4096;

// A log line that whoever reaches the server can cause by the thousand (a
// connection closed to make room, a refused page, a refused guess): the
// first few of each window are written as they come, the rest are counted
// and written as one line when the window ends or the server stops.
class FloodLog {
public:
    // `summary` takes the count held back (%1), the window in seconds (%2)
    // and, when it names them, the address that caused most of them (%3)
    // and its count (%4).
    FloodLog(const QLoggingCategory& category, QtMsgType type, QString summary, int linesPerWindow = 5);
    FloodLog(const FloodLog&) = delete;
    FloodLog& operator=(const FloodLog&) = delete;

    // One occurrence about `address`, whose own line is `line`.
    void note(const QString& address, const QString& line);
    // Writes the count held back, if any, and starts a new window.
    void flush();
    void setWindowMs(int milliseconds) { m_timer.setInterval(milliseconds); }
    // Its window then ends on that thread, where it must be noted.
    void moveToThread(QThread* thread) { m_timer.moveToThread(thread); }
    // Occurrences since the start, written or not.
    qint64 total() const { return m_total; }

private:
    void write(const QString& line) const;

    const QLoggingCategory& m_category;
    QtMsgType m_type;
    QString m_summary;
    int m_linesPerWindow;
    QTimer m_timer;
    int m_written = 0;
    qint64 m_held = 0;
    qint64 m_total = 0;
    // Held back per address; a flood from ever new addresses keeps only the
    // first few thousand apart.
    QHash<QString, qint64> m_heldBy;
};

FloodLog::FloodLog(const QLoggingCategory& category, QtMsgType type, QString summary, int linesPerWindow)
    : m_category(category), m_type(type), m_summary(std::move(summary)), m_linesPerWindow(linesPerWindow)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(kFloodWindowMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { flush(); });
}

void FloodLog::note(const QString& address, const QString& line)
{
    ++m_total;
    if (!m_timer.isActive())
        m_timer.start();
    if (m_written < m_linesPerWindow) {
        ++m_written;
        write(line);
        return;
    }
    ++m_held;
    if (m_heldBy.size() < kFloodAddressesApart || m_heldBy.contains(address))
        ++m_heldBy[address];
}

void FloodLog::flush()
{
    m_timer.stop();
    if (m_held > 0) {
        QString most;
        qint64 mostCount = 0;
        for (auto it = m_heldBy.cbegin(); it != m_heldBy.cend(); ++it) {
            if (it.value() > mostCount) {
                most = it.key();
                mostCount = it.value();
            }
        }
        const QString held = QString::number(m_held);
        const QString seconds = QString::number(m_timer.interval() / 1000);
        // A kind that comes once per address names none.
        write(m_summary.contains(QLatin1String("%3"))
                  ? m_summary.arg(held, seconds, most, QString::number(mostCount))
                  : m_summary.arg(held, seconds));
    }
    m_written = 0;
    m_held = 0;
    m_heldBy.clear();
}

void FloodLog::write(const QString& line) const
{
    if (!m_category.isEnabled(m_type))
        return;
    switch (m_type) {
    case QtInfoMsg:
        QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).info().noquote() << line;
        break;
    case QtWarningMsg:
        QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).warning().noquote() << line;
        break;
    default:
        QMessageLogger(nullptr, 0, nullptr, m_category.categoryName()).debug().noquote() << line;
        break;
    }
}

} // namespace

// The lines a flood could repeat by the thousand.
class LocalServer::Floods {
public:
    FloodLog closedForRoom{lcAssistant(), QtInfoMsg,
                           QStringLiteral("LocalServer: closed %1 more waiting connections in the last %2 s to let "
                                          "others in, most from %3 (%4)")};
    FloodLog unpairedSessions{lcAssistant(), QtInfoMsg,
                              QStringLiteral("LocalServer: closed %1 more WebSocket sessions that did not pair in "
                                             "time in the last %2 s, most from %3 (%4)")};
    FloodLog unreadSessions{lcAssistant(), QtInfoMsg,
                            QStringLiteral("LocalServer: dropped %1 more connections that did not read what they "
                                           "were sent in the last %2 s, most from %3 (%4)")};
    FloodLog otherOriginSockets{lcAssistant(), QtWarningMsg,
                                QStringLiteral("LocalServer: refused %1 more WebSockets opened by pages of another "
                                               "origin in the last %2 s, most from %3 (%4)")};
    FloodLog otherOriginPairings{lcAssistant(), QtWarningMsg,
                                 QStringLiteral("LocalServer: refused pairing from pages of another origin %1 more "
                                                "times in the last %2 s, most from %3 (%4)")};
    FloodLog refusedPairing{lcAssistant(), QtWarningMsg,
                            QStringLiteral("Pairing attempts rejected: %1 more in the last %2 s, most from IP %3 (%4)")};
    FloodLog lockedOut{lcAssistant(), QtWarningMsg,
                       QStringLiteral("Pairing rate limit exceeded for %1 more IPs in the last %2 s — each locked "
                                      "out for 5 minutes")};

    void setWindowMs(int milliseconds)
    {
        for (FloodLog* log : all())
            log->setWindowMs(milliseconds);
    }
    void flush()
    {
        for (FloodLog* log : all())
            log->flush();
    }
    void moveToThread(QThread* thread)
    {
        for (FloodLog* log : all())
            log->moveToThread(thread);
    }

private:
    std::array<FloodLog*, 7> all()
    {
        return {&closedForRoom, &unpairedSessions, &unreadSessions, &otherOriginSockets, &otherOriginPairings, &refusedPairing,
                &lockedOut};
    }
};

// Takes every connection at once and hands it to the server, which counts
// it and runs its handshake; nothing ever waits in the listener's queue, so
// sockets that never finish a handshake cannot stop it from accepting. It
// lives on the network thread: a connection it took is counted in its room
// before the next is taken, so those waiting to be counted hold no more
// than a batch of files. It takes them in batches, the rest after the
// event loop's next turn:
// connections opened again as fast as they are closed would otherwise keep
// it accepting without end, and none accepted before could move on. The
// system's queue before it is as long as the system allows: a short one,
// kept full by connections opened again as fast as they are closed, drops
// the handshakes of others, which then never reach the server at all.
class LocalServer::Listener : public QTcpServer {
public:
    static constexpr int kBatch = 32;

    explicit Listener(LocalServer& server) : m_server(server)
    {
        setMaxPendingConnections(kBatch);
        setListenBacklogSize(SOMAXCONN);
        connect(this, &QTcpServer::newConnection, this, &Listener::endBatch, Qt::QueuedConnection);
        // Out of files or memory, the system's listener pauses for good;
        // it tries again shortly.
        connect(this, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(100, this, [this] {
                if (isListening() && !m_held)
                    resumeAccepting();
            });
        });
    }
    ~Listener() override { shut(); }
    // The queue holds only marks of the batch, which close() would delete.
    void shut()
    {
        m_held = false;
        endBatch();
        close();
    }
    // New connections wait in the system's queue while held.
    void hold(bool held)
    {
        // Pausing a listener that stopped listening has nothing to pause.
        if (!isListening())
            return;
        m_held = held;
        if (held)
            pauseAccepting();
        else
            resumeAccepting();
    }
    // Read on the main thread too.
    bool held() const { return m_held; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        m_server.admitConnection(descriptor);
        addPendingConnection(m_batchMark);
        // Held, it takes no more of this batch either.
        while (m_held && nextPendingConnectionCount() < kBatch) {
            addPendingConnection(m_batchMark);
        }
    }

private:
    void endBatch()
    {
        while (hasPendingConnections())
            nextPendingConnection();
        m_pending = 0;
        // Taking the batch turns accepting on again.
        if (m_held && isListening())
            pauseAccepting();
    }

    int nextPendingConnectionCount() const { return m_pending; }
    void addPendingConnection(QTcpSocket* socket)
    {
        ++m_pending;
        QTcpServer::addPendingConnection(socket);
    }

    LocalServer& m_server;
    QTcpSocket* m_batchMark = new QTcpSocket(this);
    std::atomic<bool> m_held = false;
    int m_pending = 0;
};

namespace {

// Gives a connection's slot back when its socket goes, however it goes.
class ConnectionSlot : public QObject {
public:
    ConnectionSlot(QObject* socket, std::function<void()> release) : QObject(socket), m_release(std::move(release)) {}
    ~ConnectionSlot() override
    {
        if (m_release)
            m_release();
    }

private:
    std::function<void()> m_release;
};

} // namespace

// A WebSocket session as the main thread knows it; its connection and
// frames are the network thread's.
struct LocalServer::Session {
    QUuid id;
    QString address;
    quint64 connection = 0;  // the network thread's id of the connection it came over
    std::optional<QString> token;  // set once the session holds a valid token
    QString tokenHash;
    QDateTime connectedAt;
    qint64 messageCount = 0;
    // The conversation the device shows: the last one it was sent whole or
    // wrote to.
    std::optional<QUuid> shownConversation;
};

struct LocalServer::Outgoing {
    std::vector<quint64> connections;  // a frame's: the paired sessions' as it goes
    QByteArray envelope;
    bool frame = false;
    bool early = false;
    bool ready = true;
};

struct LocalServer::DeviceTurn {
    CancelToken cancel = CancelToken::create();
    QUuid conversationID;
    std::optional<QUuid> sessionID;
    StreamingMetrics metrics;
    QString text;
};

class LocalServerError : public ComponentError<int> {
public:
    using ComponentError::ComponentError;
};

LocalServer::LocalServer(TovimbleSettingsStore& settingsStore, const KeychainHelper& keychain, QObject* parent)
    : QObject(parent),
      m_settingsStore(settingsStore),
      m_keychain(keychain),
      m_netFloods(std::make_unique<Floods>()),
      m_floods(std::make_unique<Floods>()),
      m_frames(std::make_unique<StreamingFrames>())
{
    m_clock.start();
    m_networkThread = new QThread(this);
    m_networkThread->setObjectName(QStringLiteral("LocalServer network"));
    m_network = new QObject;
    m_network->moveToThread(m_networkThread);
    m_netFloods->moveToThread(m_networkThread);
    m_networkThread->start();
    m_lockoutWatch.setSingleShot(true);
    connect(&m_lockoutWatch, &QTimer::timeout, this, &LocalServer::lockoutsMoved);
    connect(&m_recheckTimer, &QTimer::timeout, this, &LocalServer::recheckSessions);
    m_streamingTimer.setSingleShot(true);
    connect(&m_streamingTimer, &QTimer::timeout, this, [this] { frameStream(false); });
}

LocalServer::~LocalServer()
{
    // A frame under way ends; those queued are dropped.
    m_frames.reset();
    stop();
    // What lives on the network thread goes there, before it ends.
    QMetaObject::invokeMethod(
        m_network,
        [this] {
            shutConnections();
            delete m_network;
            m_netFloods.reset();
        },
        Qt::BlockingQueuedConnection);
    m_networkThread->quit();
    m_networkThread->wait();
}

template <typename Work>
void LocalServer::onNetwork(Work&& work)
{
    QMetaObject::invokeMethod(m_network, std::forward<Work>(work), Qt::QueuedConnection);
}

int LocalServer::heldOutCount() const
{
    return int(m_heldOut.size());
}

void LocalServer::sendOut(std::function<void()> work)
{
    if (m_heldOut.empty() && SecretRedaction::knownSecretsAreLoaded()) {
        onNetwork(std::move(work));
        return;
    }
    m_heldOut.push_back(std::move(work));
    if (m_heldOut.size() == 1)
        runDetached(releaseHeldOut(), lcAssistant, QStringLiteral("LocalServer held messages"));
}

void LocalServer::sendEnvelope(std::vector<quint64> connections, const QByteArray& envelope)
{
    // One made while the secrets were not known yet is redacted again as
    // it goes, with them.
    const bool early = !m_heldOut.empty() || !SecretRedaction::knownSecretsAreLoaded();
    if (!m_outbox.empty()) {
        auto entry = std::make_shared<Outgoing>();
        entry->connections = std::move(connections);
        entry->envelope = envelope;
        entry->early = early;
        m_outbox.push_back(std::move(entry));
        return;
    }
    deliverEnvelope(std::move(connections), envelope, early);
}

void LocalServer::deliverEnvelope(std::vector<quint64> connections, const QByteArray& envelope, bool early)
{
    sendOut([this, connections = std::move(connections), envelope, early] {
        const QByteArray frame =
            websocket::frame(websocket::Opcode::text, early ? SyncEnvelope::redactedAgain(envelope) : envelope);
        for (quint64 connection : connections)
            sendFrame(connection, frame);
    });
}

QCoro::Task<void> LocalServer::releaseHeldOut()
{
    QPointer<LocalServer> self(this);
    co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!self)
        co_return;
    for (std::function<void()>& work : std::exchange(m_heldOut, {}))
        onNetwork(std::move(work));
}

void LocalServer::setChat(LocalServerChat* chat, QObject* owner)
{
    m_chat = chat;
    m_chatOwner = owner;
}

void LocalServer::setAdvertiser(std::unique_ptr<AvahiAdvertiser> advertiser)
{
    m_advertiser = std::move(advertiser);
}

bool LocalServer::isAdvertised() const
{
    return m_advertiser && m_advertiser->isAdvertising();
}

void LocalServer::setPairingManager(DevicePairingManager* manager)
{
    if (m_pairingManager)
        disconnect(m_pairingManager, nullptr, this, nullptr);
    m_pairingManager = manager;
    // A new PIN lifts no address's lock-out: an address that guessed would
    // otherwise retire every PIN the person draws.
    if (manager)
        connect(manager, &DevicePairingManager::pairedDevicesChanged, this, &LocalServer::dropUnpairedSessions);
    dropUnpairedSessions();
}

// A device the person unpairs hears nothing more: its sessions close at
// once, before anything else is sent.
void LocalServer::dropUnpairedSessions()
{
    QSet<QString> paired;
    if (m_pairingManager) {
        for (const PairedDevice& device : m_pairingManager->pairedDevices())
            paired.insert(device.tokenHash);
    }
    // Most changes are a device seen again.
    if (paired == m_pairedHashes)
        return;
    m_pairedHashes = paired;
    QList<QUuid> revoked;
    for (const Session* session : std::as_const(m_sessions)) {
        if (session->token && !paired.contains(session->tokenHash))
            revoked.append(session->id);
    }
    for (const QUuid& id : revoked) {
        qCInfo(lcVm).noquote() << QStringLiteral("WebSocket token revoked for %1 — disconnecting").arg(uuidText(id));
        closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("unauthorized"));
    }
    // Its requests too, answers under way included.
    onNetwork([this, paired] { keepPaired(paired); });
}

void LocalServer::keepPaired(const QSet<QString>& hashes)
{
    m_netPaired = hashes;
    std::vector<quint64> requests;
    for (const auto& [id, connection] : m_connections) {
        if (connection.session.isNull() && !connection.tokenHash.isEmpty() && !hashes.contains(connection.tokenHash))
            requests.push_back(id);
    }
    for (quint64 id : requests)
        dropConnection(id);
}

void LocalServer::setChatPlatformGateway(ChatPlatformGateway* gateway)
{
    if (!gateway) {
        m_webhookReceivers = nullptr;
        return;
    }
    QPointer<ChatPlatformGateway> guarded(gateway);
    m_webhookReceivers = [guarded](const QString& platform) -> PlatformWebhookReceiver* {
        return guarded ? guarded->webhookReceiver(platform) : nullptr;
    };
}

void LocalServer::setLimits(const Limits& limits)
{
    m_limits = limits;
    m_floods->setWindowMs(m_limits.logWindowMs);
    onNetwork([this, limits] {
        m_netLimits = limits;
        m_netFloods->setWindowMs(limits.logWindowMs);
    });
    if (m_recheckTimer.isActive())
        m_recheckTimer.start(m_limits.tokenRecheckMs);
}

QString LocalServer::keptPortFile() const
{
    return QFileInfo(m_settingsStore.fileURL()).dir().filePath(QStringLiteral("local-server-port"));
}

quint16 LocalServer::keptPort() const
{
    if (m_assignedPort > 0)
        return quint16(m_assignedPort);
    QFile file(keptPortFile());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const uint port = file.read(8).trimmed().toUInt(&ok);
    return ok && port <= std::numeric_limits<quint16>::max() ? quint16(port) : 0;
}

void LocalServer::keepPort(quint16 port) const
{
    QSaveFile file(keptPortFile());
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(port)) < 0 || !file.commit())
        qCWarning(lcAssistant).noquote() << "LocalServer: the port" << port << "was not kept for the next start —"
                                         << file.errorString();
}

QString LocalServer::serverURL() const
{
    return QStringLiteral("https://%1:%2").arg(m_localIPAddress).arg(m_assignedPort);
}

QHostAddress LocalServer::listenAddress() const
{
    return m_listener ? m_listenAddress : QHostAddress();
}

void LocalServer::start(quint16 port, bool allowNetwork)
{
    if (m_isRunning)
        return;
    const TLSIdentity identity = TLSIdentity::loadOrCreate(m_keychain);
    m_certFingerprint = identity.fingerprint;

    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(identity.certificate);
    configuration.setPrivateKey(identity.key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);

    m_slackSecret.reset();
    m_localDomains = resolverDomains();
    const QHostAddress address = allowNetwork ? QHostAddress(QHostAddress::Any) : QHostAddress(QHostAddress::LocalHost);
    const quint64 run = m_run + 1;
    Listener* listener = nullptr;
    QString failure;
    const quint16 kept = keptPort();
    // On the network thread, which takes its connections; before any
    // comes, it knows the run and the identity.
    QMetaObject::invokeMethod(
        m_network,
        [&] {
            auto created = std::make_unique<Listener>(*this);
            // A kept port another program took since: any free one.
            if (!(port == 0 && kept && created->listen(address, kept)) && !created->listen(address, port)) {
                failure = created->errorString();
                return;
            }
            m_sslConfiguration = configuration;
            m_netRun = run;
            m_netListener = listener = created.release();
        },
        Qt::BlockingQueuedConnection);
    if (!listener)
        throw LocalServerError(-1, QStringLiteral("Local server failed: %1").arg(failure));
    m_run = run;
    m_listener = listener;
    m_listenAddress = listener->serverAddress();
    m_assignedPort = listener->serverPort();
    if (m_assignedPort != kept)
        keepPort(quint16(m_assignedPort));
    m_localIPAddress = QStringLiteral("unknown");
    if (allowNetwork) {
        for (const QHostAddress& candidate : QNetworkInterface::allAddresses()) {
            if (candidate.protocol() == QAbstractSocket::IPv4Protocol && !candidate.isLoopback()
                && !candidate.isLinkLocal()) {
                m_localIPAddress = candidate.toString();
                break;
            }
        }
    } else {
        m_localIPAddress = QStringLiteral("127.0.0.1");
    }
    // Only a server open to the network is worth announcing there.
    if (allowNetwork) {
        if (!m_advertiser)
            m_advertiser = std::make_unique<AvahiAdvertiser>();
        m_advertiser->advertise(QStringLiteral("Tovimble-") + hostName(), quint16(m_assignedPort));
    }
    m_isRunning = true;
    m_recheckTimer.start(m_limits.tokenRecheckMs);
    qCInfo(lcAssistant).noquote() << "Local server started on port" << m_assignedPort;
    emit stateChanged();
}

void LocalServer::stop()
{
    m_recheckTimer.stop();
    const QList<QUuid> ids = m_sessions.keys();
    for (const QUuid& id : ids)
        closeSession(id, 1001, QStringLiteral("server stopped"));
    // Connections still handshaking or waiting for their answer go too;
    // sessions end once their close is sent.
    if (Listener* listener = std::exchange(m_listener, nullptr)) {
        QMetaObject::invokeMethod(
            m_network,
            [this, listener] {
                m_netListener = nullptr;
                listener->shut();
                delete listener;
                shutConnections(true);
                m_netFloods->flush();
            },
            Qt::BlockingQueuedConnection);
    }
    if (m_advertiser)
        m_advertiser->withdraw();
    m_floods->flush();
    if (m_isRunning) {
        m_isRunning = false;
        emit stateChanged();
    }
}

// Until a connection shows a paired device's token it waits in small rooms
// of its side (this computer, the network), which the paired devices'
// connections never share: one until its TLS handshake is done, one after.
// A newcomer over a room closes a connection of that room only, so nobody
// who finished a handshake is closed for those who have not, and only one
// that waits for its peer: one whose next step is this server's (its bytes
// are here, its request is being answered) is never closed, whoever keeps
// opening from its address. Who goes is the one that got least far (sent
// nothing yet; after the handshake, its answer already given, then idle),
// then the one of the address that opened most lately (a source that keeps
// opening again loses its place before a new one does) and holds most,
// then the one idle longest (a handshake or a first request after a
// moment's grace): holding connections open keeps nobody out, and opening
// them again and again pushes out only the opener's own. In the opening
// room the source holding most goes first, its oldest first: a newcomer
// from elsewhere closes its handshakes even in their moment, its own
// newcomers only once twice the room is full, and until then they wait in
// that margin. New connections wait in the system's queue only while the
// margin is full of those whose bytes wait for this server: there they
// would wait behind whoever fills that queue.
LocalServer::Room LocalServer::roomOf(const Connection& connection)
{
    if (connection.proven)
        return Room::proven;
    return connection.stage <= Stage::handshaking ? Room::opening : Room::unproven;
}

int LocalServer::rankOf(const Connection& connection) const
{
    // A session whose close is under way is done with.
    if (!connection.socket || connection.closing)
        return 0;
    const QSslSocket& socket = *connection.socket;
    switch (connection.stage) {
    case Stage::silent:
        return hasPendingBytes(socket) ? kWaitingOnServer : 0;
    case Stage::handshaking:
        return hasPendingBytes(socket) ? kWaitingOnServer : 1;
    case Stage::answered:
        return socket.bytesToWrite() == 0 && socket.encryptedBytesToWrite() == 0 ? 0 : kWaitingOnServer;
    case Stage::reading:
        return hasPendingBytes(socket) ? kWaitingOnServer : 1;
    case Stage::session:
        return 1;
    case Stage::serving:
        return kWaitingOnServer;
    }
    return kWaitingOnServer;
}

// A connection whose peer owes the next bytes of the step it just began
// (its first bytes once connected, its handshake's next flight, its first
// request once the handshake is done) is given a moment for them: a busy
// peer is not taken for one that holds its connection.
bool LocalServer::inGrace(const Connection& connection, qint64 now) const
{
    const bool begun = connection.stage == Stage::silent || connection.stage == Stage::handshaking
                       || (connection.stage == Stage::reading && connection.reader && connection.reader->received().isEmpty());
    return begun && now - connection.movedAt < m_netLimits.handshakeGraceMs;
}

bool LocalServer::isHoldingConnections() const
{
    return m_listener && m_listener->held();
}

void LocalServer::noteOpening(const QString& address)
{
    const qint64 now = m_clock.elapsed();
    Openings& openings = m_openings[address];
    openings.count = openings.count * std::exp2(-double(now - openings.at) / 10000.0) + 1;
    openings.at = now;
    // Addresses that stopped opening do not keep their entries.
    if (m_openings.size() > 4096)
        m_openings.removeIf([&](const auto& entry) { return openingsOf(entry.key()) < 0.5; });
}

double LocalServer::openingsOf(const QString& address) const
{
    const auto found = m_openings.constFind(address);
    if (found == m_openings.cend())
        return 0;
    return found->count * std::exp2(-double(m_clock.elapsed() - found->at) / 10000.0);
}

bool LocalServer::makeRoom(Room room, const QString& address, bool loopback, quint64 newcomer)
{
    const bool opening = room == Room::opening;
    const int capacity = opening ? m_netLimits.maxOpeningConnections : m_netLimits.maxUnprovenConnections;
    const int perAddress = opening ? capacity : m_netLimits.maxUnprovenPerAddress;
    // Those in their moment are spared only until they fill twice the room,
    // then go like the rest.
    const int spareBelow = 2 * capacity;
    for (;;) {
        QHash<QString, int> held;
        int total = 0;
        for (const auto& [id, connection] : m_connections) {
            if (id != newcomer && connection.loopback == loopback
                && roomOf(connection) == room) {
                ++held[connection.address];
                ++total;
            }
        }
        const bool ownFull = held.value(address) >= perAddress;
        if (!ownFull && total < capacity)
            return true;
        // Its own address's first when that is what fills the room.
        QHash<QString, double> opened;
        const auto openedBy = [&](const QString& from) {
            auto found = opened.constFind(from);
            if (found == opened.cend())
                found = opened.insert(from, openingsOf(from));
            return *found;
        };
        QString busiest;
        if (opening) {
            std::pair<int, double> most{0, 0};
            for (auto it = held.cbegin(); it != held.cend(); ++it) {
                const std::pair<int, double> here{it.value(), openedBy(it.key())};
                if (here > most) {
                    most = here;
                    busiest = it.key();
                }
            }
        }
        std::optional<std::tuple<int, bool, double, int, qint64, quint64>> best;
        const qint64 now = m_clock.elapsed();
        const bool spare = total < spareBelow;
        for (auto& [id, connection] : m_connections) {
            if (id == newcomer || connection.loopback != loopback
                || roomOf(connection) != room || (ownFull && connection.address != address))
                continue;
            const int rank = rankOf(connection);
            if (rank >= kWaitingOnServer) {
                // Seen waiting for this server: its peer was not idle.
                connection.movedAt = now;
                continue;
            }
            const bool graced = inGrace(connection, now);
            // A source's fresh handshakes keep nobody else out.
            const bool crowding = opening && connection.address == busiest && busiest != address;
            if (graced && spare && !crowding)
                continue;
            const double openedHere = openedBy(connection.address);
            const int heldHere = held.value(connection.address);
            const std::tuple<int, bool, double, int, qint64, quint64> key =
                opening ? std::tuple{-heldHere, graced, -openedHere, rank, connection.movedAt, id}
                        : std::tuple{rank, graced, -openedHere, -heldHere, connection.movedAt, id};
            if (!best || key < *best)
                best = key;
        }
        if (!best) {
            // A newcomer of the busiest source waits in the margin.
            return opening && spare;
        }
        const quint64 victim = std::get<5>(*best);
        const QString from = m_connections.at(victim).address;
        ++m_closedForRoom;
        m_netFloods->closedForRoom.note(from, QStringLiteral("LocalServer: closed the oldest waiting connection from "
                                                             "%1 to let in one from %2")
                                                  .arg(from, address));
        dropConnection(victim);
        // One place is enough while the margin holds the rest.
        if (opening && total - 1 < spareBelow)
            return true;
    }
}

void LocalServer::holdListener(bool held)
{
    if (m_netListener)
        m_netListener->hold(held);
}

// Accepting waits while the opening room of a side and its margin are
// full and nobody in it may be closed; it looks again shortly.
void LocalServer::holdAccepting(bool loopback)
{
    m_heldSide = loopback;
    holdListener(true);
    if (!m_acceptRetry) {
        m_acceptRetry = new QTimer(m_network);
        m_acceptRetry->setSingleShot(true);
        connect(m_acceptRetry, &QTimer::timeout, m_network, [this] {
            int total = 0;
            bool movable = false;
            for (const auto& [id, connection] : m_connections) {
                if (connection.loopback == m_heldSide && roomOf(connection) == Room::opening) {
                    ++total;
                    movable = movable || rankOf(connection) < kWaitingOnServer;
                }
            }
            if (total >= 2 * m_netLimits.maxOpeningConnections && !movable)
                m_acceptRetry->start(m_netLimits.acceptRetryMs);
            else
                holdListener(false);
        });
    }
    m_acceptRetry->start(m_netLimits.acceptRetryMs);
}

quint64 LocalServer::trackConnection(QSslSocket* socket, const QHostAddress& peer)
{
    const quint64 id = ++m_lastConnectionID;
    Connection connection;
    connection.socket = socket;
    connection.address = peer.toString();
    connection.loopback = peer.isLoopback();
    connection.id = id;
    connection.run = m_netRun;
    connection.movedAt = m_clock.elapsed();
    m_connections.emplace(id, std::move(connection));
    ++m_connectionCount;
    QPointer<QObject> network(m_network);
    new ConnectionSlot(socket, [this, network, id] {
        if (network) {
            QMetaObject::invokeMethod(network, [this, id] {
                --m_connectionCount;
                const auto found = m_connections.find(id);
                if (found != m_connections.end())
                    forgetConnection(found);
            });
        }
    });
    connect(socket, &QSslSocket::encryptedBytesWritten, m_network, [this, id] { noteUnsent(id, true); });
    // A peer that takes nothing of what it is sent for a while is dropped,
    // whether an answer or a session's frames wait for it.
    auto* stalled = new QTimer(socket);
    stalled->setObjectName(QStringLiteral("stalled"));
    stalled->setSingleShot(true);
    stalled->setInterval(m_netLimits.readTimeoutMs);
    connect(stalled, &QTimer::timeout, m_network, [this, id] {
        if (const auto found = m_connections.find(id); found != m_connections.end())
            noteDropped(found->second);
        dropConnection(id);
    });
    return id;
}

LocalServer::Connection* LocalServer::connectionOf(const QObject* socket)
{
    for (auto& [id, connection] : m_connections) {
        if (connection.socket == socket)
            return &connection;
    }
    return nullptr;
}

void LocalServer::setStage(const QObject* socket, Stage stage)
{
    if (Connection* connection = connectionOf(socket)) {
        connection->stage = stage;
        connection->movedAt = m_clock.elapsed();
    }
}

// Into the paired devices' room while it has space; otherwise the
// connection is served from the waiting room as before.
void LocalServer::promote(Connection& connection)
{
    if (connection.proven)
        return;
    int total = 0;
    int fromAddress = 0;
    for (const auto& [id, other] : m_connections) {
        if (other.proven) {
            ++total;
            if (other.address == connection.address)
                ++fromAddress;
        }
    }
    if (total < m_netLimits.maxConnections && fromAddress < m_netLimits.maxConnectionsPerAddress)
        connection.proven = true;
}

void LocalServer::dropConnection(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    const QPointer<QSslSocket> socket = found->second.socket;
    forgetConnection(found);
    if (socket) {
        socket->abort();
        socket->deleteLater();
    }
}

// Its unsent bytes leave the count, and its session, if any, ends.
void LocalServer::forgetConnection(std::map<quint64, Connection>::iterator found)
{
    m_unsentBytes -= found->second.unsent;
    countUnsentOf(found->second.address, -found->second.unsent);
    if (!found->second.session.isNull())
        endSession(found->second.session);
    m_connections.erase(found);
}

void LocalServer::shutConnections(bool spareClosing)
{
    std::vector<quint64> open;
    for (const auto& [id, connection] : m_connections) {
        if (!spareClosing || !connection.closing)
            open.push_back(id);
    }
    for (quint64 id : open)
        dropConnection(id);
}

qint64 LocalServer::connectionsClosedForRoom() const
{
    return m_closedForRoom;
}

int LocalServer::connectionCount() const
{
    return m_connectionCount;
}

qint64 LocalServer::unsentBytes() const
{
    return m_unsentBytes;
}

qint64 LocalServer::mostUnsentBytes() const
{
    return m_mostUnsentBytes;
}

// Counted before any TLS work, in the opening room of its side, and given a
// few seconds to finish its handshake. Its TLS starts with its first bytes:
// until then it costs nothing but its socket, and the room knows it has
// not begun.
void LocalServer::admitConnection(qintptr descriptor)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    QHostAddress peer;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&storage), &length) == 0)
        peer = plainAddress(QHostAddress(reinterpret_cast<sockaddr*>(&storage)));
    const QString address = peer.toString();
    noteOpening(address);
    if (!makeRoom(Room::opening, address, peer.isLoopback(), 0))
        holdAccepting(peer.isLoopback());
    auto* socket = new QSslSocket(m_network);
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete socket;
        return;
    }
    trackConnection(socket, peer);
    socket->setReadBufferSize(kConnectionReadBytes);
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(kConnectionSendBufferBytes));
    socket->setSslConfiguration(m_sslConfiguration);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    deadline->start(m_netLimits.handshakeTimeoutMs);
    connect(socket, &QSslSocket::encrypted, m_network, [this, socket, deadline] {
        delete deadline;
        acceptConnection(socket);
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::errorOccurred, socket, [socket] {
        if (!socket->isEncrypted())
            socket->deleteLater();
    });
    // Bytes already here begin it on the loop's next turn, after the rest
    // of the batch is counted: until then they wait for this server, and
    // nobody closes it for room.
    connect(socket, &QSslSocket::readyRead, m_network, [this, socket] { beginHandshake(socket); });
}

// The first bytes came: the TLS handshake reads them where they wait.
void LocalServer::beginHandshake(QSslSocket* socket)
{
    disconnect(socket, &QSslSocket::readyRead, m_network, nullptr);
    setStage(socket, Stage::handshaking);
    socket->startServerEncryption();
}

// Past its handshake it waits for its request in the room after.
void LocalServer::acceptConnection(QSslSocket* socket)
{
    Connection* connection = connectionOf(socket);
    if (!connection) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    connection->stage = Stage::reading;
    connection->movedAt = m_clock.elapsed();
    connection->reader = std::make_shared<localhttp::RequestReader>();
    if (!connection->proven)
        makeRoom(Room::unproven, connection->address, connection->loopback, connection->id);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    deadline->setObjectName(QStringLiteral("readDeadline"));
    connect(deadline, &QTimer::timeout, socket, [this, socket] {
        answer(socket, localhttp::errorResponse(408, QStringLiteral("request timeout")));
    });
    deadline->start(m_netLimits.readTimeoutMs);
    connect(socket, &QSslSocket::readyRead, m_network, [this, socket] { readRequest(socket); });
    if (socket->bytesAvailable() > 0)
        readRequest(socket);
}

void LocalServer::readRequest(QSslSocket* socket)
{
    Connection* connection = connectionOf(socket);
    if (!connection || !connection->reader)
        return;
    const QByteArray fresh = socket->read(socket->bytesAvailable());
    // Its next bytes are the peer's to send.
    if (!fresh.isEmpty())
        connection->movedAt = m_clock.elapsed();
    const localhttp::RequestProgress progress = connection->reader->feed(fresh);
    using State = localhttp::RequestProgress::State;
    switch (progress.state) {
    case State::incomplete:
        return;
    case State::tooLarge:
        answer(socket, localhttp::errorResponse(413, QStringLiteral("request too large")));
        return;
    case State::malformed:
        answer(socket, localhttp::errorResponse(400, QStringLiteral("bad request")));
        return;
    case State::complete:
        break;
    }
    disconnect(socket, &QSslSocket::readyRead, m_network, nullptr);
    if (auto* deadline = socket->findChild<QTimer*>(QStringLiteral("readDeadline")))
        delete deadline;
    const QByteArray bytes = connection->reader->received().left(progress.length);
    const QByteArray rest = connection->reader->received().mid(progress.length);
    connection->reader.reset();
    if (!localhttp::isUtf8(bytes)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    HTTPRequest request = localhttp::parseRequest(bytes);
    const quint64 id = connection->id;
    const quint64 run = connection->run;
    const QString address = connection->address;
    // A paired device's token moves the connection out of the waiting room.
    const std::optional<QString> token = extractToken(request);
    if (token && m_netPaired.contains(DevicePairingManager::hashToken(*token))) {
        connection->tokenHash = DevicePairingManager::hashToken(*token);
        promote(*connection);
    }
    if (localhttp::isWebSocketUpgrade(request)) {
        // Its frames may follow its request at once.
        connection->frames = std::make_shared<websocket::FrameReader>(kMaxUnpairedMessageBytes);
        connection->frames->append(QByteArrayView(rest));
        setStage(socket, Stage::serving);
        QMetaObject::invokeMethod(
            this,
            [this, id, run, request = std::move(request), address] {
                if (isCurrentRun(run))
                    openSession(id, request, address);
            },
            Qt::QueuedConnection);
        return;
    }
    setStage(socket, Stage::serving);
    QMetaObject::invokeMethod(
        this,
        [this, id, run, request = std::move(request), address] {
            // One read before a stop is not served after it.
            if (isCurrentRun(run))
                runDetached(serveRequest(id, request, address), lcAssistant, QStringLiteral("LocalServer request"));
        },
        Qt::QueuedConnection);
}

bool LocalServer::isCurrentRun(quint64 run) const
{
    return m_isRunning && run == m_run;
}

// The upgrade is judged here, where the pairings are; the network thread
// answers it and runs the session.
void LocalServer::openSession(quint64 connection, const HTTPRequest& request, const QString& address)
{
    const QByteArray key = request.headers.value(QStringLiteral("sec-websocket-key")).toLatin1();
    if (request.method != QLatin1String("GET") || key.isEmpty()
        || request.headers.value(QStringLiteral("sec-websocket-version")).trimmed() != QLatin1String("13")) {
        HTTPResponse refusal = localhttp::errorResponse(426, QStringLiteral("upgrade required"));
        refusal.headers.append({QStringLiteral("Sec-WebSocket-Version"), QStringLiteral("13")});
        onNetwork([this, connection, refusal] { answerConnection(connection, refusal); });
        return;
    }
    if (!acceptsOrigin(request)) {
        m_floods->otherOriginSockets.note(
            address,
            QStringLiteral("LocalServer: refused a WebSocket opened by a page of another origin from %1").arg(address));
        onNetwork([this, connection] {
            answerConnection(connection, localhttp::errorResponse(403, QStringLiteral("forbidden")));
        });
        return;
    }
    auto* session = new Session{QUuid::createUuid(), address, connection, std::nullopt, {}, {}, 0, std::nullopt};
    const QUuid id = session->id;
    m_sessions.insert(id, session);
    // The token comes with the upgrade request; a presented token that
    // does not validate is refused at once, so the page pairs again.
    const std::optional<QString> token = extractToken(request);
    const bool paired = token && m_pairingManager && m_pairingManager->validate(*token);
    onNetwork([this, connection, id, key, paired] { beginSession(connection, id, key, paired); });
    if (!token) {
        // It may only pair, and only for a little while.
        QTimer::singleShot(m_limits.unpairedSessionMs, this, [this, id] {
            const Session* waiting = m_sessions.value(id);
            if (!waiting || waiting->token)
                return;
            m_floods->unpairedSessions.note(
                waiting->address,
                QStringLiteral("LocalServer: closed a WebSocket session that did not pair in time from %1")
                    .arg(waiting->address));
            closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("pairing timeout"));
        });
        return;
    }
    if (!paired) {
        closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("unauthorized"));
        return;
    }
    session->token = token;
    session->tokenHash = DevicePairingManager::hashToken(*token);
    session->connectedAt = QDateTime::currentDateTimeUtc();
    sendInitialState(id);
}

void LocalServer::sessionEnded(const QUuid& id)
{
    delete m_sessions.take(id);
}

// A browser names the origin of the page behind a request; only the
// companion page, which this server serves, may open a session or pair from
// a browser. Clients that are no browser send none.
bool LocalServer::acceptsOrigin(const HTTPRequest& request) const
{
    const auto origin = request.headers.constFind(QStringLiteral("origin"));
    if (origin == request.headers.cend())
        return true;
    const QUrl url(origin.value(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty()
           && url.path().isEmpty() && !url.hasQuery() && !url.hasFragment() && url.port(443) == m_assignedPort
           && isOwnHost(url.host());
}

// The names the page can be loaded under from this server: localhost, this
// computer's own names, the addresses it listens on, and its mDNS name while
// advertised. `host` as QUrl gives it: lower case, IPv6 without brackets.
bool LocalServer::isOwnHost(const QString& host) const
{
    QString name = host;
    if (name.endsWith(u'.'))
        name.chop(1);
    if (name.isEmpty())
        return false;
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    if (m_advertiser && m_advertiser->isAdvertising()
        && name.compare(m_advertiser->hostName(), Qt::CaseInsensitive) == 0)
        return true;
    if (isOwnName(name, QHostInfo::localHostName(), m_localDomains))
        return true;
    const QHostAddress address(host);
    if (address.isNull() || !m_listener)
        return false;
    const QHostAddress listening = m_listenAddress;
    if (listening != QHostAddress(QHostAddress::Any) && listening != QHostAddress(QHostAddress::AnyIPv6))
        return address.isEqual(listening, QHostAddress::ConvertV4MappedToIPv4);
    if (address.isLoopback())
        return true;
    const QList<QHostAddress> own = QNetworkInterface::allAddresses();
    return std::any_of(own.cbegin(), own.cend(), [&](QHostAddress candidate) {
        candidate.setScopeId(QString());
        return candidate.isEqual(address, QHostAddress::ConvertV4MappedToIPv4);
    });
}

// This computer's names as a person types them: its host name alone or
// followed by a domain of its own network (its resolver's, or one that only
// a home network answers for), in any case, with or without the final dot.
// A name that merely points here (a page's own, a subdomain of another
// site that carries our name) is not one of them.
bool LocalServer::isOwnName(QString host, QString hostName, const QStringList& localDomains)
{
    for (QString* name : {&host, &hostName}) {
        *name = name->toLower();
        if (name->endsWith(u'.'))
            name->chop(1);
    }
    if (host.isEmpty() || hostName.isEmpty())
        return false;
    const QString shortName = hostName.section(u'.', 0, 0);
    if (host == hostName || host == shortName)
        return true;
    if (shortName.isEmpty() || !host.startsWith(shortName + u'.'))
        return false;
    const QString domain = host.mid(shortName.size() + 1);
    return homeNetworkDomains().contains(domain) || localDomains.contains(domain);
}

QCoro::Task<void> LocalServer::serveRequest(quint64 connection, HTTPRequest request, QString address)
{
    QPointer<LocalServer> self(this);
    // An answer made while the secrets were not known yet is redacted
    // again as it goes, with them, as a session's messages are.
    const bool early = !SecretRedaction::knownSecretsAreLoaded();
    QCoro::Task<HTTPResponse> routing = route(std::move(request), address);
    HTTPResponse response = co_await routing;
    if (!self)
        co_return;
    sendOut([this, connection, response = std::move(response), early]() mutable {
        if (early && response.body)
            response.body = SyncEnvelope::redactedAgain(*response.body);
        answerConnection(connection, response);
    });
}

void LocalServer::answerConnection(quint64 id, const HTTPResponse& response)
{
    const auto found = m_connections.find(id);
    if (found != m_connections.end() && found->second.socket)
        answer(found->second.socket, response);
}

// A peer that never reads its answer does not hold the connection: it is
// dropped once nothing of it went out for a while, or to make room for
// others' unsent bytes.
void LocalServer::answer(QSslSocket* socket, const HTTPResponse& response)
{
    const Connection* connection = connectionOf(socket);
    if (!connection) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    const quint64 id = connection->id;
    setStage(socket, Stage::answered);
    disconnect(socket, &QSslSocket::readyRead, m_network, nullptr);
    const QByteArray bytes = localhttp::serialize(response);
    if (!admitUnsent(id, bytes.size()))
        return;
    socket->write(bytes);
    noteUnsent(id);
    socket->disconnectFromHost();
}

std::optional<QString> LocalServer::extractToken(const HTTPRequest& request)
{
    const QString query = request.queryParams.value(QStringLiteral("token"));
    if (!query.isEmpty())
        return query;
    const QString authorization = request.headers.value(QStringLiteral("authorization"));
    if (authorization.startsWith(QLatin1String("Bearer ")))
        return authorization.mid(7);
    return std::nullopt;
}

// MARK: WebSocket sessions on the network thread

void LocalServer::beginSession(quint64 id, const QUuid& session, const QByteArray& key, bool paired)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || !found->second.socket || !found->second.frames) {
        endSession(session);
        return;
    }
    Connection& connection = found->second;
    QSslSocket* socket = connection.socket;
    connection.session = session;
    connection.paired = paired;
    connection.stage = Stage::session;
    connection.movedAt = m_clock.elapsed();
    connection.frames->setMaxMessageBytes(paired ? kMaxWebSocketMessageBytes : kMaxUnpairedMessageBytes);
    connect(socket, &QSslSocket::readyRead, m_network, [this, id] { readFrames(id); });
    socket->write(websocket::upgradeResponse(key));
    noteUnsent(id);
    // Its upgrade was let past a full room; the session is not.
    if (!connection.proven)
        makeRoom(Room::unproven, connection.address, connection.loopback, id);
    readFrames(id);
}

void LocalServer::readFrames(quint64 id)
{
    for (;;) {
        auto found = m_connections.find(id);
        if (found == m_connections.end() || !found->second.socket || !found->second.frames)
            return;
        Connection& connection = found->second;
        if (connection.messagesAhead >= kMessagesAhead)
            return;  // taken again once the main thread has handled one
        websocket::FrameReader& frames = *connection.frames;
        if (std::optional<websocket::Event> event = frames.next()) {
            if (!takeFrame(id, *event))
                return;
            continue;
        }
        if (const std::optional<int> error = frames.error()) {
            closeWire(id, *error, QString());
            return;
        }
        QSslSocket& socket = *connection.socket;
        if (socket.bytesAvailable() <= 0)
            return;
        frames.append(socket.read(std::min(socket.bytesAvailable(), kConnectionReadBytes)));
        connection.movedAt = m_clock.elapsed();
    }
}

bool LocalServer::takeFrame(quint64 id, const websocket::Event& event)
{
    Connection& connection = m_connections.at(id);
    using Kind = websocket::Event::Kind;
    switch (event.kind) {
    case Kind::ping:
        if (!connection.closing)
            sendFrame(id, websocket::frame(websocket::Opcode::pong, event.payload));
        break;
    case Kind::pong:
        break;
    case Kind::close:
        if (!connection.closing) {
            // Its own code back, when it is one a peer may send.
            const int code = event.code;
            const bool sendable = code >= 1000 && code < 5000 && code != 1004 && code != 1005 && code != 1006
                                  && code != 1015;
            closeWire(id, sendable ? code : websocket::kCloseNormal, QString());
        }
        // Both closes are said: the connection ends once ours is sent.
        if (const auto found = m_connections.find(id); found != m_connections.end() && found->second.socket)
            found->second.socket->disconnectFromHost();
        return false;
    case Kind::message:
        if (connection.closing)
            break;
        ++connection.messagesAhead;
        QMetaObject::invokeMethod(
            this,
            [this, id, session = connection.session, payload = event.payload] {
                runDetached(answerMessage(id, session, payload), lcAssistant, QStringLiteral("LocalServer message"));
            },
            Qt::QueuedConnection);
        break;
    }
    return m_connections.contains(id);
}

void LocalServer::messageHandled(quint64 id)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end())
        return;
    --found->second.messagesAhead;
    readFrames(id);
}

void LocalServer::countUnsentOf(const QString& address, qint64 change)
{
    if (change == 0)
        return;
    const auto found = m_unsentByAddress.find(address);
    const qint64 now = (found == m_unsentByAddress.end() ? 0 : *found) + change;
    if (now <= 0)
        m_unsentByAddress.remove(address);
    else
        m_unsentByAddress.insert(address, now);
}

void LocalServer::noteDropped(const Connection& connection)
{
    m_netFloods->unreadSessions.note(
        connection.address,
        QStringLiteral("LocalServer: dropped a connection from %1 that does not read what it is sent").arg(connection.address));
}

// What a session's peer has not taken may grow to its cap, what an
// address's connections hold to the address's, and what all hold to the
// bound for all; a message given to a connection, an address or a server
// that holds nothing unsent goes whole. Over the bound of its address or
// of all, the connection there that holds most goes first, one that does
// not read: the one sent to only when it is that one. False when the
// connection sent to went.
bool LocalServer::admitUnsent(quint64 id, qint64 bytes)
{
    noteUnsent(id);
    for (;;) {
        const auto found = m_connections.find(id);
        if (found == m_connections.end() || !found->second.socket)
            return false;
        const Connection& connection = found->second;
        const QString address = connection.address;
        if (connection.stage == Stage::session) {
            const qint64 cap = connection.paired ? m_netLimits.maxUnsentBytes : m_netLimits.maxUnsentUnpairedBytes;
            if (connection.unsent > 0 && connection.unsent + bytes > cap) {
                noteDropped(connection);
                dropConnection(id);
                return false;
            }
        }
        const qint64 ofAddress = m_unsentByAddress.value(address);
        const qint64 total = m_unsentBytes;
        const bool addressOver = ofAddress > 0 && ofAddress + bytes > m_netLimits.maxUnsentPerAddressBytes;
        const bool totalOver = total > 0 && total + bytes > m_netLimits.maxUnsentTotalBytes;
        if (!addressOver && !totalOver)
            return true;
        // The address that holds most, of those over their bound.
        QString from = address;
        if (!addressOver) {
            for (auto it = m_unsentByAddress.cbegin(); it != m_unsentByAddress.cend(); ++it) {
                if (it.value() > m_unsentByAddress.value(from))
                    from = it.key();
            }
        }
        quint64 victim = id;
        qint64 most = 0;
        for (const auto& [other, candidate] : m_connections) {
            if (candidate.address == from && candidate.unsent > most) {
                victim = other;
                most = candidate.unsent;
            }
        }
        noteDropped(m_connections.at(victim));
        dropConnection(victim);
        if (victim == id)
            return false;
    }
}

void LocalServer::sendFrame(quint64 id, const QByteArray& frame)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || !found->second.socket || found->second.closing
        || found->second.stage != Stage::session)
        return;
    if (!admitUnsent(id, frame.size()))
        return;
    m_connections.at(id).socket->write(frame);
    noteUnsent(id);
}

// The close goes on the wire, behind what the peer has not taken yet; its
// answer is waited for a while, then the socket goes. Until then the
// connection stays in its room.
void LocalServer::closeWire(quint64 id, int code, const QString& reason)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || !found->second.socket || found->second.closing)
        return;
    Connection& connection = found->second;
    if (connection.stage != Stage::session) {
        dropConnection(id);
        return;
    }
    connection.closing = true;
    connection.movedAt = m_clock.elapsed();
    endSession(connection.session);
    const QByteArray frame = websocket::closeFrame(code, reason);
    if (!admitUnsent(id, frame.size()))
        return;
    QSslSocket* socket = m_connections.at(id).socket;
    socket->write(frame);
    noteUnsent(id);
    QTimer::singleShot(m_netLimits.closeWaitMs, socket, [this, id] { dropConnection(id); });
}

void LocalServer::noteUnsent(quint64 id, bool wentOut)
{
    const auto found = m_connections.find(id);
    if (found == m_connections.end() || !found->second.socket)
        return;
    Connection& connection = found->second;
    QSslSocket& socket = *connection.socket;
    const qint64 unsent = socket.bytesToWrite() + socket.encryptedBytesToWrite();
    const qint64 total = m_unsentBytes += unsent - connection.unsent;
    countUnsentOf(connection.address, unsent - connection.unsent);
    connection.unsent = unsent;
    qint64 most = m_mostUnsentBytes;
    while (total > most && !m_mostUnsentBytes.compare_exchange_weak(most, total)) {
    }
    // Bytes that go out show the peer reads; bytes that wait for long, that it does not.
    if (auto* stalled = socket.findChild<QTimer*>(QStringLiteral("stalled"), Qt::FindDirectChildrenOnly)) {
        if (unsent == 0)
            stalled->stop();
        else if (!stalled->isActive() || wentOut)
            stalled->start();
    }
}

void LocalServer::endSession(const QUuid& session)
{
    if (!session.isNull())
        QMetaObject::invokeMethod(this, [this, session] { sessionEnded(session); }, Qt::QueuedConnection);
}

// MARK: Routes

QCoro::Task<LocalServer::HTTPResponse> LocalServer::route(HTTPRequest request, QString clientAddress)
{
    const QString& method = request.method;
    const QString& path = request.path;
    if (method == QLatin1String("OPTIONS")) {
        HTTPResponse response;
        response.headers = {{QStringLiteral("Access-Control-Allow-Origin"), serverURL()},
                            {QStringLiteral("Access-Control-Allow-Methods"), QStringLiteral("GET, POST, OPTIONS")},
                            {QStringLiteral("Access-Control-Allow-Headers"), QStringLiteral("Content-Type, Authorization")},
                            {QStringLiteral("Vary"), QStringLiteral("Origin")}};
        co_return response;
    }
    if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
        HTTPResponse response;
        response.headers = {{QStringLiteral("Content-Type"), QStringLiteral("text/html; charset=utf-8")},
                            {QStringLiteral("Content-Security-Policy"),
                             QStringLiteral("default-src 'self'; script-src 'unsafe-inline'; style-src "
                                            "'unsafe-inline'; connect-src 'self' wss: ws:; img-src 'self' data:")}};
        response.body = companionPage().toUtf8();
        co_return response;
    }
    if (method == QLatin1String("POST") && path == QLatin1String("/api/pair"))
        co_return handlePair(request, clientAddress.isEmpty() ? QStringLiteral("unknown") : clientAddress);
    // Platforms prove themselves by their own signature or verify token,
    // never by a device's token.
    if (path.startsWith(QLatin1String("/webhook/"))) {
        const QString platform = path.mid(9);
        if (platform == QLatin1String("slack")
            && (method == QLatin1String("POST") || method == QLatin1String("GET"))) {
            QCoro::Task<HTTPResponse> checking = handleSlack(std::move(request));
            HTTPResponse response = co_await checking;
            co_return response;
        }
        if (method == QLatin1String("POST"))
            co_return deliverWebhook(platform, request);
        if (method == QLatin1String("GET"))
            co_return handleWebhook(platform, request);
        co_return localhttp::errorResponse(404, QStringLiteral("not found"));
    }

    const std::optional<QString> token = extractToken(request);
    const bool authenticated = token && m_pairingManager && m_pairingManager->validate(*token);
    if (!authenticated) {
        if (method == QLatin1String("GET") && path == QLatin1String("/api/status"))
            co_return shortStatus();
        co_return localhttp::errorResponse(401, QStringLiteral("unauthorized"));
    }
    if (method == QLatin1String("GET") && path == QLatin1String("/api/conversations")) {
        QCoro::Task<HTTPResponse> listing = handleConversationList();
        HTTPResponse response = co_await listing;
        co_return response;
    }
    if (method == QLatin1String("GET") && path.startsWith(QLatin1String("/api/conversations/"))) {
        QCoro::Task<HTTPResponse> detail = handleConversationDetail(path.mid(19));
        HTTPResponse response = co_await detail;
        co_return response;
    }
    if (method == QLatin1String("POST") && path == QLatin1String("/api/send")) {
        QCoro::Task<HTTPResponse> sending = handleSend(std::move(request));
        HTTPResponse response = co_await sending;
        co_return response;
    }
    if (method == QLatin1String("POST") && path == QLatin1String("/api/cancel"))
        co_return handleCancel();
    if (method == QLatin1String("GET") && path == QLatin1String("/api/status"))
        co_return fullStatus();
    co_return localhttp::errorResponse(404, QStringLiteral("not found"));
}

bool LocalServer::isPairingRateLimited(const QString& address)
{
    // Only the address that guessed is locked out: a lockout for all would
    // let anyone keep the owner from pairing.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto lockout = m_pairingLockouts.constFind(address);
    if (lockout != m_pairingLockouts.cend()) {
        if (now < lockout.value())
            return true;
        m_pairingLockouts.erase(lockout);
    }
    QList<QDateTime>& attempts = m_pairingAttempts[address];
    pruneOlderThan(attempts, now.addSecs(-m_limits.pairingWindowSeconds));
    if (attempts.isEmpty()) {
        m_pairingAttempts.remove(address);
        return false;
    }
    return attempts.size() >= m_limits.pairingLimit;
}

void LocalServer::pairingRateLimit(const QString& address)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime cutoff = now.addSecs(-m_limits.pairingWindowSeconds);
    QList<QDateTime>& attempts = m_pairingAttempts[address];
    attempts.append(now);
    pruneOlderThan(attempts, cutoff);
    if (attempts.size() >= m_limits.pairingLimit) {
        m_pairingLockouts.insert(address, now.addSecs(m_limits.pairingLockoutSeconds));
        m_floods->lockedOut.note(
            address, QStringLiteral("Pairing rate limit exceeded for IP %1 — locked out for 5 minutes").arg(address));
        watchLockouts(kLockoutsShownWithinMs);
    }
    // Addresses that never come back do not keep their entries.
    if (m_pairingAttempts.size() > 4096) {
        for (auto it = m_pairingAttempts.begin(); it != m_pairingAttempts.end();) {
            pruneOlderThan(it.value(), cutoff);
            it = it.value().isEmpty() ? m_pairingAttempts.erase(it) : std::next(it);
        }
        m_pairingLockouts.removeIf([&](const auto& entry) { return entry.value() <= now; });
    }
}

QList<LocalServer::PairingLockout> LocalServer::pairingLockouts(int most, int* total) const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<PairingLockout> lockouts;
    for (auto it = m_pairingLockouts.cbegin(); it != m_pairingLockouts.cend(); ++it) {
        if (now < it.value())
            lockouts.append({it.key(), it.value()});
    }
    if (total)
        *total = int(lockouts.size());
    const auto later = [](const PairingLockout& a, const PairingLockout& b) {
        return a.until != b.until ? a.until > b.until : a.address < b.address;
    };
    if (lockouts.size() > most) {
        std::nth_element(lockouts.begin(), lockouts.begin() + most, lockouts.end(), later);
        lockouts.resize(std::max(most, 0));
    }
    std::sort(lockouts.begin(), lockouts.end(), later);
    return lockouts;
}

void LocalServer::watchLockouts(qint64 withinMs)
{
    if (!m_lockoutWatch.isActive() || m_lockoutWatch.remainingTime() > withinMs)
        m_lockoutWatch.start(int(std::clamp<qint64>(withinMs, 0, std::numeric_limits<int>::max())));
}

// Told at most a few times a second however many addresses guess; the ends
// of lock-outs are looked for again at the next one to end.
void LocalServer::lockoutsMoved()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    m_pairingLockouts.removeIf([&](const auto& entry) { return entry.value() <= now; });
    std::optional<QDateTime> next;
    for (const QDateTime& until : std::as_const(m_pairingLockouts))
        next = next ? std::min(*next, until) : until;
    if (next)
        watchLockouts(std::max<qint64>(now.msecsTo(*next), 1000));
    emit pairingLockoutsChanged();
}

bool LocalServer::isPairingPaused(const QString& address) const
{
    if (!m_pairingManager || !m_pairingManager->isPairingPaused())
        return false;
    m_floods->refusedPairing.note(
        address, QStringLiteral("Pairing attempt rejected (waiting for a new PIN) from IP %1").arg(address));
    return true;
}

LocalServer::HTTPResponse LocalServer::handlePair(const HTTPRequest& request, const QString& address)
{
    if (!acceptsOrigin(request)) {
        m_floods->otherOriginPairings.note(
            address, QStringLiteral("LocalServer: refused pairing from a page of another origin from %1").arg(address));
        return localhttp::errorResponse(403, QStringLiteral("forbidden"));
    }
    if (isPairingRateLimited(address)) {
        m_floods->refusedPairing.note(address,
                                      QStringLiteral("Pairing attempt rejected (rate limited) from IP %1").arg(address));
        return localhttp::rateLimitedResponse();
    }
    pairingRateLimit(address);
    // Past the PIN's wrong guesses nothing is judged.
    if (isPairingPaused(address))
        return localhttp::rateLimitedResponse();
    const QJsonDocument document = QJsonDocument::fromJson(request.body.value_or(QByteArray()));
    const QJsonValue pin = document.object().value(QStringLiteral("pin"));
    if (!document.isObject() || !pin.isString() || !m_pairingManager)
        return localhttp::jsonResponse(QByteArrayLiteral("{\"success\":false}"), 400);
    const QJsonValue name = document.object().value(QStringLiteral("deviceName"));
    if (!m_pairingManager->tryPIN(pin.toString()))
        return localhttp::jsonResponse(SyncEnvelope::buildPairingResponse({false, QString(), std::nullopt}), 200);
    const PairedDevice device = m_pairingManager->pair(name.isString() ? name.toString() : QStringLiteral("Phone"));
    return localhttp::jsonResponse(SyncEnvelope::buildPairingResponse({true, hostName(), device.pairingToken}), 200);
}

QString LocalServer::assistantName() const
{
    const QString name = m_settingsStore.settings().assistantName;
    return name.isEmpty() ? QStringLiteral("Tovimble") : name;
}

LocalServer::HTTPResponse LocalServer::shortStatus() const
{
    // The fingerprint is what the TLS handshake shows anyway; the page
    // shows it so the person can compare it before typing the PIN.
    return localhttp::jsonResponse(compact({{QStringLiteral("name"), assistantName()},
                                            {QStringLiteral("paired"), false},
                                            {QStringLiteral("certFingerprint"), certFingerprint()}}),
                                   200, serverURL());
}

LocalServer::HTTPResponse LocalServer::fullStatus() const
{
    return localhttp::jsonResponse(compact({{QStringLiteral("name"), assistantName()},
                                            {QStringLiteral("isProcessing"), isBusy()},
                                            {QStringLiteral("paired"), true},
                                            {QStringLiteral("certFingerprint"), certFingerprint()}}),
                                   200);
}

QCoro::Task<std::optional<Conversation>> LocalServer::readConversation(QUuid id)
{
    if (!m_conversationStore)
        co_return std::nullopt;
    QCoro::Task<std::optional<Conversation>> loading = m_conversationStore->loadAsync(id);
    std::optional<Conversation> conversation = co_await loading;
    co_return conversation;
}

QCoro::Task<LocalServer::HTTPResponse> LocalServer::handleConversationList()
{
    if (!m_conversationStore)
        co_return localhttp::jsonResponse(QByteArrayLiteral("[]"), 200);
    QCoro::Task<QList<Conversation>> loading = m_conversationStore->loadAllAsync();
    const QList<Conversation> conversations = co_await loading;
    // Its titles are cut: redacted again later, a secret cut in one would
    // no longer be found.
    if (!SecretRedaction::knownSecretsAreLoaded())
        co_await SecretRedaction::whenKnownSecretsLoaded();
    co_return localhttp::jsonResponse(SyncEnvelope::buildConversationList(conversations), 200);
}

QCoro::Task<LocalServer::HTTPResponse> LocalServer::handleConversationDetail(QString idText)
{
    const std::optional<QUuid> id = parseUuid(idText);
    if (!id)
        co_return localhttp::errorResponse(404, QStringLiteral("not found"));
    QCoro::Task<std::optional<Conversation>> reading = readConversation(*id);
    const std::optional<Conversation> conversation = co_await reading;
    if (!conversation)
        co_return localhttp::errorResponse(404, QStringLiteral("not found"));
    co_return localhttp::jsonResponse(SyncEnvelope::buildConversationDetail(*conversation), 200);
}

QCoro::Task<LocalServer::HTTPResponse> LocalServer::handleSend(HTTPRequest request)
{
    const QJsonDocument document = QJsonDocument::fromJson(request.body.value_or(QByteArray()));
    const QJsonValue text = document.object().value(QStringLiteral("text"));
    if (!document.isObject() || !text.isString() || !m_chat || !m_chatOwner)
        co_return localhttp::errorResponse(400, QStringLiteral("invalid request"));
    std::optional<QUuid> conversationID;
    const QJsonValue idValue = document.object().value(QStringLiteral("conversationID"));
    if (idValue.isString()) {
        conversationID = parseUuid(idValue.toString());
        if (!conversationID)
            co_return localhttp::errorResponse(400, QStringLiteral("invalid request"));
    }
    QCoro::Task<Outcome> starting =
        startDeviceTurn(conversationID, text.toString(), askerOf(std::nullopt, extractToken(request).value_or(QString())));
    const Outcome outcome = co_await starting;
    if (!outcome.error.isEmpty())
        co_return localhttp::errorResponse(outcome.status, outcome.error);
    co_return localhttp::jsonResponse(compact({{QStringLiteral("status"), QStringLiteral("sent")},
                                               {QStringLiteral("conversationID"), uuidText(outcome.conversationID)}}),
                                      200);
}

LocalServer::HTTPResponse LocalServer::handleCancel()
{
    if (m_deviceTurn)
        m_deviceTurn->cancel.cancel();
    if (m_chat && m_chatOwner)
        m_chat->stopCurrentTurn();
    return localhttp::jsonResponse(QByteArrayLiteral("{\"status\":\"cancelled\"}"), 200);
}

// MARK: Webhooks

LocalServer::HTTPResponse LocalServer::deliverWebhook(const QString& platform, const HTTPRequest& request)
{
    if (platform != QLatin1String("whatsapp"))
        return localhttp::errorResponse(404, QStringLiteral("not found"));
    if (!m_webhookReceivers || !request.body) {
        LocalHTTPResponse response =
            localhttp::errorResponse(503, QStringLiteral("gateway not available"));
        return response;
    }
    qCInfo(lcGateway).noquote() << QStringLiteral("Received webhook for platform: %1").arg(platform);
    PlatformWebhookReceiver* receiver = m_webhookReceivers(platform);
    if (!receiver)
        return localhttp::errorResponse(503, QStringLiteral("whatsapp adapter not active"));
    switch (receiver->handleWebhook(*request.body, request.headers)) {
    case WebhookVerdict::accepted:
        return localhttp::jsonResponse(QByteArrayLiteral("{\"status\":\"ok\"}"), 200);
    case WebhookVerdict::unauthorized:
        return localhttp::errorResponse(401, QStringLiteral("unauthorized"));
    case WebhookVerdict::malformed:
        break;
    }
    return localhttp::errorResponse(400, QStringLiteral("webhook processing failed"));
}

LocalServer::HTTPResponse LocalServer::handleWebhook(const QString& platform, const HTTPRequest& request)
{
    if (platform != QLatin1String("whatsapp"))
        return localhttp::errorResponse(404, QStringLiteral("not found"));
    const QString challenge = request.queryParams.value(QStringLiteral("hub.challenge"));
    const QString offered = request.queryParams.value(QStringLiteral("hub.verify_token"));
    if (challenge.isEmpty() || offered.isEmpty())
        return localhttp::errorResponse(404, QStringLiteral("not found"));
    const QString expected = m_settingsStore.settings().platformGateway.whatsAppVerifyToken;
    if (expected.isEmpty() || !constantTimeEquals(expected.toUtf8(), offered.toUtf8())) {
        qCWarning(lcGateway) << "WhatsApp webhook verification rejected: invalid verify_token";
        return localhttp::errorResponse(401, QStringLiteral("unauthorized"));
    }
    HTTPResponse response;
    response.headers = {{QStringLiteral("Content-Type"), QStringLiteral("text/plain")}};
    response.body = challenge.toUtf8();
    return response;
}

QFuture<std::optional<QByteArray>> LocalServer::slackSecret()
{
    // Read once per start, off the main thread: a keyring read takes
    // milliseconds, and anyone on the network may post here.
    if (!m_slackSecret) {
        const KeychainHelper* keychain = &m_keychain;
        m_slackSecret = QtConcurrent::run([keychain] { return keychain->read(kSlackSecretAccount); });
    }
    return *m_slackSecret;
}

QCoro::Task<LocalServer::HTTPResponse> LocalServer::handleSlack(HTTPRequest request)
{
    QPointer<LocalServer> self(this);
    QFuture<std::optional<QByteArray>> reading = slackSecret();
    const std::optional<QByteArray> stored = co_await reading;
    if (!self)
        co_return localhttp::errorResponse(503, QStringLiteral("unavailable"));
    const QString secret = QString::fromUtf8(stored.value_or(QByteArray()));
    if (!verifySlackSignature(request, secret)) {
        qCWarning(lcGateway) << "Slack webhook verification rejected: invalid signature";
        co_return localhttp::errorResponse(401, QStringLiteral("unauthorized"));
    }
    const QJsonDocument document = QJsonDocument::fromJson(request.body.value_or(QByteArray()));
    const QJsonValue challenge = document.object().value(QStringLiteral("challenge"));
    if (!document.isObject() || !challenge.isString())
        co_return localhttp::errorResponse(404, QStringLiteral("not found"));
    co_return localhttp::jsonResponse(compact({{QStringLiteral("challenge"), challenge.toString()}}), 200);
}

bool LocalServer::verifySlackSignature(const HTTPRequest& request, const QString& secret, const QDateTime& now)
{
    if (secret.isEmpty())
        return false;
    const auto timestamp = request.headers.constFind(QStringLiteral("x-slack-request-timestamp"));
    const auto signature = request.headers.constFind(QStringLiteral("x-slack-signature"));
    if (timestamp == request.headers.cend() || signature == request.headers.cend() || !request.body
        || !localhttp::isUtf8(*request.body))
        return false;
    // A timestamp that is no finite number cannot be fresh.
    bool isNumber = false;
    const double seconds = timestamp.value().toDouble(&isNumber);
    if (!isNumber || !std::isfinite(seconds) || !(std::abs(double(now.toMSecsSinceEpoch()) / 1000.0 - seconds) <= 300))
        return false;
    if (!signature.value().startsWith(QLatin1String("v0=")))
        return false;
    const QByteArray hex = signature.value().mid(3).toLatin1();
    if (hex.size() % 2 != 0)
        return false;
    for (char c : hex) {
        if (!isxdigit(uchar(c)))
            return false;
    }
    const QByteArray base = "v0:" + timestamp.value().toUtf8() + ':' + *request.body;
    return constantTimeEquals(QByteArray::fromHex(hex), hmacSha256(secret.toUtf8(), base));
}

QString LocalServer::companionPage()
{
    static const QString page = [] {
        QFile file(QStringLiteral(":/CompanionPage/index.html"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return page;
}

// MARK: WebSocket sessions

int LocalServer::webSocketCount() const
{
    return int(m_sessions.size());
}

int LocalServer::authenticatedWebSocketCount() const
{
    return int(std::count_if(m_sessions.cbegin(), m_sessions.cend(),
                             [](const Session* session) { return session->token.has_value(); }));
}

void LocalServer::closeSession(const QUuid& id, int code, const QString& reason)
{
    Session* session = m_sessions.take(id);
    if (!session)
        return;
    const quint64 connection = session->connection;
    delete session;
    onNetwork([this, connection, code, reason] { closeWire(connection, code, reason); });
}

void LocalServer::recheckSessions()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<QPair<QUuid, bool>> doomed;  // id, expired
    for (const Session* session : std::as_const(m_sessions)) {
        if (!session->token)
            continue;
        if (session->connectedAt.secsTo(now) > m_limits.sessionLifetimeSeconds)
            doomed.append({session->id, true});
        else if (!m_pairingManager || !m_pairingManager->isPaired(*session->token))
            doomed.append({session->id, false});
    }
    for (const auto& [id, expired] : doomed) {
        if (expired)
            qCInfo(lcVm).noquote() << QStringLiteral("WebSocket session expired for %1 (24h timeout)").arg(uuidText(id));
        else
            qCInfo(lcVm).noquote() << QStringLiteral("WebSocket token revoked for %1 — disconnecting").arg(uuidText(id));
        closeSession(id, websocket::kClosePolicyViolated,
                     expired ? QStringLiteral("session expired") : QStringLiteral("unauthorized"));
    }
}

QCoro::Task<void> LocalServer::answerMessage(quint64 connection, QUuid session, QByteArray payload)
{
    QPointer<LocalServer> self(this);
    try {
        QCoro::Task<void> handling = handleWebSocketMessage(session, std::move(payload));
        co_await handling;
    } catch (const std::exception& error) {
        qCWarning(lcAssistant).noquote() << "LocalServer: a device's message failed:" << error.what();
    }
    // Its next messages are read once this one's answer is on its way.
    if (self)
        onNetwork([this, connection] { messageHandled(connection); });
}

QCoro::Task<void> LocalServer::handleWebSocketMessage(QUuid id, QByteArray payload)
{
    Session* session = m_sessions.value(id);
    if (!session)
        co_return;
    const std::optional<SyncEnvelope::IncomingAction> action = SyncEnvelope::parseIncoming(payload);
    if (!session->token) {
        // Before a valid token only pairing is served.
        const auto* pairing = action ? std::get_if<SyncEnvelope::PairingRequest>(&*action) : nullptr;
        if (!pairing) {
            closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("unauthorized"));
            co_return;
        }
        pairOverSocket(id, pairing->pin, pairing->deviceName);
        co_return;
    }
    ++session->messageCount;
    if (session->connectedAt.secsTo(QDateTime::currentDateTimeUtc()) > m_limits.sessionLifetimeSeconds) {
        qCInfo(lcVm).noquote() << QStringLiteral("WebSocket session expired for %1 (24h timeout)").arg(uuidText(id));
        closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("session expired"));
        co_return;
    }
    if (!m_pairingManager || !m_pairingManager->validate(*session->token)) {
        qCInfo(lcVm).noquote() << QStringLiteral("WebSocket token revoked for %1 — disconnecting").arg(uuidText(id));
        closeSession(id, websocket::kClosePolicyViolated, QStringLiteral("unauthorized"));
        co_return;
    }
    if (!action)
        co_return;
    if (const auto* send = std::get_if<SyncEnvelope::SendMessage>(&*action)) {
        runDetached(sendFromDevice(id, send->conversationID, send->text), lcAssistant,
                    QStringLiteral("LocalServer send"));
    } else if (const auto* pairing = std::get_if<SyncEnvelope::PairingRequest>(&*action)) {
        pairOverSocket(id, pairing->pin, pairing->deviceName);
    } else if (const auto* select = std::get_if<SyncEnvelope::SelectConversation>(&*action)) {
        QCoro::Task<void> sending = sendConversationDetail(id, select->conversationID, true);
        co_await sending;
    } else if (std::holds_alternative<SyncEnvelope::CancelRequest>(*action)) {
        handleCancel();
    } else {
        QCoro::Task<void> sending = sendConversationList(id);
        co_await sending;
    }
}

void LocalServer::pairOverSocket(const QUuid& id, const QString& pin, const QString& deviceName)
{
    Session* session = m_sessions.value(id);
    if (!session || !m_pairingManager)
        return;
    const QString address = session->address.isEmpty() ? QStringLiteral("ws-unknown") : session->address;
    const QByteArray refused = SyncEnvelope::buildPairingResponse({false, QString(), std::nullopt});
    if (isPairingRateLimited(address)) {
        m_floods->refusedPairing.note(
            address, QStringLiteral("WebSocket pairing attempt rejected (rate limited) from IP %1").arg(address));
        sendTo(id, refused);
        return;
    }
    pairingRateLimit(address);
    if (isPairingPaused(address) || !m_pairingManager->tryPIN(pin)) {
        sendTo(id, refused);
        return;
    }
    const PairedDevice device = m_pairingManager->pair(deviceName);
    // The session now holds the new device's token, before what it is sent.
    onNetwork([this, connection = session->connection] {
        const auto found = m_connections.find(connection);
        if (found == m_connections.end())
            return;
        found->second.paired = true;
        if (found->second.frames)
            found->second.frames->setMaxMessageBytes(kMaxWebSocketMessageBytes);
        promote(found->second);
    });
    sendTo(id, SyncEnvelope::buildPairingResponse({true, hostName(), device.pairingToken}));
    session->token = device.pairingToken;
    session->tokenHash = device.tokenHash;
    session->connectedAt = QDateTime::currentDateTimeUtc();
    session->messageCount = 0;
    sendInitialState(id);
}

void LocalServer::sendTo(const QUuid& id, const QByteArray& envelope)
{
    const Session* session = m_sessions.value(id);
    if (!session || envelope.isEmpty())
        return;
    sendEnvelope({session->connection}, envelope);
}

std::vector<quint64> LocalServer::pairedConnections() const
{
    std::vector<quint64> connections;
    for (const Session* session : std::as_const(m_sessions)) {
        if (session->token)
            connections.push_back(session->connection);
    }
    return connections;
}

void LocalServer::broadcast(const QByteArray& envelope)
{
    if (envelope.isEmpty())
        return;
    std::vector<quint64> connections = pairedConnections();
    if (connections.empty())
        return;
    sendEnvelope(std::move(connections), envelope);
}

QByteArray LocalServer::agentStatusEnvelope() const
{
    return SyncEnvelope::buildAgentStatus({isBusy(), std::nullopt, assistantName()});
}

void LocalServer::sendInitialState(const QUuid& id)
{
    sendTo(id, agentStatusEnvelope());
    runDetached(sendConversationList(id), lcAssistant, QStringLiteral("LocalServer conversation list"));
}

QCoro::Task<void> LocalServer::sendConversationList(std::optional<QUuid> id)
{
    if (!m_conversationStore)
        co_return;
    QPointer<LocalServer> self(this);
    QCoro::Task<QList<Conversation>> loading = m_conversationStore->loadAllAsync();
    const QList<Conversation> conversations = co_await loading;
    // As handleConversationList: the cut titles are made once the secrets are known.
    if (self && !SecretRedaction::knownSecretsAreLoaded())
        co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!self)
        co_return;
    const QByteArray envelope = SyncEnvelope::buildConversationList(conversations);
    if (id)
        sendTo(*id, envelope);
    else
        broadcast(envelope);
}

QCoro::Task<void> LocalServer::sendConversationDetail(QUuid id, QUuid conversationID, bool openInWindow)
{
    QPointer<LocalServer> self(this);
    const Asker asker = askerOf(id);
    QCoro::Task<std::optional<Conversation>> reading = readConversation(conversationID);
    const std::optional<Conversation> conversation = co_await reading;
    if (!self || !conversation || !stillAsks(asker))
        co_return;
    if (openInWindow && m_chat && m_chatOwner)
        m_chat->openConversation(*conversation);
    if (Session* session = m_sessions.value(id))
        session->shownConversation = conversationID;
    sendTo(id, SyncEnvelope::buildConversationDetail(*conversation));
}

QCoro::Task<void> LocalServer::sendConversationToViewers(QUuid conversationID, std::optional<QUuid> also)
{
    QPointer<LocalServer> self(this);
    QCoro::Task<std::optional<Conversation>> reading = readConversation(conversationID);
    const std::optional<Conversation> conversation = co_await reading;
    if (!self || !conversation)
        co_return;
    const QByteArray envelope = SyncEnvelope::buildConversationDetail(*conversation);
    for (Session* session : std::as_const(m_sessions)) {
        if (session->token && (session->shownConversation == conversationID || session->id == also)) {
            session->shownConversation = conversationID;
            sendTo(session->id, envelope);
        }
    }
}

QCoro::Task<void> LocalServer::sendFromDevice(QUuid sessionID, std::optional<QUuid> conversationID, QString text)
{
    QPointer<LocalServer> self(this);
    QCoro::Task<Outcome> starting = startDeviceTurn(conversationID, text, askerOf(sessionID));
    const Outcome outcome = co_await starting;
    if (self && !outcome.error.isEmpty())
        sendTo(sessionID, SyncEnvelope::buildError(outcome.error));
}

// MARK: Device turns

bool LocalServer::isBusy() const
{
    return m_deviceTurn || (m_chat && m_chatOwner && m_chat->isProcessing());
}

bool LocalServer::refusesDeviceTurn(const std::optional<QUuid>& conversationID) const
{
    // The devices follow one turn's stream at a time.
    return m_deviceTurn || !m_chat || !m_chatOwner || !m_chat->takesDeviceTurn(conversationID);
}

LocalServer::Asker LocalServer::askerOf(std::optional<QUuid> session, QString token) const
{
    return Asker{m_run, session, std::move(token)};
}

bool LocalServer::stillAsks(const Asker& asker) const
{
    QString token = asker.token;
    if (asker.session) {
        const Session* session = m_sessions.value(*asker.session);
        if (!session || !session->token)
            return false;
        token = *session->token;
    }
    return isCurrentRun(asker.run) && m_pairingManager && m_pairingManager->isPaired(token);
}

QCoro::Task<LocalServer::Outcome> LocalServer::startDeviceTurn(std::optional<QUuid> conversationID, QString text,
                                                               Asker asker)
{
    const std::optional<QUuid> sessionID = asker.session;
    if (!m_chat || !m_chatOwner)
        co_return Outcome{400, QStringLiteral("invalid request"), {}};
    if (text.trimmed().isEmpty())
        co_return Outcome{400, QStringLiteral("empty message"), {}};
    if (refusesDeviceTurn(conversationID))
        co_return Outcome{409, QStringLiteral("busy"), {}};
    QUuid target = conversationID.value_or(QUuid::createUuid());
    if (conversationID) {
        QPointer<LocalServer> self(this);
        QCoro::Task<std::optional<Conversation>> reading = readConversation(*conversationID);
        const std::optional<Conversation> existing = co_await reading;
        // The device may have been unpaired, its socket closed or the
        // server stopped while the conversation was read.
        if (!self || !stillAsks(asker))
            co_return Outcome{503, QStringLiteral("unavailable"), {}};
        if (!existing)
            co_return Outcome{404, QStringLiteral("not found"), {}};
        if (refusesDeviceTurn(conversationID))
            co_return Outcome{409, QStringLiteral("busy"), {}};
    }
    auto turn = std::make_shared<DeviceTurn>();
    turn->conversationID = target;
    turn->sessionID = sessionID;
    if (Session* session = sessionID ? m_sessions.value(*sessionID) : nullptr)
        session->shownConversation = target;
    turn->metrics.startTime = QDateTime::currentDateTimeUtc();
    m_deviceTurn = turn;
    broadcast(agentStatusEnvelope());
    runDetached(runDeviceTurn(turn, text.trimmed()), lcAssistant, QStringLiteral("LocalServer device turn"));
    co_return Outcome{200, QString(), target};
}

QCoro::Task<void> LocalServer::runDeviceTurn(std::shared_ptr<DeviceTurn> turn, QString text)
{
    QPointer<LocalServer> self(this);
    PlatformTurnOptions options;
    options.cancel = turn->cancel;
    options.onStreamedText = [self, turn](const QString& replySoFar) {
        if (!self || self->m_deviceTurn != turn)
            return;
        if (!turn->metrics.firstTokenTime)
            turn->metrics.firstTokenTime = QDateTime::currentDateTimeUtc();
        ++turn->metrics.outputChunksSoFar;
        turn->text = replySoFar;
        self->flushDeviceStreaming();
    };
    std::optional<QString> failure;
    try {
        QCoro::Task<Conversation> running = m_chat->runDeviceTurn(text, turn->conversationID, std::move(options));
        co_await running;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (m_deviceTurn == turn)
        m_deviceTurn.reset();
    flushStreaming();
    broadcast(agentStatusEnvelope());
    if (failure && !turn->cancel.isCancelled() && turn->sessionID)
        sendTo(*turn->sessionID, SyncEnvelope::buildError(*failure));
    // The finished reply: the sender and every device showing the
    // conversation see it whole (the window stays where the person is),
    // everyone the new list.
    runDetached(sendConversationToViewers(turn->conversationID, turn->sessionID), lcAssistant,
                QStringLiteral("LocalServer conversation"));
    runDetached(sendConversationList(std::nullopt), lcAssistant, QStringLiteral("LocalServer conversation list"));
}

void LocalServer::flushStreaming()
{
    m_streamingTimer.stop();
    frameStream(true);
}

void LocalServer::queueStreamText(const QString& text, const std::optional<StreamingMetrics>& metrics)
{
    m_streamText = text;
    m_streamMetrics = metrics;
    m_streamFresh = true;
    m_streamOpen = true;
    if (!m_streamingTimer.isActive())
        m_streamingTimer.start(m_limits.streamingThrottleMs);
}

// Each frame is the reply so far, as the devices show it whole; it is
// redacted on the frames' thread, and what is sent after it waits for it.
void LocalServer::frameStream(bool final)
{
    if (!m_frames || (final ? !m_streamOpen : !m_streamFresh))
        return;
    m_streamFresh = false;
    if (final)
        m_streamOpen = false;
    auto entry = std::make_shared<Outgoing>();
    entry->frame = true;
    entry->ready = false;
    m_outbox.push_back(entry);
    auto build = [this, entry, text = final ? std::exchange(m_streamText, {}) : m_streamText, metrics = m_streamMetrics,
                  now = QDateTime::currentDateTimeUtc(), final] {
        m_frames->build(text, metrics, now, final, [this, entry](QByteArray envelope) {
            entry->envelope = std::move(envelope);
            entry->ready = true;
            drainOutbox();
        });
    };
    // Its redaction needs the keyring's secrets.
    if (m_framesAwaitingSecrets.empty() && SecretRedaction::knownSecretsAreLoaded()) {
        build();
        return;
    }
    m_framesAwaitingSecrets.push_back(std::move(build));
    if (m_framesAwaitingSecrets.size() == 1)
        runDetached(buildFramesOnceSecretsKnown(), lcAssistant, QStringLiteral("LocalServer stream frames"));
}

QCoro::Task<void> LocalServer::buildFramesOnceSecretsKnown()
{
    QPointer<LocalServer> self(this);
    co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!self)
        co_return;
    for (std::function<void()>& build : std::exchange(m_framesAwaitingSecrets, {}))
        build();
}

void LocalServer::drainOutbox()
{
    while (!m_outbox.empty() && m_outbox.front()->ready) {
        const std::shared_ptr<Outgoing> entry = std::move(m_outbox.front());
        m_outbox.pop_front();
        if (entry->envelope.isEmpty())
            continue;
        std::vector<quint64> connections = entry->frame ? pairedConnections() : std::move(entry->connections);
        if (!connections.empty())
            deliverEnvelope(std::move(connections), entry->envelope, entry->early);
    }
}

void LocalServer::flushDeviceStreaming()
{
    if (!m_deviceTurn || !m_isRunning)
        return;
    queueStreamText(m_deviceTurn->text, m_deviceTurn->metrics);
}

void LocalServer::publishStreamingText(const QString& text, const std::optional<StreamingMetrics>& metrics)
{
    // A device's turn streams through the window too; the devices follow
    // it from the turn itself, once.
    if (!m_isRunning || text.isEmpty() || m_deviceTurn)
        return;
    queueStreamText(text, metrics);
}

void LocalServer::publishProcessing(bool isProcessing)
{
    if (m_windowProcessing == isProcessing)
        return;
    m_windowProcessing = isProcessing;
    if (!m_isRunning)
        return;
    // The reply's last words go before the status that ends it: a device
    // hides the streamed text when processing stops.
    if (!isProcessing)
        flushStreaming();
    broadcast(agentStatusEnvelope());
}

void LocalServer::publishFinishedTurn(const QUuid& conversationID)
{
    if (!m_isRunning)
        return;
    runDetached(sendConversationToViewers(conversationID, std::nullopt), lcAssistant,
                QStringLiteral("LocalServer conversation"));
    runDetached(sendConversationList(std::nullopt), lcAssistant, QStringLiteral("LocalServer conversation list"));
}
