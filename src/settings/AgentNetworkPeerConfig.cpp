/*
 * Turns a peer and its permissions into JSON and back. Reading starts from a default-built object,
 * which grants nothing, and fills in what the JSON supplies field by field. The peer's fromJson
 * passes its nested object to the permissions' fromJson, and both report into the same problem
 * list. A key must be spelled alike in toJson and fromJson, or a saved value would come back as
 * its default.
 */
#include "settings/AgentNetworkPeerConfig.h"

#include "core/JsonFields.h"
#include "core/UuidText.h"

QJsonObject AgentNetworkPeerPermissions::toJson() const
{
    // The length goes out as a double, which holds whole numbers exactly up to 2^53;
    // 9007199254740993 would be written as 9007199254740992.
    return QJsonObject{
        {QStringLiteral("canSendMessages"), canSendMessages},
        {QStringLiteral("canSendFiles"), canSendFiles},
        {QStringLiteral("canShareCode"), canShareCode},
        {QStringLiteral("canSharePaths"), canSharePaths},
        {QStringLiteral("canReceiveMessages"), canReceiveMessages},
        {QStringLiteral("canReceiveFiles"), canReceiveFiles},
        {QStringLiteral("maxMessageLength"), double(maxMessageLength)},
    };
}

AgentNetworkPeerPermissions AgentNetworkPeerPermissions::fromJson(const QJsonObject& json, QStringList* problems,
                                                                  const QString& path)
{
    AgentNetworkPeerPermissions permissions;
    JsonFieldReader reader(json, path, problems);
    reader.flag("canSendMessages", permissions.canSendMessages);
    reader.flag("canSendFiles", permissions.canSendFiles);
    reader.flag("canShareCode", permissions.canShareCode);
    reader.flag("canSharePaths", permissions.canSharePaths);
    reader.flag("canReceiveMessages", permissions.canReceiveMessages);
    reader.flag("canReceiveFiles", permissions.canReceiveFiles);
    reader.integer("maxMessageLength", permissions.maxMessageLength);
    reader.reportUnknownKeys();
    return permissions;
}

QJsonObject AgentNetworkPeerConfig::toJson() const
{
    return QJsonObject{
        {QStringLiteral("id"), uuidText(id)},
        {QStringLiteral("displayName"), displayName},
        {QStringLiteral("platform"), platform},
        {QStringLiteral("identifier"), identifier},
        {QStringLiteral("role"), toString(role)},
        {QStringLiteral("permissions"), permissions.toJson()},
        {QStringLiteral("isActive"), isActive},
    };
}

std::optional<AgentNetworkPeerConfig> AgentNetworkPeerConfig::fromJson(const QJsonObject& json, QStringList* problems,
                                                                       const QString& path)
{
    AgentNetworkPeerConfig peer;
    JsonFieldReader reader(json, path, problems);
    // The id is read first because a peer cannot be identified without one: the function returns
    // here, before the other fields are looked at, and the caller gets nothing rather than a
    // half-filled peer.
    if (!reader.uuid("id", peer.id)) {
        reader.problem(QStringLiteral("a peer of \"%1\" without a usable id was dropped").arg(path));
        return std::nullopt;
    }
    reader.text("displayName", peer.displayName);
    reader.text("platform", peer.platform);
    reader.text("identifier", peer.identifier);
    reader.enumeration("role", peer.role, agentNetworkPeerRoleFromString);
    // The lambda captures the problems pointer, which may be null, and takes the nested object's
    // path from the reader.
    reader.object("permissions", peer.permissions, [problems](const QJsonObject& object, const QString& objectPath) {
        return AgentNetworkPeerPermissions::fromJson(object, problems, objectPath);
    });
    reader.flag("isActive", peer.isActive);
    reader.reportUnknownKeys();
    return peer;
}
