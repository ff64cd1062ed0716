#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// Chooses Qt Quick's renderer before the first window without loading an
// OpenGL driver into the app: a driver loaded only to read its name stays
// mapped for the life of the process (tens of MiB) and costs hundreds of
// milliseconds of every start.
namespace SceneGraphBackend {

struct Inputs {
    QString devFolder = QStringLiteral("/dev");
    // Where Mesa's drivers and the GL vendor libraries live.
    QStringList libraryFolders = {QStringLiteral("/usr/lib/x86_64-linux-gnu"), QStringLiteral("/usr/lib/aarch64-linux-gnu"),
                                  QStringLiteral("/usr/lib64"), QStringLiteral("/usr/lib")};
    // The renderer's name kept from an earlier start, with the fingerprint
    // of the drivers it was read from.
    QString cacheFile;
    // Reads the OpenGL renderer's name somewhere other than this process;
    // empty when there is no OpenGL at all.
    std::function<QString()> probe;
};

// True when the renderer is a rasteriser on the CPU (Mesa's llvmpipe and
// kin), where the software scene graph repaints only what changed.
bool isSoftwareRasterizer(const QString& glRenderer);

// A GPU the kernel offers to user space: a DRM node or NVIDIA's devices.
// Without one Mesa can only rasterise on the CPU.
bool hasGpuDeviceNode(const QString& devFolder);

// Names, sizes and times of the device nodes and driver files, and the
// environment that steers Mesa: changes when a driver is installed,
// updated or switched.
QString driverFingerprint(const Inputs& inputs);

// Whether the software renderer should be used. With a GPU node it asks
// `probe` only when the kept answer is missing or stale, and keeps the
// new one.
bool wantsSoftwareRenderer(const Inputs& inputs);

// Draws Qt Quick with the software renderer, before the first window, on
// the GUI thread unless QSG_RENDER_LOOP names another loop. Qt 6.4's
// render thread for it can leave a window's destructor waiting for ever: a
// release it takes between two frames ends its loop, yet it then sleeps
// instead of ending, and the destructor waits for the thread to end.
void useSoftwareRenderer();

// For the software renderer, however it was chosen, on the GUI thread
// (QSG_RENDER_LOOP not "threaded"): a frame asked for is drawn at the
// thread's next turn unless QT_QPA_UPDATE_IDLE_TIME names another wait.
// Before the first window.
void drawAskedFramesAtOnce();

// Runs `program --probe-gl-renderer` and reads its answer.
QString probeInChildProcess(const QString& program);

// The child's side: prints the renderer's name of a fresh OpenGL context
// on standard output; status 0 with a name, 1 without OpenGL.
int runRendererProbe(int argc, char** argv);

inline constexpr const char* kProbeArgument = "--probe-gl-renderer";

} // namespace SceneGraphBackend
