/*
 * Keeps the registered tool providers and takes each tool call from request to result. In run(),
 * shadow mode may answer first; then come the permission rules, the search for an enabled
 * provider, an approval where one is needed, the result cache and finally the provider under a
 * time limit. Refusals and provider failures come back as error payloads, not exceptions. After a
 * run, cached reads it may have made stale are dropped. The same provider list yields the
 * definitions offered to the model, whole or narrowed by keywords. Members have no lock, so run()
 * first moves to the router's thread.
 */
#include "assistant/AssistantToolRouter.h"

#include "assistant/PermissionMatrix.h"
#include "assistant/ShadowModeSource.h"
#include "assistant/ToolApprover.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ToolArgumentRepair.h"
#include "assistant/WithTimeout.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"
#include "tools/AgentToolProvider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QCoroThread>
#include <QThread>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// The rules' choice, or the provider's own floor where that is stricter.
std::optional<PermissionRule> stricterRule(std::optional<PermissionRule> rule, std::optional<PermissionRule> floor)
{
    // Relies on PermissionLevel being ordered from lax to strict. On a tie the rule stays, so its
    // own reason is the one shown; with neither a rule nor a floor the result is empty, which
    // callers read as free to run.
    if (floor && (!rule || floor->level > rule->level))
        return floor;
    return rule;
}

// What a call from code in the workspace needs when it reaches past it
// (`reach` says where, when the tool tells): at least a question, whose
// reason names what the call reaches.
std::optional<PermissionRule> outsideWorkspaceRule(std::optional<PermissionRule> rule, const QString& toolName,
                                                   const QString& reach)
{
    const QString reason = u"Asked by Python code in the workspace; reaches beyond it"_s;
    // A missing or laxer rule is replaced by a confirm rule for this one tool. With reach "X" its
    // reason ends in "reaches beyond it: X"; with an empty reach it stops before the colon.
    if (!rule || rule->level < PermissionLevel::confirm)
        return PermissionRule{{}, toolName, PermissionLevel::confirm, reach.isEmpty() ? reason : reason + u": "_s + reach};
    // A rule already at confirm or above keeps its level and its own reason; the reach is added so
    // that the approval request still names it.
    if (!reach.isEmpty())
        rule->reason += u"; reaches beyond the workspace: "_s + reach;
    return rule;
}

// Builds the payload for a call that gave no usable result. It carries the call's id so that the
// answer can be matched to its request; callers pass an outcome where the call was blocked,
// denied, cancelled or timed out rather than failed.
ToolResultPayload errorResult(const ToolCall& call, QString content, ToolOutcome outcome = ToolOutcome::failed)
{
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.content = std::move(content);
    payload.isError = true;
    payload.cached = false;
    payload.outcome = outcome;
    return payload;
}

QString quotedName(const QString& toolName)
{
    return u"Tool '"_s + toolName + u'\'';
}

// The router's own pattern test for shadow mode: "*", the exact name, a
// trailing "*" as a prefix test or a leading "*" as a suffix test.
bool shadowPatternMatches(const QString& pattern, const QString& toolName)
{
    if (pattern == "*"_L1 || pattern == toolName)
        return true;
    // "files_*" is cut to "files_" and matches "files_read"; below, "*_read" is cut to "_read" and
    // matches it from the other end. A pattern without a star has to equal the name, case
    // included.
    if (pattern.endsWith(u'*'))
        return toolName.startsWith(pattern.chopped(1));
    if (pattern.startsWith(u'*'))
        return toolName.endsWith(pattern.mid(1));
    return false;
}

// The tool name a definition gives, in either shape; empty when it has none.
QString definitionName(const QJsonObject& definition)
{
    const QJsonValue name = definition.value("name"_L1);
    if (name.isString())
        return name.toString();
    // The OpenAI shape nests the name one level down, under "function"; the flat shape was tried
    // first.
    const QJsonValue function = definition.value("function"_L1);
    if (function.isObject()) {
        const QJsonValue inner = function.toObject().value("name"_L1);
        if (inner.isString())
            return inner.toString();
    }
    return QString();
}

// Anything but a JSON object gives empty arguments, so callers need not check the type first.
ToolValueObject objectArguments(const QJsonValue& value)
{
    if (!value.isObject())
        return {};
    return toolValueObjectFromJson(value.toObject());
}

} // namespace

AssistantToolRouter::AssistantToolRouter(TovimbleSettingsStore* settingsStore, QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore)
{
    // Taken before the signal is connected, so that the first settings change is compared with the
    // real starting set and clears the caches only if the enabled apps differ.
    m_lastEnabledAppIDs = enabledAppIDs();
    if (settingsStore)
        connect(settingsStore, &TovimbleSettingsStore::settingsChanged, this, &AssistantToolRouter::noteSettingsChanged);
}

AssistantToolRouter::~AssistantToolRouter() = default;

// MARK: Registry

void AssistantToolRouter::register_(std::shared_ptr<VMAppToolProvider> provider)
{
    if (!provider)
        return;
    const QString appID = provider->appID();
    // Registering an app ID again swaps the provider in place. Its position matters:
    // providerForTool() takes the first enabled provider that has a tool, so moving the entry to
    // the end could change which provider answers for a shared tool name.
    const auto existing = std::find_if(m_providers.begin(), m_providers.end(),
                                       [&](const Registration& registration) { return registration.appID == appID; });
    if (existing != m_providers.end())
        existing->provider = std::move(provider);
    else
        m_providers.push_back({appID, std::move(provider)});
    // Cached lists may still hold the replaced provider's definitions, so they go before listeners
    // hear of the change and ask again.
    clearDefinitionCache();
    emit providersChanged();
}

// Clears the caches and signals even when no provider had the ID. A call already running holds its
// own shared pointer and is not cut short by this.
void AssistantToolRouter::unregister(const QString& appID)
{
    std::erase_if(m_providers, [&](const Registration& registration) { return registration.appID == appID; });
    clearDefinitionCache();
    emit providersChanged();
}

// Returns a copy in registration order, disabled apps included, so a caller can register or
// unregister while walking it.
QList<std::shared_ptr<VMAppToolProvider>> AssistantToolRouter::providers() const
{
    QList<std::shared_ptr<VMAppToolProvider>> list;
    for (const Registration& registration : m_providers)
        list.append(registration.provider);
    return list;
}

// Looks at the registration alone: a disabled app's provider is found too, unlike in
// providerForTool().
std::shared_ptr<VMAppToolProvider> AssistantToolRouter::provider(const QString& appID) const
{
    for (const Registration& registration : m_providers) {
        if (registration.appID == appID)
            return registration.provider;
    }
    return nullptr;
}

QSet<QString> AssistantToolRouter::enabledAppIDs() const
{
    if (!m_settingsStore)
        return {};
    const QStringList& ids = m_settingsStore->settings().enabledAppIDs;
    return QSet<QString>(ids.begin(), ids.end());
}

// The enabled set is passed in so that a loop over the providers builds it once and judges them
// all by the same settings.
bool AssistantToolRouter::isEnabled(const Registration& registration, const QSet<QString>& enabled) const
{
    // Agent tools count as enabled whatever the settings say, and so do the
    // person's own HTTP tools: installing one is turning it on.
    return enabled.contains(registration.appID) || m_alwaysEnabledApps.contains(registration.appID)
        || registration.appID.startsWith(QLatin1String("custom_"))
        || dynamic_cast<const AgentToolProvider*>(registration.provider.get()) != nullptr;
}

void AssistantToolRouter::setAlwaysEnabledApps(QSet<QString> appIDs)
{
    m_alwaysEnabledApps = std::move(appIDs);
    clearDefinitionCache();
}

// An unchanged state returns early and keeps the caches; otherwise the definitions offered may
// differ and both caches are dropped.
void AssistantToolRouter::setAppAlwaysEnabled(const QString& appID, bool enabled)
{
    if (enabled == m_alwaysEnabledApps.contains(appID))
        return;
    if (enabled)
        m_alwaysEnabledApps.insert(appID);
    else
        m_alwaysEnabledApps.remove(appID);
    clearDefinitionCache();
}

// The two caches are emptied together because the JSON text is built from the definition lists;
// clearing one alone could leave JSON that no longer fits its list.
void AssistantToolRouter::clearDefinitionCache()
{
    m_definitionCache.clear();
    m_definitionJsonCache.clear();
}

void AssistantToolRouter::noteSettingsChanged()
{
    QSet<QString> enabled = enabledAppIDs();
    // A settings change that leaves the enabled apps alone keeps the cached definitions, which
    // depend on no other setting read here.
    if (enabled == m_lastEnabledAppIDs)
        return;
    m_lastEnabledAppIDs = std::move(enabled);
    clearDefinitionCache();
}

// Gives the definitions of all enabled providers in registration order, cached per format until
// the providers or the enabled apps change.
QList<QJsonObject> AssistantToolRouter::toolDefinitions(ToolDefinitionFormat format)
{
    const QSet<QString> enabled = enabledAppIDs();
    // Also caught here for settings edited without a change signal.
    if (enabled != m_definitionCacheEnabledApps) {
        clearDefinitionCache();
        m_definitionCacheEnabledApps = enabled;
    }
    const QString key = toString(format);
    if (const auto cached = m_definitionCache.constFind(key); cached != m_definitionCache.constEnd())
        return *cached;
    QList<QJsonObject> definitions;
    for (const Registration& registration : m_providers) {
        if (isEnabled(registration, enabled))
            definitions.append(registration.provider->toolDefinitions(format));
    }
    m_definitionCache.insert(key, definitions);
    return definitions;
}

QByteArray AssistantToolRouter::toolDefinitionsJson(ProviderFamily family)
{
    // First: it empties both caches when the enabled apps changed.
    const QList<QJsonObject> definitions = toolDefinitions(
        family == ProviderFamily::anthropic ? ToolDefinitionFormat::anthropic : ToolDefinitionFormat::openAI);
    // Keyed by family, not by format: families that share the openAI definitions still get their
    // own JSON, since toolsJson() is given the family as well.
    const int key = int(family);
    if (const auto cached = m_definitionJsonCache.constFind(key); cached != m_definitionJsonCache.constEnd())
        return *cached;
    const QByteArray json = ProviderRequestBuilder::toolsJson(family, definitions);
    m_definitionJsonCache.insert(key, json);
    return json;
}

// Narrows the definitions to what a request seems to need. Nothing is cached, as the result
// depends on the text and on the recent tools. The text only widens or narrows the choice: a
// disabled app's tools stay out however clearly they are named.
QList<QJsonObject> AssistantToolRouter::preselectedDefinitions(const QString& userText, bool anthropicFormat,
                                                               const QSet<QString>& recentToolNames,
                                                               bool minimal) const
{
    const QSet<QString> enabled = enabledAppIDs();
    const QString lowered = userText.toLower();
    // Providers the request names (a custom tool, a plug-in, one of their
    // actions) or that every request gets (a replay's recorded tools).
    QSet<QString> namedApps;
    for (const Registration& registration : m_providers) {
        // The request is lower-cased but the naming words are not, so a provider has to give them
        // in lower case for them to match.
        const QStringList words = registration.provider->namingWords();
        if (registration.provider->offeredOnEveryRequest()
            || std::any_of(words.begin(), words.end(), [&](const QString& word) { return lowered.contains(word); }))
            namedApps.insert(registration.appID);
    }
    // A minimal list can be empty: for "good morning", with no recent tools and no provider named
    // or offered on each request, the function ends here.
    if (minimal && recentToolNames.isEmpty() && namedApps.isEmpty() && !mentionsToolWork(userText))
        return {};

    const auto named = [&](const QStringList& keywords) {
        return std::any_of(keywords.begin(), keywords.end(),
                           [&](const QString& keyword) { return lowered.contains(keyword); });
    };
    // Keywords match anywhere in the text, and several apps may match. "Plot the rows of
    // sales.csv" adds visualizations through "plot" and database through "rows" and "csv".
    QSet<QString> matchedApps = namedApps;
    for (const auto& [appID, keywords] : appKeywords()) {
        if (named(keywords))
            matchedApps.insert(appID);
    }
    // These keywords pick single tools by name rather than a whole provider, so one named job does
    // not bring in the provider's other tools.
    QSet<QString> namedAgentTools;
    for (const auto& [toolName, keywords] : agentToolJobs()) {
        if (named(keywords))
            namedAgentTools.insert(toolName);
    }

    const QSet<QString> coreTools(coreToolNames().begin(), coreToolNames().end());
    const ToolDefinitionFormat format = anthropicFormat ? ToolDefinitionFormat::anthropic : ToolDefinitionFormat::openAI;
    QList<QJsonObject> selected;
    for (const Registration& registration : m_providers) {
        const bool isAgentTool = dynamic_cast<const AgentToolProvider*>(registration.provider.get()) != nullptr;
        if (!isEnabled(registration, enabled))
            continue;
        // A minimal list has the app's own tools only when the request
        // names their job.
        const bool matched = (isAgentTool && !minimal) || matchedApps.contains(registration.appID);
        for (const QJsonObject& definition : registration.provider->toolDefinitions(format)) {
            const QString name = definitionName(definition);
            // One reason is enough: the whole provider matched, the tool was used recently, its
            // job was named, or it is a core tool and the list is not minimal. Testing them
            // together keeps a definition from being added twice when several apply.
            if (matched || recentToolNames.contains(name) || namedAgentTools.contains(name)
                || (!minimal && coreTools.contains(name)))
                selected.append(definition);
        }
    }
    return selected;
}

QStringList AssistantToolRouter::availableToolNames() const
{
    const QSet<QString> enabled = enabledAppIDs();
    QStringList names;
    for (const Registration& registration : m_providers) {
        if (isEnabled(registration, enabled))
            names.append(registration.provider->providedToolNames());
    }
    return names;
}

// The first enabled provider in registration order wins when two offer the same name. A disabled
// app's tool gives null, just like an unknown one, and so run() answers both with "Unknown tool".
std::shared_ptr<VMAppToolProvider> AssistantToolRouter::providerForTool(const QString& toolName) const
{
    const QSet<QString> enabled = enabledAppIDs();
    for (const Registration& registration : m_providers) {
        if (isEnabled(registration, enabled) && registration.provider->providedToolNames().contains(toolName))
            return registration.provider;
    }
    return nullptr;
}

std::optional<QString> AssistantToolRouter::appIDForTool(const QString& toolName) const
{
    const std::shared_ptr<VMAppToolProvider> found = providerForTool(toolName);
    if (!found)
        return std::nullopt;
    return found->appID();
}

// Searches disabled providers too. It asks for the anthropic format because the name and
// "input_schema" then sit at the top level. The first definition with the name decides: if its
// schema is not an object the search ends without one.
std::optional<QJsonObject> AssistantToolRouter::inputSchema(const QString& toolName) const
{
    for (const Registration& registration : m_providers) {
        for (const QJsonObject& definition : registration.provider->toolDefinitions(ToolDefinitionFormat::anthropic)) {
            const QJsonValue name = definition.value("name"_L1);
            if (!name.isString() || name.toString() != toolName)
                continue;
            const QJsonValue schema = definition.value("input_schema"_L1);
            if (!schema.isObject())
                return std::nullopt;
            return schema.toObject();
        }
    }
    return std::nullopt;
}

// True when the text holds a word from any of the three tables below, each tested as a substring
// of the lower-cased text. preselectedDefinitions() uses it to end a minimal list early.
bool AssistantToolRouter::mentionsToolWork(const QString& text)
{
    const QString lowered = text.toLower();
    const auto contained = [&](const QString& word) { return lowered.contains(word); };
    if (std::any_of(actionWords().begin(), actionWords().end(), contained))
        return true;
    for (const auto& row : appKeywords()) {
        if (std::any_of(row.second.begin(), row.second.end(), contained))
            return true;
    }
    for (const auto& row : agentToolJobs()) {
        if (std::any_of(row.second.begin(), row.second.end(), contained))
            return true;
    }
    return false;
}

// MARK: Tables

const QList<std::pair<QString, QStringList>>& AssistantToolRouter::appKeywords()
{
    // Keys are app IDs as providers register them. Keywords must be lower case, since they are
    // sought in lower-cased text, and a stem such as "visualiz" covers both "visualize" and
    // "visualization". A word may stand in several rows: "install a package" picks both code and
    // linux. Row order has no effect, as matches go into a set.
    static const QList<std::pair<QString, QStringList>> table{
        {u"email"_s, {u"email"_s, u"mail"_s, u"inbox"_s, u"gmail"_s, u"outlook"_s, u"send to"_s, u"reply to"_s}},
        {u"browser"_s, {u"browser"_s, u"the web"_s, u"website"_s, u"url"_s, u"http"_s, u"page"_s, u"link"_s, u"navigate"_s}},
        {u"code"_s,
         {u"code"_s, u"function"_s, u"class"_s, u"method"_s, u"swift"_s, u"python"_s, u"javascript"_s,
          u"typescript"_s, u"compile"_s, u"import"_s, u"package"_s, u"module"_s}},
        {u"files"_s, {u"file"_s, u"folder"_s, u"directory"_s, u"path"_s, u"save"_s, u"open"_s}},
        {u"notes"_s, {u"note"_s, u"document"_s, u"draft"_s, u"write down"_s, u"memo"_s}},
        {u"terminal"_s, {u"terminal"_s, u"shell"_s, u"bash"_s, u"command"_s, u"run"_s, u"execute"_s}},
        {u"linux"_s, {u"install"_s, u"package"_s, u"apk"_s, u"apt"_s, u"service"_s, u"background"_s}},
        {u"preview"_s, {u"image"_s, u"screenshot"_s, u"preview"_s, u"photo"_s, u"picture"_s}},
        {u"calendar"_s, {u"calendar"_s, u"schedule"_s, u"appointment"_s, u"meeting"_s, u"event"_s}},
        {u"database"_s,
         {u"database"_s, u"sqlite"_s, u"sql"_s, u"table"_s, u"query"_s, u"csv"_s, u"import csv"_s, u"rows"_s,
          u"schema"_s, u"select"_s}},
        {u"spreadsheet"_s,
         {u"spreadsheet"_s, u"excel"_s, u"xlsx"_s, u"workbook"_s, u"cells"_s, u"columns"_s, u"chart data"_s,
          u"pivot"_s}},
        {u"mcp_connections"_s, {u"mcp"_s, u"connect service"_s, u"integration"_s}},
        {u"visualizations"_s,
         {u"chart"_s, u"plot"_s, u"graph"_s, u"visualiz"_s, u"visualis"_s, u"histogram"_s, u"heatmap"_s,
          u"diagram"_s, u"mind map"_s, u"mindmap"_s, u"timeline"_s, u"gantt"_s, u"sankey"_s, u"venn"_s}},
        {u"agent_fast_mode"_s,
         {u"fast mode"_s, u"parallel"_s, u"team"_s, u"fast_mode"_s, u"simultaneous"_s, u"concurrent"_s}},
        {u"agent_network"_s,
         {u"network"_s, u"peer"_s, u"client"_s, u"collaborator"_s, u"telegram peer"_s, u"slack peer"_s,
          u"send to client"_s, u"report progress"_s}},
    };
    return table;
}

const QList<std::pair<QString, QStringList>>& AssistantToolRouter::agentToolJobs()
{
    // Keyed by tool name, not app ID. A match offers that one tool even in a minimal list,
    // provided its provider is enabled.
    static const QList<std::pair<QString, QStringList>> table{
        {u"web_search"_s,
         {u"search the web"_s, u"web search"_s, u"search online"_s, u"on the web"_s, u"online"_s, u"internet"_s,
          u"google"_s, u"news"_s, u"look up"_s, u"lookup"_s, u"latest"_s, u"weather"_s, u"stock"_s, u"price"_s}},
        {u"summarize"_s, {u"summarize"_s, u"summarise"_s, u"summary"_s, u"tl;dr"_s}},
        {u"user_profile_remember"_s, {u"remember"_s}},
        {u"user_profile_forget"_s, {u"forget"_s}},
        {u"user_profile_read"_s, {u"what do you know about me"_s, u"about me"_s}},
    };
    return table;
}

const QStringList& AssistantToolRouter::actionWords()
{
    // Read by mentionsToolWork() alone: these words mark a request as tool work but select no
    // provider or tool themselves.
    static const QStringList words{
        u"search"_s, u"find"_s,   u"look up"_s, u"lookup"_s, u"show me"_s, u"get me"_s,
        u"download"_s, u"upload"_s, u"create"_s, u"delete"_s, u"remove"_s, u"send"_s,
        u"weather"_s, u"news"_s,  u"stock"_s,   u"price"_s,  u"calculate"_s,
    };
    return words;
}

const QStringList& AssistantToolRouter::coreToolNames()
{
    // Offered whatever the text says when the list is not minimal, as long as the provider behind
    // them is enabled.
    static const QStringList names{
        u"web_search"_s, u"browser_navigate"_s, u"browser_read_page"_s, u"files_read"_s,  u"files_list"_s,
        u"notes_create"_s, u"notes_view"_s,     u"terminal_run"_s,      u"email_list"_s, u"request_mcp_connection"_s,
    };
    return names;
}

const QHash<QString, ToolCachePolicy>& AssistantToolRouter::defaultCachePolicies()
{
    // Fallback policies for tools whose provider declares none. An entry here also makes the tool
    // count as read-only in isReadOnly(), so a tool that changes anything must not be added.
    static const QHash<QString, ToolCachePolicy> policies{
        {u"files_read"_s, ToolCachePolicy::perTurn()},
        {u"files_list"_s, ToolCachePolicy::perTurn()},
        {u"browser_read_page"_s, ToolCachePolicy::perTurn()},
        {u"web_search"_s, ToolCachePolicy::ttl(1800)},
        {u"calendar_list"_s, ToolCachePolicy::ttl(60)},
        {u"email_list"_s, ToolCachePolicy::ttl(30)},
    };
    return policies;
}

const QSet<QString>& AssistantToolRouter::cacheInvalidatingTools()
{
    // Tools whose writes can be traced to a path. invalidateAfter() reads that path from the
    // arguments "path", "to" and, for files_move, "from"; a tool added here has to use those
    // names, or its stale reads stay in the cache.
    static const QSet<QString> tools{u"files_write"_s, u"files_append"_s, u"files_delete"_s, u"files_move"_s,
                                     u"files_mkdir"_s};
    return tools;
}

bool AssistantToolRouter::isReadOnly(const QString& toolName) const
{
    static const QStringList readSuffixes{u"_read"_s, u"_list"_s, u"_search"_s, u"_view"_s,
                                          u"_status"_s, u"_info"_s, u"_get"_s};
    // Writers are ruled out first, so that neither a cache policy nor a matching suffix can turn
    // one into a reader.
    if (cacheInvalidatingTools().contains(toolName))
        return false;
    // Uses the declared policy, not cachePolicy(): with result caching switched off, the latter
    // would be none and browser_read_page, whose name has none of the suffixes, would suddenly
    // count as a writer.
    if (!declaredCachePolicy(toolName).isNone())
        return true;
    return std::any_of(readSuffixes.begin(), readSuffixes.end(),
                       [&](const QString& suffix) { return toolName.endsWith(suffix); });
}

// Tells whether a tool may have written to files that its arguments don't name. It is therefore
// false for files_write and the other path-based writers, which invalidateAfter() handles path by
// path, and true for any tool not known to be read-only.
bool AssistantToolRouter::mayWriteFiles(const QString& toolName) const
{
    if (cacheInvalidatingTools().contains(toolName) || toolName == "tool_cache_invalidate"_L1)
        return false;
    return !isReadOnly(toolName);
}

// An unknown tool, or one whose app is disabled, counts as not staying in the workspace.
bool AssistantToolRouter::staysInWorkspace(const QString& toolName) const
{
    const std::shared_ptr<VMAppToolProvider> provider = providerForTool(toolName);
    return provider && provider->staysInWorkspace(toolName);
}

// Combines rule and floor the way run() does, so that a caller can tell beforehand whether a
// question would come. It leaves out the reach test, which needs the actual call: code in the
// workspace may still be asked about a tool that passes here.
bool AssistantToolRouter::runsWithoutApproval(const QString& toolName) const
{
    std::optional<PermissionRule> rule = PermissionMatrix::decidingRule(permissionRules(), toolName);
    if (const std::shared_ptr<VMAppToolProvider> provider = providerForTool(toolName))
        rule = stricterRule(std::move(rule), provider->permissionFloor(toolName));
    return !rule || rule->level == PermissionLevel::auto_;
}

// The policy in force now: the declared one, or none while result caching is off. run() uses it
// for lookups, for storing and for remembering approvals.
ToolCachePolicy AssistantToolRouter::cachePolicy(const QString& toolName) const
{
    if (!m_resultCachingEnabled)
        return ToolCachePolicy::none();
    return declaredCachePolicy(toolName);
}

ToolCachePolicy AssistantToolRouter::declaredCachePolicy(const QString& toolName) const
{
    const std::shared_ptr<VMAppToolProvider> found = providerForTool(toolName);
    // An agent tool's own policy goes before the table. The cast gives null for an unknown tool
    // and for other providers, and both then fall through to the defaults.
    if (const auto* agentTool = dynamic_cast<const AgentToolProvider*>(found.get())) {
        const ToolCachePolicy own = agentTool->cachePolicy(toolName);
        if (!own.isNone())
            return own;
    }
    return defaultCachePolicies().value(toolName, ToolCachePolicy::none());
}

// Writes the text the model gets in place of a real result. It says plainly that nothing was done,
// yet asks for the next step to be planned as if it had succeeded, so that a shadow run goes on
// past its first action. Argument values go through RedactedPreview first.
QString AssistantToolRouter::shadowResult(const QString& toolName, const ToolValueObject& arguments,
                                          const QString& label)
{
    QStringList lines{u"[SHADOW] No real action was taken — shadow mode is on."_s, u"Would have called: "_s + toolName};
    if (!label.isEmpty() && label != toolName)
        lines << u"Intent: "_s + label;
    if (!arguments.isEmpty()) {
        lines << u"Arguments:"_s;
        for (auto it = arguments.begin(); it != arguments.end(); ++it)  // name order
            lines << u"  "_s + it.key() + u": "_s + RedactedPreview::prefix(it.value().stringValue(), 280);
    }
    lines << u"Result: simulated success. Plan the next step as if this had succeeded."_s;
    return lines.join(u'\n');
}

// MARK: Running a call

QCoro::Task<ToolResultPayload> AssistantToolRouter::execute(ToolCall call, CancelToken cancel, QUuid conversationID,
                                                            Origin origin)
{
    // No code block is passed on, as this call does not come from one.
    return run(std::move(call), std::move(cancel), origin, conversationID);
}

// Marks a conversation as having nobody there to answer for as long as the returned scope lives.
// Scopes are counted: with two open the count is 2, the first release leaves 1 and the
// conversation stays unattended, and the second erases the entry.
AssistantToolRouter::UnattendedScope AssistantToolRouter::runUnattended(QUuid conversationID)
{
    ++m_unattended[conversationID];
    return UnattendedScope(this, conversationID);
}

void AssistantToolRouter::UnattendedScope::release()
{
    // Swapping the pointer out makes a second release do nothing, so the count cannot drop twice
    // for one scope.
    if (AssistantToolRouter* router = std::exchange(m_router, nullptr).data()) {
        auto it = router->m_unattended.find(m_conversationID);
        if (it != router->m_unattended.end() && --it.value() <= 0)
            router->m_unattended.erase(it);
    }
}

// Records which message a conversation is answering and keeps the one before it in the scope. If
// reply B starts inside reply A, B's release puts A back, and A's release then removes the entry.
AssistantToolRouter::ReplyScope AssistantToolRouter::runReply(QUuid conversationID, QUuid messageID)
{
    const QUuid before = m_runningReplies.value(conversationID);
    m_runningReplies.insert(conversationID, messageID);
    return ReplyScope(this, conversationID, messageID, before);
}

void AssistantToolRouter::ReplyScope::release()
{
    AssistantToolRouter* router = std::exchange(m_router, nullptr).data();
    // Only the newest handle of the conversation sets it back.
    if (!router || router->m_runningReplies.value(m_conversationID) != m_messageID)
        return;
    // A null ID means no reply was running before, so the entry is removed rather than stored as
    // null.
    if (m_before.isNull())
        router->m_runningReplies.remove(m_conversationID);
    else
        router->m_runningReplies.insert(m_conversationID, m_before);
}

// Entry for calls sent by code in the workspace. The codeAct origin is what turns on the reach
// test in run(), and the block ID goes along to the approval request.
QCoro::Task<ToolResultPayload> AssistantToolRouter::dispatch(ToolCall call, CancelToken cancel, QUuid conversationID,
                                                             CodeActBlockID block)
{
    return run(std::move(call), std::move(cancel), Origin::codeAct, conversationID, std::move(block));
}

// The order of the steps matters. Whatever can refuse a call comes before the cache and the
// provider, so a cached result cannot get past a blocked rule, and nothing runs while its question
// is still open.
QCoro::Task<ToolResultPayload> AssistantToolRouter::run(ToolCall call, CancelToken cancel, Origin origin,
                                                        QUuid conversationID, CodeActBlockID block)
{
    // The router may be destroyed while this coroutine waits, so the pointer is tested after the
    // approval and after the run, before members are used again.
    QPointer<AssistantToolRouter> self(this);
    if (QThread::currentThread() != thread())
        co_await QCoro::moveToThread(thread());
    // A call can be unattended by its origin or through an open runUnattended() scope. Without a
    // conversation ID only the origin counts.
    const bool unattended =
        origin == Origin::unattended || (!conversationID.isNull() && isUnattended(conversationID));
    // Shadow mode comes first, so a simulated call raises no question, reads no cached result and
    // reaches no provider.
    if (std::optional<ToolResultPayload> simulated = shadowAnswer(call))
        co_return *simulated;

    // A blocked tool is refused before anything else, known or not.
    std::optional<PermissionRule> rule = PermissionMatrix::decidingRule(permissionRules(), call.name);
    if (rule && rule->level == PermissionLevel::blocked)
        co_return errorResult(call, quotedName(call.name) + u" is blocked by permission policy."_s, ToolOutcome::blocked);

    // Held as a shared pointer through every wait below, so unregistering the app while a question
    // is open does not destroy the provider.
    const std::shared_ptr<VMAppToolProvider> provider = providerForTool(call.name);
    if (!provider)
        co_return errorResult(call, u"Unknown tool: "_s + call.name);
    rule = stricterRule(std::move(rule), provider->permissionFloor(call.name));
    // Root in the workspace can send any call its code could: what would
    // leave the workspace is the person's to allow.
    // What leaves it is judged by what the call reaches, not by its name.
    std::optional<QString> reach;
    if (origin == Origin::codeAct) {
        // Three cases: no value means the call stays in the workspace, an empty string means it
        // leaves but the provider does not say for where, and any other text names what it
        // reaches.
        reach = provider->reachPastWorkspace(call);
        if (reach)
            rule = outsideWorkspaceRule(std::move(rule), call.name, *reach);
    }

    const ToolCachePolicy policy = cachePolicy(call.name);
    // The result an approved call left in the cache may answer the same
    // call again in that conversation without a new question.
    const QString approvalKey = policy.isNone() || conversationID.isNull()
        ? QString()
        : uuidText(conversationID) + u' ' + ToolResultCache::key(call.name, call.arguments);
    std::optional<ToolResultPayload> hit;
    // Set once the cache has been asked within the approval branch, so that a miss there is not
    // followed by the same lookup further down.
    bool lookedUp = false;
    if (rule && rule->level != PermissionLevel::auto_) {
        // What the person allowed another caller (the model) is not the
        // code's: its call that reaches past the workspace asks itself.
        if (!approvalKey.isEmpty() && !reach && m_approvedCachedCalls.contains(approvalKey)) {
            // A remembered approval is not enough by itself: if the entry has expired or been
            // dropped since, there is no hit and the question is put again.
            hit = m_resultCache.lookup(call.name, call.arguments);
            lookedUp = true;
        }
        // A hit skips both the question and the unattended refusal, because nothing will run.
        if (!hit) {
            // Nobody is there to answer: refused without a question.
            if (unattended)
                co_return unattendedRefusal(call, *rule);
            // Holds a payload when the call must not run; an empty result is the go-ahead.
            std::optional<ToolResultPayload> refusal =
                co_await askApproval(call, *rule, provider, cancel, conversationID, block, reach.value_or(QString()));
            if (refusal)
                co_return *refusal;
            // Has to come before the approval is remembered and the cache is read, as both are
            // members of a router that may be gone by now.
            if (!self)
                co_return errorResult(call, quotedName(call.name) + u" was not run: the tool router has closed."_s,
                                      ToolOutcome::cancelled);
            // The answer covers what the card named: a call that reaches
            // more now (a list grown while the card waited) asks again.
            if (reach) {
                // Asks the provider anew. If the card said "A" and the call now reaches "A, B", it
                // is refused and has to be asked again; the same text, or no reach any more, lets
                // it go on.
                const std::optional<QString> now = provider->reachPastWorkspace(call);
                if (now && *now != *reach)
                    co_return errorResult(call,
                                          quotedName(call.name)
                                              + u" was not run: what it reaches changed while its card waited."_s
                                              + u" Ask again to see it."_s,
                                          ToolOutcome::denied);
            }
            // The key is remembered before the run. If the run then fails, nothing is cached under
            // it, and the next such call is asked about again.
            if (!approvalKey.isEmpty()) {
                constexpr qsizetype kApprovalMemory = 4096;
                // Keeps the set from growing without end. At 4096 keys it is emptied and starts
                // over with this one; the cost is a repeated question, not a call let through.
                if (m_approvedCachedCalls.size() >= kApprovalMemory)
                    m_approvedCachedCalls.clear();
                m_approvedCachedCalls.insert(approvalKey);
            }
        }
    }

    // A call approved for the first time may still be answered here by a result that an earlier
    // call left in the cache, in which case the provider does not run.
    if (!policy.isNone() && !lookedUp)
        hit = m_resultCache.lookup(call.name, call.arguments);
    if (hit) {
        logCacheHit(call.name, *hit, origin);
        // The stored payload carries the ID of the call that produced it; the model needs the ID
        // of the one it just made.
        hit->toolCallID = call.id;
        co_return *hit;
    }

    QCoro::Task<ToolResultPayload> running = runProvider(provider, call, cancel, conversationID);
    ToolResultPayload result = co_await running;
    // A provider may set isError and leave the outcome at ran. It is changed here so that readers
    // of the outcome see the failure too.
    if (result.isError && result.outcome == ToolOutcome::ran)
        result.outcome = ToolOutcome::failed;
    // Without the router there is no cache to store into, but the caller still gets its result.
    if (!self)
        co_return result;
    // Errors are not stored, so repeating a failed call runs it again instead of returning the old
    // failure.
    if (!policy.isNone() && !result.isError)
        m_resultCache.store(call.name, call.arguments, result, policy);
    // A run that ended has dropped the stale reads itself; one given up at
    // its limit or stopped may have written part already.
    if (result.isError)
        invalidateAfter(call);
    co_return result;
}

const QList<PermissionRule>& AssistantToolRouter::permissionRules() const
{
    // Without a matrix of its own the router fails closed on the built-in
    // rules: what they do not let run freely still needs approval.
    return m_permissionMatrix ? m_permissionMatrix->rules() : PermissionMatrix::defaultRules();
}

// Returns the simulated answer, or nothing when the call is to go on for real. It is also nothing
// when no source is set or the source is gone, so shadow mode lasts only as long as its owner
// keeps the source alive.
std::optional<ToolResultPayload> AssistantToolRouter::shadowAnswer(const ToolCall& call) const
{
    const std::shared_ptr<ShadowModeSource> source = m_shadowModeSource.lock();
    if (!source || !source->shadowMode())
        return std::nullopt;
    // Any matching blocked rule is enough here, wherever it stands in the list. The refusal is
    // returned before recordShadowCall(), so blocked calls are not recorded.
    for (const PermissionRule& rule : permissionRules()) {
        if (rule.level == PermissionLevel::blocked && shadowPatternMatches(rule.toolPattern, call.name))
            return errorResult(call,
                               u"[SHADOW] "_s + quotedName(call.name)
                                   + u" is blocked by policy and would not run even outside shadow mode."_s,
                               ToolOutcome::blocked);
    }
    // An unknown or disabled tool is simulated as well; having no provider to word a label, it is
    // shown under its plain name.
    const std::shared_ptr<VMAppToolProvider> provider = providerForTool(call.name);
    const QString label = provider ? provider->displayLabel(call) : call.name;
    source->recordShadowCall(call, label);
    ToolResultPayload payload;
    payload.toolCallID = call.id;
    payload.content = shadowResult(call.name, call.arguments, label);
    payload.isError = false;
    payload.cached = false;
    return payload;
}

// Puts the call to the approver and gives back a refusal, or nothing when it may run. A missing
// approver, a cancellation or an exception all end in a refusal. After the wait it uses its own
// parameters and locals, not members, so it can finish even if the router is gone.
QCoro::Task<std::optional<ToolResultPayload>> AssistantToolRouter::askApproval(
    ToolCall call, PermissionRule rule, std::shared_ptr<VMAppToolProvider> provider, CancelToken cancel,
    QUuid conversationID, CodeActBlockID block, QString reach)
{
    // A local copy keeps the approver alive while the answer is awaited, even if the router is
    // given another one or destroyed meanwhile.
    const std::shared_ptr<ToolApprover> approver = m_approver;
    const QString name = quotedName(call.name);
    if (!approver)
        co_return unattendedRefusal(call, rule);
    // The call is copied, not moved, since the refusals below still need its ID and name.
    ToolApprovalRequest request{call, rule.level, rule.reason, provider->displayLabel(call), conversationID,
                                std::move(block), std::move(reach)};
    ToolApprovalDecision decision = ToolApprovalDecision::deny;
    try {
        decision = co_await approver->requestApproval(std::move(request), cancel);
    } catch (const OperationCancelledError&) {
        co_return errorResult(call, name + u" was cancelled before it was approved."_s, ToolOutcome::cancelled);
    } catch (const std::exception& error) {
        qCWarning(lcAssistant) << "AssistantToolRouter: approval of" << call.name << "failed —" << error.what();
        co_return errorResult(call,
                              name + u" was not run: its approval could not be obtained ("_s
                                  + QString::fromUtf8(error.what()) + u")."_s,
                              ToolOutcome::denied);
    } catch (...) {
        co_return errorResult(call, name + u" was not run: its approval could not be obtained."_s,
                              ToolOutcome::denied);
    }
    // Any decision other than deny lets the call run.
    if (decision == ToolApprovalDecision::deny)
        co_return errorResult(call, name + u" was not run: the user declined it."_s, ToolOutcome::denied);
    co_return std::nullopt;
}

// Used when the conversation is unattended and also when no approver is set. It quotes the rule's
// reason, so the model can see what stood in the way and choose another step.
ToolResultPayload AssistantToolRouter::unattendedRefusal(const ToolCall& call, const PermissionRule& rule)
{
    return errorResult(call,
                       quotedName(call.name) + u" was not run: it needs the user's approval ("_s + rule.reason
                           + u"), and no one is present to give it."_s,
                       ToolOutcome::denied);
}

// A provider can lengthen the router's limit but not shorten it: with a router limit of 60, a
// provider's 300 gives 300, while 30 or no value gives 60.
double AssistantToolRouter::timeLimitFor(const VMAppToolProvider& provider, const ToolCall& call) const
{
    // A plain function: g++ 12 mishandles the optional's temporary when this
    // is computed inside the coroutine.
    const std::optional<double> own = provider.callTimeLimit(call);
    return own && *own > m_toolExecutionTimeout ? *own : m_toolExecutionTimeout;
}

// Files a running call of a stoppable tool under its id for as long as it
// runs.
struct AssistantToolRouter::StoppableCall {
    // A call may end after the router has been destroyed, so the destructor tests this pointer
    // before it touches the list.
    QPointer<AssistantToolRouter> router;
    QString callID;

    StoppableCall(AssistantToolRouter* owner, const QString& id, const CancelToken& token) : router(owner), callID(id)
    {
        owner->m_stoppableCalls.insert(id, token);
        emit owner->stoppableCallsChanged();
    }
    ~StoppableCall()
    {
        if (router && router->m_stoppableCalls.remove(callID) > 0)
            emit router->stoppableCallsChanged();
    }
    // A copy would take the entry out when it is destroyed, while the call is still running and
    // could still be stopped.
    StoppableCall(const StoppableCall&) = delete;
    StoppableCall& operator=(const StoppableCall&) = delete;
};

// Asks one running call to stop. False means the ID is not listed: it is unknown, has ended, or
// belongs to a tool that is not stoppable.
bool AssistantToolRouter::stopCall(const QString& callID)
{
    const auto running = m_stoppableCalls.constFind(callID);
    if (running == m_stoppableCalls.constEnd())
        return false;
    // This only requests the stop. The entry stays until runProvider() ends and its StoppableCall
    // removes it, so true does not mean the call is over.
    running->cancel();
    return true;
}

// Runs the provider under its time limit and turns whatever it throws into an error payload, so
// run() needs no handler of its own.
QCoro::Task<ToolResultPayload> AssistantToolRouter::runProvider(std::shared_ptr<VMAppToolProvider> provider,
                                                                ToolCall call, CancelToken cancel,
                                                                QUuid conversationID)
{
    const double limit = timeLimitFor(*provider, call);
    std::optional<StoppableCall> stoppable;
    if (provider->isStoppable(call.name)) {
        // stopCall() gets this child token instead of the caller's, so stopping one tool does not
        // cancel the token the rest of the turn shares.
        cancel = cancel.child();
        // Lives in the coroutine's frame, so the entry goes whichever way the call ends: result,
        // time-out, cancellation or exception.
        stoppable.emplace(this, call.id, cancel);
    }
    // The operation keeps the provider alive for as long as it runs, even
    // when it is abandoned and the provider is unregistered meanwhile.
    QPointer<AssistantToolRouter> router(this);
    // The lambda is not a coroutine itself. It hands copies to runThenInvalidate(), whose frame
    // owns them, so an abandoned run does not depend on captures that may already be destroyed.
    auto operation = [provider, call, router, conversationID](CancelToken token) {
        return runThenInvalidate(provider, call, token, conversationID, router);
    };
    try {
        QCoro::Task<ToolResultPayload> limited = withTimeout<ToolResultPayload>(limit, std::move(operation), cancel);
        // Awaited inside the try block on purpose: returning the task unawaited would let its
        // exceptions pass these handlers by.
        co_return co_await limited;
    } catch (const AssistantTimeoutError&) {
        // The limit is cut to whole seconds for the message, so 90.5 reads as "90s".
        const QString text = quotedName(call.name) + u" timed out after "_s + QString::number(qint64(limit))
            + u"s and was cancelled."_s;
        qCCritical(lcAssistant).noquote() << text;
        co_return errorResult(call, text, ToolOutcome::timedOut);
    } catch (const OperationCancelledError&) {
        // Both a cancelled turn and a single call stopped through stopCall() can end here, since
        // the operation runs under the child token.
        co_return errorResult(call, quotedName(call.name) + u" was cancelled."_s, ToolOutcome::cancelled);
    } catch (const std::exception& error) {
        co_return errorResult(call, u"Tool error: "_s + QString::fromUtf8(error.what()));
    } catch (...) {
        co_return errorResult(call, u"Tool error: the tool failed without a description."_s);
    }
}

// Runs the provider and then drops stale reads, whether or not the caller is still waiting. The
// router comes in as a guarded pointer because this may finish after the router is gone.
QCoro::Task<ToolResultPayload> AssistantToolRouter::runThenInvalidate(std::shared_ptr<VMAppToolProvider> provider,
                                                                     ToolCall call, CancelToken cancel,
                                                                     QUuid conversationID,
                                                                     QPointer<AssistantToolRouter> router)
{
    // The exception is kept rather than handled at once, so that the reads are dropped on failure
    // too; it is then thrown again for runProvider() to word.
    std::exception_ptr failure;
    ToolResultPayload result;
    try {
        QCoro::Task<ToolResultPayload> running = provider->executeFor(call, cancel, conversationID);
        result = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // A run abandoned at its time limit may land long after: reads cached
    // meanwhile are stale once it has.
    if (router)
        router->invalidateAfter(call);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

void AssistantToolRouter::invalidateAfter(const ToolCall& call)
{
    // Also after a failure or a time-out: a write may have landed in part,
    // or may still land.
    if (cacheInvalidatingTools().contains(call.name)) {
        QStringList paths;
        // "path" is taken first and "to" is the fallback, which is how a move finds its target.
        // Moving a.txt to b.txt with "from" and "to" drops the reads of b.txt here and those of
        // a.txt below, and reports both.
        const QString path = textMember(call.arguments, u"path"_s)
                                 .value_or(textMember(call.arguments, u"to"_s).value_or(QString()));
        if (!path.isEmpty()) {
            m_resultCache.invalidateAfterWrite(path);
            paths.append(path);
        }
        // A move also changes what is at its source: a cached read of the old path would go on
        // showing a file that is no longer there.
        if (call.name == "files_move"_L1) {
            if (const std::optional<QString> from = textMember(call.arguments, u"from"_s)) {
                m_resultCache.invalidateAfterWrite(*from);
                paths.append(*from);
            }
        }
        // Sent even when no path was found; the list is then empty, which says that files changed
        // but not which ones.
        emit workspaceFilesChanged(paths);
        return;
    }
    // A shell command or a script may have written anywhere, even when it
    // failed part-way.
    if (mayWriteFiles(call.name)) {
        // With no path to go by, all cached reads of workspace files are dropped. An unneeded drop
        // costs one more read, while a missed one would serve old content.
        m_resultCache.invalidateWorkspaceFiles();
        emit workspaceFilesChanged({});
    }
}

// Records an answer from the cache as a tool call, since no provider ran for it. The duration is 0
// for that reason, and "cached" is set in the metadata; calls from workspace code are marked as
// well. Without an event store nothing is logged.
void AssistantToolRouter::logCacheHit(const QString& toolName, const ToolResultPayload& hit, Origin origin) const
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
    event.toolName = toolName;
    event.outputStatus = !hit.isError;
    event.durationMs = 0;
    AgentEventMetadata metadata{{u"cached"_s, u"true"_s}};
    if (origin == Origin::codeAct)
        metadata.insert(u"origin"_s, u"codeact"_s);
    event.metadata = encodeEventMetadata(metadata);
    m_eventStore->log(event);
}

// MARK: Arguments

QCoro::Task<ToolValueObject> AssistantToolRouter::decodeArguments(QString toolName, QString argumentText,
                                                                  CancelToken cancel)
{
    cancel.throwIfCancelled();
    const QString trimmed = argumentText.trimmed();
    // Blank text is a call without arguments, so the repair service is not troubled with it.
    if (trimmed.isEmpty())
        co_return ToolValueObject();
    if (const std::shared_ptr<ToolArgumentRepair> repairService = m_repairService) {
        // May be empty for an unknown tool or one without a schema; the repair is tried all the
        // same.
        const std::optional<QJsonObject> schema = inputSchema(toolName);
        const QString label = u"tool "_s + toolName;
        std::optional<QJsonValue> repaired;
        // The repair asks the model up to three times, 30 s each, and takes
        // no token: a stopped turn leaves it behind at once. The limit only
        // guards against a repair that never ends.
        constexpr double kRepairLimit = 3 * 30 + 30;
        auto repair = [repairService, trimmed, schema, label](CancelToken) {
            return repairService->validateAndRepair(trimmed, schema, label);
        };
        try {
            // The limit comes to 120 s: 90 for three tries of 30 each and 30 to spare. Cancelling
            // the token ends the wait sooner.
            QCoro::Task<std::optional<QJsonValue>> repairing =
                withTimeout<std::optional<QJsonValue>>(kRepairLimit, std::move(repair), cancel);
            repaired = co_await repairing;
        } catch (const OperationCancelledError&) {
            // Passed on, because falling back to the parse would let a stopped turn carry on with
            // its call.
            throw;
        } catch (...) {
            repaired.reset();  // a failed repair falls back to the plain parse
        }
        // A repaired value that is not an object, such as a list or a bare string, cannot serve as
        // named arguments and is dropped in favour of the plain parse.
        if (repaired && repaired->isObject())
            co_return objectArguments(*repaired);
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(trimmed.toUtf8(), &error);
    // Valid JSON is not enough: "[1, 2]" parses without error but is no object, so it gives empty
    // arguments just as broken text does.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        co_return ToolValueObject();
    co_return objectArguments(document.object());
}
