/*
 * Drives the chat window's view model through autonomous runs, their resume, turn replays and
 * shadow runs, and checks the resulting messages, files and panes. A test builds its own fixture,
 * so no state passes from one to the next. Replies are queued on the fixture's fake HTTP server
 * before the step that uses them, then the test types or calls the view model and waits for it to
 * be idle. Only then does it compare the open conversation with what is on disk. Tests of the pane
 * load ChatView.qml on the same view model and wait for items to appear, since the screen follows
 * the state with a delay. Where a slot has a partner ending in _data, Qt Test runs it once per
 * row.
 */
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "agent/runner/PhasedTaskRunner.h"
#include "automation/BackgroundTaskEngine.h"
#include "replay/ReplayMockToolProvider.h"
#include "assistant/ReplayStore.h"
#include "core/UuidText.h"
#include "vm/desktop/VMState.h"

#include "../assistant/TurnCollaboratorFakes.h"
#include "AutonomousLoopFixture.h"
#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "StoredConversations.h"
#include "TestRegistry.h"

#include <QDBusConnection>
#include <QScopeGuard>

using namespace Qt::StringLiterals;

namespace {

// Gives the run and its conversation one id, and uses the title for the request and the goal as
// well. The task list stays empty, so resuming such a snapshot needs a single reply, the review's;
// tests that want steps append them afterwards.
AutonomousLoopSnapshot runSnapshot(const QUuid& conversationID, const QString& title,
                                   ConversationPrivacy privacy = ConversationPrivacy::normal)
{
    AutonomousLoopSnapshot snapshot;
    snapshot.id = conversationID;
    snapshot.conversationID = conversationID;
    snapshot.conversationTitle = title;
    snapshot.conversationPrivacy = privacy;
    snapshot.originalRequest = title;
    snapshot.overallGoal = title;
    return snapshot;
}

// A recorded turn of `conversationBefore` (one earlier exchange) that read
// a file twice.
ReplaySnapshot recording(ConversationPrivacy privacy = ConversationPrivacy::normal)
{
    ReplaySnapshot snapshot;
    snapshot.turnID = QUuid::createUuid();
    snapshot.conversationID = QUuid::createUuid();
    snapshot.createdAt = QDateTime::currentDateTimeUtc();
    // Longer than the 40 characters of it that a replay's title keeps, so the title test sees it
    // cut: "Summarise both notes files for me, the o".
    snapshot.userMessage = u"Summarise both notes files for me, the old one and the new one"_s;
    snapshot.conversationBefore = Conversation::make(privacy);
    // Conversation::make brings an id of its own, so it is replaced by the recorded one; the state
    // before the turn and the recording then name the same conversation, which a replay must give
    // as its parent.
    snapshot.conversationBefore.id = snapshot.conversationID;
    snapshot.conversationBefore.appendMessage(AssistantMessage::make(MessageRole::user, u"Hello"_s));
    snapshot.conversationBefore.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Hi"_s));
    snapshot.context.toolNames = {u"files_read"_s};
    snapshot.context.toolDefinitionsJSON = {
        uR"({"description":"Reads a file","input_schema":{"type":"object"},"name":"files_read"})"_s};
    // The order and the call ids count from 0 and the contents from 1: the first pass gives
    // "old-0" with "recorded content 1", the second "old-1" with "recorded content 2". The
    // contents differ so that a test can tell which recorded result was served.
    for (int i = 0; i < 2; ++i) {
        RecordedToolCall call;
        call.order = i;
        call.call = ToolCall{u"old-%1"_s.arg(i), u"files_read"_s, {}};
        call.result = ToolResultPayload{call.call.id, u"recorded content %1"_s.arg(i + 1), false, false};
        snapshot.recordedToolCalls.append(call);
    }
    return snapshot;
}

// Keeps the order of the messages and skips those without a tool result, so the list can be
// compared directly with the expected sequence of answers.
QStringList toolResults(const Conversation& conversation)
{
    QStringList results;
    for (const AssistantMessage& message : conversation.messages) {
        if (message.toolResult)
            results.append(message.toolResult->content);
    }
    return results;
}

// Where a message row on screen (the part of it inside the list) runs
// under `cover`; empty when none does.
QString rowsUnder(QQuickItem* list, QQuickItem* cover)
{
    QStringList found;
    // Both areas are mapped to scene coordinates because the list and the cover need not share a
    // parent; their local rectangles could not be compared.
    const QRectF shown = list->mapRectToScene(QRectF(0, 0, list->width(), list->height()));
    const QRectF covered = cover->mapRectToScene(QRectF(0, 0, cover->width(), cover->height()));
    // A list view's rows are children of its content item, not of the list itself. It is read as a
    // property, which needs no private Qt header.
    auto* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* row : content->childItems()) {
        if (!row->isVisible() || row->height() <= 0)
            continue;
        // Cutting the row to the list's area leaves out what is scrolled away. In a list that
        // starts at 120, a row at 80..160 counts as 120..160, so a cover at 60..120 does not touch
        // it: rectangles that only share an edge do not intersect. A cover reaching to 130 would
        // be reported.
        const QRectF drawn = row->mapRectToScene(QRectF(0, 0, row->width(), row->height())).intersected(shown);
        if (!drawn.isEmpty() && drawn.intersects(covered))
            found.append(u"row at %1..%2 under %3 at %4..%5"_s.arg(drawn.top()).arg(drawn.bottom())
                             .arg(cover->objectName()).arg(covered.top()).arg(covered.bottom()));
    }
    return found.join(u"; "_s);
}

} // namespace

// Autonomous turns, the resume of an interrupted run and the replay of a
// recorded turn: each a turn of the window, and each keeping the privacy of
// the conversation it continues.
class ChatAutonomousAndReplayTest : public QObject {
    Q_OBJECT

private slots:
    // In autonomous mode a request goes to the loop; one not worth a run,
    // or no loop at all, makes one ordinary turn.
    void autonomousModeOffersTheRequestToTheLoop_data()
    {
        // The expected prompts hold only the first line of each: the request "1. Build the
        // site\n2. Deploy it" is expected as "1. Build the site". With no loop that one line is
        // the whole list, though the request names two tasks.
        QTest::addColumn<bool>("hasLoop");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("prompts");
        QTest::newRow("no loop") << false << u"1. Build the site\n2. Deploy it"_s
                                 << QStringList{u"1. Build the site"_s};
        QTest::newRow("single task") << true << u"Build the site"_s << QStringList{u"Build the site"_s};
        QTest::newRow("run of several tasks")
            << true << u"1. Build the site\n2. Deploy it"_s
            << QStringList{u"1. Build the site"_s, u"[Autonomous Mode \u2014 Task 1 of 2]"_s,
                           u"[Autonomous Mode \u2014 Task 2 of 2]"_s, u"[Autonomous Mode \u2014 Review]"_s};
    }

    void autonomousModeOffersTheRequestToTheLoop()
    {
        QFETCH(bool, hasLoop);
        QFETCH(QString, request);
        QFETCH(QStringList, prompts);
        AutonomousLoopFixture run;
        ChatFixture& chat = run.chat;
        // The fixture comes with a loop already set, so the row without one takes it away again
        // before autonomous mode is switched on.
        if (!hasLoop)
            chat.vm->setAutonomousLoop(nullptr);
        chat.vm->setAutonomousMode(true);
        // Three replies are queued for every row, enough for two tasks and a review. A row that
        // makes one ordinary turn uses just the first.
        run.replies({u"Built"_s, u"Deployed"_s, u"Summary"_s});
        chat.type(request);
        chat.waitForIdle();

        const Conversation open = *chat.vm->activeConversation();
        QCOMPARE(AutonomousLoopFixture::prompts(open), prompts);
        // In a run the typed request stands in the conversation but is not itself sent: four
        // prompts make three requests, for two tasks and the review. A single ordinary prompt
        // makes one request, so nothing is subtracted.
        QCOMPARE(chat.server.requestCount(), prompts.size() - (prompts.size() > 1 ? 1 : 0));
        QCOMPARE(ChatFixture::lines(*chat.onDisk(open.id)), ChatFixture::lines(open));
    }

    // The resumed run continues in its conversation; one that is nowhere
    // on disk starts anew with the run's privacy, so a private run is
    // never saved.
    void aResumedRunKeepsItsConversationsPrivacy_data()
    {
        QTest::addColumn<QString>("privacy");
        QTest::addColumn<bool>("saved");
        QTest::newRow("normal") << u"normal"_s << true;
        QTest::newRow("ephemeral") << u"ephemeral"_s << false;
        QTest::newRow("incognito") << u"incognito"_s << false;
    }

    void aResumedRunKeepsItsConversationsPrivacy()
    {
        QFETCH(QString, privacy);
        QFETCH(bool, saved);
        AutonomousLoopFixture run;
        ChatFixture& chat = run.chat;
        run.replies({u"Resumed and finished"_s});
        // The id is new and nothing is saved under it, so the resume finds no conversation to
        // continue and has to create one from the snapshot's id, title and privacy.
        AutonomousLoopSnapshot snapshot = runSnapshot(QUuid::createUuid(), u"Quarterly report"_s);
        // Turns the row's text back into the enum by comparing it with toString. If no mode
        // matched, the snapshot would stay normal and the privacy comparison below would fail for
        // the private rows.
        for (ConversationPrivacy mode :
             {ConversationPrivacy::normal, ConversationPrivacy::ephemeral, ConversationPrivacy::incognito}) {
            if (toString(mode) == privacy)
                snapshot.conversationPrivacy = mode;
        }
        chat.vm->offerResume(snapshot);
        QVERIFY(chat.vm->hasPendingResume());
        // The plan is left open on purpose: resuming has to close the inspector as well as
        // withdraw the offer, and both are checked right after the call.
        chat.vm->inspectResumePlan();
        QVERIFY(chat.vm->isInspectingResumePlan());

        // A turn of the window (it may be over at once: the fake loop does not wait).
        QSignalSpy processing(chat.vm.get(), &ChatViewModel::isProcessingChanged);
        chat.vm->resumePendingAutonomousRun();
        QVERIFY(!chat.vm->hasPendingResume());
        QVERIFY(!chat.vm->isInspectingResumePlan());
        QVERIFY(!processing.isEmpty());
        QVERIFY(chat.vm->isAutonomousMode());
        chat.waitForIdle();

        // A run without tasks left goes straight to its review.
        const Conversation open = *chat.vm->activeConversation();
        QCOMPARE(open.id, snapshot.conversationID);
        QCOMPARE(open.title, u"Quarterly report"_s);
        QCOMPARE(toString(open.privacy), privacy);
        // The new conversation holds nothing older, so the resume prompt is its first message.
        // When a stored or open conversation is continued, the same prompt comes after the
        // messages already there.
        QCOMPARE(open.messages.first().text, AutonomousAgentLoop::resumePrompt(snapshot));
        QCOMPARE(open.messages.last().text, u"Resumed and finished"_s);
        QCOMPARE(run.loop->state(), AutonomousAgentLoop::State::completed);
        // The file, the list of conversations and the privacy record must agree. A normal run is
        // on disk, listed once and not private; an ephemeral or incognito one has no file, no list
        // entry, and is known as private.
        QCOMPARE(chat.onDisk(open.id).has_value(), saved);
        QCOMPARE(chat.vm->conversations().size(), saved ? 1 : 0);
        QCOMPARE(chat.privacy.isPrivate(open.id), !saved);
    }

    void aResumedRunContinuesItsStoredConversation()
    {
        ChatFixture chat;
        Conversation stored = Conversation::make();
        stored.title = u"Stored run"_s;
        stored.appendMessage(AssistantMessage::make(MessageRole::user, u"Write the report"_s));
        // Saved before the view model is made anew, so that the new one starts with this
        // conversation already in the store. The loop is built after that, because it takes the
        // assistant service of the view model in use.
        chat.store.save(stored);
        chat.makeViewModel();
        AutonomousAgentLoop loop(chat.vm->assistantService(), chat.settings.store, nullptr, nullptr);
        // The loop is a local variable, so the shared pointer gets a deleter that does nothing.
        // The default one would call delete on an object that lives on the stack.
        chat.vm->setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop>(&loop, [](AutonomousAgentLoop*) {}));
        chat.server.enqueue(chat.answer({u"Resumed and finished"_s}));
        // The snapshot's title differs from the stored one so that the last check can tell them
        // apart: the conversation keeps "Stored run", and the snapshot's title is not written over
        // it.
        const AutonomousLoopSnapshot snapshot = runSnapshot(stored.id, u"Other title"_s);
        chat.vm->offerResume(snapshot);
        chat.vm->resumePendingAutonomousRun();
        chat.waitForIdle();
        const QStringList lines = ChatFixture::lines(*chat.onDisk(stored.id));
        QCOMPARE(lines.first(), u"user: Write the report"_s);
        QCOMPARE(lines.at(1), u"system: "_s + AutonomousAgentLoop::resumePrompt(snapshot));
        // Looks at the last line rather than a fixed index, as the run puts a prompt of its own
        // between the resume notice and the reply.
        QCOMPARE(lines.last(), u"assistant: Resumed and finished"_s);
        QCOMPARE(chat.onDisk(stored.id)->title, u"Stored run"_s);
    }

    // A run whose conversation is open goes on in it as it stands, with
    // what was never written to the disk.
    void aResumedRunContinuesItsOpenConversation()
    {
        ChatFixture chat;
        AutonomousAgentLoop loop(chat.vm->assistantService(), chat.settings.store, nullptr, nullptr);
        chat.vm->setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop>(&loop, [](AutonomousAgentLoop*) {}));
        // An ephemeral chat is the case that shows the difference: its messages exist only in
        // memory, so a resume that went by the disk would lose the first exchange.
        chat.vm->newConversation(ConversationPrivacy::ephemeral);
        chat.server.enqueue(chat.answer({u"First part done"_s}));
        chat.type(u"Write the report"_s);
        chat.waitForIdle();
        const QUuid id = chat.vm->activeConversation()->id;
        // Confirms that nothing was saved under this id. The earlier messages found after the
        // resume can then only come from the open conversation.
        QVERIFY(!chat.onDisk(id));
        const AutonomousLoopSnapshot snapshot = runSnapshot(id, u"Report"_s, ConversationPrivacy::ephemeral);
        chat.server.enqueue(chat.answer({u"Resumed and finished"_s}));
        chat.vm->offerResume(snapshot);
        chat.vm->resumePendingAutonomousRun();
        chat.waitForIdle();
        // What the ephemeral chat held stays, then the resume notice and
        // the run's review.
        const QStringList lines = ChatFixture::lines(*chat.vm->activeConversation());
        QCOMPARE(lines.mid(0, 3), (QStringList{u"user: Write the report"_s, u"assistant: First part done"_s,
                                              u"system: "_s + AutonomousAgentLoop::resumePrompt(snapshot)}));
        QCOMPARE(lines.last(), u"assistant: Resumed and finished"_s);
    }

    // Discarding removes the run's plan with its snapshot: a plan left
    // behind would be taken up by a later resume.
    void discardingClearsTheSavedState()
    {
        ChatFixture chat;
        QTemporaryDir v2;
        auto persistence = std::make_shared<AutonomousStatePersistence>(v2.path());
        chat.vm->setAutonomousPersistence(persistence);
        chat.vm->resumePendingAutonomousRun();  // nothing offered: nothing happens
        QVERIFY(!chat.vm->isProcessing());

        const AutonomousLoopSnapshot snapshot = runSnapshot(QUuid::createUuid(), u"Run"_s);
        // Both files are written first, so their absence at the end is the work of the discard and
        // not of files that never existed. The inspector is opened too, to show that a discard
        // closes it.
        persistence->save(snapshot);
        persistence->savePlan(ExecutionPlan::empty(u"Run"_s));
        chat.vm->offerResume(snapshot);
        chat.vm->inspectResumePlan();
        chat.vm->discardPendingAutonomousRun();
        QVERIFY(!QFile::exists(persistence->filePath()));
        QVERIFY(!QFile::exists(persistence->planFilePath()));
        QVERIFY(!chat.vm->hasPendingResume());
        QVERIFY(!chat.vm->isInspectingResumePlan());
        QVERIFY(!chat.vm->isProcessing());
    }

    // The chat pane offers the saved run at its top: View Plan opens the
    // inspector on it and closing that keeps the offer; Resume from the
    // inspector takes both away and resumes the run; Discard from the
    // banner removes the run's files.
    void thePaneOffersTheSavedRun()
    {
        ChatFixture chat;
        QTemporaryDir v2;
        auto persistence = std::make_shared<AutonomousStatePersistence>(v2.path());
        AutonomousAgentLoop loop(chat.vm->assistantService(), chat.settings.store, nullptr, nullptr);
        chat.vm->setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop>(&loop, [](AutonomousAgentLoop*) {}));
        chat.vm->setAutonomousPersistence(persistence);
        AutonomousLoopSnapshot snapshot = runSnapshot(QUuid::createUuid(), u"Quarterly report"_s);
        // One task of each kind. The completed one gives the banner its "1/3 steps done" and is
        // not run again, which leaves two open steps and a review, hence the three replies queued
        // further down.
        for (const char* status : {"completed", "inProgress", "pending"}) {
            AutonomousLoopSnapshot::PersistedTask task;
            task.id = QUuid::createUuid();
            task.description = u"Step "_s + QLatin1String(status);
            task.status = QLatin1String(status);
            snapshot.tasks.append(task);
        }
        // Indexes count from 0, so this points at the task that was in progress.
        snapshot.currentIndex = 1;
        snapshot.createdAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
        // 310 seconds back reads as "5 min ago", with ten seconds to spare over the full fifth
        // minute. The creation time is an hour back, so the subtitle also shows that the age is
        // taken from the last update.
        snapshot.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-5 * 60 - 10);

        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}});
        QVERIFY(pane.root);
        pane.view.resize(900, 700);
        // No offer has been made yet, so the banner must be hidden; without this check a banner
        // that is permanently visible would pass the next step.
        QVERIFY(!pane.visible("resumeRunBanner"));
        chat.vm->offerResume(snapshot);
        QTRY_VERIFY(pane.visible("resumeRunBanner"));
        QCOMPARE(pane.text("resumeBannerSubtitle"), u"Quarterly report — 1/3 steps done · 5 min ago"_s);
        QQuickItem* banner = pane.item("resumeRunBanner");
        QVERIFY(banner->mapToScene({0, 0}).y() <= 12);  // over the top of the pane

        // Looks the inspector up on each use instead of keeping a pointer, since it is opened and
        // closed several times here. The result is null while it is not shown, so the call also
        // serves as the test for that.
        auto inspector = [&] { return shownItem(pane.view.contentItem(), u"resumePlanInspector"_s); };
        QVERIFY(clickItem(pane.item("viewPlanButton")));
        QVERIFY(chat.vm->isInspectingResumePlan());
        QTRY_VERIFY(inspector());
        // Object names count from 0 and the text on screen from 1: "inspectorTask1" is the second
        // task and reads "2. Step inProgress".
        QQuickItem* row = shownItem(inspector(), u"inspectorTask1"_s);
        QVERIFY(row);
        QCOMPARE(shownItem(row, u"taskLine"_s)->property("text").toString(), u"2. Step inProgress"_s);
        QVERIFY(clickItem(shownItem(inspector(), u"inspectorCloseButton"_s)));
        QTRY_VERIFY(!inspector());
        QVERIFY(!chat.vm->isInspectingResumePlan());
        QVERIFY(pane.visible("resumeRunBanner"));

        // Escape closes the inspector too, and the banner answers at once.
        QVERIFY(clickItem(pane.item("viewPlanButton")));
        QTRY_VERIFY(inspector());
        QTest::keyClick(&pane.view, Qt::Key_Escape);
        QTRY_VERIFY(!inspector());
        QVERIFY(!chat.vm->isInspectingResumePlan());
        QVERIFY(clickItem(pane.item("viewPlanButton")));
        QVERIFY(chat.vm->isInspectingResumePlan());
        QTRY_VERIFY(inspector());
        // The two open steps and the review, each one turn.
        for (const QString& reply : {u"Step two done"_s, u"Step three done"_s, u"All done"_s})
            chat.server.enqueue(chat.answer({reply}));
        QVERIFY(clickItem(shownItem(inspector(), u"inspectorResumeButton"_s)));
        // The view model drops the offer and the inspection within the click, so this needs no
        // waiting. The items on screen follow later and are waited for below, once the run is
        // over.
        QVERIFY(!chat.vm->hasPendingResume() && !chat.vm->isInspectingResumePlan());
        chat.waitForIdle();
        QCOMPARE(chat.vm->activeConversation()->id, snapshot.conversationID);
        QCOMPARE(chat.vm->activeConversation()->messages.first().text, AutonomousAgentLoop::resumePrompt(snapshot));
        QTRY_VERIFY(!inspector());
        QTRY_VERIFY(!pane.visible("resumeRunBanner"));

        // The discard needs files to remove, so the snapshot and a plan are written again. The
        // same snapshot can be offered a second time although its run has been completed.
        persistence->save(snapshot);
        persistence->savePlan(ExecutionPlan::empty(u"Run"_s));
        chat.vm->offerResume(snapshot);
        QTRY_VERIFY(pane.visible("resumeRunBanner"));
        QVERIFY(clickItem(pane.item("discardResumeButton")));
        QVERIFY(!QFile::exists(persistence->filePath()));
        QVERIFY(!QFile::exists(persistence->planFilePath()));
        QTRY_VERIFY(!pane.visible("resumeRunBanner"));
        QCOMPARE(loop.state(), AutonomousAgentLoop::State::completed);  // nothing resumed a second time
    }

    // The offer of an interrupted run and the run's progress panel take
    // their own place above the list: no message is drawn under them, from
    // the list's top to its end.
    void theRunsBannersTakeTheirOwnPlace_data()
    {
        // Only the height varies; the width stays at 900. The lowest window leaves less room than
        // the progress panel wants, the case in which a panel is likeliest to spill over the list.
        QTest::addColumn<int>("height");
        QTest::addRow("tall") << 700;
        QTest::addRow("short") << 420;
        QTest::addRow("shorter than the panel") << 300;
    }
    void theRunsBannersTakeTheirOwnPlace()
    {
        QFETCH(int, height);
        AutonomousLoopFixture run;
        ChatFixture& chat = run.chat;
        const Conversation stored = chatAfterALongReply(false);
        chat.store.save(stored);
        chat.settle();
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())},
                                                  {u"autonomousLoop"_s, QVariant::fromValue(run.loop.get())}});
        // Makes the pane follow the window's size. By default a QQuickView takes the size of its
        // root item, and the row's height would not reach the layout.
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, height);
        QQuickItem* list = pane.item("messageList");
        chat.open(stored.id);
        // The rows have to exist before anything is measured: an empty list has nothing under the
        // banner and would pass at once.
        QTRY_COMPARE(list->property("count").toInt(), 6);

        AutonomousLoopSnapshot snapshot = runSnapshot(stored.id, u"Quarterly report"_s);
        for (const char* status : {"completed", "inProgress", "pending"}) {
            AutonomousLoopSnapshot::PersistedTask task;
            task.id = QUuid::createUuid();
            task.description = u"Step "_s + QLatin1String(status);
            task.status = QLatin1String(status);
            snapshot.tasks.append(task);
        }
        snapshot.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
        chat.vm->offerResume(snapshot);
        QQuickItem* banner = pane.item("resumeRunBanner");
        // Waits for full opacity as well as visibility, so that the banner is measured when it has
        // fully appeared.
        QTRY_VERIFY(banner->isVisible() && banner->opacity() == 1);
        // Both ends of the list are tried because different rows lie next to the banner at each.
        // The scrolling methods belong to the QML list and are called by name. The failure text
        // calls rowsUnder again and so describes the rows as they stand once the waiting is over.
        for (const char* end : {"positionViewAtEnd", "positionViewAtBeginning"}) {
            QMetaObject::invokeMethod(list, end);
            QTRY_VERIFY2(rowsUnder(list, banner).isEmpty(), qPrintable(rowsUnder(list, banner)));
        }
        // The offer has to be gone before the run starts, so that the second half measures the
        // list against the progress panel alone.
        chat.vm->discardPendingAutonomousRun();
        QTRY_VERIFY(!banner->isVisible());

        // A run of its own in the open chat: its panel above the replies.
        FakeHttpServer::Response slow = chat.answer({u"Gathering "_s, u"still"_s});
        // A minute between the parts keeps the first task unfinished until it is stopped, leaving
        // the panel ample time to appear. The six tasks typed below make it a tall one.
        slow.partDelayMs = 60'000;
        chat.server.enqueue(slow);
        chat.vm->setAutonomousMode(true);
        chat.type(u"1. Gather data\n2. Write report\n3. Check the numbers\n4. Draw the charts\n5. Ask for a review\n6. Send it"_s);
        QTRY_VERIFY(pane.visible("taskProgressLoader"));
        QQuickItem* panel = pane.item("taskProgressLoader");
        // A stopped run keeps its panel in its conversation, so the layout can be measured at
        // rest, with no reply still growing the list.
        chat.vm->stopCurrentTurn();
        chat.waitForIdle();
        for (const char* end : {"positionViewAtEnd", "positionViewAtBeginning"}) {
            QMetaObject::invokeMethod(list, end);
            QTRY_VERIFY2(rowsUnder(list, panel).isEmpty(), qPrintable(rowsUnder(list, panel)));
            const auto* card = qvariant_cast<QQuickItem*>(panel->property("item"));
            QVERIFY(card);
            // The loader's own rectangle is not enough: a card can draw its children outside it.
            // Each direct child of the loaded card is therefore checked against the rows too.
            for (QQuickItem* part : card->childItems())
                QVERIFY2(rowsUnder(list, part).isEmpty(), qPrintable(rowsUnder(list, part)));
        }
    }

    // An "/auto" run's card sits above its conversation's first message,
    // in its own place in the column: the reply under it is not covered.
    void theTaskRunnersCardSitsAboveTheFirstMessage()
    {
        ChatFixture chat;
        // A connection looked up under a name that was not registered is a disconnected one, so
        // the engine works here without a real D-Bus session.
        BackgroundTaskEngine engine{nullptr, QDBusConnection(u"tovimble-test-no-bus"_s)};
        auto runner = std::make_shared<PhasedTaskRunner>(chat.vm->assistantService(), &engine);
        ChatViewModel* vm = chat.vm.get();
        // The hooks hold the view model by a bare pointer, so no run may still be going when it is
        // destroyed; the guard below sees to that. The first hook supplies the conversation for a
        // run, the second hands its state back to be kept.
        runner->setConversationHooks([vm] { return vm->makeAutoRunConversation(); },
                                     [vm](const Conversation& conversation) { vm->keepAutoRunPhase(conversation); });
        // Replaces the planning by a fixed title and three steps, so that the one queued reply is
        // left for the first phase. The lambda captures nothing: a coroutine does not copy
        // captures into its frame, only its parameters.
        runner->setPlanner([](QString, CancelToken) -> QCoro::Task<PhasedTaskRunner::PlannedSteps> {
            co_return PhasedTaskRunner::PlannedSteps{u"Tidy the garden shed"_s, {u"Sort"_s, u"Sweep"_s, u"Label"_s}};
        });
        chat.vm->setTaskRunner(runner);
        // Runs on every way out, including a failed check, which returns early. It cancels first,
        // so that the released reply does not lead on to another phase, then lets the server
        // finish and waits until runner and service are both idle. Declared after the runner and
        // the engine, it runs while they still exist.
        const auto wound = qScopeGuard([&] {
            runner->cancel();
            chat.server.releaseHeld();
            waitUntil([&] { return runner->runsInFlight() == 0 && !chat.vm->assistantService().isProcessing(); },
                      "the run to wind down");
        });
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())},
                                                  {u"taskRunner"_s, QVariant::fromValue(runner.get())}});
        pane.view.setResizeMode(QQuickView::SizeRootObjectToView);
        pane.view.resize(900, 700);
        // The first phase's reply streams and waits for the rest.
        FakeHttpServer::Response held = chat.answer({u"Sorting the shelves "_s, u"one by one."_s});
        // Parts count from 0, so "Sorting the shelves " is sent and "one by one." is held back.
        // The card and the first message are thus on screen together for as long as the test
        // needs.
        held.holdFromPart = 1;
        chat.server.enqueue(held);
        chat.vm->newConversation(ConversationPrivacy::normal);
        chat.type(u"/auto tidy the shed"_s);
        QQuickItem* list = pane.item("messageList");
        // The count of held replies shows that the request has reached the server; with a row in
        // the list and the card loaded, there is something to measure on both sides.
        QTRY_VERIFY(pane.visible("taskRunnerLoader") && list->property("count").toInt() > 0
                    && chat.server.heldCount() == 1);
        QQuickItem* first = nullptr;
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        // Fetches the row and the card anew on each attempt, as either may not exist yet or may
        // have been replaced. While one is missing the attempt fails without touching the text, so
        // an empty failure message means that nothing could be measured.
        const auto placed = [&](QString* why) {
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, first), Q_ARG(int, 0));
            const auto* card = qvariant_cast<QQuickItem*>(pane.item("taskRunnerLoader")->property("item"));
            if (!first || !card || card->childItems().isEmpty())
                return false;
            // Measures the card's first child instead of the card itself. Its lower edge may touch
            // the row: a card ending at 240 passes with a row that begins at 240 and fails with
            // one at 232.
            const QQuickItem* drawn = card->childItems().first();
            const qreal cardBottom = drawn->mapToScene(QPointF(0, drawn->height())).y();
            const qreal rowTop = first->mapToScene(QPointF(0, 0)).y();
            *why = u"the card ends at %1, the first message begins at %2"_s.arg(cardBottom).arg(rowTop);
            return cardBottom <= rowTop;
        };
        QString why;
        QTRY_VERIFY2(placed(&why), qPrintable(why));
    }

    // The run's progress panel belongs to the run's conversation: a
    // stopped run keeps it there, and a new chat or another one opens
    // without it.
    void theRunsPanelShowsInItsOwnConversationOnly()
    {
        AutonomousLoopFixture run;
        ChatFixture& chat = run.chat;
        QuickViewFixture pane(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())},
                                                  {u"autonomousLoop"_s, QVariant::fromValue(run.loop.get())}});
        pane.view.resize(900, 700);
        QVERIFY(!pane.visible("taskProgressLoader"));
        FakeHttpServer::Response slow = chat.answer({u"Gathering "_s, u"still"_s});
        // Holds the first task in its reply for a minute, so the run is stopped midway and does
        // not complete before the panel has been seen.
        slow.partDelayMs = 60'000;
        chat.server.enqueue(slow);
        chat.vm->setAutonomousMode(true);
        chat.type(u"1. Gather data\n2. Write report"_s);
        QTRY_VERIFY(pane.visible("taskProgressLoader"));
        const QUuid runConversation = chat.vm->activeConversation()->id;
        chat.vm->stopCurrentTurn();
        chat.waitForIdle();
        // The loop still has its tasks after the stop. The panel's absence from the new chat
        // therefore comes from the change of conversation, not from an empty loop.
        QVERIFY(run.loop->taskCount() > 0);
        QVERIFY(pane.visible("taskProgressLoader"));

        chat.vm->newConversation(ConversationPrivacy::normal);
        QTRY_VERIFY(!pane.visible("taskProgressLoader"));
        // Going back must bring the panel up again, which shows that it was hidden and that the
        // run was not forgotten.
        chat.open(runConversation);
        QTRY_VERIFY(pane.visible("taskProgressLoader"));
    }

    // "/replay" opens the newest recording whose id begins with the text.
    void replayOpensTheNewestMatchingRecording()
    {
        ChatFixture chat;
        auto replays = std::make_shared<FakeReplayStore>();
        chat.vm->setReplayStore(replays);
        // The store is empty at this point, so no id can match and the error names the text that
        // was typed.
        chat.type(u"/replay 0123"_s);
        QTRY_COMPARE(chat.vm->errorMessage(),
                     u"No replay matching '0123' — paste the full id or a unique prefix."_s);

        ReplaySnapshot older = recording();
        ReplaySnapshot newer = recording();
        // Both ids begin with "abcdef" and differ only in the last digit, so the prefix alone
        // cannot decide between them. It is typed in capitals, which shows that case does not
        // matter.
        older.turnID = QUuid(u"abcdef00-0000-4000-8000-000000000001"_s);
        newer.turnID = QUuid(u"abcdef00-0000-4000-8000-000000000002"_s);
        replays->saved = {older, newer};
        chat.type(u"/replay ABCDEF"_s);
        QTRY_VERIFY(chat.vm->hasPendingReplay());
        // The command only puts the recording forward, with its prompt ready for editing; the
        // re-run is a separate step, made by startReplay in the tests below.
        QCOMPARE(chat.vm->pendingReplay()->turnID, newer.turnID);
        QCOMPARE(chat.vm->pendingReplayPrompt(), newer.userMessage);
    }

    // The re-run is a new conversation, a branch of the recorded one built
    // from its state before the turn, titled from the recorded prompt; a
    // private recording stays private.
    void aReplayRunsInABranchOfTheRecordedConversation_data()
    {
        QTest::addColumn<bool>("live");
        // Each row makes the same request to the fake model. The live flag concerns where tool
        // results come from, and this reply calls no tool, so the branch must look the same both
        // ways.
        QTest::addColumn<bool>("ephemeral");
        QTest::newRow("live") << true << false;
        QTest::newRow("live, ephemeral") << true << true;
        QTest::newRow("mocked") << false << false;
    }

    void aReplayRunsInABranchOfTheRecordedConversation()
    {
        QFETCH(bool, live);
        QFETCH(bool, ephemeral);
        ChatFixture chat;
        const ReplaySnapshot snapshot =
            recording(ephemeral ? ConversationPrivacy::ephemeral : ConversationPrivacy::normal);
        chat.server.enqueue(chat.answer({u"Done."_s}));
        // The spaces around the prompt are there to be trimmed: the conversation must hold
        // "Summarise only the new notes". The turn starts within the call, so it can be checked at
        // once.
        chat.vm->startReplay(snapshot, u"  Summarise only the new notes  "_s, live);
        QVERIFY(chat.vm->isProcessing());
        chat.waitForIdle();

        const Conversation open = *chat.vm->activeConversation();
        // The title is "Replay: " and the first 40 characters of the recorded prompt, not of the
        // edited one.
        QCOMPARE(open.title, u"Replay: Summarise both notes files for me, the o"_s);
        QCOMPARE(open.parentID, std::optional(snapshot.conversationID));
        QVERIFY(open.id != snapshot.conversationID);
        // The branch begins with the earlier exchange and goes on with the new prompt. The
        // recorded prompt itself is absent, because the copied state is the one from before that
        // turn.
        QCOMPARE(ChatFixture::lines(open), (QStringList{u"user: Hello"_s, u"assistant: Hi"_s,
                                                        u"user: Summarise only the new notes"_s,
                                                        u"assistant: Done."_s}));
        QCOMPARE(chat.onDisk(open.id).has_value(), !ephemeral);
        QCOMPARE(chat.vm->conversations().size(), ephemeral ? 0 : 1);
        QVERIFY(!chat.vm->errorMessage());
    }

    // A mocked replay answers each call of a tool with its next recorded
    // result, in order, and a call past the recording with the miss text.
    void aMockedReplayAnswersToolsFromTheRecording()
    {
        ChatFixture chat;
        // The ids c1 to c3 differ from the recorded "old-0" and "old-1", so results can be matched
        // only by tool name and order. Two are recorded, and the third call gets the miss text,
        // whose number counts from 1.
        chat.server.enqueue(chat.answer({}, {{u"c1"_s, u"files_read"_s, "{}", 1},
                                             {u"c2"_s, u"files_read"_s, "{}", 1},
                                             {u"c3"_s, u"files_read"_s, "{}", 1}}));
        // The tool results go back to the model in a second request, and this reply ends the turn.
        chat.server.enqueue(chat.answer({u"Both read."_s}));
        chat.vm->startReplay(recording(), u"Read them"_s, false);
        chat.waitForIdle();
        QCOMPARE(toolResults(*chat.vm->activeConversation()),
                 (QStringList{u"recorded content 1"_s, u"recorded content 2"_s,
                              u"[replay-mock: no recorded result for files_read (call #3)]"_s}));
        // It offers the recorded tools, in the shape each family asks.
        const ReplayMockToolProvider mock(recording());
        QCOMPARE(mock.providedToolNames(), QStringList{u"files_read"_s});
        const QList<QJsonObject> openAI = mock.toolDefinitions(ToolDefinitionFormat::openAI);
        QCOMPARE(openAI.size(), 1);
        // The recorded definition has its name at the top level; the OpenAI form puts it inside a
        // "function" object, so finding it there shows that the definition was converted.
        QCOMPARE(openAI.first().value(u"function"_s).toObject().value(u"name"_s).toString(), u"files_read"_s);
    }

    // However short the prompt, a replay against the recording offers the
    // model the recorded turn's own tools.
    void aReplayOffersTheRecordedToolsOnAShortPrompt()
    {
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"Fine."_s}));
        chat.vm->startReplay(recording(), u"ok"_s, false);
        chat.waitForIdle();
        QVERIFY(!chat.server.requests().isEmpty());
        // Reads the tools from the body of the first request. If the body had none, the missing
        // value would turn into an empty array, nothing would be collected and the check would
        // fail.
        QStringList offered;
        for (const QJsonValue& tool : chat.server.requests().first().json().value(u"tools"_s).toArray())
            offered.append(tool.toObject().value(u"function"_s).toObject().value(u"name"_s).toString());
        QVERIFY2(offered.contains(u"files_read"_s), qPrintable(offered.join(u", "_s)));
    }

    // The prompts of a shadow run are sent for real, one turn after the
    // other, in a new conversation, with shadow mode off.
    void aShadowRunIsDoneForReal()
    {
        ChatFixture chat;
        auto state = std::make_shared<VMState>();
        chat.vm->setVMState(state);
        state->setShadowMode(true);
        const QStringList prompts{u"First"_s, u"Second"_s, u"Third"_s};
        // Waiting after each prompt makes it a turn of its own, so the shadow run records three
        // prompts in the order they were typed.
        for (const QString& prompt : prompts) {
            chat.server.enqueue(chat.answer({u"Simulated"_s}));
            chat.type(prompt);
            chat.waitForIdle();
        }
        const QUuid shadowConversation = chat.vm->activeConversation()->id;
        // The run is there but not offered while shadow mode is still on; switching the mode off
        // is what brings the offer.
        QVERIFY(!chat.vm->hasShadowRunToReplay());
        state->setShadowMode(false);
        QVERIFY(chat.vm->hasShadowRunToReplay());
        QCOMPARE(state->lastShadowRun()->userPrompts, prompts);

        for (int i = 1; i <= 3; ++i)
            chat.server.enqueue(chat.answer({u"Real %1"_s.arg(i)}));
        chat.vm->replayShadowRun();
        QVERIFY(!chat.vm->hasShadowRunToReplay());
        QVERIFY(!state->shadowMode());
        // The real run must not continue the simulated conversation, where the model would read
        // the "Simulated" replies as its history.
        QVERIFY(chat.vm->activeConversation()->id != shadowConversation);
        // Three prompts and three replies make six messages. The count is awaited first because
        // the view model could be idle for a moment between two turns; the wait after it covers
        // the last reply, which may still be arriving when its message appears.
        QTRY_COMPARE_WITH_TIMEOUT(chat.vm->activeConversation()->messages.size(), 6, 15000);
        chat.waitForIdle();
        QCOMPARE(ChatFixture::lines(*chat.vm->activeConversation()),
                 (QStringList{u"user: First"_s, u"assistant: Real 1"_s, u"user: Second"_s, u"assistant: Real 2"_s,
                              u"user: Third"_s, u"assistant: Real 3"_s}));
        QVERIFY(!state->lastShadowRun());
    }

    // The banner counts the run's prompts and calls, hides while shadow
    // mode is on again, and its dismissal only forgets the run.
    void theShadowBannerIsOfferedOnlyOutsideShadowMode()
    {
        ChatFixture chat;
        auto state = std::make_shared<VMState>();
        chat.vm->setVMState(state);
        QSignalSpy changed(chat.vm.get(), &ChatViewModel::shadowRunToReplayChanged);
        state->setShadowMode(true);
        // Recorded straight into the state, so the banner can be tested without any turn or server
        // reply. One prompt and one call also check the singular wording of the summary.
        state->recordShadowPrompt(u"Clean up"_s, std::nullopt);
        state->recordShadowCall(ToolCall{u"c1"_s, u"files_write"_s, {}}, u"would write"_s);
        state->setShadowMode(false);
        QVERIFY(chat.vm->hasShadowRunToReplay());
        QCOMPARE(chat.vm->shadowRunSummary(), u"1 prompt \u00B7 1 simulated call"_s);
        QCOMPARE(chat.vm->shadowRunID(), uuidText(state->lastShadowRun()->id));
        // Switching the mode on again hides the offer but keeps the run, so the same one comes
        // back when the mode goes off.
        state->setShadowMode(true);
        QVERIFY(!chat.vm->hasShadowRunToReplay());
        QVERIFY(state->lastShadowRun());
        state->setShadowMode(false);
        QVERIFY(chat.vm->hasShadowRunToReplay());
        // The offer has appeared, gone and appeared again, so at least three changes must have
        // been signalled. More are allowed, as a signal may repeat the same value.
        QVERIFY(changed.count() >= 3);
        // Taken before the dismissal, to show that it opens no conversation; together with the
        // idle check it proves that no prompt was sent.
        const qsizetype conversations = chat.vm->conversations().size();
        chat.vm->dismissShadowRun();
        QVERIFY(!chat.vm->hasShadowRunToReplay());
        QVERIFY(!state->lastShadowRun());
        QCOMPARE(chat.vm->conversations().size(), conversations);
        QVERIFY(!chat.vm->isProcessing());
    }

    // A stop in the middle of the reply takes the branch back to its copied history: the prompt
    // "Again" and the partial text are both gone, the error is shown, and neither a file nor a
    // list entry remains.
    void aStoppedReplayFailsUnsaved()
    {
        ChatFixture chat;
        FakeHttpServer::Response slow = chat.answer({u"Partial "_s, u"reply "_s, u"here"_s});
        // The pause between the parts leaves time to see "Partial" on screen and stop while the
        // rest is outstanding. Stopped before that, the test would not show that text already
        // received is dropped.
        slow.partDelayMs = 60;
        chat.server.enqueue(slow);
        const ReplaySnapshot snapshot = recording();
        chat.vm->startReplay(snapshot, u"Again"_s, true);
        QTRY_VERIFY(chat.shownMessages().last().startsWith(u"assistant: Partial"_s));
        chat.vm->stopCurrentTurn();
        chat.waitForIdle();
        QVERIFY(chat.vm->errorMessage()->startsWith(u"Replay failed: "_s));
        const Conversation open = *chat.vm->activeConversation();
        QCOMPARE(ChatFixture::lines(open), (QStringList{u"user: Hello"_s, u"assistant: Hi"_s}));
        QVERIFY(!chat.onDisk(open.id));
        QVERIFY(chat.vm->conversations().isEmpty());
    }
};

// The class is defined in a .cpp file, so its moc output is included below, after the full
// definition that the generated code needs.
TOVIMBLE_TEST(ChatAutonomousAndReplayTest)
#include "ChatAutonomousAndReplayTest.moc"
