#pragma once

// What both main-window benchmarks share: a data folder whose settings
// point at a local model server, the real window loaded offscreen, frame
// timing, and percentiles.
#include "app/AppCoordinator.h"
#include "app/TovimbleApp.h"
#include "core/AppSupportDirectory.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

#include "LoadAverage.h"

#include <QElapsedTimer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <sys/resource.h>
#include <vector>

namespace windowbench {

// Settings as after the first-run setup: a local OpenAI-compatible server
// at `baseURL`, no key (nothing reaches the keyring), replies streamed.
inline void writeSettings(const QString& baseURL)
{
    TovimbleSettingsStore store(appSupportDirectory(QStringLiteral("v2")), KeychainHelper::shared());
    store.editSettings([&](TovimbleSettings& settings) {
        settings.modelProvider = ModelProvider::lmStudio;
        settings.authMethod = AuthMethod::none;
        settings.apiBaseURL = baseURL;
        settings.modelName = QStringLiteral("bench-model");
        settings.streamingEnabled = true;
        settings.groundingMode = GroundingMode::off;
        settings.hasCompletedSetup = true;
    });
    if (!store.save())
        std::fprintf(stderr, "settings not saved: %s\n", qPrintable(store.lastSaveErrorText()));
}

// The main window as the app opens it.
struct Window {
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
    explicit Window(AppCoordinator& coordinator)
    {
        if (TovimbleApp::loadMainWindow(engine, coordinator))
            window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    }
};

// The CPU time the whole process has used (user and system), in seconds.
inline double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The CPU time the calling thread has used, in seconds.
inline double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The process's resident memory, in MiB.
inline double residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// The time per frame: its sync and render (on the GUI thread, or on a
// render thread while the GUI thread waits out the sync); and the time
// between one swap and the next. Both are taken on the thread that renders.
class FrameClock {
public:
    explicit FrameClock(QQuickWindow* window)
    {
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, [this] { m_frame.start(); },
                         Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::afterRendering, window, [this] {
            m_frameTime = m_frame.isValid() ? double(m_frame.nsecsElapsed()) / 1e6 : -1;
        }, Qt::DirectConnection);
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [this] {
            if (m_recording && m_frameTime >= 0)
                m_times.push_back(m_frameTime);
            if (m_recording && m_sinceSwap.isValid())
                m_intervals.push_back(double(m_sinceSwap.nsecsElapsed()) / 1e6);
            m_sinceSwap.start();
        }, Qt::DirectConnection);
    }
    void start()
    {
        m_times.clear();
        m_intervals.clear();
        m_sinceSwap.invalidate();
        m_recording = true;
    }
    void stop() { m_recording = false; }
    const std::vector<double>& times() const { return m_times; }
    const std::vector<double>& intervals() const { return m_intervals; }

private:
    QElapsedTimer m_frame;
    double m_frameTime = -1;
    QElapsedTimer m_sinceSwap;
    std::vector<double> m_times;
    std::vector<double> m_intervals;
    std::atomic<bool> m_recording{false};
};

// Runs the event loop (no polling sleeps, unlike QTest::qWait) until the
// predicate holds or the time is up; checks it every 50 ms.
template <class Predicate>
bool runUntil(Predicate predicate, int timeoutMs)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (predicate())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start(50);
    if (!predicate())
        loop.exec();
    return predicate();
}

inline void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Resident KiB per mapping of /proc/self/smaps: by file name, anonymous
// ones as "[anon]" (the heap and what drivers allocate) or their tag.
inline std::map<QByteArray, qint64> residentByMapping()
{
    std::map<QByteArray, qint64> kib;
    QFile smaps(QStringLiteral("/proc/self/smaps"));
    if (!smaps.open(QIODevice::ReadOnly))
        return kib;
    QByteArray name;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        if (line.isEmpty())
            continue;
        if (line.at(0) >= 'A' && line.at(0) <= 'Z' && line.contains(':') && !line.startsWith("VmFlags")) {
            if (line.startsWith("Rss:"))
                kib[name] += line.mid(4).trimmed().split(' ').value(0).toLongLong();
            continue;
        }
        const QList<QByteArray> fields = line.simplified().split(' ');
        name = fields.size() >= 6 ? fields.mid(5).join(' ') : QByteArray("[anon]");
    }
    return kib;
}

inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[index];
}

}  // namespace windowbench
