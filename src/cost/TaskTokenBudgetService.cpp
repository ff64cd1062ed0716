/*
 * Checks token use against a limit for the running task and one for the month. beginTask() picks
 * the class whose limit applies and restarts the task count, recordTokens() adds to both counts,
 * and checkLimit() compares them. The month's count lives in the shared ledger, whose signal is
 * passed on as countsChanged, so additions by other budgets on the same folder show up here too.
 */
#include "cost/TaskTokenBudgetService.h"

#include "core/Saturating.h"

TaskTokenBudgetService::TaskTokenBudgetService(const QString& directory, MonthlyTokenLedger::Clock clock,
                                               QObject* parent)
    : QObject(parent), m_ledger(MonthlyTokenLedger::forDirectory(directory, std::move(clock)))
{
    for (const TaskComplexity complexity : allTaskComplexities())
        m_taskLimits.insert(complexity, 0);
    connect(m_ledger.get(), &MonthlyTokenLedger::tokensChanged, this, &TaskTokenBudgetService::countsChanged);
}

void TaskTokenBudgetService::beginTask(const QString& requestText)
{
    beginTask(classifyTaskComplexity(requestText, false));
}

void TaskTokenBudgetService::beginTask(TaskComplexity complexity)
{
    m_activeComplexity = complexity;
    m_tokensThisTask = 0;
    emit countsChanged();
}

void TaskTokenBudgetService::endTask()
{
    m_activeComplexity.reset();
    m_tokensThisTask = 0;
    emit countsChanged();
}

TokenLimitCheck TaskTokenBudgetService::checkLimit()
{
    // Read first, so that a new month is rolled over even when the task limit decides the result.
    const qint64 month = m_ledger->tokensThisMonth();
    if (m_activeComplexity) {
        const qint64 limit = m_taskLimits.value(*m_activeComplexity);
        // Reaching the limit already counts: 1000 of 1000 tokens stops the task. The task limit is
        // reported ahead of the monthly one when both are reached.
        if (limit > 0 && m_tokensThisTask >= limit)
            return {TokenLimitCheck::Kind::taskLimit, displayName(*m_activeComplexity), m_tokensThisTask, limit};
    }
    if (m_monthlyLimit > 0 && month >= m_monthlyLimit)
        return {TokenLimitCheck::Kind::monthlyLimit, QString(), month, m_monthlyLimit};
    return {};
}

void TaskTokenBudgetService::recordTokens(qint64 count)
{
    if (count <= 0)
        return;
    // The task count must be updated before the ledger signals, or listeners would read the old
    // value.
    m_tokensThisTask = saturatingSum(m_tokensThisTask, count);
    m_ledger->add(count);  // signals the change
}

qint64 TaskTokenBudgetService::tokensThisMonth() const
{
    return m_ledger->tokensThisMonth();
}

QString TaskTokenBudgetService::activeComplexityText() const
{
    return m_activeComplexity ? displayName(*m_activeComplexity) : QString();
}
