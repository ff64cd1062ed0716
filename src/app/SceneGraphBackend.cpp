/*
 * Decides whether the window should draw with Qt's software renderer because OpenGL would run on
 * the CPU anyway. The decision goes from cheap checks to a kept answer and then to a probe, which
 * starts the program again as a child that prints its renderer's name. The answer is kept beside a
 * fingerprint of the drivers and the environment, so a new probe is needed only when one of those
 * changes. The renderer and frame timing settings have to be made before the first window is
 * created.
 */
#include "app/SceneGraphBackend.h"

#include "core/JsonFile.h"
#include "core/Logging.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QQuickWindow>

#include <cstdio>

namespace SceneGraphBackend {

// Looks for a part of the name, since drivers add details: "llvmpipe (LLVM 15.0.7, 256 bits)"
// matches. An empty name, as from a failed probe, does not.
bool isSoftwareRasterizer(const QString& glRenderer)
{
    for (const char* name : {"llvmpipe", "softpipe", "swrast", "Software Rasterizer"}) {
        if (glRenderer.contains(QLatin1String(name), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

bool hasGpuDeviceNode(const QString& devFolder)
{
    const QDir dri(devFolder + QStringLiteral("/dri"));
    // Device nodes are not regular files; without QDir::System the listing would leave them out.
    if (!dri.entryList({QStringLiteral("card*"), QStringLiteral("renderD*")}, QDir::System | QDir::Files).isEmpty())
        return true;
    return QFileInfo::exists(devFolder + QStringLiteral("/nvidia0"));
}

namespace {

void addFingerprintEntries(QStringList& lines, const QString& folder, const QStringList& patterns)
{
    const QDir dir(folder);
    // Sorted by name, so that unchanged folders give the same text each time. A folder that does
    // not exist adds no lines.
    const QFileInfoList entries =
        dir.entryInfoList(patterns, QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        // Size and modification time reveal a driver that was replaced under the same file name.
        lines << QStringLiteral("%1 %2 %3")
                     .arg(entry.absoluteFilePath())
                     .arg(entry.size())
                     .arg(entry.lastModified().toMSecsSinceEpoch());
    }
}

} // namespace

QString driverFingerprint(const Inputs& inputs)
{
    QStringList lines;
    addFingerprintEntries(lines, inputs.devFolder + QStringLiteral("/dri"), {QStringLiteral("*")});
    addFingerprintEntries(lines, inputs.devFolder, {QStringLiteral("nvidia*")});
    for (const QString& folder : inputs.libraryFolders) {
        addFingerprintEntries(lines, folder + QStringLiteral("/dri"), {QStringLiteral("*.so")});
        addFingerprintEntries(lines, folder,
                   {QStringLiteral("libGLX_*.so*"), QStringLiteral("libEGL_*.so*"), QStringLiteral("libGL.so*"),
                    QStringLiteral("libgallium*.so")});
    }
    // These can change the renderer while no file changes. An unset variable and an empty one give
    // the same line.
    for (const char* name : {"LIBGL_ALWAYS_SOFTWARE", "GALLIUM_DRIVER", "MESA_LOADER_DRIVER_OVERRIDE",
                             "__GLX_VENDOR_LIBRARY_NAME", "QT_XCB_GL_INTEGRATION", "QT_QPA_PLATFORM"})
        lines << QStringLiteral("%1=%2").arg(QLatin1String(name), qEnvironmentVariable(name));
    lines << QGuiApplication::platformName();
    return lines.join(QLatin1Char('\n'));
}

bool wantsSoftwareRenderer(const Inputs& inputs)
{
    // An unset variable reads as 0 and lets the checks go on.
    if (qEnvironmentVariableIntValue("LIBGL_ALWAYS_SOFTWARE") != 0)
        return true;
    if (!hasGpuDeviceNode(inputs.devFolder))
        return true;
    const QString fingerprint = driverFingerprint(inputs);
    if (!inputs.cacheFile.isEmpty()) {
        const JsonReadResult kept = readJsonFile(inputs.cacheFile);
        const QJsonObject object = kept.value.toObject();
        // Any difference in the fingerprint makes the kept name count for nothing, and the probe
        // below replaces it.
        if (kept.ok() && object.value(QStringLiteral("fingerprint")).toString() == fingerprint)
            return isSoftwareRasterizer(object.value(QStringLiteral("renderer")).toString());
    }
    // With nothing to ask, the answer is Qt's default renderer.
    if (!inputs.probe)
        return false;
    const QString renderer = inputs.probe();
    // An empty answer is kept too, so a probe that timed out does not delay the next start while
    // the fingerprint stays the same. If writing fails, this start still uses the answer and the
    // next one probes again.
    if (!inputs.cacheFile.isEmpty()) {
        QDir().mkpath(QFileInfo(inputs.cacheFile).absolutePath());
        QString error;
        if (!writeJsonFile(inputs.cacheFile,
                           QJsonObject{{QStringLiteral("fingerprint"), fingerprint},
                                       {QStringLiteral("renderer"), renderer}},
                           &error))
            qCWarning(lcStorage).noquote() << "SceneGraphBackend: renderer not kept —" << error;
    }
    return isSoftwareRasterizer(renderer);
}

void useSoftwareRenderer()
{
    // Qt takes this choice only before the first QQuickWindow is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    drawAskedFramesAtOnce();
}

// A value already set in the environment wins, and a threaded render loop asked for by name is
// left as it is.
void drawAskedFramesAtOnce()
{
    // A window asking for a frame draws it as soon as the GUI thread is
    // free, not 5 ms later: a streamed change shown right after a frame is
    // then drawn before the next one is due instead of running into it.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME") && qgetenv("QSG_RENDER_LOOP") != "threaded")
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
}

// The driver is loaded in a child so that a crash there does not take the app down. A failed
// start, a timeout, a crash and a nonzero exit all give an empty name. A hanging child costs at
// most about 11 seconds: 10 waiting and 1 after the kill.
QString probeInChildProcess(const QString& program)
{
    QProcess child;
    child.setProgram(program);
    child.setArguments({QString::fromLatin1(kProbeArgument)});
    // Driver messages on the error output must not mix with the name read from standard output.
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start();
    // A driver that hangs must not hang the start: the window then uses
    // Qt's default.
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(1000);
        return {};
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return {};
    return QString::fromUtf8(child.readAllStandardOutput()).trimmed();
}

// The child's side of probeInChildProcess(). Any step that fails returns 1, which the parent reads
// as an unknown renderer.
int runRendererProbe(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QOpenGLContext context;
    if (!context.create())
        return 1;
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    // glGetString() answers only for a current context, and that needs a surface; an offscreen one
    // keeps the probe from showing a window.
    if (!context.makeCurrent(&surface))
        return 1;
    const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    if (!renderer)
        return 1;
    std::printf("%s\n", renderer);
    std::fflush(stdout);
    context.doneCurrent();
    return 0;
}

} // namespace SceneGraphBackend
