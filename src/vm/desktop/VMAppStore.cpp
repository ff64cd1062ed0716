/*
 * Keeps one install state per app id in memory and mirrors that list to a JSON file. Construction
 * reads the file, takes over the built-in catalogue and then fills in states for built-ins that
 * lack one. Descriptors and states live in two separate lists joined by app id, and allApps()
 * merges them on request. Later changes enter through registerApp() and setInstalled(), which save
 * the whole list before they emit appsChanged().
 */
#include "vm/desktop/VMAppStore.h"

#include "core/AppSupportDirectory.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/JsonFile.h"
#include "core/Logging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>

using namespace Qt::StringLiterals;

QJsonObject VMAppInstallState::toJson() const
{
    return {{u"appID"_s, appID}, {u"isInstalled"_s, isInstalled}, {u"installedAt"_s, isoDateString(installedAt)}};
}

VMAppInstallState VMAppInstallState::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    return {reader.string("appID"_L1), reader.boolean("isInstalled"_L1), reader.date("installedAt"_L1, parseIsoDate)};
}

VMAppStore::VMAppStore(QString folder, QObject* parent)
    : QObject(parent),
      m_statePath(QDir(folder.isEmpty() ? appSupportDirectory(u"v2/Apps"_s) : folder).filePath(u"app-states.json"_s))
{
    // The saved states must be in memory before ensureBuiltInStates() runs: on an empty list it
    // would add fresh installed states and save them over the person's choices.
    loadInstallStates();
    m_apps = VMAppDescriptor::builtIn();
    ensureBuiltInStates();
}

// Entry by entry: one damaged state costs that app its state, not every
// plug-in theirs. A file that did not read back whole is copied aside
// before the next save replaces it.
void VMAppStore::loadInstallStates()
{
    const JsonReadResult read = readJsonFile(m_statePath);
    if (read.status == JsonReadResult::Status::missing)
        return;
    // False from the start when the read failed or the top level is no array, and turned false by
    // a single bad entry below; both lead to the copy at the end.
    bool whole = read.ok() && read.value.isArray();
    if (whole) {
        const QJsonArray entries = read.value.toArray();
        for (qsizetype i = 0; i < entries.size(); ++i) {
            try {
                VMAppInstallState state = VMAppInstallState::fromJson(entries.at(i));
                // The first entry of an id wins: {a, true} followed by {a, false} leaves a
                // installed. A repeated id does not count as damage, so it causes no copy.
                const bool known = std::any_of(m_installStates.cbegin(), m_installStates.cend(),
                                               [&](const VMAppInstallState& s) { return s.appID == state.appID; });
                if (!known)
                    m_installStates.append(std::move(state));
            } catch (const JsonDecodeError& error) {
                whole = false;
                qCWarning(lcVm).noquote() << "VMAppStore: skipped install state" << i << "—" << error.message();
            }
        }
    } else {
        qCWarning(lcVm).noquote() << "VMAppStore: app-states.json unreadable —" << read.error;
    }
    if (!whole && !QFile::copy(m_statePath, undecodableCopyPath(m_statePath)))
        qCWarning(lcVm) << "VMAppStore: could not keep a copy of the damaged app-states.json";
}

void VMAppStore::ensureBuiltInStates()
{
    // A save follows only if a state was added, so a start with a complete file leaves it
    // untouched.
    bool added = false;
    for (const VMAppDescriptor& app : VMAppDescriptor::builtIn()) {
        const bool known = std::any_of(m_installStates.cbegin(), m_installStates.cend(),
                                       [&](const VMAppInstallState& s) { return s.appID == app.id; });
        if (!known) {
            m_installStates.append({app.id, true, QDateTime::currentDateTimeUtc()});
            added = true;
        }
    }
    if (added)
        saveInstallStates();
}

QList<VMAppDescriptor> VMAppStore::allApps() const
{
    QList<VMAppDescriptor> apps = m_apps;
    for (VMAppDescriptor& app : apps)
        app.isInstalled = isInstalled(app.id);
    return apps;
}

void VMAppStore::registerApp(const VMAppDescriptor& descriptor)
{
    const bool known = std::any_of(m_apps.cbegin(), m_apps.cend(),
                                   [&](const VMAppDescriptor& app) { return app.id == descriptor.id; });
    if (!known)
        m_apps.append(descriptor);
    // Checked apart from the descriptor: a plug-in from an earlier run has a saved state but no
    // descriptor yet, and a saved "not installed" has to survive its registration.
    const bool hasState = std::any_of(m_installStates.cbegin(), m_installStates.cend(),
                                      [&](const VMAppInstallState& s) { return s.appID == descriptor.id; });
    if (!hasState)
        m_installStates.append({descriptor.id, true, QDateTime::currentDateTimeUtc()});
    saveInstallStates();
    if (!known || !hasState)
        emit appsChanged();
}

void VMAppStore::setInstalled(bool installed, const QString& appID)
{
    auto found = std::find_if(m_installStates.begin(), m_installStates.end(),
                              [&](const VMAppInstallState& s) { return s.appID == appID; });
    // Worked out before the append, which may invalidate `found`. An id without a state counts as
    // changed even when `installed` is false.
    const bool changed = found == m_installStates.end() || found->isInstalled != installed;
    if (found == m_installStates.end())
        m_installStates.append({appID, installed, QDateTime::currentDateTimeUtc()});
    else
        found->isInstalled = installed;
    saveInstallStates();
    if (changed)
        emit appsChanged();
}

bool VMAppStore::isInstalled(const QString& appID) const
{
    for (const VMAppInstallState& state : m_installStates) {
        if (state.appID == appID)
            return state.isInstalled;
    }
    // An id without a state counts as not installed, whether or not its app is known.
    return false;
}

// Writes the full list anew. A failed write leaves the states in memory as they are, so the change
// holds for this run.
bool VMAppStore::saveInstallStates()
{
    QJsonArray array;
    for (const VMAppInstallState& state : m_installStates)
        array.append(state.toJson());
    QString error;
    if (writeJsonFile(m_statePath, array, &error))
        return true;
    qCWarning(lcVm).noquote() << "VMAppStore: could not save install states —" << error;
    return false;
}
