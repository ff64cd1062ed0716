/*
 * Links configured remote agents to the chat platforms the gateway already runs. start() builds
 * the peers and hooks the gateway; from then on adapter signals move each peer's status, and
 * sending depends on that status. Send failures are thrown as AgentNetworkError and reach whoever
 * awaits the task. Incoming messages that match a peer go to a callback, which AgentNetworkBridge
 * uses to queue them until takeMessages() fetches them. A peer or the manager may go during an
 * await, so the code after one checks before using either.
 */
#include "collab/network/AgentNetworkManager.h"

#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "gateway/ChatPlatformGateway.h"
#include "gateway/PlatformAdapter.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "workspace/index/WorkspaceGuestFiles.h"

using namespace Qt::StringLiterals;

AgentNetworkError AgentNetworkError::peerNotFound(const QUuid& id)
{
    return {Code::peerNotFound,
            u"Network peer '"_s + uuidText(id) + u"' not found. Use network_list_peers to see available peers."_s};
}

AgentNetworkError AgentNetworkError::peerNotConnected(const QString& name)
{
    return {Code::peerNotConnected, u"Network peer '"_s + name + u"' is not connected."_s};
}

AgentNetworkError AgentNetworkError::permissionDenied(const QString& reason)
{
    return {Code::permissionDenied, u"Permission denied: "_s + reason};
}

AgentNetworkError AgentNetworkError::adapterNotAvailable(const QString& platform)
{
    return {Code::adapterNotAvailable,
            u"No adapter available for platform '"_s + platform + u"'. Enable it in settings."_s};
}

// Stands for an empty file too: sendFile() raises it when the guest reports no such file and when
// the read gives no text.
AgentNetworkError AgentNetworkError::fileNotFound(const QString& path)
{
    return {Code::fileNotFound, u"File not found or empty: "_s + path};
}

AgentNetworkError AgentNetworkError::bridgeNotAvailable()
{
    return {Code::bridgeNotAvailable, u"Linux bridge is not available — cannot read workspace files."_s};
}

// Raised before any read, so the answer is the same whether or not the path exists.
AgentNetworkError AgentNetworkError::fileRefused(const QString& path)
{
    return {Code::fileRefused, u"Permission denied: only files in the workspace folders can be sent, not hidden "
                               "ones or others: "_s + path};
}

AgentNetworkError AgentNetworkError::fileUnreadable(const QString& path, const QString& why)
{
    return {Code::fileUnreadable, u"Could not read "_s + path + u": "_s + why};
}

AgentNetworkManager::AgentNetworkManager(TovimbleSettingsStore& settingsStore, ChatPlatformGateway* gateway,
                                         QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_gateway(gateway)
{
}

// The interceptor captures this, so it must be taken back before the manager goes. The gateway may
// have been destroyed first, hence the test.
AgentNetworkManager::~AgentNetworkManager()
{
    if (m_gateway)
        m_gateway->setMessageInterceptor({});
}

void AgentNetworkManager::start()
{
    if (m_isRunning)
        return;
    const TovimbleSettings& settings = m_settingsStore.settings();
    // m_isRunning stays false here, so start() can be called again once the setting is on.
    if (!settings.agentNetworkEnabled) {
        qCInfo(lcGateway, "Agent Network is disabled in settings.");
        return;
    }
    m_isRunning = true;
    qCInfo(lcGateway, "Starting Agent Network with %lld configured peers", qlonglong(settings.agentNetworkPeers.size()));
    for (const AgentNetworkPeerConfig& config : settings.agentNetworkPeers) {
        if (!config.isActive)
            continue;
        auto* peer = new AgentNetworkPeer(config, this);
        // Of two configurations with the same id the later one wins; the object of the earlier is
        // deleted from the event loop.
        if (AgentNetworkPeer* earlier = m_peers.value(peer->id()))
            earlier->deleteLater();
        m_peers.insert(peer->id(), peer);
        connectPeer(peer);
    }
    if (m_gateway) {
        m_gateway->setMessageInterceptor([this](const PlatformMessage& message) { return takePeerMessage(message); });
        // A platform started again brings a new adapter: the peers move to it.
        connect(m_gateway.data(), &ChatPlatformGateway::adaptersChanged, this, [this] {
            for (AgentNetworkPeer* peer : std::as_const(m_peers)) {
                // value() gives null for a platform without an adapter. If the peer had one, the
                // pointers differ and connectPeer() reports the error. Peers whose adapter is
                // unchanged are left alone, which avoids a second signal connection.
                const std::shared_ptr<PlatformAdapter> current = m_gateway->adapters().value(peer->config().platform);
                if (current != peer->adapter())
                    connectPeer(peer);
            }
        });
    }
    emit peersChanged();
}

void AgentNetworkManager::connectPeer(AgentNetworkPeer* peer)
{
    peer->setStatus({PeerConnectionStatus::Kind::connecting, {}});
    const QString& platform = peer->config().platform;
    const std::shared_ptr<PlatformAdapter> adapter =
        m_gateway ? m_gateway->adapters().value(platform) : std::shared_ptr<PlatformAdapter>();
    // Set even when null, so that the peer lets go of an adapter no longer running. Must come
    // before followAdapter(), which reads it back from the peer.
    peer->setAdapter(adapter);
    if (!adapter) {
        peer->setStatus(PeerConnectionStatus::error(u"Platform adapter for '"_s + platform
                                                    + u"' is not running. Enable it in Platform Gateway settings."_s));
        qCCritical(lcGateway, "Agent Network peer '%s' could not connect: no %s adapter running",
                   qPrintable(peer->config().displayName), qPrintable(platform));
        return;
    }
    qCInfo(lcGateway, "Agent Network peer '%s' connected via existing %s adapter",
           qPrintable(peer->config().displayName), qPrintable(platform));
    // The adapter may have been connected long before, and its signal tells only of later changes,
    // so the status is read once now.
    followAdapter(peer);
    // With the peer as context the connection ends when the peer is deleted, so the lambda cannot
    // run on a deleted one.
    connect(adapter.get(), &PlatformAdapter::statusChanged, peer, [this, peer] { followAdapter(peer); });
}

// Connected only while the adapter itself says so.
void AgentNetworkManager::followAdapter(AgentNetworkPeer* peer)
{
    const std::shared_ptr<PlatformAdapter> adapter = peer->adapter();
    if (!adapter) {
        peer->setStatus({PeerConnectionStatus::Kind::disconnected, {}});
        return;
    }
    switch (adapter->status()) {
    case PlatformAdapterStatus::connected: peer->setStatus({PeerConnectionStatus::Kind::connected, {}}); break;
    case PlatformAdapterStatus::connecting: peer->setStatus({PeerConnectionStatus::Kind::connecting, {}}); break;
    case PlatformAdapterStatus::disconnected: peer->setStatus({PeerConnectionStatus::Kind::disconnected, {}}); break;
    case PlatformAdapterStatus::error:
        peer->setStatus(PeerConnectionStatus::error(u"The "_s + peer->config().platform + u" adapter reports an error."_s));
        break;
    }
}

AgentNetworkPeer* AgentNetworkManager::requirePeer(const QUuid& id) const
{
    AgentNetworkPeer* peer = m_peers.value(id);
    if (!peer)
        throw AgentNetworkError::peerNotFound(id);
    return peer;
}

std::shared_ptr<PlatformAdapter> AgentNetworkManager::requireSendable(AgentNetworkPeer* peer) const
{
    const AgentNetworkPeerConfig& config = peer->config();
    if (!config.permissions.canSendMessages)
        throw AgentNetworkError::permissionDenied(u"Not allowed to send messages to '"_s + config.displayName + u"'"_s);
    if (peer->status().kind != PeerConnectionStatus::Kind::connected)
        throw AgentNetworkError::peerNotConnected(config.displayName);
    // The caller gets a share of the adapter, which keeps it alive during a send even when the
    // peer moves to another.
    std::shared_ptr<PlatformAdapter> adapter = peer->adapter();
    if (!adapter)
        throw AgentNetworkError::adapterNotAvailable(config.platform);
    return adapter;
}

qsizetype AgentNetworkManager::limitFor(AgentNetworkPeer* peer, const PlatformAdapter& adapter) const
{
    const qint64 own = peer->config().permissions.maxMessageLength;
    // Zero or less means the peer sets no limit of its own: 500 cuts at 500, 0 at the adapter's
    // maximum.
    return own > 0 ? qsizetype(own) : adapter.maxMessageLength();
}

// Checks the peer, cuts the text to its limit, sends, then records what was really sent, with the
// id the platform returned. A failed check or send leaves as an exception, so nothing is recorded
// for it.
QCoro::Task<QString> AgentNetworkManager::sendMessage(QUuid peerID, QString text)
{
    AgentNetworkPeer* peer = requirePeer(peerID);
    const std::shared_ptr<PlatformAdapter> adapter = requireSendable(peer);
    const QString sent = prefixCharacters(text, limitFor(peer, *adapter));
    // Copied because the peer may be deleted during the await, and the log line after it needs the
    // names. Past that point the code uses only locals and the guarded pointer.
    const AgentNetworkPeerConfig config = peer->config();
    const QPointer<AgentNetworkPeer> alive(peer);
    QCoro::Task<QString> sending = adapter->sendMessage(config.identifier, sent);
    const QString platformID = co_await sending;
    if (alive) {
        NetworkMessage message;
        message.id = QUuid::createUuid();
        message.direction = NetworkMessage::Direction::outgoing;
        message.peerID = peerID;
        message.text = sent;
        message.timestamp = QDateTime::currentDateTimeUtc();
        message.platformMessageID = platformID;
        alive->recordOutgoing(std::move(message));
    }
    qCInfo(lcGateway, "Sent message to peer '%s' on %s", qPrintable(config.displayName), qPrintable(config.platform));
    co_return platformID;
}

// Accepts an absolute path below one of the folders with no component starting with a dot, a rule
// that covers ".." as well. With folder "/work/", "/work/a.txt" passes, while "/work/.env",
// "/work" and "/workshop/a.txt" do not. Without folders nothing passes.
bool AgentNetworkManager::isSendablePath(const QString& path, const QStringList& folders)
{
    if (!path.startsWith(u'/'))
        return false;
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        if (part.startsWith(u'.'))
            return false;
    }
    // Rebuilt from its parts so that doubled or trailing slashes do not spoil the prefix test.
    const QString clean = u"/"_s + parts.join(u'/');
    for (QString folder : folders) {
        // Trimmed so that the slash added below is the only one. Folder "/" stays and then asks
        // for "//", which a rebuilt path does not begin with, so it admits nothing.
        while (folder.size() > 1 && folder.endsWith(u'/'))
            folder.chop(1);
        if (folder.isEmpty() || !folder.startsWith(u'/'))
            continue;
        if (clean.startsWith(folder + u'/') && clean.size() > folder.size() + 1)
            return true;
    }
    return false;
}

QString AgentNetworkManager::fileMessageText(const QString& name, const QString& content, qsizetype limit)
{
    // A fence longer than any run of backquotes in the content, so the
    // content cannot close it early.
    qsizetype longest = 0;
    qsizetype run = 0;
    for (const QChar c : content) {
        run = c == u'`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Three backquotes at least; a run of three in the content makes four.
    const QString fence(std::max<qsizetype>(3, longest + 1), u'`');
    const QString head = u"File: "_s + name + u'\n' + fence + u'\n';
    const QString tail = u'\n' + fence;
    const QString whole = head + content + tail;
    if (characterCount(whole) <= limit)
        return whole;
    // Only the content gives way, so the closing fence survives. For "a.txt" with a fence of three
    // the head takes 16 and the tail 4, which leaves 80 of a limit of 100.
    const qsizetype room = limit - characterCount(head) - characterCount(tail);
    if (room <= 0)
        return prefixCharacters(head, limit);
    return head + prefixCharacters(content, room) + tail;
}

// "/work/a.txt" and "/work/a.txt/" both give "a.txt". Without a slash lastIndexOf() is -1, so the
// whole text is the name; "/" gives an empty one.
QString AgentNetworkManager::fileNameOf(const QString& path)
{
    QString name = path;
    while (name.size() > 1 && name.endsWith(u'/'))
        name.chop(1);
    return name.mid(name.lastIndexOf(u'/') + 1);
}

// Reads a file in the guest and sends it as a fenced text message. Whatever can be refused without
// reading is tested first. After the read requireSendable() tests the connection again and also
// asks for canSendMessages, so a file needs both permissions.
QCoro::Task<QString> AgentNetworkManager::sendFile(QUuid peerID, QString path, WorkspaceGuestFiles* files)
{
    AgentNetworkPeer* peer = requirePeer(peerID);
    const AgentNetworkPeerConfig config = peer->config();
    if (!config.permissions.canSendFiles)
        throw AgentNetworkError::permissionDenied(u"Not allowed to send files to '"_s + config.displayName + u"'"_s);
    if (peer->status().kind != PeerConnectionStatus::Kind::connected)
        throw AgentNetworkError::peerNotConnected(config.displayName);
    if (!files)
        throw AgentNetworkError::bridgeNotAvailable();
    if (!isSendablePath(path, m_workspaceFolders ? m_workspaceFolders() : QStringList()))
        throw AgentNetworkError::fileRefused(path);

    const QPointer<AgentNetworkManager> self(this);
    QString content;
    std::optional<AgentNetworkError> failure;
    try {
        QCoro::Task<QString> reading = files->readFile(path);
        content = co_await reading;
    } catch (const LinuxBridgeError& error) {
        failure = error.code() == LinuxBridgeError::Code::fileNotFound
                      ? AgentNetworkError::fileNotFound(path)
                      : AgentNetworkError::fileUnreadable(path, QString::fromUtf8(error.what()));
    } catch (const std::exception& error) {
        failure = AgentNetworkError::fileUnreadable(path, QString::fromUtf8(error.what()));
    }
    if (failure)
        throw *failure;
    if (content.isEmpty())
        throw AgentNetworkError::fileNotFound(path);
    // Members must not be touched before this test, since the manager may have been destroyed
    // during the read.
    if (!self)
        throw AgentNetworkError::peerNotFound(peerID);
    // The peer may have gone while the guest read.
    AgentNetworkPeer* current = requirePeer(peerID);
    const std::shared_ptr<PlatformAdapter> adapter = requireSendable(current);
    // Fitted here although sendMessage() cuts too: its plain cut would take off the closing fence.
    const QString text = fileMessageText(fileNameOf(path), content, limitFor(current, *adapter));
    QCoro::Task<QString> sending = sendMessage(peerID, text);
    co_return co_await sending;
}

void AgentNetworkManager::setStatus(const QUuid& peerID, const QString& text)
{
    requirePeer(peerID)->setAgentStatusText(text);
}

// Called for gateway messages through the interceptor. The first peer whose platform and chat id
// both match takes the message: it is recorded, passed to the callback and answered with true;
// false leaves it unclaimed.
bool AgentNetworkManager::takePeerMessage(const PlatformMessage& message)
{
    for (AgentNetworkPeer* peer : std::as_const(m_peers)) {
        const AgentNetworkPeerConfig& config = peer->config();
        if (config.platform != message.platform || config.identifier != message.platformChatID)
            continue;
        NetworkMessage incoming;
        incoming.id = QUuid::createUuid();
        incoming.direction = NetworkMessage::Direction::incoming;
        incoming.peerID = peer->id();
        incoming.text = message.text;
        incoming.timestamp = message.timestamp.isValid() ? message.timestamp : QDateTime::currentDateTimeUtc();
        incoming.platformMessageID = message.platformMessageID;
        peer->recordIncoming(incoming);
        qCInfo(lcGateway, "Message from network peer '%s' on %s", qPrintable(config.displayName),
               qPrintable(config.platform));
        if (m_onPeerMessage)
            m_onPeerMessage(incoming);
        return true;
    }
    return false;
}

AgentNetworkBridge::AgentNetworkBridge(AgentNetworkManager& manager, QObject* parent) : QObject(parent)
{
    // The manager keeps the callback and may outlive the bridge; the guarded pointer then makes it
    // do nothing.
    const QPointer<AgentNetworkBridge> self(this);
    manager.setOnPeerMessage([self](const NetworkMessage& message) {
        if (self)
            self->enqueue(message);
    });
}

void AgentNetworkBridge::enqueue(const NetworkMessage& message)
{
    appendNewest(m_pending, message, kQueueLimit);
    emit pendingMessagesChanged();
}

// Fetching removes, so a queued message is handed out once. From A1, B1, A2 a call for peer A
// returns A1, A2 and leaves B1, with the order kept; without an id the whole queue goes.
QList<NetworkMessage> AgentNetworkBridge::takeMessages(const std::optional<QUuid>& peerID)
{
    QList<NetworkMessage> taken;
    if (!peerID) {
        taken = std::exchange(m_pending, {});
    } else {
        QList<NetworkMessage> kept;
        for (const NetworkMessage& message : std::as_const(m_pending))
            (message.peerID == *peerID ? taken : kept).append(message);
        m_pending = std::move(kept);
    }
    if (!taken.isEmpty())
        emit pendingMessagesChanged();
    return taken;
}
