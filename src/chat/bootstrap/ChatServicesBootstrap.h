#pragma once

#include <memory>

class AgentEventStore;
class APIGateway;
class AssistantToolRouter;
class ChatViewModel;
class CostGovernorService;
class DesktopNotificationManager;
class EditSnapshotStore;
class ModelCallMeter;
class ModelUncertaintyCalibrator;
class OAuthManager;
class QNetworkAccessManager;
class ReplayFileStore;
class StructuredOutputRepair;
class TaskTokenBudgetService;
class TovimbleSettingsStore;
class VMState;
class WebSearchTool;
class WorkspacePlanFileManager;

// What the chat services bootstrap builds around the chat's turn engine:
// the working plan, the repair of model output that should be JSON, the
// judge of clarifying questions, the long-running notices and the store of
// recorded turns.
struct ChatServicesBundle {
    ChatServicesBundle();
    ~ChatServicesBundle();
    ChatServicesBundle(ChatServicesBundle&&) noexcept;
    ChatServicesBundle& operator=(ChatServicesBundle&&) noexcept;

    // In memory until the workspace's bridge exists; always built.
    std::shared_ptr<WorkspacePlanFileManager> planFileManager;
    // Only with a settings store.
    std::shared_ptr<StructuredOutputRepair> outputRepair;
    // Only with a settings store and a chat.
    std::shared_ptr<ModelUncertaintyCalibrator> uncertaintyCalibrator;
    // Only with the chat's turn engine.
    std::shared_ptr<DesktopNotificationManager> notificationManager;
    std::shared_ptr<ReplayFileStore> replayStore;
};

// Once per app start, in this order: the built-in tools that call out on
// the router (web search, writing and summarising with the user's model,
// the tool cache's invalidation); the plan file, whose reminder goes into
// the chat's prompts; output repair on the router; the chat's self-critique
// and uncertainty calibrator; and the turn engine's collaborators. Every
// model call goes through the meter. Never fails.
namespace ChatServicesBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // may be absent: no model helpers then
    QNetworkAccessManager* session = nullptr;
    OAuthManager* oauthManager = nullptr;
    APIGateway* apiGateway = nullptr;
    std::shared_ptr<ModelCallMeter> meter;
    std::shared_ptr<AgentEventStore> eventStore;  // may be absent
    std::shared_ptr<VMState> vmState;
    std::shared_ptr<CostGovernorService> costGovernor;
    std::shared_ptr<TaskTokenBudgetService> taskTokenBudget;
    std::shared_ptr<EditSnapshotStore> editSnapshotStore;  // may be absent
    std::shared_ptr<WebSearchTool> webSearch;
    AssistantToolRouter* toolRouter = nullptr;  // required
    ChatViewModel* chat = nullptr;              // may be absent
};

ChatServicesBundle build(const Collaborators& collaborators);

}  // namespace ChatServicesBootstrap
