/*
 * Samples the process's CPU and memory use on a background thread and turns the figures into pause
 * and resume requests. Each pass of the thread calls sample(), which reads the process, updates
 * the counters under m_lock and, after releasing it, queues the chosen handler on the thread this
 * object lives in. A second lock, m_threadLock, guards nothing but the stop flag and the timed
 * wait, so stop() can raise the flag while a sample is running. applyHardLimits() is independent
 * of the sampling and leaves its limits to the kernel.
 */
#include "daemon/ResourceGovernor.h"

#include "core/Logging.h"

#include <QDateTime>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double wallSeconds()
{
    return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// Falls back to one core when sysconf fails, so the ceiling in cpuPercentFrom() never drops to
// zero.
int activeCores()
{
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? int(cores) : 1;
}

} // namespace

ResourceGovernor::ResourceGovernor(double cpuSoftCapPercent, double memoryHardCapMB, QObject* parent)
    : QObject(parent), m_cpuSoftCapPercent(cpuSoftCapPercent), m_memoryHardCapMB(memoryHardCapMB),
      m_reader(&ResourceGovernor::readOwnProcess), m_clock(&wallSeconds)
{
}

ResourceGovernor::~ResourceGovernor()
{
    stop();
}

quint64 ResourceGovernor::dataLimitBytes(double memoryHardCapMB)
{
    // A cap of 512 MB gives 512 * 1048576 * 2 = 1073741824 bytes.
    return quint64(memoryHardCapMB * 1024.0 * 1024.0 * 2.0);
}

void ResourceGovernor::applyHardLimits()
{
    errno = 0;
    // On Linux this sets the nice value of the calling thread, and threads it creates later
    // inherit it, so call it before start() if the sampler is to run at the lower priority too.
    if (::setpriority(PRIO_PROCESS, 0, niceValue) != 0)
        qCCritical(lcAssistant, "ResourceGovernor: setpriority failed: %s", std::strerror(errno));
    // The data segment, not the address space: on Linux the address space
    // counts every thread's stack reservation and every mapping, and a cap
    // on it fails allocations long before the memory is really used.
    rlimit current{};
    const quint64 cap = dataLimitBytes(m_memoryHardCapMB);
    if (::getrlimit(RLIMIT_DATA, &current) == 0) {
        // An existing hard limit at or below the cap is left alone, since raising one needs
        // privileges. Otherwise the soft and hard limits both become the cap, so an unprivileged
        // process cannot lift it again.
        if (current.rlim_max == RLIM_INFINITY || cap < quint64(current.rlim_max)) {
            const rlimit limited{rlim_t(cap), rlim_t(cap)};
            if (::setrlimit(RLIMIT_DATA, &limited) != 0)
                qCCritical(lcAssistant, "ResourceGovernor: setrlimit(RLIMIT_DATA) failed: %s", std::strerror(errno));
        }
    } else {
        qCCritical(lcAssistant, "ResourceGovernor: getrlimit(RLIMIT_DATA) failed: %s", std::strerror(errno));
    }
    qCInfo(lcAssistant, "ResourceGovernor: hard limits applied (nice=%d, memCap=%fMB)", niceValue, m_memoryHardCapMB);
}

void ResourceGovernor::start(std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval)
{
    if (m_thread.joinable())
        return;
    // No sampling thread exists at this point, so the flag can be reset without the lock; without
    // the reset a start() after stop() would end at once.
    m_stopping = false;
    m_thread = std::thread([this, firstDelay, interval] {
        std::unique_lock lock(m_threadLock);
        auto delay = firstDelay;
        // The wait returns false on a timeout, which means it is time to sample, and true once
        // m_stopping is set, which ends the thread. Testing the flag in the predicate also covers
        // a stop() that came before the wait began and wake-ups without cause.
        while (!m_wake.wait_for(lock, delay, [this] { return m_stopping; })) {
            // Released while sampling so that stop() need not wait for the reading just to set its
            // flag.
            lock.unlock();
            sample();
            lock.lock();
            delay = interval;
        }
    });
}

// Waits for a sample in progress to finish. The destructor relies on this: the thread uses members
// that are about to go.
void ResourceGovernor::stop()
{
    {
        std::lock_guard guard(m_threadLock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void ResourceGovernor::setReader(Reader reader, Clock clock)
{
    // The same lock sample() holds while it calls the reader and the clock, so neither is swapped
    // in the middle of a sample.
    std::lock_guard guard(m_lock);
    m_reader = std::move(reader);
    m_clock = std::move(clock);
}

ResourceGovernor::Reading ResourceGovernor::readOwnProcess()
{
    Reading reading;
    // /proc/self/stat: utime and stime (fields 14 and 15, in clock ticks)
    // count the whole process, threads that ended included.
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // The command name stands in parentheses and may itself hold spaces or parentheses, so the
        // split into fields starts after the last one.
        const qsizetype close = text.lastIndexOf(')');
        if (close > 0) {
            const QList<QByteArray> fields = text.mid(close + 2).split(' ');
            // After the command: field 3 is index 0, so utime (14) is 11.
            if (fields.size() > 12) {
                bool okUser = false;
                bool okSystem = false;
                const quint64 user = fields[11].toULongLong(&okUser);
                const quint64 system = fields[12].toULongLong(&okSystem);
                const long ticks = ::sysconf(_SC_CLK_TCK);
                // With 100 ticks a second a tick is 10000000 ns, so 250 user and 50 system ticks
                // give 3 seconds of CPU time.
                if (okUser && okSystem && ticks > 0)
                    reading.cpuTimeNanoseconds = (user + system) * (1'000'000'000ULL / quint64(ticks));
            }
        }
    }
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (statm.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> fields = statm.readAll().trimmed().split(' ');
        bool ok = false;
        // The second field is the resident size in pages: 25600 pages of 4096 bytes are 100 MB.
        const quint64 pages = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
        if (ok)
            reading.residentBytes = pages * quint64(::sysconf(_SC_PAGESIZE));
    }
    return reading;
}

// Compares the CPU time with the previous sample's; the caller holds m_lock. An unreadable value
// gives -1 and keeps the old baseline, so the next good reading is averaged over the longer gap.
double ResourceGovernor::cpuPercentFrom(const Reading& reading, double now)
{
    if (!reading.cpuTimeNanoseconds)
        return -1;
    const quint64 total = *reading.cpuTimeNanoseconds;
    const std::optional<std::pair<quint64, double>> previous = m_lastCPUSample;
    // Stored before the checks below, so a first sample, or one after the clock stepped back,
    // still serves as the next baseline.
    m_lastCPUSample = std::pair{total, now};
    if (!previous)
        return 0;
    const double elapsed = (now - previous->second) * 1e9;
    if (elapsed <= 0 || total < previous->first)
        return 0;
    // 1.5 seconds of CPU time within 5 seconds of wall time give 30 percent; two fully busy cores
    // give 200.
    const double percent = double(total - previous->first) * 100.0 / elapsed;
    return std::min(percent, 100.0 * activeCores());
}

void ResourceGovernor::sample()
{
    bool askPause = false;
    bool askResume = false;
    {
        std::lock_guard guard(m_lock);
        const Reading reading = m_reader();
        const double now = m_clock();
        Snapshot snapshot;
        snapshot.memoryMB = reading.residentBytes ? double(*reading.residentBytes) / 1048576.0 : -1;
        snapshot.cpuPercent = cpuPercentFrom(reading, now);
        m_lastSnapshot = snapshot;

        // An unreadable figure is -1, which is not above a cap of zero or more, so it counts as
        // calm.
        const bool cpuOver = snapshot.cpuPercent > m_cpuSoftCapPercent;
        const bool memoryOver = snapshot.memoryMB > m_memoryHardCapMB;
        if (cpuOver) {
            // The first sample has no baseline and reads 0, so with the default timings the
            // earliest CPU request comes at the fifth sample, about 22 seconds after start(). The
            // counter then restarts, and lasting load repeats the request every fourth sample.
            if (++m_consecutiveOverCPU >= consecutiveOverCPUTrigger) {
                qCCritical(lcAssistant, "ResourceGovernor: CPU sustained %.1f%% > %f%% — requesting pause",
                           snapshot.cpuPercent, m_cpuSoftCapPercent);
                m_consecutiveOverCPU = 0;
                askPause = true;
            }
        } else {
            m_consecutiveOverCPU = 0;
        }
        if (memoryOver) {
            qCCritical(lcAssistant, "ResourceGovernor: memory %.0fMB > cap %fMB — requesting pause", snapshot.memoryMB,
                       m_memoryHardCapMB);
            // Memory needs no run of samples: the request is repeated on each one above the cap.
            askPause = true;
        }
        if (askPause) {
            m_pauseAsked = true;
            m_consecutiveCalm = 0;
        } else if (m_pauseAsked) {
            // The pause is lifted only when the load has really fallen:
            // several calm samples, not one quiet moment.
            m_consecutiveCalm = cpuOver || memoryOver ? 0 : m_consecutiveCalm + 1;
            if (m_consecutiveCalm >= consecutiveCalmToLift) {
                qCInfo(lcAssistant, "ResourceGovernor: load back under the caps — lifting the pause");
                m_pauseAsked = false;
                m_consecutiveCalm = 0;
                askResume = true;
            }
        }
    }
    if (askPause)
        post(&pauseHandler);
    if (askResume)
        post(&resumeHandler);
}

ResourceGovernor::Snapshot ResourceGovernor::lastSnapshot() const
{
    std::lock_guard guard(m_lock);
    return m_lastSnapshot;
}

void ResourceGovernor::post(const std::function<void()>* handler)
{
    // The handler is passed by address and tested when the queued call runs, so one that is empty
    // by then is skipped. With this object as the context, Qt drops calls still queued when it is
    // destroyed.
    QMetaObject::invokeMethod(
        this,
        [handler] {
            if (*handler)
                (*handler)();
        },
        Qt::QueuedConnection);
}
