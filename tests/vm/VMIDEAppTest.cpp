/*
 * Drives the code editor app through the same entry point a tool call uses, and compares the exact
 * text of its answers. Most tests give the app a desktop state and no bridge, since tabs,
 * settings, diagnostics and text views live in memory. Two tests use an offline bridge to see how
 * file, search and git tools report a guest that does not run. The last test calls the search and
 * git helpers directly on prepared text. Within a test the calls build on one another, because
 * open tabs, the active tab and the workspace persist from one call to the next.
 */
#include "AwaitTask.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "TextArg.h"

#include "vm/apps/ide/VMIDEApp.h"
#include "workspace/VMFileSystem.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// The call ID is fixed so that a test can check that the answer carries the ID of its call.
ToolCall ideCall(const QString& tool, const ToolValueObject& arguments = {})
{
    return ToolCall{u"call-ide"_s, tool, arguments};
}

// Runs one tool to its end and returns its answer, so the next line of a test sees its effects.
// The cancel token is new for each call and is never triggered.
ToolResultPayload runIde(VMIDEApp& app, const QString& tool, const ToolValueObject& arguments = {})
{
    return awaitTask(app.execute(ideCall(tool, arguments), CancelToken()));
}

// Numbers go in as doubles, which lets a test pass a fraction where a tool wants a whole number.
ToolValue number(double value)
{
    return ToolValue::number(value);
}

} // namespace

// The code editor app without a guest: its catalogue, its text view and the
// tools that work on tabs in memory. Guest files: IDEGuestTest.
class VMIDEAppTest : public QObject {
    Q_OBJECT

private slots:
    void theCatalogueOffersFiftyFiveToolsInEitherShape()
    {
        VMState state;
        // The null bridge is enough for all tools that do not touch guest files.
        VMIDEApp app(&state, nullptr);
        const QStringList names = app.providedToolNames();
        // The count and three positions pin the order of the catalogue. The order matters below,
        // where a name's index is used to find its definition.
        QCOMPARE(names.size(), 55);
        QCOMPARE(names.first(), u"ide_status"_s);
        QCOMPARE(names.at(24), u"code_find_symbol"_s);
        QCOMPARE(names.last(), u"code_save"_s);
        QCOMPARE(app.appID(), u"code"_s);
        for (const ToolDefinitionFormat format : allToolDefinitionFormats()) {
            const QList<QJsonObject> definitions = app.toolDefinitions(format);
            QCOMPARE(definitions.size(), 55);
            for (int i = 0; i < definitions.size(); ++i) {
                // In the Anthropic shape the definition itself carries the name. The other shape
                // wraps it in a "function" object, which has to be unwrapped first.
                const QJsonObject definition = format == ToolDefinitionFormat::anthropic
                    ? definitions.at(i)
                    : definitions.at(i).value(u"function"_s).toObject();
                QCOMPARE(definition.value(u"name"_s).toString(), names.at(i));
            }
        }
        const QList<QJsonObject> anthropic = app.toolDefinitions(ToolDefinitionFormat::anthropic);
        // Looks up a tool's input schema by the position of its name, which works because the loop
        // above has shown that both lists run in the same order.
        auto schema = [&](const QString& name) {
            return anthropic.at(names.indexOf(name)).value(u"input_schema"_s).toObject();
        };
        for (const QString& bare : {u"ide_workspace_info"_s, u"ide_tabs"_s, u"ide_save_all"_s, u"ide_undo"_s,
                                    u"ide_git_status"_s, u"code_save"_s}) {
            // A tool without parameters still has a "properties" object, but an empty one, and it
            // leaves out "required" altogether instead of giving an empty array.
            QVERIFY2(schema(bare).value(u"properties"_s).toObject().isEmpty(), qPrintable(bare));
            QVERIFY(!schema(bare).contains(u"required"_s));
        }
        // ide_status may have parameters, but none of them is mandatory, so the key is absent here
        // too.
        QVERIFY(!schema(u"ide_status"_s).contains(u"required"_s));
        QCOMPARE(schema(u"ide_diagnostic_add"_s).value(u"required"_s).toArray(),
                 QJsonArray({u"path"_s, u"line"_s, u"severity"_s, u"message"_s}));
        QCOMPARE(schema(u"ide_insert"_s).value(u"properties"_s).toObject().value(u"line"_s).toObject(),
                 QJsonObject({{u"type"_s, u"integer"_s}, {u"description"_s, u"Line number to insert before"_s}}));
    }

    void aliasesAndLabels()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        // code_save is another name for ide_save. A code_ tool without such a counterpart, like
        // code_find_symbol, maps to itself.
        QCOMPARE(VMIDEApp::aliasTarget(u"code_save"_s), u"ide_save"_s);
        QCOMPARE(VMIDEApp::aliasTarget(u"code_find_symbol"_s), u"code_find_symbol"_s);
        // Not every tool has a label of its own: code_view falls back on its name, even with a
        // path given, while code_open gets the label with the path.
        QCOMPARE(app.displayLabel(ideCall(u"code_view"_s, {{u"path"_s, textArg(u"/x"_s)}})), u"code_view"_s);
        QCOMPARE(app.displayLabel(ideCall(u"code_open"_s, {{u"path"_s, textArg(u"/x"_s)}})), u"Open /x"_s);
        // A path that is not text counts as missing, so the label stays general and does not show
        // "3".
        QCOMPARE(app.displayLabel(ideCall(u"ide_create"_s, {{u"path"_s, number(3)}})), u"Create file"_s);
        QCOMPARE(app.displayLabel(ideCall(u"ide_edit"_s)), u"Edit code in file"_s);
        app.editor()->openFile(u"/root/a.py"_s, QString());
        // With no path given the label names the active tab. Before any file was open, the same
        // tool could only say "file".
        QCOMPARE(app.displayLabel(ideCall(u"code_edit"_s)), u"Edit code in /root/a.py"_s);
        QCOMPARE(app.displayLabel(ideCall(u"ide_search"_s)), u"Search: "_s);

        // Tool names are case-sensitive. The error quotes the name as it was sent and still
        // carries the call ID.
        const ToolResultPayload unknown = runIde(app, u"IDE_OPEN"_s);
        QVERIFY(unknown.isError);
        QCOMPARE(unknown.content, u"Error: Unknown IDE tool 'IDE_OPEN'"_s);
        QCOMPARE(unknown.toolCallID, u"call-ide"_s);
        QCOMPARE(runIde(app, u"code_find_symbol"_s).content,
                 u"Error: Codebase indexer not available. Open a workspace first."_s);
    }

    void theTextViewShowsTheWholeIDE()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        QCOMPARE(app.textSnapshot(),
                 u"=== TOVIMBLE IDE === workspace: no workspace [branch: main] ===\n\n"
                 "SIDEBAR (Explorer): (empty workspace)\n\n"
                 "TABS: (no files open)\n\n"
                 "EDITOR: (no file open)\n\n"
                 "PANEL (Problems): 0 errors, 0 warnings\n\n"
                 "STATUS: plaintext | UTF-8 | LF | Ln 1, Col 1 | main | 0E 0W"_s);
        QStringList lines;
        for (int i = 1; i <= 40; ++i)
            lines.append(u"l%1"_s.arg(i));
        for (const QString& name : {u"/root/a.txt"_s, u"/root/b.html"_s, u"/root/c"_s})
            app.editor()->openFile(name, lines.join(u'\n'));
        // The file opened last would otherwise be active. Index 1 is the second tab, b.html, as
        // tabs are counted from zero.
        app.editor()->focusTabAt(1);
        // The text l40 occurs once, in the last line. Replacing it marks the tab as modified,
        // which is what the star in the tab bar and the word MODIFIED come from.
        QVERIFY(app.editor()->applyEdit(u"l40"_s, u"end"_s).ok);
        QCOMPARE(app.tabsText(), u"TABS:  a.txt  [b.html *]  c \n      ^active"_s);
        QCOMPARE(app.editorText().split(u'\n').mid(0, 2),
                 QStringList({u"EDITOR: b.html (html) -- 40 lines -- MODIFIED"_s, u" >    1  l1"_s}));
        QCOMPARE(app.editorText().split(u'\n').size(), 7);
        app.editor()->goToLine(40, std::nullopt);
        QCOMPARE(app.editorText().split(u'\n').last(), u" >   40  end"_s);
        QCOMPARE(app.sectionText(u"statusbar"_s), u"STATUS: html | UTF-8 | LF | Ln 40, Col 1 | main | 0E 0W"_s);
        // Section names are matched exactly. "Editor" with a capital is not a known section, and
        // the answer is then the whole snapshot.
        QCOMPARE(app.sectionText(u"Editor"_s), app.textSnapshot());
        QCOMPARE(app.tabLines().at(1), u"[1] /root/b.html * [html] Ln 40 (active)"_s);
        QCOMPARE(app.tabLines().at(2), u"[2] /root/c [text] Ln 1"_s);

        // A hint is listed in the panel but counted neither as an error nor as a warning, so both
        // totals stay at zero.
        app.diagnostics().diagnostics.append(
            IDEDiagnostic{QUuid::createUuid(), u"/root/a.txt"_s, 3, 1, IDEDiagnosticSeverity::hint, u"h"_s, u"x"_s});
        QCOMPARE(app.panelText(), u"PANEL (Problems): 0 errors, 0 warnings\n  /root/a.txt:3 hint: h"_s);
        // The output panel shows the last ten entries. Of the twelve added here, 1 and 2 drop out
        // and the list begins with 3.
        app.setPanelMode(VMIDEApp::IDEPanelMode::output);
        for (int i = 1; i <= 12; ++i)
            app.panelOutput().append(QString::number(i));
        QCOMPARE(app.panelText().split(u'\n').mid(0, 2), QStringList({u"PANEL (Output):"_s, u"3"_s}));
    }

    void theSidebarShowsTheWorkspaceTree()
    {
        QCOMPARE(VMIDEApp::sizeText(1023), u"1023 B"_s);
        QCOMPARE(VMIDEApp::sizeText(1024), u"1.0 KB"_s);
        // The unit is chosen from the byte count before rounding. 1048575 bytes are one short of a
        // megabyte, so they stay in KB and round up to 1024.0.
        QCOMPARE(VMIDEApp::sizeText(1048575), u"1024.0 KB"_s);
        QCOMPARE(VMIDEApp::sizeText(1048576), u"1.0 MB"_s);

        // The tree of a host folder standing in for the guest's.
        QTemporaryDir folder;
        QDir root(folder.path());
        QVERIFY(root.mkpath(u"code"_s));
        for (int i = 0; i < 30; ++i) {
            // Two digits with a leading zero make the order by name the same as the order by
            // number, f00 to f29. The size of 1024 bytes gives the "1.0 KB" expected below.
            QFile file(root.filePath(u"code/f%1"_s.arg(i, 2, 10, QChar(u'0'))));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.resize(1024));
        }
        VMState state;
        state.setFileSystem(std::make_shared<VMFileSystem>(folder.path()));
        VMIDEApp app(&state, nullptr);
        // The spy has to exist before the refresh, or it would miss the signal. One refresh must
        // announce exactly one change.
        QSignalSpy explorer(&app, &VMIDEApp::explorerChanged);
        awaitTask(state.refreshFileTree());
        QCOMPARE(explorer.count(), 1);
        // The tab is opened under the path the tree itself uses, so that the sidebar can match the
        // two and mark f00 as modified.
        const QString first = state.fileTree()->children->first().children->first().path;
        app.editor()->openFile(first, u"x"_s);
        app.editor()->updateActiveContent(u"y"_s);
        const QStringList sidebar = app.sidebarText().split(u'\n');
        // The header, code/ with its first 25 files, and the store's own folders.
        QCOMPARE(sidebar.size(), 1 + 1 + 25 + 6);
        QCOMPARE(sidebar.at(1), u"  code/"_s);
        QCOMPARE(sidebar.at(2), u"    f00     1.0 KB  modified"_s);
        QCOMPARE(sidebar.at(3), u"    f01     1.0 KB"_s);
        // The limit of 25 files applies to the text view only. The explorer's data holds all 30,
        // with code and the six standard folders at the top level.
        QCOMPARE(app.explorerNodes().size(), 7);
        QCOMPARE(app.explorerNodes().first().toMap().value(u"children"_s).toList().size(), 30);
    }

    void argumentsAreReadByKind()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        app.editor()->openFile(u"/root/a.txt"_s, u"1\n2\n3\n4\n5\n6\n7"_s);
        // Arguments are not converted between kinds: the text "5" is no number, so the line counts
        // as missing.
        QCOMPARE(runIde(app, u"ide_goto"_s, {{u"line"_s, textArg(u"5"_s)}}).content, u"Error: Missing line"_s);
        QVERIFY(runIde(app, u"ide_goto"_s, {{u"line"_s, number(5.7)}}).content.contains(u" >    5  5"_s));
        // The edit makes the tab dirty, without which ide_close would close it at once and the
        // next check would prove nothing.
        QVERIFY(app.editor()->applyEdit(u"7"_s, u"seven"_s).ok);
        // A path given as a number is missing (the active tab); force as text is false.
        QCOMPARE(runIde(app, u"ide_close"_s, {{u"path"_s, number(1)}, {u"force"_s, textArg(u"true"_s)}}).content,
                 u"Error: File has unsaved changes. Use force=true to discard."_s);
        // Only a real boolean forces the closing. The tab was the only one, so a second close
        // finds nothing.
        QCOMPARE(runIde(app, u"ide_close"_s, {{u"force"_s, ToolValue::boolean(true)}}).content, u"Tab closed."_s);
        QCOMPARE(runIde(app, u"ide_close"_s).content, u"Error: No matching tab found."_s);
        QCOMPARE(runIde(app, u"ide_tabs"_s).content, u"No tabs open."_s);
    }

    void tabAndEditToolsAnswerAsTheEditorDoes()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        QCOMPARE(runIde(app, u"ide_view"_s).content, u"Error: No file open. Use ide_open first."_s);
        // With no file open this tool reports its count and the reason together, instead of the
        // usual "Error:" answer.
        QCOMPARE(runIde(app, u"ide_multi_edit"_s, {{u"edits"_s, textArg(u"[{\"old_text\": \"a\", \"new_text\": \"b\"}]"_s)}})
                     .content,
                 u"Applied 0/1 edits.\nErrors: No file open."_s);
        app.editor()->openFile(u"/root/a.txt"_s, u"alpha\nbeta"_s);
        app.editor()->openFile(u"/root/b.txt"_s, u"gamma"_s);
        // A path takes precedence over an index. Index 0 would be valid, yet the unknown path
        // decides and the call fails.
        QCOMPARE(runIde(app, u"ide_focus_tab"_s, {{u"path"_s, textArg(u"/root/x"_s)}, {u"index"_s, number(0)}}).content,
                 u"Error: No tab with path '/root/x'"_s);
        QCOMPARE(runIde(app, u"ide_focus_tab"_s, {{u"index"_s, number(7)}}).content, u"Error: Invalid tab index 7"_s);
        QCOMPARE(runIde(app, u"ide_focus_tab"_s, {{u"index"_s, number(0)}}).content, u"Focused: /root/a.txt"_s);

        const QString format = u"Error: edits must be a JSON array of {old_text, new_text}"_s;
        // The edits must be an array, and old_text must be text; a lone object or a number is
        // refused with the same message. An entry that merely lacks new_text is skipped, which is
        // why the third call reports 0 of 0.
        QCOMPARE(runIde(app, u"ide_multi_edit"_s, {{u"edits"_s, textArg(u"{\"old_text\": \"a\"}"_s)}}).content, format);
        QCOMPARE(runIde(app, u"ide_multi_edit"_s, {{u"edits"_s, textArg(u"[{\"old_text\": 1}]"_s)}}).content, format);
        QCOMPARE(runIde(app, u"ide_multi_edit"_s, {{u"edits"_s, textArg(u"[{\"old_text\": \"alpha\"}]"_s)}}).content,
                 u"Applied 0/0 edits."_s);
        // The edits are applied together or not at all. The first would match alpha, but the
        // second finds no zeta, so neither takes effect. The message counts edits from 1.
        const ToolResultPayload refused = runIde(
            app, u"ide_multi_edit"_s,
            {{u"edits"_s, textArg(u"[{\"old_text\": \"alpha\", \"new_text\": \"A\"}, {\"old_text\": \"zeta\", \"new_text\": \"Z\"}]"_s)}});
        QVERIFY(refused.isError);
        QCOMPARE(refused.content,
                 u"Error: No edit applied; the file is unchanged. Edit 2: 0 occurrences of target text."_s);
        QCOMPARE(app.editor()->activeTab()->content, u"alpha\nbeta"_s);

        QCOMPARE(runIde(app, u"code_insert"_s, {{u"line"_s, number(999)}, {u"text"_s, textArg(u"x"_s)}}).content,
                 u"Inserted 1 line(s) at line 999"_s);
        // The order of the bounds is checked first and has its own message. Below, 9 to 9 is in
        // order but lies outside a file of three lines.
        QCOMPARE(runIde(app, u"ide_delete_lines"_s, {{u"start_line"_s, number(5)}, {u"end_line"_s, number(3)}}).content,
                 u"Error: Invalid range: end_line 3 is before start_line 5."_s);
        QCOMPARE(runIde(app, u"ide_delete_lines"_s, {{u"start_line"_s, number(9)}, {u"end_line"_s, number(9)}}).content,
                 u"Error: No file open or invalid range."_s);
        // The final line break opens an empty third line, hence 3 and not 2.
        QCOMPARE(runIde(app, u"code_write"_s, {{u"content"_s, textArg(u"new\ntext\n"_s)}}).content,
                 u"File content replaced (3 lines)"_s);
        // Replacing the whole content is a single undo step. What comes back includes the inserted
        // x, so the earlier insertion is not undone with it.
        QCOMPARE(runIde(app, u"ide_undo"_s).content, u"Undo applied."_s);
        QCOMPARE(app.editor()->activeTab()->content, u"alpha\nbeta\nx"_s);
        // A view from a given start line shows no cursor mark. The expected text swaps the mark
        // for three blanks, which keeps the number in its column.
        QCOMPARE(runIde(app, u"ide_view"_s, {{u"path"_s, textArg(u"/root/a.txt"_s)}, {u"start_line"_s, number(3)}}).content,
                 u" >    3  x"_s.replace(u" > "_s, u"   "_s));
        QCOMPARE(runIde(app, u"ide_symbols"_s).content, u"No symbols found."_s);
        // The tab is a .txt file, yet the Python function is found, so the symbols come from the
        // text and not from the file's extension.
        QVERIFY(app.editor()->replaceContent(u"def run(x):\n    pass"_s));
        QCOMPARE(runIde(app, u"ide_symbols"_s).content, u"Symbols:\n  fn run  (line 1)"_s);
    }

    void workspaceToolsKeepTheSettings()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        // Having no workspace is a plain answer here and not an error, while opening one without a
        // path is an error.
        QCOMPARE(runIde(app, u"ide_workspace_info"_s).content,
                 u"No workspace open. Use ide_workspace_open to open a folder."_s);
        QCOMPARE(runIde(app, u"ide_workspace_open"_s).content, u"Error: Missing path"_s);
        QCOMPARE(runIde(app, u"ide_workspace_open"_s, {{u"path"_s, textArg(u"/root/app"_s)}}).content,
                 u"Workspace opened: /root/app"_s);
        // Opening a workspace also records it as the agent's current task in the shared session.
        QCOMPARE(state.session().agentState.currentTask, u"Opened workspace: /root/app"_s);
        QCOMPARE(runIde(app, u"ide_workspace_info"_s).content,
                 u"Workspace: /root/app\nIndent: 4 spaces\nEncoding: utf-8\nLine ending: lf\n"
                 "Exclude: .git, node_modules, .DS_Store, __pycache__, .build"_s);
        // The indent size is capped at 8. The answer reports the value that was stored, not the 12
        // that was asked for.
        QCOMPARE(runIde(app, u"ide_workspace_settings"_s, {{u"indent_size"_s, number(12)}}).content.section(u'\n', 0, 2),
                 u"Updated: indent_size=8\n\nIndent: 8 spaces"_s);
        // The list is split at commas and each entry is trimmed. The two adjoining commas leave an
        // empty entry that is kept, so there are four patterns. The new list replaces the
        // defaults, and with tabs on, the indent size is no longer shown.
        QCOMPARE(runIde(app, u"ide_workspace_settings"_s,
                        {{u"exclude_patterns"_s, textArg(u"dist, build \t,,.cache"_s)}, {u"use_tabs"_s, ToolValue::boolean(true)}})
                     .content.section(u'\n', 0, 2),
                 u"Updated: use_tabs=true, exclude_patterns=[dist, build, , .cache]\n\nIndent: tabs"_s);
        // Without arguments the tool changes nothing and only reports the settings.
        QVERIFY(runIde(app, u"ide_workspace_settings"_s).content.startsWith(u"Current settings:\nIndent: tabs"_s));
        QCOMPARE(app.workspace()->settings().excludePatterns.size(), 4);
        // Writing the settings to JSON and reading them back must lose nothing, the empty pattern
        // included.
        const IDEWorkspaceSettings decoded = IDEWorkspaceSettings::fromJson(app.workspace()->settings().toJson());
        QCOMPARE(decoded, app.workspace()->settings());
        QVERIFY(app.textSnapshot().startsWith(u"=== TOVIMBLE IDE === workspace: /root/app [branch: main] ==="_s));
    }

    void paletteAndDiagnosticTools()
    {
        VMState state;
        VMIDEApp app(&state, nullptr);
        QCOMPARE(runIde(app, u"ide_command"_s).content, u"Error: Missing command name"_s);
        QCOMPARE(runIde(app, u"ide_command"_s, {{u"name"_s, textArg(u"deploy"_s)}}).content,
                 u"Error: Unknown command 'deploy'. Use ide_command_list to see available commands."_s);
        QVERIFY(runIde(app, u"ide_command"_s, {{u"name"_s, textArg(u"tdd"_s)}}).content.startsWith(u"# TDD - "_s));
        // With no file open the snippet is returned as text. Once a tab is active, the same tool
        // inserts it there instead.
        QCOMPARE(runIde(app, u"ide_snippet"_s, {{u"name"_s, textArg(u"module"_s)}}).content,
                 u"Snippet 'module':\n// Module: ModuleName\n// Config: {}\n// TODO: implement module"_s);
        QCOMPARE(runIde(app, u"ide_snippet"_s, {{u"name"_s, textArg(u"nope"_s)}}).content, u"Error: Unknown snippet 'nope'."_s);

        app.editor()->openFile(u"/root/app/x.py"_s, u"a\nb"_s);
        app.editor()->setActiveCursor(2, 1);
        QCOMPARE(runIde(app, u"ide_snippet"_s, {{u"name"_s, textArg(u"function"_s)}}).content,
                 u"Snippet 'function' inserted at line 2."_s);
        QVERIFY(app.editor()->activeTab()->content.startsWith(u"a\ndef function_name(param: type) -> return_type:"_s));
        QVERIFY(app.editor()->activeTab()->content.endsWith(u"    pass\nb"_s));

        QCOMPARE(runIde(app, u"ide_diagnostic_add"_s, {{u"path"_s, textArg(u"/root/app/x.py"_s)}}).content,
                 u"Error: Missing required fields"_s);
        // Severity names are case-sensitive. "Error" is not recognised, and the diagnostic is
        // added as a warning instead of being refused. A missing source becomes "custom".
        QCOMPARE(runIde(app, u"ide_diagnostic_add"_s,
                        {{u"path"_s, textArg(u"/root/y.py"_s)}, {u"line"_s, number(4)}, {u"severity"_s, textArg(u"Error"_s)},
                         {u"message"_s, textArg(u"odd"_s)}})
                     .content,
                 u"Diagnostic added."_s);
        QVERIFY(app.diagnostics().diagnostics.first().severity == IDEDiagnosticSeverity::warning);
        QCOMPARE(app.diagnostics().diagnostics.first().source, u"custom"_s);
        // The blank at the end of the line gives lint its single finding. The finding is a hint,
        // so all three totals stay at zero although it is listed.
        app.editor()->updateActiveContent(u"print(x) \n"_s);
        // Lint replaces the list and reports every open file.
        QCOMPARE(runIde(app, u"ide_lint"_s).content,
                 u"0 error(s), 0 warning(s), 0 info\n\n  /root/app/x.py:\n    1:1 hint [whitespace]: Trailing whitespace"_s);
        // The filter leaves out the hint that lint has just stored, so the answer is the same as
        // for an empty list.
        QCOMPARE(runIde(app, u"ide_diagnostics"_s, {{u"severity"_s, textArg(u"error"_s)}}).content, u"No diagnostics."_s);
        QCOMPARE(runIde(app, u"ide_diagnostic_clear"_s).content, u"Diagnostics cleared."_s);
        QVERIFY(app.diagnostics().diagnostics.isEmpty());
    }

    void withoutAGuestTheFileToolsSayWhy()
    {
        // This bridge has no guest to start, so each call that needs one ends in an error the tool
        // must pass on.
        OfflineBridge offline;
        VMIDEApp app(&offline.state, offline.bridge.get());
        app.editor()->openFile(u"/root/a.txt"_s, u"text"_s);
        // The guest not answering is an error, never "the whole file is new".
        const ToolResultPayload diff = runIde(app, u"ide_diff"_s);
        QVERIFY(diff.isError);
        QVERIFY2(diff.content.contains(u"Boot images not found"_s), qPrintable(diff.content));
        // Even an unmodified tab is written to the guest, so the save fails. The failure must not
        // turn the tab into a modified one.
        const ToolResultPayload save = runIde(app, u"ide_save"_s);
        QVERIFY(save.isError);
        QVERIFY(app.editor()->activeTab()->isDirty == false);
        // Whether the file is open is checked before the guest is asked, so this error names the
        // file and not the missing guest.
        QCOMPARE(runIde(app, u"ide_save"_s, {{u"path"_s, textArg(u"/root/b.txt"_s)}}).content,
                 u"Error: File '/root/b.txt' not open."_s);
        QVERIFY(runIde(app, u"code_open"_s, {{u"path"_s, textArg(u"/root/b.txt"_s)}}).isError);
        // The failed opening must not leave an empty tab behind; only a.txt is open.
        QCOMPARE(app.editor()->tabs().size(), 1);

        // The window's save shows its failure and keeps the tab dirty.
        app.editor()->updateActiveContent(u"changed"_s);
        // The window's save returns before its result is known. The spy is therefore set up first,
        // and the check below keeps the event loop running until the signal arrives.
        QSignalSpy failed(&app, &VMIDEApp::saveErrorChanged);
        app.saveActiveTab();
        QTRY_VERIFY(failed.count() > 0);
        QVERIFY(app.saveError().startsWith(u"Save failed: "_s));
        QVERIFY(app.tabIsDirty(u"/root/a.txt"_s));
        // The text was never saved, so closing is refused until the caller forces it.
        QVERIFY(!app.closeTab(u"/root/a.txt"_s, false));
        QVERIFY(app.closeTab(u"/root/a.txt"_s, true));
    }

    void searchAndGitWithoutARunningGuestSayWhy()
    {
        OfflineBridge offline;
        VMIDEApp app(&offline.state, offline.bridge.get());
        // A guest that does not run is an error, never a hit named "Error".
        const ToolResultPayload search = runIde(app, u"ide_search"_s, {{u"query"_s, textArg(u"needle"_s)}});
        QVERIFY(search.isError);
        QVERIFY2(search.content.startsWith(u"Error: The workspace did not run the search: "_s), qPrintable(search.content));
        QVERIFY(runIde(app, u"ide_search_replace"_s, {{u"query"_s, textArg(u"a"_s)}, {u"replacement"_s, textArg(u"b"_s)}}).isError);
        QVERIFY(runIde(app, u"ide_search_symbol"_s, {{u"query"_s, textArg(u"main"_s)}}).isError);
        // Missing arguments are found before the guest is asked, so the message is about the
        // argument even when no guest runs.
        QCOMPARE(runIde(app, u"ide_search"_s).content, u"Error: Missing query"_s);
        QCOMPARE(runIde(app, u"ide_search_replace"_s, {{u"query"_s, textArg(u"a"_s)}}).content,
                 u"Error: Missing query/replacement"_s);
        // The pattern is compiled on the host first. The first 34 characters are exactly the fixed
        // part of the message; what follows is the regex library's own wording.
        QCOMPARE(runIde(app, u"ide_search_replace"_s, {{u"query"_s, textArg(u"(a"_s)}, {u"replacement"_s, textArg(u"b"_s)},
                                                      {u"regex"_s, ToolValue::boolean(true)}})
                     .content.left(34),
                 u"Error: Invalid regular expression:"_s);

        // Git runs only in a project folder, and only with values that
        // cannot pass for options; those are refused before the guest.
        QVERIFY(runIde(app, u"ide_git_status"_s).content.startsWith(u"Error: No project folder is open."_s));
        // An open workspace is not enough for git. These paths are the home folder, its parent or
        // relative, and /root/x/.. shows that the path is resolved before it is judged, as it ends
        // up at /root.
        for (const QString& home : {u"/root"_s, u"/root/"_s, u"/root/x/.."_s, u"/"_s, u"."_s}) {
            app.workspace()->open(home);
            const ToolResultPayload refused = runIde(app, u"ide_git_commit"_s, {{u"message"_s, textArg(u"m"_s)}});
            QVERIFY2(refused.isError && refused.content.contains(u"Git runs only inside a project folder"_s),
                     qPrintable(home + u": "_s + refused.content));
        }
        app.workspace()->open(u"/root/project"_s);
        // Each row holds a tool, its arguments and the words the refusal must contain. The other
        // values in a row, such as the name "o" or the title "t", are acceptable, so the refusal
        // must come from the one that begins with a hyphen.
        const struct {
            QString tool;
            ToolValueObject arguments;
            QString refused;
        } optionLike[] = {
            {u"ide_git_push"_s, {{u"branch"_s, textArg(u"--force"_s)}}, u"the branch '--force'"_s},
            {u"ide_git_push"_s, {{u"remote"_s, textArg(u"--upload-pack=touch x"_s)}}, u"the remote '--upload-pack=touch x'"_s},
            {u"ide_git_pull"_s, {{u"branch"_s, textArg(u"-q"_s)}}, u"the branch '-q'"_s},
            {u"ide_git_remote"_s, {{u"action"_s, textArg(u"add"_s)}, {u"name"_s, textArg(u"o"_s)}, {u"url"_s, textArg(u"--upload-pack=x"_s)}},
             u"the remote URL '--upload-pack=x'"_s},
            {u"ide_git_cherry_pick"_s, {{u"commit"_s, textArg(u"--abort"_s)}}, u"the commit '--abort'"_s},
            {u"ide_git_pr_create"_s, {{u"title"_s, textArg(u"t"_s)}, {u"base"_s, textArg(u"--web"_s)}}, u"the base branch '--web'"_s},
        };
        for (const auto& row : optionLike) {
            const ToolResultPayload result = runIde(app, row.tool, row.arguments);
            QVERIFY2(result.isError && result.content.startsWith(u"Error: Refused: "_s + row.refused), qPrintable(result.content));
        }
        // A missing value is reported as missing, not as refused.
        QCOMPARE(runIde(app, u"ide_git_remote"_s, {{u"action"_s, textArg(u"add"_s)}, {u"name"_s, textArg(u"o"_s)}}).content,
                 u"Error: Missing remote URL"_s);
        QCOMPARE(runIde(app, u"ide_git_branch"_s).content, u"Error: Missing action"_s);
        QCOMPARE(runIde(app, u"ide_git_cherry_pick"_s).content, u"Error: Missing commit hash"_s);
        // This call has nothing to refuse, so it gets as far as the bridge, and the message
        // changes to say that git did not run.
        const ToolResultPayload down = runIde(app, u"ide_git_status"_s);
        QVERIFY2(down.isError && down.content.startsWith(u"Error: The workspace did not run git: "_s), qPrintable(down.content));

        // Shadow mode runs nothing and says the answer is simulated.
        offline.state.setShadowMode(true);
        // The simulated answer shows the full command. No remote was given, so origin is filled
        // in, and the project folder is named as the place it would run.
        QCOMPARE(runIde(app, u"ide_git_push"_s, {{u"set_upstream"_s, ToolValue::boolean(true)}}).content,
                 u"Simulated (shadow mode): would run git push -u origin in /root/project; nothing was run."_s);
        QVERIFY(runIde(app, u"ide_git_status"_s).content.startsWith(u"Simulated (shadow mode)"_s));
        // Switching dry_run off asks for a real replacement. Shadow mode still takes precedence,
        // and the answer is not an error although no guest runs.
        const ToolResultPayload replace = runIde(app, u"ide_search_replace"_s, {{u"query"_s, textArg(u"a"_s)},
                                                                               {u"replacement"_s, textArg(u"b"_s)},
                                                                               {u"dry_run"_s, ToolValue::boolean(false)}});
        QVERIFY2(!replace.isError && replace.content.startsWith(u"Simulated (shadow mode): would replace 'a' with 'b' in /root/project"_s),
                 qPrintable(replace.content));
        QVERIFY(runIde(app, u"ide_search"_s, {{u"query"_s, textArg(u"a"_s)}}).content.startsWith(u"Simulated (shadow mode)"_s));
    }

    void searchResultsAndReplacementsAreBuiltHere()
    {
        // Each line is a path, a zero character, then the line number and the text. The zero
        // character is what lets a path contain a colon, as a:1.txt does.
        const QString grep = u"/root/b.txt"_s + QChar(0) + u"3:a: b: c\n"_s + u"/root/a:1.txt"_s + QChar(0)
            + u"x:no number\n"_s + u"no separator\n"_s;
        const QList<IDESearchResult> hits = IDESearchEngine::parseHits(grep, u"q"_s, 50);
        // The last line has no zero character and is dropped. A line number that cannot be read
        // does not drop the hit but becomes 0.
        QCOMPARE(hits.size(), 2);
        // Only the first colon after the path ends the line number; those in "a: b: c" belong to
        // the text.
        QCOMPARE(hits.at(0), (IDESearchResult{u"/root/b.txt"_s, 3, 1, u"q"_s, u"a: b: c"_s}));
        QCOMPARE(hits.at(1), (IDESearchResult{u"/root/a:1.txt"_s, 0, 1, u"q"_s, u"no number"_s}));
        // The last argument limits the number of hits.
        QCOMPARE(IDESearchEngine::parseHits(grep, u"q"_s, 1).size(), 1);

        QList<IDESearchResult> many = hits;
        // Twelve hits in one file exceed the ten shown per file, and 130 characters exceed the 120
        // shown per line, so both limits take effect.
        for (int i = 1; i <= 12; ++i)
            many.append(IDESearchResult{u"/root/c.txt"_s, i, 1, u"q"_s, QString(130, u'x')});
        const QString text = IDESearchEngine::formatResults(many);
        // The files are sorted by path, so a:1.txt comes first although it was found second. Its
        // line number 0 means unknown and is not printed. The total of 14 is 2 plus 12 and
        // includes the hits that are not shown.
        QVERIFY2(text.startsWith(u"14 result(s) in 3 file(s)\n\n  /root/a:1.txt:\n    no number\n  /root/b.txt:\n    3: a: b: c\n"
                                 "  /root/c.txt:\n    1: "_s + QString(120, u'x') + u"\n"_s),
                 qPrintable(text));
        QVERIFY(text.endsWith(u"    10: "_s + QString(120, u'x') + u"\n    ... and 2 more"_s));

        // Literal by default: no character of the replacement means anything.
        IDESearchOptions literal;
        // Case is ignored by default, so OLD.HOST finds old.host. The point stands for itself, so
        // old_host is not a match, and the replacement goes in character by character.
        const IDEReplaceCount plain =
            IDESearchEngine::replaceAll(u"Host: old.host\nold_host\n"_s, u"OLD.HOST"_s, u"n/'e'&$1\\1"_s, literal);
        QCOMPARE(plain.matches, 1);
        QCOMPARE(plain.text, u"Host: n/'e'&$1\\1\nold_host\n"_s);
        // The preview holds the line number and the line as it was before the replacement.
        QCOMPARE(plain.firstLines, QStringList{u"1:Host: old.host"_s});
        literal.caseSensitive = true;
        QCOMPARE(IDESearchEngine::replaceAll(u"Host"_s, u"host"_s, u"x"_s, literal).matches, 0);
        IDESearchOptions regex;
        regex.regex = true;
        // In regex mode \1 and \2 in the replacement stand for the groups: a1 becomes 1a and b22
        // becomes 22b. The c has no digit after it and stays.
        const IDEReplaceCount grouped = IDESearchEngine::replaceAll(u"a1 b22 c"_s, u"([a-z])(\\d+)"_s, u"\\2\\1"_s, regex);
        QCOMPARE(grouped.matches, 2);
        QCOMPARE(grouped.text, u"1a 22b c"_s);
        // An invalid pattern is reported in the error field of the result.
        QVERIFY(!IDESearchEngine::replaceAll(u"x"_s, u"(x"_s, u"y"_s, regex).error.isEmpty());

        // The pull-request command: every value an argument, as --flag=value.
        const IDEGitCommand gh = IDEGitIntegration::pullRequestCommand(u"gh"_s, u"/root/p"_s, u"-t it's"_s, u"b"_s,
                                                                       u"main"_s, true);
        // The values travel beside the script, in the order of $1 to $4, with the folder first.
        // The quote in "it's" therefore never becomes part of the script's text.
        QCOMPARE(gh.arguments, (QStringList{u"/root/p"_s, u"-t it's"_s, u"b"_s, u"main"_s}));
        // Joined to its flag by an equals sign, a title that begins with a hyphen remains the
        // title's value. Input from /dev/null means the command cannot wait for someone to type an
        // answer.
        QVERIFY2(gh.script.endsWith(u"gh pr create --title=\"$2\" --body=\"$3\" --base=\"$4\" --draft </dev/null 2>&1"_s),
                 qPrintable(gh.script));
        const IDEGitCommand glab = IDEGitIntegration::pullRequestCommand(u"glab"_s, u"/root/p"_s, u"t"_s, u"b"_s,
                                                                         std::nullopt, false);
        // Without a base branch both the fourth argument and its flag are left out, so the script
        // does not refer to a $4 that was never passed.
        QCOMPARE(glab.arguments.size(), 3);
        QVERIFY(glab.script.endsWith(u"glab mr create --yes --title=\"$2\" --description=\"$3\" </dev/null 2>&1"_s));
    }
};

TOVIMBLE_TEST(VMIDEAppTest)
#include "VMIDEAppTest.moc"
