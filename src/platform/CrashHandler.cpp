#include "platform/CrashHandler.h"

#include "core/AppSupportDirectory.h"
#include "core/SecretRedaction.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr const char kHeaderLine[] = "===== Tovimble Crash Report =====";
constexpr const char kFooterLine[] = "=================================";
constexpr int kMaxFrames = 128;

// Everything the signal path needs, prepared by install().
struct Prepared {
    char folder[4096] = {};      // absolute crash-log folder, not yet created
    char processName[256] = {};
    char osVersion[512] = {};
    long utcOffsetSeconds = 0;   // local time zone at install time
};
Prepared g_prepared;

alignas(16) char g_alternateStack[256 * 1024];
std::atomic<pid_t> g_writerThread{0};

// A fixed-size text buffer that never allocates.
class FixedText {
public:
    void append(const char* text)
    {
        while (*text && m_length + 1 < sizeof(m_buffer))
            m_buffer[m_length++] = *text++;
        m_buffer[m_length] = '\0';
    }
    void append(const char* text, size_t length)
    {
        for (size_t i = 0; i < length && text[i] && m_length + 1 < sizeof(m_buffer); ++i)
            m_buffer[m_length++] = text[i];
        m_buffer[m_length] = '\0';
    }
    void appendNumber(long value, int minDigits = 1)
    {
        char digits[24];
        int count = 0;
        const bool negative = value < 0;
        unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
        do {
            digits[count++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude && count < 23);
        while (count < minDigits && count < 23)
            digits[count++] = '0';
        if (negative)
            append("-");
        while (count > 0) {
            const char c[2] = {digits[--count], '\0'};
            append(c);
        }
    }
    void clear()
    {
        m_length = 0;
        m_buffer[0] = '\0';
    }
    const char* data() const { return m_buffer; }
    size_t length() const { return m_length; }

private:
    char m_buffer[8192] = {};
    size_t m_length = 0;
};

void copyInto(char* target, size_t capacity, const QByteArray& source)
{
    const size_t length = std::min(capacity - 1, size_t(source.size()));
    std::memcpy(target, source.constData(), length);
    target[length] = '\0';
}

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        length -= size_t(written);
    }
}

// Creates the folder and its parents with mkdir(2) only.
void makeFolders(const char* path)
{
    char partial[sizeof(Prepared::folder)];
    const size_t length = strnlen(path, sizeof(partial) - 1);
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] == '/' || i == length) {
            std::memcpy(partial, path, i);
            partial[i] = '\0';
            ::mkdir(partial, 0700);
        }
    }
}

// Civil date from days since 1970-01-01 (Howard Hinnant's algorithm);
// gmtime and localtime are not async-signal-safe.
void civilFromDays(long days, long& year, int& month, int& day)
{
    days += 719468;
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long dayOfEra = days - era * 146097;
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long monthIndex = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// "yyyy-MM-dd_HH-mm-ss" in local time.
void appendTimestamp(FixedText& text)
{
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long local = long(now.tv_sec) + g_prepared.utcOffsetSeconds;
    long days = local / 86400;
    long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    long year = 0;
    int month = 0;
    int day = 0;
    civilFromDays(days, year, month, day);
    text.appendNumber(year, 4);
    text.append("-");
    text.appendNumber(month, 2);
    text.append("-");
    text.appendNumber(day, 2);
    text.append("_");
    text.appendNumber(seconds / 3600, 2);
    text.append("-");
    text.appendNumber(seconds % 3600 / 60, 2);
    text.append("-");
    text.appendNumber(seconds % 60, 2);
}

void appendSignalName(FixedText& text, int signalNumber)
{
    switch (signalNumber) {
    case SIGILL: text.append("SIGILL"); return;
    case SIGTRAP: text.append("SIGTRAP"); return;
    case SIGABRT: text.append("SIGABRT"); return;
    case SIGFPE: text.append("SIGFPE"); return;
    case SIGBUS: text.append("SIGBUS"); return;
    case SIGSEGV: text.append("SIGSEGV"); return;
    default:
        text.append("SIGNAL(");
        text.appendNumber(signalNumber);
        text.append(")");
    }
}

// The report's buffers, static: a fatal signal's handler may run on a
// thread's small alternate stack (a sanitizer's, a runtime's), and only the
// thread claimWriter() lets through uses them.
struct WriterSpace {
    FixedText body;
    FixedText stamp;
    FixedText header;
    FixedText temporary;
    FixedText target;
    void* frames[kMaxFrames];
};
WriterSpace g_writer;

// Only one thread writes a report. Returns false when another thread is
// already writing; that one ends the process when done.
bool claimWriter()
{
    const pid_t self = pid_t(::syscall(SYS_gettid));
    pid_t expected = 0;
    if (g_writerThread.compare_exchange_strong(expected, self))
        return true;
    if (expected == self)
        return false;  // a crash inside the handler itself: give up at once
    // Give the other thread time to finish its report; it then raises its
    // signal and ends the process. Never wait forever.
    for (int i = 0; i < 200; ++i) {
        struct timespec pause {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// Writes header, `body`, the current call stack and the footer to a hidden
// temporary file, then links it under the first free name, so a reader
// never sees half a report and two crashes in one second keep both.
void writeCrashLog(const FixedText& body)
{
    FixedText& stamp = g_writer.stamp;
    stamp.clear();
    appendTimestamp(stamp);

    FixedText& header = g_writer.header;
    header.clear();
    header.append(kHeaderLine);
    header.append("\nTimestamp: ");
    header.append(stamp.data());
    header.append("\nProcess:   ");
    header.append(g_prepared.processName);
    header.append(" [");
    header.appendNumber(long(::getpid()));
    header.append("]\nOS:        ");
    header.append(g_prepared.osVersion);
    header.append("\n\n");

    makeFolders(g_prepared.folder);

    FixedText& temporary = g_writer.temporary;
    temporary.clear();
    temporary.append(g_prepared.folder);
    temporary.append("/.crash_");
    temporary.appendNumber(long(::getpid()));
    temporary.append(".tmp");
    const int fd = ::open(temporary.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeAll(fd, header.data(), header.length());
    writeAll(fd, body.data(), body.length());
    const int frameCount = backtrace(g_writer.frames, kMaxFrames);
    backtrace_symbols_fd(g_writer.frames, frameCount, fd);  // one frame per line
    writeAll(fd, kFooterLine, sizeof(kFooterLine) - 1);
    ::fsync(fd);
    ::close(fd);

    for (int attempt = 0; attempt < 100; ++attempt) {
        FixedText& target = g_writer.target;
        target.clear();
        target.append(g_prepared.folder);
        target.append("/crash_");
        target.append(stamp.data());
        if (attempt > 0) {
            target.append("_");
            target.appendNumber(attempt, 2);
        }
        target.append(".log");
        if (::link(temporary.data(), target.data()) == 0)
            break;
        if (errno == EEXIST)
            continue;
        // File systems without hard links: take the first free name.
        if (::access(target.data(), F_OK) != 0) {
            ::rename(temporary.data(), target.data());
            break;
        }
    }
    ::unlink(temporary.data());
}

void describeThread(FixedText& text)
{
    const long tid = ::syscall(SYS_gettid);
    char name[17] = {};
    ::prctl(PR_GET_NAME, name, 0, 0, 0);
    text.append("tid ");
    text.appendNumber(tid);
    text.append(" \"");
    text.append(name);
    text.append("\"");
    if (tid == long(::getpid()))
        text.append(" (main thread)");
}

// Runs on every thread that took a fatal signal.
extern "C" void onFatalSignal(int signalNumber)
{
    CrashHandler::handleSignal(signalNumber);
}

extern "C" void onTerminate()
{
    CrashHandler::handleUncaughtException();
}

} // namespace

void CrashHandler::install()
{
    const QByteArray folder = QFile::encodeName(appSupportRoot() + QStringLiteral("/crash_logs"));
    copyInto(g_prepared.folder, sizeof(g_prepared.folder), folder);
    copyInto(g_prepared.processName, sizeof(g_prepared.processName), QByteArray(program_invocation_short_name));
    const QString os = QSysInfo::prettyProductName() + QStringLiteral(" (kernel ") + QSysInfo::kernelVersion()
                       + QStringLiteral(")");
    copyInto(g_prepared.osVersion, sizeof(g_prepared.osVersion), os.toUtf8());
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    g_prepared.utcOffsetSeconds = local.tm_gmtoff;

    // backtrace() loads its unwinder on first use, which allocates: do it now.
    void* warmUp[2];
    backtrace(warmUp, 2);

    std::set_terminate(onTerminate);

    stack_t alternate {};
    alternate.ss_sp = g_alternateStack;
    alternate.ss_size = sizeof(g_alternateStack);
    sigaltstack(&alternate, nullptr);

    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kFatalSignals)
        sigaction(signalNumber, &action, nullptr);
}

void CrashHandler::handleUncaughtException()
{
    FixedText body;
    body.append("Uncaught C++ Exception\nName:   ");
    std::exception_ptr current = std::current_exception();
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        body.append(status == 0 && demangled ? demangled : type->name());
        std::free(demangled);
    } else {
        body.append("std::terminate without an exception");
    }
    body.append("\nReason: ");
    bool hasReason = false;
    if (current) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& exception) {
            // The reason may quote what failed (an address, a command):
            // redacted as every text the app gives out, or all of it when
            // even that fails or the keyring's secrets are not known yet.
            try {
                if (SecretRedaction::knownSecretsAreLoaded())
                    body.append(SecretRedaction::redacted(QString::fromUtf8(exception.what())).toUtf8().constData());
                else
                    body.append(SecretRedaction::kRedacted);
            } catch (...) {
                body.append(SecretRedaction::kRedacted);
            }
            hasReason = true;
        } catch (...) {
        }
    }
    if (!hasReason)
        body.append("nil");
    body.append("\nStack:\n");
    if (claimWriter())
        writeCrashLog(body);

    // The report is written: end by SIGABRT as the runtime would, without a
    // second report from the signal handler.
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

void CrashHandler::handleSignal(int signalNumber)
{
    if (claimWriter()) {
        FixedText& body = g_writer.body;
        body.clear();
        body.append("Fatal Signal: ");
        appendSignalName(body, signalNumber);
        body.append(" (");
        body.appendNumber(signalNumber);
        body.append(")\nThread: ");
        describeThread(body);
        body.append("\nStack:\n");
        writeCrashLog(body);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

QString CrashHandler::signalName(int signalNumber)
{
    FixedText text;
    appendSignalName(text, signalNumber);
    return QString::fromLatin1(text.data());
}

QString CrashHandler::crashLogFolder()
{
    return appSupportDirectory(QStringLiteral("crash_logs"));
}

std::optional<QString> CrashHandler::recentCrashLogs()
{
    QDir folder(crashLogFolder());
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QFileInfo& entry : entries) {
        if (entry.suffix() != QLatin1String("log"))
            continue;
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(file.readAll());
    }
    return std::nullopt;
}

void CrashHandler::clearCrashLogs()
{
    QDir folder(crashLogFolder());
    const QFileInfoList entries = folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}
