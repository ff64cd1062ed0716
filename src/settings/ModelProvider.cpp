#include "settings/ModelProvider.h"

#include "core/EnumNames.h"

namespace {

struct ProviderFacts {
    ModelProvider provider;
    const char* displayName;
    const char* baseURL;
    const char* modelName;
};

// Local servers are reached on the loopback address, not "localhost", so an
// IPv6-first resolver cannot miss a server bound to 127.0.0.1 only.
constexpr std::array<ProviderFacts, 9> kProviders{{
    {ModelProvider::none, "Not Set Up", "", ""},
    {ModelProvider::deepseek, "DeepSeek", "https://api.deepseek.com", "deepseek-chat"},
    {ModelProvider::anthropic, "Anthropic (Claude)", "https://api.anthropic.com", "claude-sonnet-4-20250514"},
    {ModelProvider::openAI, "OpenAI (GPT)", "https://api.openai.com", "gpt-4o"},
    {ModelProvider::google, "Google (Gemini)", "https://generativelanguage.googleapis.com", "gemini-2.0-flash"},
    {ModelProvider::ollama, "Ollama", "http://127.0.0.1:11434", "llama3.1"},
    {ModelProvider::lmStudio, "LM Studio", "http://127.0.0.1:1234", ""},
    {ModelProvider::openRouter, "OpenRouter", "https://openrouter.ai/api", "anthropic/claude-sonnet-4-20250514"},
    {ModelProvider::custom, "Custom API", "", ""},
}};

constexpr std::array<EnumName<ModelProvider>, 9> kProviderNames{{
    {ModelProvider::none, "none"},
    {ModelProvider::deepseek, "deepseek"},
    {ModelProvider::anthropic, "anthropic"},
    {ModelProvider::openAI, "openAI"},
    {ModelProvider::google, "google"},
    {ModelProvider::ollama, "ollama"},
    {ModelProvider::lmStudio, "lmStudio"},
    {ModelProvider::openRouter, "openRouter"},
    {ModelProvider::custom, "custom"},
}};

constexpr std::array<EnumName<AuthMethod>, 3> kAuthMethodNames{{
    {AuthMethod::apiKey, "api_key"},
    {AuthMethod::oauth, "oauth"},
    {AuthMethod::none, "none"},
}};

const ProviderFacts& factsOf(ModelProvider provider)
{
    for (const ProviderFacts& facts : kProviders) {
        if (facts.provider == provider)
            return facts;
    }
    return kProviders.front();
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(ModelProvider, kProviderNames, modelProviderFromString, allModelProviders)

QString displayName(ModelProvider provider)
{
    return QString::fromUtf8(factsOf(provider).displayName);
}

QString defaultBaseURL(ModelProvider provider)
{
    return QString::fromLatin1(factsOf(provider).baseURL);
}

QString defaultModelName(ModelProvider provider)
{
    return QString::fromLatin1(factsOf(provider).modelName);
}

bool isLocal(ModelProvider provider)
{
    return provider == ModelProvider::ollama || provider == ModelProvider::lmStudio;
}

bool usesAnthropicFormat(ModelProvider provider)
{
    return provider == ModelProvider::anthropic;
}

bool usesGeminiFormat(ModelProvider provider)
{
    return provider == ModelProvider::google;
}

bool supportsOAuth(ModelProvider provider)
{
    return provider == ModelProvider::openAI || provider == ModelProvider::google;
}

bool isRecommended(ModelProvider provider)
{
    return provider == ModelProvider::deepseek;
}

TOVIMBLE_ENUM_NAME_FUNCTIONS(AuthMethod, kAuthMethodNames, authMethodFromString, allAuthMethods)

QString symbolName(ModelProvider provider)
{
    switch (provider) {
    case ModelProvider::none: return QStringLiteral("questionmark.circle");
    case ModelProvider::deepseek: return QStringLiteral("bolt.fill");
    case ModelProvider::anthropic: return QStringLiteral("brain.head.profile");
    case ModelProvider::openAI: return QStringLiteral("sparkles");
    case ModelProvider::google: return QStringLiteral("globe.americas");
    case ModelProvider::ollama: return QStringLiteral("desktopcomputer");
    case ModelProvider::lmStudio: return QStringLiteral("desktopcomputer");
    case ModelProvider::openRouter: return QStringLiteral("arrow.triangle.branch");
    case ModelProvider::custom: return QStringLiteral("server.rack");
    }
    return {};
}

QString apiKeyPlaceholder(ModelProvider provider)
{
    switch (provider) {
    case ModelProvider::deepseek: return QStringLiteral("sk-...");
    case ModelProvider::anthropic: return QStringLiteral("sk-ant-...");
    case ModelProvider::openAI: return QStringLiteral("sk-... (or use OAuth login)");
    case ModelProvider::google: return QStringLiteral("AIza... (or use OAuth login)");
    case ModelProvider::openRouter: return QStringLiteral("sk-or-...");
    case ModelProvider::custom: return QStringLiteral("API key (none for a local server)");
    default: return {};
    }
}
