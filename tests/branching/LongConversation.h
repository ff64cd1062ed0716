/*
 * Builds repeatable conversations with tool calls and reads back what a model request carried, for
 * the compaction tests. make() fills each turn with text from words() and ties results to calls by
 * id; toolPairsIntact() checks that tie after messages were folded or restored. holdsString() and
 * messageTexts() work on the other end, the JSON that the fake server received, and hide the
 * differences between the provider families. Nothing here keeps state between calls.
 */
#pragma once

#include "conversation/Conversation.h"
#include "providers/ProviderFamily.h"

#include "FakeHttpServer.h"

#include <QJsonArray>
#include <QTimeZone>
#include <QJsonObject>
#include <QStringList>

#include <algorithm>

// A long working conversation as the chat records one: each turn a
// question, an answer that calls a tool, the tool's result (cut as the turn
// stores it, to 2,000 characters) and a reply; every fourth turn has two
// calls. About 800 estimated tokens a turn, so 30 turns pass 60 % of a
// 32,000-token window.
namespace LongConversation {

inline QString words(const QString& topic, int turn, int count)
{
    // The text depends only on the arguments, so lists can be compared exactly, while different
    // turns still read differently. For turn 1 and i = 2 the word is (14 + 3) % 15 = 2, "cache",
    // and the number (2 + 1) % 97 = 3, giving "cache3". As 7 and 15 share no factor, all 15 words
    // come up before one repeats.
    static const QStringList vocabulary{QStringLiteral("module"), QStringLiteral("parser"), QStringLiteral("cache"),  QStringLiteral("request"), QStringLiteral("schema"),
                                        QStringLiteral("index"),  QStringLiteral("worker"), QStringLiteral("buffer"), QStringLiteral("release"), QStringLiteral("report"),
                                        QStringLiteral("client"), QStringLiteral("table"),  QStringLiteral("config"), QStringLiteral("budget"),  QStringLiteral("signal")};
    QStringList text{topic};
    for (int i = 0; i < count; ++i)
        text.append(vocabulary.at((i * 7 + turn * 3) % vocabulary.size()) + QString::number((i + turn) % 97));
    return text.join(u' ');
}

inline Conversation make(int turns = 30, ConversationPrivacy privacy = ConversationPrivacy::normal)
{
    Conversation conversation = Conversation::make(privacy);
    conversation.title = QStringLiteral("Migrating the billing service");
    // Starts a day back so that no message lies in the future: 30 turns at 5 seconds a message
    // take under 11 minutes.
    QDateTime at = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 86'400, Qt::UTC);
    auto add = [&](AssistantMessage message) {
        // Each message is later than the one before, so order by time and order in the list agree.
        at = at.addSecs(5);  // files keep whole seconds
        message.timestamp = at;
        conversation.messages.append(message);
    };
    for (int turn = 0; turn < turns; ++turn) {
        add(AssistantMessage::make(MessageRole::user, words(QStringLiteral("Question %1:").arg(turn), turn, 40)));
        // Turns 3, 7, 11 and so on get two calls and so five messages instead of four: 6 turns
        // give 25 messages, 8 give 34 and 30 give 127.
        const int calls = turn % 4 == 3 ? 2 : 1;
        AssistantMessage asking = AssistantMessage::make(MessageRole::assistant, words(QStringLiteral("Checking."), turn, 12));
        QList<ToolCall> list;
        for (int c = 0; c < calls; ++c) {
            const QString name = c == 0 ? QStringLiteral("files_read") : QStringLiteral("linux_exec");
            // The id is unique within the conversation, such as "call_3_1" for the second call of
            // turn 3, and the result below repeats it.
            list.append(ToolCall{QStringLiteral("call_%1_%2").arg(turn).arg(c), name,
                                 {{QStringLiteral("path"), ToolValue::string(QStringLiteral("/root/code/billing/part%1.py").arg(turn))}}});
        }
        asking.toolCalls = list;
        add(asking);
        // Results follow in the order of the calls, directly after the asking message, which is
        // the layout toolPairsIntact() expects.
        for (const ToolCall& call : list) {
            // 300 words come to more than 2,000 characters, so the cut does take effect.
            AssistantMessage result = AssistantMessage::make(MessageRole::tool, words(QStringLiteral("Result:"), turn, 300).left(2000));
            result.toolResult = ToolResultPayload{call.id, result.text, false, false};
            add(result);
        }
        add(AssistantMessage::make(MessageRole::assistant, words(QStringLiteral("Done:"), turn, 150)));
    }
    return conversation;
}

// Every tool call of the messages is answered by the tool messages right
// after its answer, and every tool message answers such a call.
inline bool toolPairsIntact(const QList<AssistantMessage>& messages)
{
    // Looks both ways, since a bad split can leave either half alone. An empty list is intact.
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const AssistantMessage& message = messages.at(i);
        if (message.role == MessageRole::tool) {
            // Steps back over neighbouring results to the message before them, so the second
            // result of a double call also finds its caller.
            qsizetype back = i - 1;
            while (back >= 0 && messages.at(back).role == MessageRole::tool)
                --back;
            if (back < 0 || !messages.at(back).toolCalls)
                return false;
        }
        if (!message.toolCalls)
            continue;
        for (qsizetype c = 0; c < message.toolCalls->size(); ++c) {
            // The c-th call needs its result c + 1 places further on: a message at 5 with two
            // calls needs them at 6 and 7, in that order.
            const qsizetype at = i + 1 + c;
            if (at >= messages.size() || !messages.at(at).toolResult
                || messages.at(at).toolResult->toolCallID != message.toolCalls->at(c).id)
                return false;
        }
    }
    return true;
}

// Whether a JSON value holds that string anywhere.
inline bool holdsString(const QJsonValue& value, const QString& text)
{
    if (value.isString())
        return value.toString() == text;
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [&](const QJsonValue& v) { return holdsString(v, text); });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::any_of(object.begin(), object.end(), [&](const QJsonValue& v) { return holdsString(v, text); });
    }
    return false;
}

// The texts of a model request's conversation messages (not its system
// text), in order, in each family's shape.
inline QStringList messageTexts(ProviderFamily family, const FakeHttpServer::Request& request)
{
    const QJsonObject body = request.json();
    QStringList texts;
    // Takes content that is one string as well as content made of parts. Parts without the key,
    // such as tool calls, are passed over, and a message with no text gives an empty string, so
    // positions in the result still match those in the request.
    auto partsText = [](const QJsonValue& content, const char* key) {
        if (content.isString())
            return content.toString();
        QStringList pieces;
        for (const QJsonValue& part : content.toArray()) {
            if (part.toObject().contains(QLatin1String(key)))
                pieces.append(part.toObject().value(QLatin1String(key)).toString());
        }
        return pieces.join(u'\n');
    };
    switch (family) {
    case ProviderFamily::anthropic:
        for (const QJsonValue& message : body.value(QStringLiteral("messages")).toArray())
            texts.append(partsText(message.toObject().value(QStringLiteral("content")), "text"));
        break;
    case ProviderFamily::gemini:
        for (const QJsonValue& content : body.value(QStringLiteral("contents")).toArray())
            texts.append(partsText(content.toObject().value(QStringLiteral("parts")), "text"));
        break;
    case ProviderFamily::openAICompatible:
        // This family sends its system text as one of the messages, so it is filtered out here;
        // the other two keep it outside the list.
        for (const QJsonValue& message : body.value(QStringLiteral("messages")).toArray()) {
            if (message.toObject().value(QStringLiteral("role")).toString() != QStringLiteral("system"))
                texts.append(partsText(message.toObject().value(QStringLiteral("content")), "text"));
        }
        break;
    }
    return texts;
}

} // namespace LongConversation
