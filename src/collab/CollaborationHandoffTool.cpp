/*
 * Turns the model's three collaboration calls into calls on the session manager and wraps each
 * answer as tool output. toolDefinitions() announces names and argument schemas, execute()
 * dispatches on the same names, and handoff() serves the one call that changes state: it checks
 * the arguments, resolves the agent in the catalogue and lets the manager record the change. Bad
 * input comes back as a failed output whose text says what was wrong.
 */
#include "collab/CollaborationHandoffTool.h"

#include "collab/AgentCatalog.h"
#include "collab/CollaborationSessionManager.h"
#include "collab/ToolArguments.h"

#include <QElapsedTimer>

using namespace Qt::StringLiterals;

namespace {

// Announcing, dispatch and labels share these constants. Some of the names also stand written out
// in the descriptions, in the not-found messages and in the manager's prompt block, so a rename
// has to reach those texts too.
const QString kHandoffTool = u"collaboration_handoff"_s;
const QString kListTool = u"collaboration_list_agents"_s;
const QString kStatusTool = u"collaboration_status"_s;

} // namespace

CollaborationHandoffTool::CollaborationHandoffTool(std::shared_ptr<CollaborationSessionManager> manager)
    : m_manager(std::move(manager))
{
}

QStringList CollaborationHandoffTool::providedToolNames() const
{
    return {kHandoffTool, kListTool, kStatusTool};
}

QList<QJsonObject> CollaborationHandoffTool::toolDefinitions(ToolDefinitionFormat format) const
{
    // The arguments handoff() insists on are the ones listed as required in the objectSchema()
    // call below; completed_work stays out of that list. The two places have to agree, or the
    // model is refused for leaving out something it was not told to give.
    const QJsonObject handoffProperties{
        {"to_agent"_L1, schemaProperty(u"string"_s, u"ID of the agent to hand off to. Use collaboration_list_agents "
                                                    "to see available IDs."_s)},
        {"reason"_L1,
         schemaProperty(u"string"_s, u"Why this handoff is needed — what expertise does the target agent bring?"_s)},
        {"context"_L1,
         schemaProperty(u"string"_s, u"Key context the receiving agent needs to continue the work effectively."_s)},
        {"completed_work"_L1,
         schemaProperty(u"string"_s, u"Summary of what you have accomplished so far (optional)."_s)},
    };
    const QJsonObject listProperties{
        {"division"_L1, schemaProperty(u"string"_s, u"Filter by division (e.g., 'engineering', 'design', "
                                                    "'testing'). Omit to list all."_s)},
    };
    return {
        toolDefinition(format, kHandoffTool,
                       u"Hand off the current task to a different specialist agent. Use when the task requires "
                       "expertise outside your specialty. The receiving agent will continue with the context you "
                       "provide."_s,
                       objectSchema(handoffProperties, {u"to_agent"_s, u"reason"_s, u"context"_s})),
        toolDefinition(format, kListTool,
                       u"List available specialist agents you can hand off to. Shows agent IDs, names, divisions, "
                       "and specialties."_s,
                       objectSchema(listProperties)),
        toolDefinition(format, kStatusTool,
                       u"Check the current collaboration session status, including active agent and handoff "
                       "history."_s,
                       objectSchema(QJsonObject())),
    };
}

QCoro::Task<AgentToolOutput> CollaborationHandoffTool::execute(AgentToolInput input, CancelToken /*cancel*/)
{
    // Started before the dispatch so that failures, too, carry the time taken.
    QElapsedTimer started;
    started.start();
    const QUuid conversation = input.context.conversationID;
    if (input.toolName == kHandoffTool)
        co_return handoff(input, started);
    if (input.toolName == kListTool) {
        const QString text = m_manager->listAgentsText(stringArgument(input.parameters, u"division"_s));
        co_return AgentToolOutput::succeeded(ToolOutputData::text(text), started, toolVersion());
    }
    if (input.toolName == kStatusTool) {
        co_return AgentToolOutput::succeeded(ToolOutputData::text(m_manager->statusText(conversation)), started,
                                             toolVersion());
    }
    co_return AgentToolOutput::failed(AgentToolError::notFound(u"Unknown tool: "_s + input.toolName), started,
                                      toolVersion());
}

AgentToolOutput CollaborationHandoffTool::handoff(const AgentToolInput& input, const QElapsedTimer& started) const
{
    QStringList given;
    // The order of the keys fixes the indexes read from `given` below. The first one missing ends
    // the call: with to_agent set and reason "" the answer names 'reason', and context is not
    // looked at.
    for (const QString& key : {u"to_agent"_s, u"reason"_s, u"context"_s}) {
        const std::optional<QString> value = stringArgument(input.parameters, key);
        if (!value || value->isEmpty()) {
            return AgentToolOutput::failed(
                AgentToolError::permanent(u"Missing required parameter: '"_s + key + u"'"_s), started, toolVersion());
        }
        given.append(*value);
    }
    // The loop has returned unless all three were found, so these indexes exist; the references
    // hold because `given` is not changed again.
    const QString& toAgent = given[0];
    const QString& reason = given[1];
    const QString& context = given[2];
    const std::optional<QString> completedWork = stringArgument(input.parameters, u"completed_work"_s);

    const AgentCatalog& catalog = *m_manager->catalog();
    const std::optional<CollaborationAgent> agent = catalog.agent(toAgent);
    if (!agent) {
        // An id the catalogue lacks is used as a search term, so a near miss can get suggestions.
        const QList<CollaborationAgent> similar = catalog.search(toAgent);
        QString message;
        if (similar.isEmpty()) {
            message = u"Agent '"_s + toAgent + u"' not found. Use collaboration_list_agents to see available agents."_s;
        } else {
            QStringList lines;
            // mid() clamps, so fewer than five matches are all listed and more are cut to five.
            for (const CollaborationAgent& candidate : similar.mid(0, 5))
                lines.append(candidate.emoji + u' ' + candidate.id + u" \u2014 "_s + candidate.name);
            message = u"Agent '"_s + toAgent + u"' not found. Did you mean one of these?\n"_s + lines.join(u'\n');
        }
        return AgentToolOutput::failed(AgentToolError::notFound(message), started, toolVersion());
    }
    // Stores the hand-off and makes the target the conversation's active agent. Records made here
    // carry message index 0.
    const std::optional<HandoffRecord> record =
        m_manager->handoff(input.context.conversationID, agent->id, reason, context, completedWork, 0);
    // The manager returns none only for an unknown target, which the lookup above has already
    // ruled out.
    if (!record) {
        return AgentToolOutput::failed(AgentToolError::permanent(u"Handoff failed unexpectedly"_s), started,
                                       toolVersion());
    }
    // The sender appears by id, or as "User" when no known agent was active; the target by name.
    const QString text = u"Handoff successful.\nFrom: "_s + record->fromAgentID.value_or(u"User"_s) + u"\nTo: "_s
                         + agent->emoji + u' ' + agent->name + u" ("_s + agent->division + u")\nReason: "_s + reason
                         + u"\n\nThe next response will come from "_s + agent->name + u". They specialize in: "_s
                         + agent->vibe;
    return AgentToolOutput::succeeded(ToolOutputData::text(text), started, toolVersion());
}

QString CollaborationHandoffTool::displayLabel(const ToolCall& call) const
{
    // A label may be asked for with arguments that execute() would refuse, hence the fallback for
    // a missing to_agent.
    if (call.name == kHandoffTool)
        return u"Handing off to "_s + stringArgument(call.arguments, u"to_agent"_s).value_or(u"unknown"_s);
    if (call.name == kListTool)
        return u"Listing available agents"_s;
    if (call.name == kStatusTool)
        return u"Checking collaboration status"_s;
    return call.name;
}
