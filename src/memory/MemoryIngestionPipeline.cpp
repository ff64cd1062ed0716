/*
 * Has the model extract structured knowledge from the part of a conversation not read before, and
 * files it in the graph and the vector index. ingest finds the new messages by a mark in the
 * key-value store, requests and parses the extraction, runs store on a worker, then moves the mark
 * and logs the counts. The mark moves only after an answer was received and stored, so a failed
 * run reads the same messages again. Because of that, store checks for what is already known
 * before it adds something.
 */
#include "memory/MemoryIngestionPipeline.h"

#include "providers/AssistantServiceError.h"
#include "assistant/UtilityCompletion.h"
#include "storage/PrivacyRegistry.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "memory/EmbeddingProvider.h"
#include "memory/MemoryGraphStore.h"
#include "memory/MemoryKVStore.h"
#include "memory/MemoryVectorStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Where the part not yet ingested begins: after the message recorded last
// time, or at the start when there is none or it is gone (an edited
// history).
qsizetype firstNewMessage(const Conversation& conversation, const std::optional<QString>& lastIngested)
{
    if (!lastIngested)
        return 0;
    // Searches from the end, where the mark usually lies. If the last message was the marked one,
    // the result equals the size, the rest is empty and ingest stops.
    for (qsizetype i = conversation.messages.size() - 1; i >= 0; --i) {
        if (uuidText(conversation.messages.at(i).id) == *lastIngested)
            return i + 1;
    }
    return 0;
}

MemoryRecord newIngestedMemory(MemoryType type, const QString& content, double confidence, MemorySource source,
                               const QString& conversationID)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    MemoryRecord record;
    record.id = newMemoryID();
    record.type = type;
    record.content = content;
    record.confidence = confidence;
    record.source = source;
    // One instant for all three stamps, so a new memory counts as just accessed and sorts among
    // the most recent.
    record.createdAt = record.lastAccessed = record.lastUpdated = now;
    record.conversationID = conversationID;
    return record;
}

} // namespace

MemoryIngestionPipeline::MemoryIngestionPipeline(std::shared_ptr<MemoryGraphStore> graph,
                                                 std::shared_ptr<MemoryVectorStore> vectorStore,
                                                 std::shared_ptr<MemoryKVStore> kvStore,
                                                 std::shared_ptr<AgentEventStore> eventStore,
                                                 TovimbleSettingsStore& settingsStore, QNetworkAccessManager& session,
                                                 ProviderCredentials credentials, const PrivacyRegistry* privacy)
    : m_graph(std::move(graph)), m_vectorStore(std::move(vectorStore)), m_kvStore(std::move(kvStore)),
      m_eventStore(std::move(eventStore)), m_settingsStore(settingsStore), m_session(session),
      m_credentials(std::move(credentials)), m_privacy(privacy)
{
}

// The names offered here must match what store understands. An entity type that does not convert
// becomes topic, an edge type relatedTo, and a confidence word other than high or medium takes the
// lowest value.
QString MemoryIngestionPipeline::systemPrompt()
{
    return u"Extract structured information from this conversation transcript. Return ONLY valid JSON with this "
           u"schema:\n{\n  \"entities\": [{\"name\": \"...\", \"type\": "
           u"\"person|project|company|tool|place|topic|event|document\", \"attributes\": {\"key\": \"value\"}}],\n"
           u"  \"facts\": [{\"subject\": \"...\", \"fact\": \"...\", \"confidence\": \"high|medium|low\"}],\n"
           u"  \"preferences\": [{\"preference\": \"...\", \"isExplicit\": true|false}],\n"
           u"  \"events\": [{\"description\": \"...\", \"date\": \"YYYY-MM-DD or null\", \"participants\": "
           u"[\"name\"]}],\n  \"relationships\": [{\"from\": \"...\", \"to\": \"...\", \"type\": "
           u"\"reportsTo|worksOn|worksAt|memberOf|manages|prefers|uses|mentions|knows|owns|relatedTo|partOf\"}]\n}\n"
           u"Only include information clearly present in the conversation. Do not hallucinate.\nIf nothing "
           u"relevant is found, return empty arrays."_s;
}

QString MemoryIngestionPipeline::transcript(const QList<AssistantMessage>& messages)
{
    QStringList lines;
    for (const AssistantMessage& message : messages) {
        // Roles other than user and assistant are left out. A user message stays in even with no
        // text, while an assistant message without text is dropped.
        if (message.role == MessageRole::user)
            lines.append(u"User: "_s + message.text);
        else if (message.role == MessageRole::assistant && !message.text.isEmpty())
            lines.append(u"Assistant: "_s + message.text);
    }
    return lines.join(u'\n');
}

ConversationExtraction MemoryIngestionPipeline::parseExtraction(const QString& text)
{
    // Cuts from the first "{" to the last "}", which removes a code fence or a sentence around the
    // object: "Here: {...} Done." leaves "{...}". Without such a pair the whole text goes to the
    // parser.
    const qsizetype first = text.indexOf(u'{');
    const qsizetype last = text.lastIndexOf(u'}');
    const QString object = (first >= 0 && last > first) ? text.mid(first, last - first + 1) : text;
    // A reply that gives no extraction becomes an empty one. To ingest that is still an answer, so
    // the mark moves past these messages.
    return ConversationExtraction::fromJson(object.toUtf8()).value_or(ConversationExtraction());
}

QCoro::Task<std::optional<ConversationExtraction>> MemoryIngestionPipeline::requestExtraction(QString transcriptText,
                                                                                              QUuid conversationID)
{
    // A copy in the coroutine, so the request works with one set of settings even if they are
    // changed while it waits.
    const TovimbleSettings settings = m_settingsStore.settings();
    if (!settings.isProviderConfigured())
        co_return std::nullopt;
    UtilityCompletionOptions options;
    options.maxTokens = kMaxTokens;
    options.timeLimit = std::chrono::seconds(60);
    options.meter = m_meter;
    options.conversationID = conversationID;
    QString reply;
    try {
        QCoro::Task<QString> completion =
            requestUtilityCompletion(settings, &m_session, m_credentials, systemPrompt(),
                                     u"Extract information from this conversation:\n\n"_s + transcriptText, options);
        reply = co_await completion;
    } catch (const AssistantServiceError& error) {
        // A refusal by the server (status outside 2xx) or by a spending
        // cap stores nothing; an answer that cannot be read is an error of
        // the ingestion.
        if (error.httpStatus() || error.code() == AssistantServiceErrorCode::noModelConfigured
            || error.code() == AssistantServiceErrorCode::budgetBlocked
            || error.code() == AssistantServiceErrorCode::budgetPaused)
            co_return std::nullopt;
        // Leaves through the co_await in ingest before anything is stored or marked, so the caller
        // gets the error and the messages remain to be read.
        throw;
    }
    co_return parseExtraction(reply);
}

void MemoryIngestionPipeline::store(const ConversationExtraction& extraction, const QString& conversationID)
{
    // Entities come first because the relationships at the end look up names that may have been
    // saved just here. Each save is a write of its own: if one throws, the earlier ones stay, and
    // the next run meets them through the checks below.
    for (const ExtractedEntity& extracted : extraction.entities) {
        const EntityType type = entityTypeFromString(extracted.type).value_or(EntityType::topic);
        QHash<QString, QString> attributes;
        QStringList values;
        // The hash serves the merge into a known entity, while the list keeps the model's order
        // for the indexed text.
        for (const auto& [key, value] : extracted.attributes.value_or(QList<std::pair<QString, QString>>())) {
            attributes.insert(key, value);
            values.append(value);
        }
        // Only a whole-name match is the same entity: "Ann" is not "Annabel".
        const QList<GraphEntity> known = m_graph->findEntitiesNamed(extracted.name, type);
        if (!known.isEmpty()) {
            m_graph->touchEntity(known.first().id,
                                 extracted.attributes ? std::optional(attributes) : std::nullopt);
            continue;
        }
        const QDateTime now = QDateTime::currentDateTimeUtc();
        std::optional<QString> attributesText;
        if (extracted.attributes) {
            QJsonObject object;
            for (const auto& [key, value] : *extracted.attributes)
                object.insert(key, value);
            attributesText = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        }
        const GraphEntity entity{newMemoryID(), type, extracted.name, attributesText, 0.8,
                                 MemorySource::documentExtraction, now, now, now, std::nullopt};
        m_graph->saveEntity(entity);
        // Name "Atlas" with the values "mobile" and "beta" is indexed as "Atlas: mobile, beta".
        // The graph id links the vector to the entity.
        m_vectorStore->index(entity.id, u"entity"_s, extracted.name + u": "_s + values.join(u", "_s));
    }

    for (const ExtractedFact& fact : extraction.facts) {
        // Maps to 0.9, 0.7 or 0.5. Only 0.9 passes the 0.85 test below, so a high confidence is
        // filed as an explicit statement and the others as strong implications.
        const double confidence = fact.confidence == u"high"_s ? 0.9 : fact.confidence == u"medium"_s ? 0.7 : 0.5;
        // Two facts with the same first 30 characters count as one, whatever follows: "Works at a
        // bakery in the old town" and "Works at a bakery in the old tavern" both open with "works
        // at a bakery in the old t".
        const QString opening = fact.fact.toLower().left(30);
        bool duplicate = false;
        // Compares with at most 10 memories that contain the subject, the most recently accessed
        // ones, whatever their type. The opening may stand anywhere in the content, as stored
        // facts begin with their subject.
        for (const MemoryRecord& memory : m_graph->memoriesMentioning(fact.subject, 10))
            duplicate = duplicate || memory.content.toLower().contains(opening);
        if (duplicate)
            continue;
        const MemoryRecord memory =
            newIngestedMemory(MemoryType::semantic, fact.subject + u": "_s + fact.fact, confidence,
                              confidence > 0.85 ? MemorySource::explicitStatement : MemorySource::strongImplication,
                              conversationID);
        m_graph->saveMemory(memory);
        m_vectorStore->index(memory.id, u"memory"_s, memory.content);
    }

    for (const ExtractedPreference& preference : extraction.preferences) {
        // Preferences have no subject to search by, so likeness of meaning in the vector index
        // decides. If the text gives no vector, the check is skipped and the preference is stored.
        if (const std::optional<QList<float>> vector = m_vectorStore->embed(preference.preference)) {
            // The kind "memory" also covers facts and events indexed by this method, so a
            // preference close enough to one of those is left out too.
            const QList<VectorSearchResult> nearest = m_vectorStore->search(*vector, 3, u"memory"_s);
            const bool duplicate = std::any_of(nearest.begin(), nearest.end(), [](const VectorSearchResult& hit) {
                return hit.similarity > MemorySimilarity::duplicatePreference;
            });
            if (duplicate)
                continue;
        }
        // A stated preference gets 0.9 and one inferred from behaviour 0.65, and the source
        // records the same difference.
        const MemoryRecord memory = newIngestedMemory(
            MemoryType::procedural, preference.preference, preference.isExplicit ? 0.9 : 0.65,
            preference.isExplicit ? MemorySource::explicitStatement : MemorySource::behaviorInference, conversationID);
        m_graph->saveMemory(memory);
        m_vectorStore->index(memory.id, u"memory"_s, memory.content);
    }

    for (const ExtractedEvent& event : extraction.events) {
        // The same event told again (in a later turn, or another chat) is
        // one memory.
        const QString key = event.description.trimmed().toCaseFolded();
        bool duplicate = false;
        // The query finds contents that merely contain the description; the test then demands
        // equality. "Met the team" is not taken for "Met the team in Rome". Both sides are trimmed
        // since the content is stored as the model gave it.
        for (const MemoryRecord& memory : m_graph->memoriesMentioning(event.description.trimmed(), 10))
            duplicate = duplicate || (memory.type == MemoryType::episodic && memory.content.trimmed().toCaseFolded() == key);
        if (duplicate)
            continue;
        MemoryRecord memory = newIngestedMemory(MemoryType::episodic, event.description, 0.85,
                                                MemorySource::explicitStatement, conversationID);
        if (event.date) {
            // The date is kept as the model wrote it, as {"date":"..."}, and is not parsed here.
            // Without one the metadata stays unset.
            memory.metadata = QString::fromUtf8(
                QJsonDocument(QJsonObject{{"date"_L1, *event.date}}).toJson(QJsonDocument::Compact));
        }
        m_graph->saveMemory(memory);
        m_vectorStore->index(memory.id, u"memory"_s, memory.content);
    }

    for (const ExtractedRelationship& relationship : extraction.relationships) {
        const EdgeType type = edgeTypeFromString(relationship.type).value_or(EdgeType::relatedTo);
        // A relationship names its ends without a type, so the search spans all types and the
        // first match is taken.
        const QList<GraphEntity> from = m_graph->findEntitiesNamed(relationship.from);
        const QList<GraphEntity> to = m_graph->findEntitiesNamed(relationship.to);
        // An end that is not known as an entity drops the relationship; no entity is created for
        // it.
        if (from.isEmpty() || to.isEmpty())
            continue;
        // A new edge starts at 0.8, and a relationship told again is strengthened instead of
        // doubled, so this part needs no duplicate check.
        m_graph->reinforceEdge(from.first().id, to.first().id, type, 0.8);
    }
}

void MemoryIngestionPipeline::logIngestion(const ConversationExtraction& extraction, const QString& conversationID)
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::memoryAccess, EventLogLevel::debug);
    // The counts are what the model returned, including items that store skipped as known. All are
    // zero when there was no answer.
    const QJsonObject metadata{
        {"action"_L1, u"ingestion"_s},
        {"entities"_L1, QString::number(extraction.entities.size())},
        {"facts"_L1, QString::number(extraction.facts.size())},
        {"preferences"_L1, QString::number(extraction.preferences.size())},
        {"conversationID"_L1, conversationID},
    };
    event.metadata = QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact));
    m_eventStore->log(event);
}

QCoro::Task<void> MemoryIngestionPipeline::ingest(Conversation conversation)
{
    // Private conversations leave nothing behind, whatever the caller knows
    // of them.
    if (conversation.privacy != ConversationPrivacy::normal
        || (m_privacy && m_privacy->isPrivate(conversation.id)))
        co_return;
    const QString conversationID = uuidText(conversation.id);
    const std::shared_ptr<MemoryKVStore> kv = m_kvStore;
    const QString progressNamespace = QString::fromLatin1(kProgressNamespace);
    // Without a key-value store there is no mark, and each call reads the conversation from its
    // start.
    const std::optional<QString> lastIngested = kv ? kv->value(progressNamespace, conversationID) : std::nullopt;
    const qsizetype first = firstNewMessage(conversation, lastIngested);
    const QString text = transcript(conversation.messages.mid(first));
    // Reached when nothing was added since the mark, or when the new messages gave no transcript
    // line. No model call is made and the mark stays.
    if (text.isEmpty())
        co_return;

    QCoro::Task<std::optional<ConversationExtraction>> requesting = requestExtraction(text, conversation.id);
    const std::optional<ConversationExtraction> answered = co_await requesting;
    // Without an answer the messages stay to be read next time.
    const ConversationExtraction extraction = answered.value_or(ConversationExtraction());

    // Both this job and the steps after it use this, so the pipeline must outlive the returned
    // task. Database and index work would otherwise block the calling thread.
    QFuture<std::optional<QString>> storing = QtConcurrent::run([this, extraction, conversationID]() -> std::optional<QString> {
        try {
            store(extraction, conversationID);
        } catch (const std::exception& error) {
            // The failure travels back as text and is thrown again after the wait, so the caller
            // sees a runtime_error with the message but not the original type.
            return QString::fromUtf8(error.what());
        }
        return std::nullopt;
    });
    if (const std::optional<QString> failure = co_await storing)
        throw std::runtime_error(failure->toStdString());

    // The conversation is the copy taken at the call, so messages added meanwhile lie after the
    // mark and are read next time. Moving the mark before store had succeeded would lose the
    // messages of a failed run.
    if (answered && kv && !conversation.messages.isEmpty())
        kv->setValue(progressNamespace, conversationID, uuidText(conversation.messages.last().id));
    logIngestion(extraction, conversationID);
}
