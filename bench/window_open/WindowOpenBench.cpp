// Opening a long conversation in the real window: 2,000 messages (every
// tenth reply a long one with a list, a code block and paragraphs), chosen
// while a short one is open, five times over. Reports, for each opening,
// the time until a frame shows the long conversation, and the longest the
// GUI thread was busy at a stretch in the three seconds after (a timer
// due every 5 ms, and how late it came).
//
// Aims: the conversation shown within 250 ms; the GUI thread never busy
// for more than 150 ms at a stretch (median of the five openings each).
//
//   bench_window_open [messages]
#include "../window_stream/WindowBenchSupport.h"
#include "BenchAim.h"

#include "app/TovimbleApp.h"
#include "chat/ChatViewModel.h"
#include "conversation/ConversationStore.h"
#include "core/UuidText.h"

#include "AwaitTask.h"

#include <QApplication>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace windowbench;

namespace {

QString longReply(int seed)
{
    QString text = u"## Part %1\n\nSome **bold** words and `code`, then a list:\n\n"_s.arg(seed);
    for (int i = 0; i < 12; ++i)
        text += u"- item %1 of the list, with a few words after it to wrap the line somewhat\n"_s.arg(i);
    text += u"\n```cpp\n"_s;
    for (int i = 0; i < 20; ++i)
        text += u"int value%1 = compute(%1);\n"_s.arg(i);
    text += u"```\n\n"_s;
    for (int p = 0; p < 6; ++p)
        text += QStringList(80, u"paragraph"_s).join(u' ') + u"\n\n"_s;
    return text;
}

Conversation storedConversation(const QString& title, int count)
{
    Conversation conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = title;
    conversation.createdAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
    conversation.updatedAt = conversation.createdAt;
    for (int i = 0; i < count; ++i) {
        const bool reply = i % 2;
        QString text = u"Question %1?"_s.arg(i);
        if (reply && i % 10 == 1)
            text = longReply(i);
        else if (reply)
            text = u"An answer with **bold** text:\n\n- one\n- two\n\n```python\nprint(%1)\n```\n"_s.arg(i);
        conversation.messages.append(
            AssistantMessage::make(reply ? MessageRole::assistant : MessageRole::user, text));
    }
    return conversation;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The renderer the app itself chooses on this display.
    TovimbleApp::chooseSceneGraphBackend();
    const int count = argc > 1 ? std::max(2, QByteArray(argv[1]).toInt()) : 2000;
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    // Nothing listens there: opening a conversation never calls the model.
    writeSettings(u"http://127.0.0.1:9"_s);

    AppCoordinator coordinator;
    ChatViewModel& chat = *coordinator.chatViewModel();
    const Conversation small = storedConversation(u"Short"_s, 20);
    const Conversation big = storedConversation(u"Long"_s, count);
    coordinator.conversationStore()->save(small);
    coordinator.conversationStore()->save(big);
    awaitTask(chat.reloadConversations());
    Window window(coordinator);
    if (!window.window || !QTest::qWaitForWindowExposed(window.window)) {
        std::fprintf(stderr, "the main window did not open\n");
        return BenchAim::kCouldNotMeasure;
    }
    QObject* list = window.window->findChild<QObject*>(u"messageList"_s);
    if (!list) {
        std::fprintf(stderr, "no message list in the window\n");
        return BenchAim::kCouldNotMeasure;
    }

    // The frame that shows the long conversation: the first one swapped
    // after the list, as the GUI thread saw it before a sync, held its rows.
    QElapsedTimer clock;
    std::atomic<bool> rowsIn{false};
    std::atomic<qint64> shownAt{-1};
    QObject::connect(window.window, &QQuickWindow::afterAnimating, window.window, [&] {
        if (clock.isValid() && list->property("count").toInt() == count)
            rowsIn = true;
    });
    QObject::connect(window.window, &QQuickWindow::frameSwapped, window.window, [&] {
        if (rowsIn && shownAt < 0)
            shownAt = clock.nsecsElapsed();
    }, Qt::DirectConnection);
    // How late a timer due every 5 ms comes: the GUI thread's longest busy
    // stretch.
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(5);
    QElapsedTimer sinceTick;
    double longestBusy = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longestBusy = std::max(longestBusy, double(sinceTick.nsecsElapsed()) / 1e6 - 5);
        sinceTick.start();
    });

    std::vector<double> shown;
    std::vector<double> busy;
    for (int round = 0; round < 5; ++round) {
        chat.selectConversation(uuidText(small.id));
        runUntil([&] { return list->property("count").toInt() == int(small.messages.size()); }, 5000);
        runFor(1000);
        rowsIn = false;
        shownAt = -1;
        longestBusy = 0;
        clock.start();
        sinceTick.start();
        tick.start();
        chat.selectConversation(uuidText(big.id));
        runFor(3000);
        tick.stop();
        clock.invalidate();
        if (shownAt < 0) {
            std::fprintf(stderr, "the long conversation was not shown within 3 s\n");
            return BenchAim::kCouldNotMeasure;
        }
        shown.push_back(double(shownAt) / 1e6);
        busy.push_back(longestBusy);
        std::printf("opening %d: shown after %.1f ms, GUI thread busy at most %.1f ms at a stretch\n", round + 1,
                    shown.back(), busy.back());
    }
    std::printf("platform %s, load %s\n", qPrintable(QGuiApplication::platformName()), qPrintable(loadAverage()));
    BenchAim::judge(median(shown) <= 250, "a %d-message conversation shown within 250 ms: median %.1f ms", count,
                    median(shown));
    BenchAim::judge(median(busy) <= 150, "the GUI thread busy at most 150 ms at a stretch: median %.1f ms", median(busy));
    return BenchAim::exitCode();
}
