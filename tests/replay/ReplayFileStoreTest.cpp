/*
 * Exercises the on-disk store of recorded turns in temporary folders: snapshots with fixed times
 * are saved, then the index, the files or the exported bytes are inspected. Saving hands the file
 * work to a worker, so before a test looks into the folder itself it calls waitForWrites() or lets
 * the store go out of scope. A second store opened on the same folder plays a fresh start, with
 * nothing but the files to go by. Order matters in the comparisons, since a loaded index is sorted
 * by time while later saves go to the front.
 */
#include "replay/ReplayFileStore.h"

#include "core/JsonFile.h"
#include "core/UuidText.h"

#include "AwaitTask.h"
#include "HeldKeyringReading.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The turn ID is random, so two calls never share a file. The default conversation is made anew at
// each call too, which puts turns into different conversations unless a test passes the same ID.
ReplaySnapshot turnAt(const QDateTime& createdAt, const QUuid& conversation = QUuid::createUuid(),
                      const QString& message = u"Read the notes"_s)
{
    ReplaySnapshot snapshot;
    snapshot.turnID = QUuid::createUuid();
    snapshot.conversationID = conversation;
    snapshot.createdAt = createdAt;
    snapshot.userMessage = message;
    // The id is set after make() so that the conversation held inside agrees with conversationID,
    // by which headers are looked up.
    snapshot.conversationBefore = Conversation::make();
    snapshot.conversationBefore.id = conversation;
    snapshot.conversationBefore.appendMessage(AssistantMessage::make(MessageRole::user, message));
    // Copied before the reply is appended: the first conversation ends with the user's message,
    // the second holds exactly one message more.
    snapshot.conversationAfter = snapshot.conversationBefore;
    snapshot.conversationAfter.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Done."_s));
    // Only the provider is chosen. The model name gpt-4o that the header test expects is what the
    // settings yield without one being given here.
    snapshot.context.sanitizedSettings.modelProvider = ModelProvider::openAI;
    snapshot.durationMs = 12.5;
    return snapshot;
}

// Counts minutes from a fixed noon in UTC, so no order depends on the clock or the time zone:
// at(10) is 12:10 and at(-60) is 11:00.
QDateTime at(int minutes)
{
    return QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC).addSecs(minutes * 60);
}

// Files keep times in whole seconds.
ReplaySnapshot asStored(const ReplaySnapshot& snapshot)
{
    // The trip through JSON drops whatever a file would not keep, so a loaded snapshot can be
    // compared as a whole with the result.
    return ReplaySnapshot::fromJson(snapshot.toJson());
}

// Keeps the order of the headers, so one comparison checks both which turns are listed and how
// they are sorted.
QList<QUuid> turnsOf(const QList<ReplaySnapshotHeader>& headers)
{
    QList<QUuid> turns;
    for (const ReplaySnapshotHeader& header : headers)
        turns.append(header.turnID);
    return turns;
}

// True only when every byte was taken; a failed write returns -1, which no size equals. The file
// is closed on return, so the bytes have left its buffer before the caller goes on.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace

// The recorded turns on disk: the folder read once into an index, newest
// first, pruned past the limit, looked up by prefix, exported as bundles,
// and never a private conversation.
class ReplayFileStoreTest : public QObject {
    Q_OBJECT

private slots:
    // Files that are no snapshot stay out of the index and on disk, even
    // when pruning drops everything else.
    void foreignFilesAreListedNeverAndKeptAlways()
    {
        QTemporaryDir folder;
        QVERIFY(writeFile(folder.filePath(u"broken.json"_s), "{ not json"));
        QVERIFY(writeFile(folder.filePath(u"notes.txt"_s), "hello"));
        QVERIFY(writeFile(folder.filePath(u".hidden.json"_s), "{}"));
        // This one has the name and the other fields of a real snapshot, so only reading its
        // contents can show that it does not belong in the index.
        ReplaySnapshot numbered = turnAt(at(0));
        QJsonObject json = numbered.toJson();
        json.insert(u"createdAt"_s, 12345);  // a number is no date
        QVERIFY(writeFileAtomically(folder.filePath(uuidText(numbered.turnID) + u".json"_s), QJsonDocument(json).toJson()));
        {
            // With a limit of 1 the second save below must push out the first, which makes pruning
            // run while the foreign files lie beside it.
            ReplayFileStore store(folder.path(), 1);
            QVERIFY(awaitTask(store.loadIndex()).isEmpty());
            // An empty prefix matches any header, so no result here means that the index is empty.
            QVERIFY(!awaitTask(store.findHeader(QString())));
            const ReplaySnapshot a = turnAt(at(1));
            const ReplaySnapshot b = turnAt(at(2));
            store.save(a);
            store.save(b);
            // Pruning happens with the writes; without the wait the file of the first turn might
            // still be there when it is looked for.
            store.waitForWrites();
            QCOMPARE(turnsOf(awaitTask(store.loadIndex())), QList<QUuid>{b.turnID});
            QVERIFY(!QFile::exists(folder.filePath(uuidText(a.turnID) + u".json"_s)));
        }
        // Looked at after the store is gone, so anything it does while closing is covered as well.
        for (const QString& name : {u"broken.json"_s, u"notes.txt"_s, u".hidden.json"_s,
                                    uuidText(numbered.turnID) + u".json"_s})
            QVERIFY2(QFile::exists(folder.filePath(name)), qPrintable(name));
    }

    // Saves go first whatever their time; the same turn twice is one entry;
    // past the limit the oldest entry's file goes.
    void theIndexKeepsTheNewestWithinTheLimit()
    {
        QTemporaryDir folder;
        const ReplaySnapshot old = turnAt(at(0));
        const ReplaySnapshot newest = turnAt(at(10));
        const ReplaySnapshot middle = turnAt(at(5));
        {
            // Saved in neither time order nor its reverse, so the order found later cannot be a
            // leftover of the saves. Leaving the block finishes the writes before the next store
            // reads the folder.
            ReplayFileStore earlier(folder.path());
            for (const ReplaySnapshot& s : {old, newest, middle})
                earlier.save(s);
        }
        ReplayFileStore store(folder.path(), 3);
        // By order of saving the middle turn would lead. The expected order, minutes 10, 5 and 0,
        // shows that an index read from disk is sorted by createdAt.
        QCOMPARE(turnsOf(awaitTask(store.loadIndex())), (QList<QUuid>{newest.turnID, middle.turnID, old.turnID}));

        const ReplaySnapshot late = turnAt(at(-60));  // older than all, saved now
        store.save(late);
        store.waitForWrites();
        // Sorted by time the late turn would be last of four and be pruned at once. Placed at the
        // front it stays, and the old turn, now fourth with a limit of 3, loses its file.
        QCOMPARE(turnsOf(awaitTask(store.loadIndex())), (QList<QUuid>{late.turnID, newest.turnID, middle.turnID}));
        QVERIFY(!QFile::exists(folder.filePath(uuidText(old.turnID) + u".json"_s)));

        store.save(middle);  // already kept: moves to the front, nothing pruned
        store.waitForWrites();
        QCOMPARE(turnsOf(awaitTask(store.loadIndex())), (QList<QUuid>{middle.turnID, late.turnID, newest.turnID}));
        // Three entries, three files: saving the middle turn again replaced its file, and the
        // index file is not caught by this filter.
        QCOMPARE(QDir(folder.path()).entryList({u"*.json"_s}, QDir::Files).size(), 3);
        QCOMPARE(awaitTask(store.load(middle.turnID)), asStored(middle));
    }

    // The header of a file unchanged since the index file noted it is not
    // decoded again; a changed file is.
    void anUnchangedFileIsNotDecodedAgain()
    {
        QTemporaryDir folder;
        const ReplaySnapshot kept = turnAt(at(0));
        const ReplaySnapshot changed = turnAt(at(1));
        {
            ReplayFileStore store(folder.path());
            store.save(kept);
            store.save(changed);
        }
        // The rest of the test hinges on this file, which has to be in place once the first store
        // is gone.
        QVERIFY(QFile::exists(folder.filePath(QString::fromLatin1(ReplayFileStore::indexFileName))));
        // Same size and time, other bytes: only the index file can know it.
        const QString keptPath = folder.filePath(uuidText(kept.turnID) + u".json"_s);
        // Noted before the bytes are replaced, because writing changes it; it is put back further
        // down.
        const QDateTime keptTime = QFileInfo(keptPath).lastModified();
        QFile file(keptPath);
        // Opened without truncating and overwritten from the start with as many blanks as there
        // were bytes, so the size stays what the index file noted.
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 size = file.size();
        QVERIFY(file.write(QByteArray(size, ' ')) == size);
        // Buffered bytes must reach the file before its time is set, or writing them afterwards
        // would move the time again.
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(keptTime, QFileDevice::FileModificationTime));
        file.close();
        // Seven bytes are far fewer than a snapshot takes, so the size alone gives the change
        // away, however coarse the file times are.
        QVERIFY(writeFile(folder.filePath(uuidText(changed.turnID) + u".json"_s), "garbage"));

        ReplayFileStore store(folder.path());
        // The kept turn is listed although its file now holds only blanks, so its header came from
        // the index file. The changed one was decoded again, turned out to be no snapshot and
        // dropped out.
        QCOMPARE(turnsOf(awaitTask(store.loadIndex())), QList<QUuid>{kept.turnID});
    }

    void headersAreFoundByPrefixAndConversation()
    {
        QTemporaryDir folder;
        ReplayFileStore store(folder.path());
        const QUuid conversation = QUuid::createUuid();
        // The two messages sit on either side of the preview's limit. Trimmed, the first is
        // exactly 80 characters and is shown whole; the second has 81, so it is cut to 80 and gets
        // an ellipsis.
        const ReplaySnapshot first = turnAt(at(0), conversation, u"  "_s + QString(80, u'a') + u"\n"_s);
        const ReplaySnapshot second = turnAt(at(1), conversation, QString(81, u'b'));
        const ReplaySnapshot other = turnAt(at(2));
        // There is no wait after these saves: the lookups below have to see them all the same.
        for (const ReplaySnapshot& s : {first, second, other})
            store.save(s);

        // Six hexadecimal digits leave about 16.7 million prefixes, plenty to tell three random
        // turns apart.
        const QString prefix = uuidText(first.turnID).left(6);
        QCOMPARE(awaitTask(store.findHeader(prefix.toLower()))->turnID, first.turnID);
        QCOMPARE(awaitTask(store.findHeader(prefix.toUpper()))->turnID, first.turnID);
        // An empty prefix matches all three turns, and the first in the index, the newest, is
        // returned.
        QCOMPARE(awaitTask(store.findHeader(QString()))->turnID, other.turnID);
        QVERIFY(!awaitTask(store.findHeader(u"not-a-turn"_s)));

        const QList<ReplaySnapshotHeader> headers = awaitTask(store.headers(conversation));
        // The third turn belongs to another conversation and is left out; the other two come
        // newest first.
        QCOMPARE(turnsOf(headers), (QList<QUuid>{second.turnID, first.turnID}));
        QCOMPARE(headers.at(1).userMessagePreview, QString(80, u'a'));
        QCOMPARE(headers.at(0).userMessagePreview, QString(80, u'b') + u"\u2026"_s);
        QCOMPARE(headers.at(0).modelName, u"gpt-4o"_s);
        QCOMPARE(headers.at(0).durationMs, std::optional(12.5));
    }

    // A bundle wraps the stored snapshot; a turn without a file fails.
    void aBundleLoadsBack()
    {
        QTemporaryDir folder;
        ReplayFileStore store(folder.path());
        const ReplaySnapshot snapshot = turnAt(at(0));
        store.save(snapshot);
        const QJsonObject bundle = QJsonDocument::fromJson(awaitTask(store.bundle(snapshot.turnID))).object();
        // QJsonObject returns its keys sorted, so the expected list is alphabetical. Comparing the
        // whole list also catches a key that is added or lost.
        QCOMPARE(bundle.keys(), (QStringList{u"bundleVersion"_s, u"exportedAt"_s, u"snapshot"_s, u"tovimbleVersion"_s}));
        QCOMPARE(bundle.value(u"bundleVersion"_s).toInt(), 1);
        QCOMPARE(bundle.value(u"tovimbleVersion"_s).toString(), ReplayStore::appVersion());
        QCOMPARE(ReplaySnapshot::fromJson(bundle.value(u"snapshot"_s)), asStored(snapshot));
        // A random ID has no file behind it. The error is raised in the task and reaches the test
        // through awaitTask().
        QVERIFY_THROWS_EXCEPTION(ReplayStoreError, awaitTask(store.bundle(QUuid::createUuid())));
    }

    // A bundle asked for while the keyring is still read is made only once
    // its secrets are known (a load asked for after it, on the store's one
    // worker, has already come back), and is redacted with them.
    void aBundleWaitsForTheKeyringsSecrets()
    {
        const QString secret = u"marlin-sorrel-gantry-thimble"_s;
        QTemporaryDir folder;
        ReplayFileStore store(folder.path());
        const ReplaySnapshot snapshot = turnAt(at(0), QUuid::createUuid(), u"the word was "_s + secret);
        store.save(snapshot);
        HeldKeyringReading reading(secret);
        QVERIFY(reading.saved());
        // Kept as a task and not awaited yet: waiting here could not end, because finish(), which
        // lets the bundle go on, is only called further down.
        QCoro::Task<QByteArray> bundling = store.bundle(snapshot.turnID);
        awaitTask(store.load(snapshot.turnID));
        QVERIFY(!bundling.isReady());
        reading.finish();
        // A task can only be moved, not copied, so it is handed over for good.
        const QByteArray bundle = awaitTask(std::move(bundling));
        QVERIFY2(!bundle.contains(secret.toUtf8()), bundle.constData());
        // The words around the secret must survive: redaction replaces the secret alone, not the
        // whole message.
        QVERIFY2(bundle.contains("the word was [redacted]"), bundle.constData());
    }

    void theAppVersion_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("written");
        // Without a version the text is dev+0. A version that has a build number after the plus
        // sign is kept as it is, and one without gets +0.
        QTest::newRow("none") << QString() << u"dev+0"_s;
        QTest::newRow("with build") << u"1.2+7"_s << u"1.2+7"_s;
        QTest::newRow("without build") << u"1.2"_s << u"1.2+0"_s;
    }
    void theAppVersion()
    {
        QFETCH(QString, application);
        QFETCH(QString, written);
        // The version belongs to the whole process, so the former one is remembered and put back
        // for whatever runs later.
        const QString before = QCoreApplication::applicationVersion();
        QCoreApplication::setApplicationVersion(application);
        QCOMPARE(ReplayStore::appVersion(), written);
        QCoreApplication::setApplicationVersion(before);
    }

    void aPrivateConversationIsRefused_data()
    {
        QTest::addColumn<int>("privacyValue");
        QTest::newRow("ephemeral") << int(ConversationPrivacy::ephemeral);
        QTest::newRow("incognito") << int(ConversationPrivacy::incognito);
    }
    void aPrivateConversationIsRefused()
    {
        // The privacy level travels through the data table as an int and is cast back here.
        QFETCH(int, privacyValue);
        const auto privacy = ConversationPrivacy(privacyValue);
        QTemporaryDir folder;
        ReplayFileStore store(folder.path());
        ReplaySnapshot snapshot = turnAt(at(0));
        snapshot.conversationBefore.privacy = privacy;
        snapshot.conversationAfter.privacy = privacy;
        // The refusal comes from save() itself, in the caller, and not later from the worker,
        // where nobody would be waiting for it.
        QVERIFY_THROWS_EXCEPTION(ReplayStoreError, store.save(snapshot));
        store.waitForWrites();
        // Hidden files are listed too, so an index or a half-written file under a dotted name
        // would also be noticed.
        QVERIFY(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }

    // A long conversation does not write itself again whole with every
    // turn: the history before the turn is cut, the turn's messages stay.
    void aSnapshotIsBounded()
    {
        ReplaySnapshot snapshot = turnAt(at(0));
        Conversation& before = snapshot.conversationBefore;
        // The message put in by turnAt() goes, so the history is exactly m0 to m99.
        before.messages.clear();
        for (int i = 0; i < 100; ++i)
            before.appendMessage(AssistantMessage::make(i % 2 ? MessageRole::assistant : MessageRole::user,
                                                        u"m%1"_s.arg(i)));
        snapshot.conversationAfter = before;
        snapshot.conversationAfter.appendMessage(AssistantMessage::make(MessageRole::assistant, u"reply"_s));
        RecordedToolCall call;
        call.call = ToolCall{u"c1"_s, u"files_read"_s, {}};
        // Ten characters over the limit, the number that the cut text has to report below.
        call.result = ToolResultPayload{u"c1"_s, QString(ReplayFileStore::textCharacterLimit + 10, u'x'), false, false};
        snapshot.recordedToolCalls.append(call);

        const ReplaySnapshot bounded = ReplayFileStore::bounded(snapshot);
        // Of 100 messages the last 40 stay, m60 to m99, and the note speaks of the 60 that went.
        // Changing historyMessageLimit means changing these texts as well.
        QCOMPARE(bounded.conversationBefore.messages.size(), ReplayFileStore::historyMessageLimit);
        QCOMPARE(bounded.conversationBefore.messages.first().text, u"m60"_s);
        // The conversation after the turn loses the same 60 messages but keeps the reply on top:
        // 101 become 41.
        QCOMPARE(bounded.conversationAfter.messages.size(), ReplayFileStore::historyMessageLimit + 1);
        QCOMPARE(bounded.conversationAfter.messages.last().text, u"reply"_s);
        QCOMPARE(bounded.note, std::optional(u"60 earlier messages of the conversation are not in this recording."_s));
        const QString cut = bounded.recordedToolCalls.first().result.content;
        QVERIFY(cut.startsWith(QString(ReplayFileStore::textCharacterLimit, u'x') + u"\n[… 10 more characters"_s));
        // A short conversation is written as it is.
        const ReplaySnapshot small = turnAt(at(0));
        // Equality of the whole snapshot also means that no note is added when nothing was cut.
        QCOMPARE(ReplayFileStore::bounded(small), small);
    }
};

TOVIMBLE_TEST(ReplayFileStoreTest)
#include "ReplayFileStoreTest.moc"
