#pragma once

#include "settings/ModelProvider.h"

// The three wire families every provider speaks one of: requests, whole
// answers and streams all make the same three-way choice.
enum class ProviderFamily {
    anthropic,         // Anthropic Messages
    gemini,            // Google Gemini content generation
    openAICompatible,  // OpenAI-style chat completions: every other provider
};

inline ProviderFamily providerFamily(ModelProvider provider)
{
    if (usesAnthropicFormat(provider))
        return ProviderFamily::anthropic;
    if (usesGeminiFormat(provider))
        return ProviderFamily::gemini;
    return ProviderFamily::openAICompatible;
}
