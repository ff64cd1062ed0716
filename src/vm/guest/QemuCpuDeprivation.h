#pragma once

#include <QHash>

#include <chrono>

// How long this computer kept a QEMU process's virtual CPUs from running:
// while the process was stopped (SIGSTOP, a debugger), and while its
// virtual CPU threads, or the main thread that carries the ports' bytes,
// were ready to run but waited for a core behind other work. A guest says nothing over that time, hung or not, so it does not
// count against the guest. Read from /proc; where it cannot be read, no
// time counts as kept away.
class QemuCpuDeprivation {
public:
    // Starts over with the process `pid` (0: none).
    void watch(qint64 pid);
    // The part of the time since the last call (or since watch) that the
    // virtual CPUs were kept from running; at most that time.
    std::chrono::milliseconds sample();

private:
    qint64 m_pid = 0;
    std::chrono::steady_clock::time_point m_last;
    QHash<qint64, qint64> m_waitNs;  // a virtual CPU thread's id -> its wait so far
    // Whether those are QEMU's named virtual CPU threads, read again each
    // time, or the whole process's threads, looked for anew each time.
    bool m_named = false;
};
