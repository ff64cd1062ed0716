// What the agent's orbs cost: the time to draw one frame of each figure,
// and the app's CPU use with the main window open on the workspace desktop
// (the sidebar's orb and the six drifting wallpaper orbs on show), first
// while the window has the focus (the orbs move) and then while another
// window has it (they hold still). Aim: unfocused, at most 0.5 % of a core.
//
//   bench_orb [seconds]
#include "../window_stream/WindowBenchSupport.h"
#include "BenchAim.h"

#include "app/TovimbleApp.h"

#include "app/GoldenCircleItem.h"

#include "MedianTime.h"
#include "QuickViewFixture.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QTest>
#include <QWindow>

using namespace Qt::StringLiterals;
using namespace windowbench;

namespace {

// CPU share of one core and frames drawn over `seconds`.
void measure(const char* label, FrameClock& frames, int seconds)
{
    frames.start();
    const double before = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    runFor(seconds * 1000);
    const double elapsed = double(wall.elapsed()) / 1000.0;
    const double cpu = processCpuSeconds() - before;
    frames.stop();
    std::printf("%s %.1f s: CPU %.3f s (%.2f %% of one core), %zu frames drawn (load %s)\n", label, elapsed, cpu,
                100.0 * cpu / elapsed, frames.times().size(), qPrintable(loadAverage()));
    if (QByteArray(label) == "unfocused")
        BenchAim::judge(cpu / elapsed <= 0.005, "at most 0.5 %% of a core unfocused: %.2f %%", 100.0 * cpu / elapsed);
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // The renderer the app itself chooses on this display.
    TovimbleApp::chooseSceneGraphBackend();
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 20;

    for (const int side : {14, 56}) {
        double worst = 0;
        QString worstState;
        for (AgentAnimationState state : allAgentAnimationStates()) {
            QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
            double t = 1000;
            const double ms = medianMs(200, [&] {
                image.fill(Qt::transparent);
                QPainter painter(&image);
                GoldenCircleItem::paintFigure(painter, state, side, t += 1.0 / 60);
            });
            if (ms > worst) {
                worst = ms;
                worstState = toString(state);
            }
        }
        std::printf("one frame of a %d-point orb: at most %.3f ms (%s)\n", side, worst, qPrintable(worstState));
    }

    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    writeSettings(u"http://127.0.0.1:9"_s);
    AppCoordinator coordinator;
    Window window(coordinator);
    if (!window.window || !QTest::qWaitForWindowExposed(window.window)) {
        std::fprintf(stderr, "the main window did not open\n");
        return BenchAim::kCouldNotMeasure;
    }
    window.window->requestActivate();
    runUntil([&] { return window.window->isActive(); }, 5000);
    // The workspace desktop with its wallpaper.
    QQuickItem* button = QuickViewFixture::visualChild(window.window->contentItem(), QLatin1String("vmReadinessButton"));
    if (button) {
        QTest::mouseClick(window.window, Qt::LeftButton, {},
                          button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
    }
    if (!runUntil([&] { return QuickViewFixture::visualChild(window.window->contentItem(), QLatin1String("ambientWallpaper")) != nullptr; }, 10000))
        std::fprintf(stderr, "the workspace desktop did not open; measuring the sidebar's orb alone\n");
    runFor(3000);
    // One clock for the window's life: its connections stay with the window.
    FrameClock frames(window.window);
    measure("focused", frames, seconds);

    QWindow other;
    other.resize(80, 80);
    other.show();
    other.requestActivate();
    runUntil([&] { return !window.window->isActive(); }, 5000);
    runFor(2000);
    measure("unfocused", frames, seconds);
    return BenchAim::exitCode();
}
