#pragma once

#include <QString>

#include <memory>

// How long a test waits for a boot: the first one of a process may spend
// its KVM time limit before it boots again with software emulation.
constexpr int kGuestBootLimitMs = 120000;

class LinuxBridge;
class LinuxVM;
class VMState;

// One real guest per test executable, booted on first use and shared by the
// test classes of tests/vm: QEMU on the cached images named by
// TOVIMBLE_VM_IMAGES (scripts/test sets it), disk writes thrown away at
// exit, no route out of QEMU's user network.
//   auto* guest = VmTestGuest::acquire();
//   if (!guest) QSKIP(qPrintable(VmTestGuest::skipReason()));
class VmTestGuest {
public:
    // The booted guest, or nullptr (see skipReason) when no images are
    // configured or the boot failed.
    static VmTestGuest* acquire();
    static QString skipReason();
    // The image folder from TOVIMBLE_VM_IMAGES; empty when not set.
    static QString imagesFolder();

    LinuxBridge& bridge() { return *m_bridge; }
    LinuxVM& vm();
    VMState& state() { return *m_state; }
    // The host side of the guest's /mnt/shared.
    QString sharedFolder() const;

    ~VmTestGuest();

private:
    VmTestGuest();
    struct Parts;
    std::unique_ptr<Parts> m_parts;
    VMState* m_state = nullptr;
    LinuxBridge* m_bridge = nullptr;
};

// Skips when no images are configured; fails when they are and the guest
// does not boot.
#define TOVIMBLE_REQUIRE_GUEST(guest)                                                  \
    VmTestGuest* guest = VmTestGuest::acquire();                                       \
    do {                                                                               \
        if (!guest) {                                                                  \
            if (VmTestGuest::imagesFolder().isEmpty())                                 \
                QSKIP("no VM images: set TOVIMBLE_VM_IMAGES (scripts/test does)");     \
            QFAIL(qPrintable(VmTestGuest::skipReason()));                              \
        }                                                                              \
    } while (false)
