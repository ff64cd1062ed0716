/*
 * Runs the agent network's tools against a chat, a gateway and a local Telegram server, and checks
 * what reaches the peers. A test takes one of two ways in: it types into the chat, so a queued
 * model answer calls the tool and approval applies, or it calls the tool provider directly and
 * skips the model and the cards. Outgoing text goes through the network manager and gateway to the
 * fake server; replies come back the same way and wait in the bridge until a tool takes them.
 * NetworkRig must finish connecting before a tool can send, and guest files come from a table that
 * also records which paths were asked for.
 */
#include "collab/network/AgentNetworkManager.h"
#include "collab/network/AgentNetworkToolProvider.h"
#include "gateway/ChatPlatformGateway.h"
#include "gateway/PlatformSessionStore.h"
#include "storage/AgentDatabase.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "workspace/index/WorkspaceGuestFiles.h"

#include "ChatTestSupport.h"
#include "TelegramFixture.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// The guest's files as a table; a missing one is the bridge's not-found
// error, `failure` any other.
class TableGuestFiles : public WorkspaceGuestFiles {
public:
    QCoro::Task<QList<GuestFileEntry>> listFiles(GuestListingQuery) override { co_return {}; }
    // The path is taken by value because a coroutine keeps its own copy of such a parameter, while
    // a reference could dangle once the caller moves on.
    QCoro::Task<QString> readFile(QString path) override
    {
        // Recorded before anything can throw, so a failed read still counts. That lets a test tell
        // a path that was refused without asking the guest from one the guest could not deliver.
        reads.append(path);
        // A set failure wins over the table, so even a listed file cannot be read while the guest
        // counts as down.
        if (failure)
            throw LinuxBridgeError(*failure, u"the guest is not running"_s);
        if (!files.contains(path))
            throw LinuxBridgeError(LinuxBridgeError::Code::fileNotFound, path);
        co_return files.value(path);
    }
    // Stays true even with a failure set, so the error comes from the read and not from an earlier
    // availability check.
    bool isAvailable() const override { return true; }

    // A path mapped to an empty string is a file that exists with no content, which differs from a
    // path not in the table: that one throws.
    QHash<QString, QString> files;
    QStringList reads;
    std::optional<LinuxBridgeError::Code> failure;
};

const QUuid kAlice = QUuid(u"11111111-2222-4333-8444-555555555555"_s);
// The groups of 6 and A matter to the unknown-peer row below, which turns each 6 into a 5 and
// expects the letters in upper case in the message.
const QUuid kBob = QUuid(u"66666666-7777-4888-9999-AAAAAAAAAAAA"_s);

// The chat number doubles as the peer's identifier on the platform. With the default maxLength of
// 0 the tests' messages arrive whole, so 0 acts as no limit of the peer's own.
AgentNetworkPeerConfig networkPeer(const QUuid& id, const QString& name, const QString& chat, bool files = false,
                                   qint64 maxLength = 0)
{
    AgentNetworkPeerConfig peer;
    peer.id = id;
    peer.displayName = name;
    peer.platform = u"telegram"_s;
    peer.identifier = chat;
    peer.role = AgentNetworkPeerRole::collaborator;
    peer.permissions.canSendMessages = true;
    peer.permissions.canSendFiles = files;
    peer.permissions.maxMessageLength = maxLength;
    peer.isActive = true;
    return peer;
}

// The real chat, gateway and Telegram adapter against a local Bot API
// server, with the agent network over them as the app builds it: Ada (42)
// may talk to the agent; Alice (chat 77) and bob (chat 78) are peers.
struct NetworkRig {
    // The order matters: token, settings and server address are in place before the gateway
    // starts, and the network starts once the gateway runs.
    explicit NetworkRig(qint64 aliceMaxLength = 0)
    {
        keyring.storeAPIKey(QString::fromLatin1(FakeTelegram::kToken), u"gateway_telegram_token"_s);
        chat.settings.store.editSettings([&](TovimbleSettings& s) {
            // Only 42 may hold a conversation with the agent. The peers' chats 77 and 78 are left
            // out, so their messages are not ordinary user turns.
            s.platformGateway.allowedUserIDs.insert(u"telegram"_s, {u"42"_s});
            s.agentNetworkEnabled = true;
            // The three peers differ by design: Alice may be sent files and can have a length
            // limit, bob gets messages only, and the inactive one must not appear when peers are
            // listed.
            s.agentNetworkPeers = {networkPeer(kAlice, u"Alice"_s, u"77"_s, true, aliceMaxLength),
                                   networkPeer(kBob, u"bob"_s, u"78"_s),
                                   networkPeer(QUuid::createUuid(), u"Gone"_s, u"79"_s)};
            s.agentNetworkPeers.last().isActive = false;
        });
        gateway.setAPIBase(u"telegram"_s, telegram.baseURL());
        gateway.setStreamingEditInterval(30);
        gateway.start({u"telegram"_s});
        // One folder ends in a slash and the other does not, so the path check has to cope with
        // both spellings. The file rows below send from each.
        network->setWorkspaceFolders([] { return QStringList{u"/root/Workspace"_s, u"/mnt/workspace/Shared/"_s}; });
        // The chat's router and the direct calls in run share this one provider, so both ways see
        // the same peers, queue and files.
        chat.vm->toolRouter().register_(tools);
        network->start();
        // A send to a peer that is not connected is refused, so the rig waits here and the tests
        // can send at once.
        QTRY_COMPARE(network->peer(kAlice)->status().label(), u"Connected"_s);
    }

    // Stops the gateway first so no new platform message can begin a turn, then waits for the chat
    // to come to rest. This body runs before the members are destroyed, so they are all still
    // usable here.
    ~NetworkRig()
    {
        const TeardownScope teardown;
        gateway.stop();
        chat.waitForIdle(30000);
    }

    // Calls the provider directly, without a model answer or an approval card. Errors come back in
    // the output's error field, where the tests read them.
    AgentToolOutput run(const QString& tool, const QJsonObject& arguments)
    {
        return awaitTask(tools->execute(AgentToolInput{tool, toolValueObjectFromJson(arguments),
                                                       AgentToolContext::default_()},
                                        CancelToken()));
    }

    // Reads the first row, so a card must be showing; the tests wait for a count of 1 before they
    // ask.
    QString cardID() const
    {
        ToolApprovalListModel* cards = chat.vm->toolApprovals();
        return cards->data(cards->index(0), ToolApprovalListModel::IdRole).toString();
    }

    // Members are initialised in the order they are declared, and later ones are built from
    // earlier ones: the gateway needs chat, sessions and keyring, the network needs the gateway,
    // and the tools need network, bridge and files. Moving a line up can hand out an object that
    // does not exist yet.
    ChatFixture chat{ModelProvider::openAI};
    FakeTelegram telegram;
    MemoryKeyring keyring;
    QTemporaryDir databaseFolder;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>(databaseFolder.filePath(u"agent.db"_s));
    std::shared_ptr<PlatformSessionStore> sessions = std::make_shared<PlatformSessionStore>(database);
    ChatPlatformGateway gateway{chat.vm.get(), chat.vm.get(), chat.store, chat.settings.store, sessions,
                                &chat.session, keyring};
    std::shared_ptr<AgentNetworkManager> network =
        std::make_shared<AgentNetworkManager>(chat.settings.store, &gateway);
    std::shared_ptr<AgentNetworkBridge> bridge = std::make_shared<AgentNetworkBridge>(*network);
    std::shared_ptr<TableGuestFiles> files = std::make_shared<TableGuestFiles>();
    std::shared_ptr<AgentNetworkToolProvider> tools =
        std::make_shared<AgentNetworkToolProvider>(network, bridge, files);
};

// Gives the arguments as JSON text, the form in which a model's tool call carries them.
QString sendCall(const QUuid& peer, const QString& message)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{u"peer_id"_s, peer.toString(QUuid::WithoutBraces)},
                                                       {u"message"_s, message}})
                                 .toJson(QJsonDocument::Compact));
}

} // namespace

// The agent network: messages to peers through the gateway's Telegram
// adapter after the person's approval, and the peers' replies queued for
// the agent instead of running turns.
class ChatAgentNetworkTest : public QObject {
    Q_OBJECT

private slots:
    // A send waits for its card; "allow for this conversation" covers that
    // one peer, not another.
    void sendsWaitForApprovalPerPeer()
    {
        NetworkRig rig;
        ToolApprovalListModel* cards = rig.chat.vm->toolApprovals();
        // Each turn needs two queued answers: one that calls the tool, and one for the request
        // that follows the tool's result. Both are queued before typing, because the turn starts
        // asking right away.
        rig.chat.server.enqueue(rig.chat.answer(
            {}, {{u"s1"_s, u"network_send_message"_s, sendCall(kAlice, u"Progress: step one done"_s).toUtf8()}}));
        rig.chat.server.enqueue(rig.chat.answer({u"Told Alice."_s}));
        rig.chat.type(u"Send my collaborator a progress report on the network"_s);
        QTRY_COMPARE(cards->count(), 1);
        QCOMPARE(cards->data(cards->index(0), ToolApprovalListModel::ToolNameRole).toString(),
                 u"network_send_message"_s);
        // The card is up and unanswered, so nothing may have left for Alice yet.
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"77"_s).isEmpty());
        cards->answer(rig.cardID(), u"allowForConversation"_s);
        rig.chat.waitForIdle();
        QCOMPARE(rig.telegram.textsIn(u"77"_s), QStringList{u"Progress: step one done"_s});
        const QList<AssistantMessage>& messages = rig.chat.vm->activeConversation()->messages;
        const auto result = std::find_if(messages.cbegin(), messages.cend(),
                                         [](const AssistantMessage& m) { return m.toolResult.has_value(); });
        QVERIFY(result->toolResult->content.startsWith(u"Message sent to Alice (platform message ID: "_s));
        // What was sent is also kept in the peer's own record, apart from the chat's messages.
        QCOMPARE(rig.network->peer(kAlice)->outboxMessages().size(), 1);

        // Another peer in the same conversation asks again; denied, nothing goes.
        rig.chat.server.enqueue(rig.chat.answer(
            {}, {{u"s2"_s, u"network_send_message"_s, sendCall(kBob, u"Hello bob"_s).toUtf8()}}));
        rig.chat.server.enqueue(rig.chat.answer({u"Not sent."_s}));
        rig.chat.type(u"Now send the report to bob on the network too"_s);
        // The answered card has left the list, so a count of 1 means a new card for bob and not
        // the old one for Alice.
        QTRY_COMPARE(cards->count(), 1);
        cards->answer(rig.cardID(), u"deny"_s);
        rig.chat.waitForIdle();
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"78"_s).isEmpty());

        // Alice again: the standing answer holds.
        QSignalSpy asked(cards, &QAbstractItemModel::rowsInserted);
        rig.chat.server.enqueue(rig.chat.answer(
            {}, {{u"s3"_s, u"network_send_message"_s, sendCall(kAlice, u"Step two done"_s).toUtf8()}}));
        rig.chat.server.enqueue(rig.chat.answer({u"Told her."_s}));
        rig.chat.type(u"Send the network peer Alice the next progress report"_s);
        rig.chat.waitForIdle();
        // The spy counts inserted rows, so it would also catch a card that appeared and went
        // again, which a final count of cards would miss.
        QCOMPARE(asked.size(), 0);
        QCOMPARE(rig.telegram.textsIn(u"77"_s).last(), u"Step two done"_s);
    }

    // A peer's reply is queued for network_receive_messages; it runs no
    // turn and gets no answer.
    void aPeersReplyIsQueuedForTheAgent()
    {
        NetworkRig rig;
        // Taken before the peers write, so that the comparison at the end shows their replies
        // caused no model request.
        const int modelCalls = rig.chat.server.requestCount();
        rig.telegram.say(77, u"Got it, thanks!"_s, u"Alice"_s);
        rig.telegram.say(78, u"bob here"_s, u"Bob"_s);
        QTRY_COMPARE(rig.bridge->pendingMessages().size(), 2);
        // The reply is stored twice: in the peer's inbox as a record, and in the bridge's queue
        // until the agent takes it.
        QCOMPARE(rig.network->peer(kAlice)->inboxMessages().size(), 1);

        // Naming a peer takes only that peer's messages out of the queue. Two were waiting, so
        // after this call bob's is the one left.
        const QString alices = rig.run(u"network_receive_messages"_s,
                                       {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}})
                                   .data.textValue();
        QVERIFY2(alices.startsWith(u"Unread Messages (1):\n\n["_s), qPrintable(alices));
        QVERIFY(alices.contains(u"Z] From: Alice\nGot it, thanks!\n\n"_s));
        QCOMPARE(rig.bridge->pendingMessages().size(), 1);
        // An id that does not parse acts as no filter here rather than as an error, so bob's
        // message comes out. It carries his configured name, bob, not the Bob that Telegram
        // reported.
        QVERIFY(rig.run(u"network_receive_messages"_s, {{u"peer_id"_s, u"not a uuid"_s}})
                    .data.textValue()
                    .contains(u"From: bob\nbob here"_s));
        QCOMPARE(rig.run(u"network_receive_messages"_s, {}).data.textValue(),
                 u"No unread messages from network peers."_s);
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"77"_s).isEmpty());
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"78"_s).isEmpty());
        QCOMPARE(rig.chat.server.requestCount(), modelCalls);

        const QString list = rig.run(u"network_list_peers"_s, {}).data.textValue();
        QVERIFY2(list.startsWith(u"Network Peers (2):\n\n- **Alice** [Connected]\n"_s), qPrintable(list));
        // Still 1 received although the queue is empty: the count comes from the inbox record,
        // which taking messages does not shrink.
        QVERIFY(list.contains(u"  Permissions: send_messages, send_files\n  Messages: 1 received, 0 sent\n"_s));
        QVERIFY(list.contains(u"  Role: Collaborator — Works alongside the agent, two-way communication\n"_s));

        // The gateway stops: the peers follow their adapter.
        rig.gateway.stop();
        // The change of status is polled for, since it need not have reached the peer when stop
        // returns. Only then is the send certain to meet a disconnected peer.
        QTRY_VERIFY(rig.network->peer(kAlice)->status().kind != PeerConnectionStatus::Kind::connected);
        const AgentToolOutput refused =
            rig.run(u"network_send_message"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}, {u"message"_s, u"hi"_s}});
        QCOMPARE(refused.error->message, u"Network peer 'Alice' is not connected."_s);
    }

    // Nobody in front of the window answers a platform turn's card: the
    // send is refused and nothing reaches the peer.
    void aSendFromAPlatformTurnIsRefused()
    {
        NetworkRig rig;
        rig.chat.server.enqueue(rig.chat.answer(
            {}, {{u"p1"_s, u"network_send_message"_s, sendCall(kAlice, u"From a platform turn"_s).toUtf8()}}));
        rig.chat.server.enqueue(rig.chat.answer({u"Not sent"_s}));
        // 42 is on the allowed list, so this message starts a turn, unlike one from a peer's chat.
        // The model's first answer then tries the send.
        rig.telegram.say(42, u"Message Alice on the network for me"_s);
        // Polls the text last shown in the chat, with a long limit because a whole turn with two
        // model requests has to pass first.
        QTRY_COMPARE_WITH_TIMEOUT(rig.telegram.lastShown(u"42"_s), u"Not sent"_s, 20000);
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"77"_s).isEmpty());
        QCOMPARE(rig.chat.vm->toolApprovals()->count(), 0);
        // A refused send leaves no trace in the peer's record either, so the outbox lists only
        // what went out.
        QVERIFY(rig.network->peer(kAlice)->outboxMessages().isEmpty());
    }

    // The error column holds the beginning of the message, so most rows can stay short. The read
    // column says whether the guest was asked: a path refused by the rules must never reach it,
    // while a missing or empty file is known only after reading.
    void sendingAFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");   // empty: sent
        QTest::addColumn<bool>("read");
        QTest::newRow("outside the workspace") << u"/root/.provider-key"_s
                                               << u"Permission denied: only files in the workspace folders can be "
                                                  u"sent, not hidden ones or others: /root/.provider-key"_s
                                               << false;
        QTest::newRow("a hidden file inside") << u"/root/Workspace/.env"_s << u"Permission denied"_s << false;
        // The text begins with an allowed folder, but resolved it is /root/.ssh/id. Comparing the
        // raw prefix would let it through.
        QTest::newRow("climbing out") << u"/root/Workspace/../.ssh/id"_s << u"Permission denied"_s << false;
        // The folder itself is not a file inside it, so an exact match with the root is refused as
        // well.
        QTest::newRow("the root itself") << u"/root/Workspace"_s << u"Permission denied"_s << false;
        QTest::newRow("missing") << u"/root/Workspace/none.md"_s << u"File not found or empty: /root/Workspace/none.md"_s
                                 << true;
        // The table returns an empty string here and throws for the row above, yet both give the
        // same message.
        QTest::newRow("empty") << u"/root/Workspace/empty.md"_s << u"File not found or empty: /root/Workspace/empty.md"_s
                               << true;
        // The quote in the name has to pass unchanged both to the guest read and into the message.
        QTest::newRow("a shared folder") << u"/mnt/workspace/Shared/it's.md"_s << QString() << true;
        QTest::newRow("in the workspace") << u"/root/Workspace/report.md"_s << QString() << true;
    }
    void sendingAFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(bool, read);
        NetworkRig rig;
        rig.files->files.insert(u"/root/Workspace/report.md"_s, u"# Report\nAll good."_s);
        rig.files->files.insert(u"/root/Workspace/empty.md"_s, QString());
        rig.files->files.insert(u"/mnt/workspace/Shared/it's.md"_s, u"quoted"_s);
        const AgentToolOutput output =
            rig.run(u"network_send_file"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}, {u"file_path"_s, path}});
        // Checked before the outcome, so a refusal that had read the file first would fail here
        // even with the right message.
        QCOMPARE(rig.files->reads.size(), read ? 1 : 0);
        if (!error.isEmpty()) {
            QVERIFY2(output.error && output.error->message.startsWith(error), qPrintable(output.data.textValue()));
            QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"77"_s).isEmpty());
            return;
        }
        QVERIFY(output.success);
        // Takes what follows the last slash, so /root/Workspace/report.md is announced as
        // report.md and the peer does not see the folder.
        const QString name = path.mid(path.lastIndexOf(u'/') + 1);
        QVERIFY(output.data.textValue().startsWith(u"File '"_s + name + u"' sent to Alice (platform message ID: "_s));
        // Compares the whole list, which also shows that the file went out as a single message: a
        // heading line and the content inside a fence.
        QCOMPARE(rig.telegram.textsIn(u"77"_s),
                 QStringList{u"File: "_s + name + u"\n```\n"_s + rig.files->files.value(path) + u"\n```"_s});
    }

    // With the guest down nothing is sent; a long file is cut inside its
    // fence, which stays closed.
    void aFileThatCannotBeReadOrIsTooLong()
    {
        NetworkRig rig(40);
        // The content has a fence of three backticks of its own, so the outer fence needs four or
        // the inner one would close it early. The long tail makes sure the limit is exceeded.
        rig.files->files.insert(u"/root/Workspace/long.md"_s, u"```cpp\nint main() {}\n```\n"_s + QString(200, u'x'));
        rig.files->failure = LinuxBridgeError::Code::vmNotReady;
        const AgentToolOutput down = rig.run(u"network_send_file"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)},
                                                                      {u"file_path"_s, u"/root/Workspace/long.md"_s}});
        QVERIFY2(down.error->message.startsWith(u"Could not read /root/Workspace/long.md: "_s),
                 qPrintable(down.error->message));
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s, u"77"_s).isEmpty());

        // The same file and rig are used again, so the only difference from the refused attempt is
        // that the guest now answers.
        rig.files->failure.reset();
        QVERIFY(rig.run(u"network_send_file"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)},
                                                 {u"file_path"_s, u"/root/Workspace/long.md"_s}})
                    .success);
        // As the network sent it (the adapter then writes it in Telegram's
        // Markdown).
        QCOMPARE(rig.telegram.textsIn(u"77"_s).size(), 1);
        const QString sent = rig.network->peer(kAlice)->outboxMessages().last().text;
        QCOMPARE(sent.size(), 40);
        QVERIFY2(sent.startsWith(u"File: long.md\n````\n```cpp"_s), qPrintable(sent));
        QVERIFY2(sent.endsWith(u"\n````"_s), qPrintable(sent));

        // A text message is cut to the peer's own limit, no marker added.
        rig.run(u"network_send_message"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}, {u"message"_s, QString(45, u'a')}});
        // 45 characters go in and exactly 40 arrive.
        QCOMPARE(rig.telegram.textsIn(u"77"_s).last(), QString(40, u'a'));
    }

    // Each row is refused with an exact message and nothing is sent.
    void theToolsCheckTheirArguments_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QJsonObject>("arguments");
        QTest::addColumn<QString>("message");
        const QString alice = kAlice.toString(QUuid::WithoutBraces);
        // A number where a string belongs is treated like a missing id and is not converted.
        QTest::newRow("peer id a number") << u"network_send_message"_s << QJsonObject{{u"peer_id"_s, 5}, {u"message"_s, u"x"_s}}
                                          << u"Missing or invalid 'peer_id' parameter."_s;
        QTest::newRow("blank message") << u"network_send_message"_s
                                       << QJsonObject{{u"peer_id"_s, alice}, {u"message"_s, u" \n\t"_s}}
                                       << u"Missing or empty 'message' parameter."_s;
        // The id is well formed but belongs to nobody: 66666666 becomes 55555555 and the rest
        // stays. It goes in with lower-case letters and is shown in upper case.
        QTest::newRow("unknown peer") << u"network_send_message"_s
                                      << QJsonObject{{u"peer_id"_s, kBob.toString(QUuid::WithoutBraces).toLower().replace(u'6', u'5')},
                                                     {u"message"_s, u"x"_s}}
                                      << u"Network peer '55555555-7777-4888-9999-AAAAAAAAAAAA' not found. Use "
                                         u"network_list_peers to see available peers."_s;
        // The guest's table is empty in this test, so reading first would report a missing file.
        // Getting the permission error shows that the peer's rights are checked before the file is
        // touched.
        QTest::newRow("bob takes no files") << u"network_send_file"_s
                                            << QJsonObject{{u"peer_id"_s, kBob.toString(QUuid::WithoutBraces)},
                                                           {u"file_path"_s, u"/root/Workspace/report.md"_s}}
                                            << u"Permission denied: Not allowed to send files to 'bob'"_s;
        QTest::newRow("status not a string") << u"network_set_status"_s
                                             << QJsonObject{{u"peer_id"_s, alice}, {u"status"_s, 1}}
                                             << u"Missing 'status' parameter."_s;
        // The provider is called directly with a name it does not handle, so it has to report the
        // unknown tool itself.
        QTest::newRow("unknown tool") << u"network_send"_s << QJsonObject() << u"Unknown tool: network_send"_s;
    }
    void theToolsCheckTheirArguments()
    {
        QFETCH(QString, tool);
        QFETCH(QJsonObject, arguments);
        QFETCH(QString, message);
        NetworkRig rig;
        const AgentToolOutput output = rig.run(tool, arguments);
        QVERIFY(!output.success);
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QCOMPARE(output.error->message, message);
        QVERIFY(rig.telegram.callsOf(u"sendMessage"_s).isEmpty());
    }

    void statusTextAndTheRecords()
    {
        NetworkRig rig;
        QCOMPARE(rig.run(u"network_set_status"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}, {u"status"_s, u"Busy"_s}})
                     .data.textValue(),
                 u"Status updated for Alice: Busy"_s);
        QVERIFY(rig.run(u"network_list_peers"_s, {}).data.textValue().contains(u"  Agent status: Busy\n"_s));
        // An empty status is valid, unlike an empty message: it clears the text, and the line then
        // disappears from the list instead of showing blank.
        rig.run(u"network_set_status"_s, {{u"peer_id"_s, kAlice.toString(QUuid::WithoutBraces)}, {u"status"_s, u""_s}});
        QVERIFY(!rig.run(u"network_list_peers"_s, {}).data.textValue().contains(u"Agent status"_s));

        // The newest hundred sent messages, the newest fifty queued ones.
        AgentNetworkPeer* alice = rig.network->peer(kAlice);
        // Numbers 0 to 100 are 101 messages, one more than the record keeps. The oldest, 0, is
        // dropped and 1 becomes the first.
        for (int i = 0; i < 101; ++i)
            alice->recordOutgoing(NetworkMessage{QUuid::createUuid(), NetworkMessage::Direction::outgoing, kAlice,
                                                 QString::number(i), {}, {}, QDateTime::currentDateTimeUtc(), {}});
        QCOMPARE(alice->outboxMessages().size(), 100);
        QCOMPARE(alice->outboxMessages().first().text, u"1"_s);
        // Even numbers come from Alice and odd ones from bob, 0 to 50. The limit of fifty is
        // shared by all peers, so the 51st message pushes out 0, which was Alice's.
        for (int i = 0; i < 51; ++i)
            rig.bridge->enqueue(NetworkMessage{QUuid::createUuid(), NetworkMessage::Direction::incoming,
                                               i % 2 ? kBob : kAlice, QString::number(i), {}, {},
                                               QDateTime::currentDateTimeUtc(), {}});
        QCOMPARE(rig.bridge->pendingMessages().first().text, u"1"_s);
        // Bob's are the odd numbers 1 to 49, 25 in all. Taking them leaves Alice's even numbers 2
        // to 50, also 25 and still in order, so 2 now comes first.
        const QList<NetworkMessage> bobs = rig.bridge->takeMessages(kBob);
        QCOMPARE(bobs.size(), 25);
        QCOMPARE(rig.bridge->pendingMessages().size(), 25);
        QCOMPARE(rig.bridge->pendingMessages().first().text, u"2"_s);

        // The JSON form leaves absent fields out and refuses other directions.
        const NetworkMessage plain = bobs.first();
        const QJsonObject json = plain.toJson();
        QVERIFY(!json.contains(u"filePath"_s) && !json.contains(u"platformMessageID"_s));
        QCOMPARE(NetworkMessage::fromJson(json).text, plain.text);
        QJsonObject sideways = json;
        sideways.insert(u"direction"_s, u"sideways"_s);
        // An unknown direction makes decoding throw, so it cannot slip in as one of the known
        // ones.
        QVERIFY_THROWS_EXCEPTION(std::exception, NetworkMessage::fromJson(sideways));
    }
};

TOVIMBLE_TEST(ChatAgentNetworkTest)
#include "ChatAgentNetworkTest.moc"
