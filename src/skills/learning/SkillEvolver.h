#pragma once

#include "skills/SkillRecords.h"

#include <QPointer>
#include <QSet>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>

class AgentEventStore;
class BacktrackLessonsStore;
class SkillAuthor;
class SkillStore;
class SkillValidator;

// Mends a stored skill that fails: its SKILL.md is patched by the model
// with small changes, not rewritten. The current state is kept as a
// version first; a patch that trips a security pattern, or that passes
// fewer of the skill's test cases than the old body, is rolled back. A
// kept fix raises the patch version, marks the lineage fixed and logs an
// event. One fix per skill at a time. Main thread.
class SkillEvolver {
public:
    SkillEvolver(std::shared_ptr<SkillStore> store, std::shared_ptr<SkillAuthor> author,
                 std::shared_ptr<SkillValidator> validator, QPointer<BacktrackLessonsStore> lessons,
                 std::shared_ptr<AgentEventStore> eventStore);

    // The fixed manifest, or nothing (logged why). Never throws. Model calls
    // are charged to the conversation given.
    QCoro::Task<std::optional<SkillManifest>> fix(QUuid skillID, QString failureContext, QList<ToolCallRecord> toolCalls,
                                                  QUuid conversationID = {});

    QString fixSystemPrompt(const SkillManifest& manifest, const QString& failureContext,
                            const QList<ToolCallRecord>& toolCalls) const;
    static std::optional<QString> parseFixResponse(const QString& reply);
    bool isFixing(const QString& skillID) const { return m_inFlight.contains(skillID); }

private:
    QCoro::Task<qsizetype> passingCases(QList<SkillTestCase> cases, QString body, QUuid conversationID);

    std::shared_ptr<SkillStore> m_store;
    std::shared_ptr<SkillAuthor> m_author;
    std::shared_ptr<SkillValidator> m_validator;
    QPointer<BacktrackLessonsStore> m_lessons;
    std::shared_ptr<AgentEventStore> m_eventStore;
    QSet<QString> m_inFlight;  // skill ids being fixed
};
