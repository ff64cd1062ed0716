/*
 * Lets the model drop cached tool results, either for one named tool or for all of them. The label
 * and the action read the argument through the same helper, so what the user is shown matches what
 * execute does. The work is done directly on the router's result cache.
 */
#include "tools/ToolCacheInvalidateTool.h"

#include "assistant/AssistantToolRouter.h"

#include <QElapsedTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kToolName = u"tool_cache_invalidate"_s;

// Folds a missing and an empty name into one case. An empty name therefore clears the whole cache
// instead of looking for a tool without a name.
std::optional<QString> nonEmptyToolName(const ToolValueObject& arguments)
{
    const std::optional<QString> name = textMember(arguments, u"tool_name"_s);
    if (!name || name->isEmpty())
        return std::nullopt;
    return name;
}

} // namespace

ToolCacheInvalidateTool::ToolCacheInvalidateTool(AssistantToolRouter* router, QString appID, QString toolVersion)
    : m_router(router), m_appID(std::move(appID)), m_toolVersion(std::move(toolVersion))
{
}

QStringList ToolCacheInvalidateTool::providedToolNames() const
{
    return {kToolName};
}

QList<QJsonObject> ToolCacheInvalidateTool::toolDefinitions(ToolDefinitionFormat format) const
{
    const QJsonObject properties{
        {"tool_name"_L1,
         QJsonObject{
             {"type"_L1, "string"_L1},
             {"description"_L1,
              "Optional name of a single tool whose cache entries should be dropped (e.g. 'files_read', "
              "'web_search'). Omit to drop every cached entry."_L1},
         }},
    };
    const QString description =
        u"Drop cached tool results so the next call dispatches fresh. Pass `tool_name` to invalidate just that "
        u"tool's entries, or omit it to clear the entire cache. Use this only when you know external state has "
        u"changed in a way the cache can't detect on its own — files_write/append/delete/move already "
        u"auto-invalidate matching files_read entries."_s;
    // No required list is passed, which makes tool_name optional.
    return {toolDefinition(format, kToolName, description, objectSchema(properties))};
}

QString ToolCacheInvalidateTool::displayLabel(const ToolCall& call) const
{
    if (const std::optional<QString> name = nonEmptyToolName(call.arguments))
        return u"Invalidate cache for "_s + *name;
    return u"Clear tool result cache"_s;
}

QCoro::Task<AgentToolOutput> ToolCacheInvalidateTool::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    QElapsedTimer started;
    started.start();
    // Without a router there is no cache to reach, and the failure is marked as not retryable.
    if (!m_router) {
        co_return AgentToolOutput::failed(AgentToolError::permanent(u"Tool cache is not available."_s), started,
                                          m_toolVersion);
    }
    ToolResultCache& cache = m_router->resultCache();
    if (const std::optional<QString> name = nonEmptyToolName(input.parameters)) {
        // The name is not checked against known tools, and the reply reads the same whether or not
        // entries existed.
        cache.invalidate(*name);
        co_return AgentToolOutput::succeeded(ToolOutputData::text(u"Invalidated cache entries for "_s + *name + u'.'),
                                             started, m_toolVersion);
    }
    // Reached only when no name was given, because the branch above returns.
    cache.invalidateAll();
    co_return AgentToolOutput::succeeded(ToolOutputData::text(u"Cleared the entire tool result cache."_s), started,
                                         m_toolVersion);
}
