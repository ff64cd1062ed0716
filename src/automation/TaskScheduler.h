#pragma once

#include "automation/ScheduledTask.h"

#include <QFutureWatcher>
#include <QObject>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Keeps the scheduled tasks in "tasks.json" of its folder, checks them once
// a minute and hands the first due one to its executor, one run at a time.
// It reads the time through the clock it is given. The file is written on a
// worker thread, a save at a time, each with the list as it is then; the
// last is written before the scheduler goes.
class TaskScheduler final : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    using Executor = std::function<QCoro::Task<ScheduledTaskResult>(ScheduledTask)>;
    using Notifier = std::function<void(const QString& title, const QString& body)>;

    // Loads the tasks and starts the one-minute check. No clock: the system's.
    explicit TaskScheduler(const QString& folder, Clock clock = {}, QObject* parent = nullptr);
    ~TaskScheduler() override;

    const QList<ScheduledTask>& tasks() const { return m_tasks; }
    std::optional<QUuid> runningTaskID() const { return m_runningTaskID; }
    QString storagePath() const { return m_storagePath; }

    void setExecutor(Executor executor) { m_executor = std::move(executor); }
    // Posts the notice after a run of a task that asks for one.
    void setNotifier(Notifier notifier) { m_notifier = std::move(notifier); }

    ScheduledTask addTask(const ScheduledTask& task);
    bool removeTask(const QUuid& id);
    // By id text, else the first task whose name begins with the text (case
    // ignored). Empty text finds nothing.
    std::optional<ScheduledTask> findTask(const QString& text) const;
    std::optional<QDateTime> nextRunDate(const ScheduledTask& task) const;
    bool isDue(const ScheduledTask& task, const QDateTime& now) const;

    // One check: starts the first due task unless a run is in progress.
    void checkDueTasks();

    QDateTime now() const;

    // Waits for the save in flight and writes what is still unsaved: where
    // a caller needs the file current.
    void flushSaves();

    // What loading found that the person should know, as a sentence for
    // the window: tasks set aside from a damaged file (how many, and where
    // the copy is) and runs cut off when the app last stopped. Empty when
    // the file loaded whole.
    QString loadNotice() const { return m_loadNotice; }

signals:
    void tasksChanged();
    void runningTaskIDChanged();
    // A run ended and its result is stored (when the task still exists).
    void taskFinished(const QUuid& id, const ScheduledTaskResult& result);

private:
    void loadTasks();
    // Marks runs that began and never ended; answers their tasks' names.
    QStringList markInterruptedRuns();
    // Keeps a copy of the file as read before anything replaces it.
    void copyUndecodableFile();
    void saveTasks();
    void startSave();
    // Writes the list to the file; false, after logging why, when it could not.
    static bool writeTasks(const QString& path, const QList<ScheduledTask>& tasks);
    QCoro::Task<> runTask(ScheduledTask task);
    void setRunningTaskID(std::optional<QUuid> id);
    qsizetype indexOf(const QUuid& id) const;

    QString m_storagePath;
    Clock m_clock;
    Executor m_executor;
    Notifier m_notifier;
    QList<ScheduledTask> m_tasks;
    std::optional<QUuid> m_runningTaskID;
    QSet<QUuid> m_executingTaskIDs;
    QTimer m_checkTimer;
    // The file did not decode whole: it is copied aside before the first save.
    bool m_keepUndecodableCopy = false;
    QString m_undecodableCopy;
    QString m_loadNotice;
    QThreadPool m_saveWorker;  // one thread: saves land in order
    // A watcher, not QFuture::then: Qt 6.4 can deadlock waitForFinished on a
    // continuation's future.
    QFutureWatcher<bool> m_saveInFlight;
    bool m_saveRunning = false;
    bool m_unsaved = false;  // changed since the save in flight took its list
};
