#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <QCoroTimer>

#include <chrono>
#include <csignal>
#include <stdexcept>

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

} // namespace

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
};

TOVIMBLE_TEST(TestRunnerTest)
#include "TestRunnerTest.moc"
