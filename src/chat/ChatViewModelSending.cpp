// The chat view model sending a message: starting, running, retrying and
// stopping a turn, the critique and clarification steps around it, voice
// input, and turns that come from chat platforms.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "agent/LessonsStore.h"
#include "agent/SelfCritiqueService.h"
#include "skills/training/TrainingDataMiner.h"
#include "agent/UncertaintyCalibrator.h"
#include "agent/autonomous/AutonomousAgentLoop.h"
#include "automation/WorkflowMatcher.h"
#include "conversation/ConversationStore.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/PrivacyRegistry.h"
#include "storage/AgentEventStore.h"
#include "automation/AutonomousTaskRunner.h"
#include "core/DetachedTask.h"
#include "core/HttpRequest.h"
#include "core/Logging.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "vm/desktop/VMState.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

namespace {

// What a failed turn says in its conversation, in the words of the
// service's own errors; nothing for a stop.
std::optional<QString> turnFailureText(const std::exception_ptr& failure, const CancelToken& cancel)
{
    if (cancel.isCancelled())
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const AssistantServiceError& error) {
        if (error.code() == AssistantServiceErrorCode::cancelled)
            return std::nullopt;
        return error.errorDescription();
    } catch (const OperationCancelledError&) {
        return std::nullopt;
    } catch (const HttpTransportError& error) {
        return AssistantServiceError::networkError(error.message()).errorDescription();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    return u"Unknown error"_s;
}

} // namespace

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
    if (m_isProcessing || (m_activeConversation && isClaimedElsewhere(m_activeConversation->id))) {
        refuseWhileRunning(false);
        return;
    }
    if (text.startsWith(u'/')) {
        // Out of the composer before it runs: a command that opens another
        // chat would otherwise leave itself behind as this one's draft.
        const QString typed = std::exchange(m_inputText, QString());
        emit inputTextChanged();
        if (handleSlashCommand(text))
            return;
        setInputText(typed);
    }
    // The task runner's turns hold the assistant service until it ends.
    if (isTaskRunnerActive()) {
        refuseWhileRunning(false);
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
    // The person's next word on the last reply decides whether it is kept.
    if (m_trainingDataMiner && m_activeConversation)
        m_trainingDataMiner->noteFollowUp(*m_activeConversation, text);
    m_lastTurnCritiqueScore.reset();

    if (!m_activeConversation)
        newConversation(ConversationPrivacy::normal);
    if (!m_activeConversation)
        return;

    Conversation working = *m_activeConversation;
    working.appendMessage(AssistantMessage::make(MessageRole::user, text));
    working.autoTitle();
    if (const std::shared_ptr<VMState> state = m_vmState.lock(); state && state->shadowMode())
        state->recordShadowPrompt(text, m_activeConversation ? std::optional<QUuid>(m_activeConversation->id) : std::nullopt);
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
    std::optional<TurnClaims::Claim> claim = claimForWindow(working.id);
    if (!claim) {
        refuseWhileRunning(false);
        return;
    }
    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = userText;
    turn->offerWorkflows = offerWorkflows;
    turn->autonomous = autonomous;
    turn->working = std::move(working);
    noteClaimed(turn, std::move(*claim));
    setActive(turn->working);

    m_turn = turn;
    setIsProcessing(true);
    runDetached(runAssistantTurn(turn), lcAssistant, u"ChatViewModel: turn"_s);
}

void ChatViewModel::refuseWhileRunning(bool retry)
{
    setErrorMessage(QString::fromUtf8(kStillRunningText));
    m_refusedMessage = m_activeConversation ? std::optional(RefusedMessage{m_activeConversation->id, retry})
                                            : std::nullopt;
}

bool ChatViewModel::openConversationIsFree() const
{
    return !m_isProcessing && !isTaskRunnerActive()
        && !(m_activeConversation && isClaimedElsewhere(m_activeConversation->id));
}

void ChatViewModel::followTurns()
{
    // Turns let go of their claims while the members go: nothing follows.
    if (!m_life)
        return;
    if (const bool underWay = hasTurnUnderWay(); underWay != m_lastTurnUnderWay) {
        m_lastTurnUnderWay = underWay;
        emit turnsUnderWayChanged();
    }
    // A message waiting for another conversation does not follow the
    // person there.
    if (m_sendWhenFree && (!m_activeConversation || m_activeConversation->id != m_sendWhenFree->conversationID))
        m_sendWhenFree.reset();
    if (!openConversationIsFree())
        return;
    // The banner said to wait for the turn: it is over.
    if (m_errorMessage == QString::fromUtf8(kStillRunningText))
        setErrorMessage(std::nullopt);
    if (const std::optional<RefusedMessage> waiting = std::exchange(m_sendWhenFree, std::nullopt)) {
        // Not inside the change that freed it (a turn's end, a claim let go).
        QTimer::singleShot(0, this, [this, waiting] {
            if (!m_activeConversation || m_activeConversation->id != waiting->conversationID)
                return;
            if (waiting->retry)
                retryLastMessage();
            else
                send();
        });
    }
}

void ChatViewModel::retryLastMessage()
{
    // The banner that offered Retry goes (a refusal below puts it back).
    // On the banner of a message refused while a turn held its
    // conversation, Retry sends that message once the conversation is free.
    const std::optional<RefusedMessage> refused =
        m_errorMessage == QString::fromUtf8(kStillRunningText) ? m_refusedMessage : std::nullopt;
    setErrorMessage(std::nullopt);
    if (refused) {
        if (m_activeConversation && m_activeConversation->id == refused->conversationID) {
            m_sendWhenFree = refused;
            followTurns();
        }
        return;
    }
    if (!m_activeConversation)
        return;
    const QList<AssistantMessage>& messages = m_activeConversation->messages;
    const auto lastUser = std::find_if(messages.crbegin(), messages.crend(),
                                       [](const AssistantMessage& m) { return m.role == MessageRole::user; });
    if (lastUser == messages.crend())
        return;
    if (m_isProcessing || isClaimedElsewhere(m_activeConversation->id)) {
        refuseWhileRunning(true);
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
    // The person's words are on disk before anything else happens, so a
    // kill mid-turn loses none of them, and the chat is listed from its
    // first turn on.
    QCoro::Task<bool> keeping = keepQuestion(self, turn->claim, turn->working);
    if (!co_await keeping)
        co_return;
    // A learned workflow like this request is offered; the turn goes on
    // without waiting for the answer.
    if (const std::shared_ptr<WorkflowMatcher> matcher = turn->offerWorkflows ? m_workflowMatcher : nullptr) {
        QCoro::Task<std::optional<WorkflowMatcher::MatchResult>> matching = matcher->findMatch(turn->userText);
        const std::optional<WorkflowMatcher::MatchResult> match = co_await matching;
        if (!self)
            co_return;
        if (match && m_turn == turn)
            setPendingWorkflowSuggestion(WorkflowSuggestion{QUuid::createUuid(), match->pattern.intentSummary, match->pattern});
    }
    // A stopped turn winds down first (and hands its messages on, see finishTurn).
    QCoro::Task<bool> waiting = holdServiceWhenFree(self, turn);
    if (!co_await waiting)
        co_return;
    if (!turn->serviceHold) {
        finishTurn(turn, TurnOutcome::cancelled, QString());
        co_return;
    }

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
        turn->pausedAtBudget = error.code() == AssistantServiceErrorCode::budgetPaused;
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
    if (outcome == TurnOutcome::completed && !ranByLoop && m_trainingDataMiner
        && m_settingsStore.settings().collectTrainingData)
        m_trainingDataMiner->recordTurn(turn->working, engine->service->lastSystemPromptSnapshot(), m_lastTurnCritiqueScore);
    if (outcome == TurnOutcome::completed && !turn->autonomous && !turn->cancel.isCancelled() && !turn->skipFollowUps) {
        QCoro::Task<void> judging = evaluateClarifyingQuestion(turn);
        co_await judging;
        if (!self)
            co_return;
    }
    if (turn->cancel.isCancelled())
        outcome = TurnOutcome::cancelled;
    releaseService(turn);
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

void ChatViewModel::releaseService(const std::shared_ptr<Turn>& turn)
{
    turn->serviceHold = {};
    if (m_serviceTurn == turn)
        m_serviceTurn.reset();
}

QCoro::Task<bool> ChatViewModel::keepQuestion(WeakSelf self, TurnClaims::Claim claim, Conversation conversation)
{
    ConversationStore& store = self->m_conversationStore;
    const QUuid conversationID = conversation.id;
    QString failure;
    try {
        QCoro::Task<void> keeping = claim.keepQuestion(store, std::move(conversation));
        co_await keeping;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return false;
    if (!failure.isEmpty()) {
        qCCritical(lcStorage, "Failed to save conversation %s: %s", qPrintable(uuidText(conversationID)),
                   qPrintable(failure));
        self->setErrorMessage(QString::fromUtf8(kSaveFailedPrefix) + failure);
    }
    self->startReload();
    co_return true;
}

QCoro::Task<bool> ChatViewModel::holdServiceWhenFree(WeakSelf self, std::shared_ptr<Turn> turn)
{
    // The service runs one turn's call at a time, whoever's it is. A stopped
    // turn waits no longer, and so gives its conversation back, unless the
    // call is an earlier turn's of that conversation winding down: that one
    // saves first, this one after.
    QCoro::Task<std::optional<TurnClaims::ServiceTurn>> waiting =
        self->turnClaims().takeServiceWhenFree(turn->cancel, [self, turn] {
            const std::shared_ptr<Turn> running = self ? self->m_serviceTurn : nullptr;
            return running && running != turn && running->working.id == turn->working.id;
        });
    std::optional<TurnClaims::ServiceTurn> service = co_await waiting;
    if (!self)
        co_return false;
    if (service) {
        self->m_serviceTurn = turn;
        turn->serviceHold = std::move(*service);
    }
    co_return true;
}

QCoro::Task<Conversation> ChatViewModel::runPlatformTurn(QString text, QUuid conversationID,
                                                         std::optional<QString> sourcePlatform,
                                                         PlatformTurnOptions options)
{
    WeakSelf self(this);
    const std::shared_ptr<Engine> engine = m_engine;
    ConversationStore* store = &m_conversationStore;
    const CancelToken cancel = options.cancel;
    cancel.throwIfCancelled();
    // Without a model nothing begins: the service refuses before any change.
    if (!m_settingsStore.settings().isProviderConfigured())
        throw AssistantServiceError::noModelConfigured();

    // Turns of one conversation take their turn in arrival order, so each
    // starts from what the one before saved; another turn that holds the
    // conversation (the window's, a run's) is waited for too.
    const TurnClaims::Holder holder = sourcePlatform ? TurnClaims::Holder::platform : TurnClaims::Holder::device;
    QCoro::Task<TurnClaims::Claim> claiming = engine->service->turnClaims().claimWhenFree(conversationID, holder, cancel);
    TurnClaims::Claim claim = co_await claiming;
    // A conversation deleted while this turn waited is not begun again.
    if (!self || m_privacyRegistry.isDeleted(conversationID))
        throw AssistantServiceError::cancelled();

    auto turn = std::make_shared<Turn>();
    turn->serial = ++m_turnSerial;
    turn->userText = text;
    turn->working.id = conversationID;
    turn->onStreamedText = std::move(options.onStreamedText);
    turn->approvalDelegate = std::move(options.approvalDelegate);
    noteClaimed(turn, std::move(claim));
    const CancelToken::Registration stopping = cancel.onCancel([turn] { turn->cancel.cancel(); });
    std::exception_ptr failure;
    bool asked = false;  // the message is in the turn's copy
    try {
        // Read once the conversation is ours: nothing else writes it now.
        QCoro::Task<std::optional<Conversation>> reading = store->loadAsync(conversationID);
        std::optional<Conversation> loaded = co_await reading;
        if (!self)
            throw AssistantServiceError::cancelled();
        if (loaded) {
            turn->working = std::move(*loaded);
        } else {
            turn->working = Conversation::make();
            turn->working.id = conversationID;
            turn->working.profileID = m_settingsStore.activeProfileID();
        }
        if (!turn->working.sourcePlatform && sourcePlatform)
            turn->working.sourcePlatform = sourcePlatform;
        turn->cancel.throwIfCancelled();
        if (m_trainingDataMiner)
            m_trainingDataMiner->noteFollowUp(turn->working, text);
        // The message is on disk before the model hears of it: a kill
        // mid-reply loses none of it.
        turn->working.appendMessage(AssistantMessage::make(MessageRole::user, text));
        turn->working.autoTitle();
        asked = true;
        if (m_activeConversation && m_activeConversation->id == conversationID)
            applyConversationUpdate(turn->working);
        QCoro::Task<void> keeping = turn->claim.keepQuestion(*store, turn->working);
        co_await keeping;
        if (!self)
            throw AssistantServiceError::cancelled();
        // A conversation begun from a platform or a phone is listed at once.
        startReload();
        // Then the service, once no other turn's call holds it; the turn's
        // events go to its own conversation, never to the window's.
        QCoro::Task<bool> waiting = holdServiceWhenFree(self, turn);
        if (!co_await waiting || m_privacyRegistry.isDeleted(conversationID))
            throw AssistantServiceError::cancelled();
        if (!turn->serviceHold)
            throw OperationCancelledError();
        const AssistantToolRouter::UnattendedScope unattended = engine->router->runUnattended(conversationID);
        QCoro::Task<void> sending = engine->service->send(text, &turn->working, true, turn->cancel);
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        releaseService(turn);
    if (failure && (!asked || !self))
        std::rethrow_exception(failure);
    if (failure) {
        // As a window turn's: what streamed stays, marked as cut off, and a
        // failure other than a stop says why.
        keepCutOffReply(*turn);
        if (const std::optional<QString> why = turnFailureText(failure, turn->cancel))
            turn->working.appendMessage(AssistantMessage::make(MessageRole::system, u"Error: "_s + *why));
        if (m_activeConversation && m_activeConversation->id == conversationID)
            applyConversationUpdate(turn->working);
        try {
            QCoro::Task<void> saving = store->saveAsync(turn->working);
            co_await saving;
            turn->claim.noteEnded();
        } catch (const std::exception& error) {
            qCCritical(lcStorage, "Failed to save conversation %s: %s", qPrintable(uuidText(conversationID)),
                       error.what());
        }
        if (self)
            startReload();
        std::rethrow_exception(failure);
    }

    QCoro::Task<void> saving = store->saveAsync(turn->working);
    co_await saving;
    turn->claim.noteEnded();
    if (self)
        startReload();
    if (self && m_trainingDataMiner && m_settingsStore.settings().collectTrainingData)
        m_trainingDataMiner->recordTurn(turn->working, engine->service->lastSystemPromptSnapshot(), std::nullopt);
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
        QCoro::Task<QString> transcribing = speech->stopRecordingAndTranscribe();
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
        if (turn->streamed.live() && m_activeConversation && m_activeConversation->id == turn->working.id) {
            const qsizetype index = indexOfMessageID(*m_activeConversation, turn->streamed.live()->id);
            if (index >= 0) {
                Conversation shown = *m_activeConversation;
                shown.messages[index].text = StreamedReply::withCutOffNote(shown.messages[index].text);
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
    // Each turn's copy, with what streamed of an unfinished reply: the
    // window's, the one whose call runs (a device's, a platform's) and a
    // task runner's; then the open conversation when it is none of theirs.
    QList<Conversation> toSave;
    const auto kept = [&toSave](const QUuid& id) {
        return std::any_of(toSave.cbegin(), toSave.cend(), [&id](const Conversation& c) { return c.id == id; });
    };
    for (const std::shared_ptr<Turn>& turn : {m_turn, m_serviceTurn}) {
        if (!turn || kept(turn->working.id))
            continue;
        Turn copy = *turn;
        keepCutOffReply(copy);
        toSave.append(copy.working);
    }
    if (const std::optional<Conversation> run = m_taskRunner ? m_taskRunner->turnSoFar() : std::nullopt) {
        if (!kept(run->id))
            toSave.append(*run);
    }
    if (m_activeConversation && !kept(m_activeConversation->id))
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
    turn.streamed.keepCutOffIn(turn.working);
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
        turn->claim.noteEnded();
        startReload();
        emit turnFinished(conversation.id);
        return;
    }
    if (m_turn != turn)
        return;
    m_turn.reset();

    if (outcome == TurnOutcome::failed) {
        // A budget pause has its own banner; a second one would say the same.
        if (!turn->pausedAtBudget)
            setErrorMessage(failure);
        conversation.appendMessage(AssistantMessage::make(MessageRole::system, u"Error: "_s + failure));
    }

    // The turn's copy goes to its own conversation: shown only when that is
    // still the open one, saved in any case.
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        setActive(conversation);
    startSave(conversation);
    turn->claim.noteEnded();
    if (outcome == TurnOutcome::completed) {
        // Dictation follows the language of the agent's reply.
        const auto reply = std::find_if(conversation.messages.crbegin(), conversation.messages.crend(),
                                        [](const AssistantMessage& m) { return m.role == MessageRole::assistant; });
        if (reply != conversation.messages.crend() && !reply->text.isEmpty())
            m_speechService->adaptLanguageToAgentOutput(reply->text);
    }
    endProcessing();
    emit turnFinished(conversation.id);
}

void ChatViewModel::endProcessing()
{
    setIsProcessing(false);
    startReload();
    if (std::exchange(m_sendWhenTurnEnds, false))
        QTimer::singleShot(0, this, [this] { send(); });
}
