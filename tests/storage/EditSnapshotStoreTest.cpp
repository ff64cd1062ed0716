/*
 * Exercises the edit history on real database files: how snapshots are recorded, listed, searched,
 * bounded in size and number, and discarded by branch. Helpers build snapshots with known texts,
 * and a second SQLite connection counts stored bytes, holds the write lock or writes behind the
 * store's back. The lock tests take the lock, post an event and start queued work, then see that
 * the event was answered while the work was still waiting and that the work lands once the lock is
 * released. The last tests check the line diffs.
 */
#include "agent/WorkspacePlanFileManager.h"
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqlitePool.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/ForkRollback.h"
#include "workspace/LineDiff.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Gives each snapshot a new id, so two calls with the same path make two separate edits. No
// sequence number is set here: the tests expect the store to assign it. Without a branch the
// snapshot belongs to the main line.
EditSnapshot snapshotOf(const QString& path, const QString& tool = u"files_write"_s,
                        std::optional<QString> branch = std::nullopt)
{
    EditSnapshot s;
    s.id = uuidText(QUuid::createUuid());
    s.filePath = path;
    s.operation = u"write"_s;
    s.toolName = tool;
    s.appID = u"files"_s;
    s.contentBefore = u"old\n"_s;
    s.contentAfter = u"new\n"_s;
    s.timestamp = QDateTime::currentDateTimeUtc();
    s.branch = std::move(branch);
    return s;
}

// Letters from a fixed sequence: a text that compresses only so far, the
// same in every run.
QString lettersText(qsizetype size, quint32 seed)
{
    // The characters start uninitialized, which is fine because the loop below writes each of
    // them.
    QString text(size, Qt::Uninitialized);
    // The arithmetic wraps at 32 bits, which is defined for unsigned values. The factor is odd, so
    // different seeds start from different states and give different texts.
    quint32 state = seed * 2654435761u + 1;
    for (QChar& c : text) {
        state = state * 1664525u + 1013904223u;
        // The top four bits give 0 to 15, so the letters run from a to p. That is 4 bits of
        // content in an 8-bit character, which is why compression brings such a text to about half
        // and not much lower.
        c = QChar(u'a' + (state >> 28));
    }
    return text;
}

// The content bytes the file holds, read past the store.
qint64 storedContentBytes(const QString& path)
{
    // Opens a connection of its own, so it sees what has been committed to the file and not what
    // the store believes it holds.
    SqliteDatabase db(path);
    // The cast to BLOB makes length() count bytes; on a text it would count characters. The inner
    // COALESCEs are needed because NULL plus a number is NULL, and a snapshot may lack a side or
    // keep it in the compressed column. The outer one turns the NULL that SUM gives for an empty
    // table into 0.
    SqliteStatement sum = db.prepare(
        u"SELECT COALESCE(SUM(COALESCE(length(CAST(contentBefore AS BLOB)), 0) + COALESCE(length(CAST(contentAfter AS "
        u"BLOB)), 0) + COALESCE(length(contentBeforeCompressed), 0) + COALESCE(length(contentAfterCompressed), 0)), 0) "
        u"FROM edit_snapshots"_s);
    return sum.step() ? sum.int64(0) : -1;
}

// Keeps the order of the rows, so a comparison with a list checks the sorting as well as the
// contents.
QStringList paths(const QList<EditSnapshot>& rows)
{
    QStringList out;
    for (const EditSnapshot& row : rows)
        out.append(row.filePath);
    return out;
}

// The window's next event, posted now: whether `done` held when the window
// came to it, and `then`, run there after the look. Its event goes with it.
class NextWindowEvent {
public:
    // Posts the look through the event loop instead of calling it, so it runs only when the thread
    // gets back to its loop. `done` is read before `then` runs, because `then` may release the
    // very lock that `done` depends on.
    explicit NextWindowEvent(std::function<bool()> done, std::function<void()> then = {})
    {
        QMetaObject::invokeMethod(&m_context, [this, done = std::move(done), then = std::move(then)] {
            m_doneThen = done();
            m_answered = true;
            if (then)
                then();
        }, Qt::QueuedConnection);
    }
    bool answered() const { return m_answered; }
    bool doneThen() const { return m_doneThen; }

private:
    // The queued call is bound to this object, so Qt drops it if the object is destroyed first.
    // The lambda uses `this`, which would dangle otherwise.
    QObject m_context;
    bool m_answered = false;
    // Starts as true so that an event which never ran cannot pass for one that found the work
    // still waiting.
    bool m_doneThen = true;
};

} // namespace

// Runs each test on a database file of its own inside one temporary directory. The directory is a
// member, so it outlives the stores that the test functions open in it.
class EditSnapshotStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Only makes up a name; the file comes into being when a database is opened on it. Tests that
    // need a second connection to the same file keep this path.
    QString freshPath() const { return QDir(m_dir.path()).filePath(uuidText(QUuid::createUuid()) + u".db"_s); }
    std::shared_ptr<AgentDatabase> freshDatabase() { return std::make_shared<AgentDatabase>(freshPath()); }

    // The seeds 2n and 2n + 1 give different texts for both sides and for each n, so a mixed-up
    // side or row shows in a comparison. The letters are ASCII, so one snapshot holds 2 × size
    // bytes before any compression.
    static EditSnapshot textSnapshot(int n, qsizetype size, std::optional<QString> branch = std::nullopt)
    {
        EditSnapshot s = snapshotOf(u"/root/notes/%1.txt"_s.arg(n), u"notes_append"_s, std::move(branch));
        s.contentBefore = lettersText(size, quint32(2 * n));
        s.contentAfter = lettersText(size, quint32(2 * n + 1));
        return s;
    }

private slots:
    // A turn's plan snapshot lands in the edit history in order; private
    // conversations leave none.
    void planSnapshotsAreFiledInOrder()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        // On an empty history the next number is 1, not 0.
        QCOMPARE(store.nextSequenceNum(), 1);

        WorkspacePlanFileManager plan;
        awaitTask(plan.writePlan(u"Ship"_s, {u"Build"_s}));
        const QUuid normal = QUuid::createUuid();
        const QUuid ephemeral = QUuid::createUuid();
        privacy.setMode(ephemeral, ConversationPrivacy::ephemeral);
        plan.recordPlanSnapshot(store, uuidText(normal), std::nullopt);
        // This one must be skipped without using up a number, which is why the rows below are
        // numbered 1 and 2 and the next number is 3.
        plan.recordPlanSnapshot(store, uuidText(ephemeral), std::nullopt);
        // Changes the plan between the two kept snapshots, so the second one has a new text to
        // show.
        QVERIFY(awaitTask(plan.updateSubtask(1, PlanFileManager::SubtaskStatus::completed)));
        plan.recordPlanSnapshot(store, uuidText(normal), u"try-2"_s);

        // Asked by path, the store lists the oldest first. The overload that takes a time and a
        // limit, used in the next test, lists the newest first.
        const QList<EditSnapshot> rows = store.snapshots(QString::fromLatin1(PlanFileManager::kPlanPath));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).sequenceNum, 1);
        QCOMPARE(rows.at(1).sequenceNum, 2);
        // The plan has not changed since the last snapshot, so its current text must be the one
        // stored there.
        QCOMPARE(rows.at(1).contentAfter, plan.planMarkdown());
        QCOMPARE(rows.at(1).branch, u"try-2"_s);
        QCOMPARE(rows.at(0).branch, std::optional<QString>());
        QCOMPARE(rows.at(0).conversationID, uuidText(normal));
        QCOMPARE(rows.at(0).metadata, uR"({"kind":"plan_snapshot"})"_s);
        QCOMPARE(store.nextSequenceNum(), 3);
    }

    // Two writers at once never share a number: it is taken inside the
    // insert's own transaction.
    void concurrentWritersGetDistinctNumbers()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        // Both threads share one store and one path, so nothing but the store keeps the 100
        // inserts apart.
        auto writer = [&store] {
            for (int i = 0; i < 50; ++i)
                QVERIFY(store.record(snapshotOf(u"/root/a.txt"_s)));
        };
        std::thread first(writer);
        std::thread second(writer);
        // Both writers must have finished before the list is read, or the count would depend on
        // timing.
        first.join();
        second.join();
        const QList<EditSnapshot> rows = store.snapshots(std::nullopt, 500);
        QCOMPARE(rows.size(), 100);
        // The newest comes first, so index 0 has number 100 and index 99 has number 1. A shared or
        // skipped number would shift the sequence and fail here.
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(rows.at(i).sequenceNum, qint64(100 - i));
    }

    void listsFiltersAndBranches()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        // Six edits: three on the main line, two on fork F1 and one on F2. The counts further down
        // rest on this split.
        store.record(snapshotOf(u"/root/a_b.txt"_s));
        store.record(snapshotOf(u"/root/axb.txt"_s));
        store.record(snapshotOf(u"/root/100%.txt"_s, u"ide_edit"_s));
        store.record(snapshotOf(u"/root/fork.txt"_s, u"files_write"_s, u"F1"_s));
        store.record(snapshotOf(u"/root/fork2.txt"_s, u"files_write"_s, u"F1"_s));
        store.record(snapshotOf(u"/root/other.txt"_s, u"files_write"_s, u"F2"_s));

        // The person's text is matched as written: "_" and "%" are no
        // wildcards; ASCII letters in any case.
        QCOMPARE(paths(store.search(u"a_b"_s, 10)), QStringList{u"/root/a_b.txt"_s});
        // As a wildcard, "%" would match all six rows.
        QCOMPARE(paths(store.search(u"%"_s, 10)), QStringList{u"/root/100%.txt"_s});
        // The match comes from the tool name ide_edit, as no path contains this text. So the
        // search covers the tool as well as the file.
        QCOMPARE(paths(store.search(u"IDE_"_s, 10)), QStringList{u"/root/100%.txt"_s});
        // A lone backslash is also just text. It matches nothing here, and it must not break the
        // pattern in which "_" and "%" are escaped.
        QCOMPARE(store.search(u"\\"_s, 10).size(), 0);
        // The history of a file needs the exact path: one slash more at the end and nothing is
        // found.
        QCOMPARE(paths(store.history(u"/root/axb.txt"_s, 10)), QStringList{u"/root/axb.txt"_s});
        QCOMPARE(store.history(u"/root/axb.txt/"_s, 10).size(), 0);
        QCOMPARE(store.snapshots(std::nullopt, 2).size(), 2);
        // The time is a lower bound, so one that lies a minute ahead leaves nothing to list.
        QCOMPARE(store.snapshots(QDateTime::currentDateTimeUtc().addSecs(60), 10).size(), 0);
        // The list is newest first, so last() is the first edit recorded, a_b.txt.
        const EditSnapshot first = store.snapshots(std::nullopt, 10).last();
        QCOMPARE(store.snapshot(first.id)->filePath, u"/root/a_b.txt"_s);
        QVERIFY(!store.snapshot(u"nope"_s));

        QCOMPARE(store.branchSnapshots(u"none"_s).size(), 0);
        QCOMPARE(paths(store.branchSnapshots(u"F1"_s)), (QStringList{u"/root/fork2.txt"_s, u"/root/fork.txt"_s}));
        // A rollback that left a file alone keeps that file's history.
        QVERIFY(store.discardBranch(u"F1"_s, {u"/root/fork.txt"_s}));
        // The second argument names the files whose history is to stay, so only fork2.txt has
        // gone.
        QCOMPARE(paths(store.branchSnapshots(u"F1"_s)), QStringList{u"/root/fork.txt"_s});
        // With no file to keep, the rest of the branch goes too.
        QVERIFY(store.discardBranch(u"F1"_s, {}));
        QCOMPARE(store.branchSnapshots(u"F1"_s).size(), 0);
        // The three edits of the main line and the one of F2 are left, so discarding F1 did not
        // reach past its own branch.
        QCOMPARE(store.snapshots(std::nullopt, 10).size(), 4);
        // Clearing the main line keeps the forks' snapshots for their rollback.
        QVERIFY(store.clearMainLine());
        QCOMPARE(paths(store.snapshots(std::nullopt, 10)), QStringList{u"/root/other.txt"_s});
        QVERIFY(store.clearAll());
        QCOMPARE(store.snapshots(std::nullopt, 10).size(), 0);
    }

    // Long texts come back whole; past the store's limit the snapshot says
    // so rather than passing a missing side off as "no file".
    void largeContentsAreKeptOrMarked()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        EditSnapshot big = snapshotOf(u"/root/big.txt"_s);
        // One side lies one character above the inline limit and the other exactly on it, so both
        // sides of the boundary are covered. The é takes two bytes in UTF-8, so the text also
        // shows whether characters outside ASCII survive being stored the other way.
        big.contentBefore = QString(EditSnapshot::kInlineContentLimit + 1, u'é');
        big.contentAfter = QString(EditSnapshot::kInlineContentLimit, u'x');
        store.record(big);
        EditSnapshot stored = *store.snapshot(big.id);
        QCOMPARE(stored.contentBefore, big.contentBefore);
        QCOMPARE(stored.contentAfter, big.contentAfter);
        QVERIFY(!stored.contentTooLarge);

        EditSnapshot huge = snapshotOf(u"/root/huge.txt"_s);
        // Only the side before the edit is too long. The flag speaks for the whole snapshot, but
        // the text is dropped per side: contentAfter still comes back.
        huge.contentBefore = QString(EditSnapshot::kMaxKeptContentBytes + 1, u'a');
        store.record(huge);
        stored = *store.snapshot(huge.id);
        QVERIFY(stored.contentTooLarge);
        QCOMPARE(stored.contentBefore, std::optional<QString>());
        QCOMPARE(stored.contentAfter, huge.contentAfter);
    }

    // The capture follows the open conversation: a fork's id becomes the
    // branch, and nothing is kept while a private conversation is open.
    void captureFollowsTheOpenConversation()
    {
        PrivacyRegistry privacy;
        auto store = std::make_shared<AgentEditSnapshotStore>(freshDatabase(), privacy);
        EditSnapshotCapture capture(store, nullptr, privacy);
        const QUuid parent = QUuid::createUuid();
        const QUuid fork = QUuid::createUuid();
        EditSnapshotCapture::Edit edit{u"/root/a.txt"_s, u"write"_s, u"files_write"_s, u"files"_s, u"a\n"_s,
                                       u"b\n"_s, {{u"kind"_s, u"x/y"_s}}, std::nullopt, std::nullopt};
        // The number the store gave the snapshot the capture handed it.
        const auto numberOf = [&](const std::optional<QString>& id) -> std::optional<qint64> {
            // Gives nothing both when the capture skipped the edit and when the store does not
            // know the id, so each comparison with a number also proves that the row can be read
            // straight after the capture.
            const std::optional<EditSnapshot> stored = id ? store->snapshot(*id) : std::nullopt;
            return stored ? std::optional(stored->sequenceNum) : std::nullopt;
        };
        // A conversation with a parent is a fork, and edits made while it is open get its id as
        // their branch.
        capture.followConversation(fork, parent, false);
        QCOMPARE(numberOf(capture.captureEdit(edit)), 1);
        capture.followConversation(parent, std::nullopt, false);
        // A branch given with the edit is kept even though the open conversation has no parent and
        // would leave it empty.
        edit.branch = u"explicit"_s;
        QCOMPARE(numberOf(capture.captureEdit(edit)), 2);
        edit.branch.reset();
        QCOMPARE(numberOf(capture.captureEdit(edit)), 3);

        const QUuid incognito = QUuid::createUuid();
        capture.followConversation(incognito, std::nullopt, true);
        // The private conversation yields no id at all, so a caller can tell that nothing was
        // recorded.
        QCOMPARE(capture.captureEdit(edit), std::nullopt);
        // Registered as private but opened without the flag: still skipped.
        privacy.setMode(incognito, ConversationPrivacy::incognito);
        capture.followConversation(incognito, std::nullopt, false);
        QCOMPARE(capture.captureEdit(edit), std::nullopt);

        // The two skipped edits have left no row, and the three kept ones come oldest first.
        const QList<EditSnapshot> rows = store->snapshots(u"/root/a.txt"_s);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).branch, uuidText(fork));
        QCOMPARE(rows.at(0).conversationID, uuidText(fork));
        QCOMPARE(rows.at(1).branch, u"explicit"_s);
        QCOMPARE(rows.at(2).branch, std::optional<QString>());
        // The slash in the value must be stored as it is, not as an escaped "\/".
        QCOMPARE(rows.at(2).metadata, uR"({"kind":"x/y"})"_s);
    }

    // A write waits for agent.db's write lock on the store's worker, not on
    // the window: the window answers its next event meanwhile, and the
    // write lands, after the records queued before it, once the other
    // connection lets go.
    void aWriteWaitsForTheLockOffTheWindowsThread_data()
    {
        QTest::addColumn<QString>("write");
        QTest::newRow("an edit captured") << u"record"_s;
        QTest::newRow("a fork discarded") << u"discard"_s;
        QTest::newRow("the main line cleared") << u"clear"_s;
    }

    // Runs the same steps for three kinds of write. The lock is released further down on this same
    // thread, so a write that blocked here would never see it released.
    void aWriteWaitsForTheLockOffTheWindowsThread()
    {
        QFETCH(QString, write);
        PrivacyRegistry privacy;
        const QString path = freshPath();
        auto store = std::make_shared<AgentEditSnapshotStore>(std::make_shared<AgentDatabase>(path), privacy);
        EditSnapshotCapture capture(store, nullptr, privacy);
        // Stays empty through the two records below, because they go to the store directly. The
        // first signal seen is therefore the one for the captured edit.
        QSignalSpy landed(&capture, &EditSnapshotCapture::snapshotRecorded);
        QVERIFY(store->record(snapshotOf(u"/root/main.txt"_s)));
        QVERIFY(store->record(snapshotOf(u"/root/fork.txt"_s, u"files_write"_s, u"F1"_s)));
        EditSnapshotCapture::Edit edit{u"/root/held.txt"_s, u"write"_s, u"files_write"_s, u"files"_s, u"a\n"_s,
                                       lettersText(EditSnapshot::kInlineContentLimit * 2, 7), {}, std::nullopt,
                                       std::nullopt};

        SqliteDatabase other(path);
        // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would wait until the
        // first statement that writes. Other connections cannot write until the COMMIT.
        other.execute(u"BEGIN IMMEDIATE"_s);
        std::optional<QCoro::Task<bool>> removing;
        std::optional<QString> id;
        // A removal is done when its task is ready. A captured edit returns no task, so its signal
        // has to tell.
        const auto done = [&] { return removing ? removing->isReady() : !landed.isEmpty(); };
        // Posted before the write is started, so it is already waiting in the event loop when the
        // call returns.
        const NextWindowEvent next(done);
        if (write == u"record"_s) {
            id = capture.captureEdit(edit);
            QVERIFY(id);
        } else if (write == u"discard"_s) {
            removing.emplace(store->discardBranchQueued(u"F1"_s, {}));
        } else {
            removing.emplace(store->clearMainLineQueued());
        }
        QVERIFY(waitUntil([&] { return next.answered(); }, "the window to answer its next event"));
        // The event was answered while the lock was still held, so the write cannot have landed by
        // then.
        QVERIFY(!next.doneThen());
        other.execute(u"COMMIT"_s);
        QVERIFY(waitUntil(done, "the write to land"));

        const QStringList kept = paths(store->snapshots(std::nullopt, 10));
        // Only the capture case sets an id; the two removals are told apart below by what is left
        // in the list.
        if (id) {
            QCOMPARE(landed.first().first().toString(), *id);
            QCOMPARE(store->snapshot(*id)->contentAfter, edit.after);
        } else {
            // The task is ready by now, so this only fetches its result. Discarding F1 leaves
            // main.txt, and clearing the main line leaves fork.txt.
            QVERIFY(awaitTask(std::move(*removing)));
            QCOMPARE(kept, QStringList{write == u"discard"_s ? u"/root/main.txt"_s : u"/root/fork.txt"_s});
        }
    }

    // The History list and a fork discard's listing read agent.db behind
    // the writes queued before them, on the store's worker: while another
    // connection holds the lock the window answers its next event (here it
    // lets the lock go), and the read then holds the write queued first.
    void aReadWaitsForTheLockOffTheWindowsThread_data()
    {
        QTest::addColumn<QString>("read");
        QTest::newRow("the History list") << u"list"_s;
        QTest::newRow("a fork discard's listing") << u"discard"_s;
    }

    // Here the lock is released by the posted event itself. If reloading or rolling back blocked
    // this thread, the event would never run and the lock would stay.
    void aReadWaitsForTheLockOffTheWindowsThread()
    {
        QFETCH(QString, read);
        PrivacyRegistry privacy;
        const QString path = freshPath();
        auto store = std::make_shared<AgentEditSnapshotStore>(std::make_shared<AgentDatabase>(path), privacy);
        QVERIFY(store->record(snapshotOf(u"/root/main.txt"_s)));
        QVERIFY(store->record(snapshotOf(u"/mnt/workspace/first.txt"_s, u"files_write"_s, u"F1"_s)));
        VMHistoryApp history(store, nullptr, nullptr);
        history.reloadSnapshots();
        // Waits for the first list before the spy is set up, so that a late signal from it is not
        // taken for the second reload.
        QVERIFY(waitUntil([&] { return history.count() == 2; }, "the first list"));
        QSignalSpy listed(&history, &VMHistoryApp::snapshotsChanged);
        QTemporaryDir shared;
        LinuxBridge bridge(nullptr, shared.path(), nullptr);

        SqliteDatabase other(path);
        other.execute(u"BEGIN IMMEDIATE"_s);
        // Queued while the lock is held, so it is still waiting when the read is asked for. The
        // read has to line up behind it and not overtake it.
        QCoro::Task<std::optional<qint64>> writing =
            store->recordQueued(snapshotOf(u"/mnt/workspace/held.txt"_s, u"files_write"_s, u"F1"_s));
        std::optional<QCoro::Task<ForkRollbackReport>> rolling;
        const auto done = [&] { return rolling ? rolling->isReady() : !listed.isEmpty(); };
        // The look at `done` comes first and the COMMIT second; the other way round the read might
        // already have finished.
        const NextWindowEvent next(done, [&other] { other.execute(u"COMMIT"_s); });
        if (read == u"list"_s)
            history.reloadSnapshots();
        else
            rolling.emplace(rollBackBranch(*store, bridge, u"F1"_s));
        QVERIFY(waitUntil([&] { return next.answered(); }, "the window to answer its next event"));
        QVERIFY(!next.doneThen());
        QVERIFY(waitUntil(done, "the read"));
        // The task gives an optional number, so this checks that the held record was stored and
        // got one.
        QVERIFY(awaitTask(std::move(writing)));
        if (rolling) {
            const ForkRollbackReport report = awaitTask(std::move(*rolling));
            // held.txt was not yet in the database when the rollback was started. Finding it in
            // the report proves that the listing waited for the queued write.
            QCOMPARE(report.restored, (QStringList{u"/mnt/workspace/first.txt"_s, u"/mnt/workspace/held.txt"_s}));
            QVERIFY(report.historyCleared);
        } else {
            // The newest comes first, so the record that had to wait for the lock leads the list.
            QCOMPARE(paths(history.snapshots()),
                     (QStringList{u"/mnt/workspace/held.txt"_s, u"/mnt/workspace/first.txt"_s, u"/root/main.txt"_s}));
        }
    }

    // What is queued when the store goes is in the file all the same.
    void recordsQueuedWhenTheStoreGoesAreKept()
    {
        PrivacyRegistry privacy;
        const QString path = freshPath();
        auto store = std::make_shared<AgentEditSnapshotStore>(std::make_shared<AgentDatabase>(path), privacy);
        auto capture = std::make_unique<EditSnapshotCapture>(store, nullptr, privacy);
        // The text is twice the inline limit, so the queued records are large ones and take more
        // work than a short row.
        EditSnapshotCapture::Edit edit{QString(), u"write"_s, u"files_write"_s, u"files"_s, u"a\n"_s,
                                       lettersText(EditSnapshot::kInlineContentLimit * 2, 9), {}, std::nullopt,
                                       std::nullopt};
        const int queued = 4;
        for (int n = 0; n < queued; ++n) {
            edit.filePath = u"/root/queued-%1.txt"_s.arg(n);
            QVERIFY(capture->captureEdit(edit));
        }
        // Both the capture and this test hold the store, so both have to let go before it is
        // destroyed.
        capture.reset();
        store.reset();
        // Opened only after the store has gone, so the count shows what was written before its
        // destruction ended.
        SqliteDatabase file(path);
        SqliteStatement rows = file.prepare(u"SELECT count(*) FROM edit_snapshots WHERE filePath LIKE '/root/queued-%'"_s);
        QVERIFY(rows.step());
        QCOMPARE(rows.int64(0), qint64(queued));
    }

    // However many large edits come, the file holds at most the budget of
    // texts: the newest snapshots whole, the oldest of the main line gone.
    void historyStaysWithinItsBudget_data()
    {
        QTest::addColumn<qsizetype>("size");
        // The number kept is a range because compressed sizes are only roughly known. Where the
        // texts are stored as they are, both ends are equal: 1,000,000 / 200,000 = 5.
        QTest::addColumn<int>("fewestKept");
        QTest::addColumn<int>("mostKept");
        // 2 × 100,000 bytes a snapshot against 1,000,000.
        QTest::newRow("texts as they are") << qsizetype(100000) << 5 << 5;
        // Compressed, each takes about half of its characters.
        QTest::newRow("compressed texts") << EditSnapshot::kInlineContentLimit + 1 << 2 << 3;
    }
    // Records 12 snapshots one after the other, each with texts of its own, and then compares
    // those left with the end of the recorded list.
    void historyStaysWithinItsBudget()
    {
        QFETCH(qsizetype, size);
        QFETCH(int, fewestKept);
        QFETCH(int, mostKept);
        PrivacyRegistry privacy;
        const std::shared_ptr<AgentDatabase> database = freshDatabase();
        AgentEditSnapshotStore store(database, privacy);
        // The first limit is in bytes and the second in snapshots. With 1000 allowed and only 12
        // recorded, the byte budget alone decides what goes.
        store.setLimits({1000000, 1000});
        QList<EditSnapshot> recorded;
        for (int n = 0; n < 12; ++n) {
            recorded.append(textSnapshot(n, size));
            QVERIFY(store.record(recorded.last()));
            // Measured after each record and not just at the end, so room has to be made by the
            // time the call returns.
            QVERIFY(storedContentBytes(database->dbPool().path()) <= 1000000);
        }
        const QList<EditSnapshot> kept = store.snapshots(std::nullopt, 100);
        QVERIFY2(kept.size() >= fewestKept && kept.size() <= mostKept, qPrintable(QString::number(kept.size())));
        for (int i = 0; i < kept.size(); ++i) {
            // The kept list is newest first and `recorded` is oldest first, so the index runs
            // backwards: 0 goes to entry 11, and with five kept, 4 goes to entry 7.
            const EditSnapshot& wanted = recorded.at(recorded.size() - 1 - i);
            QCOMPARE(kept.at(i).id, wanted.id);
            QVERIFY(!kept.at(i).contentTooLarge);
            QVERIFY(kept.at(i).contentBefore == wanted.contentBefore);
            QVERIFY(kept.at(i).contentAfter == wanted.contentAfter);
        }
        QVERIFY(!store.snapshot(recorded.first().id));
    }

    // A fork's snapshots stay while the main line's oldest can make room
    // (its discard rolls back from them); when the forks alone hold the
    // budget, their oldest go, so the newest edit keeps its texts. A
    // snapshot whose texts cannot fit the whole budget is kept without
    // them, says so, and prunes nothing.
    void forksSurviveAndWhatCannotFitIsMarked_data()
    {
        // The sizes are per side, so a snapshot counts double. In the first row the four forks
        // hold 4 × 200,000 bytes and the large edit needs 300,000. In the second, 2 × 2,000,000
        // characters stay above 1,000,000 bytes even when compression halves them.
        QTest::addColumn<int>("forkSnapshots");
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<int>("forksLeft");
        QTest::newRow("forks hold the budget") << 4 << qsizetype(150000) << 3;
        QTest::newRow("larger than the whole budget") << 0 << qsizetype(2000000) << 0;
    }
    // Fills the budget with forks and main line edits, adds one large edit, and checks what had to
    // give way for it.
    void forksSurviveAndWhatCannotFitIsMarked()
    {
        QFETCH(int, forkSnapshots);
        QFETCH(qsizetype, size);
        QFETCH(int, forksLeft);
        PrivacyRegistry privacy;
        const std::shared_ptr<AgentDatabase> database = freshDatabase();
        AgentEditSnapshotStore store(database, privacy);
        store.setLimits({1000000, 1000});
        QList<EditSnapshot> forks;
        for (int n = 0; n < forkSnapshots; ++n) {
            // Numbers from 100 on keep the seeds apart from those of the main line edits below, so
            // no two texts are alike.
            forks.append(textSnapshot(100 + n, 100000, u"F1"_s));
            QVERIFY(store.record(forks.last()));
        }
        // Eight edits of 100,000 bytes each. Beside forks holding 800,000 only the last two fit,
        // so each later one pushes out an older edit of the main line; without forks all eight
        // fit.
        for (int n = 0; n < 8; ++n)
            QVERIFY(store.record(textSnapshot(n, 50000)));
        QVERIFY(storedContentBytes(database->dbPool().path()) <= 1000000);
        // The pruning so far must not have touched a fork, neither its row nor its text.
        for (const EditSnapshot& fork : std::as_const(forks)) {
            const std::optional<EditSnapshot> stored = store.snapshot(fork.id);
            QVERIFY(stored);
            QVERIFY(stored->contentAfter == fork.contentAfter);
        }

        const EditSnapshot big = textSnapshot(50, size);
        QVERIFY(store.record(big));
        const EditSnapshot stored = *store.snapshot(big.id);
        // Tells the two rows apart: 300,000 bytes fit the budget, 4,000,000 do not.
        if (size * 2 <= 1000000) {
            // The main line went first, then the forks' oldest.
            QVERIFY(!stored.contentTooLarge);
            QVERIFY(stored.contentBefore == big.contentBefore);
            QVERIFY(stored.contentAfter == big.contentAfter);
            // Without the main line there are still 800,000 + 300,000 bytes, so one fork edit of
            // 200,000 goes. That leaves 900,000 bytes and three forks.
            QCOMPARE(store.branchSnapshots(u"F1"_s).size(), forksLeft);
            QVERIFY(!store.snapshot(forks.first().id));
            // Three fork edits and the large one; the two edits of the main line have gone.
            QCOMPARE(store.snapshots(std::nullopt, 100).size(), forksLeft + 1);
        } else {
            QVERIFY(stored.contentTooLarge);
            QCOMPARE(stored.contentBefore, std::optional<QString>());
            QCOMPARE(stored.contentAfter, std::optional<QString>());
            // The eight earlier edits and the marked one. Dropping older edits would not have made
            // the large texts fit, so none was dropped.
            QCOMPARE(store.snapshots(std::nullopt, 100).size(), 9);
        }
        QVERIFY(storedContentBytes(database->dbPool().path()) <= 1000000);

        // Once the fork is discarded its bytes count no more.
        QVERIFY(store.discardBranch(u"F1"_s, {}));
        // In this row only the earlier large edit is left after the discard. 300,000 + 300,000
        // bytes fit, so the new one keeps its texts.
        if (size * 2 <= 1000000) {
            const EditSnapshot again = textSnapshot(51, size);
            QVERIFY(store.record(again));
            QVERIFY(!store.snapshot(again.id)->contentTooLarge);
        }
        QVERIFY(storedContentBytes(database->dbPool().path()) <= 1000000);
    }

    // So many snapshots at most, the newest always among them: the main
    // line's oldest go first, then, when forks alone hold the bound, the
    // forks' oldest. A fork's file whose earlier edits went says so in the
    // one it keeps, the first a discard would read; so does its next edit
    // once all of them went.
    void historyKeepsAtMostItsSnapshots()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        // The byte limit is 2^30, far above these short texts, so the limit of five snapshots is
        // the one at work.
        store.setLimits({qint64(1) << 30, 5});
        store.record(snapshotOf(u"/root/f1.txt"_s, u"files_write"_s, u"F1"_s));
        store.record(snapshotOf(u"/root/f2.txt"_s, u"files_write"_s, u"F1"_s));
        for (int n = 0; n < 9; ++n)
            QVERIFY(store.record(snapshotOf(u"/root/m%1.txt"_s.arg(n))));
        // Two fork edits leave room for three of the main line. Each of m3 to m8 pushed out the
        // oldest one there, and the older fork edits stayed.
        QCOMPARE(paths(store.snapshots(std::nullopt, 100)),
                 (QStringList{u"/root/m8.txt"_s, u"/root/m7.txt"_s, u"/root/m6.txt"_s, u"/root/f2.txt"_s,
                              u"/root/f1.txt"_s}));
        // This edit takes the place of m6, and the next two take those of m7 and m8. After them
        // all five places belong to the fork.
        QVERIFY(store.record(snapshotOf(u"/root/f2.txt"_s, u"files_write"_s, u"F1"_s)));
        for (int n = 3; n <= 4; ++n)
            QVERIFY(store.record(snapshotOf(u"/root/f%1.txt"_s.arg(n), u"files_write"_s, u"F1"_s)));
        QCOMPARE(paths(store.snapshots(std::nullopt, 100)),
                 (QStringList{u"/root/f4.txt"_s, u"/root/f3.txt"_s, u"/root/f2.txt"_s, u"/root/f2.txt"_s,
                              u"/root/f1.txt"_s}));
        // So far only edits of the main line have gone, so no fork file has lost an earlier edit
        // and none may be marked.
        for (const EditSnapshot& kept : store.snapshots(std::nullopt, 100))
            QVERIFY(!EditSnapshotCapture::hasEarlierEditsDropped(kept));

        // f1's edit, then f2's first go; f2's second is kept and marked.
        const EditSnapshot newest = snapshotOf(u"/root/f5.txt"_s, u"files_write"_s, u"F1"_s);
        QVERIFY(store.record(newest));
        // No older edit of the main line is left to drop and the newest must stay, so the fork
        // gives up its oldest, the first edit of f2.txt.
        QVERIFY(store.record(snapshotOf(u"/root/m9.txt"_s)));
        QCOMPARE(paths(store.snapshots(std::nullopt, 100)),
                 (QStringList{u"/root/m9.txt"_s, u"/root/f5.txt"_s, u"/root/f4.txt"_s, u"/root/f3.txt"_s,
                              u"/root/f2.txt"_s}));
        QCOMPARE(store.snapshots(std::nullopt, 1).first().branch, std::nullopt);
        QCOMPARE(store.branchSnapshots(u"F1"_s).first().id, newest.id);
        const EditSnapshot f2 = store.history(u"/root/f2.txt"_s, 10).first();
        QVERIFY(EditSnapshotCapture::hasEarlierEditsDropped(f2));
        QCOMPARE(f2.contentBefore, std::optional<QString>(u"old\n"_s));  // its own undo stays
        // f3.txt has had one edit and still has it. The mark belongs to a single file and does not
        // spread over the branch.
        QVERIFY(!EditSnapshotCapture::hasEarlierEditsDropped(store.history(u"/root/f3.txt"_s, 1).first()));

        // f1 has no edit left on the fork: its next one is no first edit.
        QVERIFY(store.record(snapshotOf(u"/root/f1.txt"_s, u"files_write"_s, u"F1"_s)));
        QVERIFY(EditSnapshotCapture::hasEarlierEditsDropped(store.history(u"/root/f1.txt"_s, 1).first()));
        // Another fork's first edit of the same file is its first.
        QVERIFY(store.record(snapshotOf(u"/root/f1.txt"_s, u"files_write"_s, u"F2"_s)));
        // The same path carries the mark on F1 but not here, so lost edits are remembered for the
        // branch and the file together.
        QVERIFY(!EditSnapshotCapture::hasEarlierEditsDropped(store.branchSnapshots(u"F2"_s).first()));
        // The last two records first pushed out m9 and then the remaining edit of f2.txt, so the
        // count is still at its limit.
        QCOMPARE(store.snapshots(std::nullopt, 100).size(), 5);
    }

    // Snapshots stored before the bound count towards it.
    void historyFromBeforeTheBoundIsCounted()
    {
        const QString path = freshPath();
        {
            // The block closes this connection and its migrator before AgentDatabase opens the
            // same file.
            SqliteDatabase db(path);
            SqliteMigrator earlier;
            // Stopping at boundEditSnapshots builds the schema as it was just before that step.
            // The earlier steps keep their own identifiers, so AgentDatabase finds them applied
            // and goes on from there.
            for (const auto& [identifier, schema] : AgentDatabase::migrations()) {
                if (identifier == u"boundEditSnapshots"_s)
                    break;
                // The schema is captured by value because the function runs later, in migrate(),
                // when the loop variable has gone.
                earlier.registerMigration(identifier, [schema](SqliteDatabase& d) { d.execute(schema); });
            }
            earlier.migrate(db);
            for (int n = 0; n < 3; ++n) {
                db.prepare(u"INSERT INTO edit_snapshots (id, filePath, operation, toolName, appID, contentBefore, "
                           u"contentAfter, timestamp, sequenceNum) VALUES (?, ?, 'write', 'fs', 'files', ?, ?, "
                           u"'2025-01-01 00:00:00.000', ?)"_s)
                    .bindAll(u"S%1"_s.arg(n), u"/a"_s, lettersText(100000, quint32(n)), lettersText(100000, 9),
                             qint64(n + 1))
                    .run();
            }
        }
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(std::make_shared<AgentDatabase>(path), privacy);
        // The three old rows hold 600,000 bytes and the next record adds 200,000. That is over
        // 700,000, so S0 has to go, which leaves 600,000. If the old rows counted as nothing, all
        // four would stay.
        store.setLimits({700000, 1000});
        QVERIFY(store.record(textSnapshot(7, 100000)));
        QCOMPARE(paths(store.snapshots(std::nullopt, 100)).size(), 3);
        QVERIFY(!store.snapshot(u"S0"_s));
        QVERIFY(store.snapshot(u"S1"_s));
        QVERIFY(storedContentBytes(path) <= 700000);
    }

    // Snapshots a writer put in the file without the size the bound counts
    // (an older version of the app on the same file, a sqlite3 of the
    // person's) count all the same, as do texts changed in place.
    void snapshotsWrittenPastTheStoreAreCounted_data()
    {
        // The first case tests rows that arrive at full size, the second rows that arrive tiny and
        // grow by an UPDATE.
        QTest::addColumn<bool>("changedInPlace");
        QTest::newRow("inserted without their size") << false;
        QTest::newRow("their texts changed in place") << true;
    }
    // Writes three rows through a separate connection while the store is open, then records one
    // edit through the store and expects it to have counted them.
    void snapshotsWrittenPastTheStoreAreCounted()
    {
        QFETCH(bool, changedInPlace);
        const QString path = freshPath();
        PrivacyRegistry privacy;
        // Opened before the raw connection writes, so the table already has its full schema when
        // the rows go in.
        const auto database = std::make_shared<AgentDatabase>(path);
        AgentEditSnapshotStore store(database, privacy);
        store.setLimits({700000, 1000});
        {
            SqliteDatabase db(path);
            for (int n = 0; n < 3; ++n) {
                // "small" is 5 bytes a side, so three rows start with 30 bytes. Counting only at
                // the insert would miss the 600,000 they hold after the update.
                const QString text = changedInPlace ? u"small"_s : lettersText(100000, quint32(n));
                db.prepare(u"INSERT INTO edit_snapshots (id, filePath, operation, toolName, appID, contentBefore, "
                           u"contentAfter, timestamp, sequenceNum) VALUES (?, ?, 'write', 'fs', 'files', ?, ?, "
                           u"'2025-01-01 00:00:00.000', ?)"_s)
                    .bindAll(u"S%1"_s.arg(n), u"/a"_s, text, text, qint64(n + 1))
                    .run();
            }
            if (changedInPlace) {
                for (int n = 0; n < 3; ++n) {
                    db.prepare(u"UPDATE edit_snapshots SET contentBefore = ?, contentAfter = ? WHERE id = ?"_s)
                        .bindAll(lettersText(100000, quint32(n)), lettersText(100000, 9), u"S%1"_s.arg(n))
                        .run();
                }
            }
        }
        // 600,000 + 200,000 bytes are over the limit of 700,000. Dropping S0 alone brings the
        // total back to 600,000, so S1 and S2 stay.
        QVERIFY(store.record(textSnapshot(7, 100000)));
        QVERIFY(storedContentBytes(path) <= 700000);
        QVERIFY(!store.snapshot(u"S0"_s));
        QVERIFY(store.snapshot(u"S1"_s));
        QVERIFY(store.snapshot(u"S2"_s));
    }

    // The expected texts fix the details: three lines of context, a start of 0 for an empty side,
    // and no newline at the end of the diff.
    void unifiedDiff_data()
    {
        QTest::addColumn<std::optional<QString>>("before");
        QTest::addColumn<std::optional<QString>>("after");
        QTest::addColumn<QString>("diff");
        const QString head = u"--- a/f.txt\n+++ b/f.txt\n"_s;
        QTest::newRow("same") << std::optional(u"a\nb\n"_s) << std::optional(u"a\nb\n"_s) << u"(no changes)"_s;
        // With no text on either side there is nothing to compare, and the answer is the same as
        // for equal texts.
        QTest::newRow("both absent") << std::optional<QString>() << std::optional<QString>() << u"(no changes)"_s;
        QTest::newRow("one changed line")
            << std::optional(u"a\nb\nc\nd\ne\n"_s) << std::optional(u"a\nX\nc\nd\ne\n"_s)
            << head + u"@@ -1,5 +1,5 @@\n a\n-b\n+X\n c\n d\n e"_s;
        // One inserted line changes nothing after it.
        QTest::newRow("inserted at the top")
            << std::optional(u"1\n2\n3\n4\n5\n6\n7\n8\n"_s) << std::optional(u"0\n1\n2\n3\n4\n5\n6\n7\n8\n"_s)
            << head + u"@@ -1,3 +1,4 @@\n+0\n 1\n 2\n 3"_s;
        QTest::newRow("created")
            << std::optional<QString>() << std::optional(u"l1\nl2\n"_s) << head + u"@@ -0,0 +1,2 @@\n+l1\n+l2"_s;
        // An empty text counts as having no lines, so the new side is 0,0 and not one blank line.
        QTest::newRow("emptied")
            << std::optional(u"l1\n"_s) << std::optional(u""_s) << head + u"@@ -1,1 +0,0 @@\n-l1"_s;
        QTest::newRow("appended")
            << std::optional(u"a\nb\nc\n"_s) << std::optional(u"a\nb\nc\nd\n"_s) << head + u"@@ -1,3 +1,4 @@\n a\n b\n c\n+d"_s;
        // The letter b is the same, but one side lacks the newline. That counts as a change of the
        // line, and the note stands right after the line it is about.
        QTest::newRow("no final newline")
            << std::optional(u"a\nb"_s) << std::optional(u"a\nb\n"_s)
            << head + u"@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b"_s;
        QTest::newRow("two hunks")
            << std::optional(u"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"_s)
            << std::optional(u"x\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ny\n"_s)
            << head + u"@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+y"_s;
        // Here only six equal lines lie between the changes. The two contexts of three meet
        // without a gap, so it stays one hunk.
        QTest::newRow("near changes share a hunk")
            << std::optional(u"1\n2\n3\n4\n5\n6\n7\n8\n"_s) << std::optional(u"x\n2\n3\n4\n5\n6\n7\ny\n"_s)
            << head + u"@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y"_s;
    }
    void unifiedDiff()
    {
        QFETCH(std::optional<QString>, before);
        QFETCH(std::optional<QString>, after);
        QFETCH(QString, diff);
        // The header is expected to show f.txt, so only the last part of this longer path is used.
        EditSnapshot s = snapshotOf(u"/root/dir/f.txt"_s);
        s.contentBefore = before;
        s.contentAfter = after;
        QCOMPARE(s.unifiedDiff(), diff);
    }

    // Many differences still give a diff that turns one text into the other.
    void largeDiffsStayCorrect()
    {
        QString before;
        QString after;
        for (int i = 0; i < 6000; ++i) {
            before += QString::number(i) + u'\n';
            // 7 and 6000 have no common factor, so each number from 0 to 5999 comes exactly once
            // here too, in another order: 0, 7, 14 and so on, with 6 at i = 858. The two texts
            // share all their lines but hardly ever in sequence.
            after += QString::number(i * 7 % 6000) + u'\n';
        }
        const QStringList lines = LineDiff::unified(before, after, u"f"_s).split(u'\n');
        QStringList rebuiltOld;
        QStringList rebuiltNew;
        // Skips the two header lines. What follows is either a hunk header or a line whose first
        // character says which side it belongs to.
        for (const QString& line : lines.mid(2)) {
            if (line.startsWith(u"@@"))
                continue;
            // A context line starts with a space and passes both tests, so it goes into both
            // texts; a "-" line goes only into the old one and a "+" line only into the new.
            if (!line.startsWith(u'+'))
                rebuiltOld.append(line.mid(1));
            if (!line.startsWith(u'-'))
                rebuiltNew.append(line.mid(1));
        }
        // The hunks together cover both texts whole here (no long equal runs).
        QCOMPARE(rebuiltOld.join(u'\n') + u'\n', before);
        // join() puts newlines only between the lines, so the final one is added by hand to match
        // the input.
        QCOMPARE(rebuiltNew.join(u'\n') + u'\n', after);
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the code moc generates for it has to be included
// after the class, as the next line does.
TOVIMBLE_TEST(EditSnapshotStoreTest)
#include "EditSnapshotStoreTest.moc"
