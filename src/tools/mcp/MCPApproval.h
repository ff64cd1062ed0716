#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

// A catalogue entry of a service the agent may ask to connect; carried
// unchanged through an approval request. The catalogue and its transport
// and authentication kinds come with the plug-in manager.
struct MCPServiceEntry {
    QString id;
    QString name;
    QString summary;
    QString systemImage;
    QString category;
    std::optional<QString> mcpPackageID;
    std::optional<QString> remoteURL;
    QString transportMode;
    QString authRequirement;
    QStringList envVarKeys;

    bool operator==(const MCPServiceEntry&) const = default;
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
// way of closing the question ends in one of the three answers.
class MCPApprovalDelegate {
public:
    virtual ~MCPApprovalDelegate() = default;
    virtual QCoro::Task<MCPApprovalResult> requestApproval(MCPServiceEntry service, QString reason) = 0;
};
