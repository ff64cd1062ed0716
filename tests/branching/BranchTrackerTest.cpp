/*
 * Drives BranchTrackerService through its public calls and checks where a write to a shared path
 * is sent, what record it leaves, and what a new tracker finds in the same state file. A test
 * picks a conversation, redirectWrite returns the path of the branch copy and starts a session if
 * there is none, and recordWrittenContent then adds the new text. Lookups such as file and
 * branchCopyPath answer for the conversation set last, so the order of setCurrentConversation
 * calls matters throughout.
 */
#include "branching/BranchTrackerService.h"

#include "core/UuidText.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// The shared folders' branch tracker: per-conversation sessions, the records
// it keeps of each path, the paths it refuses, and its file across restarts.
class BranchTrackerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString stateFile() const { return m_dir.filePath(u"WorkspaceBranches.json"_s); }

private slots:
    // Qt Test runs this before each test function and each data row, so no session carries over
    // through the shared folder. Removing a file that isn't there just returns false, which is
    // fine on the first run.
    void init() { QFile::remove(stateFile()); }

    void recordsReadBackAndRefuseBadCases()
    {
        const BranchFile file{QUuid::createUuid(), QUuid::createUuid(), u"/mnt/workspace/p/a.txt"_s,
                              u"/root/.branches/X/p/a.txt"_s, BranchFile::Operation::created, std::nullopt,
                              u"after"_s, BranchFile::ReviewStatus::pending,
                              QDateTime::fromMSecsSinceEpoch(1'700'000'000'250, Qt::UTC), std::nullopt};
        const QJsonObject json = file.toJson();
        // Empty optionals are left out of the JSON altogether, not written as null.
        QVERIFY(!json.contains(u"contentBefore"_s) && !json.contains(u"movedToPath"_s));
        // The time stamp ends in 250 ms, so this holds only if the JSON keeps milliseconds. The 1
        // ms shift below shows that equality does look at the time that closely.
        QCOMPARE(BranchFile::fromJson(json), file);
        BranchFile later = file;
        later.timestamp = later.timestamp.addMSecs(1);
        QVERIFY(!(later == file));

        QJsonObject pending = json;
        // "pending" is a review status but not an operation, and reading it as one throws instead
        // of falling back to a default.
        pending.insert(u"operation"_s, u"pending"_s);
        QVERIFY_THROWS_EXCEPTION(std::exception, BranchFile::fromJson(pending));
        QJsonObject timeless = json;
        timeless.remove(u"timestamp"_s);
        QVERIFY_THROWS_EXCEPTION(std::exception, BranchFile::fromJson(timeless));

        // An explicit null conversation is accepted and reads back as no value, and so is a time
        // without a fraction.
        QJsonObject session{{u"id"_s, uuidText(QUuid::createUuid())}, {u"createdAt"_s, u"2026-01-02T03:04:05Z"_s},
                            {u"status"_s, u"active"_s}, {u"conversationID"_s, QJsonValue::Null}};
        QCOMPARE(BranchSession::fromJson(session).conversationID, std::nullopt);
    }

    void writesAndDeletesGoToTheConversationsBranch()
    {
        BranchTrackerService tracker(stateFile());
        const QUuid conversation = QUuid::createUuid();
        tracker.setCurrentConversation(conversation);
        LogCapture log;
        const QString branch = awaitTask(tracker.redirectWrite(u"/mnt/workspace/proj/a.txt"_s, u"old"_s, std::nullopt));
        const BranchSession session = *tracker.activeSession(conversation);
        // The session id takes the place of the shared root: /mnt/workspace/proj/a.txt becomes
        // /root/.branches/<session id>/proj/a.txt.
        QCOMPARE(branch, u"/root/.branches/"_s + uuidText(session.id) + u"/proj/a.txt"_s);
        const QList<LogCapture::Line> lines = log.lines();
        QCOMPARE(std::count_if(lines.cbegin(), lines.cend(),
                               [](const LogCapture::Line& line) { return line.message.startsWith(u"Branch session started: "_s); }),
                 1);
        // Passing the earlier text "old" is what makes this first write a modification; without it
        // the file would count as created, as b.txt does further down.
        QCOMPARE(toString(tracker.file(u"/mnt/workspace/proj/a.txt"_s)->operation), u"modified"_s);

        tracker.recordWrittenContent(u"/mnt/workspace/proj/a.txt"_s, u"new"_s);
        const QUuid firstID = tracker.file(u"/mnt/workspace/proj/a.txt"_s)->id;
        // A second write keeps the first "before" and forgets the old "after".
        awaitTask(tracker.redirectWrite(u"/mnt/workspace/proj/a.txt"_s, u"new"_s, std::nullopt));
        BranchFile record = *tracker.file(u"/mnt/workspace/proj/a.txt"_s);
        QCOMPARE(record.contentBefore, u"old"_s);
        QCOMPARE(record.contentAfter, std::nullopt);
        // Each redirected write gives the record a new id, so an id held from before no longer
        // matches, while the path of the copy stays the same.
        QVERIFY(record.id != firstID);
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/proj/a.txt"_s), branch);

        // A delete hides it; a write after it brings it back.
        tracker.recordDelete(u"/mnt/workspace/proj/a.txt"_s, u"ignored"_s, std::nullopt);
        QVERIFY(tracker.isDeletedOnBranch(u"/mnt/workspace/proj/a.txt"_s));
        // A deleted file has no copy path, just like one never touched, so a reader needs
        // isDeletedOnBranch to tell the two apart.
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/proj/a.txt"_s), std::nullopt);
        awaitTask(tracker.redirectWrite(u"/mnt/workspace/proj/a.txt"_s, std::nullopt, std::nullopt));
        QVERIFY(!tracker.isDeletedOnBranch(u"/mnt/workspace/proj/a.txt"_s));
        record = *tracker.file(u"/mnt/workspace/proj/a.txt"_s);
        // No earlier text is passed this time, yet the result is "modified": the record still
        // holds "old" from the first write, and neither the delete's "ignored" nor this empty
        // value replaces it.
        QCOMPARE(toString(record.operation), u"modified"_s);
        QCOMPARE(record.contentBefore, u"old"_s);

        // A new file is "created"; a quote in a folder name is just a name.
        awaitTask(tracker.redirectWrite(u"/mnt/workspace/it's/b.txt"_s, std::nullopt, std::nullopt));
        QCOMPARE(toString(tracker.file(u"/mnt/workspace/it's/b.txt"_s)->operation), u"created"_s);
        // Two paths and several writes share one session, since sessions belong to conversations
        // and not to files.
        QCOMPARE(tracker.sessions().size(), 1);

        // Another conversation sees none of it and gets its own session.
        tracker.setCurrentConversation(QUuid::createUuid());
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/proj/a.txt"_s), std::nullopt);
        QVERIFY(!tracker.isDeletedOnBranch(u"/mnt/workspace/proj/a.txt"_s));
        const QString other = awaitTask(tracker.redirectWrite(u"/mnt/workspace/proj/a.txt"_s, u"old"_s, std::nullopt));
        QVERIFY(other != branch);
        // Unlike the path lookups, sessions() covers all conversations, so it now counts both.
        QCOMPARE(tracker.sessions().size(), 2);
    }

    void pathsThatLeaveTheSharedFoldersAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        // An empty value in this column marks a path that must be refused.
        QTest::addColumn<QString>("normalised");
        QTest::newRow("plain") << u"/mnt/workspace/p/a"_s << u"/mnt/workspace/p/a"_s;
        QTest::newRow("dots inside") << u"/mnt/workspace/p/./q/../a"_s << u"/mnt/workspace/p/a"_s;
        QTest::newRow("double slash") << u"/mnt//workspace///p/a"_s << u"/mnt/workspace/p/a"_s;
        QTest::newRow("up and out") << u"/mnt/workspace/../.."_s << QString();
        // This resolves to /mnt/etc/passwd, so the check has to come after the dots are resolved;
        // the raw text does start with the shared root.
        QTest::newRow("up to a sibling") << u"/mnt/workspace/../etc/passwd"_s << QString();
        QTest::newRow("the root itself") << u"/mnt/workspace/"_s << QString();
        // The root must be followed by a slash to match, or /mnt/workspace2 would pass as a
        // prefix.
        QTest::newRow("look-alike") << u"/mnt/workspace2/a"_s << QString();
        QTest::newRow("relative") << u"mnt/workspace/a"_s << QString();
    }
    void pathsThatLeaveTheSharedFoldersAreRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, normalised);
        QCOMPARE(BranchTrackerService::workspacePath(path).value_or(QString()), normalised);
        if (!normalised.isEmpty())
            return;
        BranchTrackerService tracker(QString{});
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, awaitTask(tracker.redirectWrite(path, std::nullopt, std::nullopt)));
        // A refused write throws, but a refused delete returns quietly. Neither may start a
        // session.
        tracker.recordDelete(path, std::nullopt, std::nullopt);
        QVERIFY(tracker.sessions().isEmpty());
    }

    // After a restart the agent's writes are where it left them; a
    // discarded fork's are gone and a merged fork's belong to its parent.
    void sessionsSurviveARestartAndForksCloseIntoThem()
    {
        const QUuid parent = QUuid::createUuid();
        const QUuid fork = QUuid::createUuid();
        const QUuid dropped = QUuid::createUuid();
        QString forkCopy;
        {
            // The block ends this tracker's life, so the next one knows only what the state file
            // holds. No save is called for; the records must be on disk by then.
            BranchTrackerService tracker(stateFile());
            tracker.setCurrentConversation(fork);
            forkCopy = awaitTask(tracker.redirectWrite(u"/mnt/workspace/p/a.txt"_s, u"old"_s, std::nullopt));
            tracker.recordWrittenContent(u"/mnt/workspace/p/a.txt"_s, u"fork's"_s);
            tracker.setCurrentConversation(dropped);
            awaitTask(tracker.redirectWrite(u"/mnt/workspace/p/b.txt"_s, std::nullopt, std::nullopt));
        }
        BranchTrackerService tracker(stateFile());
        tracker.setCurrentConversation(fork);
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/p/a.txt"_s), forkCopy);
        QCOMPARE(tracker.file(u"/mnt/workspace/p/a.txt"_s)->contentAfter, u"fork's"_s);

        const QStringList folders = tracker.discardConversation(dropped);
        // The discarded conversation had one session, so one branch folder is handed back to the
        // caller.
        QCOMPARE(folders.size(), 1);
        QVERIFY(folders.first().startsWith(u"/root/.branches/"_s));
        tracker.setCurrentConversation(dropped);
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/p/b.txt"_s), std::nullopt);

        tracker.mergeConversation(fork, parent);
        tracker.setCurrentConversation(parent);
        // Merging changes which conversation owns the record, not where the copy lies: the path
        // still contains the fork's session id.
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/p/a.txt"_s), forkCopy);
        // The first tracker is still alive here, so the merge must already have been written to
        // the file and can't wait for its destructor.
        BranchTrackerService reopened(stateFile());
        reopened.setCurrentConversation(parent);
        QCOMPARE(reopened.branchCopyPath(u"/mnt/workspace/p/a.txt"_s), forkCopy);
        reopened.setCurrentConversation(fork);
        // The record moved to the parent and was not duplicated, so the fork finds nothing.
        QCOMPARE(reopened.branchCopyPath(u"/mnt/workspace/p/a.txt"_s), std::nullopt);
    }

    // A hand-edited file whose record points outside the branch folder is
    // not trusted.
    void aTamperedRecordIsSkipped()
    {
        {
            BranchTrackerService tracker(stateFile());
            // Having no current conversation is allowed, and a write is still redirected.
            tracker.setCurrentConversation(std::nullopt);
            awaitTask(tracker.redirectWrite(u"/mnt/workspace/p/a.txt"_s, std::nullopt, std::nullopt));
        }
        QFile file(stateFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // The closing quote ties the match to the end of a JSON string. The branch path then
        // climbs two levels from its session folder and resolves to /root/etc/passwd.
        text.replace("/p/a.txt\"", "/../../etc/passwd\"");
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        // Closing flushes the changed text to disk before the next tracker reads it.
        file.close();
        BranchTrackerService tracker(stateFile());
        // The altered record is dropped without the constructor failing, and the lookup finds no
        // copy.
        QCOMPARE(tracker.branchCopyPath(u"/mnt/workspace/p/a.txt"_s), std::nullopt);
    }
};

TOVIMBLE_TEST(BranchTrackerTest)
#include "BranchTrackerTest.moc"
