/*
 * Copies a conversation's listed fields into a summary and reduces its messages to their ids, a
 * preview and the run goal. The goal is read back out of the text of the first user message.
 */
#include "conversation/ConversationSummary.h"

#include "conversation/Conversation.h"

#include <algorithm>
#include <optional>

ConversationSummary ConversationSummary::of(const Conversation& conversation)
{
    ConversationSummary summary;
    summary.id = conversation.id;
    summary.title = conversation.title;
    summary.profileID = conversation.profileID;
    summary.isPinned = conversation.isPinned;
    summary.folderName = conversation.folderName;
    summary.createdAt = conversation.createdAt;
    summary.updatedAt = conversation.updatedAt;
    summary.sourcePlatform = conversation.sourcePlatform;
    summary.parentID = conversation.parentID;
    summary.forkedFromMessageID = conversation.forkedFromMessageID;
    summary.privacy = conversation.privacy;
    summary.previewText = conversation.previewText();
    summary.runGoal = runGoalOf(conversation);
    // Ids keep the order of the messages, so the list's size is the message count.
    summary.messageIDs.reserve(conversation.messages.size());
    for (const AssistantMessage& message : conversation.messages)
        summary.messageIDs.append(message.id);
    return summary;
}

QString ConversationSummary::runGoalOf(const Conversation& conversation)
{
    // Messages of other roles may come before it; only the first user message decides, so a later
    // agent prompt yields no goal.
    const auto first = std::find_if(conversation.messages.cbegin(), conversation.messages.cend(),
                                    [](const AssistantMessage& message) { return message.role == MessageRole::user; });
    if (first == conversation.messages.cend() || !first->isAgentPrompt())
        return {};
    const QLatin1StringView goalLabel(runGoalLabel);
    const QLatin1StringView phaseLabel(runPhaseLabel);
    // The goal's line comes first and the phase's last: the results of
    // earlier phases, quoted between them, may hold anything.
    std::optional<QStringView> goal;
    // Both views point into the message's text, so they are valid only while the conversation is
    // unchanged; toString() makes the returned copy.
    QStringView phase;
    for (QStringView line : QStringView(first->text).split(u'\n')) {
        // The first goal line wins, even when blank, while each later phase line replaces the one
        // before: phases "A", then "B" give "B".
        if (!goal && line.startsWith(goalLabel))
            goal = line.sliced(goalLabel.size()).trimmed();
        else if (line.startsWith(phaseLabel))
            phase = line.sliced(phaseLabel.size()).trimmed();
    }
    // A blank goal falls back to the phase; with neither label the result is empty.
    return (goal && !goal->isEmpty() ? *goal : phase).toString();
}
