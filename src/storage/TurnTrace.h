#pragma once

#include "storage/AgentEvent.h"
#include "storage/TraceSpan.h"

#include <QList>
#include <QUuid>

#include <optional>

class AgentEventStore;

// The spans of one assistant turn, derived from the event log: loaded from
// the store, then kept current by merging each newly logged event. Spans are
// never stored. Main thread only.
class TurnTrace {
public:
    TurnTrace(const QUuid& conversationID, const QUuid& turnID);

    // The canonical upper-case texts that events must carry to belong here.
    const QString& conversationText() const { return m_conversationText; }
    const QString& turnText() const { return m_turnText; }

    const QList<TraceSpan>& spans() const { return m_spans; }

    // Replaces the spans with the turn's spans among the newest 500 events
    // of each span-making type, sorted by start time.
    void loadSpans(const AgentEventStore& store);

    // Merges one newly logged event: replaces the span with its id in place,
    // or inserts it by start time. Returns whether the spans changed.
    bool mergeLiveEvent(const AgentEvent& event);

    // The span an event stands for; nothing for types that make no span.
    static std::optional<TraceSpan> spanFromEvent(const AgentEvent& event);
    static QDateTime spanStartTime(const AgentEventMetadata& metadata, const AgentEvent& event, const QDateTime& end);
    static qint64 spanDepth(const AgentEventMetadata& metadata);
    static QString spanDisplayName(const AgentEvent& event, TraceSpanKind kind, const AgentEventMetadata& metadata);

private:
    bool belongsToTurn(const AgentEvent& event) const;

    QString m_conversationText;
    QString m_turnText;
    QList<TraceSpan> m_spans;
};
