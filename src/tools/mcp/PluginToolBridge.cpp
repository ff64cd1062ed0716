/*
 * Presents the tools of one plug-in under prefixed names and passes calls on to the executor. The
 * prefix made from the plug-in id is added when tools are named or defined and cut off again in
 * execute(), since the server knows just its own names. Plug-in errors and cancellation come back
 * as error payloads, not as exceptions.
 */
#include "tools/mcp/PluginToolBridge.h"

#include "tools/mcp/PluginExecutor.h"

using namespace Qt::StringLiterals;

PluginToolBridge::PluginToolBridge(QString pluginID, QString pluginName, PluginExecutor* executor,
                                   QList<MCPToolDef> tools)
    : m_pluginID(std::move(pluginID)), m_pluginName(std::move(pluginName)), m_executor(executor), m_tools(std::move(tools))
{
}

QStringList PluginToolBridge::providedToolNames() const
{
    QStringList names;
    names.reserve(m_tools.size());
    for (const MCPToolDef& tool : m_tools)
        names.append(toolPrefix(m_pluginID) + tool.name);
    return names;
}

QStringList PluginToolBridge::namingWords() const
{
    // The plug-in's name and id, or two tools, can yield the same form; removeDuplicates() keeps
    // the first of each, so the order stays stable.
    QStringList words = namingForms(m_pluginName) + namingForms(m_pluginID);
    for (const MCPToolDef& tool : m_tools)
        words += namingForms(tool.name);
    words.removeDuplicates();
    return words;
}

QList<QJsonObject> PluginToolBridge::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    definitions.reserve(m_tools.size());
    for (const MCPToolDef& tool : m_tools) {
        // A tool listed without a schema still gets one, built from an empty object, so each
        // definition carries a schema.
        const QJsonObject schema = tool.inputSchema.value_or(objectSchema(QJsonObject()));
        definitions.append(toolDefinition(format, toolPrefix(m_pluginID) + tool.name,
                                          u"["_s + m_pluginName + u"] "_s + tool.description, schema));
    }
    return definitions;
}

QCoro::Task<ToolResultPayload> PluginToolBridge::execute(ToolCall call, CancelToken cancel)
{
    // Cuts by length without comparing, so the call's name must start with this plug-in's prefix:
    // with a prefix of 5 characters, a name of 12 leaves the last 7.
    const QString serverName = call.name.mid(toolPrefix(m_pluginID).size());
    QJsonObject arguments;
    for (auto it = call.arguments.cbegin(); it != call.arguments.cend(); ++it)
        arguments.insert(it.key(), it.value().anyValue());
    if (!m_executor)
        co_return ToolResultPayload{call.id, u"Plugin error: "_s + PluginError::notRunning(m_pluginID).message(), true, false};
    try {
        auto calling = m_executor->callTool(m_pluginID, serverName, arguments, std::move(cancel));
        const PluginToolOutcome outcome = co_await calling;
        // A failure the server reports itself keeps the server's text and sets just the error
        // flag; the "Plugin error: " lead marks failures of the executor or a cancelled call.
        co_return ToolResultPayload{call.id, outcome.text, outcome.isError, false};
    } catch (const PluginError& error) {
        co_return ToolResultPayload{call.id, u"Plugin error: "_s + error.message(), true, false};
    } catch (const OperationCancelledError& error) {
        co_return ToolResultPayload{call.id, u"Plugin error: "_s + error.message(), true, false};
    }
}

QString PluginToolBridge::displayLabel(const ToolCall& call) const
{
    return u"["_s + m_pluginName + u"] "_s + call.name;
}
