// Lays out replies with long unbroken text in the chat's reply view (the
// real MarkdownView, 700 px wide, its last 600 px on screen as the message
// list shows a stream), as a stream does: the text grows by 1 KB and the
// view lays itself out and draws after each step. Shapes: one token with
// nowhere to break (a base64 blob), a paragraph of words without a blank
// line, ordinary paragraphs, and a table of short rows; sizes 75, 150 and
// 300 KB. Reports the whole stream's time and its slowest step, and the
// time to show the whole 300 KB reply at once (a chat opened again).
//
// Aims: the slowest step of a 300 KB stream < 50 ms whatever its shape
// (a token laid out whole held the window for minutes, a table's every
// cell was drawn on every step), the whole stream's time growing no faster
// than 1.5 times the text's (x4 text: < x6 time), and a whole 300 KB reply
// opened in < 500 ms (a 10,000-row table held the window for 45 s): the
// view builds only the blocks near the screen.
#include "LoadAverage.h"
#include "BenchAim.h"
#include "QuickViewFixture.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

QString shaped(const QString& shape, qsizetype size)
{
    QString text;
    text.reserve(size);
    if (shape == u"token"_s) {
        for (qsizetype at = 0; at < size; ++at)
            text += QChar(u'A' + char16_t((at * 7) % 26));
    } else if (shape == u"table"_s) {
        text = u"| id | name | value |\n|---|---|---|\n"_s;
        for (qsizetype row = 0; text.size() < size; ++row)
            text += u"| %1 | the reply goes on | %2 |\n"_s.arg(row).arg(row * 7);
        text.truncate(size);
    } else {
        static const QStringList words{u"the"_s, u"reply"_s, u"goes"_s, u"on"_s, u"without"_s, u"a"_s, u"blank"_s};
        for (qsizetype at = 0; text.size() < size; ++at) {
            text += words.at(at % words.size());
            text += shape == u"paragraphs"_s && at % 90 == 89 ? u"\n\n"_s : u" "_s;
        }
        text.truncate(size);
    }
    return text;
}

struct Result {
    double totalMs = 0;
    double slowestMs = 0;
};

Result streamInto(const QString& text)
{
    QuickViewFixture view(u"MarkdownView.qml"_s, {});
    // A window of a fixed size, as the message list's viewport is.
    view.view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.view.resize(700, 600);
    // The list always tells the view where the screen is.
    view.root->setProperty("visibleTop", 0);
    view.root->setProperty("visibleBottom", 600);
    Result result;
    QElapsedTimer whole;
    whole.start();
    for (qsizetype end = 1024; end < text.size() + 1024; end += 1024) {
        QElapsedTimer step;
        step.start();
        view.root->setProperty("text", text.left(std::min(end, text.size())));
        QMetaObject::invokeMethod(view.root, "forceLayout");
        // The screen at the reply's end, as the message list follows it.
        const qreal bottom = view.root->property("implicitHeight").toReal();
        view.root->setProperty("visibleTop", bottom - 600);
        view.root->setProperty("visibleBottom", bottom);
        view.root->setY(600 - bottom);
        const qint64 set = step.nsecsElapsed();
        // Its height needs every block laid out at the width.
        (void)view.root->property("implicitHeight").toReal();
        const qint64 height = step.nsecsElapsed();
        QCoreApplication::processEvents();
        (void)view.root->property("implicitHeight").toReal();
        // Every 32 KB, and each step over the aim.
        if (qEnvironmentVariableIsSet("BENCH_PHASES") && (end % (32 * 1024) == 0 || step.nsecsElapsed() > 50'000'000))
            std::printf("  at %lld KB: set %.1f, height %.1f, events %.1f ms\n", static_cast<long long>(end / 1024),
                        double(set) / 1e6, double(height - set) / 1e6, double(step.nsecsElapsed() - height) / 1e6);
        result.slowestMs = std::max(result.slowestMs, double(step.nsecsElapsed()) / 1e6);
    }
    result.totalMs = double(whole.nsecsElapsed()) / 1e6;
    return result;
}

// The whole text given at once, as a reply of a chat opened again.
double openWhole(const QString& text)
{
    QuickViewFixture view(u"MarkdownView.qml"_s, {});
    view.view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.view.resize(700, 600);
    view.root->setProperty("visibleTop", 0);
    view.root->setProperty("visibleBottom", 600);
    QElapsedTimer open;
    open.start();
    view.root->setProperty("text", text);
    QMetaObject::invokeMethod(view.root, "forceLayout");
    // Opened at its end, as the message list opens a chat.
    const qreal bottom = view.root->property("implicitHeight").toReal();
    view.root->setProperty("visibleTop", bottom - 600);
    view.root->setProperty("visibleBottom", bottom);
    view.root->setY(600 - bottom);
    QCoreApplication::processEvents();
    (void)view.root->property("implicitHeight").toReal();
    return double(open.nsecsElapsed()) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    std::printf("load: %s\n", qPrintable(loadAverage()));
    // The shapes named on the command line, else all of them.
    QStringList shapes = app.arguments().mid(1);
    if (shapes.isEmpty())
        shapes = {u"token"_s, u"paragraph"_s, u"paragraphs"_s, u"table"_s};
    for (const QString& shape : std::as_const(shapes)) {
        double first = 0;
        for (const qsizetype kb : {qsizetype(75), qsizetype(150), qsizetype(300)}) {
            const Result result = streamInto(shaped(shape, kb * 1024));
            std::printf("%-10s %4lld KB: whole stream %8.1f ms, slowest step %6.1f ms\n", qPrintable(shape),
                        static_cast<long long>(kb), result.totalMs, result.slowestMs);
            if (kb == 75)
                first = result.totalMs;
            if (kb == 300) {
                const double growth = result.totalMs / std::max(first, 1.0);
                BenchAim::judge(result.slowestMs < 50, "%-10s slowest step < 50 ms: %.1f ms", qPrintable(shape),
                                result.slowestMs);
                BenchAim::judge(growth < 6, "%-10s whole stream x4 text: x%.1f time, aim < x6", qPrintable(shape),
                                growth);
            }
            std::fflush(stdout);
        }
        const double openMs = openWhole(shaped(shape, 300 * 1024));
        BenchAim::judge(openMs < 500, "%-10s 300 KB opened whole: %.1f ms, aim < 500 ms", qPrintable(shape), openMs);
    }
    return BenchAim::exitCode();
}
