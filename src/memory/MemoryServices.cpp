/*
 * Builds the memory objects from one set of inputs and connects them to the assistant service. The
 * constructor picks an embedder from embeddings.json, puts the graph, vector and key-value stores
 * on the shared database, and gives those same stores to both the retrieval engine and the
 * ingestion pipeline, so what ingestion writes is what retrieval reads. Nothing listens to the
 * service until attach is called. From then on a finished turn passes through the trigger into a
 * background coroutine that feeds the pipeline.
 */
#include "memory/MemoryServices.h"

#include "assistant/AssistantService.h"
#include "core/DetachedTask.h"
#include "core/JsonFile.h"
#include "core/Logging.h"
#include "memory/BacktrackLessonsStore.h"
#include "memory/HttpEmbeddingProvider.h"
#include "memory/LocalTextEmbedder.h"
#include "memory/MemoryExtractor.h"
#include "memory/MemoryGraphStore.h"
#include "memory/MemoryIngestionPipeline.h"
#include "memory/MemoryKVStore.h"
#include "memory/MemoryRetrievalEngine.h"
#include "memory/MemoryVectorStore.h"
#include "memory/UserProfileFileStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentDatabase.h"

#include <QJsonObject>
#include <QThreadPool>

using namespace Qt::Literals::StringLiterals;

// Starts an ingestion of each reported turn's conversation in the
// background, holding the pipeline weakly.
class MemoryServices::IngestionTrigger final : public QObject, public AssistantServiceDelegate {
public:
    explicit IngestionTrigger(std::weak_ptr<MemoryIngestionPipeline> pipeline) : m_pipeline(std::move(pipeline)) {}

    void assistantServiceDidCompleteResponse(AssistantService* /*service*/, const Conversation& conversation,
                                             const QString& /*userText*/) override
    {
        // Checked first so that a turn with nothing to ingest starts no task. The lock lasts only
        // for this call; the coroutine gets the weak pointer and locks it again itself.
        const std::shared_ptr<MemoryIngestionPipeline> pipeline = m_pipeline.lock();
        if (!pipeline || !pipeline->isEnabled() || conversation.messages.isEmpty())
            return;
        runDetached(ingest(m_pipeline, conversation), lcAssistant, u"Memory ingestion failed"_s);
    }

private:
    // Static and with by-value parameters: the coroutine frame holds its own conversation and
    // pointer, so it depends neither on the trigger nor on the caller's reference once it has
    // suspended.
    static QCoro::Task<void> ingest(std::weak_ptr<MemoryIngestionPipeline> weak, Conversation conversation)
    {
        // This shared pointer lives in the coroutine frame and keeps the pipeline alive until the
        // awaited ingestion ends, even if MemoryServices is destroyed meanwhile.
        const std::shared_ptr<MemoryIngestionPipeline> pipeline = weak.lock();
        if (!pipeline)
            co_return;
        QCoro::Task<void> ingesting = pipeline->ingest(std::move(conversation));
        co_await ingesting;
    }

    std::weak_ptr<MemoryIngestionPipeline> m_pipeline;
};

EmbeddingSettings EmbeddingSettings::load(const QString& path)
{
    EmbeddingSettings settings;
    // A missing file is the ordinary case and gives the defaults silently, while one that exists
    // but holds no JSON object gives the same defaults with a warning.
    const JsonReadResult read = readJsonFile(path);
    if (read.status == JsonReadResult::Status::missing)
        return settings;
    if (!read.ok() || !read.value.isObject()) {
        qCWarning(lcMemory, "MemoryServices: %s is not a JSON object (%s); using the local embedder",
                  qUtf8Printable(path), qUtf8Printable(read.error));
        return settings;
    }
    const QJsonObject object = read.value.toObject();
    // The default provider stays when the key is absent or not a string. Address and model become
    // empty instead, which usesServer treats as not configured.
    settings.provider = object.value("provider"_L1).toString(settings.provider).trimmed();
    settings.baseURL = object.value("baseURL"_L1).toString().trimmed();
    settings.model = object.value("model"_L1).toString().trimmed();
    settings.workspaceFilesUseOpenAI = object.value("workspaceFilesProvider"_L1).toString() == u"openAI"_s;
    return settings;
}

// A server needs a known provider name, an address and a model together. For example, "ollama"
// with an address but an empty model returns false, and makeEmbeddingProvider falls back to the
// local embedder.
bool EmbeddingSettings::usesServer() const
{
    return (provider == u"openAICompatible"_s || provider == u"ollama"_s) && !baseURL.isEmpty() && !model.isEmpty();
}

std::shared_ptr<EmbeddingProvider> MemoryServices::makeEmbeddingProvider(const EmbeddingSettings& embedding,
                                                                         const TovimbleSettings& settings)
{
    const QString& kind = embedding.provider;
    const QString& address = embedding.baseURL;
    const QString& model = embedding.model;
    if (embedding.usesServer()) {
        // Stays empty unless the addresses match below, so a server other than the chat provider's
        // is used without the key.
        QByteArray key;
        // Trailing slashes don't count in the comparison: addresses ending in "/v1/" and "/v1" are
        // the same. Any other difference in spelling makes them different.
        const auto withoutSlash = [](QString text) {
            while (text.endsWith(u'/'))
                text.chop(1);
            return text;
        };
        if (withoutSlash(address) == withoutSlash(settings.effectiveAPIBaseURL()))
            key = settings.apiKey.trimmed().toUtf8();
        return std::make_shared<HttpEmbeddingProvider>(
            kind == u"ollama"_s ? HttpEmbeddingProvider::Wire::ollama : HttpEmbeddingProvider::Wire::openAICompatible,
            address, model, key);
    }
    // Reached by the local choice too, so the warning is only for a name that asked for something
    // else.
    if (kind != u"local"_s && !kind.isEmpty())
        qCWarning(lcMemory, "MemoryServices: embedding provider \"%s\" needs an address and a model; using the local one",
                  qUtf8Printable(kind));
    return std::make_shared<LocalTextEmbedder>();
}

MemoryServices::MemoryServices(const Inputs& inputs) : m_inputs(inputs)
{
    // The lessons need only a directory, so they are made before the early return for a missing
    // database.
    if (!inputs.memoryDirectory.isEmpty())
        m_lessons = std::make_unique<BacktrackLessonsStore>(inputs.memoryDirectory);
    if (!inputs.database)
        return;
    const EmbeddingSettings embedding = inputs.memoryDirectory.isEmpty()
        ? EmbeddingSettings()
        : EmbeddingSettings::load(inputs.memoryDirectory + u"/embeddings.json"_s);
    // The settings are read once, here. The provider, with its address and key, is not chosen
    // again during this object's life.
    m_embeddings = makeEmbeddingProvider(embedding, inputs.settingsStore ? inputs.settingsStore->settings()
                                                                         : TovimbleSettings());
    m_graph = std::make_shared<MemoryGraphStore>(inputs.database);
    m_vectorStore = std::make_shared<MemoryVectorStore>(inputs.database, m_embeddings);
    // Every stored vector is read into memory: on a worker, not at start-up
    // on the GUI thread.
    QThreadPool::globalInstance()->start([store = m_vectorStore] { store->loadIndex(); });
    m_kvStore = std::make_shared<MemoryKVStore>(inputs.database);
    m_retrievalEngine = std::make_shared<MemoryRetrievalEngine>(m_graph, m_vectorStore, m_kvStore);
    // The pipeline takes the settings store, session and credentials by reference or value, so all
    // three must be there before they are dereferenced. Without them retrieval still works on what
    // is already stored.
    if (inputs.settingsStore && inputs.session && inputs.credentials) {
        m_ingestion = std::make_shared<MemoryIngestionPipeline>(m_graph, m_vectorStore, m_kvStore, inputs.eventStore,
                                                                *inputs.settingsStore, *inputs.session,
                                                                *inputs.credentials, inputs.privacy);
        m_ingestion->setModelCallMeter(inputs.meter);
    }
}

// Defined here because the unique_ptr members need complete types to delete, and the header only
// declares them; IngestionTrigger is defined in this file alone.
MemoryServices::~MemoryServices() = default;

// Each part is connected only if it was built, so a service without a database still gets the
// extractor. The delegates are handed over as plain pointers, and their ownership stays with this
// object.
void MemoryServices::attach(AssistantService* service)
{
    if (!service)
        return;
    if (m_retrievalEngine)
        service->collaborators().retrievalEngine = m_retrievalEngine;
    if (m_inputs.profileStore && m_inputs.settingsStore) {
        m_extractor = std::make_unique<MemoryExtractor>(service, m_inputs.profileStore, *m_inputs.settingsStore);
        service->delegates().add(m_extractor.get());
    }
    if (m_ingestion) {
        m_ingestionTrigger = std::make_unique<IngestionTrigger>(m_ingestion);
        service->delegates().add(m_ingestionTrigger.get());
    }
}
