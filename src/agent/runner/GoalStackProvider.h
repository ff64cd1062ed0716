#pragma once

#include "tools/AgentToolProvider.h"

#include <QPointer>

#include <memory>

class BacktrackLessonsStore;
class GoalStack;

// "goal_push", "goal_pop", "goal_backtrack" and "goal_status": the model
// works on the autonomous run's goal tree directly, the same tree the loop
// and the progress panel use. A backtrack names its ancestor by an
// unambiguous id prefix of at least 8 characters, and its reason is
// cleaned (one line, bounded, credentials taken out) before it is kept in
// the tree and as a lesson. Main thread.
class GoalStackProvider : public AgentToolProvider {
public:
    static constexpr qsizetype kMinimumIDPrefix = 8;

    GoalStackProvider(std::shared_ptr<GoalStack> stack, QPointer<BacktrackLessonsStore> lessonsStore);

    using AgentToolProvider::execute;

    QString appID() const override { return QStringLiteral("agent_goal_stack"); }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QString displayLabel(const ToolCall& call) const override;
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken cancel) override;
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }

private:
    // The result text, or the failure's message.
    struct Outcome {
        bool success = false;
        QString text;
    };
    Outcome push(const ToolValueObject& parameters);
    Outcome pop(const ToolValueObject& parameters);
    Outcome backtrack(const ToolValueObject& parameters);

    std::shared_ptr<GoalStack> m_stack;
    QPointer<BacktrackLessonsStore> m_lessonsStore;
};
