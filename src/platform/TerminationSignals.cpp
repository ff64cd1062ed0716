/*
 * Carries termination signals from a signal handler into the Qt event loop over a socket pair. The
 * handler starts the quit deadline or ends the app, and writes the signal number as one byte; a
 * notifier on the other end reads it and emits received(). The sockets are file globals, since a
 * handler is given no object, so one instance at a time can own them.
 */
#include "platform/TerminationSignals.h"

#include "core/Logging.h"
#include "platform/QuitDeadline.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};
// [0] written by the handler, [1] read by the loop.
int g_pipe[2] = {-1, -1};

void onSignal(int signalNumber)
{
    // The calls below may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    // The quit's deadline runs from the first signal, whatever the event
    // loop is busy with; a second one ends the app at once.
    if (QuitDeadline::begun())
        QuitDeadline::endNow();
    else
        QuitDeadline::begin();
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[0], &number, 1);
    errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent)
{
    // If the pair is already open, another instance owns the handlers; m_notifier then stays null
    // and this destructor leaves them alone.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) {
        qCWarning(lcAssistant, "TerminationSignals: not watching for termination signals");
        return;
    }
    m_notifier = new QSocketNotifier(g_pipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(g_pipe[1], &number, 1) == 1) {
            qCInfo(lcAssistant, "TerminationSignals: signal %d, quitting", int(number));
            emit received(int(number));
        }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : kSignals)
        ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    if (!m_notifier)
        return;
    // Default handling comes back before the sockets close, so that no later signal runs a handler
    // writing to a closed descriptor.
    for (const int signalNumber : kSignals)
        ::signal(signalNumber, SIG_DFL);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}
