#pragma once

#include "assistant/VMAgentState.h"
#include "tools/VMAppToolProvider.h"
#include "vm/apps/ide/IDECommandPalette.h"
#include "vm/apps/ide/IDEDiagnosticsEngine.h"
#include "vm/apps/ide/IDEEditorState.h"
#include "vm/apps/ide/IDEGitIntegration.h"
#include "vm/apps/ide/IDESearchEngine.h"
#include "vm/apps/ide/IDEWorkspace.h"
#include "vm/desktop/VMAppCatalogue.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class CodebaseIndexer;
class EditSnapshotCapture;
class LinuxBridge;
class VMState;
struct VMFileNode;

// The workspace's code editor ("code"): tabs with exact-match edits and
// undo over guest files, the workspace and its settings, lint diagnostics
// and the workflow command palette, offered to the agent as the ide_* and
// code_* tools and shown to the person in the code window. Both drive the
// same editor state. Main thread only.
class VMIDEApp : public QObject, public VMAppToolProvider {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(IDEEditorState* editor READ editor CONSTANT)
    Q_PROPERTY(QString branch READ currentBranch NOTIFY branchChanged)
    // "Save failed: …" after a failed save from the window; empty otherwise.
    Q_PROPERTY(QString saveError READ saveError NOTIFY saveErrorChanged)
    // The workspace tree's top-level entries: [{path, name, isDirectory, children}].
    Q_PROPERTY(QVariantList explorerNodes READ explorerNodes NOTIFY explorerChanged)

public:
    enum class IDESidebarMode { explorer, search, git, debug, extensions };
    enum class IDEPanelMode { problems, output, terminal };

    VMIDEApp(VMState* vmState, LinuxBridge* bridge, QObject* parent = nullptr);
    ~VMIDEApp() override;

    const VMAppDescriptor& descriptor() const { return m_descriptor; }
    IDEEditorState* editor() const { return m_editor; }
    // Shared with the test harness, which detects the project's test command.
    const std::shared_ptr<IDEWorkspace>& workspace() const { return m_workspace; }
    IDEDiagnosticsEngine& diagnostics() { return m_diagnostics; }
    const IDECommandPalette& commandPalette() const { return m_commandPalette; }
    void setSnapshotCapture(EditSnapshotCapture* capture);
    // The symbol index of the open workspace, for the code_* index tools;
    // told of every opened workspace and every written file.
    void setCodebaseIndexer(std::shared_ptr<CodebaseIndexer> indexer);
    CodebaseIndexer* codebaseIndexer() const { return m_codebaseIndexer.get(); }
    IDEPanelMode panelMode() const { return m_panelMode; }
    void setPanelMode(IDEPanelMode mode) { m_panelMode = mode; }
    QStringList& panelOutput() { return m_panelOutput; }
    IDESearchEngine& search() { return m_search; }
    IDEGitIntegration& git() { return *m_git; }
    // The branch the git tools last read; "main" before they run.
    QString currentBranch() const { return m_git->currentBranch(); }

    // Tool provider.
    QString appID() const override { return m_descriptor.id; }
    bool staysInWorkspace(const QString& /*toolName*/) const override { return true; }
    QStringList providedToolNames() const override;
    QList<QJsonObject> toolDefinitions(ToolDefinitionFormat format) const override;
    QCoro::Task<ToolResultPayload> execute(ToolCall call, CancelToken cancel) override;
    QString displayLabel(const ToolCall& call) const override;
    // The ide_* tool an alias (code_open, …) stands for; other names unchanged.
    static QString aliasTarget(const QString& toolName);

    // The text view the model reads ("ide_status").
    QString textSnapshot() const;
    // "editor", "sidebar", "panel", "statusbar" or "tabs" alone; anything
    // else the whole view.
    QString sectionText(const QString& section) const;
    QString sidebarText() const;
    QString tabsText() const;
    QString editorText() const;
    QString panelText() const;
    QString statusBarText() const;
    static QString tabListLine(int index, const IDETab& tab, int activeIndex);
    QStringList tabLines() const;
    bool hasOpenTab(const QString& path) const { return m_editor->tab(path) != nullptr; }
    // "1023 B", "1.0 KB", "1.0 MB".
    static QString sizeText(qint64 bytes);

    // The window.
    QString saveError() const { return m_saveError; }
    QVariantList explorerNodes() const;
    // Writes the active tab to the guest (Ctrl+S); marks it saved when the
    // text did not change during the write.
    Q_INVOKABLE void saveActiveTab();
    // Reads the file and opens (or activates) its tab; a failed read
    // opens nothing.
    Q_INVOKABLE void openFromExplorer(const QString& path);
    Q_INVOKABLE void refreshExplorer();
    // The workspace's files changed from outside the editor (a History
    // revert, a tool): open tabs without unsaved text show the file anew;
    // a named file whose tab holds unsaved text is marked changed on disk.
    // No paths: every open tab's file is read again.
    void reloadChangedTabs(const QStringList& paths);
    // Drops the active tab's unsaved text for the file as it is now.
    Q_INVOKABLE void reloadActiveTabFromDisk();
    // Closes the tab; a tab with unsaved changes only with `force` (the
    // window asks first). Whether it closed.
    Q_INVOKABLE bool closeTab(const QString& path, bool force);
    Q_INVOKABLE bool tabIsDirty(const QString& path) const;
    // Saves the tab and closes it once its text is in the guest; a failed
    // save keeps it open with the failure in saveError.
    Q_INVOKABLE void saveAndCloseTab(const QString& path);

signals:
    void branchChanged();
    void saveErrorChanged();
    void explorerChanged();

private:
    struct SaveOutcome {
        bool written = false;     // the guest holds the tab's text
        bool simulated = false;   // shadow mode: described, not written
        bool changedDuring = false;  // typing during the write: still dirty
        std::optional<QString> error;
    };
    ToolResultPayload answer(const ToolCall& call, QString content, bool isError = false) const;
    ToolResultPayload failure(const ToolCall& call, const QString& message) const;
    QCoro::Task<ToolResultPayload> dispatch(ToolCall call, QString tool);
    QCoro::Task<ToolResultPayload> openTool(ToolCall call);
    QCoro::Task<ToolResultPayload> createTool(ToolCall call);
    QCoro::Task<ToolResultPayload> viewTool(ToolCall call);
    QCoro::Task<ToolResultPayload> saveTool(ToolCall call);
    QCoro::Task<ToolResultPayload> saveAllTool(ToolCall call);
    QCoro::Task<ToolResultPayload> diffTool(ToolCall call);
    ToolResultPayload editTool(const ToolCall& call, const QString& tool);
    QCoro::Task<ToolResultPayload> searchTool(ToolCall call, QString tool);
    QCoro::Task<ToolResultPayload> replaceTool(ToolCall call);
    QCoro::Task<ToolResultPayload> gitTool(ToolCall call, QString tool);
    // After git rewrote the work tree: open tabs without unsaved edits show
    // the files as they are now.
    QCoro::Task<void> reloadCleanTabs();
    // The tool's matching arguments and the workspace's excluded folders.
    IDESearchOptions searchOptions(const ToolCall& call) const;
    // The folder searches look in: the open project, else the home folder.
    std::optional<QString> searchRoot() const;
    ToolResultPayload paletteTool(const ToolCall& call, const QString& tool);
    ToolResultPayload diagnosticsTool(const ToolCall& call, const QString& tool);
    ToolResultPayload codeIndexTool(const ToolCall& call, const QString& tool);
    // Writes one tab's text and records it; the outcome says whether the
    // write was real, simulated (shadow mode) or failed.
    QCoro::Task<SaveOutcome> saveTab(QString path, QString toolName);
    bool shadowMode() const;
    void setAgentState(VMAgentStatus status, const QString& task, const std::optional<QString>& path);
    void recordSnapshot(const QString& path, const QString& operation, const QString& toolName,
                        const std::optional<QString>& before, const std::optional<QString>& after);
    void setSaveError(const QString& text);
    void saveFromWindow(const QString& path, bool thenClose);
    void appendTreeLines(QStringList& lines, const QList<VMFileNode>& nodes, int depth) const;

    VMAppDescriptor m_descriptor;
    QPointer<VMState> m_vmState;
    QPointer<LinuxBridge> m_bridge;
    IDEEditorState* m_editor;  // child
    std::shared_ptr<IDEWorkspace> m_workspace;
    IDEDiagnosticsEngine m_diagnostics;
    IDECommandPalette m_commandPalette;
    QPointer<EditSnapshotCapture> m_snapshotCapture;
    std::shared_ptr<CodebaseIndexer> m_codebaseIndexer;
    IDESidebarMode m_sidebarMode = IDESidebarMode::explorer;
    IDEPanelMode m_panelMode = IDEPanelMode::problems;
    QStringList m_panelOutput;
    IDESearchEngine m_search;
    // Shared with a git call in flight, which may outlive the app.
    std::shared_ptr<IDEGitIntegration> m_git;
    QString m_saveError;
};
