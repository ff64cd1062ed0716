#pragma once

#include "agent/subagents/ChildDispatchTool.h"

#include <memory>

class WideResearchRunner;

// "wide_research": one question to many parallel slots, their answers
// merged into one cited synthesis.
class WideResearchTool : public ChildDispatchTool {
public:
    explicit WideResearchTool(std::shared_ptr<WideResearchRunner> runner, MessageLookup messageLookup = {});

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_wide_research"); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override { return {QStringLiteral("wide_research")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

protected:
    // Rounds of slots one after another, each up to its turns, and the merge.
    double timeLimitFor(const ToolValueObject& arguments) const override;

private:
    std::shared_ptr<WideResearchRunner> m_runner;
};

// "wide_scratchpad_append": a slot's note that only the merge step reads.
// One per slot of a call that asked for a shared scratchpad.
class WideScratchpadTool : public AgentToolProvider {
public:
    WideScratchpadTool(std::weak_ptr<WideResearchRunner> runner, QString callID, qsizetype slotIndex);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("wide_scratchpad_") + QString::number(m_slotIndex); }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    QStringList providedToolNames() const override { return {QStringLiteral("wide_scratchpad_append")}; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;

private:
    std::weak_ptr<WideResearchRunner> m_runner;
    QString m_callID;
    qsizetype m_slotIndex = 0;
};
