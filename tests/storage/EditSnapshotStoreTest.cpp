#include "agent/WorkspacePlanFileManager.h"
#include "storage/PrivacyRegistry.h"
#include "core/UuidText.h"
#include "storage/AgentDatabase.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqlitePool.h"
#include "workspace/AgentEditSnapshotStore.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/LineDiff.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using namespace Qt::StringLiterals;

namespace {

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

QStringList paths(const QList<EditSnapshot>& rows)
{
    QStringList out;
    for (const EditSnapshot& row : rows)
        out.append(row.filePath);
    return out;
}

} // namespace

class EditSnapshotStoreTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::shared_ptr<AgentDatabase> freshDatabase()
    {
        return std::make_shared<AgentDatabase>(
            QDir(m_dir.path()).filePath(uuidText(QUuid::createUuid()) + u".db"_s));
    }

private slots:
    // A turn's plan snapshot lands in the edit history in order; private
    // conversations leave none.
    void planSnapshotsAreFiledInOrder()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        QCOMPARE(store.nextSequenceNum(), 1);

        WorkspacePlanFileManager plan;
        awaitTask(plan.writePlan(u"Ship"_s, {u"Build"_s}));
        const QUuid normal = QUuid::createUuid();
        const QUuid ephemeral = QUuid::createUuid();
        privacy.setMode(ephemeral, ConversationPrivacy::ephemeral);
        plan.recordPlanSnapshot(store, uuidText(normal), std::nullopt);
        plan.recordPlanSnapshot(store, uuidText(ephemeral), std::nullopt);
        QVERIFY(awaitTask(plan.updateSubtask(1, PlanFileManager::SubtaskStatus::completed)));
        plan.recordPlanSnapshot(store, uuidText(normal), u"try-2"_s);

        const QList<EditSnapshot> rows = store.snapshots(QString::fromLatin1(PlanFileManager::kPlanPath));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0).sequenceNum, 1);
        QCOMPARE(rows.at(1).sequenceNum, 2);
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
        auto writer = [&store] {
            for (int i = 0; i < 50; ++i)
                QVERIFY(store.record(snapshotOf(u"/root/a.txt"_s)));
        };
        std::thread first(writer);
        std::thread second(writer);
        first.join();
        second.join();
        const QList<EditSnapshot> rows = store.snapshots(std::nullopt, 500);
        QCOMPARE(rows.size(), 100);
        for (int i = 0; i < rows.size(); ++i)
            QCOMPARE(rows.at(i).sequenceNum, qint64(100 - i));
    }

    void listsFiltersAndBranches()
    {
        PrivacyRegistry privacy;
        AgentEditSnapshotStore store(freshDatabase(), privacy);
        store.record(snapshotOf(u"/root/a_b.txt"_s));
        store.record(snapshotOf(u"/root/axb.txt"_s));
        store.record(snapshotOf(u"/root/100%.txt"_s, u"ide_edit"_s));
        store.record(snapshotOf(u"/root/fork.txt"_s, u"files_write"_s, u"F1"_s));
        store.record(snapshotOf(u"/root/fork2.txt"_s, u"files_write"_s, u"F1"_s));
        store.record(snapshotOf(u"/root/other.txt"_s, u"files_write"_s, u"F2"_s));

        // The person's text is matched as written: "_" and "%" are no
        // wildcards; ASCII letters in any case.
        QCOMPARE(paths(store.search(u"a_b"_s, 10)), QStringList{u"/root/a_b.txt"_s});
        QCOMPARE(paths(store.search(u"%"_s, 10)), QStringList{u"/root/100%.txt"_s});
        QCOMPARE(paths(store.search(u"IDE_"_s, 10)), QStringList{u"/root/100%.txt"_s});
        QCOMPARE(store.search(u"\\"_s, 10).size(), 0);
        QCOMPARE(paths(store.history(u"/root/axb.txt"_s, 10)), QStringList{u"/root/axb.txt"_s});
        QCOMPARE(store.history(u"/root/axb.txt/"_s, 10).size(), 0);
        QCOMPARE(store.snapshots(std::nullopt, 2).size(), 2);
        QCOMPARE(store.snapshots(QDateTime::currentDateTimeUtc().addSecs(60), 10).size(), 0);
        const EditSnapshot first = store.snapshots(std::nullopt, 10).last();
        QCOMPARE(store.snapshot(first.id)->filePath, u"/root/a_b.txt"_s);
        QVERIFY(!store.snapshot(u"nope"_s));

        QCOMPARE(store.branchSnapshots(u"none"_s).size(), 0);
        QCOMPARE(paths(store.branchSnapshots(u"F1"_s)), (QStringList{u"/root/fork2.txt"_s, u"/root/fork.txt"_s}));
        // A rollback that left a file alone keeps that file's history.
        QVERIFY(store.discardBranch(u"F1"_s, {u"/root/fork.txt"_s}));
        QCOMPARE(paths(store.branchSnapshots(u"F1"_s)), QStringList{u"/root/fork.txt"_s});
        QVERIFY(store.discardBranch(u"F1"_s, {}));
        QCOMPARE(store.branchSnapshots(u"F1"_s).size(), 0);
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
        big.contentBefore = QString(EditSnapshot::kInlineContentLimit + 1, u'é');
        big.contentAfter = QString(EditSnapshot::kInlineContentLimit, u'x');
        store.record(big);
        EditSnapshot stored = *store.snapshot(big.id);
        QCOMPARE(stored.contentBefore, big.contentBefore);
        QCOMPARE(stored.contentAfter, big.contentAfter);
        QVERIFY(!stored.contentTooLarge);

        EditSnapshot huge = snapshotOf(u"/root/huge.txt"_s);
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
        capture.followConversation(fork, parent, false);
        QCOMPARE(capture.captureEdit(edit), 1);
        capture.followConversation(parent, std::nullopt, false);
        edit.branch = u"explicit"_s;
        QCOMPARE(capture.captureEdit(edit), 2);
        edit.branch.reset();
        QCOMPARE(capture.captureEdit(edit), 3);

        const QUuid incognito = QUuid::createUuid();
        capture.followConversation(incognito, std::nullopt, true);
        QCOMPARE(capture.captureEdit(edit), std::nullopt);
        // Registered as private but opened without the flag: still skipped.
        privacy.setMode(incognito, ConversationPrivacy::incognito);
        capture.followConversation(incognito, std::nullopt, false);
        QCOMPARE(capture.captureEdit(edit), std::nullopt);

        const QList<EditSnapshot> rows = store->snapshots(u"/root/a.txt"_s);
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows.at(0).branch, uuidText(fork));
        QCOMPARE(rows.at(0).conversationID, uuidText(fork));
        QCOMPARE(rows.at(1).branch, u"explicit"_s);
        QCOMPARE(rows.at(2).branch, std::optional<QString>());
        QCOMPARE(rows.at(2).metadata, uR"({"kind":"x/y"})"_s);
    }

    void unifiedDiff_data()
    {
        QTest::addColumn<std::optional<QString>>("before");
        QTest::addColumn<std::optional<QString>>("after");
        QTest::addColumn<QString>("diff");
        const QString head = u"--- a/f.txt\n+++ b/f.txt\n"_s;
        QTest::newRow("same") << std::optional(u"a\nb\n"_s) << std::optional(u"a\nb\n"_s) << u"(no changes)"_s;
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
        QTest::newRow("emptied")
            << std::optional(u"l1\n"_s) << std::optional(u""_s) << head + u"@@ -1,1 +0,0 @@\n-l1"_s;
        QTest::newRow("appended")
            << std::optional(u"a\nb\nc\n"_s) << std::optional(u"a\nb\nc\nd\n"_s) << head + u"@@ -1,3 +1,4 @@\n a\n b\n c\n+d"_s;
        QTest::newRow("no final newline")
            << std::optional(u"a\nb"_s) << std::optional(u"a\nb\n"_s)
            << head + u"@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b"_s;
        QTest::newRow("two hunks")
            << std::optional(u"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"_s)
            << std::optional(u"x\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\ny\n"_s)
            << head + u"@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -9,4 +9,4 @@\n 9\n 10\n 11\n-12\n+y"_s;
        QTest::newRow("near changes share a hunk")
            << std::optional(u"1\n2\n3\n4\n5\n6\n7\n8\n"_s) << std::optional(u"x\n2\n3\n4\n5\n6\n7\ny\n"_s)
            << head + u"@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+y"_s;
    }
    void unifiedDiff()
    {
        QFETCH(std::optional<QString>, before);
        QFETCH(std::optional<QString>, after);
        QFETCH(QString, diff);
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
            after += QString::number(i * 7 % 6000) + u'\n';
        }
        const QStringList lines = LineDiff::unified(before, after, u"f"_s).split(u'\n');
        QStringList rebuiltOld;
        QStringList rebuiltNew;
        for (const QString& line : lines.mid(2)) {
            if (line.startsWith(u"@@"))
                continue;
            if (!line.startsWith(u'+'))
                rebuiltOld.append(line.mid(1));
            if (!line.startsWith(u'-'))
                rebuiltNew.append(line.mid(1));
        }
        // The hunks together cover both texts whole here (no long equal runs).
        QCOMPARE(rebuiltOld.join(u'\n') + u'\n', before);
        QCOMPARE(rebuiltNew.join(u'\n') + u'\n', after);
    }
};

TOVIMBLE_TEST(EditSnapshotStoreTest)
#include "EditSnapshotStoreTest.moc"
