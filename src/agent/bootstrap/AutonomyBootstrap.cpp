#include "agent/bootstrap/AutonomyBootstrap.h"

#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/GoalStack.h"
#include "agent/runner/GoalStackProvider.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "automation/BackgroundTaskEngine.h"
#include "automation/DesktopNotificationManager.h"
#include "automation/TaskScheduler.h"
#include "cost/CostGovernorService.h"
#include "memory/BacktrackLessonsStore.h"
#include "platform/ProcessKeepAlive.h"
#include "platform/SleepWakeMonitor.h"

#include <QDBusConnection>
#include <QPointer>

AutonomyBundle::AutonomyBundle() = default;
AutonomyBundle::~AutonomyBundle() = default;
AutonomyBundle::AutonomyBundle(AutonomyBundle&&) noexcept = default;
AutonomyBundle& AutonomyBundle::operator=(AutonomyBundle&&) noexcept = default;

namespace AutonomyBootstrap {

AutonomyBundle build(const Collaborators& collaborators)
{
    AutonomyBundle bundle;
    // Autonomous runs: one goal tree and the resume files.
    bundle.goalStack = std::make_shared<GoalStack>();
    bundle.autonomousState = std::make_shared<AutonomousStatePersistence>(collaborators.dataFolder);
    if (collaborators.useAutonomousState)
        collaborators.useAutonomousState(bundle.autonomousState);
    // The model's goal tools work on the same tree; a backtrack's reason
    // becomes a lesson.
    collaborators.toolRouter->register_(
        std::make_shared<GoalStackProvider>(bundle.goalStack, QPointer<BacktrackLessonsStore>(collaborators.lessons)));

    // The phased task runner behind "/auto", on the chat's assistant
    // service, paced by the background engine (the process's one sleep and
    // wake monitor, UPower's mains power, an idle inhibitor while a run
    // goes on).
    bundle.sleepWakeMonitor = std::make_unique<SleepWakeMonitor>(QDBusConnection::systemBus());
    bundle.sleepWakeMonitor->start();
    bundle.backgroundTaskEngine = std::make_unique<BackgroundTaskEngine>(
        std::make_shared<ProcessKeepAlive>(QDBusConnection::systemBus()), QDBusConnection::systemBus(),
        bundle.sleepWakeMonitor.get());
    if (AssistantService* service = collaborators.assistantService) {
        bundle.taskRunner = std::make_shared<PhasedTaskRunner>(*service, bundle.backgroundTaskEngine.get());
        bundle.taskRunner->setCostGovernor(collaborators.costGovernor);
        bundle.taskRunner->setConversationHooks(collaborators.makeConversation, collaborators.storeConversation,
                                                collaborators.keepQuestion);
        if (collaborators.useTaskRunner)
            collaborators.useTaskRunner(bundle.taskRunner);
    }

    // The one scheduler of scheduled prompts: checked every minute, each run
    // through the phased runner, its notice on the desktop.
    bundle.taskScheduler = std::make_unique<TaskScheduler>(collaborators.scheduledTasksFolder);
    bundle.taskScheduler->setExecutor(PhasedTaskRunner::scheduledRunsOf(bundle.taskRunner));
    if (const std::shared_ptr<DesktopNotificationManager> notices = collaborators.notificationManager) {
        bundle.taskScheduler->setNotifier(
            [weakNotices = std::weak_ptr(notices)](const QString& title, const QString& body) {
                if (const std::shared_ptr<DesktopNotificationManager> still = weakNotices.lock())
                    still->post(title, body);
            });
    }
    if (collaborators.useTaskScheduler)
        collaborators.useTaskScheduler(bundle.taskScheduler.get());
    return bundle;
}

}  // namespace AutonomyBootstrap
