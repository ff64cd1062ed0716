#pragma once

#include "agent/SelfCritique.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The goal tree of an autonomous run: one root goal for the request and,
// as a rule, one child per task.
struct RunGoalTree {
    struct Attempt {
        std::optional<QString> lessonLearned;
        bool operator==(const Attempt&) const = default;
    };
    struct Goal {
        enum class Status { pending, inProgress, completed, failed, abandoned };
        QString id;
        QString description;
        Status status = Status::pending;
        std::optional<QString> parentID;
        QStringList childIDs;
        QList<Attempt> attempts;
        std::optional<QString> result;
        int errorCount = 0;
        bool operator==(const Goal&) const = default;
    };

    QHash<QString, Goal> goals;
    std::optional<QString> rootID;
    std::optional<QString> cursorID;

    // The goal with that id, then its parent and so on up to the root.
    QList<Goal> ancestors(const std::optional<QString>& id) const;
};

// Runs one autonomous request as a list of tasks, one after another, through
// the task step it is given. Between two tasks lies its safe point: a pause
// asked for while a task runs takes effect there, the run stops, the state
// reads paused and the snapshot is written saying so. Main thread only.
class AutonomousRunLoop : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Owned by the chat")
    Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
    Q_PROPERTY(bool pauseRequested READ isPauseRequested NOTIFY stateChanged)
    Q_PROPERTY(QVariantList tasks READ taskRows NOTIFY tasksChanged)
    Q_PROPERTY(int taskCount READ taskCount NOTIFY tasksChanged)
    Q_PROPERTY(int currentTaskIndex READ currentTaskIndex NOTIFY tasksChanged)
    Q_PROPERTY(bool hasGoalTree READ hasGoalTree NOTIFY goalsChanged)
    Q_PROPERTY(QString rootGoalDescription READ rootGoalDescription NOTIFY goalsChanged)
    Q_PROPERTY(QVariantList goalRows READ goalRows NOTIFY goalsChanged)
    Q_PROPERTY(QVariantMap pendingCritique READ pendingCritique NOTIFY stateChanged)

public:
    enum class State {
        idle,
        planning,
        executing,
        reviewing,
        awaitingContinueApproval,
        awaitingBudgetApproval,
        paused,
        completed,
        failed,
    };

    struct AgentTask {
        enum class Status { pending, inProgress, completed, failed, skipped };
        QString id;
        QString description;
        Status status = Status::pending;
        std::optional<QString> result;
        int errorCount = 0;
        int attempts = 0;
        int critiqueIterations = 0;
        std::optional<CritiqueResult> lastCritique;
        bool operator==(const AgentTask&) const = default;
    };

    // What one run of a task came to. A critique that did not pass is put
    // to the person ("continue refining?") before the loop goes on.
    struct TaskOutcome {
        bool succeeded = true;
        QString result;
        int errors = 0;
        std::optional<CritiqueResult> critique;
    };
    using TaskStep = std::function<QCoro::Task<TaskOutcome>(AgentTask)>;
    using SnapshotWriter = std::function<void(const QJsonObject&)>;

    // The loop pauses itself once a run's errors reach this.
    static constexpr int errorLimit = 10;

    explicit AutonomousRunLoop(TaskStep step, SnapshotWriter writeSnapshot = {}, QObject* parent = nullptr);
    ~AutonomousRunLoop() override;

    void setPlan(QList<AgentTask> tasks, RunGoalTree goals);

    State state() const { return m_state; }
    QString stateName() const;
    bool isPauseRequested() const { return m_pauseRequested; }
    const QList<AgentTask>& tasks() const { return m_tasks; }
    int taskCount() const { return int(m_tasks.size()); }
    int currentTaskIndex() const { return m_currentTaskIndex; }
    const RunGoalTree& goalStack() const { return m_goals; }
    bool isRunning() const { return m_running; }

    // Works through the tasks from the current one until all are done, the
    // run is paused, cancelled or fails.
    QCoro::Task<> run();

    // Asks the run to stop at its next safe point; a run that is not
    // working on a task pauses at once. Either way the snapshot is written
    // once the loop has really stopped.
    Q_INVOKABLE void pause();
    // Goes on from where a pause left the run.
    Q_INVOKABLE void resume();
    // Ends the run: no further task starts.
    Q_INVOKABLE void cancel();
    // Answers "continue refining?": "refine" runs the task again, "stop"
    // accepts it. Nothing happens unless the loop waits for the answer.
    Q_INVOKABLE void answerContinuePrompt(const QString& decision);

    // The resumable record of the run: tasks, goals, cursor, counters and
    // whether it stopped paused.
    QJsonObject snapshot() const;
    void persistSnapshot();

    // For the progress panel.
    QVariantList taskRows() const;
    bool hasGoalTree() const;
    QString rootGoalDescription() const;
    // The tree below the root, depth first: {id, description, status,
    // depth, parentID, hasChildren, isCursor, onCursorPath, result,
    // errorCount, attempts, lesson, siblingIndex, critiqueText,
    // critiquePassed, critiqueIterations}.
    QVariantList goalRows() const;
    QVariantMap pendingCritique() const;

signals:
    void stateChanged();
    void tasksChanged();
    void goalsChanged();
    void continueDecided(ContinueDecision decision);

private:
    void setState(State state);
    void stopPaused();
    void setGoalStatus(const QString& taskID, RunGoalTree::Goal::Status status);
    int totalErrors() const;

    TaskStep m_step;
    SnapshotWriter m_writeSnapshot;
    QList<AgentTask> m_tasks;
    RunGoalTree m_goals;
    int m_currentTaskIndex = 0;
    State m_state = State::idle;
    bool m_running = false;
    bool m_pauseRequested = false;
    bool m_cancelled = false;
    std::optional<CritiqueResult> m_pendingCritique;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
