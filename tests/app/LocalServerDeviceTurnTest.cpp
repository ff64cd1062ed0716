#include "app/LocalServerChatBridge.h"
#include "core/UuidText.h"
#include "localserver/DevicePairingManager.h"
#include "localserver/LocalServer.h"
#include "settings/KeychainHelper.h"

#include "../chat/ChatTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QSslConfiguration>
#include <QWebSocket>

using namespace Qt::StringLiterals;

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
        const QUuid windowID = chat.vm->activeConversation()->id;
        const QStringList windowShown = chat.shownMessages();
        chat.vm->setInputText(u"half-typed draft"_s);

        Conversation onPhone = Conversation::make();
        onPhone.title = u"On the phone"_s;
        onPhone.appendMessage(AssistantMessage::make(MessageRole::user, u"Earlier"_s));
        onPhone.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Earlier reply"_s));
        chat.store.save(onPhone);

        DevicePairingManager pairing;
        LocalServerChatBridge bridge(*chat.vm);
        LocalServer server(chat.settings.store, KeychainHelper::shared());
        server.setConversationStore(&chat.store);
        server.setChat(&bridge, chat.vm.get());
        server.setPairingManager(&pairing);
        server.start(0);
        const QString token = pairing.pair(u"Phone"_s).pairingToken;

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
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.last().toObject().value(u"text"_s).toString(), u"Phone answer"_s);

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
        const qsizetype detailsBefore = ofType(u"conversationDetail"_s).size();
        select(onPhone.id);
        QTRY_COMPARE_WITH_TIMEOUT(ofType(u"conversationDetail"_s).size(), detailsBefore + 1, 20000);
        QCOMPARE(ofType(u"conversationDetail"_s).last().value(u"id"_s).toString(), uuidText(onPhone.id));
        QCOMPARE(chat.vm->activeConversation()->id, windowID);
        QCOMPARE(chat.vm->inputText(), u"half-typed draft"_s);
        // With nothing typed, the window follows the device's choice.
        chat.vm->setInputText(QString());
        select(onPhone.id);
        QTRY_COMPARE_WITH_TIMEOUT(chat.vm->activeConversation()->id, onPhone.id, 20000);
        device.close();
        server.stop();
    }
};

TOVIMBLE_TEST(LocalServerDeviceTurnTest)
#include "LocalServerDeviceTurnTest.moc"
