#pragma once

#include "storage/ConversationPrivacy.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

struct Conversation;

// What a conversation list shows of a conversation, without its messages:
// the store lists these from what the search index keeps beside the files,
// and the whole conversation is read only when it is opened.
struct ConversationSummary {
    QUuid id;
    QString title;
    std::optional<QUuid> profileID;
    bool isPinned = false;
    std::optional<QString> folderName;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> sourcePlatform;
    std::optional<QUuid> parentID;
    std::optional<QUuid> forkedFromMessageID;
    ConversationPrivacy privacy = ConversationPrivacy::normal;
    QString previewText;      // Conversation::previewText
    QList<QUuid> messageIDs;  // in order: the message count, and where a fork left its parent

    static ConversationSummary of(const Conversation& conversation);
    bool operator==(const ConversationSummary&) const = default;
};
