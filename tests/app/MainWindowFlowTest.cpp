#include "app/AppCoordinator.h"
#include "app/LocalServerChatBridge.h"
#include "app/ReplyGraphicsRelease.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "app/TovimbleApp.h"
#include "assistant/AssistantToolRouter.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationFile.h"
#include "conversation/ConversationStore.h"
#include "cost/CostGovernorService.h"
#include "core/AppSupportDirectory.h"
#include "core/UuidText.h"
#include "health/HealthCheckService.h"
#include "hostcontrol/HostControlService.h"
#include "hostcontrol/views/HostActivityIndicator.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"

#include "../tools/ToolTestSupport.h"
#include "FakeHttpServer.h"
#include "MainWindowDriver.h"
#include "ProviderFixtures.h"
#include "QuickViewFixture.h"
#include "StoredConversations.h"
#include "AwaitTask.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The chat rates each reply with the same model; these ratings pass.
bool isCritique(const FakeHttpServer::Request& request)
{
    return request.body.contains("strict but fair QA reviewer");
}

FakeHttpServer::Response passingCritique()
{
    return ProviderFixtures::answer(ModelProvider::custom, false,
                                    {u"{\"score\": 9, \"passed\": true, \"reason\": \"Complete.\"}"_s});
}

// The one model a local server lists.
FakeHttpServer::Response modelList()
{
    return FakeHttpServer::Response::json(
        200, QJsonObject{{u"data"_s, QJsonArray{QJsonObject{{u"id"_s, u"test-model"_s}}}}});
}

// A local model server that lists one model and answers every chat in
// three streamed pieces (or whole, when not asked to stream).
void serveModel(FakeHttpServer& server, QStringList deltas)
{
    server.setHandler([deltas](const FakeHttpServer::Request& request) {
        if (isCritique(request))
            return passingCritique();
        if (request.path().endsWith(u"/models"_s))
            return modelList();
        const bool stream = request.json().value(u"stream"_s).toBool();
        return ProviderFixtures::answer(ModelProvider::custom, stream, deltas);
    });
}

// Every chat is answered with `count` lines, one piece every `delayMs`.
void serveLongReply(FakeHttpServer& server, int count, int delayMs)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines.append(u"Line %1 of a long answer.\n\n"_s.arg(i));
    server.setHandler([lines, delayMs](const FakeHttpServer::Request& request) {
        if (isCritique(request))
            return passingCritique();
        return FakeHttpServer::Response::eventStream(ProviderFixtures::openAIStream(lines), delayMs);
    });
}

// A model that asks to write a file when the person has spoken, and says
// what the tool answered once it has.
void serveToolCallingModel(FakeHttpServer& server)
{
    server.setHandler([](const FakeHttpServer::Request& request) {
        if (isCritique(request))
            return passingCritique();
        const QJsonObject body = request.json();
        const bool stream = body.value(u"stream"_s).toBool();
        const QJsonArray messages = body.value(u"messages"_s).toArray();
        const QJsonObject last = messages.isEmpty() ? QJsonObject() : messages.last().toObject();
        if (last.value(u"role"_s).toString() == u"tool"_s)
            return ProviderFixtures::answer(ModelProvider::custom, stream,
                                            {u"Tool said: "_s + last.value(u"content"_s).toString()});
        if (last.value(u"role"_s).toString() == u"user"_s)
            return ProviderFixtures::answer(
                ModelProvider::custom, stream, {u"Saving it."_s},
                {ProviderFixtures::ToolCallFixture{u"call_"_s + QString::number(messages.size()), u"files_write"_s,
                                                   R"({"path":"/root/notes.txt"})", 2}});
        return ProviderFixtures::answer(ModelProvider::custom, stream, {u"Plain answer."_s});
    });
}

}  // namespace

// The main window as a person meets it: loaded from its QML, offscreen,
// and driven with the mouse and the keyboard.
class MainWindowFlowTest : public QObject {
    Q_OBJECT

private:
    // However a test ends, its turn has wound down before the app goes.
    struct TurnGuard {
        ChatViewModel& chat;
        ~TurnGuard()
        {
            chat.stopCurrentTurn();
            if (!QTest::qWaitFor([this] { return !chat.hasTurnInFlight(); }, 20000))
                qWarning("MainWindowFlowTest: a turn still runs at the end of the test");
        }
    };

    using Window = MainWindowDriver;

    static void completeSetupBefore(FakeHttpServer& server) { completeSetupAgainst(server.baseURL()); }

    // The settings' monthly cap, set to pause when it is reached.
    static void pauseAtAMonthlyCapOf(double capUSD)
    {
        TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
        store.editSettings([capUSD](TovimbleSettings& settings) {
            settings.monthlyBudgetUSD = capUSD;
            settings.onBudgetExceeded = BudgetExceededAction::pause;
        });
        QVERIFY(store.save());
    }

    // What the month has spent already, on the test's model.
    static void spend(AppCoordinator& coordinator, double costUSD)
    {
        CostLedgerEntry spent;
        spent.provider = u"custom"_s;
        spent.model = u"test-model"_s;
        spent.costUSD = costUSD;
        coordinator.costGovernor()->record(spent);
    }

    // Types into the composer and presses Return; waits for the reply to end.
    static void say(const Window& window, ChatViewModel& chat, const QString& text)
    {
        window.type(u"messageField"_s, text);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
    }

    // The person asks for a long reply; the message list once it shows.
    static QQuickItem* askForALot(const Window& window)
    {
        window.type(u"messageField"_s, u"Tell me a lot"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QQuickItem* list = nullptr;
        waitUntil([&] { return (list = window.shown(u"messageList"_s)) != nullptr; }, "the message list");
        return list;
    }

    // The person drags the item's content down by `distance` (towards its top).
    static void drag(QQuickWindow* window, QQuickItem* item, int distance)
    {
        const QPoint start = item->mapToScene(QPointF(item->width() / 2, item->height() / 4)).toPoint();
        QTest::mousePress(window, Qt::LeftButton, {}, start);
        for (int step = 1; step <= 20; ++step)
            QTest::mouseMove(window, start + QPoint(0, distance * step / 20), 16);
        // Let go 200 ms after the last move by the events' own clock: held
        // still, so no fling.
        QTest::mouseRelease(window, Qt::LeftButton, {}, start + QPoint(0, distance), 200);
    }

    // The bottom edge of the list shows its last row.
    static bool lastRowInView(QQuickItem* list)
    {
        int row = -1;
        QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                  Q_ARG(qreal, list->property("contentY").toReal() + list->height() - 16));
        return row == list->property("count").toInt() - 1;
    }

    static Conversation longConversation(int count)
    {
        Conversation conversation;
        conversation.id = QUuid::createUuid();
        conversation.title = u"Long"_s;
        conversation.createdAt = QDateTime::currentDateTimeUtc().addDays(-1);
        conversation.updatedAt = conversation.createdAt;
        for (int i = 0; i < count; ++i)
            conversation.messages.append(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                                u"Message %1\n\nwith a second paragraph"_s.arg(i)));
        return conversation;
    }

private slots:
    // A local OpenAI-compatible server: no key, its address as such servers
    // document it (ending in "/v1"), every field left with Return.
    void setupForALocalServerTakesNoKeyAndItsV1Address()
    {
        TestDataFolder data;
        FakeHttpServer server;
        serveModel(server, {u"Local "_s, u"answer."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        // Custom API goes on without a key.
        QVERIFY(window.click(u"providerCard_custom"_s));
        QVERIFY(window.shown(u"apiKeyField"_s));
        QVERIFY(window.shown(u"continueButton"_s)->isEnabled());
        window.shown(u"apiKeyField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_Return);

        // The ready page says what is missing until it is there.
        const auto text = [&window](const QString& name) {
            QQuickItem* item = window.shown(name);
            return item ? item->property("text").toString() : u"(not shown)"_s;
        };
        QTRY_VERIFY(window.shown(u"getStartedButton"_s));
        QTRY_COMPARE(text(u"readyTitle"_s), u"Almost there"_s);
        QVERIFY(window.shown(u"readyHint"_s));
        QVERIFY(!window.shown(u"getStartedButton"_s)->isEnabled());
        window.type(u"addressField"_s, server.baseURL() + u"/v1"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_COMPARE(window.focused(), window.shown(u"modelField"_s));
        keyClicks(window.window, u"test-model"_s);
        QTRY_COMPARE(text(u"readyTitle"_s), u"You're all set!"_s);
        QVERIFY(!window.shown(u"readyHint"_s));
        QVERIFY(window.shown(u"getStartedButton"_s)->isEnabled());
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_COMPARE(chat.phaseText(), u"chat"_s);
        QCOMPARE(coordinator.settingsStore()->settings().apiBaseURL, server.baseURL() + u"/v1"_s);
        QCOMPARE(coordinator.settingsStore()->settings().apiKey, QString());

        // The health check and the chat reach "/v1/chat/completions", once "/v1".
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"healthContinueButton"_s), 20000);
        QVERIFY(!coordinator.healthCheck()->checks().isEmpty());
        QCOMPARE(toString(coordinator.healthCheck()->checks().first().status), u"pass"_s);
        QVERIFY(window.click(u"healthContinueButton"_s));
        QTRY_VERIFY(window.shown(u"messageField"_s));
        say(window, chat, u"hello"_s);
        QVERIFY2(!chat.messageList()->messages().isEmpty(), qPrintable(chat.errorMessageText() + u" / input: "_s + chat.inputText()));
        QCOMPARE(chat.messageList()->messages().last().text, u"Local answer."_s);
        QVERIFY(chat.errorMessageText().isEmpty());
        QStringList paths;
        for (const FakeHttpServer::Request& request : server.requests())
            paths.append(request.path());
        QVERIFY2(paths.contains(u"/v1/chat/completions"_s), qPrintable(paths.join(u", "_s)));
        QVERIFY2(!paths.join(u' ').contains(u"/v1/v1"_s), qPrintable(paths.join(u", "_s)));
    }

    void firstRunSetupLeadsToAStreamingChat()
    {
        TestDataFolder data;
        FakeHttpServer server;
        serveModel(server, {u"Hello "_s, u"from **the** "_s, u"fake model."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        // Setup: nothing chosen, nothing to continue with.
        QCOMPARE(chat.phaseText(), u"setup"_s);
        QVERIFY(!window.shown(u"continueButton"_s)->isEnabled());
        QVERIFY(!window.shown(u"apiKeyField"_s));
        // OpenAI offers its sign-in first, and a key on the other tab.
        QVERIFY(window.click(u"providerCard_openAI"_s));
        QVERIFY(window.shown(u"authPicker"_s));
        QVERIFY(window.shown(u"oauthButton"_s));
        QVERIFY(!window.shown(u"apiKeyField"_s));
        QVERIFY(window.click(u"apiKeyTab"_s));
        QVERIFY(window.shown(u"apiKeyField"_s));
        QVERIFY(!window.shown(u"oauthButton"_s));
        QVERIFY(window.click(u"providerCard_custom"_s));
        QVERIFY(!window.shown(u"authPicker"_s));
        QVERIFY(window.shown(u"apiKeyField"_s));
        // A key is optional for a custom server (a local one takes none).
        QVERIFY(window.shown(u"continueButton"_s)->isEnabled());
        window.type(u"apiKeyField"_s, u"  "_s + QString::fromLatin1(ProviderFixtures::kTestKey) + u" "_s);
        QVERIFY(window.shown(u"continueButton"_s)->isEnabled());
        QVERIFY(window.click(u"continueButton"_s));

        // Ready page: the server's address and model, then into the chat.
        QTRY_VERIFY(window.shown(u"getStartedButton"_s));
        QCOMPARE(window.shown(u"readySummary"_s)->property("text").toString(), u"Provider: Custom API (API Key)"_s);
        window.type(u"addressField"_s, server.baseURL());
        window.type(u"modelField"_s, u"test-model"_s);
        QVERIFY(window.click(u"getStartedButton"_s));
        QTRY_COMPARE(chat.phaseText(), u"chat"_s);

        const TovimbleSettingsStore& settings = *coordinator.settingsStore();
        QCOMPARE(toString(settings.settings().modelProvider), u"custom"_s);
        QCOMPARE(settings.settings().apiKey, QString::fromLatin1(ProviderFixtures::kTestKey));
        QCOMPARE(settings.settings().apiBaseURL, server.baseURL());
        QCOMPARE(settings.settings().modelName, u"test-model"_s);
        QVERIFY(settings.settings().setupCompletedAt.has_value());
        QCOMPARE(settings.profiles().size(), 1);
        QCOMPARE(settings.profiles().first().name, u"Default"_s);

        // The health check greets the end of the setup; "Continue" leads on.
        QTRY_VERIFY(window.shown(u"healthCheckRows"_s));
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"healthContinueButton"_s), 20000);
        QCOMPARE(toString(coordinator.healthCheck()->checks().first().status), u"pass"_s);
        QVERIFY(window.click(u"healthContinueButton"_s));
        QTRY_VERIFY(!window.shown(u"healthCheckRows"_s));

        // The chat: the composer has the focus; the empty state shows.
        QTRY_VERIFY(window.shown(u"messageField"_s));
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));
        QVERIFY(window.shown(u"emptyState"_s));

        // Shift+Return makes a new line and sends nothing.
        keyClicks(window.window, u"first"_s);
        QTest::keyClick(window.window, Qt::Key_Return, Qt::ShiftModifier);
        keyClicks(window.window, u"line"_s);
        QCOMPARE(chat.inputText(), u"first\nline"_s);
        QVERIFY(!chat.isProcessing());

        // Return sends; the streamed reply shows, rendered.
        QTest::keyClick(window.window, Qt::Key_Return);
        QCOMPARE(chat.inputText(), QString());
        QTRY_VERIFY(window.shown(u"replyText"_s));
        QTRY_VERIFY(!chat.isProcessing());
        QCOMPARE(chat.messageList()->messages().last().text, u"Hello from **the** fake model."_s);
        QVERIFY(!window.shown(u"emptyState"_s));
        QTRY_VERIFY(!chat.hasTurnInFlight());
        // The reply was rated by the model.
        QCOMPARE(chat.lastTurnCritiqueScore(), std::optional<double>(9));
        // Rendered as Markdown: the stars are gone from what is drawn.
        QQuickItem* reply = window.shown(u"replyText"_s);
        QString drawn;
        QVERIFY(QMetaObject::invokeMethod(reply, "getText", Q_RETURN_ARG(QString, drawn), Q_ARG(int, 0),
                                          Q_ARG(int, reply->property("length").toInt())));
        QCOMPARE(drawn, u"Hello from the fake model."_s);
        QCOMPARE(window.focused(), window.shown(u"messageField"_s));
        QTRY_COMPARE(window.shown(u"messageList"_s)->property("count").toInt(), 2);
    }

    void escapeStopsARunningTurn()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveLongReply(server, 200, 50);  // takes ten seconds
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QCOMPARE(chat.phaseText(), u"chat"_s);
        window.type(u"messageField"_s, u"Tell me a long story"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(chat.isProcessing());
        QTRY_VERIFY(window.shown(u"stopButton"_s));
        // Once the reply streams, the pill says the agent is writing it.
        QTRY_COMPARE(window.shown(u"statusPrimary"_s)->property("text").toString(), u"Writing…"_s);
        QCOMPARE(window.shown(u"statusSecondary"_s)->property("text").toString(), u"Writing the reply"_s);
        QTest::keyClick(window.window, Qt::Key_Escape);
        QVERIFY(!chat.isProcessing());
        QTRY_VERIFY(window.shown(u"sendButton"_s));
        QTRY_VERIFY(!chat.hasTurnInFlight());
    }

    // The renderer's caches grown while a reply streamed are given back
    // once its turn ends, stopped or finished, and never while it streams.
    void aTurnsEndGivesTheWindowsGraphicsCachesBack()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        QStringList lines;
        for (int i = 0; i < 200; ++i)
            lines.append(u"Line %1 of a long answer.\n\n"_s.arg(i));
        int chats = 0;
        server.setHandler([&](const FakeHttpServer::Request& request) {
            if (isCritique(request))
                return passingCritique();
            if (request.path().endsWith(u"/models"_s))
                return modelList();
            if (++chats == 1)
                return FakeHttpServer::Response::eventStream(ProviderFixtures::openAIStream(lines), 50);
            return ProviderFixtures::answer(ModelProvider::custom, request.json().value(u"stream"_s).toBool(),
                                            {u"Short "_s, u"answer."_s});
        });
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        auto* release = window.window->findChild<ReplyGraphicsRelease*>();
        QVERIFY2(release, "the main window gives its graphics caches back after a turn");
        bool releasedWhileProcessing = false;
        connect(release, &ReplyGraphicsRelease::released, this,
                [&] { releasedWhileProcessing = releasedWhileProcessing || chat.isProcessing(); });

        askForALot(window);
        QTRY_VERIFY(!chat.streamingText().isEmpty());
        QVERIFY(chat.isProcessing());  // ten seconds of reply: still streaming
        QCOMPARE(release->releases(), 0);
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY(!chat.hasTurnInFlight());
        QCOMPARE(release->releases(), 1);

        say(window, chat, u"hello"_s);
        QTRY_VERIFY(release->releases() >= 2);
        QVERIFY(!releasedWhileProcessing);
    }

    void theSidebarOpensRenamesPinsAndDeletes()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveModel(server, {u"Sure."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(chat.hasLoadedConversations());
        QVERIFY(window.shown(u"sidebarEmptyText"_s));
        QCOMPARE(window.shown(u"sidebarEmptyText"_s)->property("text").toString(), u"No conversations yet"_s);

        say(window, chat, u"First question"_s);
        QTRY_COMPARE(chat.conversations().size(), 1);
        const QString firstID = uuidText(chat.conversations().first().id);
        QVERIFY(window.click(u"newChatButton"_s));
        QVERIFY(chat.hasActiveConversation());
        QVERIFY(chat.activeConversationID() != firstID);
        say(window, chat, u"Second question"_s);
        QTRY_COMPARE(chat.conversations().size(), 2);
        const QString secondID = chat.activeConversationID();

        // Open the first from its row.
        const QString firstRow = u"conversationRow_"_s + firstID;
        QTRY_VERIFY(window.shown(firstRow));
        QVERIFY(window.click(firstRow));
        QTRY_COMPARE(chat.activeConversationID(), firstID);
        QTRY_COMPARE(window.shown(u"messageList"_s)->property("count").toInt(), 2);

        // Rename it through its menu.
        QVERIFY(window.click(firstRow, Qt::RightButton));
        QTRY_VERIFY(window.shown(u"renameItem"_s));
        QVERIFY(window.click(u"renameItem"_s));
        QTRY_VERIFY(window.shown(u"renameField"_s));
        keyClicks(window.window, u"Plans"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_COMPARE(chat.activeTitle(), u"Plans"_s);
        QTRY_COMPARE(window.shown(firstRow)->property("title").toString(), u"Plans"_s);

        // Pin it: it moves into the "Pinned" section at the top.
        QVERIFY(window.click(firstRow, Qt::RightButton));
        QTRY_VERIFY(window.shown(u"pinItem"_s));
        QCOMPARE(window.shown(u"pinItem"_s)->property("text").toString().endsWith(u"Pin"_s), true);
        QVERIFY(window.click(u"pinItem"_s));
        QTRY_VERIFY(window.shown(firstRow) && window.shown(firstRow)->property("isPinned").toBool());
        QAbstractItemModel* rows = window.item(u"conversationList"_s)->property("model").value<QAbstractItemModel*>();
        QVERIFY(rows);
        QCOMPARE(rows->data(rows->index(0, 0), rows->roleNames().key("section")).toString(), u"Pinned"_s);
        QCOMPARE(rows->data(rows->index(0, 0), rows->roleNames().key("conversationID")).toString(), firstID);

        // Delete the second, after the question.
        const QString secondRow = u"conversationRow_"_s + secondID;
        const QString secondFile = coordinator.conversationStore()->filePath(*parseUuid(secondID));
        QVERIFY(QFile::exists(secondFile));
        QVERIFY(window.click(secondRow, Qt::RightButton));
        QTRY_VERIFY(window.shown(u"deleteItem"_s));
        QVERIFY(window.click(u"deleteItem"_s));
        QTRY_VERIFY(window.shown(u"deleteMessage"_s));
        QVERIFY(window.shown(u"deleteMessage"_s)->property("text").toString().endsWith(u"' will be permanently deleted."_s));
        QVERIFY(window.click(u"confirmDeleteButton"_s));
        QTRY_COMPARE(chat.conversations().size(), 1);
        QTRY_VERIFY(!window.shown(secondRow));
        QVERIFY(!QFile::exists(secondFile));
    }

    // Each chat keeps what was typed and not sent while the person goes
    // from chat to chat; a new chat starts empty and sending clears it.
    void eachChatKeepsItsOwnDraft()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveModel(server, {u"Sure."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        const Conversation first = longConversation(2);
        Conversation second = longConversation(2);
        second.title = u"Other"_s;
        coordinator.conversationStore()->save(first);
        coordinator.conversationStore()->save(second);
        awaitTask(chat.reloadConversations());
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        const auto open = [&](const Conversation& conversation) {
            QTRY_VERIFY(window.settled(u"conversationRow_"_s + uuidText(conversation.id)));
            QVERIFY(window.click(u"conversationRow_"_s + uuidText(conversation.id)));
            QTRY_COMPARE(chat.activeConversationID(), uuidText(conversation.id));
        };
        const auto composer = [&] { return window.shown(u"messageField"_s)->property("text").toString(); };

        open(first);
        window.type(u"messageField"_s, u"Half a thought"_s);
        open(second);
        QCOMPARE(composer(), QString());
        window.type(u"messageField"_s, u"Another note"_s);
        open(first);
        QCOMPARE(composer(), u"Half a thought"_s);
        open(second);
        QCOMPARE(composer(), u"Another note"_s);

        QVERIFY(window.click(u"newChatButton"_s));
        QTRY_VERIFY(chat.activeConversationID() != uuidText(second.id));
        QCOMPARE(composer(), QString());

        open(first);
        QCOMPARE(composer(), u"Half a thought"_s);
        window.shown(u"messageField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
        QCOMPARE(composer(), QString());
        open(second);
        QCOMPARE(composer(), u"Another note"_s);
        open(first);
        QCOMPARE(composer(), QString());
    }

    void aLongConversationBuildsOnlyTheRowsInViewAndStaysWhereScrolled()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveLongReply(server, 60, 50);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        const Conversation stored = longConversation(1000);
        coordinator.conversationStore()->save(stored);
        awaitTask(chat.reloadConversations());
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        QVERIFY(window.click(u"conversationRow_"_s + uuidText(stored.id)));
        // Opened once its file has been read.
        QQuickItem* list = nullptr;
        QTRY_VERIFY((list = window.shown(u"messageList"_s)));
        QTRY_COMPARE(list->property("count").toInt(), 1000);
        // Virtualised: the rows near the view are built, not a thousand.
        auto* rows = list->property("contentItem").value<QQuickItem*>();
        QTRY_VERIFY(lastRowInView(list));
        QVERIFY2(rows->childItems().size() < 100, qPrintable(QString::number(rows->childItems().size())));

        // Sending brings the newest message into view; scrolled up while the
        // reply streams, the list stays where the person put it.
        window.type(u"messageField"_s, u"Go on"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(chat.isProcessing());
        QTRY_COMPARE(list->property("count").toInt(), 1002);
        for (int i = 0; i < 3; ++i)
            drag(window.window, list, 500);
        QTRY_VERIFY(!list->property("moving").toBool());
        QVERIFY(!list->property("following").toBool());
        QVERIFY(!list->property("atYEnd").toBool());
        QVERIFY(chat.isProcessing());
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing(), 20000);
        // The whole reply is shown and laid out in a frame drawn after it.
        QTRY_VERIFY(!chat.isDisplayPending() && !chat.hasTurnInFlight());
        QSignalSpy drawn(window.window, &QQuickWindow::frameSwapped);
        window.window->update();
        QVERIFY(drawn.wait());
        // Had it followed, the grown reply's end would be at the bottom.
        QVERIFY(!list->property("following").toBool());
        QVERIFY(!list->property("atYEnd").toBool());
    }

    // Reopened in the window after the app ended, a chat whose long
    // Markdown reply was followed by short turns (the last reply cut off
    // part-way, or whole) shows every message on screen drawn, its end in
    // view, however often the window is opened on it.
    void aChatAfterALongReplyOpensDrawn_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::newRow("the last reply cut off") << true;
        QTest::newRow("the last reply whole") << false;
    }
    void aChatAfterALongReplyOpensDrawn()
    {
        QFETCH(bool, cut);
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        const Conversation stored = chatAfterALongReply(cut);
        for (int start = 0; start < 3 && !QTest::currentTestFailed(); ++start) {
            AppCoordinator coordinator;
            ChatViewModel& chat = *coordinator.chatViewModel();
            if (start == 0) {
                coordinator.conversationStore()->save(stored);
                awaitTask(chat.reloadConversations());
            }
            Window window(coordinator);
            QVERIFY(window.window);
            QVERIFY(QTest::qWaitForWindowExposed(window.window));
            QTRY_VERIFY(window.settled(u"conversationRow_"_s + uuidText(stored.id)));
            QVERIFY(window.click(u"conversationRow_"_s + uuidText(stored.id)));
            QQuickItem* list = nullptr;
            QTRY_VERIFY((list = window.shown(u"messageList"_s)));
            QTRY_COMPARE(list->property("count").toInt(), int(stored.messages.size()));
            QTRY_VERIFY(lastRowInView(list));
            // Frames drawn after it all settled show it the same.
            for (int frame = 0; frame < 5; ++frame) {
                QSignalSpy drawn(window.window, &QQuickWindow::frameSwapped);
                window.window->update();
                QVERIFY(drawn.wait());
            }
            QVERIFY2(QuickViewFixture::hiddenReplyBlocks(list).isEmpty(),
                     qPrintable(QuickViewFixture::hiddenReplyBlocks(list)));
            QVERIFY(lastRowInView(list));
        }
    }

    void aMessageAskedForIsBroughtIntoView()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        const Conversation stored = longConversation(400);
        coordinator.conversationStore()->save(stored);
        awaitTask(chat.reloadConversations());
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        // As a search hit opens it: at message 120.
        const QString wanted = uuidText(stored.messages.at(120).id);
        chat.selectConversation(uuidText(stored.id), wanted);
        QQuickItem* list = nullptr;
        QTRY_VERIFY((list = window.shown(u"messageList"_s)));
        QTRY_COMPARE(list->property("count").toInt(), 400);
        const auto rowAtCentre = [list] {
            int row = -1;
            QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                      Q_ARG(qreal, list->property("contentY").toReal() + list->height() / 2));
            return row;
        };
        QTRY_VERIFY(qAbs(rowAtCentre() - 120) <= 1);
        QTRY_COMPARE(chat.pendingScrollToMessageIDText(), QString());
        QVERIFY(qAbs(rowAtCentre() - 120) <= 1);
    }

    void theListFollowsAStreamingReply()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveLongReply(server, 80, 20);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QQuickItem* const list = askForALot(window);
        // Mid-stream, with more text than fits, the newest line is in view.
        QTRY_VERIFY(list->property("contentHeight").toReal() > list->height());
        QVERIFY(chat.isProcessing());
        QTRY_VERIFY(lastRowInView(list));
        QVERIFY(list->property("following").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing(), 20000);
        QTRY_VERIFY(lastRowInView(list));
        QVERIFY(list->property("following").toBool());
    }

    // While a reply grows past the list's height, each frame draws the
    // list at its end: it follows in the frame of the growth, not in a
    // frame after it, which drew the whole list a second time.
    void aGrowingReplyIsDrawnAtTheListsEnd()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveLongReply(server, 80, 20);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QQuickItem* const list = askForALot(window);
        // How far the list's view is from its content's end.
        const auto shortOfEnd = [list] {
            return list->property("endY").toReal() - list->property("contentY").toReal();
        };
        int growingFrames = 0;
        qreal drawnHeight = -1;
        qreal farthest = 0;
        const QMetaObject::Connection check = connect(window.window, &QQuickWindow::afterSynchronizing, list, [&] {
            const qreal contentHeight = list->property("contentHeight").toReal();
            const bool grew = contentHeight != drawnHeight;
            drawnHeight = contentHeight;
            if (!grew || !chat.isProcessing() || contentHeight <= list->height()
                || !list->property("following").toBool())
                return;
            ++growingFrames;
            farthest = std::max(farthest, shortOfEnd());
        }, Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing(), 20000);
        disconnect(check);
        QTRY_VERIFY(lastRowInView(list));
        QVERIFY(growingFrames > 0);
        // A list at its end rests within its bottom margin of it (at 0 or
        // at the margin, as its last positioning left it); a frame drawn
        // before the list followed is a line or more short.
        const qreal margin = list->property("bottomMargin").toReal();
        QVERIFY2(farthest <= std::max(shortOfEnd(), margin) + 1,
                 qPrintable(u"a frame drew the list %1 px short of its end, at rest %2, its margin %3"_s.arg(farthest)
                                .arg(shortOfEnd()).arg(margin)));
    }

    // The live figures show under a streaming reply and go with it; the
    // budget's pause banner is in the pane and takes no room without a
    // pause.
    void theBudgetViewsLiveInTheChatPane()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveLongReply(server, 40, 30);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QVERIFY(window.item(u"budgetPauseBannerLoader"_s));
        QVERIFY(window.item(u"budgetPauseBannerLoader"_s)->property("active").toBool());
        QVERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QVERIFY(!window.shown(u"streamingMetricsLoader"_s));

        window.type(u"messageField"_s, u"Tell me a lot"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"streamingMetricsLoader"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing(), 20000);
        QTRY_VERIFY(!window.shown(u"streamingMetricsLoader"_s));
    }

    // A budget pause of a chat turn shows its banner, the only one, in a
    // chat's words and with amounts under a cent as they are; "Resume
    // anyway" goes past the cap for this conversation and sends the refused
    // turn again.
    void theBudgetPauseBannerShowsAndResumes()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        pauseAtAMonthlyCapOf(0.001);
        serveModel(server, {u"Within budget after all."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        spend(coordinator, 0.0042);
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QVERIFY(!window.shown(u"budgetPauseBannerLoader"_s));

        window.type(u"messageField"_s, u"Go on"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"budgetPauseBannerLoader"_s));
        QVERIFY(window.shown(u"budgetPauseBannerLoader"_s)->height() > 20);
        QCOMPARE(window.shown(u"bannerDetail"_s)->property("text").toString(),
                 u"This Month spend $0.0042 of $0.0010 cap. Your message was not sent."_s);
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
        QCOMPARE(server.requestCount(), 0);
        QVERIFY(!window.shown(u"errorBanner"_s));
        QCOMPARE(chat.errorMessageText(), QString());

        QTRY_VERIFY(window.settled(u"resumeButton"_s));
        QVERIFY(window.click(u"resumeButton"_s));
        QTRY_VERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QTRY_VERIFY_WITH_TIMEOUT(chat.messageList()->messages().last().text == u"Within budget after all."_s, 20000);
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
        QCOMPARE(chat.errorMessageText(), QString());

        // Stop answers a pause without going on.
        chat.newConversation(ConversationPrivacy::normal);
        window.type(u"messageField"_s, u"Once more"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"budgetPauseBannerLoader"_s));
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());  // the composer's stop button is gone
        QTRY_VERIFY(window.settled(u"stopButton"_s));
        QVERIFY(window.click(u"stopButton"_s));
        QTRY_VERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
    }

    // The reply that reaches the cap is shown; the rating after it is
    // refused without a word to the person (the banner would say their
    // message was not sent). Their next message is the one that pauses.
    void aCallAfterTheReplyRefusedAtTheCapLeavesNoPause()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        pauseAtAMonthlyCapOf(0.001);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        int ratings = 0;
        server.setHandler([&](const FakeHttpServer::Request& request) {
            if (isCritique(request)) {
                ++ratings;
                return passingCritique();
            }
            if (request.path().endsWith(u"/models"_s))
                return modelList();
            spend(coordinator, 0.0042);  // this reply reaches the cap
            return ProviderFixtures::answer(ModelProvider::custom, request.json().value(u"stream"_s).toBool(),
                                            {u"The last answer within budget."_s});
        });
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        say(window, chat, u"Explain how the budget works"_s);
        QCOMPARE(chat.messageList()->messages().last().text, u"The last answer within budget."_s);
        QCOMPARE(ratings, 0);
        QVERIFY(!coordinator.costGovernor()->pendingPause());
        QVERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QCOMPARE(chat.errorMessageText(), QString());

        const int requests = server.requestCount();
        window.type(u"messageField"_s, u"Go on"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"budgetPauseBannerLoader"_s));
        // The reply's own tokens add to the 0.0042.
        const QString detail = window.shown(u"bannerDetail"_s)->property("text").toString();
        QVERIFY2(detail.startsWith(u"This Month spend $0.004"_s)
                     && detail.endsWith(u" of $0.0010 cap. Your message was not sent."_s),
                 qPrintable(detail));
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
        QCOMPARE(server.requestCount(), requests);
    }

    // "/auto" at a monthly cap set to pause: the run waits, paused, with the
    // banner in its words and the chat's messages and composer in view;
    // "Resume anyway" takes it on to its end, and Stop ends the next one.
    void anAutoRunWaitsAtTheBudgetBanner()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        pauseAtAMonthlyCapOf(0.001);
        int phaseTurns = 0;
        server.setHandler([&phaseTurns](const FakeHttpServer::Request& request) {
            if (isCritique(request))
                return passingCritique();
            if (request.path().endsWith(u"/models"_s))
                return modelList();
            const bool stream = request.json().value(u"stream"_s).toBool();
            if (request.body.contains("[Self-Review"))
                return ProviderFixtures::answer(ModelProvider::custom, stream, {u"REVIEW_PASSED"_s});
            const QJsonArray messages = request.json().value(u"messages"_s).toArray();
            const QJsonObject last = messages.isEmpty() ? QJsonObject() : messages.last().toObject();
            if (last.value(u"role"_s).toString() == u"user"_s
                && last.value(u"content"_s).toString().startsWith(u"[Autonomous Task Runner"_s))
                ++phaseTurns;
            return ProviderFixtures::answer(ModelProvider::custom, stream, {u"Bees live in hives."_s});
        });
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        spend(coordinator, 0.0042);
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(chat.hasLoadedConversations());
        PhasedTaskRunner* runner = coordinator.taskRunner();
        QVERIFY(runner);

        const auto pauseAtTheCap = [&] {
            window.type(u"messageField"_s, u"/auto Write a short report about bees"_s);
            QTest::keyClick(window.window, Qt::Key_Return);
            QTRY_VERIFY_WITH_TIMEOUT(runner->isAwaitingBudgetDecision(), 20000);
            QTRY_VERIFY(window.shown(u"budgetPauseBannerLoader"_s));
            // The first run's spending counts towards the second's amount.
            const QString detail = window.shown(u"bannerDetail"_s)->property("text").toString();
            QVERIFY2(detail.startsWith(u"This Month spend $0.004"_s)
                         && detail.endsWith(u" of $0.0010 cap. The autonomous loop is paused."_s),
                     qPrintable(detail));
            QTRY_VERIFY(window.shown(u"runnerState"_s));
            QCOMPARE(window.shown(u"runnerState"_s)->property("text").toString(),
                     u"Paused: budget cap hit for this month"_s);
            // The chat shows the run's messages, and the composer stays in the window.
            QTRY_VERIFY(window.shown(u"messageList"_s));
            QVERIFY(!window.shown(u"emptyState"_s));
            QQuickItem* field = window.shown(u"messageField"_s);
            QVERIFY(field);
            QVERIFY(field->mapToScene(QPointF(0, field->height())).y() <= window.window->height());
        };

        pauseAtTheCap();
        if (QTest::currentTestFailed())
            return;
        // Paused, it waits for the answer alone and spends no attempt.
        QVERIFY(runner->isAwaitingBudgetDecision());
        QCOMPARE(runner->runsInFlight(), 1);
        QCOMPARE(runner->phases().constFirst().debugAttempts, 0);
        QCOMPARE(phaseTurns, 0);
        QTRY_VERIFY(window.settled(u"resumeButton"_s));
        QVERIFY(window.click(u"resumeButton"_s));
        QTRY_VERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!runner->isActive(), 30000);
        QCOMPARE(runner->state().kind, TaskRunnerState::Kind::completed);
        QCOMPARE(window.shown(u"runnerState"_s)->property("text").toString(), u"Completed"_s);
        QCOMPARE(phaseTurns, 1);
        QTRY_VERIFY(!chat.isProcessing() && !chat.hasTurnInFlight());
        // The phase's prompt, refused at the cap and sent again, is one
        // note: in the chat's messages and as drawn.
        const auto isPhasePrompt = [](const QString& text) {
            return text.startsWith(u"[Autonomous Task Runner — Phase 1"_s);
        };
        QTRY_COMPARE(chat.activeConversation()->id, *runner->activeConversationID());
        const QList<AssistantMessage> messages = chat.activeConversation()->messages;
        QCOMPARE(std::count_if(messages.cbegin(), messages.cend(),
                               [&](const AssistantMessage& m) { return m.isAgentPrompt() && isPhasePrompt(m.text); }),
                 1);
        QTRY_VERIFY(window.shown(u"agentNoteText"_s));
        QList<QQuickItem*> notes;
        MainWindowDriver::collect(window.shown(u"messageList"_s), u"agentNoteText"_s, notes);
        QCOMPARE(std::count_if(notes.cbegin(), notes.cend(),
                               [&](QQuickItem* note) {
                                   return note->isVisible()
                                       && note->property("text").toString().contains(
                                           u"Autonomous Task Runner — Phase 1"_s);
                               }),
                 1);

        // The next run meets the cap again; Stop ends it.
        chat.newConversation(ConversationPrivacy::normal);
        pauseAtTheCap();
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(window.settled(u"stopButton"_s));
        QVERIFY(window.click(u"stopButton"_s));
        QTRY_VERIFY(!window.shown(u"budgetPauseBannerLoader"_s));
        QVERIFY(!runner->isActive());
        QCOMPARE(runner->state().kind, TaskRunnerState::Kind::idle);
        // Its header says it stopped, over the log's "Cancelled by user".
        QCOMPARE(runner->stateLabel(), u"Stopped"_s);
        QTRY_COMPARE(window.shown(u"runnerState"_s)->property("text").toString(), u"Stopped"_s);
        // Stopped, it ends without sending anything more.
        QTRY_COMPARE(runner->runsInFlight(), 0);
        QCOMPARE(phaseTurns, 1);
        QVERIFY(!runner->isActive());
    }

    // "/auto" against a model whose plan cannot be read (it answers the
    // planner in plain words): the run goes on as one phase and fails after
    // its debug attempts while the panel's rows are made anew again and
    // again; the window lives through it and the panel says how it ended
    // on one line.
    void anAutoRunWithAnUnreadablePlanEndsInThePanel()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        QStringList reply;
        for (int paragraph = 0; paragraph < 3; ++paragraph) {
            for (int word = 0; word < 30; ++word)
                reply.append(u"step "_s);
            reply.append(u"done.\n\n"_s);
        }
        serveModel(server, reply);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));

        window.type(u"messageField"_s, u"/auto Write a short report about bees"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(chat.isTaskRunnerActive());
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isTaskRunnerActive(), 30000);
        QTRY_VERIFY(window.shown(u"runnerState"_s));
        QQuickItem* state = window.shown(u"runnerState"_s);
        QVERIFY2(state->property("text").toString().startsWith(u"Failed"_s), qPrintable(state->property("text").toString()));
        QCOMPARE(state->property("lineCount").toInt(), 1);
    }

    // "/auto" as a person meets it, with a plan the planner cannot read (one
    // phase) and with a readable one (two): the chat shows the request at
    // once, then each phase's conversation with its reply coming in; the
    // sidebar lists the phases' conversations and no empty one; a new chat
    // opens without the run's panel, which stays with the run's own.
    void anAutoRunShowsItsRequestAndRepliesInTheChat_data()
    {
        QTest::addColumn<bool>("readablePlan");
        QTest::addColumn<int>("phases");
        QTest::newRow("a plan it cannot read") << false << 1;
        QTest::newRow("a readable plan") << true << 2;
    }
    void anAutoRunShowsItsRequestAndRepliesInTheChat()
    {
        QFETCH(bool, readablePlan);
        QFETCH(int, phases);
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        const QString plan = QString::fromUtf8(QJsonDocument(QJsonObject{
            {u"goal"_s, u"A short report about bees"_s},
            {u"steps"_s, QJsonArray{QJsonObject{{u"id"_s, u"step-1"_s}, {u"action"_s, u"respond"_s},
                                                {u"description"_s, u"Gather facts about bees"_s}},
                                    QJsonObject{{u"id"_s, u"step-2"_s}, {u"action"_s, u"respond"_s},
                                                {u"description"_s, u"Write the report"_s},
                                                {u"depends_on"_s, QJsonArray{u"step-1"_s}}}}}}).toJson());
        server.setHandler([readablePlan, plan](const FakeHttpServer::Request& request) {
            if (isCritique(request))
                return passingCritique();
            if (request.path().endsWith(u"/models"_s))
                return modelList();
            const bool stream = request.json().value(u"stream"_s).toBool();
            if (request.body.contains("task decomposition engine"))
                return ProviderFixtures::answer(ModelProvider::custom, stream,
                                                {readablePlan ? plan : u"First read about bees, then write."_s});
            if (request.body.contains("[Self-Review"))
                return ProviderFixtures::answer(ModelProvider::custom, stream, {u"REVIEW_PASSED"_s});
            FakeHttpServer::Response reply =
                ProviderFixtures::answer(ModelProvider::custom, stream, {u"Bees "_s, u"live "_s, u"in hives."_s});
            reply.partDelayMs = 150;
            return reply;
        });
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(chat.hasLoadedConversations());
        PhasedTaskRunner* runner = coordinator.taskRunner();
        QVERIFY(runner);

        window.type(u"messageField"_s, u"/auto Write a short report about bees"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        const auto shownLines = [&chat] { return chat.activeConversation() ? chat.activeConversation()->messages
                                                                            : QList<AssistantMessage>(); };
        QTRY_VERIFY(!shownLines().isEmpty());
        QVERIFY(shownLines().first().text.startsWith(u"Started autonomous task: Write a short report about bees"_s));
        // The request as typed heads the run's panel from the start.
        QTRY_VERIFY(window.shown(u"runnerRequest"_s));
        QCOMPARE(window.shown(u"runnerRequest"_s)->property("text").toString(), u"Write a short report about bees"_s);
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(shownLines().cbegin(), shownLines().cend(),
                                             [](const AssistantMessage& m) {
                                                 return m.role == MessageRole::assistant && m.text.startsWith(u"Bees"_s);
                                             }),
                                 20000);
        QVERIFY(runner->isActive());
        QCOMPARE(chat.activeConversation()->id, *runner->activeConversationID());
        QCOMPARE(window.shown(u"messageList"_s)->property("count").toInt(), shownLines().size());
        QVERIFY(window.shown(u"runnerState"_s));
        QTRY_VERIFY(chat.conversations().size() >= 1);

        QTRY_VERIFY_WITH_TIMEOUT(!runner->isActive(), 30000);
        QCOMPARE(runner->state().kind, TaskRunnerState::Kind::completed);
        QCOMPARE(runner->phases().size(), phases);
        QTRY_COMPARE(chat.activeConversation()->id, *runner->activeConversationID());
        QTRY_COMPARE(chat.conversations().size(), phases);
        QTRY_VERIFY(std::all_of(chat.conversations().cbegin(), chat.conversations().cend(),
                                [](const ConversationSummary& listed) {
                                    return listed.messageIDs.size() > 3
                                        && listed.previewText != u"Empty conversation"_s;
                                }));
        QTRY_VERIFY(window.shown(u"runnerState"_s));
        // Each phase's row reads its reply, not the review's marker.
        for (const ConversationSummary& listed : chat.conversations())
            QCOMPARE(listed.previewText, u"Bees live in hives."_s);
        QList<QQuickItem*> previews;
        MainWindowDriver::collect(window.shown(u"conversationRow_"_s + uuidText(*runner->activeConversationID())),
                                  u"rowPreview"_s, previews);
        QCOMPARE(previews.size(), 1);
        QCOMPARE(previews.first()->property("text").toString(), u"Bees live in hives."_s);

        QVERIFY(window.click(u"newChatButton"_s));
        QTRY_VERIFY(!window.shown(u"runnerState"_s));
        QVERIFY(window.click(u"conversationRow_"_s + uuidText(*runner->activeConversationID())));
        QTRY_VERIFY(window.shown(u"runnerState"_s));

        // The runner's prompts are the agent's notes, as stored and as
        // drawn once the phase is opened again: no bubble of the person's.
        const std::optional<Conversation> stored = coordinator.conversationStore()->load(*runner->activeConversationID());
        QVERIFY(stored);
        qsizetype prompts = 0;
        for (const AssistantMessage& message : stored->messages) {
            if (message.role == MessageRole::user) {
                QVERIFY2(message.isAgentPrompt(), qPrintable(message.text));
                ++prompts;
            }
        }
        QCOMPARE(prompts, 2);  // the phase's prompt and its review's
        // Its sidebar row shows the run's time whole, whatever the title's width.
        QList<QQuickItem*> stamps;
        MainWindowDriver::collect(window.shown(u"conversationRow_"_s + uuidText(*runner->activeConversationID())),
                                  u"rowTitleStamp"_s, stamps);
        QCOMPARE(stamps.size(), 1);
        QVERIFY(stamps.first()->isVisible());
        QVERIFY(stamps.first()->width() >= stamps.first()->implicitWidth());
        QVERIFY(stored->title.endsWith(stamps.first()->property("text").toString().mid(2)));
        QTRY_VERIFY(window.shown(u"agentNote"_s));
        QList<QQuickItem*> bubbles;
        MainWindowDriver::collect(window.window->contentItem(), u"userBubble"_s, bubbles);
        QVERIFY(std::none_of(bubbles.cbegin(), bubbles.cend(), [](QQuickItem* bubble) { return bubble->isVisible(); }));
    }

    // A paired phone's message starts a conversation beside the window:
    // the sidebar lists it as soon as the turn is saved, with no restart.
    void aPhonesConversationIsListedInTheSidebarAtOnce()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveModel(server, {u"Hello "_s, u"phone."_s});
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_VERIFY(chat.hasLoadedConversations());
        QTRY_VERIFY(window.shown(u"sidebarEmptyText"_s));

        LocalServerChatBridge phone(chat);
        const QUuid id = QUuid::createUuid();
        const Conversation answered = awaitTask(phone.runDeviceTurn(u"Sent from my phone"_s, id, {}));
        QCOMPARE(answered.messages.size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"conversationRow_"_s + uuidText(id)), 20000);
        QVERIFY(!window.shown(u"sidebarEmptyText"_s));
        QCOMPARE(window.shown(u"conversationRow_"_s + uuidText(id))->property("title").toString(),
                 u"Sent from my phone"_s);
    }

    // A call that needs approval shows its card, the keyboard left in the
    // composer: Shift+Tab reaches the card, Return allows it, its result
    // reaches the model and the reply is saved; Escape in the composer
    // denies the next and the model is told.
    void anApprovalCardIsAnsweredFromTheKeyboard()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        serveToolCallingModel(server);
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const TurnGuard turnGuard{chat};
        coordinator.settingsStore()->editSettings(
            [](TovimbleSettings& settings) {
                // The stand-in answers files_write, not the Files app.
                settings.enabledAppIDs.removeAll(u"files"_s);
                settings.enabledAppIDs.append(u"test_tools"_s);
            });
        const auto tools = std::make_shared<FakeToolProvider>(u"test_tools"_s, QStringList{u"files_write"_s});
        coordinator.toolRouter()->register_(tools);
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        const auto cardHasFocus = [&window] {
            QQuickItem* card = window.shown(u"toolApprovalCard"_s);
            for (QQuickItem* item = window.focused(); card && item; item = item->parentItem()) {
                if (item == card)
                    return true;
            }
            return false;
        };

        window.type(u"messageField"_s, u"Save my notes"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"toolApprovalCard"_s));
        QCOMPARE(window.shown(u"approvalTitle"_s)->property("text").toString(), u"Allow files_write?"_s);
        QCOMPARE(window.shown(u"approvalArgument_path"_s)->property("text").toString(), u"/root/notes.txt"_s);
        QCOMPARE(tools->runs, 0);
        QVERIFY(answerable(window.window->contentItem()));
        QCOMPARE(window.focused(), window.shown(u"messageField"_s));
        for (int step = 0; step < 40 && !cardHasFocus(); ++step)
            QTest::keyClick(window.window, Qt::Key_Tab, Qt::ShiftModifier);
        QVERIFY(cardHasFocus());
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing() && !chat.hasTurnInFlight(), 20000);
        QCOMPARE(tools->runs, 1);
        QVERIFY(!window.shown(u"toolApprovalCard"_s));
        QCOMPARE(chat.messageList()->messages().last().text, u"Tool said: ran files_write #1"_s);
        const QUuid id = chat.activeConversation()->id;
        QTRY_VERIFY(readConversationFile(coordinator.conversationStore()->filePath(id)).has_value());
        QTRY_COMPARE(readConversationFile(coordinator.conversationStore()->filePath(id))->messages.last().text,
                     u"Tool said: ran files_write #1"_s);
        QTRY_COMPARE(window.focused(), window.shown(u"messageField"_s));

        keyClicks(window.window, u"And again"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_VERIFY(window.shown(u"toolApprovalCard"_s));
        QVERIFY(answerable(window.window->contentItem()));
        QCOMPARE(window.focused(), window.shown(u"messageField"_s));
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isProcessing() && !chat.hasTurnInFlight(), 20000);
        QCOMPARE(tools->runs, 1);
        QVERIFY2(chat.messageList()->messages().last().text.contains(u"the user declined it"_s),
                 qPrintable(chat.messageList()->messages().last().text));
    }

    // The toolbar button slides the activity panel in beside the chat; the
    // panel follows the event log and its close button hides it again.
    void theActivityPanelOpensBesideTheChat()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        AppCoordinator coordinator;
        QVERIFY(coordinator.eventStore());
        Window window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QQuickItem* toggle = window.shown(u"activityPanelToggle"_s);
        QVERIFY(toggle);
        QVERIFY(toggle->isEnabled());
        QCOMPARE(toggle->property("helpText").toString(), u"Show agent activity panel"_s);
        QVERIFY(!window.shown(u"agentActivityPanel"_s));

        QVERIFY(window.click(u"activityPanelToggle"_s));
        QTRY_VERIFY(window.shown(u"agentActivityPanel"_s));
        QCOMPARE(toggle->property("helpText").toString(), u"Hide agent activity panel"_s);
        QTRY_COMPARE(window.shown(u"agentActivityPanel"_s)->mapToScene({0, 0}).x(),
                     window.window->width() - 340.0);
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
        event.toolName = u"files_read"_s;
        coordinator.eventStore()->log(event);
        QTRY_COMPARE(window.shown(u"activityCount"_s)->property("text").toString(), u"1 call"_s);

        QVERIFY(window.click(u"activityClose"_s));
        QTRY_VERIFY(!window.shown(u"agentActivityPanel"_s));
        QCOMPARE(toggle->property("helpText").toString(), u"Show agent activity panel"_s);
    }

    // Under Wayland, where no border can frame the window the agent acts
    // on, the chat's toolbar says where it acts while it does.
    void onWaylandTheToolbarSaysWhereTheAgentActs()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupBefore(server);
        AppCoordinator coordinator;
        HostActivityIndicator& indicator = HostActivityIndicator::shared();
        indicator.setPresentation(HostActivityIndicator::Presentation::inApp);
        indicator.setHideDelay(0);
        Window window(coordinator);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QVERIFY(!window.shown(u"hostActivityLine"_s));

        coordinator.hostControl()->announce(
            HostWindow{u"9:0"_s, 9, u"Text Editor"_s, u"plan.md"_s, {10, 10, 400, 300}, true});
        QTRY_VERIFY(window.shown(u"hostActivityLine"_s));
        QCOMPARE(window.shown(u"hostActivityText"_s)->property("text").toString(),
                 u"The agent is acting on Text Editor — plan.md on your desktop. The border around that window "
                 "cannot be shown on Wayland."_s);
        QVERIFY(!indicator.panel()->isVisible());
        if (const QString folder = qEnvironmentVariable("TOVIMBLE_SCREENSHOT_DIR"); !folder.isEmpty())
            window.window->grabWindow().save(folder + u"/host-activity-line.png"_s);
        coordinator.hostControl()->announce(std::nullopt);
        QTRY_VERIFY(!window.shown(u"hostActivityLine"_s));
        indicator.setPresentation(HostActivityIndicator::Presentation::border);
    }
};

TOVIMBLE_TEST(MainWindowFlowTest)
#include "MainWindowFlowTest.moc"
