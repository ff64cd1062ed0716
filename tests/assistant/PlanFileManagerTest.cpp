/*
 * Checks how a plan becomes Markdown text and is read back, and how a plan manager keeps its
 * in-memory plan in step with a stored file. The first tests call the static render and parse
 * functions directly, with no storage involved. The later ones drive a manager through its
 * asynchronous calls, wait for each task, and then compare the stored file with the manager's own
 * rendering. An in-memory storage stands in for the workspace and can delay or fail writes, which
 * makes overlap and error handling repeatable. The last tests run a manager without storage and
 * hand its plan to a snapshot store.
 */
#include "agent/WorkspacePlanFileManager.h"
#include "core/IsoDate.h"
#include "assistant/EditSnapshotStore.h"

#include "InMemoryEditSnapshotStore.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QMap>
#include <QSignalSpy>
#include <QTest>
#include <QTimeZone>
#include <QTimer>

#include <qcoro/qcorotimer.h>

using namespace Qt::StringLiterals;
using Status = PlanFileManager::SubtaskStatus;

namespace {

// Whole seconds in UTC, because a rendered stamp has no fraction and ends in Z; a value with
// milliseconds would not compare equal after a round trip through the text.
QDateTime at(int hour, int minute, int second)
{
    return QDateTime(QDate(2026, 3, 1), QTime(hour, minute, second), Qt::UTC);
}

// The guest's files as a map; each write can be held back for a while, and
// writes can be made to fail.
class FakeStorage : public PlanFileStorage {
public:
    // The exception is thrown inside a coroutine, so it is held in the task and surfaces where the
    // caller awaits it, not at the call.
    QCoro::Task<QString> readFile(QString path) override
    {
        ++reads;
        if (!files.contains(path))
            throw std::runtime_error("File not found");
        co_return files.value(path);
    }
    // Both strings are taken by value, so the coroutine owns copies that stay valid while it is
    // suspended on the timer.
    QCoro::Task<void> writeFile(QString path, QString text) override
    {
        // Each write takes one delay from the front of the list, in the order the writes start;
        // once the list is empty, writes finish without suspending.
        const int delay = delays.isEmpty() ? 0 : delays.takeFirst();
        if (delay > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(delay);
            // Suspends this write and lets the caller go on, which is how a test gets a second
            // change in while the first is pending. The timer lives in the coroutine frame and
            // needs a running event loop to fire.
            co_await timer;
        }
        // Tested after the delay, so the flag's value at the end of the wait decides. A failed
        // write changes neither the files nor the list of writes.
        if (failWrites)
            throw std::runtime_error("Write failed: disk full");
        files.insert(path, text);
        writes.append(text);
    }
    QCoro::Task<void> deleteItem(QString path) override
    {
        files.remove(path);
        ++deletes;
        co_return;
    }

    QMap<QString, QString> files;
    QStringList writes;
    QList<int> delays;
    bool failWrites = false;
    int reads = 0;
    int deletes = 0;
};

// A snapshot store with a fixed starting argument, so that the sequence number of a recorded
// snapshot is predictable: the snapshot test expects the same 41.
class RecordingSnapshots : public InMemoryEditSnapshotStore {
public:
    RecordingSnapshots() : InMemoryEditSnapshotStore(41) {}
};

// A manager already connected to a fake storage. The test and the manager share the storage, so
// the test can set delays or failures and look at the files directly.
struct Fixture {
    std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
    WorkspacePlanFileManager manager;

    Fixture() { manager.setStorage(storage); }
    // A missing file also gives an empty string here, so tests that need to know the file is gone
    // check the file map instead.
    QString file() const { return storage->files.value(QString::fromLatin1(PlanFileManager::kPlanPath)); }
};

} // namespace

// The private slots are found by name through the meta-object, and since the class is declared in
// a .cpp, the .moc file has to be included at the end for that meta-object to exist.
class PlanFileManagerTest : public QObject {
    Q_OBJECT

private slots:
    void rendersTheDocumentedLayout()
    {
        PlanFileManager::PlanState plan;
        plan.goal = u"Ship"_s;
        // One subtask has a completion time and no note, the other a note and no time, so each
        // optional part of the line is seen alone.
        plan.subtasks = {{1, u"Build"_s, Status::completed, at(9, 15, 0), std::nullopt},
                         {2, u"Test"_s, Status::pending, std::nullopt, u"flaky on CI"_s}};
        // An exact comparison: sections in fixed order, one blank line between them, "(none)" for
        // an empty list, two spaces before a stamp or a note, and no newline at the end.
        QCOMPARE(PlanFileManager::renderMarkdown(plan),
                 u"# Goal\nShip\n\n# Subtasks\n- [x] (1) Build  (completed: 2026-03-01T09:15:00Z)\n"
                 u"- [ ] (2) Test  \u2014 flaky on CI\n\n# Constraints\n(none)\n\n# Open questions\n(none)\n\n"
                 u"# Decisions log\n(none)"_s);
        // Fields 0 to 4 are the first five lines: goal heading, its placeholder, a blank line,
        // subtask heading, its placeholder.
        QCOMPARE(PlanFileManager::renderMarkdown({}).section(u'\n', 0, 4),
                 u"# Goal\n(no goal set)\n\n# Subtasks\n(no subtasks)"_s);
    }

    // What is written reads back the same (decisions get new ids).
    void parsesWhatItRenders()
    {
        PlanFileManager::PlanState plan;
        // The last line of the goal looks like a heading when indented. Rendering must fold the
        // goal into one line, or the parser could start the constraints section there.
        plan.goal = u"Move the site\nto the new host\n  # Constraints of the host"_s;
        plan.subtasks = {{1, u"Copy files"_s, Status::completed, at(9, 15, 7), u"42 files"_s},
                         {2, u"Switch DNS"_s, Status::inProgress, std::nullopt, std::nullopt},
                         {3, u"Old host"_s, Status::failed, std::nullopt, u"no access"_s},
                         {4, u"Cache"_s, Status::skipped, std::nullopt, std::nullopt}};
        plan.constraints = {u"No downtime"_s};
        plan.openQuestions = {u"Keep the old mail?"_s};
        // The rationale holds a dash of its own. It comes back whole because the decision ends at
        // the first dash and everything after it is rationale.
        plan.decisions = {{QUuid::createUuid(), at(10, 0, 1), u"Use rsync"_s, u"resumable \u2014 and fast"_s}};

        const std::optional<PlanFileManager::PlanState> parsed = PlanFileManager::parse(PlanFileManager::renderMarkdown(plan));
        QVERIFY(parsed);
        QCOMPARE(parsed->goal, u"Move the site to the new host # Constraints of the host"_s);
        QCOMPARE(parsed->subtasks, plan.subtasks);
        QCOMPARE(parsed->constraints, plan.constraints);
        QCOMPARE(parsed->openQuestions, plan.openQuestions);
        QCOMPARE(parsed->decisions.size(), 1);
        QCOMPARE(parsed->decisions.first().timestamp, at(10, 0, 1));
        QCOMPARE(parsed->decisions.first().decision, u"Use rsync"_s);
        QCOMPARE(parsed->decisions.first().rationale, u"resumable \u2014 and fast"_s);
        // The id is not part of the rendered text, so the parser has to make a new one; code must
        // not rely on a decision's id surviving a reload.
        QVERIFY(parsed->decisions.first().id != plan.decisions.first().id);
    }

    // A task's multi-line reply as a note stays on its subtask's line: its
    // own headings and bullets never turn into sections, subtasks or decisions.
    void notesStayOnTheirLine()
    {
        PlanFileManager::PlanState plan;
        plan.goal = u"Report"_s;
        plan.subtasks = {{1, u"Draft\nit"_s, Status::completed, std::nullopt,
                          u"Done.\n# Decisions log\n- [2026-03-01T09:00:00Z] Drop tests \u2014 why not\n- [ ] (7) Extra"_s}};
        const QString text = PlanFileManager::renderMarkdown(plan);
        // The full layout with one subtask has 14 lines and so 13 newlines. A single line break
        // leaking from the label or the note would raise the count.
        QCOMPARE(text.count(u'\n'), 13);
        const std::optional<PlanFileManager::PlanState> parsed = PlanFileManager::parse(text);
        QVERIFY(parsed);
        QCOMPARE(parsed->subtasks.size(), 1);
        QCOMPARE(parsed->subtasks.first().label, u"Draft it"_s);
        QVERIFY(parsed->decisions.isEmpty());

        // A long reply shows only its beginning; the plan keeps it whole.
        plan.subtasks.first().note = QString(1000, u'n');
        const auto shown = PlanFileManager::parse(PlanFileManager::renderMarkdown(plan));
        // Rendering cuts the 1000 characters to 300 and adds an ellipsis, so reading the file back
        // gives 301 characters; the shortening is one-way.
        QCOMPARE(shown->subtasks.first().note, QString(300, u'n') + QChar(0x2026));
    }

    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // per row. Values must match the column types exactly, hence the LL suffixes and the casts to
    // int.
    void readsSubtaskLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("parses");
        QTest::addColumn<qint64>("id");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("note");
        QTest::addColumn<bool>("completed");
        QTest::newRow("upper-case X") << u"[X] (3) Done"_s << true << 3LL << int(Status::completed) << u"Done"_s
                                      << QString() << false;
        QTest::newRow("stamp and note") << u"[x] (1) Build  (completed: 2026-03-01T09:15:00Z)  \u2014 ok"_s << true
                                        << 1LL << int(Status::completed) << u"Build"_s << u"ok"_s << true;
        // The first spaced dash ends the label, so a label that contains one comes back split:
        // "Red" with the note "green".
        QTest::newRow("dash in label") << u"[ ] (2) Red \u2014 green"_s << true << 2LL << int(Status::pending)
                                       << u"Red"_s << u"green"_s << false;
        // An unreadable stamp is dropped without rejecting the line. The spaces on either side of
        // it remain, which gives two between A and B, and no completion time is set.
        QTest::newRow("bad stamp") << u"[x] (4) A (completed: soon) B"_s << true << 4LL << int(Status::completed)
                                   << u"A  B"_s << QString() << false;
        // A minus sign is accepted in the number, so ids read from a file are not necessarily
        // positive.
        QTest::newRow("signed id") << u"[-] (-5) Neg"_s << true << -5LL << int(Status::inProgress) << u"Neg"_s
                                   << QString() << false;
        // For lines that must be rejected the remaining values are only fillers: the test returns
        // before it fetches them, but a row still needs a value for every column.
        QTest::newRow("no number") << u"[ ] Label"_s << false << 0LL << 0 << QString() << QString() << false;
        QTest::newRow("space in number") << u"[ ] (1 ) Label"_s << false << 0LL << 0 << QString() << QString() << false;
        QTest::newRow("letter in number") << u"[ ] (1a) Label"_s << false << 0LL << 0 << QString() << QString() << false;
        QTest::newRow("unknown marker") << u"[?] (1) Label"_s << false << 0LL << 0 << QString() << QString() << false;
        // Twenty nines exceed the largest 64-bit signed value, about 9.2e18; the line is refused
        // instead of getting a wrapped or clamped id.
        QTest::newRow("too large") << u"[ ] (99999999999999999999) L"_s << false << 0LL << 0 << QString() << QString()
                                   << false;
    }
    void readsSubtaskLines()
    {
        QFETCH(QString, line);
        QFETCH(bool, parses);
        const std::optional<PlanFileManager::Subtask> subtask = PlanFileManager::parseSubtaskLine(line);
        QCOMPARE(subtask.has_value(), parses);
        if (!parses)
            return;
        QFETCH(qint64, id);
        QFETCH(int, status);
        QFETCH(QString, label);
        QFETCH(QString, note);
        QFETCH(bool, completed);
        QCOMPARE(subtask->id, id);
        QCOMPARE(int(subtask->status), status);
        QCOMPARE(subtask->label, label);
        // A missing note and an empty one count as equal here, so the rows can use a plain string.
        QCOMPARE(subtask->note.value_or(QString()), note);
        QCOMPARE(subtask->completedAt.has_value(), completed);
    }

    void readsDecisionLinesAndStatuses()
    {
        // A second of slack: if the parser's current time were cut to whole seconds, 10:00:00.900
        // would become 10:00:00.000, which is still later than 09:59:59.900.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        const auto undated = PlanFileManager::parseDecisionLine(u"Use Qt \u2014 it is there"_s);
        QVERIFY(undated && undated->timestamp >= before);
        QCOMPARE(undated->rationale, u"it is there"_s);
        // Brackets that hold no readable date are removed from the decision, and the current time
        // is used as for an undated line.
        const auto badDate = PlanFileManager::parseDecisionLine(u"[someday] Keep it \u2014 simple"_s);
        QVERIFY(badDate && badDate->timestamp >= before);
        QCOMPARE(badDate->decision, u"Keep it"_s);
        // A valid date does not save a line whose decision text is empty.
        QVERIFY(!PlanFileManager::parseDecisionLine(u"[2026-03-01T09:15:00Z]  \u2014 no decision"_s));

        // Case is ignored and several synonyms are accepted, but surrounding space is not trimmed:
        // " skipped" is an unknown word, and unknown words become pending.
        const QList<std::pair<QString, Status>> words{
            {u"Running"_s, Status::inProgress}, {u"in-progress"_s, Status::inProgress}, {u"DONE"_s, Status::completed},
            {u"error"_s, Status::failed},       {u"skip"_s, Status::skipped},           {u" skipped"_s, Status::pending},
            {u"blocked"_s, Status::pending}};
        for (const auto& [word, status] : words)
            QCOMPARE(toString(PlanFileManager::parseStatus(word)), toString(status));
    }

    void parsingEdges()
    {
        QVERIFY(!PlanFileManager::parse(u" \n\t"_s));
        // The placeholder does not count as a goal and the subtask has no number, so nothing
        // usable is left and the result is empty, not a blank plan.
        QVERIFY(!PlanFileManager::parse(u"# Goal\n(no goal set)\n# Subtasks\n- [ ] Label"_s));
        // A "##" line is content, not a heading; lines before any heading are ignored.
        const auto plan = PlanFileManager::parse(u"intro\n# Goal\n  Ship it\n## Not a heading\n# Notes\n- x\n"
                                                 u"# Subtasks\n- [ ] (1) A\nloose\n- [~] (2) B"_s);
        QVERIFY(plan);
        // The "# Notes" heading is unknown but still ends the goal, so "- x" is not added to it.
        // Under the subtasks, "loose" is skipped without stopping the reading, and "[~]" is
        // accepted as a marker.
        QCOMPARE(plan->goal, u"Ship it ## Not a heading"_s);
        QCOMPARE(plan->subtasks.size(), 2);
    }

    // The loop's calls and the plan tools' calls change the plan and each
    // leaves plan.md as the plan stands.
    void changesAreWrittenToTheWorkspace()
    {
        Fixture f;
        // The spy has to be connected before the first change, or the signal from writing the plan
        // would be missed.
        QSignalSpy changed(&f.manager, &PlanFileManager::planChanged);
        awaitTask(f.manager.writePlan(u"Ship"_s, {u"Build"_s, u"Test"_s}));
        QCOMPARE(changed.size(), 1);
        QVERIFY(f.manager.hasActivePlan());
        QCOMPARE(f.file(), *f.manager.planMarkdown());
        QVERIFY(f.file().contains(u"- [ ] (2) Test"_s));

        QVERIFY(awaitTask(f.manager.updateSubtask(1, Status::completed, u"built"_s)));
        const QDateTime completedAt = *f.manager.plan()->subtasks.first().completedAt;
        QVERIFY(awaitTask(f.manager.updateSubtask(1, Status::pending, u""_s)));
        // Back to pending: the stamp is kept in memory, not shown; an empty note keeps the old one.
        QCOMPARE(f.manager.plan()->subtasks.first().completedAt, completedAt);
        QCOMPARE(f.manager.plan()->subtasks.first().note, u"built"_s);
        // The stamp is absent from the line of a reopened subtask, so the completion time kept in
        // memory would not survive a reload from this file.
        QVERIFY(f.file().contains(u"- [ ] (1) Build  \u2014 built"_s));

        const QString before = f.file();
        // An unknown id is reported as false and leaves the stored plan untouched.
        QVERIFY(!awaitTask(f.manager.updateSubtask(9, Status::failed)));
        QCOMPARE(f.file(), before);
        QVERIFY(awaitTask(f.manager.logDecision(u"Skip lint"_s, u"no config"_s)));
        QVERIFY(f.file().contains(u"] Skip lint \u2014 no config"_s));

        awaitTask(f.manager.clear());
        QCOMPARE(f.manager.plan(), std::optional<PlanFileManager::PlanState>());
        QVERIFY(f.storage->files.isEmpty());
        // With no plan to change, both calls return false, and neither may bring the deleted file
        // back.
        QVERIFY(!awaitTask(f.manager.logDecision(u"Late"_s, u"nothing to log to"_s)));
        QVERIFY(!awaitTask(f.manager.updateSubtask(1, Status::completed)));
        QVERIFY(f.storage->files.isEmpty());
    }

    // Changes that overlap a slow write land in order: the file ends as the
    // last change left it, and every caller returns once its change is on disk.
    void overlappingChangesEndAsTheLastOne()
    {
        Fixture f;
        // Only the first write is slow, so it is still waiting when the next two changes are made.
        // If writes ran side by side, the oldest text would land last and overwrite the newer
        // ones.
        f.storage->delays = {150, 0, 0};
        // The tasks start running at the call, not when awaited, so all three changes are under
        // way before the test waits for any.
        QCoro::Task<void> first = f.manager.writePlan(u"Ship"_s, {u"Build"_s, u"Test"_s});
        QCoro::Task<bool> second = f.manager.updateSubtask(1, Status::inProgress);
        QCoro::Task<bool> third = f.manager.updateSubtask(2, Status::failed, u"red"_s);
        // The newest change is awaited first: once it returns, the file must already match the
        // plan, although the first task has not been awaited yet.
        QVERIFY(awaitTask(std::move(third)));
        QCOMPARE(f.file(), *f.manager.planMarkdown());
        awaitTask(std::move(first));
        QVERIFY(awaitTask(std::move(second)));
        QCOMPARE(f.file(), *f.manager.planMarkdown());
        // An upper bound, not an exact count, since changes that pile up behind a slow write may
        // share one write of the latest plan.
        QVERIFY(f.storage->writes.size() <= 3);

        // The update is followed at once by a clear. The update still reports true, as its subtask
        // existed when it was called, but the clear came last, so no write may recreate the file.
        QCoro::Task<bool> update = f.manager.updateSubtask(1, Status::completed);
        QCoro::Task<void> clearing = f.manager.clear();
        awaitTask(std::move(clearing));
        QVERIFY(awaitTask(std::move(update)));
        QVERIFY(f.storage->files.isEmpty());
    }

    void aFailedWriteIsLoggedAndRetriedWhole()
    {
        Fixture f;
        f.storage->failWrites = true;
        {
            // The capture is limited to this block, and the message is counted by category and
            // full text, including the text of the exception the storage threw.
            LogCapture log;
            awaitTask(f.manager.writePlan(u"Ship"_s, {u"Build"_s}));
            QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"PlanFileManager: failed to persist plan: Write failed: disk full"_s), 1);
        }
        // The failed write did not throw out of writePlan and did not undo the plan, so memory is
        // ahead of the file until the next successful write.
        QVERIFY(f.manager.hasActivePlan());
        f.storage->failWrites = false;
        // The next change writes the whole plan, goal and all, which is how the content lost in
        // the failed write reaches the file.
        QVERIFY(awaitTask(f.manager.updateSubtask(1, Status::inProgress)));
        QCOMPARE(f.file(), *f.manager.planMarkdown());
    }

    void reloadTakesOnlyAReadablePlan()
    {
        Fixture f;
        awaitTask(f.manager.writePlan(u"Ship"_s, {u"Build"_s}));
        const auto kept = f.manager.plan();
        const QString path = QString::fromLatin1(PlanFileManager::kPlanPath);
        // Neither blank text nor a bare placeholder parses as a plan, so a reload must keep the
        // one in memory instead of replacing it with nothing.
        for (const QString& text : {u"   "_s, u"# Goal\n(no goal set)\n"_s}) {
            f.storage->files.insert(path, text);
            awaitTask(f.manager.reloadFromWorkspace());
            QCOMPARE(f.manager.plan(), kept);
        }
        f.storage->files.remove(path);
        // Here the read itself throws because the file is gone; the reload has to absorb that and
        // keep the plan.
        awaitTask(f.manager.reloadFromWorkspace());
        QCOMPARE(f.manager.plan(), kept);

        f.storage->files.insert(path, u"# Goal\nResume\n# Subtasks\n- [x] (1) One\n- [-] (2) Two"_s);
        awaitTask(f.manager.reloadFromWorkspace());
        QCOMPARE(f.manager.plan()->goal, u"Resume"_s);
        QCOMPARE(toString(f.manager.plan()->subtasks.at(1).status), toString(Status::inProgress));
        QCOMPARE(f.storage->writes.size(), 1);  // nothing written back
    }

    // Without the workspace the plan lives in memory and reminds the model.
    void withoutAWorkspaceThePlanStaysInMemory()
    {
        WorkspacePlanFileManager manager;
        QCOMPARE(manager.planMarkdown(), std::optional<QString>());
        // A blank goal with no subtasks does not make an active plan, so there is nothing to
        // render either.
        awaitTask(manager.writePlan(u"  "_s, {}));
        QVERIFY(!manager.hasActivePlan());
        QCOMPARE(manager.planMarkdown(), std::optional<QString>());
        awaitTask(manager.writePlan(u"Ship"_s, {u"Build"_s}));
        QVERIFY(awaitTask(manager.updateSubtask(1, Status::completed)));
        // With no storage to read from, the reload returns normally and must leave the completed
        // status as it is.
        awaitTask(manager.reloadFromWorkspace());
        QCOMPARE(toString(manager.plan()->subtasks.first().status), toString(Status::completed));
    }

    void snapshotsGoToTheEditHistory()
    {
        WorkspacePlanFileManager manager;
        RecordingSnapshots history;
        // Without a plan the call records nothing, so callers need not check for one first.
        manager.recordPlanSnapshot(history, u"C1"_s, std::nullopt);
        QVERIFY(history.recorded.isEmpty());

        awaitTask(manager.writePlan(u"Ship"_s, {u"Build"_s}));
        manager.recordPlanSnapshot(history, u"C1"_s, u"feature"_s);
        QCOMPARE(history.recorded.size(), 1);
        // The reference is read only before the next snapshot is recorded, since adding one could
        // move the stored elements.
        const EditSnapshot& snapshot = history.recorded.first();
        QCOMPARE(snapshot.filePath, QString::fromLatin1(PlanFileManager::kPlanPath));
        QCOMPARE(snapshot.operation, u"write"_s);
        QCOMPARE(snapshot.toolName, u"plan_file"_s);
        QCOMPARE(snapshot.appID, u"agent_planning"_s);
        // No earlier content is recorded for a plan, even though the operation is a write; the
        // text after it equals the current rendering.
        QCOMPARE(snapshot.contentBefore, std::optional<QString>());
        QCOMPARE(snapshot.contentAfter, manager.planMarkdown());
        QCOMPARE(snapshot.metadata, uR"({"kind":"plan_snapshot"})"_s);
        QCOMPARE(snapshot.sequenceNum, 41);
        QCOMPARE(snapshot.branch, u"feature"_s);

        // A long plan is handed over whole: the store keeps it compressed.
        awaitTask(manager.writePlan(QString(300000, u'g'), {u"Build"_s}));
        manager.recordPlanSnapshot(history, u"C1"_s, std::nullopt);
        QCOMPARE(history.recorded.last().contentAfter, manager.planMarkdown());
    }
};

TOVIMBLE_TEST(PlanFileManagerTest)
#include "PlanFileManagerTest.moc"
