#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class LinuxBootManager;
class LinuxVM;
class VMState;
class VMTerminalApp;
Q_MOC_INCLUDE("vm/guest/LinuxBootManager.h")
Q_MOC_INCLUDE("vm/guest/LinuxVM.h")

// The workspace's Linux app: the guest itself, with its console and boot
// images, as the Linux app view shows them. Its only state of its own is
// whether a boot was started from it. Main thread.
class VMLinuxApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Built by the workspace bootstrap")
    Q_PROPERTY(LinuxVM* linuxVM READ linuxVM CONSTANT)
    Q_PROPERTY(LinuxBootManager* bootManager READ bootManager CONSTANT)
    Q_PROPERTY(bool isBooted READ isBooted WRITE setBooted NOTIFY isBootedChanged)

public:
    VMLinuxApp(VMState* vmState, LinuxVM* linuxVM, LinuxBootManager* bootManager, QObject* parent = nullptr);

    LinuxVM* linuxVM() const;
    LinuxBootManager* bootManager() const;
    VMState* vmState() const;
    VMTerminalApp* terminalApp() const;
    void setTerminalApp(VMTerminalApp* app);

    bool isBooted() const { return m_isBooted; }
    void setBooted(bool booted);

signals:
    void isBootedChanged();

private:
    QPointer<VMState> m_vmState;
    QPointer<LinuxVM> m_linuxVM;
    QPointer<LinuxBootManager> m_bootManager;
    QPointer<VMTerminalApp> m_terminalApp;
    bool m_isBooted = false;
};
