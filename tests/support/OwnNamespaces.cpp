#include "OwnNamespaces.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ownns {
namespace {

bool g_entered = false;
volatile sig_atomic_t g_passTo = 0;

void passOn(int signal)
{
    if (g_passTo > 0)
        ::kill(pid_t(g_passTo), signal);
}

// The signals that ask a process to end go on to `to`. (An init takes no
// signal from its own namespace it has no handler for.)
void passOnEndingSignals(pid_t to)
{
    g_passTo = to;
    struct sigaction action {};
    action.sa_handler = passOn;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
        ::sigaction(signal, &action, nullptr);
}

[[noreturn]] void fail(const char* run, const char* what)
{
    std::fprintf(stderr, "%s: %s: %s\n", run, what, std::strerror(errno));
    std::_Exit(1);
}

// How `child` ended (its wait status). With `reapOthers`, whatever else
// ends meanwhile is reaped too, as an init must: orphans (a fuse2fs that
// went to the background, say) end up with it.
int waitFor(pid_t child, bool reapOthers)
{
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(reapOthers ? -1 : child, &status, 0);
        if (ended == child)
            return status;
        if (ended < 0 && errno != EINTR) {
            std::perror("test run: waiting for the run");
            return 1 << 8;  // as exit(1)
        }
    }
}

// Ends this process as `status` says the run ended: the same exit status,
// or the same signal.
[[noreturn]] void endAs(int status)
{
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        ::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
        ::kill(::getpid(), signal);
    }
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

bool bringLoopbackUp()
{
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(control);
    return up;
}

} // namespace

bool enter(const char* run)
{
    if (::geteuid() != 0)
        return false;
    // The processes the caller starts from now on are in a namespace of
    // their own; the caller itself stays where it is.
    if (::unshare(CLONE_NEWPID) != 0) {
        std::fprintf(stderr, "%s: runs in the machine's namespaces: %s\n", run, std::strerror(errno));
        return false;
    }
    // `alive` tells the init that the caller has gone (its end closes);
    // `report` brings back how the tests ended, which an init cannot show
    // by its own end (no signal of its own ends it).
    int alive[2];
    int report[2];
    if (::pipe2(alive, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
        fail(run, "no pipe for the run's init");
    const pid_t init = ::fork();
    if (init < 0)
        fail(run, "cannot start the run's init");
    if (init > 0) {
        ::close(alive[0]);
        ::close(report[1]);
        passOnEndingSignals(init);
        const int initEnded = waitFor(init, false);
        int testsEnded = 0;
        ssize_t got = -1;
        do
            got = ::read(report[0], &testsEnded, sizeof testsEnded);
        while (got < 0 && errno == EINTR);
        endAs(got == ssize_t(sizeof testsEnded) ? testsEnded : initEnded);
    }

    // The init (process 1 of the new namespace): it ends with the caller,
    // and the kernel ends every other process of the namespace with it.
    ::close(alive[1]);
    ::close(report[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pollfd caller{alive[0], POLLIN, 0};
    if (::poll(&caller, 1, 0) != 0)
        std::_Exit(1);  // gone before the line above
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        fail(run, "cannot take a network and mounts of the run's own");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail(run, "cannot keep the run's mounts from the machine's");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail(run, "cannot mount the run's own /proc");
    if (!bringLoopbackUp())
        fail(run, "cannot bring lo up in the run's own network");
    const pid_t tests = ::fork();
    if (tests < 0)
        fail(run, "cannot start the run");
    if (tests == 0) {
        ::close(alive[0]);
        ::close(report[1]);
        g_entered = true;
        return true;
    }
    passOnEndingSignals(tests);
    const int testsEnded = waitFor(tests, true);
    [[maybe_unused]] const ssize_t written = ::write(report[1], &testsEnded, sizeof testsEnded);
    std::_Exit(0);
}

bool entered()
{
    return g_entered;
}

} // namespace ownns
