#pragma once

#include "providers/ProviderCredentials.h"

#include <memory>
#include <optional>

class AgentDatabase;
class AgentEventStore;
class AppNotifications;
class AssistantService;
class AssistantToolRouter;
class MemoryServices;
class ModelCallMeter;
class PrivacyRegistry;
class QNetworkAccessManager;
class TovimbleSettingsStore;
class UserProfileFileStore;
class UserProfileTool;

// What the memory bootstrap builds: the agent soul and the user's memories
// ("v2/UserProfile") with their tool, and the long-term memory services
// (its stores, retrieval and ingestion only over the agent database).
struct MemoryBundle {
    MemoryBundle();
    ~MemoryBundle();
    MemoryBundle(MemoryBundle&&) noexcept;
    MemoryBundle& operator=(MemoryBundle&&) noexcept;

    std::shared_ptr<UserProfileFileStore> userProfileStore;
    std::shared_ptr<UserProfileTool> userProfileTool;  // on the router
    // The graph, vector and key-value stores, retrieval and ingestion (all
    // or none: only with the agent database), the memories extractor and
    // the backtrack lessons.
    std::unique_ptr<MemoryServices> memory;
};

// Builds the agent's memory once per app start and connects it to the
// chat's turn engine. Never fails: without the agent database there are no
// memory stores; a profile folder that cannot be written is said once the
// event loop runs, and the rest goes on.
namespace MemoryBootstrap {

struct Collaborators {
    std::shared_ptr<AgentDatabase> database;      // may be absent
    std::shared_ptr<AgentEventStore> eventStore;  // present whenever the database is
    TovimbleSettingsStore* settingsStore = nullptr;  // may be absent: no model calls then
    QNetworkAccessManager* session = nullptr;
    std::optional<ProviderCredentials> credentials;
    PrivacyRegistry* privacyRegistry = nullptr;
    std::shared_ptr<ModelCallMeter> meter;
    AssistantToolRouter* toolRouter = nullptr;     // may be absent
    AssistantService* assistantService = nullptr;  // the chat's, may be absent
    // Where a part that could not start is told; may be absent.
    AppNotifications* notifications = nullptr;
};

MemoryBundle build(const Collaborators& collaborators);

}  // namespace MemoryBootstrap
