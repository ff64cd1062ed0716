#pragma once

#include "assistant/PlanFileManager.h"
#include "core/OneShotContinuation.h"

#include <memory>

class LinuxBridge;

// Where plan.md is kept: the workspace guest, reached through the Linux
// bridge. Each operation throws on failure.
class PlanFileStorage {
public:
    virtual ~PlanFileStorage() = default;

    virtual QCoro::Task<QString> readFile(QString path) = 0;
    // Creates the parent folders.
    virtual QCoro::Task<void> writeFile(QString path, QString text) = 0;
    virtual QCoro::Task<void> deleteItem(QString path) = 0;

    // The guest's files through `bridge`, held weakly: a bridge that is gone
    // fails every operation.
    static std::shared_ptr<PlanFileStorage> overBridge(LinuxBridge* bridge);
};

// The plan file manager of the app. Without storage the plan lives in
// memory only. Changes are applied to the plan at once and written to the
// workspace one at a time, in order; a change made while a write is under
// way is written after it, whole, so plan.md always ends as the last change
// left it. Main thread.
class WorkspacePlanFileManager : public PlanFileManager {
    Q_OBJECT

public:
    explicit WorkspacePlanFileManager(QString planPath = QString::fromLatin1(kPlanPath), QObject* parent = nullptr);
    ~WorkspacePlanFileManager() override;

    void setLinuxBridge(LinuxBridge* bridge);
    void setStorage(std::shared_ptr<PlanFileStorage> storage);
    const QString& planPath() const { return m_planPath; }

    std::optional<PlanState> plan() const override { return m_plan; }
    QCoro::Task<void> writePlan(QString goal, QStringList subtasks, QStringList constraints = {},
                                QStringList openQuestions = {}) override;
    QCoro::Task<bool> updateSubtask(qint64 id, SubtaskStatus status, std::optional<QString> note = std::nullopt) override;
    QCoro::Task<bool> logDecision(QString decision, QString rationale) override;
    QCoro::Task<void> clear() override;
    QCoro::Task<void> reloadFromWorkspace() override;

    bool hasActivePlan() const override;
    std::optional<QString> planMarkdown() const override;
    void recordPlanSnapshot(EditSnapshotStore& store, const QString& conversationID,
                            const std::optional<QString>& branch) override;

private:
    void setPlan(std::optional<PlanState> plan);
    // Brings plan.md to the current plan (or removes it without one) and
    // returns once a write of this change or a later one has ended.
    QCoro::Task<void> persist();
    QCoro::Task<void> drain();
    QCoro::Task<void> waitUntilWritten(quint64 change);
    // Resumes the callers whose change is written.
    void releaseWaiters();

    struct Waiter {
        quint64 change = 0;
        std::shared_ptr<OneShotContinuation<bool>> written;
    };

    QString m_planPath;
    std::optional<PlanState> m_plan;
    std::shared_ptr<PlanFileStorage> m_storage;
    quint64 m_changesRequested = 0;
    quint64 m_changesWritten = 0;
    bool m_draining = false;
    QList<Waiter> m_waiters;
};
