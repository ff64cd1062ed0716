/*
 * Sorts a user's text into a tier by its word count, by phrases that suggest several steps, and by
 * whether tools were used in the last few messages. The checks run in a fixed order, and the first
 * that matches decides. Tool activity comes before the plain length rules because it reverses the
 * meaning of a short text. Nothing is stored between calls, so the same text and conversation give
 * the same tier.
 */
#include "assistant/TurnComplexity.h"

#include "conversation/Conversation.h"
#include "core/EnumNames.h"
#include "core/Text.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr std::array<EnumName<TurnComplexity>, 3> kTierNames{{
    {TurnComplexity::trivial, "trivial"},
    {TurnComplexity::standard, "standard"},
    {TurnComplexity::complex, "complex"},
}};

// Each with its leading space, so a marker at the very start of a text
// does not count.
constexpr std::array<QLatin1StringView, 11> kMultiStepMarkers{{
    " then "_L1, " after that"_L1, " followed by "_L1, " next, "_L1, " first, "_L1, " second, "_L1,
    " step 1"_L1, " step 2"_L1, " 1."_L1, " 2."_L1, " 3."_L1,
}};

constexpr int kActivityWindow = 4;

// The messages from `count` before the end; all of them when there are fewer.
qsizetype firstOfLast(const Conversation& conversation, int count)
{
    // With 10 messages and a count of 4 this gives 6, and with 3 messages it gives 0. A negative
    // count is taken as 0 and selects no message.
    return std::max<qsizetype>(0, conversation.messages.size() - std::max(count, 0));
}

bool hasRecentToolActivity(const Conversation& conversation)
{
    for (qsizetype i = firstOfLast(conversation, kActivityWindow); i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages.at(i);
        if (message.role == MessageRole::tool)
            return true;
        if (message.role == MessageRole::assistant && message.toolCalls && !message.toolCalls->isEmpty())
            return true;
    }
    return false;
}

// Expects lower-case text, as the markers are lower-case and the search is case-sensitive.
bool hasMultiStepMarker(const QString& lower)
{
    return std::any_of(kMultiStepMarkers.begin(), kMultiStepMarkers.end(),
                       [&](QLatin1StringView marker) { return lower.contains(marker); });
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(TurnComplexity, kTierNames, turnComplexityFromString, allTurnComplexities)

TurnComplexity classifyTurnComplexity(const QString& latestUserText, const Conversation& conversation, bool force)
{
    const QString trimmed = latestUserText.trimmed();
    if (trimmed.isEmpty())
        return TurnComplexity::standard;
    if (force)
        return TurnComplexity::complex;

    const QString lower = trimmed.toLower();
    const qsizetype words = countBlankSeparatedWords(trimmed);

    // After tool activity 5 to 24 words are standard; without it 1 to 8 are trivial and 9 to 24
    // standard. So "yes, go ahead" is complex right after a tool call and trivial otherwise.
    if (hasRecentToolActivity(conversation)) {
        // A short reply such as a confirmation continues the work in progress.
        if (words <= 4 || words > 24 || hasMultiStepMarker(lower))
            return TurnComplexity::complex;
        return TurnComplexity::standard;
    }
    if (words > 24 || hasMultiStepMarker(lower))
        return TurnComplexity::complex;
    if (words <= 8)
        return TurnComplexity::trivial;
    return TurnComplexity::standard;
}

QSet<QString> recentToolNames(const Conversation& conversation, int count)
{
    QSet<QString> names;
    for (qsizetype i = firstOfLast(conversation, count); i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages.at(i);
        if (!message.toolCalls)
            continue;
        for (const ToolCall& call : *message.toolCalls)
            names.insert(call.name);
    }
    return names;
}
