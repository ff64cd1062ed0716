/*
 * Crashes a separate probe program on purpose and checks the log it leaves in the test's own data
 * folder, since a fatal signal would end the test program too. The usual path is runProbe() for
 * the crash, crashLogs() for the names and readFile() for the report, which is then compared line
 * by line. The remaining tests call CrashHandler in this process, on log files they write
 * themselves.
 */
#include "platform/CrashHandler.h"

#include "TestDataFolder.h"
#include "TestRegistry.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <csignal>

namespace {

struct ProbeResult {
    // Tells how to read exitCode: as a signal number after CrashExit, as the program's own return
    // value after NormalExit.
    QProcess::ExitStatus exitStatus;
    int exitCode;  // the signal number when the probe crashed
};

// Points XDG_DATA_HOME at the test's folder, so the probe's logs land where crashLogs() looks; the
// rest of the environment is inherited.
ProbeResult runProbe(const QString& kind, const QString& dataHome)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(TOVIMBLE_CRASH_PROBE_PATH), {kind});
    // Also false when the probe could not be started. QVERIFY does not fit here, because it
    // returns without a value, so qFatal ends the whole run.
    if (!probe.waitForFinished(30000))
        qFatal("crash probe did not end");
    return {probe.exitStatus(), probe.exitCode()};
}

// The names hold the time from year down to second, so sorting by name is sorting by age. A folder
// that does not exist gives an empty list, and hidden files are left out.
QStringList crashLogs(const TestDataFolder& data)
{
    return QDir(data.appRoot() + QStringLiteral("/crash_logs")).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
}

// A file that can't be opened reads as empty, so the failure shows up in the caller's comparison.
QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// A failed QVERIFY leaves only this helper: the failure is recorded, but the calling test goes on.
void writeFile(const QString& path, const QByteArray& content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

} // namespace

class CrashHandlerTest : public QObject {
    Q_OBJECT

private slots:
    void fatalSignalsLeaveALogAndEndByTheSignal_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("signalNumber");
        QTest::addColumn<QString>("name");
        QTest::newRow("segmentation fault") << "segv" << SIGSEGV << "SIGSEGV";
        QTest::newRow("abort") << "abort" << SIGABRT << "SIGABRT";
        QTest::newRow("division by zero") << "fpe" << SIGFPE << "SIGFPE";
        QTest::newRow("illegal instruction") << "ill" << SIGILL << "SIGILL";
        QTest::newRow("bus error") << "bus" << SIGBUS << "SIGBUS";
        QTest::newRow("trap") << "trap" << SIGTRAP << "SIGTRAP";
        // An overflowed stack has no room left for a signal handler, so this row passes only if
        // the handler runs on a stack of its own.
        QTest::newRow("stack overflow") << "stack-overflow" << SIGSEGV << "SIGSEGV";
        QTest::newRow("crash on another thread") << "thread-segv" << SIGSEGV << "SIGSEGV";
        QTest::newRow("crash on a small signal stack") << "small-stack-segv" << SIGSEGV << "SIGSEGV";
        // A signal without a name in the table is reported by its number, for example "SIGNAL(10)"
        // where SIGUSR1 is 10.
        QTest::newRow("signal outside the table") << "other-signal" << SIGUSR1 << QString("SIGNAL(%1)").arg(SIGUSR1);
    }

    void fatalSignalsLeaveALogAndEndByTheSignal()
    {
        QFETCH(QString, kind);
        QFETCH(int, signalNumber);
        QFETCH(QString, name);
        TestDataFolder data;

        const ProbeResult result = runProbe(kind, data.path());
        // Writing the log is not enough: the probe must still die by the signal, so that its
        // parent process sees a crash and not a normal exit.
        QCOMPARE(result.exitStatus, QProcess::CrashExit);
        QCOMPARE(result.exitCode, signalNumber);

        const QStringList logs = crashLogs(data);
        QCOMPARE(logs.size(), 1);
        QVERIFY(QRegularExpression(QStringLiteral(R"(^crash_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$)")).match(logs[0]).hasMatch());
        const QString report = readFile(data.appRoot() + QStringLiteral("/crash_logs/") + logs[0]);
        // Lines are read with value(), which gives an empty string past the end, so a report cut
        // short fails a comparison instead of an index check.
        const QStringList lines = report.split(QLatin1Char('\n'));
        QCOMPARE(lines.value(0), QStringLiteral("===== Tovimble Crash Report ====="));
        // Skips the 6 characters of "crash_" and takes the 19 of the time:
        // "crash_2025-03-07_14-05-09.log" gives "2025-03-07_14-05-09".
        QCOMPARE(lines.value(1), QStringLiteral("Timestamp: ") + logs[0].mid(6, 19));
        QVERIFY2(lines.value(2).startsWith(QStringLiteral("Process:   tovimble_crash_probe [")), qPrintable(lines.value(2)));
        QVERIFY(lines.value(3).startsWith(QStringLiteral("OS:        ")));
        QCOMPARE(lines.value(4), QString());
        QCOMPARE(lines.value(5), QStringLiteral("Fatal Signal: %1 (%2)").arg(name).arg(signalNumber));
        QVERIFY(lines.value(6).startsWith(QStringLiteral("Thread: tid ")));
        QCOMPARE(lines.value(7), QStringLiteral("Stack:"));
        // "Stack:" has index 7 and the closing rule is the last line, so ten lines leave at least
        // one between them.
        QVERIFY2(lines.size() > 9, "the report carries call-stack frames");
        QVERIFY(report.endsWith(QStringLiteral("\n=================================")));
        QCOMPARE(lines.last().size(), 33);
        // Nothing half-written is left behind.
        QCOMPARE(QDir(data.appRoot() + QStringLiteral("/crash_logs")).entryList(QDir::Files | QDir::Hidden).size(), 1);
    }

    void uncaughtExceptionsLeaveOneLog_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        QTest::newRow("standard exception") << "exception" << "std::runtime_error" << "probe failure";
        // A thrown int has no what() to ask, so the report says "nil".
        QTest::newRow("without a reason") << "exception-without-reason" << "int" << "nil";
        // Only the secret parts are replaced; the host, port and path of the address stay
        // readable.
        QTest::newRow("a reason that quotes secrets")
            << "exception-with-secrets" << "std::runtime_error"
            << "login with [redacted] ([redacted]) to redis://:[redacted]@cache:6379/0 failed";
    }

    void uncaughtExceptionsLeaveOneLog()
    {
        QFETCH(QString, kind);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        TestDataFolder data;

        const ProbeResult result = runProbe(kind, data.path());
        QCOMPARE(result.exitStatus, QProcess::CrashExit);
        // An uncaught exception ends in std::terminate, which aborts by default, hence SIGABRT.
        QCOMPARE(result.exitCode, SIGABRT);

        const QStringList logs = crashLogs(data);
        QCOMPARE(logs.size(), 1);  // no second report from the abort that follows
        const QStringList lines = readFile(data.appRoot() + QStringLiteral("/crash_logs/") + logs[0]).split(QLatin1Char('\n'));
        // From here the layout differs from a signal's report: name and reason take a line each,
        // which moves "Stack:" from index 7 to 8.
        QCOMPARE(lines.value(5), QStringLiteral("Uncaught C++ Exception"));
        QCOMPARE(lines.value(6), QStringLiteral("Name:   ") + name);
        QCOMPARE(lines.value(7), QStringLiteral("Reason: ") + reason);
        QCOMPARE(lines.value(8), QStringLiteral("Stack:"));
        QCOMPARE(lines.last(), QStringLiteral("================================="));
    }

    // A crash whose second already has a log keeps both: every name of the
    // next minutes is taken beforehand, so the probe's crash meets one
    // however slowly it starts.
    void crashesInTheSameSecondKeepBothLogs()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/crash_logs");
        QVERIFY(QDir().mkpath(folder));
        const QDateTime start = QDateTime::currentDateTime();
        // Takes 901 names, from one second before the start to 899 after it.
        for (int second = -1; second < 900; ++second) {
            QFile earlier(folder + QStringLiteral("/crash_%1.log").arg(start.addSecs(second).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"))));
            QVERIFY(earlier.open(QIODevice::WriteOnly));
            earlier.write("earlier");
        }
        const QStringList before = crashLogs(data);

        runProbe(QStringLiteral("abort"), data.path());
        // Past the last name taken there would be no clash, and the checks below would fail for
        // the wrong reason.
        QVERIFY2(QDateTime::currentDateTime() < start.addSecs(900), "the probe took longer than the names taken");
        const QStringList logs = crashLogs(data);
        QCOMPARE(logs.size(), before.size() + 1);
        for (const QString& name : before)
            QCOMPARE(readFile(folder + QLatin1Char('/') + name), QStringLiteral("earlier"));
        const QStringList added = QSet<QString>(logs.begin(), logs.end()).subtract(QSet<QString>(before.begin(), before.end())).values();
        QCOMPARE(added.size(), 1);
        QVERIFY2(added[0].endsWith(QStringLiteral("_01.log")), qPrintable(added[0]));
        // The later one sorts as the newer of the two.
        const QString same = added[0].chopped(7) + QStringLiteral(".log");
        // Cutting the 7 characters of "_01.log" and adding ".log" gives the name the probe ran
        // into. The other early logs go, which leaves just that pair.
        for (const QString& name : before) {
            if (name != same)
                QVERIFY(QFile::remove(folder + QLatin1Char('/') + name));
        }
        QCOMPARE(crashLogs(data).size(), 2);
        QVERIFY(CrashHandler::recentCrashLogs().has_value());
        // In name order '.' comes before '_', so the log ending in "_01.log" is the newest. The
        // other one holds only "earlier", so finding SIGABRT proves the right one was picked.
        QVERIFY(CrashHandler::recentCrashLogs()->contains(QStringLiteral("SIGABRT")));
    }

    void signalNames()
    {
        QCOMPARE(CrashHandler::signalName(SIGABRT), QStringLiteral("SIGABRT"));
        QCOMPARE(CrashHandler::signalName(SIGSEGV), QStringLiteral("SIGSEGV"));
        QCOMPARE(CrashHandler::signalName(SIGBUS), QStringLiteral("SIGBUS"));
        QCOMPARE(CrashHandler::signalName(SIGFPE), QStringLiteral("SIGFPE"));
        QCOMPARE(CrashHandler::signalName(SIGILL), QStringLiteral("SIGILL"));
        QCOMPARE(CrashHandler::signalName(SIGTRAP), QStringLiteral("SIGTRAP"));
        // Linux signal numbers end at 64, so 99 can't have a name.
        QCOMPARE(CrashHandler::signalName(99), QStringLiteral("SIGNAL(99)"));
    }

    void recentCrashLogsPicksTheNewestLog()
    {
        TestDataFolder data;
        const QString folder = data.appRoot() + QStringLiteral("/crash_logs");
        // The folder is created on demand; nothing to show yet.
        QVERIFY(!CrashHandler::recentCrashLogs().has_value());
        QVERIFY(QDir(folder).exists());

        writeFile(folder + QStringLiteral("/notes.txt"), "other");
        QVERIFY(!CrashHandler::recentCrashLogs().has_value());
        writeFile(folder + QStringLiteral("/crash_2025-01-10_09-00-00.log"), "january");
        writeFile(folder + QStringLiteral("/crash_2025-03-07_14-05-09.log"), "march");
        // This log and the hidden one below carry later dates than March, yet both must be passed
        // over: the ending has to be in small letters and the name must not start with a dot.
        writeFile(folder + QStringLiteral("/crash_2025-12-31_23-59-59.LOG"), "capitals");
        writeFile(folder + QStringLiteral("/.crash_2026-01-01_00-00-00.log"), "hidden");
        QCOMPARE(CrashHandler::recentCrashLogs(), std::optional<QString>(QStringLiteral("march")));

        CrashHandler::clearCrashLogs();
        // Clearing reaches further than reading: notes.txt and the ".LOG" file are gone as well,
        // and only the hidden file stays.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{".crash_2026-01-01_00-00-00.log"});
        QVERIFY(QDir(folder).exists());
        QVERIFY(!CrashHandler::recentCrashLogs().has_value());
    }
};

TOVIMBLE_TEST(CrashHandlerTest)
#include "CrashHandlerTest.moc"
