/*
 * Checks the sidebar search through the view model: conversations are saved to the fixture's
 * store, a view model is made over them, a query is set and run, and the hits are read back once
 * the search has ended. The order matters, since a search runs in the background and the hits are
 * settled when isSearching() is false again. The cases cover a query overtaken by a newer one,
 * grouping after a deletion, and opening a hit.
 */
#include "ChatTestSupport.h"
#include "TestRegistry.h"

using namespace Qt::StringLiterals;

namespace {

Conversation withMessages(const QString& title, const QStringList& texts)
{
    Conversation conversation = Conversation::make();
    conversation.title = title;
    for (const QString& text : texts)
        conversation.appendMessage(AssistantMessage::make(MessageRole::user, text));
    return conversation;
}

} // namespace

// Full-text search from the sidebar: the latest query's hits, grouped by
// conversation, each opening its conversation at the message.
class ChatSearchTest : public QObject {
    Q_OBJECT

private slots:
    void theLatestQueryShowsItsHits()
    {
        ChatFixture chat;
        QAbstractItemModelTester tester(chat.vm->searchResultList(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        chat.store.save(withMessages(u"Zoo"_s, {u"the giraffe is tall"_s, u"a zebra runs"_s}));
        chat.store.save(withMessages(u"Safari"_s, {u"another zebra"_s}));
        chat.makeViewModel();

        chat.vm->setSearchQuery(u"giraffe"_s);
        chat.vm->performSearch();
        // Asked without waiting for the giraffe search, so the two overlap. The blanks around the
        // word must not cost it a hit.
        chat.vm->setSearchQuery(u"  zebra "_s);
        chat.vm->performSearch();
        QTRY_VERIFY(!chat.vm->isSearching());
        // The index searches one query after another: one asked now ends
        // after the first, whose hits never come.
        awaitTask(chat.searchIndex.searchAsync(u"giraffe"_s, 1));
        // Each conversation has one zebra message, which makes 2; a giraffe hit let through would
        // make 3.
        QCOMPARE(chat.vm->searchResults().size(), 2);
        for (const SearchHit& hit : chat.vm->searchResults())
            QVERIFY2(hit.snippet.contains(u"zebra"_s), qPrintable(hit.snippet));
        QCOMPARE(chat.vm->searchResultList()->rowCount(), 2);

        // A query of blanks starts no search: the checks follow without a wait, so the old hits
        // must be gone when performSearch() returns.
        chat.vm->setSearchQuery(u" \n "_s);
        chat.vm->performSearch();
        QVERIFY(!chat.vm->isSearching());
        QVERIFY(chat.vm->searchResults().isEmpty());
    }

    void hitsGroupByConversationInOrderOfTheirFirstHit()
    {
        ChatFixture chat;
        const Conversation a = withMessages(u"A"_s, {u"apple pie"_s, u"apple tart"_s});
        const Conversation b = withMessages(u"B"_s, {u"apple juice"_s});
        const Conversation gone = withMessages(u"Gone"_s, {u"apple core"_s});
        for (const Conversation& c : {a, b, gone})
            chat.store.save(c);
        chat.makeViewModel();
        chat.vm->setSearchQuery(u"apple"_s);
        chat.vm->performSearch();
        QTRY_VERIFY(!chat.vm->isSearching());
        // Two hits in A, one in B and one in Gone.
        QCOMPARE(chat.vm->searchResults().size(), 4);
        awaitTask(chat.vm->deleteConversation(gone.id));
        chat.settle();

        const auto groups = chat.vm->searchResultConversations();
        QCOMPARE(groups.size(), 2);
        int hits = 0;
        QList<QUuid> firstSeen;
        for (const SearchHit& hit : chat.vm->searchResults()) {
            // The flat list may still hold the deleted conversation's hit, so it is skipped here,
            // while the groups must leave it out. The expected order is read from the hits, as the
            // test does not assume which conversation comes first.
            if (hit.conversationID != gone.id && !firstSeen.contains(hit.conversationID))
                firstSeen.append(hit.conversationID);
        }
        for (int i = 0; i < groups.size(); ++i) {
            QCOMPARE(groups[i].first.id, firstSeen[i]);
            hits += int(groups[i].second.size());
        }
        QCOMPARE(hits, 3);
    }

    void aHitOpensItsConversationAtTheMessage()
    {
        ChatFixture chat;
        const Conversation listed = withMessages(u"Listed"_s, {u"first"_s, u"the needle"_s});
        chat.store.save(listed);
        chat.makeViewModel();
        chat.vm->setSearchQuery(u"needle"_s);
        chat.vm->performSearch();
        QTRY_VERIFY(!chat.vm->isSearching());
        QCOMPARE(chat.vm->searchResults().size(), 1);
        chat.vm->openSearchHit(0);
        QTRY_VERIFY(chat.vm->activeConversation() && chat.vm->activeConversation()->id == listed.id);
        // The needle is in the second message, so opening the conversation at its top would not
        // pass.
        QTRY_COMPARE(chat.vm->pendingScrollToMessageID(), listed.messages.last().id);
    }
};

// The .moc file included next holds the meta-object code of the Q_OBJECT class, which is needed
// because the class is declared in a source file.
TOVIMBLE_TEST(ChatSearchTest)
#include "ChatSearchTest.moc"
