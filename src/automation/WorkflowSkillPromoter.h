#pragma once

#include "automation/WorkflowPattern.h"
#include "skills/SkillRecords.h"

#include <qcoro/qcorotask.h>

#include <memory>

class SkillAuthor;
class SkillEngine;
class SkillStore;
class SkillValidator;
class WorkflowPatternStore;

// Turns a workflow used three times or more into a skill: the skill author
// writes one for the workflow, the validator must approve it (with two test
// cases drawn from the workflow), then it is kept in the skill store,
// deployed and auto-tested through the engine when there is one, and the
// pattern records the skill. The pattern is claimed in the store first, and
// one promotion runs at a time, so a pattern never yields two skills.
// Main thread.
class WorkflowSkillPromoter {
public:
    static constexpr qint64 kMinimumUses = 3;

    WorkflowSkillPromoter(std::shared_ptr<SkillAuthor> author, std::shared_ptr<SkillStore> skillStore,
                          std::shared_ptr<SkillValidator> validator, std::weak_ptr<SkillEngine> skillEngine,
                          std::shared_ptr<WorkflowPatternStore> patternStore);

    // Whether a skill was made. Never throws: failures are logged.
    QCoro::Task<bool> promoteIfReady(WorkflowPattern pattern);
    bool isPromoting() const { return *m_busy; }

    static SkillGap gapFor(const WorkflowPattern& pattern);
    static QList<SkillTestCase> testCasesFor(const WorkflowPattern& pattern);

private:
    std::shared_ptr<SkillAuthor> m_author;
    std::shared_ptr<SkillStore> m_skillStore;
    std::shared_ptr<SkillValidator> m_validator;
    std::weak_ptr<SkillEngine> m_skillEngine;
    std::shared_ptr<WorkflowPatternStore> m_patternStore;
    std::shared_ptr<bool> m_busy = std::make_shared<bool>(false);
};
