/*
 * Attaches a ContentViewModel to a fresh AppCoordinator and reads back the flags and texts it
 * holds for its sheets. Input reaches the state in three ways: notices posted through the
 * coordinator, recovery actions handed over directly, and phase changes of the chat view model.
 * setCoordinator() has to come before any of them. Some effects show at once, while the guest's
 * restart and the health check need the event loop to run.
 */
#include "app/AppCoordinator.h"
#include "health/AppNotifications.h"
#include "app/ContentViewModel.h"
#include "chat/ChatViewModel.h"
#include "health/HealthCheckService.h"
#include "vm/views/VMReadinessViewModel.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::StringLiterals;

// The root view's state answering the app-wide notices, the recovery
// sheet's actions and the end of the first-run setup.
class ContentViewModelTest : public QObject {
    Q_OBJECT

private slots:
    void noticesOpenTheirSheets()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ContentViewModel state;
        state.setCoordinator(&coordinator);
        AppNotifications& notices = *coordinator.notifications();

        // A recovery request needs an error; a text is ignored.
        notices.post(AppNotifications::kShowRecovery, u"just a text"_s);
        notices.post(AppNotifications::kShowRecovery);
        QVERIFY(!state.hasPendingRecovery());
        // Both errors posted here are a std::runtime_error, so the title has to come from the
        // message: "HTTP 429" gives "Rate Limited", while "The Linux VM stopped" further down
        // gives "VM Error".
        notices.postError(AppNotifications::kShowRecovery, std::runtime_error("HTTP 429 from the provider"));
        QVERIFY(state.hasPendingRecovery());
        QCOMPARE(state.recoveryTitle(), u"Rate Limited"_s);
        QCOMPARE(state.recoverySymbol(), u"exclamationmark.icloud"_s);
        QVERIFY(state.recoveryDetail().startsWith(u'\n'));
        QCOMPARE(state.recoveryActions().size(), 2);
        const QString firstID = state.recoveryID();
        // A new failure replaces the one shown.
        notices.postError(AppNotifications::kShowRecovery, std::runtime_error("The Linux VM stopped"));
        QCOMPARE(state.recoveryTitle(), u"VM Error"_s);
        QVERIFY(state.recoveryID() != firstID);

        QVERIFY(!state.showSettings());
        notices.post(AppNotifications::kOpenSettings);
        QVERIFY(state.showSettings());
        // A notice without a text names no tab. A null and an empty QString compare equal, so
        // either passes.
        QCOMPARE(state.settingsTab(), QString());
        // A notice that names a tab opens there; an open window stays where it is.
        state.setShowSettings(false);
        notices.post(AppNotifications::kOpenSettings, u"Tools"_s);
        QCOMPARE(state.settingsTab(), u"Tools"_s);
        notices.post(AppNotifications::kOpenSettings, u"Model"_s);
        QCOMPARE(state.settingsTab(), u"Tools"_s);
        // Closing also forgets the tab; otherwise the next notice without one could still open at
        // "Tools".
        state.setShowSettings(false);
        QCOMPARE(state.settingsTab(), QString());
        notices.post(AppNotifications::kOpenSettings);
        QVERIFY(state.showSettings());
        QVERIFY(!state.showWorkspace());
        notices.post(AppNotifications::kOpenPreviewFile, u"/root/Workspace/anything.txt"_s);
        QVERIFY(state.showWorkspace());

        // Without a coordinator nothing reaches it any more.
        state.setShowWorkspace(false);
        // The coordinator is still alive, so the reference to its notifications stays valid and
        // the post below goes out; the state has just stopped listening.
        state.setCoordinator(nullptr);
        notices.post(AppNotifications::kOpenPreviewFile, u"x"_s);
        QVERIFY(!state.showWorkspace());
    }

    void recoveryActionsDoWhatTheRootViewOwes_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("opensSettings");
        QTest::newRow("editConfig") << u"editConfig"_s << true;
        QTest::newRow("switchProvider") << u"switchProvider"_s << true;
        QTest::newRow("openSettings") << u"openSettings"_s << true;
        QTest::newRow("retry") << u"retry"_s << false;
        QTest::newRow("disablePlugin") << u"disablePlugin"_s << false;
        // The label says "unknown" but the action sent is "reboot", a name that must open no
        // sheet.
        QTest::newRow("unknown") << u"reboot"_s << false;
    }

    void recoveryActionsDoWhatTheRootViewOwes()
    {
        QFETCH(QString, action);
        QFETCH(bool, opensSettings);
        TestDataFolder data;
        AppCoordinator coordinator;
        ContentViewModel state;
        state.setCoordinator(&coordinator);
        state.handleRecoveryAction(action);
        QCOMPARE(state.showSettings(), opensSettings);
        QVERIFY(!state.showWorkspace());
        QVERIFY(!state.showHealthCheck());
    }

    // "Restart VM" powers the guest off and boots it again through the
    // workspace panel's own restart; without boot images the boot fails
    // and the restart ends.
    void restartVMRestartsTheGuest()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ContentViewModel state;
        state.setCoordinator(&coordinator);
        VMReadinessViewModel* readiness = coordinator.vmReadiness();
        QVERIFY(readiness && readiness->canRestart());
        QSignalSpy finished(readiness, &VMReadinessViewModel::controlFinished);
        state.handleRecoveryAction(RecoveryAction::restartVM);
        // Runs the event loop until the restart reports its end; the rebooting flag is read only
        // after that.
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!readiness->isRebooting());
    }

    void copyingTheDebugReportLeavesOnlyTheHealthReport()
    {
        TestDataFolder data;
        AppCoordinator coordinator;
        ContentViewModel state;
        state.setCoordinator(&coordinator);
        QGuiApplication::clipboard()->setText(u"older text"_s);
        state.handleRecoveryAction(RecoveryAction::copyDebugReport);
        const QString copied = QGuiApplication::clipboard()->text();
        QVERIFY(copied.startsWith(u"=== Tovimble Health Report ===\nDate: "_s));
        // The header with its date is left out of the comparison: section() cuts at the first
        // "Settings:" and returns what follows, so the two texts need to agree only from there on.
        QVERIFY(copied.endsWith(coordinator.healthCheck()->report().section(u"Settings:"_s, 1)));
    }

    void theHealthCheckOpensRightAfterTheSetupOnly_data()
    {
        QTest::addColumn<int>("secondsAgo");
        QTest::addColumn<bool>("opens");
        QTest::newRow("just now") << 1 << true;
        // A negative age puts the completion 60 seconds ahead of the clock, which still counts as
        // recent.
        QTest::newRow("in the future") << -60 << true;
        QTest::newRow("long ago") << 3600 << false;
        // Here -1000000 is no age but the mark for a setup without a completion time.
        QTest::newRow("never") << -1000000 << false;
    }

    void theHealthCheckOpensRightAfterTheSetupOnly()
    {
        QFETCH(int, secondsAgo);
        QFETCH(bool, opens);
        TestDataFolder data;
        AppCoordinator coordinator;
        ContentViewModel state;
        state.setCoordinator(&coordinator);
        coordinator.settingsStore()->editSettings([&](TovimbleSettings& settings) {
            // An age of 1 gives a time one second back and -60 one minute ahead; the mark itself
            // fails the comparison and clears the optional instead.
            if (secondsAgo > -1000000)
                settings.setupCompletedAt = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
            else
                settings.setupCompletedAt.reset();
        });
        ChatViewModel& chat = *coordinator.chatViewModel();
        // The sheet belongs to the step from setup to chat, so the setup phase has to be entered
        // first.
        chat.setPhase(ChatViewModel::AppPhase::setup);
        chat.setPhase(ChatViewModel::AppPhase::chat);
        // Half a second later, not at once: a timer of that delay started
        // once the change has arrived (queued) fires after the sheet's own.
        QVERIFY(!state.showHealthCheck());
        // Delivers the state's queued slot calls now, so that any timer they start is running
        // before the one below. Started later with the same delay, that one is not due first.
        QCoreApplication::sendPostedEvents(&state, QEvent::MetaCall);
        QVERIFY(!state.showHealthCheck());
        QTimer delay;
        delay.setSingleShot(true);
        // A coarse timer, Qt's default, may fire up to 5% early and so overtake the state's.
        delay.setTimerType(Qt::PreciseTimer);
        QSignalSpy past(&delay, &QTimer::timeout);
        delay.start(ContentViewModel::kHealthCheckDelayMs);
        QVERIFY(past.wait());
        QCOMPARE(state.showHealthCheck(), opens);
    }
};

TOVIMBLE_TEST(ContentViewModelTest)
#include "ContentViewModelTest.moc"
