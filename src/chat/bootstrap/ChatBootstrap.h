#pragma once

#include <memory>

class AgentEventStore;
class AssistantToolRouter;
class ChatViewModel;
class ConversationStore;
class OAuthManager;
class PermissionMatrix;
class PrivacyRegistry;
class QNetworkAccessManager;
class SetupViewModel;
class TovimbleSettingsStore;
class VMState;

// What the chat bootstrap builds: the chat's controller (which owns the
// chat's tool router and turn engine) and the first-run setup, or, without
// a settings store, a bare router that the rest of the app registers with.
struct ChatBundle {
    ChatBundle();
    ~ChatBundle();
    ChatBundle(ChatBundle&&) noexcept;
    ChatBundle& operator=(ChatBundle&&) noexcept;

    // Both only with a settings store.
    std::unique_ptr<ChatViewModel> chatViewModel;
    std::unique_ptr<SetupViewModel> setupViewModel;
    // Only without them.
    std::unique_ptr<AssistantToolRouter> bareToolRouter;

    // The chat's router, or the bare one.
    AssistantToolRouter& toolRouter() const;
};

// Builds the chat once per app start, with dictation from the default
// microphone; the root view moves from the setup to the chat once the
// setup completes. Without someone to approve calls, confirm and
// restricted tools are refused. Never fails.
namespace ChatBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;  // may be absent: a bare router then
    ConversationStore* conversationStore = nullptr;  // required with a settings store
    std::shared_ptr<AgentEventStore> eventStore;     // may be absent
    std::shared_ptr<PermissionMatrix> permissionMatrix;
    QNetworkAccessManager* session = nullptr;
    OAuthManager* oauthManager = nullptr;  // the setup's sign-in
    PrivacyRegistry* privacyRegistry = nullptr;
    // Also the router's shadow-mode source.
    std::shared_ptr<VMState> vmState;
};

ChatBundle build(const Collaborators& collaborators);

}  // namespace ChatBootstrap
