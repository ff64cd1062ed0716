// The app's CPU use with the main window open and nothing happening: the
// real window showing a conversation of 60 messages (Markdown and code),
// the composer focused and the pointer resting over the conversation,
// measured over 60 s once the window has been left alone past the time the
// text cursor stops blinking. Reports the process's CPU time (user +
// system) as a share of one core, over the whole minute and over each of
// its thirds (a burst of load on a shared machine shows as one odd third),
// the frames drawn, the CPU each cost and how often the event loop woke.
// Aim: at most 0.5 % of a core, no timers spinning. The window has the
// focus, so the agent's orb beside "Workspace" breathes at its few frames
// a second (bench_orb measures the orbs themselves).
//
//   bench_window_idle [seconds] [still]
//
// "still" turns the text cursor's blinking off, to tell its two frames a
// second (the composer has the focus) from anything else that wakes.
#include "../window_stream/WindowBenchSupport.h"
#include "BenchAim.h"

#include "app/TovimbleApp.h"

#include "app/CursorBlinkTimeout.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"

#include "AwaitTask.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QStyleHints>
#include <QTest>


using namespace Qt::StringLiterals;
using namespace windowbench;

namespace {

Conversation storedConversation()
{
    Conversation conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = u"Idle"_s;
    conversation.createdAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    conversation.updatedAt = conversation.createdAt;
    for (int i = 0; i < 60; ++i) {
        const bool reply = i % 2;
        conversation.messages.append(AssistantMessage::make(
            reply ? MessageRole::assistant : MessageRole::user,
            reply ? u"An answer with **bold** text, a list:\n\n- one\n- two\n\n```python\nprint(%1)\n```\n"_s.arg(i)
                  : u"Question %1?"_s.arg(i)));
    }
    return conversation;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The renderer the app itself chooses on this display.
    TovimbleApp::chooseSceneGraphBackend();
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 60;
    if (argc > 2 && QByteArray(argv[2]) == "still")
        QGuiApplication::styleHints()->setCursorFlashTime(0);
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    // Nothing listens there: an idle app never calls it.
    writeSettings(u"http://127.0.0.1:9"_s);

    AppCoordinator coordinator;
    ChatViewModel& chat = *coordinator.chatViewModel();
    const Conversation conversation = storedConversation();
    coordinator.conversationStore()->save(conversation);
    awaitTask(chat.reloadConversations());
    Window window(coordinator);
    if (!window.window || !QTest::qWaitForWindowExposed(window.window)) {
        std::fprintf(stderr, "the main window did not open\n");
        return BenchAim::kCouldNotMeasure;
    }
    chat.selectConversation(uuidText(conversation.id));
    runFor(int(CursorBlinkTimeout::kDefaultTimeout.count()) + 1000);

    // Where a person's pointer rests: over the conversation. Qt sends the
    // hover again through the item tree on every frame that repaints an
    // item while the pointer is over the window.
    QTest::mouseMove(window.window, QPoint(window.window->width() * 2 / 3, window.window->height() / 2));
    runFor(500);

    FrameClock frames(window.window);
    int wakeUps = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&] { ++wakeUps; });
    frames.start();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    std::vector<double> thirds;
    for (int third = 0; third < 3; ++third) {
        const double before = processCpuSeconds();
        const qint64 start = wall.elapsed();
        runFor(seconds * 1000 / 3);
        thirds.push_back(100.0 * (processCpuSeconds() - before) / (double(wall.elapsed() - start) / 1000.0));
    }
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = processCpuSeconds() - cpuBefore;
    frames.stop();
    const size_t drawn = frames.times().size();

    std::printf("platform %s, scene graph %s, load %s\n", qPrintable(QGuiApplication::platformName()),
                window.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software"
                                                                                                      : "OpenGL (rhi)",
                qPrintable(loadAverage()));
    std::printf("idle %.1f s: CPU %.3f s (%.2f %% of one core; thirds %.2f, %.2f, %.2f %%), %zu frames drawn "
                "(%.1f/s, %.2f ms of CPU each), %d event-loop wake-ups (%.1f/s)\n",
                elapsed, cpu, 100.0 * cpu / elapsed, thirds[0], thirds[1], thirds[2], drawn, double(drawn) / elapsed,
                drawn ? 1000.0 * cpu / double(drawn) : 0.0, wakeUps, wakeUps / elapsed);
    BenchAim::judge(cpu / elapsed <= 0.005, "at most 0.5 %% of a core: %.2f %% at load %s", 100.0 * cpu / elapsed,
                    qPrintable(loadAverage()));
    return BenchAim::exitCode();
}
