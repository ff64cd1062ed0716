#include "app/TovimbleApp.h"

#include "app/AppCoordinator.h"
#include "app/InstanceHandOver.h"
#include "app/ProcessEntry.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWindow>
#include <QUrl>
#include <QVariantMap>

bool TovimbleApp::loadMainWindow(QQmlApplicationEngine& engine, AppCoordinator& coordinator)
{
    engine.setInitialProperties({{QStringLiteral("coordinator"), QVariant::fromValue(&coordinator)}});
    engine.load(QUrl(QStringLiteral("qrc:/Tovimble/Main.qml")));
    return !engine.rootObjects().isEmpty();
}

int TovimbleApp::main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovimble"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tovimble"));
    QApplication::setDesktopFileName(QStringLiteral("tovimble"));

    // Opened with an address (a browser sign-in returning): hand it to the
    // instance already running, before anything of this one is built.
    const QList<QUrl> openedURLs = InstanceHandOver::openedURLs(launchArgumentsFrom(argc, argv));
    const QString handOverPath = InstanceHandOver::socketPath();
    if (!openedURLs.isEmpty() && InstanceHandOver::passToRunningInstance(openedURLs, handOverPath))
        return 0;

    AppCoordinator coordinator;
    QQmlApplicationEngine engine;
    if (!loadMainWindow(engine, coordinator))
        return 1;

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
    for (const QUrl& url : openedURLs)
        QTimer::singleShot(0, &app, [deliver, url] { deliver(url); });
    return app.exec();
}
