#pragma once

#include "automation/WorkflowPattern.h"

#include <qcoro/qcorotask.h>

#include <optional>

// Finds a learned workflow whose prompt resembles a new message. The
// learning pipeline that stores the patterns implements it.
class WorkflowMatcher {
public:
    struct MatchResult {
        WorkflowPattern pattern;
        double similarity = 0;
    };

    virtual ~WorkflowMatcher() = default;
    // None when no stored pattern is similar enough. Never throws.
    virtual QCoro::Task<std::optional<MatchResult>> match(QString text) = 0;
};
