/*
 * Runs a request as a list of tasks, one after another, each through chat turns, a regression
 * check, a self-critique and a completion check. Starting or restoring a run bumps a serial number
 * and makes a cancel token; coroutines compare both after suspensions, so that a stopped or
 * replaced run stops writing. Task list, goal tree, plan file and saved snapshot are kept in step
 * by task index. Questions to the user suspend the run until an answer method or stop() resumes
 * it. A paused run keeps its saved state, while a finished, failed or stopped one discards it.
 */
#include "agent/autonomous/AutonomousAgentLoop.h"

#include "assistant/PlanFileManager.h"
#include "agent/SelfCritiqueService.h"
#include "agent/TaskPlanner.h"
#include "agent/VerificationGate.h"
#include "agent/autonomous/TestFirstGate.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"
#include "assistant/AssistantService.h"
#include "providers/AssistantServiceError.h"
#include "assistant/LongRunningNotificationManager.h"
#include "conversation/Conversation.h"
#include "conversation/ConversationSummary.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/EnumNames.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/UuidText.h"
#include "cost/CostGovernorService.h"
#include "cost/TaskTokenBudget.h"
#include "memory/BacktrackLessonsStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEvent.h"
#include "storage/AgentEventStore.h"
#include "assistant/VMAgentState.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <array>

using namespace Qt::StringLiterals;

namespace {

using Task = AutonomousAgentLoop::AgentTask;
using TaskStatus = Task::Status;

// These names are written into snapshots and read back by statusFromText(), and resumePrompt()
// compares against the same words. After a rename, older snapshots would be restored with the
// renamed status as pending.
constexpr std::array<EnumName<TaskStatus>, 5> kTaskStatusNames{{
    {TaskStatus::pending, "pending"},
    {TaskStatus::inProgress, "inProgress"},
    {TaskStatus::completed, "completed"},
    {TaskStatus::failed, "failed"},
    {TaskStatus::skipped, "skipped"},
}};

// Limits the reply text kept as a task's result, which is copied on into the snapshot, the goal
// tree, the plan file and the review prompt.
constexpr int kResultLength = 200;

// Cancellation comes in two forms: the loop's own OperationCancelledError and a service error with
// the cancelled code. Both must be recognised, or a stop during a turn would be counted as a
// failed attempt and retried.
bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelledError&) {
        return true;
    } catch (const AssistantServiceError& serviceError) {
        return serviceError.code() == AssistantServiceErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

// The service error is caught before std::exception so that its own description is used and not
// the general what() text.
QString errorDescription(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AssistantServiceError& serviceError) {
        return serviceError.errorDescription();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    } catch (...) {
        return u"Unknown error"_s;
    }
}

// A failed tool result among the last `count` messages.
bool hasToolError(const Conversation& conversation, qsizetype count)
{
    // Clamped at the start of the list: with 3 messages and a count of 5 the scan begins at 0, not
    // at -2.
    const qsizetype from = std::max<qsizetype>(0, conversation.messages.size() - count);
    for (qsizetype i = from; i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages[i];
        if (message.role == MessageRole::tool && message.toolResult && message.toolResult->isError)
            return true;
    }
    return false;
}

// Searches backwards, so messages added after the reply, such as system notes or tool results, do
// not hide it. Nothing is returned when the assistant has not spoken yet.
std::optional<QString> lastAssistantText(const Conversation& conversation)
{
    for (qsizetype i = conversation.messages.size() - 1; i >= 0; --i) {
        if (conversation.messages[i].role == MessageRole::assistant)
            return conversation.messages[i].text;
    }
    return std::nullopt;
}

// Goals have no skipped status here, so a skipped task becomes an abandoned goal, as it does in
// stop(). The return after the switch covers a value outside the enum.
GoalStack::Goal::Status goalStatusFor(TaskStatus status)
{
    switch (status) {
    case TaskStatus::pending: return GoalStack::Goal::Status::pending;
    case TaskStatus::inProgress: return GoalStack::Goal::Status::inProgress;
    case TaskStatus::completed: return GoalStack::Goal::Status::completed;
    case TaskStatus::failed: return GoalStack::Goal::Status::failed;
    case TaskStatus::skipped: return GoalStack::Goal::Status::abandoned;
    }
    return GoalStack::Goal::Status::pending;
}

PlanFileManager::SubtaskStatus subtaskStatusFor(TaskStatus status)
{
    switch (status) {
    case TaskStatus::pending: return PlanFileManager::SubtaskStatus::pending;
    case TaskStatus::inProgress: return PlanFileManager::SubtaskStatus::inProgress;
    case TaskStatus::completed: return PlanFileManager::SubtaskStatus::completed;
    case TaskStatus::failed: return PlanFileManager::SubtaskStatus::failed;
    case TaskStatus::skipped: return PlanFileManager::SubtaskStatus::skipped;
    }
    return PlanFileManager::SubtaskStatus::pending;
}

// Sent by verifyTaskCompletion() as long as its session holds no result. Once there is one, the
// feedback on the failed claims takes its place.
const QString kReminderText = u"[Verification Gate] You must call verify_completion before marking this task complete.\n"
                              "\n"
                              "List the concrete checks that prove the work is done. Each claim must be one of:\n"
                              "  \u2022 {\"type\": \"fileExists\", \"path\": \"/path/to/file\"}\n"
                              "  \u2022 {\"type\": \"fileContains\", \"path\": \"/path/to/file\", \"substring\": \"expected text\"}\n"
                              "  \u2022 {\"type\": \"commandSucceeds\", \"cmd\": \"command to run\"}\n"
                              "  \u2022 {\"type\": \"urlReturns\", \"url\": \"https://...\", \"statusCode\": 200}\n"
                              "  \u2022 {\"type\": \"testPasses\", \"testName\": \"name or filter\"}\n"
                              "\n"
                              "What concrete claims can you verify right now?"_s;

} // namespace

QString AutonomousAgentLoop::conversationIDText() const
{
    return m_conversationID ? uuidText(*m_conversationID) : QString();
}

QString AutonomousAgentLoop::AgentTask::statusText(Status status)
{
    return enumText(kTaskStatusNames, status);
}

std::optional<AutonomousAgentLoop::AgentTask::Status> AutonomousAgentLoop::AgentTask::statusFromText(QStringView text)
{
    return enumFromText(kTaskStatusNames, text);
}

AutonomousAgentLoop::AutonomousAgentLoop(AssistantService& assistantService, TovimbleSettingsStore& settingsStore,
                                         std::shared_ptr<SelfCritiqueService> critiqueService,
                                         std::shared_ptr<GoalStack> goalStack, QObject* parent)
    : QObject(parent), m_service(assistantService), m_settingsStore(settingsStore),
      m_critique(std::move(critiqueService)), m_goals(goalStack ? std::move(goalStack) : std::make_shared<GoalStack>())
{
    // Three changes of the goal stack are passed on as one signal, since the rows built from the
    // tree depend on the goals, the root and the cursor alike.
    connect(m_goals.get(), &GoalStack::goalsChanged, this, &AutonomousAgentLoop::goalsChanged);
    connect(m_goals.get(), &GoalStack::rootIDChanged, this, &AutonomousAgentLoop::goalsChanged);
    connect(m_goals.get(), &GoalStack::cursorIDChanged, this, &AutonomousAgentLoop::goalsChanged);
}

// Suspended coroutines share the m_alive flag and test it before they touch a member again. It is
// cleared before the token is cancelled, so a coroutine woken by the cancel already finds it
// false.
AutonomousAgentLoop::~AutonomousAgentLoop()
{
    *m_alive = false;
    m_runCancel.cancel();
}

void AutonomousAgentLoop::setVerificationGate(VerificationGate* gate)
{
    m_verificationGate = gate;
}

void AutonomousAgentLoop::setCostGovernor(CostGovernorService* governor)
{
    m_costGovernor = governor;
}

void AutonomousAgentLoop::setLessonsStore(BacktrackLessonsStore* lessons)
{
    m_lessons = lessons;
}

// MARK: State

QString AutonomousAgentLoop::stateName() const
{
    switch (m_state.kind) {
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

// An equal state is not signalled. Code that changes other data shown with the state, such as a
// critique, therefore emits stateChanged itself.
void AutonomousAgentLoop::setState(LoopState state)
{
    if (m_state == state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

// The other fields of the state fall back to their defaults, so a task index, a critique or a
// budget scope from the previous state does not linger.
void AutonomousAgentLoop::setStateKind(State kind)
{
    setState(LoopState{kind});
}

void AutonomousAgentLoop::setTasks(QList<AgentTask> tasks)
{
    m_tasks = std::move(tasks);
    emit tasksChanged();
}

// An index outside the list is ignored, so late updates cannot reach past a list that has become
// shorter.
void AutonomousAgentLoop::setTaskStatus(int index, AgentTask::Status status)
{
    if (index < 0 || index >= m_tasks.size())
        return;
    m_tasks[index].status = status;
    emit tasksChanged();
}

void AutonomousAgentLoop::setCurrentTaskIndex(int index)
{
    m_currentTaskIndex = index;
    emit tasksChanged();
}

void AutonomousAgentLoop::setPendingBudgetPause(std::optional<BudgetPause> pause)
{
    if (m_pendingBudgetPause == pause)
        return;
    m_pendingBudgetPause = std::move(pause);
    emit pendingBudgetPauseChanged();
}

void AutonomousAgentLoop::appendSystemMessage(Conversation* conversation, const QString& text)
{
    conversation->appendMessage(AssistantMessage::make(MessageRole::system, text));
}

// A failed task does not count as settled: {completed, skipped} gives true, {completed, failed}
// gives false. An empty list gives true.
bool AutonomousAgentLoop::allTasksSettled(const QList<AgentTask>& tasks)
{
    return std::all_of(tasks.begin(), tasks.end(), [](const AgentTask& task) {
        return task.status == TaskStatus::completed || task.status == TaskStatus::skipped;
    });
}

// Ties task i to the i-th child of the root goal. This relies on the tree being built from the
// task descriptions in the same order, so the root's children must not be reordered. Without a
// root or such a child nothing is returned, and callers leave the goal tree alone.
std::optional<QUuid> AutonomousAgentLoop::goalID(int index) const
{
    const std::optional<QUuid>& rootID = m_goals->rootID();
    if (!rootID)
        return std::nullopt;
    const std::optional<GoalStack::Goal> root = m_goals->goal(*rootID);
    if (!root || index < 0 || index >= root->childIDs.size())
        return std::nullopt;
    return root->childIDs[index];
}

// MARK: Runs and stop

AutonomousAgentLoop::Run AutonomousAgentLoop::beginRun(CancelToken cancel)
{
    // A run still suspended in this loop is over: only the newest may write.
    ++m_runSerial;
    m_runCancel.cancel();
    // The run has a token of its own, derived from the caller's, because stop(), the destructor
    // and the next beginRun() cancel it through m_runCancel.
    m_runCancel = cancel.child();
    return Run{m_runSerial, m_runCancel};
}

// The serial covers stop() and a newer run, the token covers a cancel from the caller. A coroutine
// begun with serial 3 is stopped for good once the member reads 4, whatever its token says.
bool AutonomousAgentLoop::isStopped(const Run& run) const
{
    return run.serial != m_runSerial || run.cancel.isCancelled();
}

// For coroutines that report by exception. Those that return an outcome test isStopped() and
// return early instead.
void AutonomousAgentLoop::throwIfStopped(const Run& run) const
{
    if (isStopped(run))
        throw OperationCancelledError();
}

// For use inside a run. pause() and addRedirection() belong to no Run and call persistSnapshot()
// directly, which still applies the privacy rules.
void AutonomousAgentLoop::save(const Run& run)
{
    // A stopped run leaves nothing behind, not even a late snapshot.
    if (!isStopped(run))
        persistSnapshot();
}

void AutonomousAgentLoop::clearSavedRun()
{
    if (m_persistence)
        m_persistence->discardRun();
}

// Opens a question and suspends until it is answered. The slot lets the answering method find the
// question; the local reference keeps it alive after that method has emptied the slot. The slot
// pointer is not used after the suspension.
QCoro::Task<ContinueDecision> AutonomousAgentLoop::waitForDecision(std::shared_ptr<Decision>* slot)
{
    auto decision = std::make_shared<Decision>();
    *slot = decision;
    const ContinueDecision answer = co_await decision->answer();
    co_return answer;
}

// Ends the run for good, unlike pause(): open tasks become skipped, the saved run is discarded and
// the plan file is cleared. The serial moves first, so whatever the signals and calls below set
// off already sees the old run as stopped.
void AutonomousAgentLoop::stop()
{
    ++m_runSerial;
    m_runCancel.cancel();
    // Taken out of their slots now but resumed at the very end, so an answer arriving in between
    // finds no open question.
    std::shared_ptr<Decision> continueDecision = std::exchange(m_continueDecision, nullptr);
    std::shared_ptr<Decision> budgetDecision = std::exchange(m_budgetDecision, nullptr);
    m_pendingCritique.reset();
    setPendingBudgetPause(std::nullopt);
    bool changed = false;
    // Settled tasks keep their status; only pending ones and the one in progress are marked
    // skipped, together with their goals.
    for (int i = 0; i < m_tasks.size(); ++i) {
        AgentTask& task = m_tasks[i];
        if (task.status != TaskStatus::pending && task.status != TaskStatus::inProgress)
            continue;
        task.status = TaskStatus::skipped;
        changed = true;
        if (const std::optional<QUuid> goal = goalID(i))
            m_goals->setStatus(*goal, GoalStack::Goal::Status::abandoned);
    }
    if (changed)
        emit tasksChanged();
    if (const std::optional<QUuid> rootID = m_goals->rootID()) {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The tree can hold goals that belong to no task, such as the root and nested ones. Those
        // still open are closed here, so that the panel shows nothing as running.
        for (const GoalStack::Goal& listed : m_goals->subtree(*rootID)) {
            if (listed.status != GoalStack::Goal::Status::pending && listed.status != GoalStack::Goal::Status::inProgress)
                continue;
            GoalStack::Goal goal = *m_goals->goal(listed.id);
            goal.status = GoalStack::Goal::Status::abandoned;
            goal.updatedAt = now;
            m_goals->storeGoal(goal);
        }
    }
    // Assigned directly and not through setState(), so listeners are told of the stop even if the
    // state was already the default one.
    m_state = LoopState{};
    emit stateChanged();
    m_service.setActivity(VMAgentStatus::idle, QString());
    clearSavedRun();
    // stop() is no coroutine and cannot wait for the guest, so the clearing runs detached.
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile)
        runDetached(planFile->clear(), lcAutonomous, u"AutonomousAgentLoop: clearing the plan file"_s);
    // The waits learn of the stop once stop() is done; they see the run
    // ended and write nothing.
    if (continueDecision || budgetDecision) {
        // The timer defers the answers to the event loop. The lambda holds the two questions and
        // not the loop itself, so it stays valid if the loop is destroyed first.
        QTimer::singleShot(0, [continueDecision, budgetDecision] {
            if (continueDecision)
                continueDecision->resume(ContinueDecision::stop);
            if (budgetDecision)
                budgetDecision->resume(ContinueDecision::stop);
        });
    }
}

// Does not interrupt the task under way: the state is looked at before the next task starts. In
// other states, such as waiting for a budget answer, the call does nothing.
void AutonomousAgentLoop::pause()
{
    switch (m_state.kind) {
    case State::executing:
    case State::reviewing:
    case State::awaitingContinueApproval:
        setStateKind(State::paused);
        persistSnapshot();
        break;
    default:
        break;
    }
}

// Any text other than "refine" means stop. The slot is emptied before the resume, because the
// resumed coroutine may go on to another round and open a new question in the same slot. Without
// an open question the call has no effect.
void AutonomousAgentLoop::answerContinuePrompt(const QString& decision)
{
    if (std::shared_ptr<Decision> waiting = std::exchange(m_continueDecision, nullptr))
        waiting->resume(decision == u"refine" ? ContinueDecision::refine : ContinueDecision::stop);
}

// The override is acknowledged before the wait is resumed, since the resumed sendTurn() sends the
// refused turn again and needs the cap lifted by then. The refine answer stands for going on here.
void AutonomousAgentLoop::resumeAfterBudgetOverride()
{
    // Only the cap that paused this conversation is lifted, for it alone.
    if (m_conversationID && m_costGovernor && m_pendingBudgetPause)
        m_costGovernor->acknowledgeOverride(*m_conversationID, m_pendingBudgetPause->scope);
    if (std::shared_ptr<Decision> waiting = std::exchange(m_budgetDecision, nullptr))
        waiting->resume(ContinueDecision::refine);
}

// Ends the wait, not the whole run: sendTurn() then sets the paused state and saves, so the tasks
// stay resumable. stop() would discard them.
void AutonomousAgentLoop::stopAtBudgetPause()
{
    if (std::shared_ptr<Decision> waiting = std::exchange(m_budgetDecision, nullptr))
        waiting->resume(ContinueDecision::stop);
}

// Text of spaces alone is dropped. The rest is kept with the run and saved at once, and
// resumePrompt() lists it when the run is restored from its snapshot.
void AutonomousAgentLoop::addRedirection(QString message)
{
    const QString trimmed = message.trimmed();
    if (trimmed.isEmpty())
        return;
    m_userRedirections.append(trimmed);
    persistSnapshot();
}

// MARK: Snapshot

std::optional<AutonomousLoopSnapshot> AutonomousAgentLoop::makeSnapshot() const
{
    if (!m_conversationID)
        return std::nullopt;
    AutonomousLoopSnapshot snapshot;
    // The conversation's id serves as the snapshot's id too, so repeated saves for one
    // conversation carry the same id.
    snapshot.id = *m_conversationID;
    snapshot.conversationID = *m_conversationID;
    snapshot.conversationTitle = m_conversationTitle;
    snapshot.conversationPrivacy = m_conversationPrivacy;
    snapshot.originalRequest = m_originalUserRequest;
    snapshot.overallGoal = m_overallGoal;
    snapshot.redirections = m_userRedirections;
    // The status is stored as text through kTaskStatusNames, the same table that
    // resumeFromSnapshot() uses to read it back.
    for (const AgentTask& task : m_tasks) {
        snapshot.tasks.append({task.id, task.description, AgentTask::statusText(task.status), task.result,
                               task.errorCount, task.attempts});
    }
    snapshot.currentIndex = m_currentTaskIndex;
    snapshot.totalErrorsUsed = m_totalErrorsUsed;
    snapshot.createdAt = m_runStartedAt;
    snapshot.updatedAt = QDateTime::currentDateTimeUtc();
    snapshot.rootGoal = m_goals->persistedRoot();
    snapshot.cursorGoalID = m_goals->cursorID();
    return snapshot;
}

void AutonomousAgentLoop::persistSnapshot()
{
    // A private conversation's run is never written down.
    if (!m_persistence || m_conversationPrivacy != ConversationPrivacy::normal
        || (m_privacy && m_privacy->isPrivate(m_conversationID)))
        return;
    // Without a conversation there is no snapshot, so calls made before the first run save
    // nothing.
    if (const std::optional<AutonomousLoopSnapshot> snapshot = makeSnapshot())
        m_persistence->save(*snapshot);
}

// MARK: Decomposition

QStringList AutonomousAgentLoop::parseNumberedTasks(const QString& text)
{
    // Matches an item at the start of the text or after a line break, with "." or ")" after the
    // number: "1. build\n2) test" gives {"build", "test"}. The dot stops at a line break, so an
    // item is the rest of its own line.
    static const QRegularExpression numbered(u"(?:^|\n)\\s*\\d+[.)]\\s*(.+)"_s);
    QStringList items;
    for (auto it = numbered.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart(1) >= 0)
            items.append(match.captured(1).trimmed());
    }
    // One numbered line alone is not taken as a list; the text then goes on to the separators.
    if (items.size() > 1)
        return items;
    // Empty parts are dropped, so "build; test;" gives two parts and a lone trailing semicolon
    // does not turn one request into two tasks.
    const auto split = [&](const QString& separator) {
        QStringList parts;
        for (const QString& part : text.split(separator)) {
            const QString trimmed = part.trimmed();
            if (!trimmed.isEmpty())
                parts.append(trimmed);
        }
        return parts;
    };
    if (const QStringList parts = split(u";"_s); parts.size() > 1)
        return parts;
    // Tried after the semicolon, so "build; test, then ship" is split at the semicolon and keeps
    // "test, then ship" as one task.
    if (const QStringList parts = split(u", then "_s); parts.size() > 1)
        return parts;
    // The whole text as a single item tells start() that there is nothing to split.
    return {text};
}

// Answers whether the request was taken on as a run, not whether the run succeeded; true comes
// back after the run has ended or paused. False means that the request has fewer than two steps,
// or that it was cancelled during planning, and the loop's state is then untouched.
QCoro::Task<bool> AutonomousAgentLoop::start(QString request, Conversation* conversation, CancelToken cancel)
{
    if (const std::shared_ptr<TaskPlanner> planner = m_planner) {
        QCoro::Task<std::optional<ExecutionPlan>> planning = planner->planIfNeeded(request, cancel, conversation->id);
        const std::optional<ExecutionPlan> plan = co_await planning;
        // No run has begun yet, so there is no serial to compare and the caller's token is the one
        // thing to check.
        if (cancel.isCancelled())
            co_return false;
        // A plan with a single step is not worth a run. The request then gets a second chance with
        // the plain text split below.
        if (plan && plan->steps.size() >= 2) {
            QStringList steps;
            for (const PlanStep& step : plan->steps)
                steps.append(step.description);
            // Saved so that each step's status can be updated during the run and read again by
            // resumeFromSnapshot(). A conversation that is not normal leaves no plan behind.
            if (m_persistence && conversation->privacy == ConversationPrivacy::normal)
                m_persistence->savePlan(*plan);
            QCoro::Task<void> running = runTasks(steps, plan->goal, request, conversation, cancel);
            co_await running;
            co_return true;
        }
    }
    const QStringList parts = parseNumberedTasks(request);
    if (parts.size() < 2)
        co_return false;
    QCoro::Task<void> running = runTasks(parts, request, request, conversation, cancel);
    co_await running;
    co_return true;
}

// MARK: The run driver

QCoro::Task<void> AutonomousAgentLoop::runTasks(QStringList descriptions, QString goal,
                                                std::optional<QString> originalRequest, Conversation* conversation,
                                                CancelToken cancel)
{
    // Comes before any state is written, so an earlier run still suspended in this loop is already
    // invalid when the new tasks replace its own.
    const Run run = beginRun(cancel);
    // A copy of the shared flag lives in the coroutine's frame and can be read even after the loop
    // object is gone.
    const std::shared_ptr<bool> alive = m_alive;
    QList<AgentTask> tasks;
    for (const QString& description : descriptions)
        tasks.append(AgentTask{QUuid::createUuid(), description});
    // The list, the goal and the counters are all set before the first suspension, so no coroutine
    // sees the new tasks with the old run's goal or error total.
    setTasks(tasks);
    setCurrentTaskIndex(0);
    m_overallGoal = goal;
    m_originalUserRequest = originalRequest.value_or(goal);
    m_userRedirections.clear();
    m_conversationID = conversation->id;
    emit conversationIDChanged();
    m_conversationTitle = conversation->title;
    m_conversationPrivacy = conversation->privacy;
    m_totalErrorsUsed = 0;
    m_runStartedAt = QDateTime::currentDateTimeUtc();

    // The gate is a help, not a condition: if it throws, the run goes on without it.
    try {
        QCoro::Task<bool> gate = TestFirstGate::applyTestFirstGate(m_testHarness, m_originalUserRequest, goal,
                                                                   conversation, run.cancel);
        co_await gate;
    } catch (const std::exception& error) {
        qCInfo(lcAutonomous, "AutonomousAgentLoop: test-first gate skipped: %s", error.what());
    }
    // The flag must be tested first. isStopped() reads members, which is not allowed once the loop
    // has been destroyed. The same order recurs after the suspensions below.
    if (!*alive || isStopped(run))
        co_return;
    // The local reference keeps the plan file manager alive while its write is awaited, even if
    // the member is replaced.
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile) {
        QCoro::Task<void> writing = planFile->writePlan(goal, descriptions);
        co_await writing;
        if (!*alive || isStopped(run))
            co_return;
    }
    // The tree is built before the first save, so that the first snapshot holds this run's goals
    // and not those of the run before.
    m_goals->bootstrap(goal, descriptions);
    setState(LoopState{State::executing, 0, int(m_tasks.size())});
    save(run);
    QCoro::Task<void> driving = runFrom(0, goal, conversation, run, false);
    co_await driving;
}

QCoro::Task<void> AutonomousAgentLoop::markStarted(int index, Run run)
{
    setCurrentTaskIndex(index);
    setTaskStatus(index, TaskStatus::inProgress);
    setState(LoopState{State::executing, index, int(m_tasks.size())});
    if (m_persistence && !isStopped(run))
        m_persistence->updatePlanStepStatus(index, StepStatus::inProgress);
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile) {
        // The plan file numbers its subtasks from 1, while tasks count from 0: task 0 is subtask
        // 1.
        QCoro::Task<bool> updating = planFile->updateSubtask(index + 1, PlanFileManager::SubtaskStatus::inProgress);
        co_await updating;
    }
    if (isStopped(run))
        co_return;
    // Both the status and the cursor move, since goalRows() marks the path from the root to the
    // cursor as the active one.
    if (const std::optional<QUuid> goal = goalID(index)) {
        m_goals->setStatus(*goal, GoalStack::Goal::Status::inProgress);
        m_goals->moveCursor(*goal);
    }
    save(run);
}

QCoro::Task<void> AutonomousAgentLoop::recordOutcome(int index, bool succeeded, Run run, bool shortFailureNote)
{
    setTaskStatus(index, succeeded ? TaskStatus::completed : TaskStatus::failed);
    const AgentTask task = m_tasks[index];
    // Only a failed task adds its errors to the run's total. A task that recovers after 2 errors
    // adds 0, one that fails with 3 adds 3; runFrom() compares the total with its limit.
    if (!succeeded)
        m_totalErrorsUsed += task.errorCount;
    if (m_persistence && !isStopped(run))
        m_persistence->updatePlanStepStatus(index, succeeded ? StepStatus::completed : StepStatus::failed);
    // The result goes into the goal tree on success only; a failed task may still hold text from
    // an attempt that was not accepted.
    if (const std::optional<QUuid> goal = goalID(index)) {
        m_goals->setStatus(*goal, succeeded ? GoalStack::Goal::Status::completed : GoalStack::Goal::Status::failed);
        if (succeeded && task.result)
            m_goals->setResult(*goal, *task.result);
    }
    // The plan file's update waits on the guest, which may be slow or gone:
    // a run killed meanwhile still counts this task as settled.
    save(run);
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile) {
        // On success the note is the result. On failure it counts the attempts, as in "Failed
        // after 3 attempt(s), 3 error(s)"; resumed runs ask for the short form without the errors.
        std::optional<QString> note = task.result;
        if (!succeeded) {
            note = u"Failed after %1 attempt(s)"_s.arg(task.attempts);
            if (!shortFailureNote)
                *note += u", %1 error(s)"_s.arg(task.errorCount);
        }
        QCoro::Task<bool> updating = planFile->updateSubtask(
            index + 1, succeeded ? PlanFileManager::SubtaskStatus::completed : PlanFileManager::SubtaskStatus::failed,
            note);
        co_await updating;
    }
}

// A stopped run must not clear the file, since a newer run may already have written its plan
// there. stop() clears it on its own.
QCoro::Task<void> AutonomousAgentLoop::clearPlanFile(Run run)
{
    if (isStopped(run))
        co_return;
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile) {
        QCoro::Task<void> clearing = planFile->clear();
        co_await clearing;
    }
}

// Takes one task from start to recorded outcome. When the run was stopped or the task was left
// paused, no outcome is recorded, and the caller learns which of the two it was from the returned
// value.
QCoro::Task<AutonomousAgentLoop::TaskRun> AutonomousAgentLoop::runTask(int index, QString goal,
                                                                      Conversation* conversation, Run run,
                                                                      bool shortFailureNote)
{
    const std::shared_ptr<bool> alive = m_alive;
    QCoro::Task<void> starting = markStarted(index, run);
    co_await starting;
    if (!*alive || isStopped(run))
        co_return TaskRun::stopped;
    QCoro::Task<bool> executing = executeTask(index, goal, conversation, run);
    const bool succeeded = co_await executing;
    if (!*alive || isStopped(run))
        co_return TaskRun::stopped;
    // Stopped at a budget pause: the task did not fail, it waits for the
    // run to be resumed.
    if (!succeeded && m_state.kind == State::paused)
        co_return TaskRun::pausedAtBudget;
    QCoro::Task<void> recording = recordOutcome(index, succeeded, run, shortFailureNote);
    co_await recording;
    if (!*alive || isStopped(run))
        co_return TaskRun::stopped;
    co_return succeeded ? TaskRun::succeeded : TaskRun::failed;
}

// Drives new runs and those restored from a snapshot. A negative start is raised to 0; a start at
// or past the end runs no task and goes straight to finishRun(), which decides how the run ended.
QCoro::Task<void> AutonomousAgentLoop::runFrom(int first, QString goal, Conversation* conversation, Run run,
                                               bool shortFailureNote)
{
    const std::shared_ptr<bool> alive = m_alive;
    const int count = int(m_tasks.size());
    for (int i = std::max(0, first); i < count; ++i) {
        // Every task boundary: a stopped run ends here and writes nothing.
        if (!*alive || isStopped(run))
            co_return;
        // A pause asked for during a task takes effect here. finishRun() then sees the paused
        // state with open tasks and leaves the saved run in place.
        if (m_state.kind == State::paused)
            break;
        // Settled tasks are passed over, which lets a restored run start at an index whose
        // neighbours are already done. A task saved as in progress is run again from its
        // beginning.
        const TaskStatus status = m_tasks[i].status;
        if (status != TaskStatus::pending && status != TaskStatus::inProgress)
            continue;
        QCoro::Task<TaskRun> running = runTask(i, goal, conversation, run, shortFailureNote);
        const TaskRun outcome = co_await running;
        if (!*alive || outcome == TaskRun::stopped)
            co_return;
        if (outcome == TaskRun::pausedAtBudget) {
            // The task is neither done nor failed. It is saved as in progress, one of the two
            // statuses that this loop runs after a restore.
            setTaskStatus(i, TaskStatus::inProgress);
            save(run);
            break;
        }
        const bool succeeded = outcome == TaskRun::succeeded;
        // A single failed task does not end the run; the next one still gets its turn. Only when
        // the errors of the failed tasks together reach the limit does the run pause for the user.
        if (!succeeded && m_totalErrorsUsed >= maxTotalErrors) {
            setStateKind(State::paused);
            appendSystemMessage(conversation, u"Autonomous execution paused: too many errors (%1). Review and resume or cancel."_s
                                                  .arg(m_totalErrorsUsed));
            save(run);
            break;
        }
        save(run);
    }
    QCoro::Task<void> finishing = finishRun(goal, conversation, run);
    co_await finishing;
}

QCoro::Task<void> AutonomousAgentLoop::finishRun(QString goal, Conversation* conversation, Run run)
{
    const std::shared_ptr<bool> alive = m_alive;
    if (!*alive || isStopped(run))
        co_return;
    // Any failed or open task leads here. Paused runs keep everything for a resume; otherwise the
    // run has failed, and the state names the failed tasks, as in "Failed tasks: build, test".
    if (!allTasksSettled(m_tasks)) {
        if (m_state.kind == State::paused)
            co_return;
        QStringList failed;
        for (const AgentTask& task : std::as_const(m_tasks)) {
            if (task.status == TaskStatus::failed)
                failed.append(task.description);
        }
        setState(LoopState{State::failed, 0, 0, std::nullopt, {}, 0, 0, u"Failed tasks: "_s + failed.join(u", "_s)});
        // The saved run goes before the plan file is cleared: clearing waits on the guest, and a
        // run that has ended must not be offered again if the program quits meanwhile.
        clearSavedRun();
        QCoro::Task<void> clearing = clearPlanFile(run);
        co_await clearing;
        co_return;
    }
    // Reached when every task is completed or skipped. The state is saved before the review, which
    // takes at least one more turn.
    setStateKind(State::reviewing);
    save(run);
    QCoro::Task<void> reviewing = runFinalReview(goal, conversation, run);
    co_await reviewing;
    if (!*alive || isStopped(run))
        co_return;
    // The review cannot turn the run into a failed one: errors in its turn are logged, and its
    // critique is kept for display.
    setStateKind(State::completed);
    clearSavedRun();
    QCoro::Task<void> clearing = clearPlanFile(run);
    co_await clearing;
}

// MARK: One task

QString AutonomousAgentLoop::taskPrompt(const QList<AgentTask>& tasks, int index, const QString& goal)
{
    const AgentTask& task = tasks[index];
    // A single task is sent in its own words, without the run header and the closing instructions.
    if (tasks.size() < 2)
        return task.description;
    QString prompt = u"[Autonomous Mode \u2014 Task %1 of %2]\n"_s.arg(index + 1).arg(tasks.size())
        + QLatin1StringView(ConversationSummary::runGoalLabel) + goal + u'\n';
    QStringList done;
    // Looks at earlier tasks only and lists those completed. An earlier task that failed or was
    // skipped is left out, so the model does not build on work that was not finished.
    for (int i = 0; i < index; ++i) {
        if (tasks[i].status == TaskStatus::completed)
            done.append(u"- "_s + tasks[i].description + u": Done"_s);
    }
    if (!done.isEmpty())
        prompt += u"\nCompleted so far:\n"_s + done.join(u'\n') + u"\n"_s;
    prompt += u"\nCurrent task: "_s + task.description + u"\n\nExecute this task now. Use tools as needed. Be thorough."_s;
    return prompt;
}

// Makes up to maxErrorsPerTask attempts and answers true when the last one passed the critique and
// the completion check. Counters and the result go straight into m_tasks[index], so the panel can
// follow them; the outcome itself is recorded by runTask().
QCoro::Task<bool> AutonomousAgentLoop::executeTask(int index, QString goal, Conversation* conversation, Run run)
{
    const std::shared_ptr<bool> alive = m_alive;
    const AgentTask task = m_tasks[index];
    const QString notificationID = u"autoloop-"_s + uuidText(task.id);
    // beginTask() here is matched by endTask() after the loop. The reference is kept across all
    // attempts, so both calls reach the same budget.
    const std::shared_ptr<TaskTokenBudget> budget = m_service.collaborators().taskTokenBudget;
    if (budget)
        budget->beginTask(goal + u' ' + task.description);
    const TovimbleSettings settings = m_settingsStore.settings();
    // Held weakly by the loop: locked here to announce the task and once more at the end, when the
    // notifier may be gone.
    const std::shared_ptr<LongRunningNotificationManager> notifier = m_notifier.lock();
    // The last argument is at least 45: a threshold setting of 30 gives 60, a setting of 10 gives
    // 45 and not 20.
    if (settings.longRunningNotificationsEnabled && notifier) {
        notifier->beginTask(notificationID, u"Tovimble task: "_s + RedactedPreview::left(task.description, 40),
                            std::max(2 * settings.longRunningNotificationThreshold, 45.0));
    }
    // Built once, before the first attempt, and sent unchanged on a retry. What went wrong is told
    // to the model through the system messages added in between.
    const QString prompt = taskPrompt(m_tasks, index, goal);
    m_tasks[index].attempts = 1;
    emit tasksChanged();

    // How one attempt ended. attempt asks for another try if any is left, verdict passes the work
    // on to critique and verification, fail ends the task, and giveUp ends it after trying to
    // backtrack to another goal.
    enum class Next { attempt, verdict, fail, giveUp };
    bool answer = false;
    for (int n = 1;;) {
        Next next = Next::attempt;
        std::exception_ptr thrown;
        try {
            QCoro::Task<void> sending = sendTurn(prompt, conversation, run);
            co_await sending;
            throwIfStopped(run);
            // A turn that ends without an assistant message as the last one is tried again. It
            // uses up an attempt but does not raise the error count.
            const bool replied = !conversation->messages.isEmpty()
                && conversation->messages.last().role == MessageRole::assistant;
            if (!replied) {
                next = Next::attempt;
            } else if (hasToolError(*conversation, 5)) {
                // With a limit of 3, tool errors in attempts 1 and 2 each get a correcting turn.
                // In attempt 3 the error is counted and the task is given up without one.
                ++m_tasks[index].errorCount;
                if (n == maxErrorsPerTask) {
                    next = Next::giveUp;
                } else {
                    // The correcting turn belongs to the same attempt, so n stays as it is. If it
                    // ends well, the task goes on to its verdict and no further attempt is made.
                    QCoro::Task<void> correcting = sendTurn(
                        u"The previous attempt had tool errors. Please fix the approach and try again.\nTask: "_s
                            + task.description,
                        conversation, run);
                    co_await correcting;
                    throwIfStopped(run);
                    // Looks at the last 3 messages and not at 5, which leaves out more of the turn
                    // that was being corrected.
                    if (hasToolError(*conversation, 3)) {
                        next = Next::attempt;
                    } else {
                        QCoro::Task<std::optional<QString>> checking = checkForRegression(task.description, run);
                        const std::optional<QString> report = co_await checking;
                        throwIfStopped(run);
                        // A regression counts as one more error on top of the tool error. The
                        // report goes into the conversation, where the next attempt finds it.
                        if (report) {
                            ++m_tasks[index].errorCount;
                            appendSystemMessage(conversation, *report);
                            next = Next::attempt;
                        } else {
                            // Searches for the reply, because unlike the branch below this one has
                            // not checked that the correcting turn ended with an assistant
                            // message.
                            if (const std::optional<QString> reply = lastAssistantText(*conversation))
                                m_tasks[index].result = reply->left(kResultLength);
                            next = Next::verdict;
                        }
                    }
                }
            } else {
                // A clean turn is not enough: the tests must show no regression before the reply
                // is kept as the result.
                QCoro::Task<std::optional<QString>> checking = checkForRegression(task.description, run);
                const std::optional<QString> report = co_await checking;
                throwIfStopped(run);
                if (report) {
                    ++m_tasks[index].errorCount;
                    // On the last attempt a regression ends the task with fail, so no backtrack is
                    // made and the report is not added to the conversation.
                    if (n == maxErrorsPerTask) {
                        next = Next::fail;
                    } else {
                        appendSystemMessage(conversation, *report);
                        next = Next::attempt;
                    }
                } else {
                    m_tasks[index].result = RedactedPreview::left(conversation->messages.last().text, kResultLength);
                    next = Next::verdict;
                }
            }
        } catch (...) {
            // Only kept here. Whether the loop still exists must be known before the error is
            // handled, since the handling writes to members.
            thrown = std::current_exception();
        }
        if (!*alive)
            co_return false;
        if (thrown) {
            // Neither counted nor retried. This also covers the exception from sendTurn() after a
            // budget pause was not lifted: the state is paused by then, and runTask() tells that
            // case from a failure by looking at it.
            if (isCancellation(thrown) || isStopped(run)) {
                next = Next::fail;
            } else {
                ++m_tasks[index].errorCount;
                if (n == maxErrorsPerTask) {
                    next = Next::giveUp;
                } else {
                    // Says which attempt failed and why. The next prompt is the same as before, so
                    // this message is what sets the new attempt apart.
                    appendSystemMessage(conversation, u"Task attempt %1 failed: %2. Retrying..."_s.arg(n).arg(
                                                          errorDescription(thrown)));
                    next = Next::attempt;
                }
            }
        }
        emit tasksChanged();
        if (next == Next::attempt) {
            // Reached on the last attempt when the turn brought no reply. With a limit of 3, n = 3
            // gives up, while n = 1 goes on to attempt 2.
            if (n == maxErrorsPerTask) {
                next = Next::giveUp;
            } else {
                ++n;
                m_tasks[index].attempts = n;
                emit tasksChanged();
                continue;
            }
        }
        if (next == Next::giveUp) {
            QCoro::Task<bool> givingUp = giveUp(index, conversation, run);
            answer = co_await givingUp;
        } else if (next == Next::verdict) {
            // The critique comes first, because it may send further turns that change the work.
            // Verification then checks the final state and is left out when the critique did not
            // accept it.
            QCoro::Task<bool> critiquing = critiqueTask(index, conversation, run);
            answer = co_await critiquing;
            if (answer && *alive) {
                QCoro::Task<bool> verifying = verifyTaskCompletion(index, conversation, run);
                answer = co_await verifying;
            }
        }
        break;
    }
    if (!*alive)
        co_return false;
    // Reached on each way out of the attempts while the loop exists, so the notification and the
    // token budget are closed after a failure or a stop too.
    if (const std::shared_ptr<LongRunningNotificationManager> still = m_notifier.lock())
        still->endTask(notificationID, std::nullopt);
    if (budget)
        budget->endTask();
    // A stopped task never counts as done, whatever its last step said.
    co_return answer && !isStopped(run);
}

// Answers false on each path, as the task itself has failed. What it can add is a move to another
// pending goal, with the reason kept as a lesson. Without a goal for this task, or after a stop,
// it changes nothing.
QCoro::Task<bool> AutonomousAgentLoop::giveUp(int index, Conversation* conversation, Run run)
{
    const std::optional<QUuid> goalOfTask = goalID(index);
    if (!goalOfTask || isStopped(run))
        co_return false;
    // Counted before looking for another goal, so the error stays on record even when there is
    // nowhere to go.
    m_goals->incrementErrorCount(*goalOfTask);
    const std::optional<GoalStack::Goal> target = m_goals->nextPendingGoal(*goalOfTask);
    if (!target)
        co_return false;
    // Read before the backtrack, while the tree still holds the goal as it was, since the reason
    // quotes its description.
    const std::optional<GoalStack::Goal> failing = m_goals->goal(*goalOfTask);
    // The description may be the model's own words: the reason is bounded
    // and on one line before it reaches the lessons and the prompt.
    const QString reason = GoalStack::boundedReason(u"Goal '"_s + (failing ? failing->description : u"<unknown>"_s)
                                                    + u"' failed after 3 attempts; abandoning to try a different approach."_s);
    m_goals->backtrack(target->id, reason);
    if (m_lessons)
        m_lessons->recordLesson(u"auto_backtrack"_s, reason);
    appendSystemMessage(conversation, u"[Auto-backtrack] "_s + reason);
    // Saved here because the backtrack has changed the tree; the next save comes only after the
    // outcome is recorded.
    save(run);
    co_return false;
}

// Nothing returned means that the task may go on. executeTask() counts a returned report as an
// error and shows it to the model when another attempt follows.
QCoro::Task<std::optional<QString>> AutonomousAgentLoop::checkForRegression(QString description, Run run)
{
    QCoro::Task<TestFirstGate::RegressionCheck> checking =
        TestFirstGate::checkForRegression(m_testHarness, description, run.cancel);
    const TestFirstGate::RegressionCheck check = co_await checking;
    // A suite that could not run is no pass either.
    if (check.outcome == TestFirstGate::RegressionCheck::Outcome::noRegression)
        co_return std::nullopt;
    co_return check.report;
}

// MARK: The turn wrapper

QCoro::Task<void> AutonomousAgentLoop::sendTurn(QString prompt, Conversation* conversation, Run run)
{
    const std::shared_ptr<bool> alive = m_alive;
    // The cap that the user has lifted for this turn, if any. It starts empty for each turn, so an
    // override in one turn does not keep a later one from asking again.
    std::optional<QString> overriddenScope;
    // The loop's own words: shown as the agent's note, not as the person's.
    conversation->appendMessage(AssistantMessage::agentPrompt(prompt));
    // Each pass sends the same prompt; another pass follows only when the user has lifted a budget
    // cap. The prompt was added to the conversation above, outside the loop, so this method does
    // not add it twice.
    for (;;) {
        throwIfStopped(run);
        std::optional<BudgetPause> pause;
        try {
            QCoro::Task<void> sending = m_service.send(prompt, conversation, true, run.cancel);
            co_await sending;
            // A turn that finished after a stop is not announced, since its run no longer counts.
            if (*alive && !isStopped(run))
                emit turnEnded(*conversation);
            co_return;
        } catch (const AssistantServiceError& error) {
            // Other service errors belong to the caller: executeTask() decides whether they are
            // worth another attempt.
            if (error.code() != AssistantServiceErrorCode::budgetPaused)
                throw;
            // Only noted here, because a coroutine may not suspend inside a catch handler and the
            // question to the user needs to wait.
            pause = BudgetPause{error.detail(), error.current(), error.limit()};
        }
        if (!*alive)
            throw OperationCancelledError();
        throwIfStopped(run);
        // Remembered because a turn can be sent while executing or reviewing, and the run must
        // return to the same state after the answer.
        const LoopState before = m_state;
        // One "Resume anyway" answers one pause: the same cap refusing the
        // turn again means the override did not take, and the run pauses.
        const bool pausedAgain = overriddenScope == pause->scope;
        if (!pausedAgain) {
            // Set before the state changes, so that listeners of stateChanged already find the
            // pause that resumeAfterBudgetOverride() will need.
            setPendingBudgetPause(pause);
            setState(LoopState{State::awaitingBudgetApproval, 0, 0, std::nullopt, pause->scope, pause->current,
                               pause->limit});
            save(run);
            appendSystemMessage(conversation, QString::asprintf("Budget cap hit on %s: $%.4f of $%.4f. Awaiting user decision\u2026",
                                                                qUtf8Printable(pause->scope), pause->current,
                                                                pause->limit));
        }
        ContinueDecision decision = ContinueDecision::stop;
        if (!pausedAgain) {
            QCoro::Task<ContinueDecision> waiting = waitForDecision(&m_budgetDecision);
            decision = co_await waiting;
        }
        if (!*alive)
            throw OperationCancelledError();
        // A stop of the whole run leaves it as stop() did: nothing resumable.
        throwIfStopped(run);
        setPendingBudgetPause(std::nullopt);
        // Put back only if the run is still waiting for this answer; another state set meanwhile
        // is kept.
        if (m_state.kind == State::awaitingBudgetApproval)
            setState(before);
        save(run);
        // The paused state is set and saved before the throw. Callers see an ordinary
        // cancellation, and runTask() finds the paused state and leaves the task without a
        // recorded failure.
        if (decision == ContinueDecision::stop) {
            setStateKind(State::paused);
            save(run);
            throw OperationCancelledError();
        }
        overriddenScope = pause->scope;
    }
}

// MARK: Self-critique

bool AutonomousAgentLoop::critiqueSkipped(const Conversation& conversation) const
{
    // The null check matters for critiqueRounds(), which uses m_critique without one. Both of its
    // callers must ask here first.
    if (m_settingsStore.settings().selfCritiqueMode == SelfCritiqueMode::off || !m_critique)
        return true;
    if (conversation.privacy == ConversationPrivacy::incognito)
        return true;
    // The registry is asked as well as the conversation's own setting, so either one is enough to
    // keep the text away from the rater.
    return m_privacy && m_privacy->isIncognito(conversation.id);
}

// Either sign is enough. With a threshold of 7, a score of 7.0 passes even if the rater did not
// mark it as passed, and a mark passes with any score.
static bool ratingPasses(const CritiqueResult& rating, double threshold)
{
    return rating.passed || rating.score >= threshold;
}

QCoro::Task<AutonomousAgentLoop::CritiqueOutcome> AutonomousAgentLoop::critiqueRounds(
    CritiqueKind kind, QString goal, Conversation* conversation, Run run, std::function<int&()> iterations,
    std::function<void(const CritiqueResult&)> keep, LoopState afterDecision)
{
    const std::shared_ptr<bool> alive = m_alive;
    // Read once, so a change in the settings during a round takes effect with the next task or
    // review, not in the middle of this one.
    const TovimbleSettings settings = m_settingsStore.settings();
    for (;;) {
        // At the limit the work is accepted as it stands. With a limit of 2, ratings are made at
        // counts 0 and 1, each followed by a refining turn if it does not pass; at count 2 the
        // last refinement is accepted unrated. A limit of 0 asks for no rating.
        if (iterations() >= settings.maxCritiqueIterations)
            co_return CritiqueOutcome::accepted;
        if (isStopped(run))
            co_return CritiqueOutcome::failed;
        const std::optional<QString> reply = lastAssistantText(*conversation);
        // With no reply there is nothing to rate, and this is not held against the task.
        if (!reply || reply->isEmpty())
            co_return CritiqueOutcome::accepted;
        std::optional<CritiqueResult> rating;
        try {
            QCoro::Task<CritiqueResult> rating_ = m_critique->critique(kind, goal, *reply, std::nullopt, run.cancel, conversation->id);
            rating = co_await rating_;
        } catch (const std::exception& error) {
            qCWarning(lcAutonomous, "AutonomousAgentLoop: critique failed: %s", error.what());
        }
        // A critique that did not come (failed, cancelled) is no pass.
        if (!*alive || !rating || isStopped(run))
            co_return CritiqueOutcome::failed;
        // An answer the rater could not give in readable form is no verdict:
        // nothing to show, nothing to ask, the work stands as it is.
        if (rating->unavailable) {
            qCInfo(lcAutonomous, "AutonomousAgentLoop: the critique was unreadable; the work stands");
            co_return CritiqueOutcome::accepted;
        }
        // The counter is fetched by a call each time and not held as a reference: for a task it
        // lives inside m_tasks, whose storage may be replaced while this coroutine is suspended.
        keep(*rating);
        logCritiqueEvent(*rating, iterations());
        if (ratingPasses(*rating, settings.critiquePassThreshold))
            co_return CritiqueOutcome::accepted;
        if (settings.selfCritiqueMode == SelfCritiqueMode::askToContinue) {
            // Set before the state, so that pendingCritiqueRow() has its data when stateChanged is
            // emitted.
            m_pendingCritique = rating;
            setState(LoopState{State::awaitingContinueApproval, 0, 0, rating});
            QCoro::Task<ContinueDecision> waiting = waitForDecision(&m_continueDecision);
            const ContinueDecision decision = co_await waiting;
            if (!*alive || isStopped(run))
                co_return CritiqueOutcome::failed;
            // Cleared before the state is put back, for the same reason. If another state has
            // taken over, the signal below is emitted anyway, because the row has changed even
            // though the state has not.
            m_pendingCritique.reset();
            // A pause asked for meanwhile stays.
            if (m_state.kind == State::awaitingContinueApproval)
                setState(afterDecision);
            else
                emit stateChanged();
            // Stop means no more refining here: the work is accepted and the run goes on. Ending
            // the run is up to stop().
            if (decision == ContinueDecision::stop)
                co_return CritiqueOutcome::accepted;
        }
        // Counted before the turn is sent, so a refining turn that fails has used up its round
        // too.
        ++iterations();
        emit tasksChanged();
        // A refining turn that throws, for whatever reason, makes the outcome failed, because the
        // reply the rater wanted improved was not replaced. If a budget pause was the cause, the
        // state is already paused and runTask() does not record a failure.
        bool refined = true;
        try {
            QCoro::Task<void> sending = sendTurn(SelfCritiqueService::continuePrompt(*rating, goal), conversation, run);
            co_await sending;
        } catch (const std::exception&) {
            refined = false;
        }
        if (!*alive || !refined)
            co_return CritiqueOutcome::failed;
    }
}

QCoro::Task<bool> AutonomousAgentLoop::critiqueTask(int index, Conversation* conversation, Run run)
{
    // A critique that is switched off or not allowed must not hold the task back, so it counts as
    // accepted.
    if (critiqueSkipped(*conversation))
        co_return true;
    // The counter and the rating are reached through the index and not through a reference to the
    // task, for the lambdas are called again after suspensions.
    QCoro::Task<CritiqueOutcome> rounds = critiqueRounds(
        CritiqueKind::autonomousTask, m_tasks[index].description, conversation, run,
        [this, index]() -> int& { return m_tasks[index].critiqueIterations; },
        [this, index](const CritiqueResult& rating) {
            m_tasks[index].lastCritique = rating;
            emit tasksChanged();
        },
        LoopState{State::executing, index, int(m_tasks.size())});
    // co_await binds more tightly than the comparison, so the awaited outcome is what gets
    // compared.
    co_return co_await rounds == CritiqueOutcome::accepted;
}

QCoro::Task<void> AutonomousAgentLoop::critiqueFinalReview(QString goal, Conversation* conversation, Run run)
{
    if (critiqueSkipped(*conversation))
        co_return;
    // Reset for each review, since the member outlives a run and an old count would use up the
    // rounds of the new one.
    m_overallCritiqueIterations = 0;
    QCoro::Task<CritiqueOutcome> rounds = critiqueRounds(
        CritiqueKind::autonomousReview, goal, conversation, run, [this]() -> int& { return m_overallCritiqueIterations; },
        [this](const CritiqueResult& rating) {
            // The state stays the same while the rating changes, so the signal is emitted by hand
            // to refresh finalCritiqueText().
            m_finalCritique = rating;
            emit stateChanged();
        },
        LoopState{State::reviewing});
    // The outcome is not used: the rating is kept and shown, but the review does not decide
    // whether the run succeeded.
    co_await rounds;
}

// Logs each rating that could be read, passed or not. The iteration is the number of refinements
// made before it, so the first rating is logged with 0. Without an event store the rating is still
// kept by the caller.
void AutonomousAgentLoop::logCritiqueEvent(const CritiqueResult& rating, int iteration) const
{
    const std::shared_ptr<AgentEventStore> store = m_service.collaborators().eventStore;
    if (!store)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::critique, EventLogLevel::userFacing);
    event.outputStatus = rating.passed;
    const QString kind = rating.kind == CritiqueKind::autonomousReview ? u"autonomousReview"_s
        : rating.kind == CritiqueKind::autonomousTask                   ? u"autonomousTask"_s
                                                                         : u"singleTurn"_s;
    event.metadata = QString::fromUtf8(QJsonDocument(QJsonObject{
                                                         {u"kind"_s, kind},
                                                         {u"score"_s, QString::asprintf("%.1f", rating.score)},
                                                         {u"passed"_s, rating.passed ? u"true"_s : u"false"_s},
                                                         {u"reason"_s, rating.reason},
                                                         {u"iteration"_s, QString::number(iteration)},
                                                     })
                                           .toJson(QJsonDocument::Compact));
    store->log(event);
}

// MARK: Completion verification

QCoro::Task<bool> AutonomousAgentLoop::verifyTaskCompletion(int index, Conversation* conversation, Run run)
{
    const std::shared_ptr<bool> alive = m_alive;
    const TovimbleSettings settings = m_settingsStore.settings();
    const VerificationStrictness strictness = settings.verificationStrictness;
    // A guarded pointer, because the gate may be destroyed while a reminder turn is awaited; the
    // helpers below look at it anew on each call.
    QPointer<VerificationGate> gate = m_verificationGate;
    // Without a gate, with the check switched off or in an incognito conversation the task counts
    // as verified, so it can still complete.
    if (strictness == VerificationStrictness::off || !gate || conversation->privacy == ConversationPrivacy::incognito
        || (m_privacy && m_privacy->isIncognito(conversation->id)))
        co_return true;
    const AgentTask task = m_tasks[index];
    // From here on, each way out taken while the loop exists ends the session through
    // endSession(), so that it does not stay open for the next task.
    gate->beginSession(VerificationScope::autonomousTask(task.id, task.description), m_conversationID);
    // A negative setting counts as 0. No reminder is sent then, and the strictness alone decides
    // about a task without a passing result.
    const qint64 allowed = std::max<qint64>(0, settings.maxVerificationReminders);
    const auto session = [&]() -> std::shared_ptr<VerificationSession> {
        return gate ? gate->activeSession() : nullptr;
    };
    // Only the latest result counts: a pass followed by a failed check is no pass, while a failure
    // followed by a pass is.
    const auto passing = [&] {
        const std::shared_ptr<VerificationSession> open = session();
        return open && !open->results.isEmpty() && open->results.last().overallPass;
    };
    const auto attempts = [&]() -> qsizetype {
        const std::shared_ptr<VerificationSession> open = session();
        return open ? open->results.size() : 0;
    };
    const auto endSession = [&] {
        if (gate)
            gate->endSession();
    };
    qint64 sent = 0;
    for (;;) {
        // A verification cut short by a stop never counts as done.
        if (!*alive)
            co_return false;
        // Losing the gate midway is not the same as having none at the start: the check had begun
        // and cannot be finished, so the answer is false.
        if (isStopped(run) || !gate) {
            endSession();
            co_return false;
        }
        // Tested before the limit, so the last reminder's result is still looked at. With 2
        // allowed, the order is test, send, test, send, test, give up.
        if (passing()) {
            endSession();
            co_return true;
        }
        if (sent >= allowed)
            break;
        QString text = kReminderText;
        // Once a check has failed, the model is told which claims did not hold, in place of the
        // general instructions.
        if (const std::shared_ptr<VerificationSession> open = session(); open && !open->results.isEmpty())
            text = VerificationGate::failureFeedback(open->results.last().results);
        std::exception_ptr thrown;
        try {
            QCoro::Task<void> sending = sendTurn(text, conversation, run);
            co_await sending;
        } catch (...) {
            thrown = std::current_exception();
        }
        if (!*alive)
            co_return false;
        // A cancelled reminder says nothing about the work, so no giving up is logged. If a budget
        // pause caused it, runTask() recognises that by the paused state.
        if (thrown && (isCancellation(thrown) || isStopped(run))) {
            endSession();
            co_return false;
        }
        // Any other error ends the check at once, without using the reminders that are left. In
        // warn mode the task still passes, otherwise it fails.
        if (thrown) {
            logVerificationGaveUp(index, toString(strictness), attempts());
            endSession();
            co_return strictness == VerificationStrictness::warn;
        }
        ++sent;
    }
    const qsizetype made = attempts();
    logVerificationGaveUp(index, toString(strictness), made);
    endSession();
    // The reminders are used up. In warn mode the task passes and the conversation carries a
    // warning; in the remaining modes it is marked failed.
    if (strictness == VerificationStrictness::warn) {
        appendSystemMessage(conversation, u"[Verification Gate] Warning: task '%1' completed without a passing verify_completion (%2 attempt(s))."_s
                                              .arg(task.description)
                                              .arg(made));
        co_return true;
    }
    appendSystemMessage(conversation, u"[Verification Gate] Task '%1' marked failed: verify_completion did not return overallPass=true after %2 reminder(s)."_s
                                          .arg(task.description)
                                          .arg(allowed));
    co_return false;
}

// The attempts logged are the results found in the session, not the reminders sent: 2 reminders
// that the model did not answer with a check are logged as 0 attempts.
void AutonomousAgentLoop::logVerificationGaveUp(int index, const QString& strictness, qsizetype attempts) const
{
    const std::shared_ptr<AgentEventStore> store = m_service.collaborators().eventStore;
    if (!store)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::critique, EventLogLevel::userFacing);
    event.toolName = u"verify_completion"_s;
    event.outputStatus = false;
    event.errorCode = u"VERIFICATION_GAVE_UP"_s;
    // value() gives an empty task for an index outside the list, so logging cannot read past its
    // end.
    event.metadata = QString::fromUtf8(QJsonDocument(QJsonObject{
                                                         {u"task_index"_s, QString::number(index)},
                                                         {u"task_description"_s, m_tasks.value(index).description},
                                                         {u"strictness"_s, strictness},
                                                         {u"attempts"_s, QString::number(attempts)},
                                                     })
                                           .toJson(QJsonDocument::Compact));
    if (m_conversationID)
        event.conversationID = uuidText(*m_conversationID);
    store->log(event);
}

// MARK: Final review

QString AutonomousAgentLoop::reviewPrompt(const QList<AgentTask>& tasks, const QString& goal)
{
    QStringList lines;
    for (const AgentTask& task : tasks) {
        QString line = u"- "_s + task.description + u": "_s + (task.status == TaskStatus::completed ? u"Done"_s : u"Failed"_s);
        if (task.result)
            line += u" \u2014 "_s + *task.result;
        lines.append(line);
    }
    return u"[Autonomous Mode \u2014 Review]\nAll tasks have been attempted. Here's a summary:\n\nGoal: "_s + goal
        + u"\n\n"_s + lines.join(u'\n')
        + u"\n\nPlease provide a brief summary of what was accomplished and any issues encountered."_s;
}

QCoro::Task<void> AutonomousAgentLoop::runFinalReview(QString goal, Conversation* conversation, Run run)
{
    const std::shared_ptr<bool> alive = m_alive;
    // A review turn that fails is logged and the critique still follows, rating whatever the
    // assistant said last.
    try {
        QCoro::Task<void> sending = sendTurn(reviewPrompt(m_tasks, goal), conversation, run);
        co_await sending;
    } catch (const std::exception& error) {
        qCInfo(lcAutonomous, "AutonomousAgentLoop: review turn ended: %s", error.what());
    }
    if (!*alive || isStopped(run))
        co_return;
    QCoro::Task<void> critiquing = critiqueFinalReview(goal, conversation, run);
    co_await critiquing;
}

// MARK: Resuming

QCoro::Task<void> AutonomousAgentLoop::resumeRemainingTasks(Conversation* conversation, CancelToken cancel)
{
    // Goes on with the tasks still in memory after a pause; resumeFromSnapshot() is the way back
    // when they have to be loaded first. In any other state the call does nothing, so it cannot
    // start a second run beside an active one.
    if (m_state.kind != State::paused)
        co_return;
    // Makes the paused run's serial outdated, so a coroutine of it that is still suspended cannot
    // write into this one.
    const Run run = beginRun(cancel);
    const std::shared_ptr<bool> alive = m_alive;
    int first = -1;
    QStringList pendingDescriptions;
    for (int i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i].status == TaskStatus::pending) {
            if (first < 0)
                first = i;
            pendingDescriptions.append(m_tasks[i].description);
        }
    }
    const auto end = [&] {
        QStringList failed;
        for (const AgentTask& task : std::as_const(m_tasks)) {
            if (task.status == TaskStatus::failed)
                failed.append(task.description);
        }
        // Tasks that failed make a failed run, not a completed one.
        if (failed.isEmpty())
            setStateKind(State::completed);
        else
            setState(LoopState{State::failed, 0, 0, std::nullopt, {}, 0, 0, u"Failed tasks: "_s + failed.join(u", "_s)});
        clearSavedRun();
    };
    // No task is waiting, so the end state follows from the failed tasks alone.
    if (first < 0) {
        end();
        QCoro::Task<void> clearing = clearPlanFile(run);
        co_await clearing;
        co_return;
    }
    setCurrentTaskIndex(first);
    save(run);
    // Without a stored goal the waiting tasks stand in for it: "build" and "test" give "build;
    // test".
    const QString goal = m_overallGoal.isEmpty() ? pendingDescriptions.join(u"; "_s) : m_overallGoal;
    const int count = int(m_tasks.size());
    // The paused state must be left before the loop starts, because the loop breaks off as soon as
    // it sees it.
    setState(LoopState{State::executing, first, count});
    for (int i = first; i < count; ++i) {
        if (!*alive || isStopped(run))
            co_return;
        if (m_tasks[i].status != TaskStatus::pending)
            continue;
        if (m_state.kind == State::paused)
            break;
        QCoro::Task<TaskRun> running = runTask(i, goal, conversation, run, true);
        const TaskRun outcome = co_await running;
        if (!*alive || outcome == TaskRun::stopped)
            co_return;
        if (outcome == TaskRun::pausedAtBudget) {
            // Set back to pending, the status by which this method picks its tasks, so that the
            // next call finds it again.
            setTaskStatus(i, TaskStatus::pending);
            save(run);
            break;
        }
        save(run);
    }
    // An open task means that the loop broke off early. The run has not ended, so its saved state
    // and the plan file are kept.
    for (const AgentTask& task : std::as_const(m_tasks)) {
        if (task.status == TaskStatus::pending || task.status == TaskStatus::inProgress)
            co_return;
    }
    end();
    QCoro::Task<void> clearing = clearPlanFile(run);
    co_await clearing;
}

QString AutonomousAgentLoop::resumePrompt(const AutonomousLoopSnapshot& snapshot)
{
    QStringList lines{u"[Autonomous Mode \u2014 Resumed]"_s, u"This run was interrupted and is now being resumed."_s,
                      QString(), u"Original request: "_s + snapshot.originalRequest,
                      u"Overall goal: "_s + snapshot.overallGoal};
    // Put in only when there are any, so that the model does not read a heading with nothing below
    // it.
    if (!snapshot.redirections.isEmpty()) {
        lines.append(QString());
        lines.append(u"Mid-run user redirections:"_s);
        for (const QString& redirection : snapshot.redirections)
            lines.append(u"- "_s + redirection);
    }
    lines.append(QString());
    lines.append(u"Plan status:"_s);
    for (qsizetype i = 0; i < snapshot.tasks.size(); ++i) {
        const QString& status = snapshot.tasks[i].status;
        // The words are those of kTaskStatusNames. An unknown one is shown as pending, which
        // matches how resumeFromSnapshot() restores it.
        const QString mark = status == u"completed"  ? u"[done]"_s
            : status == u"failed"                    ? u"[failed]"_s
            : status == u"skipped"                   ? u"[skipped]"_s
            : status == u"inProgress"                ? u"[in-progress]"_s
                                                     : u"[pending]"_s;
        // The mark and the description are filled in by one call, so a "%2" inside a description
        // is not taken for a placeholder. A line reads "2. [failed] Run tests".
        lines.append(u"%1. %2 %3"_s.arg(i + 1).arg(mark, snapshot.tasks[i].description));
    }
    lines.append(QString());
    // The saved index counts from 0, the numbered list above from 1: index 2 is task 3.
    lines.append(u"Picking up at task %1. Continue executing the remaining tasks."_s.arg(snapshot.currentIndex + 1));
    return lines.join(u'\n');
}

QCoro::Task<void> AutonomousAgentLoop::resumeFromSnapshot(AutonomousLoopSnapshot snapshot, Conversation* conversation,
                                                          CancelToken cancel)
{
    // Any run still active in this loop is ended before its tasks and goals are overwritten by the
    // saved ones.
    const Run run = beginRun(cancel);
    QList<AgentTask> tasks;
    for (const AutonomousLoopSnapshot::PersistedTask& saved : snapshot.tasks) {
        AgentTask task{saved.id, saved.description};
        // An unreadable status becomes pending: running a task once more is preferred to dropping
        // it.
        task.status = AgentTask::statusFromText(saved.status).value_or(TaskStatus::pending);
        task.result = saved.result;
        task.errorCount = saved.errorCount;
        task.attempts = saved.attempts;
        tasks.append(task);
    }
    setTasks(tasks);
    qint64 start = snapshot.currentIndex;
    m_overallGoal = snapshot.overallGoal;
    m_originalUserRequest = snapshot.originalRequest;
    m_userRedirections = snapshot.redirections;
    m_conversationID = snapshot.conversationID;
    emit conversationIDChanged();
    m_conversationTitle = snapshot.conversationTitle;
    // Taken from the live conversation and not from the snapshot, so that a conversation made
    // private since then is no longer saved.
    m_conversationPrivacy = conversation->privacy;
    m_totalErrorsUsed = snapshot.totalErrorsUsed;
    m_runStartedAt = snapshot.createdAt;

    // The saved plan knows best which steps finished.
    if (const std::optional<ExecutionPlan> plan = m_persistence ? m_persistence->loadPlan() : std::nullopt) {
        const auto unfinished = std::find_if(plan->steps.begin(), plan->steps.end(), [](const PlanStep& step) {
            return step.status != StepStatus::completed && step.status != StepStatus::skipped;
        });
        // When every saved step is completed or skipped, the plan names no place to start, and the
        // snapshot's index and statuses stand.
        if (unfinished != plan->steps.end()) {
            // Bounded by both lists, as the plan and the snapshot are saved separately and may
            // differ in length. With steps completed, failed, pending the start becomes 1;
            // runFrom() then passes over the failed task and goes on with the third.
            for (qsizetype i = 0; i < plan->steps.size() && i < m_tasks.size(); ++i) {
                if (plan->steps[i].status == StepStatus::completed)
                    m_tasks[i].status = TaskStatus::completed;
                else if (plan->steps[i].status == StepStatus::failed)
                    m_tasks[i].status = TaskStatus::failed;
            }
            start = unfinished - plan->steps.begin();
            emit tasksChanged();
        }
    }
    // A start beyond the list leaves nothing to run; the end of the run decides.
    setCurrentTaskIndex(int(std::clamp<qint64>(start, 0, m_tasks.size())));

    appendSystemMessage(conversation, resumePrompt(snapshot));
    if (const std::optional<ExecutionPlan> plan = m_persistence ? m_persistence->loadPlan() : std::nullopt;
        plan && m_currentTaskIndex < plan->steps.size()) {
        // The index may equal the number of tasks after the clamp, and the plan may be shorter
        // still, so a step is quoted only if it exists.
        appendSystemMessage(conversation, u"[Plan Recovery] Resuming from step %1 of %2: %3"_s.arg(m_currentTaskIndex + 1)
                                              .arg(plan->steps.size())
                                              .arg(plan->steps[m_currentTaskIndex].description));
    }

    // The goal tree comes back before anything is saved, so the first save
    // holds the restored tree and not whatever the loop held before.
    QStringList descriptions;
    for (const AgentTask& task : std::as_const(m_tasks))
        descriptions.append(task.description);
    // A saved tree without a cursor gets its root as the cursor. If there is no saved tree or it
    // cannot be restored, a new one is built from the descriptions.
    const bool restored = snapshot.rootGoal
        && m_goals->restore(*snapshot.rootGoal, snapshot.cursorGoalID.value_or(snapshot.rootGoal->id));
    if (!restored) {
        m_goals->bootstrap(m_overallGoal, descriptions);
        // A rebuilt tree knows the descriptions only, so the status and result of each task that
        // is past pending are copied into its goal.
        for (int i = 0; i < m_tasks.size(); ++i) {
            const AgentTask& task = m_tasks[i];
            if (task.status == TaskStatus::pending)
                continue;
            if (const std::optional<QUuid> goal = goalID(i)) {
                m_goals->setStatus(*goal, goalStatusFor(task.status));
                if (task.result)
                    m_goals->setResult(*goal, *task.result);
            }
        }
        if (const std::optional<QUuid> goal = goalID(int(snapshot.currentIndex)))
            m_goals->moveCursor(*goal);
    }
    setState(LoopState{State::executing, m_currentTaskIndex, int(m_tasks.size())});
    save(run);
    // The workspace's plan file comes back as it was, or is written anew.
    if (const std::shared_ptr<PlanFileManager> planFile = m_planFile) {
        QCoro::Task<void> reloading = planFile->reloadFromWorkspace();
        co_await reloading;
        if (isStopped(run))
            co_return;
        const std::optional<PlanFileManager::PlanState> plan = planFile->plan();
        // A plan that is there is kept, with the notes and decisions it holds. Only when it is
        // missing or empty is it written again from the tasks.
        if (!plan || plan->isEmpty()) {
            QCoro::Task<void> writing = planFile->writePlan(m_overallGoal, descriptions);
            co_await writing;
            // A copy, because each update below suspends and m_tasks may be replaced meanwhile.
            const QList<AgentTask> written = m_tasks;
            for (qsizetype i = 0; i < written.size(); ++i) {
                if (written[i].status == TaskStatus::pending)
                    continue;
                QCoro::Task<bool> updating =
                    planFile->updateSubtask(i + 1, subtaskStatusFor(written[i].status), written[i].result);
                co_await updating;
            }
            if (isStopped(run))
                co_return;
        }
    }
    // Passes true for the short failure note, as resumeRemainingTasks() does.
    QCoro::Task<void> driving = runFrom(m_currentTaskIndex, m_overallGoal, conversation, run, true);
    co_await driving;
}

// MARK: Progress panel

QVariantList AutonomousAgentLoop::taskRows() const
{
    QVariantList rows;
    for (const AgentTask& task : m_tasks)
        rows.append(QVariantMap{{u"id"_s, uuidText(task.id)},
                                {u"description"_s, task.description},
                                {u"status"_s, AgentTask::statusText(task.status)}});
    return rows;
}

bool AutonomousAgentLoop::hasGoalTree() const
{
    // Both tests are needed, as a root id may be set while no goal with that id is stored. The two
    // methods below use the root without further checks after asking here.
    return m_goals->rootID() && m_goals->goal(*m_goals->rootID());
}

QString AutonomousAgentLoop::rootGoalDescription() const
{
    return hasGoalTree() ? m_goals->goal(*m_goals->rootID())->description : QString();
}

// Flattens the goal tree into rows, each parent directly before its children, with the depth
// counted from 0 at the root's children. The root itself gets no row; rootGoalDescription() gives
// its text.
QVariantList AutonomousAgentLoop::goalRows() const
{
    QVariantList rows;
    if (!hasGoalTree())
        return rows;
    // Filled once with the cursor's ancestors, so that marking each row needs a lookup and not a
    // walk up the tree.
    QSet<QUuid> onPath;
    for (const GoalStack::Goal& goal : m_goals->ancestors(m_goals->cursorID()))
        onPath.insert(goal.id);
    const GoalStack::Goal root = *m_goals->goal(*m_goals->rootID());
    const auto statusName = [](GoalStack::Goal::Status status) {
        // Spelled out here so that the goal rows use the same word as the task rows, whatever
        // statusText() returns.
        return status == GoalStack::Goal::Status::inProgress ? u"inProgress"_s : GoalStack::statusText(status);
    };
    // Depth first below the root; the walk is bounded by the tree's depth
    // limit and never visits a goal twice.
    QSet<QUuid> visited{root.id};
    struct Pending {
        QUuid id;
        int depth;
        int siblingIndex;
        QUuid parentID;
    };
    QList<Pending> stack;
    // Pushed last to first, because the stack is taken from its end. With children A and B, where
    // A has a child A1, the rows come out as A, A1, B.
    for (qsizetype i = root.childIDs.size() - 1; i >= 0; --i)
        stack.append({root.childIDs[i], 0, int(i), root.id});
    while (!stack.isEmpty()) {
        const Pending next = stack.takeLast();
        const std::optional<GoalStack::Goal> goal = m_goals->goal(next.id);
        if (!goal || visited.contains(next.id) || next.depth >= GoalStack::maxDepth)
            continue;
        visited.insert(next.id);
        QVariantMap row{
            {u"id"_s, uuidText(goal->id)},
            {u"description"_s, goal->description},
            {u"status"_s, statusName(goal->status)},
            {u"depth"_s, next.depth},
            {u"parentID"_s, uuidText(next.parentID)},
            {u"hasChildren"_s, !goal->childIDs.isEmpty()},
            {u"isCursor"_s, m_goals->cursorID() == goal->id},
            {u"onCursorPath"_s, onPath.contains(goal->id)},
            {u"result"_s, goal->result.value_or(QString())},
            {u"errorCount"_s, goal->errorCount},
            {u"attempts"_s, int(goal->attempts.size())},
            {u"lesson"_s, goal->attempts.isEmpty() ? QString() : goal->attempts.last().lessonLearned.value_or(QString())},
            {u"critiqueText"_s, QString()},
            {u"critiquePassed"_s, false},
            {u"critiqueIterations"_s, 0},
        };
        // Only the root's direct children correspond to tasks. Deeper goals carry the sibling
        // index -1 and keep the empty critique fields set above.
        if (next.depth == 0 && next.siblingIndex < m_tasks.size()) {
            const AgentTask& task = m_tasks[next.siblingIndex];
            if (task.lastCritique) {
                row[u"critiqueText"_s] = QString::asprintf("%.1f/10", task.lastCritique->score);
                row[u"critiquePassed"_s] = task.lastCritique->passed;
            }
            row[u"critiqueIterations"_s] = task.critiqueIterations;
        }
        rows.append(row);
        for (qsizetype i = goal->childIDs.size() - 1; i >= 0; --i)
            stack.append({goal->childIDs[i], next.depth + 1, -1, goal->id});
    }
    return rows;
}

QVariantMap AutonomousAgentLoop::pendingCritiqueRow() const
{
    // Both must hold, so the row disappears as soon as the question is answered, even while one of
    // the two is still being reset.
    if (m_state.kind != State::awaitingContinueApproval || !m_pendingCritique)
        return {};
    return {{u"headline"_s, QString::asprintf("Rated %.1f/10 — continue refining?", m_pendingCritique->score)},
            {u"reason"_s, m_pendingCritique->reason},
            {u"suggestedImprovement"_s, m_pendingCritique->suggestedImprovement}};
}

// Empty until a final review has been rated; a score of 7.5 reads "7.5/10".
QString AutonomousAgentLoop::finalCritiqueText() const
{
    return m_finalCritique ? QString::asprintf("%.1f/10", m_finalCritique->score) : QString();
}
