#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

// Keeps the daemon's own CPU and memory use within bounds: it lowers the
// process's priority and caps its data segment at start, then samples the
// process every few seconds on a thread of its own. Memory above the hard
// cap, or CPU above the soft cap for four samples in a row, asks for the
// tasks to be paused; once a pause was asked for, three samples in a row
// under both caps ask for it to be lifted. Both requests reach their
// handlers on the main thread.
class ResourceGovernor : public QObject {
    Q_OBJECT

public:
    struct Snapshot {
        double cpuPercent = -1;  // of one core; -1 when it could not be read
        double memoryMB = -1;    // resident; -1 when it could not be read
        bool operator==(const Snapshot&) const = default;
    };

    // One reading of the process: CPU time used so far (user and system,
    // of every thread, ended ones included) and resident memory.
    struct Reading {
        std::optional<quint64> cpuTimeNanoseconds;
        std::optional<quint64> residentBytes;
    };
    using Reader = std::function<Reading()>;
    using Clock = std::function<double()>;  // wall time in seconds

    static constexpr int consecutiveOverCPUTrigger = 4;
    static constexpr int consecutiveCalmToLift = 3;
    static constexpr int niceValue = 10;

    ResourceGovernor(double cpuSoftCapPercent, double memoryHardCapMB, QObject* parent = nullptr);
    ~ResourceGovernor() override;

    double cpuSoftCapPercent() const { return m_cpuSoftCapPercent; }
    double memoryHardCapMB() const { return m_memoryHardCapMB; }

    // Main thread: asked for when over the caps, and when calm again.
    std::function<void()> pauseHandler;
    std::function<void()> resumeHandler;

    // Lowers the priority and caps the data segment at twice the memory
    // cap; problems are logged, never thrown.
    void applyHardLimits();
    // Samples first after `firstDelay`, then every `interval`.
    void start(std::chrono::milliseconds firstDelay = std::chrono::seconds(2),
               std::chrono::milliseconds interval = std::chrono::seconds(5));
    void stop();

    // One sample: reads the process, keeps the snapshot and asks for a
    // pause or its end when the figures say so. Any thread; run by the
    // sampling thread.
    void sample();
    Snapshot lastSnapshot() const;

    // Tests read a scripted process.
    void setReader(Reader reader, Clock clock);
    static Reading readOwnProcess();
    // The data-segment limit for a memory cap: twice the cap, in bytes.
    static quint64 dataLimitBytes(double memoryHardCapMB);

private:
    double cpuPercentFrom(const Reading& reading, double now);
    void post(const std::function<void()>* handler);

    const double m_cpuSoftCapPercent;
    const double m_memoryHardCapMB;

    mutable std::mutex m_lock;  // everything below
    Reader m_reader;
    Clock m_clock;
    Snapshot m_lastSnapshot;
    int m_consecutiveOverCPU = 0;
    int m_consecutiveCalm = 0;
    bool m_pauseAsked = false;
    std::optional<std::pair<quint64, double>> m_lastCPUSample;

    std::mutex m_threadLock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
