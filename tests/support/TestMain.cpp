#include "TestRegistry.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

Q_IMPORT_QML_PLUGIN(TovimblePlugin)

namespace {

std::vector<std::pair<QByteArray, TestFactory>>& registry()
{
    static std::vector<std::pair<QByteArray, TestFactory>> classes;
    return classes;
}

} // namespace

int registerTestClass(const char* name, TestFactory factory)
{
    registry().emplace_back(name, std::move(factory));
    return int(registry().size());
}

// Usage: test_<area> [--class=Name] [QtTest options]
int main(int argc, char** argv)
{
    // Never touch the user's real data, even when run by hand.
    QTemporaryDir home;
    for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        const QByteArray folder = home.path().toLocal8Bit() + '/' + variable;
        qputenv(variable, folder);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QByteArray onlyClass;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (argument.startsWith("--class="))
            onlyClass = argument.mid(8);
        else
            arguments.push_back(argv[i]);
    }
    int argumentCount = int(arguments.size());
    QApplication app(argumentCount, arguments.data());

    int failures = 0;
    int ran = 0;
    // By name, whatever order the files were compiled and linked in.
    std::stable_sort(registry().begin(), registry().end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, factory] : registry()) {
        if (!onlyClass.isEmpty() && name != onlyClass)
            continue;
        QObject* test = factory();
        failures += QTest::qExec(test, argumentCount, arguments.data());
        delete test;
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
