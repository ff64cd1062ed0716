#include "app/SceneGraphBackend.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <memory>

namespace {

void touchFile(const QString& path, const QByteArray& content = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

// Windows of the app's software renderer that draw all the time (a
// running animation), torn down after their first frames: shown, or hidden
// first. Each teardown raced the next frame of Qt's render thread for the
// software renderer, and lost about one time in four on a loaded machine.
class ProbeSoftwareWindowTeardowns : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { SceneGraphBackend::useSoftwareRenderer(); }

    void windowsEndWhileTheyDraw_data()
    {
        QTest::addColumn<bool>("hiddenFirst");
        QTest::newRow("shown") << false;
        QTest::newRow("hidden first") << true;
    }

    void windowsEndWhileTheyDraw()
    {
        QFETCH(bool, hiddenFirst);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData("import QtQuick\n"
                          "Window { width: 120; height: 120; visible: true\n"
                          "  Rectangle { width: 60; height: 60; color: \"teal\"\n"
                          "    NumberAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite } } }",
                          QUrl());
        for (int i = 0; i < 40; ++i) {
            std::atomic<int> frames{0};
            std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
            QVERIFY2(window, qPrintable(component.errorString()));
            connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&frames] { ++frames; },
                    Qt::DirectConnection);
            QVERIFY(waitUntil([&frames] { return frames >= 3; }, "the window's third frame"));
            if (hiddenFirst)
                window->hide();
        }
    }
};
TOVIMBLE_TEST_PROBE(ProbeSoftwareWindowTeardowns)

// The renderer is chosen without an OpenGL driver in the app's own process.
class SceneGraphBackendTest : public QObject {
    Q_OBJECT

private slots:
    // On the GUI thread a frame asked for is drawn at once; a wait the
    // person named, or a render thread, is left alone.
    void askedFramesAreDrawnAtOnceOnTheGuiThread_data()
    {
        QTest::addColumn<QByteArray>("named");  // QT_QPA_UPDATE_IDLE_TIME, empty: not set
        QTest::addColumn<QByteArray>("loop");   // QSG_RENDER_LOOP, empty: not set
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("nothing named") << QByteArray() << QByteArray() << QByteArray("0");
        QTest::newRow("basic loop named") << QByteArray() << QByteArray("basic") << QByteArray("0");
        QTest::newRow("a wait named") << QByteArray("7") << QByteArray() << QByteArray("7");
        QTest::newRow("render thread") << QByteArray() << QByteArray("threaded") << QByteArray();
    }

    void askedFramesAreDrawnAtOnceOnTheGuiThread()
    {
        QFETCH(QByteArray, named);
        QFETCH(QByteArray, loop);
        QFETCH(QByteArray, expected);
        const QByteArray keptWait = qgetenv("QT_QPA_UPDATE_IDLE_TIME");
        const QByteArray keptLoop = qgetenv("QSG_RENDER_LOOP");
        const bool hadWait = qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME");
        const bool hadLoop = qEnvironmentVariableIsSet("QSG_RENDER_LOOP");
        const auto restore = qScopeGuard([&] {
            hadWait ? qputenv("QT_QPA_UPDATE_IDLE_TIME", keptWait) : qunsetenv("QT_QPA_UPDATE_IDLE_TIME");
            hadLoop ? qputenv("QSG_RENDER_LOOP", keptLoop) : qunsetenv("QSG_RENDER_LOOP");
        });
        named.isEmpty() ? qunsetenv("QT_QPA_UPDATE_IDLE_TIME") : qputenv("QT_QPA_UPDATE_IDLE_TIME", named);
        loop.isEmpty() ? qunsetenv("QSG_RENDER_LOOP") : qputenv("QSG_RENDER_LOOP", loop);

        SceneGraphBackend::drawAskedFramesAtOnce();
        QCOMPARE(qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"), !expected.isEmpty());
        QCOMPARE(qgetenv("QT_QPA_UPDATE_IDLE_TIME"), expected);
    }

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

    // The app's windows on the software renderer end while they draw: a
    // window's destructor never waits for ever on a render thread. The
    // probe runs in a process of its own, where the renderer and its loop
    // are chosen before the first window, with no loop named.
    void softwareWindowsEndWhileTheyDraw()
    {
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QSG_RENDER_LOOP"));
        probe.setProcessEnvironment(environment);
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--class=ProbeSoftwareWindowTeardowns")});
        const bool ended = probe.waitForFinished(300000);
        const QByteArray output = probe.readAll();
        if (!ended) {
            probe.kill();
            probe.waitForFinished();
        }
        QVERIFY2(ended, "a window's teardown never ended:\n" + output);
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, output);
    }
};

TOVIMBLE_TEST(SceneGraphBackendTest)
#include "SceneGraphBackendTest.moc"
