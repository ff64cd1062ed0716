#pragma once

#include "vm/guest/LinuxVMOptions.h"

#include <QString>
#include <QStringList>

// Everything one QEMU launch needs to know.
struct QemuLaunchPlan {
    QString kernelPath;
    QString initrdPath;    // empty: boot without an initial ramdisk
    QString rootDiskPath;
    QString sharedDirectory;  // shared with the guest as the 9p tag "shared"
    int serialFd = -1;        // connected socket for the kernel's console (ttyS0)
    int consoleFd = -1;       // connected socket for the command port
    int controlFd = -1;       // connected socket for the control port
    int monitorFd = -1;       // connected socket for QEMU's monitor (QMP); -1: none
    // An open saved machine to start from instead of booting (see
    // savedBootKey); -1: boot.
    int incomingFd = -1;
    bool useKvm = false;
    // The firmware QEMU starts (-bios); empty: its default (SeaBIOS).
    QString firmwarePath;
    // The most the guest may write a second to its root disk and to the
    // shared folder; 0: no cap. Not part of the machine a saved one fits.
    qint64 diskWriteBytesPerSecond = 0;
    qint64 sharedFolderWriteBytesPerSecond = 0;
    // The guest's one way out: connections to the proxy's guest address run
    // `relayProgram` (socat), which joins them to this Unix socket. Either
    // empty: the guest reaches nothing.
    QString proxySocketPath;
    QString relayProgram;
    // Where the relay writes its own messages (never into the guest's
    // connection); empty: it does not log.
    QString relayLogPath;
    LinuxVMOptions options;
};

// Names of the guest's two serial ports; the guest finds them by name.
inline constexpr char kConsolePortName[] = "org.tovimble.console";
inline constexpr char kControlPortName[] = "org.tovimble.control";

// The kernel command line: console on the first UART (kept off the command
// port), quiet, and the options that shorten a boot under emulation.
QString guestKernelCommandLine(bool softwareEmulation);

// The minimal firmware (qboot) beside the emulator's own data, or empty.
// Under software emulation SeaBIOS takes about a third of a second to hand
// over to the kernel, qboot next to nothing; the kernel assigns the PCI
// resources itself.
QString minimalFirmwarePath(const QString& qemuProgram);

// Whether KVM can run a guest here, and if not, why, in words for the
// person ("the processor offers no hardware virtualisation …"). /dev/kvm
// can open and even make machines where the processor offers no VT-x or
// AMD-V to this system (a hypervisor that hides them): a guest then never
// boots, so on x86 the processor's flags are read too.
struct KvmAvailability {
    bool usable = false;
    QString reason;  // empty when usable
};
KvmAvailability kvmAvailability(const QString& device = QStringLiteral("/dev/kvm"),
                                const QString& cpuInfo = QStringLiteral("/proc/cpuinfo"));
// kvmAvailability().usable.
bool kvmUsable();

// A KVM that could not boot the guest (a nested one that hangs or stops
// it) is noted in `folder` for this start of the computer: later starts
// of the app go straight to software emulation, and KVM is tried again
// once the computer has restarted. An empty folder notes nothing.
void noteKvmFailed(const QString& folder);
bool kvmFailedSinceComputerStarted(const QString& folder);

// "raw" or "qcow2", from the image's first bytes.
QString diskImageFormat(const QString& path);

// What the guest's writes can still add to the disk image at `path` on the
// host, at most: a raw image its holes; a qcow2 image its virtual size and
// the tables that map it, less what it holds. With `throwAwayCopy`, what
// the copy QEMU keeps writes in (snapshot=on) can grow to: all of it. -1
// when the image cannot be read.
qint64 diskImageGrowth(const QString& path, bool throwAwayCopy = false);

// The guest-side forward to the network proxy, for QEMU's user network;
// empty when the plan has no proxy or its paths cannot be passed safely.
QString guestProxyForward(const QemuLaunchPlan& plan);

QStringList qemuArguments(const QemuLaunchPlan& plan);

// Names the machine a plan boots: the same key for plans a saved machine
// can be restored into (the images, the emulator and the machine's shape
// alike), whatever their sockets, folders and disk paths. Files are known
// by path, size and modification time.
QString savedBootKey(const QemuLaunchPlan& plan, const QString& qemuProgram);
