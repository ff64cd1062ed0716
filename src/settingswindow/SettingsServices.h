#pragma once

#include <QPointer>

#include <memory>

class BudgetDashboardViewModel;
class ChatPlatformGateway;
class CostGovernorService;
class DevicePairingManager;
class LocalServer;
class EmailToolProvider;
class CustomToolManager;
class HostControlService;
class KeychainHelper;
class OAuthManager;
class QNetworkAccessManager;
class ToolResultCache;
class TrainingDataMiner;
class TovimbleSettingsStore;
class UserProfileFileStore;
class VMReadinessViewModel;
class VMState;
class WorkspaceFolderManager;
class WorkspaceOrganizer;

// What the settings window is given by whoever opens it. The store, the
// keychain and the session are needed; every other service may be absent,
// and the rows that need it are then left out.
struct SettingsServices {
    TovimbleSettingsStore* settingsStore = nullptr;
    const KeychainHelper* keychain = nullptr;
    QNetworkAccessManager* session = nullptr;
    OAuthManager* oauthManager = nullptr;
    std::shared_ptr<UserProfileFileStore> userProfileStore;
    // Owned by the chat's tool router, which outlives every settings window.
    ToolResultCache* toolResultCache = nullptr;
    VMState* vmState = nullptr;
    VMReadinessViewModel* vmReadiness = nullptr;
    CostGovernorService* costGovernor = nullptr;
    BudgetDashboardViewModel* budgetDashboard = nullptr;
    std::shared_ptr<WorkspaceOrganizer> workspaceOrganizer;
    WorkspaceFolderManager* folderManager = nullptr;
    // The e-mail tools whose account the e-mail section connects.
    EmailToolProvider* emailProvider = nullptr;
    // Lives as long as the app; without it the "Custom Tools" section is absent.
    CustomToolManager* customToolManager = nullptr;
    // The "Host Control" pane is shown only with it.
    HostControlService* hostControl = nullptr;
    // The "Chat Platforms" row is shown only with it.
    ChatPlatformGateway* chatPlatformGateway = nullptr;
    // The "Local Network Access" section is shown only with both.
    LocalServer* localServer = nullptr;
    DevicePairingManager* pairingManager = nullptr;
    // The "Training Data" section is shown only with it.
    TrainingDataMiner* trainingDataMiner = nullptr;
};
