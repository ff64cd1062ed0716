/*
 * Drives an in-memory workspace state through its setters and checks what a reader sees
 * afterwards: the bounded log and notifications, shadow captures, window stacking and frames, the
 * dock and the file tree. Signal spies show when a change is announced and when a repeated value
 * stays silent. The saving tests give the state a session store on a temporary folder and read the
 * result back through that store or from the raw file. Order matters within a test, since z
 * indexes, the trimmed entries and the last shadow run all follow from the calls made before.
 */
#include "TestRegistry.h"

#include "AwaitTask.h"
#include "vm/desktop/VMAppStore.h"
#include "vm/desktop/VMSessionStore.h"
#include "vm/desktop/VMState.h"
#include "workspace/VMFileSystem.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <limits>

// Lets a VMWindowFrame travel in a QVariant, which addColumn and QFETCH need for the frame rows
// below.
Q_DECLARE_METATYPE(VMWindowFrame)

using namespace Qt::Literals::StringLiterals;

// The workspace state as a turn writes it: activity log, agent status and
// the calls captured in shadow mode.
class VMStateTest : public QObject {
    Q_OBJECT

private slots:
    void theActivityLogKeepsTheNewest500()
    {
        VMState state;
        QSignalSpy changed(&state, &VMState::activityLogChanged);
        // Titles run from 0 to 502. With room for 500 the three oldest go, which leaves "3" first
        // and "502" last.
        for (int i = 0; i < 503; ++i)
            state.logActivity(VMActivityKind::toolCalled, u"terminal"_s, QString::number(i), u"detail"_s);
        // One signal for each entry, also for the last three, where an old entry is dropped in the
        // same call.
        QCOMPARE(changed.count(), 503);
        QCOMPARE(state.activityLog().size(), 500);
        QCOMPARE(state.activityLog().first().title, u"3"_s);
        QCOMPARE(state.activityLog().last().title, u"502"_s);
        QVERIFY(state.activityLog().last().kind == VMActivityKind::toolCalled);
        QCOMPARE(state.activityLog().last().appID, std::optional<QString>(u"terminal"_s));
        QVERIFY(state.activityLog().first().id != state.activityLog().last().id);

        // An entry without an app keeps an absent ID, which is not the same as an empty string.
        state.logActivity(VMActivityKind::userAction, std::nullopt, u"Opened Files"_s, {});
        QCOMPARE(state.activityLog().last().appID, std::nullopt);
    }

    void shadowCallsAreCapturedOnlyWhileShadowModeIsOn()
    {
        VMState state;
        const ToolCall call{u"c1"_s, u"files_write"_s, {}};
        // With the mode off the call is dropped, not held back: turning the mode on below finds
        // only the call recorded after that.
        state.recordShadowCall(call, u"Write a file"_s);
        QVERIFY(state.pendingShadowCalls().isEmpty());

        state.setShadowMode(true);
        state.recordShadowCall(call, u"Write a file"_s);
        QCOMPARE(state.pendingShadowCalls().size(), 1);
        QCOMPARE(state.pendingShadowCalls().first().call, call);
        QCOMPARE(state.pendingShadowCalls().first().description, u"Write a file"_s);

        // Turning it on again while on keeps the capture.
        state.setShadowMode(true);
        QCOMPARE(state.pendingShadowCalls().size(), 1);

        // Turning it off files the run; turning it on again starts a new one.
        state.setShadowMode(false);
        QVERIFY(state.pendingShadowCalls().isEmpty());
        QCOMPARE(state.lastShadowRun()->recordedCalls.size(), 1);
        QCOMPARE(state.lastShadowRun()->recordedCalls.first().call, call);
        state.setShadowMode(true);
        QVERIFY(state.pendingShadowCalls().isEmpty());
        // Starting a new run empties the pending list but leaves the filed run readable until
        // another one replaces it.
        QCOMPARE(state.lastShadowRun()->recordedCalls.size(), 1);
    }

    void turnStateIsPublished()
    {
        VMState state;
        QSignalSpy conversationChanged(&state, &VMState::currentConversationIDChanged);
        QSignalSpy agentChanged(&state, &VMState::agentStateChanged);
        const QUuid id = QUuid::createUuid();
        state.setCurrentConversationID(id);
        state.setCurrentConversationID(id);
        state.setCurrentConversationID(std::nullopt);
        // Three sets give two signals: the new ID, nothing for its repeat, and the change to no
        // conversation.
        QCOMPARE(conversationChanged.count(), 2);

        const VMAgentState working{VMAgentStatus::working, u"Running a tool"_s, u"terminal"_s, std::nullopt, 0,
                                   QDateTime::currentDateTimeUtc()};
        // The same object is set twice, so all its fields, the time included, are equal and the
        // second call has nothing to announce.
        state.setAgentState(working);
        state.setAgentState(working);
        QCOMPARE(agentChanged.count(), 1);
        QCOMPARE(state.agentState(), working);
    }

    // Tools open a window per file, and guest root can ask for thousands:
    // past the limit a new window closes the one farthest back.
    void windowsStayAtTheirLimit()
    {
        VMState state;
        // Holds the IDs in the order of opening, so an index here says how old a window is. Five
        // more than the limit are opened, which closes 0 to 4 and leaves 5 as the farthest back.
        QList<QUuid> opened;
        for (qsizetype i = 0; i < VMState::kOpenWindowLimit + 5; ++i)
            opened.append(*state.openWindow(u"notes"_s, u"n%1.txt"_s.arg(i)));
        // The oldest still open, brought to the front, stays.
        state.focusWindow(opened.at(5));
        // Window 5 has just moved to the front, so 6 is now the farthest back and makes room for
        // this one. The count stays at the limit.
        opened.append(*state.openWindow(u"files"_s));
        QCOMPARE(state.session().openWindows.size(), VMState::kOpenWindowLimit);
        QVERIFY(!state.window(opened.at(0)) && !state.window(opened.at(4)) && !state.window(opened.at(6)));
        QVERIFY(state.window(opened.at(5)) && state.window(opened.at(7)));
        QVERIFY(state.window(opened.last())->isActive);
    }

    void windowsOpenStackAndKeepOneActive()
    {
        VMState state;
        // An app ID the state does not know gives no window, and neither the window list nor the
        // log may show a trace of the attempt.
        QVERIFY(!state.openWindow(u"image"_s));
        QVERIFY(state.session().openWindows.isEmpty() && state.activityLog().isEmpty());

        const QUuid first = *state.openWindow(u"files"_s);
        const QUuid second = *state.openWindow(u"files"_s);
        const QUuid notes = *state.openWindow(u"notes"_s, u"todo.txt"_s);
        const QList<VMWindow>& windows = state.session().openWindows;
        QCOMPARE(windows.size(), 3);
        QCOMPARE(windows.at(0).zIndex, 1);
        QCOMPARE(windows.at(1).zIndex, 2);
        // A second window of the same app is not shifted: a first Files window opens with this
        // frame too.
        QCOMPARE(windows.at(1).frame, (VMWindowFrame{60, 40, 650, 420}));
        QCOMPARE(windows.at(2).title, u"todo.txt"_s);
        QCOMPARE(state.activityLog().last().title, u"Opened Notes"_s);
        // Returns a list and not a single ID, so that two windows active at once would show up as
        // a failure. It reads the state anew at each call.
        const auto activeIDs = [&] {
            QList<QUuid> ids;
            for (const VMWindow& window : state.session().openWindows) {
                if (window.isActive)
                    ids.append(window.id);
            }
            return ids;
        };
        QCOMPARE(activeIDs(), QList<QUuid>{notes});

        // Maximising takes the focus: still one active window.
        state.maximizeWindow(first);
        QCOMPARE(activeIDs(), QList<QUuid>{first});
        QVERIFY(state.window(first)->state == VMWindowState::maximized);
        // Maximising moves the focus but does not restack: the window keeps the 1 it was opened
        // with.
        QCOMPARE(state.window(first)->zIndex, 1);

        state.focusWindow(second);
        QCOMPARE(activeIDs(), QList<QUuid>{second});
        // Opening handed out 1, 2 and 3 and maximising took none, so the first real focus change
        // gets 4.
        QCOMPARE(state.window(second)->zIndex, 4);
        state.focusWindow(first);  // restores the maximised window
        QVERIFY(state.window(first)->state == VMWindowState::normal);
        state.minimizeWindow(first);
        // Minimising the active window leaves none active. The focus is not passed on to the
        // window behind it.
        QVERIFY(activeIDs().isEmpty());
        // An unknown ID must neither activate a window nor take the focus from one.
        state.focusWindow(QUuid::createUuid());
        QVERIFY(activeIDs().isEmpty());

        // The log's length is kept to show that closing an unknown window leaves no entry.
        const qsizetype logged = state.activityLog().size();
        state.closeWindow(QUuid::createUuid());
        QCOMPARE(state.activityLog().size(), logged);
        state.closeWindow(notes);
        QCOMPARE(state.activityLog().last().title, u"Closed todo.txt"_s);
        QCOMPARE(state.activityLog().last().appID, std::optional<QString>(u"notes"_s));
        QCOMPARE(state.session().openWindows.size(), 2);
    }

    void framesStayFiniteAndInsideTheDesktop_data()
    {
        QTest::addColumn<VMWindowFrame>("given");
        QTest::addColumn<VMWindowFrame>("kept");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        // The window is at (60, 40, 650, 420) on a 1000 by 700 desktop.
        QTest::newRow("inside") << VMWindowFrame{10, 20, 400, 300} << VMWindowFrame{10, 20, 400, 300};
        // Each coordinate is judged by itself. The NaN x and width fall back to 60 and 650, while
        // the good 100 and 300 are taken over.
        QTest::newRow("NaN keeps the current coordinates")
            << VMWindowFrame{nan, 100, nan, 300} << VMWindowFrame{60, 100, 650, 300};
        QTest::newRow("infinite size keeps the current size")
            << VMWindowFrame{0, 0, inf, -inf} << VMWindowFrame{0, 0, 650, 420};
        QTest::newRow("larger than the desktop") << VMWindowFrame{0, 0, 5000, 5000} << VMWindowFrame{0, 0, 1000, 700};
        // The window is moved, not shrunk. An x of -50 becomes 0, and with a height of 300 on a
        // desktop 700 high the lowest possible y is 700 - 300 = 400.
        QTest::newRow("dragged past the edges") << VMWindowFrame{-50, 900, 400, 300} << VMWindowFrame{0, 400, 400, 300};
        // The smallest size is 300 by 200. A negative height is finite, so it counts as too small
        // and does not fall back to the current height as an infinite one does.
        QTest::newRow("below the smallest size") << VMWindowFrame{0, 0, 10, -5} << VMWindowFrame{0, 0, 300, 200};
    }

    void framesStayFiniteAndInsideTheDesktop()
    {
        QFETCH(VMWindowFrame, given);
        QFETCH(VMWindowFrame, kept);
        VMState state;
        // The size has to be known before the frame is given, because the edges in the expected
        // rows come from it.
        state.setDesktopSize({1000, 700});
        const QUuid id = *state.openWindow(u"files"_s);
        state.updateWindowFrame(id, given);
        QCOMPARE(state.window(id)->frame, kept);
    }

    void aNaNFrameIsClampedBeforeItReachesTheSessionFile()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<VMSessionStore>(folder.path());
        VMState state;  // desktop size unknown
        state.setSessionStore(store);
        const QUuid id = *state.openWindow(u"code"_s);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        state.updateWindowFrame(id, {nan, nan, nan, nan});
        // All four values were NaN, so the frame is still the one the Code window opened with. A
        // NaN that got through would fail here, as it equals nothing, not even itself.
        QCOMPARE(state.window(id)->frame, (VMWindowFrame{70, 40, 720, 500}));
        // Mixes an infinite x with a width that is finite but absurdly large. With no desktop size
        // to measure against, only finiteness is asked of these two.
        state.updateWindowFrame(id, {-std::numeric_limits<double>::infinity(), 5, 1e300, 250});
        const VMWindowFrame frame = state.window(id)->frame;
        QVERIFY(std::isfinite(frame.x) && std::isfinite(frame.width));
        QVERIFY(state.saveSession());
        // The frame read back has to equal the one in memory exactly, so what the state holds must
        // already be something the file can carry.
        QCOMPARE(store->load(state.session().id)->openWindows.first().frame, frame);
    }

    void windowsSurviveASaveAndALoad()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<VMSessionStore>(folder.path());
        VMState state;
        state.setSessionStore(store);
        const QUuid files = *state.openWindow(u"files"_s);
        const QUuid code = *state.openWindow(u"code"_s, u"main.py"_s);
        // 12.5 and 333.25 are exact in binary, so the frames can be compared with plain equality
        // after the trip through the file.
        state.updateWindowFrame(files, {12.5, 30, 480, 333.25});
        state.maximizeWindow(code);
        // The files window opened with 1 and the code window with 2, so this focus lifts files to
        // 3. Minimising it next keeps that number, which is what the loaded session must show.
        state.focusWindow(files);
        state.minimizeWindow(files);
        state.setClipboard(u"hunter2"_s, u"host"_s);
        state.postNotification(u"files"_s, u"Uploaded"_s, u"a.txt"_s);
        QVERIFY(state.saveSession());

        const std::optional<VMSession> loaded = store->load(state.session().id);
        QVERIFY(loaded);
        QCOMPARE(loaded->openWindows, state.session().openWindows);
        QCOMPARE(loaded->openWindows.at(0).frame, (VMWindowFrame{12.5, 30, 480, 333.25}));
        QCOMPARE(loaded->openWindows.at(0).zIndex, 3);
        QVERIFY(loaded->openWindows.at(0).state == VMWindowState::minimized);
        QVERIFY(loaded->openWindows.at(1).state == VMWindowState::maximized);
        QCOMPARE(loaded->activityLog, state.activityLog());
        QCOMPARE(loaded->notifications, state.notifications());
        // The clipboard's text never reaches the disk.
        QCOMPARE(state.clipboard().text, u"hunter2"_s);
        // Only the saved copy lacks the text. The running state still has it, as the check above
        // shows.
        QCOMPARE(loaded->clipboard.text, QString());
        // Searches the raw bytes as well, because the loaded clipboard field would not reveal the
        // text if it had been written elsewhere in the file, for example in the log.
        QFile file(store->filePath(state.session().id));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains("hunter2"));
    }

    void onlyTheNewestSessionFilesAreKept()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<VMSessionStore>(folder.path());
        // A file in the same folder that is not a session. It must be neither counted nor deleted
        // when old sessions are cleared away.
        QFile unrelated(QDir(folder.path()).filePath(u"notes.json"_s));
        QVERIFY(unrelated.open(QIODevice::WriteOnly));
        unrelated.close();
        QList<QUuid> ids;
        // Each round stands for one launch with a fresh state and so a new session ID. Two rounds
        // more than are kept means that the earliest file has to be gone at the end.
        for (int launch = 0; launch < VMSessionStore::kKeptSessions + 2; ++launch) {
            VMState state;
            state.setSessionStore(store);
            state.openWindow(u"files"_s);
            QVERIFY(state.saveSession());
            QVERIFY(state.saveSession());  // the same session again: one file
            ids.append(state.session().id);
            // The next launch's file is newer: a file written now is.
            const QDateTime saved = QFileInfo(store->filePath(ids.last())).lastModified();
            // Writes a small file and returns its time, so the comparison uses the file system's
            // clock and its resolution, not the program's. On a failed write the returned time is
            // invalid, which sorts before any valid one, so the wait below simply tries again.
            const auto writtenNow = [&folder] {
                const QString probe = QDir(folder.path()).filePath(u"clock.probe"_s);
                QFile file(probe);
                if (!file.open(QIODevice::WriteOnly) || file.write("t") != 1)
                    return QDateTime();
                file.close();
                return QFileInfo(probe).lastModified();
            };
            // Without this wait two sessions could be saved within one tick of a coarse file
            // clock. Their times would be equal, and which of them is newest would be left open.
            QTRY_VERIFY(writtenNow() > saved);
        }
        // The probe file lies in the same folder too, so this also shows that it is not taken for
        // a session.
        QCOMPARE(store->sessionFiles().size(), VMSessionStore::kKeptSessions);
        QVERIFY(!QFile::exists(store->filePath(ids.first())));
        QVERIFY(QFile::exists(store->filePath(ids.last())));
        QVERIFY(unrelated.exists());
        QCOMPARE(store->loadNewest()->id, ids.last());
    }

    // The timer's saves write only a session that changed (or whose file went).
    void anUnchangedSessionIsNotWrittenAgain()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<VMSessionStore>(folder.path());
        VMState state;
        state.setSessionStore(store);
        state.openWindow(u"files"_s);
        QVERIFY(state.saveSession());
        const QString path = store->filePath(state.session().id);
        // Replaces the saved file with a known word. A later save that writes wipes the word out
        // and one that skips leaves it, so no file times are needed. The file closes, and so
        // reaches the disk, when the lambda returns.
        const auto mark = [&] {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write("marked") == 6;
        };
        const auto marked = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) && file.readAll() == "marked";
        };
        QVERIFY(mark());
        // Skipping the write still counts as success: the call returns true and the mark is left
        // in place.
        QVERIFY(state.saveSession());
        QVERIFY(marked());
        state.openWindow(u"code"_s);
        QVERIFY(state.saveSession());
        QVERIFY(!marked());
        QCOMPARE(store->load(state.session().id)->openWindows.size(), 2);
        // Nothing in the session has changed since the last save, so only the missing file can
        // make the next call write.
        QVERIFY(QFile::remove(path));
        QVERIFY(state.saveSession());
        QCOMPARE(store->load(state.session().id)->openWindows.size(), 2);
    }

    void theSessionIsSavedOnTheTimer()
    {
        QTemporaryDir folder;
        auto store = std::make_shared<VMSessionStore>(folder.path());
        VMState state;
        state.setSessionStore(store, 10);
        // Handing over the store writes nothing by itself. The file may appear only once the timer
        // has fired.
        QVERIFY(!QFile::exists(store->filePath(state.session().id)));
        // QTRY_VERIFY runs the event loop between its tries. A plain check would block the thread
        // and the timer could never fire.
        QTRY_VERIFY(QFile::exists(store->filePath(state.session().id)));
    }

    void shadowRunsAreFiledWithTheirPromptsAndCalls()
    {
        VMState state;
        state.enableShadowMode();
        QCOMPARE(state.activityLog().last().title, u"Shadow mode enabled"_s);
        // The two prompts carry different conversation IDs, and the run is filed under the first
        // one.
        const QUuid first = QUuid::createUuid();
        state.recordShadowPrompt(u"one"_s, first);
        state.recordShadowPrompt(u"two"_s, QUuid::createUuid());
        for (int i = 0; i < 3; ++i)
            state.recordShadowCall({QString::number(i), u"files_write"_s, {}}, u"Write"_s);
        state.disableShadowMode();
        QCOMPARE(state.lastShadowRun()->userPrompts, (QStringList{u"one"_s, u"two"_s}));
        QCOMPARE(state.lastShadowRun()->recordedCalls.size(), 3);
        QCOMPARE(state.lastShadowRun()->conversationID, std::optional<QUuid>(first));
        QVERIFY(state.lastShadowRun()->startedAt <= state.lastShadowRun()->endedAt);
        QCOMPARE(state.activityLog().last().detail, u"Captured 3 simulated tool call(s)."_s);

        // An empty run leaves the last one in place.
        const ShadowRunRecord kept = *state.lastShadowRun();
        // Nothing is recorded between these two calls, so there is no run to file and the earlier
        // record must stay equal to the copy.
        state.enableShadowMode();
        state.disableShadowMode();
        QCOMPARE(*state.lastShadowRun(), kept);
        // With the old record cleared, another empty run must not file a blank one in its place.
        // Its log entry then has no detail, as there is no count to give.
        state.clearLastShadowRun();
        state.enableShadowMode();
        state.disableShadowMode();
        QVERIFY(!state.lastShadowRun());
        QCOMPARE(state.activityLog().last().detail, QString());
        // Prompts follow the same rule as calls: with the mode off they are dropped.
        state.recordShadowPrompt(u"off"_s, first);
        QVERIFY(state.pendingShadowPrompts().isEmpty());
    }

    void theTerminalsFullscreenPutsWindowStatesBack()
    {
        VMState state;
        const QUuid files = *state.openWindow(u"files"_s);
        const QUuid code = *state.openWindow(u"code"_s);
        state.maximizeWindow(code);
        // At this point files is normal and code is maximised. These are the states to return to,
        // whatever happens to the windows in between.
        state.enterTerminalFullscreen();
        state.minimizeWindow(files);
        state.minimizeWindow(code);
        // This window opens during fullscreen, so there is no earlier state for it and leaving
        // fullscreen must not touch it.
        const QUuid later = *state.openWindow(u"notes"_s);
        state.minimizeWindow(later);
        // One of the windows to be put back no longer exists when fullscreen ends, and the exit
        // has to pass over it.
        state.closeWindow(code);
        state.exitTerminalFullscreen();
        QVERIFY(state.window(files)->state == VMWindowState::normal);
        QVERIFY(state.window(later)->state == VMWindowState::minimized);
        QVERIFY(!state.isTerminalFullscreen());
    }

    void notificationsKeepTheNewest50()
    {
        VMState state;
        for (int i = 0; i < 51; ++i)
            state.postNotification(u"files"_s, QString::number(i), {});
        QCOMPARE(state.notifications().size(), 50);
        // Notifications are kept newest first, the other way round from the activity log. Of 0 to
        // 50 the "0" is dropped, so the list runs from "50" down to "1".
        QCOMPARE(state.notifications().first().title, u"50"_s);
        QCOMPARE(state.notifications().last().title, u"1"_s);
        QVERIFY(state.activityLog().isEmpty());
    }

    void theDockFollowsTheAppStore()
    {
        QTemporaryDir folder;
        // The state gets only a pointer to this store. Declared first, the store is destroyed last
        // and outlives the state that points to it.
        VMAppStore store(folder.path());
        VMState state;
        QCOMPARE(state.dockAppIDs(), (QStringList{u"browser"_s, u"code"_s, u"database"_s, u"email"_s, u"files"_s,
                                                  u"history"_s, u"linux"_s, u"notes"_s, u"packages"_s, u"preview"_s,
                                                  u"terminal"_s, u"workspace"_s}));
        state.setAppStore(&store);
        // The spy starts after the store is connected, so the count of 1 belongs to the terminal's
        // removal alone.
        QSignalSpy changed(&state, &VMState::installedAppsChanged);
        store.setInstalled(false, u"terminal"_s);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!state.dockAppIDs().contains(u"terminal"_s));
        // Despite its name, installedApps also holds entries that are not installed, so callers
        // have to look at the flag. The dock's list leaves them out.
        QVERIFY(!state.installedApps().at(4).isInstalled);
        store.registerApp({u"plugin_x"_s, u"A Plug-in"_s, u"puzzlepiece"_s, u"#6B7280"_s, VMAppCategory::utility,
                           false, true, {100, 100, 500, 400}});
        // The dock is sorted by display name, not by ID: "A Plug-in" comes first, while plugin_x
        // would stand after packages.
        QCOMPARE(state.dockAppIDs().first(), u"plugin_x"_s);
        QVERIFY(state.openWindow(u"plugin_x"_s));
    }

    void theFileTreeComesFromTheHostStoreWhileTheGuestIsDown()
    {
        QTemporaryDir folder;
        auto files = std::make_shared<VMFileSystem>(folder.path());
        // Writing one nested file is enough to create the folders code and app above it, which the
        // tree then has to show.
        files->writeData(u"code/app/main.py"_s, "print(1)\n");
        VMState state;
        state.setFileSystem(files);
        awaitTask(state.refreshFileTree());
        QVERIFY(state.fileTree());
        // The root appears under the guest's name "/", not under the temporary folder's path on
        // the host.
        QCOMPARE(state.fileTree()->path, u"/"_s);
        QVERIFY(state.fileTree()->isDirectory);
        bool found = false;
        // Looks for the folder by name, so other entries in the root do not matter. The children
        // are tested before use because a node need not have them.
        for (const VMFileNode& node : *state.fileTree()->children) {
            if (node.name == "code"_L1 && node.children && !node.children->isEmpty())
                found = node.children->first().name == "app"_L1;
        }
        QVERIFY(found);
    }

    void activityKindsKeepTheirNames()
    {
        // Pins the number of kinds, so adding or removing one fails here until this test is looked
        // at again.
        QCOMPARE(allVMActivityKinds().size(), 11u);
        for (VMActivityKind kind : allVMActivityKinds())
            QVERIFY(vmActivityKindFromString(toString(kind)) == kind);
        // Spells one name out. The round trip above would still pass if both directions were
        // renamed together.
        QCOMPARE(toString(VMActivityKind::fileModified), u"fileModified"_s);
        QVERIFY(!vmActivityKindFromString(u"nonsense"));
    }
};

TOVIMBLE_TEST(VMStateTest)
#include "VMStateTest.moc"
