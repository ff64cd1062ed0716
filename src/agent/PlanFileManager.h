#pragma once

#include "assistant/SystemPromptSources.h"

#include <QString>

#include <optional>

class EditSnapshotStore;

// What a turn needs of the live plan of a multi-step task: its reminder in
// the system prompt and, at the end of a turn, its snapshot in the edit
// history. The plan-file manager implements it. Main thread.
class PlanFileManager : public PlanReminderSource {
public:
    // A plan exists and is not empty.
    virtual bool hasActivePlan() const = 0;
    // Files the current plan in the edit history; does nothing without a
    // plan. Never throws.
    virtual void recordPlanSnapshot(EditSnapshotStore& store, const QString& conversationID,
                                    const std::optional<QString>& messageID) = 0;
};
