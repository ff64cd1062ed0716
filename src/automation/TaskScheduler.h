#pragma once

#include "automation/ScheduledTask.h"

#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// Keeps the scheduled tasks in "tasks.json" of its folder, checks them once
// a minute and hands the first due one to its executor, one run at a time.
// It reads the time through the clock it is given.
class TaskScheduler final : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    using Executor = std::function<QCoro::Task<ScheduledTaskResult>(ScheduledTask)>;
    using Notifier = std::function<void(const QString& title, const QString& body)>;

    // Loads the tasks and starts the one-minute check. No clock: the system's.
    explicit TaskScheduler(const QString& folder, Clock clock = {}, QObject* parent = nullptr);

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
};
