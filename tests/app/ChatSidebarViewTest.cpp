/*
 * Shows the sidebar column in a real window over a real AppCoordinator and data folder, then
 * drives it with clicks and keys. Conversations go into the store first, and an awaited reload
 * brings them into the chat view model, from which the sidebar model makes its rows. Checks look
 * at both ends: the items visible in the window and the signals and state of the models. Changes
 * that reach the window through the event loop are polled, while those that must happen at once
 * are compared directly. Two of the tests need no window and question ChatSidebarModel alone.
 */
#include "app/AppCoordinator.h"
#include "chat/ChatSidebarModel.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"
#include "vm/desktop/VMState.h"

#include "AwaitTask.h"
#include "MainWindowDriver.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QQmlComponent>
#include <QSignalSpy>

using namespace Qt::StringLiterals;

namespace {

// Messages alternate, starting with the user: texts a, b, c, d become user, assistant, user,
// assistant. Both dates lie minutesAgo in the past, so a larger number makes an older conversation
// whatever order the test saves them in.
Conversation made(const QString& title, int minutesAgo, const QStringList& texts)
{
    Conversation conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = title;
    conversation.createdAt = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
    conversation.updatedAt = conversation.createdAt;
    for (int i = 0; i < texts.size(); ++i)
        conversation.messages.append(
            AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user, texts.at(i)));
    return conversation;
}

// The column in a window of its own, as a host would show it.
struct Column : MainWindowDriver {
    // Both properties are required in the QML, so a value is passed for each, even when there is
    // no VMState: the null pointer still goes in with its type. If the QML fails to load, the
    // tests see it as a missing window.
    explicit Column(ChatViewModel& chat, VMState* vmState = nullptr)
        : MainWindowDriver(R"(
            import QtQuick
            import Tovimble
            Window {
                id: host
                required property ChatViewModel chat
                required property VMState vmState
                width: 320; height: 760; visible: true
                ChatSidebarView { anchors.fill: parent; chat: host.chat; vmState: host.vmState }
            })",
                           {{QStringLiteral("chat"), QVariant::fromValue(&chat)},
                            {QStringLiteral("vmState"), QVariant::fromValue(vmState)}})
    {
    }
    // Hidden items are dropped, since an item can stay in the tree while it is not shown. The
    // order is that of the item tree, not of the screen; a caller who needs top to bottom must
    // sort.
    QList<QQuickItem*> all(const QString& name) const
    {
        QList<QQuickItem*> found;
        collect(window->contentItem(), name, found);
        found.removeIf([](QQuickItem* item) { return !item->isVisible(); });
        return found;
    }
};

}  // namespace

// The narrow chat column with search, loaded offscreen and driven.
class ChatSidebarViewTest : public QObject {
    Q_OBJECT

private slots:
    void listsConversationsWithForksAndSearchesOncePerPause()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        Conversation root = made(u"Root"_s, 10, {u"Tell me about bananas"_s, u"Bananas are yellow."_s});
        coordinator.conversationStore()->save(root);
        // The save went straight to the store; the awaited reload makes the view model know of it
        // before the column is built.
        awaitTask(chat.reloadConversations());
        Column column(chat);
        QVERIFY(column.window);
        QVERIFY(QTest::qWaitForWindowExposed(column.window));
        // One conversation: no list.
        QVERIFY(!column.shown(u"chatSidebarConversations"_s));

        // A fork with three messages after its anchor, and a fork of it.
        Conversation fork = made(u"Fork"_s, 5, {u"a"_s, u"b"_s, u"c"_s, u"d"_s});
        fork.parentID = root.id;
        // The anchor is the fork's own first message. Of its four messages three come after it,
        // which gives the count 3 in the rows below.
        fork.forkedFromMessageID = fork.messages.first().id;
        Conversation forkOfFork = made(u"Deeper"_s, 4, {u"banana bread"_s});
        // Only the parent is set, no anchor message, so this fork has nothing to count from.
        forkOfFork.parentID = fork.id;
        coordinator.conversationStore()->save(fork);
        coordinator.conversationStore()->save(forkOfFork);
        awaitTask(chat.reloadConversations());
        QTRY_VERIFY(column.shown(u"chatSidebarConversations"_s));
        ChatSidebarModel* model = column.window->findChild<ChatSidebarModel*>();
        QVERIFY(model);
        QStringList rows;
        for (const QVariant& entry : model->conversationEntries()) {
            const QVariantMap map = entry.toMap();
            rows.append(u"%1/%2/%3"_s.arg(map[u"title"_s].toString()).arg(map[u"indentLevel"_s].toInt())
                            .arg(map[u"branchMessageCount"_s].toInt()));
        }
        // Each row reads title, indent and branch count. A fork comes below its parent, one level
        // deeper, although the parent is the older conversation. The count is -1 where there is
        // none: Root is no fork and Deeper has no anchor.
        QCOMPARE(rows, (QStringList{u"Root/0/-1"_s, u"Fork/1/3"_s, u"Deeper/2/-1"_s}));
        // Of the three rows only the one with a count gets a badge; -1 must not be shown.
        QTRY_COMPARE(column.all(u"branchBadge"_s).size(), 1);
        QCOMPARE(column.shown(u"branchBadge"_s)->property("text").toString(), u"+3"_s);

        // A row's menu exports; the outcome travels through the chat's export feedback.
        QSignalSpy exported(&chat, &ChatViewModel::lastExportResultChanged);
        // Rows are named by conversation, so the test finds this one wherever the list puts it.
        QQuickItem* forkRow = column.shown(u"chatSidebarRow_"_s + uuidText(fork.id));
        QVERIFY(forkRow);
        QTest::mouseClick(column.window, Qt::RightButton, {}, forkRow->mapToScene(QPointF(40, 10)).toPoint());
        // The menu and then its submenu open through the event loop, so each item is waited for
        // before it is clicked.
        QTRY_VERIFY(column.settled(u"exportMenuItem"_s));
        QVERIFY(column.click(u"exportMenuItem"_s));
        QTRY_VERIFY(column.settled(u"exportJSONItem"_s));
        QVERIFY(column.click(u"exportJSONItem"_s));
        QTRY_COMPARE(exported.size(), 1);
        // The right click opened the menu only.
        QVERIFY(!chat.hasActiveConversation());

        // Three quick letters: one search, after the pause.
        QQuickItem* field = column.shown(u"chatSidebarSearchField"_s);
        // The spy is made before typing, so it sees every switch of the searching state that the
        // letters cause.
        QSignalSpy searching(&chat, &ChatViewModel::isSearchingChanged);
        // Key events go to the item with focus, so without this the letters would miss the field.
        field->forceActiveFocus();
        keyClicks(column.window, u"ban"_s);
        QCOMPARE(chat.searchQuery(), u"ban"_s);
        // The query follows each letter at once, but the search has not begun: this line runs
        // before the pause has passed.
        QVERIFY(searching.isEmpty());
        QTRY_VERIFY(!column.all(u"searchHit"_s).isEmpty());
        // One search for each letter would have given six changes.
        QCOMPARE(searching.size(), 2);  // on, then off: one search
        // Results take the place of the list; the two are not shown together.
        QVERIFY(!column.shown(u"chatSidebarConversations"_s));
        const QList<QQuickItem*> snippets = column.all(u"hitSnippet"_s);
        QVERIFY(!snippets.isEmpty());
        // The hits carry their matches between mark tags, which must not reach the reader as text.
        for (QQuickItem* snippet : snippets)
            QVERIFY(!snippet->property("text").toString().contains(u"<mark>"_s));

        // A hit opens its conversation.
        QTRY_VERIFY(column.settled(u"searchHit"_s));
        QVERIFY(column.click(u"searchHit"_s));
        QTRY_VERIFY(chat.hasActiveConversation());

        // "Clear search" empties the field and the results at once.
        QTest::mouseClick(column.window, Qt::LeftButton, {},
                          column.shown(u"clearSearchButton"_s)->mapToScene(QPointF(8, 8)).toPoint());
        // Compared without waiting: clearing does not go through the pause that typing does. Only
        // the list's return to the window is polled.
        QCOMPARE(chat.searchQuery(), QString());
        QCOMPARE(chat.searchResults().size(), 0);
        QTRY_VERIFY(column.shown(u"chatSidebarConversations"_s));

        // Blanks alone: the clear button, but the list, not results.
        field->forceActiveFocus();
        // Two blanks make the field non-empty, which brings the clear button, but they are no
        // query to search for.
        keyClicks(column.window, u"  "_s);
        QVERIFY(column.shown(u"clearSearchButton"_s));
        QVERIFY(column.shown(u"chatSidebarConversations"_s));

        // A click on a row opens its conversation.
        QQuickItem* rootRow = column.shown(u"chatSidebarRow_"_s + uuidText(root.id));
        QVERIFY(rootRow);
        QTest::mouseClick(column.window, Qt::LeftButton, {}, rootRow->mapToScene(QPointF(40, 10)).toPoint());
        QTRY_COMPARE(chat.activeConversationID(), uuidText(root.id));
    }

    // The hits are shown as each search left them, however they came: the
    // same messages in another order or with other snippets included.
    void searchResultsShowEachSearchWhole()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        const Conversation apples = made(u"Apples"_s, 10, {u"apples are red"_s});
        const Conversation pears = made(u"Pears"_s, 5, {u"pears are green"_s});
        coordinator.conversationStore()->save(apples);
        coordinator.conversationStore()->save(pears);
        awaitTask(chat.reloadConversations());
        Column column(chat);
        QVERIFY(column.window);
        QVERIFY(QTest::qWaitForWindowExposed(column.window));
        ChatSidebarModel* model = column.window->findChild<ChatSidebarModel*>();
        QVERIFY(model);
        // Both texts contain "are", hence two results. This search has to be over before the test
        // sets hits by hand, or its late answer could overwrite them.
        chat.setSearchQuery(u"are"_s);
        // The index answers when it has caught up, however busy the machine.
        QTRY_VERIFY_WITH_TIMEOUT(!chat.isSearching() && chat.searchResults().size() == 2, 60000);

        // Hits made from the same conversation carry the same message ID, whatever the snippet.
        // That lets a second list repeat the messages of the first with other texts.
        const auto hit = [](const Conversation& c, const QString& snippet) {
            SearchHit h;
            h.conversationID = c.id;
            h.conversationTitle = c.title;
            h.messageID = c.messages.first().id;
            h.snippet = snippet;
            h.timestamp = c.createdAt;
            return h;
        };
        // What the column shows, top to bottom.
        const auto shown = [&](const QString& name, const char* property) {
            QList<QQuickItem*> items = column.all(name);
            // The item tree need not follow the screen after rows have moved, so the items are
            // sorted by their height in the scene.
            std::sort(items.begin(), items.end(), [](QQuickItem* a, QQuickItem* b) {
                return a->mapToScene(QPointF()).y() < b->mapToScene(QPointF()).y();
            });
            QStringList texts;
            for (QQuickItem* item : items)
                texts.append(item->property(property).toString());
            return texts;
        };
        QSignalSpy changed(model, &ChatSidebarModel::searchChanged);
        chat.searchResultList()->setHits({hit(apples, u"<mark>apples</mark> are red"_s), hit(pears, u"pears are green"_s)});
        QTRY_COMPARE(shown(u"hitSnippet"_s, "text"), (QStringList{u"apples are red"_s, u"pears are green"_s}));
        // The same two messages swapped, both with new snippets. A list that only moved its rows
        // would keep the old texts, and one that only updated them would keep the old order.
        chat.searchResultList()->setHits({hit(pears, u"pears <mark>are</mark> green"_s), hit(apples, u"apples are ripe"_s)});
        QTRY_COMPARE(shown(u"hitSnippet"_s, "text"), (QStringList{u"pears are green"_s, u"apples are ripe"_s}));
        // Fifty hits of new messages: one notice, not one a row.
        const int before = int(changed.size());
        QList<SearchHit> many;
        for (int i = 0; i < 50; ++i) {
            SearchHit h = hit(i % 2 ? pears : apples, u"hit %1"_s.arg(i));
            // A fresh ID makes each hit a new message; otherwise the fifty would share the two IDs
            // already shown.
            h.messageID = QUuid::createUuid();
            many.append(h);
        }
        chat.searchResultList()->setHits(many);
        // Compared directly, so the one notice has to come within setHits itself.
        QCOMPARE(changed.size(), before + 1);
        // The hits alternate between two conversations, 25 each, and the column shows kHitsShown
        // of them for each conversation.
        QTRY_COMPARE(column.all(u"searchHit"_s).size(), 2 * ChatSidebarModel::kHitsShown);
    }

    // The list is made again when another conversation opens, not at each
    // change of the open one (every streamed change is one).
    void theListFollowsWhichConversationIsOpenNotItsChanges()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ChatViewModel& chat = *coordinator.chatViewModel();
        Conversation apples = made(u"Apples"_s, 10, {u"one"_s, u"two"_s});
        const Conversation pears = made(u"Pears"_s, 5, {u"three"_s});
        coordinator.conversationStore()->save(apples);
        coordinator.conversationStore()->save(pears);
        awaitTask(chat.reloadConversations());
        ChatSidebarModel model;
        // The chat is set before the spy is made, so the change this may cause is not counted.
        model.setChat(&chat);
        QSignalSpy changed(&model, &ChatSidebarModel::conversationsChanged);
        // Collects the titles of all rows marked active, so a second marked row would show up as
        // well as a wrong one.
        const auto active = [&] {
            QStringList titles;
            for (const QVariant& entry : model.conversationEntries()) {
                if (entry.toMap().value(u"isActive"_s).toBool())
                    titles.append(entry.toMap().value(u"title"_s).toString());
            }
            return titles;
        };
        chat.setActiveConversation(apples);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(active(), QStringList{u"Apples"_s});
        apples.messages.append(AssistantMessage::make(MessageRole::assistant, u"streamed"_s));
        // The same conversation with one message more, as during streaming: its ID is unchanged,
        // so the count stays at 1.
        chat.setActiveConversation(apples);
        QCOMPARE(changed.size(), 1);
        chat.setActiveConversation(pears);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(active(), QStringList{u"Pears"_s});
    }

    // The workspace agent's status shows while it is anything but idle.
    void theAgentStatusShowsWhileTheAgentWorks()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        VMState& vm = *coordinator.vmState();
        // The column gets the coordinator's own VMState, so what the test sets below reaches the
        // view through the same object.
        Column column(*coordinator.chatViewModel(), &vm);
        QVERIFY(column.window);
        QVERIFY(QTest::qWaitForWindowExposed(column.window));
        QVERIFY(!column.shown(u"chatSidebarAgentStatus"_s));
        VMAgentState state;
        state.status = VMAgentStatus::reading;
        state.currentTask = u"notes.md"_s;
        // The state is a local value here; changing its fields does nothing to the view until it
        // is set again.
        vm.setAgentState(state);
        QTRY_VERIFY(column.shown(u"chatSidebarAgentStatus"_s));
        QCOMPARE(column.shown(u"agentStatusLabel"_s)->property("text").toString(), u"Reading..."_s);
        QCOMPARE(column.shown(u"agentStatusTask"_s)->property("text").toString(), u"notes.md"_s);
        state.status = VMAgentStatus::done;  // "done" still shows
        vm.setAgentState(state);
        QVERIFY(column.shown(u"chatSidebarAgentStatus"_s));
        state.status = VMAgentStatus::idle;
        vm.setAgentState(state);
        QTRY_VERIFY(!column.shown(u"chatSidebarAgentStatus"_s));
    }

    // Known keys have a symbol of their own, and the rest fall back to the bubble. The lookup is
    // case-sensitive, but the text only raises the first letter, so "Telegram" gets the bubble and
    // still reads "From Telegram". An empty key leaves "From " with its trailing blank.
    void platformBadges_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("symbol");
        QTest::addColumn<QString>("helpText");
        QTest::newRow("telegram") << u"telegram"_s << u"paperplane.fill"_s << u"From Telegram"_s;
        QTest::newRow("whatsapp") << u"whatsapp"_s << u"phone.fill"_s << u"From WhatsApp"_s;
        QTest::newRow("other key") << u"matrix"_s << u"bubble.left.fill"_s << u"From Matrix"_s;
        QTest::newRow("case matters") << u"Telegram"_s << u"bubble.left.fill"_s << u"From Telegram"_s;
        QTest::newRow("empty") << QString() << u"bubble.left.fill"_s << u"From "_s;
    }
    void platformBadges()
    {
        QFETCH(QString, platform);
        // A static function of the key alone, so no chat, coordinator or data folder is set up.
        const QVariantMap badge = ChatSidebarModel::platformBadge(platform);
        QTEST(badge[u"symbol"_s].toString(), "symbol");
        QTEST(badge[u"helpText"_s].toString(), "helpText");
    }
};

TOVIMBLE_TEST(ChatSidebarViewTest)
#include "ChatSidebarViewTest.moc"
