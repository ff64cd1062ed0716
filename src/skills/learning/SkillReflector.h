#pragma once

#include "skills/learning/LearningRecords.h"

#include <QJsonValue>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <memory>

class MemoryVectorStore;
class SkillAuthor;
class SkillStore;
class TovimbleSettingsStore;

// Asks the model whether a finished task holds a reusable skill and turns
// its answer into a candidate with test cases; revises a candidate from
// the validator's feedback. Refuses before any model call when the skill
// library is full or a stored skill already covers the request. Stores
// nothing. Every model call is charged to the conversation given. Main
// thread.
class SkillReflector {
public:
    SkillReflector(std::shared_ptr<SkillAuthor> author, std::shared_ptr<SkillStore> store,
                   std::shared_ptr<MemoryVectorStore> vectorStore, const TovimbleSettingsStore& settings);

    // Never throws: every failure is nothing and a log line.
    QCoro::Task<std::optional<CandidateSkill>> reflect(ExecutionTrace trace, QString excerpt, QUuid conversationID = {});
    QCoro::Task<std::optional<CandidateSkill>> revise(CandidateSkill candidate, QString feedback,
                                                      QUuid conversationID = {});

    static QString formatTrace(const QList<ToolCallRecord>& toolCalls);
    QString similarSkillsContext(const QString& text) const;
    static std::optional<CandidateSkill> parseReflection(const QString& reply, const QList<TriggerSignal>& signalList);
    static QStringList extractKeywords(const QString& text);
    static QList<SkillTestCase> parseTestCases(const QJsonValue& value);
    // The prompts, for a look at what the model is sent.
    QString reflectionSystemPrompt(const ExecutionTrace& trace) const;
    static QString reflectionUserPrompt(const ExecutionTrace& trace, const QString& excerpt);

private:
    std::shared_ptr<SkillAuthor> m_author;
    std::shared_ptr<SkillStore> m_store;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    const TovimbleSettingsStore& m_settings;
};
