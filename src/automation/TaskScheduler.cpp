/*
 * Holds the list of scheduled tasks, runs those that fall due and keeps the list in tasks.json.
 * The constructor loads the file and then starts a timer; each tick looks for one due task and
 * hands it to runTask, which stamps the start, waits until the stamp has been written, awaits the
 * executor and records the result. Changes to the list are followed by saveTasks, which writes a
 * copy on a single worker thread; m_saveRunning and m_unsaved fold changes made during a write
 * into one later write. An executor must be set before a task can run, while the notifier may be
 * absent.
 */
#include "automation/TaskScheduler.h"

#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Saturating.h"
#include "core/SignalWait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

using namespace Qt::StringLiterals;

namespace {

// Daily, weekly and cron tasks are due only during their own minute, so a longer period could pass
// one over.
constexpr int kCheckIntervalMs = 60 * 1000;

// Compares the clock minute, not the distance: 9:00:05 and 9:00:55 are the same, 9:00:59 and
// 9:01:00 are not. isDue uses it so that two checks within one minute do not start a task twice.
bool sameMinute(const QDateTime& a, const QDateTime& b)
{
    const QDateTime x = a.toLocalTime();
    const QDateTime y = b.toLocalTime();
    return x.date() == y.date() && x.time().hour() == y.time().hour() && x.time().minute() == y.time().minute();
}

// 1 = Sunday … 7 = Saturday.
int weekdayNumber(const QDate& date)
{
    return date.dayOfWeek() % 7 + 1;
}

}  // namespace

TaskScheduler::TaskScheduler(const QString& folder, Clock clock, QObject* parent)
    : QObject(parent), m_storagePath(QDir(folder).filePath(u"tasks.json"_s)), m_clock(std::move(clock))
{
    // One thread means two writes of the file cannot overlap, and they land in the order they were
    // started.
    m_saveWorker.setMaxThreadCount(1);
    // The signal arrives through the event loop, so flushSaves may have waited for the same write
    // and cleared m_saveRunning before this is called.
    connect(&m_saveInFlight, &QFutureWatcherBase::finished, this, [this] {
        if (!m_saveRunning)
            return;  // flushSaves took it already
        m_saveRunning = false;
        if (m_unsaved)
            startSave();
    });
    // Loading may already save, so the worker and the handler above have to be set up first. The
    // timer starts after it, so a check sees the loaded list.
    loadTasks();
    m_checkTimer.setInterval(kCheckIntervalMs);
    connect(&m_checkTimer, &QTimer::timeout, this, &TaskScheduler::checkDueTasks);
    m_checkTimer.start();
}

TaskScheduler::~TaskScheduler()
{
    flushSaves();  // nothing changed is lost at quit
}

QDateTime TaskScheduler::now() const
{
    // In UTC: every use that needs local time converts, and a local time
    // costs a look at the zone (a file's status on each call), which a
    // listing of many tasks would pay for each.
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

// MARK: The file

void TaskScheduler::loadTasks()
{
    // No file is the normal state before the first save, so it gives no notice.
    const JsonReadResult read = readJsonFile(m_storagePath);
    if (read.status == JsonReadResult::Status::missing)
        return;
    int setAside = 0;
    QStringList reasons;  // why, each once
    bool wholeFile = false;
    if (!read.ok() || !read.value.isArray()) {
        const QString reason = read.ok() ? u"not a list of tasks"_s : read.error;
        qCCritical(lcAutonomous).noquote() << u"TaskScheduler: failed to load tasks — %1"_s.arg(reason);
        wholeFile = true;
        reasons.append(reason);
    } else {
        // Task by task: one broken entry costs only itself.
        const QJsonArray entries = read.value.toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            QString error;
            if (auto task = scheduledTaskFromJson(entries.at(i), &error)) {
                m_tasks.append(std::move(*task));
            } else {
                qCCritical(lcAutonomous).noquote()
                    << u"TaskScheduler: failed to load task %1 — %2"_s.arg(i + 1).arg(error);
                ++setAside;
                // Ten entries broken in the same way give one reason; setAside still counts all
                // ten.
                if (!reasons.contains(error))
                    reasons.append(error);
            }
        }
    }
    QStringList notices;
    if (wholeFile || setAside > 0) {
        // A save writes only the tasks that were read, and would wipe the broken entries from the
        // file. The flag makes saveTasks hold back until a copy exists.
        m_keepUndecodableCopy = true;
        copyUndecodableFile();
        const QString where = m_undecodableCopy.isEmpty()
            ? u"it stays as it is until a copy can be kept beside it (%1)"_s.arg(m_storagePath)
            : u"a copy of the file as it was is at %1"_s.arg(m_undecodableCopy);
        // Why, in the file's own terms, so the person can mend the entry.
        constexpr qsizetype kReasonsShown = 3;
        QString why = reasons.mid(0, kReasonsShown).join(u"; "_s);
        if (reasons.size() > kReasonsShown)
            why += u"; and %1 more"_s.arg(reasons.size() - kReasonsShown);
        // The texts go into one arg call together, so a percent sign and digit inside a reason is
        // not taken for a place to fill.
        notices.append(wholeFile ? u"The scheduled tasks file could not be read (%1), so its tasks were set aside; %2."_s.arg(why, where)
                       : setAside == 1
                           ? u"1 scheduled task could not be read and was set aside (%1); %2."_s.arg(why, where)
                           : u"%1 scheduled tasks could not be read and were set aside (%2); %3."_s.arg(setAside).arg(why, where));
    }
    // Has to follow the loading above, because it looks only at tasks already in the list.
    const QStringList interrupted = markInterruptedRuns();
    if (!interrupted.isEmpty()) {
        QStringList quoted;
        for (const QString& name : interrupted)
            quoted.append(u"'"_s + name + u"'"_s);
        notices.append(
            (interrupted.size() == 1 ? u"A scheduled run was cut off when Tovimble last stopped (%1): "
                                       "it is marked interrupted and was not started again."_s
                                     : u"%2 scheduled runs were cut off when Tovimble last stopped (%1): "
                                       "they are marked interrupted and were not started again."_s)
                .arg(quoted.join(u", "_s))
                .arg(interrupted.size()));
        // Writes the marks down; without this the next start would find the same runs open and
        // report them again.
        saveTasks();
    }
    m_loadNotice = notices.join(u' ');
}

// A run stamps lastRunAt with its start and, when it ends, with its
// result's completion. A start without that ending was cut off. Such a run
// may have done part of its work, so a one-shot task is not started again
// (it runs at most once); it ends as interrupted for the person to see.
QStringList TaskScheduler::markInterruptedRuns()
{
    QStringList names;
    for (ScheduledTask& task : m_tasks) {
        // Example: a run that ended at 9:05 left both times at 9:05. The next one stamps lastRunAt
        // with 10:00, and if the app stops then, the stored result still says 9:05, so the two
        // differ. A first run that was cut off has no result at all and is caught too.
        if (!task.lastRunAt || (task.lastRunResult && task.lastRunResult->completedAt == *task.lastRunAt))
            continue;
        // Both times are set to the start, as the real end is unknown. completedAt then equals
        // lastRunAt, so the task counts as ended from here on.
        ScheduledTaskResult cutOff{false, u"Interrupted: Tovimble stopped before the run ended."_s, *task.lastRunAt,
                                   *task.lastRunAt, std::nullopt};
        cutOff.interrupted = true;
        task.lastRunResult = cutOff;
        if (task.schedule.kind == TaskSchedule::Kind::once)
            task.isEnabled = false;
        qCWarning(lcAutonomous).noquote() << u"TaskScheduler: the run of '%1' was cut off"_s.arg(task.name);
        names.append(task.name);
    }
    return names;
}

// Does nothing unless a copy is owed. On failure the flag stays set, so each later save tries
// again.
void TaskScheduler::copyUndecodableFile()
{
    if (!m_keepUndecodableCopy)
        return;
    const QString copy = undecodableCopyPath(m_storagePath);
    // If the file has gone in the meantime, there is nothing left to keep and the debt counts as
    // settled.
    if (QFile::exists(m_storagePath) && !QFile::copy(m_storagePath, copy)) {
        qCCritical(lcAutonomous).noquote() << u"TaskScheduler: could not keep the unreadable file at %1"_s.arg(copy);
        return;
    }
    m_undecodableCopy = copy;
    m_keepUndecodableCopy = false;
}

void TaskScheduler::saveTasks()
{
    // While the copy cannot be made, changes live in memory only. m_unsaved is left alone in that
    // case, so runTask does not wait for a write that will not come.
    copyUndecodableFile();
    if (m_keepUndecodableCopy) {
        qCCritical(lcAutonomous).noquote()
            << u"TaskScheduler: failed to save tasks — the unreadable file could not be kept"_s;
        return;
    }
    // Several changes during one write set this flag repeatedly but cause a single write
    // afterwards, with the newest list.
    m_unsaved = true;
    if (!m_saveRunning)
        startSave();  // else the save after the one in flight writes this too
}

void TaskScheduler::startSave()
{
    // Cleared before the list is handed over: that copy holds every change so far, and a later
    // change sets the flag again.
    m_unsaved = false;
    m_saveRunning = true;
    // The worker reads its own copy of the list: a change here meanwhile
    // copies the list rather than touching what is being written.
    m_saveInFlight.setFuture(QtConcurrent::run(&m_saveWorker, &TaskScheduler::writeTasks, m_storagePath, m_tasks));
}

// Blocks until the list is written. The order matters: the write in flight has to end first, or it
// could replace the newer file with older tasks.
void TaskScheduler::flushSaves()
{
    if (m_saveRunning) {
        m_saveInFlight.waitForFinished();
        // Tells the finished handler, whose signal may still be queued, that this write has been
        // dealt with.
        m_saveRunning = false;
    }
    if (m_unsaved) {
        m_unsaved = false;
        // Written in the calling thread rather than on the worker, so the attempt is over when
        // this returns.
        writeTasks(m_storagePath, m_tasks);
    }
}

// Runs on the worker or, from flushSaves, in the caller's thread. It must therefore work from its
// arguments alone and touch no member.
bool TaskScheduler::writeTasks(const QString& path, const QList<ScheduledTask>& tasks)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        qCCritical(lcAutonomous).noquote() << u"TaskScheduler: failed to save tasks — cannot create %1"_s.arg(folder);
        return false;
    }
    QJsonArray entries;
    for (const ScheduledTask& task : tasks)
        entries.append(scheduledTaskToJson(task));
    QString error;
    if (!writeJsonFile(path, entries, &error)) {
        qCCritical(lcAutonomous).noquote() << u"TaskScheduler: failed to save tasks — %1"_s.arg(error);
        return false;
    }
    return true;
}

// MARK: The list

qsizetype TaskScheduler::indexOf(const QUuid& id) const
{
    // The position holds only until the list changes, so callers look it up again after a wait
    // instead of keeping it.
    for (qsizetype i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i].id == id)
            return i;
    }
    return -1;
}

ScheduledTask TaskScheduler::addTask(const ScheduledTask& task)
{
    // The id is taken as given. Lookups stop at the first match, so a caller has to supply one not
    // yet in the list.
    m_tasks.append(task);
    saveTasks();
    qCInfo(lcAutonomous).noquote()
        << u"TaskScheduler: created task '%1' — %2"_s.arg(task.name, task.schedule.displayText());
    emit tasksChanged();
    return task;
}

bool TaskScheduler::removeTask(const QUuid& id)
{
    const qsizetype index = indexOf(id);
    if (index < 0)
        return false;
    // Taken out as a copy because the log line below still needs the name. A run in progress is
    // not stopped; runTask then finds no entry to update but still reports its end.
    const ScheduledTask removed = m_tasks.takeAt(index);
    saveTasks();
    qCInfo(lcAutonomous).noquote() << u"TaskScheduler: removed task '%1'"_s.arg(removed.name);
    emit tasksChanged();
    return true;
}

std::optional<ScheduledTask> TaskScheduler::findTask(const QString& text) const
{
    // Every name begins with the empty text: it names no task.
    if (text.isEmpty())
        return std::nullopt;
    // Text that reads as an id is settled by id alone and never tried as a name.
    if (const QUuid id = QUuid::fromString(text); !id.isNull()) {
        const qsizetype index = indexOf(id);
        return index < 0 ? std::nullopt : std::optional(m_tasks[index]);
    }
    const QString wanted = text.toLower();
    // The first match in list order wins: with "Backup" before "Background", the text "back" finds
    // "Backup".
    for (const ScheduledTask& task : m_tasks) {
        if (task.name.toLower().startsWith(wanted))
            return task;
    }
    return std::nullopt;
}

// MARK: When tasks run

bool TaskScheduler::isDue(const ScheduledTask& task, const QDateTime& now) const
{
    const TaskSchedule& schedule = task.schedule;
    const QDateTime local = now.toLocalTime();
    switch (schedule.kind) {
    case TaskSchedule::Kind::once:
        // Due at any moment from its time on, so a one-shot missed while the app was closed still
        // runs. Any earlier run rules it out.
        return !task.lastRunAt && now >= schedule.at;
    case TaskSchedule::Kind::recurring:
        return schedule.cron.matches(now) && (!task.lastRunAt || !sameMinute(*task.lastRunAt, now));
    case TaskSchedule::Kind::interval:
        // runTask leaves the completion time in lastRunAt, so the pause counts from the end of a
        // run: 1800 seconds after one that ended at 9:10 is 9:40. A task that has never run is due
        // at once.
        return !task.lastRunAt || task.lastRunAt->msecsTo(now) >= schedule.seconds * 1000.0;
    case TaskSchedule::Kind::daily:
        // Due only in its own minute: unlike a one-shot, a time that passed while the app was
        // closed is not made up later.
        return local.time().hour() == schedule.hour && local.time().minute() == schedule.minute
            && (!task.lastRunAt || task.lastRunAt->toLocalTime().date() != local.date());
    case TaskSchedule::Kind::weekly:
        return weekdayNumber(local.date()) == schedule.dayOfWeek && local.time().hour() == schedule.hour
            && local.time().minute() == schedule.minute && (!task.lastRunAt || !sameMinute(*task.lastRunAt, now));
    }
    return false;
}

std::optional<QDateTime> TaskScheduler::nextRunDate(const ScheduledTask& task) const
{
    if (!task.isEnabled)
        return std::nullopt;
    const TaskSchedule& schedule = task.schedule;
    const QDateTime current = now();
    // Local time only where a local minute is set: making it costs a
    // look at the zone, which a cron makes for itself.
    const auto local = [&current] { return current.toLocalTime(); };
    switch (schedule.kind) {
    case TaskSchedule::Kind::once:
        // May lie in the past, which means the task is due and waits for the next check.
        return task.lastRunAt ? std::nullopt : std::optional(schedule.at);
    case TaskSchedule::Kind::interval:
        if (!task.lastRunAt)
            return current;
        return task.lastRunAt->addMSecs(saturatingInt64(schedule.seconds * 1000.0));
    case TaskSchedule::Kind::daily: {
        const QTime time(schedule.hour, schedule.minute);
        // An hour such as 25 makes the QTime invalid, and no date could be built from it.
        if (!time.isValid())
            return std::nullopt;
        const QDateTime localNow = local();
        const QDateTime today(localNow.date(), time);
        // Strictly later than now: at exactly 8:00:00, a task set for 8:00 shows tomorrow.
        return today > localNow ? today : QDateTime(localNow.date().addDays(1), time);
    }
    case TaskSchedule::Kind::weekly: {
        const QTime time(schedule.hour, schedule.minute);
        if (!time.isValid() || schedule.dayOfWeek < 1 || schedule.dayOfWeek > 7)
            return std::nullopt;
        const QDateTime localNow = local();
        // Eight days, not seven: when today is the right weekday but the time has passed, the
        // answer is the same weekday a week on, at days = 7.
        for (int days = 0; days <= 7; ++days) {
            const QDate date = localNow.date().addDays(days);
            const QDateTime candidate(date, time);
            if (weekdayNumber(date) == schedule.dayOfWeek && candidate > localNow)
                return candidate;
        }
        return std::nullopt;
    }
    case TaskSchedule::Kind::recurring:
        return schedule.cron.nextRun(current);
    }
    return std::nullopt;
}

void TaskScheduler::checkDueTasks()
{
    const QDateTime current = now();
    // One run at a time. Another due task gets its turn at a later check, if it is still due then.
    if (m_runningTaskID)
        return;
    for (const ScheduledTask& task : std::as_const(m_tasks)) {
        if (task.isEnabled && !m_executingTaskIDs.contains(task.id) && isDue(task, current)) {
            // Leaving the loop right after this is required: runTask changes m_tasks before its
            // first wait, which would upset the iteration. List order decides which due task goes
            // first.
            runDetached(runTask(task), lcAutonomous, u"TaskScheduler: run"_s);
            return;
        }
    }
}

void TaskScheduler::setRunningTaskID(std::optional<QUuid> id)
{
    // Listeners hear of real changes only.
    if (m_runningTaskID == id)
        return;
    m_runningTaskID = id;
    emit runningTaskIDChanged();
}

// The task comes by value because the coroutine outlives the call, and the entry in the list may
// move or vanish meanwhile. The copy also keeps the lastRunAt from before this run, which is
// needed if nothing ran.
QCoro::Task<> TaskScheduler::runTask(ScheduledTask task)
{
    if (!m_executor) {
        qCCritical(lcAutonomous).noquote()
            << u"TaskScheduler: no executor configured, cannot run '%1'"_s.arg(task.name);
        co_return;
    }
    // checkDueTasks has tested this already; the test here also covers other callers.
    if (m_executingTaskIDs.contains(task.id)) {
        qCCritical(lcAutonomous).noquote() << u"TaskScheduler: task '%1' is already running, skipping"_s.arg(task.name);
        co_return;
    }
    // Both marks are set before the first wait, so a timer tick during the run finds the scheduler
    // busy.
    m_executingTaskIDs.insert(task.id);
    setRunningTaskID(task.id);
    qCInfo(lcAutonomous).noquote() << u"TaskScheduler: executing task '%1'"_s.arg(task.name);
    if (const qsizetype index = indexOf(task.id); index >= 0) {
        m_tasks[index].lastRunAt = now();
        saveTasks();
        emit tasksChanged();
    }

    // The scheduler may be destroyed while this coroutine is suspended. After each wait `self` is
    // tested before any member is used.
    const QPointer<TaskScheduler> self(this);
    // The start is in the file before the run begins: a run cut off by a
    // kill shows as interrupted at the next start, and a one-shot task does
    // not run a second time.
    while (self && (m_saveRunning || m_unsaved))
        co_await SignalWait(&m_saveInFlight, &QFutureWatcherBase::finished);
    if (!self)
        co_return;
    // Taken after the wait for the save, so a failed run's duration does not include it.
    const QDateTime startedAt = now();
    ScheduledTaskResult result;
    try {
        // The call stands inside the try as well, since an executor may throw before it returns a
        // task.
        QCoro::Task<ScheduledTaskResult> running = m_executor(task);
        result = co_await running;
    } catch (const std::exception& error) {
        // A throwing executor must not leave the scheduler marked busy.
        result = ScheduledTaskResult{false, u"Failed: "_s + QString::fromUtf8(error.what()), startedAt, now(),
                                     std::nullopt};
    }
    if (!self)
        co_return;

    // Looked up afresh, since tasks may have been added or removed during the run. Only the run's
    // own fields are changed, so other edits made meanwhile are kept.
    if (const qsizetype index = indexOf(task.id); index >= 0) {
        ScheduledTask& stored = m_tasks[index];
        // Setting lastRunAt to the completion time is what marks the run as ended:
        // markInterruptedRuns compares exactly these two values at the next start. If nothing ran,
        // the earlier stamp goes back, so the start does not look like a run that was cut off.
        if (result.ran) {
            stored.lastRunResult = result;
            stored.lastRunAt = result.completedAt;
            if (stored.schedule.kind == TaskSchedule::Kind::once)
                stored.isEnabled = false;
        } else {
            // Nothing ran: the task stays due and is tried at the next check.
            stored.lastRunAt = task.lastRunAt;
            qCInfo(lcAutonomous).noquote()
                << u"TaskScheduler: task '%1' did not run — %2"_s.arg(task.name, result.summary);
        }
        saveTasks();
        emit tasksChanged();
    }
    // Freed before taskFinished goes out, so a listener finds the task no longer marked as
    // running.
    m_executingTaskIDs.remove(task.id);
    // Cleared only if it still names this task; a run started meanwhile may have put its own id
    // there.
    if (m_runningTaskID == task.id)
        setRunningTaskID(std::nullopt);
    emit taskFinished(task.id, result);
    // Listeners were told, but a run that did not happen brings no notification and no completion
    // line.
    if (!result.ran)
        co_return;

    // Name and setting come from the copy made at the start, so a change during the run does not
    // affect this notification.
    if (task.notifyOnComplete && m_notifier) {
        m_notifier(result.success ? u"Task completed"_s : u"Task failed"_s,
                   task.name + u": "_s + RedactedPreview::left(result.summary, 200));
    }
    qCInfo(lcAutonomous).noquote() << u"TaskScheduler: task '%1' completed — success=%2, duration=%3"_s.arg(
        task.name, result.success ? u"1"_s : u"0"_s, result.durationText());
}
