#include "LocalServerFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Run before main, while the process has a single thread: as root, the run
// takes a network of its own with nothing but `lo`, which goes with its last
// process however it ends. The addresses the tests put there change nothing
// of the machine's, and two runs at once never meet.
bool enterOwnNetwork()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP;
        up = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    }
    if (control >= 0)
        ::close(control);
    if (!up) {
        std::fprintf(stderr, "test_localserver: could not bring lo up in the test's own network: %s\n",
                     std::strerror(errno));
        std::_Exit(1);
    }
    return true;
}

const bool ownNetwork = enterOwnNetwork();

} // namespace

bool lstest::inOwnNetwork()
{
    return ownNetwork;
}
