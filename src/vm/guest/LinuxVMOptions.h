#pragma once

#include <QString>

#include <optional>

// How the guest machine is built. The defaults are the app's; the settings
// store will supply the user's choices here once it exists.
struct LinuxVMOptions {
    // Where the boot images are; empty: the bundled folder when it holds
    // both required images, else "v2/LinuxVM" of the data folder.
    QString vmDirectory;
    // The app's resource folder; empty: <executable folder>/../share/tovimble.
    QString resourceDirectory;
    // The emulator, by name (looked up in PATH) or path.
    QString qemuProgram = QStringLiteral("qemu-system-x86_64");
    int cpuCount = 2;
    int memoryMiB = 512;
    // From QEMU's start to the guest shell's ready line.
    int bootTimeoutSeconds = 60;
    // KVM, when set; unset: KVM when /dev/kvm opens and no KVM boot of this
    // process has failed.
    std::optional<bool> useKvm;
    // A KVM guest boots in a second or two. One that is not ready by then
    // (a nested or broken KVM can hang before the kernel prints anything)
    // is booted again with software emulation.
    int kvmBootTimeoutSeconds = 15;
    // The shared folder's fixed size in MiB (0: no bound; the app's
    // workspace has one), held in the image `sharedFolderImage` (empty: the
    // folder's path + ".img").
    qint64 sharedFolderLimitMiB = 0;
    QString sharedFolderImage;
    // Where what outlasts a run is kept (a stop for the disk's sake); empty:
    // "v2/LinuxVM" of the data folder.
    QString stateDirectory;
    // Writes to rootfs.img go to a throw-away overlay (tests, benchmarks).
    bool discardDiskWrites = false;
    // Under software emulation the first boot of a machine saves it as it
    // stands before the guest mounts any disk (a few seconds of boot in
    // 80 MB), and later guests of the same images and machine start from
    // that state; each then takes the time, fresh randomness, its disk and
    // its shared folder. Off: every guest boots.
    bool keepBootState = true;
    // Where those states are kept; empty: "vm-boots" in the app's cache.
    QString bootStateDirectory;
    // The runner answers a ping every second; silent this long, it is
    // restarted, and when no new runner is ready this long after, the
    // guest is booted again.
    int livenessTimeoutSeconds = 10;
    int runnerRestartTimeoutSeconds = 10;
};
