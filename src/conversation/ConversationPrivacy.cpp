/*
 * Turns a conversation's privacy into the word stored for it and back; both directions must keep
 * the same words, or stored values no longer read back.
 */
#include "conversation/ConversationPrivacy.h"

QString toString(ConversationPrivacy privacy)
{
    switch (privacy) {
    case ConversationPrivacy::normal:
        return QStringLiteral("normal");
    case ConversationPrivacy::ephemeral:
        return QStringLiteral("ephemeral");
    case ConversationPrivacy::incognito:
        return QStringLiteral("incognito");
    }
    return QStringLiteral("normal");
}

std::optional<ConversationPrivacy> conversationPrivacyFromString(const QString& text)
{
    if (text == QLatin1String("normal"))
        return ConversationPrivacy::normal;
    if (text == QLatin1String("ephemeral"))
        return ConversationPrivacy::ephemeral;
    if (text == QLatin1String("incognito"))
        return ConversationPrivacy::incognito;
    // The match is exact: "Normal" gives nothing, and the caller decides what that means.
    return std::nullopt;
}
