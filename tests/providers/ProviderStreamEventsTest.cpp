/*
 * Feeds hand-written JSON events straight into the stream decoders of the three provider families,
 * with no network, and checks what they report and what they leave in the stream state. A test
 * makes its own harness and sends it events in wire order, since a later event continues calls and
 * counts that an earlier one left in the state. Anthropic calls are reported when their block
 * stops and Gemini calls when they are complete, while OpenAI calls are gathered as text and
 * reported by a separate finishing step. Two table-driven tests cover errors sent inside a stream
 * and the mapping of stop reasons.
 */
#include "providers/ProviderResponseDecoder.h"

#include "AwaitTask.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::StringLiterals;
namespace Decoder = ProviderResponseDecoder;

namespace {

// JSON written with single quotes, to keep the tables readable.
QJsonObject json(const char* text)
{
    // Replaces each single quote, so \\' in a C++ literal becomes an escaped double quote inside a
    // JSON string, and a payload can't hold an apostrophe. Text that doesn't parse gives an empty
    // object, so a typo here shows up as an event without fields and not as a parse error.
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object();
}

// One stream's state, with what the decoders reported.
struct Harness {
    // Carried from one event to the next: open tool calls, token counts, the stop reason and the
    // reply text build up here.
    ProviderStreamState state;
    QStringList reported;  // "text:<delta>" and "tool:<id>:<name>:<arguments>"
    ProviderStreamCallbacks callbacks;
    ToolArgumentDecoder decodeArguments = plainToolArgumentDecoder();

    // The callbacks capture this, so a copied harness would still append to the list of the first
    // one. Tests keep theirs as a plain local.
    Harness()
    {
        callbacks.textDelta = [this](const QString& delta) { reported.append(u"text:"_s + delta); };
        // Arguments are turned back into compact JSON for comparison. QJsonObject keeps its keys
        // sorted, so expected strings list them alphabetically, whatever order the event used. The
        // three-argument arg() fills the places in one pass, so a percent sign in a name or value
        // is not expanded again.
        callbacks.toolCallReady = [this](const ToolCall& call) {
            reported.append(u"tool:%1:%2:%3"_s.arg(call.id, call.name,
                                                   QString::fromUtf8(QJsonDocument(toolValueObjectToJson(call.arguments))
                                                                         .toJson(QJsonDocument::Compact))));
        };
    }

    // The decoder is a task that borrows the state, callbacks and argument decoder by pointer. It
    // is awaited here, so a test can look at the state right after the call.
    void anthropic(const char* event)
    {
        awaitTask(Decoder::anthropicStreamEvent(json(event), &state, &callbacks, &decodeArguments));
    }
    void gemini(const char* chunk)
    {
        awaitTask(Decoder::geminiStreamChunk(json(chunk), &state, &callbacks, &decodeArguments));
    }
    // A plain call without an argument decoder: chunks add to the argument text, which
    // finishOpenAI() decodes once the stream is over.
    void openAI(const char* chunk) { Decoder::openAIStreamChunk(json(chunk), &state, &callbacks); }
    void finishOpenAI() { awaitTask(Decoder::finishOpenAIToolCalls(&state, &callbacks, &decodeArguments)); }
};

// Gives the text of an API error, or a marker when the call threw nothing or an error with another
// code. Neither marker begins like an expected text, so a missing error fails the comparison and
// is printed. Exceptions of other types pass through.
template <class Call>
QString apiErrorOf(Call call)
{
    try {
        call();
    } catch (const AssistantServiceError& error) {
        return error.code() == AssistantServiceErrorCode::apiError ? error.errorDescription() : u"wrong code"_s;
    }
    return u"no error"_s;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the rows for the
// slot of the same name without that ending.
class ProviderStreamEventsTest : public QObject {
    Q_OBJECT

private slots:
    // Two tool blocks are open at once and their fragments are sorted by block index: index 1 gets
    // the pieces {"x": and 1}, which join to {"x":1}.
    void anthropicInterleavedToolBlocks()
    {
        Harness h;
        // The empty input object is not taken as the arguments; the fragments that follow supply
        // them. The next block leaves input out and behaves the same.
        h.anthropic("{'type':'content_block_start','index':1,'content_block':{'type':'tool_use','id':'a','name':'one','input':{}}}");
        h.anthropic("{'type':'content_block_start','index':2,'content_block':{'type':'tool_use','id':'b','name':'two'}}");
        h.anthropic("{'type':'content_block_delta','index':1,'delta':{'type':'input_json_delta','partial_json':'{\\'x\\':'}}");
        h.anthropic("{'type':'content_block_delta','index':2,'delta':{'type':'input_json_delta','partial_json':'{\\'y\\':2}'}}");
        h.anthropic("{'type':'content_block_delta','index':1,'delta':{'type':'input_json_delta','partial_json':'1}'}}");
        // No block was started at index 7, so this fragment has nowhere to go and is dropped, as
        // is the stop for that index below.
        h.anthropic("{'type':'content_block_delta','index':7,'delta':{'type':'input_json_delta','partial_json':'lost'}}");
        h.anthropic("{'type':'content_block_stop','index':2}");
        h.anthropic("{'type':'content_block_stop','index':7}");
        h.anthropic("{'type':'content_block_stop','index':1}");
        // The order is that of the stops and not of the starts: block 2 stops first, so b comes
        // before a.
        QCOMPARE(h.reported, (QStringList{u"tool:b:two:{\"y\":2}"_s, u"tool:a:one:{\"x\":1}"_s}));
        // A stop takes its block out of the open ones. An entry made by the stray fragment for
        // index 7 would be left over here.
        QVERIFY(h.state.anthropicPartials.empty());
        QCOMPARE(h.state.completedToolCalls.size(), 2);
    }

    void anthropicInputWholeAtTheStartAndRunningUsage()
    {
        // Input given whole in content_block_start counts when no fragment follows.
        Harness h;
        h.anthropic("{'type':'message_start','message':{'usage':{'input_tokens':2479,'output_tokens':1}}}");
        // No fragments follow this block, so the stop reports the object given here. It comes out
        // as n before q because of the sorted keys.
        h.anthropic("{'type':'content_block_start','index':0,'content_block':{'type':'tool_use','id':'w','name':'whole','input':{'q':'qt','n':[1,2]}}}");
        h.anthropic("{'type':'content_block_stop','index':0}");
        // The second block follows the usual pattern, an empty input and then fragments, to show
        // that the first one leaves nothing behind.
        h.anthropic("{'type':'content_block_start','index':1,'content_block':{'type':'tool_use','id':'f','name':'fragments','input':{}}}");
        h.anthropic("{'type':'content_block_delta','index':1,'delta':{'type':'input_json_delta','partial_json':'{\\'a\\':1}'}}");
        h.anthropic("{'type':'content_block_stop','index':1}");
        QCOMPARE(h.reported, (QStringList{u"tool:w:whole:{\"n\":[1,2],\"q\":\"qt\"}"_s, u"tool:f:fragments:{\"a\":1}"_s}));
        // message_delta carries the running usage: with server tools the input grows.
        h.anthropic("{'type':'message_delta','delta':{'stop_reason':'end_turn'},'usage':{'input_tokens':404500,'cache_read_input_tokens':12,'output_tokens':800}}");
        // The later count replaces the one from message_start. Adding them would give 2479 +
        // 404500 = 406979.
        QCOMPARE(h.state.metrics.inputTokens, 404500);
        QCOMPARE(h.state.metrics.cacheReadInputTokens, 12);
        QCOMPARE(h.state.metrics.outputTokens, 800);
        // A negative count is absent: the last good one stays.
        h.anthropic("{'type':'message_delta','usage':{'input_tokens':-1,'output_tokens':-9}}");
        // Had the negative counts been stored, these would read -1 and -9; had they been taken as
        // zero, the earlier counts would be lost.
        QCOMPARE(h.state.metrics.inputTokens, 404500);
        QCOMPARE(h.state.metrics.outputTokens, 800);
    }

    void geminiThoughtsUsageAndBlocks()
    {
        Harness h;
        // The first part is marked as a thought and must not reach the reply, so "Hi" is the one
        // text reported.
        h.gemini("{'candidates':[{'content':{'parts':[{'text':'thinking…','thought':true},{'text':'Hi'}]}}],"
                 "'usageMetadata':{'promptTokenCount':4,'candidatesTokenCount':2,'thoughtsTokenCount':30,'toolUsePromptTokenCount':6}}");
        QCOMPARE(h.reported, QStringList{u"text:Hi"_s});
        // Prompt tokens and tool-use prompt tokens are added: 4 + 6 = 10.
        QCOMPARE(h.state.metrics.inputTokens, 10);
        // Thinking counts as output although its text is withheld: 2 + 30 = 32.
        QCOMPARE(h.state.metrics.outputTokens, 32);
        // The null error must not throw. A blocked prompt has no candidates and so no finish
        // reason, which is why the block reason itself has to end the message.
        h.gemini("{'error':null,'promptFeedback':{'blockReason':'SAFETY'}}");
        QVERIFY(h.state.sawEndOfMessage);
        QVERIFY(h.state.stopReason == StopReason::contentFilter);
        QCOMPARE(h.state.emptyReason, u"prompt blocked (SAFETY)"_s);
    }

    void geminiArgumentsInPieces()
    {
        // A call begun with "willContinue" takes its arguments by path; a
        // string piece that continues grows with the next one.
        Harness h;
        // A name with willContinue opens the call without arguments. The chunks after it carry no
        // name and belong to the call that is open.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{'name':'cook','willContinue':true}}]}}]}");
        // Index 1 is filled before index 0 exists, so the decoder has to create the recipe object
        // and the steps array and leave room for the first step.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{'partialArgs':[{'jsonPath':'$.recipe.steps[1]','stringValue':'Bake','willContinue':true}],'willContinue':true}}]}}]}");
        // The same path continues the open string: "Bake" and " it." join to "Bake it.". This
        // piece has no willContinue of its own, so the string ends, while the outer flag keeps the
        // call open.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{'partialArgs':[{'jsonPath':'$.recipe.steps[1]','stringValue':' it.'}],'willContinue':true}}]}}]}");
        // One chunk may set several paths, with string, number and boolean values. The huge array
        // index is skipped, so the result has no "bad" key and no array is grown to that size.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{'partialArgs':[{'jsonPath':'$.recipe.steps[0]','stringValue':'Mix'},{'jsonPath':'$.n','numberValue':2},{'jsonPath':'$.hot','boolValue':true},{'jsonPath':'$.bad[999999999]','numberValue':1}],'willContinue':true}}]}}]}");
        // A call is held back while it continues, because its arguments are still changing.
        QVERIFY(h.reported.isEmpty());
        // A functionCall without willContinue closes the open call, even when it is empty.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{}}]}}]}");
        // The events gave no id, so the expected text borrows the generated one from the state.
        // value(0) gives a default call if the list is empty, so a failure shows as a mismatch and
        // not as an assertion.
        QCOMPARE(h.reported, QStringList{u"tool:%1:cook:{\"hot\":true,\"n\":2,\"recipe\":{\"steps\":[\"Mix\",\"Bake it.\"]}}"_s.arg(
                                 h.state.completedToolCalls.value(0).id)});
        // One left open when the answer ends is finished then.
        h.gemini("{'candidates':[{'content':{'parts':[{'functionCall':{'name':'look','willContinue':true}},"
                 "{'functionCall':{'partialArgs':[{'jsonPath':'$.q','stringValue':'qt'}],'willContinue':true}}]},'finishReason':'STOP'}]}");
        // The finish reason alone doesn't report the open call. Whoever drives the decoder has to
        // call finishGeminiToolCall() after the last chunk, or the call is lost.
        QCOMPARE(h.reported.size(), 1);
        awaitTask(Decoder::finishGeminiToolCall(&h.state, &h.callbacks, &h.decodeArguments));
        QCOMPARE(h.reported.size(), 2);
        QVERIFY(h.reported.at(1).endsWith(u":look:{\"q\":\"qt\"}"_s));
    }

    void anthropicTextUsageAndDefaults()
    {
        Harness h;
        h.anthropic("{'type':'message_start','message':{'usage':{'input_tokens':10,'cache_creation_input_tokens':200,'cache_read_input_tokens':300}}}");
        h.anthropic("{'type':'content_block_delta','delta':{'type':'text_delta','text':'Hel'}}");  // no index: 0
        // A block start and stop without an index also mean index 0. With neither input nor
        // fragments the call gets an empty argument object.
        h.anthropic("{'type':'content_block_start','content_block':{'type':'tool_use','id':'t','name':'n'}}");
        h.anthropic("{'type':'content_block_stop'}");
        // This usage holds just the output count, so the input and cache counts from message_start
        // must survive it.
        h.anthropic("{'type':'message_delta','delta':{'stop_reason':'max_tokens'},'usage':{'output_tokens':5}}");
        // An event without a type is ignored and does not fail the stream.
        h.anthropic("{'no':'type'}");
        QCOMPARE(h.reported, (QStringList{u"text:Hel"_s, u"tool:t:n:{}"_s}));
        QCOMPARE(h.state.metrics.inputTokens, 10);
        QCOMPARE(h.state.metrics.cacheCreationInputTokens, 200);
        QCOMPARE(h.state.metrics.cacheReadInputTokens, 300);
        QCOMPARE(h.state.metrics.outputTokens, 5);
        // One text delta is one output chunk of three characters; the tool block adds to neither
        // figure.
        QCOMPARE(h.state.metrics.outputChunksSoFar, 1);
        QCOMPARE(h.state.metrics.outputCharactersSoFar, 3);
        QVERIFY(h.state.metrics.firstTokenTime.has_value());
        QVERIFY(h.state.stopReason == StopReason::maxTokens);
        // No message_stop was sent: the delta with the stop reason is enough to mark the end.
        QVERIFY(h.state.sawEndOfMessage);
    }

    void openAIChunks()
    {
        Harness h;
        // The empty content of the opening delta still counts as a chunk, is passed on as an empty
        // text and sets the time of the first token.
        h.openAI("{'choices':[{'delta':{'role':'assistant','content':''}}]}");
        QCOMPARE(h.state.metrics.outputChunksSoFar, 1);
        QVERIFY(h.state.metrics.firstTokenTime.has_value());
        // The call at index 2 arrives before the one at index 0. Its arguments come in the pieces
        // {"b" and :1}, the second one two chunks later and with the index as its one link to the
        // call.
        h.openAI("{'choices':[{'delta':{'content':null,'tool_calls':[{'index':2,'id':'late','function':{'name':'second','arguments':'{\\'b\\''}}]}}]}");
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'early','function':{'name':'first','arguments':''}}]}}]}");
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':2,'function':{'arguments':':1}'}}]}}]}");
        // This call has a name but no id, and its argument text is not JSON. It is still reported,
        // with a generated id and empty arguments.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':5,'function':{'name':'nameless','arguments':'dropped'}}]}}]}");
        h.openAI("{'choices':[{'delta':{},'finish_reason':'length'}]}");
        // The closing usage chunk has an empty choices list, so usage must be read without relying
        // on a first choice.
        h.openAI("{'choices':[],'usage':{'prompt_tokens':7,'completion_tokens':3,'prompt_tokens_details':{'cached_tokens':4}}}");
        QCOMPARE(h.reported, QStringList{u"text:"_s});  // nothing finished during the stream
        // Decodes the gathered argument texts and reports the calls. Empty text, as for "early",
        // gives an empty object.
        h.finishOpenAI();
        // In the order the calls began; a named call without an id gets one of ours.
        QCOMPARE(h.reported.mid(0, 3), (QStringList{u"text:"_s, u"tool:late:second:{\"b\":1}"_s, u"tool:early:first:{}"_s}));
        QCOMPARE(h.reported.size(), 4);
        // The id differs from run to run, so the pattern checks just its shape: 36 characters of
        // upper-case hex digits and dashes, which is a UUID without braces.
        QVERIFY2(QRegularExpression(u"^tool:[0-9A-F-]{36}:nameless:\\{\\}$"_s).match(h.reported.at(3)).hasMatch(),
                 qPrintable(h.reported.at(3)));
        // The 4 cached tokens are recorded on their own and not taken off the 7 prompt tokens.
        QCOMPARE(h.state.metrics.inputTokens, 7);
        QCOMPARE(h.state.metrics.outputTokens, 3);
        QCOMPARE(h.state.metrics.cacheReadInputTokens, 4);
        QCOMPARE(h.state.metrics.cacheCreationInputTokens, 0);
        QVERIFY(h.state.stopReason == StopReason::maxTokens);
    }

    void openAIDeltasWithoutIndex()
    {
        // Calls without an index are told apart by id, then by place in the list.
        Harness h;
        // There is no call yet for this fragment to continue, and it has no id or name to begin
        // one, so it is dropped.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'function':{'arguments':'lost'}}]}}]}");
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'id':'one','function':{'name':'f','arguments':'{\\'a\\':'}}]}}]}");
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'id':'two','function':{'name':'g'}}]}}]}");
        // Without an id or index this goes to "two", the call begun last, and not to "one", which
        // is first among the gathered calls.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'function':{'arguments':'{}'}}]}}]}");
        // The id leads back to the earlier call although another began since: {"a": and 1} join to
        // {"a":1}.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'id':'one','function':{'arguments':'1}'}}]}}]}");
        // The calls are compared before finishing, as id, name and raw argument text in the order
        // they began.
        QCOMPARE(h.state.openAIPartials, (QList<PartialToolCall>{{u"one"_s, u"f"_s, u"{\"a\":1}"_s}, {u"two"_s, u"g"_s, u"{}"_s}}));
        // Two whole calls in one chunk stay two, and continue by place.
        Harness pair;
        pair.openAI("{'choices':[{'delta':{'tool_calls':[{'id':'a','function':{'name':'x','arguments':'{\\'p\\''}},"
                    "{'id':'b','function':{'name':'y','arguments':'{\\'q\\''}}]}}]}");
        // The first entry continues a and the second b, giving {"p":1} and {"q":2}. Sending both
        // to the latest call would spoil b and leave a cut off.
        pair.openAI("{'choices':[{'delta':{'tool_calls':[{'function':{'arguments':':1}'}},{'function':{'arguments':':2}'}}]}}]}");
        QCOMPARE(pair.state.openAIPartials,
                 (QList<PartialToolCall>{{u"a"_s, u"x"_s, u"{\"p\":1}"_s}, {u"b"_s, u"y"_s, u"{\"q\":2}"_s}}));
    }

    void openAIContinuationsWithEmptyIds()
    {
        // An empty id continues the call at that index (Alibaba); a new id
        // at a taken index begins another call.
        Harness h;
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'call_1','function':{'name':'weather','arguments':''}}]}}]}");
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'','function':{'arguments':'{\\'at\\': \\'SF'}}]}}]}");
        // The empty name must not overwrite "weather". The three argument pieces join to {"at":
        // "SF"}, with the blank after the colon kept since the text is not parsed here.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'','function':{'name':'','arguments':'\\'}'}}]}}]}");
        // Matching by index alone would append these braces to the arguments of call_1 and lose
        // the second call.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'call_2','function':{'name':'time','arguments':'{}'}}]}}]}");
        QCOMPARE(h.state.openAIPartials, (QList<PartialToolCall>{{u"call_1"_s, u"weather"_s, u"{\"at\": \"SF\"}"_s},
                                                                 {u"call_2"_s, u"time"_s, u"{}"_s}}));
    }

    void openAIArgumentsSentAsAnObject()
    {
        // Some compatible servers stream the whole arguments as an object.
        Harness h;
        // The object is stored as compact JSON text, the same form that joined fragments have, so
        // finishing needs no second path for it.
        h.openAI("{'choices':[{'delta':{'tool_calls':[{'index':0,'id':'c','function':{'name':'f','arguments':{'a':[1,2]}}}]}}]}");
        QCOMPARE(h.state.openAIPartials, (QList<PartialToolCall>{{u"c"_s, u"f"_s, u"{\"a\":[1,2]}"_s}}));
    }

    void openAILegacyFunctionCall()
    {
        // The older single "function_call" delta is a call too, with an id of ours.
        Harness h;
        // This form has neither an index nor an id, so the deltas without a name belong to the
        // call begun here.
        h.openAI("{'choices':[{'delta':{'function_call':{'name':'look','arguments':''}}}]}");
        h.openAI("{'choices':[{'delta':{'function_call':{'arguments':'{\\'q\\':'}}}]}");
        // The last argument piece and the finish reason share one choice, and both have to be
        // taken.
        h.openAI("{'choices':[{'delta':{'function_call':{'arguments':'1}'}},'finish_reason':'function_call'}]}");
        h.finishOpenAI();
        QCOMPARE(h.state.completedToolCalls.size(), 1);
        // fromString() gives a null id for text that is no UUID, so this shows that an id was
        // generated.
        QVERIFY(!QUuid::fromString(h.state.completedToolCalls.first().id).isNull());
        QVERIFY(h.reported.last().endsWith(u":look:{\"q\":1}"_s));
        QVERIFY(h.state.stopReason == StopReason::toolUse);
    }

    void openAIChoiceZeroOnly()
    {
        // With n > 1 the other choices' deltas and finish reasons are not ours.
        Harness h;
        h.openAI("{'choices':[{'index':1,'delta':{'content':'other'}}]}");
        h.openAI("{'choices':[{'index':0,'delta':{'content':'mine'}},{'index':1,'delta':{'content':' too'}}]}");
        // Taking this finish reason would end the message early and mark it as cut off.
        h.openAI("{'choices':[{'index':1,'delta':{},'finish_reason':'length'}]}");
        // An empty finish reason is none: the message goes on.
        h.openAI("{'choices':[{'index':0,'delta':{},'finish_reason':''}]}");
        QVERIFY(!h.state.sawEndOfMessage);
        // A refusal comes in its own field but is part of the reply, so " no" is appended to
        // "mine".
        h.openAI("{'choices':[{'index':0,'delta':{'refusal':' no'},'finish_reason':'stop'}]}");
        QCOMPARE(h.state.replyText, u"mine no"_s);
        QVERIFY(h.state.stopReason == StopReason::endTurn);
    }

    void geminiChunks()
    {
        Harness h;
        // Usage may come without candidates and must be stored all the same, with nothing
        // reported. The 5 cached tokens are kept beside the 9 prompt tokens and not subtracted.
        h.gemini("{'usageMetadata':{'promptTokenCount':9,'candidatesTokenCount':1,'cachedContentTokenCount':5}}");
        QCOMPARE(h.state.metrics.inputTokens, 9);
        QCOMPARE(h.state.metrics.cacheReadInputTokens, 5);
        QVERIFY(h.reported.isEmpty());
        // The first part holds both a text and a call, and both count, the text first. With the
        // second part that makes three reports. The missing args become an empty object.
        h.gemini("{'candidates':[{'content':{'parts':[{'text':'Sure','functionCall':{'name':'look'}},{'functionCall':{'name':'look','args':{'q':1}}}]},'finishReason':'STOP'}]}");
        QCOMPARE(h.reported.size(), 3);
        QCOMPARE(h.reported.at(0), u"text:Sure"_s);
        QVERIFY(h.reported.at(1).endsWith(u":look:{}"_s));
        QVERIFY(h.reported.at(2).endsWith(u":look:{\"q\":1}"_s));
        // Two calls to the same function without ids must still be told apart, so each gets an id
        // of its own.
        QVERIFY(h.state.completedToolCalls.at(0).id != h.state.completedToolCalls.at(1).id);
        QVERIFY(h.state.stopReason == StopReason::endTurn);
        QVERIFY(h.state.sawEndOfMessage);
    }

    void errorsInsideTheStream_data()
    {
        // The enum travels as an int, a type the test tables know already, and is cast back in the
        // test.
        QTest::addColumn<int>("family");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("textStart");
        // The event carries no HTTP status, so one is derived from the error type: 529 for
        // overloaded, 429 for a rate limit and 500 when there is no type.
        QTest::newRow("anthropic overloaded") << int(ProviderFamily::anthropic)
                                              << QByteArray("{'type':'error','error':{'type':'overloaded_error','message':'Overloaded'}}")
                                              << u"Status 529: {"_s;
        QTest::newRow("anthropic rate") << int(ProviderFamily::anthropic)
                                        << QByteArray("{'type':'error','error':{'type':'rate_limit_error'}}")
                                        << u"Status 429: "_s;
        QTest::newRow("anthropic unknown") << int(ProviderFamily::anthropic) << QByteArray("{'type':'error','error':{}}")
                                           << u"Status 500: "_s;
        // The error wins over the choices beside it, so the empty content in this chunk is not
        // reported either.
        QTest::newRow("openrouter code") << int(ProviderFamily::openAICompatible)
                                         << QByteArray("{'error':{'code':502,'message':'upstream'},'choices':[{'delta':{'content':''},'finish_reason':'error'}]}")
                                         << u"Status 502: "_s;
        // The code is a word here and not a number. It decides the status, 429, while the type
        // "requests" does not.
        QTest::newRow("openai text code") << int(ProviderFamily::openAICompatible)
                                          << QByteArray("{'error':{'message':'slow down','type':'requests','code':'rate_limit_exceeded'}}")
                                          << u"Status 429: "_s;
        // The error may be a bare string. There is nothing to derive a status from, so it is 500,
        // and the payload is quoted in compact form.
        QTest::newRow("ollama string") << int(ProviderFamily::openAICompatible) << QByteArray("{'error':'model not loaded'}")
                                       << u"Status 500: {\"error\":\"model not loaded\"}"_s;
        QTest::newRow("gemini") << int(ProviderFamily::gemini)
                                << QByteArray("{'error':{'code':503,'message':'The model is overloaded.','status':'UNAVAILABLE'}}")
                                << u"Status 503: "_s;
        // For 401 the user gets a fixed text, without the status prefix and without the payload.
        QTest::newRow("gemini auth") << int(ProviderFamily::gemini)
                                     << QByteArray("{'error':{'code':401,'status':'UNAUTHENTICATED'}}")
                                     << u"Authentication failed (401). Check your API key or re-login with OAuth."_s;
    }
    void errorsInsideTheStream()
    {
        QFETCH(int, family);
        QFETCH(QByteArray, payload);
        QFETCH(QString, textStart);
        Harness h;
        const QString text = apiErrorOf([&] {
            switch (ProviderFamily(family)) {
            case ProviderFamily::anthropic:
                h.anthropic(payload.constData());
                break;
            case ProviderFamily::gemini:
                h.gemini(payload.constData());
                break;
            case ProviderFamily::openAICompatible:
                h.openAI(payload.constData());
                break;
            }
        });
        // The rows give just the beginning of the text, since the quoted payload follows it.
        QVERIFY2(text.startsWith(textStart), qPrintable(text));
        QVERIFY(h.reported.isEmpty());
    }

    void stopReasonVocabulary_data()
    {
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("providerReason");
        QTest::addColumn<QString>("stored");
        // Each row pairs a provider's word with the one word it is stored under. Different words
        // may share one: both Anthropic's "refusal" and Gemini's "SAFETY" become "content_filter".
        QTest::newRow("anthropic end") << int(ProviderFamily::anthropic) << u"end_turn"_s << u"end_turn"_s;
        QTest::newRow("anthropic tools") << int(ProviderFamily::anthropic) << u"tool_use"_s << u"tool_use"_s;
        QTest::newRow("anthropic refusal") << int(ProviderFamily::anthropic) << u"refusal"_s << u"content_filter"_s;
        QTest::newRow("openai stop") << int(ProviderFamily::openAICompatible) << u"stop"_s << u"end_turn"_s;
        QTest::newRow("openai length") << int(ProviderFamily::openAICompatible) << u"length"_s << u"max_tokens"_s;
        QTest::newRow("openai calls") << int(ProviderFamily::openAICompatible) << u"tool_calls"_s << u"tool_use"_s;
        QTest::newRow("gemini safety") << int(ProviderFamily::gemini) << u"SAFETY"_s << u"content_filter"_s;
        // A reason the mapping doesn't know becomes "other" and is no error.
        QTest::newRow("gemini unknown") << int(ProviderFamily::gemini) << u"MALFORMED_FUNCTION_CALL"_s << u"other"_s;
    }
    void stopReasonVocabulary()
    {
        QFETCH(int, family);
        QFETCH(QString, providerReason);
        QFETCH(QString, stored);
        const StopReason reason = stopReasonFromProvider(ProviderFamily(family), providerReason);
        QCOMPARE(toString(reason), stored);
        // The stored word has to lead back to the same value, "other" included, or a saved message
        // would change its reason when read again.
        QVERIFY(stopReasonFromString(stored) == reason);
    }
};

// The Q_OBJECT class is defined in a source file, so the generated .moc has to be included below
// it.
TOVIMBLE_TEST(ProviderStreamEventsTest)
#include "ProviderStreamEventsTest.moc"
