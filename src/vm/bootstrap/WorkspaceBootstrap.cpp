/*
 * Assembles the workspace around one Linux guest: the VM, its boot manager and the bridge come
 * first, then the apps and services that work through them. Objects are built in order of need,
 * because later ones receive pointers to earlier ones, and the bundle that collects them is
 * returned to the caller. Apps are offered to the assistant's router if there is one, and
 * registerAdapter wraps providers for the bundle's own registry. Browser, transcript saving and
 * edit history depend on what the collaborators supply. Two detached coroutines, prepareWorkspace
 * and mountFolders, wait for the guest and finish the work after makeBundle has returned.
 */
#include "vm/bootstrap/WorkspaceBootstrap.h"

#include "assistant/AssistantToolRouter.h"
#include "branching/BranchTrackerService.h"
#include "workspace/ChatAutoSaver.h"
#include "core/AppSupportDirectory.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "tools/VMAppToolProviderAdapter.h"
#include "vm/apps/ide/VMIDEApp.h"
#include "vm/apps/VMHistoryApp.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/apps/VMPackageManagerApp.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/apps/files/VMFilesApp.h"
#include "vm/apps/browser/VMBrowserApp.h"
#include "vm/bridge/GuestPath.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMLinuxApp.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/terminal/VMTerminalApp.h"
#include "workspace/EditSnapshotCapture.h"
#include "workspace/WorkspaceFolderManager.h"
#include "workspace/WorkspaceOrganizer.h"
#include "workspace/WorkspaceTool.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

// A unique_ptr can destroy only a complete type. Defaulting these members here, below the
// includes, lets a header manage with forward declarations.
WorkspaceBundle::WorkspaceBundle() = default;
WorkspaceBundle::~WorkspaceBundle() = default;
WorkspaceBundle::WorkspaceBundle(WorkspaceBundle&&) noexcept = default;
WorkspaceBundle& WorkspaceBundle::operator=(WorkspaceBundle&&) noexcept = default;

namespace WorkspaceBootstrap {

// Wires everything in one pass without waiting for the guest. The raw pointers handed around come
// from smart pointers in the bundle and stay valid when the bundle is moved, since moving it does
// not move the objects. They end with those objects, so whatever keeps one must not outlive the
// bundle's hold on them.
WorkspaceBundle makeBundle(VMState& vmState, const Collaborators& collaborators, const LinuxVMOptions& options)
{
    // The host side of the guest's /mnt/shared.
    const QString transferFolder = appSupportDirectory(QStringLiteral("v2/LinuxTransfer"));
    // The guest may not fill the person's disk through it.
    LinuxVMOptions vmOptions = options;
    // Zero or a negative number counts as no limit given and is replaced by this namespace's
    // default. A limit of 512 from the caller is kept.
    if (vmOptions.sharedFolderLimitMiB <= 0)
        vmOptions.sharedFolderLimitMiB = sharedFolderLimitMiB;
    auto* linuxVM = new LinuxVM(transferFolder, vmOptions);
    // Reads the caller's options and not the copy. The copy differs in nothing but the shared
    // folder limit, so both objects see the same directories.
    auto* bootManager = new LinuxBootManager(options.vmDirectory, options.resourceDirectory);
    WorkspaceBundle bundle;
    bundle.linuxBridge = std::make_unique<LinuxBridge>(linuxVM, transferFolder, bootManager);
    bundle.linuxVM = linuxVM;
    bundle.bootManager = bootManager;
    LinuxBridge* bridge = bundle.linuxBridge.get();
    // The bridge and the desktop state are linked both ways before any app is built, since the
    // apps below are constructed with one or both of them.
    bridge->setVMState(&vmState);
    vmState.setLinuxBridge(bridge);

    // Shared ownership, because the workspace tool, several apps, the transcript saver and the
    // detached start-up task hold the organizer too.
    bundle.workspaceOrganizer = std::make_shared<WorkspaceOrganizer>(bridge, collaborators.settingsStore);
    if (collaborators.chat && collaborators.useWorkspaceOrganizer)
        collaborators.useWorkspaceOrganizer(bundle.workspaceOrganizer);

    vmState.followFileChangesOf(collaborators.toolRouter);
    bundle.terminalApp = std::make_shared<VMTerminalApp>(&vmState, bridge);
    bundle.linuxApp = std::make_shared<VMLinuxApp>(&vmState, linuxVM, bootManager);
    bundle.linuxApp->setTerminalApp(bundle.terminalApp.get());
    bundle.linuxApp->setBridge(bridge);
    // The router is optional. Without it the apps are still built and entered in the adapter
    // registry, so the test guards the registration alone.
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.terminalApp);
    registerAdapter(bundle.terminalApp, bundle.adapterRegistry);
    bundle.workspaceTool = std::make_shared<WorkspaceTool>(bundle.workspaceOrganizer);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.workspaceTool);
    registerAdapter(bundle.workspaceTool, bundle.adapterRegistry);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.linuxApp);
    registerAdapter(bundle.linuxApp, bundle.adapterRegistry);
    bundle.filesApp = std::make_shared<VMFilesApp>(&vmState, bridge);
    bundle.filesApp->setWorkspaceOrganizer(bundle.workspaceOrganizer);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.filesApp);
    registerAdapter(bundle.filesApp, bundle.adapterRegistry);

    bundle.packageManagerApp = std::make_shared<VMPackageManagerApp>(&vmState, bridge);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.packageManagerApp);
    bundle.databaseApp = std::make_shared<VMDatabaseApp>(&vmState, bridge);
    bundle.databaseApp->setOwnDatabases(collaborators.ownDatabases);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.databaseApp);
    registerAdapter(bundle.databaseApp, bundle.adapterRegistry);
    bundle.notesApp = std::make_shared<VMNotesApp>(&vmState, bridge);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.notesApp);
    registerAdapter(bundle.notesApp, bundle.adapterRegistry);
    bundle.codeApp = std::make_shared<VMIDEApp>(&vmState, bridge);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.codeApp);
    registerAdapter(bundle.codeApp, bundle.adapterRegistry);
    bundle.imageApp = std::make_shared<VMImageApp>(&vmState);
    bundle.imageApp->setSettingsStore(collaborators.settingsStore);
    bundle.imageApp->setWorkspaceOrganizer(bundle.workspaceOrganizer);
    if (AssistantToolRouter* router = collaborators.toolRouter)
        router->register_(bundle.imageApp);
    registerAdapter(bundle.imageApp, bundle.adapterRegistry);
    // The browser needs the network collaborator. Without one bundle.browserApp stays null, and
    // users of the bundle have to allow for that.
    if (collaborators.network) {
        bundle.browserApp = std::make_shared<VMBrowserApp>(&vmState, collaborators.network);
        bundle.browserApp->setWebSearch(collaborators.webSearch);
        if (AssistantToolRouter* router = collaborators.toolRouter)
            router->register_(bundle.browserApp);
        registerAdapter(bundle.browserApp, bundle.adapterRegistry);
    }

    bundle.branchTracker = std::make_unique<BranchTrackerService>(appSupportDirectory(QStringLiteral("v2"))
                                                                  + QStringLiteral("/WorkspaceBranches.json"));
    bridge->setBranchTracker(bundle.branchTracker.get());
    bundle.folderManager = std::make_unique<WorkspaceFolderManager>(bridge, collaborators.settingsStore);
    // Detached, so nothing here waits for the mounts. The task may still be polling when the
    // bundle is destroyed, which is why mountFolders turns both raw pointers into QPointers.
    runDetached(mountFolders(bridge, bundle.folderManager.get()), lcVm, QStringLiteral("WorkspaceBootstrap: shared folders"));

    // Transcripts follow the conversation open in the chat window.
    if (collaborators.chat && collaborators.openConversation && collaborators.privacyRegistry) {
        bundle.chatAutoSaver = std::make_unique<ChatAutoSaver>(
            bundle.workspaceOrganizer, collaborators.settingsStore, *collaborators.privacyRegistry,
            appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/ChatTranscripts.json"));
        // The check and the reader are set before start(), so that the saver has both from the
        // moment it begins to follow the chat.
        bundle.chatAutoSaver->setStoredCheck(collaborators.isStoredConversation);
        bundle.chatAutoSaver->setStoredReader(collaborators.readStoredConversation);
        bundle.chatAutoSaver->start(collaborators.chat, collaborators.openConversation);
        // The record and the guest agree from the guest's first answer on.
        QPointer<ChatAutoSaver> saver = bundle.chatAutoSaver.get();
        // The saver is the connection's context object, so the connection ends with it. The signal
        // reports a change in either direction, hence the test that the bridge is ready and the VM
        // is running. With no unconfirmed paths nothing is started, and paths left over from one
        // attempt are taken up at a later signal.
        QObject::connect(bridge, &LinuxBridge::isReadyChanged, saver, [saver, bridge = QPointer<LinuxBridge>(bridge)] {
            if (saver && bridge && bridge->isReady() && bridge->linuxVM() && bridge->linuxVM()->isRunning()
                && !saver->unconfirmedPaths().isEmpty())
                runDetached(saver->reconcileWithGuest(), lcStorage, QStringLiteral("ChatAutoSaver: checking its record"));
        });
    }

    // The edit history: the apps' one door for recording edits, following
    // the chat's open conversation, and the history app over the store.
    if (collaborators.editSnapshotStore && collaborators.privacyRegistry) {
        // Built after the apps, which therefore receive it through setters. If the store or the
        // privacy registry is missing, none of this block runs: the apps get no capture and
        // bundle.historyApp stays null.
        bundle.editSnapshotCapture = std::make_unique<EditSnapshotCapture>(collaborators.editSnapshotStore, bridge,
                                                                           *collaborators.privacyRegistry);
        // The callback gets a bare pointer while the bundle keeps the object, so the receiver must
        // let go of it before the bundle does.
        if (collaborators.useEditSnapshotCapture)
            collaborators.useEditSnapshotCapture(bundle.editSnapshotCapture.get());
        bundle.historyApp = std::make_shared<VMHistoryApp>(collaborators.editSnapshotStore,
                                                           bundle.editSnapshotCapture.get(), bridge, &vmState);
        bundle.databaseApp->setSnapshotCapture(bundle.editSnapshotCapture.get());
        bundle.linuxApp->setSnapshotCapture(bundle.editSnapshotCapture.get());
        bundle.filesApp->setSnapshotCapture(bundle.editSnapshotCapture.get());
        bundle.codeApp->setSnapshotCapture(bundle.editSnapshotCapture.get());
        bundle.notesApp->setSnapshotCapture(bundle.editSnapshotCapture.get());
        // The history app can hand database edits back to the app that knows how to undo them, so
        // the database app has to exist by now.
        bundle.historyApp->addRestorer(bundle.databaseApp);
        if (AssistantToolRouter* router = collaborators.toolRouter)
            router->register_(bundle.historyApp);
        registerAdapter(bundle.historyApp, bundle.adapterRegistry);
    }

    // The organizer is passed as a shared pointer and so outlives the bundle if the task is still
    // waiting. This task and the mounting of folders poll on their own, and neither may count on
    // the other having finished.
    runDetached(prepareWorkspace(bridge, bundle.workspaceOrganizer), lcVm,
                QStringLiteral("WorkspaceBootstrap: workspace folders"));
    return bundle;
}

std::shared_ptr<VMAppToolProviderAdapter> registerAdapter(std::shared_ptr<VMAppToolProvider> provider,
                                                          VMAppAdapterRegistry& registry)
{
    // The provider is moved into the adapter and is empty afterwards, so the app id below must be
    // read from the adapter.
    auto adapter = std::make_shared<VMAppToolProviderAdapter>(std::move(provider));
    registry.adapters.insert(adapter->appID(), adapter);
    return adapter;
}

// Waits for the guest, creates the workspace folders and then, if allowed, sweeps the home folder.
// The bridge is watched through a QPointer because it can disappear during a wait, whereas the
// organizer is kept alive by the shared pointer.
QCoro::Task<void> prepareWorkspace(LinuxBridge* linuxBridge, std::shared_ptr<WorkspaceOrganizer> organizer,
                                   int pollIntervalMs)
{
    QPointer<LinuxBridge> bridge(linuxBridge);
    // Bounded polling: with an interval of 1000 ms it gives up after about a minute, with 250 ms
    // after 15 seconds. The bridge is tested before isReady() on every round, since it may have
    // been destroyed during the sleep.
    for (int check = 0; check < 60 && bridge && !bridge->isReady(); ++check)
        co_await QCoro::sleepFor(std::chrono::milliseconds(pollIntervalMs));
    if (!bridge)
        co_return;
    // Ready or not: against a guest that is not up it fails in the bridge.
    co_await organizer->ensureDirectories();
    // Loose files in the home folder are swept only with the person's
    // consent (the organize setting) and only into a guest that answers.
    if (!bridge || !bridge->isReady() || !organizer->autoOrganizeEnabled())
        co_return;
    // Reached only after the bridge was tested again, because ensureDirectories is another wait in
    // which it could have gone or lost the guest.
    const WorkspaceOrganizeSummary summary = co_await organizer->organize(QString::fromLatin1(GuestPath::kHomeDirectory));
    if (!summary.moves.isEmpty() || !summary.errors.isEmpty())
        qCInfo(lcVm).noquote() << "WorkspaceBootstrap: start-up sweep —" << summary.text();
}

// Waits the same way as prepareWorkspace, but does nothing at all if the guest is still not ready
// after the last check.
QCoro::Task<void> mountFolders(LinuxBridge* linuxBridge, WorkspaceFolderManager* folderManager, int pollIntervalMs)
{
    QPointer<LinuxBridge> bridge(linuxBridge);
    QPointer<WorkspaceFolderManager> manager(folderManager);
    // The manager is not needed while polling, so it is tested once, after the loop, together with
    // the bridge.
    for (int check = 0; check < 60 && bridge && !bridge->isReady(); ++check)
        co_await QCoro::sleepFor(std::chrono::milliseconds(pollIntervalMs));
    // Copies go only into a guest that answers; the next start tries again.
    if (!bridge || !manager || !bridge->isReady())
        co_return;
    co_await manager->mountAll();
}

}  // namespace WorkspaceBootstrap
