// A full health check run over a data folder of 20,000 files (in 200
// folders), against a local fake provider. Reports how long the run took
// and the longest stretch the GUI thread went without serving its event
// loop, measured by a 1 ms precise timer. Aim: no stretch over 16 ms (one
// frame), so the screen keeps drawing while the checks walk the folder.
// On a busy machine a stretch also holds the time the thread sat ready
// while other processes had the cores (the kernel's run-queue wait,
// /proc/thread-self/schedstat); the second figure leaves that out and is
// what the aim is judged on: the time the GUI thread itself was held.
//
//   bench_health_check [files] [runs]
#include "core/AppSupportDirectory.h"
#include "BenchAim.h"
#include "health/HealthCheckService.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Nanoseconds this thread has waited, ready to run, for a core.
qint64 runQueueWaitNs()
{
    QFile stat(u"/proc/thread-self/schedstat"_s);
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields.at(1).toLongLong() : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int files = argc > 1 ? QByteArray(argv[1]).toInt() : 20'000;
    const int runs = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());

    const QString root = appSupportDirectory(u"v2"_s);
    const int perFolder = 100;
    for (int i = 0; i < files; ++i) {
        const QString folder = root + u"/conversations/f%1"_s.arg(i / perFolder);
        if (i % perFolder == 0)
            QDir().mkpath(folder);
        QFile file(folder + u"/c%1.json"_s.arg(i));
        if (!file.open(QIODevice::WriteOnly))
            return BenchAim::kCouldNotMeasure;
        file.write(QByteArray(512 + i % 1024, 'x'));
    }

    FakeHttpServer server;
    server.setHandler([](const FakeHttpServer::Request& request) {
        if (request.body == "{}")
            return FakeHttpServer::Response::json(400, {});
        return ProviderFixtures::answer(ModelProvider::openAI, false, {u"OK"_s});
    });
    QNetworkAccessManager session;
    TovimbleSettingsStore store(root, KeychainHelper::shared());
    store.editSettings([&](TovimbleSettings& settings) {
        ProviderFixtures::useFakeProvider(settings, ModelProvider::openAI, server.baseURL(), false);
    });
    HealthCheckService service(store, KeychainHelper::shared(), session);
    service.setCompletionTest(HealthCheckService::modelCompletionTest(
        &session, ProviderCredentials(KeychainHelper::shared(), nullptr), nullptr));

    qint64 worstGapNs = 0;
    qint64 worstHeldNs = 0;
    qint64 lastWaitNs = runQueueWaitNs();
    QElapsedTimer sinceTick;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 gap = sinceTick.nsecsElapsed();
        sinceTick.restart();
        const qint64 wait = runQueueWaitNs();
        worstGapNs = std::max(worstGapNs, gap);
        worstHeldNs = std::max(worstHeldNs, gap - (wait - lastWaitNs));
        lastWaitNs = wait;
    });

    bool met = true;
    for (int run = 0; run < runs; ++run) {
        worstGapNs = 0;
        worstHeldNs = 0;
        lastWaitNs = runQueueWaitNs();
        QElapsedTimer wall;
        wall.start();
        sinceTick.start();
        heartbeat.start();
        awaitTask(service.runAll());
        heartbeat.stop();
        const double ms = double(wall.nsecsElapsed()) / 1e6;
        QString storage;
        for (const HealthCheck& check : service.checks())
            if (check.id == u"storage"_s)
                storage = check.detail;
        std::printf("run %d: %d files, %.1f ms, longest GUI-thread stretch %.2f ms, held %.2f ms without the "
                    "run-queue wait (%s)\n",
                    run + 1, files, ms, double(worstGapNs) / 1e6, double(worstHeldNs) / 1e6,
                    qPrintable(storage.section(u" at "_s, 0, 0)));
        met = met && worstHeldNs <= 16'000'000;
    }
    BenchAim::judge(met, "the GUI thread never held over 16 ms");
    return BenchAim::exitCode();
}
