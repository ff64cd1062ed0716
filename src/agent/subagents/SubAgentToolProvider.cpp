/*
 * Gives a child session a filtered view of its parent's tools. Listings are taken from the
 * parent's router on each request and cut down to the allowlist, and a call is checked against the
 * same list before the router runs it. Labels and time limits come from whichever provider the
 * router names for the tool. The router is held by a QPointer, which turns null when the router is
 * destroyed, so each use tests it first.
 */
#include "agent/subagents/SubAgentToolProvider.h"

#include "assistant/AssistantToolRouter.h"

using namespace Qt::StringLiterals;

SubAgentToolProvider::SubAgentToolProvider(QPointer<AssistantToolRouter> parent, QSet<QString> allowlist,
                                           QUuid parentConversationID)
    : m_parent(std::move(parent)), m_allowlist(std::move(allowlist)), m_parentConversationID(parentConversationID)
{
}

// One shape nests the name under "function", the other has it at the top level. A definition with
// neither gives an empty string.
QString SubAgentToolProvider::definitionName(const QJsonObject& definition)
{
    if (definition.contains("function"_L1))
        return definition.value("function"_L1).toObject().value("name"_L1).toString();
    return definition.value("name"_L1).toString();
}

// Keeps the parent's order. An allowlisted name the parent does not currently offer is left out.
QStringList SubAgentToolProvider::providedToolNames() const
{
    QStringList names;
    if (!m_parent)
        return names;
    for (const QString& name : m_parent->availableToolNames()) {
        if (m_allowlist.contains(name))
            names.append(name);
    }
    return names;
}

QList<QJsonObject> SubAgentToolProvider::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    if (!m_parent)
        return definitions;
    for (const QJsonObject& definition : m_parent->toolDefinitions(format)) {
        if (m_allowlist.contains(definitionName(definition)))
            definitions.append(definition);
    }
    return definitions;
}

// Refusals are returned as results under the call's own id, so the child's model can read them and
// carry on.
QCoro::Task<ToolResultPayload> SubAgentToolProvider::executeFor(ToolCall call, CancelToken cancel,
                                                                QUuid /*conversationID*/)
{
    // A model can name a tool it was never offered, so filtering the definitions is not enough.
    if (!m_allowlist.contains(call.name)) {
        co_return ToolResultPayload{call.id, u"Tool '"_s + call.name + u"' is not in the sub-agent allowlist."_s,
                                    true, false};
    }
    QPointer<AssistantToolRouter> parent = m_parent;
    if (!parent)
        co_return ToolResultPayload{call.id, u"The parent's tools are gone."_s, true, false};
    // The parent conversation, not the child's: the approval card, the
    // approvals already given and the cost all belong there.
    QCoro::Task<ToolResultPayload> running = parent->execute(std::move(call), std::move(cancel), m_parentConversationID);
    ToolResultPayload result = co_await running;
    co_return result;
}

QCoro::Task<AgentToolOutput> SubAgentToolProvider::execute(AgentToolInput /*input*/, CancelToken /*cancel*/)
{
    // Calls arrive through executeFor.
    QElapsedTimer started;
    started.start();
    co_return AgentToolOutput::failed(AgentToolError::permanent(u"Sub-agent bridge called directly"_s), started,
                                      toolVersion());
}

// Falls back to the bare tool name when the parent is gone or has no provider for the tool.
QString SubAgentToolProvider::displayLabel(const ToolCall& call) const
{
    if (m_parent) {
        if (const std::shared_ptr<VMAppToolProvider> provider = m_parent->providerForTool(call.name))
            return provider->displayLabel(call);
    }
    return call.name;
}

std::optional<double> SubAgentToolProvider::executionTimeLimit(const QString& toolName) const
{
    if (m_parent) {
        if (const std::shared_ptr<VMAppToolProvider> provider = m_parent->providerForTool(toolName))
            return provider->executionTimeLimit(toolName);
    }
    return std::nullopt;
}

// Passes the whole call on, because a provider may base the limit on the arguments, as the "task"
// tool does with its turn count.
std::optional<double> SubAgentToolProvider::callTimeLimit(const ToolCall& call) const
{
    if (m_parent) {
        if (const std::shared_ptr<VMAppToolProvider> provider = m_parent->providerForTool(call.name))
            return provider->callTimeLimit(call);
    }
    return std::nullopt;
}
