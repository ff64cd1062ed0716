// Frame times of the real main window, offscreen, while a reply of 20,000
// tokens streams into it from a local OpenAI-compatible server: Markdown
// paragraphs, lists and code blocks, four tokens per delta, one delta every
// 2 ms (about ten times a fast cloud model, so every view work per delta
// shows). Reports the GUI thread's time per frame (polish, sync, render)
// and how late a 5 ms timer fires (stalls between frames); aim: p99 of
// both under 16 ms.
//
//   bench_window_stream [tokens] [delta-delay-ms]
#include "WindowBenchSupport.h"

#include "chat/ChatViewModel.h"

#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>
#include <QTimer>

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

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int tokens = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int delayMs = argc > 2 ? QByteArray(argv[2]).toInt() : 2;
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());

    const QStringList deltas = replyDeltas(tokens, 4);
    FakeHttpServer server;
    server.setHandler([&](const FakeHttpServer::Request& request) {
        if (request.path().endsWith(u"/models"_s))
            return FakeHttpServer::Response::json(200, QJsonObject{{u"data"_s, QJsonArray{}}});
        return FakeHttpServer::Response::eventStream(ProviderFixtures::openAIStream(deltas), delayMs);
    });
    writeSettings(server.baseURL());

    AppCoordinator coordinator;
    Window window(coordinator);
    if (!window.window || !QTest::qWaitForWindowExposed(window.window)) {
        std::fprintf(stderr, "the main window did not open\n");
        return 1;
    }
    ChatViewModel& chat = *coordinator.chatViewModel();
    runFor(500);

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
                     qPrintable(chat.errorMessageText()), server.requestCount());
        return 1;
    }
    frames.start();
    sinceStart.start();
    ticker.start();
    const bool finished = runUntil([&] { return !chat.isProcessing() && !chat.hasTurnInFlight(); }, 600000);
    ticker.stop();
    frames.stop();
    const double seconds = double(wall.elapsed()) / 1000.0;
    if (!finished) {
        std::fprintf(stderr, "the reply did not finish\n");
        return 1;
    }
    const QString reply = chat.messageList()->messages().last().text;

    const std::vector<double>& times = frames.times();
    std::printf("reply: %d tokens in %lld deltas, %d characters kept, streamed in %.1f s\n", tokens,
                qlonglong(deltas.size()), int(reply.size()), seconds);
    std::printf("frames: %zu  frame time ms p50 %.2f  p95 %.2f  p99 %.2f  max %.2f\n", times.size(),
                percentile(times, 50), percentile(times, 95), percentile(times, 99), percentile(times, 100));
    std::printf("gui stalls (5 ms timer lateness) ms p50 %.2f  p99 %.2f  max %.2f (at %.1f s)\n",
                percentile(lateness, 50), percentile(lateness, 99), percentile(lateness, 100), worstAt);
    std::printf("aim p99 < 16 ms: frames %s, stalls %s\n", percentile(times, 99) < 16 ? "met" : "MISSED",
                percentile(lateness, 99) < 16 ? "met" : "MISSED");
    return 0;
}
