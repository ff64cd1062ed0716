/*
 * Carries out the agent's text search, symbol search, replace and git tools. Each tool is a
 * coroutine that reads its arguments from the ToolCall, hands the work to the search engine, the
 * guest bridge or the git integration, and turns the outcome into a ToolResultPayload. The app can
 * be destroyed while a coroutine waits, so a QPointer to it is taken before waiting and tested
 * before its members are used again. Replace and git can change files that are open in tabs, so
 * both bring tabs without unsaved edits up to date afterwards.
 */
#include "vm/apps/ide/VMIDEApp.h"

#include "core/RedactedPreview.h"
#include "vm/apps/ide/IDEToolArguments.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/index/CodebaseIndexer.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// "*.py, *.js" → ["*.py", "*.js"].
QStringList ideGlobList(const std::optional<QString>& text)
{
    // A missing argument gives the same empty list as text made up of commas and spaces.
    QStringList globs;
    if (!text)
        return globs;
    for (const QString& piece : text->split(u',')) {
        const QString glob = piece.trimmed();
        // Dropping empty pieces means "*.py,, *.js," still gives two globs and no blank one.
        if (!glob.isEmpty())
            globs.append(glob);
    }
    return globs;
}

// Limit handed to RedactedPreview::left for the sample lines that replaceTool lists under a file's
// count.
constexpr int kIDEReplacePreviewWidth = 80;

} // namespace

// Shared by searchTool and replaceTool, so the same arguments select the same files in both. A
// missing flag counts as false, which makes the default a literal, case-insensitive search.
IDESearchOptions VMIDEApp::searchOptions(const ToolCall& call) const
{
    IDESearchOptions options;
    options.caseSensitive = ideBoolArgument(call, u"case_sensitive"_s).value_or(false);
    options.regex = ideBoolArgument(call, u"regex"_s).value_or(false);
    options.include = ideGlobList(ideTextArgument(call, u"include"_s));
    options.exclude = ideGlobList(ideTextArgument(call, u"exclude"_s));
    // The workspace's excluded names: folders never entered, files never
    // read (.git above all: a replace must never rewrite the repository).
    for (const QString& pattern : m_workspace->settings().excludePatterns) {
        if (pattern.isEmpty())
            continue;
        // The pattern does not say whether it names a folder or a file, so it goes into both
        // lists. In options.exclude it follows the caller's own globs and does not replace them.
        options.excludeDirs.append(pattern);
        options.exclude.append(pattern);
    }
    return options;
}

// Gives nullopt when the project root is empty or blank. The engine is then called without a root,
// and the shadow mode messages name the guest's home directory instead.
std::optional<QString> VMIDEApp::searchRoot() const
{
    const QString root = m_workspace->projectRoot();
    return root.trimmed().isEmpty() ? std::nullopt : std::optional(root);
}

// Serves both ide_search and ide_search_symbol, told apart by the tool name. The parameters are
// taken by value so that they live in the coroutine frame while it is suspended.
QCoro::Task<ToolResultPayload> VMIDEApp::searchTool(ToolCall call, QString tool)
{
    const std::optional<QString> query = ideTextArgument(call, u"query"_s);
    if (!query)
        co_return failure(call, u"Missing query"_s);
    const std::optional<QString> root = searchRoot();
    // Used for the shadow mode message alone; the searches below get root itself, which may be
    // nullopt.
    const QString where = root.value_or(m_bridge ? m_bridge->homeDir() : u"/root"_s);
    const bool symbol = tool == u"ide_search_symbol"_s;
    setAgentState(VMAgentStatus::searching, (symbol ? u"Finding symbol: "_s : u"Searching: "_s) + *query, std::nullopt);
    // The bridge describes commands instead of running them: a described
    // grep must not read as a hit list.
    if (shadowMode())
        co_return answer(call, u"Simulated (shadow mode): would search "_s + where + u" for '"_s + *query
                                   + u"'; no command runs in the workspace in shadow mode."_s);
    // A QPointer turns null when its QObject is destroyed, which a plain this cannot show after a
    // co_await.
    QPointer<VMIDEApp> self(this);
    try {
        if (symbol) {
            QCoro::Task<QString> finding = m_search.searchSymbol(*query, ideTextArgument(call, u"kind"_s), root);
            const QString text = co_await finding;
            // answer() is a member function and cannot be called once the app is gone, so the
            // payload is built from call.id, which the frame owns.
            if (!self)
                co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
            co_return answer(call, text.isEmpty() ? u"No symbols matching '"_s + *query + u"'."_s : text);
        }
        const IDESearchOptions options = searchOptions(call);
        // The clamp also makes the cast to int below lossless: 9999 becomes 5000, -3 becomes 0,
        // and a missing argument becomes 50.
        const qint64 maxResults = std::clamp<qint64>(ideIntArgument(call, u"max_results"_s).value_or(50), 0, 5000);
        QCoro::Task<QList<IDESearchResult>> searching = m_search.search(*query, root, options, int(maxResults));
        const QList<IDESearchResult> results = co_await searching;
        if (!self)
            co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
        if (results.isEmpty())
            co_return answer(call, u"No results for '"_s + *query + u"'."_s);
        co_return answer(call, IDESearchEngine::formatResults(results));
    } catch (const IDESearchError& error) {
        // An exception can arrive after a wait, with the app already destroyed, so no member is
        // used here.
        co_return ToolResultPayload{call.id, u"Error: "_s + error.message(), true, false};
    }
}

// Preview and real run share the loop that reads, skips and counts; just the write and its
// follow-up depend on the mode. There is no rollback: a file that fails adds a line to the report
// and the loop goes on, so files written earlier stay changed.
QCoro::Task<ToolResultPayload> VMIDEApp::replaceTool(ToolCall call)
{
    const std::optional<QString> query = ideTextArgument(call, u"query"_s);
    const std::optional<QString> replacement = ideTextArgument(call, u"replacement"_s);
    if (!query || !replacement)
        co_return failure(call, u"Missing query/replacement"_s);
    if (query->isEmpty())
        co_return failure(call, u"The query is empty: it would match everywhere."_s);
    // Files are written just when dry_run is given as false; leaving it out gives a preview.
    const bool preview = ideBoolArgument(call, u"dry_run"_s).value_or(true);
    const IDESearchOptions options = searchOptions(call);
    // Compiling the pattern here reports its syntax error before a file is listed or read. A
    // literal query skips this, since "a(b" is fine as plain text.
    if (options.regex) {
        const QRegularExpression expression(*query);
        if (!expression.isValid())
            co_return failure(call, u"Invalid regular expression: "_s + expression.errorString());
    }
    setAgentState(VMAgentStatus::writing, u"Search & replace"_s, std::nullopt);
    const std::optional<QString> root = searchRoot();
    // Tested after the arguments, so a malformed call gets the same error in shadow mode as
    // outside it.
    if (shadowMode())
        co_return answer(call, u"Simulated (shadow mode): would replace '"_s + *query + u"' with '"_s + *replacement
                                   + u"' in "_s + root.value_or(m_bridge ? m_bridge->homeDir() : u"/root"_s)
                                   + u"; nothing was searched or changed."_s);
    QPointer<VMIDEApp> self(this);
    // The bridge has a lifetime of its own, so it is watched separately from the app.
    QPointer<LinuxBridge> bridge = m_bridge;
    QStringList files;
    try {
        // This list names candidates. The counts in the answer come from replaceAll, run on the
        // text as read later.
        QCoro::Task<QStringList> listing = m_search.matchingFiles(*query, root, options);
        files = co_await listing;
    } catch (const IDESearchError& error) {
        co_return ToolResultPayload{call.id, u"Error: "_s + error.message(), true, false};
    }
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    if (files.isEmpty())
        co_return answer(call, u"No matches found for '"_s + *query + u"'."_s);

    // Each file is read, replaced here and written back through the edit
    // path: a snapshot per file (the history can revert it), and an open
    // tab shows the new text. A tab with unsaved changes is left alone.
    QStringList lines;
    int total = 0;
    int changedFiles = 0;
    for (const QString& file : files) {
        // Tested at the top of each round because the paths that continue after a co_await come
        // back here without a test of their own.
        if (!self || !bridge)
            co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
        // Looked up afresh for each file and used before the next co_await, since tabs can open or
        // close while the coroutine waits.
        const IDETab* tab = m_editor->tab(file);
        if (tab && tab->isDirty) {
            lines.append(u"  Skipped "_s + file + u": its tab has unsaved changes; save or close it first."_s);
            continue;
        }
        QString before;
        try {
            QCoro::Task<QString> reading = bridge->readFile(file);
            before = co_await reading;
        } catch (const std::exception& error) {
            lines.append(u"  Error in "_s + file + u": "_s + QString::fromUtf8(error.what()));
            continue;
        }
        // Text that did not read as UTF-8 would be written back changed.
        if (before.contains(QChar::ReplacementCharacter)) {
            lines.append(u"  Skipped "_s + file + u": it is not UTF-8 text."_s);
            continue;
        }
        const IDEReplaceCount count = IDESearchEngine::replaceAll(before, *query, *replacement, options);
        // A replacement can match and still change nothing, such as "foo" with "foo". Such a file
        // is neither written nor counted.
        if (count.matches == 0 || count.text == before)
            continue;
        if (!preview) {
            try {
                QCoro::Task<void> writing = bridge->writeFile(file, count.text);
                co_await writing;
            } catch (const std::exception& error) {
                lines.append(u"  Error in "_s + file + u": "_s + QString::fromUtf8(error.what()));
                continue;
            }
            if (!self)
                co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
            // Recorded after the write has succeeded, so a failed write leaves no history entry.
            // The text read from the guest serves as the state to go back to.
            recordSnapshot(file, u"replace"_s, u"ide_search_replace"_s, before, count.text);
            m_editor->reloadSavedTab(file, count.text);
            if (m_codebaseIndexer)
                m_codebaseIndexer->fileDidChange(file);
            if (m_vmState)
                m_vmState->logActivity(VMActivityKind::fileModified, m_descriptor.id, u"Replaced in "_s + file,
                                       QString());
        }
        // A failed write has already left this round, so it does not count: files with 2 and 4
        // matches plus one that failed give 6 matches in 2 files.
        total += count.matches;
        ++changedFiles;
        lines.append(u"  %1: %2 match(es)"_s.arg(file).arg(count.matches));
        for (const QString& line : count.firstLines)
            lines.append(u"    "_s + RedactedPreview::left(line, kIDEReplacePreviewWidth));
    }
    // The last round may have waited and then ended without testing self, so it is tested once
    // more before m_vmState is used.
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    // One notice covers the whole batch, and a preview or a run that changed nothing sends none.
    if (!preview && changedFiles > 0 && m_vmState)
        m_vmState->noteWorkspaceFilesChanged();
    // The totals are known only after the loop, hence the prepend. Its own line break plus the one
    // from join leaves a blank line below the header.
    lines.prepend(u"%1: %2 match(es) in %3 file(s)\n"_s.arg(preview ? u"Preview"_s : u"Applied"_s).arg(total).arg(changedFiles));
    co_return answer(call, lines.join(u'\n'));
}

// The branches below pick the git operation and store its task in running; one shared tail awaits
// it, reports a branch change and reloads tabs. A new tool therefore needs just a branch that sets
// running, and rewritesTree if it changes files.
QCoro::Task<ToolResultPayload> VMIDEApp::gitTool(ToolCall call, QString tool)
{
    QPointer<VMIDEApp> self(this);
    // This copy keeps the git integration alive across the wait even if the app that owns m_git is
    // destroyed.
    const std::shared_ptr<IDEGitIntegration> git = m_git;
    const QString branchBefore = git->currentBranch();
    auto text = [&call](const QString& key) { return ideTextArgument(call, key); };
    // Each branch either fills this or returns a failure, which is what makes dereferencing it
    // after the chain valid.
    std::optional<QCoro::Task<IDEGitAnswer>> running;
    // Commands that can rewrite files under open tabs.
    bool rewritesTree = false;
    QStringList unsavedTabs;
    if (tool == u"ide_git_status"_s) {
        running = git->status();
    } else if (tool == u"ide_git_diff"_s) {
        running = git->diff(text(u"path"_s));
    } else if (tool == u"ide_git_commit"_s) {
        const std::optional<QString> message = text(u"message"_s);
        if (!message)
            co_return failure(call, u"Missing message"_s);
        setAgentState(VMAgentStatus::working, u"Committing: "_s + *message, std::nullopt);
        // git sees the saved files only; the agent is told what it left out.
        for (const IDETab& tab : m_editor->tabs()) {
            // Gathered before the commit is started, because a tab could be saved or edited while
            // git runs.
            if (tab.isDirty)
                unsavedTabs.append(tab.path);
        }
        running = git->commit(*message);
    } else if (tool == u"ide_git_log"_s) {
        running = git->log(ideIntArgument(call, u"count"_s).value_or(10));
    } else if (tool == u"ide_git_branch"_s || tool == u"ide_git_stash"_s) {
        const std::optional<QString> action = text(u"action"_s);
        if (!action)
            co_return failure(call, u"Missing action"_s);
        running = tool == u"ide_git_branch"_s ? git->branch(*action, text(u"name"_s)) : git->stash(*action);
        // switch is a branch action, push and pop are stash actions, and these can change files on
        // disk. After list or create the tabs are left as they are.
        rewritesTree = *action == u"switch"_s || *action == u"push"_s || *action == u"pop"_s;
    } else if (tool == u"ide_git_blame"_s) {
        const std::optional<QString> path = text(u"path"_s);
        if (!path)
            co_return failure(call, u"Missing path"_s);
        running = git->blame(*path);
    } else if (tool == u"ide_git_remote"_s) {
        // A missing action means list, and so does a value other than add.
        if (text(u"action"_s).value_or(u"list"_s) == u"add"_s) {
            const std::optional<QString> name = text(u"name"_s);
            if (!name)
                co_return failure(call, u"Missing remote name"_s);
            const std::optional<QString> url = text(u"url"_s);
            if (!url)
                co_return failure(call, u"Missing remote URL"_s);
            running = git->addRemote(*name, *url);
        } else {
            running = git->listRemotes();
        }
    } else if (tool == u"ide_git_push"_s) {
        running = git->push(text(u"remote"_s).value_or(u"origin"_s), text(u"branch"_s),
                             ideBoolArgument(call, u"set_upstream"_s).value_or(false));
    } else if (tool == u"ide_git_pull"_s) {
        running = git->pull(text(u"remote"_s).value_or(u"origin"_s), text(u"branch"_s));
        rewritesTree = true;
    } else if (tool == u"ide_git_tag"_s) {
        running = git->tag(text(u"action"_s).value_or(u"list"_s), text(u"name"_s), text(u"message"_s));
    } else if (tool == u"ide_git_cherry_pick"_s) {
        const std::optional<QString> commit = text(u"commit"_s);
        if (!commit)
            co_return failure(call, u"Missing commit hash"_s);
        running = git->cherryPick(*commit);
        rewritesTree = true;
    } else if (tool == u"ide_git_pr_create"_s) {
        const std::optional<QString> title = text(u"title"_s);
        if (!title)
            co_return failure(call, u"Missing PR title"_s);
        running = git->createPullRequest(*title, text(u"body"_s).value_or(QString()), text(u"base"_s),
                                          ideBoolArgument(call, u"draft"_s).value_or(false));
    } else {
        co_return failure(call, u"Unknown IDE tool '"_s + call.name + u'\'');
    }
    QCoro::Task<IDEGitAnswer> task = std::move(*running);
    const IDEGitAnswer result = co_await task;
    if (!self)
        co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    // Compared after failed commands too and whichever tool ran, so the signal does not depend on
    // recognising a switch.
    if (git->currentBranch() != branchBefore)
        emit branchChanged();
    QString answerText = result.text;
    if (!result.isError && rewritesTree) {
        QCoro::Task<void> reloading = reloadCleanTabs();
        co_await reloading;
        if (!self)
            co_return ToolResultPayload{call.id, u"Error: the code editor is gone"_s, true, false};
    }
    // Just the commit branch fills unsavedTabs, so other tools get no such note.
    if (!result.isError && !unsavedTabs.isEmpty())
        answerText += u"\nNot in this commit (unsaved in the editor; ide_save, then commit again): "_s
                + unsavedTabs.join(u", "_s);
    co_return ToolResultPayload{call.id, answerText, result.isError, false};
}

// Rereads the files behind clean tabs after git has changed the tree. The paths are copied first
// because the editor's tab list can change during each wait, which would upset a loop running over
// it.
QCoro::Task<void> VMIDEApp::reloadCleanTabs()
{
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    QStringList paths;
    for (const IDETab& tab : m_editor->tabs()) {
        if (!tab.isDirty)
            paths.append(tab.path);
    }
    for (const QString& path : paths) {
        if (!bridge)
            co_return;
        try {
            QCoro::Task<QString> reading = bridge->readFile(path);
            const QString content = co_await reading;
            // The app may have gone during the read, so this has to come before m_editor is used.
            if (!self)
                co_return;
            m_editor->reloadSavedTab(path, content);
        } catch (const std::exception&) {
            // Not on this branch: the tab keeps the text it had.
        }
    }
}
