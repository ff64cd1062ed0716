#include "providers/ModelContextWindow.h"

namespace {

struct KnownWindow {
    const char* prefix;  // of the model name in lower case, any vendor part removed
    qint64 tokens;
};

// Longer prefixes first where one begins another.
constexpr KnownWindow kKnownWindows[] = {
    {"claude-", 200'000},
    {"gpt-4.1", 1'000'000},
    {"gpt-4o", 128'000},
    {"gpt-4-turbo", 128'000},
    {"gpt-4", 8'000},
    {"gpt-5", 400'000},
    {"gpt-3.5", 16'000},
    {"o1-mini", 128'000},
    {"o1", 200'000},
    {"o3", 200'000},
    {"o4", 200'000},
    {"gemini-1.5", 1'000'000},
    {"gemini-2", 1'000'000},
    {"gemini-", 32'000},
    {"deepseek-", 64'000},
    {"mistral-large", 128'000},
    {"mistral", 32'000},
    {"grok-", 128'000},
};

} // namespace

qint64 modelContextWindow(ModelProvider provider, const QString& modelName)
{
    QString name = modelName.trimmed().toLower();
    // OpenRouter and some servers name models "vendor/model".
    if (const qsizetype slash = name.lastIndexOf(u'/'); slash >= 0)
        name = name.mid(slash + 1);
    // A local server answers with the window it loaded, which may be far
    // below what the model could read: stay with the local default.
    if (isLocal(provider))
        return kUnknownLocalContextWindow;
    for (const KnownWindow& known : kKnownWindows) {
        if (name.startsWith(QLatin1String(known.prefix)))
            return known.tokens;
    }
    return kUnknownCloudContextWindow;
}
