#pragma once

#include "tools/mcp/MCPApproval.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// One tool an MCP server offers. Compared by name and description only.
struct MCPToolDef {
    QString name;
    QString description;
    std::optional<QJsonObject> inputSchema;

    bool operator==(const MCPToolDef& other) const
    {
        return name == other.name && description == other.description;
    }

    // "inputSchema" holds the schema's compact JSON text as Base64 data.
    QJsonObject toJson() const;
    // Throws JsonDecodeError without "name" or "description"; a schema that
    // is missing or not JSON-object data gives none.
    static MCPToolDef fromJson(const QJsonValue& json);
};

// How the client talks to a server; only stdio has a client.
enum class PluginTransportType { stdio, sse };
QString toString(PluginTransportType type);
std::optional<PluginTransportType> pluginTransportTypeFromString(QStringView text);

// An installed plug-in, one file "<id>.json" in "v2/Plugins". Never holds
// a secret: credentials are keyring items named after the id and the
// variable.
struct PluginManifest {
    QString id;
    QString name;
    QString version;
    QString mcpPackageID;
    PluginTransportType transportType = PluginTransportType::stdio;
    QStringList envVarKeys;
    QStringList requiredPermissions;
    MCPTransportMode transportMode = MCPTransportMode::stdio;

    bool operator==(const PluginManifest&) const = default;

    QJsonObject toJson() const;
    // Throws JsonDecodeError: all eight keys are required.
    static PluginManifest fromJson(const QJsonValue& json);
};

// A running plug-in as the executor hands it out: the manifest it was
// started from and the tools its server listed.
struct PluginSession {
    QString pluginID;
    PluginManifest manifest;
    QList<MCPToolDef> tools;
};
