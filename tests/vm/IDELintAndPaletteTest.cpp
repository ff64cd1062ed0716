/*
 * Pins down the exact findings of the lint engine, the layout of its report, and the texts the
 * command palette returns for commands and code snippets. The lint tests put a path, a text and
 * perhaps a language into a tab, run a new engine over it and compare the findings as strings. No
 * guest is needed, since the tabs are built in memory. Where a test has a partner ending in _data,
 * Qt Test runs that partner first and then the test once per row, fetching columns by name. Many
 * expectations are whole strings, so changed wording in the engine or palette must be changed here
 * too.
 */
#include "TestRegistry.h"

#include "vm/apps/ide/IDECommandPalette.h"
#include "vm/apps/ide/IDEDiagnosticsEngine.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Without a language the tab's language stays unset, which is a case of its own for the rules and
// not the same as an empty name.
IDETab lintTab(const QString& path, const QString& content, const std::optional<QString>& language = std::nullopt)
{
    IDETab tab;
    tab.id = QUuid::createUuid();
    tab.path = path;
    tab.content = content;
    tab.language = language;
    return tab;
}

// "line severity source message" per finding, in list order.
QStringList findings(const IDETab& tab)
{
    // A new engine for each call keeps findings from an earlier tab out of the list.
    IDEDiagnosticsEngine engine;
    engine.lint(tab);
    QStringList lines;
    // Line, severity and message are joined, as in "1 hint Trailing whitespace"; the source is not
    // part of the string. Severity and message are filled in by one arg call, so a percent sign
    // with a digit in the severity text could not be taken for a placeholder.
    for (const IDEDiagnostic& diagnostic : engine.diagnostics)
        lines.append(u"%1 %2 %3"_s.arg(diagnostic.line).arg(toString(diagnostic.severity), diagnostic.message));
    return lines;
}

} // namespace

// The IDE's lint rules and report, and its command palette.
class IDELintAndPaletteTest : public QObject {
    Q_OBJECT

private slots:
    void theLineRulesFindWhatTheySay_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        // The limit is inclusive: 120 characters pass and 121 are reported.
        QTest::newRow("120 characters") << QString(120, u'a') << QString() << QStringList();
        QTest::newRow("121 characters") << QString(121, u'a') << QString()
                                        << QStringList{u"1 warning Line exceeds 120 characters (121)"_s};
        // The emoji takes two UTF-16 units, so the string's size is 122, yet the message must say
        // 121, the number a reader would count.
        QTest::newRow("graphemes, not units") << QString(120, u'a') + u"\U0001F600"_s << QString()
                                              << QStringList{u"1 warning Line exceeds 120 characters (121)"_s};
        // A line of nothing but blanks is not reported as having trailing whitespace.
        QTest::newRow("blank line of spaces") << u"  \t "_s << QString() << QStringList();
        QTest::newRow("trailing space") << u"x "_s << QString() << QStringList{u"1 hint Trailing whitespace"_s};
        QTest::newRow("CRLF ends lines") << u"a\r\n\r\nb \r\n"_s << QString()
                                         << QStringList{u"3 hint Trailing whitespace"_s};
        QTest::newRow("first marker in the list") << u"// FIXME: x TODO: y"_s << QString()
                                                  << QStringList{u"1 info TODO: marker found"_s};
        // Markers match in any case and are reported in capitals; as the next row shows, the colon
        // is required.
        QTest::newRow("lower-case marker") << u"# hack: later"_s << u"python"_s
                                           << QStringList{u"1 info HACK: marker found"_s};
        QTest::newRow("marker without colon") << u"TODO later"_s << QString() << QStringList();
        // This call is reported even in a Python tab, and indentation before it does not matter.
        // By contrast, print depends on the language: a finding in JavaScript, none in Python.
        QTest::newRow("console.log anywhere") << u"  console.log(x)"_s << u"python"_s
                                              << QStringList{u"1 warning Debug logging left in code"_s};
        QTest::newRow("print in javascript") << u"print(x)"_s << u"javascript"_s
                                             << QStringList{u"1 warning Debug logging left in code"_s};
        QTest::newRow("print in python") << u"print(x)"_s << u"python"_s << QStringList();
        // The call has to be the first thing on the line after any indentation; here "x; " stands
        // before it.
        QTest::newRow("text before the call") << u"x; console.log(x)"_s << QString() << QStringList();
    }

    void theLineRulesFindWhatTheySay()
    {
        QFETCH(QString, content);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        // The path must not count as a test path, or the logging rows would find nothing. An empty
        // language column becomes an unset language.
        QCOMPARE(findings(lintTab(u"/root/app/main.js"_s, content,
                                  language.isEmpty() ? std::nullopt : std::optional(language))),
                 expected);
    }

    void bracketsCountInCodeOnly_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("one open paren") << u"("_s << QString() << QStringList{u"1 error Unmatched parens: 1 unclosed ("_s};
        QTest::newRow("extra brace after a line feed") << u"}\n"_s << QString()
                                                       << QStringList{u"2 error Unmatched braces: 1 extra }"_s};
        // Only totals are compared: one closing and one opening brace cancel out, whatever their
        // order.
        QTest::newRow("closed before opened") << u"}{"_s << QString() << QStringList();
        QTest::newRow("brace in a string") << u"let s = \"{\";\nf(s);"_s << u"javascript"_s << QStringList();
        // The linted text holds a backslash before the inner quote. If that quote ended the
        // string, the parenthesis after it would count as code.
        QTest::newRow("escaped quote in a string") << u"s = 'it\\'s ('\n"_s << u"javascript"_s << QStringList();
        QTest::newRow("brace in a line comment") << u"f(); // {\n"_s << u"javascript"_s << QStringList();
        // The comment runs over a line feed, so the scanner must remember across lines that it is
        // inside one.
        QTest::newRow("bracket in a block comment") << u"/* [\n ( */ x"_s << u"cpp"_s << QStringList();
        QTest::newRow("paren in a python comment") << u"x = 1  # (\n"_s << u"python"_s << QStringList();
        // The brace stands on a line of its own inside the triple quotes, so they too must be
        // followed across lines; the list after them is balanced.
        QTest::newRow("python triple quotes") << u"\"\"\"\n{\n\"\"\"\nx = [1]"_s << u"python"_s << QStringList();
        // The last brace is plain text in the template and has no partner, so counting it would
        // give one unclosed brace.
        QTest::newRow("template literal") << u"const t = `${a} {`;"_s << u"typescript"_s << QStringList();
        QTest::newRow("hash is code in C") << u"#define F(x) (x\n"_s << u"c"_s
                                           << QStringList{u"2 error Unmatched parens: 1 unclosed ("_s};
        // Each kind is counted by itself and gets its own finding, in the order braces, brackets,
        // parens.
        QTest::newRow("all three") << u"{[("_s << QString()
                                   << QStringList{u"1 error Unmatched braces: 1 unclosed {"_s,
                                                  u"1 error Unmatched brackets: 1 unclosed ["_s,
                                                  u"1 error Unmatched parens: 1 unclosed ("_s};
    }

    void bracketsCountInCodeOnly()
    {
        QFETCH(QString, content);
        QFETCH(QString, language);
        QFETCH(QStringList, expected);
        // The path has no file extension, so the language column alone tells the engine which
        // comments and strings to expect.
        QCOMPARE(findings(lintTab(u"/root/src/x"_s, content, language.isEmpty() ? std::nullopt : std::optional(language))),
                 expected);
    }

    void onlyTestFoldersAndFilesMayLog_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("isTest");
        QTest::newRow("tests folder") << u"/root/app/tests/util.js"_s << true;
        // The folder name matches with a capital too.
        QTest::newRow("Tests folder") << u"/root/App/Tests/util.js"_s << true;
        QTest::newRow("__tests__") << u"/root/app/__tests__/a.js"_s << true;
        QTest::newRow("x.test.js") << u"/root/app/src/x.test.js"_s << true;
        QTest::newRow("x.spec.ts") << u"/root/app/src/x.spec.ts"_s << true;
        QTest::newRow("test_x.py") << u"/root/app/test_x.py"_s << true;
        QTest::newRow("x_test.go") << u"/root/app/x_test.go"_s << true;
        QTest::newRow("XTests.swift") << u"/root/App/XTests.swift"_s << true;
        // From here on the names merely contain "test" or "spec". A folder has to match as a whole
        // name, and in a file name the word must be set off, so "contest" and "testing" do not
        // qualify.
        QTest::newRow("latest folder") << u"/root/latest/app.js"_s << false;
        QTest::newRow("inspector.js") << u"/root/app/inspector.js"_s << false;
        QTest::newRow("contest.js") << u"/root/app/contest.js"_s << false;
        QTest::newRow("testing.js") << u"/root/app/testing.js"_s << false;
        QTest::newRow("spectrum folder") << u"/root/spectrum/app.js"_s << false;
    }

    void onlyTestFoldersAndFilesMayLog()
    {
        QFETCH(QString, path);
        QFETCH(bool, isTest);
        QCOMPARE(IDEDiagnosticsEngine::isTestPath(path), isTest);
        // The content breaks no rule but the logging one, so the list is empty exactly when the
        // path counts as a test.
        QCOMPARE(findings(lintTab(path, u"console.log(1)"_s)).isEmpty(), isTest);
    }

    void theReportGroupsByFileAndFilters()
    {
        IDEDiagnosticsEngine engine;
        QCOMPARE(engine.report(std::nullopt, std::nullopt), u"No diagnostics."_s);
        // Three lines with one finding each: a trailing space, a marker, and two open parentheses
        // that give a single error with the count 2.
        engine.lint(lintTab(u"/root/b.js"_s, u"x \n// TODO: y\n(("_s));
        // Added by hand and after the findings for b.js, to show that the report sorts by file and
        // not by the order of the list.
        engine.diagnostics.append(IDEDiagnostic{QUuid::createUuid(), u"/root/a.js"_s, 7, 1, IDEDiagnosticSeverity::warning,
                                                u"odd"_s, u"custom"_s});
        // There are four findings but the header adds up to three, because hints are listed
        // without being counted.
        QCOMPARE(engine.report(std::nullopt, std::nullopt),
                 u"1 error(s), 1 warning(s), 1 info\n\n"
                 "  /root/a.js:\n"
                 "    7:1 warning [custom]: odd\n"
                 "  /root/b.js:\n"
                 "    1:1 hint [whitespace]: Trailing whitespace\n"
                 "    2:1 info [todo-scanner]: TODO: marker found\n"
                 "    3:1 error [bracket-match]: Unmatched parens: 2 unclosed ("_s);
        // The header counts what is left after filtering. Only the hint remains, so all three
        // numbers are 0 although a finding is listed.
        QCOMPARE(engine.report(std::nullopt, u"hint"_s),
                 u"0 error(s), 0 warning(s), 0 info\n\n  /root/b.js:\n    1:1 hint [whitespace]: Trailing whitespace"_s);
        // A severity that is not one filters nothing.
        QCOMPARE(engine.report(u"/root/a.js"_s, u"Error"_s),
                 u"0 error(s), 1 warning(s), 0 info\n\n  /root/a.js:\n    7:1 warning [custom]: odd"_s);
        QCOMPARE(engine.report(u"/root/c.js"_s, std::nullopt), u"No diagnostics."_s);
        // Clearing takes the path of one file and leaves the finding for a.js in place.
        engine.clear(u"/root/b.js"_s);
        QCOMPARE(engine.diagnostics.size(), 1);
    }

    void theCommandListGroupsByCategory()
    {
        const IDECommandPalette palette;
        QCOMPARE(palette.commands().size(), 8);
        // The filter is given in lower case while the heading it selects is printed with a
        // capital.
        QCOMPARE(palette.listCommands(u"review"_s),
                 u"Available IDE Commands:\n\n"
                 "  Review:\n"
                 "    /review \u2014 Perform a comprehensive code review on changed files\n"
                 "    /security-audit \u2014 Security audit based on OWASP guidelines"_s);
        // With a capital the name matches no category, and the answer is then the full list, not
        // an empty one.
        const QString all = palette.listCommands(u"Review"_s);
        QCOMPARE(all, palette.listCommands(std::nullopt));
        QStringList headings;
        for (const QString& line : all.split(u'\n')) {
            // Headings are indented by two spaces and commands by four, so a line with two but not
            // four is a heading; the title has no indent.
            if (line.startsWith(u"  "_s) && !line.startsWith(u"    "_s))
                headings.append(line.trimmed());
        }
        QCOMPARE(headings, QStringList({u"Documentation:"_s, u"Navigation:"_s, u"Planning:"_s, u"Refactoring:"_s,
                                        u"Review:"_s, u"Testing:"_s}));
        // Categories are sorted by name but the commands inside them are not: /refactor comes
        // before /build-fix.
        QVERIFY(all.contains(u"  Refactoring:\n    /refactor \u2014 Systematic refactoring with safety checks\n"
                             "    /build-fix \u2014"_s));
    }

    void aCommandHandsOverItsWorkflow()
    {
        const IDECommandPalette palette;
        // The result is dereferenced without a check because this name is known; for an unknown
        // name there is no value, as the checks further down show.
        const QString buildFix = *palette.execute(u"build-fix"_s, std::nullopt);
        QVERIFY(buildFix.startsWith(u"# BUILD-FIX - Systematically fix build errors\n\n## Build Error Resolution Workflow\n"_s));
        QVERIFY(palette.execute(u"plan"_s, std::nullopt)->endsWith(u"   - Wait for confirmation before proceeding"_s));
        QVERIFY(palette.execute(u"plan"_s, u"{\"scope\": \"api\"}"_s)
                    ->endsWith(u"proceeding\n\n## Arguments\n{\"scope\": \"api\"}"_s));
        // A null string still counts as an argument that was given, so the heading appears with
        // nothing under it. Only nullopt leaves the section out.
        QVERIFY(palette.execute(u"plan"_s, QString())->endsWith(u"## Arguments\n"_s));
        // Names are matched exactly: the slash shown in the list is not part of the name, and
        // capitals matter.
        QVERIFY(!palette.execute(u"/plan"_s, std::nullopt));
        QVERIFY(!palette.execute(u"Plan"_s, std::nullopt));
        QVERIFY(palette.execute(u"security-audit"_s, std::nullopt)->contains(u"query=\"exec\\|eval\\|system\\|query\""_s));
    }

    void snippetsFallBackToTheGenericTemplate_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        // The key is the snippet name, an underscore and the language. The language is matched
        // regardless of case, and typescriptreact shares the typescript templates.
        QTest::newRow("typescriptreact in capitals") << u"function"_s << u"TypeScriptReact"_s << u"function_typescript"_s;
        // There is a function_javascript template, but jsx is not mapped to it and gets the
        // generic one.
        QTest::newRow("jsx is no language key") << u"function"_s << u"jsx"_s << u"function_generic"_s;
        // The language is known here, but the table has no class template for it, so the fallback
        // works per snippet name too.
        QTest::newRow("class in javascript") << u"class"_s << u"javascript"_s << u"class_generic"_s;
        QTest::newRow("component in python") << u"component"_s << u"py"_s << u"component_generic"_s;
        QTest::newRow("module in ruby") << u"module"_s << u"rb"_s << u"module_generic"_s;
        // Here the alias golang leads to the go template, so no fallback takes place.
        QTest::newRow("test in go") << u"test"_s << u"golang"_s << u"test_go"_s;
        QTest::newRow("plaintext") << u"interface"_s << u"plaintext"_s << u"interface_generic"_s;
    }

    void snippetsFallBackToTheGenericTemplate()
    {
        QFETCH(QString, name);
        QFETCH(QString, language);
        QFETCH(QString, key);
        const IDECommandPalette palette;
        // A key missing from the table would yield an empty string here, so the keys in the rows
        // must exist; theSnippetTableIsComplete checks that they do.
        QCOMPARE(palette.snippet(name, language), palette.snippets().value(key));
    }

    void theSnippetTableIsComplete()
    {
        const IDECommandPalette palette;
        // Line counts of the templates by key.
        const QHash<QString, int> lines{
            {u"function_swift"_s, 3},   {u"function_python"_s, 4},      {u"function_typescript"_s, 3},
            {u"function_javascript"_s, 3}, {u"function_go"_s, 3},       {u"function_rust"_s, 4},
            {u"function_java"_s, 3},    {u"function_generic"_s, 3},     {u"class_swift"_s, 10},
            {u"class_python"_s, 8},     {u"class_typescript"_s, 4},     {u"class_java"_s, 4},
            {u"class_generic"_s, 4},    {u"test_swift"_s, 10},          {u"test_python"_s, 8},
            {u"test_typescript"_s, 8},  {u"test_javascript"_s, 8},      {u"test_go"_s, 8},
            {u"test_rust"_s, 12},       {u"test_generic"_s, 5},         {u"component_typescript"_s, 13},
            {u"component_javascript"_s, 9}, {u"component_swift"_s, 15}, {u"component_generic"_s, 3},
            {u"error-handler_swift"_s, 13}, {u"error-handler_typescript"_s, 18},
            {u"error-handler_python"_s, 13}, {u"error-handler_go"_s, 16}, {u"error-handler_generic"_s, 6},
            {u"module_typescript"_s, 10}, {u"module_python"_s, 10},     {u"module_generic"_s, 3},
            {u"interface_typescript"_s, 5}, {u"interface_swift"_s, 5},  {u"interface_go"_s, 3},
            {u"interface_java"_s, 3},   {u"interface_generic"_s, 4},
        };
        // The list above has 37 keys as well. Together with the loop over all of them, this shows
        // that the table holds no other key. A new template needs a new entry and a new total.
        QCOMPARE(palette.snippets().size(), 37);
        for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
            // A missing key gives an empty body, which counts as one line. The smallest number in
            // the list is 3, so the comparison below catches it.
            const QString body = palette.snippets().value(it.key());
            QVERIFY2(!body.endsWith(u'\n'), qPrintable(it.key()));
            // Without a final line feed, a body has one line more than it has line feeds: test_go
            // has 7 and so 8 lines.
            QCOMPARE(body.count(u'\n') + 1, it.value());
            // Go indents with tabs, the others with spaces.
            QCOMPARE(body.contains(u"\n\t"_s), it.key().endsWith(u"_go"_s));
        }
        QCOMPARE(palette.snippets().value(u"function_generic"_s), palette.snippets().value(u"function_javascript"_s));
        QCOMPARE(palette.snippets().value(u"test_go"_s),
                 u"func TestFeature(t *testing.T) {\n\tt.Run(\"should do something\", func(t *testing.T) {\n"
                 "\t\t// Given\n\t\t// When\n\t\t// Then\n\t\tt.Fatal(\"Not implemented\")\n\t})\n}"_s);
        // The snippet name, unlike the language, is case-sensitive, and an unknown name gives no
        // value instead of a generic template.
        QVERIFY(!palette.snippet(u"Function"_s, u"swift"_s));
    }
};

TOVIMBLE_TEST(IDELintAndPaletteTest)
#include "IDELintAndPaletteTest.moc"
