// What the chat view model's files share and the header does not show:
// a turn in flight, the engine the view model owns, and small helpers.
#pragma once

#include "chat/ChatViewModel.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "conversation/StreamedReply.h"
#include "core/Text.h"

#include <algorithm>

// One turn started from the chat: the conversation it belongs to, as the
// assistant service edits it, and what it streamed.
struct ChatViewModel::Turn {
    quint64 serial = 0;
    QString userText;
    Conversation working;  // the service edits it in place
    CancelToken cancel = CancelToken::create();
    // What streamed: what a failed or stopped turn keeps.
    StreamedReply streamed;
    bool stopped = false;
    bool offerWorkflows = true;  // look for a learned workflow first
    bool skipFollowUps = false;  // the person sent on: no clarifying question
    bool autonomous = false;     // offered to the autonomous loop first
    // Refused at a budget pause: the pause banner says so and answers it.
    bool pausedAtBudget = false;
    // A chat-platform turn's own listeners.
    std::function<void(const QString&)> onStreamedText;
    std::shared_ptr<MCPApprovalDelegate> approvalDelegate;
    // The conversation, claimed for the turn until it ends; the service's
    // call, held while the turn's call runs.
    TurnClaims::Claim claim;
    TurnClaims::ServiceTurn serviceHold;
};

struct ChatViewModel::Engine {
    std::shared_ptr<ToolApprovalListModel> approvals;
    std::unique_ptr<AssistantToolRouter> router;
    std::unique_ptr<AssistantService> service;  // uses the router: declared after it
};

namespace chatvm {

inline QString trimmedText(const QString& text)
{
    return trimmedNonEmpty(text).value_or(QString());
}

// `base` with the messages only `extra` has, all ordered by time (stable).
// A compaction either copy holds wins: its segments are kept, and the
// messages folded into them stay out of the list.
inline Conversation mergedConversation(Conversation base, const Conversation& extra)
{
    if (extra.compactedHistory) {
        QList<CompactedSegment> segments = base.compactedHistory.value_or(QList<CompactedSegment>());
        for (const CompactedSegment& segment : *extra.compactedHistory) {
            const bool held = std::any_of(segments.cbegin(), segments.cend(),
                                          [&](const CompactedSegment& s) { return s.id == segment.id; });
            if (!held)
                segments.append(segment);
        }
        std::stable_sort(segments.begin(), segments.end(), [](const CompactedSegment& a, const CompactedSegment& b) {
            return a.compactedAt < b.compactedAt;
        });
        base.compactedHistory = std::move(segments);
    }
    QSet<QUuid> folded;
    for (const CompactedSegment& segment : base.compactedHistory.value_or(QList<CompactedSegment>())) {
        for (const AssistantMessage& message : segment.originalMessages)
            folded.insert(message.id);
    }
    QSet<QUuid> known = folded;
    for (const AssistantMessage& message : base.messages)
        known.insert(message.id);
    for (const AssistantMessage& message : extra.messages) {
        if (!known.contains(message.id))
            base.messages.append(message);
    }
    if (!folded.isEmpty())
        base.messages.removeIf([&](const AssistantMessage& message) { return folded.contains(message.id); });
    std::stable_sort(base.messages.begin(), base.messages.end(),
                     [](const AssistantMessage& a, const AssistantMessage& b) { return a.timestamp < b.timestamp; });
    return base;
}

inline qsizetype indexOfMessageID(const Conversation& conversation, const QUuid& messageID)
{
    for (qsizetype i = 0; i < conversation.messages.size(); ++i) {
        if (conversation.messages[i].id == messageID)
            return i;
    }
    return -1;
}

} // namespace chatvm
