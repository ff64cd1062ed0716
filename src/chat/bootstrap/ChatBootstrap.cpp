/*
 * Assembles the chat's objects from the collaborators and returns them in a bundle that owns them.
 * With a settings store it builds the chat view model, then the setup view model that switches it
 * to the chat phase. Without one it builds only a tool router. Both branches meet at
 * ChatBundle::toolRouter, through which the shadow-mode source is set.
 */
#include "chat/bootstrap/ChatBootstrap.h"

#include "assistant/AssistantToolRouter.h"
#include "chat/ChatViewModel.h"
#include "core/Logging.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/SetupViewModel.h"
#include "vm/desktop/VMState.h"

#include <QPointer>

// Defaulted here because destroying a unique_ptr needs the complete type, and the header only
// forward-declares them.
ChatBundle::ChatBundle() = default;
ChatBundle::~ChatBundle() = default;
ChatBundle::ChatBundle(ChatBundle&&) noexcept = default;
ChatBundle& ChatBundle::operator=(ChatBundle&&) noexcept = default;

// Needs a bundle filled by build: a default-constructed or moved-from one holds neither router to
// refer to.
AssistantToolRouter& ChatBundle::toolRouter() const
{
    return chatViewModel ? chatViewModel->toolRouter() : *bareToolRouter;
}

namespace ChatBootstrap {

ChatBundle build(const Collaborators& collaborators)
{
    ChatBundle bundle;
    TovimbleSettingsStore* store = collaborators.settingsStore;
    if (store) {
        // The conversation store, session and privacy registry are dereferenced here, so none may
        // be null when a settings store is given.
        bundle.chatViewModel = std::make_unique<ChatViewModel>(
            *store, *collaborators.conversationStore, collaborators.eventStore, collaborators.permissionMatrix,
            *collaborators.session, KeychainHelper::shared(), *collaborators.privacyRegistry);
        ChatViewModel* chat = bundle.chatViewModel.get();
        chat->setVMState(collaborators.vmState);
        // Dictation on this computer, from the default microphone.
        chat->speechService().setRecognizer(std::make_shared<PocketSphinxRecognizer>());
        bundle.setupViewModel = std::make_unique<SetupViewModel>(
            *store, collaborators.oauthManager, KeychainHelper::shared(), *collaborators.session,
            [chat] { chat->setPhase(ChatViewModel::AppPhase::chat); });
        // The first-run setup moves the root view to the chat once; while
        // the setup itself finishes, only its verified save does.
        const QPointer<SetupViewModel> setup(bundle.setupViewModel.get());
        // The chat is the context object, so its destruction ends the connection. The bundle's
        // destructor destroys the setup before the chat, hence the guarded pointer: a null one
        // counts as not completing.
        QObject::connect(store, &TovimbleSettingsStore::settingsChanged, chat, [store, chat, setup] {
            if (store->settings().hasCompletedSetup && !(setup && setup->isCompleting()))
                chat->setPhase(ChatViewModel::AppPhase::chat);
        });
    } else {
        qCWarning(lcAssistant, "AppCoordinator: no chat view model without a settings store");
        bundle.bareToolRouter = std::make_unique<AssistantToolRouter>(nullptr);
        bundle.bareToolRouter->setPermissionMatrix(collaborators.permissionMatrix);
        bundle.bareToolRouter->setEventStore(collaborators.eventStore);
    }
    bundle.toolRouter().setShadowModeSource(collaborators.vmState);
    return bundle;
}

}  // namespace ChatBootstrap
