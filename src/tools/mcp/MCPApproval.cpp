/*
 * Gives the MCP enumerations their text forms, converts catalogue entries to and from JSON, and
 * holds the built-in list of services with its lookups. One table per enumeration drives the
 * conversions, so encoding and decoding cannot drift apart. Decoding checks each closed set of
 * texts and throws on the first one it does not know. find and search both walk the list that
 * catalog() returns and hand out copies, and nothing here changes after its first use.
 */
#include "tools/mcp/MCPApproval.h"

#include "core/EnumNames.h"
#include "core/JsonDecoding.h"

using namespace Qt::StringLiterals;

namespace {

// These texts are the stored form: toJson writes them under "transportMode" and fromJson looks
// them up again. Changing one makes entries encoded earlier undecodable. A new enumerator needs
// its own row here and a larger array size.
constexpr std::array<EnumName<MCPTransportMode>, 3> kTransportModes{{
        {MCPTransportMode::stdio, "stdio"},
        {MCPTransportMode::remoteHTTP, "remoteHTTP"},
        {MCPTransportMode::native, "native"},
}};

constexpr std::array<EnumName<MCPAuthRequirement>, 3> kAuthRequirements{{
        {MCPAuthRequirement::none, "none"},
        {MCPAuthRequirement::apiKey, "apiKey"},
        {MCPAuthRequirement::oauth, "oauth"},
}};

// Used for writing only; no function here turns a status text back into a status.
constexpr std::array<EnumName<MCPConnectionStatus>, 4> kStatuses{{
        {MCPConnectionStatus::disconnected, "disconnected"},
        {MCPConnectionStatus::connecting, "connecting"},
        {MCPConnectionStatus::connected, "connected"},
        {MCPConnectionStatus::error, "error"},
}};

// The workspace app categories a catalogue entry may name.
const QStringList& appCategories()
{
    // fromJson compares with these texts exactly, so "Development" is refused while "development"
    // passes. The built-in entries do not go through that check: a new one with a category outside
    // this list would compile and encode, but its JSON would not decode again.
    static const QStringList categories{u"system"_s, u"productivity"_s, u"development"_s, u"communication"_s,
                                        u"utility"_s};
    return categories;
}

// Builds one catalogue row from literals. A null package or remoteURL leaves the optional unset
// instead of holding an empty string, and toJson depends on that difference when it decides
// whether to write the key.
MCPServiceEntry entry(const char* id, const char* name, const char* summary, const char* image, const char* category,
                      const char* package, MCPTransportMode mode, MCPAuthRequirement auth, QStringList keys,
                      const char* remoteURL = nullptr)
{
    MCPServiceEntry built;
    built.id = QString::fromUtf8(id);
    built.name = QString::fromUtf8(name);
    built.summary = QString::fromUtf8(summary);
    built.systemImage = QString::fromUtf8(image);
    built.category = QString::fromUtf8(category);
    if (package)
        built.mcpPackageID = QString::fromUtf8(package);
    if (remoteURL)
        built.remoteURL = QString::fromUtf8(remoteURL);
    built.transportMode = mode;
    built.authRequirement = auth;
    built.envVarKeys = std::move(keys);
    return built;
}

} // namespace

QString toString(MCPTransportMode mode) { return enumText(kTransportModes, mode); }
std::optional<MCPTransportMode> mcpTransportModeFromString(QStringView text)
{
    return enumFromText(kTransportModes, text);
}
QString toString(MCPAuthRequirement requirement) { return enumText(kAuthRequirements, requirement); }
std::optional<MCPAuthRequirement> mcpAuthRequirementFromString(QStringView text)
{
    return enumFromText(kAuthRequirements, text);
}
QString toString(MCPConnectionStatus status) { return enumText(kStatuses, status); }

QJsonObject MCPServiceEntry::toJson() const
{
    QJsonObject json{
            {u"id"_s, id},
            {u"name"_s, name},
            {u"summary"_s, summary},
            {u"systemImage"_s, systemImage},
            {u"category"_s, category},
            {u"transportMode"_s, toString(transportMode)},
            {u"authRequirement"_s, toString(authRequirement)},
            {u"envVarKeys"_s, QJsonArray::fromStringList(envVarKeys)},
    };
    // Tests presence, not content: an optional that holds an empty string is still written.
    if (mcpPackageID)
        json.insert(u"mcpPackageID"_s, *mcpPackageID);
    if (remoteURL)
        json.insert(u"remoteURL"_s, *remoteURL);
    return json;
}

// Reads the keys one after another, so the first bad one decides the error: an entry with both an
// unknown category and an unknown transport mode reports "category". Nothing is returned half
// filled, since each failure leaves by exception.
MCPServiceEntry MCPServiceEntry::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    MCPServiceEntry decoded;
    decoded.id = reader.string("id"_L1);
    decoded.name = reader.string("name"_L1);
    decoded.summary = reader.string("summary"_L1);
    decoded.systemImage = reader.string("systemImage"_L1);
    decoded.category = reader.string("category"_L1);
    if (!appCategories().contains(decoded.category))
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"category"_s, u"unknown category"_s);
    decoded.mcpPackageID = reader.optionalString("mcpPackageID"_L1);
    decoded.remoteURL = reader.optionalString("remoteURL"_L1);
    const std::optional<MCPTransportMode> mode = mcpTransportModeFromString(reader.string("transportMode"_L1));
    if (!mode)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"transportMode"_s, u"unknown transport mode"_s);
    decoded.transportMode = *mode;
    const std::optional<MCPAuthRequirement> auth = mcpAuthRequirementFromString(reader.string("authRequirement"_L1));
    if (!auth)
        throw JsonDecodeError(JsonDecodeError::Code::dataCorrupted, u"authRequirement"_s,
                              u"unknown auth requirement"_s);
    decoded.authRequirement = *auth;
    decoded.envVarKeys = reader.stringList("envVarKeys"_L1);
    return decoded;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order is what search shows. Ids should stay unique, because find stops at the
// first match and a second entry with the same id could not be reached by it.
const QList<MCPServiceEntry>& MCPServiceEntry::catalog()
{
    using Mode = MCPTransportMode;
    using Auth = MCPAuthRequirement;
    static const QList<MCPServiceEntry> entries{
            entry("github", "GitHub", "Issues, PRs, code search, repository management",
                  "chevron.left.forwardslash.chevron.right", "development", "@modelcontextprotocol/server-github",
                  Mode::stdio, Auth::apiKey, {u"GITHUB_PERSONAL_ACCESS_TOKEN"_s},
                  "https://api.githubcopilot.com/mcp/"),
            entry("linear", "Linear", "Create and manage issues, projects, and cycles", "target", "development",
                  nullptr, Mode::stdio, Auth::apiKey, {u"LINEAR_API_KEY"_s}),
            entry("slack", "Slack", "Send messages, search conversations, list channels", "number", "communication",
                  "@modelcontextprotocol/server-slack", Mode::stdio, Auth::apiKey, {u"SLACK_BOT_TOKEN"_s}),
            entry("notion", "Notion", "Read and edit Notion pages and databases", "doc.richtext", "productivity",
                  "@modelcontextprotocol/server-notion", Mode::stdio, Auth::apiKey, {u"NOTION_API_KEY"_s}),
            entry("sqlite", "SQLite", "Query local SQLite databases", "cylinder", "development",
                  "@modelcontextprotocol/server-sqlite", Mode::stdio, Auth::none, {}),
            entry("filesystem", "Filesystem", "Read and write files with access controls", "folder", "utility",
                  "@modelcontextprotocol/server-filesystem", Mode::stdio, Auth::none, {}),
            entry("memory", "Memory", "Persistent knowledge graph across sessions", "brain", "utility",
                  "@modelcontextprotocol/server-memory", Mode::stdio, Auth::none, {}),
            entry("postgres", "PostgreSQL", "Query PostgreSQL databases with read-only access", "server.rack",
                  "development", "@modelcontextprotocol/server-postgres", Mode::stdio, Auth::apiKey,
                  {u"POSTGRES_CONNECTION_STRING"_s}),
            entry("email", "Email", "Send, read, search, and reply to emails via IMAP/SMTP", "envelope",
                  "communication", nullptr, Mode::native, Auth::apiKey,
                  {u"EMAIL_ADDRESS"_s, u"EMAIL_PASSWORD"_s, u"EMAIL_PROVIDER"_s}),
    };
    return entries;
}

std::optional<MCPServiceEntry> MCPServiceEntry::find(const QString& id)
{
    // A plain scan is enough for a list this short. "github" finds its entry, "GitHub" finds
    // nothing.
    for (const MCPServiceEntry& candidate : catalog()) {
        if (candidate.id == id)
            return candidate;
    }
    return std::nullopt;
}

QList<MCPServiceEntry> MCPServiceEntry::search(const QString& query)
{
    QList<MCPServiceEntry> found;
    // Lower-cased once here, then compared with lower-cased fields. "SQL" becomes "sql" and finds
    // sqlite, then postgres, whose name contains it as "postgresql". Trimming serves only the
    // emptiness test below, so spaces around other text take part in the match.
    const QString needle = query.toLower();
    // An empty text names no service: it would otherwise pick the first.
    if (needle.trimmed().isEmpty())
        return found;
    for (const MCPServiceEntry& candidate : catalog()) {
        if (candidate.name.toLower().contains(needle) || candidate.summary.toLower().contains(needle)
            || candidate.id.toLower().contains(needle))
            found.append(candidate);
    }
    return found;
}
