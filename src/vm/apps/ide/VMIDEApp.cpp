/*
 * Builds the editor's plain-text view and carries out the window's actions on tabs. The text side
 * is read-only: textSnapshot joins the sidebar, tabs, editor, panel and status bar, and
 * sectionText picks one of them. The window side saves, opens and reloads guest files in detached
 * coroutines that go through saveTab or the bridge and then change the same IDEEditorState the
 * text is drawn from. The app, the bridge or a tab may vanish while a coroutine waits, so each one
 * checks its guarded pointers again, and reloadChangedTabs looks the tab up anew, before touching
 * them.
 */
#include "vm/apps/ide/VMIDEApp.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/desktop/VMState.h"
#include "workspace/EditSnapshotCapture.h"

#include <QDir>
#include <QVariantMap>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Depth counts from 1 at the top level, so three levels are listed; a folder on the third shows
// its name but not its contents.
constexpr int kIDETreeDepthLimit = 3;
constexpr int kIDETreeEntriesPerLevel = 25;
constexpr int kIDEPanelLines = 10;

}  // namespace

// The git object captures m_workspace, so this relies on m_workspace being declared before m_git
// in the header: members are initialised in declaration order.
VMIDEApp::VMIDEApp(VMState* vmState, LinuxBridge* bridge, QObject* parent)
    : QObject(parent),
      m_descriptor(VMAppDescriptor::builtIn(u"code"_s).value_or(VMAppDescriptor{})),
      m_vmState(vmState),
      m_bridge(bridge),
      m_editor(new IDEEditorState(this)),
      m_workspace(std::make_shared<IDEWorkspace>(bridge)),
      m_search(bridge),
      m_git(std::make_shared<IDEGitIntegration>(bridge, [workspace = std::weak_ptr<IDEWorkspace>(m_workspace)] {
          // The git object can outlive the app during a call. The weak pointer avoids keeping the
          // workspace alive for it; once the workspace is gone the folder is empty, which means no
          // project is open.
          const std::shared_ptr<IDEWorkspace> project = workspace.lock();
          return project ? project->projectRoot() : QString();
      }))
{
    if (vmState) {
        connect(vmState, &VMState::fileTreeChanged, this, &VMIDEApp::explorerChanged);
        connect(vmState, &VMState::workspaceFilesChanged, this, &VMIDEApp::reloadChangedTabs);
    }
}

VMIDEApp::~VMIDEApp() = default;

// Kept in a QPointer: the caller keeps ownership, and the member turns null when the capture is
// deleted.
void VMIDEApp::setSnapshotCapture(EditSnapshotCapture* capture)
{
    m_snapshotCapture = capture;
}

// MARK: the text view

QString VMIDEApp::sizeText(qint64 bytes)
{
    // Steps are powers of 1024: 1023 gives "1023 B", 1024 gives "1.0 KB", 1536 gives "1.5 KB" and
    // 1048576 gives "1.0 MB".
    if (bytes <= 1023)
        return QString::number(bytes) + u" B"_s;
    if (bytes < 1048576)
        return QString::asprintf("%.1f KB", double(bytes) / 1024.0);
    return QString::asprintf("%.1f MB", double(bytes) / 1048576.0);
}

void VMIDEApp::appendTreeLines(QStringList& lines, const QList<VMFileNode>& nodes, int depth) const
{
    if (depth > kIDETreeDepthLimit)
        return;
    // The limit applies to each folder separately, and entries past the 25th are left out without
    // a mark.
    for (const VMFileNode& node : nodes.mid(0, kIDETreeEntriesPerLevel)) {
        const QString indent = u"  "_s.repeated(depth);
        if (node.isDirectory) {
            lines.append(indent + node.name + u'/');
            if (node.children)
                appendTreeLines(lines, *node.children, depth + 1);
            continue;
        }
        QString line = indent + node.name;
        if (node.fileSize)
            line += u"     "_s + sizeText(*node.fileSize);
        const IDETab* tab = m_editor->tab(node.path);
        if (tab && tab->isDirty)
            line += u"  modified"_s;
        lines.append(line);
    }
}

QString VMIDEApp::sidebarText() const
{
    const std::optional<VMFileNode> tree = m_vmState ? m_vmState->fileTree() : std::nullopt;
    if (!tree || !tree->children || tree->children->isEmpty())
        return u"SIDEBAR (Explorer): (empty workspace)"_s;
    QStringList lines{u"SIDEBAR (Explorer):"_s};
    // Starting at depth 1 indents top-level entries by two spaces and fits the depth limit's
    // count.
    appendTreeLines(lines, *tree->children, 1);
    return lines.join(u'\n');
}

QString VMIDEApp::tabsText() const
{
    const QList<IDETab>& tabs = m_editor->tabs();
    if (tabs.isEmpty())
        return u"TABS: (no files open)"_s;
    QStringList labels;
    for (int i = 0; i < tabs.size(); ++i) {
        const QString name = tabs.at(i).fileName() + (tabs.at(i).isDirty ? u" *"_s : QString());
        // Inactive names get a space on both sides where the active one has brackets, so a label
        // keeps its width when the active tab changes.
        labels.append(i == m_editor->activeTabIndex() ? u'[' + name + u']' : u' ' + name + u' ');
    }
    return u"TABS: "_s + labels.join(u' ') + u"\n      ^active"_s;
}

QString VMIDEApp::editorText() const
{
    const std::optional<IDETab> tab = m_editor->activeTab();
    if (!tab)
        return u"EDITOR: (no file open)"_s;
    // The count is one more than the number of newlines: empty content counts as 1 line and "a\n"
    // as 2.
    const QStringList lines = tab->content.split(u'\n');
    const QString header = u"EDITOR: "_s + tab->fileName() + u" ("_s + tab->language.value_or(u"text"_s) + u") -- "_s
        + QString::number(lines.size()) + u" lines -- "_s + (tab->isDirty ? u"MODIFIED"_s : u"saved"_s);
    const QString window =
        IDEEditorState::numberedLines(lines, tab->cursorLine - 5, tab->cursorLine + 5, tab->cursorLine);
    return window.isEmpty() ? header : header + u'\n' + window;
}

QString VMIDEApp::panelText() const
{
    switch (m_panelMode) {
    case IDEPanelMode::output: {
        QStringList lines{u"PANEL (Output):"_s};
        // Keeps the newest ten lines: 25 lines start at index 15, while 4 lines would give -6,
        // which the max turns into 0.
        lines.append(m_panelOutput.mid(std::max<qsizetype>(0, m_panelOutput.size() - kIDEPanelLines)));
        return lines.join(u'\n');
    }
    case IDEPanelMode::terminal:
        return u"PANEL (Terminal): use terminal_* tools for terminal access"_s;
    case IDEPanelMode::problems:
        break;
    }
    int errors = 0;
    int warnings = 0;
    for (const IDEDiagnostic& diagnostic : m_diagnostics.diagnostics) {
        // Each comparison adds 0 or 1. Other severities enter neither count but can still appear
        // in the list below.
        errors += diagnostic.severity == IDEDiagnosticSeverity::error;
        warnings += diagnostic.severity == IDEDiagnosticSeverity::warning;
    }
    QStringList lines{u"PANEL (Problems): %1 errors, %2 warnings"_s.arg(errors).arg(warnings)};
    // Only the first ten diagnostics are listed, while the counts above cover them all.
    for (const IDEDiagnostic& diagnostic : m_diagnostics.diagnostics.mid(0, kIDEPanelLines)) {
        // Severity and message are filled in by one arg call, so a "%3" inside the message stays
        // as text.
        lines.append(u"  %1:%2 %3: %4"_s.arg(diagnostic.path).arg(diagnostic.line).arg(toString(diagnostic.severity),
                                                                                     diagnostic.message));
    }
    return lines.join(u'\n');
}

QString VMIDEApp::statusBarText() const
{
    const std::optional<IDETab> tab = m_editor->activeTab();
    int errors = 0;
    int warnings = 0;
    for (const IDEDiagnostic& diagnostic : m_diagnostics.diagnostics) {
        errors += diagnostic.severity == IDEDiagnosticSeverity::error;
        warnings += diagnostic.severity == IDEDiagnosticSeverity::warning;
    }
    const QString language = tab && tab->language ? *tab->language : u"plaintext"_s;
    const QString cursor = tab ? u"Ln %1, Col %2"_s.arg(tab->cursorLine).arg(tab->cursorCol) : u"Ln 1, Col 1"_s;
    return u"STATUS: "_s + language + u" | UTF-8 | LF | "_s + cursor + u" | "_s + currentBranch()
        + u" | %1E %2W"_s.arg(errors).arg(warnings);
}

QString VMIDEApp::textSnapshot() const
{
    // Names only a folder opened in the editor; the workspace's fallback root, which git may be
    // using, does not appear here.
    const QString header = u"=== TOVIMBLE IDE === workspace: "_s + m_workspace->rootPath().value_or(u"no workspace"_s)
        + u" [branch: "_s + currentBranch() + u"] ==="_s;
    return QStringList{header,       QString(), sidebarText(), QString(),   tabsText(),     QString(),
                       editorText(), QString(), panelText(),   QString(),   statusBarText()}
        .join(u'\n');
}

QString VMIDEApp::sectionText(const QString& section) const
{
    if (section == u"editor"_s)
        return editorText();
    if (section == u"sidebar"_s)
        return sidebarText();
    if (section == u"panel"_s)
        return panelText();
    if (section == u"statusbar"_s)
        return statusBarText();
    if (section == u"tabs"_s)
        return tabsText();
    return textSnapshot();
}

QString VMIDEApp::tabListLine(int index, const IDETab& tab, int activeIndex)
{
    // The index is zero-based, as in "[0] /p/a.py * [python] Ln 12 (active)". It is filled in
    // before the path is appended, so a percent sign in the path is left alone.
    return u"[%1] "_s.arg(index) + tab.path + (tab.isDirty ? u" *"_s : QString()) + u" ["_s
        + tab.language.value_or(u"text"_s) + u"] Ln "_s + QString::number(tab.cursorLine)
        + (index == activeIndex ? u" (active)"_s : QString());
}

QStringList VMIDEApp::tabLines() const
{
    QStringList lines;
    const QList<IDETab>& tabs = m_editor->tabs();
    for (int i = 0; i < tabs.size(); ++i)
        lines.append(tabListLine(i, tabs.at(i), m_editor->activeTabIndex()));
    return lines;
}

// MARK: the window

QVariantList VMIDEApp::explorerNodes() const
{
    return m_vmState ? m_vmState->fileTreeNodes() : QVariantList();
}

void VMIDEApp::setSaveError(const QString& text)
{
    // Setting the same text again emits nothing, so a repeated identical failure does not notify
    // the window twice.
    if (m_saveError == text)
        return;
    m_saveError = text;
    emit saveErrorChanged();
}

void VMIDEApp::saveActiveTab()
{
    const std::optional<IDETab> tab = m_editor->activeTab();
    if (tab)
        saveFromWindow(tab->path, false);
}

void VMIDEApp::saveAndCloseTab(const QString& path)
{
    saveFromWindow(path, true);
}

void VMIDEApp::saveFromWindow(const QString& path, bool thenClose)
{
    QPointer<VMIDEApp> self(this);
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine's frame while captures would die with the lambda when this method
    // returns.
    auto saving = [](QPointer<VMIDEApp> app, QString path, bool thenClose) -> QCoro::Task<void> {
        QCoro::Task<SaveOutcome> task = app->saveTab(path, u"ide_save"_s);
        const SaveOutcome outcome = co_await task;
        if (!app)
            co_return;
        // A real write clears the message of an earlier failure. Typing during the write leaves
        // the tab dirty, so a save that should also close the tab then keeps it open; a simulated
        // save does too.
        if (outcome.error)
            app->setSaveError(u"Save failed: "_s + *outcome.error);
        else if (outcome.simulated)
            app->setSaveError(u"Not saved: shadow mode only describes writes"_s);
        else
            app->setSaveError(QString());
        // Closed only when nothing is left unsaved.
        if (thenClose && outcome.written && !app->tabIsDirty(path))
            app->m_editor->closeTab(path, false);
    };
    runDetached(saving(self, path, thenClose), lcVm, u"VMIDEApp: saving a tab"_s);
}

void VMIDEApp::openFromExplorer(const QString& path)
{
    QPointer<VMIDEApp> self(this);
    QPointer<LinuxBridge> bridge = m_bridge;
    auto opening = [](QPointer<VMIDEApp> app, QPointer<LinuxBridge> bridge, QString path) -> QCoro::Task<void> {
        if (!bridge)
            co_return;
        QString text;
        try {
            QCoro::Task<QString> reading = bridge->readFile(path);
            text = co_await reading;
        } catch (const std::exception& error) {
            // The failure is only logged; saveError stays as it was.
            qCInfo(lcVm).noquote() << "VMIDEApp: could not open" << path << "—" << error.what();
            co_return;
        }
        if (app) {
            // Tab and recent files change only after a successful read, so a path that cannot be
            // read enters neither.
            app->m_editor->openFile(path, text);
            app->m_workspace->noteRecentFile(path);
        }
    };
    runDetached(opening(self, bridge, path), lcVm, u"VMIDEApp: opening a file"_s);
}

void VMIDEApp::reloadChangedTabs(const QStringList& paths)
{
    QStringList named;
    // Both sides are cleaned before comparing, so "/p//a.py" matches a tab opened as "/p/a.py".
    for (const QString& path : paths)
        named.append(QDir::cleanPath(path));
    // A copy of the paths, because tabs can be opened or closed while the files are read one after
    // another.
    QList<std::pair<QString, bool>> open;  // path, named explicitly
    for (const IDETab& tab : m_editor->tabs()) {
        const bool isNamed = named.contains(QDir::cleanPath(tab.path));
        if (named.isEmpty() || isNamed)
            open.append({tab.path, isNamed});
    }
    if (open.isEmpty())
        return;
    auto reloading = [](QPointer<VMIDEApp> app, QPointer<LinuxBridge> bridge,
                        QList<std::pair<QString, bool>> tabs) -> QCoro::Task<void> {
        for (const auto& [path, isNamed] : tabs) {
            if (!bridge || !app)
                co_return;
            QString text;
            try {
                QCoro::Task<QString> reading = bridge->readFile(path);
                text = co_await reading;
            } catch (const std::exception&) {
                // Gone or unreadable: the tab keeps what it shows.
                continue;
            }
            if (!app)
                co_return;
            // Looked up after the read, since the tab may have been closed or edited meanwhile.
            // Equal text needs no action, even in a dirty tab.
            const IDETab* tab = app->m_editor->tab(path);
            if (!tab || tab->content == text)
                continue;
            // Unsaved text over a file that changed under it: saving would
            // undo that change, so the tab says so. A notice that names no
            // file cannot tell a change from the person's own typing.
            if (tab->isDirty) {
                if (isNamed)
                    app->m_editor->markChangedOnDisk(path);
            } else {
                app->m_editor->reloadSavedTab(path, text);
            }
        }
    };
    runDetached(reloading(QPointer<VMIDEApp>(this), m_bridge, open), lcVm, u"VMIDEApp: reloading changed tabs"_s);
}

void VMIDEApp::reloadActiveTabFromDisk()
{
    // The path is fixed here, so switching tabs during the read does not redirect the reload.
    const std::optional<IDETab> tab = m_editor->activeTab();
    if (!tab)
        return;
    auto reloading = [](QPointer<VMIDEApp> app, QPointer<LinuxBridge> bridge, QString path) -> QCoro::Task<void> {
        if (!bridge)
            co_return;
        QString text;
        try {
            QCoro::Task<QString> reading = bridge->readFile(path);
            text = co_await reading;
        } catch (const std::exception& error) {
            // The tab and its unsaved text are still untouched here, because nothing is dropped
            // until the read has succeeded.
            if (app)
                app->setSaveError(u"Reload failed: "_s + QString::fromUtf8(error.what()));
            co_return;
        }
        if (!app)
            co_return;
        // Marked saved first, so reloadSavedTab meets a tab without unsaved text, as it does in
        // reloadChangedTabs. Text typed during the read is dropped too.
        app->m_editor->markSaved(path);
        app->m_editor->reloadSavedTab(path, text);
    };
    runDetached(reloading(QPointer<VMIDEApp>(this), m_bridge, tab->path), lcVm, u"VMIDEApp: reloading a tab"_s);
}

void VMIDEApp::refreshExplorer()
{
    // Only schedules the refresh; the window hears of a new tree through fileTreeChanged, which
    // the constructor forwards as explorerChanged.
    if (m_vmState)
        m_vmState->scheduleFileTreeRefresh();
}

bool VMIDEApp::closeTab(const QString& path, bool force)
{
    return m_editor->closeTab(path, force).closed;
}

bool VMIDEApp::tabIsDirty(const QString& path) const
{
    // A path without an open tab counts as not dirty.
    const IDETab* tab = m_editor->tab(path);
    return tab && tab->isDirty;
}
