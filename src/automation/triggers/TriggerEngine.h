#pragma once

#include "automation/triggers/TriggerRecord.h"
#include "storage/AgentEvent.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class AgentDatabase;
class AgentEventStore;
class AssistantToolRouter;
class SqliteDatabase;
class WorkflowOrchestrator;

// Turns the stored trigger rules into actions. A worker thread of its own
// reads the enabled rows of triggers (on its own read connection) once per
// interval, tests each rule's condition and, past its cooldown, performs
// its action: a notice, a stored workflow, one tool call, or a log line.
// Every firing writes a `triggerFired` event, saying whether the action ran,
// was refused or failed, and then stamps lastFired, so that a failing rule
// waits out its cooldown like any other.
//
// Workflows and tool calls run on the main thread (the router's); the
// worker waits for them, so rules are handled strictly one after another.
// Tool calls are unattended: a tool that needs approval is refused, never
// asked for in the window.
class TriggerEngine final : public QObject {
    Q_OBJECT

public:
    // The time that cooldowns, schedules and stamps read; the wall clock
    // unless a test sets another before start.
    using Clock = std::function<QDateTime()>;
    // How a notice reaches the person; called on the main thread.
    using Notifier = std::function<void(const QString& title, const QString& body)>;

    // Built on the main thread.
    TriggerEngine(std::shared_ptr<AgentDatabase> database, std::shared_ptr<AgentEventStore> eventStore,
                  std::shared_ptr<WorkflowOrchestrator> orchestrator, AssistantToolRouter* toolRouter,
                  QObject* parent = nullptr);
    // Stops the worker; an action under way on the main thread is left to
    // finish without it.
    ~TriggerEngine() override;
    // The same before the app quits, whatever the worker waits for: a wait
    // for an action on the main thread ends at once. The app's quit does it
    // on its own (the main thread runs that action no more).
    void stop();

    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Starts the worker unless it runs already or was stopped; its first
    // pass runs at once, then one every `intervalSeconds` (positive and
    // finite) after the end of the last.
    void start(double intervalSeconds);
    bool isRunning() const { return m_worker.joinable(); }
    // Wakes a running worker for a pass now.
    void evaluateNow();
    // Passes finished since start.
    int passCount() const { return m_passes.load(); }

    // Metrics that threshold conditions and {{metric:…}} read.
    void setMetric(const QString& name, double value);
    QHash<QString, double> latestMetrics() const;

    // Condition tests. Any thread; pattern and absence query the event log.
    bool evaluateCondition(const TriggerCondition& condition) const;
    bool evaluateThreshold(const TriggerCondition& condition) const;
    bool evaluatePattern(const TriggerCondition& condition) const;
    bool evaluateSchedule(const TriggerCondition& condition) const;
    bool evaluateAbsence(const TriggerCondition& condition) const;
    bool evaluateCompound(const QList<TriggerCondition>& conditions) const;
    // One field of a schedule against a number, in the cron fields' grammar.
    static bool matchScheduleField(const QString& field, int value);
    // The weekday numbering of stored schedules: 1 for Sunday to 7 for
    // Saturday.
    static int scheduleWeekday(const QDate& date);

    QString renderTemplate(const QString& text, const TriggerRecord& record) const;

    // What an action handed to the main thread gave: a tool's result text,
    // or a run's status and, when it did not complete, what failed.
    struct ActionOutcome {
        bool isError = false;
        QString text;
        bool refused = false;  // the router refused the call (approval, policy)
        QString status;
    };
    struct MainThreadCall;

    // What came of a firing, as its event and log line carry it: the action
    // ran, was refused (a call that needs approval, directly or as a
    // workflow's step; a disabled workflow) or failed (a tool error, a failed
    // step, a workflow that is missing), and why when it did not run.
    struct Firing {
        enum class Outcome { ran, refused, failed };
        Outcome outcome = Outcome::ran;
        QString reason;
    };

private:

    void runWorker(double intervalSeconds);
    void evaluateAll();
    QList<TriggerRecord> readRules();
    // Whether the action ran (not when it does not decode, nor when the
    // engine stopped while it waited).
    bool fire(const TriggerRecord& record);
    void markFired(const TriggerRecord& record);
    void recordFiring(const TriggerRecord& record, TriggerActionType type, const Firing& firing);
    QList<AgentEvent> eventsSince(const QDateTime& since) const;
    QDateTime now() const;
    // Runs `work` on the main thread and waits for its outcome; nothing
    // when the engine stops first.
    std::optional<ActionOutcome> awaitOnMainThread(std::function<QCoro::Task<ActionOutcome>()> work);
    void reportBadRowOnce(const QString& key, const QString& message);

    std::shared_ptr<AgentDatabase> m_database;
    std::shared_ptr<AgentEventStore> m_eventStore;
    std::shared_ptr<WorkflowOrchestrator> m_workflowOrchestrator;
    QPointer<AssistantToolRouter> m_toolRouter;
    Notifier m_notifier;
    Clock m_clock;

    mutable std::mutex m_metricsLock;
    QHash<QString, double> m_latestMetrics;

    std::thread m_worker;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_passRequested = false;
    std::shared_ptr<MainThreadCall> m_pendingCall;
    std::atomic<int> m_passes = 0;

    // The worker's own read connection; the pool's readers when it cannot
    // be opened (an in-memory database).
    std::unique_ptr<SqliteDatabase> m_connection;
    // Rows already reported as unreadable, so each is logged once.
    QSet<QString> m_reportedRows;
};

// "ran", "refused", "failed".
QString toString(TriggerEngine::Firing::Outcome outcome);
