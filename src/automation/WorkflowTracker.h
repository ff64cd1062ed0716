#pragma once

#include "assistant/AssistantServiceDelegate.h"
#include "automation/WorkflowPattern.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <memory>

class MemoryVectorStore;
class WorkflowPatternStore;
class WorkflowSkillPromoter;

// Learns recurring tool sequences from finished turns: the tool calls made
// since the person's last message become a pattern, or one more use of the
// stored pattern with the same ordered sequence. A new pattern is indexed
// in the vector store (source type "workflow") for the matcher; a pattern
// used three times or more is handed to the promoter. Sequences of fewer
// than two calls are not workflows. Main thread; never fails.
class WorkflowTracker final : public QObject, public AssistantServiceDelegate {
    Q_OBJECT

public:
    static constexpr qsizetype kMinimumSteps = 2;
    static constexpr qint64 kPromotionUses = 3;
    static constexpr qsizetype kSummaryPromptCharacters = 80;

    WorkflowTracker(std::shared_ptr<WorkflowPatternStore> patternStore, std::shared_ptr<MemoryVectorStore> vectorStore,
                    QObject* parent = nullptr);

    void setPromoter(std::shared_ptr<WorkflowSkillPromoter> promoter) { m_promoter = std::move(promoter); }

    void assistantServiceDidCompleteResponse(AssistantService* service, const Conversation& conversation,
                                             const QString& userText) override;

    QCoro::Task<void> recordTurn(Conversation conversation, QString userText);

    static QList<WorkflowToolStep> extractToolSteps(const Conversation& conversation);
    static QString buildIntentSummary(const QString& userText, const QList<WorkflowToolStep>& steps);

signals:
    // After each turn's recording, whatever it came to.
    void turnRecorded();

private:
    std::shared_ptr<WorkflowPatternStore> m_patternStore;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<WorkflowSkillPromoter> m_promoter;
};
