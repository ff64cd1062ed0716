#pragma once

#include "assistant/PermissionRule.h"
#include "conversation/AssistantMessage.h"
#include "core/CancelToken.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// The shape of tool definitions for a model provider.
enum class ToolDefinitionFormat { openAI, anthropic };

QString toString(ToolDefinitionFormat format);  // "openAI", "anthropic"
std::optional<ToolDefinitionFormat> toolDefinitionFormatFromString(QStringView text);
const std::array<ToolDefinitionFormat, 2>& allToolDefinitionFormats();

// Every source of tools implements this: it names its tools, describes
// them to a model and runs calls of them. The tool router keeps providers
// by app id and finds a called tool's provider by its tool names.
class VMAppToolProvider {
public:
    virtual ~VMAppToolProvider() = default;

    // Registry key; settings enable or disable the provider's tools by it.
    virtual QString appID() const = 0;
    // The tools this provider answers for, in its own order.
    virtual QStringList providedToolNames() const = 0;
    // One definition per tool, in the shape of `format`, in tool order.
    virtual QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const = 0;
    // Runs the call. Never throws: every failure comes back as a payload
    // with isError set. `cancel` is cancelled when the caller gives up (time
    // limit, stopped turn); a long run should stop then.
    virtual QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) = 0;
    // The call run for a conversation (null for none), as the router runs
    // it; a provider whose work is charged to a conversation overrides it.
    virtual QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid /*conversationID*/)
    {
        return execute(std::move(call), std::move(cancel));
    }
    // A short statement of what the call would do (shown in shadow mode).
    virtual QString displayLabel(const ToolCall& call) const = 0;
    // Seconds a call of the tool may run when that is longer than the
    // router's own limit (a command with its own, longer time-out); none
    // keeps the router's.
    virtual std::optional<double> executionTimeLimit(const QString& /*toolName*/) const { return std::nullopt; }
    // The same for one call, for tools whose arguments say how long they
    // run (how many turns a sub-agent may take); the tool's own by default.
    virtual std::optional<double> callTimeLimit(const ToolCall& call) const { return executionTimeLimit(call.name); }
    // Whether the person may stop a running call of the tool on its own
    // (a sub-agent from its card): its result is then the cancelled error,
    // and the turn goes on.
    virtual bool isStoppable(const QString& /*toolName*/) const { return false; }
    // Lower-case names by which a person asks for these tools (a custom
    // tool's or plug-in's name, its actions' names): a request naming one
    // is offered them even when it is short.
    virtual QStringList namingWords() const { return {}; }
    // A name as people write it: lower-case, and with "_" and "-" as
    // spaces too ("add_item", "add item"); nothing for names under four
    // characters, which would match ordinary words.
    static QStringList namingForms(const QString& name);
    // Offered on every request, short or long (a replay's recorded tools).
    virtual bool offeredOnEveryRequest() const { return false; }
    // The least a call of the tool needs, whatever its name suggests to the
    // permission rules (a custom action that changes data asks, named as it
    // may be); the stricter of the two decides. None leaves it to the rules.
    virtual std::optional<PermissionRule> permissionFloor(const QString& /*toolName*/) const { return std::nullopt; }
    // Whether what a call of the tool reads and changes stays in the
    // workspace (its files, its shell, its apps, pages read from the web),
    // rather than what the person keeps outside it (memories and profile,
    // mail and calendar, this computer, settings, sub-agents, plug-ins and
    // services holding their credentials). Code running in the workspace
    // may call only the former without asking the person.
    virtual bool staysInWorkspace(const QString& /*toolName*/) const { return false; }
    // What one call reaches past the workspace, in words for the person's
    // card ("reads /home/ann/notes.db"; empty when the tool says no more);
    // none when it stays inside. The router asks this of code's calls. By
    // default the tool's word decides; a tool that reaches past the
    // workspace by what its arguments name judges each call.
    virtual std::optional<QString> reachPastWorkspace(const ToolCall& call) const
    {
        return staysInWorkspace(call.name) ? std::nullopt : std::optional<QString>(QString());
    }

    // {"type": "object", "properties": …, "required": […]}; "required" is
    // left out when the list is empty.
    static QJsonObject objectSchema(const QJsonObject& properties, const QStringList& required = {});
    // One property of a schema: {"type", "description"}, and "enum" when
    // `values` is not empty.
    static QJsonObject schemaProperty(const QString& type, const QString& description,
                                      const QStringList& values = {});
    // {"type": "function", "function": {"name", "description", "parameters"}}
    static QJsonObject openAIToolDefinition(const QString& name, const QString& description,
                                            const QJsonObject& parameters);
    // {"name", "description", "input_schema"}
    static QJsonObject anthropicToolDefinition(const QString& name, const QString& description,
                                               const QJsonObject& schema);
    // The one or the other, as `format` asks.
    static QJsonObject toolDefinition(ToolDefinitionFormat format, const QString& name, const QString& description,
                                      const QJsonObject& schema);
};
