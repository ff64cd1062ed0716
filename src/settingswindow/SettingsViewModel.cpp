/*
 * Holds together one opening of the settings window: it builds the view model of each section from
 * the given services, tracks the tab shown and runs the search. Search text typed by the person
 * makes the stored pages be read into a list of entries, and results, tab changes and a chosen
 * result are all worked out from that list. The app switches read and edit the shared settings
 * store directly, and the store's signals bring changes back to the views. Closing saves the store
 * first and then the keys kept outside it, and asks for the window to close only when all of that
 * succeeded.
 */
#include "settingswindow/TrainingDataViewModel.h"
#include "settingswindow/SettingsViewModel.h"

#include "gateway/views/GatewaySettingsViewModel.h"
#include "localserver/views/LocalServerSectionViewModel.h"
#include "hostcontrol/views/HostControlSettingsViewModel.h"
#include "settings/TovimbleSettingsStore.h"
#include "settingswindow/CustomToolsViewModel.h"
#include "settingswindow/DiagnosticsViewModel.h"
#include "settingswindow/EmailAccountSettingsViewModel.h"
#include "settingswindow/GeneralSettingsViewModel.h"
#include "settingswindow/ModelSettingsViewModel.h"
#include "settingswindow/ProfileEditorViewModel.h"
#include "settingswindow/WebSearchSettingsViewModel.h"
#include "settingswindow/WorkspaceSettingsViewModel.h"
#include "vm/desktop/VMAppCatalogue.h"

using namespace Qt::StringLiterals;

// The store, keychain and session are dereferenced in the initializer list, so they must not be
// null. The view models get no QObject parent, because the unique_ptr members own them.
SettingsViewModel::SettingsViewModel(const SettingsServices& services, QObject* parent)
    : QObject(parent), m_store(*services.settingsStore),
      m_general(std::make_unique<GeneralSettingsViewModel>(m_store)),
      m_model(std::make_unique<ModelSettingsViewModel>(m_store, *services.keychain, *services.session,
                                                       services.oauthManager)),
      m_profile(std::make_unique<ProfileEditorViewModel>(m_store, services.userProfileStore)),
      m_webSearch(std::make_unique<WebSearchSettingsViewModel>(*services.keychain)),
      m_diagnostics(std::make_unique<DiagnosticsViewModel>(services.toolResultCache, services.vmState,
                                                           services.vmReadiness, services.costGovernor,
                                                           services.budgetDashboard)),
      m_workspace(std::make_unique<WorkspaceSettingsViewModel>(m_store, services.workspaceOrganizer,
                                                               services.folderManager)),
      m_email(std::make_unique<EmailAccountSettingsViewModel>(services.emailProvider, m_store, *services.keychain)),
      m_customTools(services.customToolManager
                        ? std::make_unique<CustomToolsViewModel>(*services.customToolManager)
                        : nullptr)
{
    // From here on a view model is made only when its service was given; otherwise its pointer
    // stays null, which is what the views test.
    if (services.hostControl)
        m_hostControl = std::make_unique<HostControlSettingsViewModel>(*services.hostControl, m_store);
    if (services.chatPlatformGateway)
        m_platformGateway =
            std::make_unique<GatewaySettingsViewModel>(*services.chatPlatformGateway, m_store, *services.keychain);
    if (services.localServer && services.pairingManager)
        m_localServer =
            std::make_unique<LocalServerSectionViewModel>(*services.localServer, *services.pairingManager, m_store);
    if (services.trainingDataMiner)
        m_trainingData = std::make_unique<TrainingDataViewModel>(*services.trainingDataMiner, m_store);
    // The enabled apps live in the store, so its change signal is passed on for them.
    connect(&m_store, &TovimbleSettingsStore::settingsChanged, this, &SettingsViewModel::enabledAppsChanged);
    connect(&m_store, &TovimbleSettingsStore::lastSaveErrorChanged, this, &SettingsViewModel::lastSaveErrorChanged);
}

// Defaulted here and not in the header, where the view models are only forward-declared:
// unique_ptr needs their complete types to delete them.
SettingsViewModel::~SettingsViewModel() = default;

QVariantList SettingsViewModel::tabs()
{
    static const std::array<std::pair<SettingsTab, const char*>, 4> symbols{{
        {SettingsTab::general, "gearshape"},
        {SettingsTab::model, "cpu"},
        {SettingsTab::tools, "wrench.and.screwdriver"},
        {SettingsTab::diagnostics, "stethoscope"},
    }};
    QVariantList list;
    for (const auto& [tab, symbol] : symbols)
        list.append(QVariantMap{{u"title"_s, toString(tab)}, {u"symbol"_s, QString::fromLatin1(symbol)}});
    return list;
}

void SettingsViewModel::setSelectedTab(const QString& tab)
{
    const std::optional<SettingsTab> parsed = settingsTabFromString(tab);
    // An unknown title leaves the tab as it is, and choosing the current tab again sends no
    // signal.
    if (!parsed || *parsed == m_selectedTab)
        return;
    m_selectedTab = *parsed;
    emit selectedTabChanged();
}

void SettingsViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    // The entries must be fresh before the signal, since its listeners read searchResults, which
    // is computed from them.
    readSearchPages();
    emit searchChanged();
    const QList<SettingsSearchHelper::SettingsEntry> found = searchMatches();
    // An emptied search has no matches, so clearing the text leaves the current tab shown.
    if (!found.isEmpty())
        setSelectedTab(found.first().tab);
}

void SettingsViewModel::readSearchPages()
{
    m_searchEntries.clear();
    if (m_searchText.isEmpty())
        return;
    // QMap iterates by key, so the entries come in tab order whatever order the pages arrived in.
    // A page destroyed meanwhile reads as null through its QPointer and adds nothing.
    for (auto page = m_searchPages.cbegin(); page != m_searchPages.cend(); ++page)
        m_searchEntries.append(SettingsSearchHelper::entriesOf(page.value(), toString(page.key())));
}

QList<SettingsSearchHelper::SettingsEntry> SettingsViewModel::searchMatches() const
{
    return SettingsSearchHelper::search(m_searchEntries, m_searchText);
}

QVariantList SettingsViewModel::searchResults() const
{
    QVariantList list;
    for (const SettingsSearchHelper::SettingsEntry& entry : searchMatches()) {
        // A match in section "Enabled Apps" of tab "General" gets the path "General > Enabled
        // Apps"; one outside a section gets just "General".
        const QString path = entry.section.isEmpty() ? entry.tab : entry.tab + u" > "_s + entry.section;
        list.append(QVariantMap{{u"label"_s, entry.label},
                                {u"tab"_s, entry.tab},
                                {u"section"_s, entry.section},
                                {u"path"_s, path}});
    }
    return list;
}

void SettingsViewModel::selectSearchResult(int index)
{
    // Taken before the search is emptied below, which clears the entries. The index counts in the
    // same list that searchResults shows; one out of range changes no tab but still ends the
    // search.
    const QList<SettingsSearchHelper::SettingsEntry> found = searchMatches();
    if (index >= 0 && index < found.size())
        setSelectedTab(found.at(index).tab);
    setSearchText(QString());
}

void SettingsViewModel::setSearchPage(const QString& tab, QQuickItem* page)
{
    const std::optional<SettingsTab> parsed = settingsTabFromString(tab);
    if (!parsed)
        return;
    // A later page for the same tab replaces the earlier one. Without a search it is only kept,
    // and setSearchText reads it when needed.
    m_searchPages.insert(*parsed, page);
    if (m_searchText.isEmpty())
        return;
    readSearchPages();
    // Only the results are renewed; a page arriving during a search does not move the selected
    // tab.
    emit searchChanged();
}

QQuickItem* SettingsViewModel::itemShowing(QQuickItem* page, const QString& label, const QString& section) const
{
    // The lookup compares section and label only; the tab just completes the entry.
    return SettingsSearchHelper::itemShowing(page, {label, toString(m_selectedTab), section});
}

QVariantList SettingsViewModel::enabledApps() const
{
    const QStringList& enabled = m_store.settings().enabledAppIDs;
    QVariantList list;
    // The catalogue decides the rows and their order, so a stored ID that it lacks gets no row.
    for (const VMAppDescriptor& app : VMAppDescriptor::builtIn())
        list.append(QVariantMap{{u"id"_s, app.id},
                                {u"name"_s, app.name},
                                {u"symbol"_s, app.systemImage},
                                {u"color"_s, app.colorHex},
                                {u"enabled"_s, enabled.contains(app.id)}});
    return list;
}

void SettingsViewModel::setAppEnabled(const QString& appID, bool enabled)
{
    m_store.editSettings([&](TovimbleSettings& s) {
        // Enabling twice adds no duplicate, while disabling removes every occurrence. No signal is
        // sent from here: the switches follow the store's settingsChanged.
        if (enabled && !s.enabledAppIDs.contains(appID))
            s.enabledAppIDs.append(appID);
        else if (!enabled)
            s.enabledAppIDs.removeAll(appID);
    });
}

QString SettingsViewModel::lastSaveError() const
{
    QStringList errors;
    if (!m_store.lastSaveErrorText().isEmpty())
        errors.append(m_store.lastSaveErrorText());
    // Each part is added only when it has text, so one error alone stands without a blank line.
    if (!m_keySaveError.isEmpty())
        errors.append(m_keySaveError);
    return errors.join(u'\n');
}

bool SettingsViewModel::saveAndClose()
{
    const bool saved = m_store.save();
    QStringList keyErrors;
    // Both key saves run even when the store or the first of them failed, so one failure does not
    // hold back the rest.
    for (const QString& error : {m_model->saveOtherProvidersKeys(), m_webSearch->save()}) {
        if (!error.isEmpty())
            keyErrors.append(error);
    }
    // Replaces the result of the previous attempt, so an old key error disappears once the keys
    // save.
    m_keySaveError = keyErrors.join(u'\n');
    emit lastSaveErrorChanged();
    // A failed save keeps the window open with the reason, so nothing the
    // person entered is lost unnoticed.
    if (!saved || !m_keySaveError.isEmpty())
        return false;
    emit closeRequested();
    return true;
}
