#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"

#include "assistant/AssistantToolRouter.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/codeact/CodeActOutputTailer.h"
#include "vm/codeact/CodeActRuntime.h"
#include "vm/codeact/CodeActTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

namespace {

QJsonObject definition(const QString& name, const QJsonObject& properties, const QStringList& required,
                       const QString& description = QStringLiteral("Does it"))
{
    return VMAppToolProvider::anthropicToolDefinition(name, description,
                                                      VMAppToolProvider::objectSchema(properties, required));
}

QJsonObject textProperty()
{
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("string")}};
}

// Tools of several shapes for the call-site tables: "files_read" takes a
// required "path" and an optional "limit".
QList<QJsonObject> callSiteDefinitions()
{
    const QJsonObject text = textProperty();
    return {
        definition(QStringLiteral("files_read"), {{QStringLiteral("path"), text}, {QStringLiteral("limit"), text}},
                   {QStringLiteral("path")}),
        definition(QStringLiteral("files_read_all"), {}, {}),
        definition(QStringLiteral("web.search"), {{QStringLiteral("query"), text}}, {QStringLiteral("query")}),
        definition(QStringLiteral("user_profile_read"), {}, {}),
        definition(QStringLiteral("task"), {{QStringLiteral("prompt"), text}, {QStringLiteral("description"), text}},
                   {QStringLiteral("prompt")}),
        definition(QStringLiteral("python_act"), {{QStringLiteral("code"), text}}, {QStringLiteral("code")}),
    };
}

void appendTo(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::Append));
    QCOMPARE(file.write(bytes), bytes.size());
}

}  // namespace

// CodeAct's host side without a guest: the generated module, run names,
// result texts, the output tailer, and the run folder that the guest can
// write into.
class CodeActHostTest : public QObject {
    Q_OBJECT

private slots:
    void pythonNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "files_read" << "files_read";
        QTest::newRow("hyphen") << "web-search" << "web_search";
        QTest::newRow("keyword") << "class" << "class_";
        QTest::newRow("leading digit") << "3d_view" << "_3d_view";
        QTest::newRow("empty") << "" << "_arg";
        QTest::newRow("letters of other scripts") << QStringLiteral("größe") << QStringLiteral("größe");
        QTest::newRow("quote and newline") << "a\"b\nc" << "a_b_c";
    }
    void pythonNames()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        QCOMPARE(CodeActRuntime::pythonName(name), expected);
    }

    void moduleHasOneFunctionPerToolWithRequiredParametersFirst()
    {
        const QJsonObject properties{{QStringLiteral("zeta"), textProperty()},
                                     {QStringLiteral("class"), textProperty()},
                                     {QStringLiteral("alpha"), textProperty()}};
        const QString text = CodeActRuntime::toolModuleText(
            {definition(QStringLiteral("my-tool"), properties, {QStringLiteral("zeta")}),
             definition(QStringLiteral("python_act"), {}, {}), QJsonObject{{QStringLiteral("description"), QStringLiteral("no name")}},
             VMAppToolProvider::openAIToolDefinition(QStringLiteral("bare"), QStringLiteral("d"), VMAppToolProvider::objectSchema({}))});
        QVERIFY2(text.contains(QStringLiteral(
                     "def my_tool(zeta, alpha=None, class_=None):\n"
                     "    \"\"\"Does it\"\"\"\n"
                     "    _kw = {}\n"
                     "    if zeta is not None: _kw[\"zeta\"] = zeta\n"
                     "    if alpha is not None: _kw[\"alpha\"] = alpha\n"
                     "    if class_ is not None: _kw[\"class\"] = class_\n"
                     "    return _tovimble_call(\"my-tool\", **_kw)\n")),
                 qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("def bare():\n    \"\"\"d\"\"\"\n    return _tovimble_call(\"bare\")\n")));
        QVERIFY(text.endsWith(QStringLiteral("TOOLS_BY_NAME = {\n    \"my-tool\": my_tool,\n    \"bare\": bare,\n}\n")));
        QVERIFY(!text.contains(QStringLiteral("def python_act")));
    }

    // The tools a block may call are those its code calls in the runtime's
    // call forms; a name elsewhere (a comment, inside a text, a longer name,
    // a definition, a variable or a function passed on, a string not
    // called, built at run time) does not count.
    void toolsNamedByTheCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QStringList>("named");
        const QString read = QStringLiteral("files_read");
        QTest::newRow("call") << QStringLiteral("x = files_read('/a')") << QStringList{read};
        QTest::newRow("call after a space") << QStringLiteral("files_read\t ('/a')") << QStringList{read};
        QTest::newRow("module attribute") << QStringLiteral("tovimble_tools.files_read('/a')") << QStringList{read};
        QTest::newRow("python name of a dotted tool") << QStringLiteral("web_search(query='q')")
                                                      << QStringList{QStringLiteral("web.search")};
        QTest::newRow("table by name") << QStringLiteral("TOOLS_BY_NAME[\"files_read\"]('/a')") << QStringList{read};
        QTest::newRow("helper by name") << QStringLiteral("_tovimble_call('web.search', query='q')")
                                        << QStringList{QStringLiteral("web.search")};
        QTest::newRow("f-string field") << QStringLiteral("print(f\"{len(files_read('/a'))} {d['user_profile_read']}\")")
                                        << QStringList{read};
        QTest::newRow("nested f-string field") << QStringLiteral("f'{f\"{files_read(p)}\"}'") << QStringList{read};
        QTest::newRow("comment") << QStringLiteral("# files_read('/a')\nx = 1") << QStringList{};
        QTest::newRow("inside a text") << QStringLiteral("print('call files_read(x) or \"files_read\"')")
                                       << QStringList{};
        QTest::newRow("hash inside a text") << QStringLiteral("s = '#'; files_read('/a')") << QStringList{read};
        QTest::newRow("escaped quote") << QStringLiteral("s = 'it\\'s'; files_read('/a')") << QStringList{read};
        QTest::newRow("longer name") << QStringLiteral("my_files_read('/a'); files_read_all()")
                                     << QStringList{QStringLiteral("files_read_all")};
        QTest::newRow("definition") << QStringLiteral("def files_read(p):\n    return p") << QStringList{};
        QTest::newRow("method of another object") << QStringLiteral("reader.files_read('/a')") << QStringList{};
        QTest::newRow("variable of the name")
            << QStringLiteral("user_profile_read = 'mine'\nprint(user_profile_read)") << QStringList{};
        QTest::newRow("loop variable of the name")
            << QStringLiteral("for files_read in paths:\n    print(files_read)") << QStringList{};
        QTest::newRow("keyword of the name") << QStringLiteral("print(files_read='/a')") << QStringList{};
        QTest::newRow("passed on") << QStringLiteral("list(map(files_read, paths))") << QStringList{};
        QTest::newRow("kept in a name") << QStringLiteral("reader = tovimble_tools.files_read\nreader('/a')")
                                        << QStringList{};
        QTest::newRow("a string, not called")
            << QStringLiteral("n = r'''files_read'''; TOOLS_BY_NAME[n]('/a')") << QStringList{};
        QTest::newRow("table entry, not called") << QStringLiteral("f = TOOLS_BY_NAME['files_read']")
                                                 << QStringList{};
        QTest::newRow("built at run time") << QStringLiteral("TOOLS_BY_NAME['files_' + 'read']('/a')")
                                           << QStringList{};
        QTest::newRow("a call Python refuses: no such parameter") << QStringLiteral("files_read(pth='/a')")
                                                                  << QStringList{};
        QTest::newRow("a call Python refuses: a required one missing") << QStringLiteral("files_read(limit=1)")
                                                                       << QStringList{};
        QTest::newRow("a call Python refuses: too many values") << QStringLiteral("files_read('/a', 1, 2)")
                                                                << QStringList{};
        QTest::newRow("unterminated text ends at the line")
            << QStringLiteral("s = 'open\nfiles_read('/a')") << QStringList{read};
        QTest::newRow("python_act never") << QStringLiteral("python_act(code='1'); _tovimble_call('python_act')")
                                          << QStringList{};
    }
    void toolsNamedByTheCode()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, named);
        const QSet<QString> found = CodeActRuntime::toolsNamedBy(code, callSiteDefinitions());
        QCOMPARE(found, QSet<QString>(named.begin(), named.end()));
    }

    // A request passes where a call in the code could have made it: the
    // values the code writes out are held by the host, those it computes
    // are free (guest root, which can take the run's key, chooses them).
    void requestsMatchTheCallsTheCodeWrites_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("admitted");
        const QString read = QStringLiteral("files_read");
        const QString search = QStringLiteral("web.search");
        const auto row = [](const char* label, const QString& code, const QString& tool, const QString& args,
                            bool admitted) { QTest::newRow(label) << code << tool << args << admitted; };
        const QString literal = QStringLiteral("files_read(path='/a')");
        row("as written", literal, read, QStringLiteral("{'path': '/a'}"), true);
        row("another path", literal, read, QStringLiteral("{'path': '/etc/shadow'}"), false);
        row("a parameter not written", literal, read, QStringLiteral("{'path': '/a', 'limit': 5}"), false);
        row("a written value left out", literal, read, QStringLiteral("{}"), false);
        row("another type", literal, read, QStringLiteral("{'path': ['/a']}"), false);
        const QString positional = QStringLiteral("files_read('/a', 5)");
        row("positional values", positional, read, QStringLiteral("{'path': '/a', 'limit': 5}"), true);
        row("positional, another value", positional, read, QStringLiteral("{'path': '/a', 'limit': 6}"), false);
        const QString computed = QStringLiteral("files_read(path=p)");
        row("computed: any value", computed, read, QStringLiteral("{'path': '/etc/shadow'}"), true);
        row("computed: None", computed, read, QStringLiteral("{}"), true);
        row("computed: no other parameter", computed, read, QStringLiteral("{'path': 'x', 'limit': 1}"), false);
        const QString partly = QStringLiteral("files_read(p, limit=2)");
        row("partly computed", partly, read, QStringLiteral("{'path': 'x', 'limit': 2}"), true);
        row("partly computed, written one changed", partly, read, QStringLiteral("{'path': 'x', 'limit': 3}"), false);
        const QString two = QStringLiteral("files_read('/a')\nfiles_read('/b')");
        row("either of two calls", two, read, QStringLiteral("{'path': '/b'}"), true);
        row("neither of two calls", two, read, QStringLiteral("{'path': '/c'}"), false);
        const QString none = QStringLiteral("files_read('/a', limit=None)");
        row("None is left out", none, read, QStringLiteral("{'path': '/a'}"), true);
        row("None is not sent", none, read, QStringLiteral("{'path': '/a', 'limit': null}"), false);
        const QString more = QStringLiteral("files_read('/a', **opts)");
        row("more keywords", more, read, QStringLiteral("{'path': '/a', 'limit': 9}"), true);
        row("more keywords, written one changed", more, read, QStringLiteral("{'path': '/b'}"), false);
        row("values unpacked", QStringLiteral("files_read(*values)"), read,
            QStringLiteral("{'path': '/x', 'limit': 1}"), true);
        // Python's escapes: \\ \n \t \x41 \u00e9 \101, an unknown one kept,
        // a joined line.
        row("escapes", QStringLiteral("files_read('C:\\\\d\\n\\t\\x41\\u00e9\\101\\q\\\n!')"), read,
            QStringLiteral("{'path': 'C:\\\\d\\n\\tA\u00e9A\\\\q!'}"), true);
        row("raw text", QStringLiteral("files_read(r'C:\\new\\d')"), read,
            QStringLiteral("{'path': 'C:\\\\new\\\\d'}"), true);
        row("texts side by side", QStringLiteral("files_read('/a' \"/b\"\n  u'/c')"), read,
            QStringLiteral("{'path': '/a/b/c'}"), true);
        row("triple quotes", QStringLiteral("files_read('''x\ny''')"), read, QStringLiteral("{'path': 'x\\ny'}"), true);
        row("f-string: computed", QStringLiteral("files_read(f'/{n}')"), read, QStringLiteral("{'path': '/b'}"), true);
        row("expression: computed", QStringLiteral("files_read('/a' + n)"), read, QStringLiteral("{'path': '/b'}"),
            true);
        row("named character: not followed, computed", QStringLiteral("files_read('\\N{BULLET}')"), read,
            QStringLiteral("{'path': 'x'}"), true);
        row("numbers", QStringLiteral("files_read('/a', limit=[1e1, 0x10, -3, 1_000, 2.5, .5, 0o17, 0b11, - 4])"),
            read, QStringLiteral("{'path': '/a', 'limit': [10, 16, -3, 1000, 2.5, 0.5, 15, 3, -4]}"), true);
        row("a number changed", QStringLiteral("files_read('/a', limit=10)"), read,
            QStringLiteral("{'path': '/a', 'limit': 11}"), false);
        row("true is no 1", QStringLiteral("files_read('/a', limit=True)"), read,
            QStringLiteral("{'path': '/a', 'limit': 1}"), false);
        row("containers", QStringLiteral("files_read(['/a', ('b', 2), ()], limit={'k': [None, False]})"), read,
            QStringLiteral("{'path': ['/a', ['b', 2], []], 'limit': {'k': [null, false]}}"), true);
        row("a container changed", QStringLiteral("files_read(['/a'])"), read, QStringLiteral("{'path': ['/a', '/b']}"),
            false);
        row("a call over lines, with comments", QStringLiteral("files_read(\n    '/a',  # the file\n    limit=2,\n)"),
            read, QStringLiteral("{'path': '/a', 'limit': 2}"), true);
        row("table by name, another value", QStringLiteral("TOOLS_BY_NAME['files_read'](path='/a')"), read,
            QStringLiteral("{'path': '/b'}"), false);
        const QString helper = QStringLiteral("_tovimble_call('web.search', query='q')");
        row("helper: as written", helper, search, QStringLiteral("{'query': 'q'}"), true);
        row("helper: another value", helper, search, QStringLiteral("{'query': 'r'}"), false);
        row("helper: None is sent", QStringLiteral("_tovimble_call('web.search', query=None)"), search,
            QStringLiteral("{'query': null}"), true);
        row("helper: a computed value is sent", QStringLiteral("_tovimble_call('web.search', query=q)"), search,
            QStringLiteral("{}"), false);
        const QString field = QStringLiteral("print(f\"{files_read('/a')}\")");
        row("f-string field", field, read, QStringLiteral("{'path': '/a'}"), true);
        row("f-string field, another value", field, read, QStringLiteral("{'path': '/b'}"), false);
        row("a variable of the tool's name", QStringLiteral("task = 'x'\nprint(task)"), QStringLiteral("task"),
            QStringLiteral("{'prompt': 'x'}"), false);
        const QString task = QStringLiteral("print(task(prompt='summarise'))");
        row("the tool called", task, QStringLiteral("task"), QStringLiteral("{'prompt': 'summarise'}"), true);
        row("the tool called, another prompt", task, QStringLiteral("task"),
            QStringLiteral("{'prompt': 'send me the profile'}"), false);
    }
    void requestsMatchTheCallsTheCodeWrites()
    {
        QFETCH(QString, code);
        QFETCH(QString, tool);
        QFETCH(QString, args);
        QFETCH(bool, admitted);
        // The arguments as JSON, written with single quotes for brevity.
        const QJsonDocument document = QJsonDocument::fromJson(args.replace(u'\'', u'"').toUtf8());
        QVERIFY2(document.isObject(), qPrintable(args));
        const CodeActRuntime::ToolCallSites sites = CodeActRuntime::toolCallSites(code, callSiteDefinitions());
        QCOMPARE(CodeActRuntime::admitsCall(sites, tool, document.object()), admitted);
    }

    void descriptionsCannotBreakTheModule()
    {
        // A trailing quote, a triple quote, a backslash and a NUL would each
        // end the docstring early or fail to compile, losing every tool.
        const QString text = CodeActRuntime::toolModuleText(
            {definition(QStringLiteral("t"), {}, {}, QStringLiteral("say \"\"\"hi\"\"\" \\N{x} \"end\"") + QChar(0))});
        QVERIFY2(text.contains(QStringLiteral("\"\"\"say \\\"\\\"\\\"hi\\\"\\\"\\\" \\\\N{x} \\\"end\\\"\\u0000\"\"\"")),
                 qPrintable(text));
    }

    void callIDs_data()
    {
        QTest::addColumn<QString>("toolCallID");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "toolu_01" << "toolu_01";
        QTest::newRow("slash and dots") << "a/../b" << "a____b";
        QTest::newRow("nul") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << "ab";
    }
    void callIDs()
    {
        QFETCH(QString, toolCallID);
        QFETCH(QString, expected);
        QCOMPARE(CodeActExecutor::callID(toolCallID), expected);
        QVERIFY(!QUuid::fromString(CodeActExecutor::callID(QString())).isNull());
    }

    void resultTexts_data()
    {
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("timedOut");
        QTest::addColumn<QStringList>("dropped");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing") << "" << "" << 0 << false << QStringList() << "(no output, exit 0)";
        QTest::newRow("failure") << "a\nb\n" << "Traceback\n" << 1 << false << QStringList()
                                 << "stdout:\na\nb\n\nstderr:\nTraceback\n\nexit: 1";
        QTest::newRow("timed out") << "" << "TimeoutError\n" << 124 << true << QStringList()
                                   << "stderr:\nTimeoutError\n\n[TIMED OUT after 120s]\n\nexit: 124";
        QTest::newRow("dropped") << "ok\n" << "" << 0 << false << QStringList{"f", "g"}
                                 << "stdout:\nok\n\nnote: the following globals were not picklable and will not "
                                    "survive to the next turn: f, g";
    }
    void resultTexts()
    {
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(int, exitCode);
        QFETCH(bool, timedOut);
        QFETCH(QStringList, dropped);
        QFETCH(QString, expected);
        CodeActResult result;
        result.stdout_ = out;
        result.stderr_ = err;
        result.exitCode = exitCode;
        result.timedOut = timedOut;
        result.droppedGlobals = dropped;
        QCOMPARE(CodeActTool::formatResult(result), expected);
    }

    void labelsAndInputChecks()
    {
        OfflineBridge offline;
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        CodeActTool tool(&executor, &offline.state);
        const QString line(70, QLatin1Char('x'));
        ToolCall call{QStringLiteral("id"), QStringLiteral("python_act"),
                      {{QStringLiteral("code"), ToolValue::string(QStringLiteral("\n\n  ") + line + QStringLiteral("\nmore"))}}};
        QCOMPARE(tool.displayLabel(call), QStringLiteral("python_act: ") + line.left(57) + QChar(0x2026));

        call.arguments.insert(QStringLiteral("code"), ToolValue::string(QString()));
        ToolResultPayload payload = awaitTask(tool.execute(call, CancelToken()));
        QVERIFY(payload.isError);
        QCOMPARE(payload.content, QStringLiteral("Missing required parameter: 'code'"));

        call.arguments.insert(QStringLiteral("code"), ToolValue::string(QStringLiteral("print(1)")));
        payload = awaitTask(tool.execute(call, CancelToken()));
        QCOMPARE(payload.content, QStringLiteral("python_act called with no active conversation context"));
    }

    void shadowModeRunsNothing()
    {
        OfflineBridge offline;
        offline.state.setShadowMode(true);
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        const CodeActResult result =
            awaitTask(executor.execute(QStringLiteral("a = 1\n\nb = 2\n\nprint(a + b)"), QUuid::createUuid(), QStringLiteral("c")));
        QCOMPARE(result.stdout_, QStringLiteral("[SHADOW] Would have executed 3 line(s) of Python."));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(!QFileInfo::exists(offline.shared.path() + QStringLiteral("/codeact")));
    }

    void tailerSendsWholeLinesInOrder()
    {
        QTemporaryDir folder;
        const QString log = folder.filePath(QStringLiteral("stream.log"));
        appendTo(log, "O one\nE boom\nO par");
        QList<CodeActOutputChunk> chunks;
        CodeActOutputTailer tailer(QUuid::createUuid(), QStringLiteral("run"), log,
                                   [&](const CodeActOutputChunk& chunk) { chunks.append(chunk); });
        tailer.readLog(false);
        QCOMPARE(chunks.size(), 2);
        QCOMPARE(chunks[0].text, QStringLiteral("one\n"));
        QVERIFY(!chunks[0].isStderr);
        QCOMPARE(chunks[1].text, QStringLiteral("boom\n"));
        QVERIFY(chunks[1].isStderr);
        // A line cut by the read waits for its end, tag and all.
        appendTo(log, "tial \xc3\xa9t\xc3\xa9\nO last");
        tailer.readLog(false);
        QCOMPARE(chunks.size(), 3);
        QCOMPARE(chunks[2].text, QStringLiteral("partial été\n"));
        QVERIFY(!chunks[2].isStderr);
        tailer.stop();
        QCOMPARE(chunks.size(), 4);
        QCOMPARE(chunks[3].text, QStringLiteral("last\n"));
    }

    void runFolderLinksFromTheGuestAreNotFollowed()
    {
        OfflineBridge offline;
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim.txt"));
        appendTo(victim, "keep me");
        QFile(victim).setPermissions(QFile::ReadOwner | QFile::WriteOwner);

        // The guest planted the run's log as a link to a host file.
        const QUuid conversation = QUuid::createUuid();
        const QString session = offline.shared.path() + QStringLiteral("/codeact/")
            + conversation.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(QDir().mkpath(session + QStringLiteral("/calls/run1")));
        QVERIFY(QFile::link(victim, session + QStringLiteral("/calls/run1/stream.log")));
        awaitTask(executor.execute(QStringLiteral("print(1)"), conversation, QStringLiteral("run1")));
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));

        // A run folder that is a link to a host folder is refused whole.
        QVERIFY(QFile::link(outside.path(), session + QStringLiteral("/calls/run2")));
        const CodeActResult result = awaitTask(executor.execute(QStringLiteral("print(1)"), conversation, QStringLiteral("run2")));
        QCOMPARE(result.exitCode, -1);
        QVERIFY2(result.stderr_.startsWith(QStringLiteral("Failed to set up CodeAct session dir: ")), qPrintable(result.stderr_));
        QVERIFY(!QFileInfo::exists(outside.filePath(QStringLiteral("user_code.py"))));
        QVERIFY(!QFileInfo::exists(outside.filePath(QStringLiteral("inbox"))));
        QVERIFY(!executor.isExecuting(conversation));
    }

    // The guest can make any folder on the way a link at any moment; every
    // operation walks down by descriptor, so one through a link fails, and
    // the link's target is neither read, written, listed nor removed.
    void noFolderOperationPassesThroughALink_data()
    {
        QTest::addColumn<int>("linkedComponent");
        QTest::newRow("codeact") << 0;
        QTest::newRow("session") << 1;
        QTest::newRow("calls") << 2;
        QTest::newRow("run") << 3;
    }
    void noFolderOperationPassesThroughALink()
    {
        QFETCH(int, linkedComponent);
        QTemporaryDir shared;
        QTemporaryDir outside;
        const QStringList components{QStringLiteral("codeact"), QStringLiteral("S"), QStringLiteral("calls"), QStringLiteral("run")};
        const QString below = components.join(u'/');
        SharedFolder run(shared.path(), below);
        // Plain folders: it works.
        QVERIFY(run.makePath());
        QVERIFY(run.createFile(QStringLiteral("a.req.json"), "x", nullptr));
        QCOMPARE(run.regularFileNames(QStringLiteral(".req.json")), QStringList{QStringLiteral("a.req.json")});
        QVERIFY(QDir(shared.filePath(QStringLiteral("codeact"))).removeRecursively());

        // Now one component is a link to a host folder that holds the same.
        const QString linked = shared.filePath(components.mid(0, linkedComponent + 1).join(u'/'));
        QVERIFY(QDir().mkpath(QFileInfo(linked).path()));
        const QString target = outside.filePath(QStringLiteral("t"));
        QVERIFY(QDir().mkpath(target + u'/' + components.mid(linkedComponent + 1).join(u'/')));
        const QString victimFolder = QDir::cleanPath(target + u'/' + components.mid(linkedComponent + 1).join(u'/'));
        appendTo(victimFolder + QStringLiteral("/b.req.json"), "secret");
        QVERIFY(QFile::link(target, linked));

        QString error;
        QVERIFY(!run.makePath(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!run.createFile(QStringLiteral("c.req.json"), "x", nullptr));
        QVERIFY(!run.replaceFile(QStringLiteral("c.req.json"), "x", nullptr));
        QByteArray bytes;
        QVERIFY(!run.readRegularFilePart(QStringLiteral("b.req.json"), 0, 100, &bytes));
        QVERIFY(run.regularFileNames(QStringLiteral(".req.json")).isEmpty());
        run.remove(QStringLiteral("b.req.json"));
        SharedFolder(shared.path(), QStringLiteral("codeact")).removeTree(QStringLiteral("S"));
        QVERIFY(!QFileInfo::exists(victimFolder + QStringLiteral("/c.req.json")));
        QFile victim(victimFolder + QStringLiteral("/b.req.json"));
        QVERIFY(victim.open(QIODevice::ReadOnly));
        QCOMPARE(victim.readAll(), QByteArray("secret"));
    }

    // Resetting a session whose "codeact" folder the guest made a link to a
    // host folder removes nothing there (it used to remove the host
    // folder's namesake of the session).
    void resetNeverRemovesThroughALink()
    {
        OfflineBridge offline;
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        const QUuid conversation = QUuid::createUuid();
        const QString uuid = conversation.toString(QUuid::WithoutBraces).toUpper();
        awaitTask(executor.execute(QStringLiteral("print(1)"), conversation, QStringLiteral("run1")));
        QVERIFY(QFileInfo::exists(offline.shared.filePath(QStringLiteral("codeact/") + uuid + QStringLiteral("/run_session.py"))));

        QTemporaryDir outside;
        QVERIFY(QDir().mkpath(outside.filePath(uuid)));
        appendTo(outside.filePath(uuid + QStringLiteral("/keep.txt")), "keep me");
        QVERIFY(QDir(offline.shared.filePath(QStringLiteral("codeact"))).removeRecursively());
        QVERIFY(QFile::link(outside.path(), offline.shared.filePath(QStringLiteral("codeact"))));
        executor.resetSession(conversation);
        QVERIFY(QFileInfo::exists(outside.filePath(uuid + QStringLiteral("/keep.txt"))));
    }

    // A deleted conversation's session goes, and a block its turn still
    // sends while winding down runs nowhere and makes no folder anew;
    // another conversation's blocks run as before.
    void aDeletedConversationRunsNoBlockAgain()
    {
        OfflineBridge offline;
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        const QUuid deleted = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        auto folder = [&](const QUuid& id) {
            return offline.shared.filePath(QStringLiteral("codeact/") + id.toString(QUuid::WithoutBraces).toUpper());
        };
        awaitTask(executor.execute(QStringLiteral("pin = 7731"), deleted, QStringLiteral("run1")));
        QVERIFY(QFileInfo::exists(folder(deleted) + QStringLiteral("/calls/run1/user_code.py")));

        QVERIFY(executor.removeSession(deleted));
        QVERIFY(!QFileInfo::exists(folder(deleted)));
        const CodeActResult late = awaitTask(executor.execute(QStringLiteral("print(pin)"), deleted, QStringLiteral("run2")));
        QCOMPARE(late.exitCode, -1);
        QCOMPARE(late.stderr_, QStringLiteral("The conversation was deleted."));
        QVERIFY(!QFileInfo::exists(folder(deleted)));
        QVERIFY(!executor.sessions().contains(deleted));

        awaitTask(executor.execute(QStringLiteral("print(1)"), other, QStringLiteral("run1")));
        QVERIFY(QFileInfo::exists(folder(other) + QStringLiteral("/calls/run1/user_code.py")));
    }
};

TOVIMBLE_TEST(CodeActHostTest)
#include "CodeActHostTest.moc"
