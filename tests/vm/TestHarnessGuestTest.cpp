/*
 * Runs a TestHarness, and the TestFirstGate that sits on it, against small projects and checks
 * what they record, report and show. A test writes its files into a project of its own, awaits a
 * baseline, then rewrites files and compares, so each change in the counts comes from a known
 * edit. Baselines belong to the harness and each test makes a new one, so no result carries over
 * between tests. Three endings are kept apart: an empty result means there is no suite, a failure
 * starting with "harness: " means nothing could be measured, and "cancelled" means the run was
 * stopped. Shadow mode is set on the guest and not on the project, so a test that turns it on also
 * turns it off.
 */
#include "AwaitTask.h"
#include "CancelWhenGuestShows.h"
#include "HarnessGuestProject.h"
#include "OfflineBridge.h"
#include "QuickViewFixture.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "agent/autonomous/TestFirstGate.h"
#include "conversation/Conversation.h"
#include "core/ShellQuote.h"
#include "replay/TestHarness.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

using namespace harnessguest;


// The harness against a real project in the real guest: runs are judged by
// what pytest reports, a suite that cannot run changes nothing, and a stop
// ends the run in the guest too.
class TestHarnessGuestTest : public QObject {
    Q_OBJECT

private slots:
    // Walks one baseline through an unchanged run, a regression and an improvement. Each
    // comparison is made against that first baseline of 1 passed and 1 failed, not against the run
    // before it.
    void aSuiteIsTrackedAgainstItsBaseline()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_ok.py"_s, kPassing);
        project.write(u"test_bad.py"_s, kFailing);
        TestHarness& harness = *project.harness;
        // The signal count stands in for the number of runs: one run raises it by two, once on
        // starting and once on ending.
        QSignalSpy running(&harness, &TestHarness::isRunningChanged);
        // The composer's pill follows the harness.
        QuickViewFixture pill(u"TestHarnessPillView.qml"_s, {{u"harness"_s, QVariant::fromValue(&harness)}});
        QVERIFY(pill.root);
        // Before the first result there are no counts to show, so the pill stays hidden.
        QVERIFY(!pill.root->isVisible());

        const auto baseline = awaitTask(harness.establishBaseline(false), kSuiteLimitMs);
        QVERIFY(baseline);
        QCOMPARE(baseline->flavour, TestHarness::Flavour::pytest);
        QCOMPARE(baseline->command, u"cd '"_s + project.root + u"' && pytest -q --tb=no 2>&1"_s);
        QCOMPARE(baseline->passed, 1);
        QCOMPARE(baseline->failed, 1);
        QVERIFY2(baseline->rawOutput.contains(u"1 failed, 1 passed"_s), qPrintable(baseline->rawOutput));
        // pytest exits with 1 when tests ran and some failed. Such a run still measured something,
        // so it serves as a baseline despite the non-zero exit.
        QCOMPARE(baseline->exitCode, 1);
        QVERIFY(baseline->durationMs > 0);
        QCOMPARE(running.count(), 2);
        QVERIFY(!harness.isRunning());
        QVERIFY(harness.sessionBaselineAttempted());
        QVERIFY(!harness.noTestSuiteDetected());
        QCOMPARE(harness.lastResult(), baseline);
        QCOMPARE(project.eventCount(u"harness_baseline"_s), 1);
        // The second number is passed plus failed: 1 + 1 gives 1/2.
        QCOMPARE(pill.text("harnessCount"), u"Tests: 1/2"_s);
        // A failure that is already in the baseline is no reason for a warning.
        QVERIFY(!pill.visible("harnessWarning"));
        QCOMPARE(harness.promptSection(),
                 u"Test baseline: 1 pass / 1 fail (via `"_s + baseline->command + u"`). You must not introduce additional failures."_s);

        // Asked again: the same baseline, nothing run.
        QCOMPARE(awaitTask(harness.establishBaseline(false)), baseline);
        // Still two signals, so the second request was answered from the stored baseline.
        QCOMPARE(running.count(), 2);

        auto diff = awaitTask(harness.compareToBaseline(), kSuiteLimitMs);
        QVERIFY(diff);
        QCOMPARE(diff->summary, u"No change vs baseline (1/2 passing)"_s);

        // A task broke a test that passed.
        project.write(u"test_ok.py"_s, kFailing);
        diff = awaitTask(harness.compareToBaseline(), kSuiteLimitMs);
        QVERIFY(diff);
        // Two failures now less one in the baseline gives 1.
        QCOMPARE(diff->netNewFailures, 1);
        QCOMPARE(diff->summary, u"Regression: 1 new failure vs baseline (0/2 passing)"_s);
        QCOMPARE(harness.lastDiff(), diff);
        QVERIFY(harness.promptSection().endsWith(
            u" You must not introduce additional failures. \u26A0 Latest run regressed by 1 failure(s) \u2014 fix before continuing."_s));
        QCOMPARE(harness.baseline(), baseline);  // never replaced by a comparison
        QCOMPARE(pill.text("harnessCount"), u"Tests: 0/2"_s);
        QVERIFY(pill.visible("harnessWarning"));
        QCOMPARE(pill.text("harnessWarning"), u"+1 regression"_s);

        // Both fixed.
        project.write(u"test_ok.py"_s, kPassing);
        project.write(u"test_bad.py"_s, kPassing);
        diff = awaitTask(harness.compareToBaseline(), kSuiteLimitMs);
        // The baseline had 1 failure and this run has 0, so one is fixed. Measured against the
        // previous run, which had 2, it would have read as two.
        QCOMPARE(diff->summary, u"Improved: 1 failure fixed (2/2 passing)"_s);
        // One event for each of the three comparisons: unchanged, regressed and improved. The
        // baseline is stored under its own event name and does not count here.
        QCOMPARE(project.eventCount(u"harness_diff"_s), 3);
        // The warning follows the latest run only, so a better run clears it.
        QVERIFY(!harness.promptSection().contains(u"regressed"_s));
    }

    // A comparison with no baseline to go by runs the suite once and uses that run for both sides,
    // so the difference is zero by construction.
    void theFirstComparisonTakesTheBaseline()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_ok.py"_s, kPassing);
        const auto diff = awaitTask(project.harness->compareToBaseline(), kSuiteLimitMs);
        QVERIFY(diff);
        QCOMPARE(diff->baseline, diff->current);
        QCOMPARE(diff->netNewFailures, 0);
        QCOMPARE(diff->summary, u"Baseline established: 1 passed / 0 failed"_s);
        // Nothing was compared, so no diff event is stored.
        QCOMPARE(project.eventCount(u"harness_diff"_s), 0);
        // With no failures in the baseline the prompt asks for a green suite. With one or more, as
        // in the test above, it asks for no additional failures.
        QVERIFY(project.harness->promptSection().endsWith(u" You must keep the suite green."_s));
    }

    void aProjectWithoutTestsHasNoSuite()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge(), false);
        project.write(u"main.py"_s, u"print('hi')\n"_s);
        TestHarness& harness = *project.harness;
        QVERIFY(!awaitTask(harness.establishBaseline(false), kSuiteLimitMs));
        QVERIFY(harness.noTestSuiteDetected());
        QVERIFY(harness.sessionBaselineAttempted());
        // The comparison also comes back empty instead of failing: having no suite is a valid
        // answer, not an error.
        QVERIFY(!awaitTask(harness.compareToBaseline(), kSuiteLimitMs));
        QVERIFY(!harness.baseline() && !harness.lastResult() && !harness.lastDiff());
        QCOMPARE(harness.promptSection(), QString());
    }

    // Stop means stop: the run ends at once, its processes in the guest end
    // with it, and nothing is recorded. The test would sleep ten minutes:
    // the run ends long before.
    void aStoppedRunEndsInTheGuestAndCountsForNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_slow.py"_s,
                      u"import time\ndef test_slow():\n    open('started', 'w').close()\n    time.sleep(600)\n"_s);
        TestHarness& harness = *project.harness;
        // Stopped once the test runs in the guest (it marks its start).
        const CancelToken cancel = CancelToken::create();
        // The watcher has to be started before the baseline is awaited, since it is what cancels
        // the token while that wait is going on.
        QCoro::Task<> stopping = cancelWhenGuestShows(
            &guest->bridge(), u"test -e "_s + shellQuote(project.root + u"/started"_s), cancel);
        QCOMPARE(failureOf(harness.establishBaseline(false, cancel)), u"cancelled"_s);
        cancel.cancel();
        // Awaited so that the watcher has finished with the bridge before the guest is probed
        // below.
        awaitTask(std::move(stopping));
        QVERIFY(!harness.baseline() && !harness.lastResult());
        // A stopped attempt does not count as the session's attempt, unlike a look that finds no
        // suite.
        QVERIFY(!harness.sessionBaselineAttempted());
        QVERIFY(!harness.isRunning());
        QCOMPARE(project.eventCount(u"harness_baseline"_s), 0);
        // Neither the run's shell nor pytest is left in the guest (the
        // bracket keeps the probe from matching itself).
        const QString name = project.root.section(u'/', -1);
        // For a folder named demo the pattern is "[d]emo|[p]ytest", which matches "demo" but not
        // the probe's own text "[d]emo". pgrep exits non-zero when nothing matches, and only then
        // does the shell print "none".
        const QString probe = u"pgrep -f '["_s + name.left(1) + u"]"_s + name.mid(1) + u"|[p]ytest' || echo none"_s;
        QCOMPARE(awaitTask(guest->bridge().exec(probe, 30)).output.trimmed(), u"none"_s);
    }

    // Shadow mode describes commands instead of running them: nothing can
    // be measured, and the described text is never taken for a suite.
    void shadowModeMeasuresNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_ok.py"_s, kPassing);
        VMState& state = guest->state();
        state.setShadowMode(true);
        const QString baselineFailure = failureOf(project.harness->establishBaseline(false));
        const QString compareFailure = failureOf(project.harness->compareToBaseline());
        // Both failures are stored first and checked only after the mode is off again. A failing
        // QVERIFY returns from the function at once and would leave shadow mode on.
        state.setShadowMode(false);
        QVERIFY2(baselineFailure.startsWith(u"harness: "_s), qPrintable(baselineFailure));
        QVERIFY2(compareFailure.startsWith(u"harness: "_s), qPrintable(compareFailure));
        QVERIFY(!project.harness->baseline() && !project.harness->sessionBaselineAttempted());
        QVERIFY(!project.harness->noTestSuiteDetected());
    }

    // A guest that cannot be reached is not a workspace without tests.
    void anUnreachableWorkspaceIsNotAnEmptyOne()
    {
        // Needs no guest. The bridge is declared before the harness, which holds a plain pointer
        // to it, so it is destroyed after the harness.
        OfflineBridge offline;
        TestHarness harness(std::make_shared<IDEWorkspace>(offline.bridge.get(), [] { return u"/root/Workspace"_s; }),
                            offline.bridge.get());
        QVERIFY(failureOf(harness.establishBaseline(false)).startsWith(u"harness: "_s));
        QVERIFY(!harness.noTestSuiteDetected());
        QVERIFY(!harness.sessionBaselineAttempted());
        QVERIFY(failureOf(harness.compareToBaseline()).startsWith(u"harness: "_s));
        QVERIFY(!harness.lastDiff());
    }

    // Takes the gate through a task's life: before the work it may take a baseline and add a
    // notice, and after the work it compares. Its result is true only in the case where a notice
    // was added to the conversation.
    void theGateTakesOneBaselineAndAsksForTestsFirst()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_ok.py"_s, kPassing);
        project.write(u"test_bad.py"_s, kFailing);

        // Nothing about code: no run, no notice.
        Conversation poem = Conversation::make();
        QVERIFY(!awaitTask(TestFirstGate::applyTestFirstGate(project.harness, u"Write a poem"_s, u"A poem about the sea"_s,
                                                             &poem, {}),
                           kSuiteLimitMs));
        QVERIFY(poem.messages.isEmpty());
        QVERIFY(!project.harness->sessionBaselineAttempted());

        // Code but no new feature: the baseline is taken, no notice.
        Conversation refactor = Conversation::make();
        QVERIFY(!awaitTask(TestFirstGate::applyTestFirstGate(project.harness, u"Refactor the parser"_s, u"Cleaner parser"_s,
                                                             &refactor, {}),
                           kSuiteLimitMs));
        QVERIFY(refactor.messages.isEmpty());
        // The event shows that the suite was measured even though the conversation got no notice.
        QCOMPARE(project.eventCount(u"harness_baseline"_s), 1);

        // A new feature: the notice with the baseline's counts, no second run.
        Conversation feature = Conversation::make();
        // QDateTime counts in milliseconds, so an update within the same millisecond would compare
        // equal and fail the strict check below.
        const QDateTime before = feature.updatedAt;
        QTRY_VERIFY(QDateTime::currentDateTimeUtc() > before);  // a change now is a later one
        QVERIFY(awaitTask(TestFirstGate::applyTestFirstGate(project.harness, u"Add a login page"_s, u"Login"_s, &feature, {}),
                          kSuiteLimitMs));
        QCOMPARE(project.eventCount(u"harness_baseline"_s), 1);
        QCOMPARE(feature.messages.size(), 1);
        const AssistantMessage& notice = feature.messages.first();
        QVERIFY(notice.role == MessageRole::system);
        QCOMPARE(notice.text, TestFirstGate::testFirstNotice(1, 1));
        QVERIFY(notice.text.startsWith(
            u"[Test-First Verification Gate]\nThis request introduces a new feature. The test harness recorded a baseline of 1 pass / 1 fail before any code changes."_s));
        QVERIFY(feature.updatedAt > before);

        // After the task: a test that passed now fails.
        QCOMPARE(awaitTask(TestFirstGate::checkForRegression(project.harness, u"Build the form"_s, {}), kSuiteLimitMs).outcome,
                 TestFirstGate::RegressionCheck::Outcome::noRegression);
        // The check above passed with test_bad.py still failing, because only failures beyond the
        // baseline count. Breaking test_ok.py takes the failures from 1 to 2.
        project.write(u"test_ok.py"_s, kFailing);
        const TestFirstGate::RegressionCheck check =
            awaitTask(TestFirstGate::checkForRegression(project.harness, u"Build the form"_s, {}), kSuiteLimitMs);
        QCOMPARE(check.outcome, TestFirstGate::RegressionCheck::Outcome::regression);
        QVERIFY2(check.report.startsWith(u"[Test Harness — Regression Detected]\nRegression: 1 new failure vs baseline (0/2 passing)\n"
                                         u"Baseline: 1 pass / 1 fail\nCurrent : 0 pass / 2 fail\nTask    : Build the form\n\n"
                                         u"Recent test output (truncated), as the runner printed it:\n<tool_output>\n"_s),
                 qPrintable(check.report));
        QVERIFY(check.report.contains(u"2 failed"_s));
        QVERIFY(check.report.endsWith(u"\n\nFix the regression before continuing. Re-run the harness after your fix."_s));

        // The suite cannot run: neither a pass nor a regression.
        guest->state().setShadowMode(true);
        const TestFirstGate::RegressionCheck unverified =
            awaitTask(TestFirstGate::checkForRegression(project.harness, u"Build the form"_s, {}), kSuiteLimitMs);
        // Switched off before the outcome is checked, so a failing check cannot leave the mode on.
        guest->state().setShadowMode(false);
        QCOMPARE(unverified.outcome, TestFirstGate::RegressionCheck::Outcome::unverified);
        QVERIFY(unverified.report.startsWith(u"[Test Harness — Not Checked]"_s));
    }

    // The gate is asked twice, first with the workspace not yet looked at and then with the
    // missing suite already known. Neither adds a message, although the request is for a new
    // feature.
    void withoutTestsTheGateAddsNothing()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge(), false);
        for (int run = 0; run < 2; ++run) {
            Conversation feature = Conversation::make();
            QVERIFY(!awaitTask(TestFirstGate::applyTestFirstGate(project.harness, u"Implement search"_s, QString(), &feature, {}),
                               kSuiteLimitMs));
            QVERIFY(feature.messages.isEmpty());
        }
        QVERIFY(project.harness->noTestSuiteDetected());
        // Having no suite counts as no regression, whereas a suite that exists but cannot run is
        // reported as unverified.
        QCOMPARE(awaitTask(TestFirstGate::checkForRegression(project.harness, u"t"_s, {})).outcome,
                 TestFirstGate::RegressionCheck::Outcome::noRegression);
    }
};

// The class uses Q_OBJECT inside a source file, so its generated moc code has to be included at
// the end, after the class is defined.
TOVIMBLE_TEST(TestHarnessGuestTest)
#include "TestHarnessGuestTest.moc"
