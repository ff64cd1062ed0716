#pragma once

#include "providers/ProviderFamily.h"

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// Why a model stopped answering, in one vocabulary for the three families.
// Stored in a message's metadata as the raw text.
enum class StopReason {
    endTurn,        // "end_turn": the model finished
    toolUse,        // "tool_use": it stopped to call tools
    maxTokens,      // "max_tokens": cut at the output-token cap
    stopSequence,   // "stop_sequence"
    contentFilter,  // "content_filter": refused or blocked by a safety filter
    other,          // "other": any reason not named above
};

QString toString(StopReason reason);
std::optional<StopReason> stopReasonFromString(QStringView text);
const std::array<StopReason, 6>& allStopReasons();

// The provider's own reason ("length", "MAX_TOKENS", "tool_use", …).
StopReason stopReasonFromProvider(ProviderFamily family, const QString& providerReason);
