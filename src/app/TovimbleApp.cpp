#include "app/TovimbleApp.h"

#include "app/AppCoordinator.h"

#include <QApplication>
#include <QQmlApplicationEngine>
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

    AppCoordinator coordinator;
    QQmlApplicationEngine engine;
    if (!loadMainWindow(engine, coordinator))
        return 1;
    return app.exec();
}
