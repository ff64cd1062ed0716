// The console command channel of LinuxVM.
//
// A command C with nonce N is written as one frame:
//   printf '<<START:N>>\n'; eval 'C' </dev/null 2>&1; printf '\n<<EXIT:N:%s>>\n' "$?"
// C is quoted with the one quoting rule, so any text (several lines, stray
// quotes) reaches eval as one word and a syntax error is only C's failure;
// eval is a builtin, so the frame costs no process in the guest. Standard
// input is /dev/null so no command can swallow the frames that follow.
// The output is the bytes between the start line and "\n<<EXIT:N:".

#include "vm/guest/LinuxVM.h"

#include "core/Logging.h"
#include "core/ShellQuote.h"

#include <QLocalSocket>
#include <QPromise>
#include <QRandomGenerator>

#include <qcoro/qcorofuture.h>

#include <limits>

namespace {

// Printed by the guest whenever a console shell starts.
const QByteArray kReadyBanner = QByteArrayLiteral("<<TOVIMBLE_READY>>\n");
// Bytes kept while scanning for a marker that may arrive split in two reads.
constexpr qsizetype kMarkerTail = 64;

QByteArray newNonce()
{
    quint64 value = QRandomGenerator::system()->generate64();
    return QByteArray::number(value, 16).rightJustified(16, '0');
}

QByteArray startMarker(const QByteArray& nonce)
{
    return QByteArrayLiteral("<<START:") + nonce + QByteArrayLiteral(">>\n");
}

QByteArray endMarker(const QByteArray& nonce)
{
    return QByteArrayLiteral("\n<<EXIT:") + nonce + ':';
}

QString frameFor(const QString& command, const QByteArray& nonce)
{
    const QString marker = QString::fromLatin1(nonce);
    return QStringLiteral("printf '<<START:") + marker + QStringLiteral(">>\\n'; eval ") + shellQuote(command)
        + QStringLiteral(" </dev/null 2>&1; printf '\\n<<EXIT:") + marker + QStringLiteral(":%s>>\\n' \"$?\"\n");
}

// A decimal integer with an optional sign; -1 for anything else.
int parseExitStatus(const QByteArray& text)
{
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || text.isEmpty() || text.contains(' '))
        return -1;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return -1;
    return int(value);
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
    if (m_status != LinuxVMStatus::running)
        co_return GuestCommandResult{QStringLiteral("Error: VM is not running (status: %1)").arg(toString(m_status)), -1};
    QFuture<GuestCommandResult> future = enqueueCommand(std::move(command), timeoutSeconds)->future();
    co_return co_await future;
}

std::shared_ptr<QPromise<GuestCommandResult>> LinuxVM::enqueueCommand(QString command, int timeoutSeconds)
{
    auto promise = std::make_shared<QPromise<GuestCommandResult>>();
    promise->start();
    m_pendingCommands.push_back(PendingCommand{m_nextCommandId++, std::move(command), qMax(0, timeoutSeconds), promise});
    processNextCommand();
    return promise;
}

void LinuxVM::processNextCommand()
{
    if (m_executing || m_drain || m_pendingCommands.empty())
        return;
    if (!m_console || m_console->state() != QLocalSocket::ConnectedState) {
        failAllCommands();
        return;
    }
    ExecutingCommand executing{std::move(m_pendingCommands.front()), newNonce(), false};
    m_pendingCommands.pop_front();
    const QByteArray frame = frameFor(executing.command.command, executing.nonce).toUtf8();
    const quint64 id = executing.command.id;
    const qint64 timeoutMs = qMin<qint64>(qint64(executing.command.timeoutSeconds) * 1000, std::numeric_limits<int>::max());
    m_executing = std::move(executing);
    m_capture.clear();
    m_searchFrom = 0;
    m_console->write(frame);
    m_commandTimer.disconnect(this);
    connect(&m_commandTimer, &QTimer::timeout, this, [this, id] { handleCommandTimeout(id); });
    m_commandTimer.start(int(timeoutMs));
}

void LinuxVM::handleConsoleBytes(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // The line buffer decodes incrementally: a character split across two
    // reads is kept for the next one, never dropped.
    appendOutputLines(consoleLines(m_lineDecoder.decode(bytes)));
    m_capture.append(bytes);
    scanConsole();
}

void LinuxVM::scanConsole()
{
    for (;;) {
        if (m_executing) {
            ExecutingCommand& executing = *m_executing;
            if (!executing.started) {
                const QByteArray start = startMarker(executing.nonce);
                const qsizetype at = m_capture.indexOf(start);
                if (at < 0) {
                    // Text before the start line (stray output of a job left
                    // in the background) is not this command's.
                    if (m_capture.size() > kMarkerTail)
                        m_capture.remove(0, m_capture.size() - kMarkerTail);
                    return;
                }
                m_capture.remove(0, at + start.size());
                executing.started = true;
                m_searchFrom = 0;
            }
            const QByteArray end = endMarker(executing.nonce);
            const qsizetype at = m_capture.indexOf(end, m_searchFrom);
            if (at >= 0) {
                const qsizetype close = m_capture.indexOf(">>", at + end.size());
                if (close < 0)
                    return;  // the status is still on its way
                const int status = parseExitStatus(m_capture.mid(at + end.size(), close - at - end.size()));
                const QByteArray output = m_capture.left(at);
                qsizetype consumed = close + 2;
                if (consumed < m_capture.size() && m_capture.at(consumed) == '\n')
                    ++consumed;
                m_capture.remove(0, consumed);
                completeExecuting(output, status, true);
                continue;
            }
            const qsizetype banner = m_capture.indexOf(kReadyBanner, m_searchFrom);
            if (banner >= 0) {
                // The shell died under the command (it ran exit or exec, or
                // was killed) and a new one took its place.
                QByteArray output = m_capture.left(banner);
                if (output.endsWith('\n'))
                    output.chop(1);
                m_capture.remove(0, banner + kReadyBanner.size());
                qCWarning(lcVm) << "LinuxVM: the guest shell restarted during a command";
                completeExecuting(output, -1, true);
                continue;
            }
            // Past the limit only the last bytes are kept, for the markers.
            const qsizetype excess = m_capture.size() - kMarkerTail - m_commandOutputLimit;
            if (excess > 0) {
                m_capture.remove(m_commandOutputLimit, excess);
                executing.droppedBytes += excess;
            }
            m_searchFrom = qMax<qsizetype>(0, m_capture.size() - kMarkerTail);
            return;
        }

        if (m_drain) {
            const QByteArray end = endMarker(m_drain->nonce);
            const qsizetype at = m_capture.indexOf(end);
            const qsizetype close = at >= 0 ? m_capture.indexOf(">>", at + end.size()) : -1;
            const qsizetype banner = m_capture.indexOf(kReadyBanner);
            if (close >= 0 && (banner < 0 || close < banner)) {
                m_capture.remove(0, close + 2);
                finishDrain();
                continue;
            }
            if (banner >= 0) {
                m_capture.remove(0, banner + kReadyBanner.size());
                finishDrain();
                continue;
            }
            if (at < 0 && m_capture.size() > kMarkerTail)
                m_capture.remove(0, m_capture.size() - kMarkerTail);
            return;
        }

        const qsizetype banner = m_capture.indexOf(kReadyBanner);
        if (banner >= 0) {
            m_capture.remove(0, banner + kReadyBanner.size());
            if (!m_shellReady) {
                m_shellReady = true;
                emit bootProgress();
            } else {
                qCInfo(lcVm) << "LinuxVM: the guest shell restarted";
            }
            continue;
        }
        if (m_capture.size() > kMarkerTail)
            m_capture.remove(0, m_capture.size() - kMarkerTail);
        return;
    }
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
    const QString output = QString::fromUtf8(withCutNote(rawOutput, m_executing->droppedBytes));
    GuestCommandResult result{trimOutput ? output.trimmed() : output, exitCode};
    auto promise = m_executing->command.promise;
    m_executing.reset();
    m_searchFrom = 0;
    promise->addResult(result);
    promise->finish();
    processNextCommand();
}

void LinuxVM::handleCommandTimeout(quint64 commandId)
{
    if (!m_executing || m_executing->command.id != commandId)
        return;
    const ExecutingCommand& executing = *m_executing;
    const QByteArray nonce = executing.nonce;
    const int timeout = executing.command.timeoutSeconds;
    QByteArray partial = executing.started ? m_capture : QByteArray();
    if (partial.isEmpty())
        partial = QStringLiteral("Command timed out after %1s").arg(timeout).toUtf8();
    qCInfo(lcVm) << "LinuxVM: command timed out after" << timeout << "s; interrupting it";

    // Whatever the command still prints, and its end marker, belong to it:
    // interrupt it and wait for its end before the next command goes out.
    m_drain = Drain{nonce, 0};
    if (executing.started)
        m_capture.clear();
    sendControl("interrupt\n");
    m_drainTimer.start(3000);
    completeExecuting(partial, -1, false);
}

void LinuxVM::advanceDrain()
{
    if (!m_drain)
        return;
    if (m_drain->stage == 0) {
        qCWarning(lcVm) << "LinuxVM: a timed-out command ignored the interrupt; restarting the guest shell";
        m_drain->stage = 1;
        sendControl("restart\n");
        m_drainTimer.start(10000);
        return;
    }
    qCWarning(lcVm) << "LinuxVM: the guest shell did not come back; going on";
    finishDrain();
}

void LinuxVM::finishDrain()
{
    m_drainTimer.stop();
    m_drain.reset();
    m_searchFrom = 0;
    processNextCommand();
}

void LinuxVM::failAllCommands()
{
    m_commandTimer.stop();
    m_drainTimer.stop();
    m_drain.reset();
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
    m_searchFrom = 0;
}

void LinuxVM::sendControl(const QByteArray& request)
{
    if (m_control && m_control->state() == QLocalSocket::ConnectedState) {
        m_control->write(request);
        m_control->flush();
    }
}
