/*
 * Declares a list model of coloured console lines and the QML view model that owns it and controls
 * a Linux guest. The view model keeps little state of its own: its status getters read the guest
 * and its boot manager through the current app at each call, and the change signals tell QML when
 * to read again. Boot, shutdown and commands are started from invokable methods that do not wait
 * for them to end.
 */
#pragma once

#include "core/ScrollBackListModel.h"

#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <memory>

class LinuxBootManager;
class LinuxVM;
class VMLinuxApp;
// The property's pointer type is only forward-declared here; this gives the code moc generates the
// full class.
Q_MOC_INCLUDE("vm/desktop/VMLinuxApp.h")

// The guest's console lines by row: new lines come at the end, the oldest
// scroll away at the front. Each row has its colour.
class ConsoleLinesModel : public ScrollBackListModel {
    Q_OBJECT

public:
    // Starts above Qt::UserRole so that the values do not collide with Qt's own roles.
    enum Role { TextRole = Qt::UserRole + 1, ColorRole };

    using ScrollBackListModel::ScrollBackListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    // Takes the whole current buffer, not just the lines added since the last call.
    void follow(const QStringList& now);

private:
    QStringList m_lines;
};

// What the Linux app view shows of the guest and does with it: status,
// error, the Boot, Shutdown and Setup Info controls, the console and the
// raw command line. Main thread.
class LinuxTerminalViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(VMLinuxApp* linuxApp READ linuxApp WRITE setLinuxApp NOTIFY linuxAppChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QColor statusColor READ statusColor NOTIFY statusChanged)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY statusChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY statusChanged)
    Q_PROPERTY(bool isReady READ isReady NOTIFY statusChanged)
    Q_PROPERTY(QString vmDirectory READ vmDirectory NOTIFY linuxAppChanged)
    Q_PROPERTY(bool showsSetupInfo READ showsSetupInfo NOTIFY statusChanged)
    Q_PROPERTY(bool showsBoot READ showsBoot NOTIFY statusChanged)
    Q_PROPERTY(bool showsShutdown READ showsShutdown NOTIFY statusChanged)
    Q_PROPERTY(bool showsConsole READ showsConsole NOTIFY statusChanged)
    Q_PROPERTY(QAbstractItemModel* console READ console CONSTANT)
    Q_PROPERTY(QString inputText READ inputText WRITE setInputText NOTIFY inputTextChanged)

public:
    static constexpr int commandTimeoutSeconds = 30;

    explicit LinuxTerminalViewModel(QObject* parent = nullptr);
    ~LinuxTerminalViewModel() override;

    VMLinuxApp* linuxApp() const { return m_app; }
    void setLinuxApp(VMLinuxApp* app);

    QString statusText() const;
    QColor statusColor() const;
    bool isRunning() const;
    QString errorMessage() const;
    bool isReady() const;
    QString vmDirectory() const;
    // These three exclude each other and one of them is true at each moment: running gives
    // Shutdown, otherwise ready gives Boot and not ready gives Setup Info.
    bool showsSetupInfo() const { return !isReady() && !isRunning(); }
    bool showsBoot() const { return isReady() && !isRunning(); }
    bool showsShutdown() const { return isRunning(); }
    bool showsConsole() const;
    // The model is made in the constructor and not replaced when the app changes, so the property
    // can be CONSTANT.
    QAbstractItemModel* console() const { return m_console.get(); }
    QString inputText() const { return m_inputText; }
    void setInputText(const QString& text);

    // Static because ConsoleLinesModel colours its rows with it and has no view model to ask.
    static QColor lineColor(const QString& text);

    Q_INVOKABLE void submitCommand();
    Q_INVOKABLE void showSetupInfo();
    Q_INVOKABLE void bootVM();
    Q_INVOKABLE void shutdownVM();
    Q_INVOKABLE void openImageFolder();

signals:
    void linuxAppChanged();
    void statusChanged();
    void inputTextChanged();
    // A Boot or Shutdown started here has returned.
    void controlFinished();

private:
    QCoro::Task<void> runBoot();
    QCoro::Task<void> runShutdown();
    // Null without an app, so callers test the result before using it.
    LinuxVM* vm() const;
    LinuxBootManager* bootManager() const;

    // Not owned; becomes null when the app is destroyed, and the getters then answer as if no app
    // were set.
    QPointer<VMLinuxApp> m_app;
    std::unique_ptr<ConsoleLinesModel> m_console;
    QString m_inputText;
};
