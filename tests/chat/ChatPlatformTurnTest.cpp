/*
 * Runs platform turns through the chat's view model against a fake HTTP server and checks where
 * the text ends up. A test builds a ChatFixture, queues the server's replies in the order the
 * turns will use them, then waits on runPlatformTurn(), which hands back the finished conversation
 * or throws. The returned conversation is compared with the copy on disk, the window's active
 * conversation or the recorded requests. The view model is shared by window turns and platform
 * turns, so signal spies and its flags show whether a platform turn touched the window.
 */
#include "gateway/GatewayApprovalDelegate.h"
#include "integrations/tools/EmailToolProvider.h"
#include "plugins/MCPConnectionTool.h"

#include "ChatTestSupport.h"
#include "LogCapture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

// A chat-platform message runs as a turn of the conversation the gateway
// chose: what it streams and saves never lands in the window's open chat.
class ChatPlatformTurnTest : public QObject {
    Q_OBJECT

private slots:
    // Fills the provider column that the test below fetches, so its body runs once for each row.
    void aPlatformTurnStaysOutOfTheOpenChat_data() { addProviderFamilies(); }

    // Finishes a window turn first, so that there is an open chat with known lines, then runs a
    // platform turn under a fresh id and checks both conversations.
    void aPlatformTurnStaysOutOfTheOpenChat()
    {
        QFETCH(ModelProvider, provider);
        ChatFixture chat(provider);
        chat.server.enqueue(chat.answer({u"Window "_s, u"answer"_s}));
        chat.type(u"From the window"_s);
        chat.waitForIdle();
        // Taken once the window's turn is idle: these lines are the baseline for both the shown
        // list and the window's file at the end.
        const QStringList windowBefore = chat.shownMessages();
        const QUuid windowID = chat.vm->activeConversation()->id;
        // Made after the window's own turn has ended, so its signals are not counted and a size of
        // zero below speaks for the platform turn alone.
        QSignalSpy windowChanges(chat.vm.get(), &ChatViewModel::activeConversationChanged);
        QSignalSpy processing(chat.vm.get(), &ChatViewModel::isProcessingChanged);

        FakeHttpServer::Response slow = chat.answer({u"Platform "_s, u"reply "_s, u"streams"_s});
        // The three parts come 20 ms apart, so the reply really streams and a stray display change
        // has time to happen.
        slow.partDelayMs = 20;
        chat.server.enqueue(slow);
        const QUuid platformID = QUuid::createUuid();
        const Conversation returned =
            awaitTask(chat.vm->runPlatformTurn(u"From Telegram"_s, platformID, u"telegram"_s));

        // Nothing was stored under this id, so the turn starts a conversation with it and titles
        // it from the message text.
        QCOMPARE(returned.id, platformID);
        QCOMPARE(returned.sourcePlatform, u"telegram"_s);
        QCOMPARE(ChatFixture::lines(returned),
                 (QStringList{u"user: From Telegram"_s, u"assistant: Platform reply streams"_s}));
        QCOMPARE(returned.title, u"From Telegram"_s);
        const std::optional<Conversation> saved = chat.onDisk(platformID);
        QVERIFY(saved);
        QCOMPARE(ChatFixture::lines(*saved), ChatFixture::lines(returned));

        // Every save and display change the turn began is done.
        chat.settle();
        QCOMPARE(chat.vm->activeConversation()->id, windowID);
        QCOMPARE(chat.shownMessages(), windowBefore);
        QCOMPARE(windowChanges.size(), 0);
        QCOMPARE(processing.size(), 0);
        QCOMPARE(ChatFixture::lines(*chat.onDisk(windowID)), windowBefore);
    }

    // Stores a titled conversation with one exchange and runs a turn under its id: the old lines
    // stay in front, the new ones follow, and the title does not become "Later".
    void aPlatformTurnContinuesItsStoredConversation()
    {
        ChatFixture chat(ModelProvider::deepseek);
        Conversation stored = Conversation::make();
        stored.title = u"Telegram chat"_s;
        stored.appendMessage(AssistantMessage::make(MessageRole::user, u"Earlier"_s));
        stored.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Earlier reply"_s));
        chat.store.save(stored);
        chat.server.enqueue(chat.answer({u"Later reply"_s}));

        const Conversation returned = awaitTask(chat.vm->runPlatformTurn(u"Later"_s, stored.id, u"telegram"_s));
        QCOMPARE(returned.title, u"Telegram chat"_s);
        QCOMPARE(returned.sourcePlatform, u"telegram"_s);
        QCOMPARE(ChatFixture::lines(returned), (QStringList{u"user: Earlier"_s, u"assistant: Earlier reply"_s,
                                                             u"user: Later"_s, u"assistant: Later reply"_s}));
        // The old reply in the request body shows that the stored history went to the model and
        // was not just joined to the result.
        QVERIFY(chat.server.requests().first().body.contains("Earlier reply"));
    }

    // A platform message that comes during a window turn waits for it; each
    // turn ends in its own conversation.
    void aPlatformTurnWaitsForTheWindowsTurn()
    {
        ChatFixture chat(ModelProvider::anthropic);
        FakeHttpServer::Response slow = chat.answer({u"Slow "_s, u"window "_s, u"answer"_s});
        // Three parts 40 ms apart keep the window's turn running when the platform turn is asked
        // for.
        slow.partDelayMs = 40;
        // Queued in the order of the turns: the slow reply is for the window, the next one for the
        // platform.
        chat.server.enqueue(slow);
        chat.server.enqueue(chat.answer({u"Platform answer"_s}));
        chat.type(u"Window question"_s);
        QVERIFY(chat.vm->isProcessing());

        const QUuid platformID = QUuid::createUuid();
        const Conversation returned = awaitTask(chat.vm->runPlatformTurn(u"Platform question"_s, platformID, {}));
        // The platform turn has returned, so the window's turn it waited for must be over as well.
        QVERIFY(!chat.vm->isProcessing());
        chat.waitForIdle();

        QCOMPARE(ChatFixture::lines(returned),
                 (QStringList{u"user: Platform question"_s, u"assistant: Platform answer"_s}));
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()),
                 (QStringList{u"user: Window question"_s, u"assistant: Slow window answer"_s}));
        // Request 0 belongs to the window and request 1 to the platform; the window's question
        // must not travel in the platform's history.
        QVERIFY(!chat.server.requests().at(1).body.contains("Window question"));
    }

    // Connections a platform turn asks for are answered by the gateway's
    // delegate, never by the person at the window: a service not already
    // set up on the desktop is refused, e-mail without an account too.
    void theGatewaysDelegateRefusesConnectionsOfAPlatformTurn()
    {
        LogCapture log;
        ChatFixture chat(ModelProvider::openAI);
        auto connections = std::make_shared<MCPConnectionTool>(nullptr);
        // The view model is the tool's standing delegate here. The delegate in the turn's options
        // has to take its place, or the request would become a pending approval at the window.
        connections->setApprovalDelegate(chat.vm.get(), chat.vm.get());
        chat.vm->toolRouter().register_(connections);
        // The first reply asks for both services at once; the second is the model's text after it
        // has been given the two refusals.
        chat.server.enqueue(chat.answer(
            {}, {{u"call_1"_s, u"request_mcp_connection"_s, R"({"service":"github","reason":"read the issues"})"},
                 {u"call_2"_s, u"request_mcp_connection"_s, R"({"service":"email","reason":"send the summary"})"}}));
        chat.server.enqueue(chat.answer({u"I cannot reach those from here."_s}));
        QSignalSpy asked(chat.vm.get(), &ChatViewModel::pendingMCPApprovalChanged);

        PlatformTurnOptions options;
        // The weak pointer is empty, so the delegate can reach no e-mail provider.
        options.approvalDelegate = std::make_shared<GatewayApprovalDelegate>(nullptr, std::weak_ptr<EmailToolProvider>());
        const Conversation returned =
            awaitTask(chat.vm->runPlatformTurn(u"Summarise my issues"_s, QUuid::createUuid(), u"telegram"_s, options));

        // Results are gathered in message order, which must follow the calls: GitHub first, e-mail
        // second.
        QStringList results;
        for (const AssistantMessage& message : returned.messages) {
            if (message.toolResult)
                results.append(message.toolResult->content);
        }
        QCOMPARE(results.size(), 2);
        QVERIFY2(results[0].contains(u"User denied connection to GitHub"_s), qPrintable(results[0]));
        QVERIFY2(results[1].contains(u"User denied connection to Email"_s), qPrintable(results[1]));
        QCOMPARE(ChatFixture::lines(returned).last(), u"assistant: I cannot reach those from here."_s);
        QCOMPARE(log.count("com.tovimble.app.gateway", "Gateway auto-denied connection to github — must be set up on desktop"), 1);
        QCOMPARE(log.count("com.tovimble.app.gateway", "Gateway auto-denied email connection request — not configured"), 1);
        // The spy would also count a question that was raised and taken back before the turn
        // ended, which the flag below cannot show.
        QCOMPARE(asked.size(), 0);
        QVERIFY(!chat.vm->hasPendingMCPApproval());
    }

    // With the API key cleared the turn throws through awaitTask(). The caller gets the error as
    // an exception; nothing is saved under the id and the window shows no error.
    void aFailedPlatformTurnReportsItsErrorAndSavesNothing()
    {
        ChatFixture chat;
        chat.settings.store.editSettings([](TovimbleSettings& s) { s.apiKey.clear(); });
        const QUuid id = QUuid::createUuid();
        try {
            awaitTask(chat.vm->runPlatformTurn(u"Hello?"_s, id, u"discord"_s));
            // Reached when no exception came; it ends the test as failed before the checks on disk
            // and window.
            QFAIL("the turn should have failed");
        } catch (const AssistantServiceError& error) {
            QVERIFY(error.code() == AssistantServiceErrorCode::noModelConfigured);
        }
        QVERIFY(!chat.onDisk(id));
        QVERIFY(!chat.vm->errorMessage());
    }
};

TOVIMBLE_TEST(ChatPlatformTurnTest)
#include "ChatPlatformTurnTest.moc"
