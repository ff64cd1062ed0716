/*
 * Runs the chat platform gateway end to end: a fake Telegram server delivers messages, the gateway
 * turns them into turns of a real chat view model, and a fake model server supplies the replies.
 * Each test builds its own fixture, usually queues the model's replies first, then says something
 * as a Telegram user and polls what that person's chat shows. The turns run asynchronously, so
 * what is saved, looked up or counted is checked after a text or state that shows the work got
 * that far. The last two tests put the settings view model, and then its QML sheet, on top of the
 * same gateway.
 */
#include "chat/ConversationSidebarModel.h"
#include "core/UuidText.h"
#include "gateway/ChatPlatformGateway.h"
#include "gateway/PlatformSessionStore.h"
#include "gateway/telegram/TelegramAdapter.h"
#include "gateway/views/GatewaySettingsViewModel.h"
#include "storage/AgentDatabase.h"

#include <QAccessible>

#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TelegramFixture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// The real chat view model and gateway, a fake model and a fake Telegram,
// with Ada (42) and Bob (43) on the allow-list.
class GatewayFixture {
public:
    // Returns once Telegram is connected, so a test can speak at once. Passing false leaves the
    // allow-list as the settings start out, without Ada and Bob.
    explicit GatewayFixture(bool allowPeople = true)
    {
        // The gateway is handed the keyring, not a token, so the token has to be stored under this
        // key before start().
        keyring.storeAPIKey(QString::fromLatin1(FakeTelegram::kToken), u"gateway_telegram_token"_s);
        if (allowPeople) {
            chat.settings.store.editSettings([](TovimbleSettings& s) {
                s.platformGateway.allowedUserIDs.insert(u"telegram"_s, {u"42"_s, u"43"_s});
            });
        }
        // Set before start(), so that the adapter's first request already goes to the local
        // server.
        gateway.setAPIBase(u"telegram"_s, telegram.baseURL());
        // A small interval lets a half-finished reply show up as an edit while later parts are
        // still on their way.
        gateway.setStreamingEditInterval(30);
        gateway.start({u"telegram"_s});
        QTRY_COMPARE(toString(gateway.adapterStatuses().value(u"telegram"_s)), u"connected"_s);
    }

    // The gateway stops first, so no new message can start a turn while the chat runs dry. The
    // members go after that in reverse order: the gateway, declared last, is destroyed while the
    // chat, store and keyring it was given still exist.
    ~GatewayFixture()
    {
        const TeardownScope teardown;
        gateway.stop();
        chat.waitForIdle(30000);
    }

    // Waits until the chat shows a text that is not the placeholder or a
    // streamed part, and gives it.
    QString finalAnswerIn(const QString& chatID)
    {
        (void)QTest::qWaitFor(
            [&] {
                // With the parts "Hello " and "there", the texts "..." and "Hello ..." are passed
                // over and the full answer ends the wait. On a timeout the last text is still
                // returned, so the caller's comparison fails and prints it. An earlier answer also
                // ends the wait at once, so this suits only the first answer in a chat; for later
                // ones, poll for the expected text.
                const QString shown = telegram.lastShown(chatID);
                return !shown.isEmpty() && shown != u"..."_s && !shown.endsWith(u" ..."_s);
            },
            20000);
        return telegram.lastShown(chatID);
    }

    ChatFixture chat{ModelProvider::openAI};
    FakeTelegram telegram;
    MemoryKeyring keyring;
    // Declared before the database, whose initializer takes its path from this folder.
    QTemporaryDir databaseFolder;
    std::shared_ptr<AgentDatabase> database =
        std::make_shared<AgentDatabase>(databaseFolder.filePath(u"agent.db"_s));
    std::shared_ptr<PlatformSessionStore> sessions = std::make_shared<PlatformSessionStore>(database);
    // Keep this member last: its constructor arguments come from the members above, which must
    // already be built.
    ChatPlatformGateway gateway{chat.vm.get(), chat.vm.get(), chat.store, chat.settings.store, sessions,
                                &chat.session, keyring};
};

} // namespace

// People talk to the agent from Telegram: the gateway against a local Bot
// API server, with the real chat running the turns.
class ChatPlatformGatewayTest : public QObject {
    Q_OBJECT

    // Key presses into the focused field, one character at a time.
    static void typeInto(QWindow& window, const QString& text)
    {
        // The keys go to the window, which passes them to the item with focus, so the caller must
        // focus the field first. The text must be Latin-1, because toLatin1() gives 0 for other
        // characters.
        for (const QChar c : text)
            QTest::keyClick(&window, c.toLatin1());
    }

private slots:
    // An allowed person sees a placeholder, the reply growing in it, and
    // the answer; the turn lives in their own conversation.
    void anAllowedPersonGetsAStreamedAnswer()
    {
        GatewayFixture f;
        FakeHttpServer::Response slow = f.chat.answer({u"Hello "_s, u"there, "_s, u"my "_s, u"friend_of_mine"_s});
        // Four parts 120 ms apart leave room for edits between them. Sent all at once, the answer
        // could be complete before any partial text was shown, and the check for " ..." below
        // would find none.
        slow.partDelayMs = 120;
        f.chat.server.enqueue(slow);
        f.telegram.say(42, u"Hi bot"_s);

        // The underscores are escaped only in what Telegram is sent; the saved conversation below
        // keeps the plain "friend_of_mine".
        QCOMPARE(f.finalAnswerIn(u"42"_s), u"Hello there, my friend\\_of\\_mine"_s);
        const QStringList texts = f.telegram.textsIn(u"42"_s);
        QCOMPARE(texts.first(), u"..."_s);
        QVERIFY2(std::any_of(texts.cbegin(), texts.cend(), [](const QString& t) { return t.endsWith(u" ..."_s); }),
                 qPrintable(texts.join(u" | "_s)));
        // One send for the whole turn: the placeholder. The growing reply and the answer were
        // edits of that message.
        QCOMPARE(f.telegram.callsOf(u"sendMessage"_s, u"42"_s).size(), 1);
        QCOMPARE(f.telegram.callsOf(u"sendChatAction"_s, u"42"_s).size(), 1);

        const std::optional<QUuid> id = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        QVERIFY(id);
        // Polled, because the answer can be visible in Telegram before the conversation is
        // written. The value is read only once the optional is known to be filled.
        QTRY_VERIFY(f.chat.onDisk(*id));
        const Conversation saved = *f.chat.onDisk(*id);
        QCOMPARE(saved.sourcePlatform, u"telegram"_s);
        QCOMPARE(ChatFixture::lines(saved),
                 (QStringList{u"user: Hi bot"_s, u"assistant: Hello there, my friend_of_mine"_s}));

        // The next message continues the same conversation.
        f.chat.server.enqueue(f.chat.answer({u"Again"_s}));
        f.telegram.say(42, u"More"_s);
        // finalAnswerIn() would return the first answer here, as it is still the last text shown,
        // so the new text itself is awaited.
        QTRY_COMPARE_WITH_TIMEOUT(f.telegram.lastShown(u"42"_s), u"Again"_s, 20000);
        QCOMPARE(awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s)), id);
        // Two turns of one user and one assistant message each make four.
        QTRY_COMPARE(f.chat.onDisk(*id)->messages.size(), 4);
    }

    void theCommandsAnswerWithoutATurn()
    {
        GatewayFixture f;
        f.telegram.say(42, u"/help"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), ChatPlatformGateway::kHelpText);
        f.telegram.say(42, u"/status"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), u"Gateway Status:\nTelegram: connected"_s);
        // Command names are case-sensitive, and the reply repeats the name as it was typed.
        f.telegram.say(42, u"/HELP"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), u"Unknown command: /HELP. Try /help"_s);
        f.telegram.say(42, u"/  "_s);
        f.telegram.say(42, u"/new please"_s);
        // The word after "/new" does not stop it from being recognised. Its reply also marks that
        // the blank command sent before it has been passed, so the count below can be taken.
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), ChatPlatformGateway::kNewConversationText);
        // The four are the replies to /help, /status, /HELP and /new.
        QCOMPARE(f.telegram.callsOf(u"sendMessage"_s, u"42"_s).size(), 4);  // "/" alone gets nothing
        QCOMPARE(f.chat.server.requestCount(), 0);

        // After /new the next message starts another conversation.
        f.chat.server.enqueue(f.chat.answer({u"First"_s}));
        f.telegram.say(42, u"One"_s);
        QTRY_COMPARE_WITH_TIMEOUT(f.telegram.lastShown(u"42"_s), u"First"_s, 20000);
        // Looked up before the next /new, since the chat leads to another conversation after it.
        const std::optional<QUuid> first = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        f.telegram.say(42, u"/new"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), ChatPlatformGateway::kNewConversationText);
        f.chat.server.enqueue(f.chat.answer({u"Second"_s}));
        f.telegram.say(42, u"Two"_s);
        QTRY_COMPARE_WITH_TIMEOUT(f.telegram.lastShown(u"42"_s), u"Second"_s, 20000);
        const std::optional<QUuid> second = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        // Both lookups must have found something before the ids are compared; two missing ids
        // would prove nothing.
        QVERIFY(first && second && *first != *second);
    }

    // Nobody is let in by default; a stranger gets the refusal and nothing
    // else: no turn, no conversation.
    void strangersAreRefused()
    {
        GatewayFixture f(false);
        f.telegram.say(42, u"Hi"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), ChatPlatformGateway::kRejectedText);
        // The list changes while the gateway runs, without a restart. Eve is therefore tested
        // against a list that has someone in it, while the message above met one without entries.
        f.chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.platformGateway.allowedUserIDs.insert(u"telegram"_s, {u"42"_s});
        });
        f.telegram.say(99, u"/help"_s, u"Eve"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"99"_s), ChatPlatformGateway::kRejectedText);
        // Even /help gives a stranger only the refusal, so the allow-list is checked before
        // commands are.
        QCOMPARE(f.telegram.textsIn(u"99"_s).size(), 1);
        // Being added to the list sends nothing to 42: the earlier refusal stays the only text
        // there.
        QCOMPARE(f.telegram.textsIn(u"42"_s).size(), 1);
        QVERIFY(f.telegram.callsOf(u"sendChatAction"_s).isEmpty());
        QCOMPARE(f.chat.server.requestCount(), 0);
        QVERIFY(!awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"99"_s)));
    }

    // A long answer arrives in parts, each under Telegram's limit as
    // Telegram counts (UTF-16 units): the placeholder takes the first.
    void aLongAnswerArrivesSplit()
    {
        GatewayFixture f;
        // One character that takes two UTF-16 units. 1500 of them are 3000 units, so the answer is
        // 3000 + 2 + 3000 = 6002 units and must be split, though its 3002 characters would pass a
        // 4096 limit counted in characters.
        const QString face = u"\U0001F600"_s;
        // 6002 UTF-16 units in 3002 characters.
        f.chat.server.enqueue(f.chat.answer({face.repeated(1500), u"\n\n"_s, face.repeated(1500)}));
        f.telegram.say(42, u"Faces please"_s);
        // The two sends are the placeholder and the second part; the first part arrives as an edit
        // and adds no send.
        QTRY_COMPARE_WITH_TIMEOUT(f.telegram.callsOf(u"sendMessage"_s, u"42"_s).size(), 2, 20000);
        const QList<FakeTelegram::Call> sends = f.telegram.callsOf(u"sendMessage"_s, u"42"_s);
        QCOMPARE(sends.first().text(), u"..."_s);
        QTRY_COMPARE(f.telegram.shown(u"42"_s, 500), face.repeated(1500));
        // The split falls on the blank line, and neither part keeps the line breaks.
        QCOMPARE(sends.last().text(), face.repeated(1500));
        // QString::size() counts UTF-16 units, the same measure as the limit.
        for (const QString& text : f.telegram.textsIn(u"42"_s))
            QVERIFY(text.size() <= 4096);
    }

    // Two people writing at once each get their own answer, streamed into
    // their own placeholder only.
    void twoPeopleAtOnceGetTheirOwnAnswers()
    {
        GatewayFixture f;
        ChatFixture& chat = f.chat;
        // The two turns may reach the model in either order, so the reply is chosen by the
        // question in the request. A queue would hand out replies by arrival and could swap them.
        chat.server.setHandler([&chat](const FakeHttpServer::Request& request) {
            const bool ada = request.body.contains("question of Ada");
            FakeHttpServer::Response response = ada ? chat.answer({u"Ada's "_s, u"answer "_s, u"here"_s})
                                                    : chat.answer({u"Bob's "_s, u"answer "_s, u"here"_s});
            // The delay keeps both replies streaming for a while, so that they can overlap.
            response.partDelayMs = 80;
            return response;
        });
        f.telegram.say(42, u"A question of Ada"_s, u"Ada"_s);
        f.telegram.say(43, u"A question of Bob"_s, u"Bob"_s);
        QCOMPARE(f.finalAnswerIn(u"42"_s), u"Ada's answer here"_s);
        QCOMPARE(f.finalAnswerIn(u"43"_s), u"Bob's answer here"_s);
        // Each reply starts with its owner's name, so even a first partial text that landed in the
        // wrong chat would be caught here.
        for (const QString& text : f.telegram.textsIn(u"42"_s))
            QVERIFY2(!text.contains(u"Bob"_s), qPrintable(text));
        for (const QString& text : f.telegram.textsIn(u"43"_s))
            QVERIFY2(!text.contains(u"Ada"_s), qPrintable(text));
        const auto ada = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        const auto bob = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"43"_s));
        QVERIFY(ada && bob && *ada != *bob);
    }

    // Two messages of one person run one after the other on one
    // conversation: the second starts from what the first saved.
    void onePersonsMessagesQueueOnTheirConversation()
    {
        GatewayFixture f;
        FakeHttpServer::Response slow = f.chat.answer({u"First "_s, u"answer"_s});
        // Keeps the first turn busy while the second message comes in, so the second has to wait
        // its turn.
        slow.partDelayMs = 100;
        f.chat.server.enqueue(slow);
        f.chat.server.enqueue(f.chat.answer({u"Second answer"_s}));
        f.telegram.say(42, u"One"_s);
        f.telegram.say(42, u"Two"_s);
        QTRY_COMPARE_WITH_TIMEOUT(f.chat.server.requestCount(), 2, 20000);
        const std::optional<QUuid> id = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        QVERIFY(id);
        // Looked up afresh on each try: there may be no file yet, or one that holds only the first
        // turn's two messages.
        QTRY_VERIFY_WITH_TIMEOUT(f.chat.onDisk(*id) && f.chat.onDisk(*id)->messages.size() == 4, 20000);
        QCOMPARE(ChatFixture::lines(*f.chat.onDisk(*id)),
                 (QStringList{u"user: One"_s, u"assistant: First answer"_s, u"user: Two"_s,
                              u"assistant: Second answer"_s}));
        // The second request carries the first answer, so that turn was built after the first one
        // was finished and not from an older copy.
        QVERIFY(f.chat.server.requests().at(1).body.contains("First answer"));
    }

    // Nobody on a platform can answer an approval: a tool that needs one
    // is refused at once, and no card appears in the window.
    void aToolThatNeedsApprovalIsRefusedWithoutACard()
    {
        GatewayFixture f;
        auto mail = std::make_shared<FakeToolProvider>(u"test_mail"_s, QStringList{u"email_send"_s});
        f.chat.settings.setEnabledApps({u"test_mail"_s});
        f.chat.vm->toolRouter().register_(mail);
        // Attached before the message is sent, so that a card shown even briefly would be counted.
        QSignalSpy cards(f.chat.vm->toolApprovals(), &QAbstractItemModel::rowsInserted);
        // The first reply has no text, only a tool call. The turn then asks the model again with
        // the tool's result, which takes the second reply.
        f.chat.server.enqueue(f.chat.answer({}, {{u"call_1"_s, u"email_send"_s, R"({"path":"x"})"}}));
        f.chat.server.enqueue(f.chat.answer({u"I could not send it."_s}));
        f.telegram.say(42, u"Mail my boss"_s);
        QCOMPARE(f.finalAnswerIn(u"42"_s), u"I could not send it."_s);
        QCOMPARE(mail->runs, 0);
        QCOMPARE(cards.size(), 0);
        // The refusal goes back to the model as part of the second request, which lets it explain
        // itself to the person.
        QVERIFY(f.chat.server.requests().at(1).body.contains("no one is present to give it"));
        // The unattended mark must not outlast the turn, as the conversation itself lives on.
        QVERIFY(!f.chat.vm->toolRouter().isUnattended(*awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s))));
    }

    // The time limit ends the wait: the person hears so at the limit, not
    // when the stuck turn finally returns.
    void aTurnPastTheLimitIsAnsweredAtTheLimit()
    {
        GatewayFixture f;
        // The "1s" in the expected text comes from this value, so change the two together.
        f.gateway.setTurnTimeoutSeconds(1);
        FakeHttpServer::Response silent;
        // The model never answers, so only the time limit can end the person's wait.
        silent.silent = true;
        f.chat.server.enqueue(silent);
        f.telegram.say(42, u"Think hard"_s);
        QTRY_COMPARE_WITH_TIMEOUT(f.telegram.lastShown(u"42"_s),
                                  u"That took too long — I gave up after 1s. Try a smaller request or check the "
                                  u"desktop app."_s,
                                  10000);
        // The placeholder came first, so the turn had really begun when the limit cut it off.
        QCOMPARE(f.telegram.textsIn(u"42"_s).first(), u"..."_s);
    }

    // Connecting again restarts only that platform, after its poller
    // stopped, and goes on from the last update it read; a poller that
    // fails shows as failed.
    void aRestartKeepsItsPlaceAndStatesAreReal()
    {
        GatewayFixture f;
        f.telegram.say(42, u"/help"_s);
        QTRY_COMPARE(f.telegram.lastShown(u"42"_s), ChatPlatformGateway::kHelpText);
        // Holding the old adapter keeps it alive. Its address cannot be reused by the new one,
        // which makes the comparison below sound, and it can still be asked whether it polls.
        const std::shared_ptr<PlatformAdapter> before = f.gateway.adapters().value(u"telegram"_s);
        f.gateway.stopPlatform(u"telegram"_s);
        QCOMPARE(toString(f.gateway.adapterStatuses().value(u"telegram"_s)), u"disconnected"_s);
        // Taken after the stop, so this count is also the index of the first poll made by the new
        // adapter.
        const qsizetype pollsBefore = f.telegram.polls.size();
        f.gateway.startPlatform(u"telegram"_s);
        QTRY_COMPARE(toString(f.gateway.adapterStatuses().value(u"telegram"_s)), u"connected"_s);
        QVERIFY(f.gateway.adapters().value(u"telegram"_s) != before);
        QTRY_VERIFY(f.telegram.polls.size() > pollsBefore);
        // Telegram's offset is one past the last update read: /help was update 1, so polling
        // resumes at 2. Starting without it would deliver /help again.
        QCOMPARE(f.telegram.polls.at(pollsBefore).value(u"offset"_s).toInteger(), 2);
        QVERIFY(!qobject_cast<TelegramAdapter*>(before.get())->isPolling());
        QCOMPARE(f.telegram.callsOf(u"sendMessage"_s, u"42"_s).size(), 1);  // /help not read twice

        f.gateway.restartAdapter(f.gateway.adapters().value(u"telegram"_s));
        QTRY_COMPARE(toString(f.gateway.adapterStatuses().value(u"telegram"_s)), u"connected"_s);
        f.telegram.pollsFail = true;
        QTRY_COMPARE(toString(f.gateway.adapterStatuses().value(u"telegram"_s)), u"error"_s);
        QCOMPARE(f.gateway.connectedCount(), 0);
        // Nothing is started again here: the poller keeps trying after failures and gets back to
        // connected by itself.
        f.telegram.pollsFail = false;
        QTRY_COMPARE_WITH_TIMEOUT(toString(f.gateway.adapterStatuses().value(u"telegram"_s)), u"connected"_s,
                                  10000);
        QCOMPARE(f.gateway.connectedCount(), 1);
    }

    // The window's sidebar lists a platform's new conversation as soon as
    // its first turn is saved, and keeps one row for it as it goes on.
    void aPlatformsConversationIsListedInTheSidebarAtOnce()
    {
        GatewayFixture f;
        ConversationSidebarModel sidebar;
        // Attached before the message arrives, so the row can only come from the model following
        // the chat's changes, not from its first load.
        sidebar.setChat(f.chat.vm.get());
        QCOMPARE(sidebar.rowCount(), 0);
        QCOMPARE(sidebar.emptyText(), u"No conversations yet"_s);

        f.chat.server.enqueue(f.chat.answer({u"Hi Ada"_s}));
        f.telegram.say(42, u"Hello from Telegram"_s);
        QCOMPARE(f.finalAnswerIn(u"42"_s), u"Hi Ada"_s);
        const std::optional<QUuid> id = awaitTask(f.sessions->lookupConversation(u"telegram"_s, u"42"_s));
        QVERIFY(id);
        // The answer reaches Telegram independently of the list's update, so the row is waited
        // for.
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.rowCount(), 1, 20000);
        const QModelIndex row = sidebar.index(0);
        QCOMPARE(row.data(ConversationSidebarModel::IdRole).toString(), uuidText(*id));
        QCOMPARE(row.data(ConversationSidebarModel::PreviewTextRole).toString(), u"Hi Ada"_s);

        f.chat.server.enqueue(f.chat.answer({u"Still here"_s}));
        f.telegram.say(42, u"Are you there?"_s);
        // The index is fetched anew on each try, because one kept from before may no longer be
        // valid after the model changes.
        QTRY_COMPARE_WITH_TIMEOUT(sidebar.index(0).data(ConversationSidebarModel::PreviewTextRole).toString(),
                                  u"Still here"_s, 20000);
        QCOMPARE(sidebar.rowCount(), 1);
    }

    // The settings screen stores the token in the keyring, connects only
    // the platform pressed and shows its state and the connected count.
    void theSettingsScreenConnectsAPlatform()
    {
        GatewayFixture f;
        // The fixture has already connected with a stored token. Stopping and clearing the keyring
        // puts the screen in the state of a first setup.
        f.gateway.stop();
        f.keyring.items.clear();
        GatewaySettingsViewModel screen(f.gateway, f.chat.settings.store, f.keyring);
        screen.loadTokens();
        QVERIFY(!screen.isEnabled());
        screen.setIsEnabled(true);
        QVERIFY(!screen.canConnect(u"telegram"_s));
        // Testing does not connect: without a running adapter it only reports that there is none.
        screen.testPlatform(u"telegram"_s);
        QTRY_COMPARE(screen.testResult(), u"Adapter not started. Connect first."_s);
        QVERIFY(!screen.testSucceeded());

        screen.setFieldValue(u"gateway_telegram_token"_s, u"  "_s + QString::fromLatin1(FakeTelegram::kToken) + u" "_s);
        QVERIFY(screen.canConnect(u"telegram"_s));
        screen.toggleConnection(u"telegram"_s);
        // The spaces around the token are trimmed before it is stored. The keyring and the enabled
        // list are up to date as soon as the toggle returns; only the connection itself has to be
        // awaited.
        QCOMPARE(f.keyring.readAPIKey(u"gateway_telegram_token"_s), QString::fromLatin1(FakeTelegram::kToken));
        QCOMPARE(f.chat.settings.store.settings().platformGateway.enabledPlatforms, QStringList{u"telegram"_s});
        QTRY_COMPARE(screen.status(u"telegram"_s), u"connected"_s);
        QCOMPARE(screen.connectedCount(), 1);
        screen.testPlatform(u"telegram"_s);
        QTRY_COMPARE(screen.testResult(), u"Success! Bot is reachable."_s);
        QVERIFY(screen.testSucceeded());

        // Allowed people are kept per platform; the first message gets in.
        screen.setAllowedUsers(u"telegram"_s, u"42, 43\n42"_s);
        // Commas and line breaks both separate ids and repeats are dropped, so "42, 43\n42" is
        // kept as 42 and 43.
        QCOMPARE(screen.allowedUsers(u"telegram"_s), u"42, 43"_s);

        screen.setFieldValue(u"gateway_telegram_token"_s, QString());
        // The platform is connected, so the same call now disconnects it. With the field emptied,
        // the token is gone from the keyring as well.
        screen.toggleConnection(u"telegram"_s);
        QCOMPARE(screen.status(u"telegram"_s), u"disconnected"_s);
        QVERIFY(!f.keyring.readAPIKey(u"gateway_telegram_token"_s));
        QVERIFY(f.chat.settings.store.settings().platformGateway.enabledPlatforms.isEmpty());
        QCOMPARE(screen.connectedCount(), 0);
    }
    // The same screen as a person meets it: the switch, the token typed
    // into its field, Connect, the platform's badge and the allow-list.
    void theSheetConnectsTelegramAsAPersonWould()
    {
        // Without Ada and Bob on the list, the ids typed further down make up the whole of it.
        GatewayFixture f(false);
        f.gateway.stop();
        f.keyring.items.clear();
        GatewaySettingsViewModel screen(f.gateway, f.chat.settings.store, f.keyring);
        // Declared after the view model it shows, so the sheet is destroyed first and its bindings
        // never outlive the model.
        QuickViewFixture sheet(u"GatewaySettingsView.qml"_s, {{u"viewModel"_s, QVariant::fromValue(&screen)}});
        QVERIFY(sheet.root);
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.view));
        QVERIFY(!shownItem(sheet.root, u"gatewayCard_telegram"_s));

        QVERIFY(clickItem(shownItem(sheet.root, u"gatewayEnabledSwitch"_s)));
        QTRY_VERIFY(screen.isEnabled());
        QTRY_VERIFY(shownItem(sheet.root, u"gatewayCard_telegram"_s));
        QQuickItem* connect = shownItem(sheet.root, u"gatewayConnect_telegram"_s);
        QVERIFY(connect);
        QVERIFY(!connect->isEnabled());

        QQuickItem* token = shownItem(sheet.root, u"gatewayField_gateway_telegram_token"_s);
        QVERIFY(token);
        QVERIFY(clickItem(token));
        // The typed keys go to whatever has focus, so typing waits until the click has given it to
        // the field.
        QTRY_VERIFY(token->hasActiveFocus());
        typeInto(sheet.view, QString::fromLatin1(FakeTelegram::kToken));
        QTRY_VERIFY(connect->isEnabled());
        QCOMPARE(connect->property("text").toString(), u"Connect"_s);

        QVERIFY(clickItem(connect));
        QTRY_COMPARE(screen.status(u"telegram"_s), u"connected"_s);
        // The same button serves both ways; its label follows the platform's state, and the last
        // step clicks it again to disconnect.
        QTRY_COMPARE(connect->property("text").toString(), u"Disconnect"_s);
        QCOMPARE(f.keyring.readAPIKey(u"gateway_telegram_token"_s), QString::fromLatin1(FakeTelegram::kToken));
        QCOMPARE(screen.connectedCount(), 1);

        // The card's second button says in words what it does: on its
        // face, to a screen reader and in its tooltip under the pointer.
        QQuickItem* test = shownItem(sheet.root, u"gatewayTest_telegram"_s);
        QVERIFY(test);
        QTRY_VERIFY(test->isEnabled());
        QVERIFY2(test->property("text").toString().contains(u"Test"_s), qPrintable(test->property("text").toString()));
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(test);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), u"Test connection"_s);
        // The pointer position is in window coordinates, so the button's centre is mapped to the
        // scene first.
        QTest::mouseMove(&sheet.view, test->mapToScene(QPointF(test->width() / 2, test->height() / 2)).toPoint());
        // A tooltip is drawn in the window's overlay and not inside the sheet, so the search
        // starts at the window's content item. Visibility is checked because a tooltip item can
        // exist while hidden.
        const auto tooltipShown = [&sheet] {
            const QList<QQuickItem*> texts = QuickViewFixture::visualChildren(sheet.view.contentItem(), QString());
            return std::any_of(texts.cbegin(), texts.cend(), [](QQuickItem* item) {
                return item->isVisible() && item->property("text").toString() == u"Test connection"_s;
            });
        };
        // Polled, since a tooltip may appear only after the pointer has rested for a while.
        QTRY_VERIFY_WITH_TIMEOUT(tooltipShown(), 10000);

        QQuickItem* allowed = shownItem(sheet.root, u"gatewayAllowed_telegram"_s);
        QVERIFY(allowed);
        QVERIFY(clickItem(allowed));
        QTRY_VERIFY(allowed->hasActiveFocus());
        typeInto(sheet.view, u"42, 77"_s);
        // Return commits the field; the store is then expected to hold the text as two separate
        // ids.
        QTest::keyClick(&sheet.view, Qt::Key_Return);
        QTRY_COMPARE(f.chat.settings.store.settings().platformGateway.allowedUserIDs.value(u"telegram"_s),
                     (QStringList{u"42"_s, u"77"_s}));

        QVERIFY(clickItem(connect));
        QTRY_COMPARE(screen.status(u"telegram"_s), u"disconnected"_s);
        QTRY_COMPARE(connect->property("text").toString(), u"Connect"_s);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the .moc include below has to stay after its
// definition.
TOVIMBLE_TEST(ChatPlatformGatewayTest)
#include "ChatPlatformGatewayTest.moc"
