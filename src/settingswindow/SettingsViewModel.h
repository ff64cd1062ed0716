#pragma once

#include "settingswindow/SettingsSearchHelper.h"
#include "settingswindow/SettingsServices.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class CustomToolsViewModel;
class DiagnosticsViewModel;
class EmailAccountSettingsViewModel;
class TrainingDataViewModel;
class GatewaySettingsViewModel;
class LocalServerSectionViewModel;
class GeneralSettingsViewModel;
class HostControlSettingsViewModel;
class ModelSettingsViewModel;
class ProfileEditorViewModel;
class WebSearchSettingsViewModel;
class WorkspaceSettingsViewModel;
Q_MOC_INCLUDE("settingswindow/CustomToolsViewModel.h")
Q_MOC_INCLUDE("settingswindow/DiagnosticsViewModel.h")
Q_MOC_INCLUDE("settingswindow/EmailAccountSettingsViewModel.h")
Q_MOC_INCLUDE("settingswindow/TrainingDataViewModel.h")
Q_MOC_INCLUDE("settingswindow/GeneralSettingsViewModel.h")
Q_MOC_INCLUDE("gateway/views/GatewaySettingsViewModel.h")
Q_MOC_INCLUDE("localserver/views/LocalServerSectionViewModel.h")
Q_MOC_INCLUDE("hostcontrol/views/HostControlSettingsViewModel.h")
Q_MOC_INCLUDE("settingswindow/ModelSettingsViewModel.h")
Q_MOC_INCLUDE("settingswindow/ProfileEditorViewModel.h")
Q_MOC_INCLUDE("settingswindow/WebSearchSettingsViewModel.h")
Q_MOC_INCLUDE("settingswindow/WorkspaceSettingsViewModel.h")

// The settings window's state for one opening: the tab shown, the search,
// the "Enabled Apps" switches, "Done", and the view models of the tabs.
// Made afresh each time the window opens, so every opening starts on the
// General tab with an empty search. Main thread only.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the app coordinator for each opening")
    // {title, symbol} per tab, in tab-bar order.
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)
    // The title of the tab shown: "General", "Model", "Tools", "Diagnostics".
    Q_PROPERTY(QString selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    // {label, tab, section, path} per match, in tab order and each tab's
    // page order.
    Q_PROPERTY(QVariantList searchResults READ searchResults NOTIFY searchChanged)
    // {id, name, symbol, color, enabled} per app of the built-in catalogue.
    Q_PROPERTY(QVariantList enabledApps READ enabledApps NOTIFY enabledAppsChanged)
    // What the last "Done" could not save; empty otherwise.
    Q_PROPERTY(QString lastSaveError READ lastSaveError NOTIFY lastSaveErrorChanged)
    Q_PROPERTY(GeneralSettingsViewModel* general READ general CONSTANT)
    Q_PROPERTY(ModelSettingsViewModel* model READ model CONSTANT)
    Q_PROPERTY(ProfileEditorViewModel* profile READ profile CONSTANT)
    Q_PROPERTY(WebSearchSettingsViewModel* webSearch READ webSearch CONSTANT)
    Q_PROPERTY(DiagnosticsViewModel* diagnostics READ diagnostics CONSTANT)
    Q_PROPERTY(WorkspaceSettingsViewModel* workspace READ workspace CONSTANT)
    Q_PROPERTY(EmailAccountSettingsViewModel* email READ email CONSTANT)
    // The "Custom Tools" section's model; null without a custom tool manager.
    Q_PROPERTY(CustomToolsViewModel* customTools READ customTools CONSTANT)
    // Null when the app has no host control service.
    Q_PROPERTY(HostControlSettingsViewModel* hostControl READ hostControl CONSTANT)
    // The gateway's screen and the "Platform Gateway" row; null without a
    // gateway (no agent database).
    Q_PROPERTY(GatewaySettingsViewModel* platformGateway READ platformGateway CONSTANT)
    // The "Local Network Access" section; null without the local server.
    Q_PROPERTY(LocalServerSectionViewModel* localServer READ localServer CONSTANT)
    // Null without a training-data miner.
    Q_PROPERTY(TrainingDataViewModel* trainingData READ trainingData CONSTANT)

public:
    explicit SettingsViewModel(const SettingsServices& services, QObject* parent = nullptr);
    ~SettingsViewModel() override;

    static QVariantList tabs();
    QString selectedTab() const { return toString(m_selectedTab); }
    void setSelectedTab(const QString& tab);
    QString searchText() const { return m_searchText; }
    // Every change follows the first match's tab.
    void setSearchText(const QString& text);
    QVariantList searchResults() const;
    QVariantList enabledApps() const;
    QString lastSaveError() const;

    GeneralSettingsViewModel* general() const { return m_general.get(); }
    ModelSettingsViewModel* model() const { return m_model.get(); }
    ProfileEditorViewModel* profile() const { return m_profile.get(); }
    WebSearchSettingsViewModel* webSearch() const { return m_webSearch.get(); }
    DiagnosticsViewModel* diagnostics() const { return m_diagnostics.get(); }
    WorkspaceSettingsViewModel* workspace() const { return m_workspace.get(); }
    EmailAccountSettingsViewModel* email() const { return m_email.get(); }
    CustomToolsViewModel* customTools() const { return m_customTools.get(); }
    HostControlSettingsViewModel* hostControl() const { return m_hostControl.get(); }
    GatewaySettingsViewModel* platformGateway() const { return m_platformGateway.get(); }
    LocalServerSectionViewModel* localServer() const { return m_localServer.get(); }
    TrainingDataViewModel* trainingData() const { return m_trainingData.get(); }

    // Opens the match's tab and empties the search.
    Q_INVOKABLE void selectSearchResult(int index);
    // The page of a tab that the search reads, built by the window apart
    // from the shown one and kept while a search goes on; its texts are
    // read again at each change of the search, so a text that changed
    // meanwhile (a key read from the keyring) is found as it reads now.
    Q_INVOKABLE void setSearchPage(const QString& tab, QQuickItem* page);
    // The item of the shown page that shows a match, to scroll to; null
    // when it is not shown.
    Q_INVOKABLE QQuickItem* itemShowing(QQuickItem* page, const QString& label, const QString& section) const;
    Q_INVOKABLE void setAppEnabled(const QString& appID, bool enabled);
    // "Done": saves the settings and the keys typed here; closes the window
    // (closeRequested) only when everything was saved, and keeps it open
    // with lastSaveError shown otherwise.
    Q_INVOKABLE bool saveAndClose();

signals:
    void selectedTabChanged();
    void searchChanged();
    void enabledAppsChanged();
    void lastSaveErrorChanged();
    void closeRequested();

private:
    void readSearchPages();
    QList<SettingsSearchHelper::SettingsEntry> searchMatches() const;

    TovimbleSettingsStore& m_store;
    SettingsTab m_selectedTab = SettingsTab::general;
    QString m_searchText;
    // Each tab's page for the search, in tab order, and their texts as
    // read at the search's last change.
    QMap<SettingsTab, QPointer<QQuickItem>> m_searchPages;
    QList<SettingsSearchHelper::SettingsEntry> m_searchEntries;
    // The keys saved beside the store: other providers' and search keys.
    QString m_keySaveError;
    std::unique_ptr<GeneralSettingsViewModel> m_general;
    std::unique_ptr<ModelSettingsViewModel> m_model;
    std::unique_ptr<ProfileEditorViewModel> m_profile;
    std::unique_ptr<WebSearchSettingsViewModel> m_webSearch;
    std::unique_ptr<DiagnosticsViewModel> m_diagnostics;
    std::unique_ptr<WorkspaceSettingsViewModel> m_workspace;
    std::unique_ptr<EmailAccountSettingsViewModel> m_email;
    std::unique_ptr<CustomToolsViewModel> m_customTools;
    std::unique_ptr<HostControlSettingsViewModel> m_hostControl;
    std::unique_ptr<GatewaySettingsViewModel> m_platformGateway;
    std::unique_ptr<LocalServerSectionViewModel> m_localServer;
    std::unique_ptr<TrainingDataViewModel> m_trainingData;
};
