/*
 * Feeds hand-made streaming events and whole-conversation updates to a fixture's view model,
 * without sending a request to the fake server. Two results are checked: the open conversation,
 * which changes at once, and the list model and change signals, which follow later through the
 * display throttle. So the tests read the conversation straight after the call, but poll for what
 * the views show. Events need an open conversation, which is why nearly every test starts with
 * newConversation. The frame test emits the service's signal instead of calling the view model, so
 * that the metrics strip hears the same events.
 */
#include "ChatTestSupport.h"
#include "core/DisplayThrottle.h"
#include "cost/views/StreamingMetricsViewModel.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// The third member stays value-initialised, since the tests look only at the calls' ids, order and
// number.
ToolCall toolCall(const QString& id, const QString& name)
{
    return ToolCall{id, name, {}};
}

} // namespace

// Stream events applied to the open conversation one by one, the merge of
// whole-conversation updates, and the display throttle in front of both.
class ChatStreamingEventsTest : public QObject {
    Q_OBJECT

private slots:
    // Both events carry the same id, so the second must find the message the first one made
    // instead of appending another empty one.
    void startedTwiceLeavesOnePlaceholder()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::started(reply));
        chat.vm->handleStreamingEvent(StreamingEvent::started(reply));
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.messages.size(), 1);
        QCOMPARE(open.messages.first().id, reply);
        QVERIFY(open.messages.first().role == MessageRole::assistant);
        QVERIFY(open.messages.first().text.isEmpty());
    }

    // No started event comes first: the first delta makes the message under its id, the second
    // finds it there, and "Hel" plus "lo" gives "Hello".
    void deltasForAnUnknownMessageCreateItThenAppend()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        // Taken by value before the deltas, so the last check can tell that streamed text leaves
        // the conversation's time alone.
        const QDateTime updatedAt = chat.vm->activeConversation()->updatedAt;
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"Hel"_s));
        chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"lo"_s));
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.messages.size(), 1);
        QCOMPARE(open.messages.first().text, u"Hello"_s);
        QCOMPARE(open.updatedAt, updatedAt);
    }

    // The sequence c1, c1, c2 leaves two calls in order of arrival. All three land on one message,
    // which the first event has to create with empty text, as nothing was started.
    void toolCallsAreAddedOncePerID()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::toolCallReady(reply, toolCall(u"c1"_s, u"files_read"_s)));
        chat.vm->handleStreamingEvent(StreamingEvent::toolCallReady(reply, toolCall(u"c1"_s, u"files_read"_s)));
        chat.vm->handleStreamingEvent(StreamingEvent::toolCallReady(reply, toolCall(u"c2"_s, u"files_write"_s)));
        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.messages.size(), 1);
        QVERIFY(open.messages.first().text.isEmpty());
        QCOMPARE(open.messages.first().toolCalls->size(), 2);
        QCOMPARE(open.messages.first().toolCalls->at(0).id, u"c1"_s);
        QCOMPARE(open.messages.first().toolCalls->at(1).id, u"c2"_s);
    }

    void eventsThatChangeNothing_data()
    {
        QTest::addColumn<StreamingEvent>("event");
        // This id belongs to no message, so the "done" and "withdrawn, unknown" rows also show
        // that neither event creates the message it names.
        const QUuid reply = QUuid::createUuid();
        QTest::newRow("metrics") << StreamingEvent::metricsUpdate(StreamingMetrics{});
        QTest::newRow("done") << StreamingEvent::done(reply);
        QTest::newRow("retry") << StreamingEvent::retryProgress(1, 4, 1.5);
        QTest::newRow("withdrawn, unknown") << StreamingEvent::retracted(reply);
    }

    void eventsThatChangeNothing()
    {
        QFETCH(StreamingEvent, event);
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        // A full copy, not a reference: a reference would follow the open conversation and the
        // comparison would hold whatever the event did.
        const Conversation before = *chat.vm->activeConversation();
        chat.vm->handleStreamingEvent(event);
        QCOMPARE(*chat.vm->activeConversation(), before);
    }

    // The three kinds used here each create a message when a conversation is open; with none, they
    // must not open one to hold it.
    void withNoOpenConversationEventsAreDropped()
    {
        ChatFixture chat;
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::started(reply));
        chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"lost"_s));
        chat.vm->handleStreamingEvent(StreamingEvent::toolCallReady(reply, toolCall(u"c1"_s, u"files_read"_s)));
        QVERIFY(!chat.vm->activeConversation());
        QCOMPARE(chat.vm->messageList()->rowCount(), 0);
    }

    void aWithdrawnReplyLeavesTheConversation()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::started(reply));
        chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"half"_s));
        chat.vm->handleStreamingEvent(StreamingEvent::retracted(reply));
        QVERIFY(chat.vm->activeConversation()->messages.isEmpty());
        // Polled, because rows follow the throttle. The three events may fall within one interval,
        // in which case the row never appears at all.
        QTRY_COMPARE(chat.vm->messageList()->rowCount(), 0);
    }

    // However fast deltas come, the views see one change per interval, and
    // it carries everything that came.
    void streamedChangesReachTheViewsAtMostOncePerInterval()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        // The spies start once the conversation is open, so the counts below cover the streamed
        // events alone.
        QSignalSpy shown(chat.vm.get(), &ChatViewModel::activeConversationChanged);
        QSignalSpy rowChanges(chat.vm->messageList(), &QAbstractItemModel::dataChanged);
        QSignalSpy rowInserts(chat.vm->messageList(), &QAbstractItemModel::rowsInserted);
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::started(reply));
        for (int i = 0; i < 200; ++i)
            chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"x"_s));

        // Control has not gone back to the event loop since the first event, so the conversation
        // holds all 200 letters while the views still have nothing.
        QCOMPARE(chat.vm->activeConversation()->messages.first().text, QString(200, u'x'));
        QCOMPARE(shown.size(), 0);
        QCOMPARE(chat.vm->messageList()->rowCount(), 0);

        QTRY_COMPARE(shown.size(), 1);
        // One insert and no data change means the row arrives with its full text, not empty and
        // filled in afterwards.
        QCOMPARE(rowInserts.size(), 1);
        QCOMPARE(rowChanges.size(), 0);
        QCOMPARE(chat.shownMessages(), QStringList{u"assistant: "_s + QString(200, u'x')});

        // The next burst is one row change.
        for (int i = 0; i < 50; ++i)
            chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"y"_s));
        // The counts run on from the first burst: a second change signal, the first change to an
        // existing row, and still the single insert.
        QTRY_COMPARE(shown.size(), 2);
        QCOMPARE(rowChanges.size(), 1);
        QCOMPARE(rowInserts.size(), 1);
        // Nothing more is due: a change reaches the views only at the
        // display's next turn, and none waits.
        QVERIFY(!chat.vm->isDisplayPending());
        QCOMPARE(shown.size(), 2);
    }

    // While the window's frames come, a due change waits for the next
    // frame and is shown right after it, once, with all that came; the
    // metrics strip under the reply keeps the same pace.
    void whileFramesComeADueChangeIsShownAfterTheNextFrame()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        QSignalSpy shown(chat.vm.get(), &ChatViewModel::activeConversationChanged);
        QSignalSpy rowInserts(chat.vm->messageList(), &QAbstractItemModel::rowsInserted);
        StreamingMetricsViewModel strip(nullptr);
        strip.attach(&chat.vm->assistantService());
        const QUuid reply = QUuid::createUuid();
        // Emitted by the service, which both the view model and the strip listen to, so one event
        // drives both.
        emit chat.vm->assistantService().streamingEvent(StreamingEvent::started(reply));
        // Created after the started event, so a strip change caused by that event is not counted
        // among those expected below.
        QSignalSpy stripChanges(&strip, &StreamingMetricsViewModel::changed);
        for (int i = 0; i < 200; ++i) {
            emit chat.vm->assistantService().streamingEvent(StreamingEvent::contentDelta(reply, u"x"_s));
            emit chat.vm->assistantService().streamingEvent(StreamingEvent::metricsUpdate(StreamingMetrics{}));
        }
        // This frame tells the throttle that the window is drawing, which is what makes the due
        // change wait for another frame.
        DisplayThrottle::noteFrameShown();

        // Waiting for either condition lets a change shown too early end the wait, so the count on
        // the next line reports it instead of a timeout.
        QVERIFY(waitUntil([&] { return chat.vm->isDisplayAwaitingFrame() || !shown.isEmpty(); }, "the change due"));
        QCOMPARE(shown.size(), 0);
        QCOMPARE(stripChanges.size(), 0);
        // The second frame releases the waiting change.
        DisplayThrottle::noteFrameShown();
        QVERIFY(waitUntil([&] { return !shown.isEmpty() && !stripChanges.isEmpty(); }, "the change shown"));
        // 200 deltas and 200 metrics updates come down to one change for the conversation and one
        // for the strip.
        QCOMPARE(shown.size(), 1);
        QCOMPARE(rowInserts.size(), 1);
        QCOMPARE(stripChanges.size(), 1);
        QCOMPARE(chat.shownMessages(), QStringList{u"assistant: "_s + QString(200, u'x')});
        QVERIFY(!chat.vm->isDisplayPending());
    }

    void anUpdateKeepsThePlaceholderTheOpenCopyHasAndTakesTheTitle()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        // Copied before the delta below, so the update knows nothing of the streaming reply and
        // the merge has to keep it from the open copy.
        Conversation update = *chat.vm->activeConversation();
        AssistantMessage question = AssistantMessage::make(MessageRole::user, u"Question"_s);
        // Ten seconds before now for the question and ten after for the tool output leave a gap,
        // and the merged order puts the reply, created in between, into it.
        question.timestamp = QDateTime::currentDateTimeUtc().addSecs(-10);
        AssistantMessage later = AssistantMessage::make(MessageRole::tool, u"Tool output"_s);
        later.timestamp = QDateTime::currentDateTimeUtc().addSecs(10);
        const QUuid reply = QUuid::createUuid();
        chat.vm->handleStreamingEvent(StreamingEvent::contentDelta(reply, u"Streaming"_s));

        update.title = u"Retitled"_s;
        update.messages = {question, later};
        chat.vm->assistantServiceDidUpdateConversation(&chat.vm->assistantService(), update);

        const Conversation& open = *chat.vm->activeConversation();
        QCOMPARE(open.title, u"Retitled"_s);
        QCOMPARE(ChatFixture::lines(open),
                 (QStringList{u"user: Question"_s, u"assistant: Streaming"_s, u"tool: Tool output"_s}));
    }

    void anUpdateOfAnotherConversationThroughTheServiceIsIgnored()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        const Conversation before = *chat.vm->activeConversation();
        Conversation other = Conversation::make();
        other.appendMessage(AssistantMessage::make(MessageRole::user, u"Elsewhere"_s));
        // The sender is the chat's own service, so what sets this update apart is the conversation
        // it carries, not where it came from.
        chat.vm->assistantServiceDidUpdateConversation(&chat.vm->assistantService(), other);
        QCOMPARE(*chat.vm->activeConversation(), before);

        // Applied directly, an update of another conversation replaces the open one.
        chat.vm->applyConversationUpdate(other);
        QCOMPARE(chat.vm->activeConversation()->id, other.id);
    }

    // The fixture adds no delegate itself, so the one counted here comes from the view model it
    // builds.
    void theViewModelListensToItsServiceOnce()
    {
        ChatFixture chat;
        QCOMPARE(chat.vm->assistantService().delegates().count(), 1);
    }
};

TOVIMBLE_TEST(ChatStreamingEventsTest)
#include "ChatStreamingEventsTest.moc"
