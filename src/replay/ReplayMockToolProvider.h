#pragma once

#include "assistant/ReplaySnapshot.h"
#include "tools/VMAppToolProvider.h"

#include <QHash>

// The tools of a recorded turn, answered from the recording: each call of a
// tool gets that tool's next recorded result, in recorded order; past the
// last one, a miss text. Offers exactly the recorded names and definitions.
class ReplayMockToolProvider final : public VMAppToolProvider {
public:
    static constexpr const char* kAppID = "replay_mock";

    explicit ReplayMockToolProvider(ReplaySnapshot snapshot);

    QString appID() const override;
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // A replay re-runs the turn with the tools it had.
    bool offeredOnEveryRequest() const override { return true; }

private:
    ReplaySnapshot m_snapshot;
    QHash<QString, QList<ToolResultPayload>> m_results;  // by tool, in recorded order
    QHash<QString, int> m_handedOut;                     // by tool
};
