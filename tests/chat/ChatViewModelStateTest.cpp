/*
 * Checks the view model's construction, start-up load and mirrored state, first on its own and
 * then as the coordinator builds it. Settings are edited through the store, and the tests either
 * build the view model again, to see what it reads at start, or watch the living one follow the
 * change. Where services must be shared, their addresses are compared, so an equal copy would not
 * pass.
 */
#include "app/AppCoordinator.h"
#include "assistant/AssistantToolRouter.h"

#include "ChatTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

// What the view model is built with, what it loads at start and what it
// mirrors of its assistant service; and its place in the coordinator.
class ChatViewModelStateTest : public QObject {
    Q_OBJECT

private slots:
    void thePhaseFollowsTheFirstRunSetup()
    {
        ChatFixture chat;
        QCOMPARE(chat.vm->phase(), ChatViewModel::AppPhase::chat);
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.hasCompletedSetup = false; });
        // Built again so that the phase is read at start-up; the change of phase in a living view
        // model is covered by the coordinator's test.
        chat.makeViewModel();
        QCOMPARE(chat.vm->phase(), ChatViewModel::AppPhase::setup);
    }

    void theStartUpLoadRegistersEachConversationsPrivacy()
    {
        ChatFixture chat;
        Conversation listed = Conversation::make();
        listed.appendMessage(AssistantMessage::make(MessageRole::user, u"hello"_s));
        chat.store.save(listed);
        // A stale entry from before: the load puts it right.
        chat.privacy.setMode(listed.id, ConversationPrivacy::ephemeral);
        // The new view model loads the saved list, and that load replaces the ephemeral mode set
        // above with the normal mode of the saved conversation.
        chat.makeViewModel();
        QVERIFY(chat.privacy.mode(listed.id) == ConversationPrivacy::normal);
    }

    void theRouterHoldsTheRulesItWasGiven()
    {
        TestSettings settings;
        QNetworkAccessManager session;
        QTemporaryDir folder;
        ConversationSearchIndex index(folder.path());
        PrivacyRegistry privacy;
        ConversationStore store(folder.path(), index, privacy);
        // Everything is built by hand here so the test keeps the very matrix it passed in and can
        // compare the pointers.
        const auto matrix = std::make_shared<PermissionMatrix>();
        ChatViewModel vm(settings.store, store, nullptr, matrix, session, settings.keyring, privacy);
        QCOMPARE(vm.toolRouter().permissionMatrix(), matrix);
        QCOMPARE(&vm.assistantService().toolRouter(), &vm.toolRouter());
        QCOMPARE(&vm.assistantService().settingsStore(), &settings.store);
    }

    void theServicesLiveStateIsMirrored()
    {
        ChatFixture chat;
        QSignalSpy tokens(chat.vm.get(), &ChatViewModel::sessionTokenTotalChanged);
        chat.vm->assistantService().setSessionTokenTotal(1234);
        QCOMPARE(chat.vm->sessionTokenTotal(), 1234);
        QCOMPARE(tokens.size(), 1);
    }

    void canSendNeedsTextNoTurnAndAProvider()
    {
        ChatFixture chat;
        QSignalSpy changes(chat.vm.get(), &ChatViewModel::canSendChanged);
        QVERIFY(!chat.vm->canSend());
        chat.vm->setInputText(u"  hi "_s);
        QVERIFY(chat.vm->canSend());
        // A key of blanks counts as no key, so the provider is gone although the text is still
        // there.
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.apiKey = u"  "_s; });
        QVERIFY(!chat.vm->canSend());
        // One change when the text came and one when the key went. The check before the text was
        // set caused none.
        QCOMPARE(changes.size(), 2);
    }

    void theCoordinatorHandsTheChatItsServices()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ChatViewModel* chat = coordinator.chatViewModel();
        QVERIFY(chat);
        QCOMPARE(coordinator.property("chatViewModel").value<ChatViewModel*>(), chat);
        QCOMPARE(coordinator.assistantService(), &chat->assistantService());
        QCOMPARE(coordinator.toolRouter(), &chat->toolRouter());
        QCOMPARE(chat->toolRouter().permissionMatrix(), coordinator.permissionMatrix());
        QCOMPARE(&chat->settingsStore(), coordinator.settingsStore());
        QCOMPARE(&chat->conversationStore(), coordinator.conversationStore());
        // The data folder is new, so the first-run setup is not yet done and the coordinator's
        // chat starts there.
        QCOMPARE(chat->phase(), ChatViewModel::AppPhase::setup);

        // Completing the first-run setup moves the root view to the chat.
        coordinator.settingsStore()->editSettings([](TovimbleSettings& s) { s.hasCompletedSetup = true; });
        QCOMPARE(chat->phase(), ChatViewModel::AppPhase::chat);
    }
};

TOVIMBLE_TEST(ChatViewModelStateTest)
#include "ChatViewModelStateTest.moc"
