#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/apps/database/VMDatabaseApp.h"
#include "vm/desktop/VMAppStore.h"
#include "vm/desktop/VMState.h"
#include "vm/terminal/VMTerminalApp.h"

#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

// The workspace sheet of the main window: its desktop's dock opens the
// Terminal and Linux windows, the tool manager opens from the Terminal, and
// the full-screen terminal covers the whole window until Esc.
class WorkspaceSheetTest : public QObject {
    Q_OBJECT

private:
    static void click(QQuickWindow* window, QQuickItem* item, bool twice = false)
    {
        QVERIFY(item);
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        if (twice)
            QTest::mouseDClick(window, Qt::LeftButton, {}, centre);
        else
            QTest::mouseClick(window, Qt::LeftButton, {}, centre);
    }
    // Named items, rows built by views (dock tiles, windows) included.
    static QQuickItem* find(QQuickWindow* window, const char* name)
    {
        if (auto* found = window->findChild<QQuickItem*>(QLatin1String(name)))
            return found;
        return QuickViewFixture::visualChild(window->contentItem(), QLatin1String(name));
    }

    // A named object (a popup, say) of the window or of any item on it.
    static QObject* findObject(QQuickWindow* window, const char* name)
    {
        if (auto* found = window->findChild<QObject*>(QLatin1String(name)))
            return found;
        QList<QQuickItem*> items{window->contentItem()};
        while (!items.isEmpty()) {
            QQuickItem* item = items.takeFirst();
            if (auto* found = item->findChild<QObject*>(QLatin1String(name)))
                return found;
            items.append(item->childItems());
        }
        return nullptr;
    }

    // Set-up counts as done, so the main window opens on the chat.
    static void finishSetUp()
    {
        TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
        store.editSettings([](TovimbleSettings& settings) { settings.hasCompletedSetup = true; });
        QVERIFY(store.save());
    }

    // Loads the main window and opens its workspace sheet from the
    // readiness button; `sheet` stays null when that failed.
    static void openWorkspaceSheet(QQmlApplicationEngine& engine, AppCoordinator& coordinator, QQuickWindow*& window,
                                   QObject*& sheet)
    {
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject* found = window->findChild<QObject*>(QStringLiteral("workspaceSheet"));
        QVERIFY(found);
        QTRY_VERIFY(find(window, "vmReadinessButton"));
        click(window, find(window, "vmReadinessButton"));
        QTRY_VERIFY(found->property("opened").toBool());
        sheet = found;
    }

private slots:
    void theDockLeadsToTheTerminalAndItsFullScreen()
    {
        TestDataFolder data;
        finishSetUp();
        AppCoordinator coordinator;
        QVERIFY(coordinator.terminalApp());
        QVERIFY(coordinator.linuxApp());
        QQmlApplicationEngine engine;
        QQuickWindow* window = nullptr;
        QObject* sheet = nullptr;
        openWorkspaceSheet(engine, coordinator, window, sheet);
        if (!sheet)
            return;
        click(window, find(window, "dockLinux"));
        QTRY_VERIFY(find(window, "idlePanel") || find(window, "console"));
        click(window, find(window, "dockTerminal"));
        QTRY_VERIFY(find(window, "commandField"));
        click(window, find(window, "toolManagerButton"));
        QObject* tools = findObject(window, "toolManagerSheet");
        QTRY_VERIFY(tools && tools->property("opened").toBool());
        QTRY_VERIFY(find(window, "scanButton"));
        click(window, find(window, "doneButton"));
        QTRY_VERIFY(!tools->property("visible").toBool());

        // The title-bar button opens the full-screen terminal over all.
        coordinator.terminalApp()->appendLine(QStringLiteral("before"), VMTerminalApp::TerminalLine::Kind::output);
        click(window, find(window, "fullscreenButton"));
        QVERIFY(coordinator.vmState()->isTerminalFullscreen());
        QQuickItem* overlay = find(window, "fullscreenTerminal");
        QTRY_VERIFY(overlay->property("item").value<QQuickItem*>());
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QTRY_COMPARE(overlay->y(), 0.0);
        QTRY_COMPARE(overlay->opacity(), 1.0);
        auto* content = window->property("contentItem").value<QQuickItem*>();
        QCOMPARE(overlay->size(), content->size());
        // It shows the same tab.
        QCOMPARE(overlay->property("item").value<QQuickItem*>()->findChild<QQuickItem*>(QStringLiteral("output"))
                     ->property("count").toInt(),
                 1);

        QTest::keyClick(window, Qt::Key_Escape);
        QVERIFY(!coordinator.vmState()->isTerminalFullscreen());
        QTRY_VERIFY(!overlay->property("item").value<QQuickItem*>());

        // A double click on the dock icon opens it too.
        click(window, find(window, "vmReadinessButton"));
        QTRY_VERIFY(sheet->property("opened").toBool());
        click(window, find(window, "dockTerminal"), true);
        QTRY_VERIFY(coordinator.vmState()->isTerminalFullscreen());
        QTRY_VERIFY(overlay->property("item").value<QQuickItem*>());
        coordinator.vmState()->exitTerminalFullscreen();
    }
    // The agent's database call brings the database's window up on the
    // person's desktop, with the app's own view in it.
    void anAgentsCallOpensItsAppWindowOnTheDesktop()
    {
        TestDataFolder data;
        finishSetUp();
        AppCoordinator coordinator;
        QQmlApplicationEngine engine;
        QQuickWindow* window = nullptr;
        QObject* sheet = nullptr;
        openWorkspaceSheet(engine, coordinator, window, sheet);
        if (!sheet)
            return;
        QVERIFY(!find(window, "window_database"));

        const QString path = QDir::home().filePath(QStringLiteral("shop.db"));
        ToolCall call{QStringLiteral("c1"), QStringLiteral("db_open"), {}};
        call.arguments.insert(QStringLiteral("path"), ToolValue::string(path));
        const ToolResultPayload opened = awaitTask(coordinator.databaseApp()->execute(call, CancelToken()));
        QVERIFY2(!opened.isError, qPrintable(opened.content));
        QTRY_VERIFY(find(window, "window_database") && find(window, "window_database")->isVisible());
        QQuickItem* database = find(window, "window_database");
        QTRY_VERIFY(QuickViewFixture::visualChild(database, QLatin1String("databaseList")));
        QVERIFY(!QuickViewFixture::visualChild(database, QLatin1String("pendingAppPlaceholder")));
    }
    // The dock offers only the apps the app store counts as installed.
    void theDockFollowsTheInstallStates()
    {
        TestDataFolder data;
        finishSetUp();
        AppCoordinator coordinator;
        QVERIFY(coordinator.vmAppStore());
        QQmlApplicationEngine engine;
        QQuickWindow* window = nullptr;
        QObject* sheet = nullptr;
        openWorkspaceSheet(engine, coordinator, window, sheet);
        if (!sheet)
            return;
        QTRY_VERIFY(find(window, "dockLinux") && find(window, "dockLinux")->isVisible());

        coordinator.vmAppStore()->setInstalled(false, QStringLiteral("linux"));
        QTRY_VERIFY(!find(window, "dockLinux"));
        QVERIFY(find(window, "dockTerminal")->isVisible());
        coordinator.vmAppStore()->setInstalled(true, QStringLiteral("linux"));
        QTRY_VERIFY(find(window, "dockLinux")->isVisible());
    }
};

TOVIMBLE_TEST(WorkspaceSheetTest)
#include "WorkspaceSheetTest.moc"
