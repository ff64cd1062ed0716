/*
 * Declares the two halves of a tool manager for QML: a list model that turns a tool registry's
 * catalogue into rows, and a view model holding the search, category and install state around it.
 * The registry and the VM state are set from outside and are not owned, while the catalogue model
 * and the proxy model belong to the view model. Properties that change together share one notify
 * signal: search text and category use filterChanged, the install flag and its output use
 * installChanged.
 */
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

class VMState;
class VMToolRegistry;
// The pointer property types are only forward-declared here, but moc's generated code needs them
// complete. These macros make that code include the headers, so users of this one need not.
Q_MOC_INCLUDE("vm/desktop/VMState.h")
Q_MOC_INCLUDE("vm/clitools/VMToolRegistry.h")

// The registry's catalogue as rows, changed in place after every scan and
// every "AI" switch.
class ToolCatalogModel : public QAbstractListModel {
    Q_OBJECT

public:
    // Starts above Qt::UserRole to stay clear of Qt's built-in roles. QML reaches a role by its
    // name in roleNames(), so a role added here needs an entry there too.
    enum Role {
        IDRole = Qt::UserRole + 1,
        BinaryNameRole,
        DisplayNameRole,
        DescriptionRole,
        CategoryRole,
        CanInstallRole,
        IsAgentUsableRole,
        IsInstalledRole,
    };

    explicit ToolCatalogModel(VMToolRegistry* registry, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // Turns null by itself when the registry is destroyed, so it must be checked before each use.
    QPointer<VMToolRegistry> m_registry;
};

// The VM tool manager: the catalogue grouped by category, searched and
// narrowed to one category, one-click installs and a free-form command
// through the workspace's bridge, rescans, and each tool's "AI" switch.
// Main thread.
class ToolInstallViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMToolRegistry* registry READ registry WRITE setRegistry NOTIFY registryChanged)
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY vmStateChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY filterChanged)
    Q_PROPERTY(QString selectedCategory READ selectedCategory NOTIFY filterChanged)
    Q_PROPERTY(QString customInstallCommand READ customInstallCommand WRITE setCustomInstallCommand NOTIFY
                   customInstallCommandChanged)
    Q_PROPERTY(bool isInstalling READ isInstalling NOTIFY installChanged)
    Q_PROPERTY(QString installOutput READ installOutput NOTIFY installChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY registryStateChanged)
    Q_PROPERTY(int installedCount READ installedCount NOTIFY registryStateChanged)
    Q_PROPERTY(QAbstractItemModel* tools READ tools NOTIFY registryChanged)
    Q_PROPERTY(QStringList categoryOrder READ categoryOrder CONSTANT)

public:
    static constexpr int commandTimeoutSeconds = 120;

    // QML creates the object without arguments, so the registry and the VM state are null until
    // their setters run.
    explicit ToolInstallViewModel(QObject* parent = nullptr);
    ~ToolInstallViewModel() override;

    VMToolRegistry* registry() const { return m_registry; }
    void setRegistry(VMToolRegistry* registry);
    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* state);

    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    // Empty: every category.
    QString selectedCategory() const { return m_selectedCategory; }
    QString customInstallCommand() const { return m_customInstallCommand; }
    void setCustomInstallCommand(const QString& text);
    bool isInstalling() const { return m_isInstalling; }
    QString installOutput() const { return m_installOutput; }
    bool isScanning() const;
    int installedCount() const;
    QAbstractItemModel* tools() const;
    static QStringList categoryOrder();

    // The entries shown in one category's section, in catalogue order.
    QStringList filteredToolIDs(const QString& category) const;
    // Builds the whole ID list just to count it. A method has no notify signal, so a QML binding
    // must also read a property such as searchText to be evaluated again.
    Q_INVOKABLE int sectionCount(const QString& category) const { return int(filteredToolIDs(category).size()); }
    Q_INVOKABLE static QString categoryTitle(const QString& category);
    Q_INVOKABLE static QString categorySymbol(const QString& category);

    Q_INVOKABLE void selectAll();
    Q_INVOKABLE void selectCategory(const QString& category);
    Q_INVOKABLE void installTool(const QString& id);
    Q_INVOKABLE void runCustomCommand();
    Q_INVOKABLE void scan();
    Q_INVOKABLE void setAgentUsable(const QString& id, bool usable);

signals:
    void registryChanged();
    void vmStateChanged();
    void filterChanged();
    void customInstallCommandChanged();
    void installChanged();
    void registryStateChanged();
    // An install or a custom command has ended, its rescan included.
    void commandFinished();

private:
    class Filter;
    // The strings are taken by value on purpose: a coroutine keeps such parameters in its frame,
    // whereas references could dangle after the first suspension.
    QCoro::Task<void> runInstall(QString command, QString heading, QString failurePrefix, QString successLine,
                                 bool clearsField);
    bool accepts(int sourceRow) const;
    void refilter();

    QPointer<VMToolRegistry> m_registry;
    QPointer<VMState> m_vmState;
    std::unique_ptr<ToolCatalogModel> m_catalog;
    // Declared after m_catalog, so it is destroyed before it.
    std::unique_ptr<QSortFilterProxyModel> m_filtered;
    QString m_searchText;
    QString m_selectedCategory;
    QString m_customInstallCommand;
    bool m_isInstalling = false;
    QString m_installOutput;
};
