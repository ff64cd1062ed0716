/*
 * Keeps the host control settings in step with the service, the settings store and the
 * accessibility bus. Approvals are handed to the service, and the lists refresh when its
 * allowlistsChanged signal arrives, so the approving and revoking methods emit nothing themselves.
 * The enabled switch works alike through the store and its settingsChanged signal. The
 * accessibility state comes from asynchronous D-Bus calls, whose results arrive on a later pass of
 * the event loop. The service is held weakly and checked at each use after construction, while the
 * store is a plain reference that must outlive this object.
 */
#include "hostcontrol/views/HostControlSettingsViewModel.h"

#include "hostcontrol/HostControlService.h"
#include "settings/TovimbleSettingsStore.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

const QString kAppID = u"host_control"_s;
const QString kAppleScript = u"applescript"_s;

// The accessibility bus's switch: org.a11y.Status.IsEnabled on the session
// bus (toolkits such as Qt put their apps on the bus only while it is on).
QDBusMessage statusMessage(const QString& method)
{
    // Only builds the call, without sending it. The interface here is the generic Properties one,
    // so callers must pass org.a11y.Status as the first argument.
    return QDBusMessage::createMethodCall(u"org.a11y.Bus"_s, u"/org/a11y/bus"_s,
                                          u"org.freedesktop.DBus.Properties"_s, method);
}

// Skips leading punctuation and spaces: "(gimp)" gives "G". A name without any letter or digit,
// the empty one included, gives "?". The test is per UTF-16 unit, so characters stored as
// surrogate pairs are skipped too.
QString initialOf(const QString& name)
{
    for (const QChar c : name) {
        if (c.isLetterOrNumber())
            return QString(c.toUpper());
    }
    return u"?"_s;
}

}  // namespace

HostControlSettingsViewModel::HostControlSettingsViewModel(HostControlService& service, TovimbleSettingsStore& store,
                                                           QObject* parent)
    : QObject(parent), m_service(&service), m_store(store)
{
    // Read once, matching the CONSTANT property: a reason that changes later does not reach the
    // pane.
    m_unavailableReason = service.unavailableReason().value_or(QString());
    // approvals() is computed at each read, so a signal is enough for it. The running-app rows
    // hold a stored isApproved flag and have to be rebuilt.
    connect(&service, &HostControlService::allowlistsChanged, this, [this] {
        emit approvalsChanged();
        refreshRunningApps();
    });
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &HostControlSettingsViewModel::settingsChanged);
}

bool HostControlSettingsViewModel::hostControlEnabled() const
{
    return m_store.settings().enabledAppIDs.contains(kAppID);
}

void HostControlSettingsViewModel::setHostControlEnabled(bool on)
{
    // Without this check, switching on twice would append the id a second time.
    if (on == hostControlEnabled())
        return;
    m_store.editSettings([on](TovimbleSettings& s) {
        if (on)
            s.enabledAppIDs.append(kAppID);
        else
            s.enabledAppIDs.removeAll(kAppID);
    });
    m_store.save();
}

QVariantList HostControlSettingsViewModel::approvals() const
{
    if (!m_service)
        return {};
    QStringList ids(m_service->persistentAllowedBundleIDs().cbegin(), m_service->persistentAllowedBundleIDs().cend());
    // Ordered by id, not by the name shown. The comparison is by code unit, so "Z" comes before
    // "a".
    std::sort(ids.begin(), ids.end());
    QVariantList list;
    for (const QString& id : ids) {
        const QString name = m_service->displayName(id);
        list.append(QVariantMap{{u"bundleID"_s, id},
                                {u"displayName"_s, name},
                                {u"initial"_s, initialOf(name)},
                                {u"isAppleScript"_s, id == kAppleScript}});
    }
    return list;
}

bool HostControlSettingsViewModel::canRevokeAll() const
{
    // Looks at allowedBundleIDs as well as the persistent ids, so this can be true while
    // approvals() is empty.
    return m_service
        && (!m_service->persistentAllowedBundleIDs().isEmpty() || !m_service->allowedBundleIDs().isEmpty());
}

bool HostControlSettingsViewModel::appleScriptApproved() const
{
    return m_service && m_service->persistentAllowedBundleIDs().contains(kAppleScript);
}

void HostControlSettingsViewModel::setManualBundleID(const QString& text)
{
    // Stops a two-way binding from echoing the same text back as another change.
    if (text == m_manualBundleID)
        return;
    m_manualBundleID = text;
    emit manualBundleIDChanged();
}

void HostControlSettingsViewModel::setAccessibilityStatus(const QString& status)
{
    if (status == m_accessibilityStatus)
        return;
    m_accessibilityStatus = status;
    emit accessibilityChanged();
}

void HostControlSettingsViewModel::refreshAccessibilityStatus()
{
    QDBusMessage get = statusMessage(u"Get"_s);
    get.setArguments({u"org.a11y.Status"_s, u"IsEnabled"_s});
    // The watcher is a child of this object, so closing the pane before the answer destroys it
    // along with its callback. Without an answer within 3000 ms the call finishes with an error.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(get, 3000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        // Get returns its value wrapped in a D-Bus variant. A reply of another type counts as an
        // error as well, and so ends as "unreachable".
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError())
            setAccessibilityStatus(u"unreachable"_s);
        else if (reply.value().variant().toBool())
            setAccessibilityStatus(u"on"_s);
        else
            // The switch is off, yet apps that put themselves on the bus
            // anyway (GTK's, or any started with it forced on) are read.
            setAccessibilityStatus(m_service && m_service->accessibleApplicationCount() > 0 ? u"readable"_s : u"off"_s);
        // Deferred because the watcher is still emitting its own signal here.
        call->deleteLater();
    });
}

void HostControlSettingsViewModel::requestAccessibilityAccess()
{
    QDBusMessage set = statusMessage(u"Set"_s);
    // Set expects a variant as its third argument. The QDBusVariant wrapper makes the bool travel
    // as one; a bare bool would give the call a different signature.
    set.setArguments({u"org.a11y.Status"_s, u"IsEnabled"_s, QVariant::fromValue(QDBusVariant(true))});
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(set, 3000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        // The reply to Set is not examined. Reading the switch again shows what took effect, so a
        // refused Set leaves the status at whatever the bus then reports.
        refreshAccessibilityStatus();
    });
}

void HostControlSettingsViewModel::revoke(const QString& bundleID)
{
    if (m_service)
        m_service->revoke(bundleID);
}

void HostControlSettingsViewModel::revokeAll()
{
    if (m_service)
        m_service->revokeAll();
}

void HostControlSettingsViewModel::openAddSheet()
{
    setManualBundleID(QString());
    refreshRunningApps();
}

void HostControlSettingsViewModel::refreshRunningApps()
{
    QVariantList list;
    if (m_service) {
        QSet<QString> shown;
        // The first instance of an app supplies the row's name. If the service is gone the loop is
        // skipped, and the empty list clears rows from earlier.
        for (const HostApp& app : m_service->runningApps()) {
            // Two instances of one app share one approval: one row.
            if (shown.contains(app.bundleID))
                continue;
            shown.insert(app.bundleID);
            list.append(QVariantMap{{u"bundleID"_s, app.bundleID},
                                    {u"name"_s, app.name},
                                    {u"initial"_s, initialOf(app.name)},
                                    {u"isApproved"_s, m_service->persistentAllowedBundleIDs().contains(app.bundleID)}});
        }
    }
    // Compares whole rows, so a changed name or approval flag counts, while an identical refresh
    // does not make views rebuild.
    if (list == m_runningApps)
        return;
    m_runningApps = list;
    emit runningAppsChanged();
}

void HostControlSettingsViewModel::setAppleScriptApproval(bool on)
{
    setAppApproval(kAppleScript, on);
}

void HostControlSettingsViewModel::setAppApproval(const QString& bundleID, bool on)
{
    if (!m_service || bundleID.isEmpty())
        return;
    if (on)
        m_service->approve(bundleID);
    else
        m_service->revoke(bundleID);
}

void HostControlSettingsViewModel::addManualBundleID()
{
    QString id = m_manualBundleID.trimmed();
    if (id.isEmpty() || !m_service)
        return;
    // AppleScript's entry is not a desktop file and keeps its bare id. For the rest, "
    // org.gnome.Nautilus " is trimmed and becomes "org.gnome.Nautilus.desktop", while an id
    // already ending so is left alone.
    if (id != kAppleScript && !id.endsWith(u".desktop"_s))
        id += u".desktop"_s;
    m_service->approve(id);
    setManualBundleID(QString());
}
