/*
 * Carries a tool request from a file in the inbox to the router and its result back as a file in
 * the outbox. A timer starts scanInbox, which awaits handleRequest for one name at a time;
 * m_scanning keeps later ticks from starting a second pass meanwhile. A request passes the
 * signature, call limit and call site checks, in that order, before it is dispatched. One cancel
 * token serves the whole watcher, so stopping or destroying it reaches the call in flight, and
 * coroutines look at a QPointer after each wait because the watcher may be gone.
 */
#include "vm/codeact/CodeActRPCWatcher.h"

#include "assistant/AssistantToolRouter.h"
#include "core/Crypto.h"
#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/SignalWait.h"
#include "core/UuidText.h"
#include "storage/AgentEventStore.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <qcoro/qcorosignal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Text rather than a number, like the other values of the event's metadata.
QString epochText(qint64 ms)
{
    return QString::number(ms);
}

}  // namespace

namespace {

// With a shared directory "/h" and a run directory "/h/c/r", the folder is opened as "c/r" below
// "/h".
SharedFolder runFolder(const CodeActRPCWatcher::Run& run)
{
    if (run.sharedDirectory.isEmpty())
        return SharedFolder(run.runDirectory);
    return SharedFolder(run.sharedDirectory, QDir(run.sharedDirectory).relativeFilePath(run.runDirectory));
}

}  // namespace

// m_run is declared before the two folders, so it is already filled when runFolder reads it here;
// moving the members around would break that.
CodeActRPCWatcher::CodeActRPCWatcher(Run run, AssistantToolRouter* router, std::shared_ptr<AgentEventStore> eventStore,
                                     QObject* parent)
    : QObject(parent), m_run(std::move(run)), m_inbox(runFolder(m_run).subfolder(u"inbox"_s)),
      m_outbox(runFolder(m_run).subfolder(u"outbox"_s)), m_router(router), m_eventStore(std::move(eventStore))
{
    m_timer.setInterval(kPollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &CodeActRPCWatcher::pollOnce);
}

// A dispatch still waiting holds this token, and the coroutine that resumes afterwards finds its
// QPointer null and leaves the members alone.
CodeActRPCWatcher::~CodeActRPCWatcher()
{
    m_cancel.cancel();
}

QString CodeActRPCWatcher::nestedRunRefusal()
{
    return u"python_act cannot be called from inside a python_act block."_s;
}

QString CodeActRPCWatcher::malformedRequestText()
{
    return u"Malformed CodeAct RPC request"_s;
}

QString CodeActRPCWatcher::unnamedToolRefusal(const QString& toolName)
{
    return u"Tool '"_s + toolName + u"' is not called in this python_act block's code; a block may call only the tools "
                                    u"its code calls."_s;
}

QString CodeActRPCWatcher::unwrittenArgumentsRefusal(const QString& toolName)
{
    return u"Tool '"_s + toolName + u"' was asked with arguments that no call of it in this python_act block's code "
                                    u"passes."_s;
}

// The arg call binds to the last literal alone, so a "%1" inside the tool name stays as it is.
QString CodeActRPCWatcher::callLimitRefusal(const QString& toolName, int limit)
{
    return u"Tool '"_s + toolName + u"' was not run: this python_act block has made %1 tool calls, the most one block "
                                    u"may make. Finish the block and go on in a new one."_s.arg(limit);
}

void CodeActRPCWatcher::start()
{
    m_timer.start();
    // The first pass runs at once instead of one poll interval later.
    pollOnce();
}

void CodeActRPCWatcher::pollOnce()
{
    if (m_scanning || m_stopped)
        return;
    runDetached(scanInbox(), lcAssistant, u"CodeActRPCWatcher: inbox scan"_s);
}

// Neither m_stopped nor the cancelled token is ever set back, so a stopped watcher cannot be
// started again.
QCoro::Task<void> CodeActRPCWatcher::stop()
{
    QPointer<CodeActRPCWatcher> self(this);
    m_stopped = true;
    m_timer.stop();
    m_cancel.cancel();
    // The flag is looked at before each wait: with no pass running, passEnded would not come and
    // the wait would have nothing to end it.
    while (self && m_scanning)
        co_await SignalWait(this, &CodeActRPCWatcher::passEnded);
    if (self)
        m_seenRequests.clear();
}

QCoro::Task<void> CodeActRPCWatcher::scanInbox()
{
    if (m_scanning)
        co_return;
    QPointer<CodeActRPCWatcher> self(this);
    m_scanning = true;
    const QStringList names = m_inbox.regularFileNames(u".req.json"_s);
    for (const QString& name : std::as_const(names)) {
        // The QPointer is tested first because m_cancel is a member. A cancelled pass leaves the
        // loop but still clears m_scanning and emits passEnded below, which stop() waits for.
        if (!self || m_cancel.isCancelled())
            break;
        if (m_seenRequests.contains(name))
            continue;
        // Every request taken is removed, so the names only save a second
        // read: past so many, none is kept.
        if (m_seenRequests.size() < kSeenRequestLimit)
            m_seenRequests.insert(name);
        QCoro::Task<void> handling = handleRequest(name);
        co_await handling;
    }
    if (!self)
        co_return;
    m_scanning = false;
    emit passEnded();
}

QCoro::Task<void> CodeActRPCWatcher::handleRequest(QString fileName)
{
    QPointer<CodeActRPCWatcher> self(this);
    QByteArray bytes;
    if (!m_inbox.readRegularFile(fileName, &bytes, nullptr, kRequestLimit))
        co_return;

    // The block publishes whole requests by a rename: {"body", "mac"}, the
    // body {"id", "tool", "args"} signed with the run's secret, the id the
    // file's name. Anything else came from elsewhere, or is a copy of a
    // request under another name, and gets no answer.
    const QJsonObject envelope = QJsonDocument::fromJson(bytes).object();
    // The body travels as a string inside the envelope, so the signature is computed over its
    // exact text and does not depend on how JSON would be written out again.
    const QByteArray body = envelope.value("body"_L1).toString().toUtf8();
    // A run without a secret yields an empty expected value, which the check below turns into a
    // refusal of every request.
    const QByteArray expectedMac = m_run.secret.isEmpty() ? QByteArray() : hmacSha256(m_run.secret, body).toHex();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonObject request = document.object();
    if (expectedMac.isEmpty() || !constantTimeEquals(expectedMac, envelope.value("mac"_L1).toString().toLatin1())
        || !document.isObject() || request.value("id"_L1).toString() + u".req.json"_s != fileName) {
        // Not from the block of this run: neither run nor answered.
        qCWarning(lcAssistant).noquote() << "CodeActRPCWatcher: dropped a request not signed by this run:" << fileName;
        m_inbox.remove(fileName);
        co_return;
    }
    // With a limit of 3, the third request finds m_calls at 2 and goes on, and the fourth is
    // refused. Unsigned files were dropped before this, so they use up none of the block's calls.
    if (m_calls >= m_run.callLimit) {
        writeAnswer(fileName, callLimitRefusal(request.value("tool"_L1).toString().left(200), m_run.callLimit), true,
                    QString());
        m_inbox.remove(fileName);
        co_return;
    }
    // Counted before the remaining checks, so malformed and refused requests use up the limit too.
    ++m_calls;
    if (!request.value("tool"_L1).isString()) {
        writeAnswer(fileName, malformedRequestText(), true, QString());
        m_inbox.remove(fileName);
        co_return;
    }
    const QString toolName = request.value("tool"_L1).toString();
    // Arguments that are missing or not an object become an empty object and are checked against
    // the call sites as such.
    const QJsonObject args = request.value("args"_L1).toObject();
    // Guest root can take the secret from the block; the code is the host's
    // own: a request no call in it could make is not run, nor shown as the
    // block's call.
    std::optional<QString> refusal;
    // python_act skips both call site checks so that it gets its own refusal further down, which
    // is also logged as an event.
    if (toolName != "python_act"_L1 && !m_run.callSites.contains(toolName))
        refusal = unnamedToolRefusal(toolName);
    else if (toolName != "python_act"_L1 && !CodeActRuntime::admitsCall(m_run.callSites, toolName, args))
        refusal = unwrittenArgumentsRefusal(toolName);
    if (refusal) {
        qCWarning(lcAssistant) << "CodeActRPCWatcher: refused a request no call in the block's code makes:"
                               << RedactedPreview::left(toolName, 200);
        writeAnswer(fileName, *refusal, true, QString());
        m_inbox.remove(fileName);
        co_return;
    }

    ToolCall call;
    // The host makes a new id for the call; the request's own id serves only to match the file
    // name. The answer and the event both carry this one.
    call.id = uuidText(QUuid::createUuid());
    call.name = toolName;
    for (auto it = args.begin(); it != args.end(); ++it)
        call.arguments.insert(it.key(), ToolValue::fromAny(it.value()));

    const qint64 startEpochMs = QDateTime::currentMSecsSinceEpoch();
    // The duration comes from an elapsed timer, so a change of the system clock during the call
    // affects the two epoch values but not the duration.
    QElapsedTimer started;
    started.start();
    ToolResultPayload result;
    if (toolName == "python_act"_L1) {
        result = ToolResultPayload{call.id, nestedRunRefusal(), true, false};
    } else if (!m_router) {
        result = ToolResultPayload{call.id, u"The tool router is not available."_s, true, false};
    } else {
        // A parent message id that is absent or does not parse becomes a null UUID, and the call
        // is dispatched all the same.
        const CodeActBlockID block{parseUuid(m_run.parentMessageID.value_or(QString())).value_or(QUuid()),
                                   m_run.parentToolCallID};
        QCoro::Task<ToolResultPayload> dispatching =
            m_router->dispatch(call, m_cancel, m_run.conversationID, block);
        result = co_await dispatching;
    }
    // The dispatch may have waited long enough for the watcher to be destroyed; nothing below may
    // touch a member before this check.
    if (!self)
        co_return;
    const double durationMs = double(started.nsecsElapsed()) / 1e6;
    // The answer goes out before the event is logged, so the waiting block is not held up by the
    // event store.
    writeAnswer(fileName, result.content, result.isError, call.id);

    // Reached by dispatched calls, nested python_act refusals and calls without a router; requests
    // refused earlier have returned and leave no event.
    if (m_eventStore) {
        QJsonObject metadata{
            {"parentToolCallID"_L1, m_run.parentToolCallID},
            {"origin"_L1, "codeact"_L1},
            {"depth"_L1, "1"_L1},
            {"toolCallID"_L1, call.id},
            {"outputBytes"_L1, QString::number(result.content.toUtf8().size())},
            {"startEpochMs"_L1, epochText(startEpochMs)},
            {"endEpochMs"_L1, epochText(QDateTime::currentMSecsSinceEpoch())},
            {"inputBytes"_L1, QString::number(QJsonDocument(args).toJson(QJsonDocument::Compact).size())},
        };
        AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
        event.toolName = toolName;
        event.outputStatus = !result.isError;
        event.durationMs = durationMs;
        if (result.isError)
            event.errorCode = u"TOOL_ERROR"_s;
        event.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
        event.conversationID = uuidText(m_run.conversationID);
        event.messageID = m_run.parentMessageID;
        m_eventStore->log(event);
    }
    m_inbox.remove(fileName);
}

void CodeActRPCWatcher::writeAnswer(const QString& requestName, const QString& content, bool isError,
                                    const QString& toolCallID)
{
    // sizeof counts the terminating null, hence the minus one: nine characters come off, and
    // "a1.req.json" is answered in "a1.resp.json".
    const QString answerName = requestName.chopped(qsizetype(sizeof(".req.json") - 1)) + u".resp.json"_s;
    const QJsonObject answer{{"content"_L1, content}, {"isError"_L1, isError}, {"tool_call_id"_L1, toolCallID}};
    // Replaced whole, so the block never reads half an answer.
    QString error;
    if (!m_outbox.replaceFile(answerName, QJsonDocument(answer).toJson(QJsonDocument::Compact), &error))
        qCWarning(lcAssistant).noquote() << "CodeActRPCWatcher: cannot write an answer:" << error;
}
