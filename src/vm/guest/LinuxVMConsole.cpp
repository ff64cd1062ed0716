// The console command channel of LinuxVM.
//
// The guest's runner (tovimble-runner, installed by scripts/build-vm-images)
// runs every command as its own process in its own process group, in a
// fresh non-interactive bash with a fixed environment. Records on the port
// are a header line, some followed by a counted payload:
//   host -> guest   run <id> <length>\n<script>[\0<argument>]...
//                   kill <id>\n   ping <token>\n
//   guest -> host   ready[ <token>]\n   pong <token>\n   limit <what>\n
//                   out <id> <length>\n<bytes>   state <id> <length>\n<bytes>
//                   exit <id> <status>\n
// Output is counted, never scanned for markers, so no command can forge an
// end or another command's result; the status is the shell process's own.
// Records of an id no longer waited for (a command that timed out) are
// dropped. The host pings every second; a runner silent past the liveness
// limit is restarted through the control port, and a guest whose runner
// does not come back is booted again. The silence counts only while QEMU
// could run, and not while the guest's console loop, asked on the control
// port ("probe <token>", answered "probe <token> <thread states>"), says
// the runner waits for a core or the disk.

#include "vm/guest/LinuxVM.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SignalWait.h"

#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QPromise>
#include <QUuid>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <chrono>

#include <limits>
#include <vector>

namespace {

// A header line is short; more bytes without a line break are no record.
constexpr qsizetype kMaxHeader = 256;
// Bytes kept after the output limit, for the end of the output.
constexpr qsizetype kKeptTail = 64;
// The runner sends at most 64 KiB in one record.
constexpr qsizetype kMaxPayload = 1 << 20;
// The guest runner's cap on the agent's processes (AGENT_PROCESSES there).
constexpr int kAgentProcessCap = 1024;
// A runner this long without a record has missed a ping: the guest is
// asked what it is doing.
constexpr std::chrono::milliseconds kProbeAfter(1500);
// What a command that never started answers, after the time-out's text.
constexpr char kUnstartedNote[] = "[The command did not start: it waited its whole time in the queue]";

// A non-negative decimal number, or -1.
qint64 parseCount(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 18)
        return -1;
    qint64 value = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9')
            return -1;
        value = value * 10 + (digit - '0');
    }
    return value;
}

// Splits at the platform's newline characters, dropping empty pieces.
QStringList consoleLines(const QString& text)
{
    QStringList lines;
    QString current;
    for (QChar character : text) {
        const char16_t code = character.unicode();
        if (code == u'\n' || code == u'\v' || code == u'\f' || code == u'\r' || code == 0x85 || code == 0x2028
            || code == 0x2029) {
            if (!current.isEmpty())
                lines.append(current);
            current.clear();
        } else {
            current.append(character);
        }
    }
    if (!current.isEmpty())
        lines.append(current);
    return lines;
}

}  // namespace

QCoro::Task<GuestCommandResult> LinuxVM::runCommand(QString command, int timeoutSeconds)
{
    auto task = runCommand(std::move(command), QStringList(), timeoutSeconds);
    co_return co_await task;
}

QCoro::Task<GuestCommandResult> LinuxVM::runCommand(QString script, QStringList arguments, int timeoutSeconds,
                                                    bool shown)
{
    // While the runner is restarted, commands wait for the new one.
    if (m_status != LinuxVMStatus::running && m_status != LinuxVMStatus::recovering)
        co_return GuestCommandResult{QStringLiteral("Error: VM is not running (status: %1)").arg(toString(m_status)), -1};
    for (const QString& argument : std::as_const(arguments)) {
        if (argument.contains(QChar(0)))
            co_return GuestCommandResult{QStringLiteral("Refused: an argument holds a NUL character"), -1};
    }
    QFuture<GuestCommandResult> future =
        enqueueCommand(std::move(script), std::move(arguments), timeoutSeconds, shown)->future();
    co_return co_await future;
}

std::shared_ptr<QPromise<GuestCommandResult>> LinuxVM::enqueueCommand(QString command, QStringList arguments,
                                                                      int timeoutSeconds, bool shown, bool limitFromStart)
{
    auto promise = std::make_shared<QPromise<GuestCommandResult>>();
    promise->start();
    PendingCommand pending{m_nextCommandId++, std::move(command), std::move(arguments), qMax(0, timeoutSeconds), promise, shown};
    pending.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(pending.timeoutSeconds);
    pending.limitFromStart = limitFromStart;
    m_pendingCommands.push_back(std::move(pending));
    processNextCommand();
    armQueueTimer();
    return promise;
}

namespace {

void finishUnstarted(const std::shared_ptr<QPromise<GuestCommandResult>>& promise, int timeoutSeconds)
{
    promise->addResult(GuestCommandResult{
        QStringLiteral("Command timed out after %1s\n").arg(timeoutSeconds) + QLatin1String(kUnstartedNote), -1});
    promise->finish();
}

}  // namespace

void LinuxVM::expireQueuedCommands()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<PendingCommand> expired;
    for (auto command = m_pendingCommands.begin(); command != m_pendingCommands.end();) {
        if (!command->limitFromStart && command->deadline <= now) {
            expired.push_back(std::move(*command));
            command = m_pendingCommands.erase(command);
        } else {
            ++command;
        }
    }
    for (const PendingCommand& command : expired) {
        qCInfo(lcVm) << "LinuxVM: a command's" << command.timeoutSeconds << "s ran out while it waited; it was not started";
        finishUnstarted(command.promise, command.timeoutSeconds);
    }
    armQueueTimer();
}

void LinuxVM::armQueueTimer()
{
    std::optional<std::chrono::steady_clock::time_point> first;
    for (const PendingCommand& command : m_pendingCommands) {
        if (!command.limitFromStart && (!first || command.deadline < *first))
            first = command.deadline;
    }
    if (!first) {
        m_queueTimer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*first - std::chrono::steady_clock::now()).count();
    m_queueTimer.start(int(std::clamp<qint64>(wait, 0, std::numeric_limits<int>::max())));
}

void LinuxVM::processNextCommand()
{
    if (m_executing || m_pendingCommands.empty() || !m_shellReady)
        return;
    if (!m_console || m_console->state() != QLocalSocket::ConnectedState) {
        failAllCommands();
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    PendingCommand next = std::move(m_pendingCommands.front());
    m_pendingCommands.pop_front();
    // Its turn came after its time ran out (the queue's timer was late by a
    // moment): it is not started. A zero limit starts and ends at once.
    if (!next.limitFromStart && next.timeoutSeconds > 0 && next.deadline <= now) {
        finishUnstarted(next.promise, next.timeoutSeconds);
        processNextCommand();
        armQueueTimer();
        return;
    }
    const qint64 timeoutMs = next.limitFromStart
        ? qint64(next.timeoutSeconds) * 1000
        : std::chrono::ceil<std::chrono::milliseconds>(next.deadline - now).count();
    ExecutingCommand executing{std::move(next)};
    QByteArray text = executing.command.command.toUtf8();
    for (const QString& argument : std::as_const(executing.command.arguments))
        text += '\0' + argument.toUtf8();
    const quint64 id = executing.command.id;
    m_executing = std::move(executing);
    m_console->write(QByteArrayLiteral("run ") + QByteArray::number(id) + ' ' + QByteArray::number(text.size()) + '\n' + text);
    m_commandTimer.disconnect(this);
    connect(&m_commandTimer, &QTimer::timeout, this, [this, id] { handleCommandTimeout(id); });
    m_commandTimer.start(int(std::clamp<qint64>(timeoutMs, 0, std::numeric_limits<int>::max())));
    armQueueTimer();
}

void LinuxVM::handleConsoleBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    m_capture.append(bytes);
    scanConsole();
}

void LinuxVM::scanConsole()
{
    if (!m_readyToken.isEmpty()) {
        // The old runner may have left a record half-sent: nothing before
        // the new runner's own ready line is read as a record.
        const QByteArray line = QByteArrayLiteral("ready ") + m_readyToken + '\n';
        const qsizetype at = m_capture.indexOf(line);
        if (at < 0) {
            if (m_capture.size() > line.size())
                m_capture.remove(0, m_capture.size() - line.size());
            return;
        }
        m_capture.remove(0, at + line.size());
        m_readyToken.clear();
        noteRunnerAlive(true);
        m_shellReady = true;
        emit bootProgress();
    }
    for (;;) {
        const qsizetype lineEnd = m_capture.indexOf('\n');
        if (lineEnd < 0) {
            if (m_capture.size() > kMaxHeader) {
                qCWarning(lcVm) << "LinuxVM: dropped" << m_capture.size() << "console bytes that are no record";
                m_capture.clear();
            }
            return;
        }
        const QList<QByteArray> fields = m_capture.left(lineEnd).split(' ');
        const QByteArray& kind = fields.first();
        // Any record shows the runner alive.
        noteRunnerAlive(true);
        if ((kind == "out" || kind == "state") && fields.size() == 3) {
            const qint64 length = parseCount(fields[2]);
            if (length < 0 || length > kMaxPayload) {
                qCWarning(lcVm) << "LinuxVM: dropped a console record with a bad length";
                m_capture.remove(0, lineEnd + 1);
                continue;
            }
            if (m_capture.size() < lineEnd + 1 + length)
                return;  // the rest is on its way
            const QByteArray payload = m_capture.mid(lineEnd + 1, length);
            m_capture.remove(0, lineEnd + 1 + length);
            if (m_executing && fields[1] == QByteArray::number(m_executing->command.id)) {
                if (kind == "out")
                    appendCommandOutput(payload);
                else
                    m_executing->state = payload;
            }
            continue;
        }
        m_capture.remove(0, lineEnd + 1);
        if (kind == "exit" && fields.size() == 3) {
            if (m_executing && fields[1] == QByteArray::number(m_executing->command.id)) {
                const qint64 status = parseCount(fields[2]);
                completeExecuting(m_executing->output, status < 0 || status > 255 ? -1 : int(status), true);
            }
        } else if (kind == "pong" && fields.size() == 2) {
            // Noted above.
        } else if (kind == "limit" && fields.size() == 2) {
            const QString note = QStringLiteral("[The guest's commands hit the cap of %1 processes; every command process "
                                                "was ended]")
                                     .arg(kAgentProcessCap);
            qCWarning(lcVm).noquote() << "LinuxVM:" << note;
            appendOutputLines({note});
            if (m_executing)
                m_executing->note = note;
        } else if (kind == "ready" && fields.size() <= 2) {
            if (!m_shellReady) {
                m_shellReady = true;
                emit bootProgress();
                processNextCommand();
            } else {
                // The runner died under its commands and a new one took over.
                qCWarning(lcVm) << "LinuxVM: the guest's command runner restarted";
                if (m_executing) {
                    m_executing->note = QStringLiteral("[The guest's command runner restarted under this command]");
                    completeExecuting(m_executing->output, -1, true);
                }
            }
        } else {
            qCWarning(lcVm) << "LinuxVM: dropped an unknown console record";
        }
    }
}

void LinuxVM::appendCommandOutput(const QByteArray& payload)
{
    // Past the limit only the last few bytes are kept, so the output still
    // shows how it ended.
    ExecutingCommand& executing = *m_executing;
    executing.output.append(payload);
    const qsizetype excess = executing.output.size() - kKeptTail - m_commandOutputLimit;
    if (excess > 0) {
        executing.output.remove(m_commandOutputLimit, excess);
        executing.droppedBytes += excess;
    }
    // The line buffer decodes incrementally: a character split across two
    // records is kept for the next one, never dropped.
    if (executing.command.shown)
        appendOutputLines(consoleLines(m_lineDecoder.decode(payload)));
}

QByteArray LinuxVM::withCutNote(QByteArray output, qsizetype droppedBytes) const
{
    if (droppedBytes > 0 && output.size() >= m_commandOutputLimit)
        output.insert(m_commandOutputLimit,
                      QStringLiteral("\n[%1 bytes of output left out]\n").arg(droppedBytes).toUtf8());
    return output;
}

void LinuxVM::completeExecuting(const QByteArray& rawOutput, int exitCode, bool trimOutput)
{
    if (!m_executing)
        return;
    m_commandTimer.stop();
    QString output = QString::fromUtf8(withCutNote(rawOutput, m_executing->droppedBytes));
    if (trimOutput)
        output = output.trimmed();
    if (!m_executing->note.isEmpty())
        output += (output.isEmpty() ? QString() : QStringLiteral("\n")) + m_executing->note;
    GuestCommandResult result{output, exitCode, m_executing->state};
    auto promise = m_executing->command.promise;
    m_executing.reset();
    promise->addResult(result);
    promise->finish();
    processNextCommand();
}

void LinuxVM::handleCommandTimeout(quint64 commandId)
{
    if (!m_executing || m_executing->command.id != commandId)
        return;
    const int timeout = m_executing->command.timeoutSeconds;
    QByteArray partial = m_executing->output;
    if (partial.isEmpty())
        partial = QStringLiteral("Command timed out after %1s").arg(timeout).toUtf8();
    qCInfo(lcVm) << "LinuxVM: command timed out after" << timeout << "s; ending its process group";
    // The kill names this command: whatever runs next, or ran before, is
    // left alone, and its late records are dropped by id.
    if (m_console && m_console->state() == QLocalSocket::ConnectedState)
        m_console->write(QByteArrayLiteral("kill ") + QByteArray::number(commandId) + '\n');
    completeExecuting(partial, -1, false);
}

void LinuxVM::failAllCommands()
{
    m_commandTimer.stop();
    m_queueTimer.stop();
    const GuestCommandResult refusal{QStringLiteral("Error: VM is not running (status: %1)").arg(toString(m_status)), -1};
    std::deque<PendingCommand> waiting;
    waiting.swap(m_pendingCommands);
    if (m_executing) {
        waiting.push_front(std::move(m_executing->command));
        m_executing.reset();
    }
    for (PendingCommand& command : waiting) {
        command.promise->addResult(refusal);
        command.promise->finish();
    }
    m_capture.clear();
}

void LinuxVM::sendControl(const QByteArray& request)
{
    if (m_control && m_control->state() == QLocalSocket::ConnectedState) {
        m_control->write(request);
        m_control->flush();
    }
}

void LinuxVM::forwardRelayLog()
{
    if (m_relayLogPath.isEmpty())
        return;
    QFile log(m_relayLogPath);
    if (!log.open(QIODevice::ReadWrite) || log.size() == 0)
        return;
    // Every relay appends; what is read is cut off at once. A guest that
    // makes the relay fail on purpose fills at most a few lines a second.
    constexpr qint64 kReadLimit = 8192;
    constexpr int kLineLimit = 5;
    const qint64 size = log.size();
    const QByteArray read = log.read(kReadLimit);
    log.resize(0);
    const QList<QByteArray> lines = read.split('\n');
    int shown = 0;
    int skipped = 0;
    for (const QByteArray& line : lines) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty())
            continue;
        if (shown == kLineLimit) {
            ++skipped;
            continue;
        }
        ++shown;
        QString text = RedactedPreview::left(QString::fromUtf8(trimmed), 300);
        for (QChar& c : text) {
            if (c.unicode() < 0x20)
                c = u'?';
        }
        qCInfo(lcVm).noquote() << "LinuxVM: network relay:" << text;
    }
    if (skipped > 0 || size > kReadLimit)
        qCInfo(lcVm) << "LinuxVM: network relay:" << skipped << "more lines," << qMax<qint64>(0, size - kReadLimit) << "bytes left out";
}

void LinuxVM::noteRunnerAlive(bool answered)
{
    const auto now = std::chrono::steady_clock::now();
    if (answered) {
        const auto silent = now - m_lastAnswer;
        // Late for the guest's sake (not for this thread's): it was busy,
        // or kept from running.
        if (m_status == LinuxVMStatus::running && m_shellReady && (m_lastSign > m_lastAnswer || m_silentFor.count() > 0)
            && silent > std::chrono::seconds(qMax(2, m_options.livenessTimeoutSeconds)))
            qCInfo(lcVm) << "LinuxVM: the guest's command runner answered after"
                         << std::chrono::duration_cast<std::chrono::seconds>(silent).count() << "s";
        m_lastAnswer = now;
        m_unansweredFor = std::chrono::milliseconds(0);
        m_runnerStates.clear();
    }
    m_lastSign = now;
    m_silentFor = std::chrono::milliseconds(0);
}

void LinuxVM::checkLiveness()
{
    using std::chrono::milliseconds;
    forwardRelayLog();
    const auto now = std::chrono::steady_clock::now();
    const auto lastPing = m_lastLivenessCheck;
    const milliseconds interval = std::chrono::duration_cast<milliseconds>(now - lastPing);
    m_lastLivenessCheck = now;
    const milliseconds keptAway = m_deprivation.sample();
    if (m_status != LinuxVMStatus::running || !m_shellReady || m_recovering || !m_console)
        return;
    // What came while this thread was busy elsewhere is read first: an
    // answer that waited here is no silence of the guest's.
    if (m_console->state() == QLocalSocket::ConnectedState)
        m_console->waitForReadyRead(0);
    if (m_control && m_control->state() == QLocalSocket::ConnectedState)
        m_control->waitForReadyRead(0);
    if (!m_console || m_status != LinuxVMStatus::running || !m_shellReady)
        return;
    // Silence is a ping left unanswered: the time since the last check
    // counts when the runner has not answered the ping sent then (time
    // this thread spent elsewhere, pinging nobody, is no silence of the
    // runner's), from its last sign of life on. When the guest said nothing
    // of the runner meanwhile, the share of it that QEMU was kept from
    // running does not count either: the guest had no chance to.
    const milliseconds silentPart = m_lastAnswer >= lastPing
        ? milliseconds(0)
        : std::clamp(std::chrono::duration_cast<milliseconds>(now - std::max(m_lastSign, lastPing)), milliseconds(0), interval);
    const milliseconds excused = m_guestAnswered || interval.count() <= 0
        ? milliseconds(0)
        : std::min(silentPart, keptAway * silentPart.count() / interval.count());
    m_guestAnswered = false;
    m_silentFor += silentPart - excused;
    // The same silence with nothing excused: every gap after an unanswered ping.
    if (m_lastAnswer < lastPing)
        m_unansweredFor += interval;
    const auto limit = std::chrono::seconds(qMax(2, m_options.livenessTimeoutSeconds));
    if (m_silentFor > limit) {
        const QString reason = QStringLiteral("The guest's command runner did not answer for %1 s")
                                   .arg(std::chrono::duration_cast<std::chrono::seconds>(now - m_lastAnswer).count());
        qCInfo(lcVm).noquote() << "LinuxVM: what the guest last said of the runner's threads:"
                               << (m_runnerStates.isEmpty() ? QStringLiteral("nothing") : QString::fromLatin1(m_runnerStates));
        runDetached(recover(reason), lcVm, QStringLiteral("LinuxVM: recovery"));
        return;
    }
    // Past the limit since the last check (this thread was away), or
    // unanswered past it, and still the runner is not to blame.
    if (interval > limit || m_unansweredFor > limit)
        ++m_excusedSilences;
    // Out now, not when this thread next returns to its event loop: should
    // it be held up elsewhere, the answer waits here for the next check.
    m_console->write(QByteArrayLiteral("ping ") + QByteArray::number(++m_pingsSent) + '\n');
    m_console->flush();
    // A runner that missed a ping: the guest says what it is doing.
    if (now - m_lastAnswer >= kProbeAfter)
        sendControl(QByteArrayLiteral("probe ") + QByteArray::number(++m_probesSent) + '\n');
}

QCoro::Task<void> LinuxVM::recover(QString reason)
{
    if (m_recovering || m_status != LinuxVMStatus::running)
        co_return;
    QPointer<LinuxVM> self(this);
    m_recovering = true;
    qCWarning(lcVm).noquote() << "LinuxVM:" << reason << "; restarting it";
    setErrorMessage(reason + QStringLiteral("; restarting it."));
    m_shellReady = false;
    setStatus(LinuxVMStatus::recovering);
    if (m_executing) {
        m_executing->note = QStringLiteral("[%1; the command was ended and the runner restarted]").arg(reason);
        if (m_console && m_console->state() == QLocalSocket::ConnectedState)
            m_console->write(QByteArrayLiteral("kill ") + QByteArray::number(m_executing->command.id) + '\n');
        completeExecuting(m_executing->output, -1, true);
    }
    // The control loop ends the runner and every command process through
    // their cgroups (a stopped runner too); the loop there starts a new one.
    m_readyToken = QUuid::createUuid().toByteArray(QUuid::Id128);
    sendControl(QByteArrayLiteral("restart ") + m_readyToken + '\n');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(qMax(1, m_options.runnerRestartTimeoutSeconds));
    while (self && !m_shellReady && m_process && m_status == LinuxVMStatus::recovering) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0)
            break;
        co_await SignalWait(this, &LinuxVM::bootProgress).within(remaining);
    }
    if (!self)
        co_return;
    m_readyToken.clear();
    if (m_status != LinuxVMStatus::recovering) {
        // Stopped or ended meanwhile: that path reports it.
        m_recovering = false;
        co_return;
    }
    if (m_shellReady) {
        qCInfo(lcVm) << "LinuxVM: a new command runner answers";
        m_recovering = false;
        noteRunnerAlive(true);
        setStatus(LinuxVMStatus::running);
        emit recovered();
        processNextCommand();
        co_return;
    }
    // The guest itself is stuck: boot it again. Commands queued for this
    // boot never reach the next one before its preparation.
    const QString restart = QStringLiteral("%1, and no new runner started within %2 s; booting the guest again.")
                                .arg(reason)
                                .arg(m_options.runnerRestartTimeoutSeconds);
    qCWarning(lcVm).noquote() << "LinuxVM:" << restart;
    setErrorMessage(restart);
    releaseMachine();
    failAllCommands();
    m_status = LinuxVMStatus::stopped;
    try {
        co_await start();
    } catch (const std::exception& error) {
        if (self)
            m_recovering = false;
        qCWarning(lcVm).noquote() << "LinuxVM: booting the guest again failed:" << QString::fromUtf8(error.what());
        co_return;
    }
    if (!self)
        co_return;
    m_recovering = false;
    if (isRunning())
        emit recovered();
}
