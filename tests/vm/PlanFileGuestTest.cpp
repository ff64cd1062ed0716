/*
 * Runs the workspace plan manager against a live guest and against an offline bridge. Each manager
 * is given its bridge before its first task, and awaitTask finishes one step before the next reads
 * its result. In the guest case a second manager shares only the workspace with the first, so the
 * plan it holds must have come from there.
 */
#include "agent/WorkspacePlanFileManager.h"
#include "vm/bridge/LinuxBridge.h"

#include "AwaitTask.h"
#include "LogCapture.h"
#include "OfflineBridge.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Status = PlanFileManager::SubtaskStatus;

class PlanFileGuestTest : public QObject {
    Q_OBJECT

private slots:
    // plan.md lands at its place in the real workspace, a later app run
    // reads it back, and the end of the run removes it.
    void thePlanLivesInTheWorkspace()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        LinuxBridge& bridge = guest->bridge();
        const QString path = QString::fromLatin1(PlanFileManager::kPlanPath);
        // Clears leftovers of an earlier run, which could otherwise be mistaken for this plan.
        awaitTask(bridge.deleteItem(u"/root/Workspace/.tovimble"_s));

        WorkspacePlanFileManager manager;
        manager.setLinuxBridge(&bridge);
        awaitTask(manager.writePlan(u"Publish the site"_s, {u"Build it"_s, u"Upload it"_s}));
        // Subtask numbers start at 1: this note is read back below from subtasks.first(). Its
        // dash, quotes and $HOME would come back altered if a shell expanded them or the encoding
        // were lost.
        QVERIFY(awaitTask(manager.updateSubtask(1, Status::completed, u"it's built \u2014 'quoted' $HOME"_s)));
        QVERIFY(awaitTask(manager.logDecision(u"Use rsync"_s, u"resumable"_s)));
        QCOMPARE(awaitTask(bridge.readFile(path)), *manager.planMarkdown());

        WorkspacePlanFileManager resumed;
        resumed.setLinuxBridge(&bridge);
        awaitTask(resumed.reloadFromWorkspace());
        // Ends the test here when nothing was loaded, before the lines below dereference the plan.
        QVERIFY(resumed.plan());
        QCOMPARE(resumed.plan()->goal, u"Publish the site"_s);
        QCOMPARE(resumed.planMarkdown(), manager.planMarkdown());
        QCOMPARE(resumed.plan()->subtasks.first().note, u"it's built \u2014 'quoted' $HOME"_s);
        QCOMPARE(resumed.plan()->decisions.size(), 1);

        awaitTask(resumed.clear());
        QVERIFY(!awaitTask(bridge.fileExists(path)));
    }

    // A workspace that cannot start keeps the plan in memory, logs the
    // failed write and leaves the plan alone on reload.
    void anUnreachableWorkspaceKeepsThePlanInMemory()
    {
        // Declared before the manager, which gets a raw pointer to its bridge, so the bridge is
        // destroyed after it.
        OfflineBridge offline;
        WorkspacePlanFileManager manager;
        manager.setLinuxBridge(offline.bridge.get());
        LogCapture log;
        awaitTask(manager.writePlan(u"Ship"_s, {u"Build"_s}));
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s, u"PlanFileManager: failed to persist plan: "_s), 1);
        QVERIFY(manager.hasActivePlan());
        const auto kept = manager.plan();
        awaitTask(manager.reloadFromWorkspace());
        QCOMPARE(manager.plan(), kept);
        // Clearing must empty the memory even though the workspace can't be reached.
        awaitTask(manager.clear());
        QVERIFY(!manager.plan());
    }
};

TOVIMBLE_TEST(PlanFileGuestTest)
#include "PlanFileGuestTest.moc"
