/*
 * Presents a VMState to the desktop's QML as a window model, dock entries and icons, and passes
 * the person's actions back to it. Actions don't touch the window model: they call VMState, whose
 * windowsChanged signal leads to syncWindows, and that brings DesktopWindowsModel's own copy of
 * the windows up to date. Window ids travel to QML as strings without braces and are parsed back
 * into UUIDs on the way in. Without a VMState the getters return empty or default values and the
 * actions do nothing.
 */
#include "vm/views/DesktopViewModel.h"
#include "core/FileNames.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/apps/ide/IDEEditorState.h"
#include "vm/apps/VMNotesApp.h"
#include "vm/desktop/VMAppCatalogue.h"
#include "vm/desktop/VMFileOpener.h"
#include "vm/desktop/VMState.h"

#include <QHash>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr char kUnknownAppColor[] = "#8E8E93";

// Fills the acceptsFileDrop role. The ids are the ones DesktopDropZoneViewModel has titles for, so
// the two should be extended together.
bool takesFileDrops(const QString& appID)
{
    return appID == u"files" || appID == u"notes" || appID == u"code";
}

// The opener is a by-value parameter and so is kept in the coroutine's frame, which holds it until
// open has finished, even after openFile has returned.
QCoro::Task<void> openWithOwnOpener(std::shared_ptr<VMFileOpener> opener, QString path)
{
    co_await opener->open(std::move(path));
}

} // namespace

int DesktopWindowsModel::rowCount(const QModelIndex& parent) const
{
    // A list model has no children, so any valid parent must report zero rows.
    return parent.isValid() ? 0 : int(m_windows.size());
}

QVariant DesktopWindowsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_windows.size())
        return {};
    const VMWindow& window = m_windows.at(index.row());
    switch (role) {
    case WindowIDRole:
        return window.id.toString(QUuid::WithoutBraces);
    case AppIDRole:
        return window.appID;
    case TitleRole:
        return window.title;
    case FrameXRole:
        return window.frame.x;
    case FrameYRole:
        return window.frame.y;
    case FrameWidthRole:
        return window.frame.width;
    case FrameHeightRole:
        return window.frame.height;
    case IsActiveRole:
        return window.isActive;
    // The window's state reaches QML as two flags; both are false for a window that is neither
    // minimised nor maximised.
    case IsMinimizedRole:
        return window.state == VMWindowState::minimized;
    case IsMaximizedRole:
        return window.state == VMWindowState::maximized;
    case ZIndexRole:
        return double(window.zIndex);
    // An app that isn't built in gets the generic "app" symbol here and the grey fallback colour
    // below.
    case SymbolRole: {
        const std::optional<VMAppDescriptor> app = VMAppDescriptor::builtIn(window.appID);
        return app ? app->systemImage : u"app"_s;
    }
    case ColorHexRole: {
        const std::optional<VMAppDescriptor> app = VMAppDescriptor::builtIn(window.appID);
        return app ? app->colorHex : QString::fromLatin1(kUnknownAppColor);
    }
    case AcceptsFileDropRole:
        return takesFileDrops(window.appID);
    // Empty for a window that has no file recorded.
    case FilePathRole:
        return m_filePaths.value(window.id);
    default:
        return {};
    }
}

QHash<int, QByteArray> DesktopWindowsModel::roleNames() const
{
    return {
        {WindowIDRole, "windowID"},
        {AppIDRole, "appID"},
        {TitleRole, "title"},
        {FrameXRole, "frameX"},
        {FrameYRole, "frameY"},
        {FrameWidthRole, "frameWidth"},
        {FrameHeightRole, "frameHeight"},
        {IsActiveRole, "isActive"},
        {IsMinimizedRole, "isMinimized"},
        {IsMaximizedRole, "isMaximized"},
        {ZIndexRole, "zIndex"},
        {SymbolRole, "symbol"},
        {ColorHexRole, "colorHex"},
        {AcceptsFileDropRole, "acceptsFileDrop"},
        {FilePathRole, "filePath"},
    };
}

// Turns the new list into row removals, changes and insertions instead of a model reset, so a view
// keeps the delegates of windows that stay. Rows keep the order in which windows first appeared,
// not the order of the list; stacking comes from the zIndex role. Rows A, B, C and a new list C,
// changed A, D: B is removed, A is signalled as changed, D is appended, and the rows end as A, C,
// D.
void DesktopWindowsModel::sync(const QList<VMWindow>& windows, const QHash<QUuid, QString>& filePaths)
{
    // Replaced before any row signal, so views that read a row in response already get the new
    // paths.
    m_filePaths = filePaths;
    QSet<QUuid> wanted;
    for (const VMWindow& window : windows)
        wanted.insert(window.id);
    // Runs from the last row to the first, so a removal doesn't shift the rows still to be looked
    // at.
    for (int row = int(m_windows.size()) - 1; row >= 0; --row) {
        if (wanted.contains(m_windows.at(row).id))
            continue;
        beginRemoveRows({}, row, row);
        m_windows.removeAt(row);
        endRemoveRows();
    }
    QHash<QUuid, VMWindow> byID;
    for (const VMWindow& window : windows)
        byID.insert(window.id, window);
    for (int row = 0; row < m_windows.size(); ++row) {
        // Every row left has an entry in byID, since the loop above removed the others. Without
        // that order a missing id would yield a default window and overwrite the row.
        const VMWindow& current = byID.value(m_windows.at(row).id);
        // Unchanged windows emit nothing, so moving one window doesn't make the views read all the
        // others again.
        if (current == m_windows.at(row))
            continue;
        m_windows[row] = current;
        emit dataChanged(index(row), index(row));
    }
    QSet<QUuid> present;
    for (const VMWindow& window : std::as_const(m_windows))
        present.insert(window.id);
    for (const VMWindow& window : windows) {
        if (present.contains(window.id))
            continue;
        // New windows go to the end, which leaves the row numbers of existing ones as they are.
        const int row = int(m_windows.size());
        beginInsertRows({}, row, row);
        m_windows.append(window);
        endInsertRows();
    }
}

DesktopViewModel::DesktopViewModel(QObject* parent)
    : QObject(parent)
    , m_windows(this)
{
}

void DesktopViewModel::setVMState(VMState* vmState)
{
    if (m_vmState == vmState)
        return;
    // The old state's connections have to go first, or its signals would go on refreshing this
    // view model after the switch.
    for (const QMetaObject::Connection& connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_vmState = vmState;
    if (vmState) {
        m_connections = {
            connect(vmState, &VMState::windowsChanged, this, &DesktopViewModel::syncWindows),
            connect(vmState, &VMState::installedAppsChanged, this, &DesktopViewModel::dockChanged),
            connect(vmState, &VMState::fileTreeChanged, this, &DesktopViewModel::desktopIconsChanged),
            connect(vmState, &VMState::shadowModeChanged, this, &DesktopViewModel::shadowModeChanged),
        };
    }
    // Also runs for a null state, where it syncs with empty lists and so removes the previous
    // state's windows from the model.
    syncWindows();
    // The icons show the folder as it is when the desktop opens.
    if (vmState)
        vmState->scheduleFileTreeRefresh();
    // The new state doesn't announce what it already holds, so everything derived from it is
    // signalled by hand here.
    emit vmStateChanged();
    emit dockChanged();
    emit desktopIconsChanged();
    emit shadowModeChanged();
}

VMNotesApp* DesktopViewModel::notesApp() const
{
    return m_notesApp;
}

void DesktopViewModel::setNotesApp(VMNotesApp* app)
{
    if (m_notesApp == app)
        return;
    m_notesApp = app;
    // The notes app and the code editor share this signal.
    emit appsChanged();
}

void DesktopViewModel::setCodeEditor(IDEEditorState* editor)
{
    if (m_codeEditor == editor)
        return;
    m_codeEditor = editor;
    emit appsChanged();
}

IDEEditorState* DesktopViewModel::codeEditor() const
{
    return m_codeEditor;
}

QObject* DesktopViewModel::codeEditorObject() const
{
    return m_codeEditor;
}

// Accepts any QObject. One that is not an IDEEditorState casts to null and clears the current
// editor, just as passing null does.
void DesktopViewModel::setCodeEditorObject(QObject* editor)
{
    setCodeEditor(qobject_cast<IDEEditorState*>(editor));
}

void DesktopViewModel::syncWindows()
{
    // The model is updated before windowsChanged goes out, so its listeners find the rows already
    // in step with the state.
    m_windows.sync(m_vmState ? m_vmState->session().openWindows : QList<VMWindow>{},
                   m_vmState ? m_vmState->windowFilePaths() : QHash<QUuid, QString>{});
    emit windowsChanged();
    // Running dots follow the windows.
    emit dockChanged();
}

// Returns a copy, so callers can alter the frame and call VMState without holding a pointer into
// its window list. A value also proves that m_vmState is set, which is why toggleMaximize,
// moveWindow and resizeWindow don't test it again.
std::optional<VMWindow> DesktopViewModel::window(const QString& windowID) const
{
    if (!m_vmState)
        return std::nullopt;
    const VMWindow* found = m_vmState->window(QUuid::fromString(windowID));
    return found ? std::optional<VMWindow>(*found) : std::nullopt;
}

bool DesktopViewModel::hasOpenWindows() const
{
    return m_vmState && !m_vmState->session().openWindows.isEmpty();
}

QVariantList DesktopViewModel::dockApps() const
{
    QVariantList apps;
    if (!m_vmState)
        return apps;
    // Collected from all open windows, minimised ones included, so an app keeps its running mark
    // while its windows are hidden.
    QSet<QString> running;
    for (const VMWindow& window : m_vmState->session().openWindows)
        running.insert(window.appID);
    for (const VMAppDescriptor& app : m_vmState->dockApps()) {
        // These keys are the property names QML reads, so renaming one here breaks its bindings.
        apps.append(QVariantMap{
            {u"id"_s, app.id},
            {u"name"_s, app.name},
            {u"systemImage"_s, app.systemImage},
            {u"colorHex"_s, app.colorHex},
            {u"isRunning"_s, running.contains(app.id)},
        });
    }
    return apps;
}

// Takes only the top level of the tree, in the tree's order. A missing tree, or a root without a
// child list, gives no icons.
QList<VMFileNode> DesktopViewModel::desktopNodes(const std::optional<VMFileNode>& tree)
{
    QList<VMFileNode> nodes;
    if (!tree || !tree->children)
        return nodes;
    // Hidden entries (shell start-up files, the provider-key file) stay off
    // the desktop, as they stay out of every export.
    for (const VMFileNode& node : *tree->children) {
        if (node.name.startsWith(u'.'))
            continue;
        nodes.append(node);
        // Tested after the append, so the list stops at exactly kMaxDesktopIcons entries. Hidden
        // entries were skipped before this point and don't use up places.
        if (nodes.size() == kMaxDesktopIcons)
            break;
    }
    return nodes;
}

QVariantList DesktopViewModel::desktopIcons() const
{
    QVariantList icons;
    if (!m_vmState)
        return icons;
    for (const VMFileNode& node : desktopNodes(m_vmState->fileTree())) {
        icons.append(QVariantMap{
            {u"path"_s, node.path},
            {u"name"_s, node.name},
            {u"symbol"_s, iconSymbolName(node.name, node.isDirectory)},
        });
    }
    return icons;
}

QString DesktopViewModel::iconSymbolName(const QString& fileName, bool isDirectory)
{
    // "project.d" or "site.html" as a folder is still a folder.
    if (isDirectory)
        return u"folder"_s;
    // Built on the first call and kept for the life of the program. The rows list extensions by
    // symbol for reading; the loop below turns them round into one lookup from extension to
    // symbol.
    static const QHash<QString, QString> symbols = [] {
        const QList<std::pair<QStringList, QString>> rows{
            {{u"swift"_s}, u"swift"_s},
            {{u"js"_s, u"ts"_s, u"jsx"_s, u"tsx"_s}, u"curlybraces"_s},
            {{u"py"_s}, u"chevron.left.forwardslash.chevron.right"_s},
            {{u"html"_s, u"css"_s, u"vue"_s, u"svelte"_s}, u"globe"_s},
            {{u"json"_s, u"xml"_s, u"yaml"_s, u"yml"_s}, u"curlybraces.square"_s},
            {{u"md"_s, u"txt"_s, u"rtf"_s, u"log"_s}, u"doc.text"_s},
            {{u"png"_s, u"jpg"_s, u"jpeg"_s, u"gif"_s, u"svg"_s, u"webp"_s, u"bmp"_s}, u"photo"_s},
            {{u"pdf"_s}, u"doc.richtext"_s},
            {{u"zip"_s, u"tar"_s, u"gz"_s}, u"doc.zipper"_s},
            {{u"sh"_s, u"bash"_s, u"zsh"_s}, u"terminal"_s},
        };
        QHash<QString, QString> table;
        for (const auto& [extensions, symbol] : rows) {
            for (const QString& extension : extensions)
                table.insert(extension, symbol);
        }
        return table;
    }();
    // The keys are lower case without a dot, and only an extension in that form matches: "tsx"
    // gives "curlybraces". One that isn't in the table gives the plain "doc".
    return symbols.value(FileNames::extensionOf(fileName), u"doc"_s);
}

QString DesktopViewModel::wallpaperColorHex() const
{
    // The fixed colour is used only while there is no VMState.
    return m_vmState ? m_vmState->session().desktopConfig.wallpaperColorHex : u"#F5F0E8"_s;
}

bool DesktopViewModel::shadowMode() const
{
    return m_vmState && m_vmState->shadowMode();
}

void DesktopViewModel::setDesktopSize(double width, double height)
{
    // Sizes of zero or less, such as an item has before its first layout, are not passed on.
    if (m_vmState && width > 0 && height > 0)
        m_vmState->setDesktopSize(QSizeF(width, height));
}

void DesktopViewModel::openApp(const QString& appID)
{
    if (!m_vmState)
        return;
    // An app whose every window is minimised gets its latest one back: a
    // minimised window has no other way back to the desktop.
    const QList<VMWindow>& windows = m_vmState->session().openWindows;
    // Points into VMState's own list, so nothing that could change that list may run between the
    // search and its use below.
    const VMWindow* restore = nullptr;
    for (const VMWindow& window : windows) {
        if (window.appID != appID)
            continue;
        // One window that isn't minimised settles the matter: the search ends and openWindow
        // decides what happens.
        if (window.state != VMWindowState::minimized)
            return void(m_vmState->openWindow(appID));
        // The highest zIndex marks the latest window. Of two minimised ones with 3 and 7 the
        // second is restored; on a tie the one later in the list wins.
        if (!restore || window.zIndex >= restore->zIndex)
            restore = &window;
    }
    if (restore)
        m_vmState->focusWindow(restore->id);
    else
        m_vmState->openWindow(appID);
}

void DesktopViewModel::closeWindow(const QString& windowID)
{
    if (m_vmState)
        m_vmState->closeWindow(QUuid::fromString(windowID));
}

void DesktopViewModel::focusWindow(const QString& windowID)
{
    if (m_vmState)
        m_vmState->focusWindow(QUuid::fromString(windowID));
}

void DesktopViewModel::minimizeWindow(const QString& windowID)
{
    if (m_vmState)
        m_vmState->minimizeWindow(QUuid::fromString(windowID));
}

void DesktopViewModel::toggleMaximize(const QString& windowID)
{
    const std::optional<VMWindow> found = window(windowID);
    if (!found)
        return;
    if (found->state == VMWindowState::maximized)
        m_vmState->focusWindow(found->id);
    else
        m_vmState->maximizeWindow(found->id);
}

void DesktopViewModel::moveWindow(const QString& windowID, double dx, double dy)
{
    const std::optional<VMWindow> found = window(windowID);
    if (!found)
        return;
    // The deltas are added to the current frame, so a drag must send each step since the last
    // call, not the distance from its start. From x 100, two calls with dx 5 ask for 105 and then
    // 110.
    VMWindowFrame frame = found->frame;
    frame.x += dx;
    frame.y += dy;
    // VMState keeps the frame (and so the title bar) on the desktop.
    m_vmState->updateWindowFrame(found->id, frame);
}

void DesktopViewModel::resizeWindow(const QString& windowID, double dx, double dy)
{
    const std::optional<VMWindow> found = window(windowID);
    if (!found)
        return;
    VMWindowFrame frame = found->frame;
    // Position stays fixed, so the window grows or shrinks at its right and bottom edges. The
    // minimum applies to each dimension separately: a step that would make the window too narrow
    // stops at the minimum width, while the height still follows dy.
    frame.width = std::max(frame.width + dx, VMState::kMinimumWindowWidth);
    frame.height = std::max(frame.height + dy, VMState::kMinimumWindowHeight);
    m_vmState->updateWindowFrame(found->id, frame);
}

void DesktopViewModel::toggleShadowMode()
{
    if (!m_vmState)
        return;
    // Only VMState changes the mode; QML learns of it through the shadowModeChanged signal
    // forwarded in setVMState.
    if (m_vmState->shadowMode())
        m_vmState->disableShadowMode();
    else
        m_vmState->enableShadowMode();
}

void DesktopViewModel::toggleTerminalFullscreen(const QString& appID)
{
    // Any app id may be passed in; ids other than terminal are ignored.
    if (!m_vmState || appID != u"terminal")
        return;
    if (m_vmState->isTerminalFullscreen())
        m_vmState->exitTerminalFullscreen();
    else
        m_vmState->enterTerminalFullscreen();
}

void DesktopViewModel::openFile(const QString& path)
{
    if (!m_vmState)
        return;
    // Each open has its own opener, which the task keeps alive.
    runDetached(openWithOwnOpener(std::make_shared<VMFileOpener>(m_vmState, m_notesApp, m_codeEditor), path), lcVm,
                u"DesktopView: open file"_s);
}
