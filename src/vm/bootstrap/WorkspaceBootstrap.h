#pragma once

#include "conversation/Conversation.h"
#include "vm/guest/LinuxVMOptions.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AssistantToolRouter;
class ChatAutoSaver;
class EditSnapshotCapture;
class EditSnapshotStore;
class VMHistoryApp;
class VMIDEApp;
class VMImageApp;
class VMNotesApp;
class VMPackageManagerApp;
class VMDatabaseApp;
class LinuxBootManager;
class LinuxBridge;
class LinuxVM;
class PrivacyRegistry;
class TovimbleSettingsStore;
class VMAppToolProvider;
class VMAppToolProviderAdapter;
class VMBrowserApp;
class WebSearchTool;
class QNetworkAccessManager;
class VMLinuxApp;
class VMFilesApp;
class VMState;
class VMTerminalApp;
class WorkspaceOrganizer;
class WorkspaceTool;
class WorkspaceFolderManager;

// The workspace's apps wrapped as agent tool providers, by app id.
struct VMAppAdapterRegistry {
    QHash<QString, std::shared_ptr<VMAppToolProviderAdapter>> adapters;
};

class BranchTrackerService;

// What the workspace bootstrap builds. The bridge owns the VM and the boot
// manager; the two pointers are for the objects that work with them.

struct WorkspaceBundle {
    WorkspaceBundle();
    ~WorkspaceBundle();
    WorkspaceBundle(WorkspaceBundle&&) noexcept;
    WorkspaceBundle& operator=(WorkspaceBundle&&) noexcept;

    std::unique_ptr<LinuxBridge> linuxBridge;
    LinuxVM* linuxVM = nullptr;
    LinuxBootManager* bootManager = nullptr;
    // Files the app produces, placed into the workspace's kind folders.
    std::shared_ptr<WorkspaceOrganizer> workspaceOrganizer;
    // workspace_organize and workspace_info, on the router.
    std::shared_ptr<WorkspaceTool> workspaceTool;
    // The person's own folders copied into /mnt/workspace.
    std::unique_ptr<WorkspaceFolderManager> folderManager;
    // Where the agent's changes to those folders go instead: per-conversation
    // branch copies, set on the bridge.
    std::unique_ptr<BranchTrackerService> branchTracker;
    std::shared_ptr<VMTerminalApp> terminalApp;  // the router holds it too
    // The Linux app; its linux_* tools on the router.
    std::shared_ptr<VMLinuxApp> linuxApp;
    // The Files app; its files_* tools on the router.
    std::shared_ptr<VMFilesApp> filesApp;
    // Only with a chat view model.
    std::unique_ptr<ChatAutoSaver> chatAutoSaver;
    // Only with the edit history's store: the capture the apps record
    // their edits through, and the history app that lists and reverts them.
    std::unique_ptr<EditSnapshotCapture> editSnapshotCapture;
    std::shared_ptr<VMHistoryApp> historyApp;
    // The Packages app; its tools on the router. The coordinator hands it
    // the command-line tool registry once that exists.
    std::shared_ptr<VMPackageManagerApp> packageManagerApp;
    // The database app; its db_* tools on the router, its edits in the
    // history (which restores them through it).
    std::shared_ptr<VMDatabaseApp> databaseApp;
    // The document editor the file opener hands text files to; its notes_*
    // tools on the router, its edits in the history.
    std::shared_ptr<VMNotesApp> notesApp;
    // The code editor; its ide_* and code_* tools on the router, its edits
    // in the history.
    std::shared_ptr<VMIDEApp> codeApp;
    // The Preview app: image generation, the gallery and screenshots; its
    // image_* tools on the router. The coordinator gives it the gateway,
    // the meter and the desktop's capture.
    std::shared_ptr<VMImageApp> imageApp;
    // The browser, its tools on the router; only with a network manager.
    std::shared_ptr<VMBrowserApp> browserApp;
    VMAppAdapterRegistry adapterRegistry;
};

// Builds the workspace once per app start: the guest, its boot images and
// the bridge, linked with the VM state; the organizer; the Terminal and
// Linux apps, the Terminal's tools on the router; the transcript saver
// that follows the chat; and a wait that makes the workspace's folders once
// the guest is up. Boots nothing.
namespace WorkspaceBootstrap {

struct Collaborators {
    TovimbleSettingsStore* settingsStore = nullptr;
    // The chat window, which the transcript saver follows (its signal
    // activeConversationChanged()), and what the workspace needs of it: its
    // open conversation, and a place for the organizer. May be absent.
    QObject* chat = nullptr;
    std::function<std::optional<Conversation>()> openConversation;
    // Whether the conversation store keeps a conversation (any thread).
    std::function<bool(const QUuid&)> isStoredConversation;
    // The conversation as the store keeps it; none once it is gone.
    std::function<std::optional<Conversation>(const QUuid&)> readStoredConversation;
    std::function<void(std::shared_ptr<WorkspaceOrganizer>)> useWorkspaceOrganizer;
    // Hands the chat the edit history's capture, which follows its open
    // conversation.
    std::function<void(EditSnapshotCapture*)> useEditSnapshotCapture;
    AssistantToolRouter* toolRouter = nullptr;  // may be absent
    PrivacyRegistry* privacyRegistry = nullptr; // needed for the transcript saver and the edit history
    std::shared_ptr<EditSnapshotStore> editSnapshotStore;  // may be absent
    // Database files the app keeps open itself; the database app never
    // opens them.
    QStringList ownDatabases;
    // What the browser sends its requests through; no browser without it.
    QNetworkAccessManager* network = nullptr;
    // The shared web search the browser asks first; may be absent.
    std::shared_ptr<WebSearchTool> webSearch;
};

// The size of the app's shared folder (v2/LinuxTransfer) in MiB.
inline constexpr qint64 sharedFolderLimitMiB = 2048;

WorkspaceBundle makeBundle(VMState& vmState, const Collaborators& collaborators = {},
                           const LinuxVMOptions& options = {});
std::shared_ptr<VMAppToolProviderAdapter> registerAdapter(std::shared_ptr<VMAppToolProvider> provider,
                                                          VMAppAdapterRegistry& registry);
// Polls the bridge's readiness every half second, at most 60 times; then
// makes the workspace's folders, whether the guest came up or not, and,
// when it did and the organize setting is on, sweeps /root into them.
QCoro::Task<void> prepareWorkspace(LinuxBridge* bridge, std::shared_ptr<WorkspaceOrganizer> organizer,
                                   int pollIntervalMs = 500);

// The same wait, then copies every shared folder into the guest; nothing
// when the guest never came up.
QCoro::Task<void> mountFolders(LinuxBridge* bridge, WorkspaceFolderManager* folderManager, int pollIntervalMs = 500);

}  // namespace WorkspaceBootstrap
