#pragma once

#include "automation/WorkflowPattern.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class MemoryVectorStore;
class WorkflowPatternStore;

// Finds a learned workflow whose prompt resembles a new message: the
// message's vector against the patterns' entries (source type "workflow")
// in the memory vector store, each candidate confirmed by loading its
// pattern. Main thread.
class WorkflowMatcher {
public:
    static constexpr double kSimilarityThreshold = 0.75;
    // Shorter messages are never matched (and never embedded).
    static constexpr qsizetype kMinimumWords = 4;
    static constexpr int kCandidates = 5;

    struct MatchResult {
        WorkflowPattern pattern;  // as stored
        double similarity = 0;
    };

    // Without a vector store nothing ever matches.
    WorkflowMatcher(std::shared_ptr<WorkflowPatternStore> patternStore, std::shared_ptr<MemoryVectorStore> vectorStore,
                    double similarityThreshold = kSimilarityThreshold);

    // The best stored pattern at or above the threshold; nothing otherwise.
    // Never throws.
    QCoro::Task<std::optional<MatchResult>> findMatch(QString text);

private:
    std::shared_ptr<WorkflowPatternStore> m_patternStore;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    double m_similarityThreshold;
};
