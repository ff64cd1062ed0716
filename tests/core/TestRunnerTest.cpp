#include "TestRegistry.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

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
};

TOVIMBLE_TEST(TestRunnerTest)
#include "TestRunnerTest.moc"
