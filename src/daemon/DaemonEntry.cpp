#include "daemon/DaemonEntry.h"

#include "core/AppSupportDirectory.h"
#include "core/Crypto.h"
#include "core/Logging.h"
#include "daemon/DaemonServer.h"
#include "daemon/DaemonTaskHost.h"
#include "daemon/ResourceGovernor.h"
#include "platform/SleepWakeMonitor.h"
#include "settings/KeychainHelper.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QFile>

#include <cerrno>
#include <memory>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// The pid file's path as plain bytes, for the signal handler.
char g_pidPath[4096] = {};

void removeDaemonPIDFile()
{
    if (g_pidPath[0] != '\0')
        ::unlink(g_pidPath);
}

extern "C" void onTerminationSignal(int signalNumber)
{
    // Signal context: only the unlink and the exit, both safe here.
    if (g_pidPath[0] != '\0')
        ::unlink(g_pidPath);
    ::_exit(signalNumber);
}

[[noreturn]] void daemonFatal(const QString& message, bool removePidFile = true)
{
    qCCritical(lcAssistant, "TovimbleDaemon FATAL: %s", qUtf8Printable(message));
    const QByteArray line = (u"TovimbleDaemon FATAL: "_s + message + u'\n').toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
    if (removePidFile)
        removeDaemonPIDFile();
    std::exit(1);
}

// One daemon per data folder: the pid file is held under an exclusive
// lock for the life of the process (released by the system when it ends,
// however it ends). A second start finds it locked and leaves it alone.
void writeDaemonPIDFile(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder + u"/daemon.pid"_s);
    if (size_t(path.size()) >= sizeof g_pidPath)
        daemonFatal(u"The data folder's path is too long"_s, false);
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        daemonFatal(u"Cannot open daemon.pid: "_s + QString::fromLocal8Bit(std::strerror(errno)), false);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char text[32] = {};
        const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
        const QString other = got > 0 ? QString::fromLatin1(text, got).trimmed() : u"unknown"_s;
        daemonFatal(u"Another Tovimble daemon is already running on this data folder (pid "_s + other + u")."_s, false);
    }
    std::memcpy(g_pidPath, path.constData(), size_t(path.size()));
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) != pid.size())
        qCWarning(lcAssistant, "TovimbleDaemon: could not write daemon.pid: %s", std::strerror(errno));
    // The descriptor stays open, and with it the lock.
}

void installTerminationHandlers()
{
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// The token file must be the user's own, a regular file, and unreadable
// by anyone else: a token others can read lets them run tasks as the user.
std::optional<QString> privateFileProblem(const QByteArray& path, const struct stat& info)
{
    Q_UNUSED(path);
    if (!S_ISREG(info.st_mode))
        return u"it is not a regular file"_s;
    if (info.st_uid != ::geteuid())
        return u"it belongs to another user"_s;
    if ((info.st_mode & 077) != 0)
        return u"others can read or change it (mode %1)"_s.arg(info.st_mode & 0777, 4, 8, QLatin1Char('0'));
    return std::nullopt;
}

} // namespace

QString loadOrCreateDaemonToken(const QString& folder)
{
    const QString path = folder + u"/daemon.token"_s;
    const QByteArray pathBytes = QFile::encodeName(path);
    struct stat info {};
    if (::lstat(pathBytes.constData(), &info) == 0) {
        if (const std::optional<QString> problem = privateFileProblem(pathBytes, info))
            throw DaemonError(DaemonErrorCode::internalError,
                              u"Refusing to use "_s + path + u": "_s + *problem
                                  + u". Remove it (a new one is made) or make it private with chmod 600."_s);
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            const QString text = QString::fromUtf8(bytes).trimmed();
            if (!text.isEmpty() && text.toUtf8() == bytes.trimmed())
                return text;
        }
    }
    const std::optional<QByteArray> random = secureRandomBytes(32);
    if (!random)
        throw DaemonError(DaemonErrorCode::internalError, u"Failed to generate auth token"_s);
    const QByteArray token = random->toBase64();
    // Made private from its first byte: created 0600 beside the target,
    // then renamed over it.
    const QByteArray temporary = pathBytes + ".tmp-" + QByteArray::number(qint64(::getpid()));
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw DaemonError(DaemonErrorCode::internalError,
                          u"Cannot write "_s + path + u": "_s + QString::fromLocal8Bit(std::strerror(errno)));
    const bool written = ::write(fd, token.constData(), size_t(token.size())) == token.size() && ::fsync(fd) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), pathBytes.constData()) != 0) {
        const int error = written ? errno : writeError;
        ::unlink(temporary.constData());
        throw DaemonError(DaemonErrorCode::internalError,
                          u"Cannot write "_s + path + u": "_s + QString::fromLocal8Bit(std::strerror(error)));
    }
    return QString::fromLatin1(token);
}

int runDaemon(int argc, char** argv)
{
    ::setenv("TOVIMBLE_DAEMON_MODE", "1", 1);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(u"Tovimble"_s);
    installTerminationHandlers();
    const QString folder = appSupportDirectory(u"v2"_s);
    writeDaemonPIDFile(folder);
    qCInfo(lcAssistant, "TovimbleDaemon starting (pid=%d)", int(::getpid()));

    QString token;
    try {
        token = loadOrCreateDaemonToken(folder);
    } catch (const DaemonError& error) {
        daemonFatal(u"Failed to create auth token: "_s + error.text());
    }

    // Nothing the daemon's tasks write leaves before the keyring's secrets
    // are known to the redaction.
    KeychainHelper::shared().loadStoredSecrets();
    ResourceGovernor governor(50, 4096);
    governor.applyHardLimits();
    governor.start();
    auto host = std::make_unique<DaemonTaskHost>(nullptr, &governor, folder);
    // A governor pause is lifted when the load falls again; it never waits
    // for a system wake that may not come.
    governor.pauseHandler = [&host] { host->pause(DaemonTaskHost::PauseReason::governor); };
    governor.resumeHandler = [&host] { host->lift(DaemonTaskHost::PauseReason::governor); };

    DaemonServer server(host.get(), token, folder + u"/daemon.sock"_s);
    try {
        server.start();
    } catch (const UnixSocketError& error) {
        daemonFatal(u"TovimbleDaemon setup failed: "_s + error.description());
    }
    server.onShutdown = [] { QCoreApplication::exit(0); };

    SleepWakeMonitor sleepWake(QDBusConnection::systemBus());
    sleepWake.onWillSleep = [&host] { host->handleWillSleep(); };
    sleepWake.onDidWake = [&host] { host->handleDidWake(); };
    sleepWake.start();

    qCInfo(lcAssistant, "TovimbleDaemon ready — entering runloop");
    const int status = app.exec();
    governor.stop();
    server.stop();
    // The stopped runs unwind, and the conversation saves still queued are
    // written, before the end.
    host->waitForRunsToEnd(5000);
    host.reset();
    removeDaemonPIDFile();
    // Threads of the runs may still be winding down; the process ends here
    // rather than in static destruction under their feet.
    std::fflush(nullptr);
    ::_exit(status);
}
