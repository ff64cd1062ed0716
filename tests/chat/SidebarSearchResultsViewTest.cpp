#include "chat/ChatViewModel.h"

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "SidebarWindow.h"
#include "TestRegistry.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

// The sidebar's search results as a person sees them.
class SidebarSearchResultsViewTest : public QObject {
    Q_OBJECT

private slots:
    // A search that finds nothing says so in the middle of the sidebar,
    // its glyph above its word.
    void aSearchWithoutHitsSaysSoInTheMiddle()
    {
        ChatFixture chat;
        Conversation conversation = Conversation::make();
        conversation.title = u"Garden plan"_s;
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"What grows in shade?"_s));
        chat.store.save(conversation);
        chat.makeViewModel();
        SidebarWindow view(chat);
        QVERIFY(view.root);
        QVERIFY(QTest::qWaitForWindowExposed(&view.view));

        chat.vm->setSearchQuery(u"zzzqqq"_s);
        QQuickItem* empty = nullptr;
        QVERIFY(waitUntil([&] { return (empty = shownItem(view.root, u"searchEmptyText"_s)) != nullptr; },
                          "the search's empty text"));
        QVERIFY(waitUntil([&] { return empty->property("text").toString() == u"No matches"_s; }, "No matches"));
        // Where the word is drawn: a text's bounding rectangle is its laid out text.
        const auto centre = [&] { return empty->mapToItem(view.root, empty->boundingRect().center()).x(); };
        QTRY_VERIFY2(std::abs(centre() - 140) < 1,
                     qPrintable(u"the word's middle at %1 of a sidebar 280 wide"_s.arg(centre())));
    }
};

TOVIMBLE_TEST(SidebarSearchResultsViewTest)
#include "SidebarSearchResultsViewTest.moc"
