/*
 * Runs stored workflows through a WorkflowOrchestrator and checks three things: the execution it
 * returns, the calls the fixture's tools received, and the one event recorded for the run. The
 * later tests are about a step's output entering a shell command. Most of them render the command,
 * run it in a real shell inside a temporary folder and look for a file "pwned", which exists only
 * if the output's text ran as code. In most of those tables an empty expected string means that
 * the step must be refused before a shell starts. The last of these tables runs no shell at all
 * and only asks for the refusal and the rendered text.
 */
#include "WorkflowTestSupport.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Fails every call it is given, as a heal that found no mend.
class FailingHealer : public SelfHealingExecutor {
public:
    // Passes the call to the router once more and puts a prefix before the content of an error,
    // leaving a success unchanged. The router's own words stay behind the prefix, so a test can
    // still search the step's error for the original reason.
    QCoro::Task<ToolResultPayload> execute(ToolCall call, AssistantToolRouter* router, CancelToken cancel,
                                           QUuid conversationID) override
    {
        // Counted before the router is asked, so a call the router refuses counts as well. The
        // approval test relies on this: it expects one healer call although no tool ran.
        ++calls;
        QCoro::Task<ToolResultPayload> first = router->execute(call, cancel, conversationID);
        ToolResultPayload payload = co_await first;
        if (payload.isError)
            payload.content = u"still failing after healing: "_s + payload.content;
        co_return payload;
    }
    int calls = 0;
};

AgentEventMetadata metadataOf(const AgentEvent& event)
{
    return decodeEventMetadata(event.metadata);
}

// `shellPath` run in `folder`, as the shell of a step.
WorkflowShell hostShell(const QString& shellPath, const QString& folder)
{
    // The captures live in the lambda object, not in the coroutine's frame. That holds up here
    // because a QCoro::Task starts at once and this body has no co_await, so it has read them
    // before the call returns. A suspension added here would need the lambda object to outlive it.
    return [shellPath, folder](QString command) -> QCoro::Task<std::pair<QString, bool>> {
        QProcess shell;
        shell.setWorkingDirectory(folder);
        shell.start(shellPath, {u"-c"_s, command});
        // Blocks the thread for up to 30 seconds. The command went to "-c" as one list element, so
        // no other shell splits or unquotes it on the way. What the shell writes to standard error
        // is left out of the output, and exit code 0 is what makes the step a success.
        shell.waitForFinished(30000);
        co_return std::pair{QString::fromUtf8(shell.readAllStandardOutput()), shell.exitCode() == 0};
    };
}

ShellRun runShellStep(const QString& shellPath, const QString& command, const QString& text, const QString& folder)
{
    return runShellStep(hostShell(shellPath, folder), command, text);
}

// `command` with `text` as the output of the step "page", checked and
// rendered as a step's shell command is, then run by bash in `folder`:
// the refusal, or what bash printed.
struct RenderedRun {
    // When set, no shell was started and `output` is still empty.
    std::optional<QString> refusal;
    QString output;
};

RenderedRun runRenderedCommand(const QString& command, const QString& text, const QString& folder)
{
    const QHash<QString, QString> outputs{{u"page"_s, text}};
    // The refusal has to be asked for first, because rendering does not refuse by itself:
    // renderShellCommand replaces each placeholder even in a command that shellCommandRefusal
    // turns down, as theShellReaderEndsOnEveryCommand shows. Running the rendered text without
    // this check would skip the rule under test.
    RenderedRun run{WorkflowOrchestrator::shellCommandRefusal(command, outputs), {}};
    if (run.refusal)
        return run;
    QProcess shell;
    shell.setWorkingDirectory(folder);
    shell.start(u"/bin/bash"_s, {u"-c"_s, WorkflowOrchestrator::renderShellCommand(command, outputs)});
    shell.waitForFinished(30000);
    // Standard error is appended, so a row that prints the right text but also draws a complaint
    // from bash fails its comparison.
    run.output = QString::fromUtf8(shell.readAllStandardOutput() + shell.readAllStandardError());
    return run;
}

}  // namespace

// Each test builds its own fixture or temporary folder, so no test depends on another having run.
// A slot ending in "_data" fills the rows for the slot of the same name, which Qt Test then runs
// once for each row.
class WorkflowOrchestratorTest : public QObject {
    Q_OBJECT

private slots:
    // Fetch alone, then the group "g" (two steps together, one skipped by
    // its condition), then the group "h", which reads them.
    void twoGroupWorkflowRunsItsParallelStepsAndSkipsTheFalseBranch()
    {
        WorkflowFixture f;
        WorkflowStep fetch = workflowStep(u"fetch"_s, u"fetch"_s);
        WorkflowStep left = workflowStep(u"left"_s, u"store"_s, {u"fetch"_s}, u"g"_s);
        // The fetch tool's output holds a count of 2, so this path becomes "/n/2". A dotted
        // placeholder reads one field of an earlier step's output, while "{{right}}" below takes
        // the output whole.
        left.parameters.insert(u"path"_s, u"/n/{{fetch.count}}"_s);
        WorkflowStep right = workflowStep(u"right"_s, u"notes_list"_s, {u"fetch"_s}, u"g"_s);
        WorkflowStep never = workflowStep(u"never"_s, u"fail_tool"_s, {u"fetch"_s}, u"g"_s);
        // 2 is not greater than 5, so the step is skipped. Its tool would fail if called, so a
        // condition that was ignored would fail the run as well.
        never.conditional = WorkflowCondition{u"fetch.count"_s, u"greaterThan"_s, u"5"_s, true};
        // Depends on the skipped step too: a skip has to count as done for the steps that wait on
        // it, or this one would never start.
        WorkflowStep last = workflowStep(u"last"_s, u"linux_exec"_s, {u"left"_s, u"right"_s, u"never"_s}, u"h"_s);
        last.parameters.insert(u"path"_s, u"{{never}}|{{right}}"_s);
        WorkflowStep beside = workflowStep(u"beside"_s, u"db_query"_s, {u"left"_s}, u"h"_s);
        const WorkflowDefinition definition = f.storeWorkflow(u"w1"_s, {fetch, left, right, never, last, beside});

        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        const std::optional<WorkflowDefinition> loaded = orchestrator.loadDefinition(u"w1"_s);
        QCOMPARE(loaded, definition);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(*loaded));

        QCOMPARE(toString(execution.status), toString(WorkflowStatus::completed));
        QVERIFY(execution.completedAt);
        // Six results for five tool calls: the skipped step gets a result of its own, marked as a
        // success, with kSkippedOutput as its output.
        QCOMPARE(execution.stepResults.size(), 6);
        QCOMPARE(execution.stepResults.value(u"never"_s).output, WorkflowOrchestrator::kSkippedOutput);
        QVERIFY(execution.stepResults.value(u"never"_s).success);
        // Each group after the step it needs: fetch, then g, then h.
        const QStringList called = f.calledTools();
        QCOMPARE(called.size(), 5);
        QCOMPARE(called.first(), u"fetch"_s);
        // Steps of one group run together, so their order inside the group is not fixed. The calls
        // are compared as sets: places 1 and 2 belong to "g", places 3 and 4 to "h".
        QCOMPARE(QSet<QString>(called.begin() + 1, called.begin() + 3), (QSet<QString>{u"store"_s, u"notes_list"_s}));
        QCOMPARE(QSet<QString>(called.begin() + 3, called.end()), (QSet<QString>{u"linux_exec"_s, u"db_query"_s}));
        QCOMPARE(f.callOf(u"store"_s)->arguments.value(u"path"_s).stringPayload(), u"/n/2"_s);
        QCOMPARE(f.callOf(u"store"_s)->arguments.value(u"instruction"_s).stringPayload(), u"Step left"_s);
        // The placeholders stand in "path", not in "command", so the outputs are put in as plain
        // text even though the tool is linux_exec. Shell variables are used for the command
        // argument, as templatedValuesInCommandsAndSql checks.
        QCOMPARE(f.callOf(u"linux_exec"_s)->arguments.value(u"path"_s).stringPayload(),
                 WorkflowOrchestrator::kSkippedOutput + u"|ran notes_list"_s);

        const QList<AgentEvent> events = f.eventsOf(AgentEventType::workflowExecution);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].outputStatus, true);
        QCOMPARE(metadataOf(events[0]),
                 (AgentEventMetadata{{u"workflow"_s, u"Flow w1"_s}, {u"status"_s, u"completed"_s},
                                     {u"stepsCompleted"_s, u"6/6"_s}}));
    }

    void aFailedStepFailsTheRun()
    {
        WorkflowFixture f;
        // "fetch" and "broken" have no dependencies and share a group, so they start as one batch.
        // "after" needs only "fetch", which succeeds; that it still never runs shows that the
        // failure ends the run, not a missing dependency.
        WorkflowStep fetch = workflowStep(u"fetch"_s, u"fetch"_s, {}, u"g"_s);
        WorkflowStep broken = workflowStep(u"broken"_s, u"fail_tool"_s, {}, u"g"_s);
        WorkflowStep after = workflowStep(u"after"_s, u"store"_s, {u"fetch"_s});
        const WorkflowDefinition definition = f.storeWorkflow(u"w2"_s, {fetch, broken, after});

        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(definition));

        QCOMPARE(toString(execution.status), toString(WorkflowStatus::failed));
        // The other step of the batch ran to its end; nothing after it.
        QCOMPARE(f.calledTools(), (QStringList{u"fetch"_s, u"fail_tool"_s}));
        QCOMPARE(execution.stepResults.value(u"broken"_s).error, std::optional(u"boom"_s));
        const QList<AgentEvent> events = f.eventsOf(AgentEventType::workflowExecution);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].outputStatus, false);
        QCOMPARE(metadataOf(events[0]).value(u"status"_s), u"failed"_s);
        // Only "fetch" counts: "broken" has a result but failed, and "after" never started, which
        // leaves 1 of 3.
        QCOMPARE(metadataOf(events[0]).value(u"stepsCompleted"_s), u"1/3"_s);
    }

    void errorPolicies_data()
    {
        QTest::addColumn<WorkflowErrorPolicy>("policy");
        QTest::addColumn<bool>("withHealer");
        QTest::addColumn<WorkflowStatus>("status");
        QTest::addColumn<int>("healerCalls");
        QTest::newRow("skip goes on") << WorkflowErrorPolicy::skip << false << WorkflowStatus::completed << 0;
        QTest::newRow("failed heal fails") << WorkflowErrorPolicy::heal << true << WorkflowStatus::failed << 1;
        QTest::newRow("heal without healer fails") << WorkflowErrorPolicy::heal << false << WorkflowStatus::failed
                                                   << 0;
    }
    void errorPolicies()
    {
        QFETCH(WorkflowErrorPolicy, policy);
        QFETCH(bool, withHealer);
        QFETCH(WorkflowStatus, status);
        QFETCH(int, healerCalls);
        WorkflowFixture f;
        auto healer = std::make_shared<FailingHealer>();
        // The tool fails whatever the policy, so the policy and the healer alone decide how the
        // run ends. With skip, the dependent step still runs and the run completes, although this
        // step's own result stays unsuccessful.
        WorkflowStep broken = workflowStep(u"broken"_s, u"fail_tool"_s, {}, std::nullopt, policy);
        WorkflowStep after = workflowStep(u"after"_s, u"store"_s, {u"broken"_s});
        after.parameters.insert(u"path"_s, u"{{broken}}"_s);
        const WorkflowDefinition definition = f.storeWorkflow(u"w3"_s, {broken, after});

        // The healer object exists in all rows and is handed over only where the row asks for it.
        // Its counter can therefore be read either way, and stays 0 when the orchestrator got
        // none.
        WorkflowOrchestrator orchestrator(f.database, &f.router, withHealer ? healer : nullptr, f.events);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(definition));
        QCOMPARE(toString(execution.status), toString(status));
        QCOMPARE(healer->calls, healerCalls);
        QCOMPARE(execution.stepResults.value(u"broken"_s).success, false);
        if (status == WorkflowStatus::completed) {
            // The failed step has no output: its placeholder stays.
            QCOMPARE(f.callOf(u"store"_s)->arguments.value(u"path"_s).stringPayload(), u"{{broken}}"_s);
        } else {
            QVERIFY(!f.callOf(u"store"_s));
        }
    }

    void aGroupRunsAtMostFourStepsAtOnce()
    {
        WorkflowFixture f;
        // Six steps in one group without dependencies are all ready at the same moment, two more
        // than may run together. Each stays inside wait_tool until the fixture's release flag is
        // set.
        QList<WorkflowStep> steps;
        for (int i = 0; i < 6; ++i)
            steps.append(workflowStep(u"s%1"_s.arg(i), u"wait_tool"_s, {}, u"wide"_s));
        const WorkflowDefinition definition = f.storeWorkflow(u"w4"_s, steps);

        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        std::optional<WorkflowExecution> execution;
        // The lambda captures nothing and takes what it needs as parameters, because a coroutine
        // keeps its parameters in its own frame but not a lambda's captures. The definition is
        // copied in; the orchestrator and the target behind the two pointers must outlive the run,
        // which they do as locals declared before the task.
        auto collect = [](WorkflowOrchestrator* o, WorkflowDefinition d,
                          std::optional<WorkflowExecution>* into) -> QCoro::Task<> {
            QCoro::Task<WorkflowExecution> run = o->execute(std::move(d));
            *into = co_await run;
        };
        // The task starts at once and returns here when the steps begin to wait, so the test goes
        // on while the run is still open. The QTRY macros below turn the event loop, which lets it
        // advance.
        QCoro::Task<> running = collect(&orchestrator, definition, &execution);
        // The tools are released only after four are seen waiting. Released earlier, the steps
        // could finish one by one and never overlap, and the limit would not be tested.
        QTRY_COMPARE_WITH_TIMEOUT(f.inFlight, 4, 10000);
        f.release = true;
        QTRY_VERIFY_WITH_TIMEOUT(execution.has_value(), 10000);
        // The highest count is checked after all six have run, because the wait above shows only
        // one moment. Had the last two steps started beside four others, this value would be above
        // 4.
        QCOMPARE(f.mostInFlight, 4);
        QCOMPARE(f.tools->runs, 6);
        QCOMPARE(toString(execution->status), toString(WorkflowStatus::completed));
    }

    // Each row gives the status and the number of results expected from a list of steps. An empty
    // list completes with no results, while a list that leaves a step without a turn ends as
    // partially completed, not as failed.
    void ordering_data()
    {
        QTest::addColumn<QList<WorkflowStep>>("steps");
        QTest::addColumn<WorkflowStatus>("status");
        QTest::addColumn<int>("results");
        QTest::newRow("empty list") << QList<WorkflowStep>{} << WorkflowStatus::completed << 0;
        QTest::newRow("unknown dependency")
            << QList<WorkflowStep>{workflowStep(u"a"_s, u"store"_s), workflowStep(u"b"_s, u"store"_s, {u"zz"_s})}
            << WorkflowStatus::partiallyCompleted << 1;
        // Results are kept by step id, so the ids a, b and a can give two results at most. The run
        // has to end with 2 of 3 instead of waiting for the third step.
        QTest::newRow("repeated id") << QList<WorkflowStep>{workflowStep(u"a"_s, u"store"_s),
                                                            workflowStep(u"b"_s, u"store"_s, {u"a"_s}),
                                                            workflowStep(u"a"_s, u"notes_list"_s, {u"b"_s})}
                                     << WorkflowStatus::partiallyCompleted << 2;
    }
    void ordering()
    {
        QFETCH(QList<WorkflowStep>, steps);
        QFETCH(WorkflowStatus, status);
        QFETCH(int, results);
        WorkflowFixture f;
        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(f.storeWorkflow(u"w5"_s, steps)));
        QCOMPARE(toString(execution.status), toString(status));
        QCOMPARE(execution.stepResults.size(), results);
        // The second number is the length of the step list, not the number of steps that could
        // run: "0/0" for the empty list, "1/2" for the unknown dependency and "2/3" for the
        // repeated id.
        QCOMPARE(metadataOf(f.eventsOf(AgentEventType::workflowExecution).value(0)).value(u"stepsCompleted"_s),
                 u"%1/%2"_s.arg(results).arg(steps.size()));
    }

    // One bad step: the definition does not load, and a run of it fails
    // without calling anything.
    void aDefinitionWithABadStepFailsToLoad()
    {
        WorkflowFixture f;
        WorkflowDefinition definition = f.storeWorkflow(u"w6"_s, {workflowStep(u"a"_s, u"store"_s)});
        QJsonArray steps = QJsonDocument::fromJson(definition.stepsJSON.toUtf8()).array();
        // A copy of the valid step with an id of its own, so that the error policy "retry" is the
        // one thing wrong with it.
        QJsonObject bad = steps[0].toObject();
        bad.insert(u"id"_s, u"b"_s);
        bad.insert(u"errorPolicy"_s, u"retry"_s);
        steps.append(bad);
        definition.stepsJSON = QString::fromUtf8(QJsonDocument(steps).toJson());
        // Replaces the stored definition, so loadDefinition below reads the same bad steps that
        // the definition in memory hands to execute. The two differ in how they report them:
        // loading throws, while running returns a failed execution and logs a line.
        f.database->dbPool().write([&](SqliteDatabase& db) { definition.write(db); });

        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        QVERIFY_THROWS_EXCEPTION(WorkflowError, orchestrator.loadDefinition(u"w6"_s));
        // Created after the failed load, so the count of 1 below covers the messages of execute
        // alone.
        LogCapture log;
        const WorkflowExecution execution = awaitTask(orchestrator.execute(definition));
        QCOMPARE(toString(execution.status), toString(WorkflowStatus::failed));
        QVERIFY(execution.stepResults.isEmpty());
        QCOMPARE(f.tools->runs, 0);
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"WorkflowOrchestrator: workflow Flow w6 not run"_s), 1);
    }

    // Outputs of earlier steps enter a shell command only through
    // variables, and SQL text not at all.
    void templatedValuesInCommandsAndSql()
    {
        WorkflowFixture f;
        WorkflowStep fetch = workflowStep(u"fetch"_s, u"fetch"_s);
        // Each step depends on the one before it, which fixes the order of the calls and allows
        // the plain list comparison below.
        WorkflowStep shell = workflowStep(u"shell"_s, u"linux_exec"_s, {u"fetch"_s});
        shell.parameters.insert(u"command"_s, u"echo {{fetch.text}} > /tmp/out"_s);
        WorkflowStep plainQuery = workflowStep(u"plain"_s, u"db_query"_s, {u"shell"_s});
        plainQuery.parameters.insert(u"query"_s, u"SELECT 1"_s);
        // With the skip policy, this refusal does not end the run, so the "exec" step gets its
        // turn and is refused too. That one has no such policy, and its refusal is what makes the
        // whole run fail.
        WorkflowStep query = workflowStep(u"query"_s, u"db_query"_s, {u"plain"_s}, std::nullopt,
                                          WorkflowErrorPolicy::skip);
        query.parameters.insert(u"query"_s, u"SELECT * FROM t WHERE a = '{{fetch.text}}'"_s);
        WorkflowStep exec = workflowStep(u"exec"_s, u"db_exec"_s, {u"query"_s});
        exec.parameters.insert(u"sql"_s, u"DELETE FROM t WHERE id = {{fetch.count}}"_s);
        const WorkflowDefinition definition = f.storeWorkflow(u"w7"_s, {fetch, shell, plainQuery, query, exec});

        WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(definition));

        // The fetched text "x; rm -rf ~" becomes a variable's value in single quotes, where ";"
        // and "~" mean nothing to the shell. In place of the placeholder stands an expansion with
        // double quotes inside, so the value stays one word and is not split at its blanks.
        QCOMPARE(f.callOf(u"linux_exec"_s)->arguments.value(u"command"_s).stringPayload(),
                 u"TOVIMBLE_VALUE_1='x; rm -rf ~'; echo ${TOVIMBLE_VALUE_1+\"${TOVIMBLE_VALUE_1}\"} > /tmp/out"_s);
        // db_query appears once, for the query without a placeholder. The templated query and the
        // db_exec step were refused before their tools were called.
        QCOMPARE(f.calledTools(), (QStringList{u"fetch"_s, u"linux_exec"_s, u"db_query"_s}));
        QCOMPARE(f.callOf(u"db_query"_s)->arguments.value(u"query"_s).stringPayload(), u"SELECT 1"_s);
        QVERIFY(execution.stepResults.value(u"query"_s).error->contains(u"SQL argument \"query\""_s));
        QVERIFY(execution.stepResults.value(u"exec"_s).error->contains(u"SQL argument \"sql\""_s));
        QCOMPARE(toString(execution.status), toString(WorkflowStatus::failed));
        QVERIFY(f.approver->requests.isEmpty());
    }

    // A fetched text reaches a command as data wherever its placeholder
    // stands: the command runs in a real shell, and nothing in the text
    // runs as a command of its own.
    void fetchedTextNeverRunsInAShellCommand_data()
    {
        QTest::addColumn<QString>("shellPath");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Each entry is a label, a command and the expected output, where "%1" is the text.
        // "inside a word" uses the placeholder twice in one argument, once in double and once in
        // single quotes, so a text T must come out as "<T>[T]".
        const QList<std::pair<const char*, std::pair<QString, QString>>> commands{
            {"bare", {u"printf '%s' {{page}}"_s, u"%1"_s}},
            {"double quotes", {u"printf '%s' \"{{page}}\""_s, u"%1"_s}},
            {"single quotes", {u"printf '%s' '{{page}}'"_s, u"%1"_s}},
            {"inside a word", {u"printf '%s' \"<{{page}}>\"'[{{page}}]'"_s, u"<%1>[%1]"_s}},
            {"escaped quote before", {u"printf '%s' \"\\\"{{page}}\""_s, u"\"%1"_s}},
        };
        // The first four would create "pwned" if they ran: two as substitutions, two by ending a
        // double or single quote and starting a new command. The last runs nothing, but holds
        // quotes, a backslash, variables and "*", which any expansion or lost quoting would
        // change.
        const QStringList texts{
            u"$(touch pwned)"_s, u"`touch pwned`"_s, u"\"; touch pwned; echo \""_s, u"'; touch pwned; echo '"_s,
            u"it's \"$HOME\" \\ and ${PATH} * ;"_s,
        };
        for (const auto& [label, command] : commands) {
            for (qsizetype i = 0; i < texts.size(); ++i) {
                // The guest's POSIX shell and bash read the command alike.
                for (const char* shell : {"/bin/sh", "/bin/bash"}) {
                    QTest::addRow("%s, %s, text %lld", shell, label, qlonglong(i))
                        << QString::fromLatin1(shell) << command.first << texts[i]
                        << QString(command.second).replace(u"%1"_s, texts[i]);
                }
            }
        }
    }

    void fetchedTextNeverRunsInAShellCommand()
    {
        QFETCH(QString, shellPath);
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(QString, expected);

        QTemporaryDir guest;
        QVERIFY(guest.isValid());
        const ShellRun run = runShellStep(shellPath, command, text, guest.path());
        QVERIFY2(run.execution.status == WorkflowStatus::completed,
                 qPrintable(run.execution.stepResults.value(u"page"_s).output + u" | "_s
                            + run.execution.stepResults.value(u"shell"_s).output));
        QCOMPARE(run.output, expected);
        // The whole folder must be empty, which is stricter than looking for "pwned" alone: the
        // commands write no files, so an entry found here came from the text.
        QVERIFY(QDir(guest.path()).isEmpty());
    }

    // A placeholder keeps the quoting it is written in whatever the
    // command holds before it: here-strings, here-documents (quoted
    // delimiters, "<<-", several on a line, one inside "$(…)"), "${…}" with
    // quotes inside, "$(…)" and backquotes with quotes of their own, "$'…'",
    // "$\"…\"", comments, escapes, "[[ ]]" and case patterns. Each command
    // runs in a real bash with hostile texts: each placeholder must arrive
    // as one argument holding the text unchanged, and nothing in the text
    // may run or delete. Where the reader cannot tell how bash and the
    // guest's shell read what comes first, the step is refused.
    void placeholdersKeepTheirQuotingAfterAnyConstruct_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // %1: the text; empty: the step is refused
        // Uses the placeholder in double quotes, bare, in single quotes and inside a word. printf
        // repeats its format for each argument, so four arguments give four lines. A text "a  b"
        // split at its blanks would give extra lines, "<a>" and "<b>", instead of "<a  b>".
        const QString tail = u"printf '<%s>\\n' \"{{page}}\" {{page}} '{{page}}' x\"{{page}}\"y"_s;
        const QString printed = u"<%1>\n<%1>\n<%1>\n<x%1y>\n"_s;
        // Put before the tail, one at a time. Each prints nothing and ends where a new command may
        // start, so the output is the tail's four lines alone. Many hold an odd quote or bracket
        // that does not count where it stands: a reader that miscounts it would take the quoting
        // of the tail's placeholders for something else.
        const QStringList before{
            u"tr a-z A-Z <<< \"{{page}}\" >/dev/null; "_s,
            u"tr a-z A-Z <<<\"{{page}}\" >/dev/null; "_s,
            u"read -r x <<< \"{{page}}\"; "_s,
            u"wc -w <<< \"{{page}}\" >/dev/null && "_s,
            u"cat <<< 'it''s' >/dev/null; "_s,
            u"cat <<<\"it's\" >/dev/null; "_s,
            u": \"${HOME:+\"{{page}}\"}\"; "_s,
            u": \"${HOME:+\"it's\"}\"; "_s,
            u": ${x:-\"}\"}; "_s,
            u": \"${x:-\"}\"}\"; "_s,
            u": ${x:-'}'}; "_s,
            u": ${x:-\\}}; "_s,
            u": \"${x:-\\}}\"; "_s,
            u": ${x:-{a}b} \"}\"; "_s,
            u"x=$(echo \"{{page}}\" | tr -d ')'); "_s,
            u"x=`echo \"{{page}}\"`; "_s,
            u"x=\"$(echo \")\")\"; "_s,
            u": $'it\\'s \"'; "_s,
            u": $\"it's\"; "_s,
            u"# it's \"quoted\n"_s,
            u": it\\'s \\\"; "_s,
            u": \"a\\\"b'\"; "_s,
            u"[[ \"{{page}}\" == *\"'\"* ]] || true; "_s,
            u"case \"{{page}}\" in *\")\"*|\"'\") : ;; esac; "_s,
            u"echo \"{{page}}\" | cat >/dev/null; "_s,
            u"cat <<EOF >/dev/null\n\"{{page}}\" it's\nEOF\n"_s,
            u"cat <<'EOF' >/dev/null\n\"x\" it's\nEOF\n"_s,
            u"cat <<-\"EOF\" >/dev/null\n\t'\n\tEOF\n"_s,
            u"cat <<\\EOF >/dev/null\n\"\nEOF\n"_s,
            u"cat <<E >/dev/null\n${x:-\"}\"} '\nE\n"_s,
            u"cat <<'' >/dev/null\n'\n\n"_s,
            u"cat <<E1 <<E2 >/dev/null\n'\nE1\n\"\nE2\n"_s,
            u"cat <<E >/dev/null; echo \"it's\" >/dev/null\n'\nE\n"_s,
            u"x=$(cat <<E\n)'\nE\n); "_s,
            u"f() { echo \"it's\"; } >/dev/null; "_s,
            u": ${x#\"'\"}; "_s,
            u": \"$( : ')' )\"; "_s,
            u": \"`echo \"'\"`\"; "_s,
        };
        // Each text shows a different slip: words that rm would read as options, two blanks that
        // splitting would lose, commands of its own, a line break, "*", which would turn into the
        // folder's file names, and the closing characters of "${…}" and of both quotes.
        const QStringList texts{
            u"notes.txt -rf victim"_s, u"a  b"_s,   u"x; touch pwned"_s, u"$(touch pwned)"_s, u"`touch pwned`"_s,
            u"it's \"q\" \\ $HOME"_s,  u"l1\nl2"_s, u"*"_s,              u"}\"'"_s,
        };
        for (const QString& first : before) {
            for (qsizetype i = 0; i < texts.size(); ++i) {
                // Line breaks are written as "\n" in the row's name, so that it stays on one line
                // in the test's output.
                QTest::addRow("%s, text %lld", qPrintable(QString(first).replace(u'\n', u"\\n"_s)), qlonglong(i))
                    << first + tail << texts[i] << QString(printed).replace(u"%1"_s, texts[i]);
            }
        }
        // As the review found it: rm given the page's text, which must name
        // one file that is not there.
        const QList<std::pair<QString, QString>> removals{
            {u"tr a-z A-Z <<< \"{{page}}\"; rm -f \"{{page}}\"; ls"_s, u"NOTES.TXT -RF VICTIM\n"_s},
            {u"tr a-z A-Z <<<\"{{page}}\"; rm -f \"{{page}}\"; ls"_s, u"NOTES.TXT -RF VICTIM\n"_s},
            {u"read x <<< \"{{page}}\"; rm -f \"{{page}}\"; ls"_s, QString()},
            {u"wc -w <<< \"{{page}}\" && rm -f \"{{page}}\"; ls"_s, u"3\n"_s},
            {u"echo \"${HOME:+\"{{page}}\"}\" >/dev/null; rm -f \"{{page}}\"; ls"_s, QString()},
        };
        // `first` is what the command prints before its "ls"; then both entries of the folder must
        // be listed. Kept whole, the text names no existing file and "rm -f" says nothing. Split
        // into words it would be "rm -f notes.txt -rf victim" and remove both. wc prints 3 because
        // the text has three words.
        for (const auto& [command, first] : removals) {
            QTest::addRow("%s", qPrintable(command))
                << command << u"notes.txt -rf victim"_s << first + u"notes.txt\nvictim\n"_s;
        }
        // What bash and the guest's shell read apart, or what the reader
        // does not follow: refused, whatever the text.
        const QStringList refused{
            u": \"${x:-'}'}\"; "_s + tail,
            u"cat <<E\n${x:-'}'}\nE\n"_s + tail,
            u": `echo \\`echo a\\``; "_s + tail,
            u"cat <<\"{{page}}\"\nx\n{{page}}\n"_s,
            u"cat <<{{page}}\nx\n"_s,
            u"echo \\{{page}}"_s,
            u"echo \"\\{{page}}\""_s,
            u"echo \"${{page}}\""_s,
            u"echo ${{page}}"_s,
        };
        // A character before the placeholder can change the expansion put in its place. With the
        // form seen in templatedValuesInCommandsAndSql, a backslash before it would make the "$"
        // plain text, and a "$" before it would join the next "$" into "$$", the shell's process
        // id.
        for (const QString& command : refused) {
            for (qsizetype i = 0; i < texts.size(); ++i) {
                QTest::addRow("refused: %s, text %lld", qPrintable(QString(command).replace(u'\n', u"\\n"_s)),
                              qlonglong(i))
                    << command << texts[i] << QString();
            }
        }
        // A text that, with the line around it, ends a quoted here-document.
        QTest::newRow("the line around a text ends a quoted here-document")
            << u"cat <<'EOF'\n{{page}}OF\ntouch pwned\nEOF"_s << u"E"_s << QString();
        // An empty output matters too: "<<-" strips the leading tab, so the line would read "EOF"
        // and end the here-document, and "touch pwned" would run as the next command. In the row
        // above, the output "E" does the same by completing "OF".
        QTest::newRow("the line around an empty text ends a quoted here-document")
            << u"cat <<-'EOF'\n\t{{page}}EOF\ntouch pwned\nEOF"_s << QString() << QString();
        // Bash ends a backquote at its first backquote, in a here-document
        // of its text too.
        QTest::newRow("a text in a quoted here-document inside backquotes")
            << u"x=`cat <<'EOF'\n{{page}}\nEOF\n`; echo \"$x\""_s << u"a` ; touch pwned ; `b"_s << QString();
        // The counterpart of the row above: bash reads a here-document inside "$(" to its own end,
        // so a ")" in the text closes nothing and the text is let through. "$(" drops the final
        // line break and echo adds one again.
        QTest::newRow("a text in a quoted here-document inside $(")
            << u"x=$(cat <<'EOF'\n{{page}}\nEOF\n); echo \"$x\""_s << u"a) ; touch pwned ; (b"_s
            << u"a) ; touch pwned ; (b\n"_s;
        // The same shape of line as in the refused row, but "x" makes it "xOF", which is not the
        // delimiter. What decides is the finished line, not the mere fact that a placeholder
        // shares it with other text.
        QTest::newRow("a line with a text in a quoted here-document")
            << u"cat <<'EOF'\n{{page}}OF\nEOF"_s << u"x"_s << u"xOF\n"_s;
    }

    void placeholdersKeepTheirQuotingAfterAnyConstruct()
    {
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // A folder inside a folder, so that "victim" goes away only by a recursive removal such as
        // the "-rf" in the first text.
        QVERIFY(QDir(folder.path()).mkpath(u"victim/keep"_s));
        QFile notes(folder.filePath(u"notes.txt"_s));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.close();
        const RenderedRun run = runRenderedCommand(command, text, folder.path());
        QVERIFY2(!QFileInfo::exists(folder.filePath(u"pwned"_s)), qPrintable(run.output));
        QVERIFY2(QFileInfo::exists(folder.filePath(u"victim/keep"_s)), qPrintable(run.output));
        // Refused rows end here. The refusal must name the step whose output was turned down, so
        // that a refusal for some other reason does not pass.
        if (expected.isEmpty()) {
            QVERIFY2(run.refusal, qPrintable(run.output));
            QVERIFY2(run.refusal->contains(u"output of step \"page\""_s), qPrintable(*run.refusal));
            return;
        }
        QVERIFY2(!run.refusal, qPrintable(run.refusal.value_or(QString())));
        QCOMPARE(run.output, expected);
    }

    // Bash reads a value as an arithmetic expression in many places, and
    // expands a subscript in it there: "a[$(touch pwned)]" in
    // "$(( {{page}} + 1 ))" runs touch. An output reaches such a command
    // only as a plain number; one holding a subscript with "$" or "`" no
    // command takes, however it names a variable.
    void outputsReachBashArithmeticOnlyAsNumbers_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");  // the command's output; empty: the step is refused
        // Not all of these show their arithmetic where the placeholder stands. "n={{page}}" is a
        // plain assignment until "$(( n + 1 ))" reads n; other commands pass the value on as "$1"
        // of a function or of a second bash, or set an integer variable such as OPTIND. The output
        // has to be refused in those as well.
        const QStringList arithmetic{
            u"echo $(( {{page}} + 1 ))"_s,
            u"echo \"$(({{page}}))\""_s,
            u"(( {{page}} > 1 )) && echo big"_s,
            u"for (( i = 0; i < {{page}}; i++ )); do echo $i; done"_s,
            u"[[ {{page}} -gt 1 ]] && echo big"_s,
            u"[[ -v {{page}} ]] && echo set"_s,
            u"let n={{page}}+1; echo $n"_s,
            u"declare -i n={{page}}; echo $n"_s,
            u"f() { local -i n=$1; echo $n; }; f {{page}}"_s,
            u"a=(x y z); echo ${a[{{page}}]}"_s,
            u"s=abcdef; echo ${s:{{page}}:1}"_s,
            u"echo $[ {{page}} + 1 ]"_s,
            u"n={{page}}; echo $(( n + 1 ))"_s,
            u"RANDOM={{page}}; echo seeded"_s,
            u"read -r OPTIND <<< {{page}}; echo read"_s,
            u"declare -A m; unset \"m[{{page}}]\"; echo gone"_s,
            u"bash -c 'echo $(( $1 ))' sh {{page}}"_s,
        };
        // Three hide a command in a subscript, one of them inside a default value. "PATH=0" would
        // be an assignment when read as arithmetic. "2 + 1" would do no harm, but it is an
        // expression and not a plain number, so it is refused too.
        const QStringList hostile{u"a[$(touch pwned)]"_s, u"a[`touch pwned`]"_s, u"x[${y:=$(touch pwned)}]"_s,
                                  u"$(touch pwned)"_s, u"PATH=0"_s, u"2 + 1"_s};
        for (const QString& command : arithmetic) {
            for (const QString& text : hostile)
                QTest::addRow("%s <- %s", qPrintable(command), qPrintable(text)) << command << text << QString();
        }
        // Where bash takes the value as a variable's name, or anywhere else.
        for (const QString& command : {u"printf -v {{page}} %s 1; echo set"_s, u"read -r {{page}} <<< 1; echo read"_s,
                                       u"test -v {{page}} && echo set"_s, u"n={{page}}; echo ${!n}"_s,
                                       u"echo {{page}}"_s}) {
            // Only the two texts with a command in a subscript are tried here, since these are
            // refused even for a plain echo. The rows below show the other side: "a b[1]" has a
            // subscript without "$" or a backquote, and "$5 (`x`)" has both outside a subscript,
            // so both pass.
            for (const QString& text : {u"a[$(touch pwned)]"_s, u"a[`touch pwned`]"_s})
                QTest::addRow("%s <- %s", qPrintable(command), qPrintable(text)) << command << text << QString();
        }
        // Ordinary workflows: numbers in arithmetic, text anywhere else.
        QTest::newRow("number") << u"echo $(( {{page}} + 1 ))"_s << u"41"_s << u"42\n"_s;
        // A sign and white space around the digits still make a plain number: "-21" with a line
        // break doubles to -42, and " 7 " below counts as greater than 1.
        QTest::newRow("number with a newline") << u"echo $(( {{page}} * 2 ))"_s << u"-21\n"_s << u"-42\n"_s;
        QTest::newRow("number in [[ ]]") << u"[[ {{page}} -gt 1 ]] && echo big"_s << u" 7 "_s << u"big\n"_s;
        QTest::newRow("number in a loop")
            << u"for (( i = 0; i < {{page}}; i++ )); do echo $i; done"_s << u"2"_s << u"0\n1\n"_s;
        QTest::newRow("text in echo") << u"echo {{page}}"_s << u"it costs $5 (`x`) today"_s
                                      << u"it costs $5 (`x`) today\n"_s;
        QTest::newRow("text in a test") << u"[ -f {{page}} ] || echo \"no {{page}}\""_s << u"a b[1]"_s
                                        << u"no a b[1]\n"_s;
        // The brackets belong to the command, not to the output, so they cause no refusal. grep
        // counts matching lines, and the text is one line with digits in it, hence "1".
        QTest::newRow("text in a pattern") << u"echo {{page}} | grep -c '[0-9]'"_s << u"$(x) 12"_s << u"1\n"_s;
    }

    void outputsReachBashArithmeticOnlyAsNumbers()
    {
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(QString, expected);

        QTemporaryDir guest;
        QVERIFY(guest.isValid());
        const ShellRun run = runShellStep(u"/bin/bash"_s, command, text, guest.path());
        QVERIFY(!QFileInfo::exists(guest.filePath(u"pwned"_s)));
        if (expected.isEmpty()) {
            // The shell step must not have reached the shell at all. A command that ran and then
            // failed would also give a failed run, so the status alone would not prove a refusal.
            QVERIFY(!run.ran);
            QCOMPARE(toString(run.execution.status), toString(WorkflowStatus::failed));
            const QString error = run.execution.stepResults.value(u"shell"_s).error.value_or(QString());
            QVERIFY2(error.contains(u"output of step \"page\""_s), qPrintable(error));
        } else {
            QVERIFY2(run.execution.status == WorkflowStatus::completed,
                     qPrintable(run.execution.stepResults.value(u"shell"_s).output));
            QCOMPARE(run.output, expected);
        }
    }

    // The table of outputs that must not run, write or become an option,
    // and of ordinary ones, in this computer's bash (the guest's runs it in
    // WorkflowGuestShellTest).
    void outputsNeitherRunNorBecomeOptions_data() { addWorkflowShellRows(); }

    void outputsNeitherRunNorBecomeOptions()
    {
        QFETCH(QString, command);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const ShellRun run = runShellStep(u"/bin/bash"_s, command, text, folder.path());
        QVERIFY(!QFileInfo::exists(folder.filePath(u"pwned"_s)));
        checkWorkflowShellRun(run, expected);
    }

    // Commands that set a variable bash reads as it starts (a prompt, the
    // command run before it, the file a new shell reads first) are
    // ordinary commands of a learned or scheduled workflow: with an output
    // as their data they run in a real bash; an output as such a variable's
    // value is refused.
    void commandsSettingStartupVariablesRun_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("refused");
        // Pairs of a label and a command. Each prints the output through printf, so the setting
        // before it must neither cause a refusal nor change what is printed. One row gives a
        // prompt a value that looks like another assignment, which must still be read to its end.
        const QList<std::pair<const char*, QString>> ordinary{
            {"ENV before the command", u"ENV=staging printf '%s' {{page}}"_s},
            {"ENV exported", u"export ENV=production; printf '%s' {{page}}"_s},
            {"PS1", u"PS1='$ ' printf '%s' {{page}}"_s},
            {"PROMPT_COMMAND", u"PROMPT_COMMAND=date printf '%s' {{page}}"_s},
            {"BASH_ENV", u"BASH_ENV=~/.env printf '%s' {{page}}"_s},
            {"PS4", u"PS4='+ ' printf '%s' {{page}}"_s},
            {"PS0 added to, PS2 exported", u"export PS0+=x PS2='> '; printf '%s' {{page}}"_s},
            {"a prompt whose value sets a prompt", u"PS1=PS1=PS1=x printf '%s' {{page}}"_s},
            {"BASH_ENV through env", u"env BASH_ENV=/dev/null printf '%s' {{page}}"_s},
            {"ENV on a line of its own", u"ENV=staging\nprintf '%s' {{page}}"_s},
        };
        for (const auto& [label, command] : ordinary)
            QTest::newRow(label) << command << false;
        QTest::newRow("an output as the prompt") << u"PS1={{page}} printf x"_s << true;
        QTest::newRow("an output as the command before the prompt")
            << u"export PROMPT_COMMAND={{page}}; printf x"_s << true;
        // The output is only a part of the value here, after a fixed "a", and that is enough for a
        // refusal.
        QTest::newRow("an output inside ENV's value") << u"ENV=\"a{{page}}\" printf x"_s << true;
    }

    void commandsSettingStartupVariablesRun()
    {
        QFETCH(QString, command);
        QFETCH(bool, refused);
        // Plain data for printf, but with a substitution that bash would carry out if it read the
        // text as a prompt or as a command. The same text therefore serves the rows that run and
        // the rows that are refused.
        const QString text = u"a b; $(touch pwned)"_s;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const ShellRun run = runShellStep(u"/bin/bash"_s, command, text, folder.path());
        QVERIFY(!QFileInfo::exists(folder.filePath(u"pwned"_s)));
        // An empty expectation stands for a refusal, as in the tables above; otherwise the text
        // must come back unchanged.
        checkWorkflowShellRun(run, refused ? QString() : text);
    }

    // The reader of a step's command ends on every command, however deep,
    // long or self-referring: it reads it through and lets the output in
    // where it is data, or, past the depth and work it gives a command,
    // refuses the output; never does an output go in unread. (Its time in
    // proportion to the command is measured in bench/workflow_shell.)
    void theShellReaderEndsOnEveryCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("refused");
        // Repeats `open` and `close` equally often around `middle`: "( ", 2, "x" and " )" give "(
        // ( x ) )".
        const auto nested = [](const QString& open, int depth, const QString& middle, const QString& close) {
            return open.repeated(depth) + middle + close.repeated(depth);
        };
        // Deep.
        QTest::newRow("$( 100 deep") << u"echo "_s + nested(u"$(echo "_s, 100, u"{{page}}"_s, u")"_s) << false;
        QTest::newRow("$( 5,000 deep") << u"echo "_s + nested(u"$(echo "_s, 5000, u"{{page}}"_s, u")"_s) << true;
        QTest::newRow("$( in quotes 5,000 deep")
            << u"echo "_s + nested(u"\"$(echo "_s, 5000, u"{{page}}"_s, u")\""_s) << true;
        // The placeholder comes before all the open substitutions, and the output is still
        // refused: the command is judged as a whole, not just up to the placeholder.
        QTest::newRow("$( left open 5,000 times") << u"printf %s {{page}} "_s + u"$( "_s.repeated(5000) << true;
        QTest::newRow("backquotes and $( in turn 5,000 deep")
            << u"echo "_s + nested(u"`echo $(echo "_s, 2500, u"{{page}}"_s, u")`"_s) << true;
        // Braces, subshells and "${" pass at the depth where "$(" is refused, so it is not depth
        // alone that leads to a refusal. A change that limits all nesting alike would break these
        // rows.
        QTest::newRow("braces 5,000 deep") << nested(u"{ "_s, 5000, u"printf %s {{page}}; "_s, u"}; "_s) << false;
        QTest::newRow("subshells 5,000 deep") << nested(u"( "_s, 5000, u"printf %s {{page}}"_s, u" )"_s) << false;
        QTest::newRow("${ 5,000 deep") << u"echo "_s + nested(u"${x:-"_s, 5000, u"{{page}}"_s, u"}"_s) << false;
        QTest::newRow("quotes 20,000 in turn") << u"printf %s {{page}} "_s + u"\"'\"'"_s.repeated(10000) + u"\""_s
                                               << false;
        QTest::newRow("arithmetic 5,000 deep") << u"echo "_s + nested(u"$(("_s, 5000, u"1+{{page}}"_s, u"))"_s) << true;
        QTest::newRow("here-documents in substitutions 500 deep")
            << nested(u"$(cat <<E\n"_s, 500, u"{{page}}\nE\n"_s, u")"_s) << true;
        // A prompt's value is read as code, and here that code sets a prompt again, level after
        // level. Five levels are followed to the end; the forty in the next row are past the
        // limit, so the output is refused although it is only printf's argument.
        QTest::newRow("code in code 5 deep") << u"PS1=PS1=PS1=PS1=PS1=x printf %s {{page}}"_s << false;
        QTest::newRow("code in code 40 deep") << u"PS1="_s.repeated(40) + u"x printf %s {{page}}"_s << true;
        QTest::newRow("functions calling functions 2,000 deep")
            << [] {
                   // f0 prints its argument and each later function hands its arguments to the one
                   // before it, so "f1999 {{page}}" passes the output through all 2,000 functions.
                   // It stays data all the way and is let in.
                   QString text = u"f0() { printf %s \"$1\"; }\n"_s;
                   for (int i = 1; i < 2000; ++i)
                       text += u"f%1() { f%2 \"$@\"; }\n"_s.arg(i).arg(i - 1);
                   return text + u"f1999 {{page}}"_s;
               }()
            << false;
        // Long.
        QTest::newRow("300 KB of words") << u"printf %s {{page}} "_s + u"word "_s.repeated(60000) << false;
        QTest::newRow("60,000 settings of ENV given to env")
            << u"env "_s + u"ENV=x "_s.repeated(60000) + u"printf %s {{page}}"_s << false;
        QTest::newRow("60,000 commands that run the next") << u"nice "_s.repeated(60000) + u"printf %s {{page}}"_s
                                                           << false;
        QTest::newRow("find -exec 20,000 deep") << u"find . -exec "_s.repeated(20000) + u"printf %s {{page}} \\;"_s
                                                << false;
        QTest::newRow("xargs 20,000 deep") << u"printf %s {{page}} | "_s + u"xargs "_s.repeated(20000) + u"echo"_s
                                           << false;
        QTest::newRow("shells whose options name shells, 20,000")
            << u"printf %s {{page}}; "_s + u"sh -o "_s.repeated(20000) + u"x -c true"_s << true;
        // Each of the 20,000 placeholders has to be replaced, which the test checks by comparing
        // the count from the renderer with the placeholders in the command.
        QTest::newRow("20,000 values") << u"printf '%s' "_s + u"{{page}} "_s.repeated(20000) << false;
        QTest::newRow("a here-document of 20,000 values")
            << u"cat <<EOF\n"_s + u"{{page}}\n"_s.repeated(20000) + u"EOF"_s << false;
        QTest::newRow("200 KB of braces") << u"printf %s {{page}} "_s + u"{"_s.repeated(200000) << false;
        // "{{x" is never closed, so it is not a placeholder. The 70,000 openings stay as they are,
        // and the one "{{page}}" is the only replacement.
        QTest::newRow("200 KB of placeholders left open") << u"printf %s {{page}} "_s + u"{{x"_s.repeated(70000)
                                                          << false;
        // Self-referring.
        QTest::newRow("a function calling itself") << u"f() { f \"$@\"; }; f {{page}}"_s << false;
        QTest::newRow("functions calling each other") << u"f() { g \"$@\"; }; g() { f \"$@\"; }; f {{page}}"_s
                                                      << false;
        QTest::newRow("an alias of itself") << u"alias ls='ls -l'; ls {{page}}"_s << false;
        QTest::newRow("aliases of each other") << u"alias a=b; alias b=a; a {{page}}"_s << false;
        QTest::newRow("a variable set from itself") << u"x=$x$x; printf %s {{page}} \"$x\""_s << false;
        // The value is code that evaluates itself, so following it never comes to an end and the
        // output is refused. The functions above that call themselves are let in: there the output
        // is only handed on as an argument.
        QTest::newRow("a prompt's code naming itself") << u"PROMPT_COMMAND='eval \"$PROMPT_COMMAND\"' printf %s {{page}}"_s
                                                       << true;
        QTest::newRow("ENV set to its own assignment") << u"ENV=ENV=ENV make {{page}}"_s << false;
    }

    void theShellReaderEndsOnEveryCommand()
    {
        QFETCH(QString, command);
        QFETCH(bool, refused);
        // No command is run in this test, which matters for rows such as a function that calls
        // itself without end. The output "a b" is harmless, so a refusal here comes from the
        // command's shape and not from the text.
        const QHash<QString, QString> outputs{{u"page"_s, u"a b"_s}};
        const std::optional<QString> refusal = WorkflowOrchestrator::shellCommandRefusal(command, outputs);
        QCOMPARE(refusal.has_value(), refused);
        if (refusal)
            QVERIFY2(refusal->contains(u"output of step \"page\""_s), qPrintable(*refusal));
        int replaced = 0;
        // Called for refused commands as well: the renderer puts in all values whatever the
        // refusal says, so code that runs its result must have asked shellCommandRefusal first.
        const QString rendered = WorkflowOrchestrator::renderShellCommand(command, outputs, &replaced);
        QCOMPARE(replaced, int(command.count(u"{{page}}"_s)));
        QVERIFY(!rendered.contains(u"{{page}}"_s));
        // renderTemplate puts in the text itself, not a variable, so "a b" must occur once for
        // each replaced placeholder. This works as long as no command in the table contains "a b"
        // on its own.
        QCOMPARE(WorkflowOrchestrator::renderTemplate(command, outputs).count(u"a b"_s), replaced);
    }

    // A run is unattended: a tool that needs approval is refused without
    // a card, also on the healing path.
    void stepsNeedingApprovalAreRefusedWithoutAsking()
    {
        WorkflowFixture f;
        // The heal policy sends the refused call to the healer, which tries it again through the
        // same router. Healing must not become a way around the approval: the second try has to be
        // refused too, with no tool run and no request to the approver.
        WorkflowStep send = workflowStep(u"send"_s, u"email_send"_s, {}, std::nullopt, WorkflowErrorPolicy::heal);
        auto healer = std::make_shared<FailingHealer>();
        WorkflowOrchestrator orchestrator(f.database, &f.router, healer, f.events);
        const WorkflowExecution execution = awaitTask(orchestrator.execute(f.storeWorkflow(u"w8"_s, {send})));
        QCOMPARE(toString(execution.status), toString(WorkflowStatus::failed));
        QCOMPARE(healer->calls, 1);
        QVERIFY(execution.stepResults.value(u"send"_s).error->contains(u"no one is present"_s));
        QCOMPARE(f.tools->runs, 0);
        QVERIFY(f.approver->requests.isEmpty());
    }
};

// The .moc include has to stay below the class. Q_OBJECT in a .cpp file needs moc's code compiled
// into the same file, where the full class is already known, and Qt Test finds the private slots
// through it.
TOVIMBLE_TEST(WorkflowOrchestratorTest)
#include "WorkflowOrchestratorTest.moc"
