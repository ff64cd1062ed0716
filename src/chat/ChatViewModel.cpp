#include "chat/ChatViewModel.h"

#include "workspace/EditSnapshotCapture.h"

#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "agent/LessonsStore.h"
#include "agent/autonomous/AutonomousRunPresentation.h"
#include "agent/SelfCritiqueService.h"
#include "agent/UncertaintyCalibrator.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "agent/runner/AutonomousStatePersistence.h"
#include "automation/AutonomousTaskRunner.h"
#include "automation/WorkflowMatcher.h"
#include "conversation/ConversationStore.h"
#include "conversation/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/PromptQuoting.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "replay/ReplayMockToolProvider.h"
#include "replay/ReplayStore.h"
#include "storage/AgentEventStore.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <algorithm>

using namespace Qt::StringLiterals;

// One turn started from the chat: the conversation it belongs to, as the
// assistant service edits it, and what it streamed.
struct ChatViewModel::Turn {
    quint64 serial = 0;
    QString userText;
    Conversation working;  // the service edits it in place
    CancelToken cancel = CancelToken::create();
    // The reply streaming now, and the last one the service withdrew
    // because its call failed: what a failed or stopped turn keeps.
    std::optional<AssistantMessage> liveReply;
    std::optional<AssistantMessage> withdrawnReply;
    bool stopped = false;
    bool offerWorkflows = true;  // look for a learned workflow first
    bool skipFollowUps = false;  // the person sent on: no clarifying question
    bool autonomous = false;     // offered to the autonomous loop first
};

struct ChatViewModel::Engine {
    std::shared_ptr<ToolApprovalListModel> approvals;
    std::unique_ptr<AssistantToolRouter> router;
    std::unique_ptr<AssistantService> service;  // uses the router: declared after it
};

namespace {

std::optional<ConversationPrivacy> conversationPrivacyFromText(const QString& text)
{
    for (ConversationPrivacy privacy :
         {ConversationPrivacy::normal, ConversationPrivacy::ephemeral, ConversationPrivacy::incognito}) {
        if (toString(privacy) == text)
            return privacy;
    }
    return std::nullopt;
}

QString trimmedText(const QString& text)
{
    return trimmedNonEmpty(text).value_or(QString());
}

// `base` with the messages only `extra` has, all ordered by time (stable).
Conversation mergedConversation(Conversation base, const Conversation& extra)
{
    QSet<QUuid> known;
    for (const AssistantMessage& message : base.messages)
        known.insert(message.id);
    for (const AssistantMessage& message : extra.messages) {
        if (!known.contains(message.id))
            base.messages.append(message);
    }
    std::stable_sort(base.messages.begin(), base.messages.end(),
                     [](const AssistantMessage& a, const AssistantMessage& b) { return a.timestamp < b.timestamp; });
    return base;
}

qsizetype indexOfMessageID(const Conversation& conversation, const QUuid& messageID)
{
    for (qsizetype i = 0; i < conversation.messages.size(); ++i) {
        if (conversation.messages[i].id == messageID)
            return i;
    }
    return -1;
}

// An assistant message standing in for a reply that is still streaming.
AssistantMessage streamingPlaceholder(const QUuid& messageID, QString text, std::optional<QList<ToolCall>> toolCalls)
{
    AssistantMessage message = AssistantMessage::make(MessageRole::assistant, std::move(text));
    message.id = messageID;
    message.toolCalls = std::move(toolCalls);
    return message;
}

} // namespace

ChatViewModel::ChatViewModel(TovimbleSettingsStore& settingsStore, ConversationStore& conversationStore,
                             std::shared_ptr<AgentEventStore> eventStore,
                             std::shared_ptr<PermissionMatrix> permissionMatrix, QNetworkAccessManager& session,
                             const KeychainHelper& keychain, PrivacyRegistry& privacyRegistry, QObject* parent)
    : QObject(parent),
      m_settingsStore(settingsStore),
      m_conversationStore(conversationStore),
      m_privacyRegistry(privacyRegistry),
      m_engine(std::make_shared<Engine>()),
      m_session(session),
      m_keychain(keychain)
{
    m_engine->approvals = std::make_shared<ToolApprovalListModel>([self = WeakSelf(this)]() -> std::optional<QUuid> {
        if (!self)
            return std::nullopt;
        if (self->m_serviceTurn)
            return self->m_serviceTurn->working.id;
        return self->m_activeConversation ? std::optional(self->m_activeConversation->id) : std::nullopt;
    });
    m_engine->router = std::make_unique<AssistantToolRouter>(&settingsStore);
    m_engine->router->setApprover(m_engine->approvals);
    m_engine->router->setPermissionMatrix(std::move(permissionMatrix));
    m_eventStore = eventStore;
    m_engine->router->setEventStore(std::move(eventStore));
    m_engine->service =
        std::make_unique<AssistantService>(settingsStore, *m_engine->router, session, nullptr, keychain);
    m_engine->service->setPrivacyRegistry(privacyRegistry);

    // Dictation in the configured model and language (none: detected).
    const TovimbleSettings& settings = settingsStore.settings();
    m_speechService = std::make_unique<SpeechToTextService>(
        settings.whisperModel, settings.whisperLanguage.isEmpty() ? std::nullopt : std::optional(settings.whisperLanguage));

    m_phase = settingsStore.settings().hasCompletedSetup ? AppPhase::chat : AppPhase::setup;

    m_displayTimer.setSingleShot(true);
    m_displayTimer.setInterval(kDisplayIntervalMs);
    connect(&m_displayTimer, &QTimer::timeout, this, &ChatViewModel::flushDisplay);

    runDetached(loadConversations(), lcStorage, u"ChatViewModel: loading the conversation list"_s);

    m_speechState = m_speechService->stateText();
    connect(m_speechService.get(), &SpeechToTextService::stateChanged, this, [this] {
        m_speechState = m_speechService->stateText();
        emit speechStateChanged();
    });

    // The service's live state, mirrored; streamed text through the display
    // throttle like the conversation it belongs to.
    AssistantService* service = m_engine->service.get();
    m_shownStreamingText = service->streamingText();
    m_streamingMetrics = service->streamingMetrics();
    m_currentActivity = service->currentActivity();
    m_sessionTokenTotal = service->sessionTokenTotal();
    connect(service, &AssistantService::streamingTextChanged, this, &ChatViewModel::mirrorStreamingText);
    connect(service, &AssistantService::streamingMetricsChanged, this, [this, service] {
        m_streamingMetrics = service->streamingMetrics();
        emit streamingMetricsChanged();
    });
    connect(service, &AssistantService::currentActivityChanged, this, [this, service] {
        if (m_currentActivity == service->currentActivity())
            return;
        m_currentActivity = service->currentActivity();
        emit currentActivityChanged();
    });
    connect(service, &AssistantService::sessionTokenTotalChanged, this, [this, service] {
        if (m_sessionTokenTotal == service->sessionTokenTotal())
            return;
        m_sessionTokenTotal = service->sessionTokenTotal();
        emit sessionTokenTotalChanged();
    });
    connect(service, &AssistantService::streamingEvent, this, &ChatViewModel::handleStreamingEvent);

    // canSend follows the composer, the turn and the provider settings.
    m_lastCanSend = canSend();
    m_lastSendBlockedReason = sendBlockedReason();
    const auto updateCanSend = [this] {
        const bool now = canSend();
        if (now != m_lastCanSend) {
            m_lastCanSend = now;
            emit canSendChanged();
        }
        // The reason changes on its own too: no text, then text and no key.
        if (const QString reason = sendBlockedReason(); reason != m_lastSendBlockedReason) {
            m_lastSendBlockedReason = reason;
            emit sendBlockedReasonChanged();
        }
    };
    connect(this, &ChatViewModel::inputTextChanged, this, updateCanSend);
    connect(this, &ChatViewModel::isProcessingChanged, this, updateCanSend);
    connect(this, &ChatViewModel::pendingSingleTurnCritiqueChanged, this, updateCanSend);
    connect(this, &ChatViewModel::isTaskRunnerActiveChanged, this, updateCanSend);
    connect(&settingsStore, &TovimbleSettingsStore::settingsChanged, this, updateCanSend);

    service->delegates().add(this);
}

ChatViewModel::~ChatViewModel()
{
    m_life.reset();
    // A turn still running stops once this is gone (its call keeps the
    // router and service until it has wound down); what it leaves is not
    // saved.
    for (const std::shared_ptr<Turn>& turn : {m_turn, m_serviceTurn}) {
        if (turn)
            QTimer::singleShot(0, [cancel = turn->cancel] { cancel.cancel(); });
    }
    // A critique waiting for the person ends as if told to stop.
    if (m_pendingContinueContinuation) {
        QTimer::singleShot(0, [continuation = m_pendingContinueContinuation] {
            continuation->resume(ContinueDecision::stop);
        });
    }
}

ToolApprovalListModel* ChatViewModel::toolApprovals() const
{
    return m_engine->approvals.get();
}

AssistantToolRouter& ChatViewModel::toolRouter() const
{
    return *m_engine->router;
}

AssistantService& ChatViewModel::assistantService() const
{
    return *m_engine->service;
}

// MARK: State

void ChatViewModel::setPhase(AppPhase phase)
{
    if (m_phase == phase)
        return;
    m_phase = phase;
    emit phaseChanged();
}

QString ChatViewModel::phaseText() const
{
    return m_phase == AppPhase::setup ? u"setup"_s : u"chat"_s;
}

QString ChatViewModel::activeConversationID() const
{
    return m_shownConversation ? uuidText(m_shownConversation->id) : QString();
}

QString ChatViewModel::activeTitle() const
{
    return m_shownConversation ? m_shownConversation->title : QString();
}

QString ChatViewModel::activePrivacy() const
{
    return m_shownConversation ? toString(m_shownConversation->privacy) : QString();
}

void ChatViewModel::setInputText(const QString& text)
{
    if (m_inputText == text)
        return;
    m_inputText = text;
    emit inputTextChanged();
}

void ChatViewModel::setAutonomousMode(bool on)
{
    if (m_isAutonomousMode == on)
        return;
    m_isAutonomousMode = on;
    emit isAutonomousModeChanged();
}

QString ChatViewModel::pendingScrollToMessageIDText() const
{
    return m_pendingScrollToMessageID ? uuidText(*m_pendingScrollToMessageID) : QString();
}

bool ChatViewModel::canSend() const
{
    // A finished reply waiting on its critique question does not hold the
    // composer: sending answers the question "Stop — it's fine".
    const bool free = !m_isProcessing || m_pendingSingleTurnCritique.has_value();
    return !trimmedText(m_inputText).isEmpty() && free && m_settingsStore.settings().isProviderConfigured();
}

QString ChatViewModel::sendBlockedReason() const
{
    if (trimmedText(m_inputText).isEmpty() || canSend())
        return QString();
    const TovimbleSettings& settings = m_settingsStore.settings();
    if (!settings.isProviderConfigured())
        return settings.providerProblem();
    if (isTaskRunnerActive())
        return u"An /auto run is under way. Stop it first, or wait for it to end."_s;
    if (m_isProcessing)
        return u"The agent is still working on the last message. Press Escape to stop it, or wait for it to finish."_s;
    return QString();
}

void ChatViewModel::setIsProcessing(bool processing)
{
    if (m_isProcessing == processing)
        return;
    m_isProcessing = processing;
    emit isProcessingChanged();
}

void ChatViewModel::setErrorMessage(const std::optional<QString>& message)
{
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

void ChatViewModel::clearPendingScroll(const QString& messageID)
{
    if (pendingScrollToMessageIDText() == messageID)
        setPendingScrollToMessageID(std::nullopt);
}

void ChatViewModel::setPendingScrollToMessageID(const std::optional<QUuid>& messageID)
{
    if (m_pendingScrollToMessageID == messageID)
        return;
    m_pendingScrollToMessageID = messageID;
    emit pendingScrollToMessageIDChanged();
}

void ChatViewModel::setConversations(QList<ConversationSummary> conversations)
{
    m_conversations = std::move(conversations);
    m_conversationList.setConversations(m_conversations);
    emit conversationsChanged();
}

// MARK: Display

void ChatViewModel::setActive(std::optional<Conversation> conversation)
{
    m_activeConversation = std::move(conversation);
    followInEditCapture();
    flushDisplay();
}

void ChatViewModel::setEditSnapshotCapture(EditSnapshotCapture* capture)
{
    m_editCapture = capture;
    followInEditCapture();
}

void ChatViewModel::followInEditCapture()
{
    if (!m_editCapture)
        return;
    if (!m_activeConversation) {
        m_editCapture->followConversation(std::nullopt, std::nullopt, false);
        return;
    }
    const Conversation& open = *m_activeConversation;
    m_editCapture->followConversation(open.id, open.parentID,
                                      open.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(open.id));
}

void ChatViewModel::publishStreamed()
{
    if (!m_displayTimer.isActive())
        m_displayTimer.start();
}

void ChatViewModel::mirrorStreamingText()
{
    publishStreamed();
}

void ChatViewModel::flushDisplay()
{
    m_displayTimer.stop();
    if (m_shownConversation != m_activeConversation) {
        m_shownConversation = m_activeConversation;
        m_messageList.setMessages(m_shownConversation ? m_shownConversation->messages : QList<AssistantMessage>());
        emit activeConversationChanged();
    }
    if (m_shownStreamingText != m_engine->service->streamingText()) {
        m_shownStreamingText = m_engine->service->streamingText();
        emit streamingTextChanged();
    }
}

// MARK: Sending

void ChatViewModel::sendSuggestion(const QString& prompt)
{
    const QString draft = m_inputText;
    setInputText(prompt);
    send();
    setInputText(draft);
}

void ChatViewModel::dismissError()
{
    setErrorMessage(std::nullopt);
}

void ChatViewModel::send()
{
    const QString text = trimmedText(m_inputText);
    if (text.isEmpty())
        return;
    if (m_isProcessing && m_pendingSingleTurnCritique && m_turn) {
        // The finished reply stands ("Stop — it's fine"); the message goes
        // as soon as that turn has wound down, without a follow-up question.
        m_turn->skipFollowUps = true;
        m_sendWhenTurnEnds = true;
        resolveSingleTurnCritique(ContinueDecision::stop);
        return;
    }
    if (m_isProcessing) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }
    if (text.startsWith(u'/') && handleSlashCommand(text)) {
        setInputText(QString());
        return;
    }
    // The task runner's turns hold the assistant service until it ends.
    if (isTaskRunnerActive()) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }

    setInputText(QString());
    setErrorMessage(std::nullopt);
    // Whatever is sent while a question waits is its answer.
    if (m_awaitingClarificationAnswer) {
        if (m_uncertaintyCalibrator)
            m_uncertaintyCalibrator->recordAnswered();
        m_awaitingClarificationAnswer = false;
        setPendingClarification(std::nullopt);
    }
    setPendingWorkflowSuggestion(std::nullopt);
    m_lastTurnCritiqueScore.reset();

    if (!m_activeConversation)
        newConversation(ConversationPrivacy::normal);
    if (!m_activeConversation)
        return;

    Conversation working = *m_activeConversation;
    working.appendMessage(AssistantMessage::make(MessageRole::user, text));
    working.autoTitle();
    if (const std::shared_ptr<VMState> state = m_vmState.lock(); state && state->shadowMode())
        state->noteShadowPrompt(text);
    if (!m_isAutonomousMode) {
        startTurn(text, std::move(working));
        return;
    }
    // A run that goes on (or waits) is steered by the message; a new
    // autonomous turn starts in any case.
    if (m_autonomousLoop) {
        switch (m_autonomousLoop->state()) {
        case AutonomousAgentLoop::State::executing:
        case AutonomousAgentLoop::State::awaitingContinueApproval:
        case AutonomousAgentLoop::State::reviewing:
        case AutonomousAgentLoop::State::paused:
            m_autonomousLoop->addRedirection(text);
            break;
        default:
            break;
        }
    }
    startTurn(text, std::move(working), false, true);
}

void ChatViewModel::startTurn(const QString& userText, Conversation working, bool offerWorkflows, bool autonomous)
{
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = userText;
    turn->offerWorkflows = offerWorkflows;
    turn->autonomous = autonomous;
    turn->working = std::move(working);
    setActive(turn->working);
    // The person's words are kept even if the app is killed mid-turn.
    startSave(turn->working);

    m_turn = turn;
    setIsProcessing(true);
    runDetached(runAssistantTurn(turn), lcAssistant, u"ChatViewModel: turn"_s);
}

void ChatViewModel::retryLastMessage()
{
    if (!m_activeConversation)
        return;
    const QList<AssistantMessage>& messages = m_activeConversation->messages;
    const auto lastUser = std::find_if(messages.crbegin(), messages.crend(),
                                       [](const AssistantMessage& m) { return m.role == MessageRole::user; });
    if (lastUser == messages.crend())
        return;
    if (m_isProcessing) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }
    const QString text = lastUser->text;

    // What the failed turn left after the question goes: its error notes
    // and the part of a reply that was cut off.
    Conversation working = *m_activeConversation;
    const QString cutOff = QString::fromUtf8(kCutOffNote);
    while (!working.messages.isEmpty()) {
        const AssistantMessage& last = working.messages.last();
        const bool leftOver = last.role == MessageRole::system
            || (last.role == MessageRole::assistant && (last.text.startsWith(u"Error:"_s) || last.text.endsWith(cutOff)));
        if (!leftOver)
            break;
        working.messages.removeLast();
    }
    setErrorMessage(std::nullopt);
    // A question left without its answer is asked again as it stands; after
    // a finished answer it is asked anew.
    if (working.messages.isEmpty() || working.messages.last().role != MessageRole::user)
        working.appendMessage(AssistantMessage::make(MessageRole::user, text));
    startTurn(text, std::move(working));
}

QCoro::Task<void> ChatViewModel::runAssistantTurn(std::shared_ptr<Turn> turn)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    // A learned workflow like this request is offered; the turn goes on
    // without waiting for the answer.
    if (const std::shared_ptr<WorkflowMatcher> matcher = turn->offerWorkflows ? m_workflowMatcher : nullptr) {
        QCoro::Task<std::optional<WorkflowMatcher::MatchResult>> matching = matcher->match(turn->userText);
        const std::optional<WorkflowMatcher::MatchResult> match = co_await matching;
        if (!self)
            co_return;
        if (match && m_turn == turn)
            setPendingWorkflowSuggestion(WorkflowSuggestion{QUuid::createUuid(), match->pattern.intentSummary, match->pattern});
    }
    // A stopped turn winds down first (and hands its messages on, see finishTurn).
    QCoro::Task<bool> waiting = waitForIdleService(self);
    if (!co_await waiting)
        co_return;
    if (turn->cancel.isCancelled()) {
        finishTurn(turn, TurnOutcome::cancelled, QString());
        co_return;
    }

    m_serviceTurn = turn;
    // An autonomous turn is the loop's when the request is worth a run of
    // several tasks; otherwise it is one turn like any other.
    bool ranByLoop = false;
    if (const std::shared_ptr<AutonomousAgentLoop> loop = turn->autonomous ? m_autonomousLoop : nullptr) {
        try {
            QCoro::Task<bool> starting = loop->start(turn->userText, &turn->working, turn->cancel);
            ranByLoop = co_await starting;
        } catch (const std::exception& error) {
            qCWarning(lcAssistant, "ChatViewModel: the autonomous run ended with: %s", error.what());
        }
        if (!self)
            co_return;
    }
    TurnOutcome outcome = TurnOutcome::completed;
    QString failure;
    try {
        if (!ranByLoop) {
            QCoro::Task<void> sending = engine->service->send(turn->userText, &turn->working, true, turn->cancel);
            co_await sending;
        }
    } catch (const AssistantServiceError& error) {
        outcome = error.code() == AssistantServiceErrorCode::cancelled ? TurnOutcome::cancelled : TurnOutcome::failed;
        failure = error.errorDescription();
    } catch (const OperationCancelledError&) {
        outcome = TurnOutcome::cancelled;
    } catch (const HttpTransportError& error) {
        // No answer came at all: say so in the words of the turn's own errors.
        outcome = TurnOutcome::failed;
        failure = AssistantServiceError::networkError(error.message()).errorDescription();
    } catch (const std::exception& error) {
        outcome = TurnOutcome::failed;
        failure = QString::fromUtf8(error.what());
    }
    if (outcome == TurnOutcome::failed && turn->cancel.isCancelled())
        outcome = TurnOutcome::cancelled;
    if (!self)
        co_return;
    // The finished reply is on disk before anything asks the person more.
    if (outcome == TurnOutcome::completed)
        keepTurnSoFar(*turn);
    // The reply is rated (and worked on while it fails), then a question it
    // ends with is judged.
    if (outcome == TurnOutcome::completed && !ranByLoop) {
        try {
            QCoro::Task<void> critiquing = runSingleTurnCritiqueLoop(turn);
            co_await critiquing;
        } catch (const OperationCancelledError&) {
            outcome = TurnOutcome::cancelled;
        }
        if (!self)
            co_return;
    }
    if (outcome == TurnOutcome::completed && !turn->autonomous && !turn->cancel.isCancelled() && !turn->skipFollowUps) {
        QCoro::Task<void> judging = evaluateClarifyingQuestion(turn);
        co_await judging;
        if (!self)
            co_return;
    }
    if (turn->cancel.isCancelled())
        outcome = TurnOutcome::cancelled;
    m_serviceTurn.reset();
    finishTurn(turn, outcome, failure);
}

QCoro::Task<void> ChatViewModel::runSingleTurnCritiqueLoop(std::shared_ptr<Turn> turn)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    const std::shared_ptr<SelfCritiqueService> critic = m_critiqueService;
    const TovimbleSettings& settings = m_settingsStore.settings();
    const SelfCritiqueMode mode = settings.selfCritiqueMode;
    if (!critic || mode == SelfCritiqueMode::off)
        co_return;
    if (turn->working.privacy == ConversationPrivacy::incognito || m_privacyRegistry.isIncognito(turn->working.id))
        co_return;
    const qint64 maxIterations = settings.maxCritiqueIterations;
    const double threshold = settings.critiquePassThreshold;
    int iterations = 0;  // follow-up turns of this run
    if (maxIterations <= 0)
        co_return;
    for (;;) {
        turn->cancel.throwIfCancelled();
        const auto reply = std::find_if(turn->working.messages.crbegin(), turn->working.messages.crend(),
                                        [](const AssistantMessage& m) { return m.role == MessageRole::assistant; });
        if (reply == turn->working.messages.crend() || reply->text.isEmpty())
            co_return;

        setIsCritiquing(true);
        std::optional<CritiqueResult> result;
        try {
            QCoro::Task<CritiqueResult> rating =
                critic->critique(CritiqueKind::singleTurn, turn->userText, reply->text, std::nullopt, turn->cancel,
                                 turn->working.id);
            result = co_await rating;
        } catch (const std::exception& error) {
            qCInfo(lcAssistant, "ChatViewModel: self-critique failed: %s", error.what());
        }
        if (!self)
            co_return;
        setIsCritiquing(false);
        // No verdict (the rater's answer was unreadable): nothing to show or ask.
        if (!result || result->unavailable)
            co_return;
        m_lastTurnCritiqueScore = result->score;
        logCritique(*result, turn->working.id, iterations);
        if (result->passed || result->score >= threshold)
            co_return;

        if (mode == SelfCritiqueMode::askToContinue) {
            auto continuation = std::make_shared<OneShotContinuation<ContinueDecision>>();
            m_pendingContinueContinuation = continuation;
            setPendingSingleTurnCritique(PendingSingleTurnCritique{QUuid::createUuid(), *result, turn->userText});
            const ContinueDecision decision = co_await continuation->answer();
            if (!self || decision == ContinueDecision::stop)
                co_return;
        }

        ++iterations;
        const QString prompt = SelfCritiqueService::continuePrompt(*result, turn->userText);
        // The loop's own words: the agent's note, not the person's.
        turn->working.appendMessage(AssistantMessage::agentPrompt(prompt));
        try {
            QCoro::Task<void> following = engine->service->send(prompt, &turn->working, true, turn->cancel);
            co_await following;
        } catch (const std::exception& error) {
            // A stop goes on to the turn; any other failure only ends the loop.
            const auto* serviceError = dynamic_cast<const AssistantServiceError*>(&error);
            if (turn->cancel.isCancelled() || dynamic_cast<const OperationCancelledError*>(&error)
                || (serviceError && serviceError->code() == AssistantServiceErrorCode::cancelled))
                throw OperationCancelledError();
            qCInfo(lcAssistant, "ChatViewModel: self-critique follow-up failed: %s", error.what());
            co_return;
        }
        if (!self)
            co_return;
        keepTurnSoFar(*turn);
        if (iterations >= maxIterations)
            co_return;
    }
}

void ChatViewModel::logCritique(const CritiqueResult& result, const QUuid& conversationID, int iteration)
{
    if (!m_eventStore)
        return;
    AgentEvent event = AgentEvent::make(AgentEventType::critique, EventLogLevel::userFacing);
    event.outputStatus = result.passed;
    event.metadata = encodeEventMetadata({
        {u"kind"_s, u"singleTurn"_s},
        {u"score"_s, QString::asprintf("%.1f", result.score)},
        {u"passed"_s, result.passed ? u"true"_s : u"false"_s},
        {u"reason"_s, result.reason},
        {u"iteration"_s, QString::number(iteration)},
    });
    // Tagged with its conversation, so a private one leaves no trace.
    event.conversationID = uuidText(conversationID);
    m_eventStore->log(event);
}

QCoro::Task<void> ChatViewModel::evaluateClarifyingQuestion(std::shared_ptr<Turn> turn)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    const std::shared_ptr<UncertaintyCalibrator> calibrator = m_uncertaintyCalibrator;
    const std::shared_ptr<LessonsStore> lessons = m_lessonsStore;
    Conversation& conversation = turn->working;
    if (!calibrator)
        co_return;
    if (conversation.privacy == ConversationPrivacy::incognito || m_privacyRegistry.isIncognito(conversation.id))
        co_return;
    // Ephemeral conversations are judged too, but their questions never
    // reach the lesson files.
    const bool keepsToMemory =
        conversation.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(conversation.id);
    const auto reply = std::find_if(conversation.messages.crbegin(), conversation.messages.crend(),
                                    [](const AssistantMessage& m) { return m.role == MessageRole::assistant; });
    if (reply == conversation.messages.crend() || reply->text.isEmpty())
        co_return;
    const QUuid messageID = reply->id;
    const std::optional<QString> question = calibrator->detectQuestion(reply->text);
    if (!question)
        co_return;

    QStringList recent;
    for (qsizetype i = std::max<qsizetype>(0, conversation.messages.size() - 4); i < conversation.messages.size(); ++i) {
        const AssistantMessage& message = conversation.messages[i];
        recent.append(u"["_s + toString(message.role) + u"] "_s + prefixCharacters(message.text, 300));
    }
    const QString goal = turn->userText;
    QCoro::Task<CalibratorAssessment> assessing = calibrator->assess(*question, goal, recent.join(u'\n'), conversation.id, turn->cancel);
    const CalibratorAssessment assessment = co_await assessing;
    if (!self)
        co_return;
    calibrator->recordVerdict(assessment.verdict);

    if (assessment.verdict != CalibratorVerdict::unnecessary) {
        setPendingClarification(PendingClarification{QUuid::createUuid(), messageID, conversation.id, *question,
                                                     assessment.assumption, assessment.reasoning,
                                                     assessment.verdict, goal});
        m_awaitingClarificationAnswer = true;
        co_return;
    }

    // A needless question: the agent goes on with its own assumption.
    if (lessons && !keepsToMemory) {
        try {
            QCoro::Task<void> noting = lessons->appendEntry(
                LessonsStore::File::plan,
                lessons->formatAssumptionEntry(goal, *question, assessment.assumption, conversation.id));
            co_await noting;
            QCoro::Task<void> recording = lessons->recordDismissal(*question, goal, assessment.assumption);
            co_await recording;
        } catch (const std::exception& error) {
            qCWarning(lcAssistant, "ChatViewModel: lessons not written: %s", error.what());
        }
        if (!self)
            co_return;
    }
    conversation.appendMessage(AssistantMessage::make(
        MessageRole::system, u"[Calibrator] Suppressed clarifying question. Assumption: "_s + assessment.assumption));
    try {
        QCoro::Task<void> continuing = engine->service->send(
            u"[Auto-continue] Proceed with the assumption: "_s + assessment.assumption, &conversation, true, turn->cancel);
        co_await continuing;
    } catch (const std::exception& error) {
        qCInfo(lcAssistant, "ChatViewModel: the continuation after a suppressed question failed: %s", error.what());
    }
    if (!self)
        co_return;
    setPendingClarification(std::nullopt);
    m_awaitingClarificationAnswer = false;
}

QCoro::Task<bool> ChatViewModel::waitForIdleService(WeakSelf self)
{
    // The service runs one turn at a time. No suspension lies between the
    // caller's check and its claim, so two waiters never both go ahead.
    while (self && self->m_serviceTurn) {
        QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(10), CancelToken());
        co_await pause;
    }
    co_return bool(self);
}

QCoro::Task<Conversation> ChatViewModel::runPlatformTurn(QString text, QUuid conversationID,
                                                         std::optional<QString> sourcePlatform)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    ConversationStore* store = &m_conversationStore;
    QCoro::Task<std::optional<Conversation>> reading = store->loadAsync(conversationID);
    std::optional<Conversation> loaded = co_await reading;
    if (!self)
        throw AssistantServiceError::cancelled();

    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = text;
    if (loaded) {
        turn->working = std::move(*loaded);
    } else {
        turn->working = Conversation::make();
        turn->working.id = conversationID;
        turn->working.profileID = m_settingsStore.activeProfileID();
        turn->working.sourcePlatform = sourcePlatform;
    }
    if (!turn->working.sourcePlatform && sourcePlatform)
        turn->working.sourcePlatform = sourcePlatform;

    QCoro::Task<bool> waiting = waitForIdleService(self);
    if (!co_await waiting)
        throw AssistantServiceError::cancelled();
    // The turn's events go to its own conversation, never to the window's.
    m_serviceTurn = turn;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> sending = engine->service->send(text, &turn->working, false, turn->cancel);
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        m_serviceTurn.reset();
    if (failure)
        std::rethrow_exception(failure);

    QCoro::Task<void> saving = store->saveAsync(turn->working);
    co_await saving;
    Conversation result = turn->working;
    co_return result;
}

QCoro::Task<void> ChatViewModel::toggleVoiceInput()
{
    WeakSelf self(this);
    SpeechToTextService* speech = m_speechService.get();
    switch (speech->state()) {
    case SpeechToTextService::State::loading:
    case SpeechToTextService::State::transcribing:
        co_return;
    case SpeechToTextService::State::recording: {
        QCoro::Task<QString> transcribing = speech->stopAndTranscribe();
        const QString transcript = co_await transcribing;
        if (!self || transcript.isEmpty())
            co_return;
        setInputText(m_inputText.isEmpty() ? transcript : m_inputText + u' ' + transcript);
        co_return;
    }
    case SpeechToTextService::State::ready: {
        QCoro::Task<void> starting = speech->startRecording();
        co_await starting;
        co_return;
    }
    case SpeechToTextService::State::idle:
    case SpeechToTextService::State::error:
        break;
    }
    QCoro::Task<void> loading = speech->loadModel();
    co_await loading;
    if (!self)
        co_return;
    if (speech->state() == SpeechToTextService::State::ready) {
        QCoro::Task<void> starting = speech->startRecording();
        co_await starting;
    } else if (speech->state() == SpeechToTextService::State::error) {
        setErrorMessage(speech->errorText());
    }
}

void ChatViewModel::toggleVoiceInputNow()
{
    runDetached(toggleVoiceInput(), lcSpeech, u"ChatViewModel: voice input"_s);
}

void ChatViewModel::stopCurrentTurn()
{
    if (const std::shared_ptr<Turn> turn = std::exchange(m_turn, {})) {
        turn->stopped = true;
        turn->cancel.cancel();
        // What streamed of the reply stays in view, marked as cut off.
        if (turn->liveReply && m_activeConversation && m_activeConversation->id == turn->working.id) {
            const qsizetype index = indexOfMessageID(*m_activeConversation, turn->liveReply->id);
            if (index >= 0) {
                Conversation shown = *m_activeConversation;
                shown.messages[index].text += QString::fromUtf8(kCutOffNote);
                shown.messages[index].toolCalls.reset();
                setActive(std::move(shown));
            }
        }
    }
    // Nobody waits on a stopped turn's questions.
    while (!m_mcpApprovals.isEmpty())
        resolveMCPApproval(MCPApprovalResult::denied());
    setIsProcessing(false);
    setIsCritiquing(false);
    resolveSingleTurnCritique(ContinueDecision::stop);
    setPendingSingleTurnCritique(std::nullopt);
    if (m_autonomousLoop)
        m_autonomousLoop->stop();
    if (isTaskRunnerActive())
        m_taskRunner->cancel();
    m_engine->service->setActivity(VMAgentStatus::idle, QString());
}

void ChatViewModel::keepTurnSoFar(const Turn& turn)
{
    if (m_activeConversation && m_activeConversation->id == turn.working.id)
        setActive(turn.working);
    startSave(turn.working);
}

void ChatViewModel::saveBeforeQuit()
{
    // The turn's copy, with what streamed of an unfinished reply, and the
    // open conversation when it is another one.
    QList<Conversation> toSave;
    if (m_turn) {
        Turn copy = *m_turn;
        keepCutOffReply(copy);
        toSave.append(copy.working);
    }
    if (m_activeConversation && (toSave.isEmpty() || toSave.first().id != m_activeConversation->id))
        toSave.append(*m_activeConversation);
    // Queued behind the saves already waiting, so none of them can write
    // an older copy over these; the store finishes its queue before it goes.
    for (const Conversation& conversation : std::as_const(toSave)) {
        if (!conversation.messages.isEmpty())
            startSave(conversation);
    }
}

void ChatViewModel::keepCutOffReply(Turn& turn)
{
    // What streamed of a reply that never finished stays, marked as cut off.
    const std::optional<AssistantMessage>& partial = turn.liveReply ? turn.liveReply : turn.withdrawnReply;
    if (!partial || trimmedText(partial->text).isEmpty() || indexOfMessageID(turn.working, partial->id) >= 0)
        return;
    AssistantMessage kept = *partial;
    kept.toolCalls.reset();  // never run: nothing answers them
    kept.text += QString::fromUtf8(kCutOffNote);
    turn.working.appendMessage(std::move(kept));
}

void ChatViewModel::finishTurn(const std::shared_ptr<Turn>& turn, TurnOutcome outcome, const QString& failure)
{
    Conversation& conversation = turn->working;
    if (outcome != TurnOutcome::completed)
        keepCutOffReply(*turn);

    if (turn->stopped) {
        // A newer turn of the same conversation carries the stopped turn's
        // messages on; writing this copy now would undo the newer one.
        if (m_turn && m_turn->working.id == conversation.id) {
            m_turn->working = mergedConversation(conversation, m_turn->working);
            return;
        }
        if (m_activeConversation && m_activeConversation->id == conversation.id)
            setActive(conversation);
        startSave(conversation);
        startReload();
        emit turnFinished();
        return;
    }
    if (m_turn != turn)
        return;
    m_turn.reset();

    if (outcome == TurnOutcome::failed) {
        setErrorMessage(failure);
        conversation.appendMessage(AssistantMessage::make(MessageRole::system, u"Error: "_s + failure));
    }

    // The turn's copy goes to its own conversation: shown only when that is
    // still the open one, saved in any case.
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        setActive(conversation);
    startSave(conversation);
    if (outcome == TurnOutcome::completed) {
        // Dictation follows the language of the agent's reply.
        const auto reply = std::find_if(conversation.messages.crbegin(), conversation.messages.crend(),
                                        [](const AssistantMessage& m) { return m.role == MessageRole::assistant; });
        if (reply != conversation.messages.crend() && !reply->text.isEmpty())
            m_speechService->adaptLanguage(reply->text);
    }
    endProcessing();
    emit turnFinished();
}

void ChatViewModel::endProcessing()
{
    setIsProcessing(false);
    startReload();
    if (std::exchange(m_sendWhenTurnEnds, false))
        QTimer::singleShot(0, this, [this] { send(); });
}

// MARK: Streaming

void ChatViewModel::noteStreamedReply(Turn& turn, const StreamingEvent& event)
{
    if (const auto* started = event.as<StreamingEvent::Started>()) {
        turn.liveReply = streamingPlaceholder(started->messageID, QString(), std::nullopt);
    } else if (const auto* delta = event.as<StreamingEvent::ContentDelta>()) {
        if (!turn.liveReply || turn.liveReply->id != delta->messageID)
            turn.liveReply = streamingPlaceholder(delta->messageID, QString(), std::nullopt);
        turn.liveReply->text += delta->delta;
    } else if (event.as<StreamingEvent::Done>()) {
        turn.liveReply.reset();
        turn.withdrawnReply.reset();
    } else if (const auto* retracted = event.as<StreamingEvent::Retracted>()) {
        if (turn.liveReply && turn.liveReply->id == retracted->messageID) {
            turn.withdrawnReply = std::move(turn.liveReply);
            turn.liveReply.reset();
        }
    }
}

void ChatViewModel::handleStreamingEvent(const StreamingEvent& event)
{
    // Events belong to the conversation of the turn whose call runs;
    // another conversation may be open meanwhile.
    Turn* turn = m_serviceTurn.get();
    // A task runner's turn streams into the runner's own conversation.
    if (!turn && m_taskRunner && m_taskRunner->isTurnInFlight())
        return;
    if (turn)
        noteStreamedReply(*turn, event);
    const std::optional<QUuid> target = turn ? std::optional<QUuid>(turn->working.id)
                                             : (m_activeConversation ? std::optional(m_activeConversation->id)
                                                                     : std::nullopt);
    const bool targetIsOpen = m_activeConversation && target == m_activeConversation->id;

    if (const auto* started = event.as<StreamingEvent::Started>()) {
        if (!targetIsOpen || indexOfMessageID(*m_activeConversation, started->messageID) >= 0)
            return;
        m_activeConversation->messages.append(streamingPlaceholder(started->messageID, QString(), std::nullopt));
        publishStreamed();
    } else if (const auto* delta = event.as<StreamingEvent::ContentDelta>()) {
        if (!m_activeConversation) {
            qCCritical(lcAssistant, "contentDelta arrived but activeConversation is nil — delta lost");
            return;
        }
        if (!targetIsOpen)
            return;
        const qsizetype index = indexOfMessageID(*m_activeConversation, delta->messageID);
        if (index < 0) {
            qCDebug(lcAssistant, "contentDelta for unknown message %s — inserting placeholder",
                    qPrintable(uuidText(delta->messageID)));
            m_activeConversation->messages.append(streamingPlaceholder(delta->messageID, delta->delta, std::nullopt));
        } else {
            m_activeConversation->messages[index].text += delta->delta;
        }
        publishStreamed();
    } else if (const auto* ready = event.as<StreamingEvent::ToolCallReady>()) {
        if (!m_activeConversation) {
            qCCritical(lcAssistant, "toolCallReady arrived but activeConversation is nil — call lost");
            return;
        }
        if (!targetIsOpen)
            return;
        const qsizetype index = indexOfMessageID(*m_activeConversation, ready->messageID);
        if (index < 0) {
            qCDebug(lcAssistant, "toolCallReady for unknown message %s — inserting placeholder",
                    qPrintable(uuidText(ready->messageID)));
            m_activeConversation->messages.append(streamingPlaceholder(ready->messageID, QString(), QList<ToolCall>{ready->call}));
            publishStreamed();
            return;
        }
        AssistantMessage& message = m_activeConversation->messages[index];
        QList<ToolCall> calls = message.toolCalls.value_or(QList<ToolCall>());
        if (std::any_of(calls.cbegin(), calls.cend(), [&](const ToolCall& call) { return call.id == ready->call.id; }))
            return;
        calls.append(ready->call);
        message.toolCalls = std::move(calls);
        publishStreamed();
    } else if (const auto* retracted = event.as<StreamingEvent::Retracted>()) {
        // A failed reply never enters the conversation; a failed turn puts
        // back what streamed of it when it ends. A stopped turn's reply
        // stays in view, marked as cut off when it was stopped.
        if (!targetIsOpen || (turn && turn->stopped))
            return;
        const qsizetype index = indexOfMessageID(*m_activeConversation, retracted->messageID);
        if (index < 0)
            return;
        m_activeConversation->messages.removeAt(index);
        publishStreamed();
    }
    // metricsUpdate, done and retryProgress leave the conversation alone.
}

void ChatViewModel::applyConversationUpdate(const Conversation& conversation)
{
    if (!m_activeConversation || m_activeConversation->id != conversation.id) {
        setActive(conversation);
        return;
    }
    m_activeConversation = mergedConversation(conversation, *m_activeConversation);
    publishStreamed();
}

void ChatViewModel::assistantServiceDidUpdateConversation(AssistantService* /*service*/,
                                                          const Conversation& conversation)
{
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        applyConversationUpdate(conversation);
}

// MARK: Compaction, CodeAct output and export

void ChatViewModel::handleCompactionEvent(const CompactionEvent& event)
{
    m_lastCompactionEvent = event;
    emit lastCompactionEventChanged();
    auto reload = [](WeakSelf self, ConversationStore* store, QUuid id) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> reading = store->loadAsync(id);
        const std::optional<Conversation> compacted = co_await reading;
        if (!self || !compacted)
            co_return;
        if (self->m_activeConversation && self->m_activeConversation->id == id)
            self->setActive(*compacted);
        QList<ConversationSummary> conversations = self->m_conversations;
        for (ConversationSummary& listed : conversations) {
            if (listed.id == id) {
                listed = ConversationSummary::of(*compacted);
                self->setConversations(std::move(conversations));
                break;
            }
        }
    };
    runDetached(reload(WeakSelf(this), &m_conversationStore, event.conversationID),
                lcStorage, u"ChatViewModel: reloading a compacted conversation"_s);
}

void ChatViewModel::appendCodeActOutput(const CodeActOutputChunk& chunk)
{
    CodeActLiveOutput& output = m_codeActLiveOutputs[chunk.toolCallID];
    QString& stream = chunk.isStderr ? output.stderr_ : output.stdout_;
    stream += chunk.text.right(CodeActLiveOutput::tailLimit);
    if (stream.size() > CodeActLiveOutput::tailLimit) {
        // Cut at a line start where one is near, so the tail begins whole.
        qsizetype cut = stream.size() - CodeActLiveOutput::tailLimit;
        const qsizetype lineStart = stream.indexOf(u'\n', cut);
        if (lineStart >= 0 && lineStart - cut < 1024)
            cut = lineStart + 1;
        stream.remove(0, cut);
    }
    emit codeActOutputAppended(chunk.toolCallID, chunk.text, chunk.isStderr);
    emit codeActLiveOutputsChanged(chunk.toolCallID);
}

QVariantMap ChatViewModel::codeActLiveOutput(const QString& toolCallID) const
{
    const CodeActLiveOutput output = m_codeActLiveOutputs.value(toolCallID);
    return {{u"stdout"_s, output.stdout_}, {u"stderr"_s, output.stderr_}};
}

void ChatViewModel::setWorkspaceOrganizer(std::shared_ptr<WorkspaceOrganizer> organizer)
{
    m_workspaceOrganizer = std::move(organizer);
}

void ChatViewModel::exportConversation(const QString& conversationID, const QString& format)
{
    const auto publish = [](WeakSelf self, bool success, QString message) {
        if (!self)
            return;
        self->m_lastExportResult = ExportFeedback{QUuid::createUuid(), success, std::move(message)};
        emit self->lastExportResultChanged();
    };
    if (!m_workspaceOrganizer) {
        publish(WeakSelf(this), false, u"Workspace is not ready yet"_s);
        return;
    }
    static const QHash<QString, ConversationExportFormat> formats = {
        {u"markdown"_s, ConversationExportFormat::markdown},
        {u"json"_s, ConversationExportFormat::json},
        {u"pdf"_s, ConversationExportFormat::pdf},
    };
    const std::optional<QUuid> id = parseUuid(conversationID);
    const auto known = formats.constFind(format);
    if (!id || known == formats.cend()) {
        publish(WeakSelf(this), false, u"Export failed: unknown conversation or format"_s);
        return;
    }
    auto run = [](WeakSelf self, std::shared_ptr<WorkspaceOrganizer> organizer, QUuid id,
                  ConversationExportFormat format, decltype(publish) publish) -> QCoro::Task<> {
        try {
            QCoro::Task<ConversationExport> exporting = self->m_conversationStore.exportAsync(id, format);
            const ConversationExport file = co_await exporting;
            if (!self)
                co_return;
            QString path;
            if (format == ConversationExportFormat::pdf) {
                QCoro::Task<QString> staging = organizer->stageData(WorkspaceKind::export_, file.filename, file.data);
                path = co_await staging;
            } else {
                const QString text = decodeUtf8Strictly(file.data).value_or(QString());
                QCoro::Task<QString> staging = organizer->stageText(WorkspaceKind::export_, file.filename, text);
                path = co_await staging;
            }
            publish(self, true, u"Exported to "_s + path);
        } catch (const std::exception& error) {
            publish(self, false, u"Export failed: "_s + QString::fromUtf8(error.what()));
        }
    };
    runDetached(run(WeakSelf(this), m_workspaceOrganizer, *id, *known, publish), lcStorage,
                u"ChatViewModel: exporting a conversation"_s);
}

// MARK: Search

void ChatViewModel::setSearchQuery(const QString& query)
{
    if (m_searchQuery == query)
        return;
    m_searchQuery = query;
    emit searchQueryChanged();
}

void ChatViewModel::setIsSearching(bool searching)
{
    if (m_isSearching == searching)
        return;
    m_isSearching = searching;
    emit isSearchingChanged();
}

void ChatViewModel::performSearch()
{
    const QString query = trimmedText(m_searchQuery);
    if (query.isEmpty()) {
        m_searchResults.setHits({});
        setIsSearching(false);
        return;
    }
    setIsSearching(true);
    auto search = [](WeakSelf self, ConversationSearchIndex* index, QString query) -> QCoro::Task<> {
        QCoro::Task<QList<SearchHit>> searching = index->searchAsync(query, 50);
        const QList<SearchHit> hits = co_await searching;
        // Only the latest query shows its hits; an older search changes nothing.
        if (!self || trimmedText(self->m_searchQuery) != query)
            co_return;
        self->m_searchResults.setHits(hits);
        self->setIsSearching(false);
    };
    runDetached(search(WeakSelf(this), &m_conversationStore.searchIndex(), query), lcStorage,
                u"ChatViewModel: search"_s);
}

QList<std::pair<ConversationSummary, QList<SearchHit>>> ChatViewModel::searchResultConversations() const
{
    QList<std::pair<ConversationSummary, QList<SearchHit>>> groups;
    for (const SearchHit& hit : m_searchResults.hits()) {
        const auto group = std::find_if(groups.begin(), groups.end(),
                                        [&](const auto& pair) { return pair.first.id == hit.conversationID; });
        if (group != groups.end()) {
            group->second.append(hit);
            continue;
        }
        const auto listed = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
                                         [&](const ConversationSummary& c) { return c.id == hit.conversationID; });
        if (listed != m_conversations.cend())
            groups.append({*listed, {hit}});
    }
    return groups;
}

void ChatViewModel::openSearchHit(const SearchHit& hit)
{
    if (isListed(hit.conversationID))
        selectConversation(hit.conversationID, hit.messageID);
    else
        openFromFile(hit.conversationID, std::nullopt);
}

void ChatViewModel::openSearchHit(int row)
{
    if (row >= 0 && row < m_searchResults.hits().size())
        openSearchHit(m_searchResults.hits().at(row));
}

// MARK: Slash commands

bool ChatViewModel::handleSlashCommand(const QString& text)
{
    // Only a space separates the command word from its argument.
    const qsizetype space = text.indexOf(u' ');
    const QString command = (space < 0 ? text : text.left(space)).toLower();
    const QString argument = space < 0 ? QString() : trimmedText(text.mid(space + 1));
    if (command.isEmpty())
        return false;

    if (command == u"/compare"_s) {
        if (argument.isEmpty()) {
            setErrorMessage(u"Usage: /compare <fork_id>"_s);
        } else if (const std::optional<QUuid> fork = resolveFork(argument)) {
            compareWithFork(*fork);
        } else {
            setErrorMessage(u"No fork matching '"_s + argument + u"' — paste the full id or a unique prefix."_s);
        }
    } else if (command == u"/replay"_s) {
        replayCommand(argument);
    } else if (command == u"/schedule"_s || command == u"/schedules"_s || command == u"/unschedule"_s) {
        // Scheduled prompts come with the scheduler.
        setErrorMessage(u"Task scheduler is not available."_s);
    } else if (command == u"/auto"_s) {
        autoCommand(argument);
    } else {
        return false;
    }
    return true;
}

std::optional<QUuid> ChatViewModel::resolveFork(const QString& text) const
{
    const QString query = trimmedText(text).toLower();
    if (query.isEmpty())
        return std::nullopt;
    if (const std::optional<QUuid> id = parseUuid(query))
        return id;
    std::optional<QUuid> found;
    for (const ConversationSummary& conversation : m_conversations) {
        if (!uuidText(conversation.id).toLower().startsWith(query))
            continue;
        if (found)
            return std::nullopt;  // more than one: not unique
        found = conversation.id;
    }
    return found;
}

void ChatViewModel::compareWithFork(const QUuid& forkID)
{
    if (!m_activeConversation) {
        setErrorMessage(u"No active conversation to compare against."_s);
        return;
    }
    const auto listed = std::find_if(m_conversations.cbegin(), m_conversations.cend(),
                                     [&](const ConversationSummary& c) { return c.id == forkID; });
    if (listed == m_conversations.cend()) {
        setErrorMessage(u"Fork "_s + uuidText(forkID).left(8) + u" not found."_s);
        return;
    }
    const Conversation& open = *m_activeConversation;
    const bool otherIsFork = listed->parentID == open.id;
    if (!otherIsFork && open.parentID != listed->id) {
        setErrorMessage(u"Selected conversations are not parent/fork of each other."_s);
        return;
    }
    // The list holds summaries: the other side is read whole first.
    auto compare = [](WeakSelf self, ConversationStore* store, Conversation open, QUuid otherID,
                      bool otherIsFork) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(otherID);
        const std::optional<Conversation> other = co_await loading;
        if (!self)
            co_return;
        if (!other) {
            self->setErrorMessage(u"Fork "_s + uuidText(otherID).left(8) + u" not found."_s);
            co_return;
        }
        self->m_pendingComparison =
            otherIsFork ? ConversationComparison{QUuid::createUuid(), open, *other, other->forkedFromMessageID}
                        : ConversationComparison{QUuid::createUuid(), *other, open, open.forkedFromMessageID};
        emit self->pendingComparisonChanged();
    };
    runDetached(compare(WeakSelf(this), &m_conversationStore, open, listed->id, otherIsFork), lcStorage,
                u"ChatViewModel: comparing with a fork"_s);
}

void ChatViewModel::closeComparison()
{
    if (!m_pendingComparison)
        return;
    m_pendingComparison.reset();
    emit pendingComparisonChanged();
}

void ChatViewModel::setTaskRunner(std::shared_ptr<AutonomousTaskRunner> runner)
{
    if (m_taskRunner)
        disconnect(m_taskRunner.get(), nullptr, this, nullptr);
    m_taskRunner = std::move(runner);
    if (m_taskRunner) {
        connect(m_taskRunner.get(), &AutonomousTaskRunner::activeChanged, this,
                &ChatViewModel::isTaskRunnerActiveChanged);
    }
    emit isTaskRunnerActiveChanged();
}

void ChatViewModel::storeConversation(const Conversation& conversation)
{
    auto store = [](WeakSelf self, Conversation conversation) -> QCoro::Task<> {
        QCoro::Task<void> saving = self->saveConversation(conversation);
        co_await saving;
        if (self)
            self->startReload();
    };
    runDetached(store(WeakSelf(this), conversation), lcStorage, u"ChatViewModel: storing a conversation"_s);
}

bool ChatViewModel::isTaskRunnerActive() const
{
    return m_taskRunner && m_taskRunner->isActive();
}

void ChatViewModel::autoCommand(const QString& argument)
{
    if (!m_taskRunner) {
        setErrorMessage(u"Autonomous task runner is not available."_s);
        return;
    }
    if (argument.isEmpty()) {
        setErrorMessage(u"Usage: /auto <task description>"_s);
        return;
    }
    // The note says a run started only when one did.
    if (const std::optional<QString> refusal = m_taskRunner->start(argument)) {
        setErrorMessage(*refusal);
        return;
    }
    postNote(u"Started autonomous task: "_s + prefixCharacters(argument, 100)
             + u"\nThe agent will plan, execute, self-review, and self-debug automatically."_s);
}

void ChatViewModel::replayCommand(const QString& argument)
{
    if (argument.isEmpty() && !m_activeConversation) {
        setErrorMessage(u"No active conversation to replay."_s);
        return;
    }
    // Answers when the store has looked; without a store nothing is found.
    auto find = [](WeakSelf self, std::shared_ptr<ReplayStore> store, QString argument,
                   std::optional<QUuid> conversationID) -> QCoro::Task<> {
        std::optional<ReplaySnapshotHeader> header;
        if (store && !argument.isEmpty()) {
            QCoro::Task<std::optional<ReplaySnapshotHeader>> finding = store->findHeader(argument);
            header = co_await finding;
        } else if (store) {
            QCoro::Task<QList<ReplaySnapshotHeader>> loading = store->loadIndex();
            const QList<ReplaySnapshotHeader> headers = co_await loading;
            const auto newest = std::find_if(headers.cbegin(), headers.cend(), [&](const ReplaySnapshotHeader& h) {
                return h.conversationID == conversationID;
            });
            if (newest != headers.cend())
                header = *newest;
        }
        if (!self)
            co_return;
        if (!header) {
            self->setErrorMessage(argument.isEmpty()
                                      ? u"No replay snapshots recorded for this conversation yet."_s
                                      : u"No replay matching '"_s + argument
                                            + u"' — paste the full id or a unique prefix."_s);
            co_return;
        }
        QCoro::Task<void> opening = self->openReplay(header->turnID);
        co_await opening;
    };
    runDetached(find(WeakSelf(this), m_replayStore, argument,
                     m_activeConversation ? std::optional(m_activeConversation->id) : std::nullopt),
                lcAssistant, u"ChatViewModel: finding a recorded turn"_s);
}

QCoro::Task<void> ChatViewModel::openReplay(QUuid turnID)
{
    WeakSelf self(this);
    const std::shared_ptr<ReplayStore> store = m_replayStore;
    QString failure;
    try {
        QCoro::Task<ReplaySnapshot> loading = store->load(turnID);
        ReplaySnapshot snapshot = co_await loading;
        if (self)
            setPendingReplay(std::move(snapshot));
        co_return;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (self)
        setErrorMessage(u"Failed to load replay: "_s + failure);
}

void ChatViewModel::setReplayStore(std::shared_ptr<ReplayStore> store)
{
    m_replayStore = std::move(store);
}

void ChatViewModel::setPendingReplay(std::optional<ReplaySnapshot> snapshot)
{
    if (!m_pendingReplay && !snapshot)
        return;
    m_pendingReplay = std::move(snapshot);
    emit pendingReplayChanged();
}

void ChatViewModel::closeReplay()
{
    setPendingReplay(std::nullopt);
}

void ChatViewModel::startReplay(const QString& prompt, bool live)
{
    if (m_pendingReplay)
        startReplay(*m_pendingReplay, prompt, live);
}

void ChatViewModel::startReplay(const ReplaySnapshot& snapshot, const QString& prompt, bool live)
{
    const QString text = trimmedText(prompt);
    if (text.isEmpty())
        return;
    // A branch of the recorded conversation, as it stood before the turn,
    // private when that was.
    const Conversation& before = snapshot.conversationBefore;
    Conversation replay = Conversation::make(before.privacy);
    replay.title = u"Replay: "_s + prefixCharacters(snapshot.userMessage, 40);
    replay.messages = before.messages;
    replay.profileID = before.profileID;
    replay.collaborationSession = before.collaborationSession;
    replay.folderName = before.folderName;
    replay.sourcePlatform = before.sourcePlatform;
    replay.compactedHistory = before.compactedHistory;
    replay.parentID = snapshot.conversationID;
    ++m_openSerial;
    m_privacyRegistry.setMode(replay.id, replay.privacy);
    m_privacyRegistry.setActive(replay.id);
    setActive(replay);
    setPendingReplay(std::nullopt);

    if (m_turn)
        stopCurrentTurn();
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = text;
    turn->working = std::move(replay);
    m_turn = turn;
    setIsProcessing(true);
    runDetached(runReplay(turn, snapshot, live), lcAssistant, u"ChatViewModel: replay"_s);
}

namespace {

// Approves every call of a mocked replay: nothing runs, each call is
// answered from the recording.
class RecordedCallApprover final : public ToolApprover {
public:
    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest, CancelToken) override
    {
        co_return ToolApprovalDecision::allowOnce;
    }
};

} // namespace

QCoro::Task<void> ChatViewModel::runReplay(std::shared_ptr<Turn> turn, ReplaySnapshot snapshot, bool live)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    const Conversation start = turn->working;
    QCoro::Task<bool> waiting = waitForIdleService(self);
    if (!co_await waiting)
        co_return;

    QString failure;
    if (turn->cancel.isCancelled()) {
        failure = AssistantServiceError::cancelled().errorDescription();
    } else if (live) {
        // The open conversation's turn: it streams into the window.
        m_serviceTurn = turn;
        try {
            QCoro::Task<void> sending = engine->service->send(turn->userText, &turn->working, false, turn->cancel);
            co_await sending;
        } catch (const AssistantServiceError& error) {
            failure = error.errorDescription();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        if (!self)
            co_return;
        m_serviceTurn.reset();
    } else {
        // A turn engine of its own, whose tools answer from the recording;
        // nothing of it streams into the window.
        auto router = std::make_unique<AssistantToolRouter>(&m_settingsStore);
        auto mock = std::make_shared<ReplayMockToolProvider>(snapshot);
        router->register_(mock);
        router->setAlwaysEnabledApps({mock->appID()});
        router->setResultCachingEnabled(false);
        router->setApprover(std::make_shared<RecordedCallApprover>());
        auto service = std::make_unique<AssistantService>(m_settingsStore, *router, m_session, nullptr, m_keychain);
        service->setPrivacyRegistry(m_privacyRegistry);
        try {
            QCoro::Task<void> sending = service->send(turn->userText, &turn->working, false, turn->cancel);
            co_await sending;
        } catch (const AssistantServiceError& error) {
            failure = error.errorDescription();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        }
        service.reset();
        if (!self)
            co_return;
    }
    if (failure.isEmpty() && turn->cancel.isCancelled())
        failure = AssistantServiceError::cancelled().errorDescription();

    const bool current = m_turn == turn;
    if (current)
        m_turn.reset();
    const bool open = m_activeConversation && m_activeConversation->id == turn->working.id;
    if (!failure.isEmpty()) {
        // Not saved: the conversation stays as the replay began.
        setErrorMessage(u"Replay failed: "_s + failure);
        if (open)
            setActive(start);
    } else {
        if (open)
            setActive(turn->working);
        startSave(turn->working);
    }
    if (current)
        endProcessing();
    else
        startReload();
    emit turnFinished();
}

void ChatViewModel::setVMState(std::weak_ptr<VMState> state)
{
    if (const std::shared_ptr<VMState> previous = m_vmState.lock())
        disconnect(previous.get(), nullptr, this, nullptr);
    m_vmState = std::move(state);
    if (const std::shared_ptr<VMState> current = m_vmState.lock())
        connect(current.get(), &VMState::lastShadowRunChanged, this, &ChatViewModel::shadowRunToReplayChanged);
    emit shadowRunToReplayChanged();
}

bool ChatViewModel::hasShadowRunToReplay() const
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    return state && state->lastShadowRun().has_value();
}

void ChatViewModel::replayShadowRun()
{
    const std::shared_ptr<VMState> state = m_vmState.lock();
    if (!state || !state->lastShadowRun())
        return;
    const QStringList prompts = state->lastShadowRun()->userPrompts;
    if (prompts.isEmpty()) {
        state->clearLastShadowRun();
        return;
    }
    // Turning it off files what this run captured; the offer then closes.
    state->setShadowMode(false);
    state->clearLastShadowRun();
    newConversation(ConversationPrivacy::normal);
    // Each prompt goes as typed text once the turn before it has ended.
    auto run = [](WeakSelf self, QStringList prompts) -> QCoro::Task<> {
        for (const QString& prompt : prompts) {
            while (self && self->m_isProcessing) {
                QCoro::Task<> pause = cancellableSleep(std::chrono::milliseconds(100), CancelToken());
                co_await pause;
            }
            if (!self)
                co_return;
            self->setInputText(prompt);
            self->send();
        }
    };
    runDetached(run(WeakSelf(this), prompts), lcAssistant, u"ChatViewModel: replaying a shadow run"_s);
}

// MARK: Resuming an interrupted autonomous run

void ChatViewModel::setAutonomousLoop(std::shared_ptr<AutonomousAgentLoop> loop)
{
    if (m_autonomousLoop)
        disconnect(m_autonomousLoop.get(), &AutonomousAgentLoop::turnEnded, this, nullptr);
    if (loop) {
        // A run killed later keeps the request and the tasks done so far.
        connect(loop.get(), &AutonomousAgentLoop::turnEnded, this, [this](const Conversation& conversation) {
            if (m_activeConversation && m_activeConversation->id == conversation.id)
                setActive(conversation);
            startSave(conversation);
        });
    }
    m_autonomousLoop = std::move(loop);
    emit autonomousLoopChanged();
}

void ChatViewModel::setTestHarness(std::weak_ptr<TestHarness> harness)
{
    m_testHarness = std::move(harness);
    emit testHarnessChanged();
}

void ChatViewModel::setAutonomousPersistence(std::shared_ptr<AutonomousStatePersistence> persistence)
{
    m_autonomousPersistence = std::move(persistence);
}

void ChatViewModel::setPendingResume(std::optional<AutonomousLoopSnapshot> snapshot, bool inspecting)
{
    std::optional<AutonomousLoopSnapshot> inspection = inspecting ? snapshot : std::nullopt;
    if (m_pendingResumeSnapshot == snapshot && m_resumePlanInspection == inspection)
        return;
    m_pendingResumeSnapshot = std::move(snapshot);
    m_resumePlanInspection = std::move(inspection);
    emit pendingResumeSnapshotChanged();
}

void ChatViewModel::offerResume(const AutonomousLoopSnapshot& snapshot)
{
    setPendingResume(snapshot, false);
}

QVariantMap ChatViewModel::resumeOffer(const AutonomousLoopSnapshot& snapshot)
{
    return AutonomousRunPresentation::resumeOffer(snapshot.toJson(), QDateTime::currentDateTimeUtc());
}

QVariantMap ChatViewModel::pendingResumeOffer() const
{
    return m_pendingResumeSnapshot ? resumeOffer(*m_pendingResumeSnapshot) : QVariantMap();
}

QVariantMap ChatViewModel::resumePlanInspectionOffer() const
{
    return m_resumePlanInspection ? resumeOffer(*m_resumePlanInspection) : QVariantMap();
}

void ChatViewModel::inspectResumePlan()
{
    if (m_pendingResumeSnapshot)
        setPendingResume(m_pendingResumeSnapshot, true);
}

void ChatViewModel::closeResumePlan()
{
    setPendingResume(m_pendingResumeSnapshot, false);
}

void ChatViewModel::discardPendingAutonomousRun()
{
    if (m_autonomousPersistence)
        m_autonomousPersistence->discardRun();
    setPendingResume(std::nullopt, false);
}

void ChatViewModel::resumePendingAutonomousRun()
{
    if (!m_pendingResumeSnapshot)
        return;
    if (!m_autonomousLoop) {
        setErrorMessage(u"Autonomous agent loop is not available."_s);
        return;
    }
    const AutonomousLoopSnapshot snapshot = *m_pendingResumeSnapshot;
    setPendingResume(std::nullopt, false);
    if (m_turn)
        stopCurrentTurn();
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->autonomous = true;
    m_turn = turn;
    setIsProcessing(true);
    setAutonomousMode(true);
    runDetached(runResumedRun(turn, snapshot), lcAssistant, u"ChatViewModel: resumed autonomous run"_s);
}

QCoro::Task<void> ChatViewModel::runResumedRun(std::shared_ptr<Turn> turn, AutonomousLoopSnapshot snapshot)
{
    WeakSelf self(this);
    const std::shared_ptr<AutonomousAgentLoop> loop = m_autonomousLoop;
    // The run's conversation: the open one, else as stored; one that is
    // nowhere (a private one never is) starts anew with the run's id, title
    // and privacy.
    std::optional<Conversation> stored;
    if (m_activeConversation && m_activeConversation->id == snapshot.conversationID) {
        stored = *m_activeConversation;
    } else {
        QCoro::Task<std::optional<Conversation>> loading = m_conversationStore.loadAsync(snapshot.conversationID);
        stored = co_await loading;
        if (!self)
            co_return;
    }
    if (stored) {
        turn->working = std::move(*stored);
    } else {
        turn->working = Conversation::make(snapshot.conversationPrivacy);
        turn->working.id = snapshot.conversationID;
        turn->working.title = snapshot.conversationTitle;
        turn->working.profileID = m_settingsStore.activeProfileID();
    }
    ++m_openSerial;
    m_privacyRegistry.setMode(turn->working.id, turn->working.privacy);
    m_privacyRegistry.setActive(turn->working.id);
    setActive(turn->working);

    QCoro::Task<bool> waiting = waitForIdleService(self);
    if (!co_await waiting)
        co_return;
    if (!turn->cancel.isCancelled()) {
        m_serviceTurn = turn;
        try {
            QCoro::Task<void> resuming = loop->resumeFromSnapshot(snapshot, &turn->working, turn->cancel);
            co_await resuming;
        } catch (const std::exception& error) {
            qCWarning(lcAssistant, "ChatViewModel: the resumed run ended with: %s", error.what());
        }
        if (!self)
            co_return;
        m_serviceTurn.reset();
    }
    finishTurn(turn, turn->cancel.isCancelled() ? TurnOutcome::cancelled : TurnOutcome::completed, QString());
}

void ChatViewModel::postNote(const QString& text)
{
    if (!m_activeConversation)
        return;
    Conversation noted = *m_activeConversation;
    noted.appendMessage(AssistantMessage::make(MessageRole::system, text));
    setActive(noted);
    startSave(noted);
}

// MARK: Clarifying questions and self-critique

void ChatViewModel::setUncertaintyCalibrator(std::shared_ptr<UncertaintyCalibrator> calibrator)
{
    m_uncertaintyCalibrator = std::move(calibrator);
}

void ChatViewModel::setLessonsStore(std::shared_ptr<LessonsStore> lessons)
{
    m_lessonsStore = std::move(lessons);
}

void ChatViewModel::setCritiqueService(std::shared_ptr<SelfCritiqueService> critique)
{
    m_critiqueService = std::move(critique);
}

void ChatViewModel::setPlanFileManager(std::shared_ptr<PlanFileManager> manager)
{
    m_planFileManager = manager;
    assistantService().collaborators().planFileManager = std::move(manager);
}

void ChatViewModel::setPendingClarification(std::optional<PendingClarification> clarification)
{
    if (m_pendingClarification == clarification)
        return;
    m_pendingClarification = std::move(clarification);
    emit pendingClarificationChanged();
}

QVariantMap ChatViewModel::pendingClarificationMap() const
{
    if (!m_pendingClarification)
        return {};
    const PendingClarification& pending = *m_pendingClarification;
    static const QHash<CalibratorVerdict, QString> verdicts = {
        {CalibratorVerdict::necessary, u"necessary"_s},
        {CalibratorVerdict::preferable, u"preferable"_s},
        {CalibratorVerdict::unnecessary, u"unnecessary"_s},
    };
    return {{u"id"_s, uuidText(pending.id)},
            {u"question"_s, pending.question},
            {u"assumption"_s, pending.assumption},
            {u"reasoning"_s, pending.reasoning},
            {u"verdict"_s, verdicts.value(pending.verdict)}};
}

void ChatViewModel::skipClarificationWithAssumption()
{
    if (!m_pendingClarification)
        return;
    const PendingClarification skipped = *m_pendingClarification;
    m_awaitingClarificationAnswer = false;
    setPendingClarification(std::nullopt);
    if (m_uncertaintyCalibrator)
        ++m_uncertaintyCalibrator->metrics().turnsDismissed;
    // A private conversation's question stays out of the lesson files.
    if (m_lessonsStore && !m_privacyRegistry.isPrivate(skipped.conversationID)) {
        runDetached(m_lessonsStore->recordDismissal(skipped.question, skipped.userGoal, skipped.assumption),
                    lcAssistant, u"ChatViewModel: recording a dismissed question"_s);
    }
    if (m_isProcessing)
        return;
    setInputText(u"Proceed with the assumption: "_s + skipped.assumption);
    send();
}

void ChatViewModel::dismissClarification()
{
    m_awaitingClarificationAnswer = false;
    setPendingClarification(std::nullopt);
    if (m_uncertaintyCalibrator)
        ++m_uncertaintyCalibrator->metrics().turnsDismissed;
}

void ChatViewModel::setIsCritiquing(bool critiquing)
{
    if (m_isCritiquing == critiquing)
        return;
    m_isCritiquing = critiquing;
    emit isCritiquingChanged();
}

void ChatViewModel::setPendingSingleTurnCritique(std::optional<PendingSingleTurnCritique> critique)
{
    if (m_pendingSingleTurnCritique == critique)
        return;
    m_pendingSingleTurnCritique = std::move(critique);
    emit pendingSingleTurnCritiqueChanged();
}

QVariantMap ChatViewModel::pendingSingleTurnCritiqueMap() const
{
    if (!m_pendingSingleTurnCritique)
        return {};
    const CritiqueResult& result = m_pendingSingleTurnCritique->result;
    return {{u"id"_s, uuidText(m_pendingSingleTurnCritique->id)},
            {u"score"_s, result.score},
            {u"scoreText"_s, AutonomousRunPresentation::scoreText(result.score)},
            {u"tint"_s, AutonomousRunPresentation::scoreTint(result.score)},
            {u"reason"_s, result.reason},
            {u"suggestedImprovement"_s, result.suggestedImprovement}};
}

void ChatViewModel::resolveSingleTurnCritique(ContinueDecision decision)
{
    const std::shared_ptr<OneShotContinuation<ContinueDecision>> continuation =
        std::exchange(m_pendingContinueContinuation, {});
    if (!continuation)
        return;
    setPendingSingleTurnCritique(std::nullopt);
    // The loop goes on at once when resumed: not from inside this call. It
    // holds the continuation, so the answer reaches it even when this view
    // model goes first.
    QTimer::singleShot(0, [continuation, decision] { continuation->resume(decision); });
}

void ChatViewModel::resolveSingleTurnCritique(const QString& decision)
{
    resolveSingleTurnCritique(decision == u"refine"_s ? ContinueDecision::refine : ContinueDecision::stop);
}

// MARK: Learned workflows

QString ChatViewModel::pendingWorkflowName() const
{
    return m_pendingWorkflowSuggestion ? m_pendingWorkflowSuggestion->patternName : QString();
}

void ChatViewModel::setWorkflowMatcher(std::shared_ptr<WorkflowMatcher> matcher)
{
    m_workflowMatcher = std::move(matcher);
}

void ChatViewModel::setPendingWorkflowSuggestion(std::optional<WorkflowSuggestion> suggestion)
{
    const bool changed = !(m_pendingWorkflowSuggestion == suggestion);
    m_pendingWorkflowSuggestion = std::move(suggestion);
    if (changed)
        emit pendingWorkflowSuggestionChanged();
}

QString ChatViewModel::workflowInstruction(const WorkflowPattern& pattern)
{
    QStringList steps;
    for (const WorkflowToolStep& step : pattern.toolSequence)
        steps.append(QString::number(step.order + 1) + u". "_s + PromptQuoting::quoted(step.description));
    return u"The user wants to follow a previously learned workflow: \""_s + PromptQuoting::quoted(pattern.intentSummary)
        + u"\". Follow these steps:\n"_s + steps.join(u'\n');
}

void ChatViewModel::acceptWorkflowSuggestion()
{
    if (!m_pendingWorkflowSuggestion)
        return;
    // One turn at a time: the offer stays until the running turn is over.
    if (m_isProcessing) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }
    const WorkflowSuggestion accepted = *m_pendingWorkflowSuggestion;
    setPendingWorkflowSuggestion(std::nullopt);
    if (!m_activeConversation)
        return;
    Conversation working = *m_activeConversation;
    working.appendMessage(AssistantMessage::make(MessageRole::system, workflowInstruction(accepted.pattern)));
    working.appendMessage(AssistantMessage::make(MessageRole::user, accepted.pattern.promptExemplar));
    setErrorMessage(std::nullopt);
    startTurn(accepted.pattern.promptExemplar, std::move(working), false);
}

void ChatViewModel::dismissWorkflowSuggestion()
{
    setPendingWorkflowSuggestion(std::nullopt);
}

// MARK: Service connections

std::optional<MCPApprovalRequest> ChatViewModel::pendingMCPApproval() const
{
    if (m_mcpApprovals.isEmpty())
        return std::nullopt;
    return m_mcpApprovals.first();
}

QString ChatViewModel::pendingMCPApprovalID() const
{
    return m_mcpApprovals.isEmpty() ? QString() : uuidText(m_mcpApprovals.first().id);
}

QString ChatViewModel::pendingMCPServiceName() const
{
    return m_mcpApprovals.isEmpty() ? QString() : m_mcpApprovals.first().service.name;
}

QString ChatViewModel::pendingMCPReason() const
{
    return m_mcpApprovals.isEmpty() ? QString() : m_mcpApprovals.first().reason;
}

QStringList ChatViewModel::pendingMCPCredentialKeys() const
{
    return m_mcpApprovals.isEmpty() ? QStringList() : m_mcpApprovals.first().service.envVarKeys;
}

QCoro::Task<MCPApprovalResult> ChatViewModel::requestApproval(MCPServiceEntry service, QString reason)
{
    const auto continuation = std::make_shared<MCPApprovalContinuation>();
    m_mcpApprovals.append(MCPApprovalRequest{QUuid::createUuid(), std::move(service), std::move(reason), continuation});
    if (m_mcpApprovals.size() == 1)
        emit pendingMCPApprovalChanged();
    co_return co_await continuation->answer();
}

void ChatViewModel::resolveMCPApproval(MCPApprovalResult result)
{
    if (m_mcpApprovals.isEmpty())
        return;
    const MCPApprovalRequest answered = m_mcpApprovals.takeFirst();
    emit pendingMCPApprovalChanged();
    // The caller goes on at once when resumed: not from inside this call.
    QTimer::singleShot(0, this, [continuation = answered.continuation, result] { continuation->resume(result); });
}

void ChatViewModel::resolveMCPApproval(const QString& answer, const QVariantMap& credentials)
{
    if (answer == u"approved"_s) {
        QHash<QString, QString> values;
        for (auto it = credentials.cbegin(); it != credentials.cend(); ++it)
            values.insert(it.key(), it.value().toString());
        resolveMCPApproval(MCPApprovalResult::approved(std::move(values)));
    } else if (answer == u"denied"_s) {
        resolveMCPApproval(MCPApprovalResult::denied());
    } else {
        resolveMCPApproval(MCPApprovalResult::cancelled());
    }
}

// MARK: Saving and loading

void ChatViewModel::startSave(const Conversation& conversation)
{
    runDetached(saveConversation(conversation), lcStorage, u"ChatViewModel: saving a conversation"_s);
}

void ChatViewModel::startReload()
{
    runDetached(reloadConversations(), lcStorage, u"ChatViewModel: reloading the conversation list"_s);
}

QCoro::Task<void> ChatViewModel::saveConversation(Conversation conversation)
{
    WeakSelf self(this);
    QString failure;
    try {
        QCoro::Task<void> saving = m_conversationStore.saveAsync(conversation);
        co_await saving;
        co_return;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    qCCritical(lcStorage, "Failed to save conversation %s: %s", qPrintable(uuidText(conversation.id)),
               qPrintable(failure));
    if (self)
        setErrorMessage(QString::fromUtf8(kSaveFailedPrefix) + failure);
}

QCoro::Task<void> ChatViewModel::reloadConversations()
{
    WeakSelf self(this);
    QCoro::Task<QList<ConversationSummary>> loading =
        m_conversationStore.loadSummariesAsync(m_settingsStore.activeProfileID());
    QList<ConversationSummary> conversations = co_await loading;
    if (self)
        setConversations(std::move(conversations));
}

QCoro::Task<void> ChatViewModel::loadConversations()
{
    WeakSelf self(this);
    QCoro::Task<QList<ConversationSummary>> loading =
        m_conversationStore.loadSummariesAsync(m_settingsStore.activeProfileID());
    QList<ConversationSummary> conversations = co_await loading;
    if (!self)
        co_return;
    for (const ConversationSummary& conversation : conversations)
        m_privacyRegistry.setMode(conversation.id, conversation.privacy);
    m_hasLoadedConversations = true;
    setConversations(std::move(conversations));
}

// MARK: Conversation list

void ChatViewModel::setActiveConversation(const Conversation& conversation)
{
    ++m_openSerial;
    m_privacyRegistry.setMode(conversation.id, conversation.privacy);
    m_privacyRegistry.setActive(conversation.id);
    // A conversation whose turn is still running opens as the turn has it.
    const Turn* turn = turnOf(conversation.id);
    setActive(turn ? turn->working : conversation);
    setInputText(QString());
    setErrorMessage(std::nullopt);
}

void ChatViewModel::newConversation(ConversationPrivacy privacy)
{
    ++m_openSerial;
    Conversation conversation = Conversation::make(privacy);
    conversation.profileID = m_settingsStore.activeProfileID();
    m_privacyRegistry.setMode(conversation.id, privacy);
    m_privacyRegistry.setActive(conversation.id);
    setActive(std::move(conversation));
    setInputText(QString());
    setErrorMessage(std::nullopt);
}

void ChatViewModel::newConversation(const QString& privacy)
{
    newConversation(conversationPrivacyFromText(privacy).value_or(ConversationPrivacy::normal));
}

void ChatViewModel::selectConversation(const QUuid& conversationID, const QUuid& messageID)
{
    if (!m_activeConversation || m_activeConversation->id != conversationID) {
        // The list holds summaries: a conversation opens from its file,
        // unless its turn still runs.
        const Turn* turn = turnOf(conversationID);
        if (!turn) {
            openFromFile(conversationID, messageID.isNull() ? std::nullopt : std::optional(messageID));
            return;
        }
        setActiveConversation(turn->working);
    }
    if (!messageID.isNull())
        requestScroll(messageID);
}

void ChatViewModel::requestScroll(const QUuid& messageID)
{
    // Through none and back, so the list scrolls even to the same message
    // again, and only once it shows the conversation's rows.
    setPendingScrollToMessageID(std::nullopt);
    QTimer::singleShot(0, this, [this, messageID] { setPendingScrollToMessageID(messageID); });
}

void ChatViewModel::openFromFile(const QUuid& conversationID, const std::optional<QUuid>& scrollTo)
{
    auto open = [](WeakSelf self, ConversationStore* store, QUuid id, quint64 serial,
                   std::optional<QUuid> scrollTo) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(id);
        const std::optional<Conversation> conversation = co_await loading;
        // A later open (or a new conversation) wins over this one.
        if (!self || !conversation || self->m_openSerial != serial)
            co_return;
        self->setActiveConversation(*conversation);
        if (scrollTo)
            self->requestScroll(*scrollTo);
    };
    runDetached(open(WeakSelf(this), &m_conversationStore, conversationID, ++m_openSerial, scrollTo), lcStorage,
                u"ChatViewModel: opening a conversation"_s);
}

ChatViewModel::Turn* ChatViewModel::turnOf(const QUuid& conversationID) const
{
    if (m_turn && m_turn->working.id == conversationID)
        return m_turn.get();
    if (m_serviceTurn && m_serviceTurn->working.id == conversationID)
        return m_serviceTurn.get();
    return nullptr;
}

bool ChatViewModel::isListed(const QUuid& conversationID) const
{
    return std::any_of(m_conversations.cbegin(), m_conversations.cend(),
                       [&](const ConversationSummary& c) { return c.id == conversationID; });
}

void ChatViewModel::selectConversation(const QString& conversationID, const QString& messageID)
{
    const std::optional<QUuid> conversation = parseUuid(conversationID);
    if (!conversation)
        return;
    selectConversation(*conversation, parseUuid(messageID).value_or(QUuid()));
}

QStringList ChatViewModel::folderNames() const
{
    QStringList names;
    for (const ConversationSummary& conversation : m_conversations) {
        if (conversation.folderName && !names.contains(*conversation.folderName))
            names.append(*conversation.folderName);
    }
    std::sort(names.begin(), names.end());
    return names;
}

QCoro::Task<void> ChatViewModel::deleteConversation(QUuid conversationID)
{
    WeakSelf self(this);
    QCoro::Task<void> deleting = m_conversationStore.deleteAsync(conversationID);
    co_await deleting;
    if (!self)
        co_return;
    m_privacyRegistry.forget(conversationID);
    m_engine->approvals->forgetConversation(conversationID);
    if (m_activeConversation && m_activeConversation->id == conversationID) {
        ++m_openSerial;
        m_privacyRegistry.setActive(QUuid());
        setActive(std::nullopt);
        setInputText(QString());
        setErrorMessage(std::nullopt);
    }
    startReload();
}

void ChatViewModel::deleteConversation(const QString& conversationID)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        runDetached(deleteConversation(*id), lcStorage, u"ChatViewModel: deleting a conversation"_s);
}

void ChatViewModel::editListedConversation(const QUuid& conversationID,
                                           const std::function<void(Conversation&)>& edit)
{
    if (!isListed(conversationID))
        return;
    if (m_activeConversation && m_activeConversation->id == conversationID) {
        Conversation shown = *m_activeConversation;
        edit(shown);
        setActive(std::move(shown));
    }
    // A running turn's closing save then keeps the change.
    const Turn* edited = nullptr;
    for (const std::shared_ptr<Turn>& turn : {m_turn, m_serviceTurn}) {
        if (turn && turn.get() != edited && turn->working.id == conversationID) {
            edit(turn->working);
            edited = turn.get();
        }
    }
    // The list holds summaries: the stored conversation is read whole,
    // after the saves queued before, changed and saved.
    auto run = [](WeakSelf self, ConversationStore* store, QUuid id,
                  std::function<void(Conversation&)> edit) -> QCoro::Task<> {
        QCoro::Task<std::optional<Conversation>> loading = store->loadAsync(id);
        std::optional<Conversation> stored = co_await loading;
        if (!self)
            co_return;
        if (stored) {
            edit(*stored);
            self->startSave(*stored);
        }
        self->startReload();
    };
    runDetached(run(WeakSelf(this), &m_conversationStore, conversationID, edit), lcStorage,
                u"ChatViewModel: changing a conversation"_s);
}

void ChatViewModel::togglePin(const QUuid& conversationID)
{
    editListedConversation(conversationID, [](Conversation& c) { c.isPinned = !c.isPinned; });
}

void ChatViewModel::moveConversation(const QUuid& conversationID, const std::optional<QString>& folderName)
{
    editListedConversation(conversationID, [folderName](Conversation& c) { c.folderName = folderName; });
}

void ChatViewModel::renameConversation(const QUuid& conversationID, const QString& title)
{
    editListedConversation(conversationID, [title](Conversation& c) {
        c.title = trimmedNonEmpty(title).value_or(u"Untitled"_s);
        c.updatedAt = QDateTime::currentDateTimeUtc();
    });
}

void ChatViewModel::togglePin(const QString& conversationID)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        togglePin(*id);
}

void ChatViewModel::moveConversation(const QString& conversationID, const QVariant& folderName)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID)) {
        moveConversation(*id, folderName.isNull() || !folderName.isValid() ? std::nullopt
                                                                            : std::optional(folderName.toString()));
    }
}

void ChatViewModel::branchConversation(const QString& messageID)
{
    const std::optional<QUuid> id = parseUuid(messageID);
    if (!id || !m_activeConversation || hasTurnInFlight())
        return;
    const Conversation& source = *m_activeConversation;
    const auto at = std::find_if(source.messages.cbegin(), source.messages.cend(),
                                 [&](const AssistantMessage& message) { return message.id == *id; });
    if (at == source.messages.cend())
        return;
    Conversation fork = Conversation::make(source.privacy);
    fork.profileID = source.profileID;
    fork.title = source.title + u" (branch)"_s;
    fork.folderName = source.folderName;
    fork.parentID = source.id;
    fork.forkedFromMessageID = *id;
    fork.messages = source.messages.mid(0, std::distance(source.messages.cbegin(), at) + 1);
    setActiveConversation(fork);
    if (fork.privacy == ConversationPrivacy::normal) {
        startSave(fork);
        startReload();
    }
}

void ChatViewModel::renameConversation(const QString& conversationID, const QString& title)
{
    if (const std::optional<QUuid> id = parseUuid(conversationID))
        renameConversation(*id, title);
}
