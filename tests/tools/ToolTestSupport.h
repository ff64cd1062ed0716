#pragma once

#include "tools/AgentToolProvider.h"
#include "tools/VMAppToolProvider.h"

#include <QCoroTask>
#include <QHash>

#include <functional>
#include <memory>

// A plain provider whose tools take one optional "path" text argument and
// whose runs are answered by `behaviour` (by default a success that names
// the tool and counts the run).
class FakeToolProvider : public VMAppToolProvider {
public:
    using Behaviour = std::function<QCoro::Task<ToolResultPayload>(ToolCall, CancelToken)>;

    FakeToolProvider(QString appID, QStringList toolNames, Behaviour behaviour = {})
        : m_appID(std::move(appID)), m_toolNames(std::move(toolNames)), m_behaviour(std::move(behaviour))
    {
    }

    QString appID() const override { return m_appID; }
    QStringList providedToolNames() const override { return m_toolNames; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override
    {
        QList<QJsonObject> definitions;
        for (const QString& name : m_toolNames) {
            const QJsonObject properties{
                {QStringLiteral("path"),
                 QJsonObject{{QStringLiteral("type"), QStringLiteral("string")},
                             {QStringLiteral("description"), QStringLiteral("A path")}}}};
            definitions.append(toolDefinition(format, name, QStringLiteral("Does ") + name,
                                              objectSchema(properties, {QStringLiteral("path")})));
        }
        return definitions;
    }
    // The run is counted and the call recorded before the behaviour starts, so both are right even
    // when the behaviour fails or is cancelled. The parameters are taken by value because they
    // must live in the coroutine across the co_await.
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override
    {
        ++runs;
        lastCall = call;
        if (m_behaviour)
            co_return co_await m_behaviour(call, cancel);
        ToolResultPayload payload;
        payload.toolCallID = call.id;
        // The counter is shared by all tools of this provider: a run of "a" and then one of "b"
        // give "ran a #1" and "ran b #2".
        payload.content = QStringLiteral("ran ") + call.name + QStringLiteral(" #") + QString::number(runs);
        co_return payload;
    }
    QString displayLabel(const ToolCall& call) const override { return QStringLiteral("Label of ") + call.name; }
    std::optional<double> executionTimeLimit(const QString&) const override { return timeLimit; }
    bool staysInWorkspace(const QString&) const override { return inWorkspace; }

    int runs = 0;
    ToolCall lastCall;
    // Returned for whatever tool name is asked about; left empty, the provider states no limit.
    std::optional<double> timeLimit;
    bool inWorkspace = false;  // its calls from code in the workspace run without asking

private:
    QString m_appID;
    QStringList m_toolNames;
    Behaviour m_behaviour;
};

// An agent tool that answers every call with the output `answer` gives.
class FakeAgentTool : public AgentToolProvider {
public:
    using Answer = std::function<AgentToolOutput(const AgentToolInput&)>;

    FakeAgentTool(QString appID, QStringList toolNames, Answer answer)
        : m_appID(std::move(appID)), m_toolNames(std::move(toolNames)), m_answer(std::move(answer))
    {
    }
    using AgentToolProvider::execute;

    QString appID() const override { return m_appID; }
    QStringList providedToolNames() const override { return m_toolNames; }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override
    {
        QList<QJsonObject> definitions;
        for (const QString& name : m_toolNames)
            definitions.append(toolDefinition(format, name, name, objectSchema({})));
        return definitions;
    }
    QString displayLabel(const ToolCall& call) const override { return call.name; }
    // The using-declaration above keeps the base class's other execute() overloads callable, which
    // this override would otherwise hide.
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken) override
    {
        lastInput = input;
        // The answer is called without a check, so it must be set; an empty std::function throws
        // here.
        co_return m_answer(input);
    }
    QString toolVersion() const override { return QStringLiteral("1.0.0"); }
    // Tools without an entry in `ownPolicies` are not cached, so a test has to opt in by name.
    ToolCachePolicy cachePolicy(const QString& toolName) const override
    {
        return ownPolicies.value(toolName, ToolCachePolicy::none());
    }

    // Empty until the first run, so a test can tell a tool that never ran from one that ran with
    // empty arguments.
    std::optional<AgentToolInput> lastInput;
    QHash<QString, ToolCachePolicy> ownPolicies;

private:
    QString m_appID;
    QStringList m_toolNames;
    Answer m_answer;
};

// The id is the same for each call unless one is given, so tests that tell calls apart must pass
// their own.
inline ToolCall toolCall(const QString& name, ToolValueObject arguments = {}, const QString& id = QStringLiteral("call-1"))
{
    return ToolCall{id, name, std::move(arguments)};
}
