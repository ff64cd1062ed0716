/*
 * Describes the editor's tools to the model and carries out the calls it makes. One table yields
 * both the tool names and their JSON schemas. A call enters at execute, which resolves code_*
 * aliases, and dispatch then routes it by name: tools that need guest files are coroutines over
 * the bridge, while tab edits, palette and diagnostics run at once on objects the app holds. Tools
 * that change text record a snapshot built from the text before and after, so the old text must be
 * captured before the change. Indexer, snapshot capture and VM state are optional and tested
 * before use.
 */
#include "vm/apps/ide/VMIDEApp.h"

#include "core/Logging.h"
#include "vm/apps/ide/IDEToolArguments.h"
#include "vm/bridge/LinuxBridge.h"
#include "workspace/index/CodebaseIndexer.h"
#include "vm/bridge/LinuxBridgeError.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

using namespace Qt::StringLiterals;

namespace {

// One argument of a tool, which toolDefinitions turns into one schema property. The description is
// the place where the model learns about defaults and accepted values; the handlers apply their
// own defaults, so a change to one needs the same change in the other.
struct IDEParameterRow {
    QString name;
    // A JSON schema type name; the table uses string, integer and boolean. Structured input
    // travels as a string holding JSON, as with the edits argument of ide_multi_edit.
    QString type;
    // Feeds the schema's required list and nothing else. The handlers still test for missing
    // arguments, because a model can send a call that does not follow the schema.
    bool required = false;
    QString description;
};

// One tool as the model sees it. An empty parameter list is valid and gives a schema without
// properties.
struct IDEToolRow {
    QString name;
    QString description;
    QList<IDEParameterRow> parameters;
};

// The tools in the order the model is offered them: the IDE's own, then
// the code_* aliases.
const QList<IDEToolRow>& ideToolRows()
{
    // Built on the first call and shared from then on, so callers can hold the reference. A row
    // makes a tool visible but does not make it work: dispatch or one of its handlers must know
    // the name, or the call ends in the unknown tool error. An alias also needs its entry in
    // aliasTarget.
    static const QList<IDEToolRow> rows{
    {u"ide_status"_s,
     u"Get the full IDE view as text (VS Code-like layout). Optionally request a specific section."_s,
     {{u"section"_s, u"string"_s, false, u"Section to view: all, editor, sidebar, panel, statusbar (default: all)"_s}}},
    {u"ide_workspace_open"_s,
     u"Open a folder as the project workspace root"_s,
     {{u"path"_s, u"string"_s, true, u"Folder path to open as workspace"_s}}},
    {u"ide_workspace_info"_s,
     u"Get workspace metadata: root path, settings, recent files, file count"_s,
     {}},
    {u"ide_workspace_settings"_s,
     u"View or update workspace settings (indent, encoding, etc.)"_s,
     {{u"indent_size"_s, u"integer"_s, false, u"Spaces per indent (2 or 4)"_s},
             {u"use_tabs"_s, u"boolean"_s, false, u"Use tabs instead of spaces"_s},
             {u"encoding"_s, u"string"_s, false, u"File encoding (default: utf-8)"_s},
             {u"exclude_patterns"_s, u"string"_s, false, u"Comma-separated glob patterns to exclude"_s}}},
    {u"ide_open"_s,
     u"Open a file in an editor tab. Creates the tab if not already open."_s,
     {{u"path"_s, u"string"_s, true, u"File path to open"_s}}},
    {u"ide_close"_s,
     u"Close an editor tab. Use force=true to discard unsaved changes."_s,
     {{u"path"_s, u"string"_s, false, u"File path to close (default: active tab)"_s},
             {u"force"_s, u"boolean"_s, false, u"Force close without saving"_s}}},
    {u"ide_tabs"_s,
     u"List all open editor tabs with their state (dirty, language, cursor)"_s,
     {}},
    {u"ide_focus_tab"_s,
     u"Switch to a specific editor tab"_s,
     {{u"path"_s, u"string"_s, false, u"File path of the tab"_s},
             {u"index"_s, u"integer"_s, false, u"Tab index (0-based)"_s}}},
    {u"ide_view"_s,
     u"View file content with line numbers and cursor marker. Uses active tab if no path given."_s,
     {{u"path"_s, u"string"_s, false, u"File path (uses active tab if omitted)"_s},
             {u"start_line"_s, u"integer"_s, false, u"Start line (1-indexed)"_s},
             {u"end_line"_s, u"integer"_s, false, u"End line"_s}}},
    {u"ide_edit"_s,
     u"Find and replace exact text in the active file. The old text must appear exactly once."_s,
     {{u"old_text"_s, u"string"_s, true, u"Exact text to find"_s},
             {u"new_text"_s, u"string"_s, true, u"Replacement text"_s}}},
    {u"ide_multi_edit"_s,
     u"Apply multiple find-and-replace operations atomically in the active file"_s,
     {{u"edits"_s, u"string"_s, true, u"JSON array of {old_text, new_text} pairs"_s}}},
    {u"ide_write"_s,
     u"Overwrite the entire content of the active file"_s,
     {{u"content"_s, u"string"_s, true, u"New file content"_s}}},
    {u"ide_insert"_s,
     u"Insert text at a specific line number in the active file"_s,
     {{u"line"_s, u"integer"_s, true, u"Line number to insert before"_s},
             {u"text"_s, u"string"_s, true, u"Text to insert"_s}}},
    {u"ide_delete_lines"_s,
     u"Delete a range of lines from the active file"_s,
     {{u"start_line"_s, u"integer"_s, true, u"First line to delete (1-indexed)"_s},
             {u"end_line"_s, u"integer"_s, true, u"Last line to delete (inclusive)"_s}}},
    {u"ide_save"_s,
     u"Save the active file (or a specific file) to disk"_s,
     {{u"path"_s, u"string"_s, false, u"File path to save (default: active tab)"_s}}},
    {u"ide_save_all"_s,
     u"Save all files with unsaved changes"_s,
     {}},
    {u"ide_undo"_s,
     u"Undo the last edit in the active file"_s,
     {}},
    {u"ide_goto"_s,
     u"Move cursor to a line and column. Returns surrounding context."_s,
     {{u"line"_s, u"integer"_s, true, u"Line number"_s},
             {u"col"_s, u"integer"_s, false, u"Column number (default: 1)"_s}}},
    {u"ide_symbols"_s,
     u"List symbols (functions, classes, variables) in the active file or a specified file"_s,
     {{u"path"_s, u"string"_s, false, u"File path (default: active tab)"_s}}},
    {u"ide_create"_s,
     u"Create a new file with content and open it in an editor tab"_s,
     {{u"path"_s, u"string"_s, true, u"File path to create"_s},
             {u"content"_s, u"string"_s, true, u"Initial content"_s}}},
    {u"ide_diff"_s,
     u"Show unified diff between in-memory edits and the on-disk version"_s,
     {{u"path"_s, u"string"_s, false, u"File path (default: active tab)"_s}}},
    {u"ide_search"_s,
     u"Search across all workspace files. Returns results grouped by file with line context."_s,
     {{u"query"_s, u"string"_s, true, u"Search term or regex pattern"_s},
             {u"regex"_s, u"boolean"_s, false, u"Treat query as regex (default: false)"_s},
             {u"case_sensitive"_s, u"boolean"_s, false, u"Case sensitive search (default: false)"_s},
             {u"include"_s, u"string"_s, false, u"Glob pattern to include files"_s},
             {u"exclude"_s, u"string"_s, false, u"Glob pattern to exclude files"_s},
             {u"max_results"_s, u"integer"_s, false, u"Maximum results (default: 50)"_s}}},
    {u"ide_search_replace"_s,
     u"Find and replace across multiple workspace files"_s,
     {{u"query"_s, u"string"_s, true, u"Search term"_s},
             {u"replacement"_s, u"string"_s, true, u"Replacement text"_s},
             {u"regex"_s, u"boolean"_s, false, u"Treat query as regex"_s},
             {u"case_sensitive"_s, u"boolean"_s, false, u"Case sensitive"_s},
             {u"include"_s, u"string"_s, false, u"Glob include pattern"_s},
             {u"exclude"_s, u"string"_s, false, u"Glob exclude pattern"_s},
             {u"dry_run"_s, u"boolean"_s, false, u"Preview changes without applying (default: true)"_s}}},
    {u"ide_search_symbol"_s,
     u"Search for symbol definitions (functions, classes) across workspace"_s,
     {{u"query"_s, u"string"_s, true, u"Symbol name to find"_s},
             {u"kind"_s, u"string"_s, false, u"Symbol kind: function, class, struct, enum, protocol, variable"_s}}},
    {u"code_find_symbol"_s,
     u"Fuzzy + exact symbol lookup over the indexed codebase. Returns matches grouped by exact / prefix / substring."_s,
     {{u"name"_s, u"string"_s, true, u"Symbol name (exact, prefix, or substring)"_s},
             {u"limit"_s, u"integer"_s, false, u"Max results (default 25)"_s}}},
    {u"code_search_semantic"_s,
     u"Semantic vector search over the indexed codebase. Use natural language queries like 'where is user authentication handled'. Returns the top-k most relevant symbols."_s,
     {{u"query"_s, u"string"_s, true, u"Natural language query"_s},
             {u"k"_s, u"integer"_s, false, u"Number of results to return (default 10)"_s}}},
    {u"code_find_references"_s,
     u"Find cross-file usage sites of a named symbol. Excludes the symbol's own declaration site."_s,
     {{u"symbol"_s, u"string"_s, true, u"Symbol name to look up"_s},
             {u"limit"_s, u"integer"_s, false, u"Max references to return (default 100)"_s}}},
    {u"code_call_graph"_s,
     u"Outgoing call graph for a function. Walks references whose target is itself an indexed symbol up to `depth` levels."_s,
     {{u"function"_s, u"string"_s, true, u"Function name to start from"_s},
             {u"depth"_s, u"integer"_s, false, u"Traversal depth (default 2)"_s}}},
    {u"ide_git_status"_s,
     u"Show modified, added, and deleted files since last commit"_s,
     {}},
    {u"ide_git_diff"_s,
     u"Show unified diff for a file or all changes"_s,
     {{u"path"_s, u"string"_s, false, u"File path (default: all changed files)"_s}}},
    {u"ide_git_commit"_s,
     u"Create a commit snapshot with a message"_s,
     {{u"message"_s, u"string"_s, true, u"Commit message"_s}}},
    {u"ide_git_log"_s,
     u"Show commit history"_s,
     {{u"count"_s, u"integer"_s, false, u"Number of commits to show (default: 10)"_s}}},
    {u"ide_git_branch"_s,
     u"List, create, or switch branches"_s,
     {{u"action"_s, u"string"_s, true, u"Action: list, create, switch"_s},
             {u"name"_s, u"string"_s, false, u"Branch name (required for create/switch)"_s}}},
    {u"ide_git_stash"_s,
     u"Stash or restore uncommitted changes"_s,
     {{u"action"_s, u"string"_s, true, u"Action: push, pop, list"_s}}},
    {u"ide_git_blame"_s,
     u"Show per-line attribution (which commit last changed each line)"_s,
     {{u"path"_s, u"string"_s, true, u"File path"_s}}},
    {u"ide_git_remote"_s,
     u"Manage git remotes: list, add"_s,
     {{u"action"_s, u"string"_s, true, u"Action: list, add"_s},
             {u"name"_s, u"string"_s, false, u"Remote name (for add)"_s},
             {u"url"_s, u"string"_s, false, u"Remote URL (for add)"_s}}},
    {u"ide_git_push"_s,
     u"Push commits to a remote repository"_s,
     {{u"remote"_s, u"string"_s, false, u"Remote name (default: origin)"_s},
             {u"branch"_s, u"string"_s, false, u"Branch to push (default: current branch)"_s},
             {u"set_upstream"_s, u"boolean"_s, false, u"Set upstream tracking (-u flag)"_s}}},
    {u"ide_git_pull"_s,
     u"Pull changes from a remote repository"_s,
     {{u"remote"_s, u"string"_s, false, u"Remote name (default: origin)"_s},
             {u"branch"_s, u"string"_s, false, u"Branch to pull (default: current branch)"_s}}},
    {u"ide_git_tag"_s,
     u"List, create, or delete git tags"_s,
     {{u"action"_s, u"string"_s, true, u"Action: list, create, delete"_s},
             {u"name"_s, u"string"_s, false, u"Tag name (required for create/delete)"_s},
             {u"message"_s, u"string"_s, false, u"Tag message (for annotated tags)"_s}}},
    {u"ide_git_cherry_pick"_s,
     u"Apply a commit from another branch to the current branch"_s,
     {{u"commit"_s, u"string"_s, true, u"Commit hash to cherry-pick"_s}}},
    {u"ide_git_pr_create"_s,
     u"Create a pull request (requires gh or glab CLI installed in the VM)"_s,
     {{u"title"_s, u"string"_s, true, u"PR title"_s},
             {u"body"_s, u"string"_s, false, u"PR description/body"_s},
             {u"base"_s, u"string"_s, false, u"Base branch (default: main/master)"_s},
             {u"draft"_s, u"boolean"_s, false, u"Create as draft PR"_s}}},
    {u"ide_diagnostics"_s,
     u"List all diagnostics (errors, warnings). Optionally filter by file or severity."_s,
     {{u"path"_s, u"string"_s, false, u"Filter by file path"_s},
             {u"severity"_s, u"string"_s, false, u"Filter: error, warning, info, hint"_s}}},
    {u"ide_lint"_s,
     u"Run built-in linters on a file or all open files"_s,
     {{u"path"_s, u"string"_s, false, u"File to lint (default: all open files)"_s}}},
    {u"ide_diagnostic_add"_s,
     u"Add a custom diagnostic entry"_s,
     {{u"path"_s, u"string"_s, true, u"File path"_s},
             {u"line"_s, u"integer"_s, true, u"Line number"_s},
             {u"severity"_s, u"string"_s, true, u"Severity: error, warning, info, hint"_s},
             {u"message"_s, u"string"_s, true, u"Diagnostic message"_s},
             {u"source"_s, u"string"_s, false, u"Source name (e.g. eslint, custom)"_s}}},
    {u"ide_diagnostic_clear"_s,
     u"Clear diagnostics for a file or all files"_s,
     {{u"path"_s, u"string"_s, false, u"File path (clears all if omitted)"_s}}},
    {u"ide_command"_s,
     u"Execute a named workflow command. Returns structured instructions for the agent to follow."_s,
     {{u"name"_s, u"string"_s, true, u"Command name: plan, review, tdd, refactor, docs, build-fix, security-audit, checkpoint"_s},
             {u"args"_s, u"string"_s, false, u"Optional JSON args for the command"_s}}},
    {u"ide_command_list"_s,
     u"List all available IDE commands grouped by category"_s,
     {{u"category"_s, u"string"_s, false, u"Filter by category: planning, review, testing, refactoring, documentation, navigation"_s}}},
    {u"ide_snippet"_s,
     u"Insert a code snippet template by name"_s,
     {{u"name"_s, u"string"_s, true, u"Snippet: function, class, test, component, error-handler, module, interface"_s},
             {u"language"_s, u"string"_s, false, u"Target language (default: active file language)"_s}}},
    {u"code_create"_s,
     u"Create a new code file (alias for ide_create)"_s,
     {{u"path"_s, u"string"_s, true, u"Path in code/, e.g. 'code/app/index.html'"_s},
             {u"content"_s, u"string"_s, true, u"File content"_s}}},
    {u"code_open"_s,
     u"Open an existing code file (alias for ide_open)"_s,
     {{u"path"_s, u"string"_s, true, u"File path"_s}}},
    {u"code_view"_s,
     u"View file content with line numbers (alias for ide_view)"_s,
     {{u"path"_s, u"string"_s, false, u"File path (uses open file if omitted)"_s},
             {u"start_line"_s, u"integer"_s, false, u"Start line"_s},
             {u"end_line"_s, u"integer"_s, false, u"End line"_s}}},
    {u"code_write"_s,
     u"Overwrite file content (alias for ide_write)"_s,
     {{u"content"_s, u"string"_s, true, u"New file content"_s}}},
    {u"code_edit"_s,
     u"Replace exact text in the open file (alias for ide_edit)"_s,
     {{u"old_text"_s, u"string"_s, true, u"Exact text to find"_s},
             {u"new_text"_s, u"string"_s, true, u"Replacement"_s}}},
    {u"code_insert"_s,
     u"Insert text at a line (alias for ide_insert)"_s,
     {{u"line"_s, u"integer"_s, true, u"Line number"_s},
             {u"text"_s, u"string"_s, true, u"Text to insert"_s}}},
    {u"code_save"_s,
     u"Save the open file (alias for ide_save)"_s,
     {}},
    };
    return rows;
}

const QSet<QString>& ideCodeIndexTools()
{
    // These code_* names are tools of their own and not aliases. aliasTarget returns them
    // unchanged, and dispatch uses this set to send them to codeIndexTool.
    static const QSet<QString> tools{u"code_find_symbol"_s, u"code_search_semantic"_s, u"code_find_references"_s,
                                     u"code_call_graph"_s};
    return tools;
}

}  // namespace

// MARK: catalogue

QStringList VMIDEApp::providedToolNames() const
{
    // Aliases are included, since they have rows of their own: both ide_open and code_open are in
    // the result.
    QStringList names;
    for (const IDEToolRow& row : ideToolRows())
        names.append(row.name);
    return names;
}

QList<QJsonObject> VMIDEApp::toolDefinitions(ToolDefinitionFormat format) const
{
    QList<QJsonObject> definitions;
    for (const IDEToolRow& row : ideToolRows()) {
        // QJsonObject keeps its keys sorted, so the properties do not come out in table order. The
        // required list is a QStringList and does keep that order.
        QJsonObject properties;
        QStringList required;
        for (const IDEParameterRow& parameter : row.parameters) {
            properties.insert(parameter.name, schemaProperty(parameter.type, parameter.description));
            if (parameter.required)
                required.append(parameter.name);
        }
        // The schema is built the same way for each format; the format matters just for how
        // toolDefinition puts name, description and schema together.
        definitions.append(toolDefinition(format, row.name, row.description, objectSchema(properties, required)));
    }
    return definitions;
}

// Maps an alias to the tool that does the work and returns other names unchanged: code_save
// becomes ide_save, ide_save stays as it is. execute calls this once, so the handlers compare
// against the ide_* names alone.
QString VMIDEApp::aliasTarget(const QString& toolName)
{
    static const QHash<QString, QString> aliases{
        {u"code_create"_s, u"ide_create"_s}, {u"code_open"_s, u"ide_open"_s},     {u"code_view"_s, u"ide_view"_s},
        {u"code_write"_s, u"ide_write"_s},   {u"code_edit"_s, u"ide_edit"_s},     {u"code_insert"_s, u"ide_insert"_s},
        {u"code_save"_s, u"ide_save"_s},
    };
    return aliases.value(toolName, toolName);
}

// Works on the name the model sent, without resolving aliases, which is why both spellings are
// tested. Tools without a case here are shown by their raw name, and a missing argument falls back
// to a general word or to nothing.
QString VMIDEApp::displayLabel(const ToolCall& call) const
{
    const QString& name = call.name;
    if (name == u"ide_create"_s || name == u"code_create"_s) {
        const std::optional<QString> path = ideTextArgument(call, u"path"_s);
        return path ? u"Create "_s + *path : u"Create file"_s;
    }
    if (name == u"ide_open"_s || name == u"code_open"_s)
        return u"Open "_s + ideTextArgument(call, u"path"_s).value_or(u"file"_s);
    if (name == u"ide_edit"_s || name == u"code_edit"_s) {
        // The edit tools take no path. They work on the active tab, so the label names whichever
        // tab is active when it is asked for.
        const std::optional<IDETab> tab = m_editor->activeTab();
        return u"Edit code in "_s + (tab ? tab->path : u"file"_s);
    }
    if (name == u"ide_search"_s)
        return u"Search: "_s + ideTextArgument(call, u"query"_s).value_or(QString());
    if (name == u"ide_git_commit"_s)
        return u"Commit: "_s + ideTextArgument(call, u"message"_s).value_or(QString());
    if (name == u"ide_command"_s)
        return u"Command: "_s + ideTextArgument(call, u"name"_s).value_or(QString());
    return name;
}

// MARK: dispatch

ToolResultPayload VMIDEApp::answer(const ToolCall& call, QString content, bool isError) const
{
    return ToolResultPayload{call.id, std::move(content), isError, false};
}

// Marks the failure twice, by the "Error: " prefix in the text and by the error flag. It is a
// member function, so code that resumes after a wait has to know the app still exists before
// calling it.
ToolResultPayload VMIDEApp::failure(const ToolCall& call, const QString& message) const
{
    return answer(call, u"Error: "_s + message, true);
}

// Without a VM state there is no shadow mode, and the answer is false.
bool VMIDEApp::shadowMode() const
{
    return m_vmState && m_vmState->shadowMode();
}

// Does nothing without a VM state, so the tools can call it without a test of their own. The path
// is nullopt for work that is not tied to one file.
void VMIDEApp::setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path)
{
    if (!m_vmState)
        return;
    m_vmState->setAgentState(VMAgentState::startedNow(status, task, m_descriptor.id, path));
}

// Hands one edit to the history, or does nothing when no capture is attached. A before of nullopt
// means there was no earlier text, which is how createTool reports a new file. Callers pass the
// ide_* tool name, so edits made through an alias are filed under the real tool.
void VMIDEApp::recordSnapshot(const QString& path, const QString& operation, const QString& toolName,
                              const std::optional<QString>& before, const std::optional<QString>& after)
{
    if (!m_snapshotCapture)
        return;
    EditSnapshotCapture::Edit edit;
    edit.filePath = path;
    edit.operation = operation;
    edit.toolName = toolName;
    edit.appID = m_descriptor.id;
    edit.before = before;
    edit.after = after;
    m_snapshotCapture->captureEdit(edit);
}

// Entry point for a tool call. The call is passed on unchanged next to the resolved name, so
// answers carry the id the model sent and the unknown tool error quotes the name it used.
QCoro::Task<ToolResultPayload> VMIDEApp::execute(ToolCall call, CancelToken /*cancel*/)
{
    const QString tool = aliasTarget(call.name);
    try {
        QCoro::Task<ToolResultPayload> running = dispatch(call, tool);
        ToolResultPayload result = co_await running;
        co_return result;
    } catch (const std::exception& error) {
        // Nothing should throw past the tools; if something does, the model
        // still gets an answer.
        co_return ToolResultPayload{call.id, u"Error: "_s + QString::fromUtf8(error.what()), true, false};
    }
}

// Routes a resolved name to its handler. Exact names come first, then the ide_git_ prefix, and
// what is left goes to editTool. The order matters for the last two: a name that should not reach
// gitTool or editTool needs its test above them.
QCoro::Task<ToolResultPayload> VMIDEApp::dispatch(ToolCall call, QString tool)
{
    if (tool == u"ide_status"_s)
        co_return answer(call, sectionText(ideTextArgument(call, u"section"_s).value_or(u"all"_s)));
    if (tool == u"ide_workspace_open"_s) {
        const std::optional<QString> path = ideTextArgument(call, u"path"_s);
        if (!path)
            co_return failure(call, u"Missing path"_s);
        m_workspace->open(*path);
        // The indexer gets the same path as the workspace, so that code lookups and file search
        // refer to the same project.
        if (m_codebaseIndexer)
            m_codebaseIndexer->openWorkspace(*path);
        setAgentState(VMAgentStatus::working, u"Opened workspace: "_s + *path, std::nullopt);
        if (m_vmState)
            m_vmState->noteWorkspaceFilesChanged();
        co_return answer(call, u"Workspace opened: "_s + *path);
    }
    if (tool == u"ide_workspace_info"_s)
        co_return answer(call, m_workspace->info());
    // Absent arguments are passed on as nullopt, so one tool serves both to view the settings and
    // to change some of them.
    if (tool == u"ide_workspace_settings"_s)
        co_return answer(call, m_workspace->updateSettings(ideIntArgument(call, u"indent_size"_s),
                                                           ideBoolArgument(call, u"use_tabs"_s),
                                                           ideTextArgument(call, u"encoding"_s),
                                                           ideTextArgument(call, u"exclude_patterns"_s)));
    // The handlers for files in the guest are coroutines that take the call by value, and their
    // tasks are awaited here. The palette, diagnostics and edit handlers return a plain payload
    // and finish without suspending.
    if (tool == u"ide_open"_s) {
        QCoro::Task<ToolResultPayload> task = openTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_create"_s) {
        QCoro::Task<ToolResultPayload> task = createTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_view"_s) {
        QCoro::Task<ToolResultPayload> task = viewTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_save"_s) {
        QCoro::Task<ToolResultPayload> task = saveTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_save_all"_s) {
        QCoro::Task<ToolResultPayload> task = saveAllTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_diff"_s) {
        QCoro::Task<ToolResultPayload> task = diffTool(call);
        co_return co_await task;
    }
    if (tool == u"ide_command"_s || tool == u"ide_command_list"_s || tool == u"ide_snippet"_s)
        co_return paletteTool(call, tool);
    if (tool == u"ide_lint"_s || tool == u"ide_diagnostics"_s || tool == u"ide_diagnostic_add"_s
        || tool == u"ide_diagnostic_clear"_s)
        co_return diagnosticsTool(call, tool);
    if (ideCodeIndexTools().contains(tool)) {
        // Symbols already indexed are searchable by meaning once their
        // vectors are written.
        if (tool == u"code_search_semantic"_s && m_codebaseIndexer) {
            // The local copy keeps the indexer alive for the length of the wait, whatever happens
            // to the member meanwhile. The other three index tools do not wait for pending writes.
            const std::shared_ptr<CodebaseIndexer> indexer = m_codebaseIndexer;
            QCoro::Task<void> written = indexer->writesDone();
            co_await written;
        }
        co_return codeIndexTool(call, tool);
    }
    if (tool == u"ide_search"_s || tool == u"ide_search_symbol"_s) {
        QCoro::Task<ToolResultPayload> task = searchTool(call, tool);
        co_return co_await task;
    }
    if (tool == u"ide_search_replace"_s) {
        QCoro::Task<ToolResultPayload> task = replaceTool(call);
        co_return co_await task;
    }
    // A prefix test is enough because gitTool checks the full name itself: a made-up ide_git_foo
    // gets its unknown tool error there.
    if (tool.startsWith(u"ide_git_"_s)) {
        QCoro::Task<ToolResultPayload> task = gitTool(call, tool);
        co_return co_await task;
    }
    co_return editTool(call, tool);
}

// MARK: tabs and edits in memory

ToolResultPayload VMIDEApp::editTool(const ToolCall& call, const QString& tool)
{
    // Copies taken before a tool runs, because the edit below changes the tab and the snapshot
    // needs the old text. The tools here change tabs in memory and write nothing to the guest;
    // that is left to the save tools.
    const std::optional<IDETab> active = m_editor->activeTab();
    const std::optional<QString> activePath = active ? std::optional(active->path) : std::nullopt;
    const std::optional<QString> before = active ? std::optional(active->content) : std::nullopt;
    // Asks the editor again, since active is a copy and still holds the text from before the edit.
    auto activeText = [this]() -> std::optional<QString> {
        const std::optional<IDETab> tab = m_editor->activeTab();
        return tab ? std::optional(tab->content) : std::nullopt;
    };

    if (tool == u"ide_close"_s) {
        const IDEEditorState::CloseOutcome outcome =
            m_editor->closeTab(ideTextArgument(call, u"path"_s), ideBoolArgument(call, u"force"_s).value_or(false));
        // A refused close has two causes with different remedies, so they are told apart: unsaved
        // changes, which force=true discards, and no tab that matches.
        if (outcome.closed)
            return answer(call, u"Tab closed."_s);
        if (outcome.wasDirty)
            return failure(call, u"File has unsaved changes. Use force=true to discard."_s);
        return failure(call, u"No matching tab found."_s);
    }
    if (tool == u"ide_tabs"_s) {
        if (m_editor->tabs().isEmpty())
            return answer(call, u"No tabs open."_s);
        return answer(call, tabLines().join(u'\n'));
    }
    if (tool == u"ide_focus_tab"_s) {
        // Reports the tab the editor now has active instead of repeating the argument, so an index
        // is answered with a path.
        auto focused = [&] {
            const std::optional<IDETab> tab = m_editor->activeTab();
            return answer(call, u"Focused: "_s + (tab ? tab->path : u"?"_s));
        };
        // The path wins when both arguments are given, and the index is then not looked at.
        if (const std::optional<QString> path = ideTextArgument(call, u"path"_s)) {
            if (!m_editor->focusTab(*path))
                return failure(call, u"No tab with path '"_s + *path + u'\'');
            return focused();
        }
        if (const std::optional<qint64> index = ideIntArgument(call, u"index"_s)) {
            // The upper bound is tested before the cast. Without it an index such as 4294967296
            // would narrow to 0 and focus the first tab instead of being refused.
            if (*index < 0 || *index > std::numeric_limits<int>::max() || !m_editor->focusTabAt(int(*index)))
                return failure(call, u"Invalid tab index "_s + QString::number(*index));
            return focused();
        }
        return failure(call, u"Provide path or index"_s);
    }
    if (tool == u"ide_edit"_s) {
        const std::optional<QString> oldText = ideTextArgument(call, u"old_text"_s);
        const std::optional<QString> newText = ideTextArgument(call, u"new_text"_s);
        if (!oldText || !newText)
            return failure(call, u"Missing old_text/new_text"_s);
        setAgentState(VMAgentStatus::writing, u"Editing code"_s, activePath);
        const IDEEditorState::EditOutcome outcome = m_editor->applyEdit(*oldText, *newText);
        // The editor's own reason goes to the model when there is one, because it tells the model
        // how to correct the call.
        if (!outcome.ok)
            return failure(call, outcome.error.isEmpty() ? u"Edit failed"_s : outcome.error);
        // Dereferencing activePath relies on applyEdit succeeding only when a tab is active. The
        // same holds for the write, insert and delete tools below.
        recordSnapshot(*activePath, u"edit"_s, u"ide_edit"_s, before, activeText());
        return answer(call, u"Edit applied."_s);
    }
    if (tool == u"ide_multi_edit"_s) {
        const std::optional<QString> editsText = ideTextArgument(call, u"edits"_s);
        if (!editsText)
            return failure(call, u"Missing edits"_s);
        const QString formatError = u"edits must be a JSON array of {old_text, new_text}"_s;
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(editsText->toUtf8(), &parseError);
        // Two checks, since valid JSON is not enough: a single {"old_text": ...} object parses
        // without error but is not an array.
        if (parseError.error != QJsonParseError::NoError || !document.isArray())
            return failure(call, formatError);
        QList<std::pair<QString, QString>> edits;
        for (const QJsonValue& element : document.array()) {
            if (!element.isObject())
                return failure(call, formatError);
            const QJsonObject object = element.toObject();
            // One non-string value rejects the whole call before an edit is applied. Otherwise
            // toString() would turn a number into an empty string, and {"old_text": "a",
            // "new_text": 1} would delete the text.
            for (const QJsonValue& value : object) {
                if (!value.isString())
                    return failure(call, formatError);
            }
            if (object.contains(u"old_text"_s) && object.contains(u"new_text"_s))
                edits.append({object.value(u"old_text"_s).toString(), object.value(u"new_text"_s).toString()});
        }
        setAgentState(VMAgentStatus::writing, u"Multi-edit"_s, activePath);
        const IDEEditorState::MultiEditOutcome outcome = m_editor->applyMultiEdit(edits);
        // A single snapshot spans the batch, from the text before the first edit to the text after
        // the last, so the history shows it as one step.
        if (outcome.applied > 0 && activePath)
            recordSnapshot(*activePath, u"edit"_s, u"ide_multi_edit"_s, before, activeText());
        // One edit that does not fit stops them all: the tab is unchanged.
        if (!outcome.errors.isEmpty() && active)
            return failure(call, u"No edit applied; the file is unchanged. "_s + outcome.errors.join(u"; "_s));
        QString text = u"Applied %1/%2 edits."_s.arg(outcome.applied).arg(edits.size());
        if (!outcome.errors.isEmpty())
            text += u"\nErrors: "_s + outcome.errors.join(u"; "_s);
        return answer(call, text);
    }
    if (tool == u"ide_write"_s) {
        const std::optional<QString> content = ideTextArgument(call, u"content"_s);
        if (!content)
            return failure(call, u"Missing content"_s);
        setAgentState(VMAgentStatus::writing, u"Rewriting file"_s, activePath);
        // A false result means there is no tab to write to, and it is tested before activePath is
        // dereferenced.
        if (!m_editor->replaceContent(*content))
            return failure(call, u"No file open."_s);
        recordSnapshot(*activePath, u"write"_s, u"ide_write"_s, before, *content);
        // Counts line breaks and adds one: "a\nb" is 2 lines, "a\nb\n" is 3 because of the empty
        // last line, and empty content is 1.
        return answer(call, u"File content replaced (%1 lines)"_s.arg(content->count(u'\n') + 1));
    }
    if (tool == u"ide_insert"_s) {
        const std::optional<qint64> line = ideIntArgument(call, u"line"_s);
        const std::optional<QString> text = ideTextArgument(call, u"text"_s);
        if (!line || !text)
            return failure(call, u"Missing line/text"_s);
        const IDEEditorState::LineOutcome outcome = m_editor->insertLines(*line, *text);
        if (!outcome.ok)
            return failure(call, u"No file open."_s);
        recordSnapshot(*activePath, u"insert"_s, u"ide_insert"_s, before, activeText());
        // The count comes from the editor's outcome, while the line number is the one the caller
        // asked for.
        return answer(call, u"Inserted %1 line(s) at line %2"_s.arg(outcome.count).arg(*line));
    }
    if (tool == u"ide_delete_lines"_s) {
        const std::optional<qint64> start = ideIntArgument(call, u"start_line"_s);
        const std::optional<qint64> end = ideIntArgument(call, u"end_line"_s);
        if (!start || !end)
            return failure(call, u"Missing start_line/end_line"_s);
        const IDEEditorState::LineOutcome outcome = m_editor->deleteLines(*start, *end);
        // The editor's message is preferred when it gives one; the general text covers both
        // remaining causes, no open file and a bad range.
        if (!outcome.ok)
            return failure(call, outcome.error.isEmpty() ? u"No file open or invalid range."_s : outcome.error);
        recordSnapshot(*activePath, u"delete_lines"_s, u"ide_delete_lines"_s, before, activeText());
        return answer(call, u"Deleted %1 lines (%2-%3)"_s.arg(outcome.count).arg(*start).arg(*end));
    }
    if (tool == u"ide_undo"_s) {
        if (!m_editor->undo())
            return failure(call, u"Nothing to undo."_s);
        return answer(call, u"Undo applied."_s);
    }
    if (tool == u"ide_goto"_s) {
        const std::optional<qint64> line = ideIntArgument(call, u"line"_s);
        if (!line)
            return failure(call, u"Missing line"_s);
        // An absent column is passed on as nullopt, leaving the default to the editor. The
        // returned text is the context around the new cursor position.
        const std::optional<QString> window = m_editor->goToLine(*line, ideIntArgument(call, u"col"_s));
        if (!window)
            return failure(call, u"No file open."_s);
        return answer(call, *window);
    }
    if (tool == u"ide_symbols"_s) {
        // Without a path the editor receives nullopt, which the tool's description defines as the
        // active tab.
        const QList<IDESymbol> symbols = m_editor->symbols(ideTextArgument(call, u"path"_s));
        if (symbols.isEmpty())
            return answer(call, u"No symbols found."_s);
        QStringList lines;
        for (const IDESymbol& symbol : symbols)
            lines.append(u"  "_s + ideSymbolKindLabel(symbol.kind) + u' ' + symbol.name + u"  (line %1)"_s.arg(symbol.line));
        return answer(call, u"Symbols:\n"_s + lines.join(u'\n'));
    }
    // Names that no handler claimed end up here. The message quotes call.name and not the resolved
    // name, so the model recognises what it sent.
    return failure(call, u"Unknown IDE tool '"_s + call.name + u'\'');
}

// MARK: files in the guest

QCoro::Task<ToolResultPayload> VMIDEApp::openTool(ToolCall call)
{
    const std::optional<QString> path = ideTextArgument(call, u"path"_s);
    if (!path)
        co_return failure(call, u"Missing path"_s);
    // Both objects can be destroyed while the read is pending. The app is tested again after the
    // wait, before the editor and the workspace are touched.
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return failure(call, u"The workspace is not available."_s);
    QString text;
    try {
        // The read comes before the editor is involved, so a file that cannot be read opens no tab
        // and is not added to the recent files.
        QCoro::Task<QString> reading = bridge->readFile(*path);
        text = co_await reading;
    } catch (const std::exception& error) {
        co_return ToolResultPayload{call.id, u"Error: "_s + QString::fromUtf8(error.what()), true, false};
    }
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    const IDETab tab = m_editor->openFile(*path, text);
    m_workspace->noteRecentFile(*path);
    if (m_vmState)
        m_vmState->openWindow(m_descriptor.id, tab.fileName());
    // A tab without a known language is reported as text.
    co_return answer(call, u"Opened "_s + *path + u" ("_s + QString::number(tab.lineCount()) + u" lines, "_s
                               + tab.language.value_or(u"text"_s) + u')');
}

QCoro::Task<ToolResultPayload> VMIDEApp::createTool(ToolCall call)
{
    const std::optional<QString> path = ideTextArgument(call, u"path"_s);
    if (!path)
        co_return failure(call, u"Missing path"_s);
    const std::optional<QString> content = ideTextArgument(call, u"content"_s);
    if (!content)
        co_return failure(call, u"Missing content"_s);
    setAgentState(VMAgentStatus::writing, u"Creating "_s + *path, *path);
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return failure(call, u"The workspace is not available."_s);
    // Read once, before the write, and kept. If the mode were switched during the wait, asking
    // again could treat a write that was merely described as a real one, or the reverse.
    const bool simulated = shadowMode();
    try {
        // The write is issued in shadow mode too, where the bridge describes commands instead of
        // running them. The difference is made afterwards, through simulated.
        QCoro::Task<void> writing = bridge->writeFile(*path, *content);
        co_await writing;
    } catch (const std::exception& error) {
        co_return ToolResultPayload{call.id, u"Error: "_s + QString::fromUtf8(error.what()), true, false};
    }
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    // The window and the activity log show the bare name: "code/app/index.html" becomes
    // "index.html".
    const QString fileName = QFileInfo(*path).fileName();
    if (simulated) {
        // Nothing reached the guest: no history entry, and the tab keeps
        // its text as unsaved.
        const IDETab tab = m_editor->openFile(*path, *content);
        // Must follow openFile, which puts the tab in the editor. The unsaved mark keeps the text
        // within reach of ide_save and ide_save_all, since the guest does not have it.
        m_editor->markUnsaved(*path);
        if (m_vmState)
            m_vmState->openWindow(m_descriptor.id, fileName);
        co_return answer(call, u"Simulated (shadow mode): would create "_s + *path + u" (%1 lines); opened in editor "
                                                                                   "with unsaved changes"_s
                                                                                       .arg(tab.lineCount()));
    }
    // Runs after the write has succeeded, so the history holds no file that failed to be created.
    // The nullopt stands for the missing earlier version.
    recordSnapshot(*path, u"create"_s, u"ide_create"_s, std::nullopt, *content);
    if (m_codebaseIndexer)
        m_codebaseIndexer->fileDidChange(*path);
    const IDETab tab = m_editor->openFile(*path, *content);
    m_workspace->noteRecentFile(*path);
    if (m_vmState) {
        m_vmState->openWindow(m_descriptor.id, fileName);
        m_vmState->logActivity(VMActivityKind::fileCreated, m_descriptor.id, u"Created "_s + fileName, QString());
        m_vmState->noteWorkspaceFilesChanged();
    }
    co_return answer(call, u"Created "_s + *path + u" (%1 lines) and opened in editor"_s.arg(tab.lineCount()));
}

QCoro::Task<ToolResultPayload> VMIDEApp::viewTool(ToolCall call)
{
    // The text comes from one of two places. An open tab is shown through the editor, including
    // edits not yet saved; a path without a tab is read from the guest and shown without opening
    // one. With no path the editor falls back to the active tab.
    const std::optional<QString> path = ideTextArgument(call, u"path"_s);
    const std::optional<qint64> start = ideIntArgument(call, u"start_line"_s);
    const std::optional<qint64> end = ideIntArgument(call, u"end_line"_s);
    if (path && !hasOpenTab(*path)) {
        // On this branch no member is used after the wait, so there is no QPointer to the app.
        // Keep it that way, or add one.
        QPointer<LinuxBridge> bridge = m_bridge;
        if (!bridge)
            co_return failure(call, u"The workspace is not available."_s);
        QString text;
        try {
            QCoro::Task<QString> reading = bridge->readFile(*path);
            text = co_await reading;
        } catch (const std::exception& error) {
            co_return ToolResultPayload{call.id, u"Error: "_s + QString::fromUtf8(error.what()), true, false};
        }
        // Text that ends in a line break gives an empty last element, so "a\n" is shown as two
        // lines.
        const QStringList lines = text.split(u'\n');
        const qint64 first = std::max<qint64>(start.value_or(1) - 1, 0);
        const qint64 last = std::min<qint64>(end.value_or(lines.size()), lines.size());
        QStringList shown;
        // The number is padded to four places so the text lines up for files of up to 9999 lines;
        // longer numbers are printed in full and shift their line.
        for (qint64 i = first; i < last; ++i)
            shown.append(u"%1  "_s.arg(i + 1, 4) + lines.at(i));
        co_return ToolResultPayload{call.id, shown.join(u'\n'), false, false};
    }
    const auto view = m_editor->viewText(path, start, end);
    if (!view)
        co_return failure(call, u"No file open. Use ide_open first."_s);
    co_return answer(call, view->first);
}

// Writes one open tab to the guest for both save tools. It returns a SaveOutcome instead of a
// payload so that each caller can word its own answer. An outcome either carries an error, is
// marked simulated, or is marked written.
QCoro::Task<VMIDEApp::SaveOutcome> VMIDEApp::saveTab(QString path, QString toolName)
{
    SaveOutcome outcome;
    const IDETab* tab = m_editor->tab(path);
    if (!tab) {
        outcome.error = u"File '"_s + path + u"' not open."_s;
        co_return outcome;
    }
    // Copied before the first wait, because the tab pointer may no longer be valid after it. The
    // same copy is later compared with the tab to detect typing during the write.
    const QString text = tab->content;
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    QPointer<EditSnapshotCapture> capture = m_snapshotCapture;
    if (!bridge) {
        outcome.error = u"The workspace is not available."_s;
        co_return outcome;
    }
    const bool simulated = shadowMode();
    std::optional<QString> before;
    // The history needs what is on disk now, and the write below replaces it, so it has to be read
    // first. The tab cannot supply it, since its text already contains the edits. In shadow mode,
    // or without a capture, there is nothing to record and the read is left out.
    if (capture && !simulated) {
        QCoro::Task<std::optional<QString>> reading = capture->readCurrentContent(path);
        before = co_await reading;
    }
    try {
        QCoro::Task<void> writing = bridge->writeFile(path, text);
        co_await writing;
    } catch (const std::exception& error) {
        outcome.error = QString::fromUtf8(error.what());
        co_return outcome;
    }
    if (!self) {
        outcome.error = u"the code editor is gone"_s;
        co_return outcome;
    }
    // Returning before markSaved leaves the tab with its unsaved mark, which is right because the
    // guest's file did not change.
    if (simulated) {
        outcome.simulated = true;
        co_return outcome;
    }
    outcome.written = true;
    recordSnapshot(path, u"write"_s, toolName, before, text);
    if (m_codebaseIndexer)
        m_codebaseIndexer->fileDidChange(path);
    // Given the text that was written and not the tab's present text, which may have moved on
    // during the write.
    m_editor->markSaved(path, text);
    // Looked up again because the tab may have been closed or moved in the meantime. A closed tab
    // gives nullptr and counts as not changed.
    const IDETab* after = m_editor->tab(path);
    outcome.changedDuring = after && after->content != text;
    if (m_vmState)
        m_vmState->logActivity(VMActivityKind::fileModified, m_descriptor.id, u"Saved "_s + path, QString());
    co_return outcome;
}

QCoro::Task<ToolResultPayload> VMIDEApp::saveTool(ToolCall call)
{
    // Without a path the active tab is saved, and from here on both cases are handled alike.
    std::optional<QString> path = ideTextArgument(call, u"path"_s);
    if (!path) {
        const std::optional<IDETab> active = m_editor->activeTab();
        if (!active)
            co_return failure(call, u"No file open."_s);
        path = active->path;
    }
    if (!hasOpenTab(*path))
        co_return failure(call, u"File '"_s + *path + u"' not open."_s);
    QCoro::Task<SaveOutcome> saving = saveTab(*path, u"ide_save"_s);
    const SaveOutcome outcome = co_await saving;
    // These payloads are built directly and not through answer(), because saveTab may have come
    // back after the app was destroyed.
    if (outcome.error)
        co_return ToolResultPayload{call.id, u"Error: "_s + *outcome.error, true, false};
    if (outcome.simulated)
        co_return ToolResultPayload{call.id, u"Simulated (shadow mode): would save "_s + *path
                                                 + u"; the tab keeps its unsaved changes"_s,
                                    false, false};
    QString text = u"Saved "_s + *path;
    // If "a" was written while the tab grew to "ab", the save did succeed, but the model has to be
    // told that the disk lacks the newest text.
    if (outcome.changedDuring)
        text += u" (the tab changed while it was written; those changes are not saved yet)"_s;
    co_return ToolResultPayload{call.id, text, false, false};
}

QCoro::Task<ToolResultPayload> VMIDEApp::saveAllTool(ToolCall call)
{
    // Taken as a list of its own, because saving clears unsaved marks and would change the set
    // being looped over. Tabs that become dirty later are not part of this call.
    const QList<IDETab> dirty = m_editor->dirtyTabs();
    if (dirty.isEmpty())
        co_return answer(call, u"No unsaved files."_s);
    QPointer<VMIDEApp> self(this);
    int simulated = 0;
    for (const IDETab& tab : dirty) {
        // saveTab is a member function, so the app has to exist before each call and not just
        // before the first one.
        if (!self)
            co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
        QCoro::Task<SaveOutcome> saving = saveTab(tab.path, u"ide_save_all"_s);
        const SaveOutcome outcome = co_await saving;
        // The first failure ends the run. Files saved before it stay saved, and those after it are
        // not tried; their tabs keep their unsaved changes.
        if (outcome.error)
            co_return ToolResultPayload{call.id, u"Error: "_s + *outcome.error, true, false};
        // Adds 1 for a simulated save and 0 for a real one.
        simulated += outcome.simulated;
    }
    if (simulated > 0)
        co_return ToolResultPayload{call.id, u"Simulated (shadow mode): would save %1 file(s); the tabs keep their "
                                             "unsaved changes"_s.arg(dirty.size()),
                                    false, false};
    // Reached when no save failed, so the number of dirty tabs is also the number of files saved.
    co_return ToolResultPayload{call.id, u"Saved %1 file(s)."_s.arg(dirty.size()), false, false};
}

QCoro::Task<ToolResultPayload> VMIDEApp::diffTool(ToolCall call)
{
    std::optional<QString> path = ideTextArgument(call, u"path"_s);
    if (!path) {
        const std::optional<IDETab> active = m_editor->activeTab();
        if (!active)
            co_return failure(call, u"No file open."_s);
        path = active->path;
    }
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    if (!bridge)
        co_return failure(call, u"The workspace is not available."_s);
    // Stays nullopt when the guest has no such file. That differs from an empty string, which
    // means the file exists and has no content.
    std::optional<QString> base;
    try {
        // Only a file the guest says is missing counts as empty; a guest
        // that cannot answer is an error.
        bool exists = true;
        try {
            // The stat comes first to separate a missing file from one that cannot be read; its
            // result is not needed, just whether it throws.
            QCoro::Task<LinuxFileInfo> checking = bridge->stat(*path);
            co_await checking;
        } catch (const LinuxBridgeError& error) {
            // A missing file is the one failure that lets the diff go on. Others are thrown again
            // and leave through the outer handler as an error answer, so a broken connection does
            // not look like a new file.
            if (error.code() != LinuxBridgeError::Code::fileNotFound)
                throw;
            exists = false;
        }
        if (exists && bridge) {
            QCoro::Task<QString> reading = bridge->readFile(*path);
            base = co_await reading;
        }
    } catch (const std::exception& error) {
        co_return ToolResultPayload{call.id, u"Error: "_s + QString::fromUtf8(error.what()), true, false};
    }
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    QString text = m_editor->diff(*path, base);
    // Says outright that the file is new, since a diff in which each line is added could also come
    // from an empty file.
    if (!base && hasOpenTab(*path))
        text = *path + u" does not exist in the workspace yet; the whole tab is new.\n"_s + text;
    co_return answer(call, text);
}

// MARK: palette and diagnostics

ToolResultPayload VMIDEApp::paletteTool(const ToolCall& call, const QString& tool)
{
    // Serves the three names dispatch sends here. ide_command_list and ide_command return from
    // their own blocks, so the code after them deals with ide_snippet.
    if (tool == u"ide_command_list"_s)
        return answer(call, m_commandPalette.listCommands(ideTextArgument(call, u"category"_s)));
    if (tool == u"ide_command"_s) {
        const std::optional<QString> name = ideTextArgument(call, u"name"_s);
        if (!name)
            return failure(call, u"Missing command name"_s);
        // No value means the name is unknown, and the answer then points the model to the tool
        // that lists valid ones.
        const std::optional<QString> text = m_commandPalette.execute(*name, ideTextArgument(call, u"args"_s));
        if (!text)
            return failure(call, u"Unknown command '"_s + *name + u"'. Use ide_command_list to see available commands."_s);
        return answer(call, *text);
    }
    const std::optional<QString> name = ideTextArgument(call, u"name"_s);
    if (!name)
        return failure(call, u"Missing snippet name"_s);
    const std::optional<IDETab> active = m_editor->activeTab();
    // The language is the argument if given, else that of the active tab, else plaintext. A tab
    // whose language is not known also ends at plaintext.
    const QString language = ideTextArgument(call, u"language"_s)
                                 .value_or(active && active->language ? *active->language : u"plaintext"_s);
    const std::optional<QString> body = m_commandPalette.snippet(*name, language);
    if (!body)
        return failure(call, u"Unknown snippet '"_s + *name + u"'."_s);
    // With no tab to insert into, the snippet is returned as text, which still lets the model use
    // it.
    if (!active)
        return answer(call, u"Snippet '"_s + *name + u"':\n"_s + *body);
    m_editor->insertLines(active->cursorLine, *body);
    return answer(call, u"Snippet '%1' inserted at line %2."_s.arg(*name).arg(active->cursorLine));
}

ToolResultPayload VMIDEApp::diagnosticsTool(const ToolCall& call, const QString& tool)
{
    const std::optional<QString> path = ideTextArgument(call, u"path"_s);
    // Both filters are optional and passed on as they are, so a call without arguments asks for
    // the unfiltered report.
    if (tool == u"ide_diagnostics"_s)
        return answer(call, m_diagnostics.report(path, ideTextArgument(call, u"severity"_s)));
    if (tool == u"ide_diagnostic_clear"_s) {
        if (path)
            m_diagnostics.clear(*path);
        else
            m_diagnostics.clearAll();
        return answer(call, u"Diagnostics cleared."_s);
    }
    // Entries added here share the list with the linters' findings. They last until they are
    // cleared or until the next ide_lint, which empties the whole list before it runs.
    if (tool == u"ide_diagnostic_add"_s) {
        const std::optional<qint64> line = ideIntArgument(call, u"line"_s);
        const std::optional<QString> severity = ideTextArgument(call, u"severity"_s);
        const std::optional<QString> message = ideTextArgument(call, u"message"_s);
        // The source is left out of this test because it has a default, custom.
        if (!path || !line || !severity || !message)
            return failure(call, u"Missing required fields"_s);
        // A severity that is not recognised is stored as a warning instead of failing the call, so
        // the message still reaches the list.
        m_diagnostics.diagnostics.append(IDEDiagnostic{
            QUuid::createUuid(), *path, *line, 1,
            ideDiagnosticSeverityFromString(*severity).value_or(IDEDiagnosticSeverity::warning), *message,
            ideTextArgument(call, u"source"_s).value_or(u"custom"_s)});
        return answer(call, u"Diagnostic added."_s);
    }
    // ide_lint: the named open tab, else every open tab.
    m_diagnostics.clearAll();
    // Points into the editor's tabs, which is fine here because it is used at once and this
    // function does not suspend.
    const IDETab* named = path ? m_editor->tab(*path) : nullptr;
    if (named) {
        m_diagnostics.lint(*named);
    } else {
        for (const IDETab& tab : m_editor->tabs())
            m_diagnostics.lint(tab);
    }
    // The report is limited to the requested path when there is one, and it covers findings of
    // each severity.
    return answer(call, m_diagnostics.report(path, std::nullopt));
}
