/*
 * Translates each provider family's stop reasons into the shared StopReason values and ties those
 * values to their stored names. The family selects the vocabulary, and a reason it does not list
 * becomes other instead of an error.
 */
#include "providers/StopReason.h"

#include "core/EnumNames.h"

using namespace Qt::StringLiterals;

namespace {

// These texts end up in message metadata, so changing one changes how stored messages read. A new
// enumerator needs a row here and a larger array size, in the header's allStopReasons too.
constexpr std::array<EnumName<StopReason>, 6> kStopReasonNames{{
    {StopReason::endTurn, "end_turn"},
    {StopReason::toolUse, "tool_use"},
    {StopReason::maxTokens, "max_tokens"},
    {StopReason::stopSequence, "stop_sequence"},
    {StopReason::contentFilter, "content_filter"},
    {StopReason::other, "other"},
}};

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(StopReason, kStopReasonNames, stopReasonFromString, allStopReasons)

StopReason stopReasonFromProvider(ProviderFamily family, const QString& reason)
{
    // Comparison is exact and case-sensitive: "STOP" means endTurn for gemini but other for
    // openAICompatible.
    switch (family) {
    case ProviderFamily::anthropic:
        if (reason == u"end_turn"_s || reason == u"pause_turn"_s)
            return StopReason::endTurn;
        if (reason == u"tool_use"_s)
            return StopReason::toolUse;
        if (reason == u"max_tokens"_s || reason == u"model_context_window_exceeded"_s)
            return StopReason::maxTokens;
        if (reason == u"stop_sequence"_s)
            return StopReason::stopSequence;
        if (reason == u"refusal"_s)
            return StopReason::contentFilter;
        return StopReason::other;
    case ProviderFamily::openAICompatible:
        if (reason == u"stop"_s)
            return StopReason::endTurn;
        if (reason == u"tool_calls"_s || reason == u"function_call"_s)
            return StopReason::toolUse;
        if (reason == u"length"_s)
            return StopReason::maxTokens;
        if (reason == u"content_filter"_s)
            return StopReason::contentFilter;
        return StopReason::other;
    case ProviderFamily::gemini:
        // No gemini reason maps to toolUse, so tool calls of that family cannot be recognised by
        // this value.
        if (reason == u"STOP"_s)
            return StopReason::endTurn;
        if (reason == u"MAX_TOKENS"_s)
            return StopReason::maxTokens;
        if (reason == u"SAFETY"_s || reason == u"RECITATION"_s || reason == u"BLOCKLIST"_s
            || reason == u"PROHIBITED_CONTENT"_s || reason == u"SPII"_s || reason == u"IMAGE_SAFETY"_s)
            return StopReason::contentFilter;
        return StopReason::other;
    }
    // Reached when family holds a value outside the enumerators.
    return StopReason::other;
}
