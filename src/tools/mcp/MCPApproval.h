#pragma once

#include "core/CancelToken.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// How the app reaches a catalogue service.
enum class MCPTransportMode { stdio, remoteHTTP, native };
QString toString(MCPTransportMode mode);  // "stdio", "remoteHTTP", "native"
std::optional<MCPTransportMode> mcpTransportModeFromString(QStringView text);

// What kind of credential the approval sheet asks for.
enum class MCPAuthRequirement { none, apiKey, oauth };
QString toString(MCPAuthRequirement requirement);  // "none", "apiKey", "oauth"
std::optional<MCPAuthRequirement> mcpAuthRequirementFromString(QStringView text);

// A catalogue entry of a service the agent may ask to connect; carried
// unchanged through an approval request.
struct MCPServiceEntry {
    QString id;
    QString name;
    QString summary;
    QString systemImage;
    QString category;  // the workspace app category's raw text
    std::optional<QString> mcpPackageID;
    std::optional<QString> remoteURL;
    MCPTransportMode transportMode = MCPTransportMode::stdio;
    MCPAuthRequirement authRequirement = MCPAuthRequirement::none;
    QStringList envVarKeys;

    bool operator==(const MCPServiceEntry&) const = default;

    // The optional keys are left out when absent.
    QJsonObject toJson() const;
    // Throws JsonDecodeError: every key but the two optional ones is
    // required, and an unknown category, mode or requirement is refused.
    static MCPServiceEntry fromJson(const QJsonValue& json);

    // The built-in catalogue, in its fixed order.
    static const QList<MCPServiceEntry>& catalog();
    // Exact, case-sensitive id.
    static std::optional<MCPServiceEntry> find(const QString& id);
    // Entries whose name, summary or id contains the query, ignoring case,
    // in catalogue order. An empty query matches nothing.
    static QList<MCPServiceEntry> search(const QString& query);
};

enum class MCPConnectionStatus { disconnected, connecting, connected, error };
QString toString(MCPConnectionStatus status);

// Where the latest connection attempt of one service stands; kept in
// memory by the plug-in manager.
struct MCPConnectionState {
    QString serviceID;
    MCPConnectionStatus status = MCPConnectionStatus::disconnected;
    std::optional<QDateTime> connectedAt;
    qint64 toolCount = 0;
    std::optional<QString> lastError;
    QSet<QString> sessionApprovedTools;

    bool operator==(const MCPConnectionState&) const = default;
};

// The person's answer to a connection request.
struct MCPApprovalResult {
    enum class Kind { approved, denied, cancelled };

    Kind kind = Kind::cancelled;
    QHash<QString, QString> credentials;  // approved only; may be empty

    static MCPApprovalResult approved(QHash<QString, QString> credentials)
    {
        return {Kind::approved, std::move(credentials)};
    }
    static MCPApprovalResult denied() { return {Kind::denied, {}}; }
    static MCPApprovalResult cancelled() { return {Kind::cancelled, {}}; }

    bool operator==(const MCPApprovalResult&) const = default;
};

// Whoever puts a connection request before the person. Never fails: every
// way of closing the question ends in one of the three answers. When
// `cancel` is cancelled (the caller gave up) the question is withdrawn and
// the answer is `cancelled`, so a late Allow connects nothing.
class MCPApprovalDelegate {
public:
    virtual ~MCPApprovalDelegate() = default;
    virtual QCoro::Task<MCPApprovalResult> requestApproval(MCPServiceEntry service, QString reason,
                                                           CancelToken cancel = {}) = 0;
};
