#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"
#include "vm/views/VMReadinessViewModel.h"

#include "LockedKeyring.h"
#include "LogCapture.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "UnansweredKeyringPrompter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QElapsedTimer>
#include <QTest>
#include <QWindow>

namespace {

// Settings of a finished set-up with a model on this computer, saved while
// the keyring still answers.
bool saveSetUpSettings(bool localServerEnabled)
{
    TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
    store.editSettings([localServerEnabled](TovimbleSettings& settings) {
        settings.hasCompletedSetup = true;
        settings.localServerEnabled = localServerEnabled;
        settings.modelProvider = ModelProvider::custom;
        settings.authMethod = AuthMethod::none;
        settings.apiBaseURL = QStringLiteral("http://127.0.0.1:8080");
    });
    return store.save();
}

} // namespace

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
        auto* rootView = window->findChild<QQuickItem*>(QStringLiteral("rootView"));
        QVERIFY(rootView);
        // The window's own content area, below Qt Quick Controls' overlay.
        auto* contentArea = window->property("contentItem").value<QQuickItem*>();
        QCOMPARE(rootView->parentItem(), contentArea);
        QCOMPARE(rootView->size(), contentArea->size());
    }

    // An idle chat window draws (almost) nothing once another window has the
    // focus, with the agent's orb and the desktop's drifting orbs on show:
    // a pulse left running on a hidden item redrew the whole window at every
    // animation tick. While the window is active the orbs move.
    void anIdleChatWindowDrawsAlmostNothing()
    {
        TestDataFolder data;
        {
            TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
            store.editSettings([](TovimbleSettings& settings) {
                settings.modelProvider = ModelProvider::ollama;
                settings.authMethod = AuthMethod::none;
                settings.apiBaseURL = QStringLiteral("http://127.0.0.1:9");
                settings.hasCompletedSetup = true;
            });
            QVERIFY(store.save());
        }
        AppCoordinator coordinator;
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(window && QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        QTRY_VERIFY(window->isActive());

        QQuickItem* orb = QuickViewFixture::visualChild(window->contentItem(), QLatin1String("workspaceOrb"));
        QVERIFY(orb && orb->isVisible());
        QTRY_VERIFY(orb->property("animating").toBool());
        const double before = orb->property("time").toDouble();
        QTRY_VERIFY(orb->property("time").toDouble() > before);

        // The workspace sheet: the desktop and its six orbs, moving.
        clickCentre(window, window->findChild<QQuickItem*>(QStringLiteral("vmReadinessButton")));
        QObject* sheet = window->findChild<QObject*>(QStringLiteral("workspaceSheet"));
        QVERIFY(sheet);
        QTRY_VERIFY(sheet->property("opened").toBool());
        QQuickItem* wallpaper = QuickViewFixture::visualChild(window->contentItem(), QLatin1String("ambientWallpaper"));
        QVERIFY(wallpaper);
        QTRY_VERIFY(wallpaper->isVisible() && wallpaper->property("orbs").toList().size() == 6);
        QTRY_VERIFY(wallpaper->property("animating").toBool());
        const double drifted = wallpaper->property("elapsed").toDouble();
        QTRY_VERIFY(wallpaper->property("elapsed").toDouble() > drifted);
        // The drift and the six figures move on together at most 30 times a
        // second: 40 frames take over a second (about 1.3 s), not two thirds
        // of one as at every tick. A busy machine only draws them later.
        {
            int drawn = 0;
            QElapsedTimer clock;
            clock.start();
            const QMetaObject::Connection counting =
                connect(window, &QQuickWindow::frameSwapped, window, [&drawn] { ++drawn; });
            QTRY_VERIFY_WITH_TIMEOUT(drawn >= 40, 60000);
            disconnect(counting);
            QVERIFY2(clock.elapsed() >= 1000, qPrintable(QStringLiteral("40 frames in %1 ms").arg(clock.elapsed())));
        }

        // Another window takes the focus: every orb holds still.
        QWindow other;
        other.resize(80, 80);
        other.show();
        other.requestActivate();
        QTRY_VERIFY(!window->isActive());
        QTRY_VERIFY(!orb->property("animating").toBool());
        QVERIFY(!wallpaper->property("animating").toBool());
        QVERIFY(wallpaper->isVisible());

        // Once the first layouts, and anything that fades in, are drawn, a
        // stretch of 2 s draws a few frames: the composer's blinking cursor.
        // A running animation draws one at every tick (over a hundred in
        // each stretch), so no stretch is ever that quiet.
        int frames = 0;
        connect(window, &QQuickWindow::frameSwapped, window, [&frames] { ++frames; });
        const auto quietStretch = [&frames] {
            frames = 0;
            QTest::qWait(2000);  // the stretch measured, not a wait for a state
            return frames < 20;
        };
        QVERIFY2(QTest::qWaitFor(quietStretch, 30000),
                 qPrintable(QStringLiteral("%1 frames drawn in 2 s while idle").arg(frames)));

        // Back in front: the orbs go on.
        window->requestActivate();
        QTRY_VERIFY(window->isActive());
        QTRY_VERIFY(orb->property("animating").toBool() && wallpaper->property("animating").toBool());
    }

    void theReadinessSheetShowsTheWorkspaceState()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QObject* sheet = window->findChild<QObject*>(QStringLiteral("vmReadinessSheet"));
        QVERIFY(sheet);
        QVERIFY(!sheet->property("visible").toBool());

        clickCentre(window, window->findChild<QQuickItem*>(QStringLiteral("vmReadinessButton")));
        QTRY_VERIFY(sheet->property("opened").toBool());
        auto* title = window->findChild<QQuickItem*>(QStringLiteral("statusTitle"));
        QVERIFY(title);
        QCOMPARE(title->property("text").toString(), coordinator.vmReadiness()->stateTitle());

        clickCentre(window, window->findChild<QQuickItem*>(QStringLiteral("doneButton")));
        QTRY_VERIFY(!sheet->property("visible").toBool());
    }

    // A damaged agent database is set aside at start: the app runs with a
    // fresh one (events are logged again) and the window says so once.
    void aDamagedAgentDatabaseIsReplacedAndSaidSo()
    {
        TestDataFolder data;
        {
            QDir().mkpath(data.appRoot() + QStringLiteral("/v2/AgentBrain"));
            QFile damaged(data.appRoot() + QStringLiteral("/v2/AgentBrain/agent.db"));
            QVERIFY(damaged.open(QIODevice::WriteOnly));
            damaged.write(QByteArray(4096, 'x'));
        }
        AppCoordinator coordinator;
        QVERIFY(coordinator.eventStore());
        QVERIFY2(coordinator.startupNotice().contains(QStringLiteral("agent.db.damaged-")),
                 qPrintable(coordinator.startupNotice()));
        QVERIFY(!QDir(data.appRoot() + QStringLiteral("/v2/AgentBrain"))
                     .entryList({QStringLiteral("agent.db.damaged-*")}, QDir::Files)
                     .isEmpty());
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* notice = window->findChild<QQuickItem*>(QStringLiteral("startupNotice"));
        QVERIFY(notice && notice->isVisible());
        clickCentre(window, window->findChild<QQuickItem*>(QStringLiteral("startupNoticeDismiss")));
        QTRY_VERIFY(!notice->isVisible());
    }

    // Private settings the keyring did not give at start (locked, its
    // prompt not answered in time) are said in the window, with when they
    // are read again, beside the provider's own complaint.
    void settingsTheKeyringKeptAreSaidAtStart()
    {
        TestDataFolder data;
        QVERIFY(saveSetUpSettings(false));
        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        AppCoordinator coordinator;
        QVERIFY(coordinator.settingsStore()->settings().apiBaseURL.isEmpty());
        const QString said = coordinator.startupNotice();
        QVERIFY2(said.startsWith(QStringLiteral("Saved keys and private settings could not be read: ")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("are read once the keyring is unlocked")), qPrintable(said));
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* notice = window->findChild<QQuickItem*>(QStringLiteral("startupNotice"));
        QVERIFY(notice && notice->isVisible());
        auto* text = window->findChild<QQuickItem*>(QStringLiteral("startupNoticeText"));
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), said);
    }

    // What start-up has to say stands in the window's layout, above the
    // chat: the older settings' notice, the workspace's disk stop and the
    // read-only data folder each take their own room, at the smallest
    // window and a large one, and cover neither the chat's top row nor
    // each other.
    void startupNoticesStandAboveTheChat()
    {
        TestDataFolder data;
        QVERIFY(saveSetUpSettings(false));
        const QString settingsPath = appSupportDirectory(QStringLiteral("v2")) + QStringLiteral("/settings.json");
        {
            QFile file(settingsPath);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
            json.insert(QStringLiteral("streamingEnabled"), QStringLiteral("sometimes"));
            file.close();
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(json).toJson());
        }
        {
            QDir().mkpath(appSupportDirectory(QStringLiteral("v2/LinuxVM")));
            QFile stop(appSupportDirectory(QStringLiteral("v2/LinuxVM")) + QStringLiteral("/disk-stop.json"));
            QVERIFY(stop.open(QIODevice::WriteOnly));
            stop.write("{\"stop\": \"The workspace was stopped: the disk had only 12 MiB free.\"}");
        }
        AppCoordinator coordinator;
        QVERIFY2(coordinator.startupNotice().contains(QStringLiteral("settings.json")),
                 qPrintable(coordinator.startupNotice()));
        coordinator.setReadOnlyNotice(QStringLiteral("Tovimble's data folder cannot be written: the disk is full."));
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto place = [](QQuickItem* item) { return item->mapRectToScene(item->boundingRect()); };
        for (const QSize size : {QSize(1100, 700), QSize(1600, 1000)}) {
            window->resize(size);
            QTRY_COMPARE(window->contentItem()->size(), QSizeF(size));
            QList<QQuickItem*> notices;
            for (const char* name : {"startupNotice", "workspaceDiskBanner", "readOnlyBanner"}) {
                QQuickItem* notice = nullptr;
                QTRY_VERIFY2((notice = shownItem(window->contentItem(), QLatin1String(name))), name);
                notices.append(notice);
            }
            QQuickItem* chatToolbar = shownItem(window->contentItem(), QStringLiteral("activityPanelToggle"));
            QTRY_VERIFY(chatToolbar = shownItem(window->contentItem(), QStringLiteral("activityPanelToggle")));
            QQuickItem* content = window->findChild<QQuickItem*>(QStringLiteral("phaseLoader"));
            QVERIFY(content);
            for (qsizetype i = 0; i < notices.size(); ++i) {
                const QRectF area = place(notices.at(i));
                QVERIFY2(!area.intersects(place(content)), qPrintable(notices.at(i)->objectName()));
                QVERIFY2(area.bottom() <= place(chatToolbar).top(), qPrintable(notices.at(i)->objectName()));
                for (qsizetype j = i + 1; j < notices.size(); ++j)
                    QVERIFY(!area.intersects(place(notices.at(j))));
                QVERIFY2(textsNotShownWhole(notices.at(i)).isEmpty(),
                         qPrintable(textsNotShownWhole(notices.at(i)).join(u'\n')));
            }
        }
        // Dismissed, the notice gives its room back to the chat.
        const qreal contentTop = place(window->findChild<QQuickItem*>(QStringLiteral("phaseLoader"))).top();
        coordinator.dismissStartupNotice();
        QTRY_VERIFY(place(window->findChild<QQuickItem*>(QStringLiteral("phaseLoader"))).top() < contentTop);
    }

    // A locked keyring whose unlock prompt nobody answers holds start-up up
    // once: the first call waits its time limit, every later call of the
    // run fails at once (the local server's keys, the keyring's other
    // items), and the window comes with its notice. Once the prompt is
    // closed the keyring is asked again.
    void anUnansweredKeyringPromptIsWaitedForOnce()
    {
        TestDataFolder data;
        QVERIFY(saveSetUpSettings(true));
        LockedKeyring keyring;
        QVERIFY(keyring.isLocked());
        UnansweredKeyringPrompter prompter;
        QVERIFY(prompter.isReady());
        LogCapture log;
        const auto waitsRunOut = [&log] {
            int waits = 0;
            for (const LogCapture::Line& line : log.lines())
                waits += line.message.count(QStringLiteral("The keyring did not answer within"));
            return waits;
        };

        auto coordinator = std::make_unique<AppCoordinator>();
        QCOMPARE(prompter.prompts(), 1);
        const QString said = coordinator->startupNotice();
        QVERIFY2(said.startsWith(QStringLiteral("Saved keys and private settings could not be read: ")), qPrintable(said));
        QVERIFY2(said.contains(QStringLiteral("did not answer within 15 seconds")), qPrintable(said));
        QVERIFY(coordinator->keyringRefusedServices().localServer);
        QQmlApplicationEngine engine;
        QVERIFY(TovimbleApp::loadMainWindow(engine, *coordinator));
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* notice = window->findChild<QQuickItem*>(QStringLiteral("startupNoticeText"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(notice->property("text").toString(), said);
        // The local server's keys did not wait again: it says why at once.
        auto* content = window->findChild<QObject*>(QStringLiteral("contentState"));
        QVERIFY(content);
        QTRY_VERIFY(content->property("recoveryMessage").toString().startsWith(QStringLiteral("The local server could not start")));
        QVERIFY2(content->property("recoveryMessage").toString().contains(
                     QStringLiteral("The keyring is still busy with an earlier request")),
                 qPrintable(content->property("recoveryMessage").toString()));
        QVERIFY(!KeychainHelper::shared().read(QStringLiteral("api_key_custom")));
        QCOMPARE(waitsRunOut(), 1);

        // Closed and unlocked, the keyring answers again.
        prompter.closeAll();
        QVERIFY(keyring.unlock());
        QTRY_VERIFY_WITH_TIMEOUT(KeychainHelper::shared().save(QStringLiteral("test_after_prompt"), "value"), 20000);
        QCOMPARE(KeychainHelper::shared().read(QStringLiteral("test_after_prompt")).value_or(QByteArray()), QByteArray("value"));
        QVERIFY(KeychainHelper::shared().delete_(QStringLiteral("test_after_prompt")));
        QCOMPARE(waitsRunOut(), 1);
    }

private:
    static void clickCentre(QQuickWindow* window, QQuickItem* item)
    {
        QVERIFY(item);
        QTest::mouseClick(window, Qt::LeftButton, {},
                          item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    }
};

TOVIMBLE_TEST(MainWindowTest)
#include "MainWindowTest.moc"
