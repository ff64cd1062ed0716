#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

class VMPackageManagerApp;
class VMToolRegistry;
Q_MOC_INCLUDE("vm/apps/VMPackageManagerApp.h")

// The Packages window: the tools found in the guest (with their "AI"
// switch and a remove button) beside the packages installed here, the
// registry's catalogue by category, and a search of the guest's package
// lists whose hits can be installed. Every action is the agent's own tool
// call (packages_install, packages_uninstall, packages_search) through the
// package app. Main thread.
class PackageManagerViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMPackageManagerApp* packageApp READ packageApp WRITE setPackageApp NOTIFY packageAppChanged)
    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY listsChanged)
    // Each: {id, binaryName, displayName, description, installCommand,
    // isAgentUsable, isInstalled, symbol}.
    Q_PROPERTY(QVariantList installedTools READ installedTools NOTIFY listsChanged)
    // Names of packages installed here that no catalogue tool stands for.
    Q_PROPERTY(QStringList installedPackages READ installedPackages NOTIFY listsChanged)
    // Each: {key, title, symbol, tools: [as above]}; empty sections left out.
    Q_PROPERTY(QVariantList catalogSections READ catalogSections NOTIFY listsChanged)
    Q_PROPERTY(QString searchQuery READ searchQuery WRITE setSearchQuery NOTIFY searchChanged)
    Q_PROPERTY(QString searchResults READ searchResults NOTIFY searchChanged)
    // The hits of the last search: {name, description}.
    Q_PROPERTY(QVariantList searchHits READ searchHits NOTIFY searchChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY searchChanged)

public:
    explicit PackageManagerViewModel(QObject* parent = nullptr);

    VMPackageManagerApp* packageApp() const { return m_packageApp; }
    void setPackageApp(VMPackageManagerApp* app);
    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tab);
    bool isWorking() const;
    QVariantList installedTools() const;
    QStringList installedPackages() const;
    QVariantList catalogSections() const;
    QString searchQuery() const { return m_searchQuery; }
    void setSearchQuery(const QString& query);
    QString searchResults() const { return m_searchResults; }
    QVariantList searchHits() const;
    bool isSearching() const { return m_searches > 0; }

    Q_INVOKABLE void install(const QString& name);
    Q_INVOKABLE void uninstall(const QString& name);
    Q_INVOKABLE void runSearch();
    Q_INVOKABLE void setAgentUsable(const QString& id, bool usable);

    // The operations behind them, awaitable for tests.
    QCoro::Task<void> installPackage(QString name);
    QCoro::Task<void> uninstallPackage(QString name);
    QCoro::Task<void> search(QString query);

    // "name - description" lines of a search answer.
    static QVariantList parseSearchHits(const QString& results);

signals:
    void packageAppChanged();
    void selectedTabChanged();
    void listsChanged();
    void searchChanged();

private:
    QCoro::Task<void> runTool(QString tool, QString key, QString value);
    VMToolRegistry* registry() const;

    QPointer<VMPackageManagerApp> m_packageApp;
    QList<QMetaObject::Connection> m_connections;
    int m_selectedTab = 0;
    QString m_searchQuery;
    QString m_searchResults;
    int m_searches = 0;
};
