#include "app/SceneGraphBackend.h"

#include "TestRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

void touchFile(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// The renderer is chosen without an OpenGL driver in the app's own process.
class SceneGraphBackendTest : public QObject {
    Q_OBJECT

private slots:
    void noGpuNodeChoosesSoftwareWithoutAProbe()
    {
        QTemporaryDir root;
        SceneGraphBackend::Inputs inputs;
        inputs.devFolder = root.filePath(QStringLiteral("dev"));
        inputs.libraryFolders = {root.filePath(QStringLiteral("lib"))};
        inputs.cacheFile = root.filePath(QStringLiteral("cache/gl-renderer.json"));
        int probes = 0;
        inputs.probe = [&probes] { ++probes; return QStringLiteral("AMD Radeon"); };
        QVERIFY(SceneGraphBackend::wantsSoftwareRenderer(inputs));
        QCOMPARE(probes, 0);
    }

    void aGpuNodeIsProbedOncePerDriver()
    {
        QTemporaryDir root;
        SceneGraphBackend::Inputs inputs;
        inputs.devFolder = root.filePath(QStringLiteral("dev"));
        inputs.libraryFolders = {root.filePath(QStringLiteral("lib"))};
        inputs.cacheFile = root.filePath(QStringLiteral("cache/gl-renderer.json"));
        touchFile(inputs.devFolder + QStringLiteral("/dri/renderD128"));
        touchFile(root.filePath(QStringLiteral("lib/dri/swrast_dri.so")));
        int probes = 0;
        QString answer = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");
        inputs.probe = [&probes, &answer] { ++probes; return answer; };

        QVERIFY(SceneGraphBackend::wantsSoftwareRenderer(inputs));
        QCOMPARE(probes, 1);
        // The next start reads the kept answer.
        QVERIFY(SceneGraphBackend::wantsSoftwareRenderer(inputs));
        QCOMPARE(probes, 1);

        // A driver installed since: asked again.
        touchFile(root.filePath(QStringLiteral("lib/dri/radeonsi_dri.so")), "driver");
        answer = QStringLiteral("AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49)");
        QVERIFY(!SceneGraphBackend::wantsSoftwareRenderer(inputs));
        QCOMPARE(probes, 2);
        QVERIFY(!SceneGraphBackend::wantsSoftwareRenderer(inputs));
        QCOMPARE(probes, 2);

        // A probe that found no OpenGL leaves Qt's default.
        answer.clear();
        QFile::remove(inputs.cacheFile);
        QVERIFY(!SceneGraphBackend::wantsSoftwareRenderer(inputs));
    }

    void namesOfSoftwareRasterizers_data()
    {
        QTest::addColumn<QString>("renderer");
        QTest::addColumn<bool>("software");
        QTest::newRow("llvmpipe") << QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)") << true;
        QTest::newRow("softpipe") << QStringLiteral("softpipe") << true;
        QTest::newRow("swrast") << QStringLiteral("Mesa DRI swrast") << true;
        QTest::newRow("windows") << QStringLiteral("GDI Generic Software Rasterizer") << true;
        QTest::newRow("intel") << QStringLiteral("Mesa Intel(R) UHD Graphics 620 (KBL GT2)") << false;
        QTest::newRow("nvidia") << QStringLiteral("NVIDIA GeForce RTX 3060/PCIe/SSE2") << false;
    }

    void namesOfSoftwareRasterizers()
    {
        QFETCH(QString, renderer);
        QFETCH(bool, software);
        QCOMPARE(SceneGraphBackend::isSoftwareRasterizer(renderer), software);
    }

    // The software renderer draws on a thread of its own on X11; a loop the
    // person named is kept.
    void softwareRenderLoop_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QByteArray>("named");  // empty: not set
        QTest::addColumn<QByteArray>("chosen");
        QTest::newRow("x11") << QStringLiteral("xcb") << QByteArray() << QByteArray("threaded");
        QTest::newRow("x11, basic named") << QStringLiteral("xcb") << QByteArray("basic") << QByteArray("basic");
        QTest::newRow("wayland") << QStringLiteral("wayland") << QByteArray() << QByteArray();
        QTest::newRow("offscreen") << QStringLiteral("offscreen") << QByteArray() << QByteArray();
    }

    void softwareRenderLoop()
    {
        QFETCH(QString, platform);
        QFETCH(QByteArray, named);
        QFETCH(QByteArray, chosen);
        const QByteArray before = qgetenv("QSG_RENDER_LOOP");
        const bool wasSet = qEnvironmentVariableIsSet("QSG_RENDER_LOOP");
        const auto restore = qScopeGuard([&] {
            if (wasSet)
                qputenv("QSG_RENDER_LOOP", before);
            else
                qunsetenv("QSG_RENDER_LOOP");
        });
        if (named.isEmpty())
            qunsetenv("QSG_RENDER_LOOP");
        else
            qputenv("QSG_RENDER_LOOP", named);
        SceneGraphBackend::chooseSoftwareRenderLoop(platform);
        QCOMPARE(qEnvironmentVariableIsSet("QSG_RENDER_LOOP"), !chosen.isEmpty());
        QCOMPARE(qgetenv("QSG_RENDER_LOOP"), chosen);
    }
};

TOVIMBLE_TEST(SceneGraphBackendTest)
#include "SceneGraphBackendTest.moc"
