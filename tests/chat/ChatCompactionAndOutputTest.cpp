#include "ChatTestSupport.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

// Compaction events reload the compacted conversation; CodeAct output is
// collected per tool call; exports answer until the workspace exists.
class ChatCompactionAndOutputTest : public QObject {
    Q_OBJECT

private slots:
    void aCompactionEventReloadsTheOpenAndListedCopy()
    {
        ChatFixture chat;
        Conversation conversation = Conversation::make();
        for (int i = 0; i < 4; ++i)
            conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"turn %1"_s.arg(i)));
        chat.store.save(conversation);
        chat.makeViewModel();
        chat.vm->selectConversation(conversation.id, QUuid());

        // The compactor saves the compacted conversation, then tells.
        Conversation compacted = conversation;
        compacted.messages = {AssistantMessage::make(MessageRole::system, u"Summary of earlier turns"_s),
                              conversation.messages.last()};
        chat.store.save(compacted);
        const CompactionEvent event{conversation.id, QUuid::createUuid(), 3, QDateTime::currentDateTimeUtc()};
        chat.vm->handleCompactionEvent(event);
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        QTRY_COMPARE(chat.vm->activeConversation()->messages.size(), 2);
        QCOMPARE(chat.shownMessages(), (QStringList{u"system: Summary of earlier turns"_s, u"user: turn 3"_s}));
        QCOMPARE(chat.vm->conversations().first().messages.size(), 2);
    }

    void aCompactionEventForAnUnknownConversationIsOnlyNoted()
    {
        ChatFixture chat;
        const CompactionEvent event{QUuid::createUuid(), QUuid::createUuid(), 1, QDateTime::currentDateTimeUtc()};
        chat.vm->handleCompactionEvent(event);
        QCOMPARE(chat.vm->lastCompactionEvent(), event);
        QTest::qWait(30);
        QVERIFY(!chat.vm->activeConversation());
        QVERIFY(chat.vm->conversations().isEmpty());
    }

    void codeActOutputIsCollectedPerToolCallInArrivalOrder()
    {
        ChatFixture chat;
        QSignalSpy changes(chat.vm.get(), &ChatViewModel::codeActLiveOutputsChanged);
        const auto chunk = [](const QString& call, const QString& text, bool isStderr) {
            return CodeActOutputChunk{QUuid(), call, text, isStderr, QDateTime::currentDateTimeUtc()};
        };
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 1\n"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"warn"_s, true));
        chat.vm->appendCodeActOutput(chunk(u"c2"_s, u"other"_s, false));
        chat.vm->appendCodeActOutput(chunk(u"c1"_s, u"line 2\n"_s, false));
        QCOMPARE(chat.vm->codeActLiveOutputs().value(u"c1"_s), (CodeActLiveOutput{u"line 1\nline 2\n"_s, u"warn"_s}));
        QCOMPARE(chat.vm->codeActLiveOutputs().value(u"c2"_s), (CodeActLiveOutput{u"other"_s, QString()}));
        QCOMPARE(chat.vm->codeActLiveOutput(u"c1"_s).value(u"stderr"_s).toString(), u"warn"_s);
        QCOMPARE(changes.size(), 4);
        QCOMPARE(changes.last().first().toString(), u"c1"_s);
    }

    void anExportWithoutAWorkspaceSaysSo()
    {
        ChatFixture chat;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"markdown"_s);
        QVERIFY(chat.vm->lastExportResult());
        QVERIFY(!chat.vm->lastExportResult()->success);
        QCOMPARE(chat.vm->lastExportMessage(), u"Workspace is not ready yet"_s);
        const QUuid first = chat.vm->lastExportResult()->id;
        chat.vm->exportConversation(QUuid::createUuid().toString(), u"pdf"_s);
        QVERIFY(chat.vm->lastExportResult()->id != first);
    }
};

TOVIMBLE_TEST(ChatCompactionAndOutputTest)
#include "ChatCompactionAndOutputTest.moc"
