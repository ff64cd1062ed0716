#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "MainWindowDriver.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QQuickItem>
#include <QTest>

using namespace Qt::StringLiterals;

// The main window worked with the keyboard alone: Tab and Shift+Tab walk
// every control with a ring round the focused one, a focused control acts
// on Space or Return, and the shortcuts reach their actions.
class MainWindowKeyboardTest : public QObject {
    Q_OBJECT

private:
    static Conversation stored(const QString& title, const QString& reply)
    {
        Conversation conversation;
        conversation.id = QUuid::createUuid();
        conversation.title = title;
        conversation.createdAt = QDateTime::currentDateTimeUtc().addSecs(-600);
        conversation.updatedAt = conversation.createdAt;
        conversation.messages = {AssistantMessage::make(MessageRole::user, u"About "_s + title),
                                 AssistantMessage::make(MessageRole::assistant, reply)};
        return conversation;
    }

    // Shown round the focused item: a focus ring of ours, a field's ring
    // border, or the ring of the list's current row.
    static bool ringShown(QQuickItem* item)
    {
        QList<QQuickItem*> rings;
        MainWindowDriver::collect(item, u"focusRing"_s, rings);
        MainWindowDriver::collect(item, u"rowFocusRing"_s, rings);
        if (std::any_of(rings.cbegin(), rings.cend(), [](QQuickItem* ring) { return ring->isVisible(); }))
            return true;
        const auto* background = item->property("background").value<QQuickItem*>();
        const QObject* border = background ? background->property("border").value<QObject*>() : nullptr;
        return border && border->property("width").toReal() >= 2;
    }

    // The conversation list is one stop: its current row holds the focus.
    static QString focusedName(const MainWindowDriver& window)
    {
        for (QQuickItem* item = window.focused(); item; item = item->parentItem()) {
            if (item->objectName() == u"conversationList"_s)
                return item->objectName();
        }
        return window.focused() ? window.focused()->objectName() : QString();
    }

    // Tabs (or back-tabs) from the composer round to it; the names of the
    // items reached in order. Each must show its ring.
    static QStringList walk(const MainWindowDriver& window, Qt::KeyboardModifiers modifiers)
    {
        QStringList reached;
        for (int step = 0; step < 80; ++step) {
            QTest::keyClick(window.window, Qt::Key_Tab, modifiers);
            const QString name = focusedName(window);
            if (name == u"messageField"_s)
                return reached;
            if (!ringShown(window.focused()))
                qWarning() << "no focus ring on" << window.focused();
            reached.append(ringShown(window.focused()) ? name : name + u" (no ring)"_s);
        }
        return reached;
    }

private slots:
    void tabWalksTheWindowAndAFocusedButtonActs()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupAgainst(server.baseURL());
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        coordinator.conversationStore()->save(stored(u"Bananas"_s, u"**Bananas** are `yellow`."_s));
        awaitTask(chat.reloadConversations());
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_COMPARE(focusedName(window), u"messageField"_s);

        // Tab leaves the composer without typing a tab.
        const QStringList forward = walk(window, {});
        QCOMPARE(chat.inputText(), QString());
        for (const QString& name : {u"autonomousToggle"_s, u"micButton"_s, u"newChatButton"_s, u"newChatMenuButton"_s,
                                    u"sidebarSearchField"_s, u"conversationList"_s, u"vmReadinessButton"_s,
                                    u"settingsButton"_s}) {
            QVERIFY2(forward.contains(name), qPrintable(name + u" not in "_s + forward.join(u", "_s)));
        }
        QVERIFY2(!forward.join(u' ').contains(u"no ring"_s), qPrintable(forward.join(u", "_s)));
        // Shift+Tab goes the same way back.
        QStringList backward = walk(window, Qt::ShiftModifier);
        std::reverse(backward.begin(), backward.end());
        QCOMPARE(backward, forward);

        // The list: the arrows move, Return opens the row.
        while (focusedName(window) != u"conversationList"_s)
            QTest::keyClick(window.window, Qt::Key_Tab);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_COMPARE(chat.activeTitle(), u"Bananas"_s);
        // With the conversation open every stop still shows its ring.
        window.shown(u"messageField"_s)->forceActiveFocus();
        const QStringList inChat = walk(window, {});
        QVERIFY2(!inChat.join(u' ').contains(u"no ring"_s), qPrintable(inChat.join(u", "_s)));

        // A focused button acts on Space: the settings open.
        while (focusedName(window) != u"settingsButton"_s)
            QTest::keyClick(window.window, Qt::Key_Tab);
        QTest::keyClick(window.window, Qt::Key_Space);
        QTRY_VERIFY(window.shown(u"settingsView"_s));
        // Inside the settings, Tab reaches "Done".
        QStringList inSettings;
        for (int step = 0; step < 60 && focusedName(window) != u"doneButton"_s; ++step) {
            QTest::keyClick(window.window, Qt::Key_Tab);
            inSettings.append(focusedName(window));
        }
        QVERIFY2(focusedName(window) == u"doneButton"_s, qPrintable(inSettings.join(u", "_s)));
        QTest::keyClick(window.window, Qt::Key_Space);
        QTRY_VERIFY(!window.shown(u"settingsView"_s));
    }

    void shortcutsReachNewChatSearchAndSettings()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupAgainst(server.baseURL());
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const Conversation bananas = stored(u"Bananas"_s, u"# Fruit\n\n**Bananas** are `yellow`, see [this](https://x.example)."_s);
        coordinator.conversationStore()->save(bananas);
        coordinator.conversationStore()->save(stored(u"Apples"_s, u"Apples are red."_s));
        awaitTask(chat.reloadConversations());
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        QTRY_COMPARE(focusedName(window), u"messageField"_s);

        // Ctrl+F: the sidebar's search, whose hits open their conversation.
        QTest::keyClick(window.window, Qt::Key_F, Qt::ControlModifier);
        QCOMPARE(focusedName(window), u"sidebarSearchField"_s);
        keyClicks(window.window, u"yellow"_s);
        QCOMPARE(chat.searchQuery(), u"yellow"_s);
        // The search ends when the index has answered, however busy the machine.
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isSearching() && !chat.searchResults().isEmpty(), 60000);
        QTRY_VERIFY(window.shown(u"searchHit"_s));
        QVERIFY(!window.shown(u"conversationList"_s));
        // The snippet reads as the chat shows the reply, without its Markdown.
        QCOMPARE(window.shown(u"hitSnippet"_s)->property("text").toString(), u"Fruit Bananas are yellow, see this."_s);
        // The conversation's title line opens it too.
        QVERIFY(window.click(u"searchResultTitle"_s));
        QTRY_COMPARE(chat.activeConversationID(), uuidText(bananas.id));
        // Escape in the field clears the search; the list is back.
        window.shown(u"sidebarSearchField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_COMPARE(chat.searchQuery(), QString());
        QTRY_VERIFY(window.shown(u"conversationList"_s));

        // Ctrl+N: a new chat, with the person in its composer.
        window.shown(u"sidebarSearchField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(chat.activeConversationID() != uuidText(bananas.id));
        QCOMPARE(chat.activeTitle(), QString::fromLatin1(Conversation::newTitle));
        QTRY_COMPARE(focusedName(window), u"messageField"_s);

        // Ctrl+,: the settings, with the person in their search.
        QTest::keyClick(window.window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(window.shown(u"settingsView"_s));
        QTRY_COMPARE(focusedName(window), u"searchField"_s);
        keyClicks(window.window, u"theme"_s);
        QCOMPARE(window.shown(u"searchField"_s)->property("text").toString(), u"theme"_s);
    }
};

TOVIMBLE_TEST(MainWindowKeyboardTest)
#include "MainWindowKeyboardTest.moc"
