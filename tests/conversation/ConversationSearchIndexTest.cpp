/*
 * Checks a full-text index over a folder of conversation files: how queries are parsed, how hits
 * are ranked and excerpted, and how the index keeps up with changed, copied or damaged data. The
 * usual path is to encode conversations into a temporary folder, open an index on that folder and
 * compare its hits with what was written; some tests also read or alter search.db through their
 * own SQLite connection. A restart is played out by letting one index object go out of scope
 * before another opens the same folder. The tests share a single temporary directory, which is
 * emptied after each of them, so none depends on another's files.
 */
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"
#include "storage/PrivacyRegistry.h"
#include "storage/SqliteDatabase.h"

#include "TestRegistry.h"

#include <QCoroTask>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace {

// Roles alternate from the list position, starting with the user. The position is also the second
// of the timestamp, so the first two messages are at 14:05:00.123 and 14:05:01.123. The 123 ms are
// there to be lost: hitsCarryTheirMessage subtracts them to show that a hit's time came from the
// file.
Conversation conversationWith(const QString& title, const QStringList& texts)
{
    Conversation c = Conversation::make();
    c.title = title;
    for (int i = 0; i < texts.size(); ++i) {
        AssistantMessage m = AssistantMessage::make(i % 2 == 0 ? MessageRole::user : MessageRole::assistant, texts[i]);
        m.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, 5, i, 123), Qt::UTC);
        c.messages.append(m);
    }
    return c;
}

// The name comes from the conversation's id, so writing the same conversation again replaces its
// file, while a new conversation gets its own. The file is closed on return, so an index opened
// afterwards sees the full contents. A failed QVERIFY here marks the test as failed but returns
// only from this helper.
void writeFile(const QString& dir, const Conversation& c)
{
    QFile file(QDir(dir).filePath(conversationFileName(c.id)));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(encodeConversationFile(c));
}

// A set leaves rank order out of the comparison. It also merges equal snippets, so a test that
// cares about the number of hits has to check the list size as well.
QSet<QString> snippetsOf(const QList<SearchHit>& hits)
{
    QSet<QString> snippets;
    for (const SearchHit& hit : hits)
        snippets << hit.snippet;
    return snippets;
}

// Reads through a connection of its own, so it sees what was committed to the file and not what an
// index object holds in memory. No row at all gives -1, which keeps it apart from a count of 0.
qint64 rowCount(const QString& dbPath, const QString& sql)
{
    SqliteDatabase db(dbPath);
    SqliteStatement query = db.prepare(sql);
    return query.step() ? query.int64(0) : -1;
}

// Values come in the order SQLite yields them. Without an ORDER BY that order is not promised, so
// comparing two results is exact only for a single row or an ordered query.
QStringList column(const QString& dbPath, const QString& sql)
{
    SqliteDatabase db(dbPath);
    SqliteStatement query = db.prepare(sql);
    QStringList values;
    while (query.step())
        values << query.text(0);
    return values;
}

// Every byte of the database and its log.
QByteArray databaseBytes(const QString& dbPath)
{
    QByteArray all;
    // The log is read too because in WAL mode recently written pages can sit there before they
    // reach the main file. A missing log adds nothing.
    for (const QString& path : {dbPath, dbPath + QStringLiteral("-wal")}) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            all += file.readAll();
    }
    return all;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the slot of the same name. The init and cleanup slots run around each row, so every row
// starts with an empty folder.
class ConversationSearchIndexTest : public QObject {
    Q_OBJECT

private slots:
    // When init fails, Qt Test does not run the test function, so no test works on a folder that
    // could not be created.
    void init() { QVERIFY(m_dir.isValid()); }
    void cleanup()
    {
        // Removing the tree takes the folder itself with it, so the same path is made again for
        // the next test. The index objects are locals of the tests and are already destroyed at
        // this point.
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    void blankQueryDoesNoDatabaseWork()
    {
        // Constructing the index must not create the database, and neither must a query of nothing
        // but white space. The file appears with the first query that holds any other character.
        ConversationSearchIndex index(m_dir.path());
        QVERIFY(index.search(QStringLiteral("  \n\t "), 50).isEmpty());
        QVERIFY(!QFile::exists(index.dbPath()));

        // Punctuation alone builds the index but matches nothing.
        QVERIFY(index.search(QStringLiteral("?!"), 50).isEmpty());
        QVERIFY(QFile::exists(index.dbPath()));
    }

    // The expected strings are FTS5 queries: each run of letters or digits is lowercased and gets
    // a star, which makes it a prefix term, and terms side by side must all match. "Hello, wor"
    // therefore becomes hello* wor*.
    void matchExpression_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expression");
        QTest::newRow("comma and case") << "Hello, wor" << "hello* wor*";
        // FTS5 knows its operators only in capitals, so lowercasing is what turns AND, OR and NOT
        // into ordinary words to look for.
        QTest::newRow("operators are words") << "foo AND bar OR NOT baz" << "foo* and* bar* or* not* baz*";
        // Quotes, parentheses, the colon of a column filter, the hyphen, the caret and the star
        // all mean something to FTS5. They act as separators here, so z:1 gives the two terms z*
        // and 1* instead of a search in a column named z.
        QTest::newRow("syntax never passes") << R"("x" (y) z:1 a-b c^ d*)" << "x* y* z* 1* a* b* c* d*";
        QTest::newRow("non-ASCII kept") << "Café 東京" << "café* 東京*";
        QTest::newRow("underscore separates") << "snake_case" << "snake* case*";
        // Callers have to handle an empty expression as no match, as FTS5 does not get a term to
        // look for.
        QTest::newRow("punctuation only") << "?!" << "";
    }

    void matchExpression()
    {
        QFETCH(QString, query);
        QFETCH(QString, expression);
        QCOMPARE(ConversationSearchIndex::matchExpression(query), expression);
    }

    // The expected lists are compared as sets, so their order says nothing about rank. Marks
    // enclose the whole indexed word and keep its spelling, even if the query gave only a prefix
    // of it: "wor" marks WORLDS in full.
    void searchFindsWordPrefixes_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");  // snippets
        QTest::newRow("prefixes, any case") << "Hello, wor"
                                            << QStringList{"<mark>Hello</mark> <mark>world</mark>",
                                                           "<mark>hello</mark> <mark>WORLDS</mark>"};
        // The query has no accent and still finds the word, while the snippet shows the accented
        // text as it was stored.
        QTest::newRow("diacritics folded") << "cafe" << QStringList{"<mark>Café</mark> au lait"};
        // The text "foo bar" is also in the folder and must not be found, since the middle word is
        // required. In the other hit the three prefixes match food, andiron and bartender, which
        // shows that word order does not matter.
        QTest::newRow("AND is a plain word")
            << "foo AND bar" << QStringList{"<mark>foo</mark> <mark>and</mark> <mark>bar</mark>",
                                            "<mark>food</mark> <mark>bartender</mark> <mark>andiron</mark>"};
        QTest::newRow("quotes and parentheses") << R"("help" (wanted)" << QStringList{"<mark>Help</mark> <mark>wanted</mark>"};
        QTest::newRow("no word of the text") << "zebra" << QStringList{};
        QTest::newRow("only a symbol the tokenizer drops") << QStringLiteral("\u2026") << QStringList{};
    }

    void searchFindsWordPrefixes()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        writeFile(m_dir.path(), conversationWith(QStringLiteral("Misc"),
                                                 {"Hello world", "hello WORLDS", "Help wanted", "Café au lait",
                                                  "foo and bar", "foo bar", "food bartender andiron"}));
        ConversationSearchIndex index(m_dir.path());
        const QList<SearchHit> hits = index.search(query, 50);
        QCOMPARE(snippetsOf(hits), QSet<QString>(expected.begin(), expected.end()));
    }

    void hitsCarryTheirMessage()
    {
        const Conversation c = conversationWith(QStringLiteral("Deploy notes"),
                                                {"How do I deploy?", "Run the deploy script, then check the logs."});
        writeFile(m_dir.path(), c);
        ConversationSearchIndex index(m_dir.path());
        const QList<SearchHit> hits = index.search(QStringLiteral("deploy"), 50);
        QCOMPARE(hits.size(), 2);  // two hits of one conversation, told apart by id
        QVERIFY(hits[0].id() != hits[1].id());
        for (const SearchHit& hit : hits) {
            QCOMPARE(hit.conversationID, c.id);
            QCOMPARE(hit.conversationTitle, QStringLiteral("Deploy notes"));
            // A message id alone does not name a hit's conversation, so the hit id joins both ids
            // with a hash sign. A list of hits can use it as a key.
            QCOMPARE(hit.id(), uuidText(c.id) + QLatin1Char('#') + uuidText(hit.messageID));
            const auto message = std::find_if(c.messages.begin(), c.messages.end(),
                                              [&](const AssistantMessage& m) { return m.id == hit.messageID; });
            QVERIFY(message != c.messages.end());
            QVERIFY(hit.role == message->role);
            // The file keeps whole seconds; the index writes what it read.
            QCOMPARE(hit.timestamp, message->timestamp.addMSecs(-123));
        }
        // Two messages match, so a single result shows that the limit was applied.
        QCOMPARE(index.search(QStringLiteral("deploy"), 1).size(), 1);
    }

    void snippetsAreShortExcerpts()
    {
        QStringList words;
        for (int i = 0; i < 40; ++i)
            words << QStringLiteral("word%1").arg(i);
        // The match sits at position 20 of 40 words, far enough from both ends that the excerpt
        // has to be cut on either side. That is why an ellipsis is expected at the start and at
        // the end.
        words[20] = QStringLiteral("needle");
        writeFile(m_dir.path(), conversationWith(QStringLiteral("Long"), {words.join(QLatin1Char(' '))}));
        ConversationSearchIndex index(m_dir.path());
        const QList<SearchHit> hits = index.search(QStringLiteral("needle"), 50);
        QCOMPARE(hits.size(), 1);
        const QString snippet = hits[0].snippet;
        QVERIFY2(snippet.startsWith(QChar(0x2026)) && snippet.endsWith(QChar(0x2026)), qPrintable(snippet));
        QVERIFY(snippet.contains(QStringLiteral("<mark>needle</mark>")));
        // The ellipses are removed first so that they are not counted with the words. The mark
        // tags contain no space, so the marked word counts as one of the 12.
        QCOMPARE(QString(snippet).remove(QChar(0x2026)).split(QLatin1Char(' '), Qt::SkipEmptyParts).size(), 12);
    }

    // A title match returns the conversation's messages even though their own text lacks the word,
    // and the snippets then carry no marks. The second message is blank, so it has no row and
    // gives no hit; the name of its tool is not searchable either.
    void titleMatchesEveryIndexedMessage()
    {
        Conversation c = conversationWith(QStringLiteral("Kubernetes migration"), {"first", "second", "third"});
        c.messages[1].text = QStringLiteral("  \n ");  // a reply that only called tools
        c.messages[1].toolCalls = QList<ToolCall>{{QStringLiteral("c1"), QStringLiteral("shell"), {}}};
        writeFile(m_dir.path(), c);
        // This conversation has a different title, so its message would show up if a title match
        // reached beyond its own conversation.
        writeFile(m_dir.path(), conversationWith(QStringLiteral("Other"), {"unrelated"}));
        ConversationSearchIndex index(m_dir.path());
        const QList<SearchHit> hits = index.search(QStringLiteral("kube"), 50);
        QCOMPARE(snippetsOf(hits), (QSet<QString>{"first", "third"}));
        QVERIFY(index.search(QStringLiteral("shell"), 50).isEmpty());
    }

    void updatesFollowTheConversation()
    {
        Conversation c = conversationWith(QStringLiteral("Alpha title"), {"gamma text"});
        writeFile(m_dir.path(), c);
        ConversationSearchIndex index(m_dir.path());
        // The first search on a new index object reads the folder, which is how the file written
        // above gets its rows.
        QCOMPARE(index.search(QStringLiteral("alpha"), 50).size(), 1);

        c.title = QStringLiteral("Beta title");
        // Only the object in memory has the new title; the file still says Alpha. Finding Beta and
        // no longer Alpha shows that index() replaces the conversation's rows and that later
        // searches do not read the file again.
        index.index(c);
        QVERIFY(index.search(QStringLiteral("alpha"), 50).isEmpty());
        QCOMPARE(index.search(QStringLiteral("beta"), 50).first().conversationTitle, QStringLiteral("Beta title"));

        index.remove(c.id);
        QVERIFY(index.search(QStringLiteral("gamma"), 50).isEmpty());
        // Removal must clear the bookkeeping table along with the text. The file is still on disk,
        // so the empty result comes from remove() and not from a missing file.
        QCOMPARE(rowCount(index.dbPath(), QStringLiteral("SELECT count(*) FROM message_rows")), 0);
    }

    void firstSearchRebuildsFromTheFiles()
    {
        const Conversation kept = conversationWith(QStringLiteral("Kept"), {"orchid"});
        writeFile(m_dir.path(), kept);
        {
            // An earlier process indexed a conversation whose file is gone.
            ConversationSearchIndex earlier(m_dir.path());
            earlier.index(conversationWith(QStringLiteral("Gone"), {"orchid stale"}));
        }
        // A file that does not decode is left out; the others are indexed.
        QFile broken(QDir(m_dir.path()).filePath(QStringLiteral("broken.json")));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("{\"id\": 12");
        broken.close();

        ConversationSearchIndex index(m_dir.path());
        const QList<SearchHit> hits = index.search(QStringLiteral("orchid"), 50);
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits[0].conversationID, kept.id);
        // Leaving a file out of the index must not delete or rename it.
        QVERIFY(QFile::exists(broken.fileName()));
    }

    void tableFromAnOlderLayoutIsEmptied()
    {
        // A table written without the row keys: its rows could never be
        // removed one conversation at a time, so they go at the first open.
        {
            SqliteDatabase db(QDir(m_dir.path()).filePath(QStringLiteral("search.db")));
            db.execute(QStringLiteral("CREATE VIRTUAL TABLE conversations_fts USING fts5(conversation_id UNINDEXED, "
                                      "message_id UNINDEXED, role UNINDEXED, title, content, timestamp UNINDEXED, "
                                      "tokenize = 'unicode61 remove_diacritics 2');"
                                      "INSERT INTO conversations_fts VALUES ('X', 'Y', 'user', 't', 'stale', '');"));
        }
        ConversationSearchIndex index(m_dir.path());
        const Conversation c = conversationWith(QStringLiteral("New"), {"fresh"});
        index.index(c);
        // Exactly one row means two things: the stale row is gone and the new message is in.
        QCOMPARE(rowCount(index.dbPath(), QStringLiteral("SELECT count(*) FROM conversations_fts")), 1);
        // This only reaches zero if the new row was written with the key that ties it to its
        // conversation.
        index.remove(c.id);
        QCOMPARE(rowCount(index.dbPath(), QStringLiteral("SELECT count(*) FROM conversations_fts")), 0);
    }

    // Each ignoreMessage has to come before the call that logs, and the test fails if the expected
    // message does not arrive. The three pairs therefore check both that nothing is thrown and
    // that each operation logs under its own name.
    void unusableDatabaseIsLoggedNotThrown()
    {
        // A folder where the database file should be: every operation logs
        // its line and answers as if the index were empty.
        QVERIFY(QDir().mkpath(QDir(m_dir.path()).filePath(QStringLiteral("search.db"))));
        ConversationSearchIndex index(m_dir.path());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ConversationSearchIndex.index failed: ")));
        index.index(conversationWith(QStringLiteral("T"), {"x"}));
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ConversationSearchIndex.remove failed: ")));
        index.remove(QUuid::createUuid());
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression(QStringLiteral("^ConversationSearchIndex.search failed: ")));
        QVERIFY(index.search(QStringLiteral("x"), 50).isEmpty());
    }

    void broadQueryRanksTheNewestMatches()
    {
        // A prefix matching more messages than are ranked: the best match of
        // all is in an older conversation, the hits come from the newest rows.
        ConversationSearchIndex index(m_dir.path());
        const Conversation old = conversationWith(QStringLiteral("Old"), {"needle needle needle"});
        writeFile(m_dir.path(), old);
        // This search gives the old conversation its row before the recent ones exist, so all rows
        // added later are newer.
        QCOMPARE(index.search(QStringLiteral("needle"), 5).size(), 1);
        QStringList texts;
        // As many matching messages as are ranked fill the candidate set by themselves. The older
        // message stays outside it, although three occurrences in three words would beat one in
        // five.
        for (int i = 0; i < ConversationSearchIndex::rankedCandidates; ++i)
            texts << QStringLiteral("needle among hay %1").arg(i);
        const Conversation recent = conversationWith(QStringLiteral("Recent"), texts);
        writeFile(m_dir.path(), recent);
        index.index(recent);
        const QList<SearchHit> broad = index.search(QStringLiteral("need"), 5);
        QCOMPARE(broad.size(), 5);
        for (const SearchHit& hit : broad)
            QCOMPARE(hit.conversationID, recent.id);
        // A narrower query ranks all its matches.
        QCOMPARE(index.search(QStringLiteral("need old"), 5).first().conversationID, old.id);
    }

    void broadQueryWeighsTermsByTheirRarity()
    {
        // Both words of the query are in more messages than are ranked, and
        // among the newest messages "beta" is rarer than "alpha": a message
        // with more of the rarer word ranks first, and each page's hit
        // keeps its marked snippet.
        Conversation c = Conversation::make();
        c.title = QStringLiteral("Log");
        const auto add = [&](const QString& text) {
            AssistantMessage m = AssistantMessage::make(MessageRole::user, text);
            // All messages share one time, so a timestamp cannot decide between them.
            m.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, 5), Qt::UTC);
            c.messages.append(m);
        };
        // Each pass adds six messages, two with alpha and one with beta. With n passes and the two
        // messages added below, alpha is in 2n + 2 messages and beta in n + 2. Both exceed the n
        // candidates, and beta is about half as common.
        for (int i = 0; i < ConversationSearchIndex::rankedCandidates; ++i) {
            add(QStringLiteral("alpha beta filler%1").arg(i));
            add(QStringLiteral("alpha gamma"));
            for (int k = 0; k < 4; ++k)
                add(QStringLiteral("gamma delta"));
        }
        // The two closing messages are both four words long and contain both query words, so
        // length does not separate them. They differ only in which word is repeated, and they come
        // last so that they are among the newest rows.
        add(QStringLiteral("alpha beta beta beta"));
        const QUuid moreOfTheRarer = c.messages.last().id;
        add(QStringLiteral("alpha alpha alpha beta"));
        const QUuid moreOfTheCommoner = c.messages.last().id;
        writeFile(m_dir.path(), c);
        ConversationSearchIndex index(m_dir.path());
        index.index(c);

        const QList<SearchHit> hits = index.search(QStringLiteral("al be"), 3);
        QCOMPARE(hits.size(), 3);
        QCOMPARE(hits[0].messageID, moreOfTheRarer);
        QCOMPARE(hits[0].snippet, QStringLiteral("<mark>alpha</mark> <mark>beta</mark> <mark>beta</mark> <mark>beta</mark>"));
        QCOMPARE(hits[1].messageID, moreOfTheCommoner);
        // The third place goes to a filler message, which has each word once, so the two closing
        // messages stay ahead of all of them.
        QVERIFY(hits[2].snippet.startsWith(QStringLiteral("<mark>alpha</mark> <mark>beta</mark> filler")));
        // The title's word is in every row: it weighs next to nothing.
        const QList<SearchHit> withTitle = index.search(QStringLiteral("lo be"), 1);
        QCOMPARE(withTitle.size(), 1);
        QCOMPARE(withTitle.first().messageID, moreOfTheRarer);
        // One broad word: the most hits in the shortest message.
        QCOMPARE(index.search(QStringLiteral("al"), 1).first().messageID, moreOfTheCommoner);
    }

    void damagedDatabaseIsMovedAsideAndRebuilt_data()
    {
        // The two rows fail at different stages. Without its header the file is not recognised as
        // a database at all; with the first page intact it still looks like one, and the damage
        // shows only when later pages are read.
        QTest::addColumn<bool>("keepHeader");
        QTest::newRow("not a database") << false;
        QTest::newRow("damaged pages") << true;
    }

    void damagedDatabaseIsMovedAsideAndRebuilt()
    {
        QFETCH(bool, keepHeader);
        const Conversation c = conversationWith(QStringLiteral("Kept"), {"lighthouse keeper"});
        writeFile(m_dir.path(), c);
        const QString dbPath = QDir(m_dir.path()).filePath(QStringLiteral("search.db"));
        {
            // The search builds a sound index first, and the end of the block closes it, so the
            // bytes overwritten below are not in use by an open connection.
            ConversationSearchIndex earlier(m_dir.path());
            QCOMPARE(earlier.search(QStringLiteral("light"), 50).size(), 1);
        }
        QFile db(dbPath);
        QVERIFY(db.open(QIODevice::ReadWrite));
        const qint64 size = db.size();
        const qint64 from = keepHeader ? 4096 : 0;  // the first page holds the header and the schema
        QVERIFY(db.seek(from));
        // The write runs exactly to the old end of the file, so its size stays the same and only
        // the contents are spoilt.
        db.write(QByteArray(size - from, '\xa5'));
        db.close();
        // Kept for the comparison at the end: the copy set aside must hold the damaged file byte
        // for byte, not a repaired or emptied one.
        const QByteArray damaged = [&] {
            QFile file(dbPath);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();

        ConversationSearchIndex index(m_dir.path());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ConversationSearchIndex: search.db is damaged")));
        const QList<SearchHit> hits = index.search(QStringLiteral("light"), 50);
        // The damaged file can no longer supply this hit, so it shows that the same search call
        // rebuilt the index from the conversation files and then answered.
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits[0].conversationID, c.id);
        QFile aside(index.damagedCopyPath());
        QVERIFY(aside.open(QIODevice::ReadOnly));
        QCOMPARE(aside.readAll(), damaged);
    }

    void nextProcessRedoesOnlyChangedFiles()
    {
        Conversation same = conversationWith(QStringLiteral("Same"), {"unchanged otter"});
        Conversation changed = conversationWith(QStringLiteral("Changed"), {"old falcon"});
        const Conversation gone = conversationWith(QStringLiteral("Gone"), {"gone heron"});
        for (const Conversation& c : {same, changed, gone})
            writeFile(m_dir.path(), c);
        {
            ConversationSearchIndex earlier(m_dir.path());
            QCOMPARE(earlier.search(QStringLiteral("otter"), 50).size(), 1);
        }
        const QString dbPath = QDir(m_dir.path()).filePath(QStringLiteral("search.db"));
        const QString rowsOf = QStringLiteral("SELECT fts_rowid FROM message_rows WHERE file_name = '%1'");
        // The row ids serve as evidence of what the next index object does: they are noted here
        // and compared after its first search.
        const QStringList sameRows = column(dbPath, rowsOf.arg(conversationFileName(same.id)));
        QCOMPARE(sameRows.size(), 1);

        // The new text is as long as the old one, so the length of the text does not give the
        // change away.
        changed.messages[0].text = QStringLiteral("new falcon");
        writeFile(m_dir.path(), changed);
        QVERIFY(QFile::remove(QDir(m_dir.path()).filePath(conversationFileName(gone.id))));
        const Conversation added = conversationWith(QStringLiteral("Added"), {"added finch"});
        writeFile(m_dir.path(), added);

        ConversationSearchIndex index(m_dir.path());
        // Equality with a one-element set also rules out a leftover hit for the old text.
        QCOMPARE(snippetsOf(index.search(QStringLiteral("falcon"), 50)), QSet<QString>{"new <mark>falcon</mark>"});
        QVERIFY(index.search(QStringLiteral("heron"), 50).isEmpty());
        QCOMPARE(index.search(QStringLiteral("finch"), 50).size(), 1);
        // The unchanged file kept its rows: it was not read again.
        QCOMPARE(column(dbPath, rowsOf.arg(conversationFileName(same.id))), sameRows);
        // The unchanged, changed and added files are listed; the deleted one must have lost its
        // entry here as well as its text.
        QCOMPARE(index.indexedFiles().size(), 3);
    }

    // An index kept before it held what runs are about: the next listing
    // reads the files again once and names each run.
    void indexFromBeforeRunGoalsReadsTheFilesAgain()
    {
        Conversation run = conversationWith(QStringLiteral("Autonomous Task"), {});
        // The goal is expected to be the rest of the line after the "Overall goal: " label,
        // without the line break.
        run.messages.append(AssistantMessage::agentPrompt(
            QStringLiteral("[Autonomous Task Runner — Phase 1 of 1]\nOverall goal: Tidy the photo folder\n")));
        writeFile(m_dir.path(), run);
        {
            ConversationSearchIndex earlier(m_dir.path());
            earlier.catchUp();
        }
        {
            SqliteDatabase db(QDir(m_dir.path()).filePath(QStringLiteral("search.db")));
            // Dropping the column and deleting the migration's record go together. With the record
            // still there, the next open would take the migration as done and the column would
            // stay missing.
            db.execute(QStringLiteral("ALTER TABLE indexed_files DROP COLUMN run_goal;"
                                      "DELETE FROM schema_migrations WHERE identifier = 'conversation-files-run-goal'"));
        }
        ConversationSearchIndex index(m_dir.path());
        index.catchUp();
        PrivacyRegistry registry;
        ConversationStore store(m_dir.path(), index, registry);
        // The summaries come through the store, so this covers the whole way from the file through
        // the index to the listing.
        const QList<ConversationSummary> listed = store.loadSummaries();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed.first().runGoal, QStringLiteral("Tidy the photo folder"));
    }

    // A copied folder (cp -a: a new disk, a restored backup) keeps sizes
    // and times but not inodes: its files are recognised by their content
    // and keep their rows; one whose bytes differ is read again.
    void copiedFolderIsNotReadAgain_data()
    {
        QTest::addColumn<bool>("changeOneInPlace");
        QTest::newRow("plain copy") << false;
        QTest::newRow("one file changed, same size and time") << true;
    }

    void copiedFolderIsNotReadAgain()
    {
        QFETCH(bool, changeOneInPlace);
        const QString original = m_dir.filePath(QStringLiteral("original"));
        QVERIFY(QDir().mkpath(original));
        const Conversation kept = conversationWith(QStringLiteral("Kept"), {"steady otter"});
        const Conversation edited = conversationWith(QStringLiteral("Edited"), {"early falcon"});
        for (const Conversation& c : {kept, edited})
            writeFile(original, c);
        {
            // The block ends before the copy is made, so the index is closed and its contents are
            // complete on disk when cp reads the folder.
            ConversationSearchIndex earlier(original);
            earlier.catchUp();
        }
        const QString copy = m_dir.filePath(QStringLiteral("copy"));
        QProcess cp;
        // The target does not exist yet, so cp creates it as the copy. If it did exist, the folder
        // would end up one level deeper, inside it.
        cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), original, copy});
        QVERIFY(cp.waitForFinished());
        QCOMPARE(cp.exitCode(), 0);
        const QString editedPath = QDir(copy).filePath(conversationFileName(edited.id));
        if (changeOneInPlace) {
            // The times are taken before the edit, because writing changes the modification time
            // that must be restored afterwards.
            struct stat before;
            QCOMPARE(::stat(QFile::encodeName(editedPath).constData(), &before), 0);
            QFile file(editedPath);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            QVERIFY(bytes.contains("early falcon"));
            // Both replacements keep the length, five letters for five and six for six. The file
            // is then overwritten in place from the start, so size and inode remain and only the
            // content differs.
            bytes.replace("early falcon", "later falcon");
            bytes.replace("Edited", "Redone");
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(bytes), qint64(bytes.size()));
            file.close();
            // With access and modification time put back, size and time match the indexed values
            // again. Only a look at the content can show that this file changed.
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(editedPath).constData(), times, 0), 0);
        }
        // Marks what the index holds: a summary read from the index keeps
        // the mark, one read from the file has none.
        {
            SqliteDatabase db(QDir(copy).filePath(QStringLiteral("search.db")));
            db.execute(QStringLiteral("UPDATE indexed_files SET title = 'Indexed ' || title"));
        }
        // A QHash has no fixed order, so the titles are sorted before they are compared with the
        // sorted expectation.
        const auto indexedTitles = [](const QHash<QString, ConversationSearchIndex::IndexedFile>& files) {
            QStringList titles;
            for (const ConversationSearchIndex::IndexedFile& file : files)
                titles << file.summary.title;
            titles.sort();
            return titles;
        };
        // Kept has the mark in both rows because its content is unchanged. The edited file loses
        // it, since its title must now come from the file: "Redone" instead of "Indexed Edited".
        const QStringList expected = changeOneInPlace ? QStringList{"Indexed Kept", "Redone"}
                                                      : QStringList{"Indexed Edited", "Indexed Kept"};
        ConversationSearchIndex index(copy);
        {
            // The store lists the copy before any catch-up has run, so the listing itself has to
            // tell copied files from changed ones. The same titles are expected from the index
            // after the catch-up.
            PrivacyRegistry registry;
            ConversationStore store(copy, index, registry);
            QStringList titles;
            for (const ConversationSummary& summary : store.loadSummaries())
                titles << summary.title;
            titles.sort();
            QCOMPARE(titles, expected);
        }
        index.catchUp();
        QCOMPARE(indexedTitles(index.indexedFiles()), expected);
        QCOMPARE(snippetsOf(index.search(QStringLiteral("falcon"), 50)),
                 QSet<QString>{changeOneInPlace ? "later <mark>falcon</mark>" : "early <mark>falcon</mark>"});
        // The new inodes are recorded: the next listing only stats.
        const auto indexed = index.indexedFiles();
        QCOMPARE(indexed.size(), 2);
        // The keys are file names relative to the folder. A stamp still taken from the source
        // folder would differ from the one on disk, and the files would have to be compared by
        // content again.
        for (auto it = indexed.cbegin(); it != indexed.cend(); ++it)
            QCOMPARE(it->stamp, fileStamp(QDir(copy).filePath(it.key())).value());
    }

    // Quitting cuts a catch-up of a whole folder short; what was queued
    // after it still reaches the index, and the next catch-up goes on.
    void quitDuringACatchUpEndsIt()
    {
        // The folder has to be large enough that the catch-up is still running when the index is
        // destroyed; with a few files it could finish first and the row count below would not be
        // smaller.
        constexpr int fileCount = 3000;
        for (int i = 0; i < fileCount; ++i)
            writeFile(m_dir.path(), conversationWith(QStringLiteral("Chat %1").arg(i), {"common words", "more words"}));
        const Conversation saved = conversationWith(QStringLiteral("Saved"), {"queued kestrel"});
        writeFile(m_dir.path(), saved);
        // Held by pointer so that the test can destroy it at a chosen moment, which stands for
        // quitting.
        auto index = std::make_unique<ConversationSearchIndex>(m_dir.path());
        index->enqueueCatchUp();
        // Queued behind the catch-up, so it can only run once the catch-up has ended or given way.
        index->enqueueIndex(saved);
        // The catch-up has begun once it opened the database.
        QTRY_VERIFY(QFile::exists(index->dbPath()));
        // The database is read right after this, so the destructor must have stopped the catch-up
        // and finished the queued update before it returns.
        index.reset();
        const QString dbPath = QDir(m_dir.path()).filePath(QStringLiteral("search.db"));
        QVERIFY(rowCount(dbPath, QStringLiteral("SELECT count(*) FROM indexed_files")) < fileCount);
        // A count of exactly one means that the queued conversation arrived and that it was not
        // stored twice, although its file is also in the folder being caught up.
        QCOMPARE(rowCount(dbPath, QStringLiteral("SELECT count(*) FROM conversations_fts WHERE content = 'queued kestrel'")),
                 1);

        ConversationSearchIndex next(m_dir.path());
        next.catchUp();
        // The extra one is the saved conversation. Together with the others it shows that the
        // second catch-up completed what the first left undone.
        QCOMPARE(next.indexedFiles().size(), fileCount + 1);
    }

    void removedTextLeavesNoTrace()
    {
        // Deleted words must not stay in the full-text segments, in freed
        // pages or in the log.
        for (int i = 0; i < 30; ++i)
            writeFile(m_dir.path(), conversationWith(QStringLiteral("Other %1").arg(i), {"ordinary words", "more words"}));
        const Conversation secret = conversationWith(QStringLiteral("Zanzibarian title"), {"my xylophonist passport"});
        writeFile(m_dir.path(), secret);
        ConversationSearchIndex index(m_dir.path());
        QCOMPARE(index.search(QStringLiteral("xylophonist"), 50).size(), 1);
        // The removal is not the first item in the queue: another update runs just before it and
        // writes to the same tables.
        index.enqueueIndex(conversationWith(QStringLiteral("Later"), {"ordinary"}));
        QVERIFY(QFile::remove(QDir(m_dir.path()).filePath(conversationFileName(secret.id))));
        index.enqueueRemove(secret.id);
        // The updates are queued, so without this wait the bytes could be read before the removal
        // has happened.
        index.waitForPendingUpdates();
        const QByteArray bytes = databaseBytes(index.dbPath());
        // FTS5 stores a term without the beginning it shares with the term before it. A word can
        // therefore survive without its first letter, and the shortened spellings are looked for
        // too. The capitalised title covers the stored text, as the comparison is case-sensitive.
        for (const char* word : {"xylophonist", "ylophonist", "anzibarian", "Zanzibarian", "passport"})
            QVERIFY2(!bytes.contains(word), word);
        QVERIFY(index.search(QStringLiteral("xylophonist"), 50).isEmpty());
        // Thirty conversations have one message each with this word, and the one called Later adds
        // another. The removal took nothing that belonged to them.
        QCOMPARE(index.search(QStringLiteral("ordinary"), 50).size(), 31);
    }

    void queuedSearchRunsBehindQueuedUpdates()
    {
        ConversationSearchIndex index(m_dir.path());
        Conversation c = conversationWith(QStringLiteral("Queued"), {"lighthouse"});
        writeFile(m_dir.path(), c);
        QCOMPARE(QCoro::waitFor(index.searchAsync(QStringLiteral("light"), 50)).size(), 1);
        c.messages.first().text = QStringLiteral("harbour");
        // The file still says lighthouse, so the new text exists only in the queued update. No
        // wait follows, and the next search is right only if it takes its turn behind that update.
        index.enqueueIndex(c);
        QVERIFY(QCoro::waitFor(index.searchAsync(QStringLiteral("light"), 50)).isEmpty());
        index.enqueueRemove(c.id);
        // Searching for the new word, not the old one, makes the removal the only reason for an
        // empty result.
        QVERIFY(QCoro::waitFor(index.searchAsync(QStringLiteral("harbour"), 50)).isEmpty());
    }

private:
    QTemporaryDir m_dir;
};

TOVIMBLE_TEST(ConversationSearchIndexTest)
#include "ConversationSearchIndexTest.moc"
