/*
 * Follows a compaction from the turn that triggers it to the banner and the sheet a person sees,
 * and back again through a restore. A real compactor service works on the fixture's store, while a
 * fake HTTP server gives both the summary and the chat replies in the order they were queued.
 * Events from the compactor reach the view model through queued connections, and the QML pane is
 * laid out on later frames, so many checks poll instead of looking once. Where the long turn is
 * not the point, a conversation that already has a folded segment is saved and opened directly.
 */
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"

#include "../branching/LongConversation.h"
#include "branching/ContextCompactorService.h"
#include "branching/MessageHistory.h"

#include <QQuickItem>

using namespace Qt::StringLiterals;

namespace {

// Serves both as the fake server's summary reply and as the ready-made segment's summary, so the
// tests can compare the shown text with it exactly.
const QString kChatSummary = u"Billing migration: parts 0-20 moved; schema v2 agreed."_s;

// The chat over a real compactor, wired as the app wires it: the chat's
// assistant service compacts, the chat hears of it on a later pass.
struct CompactingChat {
    CompactingChat() { attach(); }

    // Ties the compactor to the current view model. It has to run again after makeViewModel,
    // because the assistant service and the receiver of both connections belong to the view model
    // that was replaced.
    void attach()
    {
        compactor.setAssistantService(&chat.vm->assistantService());
        compactor.setSettingsStore(&chat.settings.store);
        // The compactor is a plain member of this struct, so the shared pointer gets a deleter
        // that does nothing; the usual one would delete an object that was never allocated on its
        // own.
        chat.vm->assistantService().collaborators().contextCompactor =
            std::shared_ptr<ContextCompactor>(&compactor, [](ContextCompactor*) {});
        // Queued, so the handler runs when the event loop next turns and not inside the
        // compactor's emit. A test must therefore poll for the event even after the chat is idle.
        QObject::connect(&compactor, &ContextCompactorService::compactionEvents, chat.vm.get(),
                         &ChatViewModel::handleCompactionEvent, Qt::QueuedConnection);
        QObject::connect(&compactor, &ContextCompactorService::compactionFailed, chat.vm.get(),
                         &ChatViewModel::handleCompactionFailure, Qt::QueuedConnection);
    }
    // Saves the conversation and opens it in a freshly started chat.
    void openStored(const Conversation& conversation)
    {
        // The order matters: the file has to exist before the new view model starts, and the
        // compactor has to be tied to that new view model before a turn can run in it.
        chat.store.save(conversation);
        chat.makeViewModel();
        attach();
        chat.open(conversation.id);
    }

    // Declared before the compactor, whose initializer takes the store and the privacy object from
    // it; members are built in the order of declaration.
    ChatFixture chat;
    ContextCompactorService compactor{chat.store, chat.privacy};
};

// A stored conversation with one compacted segment of `folded` messages.
Conversation withSegment(int folded, ConversationPrivacy privacy = ConversationPrivacy::normal,
                         const QString& summary = kChatSummary)
{
    Conversation conversation = Conversation::make(privacy);
    QList<AssistantMessage> originals;
    for (int i = 0; i < folded; ++i) {
        // Even indexes are the user's and odd ones the assistant's. Message 1 has no text but two
        // tool calls, so a segment needs at least two messages to contain such a row.
        AssistantMessage message = AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                          i == 1 ? QString() : u"old %1"_s.arg(i));
        if (i == 1)
            message.toolCalls = QList<ToolCall>{ToolCall{u"c1"_s, u"files_read"_s, {}}, ToolCall{u"c2"_s, u"linux_exec"_s, {}}};
        originals.append(message);
    }
    conversation.compactedHistory =
        QList<CompactedSegment>{{QUuid::createUuid(), QDateTime::currentDateTimeUtc(), summary, originals}};
    // The live list has 3 messages: the marked summary, a question and an answer. A restore puts
    // the folded ones in the summary's place, so withSegment(2) ends with 2 + 2 = 4.
    conversation.messages = {AssistantMessage::make(MessageRole::user, kCompactedSummaryMarker.toString() + u'\n' + summary),
                             AssistantMessage::make(MessageRole::user, u"recent question"_s),
                             AssistantMessage::make(MessageRole::assistant, u"recent answer"_s)};
    return conversation;
}

} // namespace

class ChatCompactionViewTest : public QObject {
    Q_OBJECT

private slots:
    // A long chat passes the threshold in a turn: compacted once, the
    // banner says so, the sheet shows the turns, and a restore puts them
    // back; after a restart the file shows what the chat showed.
    void aLongChatIsCompactedAndRestored()
    {
        CompactingChat c;
        const Conversation recorded = LongConversation::make();
        c.openStored(recorded);
        QVERIFY(c.chat.vm->compactionBanner().isEmpty());

        // The summary is requested within the turn, ahead of the chat's own request, so its answer
        // has to be queued first. Swapped, the chat's reply would be taken for the summary.
        c.chat.server.enqueue(ProviderFixtures::answer(c.chat.provider(), false, {kChatSummary}));
        c.chat.server.enqueue(c.chat.answer({u"Parts 21 to 29 are left."_s}));
        c.chat.type(u"What is left to migrate?"_s);
        c.chat.waitForIdle();
        // The event comes through a queued connection and may still be on its way when the chat is
        // already idle.
        QTRY_VERIFY(c.chat.vm->lastCompactionEvent());

        const Conversation compacted = *c.chat.vm->activeConversation();
        QCOMPARE(compacted.compactedHistory->size(), 1);
        const CompactedSegment segment = compacted.compactedHistory->first();
        // The number of folded messages is the compactor's choice, so it is read from the segment,
        // and the event, the banner and the sheet are held to that same number.
        const int folded = int(segment.originalMessages.size());
        QCOMPARE(c.chat.vm->lastCompactionEvent()->turnsCompacted, folded);
        QCOMPARE(c.chat.vm->compactionBanner().value(u"text"_s).toString(),
                 u"Compacted %1 earlier turns into summary"_s.arg(folded));
        QCOMPARE(c.chat.shownMessages().first(), u"user: "_s + kCompactedSummaryMarker.toString() + u'\n' + kChatSummary);
        QCOMPARE(c.chat.shownMessages().last(), u"assistant: Parts 21 to 29 are left."_s);
        // The cut between folded and kept messages must not part a tool call from its result.
        QVERIFY(LongConversation::toolPairsIntact(compacted.messages));
        // The compacted state has to be in the file as well as in memory, or a restart would bring
        // the long version back.
        QCOMPARE(ChatFixture::lines(*c.chat.onDisk(recorded.id)), ChatFixture::lines(compacted));

        c.chat.vm->inspectLatestCompactedSegment();
        const QVariantMap sheet = c.chat.vm->compactedSegmentSheet();
        QCOMPARE(sheet.value(u"title"_s).toString(), u"%1 compacted turns"_s.arg(folded));
        QCOMPARE(sheet.value(u"messages"_s).toList().size(), folded);
        QCOMPARE(sheet.value(u"storedOnDisk"_s).toBool(), true);
        QCOMPARE(sheet.value(u"summary"_s).toString(), kChatSummary);

        c.chat.vm->restoreInspectedSegment();
        // A restore that succeeds closes the sheet by itself, so the closed sheet is the sign that
        // it is done.
        QTRY_VERIFY(!c.chat.vm->isInspectingCompactedSegment());
        const Conversation restored = *c.chat.vm->activeConversation();
        // With its one segment gone the history is unset, not left as an empty list.
        QVERIFY(!restored.compactedHistory);
        QCOMPARE(restored.messages.mid(0, recorded.messages.size()), recorded.messages);
        // The two extra messages are this turn's question and answer. A summary left behind would
        // make it three.
        QCOMPARE(restored.messages.size(), recorded.messages.size() + 2);
        QVERIFY(c.chat.vm->compactionBanner().isEmpty());
        // The token total has to be counted again from the restored messages, since the folded
        // ones are part of the conversation once more.
        QCOMPARE(c.chat.vm->sessionTokenTotal(), estimateConversationTokens(restored));

        // Outstanding work is let finish before the view model is replaced, so that the new one
        // reads the restored file. The compactor is not attached again, as no further turn is
        // sent.
        c.chat.settle();
        c.chat.makeViewModel();
        c.chat.open(recorded.id);
        QCOMPARE(ChatFixture::lines(*c.chat.vm->activeConversation()), ChatFixture::lines(restored));
        QVERIFY(!c.chat.vm->activeConversation()->compactedHistory);
    }

    // A restore that cannot be done leaves the conversation and the sheet
    // as they were, and says why.
    void aRestoreThatCannotBeDoneChangesNothing()
    {
        CompactingChat c;
        const Conversation stored = withSegment(4);
        c.openStored(stored);
        c.chat.vm->inspectLatestCompactedSegment();
        QVERIFY(c.chat.vm->isInspectingCompactedSegment());

        const Conversation before = *c.chat.vm->activeConversation();
        // The copy has the same messages and summary but a new id. That it is refused shows that a
        // segment is found by its id and not by its content.
        CompactedSegment gone = stored.compactedHistory->first();
        gone.id = QUuid::createUuid();
        awaitTask(c.chat.vm->restoreCompactedSegment(gone));
        // awaitTask returns when the restore has finished, so these checks need no polling:
        // memory, file and sheet must be unchanged already.
        QCOMPARE(*c.chat.vm->activeConversation(), before);
        QCOMPARE(c.chat.onDisk(stored.id)->compactedHistory->size(), 1);
        QVERIFY(c.chat.vm->isInspectingCompactedSegment());
        QVERIFY(c.chat.vm->errorMessage()->contains(u"could not be restored"_s));

        // While a reply runs, the restore waits for it.
        c.chat.vm->dismissError();
        // Two parts with 300 ms between them keep the reply running long enough for the restore to
        // be asked for in the middle of it.
        FakeHttpServer::Response slow = c.chat.answer({u"slow"_s, u" reply"_s});
        slow.partDelayMs = 300;
        c.chat.server.enqueue(slow);
        c.chat.type(u"go on"_s);
        QVERIFY(c.chat.vm->isProcessing());
        // The call comes back with a message while the reply is still running, and the segment
        // stays folded. The earlier error was dismissed first, so the text checked next can only
        // be a new one.
        awaitTask(c.chat.vm->restoreCompactedSegment(stored.compactedHistory->first()));
        QVERIFY(c.chat.vm->errorMessage()->contains(u"once the agent has finished"_s));
        QVERIFY(c.chat.vm->activeConversation()->compactedHistory);
        // Lets the slow reply end before the fixture is torn down.
        c.chat.waitForIdle();
    }

    // The summary request gets the 500 and the chat request the next answer. The turn goes on with
    // the messages unfolded, and the failure is shown beside the reply, not instead of it.
    void aSummaryThatFailsIsSaidInTheChat()
    {
        CompactingChat c;
        c.openStored(LongConversation::make());
        c.chat.server.enqueue(FakeHttpServer::Response::json(500, {{u"error"_s, QJsonObject{{u"message"_s, u"overloaded"_s}}}}));
        c.chat.server.enqueue(c.chat.answer({u"Still here."_s}));
        c.chat.type(u"Next?"_s);
        c.chat.waitForIdle();
        QVERIFY(!c.chat.vm->activeConversation()->compactedHistory);
        // The failure also arrives through a queued connection, so it may come after the chat is
        // idle.
        QTRY_VERIFY(c.chat.vm->errorMessage());
        QVERIFY(c.chat.vm->errorMessage()->startsWith(u"The older messages could not be summarised"_s));
        QCOMPARE(c.chat.shownMessages().last(), u"assistant: Still here."_s);
    }

    // The banner and sheet as a person meets them in the chat pane.
    void theBannerOpensTheSheetWhichRestores()
    {
        CompactingChat c;
        // One folded message, so that the banner and the sheet have to use the singular "turn".
        const Conversation stored = withSegment(1);
        c.openStored(stored);
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        QVERIFY(pane.root);
        // The root item takes the size of the view, so the resize below decides the layout the
        // checks measure.
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        QTRY_VERIFY(pane.visible("compactionBanner"));
        QCOMPARE(pane.text("compactionBannerText"), u"Compacted 1 earlier turn into summary"_s);
        // Laid out in the column, under the top of the pane.
        QTRY_VERIFY(pane.item("compactionBanner")->height() > 20);
        // The banner has to fill the pane's width less 24, which is 876 here. The layout settles
        // on a later pass, hence the wait.
        QTRY_COMPARE(pane.item("compactionBanner")->width(), 900.0 - 24);

        // The sheet is looked up anew each time, as it comes and goes during the test and a kept
        // pointer could outlive it.
        auto sheet = [&] { return shownItem(pane.view.contentItem(), u"compactedSegmentSheet"_s); };
        // A missing item gives an empty string, so the comparison fails with a readable message
        // instead of reading through a null pointer.
        auto text = [&](const QString& name) {
            QQuickItem* item = shownItem(sheet(), name);
            return item ? item->property("text").toString() : QString();
        };
        QVERIFY(clickItem(pane.item("compactionBanner")));
        QVERIFY(c.chat.vm->isInspectingCompactedSegment());
        // The view model's flag changes with the click, but the sheet's item appears later, so one
        // is checked at once and the other polled for.
        QTRY_VERIFY(sheet());
        QCOMPARE(text(u"compactedSegmentTitle"_s), u"1 compacted turn"_s);
        QCOMPARE(text(u"compactedSegmentSummary"_s), kChatSummary);
        QCOMPARE(text(u"compactedSegmentFootnote"_s),
                 u"These messages are stored on disk and don't count against the running token budget."_s);
        QCOMPARE(text(u"compactedMessageRole"_s), u"USER"_s);

        // Escape closes it; the banner opens it again.
        QTest::keyClick(&pane.view, Qt::Key_Escape);
        QTRY_VERIFY(!sheet());
        // Escape has to clear the view model's state too; a sheet merely hidden would leave the
        // flag set.
        QVERIFY(!c.chat.vm->isInspectingCompactedSegment());
        QVERIFY(clickItem(pane.item("compactionBanner")));
        QVERIFY(c.chat.vm->isInspectingCompactedSegment());
        QTRY_VERIFY(sheet());
        QVERIFY(clickItem(shownItem(sheet(), u"compactedSegmentRestore"_s)));
        QTRY_VERIFY(!sheet());
        QTRY_VERIFY(!pane.visible("compactionBanner"));
        // The first original is back at the front, where the summary message stood.
        QCOMPARE(c.chat.vm->activeConversation()->messages.first().text, u"old 0"_s);
        // The save may follow the change in memory, so the file is polled for.
        QTRY_VERIFY(!c.chat.onDisk(stored.id)->compactedHistory);
    }

    // A sheet of several messages: a message without text shows its tools
    // only; a private chat's footnote does not claim the disk.
    void theSheetListsEachMessageAndTellsWhereItIsKept()
    {
        CompactingChat c;
        // Three messages give one row of each kind that matters: plain text at 0 and 2, tool calls
        // without text at 1.
        const Conversation stored = withSegment(3);
        c.openStored(stored);
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        QTRY_VERIFY(pane.visible("compactionBanner"));
        QCOMPARE(pane.text("compactionBannerText"), u"Compacted 3 earlier turns into summary"_s);
        c.chat.vm->inspectLatestCompactedSegment();
        auto sheet = [&] { return shownItem(pane.view.contentItem(), u"compactedSegmentSheet"_s); };
        QTRY_VERIFY(sheet());
        QCOMPARE(shownItem(sheet(), u"compactedSegmentTitle"_s)->property("text").toString(), u"3 compacted turns"_s);
        // The list lays its rows out on its next polish.
        QTRY_COMPARE(QuickViewFixture::visualChildren(sheet(), u"compactedMessage"_s).size(), 3);
        // Fetched once the count is right, because rows read earlier could be an incomplete list.
        const QList<QQuickItem*> rows = QuickViewFixture::visualChildren(sheet(), u"compactedMessage"_s);
        QQuickItem* toolOnly = rows.at(1);
        QCOMPARE(shownItem(toolOnly, u"compactedMessageRole"_s)->property("text").toString(), u"ASSISTANT"_s);
        // The empty text must not be shown as a blank line; the row has just the role and the
        // tools.
        QVERIFY(!shownItem(toolOnly, u"compactedMessageText"_s));
        QCOMPARE(shownItem(toolOnly, u"compactedMessageTools"_s)->property("text").toString(),
                 u"→ tools: files_read, linux_exec"_s);
        QVERIFY(!shownItem(rows.at(0), u"compactedMessageTools"_s));
        // Closed first, so that the sheet awaited below is the one for the incognito chat and not
        // this one still open.
        c.chat.vm->closeCompactedSegment();
        QTRY_VERIFY(!sheet());

        // An incognito chat with compacted turns, in memory only.
        Conversation secret = withSegment(2, ConversationPrivacy::incognito);
        // The mode is set for this id before the conversation becomes active, and the test itself
        // never saves it.
        c.chat.privacy.setMode(secret.id, ConversationPrivacy::incognito);
        c.chat.vm->setActiveConversation(secret);
        c.chat.vm->inspectLatestCompactedSegment();
        QTRY_VERIFY(sheet());
        QCOMPARE(c.chat.vm->compactedSegmentSheet().value(u"storedOnDisk"_s).toBool(), false);
        const QString footnote = shownItem(sheet(), u"compactedSegmentFootnote"_s)->property("text").toString();
        QVERIFY(!footnote.contains(u"stored on disk"_s));
        QVERIFY(footnote.contains(u"memory only"_s));
        QVERIFY(clickItem(shownItem(sheet(), u"compactedSegmentRestore"_s)));
        QTRY_VERIFY(!sheet());
        // Two restored messages and the question and answer. The summary has gone, so 3 - 1 + 2 =
        // 4.
        QCOMPARE(c.chat.vm->activeConversation()->messages.size(), 4);
        // A restore in a normal chat rewrites the file; here it must not create one.
        QVERIFY(!QFile::exists(c.chat.store.filePath(secret.id)));
    }

    // A summary longer than the sheet scrolls within it: the messages and
    // the buttons stay on the sheet, and Restore answers a click.
    void aLongSummaryLeavesTheButtonsOnTheSheet()
    {
        CompactingChat c;
        QStringList lines;
        // In a window 700 high, 200 lines would get 3.5 pixels each, so the summary cannot fit
        // without scrolling.
        for (int i = 0; i < 200; ++i)
            lines.append(u"Summary line %1 of a long compaction."_s.arg(i));
        const Conversation stored = withSegment(3, ConversationPrivacy::normal, lines.join(u'\n'));
        c.openStored(stored);
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(c.chat.vm.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        QTRY_VERIFY(pane.visible("compactionBanner"));
        c.chat.vm->inspectLatestCompactedSegment();
        auto sheet = [&] { return shownItem(pane.view.contentItem(), u"compactedSegmentSheet"_s); };
        QTRY_VERIFY(sheet());
        QTRY_COMPARE(QuickViewFixture::visualChildren(sheet(), u"compactedMessage"_s).size(), 3);
        // The items have different parents, so their rectangles are compared in scene coordinates.
        // The half pixel on each side allows for rounding in the layout.
        const QRectF onSheet = sheet()->mapRectToScene(sheet()->boundingRect()).adjusted(-0.5, -0.5, 0.5, 0.5);
        QQuickItem* list = shownItem(sheet(), u"compactedSegmentMessages"_s);
        // A list squeezed to almost nothing would still lie within the sheet and pass the check
        // below, so it must keep some height of its own.
        QVERIFY(list->height() > 60);
        for (const QString& name : {u"compactedSegmentMessages"_s, u"compactedSegmentClose"_s, u"compactedSegmentRestore"_s}) {
            QQuickItem* item = shownItem(sheet(), name);
            QVERIFY2(onSheet.contains(item->mapRectToScene(item->boundingRect())), qPrintable(name));
        }
        // Lying on the sheet is not enough: the click has to reach the button, which something
        // drawn over it would prevent.
        QVERIFY(clickItem(shownItem(sheet(), u"compactedSegmentRestore"_s)));
        QTRY_VERIFY(!sheet());
        QTRY_VERIFY(!c.chat.onDisk(stored.id)->compactedHistory);
    }
};

TOVIMBLE_TEST(ChatCompactionViewTest)
#include "ChatCompactionViewTest.moc"
