/*
 * Turns the token counts in an answer's metadata into the counts that are priced, taking a missing
 * or negative one as 0.
 */
#include "providers/ModelCallMeter.h"

#include "core/Saturating.h"
#include "providers/ProviderFamily.h"

#include <algorithm>

qint64 ModelCallUsage::billedTotal() const
{
    return saturatingSum(billedInput, output);
}

ModelCallUsage ModelCallUsage::of(const MessageMetadata& metadata, ModelProvider provider)
{
    auto count = [](const std::optional<qint64>& value) { return std::max<qint64>(value.value_or(0), 0); };
    ModelCallUsage usage;
    usage.input = count(metadata.inputTokens);
    usage.output = count(metadata.outputTokens);
    usage.cacheRead = count(metadata.cacheReadInputTokens);
    usage.cacheWrite = count(metadata.cacheCreationInputTokens);
    // With input 100, cache write 20 and cache read 300, an Anthropic answer gets a billedInput of
    // 420, one of another family 100.
    usage.billedInput = providerFamily(provider) == ProviderFamily::anthropic
                            ? saturatingSum(saturatingSum(usage.input, usage.cacheWrite), usage.cacheRead)
                            : usage.input;
    return usage;
}
