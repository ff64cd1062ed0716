#pragma once

#include <QString>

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
    // Writes to rootfs.img go to a throw-away overlay (tests, benchmarks).
    bool discardDiskWrites = false;
    // The guest gets no route out of QEMU's user network (tests).
    bool isolateNetwork = false;
};
