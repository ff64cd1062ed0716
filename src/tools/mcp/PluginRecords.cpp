/*
 * Turns tool definitions and plug-in manifests into JSON and back. A tool is read leniently where
 * its schema is concerned: one that can't be decoded is dropped and the tool kept. A manifest is
 * read strictly, and an unknown transport word throws. The transport type passes through one table
 * in both directions, so what is written can be read again.
 */
#include "tools/mcp/PluginRecords.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace Qt::StringLiterals;

namespace {

// A new enumerator needs a row here and a larger array size. These words end up in stored
// manifests, so changing one makes older manifests fail to load.
constexpr std::array<EnumName<PluginTransportType>, 2> kTransportTypes{{
        {PluginTransportType::stdio, "stdio"},
        {PluginTransportType::sse, "sse"},
}};

} // namespace

QString toString(PluginTransportType type) { return enumText(kTransportTypes, type); }
std::optional<PluginTransportType> pluginTransportTypeFromString(QStringView text)
{
    return enumFromText(kTransportTypes, text);
}

QJsonObject MCPToolDef::toJson() const
{
    QJsonObject json{{u"name"_s, name}, {u"description"_s, description}};
    // Without a schema the key is left out, which fromJson() reads back as none. {"type":"object"}
    // is 17 bytes of compact JSON and becomes 24 Base64 characters; these are all ASCII, so
    // Latin-1 loses nothing.
    if (inputSchema)
        json.insert(u"inputSchema"_s,
                    QString::fromLatin1(QJsonDocument(*inputSchema).toJson(QJsonDocument::Compact).toBase64()));
    return json;
}

MCPToolDef MCPToolDef::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    MCPToolDef decoded{reader.string("name"_L1), reader.string("description"_L1), std::nullopt};
    const QJsonValue schema = reader.object().value("inputSchema"_L1);
    if (schema.isString()) {
        const QByteArray bytes = QByteArray::fromBase64(schema.toString().toLatin1());
        const QJsonDocument document = QJsonDocument::fromJson(bytes);
        // Broken JSON gives a null document and fails this test, as does valid JSON of another
        // kind: "W10=" decodes to [], an array, and leaves the schema unset.
        if (document.isObject())
            decoded.inputSchema = document.object();
    }
    return decoded;
}

QJsonObject PluginManifest::toJson() const
{
    // fromJson() looks up these same eight keys, so rename a key in both places.
    return QJsonObject{
            {u"id"_s, id},
            {u"name"_s, name},
            {u"version"_s, version},
            {u"mcpPackageID"_s, mcpPackageID},
            {u"transportType"_s, toString(transportType)},
            {u"envVarKeys"_s, QJsonArray::fromStringList(envVarKeys)},
            {u"requiredPermissions"_s, QJsonArray::fromStringList(requiredPermissions)},
            {u"transportMode"_s, toString(transportMode)},
    };
}

PluginManifest PluginManifest::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    PluginManifest decoded;
    decoded.id = reader.string("id"_L1);
    decoded.name = reader.string("name"_L1);
    decoded.version = reader.string("version"_L1);
    decoded.mcpPackageID = reader.string("mcpPackageID"_L1);
    const std::optional<PluginTransportType> type = pluginTransportTypeFromString(reader.string("transportType"_L1));
    // The optional is dereferenced just below, so an unknown word has to leave here.
    if (!type)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"transportType"_s, u"unknown transport type"_s);
    decoded.transportType = *type;
    decoded.envVarKeys = reader.stringList("envVarKeys"_L1);
    decoded.requiredPermissions = reader.stringList("requiredPermissions"_L1);
    const std::optional<MCPTransportMode> mode = mcpTransportModeFromString(reader.string("transportMode"_L1));
    if (!mode)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"transportMode"_s, u"unknown transport mode"_s);
    decoded.transportMode = *mode;
    return decoded;
}
