/*
 * Checks the rows, dates, labels and selection of the sidebar's list model against expected
 * values. The early tests call the static functions with conversations built by hand and a fixed
 * clock, so their results don't depend on when they run. Later ones attach a model to a chat view
 * model backed by a scripted server, change the chat and read the model again. Each test builds
 * its own data, so none relies on another having run. Qt Test runs a slot once per row of the slot
 * with the same name plus "_data".
 */
#include "chat/ConversationSidebarModel.h"
#include "core/UuidText.h"

#include "ChatTestSupport.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

// Mid-afternoon leaves room on both sides: 00:05 the same day is still "Today", though it lies
// almost 15 hours back.
const QDateTime kNow(QDate(2026, 6, 10), QTime(15, 0));

// Without a creation date the conversation counts as created when it was last updated. Tests pass
// both dates only where the order of forks matters.
ConversationSummary conversation(const QString& title, const QDateTime& updatedAt, const QDateTime& createdAt = {})
{
    ConversationSummary made;
    made.id = QUuid::createUuid();
    made.title = title;
    made.updatedAt = updatedAt;
    made.createdAt = createdAt.isValid() ? createdAt : updatedAt;
    return made;
}

// "section/indent/title" per row.
QStringList describe(const QList<ConversationSidebarModel::Row>& rows)
{
    QStringList lines;
    for (const ConversationSidebarModel::Row& row : rows)
        lines.append(u"%1/%2/%3"_s.arg(row.section).arg(row.indentLevel).arg(row.conversation.title));
    return lines;
}

}  // namespace

// The sidebar's sections, fork tree and folder filter.
class ConversationSidebarModelTest : public QObject {
    Q_OBJECT

private slots:
    void dateGroups_data()
    {
        QTest::addColumn<QDateTime>("updatedAt");
        QTest::addColumn<QString>("group");
        // Today and yesterday go by calendar date, not elapsed hours: 23:59 the day before is only
        // about 15 hours back, yet it is "Yesterday".
        QTest::newRow("just after midnight") << QDateTime(kNow.date(), QTime(0, 5)) << u"Today"_s;
        QTest::newRow("late yesterday") << QDateTime(kNow.date().addDays(-1), QTime(23, 59)) << u"Yesterday"_s;
        // This is 6 days and 1 hour back, still inside the week; the next row, exactly 7 days
        // back, is already "Older".
        QTest::newRow("six days back") << kNow.addDays(-6).addSecs(-3600) << u"This Week"_s;
        QTest::newRow("seven days back") << kNow.addDays(-7) << u"Older"_s;
        // A date ahead of the clock matches neither today nor yesterday and lands in "This Week".
        QTest::newRow("tomorrow") << kNow.addDays(1) << u"This Week"_s;
    }
    void dateGroups()
    {
        QFETCH(QDateTime, updatedAt);
        QFETCH(QString, group);
        QCOMPARE(ConversationSidebarModel::dateGroup(updatedAt, kNow), group);
    }

    void pinnedFirstThenByDateWithForksUnderTheirParents()
    {
        ConversationSummary parent = conversation(u"Parent"_s, kNow.addSecs(-60));
        ConversationSummary older = conversation(u"Older"_s, kNow.addDays(-30));
        ConversationSummary pinned = conversation(u"Pinned"_s, kNow.addDays(-40));
        pinned.isPinned = true;
        // Last updated 50 days ago, yet expected under "Today": a fork takes the section of the
        // top-level conversation above it, not one from its own date.
        ConversationSummary laterFork = conversation(u"Later fork"_s, kNow.addDays(-50), kNow.addSecs(-30));
        laterFork.parentID = parent.id;
        laterFork.isPinned = true;  // listed under its parent, not among the pinned
        // Created 50 seconds before the clock, against 30 for the later fork, so it comes first
        // among its parent's forks.
        ConversationSummary earlierFork = conversation(u"Earlier fork"_s, kNow, kNow.addSecs(-50));
        earlierFork.parentID = parent.id;
        ConversationSummary forkOfFork = conversation(u"Fork of fork"_s, kNow, kNow.addSecs(-40));
        forkOfFork.parentID = earlierFork.id;

        // The input is deliberately out of order, with one fork ahead of its parent, so the
        // expected order has to come from buildRows.
        const QList<ConversationSummary> all{older, laterFork, parent, pinned, earlierFork, forkOfFork};
        QCOMPARE(describe(ConversationSidebarModel::buildRows(all, {}, kNow)),
                 (QStringList{u"Pinned/0/Pinned"_s, u"Today/0/Parent"_s, u"Today/1/Earlier fork"_s,
                              u"Today/2/Fork of fork"_s, u"Today/1/Later fork"_s, u"Older/0/Older"_s}));
    }

    // Messages after the fork point: the fork's own, or how far the two
    // counts have drifted apart, whichever is larger.
    void divergenceCount_data()
    {
        QTest::addColumn<int>("forkMessages");
        QTest::addColumn<int>("forkAnchor");  // -1: the anchor is not among them
        QTest::addColumn<int>("parentMessages");
        QTest::addColumn<int>("parentAnchor");
        QTest::addColumn<int>("count");
        // The fork has 6 - 3 - 1 = 2 messages after the anchor and the parent 10 - 3 - 1 = 6. They
        // differ by 4, which is larger than 2, so the count is 4.
        QTest::newRow("fork ahead") << 6 << 3 << 10 << 3 << 4;
        // Here the fork's own 3 messages outweigh the difference of 5 - 3 = 2.
        QTest::newRow("three and five") << 4 << 0 << 6 << 0 << 3;
        QTest::newRow("two and seven") << 3 << 0 << 8 << 0 << 5;
        // Without the anchor all 5 of the parent's messages count as after it: 5 - 2 = 3, more
        // than the fork's own 2.
        QTest::newRow("anchor missing from the parent") << 4 << 1 << 5 << -1 << 3;
        // When the fork itself lacks the anchor there is no point to count from, and the result is
        // 0 whatever the parent holds.
        QTest::newRow("anchor missing from the fork") << 4 << -1 << 5 << 1 << 0;
        QTest::newRow("nothing after either") << 2 << 1 << 2 << 1 << 0;
    }
    void divergenceCount()
    {
        QFETCH(int, forkMessages);
        QFETCH(int, forkAnchor);
        QFETCH(int, parentMessages);
        QFETCH(int, parentAnchor);
        QFETCH(int, count);
        const QUuid anchor = QUuid::createUuid();
        // Takes the conversation by value and returns the filled copy. An anchorAt of -1 never
        // equals the loop index, so the anchor is left out.
        const auto withMessages = [&](ConversationSummary made, int total, int anchorAt) {
            for (int i = 0; i < total; ++i)
                made.messageIDs.append(i == anchorAt ? anchor : QUuid::createUuid());
            return made;
        };
        ConversationSummary parent = withMessages(conversation(u"Parent"_s, kNow), parentMessages, parentAnchor);
        ConversationSummary fork = withMessages(conversation(u"Fork"_s, kNow), forkMessages, forkAnchor);
        fork.parentID = parent.id;
        fork.forkedFromMessageID = anchor;
        QCOMPARE(ConversationSidebarModel::divergenceCount(fork, {parent, fork}), count);
        // A conversation that is not a fork has no divergence.
        QCOMPARE(ConversationSidebarModel::divergenceCount(parent, {parent, fork}), 0);
        // The row must carry the same count as the direct call; the fork is row 1 because it
        // follows its parent.
        const QList<ConversationSidebarModel::Row> rows = ConversationSidebarModel::buildRows({parent, fork}, {}, kNow);
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(1).divergenceCount, count);
    }

    void timeTexts_data()
    {
        QTest::addColumn<qint64>("secondsAgo");
        QTest::addColumn<QString>("text");
        QTest::newRow("seconds") << qint64(20) << u"now"_s;
        QTest::newRow("minutes") << qint64(5 * 60 + 10) << u"5 min ago"_s;
        QTest::newRow("hours") << qint64(3 * 3600) << u"3 hr ago"_s;
        QTest::newRow("a day") << qint64(86400 + 5) << u"1 day ago"_s;
        // Units round down: 15 days is 2 whole weeks and a day.
        QTest::newRow("weeks") << qint64(15 * 86400) << u"2 wk ago"_s;
        // Negative seconds ago puts the time 500 seconds after the clock, which reads "now" rather
        // than a negative age.
        QTest::newRow("future") << qint64(-500) << u"now"_s;
    }
    void timeTexts()
    {
        QFETCH(qint64, secondsAgo);
        QFETCH(QString, text);
        QCOMPARE(ConversationSidebarModel::timeText(kNow.addSecs(-secondsAgo), kNow), text);
    }

    void aForkWhoseParentIsGoneIsListedAtTopLevel()
    {
        ConversationSummary orphan = conversation(u"Orphan"_s, kNow);
        // A fresh id matches no conversation in the list, as after the parent was deleted.
        orphan.parentID = QUuid::createUuid();
        QCOMPARE(describe(ConversationSidebarModel::buildRows({orphan}, {}, kNow)), QStringList{u"Today/0/Orphan"_s});
    }

    void theFolderFilterKeepsItsFolderOnly()
    {
        ConversationSummary inFolder = conversation(u"Work"_s, kNow);
        inFolder.folderName = u"Work"_s;
        ConversationSummary outside = conversation(u"Home"_s, kNow);
        // Unlike the orphan above, this fork's parent exists in the full list and is merely
        // filtered out, so the fork stays hidden although its own folder matches.
        ConversationSummary forkOfOutside = conversation(u"Fork"_s, kNow);
        forkOfOutside.parentID = outside.id;
        forkOfOutside.folderName = u"Work"_s;
        // A fork whose parent the filter hides is not listed on its own.
        QCOMPARE(describe(ConversationSidebarModel::buildRows({inFolder, outside, forkOfOutside}, u"Work"_s, kNow)),
                 QStringList{u"Today/0/Work"_s});
    }

    void aFilterWhoseFolderIsGoneIsDropped()
    {
        ChatFixture chat;
        chat.type(u"Hello"_s);
        chat.server.enqueue(chat.answer({u"Hi"_s}));
        chat.waitForIdle();
        QCOMPARE(chat.vm->conversations().size(), 1);
        const QString id = chat.vm->activeConversationID();
        chat.vm->moveConversation(id, u"Work"_s);
        chat.settle();

        ConversationSidebarModel model;
        model.setChat(chat.vm.get());
        QCOMPARE(model.folderNames(), QStringList{u"Work"_s});
        model.selectFolder(u"Work"_s);
        QCOMPARE(model.selectedFolder(), u"Work"_s);
        QCOMPARE(model.rowCount(), 1);
        model.selectFolder(u"Work"_s);  // a second click clears it
        QCOMPARE(model.selectedFolder(), QString());
        model.selectFolder(u"Work"_s);

        // An empty variant takes the conversation out of its folder, leaving "Work" with no
        // conversations.
        chat.vm->moveConversation(id, QVariant());
        chat.settle();
        // Retries while events are processed, since the model may learn of the change a little
        // later. The conversation must then be listed again, with no empty-list text.
        QTRY_COMPARE(model.selectedFolder(), QString());
        QCOMPARE(model.rowCount(), 1);
        QCOMPARE(model.emptyText(), QString());
    }

    // A reply streaming into the open conversation resets the list only
    // when the list itself changed: a reset builds every row's view again
    // on each display update and loses the list's place. Opening another
    // conversation moves the mark in place.
    void aStreamingReplyLeavesTheListAndOpeningMovesTheMark()
    {
        ChatFixture chat;
        chat.type(u"First"_s);
        chat.server.enqueue(chat.answer({u"One"_s}));
        chat.waitForIdle();
        const QUuid first = chat.vm->activeConversation()->id;
        chat.vm->newConversation();
        chat.type(u"Second"_s);
        chat.server.enqueue(chat.answer({u"Two"_s}));
        chat.waitForIdle();
        const QUuid second = chat.vm->activeConversation()->id;

        ConversationSidebarModel model;
        model.setChat(chat.vm.get());
        // Checks the model's consistency whenever it signals a change, and reports a violation as
        // a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The spies start after setChat, so the resets and changes of the setup are not counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy listChanges(chat.vm.get(), &ChatViewModel::conversationsChanged);
        QSignalSpy openChanges(chat.vm.get(), &ChatViewModel::activeConversationChanged);
        QStringList deltas;
        for (int i = 0; i < 12; ++i)
            deltas.append(u"word%1 "_s.arg(i));
        ChatFixture::Response slow = chat.answer(deltas);
        slow.partDelayMs = 25;  // several display updates
        chat.server.enqueue(slow);
        chat.type(u"Again"_s);
        chat.waitForIdle();
        // Guards the next check: a reply shown in a single update would say nothing about resets
        // during streaming.
        QVERIFY2(openChanges.count() >= 3, "the reply showed in several updates");
        QVERIFY2(resets.count() <= listChanges.count(),
                 qPrintable(u"%1 resets for %2 list changes"_s.arg(resets.count()).arg(listChanges.count())));

        // Collects every marked row, so comparing with a one-entry list also proves that no second
        // row is marked.
        const auto activeRows = [&] {
            QStringList ids;
            for (int row = 0; row < model.rowCount(); ++row) {
                const QModelIndex at = model.index(row);
                if (at.data(ConversationSidebarModel::IsActiveRole).toBool())
                    ids.append(at.data(ConversationSidebarModel::IdRole).toString());
            }
            return ids;
        };
        QCOMPARE(activeRows(), QStringList{uuidText(second)});
        chat.open(first);
        QCOMPARE(activeRows(), QStringList{uuidText(first)});
    }

    void aSuggestionKeepsWhatWasTyped()
    {
        ChatFixture chat;
        chat.server.enqueue(chat.answer({u"Sure"_s}));
        chat.vm->setInputText(u"half a thought"_s);
        chat.vm->sendSuggestion(u"Help me research"_s);
        // Checked twice: right after sending, and again once the reply has finished, so neither
        // step may clear the draft.
        QCOMPARE(chat.vm->inputText(), u"half a thought"_s);
        chat.waitForIdle();
        QCOMPARE(chat.vm->activeConversation()->messages.first().text, u"Help me research"_s);
        QCOMPARE(chat.vm->inputText(), u"half a thought"_s);
    }
};

TOVIMBLE_TEST(ConversationSidebarModelTest)
#include "ConversationSidebarModelTest.moc"
