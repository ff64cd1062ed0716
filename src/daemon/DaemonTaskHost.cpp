/*
 * Owns the daemon's tasks from submission to history and drives each through an agent loop of its
 * own. A task enters m_runningTasks and m_taskOrder, waits for a free slot, and runs in one
 * coroutine that builds the agent, holds for pauses, saves the conversation and files the outcome
 * into m_terminalHistory; filing frees the slot for the next one waiting. Loop signals, the
 * runtime timer and stop requests change the same task object while that coroutine is suspended,
 * so it checks for cancellation after it resumes. State changes go to the state file and out
 * through broadcastHandler.
 */
#include "daemon/DaemonTaskHost.h"

#include "agent/ModelSelfCritique.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/SignalWait.h"
#include "core/UuidText.h"
#include "cost/CostGovernorService.h"
#include "cost/CostLedgerMeter.h"
#include "daemon/ResourceGovernor.h"
#include "providers/APIGateway.h"
#include "providers/OAuthManager.h"
#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/PrivacyRegistry.h"
#include "tools/WebSearchTool.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QNetworkAccessManager>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <climits>
#include <unistd.h>

using namespace Qt::StringLiterals;
using LoopState = AutonomousAgentLoop::State;

namespace {

const QString kNoModelMessage =
    u"No model is configured in settings.json. Open Tovimble, complete setup, then resubmit."_s;

// Walks back from the end, so the latest reply becomes the summary of a completed task. Gives
// nothing when the conversation holds no assistant message.
std::optional<QString> lastAssistantText(const Conversation& conversation)
{
    for (qsizetype i = conversation.messages.size() - 1; i >= 0; --i) {
        if (conversation.messages[i].role == MessageRole::assistant)
            return conversation.messages[i].text;
    }
    return std::nullopt;
}

} // namespace

// MARK: DaemonRunningTask

DaemonRunningTask::DaemonRunningTask(SubmitTaskPayload payload_, DaemonTaskHost* host_)
    : id(payload_.taskID), payload(std::move(payload_)), host(host_),
      stepsTotal(payload.goals.size()), lastUpdate(QDateTime::currentDateTimeUtc()), createdAt(lastUpdate)
{
    // Single shot, because armRuntimeCap starts it again itself while the deadline is still ahead.
    runtimeCap.setSingleShot(true);
}

DaemonRunningTask::~DaemonRunningTask()
{
    // Work that still holds a copy of this token learns here that the task is gone.
    cancel.cancel();
}

DaemonTaskSummary DaemonRunningTask::summary() const
{
    DaemonTaskSummary row;
    row.id = id;
    row.title = payload.title;
    row.state = state;
    row.conversationID = payload.conversationID;
    row.conversationTitle = payload.conversationTitle;
    row.createdAt = createdAt;
    row.updatedAt = lastUpdate;
    // -1 says that the number of steps is unknown, which also avoids dividing by zero; 2 of 5
    // steps give 0.4.
    row.progress = stepsTotal < 1 ? -1.0 : double(stepsCompleted) / double(stepsTotal);
    row.stepsCompleted = stepsCompleted;
    row.stepsTotal = stepsTotal;
    row.errorCount = errorCount;
    return row;
}

// MARK: Construction

DaemonTaskHost::DaemonTaskHost(TovimbleSettingsStore* settingsStore, ResourceGovernor* governor, QString dataFolder,
                               QObject* parent)
    : QObject(parent), serverStartTime(QDateTime::currentDateTimeUtc()), m_dataFolder(std::move(dataFolder)),
      m_settingsStore(settingsStore), m_session(std::make_unique<QNetworkAccessManager>()),
      m_resourceGovernor(governor), m_statePersistence(m_dataFolder)
{
    // Without a store from the caller the host makes and owns one; the raw pointer serves both
    // cases from here on.
    if (!m_settingsStore) {
        m_ownSettingsStore = std::make_unique<TovimbleSettingsStore>(m_dataFolder, KeychainHelper::shared());
        m_settingsStore = m_ownSettingsStore.get();
    }
    m_oauthManager = std::make_unique<OAuthManager>(*m_session, KeychainHelper::shared());
    m_oauthManager->setSettingsStore(m_settingsStore);
    try {
        m_agentDatabase = std::make_shared<AgentDatabase>();
        m_eventStore = std::make_shared<AgentEventStore>(m_agentDatabase);
    } catch (const std::exception& error) {
        qCCritical(lcStorage, "Daemon failed to open agent DB: %s", error.what());
        // Both go together, so the rest sees either a working event store or a null one. Tasks can
        // still run without it.
        m_agentDatabase.reset();
        m_eventStore.reset();
    }
    m_permissionMatrix = std::make_shared<PermissionMatrix>();
    m_apiGateway = std::make_unique<APIGateway>(*m_session, m_eventStore);
    m_apiGateway->registerService(u"llm"_s, 30);
    m_apiGateway->registerService(u"brave_search"_s, 20);
    // The same spending caps as the window's: every model call of a task
    // is priced, checked and written in the one ledger.
    m_costGovernor = std::make_shared<CostGovernorService>(m_settingsStore, m_dataFolder, m_session.get());
    m_modelCallMeter = std::make_shared<CostLedgerMeter>(m_costGovernor);
    const QString conversationsDir = appSupportDirectory(u"v2/Conversations"_s);
    m_searchIndex = std::make_unique<ConversationSearchIndex>(conversationsDir);
    m_conversationStore = std::make_unique<ConversationStore>(conversationsDir, *m_searchIndex, PrivacyRegistry::shared());
    // Must come last: it can start stored tasks at once, and their agents take the stores, gateway
    // and governor built above.
    rehydrate();
}

DaemonTaskHost::~DaemonTaskHost()
{
    // Runs still under way hold requests of this host's network manager:
    // they are stopped and given a moment to unwind before it goes.
    for (const auto& task : std::as_const(m_runningTasks)) {
        // Nothing is saved in this loop, so the state file still lists these tasks as it last knew
        // them, and those stored as active are taken up again at the next start.
        task->state = DaemonTaskState::cancelled;
        task->cancel.cancel();
        if (task->autonomousLoop)
            task->autonomousLoop->stop();
        // Frees a run parked on a pause; without this it would never resume, and the wait below
        // would last its full time.
        emit task->wakeUp();
    }
    broadcastHandler = nullptr;
    waitForRunsToEnd(5000);
    // A task object can outlive the host in a coroutine that did not end in time, so its way back
    // is cut.
    for (const auto& task : std::as_const(m_runningTasks))
        task->host = nullptr;
}

bool DaemonTaskHost::waitForRunsToEnd(int timeoutMs)
{
    // Suspended runs resume from the event loop, so events are processed here instead of sleeping.
    // Other queued handlers may therefore run inside this call.
    QDeadlineTimer deadline(timeoutMs);
    while (*m_runsInFlight > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return *m_runsInFlight == 0;
}

QString DaemonTaskHost::taskFolder(const QUuid& taskID) const
{
    return m_dataFolder + u"/DaemonTasks/"_s + uuidText(taskID);
}

std::shared_ptr<DaemonRunningTask> DaemonTaskHost::findRunning(const QUuid& id) const
{
    return m_runningTasks.value(id);
}

// MARK: Admission

QUuid DaemonTaskHost::submit(const SubmitTaskPayload& payload)
{
    // Finished tasks still in the history block their id too; an id trimmed from the history can
    // be used again.
    if (m_runningTasks.contains(payload.taskID) || m_terminalHistory.contains(payload.taskID))
        throw DaemonError(DaemonErrorCode::invalidPayload,
                          u"A task with id "_s + uuidText(payload.taskID) + u" already exists"_s);
    // Counts by state, so queued and paused tasks weigh as much as running ones. With three active
    // a fourth is refused, not queued.
    const qsizetype active = std::count_if(m_runningTasks.cbegin(), m_runningTasks.cend(),
                                           [](const auto& task) { return isActive(task->state); });
    if (active >= maxConcurrentTasks)
        throw DaemonError(DaemonErrorCode::taskCapacityExceeded,
                          u"Daemon already running %1/%2 tasks. Stop one before submitting another."_s.arg(active).arg(
                              maxConcurrentTasks));
    auto task = std::make_shared<DaemonRunningTask>(payload, this);
    m_runningTasks.insert(task->id, task);
    m_taskOrder.append(task->id);
    // The task is in the state file before it starts, so a restart in between still finds it.
    persistState();
    send(DaemonNotification{DaemonNotification::Kind::taskStateChanged, task->summary()});
    // The run may even fail and be filed within this call; the local pointer keeps the task valid
    // for the return below.
    startWaitingTasks();
    return task->id;
}

void DaemonTaskHost::startWaitingTasks()
{
    if (isPaused())
        return;
    // Counts by slot, not by state: a started task holds its slot while paused, or while its loop
    // has completed but the task is not filed yet. A task admitted in that last case waits here
    // until the slot is free.
    qsizetype running = std::count_if(m_runningTasks.cbegin(), m_runningTasks.cend(),
                                      [](const auto& task) { return task->started; });
    for (const QUuid& id : std::as_const(m_taskOrder)) {
        if (running >= maxConcurrentTasks)
            break;
        // m_taskOrder keeps the ids of filed tasks as well, so a lookup that finds nothing is
        // normal.
        const std::shared_ptr<DaemonRunningTask> task = findRunning(id);
        if (!task || task->started || !isActive(task->state))
            continue;
        startExecution(task);
        ++running;
    }
}

void DaemonTaskHost::startExecution(const std::shared_ptr<DaemonRunningTask>& task)
{
    if (task->started)
        return;
    // Set before the coroutine begins, because it runs at once up to its first suspension and can
    // come back into startWaitingTasks from there. It is never reset, so a task object gets one
    // run.
    task->started = true;
    runDetached(runTask(task), lcAssistant, u"DaemonTaskHost: task run"_s);
}

// MARK: The run

void DaemonTaskHost::buildAgent(DaemonRunningTask& task)
{
    // Called once per run. Router, service and loop are built in this order because each takes a
    // reference to the one before; all three belong to the task, while the services handed to them
    // are shared by every task of the host.
    TovimbleSettingsStore& settings = *m_settingsStore;
    task.toolRouter = std::make_unique<AssistantToolRouter>(&settings);
    task.toolRouter->setPermissionMatrix(m_permissionMatrix);
    task.toolRouter->setEventStore(m_eventStore);
    task.toolRouter->register_(std::make_shared<WebSearchTool>(WebSearchConfig{SearchProvider::duckduckgo, QString(), 5},
                                                               *m_session, m_apiGateway.get(),
                                                               &KeychainHelper::shared()));
    task.assistantService = std::make_unique<AssistantService>(settings, *task.toolRouter, *m_session,
                                                               m_oauthManager.get(), KeychainHelper::shared());
    AssistantServiceCollaborators& collaborators = task.assistantService->collaborators();
    collaborators.apiGateway = m_apiGateway.get();
    collaborators.eventStore = m_eventStore;
    collaborators.costGovernor = m_costGovernor;
    auto critique = std::make_shared<ModelSelfCritique>(
        settings, *m_session, ProviderCredentials(KeychainHelper::shared(), m_oauthManager.get()), m_apiGateway.get());
    // The critique gets its own session and credentials instead of the service's collaborators, so
    // its spending has to be metered separately.
    critique->setModelCallMeter(m_modelCallMeter);
    task.autonomousLoop = std::make_unique<AutonomousAgentLoop>(*task.assistantService, settings, critique,
                                                                std::make_shared<GoalStack>());
    task.autonomousLoop->setCostGovernor(m_costGovernor.get());
    // Each task keeps its own resume files, so a restart goes on from the
    // step it had reached.
    QDir().mkpath(taskFolder(task.id));
    task.loopPersistence = std::make_shared<AutonomousStatePersistence>(taskFolder(task.id));
    task.autonomousLoop->setPersistence(task.loopPersistence);
}

QCoro::Task<void> DaemonTaskHost::runTask(std::shared_ptr<DaemonRunningTask> task)
{
    // The host can be destroyed while this coroutine is suspended. After every co_await below,
    // self is tested before a member is touched; the task itself is kept alive by the parameter
    // taken by value.
    QPointer<DaemonTaskHost> self = this;
    ++*m_runsInFlight;
    // The guard has its own copy of the counter's pointer, so it counts down on every way out
    // without reaching through the host.
    const auto ended = qScopeGuard([counter = m_runsInFlight] { --*counter; });
    appendLog(*task, u"Task %1 starting: %2"_s.arg(uuidText(task->id), task->payload.title));
    task->state = DaemonTaskState::planning;
    task->lastUpdate = QDateTime::currentDateTimeUtc();
    publishTaskChange(*task);
    if (!m_settingsStore->settings().isProviderConfigured()) {
        // Nothing has suspended yet, so this failure is filed before startExecution returns.
        failTaskFromRun(task, kNoModelMessage);
        co_return;
    }
    buildAgent(*task);
    // Read before the loop runs, since the loop has been given the same folder for its own
    // progress.
    const std::optional<AutonomousLoopSnapshot> saved = task->loopPersistence->load();

    QCoro::Task<std::optional<Conversation>> reading = m_conversationStore->loadAsync(task->payload.conversationID);
    std::optional<Conversation> conversation = co_await reading;
    // Whoever cancelled the task also files it, so there is nothing to report here.
    if (!self || task->isCancelled())
        co_return;
    if (!conversation) {
        // A file that is there but does not read is kept aside before the
        // task starts the conversation afresh under its id.
        const QString path = m_conversationStore->filePath(task->payload.conversationID);
        if (QFile::exists(path)) {
            const QString aside = undecodableCopyPath(path);
            if (QFile::copy(path, aside))
                appendLog(*task, u"The conversation's file could not be read; it was kept at "_s + aside + u"."_s);
        }
        Conversation fresh = Conversation::make();
        fresh.id = task->payload.conversationID;
        fresh.title = task->payload.conversationTitle;
        conversation = std::move(fresh);
    }
    task->conversation = std::move(conversation);

    AutonomousAgentLoop* loop = task->autonomousLoop.get();
    // The task owns the loop; a shared pointer held in the loop's connection would keep the two
    // alive for ever.
    std::weak_ptr<DaemonRunningTask> weakTask = task;
    connect(loop, &AutonomousAgentLoop::stateChanged, task.get(), [this, weakTask] {
        if (const auto held = weakTask.lock())
            applyLoopState(*held);
    });
    // What each turn added is on disk at once: a daemon killed mid-run
    // loses nothing that was done.
    connect(loop, &AutonomousAgentLoop::turnEnded, task.get(), [this](const Conversation& current) {
        runDetached(m_conversationStore->saveAsync(current), lcAssistant, u"DaemonTaskHost: saving a turn"_s);
    });
    task->state = DaemonTaskState::running;
    task->lastUpdate = QDateTime::currentDateTimeUtc();
    publishTaskChange(*task);
    // The cap counts from here, not from submission, so time spent waiting for a slot is free.
    // Zero or less means no cap. The deadline is not stored, so a restarted task gets its full
    // time again.
    if (task->payload.maxRuntimeSeconds > 0)
        armRuntimeCap(task);

    // A pause that came while the agent was being built holds the run
    // before its first step.
    while (self && isPaused() && !task->isCancelled()) {
        task->pausedByHost = true;
        task->state = DaemonTaskState::paused;
        publishTaskChange(*task);
        // Counts the runs parked on a pause; the guard takes this one off again at the end of each
        // pass.
        ++*m_runsHeld;
        const auto woken = qScopeGuard([counter = m_runsHeld] { --*counter; });
        co_await SignalWait(task.get(), &DaemonRunningTask::wakeUp);
    }
    if (!self || task->isCancelled())
        co_return;
    // The hold is over, so a pause the loop enters later by itself is not mistaken for the host's.
    task->pausedByHost = false;

    // The loop writes into the conversation inside the task, so that optional must not be reset or
    // replaced while a run is under way.
    Conversation* conversationInPlace = &*task->conversation;
    bool ranAnything = true;
    // Saved progress goes before the goals, or a restart would repeat finished steps. Without
    // either, start() has to find the steps in the request and returns false if nothing ran. An
    // index of 2 out of 5 is logged as step 3 of 5.
    if (saved && !saved->tasks.isEmpty()) {
        appendLog(*task, u"Resuming from saved progress at step %1 of %2."_s.arg(saved->currentIndex + 1).arg(saved->tasks.size()));
        QCoro::Task<void> resuming = loop->resumeFromSnapshot(*saved, conversationInPlace, task->cancel);
        co_await resuming;
    } else if (!task->payload.goals.isEmpty()) {
        QCoro::Task<void> running = loop->runTasks(task->payload.goals, task->payload.title,
                                                   task->payload.originalRequest, conversationInPlace, task->cancel);
        co_await running;
    } else {
        QCoro::Task<bool> starting = loop->start(task->payload.originalRequest, conversationInPlace, task->cancel);
        ranAnything = co_await starting;
    }
    // Paused by the host: the loop stopped at a step boundary. It goes on
    // in place when the pause is lifted, never as a second run.
    while (self && !task->isCancelled() && !task->pendingFailure && loop->state() == LoopState::paused
           && task->pausedByHost) {
        // If the pause was lifted before the loop reached its step boundary, there is nothing to
        // wait for and the run goes straight on.
        if (isPaused()) {
            task->state = DaemonTaskState::paused;
            task->lastUpdate = QDateTime::currentDateTimeUtc();
            publishTaskChange(*task);
            ++*m_runsHeld;
            const auto woken = qScopeGuard([counter = m_runsHeld] { --*counter; });
            co_await SignalWait(task.get(), &DaemonRunningTask::wakeUp);
            if (!self || task->isCancelled())
                break;
            // Paused again between the wake-up and this point: go back and wait instead of
            // starting a step.
            if (isPaused())
                continue;
        }
        // Cleared before resuming; pause() sets it again if the host pauses during the next
        // stretch.
        task->pausedByHost = false;
        task->state = DaemonTaskState::running;
        task->lastUpdate = QDateTime::currentDateTimeUtc();
        publishTaskChange(*task);
        QCoro::Task<void> resuming = loop->resumeRemainingTasks(conversationInPlace, task->cancel);
        co_await resuming;
    }
    if (!self)
        co_return;
    // Stopped before the save, so the cap cannot cancel a task whose steps are over while its
    // conversation is being written.
    task->runtimeCap.stop();
    // Cancelled runs get here as well, so what they had done is saved before the check below ends
    // them.
    QCoro::Task<void> saving = saveConversation(task, true);
    co_await saving;
    if (!self || task->isCancelled())
        co_return;
    if (!ranAnything && !task->pendingFailure) {
        // Nothing ran: filing it as completed would claim work never done.
        task->pendingFailure = u"The request did not split into two or more steps, so nothing was run. "
                               "Submit it with goals, or as a numbered list of steps."_s;
    }
    applyOutcome(task, true);
}

QCoro::Task<void> DaemonTaskHost::saveConversation(std::shared_ptr<DaemonRunningTask> task, bool logFailure)
{
    // A run that ended before its conversation was loaded has nothing to save.
    if (!task->conversation)
        co_return;
    QPointer<DaemonTaskHost> self = this;
    try {
        QCoro::Task<void> saving = m_conversationStore->saveAsync(*task->conversation);
        co_await saving;
    } catch (const std::exception& error) {
        // The error stops here: a failed save is logged but does not change the task's outcome.
        // The host is tested first because appendLog belongs to it.
        if (self && logFailure)
            appendLog(*task, u"Save failed: "_s + QString::fromUtf8(error.what()));
    }
}

void DaemonTaskHost::applyOutcome(const std::shared_ptr<DaemonRunningTask>& task, bool firstRun)
{
    const AutonomousAgentLoop::LoopState& loopState = task->autonomousLoop->loopState();
    // Comes before the loop's own state: a run stopped at a spending cap must be filed with that
    // reason, whatever state stopping left the loop in.
    if (task->pendingFailure) {
        failTaskFromRun(task, *task->pendingFailure);
        return;
    }
    switch (loopState.kind) {
    case LoopState::failed:
        task->state = DaemonTaskState::failed;
        // State and message are set before failTask, which publishes the summary. Unlike
        // failTaskFromRun, this way leaves errorCount as it is.
        task->lastError = loopState.message;
        if (firstRun)
            appendLog(*task, u"Task failed: "_s + loopState.message);
        failTask(task, loopState.message);
        return;
    case LoopState::completed: {
        // While steps run, the count is the index of the current step, so it has to be raised to
        // the total at the end.
        task->stepsCompleted = task->stepsTotal;
        task->state = DaemonTaskState::completed;
        if (firstRun)
            appendLog(*task, u"Task completed."_s);
        completeTask(task, task->conversation ? lastAssistantText(*task->conversation) : std::nullopt);
        return;
    }
    case LoopState::paused:
        // The loop paused itself (too many errors): it waits for a person
        // to resume it, and nobody will.
        failTaskFromRun(task, u"The run paused itself after %1 errors and nobody can resume it here."_s.arg(
                                  task->autonomousLoop->totalErrorsUsed()));
        return;
    default:
        task->state = DaemonTaskState::completed;
        completeTask(task, std::nullopt);
        return;
    }
}

void DaemonTaskHost::applyLoopState(DaemonRunningTask& task)
{
    // Late signals from a loop that is being stopped, or whose task is already filed, must not
    // overwrite the final state.
    if (task.isCancelled() || !task.autonomousLoop || !m_runningTasks.contains(task.id))
        return;
    AutonomousAgentLoop* loop = task.autonomousLoop.get();
    const AutonomousAgentLoop::LoopState& loopState = loop->loopState();
    switch (loopState.kind) {
    case LoopState::executing:
        task.state = DaemonTaskState::running;
        // The index of the step under way serves as the number finished: at index 2 of 5, two
        // steps are done.
        task.stepsCompleted = loopState.taskIndex;
        // The total never shrinks: with 3 goals, a report of 5 raises it to 5, and a later report
        // of 4 leaves it there.
        task.stepsTotal = std::max<qint64>(task.stepsTotal, loopState.total);
        break;
    case LoopState::awaitingContinueApproval: {
        // Nobody is there to answer: refining goes on as the automatic
        // mode would, within the settings' round limit.
        appendLog(task, u"The self-critique asks whether to keep refining; with nobody to answer, refining goes on."_s);
        QPointer<AutonomousAgentLoop> guarded = loop;
        // The loop is still inside its signal here. The answer waits for the event loop, so it
        // does not re-enter the loop in the middle of a state change.
        QTimer::singleShot(0, loop, [guarded] {
            if (guarded)
                guarded->answerContinuePrompt(u"refine"_s);
        });
        break;
    }
    case LoopState::awaitingBudgetApproval: {
        // Going past a spending cap needs a person's approval; the task
        // ends rather than holding its slot for ever.
        task.pendingFailure = QString::asprintf("Budget cap hit on %s: $%.4f of $%.4f. Going past it needs a person's "
                                                "approval, so the task was stopped.",
                                                qUtf8Printable(loopState.scope), loopState.current, loopState.limit);
        QPointer<AutonomousAgentLoop> guarded = loop;
        QTimer::singleShot(0, loop, [guarded] {
            if (guarded)
                guarded->stop();
        });
        break;
    }
    case LoopState::failed:
        // The task stays in m_runningTasks and keeps its slot until applyOutcome files it.
        task.state = DaemonTaskState::failed;
        task.lastError = loopState.message;
        break;
    case LoopState::planning: task.state = DaemonTaskState::planning; break;
    case LoopState::reviewing: task.state = DaemonTaskState::running; break;
    case LoopState::completed:
        // Every step is done from this moment, not only once it is filed.
        task.state = DaemonTaskState::completed;
        task.stepsCompleted = task.stepsTotal;
        break;
    case LoopState::paused: task.state = DaemonTaskState::paused; break;
    case LoopState::idle: break;
    }
    task.lastUpdate = QDateTime::currentDateTimeUtc();
    publishTaskChange(task);
}

void DaemonTaskHost::armRuntimeCap(const std::shared_ptr<DaemonRunningTask>& task)
{
    const double seconds = task->payload.maxRuntimeSeconds;
    // Beyond what a date can hold the cap is no cap.
    if (!(seconds < 1e11))
        return;
    task->runtimeDeadline = QDateTime::currentDateTimeUtc().addMSecs(qint64(seconds * 1000.0));
    std::weak_ptr<DaemonRunningTask> weakTask = task;
    const auto rearm = [weakTask] {
        if (const auto held = weakTask.lock()) {
            const qint64 remaining = QDateTime::currentDateTimeUtc().msecsTo(held->runtimeDeadline);
            // QTimer takes an int of milliseconds, about 24.8 days at most, so longer caps run in
            // stretches. A cap of 30 days is 2592000000 ms: the first shot comes after 2147483647
            // ms and the second after the remaining 444516353. A deadline already past gives 0 and
            // fires at once.
            held->runtimeCap.start(int(std::clamp<qint64>(remaining, 0, INT_MAX)));
        }
    };
    // The timer is part of the task, so its handler holds the task weakly; a shared pointer here
    // would keep the task from ever being freed.
    connect(&task->runtimeCap, &QTimer::timeout, task.get(), [this, weakTask, rearm] {
        const auto held = weakTask.lock();
        if (!held || held->isCancelled())
            return;
        // Reached after each partial stretch, and also if the system clock was set back meanwhile.
        if (QDateTime::currentDateTimeUtc() < held->runtimeDeadline) {
            rearm();
            return;
        }
        appendLog(*held, u"Task hit maxRuntime cap of %1s — cancelling."_s.arg(qint64(held->payload.maxRuntimeSeconds)));
        // A task stopped by the cap is filed as cancelled, not as failed.
        stopTask(held->id);
    });
    rearm();
}

// MARK: Reports

void DaemonTaskHost::appendLog(DaemonRunningTask& task, const QString& text)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    task.logLines.append({now, text});
    // Keeps the newest logCap lines and drops from the front. The lines live only in memory; the
    // state file does not hold them, so a restart begins with an empty log.
    if (task.logLines.size() > DaemonRunningTask::logCap)
        task.logLines.remove(0, task.logLines.size() - DaemonRunningTask::logCap);
    qCInfo(lcAssistant, "[task %s] %s", qUtf8Printable(uuidText(task.id)), qUtf8Printable(text));
    DaemonNotification notification{DaemonNotification::Kind::taskLogLine};
    notification.taskID = task.id;
    notification.line = text;
    notification.timestamp = now;
    send(notification);
}

void DaemonTaskHost::failTaskFromRun(const std::shared_ptr<DaemonRunningTask>& task, const QString& message)
{
    // Everything the summary shows is set before failTask, which saves and announces it.
    task->lastError = message;
    ++task->errorCount;
    task->state = DaemonTaskState::failed;
    task->lastUpdate = QDateTime::currentDateTimeUtc();
    appendLog(*task, u"Failure: "_s + message);
    failTask(task, message);
}

void DaemonTaskHost::publishTaskChange(DaemonRunningTask& task)
{
    // Saved before it is announced, so subscribers hear of a change only after the write was
    // tried. Each call writes the whole table.
    persistState();
    send(DaemonNotification{DaemonNotification::Kind::taskStateChanged, task.summary()});
}

void DaemonTaskHost::file(const std::shared_ptr<DaemonRunningTask>& task)
{
    // The caller must pass a pointer of its own: a reference to the entry inside m_runningTasks
    // would be gone after this line.
    m_runningTasks.remove(task->id);
    m_terminalHistory.insert(task->id, task);
    // Finished tasks are cancelled as well, so a run or signal that still checks the token does no
    // more work for a filed task.
    task->cancel.cancel();
    task->runtimeCap.stop();
    // Its resume files are of no further use.
    QDir(taskFolder(task->id)).removeRecursively();
    emit task->wakeUp();
}

void DaemonTaskHost::completeTask(const std::shared_ptr<DaemonRunningTask>& task, std::optional<QString> summaryText)
{
    // Filing comes first because it frees the slot that startWaitingTasks hands on at the end;
    // trimming comes before saving, so the file holds the shortened history.
    file(task);
    trimTerminalHistory();
    persistState();
    send(DaemonNotification{DaemonNotification::Kind::taskStateChanged, task->summary()});
    DaemonNotification done{DaemonNotification::Kind::taskCompleted};
    done.taskID = task->id;
    done.summaryText = std::move(summaryText);
    send(done);
    startWaitingTasks();
}

void DaemonTaskHost::failTask(const std::shared_ptr<DaemonRunningTask>& task, const QString& message)
{
    // The same order as in completeTask: subscribers get the new state first, then the reason for
    // the failure, and only then does a waiting task start.
    file(task);
    trimTerminalHistory();
    persistState();
    send(DaemonNotification{DaemonNotification::Kind::taskStateChanged, task->summary()});
    DaemonNotification failed{DaemonNotification::Kind::taskFailed};
    failed.taskID = task->id;
    failed.error = message;
    send(failed);
    startWaitingTasks();
}

void DaemonTaskHost::trimTerminalHistory()
{
    if (m_terminalHistory.size() <= terminalHistoryCap)
        return;
    QList<std::shared_ptr<DaemonRunningTask>> tasks = m_terminalHistory.values();
    // Oldest change first, so the loop removes from the front: two entries over the cap cost the
    // two tasks updated longest ago.
    std::sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a->lastUpdate < b->lastUpdate; });
    for (qsizetype i = 0; i < tasks.size() - terminalHistoryCap; ++i)
        m_terminalHistory.remove(tasks[i]->id);
}

void DaemonTaskHost::send(DaemonNotification notification)
{
    // No handler can be set from outside during construction, so what rehydrated tasks report by
    // then is dropped.
    if (broadcastHandler)
        broadcastHandler(notification);
}

void DaemonTaskHost::sendDaemonState()
{
    DaemonNotification notification{DaemonNotification::Kind::daemonStateChanged};
    notification.status = status();
    send(notification);
}

// MARK: Stop

void DaemonTaskHost::cancelTask(DaemonRunningTask& task)
{
    // This only marks, stops and announces the task. The caller has to file it afterwards, or it
    // would stay in m_runningTasks.
    task.cancel.cancel();
    task.runtimeCap.stop();
    // Cancelled first: what the stopping loop reports changes nothing.
    task.state = DaemonTaskState::cancelled;
    if (task.autonomousLoop)
        task.autonomousLoop->stop();
    task.lastUpdate = QDateTime::currentDateTimeUtc();
    publishTaskChange(task);
    // A run held by a pause wakes up, sees the cancellation and ends.
    emit task.wakeUp();
}

bool DaemonTaskHost::stopTask(const QUuid& taskID)
{
    const std::shared_ptr<DaemonRunningTask> task = findRunning(taskID);
    // An unknown id and a task that has already finished are answered alike.
    if (!task)
        return false;
    cancelTask(*task);
    file(task);
    trimTerminalHistory();
    persistState();
    send(DaemonNotification{DaemonNotification::Kind::taskStateChanged, task->summary()});
    startWaitingTasks();
    return true;
}

void DaemonTaskHost::stopAllTasks()
{
    // A copy, because file() removes entries from m_runningTasks during the loop. Waiting tasks
    // are cancelled too, so there is none left to start afterwards.
    const QList<std::shared_ptr<DaemonRunningTask>> tasks = m_runningTasks.values();
    for (const std::shared_ptr<DaemonRunningTask>& task : tasks) {
        cancelTask(*task);
        file(task);
    }
    m_runningTasks.clear();
    trimTerminalHistory();
    persistState();
    sendDaemonState();
}

// MARK: Pause

void DaemonTaskHost::pause(PauseReason reason)
{
    const bool wasPaused = isPaused();
    // Each reason is a bit of its own, and the host stays paused until the last one is lifted. A
    // second reason is only recorded, since the tasks are already held.
    m_pauseReasons |= int(reason);
    if (wasPaused)
        return;
    for (const QUuid& id : std::as_const(m_taskOrder)) {
        const std::shared_ptr<DaemonRunningTask> task = findRunning(id);
        if (!task || !task->started)
            continue;
        // Tells runTask that this pause is the host's and will be lifted. Tasks not yet started
        // need no mark: startWaitingTasks does nothing while the host is paused.
        task->pausedByHost = true;
        // The loop stops at its next step boundary and keeps its place.
        if (task->autonomousLoop)
            task->autonomousLoop->pause();
        // A task still planning keeps its state here; runTask marks it paused when it reaches its
        // hold.
        if (task->state == DaemonTaskState::running)
            task->state = DaemonTaskState::paused;
        task->lastUpdate = QDateTime::currentDateTimeUtc();
        publishTaskChange(*task);
    }
    sendDaemonState();
}

void DaemonTaskHost::lift(PauseReason reason)
{
    // Lifting a reason that was not set changes nothing, so a wake-up without a recorded sleep is
    // not counted as a cycle.
    if ((m_pauseReasons & int(reason)) == 0)
        return;
    m_pauseReasons &= ~int(reason);
    if (reason == PauseReason::sleep)
        ++m_sleepWakeCycles;
    // With two reasons set, lifting the first ends here and the tasks stay held.
    if (isPaused())
        return;
    // A copy, because a woken run may finish and change m_runningTasks while this loop is under
    // way.
    const QList<std::shared_ptr<DaemonRunningTask>> tasks = m_runningTasks.values();
    for (const std::shared_ptr<DaemonRunningTask>& task : tasks)
        emit task->wakeUp();
    startWaitingTasks();
    sendDaemonState();
}

// MARK: Queries

DaemonStatus DaemonTaskHost::status() const
{
    DaemonStatus result;
    result.isRunning = true;
    result.pid = qint32(::getpid());
    result.startedAt = serverStartTime;
    result.uptimeSeconds = double(serverStartTime.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
    // Finished tasks are counted only while the history keeps them, and cancelled ones fall under
    // failed.
    for (const DaemonTaskSummary& summary : listTasks()) {
        if (isActive(summary.state))
            ++result.activeTaskCount;
        else if (summary.state == DaemonTaskState::completed)
            ++result.completedTaskCount;
        else
            ++result.failedTaskCount;
    }
    if (m_resourceGovernor) {
        const ResourceGovernor::Snapshot snapshot = m_resourceGovernor->lastSnapshot();
        result.cpuPercent = snapshot.cpuPercent;
        result.memoryMB = snapshot.memoryMB;
    }
    result.isPaused = isPaused();
    result.sleepWakeCycles = m_sleepWakeCycles;
    return result;
}

QList<DaemonTaskSummary> DaemonTaskHost::listTasks() const
{
    QList<DaemonTaskSummary> rows;
    QSet<QUuid> listed;
    for (const QUuid& id : m_taskOrder) {
        // An id can stand in m_taskOrder twice, when it was submitted again after its first task
        // was trimmed from the history; it gets one row.
        if (const std::shared_ptr<DaemonRunningTask> task = findRunning(id); task && !listed.contains(id)) {
            rows.append(task->summary());
            listed.insert(id);
        }
    }
    QList<std::shared_ptr<DaemonRunningTask>> finished = m_terminalHistory.values();
    std::sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a->createdAt < b->createdAt; });
    for (const std::shared_ptr<DaemonRunningTask>& task : finished) {
        if (!listed.contains(task->id))
            rows.append(task->summary());
    }
    return rows;
}

std::optional<DaemonTaskDetail> DaemonTaskHost::taskDetail(const QUuid& taskID) const
{
    // Running tasks first, then the history. Once trimmed from there, a task has no details left.
    std::shared_ptr<DaemonRunningTask> task = findRunning(taskID);
    if (!task)
        task = m_terminalHistory.value(taskID);
    if (!task)
        return std::nullopt;
    return DaemonTaskDetail{task->summary(), task->payload.originalRequest, task->payload.goals, task->logLines,
                            task->lastError};
}

// MARK: State file

void DaemonTaskHost::persistState()
{
    DaemonStateSnapshot snapshot;
    snapshot.updatedAt = QDateTime::currentDateTimeUtc();
    const auto add = [&](const std::shared_ptr<DaemonRunningTask>& task) {
        PersistedDaemonTask stored;
        stored.id = task->id;
        stored.title = task->payload.title;
        stored.originalRequest = task->payload.originalRequest;
        stored.goals = task->payload.goals;
        stored.conversationID = task->payload.conversationID;
        stored.conversationTitle = task->payload.conversationTitle;
        stored.state = task->state;
        stored.stepsCompleted = task->stepsCompleted;
        stored.stepsTotal = task->stepsTotal;
        stored.errorCount = task->errorCount;
        stored.createdAt = task->createdAt;
        stored.updatedAt = task->lastUpdate;
        stored.lastError = task->lastError;
        stored.maxRuntimeSeconds = task->payload.maxRuntimeSeconds;
        stored.retryUntilSuccess = task->payload.retryUntilSuccess;
        snapshot.tasks.append(stored);
    };
    // Active tasks are written in order of submission, because rehydrate builds m_taskOrder from
    // the order in the file and so keeps their turns.
    for (const QUuid& id : std::as_const(m_taskOrder)) {
        if (const std::shared_ptr<DaemonRunningTask> task = findRunning(id))
            add(task);
    }
    for (const std::shared_ptr<DaemonRunningTask>& task : std::as_const(m_terminalHistory))
        add(task);
    m_statePersistence.save(snapshot);
}

void DaemonTaskHost::rehydrate()
{
    const std::optional<DaemonStateSnapshot> snapshot = m_statePersistence.load();
    if (!snapshot)
        return;
    for (const PersistedDaemonTask& stored : snapshot->tasks) {
        // If the file holds an id twice, the first record wins.
        if (m_runningTasks.contains(stored.id) || m_terminalHistory.contains(stored.id))
            continue;
        SubmitTaskPayload payload{stored.id,           stored.title,
                                  stored.originalRequest, stored.goals,
                                  stored.conversationID, stored.conversationTitle,
                                  stored.maxRuntimeSeconds, stored.retryUntilSuccess};
        auto task = std::make_shared<DaemonRunningTask>(payload, this);
        // The constructor has set fresh dates and a step total from the goals; the stored values
        // replace them, so a restart does not make old tasks look new.
        task->state = stored.state;
        task->stepsCompleted = stored.stepsCompleted;
        task->stepsTotal = stored.stepsTotal;
        task->errorCount = stored.errorCount;
        task->createdAt = stored.createdAt;
        task->lastUpdate = stored.updatedAt;
        task->lastError = stored.lastError;
        if (!isActive(stored.state)) {
            m_terminalHistory.insert(task->id, task);
            continue;
        }
        // started is still false, so even a task stored as running or paused waits for a slot and
        // gets a new run, which goes on from its saved progress if there is some.
        m_runningTasks.insert(task->id, task);
        m_taskOrder.append(task->id);
        qCInfo(lcAssistant, "Daemon rehydrating task %s (%s)", qUtf8Printable(uuidText(task->id)),
               qUtf8Printable(stored.title));
    }
    // No more than the usual three run at once; the rest wait their turn.
    startWaitingTasks();
}
