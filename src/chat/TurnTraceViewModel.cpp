/*
 * Loads the spans of one turn and works out what a waterfall view draws from them. A new store,
 * conversation or turn, or turning activity on, leads to restart(), which puts an empty trace in
 * place and, when everything needed is set, starts a read whose result land() moves in. Live
 * events are merged into that same trace, and spansChanged tells QML to ask for the rows, ticks
 * and summary again. These are not cached but computed from spans() and timeRange() on request, so
 * they share one time scale. Export writes the same spans, after waiting for the known secrets if
 * they are still loading.
 */
#include "chat/TurnTraceViewModel.h"

#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/SaveDestination.h"
#include "core/SecretRedaction.h"
#include "storage/OtlpTraceExport.h"

#include <QPointer>
#include <QUrl>
#include <QUuid>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// spans() returns a reference, so the empty answer has to be an object that outlives the call.
const QList<TraceSpan> kNoSpans;

// Text that is no UUID gives the null UUID, which restart() takes as a reason not to read.
QUuid uuidOf(const QString& text)
{
    return QUuid::fromString(text);
}

} // namespace

TurnTraceViewModel::TurnTraceViewModel(QObject* parent) : QObject(parent) {}

const QList<TraceSpan>& TurnTraceViewModel::spans() const
{
    return m_trace ? m_trace->spans() : kNoSpans;
}

void TurnTraceViewModel::setEventStore(AgentEventStore* store)
{
    // Without this check, setting the same store again would throw away the loaded trace and read
    // it anew. The id setters do the same.
    if (m_store == store)
        return;
    m_store = store;
    emit scopeChanged();
    restart();
}

void TurnTraceViewModel::setConversationID(const QString& id)
{
    if (m_conversationID == id)
        return;
    m_conversationID = id;
    emit scopeChanged();
    restart();
}

void TurnTraceViewModel::setTurnID(const QString& id)
{
    if (m_turnID == id)
        return;
    m_turnID = id;
    emit scopeChanged();
    restart();
}

void TurnTraceViewModel::setActive(bool active)
{
    if (m_active == active)
        return;
    m_active = active;
    emit activeChanged();
    // Turning off only stops the following: the spans stay, to be shown or exported. Turning on
    // reads from the log again, which brings in what was logged in between.
    if (active)
        restart();
    else
        m_follower.stop();
}

void TurnTraceViewModel::restart()
{
    // The follower stops before the trace is swapped, because its callbacks write to whatever
    // m_trace holds when they run.
    m_follower.stop();
    const QUuid conversation = uuidOf(m_conversationID), turn = uuidOf(m_turnID);
    // The empty trace is announced even if no read follows, so the views let go of the former
    // turn's spans at once.
    m_trace = std::make_unique<TurnTrace>(conversation, turn);
    emit spansChanged();
    if (!m_active || !m_store || conversation.isNull() || turn.isNull())
        return;
    auto follow = [this](const AgentEvent& event) {
        if (m_trace && m_trace->mergeLiveEvent(event))
            emit spansChanged();
    };
    m_follower.start<TurnTrace>(this, m_store, follow, reader(), [this](TurnTrace loaded) { land(std::move(loaded)); });
}

// The closure holds copies of the ids and fills a trace of its own, so the worker shares neither
// the members nor the displayed trace. The two meet only in land().
std::function<TurnTrace()> TurnTraceViewModel::reader() const
{
    return [store = m_store, conversation = uuidOf(m_conversationID), turn = uuidOf(m_turnID)] {
        TurnTrace trace(conversation, turn);
        if (store)
            trace.loadSpans(*store);
        return trace;
    };
}

// Replaces the whole trace. m_trace is not checked here: restart() creates it before it starts a
// read, and reload() starts none without it.
void TurnTraceViewModel::land(TurnTrace loaded)
{
    *m_trace = std::move(loaded);
    emit spansChanged();
}

// Unlike restart(), this keeps the present spans on view until the new read lands.
void TurnTraceViewModel::reload()
{
    if (m_store && m_trace && m_active)
        m_follower.reload<TurnTrace>(this, reader(), [this](TurnTrace loaded) { land(std::move(loaded)); });
}

std::pair<QDateTime, QDateTime> TurnTraceViewModel::timeRange() const
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<TraceSpan>& all = spans();
    if (all.isEmpty())
        return {now, now};
    // Looks at every span, since the one that starts first need not end last: spans of 0 to 900 ms
    // and 100 to 400 ms give 0 to 900 ms.
    QDateTime lower = all.first().startTime, latest = all.first().endTime;
    for (const TraceSpan& span : all) {
        lower = std::min(lower, span.startTime);
        latest = std::max(latest, span.endTime);
    }
    if (latest < lower)
        return {now, now};
    // A lone span of no length still gets a range of one millisecond.
    return {lower, std::max(latest, lower.addMSecs(1))};
}

// Milliseconds are cut, not rounded: 999.9 gives "999ms", while 1500 gives "1.50s". Anything below
// 1, negative values included, reads "0ms".
QString TurnTraceViewModel::formatDuration(double ms)
{
    if (ms < 1)
        return u"0ms"_s;
    if (ms < 1000)
        return QString::number(qint64(std::trunc(ms))) + u"ms"_s;
    return QString::asprintf("%.2fs", ms / 1000);
}

// Units are powers of 1024: 1536 gives "1.5 KB" and 1048576 gives "1.00 MB".
QString TurnTraceViewModel::formatBytes(qint64 bytes)
{
    if (bytes >= 1048576)
        return QString::asprintf("%.2f MB", double(bytes) / 1048576);
    if (bytes >= 1024)
        return QString::asprintf("%.1f KB", double(bytes) / 1024);
    return QString::number(bytes) + u" B"_s;
}

// In a range of 2000 ms, a span that starts after 500 ms and lasts 1000 ms gives start 0.25 and
// width 0.5.
std::pair<double, double> TurnTraceViewModel::barGeometry(const TraceSpan& span) const
{
    const auto [lower, upper] = timeRange();
    // At least 1, because the range without spans is empty and would divide by zero.
    const double total = std::max<double>(double(lower.msecsTo(upper)), 1);
    const double start = std::clamp(double(lower.msecsTo(span.startTime)) / total, 0.0, 1.0);
    // The width is held to the room right of the start, so a bar cannot run past the area's end.
    const double width = std::clamp(span.durationMs / total, 0.0, 1.0 - start);
    return {start, width};
}

QString TurnTraceViewModel::summaryText() const
{
    const QList<TraceSpan>& all = spans();
    if (all.isEmpty())
        return u"No spans recorded"_s;
    const auto countOf = [&](auto predicate) { return std::count_if(all.cbegin(), all.cend(), predicate); };
    const auto counted = [](qsizetype count, const QString& noun) {
        return QString::number(count) + u' ' + noun + (count == 1 ? u""_s : u"s"_s);
    };
    QStringList parts{counted(all.size(), u"span"_s)};
    // Counts of zero are left out: five spans with two tool calls, one model call and no error
    // over 1500 ms read "5 spans · 2 tools · 1 LLM · 1.50s".
    if (const auto tools = countOf([](const TraceSpan& s) { return s.kind == TraceSpanKind::toolCall; }))
        parts << counted(tools, u"tool"_s);
    if (const auto models = countOf([](const TraceSpan& s) { return s.kind == TraceSpanKind::apiCall; }))
        parts << QString::number(models) + u" LLM"_s;
    // success is empty while a span runs, and an empty optional does not equal false. Testing
    // !s.success instead would count running spans as errors.
    if (const auto errors = countOf([](const TraceSpan& s) { return s.success == false; }))
        parts << counted(errors, u"error"_s);
    const auto [lower, upper] = timeRange();
    parts << formatDuration(double(lower.msecsTo(upper)));
    return parts.join(u" · "_s);
}

QStringList TurnTraceViewModel::tickLabels() const
{
    const auto [lower, upper] = timeRange();
    const double total = std::max<double>(double(lower.msecsTo(upper)), 1);
    QStringList labels;
    // Five ticks from 0 to the full range, both ends included: 2000 ms gives "0ms", "500ms",
    // "1.00s", "1.50s", "2.00s".
    for (int i = 0; i < 5; ++i)
        labels << formatDuration(i * 0.25 * total);
    return labels;
}

QVariantList TurnTraceViewModel::spanRows() const
{
    const QDateTime lower = timeRange().first;
    QVariantList rows;
    for (const TraceSpan& span : spans()) {
        QVariantList details{
            QVariantMap{{u"label"_s, u"KIND"_s}, {u"value"_s, label(span.kind)}},
            QVariantMap{{u"label"_s, u"DURATION"_s}, {u"value"_s, formatDuration(span.durationMs)}},
            QVariantMap{{u"label"_s, u"STARTED"_s},
                        {u"value"_s, u"+"_s + formatDuration(double(lower.msecsTo(span.startTime)))}},
        };
        auto line = [&details](const QString& name, const QString& value, bool isError = false) {
            details.append(QVariantMap{{u"label"_s, name}, {u"value"_s, value}, {u"isError"_s, isError}});
        };
        if (span.inputBytes)
            line(u"INPUT"_s, formatBytes(*span.inputBytes));
        if (span.outputBytes)
            line(u"OUTPUT"_s, formatBytes(*span.outputBytes));
        if (span.inputTokens)
            line(u"INPUT TOKENS"_s, QString::number(*span.inputTokens));
        if (span.outputTokens)
            line(u"OUTPUT TOKENS"_s, QString::number(*span.outputTokens));
        // The total gets a row only when neither the input nor the output count is known.
        if (span.totalTokens && !span.inputTokens && !span.outputTokens)
            line(u"TOKENS"_s, QString::number(*span.totalTokens));
        if (span.cost && *span.cost > 0)
            line(u"COST"_s, QString::asprintf("$%.5f", *span.cost));
        if (span.errorCode)
            line(u"ERROR"_s, *span.errorCode, true);
        if (span.depth >= 1)
            line(u"DEPTH"_s, QString::number(span.depth) + u" (sub-agent)"_s);
        const auto [start, width] = barGeometry(span);
        // The empty success is tested first, as it must not be dereferenced; it reads "running".
        rows.append(QVariantMap{
            {u"id"_s, span.id},
            {u"kindLabel"_s, label(span.kind)},
            {u"symbol"_s, symbol(span.kind)},
            {u"color"_s, color(span.kind)},
            {u"displayName"_s, span.displayName},
            {u"depth"_s, span.depth},
            {u"success"_s, !span.success ? u"running"_s : *span.success ? u"ok"_s : u"failed"_s},
            {u"start"_s, start},
            {u"width"_s, width},
            {u"durationText"_s, formatDuration(span.durationMs)},
            {u"details"_s, details},
        });
    }
    return rows;
}

void TurnTraceViewModel::jumpToChat()
{
    if (m_chat)
        m_chat->selectConversation(m_conversationID, m_turnID);
}

bool TurnTraceViewModel::exportTrace(const QUrl& chosen, bool replace)
{
    if (SaveDestination::localPath(chosen).isEmpty())
        return false;
    if (SecretRedaction::knownSecretsAreLoaded())
        return writeTrace(chosen, replace);
    // The lambda captures nothing on purpose. A coroutine copies its parameters into its own
    // frame, but captures would live in the lambda object, which is gone once exportTrace()
    // returns.
    auto writing = [](QPointer<TurnTraceViewModel> self, QUrl chosen, bool replace) -> QCoro::Task<void> {
        co_await SecretRedaction::whenKnownSecretsLoaded();
        // The view model may have been destroyed during the wait.
        if (self)
            self->writeTrace(chosen, replace);
    };
    runDetached(writing(QPointer<TurnTraceViewModel>(this), chosen, replace), lcAssistant,
                u"TurnTraceViewModel: export"_s);
    return true;
}

bool TurnTraceViewModel::writeTrace(const QUrl& chosen, bool replace)
{
    const QByteArray document = OtlpTraceExport::exportOTLP(spans(), uuidOf(m_conversationID), uuidOf(m_turnID));
    SaveDestination::Saved saved;
    // An empty document counts as a failed encoding, and no file is written.
    if (document.isEmpty())
        saved.error = u"The trace could not be encoded."_s;
    else
        saved = SaveDestination::save(chosen, proposedFileName(),
                                      replace ? SaveDestination::Existing::replace : SaveDestination::Existing::keep, document);
    // Error and path are both set on each attempt before the one signal, so a success also clears
    // an earlier error.
    const QString error = saved.error;
    m_lastError = error;
    m_exportedPath = saved.path;
    emit lastErrorChanged();
    return error.isEmpty();
}

QString TurnTraceViewModel::proposedFileName() const
{
    return u"trace-"_s + m_turnID.left(8) + u".json"_s;
}
