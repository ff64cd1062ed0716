#pragma once

#include "conversation/Conversation.h"
#include "memory/ConversationExtraction.h"
#include "providers/ProviderCredentials.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AgentEventStore;
class MemoryGraphStore;
class MemoryKVStore;
class ModelCallMeter;
class MemoryVectorStore;
class PrivacyRegistry;
class QNetworkAccessManager;
class TovimbleSettingsStore;

// Turns a saved conversation into long-term memory: the configured model
// reads the part of the conversation not yet ingested and answers with a
// ConversationExtraction, which becomes knowledge-graph entities and
// edges, fact, preference and event memories with their vectors, and one
// event with the counts. Ephemeral and incognito conversations are never
// read. The model call runs on the GUI thread; the database work on a
// worker.
class MemoryIngestionPipeline {
public:
    MemoryIngestionPipeline(std::shared_ptr<MemoryGraphStore> graph, std::shared_ptr<MemoryVectorStore> vectorStore,
                            std::shared_ptr<MemoryKVStore> kvStore, std::shared_ptr<AgentEventStore> eventStore,
                            TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                            ProviderCredentials credentials, const PrivacyRegistry* privacy);

    bool isEnabled() const { return m_isEnabled; }
    void setEnabled(bool enabled) { m_isEnabled = enabled; }
    // Each extraction request is checked and recorded through it, charged
    // to the conversation it reads.
    void setModelCallMeter(std::shared_ptr<ModelCallMeter> meter) { m_meter = std::move(meter); }

    // Throws the model call's transport error, an answer that is not JSON
    // and the database's errors (rows stored before one stay).
    QCoro::Task<void> ingest(Conversation conversation);

    // "User: …" and "Assistant: …" lines of the messages with text.
    static QString transcript(const QList<AssistantMessage>& messages);
    // The text from its first "{" to its last "}", decoded; empty when it
    // does not decode.
    static ConversationExtraction parseExtraction(const QString& text);
    // Files the extraction under the conversation's id. Throws the
    // database's error. Synchronous; any thread.
    void store(const ConversationExtraction& extraction, const QString& conversationID);

    // The prompt of the extraction request.
    static QString systemPrompt();
    // Where the id of the last message already ingested is kept, per
    // conversation.
    static constexpr const char* kProgressNamespace = "memory_ingestion";
    static constexpr qint64 kMaxTokens = 2048;

private:
    // Nothing when no model was asked or the server refused.
    QCoro::Task<std::optional<ConversationExtraction>> requestExtraction(QString transcript, QUuid conversationID);
    void logIngestion(const ConversationExtraction& extraction, const QString& conversationID);

    std::shared_ptr<MemoryGraphStore> m_graph;
    std::shared_ptr<MemoryVectorStore> m_vectorStore;
    std::shared_ptr<MemoryKVStore> m_kvStore;
    std::shared_ptr<AgentEventStore> m_eventStore;
    TovimbleSettingsStore& m_settingsStore;
    QNetworkAccessManager& m_session;
    ProviderCredentials m_credentials;
    const PrivacyRegistry* m_privacy;
    std::shared_ptr<ModelCallMeter> m_meter;
    bool m_isEnabled = true;
};
