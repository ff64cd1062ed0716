/*
 * Checks how the chat's list models turn a newly set list into row changes, working on the models
 * directly without a view. The conversation model gets one list and then another, and must end in
 * the new order without a reset. The message model gets messages and is asked for the roles a view
 * reads, and for a growing reply also which roles the change names and whether its block model is
 * kept. Where a list is replaced, a QAbstractItemModelTester fails the test if the signals and the
 * rows disagree.
 */
#include "chat/ChatListModels.h"
#include "chat/MarkdownBlockModel.h"

#include "TestRegistry.h"

#include <QAbstractItemModelTester>
#include <QPointer>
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
        // b goes, c moves up from row 2 to row 1, and d is added at the end.
        QTest::newRow("middle removed, one added") << u"abc"_s << u"acd"_s;
        QTest::newRow("changed in place") << u"abc"_s << u"aBc"_s;
        // c goes from row 2 to row 0 and takes the title C in the same update, so a move must not
        // hide the change of content.
        QTest::newRow("moved and changed") << u"abc"_s << u"Cab"_s;
        // Three rows with only two ids: the second a needs a row of its own, although its id is
        // already shown in row 0.
        QTest::newRow("an id twice in the new list") << u"ab"_s << u"aba"_s;
        // The reverse case: one of the two rows with the same id has to go.
        QTest::newRow("an id twice in the old list") << u"aab"_s << u"ab"_s;
    }

    void theRowsFollowANewListByID()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QHash<QChar, QUuid> ids;
        // The ids outlive the call, so a letter has the same id in both lists. The key is in lower
        // case and the title keeps the case: b in "abc" and B in "aBc" are one conversation with
        // two titles.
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
        // Attached while the model is empty, so it watches the first fill as well as the change.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setConversations(list(from));
        // Created after the first fill, so only the second list is counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        model.setConversations(list(to));

        // Each title is a single letter, so the titles joined from top to bottom can be compared
        // with the wanted list as it stands.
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
        // The first two are not marked as errors and both contain the word "failed" in their
        // counts, yet only the first may show as failed. The third shows as failed through its
        // flag, without any verdict in its text.
        model.setMessages({toolMessage(u"Verification FAILED\nRan 1 claim(s); 0 passed, 1 failed."_s, false),
                           toolMessage(u"Verification PASSED\nRan 1 claim(s); 1 passed, 0 failed."_s, false),
                           toolMessage(u"Tool error: boom"_s, true)});
        QStringList shown;
        for (int row = 0; row < model.rowCount(); ++row)
            shown.append(model.data(model.index(row), MessageListModel::ToolResultIsErrorRole).toBool() ? u"failed"_s
                                                                                                        : u"ok"_s);
        QCOMPARE(shown, (QStringList{u"failed"_s, u"ok"_s, u"failed"_s}));
    }

    // A reply that grows names only its text roles in the change, and its
    // Markdown follows in the one block model the list keeps for it, so a
    // view never takes the whole reply (nor its calls and facts) again on
    // each streamed update. Any other change names every role.
    void aGrowingReplyChangesItsTextAndItsOwnBlocks_data()
    {
        QTest::addColumn<bool>("addsACall");
        QTest::newRow("the text grows") << false;
        QTest::newRow("a call is added") << true;
    }
    void aGrowingReplyChangesItsTextAndItsOwnBlocks()
    {
        QFETCH(bool, addsACall);
        const AssistantMessage question = AssistantMessage::make(MessageRole::user, u"Question"_s);
        AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, u"First paragraph."_s);
        MessageListModel model;
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.setMessages({question, reply});
        const auto blocksOf = [&](int row) {
            // The cast gives null for a row without a block model, which is what the user's
            // question is expected to have.
            return qobject_cast<MarkdownBlockModel*>(
                model.data(model.index(row), MessageListModel::MarkdownRole).value<QObject*>());
        };
        QVERIFY(!blocksOf(0));
        QCOMPARE(model.data(model.index(0), MessageListModel::PlainTextRole).toString(), u"Question"_s);
        // The reply's plain text is empty although it has text: its words reach the view through
        // the block model, and HasTextRole still says there are some.
        QCOMPARE(model.data(model.index(1), MessageListModel::PlainTextRole).toString(), QString());
        QVERIFY(model.data(model.index(1), MessageListModel::HasTextRole).toBool());
        // A QPointer becomes null when its object is destroyed, which the last check relies on.
        const QPointer<MarkdownBlockModel> blocks = blocksOf(1);
        QVERIFY(blocks);
        QCOMPARE(blocks->rowCount(), 1);

        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        // The blank line starts a new paragraph, so the block model must go from one row to two.
        reply.text += u"\n\nSecond paragraph"_s;
        if (addsACall)
            reply.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"files_read"_s, {}}};
        model.setMessages({question, reply});
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().at(0).toModelIndex().row(), 1);
        // In Qt an empty role list means that every role may have changed. Growing text must
        // therefore name its roles and leave the tool calls out, while an added call must either
        // name them or leave the list empty.
        const QList<int> roles = changes.first().at(2).value<QList<int>>();
        QVERIFY(roles.isEmpty() || roles.contains(MessageListModel::TextRole));
        QCOMPARE(roles.isEmpty() || roles.contains(MessageListModel::ToolCallsRole), addsACall);
        // The same object as before the update, so a view bound to it keeps its blocks and sees
        // only the new one arrive.
        QCOMPARE(blocksOf(1), blocks.data());
        QCOMPARE(blocks->text(), reply.text);
        QCOMPARE(blocks->rowCount(), 2);
        QCOMPARE(blocks->data(blocks->index(1), MarkdownBlockModel::BlockRole).toString(), u"Second paragraph"_s);

        // A reply taken away lets its blocks go.
        model.setMessages({question});
        // Polled, because the block model may be deleted only once the event loop runs.
        QTRY_VERIFY(blocks.isNull());
    }
};

TOVIMBLE_TEST(ChatListModelsTest)
#include "ChatListModelsTest.moc"
