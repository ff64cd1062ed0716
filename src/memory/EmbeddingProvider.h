#pragma once

#include <QList>
#include <QString>

#include <optional>

// Where sentence embeddings come from. The vector store asks its provider
// for every text it stores and every query it searches; the vectors of one
// provider are comparable with each other only, so each stored vector
// carries the provider's model name.
//
// Implementations are thread-safe and synchronous on the calling thread.
// A provider that calls out (a server's embeddings endpoint) may block for
// its time limit, so it is never asked on the GUI thread.
class EmbeddingProvider {
public:
    virtual ~EmbeddingProvider() = default;

    // The name stored with each vector ("embeddingModel").
    virtual QString modelName() const = 0;
    // The text's vector; nothing when none can be made (an empty text, a
    // server that does not answer).
    virtual std::optional<QList<float>> embed(const QString& text) = 0;
    // False for a provider that must not be asked on the GUI thread.
    virtual bool isLocal() const { return true; }
};

// Which provider memory uses, from "embeddings.json" in the memory folder
// ("v2/Memory"), which people edit by hand: {"provider": "local" |
// "openAICompatible" | "ollama", "baseURL": "…", "model": "…"}. A missing
// or unreadable file, or a server without an address or a model, means
// the local embedder. The workspace file index embeds on this machine
// unless "workspaceFilesProvider" is "openAI" (and the chat provider is
// OpenAI): only then do workspace files leave it.
struct EmbeddingSettings {
    QString provider = QStringLiteral("local");
    QString baseURL;
    QString model;
    bool workspaceFilesUseOpenAI = false;

    static EmbeddingSettings load(const QString& path);
    bool usesServer() const;
};

// Similarity levels of the memory subsystem, on the cosine scale of the
// configured provider. They are constants rather than user settings; the
// local embedder was tuned so that they mean the same there as they do for
// a sentence-embedding model: 0.85 and above is a reworded duplicate.
namespace MemorySimilarity {
// A new preference this close to a stored memory is not stored again.
inline constexpr double duplicatePreference = 0.85;
} // namespace MemorySimilarity
