// One model call of a turn: its assembly (tier, system prompt, tools,
// history, credential), the streamed and the whole-answer call, and the
// one-shot utility completions.
#include "assistant/AssistantService.h"

#include "assistant/CollaborationManager.h"
#include "assistant/PlanFileManager.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/IntelligentToolRouter.h"
#include "assistant/LearnedPromptTexts.h"
#include "assistant/PersonaManager.h"
#include "assistant/SystemPromptBuilder.h"
#include "assistant/SystemPromptSources.h"
#include "assistant/UtilityCompletion.h"
#include "branching/MessageHistory.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/SecretRedaction.h"
#include "assistant/UserProfileStore.h"
#include "providers/APIGateway.h"
#include "providers/OAuthManager.h"
#include "providers/ProviderCredentials.h"
#include "providers/ProviderHttpErrors.h"
#include "providers/ProviderRequestBuilder.h"
#include "providers/ProviderResponseDecoder.h"
#include "providers/ProviderStream.h"
#include "settings/TovimbleSettingsStore.h"
#include "tools/custom/CustomToolManager.h"

#include <coroutine>
#include <QNetworkAccessManager>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Gives nullopt when no user message exists, but an empty string when the last one is empty;
// assembleModelCall() passes that difference on to the prompt inputs.
std::optional<QString> lastUserText(const Conversation& conversation)
{
    for (auto message = conversation.messages.crbegin(); message != conversation.messages.crend(); ++message) {
        if (message->role == MessageRole::user)
            return message->text;
    }
    return std::nullopt;
}

} // namespace

// MARK: Assembly

QCoro::Task<std::optional<UserProfileTexts>> AssistantService::readProfile() const
{
    // The worker's lambda holds its own shared pointer, so the store outlives the read even if the
    // service goes meanwhile.
    const std::shared_ptr<UserProfileStore> store = m_collaborators.userProfileStore;
    if (!store)
        co_return std::nullopt;
    // Each read looks at the files again, and they may be large: a worker's job.
    QFuture<UserProfileTexts> reading = QtConcurrent::run([store] { return store->currentTexts(); });
    co_return co_await reading;
}

// Collects everything one request needs. Conversation and settings come by value, so changes the
// caller makes while this is suspended do not reach a half-built call. Both kinds of model call
// use it, and each retry runs it again.
QCoro::Task<AssembledModelCall> AssistantService::assembleModelCall(Conversation conversation,
                                                                    TovimbleSettings settings)
{
    AssembledModelCall call;
    // Taken before the profile, the retrieval and the credential are awaited, so times measured
    // from it include the assembly.
    call.startTime = QDateTime::currentDateTimeUtc();
    call.lastUserText = lastUserText(conversation);
    const QString queryText = call.lastUserText.value_or(QString());
    // The forced flag skips the classifier altogether. The tier chosen here decides below whether
    // the profile is read and which tools are offered.
    call.tier = m_forceComplexClassification ? TurnComplexity::complex
                                             : classifyTurnComplexity(queryText, conversation, false);

    SystemPromptInputs inputs;
    inputs.latestUserText = call.lastUserText;
    inputs.tier = call.tier;
    // A trivial turn skips the file read, and its prompt inputs carry neither soul nor memories.
    if (call.tier != TurnComplexity::trivial && m_collaborators.userProfileStore) {
        const QPointer<AssistantService> self(this);
        QCoro::Task<std::optional<UserProfileTexts>> reading = readProfile();
        const std::optional<UserProfileTexts> profile = co_await reading;
        throwIfGone(self);
        if (profile) {
            inputs.soul = profile->soul;
            inputs.memories = profile->memories;
            // Replaces the last-read texts that buildReplayContext() put in the record with those
            // this call's prompt is built from.
            if (m_currentReplayBuilder)
                m_currentReplayBuilder->setProfile(profile->soul, profile->memories);
        }
    }
    // Held in locals up to the end of the assembly, because the inputs carry only raw pointers and
    // build() uses them after another await.
    const std::shared_ptr<TestHarnessPromptSource> testHarness = m_collaborators.testHarness.lock();
    const std::shared_ptr<IntelligentToolRouter> intelligentRouter = m_collaborators.intelligentRouter.lock();
    inputs.personaManager = m_collaborators.personaManager.get();
    inputs.collaborationManager = m_collaborators.collaborationManager.get();
    inputs.conversationID = conversation.id;
    inputs.pluginManager = m_collaborators.pluginManager.get();
    inputs.customToolManager = m_collaborators.customToolManager.get();
    // Retrieval reads the database and may ask an embeddings server: it
    // runs on a worker while the GUI thread goes on.
    if (const std::shared_ptr<MemoryRetrievalSource> engine = m_collaborators.retrievalEngine) {
        // The worker gets a reduced copy with just the text, the tier and the engine. The persona,
        // plugin and tool managers in the full inputs belong to the GUI thread's objects and stay
        // out of it. The lambda also holds the engine's shared pointer, which keeps the raw one
        // valid.
        SystemPromptInputs retrieval;
        retrieval.latestUserText = inputs.latestUserText;
        retrieval.tier = inputs.tier;
        retrieval.retrievalEngine = engine.get();
        const QPointer<AssistantService> self(this);
        QFuture<std::optional<QString>> retrieving =
            QtConcurrent::run([engine, retrieval] { return SystemPromptBuilder::retrieveMemories(retrieval); });
        inputs.retrievedMemories = co_await retrieving;
        throwIfGone(self);
    }
    inputs.testHarness = testHarness.get();
    inputs.planFileManager = m_collaborators.planFileManager.get();
    inputs.intelligentRouter = intelligentRouter.get();
    inputs.learnedTexts = &LearnedPromptTexts::shared();
    // Built only after the profile and the retrieved memories are in. The blocks are kept beside
    // the plain text because the Anthropic request also takes them as a system array.
    call.blocks = SystemPromptBuilder::build(settings, inputs);
    call.systemPrompt = call.blocks.plainText();
    setLastSystemPromptSnapshot(call.systemPrompt);

    call.anthropicFormat = usesAnthropicFormat(settings.modelProvider);
    const ProviderFamily family = providerFamily(settings.modelProvider);
    // A lambda, so the history is searched for recent tools only in the branches that preselect.
    const auto recentTools = [&conversation] { return recentToolNames(conversation, 4); };
    // The tier sets how many tools the model sees. Trivial turns get a preselection made from the
    // user's text and the recently used tools, complex ones get the full list, and standard ones
    // depend on the provider's format.
    switch (call.tier) {
    case TurnComplexity::trivial:
        call.toolDefinitionsJson = ProviderRequestBuilder::toolsJson(
            family, m_toolRouter.preselectedDefinitions(queryText, call.anthropicFormat, recentTools(), true));
        break;
    case TurnComplexity::standard:
        // Only formats other than Anthropic's narrow the list on a standard turn; for Anthropic
        // the case falls through to the full list.
        if (!call.anthropicFormat) {
            call.toolDefinitionsJson = ProviderRequestBuilder::toolsJson(
                family, m_toolRouter.preselectedDefinitions(queryText, false, recentTools(), false));
            break;
        }
        [[fallthrough]];
    case TurnComplexity::complex:
        // Every tool: the router keeps them written, which is most of what
        // writing a request would cost.
        call.toolDefinitionsJson = m_toolRouter.toolDefinitionsJson(family);
        break;
    }

    // Trimmed only now: the classification and the search for recent tools above worked on the
    // untrimmed conversation.
    call.history = trimMessageHistory(conversation.messages, kHistoryUserTurns);
    // Resolved for each call, so a retry does not reuse the credential of the failed attempt. No
    // member is touched after this await; the callers test for the service's end themselves.
    call.credential = co_await resolveCredential(settings);
    co_return call;
}

QCoro::Task<QString> AssistantService::resolveCredential(TovimbleSettings settings)
{
    // A local of the coroutine, so it lives in the frame for as long as the lookup is suspended.
    const ProviderCredentials credentials(m_keychain, m_oauthManager);
    co_return co_await credentials.resolveCredential(std::move(settings));
}

// Turns an assembled call into the provider's HTTP request without sending it. The streamed and
// the whole-answer call differ here only in the stream flag.
HttpRequest AssistantService::modelRequest(const AssembledModelCall& call, const TovimbleSettings& settings,
                                           bool stream) const
{
    switch (providerFamily(settings.modelProvider)) {
    case ProviderFamily::anthropic: {
        // Only the Anthropic request takes remote MCP servers; without a plugin manager the list
        // is empty.
        const QList<RemoteMCPServer> mcpServers =
            m_collaborators.pluginManager ? m_collaborators.pluginManager->remoteMCPServers() : QList<RemoteMCPServer>();
        return ProviderRequestBuilder::anthropicHistoryRequest(call.history, call.toolDefinitionsJson, settings,
                                                               call.systemPrompt, call.credential, stream,
                                                               call.blocks.anthropicSystemArray(), mcpServers);
    }
    case ProviderFamily::gemini:
        return ProviderRequestBuilder::geminiHistoryRequest(call.history, call.toolDefinitionsJson, settings,
                                                            call.systemPrompt, call.credential, stream);
    case ProviderFamily::openAICompatible:
        break;
    }
    // Stands after the switch, so every path returns a request; the OpenAI-compatible family
    // breaks out to here.
    return ProviderRequestBuilder::openAIHistoryRequest(call.history, call.toolDefinitionsJson, settings,
                                                        call.systemPrompt, call.credential, stream);
}

ToolArgumentDecoder AssistantService::argumentDecoder(CancelToken cancel) const
{
    // The returned function holds a plain pointer to the router and no guard, so it must not be
    // run once the router is gone.
    AssistantToolRouter* router = &m_toolRouter;
    return [router, cancel](QString toolName, QString argumentText) {
        return router->decodeArguments(std::move(toolName), std::move(argumentText), cancel);
    };
}

// MARK: Streamed call

QCoro::Task<AssistantMessage> AssistantService::callModelStreaming(Conversation conversation,
                                                                   TovimbleSettings settings, CancelToken cancel)
{
    // The published fields go through a guard: the service may be gone by
    // the time a late chunk is handled.
    const QPointer<AssistantService> self(this);
    // The settings are copied, not moved, since the request and the stream below still need them.
    // The conversation is not used again and is handed over.
    QCoro::Task<AssembledModelCall> assembly = assembleModelCall(std::move(conversation), settings);
    const AssembledModelCall call = co_await assembly;
    throwIfGone(self);
    const HttpRequest request = modelRequest(call, settings, true);
    // The assembly may have waited on files, retrieval and a credential; a stop during that time
    // ends the call before a request exists.
    cancel.throwIfCancelled();

    // Ties all events of this attempt together, so a listener can match a retraction to the start
    // it cancels. A retry comes through here again and gets a new id.
    const QUuid messageID = QUuid::createUuid();
    bool started = false;
    ProviderStreamCallbacks callbacks;
    // The flag is captured by reference. That holds because the callbacks move into the stream,
    // which lives in the same coroutine frame as the flag.
    callbacks.started = [self, messageID, &started, startTime = call.startTime] {
        started = true;
        if (!self)
            return;
        StreamingMetrics metrics;
        metrics.startTime = startTime;
        self->setStreamingMetrics(metrics);
        self->publish(StreamingEvent::started(messageID));
    };
    // The first words of the reply: the agent is writing now, no longer
    // waiting for the model.
    callbacks.textDelta = [self, messageID, writing = false](const QString& delta) mutable {
        if (!self)
            return;
        // The activity changes once per attempt, at the first delta with text, while every delta
        // is published. For the deltas "", "Hi" and "!" the activity is set at "Hi", and three
        // content events go out.
        if (!writing && !delta.isEmpty()) {
            writing = true;
            self->setActivity(VMAgentStatus::writing, u"Writing…"_s);
            self->setCurrentActivity(u"Writing the reply"_s);
        }
        self->publish(StreamingEvent::contentDelta(messageID, delta));
    };
    callbacks.toolCallReady = [self, messageID](const ToolCall& toolCall) {
        if (self)
            self->publish(StreamingEvent::toolCallReady(messageID, toolCall));
    };
    // The shown text is replaced by the stream state's reply text and not pieced together from the
    // deltas, so the two cannot drift apart.
    callbacks.payloadDecoded = [self](const ProviderStreamState& state) {
        if (!self)
            return;
        self->setStreamingMetrics(state.metrics);
        self->publish(StreamingEvent::metricsUpdate(state.metrics));
        self->setStreamingText(state.replyText);
        self->setLastActivityAt(QDateTime::currentDateTimeUtc());
    };
    ProviderStream stream(settings.modelProvider, settings.effectiveModelName(), call.startTime, argumentDecoder(cancel),
                          std::move(callbacks));

    // Nothing leaves before the redaction knows the keyring's secrets. The
    // service (and its session and turn) may be gone by then: nothing is
    // sent and nobody, being gone, is resumed.
    co_await SecretRedaction::whenKnownSecretsLoaded();
    if (!self)
        co_await std::suspend_always{};
    // Asked again, because the wait for the keyring may have been long and this is the last point
    // before the request leaves.
    cancel.throwIfCancelled();
    NetworkReplyPointer reply(request.send(m_session));
    std::optional<AssistantMessage> message;
    std::exception_ptr failure;
    {
        // The inner block ends the abort registration while the reply object still exists, so a
        // later cancellation cannot reach a destroyed reply.
        QNetworkReply* pending = reply.get();
        const CancelToken::Registration aborting = abortOnCancel(cancel, pending);
        try {
            QCoro::Task<AssistantMessage> reading = stream.read(pending, messageID, call.credential);
            message = co_await reading;
        } catch (...) {
            // Stored and dealt with after the block, when the registration is gone, and not inside
            // the handler.
            failure = std::current_exception();
        }
    }
    if (failure) {
        // What was shown of a reply that failed never enters the
        // conversation: withdraw it, so a repeated attempt does not show
        // the reply twice.
        if (self) {
            self->setStreamingText(QString());
            // An attempt that failed before its start was announced has nothing to withdraw.
            if (started)
                self->publish(StreamingEvent::retracted(messageID));
        }
        // An aborted request comes back as a transport error. The token tells the two apart, so a
        // stop is reported as a cancellation and not as a network failure.
        if (cancel.isCancelled())
            throw AssistantServiceError::cancelled();
        std::rethrow_exception(failure);
    }
    // The streaming text is left in place on success; the next streamed attempt or
    // finishTurnState() clears it.
    if (self) {
        self->setStreamingMetrics(std::nullopt);
        self->publish(StreamingEvent::done(messageID));
    }
    // A value is certain here: without a stored failure the read above has returned one.
    co_return std::move(*message);
}

// MARK: Whole-answer call

QCoro::Task<AssistantMessage> AssistantService::callModelNonStreaming(Conversation conversation,
                                                                      TovimbleSettings settings, CancelToken cancel)
{
    // Waits for the complete answer, decodes it and then publishes it as if it had been streamed.
    // It does not touch the streaming text or the metrics. Every await is followed by a test that
    // the service still exists.
    const QPointer<AssistantService> self(this);
    QCoro::Task<AssembledModelCall> assembly = assembleModelCall(std::move(conversation), settings);
    const AssembledModelCall call = co_await assembly;
    throwIfGone(self);
    const HttpRequest request = modelRequest(call, settings, false);
    cancel.throwIfCancelled();

    HttpResponse response;
    // With a gateway the request goes through it; otherwise it is sent directly on the service's
    // own network session.
    if (QPointer<APIGateway> gateway = m_collaborators.apiGateway) {
        QCoro::Task<HttpResponse> sending = gateway->request(u"llm"_s, request, false, 0, cancel);
        response = co_await sending;
    } else {
        QCoro::Task<std::optional<HttpResponse>> sending = fetchHttp(&m_session, request, cancel);
        std::optional<HttpResponse> answer = co_await sending;
        // The direct path may yield no HTTP answer at all. It becomes an exception here, so the
        // code below can count on a response.
        if (!answer)
            throw nonHttpResponseError();
        response = std::move(*answer);
    }
    throwIfGone(self);
    // The Retry-After header is passed on with the status, and withRetry() asks its policy whether
    // the resulting error deserves another attempt.
    if (!response.isSuccess())
        throw providerStatusError(response.statusCode, response.body, response.header("Retry-After"), call.credential);

    QCoro::Task<AssistantMessage> decoding = ProviderResponseDecoder::decodeResponse(
        settings.modelProvider, response.body, call.startTime, settings.effectiveModelName(), argumentDecoder(cancel));
    AssistantMessage message = co_await decoding;
    throwIfGone(self);

    // Listeners see the same steps as for a streamed reply.
    publish(StreamingEvent::started(message.id));
    // No delta is published for an empty text. A reply with only two tool calls gives started, two
    // toolCallReady and done.
    if (!message.text.isEmpty())
        publish(StreamingEvent::contentDelta(message.id, message.text));
    for (const ToolCall& toolCall : message.toolCalls.value_or(QList<ToolCall>()))
        publish(StreamingEvent::toolCallReady(message.id, toolCall));
    publish(StreamingEvent::done(message.id));
    co_return message;
}

// MARK: Utility completions

QCoro::Task<std::optional<QString>> AssistantService::utilityCompletion(QString systemText, QString userText,
                                                                        std::optional<QUuid> conversationID,
                                                                        CancelToken cancel, QString* failure)
{
    // Answers a one-shot request outside the turn's message flow. It reports failure as nullopt
    // and, if the caller passed a pointer, with a text in it; that string must stay alive until
    // the task ends.
    const TovimbleSettings settings = m_settingsStore.settings();
    if (!settings.isProviderConfigured()) {
        if (failure)
            *failure = AssistantServiceError::noModelConfigured().errorDescription();
        co_return std::nullopt;
    }
    UtilityCompletionOptions options;
    // The meter goes along so the call can be counted; without a conversation a null id stands in
    // its place.
    options.meter = modelCallMeter();
    options.conversationID = conversationID.value_or(QUuid());
    try {
        QCoro::Task<QString> completion = requestUtilityCompletion(
            settings, &m_session, ProviderCredentials(m_keychain, m_oauthManager), std::move(systemText),
            std::move(userText), std::move(options), cancel);
        // Awaited inside the try block, so a failure during the request is caught below and does
        // not reach the caller.
        co_return co_await completion;
    } catch (const AssistantServiceError& error) {
        // This handler must come first, since the general one would use what() and lose the text
        // errorDescription() offers. Anything not derived from std::exception still leaves the
        // task as an exception.
        qCCritical(lcAssistant, "utilityCompletion failed: %s", error.what());
        if (failure)
            *failure = error.errorDescription();
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "utilityCompletion failed: %s", error.what());
        if (failure)
            *failure = QString::fromUtf8(error.what());
    }
    co_return std::nullopt;
}
