#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <QCoroSignal>
#include <QCoroTimer>

#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <vector>

// Probes the runner's own test starts in a child process.
class ProbeAEscapes : public QObject {
    Q_OBJECT
private slots:
    void throws() { throw std::runtime_error("escaped on purpose"); }
};
TOVIMBLE_TEST_PROBE(ProbeAEscapes)

class ProbeBCrashes : public QObject {
    Q_OBJECT
private slots:
    void crashes() { std::raise(SIGSEGV); }
};
TOVIMBLE_TEST_PROBE(ProbeBCrashes)

class ProbeCPasses : public QObject {
    Q_OBJECT
private slots:
    void passes() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeCPasses)

namespace {

// Tasks that end long after the waits for them gave up.
int lateTasksEnded = 0;

QCoro::Task<int> endsLate()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(400));
    ++lateTasksEnded;
    co_return 1;
}

QCoro::Task<int> endsAtOnce()
{
    co_return 1;
}

QCoro::Task<int> failsAtOnce()
{
    throw std::runtime_error("the guest is gone");
    co_return 0;
}

// The functions whose cleanup() ran, in order.
QByteArrayList cleanedUp;

// A fixture that waits in its destructor, as one that tidies the guest does.
struct WaitsInTeardown {
    bool late = true;
    ~WaitsInTeardown()
    {
        const TeardownScope teardown;
        if (late)
            awaitTask(endsLate(), 50);
        else
            awaitTask(failsAtOnce());
    }
};

// The same without a TeardownScope: the destructor's own frame, or the
// function it is inlined into, keeps the wait from leaving by exception.
struct WaitsInAPlainDestructor {
    ~WaitsInAPlainDestructor()
    {
        const QString note = QStringLiteral("a local of the destructor's own");
        awaitTask(endsLate(), 50);
    }
};

} // namespace

// Waits that run out, or fail, where no exception may leave: each fails its
// function alone, the function's cleanup() runs, the rows and functions
// after it run, and so does the next class.
class ProbeFTeardowns : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (QTest::currentTestFunction() == QByteArray("inInit"))
            awaitTask(endsLate(), 50);
    }
    void cleanup() { cleanedUp.append(QTest::currentTestFunction()); }

    void inADestructor()
    {
        {
            WaitsInTeardown fixture;
        }
        // The function ends at its next wait.
        awaitTask(endsAtOnce());
        QFAIL("not reached: a wait after a failed one");
    }
    void inAScopeGuard()
    {
        const auto tidy = teardownGuard([] { awaitTask(endsLate(), 50); });
    }
    // A local of the function's own beside the guard (a cleanup in its
    // frame), as in a test that tidies the guest in a plain qScopeGuard.
    void inAPlainScopeGuard()
    {
        const QStringList kept{QStringLiteral("a local of the function's own")};
        const auto tidy = qScopeGuard([] { awaitTask(endsLate(), 50); });
        QVERIFY(!kept.isEmpty());
    }
    void inAPlainDestructor()
    {
        const QStringList kept{QStringLiteral("a local of the function's own")};
        {
            WaitsInAPlainDestructor fixture;
        }
        awaitTask(endsAtOnce());
        QFAIL("not reached: a wait after a failed one");
    }
    void whileUnwinding()
    {
        WaitsInTeardown fixture;
        awaitTask(endsLate(), 60);
        QFAIL("not reached: the wait ran out");
    }
    void aTaskThrowsInADestructor() { WaitsInTeardown fixture{false}; }
    void insideACatchAll()
    {
        try {
            awaitTask(endsLate(), 50);
        } catch (...) {
            QFAIL("not reached: a wait's end is not the test's error");
        }
    }
    void inInit() { QFAIL("not reached: init() failed"); }
    void rows_data()
    {
        QTest::addColumn<int>("limitMs");
        QTest::newRow("before") << 5000;
        QTest::newRow("late") << 50;
        QTest::newRow("after") << 5000;
    }
    void rows()
    {
        QFETCH(int, limitMs);
        QCOMPARE(awaitTask(endsLate(), limitMs), 1);
    }
    void runsLast()
    {
        for (const char* function : {"inADestructor", "inAScopeGuard", "inAPlainScopeGuard", "inAPlainDestructor",
                                     "whileUnwinding", "aTaskThrowsInADestructor", "insideACatchAll", "rows"})
            QVERIFY2(cleanedUp.contains(function), cleanedUp.join(' '));
    }
};
TOVIMBLE_TEST_PROBE(ProbeFTeardowns)

// A wait in a test class's destructor, outside any function.
class ProbeGClassTeardown : public QObject {
    Q_OBJECT
public:
    ~ProbeGClassTeardown() override
    {
        const TeardownScope teardown;
        awaitTask(endsLate(), 50);
    }
private slots:
    void passes() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeGClassTeardown)

class ProbeHAfterTeardowns : public QObject {
    Q_OBJECT
private slots:
    void passes() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeHAfterTeardowns)

class ProbeDWaitRunsOut : public QObject {
    Q_OBJECT
private slots:
    void waitsTooShortly()
    {
        awaitTask(endsLate(), 50);
        QFAIL("not reached: the wait ran out");
    }
    // As a fixture that turns the code's errors into a text would.
    void catchesTheCodesErrors()
    {
        try {
            awaitTask(endsLate(), 50);
        } catch (const std::exception&) {
        }
        QFAIL("not reached: the wait ran out");
    }
    void runsAfterThem() { QTRY_COMPARE(lateTasksEnded, 2); }
    void andAfterThat() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeDWaitRunsOut)

// Runs after it and turns the event loop while the late tasks end.
class ProbeEAfterLateTasks : public QObject {
    Q_OBJECT
private slots:
    void theLateTasksEnd() { QTRY_VERIFY(lateTasksEnded > 0); }
};
TOVIMBLE_TEST_PROBE(ProbeEAfterLateTasks)

namespace {

// Where the work a failed wait abandoned went on: the test function that
// ran when it resumed and when it ended.
QByteArrayList abandonedWorkRanIn;
int abandonedWorkEnded = 0;

// Work that writes into the object it belongs to once its wait gave up.
struct FillsLate {
    std::vector<int> values;
    QCoro::Task<> fill()
    {
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        abandonedWorkRanIn.append(QTest::currentTestFunction());
        values.assign(64, 7);
        ++abandonedWorkEnded;
    }
};

} // namespace

// Waits that run out on work of a fixture local to the function and of the
// test object itself; the function ends, its fixture goes, and (after the
// class's last function) the test object goes.
class ProbeIAbandonedWork : public QObject {
    Q_OBJECT
private slots:
    void aLocalFixturesWork()
    {
        const auto fixture = std::make_unique<FillsLate>();
        awaitTask(fixture->fill(), 50);
    }
    void aLocalFixturesWorkInATeardown()
    {
        const auto fixture = std::make_unique<FillsLate>();
        const auto tidy = teardownGuard([&] { awaitTask(fixture->fill(), 50); });
    }
    void nothingOfItRunsHere()
    {
        waitUntil([] { return abandonedWorkEnded >= 2; }, "the abandoned work's end");
        QCOMPARE(abandonedWorkRanIn,
                 (QByteArrayList{"aLocalFixturesWork", "aLocalFixturesWorkInATeardown"}));
    }
    void theTestObjectsWork() { awaitTask(m_member.fill(), 50); }

private:
    FillsLate m_member;
};
TOVIMBLE_TEST_PROBE(ProbeIAbandonedWork)

class ProbeJAfterAbandonedWork : public QObject {
    Q_OBJECT
private slots:
    void nothingOfItRunsHere()
    {
        waitUntil([] { return abandonedWorkEnded >= 3; }, "the abandoned work's end");
        QCOMPARE(abandonedWorkRanIn.value(2), QByteArray("theTestObjectsWork"));
    }
};
TOVIMBLE_TEST_PROBE(ProbeJAfterAbandonedWork)

// Work that never ends: past the wait's second bound the run ends, as
// going on would let it reach the function's objects once they are gone.
QCoro::Task<> neverEnds()
{
    QTimer never;
    co_await qCoro(&never, &QTimer::timeout);
}

class ProbeKTaskNeverEnds : public QObject {
    Q_OBJECT
private slots:
    void waitsOnWorkThatNeverEnds() { awaitTask(neverEnds(), 50); }
    void next() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeKTaskNeverEnds)

class ProbeLAfterANeverEndingTask : public QObject {
    Q_OBJECT
private slots:
    void passes() { QVERIFY(true); }
};
TOVIMBLE_TEST_PROBE(ProbeLAfterANeverEndingTask)

namespace {

// The output of a run of the probe classes named, with how it ended
// ("exit 0 1": a normal exit, code 1).
QByteArray probeRun(const QString& classes)
{
    QProcess probe;
    probe.setProcessChannelMode(QProcess::MergedChannels);
    probe.start(QCoreApplication::applicationFilePath(), {u"--class="_qs + classes});
    probe.waitForFinished(120000);
    return probe.readAll() + "\nexit " + QByteArray::number(probe.exitStatus()) + ' '
        + QByteArray::number(probe.exitCode());
}

} // namespace

class TestRunnerTest : public QObject {
    Q_OBJECT

private slots:
    // An exception that escapes a test fails its class and the run goes on
    // to the next class; a crash ends the run at once with one line naming
    // the test, instead of a handler that loops and fills the log.
    void anEscapedExceptionEndsItsClassAndACrashStillEnds()
    {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QCoreApplication::applicationFilePath(), {u"--class=ProbeAEscapes,ProbeCPasses"_qs});
        QVERIFY(probe.waitForFinished(120000));
        QByteArray output = probe.readAll();
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 1);
        QVERIFY2(output.contains("ProbeAEscapes: an exception ended the class: escaped on purpose"), output);
        QVERIFY2(output.contains("PASS   : ProbeCPasses::passes()"), output);

        probe.start(QCoreApplication::applicationFilePath(), {u"--class=ProbeBCrashes,ProbeCPasses"_qs});
        QVERIFY(probe.waitForFinished(120000));
        output = probe.readAll();
        QCOMPARE(probe.exitStatus(), QProcess::CrashExit);
        QVERIFY2(output.contains("Received signal 11 in ProbeBCrashes::crashes"), output);
        QVERIFY2(output.count("Received signal") == 1, output);
        QVERIFY2(output.size() < 100000, output.left(2000));
    }

    // A wait that runs out fails its function, caught or not, and only that
    // one: the class's next functions run and report, and the tasks ending
    // after their waits gave up crash nothing, in that class or the next.
    void aWaitThatRunsOutFailsOnlyItsFunction()
    {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QCoreApplication::applicationFilePath(), {u"--class=ProbeDWaitRunsOut,ProbeEAfterLateTasks"_qs});
        QVERIFY(probe.waitForFinished(120000));
        const QByteArray output = probe.readAll();
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        QCOMPARE(probe.exitCode(), 1);
        QVERIFY2(output.contains("FAIL!  : ProbeDWaitRunsOut::waitsTooShortly() awaitTask: the task did not finish within 50 ms"),
                 output);
        QVERIFY2(output.contains("FAIL!  : ProbeDWaitRunsOut::catchesTheCodesErrors() awaitTask: the task did not finish within 50 ms"),
                 output);
        QVERIFY2(!output.contains("not reached"), output);
        QVERIFY2(output.contains("PASS   : ProbeDWaitRunsOut::runsAfterThem()"), output);
        QVERIFY2(output.contains("PASS   : ProbeDWaitRunsOut::andAfterThat()"), output);
        QVERIFY2(output.contains("PASS   : ProbeEAfterLateTasks::theLateTasksEnd()"), output);
        QVERIFY2(!output.contains("Received signal"), output);
    }

    // Work a failed wait gave up on (a fixture's, the test object's) runs
    // to its end inside the function that waited, never in a later one nor
    // into its object once that is gone.
    void aFailedWaitLeavesNothingRunningPastItsFunction()
    {
        const QByteArray output = probeRun(u"ProbeIAbandonedWork,ProbeJAfterAbandonedWork"_qs);
        QVERIFY2(output.endsWith("\nexit 0 1"), output);
        const QByteArray ranOut = " awaitTask: the task did not finish within 50 ms";
        for (const char* function : {"aLocalFixturesWork", "aLocalFixturesWorkInATeardown", "theTestObjectsWork"})
            QVERIFY2(output.contains("FAIL!  : ProbeIAbandonedWork::" + QByteArray(function) + "()" + ranOut), output);
        QVERIFY2(output.contains("PASS   : ProbeIAbandonedWork::nothingOfItRunsHere()"), output);
        QVERIFY2(output.contains("PASS   : ProbeJAfterAbandonedWork::nothingOfItRunsHere()"), output);
        QVERIFY2(!output.contains("AddressSanitizer") && !output.contains("Received signal"), output);
    }

    // Work that waits for what never comes, past the second bound too:
    // its function fails saying so, and the run goes on.
    void aTaskThatNeverEndsFailsOnlyItsFunction()
    {
        const QByteArray output = probeRun(u"ProbeKTaskNeverEnds,ProbeLAfterANeverEndingTask"_qs);
        QVERIFY2(output.endsWith("\nexit 0 1"), output);
        QVERIFY2(output.contains("FAIL!  : ProbeKTaskNeverEnds::waitsOnWorkThatNeverEnds() awaitTask: the task did "
                                 "not finish within 50 ms, nor within 10000 ms more; it is left running"),
                 output);
        QVERIFY2(output.contains("PASS   : ProbeKTaskNeverEnds::next()"), output);
        QVERIFY2(output.contains("PASS   : ProbeLAfterANeverEndingTask::passes()"), output);
    }

    // Wherever a wait fails, in a destructor, a scope guard, an unwinding
    // stack, init(), a data row or a class's destructor, it fails its own
    // function (or the run) and nothing else.
    void aFailedWaitFailsOnlyItsFunctionWhereverItStands_data()
    {
        QTest::addColumn<QByteArray>("line");
        const QByteArray ranOut = " awaitTask: the task did not finish within 50 ms";
        QTest::newRow("destructor") << "FAIL!  : ProbeFTeardowns::inADestructor()" + ranOut;
        QTest::newRow("scope guard") << "FAIL!  : ProbeFTeardowns::inAScopeGuard()" + ranOut;
        QTest::newRow("plain scope guard") << "FAIL!  : ProbeFTeardowns::inAPlainScopeGuard()" + ranOut;
        QTest::newRow("plain destructor") << "FAIL!  : ProbeFTeardowns::inAPlainDestructor()" + ranOut;
        QTest::newRow("unwinding") << QByteArray(
            "FAIL!  : ProbeFTeardowns::whileUnwinding() awaitTask: the task did not finish within 60 ms");
        QTest::newRow("task error in a destructor") << QByteArray(
            "FAIL!  : ProbeFTeardowns::aTaskThrowsInADestructor() awaitTask: the task threw where its function "
            "cannot be left: the guest is gone");
        QTest::newRow("catch (...)") << "FAIL!  : ProbeFTeardowns::insideACatchAll()" + ranOut;
        QTest::newRow("init") << "FAIL!  : ProbeFTeardowns::inInit()" + ranOut;
        QTest::newRow("row before") << QByteArray("PASS   : ProbeFTeardowns::rows(before)");
        QTest::newRow("row that runs out") << "FAIL!  : ProbeFTeardowns::rows(late)" + ranOut;
        QTest::newRow("row after") << QByteArray("PASS   : ProbeFTeardowns::rows(after)");
        QTest::newRow("cleanups ran") << QByteArray("PASS   : ProbeFTeardowns::runsLast()");
        QTest::newRow("class destructor") << "FAIL!  : ProbeGClassTeardown:" + ranOut + " (outside a test function)";
        QTest::newRow("next class") << QByteArray("PASS   : ProbeHAfterTeardowns::passes()");
        QTest::newRow("totals") << QByteArray("Totals: 5 passed, 9 failed");
    }
    void aFailedWaitFailsOnlyItsFunctionWhereverItStands()
    {
        QFETCH(QByteArray, line);
        static const QByteArray output = probeRun(u"ProbeFTeardowns,ProbeGClassTeardown,ProbeHAfterTeardowns"_qs);
        QVERIFY2(output.contains(line), output);
        QVERIFY2(output.endsWith("\nexit 0 1"), output);
        QVERIFY2(!output.contains("not reached") && !output.contains("terminate") && !output.contains("Received signal"),
                 output);
    }
};

TOVIMBLE_TEST(TestRunnerTest)
#include "TestRunnerTest.moc"
