/*
 * Works through a list of tasks one at a time, handing each to a step function and mirroring its
 * progress onto the goal with the same ID. Pausing and cancelling only set flags while a run is
 * going, and the run acts on them between tasks. A critique that fails suspends the run until an
 * answer or a cancel arrives as a signal. A pause or a completion hands a JSON snapshot to the
 * writer. The row methods turn the same tasks and goals into lists for display.
 */
#include "automation/AutonomousRunLoop.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"

#include <QJsonArray>
#include <QSet>

#include <qcoro/qcorosignal.h>

using namespace Qt::StringLiterals;

namespace {

QString taskStatusName(AutonomousRunLoop::AgentTask::Status status)
{
    using S = AutonomousRunLoop::AgentTask::Status;
    switch (status) {
    case S::pending: return u"pending"_s;
    case S::inProgress: return u"inProgress"_s;
    case S::completed: return u"completed"_s;
    case S::failed: return u"failed"_s;
    case S::skipped: return u"skipped"_s;
    }
    // Reached only by a value outside the enum, since each case returns above.
    return u"pending"_s;
}

QString goalStatusName(RunGoalTree::Goal::Status status)
{
    using S = RunGoalTree::Goal::Status;
    switch (status) {
    case S::pending: return u"pending"_s;
    case S::inProgress: return u"inProgress"_s;
    case S::completed: return u"completed"_s;
    case S::failed: return u"failed"_s;
    case S::abandoned: return u"abandoned"_s;
    }
    return u"pending"_s;
}

// Absent text becomes JSON null, which keeps it apart from a text that is present but empty.
QJsonValue optionalText(const std::optional<QString>& text)
{
    return text ? QJsonValue(*text) : QJsonValue();
}

} // namespace

// Lists the goal itself first, then its parents up to the root. An unknown ID ends the walk, and
// the size check ends it when parents form a loop: two goals that name each other as parent give
// three entries, then it stops.
QList<RunGoalTree::Goal> RunGoalTree::ancestors(const std::optional<QString>& id) const
{
    QList<Goal> chain;
    std::optional<QString> next = id;
    while (next && goals.contains(*next) && chain.size() <= goals.size()) {
        const Goal& goal = goals[*next];
        chain.append(goal);
        next = goal.parentID;
    }
    return chain;
}

AutonomousRunLoop::AutonomousRunLoop(TaskStep step, SnapshotWriter writeSnapshot, QObject* parent)
    : QObject(parent), m_step(std::move(step)), m_writeSnapshot(std::move(writeSnapshot))
{
}

// A suspended run() holds its own copy of this flag, so on waking it can tell that the object is
// gone without touching a member.
AutonomousRunLoop::~AutonomousRunLoop()
{
    *m_alive = false;
}

// Replaces both tasks and goals before either signal goes out, so a listener does not see new
// tasks beside old goals.
void AutonomousRunLoop::setPlan(QList<AgentTask> tasks, RunGoalTree goals)
{
    m_tasks = std::move(tasks);
    m_goals = std::move(goals);
    m_currentTaskIndex = 0;
    emit tasksChanged();
    emit goalsChanged();
}

QString AutonomousRunLoop::stateName() const
{
    switch (m_state) {
    case State::idle: return u"idle"_s;
    case State::planning: return u"planning"_s;
    case State::executing: return u"executing"_s;
    case State::reviewing: return u"reviewing"_s;
    case State::awaitingContinueApproval: return u"awaitingContinueApproval"_s;
    case State::awaitingBudgetApproval: return u"awaitingBudgetApproval"_s;
    case State::paused: return u"paused"_s;
    case State::completed: return u"completed"_s;
    case State::failed: return u"failed"_s;
    }
    return u"idle"_s;
}

void AutonomousRunLoop::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

int AutonomousRunLoop::totalErrors() const
{
    int total = 0;
    for (const AgentTask& task : m_tasks)
        total += task.errorCount;
    return total;
}

// A task is tied to its goal by ID alone, and a task without a goal changes nothing here. Each
// start adds an attempt and moves the cursor, so a task refined twice leaves three attempts on its
// goal. An ending status leaves the cursor where it is.
void AutonomousRunLoop::setGoalStatus(const QString& taskID, RunGoalTree::Goal::Status status)
{
    auto goal = m_goals.goals.find(taskID);
    if (goal == m_goals.goals.end())
        return;
    goal->status = status;
    if (status == RunGoalTree::Goal::Status::inProgress) {
        goal->attempts.append(RunGoalTree::Attempt{});
        m_goals.cursorID = taskID;
    }
    emit goalsChanged();
}

// The request is cleared so that the next run does not stop at once, and the state is set before
// the snapshot is written because the snapshot records it.
void AutonomousRunLoop::stopPaused()
{
    m_pauseRequested = false;
    m_state = State::paused;
    emit stateChanged();
    persistSnapshot();
}

// Starts at the current index, so a resumed run goes on where the paused one stopped. A second
// call during a run, or a call without a step function, returns at once.
QCoro::Task<> AutonomousRunLoop::run()
{
    if (m_running || !m_step)
        co_return;
    m_running = true;
    // Clears a cancel left from an earlier run, which would otherwise end this one before its
    // first task.
    m_cancelled = false;
    const std::shared_ptr<bool> alive = m_alive;
    while (m_currentTaskIndex < m_tasks.size()) {
        // The safe point: no task is under way.
        if (m_cancelled) {
            m_running = false;
            setState(State::idle);
            co_return;
        }
        if (m_pauseRequested) {
            // Cleared before the pause is announced, because resume() does nothing while a run is
            // marked as going.
            m_running = false;
            stopPaused();
            co_return;
        }
        const int index = m_currentTaskIndex;
        AgentTask& task = m_tasks[index];
        if (task.status == AgentTask::Status::completed || task.status == AgentTask::Status::skipped) {
            ++m_currentTaskIndex;
            emit tasksChanged();
            continue;
        }
        task.status = AgentTask::Status::inProgress;
        ++task.attempts;
        setGoalStatus(task.id, RunGoalTree::Goal::Status::inProgress);
        // Set directly rather than through setState, so stateChanged goes out for each task even
        // when the state was executing already.
        m_state = State::executing;
        emit stateChanged();
        emit tasksChanged();

        QCoro::Task<TaskOutcome> stepping = m_step(task);
        const TaskOutcome outcome = co_await stepping;
        // The object may have been destroyed during the step, so this must come before any use of
        // a member.
        if (!*alive)
            co_return;

        // Looked up again after the wait, because the list's storage may have changed meanwhile
        // and the earlier reference with it.
        AgentTask& done = m_tasks[index];
        done.errorCount += outcome.errors;
        done.result = outcome.result;
        // The errors are added to the goal as well, but totalErrors() sums the tasks alone, so
        // they count once towards the limit.
        if (auto goal = m_goals.goals.find(done.id); goal != m_goals.goals.end()) {
            goal->errorCount += outcome.errors;
            goal->result = outcome.result;
        }
        bool refine = false;
        if (outcome.critique) {
            ++done.critiqueIterations;
            done.lastCritique = outcome.critique;
            if (!outcome.critique->passed && !m_cancelled) {
                // Stored before the state changes, because pendingCritique() needs both and a
                // listener may call it on stateChanged.
                m_pendingCritique = outcome.critique;
                setState(State::awaitingContinueApproval);
                emit tasksChanged();
                const ContinueDecision decision = co_await qCoro(this, &AutonomousRunLoop::continueDecided);
                if (!*alive)
                    co_return;
                // An answer has cleared this already, but a cancel has not.
                m_pendingCritique.reset();
                // A cancel wins over a wish to refine, so no further round starts.
                refine = decision == ContinueDecision::refine && !m_cancelled;
            }
        }
        AgentTask& settled = m_tasks[index];
        // Refining leaves the index alone, and the loop takes the same task again with one more
        // attempt. Otherwise the step's own success decides the status, even when the critique
        // failed, and the index moves on.
        if (refine) {
            settled.status = AgentTask::Status::pending;
        } else {
            settled.status = outcome.succeeded ? AgentTask::Status::completed : AgentTask::Status::failed;
            setGoalStatus(settled.id, outcome.succeeded ? RunGoalTree::Goal::Status::completed
                                                        : RunGoalTree::Goal::Status::failed);
            ++m_currentTaskIndex;
        }
        emit tasksChanged();
        // Checked after each round, a refining one included. If the last task reaches the limit,
        // the run ends paused rather than completed, and a resume then finds no task left and
        // completes it.
        if (totalErrors() >= errorLimit) {
            m_running = false;
            stopPaused();
            co_return;
        }
    }
    m_running = false;
    // A cancel during the last task gets no further safe point in the loop, so it is handled here.
    // A cancelled run writes no snapshot.
    if (m_cancelled) {
        setState(State::idle);
        co_return;
    }
    setState(State::completed);
    persistSnapshot();
}

// While a run is going this only leaves a request, and a run that waits for an answer to a
// critique keeps waiting for it. Without a run the pause takes effect at once.
void AutonomousRunLoop::pause()
{
    if (m_state == State::paused || m_state == State::completed || m_state == State::idle)
        return;
    if (m_running) {
        // Takes effect at the next safe point, between two tasks.
        m_pauseRequested = true;
        // The state itself is still the old one; the signal lets listeners look again now that a
        // pause is pending.
        emit stateChanged();
        return;
    }
    stopPaused();
}

void AutonomousRunLoop::resume()
{
    if (m_state != State::paused || m_running)
        return;
    m_pauseRequested = false;
    runDetached(run(), lcAutonomous, u"AutonomousRunLoop: resuming a paused run"_s);
}

// A step under way is not interrupted: the flag is seen once it returns. A run waiting on a
// critique is woken with a stop, settles its task and then goes idle.
void AutonomousRunLoop::cancel()
{
    m_cancelled = true;
    m_pauseRequested = false;
    if (m_state == State::awaitingContinueApproval)
        emit continueDecided(ContinueDecision::stop);
    else if (!m_running)
        setState(State::idle);
}

void AutonomousRunLoop::answerContinuePrompt(const QString& decision)
{
    if (m_state != State::awaitingContinueApproval || !m_pendingCritique)
        return;
    // Taken before resuming, so a second press finds nothing to answer.
    m_pendingCritique.reset();
    // Set before the signal, which may resume run() inside the emit; set afterwards, it could
    // overwrite a state the run had reached by then.
    setState(State::executing);
    // Only the exact word "refine" asks for another round, and anything else accepts the result as
    // it is.
    emit continueDecided(decision == u"refine" ? ContinueDecision::refine : ContinueDecision::stop);
}

// Keeps the number of critique rounds but not the critique itself, and leaves out the attempts of
// the goals.
QJsonObject AutonomousRunLoop::snapshot() const
{
    QJsonArray tasks;
    for (const AgentTask& task : m_tasks) {
        tasks.append(QJsonObject{
            {u"id"_s, task.id},
            {u"description"_s, task.description},
            {u"status"_s, taskStatusName(task.status)},
            {u"result"_s, optionalText(task.result)},
            {u"errorCount"_s, task.errorCount},
            {u"attempts"_s, task.attempts},
            {u"critiqueIterations"_s, task.critiqueIterations},
        });
    }
    QJsonArray goals;
    for (const RunGoalTree::Goal& goal : m_goals.goals) {
        goals.append(QJsonObject{
            {u"id"_s, goal.id},
            {u"description"_s, goal.description},
            {u"status"_s, goalStatusName(goal.status)},
            {u"parentID"_s, optionalText(goal.parentID)},
            {u"childIDs"_s, QJsonArray::fromStringList(goal.childIDs)},
            {u"errorCount"_s, goal.errorCount},
            {u"result"_s, optionalText(goal.result)},
        });
    }
    return {
        {u"state"_s, stateName()},
        {u"paused"_s, m_state == State::paused},
        {u"currentTaskIndex"_s, m_currentTaskIndex},
        {u"errorCount"_s, totalErrors()},
        {u"tasks"_s, tasks},
        {u"goals"_s, goals},
        {u"rootID"_s, optionalText(m_goals.rootID)},
        {u"cursorID"_s, optionalText(m_goals.cursorID)},
    };
}

void AutonomousRunLoop::persistSnapshot()
{
    if (m_writeSnapshot)
        m_writeSnapshot(snapshot());
}

QVariantList AutonomousRunLoop::taskRows() const
{
    QVariantList rows;
    for (const AgentTask& task : m_tasks)
        rows.append(QVariantMap{{u"id"_s, task.id},
                                {u"description"_s, task.description},
                                {u"status"_s, taskStatusName(task.status)}});
    return rows;
}

// Guards the lookups of the root, which need its ID to be set and to be among the goals.
bool AutonomousRunLoop::hasGoalTree() const
{
    return m_goals.rootID && m_goals.goals.contains(*m_goals.rootID);
}

QString AutonomousRunLoop::rootGoalDescription() const
{
    return hasGoalTree() ? m_goals.goals[*m_goals.rootID].description : QString();
}

// Lists the goals depth first, without the root, whose children have depth 0. A root with children
// A and B, where A has a child C, gives A at 0, C at 1 and B at 0.
QVariantList AutonomousRunLoop::goalRows() const
{
    QVariantList rows;
    if (!hasGoalTree())
        return rows;
    QSet<QString> onPath;
    for (const RunGoalTree::Goal& goal : m_goals.ancestors(m_goals.cursorID))
        onPath.insert(goal.id);
    // Holds each goal to one row and ends the recursion if the child links form a loop. The root
    // is entered below for the same reason.
    QSet<QString> visited;
    std::function<void(const QString&, int, int, const QString&)> visit = [&](const QString& id, int depth,
                                                                            int siblingIndex,
                                                                            const QString& parentID) {
        if (!m_goals.goals.contains(id) || visited.contains(id))
            return;
        visited.insert(id);
        const RunGoalTree::Goal& goal = m_goals.goals[id];
        QVariantMap row{
            {u"id"_s, goal.id},
            {u"description"_s, goal.description},
            {u"status"_s, goalStatusName(goal.status)},
            {u"depth"_s, depth},
            {u"parentID"_s, parentID},
            {u"hasChildren"_s, !goal.childIDs.isEmpty()},
            {u"isCursor"_s, m_goals.cursorID && *m_goals.cursorID == goal.id},
            {u"onCursorPath"_s, onPath.contains(goal.id)},
            {u"result"_s, goal.result.value_or(QString())},
            {u"errorCount"_s, goal.errorCount},
            {u"attempts"_s, int(goal.attempts.size())},
            {u"lesson"_s, goal.attempts.isEmpty() ? QString() : goal.attempts.last().lessonLearned.value_or(QString())},
            {u"critiqueText"_s, QString()},
            {u"critiquePassed"_s, false},
            {u"critiqueIterations"_s, 0},
        };
        // Critiques belong to tasks, and a goal directly under the root is matched to its task by
        // position: the second child takes the second task. This relies on both lists having the
        // same order. Deeper goals come with index -1 and keep the empty values.
        if (depth == 0 && siblingIndex >= 0 && siblingIndex < m_tasks.size()) {
            const AgentTask& task = m_tasks[siblingIndex];
            if (task.lastCritique) {
                row[u"critiqueText"_s] = QString::asprintf("%.1f/10", task.lastCritique->score);
                row[u"critiquePassed"_s] = task.lastCritique->passed;
            }
            row[u"critiqueIterations"_s] = task.critiqueIterations;
        }
        rows.append(row);
        for (const QString& child : goal.childIDs)
            visit(child, depth + 1, -1, goal.id);
    };
    const RunGoalTree::Goal& root = m_goals.goals[*m_goals.rootID];
    visited.insert(root.id);
    for (qsizetype i = 0; i < root.childIDs.size(); ++i)
        visit(root.childIDs[i], 0, int(root.childIDs.indexOf(root.childIDs[i])), root.id);
    return rows;
}

// An empty map means that no answer is awaited.
QVariantMap AutonomousRunLoop::pendingCritique() const
{
    if (m_state != State::awaitingContinueApproval || !m_pendingCritique)
        return {};
    return {{u"headline"_s, QString::asprintf("Rated %.1f/10 — continue refining?", m_pendingCritique->score)},
            {u"reason"_s, m_pendingCritique->reason},
            {u"suggestedImprovement"_s, m_pendingCritique->suggestedImprovement}};
}
