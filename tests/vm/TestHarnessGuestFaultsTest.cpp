#include "HarnessGuestProject.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "agent/autonomous/TestFirstGate.h"

#include <QTest>

using namespace harnessguest;

// The harness's judgement of runs against the real guest: a run that
// measures nothing is no baseline, a broken suite is worse, another project
// starts afresh, runs never overlap and leave the command channel free, and
// a root with a quote is its folder.
// A class of its own, so each class stays within the test time limit.
class TestHarnessGuestFaultsTest : public QObject {
    Q_OBJECT

private slots:
    // A runner that is not there (the image has no cargo) has not passed,
    // and its run measures nothing: no baseline is taken from it.
    void aMissingRunnerIsAFailureAndNoBaseline()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge(), false);
        project.write(u"Cargo.toml"_s, u"[package]\nname = \"demo\"\nversion = \"0.1.0\"\n"_s);
        TestHarness& harness = *project.harness;
        QVERIFY(!awaitTask(harness.establishBaseline(false), kSuiteLimitMs));
        QVERIFY(harness.sessionBaselineAttempted() && !harness.noTestSuiteDetected());
        QVERIFY(!harness.baseline());
        const auto run = harness.lastResult();
        QVERIFY(run);
        QCOMPARE(run->flavour, TestHarness::Flavour::cargo);
        QCOMPARE(run->exitCode, 127);
        QCOMPARE(run->failed, 1);
        QCOMPARE(run->passed, 0);
        QVERIFY(!run->measured);
        QCOMPARE(harness.promptSection(), QString());
    }

    // A suite that stops building reads worse, never better, though it
    // counts fewer failures; another project's suite starts afresh.
    void aBrokenSuiteIsWorseAndAnotherProjectStartsAfresh()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        project.write(u"test_ok.py"_s, kPassing);
        project.write(u"test_bad.py"_s, kFailing);
        TestHarness& harness = *project.harness;
        QuickViewFixture pill(u"TestHarnessPillView.qml"_s, {{u"harness"_s, QVariant::fromValue(&harness)}});
        QVERIFY(awaitTask(harness.establishBaseline(false), kSuiteLimitMs));

        project.write(u"test_ok.py"_s, u"def test_adds(:\n"_s);  // no longer parses
        auto diff = awaitTask(harness.compareToBaseline(), kSuiteLimitMs);
        QVERIFY(diff);
        QVERIFY2(diff->worse, qPrintable(diff->summary));
        QVERIFY2(diff->summary.startsWith(u"Worse than baseline: "_s), qPrintable(diff->summary));
        QVERIFY(diff->summary.contains(u"1 fewer passing"_s));
        // The composer's pill says so too, in red, though no failure was
        // added.
        QCOMPARE(diff->netNewFailures, 0);
        QCOMPARE(pill.text("harnessWarning"), u"worse than baseline"_s);
        QVERIFY(pill.visible("harnessWarning"));
        QVERIFY(harness.promptSection().contains(u"Latest run is worse"_s));
        QCOMPARE(awaitTask(TestFirstGate::checkForRegression(project.harness, u"Tidy up"_s, {}), kSuiteLimitMs).outcome,
                 TestFirstGate::RegressionCheck::Outcome::regression);

        // The IDE opens another project: its suite is measured anew.
        GuestProject other(guest->bridge());
        other.write(u"test_ok.py"_s, kPassing);
        *project.rootShown = other.root;
        diff = awaitTask(harness.compareToBaseline(), kSuiteLimitMs);
        QVERIFY(diff);
        QCOMPARE(diff->summary, u"Baseline established: 1 passed / 0 failed"_s);
        QVERIFY(harness.baseline()->command.contains(other.root));
    }

    // Overlapping calls run the suite one after the other, never together.
    void runsNeverOverlap()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        // Each run appends "start" and "end" around a short sleep.
        const QString log = project.root + u"/runs.log"_s;
        project.write(u"test_slow.py"_s, u"import time\ndef test_slow():\n    open('"_s + log
                                              + u"', 'a').write('start\\n'); time.sleep(2); open('"_s + log
                                              + u"', 'a').write('end\\n')\n"_s);
        TestHarness& harness = *project.harness;
        const QString command = u"cd "_s + shellQuote(project.root) + u" && pytest -q --tb=no 2>&1"_s;
        QCoro::Task<TestHarness::TestRunResult> first = harness.runSuite(command, TestHarness::Flavour::pytest);
        QCoro::Task<TestHarness::TestRunResult> second = harness.runSuite(command, TestHarness::Flavour::pytest);
        QCOMPARE(awaitTask(std::move(first), kSuiteLimitMs).passed, 1);
        QCOMPARE(awaitTask(std::move(second), kSuiteLimitMs).passed, 1);
        QCOMPARE(awaitTask(guest->bridge().exec(u"cat "_s + shellQuote(log), 30)).output.trimmed(),
                 u"start\nend\nstart\nend"_s);
    }

    // A long suite leaves the guest's command channel to others: a command
    // sent while it runs answers while it still runs.
    void otherGuestCommandsGoOnDuringARun()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge());
        // The suite's test marks its start, then holds until the test lets
        // it go (ten minutes at most).
        project.write(u"test_slow.py"_s,
                      u"import os, time\ndef test_slow():\n    open('started', 'w').close()\n"
                      u"    for _ in range(6000):\n        if os.path.exists('go'): break\n        time.sleep(0.1)\n"
                      u"    open('ended', 'w').close()\n"_s);
        TestHarness& harness = *project.harness;
        const QString command = u"cd "_s + shellQuote(project.root) + u" && pytest -q --tb=no 2>&1"_s;
        QCoro::Task<TestHarness::TestRunResult> suite = harness.runSuite(command, TestHarness::Flavour::pytest);
        QTRY_VERIFY(harness.isRunning());
        const QString started = u"test -e "_s + shellQuote(project.root + u"/started"_s);
        QVERIFY(QTest::qWaitFor([&] { return awaitTask(guest->bridge().exec(started, 30)).exitCode == 0; }, kSuiteLimitMs));
        QCOMPARE(awaitTask(guest->bridge().exec(u"echo free; test -e "_s + shellQuote(project.root + u"/ended"_s)
                                                    + u" && echo ended"_s,
                                                30))
                     .output.trimmed(),
                 u"free"_s);
        QVERIFY(harness.isRunning());  // the suite still runs
        QCOMPARE(awaitTask(guest->bridge().exec(u"touch "_s + shellQuote(project.root + u"/go"_s), 30)).exitCode, 0);
        QCOMPARE(awaitTask(std::move(suite), kSuiteLimitMs).passed, 1);
    }

    // A project root with a quote still names its folder.
    void aQuotedRootIsItsFolder()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        GuestProject project(guest->bridge(), true, u"it's here"_s);
        project.write(u"test_ok.py"_s, kPassing);
        const auto baseline = awaitTask(project.harness->establishBaseline(false), kSuiteLimitMs);
        QVERIFY(baseline);
        QCOMPARE(baseline->passed, 1);
    }

};

TOVIMBLE_TEST(TestHarnessGuestFaultsTest)
#include "TestHarnessGuestFaultsTest.moc"
