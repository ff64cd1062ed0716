#include "chat/ChatViewModel.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "SidebarWindow.h"
#include "TestRegistry.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

// The sidebar's long list while its rows change, as a person scrolled in it sees it.
class SidebarListPlaceTest : public QObject {
    Q_OBJECT

private slots:
    void aChangeToAnotherRowKeepsThePlace_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("rename") << u"rename"_s;
        QTest::newRow("delete") << u"delete"_s;
        QTest::newRow("pin") << u"pin"_s;
    }

    // Scrolled to the middle of sixty chats, a rename, delete or pin of a
    // row in view leaves the row at the top of the list where it was.
    void aChangeToAnotherRowKeepsThePlace()
    {
        QFETCH(QString, change);
        ChatFixture chat;
        const QList<Conversation> saved = savedChatsAMinuteApart(chat, 60);
        SidebarWindow view(chat);
        QQuickItem* list = view.listOf(60);
        QVERIFY(list);
        QMetaObject::invokeMethod(list, "forceLayout");
        QMetaObject::invokeMethod(list, "positionViewAtIndex", Q_ARG(int, 30), Q_ARG(int, 0 /* ListView.Beginning */));
        QMetaObject::invokeMethod(list, "forceLayout");

        const QString topName = u"conversationRow_"_s + uuidText(saved.at(59 - 30).id);
        const auto topAt = [&]() -> std::optional<qreal> {
            QQuickItem* row = shownItem(list, topName);
            if (!row)
                return std::nullopt;
            return list->mapFromItem(row, QPointF(0, 0)).y();
        };
        QVERIFY(waitUntil([&] { return topAt().has_value(); }, "the row at the top"));
        const qreal before = *topAt();
        QVERIFY(before > -1 && before < 40);

        // A row in view, below the top one.
        const Conversation& other = saved.at(59 - 33);
        const QString otherName = u"conversationRow_"_s + uuidText(other.id);
        QVERIFY(shownItem(list, otherName));
        if (change == u"rename"_s)
            chat.vm->renameConversation(uuidText(other.id), u"Renamed"_s);
        else if (change == u"delete"_s)
            chat.vm->deleteConversation(uuidText(other.id));
        else
            chat.vm->togglePin(uuidText(other.id));
        // Told to the list, which lays it out at once.
        QVERIFY(waitUntil(
            [&] {
                const QList<ConversationSummary> listed = chat.vm->conversations();
                const auto at = std::find_if(listed.cbegin(), listed.cend(),
                                             [&](const ConversationSummary& c) { return c.id == other.id; });
                if (change == u"delete"_s)
                    return at == listed.cend();
                return at != listed.cend() && (change == u"rename"_s ? at->title == u"Renamed"_s : at->isPinned);
            },
            "the change in the chat's list"));
        QMetaObject::invokeMethod(list, "forceLayout");
        QVERIFY(topAt().has_value());
        QCOMPARE(*topAt(), before);
    }
};

TOVIMBLE_TEST(SidebarListPlaceTest)
#include "SidebarListPlaceTest.moc"
