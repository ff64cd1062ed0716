/*
 * Builds short histories by hand and checks the JSON that Builder::anthropicMessages,
 * openAIMessages and geminiContents make of them. Entries are picked by index, so the checks
 * depend on which messages are dropped or joined: system messages and tool messages without a
 * result give no entry, OpenAI gets an entry per tool result, and Anthropic and Gemini get
 * neighbouring results joined in one. A result is tied to its call by id or, where none was
 * stored, by its place among the calls. The tests share no state and need no order.
 */
#include "providers/ProviderRequestBuilder.h"

#include "HistoryFixtures.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>

using namespace Qt::StringLiterals;
namespace Builder = ProviderRequestBuilder;

namespace {

AssistantMessage message(MessageRole role, const QString& text)
{
    return AssistantMessage::make(role, text);
}

using HistoryFixtures::assistantWithCalls;
using HistoryFixtures::toolResult;

// Calls made here carry the same two arguments, a string and a number, so the checks can expect
// {"path": "/tmp", "n": 2} whichever call they look at.
ToolCall call(const QString& id, const QString& name)
{
    return ToolCall{id, name, {{u"path"_s, ToolValue::string(u"/tmp"_s)}, {u"n"_s, ToolValue::number(2)}}};
}

// toObject gives an empty object for a missing value or one of another type, and QJsonArray::at
// gives an undefined value past the end. A wrong shape therefore ends in a failed comparison, not
// a crash.
QJsonObject object(const QJsonValue& value)
{
    return value.toObject();
}

} // namespace

class ProviderHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void assistantTurnWithTwoToolCallsAndTheirResults()
    {
        const QList<AssistantMessage> history{
            message(MessageRole::system, u"sys"_s),
            message(MessageRole::user, u"list it"_s),
            assistantWithCalls(u"Looking"_s, {call(u"c1"_s, u"files_list"_s), call(u"c2"_s, u"files_read"_s)}),
            toolResult(u"c1"_s, u"a b"_s),
            toolResult(u"c2"_s, u"text"_s),
        };

        const QJsonArray anthropic = Builder::anthropicMessages(history);
        // Five messages give three entries: the system text is left out, user and assistant take
        // one each, and both results share the last, since Anthropic expects the results of one
        // turn's calls together in the next user turn.
        QCOMPARE(anthropic.size(), 3);
        const QJsonArray content = object(anthropic.at(1)).value("content"_L1).toArray();
        // The text block comes first and then one tool_use block per call, so call i sits at index
        // i + 1.
        QCOMPARE(content.size(), 3);
        QCOMPARE(object(content.at(0)), (QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, "Looking"_L1}}));
        QCOMPARE(object(content.at(1)).value("type"_L1).toString(), u"tool_use"_s);
        QCOMPARE(object(content.at(1)).value("input"_L1).toObject(), (QJsonObject{{"path"_L1, "/tmp"_L1}, {"n"_L1, 2}}));
        const QJsonArray results = object(anthropic.at(2)).value("content"_L1).toArray();
        QCOMPARE(results.size(), 2);
        QCOMPARE(object(results.at(1)),
                 (QJsonObject{{"type"_L1, "tool_result"_L1}, {"tool_use_id"_L1, "c2"_L1}, {"content"_L1, "text"_L1}}));

        const QJsonArray openAI = Builder::openAIMessages(history);
        // Here each result is an entry of its own: user, assistant, c1 and c2 make four, with c2
        // at index 3.
        QCOMPARE(openAI.size(), 4);
        const QJsonObject assistant = object(openAI.at(1));
        QCOMPARE(assistant.value("content"_L1).toString(), u"Looking"_s);
        const QJsonArray calls = assistant.value("tool_calls"_L1).toArray();
        QCOMPARE(calls.size(), 2);
        QCOMPARE(object(calls.at(0)).value("type"_L1).toString(), u"function"_s);
        // OpenAI takes the arguments as a string that holds JSON, not as an object. The string is
        // parsed before the comparison, so key order and spacing don't count.
        const QString arguments = object(object(calls.at(0)).value("function"_L1)).value("arguments"_L1).toString();
        QCOMPARE(QJsonDocument::fromJson(arguments.toUtf8()).object(), (QJsonObject{{"path"_L1, "/tmp"_L1}, {"n"_L1, 2}}));
        QCOMPARE(object(openAI.at(3)), (QJsonObject{{"role"_L1, "tool"_L1}, {"tool_call_id"_L1, "c2"_L1}, {"content"_L1, "text"_L1}}));

        const QJsonArray gemini = Builder::geminiContents(history);
        // Grouped as for Anthropic: user, model, and one entry with both responses.
        QCOMPARE(gemini.size(), 3);
        QCOMPARE(object(gemini.at(1)).value("role"_L1).toString(), u"model"_s);
        const QJsonArray parts = object(gemini.at(1)).value("parts"_L1).toArray();
        QCOMPARE(parts.size(), 3);
        QCOMPARE(object(object(parts.at(2)).value("functionCall"_L1)).value("name"_L1).toString(), u"files_read"_s);
        // The call has the id c2, but it must not be sent here: on this path a call and its
        // response are matched by function name.
        QVERIFY(!object(object(parts.at(2)).value("functionCall"_L1)).contains("id"_L1));
        const QJsonArray responses = object(gemini.at(2)).value("parts"_L1).toArray();
        QCOMPARE(responses.size(), 2);
        // The stored result holds only the id c1, so the name files_list has to be found from the
        // earlier call. The text is wrapped under "result" because Gemini takes a response as an
        // object, not a bare string.
        QCOMPARE(object(responses.at(0)).value("functionResponse"_L1).toObject(),
                 (QJsonObject{{"name"_L1, "files_list"_L1}, {"response"_L1, QJsonObject{{"result"_L1, "a b"_L1}}}}));
    }

    void storedCallsWithoutIDsGetMatchingIDs()
    {
        // Calls stored from a provider that gave no ids: each call and its
        // result carry the same usable id, the same in every request.
        const AssistantMessage first = assistantWithCalls(u"a"_s, {call(QString(), u"files_list"_s), call(u"kept"_s, u"x"_s),
                                                                   call(QString(), u"files_read"_s)});
        // This call has no id either and repeats a name from the first turn. An id made from the
        // name alone would occur twice and fail the check for four distinct ids.
        const AssistantMessage second = assistantWithCalls(QString(), {call(QString(), u"files_list"_s)});
        const QList<AssistantMessage> history{message(MessageRole::user, u"go"_s), first, toolResult(QString(), u"one"_s),
                                              toolResult(u"kept"_s, u"two"_s), toolResult(QString(), u"three"_s),
                                              second, toolResult(QString(), u"four"_s)};

        const QJsonArray openAI = Builder::openAIMessages(history);
        const QJsonArray calls = object(openAI.at(1)).value("tool_calls"_L1).toArray();
        // Call ids are gathered in history order, three from entry 1 and one from entry 5. The
        // results that answer them are entries 2, 3, 4 and 6.
        QStringList callIDs;
        for (const QJsonValue& value : calls)
            callIDs.append(object(value).value("id"_L1).toString());
        callIDs.append(object(object(openAI.at(5)).value("tool_calls"_L1).toArray().first()).value("id"_L1).toString());
        QStringList resultIDs;
        for (const qsizetype at : {2, 3, 4, 6})
            resultIDs.append(object(openAI.at(at)).value("tool_call_id"_L1).toString());
        // The order counts too: "one" must take the id of files_list, "three" that of files_read,
        // and the stored id in between must not shift them.
        QCOMPARE(resultIDs, callIDs);
        QCOMPARE(callIDs.at(1), u"kept"_s);
        QCOMPARE(QSet<QString>(callIDs.begin(), callIDs.end()).size(), 4);
        for (const QString& id : callIDs)
            QVERIFY(!id.isEmpty());
        // A second build must give the same ids, so they can't be random or come from a counter
        // that runs on between builds.
        QCOMPARE(Builder::openAIMessages(history), openAI);

        const QJsonArray anthropic = Builder::anthropicMessages(history);
        const QJsonArray uses = object(anthropic.at(1)).value("content"_L1).toArray();
        const QJsonArray results = object(anthropic.at(2)).value("content"_L1).toArray();
        QCOMPARE(results.size(), 3);
        // Index 0 of uses is the text block "a", hence i + 1 for the call that result i answers.
        for (qsizetype i = 0; i < 3; ++i)
            QCOMPARE(object(results.at(i)).value("tool_use_id"_L1), object(uses.at(i + 1)).value("id"_L1));
        // The id made for a call is also the same across providers, not just within one request.
        QCOMPARE(object(uses.at(1)).value("id"_L1).toString(), callIDs.at(0));
    }

    void emptyMessagesAndMissingResults()
    {
        // A tool message whose toolResult was never set. It has nothing to answer, so the three
        // messages give two entries in each format.
        AssistantMessage resultless = message(MessageRole::tool, u"x"_s);
        const QList<AssistantMessage> history{message(MessageRole::user, QString()), message(MessageRole::assistant, QString()),
                                              resultless};
        const QJsonArray anthropic = Builder::anthropicMessages(history);
        QCOMPARE(anthropic.size(), 2);
        QCOMPARE(object(anthropic.at(0)).value("content"_L1).toString(), QString());
        // An empty assistant turn still gets one text block, so its content is never an empty
        // array.
        QCOMPARE(object(anthropic.at(1)).value("content"_L1).toArray(),
                 (QJsonArray{QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, ""_L1}}}));

        const QJsonArray openAI = Builder::openAIMessages(history);
        QCOMPARE(openAI.size(), 2);
        // The whole object is compared, which also shows that no tool_calls key is sent when there
        // are no calls.
        QCOMPARE(object(openAI.at(1)), (QJsonObject{{"role"_L1, "assistant"_L1}, {"content"_L1, ""_L1}}));

        const QJsonArray gemini = Builder::geminiContents(history);
        QCOMPARE(gemini.size(), 2);
        // An empty user text goes to Gemini as a single space, while an empty model text below
        // stays empty.
        QCOMPARE(object(gemini.at(0)).value("parts"_L1).toArray(), (QJsonArray{QJsonObject{{"text"_L1, " "_L1}}}));
        QCOMPARE(object(gemini.at(1)).value("parts"_L1).toArray(), (QJsonArray{QJsonObject{{"text"_L1, ""_L1}}}));

        // System text travels in the request's own system value, so a history with nothing else
        // gives no entries at all.
        const QList<AssistantMessage> onlySystem{message(MessageRole::system, u"a"_s)};
        QVERIFY(Builder::anthropicMessages(onlySystem).isEmpty());
        QVERIFY(Builder::openAIMessages(onlySystem).isEmpty());
        QVERIFY(Builder::geminiContents(onlySystem).isEmpty());
    }

    void aUserMessageSplitsToolResults()
    {
        // Both calls share the id c1, and the last result names an id that no call has. The user
        // message stands between the two results and must keep them in separate entries.
        const QList<AssistantMessage> history{
            assistantWithCalls(QString(), {call(u"c1"_s, u"a"_s), call(u"c1"_s, u"b"_s)}),
            toolResult(u"c1"_s, u"one"_s),
            message(MessageRole::user, u"wait"_s),
            toolResult(u"nope"_s, u"two"_s),
        };
        const QJsonArray anthropic = Builder::anthropicMessages(history);
        QCOMPARE(anthropic.size(), 4);  // assistant, results, user, results (two user entries in a row)
        // The result with the unknown id is still sent, alone in its entry, rather than dropped.
        QCOMPARE(object(anthropic.at(3)).value("content"_L1).toArray().size(), 1);

        const QJsonArray gemini = Builder::geminiContents(history);
        QCOMPARE(gemini.size(), 4);
        // The first call of that id names the function; an unknown id gives "tool".
        QCOMPARE(object(object(gemini.at(1)).value("parts"_L1).toArray().at(0)).value("functionResponse"_L1)
                     .toObject().value("name"_L1).toString(),
                 u"a"_s);
        QCOMPARE(object(object(gemini.at(3)).value("parts"_L1).toArray().at(0)).value("functionResponse"_L1)
                     .toObject().value("name"_L1).toString(),
                 u"tool"_s);
    }

    void argumentsText()
    {
        // No arguments must still give a JSON object, not an empty string, because the receiver
        // parses the text.
        QCOMPARE(Builder::openAIArgumentsText({}), u"{}"_s);
        // Nested values are written compactly, and a null inside an array keeps its place.
        const ToolValueObject nested{{u"list"_s, ToolValue::array({ToolValue::boolean(true), ToolValue::null()})}};
        QCOMPARE(Builder::openAIArgumentsText(nested), u"{\"list\":[true,null]}"_s);
    }
};

TOVIMBLE_TEST(ProviderHistoryTest)
#include "ProviderHistoryTest.moc"
