/*
 * Tests turns that a paired phone starts in the real chat through the local server, next to the
 * window's own turns, a chat platform's turns and "/auto" runs. The phone sends and receives JSON
 * messages over a TLS WebSocket, and a fake HTTP server plays the model with replies queued in
 * advance. A reply held back partway keeps its turn running, so a case can act in the middle of it
 * and release it later. Results are read from the phone's messages, the window's view model and
 * the conversations on disk. Phone, server and chat share one process, so a wait has to keep the
 * event loop running.
 */
#include "agent/runner/PhasedTaskRunner.h"
#include "app/LocalServerChatBridge.h"
#include "automation/BackgroundTaskEngine.h"
#include "core/UuidText.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "platform/speech/SpeechRecognizer.h"
#include "settings/KeychainHelper.h"

#include "../chat/ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QScopeGuard>
#include <QSslConfiguration>
#include <QWebSocket>

using namespace Qt::StringLiterals;

namespace {

// Records silence and hears "dictated".
class SilentRecognizer : public SpeechRecognizer {
public:
    QCoro::Task<void> loadModel(QString, std::function<void(double)>) override { co_return; }
    bool supportsLanguage(const std::optional<QString>&) const override { return true; }
    void startRecording() override {}
    // As many zero samples as the sample rate, which is one second of silence.
    std::vector<qint16> stopRecording() override { return std::vector<qint16>(kSampleRate, 0); }
    QCoro::Task<QStringList> transcribe(std::vector<qint16>, std::optional<QString>) override
    {
        co_return QStringList{u"dictated"_s};
    }
};

// A paired phone on the server's WebSocket, keeping every message it gets.
class PhoneSession : public QObject {
public:
    // Returns before the connection stands, since opening a WebSocket is asynchronous. Callers
    // wait for the first conversation list before they send.
    PhoneSession(const LocalServer& server, const QString& token)
    {
        QSslConfiguration tls = m_socket.sslConfiguration();
        // The certificate is not what these cases test, so the phone connects without checking it.
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_socket.setSslConfiguration(tls);
        // Connected before the socket opens, so the server's first message is kept too. Text that
        // is no JSON object is stored as an empty object, which keeps its place in the order but
        // matches no type asked for.
        connect(&m_socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& text) { received.append(QJsonDocument::fromJson(text.toUtf8()).object()); });
        // The server was started on port 0, so the real port has to be asked for. The token from
        // the pairing tells the server which device this is.
        m_socket.open(QUrl(u"wss://127.0.0.1:%1/ws?token=%2"_s.arg(server.assignedPort()).arg(token)));
    }
    ~PhoneSession() override { m_socket.close(); }

    // The data of the messages of that type, in the order they came.
    QList<QJsonObject> ofType(const QString& type) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& message : received) {
            if (message.value(u"type"_s).toString() == type)
                found.append(message.value(u"data"_s).toObject());
        }
        return found;
    }
    void send(const QString& type, const QJsonObject& data)
    {
        // The same shape as the server's own messages: a type, and an object with the data.
        const QJsonObject envelope{{u"type"_s, type}, {u"data"_s, data}};
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
    }
    void select(const QUuid& conversationID) { send(u"selectConversation"_s, {{u"conversationID"_s, uuidText(conversationID)}}); }
    // The agent's state as the last status said it.
    bool seesWorkUnderWay() const
    {
        // Before a first status has come this is false, just as after a finished turn. A case that
        // waits for the end of some work therefore waits for true first.
        const QList<QJsonObject> statuses = ofType(u"agentStatus"_s);
        return !statuses.isEmpty() && statuses.last().value(u"isProcessing"_s).toBool();
    }

    QList<QJsonObject> received;

private:
    QWebSocket m_socket;
};

// The real chat and the local server, wired as the app wires them.
struct DeviceRig {
    // Members are built from top to bottom and go in reverse. The data folder is in place before
    // the chat is built, and the server and the bridge go before the chat they refer to.
    TestDataFolder data;
    ChatFixture chat{ModelProvider::openAI};
    DevicePairingManager pairing;
    LocalServerChatBridge bridge{*chat.vm};
    LocalServer server{chat.settings.store, KeychainHelper::shared()};

    DeviceRig()
    {
        // The store, the chat and the pairings are set before the start, so the first phone to
        // connect finds them all. Port 0 lets the system choose a free port, which keeps test runs
        // from colliding.
        server.setConversationStore(&chat.store);
        server.setChat(&bridge, chat.vm.get());
        server.setPairingManager(&pairing);
        LocalServerChatBridge::bindLiveUpdates(*chat.vm, server);
        server.start(0);
    }
    // A reply held back for a check that failed comes, and the turns end
    // before the rig goes.
    ~DeviceRig()
    {
        // The release has to come before the wait: a turn whose reply is still held back cannot
        // end, and the wait would use up its 20 seconds.
        chat.server.releaseHeld();
        (void)QTest::qWaitFor([this] { return !chat.vm->hasTurnInFlight(); }, 20000);
        server.stop();
    }

    // A stored conversation of one exchange.
    Conversation store(const QString& title)
    {
        // The returned copy is not touched by later turns, so cases use it as the state before.
        // The title "Open" gives the lines "user: Open question" and "assistant: Open answer".
        Conversation conversation = Conversation::make();
        conversation.title = title;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, title + u" question"_s));
        conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, title + u" answer"_s));
        chat.store.save(conversation);
        return conversation;
    }
    // The "/auto" runner on the chat's service, its phases in the chat's
    // conversations, as the app wires it.
    std::shared_ptr<PhasedTaskRunner> attachTaskRunner(BackgroundTaskEngine& engine)
    {
        auto runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        // The hooks hold a plain pointer to the view model, which belongs to the rig. They may run
        // only while the rig exists.
        ChatViewModel* vm = chat.vm.get();
        runner->setConversationHooks(
            [vm] { return vm->makeAutoRunConversation(); },
            [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); },
            [vm](TurnClaims::Claim claim, Conversation conversation) {
                return vm->keepAutoRunQuestion(std::move(claim), std::move(conversation));
            });
        chat.vm->setTaskRunner(runner);
        return runner;
    }
    // The phone says "From the phone" into the conversation, and its reply,
    // "Slow phone answer", is held back after "Slow ".
    void askWithReplyHeld(PhoneSession& phone, const QUuid& conversationID)
    {
        // The reply is queued before the message goes out, so it is there when the model is asked.
        // Held from part 2, it lets "Slow " through and keeps "phone " and "answer" back. Once one
        // reply counts as held, the turn is surely under way.
        FakeHttpServer::Response held = chat.answer({u"Slow "_s, u"phone "_s, u"answer"_s});
        held.holdFromPart = 2;
        chat.server.enqueue(held);
        phone.send(u"sendMessage"_s, {{u"conversationID"_s, uuidText(conversationID)}, {u"text"_s, u"From the phone"_s}});
        waitUntil([this] { return chat.server.heldCount() == 1; }, "the phone's reply held back");
    }
    // A phone paired now, once it has the list (the caller checks that it has).
    std::unique_ptr<PhoneSession> connectPhone()
    {
        // Each call pairs a new device with a token of its own. Qt's check macros leave the
        // function with a plain return, which does not compile in one that returns a value, so the
        // result of the wait is dropped here and the caller looks at the list.
        auto phone = std::make_unique<PhoneSession>(server, pairing.pair(u"Phone"_s).pairingToken);
        (void)QTest::qWaitFor([&] { return !phone->ofType(u"conversationList"_s).isEmpty(); }, 20000);
        return phone;
    }
};

} // namespace

// A paired device's message, sent over the server's WebSocket into the real
// chat, runs as a turn beside the window.
class LocalServerDeviceTurnTest : public QObject {
    Q_OBJECT

private slots:
    // The conversation open in the window and what the person is typing
    // stay as they are; the device gets the conversation it wrote to, and
    // the one it asks for.
    void aDeviceTurnLeavesTheWindowAlone()
    {
        TestDataFolder data;
        ChatFixture chat(ModelProvider::openAI);
        chat.server.enqueue(chat.answer({u"Window answer"_s}));
        chat.type(u"From the window"_s);
        chat.waitForIdle();
        // The id, the messages and the draft taken here are what the window has to show unchanged
        // after the phone's turn.
        const QUuid windowID = chat.vm->activeConversation()->id;
        const QStringList windowShown = chat.shownMessages();
        chat.vm->setInputText(u"half-typed draft"_s);

        // Saved to the store but not opened, so the window and the phone work in two different
        // conversations.
        Conversation onPhone = Conversation::make();
        onPhone.title = u"On the phone"_s;
        onPhone.appendMessage(AssistantMessage::make(MessageRole::user, u"Earlier"_s));
        onPhone.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Earlier reply"_s));
        chat.store.save(onPhone);

        // Wired by hand much as in DeviceRig, but without bindLiveUpdates. The conversation list
        // and the details checked below reach the phone without that binding.
        DevicePairingManager pairing;
        LocalServerChatBridge bridge(*chat.vm);
        LocalServer server(chat.settings.store, KeychainHelper::shared());
        server.setConversationStore(&chat.store);
        server.setChat(&bridge, chat.vm.get());
        server.setPairingManager(&pairing);
        server.start(0);
        const QString token = pairing.pair(u"Phone"_s).pairingToken;

        // Declared before the socket, so it outlives the handler that appends to it.
        QList<QJsonObject> received;
        QWebSocket device;
        QSslConfiguration tls = device.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        device.setSslConfiguration(tls);
        connect(&device, &QWebSocket::textMessageReceived, this,
                [&](const QString& text) { received.append(QJsonDocument::fromJson(text.toUtf8()).object()); });
        const auto ofType = [&](const QString& type) {
            QList<QJsonObject> found;
            for (const QJsonObject& message : std::as_const(received)) {
                if (message.value(u"type"_s).toString() == type)
                    found.append(message.value(u"data"_s).toObject());
            }
            return found;
        };
        device.open(QUrl(u"wss://127.0.0.1:%1/ws?token=%2"_s.arg(server.assignedPort()).arg(token)));
        QTRY_VERIFY_WITH_TIMEOUT(!ofType(u"conversationList"_s).isEmpty(), 20000);

        chat.server.enqueue(chat.answer({u"Phone "_s, u"answer"_s}));
        const QJsonObject send{{u"type"_s, u"sendMessage"_s},
                               {u"data"_s, QJsonObject{{u"conversationID"_s, uuidText(onPhone.id)},
                                                       {u"text"_s, u"From the phone"_s}}}};
        device.sendTextMessage(QString::fromUtf8(QJsonDocument(send).toJson(QJsonDocument::Compact)));
        QTRY_VERIFY_WITH_TIMEOUT(!ofType(u"conversationDetail"_s).isEmpty(), 20000);
        const QJsonObject detail = ofType(u"conversationDetail"_s).last();
        QCOMPARE(detail.value(u"id"_s).toString(), uuidText(onPhone.id));
        const QJsonArray messages = detail.value(u"messages"_s).toArray();
        // Two stored messages plus the phone's question and its reply make four.
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.last().toObject().value(u"text"_s).toString(), u"Phone answer"_s);

        // That something did not change cannot be waited for, so the chat first finishes what is
        // pending. A late switch of the window would otherwise slip past the checks.
        chat.settle();
        QCOMPARE(chat.vm->activeConversation()->id, windowID);
        QCOMPARE(chat.vm->inputText(), u"half-typed draft"_s);
        QCOMPARE(chat.shownMessages(), windowShown);

        // The device asks for the conversation: it gets it, and the window,
        // where a draft waits, stays where it is.
        const auto select = [&device](const QUuid& id) {
            const QJsonObject envelope{{u"type"_s, u"selectConversation"_s},
                                       {u"data"_s, QJsonObject{{u"conversationID"_s, uuidText(id)}}}};
            device.sendTextMessage(QString::fromUtf8(QJsonDocument(envelope).toJson(QJsonDocument::Compact)));
        };
        // The turn above has already brought a detail, so a mere check for one would pass at once.
        // Counting shows that a new one came for this choice.
        const qsizetype detailsBefore = ofType(u"conversationDetail"_s).size();
        select(onPhone.id);
        QTRY_COMPARE_WITH_TIMEOUT(ofType(u"conversationDetail"_s).size(), detailsBefore + 1, 20000);
        QCOMPARE(ofType(u"conversationDetail"_s).last().value(u"id"_s).toString(), uuidText(onPhone.id));
        QCOMPARE(chat.vm->activeConversation()->id, windowID);
        QCOMPARE(chat.vm->inputText(), u"half-typed draft"_s);
        // With nothing typed, the window follows the device's choice.
        chat.vm->setInputText(QString());
        // The same request as before, with the composer now empty. So it was the draft alone that
        // kept the window in place.
        select(onPhone.id);
        QTRY_COMPARE_WITH_TIMEOUT(chat.vm->activeConversation()->id, onPhone.id, 20000);
        device.close();
        server.stop();
    }

    // A phone that chooses a conversation never takes what the person is
    // writing: a draft or a dictation stays where it was begun, whichever
    // conversation the phone names (the one the window shows, as a tap on
    // the chat the desktop shows does, or another).
    void aDeviceNeverTakesWhatThePersonIsWriting_data()
    {
        // The last column tells whether the phone names the conversation the window already shows.
        // That case has rows of its own because a choice that changes nothing on screen could
        // still reload the conversation and drop the draft or the dictation.
        QTest::addColumn<QString>("draft");
        QTest::addColumn<bool>("dictating");
        QTest::addColumn<bool>("choosesTheOpenOne");
        QTest::newRow("a draft, the open conversation") << u"half-typed draft"_s << false << true;
        QTest::newRow("a draft, another conversation") << u"half-typed draft"_s << false << false;
        // The draft is empty here, so the dictation alone has to hold the window.
        QTest::newRow("dictation, the open conversation") << QString() << true << true;
        QTest::newRow("dictation, another conversation") << QString() << true << false;
        QTest::newRow("dictation over a draft, another conversation") << u"half-typed"_s << true << false;
    }

    void aDeviceNeverTakesWhatThePersonIsWriting()
    {
        QFETCH(QString, draft);
        QFETCH(bool, dictating);
        QFETCH(bool, choosesTheOpenOne);
        DeviceRig rig;
        const Conversation open = rig.store(u"Open"_s);
        const Conversation other = rig.store(u"Other"_s);
        rig.chat.open(open.id);
        if (dictating) {
            // Set before the recording starts, so that the case needs neither a microphone nor a
            // speech model.
            rig.chat.vm->speechService().setRecognizer(std::make_shared<SilentRecognizer>());
            awaitTask(rig.chat.vm->toggleVoiceInput());
            QCOMPARE(rig.chat.vm->speechState(), u"recording"_s);
        }
        rig.chat.vm->setInputText(draft);
        rig.chat.settle();
        const QStringList shown = rig.chat.shownMessages();

        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());
        const QUuid chosen = choosesTheOpenOne ? open.id : other.id;
        phone->select(chosen);
        // The phone gets what it asked for in each row, also where the window does not follow. One
        // choice brings exactly one detail.
        QTRY_COMPARE_WITH_TIMEOUT(phone->ofType(u"conversationDetail"_s).size(), 1, 20000);
        QCOMPARE(phone->ofType(u"conversationDetail"_s).first().value(u"id"_s).toString(), uuidText(chosen));
        rig.chat.settle();
        QCOMPARE(rig.chat.vm->activeConversation()->id, open.id);
        QCOMPARE(rig.chat.vm->inputText(), draft);
        QCOMPARE(rig.chat.shownMessages(), shown);
        if (dictating) {
            QCOMPARE(rig.chat.vm->speechState(), u"recording"_s);
            // The second toggle ends the recording, and the text has to land in the conversation
            // where it was begun. It is added after a space, "half-typed" becoming "half-typed
            // dictated", while an empty composer gets "dictated" with no space before it.
            awaitTask(rig.chat.vm->toggleVoiceInput());
            QCOMPARE(rig.chat.vm->activeConversation()->id, open.id);
            QCOMPARE(rig.chat.vm->inputText(), draft.isEmpty() ? u"dictated"_s : draft + u" dictated"_s);
        }
    }

    // The person writes in the conversation where a phone's reply streams:
    // the message is refused with a word and stays in the composer, the
    // phone's reply is saved whole, and the message goes once it is.
    void aWindowMessageWaitsForADevicesTurnInItsConversation()
    {
        DeviceRig rig;
        const Conversation shared = rig.store(u"Shared"_s);
        rig.chat.open(shared.id);
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        rig.askWithReplyHeld(*phone, shared.id);
        // The window shows this conversation, so the first part of the phone's reply appears there
        // too.
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.shownMessages().last(), u"assistant: Slow "_s, 20000);

        rig.chat.type(u"From the window"_s);
        // Compared at once, without a wait: the refusal is already there when the attempt to send
        // returns.
        QCOMPARE(rig.chat.vm->errorMessage(), QString::fromUtf8(ChatViewModel::kStillRunningText));
        QCOMPARE(rig.chat.vm->inputText(), u"From the window"_s);
        // The phone's turn is running, yet this is false: it speaks of the window's own turn, and
        // the refused message started none.
        QVERIFY(!rig.chat.vm->isProcessing());

        // The held reply has already been taken by the phone's request, so this one is left for
        // the window's message further down.
        rig.chat.server.enqueue(rig.chat.answer({u"Window answer"_s}));
        rig.chat.server.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(phone->ofType(u"conversationDetail"_s).size(), 1, 20000);
        rig.chat.settle();
        const QStringList phoneTurn{u"user: Shared question"_s, u"assistant: Shared answer"_s,
                                    u"user: From the phone"_s, u"assistant: Slow phone answer"_s};
        // Read before the window sends again. Four lines and no more show that the refused message
        // did not reach the disk either.
        QCOMPARE(ChatFixture::lines(*rig.chat.onDisk(shared.id)), phoneTurn);

        // Nothing is typed again: what goes out is the text that the refusal left in the composer.
        rig.chat.vm->send();
        rig.chat.waitForIdle();
        const QStringList both = phoneTurn + QStringList{u"user: From the window"_s, u"assistant: Window answer"_s};
        QCOMPARE(ChatFixture::lines(*rig.chat.onDisk(shared.id)), both);
        QCOMPARE(rig.chat.shownMessages(), both);
        // The window's request has to contain the phone's reply. A turn built on a copy from
        // before the phone's turn would lack it, and saving that copy would lose the phone's
        // messages.
        QVERIFY(rig.chat.server.requests().last().body.contains("Slow phone answer"));
    }

    // A phone's message into the conversation of a running "/auto" run is
    // refused "busy", as into any turn's: the phone saw the run as work
    // under way, and the run's conversation ends as the run left it.
    void aPhonesMessageIntoARunningAutoRunIsRefusedBusy()
    {
        DeviceRig rig;
        // No connection was ever opened under this name, so the object is not connected and the
        // engine reaches no real bus.
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        const std::shared_ptr<PhasedTaskRunner> runner = rig.attachTaskRunner(engine);
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        // The run asks the model twice, and the replies are taken in the order they are queued:
        // first the phase's work, held back here, then the verdict on it, REVIEW_PASSED.
        FakeHttpServer::Response held = rig.chat.answer({u"Building "_s, u"the site."_s});
        held.holdFromPart = 1;
        rig.chat.server.enqueue(held);
        rig.chat.server.enqueue(rig.chat.answer({u"REVIEW_PASSED"_s}));
        rig.chat.type(u"/auto Build the site"_s);
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.heldCount(), 1, 20000);
        // With no active conversation this gives a null id, so the case fails at the disk check
        // below instead of reading an empty optional.
        const QUuid phase = runner->activeConversationID().value_or(QUuid());
        QTRY_VERIFY_WITH_TIMEOUT(rig.chat.onDisk(phase).has_value(), 20000);
        // Seeing the work begin also gives the later wait for its end a meaning, as
        // seesWorkUnderWay is false before a first status.
        QTRY_VERIFY_WITH_TIMEOUT(phone->seesWorkUnderWay(), 20000);

        phone->send(u"sendMessage"_s, {{u"conversationID"_s, uuidText(phase)}, {u"text"_s, u"From the phone"_s}});
        QTRY_VERIFY_WITH_TIMEOUT(!phone->ofType(u"error"_s).isEmpty(), 20000);
        QCOMPARE(phone->ofType(u"error"_s).last().value(u"message"_s).toString(), u"busy"_s);

        rig.chat.server.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(runner->state().kind == TaskRunnerState::Kind::completed, 20000);
        rig.chat.settle();
        QTRY_VERIFY_WITH_TIMEOUT(!phone->seesWorkUnderWay(), 20000);
        const QStringList lines = ChatFixture::lines(rig.chat.onDisk(phase).value_or(Conversation()));
        QVERIFY2(lines.contains(u"assistant: Building the site."_s), qPrintable(lines.join(u" | "_s)));
        // The last line is compared as a list of one. On an empty conversation that gives an empty
        // list and a failed comparison, where last() must not be called.
        QCOMPARE(lines.mid(lines.size() - 1), QStringList{u"assistant: REVIEW_PASSED"_s});
        QVERIFY2(!lines.join(u'\n').contains(u"From the phone"_s), qPrintable(lines.join(u" | "_s)));
        // One request for the work and one for the verdict: the refused message asked the model
        // for nothing.
        QCOMPARE(rig.chat.server.requestCount(), 2);
        for (const FakeHttpServer::Request& request : rig.chat.server.requests())
            QVERIFY(!request.body.contains("From the phone"));
    }

    // A phone's message waits for a chat platform's turn in another
    // conversation as that turn's call would: it is taken at once and
    // answered after it. Into the platform's conversation, or while the
    // window's turn runs, it is refused "busy".
    void aPhonesMessageIsRefusedOnlyByTheTurnsThatHoldIt_data()
    {
        QTest::addColumn<bool>("fromTheWindow");
        QTest::addColumn<bool>("sameConversation");
        // Whether the phone's message is accepted. The rows show that a platform's turn blocks its
        // own conversation only, while a turn of the window blocks the phone in another
        // conversation too.
        QTest::addColumn<bool>("taken");
        QTest::newRow("a platform's turn in another conversation") << false << false << true;
        QTest::newRow("a platform's turn in that conversation") << false << true << false;
        QTest::newRow("the window's turn in another conversation") << true << false << false;
    }

    void aPhonesMessageIsRefusedOnlyByTheTurnsThatHoldIt()
    {
        QFETCH(bool, fromTheWindow);
        QFETCH(bool, sameConversation);
        QFETCH(bool, taken);
        DeviceRig rig;
        const Conversation target = rig.store(u"Target"_s);
        const Conversation other = rig.store(u"Other"_s);
        // The conversation of the turn that is already running. The phone writes to the target in
        // each row.
        const QUuid running = sameConversation ? target.id : other.id;
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        FakeHttpServer::Response held = rig.chat.answer({u"Running "_s, u"answer"_s});
        held.holdFromPart = 1;
        rig.chat.server.enqueue(held);
        // Holds the platform's turn while it runs. It is awaited only after the release, since
        // waiting here for a turn whose reply is held back would never end.
        std::optional<QCoro::Task<Conversation>> platform;
        if (fromTheWindow) {
            rig.chat.open(running);
            rig.chat.type(u"From the window"_s);
        } else {
            platform.emplace(rig.chat.vm->runPlatformTurn(u"From telegram"_s, running, u"telegram"_s));
        }
        // The running turn has reached the model before the phone writes, so the outcome does not
        // depend on which of the two came first.
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.heldCount(), 1, 20000);

        // Queued in each row. Where the phone is refused it stays unused, and the request count at
        // the end remains 1.
        rig.chat.server.enqueue(rig.chat.answer({u"Phone answer"_s}));
        phone->send(u"sendMessage"_s, {{u"conversationID"_s, uuidText(target.id)}, {u"text"_s, u"From the phone"_s}});
        const QStringList before = ChatFixture::lines(target);
        if (taken) {
            // The phone's message is stored while the other turn still waits for its reply, which
            // the held count after it confirms. Accepted thus means saved at once, though the
            // answer comes later.
            QTRY_VERIFY_WITH_TIMEOUT(ChatFixture::lines(rig.chat.onDisk(target.id).value_or(Conversation())).endsWith(
                                         u"user: From the phone"_s),
                                     20000);
            QCOMPARE(rig.chat.server.heldCount(), 1);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!phone->ofType(u"error"_s).isEmpty(), 20000);
            QCOMPARE(phone->ofType(u"error"_s).last().value(u"message"_s).toString(), u"busy"_s);
        }

        rig.chat.server.releaseHeld();
        if (platform)
            awaitTask(std::move(*platform));
        if (taken)
            QTRY_COMPARE_WITH_TIMEOUT(phone->ofType(u"conversationDetail"_s).size(), 1, 20000);
        rig.chat.waitForIdle();
        // The target is read after the turns have ended. Accepted, it has gained the phone's
        // question and answer and nothing else; refused, the phone's text is nowhere in it.
        const QStringList lines = ChatFixture::lines(rig.chat.onDisk(target.id).value_or(Conversation()));
        if (taken) {
            QCOMPARE(lines, before + (QStringList{u"user: From the phone"_s, u"assistant: Phone answer"_s}));
            QVERIFY(phone->ofType(u"error"_s).isEmpty());
        } else {
            QVERIFY2(!lines.join(u'\n').contains(u"From the phone"_s), qPrintable(lines.join(u" | "_s)));
            QCOMPARE(rig.chat.server.requestCount(), 1);
        }
    }

    // A device's message is on disk before its reply comes, in a new
    // conversation and in one it already had: an app killed mid-reply
    // keeps it.
    void aDevicesMessageIsOnDiskBeforeItsReply_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("a new conversation") << false;
        QTest::newRow("an existing conversation") << true;
    }

    void aDevicesMessageIsOnDiskBeforeItsReply()
    {
        QFETCH(bool, existing);
        DeviceRig rig;
        const Conversation earlier = rig.store(u"Earlier"_s);
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        FakeHttpServer::Response held = rig.chat.answer({u"Slow "_s, u"answer"_s});
        held.holdFromPart = 1;
        rig.chat.server.enqueue(held);
        QJsonObject message{{u"text"_s, u"From the phone"_s}};
        // A message without a conversation id starts a new conversation.
        if (existing)
            message.insert(u"conversationID"_s, uuidText(earlier.id));
        phone->send(u"sendMessage"_s, message);
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.heldCount(), 1, 20000);

        // What the folder holds while the reply is held back: what a kill
        // now would leave.
        std::optional<Conversation> asked;
        // The test does not know the id of a new conversation, so it looks for the one whose last
        // message is the phone's. That the message is the last also shows that nothing of the
        // reply has been stored yet.
        for (const Conversation& stored : awaitTask(rig.chat.store.loadAllAsync())) {
            if (!stored.messages.isEmpty() && stored.messages.constLast().text == u"From the phone"_s)
                asked = rig.chat.onDisk(stored.id);
        }
        QVERIFY(asked);
        // In the existing conversation the phone's message follows two stored lines, in a new one
        // it stands alone.
        const QStringList before = existing ? ChatFixture::lines(earlier) : QStringList();
        QCOMPARE(ChatFixture::lines(*asked), before + (QStringList{u"user: From the phone"_s}));
        // Holds in both directions: a message for the earlier conversation must not land in a new
        // one, and one without an id must not land in the earlier one.
        QCOMPARE(asked->id == earlier.id, existing);

        rig.chat.server.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(phone->ofType(u"conversationDetail"_s).size(), 1, 20000);
        rig.chat.settle();
        QCOMPARE(ChatFixture::lines(*rig.chat.onDisk(asked->id)),
                 before + (QStringList{u"user: From the phone"_s, u"assistant: Slow answer"_s}));
    }

    // A normal quit while a phone's reply streams keeps what streamed of
    // it, marked as cut off, after the phone's message, as the window's own
    // turn keeps its reply; the conversation open in the window is another.
    void aQuitWhileADevicesReplyStreamsKeepsWhatStreamed()
    {
        DeviceRig rig;
        const Conversation earlier = rig.store(u"Earlier"_s);
        const Conversation open = rig.store(u"Open"_s);
        rig.chat.open(open.id);
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        rig.askWithReplyHeld(*phone, earlier.id);
        // The held count says that the model was asked, not that the first part has passed through
        // the chat. Quitting before "Slow " has arrived would leave nothing to keep.
        QVERIFY(waitUntil(
            [&] {
                const QList<QJsonObject> deltas = phone->ofType(u"streamingDelta"_s);
                return !deltas.isEmpty() && deltas.last().value(u"text"_s).toString() == u"Slow "_s;
            },
            "the phone's streamed part"));

        // The reply is still held back, so the turn cannot end normally before the save. The rig
        // releases it when the case is over.
        rig.chat.vm->saveBeforeQuit();
        rig.chat.settle();
        const QStringList kept{u"user: From the phone"_s,
                               u"assistant: Slow "_s + QString::fromUtf8(ChatViewModel::kCutOffNote)};
        QCOMPARE(ChatFixture::lines(rig.chat.onDisk(earlier.id).value_or(Conversation())),
                 ChatFixture::lines(earlier) + kept);
        // The phone's turn belongs to another conversation, so the open one has to stay on disk as
        // it was stored.
        QCOMPARE(ChatFixture::lines(rig.chat.onDisk(open.id).value_or(Conversation())), ChatFixture::lines(open));
    }

    // The same for an "/auto" run's turn: what streamed of its reply is
    // kept, marked as cut off, in the phase's conversation.
    void aQuitWhileARunsReplyStreamsKeepsWhatStreamed()
    {
        DeviceRig rig;
        BackgroundTaskEngine engine(nullptr, QDBusConnection(u"tovimble-test-no-bus"_s));
        const std::shared_ptr<PhasedTaskRunner> runner = rig.attachTaskRunner(engine);
        // Runs before the engine and the rig go, also when a check fails. The cancel comes before
        // the release, as a reply that came whole could let the run go on to its next request, for
        // which nothing is queued. The wait then lets the run wind up.
        const auto stopped = qScopeGuard([&] {
            runner->cancel();
            rig.chat.server.releaseHeld();
            (void)QTest::qWaitFor([&] { return runner->runsInFlight() == 0; }, 20000);
        });

        FakeHttpServer::Response held = rig.chat.answer({u"Slow "_s, u"run "_s, u"answer"_s});
        held.holdFromPart = 2;
        rig.chat.server.enqueue(held);
        rig.chat.type(u"/auto Build the site"_s);
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.heldCount(), 1, 20000);
        const QUuid phase = runner->activeConversationID().value_or(QUuid());
        // Saving is tried only after the window shows the first part, so there is something to cut
        // off.
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.shownMessages().last(), u"assistant: Slow "_s, 20000);

        rig.chat.vm->saveBeforeQuit();
        rig.chat.settle();
        const QStringList lines = ChatFixture::lines(rig.chat.onDisk(phase).value_or(Conversation()));
        // The size comes first because the lines at 1 and 2 are read next. They are the prompt
        // that the runner wrote for the phase and the reply as far as it came.
        QVERIFY2(lines.size() == 3, qPrintable(lines.join(u" | "_s)));
        QVERIFY(lines.at(1).startsWith(u"user: [Autonomous Task Runner — Phase 1 of 1]"_s));
        QCOMPARE(lines.at(2), u"assistant: Slow "_s + QString::fromUtf8(ChatViewModel::kCutOffNote));
    }

    // The banner that refused the person's message while a phone's reply
    // streamed goes when the phone's turn ends; its Retry, pressed while
    // the phone's turn runs, sends the person's own text once it has.
    void theRefusalsRetrySendsThePersonsTextOnceTheConversationIsFree_data()
    {
        QTest::addColumn<bool>("retry");
        QTest::newRow("Retry pressed while the phone's turn runs") << true;
        QTest::newRow("the banner left alone") << false;
    }

    void theRefusalsRetrySendsThePersonsTextOnceTheConversationIsFree()
    {
        QFETCH(bool, retry);
        DeviceRig rig;
        const Conversation shared = rig.store(u"Shared"_s);
        rig.chat.open(shared.id);
        // Declared after the rig, so the view goes before the view model it shows.
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(rig.chat.vm.get())}});
        // The chat view takes the size of the window around it, so the banner and its button are
        // laid out in 800 by 700 and can be clicked.
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(800, 700);
        const std::unique_ptr<PhoneSession> phone = rig.connectPhone();
        QVERIFY(!phone->ofType(u"conversationList"_s).isEmpty());

        FakeHttpServer::Response held = rig.chat.answer({u"Phone "_s, u"answer"_s});
        held.holdFromPart = 1;
        rig.chat.server.enqueue(held);
        // Meant for the window's message. In the row without Retry nothing asks for it.
        rig.chat.server.enqueue(rig.chat.answer({u"Window answer"_s}));
        phone->send(u"sendMessage"_s, {{u"conversationID"_s, uuidText(shared.id)}, {u"text"_s, u"From the phone"_s}});
        QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.heldCount(), 1, 20000);

        rig.chat.type(u"From the window"_s);
        QCOMPARE(rig.chat.vm->errorMessage(), QString::fromUtf8(ChatViewModel::kStillRunningText));
        QTRY_VERIFY(pane.visible("errorBanner") && pane.visible("retryButton"));
        if (retry) {
            // The press clears the banner at once but sends nothing yet. The one request counted
            // below is the phone's, still waiting for its reply.
            pane.click("retryButton");
            QTRY_VERIFY(!pane.visible("errorBanner"));
            QVERIFY(!rig.chat.vm->errorMessage());
            QVERIFY(!rig.chat.vm->isProcessing());
            QCOMPARE(rig.chat.server.requestCount(), 1);
        }

        rig.chat.server.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(phone->ofType(u"conversationDetail"_s).size(), 1, 20000);
        const QStringList phoneTurn{u"user: Shared question"_s, u"assistant: Shared answer"_s,
                                    u"user: From the phone"_s, u"assistant: Phone answer"_s};
        if (retry) {
            // No second press is needed: the end of the phone's turn lets the waiting text go, and
            // that makes the second request.
            QTRY_COMPARE_WITH_TIMEOUT(rig.chat.server.requestCount(), 2, 20000);
            rig.chat.waitForIdle();
            QCOMPARE(ChatFixture::lines(*rig.chat.onDisk(shared.id)),
                     phoneTurn + (QStringList{u"user: From the window"_s, u"assistant: Window answer"_s}));
            QVERIFY(rig.chat.vm->inputText().isEmpty());
        } else {
            // Without the press the banner still goes with the phone's turn, but the text stays in
            // the composer and the model is not asked again.
            QTRY_VERIFY_WITH_TIMEOUT(!rig.chat.vm->errorMessage(), 20000);
            QTRY_VERIFY(!pane.visible("errorBanner"));
            rig.chat.settle();
            QCOMPARE(rig.chat.vm->inputText(), u"From the window"_s);
            QCOMPARE(rig.chat.server.requestCount(), 1);
            QCOMPARE(ChatFixture::lines(*rig.chat.onDisk(shared.id)), phoneTurn);
        }
        QVERIFY(!rig.chat.vm->errorMessage());
    }

    // Every paired device gets a window reply's last words before the
    // status that ends it; one that shows the conversation then gets it
    // whole, and all the new list.
    void everyDeviceGetsTheEndOfTheWindowsReply()
    {
        DeviceRig rig;
        const Conversation counting = rig.store(u"Counting"_s);
        rig.chat.open(counting.id);
        // Two devices with a token each. One chooses the conversation, the other chooses nothing,
        // which decides who gets the whole conversation at the end.
        const std::unique_ptr<PhoneSession> showing = rig.connectPhone();
        const std::unique_ptr<PhoneSession> elsewhere = rig.connectPhone();
        QVERIFY(!showing->ofType(u"conversationList"_s).isEmpty() && !elsewhere->ofType(u"conversationList"_s).isEmpty());
        showing->select(counting.id);
        QTRY_COMPARE_WITH_TIMEOUT(showing->ofType(u"conversationDetail"_s).size(), 1, 20000);
        // The phones already have a list from connecting, so a new one shows only as a higher
        // count.
        QHash<PhoneSession*, qsizetype> listsBefore;
        for (PhoneSession* phone : {showing.get(), elsewhere.get()})
            listsBefore.insert(phone, phone->ofType(u"conversationList"_s).size());

        const QStringList numbers{u"one"_s,      u"two"_s,      u"three"_s,    u"four"_s,     u"five"_s,
                                  u"six"_s,      u"seven"_s,    u"eight"_s,    u"nine"_s,     u"ten"_s,
                                  u"eleven"_s,   u"twelve"_s,   u"thirteen"_s, u"fourteen"_s, u"fifteen"_s,
                                  u"sixteen"_s,  u"seventeen"_s, u"eighteen"_s, u"nineteen"_s, u"twenty."_s};
        QStringList deltas;
        // A space follows each word but the last, so the joined pieces read "one two" and so on up
        // to "twenty." with nothing after it.
        for (const QString& number : numbers)
            deltas.append(number == numbers.last() ? number : number + u' ');
        const QString reply = deltas.join(QString());
        rig.chat.server.enqueue(rig.chat.answer(deltas));
        rig.chat.type(u"Count to twenty"_s);
        rig.chat.waitForIdle();

        for (PhoneSession* phone : {showing.get(), elsewhere.get()}) {
            // The status that ends the turn: processing off after on.
            const auto indexOf = [phone](const QString& type, std::optional<bool> processing = std::nullopt) {
                for (qsizetype i = phone->received.size() - 1; i >= 0; --i) {
                    const QJsonObject& message = phone->received.at(i);
                    if (message.value(u"type"_s).toString() == type
                        && (!processing
                            || message.value(u"data"_s).toObject().value(u"isProcessing"_s).toBool() == *processing))
                        return i;
                }
                return qsizetype(-1);
            };
            // The latest "off" has to come after the latest "on". If no "off" has come, -1 is not
            // greater and the wait goes on, so an idle status from before the turn does not pass
            // for its end.
            QTRY_VERIFY_WITH_TIMEOUT(indexOf(u"agentStatus"_s, false) > indexOf(u"agentStatus"_s, true), 20000);
            const qsizetype lastDelta = indexOf(u"streamingDelta"_s);
            QVERIFY(lastDelta >= 0);
            // A delta carries the reply as far as it has come, not just the newest piece, so the
            // last one has to equal the whole text.
            QCOMPARE(phone->received.at(lastDelta).value(u"data"_s).toObject().value(u"text"_s).toString(), reply);
            QVERIFY(lastDelta < indexOf(u"agentStatus"_s, false));
            QTRY_VERIFY_WITH_TIMEOUT(phone->ofType(u"conversationList"_s).size() > listsBefore.value(phone), 20000);
        }
        // One detail came for the choice and a second for the end of the turn.
        QTRY_COMPARE_WITH_TIMEOUT(showing->ofType(u"conversationDetail"_s).size(), 2, 20000);
        const QJsonArray messages = showing->ofType(u"conversationDetail"_s).last().value(u"messages"_s).toArray();
        QCOMPARE(messages.last().toObject().value(u"text"_s).toString(), reply);
        // Looked at after both phones have their new list and the other has its detail, so a
        // detail sent here by mistake has had time to come.
        QCOMPARE(elsewhere->ofType(u"conversationDetail"_s).size(), 0);
    }
};

TOVIMBLE_TEST(LocalServerDeviceTurnTest)
#include "LocalServerDeviceTurnTest.moc"
