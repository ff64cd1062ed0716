#include "platform/QuitDeadline.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct QuitDeadlineHold {
    std::uint64_t ticket = 0;
    int pidfd = -1;
    bool mount = false;
    QByteArray folder;
};

std::mutex& quitDeadlineLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<QuitDeadlineHold>& quitDeadlineHolds()
{
    static std::vector<QuitDeadlineHold> holds;
    return holds;
}

std::atomic<std::uint64_t> quitDeadlineTicket{1};
std::atomic_bool quitDeadlineBegun{false};
std::atomic_bool quitDeadlineInstalled{false};
std::atomic_bool quitDeadlineStarted{false};
// [0] read by the watching thread, [1] written by begin() and endNow().
int quitDeadlinePipe[2] = {-1, -1};

// Through syscall: glibc 2.36 declares its wrappers without C linkage.
int openProcess(qint64 pid)
{
    return pid > 0 ? int(::syscall(SYS_pidfd_open, pid_t(pid), 0)) : -1;
}

void signalProcess(int pidfd, int signal)
{
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

// Whether the process ended within `ms`.
bool endsWithin(int pidfd, int ms)
{
    pollfd ended{pidfd, POLLIN, 0};
    int result = 0;
    do {
        result = ::poll(&ended, 1, ms);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

void say(const char* text)
{
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// Detaches the mount at `folder`: directly as root, else through
// fusermount, which may take the unprivileged user's FUSE mounts away.
void detachMount(const QByteArray& folder)
{
    if (::geteuid() == 0 && ::umount2(folder.constData(), MNT_DETACH) == 0)
        return;
    for (const char* tool : {"fusermount3", "fusermount"}) {
        char* arguments[] = {const_cast<char*>(tool), const_cast<char*>("-u"), const_cast<char*>("-z"),
                             const_cast<char*>(folder.constData()), nullptr};
        pid_t child = 0;
        if (::posix_spawnp(&child, tool, nullptr, nullptr, arguments, environ) != 0)
            continue;
        const int pidfd = openProcess(child);
        const bool ended = pidfd >= 0 && endsWithin(pidfd, 2000);
        if (!ended)
            ::kill(child, SIGKILL);
        if (pidfd >= 0)
            ::close(pidfd);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
    }
}

[[noreturn]] void endEverything()
{
    say("Tovimble: the quit did not end in time; ending what the app started and then the app\n");
    // Held until the end: a release meanwhile would close a handle used
    // here, and its number could name another process's by the next use.
    // Nobody needs the lock back; the process ends below.
    quitDeadlineLock().lock();
    const std::vector<QuitDeadlineHold>& holds = quitDeadlineHolds();
    // Children first: once QEMU is gone, nothing holds files in the mounts.
    for (const QuitDeadlineHold& hold : holds) {
        if (!hold.mount) {
            signalProcess(hold.pidfd, SIGKILL);
            endsWithin(hold.pidfd, 2000);
        }
    }
    // Detached, a fuse2fs closes its image whole and ends.
    for (const QuitDeadlineHold& hold : holds) {
        if (hold.mount) {
            detachMount(hold.folder);
            // A stopped one too.
            signalProcess(hold.pidfd, SIGTERM);
            signalProcess(hold.pidfd, SIGCONT);
        }
    }
    for (const QuitDeadlineHold& hold : holds) {
        if (hold.mount && !endsWithin(hold.pidfd, 5000))
            say("Tovimble: a fuse2fs of the app's did not end; it still writes its image\n");
    }
    ::_exit(1);
}

void watchQuit(std::chrono::milliseconds bound)
{
    char reason = 0;
    for (;;) {
        if (::read(quitDeadlinePipe[0], &reason, 1) != 1) {
            if (errno != EINTR)
                return;
            continue;
        }
        if (reason == 'n')
            endEverything();
        if (reason == 'b')
            break;
    }
    // A quit asked for while the app still starts (its window loading on a
    // busy machine) can begin only once the event loop turns: its bound
    // runs from then, the start's own wait given at most startBound.
    const auto startBy = std::chrono::steady_clock::now() + QuitDeadline::startBound;
    while (!quitDeadlineStarted.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(startBy - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd more{quitDeadlinePipe[0], POLLIN, 0};
        if (::poll(&more, 1, int(left.count())) > 0 && ::read(quitDeadlinePipe[0], &reason, 1) == 1 && reason == 'n')
            endEverything();
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            endEverything();
        pollfd more{quitDeadlinePipe[0], POLLIN, 0};
        const int result = ::poll(&more, 1, int(left.count()));
        if (result > 0 && ::read(quitDeadlinePipe[0], &reason, 1) == 1 && reason == 'n')
            endEverything();
    }
}

void wake(char reason)
{
    if (quitDeadlinePipe[1] < 0)
        return;
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = ::write(quitDeadlinePipe[1], &reason, 1);
    errno = saved;
}

std::uint64_t hold(qint64 pid, bool mount, const QString& folder)
{
    const int pidfd = openProcess(pid);
    if (pidfd < 0)
        return 0;
    const std::uint64_t ticket = quitDeadlineTicket.fetch_add(1);
    std::lock_guard guard(quitDeadlineLock());
    quitDeadlineHolds().push_back({ticket, pidfd, mount, QFile::encodeName(folder)});
    return ticket;
}

} // namespace

void QuitDeadline::install(std::chrono::milliseconds bound)
{
    if (quitDeadlineInstalled.exchange(true))
        return;
    if (::pipe2(quitDeadlinePipe, O_CLOEXEC) != 0) {
        quitDeadlinePipe[0] = quitDeadlinePipe[1] = -1;
        return;
    }
    std::thread(watchQuit, bound).detach();
}

void QuitDeadline::begin()
{
    if (!quitDeadlineBegun.exchange(true))
        wake('b');
}

void QuitDeadline::started()
{
    if (!quitDeadlineStarted.exchange(true))
        wake('s');
}

void QuitDeadline::endNow()
{
    quitDeadlineBegun.store(true);
    wake('n');
}

bool QuitDeadline::begun()
{
    return quitDeadlineBegun.load();
}

std::uint64_t QuitDeadline::holdChild(qint64 pid)
{
    return hold(pid, false, {});
}

std::uint64_t QuitDeadline::holdMount(const QString& folder, qint64 pid)
{
    return hold(pid, true, folder);
}

void QuitDeadline::release(std::uint64_t ticket)
{
    if (ticket == 0)
        return;
    std::lock_guard guard(quitDeadlineLock());
    std::vector<QuitDeadlineHold>& holds = quitDeadlineHolds();
    const auto found = std::find_if(holds.begin(), holds.end(), [ticket](const QuitDeadlineHold& h) { return h.ticket == ticket; });
    if (found == holds.end())
        return;
    ::close(found->pidfd);
    holds.erase(found);
}
