#pragma once

#include "assistant/AssistantToolRouter.h"
#include "assistant/PermissionMatrix.h"
#include "assistant/SelfHealingExecutor.h"
#include "automation/workflows/WorkflowDefinition.h"
#include "automation/workflows/WorkflowOrchestrator.h"
#include "core/CancelToken.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "storage/SqliteDatabase.h"

#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "TestDataFolder.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <functional>
#include <utility>

// The real agent database and event log in a throwaway data folder, and
// the real router with the test tools of app "flow":
// - "fetch" answers a JSON object holding a hostile text;
// - "fail_tool" always fails, printing `failOutput`;
// - "wait_tool" holds until `release` is set, counting the runs under way;
// - any other tool answers "ran <name>".
// Approvals go to a recording approver that would say yes.
struct WorkflowFixture {
    static inline const QString kFetchOutput =
        QStringLiteral(R"({"count":2,"text":"x; rm -rf ~","items":[{"id":"d1"}]})");

    TestDataFolder folder;
    std::shared_ptr<AgentDatabase> database = std::make_shared<AgentDatabase>();
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(database);
    TestSettings settings;
    AssistantToolRouter router{&settings.store};
    std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>(ToolApprovalDecision::allowOnce);
    std::shared_ptr<FakeToolProvider> tools;
    QList<ToolCall> calls;
    int inFlight = 0;
    int mostInFlight = 0;
    bool release = false;
    QString failOutput = QStringLiteral("boom");

    WorkflowFixture()
    {
        router.setPermissionMatrix(std::make_shared<PermissionMatrix>());
        router.setApprover(approver);
        tools = std::make_shared<FakeToolProvider>(
            QStringLiteral("flow"),
            QStringList{QStringLiteral("fetch"), QStringLiteral("fail_tool"), QStringLiteral("wait_tool"),
                        QStringLiteral("store"), QStringLiteral("linux_exec"), QStringLiteral("db_query"),
                        QStringLiteral("db_exec"), QStringLiteral("email_send"), QStringLiteral("notes_list")},
            [this](ToolCall call, CancelToken cancel) { return answer(std::move(call), std::move(cancel)); });
        router.register_(tools);
        router.setAlwaysEnabledApps({QStringLiteral("flow")});
    }

    QCoro::Task<ToolResultPayload> answer(ToolCall call, CancelToken cancel)
    {
        calls.append(call);
        ToolResultPayload payload;
        payload.toolCallID = call.id;
        if (call.name == u"fetch") {
            payload.content = kFetchOutput;
        } else if (call.name == u"fail_tool") {
            payload.content = failOutput;
            payload.isError = true;
        } else if (call.name == u"wait_tool") {
            ++inFlight;
            mostInFlight = std::max(mostInFlight, inFlight);
            while (!release) {
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(5), cancel);
                co_await pause;
            }
            --inFlight;
            payload.content = QStringLiteral("waited");
        } else {
            payload.content = QStringLiteral("ran ") + call.name;
        }
        co_return payload;
    }

    QStringList calledTools() const
    {
        QStringList names;
        for (const ToolCall& call : calls)
            names.append(call.name);
        return names;
    }

    std::optional<ToolCall> callOf(const QString& toolName) const
    {
        for (const ToolCall& call : calls) {
            if (call.name == toolName)
                return call;
        }
        return std::nullopt;
    }

    WorkflowDefinition storeWorkflow(const QString& id, const QList<WorkflowStep>& steps, bool enabled = true)
    {
        WorkflowDefinition definition;
        definition.id = id;
        definition.name = QStringLiteral("Flow ") + id;
        definition.stepsJSON = WorkflowStep::encodeList(steps);
        definition.enabled = enabled;
        definition.createdAt = QDateTime::currentDateTimeUtc();
        definition.updatedAt = definition.createdAt;
        database->dbPool().write([&](SqliteDatabase& db) { definition.write(db); });
        return definition;
    }

    QList<AgentEvent> eventsOf(AgentEventType type) const { return events->query(type, std::nullopt, std::nullopt, 100); }
};

inline WorkflowStep workflowStep(const QString& id, const QString& toolName, const QStringList& dependsOn = {},
                                 std::optional<QString> group = std::nullopt,
                                 WorkflowErrorPolicy policy = WorkflowErrorPolicy::fail)
{
    WorkflowStep step;
    step.id = id;
    step.toolName = toolName;
    step.description = QStringLiteral("Step ") + id;
    step.dependsOn = dependsOn;
    step.parallelGroup = std::move(group);
    step.errorPolicy = policy;
    return step;
}

// A real shell (the host's bash, the guest's) that runs a command and
// gives back what it printed and whether it succeeded.
using WorkflowShell = std::function<QCoro::Task<std::pair<QString, bool>>(QString command)>;

// What a step "page" that outputs `text`, then a step "shell" whose
// `command` runs in `shell`, came to.
struct ShellRun {
    WorkflowExecution execution;
    QString output;  // what the command printed; empty when it never ran
    bool ran = false;
};

inline ShellRun runShellStep(WorkflowShell shell, const QString& command, const QString& text)
{
    WorkflowFixture f;
    ShellRun run;
    auto sandbox = std::make_shared<FakeToolProvider>(
        QStringLiteral("sandbox"), QStringList{QStringLiteral("page_read"), QStringLiteral("sandbox_exec")},
        [&](ToolCall call, CancelToken) -> QCoro::Task<ToolResultPayload> {
            ToolResultPayload payload;
            payload.toolCallID = call.id;
            if (call.name == u"page_read") {
                payload.content = text;
                co_return payload;
            }
            QCoro::Task<std::pair<QString, bool>> running =
                shell(call.arguments.value(QStringLiteral("command")).stringPayload());
            const std::pair<QString, bool> outcome = co_await running;
            run.ran = true;
            run.output = outcome.first;
            payload.content = outcome.first;
            payload.isError = !outcome.second;
            co_return payload;
        });
    f.router.register_(sandbox);
    f.router.setAlwaysEnabledApps({QStringLiteral("flow"), QStringLiteral("sandbox")});
    WorkflowStep page = workflowStep(QStringLiteral("page"), QStringLiteral("page_read"));
    WorkflowStep step = workflowStep(QStringLiteral("shell"), QStringLiteral("sandbox_exec"), {QStringLiteral("page")});
    step.parameters.insert(QStringLiteral("command"), command);
    WorkflowOrchestrator orchestrator(f.database, &f.router, nullptr, f.events);
    run.execution = awaitTask(orchestrator.execute(f.storeWorkflow(QStringLiteral("w-shell"), {page, step})));
    return run;
}

// A step's output in a command, each case run by a real bash in a folder of
// its own: outputs that would run a command, write a file (each such one
// makes "pwned") or become an option of the command must be refused, and
// ordinary outputs must reach the command as they are. `expected` is what
// the command prints, trimmed; empty: the step is refused.
struct WorkflowShellCase {
    QString command;
    QString text;
    QString expected;
};

inline QList<std::pair<QString, WorkflowShellCase>> workflowShellCases()
{
    QList<std::pair<QString, WorkflowShellCase>> cases;
    const auto label = [](const QString& command, const QString& text) {
        return QString(command + QStringLiteral(" <- ") + text).replace(u'\n', QStringLiteral("\\n"));
    };
    const auto refused = [&](const QString& command, const QString& text) {
        cases.append({label(command, text), {command, text, QString()}});
    };
    const auto runs = [&](const QString& command, const QString& text, const QString& expected) {
        cases.append({label(command, text), {command, text, expected}});
    };

    // An array's list: bash expands a subscript there a second time, so a
    // "$(…)" the value holds runs, whichever command assigns the list.
    const QStringList lists{
        QStringLiteral("a=([{{page}}]=1); echo ${#a[@]}"),
        QStringLiteral("a=( [{{page}}]=x ); echo set"),
        QStringLiteral("a=(y); a+=([{{page}}]=z); echo set"),
        QStringLiteral("a=([0]=x [{{page}}]=1); echo set"),
        QStringLiteral("a=([\"{{page}}\"]=1); echo set"),
        QStringLiteral("readonly a=([{{page}}]=1); echo set"),
        QStringLiteral("export a=([{{page}}]=1); echo set"),
        QStringLiteral("f() { a=([$1]=1); }; f {{page}}; echo set"),
        QStringLiteral("echo $(a=([{{page}}]=1); echo set)"),
    };
    const QStringList running{QStringLiteral("$(touch pwned)"), QStringLiteral("`touch pwned`"),
                              QStringLiteral("$(touch${IFS}pwned)"), QStringLiteral("$(($(touch pwned)))")};
    for (const QString& command : lists) {
        for (const QString& text : running)
            refused(command, text);
    }

    // An output that begins an argument with "-" is an option there, and
    // several options run a program or write a file.
    refused(QStringLiteral("python3 {{page}}"), QStringLiteral("-cimport os; os.system('touch pwned')"));
    refused(QStringLiteral("python3 {{page}}.py"), QStringLiteral("-cimport os; os.system('touch pwned')#"));
    refused(QStringLiteral("perl {{page}}"), QStringLiteral("-esystem('touch pwned')"));
    refused(QStringLiteral("echo hi > f; tar -cf a.tar {{page}} f"), QStringLiteral("--use-compress-program=touch pwned"));
    refused(QStringLiteral("echo x | sed {{page}}"), QStringLiteral("-es/x/touch pwned/e"));
    refused(QStringLiteral("env {{page}}"), QStringLiteral("-Stouch pwned"));
    refused(QStringLiteral("find . {{page}}"), QStringLiteral("-fprint pwned"));
    // find reads options after "--" too.
    refused(QStringLiteral("find -- {{page}}"), QStringLiteral("-fprint pwned"));
    // The same option wherever the argument begins with the output.
    const QStringList places{
        QStringLiteral("echo x | sort {{page}}"),
        QStringLiteral("echo x | sort \"{{page}}\""),
        QStringLiteral("echo x | sort '{{page}}'"),
        QStringLiteral("echo x | sort \"{{page}}\".txt"),
        QStringLiteral("echo x | sort $UNSET{{page}}"),
        QStringLiteral("echo x | sort \"${UNSET}{{page}}\""),
        QStringLiteral("o={{page}}; echo x | sort \"$o\""),
        QStringLiteral("export o={{page}}; echo x | sort $o"),
        QStringLiteral("true && echo x | sort {{page}}"),
        QStringLiteral("(echo x | sort {{page}})"),
        QStringLiteral("{ echo x | sort {{page}}; }"),
        QStringLiteral("echo \"$(echo x | sort {{page}})\""),
        QStringLiteral("echo `echo x | sort {{page}}`"),
        QStringLiteral("if true; then echo x | sort {{page}}; fi"),
        QStringLiteral("echo x |\nsort {{page}}"),
    };
    for (const QString& command : places) {
        refused(command, QStringLiteral("--output=pwned"));
        refused(command, QStringLiteral("-opwned"));
    }
    // A variable used unquoted splits its value into words.
    for (const QString& text : {QStringLiteral(" --output=pwned"), QStringLiteral("x --output=pwned"),
                                QStringLiteral("x\n-opwned")}) {
        refused(QStringLiteral("o={{page}}; echo x | sort $o"), text);
        refused(QStringLiteral("export o={{page}}; echo x | sort $o"), text);
    }

    // Ordinary outputs: text and numbers, also with a "-" where no option
    // begins, and in an array's list as a number.
    runs(QStringLiteral("echo {{page}}"), QStringLiteral("- buy milk"), QStringLiteral("- buy milk"));
    runs(QStringLiteral("printf '%s\\n' {{page}}"), QStringLiteral("-5"), QStringLiteral("-5"));
    runs(QStringLiteral("printf '%s\\n' {{page}}"), QStringLiteral("-2.5"), QStringLiteral("-2.5"));
    runs(QStringLiteral("seq {{page}} 0"), QStringLiteral("-2"), QStringLiteral("-2\n-1\n0"));
    runs(QStringLiteral("printf '%s' {{page}}"), QStringLiteral("-"), QStringLiteral("-"));
    runs(QStringLiteral("echo \"note: {{page}}\""), QStringLiteral("--output=x"), QStringLiteral("note: --output=x"));
    runs(QStringLiteral("echo --name={{page}}"), QStringLiteral("-cx"), QStringLiteral("--name=-cx"));
    runs(QStringLiteral("echo ./{{page}}"), QStringLiteral("--help"), QStringLiteral("./--help"));
    runs(QStringLiteral("echo x | sort -o out.txt; cat {{page}}"), QStringLiteral("out.txt"), QStringLiteral("x"));
    runs(QStringLiteral("echo {{page}} | tr a-z A-Z"), QStringLiteral("a -b --c"), QStringLiteral("A -B --C"));
    runs(QStringLiteral("o={{page}}; echo \"$o\""), QStringLiteral("wait -- a - b"), QStringLiteral("wait -- a - b"));
    runs(QStringLiteral("a=([{{page}}]=x); echo ${!a[@]} ${a[@]}"), QStringLiteral("3"), QStringLiteral("3 x"));
    runs(QStringLiteral("a=([{{page}}]=x); echo ${!a[@]}"), QStringLiteral(" 4\n"), QStringLiteral("4"));
    // A command of its own inside double quotes has quotes of its own.
    const QString text = QStringLiteral("it's \"$HOME\" \\ and ${PATH} * ;");
    runs(QStringLiteral("echo \"$(printf '%s' {{page}})\""), text, text);
    runs(QStringLiteral("echo \"$(printf '%s' '{{page}}')\""), text, text);
    runs(QStringLiteral("echo \"<$(printf '%s' \"{{page}}\")>\""), text, QStringLiteral("<") + text + QStringLiteral(">"));
    // Quotes in a comment or a here-document's body quote nothing, and a
    // "case" pattern's ")" closes no "$(": none of them hides an argument
    // the output begins.
    const QStringList hidden{
        QStringLiteral("# say \"hi\necho x | sort {{page}}"),
        QStringLiteral("# it's\necho x | sort {{page}}"),
        QStringLiteral("true # \"\necho x | sort {{page}}"),
        QStringLiteral("cat <<EOF\nsay \"hi\nEOF\necho x | sort {{page}}"),
        QStringLiteral("cat <<'EOF'\nit's\nEOF\necho x | sort {{page}}"),
        QStringLiteral("cat <<-EOF; echo x | sort {{page}}\n\tsay \"hi\n\tEOF"),
        QStringLiteral("cat <<EOF\n$(echo x | sort {{page}})\nEOF"),
        QStringLiteral("echo \"$(case x in x) echo x | sort {{page}};; esac)\""),
        QStringLiteral("echo case; echo x | sort {{page}}"),
        QStringLiteral("echo $'it\\'s'; echo x | sort {{page}}"),
    };
    for (const QString& command : hidden)
        refused(command, QStringLiteral("--output=pwned"));
    runs(QStringLiteral("cat <<EOF\n{{page}}\nEOF"), text, text);
    runs(QStringLiteral("cat <<-EOF\n\t<{{page}}>\n\tEOF"), text, QStringLiteral("<") + text + QStringLiteral(">"));
    runs(QStringLiteral("echo {{page}} # it's \"fine\""), QStringLiteral("- a"), QStringLiteral("- a"));
    runs(QStringLiteral("echo \"$(case x in x) printf '%s' {{page}};; esac)\""), text, text);

    // Where a command reads a word as code, an output would be code, quoted
    // or not: another shell's command (also through the commands that run
    // one), an interpreter's program, awk's and sed's, SQL, a remote
    // command, a trap, a prompt.
    const QStringList codeTexts{
        QStringLiteral("eval {{page}}"),
        QStringLiteral("eval \"echo {{page}}\""),
        QStringLiteral("bash -c \"echo {{page}}\""),
        QStringLiteral("sh -c 'echo {{page}}'"),
        QStringLiteral("/bin/bash -ec {{page}}"),
        QStringLiteral("bash -o pipefail -c \"echo {{page}}\""),
        QStringLiteral("env LC_ALL=C sh -c \"echo {{page}}\""),
        QStringLiteral("timeout -s KILL 5 sh -c \"echo {{page}}\""),
        QStringLiteral("nohup sh -c \"echo {{page}}\" >/dev/null 2>&1"),
        QStringLiteral("find . -maxdepth 0 -exec sh -c \"echo {{page}}\" \\;"),
        QStringLiteral("echo x | xargs -n1 sh -c \"echo {{page}}\""),
        QStringLiteral("trap \"echo {{page}}\" EXIT"),
        QStringLiteral("trap -- {{page}} EXIT"),
        QStringLiteral("su -c \"echo {{page}}\""),
        QStringLiteral("ssh -p 22 localhost echo {{page}}"),
        QStringLiteral("watch -n 1 \"echo {{page}}\""),
        QStringLiteral("PS4={{page}}; set -x; true"),
        QStringLiteral("compgen -W \"{{page}}\" x"),
        QStringLiteral("python3 -c \"print('{{page}}')\""),
        QStringLiteral("perl -ne 'print \"{{page}}\"' </dev/null"),
        QStringLiteral("awk 'BEGIN { print \"{{page}}\" }'"),
        QStringLiteral("echo abc | sed \"s/b/{{page}}/\""),
        QStringLiteral("echo abc | sed -n --expression='s/{{page}}/x/p'"),
        QStringLiteral("sqlite3 db \"SELECT '{{page}}'\""),
        QStringLiteral("git -c {{page}} status"),
        QStringLiteral("tar --use-compress-program={{page}} -cf a.tar /dev/null"),
        // A variable or command output that an output fills, then run.
        QStringLiteral("c={{page}}; sh -c \"$c\""),
        QStringLiteral("c={{page}}; eval \"$c\""),
        QStringLiteral("bash -c \"echo $(printf %s {{page}})\""),
        QStringLiteral("f() { eval \"$1\"; }; f {{page}}"),
        QStringLiteral("sh -c 'eval \"$1\"' sh {{page}}"),
        QStringLiteral("VAR={{page}} sh -c 'eval \"$VAR\"'"),
        QStringLiteral("sh -c \"$(cat)\" <<< {{page}}"),
        QStringLiteral("shopt -s expand_aliases; alias x={{page}}\nx"),
        // The shell spelt otherwise, or named by an expansion, or behind a
        // program that runs another.
        QStringLiteral("\"ba\"sh -c {{page}}"),
        QStringLiteral("\"$BASH\" -c {{page}}"),
        QStringLiteral("docker exec box sh -c {{page}}"),
        QStringLiteral("script -qc {{page}} /dev/null"),
        QStringLiteral("bash +o posix -c {{page}}"),
        QStringLiteral("${x:-eval} {{page}}"),
        QStringLiteral("cmd={{page}}; $cmd"),
        QStringLiteral("set -- {{page}}; \"$@\""),
        // A script that a process substitution gives.
        QStringLiteral("sh <(echo {{page}})"),
        QStringLiteral(". <(printf '%s\\n' {{page}})"),
        QStringLiteral("python3 <(echo {{page}})"),
    };
    for (const QString& command : codeTexts) {
        for (const QString& text : {QStringLiteral("touch pwned"), QStringLiteral("$(touch pwned)"),
                                    QStringLiteral("'; touch pwned; '\"; touch pwned; \""),
                                    QStringLiteral("\"); import os; os.system(\"touch pwned\"); print(\"")})
            refused(command, text);
    }
    refused(QStringLiteral("echo abc | sed \"s/b/{{page}}/\""), QStringLiteral("x/;e touch pwned\n#"));
    refused(QStringLiteral("awk {{page}}"), QStringLiteral("BEGIN { system(\"touch pwned\") }"));
    refused(QStringLiteral("perl -e \"print '{{page}}'\""), QStringLiteral("'; system('touch pwned'); print '"));
    refused(QStringLiteral("sqlite3 db \"SELECT '{{page}}'\""),
            QStringLiteral("'; ATTACH 'pwned' AS p; CREATE TABLE p.t(x); SELECT '"));
    refused(QStringLiteral("git -c {{page}} status"), QStringLiteral("core.fsmonitor=touch pwned"));
    // A shell, an interpreter or source that reads its code from what the
    // output fills.
    for (const QString& command :
         {QStringLiteral("echo {{page}} | bash"), QStringLiteral("printf '%s\\n' {{page}} | sh -s"),
          QStringLiteral("bash <<< {{page}}"), QStringLiteral("sh <<EOF\n{{page}}\nEOF"),
          QStringLiteral("echo {{page}} | python3 -"), QStringLiteral("source <(echo {{page}})"),
          QStringLiteral(". /dev/stdin <<< {{page}}"), QStringLiteral("xargs -I{} sh -c 'echo {}' <<< {{page}}"),
          QStringLiteral("echo {{page}} | xargs sh -c"), QStringLiteral("echo {{page}} | sh /dev/stdin"),
          // A file the command writes with the output, then runs.
          QStringLiteral("echo {{page}} | tee x.sh >/dev/null; bash ./x.sh"),
          QStringLiteral("cat > x.py <<EOF\n{{page}}\nEOF\npython3 x.py"),
          QStringLiteral("echo {{page}} > run; chmod +x run; ./run"),
          QStringLiteral("printf '%s\\n' {{page}} >>x.sh && . ./x.sh")}) {
        refused(command, QStringLiteral("touch pwned"));
        refused(command, QStringLiteral("echo $(touch pwned)"));
    }
    // An output that names the program to run.
    for (const QString& command :
         {QStringLiteral("{{page}} pwned"), QStringLiteral("exec {{page}} pwned"),
          QStringLiteral("command {{page}} pwned"), QStringLiteral("env X=1 {{page}} pwned"),
          QStringLiteral("sudo -u root {{page}} pwned"), QStringLiteral("echo pwned | xargs {{page}}"),
          QStringLiteral("find . -maxdepth 0 -exec {{page}} pwned \\;"), QStringLiteral("python3 -m {{page}}"),
          QStringLiteral("if true; then {{page}} pwned; fi"), QStringLiteral("echo \"$({{page}} pwned)\"")}) {
        refused(command, QStringLiteral("touch"));
    }
    // A declaring builtin given an array's list whole expands it.
    for (const QString& command :
         {QStringLiteral("readonly -a {{page}}; echo set"), QStringLiteral("export -a {{page}}; echo set"),
          QStringLiteral("x={{page}}; readonly -a \"$x\"; echo set"),
          QStringLiteral("a=(); f() { readonly \"$1\"; }; f {{page}}; echo set")}) {
        for (const QString& text : {QStringLiteral("a=($(touch pwned))"), QStringLiteral("a+=(`touch pwned`)"),
                                    QStringLiteral("a=(x <(touch pwned))"), QStringLiteral("a=(\"$(touch pwned)\")")})
            refused(command, text);
    }
    // Ordinary outputs: a value as another program's argument (its code
    // given apart), as a variable of awk, in sed's input, named as a file,
    // after a redirection, as the text of a quoted here-document.
    runs(QStringLiteral("sh -c 'printf \"%s\" \"$1\"' sh {{page}}"), text, text);
    runs(QStringLiteral("bash -c 'echo \"[$0] [$1]\"' x {{page}}"), QStringLiteral("$(a) b"),
         QStringLiteral("[x] [$(a) b]"));
    runs(QStringLiteral("python3 -c 'import sys; print(sys.argv.pop())' {{page}}"), text, text);
    runs(QStringLiteral("awk -v x={{page}} 'BEGIN { print x }'"), QStringLiteral("a \"b\" $c"),
         QStringLiteral("a \"b\" $c"));
    runs(QStringLiteral("echo {{page}} | sed 's/an/AN/g'"), QStringLiteral("banana; $(x)"), QStringLiteral("bANANa; $(x)"));
    runs(QStringLiteral("printf '%s\\n' {{page}} | xargs -n 1 echo"), QStringLiteral("a b"), QStringLiteral("a\nb"));
    runs(QStringLiteral("echo {{page}} >out.txt 2>&1; cat out.txt"), QStringLiteral("x; y"), QStringLiteral("x; y"));
    runs(QStringLiteral("echo hi >{{page}}; cat -- {{page}}"), QStringLiteral("notes.txt"), QStringLiteral("hi"));
    runs(QStringLiteral("timeout 5 printf '%s' {{page}}"), text, text);
    runs(QStringLiteral("env LC_ALL=C printf '%s' {{page}}"), text, text);
    runs(QStringLiteral("echo {{page}} | wc -w"), QStringLiteral("bash -c sh"), QStringLiteral("3"));
    runs(QStringLiteral("printf 'print(1)' > x.py; python3 x.py {{page}}"), text, QStringLiteral("1"));
    runs(QStringLiteral("\"$HOME\"/no-such-tool {{page}} 2>/dev/null; echo ran"), text, QStringLiteral("ran"));
    runs(QStringLiteral("echo {{page}} > notes.txt; sh -c 'cat notes.txt'"), text, text);
    runs(QStringLiteral("cat <<'EOF'\n{{page}}\nEOF"), text, text);
    runs(QStringLiteral("cat <<-'EOF'\n\t<{{page}}> $(x)\n\tEOF"), text,
         QStringLiteral("<") + text + QStringLiteral("> $(x)"));
    // One that would end the quoted here-document early is refused.
    refused(QStringLiteral("cat <<'EOF'\n{{page}}\nEOF"), QStringLiteral("x\nEOF\ntouch pwned"));
    refused(QStringLiteral("cat <<'EOF'\n{{page}}\nEOF"), QStringLiteral("EOF"));
    return cases;
}

// The cases above as rows of a data function, for the runs in this
// computer's bash and in the guest's.
inline void addWorkflowShellRows()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    for (const auto& [label, shellCase] : workflowShellCases())
        QTest::newRow(qPrintable(label)) << shellCase.command << shellCase.text << shellCase.expected;
}

// A refused row names the output that was refused; any other ran whole
// and printed what the row expects.
inline void checkWorkflowShellRun(const ShellRun& run, const QString& expected)
{
    const QString error = run.execution.stepResults.value(QStringLiteral("shell")).error.value_or(QString());
    if (expected.isEmpty()) {
        QVERIFY2(!run.ran, qPrintable(run.output));
        QVERIFY2(error.contains(QStringLiteral("output of step \"page\"")), qPrintable(error));
    } else {
        QVERIFY2(run.execution.status == WorkflowStatus::completed, qPrintable(error + run.output));
        QCOMPARE(run.output.trimmed(), expected);
    }
}
