#include "conversation/ConversationSummary.h"

#include "conversation/Conversation.h"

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
    summary.messageIDs.reserve(conversation.messages.size());
    for (const AssistantMessage& message : conversation.messages)
        summary.messageIDs.append(message.id);
    return summary;
}
