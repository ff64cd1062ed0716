#include "app/TovimbleApp.h"

#include "app/AppCoordinator.h"
#include "app/CursorBlinkTimeout.h"
#include "app/InstanceHandOver.h"
#include "app/SceneGraphBackend.h"
#include "app/SheetKeyboardOwner.h"
#include "app/ProcessEntry.h"
#include "app/ReplyGraphicsRelease.h"
#include "chat/ChatViewModel.h"
#include "core/DisplayThrottle.h"
#include "platform/DataFolderLock.h"
#include "platform/QuitDeadline.h"
#include "platform/TerminationSignals.h"

#include "core/AppSupportDirectory.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Saturating.h"

#include <QApplication>
#include <QJsonObject>
#include <QDir>
#include <QMessageBox>
#include <QFileInfo>
#include <QStandardPaths>
#include <QQuickWindow>
#include <QScreen>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWindow>
#include <QUrl>
#include <QVariantMap>

#include <cstdio>

bool TovimbleApp::loadMainWindow(QQmlApplicationEngine& engine, AppCoordinator& coordinator)
{
    engine.setInitialProperties({{QStringLiteral("coordinator"), QVariant::fromValue(&coordinator)}});
    // The window's text cursors stop blinking while nobody types.
    new CursorBlinkTimeout(CursorBlinkTimeout::kDefaultTimeout, &engine);
    engine.load(QUrl(QStringLiteral("qrc:/Tovimble/Main.qml")));
    // Streamed changes are shown right after the window's frames.
    if (auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0))) {
        QObject::connect(window, &QQuickWindow::frameSwapped, window, &DisplayThrottle::noteFrameShown,
                         Qt::DirectConnection);
        // No key typed while a sheet is open reaches what lies beneath it.
        new SheetKeyboardOwner(window);
        new ReplyGraphicsRelease(window, coordinator.chatViewModel());
    }
    return !engine.rootObjects().isEmpty();
}

bool TovimbleApp::isSoftwareRasterizer(const QString& glRenderer)
{
    return SceneGraphBackend::isSoftwareRasterizer(glRenderer);
}

bool TovimbleApp::chooseSceneGraphBackend()
{
    // A rasteriser on the CPU redraws the whole window every frame, where
    // the software renderer repaints only what changed: under load a
    // streaming reply then stalls for hundreds of milliseconds, and the
    // OpenGL path keeps far more memory.
    if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")
        || qEnvironmentVariableIsSet("QMLSCENE_DEVICE")) {
        // The software renderer named outright draws asked frames at once too.
        if (qgetenv("QT_QUICK_BACKEND") == "software" || qgetenv("QMLSCENE_DEVICE") == "softwarecontext")
            SceneGraphBackend::drawAskedFramesAtOnce();
        return false;
    }
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland")))
        return false;
    SceneGraphBackend::Inputs inputs;
    inputs.cacheFile =
        QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/gl-renderer.json");
    // The app itself, or the app beside a benchmark, reads the name in a
    // process of its own, so the driver never loads into this one.
    QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/tovimble");
    if (!QFileInfo(program).isExecutable())
        program = QCoreApplication::applicationFilePath();
    inputs.probe = [program] { return SceneGraphBackend::probeInChildProcess(program); };
    if (!SceneGraphBackend::wantsSoftwareRenderer(inputs))
        return false;
    SceneGraphBackend::useSoftwareRenderer();
    return true;
}

QString TovimbleApp::windowStatePath()
{
    return appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/window.json");
}

void TovimbleApp::restoreWindowGeometry(QWindow& window, const QString& path)
{
    const JsonReadResult read = readJsonFile(path);
    if (!read.ok() || !read.value.isObject())
        return;
    const QJsonObject state = read.value.toObject();
    const QSize minimum = window.minimumSize();
    const auto side = [&state](const QString& key, int fallback) {
        return exactInteger<int>(state.value(key)).value_or(fallback);
    };
    QRect frame(side(QStringLiteral("x"), window.x()), side(QStringLiteral("y"), window.y()),
                qMax(minimum.width(), side(QStringLiteral("width"), window.width())),
                qMax(minimum.height(), side(QStringLiteral("height"), window.height())));
    bool onScreen = false;
    for (const QScreen* screen : QGuiApplication::screens())
        onScreen = onScreen || screen->availableGeometry().intersects(frame);
    if (!onScreen && window.screen())
        frame.moveCenter(window.screen()->availableGeometry().center());
    window.setGeometry(frame);
    if (state.value(QStringLiteral("maximized")).toBool())
        window.setWindowStates(Qt::WindowMaximized);
}

bool TovimbleApp::saveWindowGeometry(const QWindow& window, const QString& path)
{
    // A maximized window keeps the place it returns to, saved while it was normal.
    const bool maximized = window.windowStates().testFlag(Qt::WindowMaximized);
    const JsonReadResult saved = readJsonFile(path);
    QJsonObject state;
    if (maximized) {
        if (saved.ok())
            state = saved.value.toObject();
    } else {
        const QRect frame = window.geometry();
        state = {{QStringLiteral("x"), frame.x()},
                 {QStringLiteral("y"), frame.y()},
                 {QStringLiteral("width"), frame.width()},
                 {QStringLiteral("height"), frame.height()}};
    }
    state.insert(QStringLiteral("maximized"), maximized);
    // A place already on disk is not written again: each write waits for
    // the disk, and on a busy one that held every quit for seconds.
    if (saved.ok() && saved.value.toObject() == state)
        return true;
    QString error;
    if (writeJsonFile(path, state, &error))
        return true;
    qCWarning(lcStorage).noquote() << "TovimbleApp: window place not saved —" << error;
    return false;
}

void TovimbleApp::keepWindowGeometry(QWindow& window, const QString& path)
{
    restoreWindowGeometry(window, path);
    auto* pending = new QTimer(&window);
    pending->setSingleShot(true);
    pending->setInterval(kGeometrySaveDelayMs);
    QObject::connect(pending, &QTimer::timeout, &window, [&window, path] { saveWindowGeometry(window, path); });
    auto later = [pending] { pending->start(); };
    QObject::connect(&window, &QWindow::xChanged, pending, later);
    QObject::connect(&window, &QWindow::yChanged, pending, later);
    QObject::connect(&window, &QWindow::widthChanged, pending, later);
    QObject::connect(&window, &QWindow::heightChanged, pending, later);
    QObject::connect(&window, &QWindow::windowStateChanged, pending, later);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &window, [&window, path, pending] {
        pending->stop();
        saveWindowGeometry(window, path);
    });
}

QString TovimbleApp::dataFolderInUseMessage(const QString& folder, qint64 pid)
{
    return QStringLiteral("Tovimble is already running with the data folder %1 (process %2) and did not answer. "
                          "Close that window first; two apps on one folder would overwrite each other's files.")
        .arg(folder)
        .arg(pid);
}

QString TovimbleApp::readOnlyNotice(const QString& folder, const QString& reason)
{
    return QStringLiteral("Tovimble's data folder %1 cannot be written: %2. It opened read-only: you can read and "
                          "export your conversations, but nothing new is saved until this is fixed.")
        .arg(folder, reason);
}

QString TovimbleApp::cannotStartMessage(const QString& folder, const QString& reason)
{
    return QStringLiteral("Tovimble cannot start: its data folder %1 cannot be used (%2).").arg(folder, reason);
}

void TovimbleApp::showStartFailure(const QString& text)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(text));
    std::fflush(stderr);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Tovimble"), text, QMessageBox::Ok);
    box.setObjectName(QStringLiteral("startFailure"));
    box.exec();
}

int TovimbleApp::main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovimble"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tovimble"));
    QApplication::setDesktopFileName(QStringLiteral("tovimble"));
    chooseSceneGraphBackend();

    // Opened with an address (a browser sign-in returning): hand it to the
    // instance already running, before anything of this one is built.
    const QList<QUrl> openedURLs = InstanceHandOver::openedURLs(launchArgumentsFrom(argc, argv));
    const QString handOverPath = InstanceHandOver::socketPath();
    if (!openedURLs.isEmpty() && InstanceHandOver::passToRunningInstance(openedURLs, handOverPath))
        return 0;

    // One app per data folder: two would overwrite each other's files. A
    // second start shows the first one's window, or says the folder is in
    // use; either way it writes nothing. A lock left by an app that died
    // is taken over. A folder that cannot be written (a full disk, a
    // read-only file system) is no folder in use: it opens read-only.
    const QString dataFolder = appSupportDirectory(QStringLiteral("v2"));
    const DataFolderLock folderLock(dataFolder);
    QString readOnlyReason;
    switch (folderLock.outcome()) {
    case DataFolderLock::Outcome::locked:
        break;
    case DataFolderLock::Outcome::heldByAnother:
        if (InstanceHandOver::passToRunningInstance(openedURLs, handOverPath))
            return 0;
        showStartFailure(dataFolderInUseMessage(appSupportRoot(), folderLock.holder()));
        return 1;
    case DataFolderLock::Outcome::unwritable:
        if (!QDir(dataFolder).exists()) {
            showStartFailure(cannotStartMessage(appSupportRoot(), folderLock.reason()));
            return 1;
        }
        readOnlyReason = folderLock.reason();
        std::fprintf(stderr, "%s\n", qUtf8Printable(readOnlyNotice(appSupportRoot(), readOnlyReason)));
        break;
    }

    // SIGTERM (the session ending, `kill`) quits like the window's close.
    // However it begins, the quit ends within its deadline.
    QuitDeadline::install();
    TerminationSignals termination;
    QObject::connect(&termination, &TerminationSignals::received, &app, &QCoreApplication::quit);

    AppCoordinator coordinator;
    if (!readOnlyReason.isEmpty())
        coordinator.setReadOnlyNotice(readOnlyNotice(appSupportRoot(), readOnlyReason));
    // What the chat holds is on disk before the app goes, a reply still
    // streaming or waiting on a follow-up question included. Then, before
    // the window and the services go, what runs beside the main thread
    // stops: the trigger engine's worker, the guest, its fuse2fs.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&coordinator] {
        QuitDeadline::begin();
        // Gone at once, as after the window's close: nothing asks its render
        // thread for a frame while the app takes itself apart.
        for (QWindow* window : QGuiApplication::topLevelWindows())
            window->hide();
        if (ChatViewModel* chat = coordinator.chatViewModel())
            chat->saveBeforeQuit();
        coordinator.prepareToQuit();
    });
    QQmlApplicationEngine engine;
    if (!loadMainWindow(engine, coordinator))
        return 1;

    if (auto* window = qobject_cast<QWindow*>(engine.rootObjects().value(0)))
        keepWindowGeometry(*window, windowStatePath());

    InstanceHandOver handOver(handOverPath);
    auto deliver = [&coordinator, &engine](const QUrl& url) {
        if (OAuthManager* oauth = coordinator.oauthManager())
            oauth->deliverOpenedURL(url);
        if (auto* window = qobject_cast<QWindow*>(engine.rootObjects().value(0))) {
            window->raise();
            window->requestActivate();
        }
    };
    QObject::connect(&handOver, &InstanceHandOver::urlReceived, &app, deliver);
    QObject::connect(&handOver, &InstanceHandOver::showRequested, &app, [&engine] {
        if (auto* window = qobject_cast<QWindow*>(engine.rootObjects().value(0))) {
            window->show();
            window->raise();
            window->requestActivate();
        }
    });
    for (const QUrl& url : openedURLs)
        QTimer::singleShot(0, &app, [deliver, url] { deliver(url); });
    QTimer::singleShot(0, &app, [] { QuitDeadline::started(); });
    return app.exec();
}
