#pragma once

#include "vm/guest/LinuxVMOptions.h"

#include <memory>

class LinuxBootManager;
class LinuxBridge;
class LinuxVM;
class VMState;

// What the workspace bootstrap builds. The bridge owns the VM and the boot
// manager; the two pointers are for the objects that work with them.
struct WorkspaceBundle {
    std::unique_ptr<LinuxBridge> linuxBridge;
    LinuxVM* linuxVM = nullptr;
    LinuxBootManager* bootManager = nullptr;
};

// Builds the workspace's guest, boot-image manager and bridge once per app
// start, links the bridge and the VM state, and boots nothing.
namespace WorkspaceBootstrap {
WorkspaceBundle makeBundle(VMState& vmState, const LinuxVMOptions& options = {});
}
