/*
 * Sends turns and utility completions through the assistant service to a fake HTTP server and
 * examines the request that went out. Each test sets up a TurnFixture, queues the server's answer
 * before sending, then compares the recorded body or headers with what the prompt builder or the
 * tool router yields for the same input. The comparisons cover where each provider family puts the
 * system prompt, which tools are offered, how much history travels and how keys are sent. Failing
 * cases check the error text and that no unwanted request was made.
 */
#include "TurnTestSupport.h"

#include "assistant/LearnedPromptTexts.h"
#include "assistant/PersonaManager.h"
#include "storage/PrivacyRegistry.h"
#include "assistant/SystemPromptBuilder.h"
#include "assistant/UserProfileStore.h"

#include "LogCapture.h"
#include "PromptTestSupport.h"
#include "TestRegistry.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QCoreApplication>
#include <QThread>

#include <atomic>

using namespace Qt::StringLiterals;

namespace {

// Counts its reads of the files and tells on one made on the GUI thread.
class FakeProfile : public UserProfileStore {
public:
    // May be called from a worker thread while the test thread waits, hence the atomic counters.
    // The flag is or-ed with its old value, so one read on the GUI thread stays on record whatever
    // later reads do.
    UserProfileTexts currentTexts() override
    {
        ++reads;
        readOnGuiThread = readOnGuiThread || QThread::currentThread() == QCoreApplication::instance()->thread();
        return texts;
    }
    // Gives the texts once a real read has happened and empty ones before that, so code that
    // relies on this without a read is noticed by its empty prompt.
    UserProfileTexts lastReadTexts() const override { return reads > 0 ? texts : UserProfileTexts(); }

    // Constant after construction, so several threads can copy it without a lock.
    const UserProfileTexts texts{u"I am calm and precise."_s, u"The user drinks tea."_s};
    std::atomic<int> reads = 0;
    std::atomic<bool> readOnGuiThread = false;
};

// OpenAI-style definitions nest the name inside a "function" object, the other style has it at the
// top level. Reading both lets the tests compare names whatever the provider. An entry without a
// name adds an empty string, so the count still matches.
QStringList toolNames(const QJsonArray& tools)
{
    QStringList names;
    for (const QJsonValue& tool : tools) {
        const QJsonObject object = tool.toObject();
        names.append(object.contains("function"_L1) ? object.value("function"_L1).toObject().value("name"_L1).toString()
                                                     : object.value("name"_L1).toString());
    }
    return names;
}

// Puts the router's definitions into an array, so that expected and sent tools go through the same
// name lookup.
QStringList toolNames(const QList<QJsonObject>& tools)
{
    QJsonArray array;
    for (const QJsonObject& tool : tools)
        array.append(tool);
    return toolNames(array);
}

// Counts the blocks that carry the key, whatever its value, looking at the top level of each block
// and no deeper.
int cacheMarkers(const QJsonArray& blocks)
{
    return int(std::count_if(blocks.begin(), blocks.end(),
                             [](const QJsonValue& block) { return block.toObject().contains("cache_control"_L1); }));
}

} // namespace

class ModelCallAssemblyTest : public QObject {
    Q_OBJECT

private slots:
    void theSystemPromptIsTheBuildersBlocks_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("userText");
        QTest::addColumn<bool>("withServices");
        QTest::addColumn<QString>("specialInstructions");
        QTest::newRow("Anthropic with persona, profile and memories")
            << ModelProvider::anthropic << u"Please write a short poem about the sea for my friend"_s << true
            << u"Answer in French."_s;
        QTest::newRow("Anthropic without services") << ModelProvider::anthropic << u"What is a monad in Haskell?"_s
                                                    << false << QString();
        QTest::newRow("OpenAI-compatible with services")
            << ModelProvider::openRouter << u"Please write a short poem about the sea for my friend"_s << true
            << QString();
        QTest::newRow("Gemini, a trivial greeting") << ModelProvider::google << u"hi"_s << true << QString();
    }
    void theSystemPromptIsTheBuildersBlocks()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, userText);
        QFETCH(bool, withServices);
        QFETCH(QString, specialInstructions);
        TurnFixture fixture(provider, false);
        fixture.settings.store.editSettings([&](TovimbleSettings& s) { s.specialInstructions = specialInstructions; });
        // The services are made for every row but handed over just in the rows with services. In
        // the others the profile's counter must therefore stay at 0.
        auto personas = std::make_shared<PersonaManager>();
        auto profile = std::make_shared<FakeProfile>();
        auto retrieval = std::make_shared<FakeRetrieval>();
        if (withServices) {
            personas->setActivePersona(personas->availablePersonas().first());
            AssistantServiceCollaborators& collaborators = fixture.service.collaborators();
            collaborators.personaManager = personas;
            collaborators.userProfileStore = profile;
            collaborators.retrievalEngine = retrieval;
        }
        // The answer has to be queued before the turn starts, because the request is made while
        // send() waits for the turn to end.
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        // send() gives back the error text of the turn; an empty optional means that it went
        // through.
        QCOMPARE(fixture.send(userText), std::optional<QString>());

        // What the builder makes of the same settings and services.
        const TurnComplexity tier = classifyTurnComplexity(userText, fixture.conversation, false);
        SystemPromptInputs inputs;
        inputs.latestUserText = userText;
        inputs.tier = tier;
        // A trivial turn does without the profile, so soul and memories stay unset here. Persona
        // and retrieval are still handed over below, and the builder itself decides by the tier
        // what to use of them.
        if (withServices && tier != TurnComplexity::trivial) {
            inputs.soul = profile->texts.soul;
            inputs.memories = profile->texts.memories;
        }
        // A second fake serves the expected prompt, so that building it does not touch the one the
        // service has used.
        FakeRetrieval expectedRetrieval;
        if (withServices) {
            inputs.personaManager = personas.get();
            inputs.retrievalEngine = &expectedRetrieval;
        }
        inputs.learnedTexts = &LearnedPromptTexts::shared();
        const SystemPromptBlocks blocks = SystemPromptBuilder::build(fixture.settings.store.settings(), inputs);
        // The whole prompt is compared, not fragments, so a changed order or an extra block fails
        // here too. The checks after it make sure that the parts really occur and that the two
        // sides are not equal merely by both lacking them.
        QCOMPARE(fixture.service.lastSystemPromptSnapshot(), blocks.plainText());
        if (!specialInstructions.isEmpty())
            QVERIFY(blocks.plainText().contains(specialInstructions));
        if (withServices && tier != TurnComplexity::trivial) {
            QVERIFY(blocks.plainText().contains(u"I am calm and precise."_s));
            QVERIFY(blocks.persona.has_value());
            QVERIFY(blocks.retrievedMemories.has_value());
        }
        // Exactly one read for a turn that uses the profile, and none for the greeting or without
        // services.
        QCOMPARE(profile->reads.load(), withServices && tier != TurnComplexity::trivial ? 1 : 0);
        // Reading the profile means file access, which would hold up the interface on the GUI
        // thread.
        QVERIFY(!profile->readOnGuiThread);

        const QJsonObject body = fixture.server.requests().first().json();
        // The same text travels in three places: a "system" array of blocks for Anthropic,
        // "systemInstruction" for Gemini and a first message with the role "system" for the
        // OpenAI-compatible family.
        switch (providerFamily(provider)) {
        case ProviderFamily::anthropic: {
            const QJsonArray system = body.value("system"_L1).toArray();
            QCOMPARE(system, blocks.anthropicSystemArray());
            // One cache marker, on the last block of the stable prefix.
            QCOMPARE(cacheMarkers(system), 1);
            // The stable blocks come first, so the last of them is at index stable - 1. A marker
            // caches the prefix up to its block; with changing text ahead of it, the prefix would
            // differ from turn to turn and the cache would not be hit.
            const qsizetype stable = blocks.stableBlocks().size();
            QVERIFY(system.at(stable - 1).toObject().contains("cache_control"_L1));
            QCOMPARE(system.size(), stable + blocks.volatileBlocks().size());
            break;
        }
        case ProviderFamily::gemini:
            QCOMPARE(body.value("systemInstruction"_L1).toObject().value("parts"_L1).toArray().first().toObject()
                         .value("text"_L1).toString(),
                     blocks.plainText());
            break;
        case ProviderFamily::openAICompatible: {
            const QJsonObject first = body.value("messages"_L1).toArray().first().toObject();
            QCOMPARE(first.value("role"_L1).toString(), u"system"_s);
            QCOMPARE(first.value("content"_L1).toString(), blocks.plainText());
            // Searches the raw bytes, so a marker nested anywhere in the body is caught, not just
            // one in the first message.
            QVERIFY(!fixture.server.requests().first().body.contains("cache_control"));
            break;
        }
        }
    }

    void toolsGoOutByTierAndProvider_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("userText");
        QTest::addColumn<bool>("forceComplex");
        QTest::addColumn<QString>("expected");  // "all", "preselected", "minimal"
        // The same question goes to both providers in the first two rows, so the different tool
        // list can come from the provider alone.
        QTest::newRow("standard to Anthropic: every tool") << ModelProvider::anthropic
                                                           << u"Could you tell me what the capital city of Peru is called today?"_s << false << u"all"_s;
        QTest::newRow("standard to OpenAI: the preselection") << ModelProvider::openAI
                                                              << u"Could you tell me what the capital city of Peru is called today?"_s << false
                                                              << u"preselected"_s;
        // "thanks" appears again in the next row with the complex tier forced, which is enough to
        // go from the minimal preselection to the full list.
        QTest::newRow("trivial: the minimal preselection") << ModelProvider::openAI << u"thanks"_s << false
                                                           << u"minimal"_s;
        QTest::newRow("forced complex: every tool") << ModelProvider::openAI << u"thanks"_s << true << u"all"_s;
    }
    void toolsGoOutByTierAndProvider()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, userText);
        QFETCH(bool, forceComplex);
        QFETCH(QString, expected);
        TurnFixture fixture(provider, true);
        fixture.service.setForceComplexClassification(forceComplex);
        // Checks the row's premise that the text really falls into the tier it stands for. With
        // the tier forced the check is skipped, because the classifier here knows nothing of that
        // setting.
        const TurnComplexity tier = classifyTurnComplexity(userText, Conversation::make());
        if (!forceComplex)
            QCOMPARE(toString(tier), expected == u"minimal"_s ? u"trivial"_s : u"standard"_s);
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(userText), std::optional<QString>());

        const bool anthropic = provider == ModelProvider::anthropic;
        QStringList want;
        // The expected names come from the fixture's own router with the same arguments, so the
        // test pins down which selection is used and leaves the rules of the preselection to the
        // router.
        if (expected == u"all"_s)
            want = toolNames(fixture.router.toolDefinitions(anthropic ? ToolDefinitionFormat::anthropic
                                                                      : ToolDefinitionFormat::openAI));
        else
            want = toolNames(fixture.router.preselectedDefinitions(userText, anthropic, {}, expected == u"minimal"_s));
        const QJsonObject body = fixture.server.requests().first().json();
        QCOMPARE(toolNames(body.value("tools"_L1).toArray()), want);
        // When nothing is selected, the key has to be left out altogether and not sent as an empty
        // array.
        QCOMPARE(body.contains("tools"_L1), !want.isEmpty());
        // Guards against an empty match: if the router offered no tools, both lists would be equal
        // and the test would prove nothing.
        if (expected == u"all"_s)
            QCOMPARE(want.size(), 3);
    }

    void requestsCarryTheLastSixUserTurns()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        // Fifty rounds make 100 messages, and the question sent below is number 101. The last six
        // user turns are questions 46 to 51; with the five answers between them they are 11
        // messages, which leaves 101 - 11 = 90 to be omitted.
        for (int i = 1; i <= 50; ++i) {
            fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::user, u"question "_s + QString::number(i)));
            fixture.conversation.appendMessage(AssistantMessage::make(MessageRole::assistant, u"answer "_s + QString::number(i)));
        }
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"question 51"_s), std::optional<QString>());
        const QJsonArray messages = fixture.server.requests().first().json().value("messages"_L1).toArray();
        // The system prompt, the summary that replaces the omitted part, and the 11 kept messages.
        QCOMPARE(messages.size(), 1 + 1 + 11);
        QCOMPARE(messages.at(1).toObject().value("content"_L1).toString(),
                 u"<history_summary>The previous 90 messages have been omitted to save tokens. Continue from the latest turn.</history_summary>"_s);
        QCOMPARE(messages.at(2).toObject().value("content"_L1).toString(), u"question 46"_s);
        QCOMPARE(messages.last().toObject().value("content"_L1).toString(), u"question 51"_s);
        // 100 messages from before, the new question and its answer: trimming applies to the
        // request and does not touch the stored history.
        QCOMPARE(fixture.conversation.messages.size(), 102);  // the conversation keeps everything
    }

    void credentialsGoInHeaders_data()
    {
        QTest::addColumn<ModelProvider>("provider");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("authorization");
        // The blank and the line break around the key have to be cut off before it goes into the
        // header, where a line break would end the field early.
        QTest::newRow("a key with blanks around it") << ModelProvider::deepseek << u" sk-abc\n"_s << QByteArray("Bearer sk-abc");
        QTest::newRow("a local server without a key") << ModelProvider::ollama << QString() << QByteArray();
    }
    void credentialsGoInHeaders()
    {
        QFETCH(ModelProvider, provider);
        QFETCH(QString, key);
        QFETCH(QByteArray, authorization);
        TurnFixture fixture(provider, false);
        fixture.settings.store.editSettings([&](TovimbleSettings& s) {
            s.apiKey = key;
            // The row without a key also switches authentication off, so the turn is not refused
            // for a missing key and reaches the server.
            s.authMethod = key.isEmpty() ? AuthMethod::none : AuthMethod::apiKey;
        });
        fixture.server.enqueue(fixture.answer({u"ok"_s}));
        QCOMPARE(fixture.send(u"hello"_s), std::optional<QString>());
        const FakeHttpServer::Request& request = fixture.server.requests().first();
        QCOMPARE(request.header("Authorization"), authorization);
        // Comparing values alone cannot tell a missing header from an empty one, so its presence
        // is checked separately.
        QCOMPARE(request.hasHeader("Authorization"), !authorization.isEmpty());
    }

    void anUnusableAddressFailsBeforeAnythingIsSent()
    {
        TurnFixture fixture(ModelProvider::custom, false);
        // A lone slash has neither scheme nor host, so no endpoint can be made of it. The turn
        // ends with the message for the user, and the count below shows that nothing reached the
        // server.
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.apiBaseURL = u"/"_s; });
        QCOMPARE(fixture.send(u"hello"_s),
                 std::optional<QString>(u"No API endpoint configured. Go to Settings and set your provider."_s));
        QCOMPARE(fixture.server.requestCount(), 0);
    }

    void aMissingKeyNamesTheProvider()
    {
        TurnFixture fixture(ModelProvider::anthropic, true);
        // The same blank key gives two different messages: send() stops earlier with the general
        // one about the model, so the one that names the provider is reached by calling
        // resolveCredential directly.
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.apiKey = u"   "_s; });
        // A blank key does not count as configured.
        QCOMPARE(fixture.send(u"hello"_s),
                 std::optional<QString>(u"No model configured. Open Settings → Model tab to add an API key."_s));
        // Turns the exception into a value that can be compared. If nothing is thrown the result
        // is empty, and the comparison below fails.
        const std::optional<QString> lookup = [&]() -> std::optional<QString> {
            try {
                awaitTask(fixture.service.resolveCredential(fixture.settings.store.settings()));
            } catch (const AssistantServiceError& error) {
                return error.errorDescription();
            }
            return std::nullopt;
        }();
        QCOMPARE(lookup, std::optional<QString>(
                             u"No API key configured for Anthropic (Claude). Open Settings → AI Provider and paste your key."_s));
    }

    void privacyComesFromTheConversationOrTheRegistry()
    {
        TurnFixture fixture(ModelProvider::openAI, true);
        PrivacyRegistry registry;
        fixture.service.setPrivacyRegistry(registry);
        Conversation normal = Conversation::make();
        QVERIFY(fixture.service.effectivePrivacy(normal) == ConversationPrivacy::normal);
        // The first call has already answered "normal" for this conversation; the changed answer
        // shows that the registry is asked again on each call, by the conversation's id.
        registry.setMode(normal.id, ConversationPrivacy::incognito);
        QVERIFY(fixture.service.effectivePrivacy(normal) == ConversationPrivacy::incognito);
        Conversation ephemeral = Conversation::make(ConversationPrivacy::ephemeral);
        // The two sources disagree here on purpose: a conversation that has a special mode of its
        // own keeps it, and the registry counts just for one that is normal.
        registry.setMode(ephemeral.id, ConversationPrivacy::incognito);
        QVERIFY(fixture.service.effectivePrivacy(ephemeral) == ConversationPrivacy::ephemeral);
    }

    // MARK: Utility completions

    void aUtilityCompletionIsOneToolFreeRequest_data() { addProviderFamilies(); }
    void aUtilityCompletionIsOneToolFreeRequest()
    {
        QFETCH(ModelProvider, provider);
        TurnFixture fixture(provider, true);
        // Streaming is switched on in the settings, so the missing "stream" key below shows that a
        // utility completion goes its own way and does not follow the setting.
        fixture.settings.store.editSettings([](TovimbleSettings& s) { s.streamingEnabled = true; });
        // A second fixture, made with false, shapes the answer as one whole response. It lives
        // just inside the lambda; the finished response is what gets queued.
        fixture.server.enqueue([&] {
            TurnFixture whole(provider, false);
            return whole.answer({u"Three claims."_s});
        }());
        const std::optional<QString> reply =
            awaitTask(fixture.service.utilityCompletion(u"Extract claims."_s, u"The file exists."_s, std::nullopt));
        QCOMPARE(reply, std::optional<QString>(u"Three claims."_s));
        QCOMPARE(fixture.server.requestCount(), 1);
        const QJsonObject body = fixture.server.requests().first().json();
        QVERIFY(!body.contains("tools"_L1));
        QVERIFY(!body.contains("stream"_L1));
        switch (providerFamily(provider)) {
        case ProviderFamily::anthropic: {
            // Comparing the full set of keys also catches an addition nobody thought of, which
            // separate checks for missing keys would let through.
            QStringList keys = body.keys();
            keys.sort();
            QCOMPARE(keys, QStringList({u"max_tokens"_s, u"messages"_s, u"model"_s, u"system"_s}));
            // Here the system prompt is a plain string and not an array of blocks as in a turn, so
            // there is no place for a cache marker.
            QCOMPARE(body.value("system"_L1).toString(), u"Extract claims."_s);
            QCOMPARE(body.value("messages"_L1).toArray().size(), 1);
            break;
        }
        case ProviderFamily::openAICompatible: {
            const QJsonArray messages = body.value("messages"_L1).toArray();
            // One system and one user message: no history and no summary go along.
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.first().toObject().value("content"_L1).toString(), u"Extract claims."_s);
            break;
        }
        case ProviderFamily::gemini:
            // Gemini chooses between streaming and a whole answer by the method name in the path
            // and not by a body field, so the check for "stream" above says nothing about it.
            QVERIFY(fixture.server.requests().first().path().endsWith(u":generateContent"_s));
            break;
        }
        // No turn events and no busy state: the completion runs beside the conversation and leaves
        // no trace in it.
        QVERIFY(fixture.events.isEmpty());
        QVERIFY(!fixture.service.isProcessing());
    }

    void aUtilityCompletionAnswersNothingOnFailure()
    {
        TurnFixture fixture(ModelProvider::openAI, false);
        // A rate limit is an error that invites another try, so it is a telling case for the
        // single request counted below.
        fixture.server.enqueue(FakeHttpServer::Response::text(429, "{\"error\":\"retry after 1\"}"));
        QCOMPARE(awaitTask(fixture.service.utilityCompletion(u"s"_s, u"u"_s, std::nullopt)), std::optional<QString>());
        QCOMPARE(fixture.server.requestCount(), 1);  // no retry

        // Only tool calls: the empty text, which is an answer.
        fixture.server.enqueue(fixture.answer({}, {TurnFixture::call(u"c"_s, u"files_read"_s)}));
        // An optional that holds an empty string differs from an empty optional, so callers can
        // tell an answer without text from a failure.
        QCOMPARE(awaitTask(fixture.service.utilityCompletion(u"s"_s, u"u"_s, std::nullopt)), std::optional<QString>(QString()));

        // No provider: nothing, and nothing sent.
        fixture.configure(ModelProvider::none, false);
        QCOMPARE(awaitTask(fixture.service.utilityCompletion(u"s"_s, u"u"_s, std::nullopt)), std::optional<QString>());
        // The two requests are the 429 and the tool-call answer from above; the count stays at 2
        // to the end of the test, as the later cases fail before sending.
        QCOMPARE(fixture.server.requestCount(), 2);

        // Signed in with OAuth, but no sign-in to ask and no key: nothing,
        // with the reason logged.
        fixture.configure(ModelProvider::openAI, false);
        // Clearing the key matters: with OAuth chosen but no sign-in service available, it leaves
        // nothing to fall back on.
        fixture.settings.store.editSettings([](TovimbleSettings& s) {
            s.authMethod = AuthMethod::oauth;
            s.apiKey.clear();
        });
        // Has to exist before the call, since the failure is logged while the completion runs. The
        // caller just gets an empty optional, so the log is where the reason can be found.
        LogCapture log;
        QCOMPARE(awaitTask(fixture.service.utilityCompletion(u"s"_s, u"u"_s, std::nullopt)), std::optional<QString>());
        QCOMPARE(log.count(u"com.tovimble.app.assistant"_s,
                           u"utilityCompletion failed: No API key configured for OpenAI (GPT)."_s),
                 1);
        QCOMPARE(fixture.server.requestCount(), 2);
    }
};

TOVIMBLE_TEST(ModelCallAssemblyTest)
#include "ModelCallAssemblyTest.moc"
