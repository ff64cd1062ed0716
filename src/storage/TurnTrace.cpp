/*
 * Derives the spans of one turn from agent events, in bulk through loadSpans() or singly through
 * mergeLiveEvent(). Both filter with belongsToTurn() and build with spanFromEvent(), so an event
 * gives the same span by either path. The number and time readers return nothing for an absent or
 * malformed value; the span then falls back to the event's own fields or a default, or leaves that
 * field empty.
 */
#include "storage/TurnTrace.h"

#include "core/Saturating.h"
#include "core/UuidText.h"
#include "storage/AgentEventStore.h"

#include <QTimeZone>

#include <algorithm>
#include <cmath>

namespace {

// Keep in step with kindOf(): a type mapped there but absent here would appear when merged live
// and vanish at the next loadSpans().
constexpr AgentEventType kSpanTypes[] = {
    AgentEventType::toolCall,     AgentEventType::apiCall,         AgentEventType::memoryAccess,
    AgentEventType::healingEvent, AgentEventType::skillInvocation,
};

// Applied to each query before the turn filter, so events of other turns use up the limit too.
constexpr int kEventsPerType = 500;

// Beyond about 275,000 years either way a time is not a time.
constexpr double kLargestEpochMs = 8.64e15;

std::optional<TraceSpanKind> kindOf(AgentEventType type)
{
    switch (type) {
    case AgentEventType::toolCall:
        return TraceSpanKind::toolCall;
    case AgentEventType::apiCall:
        return TraceSpanKind::apiCall;
    case AgentEventType::memoryAccess:
        return TraceSpanKind::memoryAccess;
    case AgentEventType::healingEvent:
        return TraceSpanKind::healingEvent;
    case AgentEventType::skillInvocation:
        return TraceSpanKind::skillInvocation;
    default:
        return std::nullopt;
    }
}

// Decimal digits with an optional sign, nothing else, within 64 bits.
std::optional<qint64> readInteger(const AgentEventMetadata& metadata, const QString& key)
{
    const auto it = metadata.constFind(key);
    if (it == metadata.constEnd())
        return std::nullopt;
    const QString& text = *it;
    // Starts the digit check after a sign. An empty text (0 of 0) and a lone "-" (1 of 1) both
    // have no digits left and are refused below.
    qsizetype digits = (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) ? 1 : 0;
    if (digits == text.size())
        return std::nullopt;
    for (qsizetype i = digits; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    // The loop proves the form but not the size: 9223372036854775808 is all digits, yet one too
    // large, and ok turns false.
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// The whole text must be a number: no blanks around it, nothing after it.
std::optional<double> readDouble(const AgentEventMetadata& metadata, const QString& key)
{
    const auto it = metadata.constFind(key);
    // Comparing lengths refuses blanks at either end: " 12" has three characters but two once
    // trimmed.
    if (it == metadata.constEnd() || it->isEmpty() || it->trimmed().size() != it->size())
        return std::nullopt;
    bool ok = false;
    const double value = it->toDouble(&ok);
    return ok ? std::optional<double>(value) : std::nullopt;
}

std::optional<QDateTime> readEpochTime(const AgentEventMetadata& metadata, const QString& key)
{
    const std::optional<double> ms = readDouble(metadata, key);
    if (!ms || !std::isfinite(*ms) || std::abs(*ms) > kLargestEpochMs)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(saturatingInt64(std::round(*ms)), QTimeZone::utc());
}

std::optional<QString> readText(const AgentEventMetadata& metadata, const QString& key)
{
    const auto it = metadata.constFind(key);
    return it == metadata.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

void sortByStart(QList<TraceSpan>& spans)
{
    // Stable, so spans that start at the same moment keep the order in which they were appended.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const TraceSpan& a, const TraceSpan& b) { return a.startTime < b.startTime; });
}

} // namespace

TurnTrace::TurnTrace(const QUuid& conversationID, const QUuid& turnID)
    : m_conversationText(uuidText(conversationID)), m_turnText(uuidText(turnID))
{
}

bool TurnTrace::belongsToTurn(const AgentEvent& event) const
{
    return event.conversationID == m_conversationText && event.messageID == m_turnText;
}

void TurnTrace::loadSpans(const AgentEventStore& store)
{
    // Collected in a local list, so an exception from the query leaves the previous spans
    // untouched.
    QList<TraceSpan> spans;
    for (AgentEventType type : kSpanTypes) {
        for (const AgentEvent& event : store.query(type, std::nullopt, std::nullopt, kEventsPerType)) {
            if (!belongsToTurn(event))
                continue;
            if (std::optional<TraceSpan> span = spanFromEvent(event))
                spans.append(std::move(*span));
        }
    }
    sortByStart(spans);
    m_spans = std::move(spans);
}

bool TurnTrace::mergeLiveEvent(const AgentEvent& event)
{
    if (!belongsToTurn(event))
        return false;
    std::optional<TraceSpan> span = spanFromEvent(event);
    if (!span)
        return false;
    // An event can arrive live after loadSpans() has already read it; matching by id keeps one
    // span for it instead of two.
    for (TraceSpan& existing : m_spans) {
        if (existing.id == span->id) {
            existing = std::move(*span);  // in place, without sorting again
            return true;
        }
    }
    m_spans.append(std::move(*span));
    sortByStart(m_spans);
    return true;
}

std::optional<TraceSpan> TurnTrace::spanFromEvent(const AgentEvent& event)
{
    const std::optional<TraceSpanKind> kind = kindOf(event.type);
    if (!kind)
        return std::nullopt;
    const AgentEventMetadata metadata = decodeEventMetadata(event.metadata);

    TraceSpan span;
    span.id = event.id;
    span.kind = *kind;
    span.toolName = event.toolName;
    // The end is settled first because spanStartTime() may count back from it. Without a usable
    // endEpochMs, the event's timestamp serves as the end.
    span.endTime = readEpochTime(metadata, QStringLiteral("endEpochMs")).value_or(event.timestamp);
    span.startTime = spanStartTime(metadata, event, span.endTime);
    // A logged duration wins even when it differs from the two times. Otherwise the gap is used:
    // 3800 to 5000 gives 1200, and a start after the end gives 0.
    if (event.durationMs) {
        span.durationMs = *event.durationMs;
    } else {
        span.durationMs = double(std::max<qint64>(0, span.startTime.msecsTo(span.endTime)));
    }
    span.depth = spanDepth(metadata);
    span.displayName = spanDisplayName(event, *kind, metadata);
    span.success = event.outputStatus;
    span.errorCode = event.errorCode;
    // A count that does not parse stays empty, so it remains distinct from a real zero.
    span.inputBytes = readInteger(metadata, QStringLiteral("inputBytes"));
    span.outputBytes = readInteger(metadata, QStringLiteral("outputBytes"));
    span.inputTokens = readInteger(metadata, QStringLiteral("inputTokens"));
    span.outputTokens = readInteger(metadata, QStringLiteral("outputTokens"));
    span.totalTokens = event.tokensUsed;
    span.cost = event.cost;
    span.toolCallID = readText(metadata, QStringLiteral("toolCallID"));
    span.provider = readText(metadata, QStringLiteral("provider"));
    span.model = readText(metadata, QStringLiteral("model"));
    return span;
}

// Prefers the logged start, then the end minus the duration, then the end itself. With an end at
// 10000 ms and a duration of 250.4, the start is 9750. The range check comes before the conversion
// to whole milliseconds.
QDateTime TurnTrace::spanStartTime(const AgentEventMetadata& metadata, const AgentEvent& event, const QDateTime& end)
{
    if (std::optional<QDateTime> start = readEpochTime(metadata, QStringLiteral("startEpochMs")))
        return *start;
    if (event.durationMs && std::isfinite(*event.durationMs) && std::abs(*event.durationMs) <= kLargestEpochMs)
        return end.addMSecs(-saturatingInt64(std::round(*event.durationMs)));
    return end;
}

qint64 TurnTrace::spanDepth(const AgentEventMetadata& metadata)
{
    // A missing or unreadable depth counts as the main turn.
    return readInteger(metadata, QStringLiteral("depth")).value_or(0);
}

QString TurnTrace::spanDisplayName(const AgentEvent& event, TraceSpanKind kind, const AgentEventMetadata& metadata)
{
    // This test comes first, so an API call without a tool name shows "LLM Request" even when its
    // metadata names a model.
    if (!event.toolName || event.toolName->isEmpty())
        return label(kind);
    if (kind == TraceSpanKind::apiCall) {
        if (const auto model = metadata.constFind(QStringLiteral("model")); model != metadata.constEnd())
            return QStringLiteral("llm: ") + *model;
    }
    return *event.toolName;
}
