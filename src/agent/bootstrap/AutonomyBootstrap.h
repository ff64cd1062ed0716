#pragma once

#include "agent/runner/PhasedTaskRunner.h"

#include <QString>

#include <functional>
#include <memory>

class AssistantService;
class AssistantToolRouter;
class AutonomousStatePersistence;
class BackgroundTaskEngine;
class BacktrackLessonsStore;
class CostGovernorService;
class DesktopNotificationManager;
class GoalStack;
class SleepWakeMonitor;
class TaskScheduler;

// What the autonomy bootstrap builds: the goal tree and resume files of
// autonomous runs, the process's one sleep and wake monitor, the background
// engine that paces long work, the phased runner behind "/auto" and the
// scheduler of scheduled prompts. The coordinator moves each member into
// its own field.
struct AutonomyBundle {
    AutonomyBundle();
    ~AutonomyBundle();
    AutonomyBundle(AutonomyBundle&&) noexcept;
    AutonomyBundle& operator=(AutonomyBundle&&) noexcept;

    std::shared_ptr<GoalStack> goalStack;
    std::shared_ptr<AutonomousStatePersistence> autonomousState;
    std::unique_ptr<SleepWakeMonitor> sleepWakeMonitor;  // started
    std::unique_ptr<BackgroundTaskEngine> backgroundTaskEngine;
    // Only with the chat's turn engine.
    std::shared_ptr<PhasedTaskRunner> taskRunner;
    std::unique_ptr<TaskScheduler> taskScheduler;
};

// Builds the services of unattended work once per app start and offers the
// goal tools on the router. Never fails: without a turn engine there is no
// task runner, and the scheduler's runs then do nothing.
namespace AutonomyBootstrap {

struct Collaborators {
    QString dataFolder;                          // "v2": the resume files
    QString scheduledTasksFolder;                // "v2/ScheduledTasks"
    AssistantToolRouter* toolRouter = nullptr;   // required: the goal tools
    BacktrackLessonsStore* lessons = nullptr;    // may be absent: no lessons from backtracks
    AssistantService* assistantService = nullptr;  // the chat's, may be absent
    std::shared_ptr<CostGovernorService> costGovernor;
    std::shared_ptr<DesktopNotificationManager> notificationManager;  // may be absent
    // The chat's side, all absent without a chat: the conversations a run
    // writes into, and where each part is handed to it as it is built.
    PhasedTaskRunner::ConversationFactory makeConversation;
    PhasedTaskRunner::ConversationSink storeConversation;
    PhasedTaskRunner::QuestionKeeper keepQuestion;
    std::function<void(std::shared_ptr<AutonomousStatePersistence>)> useAutonomousState;
    std::function<void(std::shared_ptr<PhasedTaskRunner>)> useTaskRunner;
    std::function<void(TaskScheduler*)> useTaskScheduler;
};

AutonomyBundle build(const Collaborators& collaborators);

}  // namespace AutonomyBootstrap
