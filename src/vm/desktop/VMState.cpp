/*
 * Holds the live desktop session and changes it on behalf of the workspace: windows, clipboard,
 * activity, notifications, shadow runs and the file tree. Mutators edit the session in memory and
 * then emit a signal; saving is separate, done by a timer that compares the session with the last
 * saved copy. The file tree comes from the guest when its bridge is ready and from the host store
 * otherwise, through coroutines that check after each wait that this object and their request
 * still count. Bursts of file changes are gathered for a short while before they refresh the tree.
 */
#include "vm/desktop/VMState.h"

#include "assistant/AssistantToolRouter.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/WorkerTask.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMAppStore.h"
#include "vm/desktop/VMSessionStore.h"
#include "workspace/VMFileSystem.h"

#include <QFileInfo>
#include <QThreadPool>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

VMState::VMState(QObject* parent) : QObject(parent), m_installedApps(VMAppDescriptor::builtIn())
{
    m_autoSaveTimer.setTimerType(Qt::VeryCoarseTimer);
    // The timer is only wired here; it starts when setSessionStore supplies a store.
    connect(&m_autoSaveTimer, &QTimer::timeout, this, [this] { saveSession(); });
    m_filesChangedTimer.setSingleShot(true);
    m_filesChangedTimer.setInterval(100);
    connect(&m_filesChangedTimer, &QTimer::timeout, this, [this] {
        // An empty list means "anything may have changed", so one such report outweighs the paths
        // gathered beside it. The batch is cleared before the signal goes out, so a change noted
        // by a listener starts a new batch.
        const QStringList paths = m_anyFileChanged ? QStringList() : m_changedPaths;
        m_changedPaths.clear();
        m_anyFileChanged = false;
        scheduleFileTreeRefresh();
        emit workspaceFilesChanged(paths);
    });
}

// Nothing is saved on the way out: the timer's last save stands.
VMState::~VMState() = default;

void VMState::setSessionStore(std::shared_ptr<VMSessionStore> store, int intervalMs)
{
    m_sessionStore = std::move(store);
    // What was saved to the earlier store says nothing about this one, so the first save here must
    // write.
    m_savedSession.reset();
    m_autoSaveTimer.stop();
    if (m_sessionStore)
        m_autoSaveTimer.start(intervalMs);
}

bool VMState::saveSession()
{
    if (!m_sessionStore)
        return false;
    // The timer fires every 30 seconds whether or not anything changed.
    if (m_savedSession == m_session && QFileInfo::exists(m_sessionStore->filePath(m_session.id)))
        return true;
    QString error;
    if (m_sessionStore->save(m_session, &error)) {
        // The copy keeps the clipboard text although the file does not. Comparing against the
        // stripped form would find a difference on every tick while the clipboard holds text.
        m_savedSession = m_session;
        return true;
    }
    // The next tick tries again with the session as it then is.
    qCWarning(lcVm).noquote() << "VMState: session not saved —" << error;
    return false;
}

// The previous store is disconnected first, so its later changes cannot replace the new list. The
// list is then read at once rather than at the next appsChanged; a null store brings back the
// built-in apps.
void VMState::setAppStore(VMAppStore* store)
{
    if (m_appStore)
        disconnect(m_appStore, nullptr, this, nullptr);
    m_appStore = store;
    if (store)
        connect(store, &VMAppStore::appsChanged, this, &VMState::followAppStore);
    followAppStore();
}

void VMState::followAppStore()
{
    m_installedApps = m_appStore ? m_appStore->allApps() : VMAppDescriptor::builtIn();
    emit installedAppsChanged();
}

QList<VMAppDescriptor> VMState::dockApps() const
{
    QList<VMAppDescriptor> apps;
    std::copy_if(m_installedApps.cbegin(), m_installedApps.cend(), std::back_inserter(apps),
                 [](const VMAppDescriptor& app) { return app.isInstalled; });
    // Names compare by character code, so "Zed" comes before "alpha"; apps with equal names keep
    // their installed order.
    std::stable_sort(apps.begin(), apps.end(),
                     [](const VMAppDescriptor& a, const VMAppDescriptor& b) { return a.name < b.name; });
    return apps;
}

QStringList VMState::dockAppIDs() const
{
    QStringList ids;
    for (const VMAppDescriptor& app : dockApps())
        ids.append(app.id);
    return ids;
}

// The pointer leads into the session's list and is good only until a window is added or removed.
// Callers look a window up again, or copy what they need, across such a change.
VMWindow* VMState::findWindow(const QUuid& windowID)
{
    auto found = std::find_if(m_session.openWindows.begin(), m_session.openWindows.end(),
                              [&](const VMWindow& window) { return window.id == windowID; });
    return found == m_session.openWindows.end() ? nullptr : &*found;
}

const VMWindow* VMState::window(const QUuid& windowID) const
{
    return const_cast<VMState*>(this)->findWindow(windowID);
}

// Emits nothing: callers go on to set the new active window and then send a single windowsChanged.
void VMState::deactivateAllWindows()
{
    for (VMWindow& window : m_session.openWindows)
        window.isActive = false;
}

// Zero when no window is open, so the first one opened gets zIndex 1. Gaps left by closed windows
// are not reused: with windows at 1, 2 and 5 the next gets 6.
qint64 VMState::topZIndex() const
{
    qint64 top = 0;
    for (const VMWindow& window : m_session.openWindows)
        top = std::max(top, window.zIndex);
    return top;
}

// Returns the new window's id, or none when the app id is not among the installed apps, in which
// case nothing changes.
std::optional<QUuid> VMState::openWindow(const QString& appID, const std::optional<QString>& title,
                                         const std::optional<QString>& filePath)
{
    auto app = std::find_if(m_installedApps.cbegin(), m_installedApps.cend(),
                            [&](const VMAppDescriptor& descriptor) { return descriptor.id == appID; });
    if (app == m_installedApps.cend())
        return std::nullopt;
    VMWindow window;
    window.id = QUuid::createUuid();
    window.appID = appID;
    window.title = title.value_or(app->name);
    window.frame = app->defaultWindowSize;
    window.state = VMWindowState::normal;
    window.isActive = true;
    window.zIndex = topZIndex() + 1;
    window.openedAt = QDateTime::currentDateTimeUtc();
    // At the limit the rearmost window, the one with the lowest zIndex, is closed to make room. It
    // goes through closeWindow, so its file entry is dropped and its closing is logged before the
    // new window's opening.
    while (m_session.openWindows.size() >= kOpenWindowLimit) {
        const auto back = std::min_element(m_session.openWindows.cbegin(), m_session.openWindows.cend(),
                                           [](const VMWindow& a, const VMWindow& b) { return a.zIndex < b.zIndex; });
        const QUuid id = back->id;  // a copy: closing removes the element
        closeWindow(id);
    }
    deactivateAllWindows();
    m_session.openWindows.append(window);
    // Recorded before windowsChanged, so that a listener reacting to the new window already finds
    // its file.
    if (filePath)
        m_windowFiles.insert(window.id, *filePath);
    emit windowsChanged();
    logActivity(VMActivityKind::appOpened, appID, u"Opened "_s + app->name, QString());
    return window.id;
}

void VMState::closeWindow(const QUuid& windowID)
{
    const VMWindow* window = findWindow(windowID);
    if (!window)
        return;
    // Copied out because removeIf destroys the element that window points to, and the log line
    // below still needs them.
    const QString appID = window->appID;
    const QString title = window->title;
    m_session.openWindows.removeIf([&](const VMWindow& w) { return w.id == windowID; });
    m_windowFiles.remove(windowID);
    emit windowsChanged();
    logActivity(VMActivityKind::appClosed, appID, u"Closed "_s + title, QString());
}

// Raises the window above the current top and returns it to the normal state, whether it was
// minimized or maximized. Other windows keep their zIndex, so their order among themselves holds.
void VMState::focusWindow(const QUuid& windowID)
{
    const qint64 top = topZIndex();
    deactivateAllWindows();
    if (VMWindow* window = findWindow(windowID)) {
        window->isActive = true;
        window->zIndex = top + 1;
        window->state = VMWindowState::normal;
    }
    emit windowsChanged();
}

void VMState::minimizeWindow(const QUuid& windowID)
{
    VMWindow* window = findWindow(windowID);
    if (!window)
        return;
    // No other window is activated in its place, so the desktop may have no active window
    // afterwards.
    window->state = VMWindowState::minimized;
    window->isActive = false;
    emit windowsChanged();
}

// The maximised window takes the focus from the others: one active window.
void VMState::maximizeWindow(const QUuid& windowID)
{
    if (!findWindow(windowID))
        return;
    deactivateAllWindows();
    VMWindow* window = findWindow(windowID);
    window->state = VMWindowState::maximized;
    window->isActive = true;
    emit windowsChanged();
}

// Makes a requested frame usable: finite numbers first, then size, then position. Position comes
// last because its upper bound depends on the final size. On a desktop 1000 wide, a frame with a
// clamped width of 600 and x 700 ends at x 400.
VMWindowFrame VMState::clampedFrame(const VMWindowFrame& frame, const VMWindowFrame& current, const QSizeF& desktop)
{
    // A NaN or infinite value falls back to the window's current one, and to 0 if that is not
    // finite either. It has to come first, since NaN compares false with everything and would slip
    // through the min and max below.
    const auto finiteOr = [](double value, double fallback) {
        return std::isfinite(value) ? value : (std::isfinite(fallback) ? fallback : 0.0);
    };
    VMWindowFrame clamped{finiteOr(frame.x, current.x), finiteOr(frame.y, current.y),
                          finiteOr(frame.width, current.width), finiteOr(frame.height, current.height)};
    clamped.width = std::max(clamped.width, kMinimumWindowWidth);
    clamped.height = std::max(clamped.height, kMinimumWindowHeight);
    if (desktop.isValid() && desktop.width() > 0 && desktop.height() > 0) {
        // The minimum wins over a desktop smaller than it, so a window can be wider than the
        // desktop.
        clamped.width = std::min(clamped.width, std::max(desktop.width(), kMinimumWindowWidth));
        clamped.height = std::min(clamped.height, std::max(desktop.height(), kMinimumWindowHeight));
        // The inner max keeps the upper bound from going below 0, as std::clamp requires its
        // bounds in order. A window wider than the desktop therefore sits at x 0.
        clamped.x = std::clamp(clamped.x, 0.0, std::max(0.0, desktop.width() - clamped.width));
        clamped.y = std::clamp(clamped.y, 0.0, std::max(0.0, desktop.height() - clamped.height));
    } else {
        // Size unknown: keep the window's corner on the desktop's side of
        // the origin, within any screen there is.
        constexpr double kFarthest = 100000;
        clamped.x = std::clamp(clamped.x, 0.0, kFarthest);
        clamped.y = std::clamp(clamped.y, 0.0, kFarthest);
        clamped.width = std::min(clamped.width, kFarthest);
        clamped.height = std::min(clamped.height, kFarthest);
    }
    return clamped;
}

void VMState::updateWindowFrame(const QUuid& windowID, const VMWindowFrame& frame)
{
    VMWindow* window = findWindow(windowID);
    if (!window)
        return;
    const VMWindowFrame clamped = clampedFrame(frame, window->frame, m_desktopSize);
    // Compared after clamping: dragging further against an edge gives the same frame and sends no
    // signal.
    if (clamped == window->frame)
        return;
    window->frame = clamped;
    emit windowsChanged();
}

void VMState::setShadowMode(bool shadowMode)
{
    if (shadowMode)
        enableShadowMode();
    else
        disableShadowMode();
}

void VMState::enableShadowMode()
{
    // Already on: the run goes on with what it captured.
    if (m_shadowMode)
        return;
    // Each run starts with empty lists, so its record holds only what was captured between
    // enabling and disabling.
    m_pendingShadowCalls.clear();
    m_pendingShadowPrompts.clear();
    m_shadowRunStartedAt = QDateTime::currentDateTimeUtc();
    m_shadowRunConversationID.reset();
    m_shadowMode = true;
    emit shadowModeChanged();
    logActivity(VMActivityKind::appOpened, std::nullopt, u"Shadow mode enabled"_s,
                u"Tool calls will be simulated until shadow mode is disabled."_s);
}

void VMState::disableShadowMode()
{
    if (!m_shadowMode)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Decided before the pending lists are cleared, and used again for the signal. A run without
    // prompts or calls leaves the previous record in place.
    const bool captured = !m_pendingShadowCalls.isEmpty() || !m_pendingShadowPrompts.isEmpty();
    if (captured)
        m_lastShadowRun = ShadowRunRecord{QUuid::createUuid(), m_shadowRunStartedAt.value_or(now), now,
                                          m_pendingShadowPrompts, m_pendingShadowCalls, m_shadowRunConversationID};
    m_pendingShadowCalls.clear();
    m_pendingShadowPrompts.clear();
    m_shadowRunStartedAt.reset();
    m_shadowRunConversationID.reset();
    m_shadowMode = false;
    // Sent after the run's fields are reset and the record is stored, so listeners see the
    // finished run.
    emit shadowModeChanged();
    if (captured)
        emit lastShadowRunChanged();
    const QString detail = m_lastShadowRun
        ? u"Captured %1 simulated tool call(s)."_s.arg(m_lastShadowRun->recordedCalls.size())
        : QString();
    logActivity(VMActivityKind::appClosed, std::nullopt, u"Shadow mode disabled"_s, detail);
}

void VMState::recordShadowPrompt(const QString& prompt, const std::optional<QUuid>& conversationID)
{
    if (!m_shadowMode)
        return;
    m_pendingShadowPrompts.append(prompt);
    // The first prompt that carries a conversation id sets it for the run; prompts from other
    // conversations are still recorded but do not change it.
    if (!m_shadowRunConversationID)
        m_shadowRunConversationID = conversationID;
}

void VMState::clearLastShadowRun()
{
    if (!m_lastShadowRun)
        return;
    m_lastShadowRun.reset();
    emit lastShadowRunChanged();
}

void VMState::recordShadowCall(const ToolCall& call, const QString& description)
{
    if (!m_shadowMode)
        return;
    m_pendingShadowCalls.append({QUuid::createUuid(), call, description, QDateTime::currentDateTimeUtc()});
}

LinuxBridge* VMState::linuxBridge() const
{
    return m_linuxBridge;
}

void VMState::setLinuxBridge(LinuxBridge* bridge)
{
    if (m_linuxBridge == bridge)
        return;
    // Without this, the earlier bridge becoming ready would still set off a refresh here.
    if (m_linuxBridge)
        disconnect(m_linuxBridge, &LinuxBridge::isReadyChanged, this, nullptr);
    m_linuxBridge = bridge;
    // The tree listed before the guest came up is the host store's: list the
    // guest's own as soon as it answers.
    if (bridge)
        connect(bridge, &LinuxBridge::isReadyChanged, this, [this, bridge] {
            if (bridge->isReady())
                scheduleFileTreeRefresh();
        });
    // A bridge that is already ready may send no further isReadyChanged, so its tree is requested
    // now.
    if (bridge && bridge->isReady())
        scheduleFileTreeRefresh();
    emit linuxBridgeChanged();
}

// Replaces the whole tree, from the guest two levels deep or from the host store four levels deep.
// If the host listing fails, or there is no store, the tree becomes empty instead of keeping stale
// entries.
QCoro::Task<void> VMState::refreshFileTree()
{
    QPointer<VMState> self(this);
    // Refreshes overlap (tools, the guest coming up, the person's button):
    // only the newest one started may set the tree.
    const quint64 generation = ++m_fileTreeGeneration;
    if (QPointer<LinuxBridge> bridge = m_linuxBridge; bridge && bridge->isReady()) {
        co_await bridge->refreshFileTree(std::nullopt, 2);
        // This object or the bridge may be gone after the wait, so self is tested before any
        // member is touched. If refresh 5 started while 4 was waiting, 4 finds the counter at 5
        // and leaves the tree to it.
        if (!self || !bridge || generation != self->m_fileTreeGeneration)
            co_return;
        m_fileTree = bridge->fileTree();
        m_fileTreeFromGuest = true;
        emit fileTreeChanged();
        co_return;
    }
    std::optional<VMFileNode> tree;
    if (std::shared_ptr<VMFileSystem> store = m_fileSystem) {
        try {
            QList<VMFileNode> children;
            // The worker fills a local of this coroutine, which stays alive while the listing is
            // awaited; the store is held by its own shared pointer, even if m_fileSystem is
            // replaced meanwhile.
            auto listing = runOnWorker(QThreadPool::globalInstance(),
                                       [store, &children] { children = store->buildTree(store->root(), 4); });
            co_await listing;
            tree = VMFileNode{u"/"_s, QFileInfo(store->root()).fileName(), true, children, {}, {}, {}, {}};
        } catch (const std::exception& error) {
            qCWarning(lcVm).noquote() << "VMState: host file tree not listed —" << error.what();
        }
    }
    if (!self || generation != self->m_fileTreeGeneration)
        co_return;
    m_fileTree = tree;
    m_fileTreeFromGuest = false;
    emit fileTreeChanged();
}

namespace {

// Depth-first search by exact path. The pointer leads into the tree itself and is lost when the
// tree is replaced, so it must not be kept across a co_await.
VMFileNode* treeNode(VMFileNode& node, const QString& path)
{
    if (node.path == path)
        return &node;
    if (node.children) {
        for (VMFileNode& child : *node.children) {
            if (VMFileNode* found = treeNode(child, path))
                return found;
        }
    }
    return nullptr;
}

} // namespace

// Fills in the children of one folder already in the tree, from the same side the tree came from.
// The path is taken by value because the coroutine can outlive the caller's string. A folder
// already being listed is not asked for twice.
QCoro::Task<void> VMState::loadFolder(QString path)
{
    QPointer<VMState> self(this);
    if (!m_fileTree || m_foldersLoading.contains(path))
        co_return;
    const VMFileNode* folder = treeNode(*m_fileTree, path);
    if (!folder || !folder->isDirectory)
        co_return;
    // Source, bridge and store are fixed before the wait, so the listing and the later check refer
    // to the tree as it was when asked for.
    const bool fromGuest = m_fileTreeFromGuest;
    QPointer<LinuxBridge> bridge = m_linuxBridge;
    const std::shared_ptr<VMFileSystem> store = m_fileSystem;
    // A guest that has stopped is not booted for a listing.
    if (fromGuest ? !bridge || !bridge->isReady() : !store)
        co_return;
    m_foldersLoading.insert(path);
    // Stays unset when the listing throws, which tells a failure apart from a folder that is
    // really empty.
    std::optional<QList<VMFileNode>> children;
    try {
        if (fromGuest) {
            children = co_await bridge->listDirectory(path);
        } else {
            QList<VMFileNode> listed;
            auto listing = runOnWorker(QThreadPool::globalInstance(),
                                       [store, path, &listed] { listed = store->buildTree(store->resolve(path), 1); });
            co_await listing;
            children = listed;
        }
    } catch (const std::exception& error) {
        qCWarning(lcVm).noquote() << "VMState: folder" << path << "not listed —" << error.what();
    }
    if (!self)
        co_return;
    // Done before the exits below, on success and failure alike; a path left in the set could
    // never be loaded again.
    m_foldersLoading.remove(path);
    // The tree may have been built again meanwhile, maybe from elsewhere.
    if (!children || !m_fileTree || m_fileTreeFromGuest != fromGuest)
        co_return;
    // Looked up afresh: a refresh during the wait may have freed the earlier node, or the path may
    // now be a file or gone.
    VMFileNode* node = treeNode(*m_fileTree, path);
    if (!node || !node->isDirectory)
        co_return;
    node->children = *children;
    emit fileTreeChanged();
}

void VMState::scheduleFolderLoad(const QString& path)
{
    runDetached(loadFolder(path), lcVm, u"VMState: folder"_s);
}

void VMState::scheduleFileTreeRefresh()
{
    runDetached(refreshFileTree(), lcVm, u"VMState: file tree"_s);
}

// Gathers changes for the timer set up in the constructor. An empty list stands for a change of
// unknown extent.
void VMState::noteWorkspaceFilesChanged(const QStringList& paths)
{
    if (paths.isEmpty())
        m_anyFileChanged = true;
    for (const QString& path : paths) {
        if (!m_changedPaths.contains(path))
            m_changedPaths.append(path);
    }
    // A running timer is not restarted, so a steady stream of changes cannot put the signal off
    // for ever. Calls at 0, 40 and 90 ms give one signal at about 100 ms.
    if (!m_filesChangedTimer.isActive())
        m_filesChangedTimer.start();
}

void VMState::followFileChangesOf(AssistantToolRouter* router)
{
    // A unique connection makes repeated calls for one router harmless: each change is still noted
    // once. Qt supports this for member functions but not for lambdas.
    if (router)
        connect(router, &AssistantToolRouter::workspaceFilesChanged, this, &VMState::noteWorkspaceFilesChanged,
                Qt::UniqueConnection);
}

void VMState::setCurrentConversationID(const std::optional<QUuid>& conversationID)
{
    if (m_currentConversationID == conversationID)
        return;
    // From here on logActivity stamps new entries with this id, which is how forgetConversation
    // later finds them.
    m_currentConversationID = conversationID;
    emit currentConversationIDChanged();
}

void VMState::setAgentState(const VMAgentState& state)
{
    if (m_session.agentState == state)
        return;
    m_session.agentState = state;
    emit agentStateChanged();
}

void VMState::setClipboard(const QString& text, const QString& source)
{
    // Setting the same text again still renews the time and emits. The text lives in memory only;
    // the store clears it from what it writes.
    m_session.clipboard = VMClipboard{text, QDateTime::currentDateTimeUtc(), source};
    emit clipboardChanged();
}

void VMState::logActivity(VMActivityKind kind, const std::optional<QString>& appID, const QString& title,
                          const QString& detail)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<VMActivityEntry>& log = m_session.activityLog;
    log.append({QUuid::createUuid(), kind, appID, title, detail, now, m_currentConversationID});
    // Entries are appended, so the excess at the front is the oldest.
    if (log.size() > kActivityLogLimit)
        log.remove(0, log.size() - kActivityLogLimit);
    // The session's date moves with logged activity; window moves, clipboard changes and
    // notifications alone leave it as it was.
    m_session.updatedAt = now;
    emit activityLogChanged();
}

// Removes a conversation's activity from memory first and from the session files second. In the
// other order, saving the open session would write the entries back. True means that both the save
// and the rewriting succeeded, or that there is no store to clean.
QCoro::Task<bool> VMState::forgetConversation(QUuid conversationID)
{
    if (m_session.activityLog.removeIf([&](const VMActivityEntry& entry) { return entry.conversationID == conversationID; }) > 0)
        emit activityLogChanged();
    // The agent state is part of the session, so it is reset before the save below for the idle
    // state to reach the file.
    if (m_currentConversationID == conversationID)
        setAgentState(VMAgentState{VMAgentStatus::idle, QString(), std::nullopt, std::nullopt, 0, QDateTime::currentDateTimeUtc()});
    if (!m_sessionStore)
        co_return true;
    // The open session first, as it is now; then every file kept.
    const bool saved = saveSession();
    // Runs even when the save failed, so the files that can be rewritten still are.
    const bool rewritten = m_sessionStore->forgetConversation(conversationID);
    co_return saved && rewritten;
}

void VMState::postNotification(const QString& appID, const QString& title, const QString& body)
{
    QList<VMNotification>& notes = m_session.notifications;
    notes.prepend({QUuid::createUuid(), appID, title, body, QDateTime::currentDateTimeUtc(), false});
    // New notes go in at the front, so shrinking the list drops the oldest from its end.
    if (notes.size() > kNotificationLimit)
        notes.resize(kNotificationLimit);
    emit notificationsChanged();
}

// Remembers each window's state by id, not by position, since windows may be opened or closed
// before fullscreen ends.
void VMState::enterTerminalFullscreen()
{
    QList<std::pair<QUuid, VMWindowState>> states;
    for (const VMWindow& window : m_session.openWindows)
        states.append({window.id, window.state});
    m_preFullscreenWindowStates = states;
    if (!m_isTerminalFullscreen) {
        m_isTerminalFullscreen = true;
        emit isTerminalFullscreenChanged();
    }
    logActivity(VMActivityKind::appOpened, u"terminal"_s, u"Terminal entered fullscreen"_s, QString());
}

void VMState::exitTerminalFullscreen()
{
    if (m_isTerminalFullscreen) {
        m_isTerminalFullscreen = false;
        emit isTerminalFullscreenChanged();
    }
    if (m_preFullscreenWindowStates) {
        for (const auto& [id, state] : *m_preFullscreenWindowStates) {
            // Windows closed meanwhile are passed over, and ones opened meanwhile keep their
            // state.
            if (VMWindow* window = findWindow(id))
                window->state = state;
        }
        // A second exit then finds no snapshot and does not undo later window changes.
        m_preFullscreenWindowStates.reset();
        emit windowsChanged();
    }
    logActivity(VMActivityKind::appClosed, u"terminal"_s, u"Terminal exited fullscreen"_s, QString());
}

// Gives the root's children, not the root. The result is empty both without a tree and while the
// root has no listed children.
QVariantList VMState::fileTreeNodes() const
{
    if (!m_fileTree || !m_fileTree->children)
        return {};
    return VMFileNode::toVariantList(*m_fileTree->children);
}
