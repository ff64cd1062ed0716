#include "ChatTestSupport.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

FakeHttpServer::Response slowly(FakeHttpServer::Response streamed)
{
    streamed.partDelayMs = 60;
    return streamed;
}

QStringList manyWords()
{
    QStringList words;
    for (int i = 0; i < 30; ++i)
        words.append(u"word%1 "_s.arg(i));
    return words;
}

} // namespace

// Stopping a turn: the view model is idle at once, the turn keeps what it
// had, and its late clean-up never writes over the turn that follows.
class ChatStopTest : public QObject {
    Q_OBJECT

private slots:
    void stoppingEndsTheTurnAtOnceAndKeepsWhatStreamed_data() { addProviderFamilies(); }

    void stoppingEndsTheTurnAtOnceAndKeepsWhatStreamed()
    {
        QFETCH(ModelProvider, provider);
        ChatFixture chat(provider);
        chat.server.enqueue(slowly(chat.answer(manyWords())));
        chat.type(u"Count slowly"_s);
        QTRY_VERIFY(chat.shownMessages().size() == 2 && chat.shownMessages().last().contains(u"word0"_s));

        chat.vm->setInputText(u"next question"_s);
        chat.vm->stopCurrentTurn();
        QVERIFY(!chat.vm->isProcessing());
        QVERIFY(chat.vm->canSend());
        QCOMPARE(chat.vm->inputText(), u"next question"_s);
        QVERIFY(chat.shownMessages().last().endsWith(QString::fromUtf8(ChatViewModel::kCutOffNote)));
        chat.waitForIdle();

        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(chat.roles(open), (QStringList{u"user"_s, u"assistant"_s}));
        QVERIFY(open.messages.last().text.startsWith(u"word0 "_s));
        QVERIFY(open.messages.last().text.endsWith(QString::fromUtf8(ChatViewModel::kCutOffNote)));
        QVERIFY(!open.messages.last().text.contains(u"word29"_s));
        QVERIFY(!chat.vm->errorMessage());
        QCOMPARE(ChatFixture::lines(*chat.onDisk(open.id)), ChatFixture::lines(open));
        QCOMPARE(chat.vm->conversations().size(), 1);
    }

    void aStoppedTurnNeverWritesOverTheNextOne()
    {
        ChatFixture chat(ModelProvider::anthropic);
        chat.server.enqueue(slowly(chat.answer(manyWords())));
        chat.server.enqueue(chat.answer({u"Here is "_s, u"the second answer"_s}));
        chat.type(u"First question"_s);
        QTRY_VERIFY(chat.shownMessages().size() == 2 && chat.shownMessages().last().contains(u"word0"_s));

        // From the second message on, every state the views see holds it.
        bool secondSent = false;
        QStringList lostIn;
        QObject::connect(chat.vm.get(), &ChatViewModel::activeConversationChanged, chat.vm.get(), [&] {
            if (secondSent && !chat.shownMessages().contains(u"user: Second question"_s))
                lostIn.append(chat.shownMessages().join(u" | "_s));
        });
        chat.vm->stopCurrentTurn();
        secondSent = true;
        chat.type(u"Second question"_s);
        QVERIFY(chat.vm->isProcessing());
        chat.waitForIdle();

        QVERIFY2(lostIn.isEmpty(), qPrintable(lostIn.join(u"\n"_s)));
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(chat.roles(open), (QStringList{u"user"_s, u"assistant"_s, u"user"_s, u"assistant"_s}));
        QCOMPARE(open.messages[0].text, u"First question"_s);
        QVERIFY(open.messages[1].text.endsWith(QString::fromUtf8(ChatViewModel::kCutOffNote)));
        QCOMPARE(open.messages[2].text, u"Second question"_s);
        QCOMPARE(open.messages[3].text, u"Here is the second answer"_s);
        QCOMPARE(ChatFixture::lines(*chat.onDisk(open.id)), ChatFixture::lines(open));
        // The second request carried the first exchange, cut-off reply and all.
        QCOMPARE(chat.server.requestCount(), 2);
        const QByteArray second = chat.server.requests().at(1).body;
        QVERIFY(second.contains("First question") && second.contains("word0") && second.contains("Second question"));
    }

    // The view model owns the chat's service: releasing it mid-turn ends
    // the turn without touching what is already gone, and saves nothing.
    void releasingTheViewModelMidTurnIsSafe()
    {
        ChatFixture chat(ModelProvider::anthropic);
        chat.addTools();
        chat.server.enqueue(slowly(chat.answer(manyWords())));
        chat.type(u"Count slowly"_s);
        QTRY_VERIFY(chat.shownMessages().size() == 2);
        const QUuid id = chat.vm->activeConversation()->id;

        QSignalSpy answered(&chat.session, &QNetworkAccessManager::finished);
        chat.messagesTester.reset();
        chat.conversationsTester.reset();
        chat.vm.reset();
        // The reply ends, dropped or whole, and every save queued by then
        // is done.
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 20000);
        chat.settle();
        // The person's message was saved when the turn began; nothing of
        // the reply is written once the view model is gone.
        const std::optional<Conversation> saved = chat.onDisk(id);
        QVERIFY(saved);
        QCOMPARE(chat.roles(*saved), QStringList{u"user"_s});
    }

    void stoppingWithNothingRunningChangesNothing()
    {
        ChatFixture chat;
        chat.vm->setInputText(u"draft"_s);
        QSignalSpy processing(chat.vm.get(), &ChatViewModel::isProcessingChanged);
        chat.vm->stopCurrentTurn();
        QCOMPARE(chat.vm->inputText(), u"draft"_s);
        QVERIFY(!chat.vm->isProcessing());
        QVERIFY(processing.isEmpty());
        QVERIFY(!chat.vm->activeConversation());
    }
};

TOVIMBLE_TEST(ChatStopTest)
#include "ChatStopTest.moc"
