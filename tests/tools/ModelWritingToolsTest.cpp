/*
 * Runs the summarizing and writing tools against a local fake HTTP server and checks the prompts
 * they send, the results and errors they report, and their labels. A fixture owns the server,
 * settings and optional gateway and builds both tools over them. Tests that expect a reply queue
 * it first, then call a tool and wait, and then read the recorded request back. A request count of
 * zero shows that a call was stopped before it reached the network. Each test run builds its own
 * fixture, so settings, queued answers and rate limits do not carry over.
 */
#include "tools/ContentGenerationTool.h"
#include "tools/SummarizationTool.h"

#include "providers/APIGateway.h"
#include "providers/ProviderFamily.h"

#include "AwaitTask.h"
#include "FakeHttpServer.h"
#include "ProviderFixtures.h"
#include "RouterTestSupport.h"
#include "TestRegistry.h"

#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// Lets the data tables below carry these types as columns; the macro must stand outside the
// unnamed namespace.
Q_DECLARE_METATYPE(FakeHttpServer::Response)
Q_DECLARE_METATYPE(ToolValueObject)

namespace {

// Distinctive enough to be searched for in a request's target, where it must not appear.
constexpr char kWritingKey[] = "sk-writing-key-0123456789";

// Both tools against a fake provider on 127.0.0.1.
struct WritingFixture {
    explicit WritingFixture(ModelProvider provider = ModelProvider::openAI, bool withGateway = false)
    {
        // A clock that stands still: no token comes back during the test.
        const auto now = std::chrono::steady_clock::now();
        // Without a gateway the pointer stays null and the tools are given null. It has to be
        // created before the tools, which receive the raw pointer in their constructors.
        if (withGateway)
            gateway = std::make_unique<APIGateway>(session, nullptr, [now] { return now; });
        configure(provider);
        const ProviderCredentials credentials(settings.keyring, nullptr);
        summarizer = std::make_unique<SummarizationTool>(settings.store, session, credentials, gateway.get());
        writer = std::make_unique<ContentGenerationTool>(settings.store, session, credentials, gateway.get());
    }

    // May be called again once the tools exist: withoutAModelOrKeyNothingIsSent() relies on them
    // reading the settings at call time and not keeping what they saw when built.
    void configure(ModelProvider provider, const QString& key = QString::fromLatin1(kWritingKey))
    {
        settings.store.editSettings([&](TovimbleSettings& s) {
            s.modelProvider = provider;
            s.apiKey = key;
            // The added slash makes the path checks cover joining a base address that already ends
            // in one.
            s.apiBaseURL = server.baseURL() + u'/';
            s.modelName = u"test-model"_s;
        });
    }

    // A whole answer of the configured provider holding `text`.
    FakeHttpServer::Response answer(const QString& text) const
    {
        // The body must have the shape that the configured provider's decoder expects, so the
        // choice follows the settings and not a parameter. Call it after configure(); an answer
        // made before a change of provider may have the wrong shape.
        switch (providerFamily(settings.store.settings().modelProvider)) {
        case ProviderFamily::anthropic:
            return FakeHttpServer::Response::json(200, ProviderFixtures::anthropicResponse(text, {}, u"end_turn"_s));
        case ProviderFamily::gemini:
            return FakeHttpServer::Response::json(200, ProviderFixtures::geminiResponse(text, {}, u"STOP"_s));
        case ProviderFamily::openAICompatible:
            break;
        }
        return FakeHttpServer::Response::json(200, ProviderFixtures::openAIResponse(text, {}, u"stop"_s));
    }

    AgentToolOutput summarize(ToolValueObject arguments)
    {
        return awaitTask(summarizer->execute(AgentToolInput{u"summarize"_s, std::move(arguments), {}}, CancelToken()),
                         10000);
    }
    AgentToolOutput write(const QString& toolName, ToolValueObject arguments)
    {
        return awaitTask(writer->execute(AgentToolInput{toolName, std::move(arguments), {}}, CancelToken()), 10000);
    }

    // The system and user texts of the last request, in either family.
    QPair<QString, QString> sentTexts() const
    {
        // Needs at least one recorded request, since last() on an empty list is not allowed.
        const QJsonObject body = server.requests().last().json();
        const QJsonArray messages = body.value("messages"_L1).toArray();
        // A top-level "system" field marks the Anthropic shape, where the first message is already
        // the user's. Otherwise the system text is message 0 and the user text message 1. Content
        // sent as an array of blocks would read as an empty string here, so comparisons also
        // require plain text content.
        if (body.contains("system"_L1))
            return {body.value("system"_L1).toString(), messages.first().toObject().value("content"_L1).toString()};
        return {messages.at(0).toObject().value("content"_L1).toString(),
                messages.at(1).toObject().value("content"_L1).toString()};
    }

    // The order of these members matters: they are destroyed from last to first, so the tools go
    // before the gateway they point to, and the gateway before the network session it was built
    // with.
    FakeHttpServer server;
    QNetworkAccessManager session;
    TestSettings settings;
    std::unique_ptr<APIGateway> gateway;
    std::unique_ptr<SummarizationTool> summarizer;
    std::unique_ptr<ContentGenerationTool> writer;
};

// Makes every value a text; rows that need a number build it with ToolValue::number() instead.
ToolValueObject textArguments(std::initializer_list<std::pair<QString, QString>> members)
{
    ToolValueObject arguments;
    for (const auto& [key, value] : members)
        arguments.insert(key, ToolValue::string(value));
    return arguments;
}

// Folds both outcomes into one string, so a failed comparison shows what really happened. An
// unexpected success prints its text behind the prefix instead of a bare false. A failed output
// must carry an error, as it is read without a check.
QString failureText(const AgentToolOutput& output)
{
    return output.success ? u"SUCCEEDED: "_s + output.data.textValue() : output.error->message;
}

} // namespace

class ModelWritingToolsTest : public QObject {
    Q_OBJECT

private slots:
    // The rows fix the order of the sentences: opening, source with its hint, format, target
    // length, focus, closing. The optional ones disappear completely when they do not apply.
    void aSummaryPromptFollowsTheOptions_data()
    {
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("prompt");
        const QString head = u"You are a precise summarization assistant. "_s;
        const QString tail = u"Be faithful to the source. Do not add information not present in the original."_s;
        QTest::newRow("defaults") << textArguments({{u"content"_s, u"text"_s}})
                                  << head + u"The source is a document. Produce a bullet-point summary. Each bullet "
                                            u"should be a complete, self-contained point. Use sub-bullets only for "
                                            u"critical details. "_s + tail;
        // Unknown values are not refused. The format gets a general sentence, not the bullet-point
        // default of a missing format, while the source falls back to "document" just as a missing
        // one does.
        QTest::newRow("unknown format and source")
            << textArguments({{u"content"_s, u"t"_s}, {u"format"_s, u"haiku"_s}, {u"source_type"_s, u"Email"_s}})
            << head + u"The source is a document. Summarize the content in the most appropriate format. "_s + tail;
        QTest::newRow("all options")
            << textArguments({{u"content"_s, u"t"_s},
                              {u"format"_s, u"one_liner"_s},
                              {u"source_type"_s, u"meeting_transcript"_s},
                              {u"max_length"_s, u"3 sentences"_s},
                              {u"focus"_s, u"action items"_s}})
            << head + u"The source is a meeting transcript. Pay attention to decisions, action items, and key "
                      u"discussion points. Write a single-sentence summary that captures the essential point. Be "
                      u"direct and specific. Target length: 3 sentences. Focus especially on: action items. "_s
                   + tail;
        // Empty texts count as absent; otherwise the prompt would hold a "Target length:" with
        // nothing after it.
        QTest::newRow("empty length and focus")
            << textArguments({{u"content"_s, u"t"_s},
                              {u"format"_s, u"key_takeaways"_s},
                              {u"source_type"_s, u"code"_s},
                              {u"max_length"_s, QString()},
                              {u"focus"_s, QString()}})
            << head + u"The source is source code. Focus on what the code does, key patterns, and important "
                      u"functions. Extract the key takeaways: what the reader most needs to know or act on. Number "
                      u"each takeaway. "_s
                   + tail;
    }
    void aSummaryPromptFollowsTheOptions()
    {
        QFETCH(ToolValueObject, arguments);
        QFETCH(QString, prompt);
        WritingFixture fixture;
        // The spaces and newline around the answer are deliberate: they show that the model's text
        // is passed on exactly as received.
        fixture.server.enqueue(fixture.answer(u"  A summary.\n"_s));
        const AgentToolOutput output = fixture.summarize(arguments);
        QVERIFY(output.success);
        QCOMPARE(output.data.textValue(), u"  A summary.\n"_s);  // untrimmed
        QCOMPARE(fixture.sentTexts().first, prompt);
        // The content travels in the user message behind a fixed lead, while the options shape the
        // system message alone.
        QCOMPARE(fixture.sentTexts().second, u"Summarize the following:\n\n"_s + textMember(arguments, u"content"_s).value());
    }

    // One request, without tools or streaming, to the provider's own
    // address, with the tool's cap on output tokens.
    void eachToolMakesOneCappedCallOfTheConfiguredModel_data()
    {
        // The name of the token limit differs even between providers that share a path: OpenAI
        // gets "max_completion_tokens", DeepSeek "max_tokens".
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("tokensField");
        QTest::newRow("anthropic") << ModelProvider::anthropic << u"/v1/messages"_s << u"max_tokens"_s;
        QTest::newRow("openAI") << ModelProvider::openAI << u"/v1/chat/completions"_s << u"max_completion_tokens"_s;
        QTest::newRow("deepseek") << ModelProvider::deepseek << u"/v1/chat/completions"_s << u"max_tokens"_s;
    }
    void eachToolMakesOneCappedCallOfTheConfiguredModel()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, path);
        QFETCH(QString, tokensField);
        WritingFixture fixture(provider, true);
        // Thirty calls are far more than the two made here, so the limit never blocks; it is there
        // to be counted at the end.
        fixture.gateway->registerService(u"llm"_s, 30);

        fixture.server.enqueue(fixture.answer(u"Short."_s));
        QCOMPARE(failureText(fixture.summarize(textArguments({{u"content"_s, u"long text"_s}}))), u"SUCCEEDED: Short."_s);
        fixture.server.enqueue(fixture.answer(u"Dear team,"_s));
        QCOMPARE(failureText(fixture.write(u"content_generate"_s, textArguments({{u"prompt"_s, u"an email"_s}}))),
                 u"SUCCEEDED: Dear team,"_s);

        QCOMPARE(fixture.server.requestCount(), 2);
        for (int i = 0; i < 2; ++i) {
            const FakeHttpServer::Request& request = fixture.server.requests().at(i);
            // Compares the end of the path, so whatever the base address puts in front does not
            // matter.
            QVERIFY2(request.path().endsWith(path), qPrintable(request.path()));
            const QJsonObject body = request.json();
            // Depends on the order of the calls above: request 0 is the summary with 2048 tokens,
            // request 1 the writing with 4096. A field under another name would read as 0 and
            // fail.
            QCOMPARE(body.value(tokensField).toInt(), i == 0 ? 2048 : 4096);
            QVERIFY(!body.contains("tools"_L1));
            // A missing "stream" reads as false, so leaving it out and sending false both pass.
            QVERIFY(!body.value("stream"_L1).toBool());
            QCOMPARE(body.value("model"_L1).toString(), u"test-model"_s);
            QVERIFY(!request.target.contains(kWritingKey));
        }
        // Both calls went through the gateway's "llm" limit.
        QCOMPARE(fixture.gateway->rateLimiter(u"llm"_s)->tokens(), 28.0);
    }

    // A message that starts with "^" is a pattern, otherwise it is compared as exact text. The
    // patterns pin the tool's prefix and, for HTTP errors, the status code, leaving the wording in
    // between open.
    void aSummaryThatCannotBeMadeSaysWhy_data()
    {
        QTest::addColumn<FakeHttpServer::Response>("answer");
        QTest::addColumn<bool>("withGateway");
        QTest::addColumn<QString>("message");
        const QString undecodable = u"Summarization failed: The model returned an unexpected response format. Try "
                                    u"again or switch models.\n(Could not extract text from LLM response)"_s;
        // A successful status with valid JSON that holds no answer text: the failure arises while
        // reading the reply, not in the transfer.
        QTest::newRow("no choices") << FakeHttpServer::Response::json(200, {{"choices"_L1, QJsonArray()}}) << false
                                    << undecodable;
        QTest::newRow("error body through the gateway")
            << FakeHttpServer::Response::text(500, "{\"error\":{\"message\":\"overloaded\"}}", "application/json")
            << true << u"^Summarization failed: .*500"_s;
        QTest::newRow("refused key") << FakeHttpServer::Response::text(401, "{\"error\":\"bad key\"}", "application/json")
                                     << false << u"^Summarization failed: .*401"_s;
        QTest::newRow("not JSON") << FakeHttpServer::Response::text(200, "<html>proxy</html>", "text/html") << false
                                  << u"^Summarization failed: .+"_s;
    }
    void aSummaryThatCannotBeMadeSaysWhy()
    {
        QFETCH(FakeHttpServer::Response, answer);
        QFETCH(bool, withGateway);
        QFETCH(QString, message);
        WritingFixture fixture(ModelProvider::openAI, withGateway);
        fixture.server.enqueue(answer);
        const AgentToolOutput output = fixture.summarize(textArguments({{u"content"_s, u"text"_s}}));
        QVERIFY(!output.success);
        // These failures share one code, even the refused key with status 401, so a caller cannot
        // tell them apart by code.
        QCOMPARE(output.error->code, u"TRANSIENT"_s);
        // Retryable is advice to the caller. The request count below shows that the tool itself
        // gives up after a single request.
        QVERIFY(output.error->retryable);
        QCOMPARE(output.data.textValue(), QString());
        if (message.startsWith(u'^'))
            QVERIFY2(QRegularExpression(message).match(output.error->message).hasMatch(), qPrintable(output.error->message));
        else
            QCOMPARE(output.error->message, message);
        QCOMPARE(fixture.server.requestCount(), 1);  // never retried
    }

    void withoutAModelOrKeyNothingIsSent()
    {
        WritingFixture fixture;
        // Here the key is present and only the provider is missing; the next case has a provider
        // but a key of spaces, which counts as no key. Both give the same explanation.
        fixture.configure(ModelProvider::none);
        QCOMPARE(failureText(fixture.summarize(textArguments({{u"content"_s, u"text"_s}}))),
                 u"Summarization failed: No model configured. Open Settings → Model tab to add an API key."_s);
        fixture.configure(ModelProvider::anthropic, u"   "_s);
        // The prefix follows the tool that was called: "Variant generation failed" here, "Content
        // generation failed" for content_generate.
        QCOMPARE(failureText(fixture.write(u"content_draft_variants"_s, textArguments({{u"prompt"_s, u"p"_s}}))),
                 u"Variant generation failed: No model configured. Open Settings → Model tab to add an API key."_s);
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    void aRateLimitedGatewayGivesItsOwnText()
    {
        WritingFixture fixture(ModelProvider::openAI, true);
        // One token: the first call uses it up, and with the clock standing still the second is
        // certain to be refused.
        fixture.gateway->registerService(u"llm"_s, 1);
        fixture.server.enqueue(fixture.answer(u"ok"_s));
        QVERIFY(fixture.write(u"content_generate"_s, textArguments({{u"prompt"_s, u"p"_s}})).success);
        // Only one answer was queued, which is enough because this call must end at the gateway
        // without reaching the server.
        const QString message = failureText(fixture.write(u"content_generate"_s, textArguments({{u"prompt"_s, u"p"_s}})));
        QVERIFY2(QRegularExpression(u"^Content generation failed: Rate limited\\. Retry in \\d+s\\.$"_s).match(message).hasMatch(),
                 qPrintable(message));
        QCOMPARE(fixture.server.requestCount(), 1);
    }

    void argumentsAreCheckedBeforeAnyCall_data()
    {
        QTest::addColumn<QString>("toolName");
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("message");
        QTest::newRow("summary, no content") << u"summarize"_s << ToolValueObject{}
                                             << u"Missing required parameter: 'content'"_s;
        // A number is not turned into text, so it is reported as missing, just like an absent or
        // empty content.
        QTest::newRow("summary, numeric content")
            << u"summarize"_s << ToolValueObject{{u"content"_s, ToolValue::number(3)}}
            << u"Missing required parameter: 'content'"_s;
        QTest::newRow("summary, empty content") << u"summarize"_s << textArguments({{u"content"_s, QString()}})
                                                << u"Missing required parameter: 'content'"_s;
        // Both the prompt and the tool name are wrong, and the prompt is reported: the writer
        // checks it before it looks at the name.
        QTest::newRow("no prompt, unknown tool") << u"content_translate"_s << ToolValueObject{}
                                                 << u"Missing required parameter: 'prompt'"_s;
        QTest::newRow("empty prompt") << u"content_generate"_s << textArguments({{u"prompt"_s, QString()}})
                                      << u"Missing required parameter: 'prompt'"_s;
        QTest::newRow("unknown tool") << u"content_translate"_s << textArguments({{u"prompt"_s, u"p"_s}})
                                      << u"Unknown tool: content_translate"_s;
    }
    void argumentsAreCheckedBeforeAnyCall()
    {
        QFETCH(QString, toolName);
        QFETCH(ToolValueObject, arguments);
        QFETCH(QString, message);
        WritingFixture fixture;
        // Names other than "summarize" go to the writer, including one it does not know, so it is
        // the writer itself that must refuse "content_translate".
        const AgentToolOutput output =
            toolName == "summarize"_L1 ? fixture.summarize(arguments) : fixture.write(toolName, arguments);
        QVERIFY(!output.success);
        // Calling again with the same arguments cannot succeed, hence a permanent error, unlike
        // the transient ones from a failed model call.
        QCOMPARE(output.error->code, u"PERMANENT"_s);
        QVERIFY(!output.error->retryable);
        QCOMPARE(output.error->message, message);
        QCOMPARE(output.metadata.toolVersion, u"1.0.0"_s);
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    // Tone and length have defaults, while additional instructions appear only when they are given
    // and not empty.
    void aWriterPromptFollowsTheOptions_data()
    {
        QTest::addColumn<ToolValueObject>("arguments");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("only a prompt") << textArguments({{u"prompt"_s, u"p"_s}})
                                       << u"You are a professional content writer. Write content in the most "
                                          u"appropriate format for the request. Tone: professional. Use appropriate "
                                          u"length (3-5 paragraphs)."_s;
        QTest::newRow("email, casual, short")
            << textArguments({{u"prompt"_s, u"p"_s},
                              {u"format"_s, u"email"_s},
                              {u"tone"_s, u"casual"_s},
                              {u"length"_s, u"short"_s},
                              {u"additional_instructions"_s, u"Mention Friday."_s}})
            << u"You are a professional content writer. Write a well-structured email. Include subject line. Tone: "
               u"casual. Keep it concise (1-3 paragraphs). Additional instructions: Mention Friday."_s;
        // Formats match by exact case, so "Email" gets the general sentence instead of the email
        // one. A tone is inserted as given, known or not, and the empty instructions leave no
        // trace.
        QTest::newRow("other case, unknown tone, empty instructions")
            << textArguments({{u"prompt"_s, u"p"_s},
                              {u"format"_s, u"Email"_s},
                              {u"tone"_s, u"pirate"_s},
                              {u"length"_s, u"long"_s},
                              {u"additional_instructions"_s, QString()}})
            << u"You are a professional content writer. Write content in the most appropriate format for the "
               u"request. Tone: pirate. Be thorough and detailed (5+ paragraphs or sections)."_s;
    }
    void aWriterPromptFollowsTheOptions()
    {
        QFETCH(ToolValueObject, arguments);
        QFETCH(QString, prompt);
        // Uses Anthropic so that the system text is also checked where it is a field of its own
        // and not the first message.
        WritingFixture fixture(ModelProvider::anthropic);
        fixture.server.enqueue(fixture.answer(u"Text"_s));
        QVERIFY(fixture.write(u"content_generate"_s, arguments).success);
        // The user message is the bare prompt, without a lead such as the one the summarizer adds.
        QCOMPARE(fixture.sentTexts(), qMakePair(prompt, u"p"_s));
    }

    // The count is cut to a whole number and limited to 4, so 7 becomes 4 and 3.6 becomes 3. A
    // missing count, or one that is not a number, gives 2; the text "3" is not parsed.
    void variantsAreAskedForInOneCall_data()
    {
        QTest::addColumn<std::optional<ToolValue>>("count");
        QTest::addColumn<QString>("expected");
        QTest::newRow("7 asks for 4") << std::optional(ToolValue::number(7)) << u"4"_s;
        QTest::newRow("3.6 asks for 3") << std::optional(ToolValue::number(3.6)) << u"3"_s;
        QTest::newRow("1 asks for 1") << std::optional(ToolValue::number(1)) << u"1"_s;
        QTest::newRow("a text is absent") << std::optional(ToolValue::string(u"3"_s)) << u"2"_s;
        QTest::newRow("absent") << std::optional<ToolValue>() << u"2"_s;
        // Converting a double this large to an integer is undefined in C++, so the limit has to be
        // applied before the conversion.
        QTest::newRow("beyond 64 bits") << std::optional(ToolValue::number(1e300)) << u"4"_s;
    }
    void variantsAreAskedForInOneCall()
    {
        QFETCH(std::optional<ToolValue>, count);
        QFETCH(QString, expected);
        WritingFixture fixture;
        ToolValueObject arguments = textArguments({{u"prompt"_s, u"a tagline"_s}});
        // An absent count leaves the key out altogether, which differs from passing a value of the
        // wrong type, though both end at 2.
        if (count)
            arguments.insert(u"num_variants"_s, *count);
        // Fewer blocks than asked for: the reply comes back as it is.
        const QString reply = u"--- VARIANT 1 ---\nFast.\n"_s;
        fixture.server.enqueue(fixture.answer(reply));
        // The blocks in the reply are not counted: a single variant is a success in each row and
        // comes back with its final newline.
        QCOMPARE(failureText(fixture.write(u"content_draft_variants"_s, arguments)), u"SUCCEEDED: "_s + reply);
        // Only the number changes between rows. The sample layout shows two variants even when one
        // is asked for.
        QCOMPARE(fixture.sentTexts().first,
                 u"You are a content creation assistant. Generate exactly "_s + expected
                     + u" distinct variants of the requested content.\nEach variant should differ in angle.\n\n"
                       u"Format your response as:\n\n--- VARIANT 1 ---\n[content]\n\n--- VARIANT 2 ---\n[content]\n\n"
                       u"And so on. Each variant should be complete and standalone."_s);
    }

    // Labels are built from the input alone, so no answer is queued and no tool is run.
    void labelsNameTheWork()
    {
        WritingFixture fixture;
        const QString longPrompt = QString(60, u'x');
        // Shows the length of the content instead of the content itself, and "summary" when no
        // format is given; missing content counts as 0 characters.
        QCOMPARE(fixture.summarizer->displayLabel({u"c"_s, u"summarize"_s, textArguments({{u"content"_s, QString(1234, u'a')}})}),
                 u"Summarize 1234 chars as summary"_s);
        QCOMPARE(fixture.summarizer->displayLabel(
                     {u"c"_s, u"summarize"_s, textArguments({{u"format"_s, u"one_liner"_s}})}),
                 u"Summarize 0 chars as one_liner"_s);
        // The prompt has 60 characters and is cut to the first 50. The dots are added regardless
        // of length, as "hi..." below shows.
        QCOMPARE(fixture.writer->displayLabel({u"c"_s, u"content_generate"_s, textArguments({{u"prompt"_s, longPrompt}})}),
                 u"Generate content: "_s + QString(50, u'x') + u"..."_s);
        QCOMPARE(fixture.writer->displayLabel(
                     {u"c"_s, u"content_draft_variants"_s, textArguments({{u"prompt"_s, u"hi"_s}, {u"format"_s, u"email"_s}})}),
                 u"Draft variants: hi..."_s);
        // Labels must cope with arguments that execute() would refuse: a missing prompt reads
        // "content", and an unknown tool is shown by its own name.
        QCOMPARE(fixture.writer->displayLabel({u"c"_s, u"content_generate"_s, {}}), u"Generate content: content..."_s);
        QCOMPARE(fixture.writer->displayLabel({u"c"_s, u"other"_s, {}}), u"other"_s);
    }
};

TOVIMBLE_TEST(ModelWritingToolsTest)
#include "ModelWritingToolsTest.moc"
