// Times the first preview of a file, from the path to the pane on screen:
// the loader's build on its worker (a cold cache, a fresh file each run)
// and the view's pane made from the payload, in an offscreen window.
//
// Aims: a 1 MiB text file and a 12-megapixel JPEG each < 150 ms (median of
// 7 runs after one warm-up).

#include "preview/PreviewLoader.h"
#include "BenchAim.h"
#include "preview/views/FilePreviewViewModel.h"

#include <QColor>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

QByteArray textOfOneMebibyte()
{
    QByteArray line = "    const value = compute(index, \"a string with some words\"); // a comment\n";
    QByteArray text;
    while (text.size() + line.size() <= PreviewLoader::textLimit)
        text += line;
    return text;
}

bool writeJpeg(const QString& path)
{
    QImage image(4000, 3000, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 4000, 3000);
    gradient.setColorAt(0, QColor(30, 80, 160));
    gradient.setColorAt(1, QColor(240, 200, 90));
    painter.fillRect(image.rect(), gradient);
    for (int i = 0; i < 200; ++i)
        painter.drawEllipse(QPoint((i * 137) % 4000, (i * 91) % 3000), 60 + i % 40, 40 + i % 30);
    painter.end();
    return image.save(path, "JPG", 90);
}

// One first preview: the view shown on a fresh copy of the file, timed
// until its pane exists and a frame with it has been drawn.
double timeView(QQuickView& view, const QString& path)
{
    QQuickItem* root = view.rootObject();
    auto* model = root->property("model").value<FilePreviewViewModel*>();
    QSignalSpy loaded(model, &FilePreviewViewModel::loaded);
    QSignalSpy swapped(&view, &QQuickWindow::frameSwapped);
    QElapsedTimer timer;
    timer.start();
    root->setProperty("hostPath", path);
    loaded.wait(10000);
    while (!root->property("pane").value<QQuickItem*>() && timer.elapsed() < 10000)
        QCoreApplication::processEvents();
    swapped.clear();
    view.update();
    swapped.wait(2000);
    return timer.nsecsElapsed() / 1e6;
}

bool run(QQuickView& view, const char* name, const QByteArray& bytes, bool picture, const QTemporaryDir& dir)
{
    std::vector<double> loaderTimes;
    std::vector<double> viewTimes;
    for (int run = 0; run < 8; ++run) {
        // A new file each time: the cache never answers.
        const QString path = dir.filePath(QStringLiteral("first-%1-%2.%3").arg(name).arg(run).arg(picture ? "jpg" : "txt"));
        QFile::copy(dir.filePath(QStringLiteral("source.%1").arg(picture ? "jpg" : "txt")), path);
        QElapsedTimer timer;
        timer.start();
        PreviewLoader loader;
        const PreviewPayload payload = QCoro::waitFor(loader.load(path, PreviewLoader::kindForPath(path), false, 1600));
        const double loaderMs = timer.nsecsElapsed() / 1e6;
        if (payload.isError()) {
            std::printf("%s: %s\n", name, qPrintable(payload.as<PreviewPayload::Error>()->message));
            return false;
        }
        const QString viewPath = path + (picture ? ".view.jpg" : ".view.txt");
        QFile::copy(path, viewPath);
        const double viewMs = timeView(view, viewPath);
        view.rootObject()->setProperty("hostPath", QString());
        QCoreApplication::processEvents();
        if (run > 0) {
            loaderTimes.push_back(loaderMs);
            viewTimes.push_back(viewMs);
        }
    }
    BenchAim::judge(median(viewTimes) < 150, "%-28s loader %7.1f ms   view (path to drawn pane) %7.1f ms   aim < 150 ms", name,
                    median(loaderTimes), median(viewTimes));
    Q_UNUSED(bytes);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray text = textOfOneMebibyte();
    QFile textFile(dir.filePath(QStringLiteral("source.txt")));
    if (!textFile.open(QIODevice::WriteOnly) || textFile.write(text) != text.size())
        return BenchAim::kCouldNotMeasure;
    textFile.close();
    if (!writeJpeg(dir.filePath(QStringLiteral("source.jpg"))))
        return BenchAim::kCouldNotMeasure;

    QQuickView view;
    view.setSource(QUrl(QStringLiteral("qrc:/Tovimble/FilePreviewView.qml")));
    if (!view.rootObject())
        return BenchAim::kCouldNotMeasure;
    view.resize(900, 700);
    view.show();

    bool ok = run(view, "1 MiB text (.txt)", text, false, dir);
    ok = run(view, "12-megapixel JPEG", {}, true, dir) && ok;
    return ok ? BenchAim::exitCode() : BenchAim::kCouldNotMeasure;
}
