#include "agent/runner/PhasedTaskRunner.h"

#include "agent/TaskPlanner.h"

#include "assistant/AssistantService.h"
#include "conversation/ConversationSummary.h"
#include "conversation/StreamedReply.h"
#include "automation/BackgroundTaskEngine.h"
#include "core/LoggedText.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/OneShotContinuation.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "cost/CostGovernorService.h"
#include "storage/PrivacyRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QSet>
#include <QTimer>
#include <QVariantMap>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>

using namespace Qt::StringLiterals;

// The run a coroutine belongs to: a cancel (or a newer run) cancels its
// token, and from then on the coroutine changes nothing of the runner.
struct PhasedTaskRunner::Run {
    CancelToken cancel = CancelToken::create();
    QString reason;
    // A scheduled run stops between phases once its cost passes this.
    std::optional<double> maxCostUSD;
    // Why a limit stopped the run (its cost, a turn's cap of tool rounds):
    // its state, its log and a scheduled run's summary say it.
    QString limitStop;
    bool scheduled = false;
    // The background engine counts this run as running.
    bool engineHeld = false;
    // What the run waits for while paused, and the answer it waits on:
    // true to go on, false to stop.
    PauseReason pause = PauseReason::none;
    std::shared_ptr<OneShotContinuation<bool>> pauseAnswer;
    // The caps the person let this run go past: each phase has its own
    // conversation, and "Resume anyway" was meant for the whole run.
    QStringList overriddenScopes;
    // The claim of the phase under way on its conversation.
    TurnClaims::Claim phaseClaim;
};

namespace {

using Category = ProgressEntry::Category;

constexpr qsizetype kTurnFailureWindow = 5;
constexpr qsizetype kReviewFailureWindow = 8;
constexpr qsizetype kGiveUpWindow = 3;
constexpr qsizetype kMaxErrorLines = 10;

// A turn of the run stopped at its cap of tool rounds: the run stops
// there, as at any of its limits (Run::limitStop says which).
struct StoppedAtLimit : std::exception {
    const char* what() const noexcept override { return "stopped at a limit"; }
};

// Stops a coroutine whose run was cancelled or whose runner is gone: it
// must not touch the runner afterwards.
void throwIfStopped(const QPointer<PhasedTaskRunner>& self, const CancelToken& cancel)
{
    if (!self || cancel.isCancelled())
        throw OperationCancelledError();
}

QString errorDescription(const std::exception& error)
{
    if (const auto* service = dynamic_cast<const AssistantServiceError*>(&error))
        return service->errorDescription();
    return QString::fromUtf8(error.what());
}

bool hasFailingToolMessage(const Conversation& conversation, qsizetype window)
{
    const QList<AssistantMessage>& messages = conversation.messages;
    for (qsizetype i = std::max<qsizetype>(0, messages.size() - window); i < messages.size(); ++i) {
        const AssistantMessage& message = messages.at(i);
        if (message.role == MessageRole::tool && message.toolResult && message.toolResult->isError)
            return true;
    }
    return false;
}

// The ids of the conversation's messages, before a turn: the turn's own
// messages are the others. (Their places would not tell: a compaction
// during the turn folds earlier messages into one summary.)
QSet<QUuid> messageIDs(const Conversation& conversation)
{
    QSet<QUuid> ids;
    for (const AssistantMessage& message : conversation.messages)
        ids.insert(message.id);
    return ids;
}

// The last assistant message that is not one of `earlier`; -1 when there
// is none.
qsizetype lastReplyIndex(const Conversation& conversation, const QSet<QUuid>& earlier)
{
    for (qsizetype i = conversation.messages.size() - 1; i >= 0; --i) {
        const AssistantMessage& message = conversation.messages.at(i);
        if (message.role == MessageRole::assistant && !earlier.contains(message.id))
            return i;
    }
    return -1;
}

bool signalsReviewPass(const QString& reply)
{
    const QStringList lines = reply.split(u'\n');
    return std::any_of(lines.cbegin(), lines.cend(), [](const QString& line) {
        return trimmedSpacesAndTabs(line).startsWith(QLatin1StringView(Conversation::reviewPassedMarker));
    });
}

QString reviewErrors(const QString& reply)
{
    static const QStringList kMarkers{u"error"_s, u"fail"_s, u"warning"_s, u"not found"_s, u"undefined"_s};
    QStringList picked;
    for (const QString& line : reply.split(u'\n')) {
        const QString lower = line.toLower();
        if (std::any_of(kMarkers.cbegin(), kMarkers.cend(), [&](const QString& m) { return lower.contains(m); }))
            picked.append(line);
        if (picked.size() == kMaxErrorLines)
            break;
    }
    return picked.isEmpty() ? prefixCharacters(reply, 500) : picked.join(u'\n');
}

bool repliesGiveUp(const Conversation& conversation)
{
    static const QStringList kPhrases{u"cannot fix"_s, u"unable to fix"_s, u"don't know how to fix"_s,
                                      u"can't fix"_s, u"beyond my ability"_s};
    const QList<AssistantMessage>& messages = conversation.messages;
    for (qsizetype i = std::max<qsizetype>(0, messages.size() - kGiveUpWindow); i < messages.size(); ++i) {
        if (messages.at(i).role != MessageRole::assistant)
            continue;
        const QString lower = messages.at(i).text.toLower();
        if (std::any_of(kPhrases.cbegin(), kPhrases.cend(), [&](const QString& p) { return lower.contains(p); }))
            return true;
    }
    return false;
}

std::chrono::milliseconds pacing(BackgroundTaskEngine::ExecutionMode mode)
{
    switch (mode) {
    case BackgroundTaskEngine::ExecutionMode::foreground: return std::chrono::milliseconds(0);
    case BackgroundTaskEngine::ExecutionMode::background: return std::chrono::milliseconds(500);
    case BackgroundTaskEngine::ExecutionMode::lowPower: return std::chrono::milliseconds(2000);
    case BackgroundTaskEngine::ExecutionMode::scheduled: return std::chrono::milliseconds(1000);
    }
    return std::chrono::milliseconds(0);
}

} // namespace

PhasedTaskRunner::PhasedTaskRunner(AssistantService& assistantService, BackgroundTaskEngine* backgroundEngine,
                                   QObject* parent)
    : AutonomousTaskRunner(parent), m_assistantService(assistantService), m_backgroundEngine(backgroundEngine)
{
    if (backgroundEngine) {
        connect(backgroundEngine, &BackgroundTaskEngine::systemDidWake, this, &PhasedTaskRunner::resumeAfterWake);
        // The run's place is on disk before the machine goes down, whether
        // or not it pauses at its next step.
        connect(backgroundEngine, &BackgroundTaskEngine::systemWillSleep, this, [this] {
            if (m_run && !m_state.isFinished() && m_state.kind != RunnerState::Kind::paused)
                saveSnapshot();
        });
    }
}

PhasedTaskRunner::~PhasedTaskRunner()
{
    if (m_run) {
        m_run->cancel.cancel();
        answerPause(*m_run, false);
    }
}

void PhasedTaskRunner::setConversationHooks(ConversationFactory create, ConversationSink save,
                                            QuestionKeeper keepQuestion)
{
    m_createConversation = std::move(create);
    m_saveConversation = std::move(save);
    m_keepQuestion = std::move(keepQuestion);
}

// MARK: State

void PhasedTaskRunner::setState(RunnerState state)
{
    if (m_state == state)
        return;
    const bool wasActive = isActive();
    m_state = std::move(state);
    emit stateChanged();
    saveSnapshotOfLiveRun();
    if (wasActive != isActive()) {
        emit activeChanged();
        emit phasesChanged();  // the current phase is marked only while a run goes on
    }
}

void PhasedTaskRunner::setPhase(int index, const std::function<void(TaskPhase&)>& change)
{
    change(m_phases[index]);
    emit phasesChanged();
    saveSnapshotOfLiveRun();
}

void PhasedTaskRunner::saveSnapshotOfLiveRun()
{
    // A resume after a crash knows each step the run took, from its
    // planning on: a run killed before its plan came keeps its request. A
    // stopped or reset run has let go of m_run and writes nothing, and an
    // ended one keeps the file its end left (or took away).
    if (m_run && !m_state.isFinished())
        saveSnapshot();
}

void PhasedTaskRunner::log(std::optional<int> phaseIndex, ProgressEntry::Category category, const QString& message,
                           const QString& content)
{
    m_progressLog.append(ProgressEntry{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), phaseIndex, category,
                                       message + content});
    if (m_progressLog.size() > kProgressLogLimit)
        m_progressLog.remove(0, m_progressLog.size() - kProgressLogLimit);
    // A private run's words stay in the panel; the log keeps only sizes of
    // what a run says or makes.
    const QString logged = isPrivateRun() ? u"(a private run)"_s
                           : content.isEmpty() ? message
                                               : message + u"("_s + loggedSize(content) + u")"_s;
    qCInfo(lcAutonomous).noquote() << u"AutonomousTaskRunner: [%1] %2"_s.arg(toString(category), logged);
    emit progressLogChanged();
}

void PhasedTaskRunner::reset()
{
    if (const std::shared_ptr<Run> run = std::exchange(m_run, {})) {
        run->cancel.cancel();
        answerPause(*run, false);
        finishRun(run);
    }
    setState({});
    m_phases.clear();
    m_currentPhaseIndex = 0;
    m_progressLog.clear();
    m_startedAt.reset();
    m_totalCostUSD = 0;
    m_originalPrompt.clear();
    m_overallGoal.clear();
    m_privacy = ConversationPrivacy::normal;
    m_activeConversationID.reset();
    m_resumedConversation.reset();
    m_countedCost.clear();
    m_runConversations.clear();
    emit phasesChanged();
    emit progressLogChanged();
    emit totalCostUSDChanged();
}

// MARK: Starting and stopping

std::optional<QString> PhasedTaskRunner::refusalWhileActive()
{
    if (m_state.isFinished())
        return std::nullopt;
    const QString refusal = u"Cannot start: runner is already active (state="_s + m_state.text() + u")"_s;
    log(std::nullopt, Category::error, refusal);
    return refusal;
}

std::shared_ptr<PhasedTaskRunner::Run> PhasedTaskRunner::beginRun(const QString& prompt, ConversationPrivacy privacy)
{
    reset();
    m_originalPrompt = prompt;
    m_privacy = privacy;
    m_startedAt = QDateTime::currentDateTimeUtc();
    m_run = std::make_shared<Run>();
    emit phasesChanged();
    return m_run;
}

std::optional<QString> PhasedTaskRunner::start(QString prompt, ConversationPrivacy privacy)
{
    if (std::optional<QString> refusal = refusalWhileActive())
        return refusal;
    const std::shared_ptr<Run> run = beginRun(prompt, privacy);
    // The reason is logged and shown by the system's list of inhibitors.
    run->reason = isPrivateRun() ? u"Autonomous task"_s : u"Autonomous task: "_s + RedactedPreview::left(prompt, 60);
    tellEngineStarted(*run);
    runDetached(runStarted(prompt, run), lcAutonomous, u"AutonomousTaskRunner: run"_s);
    return std::nullopt;
}

namespace {

bool isFinished(const TaskRunnerSnapshot::PersistedPhase& phase)
{
    const std::optional<PhaseStatus> status = phaseStatusFromString(phase.status);
    return status && isTerminal(*status);
}

// The run of that resume file had ended: every phase finished, or the
// phase it ends with failed with at most one unfinished phase after it
// (the failed end, which leaves the file as it was after that phase). A
// phase saves it as it begins, so a run cut off anywhere else shows a
// phase under way, or a finished one with more than one to go; one cut
// off while it planned has no phases at all.
bool endedAsSaved(const TaskRunnerSnapshot& run)
{
    if (run.isPlanning())
        return false;
    const auto unfinished = std::count_if(run.phases.cbegin(), run.phases.cend(),
                                          [](const auto& phase) { return !isFinished(phase); });
    if (unfinished == 0)
        return true;
    const qsizetype current = run.currentPhaseIndex;
    if (current < 0 || current >= run.phases.size())
        return false;
    const TaskRunnerSnapshot::PersistedPhase& last = run.phases.at(current);
    return last.status == toString(PhaseStatus::failed) && unfinished <= 1;
}

} // namespace

std::optional<TaskRunnerSnapshot> PhasedTaskRunner::interruptedRun()
{
    if (!m_state.isFinished())
        return std::nullopt;
    const JsonReadResult read = readJsonFile(snapshotPath());
    if (read.status == JsonReadResult::Status::missing || read.status == JsonReadResult::Status::unreadable)
        return std::nullopt;
    QString error = read.error;
    if (read.ok()) {
        try {
            TaskRunnerSnapshot run = TaskRunnerSnapshot::fromJson(read.value);
            if (!endedAsSaved(run))
                return run;
            error.clear();
        } catch (const JsonDecodeError& decoding) {
            error = QString::fromUtf8(decoding.what());
        }
    }
    if (!error.isEmpty())
        qCCritical(lcAutonomous).noquote()
            << u"AutonomousTaskRunner: the resume file does not decode and is removed — %1"_s.arg(error);
    deleteSnapshot();
    return std::nullopt;
}

void PhasedTaskRunner::discardInterruptedRun()
{
    if (m_state.isFinished())
        deleteSnapshot();
}

std::optional<QString> PhasedTaskRunner::resume(TaskRunnerSnapshot saved, std::optional<Conversation> phaseConversation)
{
    if (std::optional<QString> refusal = refusalWhileActive())
        return refusal;
    // What was under way when the run was cut off begins again; what had
    // finished stays as it ended.
    QList<TaskPhase> phases;
    int first = -1;
    for (const TaskRunnerSnapshot::PersistedPhase& persisted : std::as_const(saved.phases)) {
        TaskPhase phase{persisted.id, int(phases.size()), persisted.name, persisted.description};
        const std::optional<PhaseStatus> status = phaseStatusFromString(persisted.status);
        if (status && isTerminal(*status)) {
            phase.status = *status;
            phase.debugAttempts = persisted.debugAttempts;
            phase.reviewErrors = persisted.reviewErrors;
            phase.result = persisted.result;
        } else if (first < 0) {
            first = phase.index;
        }
        phases.append(phase);
    }
    // Cut off before its plan came, the run plans again from its request.
    const bool planAgain = saved.isPlanning();
    if (first < 0 && !planAgain) {
        deleteSnapshot();
        return u"Nothing of that run is left to do."_s;
    }
    const std::shared_ptr<Run> run = beginRun(saved.originalPrompt);
    if (saved.maxCostUSD && *saved.maxCostUSD >= 0)
        run->maxCostUSD = saved.maxCostUSD;
    if (saved.conversationID)
        m_runConversations.insert(*saved.conversationID);
    m_overallGoal = saved.overallGoal;
    m_phases = phases;
    m_startedAt = saved.startedAt;
    m_totalCostUSD = std::max(0.0, saved.totalCostUSD);
    if (phaseConversation && phaseConversation->id == saved.conversationID)
        m_resumedConversation = std::move(phaseConversation);
    emit phasesChanged();
    emit totalCostUSDChanged();
    log(std::nullopt, Category::info,
        planAgain ? u"Resuming: planning again"_s
                  : u"Resuming at phase %1 of %2"_s.arg(first + 1).arg(m_phases.size()));
    run->reason = u"Autonomous task: "_s + RedactedPreview::left(saved.originalPrompt, 60);
    tellEngineStarted(*run);
    runDetached(runStarted(saved.originalPrompt, run, planAgain ? -1 : first), lcAutonomous,
                u"AutonomousTaskRunner: resumed run"_s);
    return std::nullopt;
}

QCoro::Task<> PhasedTaskRunner::runStarted(QString prompt, std::shared_ptr<Run> run, int resumeAt)
{
    const QPointer<PhasedTaskRunner> self(this);
    ++*m_runsInFlight;
    const auto ended = qScopeGuard([counter = m_runsInFlight] { --*counter; });
    QCoro::Task<> body = runBody(prompt, run, resumeAt);
    co_await body;
    if (self)
        finishRun(run);
}

void PhasedTaskRunner::tellEngineStarted(Run& run)
{
    if (!m_backgroundEngine || run.engineHeld)
        return;
    run.engineHeld = true;
    m_backgroundEngine->taskStarted(run.reason, run.scheduled);
}

void PhasedTaskRunner::finishRun(const std::shared_ptr<Run>& run)
{
    // Told once per start (a cancel may have told it already): the engine
    // counts running tasks.
    if (!run->engineHeld)
        return;
    run->engineHeld = false;
    if (m_backgroundEngine)
        m_backgroundEngine->taskEnded(run->scheduled);
}

QCoro::Task<ScheduledTaskResult> PhasedTaskRunner::runScheduled(ScheduledTask task)
{
    if (!m_state.isFinished()) {
        qCCritical(lcAutonomous).noquote()
            << u"AutonomousTaskRunner: cannot run scheduled task '%1' — runner is busy"_s.arg(task.name);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        ScheduledTaskResult skipped{false, u"Skipped: runner was busy with another task"_s, now, now, std::nullopt};
        skipped.ran = false;
        co_return skipped;
    }
    const QPointer<PhasedTaskRunner> self(this);
    ++*m_runsInFlight;
    const auto ended = qScopeGuard([counter = m_runsInFlight] { --*counter; });
    const std::shared_ptr<Run> run = beginRun(task.prompt);
    run->reason = u"Scheduled: "_s + task.name;
    run->maxCostUSD = task.maxCostPerRun;
    run->scheduled = true;
    tellEngineStarted(*run);
    QCoro::Task<> body = runBody(task.prompt, run);
    co_await body;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!self)
        co_return ScheduledTaskResult{false, u"Task runner unavailable"_s, now, now, std::nullopt};

    QStringList lines;
    for (const TaskPhase& phase : std::as_const(m_phases)) {
        const QString word = phase.status == PhaseStatus::completed ? u"done"_s : toString(phase.status);
        lines.append(u"["_s + word + u"] "_s + phase.name);
    }
    const bool success = m_state.kind == RunnerState::Kind::completed && !run->cancel.isCancelled();
    QString summary =
        !lines.isEmpty() ? lines.join(u'\n') : (success ? u"Completed successfully"_s : u"Failed"_s);
    if (!run->limitStop.isEmpty())
        summary += u'\n' + run->limitStop;
    ScheduledTaskResult result{success, summary, m_startedAt.value_or(now), now, m_totalCostUSD};
    finishRun(run);
    co_return result;
}

namespace {

QCoro::Task<ScheduledTaskResult> runScheduledOn(std::weak_ptr<PhasedTaskRunner> weakRunner, ScheduledTask task)
{
    if (const std::shared_ptr<PhasedTaskRunner> runner = weakRunner.lock()) {
        QCoro::Task<ScheduledTaskResult> running = runner->runScheduled(std::move(task));
        ScheduledTaskResult result = co_await running;
        co_return result;
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ScheduledTaskResult missing{false, u"Task runner unavailable"_s, now, now, std::nullopt};
    missing.ran = false;
    co_return missing;
}

} // namespace

PhasedTaskRunner::ScheduledExecutor PhasedTaskRunner::scheduledRunsOf(std::weak_ptr<PhasedTaskRunner> runner)
{
    return [runner](ScheduledTask task) { return runScheduledOn(runner, std::move(task)); };
}

void PhasedTaskRunner::cancel()
{
    if (!m_run && m_state.isFinished())
        return;
    if (const std::shared_ptr<Run> run = std::exchange(m_run, {})) {
        run->cancel.cancel();
        answerPause(*run, false);
        finishRun(run);
    }
    for (int i = 0; i < m_phases.size(); ++i) {
        if (!isTerminal(m_phases.at(i).status))
            m_phases[i].status = PhaseStatus::skipped;
    }
    emit phasesChanged();
    setState(TaskRunnerState::stopped());
    log(std::nullopt, Category::info, u"Cancelled by user"_s);
    // Stopped for good: nothing to offer at the next start.
    deleteRunSnapshot();
}

void PhasedTaskRunner::resumeAfterWake()
{
    // A run paused for sleep goes on once the machine is back, rather than
    // holding the runner paused until someone presses stop.
    if (m_run && m_run->pause == PauseReason::sleep)
        answerPause(*m_run, true);
}

bool PhasedTaskRunner::isAwaitingBudgetDecision() const
{
    return m_run && m_run->pause == PauseReason::budget && m_run->pauseAnswer;
}

void PhasedTaskRunner::resumeAfterBudgetOverride()
{
    if (isAwaitingBudgetDecision())
        answerPause(*m_run, true);
}

void PhasedTaskRunner::stopAtBudgetPause()
{
    if (isAwaitingBudgetDecision())
        cancel();
}

void PhasedTaskRunner::answerPause(Run& run, bool goOn)
{
    if (const std::shared_ptr<OneShotContinuation<bool>> answer = std::exchange(run.pauseAnswer, {}))
        QTimer::singleShot(0, [answer, goOn] { answer->resume(goOn); });
}

QCoro::Task<> PhasedTaskRunner::waitAtPause(std::shared_ptr<Run> run, PauseReason reason, RunnerState paused)
{
    const QPointer<PhasedTaskRunner> self(this);
    const auto answer = std::make_shared<OneShotContinuation<bool>>();
    run->pause = reason;
    run->pauseAnswer = answer;
    setState(std::move(paused));
    // A run that waits keeps the machine up for nothing: it may sleep.
    finishRun(run);
    auto answered = answer->answer();
    const bool goOn = co_await answered;
    throwIfStopped(self, run->cancel);
    run->pause = PauseReason::none;
    if (!goOn)
        throw OperationCancelledError();
    tellEngineStarted(*run);
}

// MARK: The run

QCoro::Task<> PhasedTaskRunner::runBody(QString prompt, std::shared_ptr<Run> run, int resumeAt)
{
    try {
        if (resumeAt >= 0) {
            QCoro::Task<> phases = executePhases(run, resumeAt);
            co_await phases;
            co_return;
        }
        setState(RunnerState{RunnerState::Kind::planning});
        log(std::nullopt, Category::planning, u"Analyzing task and generating execution plan..."_s);
        QCoro::Task<QStringList> planning = plan(prompt, run);
        const QStringList steps = co_await planning;

        m_phases.clear();
        if (!steps.isEmpty()) {
            for (int k = 0; k < steps.size(); ++k)
                m_phases.append(TaskPhase{QUuid::createUuid(), k, u"Phase %1"_s.arg(k + 1), steps.at(k)});
            log(std::nullopt, Category::planning, u"Plan created with %1 phases"_s.arg(m_phases.size()));
        } else {
            m_phases.append(TaskPhase{QUuid::createUuid(), 0, u"Execute"_s, prompt});
            m_overallGoal = prompt;
            log(std::nullopt, Category::planning, u"Single-phase task detected"_s);
        }
        emit phasesChanged();
        QCoro::Task<> phases = executePhases(run, 0);
        co_await phases;
    } catch (const OperationCancelledError&) {
        // Stopped: the cancel has set what there is to set.
    }
}

QCoro::Task<QStringList> PhasedTaskRunner::plan(QString prompt, std::shared_ptr<Run> run)
{
    if (!m_planner)
        co_return QStringList{prompt};
    const QPointer<PhasedTaskRunner> self(this);
    const Planner planner = m_planner;
    PlannedSteps planned;
    try {
        QCoro::Task<PlannedSteps> planning = planner(prompt, run->cancel);
        planned = co_await planning;
    } catch (const std::exception& error) {
        throwIfStopped(self, run->cancel);
        qCCritical(lcAutonomous).noquote()
            << u"AutonomousTaskRunner: planning failed — %1"_s.arg(errorDescription(error));
        m_overallGoal = prompt;
        co_return QStringList();
    }
    throwIfStopped(self, run->cancel);
    m_overallGoal = planned.goal;
    co_return planned.steps.size() >= 2 ? planned.steps : QStringList();
}

namespace {

QCoro::Task<PhasedTaskRunner::PlannedSteps> decomposedSteps(std::weak_ptr<TaskPlanner> planner, QString request,
                                                            CancelToken cancel)
{
    const std::shared_ptr<TaskPlanner> held = planner.lock();
    if (!held)
        co_return PhasedTaskRunner::PlannedSteps{QString(), QStringList{request}};
    QCoro::Task<ExecutionPlan> decomposing = held->decompose(request, cancel);
    const ExecutionPlan plan = co_await decomposing;
    PhasedTaskRunner::PlannedSteps steps{plan.goal, {}};
    for (const PlanStep& step : plan.steps)
        steps.steps.append(step.description);
    co_return steps;
}

} // namespace

PhasedTaskRunner::Planner PhasedTaskRunner::plannerOver(std::weak_ptr<TaskPlanner> planner)
{
    return [planner](QString request, CancelToken cancel) {
        return decomposedSteps(planner, std::move(request), std::move(cancel));
    };
}

QCoro::Task<> PhasedTaskRunner::executePhases(std::shared_ptr<Run> run, int firstIndex)
{
    const QPointer<PhasedTaskRunner> self(this);
    for (int i = firstIndex;; ++i) {
        if (i >= m_phases.size() || run->cancel.isCancelled() || m_state.kind == RunnerState::Kind::paused)
            break;
        m_currentPhaseIndex = i;
        emit phasesChanged();
        QCoro::Task<bool> executing = executePhase(i, run);
        bool completed = false;
        bool atLimit = false;
        try {
            completed = co_await executing;
        } catch (const StoppedAtLimit&) {
            atLimit = true;
        }
        throwIfStopped(self, run->cancel);
        if (m_activeConversationID)
            addPhaseCost(*m_activeConversationID);
        if (atLimit) {
            stopAtLimit(i, *run);
            co_return;
        }
        saveSnapshot();
        if (run->maxCostUSD && m_totalCostUSD > *run->maxCostUSD && i + 1 < m_phases.size()) {
            run->limitStop = u"Stopped: the run cost "_s + CostGovernor::formatUSD(m_totalCostUSD)
                + u", over its limit of "_s + CostGovernor::formatUSD(*run->maxCostUSD) + u" per run"_s;
            stopAtLimit(i, *run);
            co_return;
        }

        const TaskPhase& phase = m_phases.at(i);
        if (!completed && phase.status == PhaseStatus::failed) {
            const auto remaining = std::count_if(m_phases.cbegin() + i, m_phases.cend(),
                                                 [](const TaskPhase& p) { return !isTerminal(p.status); });
            if (remaining > 1) {
                log(i, Category::error, u"Phase failed, continuing to next phase"_s);
            } else {
                setState(RunnerState::failed(u"Phase '"_s + phase.name + u"' failed: "_s
                                             + phase.reviewErrors.value_or(u"unknown error"_s)));
                co_return;
            }
        }

        if (m_backgroundEngine) {
            const std::chrono::milliseconds wait = pacing(m_backgroundEngine->currentMode());
            if (wait.count() > 0) {
                try {
                    QCoro::Task<> sleeping = cancellableSleep(wait, run->cancel);
                    co_await sleeping;
                } catch (const OperationCancelledError&) {
                }
                throwIfStopped(self, run->cancel);
            }
        }
        if (m_backgroundEngine && m_backgroundEngine->takeSleepAdvisory()) {
            saveSnapshot();
            log(std::nullopt, Category::info, u"System going to sleep - saving state and pausing"_s);
            // The run stays under way while paused: its end comes after the
            // wake, and a scheduled run reports that end, not the pause.
            QCoro::Task<> sleeping = waitAtPause(run, PauseReason::sleep, RunnerState{RunnerState::Kind::paused});
            co_await sleeping;
            log(std::nullopt, Category::info, u"System woke - resuming"_s);
            setState(RunnerState{RunnerState::Kind::advancing});
        }
    }

    if (std::any_of(m_phases.cbegin(), m_phases.cend(), [](const TaskPhase& p) { return !isTerminal(p.status); }))
        co_return;
    QStringList failed;
    for (const TaskPhase& phase : std::as_const(m_phases)) {
        if (phase.status == PhaseStatus::failed)
            failed.append(phase.name);
    }
    if (!failed.isEmpty()) {
        setState(RunnerState::failed(u"Failed phases: "_s + failed.join(u", "_s)));
        log(std::nullopt, Category::error, u"Task completed with failures: "_s, failed.join(u", "_s));
    } else {
        setState(RunnerState{RunnerState::Kind::completed});
        log(std::nullopt, Category::completed, u"All phases completed successfully"_s);
    }
    deleteRunSnapshot();
}

void PhasedTaskRunner::stopAtLimit(int index, const Run& run)
{
    // A stop, as the person's own is: what was not finished is left undone,
    // not failed.
    for (TaskPhase& phase : m_phases) {
        if (!isTerminal(phase.status))
            phase.status = PhaseStatus::skipped;
    }
    emit phasesChanged();
    log(index, Category::info, run.limitStop);
    setState(RunnerState::stopped(run.limitStop));
    // Stopped for good: nothing to resume.
    deleteRunSnapshot();
}

void PhasedTaskRunner::addPhaseCost(const QUuid& conversationID)
{
    // Each phase has a conversation of its own: what that conversation cost
    // since we last looked is the phase's cost, whichever conversation the
    // governor happens to be counting.
    const std::shared_ptr<CostGovernorService> governor = m_costGovernor.lock();
    if (!governor)
        return;
    const double total = governor->conversationTotal(conversationID);
    const double counted = m_countedCost.value(conversationID);
    if (total > counted) {
        m_totalCostUSD += total - counted;
        m_countedCost.insert(conversationID, total);
        emit totalCostUSDChanged();
    }
}

// MARK: One phase

QString PhasedTaskRunner::phasePrompt(int index) const
{
    QStringList lines;
    lines.append(u"[Autonomous Task Runner — Phase %1 of %2]"_s.arg(index + 1).arg(m_phases.size()));
    // The sidebar names the phase's conversation by this line, else by the
    // phase's.
    lines.append(QLatin1StringView(ConversationSummary::runGoalLabel) + m_overallGoal);
    lines.append(QString());
    QStringList completed;
    for (int k = 0; k < index && k < m_phases.size(); ++k) {
        const TaskPhase& phase = m_phases.at(k);
        if (phase.status == PhaseStatus::completed)
            completed.append(u"- Phase %1 ("_s.arg(phase.index + 1) + phase.name + u"): "_s
                             + phase.result.value_or(u"done"_s));
    }
    if (!completed.isEmpty()) {
        lines.append(u"Completed phases:"_s);
        lines.append(completed);
        lines.append(QString());
    }
    lines.append(QLatin1StringView(ConversationSummary::runPhaseLabel) + m_phases.at(index).description);
    lines.append(QString());
    lines.append(
        u"Execute this phase thoroughly. Use all necessary tools. When done, the output will be automatically reviewed."_s);
    return lines.join(u'\n');
}

void PhasedTaskRunner::enterReview(int index, const QString& line)
{
    setPhase(index, [](TaskPhase& p) { p.status = PhaseStatus::reviewing; });
    setState(RunnerState::reviewing(index));
    log(index, Category::reviewing, line);
}

void PhasedTaskRunner::completePhase(int index, const QString& output, const QString& line, const QString& content)
{
    setPhase(index, [&](TaskPhase& p) {
        p.status = PhaseStatus::completed;
        p.completedAt = QDateTime::currentDateTimeUtc();
        p.result = output;
        p.reviewErrors.reset();
    });
    log(index, Category::completed, line, content);
}

QCoro::Task<bool> PhasedTaskRunner::executePhase(int index, std::shared_ptr<Run> run)
{
    if (index < 0 || index >= m_phases.size())
        co_return false;
    const QPointer<PhasedTaskRunner> self(this);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setPhase(index, [&](TaskPhase& p) {
        p.status = PhaseStatus::executing;
        p.startedAt = now;
    });
    setState(RunnerState::executing(index, int(m_phases.size())));
    log(index, Category::executing, u"Starting: "_s, m_phases.at(index).description);

    Conversation conversation;
    if (m_resumedConversation) {
        conversation = *std::exchange(m_resumedConversation, std::nullopt);
    } else {
        if (m_createConversation) {
            conversation = m_createConversation();
        } else {
            conversation = Conversation::make();
            conversation.title = u"Autonomous Phase %1"_s.arg(index + 1);
        }
        // The run's privacy, known to every store that asks the registry
        // before anything of the phase is written.
        conversation.privacy = m_privacy;
        m_assistantService.privacyRegistry().setMode(conversation.id, m_privacy);
    }
    // The phase's conversation is the run's until the phase ends: no
    // device's or platform's turn begins there meanwhile.
    const std::optional<TurnClaims::Claim> claim =
        m_assistantService.turnClaims().claim(conversation.id, TurnClaims::Holder::run);
    m_activeConversationID = conversation.id;
    m_runConversations.insert(conversation.id);
    if (claim)
        run->phaseClaim = *claim;
    const auto released = qScopeGuard([run] { run->phaseClaim = {}; });
    // The run's place is on disk from the phase's start: a run killed in
    // the middle of it is offered again at the next start.
    saveSnapshot();
    emit phaseConversationStarted(conversation);

    auto finish = [&](TaskPhase& p, PhaseStatus status) {
        p.status = status;
        p.completedAt = QDateTime::currentDateTimeUtc();
    };

    // The cycle: turn, review, then debug turns with re-reviews. A stop
    // leaves by exception; the conversation is handed on all the same.
    std::exception_ptr stopped;
    bool completed = false;
    try {
        QCoro::Task<std::optional<QString>> turn = runPhaseTurn(phasePrompt(index), &conversation, run);
        if (const std::optional<QString> failure = co_await turn) {
            setPhase(index, [&](TaskPhase& p) {
                finish(p, PhaseStatus::failed);
                p.reviewErrors = *failure;
            });
            log(index, Category::error, *failure);
        } else {
            enterReview(index, u"Self-reviewing output..."_s);
            QCoro::Task<ReviewOutcome> reviewing = selfReview(index, &conversation, run);
            const ReviewOutcome review = co_await reviewing;
            if (review.passed) {
                completePhase(index, review.output, u"Phase completed: "_s, RedactedPreview::prefix(review.output, 100));
                completed = true;
            } else {
                // Every debug turn is given the first review's errors.
                const QString firstErrors = review.errors;
                setPhase(index, [&](TaskPhase& p) { p.reviewErrors = firstErrors; });
                for (int attempt = 1; attempt <= kMaxDebugAttempts && !completed; ++attempt) {
                    if (run->cancel.isCancelled() || m_state.kind == RunnerState::Kind::paused)
                        break;
                    setPhase(index, [&](TaskPhase& p) {
                        p.status = PhaseStatus::debugging;
                        p.debugAttempts = attempt;
                    });
                    setState(RunnerState::debugging(index, attempt));
                    log(index, Category::debugging,
                        u"Debug attempt %1/%2: fixing errors..."_s.arg(attempt).arg(kMaxDebugAttempts));
                    QCoro::Task<bool> debugging = selfDebug(index, firstErrors, attempt, &conversation, run);
                    if (!co_await debugging)
                        continue;
                    enterReview(index, u"Re-reviewing after fix..."_s);
                    QCoro::Task<ReviewOutcome> rereviewing = selfReview(index, &conversation, run);
                    const ReviewOutcome again = co_await rereviewing;
                    if (again.passed) {
                        completePhase(index, again.output,
                                      u"Phase completed after %1 debug attempt(s)"_s.arg(attempt));
                        completed = true;
                    } else {
                        setPhase(index, [&](TaskPhase& p) { p.reviewErrors = again.errors; });
                    }
                }
                if (!completed) {
                    setPhase(index, [&](TaskPhase& p) { finish(p, PhaseStatus::failed); });
                    log(index, Category::error, u"Failed after %1 debug attempts"_s.arg(kMaxDebugAttempts));
                }
            }
        }
    } catch (const OperationCancelledError&) {
        stopped = std::current_exception();
    } catch (const StoppedAtLimit&) {
        stopped = std::current_exception();
    }
    if (self && m_saveConversation)
        m_saveConversation(conversation);
    if (stopped)
        std::rethrow_exception(stopped);
    co_return completed;
}

QCoro::Task<std::optional<qint64>> PhasedTaskRunner::sendTurn(QString text, Conversation* conversation,
                                                              bool promptInPlace, std::shared_ptr<Run> run)
{
    const QPointer<PhasedTaskRunner> self(this);
    const CancelToken cancel = run->cancel;
    TurnClaims::Claim claim = run->phaseClaim;
    // However the turn ends, it is saved as it lands, and its note goes
    // after that save; a turn the app's end cuts off keeps its note.
    const auto landed = qScopeGuard([self, conversation, claim, save = m_saveConversation]() mutable {
        if (!self)
            return;
        if (save)
            save(*conversation);
        claim.noteEnded();
    });
    // The turn's question is on disk, and the turn noted under way, before
    // the model hears of it, as a window's turn's is.
    if (!promptInPlace)
        conversation->appendMessage(AssistantMessage::agentPrompt(text));
    if (m_keepQuestion) {
        QCoro::Task<void> keeping = m_keepQuestion(claim, *conversation);
        co_await keeping;
        throwIfStopped(self, cancel);
    } else if (m_saveConversation) {
        m_saveConversation(*conversation);
    }
    // Another turn's call may hold the service (the chat's, or a stopped
    // run's winding down); a stop ends the wait at once.
    QCoro::Task<std::optional<TurnClaims::ServiceTurn>> waiting =
        m_assistantService.turnClaims().takeServiceWhenFree(cancel);
    std::optional<TurnClaims::ServiceTurn> serviceTurn = co_await waiting;
    throwIfStopped(self, cancel);
    if (!serviceTurn)
        throw OperationCancelledError();
    m_serviceBusy = true;
    // What streams of the turn's replies: a reply the turn never finished
    // (a stop, a failed call) stays in the phase's conversation, marked as
    // cut off, as a chat's does.
    const auto streamed = std::make_shared<StreamedReply>();
    m_turnConversation = conversation;
    m_turnStreamed = streamed;
    const QMetaObject::Connection following = connect(
        &m_assistantService, &AssistantService::streamingEvent, this,
        [streamed](const StreamingEvent& event) { streamed->note(event); });
    std::exception_ptr failure;
    std::optional<qint64> stepCap;
    try {
        QCoro::Task<> turn = m_assistantService.send(text, conversation, true, cancel);
        co_await turn;
        // Read before another turn may start on the service.
        if (self)
            stepCap = m_assistantService.lastTurnStepCap();
    } catch (...) {
        failure = std::current_exception();
    }
    disconnect(following);
    if (failure)
        streamed->keepCutOffIn(*conversation);
    serviceTurn.reset();
    if (self) {
        m_serviceBusy = false;
        m_turnConversation = nullptr;
        m_turnStreamed.reset();
        emit turnEnded();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return stepCap;
}

std::optional<Conversation> PhasedTaskRunner::turnSoFar() const
{
    if (!m_serviceBusy || !m_turnConversation)
        return std::nullopt;
    Conversation copy = *m_turnConversation;
    if (m_turnStreamed)
        m_turnStreamed->keepCutOffIn(copy);
    return copy;
}

QCoro::Task<PhasedTaskRunner::TurnEnd> PhasedTaskRunner::tryTurn(QString text, Conversation* conversation,
                                                                  std::shared_ptr<Run> run)
{
    const QPointer<PhasedTaskRunner> self(this);
    // A turn refused at a cap leaves its prompt in the conversation: sent
    // again, it is not written a second time.
    bool promptInPlace = false;
    for (;;) {
        if (const std::shared_ptr<CostGovernorService> governor = m_costGovernor.lock()) {
            for (const QString& scope : std::as_const(run->overriddenScopes))
                governor->acknowledgeOverride(conversation->id, scope);
        }
        TurnEnd end;
        std::optional<qint64> stepCap;
        std::optional<QString> pausedScope;
        QString amounts;
        try {
            QCoro::Task<std::optional<qint64>> turn = sendTurn(text, conversation, promptInPlace, run);
            stepCap = co_await turn;
        } catch (const AssistantServiceError& error) {
            if (error.code() == AssistantServiceErrorCode::budgetPaused) {
                pausedScope = error.detail();
                amounts = CostGovernor::formatUSD(error.current()) + u" of "_s + CostGovernor::formatUSD(error.limit());
            } else
                end.failure = error.errorDescription();
        } catch (const std::exception& error) {
            end.failure = errorDescription(error);
        }
        throwIfStopped(self, run->cancel);
        // Whatever the turn was (the phase's, a review, a fix), it did not
        // end: the run stops at that limit rather than judging it.
        if (stepCap) {
            run->limitStop = AssistantService::stepCapStatement(*stepCap);
            throw StoppedAtLimit();
        }
        if (!pausedScope)
            co_return end;

        // A refused turn is no failed attempt: the run waits, then sends
        // the same turn again.
        const RunnerState before = m_state;
        const int phase = m_currentPhaseIndex;
        log(phase, Category::info,
            u"Budget cap hit for "_s + *pausedScope + u" ("_s + amounts + u") - paused until Resume anyway or Stop"_s);
        QCoro::Task<> waiting = waitAtPause(run, PauseReason::budget, RunnerState::pausedAtBudget(*pausedScope));
        co_await waiting;
        if (!run->overriddenScopes.contains(*pausedScope))
            run->overriddenScopes.append(*pausedScope);
        log(phase, Category::info, u"Resumed past the budget cap"_s);
        setState(before);
        promptInPlace = true;
    }
}

QCoro::Task<std::optional<QString>> PhasedTaskRunner::runPhaseTurn(QString prompt, Conversation* conversation,
                                                                    std::shared_ptr<Run> run)
{
    QCoro::Task<TurnEnd> turn = tryTurn(prompt, conversation, run);
    const TurnEnd end = co_await turn;
    if (end.failure) {
        qCCritical(lcAutonomous).noquote() << u"AutonomousTaskRunner: phase execution error — %1"_s.arg(*end.failure);
        co_return u"Execution failed"_s;
    }
    if (!hasFailingToolMessage(*conversation, kTurnFailureWindow))
        co_return std::nullopt;
    co_return u"Execution failed"_s;
}

QCoro::Task<PhasedTaskRunner::ReviewOutcome> PhasedTaskRunner::selfReview(int index, Conversation* conversation,
                                                                         std::shared_ptr<Run> run)
{
    const QString prompt =
        u"[Self-Review — Phase %1]\nYou just completed: "_s.arg(index + 1) + m_phases.at(index).description
        + u"\n\nNow verify your work:\n1. Run the build/compile command if you wrote code (e.g., npm run build, "
          "cargo check, python -c \"import ...\")\n2. Run any tests if they exist (e.g., npm test, pytest, cargo "
          "test)\n3. Check for obvious errors in the files you created/modified\n4. Verify the output matches what "
          "was requested\n\nReport what you found. If everything passes, say \"REVIEW_PASSED\". If there are "
          "errors, list them clearly."_s;
    const QSet<QUuid> before = messageIDs(*conversation);
    QCoro::Task<TurnEnd> turn = tryTurn(prompt, conversation, run);
    const TurnEnd end = co_await turn;
    if (end.failure)
        co_return ReviewOutcome{false, u"Review failed"_s, *end.failure};

    // Only this turn's reply counts: an earlier answer is no review.
    const qsizetype replyIndex = lastReplyIndex(*conversation, before);
    const QString reply = replyIndex >= 0 ? conversation->messages.at(replyIndex).text : QString();
    const QString output = RedactedPreview::prefix(reply, 200);
    if (replyIndex < 0)
        co_return ReviewOutcome{false, u"No review output"_s, u"The review turn gave no reply."_s};
    if (signalsReviewPass(reply) && !hasFailingToolMessage(*conversation, kReviewFailureWindow))
        co_return ReviewOutcome{true, output, QString()};
    co_return ReviewOutcome{false, output, reviewErrors(reply)};
}

QCoro::Task<bool> PhasedTaskRunner::selfDebug(int index, QString errors, int attempt, Conversation* conversation,
                                              std::shared_ptr<Run> run)
{
    const QString prompt = u"[Self-Debug — Phase %1, Attempt %2/%3]\nThe review found errors in your work:\n\n"_s
                               .arg(index + 1)
                               .arg(attempt)
                               .arg(kMaxDebugAttempts)
        + errors
        + u"\n\nFix these errors now. Focus on the specific issues listed above.\nAfter fixing, the output will be "
          "re-reviewed automatically."_s;
    const QSet<QUuid> before = messageIDs(*conversation);
    QCoro::Task<TurnEnd> turn = tryTurn(prompt, conversation, run);
    const TurnEnd end = co_await turn;
    if (end.failure) {
        qCCritical(lcAutonomous).noquote() << u"AutonomousTaskRunner: debug attempt failed — %1"_s.arg(*end.failure);
        co_return false;
    }
    // A turn that gave no reply reports no fix either.
    co_return lastReplyIndex(*conversation, before) >= 0 && !hasFailingToolMessage(*conversation, kTurnFailureWindow)
        && !repliesGiveUp(*conversation);
}

// MARK: The resume file

QString PhasedTaskRunner::snapshotPath()
{
    if (m_snapshotPath.isEmpty())
        m_snapshotPath = QDir(appSupportDirectory(u"v2"_s)).filePath(u"TaskRunnerSnapshot.json"_s);
    return m_snapshotPath;
}

bool PhasedTaskRunner::runHoldsDeletedConversation() const
{
    const PrivacyRegistry& registry = m_assistantService.privacyRegistry();
    return std::any_of(m_runConversations.cbegin(), m_runConversations.cend(),
                       [&](const QUuid& id) { return registry.isDeleted(id); });
}

void PhasedTaskRunner::saveSnapshot()
{
    if (isPrivateRun())
        return;
    // Deleted, whether or not the delete's walk has reached this store yet:
    // nothing of it is written again, and what was written goes.
    if (runHoldsDeletedConversation()) {
        deleteSnapshot();
        return;
    }
    TaskRunnerSnapshot snapshot;
    snapshot.originalPrompt = m_originalPrompt;
    snapshot.overallGoal = m_overallGoal;
    for (const TaskPhase& phase : std::as_const(m_phases))
        snapshot.phases.append(TaskRunnerSnapshot::PersistedPhase::from(phase));
    snapshot.currentPhaseIndex = m_currentPhaseIndex;
    snapshot.state = m_state.text();
    snapshot.conversationID = m_activeConversationID;
    snapshot.startedAt = m_startedAt.value_or(QDateTime::currentDateTimeUtc());
    snapshot.updatedAt = QDateTime::currentDateTimeUtc();
    snapshot.totalCostUSD = m_totalCostUSD;
    if (m_run)
        snapshot.maxCostUSD = m_run->maxCostUSD;
    QString error;
    if (!writeFileAtomically(snapshotPath(), QJsonDocument(snapshot.toJson()).toJson(QJsonDocument::Compact), &error))
        qCCritical(lcAutonomous).noquote() << u"AutonomousTaskRunner: snapshot save failed — %1"_s.arg(error);
}

void PhasedTaskRunner::deleteSnapshot()
{
    QFile::remove(snapshotPath());
}

void PhasedTaskRunner::deleteRunSnapshot()
{
    if (!isPrivateRun())
        deleteSnapshot();
}

QCoro::Task<bool> PhasedTaskRunner::forgetConversation(QUuid conversationID)
{
    // The run under way stops (its stop removes the file) when it worked
    // there; else an interrupted run's file goes when it names it. A
    // private run has no file: the one there is another run's.
    if (m_runConversations.contains(conversationID)) {
        cancel();
        if (!isPrivateRun()) {
            deleteSnapshot();
            co_return !QFile::exists(snapshotPath());
        }
    }
    const JsonReadResult read = readJsonFile(snapshotPath());
    if (read.status == JsonReadResult::Status::missing)
        co_return true;
    if (!read.ok() || !read.value.isObject())
        co_return true;
    const QUuid named = QUuid::fromString(read.value.toObject().value(u"conversationID"_s).toString());
    if (named != conversationID)
        co_return true;
    deleteSnapshot();
    co_return !QFile::exists(snapshotPath());
}

// MARK: Rows for the chat's panel

QString PhasedTaskRunner::totalCostText() const
{
    return CostGovernor::formatUSD(m_totalCostUSD);
}

QVariantList PhasedTaskRunner::phaseRows() const
{
    QVariantList rows;
    for (const TaskPhase& phase : m_phases) {
        rows.append(QVariantMap{
            {u"name"_s, phase.name},
            {u"description"_s, phase.description},
            {u"status"_s, toString(phase.status)},
            {u"debugAttempts"_s, phase.debugAttempts},
            {u"isCurrent"_s, phase.index == m_currentPhaseIndex && isActive()},
        });
    }
    return rows;
}

QVariantList PhasedTaskRunner::recentProgressRows() const
{
    QVariantList rows;
    for (qsizetype i = std::max<qsizetype>(0, m_progressLog.size() - kRecentProgressRows); i < m_progressLog.size();
         ++i) {
        const ProgressEntry& entry = m_progressLog.at(i);
        rows.append(QVariantMap{{u"category"_s, toString(entry.category)}, {u"message"_s, entry.message}});
    }
    return rows;
}
