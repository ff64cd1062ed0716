#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "MainWindowDriver.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QQuickItem>

#include <functional>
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
    // items reached in order. Each must show its ring, which a busy machine
    // may draw a few frames after the focus moved.
    static QStringList walk(const MainWindowDriver& window, Qt::KeyboardModifiers modifiers)
    {
        QStringList reached;
        for (int step = 0; step < 80; ++step) {
            QTest::keyClick(window.window, Qt::Key_Tab, modifiers);
            const QString name = focusedName(window);
            if (name == u"messageField"_s)
                return reached;
            const bool ring = QTest::qWaitFor([&window] { return window.focused() && ringShown(window.focused()); },
                                              kRingWaitMs);
            if (!ring)
                qWarning() << "no focus ring on" << window.focused();
            reached.append(ring ? name : name + u" (no ring)"_s);
        }
        return reached;
    }

    static constexpr int kRingWaitMs = 10000;
    static constexpr int kLoadedWaitMs = 20000;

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
        for (int step = 0; step < 80 && focusedName(window) != u"conversationList"_s; ++step)
            QTest::keyClick(window.window, Qt::Key_Tab);
        QCOMPARE(focusedName(window), u"conversationList"_s);
        QTest::keyClick(window.window, Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(chat.activeTitle(), u"Bananas"_s, kLoadedWaitMs);
        // With the conversation open every stop still shows its ring.
        window.shown(u"messageField"_s)->forceActiveFocus();
        const QStringList inChat = walk(window, {});
        QVERIFY2(!inChat.join(u' ').contains(u"no ring"_s), qPrintable(inChat.join(u", "_s)));

        // A focused button acts on Space: the settings open.
        for (int step = 0; step < 80 && focusedName(window) != u"settingsButton"_s; ++step)
            QTest::keyClick(window.window, Qt::Key_Tab);
        QCOMPARE(focusedName(window), u"settingsButton"_s);
        QTest::keyClick(window.window, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"settingsView"_s), kLoadedWaitMs);
        // Inside the settings, Tab reaches "Done".
        QStringList inSettings;
        for (int step = 0; step < 60 && focusedName(window) != u"doneButton"_s; ++step) {
            QTest::keyClick(window.window, Qt::Key_Tab);
            inSettings.append(focusedName(window));
        }
        QVERIFY2(focusedName(window) == u"doneButton"_s, qPrintable(inSettings.join(u", "_s)));
        QTest::keyClick(window.window, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!window.shown(u"settingsView"_s), kLoadedWaitMs);
    }

    // Home, End, Page Up and Page Down scroll the messages: from the
    // composer (Home and End only while it is empty: with text they move
    // the caret, Ctrl+Home and Ctrl+End still scroll) and after a click in
    // the list, on a message's words or between messages.
    void theKeysScrollTheMessageList()
    {
        TestDataFolder data;
        FakeHttpServer server;
        completeSetupAgainst(server.baseURL());
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        Conversation stored = MainWindowKeyboardTest::stored(u"Long"_s, u"Reply"_s);
        stored.messages.clear();
        for (int i = 0; i < 120; ++i)
            stored.messages.append(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                          u"Message %1\n\nwith a second paragraph"_s.arg(i)));
        coordinator.conversationStore()->save(stored);
        awaitTask(chat.reloadConversations());
        MainWindowDriver window(coordinator);
        QVERIFY(window.window);
        QVERIFY(QTest::qWaitForWindowExposed(window.window));
        chat.selectConversation(uuidText(stored.id));
        QQuickItem* list = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((list = window.shown(u"messageList"_s)), kLoadedWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(list->property("count").toInt(), 120, kLoadedWaitMs);
        QQuickItem* field = window.shown(u"messageField"_s);
        QVERIFY(field);

        // The row at the list's top or bottom edge.
        const auto rowAt = [list](bool bottom) {
            int row = -1;
            const qreal y = list->property("contentY").toReal() + (bottom ? list->height() - 16 : 16);
            QMetaObject::invokeMethod(list, "indexAt", Q_RETURN_ARG(int, row), Q_ARG(qreal, list->width() / 2),
                                      Q_ARG(qreal, y));
            return row;
        };
        const auto atNewest = [&] { return rowAt(true) == 119; };
        const auto atOldest = [&] { return rowAt(false) == 0; };
        const auto contentY = [list] { return list->property("contentY").toReal(); };
        const auto press = [&window](Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
            QTest::keyClick(window.window, key, modifiers);
        };
        QTRY_VERIFY_WITH_TIMEOUT(atNewest(), kLoadedWaitMs);

        struct Place {
            const char* name;
            std::function<void()> focus;
            bool homeAndEndScroll;
        };
        const QList<Place> places{
            {"an empty composer", [&] { field->forceActiveFocus(); }, true},
            {"a composer with text", [&] {
                 field->forceActiveFocus();
                 keyClicks(window.window, u"draft"_s);
             }, false},
            {"a click on a message", [&] {
                 // A bubble in view (rows are built beyond the list's edges too).
                 QList<QQuickItem*> bubbles;
                 MainWindowDriver::collect(list, u"userBubble"_s, bubbles);
                 const QRectF shown(list->mapToScene(QPointF(0, 0)), list->size());
                 bubbles.removeIf([&shown](QQuickItem* bubble) {
                     return !bubble->isVisible()
                         || !shown.contains(bubble->mapToScene(QPointF(bubble->width() / 2, bubble->height() / 2)));
                 });
                 QVERIFY(!bubbles.isEmpty());
                 QQuickItem* bubble = bubbles.first();
                 QTest::mouseClick(window.window, Qt::LeftButton, {},
                                   bubble->mapToScene(QPointF(bubble->width() / 2, bubble->height() / 2)).toPoint());
             }, true},
            {"a click between messages", [&] {
                 QTest::mouseClick(window.window, Qt::LeftButton, {},
                                   list->mapToScene(QPointF(list->width() / 2, list->height() - 6)).toPoint());
             }, true},
        };
        for (const Place& place : places) {
            chat.setInputText(QString());
            press(Qt::Key_End, Qt::ControlModifier);
            QTRY_VERIFY2_WITH_TIMEOUT(atNewest(), place.name, kLoadedWaitMs);
            place.focus();
            QVERIFY2(field->hasActiveFocus() == QByteArray(place.name).contains("composer"),
                     qPrintable(QString::fromLatin1(place.name) + u": the keyboard is on "_s
                                + (window.focused() ? window.focused()->objectName() : QString())));

            // Page Up goes back a screenful at a time, Page Down returns.
            const qreal bottom = contentY();
            press(Qt::Key_PageUp);
            QTRY_VERIFY2_WITH_TIMEOUT(contentY() < bottom - list->height() / 2, place.name, kLoadedWaitMs);
            const qreal pageUp = contentY();
            press(Qt::Key_PageUp);
            QTRY_VERIFY2_WITH_TIMEOUT(contentY() < pageUp - list->height() / 2, place.name, kLoadedWaitMs);
            press(Qt::Key_PageDown);
            QTRY_VERIFY2_WITH_TIMEOUT(qAbs(contentY() - pageUp) < 2, place.name, kLoadedWaitMs);

            // Home and End reach the ends, or move the caret in the text.
            // Page Down lands within 2 px of where Page Up was, as above.
            const qreal here = contentY();
            press(Qt::Key_Home);
            if (place.homeAndEndScroll) {
                QTRY_VERIFY2_WITH_TIMEOUT(atOldest(), place.name, kLoadedWaitMs);
                press(Qt::Key_End);
                QTRY_VERIFY2_WITH_TIMEOUT(atNewest(), place.name, kLoadedWaitMs);
            } else {
                QCOMPARE(field->property("cursorPosition").toInt(), 0);
                QVERIFY2(qAbs(contentY() - here) < 2, place.name);
                press(Qt::Key_End);
                QCOMPARE(field->property("cursorPosition").toInt(), 5);
                QVERIFY2(qAbs(contentY() - here) < 2, place.name);
            }
            press(Qt::Key_Home, Qt::ControlModifier);
            QTRY_VERIFY2_WITH_TIMEOUT(atOldest(), place.name, kLoadedWaitMs);
            press(Qt::Key_End, Qt::ControlModifier);
            QTRY_VERIFY2_WITH_TIMEOUT(atNewest(), place.name, kLoadedWaitMs);
            QCOMPARE(chat.inputText(), place.homeAndEndScroll ? QString() : u"draft"_s);
        }

        // A click that opens a message's question keeps the keyboard there:
        // Escape closes it and nothing is forked.
        QList<QQuickItem*> bubbles;
        MainWindowDriver::collect(list, u"userBubble"_s, bubbles);
        const QRectF shown(list->mapToScene(QPointF(0, 0)), list->size());
        bubbles.removeIf([&shown](QQuickItem* bubble) {
            return !shown.contains(bubble->mapToScene(QPointF(bubble->width() / 2, bubble->height() / 2)));
        });
        QVERIFY(!bubbles.isEmpty());
        QTest::mouseMove(window.window,
                         bubbles.first()->mapToScene(QPointF(bubbles.first()->width() / 2, 4)).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(window.settled(u"branchHereButton"_s), kLoadedWaitMs);
        QVERIFY(window.click(u"branchHereButton"_s));
        QTRY_VERIFY_WITH_TIMEOUT(window.settled(u"branchConfirmButton"_s), kLoadedWaitMs);
        const qsizetype listed = chat.conversations().size();
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!window.shown(u"branchConfirmButton"_s), kLoadedWaitMs);
        QCOMPARE(chat.conversations().size(), listed);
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
        QTRY_COMPARE_WITH_TIMEOUT(focusedName(window), u"messageField"_s, kLoadedWaitMs);

        // Ctrl+F: the sidebar's search, whose hits open their conversation.
        QTest::keyClick(window.window, Qt::Key_F, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(focusedName(window), u"sidebarSearchField"_s, kLoadedWaitMs);
        keyClicks(window.window, u"yellow"_s);
        QTRY_COMPARE_WITH_TIMEOUT(chat.searchQuery(), u"yellow"_s, kLoadedWaitMs);
        // The search ends when the index has answered, however busy the machine.
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isSearching() && !chat.searchResults().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"searchHit"_s) && window.shown(u"hitSnippet"_s), kLoadedWaitMs);
        QVERIFY(!window.shown(u"conversationList"_s));
        // The snippet reads as the chat shows the reply, without its Markdown.
        QTRY_COMPARE_WITH_TIMEOUT(window.shown(u"hitSnippet"_s)->property("text").toString(),
                                  u"Fruit Bananas are yellow, see this."_s, kLoadedWaitMs);
        // The conversation's title line opens it too.
        QTRY_VERIFY_WITH_TIMEOUT(window.settled(u"searchResultTitle"_s), kLoadedWaitMs);
        QVERIFY(window.click(u"searchResultTitle"_s));
        QTRY_COMPARE_WITH_TIMEOUT(chat.activeConversationID(), uuidText(bananas.id), kLoadedWaitMs);
        // Escape in the field clears the search; the list is back.
        window.shown(u"sidebarSearchField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(chat.searchQuery(), QString(), kLoadedWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"conversationList"_s), kLoadedWaitMs);

        // Ctrl+N: a new chat, with the person in its composer.
        window.shown(u"sidebarSearchField"_s)->forceActiveFocus();
        QTest::keyClick(window.window, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(chat.activeConversationID() != uuidText(bananas.id), kLoadedWaitMs);
        QCOMPARE(chat.activeTitle(), QString::fromLatin1(Conversation::newTitle));
        QTRY_COMPARE_WITH_TIMEOUT(focusedName(window), u"messageField"_s, kLoadedWaitMs);

        // Ctrl+,: the settings, with the person in their search.
        QTest::keyClick(window.window, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(window.shown(u"settingsView"_s), kLoadedWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(focusedName(window), u"searchField"_s, kLoadedWaitMs);
        keyClicks(window.window, u"theme"_s);
        QCOMPARE(window.shown(u"searchField"_s)->property("text").toString(), u"theme"_s);
    }
};

TOVIMBLE_TEST(MainWindowKeyboardTest)
#include "MainWindowKeyboardTest.moc"
