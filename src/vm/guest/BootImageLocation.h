#pragma once

#include <QString>

// File names of the boot images in the image folder.
inline constexpr char kKernelImageName[] = "vmlinuz";
inline constexpr char kInitrdImageName[] = "initrd.img";
inline constexpr char kRootDiskImageName[] = "rootfs.img";

// The app's read-only resource folder: <executable folder>/../share/tovimble.
QString defaultAppResourceDirectory();

// The image folder: "LinuxVM" in the resource folder when it holds both the
// kernel and the root disk, else "v2/LinuxVM" of the data folder (created
// when missing). `bundled` tells which one was chosen.
QString locateVMDirectory(const QString& resourceDirectory, bool* bundled = nullptr);

// True when both required images are in `vmDirectory`.
bool hasRequiredBootImages(const QString& vmDirectory);

// Which required images `vmDirectory` lacks, where each belongs and how to
// build them (the image script needs root, so the app cannot); empty when
// both are there.
QString missingBootImagesAdvice(const QString& vmDirectory);
