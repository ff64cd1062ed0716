/*
 * Builds new chat messages and turns them to and from the JSON kept in conversation files. Writing
 * starts at the message and goes down into its tool calls, tool result and metadata, and from the
 * metadata into the image attachments; reading takes the same path through a JsonObjectReader. An
 * unset optional field leaves no key behind. The writer and reader of a record share nothing but
 * the key texts, so a key or field changed in one must be changed in the other, or the value is
 * lost at the next load and save.
 */
#include "conversation/AssistantMessage.h"

#include "core/EnumNames.h"
#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/UuidText.h"

#include <QJsonArray>

#include <array>

using namespace Qt::StringLiterals;

namespace {

// These texts are what the files store for a role. AssistantMessage::fromJson rejects a text that
// is not in the table, so renaming an entry makes messages already stored under the old name
// undecodable. A new role also needs the array size raised here and in allMessageRoles().
constexpr std::array<EnumName<MessageRole>, 4> kRoleNames{{
    {MessageRole::user, "user"},
    {MessageRole::assistant, "assistant"},
    {MessageRole::system, "system"},
    {MessageRole::tool, "tool"},
}};

// Tests whether the optional holds a value, not whether that value is true or non-empty: a
// tokensUsed of 0, a wasShadow of false and an empty text are all written, and only an unset field
// is skipped.
template <class T>
void insertIfPresent(QJsonObject& json, QLatin1StringView key, const std::optional<T>& value)
{
    if (value)
        json.insert(key, QJsonValue(*value));
}

} // namespace

TOVIMBLE_ENUM_NAME_FUNCTIONS(MessageRole, kRoleNames, messageRoleFromString, allMessageRoles)

// MARK: ToolCall

QJsonObject ToolCall::toJson() const
{
    return QJsonObject{
        {"id"_L1, id},
        {"name"_L1, name},
        {"arguments"_L1, toolValueObjectToJson(arguments)},
    };
}

ToolCall ToolCall::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    ToolCall call;
    call.id = reader.string("id"_L1);
    call.name = reader.string("name"_L1);
    call.arguments = toolValueObjectFromJson(reader.jsonObject("arguments"_L1));
    return call;
}

// MARK: ToolResultPayload

QJsonObject ToolResultPayload::toJson() const
{
    // The cached flag, the outcome and the healing note are left out. A blocked call therefore
    // reads back with the outcome `ran`, and wasRefusedOrStopped() is false for it; of its failure
    // only isError and the wording of the content remain.
    return QJsonObject{
        {"toolCallID"_L1, toolCallID},
        {"content"_L1, content},
        {"isError"_L1, isError},
    };
}

ToolResultPayload ToolResultPayload::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    ToolResultPayload payload;
    payload.toolCallID = reader.string("toolCallID"_L1);
    payload.content = reader.string("content"_L1);
    payload.isError = reader.boolean("isError"_L1);
    return payload;
}

// MARK: ImageAttachment

QJsonObject ImageAttachment::toJson() const
{
    QJsonObject json{{"path"_L1, path}};
    insertIfPresent(json, "altText"_L1, altText);
    return json;
}

ImageAttachment ImageAttachment::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    ImageAttachment attachment;
    attachment.path = reader.string("path"_L1);
    attachment.altText = reader.optionalString("altText"_L1);
    return attachment;
}

// MARK: MessageMetadata

QJsonObject MessageMetadata::toJson() const
{
    QJsonObject json;
    insertIfPresent(json, "modelUsed"_L1, modelUsed);
    insertIfPresent(json, "tokensUsed"_L1, tokensUsed);
    insertIfPresent(json, "latencyMs"_L1, latencyMs);
    insertIfPresent(json, "appUsed"_L1, appUsed);
    // A list that is set but empty is still written, as an empty array, which keeps it apart from
    // a list that was never set.
    if (imageAttachments) {
        QJsonArray images;
        for (const ImageAttachment& image : *imageAttachments)
            images.append(image.toJson());
        json.insert("imageAttachments"_L1, images);
    }
    insertIfPresent(json, "inputTokens"_L1, inputTokens);
    insertIfPresent(json, "outputTokens"_L1, outputTokens);
    insertIfPresent(json, "sourcePlatform"_L1, sourcePlatform);
    insertIfPresent(json, "platformMessageID"_L1, platformMessageID);
    insertIfPresent(json, "cacheCreationInputTokens"_L1, cacheCreationInputTokens);
    insertIfPresent(json, "cacheReadInputTokens"_L1, cacheReadInputTokens);
    insertIfPresent(json, "costUSD"_L1, costUSD);
    insertIfPresent(json, "wasShadow"_L1, wasShadow);
    insertIfPresent(json, "groundingStatus"_L1, groundingStatus);
    insertIfPresent(json, "groundingNote"_L1, groundingNote);
    insertIfPresent(json, "healingNote"_L1, healingNote);
    insertIfPresent(json, "stopReason"_L1, stopReason);
    insertIfPresent(json, "author"_L1, author);
    return json;
}

// Each key is read through an optional accessor, because toJson leaves out whatever is unset. The
// accessor has to fit the type of the field: integers for the token counts, numbers for the
// latency and the cost.
MessageMetadata MessageMetadata::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    MessageMetadata metadata;
    metadata.modelUsed = reader.optionalString("modelUsed"_L1);
    metadata.tokensUsed = reader.optionalInteger("tokensUsed"_L1);
    metadata.latencyMs = reader.optionalNumber("latencyMs"_L1);
    metadata.appUsed = reader.optionalString("appUsed"_L1);
    metadata.imageAttachments = reader.optionalList<ImageAttachment>("imageAttachments"_L1);
    metadata.inputTokens = reader.optionalInteger("inputTokens"_L1);
    metadata.outputTokens = reader.optionalInteger("outputTokens"_L1);
    metadata.sourcePlatform = reader.optionalString("sourcePlatform"_L1);
    metadata.platformMessageID = reader.optionalString("platformMessageID"_L1);
    metadata.cacheCreationInputTokens = reader.optionalInteger("cacheCreationInputTokens"_L1);
    metadata.cacheReadInputTokens = reader.optionalInteger("cacheReadInputTokens"_L1);
    metadata.costUSD = reader.optionalNumber("costUSD"_L1);
    metadata.wasShadow = reader.optionalBoolean("wasShadow"_L1);
    metadata.groundingStatus = reader.optionalString("groundingStatus"_L1);
    metadata.groundingNote = reader.optionalString("groundingNote"_L1);
    metadata.healingNote = reader.optionalString("healingNote"_L1);
    metadata.stopReason = reader.optionalString("stopReason"_L1);
    metadata.author = reader.optionalString("author"_L1);
    return metadata;
}

// MARK: AssistantMessage

AssistantMessage AssistantMessage::make(MessageRole role, QString text)
{
    AssistantMessage message;
    message.id = QUuid::createUuid();
    message.role = role;
    message.text = std::move(text);
    // The clock reading can carry milliseconds, but the file keeps whole seconds, so a new message
    // may compare unequal to its own copy read back from disk.
    message.timestamp = QDateTime::currentDateTimeUtc();
    return message;
}

AssistantMessage AssistantMessage::agentPrompt(QString text)
{
    AssistantMessage message = make(MessageRole::user, std::move(text));
    // make() leaves the metadata unset, so it has to be created before the author is assigned
    // through it. The author text must stay equal to the one isAgentPrompt() compares with.
    message.metadata = MessageMetadata();
    message.metadata->author = QStringLiteral("agent");
    return message;
}

QJsonObject AssistantMessage::toJson() const
{
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"role"_L1, toString(role)},
        {"text"_L1, text},
        {"timestamp"_L1, isoDateStringWholeSeconds(timestamp)},
    };
    if (toolCalls) {
        QJsonArray calls;
        for (const ToolCall& call : *toolCalls)
            calls.append(call.toJson());
        json.insert("toolCalls"_L1, calls);
    }
    if (toolResult)
        json.insert("toolResult"_L1, toolResult->toJson());
    if (metadata)
        json.insert("metadata"_L1, metadata->toJson());
    return json;
}

AssistantMessage AssistantMessage::fromJson(const QJsonValue& json)
{
    const JsonObjectReader reader = JsonObjectReader(json);
    AssistantMessage message;
    message.id = reader.uuid("id"_L1);
    // An unknown role is an error and does not fall back to the default `user`, which would show
    // the text as the person's own. When a whole conversation is being read, the error costs this
    // one message, since decodeMessages in Conversation.cpp catches it.
    const std::optional<MessageRole> role = messageRoleFromString(reader.string("role"_L1));
    if (!role)
        throw reader.error(JsonDecodeError::Code::dataCorrupted, "role"_L1, u"not a message role"_s);
    message.role = *role;
    message.text = reader.string("text"_L1);
    message.toolCalls = reader.optionalList<ToolCall>("toolCalls"_L1);
    message.toolResult = reader.optionalRecord<ToolResultPayload>("toolResult"_L1);
    message.timestamp = reader.date("timestamp"_L1, parseIsoDateWholeSeconds);
    message.metadata = reader.optionalRecord<MessageMetadata>("metadata"_L1);
    return message;
}
