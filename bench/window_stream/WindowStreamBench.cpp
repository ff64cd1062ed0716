// Frame times of the real main window while a reply of 20,000 tokens
// streams into it from an OpenAI-compatible server on 127.0.0.1 with a
// thread of its own (a real provider is another process): Markdown
// paragraphs, lists and code blocks, four tokens per delta, one delta due
// every 2 ms on the clock (about ten times a fast cloud model, so every
// view work per delta shows; deltas that fell due while the server was
// held up go out together, as a network hands them over). The calls after
// the turn (self-critique and the like) get short answers of their own
// kind, so the turn ends. Reports the time per frame (sync and render),
// the time between frames (and how many missed a refresh), how late a 5 ms
// timer fires on the GUI thread (stalls, and with a render thread also the
// waits for its pace), the GUI thread's share of a core over the stream,
// how long after the server the window showed the whole reply, and the
// memory the reply left behind. Aims: time between frames p99 within a
// refresh of the screen on a quiet machine (load under the machine's
// number of cores; 16.7 ms at 60 Hz, with 5 % for the pacing's jitter: 17.5 ms; a
// loop paced at the refresh never comes under it), <= 33 ms loaded; the
// whole reply on screen within 10 % of the time the server took to send
// it; the GUI thread under half a core.
//
// It measures the path the app takes on a display: scripts/bench runs it on
// a virtual X server (where the app's software renderer draws on the GUI
// thread), once with the scene graph backend the app chooses there and
// once with each backend forced, each run a process of its own.
//
// With TOVIMBLE_BENCH_PHASES=1 it also prints where the slowest frame
// intervals went: waiting and events (the list's changes among them, and
// when the last ended), polish and sync, render (and the drawing thread's
// CPU time in it), swap (with a render thread the GUI thread's mark may
// already belong to the next frame), how far the list scrolled and grew;
// how long the GUI thread took for each update of the message list, how
// long after a swap it ended, and both costs by quarter of the reply.
//
//   bench_window_stream [tokens] [delta-delay-ms]
#include "WindowBenchSupport.h"
#include "BenchAim.h"

#include "chat/ChatViewModel.h"

#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSGRendererInterface>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace windowbench;

namespace {

// The reply in deltas of `perDelta` tokens (a token: one word and its space).
QStringList replyDeltas(int tokens, int perDelta)
{
    static const QStringList words{u"the"_s,   u"model"_s, u"streams"_s, u"a"_s,     u"long"_s,  u"answer"_s,
                                   u"with"_s,  u"many"_s,  u"words"_s,   u"into"_s,  u"views"_s, u"while"_s,
                                   u"frames"_s, u"keep"_s, u"coming"_s,  u"steady"_s};
    QStringList deltas;
    QString delta;
    int inDelta = 0;
    for (int i = 0; i < tokens; ++i) {
        QString token = words.at(i % words.size()) + u' ';
        if (i % 600 == 300)
            token = u"\n\n```cpp\nint main() { return 0; }\n"_s;
        else if (i % 600 == 340)
            token = u"```\n\n"_s;
        else if (i % 120 == 0)
            token = u"\n\n"_s;
        else if (i % 120 == 60)
            token = u"\n- **item** "_s;
        delta += token;
        if (++inDelta == perDelta) {
            deltas.append(delta);
            delta.clear();
            inDelta = 0;
        }
    }
    if (!delta.isEmpty())
        deltas.append(delta);
    return deltas;
}

// The provider on a thread of its own: its pace does not hang on the GUI
// thread, as a real provider's does not.
class ProviderThread {
public:
    ProviderThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        QMetaObject::invokeMethod(&m_context, [this] { m_server = std::make_unique<FakeHttpServer>(); },
                                  Qt::BlockingQueuedConnection);
    }
    ~ProviderThread()
    {
        QMetaObject::invokeMethod(&m_context, [this] { m_server.reset(); }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // Set the handler before the first request; it then runs on the server's thread.
    FakeHttpServer& server() { return *m_server; }

private:
    QThread m_thread;
    QObject m_context;
    std::unique_ptr<FakeHttpServer> m_server;
};

}  // namespace

// Runs this benchmark again in a child process per backend: the app's own
// choice, then OpenGL (the RHI) and the software renderer forced.
int runEachBackend(int argc, char** argv)
{
    struct Variant {
        const char* label;
        const char* backend;  // QT_QUICK_BACKEND, empty for the app's choice
    };
    const Variant variants[] = {{"the app's choice", nullptr}, {"OpenGL (rhi) forced", "rhi"},
                                {"software forced", "software"}};
    int failures = 0;
    int missed = 0;
    for (const Variant& variant : variants) {
        std::printf("-- %s\n", variant.label);
        std::fflush(stdout);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"TOVIMBLE_BENCH_CHILD"_s, u"1"_s);
        environment.remove(u"QT_QUICK_BACKEND"_s);
        environment.remove(u"QSG_RHI_BACKEND"_s);
        if (variant.backend)
            environment.insert(u"QT_QUICK_BACKEND"_s, QString::fromLatin1(variant.backend));
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        QStringList arguments;
        for (int i = 1; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        child.start(QString::fromLocal8Bit(argv[0]), arguments);
        // The child judges its aims; its exit code says how it went.
        if (!child.waitForFinished(900000) || child.exitStatus() != QProcess::NormalExit
            || (child.exitCode() != 0 && child.exitCode() != BenchAim::kMissed))
            ++failures;
        else if (child.exitCode() == BenchAim::kMissed)
            ++missed;
    }
    return failures ? BenchAim::kCouldNotMeasure : missed ? BenchAim::kMissed : 0;
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("TOVIMBLE_BENCH_CHILD")) {
        QCoreApplication parent(argc, argv);
        return runEachBackend(argc, argv);
    }
    QApplication app(argc, argv);
    TovimbleApp::chooseSceneGraphBackend();
    const int tokens = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int delayMs = argc > 2 ? QByteArray(argv[2]).toInt() : 2;
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());

    const QStringList deltas = replyDeltas(tokens, 4);
    const qsizetype replySize = deltas.join(QString()).trimmed().size();
    // Nanoseconds on `clock` (-1: not yet): the server's first and last
    // delta written, the whole reply in the message list, the first frame
    // swapped after it.
    QElapsedTimer clock;
    clock.start();
    std::atomic<qint64> firstSentAt{-1}, lastSentAt{-1}, shownAt{-1}, drawnAt{-1};
    std::atomic<int> requests{0};
    ProviderThread provider;
    FakeHttpServer& server = provider.server();
    int longReplies = 0;  // on the server's thread only
    server.setHandler([&](const FakeHttpServer::Request& request) {
        ++requests;
        if (request.path().endsWith(u"/models"_s))
            return FakeHttpServer::Response::json(200, QJsonObject{{u"data"_s, QJsonArray{}}});
        const QJsonObject body = request.json();
        const bool stream = body.value(u"stream"_s).toBool();
        const QJsonArray messages = body.value(u"messages"_s).toArray();
        const QString lastText = messages.isEmpty() ? QString()
                                                    : messages.last().toObject().value(u"content"_s).toVariant().toString();
        // The person's turn gets the long reply; the calls after it (the
        // self-critique, the clarifying-question check, the title) a short
        // answer of their own kind, so the turn ends as it would with a
        // real model.
        QString answer = u"No."_s;
        if (lastText.contains(u"Write a very long answer."_s) && longReplies == 0) {
            ++longReplies;
            FakeHttpServer::Response reply = FakeHttpServer::Response::eventStream(ProviderFixtures::openAIStream(deltas), delayMs);
            reply.onSchedule = true;
            const int lastPart = int(reply.parts.size()) - 1;
            reply.partWritten = [&, lastPart](int part) {
                if (part == 0)
                    firstSentAt = clock.nsecsElapsed();
                if (part == lastPart)
                    lastSentAt = clock.nsecsElapsed();
            };
            return reply;
        }
        const QString bodyText = QString::fromUtf8(request.body);
        if (bodyText.contains(u"\"score\""_s))
            answer = u"{\"score\": 9, \"passed\": true, \"reason\": \"Complete.\", \"suggestedImprovement\": \"\"}"_s;
        else if (bodyText.contains(u"JSON"_s))
            answer = u"{}"_s;
        return ProviderFixtures::answer(ModelProvider::lmStudio, stream, {answer});
    });
    writeSettings(server.baseURL());

    AppCoordinator coordinator;
    // Each update of the message list on the GUI thread, in ns on `clock`:
    // from its first change (the list's own signals, connected before the
    // views') to the conversation signal the chat sends after it (connected after).
    struct Span {
        qint64 start = 0, end = -1;
    };
    std::vector<Span> listUpdates;
    const bool tracePhases = qEnvironmentVariableIsSet("TOVIMBLE_BENCH_PHASES");
    if (tracePhases) {
        MessageListModel* list = coordinator.chatViewModel()->messageList();
        const auto begin = [&] {
            if (listUpdates.empty() || listUpdates.back().end >= 0)
                listUpdates.push_back({clock.nsecsElapsed()});
        };
        QObject::connect(list, &QAbstractItemModel::dataChanged, list, begin);
        QObject::connect(list, &QAbstractItemModel::rowsAboutToBeInserted, list, begin);
    }
    Window window(coordinator);
    if (!window.window || !QTest::qWaitForWindowExposed(window.window)) {
        std::fprintf(stderr, "the main window did not open\n");
        return BenchAim::kCouldNotMeasure;
    }
    ChatViewModel& chat = *coordinator.chatViewModel();
    // The whole reply is shown once the list's last row holds all of it;
    // drawn at the next frame swapped after that (on the thread that draws).
    MessageListModel& list = *chat.messageList();
    const auto noteShown = [&] {
        if (shownAt < 0 && list.rowCount() > 0 && list.messages().last().text.size() >= replySize)
            shownAt = clock.nsecsElapsed();
    };
    QObject::connect(&list, &QAbstractItemModel::dataChanged, &list, noteShown);
    QObject::connect(&list, &QAbstractItemModel::rowsInserted, &list, noteShown);
    QObject::connect(window.window, &QQuickWindow::frameSwapped, window.window, [&] {
        if (shownAt >= 0 && drawnAt < 0)
            drawnAt = clock.nsecsElapsed();
    }, Qt::DirectConnection);
    std::atomic<bool> renderThread{false};
    QObject::connect(window.window, &QQuickWindow::frameSwapped, window.window, [&] {
        renderThread = QThread::currentThread() != qApp->thread();
    }, Qt::DirectConnection);
    runFor(500);
    const double refreshMs = 1000.0 / window.window->screen()->refreshRate();
    std::printf("platform %s, scene graph %s, drawn on %s, screen refresh %.1f ms\n",
                qPrintable(QGuiApplication::platformName()),
                window.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software"
                                                                                                      : "OpenGL (rhi)",
                renderThread ? "a render thread" : "the GUI thread", refreshMs);

    // Milliseconds from the previous swap to each phase of a frame.
    struct Phases {
        double animated = 0, synced = 0, rendered = 0, swapped = 0;
        int listChanges = 0;
        double listUpdated = -1;  // when the frame's last update of the list ended
        // The drawing thread's own CPU time while it rendered: far below
        // the render's time, the thread was kept waiting rather than worked.
        double renderCpu = 0;
        // The message list's contentY and contentHeight since the frame before.
        double scrolled = 0, grown = 0;
    };
    std::vector<Phases> phases;
    Phases current;
    QElapsedTimer sinceSwap;
    bool tracing = false;
    double cpuAtSync = 0;
    double lastY = 0, lastHeight = 0;
    if (tracePhases) {
        ChatViewModel* const c = &chat;
        QObject::connect(c, &ChatViewModel::activeConversationChanged, c, [&] {
            if (!listUpdates.empty() && listUpdates.back().end < 0)
                listUpdates.back().end = clock.nsecsElapsed();
            current.listUpdated = double(sinceSwap.nsecsElapsed()) / 1e6;
        });
        const auto mark = [&](double Phases::*phase) {
            return [&, phase] { current.*phase = double(sinceSwap.nsecsElapsed()) / 1e6; };
        };
        QQuickWindow* const w = window.window;
        QObject* const messages = w->findChild<QObject*>(u"messageList"_s);
        // On the GUI thread, whichever thread draws.
        QObject::connect(w, &QQuickWindow::afterAnimating, w, [&, messages, m = mark(&Phases::animated)] {
            m();
            if (!messages)
                return;
            const double y = messages->property("contentY").toDouble();
            const double height = messages->property("contentHeight").toDouble();
            current.scrolled = y - lastY;
            current.grown = height - lastHeight;
            lastY = y;
            lastHeight = height;
        }, Qt::DirectConnection);
        QObject::connect(w, &QQuickWindow::afterSynchronizing, w, [&, m = mark(&Phases::synced)] {
            m();
            cpuAtSync = threadCpuSeconds();
        }, Qt::DirectConnection);
        QObject::connect(w, &QQuickWindow::afterRendering, w, [&, m = mark(&Phases::rendered)] {
            m();
            current.renderCpu = (threadCpuSeconds() - cpuAtSync) * 1000.0;
        }, Qt::DirectConnection);
        QObject::connect(w, &QQuickWindow::frameSwapped, w, [&] {
            current.swapped = double(sinceSwap.nsecsElapsed()) / 1e6;
            if (tracing && sinceSwap.isValid())
                phases.push_back(current);
            current = Phases();
            sinceSwap.start();
        }, Qt::DirectConnection);
        QObject::connect(&list, &QAbstractItemModel::dataChanged, &list, [&] { ++current.listChanges; });
    }
    FrameClock frames(window.window);
    std::vector<double> lateness;
    double worstAt = 0;  // seconds into the stream of the longest stall
    QElapsedTimer sinceTick;
    QElapsedTimer sinceStart;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (sinceTick.isValid()) {
            lateness.push_back(std::max(0.0, double(sinceTick.nsecsElapsed()) / 1e6 - 5.0));
            if (lateness.back() >= *std::max_element(lateness.begin(), lateness.end()))
                worstAt = double(sinceStart.elapsed()) / 1000.0;
        }
        sinceTick.start();
    });

    chat.setInputText(u"Write a very long answer."_s);
    QElapsedTimer wall;
    wall.start();
    chat.send();
    if (!runUntil([&] { return !chat.streamingText().isEmpty(); }, 10000)) {
        std::fprintf(stderr, "no reply began (phase %s, error %s, requests %d)\n", qPrintable(chat.phaseText()),
                     qPrintable(chat.errorMessageText()), int(requests));
        return BenchAim::kCouldNotMeasure;
    }
    const double memoryBefore = residentMiB();
    const std::map<QByteArray, qint64> mappingsBefore = residentByMapping();
    const double cpuBefore = threadCpuSeconds();
    QElapsedTimer streaming;
    streaming.start();
    frames.start();
    tracing = true;
    sinceStart.start();
    ticker.start();
    const bool finished = runUntil([&] { return !chat.isProcessing() && !chat.hasTurnInFlight(); }, 600000);
    ticker.stop();
    frames.stop();
    tracing = false;
    const double guiShare = (threadCpuSeconds() - cpuBefore) / (double(streaming.elapsed()) / 1000.0);
    const double seconds = double(wall.elapsed()) / 1000.0;
    if (!finished) {
        std::fprintf(stderr, "the reply did not finish (phase %s, processing %d, %d characters shown, requests %d%s)\n",
                     qPrintable(chat.phaseText()), int(chat.isProcessing()), int(chat.streamingText().size()),
                     int(requests),
                     chat.pendingSingleTurnCritique() ? ", a critique question waits" : "");
        return BenchAim::kCouldNotMeasure;
    }
    const QString reply = chat.messageList()->messages().last().text;

    runFor(2000);  // what the finished reply settles to
    const double memoryAfter = residentMiB();
    if (tracePhases) {
        // Where the memory the reply left behind lives, largest first.
        std::vector<std::pair<qint64, QByteArray>> grown;
        for (const auto& [name, kib] : residentByMapping()) {
            const auto before = mappingsBefore.find(name);
            grown.emplace_back(kib - (before == mappingsBefore.end() ? 0 : before->second), name);
        }
        std::sort(grown.begin(), grown.end(), std::greater<>());
        for (size_t i = 0; i < std::min<size_t>(4, grown.size()); ++i)
            std::printf("memory grown %+.1f MiB in %s\n", double(grown[i].first) / 1024.0, grown[i].second.constData());
    }
    const std::vector<double>& times = frames.times();
    std::sort(phases.begin(), phases.end(), [](const Phases& a, const Phases& b) { return a.swapped > b.swapped; });
    for (size_t i = 0; i < std::min<size_t>(12, phases.size()); ++i) {
        const Phases& p = phases[i];
        std::printf("slow frame %.1f ms: waiting and events %.1f (list changes %d, the last updated at %.1f), polish and "
                    "sync %.1f, render %.1f (cpu %.1f), swap %.1f; scrolled %.0f, grown %.0f\n", p.swapped, p.animated,
                    p.listChanges, p.listUpdated, p.synced - p.animated, p.rendered - p.synced, p.renderCpu,
                    p.swapped - p.rendered, p.scrolled, p.grown);
    }
    if (tracePhases) {
        std::vector<double> lengths;
        for (const Span& update : listUpdates) {
            if (update.end >= 0)
                lengths.push_back(double(update.end - update.start) / 1e6);
        }
        std::printf("list updates: %zu, ms p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", lengths.size(),
                    percentile(lengths, 50), percentile(lengths, 90), percentile(lengths, 99), percentile(lengths, 100));
        std::vector<double> after;
        for (const Phases& p : phases) {
            if (p.listUpdated >= 0)
                after.push_back(p.listUpdated);
        }
        std::printf("list updates ended ms after the last swap: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n",
                    percentile(after, 50), percentile(after, 90), percentile(after, 99), percentile(after, 100));
        // A frame's cost follows what is on screen when these stay level
        // from the reply's first quarter to its last.
        const std::vector<double>& frameTimes = frames.times();
        const auto quarter = [](const std::vector<double>& all, int q) {
            return std::vector<double>(all.begin() + qsizetype(all.size()) * q / 4,
                                       all.begin() + qsizetype(all.size()) * (q + 1) / 4);
        };
        for (int q = 0; q < 4; ++q) {
            const std::vector<double> updates = quarter(lengths, q), times = quarter(frameTimes, q);
            std::printf("quarter %d of the reply: list update ms p50 %.2f  p90 %.2f; frame time ms p50 %.2f  p90 %.2f\n",
                        q + 1, percentile(updates, 50), percentile(updates, 90), percentile(times, 50),
                        percentile(times, 90));
        }
    }
    const std::vector<double>& intervals = frames.intervals();
    std::printf("reply: %d tokens in %lld deltas, %d characters kept, streamed in %.1f s\n", tokens,
                qlonglong(deltas.size()), int(reply.size()), seconds);
    std::printf("frames: %zu  frame time ms p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n", times.size(),
                percentile(times, 50), percentile(times, 95), percentile(times, 99), percentile(times, 100));
    const auto missed = std::count_if(intervals.begin(), intervals.end(), [&](double ms) { return ms > 1.5 * refreshMs; });
    std::printf("time between frames ms p50 %.2f  p95 %.2f  p99 %.2f  max %.2f; %lld of %zu missed a refresh\n",
                percentile(intervals, 50), percentile(intervals, 95), percentile(intervals, 99),
                percentile(intervals, 100), qlonglong(missed), intervals.size());
    std::printf("gui stalls (5 ms timer lateness) ms p50 %.2f  p99 %.2f  max %.2f (at %.1f s)\n",
                percentile(lateness, 50), percentile(lateness, 99), percentile(lateness, 100), worstAt);
    std::printf("gui thread: %.0f %% of a core while streaming; resident memory %.0f MiB before, %.0f MiB after "
                "(+%.0f)\n", 100.0 * guiShare, memoryBefore, memoryAfter, memoryAfter - memoryBefore);
    const double sent = double(lastSentAt - firstSentAt) / 1e9;
    const double drawn = drawnAt < 0 ? -1 : double(drawnAt - firstSentAt) / 1e9;
    std::printf("the server sent the reply in %.2f s; the window showed all of it %.2f s after the first delta\n",
                sent, drawn);
    // The load average counts the whole machine's runnable threads, so it is
    // weighed against the machine's cores, not the few this run may be
    // pinned to.
    const long machineCores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    const bool loaded = loadAverage().split(u' ').value(0).toDouble() >= double(machineCores);
    const double frameAim = loaded ? 33 : 1.05 * refreshMs;
    std::printf("load %s on %ld cores, %d of them this run's (%s)\n", qPrintable(loadAverage()), machineCores,
                QThread::idealThreadCount(), loaded ? "loaded" : "quiet");
    BenchAim::judge(percentile(intervals, 99) <= frameAim, "time between frames p99 <= %.1f ms: %.2f ms", frameAim,
                    percentile(intervals, 99));
    BenchAim::judge(drawn >= 0 && drawn <= 1.1 * sent, "whole reply shown within 10 %% of its sending time: %.2f s of %.2f s",
                    drawn, sent);
    BenchAim::judge(guiShare < 0.5, "gui thread under half a core: %.0f %%", 100.0 * guiShare);
    // With OpenGL (Mesa's llvmpipe on the virtual X server) the reply left
    // +65 to +71 MiB behind at 20,000 tokens until the window gave its
    // graphics caches back at the turn's end (app/ReplyGraphicsRelease);
    // since then +33 to +36, against +13 with the software renderer. What
    // stays is live, not freed pages a heap keeps: with one malloc arena for
    // every thread it is +33. heaptrack counts 28 MiB more live bytes after
    // a 20,000-token reply than after one of 300 tokens: 14 MiB are the
    // vertex and index buffers the batch renderer uploaded (314 buffers in
    // llvmpipe's memory), which the release leaves in place: for a window
    // on screen Qt 6.4 keeps the scene graph and only asks the renderer to
    // drop its caches (qt.scenegraph.renderloop: "not releasing because
    // window is still active"); then the text
    // nodes' geometry (3 MiB: a reply's first blocks stay built), the
    // reply's strings (2), text layouts (1.6) and the RHI's copies of
    // dynamic buffers (1). The software renderer has no such buffers.
    // For a while each text block's table grid (TableGrid) held a picture
    // of the block's size even with no table in it, hidden: +35 MiB with
    // the software renderer, +49 with OpenGL; a grid now holds one only
    // over a table (+12 and +33 to +35).
    const bool openGL = window.window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software;
    BenchAim::judge(memoryAfter - memoryBefore <= 25, "memory after the reply <= +25 MiB: %+.0f MiB%s",
                    memoryAfter - memoryBefore,
                    openGL ? " (OpenGL: the batch renderer's buffers, which the release at the turn's end leaves)" : "");
    return BenchAim::exitCode();
}
