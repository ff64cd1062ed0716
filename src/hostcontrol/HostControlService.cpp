/*
 * Lets an agent list, read, click and type in other desktop apps, and keeps the approvals that
 * name those apps. Windows and focus come from X11, and window contents from the accessibility
 * bus; the process id ties the two together. Listing, reading, clicking and typing start with
 * checkAccess, then resolve ids or paths against the live desktop, because no element is kept
 * between calls. Clicks and typing are wrapped in announce calls that publish the touched window
 * and then clear it. Opening addresses and files goes through HostOpenGuard and then the m_opener
 * function.
 */
#include "hostcontrol/HostControlService.h"

#include "core/AppSupportDirectory.h"
#include "core/Logging.h"
#include "hostcontrol/DesktopEntryIndex.h"
#include "hostcontrol/HostOpenGuard.h"
#include "hostcontrol/X11Desktop.h"
#include "settings/TovimbleSettingsStore.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QHash>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// Reading a window stops here even when its app answers slowly.
constexpr qint64 kTreeReadMilliseconds = 15000;

qint32 ownProcess()
{
    return qint32(QCoreApplication::applicationPid());
}

}  // namespace

// Splits an id such as "812:0" into process 812 and index 0. "812:focused" gives nothing, because
// its second part is no number. A negative index still parses here; resolveWindow turns it down.
std::optional<std::pair<qint32, int>> HostControlService::parseWindowID(const QString& windowID)
{
    const QStringList pieces = windowID.split(u':', Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    bool pidOK = false;
    bool indexOK = false;
    const qint32 pid = pieces.at(0).toInt(&pidOK);
    const int index = pieces.at(1).toInt(&indexOK);
    if (!pidOK || !indexOK)
        return std::nullopt;
    return std::pair{pid, index};
}

// Returns the position of the best press-like action, or -1 when there is none. The preference
// list is the outer loop, so its order beats the element's own: for {"toggle", "Click"} the result
// is 1, since "click" is looked for before "toggle".
int pressActionIndex(const QStringList& actionNames)
{
    static const QStringList preferred = {u"press"_s, u"click"_s, u"activate"_s, u"toggle"_s, u"jump"_s};
    for (const QString& wanted : preferred) {
        for (qsizetype i = 0; i < actionNames.size(); ++i) {
            if (actionNames.at(i).compare(wanted, Qt::CaseInsensitive) == 0)
                return int(i);
        }
    }
    return -1;
}

HostControlService::HostControlService(TovimbleSettingsStore* settingsStore, QObject* parent)
    : QObject(parent), m_settingsStore(settingsStore), m_home(QDir::homePath())
{
    // Registration by type lets signals carry this optional through queued connections.
    qRegisterMetaType<std::optional<HostWindow>>();
    // Without a store both sets start empty, and persistAllowlist does nothing.
    if (m_settingsStore) {
        const QStringList saved = m_settingsStore->settings().hostControlAllowedBundleIDs;
        m_persistent = QSet<QString>(saved.cbegin(), saved.cend());
        // Saved approvals also start out in the working set, so both sets are equal after
        // construction.
        m_allowed = m_persistent;
    }
    // Kept as a function object so that openURL and openFile share one way out to the desktop.
    m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

HostControlService::~HostControlService() = default;

// MARK: Approvals

void HostControlService::setAllowedBundleIDs(QSet<QString> ids)
{
    if (ids == m_allowed)
        return;
    // Changes memory only: unlike approve and revoke, this setter does not write the settings.
    m_allowed = std::move(ids);
    emit allowlistsChanged();
}

void HostControlService::setPersistentAllowedBundleIDs(QSet<QString> ids)
{
    if (ids == m_persistent)
        return;
    m_persistent = std::move(ids);
    emit allowlistsChanged();
}

// Membership in either set is enough, so taking an id out of one set does not withdraw approval
// while the other still holds it. An empty id is refused even if a set contains it.
bool HostControlService::isApproved(const QString& bundleID) const
{
    return !bundleID.isEmpty() && (m_allowed.contains(bundleID) || m_persistent.contains(bundleID));
}

void HostControlService::approve(const QString& bundleID)
{
    m_persistent.insert(bundleID);
    m_allowed.insert(bundleID);
    // Listeners run before the settings are saved, so they see the new sets in this object but not
    // yet in the store.
    emit allowlistsChanged();
    persistAllowlist();
}

void HostControlService::revoke(const QString& bundleID)
{
    // Both sets must lose the id, because isApproved accepts either.
    m_allowed.remove(bundleID);
    m_persistent.remove(bundleID);
    emit allowlistsChanged();
    persistAllowlist();
}

void HostControlService::revokeAll()
{
    m_allowed.clear();
    m_persistent.clear();
    emit allowlistsChanged();
    persistAllowlist();
}

void HostControlService::persistAllowlist()
{
    if (!m_settingsStore)
        return;
    // A QSet has no stable order; sorting makes the stored list the same for the same approvals.
    QStringList sorted(m_persistent.cbegin(), m_persistent.cend());
    std::sort(sorted.begin(), sorted.end());
    m_settingsStore->editSettings([&](TovimbleSettings& s) { s.hostControlAllowedBundleIDs = sorted; });
    m_settingsStore->save();
}

// Publishes the window being acted on, or nothing once the action is over. The field is set before
// the signals go out, so a slot that reads it back sees the new state.
void HostControlService::announce(const std::optional<HostWindow>& window)
{
    m_activeTouch = window;
    emit activeTouchChanged();
    emit activity(window);
}

namespace {

// Gives the shared area of two frames in square pixels. Two 100 by 100 frames at (0, 0) and (50,
// 50) overlap by 50 * 50 = 2500. Frames that are apart or only touch give 0; without the sign
// test, two negative sides would multiply to a positive area.
double hostFrameOverlap(const HostRect& a, const HostRect& b)
{
    const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return width > 0 && height > 0 ? width * height : 0;
}

}  // namespace

// Finds the X11 window that belongs to an accessible window by taking the same process's client
// with the largest frame overlap, since the two sides share no window id.
std::optional<quint64> HostControlService::topLevelWindowOf(const HostWindow& window) const
{
    X11Desktop* x11 = desktop();
    if (!x11 || window.pid <= 0)
        return std::nullopt;
    std::optional<quint64> best;
    // Starting below zero lets a client with no overlap win when the process has nothing better.
    // The strict comparison keeps the first client on a tie.
    double bestOverlap = -1;
    for (const X11Desktop::Client& client : x11->clients()) {
        if (client.pid != window.pid)
            continue;
        const double overlap = hostFrameOverlap(client.frame, window.frame);
        if (overlap > bestOverlap) {
            best = client.window;
            bestOverlap = overlap;
        }
    }
    return best;
}

std::optional<HostRect> HostControlService::topLevelFrame(quint64 topLevel) const
{
    X11Desktop* x11 = desktop();
    return x11 ? x11->frameOf(topLevel) : std::nullopt;
}

// MARK: The desktop

X11Desktop* HostControlService::desktop() const
{
    // A failed open is remembered in m_desktopProblem and not retried, so this service stays
    // without a desktop from then on. The reason is therefore logged once.
    if (!m_desktop && !m_desktopProblem) {
        QString whyNot;
        m_desktop = X11Desktop::open(&whyNot);
        if (!m_desktop) {
            m_desktopProblem = whyNot;
            qCInfo(lcHostControl).noquote() << "HostControlService: no X11 desktop —" << whyNot;
        }
    }
    return m_desktop.get();
}

std::optional<QString> HostControlService::unavailableReason() const
{
    if (desktop())
        return std::nullopt;
    return u"Host control needs an X11 session: "_s + m_desktopProblem.value_or(QString()) + u'.';
}

bool HostControlService::accessibilityReachable() const
{
    bool reachable = false;
    // The app list is dropped; the call is made only for its reachable flag.
    AtspiElement::applications(&reachable);
    return reachable;
}

int HostControlService::accessibleApplicationCount() const
{
    return int(AtspiElement::applications().size());
}

// Throws unless both X11 and the bus are there, testing X11 first so that a session without it
// gets that error. After it returns, type and performClick use desktop() without a null test.
void HostControlService::checkAccess() const
{
    if (!desktop())
        throw HostControlError::axNotAvailable();
    if (!accessibilityReachable())
        throw HostControlError::permissionDenied();
}

// Reduces the client list to one row per process, in client-list order, leaving out this program
// and windows without a process id. Each call rebuilds the desktop-file index, so the lookups
// built on it read the disk again.
QList<HostControlService::RunningClient> HostControlService::runningClients() const
{
    X11Desktop* x11 = desktop();
    if (!x11)
        return {};
    const DesktopEntryIndex index;
    const std::optional<X11Desktop::Client> focused = x11->focusedClient();
    QList<RunningClient> result;
    QSet<qint32> seen;
    for (const X11Desktop::Client& client : x11->clients()) {
        if (client.pid <= 0 || client.pid == ownProcess() || seen.contains(client.pid))
            continue;
        const std::optional<DesktopEntryIndex::Entry> entry = index.match(client.resName, client.resClass);
        if (!entry)
            continue;  // an app without a desktop file cannot be approved
        // Marked only after a match, so a first window with an unknown class does not hide the
        // process: a later window of the same process may still identify it.
        seen.insert(client.pid);
        HostApp app;
        app.bundleID = entry->id;
        app.name = entry->name.isEmpty() ? entry->id : entry->name;
        app.pid = client.pid;
        // Compared by process, so the app counts as active whichever of its windows has the focus.
        app.isActive = focused && focused->pid == client.pid;
        result.append({app, entry->id});
    }
    return result;
}

QList<HostApp> HostControlService::runningApps() const
{
    QList<HostApp> apps;
    for (const RunningClient& client : runningClients())
        apps.append(client.app);
    // The stable sort leaves apps whose names are equal apart from case in client-list order.
    std::stable_sort(apps.begin(), apps.end(),
                     [](const HostApp& a, const HostApp& b) { return a.name.toLower() < b.name.toLower(); });
    return apps;
}

std::optional<QString> HostControlService::bundleIDForProcess(qint32 pid) const
{
    // This program is never reported as a target, which matches its exclusion from runningClients.
    if (pid <= 0 || pid == ownProcess())
        return std::nullopt;
    for (const RunningClient& client : runningClients()) {
        if (client.app.pid == pid)
            return client.desktopID;
    }
    return std::nullopt;
}

std::optional<QString> HostControlService::bundleIDForName(const QString& name) const
{
    const QString wanted = name.toLower();
    // When several apps share a name, the first in client-list order is taken.
    for (const RunningClient& client : runningClients()) {
        if (client.app.name.toLower() == wanted)
            return client.desktopID;
    }
    return std::nullopt;
}

QString HostControlService::displayName(const QString& bundleID) const
{
    // This id stands for scripting as a whole and is not a desktop-file id, so it gets fixed text
    // before the index is consulted.
    if (bundleID == u"applescript"_s)
        return u"AppleScript (any target)"_s;
    const std::optional<DesktopEntryIndex::Entry> entry = DesktopEntryIndex().entry(bundleID);
    return entry && !entry->name.isEmpty() ? entry->name : bundleID;
}

QString HostControlService::iconName(const QString& bundleID) const
{
    const std::optional<DesktopEntryIndex::Entry> entry = DesktopEntryIndex().entry(bundleID);
    return entry ? entry->icon : QString();
}

QString HostControlService::appNameOf(qint32 pid) const
{
    for (const RunningClient& client : runningClients()) {
        if (client.app.pid == pid)
            return client.app.name;
    }
    return {};
}

// MARK: Reading windows

QList<HostWindow> HostControlService::listWindows(const std::optional<QString>& bundleID)
{
    checkAccess();
    QList<HostApp> apps;
    for (const RunningClient& client : runningClients()) {
        if (!bundleID || client.desktopID == *bundleID)
            apps.append(client.app);
    }
    // Only a request for one particular app can fail this way; listing everything with no apps
    // running gives an empty list.
    if (bundleID && apps.isEmpty())
        throw HostControlError::appNotFound(*bundleID);
    QList<HostWindow> windows;
    for (const HostApp& app : apps) {
        const std::optional<AtspiElement> accessible = AtspiElement::applicationOf(app.pid);
        if (!accessible)
            continue;  // not on the accessibility bus
        const int count = accessible->childCount();
        for (int j = 0; j < count; ++j) {
            const AtspiElement window = accessible->childAt(j);
            HostWindow descriptor;
            // The child position becomes the second half of the id, so the third window of process
            // 812 is "812:2". resolveWindow uses the number with childAt again, which means an id
            // can point to a different window after others open or close.
            descriptor.id = QString::number(app.pid) + u':' + QString::number(j);
            descriptor.pid = app.pid;
            descriptor.appName = app.name;
            descriptor.title = window.name();
            // A window whose extents go unanswered is still listed, with an all-zero frame.
            descriptor.frame = window.extents().value_or(HostRect{});
            descriptor.isMain = j == 0;
            windows.append(descriptor);
        }
    }
    return windows;
}

HostControlService::ResolvedWindow HostControlService::resolveWindow(const QString& windowID) const
{
    const auto parsed = parseWindowID(windowID);
    // Refusing this program's own process here keeps it out of both reading and clicking, even
    // when the id was typed by hand.
    if (!parsed || parsed->first == ownProcess())
        throw HostControlError::windowNotFound(windowID);
    const auto [pid, index] = *parsed;
    const std::optional<AtspiElement> app = AtspiElement::applicationOf(pid);
    // The range is tested against the present child count, not the one seen when the id was handed
    // out.
    if (!app || index < 0 || index >= app->childCount())
        throw HostControlError::windowNotFound(windowID);
    ResolvedWindow resolved;
    resolved.element = app->childAt(index);
    if (resolved.element.isNull())
        throw HostControlError::windowNotFound(windowID);
    resolved.descriptor.id = windowID;
    resolved.descriptor.pid = pid;
    // Empty when the process has no entry in runningClients; that alone does not fail the lookup.
    resolved.descriptor.appName = appNameOf(pid);
    resolved.descriptor.title = resolved.element.name();
    resolved.descriptor.frame = resolved.element.extents().value_or(HostRect{});
    resolved.descriptor.isMain = index == 0;
    return resolved;
}

QList<HostAXNode> HostControlService::readWindowTree(const QString& windowID)
{
    checkAccess();
    const ResolvedWindow window = resolveWindow(windowID);
    QList<HostAXNode> rows;
    // The limit becomes one absolute end time shared by the whole recursion, so deep trees do not
    // earn extra time.
    dumpNode(window.element, 0, u"0"_s, rows, QDateTime::currentMSecsSinceEpoch() + kTreeReadMilliseconds);
    return rows;
}

void HostControlService::dumpNode(const AtspiElement& element, qint64 depth, const QString& path,
                                  QList<HostAXNode>& rows, qint64 deadline) const
{
    // Reaching the row, depth or time limit ends the walk without an error, and the caller gets
    // the rows gathered so far. The time is tested on entering a node, so reads already begun for
    // a node still finish.
    if (rows.size() >= kTreeRowLimit || depth >= kTreeDepthLimit || QDateTime::currentMSecsSinceEpoch() > deadline)
        return;
    HostAXNode node;
    node.role = element.roleName();
    if (node.role.isEmpty())
        node.role = u"unknown"_s;
    if (const QString name = element.name(); !name.isEmpty())
        node.title = name;
    node.value = element.value();
    node.path = path;
    node.depth = depth;
    node.frame = element.extents();
    // Uses the same test as performClick, so true means a usable action exists. An element marked
    // false may still be clicked through its frame.
    node.isClickable = pressActionIndex(element.actionNames()) >= 0;
    rows.append(node);
    const int count = element.childCount();
    for (int i = 0; i < count; ++i) {
        // Stops before fetching another child that the recursive call would only discard.
        if (rows.size() >= kTreeRowLimit)
            break;
        // The path grows by child index: the window is "0", its third child "0/2", and that
        // child's second child "0/2/1". elementAtPath walks the same numbers back down.
        dumpNode(element.childAt(i), depth + 1, path + u'/' + QString::number(i), rows, deadline);
    }
}

std::optional<HostWindow> HostControlService::frontmostApp() const
{
    X11Desktop* x11 = desktop();
    if (!x11)
        return std::nullopt;
    const std::optional<X11Desktop::Client> focused = x11->focusedClient();
    if (!focused || focused->pid <= 0)
        return std::nullopt;
    HostWindow window;
    // This id is a label only: parseWindowID rejects it, so it cannot be passed to readWindowTree
    // or click.
    window.id = QString::number(focused->pid) + u":focused"_s;
    window.pid = focused->pid;
    window.appName = appNameOf(focused->pid);
    window.title = focused->title;
    window.frame = focused->frame;
    window.isMain = true;
    return window;
}

// MARK: Acting

AtspiElement HostControlService::elementAtPath(const AtspiElement& window, const QString& path) const
{
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    // The leading "0" names the window itself and is not used as an index. For "0/2/1" the walk
    // starts at the window, takes child 2 and then that element's child 1. A bare "0" returns the
    // window.
    if (pieces.isEmpty() || pieces.first() != u"0"_s)
        return {};
    AtspiElement current = window;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        bool ok = false;
        const int index = pieces.at(i).toInt(&ok);
        // Checked at each level because the tree may have changed since the path was read; a null
        // element tells performClick to report it as not found.
        if (!ok || index < 0 || index >= current.childCount())
            return {};
        current = current.childAt(index);
        if (current.isNull())
            return {};
    }
    return current;
}

void HostControlService::click(const QString& windowID, const QString& path)
{
    checkAccess();
    const ResolvedWindow window = resolveWindow(windowID);
    // Announced only after the window resolves, so a bad id causes no signals. From here both the
    // normal and the throwing exit clear the touch, or listeners would go on showing a click in
    // progress.
    announce(window.descriptor);
    try {
        performClick(window, path);
    } catch (...) {
        announce(std::nullopt);
        throw;
    }
    announce(std::nullopt);
}

void HostControlService::performClick(const ResolvedWindow& window, const QString& path)
{
    const AtspiElement element = elementAtPath(window.element, path);
    if (element.isNull())
        throw HostControlError::elementNotFound(path);
    // The element's own action comes first because it needs neither the pointer nor a visible spot
    // on screen. With no suitable action, or when it reports failure, the pointer click below
    // takes over.
    if (const int action = pressActionIndex(element.actionNames()); action >= 0 && element.doAction(action))
        return;
    const std::optional<HostRect> frame = element.extents();
    if (!frame)
        throw HostControlError::elementNotFound(path + u" (no frame)"_s);
    // The click aims at the centre: a frame at x 100 with width 40 gives 120.
    const double x = frame->x + frame->width * 0.5;
    const double y = frame->y + frame->height * 0.5;
    // The synthetic click lands on whatever is on screen there: only on a
    // window of the same app.
    const std::optional<X11Desktop::Client> under = desktop()->clientAt(x, y);
    // The comparison is by process, so another window of the same app passes. No window under the
    // point counts as covered too.
    if (!under || under->pid != window.descriptor.pid)
        throw HostControlError::pointCovered(path);
    desktop()->click(x, y);
}

void HostControlService::type(const QString& text)
{
    checkAccess();
    // Checked now, with nothing in between but the keys themselves: the
    // focus is where it was approved, or nothing is typed.
    const std::optional<X11Desktop::Client> focused = desktop()->focusedClient();
    // These three tests come before the desktop-file lookup because bundleIDForProcess would
    // answer nothing for the last two cases as well, and the specific reason would be lost.
    if (!focused)
        throw HostControlError::focusRefused(u"no window has the keyboard focus."_s);
    if (focused->pid <= 0)
        throw HostControlError::focusRefused(u"the focused window does not name its app."_s);
    if (focused->pid == ownProcess())
        throw HostControlError::focusRefused(u"the keyboard focus is in Tovimble itself."_s);
    const std::optional<QString> id = bundleIDForProcess(focused->pid);
    if (!id)
        throw HostControlError::focusRefused(u"the focused window's app has no desktop file, so it cannot be approved."_s);
    // Approval is judged by the app that has the focus now, since the caller names no target
    // window.
    if (!isApproved(*id))
        throw HostControlError::focusRefused(u"Host control for the frontmost app ("_s + *id + u") is not approved."_s);
    HostWindow window;
    window.id = QString::number(focused->pid) + u":focused"_s;
    window.pid = focused->pid;
    window.appName = displayName(*id);
    window.title = focused->title;
    window.frame = focused->frame;
    window.isMain = true;
    // Sent before the first key, so listeners know which window is about to receive the text.
    announce(window);
    desktop()->typeText(text);
    announce(std::nullopt);
}

// MARK: Scripts, addresses and files

HostScriptVetting HostControlService::appleScriptViolations(const QString& script)
{
    return HostScriptVetter::appleScriptViolations(script);
}

QString HostControlService::blockedScriptMessage(const QList<HostScriptViolation>& violations)
{
    return HostScriptVetter::blockedScriptMessage(violations);
}

// Throws on each path, as no script is run here. A blocked script gets the vetting message, and
// one that passes is told that AppleScript is not available, so passing the vetting does not lead
// to execution.
void HostControlService::runAppleScript(const QString& script)
{
    const HostScriptVetting vetting = appleScriptViolations(script);
    if (vetting.blocked) {
        const QString message = blockedScriptMessage(vetting.violations);
        qCWarning(lcHostControl).noquote() << "HostControlService: AppleScript blocked:" << message;
        throw HostControlError::appleScriptError(message);
    }
    throw HostControlError::appleScriptError(
        u"AppleScript is not available on this system. Use host_read_window, host_click and host_type to work in "
        "the app instead."_s);
}

void HostControlService::openURL(const QString& text)
{
    const QUrl url = HostOpenGuard::checkURL(text);
    // The opener receives the URL that checkURL returned, not the caller's raw text.
    m_opener(url);
}

void HostControlService::openFile(const QString& path)
{
    const HostOpenGuard guard(m_home, appSupportRoot());
    // The path that checkFile returns is the one opened, so what was checked and what is opened
    // are the same string. The guard is built per call from the home folder and the app support
    // folder.
    const QString resolved = guard.checkFile(path);
    m_opener(QUrl::fromLocalFile(resolved));
}
