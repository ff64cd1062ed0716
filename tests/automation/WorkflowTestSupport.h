#pragma once

#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/SelfHealingExecutor.h"
#include "automation/workflows/WorkflowDefinition.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "core/CancelToken.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqliteDatabase.h"

#include "../tools/RouterTestSupport.h"
#include "TestDataFolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <algorithm>

// The real agent database and event log in a throwaway data folder, and
// the real router with the test tools of app "flow":
// - "fetch" answers a JSON object holding a hostile text;
// - "fail_tool" always fails, printing `failOutput`;
// - "wait_tool" holds until `release` is set, counting the runs under way;
// - any other tool answers "ran <name>".
// Approvals go to a recording approver that would say yes.
struct WorkflowFixture {
    static inline const QString kFetchOutput =
        QStringLiteral(R"({"count":2,"text":"x; rm -rf ~","items":[{"id":"d1"}]})");

    TestDataFolder folder;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>();
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(database);
    TestSettings settings;
    AssistantToolRouter router{&settings.store};
    std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
    std::shared_ptr<FakeToolProvider> tools;
    QList<ToolCall> calls;
    int inFlight = 0;
    int mostInFlight = 0;
    bool release = false;
    QString failOutput = QStringLiteral("boom");

    WorkflowFixture()
    {
        router.setPermissionMatrix(std::make_shared<PermissionMatrix>());
        router.setApprover(approver);
        tools = std::make_shared<FakeToolProvider>(
            QStringLiteral("flow"),
            QStringList{QStringLiteral("fetch"), QStringLiteral("fail_tool"), QStringLiteral("wait_tool"),
                        QStringLiteral("store"), QStringLiteral("linux_exec"), QStringLiteral("db_query"),
                        QStringLiteral("db_exec"), QStringLiteral("email_send"), QStringLiteral("notes_list")},
            [this](ToolCall call, CancelToken cancel) { return answer(std::move(call), std::move(cancel)); });
        router.register_(tools);
        router.setAlwaysEnabledApps({QStringLiteral("flow")});
    }

    QCoro::Task<ToolResultPayload> answer(ToolCall call, CancelToken cancel)
    {
        calls.append(call);
        ToolResultPayload payload;
        payload.toolCallID = call.id;
        if (call.name == u"fetch") {
            payload.content = kFetchOutput;
        } else if (call.name == u"fail_tool") {
            payload.content = failOutput;
            payload.isError = true;
        } else if (call.name == u"wait_tool") {
            ++inFlight;
            mostInFlight = std::max(mostInFlight, inFlight);
            while (!release) {
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(5), cancel);
                co_await pause;
            }
            --inFlight;
            payload.content = QStringLiteral("waited");
        } else {
            payload.content = QStringLiteral("ran ") + call.name;
        }
        co_return payload;
    }

    QStringList calledTools() const
    {
        QStringList names;
        for (const ToolCall& call : calls)
            names.append(call.name);
        return names;
    }

    std::optional<ToolCall> callOf(const QString& toolName) const
    {
        for (const ToolCall& call : calls) {
            if (call.name == toolName)
                return call;
        }
        return std::nullopt;
    }

    WorkflowDefinition storeWorkflow(const QString& id, const QList<WorkflowStep>& steps, bool enabled = true)
    {
        WorkflowDefinition definition;
        definition.id = id;
        definition.name = QStringLiteral("Flow ") + id;
        definition.stepsJSON = WorkflowStep::encodeList(steps);
        definition.enabled = enabled;
        definition.createdAt = QDateTime::currentDateTimeUtc();
        definition.updatedAt = definition.createdAt;
        database->dbPool().write([&](SqliteDatabase& db) { definition.write(db); });
        return definition;
    }

    QList<AgentEvent> eventsOf(AgentEventType type) const { return events->query(type, std::nullopt, std::nullopt, 100); }
};

inline WorkflowStep workflowStep(const QString& id, const QString& toolName, const QStringList& dependsOn = {},
                                 std::optional<QString> group = std::nullopt,
                                 WorkflowErrorPolicy policy = WorkflowErrorPolicy::fail)
{
    WorkflowStep step;
    step.id = id;
    step.toolName = toolName;
    step.description = QStringLiteral("Step ") + id;
    step.dependsOn = dependsOn;
    step.parallelGroup = std::move(group);
    step.errorPolicy = policy;
    return step;
}
