/*
 * Runs the enabled trigger rules on a worker thread: each pass reads them from the database, skips
 * those still cooling down, tests their conditions and carries out the actions of those that hold.
 * Workflows and tools run on the main thread while the worker waits for their outcome; the firing
 * is then logged as an event and stamped on the rule. m_lock guards the stop flag, the pass
 * request and the pending call, while m_metricsLock guards the metric values alone. start() has no
 * effect once stop() has been called, because the stop flag is not cleared again.
 */
#include "automation/triggers/TriggerEngine.h"

#include "assistant/AssistantToolRouter.h"
#include "automation/CronExpression.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqliteDatabase.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTimeZone>

#include <cmath>

// One action handed to the main thread; the worker waits on it until the
// action finishes or the engine stops. Outlives the engine when the action
// does.
struct TriggerEngine::MainThreadCall {
    // Guards outcome and abandoned, which the worker's wait reads and the main thread sets.
    std::mutex lock;
    std::condition_variable finished;
    std::optional<ActionOutcome> outcome;
    // Set by stop() to release the worker without an outcome; the action itself may go on running.
    bool abandoned = false;
};

namespace {

// Bounds the events fetched for one condition, so a pattern count is taken over at most this many.
constexpr int kEventQueryLimit = 500;

QCoro::Task<void> finishMainThreadCall(std::shared_ptr<TriggerEngine::MainThreadCall> call,
                                       QCoro::Task<TriggerEngine::ActionOutcome> work);

}  // namespace

TriggerEngine::TriggerEngine(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                             std::shared_ptr<WorkflowOrchestrator> orchestrator, AssistantToolRouter* toolRouter,
                             QObject* parent)
    : QObject(parent),
      m_database(std::move(database)),
      m_eventStore(std::move(eventStore)),
      m_workflowOrchestrator(std::move(orchestrator)),
      m_toolRouter(toolRouter)
{
    // Once the main loop has ended, an action handed to it never finishes:
    // the worker would wait for it while the app goes.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &TriggerEngine::stop);
}

TriggerEngine::~TriggerEngine()
{
    // The worker uses the members, so it must be joined before they are destroyed; destroying a
    // std::thread that is still joinable would also end the process.
    stop();
}

// Must not run on the worker, which cannot join itself. A second call, as when the destructor
// follows aboutToQuit, finds nothing left to join and returns.
void TriggerEngine::stop()
{
    {
        // awaitOnMainThread checks m_stopping and registers its call under this same lock. Either
        // it sees the stop and hands nothing over, or the call is already visible here and gets
        // abandoned; the worker cannot slip between the two and wait on.
        std::lock_guard guard(m_lock);
        m_stopping = true;
        if (m_pendingCall) {
            std::lock_guard callGuard(m_pendingCall->lock);
            m_pendingCall->abandoned = true;
            m_pendingCall->finished.notify_all();
        }
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void TriggerEngine::start(double intervalSeconds)
{
    if (m_worker.joinable())
        return;
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return;
    }
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // isfinite then catches infinity.
    if (!(intervalSeconds > 0) || !std::isfinite(intervalSeconds)) {
        qCWarning(lcAssistant, "TriggerEngine: refused the interval %f", intervalSeconds);
        return;
    }
    m_worker = std::thread([this, intervalSeconds] { runWorker(intervalSeconds); });
    qCInfo(lcAssistant, "Trigger engine started (interval: %llds)", static_cast<long long>(intervalSeconds));
}

// The flag outlasts the notification: a request made during a pass is found by the worker's next
// wait, which then returns at once. Several requests made during one pass merge into a single
// further pass.
void TriggerEngine::evaluateNow()
{
    {
        std::lock_guard guard(m_lock);
        m_passRequested = true;
    }
    m_wake.notify_all();
}

void TriggerEngine::runWorker(double intervalSeconds)
{
    // The worker opens its own read-only connection to a file database, and closes it on this same
    // thread at the end. An in-memory database cannot be reached through a path, so there, and
    // when opening fails, m_connection stays null and readRules goes through the pool.
    if (!m_database->dbPool().isInMemory()) {
        SqliteOpenOptions options;
        options.readOnly = true;
        try {
            m_connection = std::make_unique<SqliteDatabase>(m_database->dbPool().path(), options);
        } catch (const SqliteError& error) {
            qCWarning(lcStorage) << "TriggerEngine: no read connection of its own —" << error.message();
        }
    }
    const auto interval = std::chrono::duration<double>(intervalSeconds);
    // No trigger fires before the redaction knows the keyring's secrets: a
    // firing logs, notifies and runs tools. The wait looks up now and then,
    // and a stop ends it at once.
    if (const std::optional<QFuture<void>> loading = SecretRedaction::knownSecretsPending()) {
        std::unique_lock lock(m_lock);
        // The future's completion does not notify m_wake, hence the 50 ms timeout to look again.
        // The wait releases m_lock meanwhile, so stop() can set its flag.
        while (!m_stopping && !loading->isFinished())
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stopping; });
    }
    for (;;) {
        {
            std::lock_guard guard(m_lock);
            if (m_stopping)
                break;
        }
        evaluateAll();
        ++m_passes;
        std::unique_lock lock(m_lock);
        // The first pass runs before any wait, so the interval counts from the end of one pass to
        // the start of the next. The predicate is tested before sleeping, which keeps a stop or
        // request that came during the pass from being missed.
        m_wake.wait_for(lock, interval, [this] { return m_stopping || m_passRequested; });
        m_passRequested = false;
        if (m_stopping)
            break;
    }
    m_connection.reset();
}

QDateTime TriggerEngine::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// Rules are read afresh in each pass, so without the remembered key a bad row would fill the log.
// Callers prefix the key with row, condition or action, so one rule can be reported once for each
// kind of problem. No lock guards the set: it belongs to the thread that runs the pass.
void TriggerEngine::reportBadRowOnce(const QString& key, const QString& message)
{
    if (m_reportedRows.contains(key))
        return;
    m_reportedRows.insert(key);
    qCWarning(lcStorage).noquote() << "TriggerEngine: skipped" << message;
}

// Has two levels of failure: a TriggerRecordError drops one row, while a SqliteError drops the
// whole result, including rows already read, so the pass has no rules to test.
QList<TriggerRecord> TriggerEngine::readRules()
{
    QList<TriggerRecord> rules;
    const auto read = [&](SqliteDatabase& db) {
        SqliteStatement statement = db.prepare(QStringLiteral("SELECT ") + TriggerRecord::columnList()
                                               + QStringLiteral(" FROM triggers WHERE enabled = 1"));
        while (statement.step()) {
            // One row that cannot be read costs only itself.
            try {
                rules.append(TriggerRecord::fromRow(statement));
            } catch (const TriggerRecordError& error) {
                reportBadRowOnce(QStringLiteral("row ") + statement.text(0), error.message());
            }
        }
    };
    try {
        if (m_connection)
            m_connection->transaction([&] { read(*m_connection); });
        else
            m_database->dbPool().read(read);
    } catch (const SqliteError& error) {
        qCWarning(lcStorage) << "TriggerEngine: reading the rules failed —" << error.message();
        return {};
    }
    return rules;
}

void TriggerEngine::evaluateAll()
{
    for (const TriggerRecord& record : readRules()) {
        {
            // Checked before each rule, so a stop during a long list takes effect after the
            // current rule rather than after the pass.
            std::lock_guard guard(m_lock);
            if (m_stopping)
                return;
        }
        // With a cooldown of 300, a rule fired 299.5 seconds ago is skipped and one fired exactly
        // 300 seconds ago is tested again. A lastFired ahead of the clock gives a negative gap,
        // which also skips the rule for any cooldown from zero up. A rule that has not fired yet
        // has no cooldown to wait out.
        if (record.lastFired && double(record.lastFired->msecsTo(now())) / 1000.0 < double(record.cooldownSeconds))
            continue;
        const std::optional<TriggerCondition> condition = record.condition();
        if (!condition) {
            reportBadRowOnce(QStringLiteral("condition ") + record.id,
                             QStringLiteral("trigger '%1': its condition does not decode").arg(record.name));
            continue;
        }
        if (!evaluateCondition(*condition))
            continue;
        // fire() returns true for a failed or refused action too, so those start the cooldown as
        // well and are not retried in the next pass.
        if (fire(record))
            markFired(record);
    }
}

bool TriggerEngine::evaluateCondition(const TriggerCondition& condition) const
{
    switch (condition.type) {
    case TriggerConditionType::threshold:
        return evaluateThreshold(condition);
    case TriggerConditionType::pattern:
        return evaluatePattern(condition);
    case TriggerConditionType::schedule:
        return evaluateSchedule(condition);
    case TriggerConditionType::absence:
        return evaluateAbsence(condition);
    case TriggerConditionType::compound:
        // The empty case is ruled out here because all_of over no parts is true, and a compound
        // without parts would then fire on each pass its cooldown allows.
        return condition.subConditions && !condition.subConditions->isEmpty()
            && evaluateCompound(*condition.subConditions);
    }
    return false;
}

bool TriggerEngine::evaluateThreshold(const TriggerCondition& condition) const
{
    if (!condition.metric || !condition.op || !condition.value)
        return false;
    double x = 0;
    {
        // The value is copied out under the lock, which is released before the comparison. A
        // metric that has not been set makes the condition false whatever the operator, notEquals
        // included.
        std::lock_guard guard(m_metricsLock);
        const auto it = m_latestMetrics.constFind(*condition.metric);
        if (it == m_latestMetrics.constEnd())
            return false;
        x = it.value();
    }
    const double y = strictDecimalNumber(*condition.value).value_or(0);
    // The equality cases allow for rounding: 5.0004 equals 5, 5.002 does not. The ordering cases
    // have no such margin, so 4.9995 is both less than 5 and equal to it. The text operators do
    // not hold for a numeric metric.
    switch (*condition.op) {
    case TriggerOperator::lessThan:
        return x < y;
    case TriggerOperator::greaterThan:
        return x > y;
    case TriggerOperator::equals:
    case TriggerOperator::changedTo:
        return std::abs(x - y) < 0.001;
    case TriggerOperator::notEquals:
    case TriggerOperator::changedFrom:
        return std::abs(x - y) >= 0.001;
    case TriggerOperator::contains:
    case TriggerOperator::notContains:
    case TriggerOperator::matches:
        return false;
    }
    return false;
}

QList<AgentEvent> TriggerEngine::eventsSince(const QDateTime& since) const
{
    if (!m_eventStore)
        return {};
    return m_eventStore->query(std::nullopt, std::nullopt, since, kEventQueryLimit);
}

namespace {

// The tool name must match in full, but a mention anywhere in the encoded metadata is enough, so
// the metric mail also matches metadata that contains email.
bool eventMentions(const AgentEvent& event, const QString& metric)
{
    return event.toolName == metric || (event.metadata && event.metadata->contains(metric));
}

}  // namespace

// Holds when at least the given number of events in the past hour mention the metric: with the
// value 3, two mentions are too few and three or more suffice. The hour slides with the clock and
// does not start on the full hour.
bool TriggerEngine::evaluatePattern(const TriggerCondition& condition) const
{
    if (!condition.metric || !condition.value || !m_eventStore)
        return false;
    const std::optional<int> least = CronExpression::wholeNumber(*condition.value);
    if (!least)
        return false;
    const QList<AgentEvent> events = eventsSince(now().addSecs(-3600));
    const auto count = std::count_if(events.begin(), events.end(),
                                     [&](const AgentEvent& event) { return eventMentions(event, *condition.metric); });
    return count >= *least;
}

// Matches five fields, minute, hour, day, month and weekday, against local time, and all five must
// match. The match lasts the whole minute, so the rule's cooldown is what keeps a second pass
// within that minute from firing it again.
bool TriggerEngine::evaluateSchedule(const TriggerCondition& condition) const
{
    if (!condition.value)
        return false;
    const QStringList fields = condition.value->split(u' ', Qt::SkipEmptyParts);
    if (fields.size() != 5)
        return false;
    const QDateTime local = now().toLocalTime();
    const QDate day = local.date();
    const QTime time = local.time();
    return matchScheduleField(fields[0], time.minute()) && matchScheduleField(fields[1], time.hour())
        && matchScheduleField(fields[2], day.day()) && matchScheduleField(fields[3], day.month())
        && matchScheduleField(fields[4], scheduleWeekday(day));
}

bool TriggerEngine::matchScheduleField(const QString& field, int value)
{
    // Steps count from zero in every field: "*/2" is the even numbers.
    return CronExpression::fieldMatches(field, value, 0);
}

// Qt counts Monday as 1 to Sunday as 7; this turns it into Sunday 1 to Saturday 7. Sunday gives 7
// % 7 + 1 = 1 and Monday 1 % 7 + 1 = 2, so a weekday field of 2 means Monday, unlike usual cron
// numbering.
int TriggerEngine::scheduleWeekday(const QDate& date)
{
    return date.dayOfWeek() % 7 + 1;
}

// Holds from the given local hour on if no event since local midnight mentions the metric. With
// the value 18 it is false at 17:59 and can turn true at 18:00. It then stays true until midnight
// or the first mention, so the cooldown sets how often the rule repeats.
bool TriggerEngine::evaluateAbsence(const TriggerCondition& condition) const
{
    if (!condition.metric || !condition.value || !m_eventStore)
        return false;
    const std::optional<int> hour = CronExpression::wholeNumber(*condition.value);
    if (!hour)
        return false;
    const QDateTime local = now().toLocalTime();
    if (local.time().hour() < *hour)
        return false;
    const QDateTime midnight(local.date(), QTime(0, 0), local.timeZone());
    const QList<AgentEvent> events = eventsSince(midnight);
    return std::none_of(events.begin(), events.end(),
                        [&](const AgentEvent& event) { return eventMentions(event, *condition.metric); });
}

bool TriggerEngine::evaluateCompound(const QList<TriggerCondition>& conditions) const
{
    // Stops at the first part that is false. Parts may be compounds themselves, since each goes
    // back through evaluateCondition.
    return std::all_of(conditions.begin(), conditions.end(),
                       [this](const TriggerCondition& part) { return evaluateCondition(part); });
}

// Does not wake the worker: a new value counts when a later pass tests it. The separate lock lets
// callers set metrics without contending for m_lock.
void TriggerEngine::setMetric(const QString& name, double value)
{
    std::lock_guard guard(m_metricsLock);
    m_latestMetrics.insert(name, value);
}

QHash<QString, double> TriggerEngine::latestMetrics() const
{
    std::lock_guard guard(m_metricsLock);
    return m_latestMetrics;
}

QString TriggerEngine::renderTemplate(const QString& text, const TriggerRecord& record) const
{
    QString result = text;
    result.replace(QStringLiteral("{{trigger.name}}"), record.name);
    result.replace(QStringLiteral("{{trigger.source}}"), record.sourceType);
    static const QRegularExpression metricPattern(QStringLiteral("\\{\\{metric:([^}]+)\\}\\}"));
    QList<QRegularExpressionMatch> matches;
    for (QRegularExpressionMatchIterator it = metricPattern.globalMatch(result); it.hasNext();)
        matches.append(it.next());
    const QHash<QString, double> metrics = latestMetrics();
    // Replaces from the last match to the first, because the offsets were taken before any change.
    // Turning the 14 characters of {{metric:cpu}} into 0.50 shifts all that follows by 10, which
    // would spoil the later offsets if the first went first. A placeholder for an unknown metric
    // stays as written.
    for (auto it = matches.crbegin(); it != matches.crend(); ++it) {
        const auto metric = metrics.constFind(it->captured(1));
        if (metric != metrics.constEnd())
            result.replace(it->capturedStart(0), it->capturedLength(0), QString::asprintf("%.2f", metric.value()));
    }
    return result;
}

namespace {

// Takes the call by value so that its shared ownership keeps the lock and condition alive even if
// the engine goes first. An exception becomes an error outcome, since otherwise the worker would
// wait until the engine stops.
QCoro::Task<void> finishMainThreadCall(std::shared_ptr<TriggerEngine::MainThreadCall> call,
                                       QCoro::Task<TriggerEngine::ActionOutcome> work)
{
    TriggerEngine::ActionOutcome outcome;
    try {
        TriggerEngine::ActionOutcome finished = co_await std::move(work);
        outcome = finished;
    } catch (const std::exception& error) {
        outcome = {true, QString::fromUtf8(error.what())};
    }
    std::lock_guard guard(call->lock);
    call->outcome = outcome;
    call->finished.notify_all();
}

QCoro::Task<TriggerEngine::ActionOutcome> runWorkflowOnMain(std::shared_ptr<WorkflowOrchestrator> orchestrator,
                                                           WorkflowDefinition definition)
{
    // Copied before the definition is moved into execute(), because the error text below still
    // needs the name.
    const QString workflowName = definition.name;
    QCoro::Task<WorkflowExecution> running = orchestrator->execute(std::move(definition));
    const WorkflowExecution execution = co_await running;
    TriggerEngine::ActionOutcome outcome;
    outcome.status = toString(execution.status);
    outcome.isError = execution.status != WorkflowStatus::completed;
    if (outcome.isError) {
        // What went wrong: the steps that failed, each with its error.
        QStringList failures;
        for (auto it = execution.stepResults.begin(); it != execution.stepResults.end(); ++it) {
            if (!it->success) {
                failures.append(QStringLiteral("step '%1': %2").arg(it.key(), it->error.value_or(it->output)));
                // One refused step is enough to mark the whole run refused, even when other steps
                // failed for other reasons. A failing step without an error text is described by
                // its output instead.
                outcome.refused = outcome.refused || it->refused;
            }
        }
        outcome.text = QStringLiteral("workflow '%1' %2").arg(workflowName, outcome.status);
        if (!failures.isEmpty())
            outcome.text += QStringLiteral(" — ") + failures.join(QStringLiteral("; "));
    }
    co_return outcome;
}

QCoro::Task<TriggerEngine::ActionOutcome> runToolOnMain(QPointer<AssistantToolRouter> router, ToolCall call)
{
    AssistantToolRouter* live = router.data();
    if (!live)
        co_return TriggerEngine::ActionOutcome{true, QStringLiteral("the tool router is gone")};
    // The cancel token is a fresh one that nothing here keeps, so the engine cannot cancel a
    // running tool; stop() only ends the worker's wait for it.
    QCoro::Task<ToolResultPayload> running =
        live->execute(std::move(call), CancelToken(), QUuid(), AssistantToolRouter::Origin::unattended);
    const ToolResultPayload payload = co_await running;
    TriggerEngine::ActionOutcome outcome{payload.isError, payload.content};
    outcome.refused = payload.wasRefusedOrStopped();
    co_return outcome;
}

}  // namespace

// Returns no value when the engine is stopping or stops during the wait. It must be called off the
// thread this object lives on: that thread has to run the queued call, and blocking it here would
// keep the action from starting.
std::optional<TriggerEngine::ActionOutcome>
TriggerEngine::awaitOnMainThread(std::function<QCoro::Task<ActionOutcome>()> work)
{
    auto call = std::make_shared<MainThreadCall>();
    {
        std::lock_guard guard(m_lock);
        if (m_stopping)
            return std::nullopt;
        m_pendingCall = call;
    }
    QMetaObject::invokeMethod(
        this, [call, work = std::move(work)] {
            // work() is called inside the queued function, so the coroutine is created and started
            // on the main thread and not on the worker.
            runDetached(finishMainThreadCall(call, work()), lcAssistant, QStringLiteral("TriggerEngine: action"));
        },
        Qt::QueuedConnection);
    std::optional<ActionOutcome> outcome;
    {
        std::unique_lock lock(call->lock);
        // The predicate covers an action that finishes before the wait begins, as well as spurious
        // wakeups.
        call->finished.wait(lock, [&] { return call->outcome.has_value() || call->abandoned; });
        outcome = call->outcome;
    }
    // Taken only after call->lock is released. stop() takes m_lock first and the call's lock
    // inside it, so holding them here in the opposite order could deadlock.
    std::lock_guard guard(m_lock);
    m_pendingCall.reset();
    return outcome;
}

// Returns whether the firing was dealt with, not whether it succeeded. False means the action does
// not decode or the engine stopped before an outcome came; evaluateAll then leaves lastFired
// alone. Cases that break out of the switch are recorded as events, failures included.
bool TriggerEngine::fire(const TriggerRecord& record)
{
    const std::optional<TriggerAction> action = record.action();
    if (!action) {
        reportBadRowOnce(QStringLiteral("action ") + record.id,
                         QStringLiteral("trigger '%1': its action does not decode").arg(record.name));
        return false;
    }
    const QByteArray name = record.name.toUtf8();
    Firing firing;
    // Replaces the default firing that recordFiring stores at the end; an action that does not
    // call this is recorded with that default.
    const auto didNotRun = [&](Firing::Outcome outcome, const QString& reason) {
        firing = {outcome, reason};
        // The reason may quote a failing step's output, keys and all.
        qCWarning(lcAssistant, "Trigger '%s' %s: %s", name.constData(), qUtf8Printable(toString(outcome)),
                  qUtf8Printable(SecretRedaction::redacted(reason)));
    };
    switch (action->type) {
    case TriggerActionType::notify: {
        const QString message = renderTemplate(
            action->messageTemplate.value_or(QStringLiteral("Trigger '%1' fired").arg(record.name)), record);
        qCInfo(lcAssistant, "Trigger '%s' fired: %s", name.constData(),
               qUtf8Printable(SecretRedaction::redacted(message)));
        if (m_notifier) {
            // The notifier is copied into the queued function and runs on the main thread. The
            // worker does not wait for it, so the firing is recorded without knowing how the
            // notification went.
            QMetaObject::invokeMethod(
                this, [notifier = m_notifier, title = record.name, message] { notifier(title, message); },
                Qt::QueuedConnection);
        }
        break;
    }
    case TriggerActionType::workflow: {
        if (!action->workflowID || !m_workflowOrchestrator) {
            qCInfo(lcAssistant, "Trigger '%s' fired: workflow dispatch (no orchestrator configured)", name.constData());
            didNotRun(Firing::Outcome::failed, action->workflowID ? QStringLiteral("no workflow orchestrator")
                                                                  : QStringLiteral("the action names no workflow"));
            break;
        }
        std::optional<WorkflowDefinition> definition;
        try {
            // Loaded here on the worker, so a missing, unreadable or disabled workflow is settled
            // without involving the main thread. A disabled one counts as refused, the other two
            // as failed.
            definition = m_workflowOrchestrator->loadDefinition(*action->workflowID);
        } catch (const std::exception& error) {
            qCCritical(lcAssistant, "Trigger '%s' workflow failed: %s", name.constData(),
                       qUtf8Printable(SecretRedaction::redacted(QString::fromUtf8(error.what()))));
            didNotRun(Firing::Outcome::failed, QString::fromUtf8(error.what()));
            break;
        }
        if (!definition) {
            qCCritical(lcAssistant, "Trigger '%s': workflow '%s' not found", name.constData(),
                       qUtf8Printable(*action->workflowID));
            didNotRun(Firing::Outcome::failed, QStringLiteral("workflow '%1' not found").arg(*action->workflowID));
            break;
        }
        if (!definition->enabled) {
            qCInfo(lcAssistant, "Trigger '%s': workflow '%s' is disabled", name.constData(),
                   qUtf8Printable(definition->name));
            didNotRun(Firing::Outcome::refused, QStringLiteral("workflow '%1' is disabled").arg(definition->name));
            break;
        }
        const QString workflowName = definition->name;
        const std::optional<ActionOutcome> outcome =
            awaitOnMainThread([orchestrator = m_workflowOrchestrator, definition = *definition] {
                return runWorkflowOnMain(orchestrator, definition);
            });
        // A stop came first, so neither an event nor a lastFired stamp is written, though the
        // workflow may already have started.
        if (!outcome)
            return false;
        qCInfo(lcAssistant, "Trigger '%s' executed workflow '%s': %s", name.constData(),
               qUtf8Printable(workflowName), qUtf8Printable(outcome->status));
        if (outcome->isError)
            didNotRun(outcome->refused ? Firing::Outcome::refused : Firing::Outcome::failed, outcome->text);
        break;
    }
    case TriggerActionType::realAction: {
        if (!action->toolName || !m_toolRouter) {
            qCInfo(lcAssistant, "Trigger '%s' fired: real action (no router configured)", name.constData());
            didNotRun(Firing::Outcome::failed, action->toolName ? QStringLiteral("no tool router")
                                                                : QStringLiteral("the action names no tool"));
            break;
        }
        ToolCall call;
        call.id = uuidText(QUuid::createUuid());
        call.name = *action->toolName;
        if (action->parameters) {
            // Parameter values are rendered like message templates and passed on as strings, even
            // when they hold a number; the parameter names are used unchanged.
            for (auto it = action->parameters->begin(); it != action->parameters->end(); ++it)
                call.arguments.insert(it.key(), ToolValue::string(renderTemplate(it.value(), record)));
        }
        const std::optional<ActionOutcome> outcome =
            awaitOnMainThread([router = m_toolRouter, call] { return runToolOnMain(router, call); });
        if (!outcome)
            return false;
        qCInfo(lcAssistant, "Trigger '%s' executed action '%s': %s", name.constData(),
               qUtf8Printable(*action->toolName), outcome->isError ? "error" : "success");
        if (outcome->isError) {
            didNotRun(outcome->refused ? Firing::Outcome::refused : Firing::Outcome::failed,
                      QStringLiteral("action '%1': %2").arg(*action->toolName, outcome->text));
        }
        break;
    }
    case TriggerActionType::memoryUpdate:
        qCInfo(lcAssistant, "Trigger '%s' fired: memory update", name.constData());
        break;
    case TriggerActionType::generate:
        qCInfo(lcAssistant, "Trigger '%s' fired: content generation", name.constData());
        break;
    }
    recordFiring(record, action->type, firing);
    return true;
}

// These words are stored in the event metadata as well as logged, so changing one makes new events
// differ from those already kept.
QString toString(TriggerEngine::Firing::Outcome outcome)
{
    switch (outcome) {
    case TriggerEngine::Firing::Outcome::ran: return QStringLiteral("ran");
    case TriggerEngine::Firing::Outcome::refused: return QStringLiteral("refused");
    case TriggerEngine::Firing::Outcome::failed: return QStringLiteral("failed");
    }
    return QString();
}

void TriggerEngine::recordFiring(const TriggerRecord& record, TriggerActionType type, const Firing& firing)
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::triggerFired, EventLogLevel::userFacing);
    // The rule's name goes into the field that eventMentions compares, so a pattern or absence
    // condition can use another rule's name as its metric.
    event.toolName = record.name;
    // A rule whose action did not run, or failed, did not fire well.
    event.outputStatus = firing.outcome == Firing::Outcome::ran;
    AgentEventMetadata metadata{{QStringLiteral("actionType"), toString(type)},
                                {QStringLiteral("source"), record.sourceType},
                                {QStringLiteral("outcome"), toString(firing.outcome)}};
    if (!firing.reason.isEmpty())
        metadata.insert(QStringLiteral("reason"), firing.reason);
    event.metadata = encodeEventMetadata(metadata);
    m_eventStore->log(event);
}

// The cooldown therefore runs from the end of the action: after one that took 90 seconds, a
// cooldown of 300 ends 390 seconds after the start.
void TriggerEngine::markFired(const TriggerRecord& record)
{
    // Taken after the action finished.
    const QString stamp = sqlDateText(now());
    try {
        // Goes through the pool because the worker's own connection is read-only. If the write
        // fails, the old lastFired stays in place and the rule may fire again in the next pass.
        m_database->dbPool().write([&](SqliteDatabase& db) {
            SqliteStatement statement = db.prepare(QStringLiteral("UPDATE triggers SET lastFired = ? WHERE id = ?"));
            statement.bindAll(stamp, record.id);
            statement.run();
        });
    } catch (const SqliteError& error) {
        qCCritical(lcStorage, "Failed to mark trigger as fired: %s", qUtf8Printable(error.message()));
    }
}
