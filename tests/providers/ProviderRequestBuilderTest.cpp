/*
 * Checks the HTTP requests that ProviderRequestBuilder makes for the Anthropic, OpenAI-compatible
 * and Gemini families: address, headers and JSON body. Settings from settingsFor and a history or
 * message list go into a builder function, and bodyOf parses the body back for comparison. No
 * request is sent. One group of tests fixes the shape against literal values; another builds the
 * same request twice, as a JSON document and written straight from the history, and requires both
 * to agree. The rest cover joining addresses, missing endpoints and Gemini's tool declarations.
 * awkwardHistory and awkwardTexts supply the difficult input.
 */
#include "providers/AssistantServiceError.h"
#include "providers/ProviderRequestBuilder.h"

#include "HistoryFixtures.h"
#include "TestRegistry.h"

#include <QJsonDocument>
#include <QTest>
#include <QUrlQuery>

using namespace Qt::StringLiterals;
namespace Builder = ProviderRequestBuilder;

namespace {

// An empty base leaves the choice of address to the builder, which knows defaults for some
// providers. The model name and the cap of 777 are set to unusual values so that the checks can
// recognise them in a body or address.
TovimbleSettings settingsFor(ModelProvider provider, const QString& base = {}, AuthMethod auth = AuthMethod::apiKey)
{
    TovimbleSettings settings;
    settings.modelProvider = provider;
    settings.authMethod = auth;
    settings.apiBaseURL = base;
    settings.modelName = u"test-model"_s;
    settings.maxTokensPerMessage = 777;
    return settings;
}

// A body that isn't valid JSON gives an empty object, so checks for a value fail, but checks that
// a key is absent would pass. Tests that look for absent keys therefore also check some that must
// be there, or compare whole bodies.
QJsonObject bodyOf(const HttpRequest& request)
{
    return QJsonDocument::fromJson(request.body).object();
}

QJsonObject anthropicTool(const QString& name)
{
    return QJsonObject{{"name"_L1, name}, {"description"_L1, u"d"_s}, {"input_schema"_L1, QJsonObject{{"type"_L1, "object"_L1}}}};
}

// There is no description here, unlike in anthropicTool, so tests can show that a missing one
// stays missing.
QJsonObject openAITool(const QString& name)
{
    return QJsonObject{{"type"_L1, "function"_L1},
                       {"function"_L1, QJsonObject{{"name"_L1, name}, {"parameters"_L1, QJsonObject{}}}}};
}

// Texts a writer of JSON gets wrong first.
QStringList awkwardTexts()
{
    // The order matters, because other tests take the text with control characters as at(3). In
    // that text the space after \x1f ends the escape; without it the "de" of "del" would be read
    // as more hex digits. The NUL is added as a QChar in the middle, where code that stops at a
    // terminator would cut the text.
    return {
        u"plain"_s,
        QString(),
        u"quote \" backslash \\ slash / end\\"_s,
        u"line\nfeed\r\ntab\tbell\x07 nul"_s + QChar(0) + u"unit\x1f del\x7f"_s,
        u"backspace\b formfeed\f"_s,
        u"Grüße, 日本語, emoji 🙂"_s,
        u"</script> {\"json\": [1, 2]}"_s,
    };
}

using HistoryFixtures::assistantWithCalls;
using HistoryFixtures::toolResult;

// Every shape a history takes to each family: awkward texts both ways,
// a system message midway, calls with and without ids or text, results
// one after another (which go together), a result after a user's text,
// an id used twice, an unknown id, a tool message without a result and
// an assistant message with nothing in it.
QList<AssistantMessage> awkwardHistory()
{
    // A system message in the history is not sent as an entry; the request's own system prompt
    // takes that role.
    QList<AssistantMessage> history{AssistantMessage::make(MessageRole::system, u"old system text"_s)};
    // Seven texts, each as user and as assistant, give 14 messages, so the escaping is tried on
    // both sides.
    for (const QString& text : awkwardTexts()) {
        history.append(AssistantMessage::make(MessageRole::user, text));
        history.append(AssistantMessage::make(MessageRole::assistant, text));
    }
    // Covers each kind of value and nests them. The numbers 1 and 2.5 try a whole and a fractional
    // one, and the key and text escapes try strings inside arguments, which the OpenAI form puts
    // into a string again and so escapes twice.
    const ToolValueObject nested{
        {u"path"_s, ToolValue::string(u"/root/a\n\"b\".txt"_s)},
        {u"lines"_s, ToolValue::array({ToolValue::number(1), ToolValue::number(2.5), ToolValue::boolean(true)})},
        {u"options"_s, ToolValue::object({{u"mode"_s, ToolValue::string(u"ü\t"_s)}, {u"none"_s, ToolValue::null()}})},
    };
    history.append(assistantWithCalls(u"Saving \"it\"."_s, {ToolCall{u"call_1"_s, u"files_write"_s, nested},
                                                   ToolCall{u"call_2"_s, u"files_read"_s, {}}}));
    history.append(toolResult(u"call_1"_s, u"wrote \"a\"\nline 2"_s));
    // A message that isn't sent itself stands between two results, so both ways of building must
    // agree on whether the results still belong together.
    history.append(AssistantMessage::make(MessageRole::system, u"a note between results"_s));
    history.append(toolResult(u"call_2"_s, awkwardTexts().at(3)));
    history.append(AssistantMessage::make(MessageRole::tool, u"a tool message without a result"_s));
    // Neither call has an id, so the builder has to make ids and hand the same ones to the two
    // results that follow.
    history.append(assistantWithCalls(QString(), {ToolCall{QString(), u"terminal_run"_s, {}},
                                         ToolCall{QString(), u"files_read"_s, {}}}));
    history.append(toolResult(QString(), u"first"_s));
    history.append(toolResult(QString(), u"second"_s));
    history.append(AssistantMessage::make(MessageRole::user, u"and then?"_s));
    history.append(toolResult(u"call_unknown"_s, u"late"_s));
    // The id call_1 returns with another function name. Looking up the name for its result is now
    // ambiguous, and both ways of building must settle it alike.
    history.append(assistantWithCalls(u"again"_s, {ToolCall{u"call_1"_s, u"files_delete"_s, {}}}));
    history.append(toolResult(u"call_1"_s, u"same id"_s));
    history.append(AssistantMessage::make(MessageRole::assistant, QString()));
    history.append(AssistantMessage::make(MessageRole::user, awkwardTexts().at(3)));
    return history;
}

// Runs a call that should fail and returns its error text. The two fixed strings stand for an
// error with another code and for no error, so a failed comparison says which it was. Exceptions
// of other types pass through.
template <class Call>
QString apiErrorText(Call call)
{
    try {
        call();
    } catch (const AssistantServiceError& error) {
        if (error.code() == AssistantServiceErrorCode::apiError)
            return error.errorDescription();
        return u"wrong code"_s;
    }
    return u"no error"_s;
}

} // namespace

// Where a test has rows, the provider is stored as an int and cast back to ModelProvider after
// fetching.
class ProviderRequestBuilderTest : public QObject {
    Q_OBJECT

private slots:
    void anthropicRequestShape()
    {
        // One message to drop, one without a role to keep and an ordinary one, to show that only
        // the role "system" is filtered out.
        const QJsonArray messages{QJsonObject{{"role"_L1, "system"_L1}, {"content"_L1, "x"_L1}},
                                  QJsonObject{{"content"_L1, "no role"_L1}},
                                  QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, "hi"_L1}}};
        const QJsonArray tools{anthropicTool(u"a"_s), anthropicTool(u"b"_s), anthropicTool(u"c"_s)};
        const HttpRequest request = Builder::anthropicRequest(messages, tools, settingsFor(ModelProvider::anthropic),
                                                              u"be brief"_s, u"sk-ant"_s, true);
        QCOMPARE(request.url().toString(), u"https://api.anthropic.com/v1/messages"_s);
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        // Anthropic takes the key in its own header, so a bearer header must not appear beside it.
        QCOMPARE(request.header("x-api-key"), QByteArray("sk-ant"));
        QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
        QCOMPARE(request.header("anthropic-beta"), QByteArray("prompt-caching-2024-07-31"));
        QVERIFY(!request.hasHeader("Authorization"));
        QCOMPARE(request.timeLimit().count(), 120000);

        const QJsonObject body = bodyOf(request);
        QCOMPARE(body.value("model"_L1).toString(), u"test-model"_s);
        QCOMPARE(body.value("system"_L1).toString(), u"be brief"_s);
        QCOMPARE(body.value("max_tokens"_L1).toInteger(), 777);
        QCOMPARE(body.value("stream"_L1).toBool(), true);
        const QJsonArray sent = body.value("messages"_L1).toArray();
        QCOMPARE(sent.size(), 2);  // the system message left, the one without role stays
        QCOMPARE(sent.at(0).toObject().value("content"_L1).toString(), u"no role"_s);
        const QJsonArray sentTools = body.value("tools"_L1).toArray();
        QCOMPARE(sentTools.size(), 3);
        QVERIFY(!sentTools.at(0).toObject().contains("cache_control"_L1));
        QVERIFY(!sentTools.at(1).toObject().contains("cache_control"_L1));
        // Only the last tool is marked. A cache mark covers everything before it in the prompt, so
        // one mark takes in the whole tool list.
        QCOMPARE(sentTools.at(2).toObject().value("cache_control"_L1).toObject(), (QJsonObject{{"type"_L1, "ephemeral"_L1}}));
        QVERIFY(!tools.at(2).toObject().contains("cache_control"_L1));  // the caller's list is untouched
        QVERIFY(!body.contains("mcp_servers"_L1));
    }

    void anthropicOptionalKeys()
    {
        const QJsonArray blocks{QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, "stable"_L1}}};
        const QList<RemoteMCPServer> servers{{u"Files"_s, u"https://mcp.example/files"_s, u"tok"_s},
                                             {u"Open"_s, u"https://mcp.example/open"_s, QString()}};
        const HttpRequest request = Builder::anthropicRequest({}, {}, settingsFor(ModelProvider::anthropic), u"ignored"_s,
                                                              QString(), false, blocks, servers);
        const QJsonObject body = bodyOf(request);
        // Without streaming the key is left out rather than sent as false, and an empty tool list
        // likewise leaves no key.
        QVERIFY(!body.contains("stream"_L1));
        QVERIFY(!body.contains("tools"_L1));
        // When blocks are given they replace the plain system text, so "ignored" must not turn up
        // anywhere in this value.
        QCOMPARE(body.value("system"_L1).toArray(), blocks);
        // Qt sends no header with an empty value; the server answers 401 either way.
        QVERIFY(!request.hasHeader("x-api-key"));
        const QJsonArray sentServers = body.value("mcp_servers"_L1).toArray();
        QCOMPARE(sentServers.size(), 2);
        QCOMPARE(sentServers.at(0).toObject(), (QJsonObject{{"type"_L1, "url"_L1}, {"url"_L1, "https://mcp.example/files"_L1},
                                                             {"name"_L1, "Files"_L1}, {"authorization_token"_L1, "tok"_L1}}));
        // The second server has an empty token. It is still listed, but without the key rather
        // than with an empty one.
        QVERIFY(!sentServers.at(1).toObject().contains("authorization_token"_L1));

        // An empty list of blocks is still the system value.
        const QJsonObject emptyBlocks = bodyOf(Builder::anthropicRequest({}, {}, settingsFor(ModelProvider::anthropic),
                                                                         u"text"_s, QString(), false, QJsonArray()));
        // This shows that the builder asks whether blocks were passed, not whether there are any:
        // an empty array still wins over the text.
        QVERIFY(emptyBlocks.value("system"_L1).isArray());
    }

    void openAIRequestShape_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("capKey");
        // Only OpenAI itself gets max_completion_tokens. The compatible services get the older
        // name max_tokens, and the rows fix which provider takes which.
        QTest::newRow("openAI") << int(ModelProvider::openAI) << u"max_completion_tokens"_s;
        QTest::newRow("deepseek") << int(ModelProvider::deepseek) << u"max_tokens"_s;
        QTest::newRow("openRouter") << int(ModelProvider::openRouter) << u"max_tokens"_s;
        QTest::newRow("ollama") << int(ModelProvider::ollama) << u"max_tokens"_s;
        QTest::newRow("lmStudio") << int(ModelProvider::lmStudio) << u"max_tokens"_s;
    }
    void openAIRequestShape()
    {
        QFETCH(int, provider);
        QFETCH(QString, capKey);
        // The base ends in a slash on purpose: the address below must hold a single slash before
        // v1.
        const TovimbleSettings settings = settingsFor(ModelProvider(provider), u"http://127.0.0.1:9/"_s);
        const QJsonArray messages{QJsonObject{{"role"_L1, "user"_L1}, {"content"_L1, "hi"_L1}}};
        const HttpRequest request = Builder::openAIRequest(messages, {openAITool(u"t"_s)}, settings, QString(), u"key"_s, true);
        QCOMPARE(request.url().toString(), u"http://127.0.0.1:9/v1/chat/completions"_s);
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer key"));
        const QJsonObject body = bodyOf(request);
        QCOMPARE(body.value(capKey).toInteger(), 777);
        // The count proves that nothing else is sent, above all not the other cap key next to the
        // expected one.
        QCOMPARE(body.size(), 6);  // model, messages, cap, tools, stream, stream_options
        // OpenAI-style streams report token usage only when asked to, so this goes along with
        // "stream".
        QCOMPARE(body.value("stream_options"_L1).toObject(), (QJsonObject{{"include_usage"_L1, true}}));
        const QJsonArray sent = body.value("messages"_L1).toArray();
        QCOMPARE(sent.size(), 2);
        // The system prompt is always the first message, even when it is empty.
        QCOMPARE(sent.at(0).toObject(), (QJsonObject{{"role"_L1, "system"_L1}, {"content"_L1, ""_L1}}));
        QCOMPARE(body.value("tools"_L1).toArray().size(), 1);
    }

    // The request written straight from the history reads back as the one
    // built as a document, whatever the texts hold.
    void openAIHistoryRequestMatchesTheDocument()
    {
        const QStringList texts = awkwardTexts();
        QList<AssistantMessage> history{AssistantMessage::make(MessageRole::system, u"old system text"_s)};
        for (const QString& text : texts) {
            history.append(AssistantMessage::make(MessageRole::user, text));
            history.append(AssistantMessage::make(MessageRole::assistant, text));
        }
        // A call and its result with quotes and line breaks. The arguments are JSON inside a JSON
        // string, so a line break in the path has to survive two rounds of escaping.
        AssistantMessage calling = AssistantMessage::make(MessageRole::assistant, u"Saving \"it\"."_s);
        calling.toolCalls = QList<ToolCall>{
            ToolCall{u"call_1"_s, u"files_write"_s, {{u"path"_s, ToolValue::string(u"/root/a\n\"b\".txt"_s)}}}};
        history.append(calling);
        AssistantMessage result = AssistantMessage::make(MessageRole::tool, QString());
        result.toolResult = ToolResultPayload{u"call_1"_s, u"wrote \"a\"\nline 2"_s, false, false};
        history.append(result);
        history.append(AssistantMessage::make(MessageRole::tool, u"a tool message without a result"_s));
        history.append(AssistantMessage::make(MessageRole::user, texts.at(3)));

        // Both modes are built, as the stream keys are part of what is written by hand.
        for (const bool stream : {true, false}) {
            const TovimbleSettings settings = settingsFor(ModelProvider::deepseek, u"http://127.0.0.1:9/"_s);
            const QJsonArray tools{openAITool(u"files_write"_s)};
            const QString system = u"System \"prompt\"\nwith lines"_s;
            const HttpRequest built = Builder::openAIRequest(Builder::openAIMessages(history), tools, settings, system,
                                                             u"key"_s, stream);
            // This way takes the tools as JSON bytes made beforehand, while the other takes an
            // array. Both start from the same tool, so any difference comes from the writing.
            const HttpRequest written = Builder::openAIHistoryRequest(history, Builder::toolsJson({tools.at(0).toObject()}),
                                                                      settings, system, u"key"_s, stream);
            QJsonParseError error;
            const QJsonDocument read = QJsonDocument::fromJson(written.body, &error);
            QCOMPARE(error.error, QJsonParseError::NoError);
            // Message by message first, so a failure names the text.
            const QJsonArray writtenMessages = read.object().value("messages"_L1).toArray();
            const QJsonArray builtMessages = bodyOf(built).value("messages"_L1).toArray();
            // Two entries per text plus four: the request's system prompt, the calling message,
            // its result and the last user text. With seven texts that is 18. The old system
            // message and the tool message without a result are not sent.
            QCOMPARE(writtenMessages.size(), 2 * texts.size() + 4);
            QCOMPARE(writtenMessages.size(), builtMessages.size());
            for (qsizetype i = 0; i < writtenMessages.size(); ++i)
                QCOMPARE(writtenMessages.at(i).toObject(), builtMessages.at(i).toObject());
            QCOMPARE(read.object(), bodyOf(built));
            QCOMPARE(written.url(), built.url());
            QCOMPARE(written.header("Authorization"), built.header("Authorization"));
        }

        // Half an emoji (a text cut short) goes as "?", as Qt's UTF-8
        // encoder writes it, rather than an escaped lone surrogate that
        // strict JSON readers refuse.
        const QList<AssistantMessage> cut{
            AssistantMessage::make(MessageRole::user, u"cut "_s + QChar(0xd83d) + u" here"_s)};
        // U+D83D is the first half of a surrogate pair and means nothing alone. The raw body is
        // searched below, because only there can the written form be seen.
        const HttpRequest written = Builder::openAIHistoryRequest(
            cut, {}, settingsFor(ModelProvider::deepseek, u"http://127.0.0.1:9/"_s), QString(), QString(), false);
        QVERIFY(written.body.contains("cut ? here"));
    }

    // Each family's request written straight from the history, with the
    // tools written once, reads back as the one built as a document.
    void historyRequestsMatchTheDocument_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<bool>("stream");
        QTest::addColumn<bool>("withTools");
        QTest::addColumn<bool>("extras");  // Anthropic's system blocks and remote plug-ins
        // Six rows for each mode and one more for OAuth make 13. Only Anthropic rows set extras,
        // as the other builders take no blocks or servers.
        for (const bool stream : {true, false}) {
            const char* mode = stream ? "streamed" : "whole";
            QTest::addRow("anthropic, %s", mode) << int(ModelProvider::anthropic) << stream << true << false;
            QTest::addRow("anthropic, %s, blocks and plug-ins", mode) << int(ModelProvider::anthropic) << stream << true << true;
            QTest::addRow("anthropic, %s, no tools", mode) << int(ModelProvider::anthropic) << stream << false << false;
            QTest::addRow("gemini, %s", mode) << int(ModelProvider::google) << stream << true << false;
            QTest::addRow("gemini, %s, no tools", mode) << int(ModelProvider::google) << stream << false << false;
            QTest::addRow("openai-compatible, %s", mode) << int(ModelProvider::deepseek) << stream << true << false;
        }
        // The word "OAuth" in this name is not just a label: the test looks for it in the row's
        // tag to choose the auth method, so renaming the row would change what it tests.
        QTest::addRow("gemini with OAuth") << int(ModelProvider::google) << true << true << false;
    }

    void historyRequestsMatchTheDocument()
    {
        QFETCH(int, provider);
        QFETCH(bool, stream);
        QFETCH(bool, withTools);
        QFETCH(bool, extras);
        const bool oauth = QByteArray(QTest::currentDataTag()).contains("OAuth");
        const TovimbleSettings settings = settingsFor(ModelProvider(provider), u"http://127.0.0.1:9/"_s,
                                                      oauth ? AuthMethod::oauth : AuthMethod::apiKey);
        // Several providers share a family, and the family decides the builder functions, the tool
        // shape and the name of the message list.
        const ProviderFamily family = providerFamily(settings.modelProvider);
        const QList<AssistantMessage> history = awkwardHistory();
        const QString system = u"System \"prompt\"\nwith lines 🙂"_s;
        const QString credential = u"key"_s;
        // Anthropic's own shape; Gemini takes either (and skips what is neither).
        QList<QJsonObject> tools;
        if (withTools && family == ProviderFamily::anthropic)
            tools = {anthropicTool(u"files_write"_s), anthropicTool(u"a \"quoted\" tool"_s)};
        else if (withTools && family == ProviderFamily::gemini)
            tools = {openAITool(u"files_write"_s), anthropicTool(u"files_read"_s), QJsonObject{}};
        else if (withTools)
            tools = {openAITool(u"files_write"_s)};
        // The same tools again as an array, for the functions that build a document.
        QJsonArray toolArray;
        for (const QJsonObject& tool : tools)
            toolArray.append(tool);
        // Without extras this is nullopt rather than an empty array, since an empty array would
        // count as a system value and push out the text.
        const std::optional<QJsonArray> blocks =
            extras ? std::optional(QJsonArray{QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, "stable \"part\""_L1},
                                                          {"cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}}}},
                                              QJsonObject{{"type"_L1, "text"_L1}, {"text"_L1, "changing\npart"_L1}}})
                   : std::nullopt;
        const QList<RemoteMCPServer> servers =
            extras ? QList<RemoteMCPServer>{{u"Files"_s, u"https://mcp.example/files"_s, u"tok"_s}} : QList<RemoteMCPServer>{};

        HttpRequest built;
        HttpRequest written;
        // The tools are written out in the family's own form, so the family has to match the
        // history function that later receives the bytes.
        const QByteArray toolsJson = Builder::toolsJson(family, tools);
        // Each case builds the same request in both ways from the same inputs. What follows the
        // switch is then common to all families.
        switch (family) {
        case ProviderFamily::anthropic:
            built = Builder::anthropicRequest(Builder::anthropicMessages(history), toolArray, settings, system, credential,
                                              stream, blocks, servers);
            written = Builder::anthropicHistoryRequest(history, toolsJson, settings, system, credential, stream, blocks,
                                                       servers);
            break;
        case ProviderFamily::gemini:
            // For Gemini, streaming changes the address and not the body. The document side
            // therefore has two functions, while the history side takes a flag.
            built = stream ? Builder::geminiStreamRequest(history, toolArray, settings, system, credential)
                           : Builder::geminiRequest(history, toolArray, settings, system, credential);
            written = Builder::geminiHistoryRequest(history, toolsJson, settings, system, credential, stream);
            break;
        case ProviderFamily::openAICompatible:
            built = Builder::openAIRequest(Builder::openAIMessages(history), toolArray, settings, system, credential, stream);
            written = Builder::openAIHistoryRequest(history, toolsJson, settings, system, credential, stream);
            break;
        }
        QJsonParseError error;
        const QJsonObject read = QJsonDocument::fromJson(written.body, &error).object();
        // A failed parse leaves an empty object, so the error is checked before any content.
        QCOMPARE(error.error, QJsonParseError::NoError);
        const QJsonObject document = bodyOf(built);
        // Entry by entry first, so a failure names the message.
        const QLatin1StringView listKey = family == ProviderFamily::gemini ? "contents"_L1 : "messages"_L1;
        const QJsonArray writtenEntries = read.value(listKey).toArray();
        const QJsonArray builtEntries = document.value(listKey).toArray();
        // More than 14 entries must be there. Without this, two equally empty lists would pass the
        // comparison.
        QVERIFY(builtEntries.size() > 2 * awkwardTexts().size());
        QCOMPARE(writtenEntries.size(), builtEntries.size());
        for (qsizetype i = 0; i < writtenEntries.size(); ++i)
            QCOMPARE(writtenEntries.at(i).toObject(), builtEntries.at(i).toObject());
        QCOMPARE(read.value("tools"_L1), document.value("tools"_L1));
        // The line above also passes when the key is missing on both sides, so its presence is
        // checked on its own against the row.
        QCOMPARE(read.contains("tools"_L1), withTools);
        QCOMPARE(read, document);
        QCOMPARE(written.url(), built.url());
        QCOMPARE(written.method, built.method);
        // The key headers of all families are compared in each row, so one that is set on only one
        // of the two requests is noticed even where the family doesn't use it.
        for (const char* header : {"Content-Type", "Authorization", "x-api-key", "x-goog-api-key", "anthropic-version",
                                   "anthropic-beta"})
            QCOMPARE(written.header(header), built.header(header));
        // Time and size limits aren't part of what is sent, but both requests must be handled
        // alike once they leave the builder.
        QCOMPARE(written.timeLimit(), built.timeLimit());
        QCOMPARE(written.deadline, built.deadline);
        QCOMPARE(written.sizeCap, built.sizeCap);
    }

    void openAIWithoutStreamOrCredential()
    {
        // No base is set, so this also fixes the default address for Ollama on the local machine.
        const HttpRequest request =
            Builder::openAIRequest({}, {}, settingsFor(ModelProvider::ollama), u"sys"_s, QString(), false);
        // Without a credential there is no header at all, rather than a "Bearer" with nothing
        // after it. Local servers often need no key.
        QVERIFY(!request.hasHeader("Authorization"));
        const QJsonObject body = bodyOf(request);
        QVERIFY(!body.contains("stream"_L1));
        QVERIFY(!body.contains("stream_options"_L1));
        QVERIFY(!body.contains("tools"_L1));
        QCOMPARE(request.url().toString(), u"http://127.0.0.1:11434/v1/chat/completions"_s);
    }

    void endpointsJoinCleanly_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("expected");
        QTest::newRow("anthropic slash") << int(ModelProvider::anthropic) << u"https://proxy.example/"_s
                                         << u"https://proxy.example/v1/messages"_s;
        // All trailing slashes go, not just one.
        QTest::newRow("anthropic slashes") << int(ModelProvider::anthropic) << u"https://proxy.example//"_s
                                           << u"https://proxy.example/v1/messages"_s;
        // A path in the base, here /api, is kept, and the service path is put after it.
        QTest::newRow("openai slash") << int(ModelProvider::custom) << u"https://llm.example/api/"_s
                                      << u"https://llm.example/api/v1/chat/completions"_s;
        // Local servers document their base with "/v1": it is not added twice.
        QTest::newRow("openai with v1") << int(ModelProvider::custom) << u"https://llm.example/v1"_s
                                        << u"https://llm.example/v1/chat/completions"_s;
        // Spaces around the base, easily picked up when pasting, are removed before the slash and
        // the version are looked at.
        QTest::newRow("openai with v1/") << int(ModelProvider::custom) << u" http://127.0.0.1:8080/v1/ "_s
                                         << u"http://127.0.0.1:8080/v1/chat/completions"_s;
        // Only a last segment of exactly "v1" counts as already there. "v1beta" merely begins with
        // it, so the full path is still added.
        QTest::newRow("openai with v1beta") << int(ModelProvider::custom) << u"https://llm.example/v1beta"_s
                                            << u"https://llm.example/v1beta/v1/chat/completions"_s;
        QTest::newRow("anthropic with v1") << int(ModelProvider::anthropic) << u"https://proxy.example/v1"_s
                                           << u"https://proxy.example/v1/messages"_s;
        // Gemini's path starts with v1beta, and the same rule applies to that version: it is not
        // repeated when the base already ends in it.
        QTest::newRow("gemini with v1beta") << int(ModelProvider::google) << u"https://gem.example/v1beta/"_s
                                            << u"https://gem.example/v1beta/models/test-model:generateContent"_s;
        QTest::newRow("gemini slash") << int(ModelProvider::google) << u"https://gem.example/"_s
                                      << u"https://gem.example/v1beta/models/test-model:generateContent"_s;
    }
    void endpointsJoinCleanly()
    {
        QFETCH(int, provider);
        QFETCH(QString, base);
        QFETCH(QString, expected);
        const TovimbleSettings settings = settingsFor(ModelProvider(provider), base);
        HttpRequest request;
        // Empty messages, tools and credentials will do, since only the address is compared.
        if (ModelProvider(provider) == ModelProvider::anthropic)
            request = Builder::anthropicRequest({}, {}, settings, {}, {}, false);
        else if (ModelProvider(provider) == ModelProvider::google)
            request = Builder::geminiRequest({}, {}, settings, {}, {});
        else
            request = Builder::openAIRequest({}, {}, settings, {}, {}, false);
        QCOMPARE(request.url().toString(), expected);
    }

    // Images and embeddings join their paths by the same rule as the chat.
    void everyServiceJoinsItsPathTheSameWay_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("images") << u"http://127.0.0.1:9/v1"_s << u"/v1/images/generations"_s
                                << u"http://127.0.0.1:9/v1/images/generations"_s;
        QTest::newRow("embeddings") << u"http://127.0.0.1:9/v1/"_s << u"/v1/embeddings"_s
                                    << u"http://127.0.0.1:9/v1/embeddings"_s;
        // Here the last segment is "openai", not a version, so nothing is shared with the path and
        // v1 is added in full.
        QTest::newRow("embeddings under a proxy") << u"http://127.0.0.1:9/openai"_s << u"/v1/embeddings"_s
                                                  << u"http://127.0.0.1:9/openai/v1/embeddings"_s;
        QTest::newRow("models") << u"http://127.0.0.1:9"_s << u"/v1/models"_s << u"http://127.0.0.1:9/v1/models"_s;
    }
    void everyServiceJoinsItsPathTheSameWay()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // endpoint returns an optional. A base it refuses becomes an empty address here and shows
        // up as a difference, not as access to an empty optional.
        QCOMPARE(Builder::endpoint(base, path).value_or(QUrl()).toString(), expected);
    }

    // With the custom provider and no base there is no default to fall back on, so each builder
    // has to refuse.
    void missingEndpoints()
    {
        QCOMPARE(apiErrorText([] { Builder::anthropicRequest({}, {}, settingsFor(ModelProvider::custom), {}, {}, false); }),
                 u"No Anthropic API endpoint configured."_s);
        // Three slashes are not an empty setting, but nothing is left once trailing slashes are
        // removed, so this counts as no endpoint.
        QCOMPARE(apiErrorText([] { Builder::openAIRequest({}, {}, settingsFor(ModelProvider::custom, u"///"_s), {}, {}, false); }),
                 u"No API endpoint configured. Go to Settings and set your provider."_s);
        // Text that can't serve as an address gets the same message as a missing one, which sends
        // the user to the settings in both cases.
        QCOMPARE(apiErrorText([] { Builder::openAIRequest({}, {}, settingsFor(ModelProvider::custom, u"not a url"_s), {}, {}, false); }),
                 u"No API endpoint configured. Go to Settings and set your provider."_s);
        // Gemini reports a missing endpoint with another exception type than the other two, so
        // apiErrorText would not catch it.
        QVERIFY_THROWS_EXCEPTION(HttpTransportError,
                                 Builder::geminiRequest({}, {}, settingsFor(ModelProvider::custom), {}, {}));
    }

    void geminiKeyTravelsInAHeader()
    {
        // The key holds +, / and =, which would be changed or misread in a query string. In a
        // header it must arrive byte for byte.
        const QString key = u"AIza+secret/key=="_s;
        const TovimbleSettings settings = settingsFor(ModelProvider::google);
        const HttpRequest whole = Builder::geminiRequest({}, {}, settings, u"sys"_s, key);
        const HttpRequest streamed = Builder::geminiStreamRequest({}, {}, settings, u"sys"_s, key);
        QCOMPARE(whole.url().toString(),
                 u"https://generativelanguage.googleapis.com/v1beta/models/test-model:generateContent"_s);
        // alt=sse asks Gemini for server-sent events; without it the streaming method answers with
        // a JSON array.
        QCOMPARE(streamed.url().toString(),
                 u"https://generativelanguage.googleapis.com/v1beta/models/test-model:streamGenerateContent?alt=sse"_s);
        for (const HttpRequest& request : {whole, streamed}) {
            QCOMPARE(request.header("x-goog-api-key"), key.toUtf8());
            QVERIFY(!request.hasHeader("Authorization"));
            // The fully encoded form is searched, as that is what goes out. "secret" consists of
            // letters only, so encoding could not disguise it.
            QVERIFY(!request.url().toString(QUrl::FullyEncoded).contains("secret"_L1));
        }
        const QJsonObject body = bodyOf(whole);
        QCOMPARE(body.value("systemInstruction"_L1).toObject(),
                 (QJsonObject{{"parts"_L1, QJsonArray{QJsonObject{{"text"_L1, "sys"_L1}}}}}));
        QVERIFY(!body.contains("tools"_L1));
        // Streaming is chosen by the address, so the body has no such key. The token cap from the
        // settings isn't sent to Gemini either, hence no generationConfig.
        QVERIFY(!body.contains("stream"_L1));
        QVERIFY(!body.contains("generationConfig"_L1));
    }

    void geminiWithOAuth()
    {
        const TovimbleSettings settings = settingsFor(ModelProvider::google, {}, AuthMethod::oauth);
        const HttpRequest request = Builder::geminiStreamRequest({}, {}, settings, {}, u"ya29.token"_s);
        // An OAuth token goes in the bearer header and takes the place of the API key header; only
        // one of the two may be present.
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer ya29.token"));
        QVERIFY(!request.hasHeader("x-goog-api-key"));
        QVERIFY(!QUrlQuery(request.url()).hasQueryItem(u"key"_s));
    }

    void geminiDeclarations()
    {
        QJsonObject anthropicShaped = anthropicTool(u"look"_s);
        anthropicShaped.insert("cache_control"_L1, QJsonObject{{"type"_L1, "ephemeral"_L1}});
        // input_schema is renamed to parameters, and cache_control is dropped because it belongs
        // to Anthropic's format. Comparing the whole object shows that nothing else slips through.
        QCOMPARE(*Builder::geminiFunctionDeclarations(anthropicShaped),
                 (QJsonObject{{"name"_L1, "look"_L1}, {"description"_L1, "d"_L1},
                              {"parameters"_L1, QJsonObject{{"type"_L1, "object"_L1}}}}));
        // The OpenAI shape is unwrapped from "function", and no description is made up where the
        // tool has none.
        QCOMPARE(*Builder::geminiFunctionDeclarations(openAITool(u"run"_s)),
                 (QJsonObject{{"name"_L1, "run"_L1}, {"parameters"_L1, QJsonObject{}}}));
        QVERIFY(!Builder::geminiFunctionDeclarations({}).has_value());
        // A name that isn't a string makes a tool unusable, the same as having no name.
        QVERIFY(!Builder::geminiFunctionDeclarations(QJsonObject{{"name"_L1, 3}}).has_value());

        const QJsonArray tools{QJsonObject{{"other"_L1, 1}}, QJsonObject{{"function"_L1, "not an object"_L1}}};
        // When no tool can be converted the key is left out, rather than sent with an empty list
        // of declarations.
        QVERIFY(!bodyOf(Builder::geminiRequest({}, tools, settingsFor(ModelProvider::google), {}, {})).contains("tools"_L1));
        const QJsonArray mixed{openAITool(u"a"_s), QJsonObject{{"x"_L1, 1}}, anthropicShaped};
        const QJsonArray sent = bodyOf(Builder::geminiRequest({}, mixed, settingsFor(ModelProvider::google), {}, {}))
                                    .value("tools"_L1).toArray();
        // Three tools go in and the one in the middle is skipped. The other two share a single
        // tools entry, as Gemini takes a list of declarations in one tool.
        QCOMPARE(sent.size(), 1);
        QCOMPARE(sent.at(0).toObject().value("functionDeclarations"_L1).toArray().size(), 2);
    }
};

TOVIMBLE_TEST(ProviderRequestBuilderTest)
#include "ProviderRequestBuilderTest.moc"
