#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"

#include "TestRegistry.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void mainWindowLoadsWithItsMinimumSize()
    {
        AppCoordinator coordinator;
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window);
        QCOMPARE(window->property("coordinator").value<QObject*>(), &coordinator);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        QCOMPARE(window->minimumSize(), QSize(1100, 700));
        QCOMPARE(window->contentItem()->childItems().size(), 1);  // the root view
    }
};

TOVIMBLE_TEST(MainWindowTest)
#include "MainWindowTest.moc"
