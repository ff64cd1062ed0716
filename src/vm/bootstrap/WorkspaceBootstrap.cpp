#include "vm/bootstrap/WorkspaceBootstrap.h"

#include "core/AppSupportDirectory.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxBootManager.h"
#include "vm/guest/LinuxVM.h"

namespace WorkspaceBootstrap {

WorkspaceBundle makeBundle(VMState& vmState, const LinuxVMOptions& options)
{
    // The host side of the guest's /mnt/shared.
    const QString transferFolder = appSupportDirectory(QStringLiteral("v2/LinuxTransfer"));
    auto* linuxVM = new LinuxVM(transferFolder, options);
    auto* bootManager = new LinuxBootManager(options.vmDirectory, options.resourceDirectory);
    WorkspaceBundle bundle;
    bundle.linuxBridge = std::make_unique<LinuxBridge>(linuxVM, transferFolder, bootManager);
    bundle.linuxVM = linuxVM;
    bundle.bootManager = bootManager;
    bundle.linuxBridge->setVMState(&vmState);
    vmState.setLinuxBridge(bundle.linuxBridge.get());
    return bundle;
}

} // namespace WorkspaceBootstrap
