#pragma once

#include "tools/AgentToolProvider.h"

#include <QPointer>

class CodeActExecutor;
class VMState;
struct CodeActResult;

// "python_act": one block of Python run in the guest, with every other
// tool callable as a Python function and its globals kept between blocks
// of a conversation.
class CodeActTool : public AgentToolProvider {
public:
    CodeActTool(CodeActExecutor* executor, VMState* vmState);
    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("code_act"); }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override { return {QStringLiteral("python_act")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    // The host's wait for a block, and a little more.
    std::optional<double> executionTimeLimit(const QString& toolName) const override;
    // Sets the hidden parent id to the call's own id, then runs the input.
    QCoro::Task<ToolResultPayload> executeFor(ToolCall call, CancelToken cancel, QUuid conversationID) override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;

    static QString formatResult(const CodeActResult& result);

private:
    QPointer<CodeActExecutor> m_executor;
    QPointer<VMState> m_vmState;
};
