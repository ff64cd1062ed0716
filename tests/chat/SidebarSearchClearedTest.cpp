#include "chat/ChatViewModel.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "SidebarWindow.h"
#include "TestRegistry.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

// The sidebar's list after a search, as a person sees it.
class SidebarSearchClearedTest : public QObject {
    Q_OBJECT

private slots:
    // The open conversation lies far down a long list scrolled to its top;
    // a search and its clearing bring it into the list's view.
    void clearingTheSearchShowsTheOpenConversation()
    {
        ChatFixture chat;
        const QList<Conversation> saved = savedChatsAMinuteApart(chat, 60);
        // The oldest: the last row.
        chat.vm->selectConversation(uuidText(saved.first().id));
        SidebarWindow view(chat);
        QQuickItem* list = view.listOf(60);
        QVERIFY(list);
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        const QString rowName = u"conversationRow_"_s + uuidText(saved.first().id);
        const auto openInView = [&] {
            QQuickItem* row = shownItem(list, rowName);
            if (!row || !list->isVisible())
                return false;
            const QRectF at = list->mapRectFromItem(row, QRectF(0, 0, row->width(), row->height()));
            return at.top() >= -0.5 && at.bottom() <= list->height() + 0.5;
        };
        QVERIFY(!openInView());

        chat.vm->setSearchQuery(u"Question"_s);
        QVERIFY(waitUntil([&] { return !list->isVisible(); }, "the search's results"));
        QQuickItem* clear = nullptr;
        QVERIFY(waitUntil([&] { return (clear = shownItem(view.root, u"clearSearchButton"_s)) != nullptr; }, "Clear search"));
        QVERIFY(clickItem(clear));
        QVERIFY(waitUntil(openInView, "the open conversation in view"));
    }
};

TOVIMBLE_TEST(SidebarSearchClearedTest)
#include "SidebarSearchClearedTest.moc"
