#pragma once

#include "agent/ExecutionPlan.h"
#include "agent/runner/AutonomousLoopSnapshot.h"
#include "storage/ConversationKeyedStore.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// The resume files of the autonomous loop in the data folder's "v2":
// "AutonomousState.json" (the run's last snapshot) and "ExecutionPlan.json"
// (the plan it works through). Writes are atomic; a file that does not
// decode is logged, deleted and read as absent. Nothing throws to the
// caller; failures are logged. Main thread.
//
// One of the stores a conversation's delete walks: the saved run of a
// deleted conversation goes, with its plan.
class AutonomousStatePersistence : public ConversationKeyedStore {
public:
    explicit AutonomousStatePersistence(QString baseDirectory);

    const QString& baseDirectory() const { return m_baseDirectory; }
    QString filePath() const;
    QString planFilePath() const;

    void save(const AutonomousLoopSnapshot& snapshot);
    std::optional<AutonomousLoopSnapshot> load();
    void clear();

    void savePlan(const ExecutionPlan& plan);
    std::optional<ExecutionPlan> loadPlan();
    void clearPlan();
    // Sets the status of one step; nothing without a plan or for an index
    // outside its steps.
    void updatePlanStepStatus(qsizetype index, StepStatus status);

    // Ends a run for good: both files go, so a later run never resumes
    // over the plan of a discarded one.
    void discardRun();

    // ConversationKeyedStore
    QString keyedStoreName() const override { return QStringLiteral("The autonomous loop's saved run"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;

private:
    QString m_baseDirectory;
};
