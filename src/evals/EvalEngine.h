#pragma once

#include <QList>

#include <memory>

class AssistantService;
class AssistantToolRouter;
class CostGovernor;
class KeychainHelper;
class OAuthManager;
class PermissionMatrix;
class QNetworkAccessManager;
class TovimbleSettingsStore;
class VMAppToolProvider;

// The turn engine evaluations run on: a tool router and an assistant
// service of their own, so a run never touches the chat's turn, its
// approval cards or its cache. Nothing is attached that would outlive a
// case: no replay record, no memory in or out, no learning listeners, no
// event log, no token budgets. Model calls are priced and capped when a
// cost governor is given. Calls that need a person's approval are refused,
// since nobody is there to answer.
class EvalEngine {
public:
    struct Services {
        TovimbleSettingsStore* settingsStore = nullptr;  // required
        QNetworkAccessManager* session = nullptr;        // required
        const KeychainHelper* keychain = nullptr;        // required
        OAuthManager* oauthManager = nullptr;
        std::shared_ptr<PermissionMatrix> permissionMatrix;  // the built-in rules when none
        QList<std::shared_ptr<VMAppToolProvider>> tools;
        // The app's governor: the turns and the judge go in its ledger.
        std::shared_ptr<CostGovernor> costGovernor;
    };

    explicit EvalEngine(Services services);
    ~EvalEngine();
    EvalEngine(const EvalEngine&) = delete;
    EvalEngine& operator=(const EvalEngine&) = delete;

    AssistantToolRouter& toolRouter() const { return *m_toolRouter; }
    AssistantService& assistantService() const { return *m_assistantService; }
    TovimbleSettingsStore& settingsStore() const { return *m_settingsStore; }

private:
    TovimbleSettingsStore* m_settingsStore;
    std::unique_ptr<AssistantToolRouter> m_toolRouter;
    std::unique_ptr<AssistantService> m_assistantService;  // uses the router: declared after it
};
