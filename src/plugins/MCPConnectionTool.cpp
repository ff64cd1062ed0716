/*
 * Answers two tool calls, one asking for another service and one listing the services at hand.
 * execute() picks the handler by tool name. A request is matched to the catalogue, checked for
 * reasons to answer without a dialog, put to the person through the approval delegate, and then
 * handed to connectEmail() or PluginManager::connectService(). Outcomes come back as text with an
 * error flag, and a refusal or a cancelled request does not count as an error. The manager and the
 * e-mail provider are held weakly, so the code checks that they still exist before using them.
 */
#include "plugins/MCPConnectionTool.h"

#include "plugins/PluginManager.h"
#include "integrations/EmailProviderPreset.h"
#include "integrations/tools/EmailToolProvider.h"

#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

ToolResultPayload connectionAnswer(const QString& callID, const QString& content, bool isError)
{
    return ToolResultPayload{callID, content, isError, false};
}

std::optional<QString> stringArgument(const ToolValueObject& arguments, const QString& key)
{
    const auto it = arguments.constFind(key);
    // A value of another kind, such as a number, is treated like a missing key, so callers have
    // one case to handle instead of two.
    if (it == arguments.cend() || it->kind() != ToolValue::Kind::string)
        return std::nullopt;
    return it->stringPayload();
}

} // namespace

// The account's user name when the e-mail tools have a configured account.
std::optional<QString> configuredEmailAccount(const std::shared_ptr<EmailToolProvider>& email)
{
    // A null pointer is allowed here: callers pass the result of a weak lock directly.
    if (!email || !email->config().isConfigured())
        return std::nullopt;
    return email->config().username;
}

// A port the person typed: decimal digits with an optional sign; the
// fallback for anything else.
qint64 portOr(const QString& text, qint64 fallback)
{
    bool ok = false;
    // "465" gives 465, while an empty text, "0x1D1" or a number too large for 64 bits leaves ok
    // false and gives the fallback.
    const qint64 port = text.trimmed().toLongLong(&ok, 10);
    return ok ? port : fallback;
}

MCPConnectionTool::MCPConnectionTool(PluginManager* pluginManager) : m_pluginManager(pluginManager) {}

void MCPConnectionTool::setApprovalDelegate(MCPApprovalDelegate* delegate, QObject* owner)
{
    m_approvalDelegate = delegate;
    m_delegateOwner = owner;
    // A null m_delegateOwner can mean that no owner was given or that the owner has been
    // destroyed. This flag tells the two apart for approvalDelegate().
    m_delegateOwned = owner != nullptr;
}

MCPApprovalDelegate* MCPConnectionTool::approvalDelegate() const
{
    // The owner's end takes the delegate with it, so the raw pointer must not be handed out any
    // more. Without an owner the caller vouches for its lifetime.
    if (m_delegateOwned && !m_delegateOwner)
        return nullptr;
    return m_approvalDelegate;
}

QStringList MCPConnectionTool::providedToolNames() const
{
    return {u"request_mcp_connection"_s, u"list_mcp_connections"_s};
}

QList<QJsonObject> MCPConnectionTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // Both properties are marked as required for the model, but requestConnection() still copes
    // with a missing reason.
    const QJsonObject requestSchema = objectSchema(
            QJsonObject{
                    {u"service"_s, schemaProperty(u"string"_s, u"Service ID (e.g. 'github', 'slack', 'linear') or a search query"_s)},
                    {u"reason"_s, schemaProperty(u"string"_s, u"Brief explanation of why you need this service for the current task"_s)},
            },
            {u"service"_s, u"reason"_s});
    return {
            toolDefinition(format, u"request_mcp_connection"_s,
                           u"Request connecting a new external service (e.g. GitHub, Slack, Linear). The user will see "
                           u"an approval dialog with the service name and your reason. Only call this when you need a "
                           u"service that isn't connected yet."_s,
                           requestSchema),
            toolDefinition(format, u"list_mcp_connections"_s,
                           u"List all MCP service connections — both currently connected services (with their tools) "
                           u"and available services that can be connected."_s,
                           objectSchema(QJsonObject())),
    };
}

QString MCPConnectionTool::displayLabel(const ToolCall& call) const
{
    // Arguments come from the model and may lack the service. The label then ends in "unknown"
    // instead of failing.
    if (call.name == "request_mcp_connection"_L1)
        return u"Requesting MCP connection to "_s + stringArgument(call.arguments, u"service"_s).value_or(u"unknown"_s);
    if (call.name == "list_mcp_connections"_L1)
        return u"Listing MCP connections"_s;
    return call.name;
}

std::optional<double> MCPConnectionTool::executionTimeLimit(const QString& toolName) const
{
    // No limit of its own for the listing, which waits for nobody.
    if (toolName != "request_mcp_connection"_L1)
        return std::nullopt;
    // The executor's limit is in milliseconds and the result in seconds, hence the division.
    // Without a manager 180 seconds are assumed.
    const double firstStart =
            m_pluginManager ? double(m_pluginManager->executor().options().firstStartTimeLimit.count()) / 1000 : 180;
    // The limit has to exceed the longest approval wait plus the first start, or the call would be
    // cut off while the person is still deciding. With the default ten minutes and no manager this
    // is 600 + 180 + 60 = 840 seconds.
    return double(m_approvalTimeLimit.count()) / 1000 + firstStart + 60;
}

QCoro::Task<ToolResultPayload> MCPConnectionTool::execute(ToolCall call, CancelToken cancel)
{
    if (call.name == "request_mcp_connection"_L1) {
        // The task is kept in a local so that it lives in this coroutine's frame until the wait is
        // over.
        auto requesting = requestConnection(call.id, call.arguments, std::move(cancel));
        co_return co_await requesting;
    }
    if (call.name == "list_mcp_connections"_L1)
        co_return listConnections(call.id);
    co_return connectionAnswer(call.id, u"Unknown tool: "_s + call.name, true);
}

// Parameters are taken by value because the coroutine goes on using them after it has been
// suspended. The checks that can settle the request alone come first, so the person is asked only
// about a service that could be connected.
QCoro::Task<ToolResultPayload> MCPConnectionTool::requestConnection(QString callID, ToolValueObject arguments,
                                                                    CancelToken cancel)
{
    const std::optional<QString> service = stringArgument(arguments, u"service"_s);
    if (!service)
        co_return connectionAnswer(callID, u"Missing required parameter: service"_s, true);
    const QString reason = stringArgument(arguments, u"reason"_s).value_or(u"Agent needs this service"_s);

    // An exact ID wins; only when there is none is the text used as a search query, and then the
    // first hit is taken.
    std::optional<MCPServiceEntry> entry = MCPServiceEntry::find(*service);
    if (!entry) {
        const QList<MCPServiceEntry> found = MCPServiceEntry::search(*service);
        if (!found.isEmpty())
            entry = found.first();
    }
    if (!entry) {
        // The answer names the whole catalogue as "id (name)", so the model can repeat the call
        // with a valid ID.
        QStringList all;
        for (const MCPServiceEntry& candidate : MCPServiceEntry::catalog())
            all.append(candidate.id + u" ("_s + candidate.name + u')');
        co_return connectionAnswer(callID, u"Service '"_s + *service + u"' not found. Available services: "_s + all.join(u", "_s),
                         true);
    }
    // E-mail is served by tools inside the application rather than by a plug-in server, so it
    // takes its own path both in the check below and after approval. Both conditions must hold.
    const bool isEmail = entry->transportMode == MCPTransportMode::native && entry->id == "email"_L1;

    if (isEmail) {
        // An existing connection is reported as a success with its tool names, so the model can go
        // on without the person being asked again.
        if (const std::shared_ptr<EmailToolProvider> email = m_emailProvider.lock(); configuredEmailAccount(email))
            co_return connectionAnswer(callID,
                             u"Email is already connected. Available tools: "_s
                                     + email->providedToolNames().join(u", "_s),
                             false);
    } else if (m_pluginManager && m_pluginManager->runningPlugins().contains(entry->id)) {
        // If the service stops being listed, the names stay empty and the answer is still given.
        QStringList tools;
        for (const PluginManager::ConnectedService& running : m_pluginManager->connectedServices()) {
            if (running.id == entry->id)
                tools = running.toolNames;
        }
        co_return connectionAnswer(callID, entry->name + u" is already connected. Available tools: "_s + tools.join(u", "_s),
                         false);
    }
    // Native entries need no package. For others connectService() would throw noPackageID, so the
    // request ends here before a dialog is shown.
    if (entry->transportMode != MCPTransportMode::native && !entry->mcpPackageID)
        co_return connectionAnswer(callID, entry->name + u" does not have an MCP server package available yet."_s, true);

    MCPApprovalDelegate* delegate = approvalDelegate();
    if (!delegate)
        co_return connectionAnswer(callID, u"Cannot show approval dialog — no UI delegate available."_s, true);

    // Withdrawn when the caller gives up or the person does not answer in
    // time: a later Allow must not connect behind the caller's back.
    const CancelToken approvalCancel = CancelToken::create();
    // Cancelling passes from the caller's token to the approval's token and not back: when the
    // time limit fires, only the question is withdrawn and the caller's token is left alone.
    const CancelToken::Registration follow = cancel.onCancel([approvalCancel] { approvalCancel.cancel(); });
    // Records which of the two causes cancelled the approval; the answer to the model mentions the
    // missing reply only for a timeout.
    auto timedOut = std::make_shared<bool>(false);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [approvalCancel, timedOut] {
        *timedOut = true;
        approvalCancel.cancel();
    });
    // The clock starts before the delegate is asked, so time spent waiting in its queue counts
    // towards the limit.
    limit.start(m_approvalTimeLimit);
    auto asking = delegate->requestApproval(*entry, reason, approvalCancel);
    MCPApprovalResult answer = co_await asking;
    limit.stop();
    // The token outranks the delegate's answer: if an approval arrives together with a timeout or
    // a cancelled call, it is treated as cancelled and nothing is connected.
    if (approvalCancel.isCancelled())
        answer = MCPApprovalResult::cancelled();

    switch (answer.kind) {
    // Not flagged as an error, since the person's decision is a valid outcome. The wording tells
    // the model not to ask again.
    case MCPApprovalResult::Kind::denied:
        co_return connectionAnswer(callID,
                         u"User denied connection to "_s + entry->name
                                 + u". Do not request this service again in this conversation."_s,
                         false);
    case MCPApprovalResult::Kind::cancelled:
        co_return connectionAnswer(callID,
                         u"Connection request to "_s + entry->name + u" was cancelled."_s
                                 + (*timedOut ? u" The person did not answer in time."_s : QString()),
                         false);
    case MCPApprovalResult::Kind::approved:
        break;
    }
    if (isEmail)
        co_return connectEmail(callID, answer.credentials);
    // The manager may have gone while the dialog was open, so it is checked again after the wait.
    if (!m_pluginManager)
        co_return connectionAnswer(callID, u"Failed to connect "_s + entry->name + u": the plug-in manager is gone"_s, true);

    // A weak copy in the coroutine's frame, because starting a server takes time and the manager
    // can end meanwhile.
    const QPointer<PluginManager> manager = m_pluginManager;
    try {
        auto connecting = manager->connectService(*entry, answer.credentials);
        co_await connecting;
    } catch (const std::exception& error) {
        // Failures of the connection, such as an unwritable manifest or a server that does not
        // start, become an error answer the model can read.
        co_return connectionAnswer(callID, u"Failed to connect "_s + entry->name + u": "_s + QString::fromUtf8(error.what()), true);
    }
    // The names are read after the connection is made, since the server reports its tools only
    // once it runs.
    QStringList tools;
    if (manager) {
        for (const PluginManager::ConnectedService& running : manager->connectedServices()) {
            if (running.id == entry->id)
                tools = running.toolNames;
        }
    }
    co_return connectionAnswer(callID, u"Connected to "_s + entry->name + u". Available tools: "_s + tools.join(u", "_s), false);
}

// Checks everything first and stores last, so each early return leaves the saved account as it
// was. It runs without suspending, unlike the plug-in path.
ToolResultPayload MCPConnectionTool::connectEmail(const QString& callID, const QHash<QString, QString>& credentials)
{
    const std::shared_ptr<EmailToolProvider> email = m_emailProvider.lock();
    if (!email || !email->hasSettingsStore())
        return connectionAnswer(callID, u"Email provider not available"_s, true);
    const QString address = credentials.value(u"EMAIL_ADDRESS"_s);
    const QString password = credentials.value(u"EMAIL_PASSWORD"_s);
    if (address.isEmpty() || password.isEmpty())
        return connectionAnswer(callID, u"Email address and password are required."_s, true);
    // A missing or unrecognised provider name falls back to the gmail preset.
    const EmailProviderPreset preset =
            emailProviderPresetFromString(credentials.value(u"EMAIL_PROVIDER"_s, u"gmail"_s)).value_or(EmailProviderPreset::gmail);
    EmailCustomServer custom;
    custom.imapHost = credentials.value(u"IMAP_HOST"_s);
    // An empty or unreadable port field gets the usual default: 993 for IMAP here and 587 for SMTP
    // below.
    custom.imapPort = portOr(credentials.value(u"IMAP_PORT"_s), 993);
    custom.smtpHost = credentials.value(u"SMTP_HOST"_s);
    custom.smtpPort = portOr(credentials.value(u"SMTP_PORT"_s), 587);
    const EmailAccountConfig account = emailAccountConfig(preset, address, custom);
    // The preset and the typed servers are merged by now, so this tests the final account and not
    // the single fields.
    if (!account.isConfigured())
        return connectionAnswer(callID, u"Incomplete email configuration. IMAP and SMTP hosts are required."_s, true);
    // Without its password in the keyring the account could not log in: say
    // so rather than report a connection that cannot work.
    if (!email->saveAccount(account, password))
        return connectionAnswer(callID, u"The email password could not be stored in the keyring. Nothing was changed."_s, true);
    return connectionAnswer(callID,
                  u"Email connected as "_s + account.username + u" via "_s
                          + emailProviderPresetInfo(preset).displayName + u". Available tools: "_s
                          + email->providedToolNames().join(u", "_s),
                  false);
}

// Builds a Markdown text for the model: first what is connected, then what can be connected. It
// changes nothing and works without a manager too.
ToolResultPayload MCPConnectionTool::listConnections(const QString& callID) const
{
    QString text = u"## MCP Connections\n\n"_s;
    const QList<PluginManager::ConnectedService> connected =
            m_pluginManager ? m_pluginManager->connectedServices() : QList<PluginManager::ConnectedService>();
    // Two tools of a service "GitHub" with ID "github" give the line "- **GitHub** (github): 2
    // tools", followed by one indented line per tool.
    auto pluginBlock = [](const PluginManager::ConnectedService& service) {
        QString block = u"- **"_s + service.name + u"** ("_s + service.id + u"): "_s
                + QString::number(service.toolNames.size()) + u" tools\n"_s;
        for (const QString& tool : service.toolNames)
            block += u"  - `"_s + tool + u"`\n"_s;
        return block;
    };
    const std::shared_ptr<EmailToolProvider> email = m_emailProvider.lock();
    // The e-mail account is not among the manager's services, so it is written separately and
    // ahead of them, under the same heading.
    if (const std::optional<QString> account = configuredEmailAccount(email)) {
        const QStringList emailTools = email->providedToolNames();
        text += u"### Connected\n"_s;
        text += u"- **Email** (email): "_s + QString::number(emailTools.size()) + u" tools ["_s + *account + u"]\n"_s;
        for (const QString& tool : emailTools)
            text += u"  - `"_s + tool + u"`\n"_s;
        for (const PluginManager::ConnectedService& service : connected)
            text += pluginBlock(service);
        text += u"\n"_s;
    } else if (!connected.isEmpty()) {
        text += u"### Connected\n"_s;
        for (const PluginManager::ConnectedService& service : connected)
            text += pluginBlock(service);
        text += u"\n"_s;
    } else {
        text += u"### Connected: None\n\n"_s;
    }
    // Without a manager no plug-in can be running, so the whole catalogue is offered.
    const QList<MCPServiceEntry> available =
            m_pluginManager ? m_pluginManager->availableServices() : MCPServiceEntry::catalog();
    if (available.isEmpty()) {
        text += u"### Available: All services connected\n"_s;
    } else {
        text += u"### Available (not connected)\n"_s;
        for (const MCPServiceEntry& entry : available)
            text += u"- **"_s + entry.name + u"** (`"_s + entry.id + u"`): "_s + entry.summary + u"\n"_s;
        // The listing shows the IDs in backquotes; these are what the request tool looks up first.
        text += u"\nUse `request_mcp_connection` with the service ID to connect.\n"_s;
    }
    return connectionAnswer(callID, text, false);
}
