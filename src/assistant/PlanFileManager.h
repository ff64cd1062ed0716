#pragma once

#include "assistant/SystemPromptSources.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <array>
#include <optional>

class EditSnapshotStore;

// The working plan of a multi-step task: kept in memory as a PlanState and
// mirrored as Markdown in the workspace ("/root/Workspace/.tovimble/plan.md")
// after every change. The autonomous loop writes and updates it, the plan
// tools let the model read it and record progress, every system prompt
// carries it as a reminder and every turn files it in the edit history.
// The workspace's plan-file manager implements it. Main thread.
class PlanFileManager : public QObject, public PlanReminderSource {
    Q_OBJECT

public:
    enum class SubtaskStatus { pending, inProgress, completed, failed, skipped };

    struct Subtask {
        qint64 id = 0;  // the "(N)" of plan.md; 1-based when written by writePlan
        QString label;
        SubtaskStatus status = SubtaskStatus::pending;
        std::optional<QDateTime> completedAt;
        std::optional<QString> note;

        bool operator==(const Subtask&) const = default;
    };

    struct DecisionEntry {
        QUuid id;  // new for every entry, parsed ones too
        QDateTime timestamp;
        QString decision;
        QString rationale;

        bool operator==(const DecisionEntry&) const = default;
    };

    struct PlanState {
        QString goal;
        QList<Subtask> subtasks;
        QStringList constraints;
        QStringList openQuestions;
        QList<DecisionEntry> decisions;  // oldest first
        QDateTime createdAt;
        QDateTime updatedAt;

        bool operator==(const PlanState&) const = default;

        // Blank goal and no subtasks: treated like no plan.
        bool isEmpty() const;
    };

    static constexpr char kPlanPath[] = "/root/Workspace/.tovimble/plan.md";

    using QObject::QObject;

    // The plan last written or read back; nothing when there is none.
    virtual std::optional<PlanState> plan() const = 0;
    // Replaces the whole plan (one pending subtask per label, numbered from
    // 1, no decisions) and writes plan.md. Write failures are logged, not
    // reported: the plan stays in memory and the next change writes it again.
    virtual QCoro::Task<void> writePlan(QString goal, QStringList subtasks, QStringList constraints = {},
                                        QStringList openQuestions = {}) = 0;
    // Sets a subtask's status (completed stamps its completion time) and,
    // when `note` is not empty, its note. False, changing nothing, when
    // there is no plan or no subtask with that id.
    virtual QCoro::Task<bool> updateSubtask(qint64 id, SubtaskStatus status,
                                            std::optional<QString> note = std::nullopt) = 0;
    // Appends a decision; false, storing nothing, when there is no plan.
    virtual QCoro::Task<bool> logDecision(QString decision, QString rationale) = 0;
    // Drops the plan and removes plan.md; a failed removal is ignored.
    virtual QCoro::Task<void> clear() = 0;
    // Reads plan.md back; when it parses, it becomes the plan. Without the
    // workspace, after a failed read or for text that does not parse, the
    // plan stays as it was. Never throws.
    virtual QCoro::Task<void> reloadFromWorkspace() = 0;

    // A plan exists and is not empty.
    virtual bool hasActivePlan() const = 0;
    // Files the current plan.md text in the edit history ("plan_snapshot");
    // does nothing without an active plan. Never throws.
    virtual void recordPlanSnapshot(EditSnapshotStore& store, const QString& conversationID,
                                    const std::optional<QString>& branch) = 0;

    // plan.md's layout: "# Goal", "# Subtasks", "# Constraints", "# Open
    // questions", "# Decisions log", lines joined by "\n", no final newline.
    static QString renderMarkdown(const PlanState& plan);
    // Nothing for blank text or text with neither a goal nor a subtask.
    static std::optional<PlanState> parse(const QString& text);
    // "[x] (3) Label  (completed: <date>)  — note", without the leading "- ".
    static std::optional<Subtask> parseSubtaskLine(const QString& line);
    // "[<date>] decision — rationale", without the leading "- ".
    static std::optional<DecisionEntry> parseDecisionLine(const QString& line);
    // Lenient: "running", "done", "error", "skip", … ; anything else pending.
    static SubtaskStatus parseStatus(const QString& text);

signals:
    // After every change of plan().
    void planChanged();
};

// The raw values: "pending", "in_progress", "completed", "failed", "skipped".
QString toString(PlanFileManager::SubtaskStatus status);
std::optional<PlanFileManager::SubtaskStatus> subtaskStatusFromString(QStringView text);
const std::array<PlanFileManager::SubtaskStatus, 5>& allSubtaskStatuses();
