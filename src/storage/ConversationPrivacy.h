#pragma once

#include <QString>

#include <array>
#include <optional>

// How private a conversation is. Ephemeral and incognito conversations are
// never written to disk, their agent events included; incognito ones also
// leave no trace in memory or critique.
enum class ConversationPrivacy {
    normal,
    ephemeral,
    incognito,
};

// "normal", "ephemeral", "incognito".
QString toString(ConversationPrivacy privacy);
std::optional<ConversationPrivacy> conversationPrivacyFromString(QStringView text);
const std::array<ConversationPrivacy, 3>& allConversationPrivacies();
