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
// exit, its network only the app's proxy (whose policy admits nothing on
// this machine unless a test admits it).
//   TOVIMBLE_REQUIRE_GUEST(guest);
class VmTestGuest {
public:
    // The size of the guest's shared folder, in MiB.
    static constexpr qint64 sharedFolderLimitMiB = 256;

    // The booted guest, or nullptr (see unavailableReason) when no images are
    // configured or the boot failed.
    static VmTestGuest* acquire();
    static QString unavailableReason();
    // The image folder from TOVIMBLE_VM_IMAGES; empty when not set.
    static QString imagesFolder();
    // Whether TOVIMBLE_SKIP_VM asks to leave the guest out.
    static bool turnedOff();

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

// Skips only when the VM tests were turned off on purpose (TOVIMBLE_SKIP_VM,
// which scripts/test honours); without images otherwise, and when the guest
// does not boot, the test fails, so a run that cannot reach the guest never
// passes for one that checked it.
#define TOVIMBLE_REQUIRE_VM_IMAGES(images)                                             \
    const QString images = VmTestGuest::imagesFolder();                                \
    do {                                                                               \
        if (images.isEmpty()) {                                                        \
            if (VmTestGuest::turnedOff())                                              \
                QSKIP("the VM tests are turned off (TOVIMBLE_SKIP_VM)");               \
            QFAIL("no VM images: set TOVIMBLE_VM_IMAGES (scripts/test does)");         \
        }                                                                              \
    } while (false)

#define TOVIMBLE_REQUIRE_GUEST(guest)                                                  \
    VmTestGuest* guest = VmTestGuest::acquire();                                       \
    do {                                                                               \
        if (!guest) {                                                                  \
            if (VmTestGuest::imagesFolder().isEmpty() && VmTestGuest::turnedOff())     \
                QSKIP("the VM tests are turned off (TOVIMBLE_SKIP_VM)");               \
            QFAIL(qPrintable(VmTestGuest::unavailableReason()));                       \
        }                                                                              \
    } while (false)
