#pragma once

#include "assistant/VMAgentState.h"
#include "assistant/VMDesktopState.h"
#include "storage/ConversationKeyedStore.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/desktop/VMFileNode.h"
#include "vm/desktop/VMSession.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QStringList>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <utility>

class AssistantToolRouter;
class LinuxBridge;
class VMAppStore;
class VMFileSystem;
class VMSessionStore;
Q_MOC_INCLUDE("vm/bridge/LinuxBridge.h")

// One tool call simulated while shadow mode was on. Memory only.
struct ShadowToolCallRecord {
    QUuid id;
    ToolCall call;
    QString description;  // the call's display label
    QDateTime timestamp;

    bool operator==(const ShadowToolCallRecord&) const = default;
};

// What one shadow run captured, filed when shadow mode is turned off: the
// prompts sent during it, oldest first, and the calls simulated. Memory only.
struct ShadowRunRecord {
    QUuid id;
    QDateTime startedAt;
    QDateTime endedAt;
    QStringList userPrompts;
    QList<ShadowToolCallRecord> recordedCalls;
    std::optional<QUuid> conversationID;  // of the first prompt captured

    bool operator==(const ShadowRunRecord&) const = default;
};

// The observable state of the workspace desktop: the session (windows,
// clipboard, the agent's status, dock settings, activity log,
// notifications), the apps that can be opened, the workspace's file tree,
// the terminal's full-screen flag and the shadow-mode capture. With a
// session store it saves the session on a timer. The coordinator holds it
// in a shared pointer so that the turn engine and the tool router can hold
// it weakly. Main thread only.
class VMState : public QObject, public VMDesktopState, public ConversationKeyedStore {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the app")
    Q_PROPERTY(bool shadowMode READ shadowMode WRITE setShadowMode NOTIFY shadowModeChanged)
    Q_PROPERTY(LinuxBridge* linuxBridge READ linuxBridge NOTIFY linuxBridgeChanged)
    // The entries under the file tree's root, as VMFileNode::toVariantList
    // gives them; empty before the first tree.
    Q_PROPERTY(QVariantList fileTreeNodes READ fileTreeNodes NOTIFY fileTreeChanged)
    // The agent's status ("idle", "thinking", …) and its current task.
    Q_PROPERTY(QString agentStatus READ agentStatusText NOTIFY agentStateChanged)
    Q_PROPERTY(QString agentTask READ agentTask NOTIFY agentStateChanged)
    Q_PROPERTY(bool isTerminalFullscreen READ isTerminalFullscreen NOTIFY isTerminalFullscreenChanged)
    // Ids of the apps the dock offers: installed ones, by name.
    Q_PROPERTY(QStringList dockAppIDs READ dockAppIDs NOTIFY installedAppsChanged)

public:
    static constexpr qsizetype kActivityLogLimit = 500;
    static constexpr qsizetype kNotificationLimit = 50;
    // Open windows at once: a new one past it closes the one farthest back
    // (tools open a window per file they open, and the guest may ask for many).
    static constexpr qsizetype kOpenWindowLimit = 40;
    static constexpr int kAutoSaveIntervalMs = 30000;
    // The smallest window the desktop draws.
    static constexpr double kMinimumWindowWidth = 300;
    static constexpr double kMinimumWindowHeight = 200;

    explicit VMState(QObject* parent = nullptr);
    ~VMState() override;

    const VMSession& session() const { return m_session; }

    // Where the session is saved; from then on every `intervalMs` (the
    // first save one interval after this call). Empty: no saving.
    void setSessionStore(std::shared_ptr<VMSessionStore> store, int intervalMs = kAutoSaveIntervalMs);
    // Hands a copy of the session to the store; false when it failed. A
    // session the store's file already holds is not written again.
    bool saveSession();

    // The apps openWindow can open: the app store's (installed or not) when
    // one is attached, else the built-in catalogue.
    void setAppStore(VMAppStore* store);
    const QList<VMAppDescriptor>& installedApps() const { return m_installedApps; }
    // The installed apps, sorted by name.
    QList<VMAppDescriptor> dockApps() const;
    QStringList dockAppIDs() const;

    // Windows. The operations on a window id that no window has do nothing.
    // openWindow answers the new window's id; none for an unknown app.
    // `filePath` is the file the window shows (the preview app's), kept
    // with the window while it is open.
    std::optional<QUuid> openWindow(const QString& appID, const std::optional<QString>& title = std::nullopt,
                                    const std::optional<QString>& filePath = std::nullopt);
    Q_INVOKABLE void closeWindow(const QUuid& windowID);
    Q_INVOKABLE void focusWindow(const QUuid& windowID);
    Q_INVOKABLE void minimizeWindow(const QUuid& windowID);
    Q_INVOKABLE void maximizeWindow(const QUuid& windowID);
    // The frame is kept finite, at least kMinimumWindowWidth by
    // kMinimumWindowHeight, and inside the desktop when its size is known:
    // a coordinate that is not a finite number keeps the window's current one.
    void updateWindowFrame(const QUuid& windowID, const VMWindowFrame& frame);
    const VMWindow* window(const QUuid& windowID) const;
    QString windowFilePath(const QUuid& windowID) const { return m_windowFiles.value(windowID); }
    const QHash<QUuid, QString>& windowFilePaths() const { return m_windowFiles; }
    // The size of the desktop surface, as its view measures it.
    void setDesktopSize(const QSizeF& size) { m_desktopSize = size; }
    static VMWindowFrame clampedFrame(const VMWindowFrame& frame, const VMWindowFrame& current, const QSizeF& desktop);

    // True while the workspace runs in shadow (dry-run) mode: mutating
    // operations are answered or logged instead of run.
    bool shadowMode() const override { return m_shadowMode; }
    void setShadowMode(bool shadowMode);
    // Turning shadow mode on while it is on keeps what was captured.
    void enableShadowMode();
    void disableShadowMode();
    // Calls captured since shadow mode was turned on, oldest first.
    const QList<ShadowToolCallRecord>& pendingShadowCalls() const { return m_pendingShadowCalls; }
    const QStringList& pendingShadowPrompts() const { return m_pendingShadowPrompts; }
    void recordShadowCall(const ToolCall& call, const QString& description) override;
    // A prompt sent while shadow mode is on, so the run can be done for real.
    void recordShadowPrompt(const QString& prompt, const std::optional<QUuid>& conversationID);
    // The shadow run filed when shadow mode was last turned off with
    // something captured; until cleared.
    const std::optional<ShadowRunRecord>& lastShadowRun() const { return m_lastShadowRun; }
    void clearLastShadowRun();

    // The workspace's bridge, set by the workspace bootstrap. Not owned: the
    // coordinator owns the bridge and outlives this reference.
    LinuxBridge* linuxBridge() const;
    void setLinuxBridge(LinuxBridge* bridge);
    // The host-side store listed while the guest is not ready.
    void setFileSystem(std::shared_ptr<VMFileSystem> fileSystem) { m_fileSystem = std::move(fileSystem); }
    const std::shared_ptr<VMFileSystem>& fileSystem() const { return m_fileSystem; }

    const std::optional<VMFileNode>& fileTree() const { return m_fileTree; }
    QVariantList fileTreeNodes() const;
    // From the guest's home folder (depth 2) when the bridge is ready, else
    // from the host-side store (depth 4, root "/").
    QCoro::Task<void> refreshFileTree();
    Q_INVOKABLE void scheduleFileTreeRefresh();
    // Lists a folder of the tree whose entries the refresh did not reach
    // (it lists two levels of the guest) and puts them under it, from the
    // same source as the tree. A folder no longer in the tree, or that
    // cannot be listed, stays as it was. The windows call it when such a
    // folder is opened.
    QCoro::Task<void> loadFolder(QString path);
    Q_INVOKABLE void scheduleFolderLoad(const QString& path);
    // The one notice of every road that changes workspace files (the
    // agent's tools, a History revert, the person's windows): the tree,
    // the code index that follows it and the open editors learn of it.
    // Notices that come together make one refresh and one signal, with
    // the paths of all (none when any of them could not name its files).
    void noteWorkspaceFilesChanged(const QStringList& paths = {});
    // Takes the notices of the router's calls that may change files.
    void followFileChangesOf(AssistantToolRouter* router);

    // The conversation whose turn runs now; absent between turns.
    const std::optional<QUuid>& currentConversationID() const { return m_currentConversationID; }
    void setCurrentConversationID(const std::optional<QUuid>& conversationID) override;

    const VMAgentState& agentState() const { return m_session.agentState; }
    QString agentStatusText() const { return toString(m_session.agentState.status); }
    QString agentTask() const { return m_session.agentState.currentTask; }
    void setAgentState(const VMAgentState& state) override;

    const VMClipboard& clipboard() const { return m_session.clipboard; }
    void setClipboard(const QString& text, const QString& source);

    // Oldest first; only the newest kActivityLogLimit entries are kept.
    const QList<VMActivityEntry>& activityLog() const { return m_session.activityLog; }
    // Each line names the conversation whose turn runs now.
    void logActivity(VMActivityKind kind, const std::optional<QString>& appID, const QString& title,
                     const QString& detail) override;
    // A deleted conversation's activity lines leave the log, the saved
    // session and the older sessions kept beside it.
    QString keyedStoreName() const override { return QStringLiteral("The workspace's saved sessions"); }
    QCoro::Task<bool> forgetConversation(QUuid conversationID) override;
    // Newest first; only the newest kNotificationLimit are kept.
    const QList<VMNotification>& notifications() const { return m_session.notifications; }
    void postNotification(const QString& appID, const QString& title, const QString& body);

    // True exactly while the full-screen terminal covers the main window;
    // only the two calls below change it. Each logs an activity entry.
    bool isTerminalFullscreen() const { return m_isTerminalFullscreen; }
    Q_INVOKABLE void enterTerminalFullscreen();
    Q_INVOKABLE void exitTerminalFullscreen();

signals:
    void shadowModeChanged();
    void isTerminalFullscreenChanged();
    void lastShadowRunChanged();
    void linuxBridgeChanged();
    void currentConversationIDChanged();
    void agentStateChanged();
    void activityLogChanged();
    void windowsChanged();
    void notificationsChanged();
    void clipboardChanged();
    void fileTreeChanged();
    // Coalesced from noteWorkspaceFilesChanged; empty: any file may have
    // changed.
    void workspaceFilesChanged(const QStringList& paths);
    void installedAppsChanged();

private:
    VMWindow* findWindow(const QUuid& windowID);
    void deactivateAllWindows();
    qint64 topZIndex() const;
    void followAppStore();

    VMSession m_session = VMSession::makeNew();
    QList<VMAppDescriptor> m_installedApps;
    std::optional<VMFileNode> m_fileTree;
    // Whether m_fileTree came from the guest, else from the host store.
    bool m_fileTreeFromGuest = false;
    quint64 m_fileTreeGeneration = 0;
    QSet<QString> m_foldersLoading;
    QTimer m_filesChangedTimer;
    QStringList m_changedPaths;
    bool m_anyFileChanged = false;
    QHash<QUuid, QString> m_windowFiles;
    QSizeF m_desktopSize;
    bool m_shadowMode = false;
    bool m_isTerminalFullscreen = false;
    std::optional<QList<std::pair<QUuid, VMWindowState>>> m_preFullscreenWindowStates;
    QList<ShadowToolCallRecord> m_pendingShadowCalls;
    QStringList m_pendingShadowPrompts;
    std::optional<QDateTime> m_shadowRunStartedAt;
    std::optional<QUuid> m_shadowRunConversationID;
    std::optional<ShadowRunRecord> m_lastShadowRun;
    QPointer<LinuxBridge> m_linuxBridge;
    std::shared_ptr<VMFileSystem> m_fileSystem;
    std::shared_ptr<VMSessionStore> m_sessionStore;
    // What the store last wrote: an unchanged session is not written again.
    std::optional<VMSession> m_savedSession;
    QPointer<VMAppStore> m_appStore;
    QTimer m_autoSaveTimer;
    std::optional<QUuid> m_currentConversationID;
};
