/*
 * Records which tools a finished turn used and grows stored patterns from them. The completion
 * callback starts recordTurn as a detached coroutine, which extracts the steps, builds a candidate
 * and lets the pattern store tell a new pattern from a repeat. New ones go to the vector index,
 * repeats with enough uses to the promoter. Exceptions from the store or the index are logged, and
 * turnRecorded still follows as long as the tracker exists.
 */
#include "automation/WorkflowTracker.h"

#include "automation/WorkflowPatternStore.h"
#include "automation/WorkflowSkillPromoter.h"
#include "conversation/Conversation.h"
#include "core/LoggedText.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "memory/MemoryVectorStore.h"

#include <QPointer>

using namespace Qt::StringLiterals;

WorkflowTracker::WorkflowTracker(std::shared_ptr<WorkflowPatternStore> patternStore,
                                 std::shared_ptr<MemoryVectorStore> vectorStore, QObject* parent)
    : QObject(parent), m_patternStore(std::move(patternStore)), m_vectorStore(std::move(vectorStore))
{
}

void WorkflowTracker::assistantServiceDidCompleteResponse(AssistantService*, const Conversation& conversation,
                                                          const QString& userText)
{
    // recordTurn takes both arguments by value, so the coroutine keeps its own copies once the
    // caller's references are gone.
    runDetached(recordTurn(conversation, userText), lcAssistant, u"WorkflowTracker: recording a turn"_s);
}

QList<WorkflowToolStep> WorkflowTracker::extractToolSteps(const Conversation& conversation)
{
    const QList<AssistantMessage>& messages = conversation.messages;
    // Walks back to the last user message, since only calls after it belong to this turn. With no
    // user message the index ends at -1 and the result is empty.
    qsizetype user = messages.size() - 1;
    while (user >= 0 && messages.at(user).role != MessageRole::user)
        --user;
    QList<WorkflowToolStep> steps;
    if (user < 0)
        return steps;
    for (qsizetype i = user + 1; i < messages.size(); ++i) {
        for (const ToolCall& call : messages.at(i).toolCalls.value_or(QList<ToolCall>())) {
            const QStringList names = call.arguments.keys();
            // Argument names only, not their values: a call to search with the one argument query
            // becomes search(query).
            const QString description =
                names.isEmpty() ? call.name : call.name + u'(' + names.join(u", "_s) + u')';
            steps.append(WorkflowToolStep{call.name, description, qint64(steps.size())});
        }
    }
    return steps;
}

// Each tool is named once, in order of first use: the calls read, send, read add "read + send"
// after the arrow.
QString WorkflowTracker::buildIntentSummary(const QString& userText, const QList<WorkflowToolStep>& steps)
{
    QStringList tools;
    for (const WorkflowToolStep& step : steps) {
        if (!tools.contains(step.toolName))
            tools.append(step.toolName);
    }
    return prefixCharacters(userText, kSummaryPromptCharacters) + u" \u2192 "_s + tools.join(u" + "_s);
}

QCoro::Task<void> WorkflowTracker::recordTurn(Conversation conversation, QString userText)
{
    // What is needed after a suspension is copied out of the members here, since the tracker may
    // be destroyed while the coroutine waits; self then reads null.
    const QPointer<WorkflowTracker> self(this);
    const std::shared_ptr<WorkflowPatternStore> store = m_patternStore;
    const std::shared_ptr<MemoryVectorStore> vectors = m_vectorStore;
    const std::shared_ptr<WorkflowSkillPromoter> promoter = m_promoter;
    const QList<WorkflowToolStep> steps = extractToolSteps(conversation);
    if (!store || steps.size() < kMinimumSteps) {
        if (self)
            emit turnRecorded();
        co_return;
    }

    const QDateTime now = WorkflowPattern::now();
    WorkflowPattern candidate;
    candidate.id = uuidText(QUuid::createUuid());
    candidate.intentSummary = buildIntentSummary(userText, steps);
    candidate.promptExemplar = userText;
    candidate.toolSequence = steps;
    candidate.usageCount = 1;
    candidate.createdAt = now;
    candidate.lastUsedAt = now;
    candidate.similarityHash = WorkflowPattern::computeSimilarityHash(steps);

    // Stays empty when the store throws, which skips both branches below but not the final signal.
    std::optional<WorkflowPatternStore::Recorded> recorded;
    try {
        auto recording = store->recordOrCreate(candidate);
        recorded = co_await recording;
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "Failed to save workflow pattern: %s", error.what());
    }

    if (recorded && recorded->created) {
        bool indexed = true;
        if (vectors) {
            try {
                vectors->index(candidate.id, u"workflow"_s, candidate.intentSummary + u' ' + userText);
            } catch (const std::exception& error) {
                indexed = false;
                qCCritical(lcAssistant, "Failed to index workflow pattern: %s", error.what());
            }
        }
        if (indexed)
            qCInfo(lcAssistant, "WorkflowTracker: recorded the new workflow pattern %s", qPrintable(candidate.id));
    } else if (recorded) {
        const WorkflowPattern used = recorded->pattern;
        qCInfo(lcAssistant, "WorkflowTracker: workflow pattern %s used %lld times", qPrintable(used.id),
               qlonglong(used.usageCount));
        // At least three, not exactly three, so a pattern whose promotion made no skill is offered
        // again at its next use. Awaiting it holds turnRecorded back until the promotion is over.
        if (used.usageCount >= kPromotionUses && promoter) {
            auto promoting = promoter->promoteIfReady(used);
            co_await promoting;
        }
    }
    if (self)
        emit turnRecorded();
}
