#pragma once

#include <QString>

// What a self-critique judged: the kind of work rated and the verdict. The
// critique service that produces them comes with planning and verification.
enum class CritiqueKind {
    singleTurn,
    autonomousTask,
    autonomousReview,
};

struct CritiqueResult {
    double score = 0;  // 0 to 10
    bool passed = false;
    QString reason;
    QString suggestedImprovement;
    CritiqueKind kind = CritiqueKind::singleTurn;
    // The rater's answer could not be read: the score is a stand-in, no
    // verdict, and nothing to ask the person about.
    bool unavailable = false;

    bool operator==(const CritiqueResult&) const = default;
};

// The person's answer to "continue refining?" after a failed critique.
enum class ContinueDecision {
    refine,
    stop,
};
