#pragma once

#include "providers/ProviderCredentials.h"

#include <QObject>

#include <memory>
#include <optional>

class AgentDatabase;
class AgentEventStore;
class AssistantService;
class BacktrackLessonsStore;
class EmbeddingProvider;
class MemoryExtractor;
class MemoryGraphStore;
class MemoryIngestionPipeline;
class MemoryKVStore;
class ModelCallMeter;
class MemoryRetrievalEngine;
class MemoryVectorStore;
class PrivacyRegistry;
class QNetworkAccessManager;
class TovimbleSettingsStore;
class UserProfileFileStore;
struct EmbeddingSettings;
struct TovimbleSettings;

// What the agent remembers across conversations, built once by the
// coordinator. The database half (stores, retrieval, ingestion) exists
// only when the agent database opened; the memories file's extractor and
// the backtrack lessons exist always. Built, it feeds the assistant
// service's prompts with retrieved memories and, after each turn the
// service reports, files the turn into memories.md and the database.
class MemoryServices final {
public:
    struct Inputs {
        std::shared_ptr<AgentDatabase> database;          // may be empty
        std::shared_ptr<AgentEventStore> eventStore;      // may be empty
        TovimbleSettingsStore* settingsStore = nullptr;   // may be null: no model calls then
        QNetworkAccessManager* session = nullptr;
        std::optional<ProviderCredentials> credentials;    // none: no model calls
        const PrivacyRegistry* privacy = nullptr;
        std::shared_ptr<UserProfileFileStore> profileStore;
        QString memoryDirectory;                          // "v2/Memory": lessons, embeddings.json
        std::shared_ptr<ModelCallMeter> meter;            // every extraction request goes through it
    };

    explicit MemoryServices(const Inputs& inputs);
    ~MemoryServices();
    MemoryServices(const MemoryServices&) = delete;
    MemoryServices& operator=(const MemoryServices&) = delete;

    // Gives the service the retrieval engine and makes the extractor and
    // the ingestion listen to its finished turns.
    void attach(AssistantService* service);

    // The provider the embedding settings name, the local embedder unless
    // they name a server. The chat provider's key (from `settings`) goes
    // only to the chat provider's own address.
    static std::shared_ptr<EmbeddingProvider> makeEmbeddingProvider(const EmbeddingSettings& embedding,
                                                                    const TovimbleSettings& settings);

    const std::shared_ptr<EmbeddingProvider>& embeddings() const { return m_embeddings; }
    const std::shared_ptr<MemoryGraphStore>& graph() const { return m_graph; }
    const std::shared_ptr<MemoryVectorStore>& vectorStore() const { return m_vectorStore; }
    const std::shared_ptr<MemoryKVStore>& kvStore() const { return m_kvStore; }
    const std::shared_ptr<MemoryRetrievalEngine>& retrievalEngine() const { return m_retrievalEngine; }
    const std::shared_ptr<MemoryIngestionPipeline>& ingestion() const { return m_ingestion; }
    MemoryExtractor* extractor() const { return m_extractor.get(); }
    BacktrackLessonsStore* lessons() const { return m_lessons.get(); }

private:
    class IngestionTrigger;

    Inputs m_inputs;
    std::shared_ptr<EmbeddingProvider> m_embeddings;
    std::shared_ptr<MemoryGraphStore> m_graph;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<MemoryKVStore> m_kvStore;
    std::shared_ptr<MemoryRetrievalEngine> m_retrievalEngine;
    std::shared_ptr<MemoryIngestionPipeline> m_ingestion;
    std::unique_ptr<MemoryExtractor> m_extractor;
    std::unique_ptr<IngestionTrigger> m_ingestionTrigger;
    std::unique_ptr<BacktrackLessonsStore> m_lessons;
};
