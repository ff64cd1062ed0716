#pragma once

#include "assistant/SelfHealingExecutor.h"
#include "skills/healing/HealingPatterns.h"

#include <QList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>

class AgentDatabase;
class AgentEventStore;
class IntelligentToolRouter;

// Runs a tool call through the router and, when a read fails for a passing
// reason, heals it before the failure reaches the model: the same call again
// after a back-off, the call with repaired arguments, or another read-only
// tool that does the same job and takes the same arguments, escalating from
// one to the next. A run that is not healed answers with the tool's own
// last failure. It learns per error class and tool which of these worked
// (healing_patterns) and logs one healing event per healed or exhausted run.
//
// What it never does: run again a call that may change something (only the
// router's read-only tools are healed, so a send, an exec or a write that
// failed or timed out ran exactly once), or get round a refusal (a blocked,
// declined or cancelled call is passed on as it came back). Main thread;
// always owned by a shared_ptr (an abandoned run holds it weakly).
class ToolCallHealer final : public SelfHealingExecutor, public std::enable_shared_from_this<ToolCallHealer> {
public:
    struct Limits {
        int maxRetries = 3;            // healing attempts after the first call
        int maxStrategyChanges = 2;
        double totalBudgetSeconds = 60;  // for the whole healing of one call
    };
    using Sleep = std::function<QCoro::Task<>(std::chrono::milliseconds, CancelToken)>;
    // The hand-off of an exhausted run to whoever mends skills: the skill,
    // what happened, the failed call and the start of its last output.
    using SkillFixHandOff = std::function<void(QUuid skillID, QString failureContext, ToolCall call, QString output)>;

    // Every collaborator may be absent: without a database nothing is
    // learned, without an event store nothing is logged, without a tool
    // scorer nothing is rerouted.
    ToolCallHealer(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                   std::shared_ptr<IntelligentToolRouter> intelligentRouter);
    ToolCallHealer(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                   std::shared_ptr<IntelligentToolRouter> intelligentRouter, Limits limits);

    QCoro::Task<ToolResultPayload> execute(ToolCall call, AssistantToolRouter* router, CancelToken cancel,
                                           QUuid conversationID) override;

    // Waits before retries; cancellableSleep unless a test sets another.
    void setSleep(Sleep sleep) { m_sleep = std::move(sleep); }
    void setSkillEvolver(SkillFixHandOff handOff) { m_skillEvolver = std::move(handOff); }
    void setActiveSkillIDs(QList<QUuid> ids) { m_activeSkillIDs = std::move(ids); }
    const Limits& limits() const { return m_limits; }

    // The tool's learned strategy for the class when it healed more than 60 %
    // of its runs, else the class's default. A learned reroute counts only
    // for a tool that another tool can stand in for.
    HealingStrategy chooseStrategy(HealingErrorClass errorClass, const QString& toolName) const;
    // Another tool the scorer ranks above 0.2 for the string arguments, that
    // does the same job as the given one (a fixed table of such tools),
    // takes these arguments, only reads and runs without asking; a new call
    // with the same arguments.
    std::optional<ToolCall> findAlternativeTool(const ToolValueObject& arguments, const QString& toolName,
                                                const AssistantToolRouter& router) const;

private:
    struct Run;
    static QCoro::Task<bool> heal(std::shared_ptr<Run> run, CancelToken token);
    std::optional<QString> learnedFix(HealingErrorClass errorClass, const QString& toolName) const;
    void recordPattern(HealingErrorClass errorClass, const QString& toolName, HealingStrategy strategy,
                       bool succeeded, const std::optional<QString>& fix) const;
    void logHealingEvent(const Run& run, bool healed) const;

    std::shared_ptr<AgentDatabase> m_database;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<IntelligentToolRouter> m_intelligentRouter;
    Limits m_limits;
    Sleep m_sleep;
    SkillFixHandOff m_skillEvolver;
    QList<QUuid> m_activeSkillIDs;
};
