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
    QString runGoal;          // runGoalOf(the conversation)
    QList<QUuid> messageIDs;  // in order: the message count, and where a fork left its parent

    static ConversationSummary of(const Conversation& conversation);
    // How the app's own loops name a run's goal, and the phase at hand, on
    // lines of their prompt.
    static constexpr const char* runGoalLabel = "Overall goal: ";
    static constexpr const char* runPhaseLabel = "Current phase: ";
    // What a run of the app's own loops is about, when the conversation
    // began with that run's prompt (a phase of an "/auto" run, a scheduled
    // prompt): the goal its first prompt names, else (a run without a
    // planner has none) its phase. Empty for a conversation that began with
    // the person's own message.
    static QString runGoalOf(const Conversation& conversation);
    bool operator==(const ConversationSummary&) const = default;
};
