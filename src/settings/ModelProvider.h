#pragma once

#include <QString>
#include <QStringView>

#include <array>
#include <optional>

// The closed list of supported model providers, in picker order. The raw
// value (stored form) is the case name.
enum class ModelProvider {
    none,
    deepseek,
    anthropic,
    openAI,
    google,
    ollama,
    lmStudio,
    openRouter,
    custom,
};

QString toString(ModelProvider provider);
std::optional<ModelProvider> modelProviderFromString(QStringView text);
const std::array<ModelProvider, 9>& allModelProviders();

// The provider's facts (all pure and total over the nine cases).
QString displayName(ModelProvider provider);
// No trailing slash, no version path; the request builders add endpoints.
QString defaultBaseURL(ModelProvider provider);
QString defaultModelName(ModelProvider provider);
bool isLocal(ModelProvider provider);              // ollama, lmStudio
bool usesAnthropicFormat(ModelProvider provider);  // anthropic
bool usesGeminiFormat(ModelProvider provider);     // google
bool supportsOAuth(ModelProvider provider);        // openAI, google
bool isRecommended(ModelProvider provider);        // deepseek
// The symbol shown beside the provider's name.
QString symbolName(ModelProvider provider);
// The placeholder of the provider's API-key field; empty for the providers
// without a key (none, the local servers).
QString apiKeyPlaceholder(ModelProvider provider);

// How a provider authenticates; stored as "api_key", "oauth", "none".
enum class AuthMethod {
    apiKey,
    oauth,
    none,
};

QString toString(AuthMethod method);
std::optional<AuthMethod> authMethodFromString(QStringView text);
const std::array<AuthMethod, 3>& allAuthMethods();
