#include "chat/ChatListModels.h"

#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The list models follow a new list by id, row by row, and never reset.
class ChatListModelsTest : public QObject {
    Q_OBJECT

private slots:
    void theRowsFollowANewListByID_data()
    {
        // Lists of letters; a letter in capitals is the same id with a new title.
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("filled") << u""_s << u"abc"_s;
        QTest::newRow("emptied") << u"abc"_s << u""_s;
        QTest::newRow("newest moves to the top") << u"abc"_s << u"cab"_s;
        QTest::newRow("reversed") << u"abcd"_s << u"dcba"_s;
        QTest::newRow("middle removed, one added") << u"abc"_s << u"acd"_s;
        QTest::newRow("changed in place") << u"abc"_s << u"aBc"_s;
        QTest::newRow("moved and changed") << u"abc"_s << u"Cab"_s;
        QTest::newRow("an id twice in the new list") << u"ab"_s << u"aba"_s;
        QTest::newRow("an id twice in the old list") << u"aab"_s << u"ab"_s;
    }

    void theRowsFollowANewListByID()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QHash<QChar, QUuid> ids;
        const auto list = [&ids](const QString& letters) {
            QList<ConversationSummary> conversations;
            for (QChar letter : letters) {
                const QChar key = letter.toLower();
                if (!ids.contains(key))
                    ids.insert(key, QUuid::createUuid());
                ConversationSummary conversation;
                conversation.id = ids.value(key);
                conversation.title = letter;
                conversations.append(conversation);
            }
            return conversations;
        };

        ConversationListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setConversations(list(from));
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setConversations(list(to));

        QString shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown += model.data(model.index(row), ConversationListModel::TitleRole).toString();
        QCOMPARE(shown, to);
        QCOMPARE(resets.size(), 0);
    }

    // A tool result shows as failed when the call failed, and when a
    // verification ran but its claims failed.
    void aFailedVerificationShowsAsAFailure()
    {
        const auto toolMessage = [](const QString& content, bool isError) {
            AssistantMessage message = AssistantMessage::make(MessageRole::tool, QString());
            message.toolResult = ToolResultPayload{u"call"_s, content, isError, false};
            return message;
        };
        MessageListModel model;
        model.setMessages({toolMessage(u"Verification FAILED\nRan 1 claim(s); 0 passed, 1 failed."_s, false),
                           toolMessage(u"Verification PASSED\nRan 1 claim(s); 1 passed, 0 failed."_s, false),
                           toolMessage(u"Tool error: boom"_s, true)});
        QStringList shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown.append(model.data(model.index(row), MessageListModel::ToolResultIsErrorRole).toBool() ? u"failed"_s
                                                                                                        : u"ok"_s);
        QCOMPARE(shown, (QStringList{u"failed"_s, u"ok"_s, u"failed"_s}));
    }
};

TOVIMBLE_TEST(ChatListModelsTest)
#include "ChatListModelsTest.moc"
