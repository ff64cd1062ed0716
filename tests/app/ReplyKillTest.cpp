#include "agent/runner/PhasedTaskRunner.h"
#include "app/AppCoordinator.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "conversation/StreamedReply.h"
#include "conversation/TurnSoFarStore.h"
#include "core/JsonFile.h"
#include "settings/TovimbleSettings.h"
#include "workspace/ConversationRemnants.h"

#include "../chat/ChatTestSupport.h"
#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <csignal>

using namespace Qt::StringLiterals;

namespace {

constexpr auto kReplyProvider = ModelProvider::deepseek;

// The reply's parts up to "QUOKKA" reach the app; the rest waits.
const QStringList kReplyParts = {u"Otters hold hands "_s, u"while they sleep, "_s, u"so they stay together: QUOKKA."_s,
                                 u" And the rest never comes."_s};
const QString kStreamedPart = u"Otters hold hands while they sleep, so they stay together: QUOKKA."_s;

// The chat's streamed turn is answered with the reply, held after its third
// part; any other call is refused.
void serveHeldReply(FakeHttpServer& server)
{
    server.setHandler([](const FakeHttpServer::Request& request) {
        if (!request.json().value(u"stream"_s).toBool()) {
            return FakeHttpServer::Response::json(
                400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"only the chat's turn"_s},
                                                          {u"type"_s, u"invalid_request_error"_s}}}});
        }
        FakeHttpServer::Response reply = ProviderFixtures::answer(kReplyProvider, true, kReplyParts);
        for (int i = 0; i < reply.parts.size(); ++i) {
            if (reply.parts.at(i).contains("never comes")) {
                reply.holdFromPart = i;
                break;
            }
        }
        return reply;
    });
}

// A model that hears every call and never answers.
FakeHttpServer::Response silence()
{
    FakeHttpServer::Response never;
    never.silent = true;
    return never;
}

void writeSettings(const TestDataFolder& data, const FakeHttpServer& server)
{
    TovimbleSettings settings;
    ProviderFixtures::useFakeProvider(settings, kReplyProvider, server.baseURL(), true);
    QDir().mkpath(data.appRoot() + u"/v2"_s);
    QVERIFY(writeJsonFile(data.appRoot() + u"/v2/settings.json"_s, settings.toJson()));
}

// The files under the data folder that hold `text`.
QStringList filesHolding(const TestDataFolder& data, const QByteArray& text)
{
    QStringList found;
    QDirIterator files(data.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(text))
            found.append(file.fileName());
    }
    return found;
}

// The chat probe (the app's services) with `question` typed in; ended at
// the scope's end if it still runs.
class ChatProbe {
public:
    explicit ChatProbe(const QString& question)
    {
        m_app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_app.start(QStringLiteral(TOVIMBLE_CHAT_PROBE_PATH), {question});
    }
    ~ChatProbe()
    {
        if (m_app.state() != QProcess::NotRunning) {
            m_app.kill();
            m_app.waitForFinished(10000);
        }
    }
    ChatProbe(const ChatProbe&) = delete;
    ChatProbe& operator=(const ChatProbe&) = delete;

    bool started() { return m_app.waitForStarted(10000); }
    bool running() const { return m_app.state() == QProcess::Running; }
    // SIGKILL, as a crash does: nothing of the app's own end runs.
    bool killHard()
    {
        ::kill(pid_t(m_app.processId()), SIGKILL);
        return m_app.waitForFinished(20000) && m_app.exitStatus() == QProcess::CrashExit;
    }

private:
    QProcess m_app;
};

// The one chat the folder opened again lists, opened as a person opens it;
// a null id when there is not exactly one.
QUuid openTheOnlyChat(ChatViewModel& chat)
{
    if (!waitUntil([&] { return chat.hasLoadedConversations(); }, "the conversation list") || chat.conversations().size() != 1)
        return QUuid();
    const QUuid id = chat.conversations().first().id;
    chat.selectConversation(id, QUuid());
    if (!waitUntil([&] { return chat.activeConversation() && chat.activeConversation()->id == id; }, "the chat to open"))
        return QUuid();
    return id;
}

} // namespace

// What a reply has streamed is on disk as it lands: a real app killed with
// SIGKILL mid-reply opens the chat again with the streamed part, marked as
// cut off; a deleted chat's streamed part goes with it. A request killed
// before its answer, a chat's or an "/auto" run's, is not lost.
class ReplyKillTest : public QObject {
    Q_OBJECT

private slots:
    void aReplyKilledMidStreamReopensWithWhatStreamed()
    {
        TestDataFolder data;
        FakeHttpServer server;
        serveHeldReply(server);
        writeSettings(data, server);

        ChatProbe app(u"Why do otters hold hands?"_s);
        QVERIFY(app.started());
        // The reply has streamed up to its held part, and that much is on disk.
        QVERIFY(waitUntil([&] { return server.heldCount() >= 1 || !app.running(); }, "the reply to stream", 120000));
        QVERIFY(app.running());
        QVERIFY(waitUntil([&] { return !filesHolding(data, "QUOKKA").isEmpty(); }, "the streamed part on disk"));
        QVERIFY(app.killHard());
        server.releaseHeld();

        // The folder opened again: the chat as a person finds it.
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const QUuid id = openTheOnlyChat(chat);
        QVERIFY(!id.isNull());
        const QStringList expected = {u"user: Why do otters hold hands?"_s,
                                      u"assistant: "_s + StreamedReply::withCutOffNote(kStreamedPart)};
        QCOMPARE(ChatFixture::lines(*chat.activeConversation()), expected);
        ConversationStore& store = *coordinator.conversationStore();
        QVERIFY(waitUntil([&] { return store.asyncOperationsUnderWay() == 0; }, "the store's operations"));
        QCOMPARE(ChatFixture::lines(store.load(id).value_or(Conversation())), expected);
        // Kept in the conversation, the turn's own record is gone.
        QVERIFY(filesHolding(data, "QUOKKA").contains(store.filePath(id)));
        QCOMPARE(QDir(store.turnSoFarStore()->dir()).entryList(QDir::Files | QDir::Hidden), QStringList());
    }

    // Killed before any of the reply came (the question on disk, or the
    // call at the model and nothing back), a chat opens again with the
    // person's message and the cut-off note after it, as a later turn does.
    void aChatKilledBeforeItsReplyBeganKeepsTheQuestion_data()
    {
        QTest::addColumn<bool>("atTheModel");
        QTest::newRow("the question on disk") << false;
        QTest::newRow("the call at the model") << true;
    }
    void aChatKilledBeforeItsReplyBeganKeepsTheQuestion()
    {
        QFETCH(bool, atTheModel);
        TestDataFolder data;
        FakeHttpServer server;
        server.setHandler([](const FakeHttpServer::Request&) { return silence(); });
        writeSettings(data, server);

        ChatProbe app(u"Why do quokkas smile?"_s);
        QVERIFY(app.started());
        if (atTheModel)
            QVERIFY(waitUntil([&] { return !server.requests().isEmpty() || !app.running(); }, "the call at the model", 120000));
        else
            QVERIFY(waitUntil([&] { return !filesHolding(data, "quokkas smile").isEmpty() || !app.running(); },
                              "the question on disk", 120000));
        QVERIFY(app.running());
        QVERIFY(app.killHard());

        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        QVERIFY(!openTheOnlyChat(chat).isNull());
        const QStringList expected = {u"user: Why do quokkas smile?"_s,
                                      u"system: ⚠️ The reply was cut off: the app ended before it was finished."_s};
        QCOMPARE(ChatFixture::lines(*chat.activeConversation()), expected);
    }

    // An "/auto" run killed while the model is slow to plan it is offered
    // at the next start with the person's request: Resume plans it again,
    // and its first phase's conversation shows the request; Discard lets
    // it go.
    void anAutoRunKilledWhilePlanningIsOffered_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("Resume") << true;
        QTest::newRow("Discard") << false;
    }
    void anAutoRunKilledWhilePlanningIsOffered()
    {
        QFETCH(bool, resumed);
        TestDataFolder data;
        FakeHttpServer server;
        // Silent until the restart; then the plan is refused (the run is one
        // phase) and the phase's turn waits.
        const auto restarted = std::make_shared<std::atomic<bool>>(false);
        server.setHandler([restarted](const FakeHttpServer::Request& request) {
            if (*restarted && !request.body.contains("[Autonomous Task Runner"))
                return FakeHttpServer::Response::json(
                    400, QJsonObject{{u"error"_s, QJsonObject{{u"message"_s, u"no plans here"_s},
                                                              {u"type"_s, u"invalid_request_error"_s}}}});
            return silence();
        });
        writeSettings(data, server);
        const auto plansAsked = [&server] {
            const QList<FakeHttpServer::Request> requests = server.requests();
            return std::count_if(requests.cbegin(), requests.cend(), [](const FakeHttpServer::Request& request) {
                return request.body.contains("quokkas smile") && !request.body.contains("[Autonomous Task Runner");
            });
        };
        const auto phaseAsked = [&server] {
            const QList<FakeHttpServer::Request> requests = server.requests();
            return std::any_of(requests.cbegin(), requests.cend(), [](const FakeHttpServer::Request& request) {
                return request.body.contains("[Autonomous Task Runner");
            });
        };

        {
            ChatProbe app(u"/auto Why do quokkas smile?"_s);
            QVERIFY(app.started());
            QVERIFY(waitUntil([&] { return plansAsked() >= 1 || !app.running(); }, "the planning call", 120000));
            QVERIFY(app.running());
            QVERIFY(app.killHard());
        }
        QVERIFY(!phaseAsked());
        const auto plansBefore = plansAsked();
        *restarted = true;

        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        PhasedTaskRunner& runner = *coordinator.taskRunner();
        const auto stopped = qScopeGuard([&runner] {
            runner.cancel();
            waitUntil([&runner] { return runner.runsInFlight() == 0; }, "the run's end");
        });
        QVERIFY(waitUntil([&] { return chat.hasLoadedConversations(); }, "the conversation list"));
        QVERIFY(chat.hasPendingResume());
        QCOMPARE(chat.pendingResumeOffer().value(u"originalRequest"_s).toString(), u"Why do quokkas smile?"_s);
        const QString snapshot = data.appRoot() + u"/v2/TaskRunnerSnapshot.json"_s;

        if (!resumed) {
            chat.discardPendingAutonomousRun();
            QVERIFY(!chat.hasPendingResume());
            QVERIFY(!QFileInfo::exists(snapshot));
            QVERIFY(!runner.interruptedRun());
            return;
        }
        chat.resumePendingAutonomousRun();
        QVERIFY(!chat.hasPendingResume());
        QVERIFY(waitUntil([&] { return phaseAsked(); }, "the phase's turn"));
        QVERIFY(plansAsked() > plansBefore);
        QCOMPARE(runner.originalPrompt(), u"Why do quokkas smile?"_s);
        QVERIFY(chat.activeConversation());
        const QStringList lines = ChatFixture::lines(*chat.activeConversation());
        QVERIFY2(lines.size() >= 2, qPrintable(lines.join(u" | "_s)));
        QVERIFY(lines.at(0).startsWith(u"system: Started autonomous task: Why do quokkas smile?"_s));
        QVERIFY(lines.at(1).startsWith(u"user: [Autonomous Task Runner — Phase 1 of 1]"_s));
        // The resumed run's place is on disk again.
        QVERIFY(QFileInfo::exists(snapshot));
    }

    // Deleted while its reply streams, a normal chat leaves nothing of
    // what streamed; a private one never had any of it on disk. What a turn
    // whose end never came left goes with the chat too.
    void aDeletedChatLeavesNoStreamedPart_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<bool>("streaming");
        QTest::newRow("normal, while it streams") << u"normal"_s << true;
        QTest::newRow("incognito, while it streams") << u"incognito"_s << true;
        QTest::newRow("normal, left by a turn that never ended") << u"normal"_s << false;
    }

    void aDeletedChatLeavesNoStreamedPart()
    {
        QFETCH(QString, privacy);
        QFETCH(bool, streaming);
        TestDataFolder data;
        FakeHttpServer server;
        serveHeldReply(server);
        writeSettings(data, server);
        const auto released = qScopeGuard([&server] { server.releaseHeld(); });

        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        ConversationStore& store = *coordinator.conversationStore();
        QVERIFY(waitUntil([&] { return chat.hasLoadedConversations(); }, "the conversation list"));
        QUuid id;
        if (streaming) {
            chat.newConversation(privacy);
            chat.setInputText(u"Why do otters hold hands?"_s);
            chat.send();
            QVERIFY(chat.activeConversation());
            id = chat.activeConversation()->id;
            QVERIFY(waitUntil([&] { return server.heldCount() >= 1 && chat.activeConversation()
                                        && chat.activeConversation()->messages.constLast().text.contains(u"QUOKKA"_s); },
                              "the reply to stream"));
        } else {
            Conversation asked = Conversation::make();
            asked.appendMessage(AssistantMessage::make(MessageRole::user, u"Why do otters hold hands?"_s));
            id = asked.id;
            store.saveTurnStart(asked);
            store.saveTurnSoFar(id, {asked.messages.constFirst(), AssistantMessage::make(MessageRole::assistant, kStreamedPart)});
        }
        if (privacy == u"normal"_s) {
            QVERIFY(waitUntil([&] { return !filesHolding(data, "QUOKKA").isEmpty(); }, "the streamed part on disk"));
        } else {
            QVERIFY(waitUntil([&] { return store.asyncOperationsUnderWay() == 0; }, "the store's operations"));
            QCOMPARE(filesHolding(data, "QUOKKA"), QStringList());
        }

        awaitTask(chat.deleteConversation(id));
        ConversationRemnants& remnants = *coordinator.conversationRemnants();
        QVERIFY(waitUntil([&] { return remnants.removalsUnderWay() == 0 && !chat.hasTurnInFlight()
                                    && store.asyncOperationsUnderWay() == 0; },
                          "the delete and the turn's end"));
        QCOMPARE(remnants.pendingStores(), QList<QUuid>());
        QCOMPARE(filesHolding(data, "QUOKKA"), QStringList());
    }
};

TOVIMBLE_TEST(ReplyKillTest)
#include "ReplyKillTest.moc"
