#pragma once

#include "vm/desktop/VMFileNode.h"
#include "vm/desktop/VMSession.h"

#include <QAbstractListModel>
#include <QPointer>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>

class IDEEditorState;
class VMNotesApp;
class VMState;
Q_MOC_INCLUDE("vm/desktop/VMState.h")
Q_MOC_INCLUDE("vm/apps/VMNotesApp.h")

// The open windows of the desktop session as rows in their stored order,
// minimised ones included. Rows are added and removed, never moved: a row's
// delegate (and the app content it hosts) lives as long as its window, and
// the stacking order is the zIndex role.
class DesktopWindowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        WindowIDRole = Qt::UserRole + 1,
        AppIDRole,
        TitleRole,
        FrameXRole,
        FrameYRole,
        FrameWidthRole,
        FrameHeightRole,
        IsActiveRole,
        IsMinimizedRole,
        IsMaximizedRole,
        ZIndexRole,
        SymbolRole,
        ColorHexRole,
        AcceptsFileDropRole,
        // The file the window was opened on (a picture from the desktop);
        // empty for none.
        FilePathRole,
    };

    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `windows`: removed windows leave, new ones are
    // appended, the others change in place.
    void sync(const QList<VMWindow>& windows, const QHash<QUuid, QString>& filePaths = {});

private:
    QList<VMWindow> m_windows;
    QHash<QUuid, QString> m_filePaths;
};

// What the workspace desktop shows and every action a person takes on it:
// the windows (moved, resized, stacked, minimised, maximised, closed), the
// dock's apps with their running dots and the shadow-mode switch, the file
// icons of the workspace's home folder, and opening a file by double
// click. Everything lasting goes through VMState. Main thread.
class DesktopViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMState* vmState READ vmState WRITE setVMState NOTIFY vmStateChanged)
    // Handed to the file opener; either may be null.
    Q_PROPERTY(VMNotesApp* notesApp READ notesApp WRITE setNotesApp NOTIFY appsChanged)
    // The code editor's IDEEditorState.
    Q_PROPERTY(QObject* codeEditor READ codeEditorObject WRITE setCodeEditorObject NOTIFY appsChanged)
    Q_PROPERTY(DesktopWindowsModel* windows READ windows CONSTANT)
    Q_PROPERTY(bool hasOpenWindows READ hasOpenWindows NOTIFY windowsChanged)
    // Each: {id, name, systemImage, colorHex, isRunning}, by name.
    Q_PROPERTY(QVariantList dockApps READ dockApps NOTIFY dockChanged)
    // Each: {path, name, symbol}; at most kMaxDesktopIcons.
    Q_PROPERTY(QVariantList desktopIcons READ desktopIcons NOTIFY desktopIconsChanged)
    Q_PROPERTY(QString wallpaperColorHex READ wallpaperColorHex NOTIFY windowsChanged)
    Q_PROPERTY(bool shadowMode READ shadowMode NOTIFY shadowModeChanged)

public:
    static constexpr int kMaxDesktopIcons = 24;
    static constexpr double kTitleBarHeight = 32;
    // A maximised window leaves this much of the desktop's height free for
    // the dock.
    static constexpr double kMaximizedBottomGap = 70;

    explicit DesktopViewModel(QObject* parent = nullptr);

    VMState* vmState() const { return m_vmState; }
    void setVMState(VMState* vmState);
    VMNotesApp* notesApp() const;
    void setNotesApp(VMNotesApp* app);
    IDEEditorState* codeEditor() const;
    void setCodeEditor(IDEEditorState* editor);
    QObject* codeEditorObject() const;
    void setCodeEditorObject(QObject* editor);

    DesktopWindowsModel* windows() { return &m_windows; }
    bool hasOpenWindows() const;
    QVariantList dockApps() const;
    QVariantList desktopIcons() const;
    QString wallpaperColorHex() const;
    bool shadowMode() const;

    // The size the desktop surface measures; frames are kept on it.
    Q_INVOKABLE void setDesktopSize(double width, double height);
    // Opens one more window of the app; when all its windows are
    // minimised, brings the latest of them back instead.
    Q_INVOKABLE void openApp(const QString& appID);
    Q_INVOKABLE void closeWindow(const QString& windowID);
    Q_INVOKABLE void focusWindow(const QString& windowID);
    Q_INVOKABLE void minimizeWindow(const QString& windowID);
    // Maximises a window, or returns a maximised one to its frame.
    Q_INVOKABLE void toggleMaximize(const QString& windowID);
    // The end of a title-bar drag: the frame moves by the translation.
    Q_INVOKABLE void moveWindow(const QString& windowID, double dx, double dy);
    // The end of a resize drag: the frame grows by the translation, never
    // below the smallest window.
    Q_INVOKABLE void resizeWindow(const QString& windowID, double dx, double dy);
    Q_INVOKABLE void toggleShadowMode();
    // Only the terminal's icon switches the full-screen terminal.
    Q_INVOKABLE void toggleTerminalFullscreen(const QString& appID);
    // Opens the file in the app that suits it, without waiting.
    Q_INVOKABLE void openFile(const QString& path);

    // The symbol of a desktop icon: a folder's own, else by the name's last
    // extension.
    static QString iconSymbolName(const QString& fileName, bool isDirectory = false);
    // The first kMaxDesktopIcons entries of the tree's top folder, hidden
    // ones left out.
    static QList<VMFileNode> desktopNodes(const std::optional<VMFileNode>& tree);

signals:
    void vmStateChanged();
    void appsChanged();
    void windowsChanged();
    void dockChanged();
    void desktopIconsChanged();
    void shadowModeChanged();

private:
    void syncWindows();
    std::optional<VMWindow> window(const QString& windowID) const;

    QPointer<VMState> m_vmState;
    QPointer<VMNotesApp> m_notesApp;
    QPointer<IDEEditorState> m_codeEditor;
    DesktopWindowsModel m_windows;
    QList<QMetaObject::Connection> m_connections;
};
