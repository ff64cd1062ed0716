/*
 * Tests how a start of the program is read and what a crash of it leaves behind. The argument
 * functions are called directly, first to cut the program path off argv and then to turn the
 * remaining list into a run mode. The last test runs the built app as a child with its own data
 * folder, waits for its socket, sends it SIGSEGV and counts the logs found in that folder.
 */
#include "app/InstanceHandOver.h"
#include "app/ProcessEntry.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <csignal>

Q_DECLARE_METATYPE(RunMode)

namespace {

QProcessEnvironment appEnvironment(const QString& dataHome)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

} // namespace

class ProcessEntryTest : public QObject {
    Q_OBJECT

private slots:
    void launchArgumentsDropTheProgramPath()
    {
        char program[] = "/usr/bin/tovimble";
        char eval[] = "--eval";
        char cases[] = "--cases";
        char folder[] = "/tmp/cases";
        char* argv[] = {program, eval, cases, folder, nullptr};
        QCOMPARE(launchArgumentsFrom(4, argv), (QStringList{"--eval", "--cases", "/tmp/cases"}));
        // A count of 1 and a count of 0 both give an empty list, so the function can't simply
        // subtract one for the program path.
        QCOMPARE(launchArgumentsFrom(1, argv), QStringList{});
        QCOMPARE(launchArgumentsFrom(0, argv), QStringList{});
    }

    void modeChoice_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<RunMode>("mode");
        QTest::newRow("no arguments") << QStringList{} << RunMode::windowedApp;
        QTest::newRow("daemon last") << QStringList{"-v", "x", "--daemon"} << RunMode::daemon;
        // The daemon flag wins over the evaluation flag even when it comes second, so position
        // doesn't settle the choice.
        QTest::newRow("eval before daemon") << QStringList{"--eval", "--daemon"} << RunMode::daemon;
        QTest::newRow("eval with options") << QStringList{"--eval", "--max", "3"} << RunMode::evaluation;
        QTest::newRow("eval after an option") << QStringList{"--no-rubric", "--eval"} << RunMode::evaluation;
        // A flag counts only as a whole argument in its exact spelling; with a value attached it
        // falls through to the windowed app.
        QTest::newRow("value appended") << QStringList{"--daemon=1", "--eval=yes"} << RunMode::windowedApp;
        QTest::newRow("one dash") << QStringList{"-daemon", "-eval"} << RunMode::windowedApp;
        QTest::newRow("other case") << QStringList{"--Daemon", "--EVAL"} << RunMode::windowedApp;
        QTest::newRow("unknown argument") << QStringList{"--frobnicate"} << RunMode::windowedApp;
    }

    void modeChoice()
    {
        QFETCH(QStringList, arguments);
        QFETCH(RunMode, mode);
        QCOMPARE(chooseRunMode(arguments), mode);
    }

    // The handlers are in force in the windowed app: a fatal signal sent
    // to the running app leaves a log and ends it by that signal.
    void windowedAppCrashLeavesALog()
    {
        TestDataFolder data;
        QProcess app;
        app.setProcessEnvironment(appEnvironment(data.path()));
        app.start(QStringLiteral(TOVIMBLE_APP_PATH), QStringList{});
        QVERIFY(app.waitForStarted(10000));
        // Signalled once its window has loaded (the handlers are installed
        // before that): the app listens for other instances after it.
        const QString handOver = InstanceHandOver::socketPath();
        QVERIFY(!handOver.isEmpty());
        // A process ended by a signal can't tidy up its socket file. A leftover would end the wait
        // below at once on the next run, so the guard also covers the returns of failed checks.
        const auto removeHandOver = qScopeGuard([&handOver] { QLocalServer::removeServer(handOver); });
        // An early exit of the app ends the wait too, rather than using up the full minute; the
        // next check tells the two outcomes apart.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(handOver) || app.state() == QProcess::NotRunning, 60000);
        QCOMPARE(app.state(), QProcess::Running);
        ::kill(pid_t(app.processId()), SIGSEGV);
        QVERIFY(app.waitForFinished(10000));
        QCOMPARE(app.exitStatus(), QProcess::CrashExit);
        // For a crashed child on Unix, QProcess gives the signal number as the exit code, so a
        // handler that wrote the log and then exited normally would fail here.
        QCOMPARE(app.exitCode(), SIGSEGV);
        const QStringList logs = QDir(data.appRoot() + QStringLiteral("/crash_logs")).entryList({QStringLiteral("*.log")});
        QCOMPARE(logs.size(), 1);
    }
};

TOVIMBLE_TEST(ProcessEntryTest)
#include "ProcessEntryTest.moc"
