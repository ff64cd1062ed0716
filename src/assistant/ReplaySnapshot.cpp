/*
 * Collects one assistant turn while it runs and converts the finished record to JSON and back. A
 * builder fixes the turn's id, start time and earlier conversation at construction, numbers tool
 * calls as they are reported, and copies what it holds into a ReplaySnapshot in build(). The
 * toJson and fromJson pairs nest: a snapshot writes its context and its recorded calls through
 * their own functions, so a key changed on one side must change on the other. Dates are written in
 * whole seconds, so a record read back need not compare equal to the one written.
 */
#include "assistant/ReplaySnapshot.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// An empty optional leaves its key out rather than writing null. T has to be something QJsonValue
// can be built from, here QString, double or qint64.
template <class T>
void insertPresent(QJsonObject& json, QLatin1StringView key, const std::optional<T>& value)
{
    if (value)
        json.insert(key, QJsonValue(*value));
}

// Keeps the list's order. An empty list gives an empty array, so the key that holds it is still
// written.
template <class T>
QJsonArray recordArray(const QList<T>& records)
{
    QJsonArray array;
    for (const T& record : records)
        array.append(record.toJson());
    return array;
}

QString dateText(const QDateTime& date)
{
    return isoDateStringWholeSeconds(date);
}

} // namespace

// MARK: ReplayContext

QString ReplayContext::computeToolCatalogHash(const QStringList& toolNames)
{
    // Sorting a copy makes the result independent of the order given: "b", "a" and "a", "b" both
    // hash the text "a|b". Duplicates are kept and do change the hash.
    QStringList sorted = toolNames;
    std::sort(sorted.begin(), sorted.end());
    // An empty list feeds no bytes to the loop, so its hash is this basis itself,
    // "14650fb0739d0383". Another basis would make new hashes differ from those in existing
    // recordings.
    quint64 hash = 0x14650FB0739D0383ULL;
    for (const char byte : sorted.join(u'|').toUtf8()) {
        // Without the cast, a byte of 0x80 or above would be negative where char is signed, and
        // its sign extension would flip the upper 56 bits as well.
        hash ^= quint8(byte);
        // The product wraps modulo 2^64, which unsigned arithmetic defines. The XOR has to come
        // before it; the other order is FNV-1, with different results.
        hash *= 0x100000001B3ULL;
    }
    return QString::number(hash, 16);
}

// Works on a copy, so the caller's settings stay as they are. Whatever is not cleared here goes
// into the recording, so a new private setting must either be listed by protectedTexts() or get
// its own line.
TovimbleSettings ReplayContext::sanitizedSettingsOf(const TovimbleSettings& settings)
{
    TovimbleSettings kept = settings;
    kept.apiKey.clear();
    // The entries hold pointers, so the text can be cleared through a const entry. The list has to
    // be taken from the copy, not from the settings passed in.
    for (const TovimbleSettings::ProtectedText& field : kept.protectedTexts())
        field.text->clear();
    // Just the identifier is emptied; the peer stays in the list with its other fields, so the
    // number of peers still shows.
    for (AgentNetworkPeerConfig& peer : kept.agentNetworkPeers)
        peer.identifier.clear();
    kept.platformGateway.allowedUserIDs.clear();
    kept.workspaceFolderBookmarks.clear();
    return kept;
}

QJsonObject ReplayContext::toJson() const
{
    // These four keys are written even when their values are empty, and fromJson reads them
    // without the optional readers. The optional members follow below.
    QJsonObject json{
        {"toolNames"_L1, QJsonArray::fromStringList(toolNames)},
        {"toolCatalogHash"_L1, toolCatalogHash},
        {"toolDefinitionsJSON"_L1, QJsonArray::fromStringList(toolDefinitionsJSON)},
        {"sanitizedSettings"_L1, sanitizedSettings.toJson()},
    };
    insertPresent(json, "activePersonaID"_L1, activePersonaID);
    insertPresent(json, "activePersonaName"_L1, activePersonaName);
    insertPresent(json, "activeCollaborationAgentID"_L1, activeCollaborationAgentID);
    insertPresent(json, "activeCollaborationAgentName"_L1, activeCollaborationAgentName);
    insertPresent(json, "soulContent"_L1, soulContent);
    insertPresent(json, "memoriesContent"_L1, memoriesContent);
    return json;
}

ReplayContext ReplayContext::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    ReplayContext context;
    context.activePersonaID = reader.optionalString("activePersonaID"_L1);
    context.activePersonaName = reader.optionalString("activePersonaName"_L1);
    context.activeCollaborationAgentID = reader.optionalString("activeCollaborationAgentID"_L1);
    context.activeCollaborationAgentName = reader.optionalString("activeCollaborationAgentName"_L1);
    context.soulContent = reader.optionalString("soulContent"_L1);
    context.memoriesContent = reader.optionalString("memoriesContent"_L1);
    context.toolNames = reader.stringList("toolNames"_L1);
    // Taken as stored, not computed again from toolNames, so a loaded context shows the hash of
    // the time of recording.
    context.toolCatalogHash = reader.string("toolCatalogHash"_L1);
    context.toolDefinitionsJSON = reader.stringList("toolDefinitionsJSON"_L1);
    context.sanitizedSettings = TovimbleSettings::fromJson(reader.jsonObject("sanitizedSettings"_L1));
    return context;
}

// MARK: RecordedToolCall

QString RecordedToolCall::identity() const
{
    // The first call of a turn with id "abc" becomes "0-abc". The order keeps two calls apart even
    // if they carry the same id.
    return QString::number(order) + u'-' + call.id;
}

QJsonObject RecordedToolCall::toJson() const
{
    return QJsonObject{
        {"order"_L1, order},
        {"call"_L1, call.toJson()},
        {"result"_L1, result.toJson()},
        {"durationMs"_L1, durationMs},
        {"timestamp"_L1, dateText(timestamp)},
    };
}

RecordedToolCall RecordedToolCall::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    RecordedToolCall recorded;
    recorded.order = reader.integer("order"_L1);
    recorded.call = reader.record<ToolCall>("call"_L1);
    recorded.result = reader.record<ToolResultPayload>("result"_L1);
    recorded.durationMs = reader.number("durationMs"_L1);
    recorded.timestamp = reader.date("timestamp"_L1, parseIsoDate);
    return recorded;
}

// MARK: ReplaySnapshot

QString ReplaySnapshot::identity() const
{
    return uuidText(turnID);
}

QJsonObject ReplaySnapshot::toJson() const
{
    QJsonObject json{
        {"turnID"_L1, uuidText(turnID)},
        {"conversationID"_L1, uuidText(conversationID)},
        {"createdAt"_L1, dateText(createdAt)},
        {"userMessage"_L1, userMessage},
        {"conversationBefore"_L1, conversationBefore.toJson()},
        {"conversationAfter"_L1, conversationAfter.toJson()},
        {"recordedToolCalls"_L1, recordArray(recordedToolCalls)},
        {"context"_L1, context.toJson()},
    };
    // This member is a record with its own toJson, which insertPresent cannot wrap in a
    // QJsonValue, so it is handled separately.
    if (finalAssistantMessage)
        json.insert("finalAssistantMessage"_L1, finalAssistantMessage->toJson());
    insertPresent(json, "durationMs"_L1, durationMs);
    insertPresent(json, "inputTokens"_L1, inputTokens);
    insertPresent(json, "outputTokens"_L1, outputTokens);
    insertPresent(json, "note"_L1, note);
    return json;
}

ReplaySnapshot ReplaySnapshot::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader(json);
    ReplaySnapshot snapshot;
    snapshot.turnID = reader.uuid("turnID"_L1);
    snapshot.conversationID = reader.uuid("conversationID"_L1);
    snapshot.createdAt = reader.date("createdAt"_L1, parseIsoDate);
    snapshot.userMessage = reader.string("userMessage"_L1);
    snapshot.conversationBefore = reader.record<Conversation>("conversationBefore"_L1);
    snapshot.conversationAfter = reader.record<Conversation>("conversationAfter"_L1);
    snapshot.recordedToolCalls = reader.list<RecordedToolCall>("recordedToolCalls"_L1);
    snapshot.finalAssistantMessage = reader.optionalRecord<AssistantMessage>("finalAssistantMessage"_L1);
    snapshot.context = reader.record<ReplayContext>("context"_L1);
    snapshot.durationMs = reader.optionalNumber("durationMs"_L1);
    snapshot.inputTokens = reader.optionalInteger("inputTokens"_L1);
    snapshot.outputTokens = reader.optionalInteger("outputTokens"_L1);
    snapshot.note = reader.optionalString("note"_L1);
    return snapshot;
}

// MARK: ReplaySnapshotBuilder

ReplaySnapshotBuilder::ReplaySnapshotBuilder(QUuid conversationID, QString userMessage,
                                             Conversation conversationBefore, ReplayContext context)
    : m_turnID(QUuid::createUuid()),
      m_conversationID(conversationID),
      m_userMessage(std::move(userMessage)),
      m_conversationBefore(std::move(conversationBefore)),
      m_context(std::move(context)),
      m_startedAt(QDateTime::currentDateTimeUtc())
{
}

// Replaces whatever soul and memories the context came with. Both count as present afterwards,
// even when the strings are empty. Call it before build(), which copies the context as it stands.
void ReplaySnapshotBuilder::setProfile(QString soul, QString memories)
{
    m_context.soulContent = std::move(soul);
    m_context.memoriesContent = std::move(memories);
}

void ReplaySnapshotBuilder::recordToolCall(const ToolCall& call, const ToolResultPayload& result, double durationMs)
{
    // The size is read before the append, so the calls are numbered 0, 1, 2 in the order reported.
    // The timestamp is the moment of recording, when the result already exists, not the start of
    // the call.
    m_recordedCalls.append(
        RecordedToolCall{m_recordedCalls.size(), call, result, durationMs, QDateTime::currentDateTimeUtc()});
}

// Changes nothing in the builder, so it can be called more than once: the turn id and createdAt
// stay the same, while durationMs grows with the time passed. The note is left unset.
ReplaySnapshot ReplaySnapshotBuilder::build(const Conversation& conversationAfter,
                                            const std::optional<AssistantMessage>& finalAssistantMessage,
                                            qint64 inputTokens, qint64 outputTokens) const
{
    ReplaySnapshot snapshot;
    snapshot.turnID = m_turnID;
    snapshot.conversationID = m_conversationID;
    snapshot.createdAt = m_startedAt;
    snapshot.userMessage = m_userMessage;
    snapshot.conversationBefore = m_conversationBefore;
    snapshot.conversationAfter = conversationAfter;
    snapshot.recordedToolCalls = m_recordedCalls;
    snapshot.finalAssistantMessage = finalAssistantMessage;
    snapshot.context = m_context;
    // Wall-clock milliseconds from the builder's construction to this call, tool calls included: a
    // start at 12:00:00.000 and a build at 12:00:02.500 give 2500.
    snapshot.durationMs = double(m_startedAt.msecsTo(QDateTime::currentDateTimeUtc()));
    if (inputTokens >= 1)
        snapshot.inputTokens = inputTokens;
    if (outputTokens >= 1)
        snapshot.outputTokens = outputTokens;
    return snapshot;
}

std::optional<AssistantMessage> ReplaySnapshotBuilder::finalAssistantMessage(const Conversation& conversation)
{
    for (auto message = conversation.messages.crbegin(); message != conversation.messages.crend(); ++message) {
        // Trimming serves the test alone; the message is returned as stored. With the assistant
        // texts "Done" and then "  ", the blank one is skipped and "Done" is returned. User
        // messages are passed over and do not end the search.
        if (message->role == MessageRole::assistant && !message->text.trimmed().isEmpty())
            return *message;
    }
    return std::nullopt;
}
