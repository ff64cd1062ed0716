/*
 * Keeps the current plan in memory and mirrors it to a file in the workspace guest. A change
 * replaces the plan and signals it at once, then persist() takes a number for the change and
 * either drains the pending changes itself or waits for the drain already running. The drain
 * writes the whole plan as Markdown, or deletes the file when there is no plan, until the written
 * number reaches the requested one. Storage failures are logged or dropped, so callers are
 * released when a write has ended, not when it has succeeded.
 */
#include "agent/WorkspacePlanFileManager.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "assistant/EditSnapshotStore.h"

#include <QPointer>


using namespace Qt::StringLiterals;

namespace {

// Longer plan texts are filed without their content.

class BridgePlanFileStorage : public PlanFileStorage {
public:
    explicit BridgePlanFileStorage(LinuxBridge* bridge) : m_bridge(bridge) {}

    QCoro::Task<QString> readFile(QString path) override
    {
        QCoro::Task<QString> reading = bridge().readFile(std::move(path));
        co_return co_await reading;
    }
    QCoro::Task<void> writeFile(QString path, QString text) override
    {
        QCoro::Task<void> writing = bridge().writeFile(std::move(path), std::move(text));
        co_await writing;
    }
    QCoro::Task<void> deleteItem(QString path) override
    {
        QCoro::Task<void> deleting = bridge().deleteItem(std::move(path));
        co_await deleting;
    }

private:
    // Fetched anew for each operation, because the bridge can be destroyed between two calls. The
    // throw happens inside the calling coroutine, so it reaches whoever awaits that operation,
    // like a failed transfer.
    LinuxBridge& bridge() const
    {
        if (!m_bridge)
            throw LinuxBridgeError(LinuxBridgeError::Code::vmNotReady, u"the workspace is gone"_s);
        return *m_bridge;
    }

    QPointer<LinuxBridge> m_bridge;
};

} // namespace

std::shared_ptr<PlanFileStorage> PlanFileStorage::overBridge(LinuxBridge* bridge)
{
    return std::make_shared<BridgePlanFileStorage>(bridge);
}

WorkspacePlanFileManager::WorkspacePlanFileManager(QString planPath, QObject* parent)
    : PlanFileManager(parent), m_planPath(std::move(planPath))
{
}

WorkspacePlanFileManager::~WorkspacePlanFileManager() = default;

// A null bridge removes the storage, after which changes stay in memory and persist() returns
// without counting them.
void WorkspacePlanFileManager::setLinuxBridge(LinuxBridge* bridge)
{
    setStorage(bridge ? PlanFileStorage::overBridge(bridge) : nullptr);
}

// Replacing the storage writes nothing by itself. A write under way finishes on the old storage,
// because drain() holds its own reference to it; the next pass picks up the new one.
void WorkspacePlanFileManager::setStorage(std::shared_ptr<PlanFileStorage> storage)
{
    m_storage = std::move(storage);
}

// Changes memory and tells listeners, but does not write. The editing methods call persist()
// afterwards, while reloadFromWorkspace() leaves it out, as its plan has just come from the file.
void WorkspacePlanFileManager::setPlan(std::optional<PlanState> plan)
{
    m_plan = std::move(plan);
    emit planChanged();
}

// Replaces whatever plan there was. Subtask ids count from 1 in list order, so {"build", "test"}
// become 1 and 2; callers that count from 0 must add 1 before they call updateSubtask().
QCoro::Task<void> WorkspacePlanFileManager::writePlan(QString goal, QStringList subtasks, QStringList constraints,
                                                      QStringList openQuestions)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    PlanState plan;
    plan.goal = std::move(goal);
    for (qsizetype i = 0; i < subtasks.size(); ++i)
        plan.subtasks.append(Subtask{qint64(i) + 1, subtasks.at(i), SubtaskStatus::pending, std::nullopt, std::nullopt});
    plan.constraints = std::move(constraints);
    plan.openQuestions = std::move(openQuestions);
    plan.createdAt = plan.updatedAt = now;
    setPlan(std::move(plan));
    co_await persist();
}

// False means that there is no plan or no subtask with this id, and then nothing changes. True
// means that the plan in memory was changed and its write has ended, even if that write failed.
QCoro::Task<bool> WorkspacePlanFileManager::updateSubtask(qint64 id, SubtaskStatus status, std::optional<QString> note)
{
    if (!m_plan)
        co_return false;
    // The edit is made on a copy and put in place by setPlan(), so listeners see the finished
    // change and a failed lookup leaves the plan untouched.
    PlanState plan = *m_plan;
    const auto subtask =
        std::find_if(plan.subtasks.begin(), plan.subtasks.end(), [id](const Subtask& each) { return each.id == id; });
    if (subtask == plan.subtasks.end())
        co_return false;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    subtask->status = status;
    if (status == SubtaskStatus::completed)
        subtask->completedAt = now;
    // An absent or empty note keeps the earlier one, so a plain status change does not erase it.
    if (note && !note->isEmpty())
        subtask->note = std::move(note);
    plan.updatedAt = now;
    setPlan(std::move(plan));
    co_await persist();
    co_return true;
}

QCoro::Task<bool> WorkspacePlanFileManager::logDecision(QString decision, QString rationale)
{
    if (!m_plan)
        co_return false;
    PlanState plan = *m_plan;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    plan.decisions.append(DecisionEntry{QUuid::createUuid(), now, std::move(decision), std::move(rationale)});
    plan.updatedAt = now;
    setPlan(std::move(plan));
    co_await persist();
    co_return true;
}

// With no plan set, drain() has no text to write and deletes the file instead.
QCoro::Task<void> WorkspacePlanFileManager::clear()
{
    setPlan(std::nullopt);
    co_await persist();
}

// Replaces the plan in memory with the one in the file. A read that fails or a text that does not
// parse leaves the plan in memory as it was.
QCoro::Task<void> WorkspacePlanFileManager::reloadFromWorkspace()
{
    const QPointer<WorkspacePlanFileManager> self(this);
    // A change still on its way to the file would be read back as older.
    if (m_draining)
        co_await waitUntilWritten(m_changesRequested);
    if (!self || !m_storage)
        co_return;
    // A reference of its own keeps the storage alive during the read, even if setStorage()
    // replaces it meanwhile.
    const std::shared_ptr<PlanFileStorage> storage = m_storage;
    QString text;
    try {
        QCoro::Task<QString> reading = storage->readFile(m_planPath);
        text = co_await reading;
    } catch (const std::exception&) {
        co_return;
    }
    if (!self)
        co_return;
    if (std::optional<PlanState> plan = parse(text))
        setPlan(std::move(plan));
}

// A plan that exists but is empty does not count as active, so planMarkdown() gives nothing for it
// and no snapshot is recorded.
bool WorkspacePlanFileManager::hasActivePlan() const
{
    return m_plan && !m_plan->isEmpty();
}

std::optional<QString> WorkspacePlanFileManager::planMarkdown() const
{
    if (!hasActivePlan())
        return std::nullopt;
    return renderMarkdown(*m_plan);
}

// Records the plan as it stands now; without an active plan nothing is recorded. A failure is
// logged and not passed on, so the caller's work does not depend on the snapshot.
void WorkspacePlanFileManager::recordPlanSnapshot(EditSnapshotStore& store, const QString& conversationID,
                                                  const std::optional<QString>& branch)
{
    const std::optional<QString> markdown = planMarkdown();
    if (!markdown)
        return;
    try {
        EditSnapshot snapshot;
        snapshot.id = uuidText(QUuid::createUuid());
        snapshot.filePath = m_planPath;
        snapshot.operation = u"write"_s;
        snapshot.toolName = u"plan_file"_s;
        snapshot.appID = u"agent_planning"_s;
        snapshot.contentAfter = *markdown;
        snapshot.metadata = uR"({"kind":"plan_snapshot"})"_s;
        snapshot.timestamp = QDateTime::currentDateTimeUtc();
        snapshot.conversationID = conversationID;
        snapshot.branch = branch;
        // Off this thread: the plan is one more text agent.db may wait on.
        runDetached(store.recordQueued(std::move(snapshot)), lcAssistant, u"PlanFileManager: plan snapshot"_s);
    } catch (const std::exception& error) {
        qCWarning(lcAssistant, "PlanFileManager: failed to record plan snapshot: %s", error.what());
    }
}

// The first caller drains; later ones wait for their number. With both counters at 4, a change
// becomes 5 and starts a drain. A change made during that write becomes 6 and waits until the
// written counter reaches 6.
QCoro::Task<void> WorkspacePlanFileManager::persist()
{
    if (!m_storage)
        co_return;
    const quint64 change = ++m_changesRequested;
    if (!m_draining) {
        co_await drain();
        co_return;
    }
    co_await waitUntilWritten(change);
}

// The counter is checked first, since a change that is already written might see no further
// release to wake it.
QCoro::Task<void> WorkspacePlanFileManager::waitUntilWritten(quint64 change)
{
    if (m_changesWritten >= change)
        co_return;
    auto written = std::make_shared<OneShotContinuation<bool>>();
    m_waiters.append(Waiter{change, written});
    co_await written->answer();
}

void WorkspacePlanFileManager::releaseWaiters()
{
    // Ready waiters are moved out of the member list before the first is resumed. A resumed caller
    // may add a new waiter, which would invalidate an iterator into m_waiters, or may even destroy
    // this object; the local list survives both.
    QList<Waiter> ready;
    for (auto waiter = m_waiters.begin(); waiter != m_waiters.end();) {
        if (waiter->change <= m_changesWritten) {
            ready.append(std::move(*waiter));
            waiter = m_waiters.erase(waiter);
        } else {
            ++waiter;
        }
    }
    for (const Waiter& waiter : ready)
        waiter.written->resume(true);
}

QCoro::Task<void> WorkspacePlanFileManager::drain()
{
    const QPointer<WorkspacePlanFileManager> self(this);
    m_draining = true;
    while (m_changesWritten < m_changesRequested && m_storage) {
        // Taken before the write starts. If changes 6 and 7 arrive while 5 is being written, the
        // pass ends with 5 written, and the next one writes the latest plan once with target 7.
        const quint64 target = m_changesRequested;
        const std::shared_ptr<PlanFileStorage> storage = m_storage;
        const QString path = m_planPath;
        // Rendered before the first suspension, so one write holds one state of the plan even if
        // the plan changes meanwhile.
        const std::optional<QString> text = m_plan ? std::optional(renderMarkdown(*m_plan)) : std::nullopt;
        try {
            if (text) {
                QCoro::Task<void> writing = storage->writeFile(path, *text);
                co_await writing;
            } else {
                QCoro::Task<void> deleting = storage->deleteItem(path);
                co_await deleting;
            }
        } catch (const std::exception& error) {
            // The plan stays in memory; the next change writes it whole.
            if (text)
                qCCritical(lcAssistant, "PlanFileManager: failed to persist plan: %s", error.what());
        }
        if (!self)
            co_return;
        // Set after a failed write too. Otherwise the loop would retry the same change without end
        // and its waiters would stay suspended.
        m_changesWritten = target;
        // Waiters run on at once and may change the plan again: the loop
        // then writes that change too.
        releaseWaiters();
        if (!self)
            co_return;
    }
    // The loop also ends when the storage is taken away. The remaining changes then count as
    // written, so that their waiters are released.
    m_changesWritten = m_changesRequested;
    // Cleared before the last release: a resumed caller that changes the plan must find no drain
    // running and start its own.
    m_draining = false;
    releaseWaiters();
}
