/*
 * Turns chats, status and streaming text into JSON envelopes, and a device's JSON into typed
 * actions. Outgoing data goes through build(), which redacts and then wraps it; the pairing answer
 * and text redacted beforehand go straight to envelopeOf(). Incoming bytes go to parseIncoming(),
 * which checks the outer shape first and then the members that the kind needs. The functions keep
 * no state between calls.
 */
#include "localserver/SyncEnvelope.h"

#include "conversation/ConversationTranscript.h"
#include "core/IsoDate.h"
#include "core/JsonFile.h"
#include "core/SecretRedaction.h"
#include "core/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

QJsonValue SyncEnvelope::AgentStatusPayload::toJson() const
{
    QJsonObject object{{QStringLiteral("isProcessing"), isProcessing}};
    if (currentTask)
        object.insert(QStringLiteral("currentTask"), *currentTask);
    if (assistantName)
        object.insert(QStringLiteral("assistantName"), *assistantName);
    return object;
}

QJsonValue SyncEnvelope::PairingResponsePayload::toJson() const
{
    QJsonObject object{{QStringLiteral("success"), success}, {QStringLiteral("deviceName"), deviceName}};
    if (token)
        object.insert(QStringLiteral("token"), *token);
    return object;
}

QJsonValue SyncEnvelope::ErrorPayload::toJson() const
{
    return QJsonObject{{QStringLiteral("message"), message}};
}

namespace {

// Wraps without redacting, so a caller must pass data that may go out as it stands.
QByteArray envelopeOf(const QString& type, const QJsonValue& data)
{
    return encodeJson(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("data"), data}});
}

} // namespace

// What the chats hold goes to a device as an export would: the person's
// stored secrets (the server sends only once they are known) and
// credential shapes taken out.
QByteArray SyncEnvelope::build(const QString& type, const QJsonValue& data)
{
    // The data alone is redacted; the type is written as given.
    return envelopeOf(type, SecretRedaction::redactedRecord(data));
}

// Parses the envelope and builds it again from its type and data. Bytes that are no JSON object
// yield an empty type and come back unchanged, as does a pairing answer, whose token must reach
// the device whole.
QByteArray SyncEnvelope::redactedAgain(const QByteArray& envelope)
{
    const QJsonObject object = QJsonDocument::fromJson(envelope).object();
    const QString type = object.value(QStringLiteral("type")).toString();
    if (type.isEmpty() || type == QStringLiteral("pairingResponse"))
        return envelope;
    if (type == QStringLiteral("conversationDetail")) {
        // Its title was cut from its first message before the secrets were
        // known: it is made again from the message, now redacted with them.
        try {
            return buildConversationDetail(Conversation::fromJson(object.value(QStringLiteral("data")).toObject()));
        } catch (const std::exception&) {
        }
    }
    // A conversationDetail whose data could not be read as a Conversation lands here too: it is
    // redacted as plain JSON and keeps the title it had.
    return build(type, object.value(QStringLiteral("data")));
}

QByteArray SyncEnvelope::buildConversationList(const QList<Conversation>& conversations)
{
    QJsonArray list;
    for (const Conversation& conversation : conversations) {
        // The title is redacted by its own helper; the preview goes in as it is and relies on
        // build(), which redacts the finished list.
        list.append(QJsonObject{
            {QStringLiteral("id"), uuidText(conversation.id)},
            {QStringLiteral("title"), ConversationTranscript::redactedTitle(conversation)},
            {QStringLiteral("preview"), conversation.previewText()},
            {QStringLiteral("messageCount"), qint64(conversation.messages.size())},
            {QStringLiteral("updatedAt"), isoDateStringWholeSeconds(conversation.updatedAt)},
        });
    }
    return build(QStringLiteral("conversationList"), list);
}

QByteArray SyncEnvelope::buildConversationDetail(const Conversation& conversation)
{
    // A stored title may be the first message cut inside a secret.
    QJsonObject json = conversation.toJson();
    // insert() replaces the value under an existing key, so a title written by toJson() does not
    // go out.
    json.insert(QStringLiteral("title"), ConversationTranscript::redactedTitle(conversation));
    return build(QStringLiteral("conversationDetail"), json);
}

QByteArray SyncEnvelope::buildAgentStatus(const AgentStatusPayload& payload)
{
    return build(QStringLiteral("agentStatus"), payload.toJson());
}

QByteArray SyncEnvelope::buildPairingResponse(const PairingResponsePayload& payload)
{
    // The device's own token is what this answer is for.
    return envelopeOf(QStringLiteral("pairingResponse"), payload.toJson());
}

QByteArray SyncEnvelope::buildError(const QString& message)
{
    return build(QStringLiteral("error"), ErrorPayload{message}.toJson());
}

namespace {

// Without metrics the data holds the text alone. With them, one chunk counts as one token, and the
// two times start at different points: 120 chunks, a start 5 s ago and a first token 4 s ago give
// 30 tokensPerSecond and 5 elapsedSeconds.
QJsonObject streamingDeltaData(const QString& text, const std::optional<StreamingMetrics>& metrics, const QDateTime& now)
{
    QJsonObject data{{QStringLiteral("text"), text}};
    if (metrics) {
        double rate = 0;
        if (metrics->firstTokenTime) {
            const double elapsed = double(metrics->firstTokenTime->msecsTo(now)) / 1000.0;
            // The rate stays 0 when the first token's time equals `now` or lies after it, as a
            // changed clock can cause; dividing would give an infinite or negative rate.
            if (elapsed > 0)
                rate = double(metrics->outputChunksSoFar) / elapsed;
        }
        data.insert(QStringLiteral("tokensPerSecond"), rate);
        data.insert(QStringLiteral("outputTokens"), metrics->outputChunksSoFar);
        data.insert(QStringLiteral("elapsedSeconds"), double(metrics->startTime.msecsTo(now)) / 1000.0);
    }
    return data;
}

} // namespace

QByteArray SyncEnvelope::buildStreamingDelta(const QString& text, const std::optional<StreamingMetrics>& metrics,
                                             const QDateTime& now)
{
    return build(QStringLiteral("streamingDelta"), streamingDeltaData(text, metrics, now));
}

QByteArray SyncEnvelope::buildRedactedStreamingDelta(const QString& redactedText,
                                                     const std::optional<StreamingMetrics>& metrics, const QDateTime& now)
{
    // Bypasses build(), so the text is not scanned a second time; the caller answers for its
    // redaction.
    return envelopeOf(QStringLiteral("streamingDelta"), streamingDeltaData(redactedText, metrics, now));
}

std::optional<SyncEnvelope::IncomingAction> SyncEnvelope::parseIncoming(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject envelope = document.object();
    const QJsonValue type = envelope.value(QStringLiteral("type"));
    const QJsonValue dataValue = envelope.value(QStringLiteral("data"));
    // The data must be an object even for kinds that read nothing from it, so a cancelRequest
    // without data is refused.
    if (!type.isString() || !dataValue.isObject())
        return std::nullopt;
    const QJsonObject data = dataValue.toObject();
    const QString kind = type.toString();
    if (kind == QLatin1String("sendMessage")) {
        const QJsonValue text = data.value(QStringLiteral("text"));
        if (!text.isString())
            return std::nullopt;
        SendMessage action{std::nullopt, text.toString()};
        const QJsonValue id = data.value(QStringLiteral("conversationID"));
        // The id is optional here: when it is missing, no string or no readable UUID,
        // conversationID stays unset and the message is still accepted.
        if (id.isString())
            action.conversationID = parseUuid(id.toString());
        return action;
    }
    if (kind == QLatin1String("cancelRequest"))
        return CancelRequest{};
    if (kind == QLatin1String("pairingRequest")) {
        const QJsonValue pin = data.value(QStringLiteral("pin"));
        if (!pin.isString())
            return std::nullopt;
        // A missing or non-string name becomes "Phone", while an empty string is kept as given.
        // The pin has no such fallback.
        const QJsonValue name = data.value(QStringLiteral("deviceName"));
        return PairingRequest{pin.toString(), name.isString() ? name.toString() : QStringLiteral("Phone")};
    }
    if (kind == QLatin1String("selectConversation")) {
        const QJsonValue id = data.value(QStringLiteral("conversationID"));
        // Unlike in sendMessage, the request means nothing without its id, so a missing or
        // unreadable one refuses the whole envelope.
        const std::optional<QUuid> uuid = id.isString() ? parseUuid(id.toString()) : std::nullopt;
        if (!uuid)
            return std::nullopt;
        return SelectConversation{*uuid};
    }
    if (kind == QLatin1String("requestConversationList"))
        return RequestConversationList{};
    // An unknown kind gives the same answer as malformed JSON; the caller cannot tell them apart.
    return std::nullopt;
}
