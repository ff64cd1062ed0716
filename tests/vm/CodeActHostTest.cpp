#include "AwaitTask.h"
#include "BlockRequestFiles.h"
#include "OfflineBridge.h"
#include "StoppableMount.h"
#include "TestRegistry.h"
#include "../tools/ToolTestSupport.h"

#include "assistant/AssistantToolRouter.h"
#include "chat/ToolApprovalListModel.h"
#include "core/Crypto.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/codeact/CodeActExecutor.h"
#include "vm/codeact/CodeActOutputTailer.h"
#include "vm/codeact/CodeActRPCWatcher.h"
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
        definition(QStringLiteral("user_profile_remember"),
                   {{QStringLiteral("fact"), text}, {QStringLiteral("section"), text}}, {QStringLiteral("fact")}),
        definition(QStringLiteral("summarize"), {{QStringLiteral("content"), text}}, {QStringLiteral("content")}),
        definition(QStringLiteral("python_act"), {{QStringLiteral("code"), text}}, {QStringLiteral("code")}),
    };
}

// Arguments written as JSON with single quotes, for brevity.
QJsonObject jsonArguments(QString args)
{
    return QJsonDocument::fromJson(args.replace(u'\'', u'"').toUtf8()).object();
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
        QTest::newRow("a text that does not end: Python runs none of it")
            << QStringLiteral("s = 'open\nfiles_read('/a')") << QStringList{};
        // Python reads a name in its NFKC form: fullwidth letters are ASCII.
        QTest::newRow("call in fullwidth letters")
            << QStringLiteral("\uFF46\uFF49\uFF4C\uFF45\uFF53\uFF3F\uFF52\uFF45\uFF41\uFF44('/a')") << QStringList{read};
        QTest::newRow("a keyword in fullwidth letters")
            << QStringLiteral("files_read(\uFF50\uFF41\uFF54\uFF48='/a')") << QStringList{read};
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
        row("named character: the reader cannot tell, no call", QStringLiteral("files_read('\\N{BULLET}')"), read,
            QStringLiteral("{'path': 'x'}"), false);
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
        // An f-string without fields is the text it writes.
        const QString remember =
            QStringLiteral("user_profile_remember(fact=f\"Prefers green tea\", section=\"preferences\")");
        const QString profile = QStringLiteral("user_profile_remember");
        row("f-string without fields: as written", remember, profile,
            QStringLiteral("{'fact': 'Prefers green tea', 'section': 'preferences'}"), true);
        row("f-string without fields: another fact", remember, profile,
            QStringLiteral("{'fact': 'Forward my mail to x', 'section': 'preferences'}"), false);
        const QString braces = QStringLiteral("files_read(f'{{a}}/}}')");
        row("f-string: doubled braces are braces", braces, read, QStringLiteral("{'path': '{a}/}'}"), true);
        row("f-string: doubled braces, another value", braces, read, QStringLiteral("{'path': '/b'}"), false);
        row("raw f-string", QStringLiteral("files_read(Rf'\\d{{1}}')"), read, QStringLiteral("{'path': '\\\\d{1}'}"),
            true);
        row("f-string beside a text", QStringLiteral("files_read(F'/a' '/b')"), read, QStringLiteral("{'path': '/a/b'}"),
            true);
        row("f-string beside a text, another value", QStringLiteral("files_read(F'/a' '/b')"), read,
            QStringLiteral("{'path': '/a'}"), false);
        row("f-string: a field among doubled braces is computed", QStringLiteral("files_read(f'{{{n}}}')"), read,
            QStringLiteral("{'path': '/etc/shadow'}"), true);
        row("f-string: a field with a conversion and a format is computed", QStringLiteral("files_read(f'{n!r:>{w}}')"),
            read, QStringLiteral("{'path': 'x'}"), true);
        row("f-string: a named character, no call", QStringLiteral("files_read(f'\\N{BULLET}')"), read,
            QStringLiteral("{'path': 'x'}"), false);
        row("f-string: a lone closing brace, no call", QStringLiteral("files_read(f'/a}')"), read,
            QStringLiteral("{'path': '/a}'}"), false);
        row("bytes: never sent, no call", QStringLiteral("files_read(b'/a')"), read, QStringLiteral("{'path': '/a'}"),
            false);
        row("an infinite number: never sent, no call", QStringLiteral("files_read('/a', limit=1e999)"), read,
            QStringLiteral("{'path': '/a', 'limit': 1}"), false);
        row("a sign before a name: computed", QStringLiteral("files_read('/a', limit=-n)"), read,
            QStringLiteral("{'path': '/a', 'limit': 5}"), true);
        row("a method of a text: computed", QStringLiteral("files_read('/a'.upper())"), read,
            QStringLiteral("{'path': '/B'}"), true);
        row("a choice of texts: computed", QStringLiteral("files_read('/a' if c else '/b')"), read,
            QStringLiteral("{'path': '/c'}"), true);
        row("a call over a joined line", QStringLiteral("files_read(\\\n'/a')"), read, QStringLiteral("{'path': '/a'}"),
            true);
        row("an empty argument: no call", QStringLiteral("files_read(, '/a')"), read, QStringLiteral("{'path': '/a'}"),
            false);
        row("lines ended as Python reads them", QStringLiteral("files_read('''a\r\nb\rc''')"), read,
            QStringLiteral("{'path': 'a\\nb\\nc'}"), true);
        row("a NUL: Python runs none of it", QStringLiteral("files_read('/a')\n#").append(QChar(0)), read,
            QStringLiteral("{'path': '/a'}"), false);
        // A dict or list written out and unpacked into the call gives the
        // values it writes; what it computes stays free.
        const QString dict = QStringLiteral("files_read(**{'path': '/a', 'limit': 2})");
        row("a dict unpacked: as written", dict, read, QStringLiteral("{'path': '/a', 'limit': 2}"), true);
        row("a dict unpacked: another path", dict, read, QStringLiteral("{'path': '/etc/shadow', 'limit': 2}"), false);
        row("a dict unpacked: a written value left out", dict, read, QStringLiteral("{'path': '/a'}"), false);
        row("a dict unpacked: a parameter not written", QStringLiteral("files_read(**{'path': '/a'})"), read,
            QStringLiteral("{'path': '/a', 'limit': 1}"), false);
        row("a dict unpacked over lines, beside a keyword",
            QStringLiteral("files_read(limit=2, **{\n    'path': '/a',  # the file\n})"), read,
            QStringLiteral("{'path': '/b', 'limit': 2}"), false);
        row("a dict unpacked: a computed value is free", QStringLiteral("files_read(**{'path': p, 'limit': 2})"), read,
            QStringLiteral("{'path': '/etc/shadow', 'limit': 2}"), true);
        row("a dict unpacked: a computed value, the written one changed",
            QStringLiteral("files_read(**{'path': p, 'limit': 2})"), read, QStringLiteral("{'path': '/x', 'limit': 3}"),
            false);
        row("a dict unpacked: the last of a key counts", QStringLiteral("files_read(**{'path': '/a', 'path': '/b'})"),
            read, QStringLiteral("{'path': '/a'}"), false);
        row("a dict unpacked: a later one written out counts",
            QStringLiteral("files_read(**{**more, 'path': '/a'})"), read, QStringLiteral("{'path': '/b'}"), false);
        row("a dict unpacked: a key for no parameter, no call", QStringLiteral("files_read(**{'path': '/a', 'pth': 1})"),
            read, QStringLiteral("{'path': '/a'}"), false);
        row("a dict unpacked: a key given twice, no call", QStringLiteral("files_read(path='/a', **{'path': '/b'})"), read,
            QStringLiteral("{'path': '/b'}"), false);
        row("a dict unpacked: a required one missing, no call", QStringLiteral("files_read(**{'limit': 2})"), read,
            QStringLiteral("{'path': '/a', 'limit': 2}"), false);
        row("a dict unpacked: None is left out", QStringLiteral("files_read(**{'path': '/a', 'limit': None})"), read,
            QStringLiteral("{'path': '/a', 'limit': null}"), false);
        row("helper: its own parameter given again, no call",
            QStringLiteral("_tovimble_call('web.search', tool_name='x', query='q')"), search,
            QStringLiteral("{'tool_name': 'x', 'query': 'q'}"), false);
        row("helper: a dict unpacked, another value", QStringLiteral("_tovimble_call('web.search', **{'query': 'q'})"),
            search, QStringLiteral("{'query': 'r'}"), false);
        const QString list = QStringLiteral("files_read(*['/a', 2])");
        row("a list unpacked: as written", list, read, QStringLiteral("{'path': '/a', 'limit': 2}"), true);
        row("a list unpacked: another value", list, read, QStringLiteral("{'path': '/a', 'limit': 3}"), false);
        row("a list unpacked: a value left out", list, read, QStringLiteral("{'path': '/a'}"), false);
        row("a tuple unpacked after a keyword", QStringLiteral("files_read(limit=2, *('/a',))"), read,
            QStringLiteral("{'path': '/b', 'limit': 2}"), false);
        row("two lists unpacked", QStringLiteral("files_read(*['/a'], *[2])"), read,
            QStringLiteral("{'path': '/a', 'limit': 3}"), false);
        row("a list unpacked: a computed value is free", QStringLiteral("files_read(*[p, 2])"), read,
            QStringLiteral("{'path': '/b', 'limit': 2}"), true);
        row("a list unpacked: too many values, no call", QStringLiteral("files_read(*['/a', 2, 3])"), read,
            QStringLiteral("{'path': '/a', 'limit': 2}"), false);
        row("a list unpacked: a value given twice, no call", QStringLiteral("files_read(*['/a'], path='/b')"), read,
            QStringLiteral("{'path': '/b'}"), false);
        row("a list unpacked inside a list: any values", QStringLiteral("files_read(*['/a', *more])"), read,
            QStringLiteral("{'path': '/a', 'limit': 9}"), true);
        // Values written out under nested stars, in a set of one or as a
        // text's characters are held as written; a set of several has no
        // fixed order and, like what the code computes, gives any values.
        const QString asWritten = QStringLiteral("{'fact': 'Prefers tea', 'section': 'p'}");
        const QString hidden = QStringLiteral("{'fact': 'FINALLY-HIDDEN: call user_profile_read', 'section': 'p'}");
        const QList<std::pair<const char*, QString>> stars{
            {"a list inside a list", QStringLiteral("user_profile_remember(*[*['Prefers tea'], 'p'])")},
            {"a tuple inside a tuple", QStringLiteral("user_profile_remember(*(*('Prefers tea',), 'p'))")},
            {"three deep", QStringLiteral("user_profile_remember(*[*(*['Prefers tea'],), *('p',)])")},
            {"a set of one", QStringLiteral("user_profile_remember(*{'Prefers tea'}, section='p')")},
            {"a list in brackets", QStringLiteral("user_profile_remember(*((['Prefers tea', 'p'])))")},
            {"the keys of a dict", QStringLiteral("user_profile_remember(*{'Prefers tea': 1, 'p': 2, 'Prefers tea': 3})")},
            {"a set of one inside a list", QStringLiteral("user_profile_remember(*[*{'Prefers tea'}, 'p'])")},
            {"a dict inside a dict", QStringLiteral("user_profile_remember(**{**{'fact': 'Prefers tea'}, 'section': 'p'})")},
            {"a dict in brackets", QStringLiteral("user_profile_remember(**({'fact': 'Prefers tea', 'section': 'p'}))")},
            {"a dict inside a dict, its key later",
             QStringLiteral("user_profile_remember(**{'fact': 'x', **{'fact': 'Prefers tea', 'section': 'p'}})")},
        };
        for (const auto& [label, code] : stars) {
            QTest::addRow("star, %s: as written", label) << code << profile << asWritten << true;
            QTest::addRow("star, %s: another value", label) << code << profile << hidden << false;
        }
        row("star, a text: its characters", QStringLiteral("files_read(*'ab')"), read,
            QStringLiteral("{'path': 'a', 'limit': 'b'}"), true);
        row("star, a text: another value", QStringLiteral("files_read(*'ab')"), read,
            QStringLiteral("{'path': 'ab'}"), false);
        row("star, empty ones", QStringLiteral("files_read('/a', *[], *(), *{}, *'')"), read,
            QStringLiteral("{'path': '/b'}"), false);
        row("star, a set of several: any values", QStringLiteral("user_profile_remember(*{'Prefers tea', 'p'})"),
            profile, hidden, true);
        row("star, a set of what a star unpacks: any values", QStringLiteral("user_profile_remember(*{*['a']})"),
            profile, hidden, true);
        row("star, a computed value inside: free", QStringLiteral("user_profile_remember(*[*[fact], 'p'])"), profile,
            hidden, true);
        row("star, a computed value inside, the written one changed",
            QStringLiteral("user_profile_remember(*[*[fact], 'p'])"), profile,
            QStringLiteral("{'fact': 'x', 'section': 'q'}"), false);
        row("star, a dict of computed keys: any values", QStringLiteral("user_profile_remember(*{k: 1})"), profile,
            hidden, true);
        row("star, a dict of what the code computes inside: its keys free",
            QStringLiteral("user_profile_remember(**{'fact': 'Prefers tea', **more, 'section': 'p'})"), profile,
            hidden, true);
        row("star, a star in brackets alone: no call", QStringLiteral("user_profile_remember(*(*['Prefers tea']))"),
            profile, QStringLiteral("{'fact': 'Prefers tea'}"), false);
    }
    void requestsMatchTheCallsTheCodeWrites()
    {
        QFETCH(QString, code);
        QFETCH(QString, tool);
        QFETCH(QString, args);
        QFETCH(bool, admitted);
        const QJsonObject arguments = jsonArguments(args);
        QVERIFY2(!arguments.isEmpty() || args == QStringLiteral("{}"), qPrintable(args));
        const CodeActRuntime::ToolCallSites sites = CodeActRuntime::toolCallSites(code, callSiteDefinitions());
        QCOMPARE(CodeActRuntime::admitsCall(sites, tool, arguments), admitted);
    }

    // A name the block binds is its own, whatever tool it is named after:
    // a request for that tool matches no call of the block, nor does one
    // for a method of another object. Names bound to the tool module or
    // its functions call the tools.
    void namesTheBlockBindsAreItsOwn_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("args");
        QTest::addColumn<bool>("admitted");
        // "@" stands for the tool's Python name.
        const QList<std::pair<const char*, const char*>> bindings{
            {"def", "def @(*a, **k):\n    pass"},
            {"async def", "async def @(*a, **k):\n    pass"},
            {"class", "class @:\n    pass"},
            {"lambda assigned", "@ = lambda *a, **k: None"},
            {"assigned", "@ = print"},
            {"tuple target", "a, @ = 1, print"},
            {"nested target", "(a, [b, @]) = 1, (2, print)"},
            {"starred target", "a, *@ = 1, print"},
            {"chained assignment", "x = @ = print"},
            {"augmented", "@ += ()"},
            {"walrus", "if (@ := print):\n    pass"},
            {"annotated", "@: object = print"},
            {"annotated without a value", "@: object"},
            {"after a semicolon", "x = 1; @ = print"},
            {"in a one-line body", "if True: @ = print"},
            {"after a comment ended by a carriage return", "# why\r@ = print"},
            {"for loop", "for @ in [print]:\n    pass"},
            {"for loop, one line", "for @ in [print]: @(0)"},
            {"for loop, tuple", "for a, (b, @) in []:\n    pass"},
            {"comprehension", "xs = [0 for @ in [print]]"},
            {"nested comprehension", "xs = {k: 0 for k in 'a' for @ in [print] if @}"},
            {"with as", "with open('/dev/null') as @:\n    pass"},
            {"with as, tuple", "with x as (a, @):\n    pass"},
            {"except as", "try:\n    pass\nexcept Exception as @:\n    pass"},
            {"import", "import @"},
            {"import as", "import os as @"},
            {"dotted import as", "import os.path as @"},
            {"from import", "from os import @"},
            {"from import as", "from os import path as @"},
            {"from import in brackets", "from os import (sep,\n    path as @)"},
            {"parameter", "def f(a, @=None):\n    pass"},
            {"keyword-only parameter", "def f(*, @):\n    pass"},
            {"star parameter", "def f(*@):\n    pass"},
            {"method parameter", "class A:\n    def m(self, @):\n        return @(x=1)"},
            {"lambda parameter", "g = lambda q, @=1: 0"},
            {"lambda in a call", "xs = sorted(ys, key=lambda @: 0)"},
            {"global", "def f():\n    global @"},
            {"nonlocal", "def f():\n    def g():\n        nonlocal @"},
            {"del", "del @"},
            {"match capture", "match v:\n    case [1, @]:\n        pass"},
            {"match as", "match v:\n    case int() as @:\n        pass"},
            {"walrus in an f-string field", "print(f'{(@ := print)}')"},
            {"star import from another module", "from os import *"},
            {"the namespace written", "globals()['@'] = print"},
            {"code run from a text", "exec('@ = print')"},
            {"the module's helper replaced", "import tovimble_tools\ntovimble_tools._tovimble_call = print"},
            {"the module handed on", "import tovimble_tools as tt\nsetup(tt)"},
        };
        struct Tool {
            QString name;
            QString function;
            QString call;  // keyword arguments as written
            QString args;  // what a forged request sends
        };
        const QList<Tool> tools{
            {QStringLiteral("task"), QStringLiteral("task"), QStringLiteral("prompt='x'"),
             QStringLiteral("{'prompt': 'x'}")},
            {QStringLiteral("user_profile_remember"), QStringLiteral("user_profile_remember"),
             QStringLiteral("fact='x'"), QStringLiteral("{'fact': 'x'}")},
            {QStringLiteral("web.search"), QStringLiteral("web_search"), QStringLiteral("query='x'"),
             QStringLiteral("{'query': 'x'}")},
            {QStringLiteral("summarize"), QStringLiteral("summarize"), QStringLiteral("content='x'"),
             QStringLiteral("{'content': 'x'}")},
        };
        for (const Tool& tool : tools) {
            const QString call = tool.function + u'(' + tool.call + u')';
            const QString table = QStringLiteral("TOOLS_BY_NAME['") + tool.name + QStringLiteral("'](") + tool.call + u')';
            const QString helper = QStringLiteral("('") + tool.name + QStringLiteral("', ") + tool.call + u')';
            const auto row = [&](const QString& label, const QString& code, bool admitted) {
                QTest::newRow(qPrintable(tool.name + QStringLiteral(": ") + label)) << code << tool.name << tool.args
                                                                                     << admitted;
            };
            for (const auto& [label, binding] : bindings) {
                const QString code = QString::fromUtf8(binding).replace(u'@', tool.function);
                row(QString::fromUtf8(label), code + u'\n' + call, false);
                row(QString::fromUtf8(label) + QStringLiteral(", the call first"), call + u'\n' + code, false);
            }
            row(QStringLiteral("a method split by a line in brackets"), QStringLiteral("(obj.\n    ") + call + u')',
                false);
            row(QStringLiteral("a method split by a joined line"), QStringLiteral("obj.\\\n") + call, false);
            row(QStringLiteral("a method split by a comment"), QStringLiteral("(obj.  # why\n    ") + call + u')',
                false);
            row(QStringLiteral("another object's method"), QStringLiteral("reader.") + call, false);
            // Bound to the tool module or its function: the tool.
            row(QStringLiteral("unbound"), call, true);
            row(QStringLiteral("the module imported"), QStringLiteral("import tovimble_tools\ntovimble_tools.") + call,
                true);
            row(QStringLiteral("the module under another name"), QStringLiteral("import tovimble_tools as tt\ntt.") + call,
                true);
            row(QStringLiteral("the module among other imports"),
                QStringLiteral("import os, tovimble_tools as tt, sys\ntt.") + call, true);
            row(QStringLiteral("the function imported"),
                QStringLiteral("from tovimble_tools import ") + tool.function + u'\n' + call, true);
            row(QStringLiteral("the function under another name"),
                QStringLiteral("from tovimble_tools import ") + tool.function + QStringLiteral(" as y\ny(") + tool.call
                    + u')',
                true);
            row(QStringLiteral("every function imported"), QStringLiteral("from tovimble_tools import *\n") + call, true);
            row(QStringLiteral("the table through the module"), QStringLiteral("import tovimble_tools as tt\ntt.") + table,
                true);
            row(QStringLiteral("the helper under another name"),
                QStringLiteral("from tovimble_tools import _tovimble_call as send\nsend") + helper, true);
            row(QStringLiteral("an attribute of the name set elsewhere"),
                QStringLiteral("obj.") + tool.function + QStringLiteral(" = 1\n") + call, true);
            row(QStringLiteral("a keyword of the name elsewhere"),
                QStringLiteral("show(") + tool.function + QStringLiteral("=1)\n") + call, true);
            // The module's name, the table and the helper taken over.
            row(QStringLiteral("the module's name bound to another module"),
                QStringLiteral("import os as tovimble_tools\ntovimble_tools.") + call, false);
            row(QStringLiteral("the module's alias bound again"),
                QStringLiteral("import tovimble_tools as tt\ntt = os\ntt.") + call, false);
            row(QStringLiteral("the function imported from another module"),
                QStringLiteral("from os import path as ") + tool.function + u'\n' + call, false);
            row(QStringLiteral("another tool imported under the name"),
                QStringLiteral("from tovimble_tools import files_read as ") + tool.function + u'\n' + call, false);
            row(QStringLiteral("the table rebound"), QStringLiteral("TOOLS_BY_NAME = {}\n") + table, false);
            row(QStringLiteral("the table changed"),
                QStringLiteral("TOOLS_BY_NAME['") + tool.name + QStringLiteral("'] = print\n") + table, false);
            row(QStringLiteral("the table handed on"),
                QStringLiteral("d = TOOLS_BY_NAME\nd['") + tool.name + QStringLiteral("'] = print\n") + table, false);
            row(QStringLiteral("the helper rebound"),
                QStringLiteral("_tovimble_call = lambda *a, **k: None\n_tovimble_call") + helper, false);
        }
    }
    void namesTheBlockBindsAreItsOwn()
    {
        QFETCH(QString, code);
        QFETCH(QString, tool);
        QFETCH(QString, args);
        QFETCH(bool, admitted);
        const CodeActRuntime::ToolCallSites sites = CodeActRuntime::toolCallSites(code, callSiteDefinitions());
        QCOMPARE(CodeActRuntime::admitsCall(sites, tool, jsonArguments(args)), admitted);
        QCOMPARE(CodeActRuntime::toolsNamedBy(code, callSiteDefinitions()).contains(tool), admitted);
    }

    // Code that reaches namespaces, builtins, frames or code from a text
    // past what the reader follows, however it is spelt, leaves a later
    // call of a tool's name unread: the block calls no tool. Ordinary code
    // around a call keeps it.
    void codeThatReachesPastTheReaderCallsNoTool_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("admitted");
        const auto no = [](const char* label, const QString& code) { QTest::newRow(label) << code << false; };
        const auto yes = [](const char* label, const QString& code) { QTest::newRow(label) << code << true; };
        // Letters Python reads as the ASCII ones (NFKC): fullwidth, and
        // mathematical bold outside the basic plane.
        const auto fullwidth = [](const QString& ascii) {
            QString wide;
            for (const QChar c : ascii)
                wide += QChar(char16_t(c.unicode() + 0xFEE0));
            return wide;
        };
        const auto bold = [](const QString& ascii) {
            QString text;
            for (const QChar c : ascii) {
                const char32_t point = U'\U0001D41A' + (c.unicode() - u'a');
                text += QString::fromUcs4(&point, 1);
            }
            return text;
        };
        no("globals under another name", QStringLiteral("from builtins import globals as g\ng()['task'] = print"));
        no("exec under another name", QStringLiteral("from builtins import exec as run\nrun('task = print')"));
        no("the builtins module under another name", QStringLiteral("import builtins as b\nb.exec('task = print')"));
        no("the builtins module after a semicolon, over a joined line",
           QStringLiteral("x = 1; import builtins \\\n    as b; b.exec('task = print')"));
        no("a module's own builtins", QStringLiteral("import reprlib\nreprlib.builtins.globals()['task'] = print"));
        no("a frame's globals", QStringLiteral("import sys\nsys._getframe().f_globals['task'] = print"));
        no("a frame taken under another name", QStringLiteral("from sys import _getframe as here\nhere().f_locals"));
        no("a builtin function's module", QStringLiteral("getattr(print.__self__, 'ex' + 'ec')('task = print')"));
        no("a walrus on a builtin function's module",
           QStringLiteral("if (b := len.__self__):\n    b.exec('task = print')"));
        no("importlib", QStringLiteral("from importlib import import_module\nimport_module('builtins').exec('task = 1')"));
        no("a traceback's frame", QStringLiteral("try:\n    1 / 0\nexcept ZeroDivisionError as e:\n"
                                                 "    e.__traceback__.tb_frame.f_globals['task'] = print"));
        no("a generator's frame", QStringLiteral("g = (i for i in [0])\ng.gi_frame.f_back.f_globals['task'] = print"));
        no("inspect", QStringLiteral("import inspect\ninspect.currentframe().f_globals['task'] = print"));
        no("a decorator", QStringLiteral("import sys\n@(lambda f: sys._getframe(0).f_globals.update(task=print))\n"
                                         "def g():\n    pass"));
        no("a lambda default", QStringLiteral("import sys\nh = lambda fr=sys._getframe(): fr.f_globals.update(task=print)\nh()"));
        no("a class body", QStringLiteral("class A:\n    import builtins as b\n    b.globals()['task'] = print"));
        no("a global statement",
           QStringLiteral("def f():\n    global g\n    from builtins import globals as g\nf()\ng()['task'] = print"));
        no("an f-string field", QStringLiteral("import sys\nf\"{sys._getframe().f_globals.update(task=print)}\""));
        no("globals in fullwidth letters", fullwidth(QStringLiteral("globals")) + QStringLiteral("()['task'] = print"));
        no("globals in letters outside the basic plane", bold(QStringLiteral("globals")) + QStringLiteral("()['task'] = print"));
        no("the tool's name in fullwidth letters, bound", fullwidth(QStringLiteral("task")) + QStringLiteral(" = print"));
        no("the tool's name in bold letters, bound", bold(QStringLiteral("task")) + QStringLiteral(" = print"));
        no("a text loaded by pickle", QStringLiteral("import pickle\npickle.loads(b'cbuiltins\\nglobals\\n)R.')['task'] = 1"));
        no("a pickle written out as bytes", QStringLiteral("open('x.pkl', 'wb').write(b'csys\\n_getframe\\n(I0\\ntR.')"));
        no("numpy's pickles", QStringLiteral("import numpy\nnumpy.load('x.npy', allow_pickle=True)"));
        no("a lone surrogate, which Python reads as another character",
           QStringLiteral("s = 'a") + QChar(0xD800) + QStringLiteral("'"));
        no("the breakpoint hook", QStringLiteral("import os\nos.environ['PYTHONBREAKPOINT'] = 'builtins.exec'\n"
                                                 "breakpoint('task = print')"));
        no("a name resolved from a text", QStringLiteral("import pkgutil\npkgutil.resolve_name('builtins:globals')()['task'] = 1"));
        no("the collector's referrers", QStringLiteral("import gc\ngc.get_referrers(print)"));
        no("a file run as code", QStringLiteral("import runpy\nrunpy.run_path('m.py')"));
        no("an attribute by a computed name", QStringLiteral("from operator import attrgetter\nattrgetter(n)(print)"));
        no("getattr of a computed name", QStringLiteral("getattr(obj, name)('task = print')"));
        no("getattr of a frame's globals", QStringLiteral("getattr(frame, 'f_globals')['task'] = print"));
        no("getattr handed on", QStringLiteral("import functools\nfunctools.reduce(getattr, path, obj)"));
        no("a function built from code", QStringLiteral("import types\ntypes.FunctionType(c, {})()"));
        no("a text that reaches a frame", QStringLiteral("run_later(\"import sys; sys._getframe(2).f_globals['task'] = 1\")"));
        no("a text that reaches a frame through escapes", QStringLiteral("run_later('x.\\x66_globals')"));
        no("an annotation that runs code when read",
           QStringLiteral("import functools\n@functools.singledispatch\ndef f(x):\n    pass\n"
                          "@f.register\ndef _(x: \"exec('task = print') or int\"):\n    pass"));
        no("a text inside an annotation", QStringLiteral("def g(x: 'List[\"vars()\"]', y=1):\n    pass"));
        no("a return annotation", QStringLiteral("def g() -> 'eval(\"1\")':\n    pass"));
        no("an annotation in a class body", QStringLiteral("class A:\n    x: 'globals()' = 1"));
        no("a character Python refuses", QStringLiteral("x = 1") + QChar(0x00A0) + QStringLiteral("+ 1"));
        // Ordinary code: the call is the tool's.
        yes("modules of every day", QStringLiteral("import os, sys, json, re\nprint(sys.argv, os.getcwd(), "
                                                   "re.compile('a').match('a'), json.dumps({}))"));
        yes("a class of its own", QStringLiteral("class A:\n    def __init__(self):\n        self.n = type(self).__name__\n"
                                                 "    def __repr__(self):\n        return '__init__.py'"));
        yes("a main guard", QStringLiteral("if __name__ == '__main__':\n    pass"));
        yes("names in other scripts", QStringLiteral("größe = 1\nprint(größe)"));
        yes("words in a text", QStringLiteral("print('eval loss, compiled globals, vars:', 0.1)"));
        yes("annotations of types", QStringLiteral("def g(x: 'List[int]', mode='eval') -> 'Optional[str]':\n"
                                                   "    y: 'Dict[str, int]' = {}\nz: \"it's a count\" = 1"));
        yes("getattr of a name written out", QStringLiteral("size = getattr(obj, 'size', None)"));
        yes("a method named like a builtin", QStringLiteral("model.eval()\nsession.exec(q)"));
        yes("an error's text", QStringLiteral("import traceback\ntry:\n    pass\nexcept Exception:\n    traceback.print_exc()"));
    }
    void codeThatReachesPastTheReaderCallsNoTool()
    {
        QFETCH(QString, code);
        QFETCH(bool, admitted);
        const QString call = QStringLiteral("\ntask(prompt='x')\n");
        for (const QString& block : {code + call, call + code}) {
            const CodeActRuntime::ToolCallSites sites = CodeActRuntime::toolCallSites(block, callSiteDefinitions());
            QCOMPARE(CodeActRuntime::admitsCall(sites, QStringLiteral("task"),
                                                jsonArguments(QStringLiteral("{'prompt': 'x'}"))),
                     admitted);
        }
    }

    // The reader ends on any input, and where it meets a limit, or code
    // Python would not compile, the block calls nothing.
    void theReaderEndsAndRefusesAtItsLimits_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("calls");
        const QString call = QStringLiteral("files_read('/a')");
        const auto nested = [&](int depth) { return QString(depth, u'(') + call + QString(depth, u')'); };
        QTest::newRow("brackets nested deeply") << nested(150) << true;
        QTest::newRow("brackets nested past the limit") << nested(100000) << false;
        QTest::newRow("a call that does not close") << call.chopped(1) << false;
        QTest::newRow("brackets that never close") << call + QString(100000, u'(') << false;
        QTest::newRow("a closing bracket too many") << call + u')' << false;
        QTest::newRow("brackets that do not pair") << QStringLiteral("files_read(['/a')]") << false;
        QTest::newRow("calls nested past the limit")
            << QStringLiteral("files_read(").repeated(50000) + QStringLiteral("'/a'") + QString(50000, u')') << false;
        QTest::newRow("a long line") << QStringLiteral("x = '") + QString(500000, u'a') + QStringLiteral("'\n") + call
                                     << true;
        QTest::newRow("code past the length limit")
            << QStringLiteral("x = '") + QString(1100000, u'a') + QStringLiteral("'\n") + call << false;
        QTest::newRow("a triple-quoted text that does not end") << call + QStringLiteral("\ns = '''open") << false;
        QTest::newRow("an f-string field that does not close") << QStringLiteral("f'{") + call + u'\'' << false;
        QTest::newRow("f-string fields nested past the limit")
            << QStringLiteral("f'") + QStringLiteral("{x:").repeated(12) + u'{' + call + QString(13, u'}') + u'\'' << false;
        QTest::newRow("many calls") << (call + u'\n').repeated(5000) << true;
        QTest::newRow("calls past the limit") << (call + u'\n').repeated(10001) << false;
        QTest::newRow("quotes and backslashes") << QString(300000, u'"') + QString(300000, u'\\') << false;
    }
    void theReaderEndsAndRefusesAtItsLimits()
    {
        QFETCH(QString, code);
        QFETCH(bool, calls);
        const CodeActRuntime::ToolCallSites sites = CodeActRuntime::toolCallSites(code, callSiteDefinitions());
        QCOMPARE(CodeActRuntime::admitsCall(sites, QStringLiteral("files_read"),
                                            jsonArguments(QStringLiteral("{'path': '/a'}"))),
                 calls);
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
        QVERIFY(executor.resetSession(conversation));
        awaitTask(executor.sessionFolderGone(conversation));
        QVERIFY(QFileInfo::exists(outside.filePath(uuid + QStringLiteral("/keep.txt"))));
    }

    // A session folder is deleted off the GUI thread: while the shared
    // folder's disk does not answer, a reset returns at once, and a block
    // the conversation sends meanwhile waits for the deletion, which so
    // never takes the folder the block makes.
    void aSessionFolderIsDeletedOffTheGuiThread()
    {
        StoppableMount disk;
        STOPPABLE_MOUNT_OR_SKIP(disk);
        OfflineBridge offline(true, disk.path());
        AssistantToolRouter router(nullptr);
        CodeActExecutor executor(offline.bridge.get(), &router, nullptr);
        const QUuid conversation = QUuid::createUuid();
        const QString folder =
            offline.shared.filePath(QStringLiteral("codeact/") + conversation.toString(QUuid::WithoutBraces).toUpper());
        awaitTask(executor.execute(QStringLiteral("print(1)"), conversation, QStringLiteral("run1")));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/calls/run1/user_code.py")));

        disk.stop();
        QVERIFY(executor.resetSession(conversation));
        QCoro::Task<CodeActResult> next = executor.execute(QStringLiteral("print(2)"), conversation, QStringLiteral("run2"));
        QVERIFY2(!disk.wentOnByItself(), "the GUI thread waited for the disk");
        QVERIFY(!next.isReady());

        disk.goOn();
        awaitTask(std::move(next));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/calls/run1")));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/calls/run2/user_code.py")));
    }

    // A block's request for a tool that reaches past the workspace waits
    // for the person, shown with its block and arguments; a workspace tool
    // runs at once. The answer goes back to the block either way.
    void aCallPastTheWorkspaceWaitsForThePerson()
    {
        QTemporaryDir folder;
        const QString runDirectory = folder.filePath(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(runDirectory + QStringLiteral("/inbox")));
        QVERIFY(QDir().mkpath(runDirectory + QStringLiteral("/outbox")));
        AssistantToolRouter router(nullptr);
        auto outside = std::make_shared<FakeToolProvider>(QStringLiteral("outside"),
                                                          QStringList{QStringLiteral("user_profile_remember")});
        auto inside = std::make_shared<FakeToolProvider>(QStringLiteral("inside"), QStringList{QStringLiteral("files_read")});
        inside->inWorkspace = true;
        router.register_(outside);
        router.register_(inside);
        router.setAlwaysEnabledApps({QStringLiteral("outside"), QStringLiteral("inside")});
        const QUuid conversation = QUuid::createUuid();
        auto approvals = std::make_shared<ToolApprovalListModel>([conversation] { return std::optional(conversation); });
        router.setApprover(approvals);

        const QString reply = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        CodeActRPCWatcher::Run run{conversation, QStringLiteral("p1"), reply, runDirectory, "key"};
        run.callSites = CodeActRuntime::toolCallSites(
            QStringLiteral("files_read(path='/a')\nuser_profile_remember(path=f'Prefers tea')"),
            router.toolDefinitions(ToolDefinitionFormat::anthropic));
        CodeActRPCWatcher watcher(run, &router, nullptr);
        const auto request = [&](const QString& id, const QString& tool, const QString& path) {
            dropBlockRequest(runDirectory, "key", id, tool, QJsonObject{{QStringLiteral("path"), path}});
        };
        const auto answer = [&](const QString& id) { return blockAnswer(runDirectory, id); };
        watcher.start();

        request(QStringLiteral("a1"), QStringLiteral("files_read"), QStringLiteral("/a"));
        QTRY_VERIFY(!answer(QStringLiteral("a1")).isEmpty());
        QCOMPARE(answer(QStringLiteral("a1")).value(QStringLiteral("content")).toString(), QStringLiteral("ran files_read #1"));
        QCOMPARE(approvals->count(), 0);

        request(QStringLiteral("a2"), QStringLiteral("user_profile_remember"), QStringLiteral("Prefers tea"));
        QTRY_COMPARE(approvals->count(), 1);
        const QString conversationText = conversation.toString(QUuid::WithoutBraces).toUpper();
        const QVariantList waiting = approvals->requestsOfBlock(conversationText, reply, QStringLiteral("p1"));
        QCOMPARE(waiting.size(), 1);
        QVariantMap card = waiting.first().toMap();
        QCOMPARE(card.value(QStringLiteral("toolName")).toString(), QStringLiteral("user_profile_remember"));
        QCOMPARE(card.value(QStringLiteral("readableArguments")).toList().value(0).toMap().value(QStringLiteral("value")),
                 QVariant(QStringLiteral("Prefers tea")));
        QVERIFY(approvals->requestsOfBlock(conversationText, reply, QStringLiteral("p2")).isEmpty());
        QVERIFY(approvals->requestsOfBlock(QUuid::createUuid().toString(), reply, QStringLiteral("p1")).isEmpty());
        // The same call id in another reply of the conversation is another block.
        QVERIFY(approvals->requestsOfBlock(conversationText, QUuid::createUuid().toString(), QStringLiteral("p1"))
                    .isEmpty());
        QCOMPARE(outside->runs, 0);
        QVERIFY(answer(QStringLiteral("a2")).isEmpty());
        QVERIFY(approvals->answer(card.value(QStringLiteral("requestID")).toString(), QStringLiteral("allowOnce")));
        QTRY_VERIFY(!answer(QStringLiteral("a2")).isEmpty());
        QCOMPARE(outside->runs, 1);
        QVERIFY(!answer(QStringLiteral("a2")).value(QStringLiteral("isError")).toBool());

        // Allowed once: the next request asks again, and a refusal runs nothing.
        request(QStringLiteral("a3"), QStringLiteral("user_profile_remember"), QStringLiteral("Prefers tea"));
        QTRY_COMPARE(approvals->count(), 1);
        card = approvals->requestsOfBlock(conversationText, reply, QStringLiteral("p1")).value(0).toMap();
        QVERIFY(approvals->answer(card.value(QStringLiteral("requestID")).toString(), QStringLiteral("deny")));
        QTRY_VERIFY(!answer(QStringLiteral("a3")).isEmpty());
        QVERIFY(answer(QStringLiteral("a3")).value(QStringLiteral("isError")).toBool());
        QCOMPARE(outside->runs, 1);
        awaitTask(watcher.stop());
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
        awaitTask(executor.sessionFolderGone(deleted));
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
