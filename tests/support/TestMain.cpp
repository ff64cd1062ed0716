#include "TestRegistry.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

Q_IMPORT_QML_PLUGIN(TovimblePlugin)

namespace {

struct RegisteredClass {
    QByteArray name;
    TestFactory factory;
    bool onlyWhenNamed = false;
};

std::vector<RegisteredClass>& registry()
{
    static std::vector<RegisteredClass> classes;
    return classes;
}

// The class that runs, for the crash line.
char runningClass[256] = "";

void writeText(const char* text)
{
    if (text) {
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, std::strlen(text));
    }
}

// QtTest's own handler can loop on a crash inside a test (gigabytes of the
// same line in the log), so it is off and this one names the test, then
// lets the signal end the process as it would have.
void onFatalSignal(int signal)
{
    char number[16];
    int length = 0;
    for (int rest = signal; rest > 0 && length < 15; rest /= 10)
        number[length++] = char('0' + rest % 10);
    std::reverse(number, number + length);
    number[length] = '\0';
    writeText("Received signal ");
    writeText(number);
    writeText(" in ");
    writeText(runningClass);
    writeText("::");
    writeText(QTest::currentTestFunction());
    writeText("\n");
    std::raise(signal);
}

void installCrashLine()
{
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(signal, &action, nullptr);
}

// As root (CI), the run takes mounts of its own while it has one thread:
// the small file systems and fuse2fs mounts its tests make are seen by no
// other process of the machine, and go with the run's last process however
// it ends. They never spread back: nothing here is shared.
void enterOwnMounts()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0)
        return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        writeText("the test run's own mounts could not be made private; it would change the machine's\n");
        std::_Exit(1);
    }
}

std::terminate_handler previousTerminate = nullptr;

// A failed wait whose way out a destructor or scope guard stopped (one that
// opens no TeardownScope): say what ended the run, and how to mend it.
void onTerminate()
{
    if (testguard::isAbandoning()) {
        writeText("FAIL!  : ");
        writeText(runningClass);
        writeText("::");
        writeText(QTest::currentTestFunction());
        writeText(" a failed wait could not leave its function: a destructor or scope guard that waits opens a "
                  "TeardownScope (or is a teardownGuard)\n");
    }
    previousTerminate ? previousTerminate() : std::abort();
}

} // namespace

int registerTestClass(const char* name, TestFactory factory)
{
    registry().push_back({name, std::move(factory)});
    return int(registry().size());
}

int registerProbeClass(const char* name, TestFactory factory)
{
    registry().push_back({name, std::move(factory), true});
    return int(registry().size());
}

// Usage: test_<area> [--class=Name[,Name…]] [QtTest options]
int main(int argc, char** argv)
{
    enterOwnMounts();
    // Never touch the user's real data, even when run by hand.
    QTemporaryDir home;
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QByteArray folder = home.path().toLocal8Bit() + '/' + variable;
        qputenv(variable, folder);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QtTest's watchdog aborts the whole binary when one function runs past
    // it (5 minutes by default): a guest test beside load can take longer
    // while every wait of its own still holds. Each wait bounds itself and
    // fails only its function; the area's time limit catches a hang.
    if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "1800000");

    QList<QByteArray> onlyClasses;
    std::vector<char*> arguments;
    static char noCrashHandler[] = "-nocrashhandler";
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--class="))
            onlyClasses = argument.mid(8).split(',');
        else
            arguments.push_back(argv[i]);
        if (i == 0)
            arguments.push_back(noCrashHandler);
    }
    int argumentCount = int(arguments.size());
    QApplication app(argumentCount, arguments.data());
    installCrashLine();
    previousTerminate = std::set_terminate(onTerminate);

    int failures = 0;
    int ran = 0;
    // By name, whatever order the files were compiled and linked in.
    std::stable_sort(registry().begin(), registry().end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& [name, factory, onlyWhenNamed] : registry()) {
        if (onlyClasses.isEmpty() ? onlyWhenNamed : !onlyClasses.contains(name))
            continue;
        std::snprintf(runningClass, sizeof runningClass, "%s", name.constData());
        testguard::setRunningClass(runningClass);
        QObject* test = factory();
        // QtTest fails the function an exception escapes and rethrows it:
        // the class ends there, the other classes still run. (A wait past
        // its limit ends only its function: see TestFunctionGuard.h.)
        try {
            failures += QTest::qExec(test, argumentCount, arguments.data());
        } catch (const std::exception& error) {
            std::fprintf(stderr, "FAIL!  : %s: an exception ended the class: %s\n", name.constData(), error.what());
            ++failures;
        } catch (...) {
            std::fprintf(stderr, "FAIL!  : %s: an exception ended the class\n", name.constData());
            ++failures;
        }
        delete test;
        failures += testguard::takeFailuresOutsideTestFunctions();
        ++ran;
    }
    if (ran == 0) {
        std::fprintf(stderr, "no test class matched\n");
        return 1;
    }
    const int status = failures > 0 ? 1 : 0;
    // The application's end waits for every task of the global thread pool;
    // one a test left blocked (a lookup the machine never answers) would hold
    // the finished run until its time limit. Wait a while, then say so and go.
    if (!QThreadPool::globalInstance()->waitForDone(60000)) {
        std::fprintf(stderr, "test main: a thread-pool task is still running a minute after the tests ended\n");
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(status);
    }
    return status;
}
