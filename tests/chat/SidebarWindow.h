#pragma once

#include "AwaitTask.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"

// The sidebar over the chat in a window of its own, 280 by 600, shown.
struct SidebarWindow : QuickViewFixture {
    explicit SidebarWindow(ChatFixture& chat)
        : QuickViewFixture(QStringLiteral("SidebarView.qml"), {{QStringLiteral("chat"), QVariant::fromValue(chat.vm.get())}})
    {
        if (!root)
            return;
        view.resize(280, 600);
        root->setSize(QSizeF(280, 600));
    }

    // The conversation list, once the window shows and the list holds
    // `rows` rows; null when that does not come.
    QQuickItem* listOf(int rows)
    {
        if (!root || !QTest::qWaitForWindowExposed(&view))
            return nullptr;
        QQuickItem* list = item("conversationList");
        if (!list || !waitUntil([&] { return list->property("count").toInt() == rows; }, "the rows"))
            return nullptr;
        return list;
    }
};

// `count` saved chats, "Chat 0" a day ago and each next a minute later, so
// the last is the list's first row; the chat is opened over them.
inline QList<Conversation> savedChatsAMinuteApart(ChatFixture& chat, int count)
{
    QList<Conversation> saved;
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-1);
    for (int i = 0; i < count; ++i) {
        Conversation conversation = Conversation::make();
        conversation.title = QStringLiteral("Chat %1").arg(i);
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("Question %1").arg(i)));
        conversation.updatedAt = start.addSecs(60 * i);
        chat.store.save(conversation);
        saved.append(conversation);
    }
    chat.makeViewModel();
    return saved;
}
