#pragma once

#include "vm/terminal/VMTerminalApp.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

#include <memory>

class TerminalLinesModel;
class VMState;
class VMToolRegistry;
Q_MOC_INCLUDE("vm/desktop/VMState.h")
Q_MOC_INCLUDE("vm/clitools/VMToolRegistry.h")

// The terminal's tabs for the tab strip, by row: name, directory and
// whether the tab is the active one.
class TerminalTabsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { IDRole = Qt::UserRole + 1, NameRole, DirectoryRole, ActiveRole };

    explicit TerminalTabsModel(VMTerminalApp* app, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    void follow();

    QPointer<VMTerminalApp> m_app;
    QList<QUuid> m_ids;
};

// What the terminal window and the full-screen terminal show of the
// Terminal app and do with it: the active tab's lines (narrowed by the
// search), the tab strip, the font size, the command line and its history.
// Typed commands run in the active tab's own shell. `fullscreen` picks the
// full-screen terminal's rules: no history, and the count shows every line
// while the search is empty. Main thread.
class TerminalViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMTerminalApp* terminalApp READ terminalApp WRITE setTerminalApp NOTIFY terminalAppChanged)
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY vmStateChanged)
    Q_PROPERTY(bool fullscreen READ fullscreen WRITE setFullscreen NOTIFY fullscreenChanged)
    Q_PROPERTY(QString commandInput READ commandInput WRITE setCommandInput NOTIFY commandInputChanged)
    Q_PROPERTY(bool isSearching READ isSearching NOTIFY searchChanged)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(int matchCount READ matchCount NOTIFY linesChanged)
    Q_PROPERTY(int fontSize READ fontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(QAbstractItemModel* lines READ lines NOTIFY terminalAppChanged)
    Q_PROPERTY(QAbstractItemModel* tabs READ tabs NOTIFY terminalAppChanged)
    Q_PROPERTY(int lineCount READ lineCount NOTIFY linesChanged)
    Q_PROPERTY(int tabCount READ tabCount NOTIFY tabsChanged)
    Q_PROPERTY(bool canAddTab READ canAddTab NOTIFY tabsChanged)
    Q_PROPERTY(QString workingDirectory READ workingDirectory NOTIFY tabsChanged)
    Q_PROPERTY(QString abbreviatedDirectory READ abbreviatedDirectory NOTIFY tabsChanged)
    Q_PROPERTY(bool isBridgeReady READ isBridgeReady NOTIFY bridgeReadyChanged)
    Q_PROPERTY(VMToolRegistry* toolRegistry READ toolRegistry NOTIFY terminalAppChanged)

public:
    static constexpr int commandTimeoutSeconds = 30;
    static constexpr int minFontSize = 8;
    static constexpr int maxFontSize = 24;
    static constexpr int defaultFontSize = 12;

    explicit TerminalViewModel(QObject* parent = nullptr);
    ~TerminalViewModel() override;

    VMTerminalApp* terminalApp() const { return m_app; }
    void setTerminalApp(VMTerminalApp* app);
    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* state);
    bool fullscreen() const { return m_fullscreen; }
    void setFullscreen(bool fullscreen);

    QString commandInput() const { return m_commandInput; }
    void setCommandInput(const QString& text);
    bool isSearching() const { return m_isSearching; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    int matchCount() const;
    int fontSize() const { return m_fontSize; }

    QAbstractItemModel* lines() const;
    QAbstractItemModel* tabs() const { return m_tabs.get(); }
    int lineCount() const;
    int tabCount() const;
    bool canAddTab() const;
    QString workingDirectory() const;
    QString abbreviatedDirectory() const { return abbreviate(workingDirectory()); }
    bool isBridgeReady() const;
    // The app's registry, or one of this view's own without a bridge.
    VMToolRegistry* toolRegistry();

    // "/root" and what lies under it shown from "~".
    static QString abbreviate(const QString& directory);

    Q_INVOKABLE void submitCommand();
    Q_INVOKABLE void recallHistory(bool up);
    Q_INVOKABLE void newTab();
    Q_INVOKABLE void closeTab(const QString& id);
    Q_INVOKABLE void switchTab(const QString& id);
    Q_INVOKABLE void clear();
    Q_INVOKABLE void toggleSearch();
    Q_INVOKABLE void closeSearch();
    Q_INVOKABLE void loadFontSize();
    Q_INVOKABLE void adjustFontSize(int step);
    Q_INVOKABLE void toggleFullscreen();

signals:
    void terminalAppChanged();
    void vmStateChanged();
    void fullscreenChanged();
    void commandInputChanged();
    void searchChanged();
    void fontSizeChanged();
    void linesChanged();
    void tabsChanged();
    void bridgeReadyChanged();
    // A submitted command's run has ended and its output was added.
    void commandFinished();

private:
    QCoro::Task<void> run(QString command);
    void applyFilter();
    void watchBridge();

    QPointer<VMTerminalApp> m_app;
    QPointer<VMState> m_vmState;
    QPointer<QObject> m_watchedBridge;
    std::unique_ptr<TerminalLinesModel> m_lineModel;
    std::unique_ptr<QSortFilterProxyModel> m_filtered;
    std::unique_ptr<TerminalTabsModel> m_tabs;
    std::unique_ptr<VMToolRegistry> m_ownRegistry;
    bool m_fullscreen = false;
    QString m_commandInput;
    bool m_isSearching = false;
    QString m_searchText;
    int m_fontSize = defaultFontSize;
};
