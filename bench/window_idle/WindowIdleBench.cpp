// The app's CPU use with the main window open and nothing happening: the
// real window, offscreen, showing a conversation of 60 messages (Markdown
// and code), the composer focused, measured over 60 s once the window has
// been left alone past the time the text cursor stops blinking. Reports
// the process's CPU time (user + system) as a share of one core, the
// frames drawn and how often the event loop woke. Aim: at most 0.5 % of a
// core, no timers spinning. The window has the focus, so the agent's orb
// beside "Workspace" breathes at its few frames a second (bench_orb
// measures the orbs themselves).
//
//   bench_window_idle [seconds] [still]
//
// "still" turns the text cursor's blinking off, to tell its two frames a
// second (the composer has the focus) from anything else that wakes.
#include "../window_stream/WindowBenchSupport.h"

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
        return 1;
    }
    chat.selectConversation(uuidText(conversation.id));
    runFor(int(CursorBlinkTimeout::kDefaultTimeout.count()) + 1000);

    FrameClock frames(window.window);
    int wakeUps = 0;
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, [&] { ++wakeUps; });
    frames.start();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = processCpuSeconds() - cpuBefore;
    frames.stop();

    std::printf("platform %s, scene graph %s, load %s\n", qPrintable(QGuiApplication::platformName()),
                window.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software ? "software"
                                                                                                      : "OpenGL (rhi)",
                qPrintable(loadAverage()));
    std::printf("idle %.1f s: CPU %.3f s (%.2f %% of one core), %zu frames drawn, %d event-loop wake-ups (%.1f/s)\n",
                elapsed, cpu, 100.0 * cpu / elapsed, frames.times().size(), wakeUps, wakeUps / elapsed);
    std::printf("aim at most 0.5 %% of a core: %s\n", cpu / elapsed <= 0.005 ? "met" : "MISSED");
    return 0;
}
