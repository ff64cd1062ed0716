// Times the next run of 10,000 scheduled tasks and the "/schedules" listing
// over them, in the shape that once froze the window: 5,000 tasks on the
// cron "0 0 31 2 *", which no date matches, and 5,000 daily ones. Then the
// next run of 10,000 assorted crons (every quarter hour, weekdays, a
// yearly one, a leap day on a Monday that comes years ahead).
//
// Then "/schedule" adding a task to the 10,000: the time it holds the
// window's thread (the file is written on a worker), the worker's write
// beside it, and commands given in a row while a save is being written.
//
// Aims: the next run of all 10,000 tasks within 100 ms of CPU time;
// "/schedules" and "/schedule" with 10,000 tasks answer within 50 ms each
// (the window goes on at once).

#include "app/AppCoordinator.h"
#include "BenchAim.h"
#include "automation/TaskScheduler.h"
#include "chat/ChatViewModel.h"
#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"

#include "LoadAverage.h"
#include "MedianTime.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int kTasks = 10000;

ScheduledTask taskOn(int n, const TaskSchedule& schedule)
{
    ScheduledTask task;
    task.id = QUuid::createUuid();
    task.name = task.prompt = u"task %1"_s.arg(n);
    task.schedule = schedule;
    task.createdAt = QDateTime::currentDateTimeUtc();
    return task;
}

QList<ScheduledTask> frozenWindowTasks()
{
    const CronExpression never = *CronExpression::parse(u"0 0 31 2 *"_s);
    QList<ScheduledTask> tasks;
    for (int n = 0; n < kTasks; ++n)
        tasks.append(taskOn(n, n % 2 ? TaskSchedule::daily(9, 0) : TaskSchedule::recurring(never)));
    return tasks;
}

QList<ScheduledTask> assortedCronTasks()
{
    const QStringList crons{u"*/15 * * * *"_s, u"0 9 * * 1-5"_s, u"0 0 1 1 *"_s, u"0 12 29 2 1"_s,
                            u"30 2 * * *"_s,   u"0 9 13 * 5"_s,  u"0 0 31 2 *"_s};
    QList<ScheduledTask> tasks;
    for (int n = 0; n < kTasks; ++n)
        tasks.append(taskOn(n, TaskSchedule::recurring(*CronExpression::parse(crons[n % crons.size()]))));
    return tasks;
}

void writeTasks(const QString& folder, const QList<ScheduledTask>& tasks)
{
    QJsonArray entries;
    for (const ScheduledTask& task : tasks)
        entries.append(scheduledTaskToJson(task));
    QDir().mkpath(folder);
    writeJsonFile(QDir(folder).filePath(u"tasks.json"_s), entries);
}

struct Timing {
    double wallMs;
    double cpuMs;  // the thread's own time: the work, whatever else the machine runs
};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

Timing allNextRuns(const TaskScheduler& scheduler)
{
    int found = 0;
    std::vector<double> cpu;
    const double wall = medianMs(5, [&] {
        const double before = threadCpuMs();
        found = 0;
        for (const ScheduledTask& task : scheduler.tasks())
            found += scheduler.nextRunDate(task).has_value();
        cpu.push_back(threadCpuMs() - before);
    });
    std::sort(cpu.begin(), cpu.end());
    std::printf("  (%d of %lld have a next run)\n", found, static_cast<long long>(scheduler.tasks().size()));
    return {wall, cpu.at(cpu.size() / 2)};
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());

    std::printf("next run of %d tasks, median of 5\n", kTasks);
    QTemporaryDir scratch;
    writeTasks(scratch.filePath(u"frozen"_s), frozenWindowTasks());
    writeTasks(scratch.filePath(u"assorted"_s), assortedCronTasks());
    const TaskScheduler frozen(scratch.filePath(u"frozen"_s));
    const Timing frozenMs = allNextRuns(frozen);
    std::printf("%-44s %9.1f ms wall %9.1f ms CPU\n", "5,000 never-matching crons, 5,000 daily", frozenMs.wallMs,
                frozenMs.cpuMs);
    const TaskScheduler assorted(scratch.filePath(u"assorted"_s));
    const Timing assortedMs = allNextRuns(assorted);
    std::printf("%-44s %9.1f ms wall %9.1f ms CPU\n", "10,000 assorted crons", assortedMs.wallMs, assortedMs.cpuMs);

    // The listing in the app's own chat, over the app's scheduler.
    writeTasks(appSupportDirectory(u"v2/ScheduledTasks"_s), frozenWindowTasks());
    AppCoordinator coordinator;
    ChatViewModel& chat = *coordinator.chatViewModel();
    if (coordinator.taskScheduler()->tasks().size() != kTasks) {
        std::fprintf(stderr, "the app's scheduler did not load the tasks\n");
        return BenchAim::kCouldNotMeasure;
    }
    const double listMs = medianMs(5, [&] { chat.handleSlashCommand(u"/schedules"_s); });
    std::printf("%-44s %9.1f ms\n", "\"/schedules\" with 10,000 tasks", listMs);

    // Each command waits for the save before it, so that it is timed
    // against the worker's write alone, not a queue of them.
    TaskScheduler& scheduler = *coordinator.taskScheduler();
    int added = 0;
    std::vector<double> commandWall;
    std::vector<double> commandCpu;
    std::vector<double> writeMs;
    for (int run = 0; run < 5; ++run) {
        scheduler.flushSaves();
        QElapsedTimer command;
        command.start();
        const double before = threadCpuMs();
        chat.handleSlashCommand(u"/schedule water plant %1 daily at 8am"_s.arg(++added));
        commandCpu.push_back(threadCpuMs() - before);
        commandWall.push_back(double(command.nsecsElapsed()) / 1e6);
        QElapsedTimer write;
        write.start();
        scheduler.flushSaves();
        writeMs.push_back(double(write.nsecsElapsed()) / 1e6);
    }
    for (std::vector<double>* figures : {&commandWall, &commandCpu, &writeMs})
        std::sort(figures->begin(), figures->end());
    const double scheduleMs = commandWall.at(commandWall.size() / 2);
    // Commands in a row: each comes while the last one's save is written,
    // so the list the worker holds is copied before it changes.
    std::vector<double> inARow;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer command;
        command.start();
        chat.handleSlashCommand(u"/schedule water plant %1 daily at 8am"_s.arg(++added));
        inARow.push_back(double(command.nsecsElapsed()) / 1e6);
    }
    scheduler.flushSaves();
    std::sort(inARow.begin(), inARow.end());
    if (scheduler.tasks().size() != kTasks + added) {
        std::fprintf(stderr, "\"/schedule\" did not add its tasks\n");
        return BenchAim::kCouldNotMeasure;
    }
    std::printf("%-44s %9.1f ms wall %9.1f ms CPU (then %.1f ms of the worker's write)\n",
                "\"/schedule\" with 10,000 tasks", scheduleMs, commandCpu.at(commandCpu.size() / 2),
                writeMs.at(writeMs.size() / 2));
    std::printf("%-44s %9.1f ms wall (median of 5, slowest %.1f ms)\n", "\"/schedule\" five times in a row",
                inARow.at(inARow.size() / 2), inARow.back());

    std::printf("\nload %s on %d cores\n", qPrintable(loadAverage()), QThread::idealThreadCount());
    // Judged on the thread's CPU time: on a loaded machine the wall time
    // also counts the other processes' turns.
    const double worstNext = std::max(frozenMs.cpuMs, assortedMs.cpuMs);
    BenchAim::judge(worstNext < 100, "next run of 10,000 tasks within 100 ms of CPU time: worst %.1f ms (wall %.1f ms)",
                    worstNext, std::max(frozenMs.wallMs, assortedMs.wallMs));
    BenchAim::judge(listMs < 50, "\"/schedules\" with 10,000 tasks within 50 ms: %.1f ms", listMs);
    BenchAim::judge(scheduleMs < 50, "\"/schedule\" with 10,000 tasks within 50 ms: %.1f ms", scheduleMs);
    return BenchAim::exitCode();
}
