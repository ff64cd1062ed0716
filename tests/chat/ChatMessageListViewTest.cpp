#include "ChatTestSupport.h"
#include "QuickViewFixture.h"
#include "StoredConversations.h"
#include "TestRegistry.h"
#include "AwaitTask.h"
#include "AutonomousLoopFixture.h"

#include "branching/ContextCompactorService.h"
#include "branching/MessageHistory.h"
#include "chat/MarkdownBlockModel.h"

#include <QElapsedTimer>
#include <QQuickItem>
#include <QQuickTextDocument>
#include <QTextDocument>
#include <QTextTable>
#include <QWheelEvent>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

// An ordinary reply of about 90 words in three paragraphs.
QString ordinaryReply(int turn)
{
    static const QStringList vocabulary{u"the"_s, u"plan"_s, u"keeps"_s, u"every"_s, u"step"_s, u"small"_s,
                                        u"so"_s, u"that"_s, u"a"_s, u"change"_s, u"can"_s, u"be"_s,
                                        u"checked"_s, u"before"_s, u"next"_s, u"one"_s, u"starts"_s};
    QStringList paragraphs;
    for (int p = 0; p < 3; ++p) {
        QStringList words;
        for (int w = 0; w < 30; ++w)
            words.append(vocabulary.at((w * 5 + p * 3 + turn) % vocabulary.size()));
        paragraphs.append(u"Answer %1.%2: "_s.arg(turn).arg(p) + words.join(u' ') + u'.');
    }
    return paragraphs.join(u"\n\n"_s);
}

Conversation ordinaryChat(int messages)
{
    Conversation conversation = Conversation::make();
    conversation.title = u"Ordinary chat"_s;
    QDateTime at = QDateTime::currentDateTimeUtc().addDays(-1);
    for (int n = 0; n < messages; ++n) {
        const bool asks = n % 2 == 0;
        AssistantMessage message = AssistantMessage::make(asks ? MessageRole::user : MessageRole::assistant,
                                                          asks ? u"Question %1: what comes next?"_s.arg(n / 2)
                                                               : ordinaryReply(n / 2));
        at = at.addSecs(5);
        message.timestamp = at;
        conversation.messages.append(message);
    }
    return conversation;
}

// The chat with its first `folded` messages compacted into one summary.
Conversation compactedChat(int messages, int folded)
{
    Conversation conversation = ordinaryChat(messages);
    const QList<AssistantMessage> originals = conversation.messages.mid(0, folded);
    conversation.compactedHistory = QList<CompactedSegment>{
        {QUuid::createUuid(), QDateTime::currentDateTimeUtc(), u"The plan so far, step by step."_s, originals}};
    conversation.messages.remove(0, folded);
    conversation.messages.prepend(AssistantMessage::make(
        MessageRole::user, kCompactedSummaryMarker.toString() + u"\nThe plan so far, step by step."_s));
    return conversation;
}

// The chat pane as the window shows it, over the fixture's chat.
struct ChatPane {
    explicit ChatPane(ChatFixture& chat)
        : view(u"ChatView.qml"_s, {{u"chat"_s, QVariant::fromValue(chat.vm.get())}})
    {
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(900, 700);
        list = view.item("messageList");
    }

    QQuickItem* rowAt(int index) const
    {
        QQuickItem* row = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, index));
        return row;
    }
    int count() const { return list->property("count").toInt(); }
    qreal contentY() const { return list->property("contentY").toReal(); }

    // Turns the wheel down over the list until it moves no further.
    void wheelToEnd()
    {
        const QPointF at(list->width() / 2, list->height() / 2);
        const QPoint global = list->mapToGlobal(at).toPoint();
        const QPointF scene = list->mapToScene(at);
        int still = 0;
        QElapsedTimer clock;
        clock.start();
        for (int step = 0; step < 2000 && still < 8; ++step) {
            const qreal before = contentY();
            QWheelEvent wheel(scene, global, QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            wheel.setTimestamp(ulong(clock.elapsed()));
            QCoreApplication::sendEvent(&view.view, &wheel);
            // The step is over once the list has stopped moving.
            QCoreApplication::processEvents();
            (void)QTest::qWaitFor([&] { return !list->property("moving").toBool(); }, 5000);
            still = qFuzzyCompare(before + 1, contentY() + 1) ? still + 1 : 0;
        }
    }

    // Everything that says the end of the list is shown as it should be:
    // the newest row built and wholly inside the list, and every bubble
    // on screen as tall as its text and as wide as its column.
    QString endProblems() const
    {
        const int last = count() - 1;
        QQuickItem* row = rowAt(last);
        if (!row)
            return u"the newest row is not built"_s;
        const QRectF shown = list->mapRectFromItem(row, QRectF(0, 0, row->width(), row->height()));
        // A row taller than the list shows its end at the list's end.
        const bool tall = row->height() > list->height();
        if (shown.height() <= 0 || (shown.top() < -0.5 && !tall) || shown.bottom() > list->height() + 0.5
            || (tall && shown.bottom() < list->height() - 12.5 - 0.5))
            return u"the newest row lies at %1..%2 of a list %3 tall (contentY %4, contentHeight %5, originY %6, row y %7)"_s
                .arg(shown.top()).arg(shown.bottom()).arg(list->height()).arg(contentY())
                .arg(list->property("contentHeight").toReal()).arg(list->property("originY").toReal()).arg(row->y());
        for (int index = 0; index <= last; ++index) {
            QQuickItem* built = rowAt(index);
            if (!built || !built->isVisible())
                continue;
            const QRectF rect = list->mapRectFromItem(built, QRectF(0, 0, built->width(), built->height()));
            if (rect.bottom() < 0 || rect.top() > list->height())
                continue;
            if (const QString problem = bubbleProblem(built); !problem.isEmpty())
                return u"row %1: "_s.arg(index) + problem;
        }
        return {};
    }

    QString hiddenProblems() const { return QuickViewFixture::hiddenReplyBlocks(list); }

    // At its end as opened, and back there with the wheel from the top.
    void verifyEndReachable()
    {
        QTRY_VERIFY2(endProblems().isEmpty(), qPrintable(endProblems()));
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        QTRY_VERIFY(rowAt(0));
        wheelToEnd();
        QVERIFY2(endProblems().isEmpty(), qPrintable(endProblems()));
    }

    static QString bubbleProblem(QQuickItem* row)
    {
        const QList<QQuickItem*> bubbles = QuickViewFixture::visualChildren(row, u"assistantBubble"_s);
        if (bubbles.isEmpty())
            return {};
        QQuickItem* bubble = bubbles.first();
        const QList<QQuickItem*> texts = QuickViewFixture::visualChildren(bubble, u"replyText"_s);
        for (QQuickItem* text : texts) {
            if (text->width() < bubble->width() - 40)
                return u"a block %1 wide in a bubble %2 wide"_s.arg(text->width()).arg(bubble->width());
            // The block's slot is its place in the column.
            QQuickItem* slot = text->parentItem()->parentItem();
            if (std::abs(slot->height() - text->height()) > 0.5)
                return u"a block %1 tall in a place %2 tall"_s.arg(text->height()).arg(slot->height());
        }
        // Every block's place, text and code alike.
        const QList<QQuickItem*> markdown = QuickViewFixture::visualChildren(bubble, u"replyMarkdown"_s);
        qreal blocksHeight = 0;
        int blocks = 0;
        for (QQuickItem* view : markdown) {
            for (QQuickItem* slot : view->childItems()) {
                if (slot->height() > 0) {
                    blocksHeight += slot->height();
                    ++blocks;
                }
            }
        }
        // Padding 16, a gap of 8 between blocks.
        const qreal fits = blocksHeight + 16 + 8 * std::max(0, blocks - 1);
        if (texts.isEmpty() || bubble->height() > fits + 1)
            return u"a bubble %1 tall around %2 blocks %3 tall"_s.arg(bubble->height()).arg(blocks).arg(blocksHeight);
        return {};
    }

    QuickViewFixture view;
    QQuickItem* list = nullptr;
};

// A stored chat, with the view model built anew over the store as at
// start, and then opened in a pane.
struct StoredChat {
    explicit StoredChat(const Conversation& conversation) : stored(conversation)
    {
        chat.store.save(stored);
        chat.makeViewModel();
    }

    // Opens it in the pane, once the list shows `rows` rows of it.
    ChatPane& open(int rows)
    {
        pane.emplace(chat);
        chat.open(stored.id);
        waitUntil([&] { return pane->list && pane->count() == rows; }, "the chat's rows in the list");
        return *pane;
    }

    ChatFixture chat;
    Conversation stored;
    std::optional<ChatPane> pane;
};

} // namespace

// The message list with ordinary replies: its end is always reachable
// with the wheel, and every bubble is as tall as its text.
class ChatMessageListViewTest : public QObject {
    Q_OBJECT

private slots:
    void theWheelReachesTheNewestMessage_data()
    {
        QTest::addColumn<int>("messages");
        QTest::newRow("12 turns") << 24;
        QTest::newRow("40 messages") << 40;
        QTest::newRow("100 messages") << 100;
        QTest::newRow("150 messages") << 150;
    }
    void theWheelReachesTheNewestMessage()
    {
        QFETCH(int, messages);
        StoredChat opened(ordinaryChat(messages));
        ChatPane& pane = opened.open(messages);
        // Opened at its end; from the top, the wheel alone brings it back.
        pane.verifyEndReachable();
    }

    // A compacted chat, and the same chat once its turns are restored in
    // place: both open at their end, and the wheel reaches it.
    void aCompactedChatAndItsRestoreEndInView_data()
    {
        QTest::addColumn<int>("messages");
        QTest::addColumn<int>("folded");
        QTest::newRow("40 messages, 30 folded") << 40 << 30;
        QTest::newRow("150 messages, 100 folded") << 150 << 100;
    }
    void aCompactedChatAndItsRestoreEndInView()
    {
        QFETCH(int, messages);
        QFETCH(int, folded);
        StoredChat opened(compactedChat(messages, folded));
        ChatFixture& chat = opened.chat;
        ContextCompactorService compactor(chat.store, chat.privacy);
        chat.vm->assistantService().collaborators().contextCompactor =
            std::shared_ptr<ContextCompactor>(&compactor, [](ContextCompactor*) {});
        ChatPane& pane = opened.open(messages - folded + 1);
        pane.verifyEndReachable();
        if (QTest::currentTestFailed())
            return;

        awaitTask(chat.vm->restoreCompactedSegment(opened.stored.compactedHistory->first()));
        QTRY_COMPARE(pane.count(), messages);
        pane.verifyEndReachable();
    }

    // A chat opened over the empty state: from the sidebar, and from the
    // resume offer over a new chat, where the run's panel and the status
    // pill come in above the list at the same time. Every row is built at
    // the list's full width from its first frame, never in a column one
    // word wide.
    // A pane left short by the panels and banners above it: the greeting
    // gives way, and the composer stays wholly in view.
    void theEmptyStateNeverPushesTheComposerOut()
    {
        ChatFixture chat;
        chat.vm->newConversation(ConversationPrivacy::normal);
        ChatPane pane(chat);
        pane.view.view.resize(900, 320);
        QTRY_VERIFY(pane.view.item("emptyState")->isVisible());
        QQuickItem* field = pane.view.item("messageField");
        QVERIFY(field);
        QTRY_VERIFY2(field->mapToScene(QPointF(0, field->height())).y() <= pane.view.view.height(),
                     qPrintable(u"composer's bottom at %1 in a pane %2 high"_s
                                    .arg(field->mapToScene(QPointF(0, field->height())).y())
                                    .arg(pane.view.view.height())));
    }

    void aChatOpenedOverTheEmptyStateIsBuiltAtFullWidth_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::newRow("opened") << false;
        QTest::newRow("resumed") << true;
    }
    void aChatOpenedOverTheEmptyStateIsBuiltAtFullWidth()
    {
        QFETCH(bool, resumed);
        AutonomousLoopFixture run;
        ChatFixture& chat = run.chat;
        const Conversation stored = ordinaryChat(24);
        chat.store.save(stored);
        chat.vm->newConversation(ConversationPrivacy::normal);
        ChatPane pane(chat);
        pane.view.root->setProperty("autonomousLoop", QVariant::fromValue(run.loop.get()));
        QTRY_VERIFY(pane.view.item("emptyState")->isVisible());

        // Every row as each frame shows it, before a later one can mend it.
        QStringList narrow;
        QObject::connect(&pane.view.view, &QQuickWindow::afterAnimating, pane.list, [&] {
            for (int index = 0; index < pane.count(); ++index) {
                QQuickItem* row = pane.rowAt(index);
                if (!row || !row->isVisible())
                    continue;
                // A reply still waiting for its first words has no block yet.
                const QString problem = pane.bubbleProblem(row);
                if (row->width() < pane.list->width() - 0.5 || problem.contains(u" wide in a bubble"_s))
                    narrow.append(u"row %1 %2 wide: %3"_s.arg(index).arg(row->width()).arg(problem));
            }
        });
        if (resumed) {
            AutonomousLoopSnapshot snapshot;
            snapshot.id = snapshot.conversationID = stored.id;
            snapshot.conversationTitle = stored.title;
            snapshot.originalRequest = snapshot.overallGoal = u"1. Plan\n2. Check"_s;
            snapshot.tasks = {{QUuid::createUuid(), u"Plan"_s, u"completed"_s, u"Planned"_s, 0, 1},
                              {QUuid::createUuid(), u"Check"_s, u"pending"_s, std::nullopt, 0, 0}};
            snapshot.currentIndex = 1;
            snapshot.createdAt = snapshot.updatedAt = QDateTime::currentDateTimeUtc();
            FakeHttpServer::Response reply = chat.answer({ordinaryReply(12)});
            reply.partDelayMs = 300;
            chat.server.enqueue(reply);
            chat.server.enqueue(chat.answer({ordinaryReply(13)}));
            chat.vm->offerResume(snapshot);
            chat.vm->resumePendingAutonomousRun();
        } else {
            chat.open(stored.id);
        }
        QTRY_VERIFY(pane.count() >= 24);
        QTRY_VERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
        QVERIFY2(narrow.isEmpty(), qPrintable(narrow.mid(0, 3).join(u"; "_s)));
        chat.waitForIdle();
        QTRY_VERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
        QVERIFY2(narrow.isEmpty(), qPrintable(narrow.mid(0, 3).join(u"; "_s)));
    }

    // A chat whose long reply was followed by short turns reopens with
    // every message on screen drawn and its end in view, the last reply cut
    // off by the app's end or whole.
    void aChatAfterALongReplyReopensDrawn_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("overEmpty");
        for (const bool overEmpty : {false, true}) {
            const char* from = overEmpty ? ", over a new chat" : "";
            QTest::addRow("cut off%s", from) << true << 900 << overEmpty;
            QTest::addRow("whole%s", from) << false << 900 << overEmpty;
            QTest::addRow("cut off, narrow%s", from) << true << 620 << overEmpty;
            QTest::addRow("whole, narrow%s", from) << false << 620 << overEmpty;
        }
    }
    void aChatAfterALongReplyReopensDrawn()
    {
        QFETCH(bool, cut);
        QFETCH(int, width);
        QFETCH(bool, overEmpty);
        StoredChat opened(chatAfterALongReply(cut));
        if (overEmpty)
            opened.chat.vm->newConversation(ConversationPrivacy::normal);
        opened.pane.emplace(opened.chat);
        ChatPane& pane = *opened.pane;
        pane.view.view.resize(width, 700);
        if (overEmpty)
            QTRY_VERIFY(pane.view.item("emptyState")->isVisible());
        opened.chat.open(opened.stored.id);
        waitUntil([&] { return pane.count() == 6; }, "the chat's rows in the list");
        QTRY_VERIFY2(pane.endProblems().isEmpty() && pane.hiddenProblems().isEmpty(),
                     qPrintable(pane.endProblems() + pane.hiddenProblems()));
        // And it stays so once every layout has settled.
        for (int frame = 0; frame < 10; ++frame) {
            pane.view.view.update();
            QVERIFY(QTest::qWaitForWindowExposed(&pane.view.view));
            QCoreApplication::processEvents();
        }
        QVERIFY2(pane.hiddenProblems().isEmpty(), qPrintable(pane.hiddenProblems()));
        QVERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
        // From the top and back with the wheel, every block on the way drawn.
        QMetaObject::invokeMethod(pane.list, "positionViewAtBeginning");
        QTRY_VERIFY(pane.rowAt(0));
        QTRY_VERIFY2(pane.hiddenProblems().isEmpty(), qPrintable(pane.hiddenProblems()));
        pane.wheelToEnd();
        QTRY_VERIFY2(pane.hiddenProblems().isEmpty(), qPrintable(pane.hiddenProblems()));
        QVERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
    }

    // A reply streamed into an open chat: the list follows it to its end.
    void aStreamedReplyEndsInView()
    {
        StoredChat opened(ordinaryChat(22));
        ChatFixture& chat = opened.chat;
        ChatPane& pane = opened.open(22);
        QStringList deltas;
        for (const QString& word : ordinaryReply(11).split(u' '))
            deltas.append(word + u' ');
        chat.server.enqueue(chat.answer(deltas));
        chat.type(u"And the last step?"_s);
        chat.waitForIdle();
        QTRY_COMPARE(pane.count(), 24);
        QTRY_VERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
        pane.wheelToEnd();
        QVERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));

        // Narrowed and widened again (a sheet, a panel beside it): the
        // replies follow the width, hidden blocks too.
        pane.view.view.resize(520, 700);
        QTRY_COMPARE(pane.list->width(), 520.0);
        QTRY_VERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
        pane.view.view.resize(900, 700);
        QTRY_COMPARE(pane.list->width(), 900.0);
        pane.wheelToEnd();
        QTRY_VERIFY2(pane.endProblems().isEmpty(), qPrintable(pane.endProblems()));
    }

    // Long text with nowhere to break, streamed or typed: every text view
    // of the row is given a bounded piece whose unbroken runs are short
    // (Qt lays out such a run in time growing with its square; one 300 KB
    // token held the window for minutes), and what is kept is the text as
    // it came.
    void longUnbrokenTextIsLaidOutInPieces()
    {
        StoredChat opened(ordinaryChat(2));
        ChatFixture& chat = opened.chat;
        ChatPane& pane = opened.open(2);
        QString reply;
        QStringList deltas;
        for (int part = 0; part < 96; ++part) {
            QString delta(1000, u'a');
            for (qsizetype at = 0; at < delta.size(); at += 7)
                delta[at] = QChar(u'b' + char16_t((part + at) % 20));
            deltas.append(delta);
            reply += delta;
        }
        const QString question = QString(40000, u'q');
        chat.server.enqueue(chat.answer(deltas));
        chat.type(question);
        QVERIFY(chat.waitForIdle(120000));
        QTRY_COMPARE(pane.count(), 4);
        QCOMPARE(chat.vm->activeConversation()->messages.last().text, reply);
        QCOMPARE(chat.store.load(opened.stored.id).value().messages.last().text, reply);

        const auto longestRun = [](const QString& text) {
            qsizetype run = 0;
            qsizetype longest = 0;
            for (const QChar c : text) {
                run = c.isSpace() || c == QChar(0x200B) ? 0 : run + 1;
                longest = std::max(longest, run);
            }
            return longest;
        };
        QMetaObject::invokeMethod(pane.list, "positionViewAtEnd");
        QQuickItem* row = nullptr;
        waitUntil([&] { return (row = pane.rowAt(3)) != nullptr; }, "the reply's row");
        // Each piece is built near the screen only: brought there one by
        // one, its text read while it is built.
        QStringList texts;
        for (QQuickItem* slot : QuickViewFixture::visualChildren(row, u"replyBlock"_s)) {
            auto* content = pane.list->property("contentItem").value<QQuickItem*>();
            pane.list->setProperty("contentY", slot->mapToItem(content, QPointF(0, 0)).y());
            QList<QQuickItem*> built;
            waitUntil([&] { return !(built = QuickViewFixture::visualChildren(slot, u"replyText"_s)).isEmpty(); },
                      "a piece of the reply built on screen");
            texts.append(built.first()->property("text").toString());
        }
        QVERIFY(texts.size() >= reply.size() / MarkdownBlockModel::kPieceChars);
        QString shown;
        for (QString piece : texts) {
            // The view gives its Markdown back with a paragraph's end.
            while (piece.endsWith(u'\n'))
                piece.chop(1);
            QVERIFY2(piece.size() <= MarkdownBlockModel::kPieceChars + MarkdownBlockModel::kPieceChars / MarkdownBlockModel::kUnbrokenRun + 1,
                     qPrintable(QString::number(piece.size())));
            QVERIFY(longestRun(piece) <= MarkdownBlockModel::kUnbrokenRun);
            shown += piece;
        }
        shown.remove(QChar(0x200B));
        QVERIFY2(shown == reply, qPrintable(u"%1 pieces, %2 of %3 characters"_s.arg(texts.size()).arg(shown.size()).arg(reply.size())));

        QMetaObject::invokeMethod(pane.list, "positionViewAtIndex", Q_ARG(int, 2), Q_ARG(int, 0));
        waitUntil([&] { return (row = pane.rowAt(2)) != nullptr; }, "the question's row");
        const QList<QQuickItem*> bubbles = QuickViewFixture::visualChildren(row, u"userBubble"_s);
        QCOMPARE(bubbles.size(), 1);
        QString asked;
        for (QQuickItem* child : bubbles.first()->childItems()) {
            if (child->property("text").isValid())
                asked = child->property("text").toString();
        }
        QVERIFY(longestRun(asked) <= MarkdownBlockModel::kUnbrokenRun);
        QCOMPARE(asked.remove(QChar(0x200B)), question);
    }

    // A stored reply of one 10,000-row table opens with only the pieces
    // near the screen built (each piece is a table of its own, and every
    // built cell is laid out and drawn), and its other end, reached at
    // once, shows its own rows.
    void aLongTableReplyBuildsOnlyWhatIsOnScreen()
    {
        const int rows = 10000;
        Conversation conversation = ordinaryChat(1);
        QString table = u"| id | name | value |\n|---|---|---|\n"_s;
        for (int n = 0; n < rows; ++n)
            table += u"| %1 | the reply goes on | %2 |\n"_s.arg(n).arg(n * 7);
        AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, table);
        reply.timestamp = conversation.messages.last().timestamp.addSecs(5);
        conversation.messages.append(reply);
        StoredChat opened(conversation);
        ChatPane& pane = opened.open(2);
        QQuickItem* row = nullptr;
        waitUntil([&] { return (row = pane.rowAt(1)) != nullptr; }, "the reply's row");
        const int pieces = int(QuickViewFixture::visualChildren(row, u"replyBlock"_s).size());
        QCOMPARE(pieces, (rows + int(MarkdownBlockModel::kTableRows) - 1) / int(MarkdownBlockModel::kTableRows));
        // What is built: the screen (700) and at most two band steps (800)
        // on either side, in pieces of kTableRows rows at least a line (17) each.
        const int bound = 2 + (700 + 4 * 800) / (int(MarkdownBlockModel::kTableRows) * 17);
        const auto built = [&] { return QuickViewFixture::visualChildren(row, u"replyText"_s); };
        // The piece on screen showing the row numbered `number`, drawn.
        const auto shows = [&](int number) {
            for (QQuickItem* text : built()) {
                const QRectF rect = pane.list->mapRectFromItem(text, QRectF(0, 0, text->width(), text->height()));
                if (!text->isVisible() || rect.bottom() <= 0 || rect.top() >= pane.list->height())
                    continue;
                auto* document = text->property("textDocument").value<QQuickTextDocument*>();
                for (QTextFrame* frame : document->textDocument()->rootFrame()->childFrames()) {
                    auto* cells = qobject_cast<QTextTable*>(frame);
                    for (int r = 1; cells && r < cells->rows(); ++r) {
                        const auto cell = [&](int c) { return cells->cellAt(r, c).firstCursorPosition().block().text(); };
                        if (cell(0) == QString::number(number) && cell(1) == u"the reply goes on"_s
                            && cell(2) == QString::number(number * 7))
                            return true;
                    }
                }
            }
            return false;
        };
        QTRY_VERIFY2(pane.endProblems().isEmpty() && pane.hiddenProblems().isEmpty(),
                     qPrintable(pane.endProblems() + pane.hiddenProblems()));
        QVERIFY2(built().size() <= bound, qPrintable(u"%1 of %2 pieces built"_s.arg(built().size()).arg(pieces)));
        QVERIFY(shows(rows - 1));

        // At the top, then at the end again at once, as the End key goes.
        QMetaObject::invokeMethod(pane.list, "scrollTo", Q_ARG(QVariant, u"oldest"_s));
        QTRY_VERIFY2(pane.hiddenProblems().isEmpty() && shows(0), qPrintable(pane.hiddenProblems()));
        QVERIFY2(built().size() <= bound, qPrintable(u"%1 of %2 pieces built"_s.arg(built().size()).arg(pieces)));
        QMetaObject::invokeMethod(pane.list, "scrollTo", Q_ARG(QVariant, u"newest"_s));
        QTRY_VERIFY2(pane.endProblems().isEmpty() && pane.hiddenProblems().isEmpty() && shows(rows - 1),
                     qPrintable(pane.endProblems() + pane.hiddenProblems()));
        QVERIFY2(built().size() <= bound, qPrintable(u"%1 of %2 pieces built"_s.arg(built().size()).arg(pieces)));
    }
};

TOVIMBLE_TEST(ChatMessageListViewTest)
#include "ChatMessageListViewTest.moc"
