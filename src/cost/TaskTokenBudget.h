#pragma once

#include <QString>

// Whether the token limits let a task go on.
struct TokenLimitCheck {
    enum class Kind { ok, taskLimit, monthlyLimit };

    Kind kind = Kind::ok;
    QString complexity;  // the task's class as shown ("Hard"), for the task limit
    qint64 used = 0;
    qint64 limit = 0;
};

// What a turn needs of the per-task and monthly token budget. The budget of
// the cost subsystem implements it. Main thread.
class TaskTokenBudget {
public:
    virtual ~TaskTokenBudget() = default;

    // A task is being counted (its complexity is set).
    virtual bool hasActiveTask() const = 0;
    // Classifies the request into a task complexity and counts the task's
    // tokens from 0.
    virtual void beginTask(const QString& requestText) = 0;
    // No task any more: no complexity, 0 tokens.
    virtual void endTask() = 0;
    virtual TokenLimitCheck checkLimit() = 0;
    // Adds to the task's and the month's tokens; ignores 0 or less.
    virtual void recordTokens(qint64 count) = 0;
};
