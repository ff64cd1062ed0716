// Start-up to the first frame of the main window with an empty data folder,
// as a person's first start: each run is a fresh process (this executable
// started again with "--once") in a fresh data folder, timed from the
// parent's start of the process to the window's first swapped frame, with
// the stages between: the process up to main, the QApplication, the
// coordinator (every service), loading the window's QML, and the first
// frame. The last run also reports the resident memory 10 s after the
// first frame. Once with the backend the app chooses, once with OpenGL
// forced. Aim: first frame < 1.0 s.
//
// It runs on whatever platform the environment names: scripts/bench runs it
// on a virtual X server, as the app runs on a display.
//
//   bench_startup [runs]
#include "../window_stream/WindowBenchSupport.h"

#include <QApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <time.h>

using namespace windowbench;
using namespace Qt::StringLiterals;

namespace {

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One start, in this process: prints "stage <name> <monotonic ns>" lines.
int runOnce(int argc, char** argv, bool holdForMemory)
{
    const auto stage = [](const char* name) {
        std::printf("stage %s %lld\n", name, qlonglong(monotonicNs()));
        std::fflush(stdout);
    };
    stage("main");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovimble"));
    TovimbleApp::chooseSceneGraphBackend();
    stage("application");
    AppCoordinator coordinator;
    stage("coordinator");
    Window window(coordinator);
    if (!window.window) {
        std::fprintf(stderr, "bench_startup: the main window did not load\n");
        return 1;
    }
    stage("qml");
    bool framed = false;
    QObject::connect(window.window, &QQuickWindow::frameSwapped, &app, [&] {
        if (framed)
            return;
        framed = true;
        stage("frame");
        std::printf("resident %.0f\n", residentMiB());
        if (!holdForMemory) {
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
            return;
        }
        QTimer::singleShot(10000, &app, [&app] {
            std::printf("resident10 %.0f\n", residentMiB());
            app.quit();
        });
    });
    QTimer::singleShot(60000, &app, [&app] {
        std::fprintf(stderr, "bench_startup: no frame within 60 s\n");
        app.exit(1);
    });
    return app.exec();
}

// `runs` fresh starts with `backend` in QT_QUICK_BACKEND (none: the app's
// own choice); prints the stages' medians.
bool measureStarts(const char* program, int runs, const QString& backend)
{
    const char* stages[] = {"main", "application", "coordinator", "qml", "frame"};
    std::vector<std::vector<double>> stageMs(5);
    std::vector<double> total;
    double resident = 0;
    double resident10 = 0;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir data;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), data.filePath(QStringLiteral("config")));
        environment.remove(QStringLiteral("QT_QUICK_BACKEND"));
        if (!backend.isEmpty())
            environment.insert(QStringLiteral("QT_QUICK_BACKEND"), backend);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const bool last = run == runs - 1;
        const qint64 started = monotonicNs();
        child.start(QString::fromLocal8Bit(program), {QString::fromLatin1(last ? "--once-memory" : "--once")});
        if (!child.waitForFinished(120000) || child.exitCode() != 0) {
            std::fprintf(stderr, "bench_startup: run %d failed\n", run);
            return false;
        }
        double previous = 0;
        for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() == 3 && fields[0] == "stage") {
                const double at = double(fields[2].toLongLong() - started) / 1e6;
                for (int i = 0; i < 5; ++i) {
                    if (fields[1] == stages[i])
                        stageMs[i].push_back(at - previous);
                }
                previous = at;
                if (fields[1] == "frame")
                    total.push_back(at);
            } else if (fields.size() == 2 && fields[0] == "resident") {
                resident = fields[1].toDouble();
            } else if (fields.size() == 2 && fields[0] == "resident10") {
                resident10 = fields[1].toDouble();
            }
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    std::printf("-- %s: platform %s, %d runs, empty data folder, load %s\n",
                backend.isEmpty() ? "the app's choice of backend" : qPrintable(u"QT_QUICK_BACKEND="_s + backend),
                qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM")), runs, qPrintable(loadAverage()));
    const char* labels[] = {"process start to main", "QApplication (and the backend's choice)",
                            "coordinator (every service)", "window QML loaded", "to the first frame"};
    for (int i = 0; i < 5; ++i)
        std::printf("  %-40s median %7.0f ms\n", labels[i], median(stageMs[i]));
    const double first = median(total);
    std::printf("start to first frame                        median %7.0f ms   min %7.0f   max %7.0f   aim < 1000 ms  %s\n",
                first, *std::min_element(total.begin(), total.end()), *std::max_element(total.begin(), total.end()),
                first < 1000 ? "ok" : "MISSED");
    std::printf("resident at the first frame %.0f MiB, 10 s later %.0f MiB\n", resident, resident10);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && (qstrcmp(argv[1], "--once") == 0 || qstrcmp(argv[1], "--once-memory") == 0))
        return runOnce(argc, argv, qstrcmp(argv[1], "--once-memory") == 0);
    QCoreApplication parent(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const bool chosen = measureStarts(argv[0], runs, QString());
    const bool openGL = measureStarts(argv[0], runs, QStringLiteral("rhi"));
    return chosen && openGL ? 0 : 1;
}
