/*
 * Tests a store that keeps conversations as JSON files in one folder, together with the search
 * index database beside them and the registry of private conversations. A typical test builds
 * conversations with the small helpers, sends them through the store, and then checks the result
 * by a second route: the folder listing, the raw bytes, or SQL on the index database. The files
 * are the truth and the index follows them in the background, so a test that looks into the index
 * first waits for its pending updates. Store, index and registry are made afresh for a test and
 * share one temporary folder; some tests add a second store or write files directly to play
 * another process.
 */
#include "conversation/ConversationFile.h"
#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/JsonFile.h"
#include "core/UuidText.h"
#include "storage/SqliteDatabase.h"

#include "FullFileSystem.h"
#include "TestRegistry.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

namespace {

// Builds a conversation with one user message. The message time is fixed and has no fraction of a
// second, because files keep full seconds and a fraction would make the conversation read back
// differ from the one saved. createdAt is one minute before updatedAt.
Conversation conversation(const QString& title, const QString& text, const QDateTime& updatedAt)
{
    Conversation c = Conversation::make();
    c.title = title;
    AssistantMessage m = AssistantMessage::make(MessageRole::user, text);
    m.timestamp = QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9), Qt::UTC);
    c.messages.append(m);
    c.createdAt = updatedAt.addSecs(-60);
    c.updatedAt = updatedAt;
    return c;
}

// Noon UTC on day d of March 2025, so a larger d is a newer conversation in the listings. d must
// lie in 1 to 31, or the date is invalid.
QDateTime day(int d)
{
    return QDateTime(QDate(2025, 3, d), QTime(12, 0), Qt::UTC);
}

// Keeps the order and any duplicates, so a comparison checks the sorting and also shows a
// conversation that is listed twice.
QList<QUuid> idsOf(const QList<Conversation>& conversations)
{
    QList<QUuid> ids;
    for (const Conversation& c : conversations)
        ids << c.id;
    return ids;
}

// Derives the expected summaries from fully read conversations, which lets a test hold
// loadSummaries() against loadAll() field by field and in order.
QList<ConversationSummary> summariesOf(const QList<Conversation>& conversations)
{
    QList<ConversationSummary> summaries;
    for (const Conversation& c : conversations)
        summaries << ConversationSummary::of(c);
    return summaries;
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around a test and around each
// of its data rows. A slot ending in _data only supplies the rows for the test of the same name,
// and the helpers under plain private are not run. As Q_OBJECT stands in a .cpp file here, the moc
// output has to be included after the class, at the end.
class ConversationStoreTest : public QObject {
    Q_OBJECT

private slots:
    // The index and the registry come before the store because the store is handed references to
    // both. The folder path is two levels below the temporary directory and does not exist yet at
    // this point.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_conversations = m_dir->filePath(QStringLiteral("v2/Conversations"));
        m_registry = std::make_unique<PrivacyRegistry>();
        m_index = std::make_unique<ConversationSearchIndex>(m_conversations);
        m_store = std::make_unique<ConversationStore>(m_conversations, *m_index, *m_registry);
    }

    // Takes things down in the reverse order: the store refers to the index, and both work in the
    // folder, which goes last. The registry can stay until the next init() replaces it, since no
    // store uses it by then.
    void cleanup()
    {
        m_store.reset();
        m_index.reset();
        m_dir.reset();
    }

    // The file name comes from the id, so a new title must not lead to a second file. The final
    // comparison covers the whole conversation and so checks the round trip through JSON as well.
    void savingTwiceKeepsOneFileWithTheLastContent()
    {
        QVERIFY(QDir(m_conversations).exists());  // made by the store
        Conversation c = conversation(QStringLiteral("First"), QStringLiteral("hi"), day(1));
        m_store->save(c);
        c.title = QStringLiteral("Second");
        m_store->save(c);
        QCOMPARE(jsonFiles(), QStringList{conversationFileName(c.id)});
        const QList<Conversation> all = m_store->loadAll();
        QCOMPARE(all.size(), 1);
        QVERIFY(all[0] == c);
    }

    // Two processes (two stores here) add to one conversation in turn:
    // neither save drops what the other added; a message removed after
    // reading the file stays removed.
    void twoWritersKeepEachOthersMessages()
    {
        ConversationStore other(m_conversations, *m_index, *m_registry);
        Conversation window = conversation(QStringLiteral("Shared"), QStringLiteral("hi"), day(1));
        m_store->save(window);
        // From here there are two separate copies, both holding just "hi". The daemon's copy gains
        // its reply, and window is never told of it.
        Conversation daemon = *other.load(window.id);
        AssistantMessage reply = AssistantMessage::make(MessageRole::assistant, QStringLiteral("daemon reply"));
        // The reply is 60 seconds after "hi" and the typed message 120 seconds after it, so the
        // order expected below is also the order in time.
        reply.timestamp = window.messages[0].timestamp.addSecs(60);
        daemon.messages.append(reply);
        other.save(daemon);
        AssistantMessage typed = AssistantMessage::make(MessageRole::user, QStringLiteral("window message"));
        typed.timestamp = window.messages[0].timestamp.addSecs(120);
        window.messages.append(typed);
        m_store->save(window);
        const auto texts = [](const Conversation& c) {
            QStringList list;
            for (const AssistantMessage& message : c.messages)
                list << message.text;
            return list;
        };
        QCOMPARE(texts(*other.load(window.id)),
                 (QStringList{QStringLiteral("hi"), QStringLiteral("daemon reply"), QStringLiteral("window message")}));
        // Saved again without reading the file: the other's message stays.
        window.title = QStringLiteral("Shared again");
        m_store->save(window);
        QCOMPARE(texts(*other.load(window.id)),
                 (QStringList{QStringLiteral("hi"), QStringLiteral("daemon reply"), QStringLiteral("window message")}));
        // This store has now read the daemon's reply, so its absence from the next save means it
        // was removed. The earlier saves of window lacked the same message too, but there it was
        // one the window had never seen, and it had to stay.
        Conversation reread = *m_store->load(window.id);
        reread.messages.removeAt(1);
        m_store->save(reread);
        QCOMPARE(texts(*other.load(window.id)), (QStringList{QStringLiteral("hi"), QStringLiteral("window message")}));
        QCOMPARE(jsonFiles(), QStringList{conversationFileName(window.id)});
    }

    // Checks the text of the file and not just the round trip, because a reader and a writer that
    // changed together would still agree with each other.
    void fileHasTheSharedLayout()
    {
        Conversation c = conversation(QStringLiteral("a/b"), QStringLiteral("see https://x.org/y"), day(1));
        // With 750 ms the test can tell cutting from rounding: cut gives 14:05:09, as expected
        // below, while rounding would give 14:05:10.
        c.updatedAt = QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9, 750), Qt::UTC);
        c.messages[0].timestamp = c.updatedAt;
        m_store->save(c);
        QFile file(m_store->filePath(c.id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        QVERIFY(file.fileName().endsWith(uuidText(c.id) + QStringLiteral(".json")));
        QVERIFY2(text.contains(R"("title": "a\/b")"), text.constData());
        QVERIFY(text.contains(R"("text": "see https:\/\/x.org\/y")"));
        QVERIFY(text.contains(R"("privacy": "normal")"));
        QVERIFY(text.contains(R"("updatedAt": "2025-03-01T14:05:09Z")"));
        QVERIFY(text.indexOf("\"createdAt\"") < text.indexOf("\"id\""));  // keys sorted
        QVERIFY(text.contains("\n    \"id\""));                          // indented

        // Read back with the fraction cut to the full second.
        const Conversation read = m_store->loadAll().first();
        QCOMPARE(read.messages[0].timestamp, QDateTime(QDate(2025, 3, 1), QTime(14, 5, 9), Qt::UTC));
        QCOMPARE(read.title, QStringLiteral("a/b"));
    }

    // The modes travel as int and are cast back in the test, so the enum needs no registration
    // with Qt's meta types. In the last row the record itself says normal and only the registry
    // says incognito: either of the two is enough to keep a conversation off the disk.
    void privateConversationsNeverTouchTheDisk_data()
    {
        QTest::addColumn<int>("recordPrivacy");
        QTest::addColumn<int>("registeredPrivacy");
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral) << int(ConversationPrivacy::normal);
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito) << int(ConversationPrivacy::normal);
        QTest::newRow("registered incognito") << int(ConversationPrivacy::normal) << int(ConversationPrivacy::incognito);
    }

    void privateConversationsNeverTouchTheDisk()
    {
        QFETCH(int, recordPrivacy);
        QFETCH(int, registeredPrivacy);
        Conversation c = conversation(QStringLiteral("Secret"), QStringLiteral("my diagnosis"), day(2));
        c.privacy = ConversationPrivacy(recordPrivacy);
        m_registry->setMode(c.id, ConversationPrivacy(registeredPrivacy));
        // An ordinary conversation is saved alongside, so the checks below expect exactly one file
        // and one indexed id. With the private one alone, a store that wrote nothing at all would
        // pass.
        const Conversation normal = conversation(QStringLiteral("Open"), QStringLiteral("weather"), day(1));
        m_store->save(normal);
        m_store->save(c);
        // Without this wait the search and the byte scan could run before a wrong index update had
        // arrived, and the test would pass by luck.
        m_index->waitForPendingUpdates();

        QCOMPARE(jsonFiles(), QStringList{conversationFileName(normal.id)});
        QCOMPARE(indexedConversations(), QStringList{uuidText(normal.id)});
        QVERIFY(m_index->search(QStringLiteral("diagnosis"), 50).isEmpty());
        QVERIFY(!folderText().contains("diagnosis"));  // not in the database files either
    }

    // Saving a conversation that has become private is not merely skipped: it also takes away the
    // file and the index rows left from the time it was open.
    void turningIncognitoRemovesWhatWasSaved()
    {
        Conversation c = conversation(QStringLiteral("Was open"), QStringLiteral("passport number"), day(1));
        m_store->save(c);
        m_index->waitForPendingUpdates();
        QCOMPARE(indexedConversations(), QStringList{uuidText(c.id)});

        c.privacy = ConversationPrivacy::incognito;
        m_store->save(c);
        m_index->waitForPendingUpdates();
        QVERIFY(jsonFiles().isEmpty());
        QVERIFY(indexedConversations().isEmpty());
        QVERIFY(m_store->loadAll().isEmpty());
    }

    void removedConversationLeavesNoTextInTheFolder_data()
    {
        QTest::addColumn<bool>("byDelete");
        QTest::newRow("deleted") << true;
        QTest::newRow("switched to incognito") << false;
    }

    // Looks at raw bytes because a deleted SQLite row is gone for queries while its text can
    // remain in free space of the database file or in a journal.
    void removedConversationLeavesNoTextInTheFolder()
    {
        QFETCH(bool, byDelete);
        // Twenty other conversations keep the database filled, so the removed text has to vanish
        // from among rows that stay and not just because the index became empty.
        for (int i = 0; i < 20; ++i)
            m_store->save(conversation(QStringLiteral("Open %1").arg(i), QStringLiteral("weather report"), day(1)));
        Conversation c = conversation(QStringLiteral("Quixotically named"), QStringLiteral("my xylophonist passport"), day(2));
        m_store->save(c);
        // Proves that the text had reached the index before the removal; otherwise its absence
        // afterwards would say nothing.
        QCOMPARE(m_index->search(QStringLiteral("xylophonist"), 50).size(), 1);
        QCOMPARE(m_store->loadSummaries().size(), 21);
        if (byDelete) {
            m_store->delete_(c.id);
        } else {
            c.privacy = ConversationPrivacy::incognito;
            m_store->save(c);
        }
        m_index->waitForPendingUpdates();
        const QByteArray bytes = folderText();
        // The forms without their first letter catch text stored in another shape. A lower-cased
        // "quixotically" does not contain "Quixotically" but does contain "uixotically", and an
        // index that stores a term without the prefix it shares with its neighbour could keep just
        // "ylophonist".
        for (const char* word : {"xylophonist", "ylophonist", "passport", "Quixotically", "uixotically"})
            QVERIFY2(!bytes.contains(word), word);
        QCOMPARE(m_store->loadSummaries().size(), 20);
    }

    // The fork is given a foreign profile, a parent and the newest date, while mine has the
    // filter's profile and the oldest date. Together with the shared one, which has no profile,
    // they cover the sorting, the filter and the optional fields of a summary.
    void summariesListWhatLoadAllLists()
    {
        const QUuid profile = QUuid::createUuid();
        Conversation mine = conversation(QStringLiteral("Mine"), QStringLiteral("a"), day(1));
        mine.profileID = profile;
        mine.isPinned = true;
        mine.folderName = QStringLiteral("Work");
        mine.sourcePlatform = QStringLiteral("slack");
        mine.messages.append(AssistantMessage::make(MessageRole::assistant, QStringLiteral("the answer")));
        Conversation fork = conversation(QStringLiteral("Fork"), QStringLiteral("b"), day(3));
        fork.parentID = mine.id;
        fork.forkedFromMessageID = mine.messages[0].id;
        fork.profileID = QUuid::createUuid();
        const Conversation shared = conversation(QStringLiteral("Shared"), QStringLiteral("c"), day(2));
        for (const Conversation& c : {mine, fork, shared})
            m_store->save(c);
        writeFile(QStringLiteral("notjson.json"), "this is not JSON");
        // A second file with the same id: listings go by file, so the shared conversation appears
        // twice in loadAll() and has to appear twice in the summaries too.
        QVERIFY(QFile::copy(m_store->filePath(shared.id), QDir(m_conversations).filePath(QStringLiteral("copy.json"))));

        // Read from the files while the index has not caught up, then from
        // the index: the same either way.
        for (int pass = 0; pass < 2; ++pass) {
            QCOMPARE(m_store->loadSummaries(), summariesOf(m_store->loadAll()));
            QCOMPARE(m_store->loadSummaries(profile), summariesOf(m_store->loadAll(profile)));
            m_index->waitForPendingUpdates();
        }
        // The folder holds five .json files by now: three saved ones, the copy, and one that is
        // not JSON. The count matches the four that can be decoded.
        QCOMPARE(m_index->indexedFiles().size(), 4);
        const ConversationSummary first = m_store->loadSummaries().first();
        QCOMPARE(first.id, fork.id);
        QCOMPARE(first.forkedFromMessageID, fork.forkedFromMessageID);
        // Mine is from day 1 and therefore last. Its messages are "a" and then "the answer", so
        // the preview is taken from the later message and not from the opening one.
        QCOMPARE(m_store->loadSummaries().last().previewText, QStringLiteral("the answer"));
        QCOMPARE(m_store->load(mine.id), std::optional<Conversation>(m_store->loadAll().last()));
        QVERIFY(!m_store->load(QUuid::createUuid()));
    }

    // A summary may come from the index as long as the file's size and time match what was
    // indexed; otherwise the file is read. The two halves of the test sit on either side of that
    // rule.
    void summaryFollowsTheFileNotTheIndex()
    {
        Conversation c = conversation(QStringLiteral("Indexed title"), QStringLiteral("x"), day(1));
        m_store->save(c);
        m_index->waitForPendingUpdates();
        const QString path = m_store->filePath(c.id);
        // Taken after the index has caught up, so these are the times the indexed summary belongs
        // to. They are put back further down.
        struct stat before;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);

        // Rewritten behind the store's back, in place and to the same size
        // and time: the stamp still matches, so the indexed summary stands
        // (the file is not read)...
        c.title = QStringLiteral("Patched title");
        QByteArray bytes = encodeConversationFile(c);
        QFile file(path);
        // ReadWrite does not truncate, so the old size can still be compared and the bytes are
        // overwritten in place. WriteOnly would empty the file first.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(bytes.size(), file.size());
        file.write(bytes);
        file.close();
        // utimensat() expects the access time first and the modification time second. It takes
        // nanoseconds, so the old time is restored without being rounded.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        QCOMPARE(m_store->loadSummaries().first().title, QStringLiteral("Indexed title"));

        // ...and any other change of the file is read from the file.
        c.title = QStringLiteral("Edited title longer");
        // This title has 19 characters instead of 13, so the size differs even if the clock is too
        // coarse to give the file a new time.
        writeFile(conversationFileName(c.id), encodeConversationFile(c));
        QCOMPARE(m_store->loadSummaries().first().title, QStringLiteral("Edited title longer"));
        m_index->waitForPendingUpdates();  // and the index catches up by itself
        QCOMPARE(m_index->indexedFiles().value(conversationFileName(c.id)).summary.title,
                 QStringLiteral("Edited title longer"));
    }

    // The two files are written directly and the database is filled with bytes that are no SQLite
    // file, so the index knows of neither conversation when the listing is asked for.
    void damagedIndexStillListsEverythingAndIsRebuilt()
    {
        const Conversation a = conversation(QStringLiteral("A"), QStringLiteral("alpha"), day(1));
        const Conversation b = conversation(QStringLiteral("B"), QStringLiteral("beta"), day(2));
        writeFile(conversationFileName(a.id), encodeConversationFile(a));
        writeFile(conversationFileName(b.id), encodeConversationFile(b));
        writeFile(QStringLiteral("search.db"), QByteArray(8192, 'x'));

        QCOMPARE(m_store->loadSummaries(), summariesOf({b, a}));
        // Besides keeping the warning out of the output, this makes the test fail if the warning
        // never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^ConversationSearchIndex: search.db is damaged")));
        m_index->waitForPendingUpdates();  // the listing asked the index to catch up
        QCOMPARE(m_index->indexedFiles().size(), 2);
        QVERIFY(QFile::exists(m_index->damagedCopyPath()));
        QCOMPARE(m_index->search(QStringLiteral("beta"), 50).size(), 1);
    }

    // The first two stray files hold a valid conversation and are left out for their names alone,
    // one for its capital extension and one for being hidden. The other two have a proper name but
    // unusable content; "[1, 2]" is valid JSON but not an object.
    void loadAllListsOnlyDecodableJsonFiles()
    {
        const Conversation valid = conversation(QStringLiteral("Valid"), QStringLiteral("x"), day(1));
        m_store->save(valid);
        const QByteArray bytes = encodeConversationFile(conversation(QStringLiteral("Other"), QStringLiteral("y"), day(2)));
        writeFile(QStringLiteral("CAPS.JSON"), bytes);
        writeFile(QStringLiteral(".hidden.json"), bytes);
        writeFile(QStringLiteral("notjson.json"), "this is not JSON");
        writeFile(QStringLiteral("array.json"), "[1, 2]");
        m_index->waitForPendingUpdates();
        QVERIFY(QFile::exists(m_index->dbPath()));
        QCOMPARE(idsOf(m_store->loadAll()), QList<QUuid>{valid.id});
        QVERIFY(QFile::exists(QDir(m_conversations).filePath(QStringLiteral("notjson.json"))));  // never deleted
    }

    // Loading goes by file and does not fold equal ids, so the id is expected twice. Deleting goes
    // by the name derived from the id, so a copy under another name stays.
    void copiedFileIsListedAndSurvivesDelete()
    {
        const Conversation c = conversation(QStringLiteral("Twin"), QStringLiteral("x"), day(1));
        m_store->save(c);
        QVERIFY(QFile::copy(m_store->filePath(c.id), QDir(m_conversations).filePath(QStringLiteral("copy.json"))));
        QCOMPARE(idsOf(m_store->loadAll()), (QList<QUuid>{c.id, c.id}));
        m_store->delete_(c.id);
        QCOMPARE(jsonFiles(), QStringList{QStringLiteral("copy.json")});
    }

    // The filter lets through the given profile and also conversations without a profile, like the
    // shared one; just the one belonging to a different profile drops out.
    void loadAllIsNewestFirstAndFiltersByProfile()
    {
        const QUuid profile = QUuid::createUuid();
        Conversation mine = conversation(QStringLiteral("Mine"), QStringLiteral("a"), day(1));
        mine.profileID = profile;
        Conversation other = conversation(QStringLiteral("Other"), QStringLiteral("b"), day(3));
        other.profileID = QUuid::createUuid();
        const Conversation shared = conversation(QStringLiteral("Shared"), QStringLiteral("c"), day(2));
        for (const Conversation& c : {mine, other, shared})
            m_store->save(c);
        QCOMPARE(idsOf(m_store->loadAll()), (QList<QUuid>{other.id, shared.id, mine.id}));
        QCOMPARE(idsOf(m_store->loadAll(profile)), (QList<QUuid>{shared.id, mine.id}));
    }

    void undecodableMessageLosesOnlyThatMessage()
    {
        Conversation c = conversation(QStringLiteral("Kept"), QStringLiteral("first"), day(1));
        c.messages.append(AssistantMessage::make(MessageRole::assistant, QStringLiteral("second")));
        // make() sets a time of its own, so the second message is given the fixed one of the
        // first.
        c.messages.last().timestamp = c.messages.first().timestamp;
        m_store->save(c);
        // Hand-edited: the first message loses its timestamp.
        QJsonObject json = QJsonDocument::fromJson(readFile(conversationFileName(c.id))).object();
        QJsonArray messages = json.value("messages").toArray();
        QJsonObject first = messages.at(0).toObject();
        first.remove("timestamp");
        messages.replace(0, first);
        // Qt's JSON values are copies: the changed message has to go back into the array, and the
        // array back into the object, or the file would be written unchanged.
        json.insert("messages", messages);
        writeFile(conversationFileName(c.id), QJsonDocument(json).toJson());

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Conversation: left out an undecodable message")));
        const QList<Conversation> all = m_store->loadAll();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].messages.size(), 1);
        QCOMPARE(all[0].messages[0].text, QStringLiteral("second"));

        // Saving what was read keeps the unread message in a copy beside
        // the file, once; later saves overwrite as usual.
        const QByteArray handEdited = readFile(conversationFileName(c.id));
        Conversation loaded = all[0];
        loaded.appendMessage(AssistantMessage::make(MessageRole::user, QStringLiteral("third")));
        m_store->save(loaded);
        m_store->save(loaded);
        // The pattern matches the conversation's file and whatever is kept beside it under a
        // longer name. Two entries after two saves means one file and one copy: the second save
        // added none.
        const QStringList copies = QDir(m_store->dir()).entryList({conversationFileName(c.id) + "*"}, QDir::Files);
        QCOMPARE(copies.size(), 2);
        const QString copy = copies[0] == conversationFileName(c.id) ? copies[1] : copies[0];
        QVERIFY(copy.startsWith(conversationFileName(c.id) + ".undecodable-"));
        QCOMPARE(readFile(copy), handEdited);
        QCOMPARE(m_store->loadAll().size(), 1);  // the copy is not listed
    }

    // Copies kept of an unreadable file hold the conversation's text too:
    // they leave with it.
    void keptCopiesLeaveWithTheirConversation_data()
    {
        QTest::addColumn<bool>("deleted");  // else switched to incognito
        QTest::newRow("deleted") << true;
        QTest::newRow("switched to incognito") << false;
    }

    void keptCopiesLeaveWithTheirConversation()
    {
        QFETCH(bool, deleted);
        Conversation c = conversation(QStringLiteral("Kept"), QStringLiteral("secret words"), day(1));
        const Conversation other = conversation(QStringLiteral("Other"), QStringLiteral("x"), day(1));
        m_store->save(c);
        m_store->save(other);
        // The first id comes twice on purpose. QFile::copy() does not overwrite, so the second
        // round succeeds only if undecodableCopyPath() gives a new name while the first copy
        // exists, even within the same second.
        for (const QUuid& id : {c.id, c.id, other.id}) {
            const QString path = m_store->filePath(id);
            QVERIFY(QFile::copy(path, undecodableCopyPath(path)));
        }
        QCOMPARE(QDir(m_conversations).entryList({QStringLiteral("*.undecodable-*")}, QDir::Files).size(), 3);

        if (deleted) {
            m_store->delete_(c.id);
        } else {
            c.privacy = ConversationPrivacy::incognito;
            m_store->save(c);
        }
        const QStringList left = QDir(m_conversations).entryList({QStringLiteral("*.undecodable-*")}, QDir::Files);
        // Three copies existed, two of them of the removed conversation. The one left must belong
        // to the other conversation, so the removal goes by the full file name and not by the
        // suffix alone.
        QCOMPARE(left.size(), 1);
        QVERIFY(left[0].startsWith(conversationFileName(other.id)));
        QCOMPARE(jsonFiles(), QStringList{conversationFileName(other.id)});
    }

    void deleteOfAMissingFileStillClearsIndexAndMarksItDeleted()
    {
        const Conversation c = conversation(QStringLiteral("Gone"), QStringLiteral("remember me"), day(1));
        m_index->index(c);  // rows without a file, as a crash could leave them
        // Set to ephemeral beforehand, so the incognito mode found at the end can only come from
        // the delete.
        m_registry->setMode(c.id, ConversationPrivacy::ephemeral);
        m_store->delete_(c.id);
        m_index->waitForPendingUpdates();
        QVERIFY(indexedConversations().isEmpty());
        QVERIFY(m_registry->isDeleted(c.id));
        QVERIFY(m_registry->mode(c.id) == ConversationPrivacy::incognito);
    }

    void failedWriteIsReportedAndLeavesTheIndexAlone()
    {
        // Tests run as root, which ignores permissions, so the write is made
        // to fail by putting a folder where the file must go.
        Conversation c = conversation(QStringLiteral("Old"), QStringLiteral("original words"), day(1));
        m_store->save(c);
        QCOMPARE(m_index->search(QStringLiteral("original"), 50).size(), 1);  // built from the files
        QFile::remove(m_store->filePath(c.id));
        QVERIFY(QDir().mkpath(m_store->filePath(c.id)));

        c.title = QStringLiteral("New");
        c.messages[0].text = QStringLiteral("replacement words");
        try {
            m_store->save(c);
            QFAIL("the save reported success");
        } catch (const ConversationStoreError& error) {
            QVERIFY(error.code() == ConversationStoreError::Code::writeFailed);
            QVERIFY(error.message().startsWith(QStringLiteral("The conversation could not be saved: ")));
        }
        // A failed save must not have queued an index update. The wait gives a wrongly queued one
        // time to show, after which the old words are still found and the new ones are not.
        m_index->waitForPendingUpdates();
        QCOMPARE(m_index->search(QStringLiteral("original"), 50).size(), 1);
        QVERIFY(m_index->search(QStringLiteral("replacement"), 50).isEmpty());
    }

    // A full disk fails the save, whatever the size of the conversation,
    // and the file keeps what it held.
    void fullDiskFailsTheSaveAndKeepsTheFile_data()
    {
        // Qt's file classes buffer what is written, so a small text can fail as late as the flush,
        // while a large one can already fail in the write itself. Both must end in the same error.
        QTest::addColumn<int>("textSize");
        QTest::newRow("small conversation") << 2000;
        QTest::newRow("large conversation") << 60000;
    }

    void fullDiskFailsTheSaveAndKeepsTheFile()
    {
        QFETCH(int, textSize);
        // Declared before the index and the store, so it is destroyed after them and they never
        // outlive the file system they work on.
        FullFileSystem disk;
        const QString folder = disk.path() + QStringLiteral("/Conversations");
        ConversationSearchIndex index(folder);
        ConversationStore store(folder, index, *m_registry);
        Conversation c = conversation(QStringLiteral("Before"), QStringLiteral("first words"), day(1));
        store.save(c);
        // Lets the index finish its own writes while there is still room, so that the save is what
        // meets the full disk.
        index.waitForPendingUpdates();
        QFile file(store.filePath(c.id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        file.close();
        QString error;
        QVERIFY2(disk.fill(&error), qPrintable(error));

        c.title = QStringLiteral("After");
        c.messages[0].text = QString(textSize, u'x');
        try {
            store.save(c);
            QFAIL("the save reported success");
        } catch (const ConversationStoreError& failure) {
            QVERIFY2(failure.message().contains(store.filePath(c.id)), qPrintable(failure.message()));
        }
        // Opens the path anew, so it reads whatever file stands there now, even if the save had
        // replaced the earlier one.
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        const QList<Conversation> listed = store.loadAll();
        QCOMPARE(listed.size(), 1);
        QCOMPARE(listed[0].title, QStringLiteral("Before"));
    }

    // Saves cut short by kill -9 leave QSaveFile's temporaries beside the
    // files; the next start removes the stale ones of conversation files.
    void staleTemporariesOfInterruptedSavesAreRemoved()
    {
        const Conversation c = conversation(QStringLiteral("Kept"), QStringLiteral("x"), day(1));
        m_store->save(c);
        const QString own = conversationFileName(c.id);
        const QDateTime longAgo = QDateTime::currentDateTimeUtc().addSecs(-600);
        // The flag tells whether the clean-up should remove the file. Names and contents are made
        // up; what counts is the form of the name, together with an age of ten minutes.
        const QList<std::pair<QString, bool>> files{
            {own + QStringLiteral(".yBCosp"), true},                        // stale: removed
            {conversationFileName(QUuid::createUuid()) + ".QwErTy", true},  // of a file now gone: removed
            {own + QStringLiteral(".undecodable-20250307-140509"), false},  // a kept copy
            {QStringLiteral("notes.json.abcdef"), false},                   // not a conversation's
            {QStringLiteral("copy.json"), false},
        };
        for (const auto& [name, stale] : files) {
            writeFile(name, "{\"half");
            QFile file(QDir(m_conversations).filePath(name));
            // setFileTime() needs an open file. ReadWrite keeps the content, and the time is set
            // after the writing is over, because a write would move it to now again.
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(longAgo, QFileDevice::FileModificationTime));
        }
        writeFile(own + QStringLiteral(".AbCdEf"), "{\"in progress");  // young: another process may be saving

        // A fresh store on the same folder stands for the next start of the program. The old one
        // is let go first, so that the two do not overlap.
        m_store.reset();
        m_store = std::make_unique<ConversationStore>(m_conversations, *m_index, *m_registry);
        // One conversation is expected although copy.json is a .json file too: it holds just a
        // broken start of JSON and is not decodable.
        QCOMPARE(QCoro::waitFor(m_store->loadAllAsync()).size(), 1);  // the worker cleans up first
        // A file must exist exactly when it is not marked stale, so one condition checks both the
        // removed and the kept ones.
        for (const auto& [name, stale] : files)
            QVERIFY2(QFile::exists(QDir(m_conversations).filePath(name)) != stale, qPrintable(name));
        QVERIFY(QFile::exists(QDir(m_conversations).filePath(own + QStringLiteral(".AbCdEf"))));
    }

    void indexAlwaysEndsUpMatchingTheFiles()
    {
        // Rapid saves, retitles, private switches and deletes from several
        // threads, then many save-then-delete and save-then-retitle pairs:
        // an update that overtook an earlier one of the same conversation
        // would leave rows of a deleted conversation or an old title. Once
        // the queue is drained, the index holds exactly the conversations on
        // disk with their last titles, in the full-text rows and the summaries.
        QList<Conversation> conversations;
        for (int i = 0; i < 6; ++i)
            conversations << conversation(QStringLiteral("c%1").arg(i), QStringLiteral("word%1").arg(i), day(1));
        // Both threads work on the same six ids and so collide often. The seeds fix what each
        // thread does, but not how the two interleave. Of the four random values, 0 deletes, 1
        // turns private, and 2 and 3 save a new title such as "t1x7" for seed 1, step 7.
        auto work = [&](int seed) {
            QRandomGenerator random(seed);
            for (int step = 0; step < 150; ++step) {
                // at() reads the list without detaching it, which matters as both threads use the
                // same one; c is the thread's own copy and may be changed freely.
                Conversation c = conversations.at(int(random.bounded(6)));
                switch (random.bounded(4)) {
                case 0:
                    m_store->delete_(c.id);
                    break;
                case 1:
                    c.privacy = ConversationPrivacy::ephemeral;
                    m_store->save(c);
                    break;
                default:
                    c.title = QStringLiteral("t%1x%2").arg(seed).arg(step);
                    m_store->save(c);
                }
            }
        };
        QThread* other = QThread::create(work, 2);
        other->start();
        work(1);
        QVERIFY(other->wait(60000));
        delete other;
        // A deleted conversation is written no more, so the six above may drop out early; these
        // pairs use new ids instead. Twenty filler messages make the first update long, which
        // gives the second a real chance to overtake it. Even numbers are deleted and odd ones
        // retitled, so 100 of the 200 remain, with titles like "final1".
        for (int i = 0; i < 200; ++i) {
            Conversation c = conversation(QStringLiteral("pair%1").arg(i), QStringLiteral("pairword"), day(2));
            for (int m = 0; m < 20; ++m)
                c.messages.append(AssistantMessage::make(MessageRole::assistant, QStringLiteral("filler %1").arg(m)));
            m_store->save(c);
            if (i % 2 == 0) {
                m_store->delete_(c.id);
            } else {
                c.title = QStringLiteral("final%1").arg(i);
                m_store->save(c);
            }
        }
        m_index->waitForPendingUpdates();

        QStringList onDisk;
        for (const Conversation& c : m_store->loadAll())
            onDisk << uuidText(c.id) + QLatin1Char(' ') + c.title;
        // The lines are plain ASCII here, so Qt's sort and SQLite's ORDER BY agree on the order
        // and the lists can be compared directly.
        onDisk.sort();
        SqliteDatabase db(m_index->dbPath());
        const auto rowsOf = [&](const QString& sql) {
            SqliteStatement rows = db.prepare(sql);
            QStringList texts;
            while (rows.step())
                texts << rows.text(0);
            return texts;
        };
        // DISTINCT folds a conversation's rows into one line as long as they carry the same title.
        // A row left with an old title would show up as an extra line. The summaries below are
        // read without DISTINCT, so a doubled entry would show there.
        QCOMPARE(rowsOf(QStringLiteral("SELECT DISTINCT conversation_id || ' ' || title FROM conversations_fts ORDER BY 1")),
                 onDisk);
        QCOMPARE(rowsOf(QStringLiteral("SELECT conversation_id || ' ' || title FROM indexed_files ORDER BY 1")), onDisk);
    }

    void asyncFormsRunInCallOrder()
    {
        Conversation c = conversation(QStringLiteral("Async"), QStringLiteral("x"), day(1));
        // Both saves are started before either is awaited, so the second title is sure to win only
        // if the work runs in the order of the calls.
        auto first = m_store->saveAsync(c);
        c.title = QStringLiteral("Async again");
        auto second = m_store->saveAsync(c);
        QCoro::waitFor(first);
        QCoro::waitFor(second);
        const QList<Conversation> all = QCoro::waitFor(m_store->loadAllAsync());
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].title, QStringLiteral("Async again"));
        QCoro::waitFor(m_store->deleteAsync(c.id));
        QVERIFY(jsonFiles().isEmpty());

        // A failed save reaches the awaiting coroutine as the store's error
        // (of a conversation never deleted: a deleted one is written no more).
        c = conversation(QStringLiteral("Async fails"), QStringLiteral("x"), day(1));
        QVERIFY(QDir().mkpath(m_store->filePath(c.id)));
        // The store and the conversation are parameters and not captures: parameters are copied
        // into the coroutine's frame and live as long as it does, while captures would live in the
        // lambda object.
        auto saveFails = [](ConversationStore* store, Conversation c) -> QCoro::Task<bool> {
            try {
                co_await store->saveAsync(c);
            } catch (const ConversationStoreError&) {
                co_return true;
            }
            co_return false;
        };
        QVERIFY(QCoro::waitFor(saveFails(m_store.get(), c)));
    }

private:
    // Goes by name alone and reads no content, so undecodable files count too. Hidden files are
    // included so that none goes unnoticed; folders are not, nor are kept copies, whose names do
    // not end in .json.
    QStringList jsonFiles() const
    {
        return QDir(m_conversations).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Hidden, QDir::Name);
    }

    // Reads the full-text rows over a connection of its own, past the index class. Call
    // waitForPendingUpdates() first, or the rows may still be those of an earlier state.
    QStringList indexedConversations() const
    {
        SqliteDatabase db(m_index->dbPath());
        SqliteStatement rows = db.prepare(QStringLiteral("SELECT DISTINCT conversation_id FROM conversations_fts ORDER BY 1"));
        QStringList ids;
        while (rows.step())
            ids << rows.text(0);
        return ids;
    }

    // Everything in the folder, database and journal files included.
    QByteArray folderText() const
    {
        QByteArray all;
        // Hidden files are included because text could linger there as well. Subfolders are not
        // entered.
        for (const QFileInfo& info : QDir(m_conversations).entryInfoList(QDir::Files | QDir::Hidden)) {
            QFile file(info.filePath());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
        return all;
    }

    // Writes past the store, replacing any earlier content, so the index is not told of the
    // change. A failed QVERIFY marks the test as failed but returns from this helper alone; the
    // calling test goes on.
    void writeFile(const QString& name, const QByteArray& bytes) const
    {
        QFile file(QDir(m_conversations).filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Gives an empty array when the file cannot be opened, which looks the same as an empty file
    // to the caller.
    QByteArray readFile(const QString& name) const
    {
        QFile file(QDir(m_conversations).filePath(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared in the order of dependence, so even without cleanup() the members would be
    // destroyed store first and folder last.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_conversations;
    std::unique_ptr<PrivacyRegistry> m_registry;
    std::unique_ptr<ConversationSearchIndex> m_index;
    std::unique_ptr<ConversationStore> m_store;
};

TOVIMBLE_TEST(ConversationStoreTest)
#include "ConversationStoreTest.moc"
