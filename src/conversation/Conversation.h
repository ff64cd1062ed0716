#pragma once

#include "conversation/CollaborationSession.h"
#include "conversation/AssistantMessage.h"
#include "storage/ConversationPrivacy.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

// A summary standing in for older messages that context compaction took
// out of the live history; the originals are kept so they can be restored.
struct CompactedSegment {
    QUuid id;
    QDateTime compactedAt;
    QString summary;
    QList<AssistantMessage> originalMessages;  // in their conversation order

    QJsonObject toJson() const;
    static CompactedSegment fromJson(const QJsonValue& json);
    bool operator==(const CompactedSegment&) const = default;
};

// One chat and everything kept about it; the unit of storage (one JSON file
// per conversation). Reading is tolerant of missing keys and strict about
// the values of keys that are present, except that a message which cannot
// be decoded is left out (and logged) rather than losing the whole chat.
struct Conversation {
    QUuid id;
    QString title;
    QList<AssistantMessage> messages;
    std::optional<QUuid> profileID;
    std::optional<CollaborationSession> collaborationSession;
    bool isPinned = false;
    std::optional<QString> folderName;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QString> sourcePlatform;
    std::optional<QList<CompactedSegment>> compactedHistory;
    std::optional<QUuid> parentID;
    std::optional<QUuid> forkedFromMessageID;
    ConversationPrivacy privacy = ConversationPrivacy::normal;

    static constexpr const char* newTitle = "New Conversation";
    // The word the app's own loops ask the model to begin a line with when
    // its self-review passes: meant for the loop, never for a person.
    static constexpr const char* reviewPassedMarker = "REVIEW_PASSED";

    // A new, empty conversation: fresh id, "New Conversation", both dates now.
    static Conversation make(ConversationPrivacy privacy = ConversationPrivacy::normal);

    // The last assistant message's text, else the last user message's,
    // else "Empty conversation". In a reply to the app's own prompt the
    // review marker is left out, and a reply that was nothing else gives
    // way to the reply before it.
    QString previewText() const;
    // Appends and moves updatedAt to now.
    void appendMessage(AssistantMessage message);
    // A conversation still titled "New Conversation" takes its title from
    // the first user message: trimmed, at most 60 characters as the user
    // sees them, "…" appended when cut. updatedAt stays.
    void autoTitle();
    // The title autoTitle makes of a first message's text.
    static QString titleFromText(const QString& messageText);

    QJsonObject toJson() const;
    // Throws JsonDecodeError. An undecodable message is left out with a log
    // line and counted in `leftOutMessages` (when given), so one bad message
    // never costs the whole conversation.
    static Conversation fromJson(const QJsonValue& json, int* leftOutMessages = nullptr);
    bool operator==(const Conversation&) const = default;
};
