#include "vm/desktop/VMLinuxApp.h"

#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"
#include "vm/terminal/VMTerminalApp.h"

VMLinuxApp::VMLinuxApp(VMState* vmState, LinuxVM* linuxVM, LinuxBootManager* bootManager, QObject* parent)
    : QObject(parent), m_vmState(vmState), m_linuxVM(linuxVM), m_bootManager(bootManager)
{
}

void VMLinuxApp::setBooted(bool booted)
{
    if (booted == m_isBooted)
        return;
    m_isBooted = booted;
    emit isBootedChanged();
}

LinuxVM* VMLinuxApp::linuxVM() const
{
    return m_linuxVM;
}

LinuxBootManager* VMLinuxApp::bootManager() const
{
    return m_bootManager;
}

VMState* VMLinuxApp::vmState() const
{
    return m_vmState;
}

VMTerminalApp* VMLinuxApp::terminalApp() const
{
    return m_terminalApp;
}

void VMLinuxApp::setTerminalApp(VMTerminalApp* app)
{
    m_terminalApp = app;
}
