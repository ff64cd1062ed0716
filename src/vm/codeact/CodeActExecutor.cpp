#include "vm/codeact/CodeActExecutor.h"

#include "assistant/AssistantToolRouter.h"
#include "core/Crypto.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/Saturating.h"
#include "core/ShellQuote.h"
#include "core/UuidText.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/bridge/SharedFolder.h"
#include "vm/codeact/CodeActOutputTailer.h"
#include "vm/codeact/CodeActRPCWatcher.h"
#include "vm/codeact/CodeActRuntime.h"
#include "vm/desktop/VMState.h"
#include "vm/guest/LinuxVM.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kResultLimit = qint64(16) << 20;

// The content of a regular file the guest may have written, reached
// without a link, or nothing.
std::optional<QByteArray> readPlainFile(const SharedFolder& folder, const QString& name, qint64 limit)
{
    QByteArray bytes;
    if (!folder.readRegularFilePart(name, 0, limit, &bytes))
        return std::nullopt;
    return bytes;
}

// Replaces whatever is at `name` in `folder` by a new file with `bytes`.
bool putFile(const SharedFolder& folder, const QString& name, const QByteArray& bytes, QString* error)
{
    folder.remove(name);  // a link itself, never its target
    return folder.createFile(name, bytes, error);
}

int countNonEmptyLines(const QString& code)
{
    int count = 0;
    for (QStringView line : QStringView(code).split(u'\n'))
        count += line.isEmpty() ? 0 : 1;
    return count;
}

}  // namespace

CodeActExecutor::CodeActExecutor(LinuxBridge* bridge, AssistantToolRouter* router,
                                 std::shared_ptr<AgentEventStore> eventStore, QObject* parent)
    : QObject(parent), m_bridge(bridge), m_router(router), m_eventStore(std::move(eventStore))
{
    m_folderWorker.setMaxThreadCount(1);
}

CodeActExecutor::~CodeActExecutor() = default;

QString CodeActExecutor::callID(const QString& toolCallID)
{
    QString id = toolCallID;
    id.replace(u'/', u'_');
    id.replace(u".."_s, u"__"_s);
    id.remove(QChar(0));
    if (id.isEmpty() || id == "."_L1)
        id = uuidText(QUuid::createUuid());
    return id;
}

SharedFolder CodeActExecutor::sessionFolder(const CodeActSession& session) const
{
    return SharedFolder(m_bridge ? m_bridge->sharedDirectory() : QString(),
                        u"codeact/"_s + uuidText(session.conversationID));
}

CodeActSession& CodeActExecutor::session(const QUuid& conversationID)
{
    auto found = m_sessions.find(conversationID);
    if (found != m_sessions.end())
        return *found;
    const QString uuid = uuidText(conversationID);
    CodeActSession record;
    record.conversationID = conversationID;
    record.linuxDir = SharedFolder::guestDirectory() + u"/codeact/"_s + uuid;
    record.hostDir = (m_bridge ? m_bridge->sharedDirectory() : QString()) + u"/codeact/"_s + uuid;
    if (m_bridge) {
        const SharedFolder folder = sessionFolder(record);
        QString error;
        if (folder.subfolder(u"calls"_s).makePath(&error)) {
            if (!folder.replaceFile(u"run_session.py"_s, CodeActRuntime::runnerText().toUtf8(), &error))
                qCWarning(lcAssistant).noquote() << "CodeActExecutor: cannot write the runner:" << error;
        } else {
            qCWarning(lcAssistant).noquote() << "CodeActExecutor: the session folder is not a plain folder:" << error;
        }
    }
    return *m_sessions.insert(conversationID, record);
}

void CodeActExecutor::regenerateToolStubs(const CodeActSession& session)
{
    writeToolModule(session, m_router ? m_router->toolDefinitions(ToolDefinitionFormat::anthropic)
                                      : QList<QJsonObject>());
}

void CodeActExecutor::writeToolModule(const CodeActSession& session, const QList<QJsonObject>& definitions)
{
    const QByteArray bytes = CodeActRuntime::toolModuleText(definitions).toUtf8();
    const SharedFolder folder = sessionFolder(session);
    // Compared with the file itself: a new, reset or differently built
    // session folder never starts a run with a stale module.
    if (readPlainFile(folder, u"tovimble_tools.py"_s, bytes.size() + 1) == bytes)
        return;
    QString error;
    if (!folder.replaceFile(u"tovimble_tools.py"_s, bytes, &error))
        qCWarning(lcAssistant).noquote() << "CodeActExecutor: cannot write the tool module:" << error;
}

QCoro::Task<CodeActResult> CodeActExecutor::execute(QString code, QUuid conversationID, QString toolCallID,
                                                    std::optional<QString> parentMessageID, CancelToken cancel)
{
    try {
        QCoro::Task<CodeActResult> running =
            run(std::move(code), conversationID, std::move(toolCallID), std::move(parentMessageID), std::move(cancel));
        co_return co_await running;
    } catch (const std::exception& error) {
        CodeActResult result;
        result.stderr_ = QString::fromUtf8(error.what());
        result.exitCode = -1;
        co_return result;
    }
}

QCoro::Task<CodeActResult> CodeActExecutor::run(QString code, QUuid conversationID, QString toolCallID,
                                                std::optional<QString> parentMessageID, CancelToken cancel)
{
    QPointer<CodeActExecutor> self(this);
    VMState* state = m_bridge ? m_bridge->vmState() : nullptr;
    if (state && state->shadowMode()) {
        qCInfo(lcAssistant, "[SHADOW] Would have executed python_act block (%ld chars)", long(code.size()));
        CodeActResult result;
        result.stdout_ = u"[SHADOW] Would have executed %1 line(s) of Python."_s.arg(countNonEmptyLines(code));
        co_return result;
    }
    // A deletion of the session's folder still under way ends first, so it
    // never takes the folder this run makes.
    QCoro::Task<void> deleted = sessionFolderGone(conversationID);
    co_await deleted;
    if (!self)
        co_return CodeActResult{};
    if (m_removed.contains(conversationID)) {
        CodeActResult result;
        result.stderr_ = u"The conversation was deleted."_s;
        result.exitCode = -1;
        co_return result;
    }
    if (!m_bridge) {
        CodeActResult result;
        result.stderr_ = u"The Linux bridge is not available."_s;
        result.exitCode = -1;
        co_return result;
    }

    QElapsedTimer started;
    started.start();
    m_executing.insert(conversationID);
    CodeActSession& record = session(conversationID);
    ++record.seq;
    const CodeActSession current = record;
    const QString id = callID(toolCallID);
    // The reply whose call this is, where its turn says: it tells this
    // block from another of the same call id.
    if (!parentMessageID && m_router && !m_router->runningReply(conversationID).isNull())
        parentMessageID = uuidText(m_router->runningReply(conversationID));
    const QUuid messageID = parseUuid(parentMessageID.value_or(QString())).value_or(QUuid());
    const QString runDir = current.hostDir + u"/calls/"_s + id;
    const QString linuxRunDir = current.linuxDir + u"/calls/"_s + id;

    // The run folder, reached and made by descriptor: nothing on the way
    // may be a link the guest planted, now or while the run prepares.
    QString error;
    const QString shared = m_bridge->sharedDirectory();
    const SharedFolder runFolder = sessionFolder(current).subfolder(u"calls"_s).subfolder(id);
    bool prepared = runFolder.subfolder(u"inbox"_s).makePath(&error) && runFolder.subfolder(u"outbox"_s).makePath(&error);
    if (!prepared)
        error = u"the run folder is not a plain folder ("_s + error + u")"_s;
    if (prepared) {
        for (const char* stale : {"result.json", "runner.exit", "runner.log", "pid"})
            runFolder.remove(QLatin1String(stale));
        prepared = putFile(runFolder, u"stream.log"_s, {}, &error)
            && putFile(runFolder, u"user_code.py"_s, code.toUtf8(), &error);
    }
    if (!prepared) {
        CodeActResult result;
        result.stderr_ = u"Failed to set up CodeAct session dir: "_s + error;
        result.exitCode = -1;
        result.durationMs = started.elapsed();
        endRun(conversationID);
        co_return result;
    }
    const QList<QJsonObject> definitions =
        m_router ? m_router->toolDefinitions(ToolDefinitionFormat::anthropic) : QList<QJsonObject>();
    writeToolModule(current, definitions);

    const std::optional<QByteArray> random = secureRandomBytes(16);
    const QByteArray secret = random ? random->toHex() : QByteArray();
    if (secret.isEmpty()) {
        CodeActResult result;
        result.stderr_ = u"Failed to set up CodeAct session dir: no random source for the run's secret"_s;
        result.exitCode = -1;
        result.durationMs = started.elapsed();
        endRun(conversationID);
        co_return result;
    }

    // The block's requests are answered only where its code calls a tool:
    // what else asks in its name (guest root can) gets no other tool, nor
    // other values than those the code writes out.
    CodeActRPCWatcher watcher(
        {conversationID, id, parentMessageID, runDir, secret, shared, CodeActRuntime::toolCallSites(code, definitions)},
        m_router, m_eventStore);
    CodeActOutputTailer tailer(conversationID, id, runFolder, u"stream.log"_s,
                               [self, messageID](CodeActOutputChunk chunk) {
                                   chunk.messageID = messageID;
                                   if (self)
                                       emit self->outputChunk(chunk);
                               });
    watcher.start();
    tailer.start();

    // Started detached from the command channel: the block's own tool calls
    // need that channel while it runs. The secret reaches the runner on its
    // standard input; the exit file tells the host the block has ended.
    const QString command = u"cd "_s + shellQuote(current.linuxDir) + u" && printf '%s\\n' "_s
        + QString::fromLatin1(secret)
        + u" | setsid -f /bin/sh -c 'echo $$ >\"$2/pid\"; python3 \"$1\" \"$2\" \"$3\" >\"$2/runner.log\" 2>&1; "
          u"echo $? >\"$2/runner.exit\"' sh "_s
        + shellQuote(current.linuxDir + u"/run_session.py"_s) + u' ' + shellQuote(linuxRunDir)
        + u' ' + QString::number(m_timeLimitSeconds) + u" >/dev/null 2>&1"_s;
    QPointer<LinuxBridge> bridge = m_bridge;
    const GuestCommandResult launch = co_await bridge->exec(command, 15);
    if (!self)
        co_return CodeActResult{};

    GuestCommandResult fallback = launch;
    if (launch.exitCode == 0) {
        bool ended = false;
        const qint64 limitMs = qint64(m_hostWaitSeconds) * 1000;
        while (self && started.elapsed() < limitMs) {
            if (std::optional<QByteArray> exitText = readPlainFile(runFolder, u"runner.exit"_s, 64)) {
                if (exitText->endsWith('\n')) {
                    bool ok = false;
                    const int status = exitText->trimmed().toInt(&ok);
                    const std::optional<QByteArray> log = readPlainFile(runFolder, u"runner.log"_s, kResultLimit);
                    fallback = GuestCommandResult{log ? QString::fromUtf8(*log).trimmed() : QString(), ok ? status : -1};
                    ended = true;
                    break;
                }
            }
            if (cancel.isCancelled()) {
                fallback = GuestCommandResult{u"The python_act block was stopped."_s, -1};
                break;
            }
            if (!bridge || !bridge->linuxVM() || !bridge->linuxVM()->isRunning()) {
                fallback = GuestCommandResult{u"The Linux VM stopped while the block ran."_s, -1};
                ended = true;
                break;
            }
            co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        }
        if (!self)
            co_return CodeActResult{};
        if (!ended) {
            if (!cancel.isCancelled())
                fallback = GuestCommandResult{u"Command timed out after %1s"_s.arg(m_hostWaitSeconds), -1};
            // Stopped, or the block ignored its own limit: end its process group.
            if (bridge) {
                const QString kill = u"read -r p < "_s + shellQuote(linuxRunDir + u"/pid"_s)
                    + u" && kill -KILL -- \"-$p\""_s;
                co_await bridge->exec(kill, 5);
            }
            if (!self)
                co_return CodeActResult{};
        }
    }

    tailer.stop();
    co_await watcher.stop();
    if (!self)
        co_return CodeActResult{};

    CodeActResult result;
    const std::optional<QByteArray> resultBytes = readPlainFile(runFolder, u"result.json"_s, kResultLimit);
    const QJsonDocument document = resultBytes ? QJsonDocument::fromJson(*resultBytes) : QJsonDocument();
    if (document.isObject()) {
        const QJsonObject object = document.object();
        result.stdout_ = object.value("stdout"_L1).toString();
        result.stderr_ = object.value("stderr"_L1).toString();
        // A whole status past an int's range holds at the end it passed, so
        // a failing block never reads as the runner's own exit (often 0).
        const QJsonValue exit = object.value("exit"_L1);
        const double status = exit.toDouble(0.5);
        result.exitCode =
            exit.isDouble() && status == std::trunc(status) ? saturatingInteger<int>(status) : fallback.exitCode;
        const QJsonValue dropped = object.value("dropped"_L1);
        if (dropped.isArray()) {
            QStringList names;
            bool allText = true;
            for (const QJsonValue& name : dropped.toArray()) {
                allText = allText && name.isString();
                names.append(name.toString());
            }
            if (allText)
                result.droppedGlobals = names;
        }
        result.timedOut = object.value("timed_out"_L1).toBool(false);
    } else {
        result.exitCode = fallback.exitCode;
        (fallback.exitCode != 0 ? result.stderr_ : result.stdout_) = fallback.output;
    }
    result.durationMs = started.elapsed();
    qCInfo(lcAssistant, "python_act #%ld conv=%s exit=%ld dur=%ldms", long(current.seq),
           qPrintable(uuidText(conversationID).left(8)), long(result.exitCode), long(result.durationMs));
    endRun(conversationID);
    co_return result;
}

void CodeActExecutor::endRun(const QUuid& conversationID)
{
    m_executing.remove(conversationID);
    if (m_pendingResets.remove(conversationID)) {
        qCInfo(lcAssistant).noquote() << "CodeAct processing deferred resetSession for" << uuidText(conversationID);
        resetSession(conversationID);
    }
}

bool CodeActExecutor::resetSession(QUuid conversationID)
{
    if (m_executing.contains(conversationID)) {
        m_pendingResets.insert(conversationID);
        qCInfo(lcAssistant).noquote() << "CodeAct resetSession deferred for" << uuidText(conversationID)
                                      << "— execution in flight";
        return false;
    }
    m_sessions.remove(conversationID);
    // The folder outlives the record (its saved globals survive a restart),
    // so it goes whether or not a run made one since the app started.
    // The shared folder is the guest's folder too: removed here, it is gone
    // there. A guest-side removal run later could take the folder of the
    // conversation's next run with it. Removed by descriptor, links
    // themselves and never what they point to.
    deleteSessionFolder(conversationID);
    return true;
}

bool CodeActExecutor::removeSession(QUuid conversationID)
{
    m_removed.insert(conversationID);
    return resetSession(conversationID);
}

void CodeActExecutor::deleteSessionFolder(const QUuid& conversationID)
{
    m_folderDeletions.removeIf([](decltype(m_folderDeletions)::iterator deletion) { return deletion->isFinished(); });
    // One not begun yet takes whatever is there when it begins; no run
    // makes the folder meanwhile.
    if (m_folderDeletions.contains(conversationID) || !m_bridge)
        return;
    const SharedFolder codeact(m_bridge->sharedDirectory(), u"codeact"_s);
    m_folderDeletions.insert(conversationID, QtConcurrent::run(&m_folderWorker, [codeact, name = uuidText(conversationID)] {
                                 codeact.removeTree(name);
                             }));
}

QCoro::Task<bool> CodeActExecutor::sessionFolderRemoved(QUuid conversationID)
{
    QPointer<CodeActExecutor> self(this);
    QCoro::Task<void> deletions = sessionFolderGone(conversationID);
    co_await deletions;
    if (!self || !m_bridge || !m_removed.contains(conversationID) || m_executing.contains(conversationID))
        co_return false;
    // What the guest added meanwhile goes too; a folder it still holds
    // (another file system mounted there) keeps the session named.
    const SharedFolder codeact(m_bridge->sharedDirectory(), u"codeact"_s);
    QFuture<bool> removing = QtConcurrent::run(&m_folderWorker, [codeact, name = uuidText(conversationID)] {
        return codeact.removeTree(name);
    });
    const bool gone = co_await removing;
    co_return gone;
}

QCoro::Task<void> CodeActExecutor::sessionFolderGone(QUuid conversationID)
{
    QPointer<CodeActExecutor> self(this);
    while (self) {
        const auto found = m_folderDeletions.constFind(conversationID);
        if (found == m_folderDeletions.cend() || found->isFinished())
            co_return;
        QFuture<void> deletion = *found;
        co_await deletion;
    }
}

void CodeActExecutor::finishFolderDeletions()
{
    m_folderWorker.waitForDone();
}
