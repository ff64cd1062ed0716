/*
 * Offers the agent network to the model as five tools and turns their results into text it can
 * read. execute() dispatches on the tool name, checks the arguments and then passes the work to
 * the shared manager, or to the bridge when queued messages are read. Sending is asynchronous and
 * suspends the coroutine, while listing, receiving and setting a status finish without waiting.
 * Problems with arguments and errors raised while sending come back as failed outputs carrying a
 * message.
 */
#include "collab/network/AgentNetworkToolProvider.h"

#include "collab/ToolArguments.h"
#include "collab/network/AgentNetworkManager.h"
#include "core/IsoDate.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "workspace/index/WorkspaceGuestFiles.h"

#include <QElapsedTimer>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// These names tie the definitions, the dispatch in execute() and the display labels together. A
// new tool needs a constant here and an entry in each of those places, including the list of
// accepted names in execute().
const QString kSendMessageTool = u"network_send_message"_s;
const QString kSendFileTool = u"network_send_file"_s;
const QString kListPeersTool = u"network_list_peers"_s;
const QString kReceiveTool = u"network_receive_messages"_s;
const QString kSetStatusTool = u"network_set_status"_s;

// An absent argument and one that does not parse as a UUID both give nullopt, so a caller cannot
// tell the two apart. That is why execute() words its error as "Missing or invalid".
std::optional<QUuid> peerIDArgument(const ToolValueObject& arguments)
{
    const std::optional<QString> text = stringArgument(arguments, u"peer_id"_s);
    return text ? parseUuid(*text) : std::nullopt;
}

} // namespace

// The manager and bridge are kept alive by this object. The guest files are held only weakly, so
// they can go away while the provider exists, and they are locked anew for each file sent.
AgentNetworkToolProvider::AgentNetworkToolProvider(std::shared_ptr<AgentNetworkManager> manager,
                                                   std::shared_ptr<AgentNetworkBridge> bridge,
                                                   std::weak_ptr<WorkspaceGuestFiles> files)
    : m_manager(std::move(manager)), m_bridge(std::move(bridge)), m_files(std::move(files))
{
}

QStringList AgentNetworkToolProvider::providedToolNames() const
{
    return {kSendMessageTool, kSendFileTool, kListPeersTool, kReceiveTool, kSetStatusTool};
}

// The property names and the required lists must agree with what execute() reads. peer_id is
// required by the tools that act on one peer, but is left out of the required list for receiving,
// where omitting it means all peers.
QList<QJsonObject> AgentNetworkToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    auto text = [](const QString& description) { return schemaProperty(u"string"_s, description); };
    return {
        toolDefinition(format, kSendMessageTool,
                       u"Send a text message to a network peer (another person or agent). The peer must be "
                       "configured and connected. Messages are sent via the peer's platform (Telegram, Slack, etc.)."_s,
                       objectSchema({{"peer_id"_L1, text(u"UUID of the peer to send the message to. Use "
                                                         "network_list_peers to find peer IDs."_s)},
                                     {"message"_L1, text(u"The text message to send."_s)}},
                                    {u"peer_id"_s, u"message"_s})),
        toolDefinition(format, kSendFileTool,
                       u"Send a file from the workspace to a network peer. The file is read from the VM filesystem "
                       "and sent as a text message with the contents."_s,
                       objectSchema({{"peer_id"_L1, text(u"UUID of the peer to send the file to."_s)},
                                     {"file_path"_L1, text(u"Absolute path to the file in the VM workspace (e.g. "
                                                           "/root/Workspace/report.md)."_s)}},
                                    {u"peer_id"_s, u"file_path"_s})),
        toolDefinition(format, kListPeersTool,
                       u"List all configured network peers with their status, role, and permissions. Use this to "
                       "discover who you can communicate with."_s,
                       objectSchema(QJsonObject())),
        toolDefinition(format, kReceiveTool,
                       u"Read unread messages from network peers. Returns all pending messages and clears the "
                       "queue. Optionally filter by peer ID."_s,
                       objectSchema({{"peer_id"_L1, text(u"Optional: UUID of a specific peer to receive messages "
                                                         "from. Omit to get messages from all peers."_s)}})),
        toolDefinition(format, kSetStatusTool,
                       u"Update your status text for a specific peer. The status is visible in the network "
                       "dashboard and can be queried by the peer's platform (if supported)."_s,
                       objectSchema({{"peer_id"_L1, text(u"UUID of the peer to update status for."_s)},
                                     {"status"_L1, text(u"Status text (e.g. 'Working on your request', 'Task "
                                                        "complete', 'Waiting for input')."_s)}},
                                    {u"peer_id"_s, u"status"_s})),
    };
}

// Falls back to the given text when it is no UUID or no such peer exists, so a result message
// still names its target. execute() calls it after the send has finished, which avoids holding a
// peer pointer across the suspension.
QString AgentNetworkToolProvider::peerName(const QString& peerIDText) const
{
    if (const std::optional<QUuid> id = parseUuid(peerIDText)) {
        if (const AgentNetworkPeer* peer = m_manager->peer(*id))
            return peer->config().displayName;
    }
    return peerIDText;
}

// The input is taken by value and so lives in the coroutine frame. The references to its
// parameters and tool name, and the lambdas that capture locals by reference, therefore stay valid
// after a co_await.
QCoro::Task<AgentToolOutput> AgentNetworkToolProvider::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    // Started before any check, so outputs for rejected arguments are given the same timer as
    // those for completed work.
    QElapsedTimer started;
    started.start();
    const QString version = toolVersion();
    auto fail = [&](const QString& message) {
        return AgentToolOutput::failed(AgentToolError::permanent(message), started, version);
    };
    auto succeed = [&](const QString& text) {
        return AgentToolOutput::succeeded(ToolOutputData::text(text), started, version);
    };
    const ToolValueObject& arguments = input.parameters;
    const QString& tool = input.toolName;

    // Listing and receiving come first because they can run without a peer_id; the tools further
    // down cannot.
    if (tool == kListPeersTool)
        co_return succeed(listPeers());
    if (tool == kReceiveTool)
        co_return succeed(receiveMessages(arguments));
    // Checked before peer_id, so an unknown tool is reported by its name and not as a missing
    // argument. Code below relies on this filter: once the status tool has returned, anything that
    // is not the message tool must be the file tool.
    if (tool != kSendMessageTool && tool != kSendFileTool && tool != kSetStatusTool)
        co_return fail(u"Unknown tool: "_s + tool);

    const std::optional<QUuid> peerID = peerIDArgument(arguments);
    if (!peerID)
        co_return fail(u"Missing or invalid 'peer_id' parameter."_s);
    // The dereference relies on the check above: peerIDArgument gives an ID only if the string
    // argument is present.
    const QString peerText = *stringArgument(arguments, u"peer_id"_s);

    if (tool == kSetStatusTool) {
        // Only an absent status is refused here; the emptiness test further down applies to
        // messages and file paths. listPeers() leaves out the status line when the stored text is
        // empty.
        const std::optional<QString> status = stringArgument(arguments, u"status"_s);
        if (!status)
            co_return fail(u"Missing 'status' parameter."_s);
        try {
            m_manager->setStatus(*peerID, *status);
        } catch (const AgentNetworkError& error) {
            co_return fail(error.message());
        }
        co_return succeed(u"Status updated for "_s + peerName(peerText) + u": "_s + *status);
    }

    const QString argumentName = tool == kSendMessageTool ? u"message"_s : u"file_path"_s;
    const std::optional<QString> value = stringArgument(arguments, argumentName);
    // The trimmed text only decides whether there is anything to send. The manager receives the
    // original value, with its surrounding whitespace.
    if (!value || !trimmedNonEmpty(*value)) {
        co_return fail(tool == kSendMessageTool ? u"Missing or empty 'message' parameter."_s
                                                : u"Missing or empty 'file_path' parameter."_s);
    }
    QString platformID;
    std::optional<QString> failure;
    try {
        if (tool == kSendMessageTool) {
            QCoro::Task<QString> sending = m_manager->sendMessage(*peerID, *value);
            platformID = co_await sending;
        } else {
            // The locked pointer stays in the coroutine frame until the send has finished, which
            // keeps the files object alive while the manager uses the raw pointer. If the object
            // is already gone, the manager is passed null.
            const std::shared_ptr<WorkspaceGuestFiles> files = m_files.lock();
            QCoro::Task<QString> sending = m_manager->sendFile(*peerID, *value, files.get());
            platformID = co_await sending;
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure)
        co_return fail(*failure);
    if (tool == kSendMessageTool)
        co_return succeed(u"Message sent to "_s + peerName(peerText) + u" (platform message ID: "_s + platformID + u")"_s);
    co_return succeed(u"File '"_s + AgentNetworkManager::fileNameOf(*value) + u"' sent to "_s + peerName(peerText) + u" (platform message ID: "_s
                      + platformID + u")"_s);
}

QString AgentNetworkToolProvider::listPeers() const
{
    // The hash yields its values in no fixed order, so they are sorted by display name to make the
    // listing readable. Peers with equal names may still appear in either order.
    QList<AgentNetworkPeer*> peers = m_manager->peers().values();
    if (peers.isEmpty())
        return u"No network peers configured. Add peers in Settings > Agent Network."_s;
    std::sort(peers.begin(), peers.end(), [](const AgentNetworkPeer* a, const AgentNetworkPeer* b) {
        return codePointLess(a->config().displayName, b->config().displayName);
    });
    QString text = u"Network Peers ("_s + QString::number(peers.size()) + u"):\n\n"_s;
    for (const AgentNetworkPeer* peer : std::as_const(peers)) {
        const AgentNetworkPeerConfig& config = peer->config();
        const AgentNetworkPeerPermissions& can = config.permissions;
        QStringList permissions;
        // Maps each permission flag to the word shown to the model. With only canSendMessages and
        // canReceiveFiles set, the line reads "send_messages, receive_files"; with none set,
        // nothing follows the colon.
        const std::pair<bool, const char*> flags[] = {
            {can.canSendMessages, "send_messages"}, {can.canSendFiles, "send_files"},
            {can.canShareCode, "share_code"},       {can.canReceiveMessages, "receive_messages"},
            {can.canReceiveFiles, "receive_files"},
        };
        for (const auto& [on, name] : flags) {
            if (on)
                permissions.append(QString::fromLatin1(name));
        }
        text += u"- **"_s + config.displayName + u"** ["_s + peer->status().label() + u"]\n"_s;
        text += u"  ID: "_s + uuidText(peer->id()) + u'\n';
        text += u"  Platform: "_s + config.platform + u" | Identifier: "_s + config.identifier + u'\n';
        text += u"  Role: "_s + peerRoleLabel(config.role) + u" — "_s + peerRoleDescription(config.role) + u'\n';
        text += u"  Permissions: "_s + permissions.join(u", "_s) + u'\n';
        // These count the messages still held, not all that were ever exchanged. After 130
        // recorded sends the line says 100 sent, because the peer drops the oldest beyond its
        // limit.
        text += u"  Messages: "_s + QString::number(peer->inboxMessages().size()) + u" received, "_s
                + QString::number(peer->outboxMessages().size()) + u" sent\n"_s;
        if (!peer->agentStatusText().isEmpty())
            text += u"  Agent status: "_s + peer->agentStatusText() + u'\n';
        text += u'\n';
    }
    return text;
}

QString AgentNetworkToolProvider::receiveMessages(const ToolValueObject& arguments) const
{
    // Taking the messages removes them from the bridge's queue, so the text built here is the only
    // time this tool reports them. The peer's inbox is a separate list and is not touched.
    const QList<NetworkMessage> messages = m_bridge->takeMessages(peerIDArgument(arguments));
    if (messages.isEmpty())
        return u"No unread messages from network peers."_s;
    QString text = u"Unread Messages ("_s + QString::number(messages.size()) + u"):\n\n"_s;
    for (const NetworkMessage& message : messages) {
        const AgentNetworkPeer* peer = m_manager->peer(message.peerID);
        // A message can outlast its peer's entry in the manager; the sender is then shown by UUID.
        const QString sender = peer ? peer->config().displayName : uuidText(message.peerID);
        // Times are printed in UTC whatever zone the message carries: 14:05:00 at +02:00 appears
        // as 12:05:00Z.
        text += u"["_s + message.timestamp.toUTC().toString(Qt::ISODate) + u"] From: "_s + sender + u'\n';
        text += message.text + u'\n';
        if (message.fileName)
            text += u"  Attachment: "_s + *message.fileName + u'\n';
        text += u'\n';
    }
    return text;
}

// Works from the raw call, whose arguments may be absent, so each one read has a fallback. Without
// a file_path the label is "Send file 'file' to network peer".
QString AgentNetworkToolProvider::displayLabel(const ToolCall& call) const
{
    if (call.name == kSendMessageTool)
        return u"Send message to network peer"_s;
    if (call.name == kSendFileTool)
        return u"Send file '"_s + stringArgument(call.arguments, u"file_path"_s).value_or(u"file"_s)
               + u"' to network peer"_s;
    if (call.name == kListPeersTool)
        return u"List network peers"_s;
    if (call.name == kReceiveTool)
        return u"Check for messages from network peers"_s;
    if (call.name == kSetStatusTool)
        return u"Set network status: "_s + stringArgument(call.arguments, u"status"_s).value_or(QString());
    return u"Network operation"_s;
}
