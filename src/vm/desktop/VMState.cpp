#include "vm/desktop/VMState.h"

#include "vm/bridge/LinuxBridge.h"

VMState::VMState(QObject* parent) : QObject(parent) {}

void VMState::setShadowMode(bool shadowMode)
{
    if (m_shadowMode == shadowMode)
        return;
    m_shadowMode = shadowMode;
    emit shadowModeChanged();
}

void VMState::setLinuxBridge(LinuxBridge* bridge)
{
    if (m_linuxBridge == bridge)
        return;
    m_linuxBridge = bridge;
    emit linuxBridgeChanged();
}
