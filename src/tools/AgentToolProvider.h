#pragma once

#include "tools/AgentToolInput.h"
#include "tools/AgentToolOutput.h"
#include "tools/ToolCachePolicy.h"
#include "tools/VMAppToolProvider.h"

// An agent tool: its own logic works on AgentToolInput and AgentToolOutput,
// and the standard conversion supplies the plain execute. A subclass that
// overrides execute(AgentToolInput, …) should also declare
// `using AgentToolProvider::execute;` so the plain form stays visible.
class AgentToolProvider : public VMAppToolProvider {
public:
    // The standard conversion: the call's name and arguments with the
    // default context in, the output's text (or its error's message, or
    // "Unknown error") out, never cached.
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    // The same, with the conversation in the input's context.
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;

    // The tool's own logic; called only from the plain execute.
    virtual QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) = 0;
    virtual QString toolVersion() const = 0;
    // The provider's own caching wish; none leaves it to the router's table.
    virtual ToolCachePolicy cachePolicy(const QString& toolName) const;

    // The payload of the standard conversion for a finished output.
    static ToolResultPayload resultPayload(const QString& toolCallID, const AgentToolOutput& output);
};
