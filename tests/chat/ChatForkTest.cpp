/*
 * Exercises closing and comparing forks through the chat's view model. A test builds its own
 * fixture, saves a parent and a fork of it, and drives the view model made over that store.
 * Results are read both from the conversation on disk and from the view model, since a merge or a
 * discard has to show in both. mergeFork and discardFork give tasks that the tests wait out, while
 * a comparison, or a merge begun from one, finishes later and is polled for.
 */
#include "ChatTestSupport.h"
#include "ForkFamily.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>


using namespace Qt::StringLiterals;

// Closing a fork from its sheet (merge into the parent, or discard) and the
// comparison the compare sheet shows.
class ChatForkTest : public QObject {
    Q_OBJECT

    using Family = ForkFamily;

    // The family returned holds the conversations as they were saved, so a test can compare a
    // later state with it.
    static Family saveFamily(ChatFixture& chat)
    {
        const Family family = ForkFamily::make();
        chat.store.save(family.parent);
        chat.store.save(family.fork);
        // Made after the saves, so that the view model starts over a store that already holds both
        // conversations.
        chat.makeViewModel();
        return family;
    }

    static QStringList texts(const Conversation& conversation) { return ForkFamily::texts(conversation); }

private slots:
    void onlyAForkCanBeClosed()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        // The test has opened nothing yet: the refusal is an error message, and no sheet opens.
        chat.vm->beginClosingFork();
        QCOMPARE(chat.vm->errorMessage(), u"The active conversation is not a fork."_s);
        chat.open(family.parent.id);
        chat.vm->beginClosingFork();
        QVERIFY(!chat.vm->hasClosingFork());

        // Created after the two refused attempts, so the count of 2 at the end is one change for
        // the sheet opening and one for the cancel.
        QSignalSpy changed(chat.vm.get(), &ChatViewModel::closingForkChanged);
        chat.open(family.fork.id);
        chat.vm->beginClosingFork();
        QVERIFY(chat.vm->hasClosingFork());
        QCOMPARE(chat.vm->closingForkTitle(), u"Plans, other way"_s);
        chat.vm->cancelClosingFork();
        QVERIFY(!chat.vm->hasClosingFork());
        QCOMPARE(changed.size(), 2);
    }

    void mergingPutsTheForksTailInPlaceOfTheParents()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        chat.open(family.fork.id);
        chat.vm->beginClosingFork();
        // Text typed before the merge must not turn up in the parent's composer: the input is
        // expected empty once the parent is open.
        chat.vm->setInputText(u"draft"_s);

        awaitTask(chat.vm->mergeFork(family.fork));

        // The shared start u1, a1 stays, and the parent's own messages from u2 on give way to the
        // fork's u3 and a3.
        const QStringList merged{u"u1"_s, u"a1"_s, u"u3"_s, u"a3"_s};
        QCOMPARE(texts(*chat.onDisk(family.parent.id)), merged);
        QCOMPARE(chat.vm->activeConversation()->id, family.parent.id);
        QCOMPARE(texts(*chat.vm->activeConversation()), merged);
        QVERIFY(!chat.vm->hasClosingFork());
        QVERIFY(chat.vm->inputText().isEmpty());
        // The fork stays, and merging it again changes nothing more.
        QCOMPARE(texts(*chat.onDisk(family.fork.id)), texts(family.fork));
        // The fork passed is still the one saved at the start, so this repeats the same merge on a
        // parent that already ends in u3, a3.
        awaitTask(chat.vm->mergeFork(family.fork));
        QCOMPARE(texts(*chat.onDisk(family.parent.id)), merged);
        // The conversation list has its own summary of the parent. It must carry four message ids,
        // as the merged list does; a second merge that appended the tail again would give six.
        const auto listed = std::find_if(chat.vm->conversations().cbegin(), chat.vm->conversations().cend(),
                                         [&](const ConversationSummary& c) { return c.id == family.parent.id; });
        QCOMPARE(listed->messageIDs.size(), merged.size());
    }

    void aMergeThatCannotBeDoneKeepsTheSheetOpen_data()
    {
        QTest::addColumn<bool>("parentGone");
        QTest::addColumn<bool>("anchorGone");
        QTest::addColumn<QString>("error");
        QTest::newRow("parent deleted") << true << false << u"Parent conversation no longer exists."_s;
        QTest::newRow("anchor missing") << false << true << u"Branch anchor missing — cannot merge."_s;
    }

    void aMergeThatCannotBeDoneKeepsTheSheetOpen()
    {
        QFETCH(bool, parentGone);
        QFETCH(bool, anchorGone);
        QFETCH(QString, error);
        ChatFixture chat;
        Family family = saveFamily(chat);
        if (anchorGone) {
            // A new random id matches no message of the parent, so the place to cut it cannot be
            // found. The fork is saved again and the view model rebuilt so that both work with the
            // changed fork.
            family.fork.forkedFromMessageID = QUuid::createUuid();
            chat.store.save(family.fork);
            chat.makeViewModel();
        }
        chat.open(family.fork.id);
        chat.vm->beginClosingFork();
        // Deleted only after the sheet is open, so the merge meets a parent that went away between
        // opening the sheet and confirming it.
        if (parentGone)
            awaitTask(chat.store.deleteAsync(family.parent.id));

        awaitTask(chat.vm->mergeFork(*chat.vm->closingFork()));

        QCOMPARE(chat.vm->errorMessage(), error);
        QVERIFY(chat.vm->hasClosingFork());
        QCOMPARE(chat.vm->activeConversation()->id, family.fork.id);
        // With the parent deleted there is no file to compare; in the other case the file must
        // hold the same messages as before the attempt.
        if (!parentGone)
            QCOMPARE(texts(*chat.onDisk(family.parent.id)), texts(family.parent));
    }

    // The parent open in the window is merged as it is there, unsaved
    // changes included; a merged parent that cannot be saved leaves both
    // conversations as they were and says so.
    void theOpenParentIsMergedAndAFailedSaveChangesNothing()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        chat.open(family.parent.id);
        // The new title is set in the view model alone and the test does not save it. Finding it
        // on disk after the merge shows that the merge took the open conversation and not the
        // older one in the file.
        Conversation edited = *chat.vm->activeConversation();
        edited.title = u"Plans, renamed"_s;
        chat.vm->setActiveConversation(edited);
        awaitTask(chat.vm->mergeFork(family.fork));
        QCOMPARE(chat.onDisk(family.parent.id)->title, u"Plans, renamed"_s);
        QCOMPARE(texts(*chat.onDisk(family.parent.id)), (QStringList{u"u1"_s, u"a1"_s, u"u3"_s, u"a3"_s}));

        // A folder where the parent's file goes: the save fails.
        chat.store.save(family.parent);
        // The save above put the unmerged parent back on disk; a new view model drops the merged
        // copy the old one held, so the second half starts from the same state as the first.
        chat.makeViewModel();
        chat.open(family.parent.id);
        const QString file = chat.store.filePath(family.parent.id);
        // The file has to go first, since a folder cannot be made at a path where a file stands.
        // The entry inside the folder keeps it from being removed as an empty one.
        QVERIFY(QFile::remove(file));
        QVERIFY(QDir().mkpath(file + u"/blocker"_s));
        chat.vm->compareWithFork(family.fork.id);
        QTRY_VERIFY(chat.vm->hasPendingComparison());
        awaitTask(chat.vm->mergeFork(family.fork));
        QVERIFY(chat.vm->errorMessage()->startsWith(u"The fork was not merged: the parent could not be saved"_s));
        // The merge must not show in the window either: the open conversation still reads as the
        // parent did before it.
        QCOMPARE(texts(*chat.vm->activeConversation()), texts(family.parent));
        QVERIFY(QDir(file).removeRecursively());
    }

    void discardingDeletesTheForkAndOpensItsParent()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        chat.open(family.fork.id);
        chat.vm->beginClosingFork();

        awaitTask(chat.vm->discardFork(*chat.vm->closingFork()));

        QVERIFY(!chat.onDisk(family.fork.id));
        QVERIFY(!chat.vm->hasClosingFork());
        // The parent may be opened after the discard's task has ended, so this is polled. Whether
        // there is an active conversation is asked first because there may be none for a moment.
        QTRY_VERIFY(chat.vm->activeConversation() && chat.vm->activeConversation()->id == family.parent.id);
        for (const ConversationSummary& listed : chat.vm->conversations())
            QVERIFY(listed.id != family.fork.id);
        QCOMPARE(texts(*chat.onDisk(family.parent.id)), texts(family.parent));
    }

    // The fork's menu compares it with its parent whatever is open: the
    // parent is always the parent side; a conversation that is no fork says so.
    void aForkIsComparedWithItsParentFromAnywhere()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        // The parent's id is given here, so the call is refused with a message and no comparison
        // opens.
        chat.vm->compareForkWithParent(uuidText(family.parent.id));
        QCOMPARE(chat.vm->errorMessage(), std::optional<QString>(u"The conversation is not a fork."_s));
        QVERIFY(!chat.vm->hasPendingComparison());
        // The first pass runs with nothing opened by the test, the second with the fork itself
        // open. Both must give the same two sides, so the active conversation cannot decide which
        // one is the parent.
        for (const std::optional<QUuid>& open : {std::optional<QUuid>(), std::optional(family.fork.id)}) {
            if (open)
                chat.open(*open);
            // Closes the comparison left by the pass before; otherwise the wait below would be met
            // at once by the old one.
            chat.vm->closeComparison();
            chat.vm->compareForkWithParent(uuidText(family.fork.id));
            QTRY_VERIFY(chat.vm->hasPendingComparison());
            const QVariantMap view = chat.vm->comparisonView();
            QCOMPARE(view.value(u"parentTitle"_s).toString(), u"Plans"_s);
            QCOMPARE(view.value(u"forkTitle"_s).toString(), u"Plans, other way"_s);
            QCOMPARE(view.value(u"commonCount"_s).toInt(), 2);
        }
    }

    void theComparisonShowsBothSidesPastTheForkPoint()
    {
        ChatFixture chat;
        const Family family = saveFamily(chat);
        QVERIFY(chat.vm->comparisonView().isEmpty());
        chat.open(family.parent.id);
        chat.vm->compareWithFork(family.fork.id);
        QTRY_VERIFY(chat.vm->hasPendingComparison());  // the fork is read from its file
        const QVariantMap view = chat.vm->comparisonView();
        QCOMPARE(view.value(u"parentTitle"_s).toString(), u"Plans"_s);
        QCOMPARE(view.value(u"forkTitle"_s).toString(), u"Plans, other way"_s);
        QCOMPARE(view.value(u"canMerge"_s).toBool(), true);
        // u1 and a1 come before the fork point and are counted once, as common; each side then
        // lists only what follows, from u2 for the parent and up to a3 for the fork.
        QCOMPARE(view.value(u"commonCount"_s).toInt(), 2);
        const QVariantList common = view.value(u"commonMessages"_s).toList();
        QCOMPARE(common.size(), 2);
        QCOMPARE(common.last().toMap().value(u"text"_s).toString(), u"a1"_s);
        const QVariantList parentSide = view.value(u"parentMessages"_s).toList();
        const QVariantList forkSide = view.value(u"forkMessages"_s).toList();
        QCOMPARE(parentSide.size(), 2);
        QCOMPARE(parentSide.first().toMap().value(u"text"_s).toString(), u"u2"_s);
        QCOMPARE(forkSide.last().toMap().value(u"text"_s).toString(), u"a3"_s);
        QCOMPARE(forkSide.last().toMap().value(u"role"_s).toString(), u"assistant"_s);

        // Merging from the comparison closes it and merges.
        chat.vm->mergeComparedFork();
        // The comparison is gone as soon as the call returns, while the merged messages are waited
        // for on the next line.
        QVERIFY(!chat.vm->hasPendingComparison());
        QTRY_COMPARE(texts(*chat.vm->activeConversation()), (QStringList{u"u1"_s, u"a1"_s, u"u3"_s, u"a3"_s}));
    }
};

TOVIMBLE_TEST(ChatForkTest)
#include "ChatForkTest.moc"
