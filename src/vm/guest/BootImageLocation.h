#pragma once

#include <QString>

#include <optional>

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

// The note ./scripts/run leaves in the image folder while it builds the
// images beside the app: the building process's id, then its log's path.
inline constexpr char kBootImagesBuildingNote[] = "building";

// A build of the images into a folder that is still running.
struct BootImagesBuild {
    qint64 builder = 0;  // the building process's id
    QString log;
};

// The build under way into `vmDirectory`; none when there is no note or
// its builder has ended.
std::optional<BootImagesBuild> runningBootImagesBuild(const QString& vmDirectory);

// True while `build`'s note is there and its builder runs (two stats).
bool isBootImagesBuildRunning(const QString& vmDirectory, const BootImagesBuild& build);

// The log of a build of the images into `vmDirectory` that is still
// running; empty when there is none.
QString bootImagesBuildLog(const QString& vmDirectory);

// Which required images `vmDirectory` lacks, where each belongs and how to
// build them (the image script needs root, so the app cannot), or that a
// build of them is under way; empty when both are there.
QString missingBootImagesAdvice(const QString& vmDirectory);
