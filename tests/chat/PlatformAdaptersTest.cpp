/*
 * Checks how the Discord, Slack and WhatsApp adapters connect, take messages in and send answers,
 * with local fakes in place of the platforms. Some tests build one adapter with a handler that
 * collects messages in a list; others run the whole gateway, where an incoming message goes
 * through the chat to a scripted model answer and back out through the platform's API. Socket work
 * is asynchronous, so tests poll for a state before they read lists or counts. To show that
 * something was dropped, they send a message that must get through after it and check that nothing
 * else arrived.
 */
#include "gateway/ChatPlatformGateway.h"
#include "gateway/PlatformSessionStore.h"
#include "gateway/discord/DiscordAdapter.h"
#include "gateway/slack/SlackAdapter.h"
#include "gateway/views/GatewaySettingsViewModel.h"
#include "gateway/whatsapp/WhatsAppAdapter.h"
#include "storage/AgentDatabase.h"

#include "AdapterPeers.h"
#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "LogCapture.h"
#include "QuickViewFixture.h"
#include "TelegramFixture.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The message is taken by value so that it lives in the coroutine's own frame, whatever happens to
// the caller's copy.
QCoro::Task<void> adapterRecord(QList<PlatformMessage>* into, PlatformMessage message)
{
    into->append(std::move(message));
    co_return;
}

// The lambda is a plain function that calls the coroutine. The list pointer is therefore passed on
// as an argument and kept in the coroutine's frame, not read from the lambda's captures. The list
// stays the caller's.
PlatformAdapter::MessageHandler adapterRecorder(QList<PlatformMessage>* into)
{
    return [into](PlatformMessage message) { return adapterRecord(into, std::move(message)); };
}

// The channel, time and names are fixed. The global_name is null on purpose, so the adapter has to
// fall back to the username "ada".
QJsonObject discordMessage(const QString& id, const QString& author, const QString& content, bool bot = false)
{
    return QJsonObject{{u"id"_s, id},
                       {u"channel_id"_s, u"123"_s},
                       {u"content"_s, content},
                       {u"timestamp"_s, u"2024-05-06T07:08:09.123+00:00"_s},
                       {u"author"_s, QJsonObject{{u"id"_s, author},
                                                 {u"username"_s, u"ada"_s},
                                                 {u"global_name"_s, QJsonValue::Null},
                                                 {u"bot"_s, bot}}}};
}

// An empty envelopeID leaves the key out altogether instead of sending an empty one, which gives
// an event that cannot be acknowledged.
QJsonObject slackEnvelope(const QString& envelopeID, const QJsonObject& event, const QString& type = u"events_api"_s)
{
    QJsonObject envelope{{u"type"_s, type}, {u"payload"_s, QJsonObject{{u"event"_s, event}}}};
    if (!envelopeID.isEmpty())
        envelope.insert(u"envelope_id"_s, envelopeID);
    return envelope;
}

// The ts is what ties a message to its app_mention: two events built with the same ts in channel
// C1 stand for one message.
QJsonObject slackEvent(const QString& type, const QString& ts, const QString& text)
{
    return QJsonObject{{u"type"_s, type}, {u"user"_s, u"U1"_s}, {u"channel"_s, u"C1"_s}, {u"ts"_s, ts},
                       {u"text"_s, text}};
}

// Gives one entry for each frame the peer got, in order of arrival. A frame without an envelope_id
// would show up as an empty string, so comparing the whole list also catches frames that are not
// acknowledgements.
QStringList slackAcks(const SocketPeer& peer)
{
    QStringList ids;
    for (const QJsonObject& frame : peer.frames())
        ids << frame.value(u"envelope_id"_s).toString();
    return ids;
}

// Looks for the text anywhere inside a line, and only in what was logged up to now, so it belongs
// after the steps whose logging matters.
bool logMentions(const LogCapture& log, const QString& secret)
{
    const QList<LogCapture::Line> lines = log.lines();
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const LogCapture::Line& line) { return line.message.contains(secret); });
}

// The real chat and gateway with a fake model, and the people allowed on
// Discord (42), Slack (U1) and WhatsApp (15551234567).
class AdapterGateway {
public:
    // Sets the allowed senders before a test can start a platform. The ids match those the message
    // helpers and tests send from.
    AdapterGateway()
    {
        chat.settings.store.editSettings([](TovimbleSettings& s) {
            s.platformGateway.allowedUserIDs.insert(u"discord"_s, {u"42"_s});
            s.platformGateway.allowedUserIDs.insert(u"slack"_s, {u"U1"_s});
            s.platformGateway.allowedUserIDs.insert(u"whatsapp"_s, {u"15551234567"_s});
        });
        // A low interval lets the streamed edits of an answer follow each other quickly, so tests
        // see the finished text soon.
        gateway.setStreamingEditInterval(30);
    }
    // Stops the gateway first, so no new turn can begin, and then gives a running turn time to end
    // while the objects it uses still exist. The TeardownScope has a name so that it lasts to the
    // end of the body.
    ~AdapterGateway()
    {
        const TeardownScope teardown;
        gateway.stop();
        chat.waitForIdle(30000);
    }
    // A platform that has no entry in the statuses counts as disconnected. The state is given as
    // text so that a failed comparison prints a readable word.
    QString statusOf(const QString& platform) const
    {
        return toString(gateway.adapterStatuses().value(platform, PlatformAdapterStatus::disconnected));
    }

    // The order of the members matters. They are built from top to bottom and destroyed from
    // bottom to top, and the gateway is given the chat, sessions and keyring, so it comes last and
    // goes first.
    ChatFixture chat{ModelProvider::openAI};
    MemoryKeyring keyring;
    QTemporaryDir databaseFolder;
    // Needs databaseFolder to exist already, because its path is read here while the members are
    // being built.
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>(databaseFolder.filePath(u"agent.db"_s));
    std::shared_ptr<PlatformSessionStore> sessions = std::make_shared<PlatformSessionStore>(database);
    ChatPlatformGateway gateway{chat.vm.get(), chat.vm.get(), chat.store, chat.settings.store, sessions,
                                &chat.session, keyring};
};

} // namespace

// The Discord, Slack and WhatsApp adapters against local servers that
// speak the platforms' own formats, alone and under the real gateway.
class PlatformAdaptersTest : public QObject {
    Q_OBJECT

private slots:
    // IDENTIFY, heartbeats, MESSAGE_CREATE, op 7 with a RESUME, replays
    // dropped, op 9 with a new IDENTIFY and a missed ACK: the whole life of
    // a Gateway session, with the token never logged.
    void discordSpeaksTheGatewayProtocol()
    {
        // Set up before the adapter so that it also catches what is logged during the first
        // connection.
        LogCapture log;
        SocketPeer peer(u"discord"_s);
        QVERIFY(peer.port);
        // Sets the heartbeat interval the peer announces. At 150 ms, several heartbeats and a
        // missed ACK fit into the test's polling time.
        peer.command(QJsonObject{{u"interval"_s, 150}});
        // The callback looks up the socket's address through a reference to peer, so peer has to
        // be declared before the API.
        FakeDiscordAPI api([&peer] { return peer.url(u"/"_s); });
        QNetworkAccessManager network;
        DiscordAdapter adapter(QString::fromLatin1(FakeDiscordAPI::kToken), &network, api.apiBase());
        // The test reconnects three times, and a short pause keeps each of them well inside the
        // default wait of QTRY_COMPARE.
        adapter.setRetryPause(20ms);
        QList<PlatformMessage> got;
        awaitTask(adapter.start(std::nullopt, adapterRecorder(&got)));
        // The end of start() does not yet mean a session: the socket's handshake goes on
        // afterwards, so the status is polled.
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);

        QCOMPARE(peer.openedPaths(), QStringList{u"/?v=10&encoding=json"_s});
        const QList<QJsonObject> identify = peer.framesWithOp(2);
        QCOMPARE(identify.size(), 1);
        const QJsonObject hello = identify.first().value(u"d"_s).toObject();
        QCOMPARE(hello.value(u"token"_s).toString(), QString::fromLatin1(FakeDiscordAPI::kToken));
        // 34304 is 32768 + 1024 + 512, so exactly three intent bits are set. Asking for another
        // intent changes this sum.
        QCOMPARE(hello.value(u"intents"_s).toInt(), 34304);
        QCOMPARE(hello.value(u"properties"_s).toObject().value(u"os"_s).toString(), u"linux"_s);
        QCOMPARE(adapter.heartbeatIntervalMs(), 150);
        // Waits for a second heartbeat, which also shows that the timer repeats and does not fire
        // just once after the connection opens.
        QTRY_VERIFY(peer.framesWithOp(1).size() >= 2);
        QCOMPARE(peer.framesWithOp(1).last().value(u"d"_s).toInt(), 1);  // READY was event 1

        // The first two must be dropped, one for its bot author and one for its empty text. Events
        // arrive in order, so when 5002 is the first message in the list, the two before it have
        // been passed over.
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"5000"_s, u"42"_s, u"from a bot"_s, true));
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"5001"_s, u"42"_s, QString()));
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"5002"_s, u"42"_s, u"hi"_s));
        QTRY_COMPARE(got.size(), 1);
        QCOMPARE(got.first().platformMessageID, u"5002"_s);
        QCOMPARE(got.first().platformChatID, u"123"_s);
        QCOMPARE(got.first().userName.value_or(QString()), u"ada"_s);
        // The +00:00 offset sent by the helper and the Z here name the same instant, and the
        // milliseconds must survive the parsing.
        QCOMPARE(got.first().timestamp, QDateTime::fromString(u"2024-05-06T07:08:09.123Z"_s, Qt::ISODateWithMs));

        // op 7: a close that keeps the session, then RESUME at the resume
        // address with the last sequence.
        peer.send(QJsonObject{{u"op"_s, 7}, {u"d"_s, QJsonValue::Null}});
        QTRY_COMPARE(peer.openedPaths().size(), 2);
        QCOMPARE(peer.openedPaths().last(), u"/resume?v=10&encoding=json"_s);
        // The close code matters: Discord ends a session that the client closes with 1000 or 1001,
        // and a RESUME would then be refused.
        QCOMPARE(peer.closeCodes().first(), 4000);
        QTRY_COMPARE(peer.framesWithOp(6).size(), 1);
        const QJsonObject resume = peer.framesWithOp(6).first().value(u"d"_s).toObject();
        QCOMPARE(resume.value(u"session_id"_s).toString(), u"session-1"_s);
        // READY was event 1 and the three messages were 2, 3 and 4. The two dropped ones count as
        // well, so the sequence has to be noted before a message is filtered.
        QCOMPARE(resume.value(u"seq"_s).toInt(), 4);
        // Still the one IDENTIFY from the start: the second connection resumed the session and did
        // not log in anew.
        QCOMPARE(peer.framesWithOp(2).size(), 1);
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);

        // A replayed event is not handed on again.
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"5002"_s, u"42"_s, u"hi"_s));
        // This new message marks the end of the replay. A list of two that ends in 5003 means the
        // repeated 5002 was recognised by its id.
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"5003"_s, u"42"_s, u"again"_s));
        QTRY_COMPARE(got.size(), 2);
        QCOMPARE(got.last().platformMessageID, u"5003"_s);

        // op 9 that may not resume: a new address and IDENTIFY.
        peer.send(QJsonObject{{u"op"_s, 9}, {u"d"_s, false}});
        QTRY_COMPARE(peer.openedPaths().size(), 3);
        QCOMPARE(peer.openedPaths().last(), u"/?v=10&encoding=json"_s);
        QTRY_COMPARE(peer.framesWithOp(2).size(), 2);
        QTRY_COMPARE(adapter.sessionID().value_or(QString()), u"session-2"_s);
        // The address was asked for at the start and again after op 9. The RESUME in between used
        // the address it already had, so it added no call.
        QCOMPARE(api.callsTo(u"GET"_s, u"/api/v10/gateway/bot"_s).size(), 2);

        // No ACK for a heartbeat: the socket is dead; connect again.
        peer.command(QJsonObject{{u"acks"_s, false}});
        // At least four, not exactly four: while ACKs are withheld, a further connection can time
        // out in the same way before the test turns them on again.
        QTRY_VERIFY(peer.openedPaths().size() >= 4);
        peer.command(QJsonObject{{u"acks"_s, true}});
        // Read by position for the same reason, since a later connection may have followed. The
        // resume path shows that a missed ACK keeps the session.
        QCOMPARE(peer.openedPaths().at(3), u"/resume?v=10&encoding=json"_s);
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);

        awaitTask(adapter.stop());
        QCOMPARE(toString(adapter.status()), u"disconnected"_s);
        QVERIFY(!adapter.isReceiving());
        // Checked last so that it covers the login, both resumes, the new IDENTIFY and the stop.
        QVERIFY(!logMentions(log, QString::fromLatin1(FakeDiscordAPI::kToken)));
    }

    // A close that says the login is refused ends the adapter with its
    // reason; any other close is followed by a new connection.
    void discordStopsOnlyOnFatalCloses_data()
    {
        // The rows pair two codes that must end the adapter with two that must not, so a change
        // that treats all closes alike fails either way.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("fatal");
        QTest::newRow("authentication failed") << 4004 << true;
        QTest::newRow("disallowed intents") << 4014 << true;
        QTest::newRow("unknown error") << 4000 << false;
        QTest::newRow("session timed out") << 4009 << false;
    }

    void discordStopsOnlyOnFatalCloses()
    {
        QFETCH(int, code);
        QFETCH(bool, fatal);
        SocketPeer peer(u"discord"_s);
        FakeDiscordAPI api([&peer] { return peer.url(u"/"_s); });
        QNetworkAccessManager network;
        DiscordAdapter adapter(QString::fromLatin1(FakeDiscordAPI::kToken), &network, api.apiBase());
        adapter.setRetryPause(20ms);
        QList<PlatformMessage> got;
        awaitTask(adapter.start(std::nullopt, adapterRecorder(&got)));
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);
        // The peer closes only after the session is up, so what follows is the reaction to the
        // code and not to a failed first connection.
        peer.closeWith(code);
        if (fatal) {
            QTRY_COMPARE(toString(adapter.status()), u"error"_s);
            QVERIFY(!adapter.isReceiving());
            // The code has to be in the detail text, because the settings screen shows that text
            // as the reason.
            QVERIFY2(adapter.statusDetail().contains(QString::number(code)), qPrintable(adapter.statusDetail()));
            QCOMPARE(peer.openedPaths().size(), 1);
        } else {
            // Waits for the second connection before looking at the status. Otherwise "connected"
            // could still be the state from before the close.
            QTRY_COMPARE(peer.openedPaths().size(), 2);
            QTRY_COMPARE(toString(adapter.status()), u"connected"_s);
            QVERIFY(adapter.isReceiving());
            // Once the adapter is connected again, no reason from the earlier close may be left
            // over.
            QVERIFY(adapter.statusDetail().isEmpty());
        }
    }

    // REST: the path, rate limits and how each failure reads.
    void discordRestCallsAndTheirFailures()
    {
        using Response = FakeHttpServer::Response;
        // The answers are used up in order, one for each request. When the list is empty or runs
        // out, the fake gives its own answer, with the id 700000000000000001.
        struct Case {
            const char* name;
            QList<Response> answers;
            QString chatID;
            QString expected;  // the new id, or the start of the error
            int requests;
        };
        // Names the wait in both the body and the header, as 0.05 seconds, so that even six of
        // them cost little time.
        const Response limited = Response::json(429, QJsonObject{{u"retry_after"_s, 0.05}}).withHeader("Retry-After", "0.05");
        // Two 429s and then the fake's own answer make 3 requests. With six 429s the adapter gives
        // up after the sixth, so there is no seventh request. Ids that are not numbers must fail
        // with 0 requests, since they would otherwise become part of the URL's path.
        const QList<Case> cases{
            {"sent", {}, u"123"_s, u"700000000000000001"_s, 1},
            {"two 429s", {limited, limited}, u"123"_s, u"700000000000000001"_s, 3},
            {"six 429s", QList<Response>(6, limited), u"123"_s, u"Discord rate limit retries exhausted"_s, 6},
            {"refused token", {Response::json(401, QJsonObject{{u"code"_s, 0}, {u"message"_s, u"401: Unauthorized"_s}})},
             u"123"_s, u"Invalid Discord bot token"_s, 1},
            {"401 without JSON", {Response::text(401, "nope")}, u"123"_s, u"Invalid Discord bot token"_s, 1},
            {"missing access",
             {Response::json(403, QJsonObject{{u"code"_s, 50001}, {u"message"_s, u"Missing Access"_s}})}, u"123"_s,
             u"Discord API error: 50001: Missing Access"_s, 1},
            {"500 without JSON", {Response::text(500, "oops")}, u"123"_s, u"Invalid response from Discord API"_s, 1},
            {"no id", {Response::json(200, QJsonObject())}, u"123"_s, u"Invalid response from Discord API"_s, 1},
            {"empty bucket",
             {Response::json(200, QJsonObject{{u"id"_s, u"9"_s}})
                  .withHeader("X-RateLimit-Remaining", "0")
                  .withHeader("X-RateLimit-Reset-After", "0.05")},
             u"123"_s, u"9"_s, 1},
            {"a path in the id", {}, u"123/../../users/@me"_s, u"Not a Discord id"_s, 0},
            {"a name for an id", {}, u"general"_s, u"Not a Discord id"_s, 0},
        };
        for (const Case& c : cases) {
            // A new API for each case starts the request count and the message ids afresh. Its
            // socket address is empty because sending needs only REST.
            FakeDiscordAPI api([] { return QString(); });
            for (const Response& answer : c.answers)
                api.server.enqueue(answer);
            QNetworkAccessManager network;
            DiscordAdapter adapter(QString::fromLatin1(FakeDiscordAPI::kToken), &network, api.apiBase());
            QString outcome;
            // The outcome holds either the new id or the error's text, so one comparison serves
            // both. A send that wrongly succeeds fails the check too, because an id does not begin
            // with the expected error.
            try {
                outcome = awaitTask(adapter.sendMessage(c.chatID, u"hi"_s));
            } catch (const DiscordError& error) {
                outcome = error.message();
            }
            QVERIFY2(outcome.startsWith(c.expected), qPrintable(QString::fromLatin1(c.name) + u": "_s + outcome));
            QVERIFY2(!outcome.contains(QString::fromLatin1(FakeDiscordAPI::kToken)), c.name);
            QCOMPARE(api.server.requestCount(), c.requests);
            // Goes over the retries as well: each repeat must carry the same path and content as
            // the first try. In the cases with no requests the loop does nothing.
            for (const FakeHttpServer::Request& request : api.server.requests()) {
                QCOMPARE(request.path(), u"/api/v10/channels/123/messages"_s);
                QCOMPARE(request.json().value(u"content"_s).toString(), u"hi"_s);
                QCOMPARE(request.header("User-Agent"), QByteArray("DiscordBot (Tovimble, 1.0)"));
            }
        }
    }

    // Every envelope is acknowledged as it is read; a message and its
    // mention are one message; bots, edits and commands are not messages.
    void slackAcknowledgesAndHandsOnOnce()
    {
        LogCapture log;
        SocketPeer peer(u"slack"_s);
        // The address has a query of its own, which the adapter must open unchanged, as the check
        // of the opened path shows.
        FakeSlackAPI api([&peer] { return peer.url(u"/link/?ticket=1"_s); });
        QNetworkAccessManager network;
        SlackAdapter adapter(QString::fromLatin1(FakeSlackAPI::kBotToken), QString::fromLatin1(FakeSlackAPI::kAppToken),
                             &network, api.baseURL());
        adapter.setRetryPause(20ms);
        QList<PlatformMessage> got;
        awaitTask(adapter.start(std::nullopt, adapterRecorder(&got)));
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);
        QCOMPARE(peer.openedPaths(), QStringList{u"/link/?ticket=1"_s});

        // This event and the app_mention after it have different envelope ids but one ts. Both
        // need an acknowledgement, and only one message may come out of them.
        peer.send(slackEnvelope(u"e1"_s, slackEvent(u"message"_s, u"1700000000.000100"_s, u"<@UBOT> hello there "_s)));
        peer.send(slackEnvelope(u"e2"_s, slackEvent(u"app_mention"_s, u"1700000000.000100"_s, u"<@UBOT> hello there "_s)));
        QJsonObject fromBot = slackEvent(u"message"_s, u"1700000000.000200"_s, u"bot says"_s);
        fromBot.insert(u"bot_id"_s, u"B1"_s);
        peer.send(slackEnvelope(u"e3"_s, fromBot));
        QJsonObject edited = slackEvent(u"message"_s, u"1700000000.000300"_s, u"edited"_s);
        edited.insert(u"subtype"_s, u"message_changed"_s);
        peer.send(slackEnvelope(u"e4"_s, edited));
        peer.send(QJsonObject{{u"type"_s, u"slash_commands"_s}, {u"envelope_id"_s, u"e5"_s}});
        // Sent last on purpose. It cannot be acknowledged but must still be handed on, and its
        // arrival shows that the events before it have been dealt with.
        peer.send(slackEnvelope(QString(), slackEvent(u"message"_s, u"1700000000.000400"_s, u"no envelope id"_s)));
        // The exact list shows that dropped events are acknowledged too, in the order they came,
        // and that the event without an id got no answer.
        QTRY_COMPARE(slackAcks(peer), (QStringList{u"e1"_s, u"e2"_s, u"e3"_s, u"e4"_s, u"e5"_s}));
        QCOMPARE(peer.frames().first(), (QJsonObject{{u"envelope_id"_s, u"e1"_s}}));
        // Of the six frames only the first and the last become messages: e2 repeats e1, e3 is from
        // a bot, e4 is an edit and e5 is a command.
        QTRY_COMPARE(got.size(), 2);
        QCOMPARE(got.first().text, u"hello there"_s);
        QCOMPARE(got.first().platformChatID, u"C1"_s);
        // The ts 1700000000.000100 is 100 microseconds past the second, which is less than a
        // millisecond, so the time comes out as the whole second.
        QCOMPARE(got.first().timestamp, QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC));
        QCOMPARE(got.last().text, u"no envelope id"_s);

        // "disconnect": a new address and a new socket.
        peer.send(QJsonObject{{u"type"_s, u"disconnect"_s}, {u"reason"_s, u"refresh_requested"_s}});
        QTRY_COMPARE(peer.openedPaths().size(), 2);
        // A socket address is not used twice: one call was for the first connection and one for
        // the connection after the "disconnect".
        QCOMPARE(api.callsTo(u"POST"_s, u"/api/apps.connections.open"_s).size(), 2);
        QTRY_COMPARE(toString(adapter.status()), u"connected"_s);

        // A refused app token: the reason is logged without the token.
        awaitTask(adapter.stop());
        // Only the app token is wrong, so the failure has to come from opening the connection and
        // not from the bot token.
        SlackAdapter wrong(QString::fromLatin1(FakeSlackAPI::kBotToken), u"xapp-SECRET-wrong"_s, &network,
                           api.baseURL());
        wrong.setRetryPause(20ms);
        // The start itself does not throw for a refused app token. The failure shows in the status
        // and in the log, which are polled below.
        awaitTask(wrong.start(std::nullopt, adapterRecorder(&got)));
        QTRY_COMPARE(toString(wrong.status()), u"error"_s);
        // Asks for more than zero lines, not exactly one, so the check holds even if the same
        // error is logged again.
        QTRY_VERIFY(log.count(u"com.tovimble.app.gateway"_s, u"Slack connection error: Slack API error: apps.connections.open: "
                                                     u"invalid_auth"_s) > 0);
        awaitTask(wrong.stop());
        for (const char* secret : {FakeSlackAPI::kBotToken, FakeSlackAPI::kAppToken, "xapp-SECRET-wrong"})
            QVERIFY2(!logMentions(log, QString::fromLatin1(secret)), secret);
    }

    // Only a closed mention at the very start is removed, together with the spaces and tabs around
    // the text. A line break is content and stays, so "<@U0BOT>\nhi" keeps its break.
    void slackMentionsAreStripped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stripped");
        QTest::newRow("leading") << u"<@U0BOT> what time is it"_s << u"what time is it"_s;
        QTest::newRow("tabs and spaces") << u"<@U0BOT>\t hi \t"_s << u"hi"_s;
        QTest::newRow("line breaks kept") << u"<@U0BOT>\nhi"_s << u"\nhi"_s;
        QTest::newRow("middle") << u"hi <@U0BOT>"_s << u"hi <@U0BOT>"_s;
        QTest::newRow("only the mention") << u"<@U0BOT>"_s << QString();
        QTest::newRow("unclosed") << u"<@U0BOT hi"_s << u"<@U0BOT hi"_s;
    }

    void slackMentionsAreStripped()
    {
        QFETCH(QString, text);
        QFETCH(QString, stripped);
        QCOMPARE(SlackAdapter::stripLeadingMention(text), stripped);
    }

    // Only a delivery signed with the app secret gets in.
    void whatsAppTakesOnlySignedDeliveries_data()
    {
        // The "signing" column is a word that the test turns into a header: right, none, other,
        // upper, bare or altered. "handed" is how many messages must reach the handler.
        QTest::addColumn<QString>("appSecret");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("signing");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<int>("handed");
        const QByteArray one = whatsAppDelivery({{u"wamid.1"_s, u"15551234567"_s, u"hello"_s}});
        // The verdicts are kept as int so that the rows and QCOMPARE need no metatype or printing
        // support for the enum.
        const int accepted = int(WebhookVerdict::accepted);
        const int unauthorized = int(WebhookVerdict::unauthorized);
        const int malformed = int(WebhookVerdict::malformed);
        QTest::newRow("signed") << u"s3cret"_s << one << u"right"_s << accepted << 1;
        QTest::newRow("unsigned") << u"s3cret"_s << one << u"none"_s << unauthorized << 0;
        QTest::newRow("another secret") << u"s3cret"_s << one << u"other"_s << unauthorized << 0;
        QTest::newRow("upper-case digits") << u"s3cret"_s << one << u"upper"_s << unauthorized << 0;
        QTest::newRow("no sha256= prefix") << u"s3cret"_s << one << u"bare"_s << unauthorized << 0;
        QTest::newRow("body changed") << u"s3cret"_s << one << u"altered"_s << unauthorized << 0;
        QTest::newRow("no app secret") << QString() << one << u"right"_s << unauthorized << 0;
        // Signed correctly, so this verdict and the next come from the body's content and not from
        // its signature.
        QTest::newRow("not JSON") << u"s3cret"_s << QByteArray("{nope") << u"right"_s << malformed << 0;
        QTest::newRow("no entry") << u"s3cret"_s << QByteArray("{\"object\":\"x\"}") << u"right"_s << malformed << 0;
        QTest::newRow("statuses only")
            << u"s3cret"_s
            << QByteArray(R"({"entry":[{"changes":[{"value":{"statuses":[{"id":"wamid.9","status":"read"}]}}]}]})")
            << u"right"_s << accepted << 0;
        // A message that is not text is a valid delivery: it is accepted, but nothing is handed
        // on.
        QTest::newRow("an image") << u"s3cret"_s
                                  << QByteArray(R"({"entry":[{"changes":[{"value":{"messages":[{"from":"1","id":"w",)"
                                                R"("type":"image","image":{"id":"m"}}]}}]}]})")
                                  << u"right"_s << accepted << 0;
    }

    void whatsAppTakesOnlySignedDeliveries()
    {
        QFETCH(QString, appSecret);
        QFETCH(QByteArray, body);
        QFETCH(QString, signing);
        QFETCH(int, verdict);
        QFETCH(int, handed);
        FakeGraphAPI api;
        QNetworkAccessManager network;
        WhatsAppAdapter adapter(QString::fromLatin1(FakeGraphAPI::kToken), QString::fromLatin1(FakeGraphAPI::kPhoneID),
                                appSecret, &network, api.apiBase());
        QList<PlatformMessage> got;
        awaitTask(adapter.start(u"https://example.test/webhook/whatsapp"_s, adapterRecorder(&got)));
        // Compared without polling: WhatsApp keeps no socket open, so the adapter is connected as
        // soon as start() has finished.
        QCOMPARE(toString(adapter.status()), u"connected"_s);

        QHash<QString, QString> headers{{u"content-type"_s, u"application/json"_s}};
        const QByteArray secret = appSecret.isEmpty() ? QByteArray() : appSecret.toUtf8();
        QString signature = opensslSignature(signing == u"other"_s ? QByteArray("guess") : secret, body);
        // 7 characters for "sha256=" and 64 hex digits. The changes below cut at position 7, so a
        // signature of another shape would make the rows test something else.
        QVERIFY(signature.size() == 7 + 64);
        // Only the digits become upper case while the prefix stays as it is, so the row tests
        // nothing but the case of the digits.
        if (signing == u"upper"_s)
            signature = u"sha256="_s + signature.mid(7).toUpper();
        if (signing == u"bare"_s)
            signature = signature.mid(7);
        if (signing != u"none"_s)
            headers.insert(u"x-hub-signature-256"_s, signature);
        // Changes one letter after signing, on a copy, and keeps the length. The header then
        // belongs to the original body.
        const QByteArray delivered = signing == u"altered"_s ? QByteArray(body).replace("hello", "hellO") : body;

        QCOMPARE(int(adapter.handleWebhook(delivered, headers)), verdict);
        // There is no wait here: a message has to be handed on before handleWebhook returns. An
        // adapter that put this off would fail the test.
        QCOMPARE(got.size(), handed);
        if (handed) {
            QCOMPARE(got.first().text, u"hello"_s);
            QCOMPARE(got.first().platformChatID, u"15551234567"_s);
            QCOMPARE(got.first().userName.value_or(QString()), u"Ada"_s);
            QCOMPARE(got.first().timestamp, QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC));
            // The read mark is a network call of its own, so it may come later and is polled.
            QTRY_COMPARE(api.readMarks(), QStringList{u"wamid.1"_s});
            // The same delivery again is taken and not answered twice.
            QCOMPARE(int(adapter.handleWebhook(delivered, headers)), int(WebhookVerdict::accepted));
            QCOMPARE(got.size(), 1);
        }
    }

    // The Graph API's answers and failures; the token stays out of them.
    void whatsAppSendsAndReadsTheGraphAPI()
    {
        using Response = FakeHttpServer::Response;
        FakeGraphAPI api;
        QNetworkAccessManager network;
        WhatsAppAdapter adapter(QString::fromLatin1(FakeGraphAPI::kToken), QString::fromLatin1(FakeGraphAPI::kPhoneID),
                                u"s3cret"_s, &network, api.apiBase());
        QCOMPARE(awaitTask(adapter.sendMessage(u"15551234567"_s, u"*hi*"_s)), u"wamid.out1"_s);
        // A copy, because the sends that follow add to the list of calls.
        const FakePlatformAPI::Call sent = api.calls.last();
        QCOMPARE(sent.path, u"/v21.0/106540352242922/messages"_s);
        QCOMPARE(sent.body.value(u"to"_s).toString(), u"15551234567"_s);
        QCOMPARE(sent.body.value(u"messaging_product"_s).toString(), u"whatsapp"_s);

        // A Retry-After of 0 lets the retries follow at once, without slowing the test.
        const Response limited = Response::json(429, QJsonObject()).withHeader("Retry-After", "0");
        api.server.enqueue(limited);
        api.server.enqueue(limited);
        // Two refusals and one success give the id out2, so the adapter has sent again by itself
        // and the caller sees just one result.
        QCOMPARE(awaitTask(adapter.sendMessage(u"15551234567"_s, u"again"_s)), u"wamid.out2"_s);

        api.server.enqueue(Response::json(
            400, QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, 100}, {u"message"_s, u"Invalid parameter"_s}}}}));
        try {
            awaitTask(adapter.sendMessage(u"15551234567"_s, u"x"_s));
            // Without this line the test would also pass if sendMessage returned normally, since
            // the check sits in the catch.
            QFAIL("an error answer was taken as sent");
        } catch (const WhatsAppError& error) {
            QCOMPARE(error.message(), u"WhatsApp API error: 100: Invalid parameter"_s);
        }
        // The wrong token contains the word SECRET, so the check on the error's message can look
        // for that part.
        WhatsAppAdapter refused(u"EAAG-SECRET-wrong"_s, QString::fromLatin1(FakeGraphAPI::kPhoneID), u"s3cret"_s, &network,
                                api.apiBase());
        try {
            // Unlike Slack's start, this one throws, because the token is checked before it ends.
            // The handler can be empty since no message gets that far.
            awaitTask(refused.start(std::nullopt, {}));
            QFAIL("a refused token started");
        } catch (const WhatsAppError& error) {
            QCOMPARE(error.code(), WhatsAppErrorCode::invalidToken);
            QVERIFY(!error.message().contains(u"SECRET"_s));
        }
        // The exception does not replace the status: both have to tell of the failure.
        QCOMPARE(toString(refused.status()), u"error"_s);
    }

    // Through the gateway: a Discord message is answered in its channel
    // by REST, the placeholder edited into the answer.
    void discordMessageIsAnsweredThroughTheGateway()
    {
        AdapterGateway f;
        SocketPeer peer(u"discord"_s);
        FakeDiscordAPI api([&peer] { return peer.url(u"/"_s); });
        f.keyring.storeAPIKey(QString::fromLatin1(FakeDiscordAPI::kToken), u"gateway_discord_token"_s);
        // Set before the start so that the adapter's first request already goes to the local fake.
        f.gateway.setAPIBase(u"discord"_s, api.apiBase());
        f.gateway.start({u"discord"_s});
        QTRY_COMPARE(f.statusOf(u"discord"_s), u"connected"_s);

        // The model's answer is queued before the message arrives, so the turn finds it waiting.
        f.chat.server.enqueue(f.chat.answer({u"Hello "_s, u"from Tovimble"_s}));
        peer.dispatch(u"MESSAGE_CREATE"_s, discordMessage(u"6001"_s, u"42"_s, u"Hi bot"_s));
        // The streamed answer can reach the channel in several edits, so this waits until the last
        // PATCH holds the full text. The test for an empty list comes first because last() needs
        // at least one element.
        QTRY_VERIFY_WITH_TIMEOUT(!api.callsTo(u"PATCH"_s, u"/api/v10/channels/123/messages/700000000000000001"_s).isEmpty()
                                     && api.callsTo(u"PATCH"_s, u"/api/v10/channels/123/messages/700000000000000001"_s)
                                            .last().body.value(u"content"_s).toString() == u"Hello from Tovimble"_s,
                                 20000);
        const QList<FakePlatformAPI::Call> posted = api.callsTo(u"POST"_s, u"/api/v10/channels/123/messages"_s);
        // One POST in all, and it carries the placeholder. The PATCH path above uses the id that
        // this POST returned, so the answer replaced the placeholder and was not sent as a second
        // message.
        QCOMPARE(posted.size(), 1);
        QCOMPARE(posted.first().body.value(u"content"_s).toString(), u"..."_s);
        QCOMPARE(api.callsTo(u"POST"_s, u"/api/v10/channels/123/typing"_s).size(), 1);

        // A refused login shows as the platform's state.
        peer.closeWith(4004);
        QTRY_COMPARE(f.statusOf(u"discord"_s), u"error"_s);
        QCOMPARE(f.gateway.connectedCount(), 0);
    }

    // Through the gateway: the envelope is acknowledged while the answer
    // is still being written, and the message and its mention get one
    // answer.
    void slackEventIsAcknowledgedAtOnceAndAnsweredOnce()
    {
        AdapterGateway f;
        SocketPeer peer(u"slack"_s);
        FakeSlackAPI api([&peer] { return peer.url(u"/link/"_s); });
        f.keyring.storeAPIKey(QString::fromLatin1(FakeSlackAPI::kBotToken), u"gateway_slack_bot_token"_s);
        f.keyring.storeAPIKey(QString::fromLatin1(FakeSlackAPI::kAppToken), u"gateway_slack_app_token"_s);
        f.gateway.setAPIBase(u"slack"_s, api.baseURL());
        f.gateway.start({u"slack"_s});
        QTRY_COMPARE(f.statusOf(u"slack"_s), u"connected"_s);

        // Four parts with a delay of 300 ms each keep the answer unfinished for about a second,
        // which leaves time to see the acknowledgements arrive before it is complete.
        FakeHttpServer::Response slow = f.chat.answer({u"Hello "_s, u"there, "_s, u"Slack "_s, u"friend"_s});
        slow.partDelayMs = 300;
        f.chat.server.enqueue(slow);
        const QString ts = u"1700000001.000100"_s;
        peer.send(slackEnvelope(u"m1"_s, slackEvent(u"message"_s, ts, u"<@UBOT> hi"_s)));
        peer.send(slackEnvelope(u"m2"_s, slackEvent(u"app_mention"_s, ts, u"<@UBOT> hi"_s)));
        QTRY_COMPARE(slackAcks(peer), (QStringList{u"m1"_s, u"m2"_s}));
        // Taken as soon as both acknowledgements are in. If the adapter acknowledged only after
        // the turn, the complete text would already be here.
        const QStringList shownAtAck = api.shown.values();
        QVERIFY2(!shownAtAck.contains(u"Hello there, Slack friend"_s), qPrintable(shownAtAck.join(u" | "_s)));

        QTRY_VERIFY_WITH_TIMEOUT(api.shown.values().contains(u"Hello there, Slack friend"_s), 20000);
        // One message posted and one request to the model: the mention neither started a second
        // turn nor got a placeholder of its own.
        QCOMPARE(api.callsTo(u"POST"_s, u"/api/chat.postMessage"_s).size(), 1);
        QCOMPARE(f.chat.server.requestCount(), 1);
    }

    // A keyring that cannot answer is no missing token: starting says so
    // and leaves the platform that runs as it is.
    void aRefusingKeyringLeavesTheRunningPlatform()
    {
        AdapterGateway f;
        FakeGraphAPI api;
        f.keyring.storeAPIKey(QString::fromLatin1(FakeGraphAPI::kToken), u"gateway_whatsapp_token"_s);
        f.keyring.storeAPIKey(QString::fromLatin1(FakeGraphAPI::kPhoneID), u"gateway_whatsapp_phone_id"_s);
        f.keyring.storeAPIKey(u"app-s3cret"_s, u"gateway_whatsapp_app_secret"_s);
        f.gateway.setAPIBase(u"whatsapp"_s, api.apiBase());
        f.gateway.start({u"whatsapp"_s});
        QTRY_COMPARE(f.statusOf(u"whatsapp"_s), u"connected"_s);
        // Kept to compare by address later, which shows that the adapter was not replaced by a new
        // one that merely has the same status.
        PlatformWebhookReceiver* running = f.gateway.webhookReceiver(u"whatsapp"_s);

        f.keyring.refuses = true;
        // The exception has to come before the running adapter is touched, since the checks below
        // expect it connected and unchanged.
        QVERIFY_THROWS_EXCEPTION(KeychainError, f.gateway.start({u"whatsapp"_s}));
        // No Telegram token was stored, yet this throws and does not return null. Null is for
        // credentials known to be absent, and here the keyring gave no answer at all.
        QVERIFY_THROWS_EXCEPTION(KeychainError, f.gateway.makeAdapter(u"telegram"_s));
        QCOMPARE(f.statusOf(u"whatsapp"_s), u"connected"_s);
        QCOMPARE(f.gateway.webhookReceiver(u"whatsapp"_s), running);
    }

    // Through the gateway: a signed delivery is answered, forged and
    // unsigned ones start no turn, and no app secret means no adapter.
    void whatsAppSignedDeliveryIsAnsweredForgedIsNot()
    {
        AdapterGateway f;
        FakeGraphAPI api;
        f.keyring.storeAPIKey(QString::fromLatin1(FakeGraphAPI::kToken), u"gateway_whatsapp_token"_s);
        f.keyring.storeAPIKey(QString::fromLatin1(FakeGraphAPI::kPhoneID), u"gateway_whatsapp_phone_id"_s);
        // With the token and phone id stored but no app secret, the result is null and not an
        // exception, because the keyring did answer.
        QVERIFY(!f.gateway.makeAdapter(u"whatsapp"_s));
        f.keyring.storeAPIKey(u"app-s3cret"_s, u"gateway_whatsapp_app_secret"_s);
        f.gateway.setAPIBase(u"whatsapp"_s, api.apiBase());
        f.gateway.start({u"whatsapp"_s});
        QTRY_COMPARE(f.statusOf(u"whatsapp"_s), u"connected"_s);
        PlatformWebhookReceiver* receiver = f.gateway.webhookReceiver(u"whatsapp"_s);
        QVERIFY(receiver);

        // Comes from the allowed number, so the list of allowed people would let it through and
        // the signature alone must stop it.
        const QByteArray forged = whatsAppDelivery({{u"wamid.f"_s, u"15551234567"_s, u"forged"_s}});
        const QHash<QString, QString> forgedHeaders{{u"x-hub-signature-256"_s, opensslSignature("guess", forged)}};
        QCOMPARE(int(receiver->handleWebhook(forged, forgedHeaders)), int(WebhookVerdict::unauthorized));
        QCOMPARE(int(receiver->handleWebhook(forged, QHash<QString, QString>())), int(WebhookVerdict::unauthorized));

        f.chat.server.enqueue(f.chat.answer({u"Hi "_s, u"on **WhatsApp**"_s}));
        const QByteArray real = whatsAppDelivery({{u"wamid.r"_s, u"15551234567"_s, u"hello"_s}});
        const QHash<QString, QString> signedHeaders{{u"x-hub-signature-256"_s, opensslSignature("app-s3cret", real)}};
        QCOMPARE(int(receiver->handleWebhook(real, signedHeaders)), int(WebhookVerdict::accepted));
        // The model's **WhatsApp** becomes *WhatsApp*, which is how WhatsApp writes bold. The
        // exact list also shows that the answer is sent as one message, with no placeholder before
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(api.textsSent(), QStringList{u"Hi on *WhatsApp*"_s}, 20000);

        // The same delivery again, then a new one: one more turn only.
        QCOMPARE(int(receiver->handleWebhook(real, signedHeaders)), int(WebhookVerdict::accepted));
        // Queued only after the repeated delivery, so this answer is meant for the new message
        // that follows.
        f.chat.server.enqueue(f.chat.answer({u"Second"_s}));
        const QByteArray next = whatsAppDelivery({{u"wamid.n"_s, u"15551234567"_s, u"more"_s}});
        const QHash<QString, QString> nextHeaders{{u"x-hub-signature-256"_s, opensslSignature("app-s3cret", next)}};
        QCOMPARE(int(receiver->handleWebhook(next, nextHeaders)), int(WebhookVerdict::accepted));
        QTRY_COMPARE_WITH_TIMEOUT(api.textsSent().size(), 2, 20000);
        QCOMPARE(api.textsSent().last(), u"Second"_s);
        // One request for "hello" and one for "more". The forged, unsigned and repeated deliveries
        // did not reach the model.
        QCOMPARE(f.chat.server.requestCount(), 2);
        QVERIFY(!api.textsSent().contains(u"forged"_s));
    }

    // The screen lists the three platforms with their credentials and
    // their real state: WhatsApp waits for its app secret, and a refused
    // Discord login shows with its reason.
    void theScreenShowsTheThreePlatformsAndTheirState()
    {
        AdapterGateway f;
        SocketPeer peer(u"discord"_s);
        FakeDiscordAPI api([&peer] { return peer.url(u"/"_s); });
        FakeGraphAPI graph;
        // Only the two platforms that this test connects get a fake API; Slack's card is looked at
        // but never connected.
        f.gateway.setAPIBase(u"discord"_s, api.apiBase());
        f.gateway.setAPIBase(u"whatsapp"_s, graph.apiBase());
        GatewaySettingsViewModel screen(f.gateway, f.chat.settings.store, f.keyring);
        // Declared after the screen it shows, so the view is destroyed first and its bindings do
        // not outlive the view model.
        QuickViewFixture sheet(u"GatewaySettingsView.qml"_s, {{u"viewModel"_s, QVariant::fromValue(&screen)}});
        QVERIFY(sheet.root);
        // Items only count as shown once the window is on screen, so this comes before the first
        // search for a card.
        QVERIFY(QTest::qWaitForWindowExposed(&sheet.view));
        screen.setIsEnabled(true);
        for (const QString& platform : {u"discord"_s, u"slack"_s, u"whatsapp"_s}) {
            QTRY_VERIFY2(shownItem(sheet.root, u"gatewayCard_"_s + platform), qPrintable(platform));
            QCOMPARE(screen.status(platform), u"disconnected"_s);
        }
        for (const QVariant& card : GatewaySettingsViewModel::platforms())
            QVERIFY(card.toMap().value(u"available"_s).toBool());

        screen.setFieldValue(u"gateway_whatsapp_token"_s, QString::fromLatin1(FakeGraphAPI::kToken));
        screen.setFieldValue(u"gateway_whatsapp_phone_id"_s, QString::fromLatin1(FakeGraphAPI::kPhoneID));
        // The token and phone id are filled in, but without the app secret the platform cannot be
        // connected.
        QVERIFY(!screen.canConnect(u"whatsapp"_s));
        QVERIFY(shownItem(sheet.root, u"gatewayField_whatsAppVerifyToken"_s));
        screen.setFieldValue(u"gateway_whatsapp_app_secret"_s, u"app-s3cret"_s);
        // This field's name lacks the gateway_ prefix. Its value ends up in the settings, while
        // the app secret goes to the keyring, as the checks at the end show.
        screen.setFieldValue(u"whatsAppVerifyToken"_s, u"verify-me"_s);
        QVERIFY(screen.canConnect(u"whatsapp"_s));

        QVERIFY(shownItem(sheet.root, u"gatewayField_gateway_discord_token"_s));
        screen.setFieldValue(u"gateway_discord_token"_s, QString::fromLatin1(FakeDiscordAPI::kToken));
        QQuickItem* connect = shownItem(sheet.root, u"gatewayConnect_discord"_s);
        // The button follows the typed token through a binding, so its state is polled.
        QTRY_VERIFY(connect->isEnabled());
        screen.toggleConnection(u"discord"_s);
        // The same item serves for connecting and disconnecting, so its text is what tells that
        // the connection was taken up.
        QTRY_COMPARE(connect->property("text").toString(), u"Disconnect"_s);
        QTRY_COMPARE(screen.status(u"discord"_s), u"connected"_s);
        // The token was only typed into the screen; it has to be in the keyring by now, because
        // that is where the gateway gets its credentials.
        QCOMPARE(f.keyring.readAPIKey(u"gateway_discord_token"_s), QString::fromLatin1(FakeDiscordAPI::kToken));

        peer.closeWith(4004);
        QTRY_COMPARE(screen.status(u"discord"_s), u"error"_s);
        QQuickItem* detail = shownItem(sheet.root, u"gatewayStatusDetail_discord"_s);
        // Tests the pointer first, because the search can come back empty while the detail is not
        // shown.
        QTRY_VERIFY(detail && detail->isVisible());
        QVERIFY2(detail->property("text").toString().contains(u"4004"_s), qPrintable(detail->property("text").toString()));

        screen.toggleConnection(u"whatsapp"_s);
        // Read without polling, so the verify token has to be stored by the time toggleConnection
        // returns. The connection itself takes longer and is polled below.
        QCOMPARE(f.chat.settings.store.settings().platformGateway.whatsAppVerifyToken, u"verify-me"_s);
        QCOMPARE(f.keyring.readAPIKey(u"gateway_whatsapp_app_secret"_s), u"app-s3cret"_s);
        QTRY_COMPARE(screen.status(u"whatsapp"_s), u"connected"_s);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so its moc code is included here, below the class,
// where the full definition is known.
TOVIMBLE_TEST(PlatformAdaptersTest)
#include "PlatformAdaptersTest.moc"
