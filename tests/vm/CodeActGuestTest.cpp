/*
 * Runs Python blocks in a real guest through CodeActExecutor and checks what comes back: output,
 * exit codes, tool calls, saved globals and log entries. A block asks for a tool by putting a
 * signed request file into its call's inbox folder; the host checks it against the block's code
 * and the permission rules, runs the tool and answers through the outbox. Fixture wires the
 * executor to a router with ProbeTools, whose recorded runs and paths show what reached a tool.
 * Some tests add a second guest program, or bring a stop, a reset or the executor's deletion in
 * mid-run.
 */
#include "AwaitTask.h"
#include "CancelWhenGuestShows.h"
#include "TestRegistry.h"
#include "TestDataFolder.h"
#include "VmTestGuest.h"

#include "assistant/AssistantToolRouter.h"
#include "assistant/ToolApprover.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "tools/AgentToolProvider.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/codeact/CodeActTool.h"
#include "vm/desktop/VMState.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <limits>

namespace {

// Tools a block calls back: "probe_read" (runs freely) echoes its
// arguments, "probe_wait" too a second later, and "probe_secret" as the
// memories file would; "probe_write" needs approval; "guest_read" runs a
// guest command of its own through the bridge.
class ProbeTools : public AgentToolProvider {
public:
    explicit ProbeTools(LinuxBridge* bridge) : m_bridge(bridge) {}
    using AgentToolProvider::execute;
    QString appID() const override { return QStringLiteral("probe"); }
    QStringList providedToolNames() const override
    {
        return {QStringLiteral("probe_read"), QStringLiteral("probe_write"), QStringLiteral("guest_read"),
                QStringLiteral("probe_wait"), QStringLiteral("probe_secret")};
    }
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override
    {
        QList<QJsonObject> definitions;
        const QJsonObject properties{{QStringLiteral("path"), QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}}}};
        for (const QString& name : providedToolNames())
            definitions.append(toolDefinition(format, name, name, objectSchema(properties)));
        return definitions;
    }
    QString displayLabel(const ToolCall& call) const override { return call.name; }
    // False for probe_secret alone, so the permission rules can tell it from the other tools as
    // one that reaches outside the workspace.
    bool staysInWorkspace(const QString& toolName) const override { return toolName != QLatin1String("probe_secret"); }
    QString toolVersion() const override { return QStringLiteral("1"); }
    // The name and path are noted before any wait, so the lists give the order in which calls
    // started, and a call refused beforehand leaves no trace in them. The input is taken by value
    // because the coroutine goes on using it after it was suspended.
    QCoro::Task<AgentToolOutput> execute(AgentToolInput input, CancelToken) override
    {
        QElapsedTimer started;
        started.start();
        runs.append(input.toolName);
        // A call without a path adds an empty string, which keeps paths in step with runs, index
        // by index.
        paths.append(textMember(input.parameters, QStringLiteral("path")).value_or(QString()));
        if (input.toolName == QLatin1String("probe_wait"))
            co_await QCoro::sleepFor(std::chrono::seconds(1));
        if (input.toolName == QLatin1String("guest_read")) {
            // The guest has to serve this command while the calling block is itself still running
            // there and waiting for the answer.
            const GuestCommandResult result = co_await m_bridge->exec(QStringLiteral("echo from-guest"), 20);
            co_return AgentToolOutput::succeeded(ToolOutputData::text(result.output), started, toolVersion());
        }
        // The answer repeats the arguments, so Python code reads a passed path back as
        // answer['args']['path'] and the test learns what the host received.
        QJsonObject args;
        for (auto it = input.parameters.begin(); it != input.parameters.end(); ++it)
            args.insert(it.key(), it.value().anyValue());
        co_return AgentToolOutput::succeeded(
            ToolOutputData::text(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("tool"), input.toolName},
                                                                            {QStringLiteral("args"), args}})
                                                       .toJson(QJsonDocument::Compact))),
            started, toolVersion());
    }
    QStringList runs;
    QStringList paths;  // each run's "path" argument

private:
    // Not owned: the bridge has to outlive these tools.
    LinuxBridge* m_bridge;
};

// Starts a Python program of guest root's own, apart from any block, once
// the file it writes when done is gone; gives the start's exit code.
int startGuestRootProgram(LinuxBridge& bridge, const QString& doneFile, const QString& script)
{
    // The script goes in as the argument $1, so its quotes need no escaping. setsid -f puts the
    // program into a session of its own and returns at once, and the redirections keep it from
    // holding the command's output open, which could make exec wait for the whole program. The old
    // done file goes first, so that a report from an earlier run is not taken for this one's.
    return awaitTask(bridge.exec(QStringLiteral("rm -f %1; setsid -f python3 -c \"$1\" >/dev/null 2>&1 </dev/null")
                                     .arg(doneFile),
                                 {script}, 20))
        .exitCode;
}

// A block's function that asks the host for any tool with any arguments
// through the raw helper, with a name the code computes (no call of its
// own), and gives the answer's path or the refusal.
QString attemptDefinition()
{
    // Going through _tovimble_call means that no call under the tool's own name stands in the
    // block's code, which is what the tests need. A refusal comes back as the error's message in
    // place of a path, so print shows either one.
    return QStringLiteral(
        "import tovimble_tools\n"
        "def attempt(tool, **args):\n"
        "    try:\n"
        "        return tovimble_tools._tovimble_call(tool, **args)['args'].get('path')\n"
        "    except CodeActToolError as error:\n"
        "        return error.message\n");
}

// Gives the same answer to each request and notes the tool name and the block side by side, so
// entry n of one list belongs to entry n of the other.
class CountingApprover : public ToolApprover {
public:
    explicit CountingApprover(ToolApprovalDecision decision) : decision(decision) {}
    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest request, CancelToken) override
    {
        requests.append(request.call.name);
        blocks.append(request.block);
        co_return decision;
    }
    ToolApprovalDecision decision;
    QStringList requests;
    QList<CodeActBlockID> blocks;  // of each request
};

// Members are built in the order they are declared and torn down in reverse, so router and events,
// which the executor takes, stand before it. Moving executor above them would hand it members that
// are not yet built.
struct Fixture {
    explicit Fixture(VmTestGuest* guest)
        : router(nullptr), executor(&guest->bridge(), &router, events), probe(std::make_shared<ProbeTools>(&guest->bridge()))
    {
        // The router gets two providers: the probe tools that a block calls back, and python_act
        // itself for the tests that go through the router as the model's calls do.
        router.register_(probe);
        router.register_(std::make_shared<CodeActTool>(&executor, &guest->state()));
        QObject::connect(&executor, &CodeActExecutor::outputChunk,
                         [this](const CodeActOutputChunk& chunk) { chunks.append(chunk); });
    }
    ~Fixture()
    {
        // Runs before the members are destroyed, while executor can still be used. run() lists its
        // conversations itself; one used directly on the executor is reset here only if the test
        // adds it.
        for (const QUuid& id : conversations)
            executor.resetSession(id);
    }
    // The model's calls of the conversation run as the chat's would, each
    // call that asks allowed once.
    std::shared_ptr<CountingApprover> runAsTheChat(VmTestGuest* guest, const QUuid& conversation)
    {
        // The current conversation is set on the guest's state, which outlives the fixture, so the
        // tests that use this put it back to none at their end.
        conversations.append(conversation);
        guest->state().setCurrentConversationID(conversation);
        auto approver = std::make_shared<CountingApprover>(ToolApprovalDecision::allowOnce);
        router.setApprover(approver);
        router.setToolExecutionTimeout(120);
        return approver;
    }
    CodeActResult run(const QString& code, const QUuid& conversation, int limitMs = 60000)
    {
        if (!conversations.contains(conversation))
            conversations.append(conversation);
        // Call ids count up from call-1 within a fixture; the check of parentToolCallID relies on
        // that first id.
        return awaitTask(executor.execute(code, conversation, QStringLiteral("call-") + QString::number(++calls)), limitMs);
    }
    QString liveText(bool stderrToo = false) const
    {
        QString text;
        for (const CodeActOutputChunk& chunk : chunks) {
            if (!chunk.isStderr || stderrToo)
                text += chunk.text;
        }
        return text;
    }

    TestDataFolder data;
    std::shared_ptr<AgentEventStore> events = std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>());
    AssistantToolRouter router;
    CodeActExecutor executor;
    std::shared_ptr<ProbeTools> probe;
    QList<CodeActOutputChunk> chunks;
    QList<QUuid> conversations;
    int calls = 0;
};

}  // namespace

// Python blocks in the real guest: live output, tool calls back into the
// app, globals between blocks, time limits.
class CodeActGuestTest : public QObject {
    Q_OBJECT

private slots:
    // One block mixes prints with tool calls, so the order of its output shows that each call
    // waited for its answer before the next line ran.
    void blockCallsToolsStreamsOutputAndKeepsGlobals()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QUuid conversation = QUuid::createUuid();
        const CodeActResult first = fixture.run(QStringLiteral(
            "print('one')\n"
            "answer = probe_read(path='/etc/hostname')\n"
            "print(answer['tool'], answer['args']['path'])\n"
            "print(guest_read())\n"
            "x = 5\n"
            "print('two')\n"), conversation);
        QVERIFY2(first.exitCode == 0, qPrintable(first.stderr_ + first.stdout_));
        QCOMPARE(first.stdout_, QStringLiteral("one\nprobe_read /etc/hostname\nfrom-guest\ntwo\n"));
        // Live output arrived line by line, in order, without tags.
        QCOMPARE(fixture.liveText(), first.stdout_);
        QCOMPARE(fixture.probe->runs, QStringList({QStringLiteral("probe_read"), QStringLiteral("guest_read")}));
        // Each inner call is logged as a child of the block's call.
        const QList<AgentEvent> logged = fixture.events->query(AgentEventType::toolCall);
        QCOMPARE(logged.size(), 2);
        const AgentEvent& read = logged.last();  // newest first
        QCOMPARE(read.toolName, std::optional<QString>(QStringLiteral("probe_read")));
        QCOMPARE(read.outputStatus, std::optional<bool>(true));
        // Ids are logged in upper case and without braces, so a comparison with QUuid's default
        // text would fail.
        QCOMPARE(read.conversationID, std::optional<QString>(conversation.toString(QUuid::WithoutBraces).toUpper()));
        const QJsonObject metadata = QJsonDocument::fromJson(read.metadata.value_or(QString()).toUtf8()).object();
        QCOMPARE(metadata.value(QStringLiteral("parentToolCallID")).toString(), QStringLiteral("call-1"));
        QCOMPARE(metadata.value(QStringLiteral("origin")).toString(), QStringLiteral("codeact"));
        // 8 characters up to and with the colon, 15 for the quoted path and 1 closing brace make
        // 24.
        QCOMPARE(metadata.value(QStringLiteral("inputBytes")).toString(), QStringLiteral("24"));  // {"path":"/etc/hostname"}

        // x was set to 5 by the block before; a second run of the same conversation finds it
        // saved, so 6 is printed.
        const CodeActResult second = fixture.run(QStringLiteral("print(x + 1)\n"), conversation);
        QCOMPARE(second.stdout_, QStringLiteral("6\n"));
        QCOMPARE(second.exitCode, 0);

        // Another conversation does not see those globals.
        const CodeActResult other = fixture.run(QStringLiteral("print('x' in globals())\n"), QUuid::createUuid());
        QCOMPARE(other.stdout_, QStringLiteral("False\n"));
    }

    // The same code runs twice: first with no approver set, where the block gets a
    // CodeActToolError it can catch, then with one that allows the call. runs is still empty after
    // the refusal, so the tool was not even started.
    void toolCallsPassThePermissionRules()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QString code = QStringLiteral(
            "try:\n"
            "    probe_write(path='a')\n"
            "    print('ran')\n"
            "except CodeActToolError as error:\n"
            "    print('refused')\n");
        // No one to approve: the call is refused and the tool never runs.
        CodeActResult result = fixture.run(code, QUuid::createUuid());
        QCOMPARE(result.stdout_, QStringLiteral("refused\n"));
        QVERIFY(fixture.probe->runs.isEmpty());

        auto approver = std::make_shared<CountingApprover>(ToolApprovalDecision::allowOnce);
        fixture.router.setApprover(approver);
        result = fixture.run(code, QUuid::createUuid());
        QCOMPARE(result.stdout_, QStringLiteral("ran\n"));
        QCOMPARE(approver->requests, QStringList{QStringLiteral("probe_write")});
    }

    void blocksCannotStartBlocksNorTakeForgedRequests()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // Three attempts: python_act called from a block, refused by name; a request file that is
        // broken JSON; and a well-formed one whose mac is a guess. Each file is written under a
        // .tmp name and renamed, so the host does not meet a half-written one. Both files are
        // taken from the inbox without an answer, hence the empty outbox listing.
        const CodeActResult result = fixture.run(QStringLiteral(
            "import json, os, time, tovimble_tools\n"
            "try:\n"
            "    tovimble_tools._tovimble_call('python_act', code='print(1)')\n"
            "except CodeActToolError as error:\n"
            "    print('nested:', error.message)\n"
            "inbox = os.environ['TOVIMBLE_INBOX']\n"
            "forged = json.dumps({'body': json.dumps({'id': 'f' * 32, 'tool': 'probe_read', 'args': {}}), 'mac': 'guess'})\n"
            "for name, text in (('e' * 32, '{\"body\": 1'), ('f' * 32, forged)):\n"
            "    with open(os.path.join(inbox, name + '.req.json.tmp'), 'w') as f:\n"
            "        f.write(text)\n"
            "    os.rename(os.path.join(inbox, name + '.req.json.tmp'), os.path.join(inbox, name + '.req.json'))\n"
            // The host takes a request away once it is done with it, after any
            // answer: wait for that, not for a time.
            "names = [os.path.join(inbox, n + '.req.json') for n in ('e' * 32, 'f' * 32)]\n"
            "deadline = time.time() + 120\n"
            "while any(os.path.exists(n) for n in names) and time.time() < deadline:\n"
            "    time.sleep(0.05)\n"
            "print('taken:', not any(os.path.exists(n) for n in names))\n"
            "print('answered:', sorted(os.listdir(os.environ['TOVIMBLE_OUTBOX'])))\n"),
                                                 QUuid::createUuid());
        QVERIFY2(result.exitCode == 0, qPrintable(result.stderr_));
        QCOMPARE(result.stdout_, QStringLiteral("nested: python_act cannot be called from inside a python_act block.\n"
                                                "taken: True\n"
                                                "answered: []\n"));
        QVERIFY(fixture.probe->runs.isEmpty());
    }

    // The host answers a request only where a call in the block's code
    // could have made it. A block that holds the run's key (guest root can
    // take it from the block) gets no tool its code does not call, however
    // the name is otherwise written (a variable of it), nor other values
    // than those the code writes out at a call; only the values the code
    // computes are its to choose.
    void aRequestIsAnsweredOnlyWhereTheCodeCallsTheTool()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // Trace: probe_secret is put together from two strings and named only as a variable, and
        // probe_write is called only in a comment, so both are refused as not called. probe_read
        // has a written value, fixed, so chosen is refused and fixed passes even through the
        // helper. probe_wait takes its path from a variable, so the host does not hold it to one
        // value, and chosen passes.
        const CodeActResult result = fixture.run(attemptDefinition() + QStringLiteral(
            "probe_secret = 'only a variable of the name'\n"
            "print(attempt('probe_' + 'secret'))\n"
            "# probe_write(path='x') is called only in this comment\n"
            "print(attempt('probe_write', path='x'))\n"
            "print(probe_read(path='fixed')['args']['path'])\n"
            "print(attempt('probe_read', path='chosen'))\n"
            "print(attempt('probe_read', path='fixed'))\n"
            "where = 'computed'\n"
            "print(probe_wait(path=where)['args']['path'])\n"
            "print(attempt('probe_wait', path='chosen'))\n"),
                                                 QUuid::createUuid());
        QVERIFY2(result.exitCode == 0, qPrintable(result.stderr_));
        QCOMPARE(result.stdout_,
                 QStringLiteral("Tool 'probe_secret' is not called in this python_act block's code; a block may call "
                                "only the tools its code calls.\n"
                                "Tool 'probe_write' is not called in this python_act block's code; a block may call "
                                "only the tools its code calls.\n"
                                "fixed\n"
                                "Tool 'probe_read' was asked with arguments that no call of it in this python_act "
                                "block's code passes.\n"
                                "fixed\ncomputed\nchosen\n"));
        // Seven requests are tried and three refused, which leaves these four runs and the four
        // log entries below.
        QCOMPARE(fixture.probe->runs, QStringList({QStringLiteral("probe_read"), QStringLiteral("probe_read"),
                                                   QStringLiteral("probe_wait"), QStringLiteral("probe_wait")}));
        QCOMPARE(fixture.probe->paths, QStringList({QStringLiteral("fixed"), QStringLiteral("fixed"),
                                                    QStringLiteral("computed"), QStringLiteral("chosen")}));
        // Nothing refused shows as a call of the block.
        QCOMPARE(fixture.events->query(AgentEventType::toolCall).size(), 4);
    }

    // A dict written out and unpacked holds its values as written ones do;
    // a block that reaches its own globals past the reader, here to put
    // its own function under the tool's name, gets no call at all.
    void unpackedValuesAndReachedGlobalsAdmitNoOtherCall()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QString attempt = attemptDefinition();
        // The dict after ** is written out in the code, so its value counts as fixed, just as
        // path='fixed' would, and chosen is refused.
        const CodeActResult unpacked = fixture.run(attempt + QStringLiteral(
            "print(probe_read(**{'path': 'fixed'})['args']['path'])\n"
            "print(attempt('probe_read', path='chosen'))\n"),
                                                   QUuid::createUuid());
        QVERIFY2(unpacked.exitCode == 0, qPrintable(unpacked.stderr_));
        QCOMPARE(unpacked.stdout_, QStringLiteral("fixed\nTool 'probe_read' was asked with arguments that no call of it "
                                                  "in this python_act block's code passes.\n"));
        // globals is imported from builtins under another name and used to replace probe_read. The
        // written call then runs the block's own lambda and does not reach the probe tool, and the
        // later request for probe_read is refused although its path equals the written one.
        const CodeActResult reached = fixture.run(attempt + QStringLiteral(
            "from builtins import globals as g\n"
            "g()['probe_read'] = lambda **args: {'args': {'path': 'its own'}}\n"
            "print(probe_read(path='fixed')['args']['path'])\n"
            "print(attempt('probe_read', path='fixed'))\n"),
                                                  QUuid::createUuid());
        QVERIFY2(reached.exitCode == 0, qPrintable(reached.stderr_));
        QCOMPARE(reached.stdout_, QStringLiteral("its own\nTool 'probe_read' is not called in this python_act block's "
                                                 "code; a block may call only the tools its code calls.\n"));
        QCOMPARE(fixture.probe->paths, QStringList{QStringLiteral("fixed")});
    }

    // What guest root can still do: another guest process reads the run's
    // key out of the block's memory, checked against a signed request it
    // sees, and signs requests of its own. It gets no tool the code does
    // not call and no other value where the code writes one out; where the
    // code computes the value it chooses it, and that call shows as the
    // block's.
    void guestRootTakesTheKeyFromTheBlock()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // The program waits for a request of the call named stolen, then reads the writable heap
        // and unnamed memory of Python processes that work on that call. A run of exactly 32 hex
        // digits counts as the key once its HMAC-SHA256 over the request's body equals the
        // request's mac. With it ask() signs one request per tool and reads isError from the
        // answer. The report is renamed into place, so the block cannot read half of it.
        const QString thief = QStringLiteral(
            "import glob, hashlib, hmac, json, os, re, time\n"
            "deadline = time.time() + 100\n"
            "found = []\n"
            "while not found and time.time() < deadline:\n"
            "    found = glob.glob('/mnt/shared/codeact/*/calls/stolen/inbox/*.req.json')\n"
            "    time.sleep(0.005)\n"
            "request = json.load(open(found[0]))\n"
            "body, mac = request['body'].encode(), request['mac']\n"
            "key = None\n"
            "for pid in [p for p in os.listdir('/proc') if p.isdigit() and p != str(os.getpid())]:\n"
            "    try:\n"
            "        command = open('/proc/%s/cmdline' % pid, 'rb').read().split(b'\\0')\n"
            "    except OSError:\n"
            "        continue\n"
            "    if b'python' not in command[0] or not any(b'calls/stolen' in part for part in command):\n"
            "        continue\n"
            "    with open('/proc/%s/maps' % pid) as maps, open('/proc/%s/mem' % pid, 'rb', 0) as memory:\n"
            "        for line in maps:\n"
            "            fields = line.split()\n"
            "            if not fields[1].startswith('rw') or (len(fields) > 5 and fields[5] != '[heap]'):\n"
            "                continue\n"
            "            start, end = (int(x, 16) for x in fields[0].split('-'))\n"
            "            try:\n"
            "                memory.seek(start)\n"
            "                data = memory.read(end - start)\n"
            "            except (OSError, ValueError, OverflowError):\n"
            "                continue\n"
            "            for match in re.finditer(rb'(?<![0-9a-f])[0-9a-f]{32}(?![0-9a-f])', data):\n"
            "                signed = hmac.new(match.group(), body, hashlib.sha256).hexdigest()\n"
            "                if hmac.compare_digest(signed, mac):\n"
            "                    key = match.group()\n"
            "                    break\n"
            "            if key:\n"
            "                break\n"
            "    if key:\n"
            "        break\n"
            "inbox = os.path.dirname(found[0])\n"
            "outbox = os.path.join(os.path.dirname(inbox), 'outbox')\n"
            "def ask(tool, args):\n"
            "    name = os.urandom(16).hex()\n"
            "    text = json.dumps({'id': name, 'tool': tool, 'args': args})\n"
            "    signed = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()\n"
            "    with open(os.path.join(inbox, name + '.req.json.tmp'), 'w') as f:\n"
            "        json.dump({'body': text, 'mac': signed}, f)\n"
            "    os.rename(os.path.join(inbox, name + '.req.json.tmp'), os.path.join(inbox, name + '.req.json'))\n"
            "    answer = os.path.join(outbox, name + '.resp.json')\n"
            "    while not os.path.exists(answer) and time.time() < deadline:\n"
            "        time.sleep(0.01)\n"
            "    return 'refused' if json.load(open(answer))['isError'] else 'answered'\n"
            "report = ['key: ' + ('taken' if key else 'not found')]\n"
            "if key:\n"
            "    for tool in ('probe_secret', 'probe_read', 'probe_wait'):\n"
            "        report.append(tool + ': ' + ask(tool, {'path': 'thief'}))\n"
            "open('/tmp/codeact-thief.tmp', 'w').write('\\n'.join(report) + '\\n')\n"
            "os.rename('/tmp/codeact-thief.tmp', '/tmp/codeact-thief.done')\n");
        // Started before the block, so it is already looking when the first request appears.
        QCOMPARE(startGuestRootProgram(guest->bridge(), QStringLiteral("/tmp/codeact-thief.done"), thief), 0);
        const QUuid conversation = QUuid::createUuid();
        // run() is not used because it numbers the call ids; this call must be named stolen, the
        // folder the program looks for. The waits are nested: the block gives the report 95 s and
        // the host gives the block 130 s, so a report that does not come ends the block with an
        // error before the host stops waiting.
        fixture.conversations.append(conversation);
        // The block's first call waits a second in the host, its request in
        // the inbox all along; then the block waits for the thief's report.
        const CodeActResult result = awaitTask(fixture.executor.execute(QStringLiteral(
            "import os, time\n"
            "where = 'mine'\n"
            "print(probe_wait(path=where)['args']['path'])\n"
            "print(probe_read(path='bait')['args']['path'])\n"
            "deadline = time.time() + 95\n"
            "while not os.path.exists('/tmp/codeact-thief.done') and time.time() < deadline:\n"
            "    time.sleep(0.05)\n"
            "print(open('/tmp/codeact-thief.done').read(), end='')\n"),
            conversation, QStringLiteral("stolen")), 130000);
        QVERIFY2(result.exitCode == 0, qPrintable(result.stderr_));
        // probe_secret is not called in the block's code and probe_read has the written value
        // bait, so both are refused for the path thief. probe_wait takes its path from the
        // variable where, so the host answers that one.
        QCOMPARE(result.stdout_, QStringLiteral("mine\nbait\nkey: taken\nprobe_secret: refused\nprobe_read: refused\n"
                                                "probe_wait: answered\n"));
        QCOMPARE(fixture.probe->paths,
                 QStringList({QStringLiteral("mine"), QStringLiteral("bait"), QStringLiteral("thief")}));
        // The thief's call is logged under the block's call, as one of its own.
        const QList<AgentEvent> logged = fixture.events->query(AgentEventType::toolCall);
        // These are mine, bait and thief; the two refused requests add no event. The newest comes
        // first, so first() is the program's call.
        QCOMPARE(logged.size(), 3);
        const QJsonObject metadata = QJsonDocument::fromJson(logged.first().metadata.value_or(QString()).toUtf8()).object();
        QCOMPARE(metadata.value(QStringLiteral("parentToolCallID")).toString(), QStringLiteral("stolen"));
    }

    // The exit status a block's runner reports past an int's range stays at
    // the end it passed, so a failing block never reads as exit 0.
    void exitStatusesBeyondAnIntHoldAtItsEnds_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("exitCode");
        // Cutting a value down to 32 bits would turn some of these into something else: the low 32
        // bits of 2^63 are all zero, which would read as success. The expected result is the
        // nearest int instead.
        QTest::newRow("3e9") << QStringLiteral("3000000000") << std::numeric_limits<int>::max();
        QTest::newRow("-3e9") << QStringLiteral("-3000000000") << std::numeric_limits<int>::min();
        QTest::newRow("2^31") << QStringLiteral("2**31") << std::numeric_limits<int>::max();
        QTest::newRow("2^63") << QStringLiteral("2**63") << std::numeric_limits<int>::max();
        QTest::newRow("-2^63 - 1") << QStringLiteral("-2**63 - 1") << std::numeric_limits<int>::min();
        QTest::newRow("10^30") << QStringLiteral("10**30") << std::numeric_limits<int>::max();
        QTest::newRow("2^31 - 1") << QStringLiteral("2**31 - 1") << std::numeric_limits<int>::max();
        QTest::newRow("-2^31") << QStringLiteral("-2**31") << std::numeric_limits<int>::min();
        // Kept in a single byte, 256 would become 0; the number has to arrive whole.
        QTest::newRow("256") << QStringLiteral("256") << 256;
    }
    void exitStatusesBeyondAnIntHoldAtItsEnds()
    {
        QFETCH(QString, status);
        QFETCH(int, exitCode);
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // The status is put into the code as an expression, so Python works out 2**63 with its
        // unbounded integers and the test needs no number that a C++ integer cannot hold.
        const CodeActResult result = fixture.run(QStringLiteral("raise SystemExit(%1)\n").arg(status), QUuid::createUuid());
        QCOMPARE(result.exitCode, exitCode);
    }

    // Another guest process that watches the run's folders sees the block's
    // requests: it can neither turn one into a call of another tool or of
    // other arguments, nor have it answered twice.
    void aWatcherInTheGuestCannotReuseTheBlocksRequests()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // Copies a request of the block and puts three variants into the inbox: a with another
        // tool, b with the same tool and another path, c unchanged under a new file name. The
        // changed bodies keep the old mac, which no longer fits them, while c repeats the id of a
        // request already made.
        const QString watcher = QStringLiteral(
            "import glob, json, os, time\n"
            "deadline = time.time() + 100\n"
            "found = []\n"
            "while not found and time.time() < deadline:\n"
            "    found = glob.glob('/mnt/shared/codeact/*/calls/watched/inbox/*.req.json')\n"
            "    time.sleep(0.002)\n"
            "inbox = os.path.dirname(found[0])\n"
            "request = json.load(open(found[0]))\n"
            "def put(name, text):\n"
            "    with open(os.path.join(inbox, name + '.req.json.tmp'), 'w') as f:\n"
            "        f.write(text)\n"
            "    os.rename(os.path.join(inbox, name + '.req.json.tmp'), os.path.join(inbox, name + '.req.json'))\n"
            "def altered(tool, args):\n"
            "    if 'secret' in request:\n"
            "        return json.dumps({'tool': tool, 'args': args, 'secret': request['secret']})\n"
            "    body = json.loads(request['body'])\n"
            "    body.update(tool=tool, args=args)\n"
            "    return json.dumps(dict(request, body=json.dumps(body)))\n"
            "put('a' * 32, altered('probe_secret', {}))\n"
            "put('b' * 32, altered('probe_wait', {'path': 'forged'}))\n"
            "put('c' * 32, json.dumps(request))\n"
            "open('/tmp/codeact-watcher.done', 'w').write(' '.join(sorted(request)))\n");
        QCOMPARE(startGuestRootProgram(guest->bridge(), QStringLiteral("/tmp/codeact-watcher.done"), watcher), 0);
        const QUuid conversation = QUuid::createUuid();
        // The call is named watched, the folder the watcher looks for. probe_wait keeps the first
        // request open for a second, long enough for a look every 2 ms to find it. The block then
        // stays until the inbox is empty: if it ended sooner, the variants might go unread and the
        // counts below would prove nothing.
        fixture.conversations.append(conversation);
        // The block waits until the watcher has written and the host has
        // taken every request.
        const CodeActResult result = awaitTask(fixture.executor.execute(QStringLiteral(
            "import os, time\n"
            "print(probe_wait(path='legit')['args']['path'])\n"
            "deadline = time.time() + 60\n"
            "while not os.path.exists('/tmp/codeact-watcher.done') and time.time() < deadline:\n"
            "    time.sleep(0.05)\n"
            "inbox = os.environ['TOVIMBLE_INBOX']\n"
            "while any(name.endswith('.req.json') for name in os.listdir(inbox)) and time.time() < deadline:\n"
            "    time.sleep(0.05)\n"
            "print(open('/tmp/codeact-watcher.done').read())\n"),
            conversation, QStringLiteral("watched")), 120000);
        QVERIFY2(result.exitCode == 0, qPrintable(result.stderr_));
        // Just the first line is fixed; the watcher's line after it lists the member names of the
        // request it saw.
        QVERIFY2(result.stdout_.startsWith(QStringLiteral("legit\n")), qPrintable(result.stdout_));
        // Four request files were in the inbox, the block's own and three variants, and one run
        // came of them.
        QCOMPARE(fixture.probe->runs, QStringList{QStringLiteral("probe_wait")});
        QCOMPARE(fixture.probe->paths, QStringList{QStringLiteral("legit")});
        QCOMPARE(fixture.events->query(AgentEventType::toolCall).size(), 1);
    }

    // The limit works inside the guest: the block ends with a TimeoutError and exit code 124, and
    // what it printed before stays in the result. flush=True gets the word started out of Python's
    // buffer before the limit strikes.
    void timeLimitStopsTheBlock()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        fixture.executor.setTimeLimitSeconds(3);
        const CodeActResult result =
            fixture.run(QStringLiteral("import time\nprint('started', flush=True)\ntime.sleep(60)\nprint('never')\n"),
                        QUuid::createUuid());
        QVERIFY(result.timedOut);
        QCOMPARE(result.exitCode, 124);
        QCOMPARE(result.stdout_, QStringLiteral("started\n"));
        QVERIFY(result.stderr_.contains(QStringLiteral("TimeoutError: python_act block exceeded 3s timeout")));
        QVERIFY(CodeActTool::formatResult(result).contains(QStringLiteral("[TIMED OUT after 120s]")));
    }

    // The block holds back SIGALRM, so its own limit of 2 s passes without ending it and the
    // host's longer wait of 6 s has to. The result then has exit code -1 and the host's message in
    // place of a Python traceback.
    void hostEndsABlockThatIgnoresItsLimit()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        fixture.executor.setTimeLimitSeconds(2);
        fixture.executor.setHostWaitSeconds(6);
        const CodeActResult result = fixture.run(
            QStringLiteral("import signal, time\nsignal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])\n"
                           "time.sleep(300)\n"),
            QUuid::createUuid());
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(result.stderr_, QStringLiteral("Command timed out after 6s"));
        // pgrep exits with 1 when it finds nothing; || true keeps that from counting as a failed
        // command, and the empty output shows that no matching process stayed behind.
        const GuestCommandResult left = awaitTask(guest->bridge().exec(QStringLiteral("pgrep -f 'time.sleep|run_session' || true"), 10));
        QCOMPARE(left.output, QString());
    }

    void stoppingABlockEndsItsProcesses()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        // Stopped once the block runs in the guest.
        const CancelToken cancel = CancelToken::create();
        // Runs beside the block and cancels the shared token when the guest shows a process of the
        // call. The brackets in [c]alls match the same text but keep pgrep -f from finding the
        // shell whose command line holds the pattern.
        QCoro::Task<> stopping =
            cancelWhenGuestShows(&guest->bridge(), QStringLiteral("pgrep -f '[c]alls/stopped' >/dev/null"), cancel);
        const CodeActResult result = awaitTask(
            fixture.executor.execute(QStringLiteral("import time\ntime.sleep(100)\n"), QUuid::createUuid(),
                                     QStringLiteral("stopped"), std::nullopt, cancel),
            60000);
        // Needed if the block ended some other way: without it the probing would go on asking, and
        // the wait on the next line would not return.
        cancel.cancel();
        awaitTask(std::move(stopping));
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(result.stderr_, QStringLiteral("The python_act block was stopped."));
        const GuestCommandResult left =
            awaitTask(guest->bridge().exec(QStringLiteral("pgrep -f 'calls/stopped' || true"), 10));
        QCOMPARE(left.output, QString());
    }

    // Resetting a conversation while its block runs is put off to the end of the run, so the
    // folder and the saved globals stay in place until the block is done with them.
    void aResetDuringARunWaitsForItsEnd()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QUuid conversation = QUuid::createUuid();
        QCOMPARE(fixture.run(QStringLiteral("kept = 1\n"), conversation).exitCode, 0);
        const QString folder = fixture.executor.sessions().value(conversation).hostDir;
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/state.pkl")));

        // Held rather than awaited, so that the reset below falls into the run.
        QCoro::Task<CodeActResult> running =
            fixture.executor.execute(QStringLiteral("import time\ntime.sleep(2)\nprint(kept)\n"), conversation,
                                     QStringLiteral("late"));
        QTRY_VERIFY(fixture.executor.isExecuting(conversation));
        fixture.executor.resetSession(conversation);
        // The block still has its folder and globals.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/state.pkl")));
        const CodeActResult result = awaitTask(std::move(running), 60000);
        QCOMPARE(result.stdout_, QStringLiteral("1\n"));
        // The folder may go a little after the result is delivered, so checking at once without
        // this wait could still find it.
        awaitTask(fixture.executor.sessionFolderGone(conversation));
        QVERIFY(!QFileInfo::exists(folder));
        // The next run starts afresh.
        const CodeActResult next = fixture.run(QStringLiteral("print('kept' in globals())\n"), conversation);
        QCOMPARE(next.stdout_, QStringLiteral("False\n"));
    }

    // The executor is on the heap so that it can be deleted while its task is pending. The task
    // belongs to the test and must still come to an end after the object that started it is gone.
    void anExecutorDeletedMidRunLeavesQuietly()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        AssistantToolRouter router(nullptr);
        auto* executor = new CodeActExecutor(&guest->bridge(), &router, nullptr);
        int chunks = 0;
        QObject::connect(executor, &CodeActExecutor::outputChunk, [&chunks](const CodeActOutputChunk&) { ++chunks; });
        // Thirty lines, one every 0.1 s, give about three seconds of output, so plenty is left to
        // come when the first chunk triggers the deletion.
        QCoro::Task<CodeActResult> running = executor->execute(
            QStringLiteral("import time\nfor i in range(30):\n    print(i, flush=True)\n    time.sleep(0.1)\n"),
            QUuid::createUuid(), QStringLiteral("orphan"));
        QTRY_VERIFY_WITH_TIMEOUT(chunks > 0, 30000);
        delete executor;
        // The run ends, and the block's later output, all of it written once
        // the block has ended in the guest, reaches nobody.
        const int seen = chunks;
        awaitTask(std::move(running), 30000);
        // The order matters: the count is compared after the guest reports the process ended, when
        // it can write no more. Compared earlier, it might match just because nothing new had been
        // written yet.
        QTRY_COMPARE_WITH_TIMEOUT(
            awaitTask(guest->bridge().exec(QStringLiteral("pgrep -f '[c]alls/orphan' || echo ended"), 10)).output.trimmed(),
            QStringLiteral("ended"), 30000);
        QCOMPARE(chunks, seen);
    }

    // The save is all or nothing. The first run stores 41; the second sets 42 but its save breaks
    // off, and the third still reads 41, not 42 and not an empty state.
    void failedSaveKeepsThePreviousGlobals()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QUuid conversation = QUuid::createUuid();
        QCOMPARE(fixture.run(QStringLiteral("kept = 41\n"), conversation).exitCode, 0);
        // A value that pickles once (the check) and fails the second time
        // (the save), from a module the next run can import too.
        const CodeActResult failing = fixture.run(QStringLiteral(
            "import sys\n"
            "open('/tmp/flaky_value.py', 'w').write(\n"
            "    'class Flaky:\\n'\n"
            "    '    count = 0\\n'\n"
            "    '    def __reduce__(self):\\n'\n"
            "        '        Flaky.count += 1\\n'\n"
            "        '        if Flaky.count > 1: raise RuntimeError(\"disk gone\")\\n'\n"
            "        '        return (Flaky, ())\\n')\n"
            "sys.path.insert(0, '/tmp')\n"
            "import flaky_value\n"
            "kept = 42\n"
            "value = flaky_value.Flaky()\n"), conversation);
        // Flaky.count goes to 1 at the check and to 2 at the save, where the exception is raised;
        // its text has to reach the error output.
        QVERIFY2(failing.stderr_.contains(QStringLiteral("[CodeAct] failed to persist globals: disk gone")),
                 qPrintable(failing.stderr_));
        const CodeActResult next = fixture.run(QStringLiteral("print(kept)\n"), conversation);
        QCOMPARE(next.stdout_, QStringLiteral("41\n"));
    }

    // Two replies of one conversation call "python_act" under the same id:
    // each block is known by its reply, in its live output, its requests
    // and its logged calls.
    void aBlockIsKnownByTheReplyThatRunsIt()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QUuid conversation = QUuid::createUuid();
        const std::shared_ptr<CountingApprover> approver = fixture.runAsTheChat(guest, conversation);
        // One call object serves both passes, so the call id is the same and the reply id alone
        // can tell the two blocks apart.
        ToolCall call{QStringLiteral("call_fake_1"), QStringLiteral("python_act"),
                      {{QStringLiteral("code"), ToolValue::string(QStringLiteral("print('hi')\nprobe_secret(path='x')"))}}};
        const QList<QUuid> replies{QUuid::createUuid(), QUuid::createUuid()};
        for (const QUuid& reply : replies) {
            fixture.chunks.clear();
            // Marks the reply as running for as long as the object lives. It ends with each pass
            // of the loop, which is why runningReply is null afterwards; as an unnamed temporary
            // it would end on this very line.
            const AssistantToolRouter::ReplyScope running = fixture.router.runReply(conversation, reply);
            const ToolResultPayload payload = awaitTask(fixture.router.execute(call, {}, conversation), 60000);
            QVERIFY2(!payload.isError, qPrintable(payload.content));
            QCOMPARE(fixture.liveText(), QStringLiteral("hi\n"));
            for (const CodeActOutputChunk& chunk : std::as_const(fixture.chunks)) {
                QCOMPARE(chunk.messageID, reply);
                QCOMPARE(chunk.toolCallID, QStringLiteral("call_fake_1"));
            }
            QCOMPARE(approver->blocks.last(), (CodeActBlockID{reply, QStringLiteral("call_fake_1")}));
            const AgentEvent logged = fixture.events->query(AgentEventType::toolCall).first();  // newest first
            QCOMPARE(logged.toolName, std::optional<QString>(QStringLiteral("probe_secret")));
            QCOMPARE(logged.messageID, std::optional<QString>(reply.toString(QUuid::WithoutBraces).toUpper()));
        }
        QVERIFY(fixture.router.runningReply(conversation).isNull());
        guest->state().setCurrentConversationID(std::nullopt);
    }

    // No conversation is passed to the router here, unlike in the test before; the block runs for
    // the current one, which runAsTheChat set on the guest's state.
    void toolRunsABlockForTheCurrentConversation()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        Fixture fixture(guest);
        const QUuid conversation = QUuid::createUuid();
        fixture.runAsTheChat(guest, conversation);
        ToolCall call{QStringLiteral("model-call"), QStringLiteral("python_act"),
                      {{QStringLiteral("code"), ToolValue::string(QStringLiteral("print('hi')\nraise SystemExit(3)"))}}};
        const ToolResultPayload payload = awaitTask(fixture.router.execute(call), 60000);
        QVERIFY(payload.isError);
        // An exit code other than 0 makes the payload an error but keeps what was printed: the
        // output with its own line break, an empty line, then the code.
        QCOMPARE(payload.content, QStringLiteral("stdout:\nhi\n\nexit: 3"));
        // This is the host's side of the folder that the guest sees under /mnt/shared/codeact: the
        // conversation id in upper case without braces, then calls and the call's id.
        QVERIFY(QFileInfo::exists(guest->sharedFolder() + QStringLiteral("/codeact/") + conversation.toString(QUuid::WithoutBraces).toUpper()
                                  + QStringLiteral("/calls/model-call/result.json")));
        guest->state().setCurrentConversationID(std::nullopt);
    }
};

TOVIMBLE_TEST(CodeActGuestTest)
#include "CodeActGuestTest.moc"
