/*
 * Creates the models in one pass and connects them to the services passed in. Signals and
 * callbacks carry the later traffic: chat changes refresh the dashboard, the pause banner's
 * answers go to the loop, the runner or the chat, and the calibrator's counts go to the metrics
 * strip. Callbacks that may outlive their target mostly hold it in a QPointer and do nothing once
 * it is gone. Collaborators that may be absent are checked before they are wired.
 */
#include "app/RootViewModelsBootstrap.h"

#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/ModelUncertaintyCalibrator.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "assistant/AssistantService.h"
#include "chat/ChatViewModel.h"
#include "chat/WorkspaceFileOpener.h"
#include "cost/views/BudgetDashboardViewModel.h"
#include "cost/views/BudgetPauseBannerViewModel.h"
#include "cost/views/StreamingMetricsViewModel.h"
#include "health/HealthCheckService.h"
#include "health/ProviderProbe.h"
#include "plugins/PluginManager.h"
#include "providers/ProviderCredentials.h"
#include "settings/KeychainHelper.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/views/VMReadinessViewModel.h"

#include <QPointer>

// Defined here and not in the header, where the models are only forward-declared: destroying a
// unique_ptr needs the complete type.
RootViewModelsBundle::RootViewModelsBundle() = default;
RootViewModelsBundle::~RootViewModelsBundle() = default;
RootViewModelsBundle::RootViewModelsBundle(RootViewModelsBundle&&) noexcept = default;
RootViewModelsBundle& RootViewModelsBundle::operator=(RootViewModelsBundle&&) noexcept = default;

namespace RootViewModelsBootstrap {

namespace {

// Spending by conversation is shown under the chat's titles, and follows a
// rename.
void followChat(BudgetDashboardViewModel& dashboard, ChatViewModel* chat)
{
    // The dashboard keeps this lookup and may call it after the chat is gone, hence the QPointer.
    // No title is returned then, nor for a conversation no longer in the list.
    dashboard.setTitleLookup([chat = QPointer<ChatViewModel>(chat)](const QUuid& id) -> std::optional<QString> {
        if (!chat)
            return std::nullopt;
        for (const ConversationSummary& conversation : chat->conversations()) {
            if (conversation.id == id)
                return conversation.title;
        }
        return std::nullopt;
    });
    // The chat is the sender here, so the caller has to pass one that is not null.
    QObject::connect(chat, &ChatViewModel::conversationsChanged, &dashboard, &BudgetDashboardViewModel::refresh);
}

// A pause while a run goes on is the run's; otherwise a chat turn's. The
// banner's answers reach a run waiting at a budget pause; a plain chat turn
// refused at the pause has ended, so "Resume anyway" sends it again when its
// conversation is the open one.
void wirePauseBanner(BudgetPauseBannerViewModel& banner, ChatViewModel* chatViewModel, PhasedTaskRunner* taskRunner)
{
    const QPointer<ChatViewModel> chat(chatViewModel);
    const QPointer<PhasedTaskRunner> runner(taskRunner);
    // The conversation's id is ignored: any run under way claims the pause, whichever conversation
    // it came from.
    banner.setRunCheck([chat, runner](const QUuid&) {
        using State = AutonomousAgentLoop::State;
        const AutonomousAgentLoop* loop = chat ? chat->autonomousLoop() : nullptr;
        // Every state but these four counts as running, so a state added to the loop later would
        // count as running too unless it is listed here.
        const bool loopRuns = loop && loop->state() != State::idle && loop->state() != State::paused
            && loop->state() != State::completed && loop->state() != State::failed;
        return loopRuns || (runner && runner->isActive());
    });
    // The run check above is already set, so a banner without a chat still has one; the runner
    // alone then decides it.
    if (!chatViewModel)
        return;
    // Taken once, at wiring time, whereas the run check asks the chat each time. The loop has to
    // exist by now for the banner's answers to reach it.
    const QPointer<AutonomousAgentLoop> loop(chatViewModel->autonomousLoop());
    QObject::connect(&banner, &BudgetPauseBannerViewModel::resumeRequested, chatViewModel,
                     [chat, loop, runner](const QUuid& conversationID) {
                         // The order decides who gets the answer: the loop if it is waiting, else
                         // the runner, else the chat. Each early return keeps one click from
                         // resuming two things.
                         if (loop && loop->isAwaitingBudgetDecision()) {
                             loop->resumeAfterBudgetOverride();
                             return;
                         }
                         if (runner && runner->isAwaitingBudgetDecision()) {
                             runner->resumeAfterBudgetOverride();
                             return;
                         }
                         // retryLastMessage() is given no conversation, so the id is compared
                         // first; otherwise a click could resend a message in whatever
                         // conversation the person has opened since. A chat already busy is left
                         // alone.
                         if (chat && !chat->isProcessing() && chat->activeConversation()
                             && chat->activeConversation()->id == conversationID) {
                             chat->dismissError();
                             chat->retryLastMessage();
                         }
                     });
    // Here there is no first match: the loop and the runner are both told to stop, and the plain
    // chat turn needs nothing because it has already ended.
    QObject::connect(&banner, &BudgetPauseBannerViewModel::stopRequested, chatViewModel, [loop, runner] {
        if (loop)
            loop->stopAtBudgetPause();
        if (runner)
            runner->stopAtBudgetPause();
    });
}

}  // namespace

// The dashboard, the banner and the strip each exist before the step that wires them. The result
// is moved to the caller, who owns the models from then on.
RootViewModelsBundle build(const Collaborators& collaborators)
{
    // The models live on the heap, so the connections and pointers made to them below stay valid
    // when the bundle itself is moved.
    RootViewModelsBundle bundle;
    bundle.vmReadiness = std::make_unique<VMReadinessViewModel>(collaborators.vmState);
    bundle.budgetDashboard =
        std::make_unique<BudgetDashboardViewModel>(collaborators.costGovernor, collaborators.settingsStore);
    if (collaborators.chat)
        followChat(*bundle.budgetDashboard, collaborators.chat);
    bundle.budgetPauseBanner = std::make_unique<BudgetPauseBannerViewModel>(collaborators.costGovernor);
    wirePauseBanner(*bundle.budgetPauseBanner, collaborators.chat, collaborators.taskRunner);
    bundle.streamingMetrics = std::make_unique<StreamingMetricsViewModel>(collaborators.costGovernor);
    if (AssistantService* service = collaborators.assistantService)
        bundle.streamingMetrics->attach(service);
    // The strip's ask rate follows the calibrator's judgements.
    if (ModelUncertaintyCalibrator* calibrator = collaborators.uncertaintyCalibrator) {
        // The calibrator is not owned by the bundle and may go on judging after the strip is
        // destroyed; the observer then does nothing.
        calibrator->setMetricsObserver(
            [strip = QPointer<StreamingMetricsViewModel>(bundle.streamingMetrics.get())](const CalibratorMetrics& metrics) {
                if (strip)
                    strip->setCalibratorCounts(metrics.turnsScored, metrics.turnsThatAsked, metrics.turnsSuppressed);
            });
    }
    // With a settings store the network session must be set as well: it is dereferenced here and
    // again for the provider probe.
    if (TovimbleSettingsStore* store = collaborators.settingsStore) {
        const ProviderCredentials credentials(KeychainHelper::shared(), collaborators.oauthManager);
        bundle.healthCheck = std::make_unique<HealthCheckService>(*store, KeychainHelper::shared(), *collaborators.session);
        bundle.healthCheck->setLinuxBridge(collaborators.linuxBridge);
        bundle.healthCheck->setPluginManager(collaborators.pluginManager);
        bundle.healthCheck->setNotifications(collaborators.notifications);
        bundle.healthCheck->setCompletionTest(
            HealthCheckService::modelCompletionTest(collaborators.session, credentials, collaborators.meter));
    }
    WorkspaceFileOpener::Fetch fetch;
    // Without a bridge the function stays empty, and the opener is built with nothing to fetch
    // through. The bridge is held as a plain pointer, so it has to outlive the opener's last
    // fetch.
    if (LinuxBridge* bridge = collaborators.linuxBridge)
        fetch = [bridge](QString guestPath) { return bridge->downloadFile(std::move(guestPath)); };
    bundle.fileOpener = std::make_unique<WorkspaceFileOpener>(std::move(fetch));
    if (TovimbleSettingsStore* store = collaborators.settingsStore)
        bundle.providerProbe = std::make_unique<ProviderProbe>(*store, KeychainHelper::shared(), *collaborators.session,
                                                               collaborators.oauthManager);
    return bundle;
}

}  // namespace RootViewModelsBootstrap
