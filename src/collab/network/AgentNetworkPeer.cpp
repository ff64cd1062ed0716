/*
 * Holds the state of one network peer and converts its messages to and from JSON. The peer's
 * setters and record methods store the new value first and then emit changed(), so a directly
 * connected listener that reads the peer sees the updated state. Both message histories go through
 * appendNewest, which keeps them bounded. toJson and fromJson use the same keys and direction
 * words, so a change to one needs the matching change in the other.
 */
#include "collab/network/AgentNetworkPeer.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

using namespace Qt::StringLiterals;

QString PeerConnectionStatus::label() const
{
    switch (kind) {
    case Kind::error: return u"Error: "_s + errorText;
    case Kind::disconnected: return u"Disconnected"_s;
    case Kind::connecting: return u"Connecting"_s;
    case Kind::connected: return u"Connected"_s;
    }
    // Reached only if kind holds a value outside the enum. A new Kind needs its own case above, or
    // its label comes out empty.
    return QString();
}

QJsonObject NetworkMessage::toJson() const
{
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"direction"_L1, direction == Direction::incoming ? u"incoming"_s : u"outgoing"_s},
        {"peerID"_L1, uuidText(peerID)},
        {"text"_L1, text},
        {"timestamp"_L1, isoDateStringWholeSeconds(timestamp)},
    };
    if (filePath)
        json.insert("filePath"_L1, *filePath);
    if (fileName)
        json.insert("fileName"_L1, *fileName);
    if (platformMessageID)
        json.insert("platformMessageID"_L1, *platformMessageID);
    return json;
}

// A direction must match one of the two words exactly, case included: "Incoming" throws instead of
// leaving the member's default of outgoing in place.
NetworkMessage NetworkMessage::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    NetworkMessage message;
    message.id = reader.uuid("id"_L1);
    const QString direction = reader.string("direction"_L1);
    if (direction == "incoming"_L1)
        message.direction = Direction::incoming;
    else if (direction == "outgoing"_L1)
        message.direction = Direction::outgoing;
    else
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "direction"_L1, u"not a message direction"_s);
    message.peerID = reader.uuid("peerID"_L1);
    message.text = reader.string("text"_L1);
    message.filePath = reader.optionalString("filePath"_L1);
    message.fileName = reader.optionalString("fileName"_L1);
    message.timestamp = reader.date("timestamp"_L1, parseIsoDateWholeSeconds);
    message.platformMessageID = reader.optionalString("platformMessageID"_L1);
    return message;
}

QString peerRoleLabel(AgentNetworkPeerRole role)
{
    switch (role) {
    case AgentNetworkPeerRole::client: return u"Client"_s;
    case AgentNetworkPeerRole::collaborator: return u"Collaborator"_s;
    case AgentNetworkPeerRole::observer: return u"Observer"_s;
    }
    return QString();
}

QString peerRoleDescription(AgentNetworkPeerRole role)
{
    switch (role) {
    case AgentNetworkPeerRole::client: return u"Sends requirements, receives deliverables"_s;
    case AgentNetworkPeerRole::collaborator: return u"Works alongside the agent, two-way communication"_s;
    case AgentNetworkPeerRole::observer: return u"Receives progress updates (read-only)"_s;
    }
    return QString();
}

AgentNetworkPeer::AgentNetworkPeer(AgentNetworkPeerConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config))
{
}

void AgentNetworkPeer::setStatus(PeerConnectionStatus status)
{
    // Equality covers the error text too, so moving from one error to a different one still emits,
    // while repeating the same one does not.
    if (m_status == status)
        return;
    m_status = std::move(status);
    emit changed();
}

void AgentNetworkPeer::setAgentStatusText(const QString& text)
{
    m_agentStatusText = text;
    emit changed();
}

// With a limit of 100 and 100 messages held, the append makes 101, and 101 - 100 = 1 message is
// removed from the front, where the oldest is.
void appendNewest(QList<NetworkMessage>& messages, NetworkMessage message, qsizetype limit)
{
    messages.append(std::move(message));
    if (messages.size() > limit)
        messages.remove(0, messages.size() - limit);
}

void AgentNetworkPeer::recordOutgoing(NetworkMessage message)
{
    appendNewest(m_outbox, std::move(message), kOutboxLimit);
    emit changed();
}

void AgentNetworkPeer::recordIncoming(NetworkMessage message)
{
    // The inbox shares the outbox's limit, so changing kOutboxLimit resizes both.
    appendNewest(m_inbox, std::move(message), kOutboxLimit);
    emit changed();
}
