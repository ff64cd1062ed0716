/*
 * Shrinks what a model request carries and measures its size, working on copies so that the stored
 * messages stay as they are. Trimming walks the history back from its newest message to find a
 * cut, then rebuilds the list from an optional compaction summary, a note and the recent turns.
 * Tool result text is cut by characters, while token and byte figures are worked out separately.
 * Nothing here keeps state, so the functions can be called in any order.
 */
#include "branching/MessageHistory.h"

#include "assistant/TokenEstimate.h"
#include "conversation/Conversation.h"
#include "core/Text.h"

#include <QJsonDocument>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

AssistantMessage historySummaryNote(qsizetype omitted)
{
    return AssistantMessage::make(MessageRole::user,
                                  u"<history_summary>The previous "_s + QString::number(omitted)
                                      + u" messages have been omitted to save tokens. Continue from the latest turn.</history_summary>"_s);
}

// JSON cannot hold a number that is not finite.
bool isEncodable(const ToolValue& value)
{
    // Recurses into arrays and objects: one bad number at any depth fails the whole value, and an
    // empty container passes.
    switch (value.kind()) {
    case ToolValue::Kind::number:
        return std::isfinite(value.numberPayload());
    case ToolValue::Kind::array: {
        const ToolValueArray elements = value.arrayPayload();
        return std::all_of(elements.begin(), elements.end(), isEncodable);
    }
    case ToolValue::Kind::object: {
        const ToolValueObject members = value.objectPayload();
        return std::all_of(members.begin(), members.end(), isEncodable);
    }
    default:
        return true;
    }
}

} // namespace

bool isCompactionSummary(const AssistantMessage& message)
{
    return message.role == MessageRole::user && message.text.startsWith(kCompactedSummaryMarker);
}

QList<AssistantMessage> trimMessageHistory(const QList<AssistantMessage>& messages, qsizetype keepLastUserTurns)
{
    if (keepLastUserTurns < 1 || messages.isEmpty())
        return messages;
    qsizetype userCount = 0;
    bool replied = false;  // an assistant message lies after the user message at hand
    qsizetype cut = -1;
    // An unanswered user message counts as a turn but cannot be the cut. For U1 A1 U2 A2 U3 with
    // one turn kept, U3 has no reply yet, so the cut falls on U2 and the note reports 2 omitted
    // messages.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const MessageRole role = messages.at(i).role;
        if (role == MessageRole::assistant) {
            replied = true;
        } else if (role == MessageRole::user) {
            ++userCount;
            if (userCount >= keepLastUserTurns && replied) {
                cut = i;
                break;
            }
            // A reply belongs to the nearest user message before it, so the next older one needs a
            // reply of its own.
            replied = false;
        }
    }
    // The summary of a compaction stays: without it the request would lose
    // every turn before the kept ones.
    const qsizetype head = isCompactionSummary(messages.first()) ? 1 : 0;
    // Covers both a cut that was not found (-1) and one that would omit nothing: with a summary at
    // 0 and the cut at 1, the note would report 0 messages.
    if (cut <= head)
        return messages;
    QList<AssistantMessage> trimmed;
    trimmed.reserve(messages.size() - cut + 1 + head);
    if (head)
        trimmed.append(messages.first());
    trimmed.append(historySummaryNote(cut - head));
    trimmed.append(messages.mid(cut));
    return trimmed;
}

qint64 estimateConversationTokens(const Conversation& conversation)
{
    qint64 total = 0;
    for (const AssistantMessage& message : conversation.messages) {
        total += estimateTokens(message.text);
        if (message.toolCalls) {
            for (const ToolCall& call : *message.toolCalls) {
                total += estimateTokens(call.name);
                for (auto argument = call.arguments.begin(); argument != call.arguments.end(); ++argument)
                    total += estimateTokens(argument.key()) + estimateTokens(argument.value().stringValue());
            }
        }
        if (message.toolResult)
            total += estimateTokens(message.toolResult->content);
    }
    return total;
}

QString truncateToolResultText(const QString& text, qsizetype limit)
{
    // Every character is at least one UTF-16 unit: a short text needs no count.
    if (limit >= text.size())
        return text;
    const qsizetype length = characterCount(text);
    if (limit >= length)
        return text;
    // Integer division rounds both shares down: a limit of 100 on 250 characters keeps 66 and 33
    // and reports 150 truncated. The note comes on top, so the result can be longer than the
    // limit.
    return prefixCharacters(text, limit * 2 / 3) + u"\n\n[…truncated "_s + QString::number(length - limit)
        + u" chars: this result is incomplete. Fetch the rest in smaller parts (a file: a range of lines);"
          u" never write a file back from this copy…]\n\n"_s
        + suffixCharacters(text, limit / 3);
}

qint64 toolInputByteCount(const ToolValueObject& arguments)
{
    if (std::all_of(arguments.begin(), arguments.end(), isEncodable))
        return QJsonDocument(toolValueObjectToJson(arguments)).toJson(QJsonDocument::Compact).size();
    // Reached when a NaN or infinite number sits anywhere in the arguments. The figure is then an
    // approximation: the UTF-8 sizes of keys and values, plus 4 for each argument.
    qint64 total = 0;
    for (auto argument = arguments.begin(); argument != arguments.end(); ++argument)
        total += argument.key().toUtf8().size() + argument.value().stringValue().toUtf8().size() + 4;
    return total;
}
