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

    // The tools a block may call are those its code names in the runtime's
    // call forms; a name elsewhere (a comment, inside a text, a longer name,
    // a definition, built at run time) does not count.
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
        QTest::newRow("table by name") << QStringLiteral("TOOLS_BY_NAME[\"files_read\"]()") << QStringList{read};
        QTest::newRow("helper by name") << QStringLiteral("_tovimble_call('web.search', query='q')")
                                        << QStringList{QStringLiteral("web.search")};
        QTest::newRow("triple-quoted, prefixed") << QStringLiteral("n = r'''files_read'''") << QStringList{read};
        QTest::newRow("f-string field") << QStringLiteral("print(f\"{len(files_read('/a'))} {d['user_profile_read']}\")")
                                        << QStringList{read, QStringLiteral("user_profile_read")};
        QTest::newRow("nested f-string field") << QStringLiteral("f'{f\"{files_read()}\"}'") << QStringList{read};
        QTest::newRow("comment") << QStringLiteral("# files_read('/a')\nx = 1") << QStringList{};
        QTest::newRow("inside a text") << QStringLiteral("print('call files_read(x) or \"files_read\"')")
                                       << QStringList{};
        QTest::newRow("hash inside a text") << QStringLiteral("s = '#'; files_read()") << QStringList{read};
        QTest::newRow("escaped quote") << QStringLiteral("s = 'it\\'s'; files_read()") << QStringList{read};
        QTest::newRow("longer name") << QStringLiteral("my_files_read('/a'); files_read_all()")
                                     << QStringList{QStringLiteral("files_read_all")};
        QTest::newRow("definition") << QStringLiteral("def files_read(p):\n    return p") << QStringList{};
        QTest::newRow("passed on") << QStringLiteral("list(map(files_read, paths))") << QStringList{read};
        QTest::newRow("kept in a name") << QStringLiteral("reader = tovimble_tools.files_read\nreader('/a')")
                                        << QStringList{read};
        QTest::newRow("built at run time") << QStringLiteral("TOOLS_BY_NAME['files_' + 'read']()") << QStringList{};
        QTest::newRow("unterminated text ends at the line")
            << QStringLiteral("s = 'open\nfiles_read()") << QStringList{read};
        QTest::newRow("python_act never") << QStringLiteral("python_act(code='1'); _tovimble_call('python_act')")
                                          << QStringList{};
    }
    void toolsNamedByTheCode()
    {
        QFETCH(QString, code);
        QFETCH(QStringList, named);
        QList<QJsonObject> definitions;
        for (const char* name : {"files_read", "files_read_all", "web.search", "user_profile_read", "python_act"})
            definitions.append(definition(QString::fromLatin1(name), {}, {}));
        const QSet<QString> found = CodeActRuntime::toolsNamedBy(code, definitions);
        QCOMPARE(found, QSet<QString>(named.begin(), named.end()));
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
};

TOVIMBLE_TEST(CodeActHostTest)
#include "CodeActHostTest.moc"
