#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "health/AppNotifications.h"
#include "health/HealthCheckService.h"
#include "settings/TovimbleSettingsStore.h"

#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace Qt::StringLiterals;

// The settings window reached from the main window's sidebar.
class MainWindowSettingsTest : public QObject {
    Q_OBJECT

    static QQuickItem* shown(QQuickWindow* window, const QString& name)
    {
        return shownItem(window->contentItem(), name);
    }
    static bool click(QQuickWindow* window, const QString& name) { return clickItem(shown(window, name)); }
    // The visible item of that name showing that text.
    static QQuickItem* shownWithText(QQuickItem* item, const QString& name, const QString& text)
    {
        if (item->objectName() == name && item->isVisible() && item->property("text").toString() == text)
            return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = shownWithText(child, name, text))
                return found;
        }
        return nullptr;
    }

    // A finished setup with a local provider nothing answers at, then the
    // app and its main window.
    struct App {
        TestDataFolder data;
        std::unique_ptr<AppCoordinator> coordinator;
        QQmlApplicationEngine engine;
        QQuickWindow* window = nullptr;

        App()
        {
            TovimbleSettingsStore store(appSupportDirectory(u"v2"_s), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& s) {
                s.modelProvider = ModelProvider::ollama;
                s.authMethod = AuthMethod::none;
                s.apiBaseURL = u"http://127.0.0.1:9"_s;
                s.hasCompletedSetup = true;
            });
            if (!store.save())
                qFatal("settings not saved");
            coordinator = std::make_unique<AppCoordinator>();
            if (TovimbleApp::loadMainWindow(engine, *coordinator))
                window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        }
        bool ready() const { return window && QTest::qWaitForWindowExposed(window); }
    };

private slots:
    void theSidebarsSettingsButtonOpensTheWindowAndDoneSaves()
    {
        App app;
        QVERIFY(app.ready());
        AppCoordinator& coordinator = *app.coordinator;
        QQuickWindow* window = app.window;

        QTRY_VERIFY(shown(window, u"settingsButton"_s));
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));  // the General tab first

        // An edit, then "Done": written, and the sheet closes.
        QQuickItem* name = shown(window, u"assistantNameField"_s);
        name->forceActiveFocus();
        QMetaObject::invokeMethod(name, "selectAll");
        for (QChar character : u"Ada"_s)
            QTest::keyClick(window, character.toLatin1());
        QVERIFY(click(window, u"doneButton"_s));
        QTRY_VERIFY(!shown(window, u"settingsView"_s));
        const QJsonObject saved = QJsonDocument::fromJson([&] {
            QFile file(coordinator.settingsStore()->fileURL());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }()).object();
        QCOMPARE(saved.value(u"assistantName"_s).toString(), u"Ada"_s);

        // Opened again: a fresh window on the General tab.
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));

        // The budget dashboard is a sheet of the Diagnostics tab.
        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"budgetRow"_s));
        QVERIFY(shown(window, u"vmReadinessRow"_s));
        QVERIFY(shown(window, u"cachePanel"_s));
        QVERIFY(click(window, u"budgetRow"_s));
        QTRY_VERIFY(shown(window, u"perConversationCap"_s));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"perConversationCap"_s));
        QVERIFY(shown(window, u"settingsView"_s));

        // Escape closes the window as "Done" does: the edit is saved.
        QVERIFY(click(window, u"tabGeneral"_s));
        QTRY_VERIFY(shown(window, u"assistantNameField"_s));
        name = shown(window, u"assistantNameField"_s);
        name->forceActiveFocus();
        QMetaObject::invokeMethod(name, "selectAll");
        for (QChar character : u"Bea"_s)
            QTest::keyClick(window, character.toLatin1());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"settingsView"_s));
        QFile file(coordinator.settingsStore()->fileURL());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(file.readAll()).object().value(u"assistantName"_s).toString(), u"Bea"_s);
    }

    // The e-mail app's "Open Settings" posts the notice with its tab: the
    // window opens where the account is set, and the gear still opens General.
    void aNoticeNamingATabOpensTheSettingsThere()
    {
        App app;
        QVERIFY(app.ready());
        QQuickWindow* window = app.window;
        QTRY_VERIFY(shown(window, u"settingsButton"_s));

        app.coordinator->notifications()->post(AppNotifications::kOpenSettings, u"Tools"_s);
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QTRY_VERIFY(shown(window, u"emailProviderPicker"_s));
        QVERIFY(!shown(window, u"assistantNameField"_s));
        QVERIFY(click(window, u"doneButton"_s));
        QTRY_VERIFY(!shown(window, u"settingsView"_s));

        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));
        QVERIFY(shown(window, u"assistantNameField"_s));
    }

    // The Diagnostics tab's links, top to bottom, each opening its screen
    // over the settings window; the Model tab's picker and provider test.
    void theSettingsTabsOpenTheDiagnosticScreens()
    {
        App app;
        QVERIFY(app.ready());
        AppCoordinator& coordinator = *app.coordinator;
        QQuickWindow* window = app.window;
        QTRY_VERIFY(shown(window, u"settingsButton"_s));
        QVERIFY(click(window, u"settingsButton"_s));
        QTRY_VERIFY(shown(window, u"settingsView"_s));

        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRow"_s));
        const QStringList order{u"healthCheckRow"_s, u"toolAuditRow"_s, u"cachePanel"_s,
                                u"vmReadinessRow"_s, u"evalsRow"_s, u"budgetRow"_s};
        qreal above = -1;
        for (const QString& name : order) {
            QQuickItem* row = shown(window, name);
            QVERIFY2(row, qPrintable(name));
            const qreal y = row->mapToScene(QPointF()).y();
            QVERIFY2(y > above, qPrintable(name));
            above = y;
        }

        // Each link opens its screen; closing it leaves the settings open.
        // The health check runs on opening and can be left once it ends.
        QVERIFY(click(window, u"healthCheckRow"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(!coordinator.healthCheck()->isRunning());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!shown(window, u"healthCheckRows"_s));
        QVERIFY(shown(window, u"settingsView"_s));
        // The failed provider's "Settings" leads to the tab that holds the provider.
        QVERIFY(click(window, u"healthCheckRow"_s));
        QTRY_VERIFY(shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(!coordinator.healthCheck()->isRunning());
        QQuickItem* settingsFix = nullptr;
        QTRY_VERIFY(settingsFix = shownWithText(window->contentItem(), u"fixButton"_s, u"Settings"_s));
        QVERIFY(clickItem(settingsFix));
        QTRY_VERIFY(!shown(window, u"healthCheckRows"_s));
        QTRY_VERIFY(shown(window, u"settingsModelPicker"_s));
        QVERIFY(click(window, u"tabDiagnostics"_s));
        QTRY_VERIFY(shown(window, u"toolAuditRow"_s));
        QVERIFY(click(window, u"toolAuditRow"_s));
        QTRY_VERIFY(shown(window, u"toolAuditPanel"_s));
        QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(4, 4));  // it has no button: a click beside it
        QTRY_VERIFY(!shown(window, u"toolAuditPanel"_s));
        QVERIFY(shown(window, u"settingsView"_s));
        QVERIFY(click(window, u"evalsRow"_s));
        QTRY_VERIFY(shown(window, u"evalsRunButton"_s));
        QVERIFY(click(window, u"evalsDoneButton"_s));
        QTRY_VERIFY(!shown(window, u"evalsRunButton"_s));
        QVERIFY(shown(window, u"settingsView"_s));

        // The Model tab: the model picker's local layout, then the provider test.
        QVERIFY(click(window, u"tabModel"_s));
        QTRY_VERIFY(shown(window, u"settingsModelPicker"_s));
        QVERIFY(!shown(window, u"modelField"_s));  // the cloud layout's name field
        // Each field says what it takes.
        QVERIFY(shown(window, u"baseURLField"_s));
        QCOMPARE(shown(window, u"baseURLLabel"_s)->property("text").toString(), u"Server address"_s);
        QCOMPARE(bool(shown(window, u"apiKeyLabel"_s)), bool(shown(window, u"apiKeyField"_s)));
        QVERIFY(click(window, u"testProviderButton"_s));
        QTRY_VERIFY(shown(window, u"runProviderTestButton"_s));
        QVERIFY(click(window, u"providerTestDoneButton"_s));
        QTRY_VERIFY(!shown(window, u"runProviderTestButton"_s));
        QVERIFY(shown(window, u"settingsView"_s));
    }
};

TOVIMBLE_TEST(MainWindowSettingsTest)
#include "MainWindowSettingsTest.moc"
