#pragma once

#include "conversation/AssistantMessage.h"

#include <QString>

// What the permission rules and the tool router need of the workspace
// desktop's state: whether it runs in shadow (dry-run) mode, and where the
// calls simulated meanwhile are recorded. The desktop state (VMState)
// answers it; both readers hold it weakly, and a source that is gone reads
// as shadow mode off.
class ShadowModeSource {
public:
    virtual ~ShadowModeSource() = default;

    virtual bool shadowMode() const = 0;
    // Keeps a simulated call with its description while shadow mode is on;
    // does nothing otherwise.
    virtual void recordShadowCall(const ToolCall& call, const QString& description) = 0;
};
