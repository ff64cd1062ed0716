#pragma once

#include <memory>

class AppNotifications;
class AssistantService;
class BudgetDashboardViewModel;
class BudgetPauseBannerViewModel;
class ChatViewModel;
class CostGovernorService;
class HealthCheckService;
class LinuxBridge;
class ModelCallMeter;
class ModelUncertaintyCalibrator;
class OAuthManager;
class PhasedTaskRunner;
class PluginManager;
class ProviderProbe;
class QNetworkAccessManager;
class StreamingMetricsViewModel;
class TovimbleSettingsStore;
class VMReadinessViewModel;
class VMState;
class WorkspaceFileOpener;

// What the root view's models are: the workspace's readiness, the budget
// views (the dashboard, the pause banner, the metrics strip under a
// streaming reply), the health check, the opener of workspace files named
// in the chat and the provider test sheet's probe.
struct RootViewModelsBundle {
    RootViewModelsBundle();
    ~RootViewModelsBundle();
    RootViewModelsBundle(RootViewModelsBundle&&) noexcept;
    RootViewModelsBundle& operator=(RootViewModelsBundle&&) noexcept;

    std::unique_ptr<VMReadinessViewModel> vmReadiness;
    std::unique_ptr<BudgetDashboardViewModel> budgetDashboard;
    std::unique_ptr<BudgetPauseBannerViewModel> budgetPauseBanner;
    std::unique_ptr<StreamingMetricsViewModel> streamingMetrics;
    // Both only with a settings store.
    std::unique_ptr<HealthCheckService> healthCheck;
    std::unique_ptr<ProviderProbe> providerProbe;
    std::unique_ptr<WorkspaceFileOpener> fileOpener;
};

// Builds the root view's models once per app start, last, over the services
// built before them, and wires them to the chat: the dashboard follows its
// conversations, the banner's answers reach a run or turn waiting at a
// budget pause. Never fails.
namespace RootViewModelsBootstrap {

struct Collaborators {
    VMState* vmState = nullptr;
    CostGovernorService* costGovernor = nullptr;
    TovimbleSettingsStore* settingsStore = nullptr;  // may be absent
    QNetworkAccessManager* session = nullptr;
    OAuthManager* oauthManager = nullptr;
    std::shared_ptr<ModelCallMeter> meter;
    ChatViewModel* chat = nullptr;                 // may be absent
    AssistantService* assistantService = nullptr;  // the chat's, may be absent
    PhasedTaskRunner* taskRunner = nullptr;        // may be absent
    ModelUncertaintyCalibrator* uncertaintyCalibrator = nullptr;  // may be absent
    LinuxBridge* linuxBridge = nullptr;            // may be absent
    PluginManager* pluginManager = nullptr;        // may be absent
    AppNotifications* notifications = nullptr;
};

RootViewModelsBundle build(const Collaborators& collaborators);

}  // namespace RootViewModelsBootstrap
