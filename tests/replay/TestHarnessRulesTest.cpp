/*
 * Pins the rules by which a test run is judged, using fixed texts and figures so that no runner
 * has to be installed. Output first becomes counts of passed, failed and skipped, with the exit
 * status stepping in where the text gives none; a separate check tells whether the figures are the
 * runner's own. Two such runs are then compared into a verdict with a one-line summary, and a run
 * is written to the event log. The last tests cover the gate that sorts requests by keywords and
 * stands aside when there is no harness.
 */
#include "agent/autonomous/TestFirstGate.h"
#include "conversation/Conversation.h"
#include "replay/TestHarness.h"
#include "storage/AgentDatabase.h"
#include "storage/AgentEventStore.h"

#include "AwaitTask.h"
#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QTest>

using namespace Qt::StringLiterals;
using Flavour = TestHarness::Flavour;

// Both types travel through the data tables of the tests, and QTest can only carry types known to
// Qt's meta-type system.
Q_DECLARE_METATYPE(TestHarness::Flavour)
Q_DECLARE_METATYPE(TestHarness::TestRunResult)

namespace {

// The exit status stays 0 unless given, even with failures, so a comparison in which it should
// count has to pass it. The run is marked as measured; a case without real counts clears that
// itself.
TestHarness::TestRunResult run(qint64 passed, qint64 failed, qint64 skipped = 0, int exitCode = 0)
{
    TestHarness::TestRunResult result;
    result.command = u"cd '/root/p' && pytest -q --tb=no 2>&1"_s;
    result.flavour = Flavour::pytest;
    result.passed = passed;
    result.failed = failed;
    result.skipped = skipped;
    result.exitCode = exitCode;
    result.durationMs = 12.5;
    result.measured = true;
    return result;
}

} // namespace

// How runner output is counted, how runs compare, and what a run leaves in
// the event log; the keyword tests of the test-first gate.
class TestHarnessRulesTest : public QObject {
    Q_OBJECT

private slots:
    void runnerOutputIsCounted_data()
    {
        QTest::addColumn<Flavour>("flavour");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<qint64>("passed");
        QTest::addColumn<qint64>("failed");
        QTest::addColumn<qint64>("skipped");

        // The total includes the failures, so the passed tests are worked out: 10 - 3 = 7.
        QTest::newRow("swift") << Flavour::swift << u"Executed 10 tests, with 3 failures (0 unexpected)"_s << 1 << 7ll << 3ll << 0ll;
        QTest::newRow("swift one test") << Flavour::swift << u"Executed 1 test, with 0 failures"_s << 0 << 1ll << 0ll << 0ll;
        // Only the first line counts, 2 - 1 = 1 passed; the nine clean tests of the second line
        // are neither added nor put in its place.
        QTest::newRow("swift first line only")
            << Flavour::swift << u"Executed 2 tests, with 1 failure\nExecuted 9 tests, with 0 failures"_s << 1 << 1ll << 1ll << 0ll;
        // Failures and pending examples are both part of the total: 12 - 2 - 1 = 9 passed.
        QTest::newRow("ruby") << Flavour::ruby << u"12 examples, 2 failures, 1 pending"_s << 1 << 9ll << 2ll << 1ll;
        QTest::newRow("ruby without pending") << Flavour::ruby << u"4 examples, 0 failures"_s << 0 << 4ll << 0ll << 0ll;
        // Adding up both binaries would give 43 passed; the figures of the first alone are
        // expected.
        QTest::newRow("cargo first binary only")
            << Flavour::cargo << u"test result: ok. 3 passed; 1 failed; 2 ignored\ntest result: ok. 40 passed; 0 failed; 0 ignored"_s
            << 101 << 3ll << 1ll << 2ll;
        // Jest names the failures first, so each number has to be found by its word and not by its
        // place in the line.
        QTest::newRow("node jest") << Flavour::node << u"Tests: 2 failed, 1 skipped, 5 passed, 8 total"_s << 1 << 5ll << 2ll << 1ll;
        QTest::newRow("node mocha") << Flavour::node << u"  5 passing (20ms)\n  2 failing\n  1 pending"_s << 1 << 5ll << 2ll << 1ll;
        // A cancelled test counts as a failure, so 1 + 1 = 2. The "not ok" line above the summary
        // adds nothing.
        QTest::newRow("node --test") << Flavour::node
                                     << u"not ok 2 - adds\n# tests 8\n# suites 0\n# pass 5\n# fail 1\n# cancelled 1\n"
                                        "# skipped 1\n# todo 0\n# duration_ms 40.2\n"_s
                                     << 1 << 5ll << 2ll << 1ll;
        // Without a count to go by, the exit status decides: 0 stands for one passed test,
        // anything else, as in the next row, for one failed.
        QTest::newRow("node nothing understood, clean exit") << Flavour::node << u"done"_s << 0 << 1ll << 0ll << 0ll;
        QTest::newRow("node nothing understood, failed exit") << Flavour::node << u"done"_s << 1 << 0ll << 1ll << 0ll;
        // Errors are added to the failures: 1 + 2 = 3.
        QTest::newRow("pytest errors count as failures")
            << Flavour::pytest << u"1 failed, 4 passed, 2 errors in 0.1s"_s << 1 << 4ll << 3ll << 0ll;
        // When a word turns up with several numbers the largest wins, here 10, and not the sum of
        // 13.
        QTest::newRow("pytest keyword counts take the maximum")
            << Flavour::pytest << u"3 passed\n10 passed, 1 skipped"_s << 0 << 10ll << 0ll << 1ll;
        // The lines starting with FAILED hold digits of their own, but only the closing line gives
        // counts, so the failures stay at 2.
        QTest::newRow("pytest short summary")
            << Flavour::pytest
            << u"FF.\nFAILED test_a.py::test_x - assert (1 + 1) == 3\nFAILED test_b.py::test_y - assert 1 == 2\n2 failed, 1 passed in 0.2s"_s
            << 1 << 1ll << 2ll << 0ll;
        QTest::newRow("pytest case-insensitive") << Flavour::pytest << u"5 PASSED"_s << 0 << 5ll << 0ll << 0ll;
        // Here a clean exit does not stand for a passed test as it does for node: all three counts
        // stay at zero.
        QTest::newRow("pytest no summary, clean exit") << Flavour::pytest << u"collected 0 items"_s << 0 << 0ll << 0ll << 0ll;
        // A runner that failed without naming a failure (missing, crashed)
        // has not passed.
        QTest::newRow("pytest not installed") << Flavour::pytest << u"sh: 1: pytest: not found"_s << 127 << 0ll << 1ll << 0ll;
        // No example failed, yet the error outside them has to show up as one failure, or a broken
        // suite would look clean.
        QTest::newRow("ruby error outside examples")
            << Flavour::ruby << u"0 examples, 0 failures, 1 error occurred outside of examples"_s << 1 << 0ll << 1ll << 0ll;
        // Packages are counted, not tests: one ok line and one FAIL line followed by a tab. The
        // indented line of the single test and the bare PASS are passed over.
        QTest::newRow("go") << Flavour::go << u"ok  \texample.com/a\t0.01s\nFAIL\texample.com/b\t0.02s\n    --- FAIL: TestX\nPASS"_s
                            << 1 << 1ll << 1ll << 0ll;
        // As go prints a failing package: the bare "FAIL" lines around its
        // line are not packages.
        QTest::newRow("go failing package")
            << Flavour::go
            << u"--- FAIL: TestBroken (0.00s)\n    adds_test.go:9: got 2\nFAIL\nFAIL\texample.com/demo\t0.004s\nok  \texample.com/demo/util\t0.002s\nFAIL\n"_s
            << 1 << 1ll << 1ll << 0ll;
        // Neither spelling matches, so no package is found and the clean exit gives one passed
        // test.
        QTest::newRow("go is case-sensitive") << Flavour::go << u"OK  \ta\nfail\tb"_s << 0 << 1ll << 0ll << 0ll;
        // Generic output is not searched for numbers: the text says 5, but only the exit status is
        // used, which gives one passed here and one failed in the next row.
        QTest::newRow("generic clean") << Flavour::generic << u"5 passed"_s << 0 << 1ll << 0ll << 0ll;
        QTest::newRow("generic failed") << Flavour::generic << u"5 passed"_s << 2 << 0ll << 1ll << 0ll;
        // Twenty digits go beyond the largest qint64, about 9.2 * 10^18. The number cannot be
        // read, so the exit status is used instead of a wrapped or cut-off value.
        QTest::newRow("a count too large for 64 bits falls back")
            << Flavour::cargo << u"99999999999999999999 passed; 0 failed; 0 ignored"_s << 0 << 1ll << 0ll << 0ll;
    }
    void runnerOutputIsCounted()
    {
        QFETCH(Flavour, flavour);
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        QFETCH(qint64, passed);
        QFETCH(qint64, failed);
        QFETCH(qint64, skipped);
        QCOMPARE(TestHarness::parseOutput(output, flavour, exitCode), (TestHarness::Counts{passed, failed, skipped}));
    }

    // Failures, passing tests, the exit status and whether the run gave
    // counts at all: fewer failures are no improvement when the suite
    // stopped building or tests went missing.
    void runsCompare_data()
    {
        using Run = TestHarness::TestRunResult;
        QTest::addColumn<Run>("baseline");
        QTest::addColumn<Run>("current");
        QTest::addColumn<qint64>("netNew");
        QTest::addColumn<qint64>("netFixed");
        QTest::addColumn<bool>("worse");
        QTest::addColumn<QString>("summary");
        // Stands for a suite that did not build: the single failure comes from the exit status,
        // not from a runner, hence measured is cleared.
        Run unbuilt = run(0, 1, 0, 2);
        unbuilt.measured = false;
        // New failures are 3 - 1 = 2. Skipped tests belong to the total shown, 20 + 3 + 1 = 24.
        QTest::newRow("regression") << run(21, 1) << run(20, 3, 1) << 2ll << 0ll << true
                                    << u"Regression: 2 new failures vs baseline (20/24 passing)"_s;
        QTest::newRow("one new failure") << run(5, 0) << run(4, 1) << 1ll << 0ll << true
                                         << u"Regression: 1 new failure vs baseline (4/5 passing)"_s;
        // Both runs exit with 1, so the status is no worse than before and one failure fewer
        // counts as an improvement.
        QTest::newRow("improved") << run(4, 3, 0, 1) << run(5, 2, 0, 1) << 0ll << 1ll << false
                                  << u"Improved: 1 failure fixed (5/7 passing)"_s;
        // Equal figures may hide that different tests fail. Only counts are compared, so this
        // reads as no change.
        QTest::newRow("same count, other tests") << run(8, 2, 0, 1) << run(8, 2, 0, 1) << 0ll << 0ll << false
                                                 << u"No change vs baseline (8/10 passing)"_s;
        // By numbers alone this looks better, 3 failures down to 1, and netFixed is indeed 2. The
        // verdict is still worse, because the current run has no real counts and 7 passing tests
        // are gone.
        QTest::newRow("suite no longer builds") << run(7, 3, 0, 1) << unbuilt << 0ll << 2ll << true
                                                << u"Worse than baseline: the suite no longer runs to a result (exit status 2), 7 fewer passing (0/1 passing)"_s;
        // Nothing fails in either run, but 10 - 4 = 6 tests no longer pass; losing tests must not
        // go through as no change.
        QTest::newRow("tests went missing") << run(10, 0) << run(4, 0) << 0ll << 0ll << true
                                            << u"Worse than baseline: 6 fewer passing (4/4 passing)"_s;
        // The counts are the same, and the exit status alone makes the run worse.
        QTest::newRow("clean exit lost") << run(3, 0) << run(3, 0, 0, 1) << 0ll << 0ll << true
                                         << u"Worse than baseline: exit status 1 (was 0) (3/3 passing)"_s;
        // The largest qint64 plus 5 skipped would overflow, so the total stops at that largest
        // value. More passing tests alone are summed up as no change.
        QTest::newRow("huge counts saturate") << run(10, 0) << run(std::numeric_limits<qint64>::max(), 0, 5) << 0ll << 0ll
                                              << false
                                              << u"No change vs baseline (9223372036854775807/9223372036854775807 passing)"_s;
    }
    void runsCompare()
    {
        using Run = TestHarness::TestRunResult;
        QFETCH(Run, baseline);
        QFETCH(Run, current);
        QFETCH(qint64, netNew);
        QFETCH(qint64, netFixed);
        QFETCH(bool, worse);
        QFETCH(QString, summary);
        // The baseline goes first; swapping the two would turn fixed failures into new ones.
        const TestHarness::TestDiff diff = TestHarness::diff(baseline, current);
        QCOMPARE(diff.netNewFailures, netNew);
        QCOMPARE(diff.netFixedFailures, netFixed);
        QCOMPARE(diff.worse, worse);
        QCOMPARE(diff.summary, summary);
    }

    // Only the runner's own counts measure a suite.
    void outputThatCountsMeasures_data()
    {
        QTest::addColumn<Flavour>("flavour");
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("measured");
        QTest::newRow("pytest summary") << Flavour::pytest << u"1 failed, 4 passed in 0.1s"_s << true;
        // The text has a number and a colon but no count of tests. The same output is parsed above
        // as one failure, which is a fallback and no measurement.
        QTest::newRow("pytest missing") << Flavour::pytest << u"sh: 1: pytest: not found"_s << false;
        QTest::newRow("go") << Flavour::go << u"ok  \tproj\t0.01s\n"_s << true;
        QTest::newRow("node crash") << Flavour::node << u"Error: Cannot find module 'test.js'"_s << false;
        // A generic run has no summary format to read, so it is never measured, however well it
        // went.
        QTest::newRow("generic") << Flavour::generic << u"all good"_s << false;
        // It counted an error, but nothing ran: the suite did not build.
        QTest::newRow("pytest collection error")
            << Flavour::pytest
            << u"ERROR test_ok.py\n!!!!!!!!!!!!!!!!!!!! Interrupted: 1 error during collection !!!!!!!!!!!!!!!!!!!!\n1 error in 0.05s\n"_s
            << false;
        // One package did pass, but a package that failed to build makes the whole run unmeasured:
        // its tests are missing from the figures.
        QTest::newRow("go build failed")
            << Flavour::go
            << u"# example.com/demo\n./adds.go:3:1: syntax error\nok  \texample.com/demo/util\t0.002s\nFAIL\texample.com/demo [build failed]\nFAIL\n"_s
            << false;
        // The counterpart to the row above: the package was built and its tests ran, so a failure
        // is a proper result.
        QTest::newRow("go failing test") << Flavour::go << u"--- FAIL: TestX (0.00s)\nFAIL\nFAIL\texample.com/demo\t0.004s\nFAIL\n"_s
                                         << true;
    }
    void outputThatCountsMeasures()
    {
        QFETCH(Flavour, flavour);
        QFETCH(QString, output);
        QFETCH(bool, measured);
        QCOMPARE(TestHarness::outputGivesCounts(output, flavour), measured);
    }

    void aRunIsLoggedWithItsFigures_data()
    {
        QTest::addColumn<qint64>("failed");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("success");
        QTest::newRow("clean") << 0ll << 0 << true;
        QTest::newRow("failures") << 2ll << 1 << false;
        // No failed test is not enough: success also needs exit status 0.
        QTest::newRow("no failures but a failed exit") << 0ll << 1 << false;
    }
    void aRunIsLoggedWithItsFigures()
    {
        QFETCH(qint64, failed);
        QFETCH(int, exitCode);
        QFETCH(bool, success);
        // Declared first and so destroyed last, after the event store and the database that are
        // created below it.
        TestDataFolder data;
        auto events = std::make_shared<AgentEventStore>(std::make_shared<AgentDatabase>());
        // Logging a run needs neither of the two arguments, so both may be null here.
        TestHarness harness(nullptr, nullptr);
        harness.logEvent(u"harness_baseline"_s, run(3, failed));  // no store yet: nothing
        harness.setEventStore(events);
        // The extra entry named passed collides on purpose with the run's own figure of 3.
        harness.logEvent(u"harness_diff"_s, run(3, failed, 1, exitCode), {{u"diff"_s, u"No change"_s}, {u"passed"_s, u"x"_s}});

        const QList<AgentEvent> logged = events->query();
        // Just one event: the call made before the store was set is dropped, not kept back and
        // written later.
        QCOMPARE(logged.size(), 1);
        const AgentEvent& event = logged.first();
        QVERIFY(event.type == AgentEventType::toolCall && event.level == EventLogLevel::userFacing);
        QCOMPARE(event.toolName, std::optional<QString>(u"harness_diff"_s));
        QCOMPARE(event.outputStatus, std::optional<bool>(success));
        // The error code is present only when the run did not succeed; a clean run leaves it empty
        // instead of writing some neutral value.
        QCOMPARE(event.errorCode, success ? std::nullopt : std::optional<QString>(u"TEST_FAIL"_s));
        QCOMPARE(event.durationMs, std::optional<double>(12.5));
        const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);
        QCOMPARE(metadata.value(u"flavour"_s), u"pytest"_s);
        // Metadata holds text, so the figures are compared in their written form.
        QCOMPARE(metadata.value(u"failed"_s), QString::number(failed));
        QCOMPARE(metadata.value(u"skipped"_s), u"1"_s);
        QCOMPARE(metadata.value(u"exitCode"_s), QString::number(exitCode));
        // The command is the same in every result of run(), so a throwaway one supplies the
        // expected text.
        QCOMPARE(metadata.value(u"command"_s), run(0, 0).command);
        QCOMPARE(metadata.value(u"diff"_s), u"No change"_s);
        QCOMPARE(metadata.value(u"passed"_s), u"x"_s);  // extra entries win
    }

    void requestsAreSortedByTheirWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("code");
        QTest::addColumn<bool>("feature");
        // The two answers are independent: a request can be about code, about a feature, both or
        // neither, and the rows cover all four.
        QTest::newRow("feature") << u"Add a login page to the app"_s << true << true;
        QTest::newRow("poem") << u"Write me a poem about the sea"_s << false << false;
        QTest::newRow("refactor") << u"Refactor the parser"_s << true << false;
        // Keywords are looked for inside longer words and without regard to case, so this harmless
        // question counts as a code request. The row pins that behaviour, as does the next.
        QTest::newRow("substring: address") << u"What is my IP ADDRESS?"_s << true << false;
        QTest::newRow("substring: latest") << u"Summarise the latest news"_s << true << false;
        // At the end of the text no space follows the word, so it does not match; in the next row
        // it is followed by one and does.
        QTest::newRow("go needs its space") << u"Let's go"_s << false << false;
        QTest::newRow("go with space") << u"write it in go please"_s << true << false;
        QTest::newRow("introduce") << u"Introduce caching"_s << false << true;
        QTest::newRow("support for") << u"We need support for dark mode"_s << false << true;
    }
    void requestsAreSortedByTheirWords()
    {
        QFETCH(QString, text);
        QFETCH(bool, code);
        QFETCH(bool, feature);
        QCOMPARE(TestFirstGate::isCodeRequest(text), code);
        QCOMPARE(TestFirstGate::isNewFeatureRequest(text), feature);
    }

    // An empty weak pointer is what remains when the harness is gone or was never there. Both
    // calls have to cope with it without failing.
    void withoutAHarnessTheGateDoesNothing()
    {
        Conversation conversation = Conversation::make();
        std::weak_ptr<TestHarness> none;
        QVERIFY(!awaitTask(TestFirstGate::applyTestFirstGate(none, u"Add a feature"_s, u"code"_s, &conversation, {})));
        // The gate adds its messages through the pointer it is given; standing aside means leaving
        // the conversation untouched.
        QVERIFY(conversation.messages.isEmpty());
        // A default result, equal in every field, is the answer when there is nothing to run a
        // check with.
        QCOMPARE(awaitTask(TestFirstGate::checkForRegression(none, u"task"_s, {})), TestFirstGate::RegressionCheck{});
    }
};

TOVIMBLE_TEST(TestHarnessRulesTest)
#include "TestHarnessRulesTest.moc"
