/*
 * Feeds scripted conversations to WorkflowTracker and checks the steps taken from a turn, the
 * summary built from those steps, and the patterns that end up in a store. The first two tests
 * call static functions on conversations in memory. The others build a fresh WorkflowFolder, give
 * its store to a tracker, with or without a vector index, and push turns through finishTurn, which
 * waits for the tracker's signal before the results are read. Where messages are counted, the
 * LogCapture is set up before the turns run.
 */
#include "automation/WorkflowTracker.h"
#include "storage/SqliteDatabase.h"

#include "LogCapture.h"
#include "TestRegistry.h"
#include "LearnedWorkflowTestSupport.h"

#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

using Calls = QList<QList<std::pair<QString, QStringList>>>;

const QString kTrackerLogCategory = u"com.tovimble.app.assistant"_s;

// Records the turn through the delegate notice, as the assistant service
// gives it, and waits for the recording to end.
void finishTurn(WorkflowTracker& tracker, const QString& userText, const Calls& calls)
{
    // The spy has to be connected before the notice is given, or a signal sent during the call
    // would be missed. A new spy for each turn starts at zero, so the expected count is 1 on a
    // third turn too.
    QSignalSpy recorded(&tracker, &WorkflowTracker::turnRecorded);
    tracker.assistantServiceDidCompleteResponse(nullptr, turnWithCalls(userText, calls), userText);
    // The signal is expected for turns that store nothing as well, such as those with one call or
    // none.
    QTRY_COMPARE(recorded.size(), 1);
}

} // namespace

// Finished turns' tool calls become learned workflows: what a step is,
// which turns count, and what is stored, indexed and logged.
class WorkflowTrackerTest : public QObject {
    Q_OBJECT

private slots:
    void stepsAreTheCallsAfterTheLastMessageOfThePerson()
    {
        Conversation conversation = turnWithCalls(u"earlier"_s, {{{u"old_tool"_s, {}}}});
        // The arguments are given as timeout, command but expected as "command, timeout", so the
        // signature doesn't depend on the order they arrive in. A call without arguments gets no
        // parentheses. The step index runs on across messages: 0 and 1 come from the first, 2 from
        // the second.
        const Conversation turn = turnWithCalls(u"now"_s, {{{u"linux_exec"_s, {u"timeout"_s, u"command"_s}},
                                                            {u"web_search"_s, {}}},
                                                           {{u"files_read"_s, {u"path"_s}}}});
        // Appending to the same conversation puts a newer user message after old_tool, which is
        // why that call is missing from the expected steps.
        for (const AssistantMessage& message : turn.messages)
            conversation.appendMessage(message);
        QCOMPARE(WorkflowTracker::extractToolSteps(conversation),
                 (QList<WorkflowToolStep>{{u"linux_exec"_s, u"linux_exec(command, timeout)"_s, 0},
                                          {u"web_search"_s, u"web_search"_s, 1},
                                          {u"files_read"_s, u"files_read(path)"_s, 2}}));
        // With no user message there is no point to start from, so the result is empty.
        Conversation noPerson;
        noPerson.appendMessage(AssistantMessage::make(MessageRole::assistant, u"Hello"_s));
        QVERIFY(WorkflowTracker::extractToolSteps(noPerson).isEmpty());
    }

    void theSummaryCutsTheMessageAndNamesEachToolOnce()
    {
        const QString longText = QString(100, u'x');
        const QList<WorkflowToolStep> steps = WorkflowTracker::extractToolSteps(
            turnWithCalls(longText, {{{u"files_read"_s, {}}, {u"files_read"_s, {}}, {u"linux_fs_write"_s, {}}}}));
        // The 100 characters are cut to 80 with no ellipsis. Three calls give two names, in the
        // order of first use.
        QCOMPARE(WorkflowTracker::buildIntentSummary(longText, steps),
                 QString(80, u'x') + u" \u2192 files_read + linux_fs_write"_s);
    }

    void aRepeatedSequenceIsOnePatternCountedPerTurn()
    {
        WorkflowFolder folder;
        WorkflowTracker tracker(folder.store, folder.vectors);
        LogCapture log;
        const QString prompt = u"Find the latest sales report and read it aloud please"_s;
        const Calls calls{{{u"web_search"_s, {u"query"_s}}}, {{u"files_read"_s, {u"path"_s}}}};
        finishTurn(tracker, prompt, calls);
        // Other words with the same calls still count towards the same pattern, so the match rests
        // on the tool sequence: three turns, one pattern, usage count 3.
        finishTurn(tracker, u"Another request with other words"_s, calls);
        finishTurn(tracker, prompt, calls);

        const QList<WorkflowPattern> patterns = folder.patterns();
        QCOMPARE(patterns.size(), 1);
        QCOMPARE(patterns[0].usageCount, 3);
        QCOMPARE(patterns[0].promptExemplar, prompt);
        // The hash joins the tool names in call order and leaves out the argument names query and
        // path.
        QCOMPARE(patterns[0].similarityHash, u"web_search|files_read"_s);
        // The log names the pattern, never the person's words.
        QCOMPARE(log.count(kTrackerLogCategory, u"WorkflowTracker: recorded the new workflow pattern "_s + patterns[0].id), 1);
        QCOMPARE(log.count(kTrackerLogCategory, u"WorkflowTracker: workflow pattern "_s + patterns[0].id + u" used 2 times"_s), 1);
        QCOMPARE(log.count(kTrackerLogCategory, u"WorkflowTracker: workflow pattern "_s + patterns[0].id + u" used 3 times"_s), 1);
        for (const LogCapture::Line& line : log.lines())
            QVERIFY2(!line.message.contains(prompt), qPrintable(line.message));

        // Indexed once, under the pattern's id, for the matcher.
        const QList<VectorSearchResult> hits =
            folder.vectors->search(*folder.vectors->embed(prompt), 5, u"workflow"_s);
        // Up to 5 hits are asked for, so an extra entry added by a repeated turn would have room
        // to show.
        QCOMPARE(hits.size(), 1);
        QCOMPARE(hits[0].sourceID, patterns[0].id);
    }

    void shortOrReorderedSequencesAreNotTheSameWorkflow()
    {
        WorkflowFolder folder;
        // A tracker without a vector index still stores patterns, as the two files at the end
        // show.
        WorkflowTracker tracker(folder.store, nullptr);
        const QString prompt = u"Look up the weather in Oslo today"_s;
        // Repetition doesn't make up for length: three turns of one call each leave no file.
        for (int i = 0; i < 3; ++i)
            finishTurn(tracker, prompt, {{{u"web_search"_s, {u"query"_s}}}});
        finishTurn(tracker, prompt, {});
        QVERIFY(folder.files().isEmpty());

        finishTurn(tracker, prompt, {{{u"web_search"_s, {}}, {u"files_read"_s, {}}}});
        finishTurn(tracker, prompt, {{{u"files_read"_s, {}}, {u"web_search"_s, {}}}});
        // The same two tools in reverse order make a second pattern, so order is part of a
        // workflow's identity.
        QCOMPARE(folder.files().size(), 2);
    }

    void anIndexFailureIsLoggedAsSuchAndKeepsThePattern()
    {
        WorkflowFolder folder;
        // Patterns are kept as files, so dropping this table breaks the index while saving still
        // works.
        folder.database->dbPool().write([](SqliteDatabase& db) { db.execute(u"DROP TABLE vectors"_s); });
        WorkflowTracker tracker(folder.store, folder.vectors);
        LogCapture log;
        // Two calls to one tool are enough for a pattern, because the minimum length counts calls
        // and not distinct tools.
        finishTurn(tracker, u"Read two files and compare them"_s,
                   {{{u"files_read"_s, {u"path"_s}}, {u"files_read"_s, {u"path"_s}}}});
        QCOMPARE(folder.files().size(), 1);
        QCOMPARE(log.count(kTrackerLogCategory, u"Failed to index workflow pattern: "_s), 1);
        QCOMPARE(log.count(kTrackerLogCategory, u"Failed to save workflow pattern"_s), 0);
        QCOMPARE(log.count(kTrackerLogCategory, u"Recorded new workflow pattern"_s), 0);
    }
};

TOVIMBLE_TEST(WorkflowTrackerTest)
#include "WorkflowTrackerTest.moc"
