/*
 * Creates, titles, previews and stores whole conversations. Reading is tolerant in layers: an
 * undecodable message is skipped and counted, a damaged collaboration session is dropped, and an
 * error elsewhere ends the load with an exception. Live messages and those inside compacted
 * segments go through the same decoder, so both add to one count. The preview and the automatic
 * title are worked out from the message list, and the preview treats replies to the app's own
 * prompts differently.
 */
#include "conversation/Conversation.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

QJsonArray messagesToJson(const QList<AssistantMessage>& messages)
{
    QJsonArray array;
    for (const AssistantMessage& message : messages)
        array.append(message.toJson());
    return array;
}

// One message that does not decode must not take the whole conversation
// with it: it is left out and logged, the others load.
QList<AssistantMessage> decodeMessages(const JsonObjectReader& reader, QLatin1StringView key, const QString& owner,
                                       int* leftOut)
{
    // Read outside the try: only errors in single messages are forgiven, not an error in the array
    // itself.
    const QJsonArray array = reader.array(key);
    QList<AssistantMessage> messages;
    messages.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        try {
            messages.append(AssistantMessage::fromJson(array.at(i)));
        } catch (const JsonDecodeError& error) {
            // The error's path is built from the inside out, first the index and then the key.
            qCWarning(lcStorage).noquote() << "Conversation: left out an undecodable message of" << owner << "—"
                                           << error.under(jsonIndexComponent(i)).under(QString(key)).message();
            // The count is added to and never reset, so the caller sets it to zero first. Two bad
            // messages in the live list and one in a segment make 3. A null pointer means nobody
            // is counting.
            if (leftOut)
                ++*leftOut;
        }
    }
    return messages;
}

// Only the segment's messages are decoded leniently; a bad id, date or summary throws to the
// caller.
CompactedSegment decodeSegment(const QJsonValue& json, const QString& owner, int* leftOut)
{
    const JsonObjectReader reader(json);
    CompactedSegment segment;
    segment.id = reader.uuid("id"_L1);
    segment.compactedAt = reader.date("compactedAt"_L1, parseIsoDateWholeSeconds);
    segment.summary = reader.string("summary"_L1);
    segment.originalMessages = decodeMessages(reader, "originalMessages"_L1, owner, leftOut);
    return segment;
}

} // namespace

// MARK: CompactedSegment

QJsonObject CompactedSegment::toJson() const
{
    return QJsonObject{
        {"id"_L1, uuidText(id)},
        {"compactedAt"_L1, isoDateStringWholeSeconds(compactedAt)},
        {"summary"_L1, summary},
        {"originalMessages"_L1, messagesToJson(originalMessages)},
    };
}

CompactedSegment CompactedSegment::fromJson(const QJsonValue& json)
{
    return decodeSegment(json, u"a compacted segment"_s, nullptr);
}

// MARK: Conversation

Conversation Conversation::make(ConversationPrivacy privacy)
{
    Conversation conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = QString::fromLatin1(newTitle);
    conversation.createdAt = QDateTime::currentDateTimeUtc();
    // Copied rather than read from the clock again, so a new conversation starts with two equal
    // times.
    conversation.updatedAt = conversation.createdAt;
    conversation.privacy = privacy;
    return conversation;
}

namespace {

// Whether the message at `index` answers a prompt of the app's own loop:
// the user message its turn began with is the agent's.
bool answersAgentPrompt(const QList<AssistantMessage>& messages, qsizetype index)
{
    // Steps back over assistant and tool messages to the nearest user message. For agent prompt,
    // reply, tool result, reply, the last reply leads back to the prompt and the answer is true.
    // With no user message before it, the answer is false.
    for (qsizetype i = index - 1; i >= 0; --i) {
        if (messages.at(i).role == MessageRole::user)
            return messages.at(i).isAgentPrompt();
    }
    return false;
}

// The reply without the review marker where a line begins with it (bold
// or in code marks too), and the punctuation after it.
QString withoutReviewMarker(QString reply)
{
    // The multiline option lets the marker match at the start of each line, while a marker in
    // mid-sentence stays. With M for the marker, "**M**: Looks good" becomes "Looks good".
    static const QRegularExpression marker(
        u"^[ \\t*_`]*"_s + QRegularExpression::escape(QLatin1StringView(Conversation::reviewPassedMarker))
            + u"[*_`]*[ \\t]*[.:!\u2013\u2014-]?[ \\t]*"_s,
        QRegularExpression::MultilineOption);
    return reply.replace(marker, QString());
}

}  // namespace

QString Conversation::previewText() const
{
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const AssistantMessage& message = messages.at(i);
        if (message.role != MessageRole::assistant)
            continue;
        if (!answersAgentPrompt(messages, i))
            return message.text;
        const QString text = withoutReviewMarker(message.text);
        // A reply that was nothing but the marker is passed over for an earlier one: after "Here
        // is the plan" and then a bare marker, the preview is "Here is the plan". A reply that was
        // blank from the start is returned as it is.
        if (!text.trimmed().isEmpty() || message.text.trimmed().isEmpty())
            return text;
    }
    // Without a usable assistant reply, the newest user message stands in.
    for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
        if (it->role == MessageRole::user)
            return it->text;
    }
    return u"Empty conversation"_s;
}

void Conversation::appendMessage(AssistantMessage message)
{
    messages.append(std::move(message));
    // Code that adds to the list directly has to move this time itself; ChatAutoSaver compares it
    // to detect a change.
    updatedAt = QDateTime::currentDateTimeUtc();
}

void Conversation::autoTitle()
{
    // The title given by make() doubles as the sign that no title has been chosen, so a renamed or
    // already titled conversation is left alone.
    if (title != QLatin1String(newTitle))
        return;
    const auto first = std::find_if(messages.cbegin(), messages.cend(),
                                    [](const AssistantMessage& m) { return m.role == MessageRole::user; });
    if (first == messages.cend())
        return;
    title = titleFromText(first->text);
}

QString Conversation::titleFromText(const QString& messageText)
{
    const QString text = messageText.trimmed();
    // Characters as the user sees them: a letter with its combining marks
    // or an emoji sequence is one.
    const QString prefix = prefixCharacters(text, 60);
    // The prefix is shorter only if something was cut. A text of 75 letters gives 60 and an
    // ellipsis; one of exactly 60 stays unchanged.
    return prefix.size() < text.size() ? prefix + QChar(0x2026) : text;
}

QJsonObject Conversation::toJson() const
{
    QJsonObject json{
        {"id"_L1, uuidText(id)},
        {"title"_L1, title},
        {"messages"_L1, messagesToJson(messages)},
        {"isPinned"_L1, isPinned},
        {"createdAt"_L1, isoDateStringWholeSeconds(createdAt)},
        {"updatedAt"_L1, isoDateStringWholeSeconds(updatedAt)},
        {"privacy"_L1, toString(privacy)},
    };
    if (profileID)
        json.insert("profileID"_L1, uuidText(*profileID));
    if (collaborationSession)
        json.insert("collaborationSession"_L1, collaborationSession->toJson());
    if (folderName)
        json.insert("folderName"_L1, *folderName);
    if (sourcePlatform)
        json.insert("sourcePlatform"_L1, *sourcePlatform);
    if (compactedHistory) {
        QJsonArray segments;
        for (const CompactedSegment& segment : *compactedHistory)
            segments.append(segment.toJson());
        json.insert("compactedHistory"_L1, segments);
    }
    if (parentID)
        json.insert("parentID"_L1, uuidText(*parentID));
    if (forkedFromMessageID)
        json.insert("forkedFromMessageID"_L1, uuidText(*forkedFromMessageID));
    return json;
}

Conversation Conversation::fromJson(const QJsonValue& json, int* leftOutMessages)
{
    const JsonObjectReader reader(json);
    Conversation conversation;
    conversation.id = reader.uuid("id"_L1);
    conversation.title = reader.string("title"_L1);
    // Needed before the messages are decoded, because the log lines for skipped messages name the
    // conversation by this id.
    const QString owner = uuidText(conversation.id);
    conversation.messages = decodeMessages(reader, "messages"_L1, owner, leftOutMessages);
    conversation.profileID = reader.optionalUuid("profileID"_L1);
    // The session only restores who spoke last: a damaged one is dropped
    // rather than costing the whole conversation.
    try {
        conversation.collaborationSession = reader.optionalRecord<CollaborationSession>("collaborationSession"_L1);
    } catch (const JsonDecodeError& error) {
        qCWarning(lcStorage).noquote() << "Conversation: dropped the undecodable key collaborationSession of" << owner
                                       << "—" << error.message();
    }
    conversation.isPinned = reader.optionalBoolean("isPinned"_L1).value_or(false);
    conversation.folderName = reader.optionalString("folderName"_L1);
    // A file without this date gets the time of loading, so the value differs from load to load
    // until the conversation is written back.
    conversation.createdAt =
        reader.optionalDate("createdAt"_L1, parseIsoDateWholeSeconds).value_or(QDateTime::currentDateTimeUtc());
    conversation.updatedAt =
        reader.optionalDate("updatedAt"_L1, parseIsoDateWholeSeconds).value_or(QDateTime::currentDateTimeUtc());
    conversation.sourcePlatform = reader.optionalString("sourcePlatform"_L1);
    if (const auto segments = reader.optionalArray("compactedHistory"_L1)) {
        QList<CompactedSegment> decoded;
        for (qsizetype i = 0; i < segments->size(); ++i) {
            // Adds the segment's position to the path of an error that escapes decodeSegment. Such
            // an error ends the load of the conversation.
            decoded.append(decodingUnder(u"compactedHistory"_s + jsonIndexComponent(i),
                                         [&] { return decodeSegment(segments->at(i), owner, leftOutMessages); }));
        }
        conversation.compactedHistory = std::move(decoded);
    }
    conversation.parentID = reader.optionalUuid("parentID"_L1);
    conversation.forkedFromMessageID = reader.optionalUuid("forkedFromMessageID"_L1);
    // A missing key keeps the struct's default mode. An unknown text is refused, because falling
    // back could load a conversation under a mode it was not stored with, and ChatAutoSaver
    // decides by this mode whether to write a transcript.
    if (const auto privacy = reader.optionalString("privacy"_L1)) {
        const std::optional<ConversationPrivacy> mode = conversationPrivacyFromString(*privacy);
        if (!mode)
            throw reader.error(JsonDecodeError::Code::dataCorrupted, "privacy"_L1, u"not a privacy mode"_s);
        conversation.privacy = *mode;
    }
    return conversation;
}
