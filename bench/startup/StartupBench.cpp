// Start-up to the first frame of the main window: each run is a fresh
// process (this executable started again with "--once"), timed from the
// parent's start of the process to the window's first swapped frame, with
// the stages between: the process up to main, the QApplication, the
// coordinator, loading the window's QML, and the first frame. The last run
// also reports the resident memory 10 s after the first frame. Three
// series: a first start (a fresh, empty data folder each run: the setup
// screen) with the backend the app chooses and with OpenGL forced, and a
// returning person's start (setup done, 500 conversations in the sidebar,
// the same folder each run). Last both starts again with the app itself,
// timed to its first rendered frame. Aim: first frame ≤ 1.0 s at load ≤ 10.
//
// It runs on whatever platform the environment names: scripts/bench runs it
// on a virtual X server, as the app runs on a display.
//
//   bench_startup [runs]
#include "../window_stream/WindowBenchSupport.h"
#include "BenchAim.h"

#include "conversation/ConversationSearchIndex.h"
#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"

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
        return BenchAim::kCouldNotMeasure;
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

// A data folder as a person who has used the app for a while leaves it:
// setup done, `count` conversations of 20 messages, their search index
// built.
void fillReturningFolder(const QString& dataHome, int count)
{
    qputenv("XDG_DATA_HOME", dataHome.toLocal8Bit());
    writeSettings(u"http://127.0.0.1:9"_s);
    const QString folder = appSupportDirectory(u"v2/Conversations"_s);
    ConversationSearchIndex index(folder);
    ConversationStore store(folder, index, PrivacyRegistry::shared());
    const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-count);
    for (int c = 0; c < count; ++c) {
        Conversation conversation = Conversation::make();
        conversation.title = u"Conversation %1 about the garden"_s.arg(c);
        conversation.createdAt = start.addDays(c);
        for (int m = 0; m < 20; ++m) {
            const bool reply = m % 2;
            AssistantMessage message = AssistantMessage::make(
                reply ? MessageRole::assistant : MessageRole::user,
                reply ? u"An answer with **bold** text and a list:\n\n- one\n- two\n\n```python\nprint(%1)\n```\n"_s.arg(m)
                      : u"Question %1 on the roses and the soil?"_s.arg(m));
            message.timestamp = conversation.createdAt.addSecs(20 * m);
            conversation.messages.append(message);
        }
        conversation.updatedAt = conversation.createdAt.addSecs(400);
        store.save(conversation);
    }
    index.waitForPendingUpdates();
    qunsetenv("XDG_DATA_HOME");
}

// The aim holds at load ≤ 10; above that the figure is given, not judged.
void judgeStart(const char* what, double first, double min, double max, double load)
{
    BenchAim::judge(first <= 1000 || load > 10,
                    "%-43s median %7.0f ms   min %7.0f   max %7.0f   aim <= 1000 ms at load <= 10 (load %.1f)%s", what,
                    first, min, max, load, first > 1000 && load > 10 ? ", not judged above load 10" : "");
}

double oneMinuteLoad()
{
    return loadAverage().section(u' ', 0, 0).toDouble();
}

// `runs` starts with `backend` in QT_QUICK_BACKEND (none: the app's own
// choice), each in a fresh empty data folder or, given one, in `dataHome`;
// prints the stages' medians.
bool measureStarts(const char* program, int runs, const QString& backend, const QString& dataHome = QString())
{
    const double loadBefore = oneMinuteLoad();
    const char* stages[] = {"main", "application", "coordinator", "qml", "frame"};
    std::vector<std::vector<double>> stageMs(5);
    std::vector<double> total;
    double resident = 0;
    double resident10 = 0;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir fresh;
        const QString data = dataHome.isEmpty() ? fresh.path() : dataHome;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), data + QStringLiteral("/config"));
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
    const double load = std::max(loadBefore, oneMinuteLoad());
    std::printf("-- %s: platform %s, %d runs, %s, load %s\n",
                backend.isEmpty() ? "the app's choice of backend" : qPrintable(u"QT_QUICK_BACKEND="_s + backend),
                qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM")), runs,
                dataHome.isEmpty() ? "first start (empty data folder)" : "returning (setup done, 500 conversations)",
                qPrintable(loadAverage()));
    const char* labels[] = {"process start to main", "QApplication (and the backend's choice)",
                            "coordinator (every service)", "window QML loaded", "to the first frame"};
    for (int i = 0; i < 5; ++i)
        std::printf("  %-40s median %7.0f ms\n", labels[i], median(stageMs[i]));
    const double first = median(total);
    judgeStart("start to first frame", first, *std::min_element(total.begin(), total.end()),
               *std::max_element(total.begin(), total.end()), load);
    std::printf("resident at the first frame %.0f MiB, 10 s later %.0f MiB\n", resident, resident10);
    return true;
}

// The app itself (the `tovimble` beside this folder), as a person starts
// it: from the start of its process to the first frame its scene graph
// reports rendered (Qt's render-loop timing lines on stderr; the software
// renderer's render thread writes none, only its "done drawing" debug
// line after the frame went to the window), then quit
// with SIGTERM. `runs` starts, each in a fresh empty data folder or, given
// one, in `dataHome`.
bool measureAppStarts(int runs, const QString& dataHome = QString())
{
    const QString program = QCoreApplication::applicationDirPath() + u"/../tovimble"_s;
    const double loadBefore = oneMinuteLoad();
    std::vector<double> total;
    for (int run = 0; run < runs; ++run) {
        QTemporaryDir fresh;
        const QString data = dataHome.isEmpty() ? fresh.path() : dataHome;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, data);
        environment.insert(u"XDG_CONFIG_HOME"_s, data + u"/config"_s);
        environment.remove(u"QT_QUICK_BACKEND"_s);
        environment.insert(u"QT_LOGGING_RULES"_s,
                           u"qt.scenegraph.time.renderloop=true;qt.scenegraph.renderloop.debug=true"_s);
        child.setProcessEnvironment(environment);
        child.setReadChannel(QProcess::StandardError);
        const qint64 started = monotonicNs();
        child.start(program, {});
        QByteArray seen;
        double at = -1;
        while (at < 0 && child.waitForReadyRead(60000)) {
            seen += child.readAllStandardError();
            if (seen.contains("Frame rendered") || seen.contains("RT - done drawing"))
                at = double(monotonicNs() - started) / 1e6;
        }
        child.terminate();
        if (!child.waitForFinished(20000)) {
            child.kill();
            child.waitForFinished(5000);
        }
        if (at < 0) {
            std::fprintf(stderr, "bench_startup: %s showed no frame\n%s\n", qPrintable(program), seen.constData());
            return false;
        }
        total.push_back(at);
    }
    std::sort(total.begin(), total.end());
    const double first = total[total.size() / 2];
    const double load = std::max(loadBefore, oneMinuteLoad());
    std::printf("-- the app itself (tovimble): %d runs, %s, load %s\n", runs,
                dataHome.isEmpty() ? "first start (empty data folder)" : "returning (setup done, 500 conversations)",
                qPrintable(loadAverage()));
    judgeStart("start to first frame", first, total.front(), total.back(), load);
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
    QTemporaryDir returning;
    fillReturningFolder(returning.path(), 500);
    const bool returned = measureStarts(argv[0], runs, QString(), returning.path());
    const bool appFirst = measureAppStarts(runs);
    const bool appReturning = measureAppStarts(runs, returning.path());
    return chosen && openGL && returned && appFirst && appReturning ? BenchAim::exitCode() : BenchAim::kCouldNotMeasure;
}
