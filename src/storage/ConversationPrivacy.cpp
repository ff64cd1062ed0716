/*
 * Holds the one table that pairs each privacy level with its text and hands it to the macro that
 * defines the conversions.
 */
#include "storage/ConversationPrivacy.h"

#include "core/EnumNames.h"

namespace {

constexpr std::array<EnumName<ConversationPrivacy>, 3> kPrivacyNames{{
    {ConversationPrivacy::normal, "normal"},
    {ConversationPrivacy::ephemeral, "ephemeral"},
    {ConversationPrivacy::incognito, "incognito"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(ConversationPrivacy, kPrivacyNames, conversationPrivacyFromString, allConversationPrivacies)
