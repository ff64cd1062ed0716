/*
 * Builds a small QML view over a real AppCoordinator and checks both directions of the binding.
 * The view reads the chat's state and lists through coordinator.chatViewModel, and its two
 * functions write back by setting inputText and calling newConversation. The test invokes those
 * functions by name and then compares the view's properties with the view model's.
 */
#include "app/AppCoordinator.h"

#include "ChatTestSupport.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QQmlComponent>
#include <QQmlEngine>

using namespace Qt::StringLiterals;

// The root view reaches the chat through the coordinator and binds to its
// state and lists without any C++ of its own.
class ChatViewModelQmlTest : public QObject {
    Q_OBJECT

private slots:
    void viewsBindToTheChatThroughTheCoordinator()
    {
        TestDataFolder data;
        // Declared before the engine and the view, so it is destroyed after them and the bindings
        // never outlive the objects they read.
        AppCoordinator coordinator;
        QQmlEngine engine;
        // Lets "import Tovimble" be found among the resources built into the program.
        engine.addImportPath(u"qrc:/"_s);
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import Tovimble
            Item {
                required property AppCoordinator coordinator
                readonly property ChatViewModel chat: coordinator.chatViewModel
                property bool inSetup: chat.phase === "setup"
                property bool open: chat.hasActiveConversation
                property string title: chat.activeTitle
                property bool busy: chat.isProcessing
                property bool canSend: chat.canSend
                property int approvals: chat.toolApprovals.count
                property int rows: messageList.count
                property int listed: conversationList.count
                ListView { id: messageList; model: chat.messages; delegate: Item { required property string text } }
                ListView { id: conversationList; model: chat.conversations; delegate: Item { required property string title } }
                function type(text) { chat.inputText = text }
                function startNew() { chat.newConversation("incognito") }
            })",
                          QUrl(u"qrc:/ChatViewModelQmlTest.qml"_s));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // The view's coordinator is a required property, so it must be given at creation; setting
        // it afterwards would be too late and creation would fail.
        std::unique_ptr<QObject> view(
            component.createWithInitialProperties({{u"coordinator"_s, QVariant::fromValue(&coordinator)}}));
        QVERIFY2(view, qPrintable(component.errorString()));
        QCOMPARE(view->property("inSetup").toBool(), true);
        QCOMPARE(view->property("open").toBool(), false);
        QCOMPARE(view->property("approvals").toInt(), 0);

        QVERIFY(QMetaObject::invokeMethod(view.get(), "startNew"));
        // Nothing sets open on the view: it turns true because the binding is evaluated again when
        // the chat changes.
        QCOMPARE(view->property("open").toBool(), true);
        QCOMPARE(view->property("title").toString(), u"New Conversation"_s);
        QCOMPARE(coordinator.chatViewModel()->activePrivacy(), u"incognito"_s);
        // Untyped QML function parameters arrive as QVariant, so the argument must be wrapped as
        // one or the call finds no match.
        QVERIFY(QMetaObject::invokeMethod(view.get(), "type", Q_ARG(QVariant, u"hello"_s)));
        QCOMPARE(coordinator.chatViewModel()->inputText(), u"hello"_s);
        QCOMPARE(view->property("canSend").toBool(), false);  // no provider yet
        QCOMPARE(view->property("rows").toInt(), 0);
    }
};

TOVIMBLE_TEST(ChatViewModelQmlTest)
#include "ChatViewModelQmlTest.moc"
