#pragma once

#include "cost/MonthlyTokenLedger.h"
#include "cost/TaskComplexity.h"
#include "cost/TaskTokenBudget.h"

#include <QHash>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

// Token limits per task complexity and per calendar month. The month's
// count lives in the folder's shared MonthlyTokenLedger, so the app's
// budget and those of sub-agent runs add to one count. A limit of 0 or
// less is no limit; all start at 0. Main thread.
class TaskTokenBudgetService : public QObject, public TaskTokenBudget {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built once by the app")
    Q_PROPERTY(qint64 tokensThisTask READ tokensThisTask NOTIFY countsChanged)
    Q_PROPERTY(qint64 tokensThisMonth READ tokensThisMonth NOTIFY countsChanged)
    Q_PROPERTY(QString activeComplexity READ activeComplexityText NOTIFY countsChanged)

public:
    // `clock` judges the month when this budget is the first over the folder.
    explicit TaskTokenBudgetService(const QString& directory, MonthlyTokenLedger::Clock clock = {},
                                    QObject* parent = nullptr);

    // TaskTokenBudget
    bool hasActiveTask() const override { return m_activeComplexity.has_value(); }
    void beginTask(const QString& requestText) override;
    void endTask() override;
    TokenLimitCheck checkLimit() override;
    void recordTokens(qint64 count) override;

    // A task of a known class (the autonomous loop classifies its own).
    void beginTask(TaskComplexity complexity);

    void setTaskLimit(TaskComplexity complexity, qint64 limit) { m_taskLimits.insert(complexity, limit); }
    qint64 taskLimit(TaskComplexity complexity) const { return m_taskLimits.value(complexity); }
    void setMonthlyLimit(qint64 limit) { m_monthlyLimit = limit; }
    qint64 monthlyLimit() const { return m_monthlyLimit; }

    qint64 tokensThisTask() const { return m_tokensThisTask; }
    qint64 tokensThisMonth() const;
    std::optional<TaskComplexity> activeComplexity() const { return m_activeComplexity; }
    QString activeComplexityText() const;
    MonthlyTokenLedger& monthlyLedger() const { return *m_ledger; }

signals:
    void countsChanged();

private:
    std::shared_ptr<MonthlyTokenLedger> m_ledger;
    QHash<TaskComplexity, qint64> m_taskLimits;
    qint64 m_monthlyLimit = 0;
    qint64 m_tokensThisTask = 0;
    std::optional<TaskComplexity> m_activeComplexity;
};
