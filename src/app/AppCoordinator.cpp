#include "app/AppCoordinator.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "vm/bootstrap/VMFirewall.h"
#include "vm/bootstrap/WorkspaceBootstrap.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

AppCoordinator::AppCoordinator(QObject* parent) : QObject(parent)
{
    // Workspace: the guest, its boot images and the bridge; nothing boots
    // here.
    m_vmState = std::make_unique<VMState>();
    try {
        m_linuxBridge = WorkspaceBootstrap::makeBundle(*m_vmState).linuxBridge;
    } catch (const std::exception& error) {
        qCCritical(lcVm) << "AppCoordinator: Linux bridge not available —" << error.what();
    }
    if (m_linuxBridge)
        m_vmFirewall = std::make_unique<VMFirewall>(m_linuxBridge.get());

    // Background work once everything is built. The firewall's first run
    // boots the guest.
    if (m_vmFirewall)
        detachTask(m_vmFirewall->applyDefaultRules(), lcVm, QStringLiteral("VMFirewall: start-up rules"));
}

AppCoordinator::~AppCoordinator() = default;
