#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

class TovimbleSettingsStore;
class WorkspaceFolderManager;
class WorkspaceOrganizer;

// The Tools tab's "Workspace" section and its shared-folders pane: the
// workspace switches and root, "Organize now", and the person's folders
// shared into the workspace. Setters edit the live settings at once; the
// folder list is saved by the folder manager whenever it changes. Main
// thread only.
class WorkspaceSettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Part of the settings window")
    Q_PROPERTY(bool autoSaveChatsEnabled READ autoSaveChatsEnabled WRITE setAutoSaveChatsEnabled NOTIFY changed)
    Q_PROPERTY(bool autoOrganizeEnabled READ autoOrganizeEnabled WRITE setAutoOrganizeEnabled NOTIFY changed)
    Q_PROPERTY(bool autoBranchOnWrite READ autoBranchOnWrite WRITE setAutoBranchOnWrite NOTIFY changed)
    Q_PROPERTY(QString workspaceRoot READ workspaceRoot WRITE setWorkspaceRoot NOTIFY changed)
    // "Writes each conversation to <root>/Chats as Markdown".
    Q_PROPERTY(QString autoSaveCaption READ autoSaveCaption NOTIFY changed)
    // Why the typed root is not used (the default is then); empty when it is.
    Q_PROPERTY(QString workspaceRootProblem READ workspaceRootProblem NOTIFY changed)
    Q_PROPERTY(bool canOrganize READ canOrganize CONSTANT)
    Q_PROPERTY(bool organizeBusy READ organizeBusy NOTIFY organizeChanged)
    Q_PROPERTY(QString organizeMessage READ organizeMessage NOTIFY organizeChanged)
    Q_PROPERTY(bool hasFolderManager READ hasFolderManager CONSTANT)
    // {id, displayName, mountPoint, report} per shared folder, in order.
    Q_PROPERTY(QVariantList folders READ folders NOTIFY foldersChanged)
    Q_PROPERTY(bool isAdding READ isAdding NOTIFY addingChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY addingChanged)

public:
    WorkspaceSettingsViewModel(TovimbleSettingsStore& store, std::shared_ptr<WorkspaceOrganizer> organizer,
                               WorkspaceFolderManager* folderManager, QObject* parent = nullptr);
    ~WorkspaceSettingsViewModel() override;

    bool autoSaveChatsEnabled() const;
    void setAutoSaveChatsEnabled(bool on);
    bool autoOrganizeEnabled() const;
    void setAutoOrganizeEnabled(bool on);
    bool autoBranchOnWrite() const;
    void setAutoBranchOnWrite(bool on);
    QString workspaceRoot() const;
    void setWorkspaceRoot(const QString& root);
    QString autoSaveCaption() const;
    QString workspaceRootProblem() const;
    bool canOrganize() const { return m_organizer != nullptr; }
    bool organizeBusy() const { return m_organizeBusy; }
    QString organizeMessage() const { return m_organizeMessage; }
    bool hasFolderManager() const { return !m_folderManager.isNull(); }
    QVariantList folders() const;
    bool isAdding() const { return m_isAdding; }
    QString lastError() const { return m_lastError; }

    // Sweeps /root into the kind folders and shows the outcome.
    Q_INVOKABLE void organizeNow();
    // Opens the folder picker; the chosen folder is added.
    Q_INVOKABLE void chooseFolder();
    // Adds the folder at a local path or file: address.
    Q_INVOKABLE void addFolder(const QString& location);
    Q_INVOKABLE void removeFolder(const QString& id);

    // The result line of an organize run from its three counts.
    static QString organizeOutcome(qsizetype moves, qsizetype skipped, qsizetype errors);

signals:
    void changed();
    void organizeChanged();
    void foldersChanged();
    void addingChanged();

private:
    TovimbleSettingsStore& m_store;
    std::shared_ptr<WorkspaceOrganizer> m_organizer;
    QPointer<WorkspaceFolderManager> m_folderManager;
    bool m_organizeBusy = false;
    // What the field holds while it is refused: never saved, so nothing
    // (the code editor's project, the test harness) works in it.
    std::optional<QString> m_refusedRoot;
    QString m_organizeMessage;
    bool m_isAdding = false;
    QString m_lastError;
};
