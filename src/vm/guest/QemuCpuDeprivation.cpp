#include "vm/guest/QemuCpuDeprivation.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    return file.read(4096);
}

// The threads that run the guest's code: QEMU names them "CPU <n>/TCG" or
// "CPU <n>/KVM" ("ALL CPUs/TCG" when one thread runs them all), and its
// main thread, whose loop carries the ports' bytes to and from the guest.
// Without names (an emulator that names no thread, or has not started them
// yet) every thread stands for them, and `named` is false.
QList<qint64> virtualCpuThreads(qint64 pid, bool* named)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    QList<qint64> found;
    QList<qint64> all;
    for (const QString& entry : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 tid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        all << tid;
        if (readSmallFile(tasks + QLatin1Char('/') + entry + QStringLiteral("/comm")).contains("CPU"))
            found << tid;
    }
    *named = !found.isEmpty();
    if (found.isEmpty())
        return all;
    if (!found.contains(pid) && all.contains(pid))
        found << pid;
    return found;
}

// From /proc/<pid>/stat: whether the process is stopped.
bool statSaysStopped(const QByteArray& stat)
{
    // "<pid> (<name>) <state> ...": the name may hold spaces and brackets.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return false;
    const char state = stat.at(close + 2);
    return state == 'T' || state == 't';
}

// From /proc/<pid>/task/<tid>/schedstat: the nanoseconds the thread has
// waited, ready to run, for a core; -1 when unreadable.
qint64 schedstatWaitNs(const QByteArray& schedstat)
{
    // "<ns on a core> <ns waiting for one> <time slices>"
    const QList<QByteArray> fields = schedstat.trimmed().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const qint64 wait = fields.at(1).toLongLong(&ok);
    return ok && wait >= 0 ? wait : -1;
}

}  // namespace

void QemuCpuDeprivation::watch(qint64 pid)
{
    m_pid = pid;
    m_last = std::chrono::steady_clock::now();
    m_waitNs.clear();
    m_named = false;
    if (pid > 0)
        sample();
}

std::chrono::milliseconds QemuCpuDeprivation::sample()
{
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last);
    m_last = now;
    if (m_pid <= 0)
        return std::chrono::milliseconds(0);
    const QString process = QStringLiteral("/proc/%1").arg(m_pid);
    const bool stopped = statSaysStopped(readSmallFile(process + QStringLiteral("/stat")));
    // The most any one virtual CPU waited: the guest's work on it, the
    // command runner's included, waited as long. Named threads found last
    // time are read again; they are looked for anew when one is gone.
    QList<qint64> threads = m_waitNs.keys();
    qint64 waitedNs = 0;
    QHash<qint64, qint64> waits;
    for (bool lookedFor = !m_named || threads.isEmpty();; lookedFor = true) {
        if (lookedFor)
            threads = virtualCpuThreads(m_pid, &m_named);
        bool gone = false;
        for (qint64 tid : std::as_const(threads)) {
            const qint64 wait = schedstatWaitNs(readSmallFile(QStringLiteral("%1/task/%2/schedstat").arg(process).arg(tid)));
            if (wait < 0) {
                gone = true;
                continue;
            }
            const qint64 before = m_waitNs.value(tid, -1);
            if (before >= 0 && wait >= before)
                waitedNs = std::max(waitedNs, wait - before);
            waits.insert(tid, wait);
        }
        if (!gone || lookedFor)
            break;
        waits.clear();
        waitedNs = 0;
    }
    m_waitNs = std::move(waits);
    if (stopped)
        return elapsed;
    return std::min(elapsed, std::chrono::milliseconds(waitedNs / 1'000'000));
}
