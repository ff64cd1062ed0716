#pragma once

#include "collab/network/AgentNetworkPeer.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <stdexcept>

class ChatPlatformGateway;
class TovimbleSettingsStore;
class WorkspaceGuestFiles;
struct PlatformMessage;

// Why an operation of the agent network failed; what() is the text the
// model reads.
class AgentNetworkError : public std::runtime_error {
public:
    enum class Code {
        peerNotFound,
        peerNotConnected,
        permissionDenied,
        adapterNotAvailable,
        fileNotFound,
        bridgeNotAvailable,
        fileRefused,
        fileUnreadable,
    };

    static AgentNetworkError peerNotFound(const QUuid& id);
    static AgentNetworkError peerNotConnected(const QString& name);
    static AgentNetworkError permissionDenied(const QString& reason);
    static AgentNetworkError adapterNotAvailable(const QString& platform);
    static AgentNetworkError fileNotFound(const QString& path);
    static AgentNetworkError bridgeNotAvailable();
    // A path outside the workspace's folders, or a hidden one.
    static AgentNetworkError fileRefused(const QString& path);
    // The guest could not read it (not running, too large, ...).
    static AgentNetworkError fileUnreadable(const QString& path, const QString& why);

    Code code() const { return m_code; }
    QString message() const { return QString::fromUtf8(what()); }

private:
    AgentNetworkError(Code code, const QString& text) : std::runtime_error(text.toStdString()), m_code(code) {}
    Code m_code;
};

// The live peers of the agent network. It opens no connection of its
// own: each active peer is attached to the adapter the chat-platform
// gateway runs for its platform and follows that adapter's own state.
// Messages a peer writes in its chat reach `onPeerMessage` instead of a
// turn. Main thread.
class AgentNetworkManager : public QObject {
    Q_OBJECT

public:
    using PeerMessageReceiver = std::function<void(const NetworkMessage&)>;
    // The guest folders files may be sent from: the workspace root and the
    // shared folders' mount points.
    using WorkspaceFolders = std::function<QStringList()>;

    AgentNetworkManager(TovimbleSettingsStore& settingsStore, ChatPlatformGateway* gateway, QObject* parent = nullptr);
    ~AgentNetworkManager() override;

    const QHash<QUuid, AgentNetworkPeer*>& peers() const { return m_peers; }
    AgentNetworkPeer* peer(const QUuid& id) const { return m_peers.value(id); }
    bool isRunning() const { return m_isRunning; }
    void setOnPeerMessage(PeerMessageReceiver receiver) { m_onPeerMessage = std::move(receiver); }
    void setWorkspaceFolders(WorkspaceFolders folders) { m_workspaceFolders = std::move(folders); }

    // Creates and connects the active peers when the network is switched
    // on; once.
    void start();
    void connectPeer(AgentNetworkPeer* peer);

    // The platform's id of the sent message. Throws AgentNetworkError, or
    // the adapter's own error as it raised it.
    QCoro::Task<QString> sendMessage(QUuid peerID, QString text);
    // A workspace file as a text message in a code fence. Only files under
    // the workspace folders, none hidden; nothing is sent when the read
    // fails.
    QCoro::Task<QString> sendFile(QUuid peerID, QString path, WorkspaceGuestFiles* files);
    void setStatus(const QUuid& peerID, const QString& text);

    // Takes a platform message that one of the peers wrote in its chat.
    bool takePeerMessage(const PlatformMessage& message);

    // Whether the guest path lies strictly inside one of the folders with
    // no hidden, "." or ".." component.
    static bool isSendablePath(const QString& path, const QStringList& folders);
    // "File: name", then the content in a code fence, cut to `limit`
    // characters without losing the closing fence.
    static QString fileMessageText(const QString& name, const QString& content, qsizetype limit);
    // The last component of a guest path, trailing slashes ignored.
    static QString fileNameOf(const QString& path);

signals:
    void peersChanged();

private:
    AgentNetworkPeer* requirePeer(const QUuid& id) const;
    std::shared_ptr<PlatformAdapter> requireSendable(AgentNetworkPeer* peer) const;
    qsizetype limitFor(AgentNetworkPeer* peer, const PlatformAdapter& adapter) const;
    void followAdapter(AgentNetworkPeer* peer);

    TovimbleSettingsStore& m_settingsStore;
    QPointer<ChatPlatformGateway> m_gateway;
    QHash<QUuid, AgentNetworkPeer*> m_peers;
    bool m_isRunning = false;
    PeerMessageReceiver m_onPeerMessage;
    WorkspaceFolders m_workspaceFolders;
};

// The queue of peer messages waiting for the agent, oldest first, which
// `network_receive_messages` takes. Main thread.
class AgentNetworkBridge : public QObject {
    Q_OBJECT

public:
    static constexpr qsizetype kQueueLimit = 50;

    // Installs itself as the manager's receiver of peer messages.
    explicit AgentNetworkBridge(AgentNetworkManager& manager, QObject* parent = nullptr);

    const QList<NetworkMessage>& pendingMessages() const { return m_pending; }
    // Keeps the newest kQueueLimit.
    void enqueue(const NetworkMessage& message);
    // The messages of one peer (or all), removed from the queue.
    QList<NetworkMessage> takeMessages(const std::optional<QUuid>& peerID);

signals:
    void pendingMessagesChanged();

private:
    QList<NetworkMessage> m_pending;
};
