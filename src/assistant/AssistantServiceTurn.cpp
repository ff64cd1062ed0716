// The assistant turn: model calls, tool calls one after another, the step
// cap, and the turn's start and end.
#include "assistant/AssistantService.h"

#include "assistant/PlanFileManager.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/WithTimeout.h"
#include "assistant/LongRunningNotificationManager.h"
#include "branching/ContextCompactor.h"
#include "providers/ModelContextWindow.h"
#include "branching/MessageHistory.h"
#include "core/Logging.h"
#include "core/RedactedPreview.h"
#include "core/Text.h"
#include "core/UuidText.h"
#include "cost/CostGovernor.h"
#include "cost/TaskTokenBudget.h"
#include "providers/ModelCallMeter.h"
#include "settings/TovimbleSettingsStore.h"
#include "assistant/SelfHealingExecutor.h"
#include "assistant/VMDesktopState.h"
#include "assistant/EditSnapshotStore.h"
#include "conversation/StreamedReply.h"

#include <QElapsedTimer>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kThinking = u"Thinking…"_s;
const QString kCancelledByUser = u"Cancelled by the user."_s;

// A turn counts as substantial, for the listeners that learn from turns,
// when it answered a real request with real work or a real answer.
constexpr qsizetype kSubstantialUserWords = 4;
// With four words and 250 characters a turn is substantial; with three words it is not, however
// long the reply.
constexpr qsizetype kSubstantialReplyCharacters = 200;
// Messages a turn usually adds: answers and tool results.
constexpr qsizetype kTurnMessageRoom = 16;

// Passes over assistant messages with blank text, such as those that only ask for tools. It may
// therefore pick an earlier message than lastAssistantMessage() does.
QString finalText(const Conversation& conversation)
{
    for (auto message = conversation.messages.crbegin(); message != conversation.messages.crend(); ++message) {
        if (message->role == MessageRole::assistant && !message->text.trimmed().isEmpty())
            return message->text;
    }
    return QString();
}

// Points into the conversation's own list, so the result is good only until that list changes.
const AssistantMessage* lastAssistantMessage(const Conversation& conversation)
{
    for (auto message = conversation.messages.crbegin(); message != conversation.messages.crend(); ++message) {
        if (message->role == MessageRole::assistant)
            return &*message;
    }
    return nullptr;
}

// Builds the message that answers one tool call; the id must be that of the call. The text goes in
// twice, as message text and as result payload. Metadata is always set, which runToolCalls()
// relies on, but wasShadow stays unset instead of becoming false.
AssistantMessage toolMessage(const QString& toolCallID, const QString& text, bool isError,
                             const std::optional<QString>& appID, bool shadow)
{
    AssistantMessage message = AssistantMessage::make(MessageRole::tool, text);
    message.toolResult = ToolResultPayload{toolCallID, text, isError, false};
    MessageMetadata metadata;
    metadata.appUsed = appID;
    if (shadow)
        metadata.wasShadow = true;
    message.metadata = metadata;
    return message;
}

} // namespace

// Lives in the frame of send(). m_activeTurn points at it while the turn runs, so that pointer
// must be cleared before send() ends. The conversation is borrowed from the caller and must
// outlast the turn.
struct AssistantService::TurnState {
    QString userText;
    Conversation* conversation = nullptr;
    TovimbleSettings settings;  // one copy for the whole turn
    QString turnKey;
    qint64 step = 0;  // model calls started
    bool startedTaskBudget = false;
    CancelToken cancel;
    QUuid questionID;  // the first message the turn keeps so far
    StreamedReply streamed;
    // The whole input of the turn's last model call, as the provider
    // counted it; 0 before the first and after a compaction.
    qint64 lastRequestTokens = 0;
};

// Not a coroutine itself: the prompt is in the conversation and announced before send() is
// entered. The flag passed on keeps send() from adding it a second time.
QCoro::Task<void> AssistantService::sendAgentPrompt(QString prompt, Conversation* conversation, CancelToken cancel)
{
    conversation->appendMessage(AssistantMessage::agentPrompt(prompt));
    notifyConversationUpdated(*conversation);
    return send(std::move(prompt), conversation, true, std::move(cancel));
}

// Runs one turn: it prepares the state, lets runTurnLoop() work, and then brings the service back
// to rest whether the loop succeeded or threw. The caller keeps the conversation alive until the
// task ends. If userMessageAppended is true, the question must already be its last message.
QCoro::Task<void> AssistantService::send(QString userText, Conversation* conversation, bool userMessageAppended,
                                         CancelToken cancel)
{
    m_lastTurnStepCap.reset();
    TurnState turn;
    turn.settings = m_settingsStore.settings();
    // Thrown before the busy state is set or a user message is appended here, so there is nothing
    // to undo.
    if (!turn.settings.isProviderConfigured())
        throw AssistantServiceError::noModelConfigured();
    turn.userText = userText;
    turn.conversation = conversation;
    // The turn runs on a child of the caller's token, and m_turnCancel keeps a handle to it,
    // through which the service can reach the running turn.
    turn.cancel = cancel.child();
    m_turnCancel = turn.cancel;

    m_replayInputTokens = 0;
    m_replayOutputTokens = 0;
    // Cleared first, so a private or child-session turn cannot go on writing into the recording of
    // an earlier one. A null builder is how the rest of the turn knows that nothing is recorded.
    m_currentReplayBuilder.reset();
    // Private conversations leave no replay behind.
    if (m_collaborators.replayStore && !m_eventTag && effectivePrivacy(*conversation) == ConversationPrivacy::normal) {
        // Made before the user's message is appended below, which is why the text is handed over
        // separately.
        m_currentReplayBuilder = std::make_unique<ReplaySnapshotBuilder>(conversation->id, userText, *conversation,
                                                                         buildReplayContext(turn.settings, conversation->id));
    }

    if (!userMessageAppended) {
        conversation->appendMessage(AssistantMessage::make(MessageRole::user, userText));
        conversation->autoTitle();
        notifyConversationUpdated(*conversation);
    }

    setIsProcessing(true);
    setStreamingText(QString());
    setActivity(VMAgentStatus::thinking, kThinking);
    if (const std::shared_ptr<VMDesktopState> vmState = m_collaborators.vmState.lock())
        vmState->setCurrentConversationID(conversation->id);

    // The last message at this point is the question. keepTurnSoFar() later looks for its id to
    // find where the turn begins, so this must come after the append above.
    if (!conversation->messages.isEmpty())
        turn.questionID = conversation->messages.constLast().id;
    // Makes the first change of this turn be kept at once, instead of waiting out an interval
    // begun by the previous turn.
    m_turnSoFarKept.invalidate();

    m_toolRouter.resultCache().beginTurn();
    // Room for the turn's own messages: an append to a full list moves
    // every message of the conversation to a new one.
    conversation->messages.reserve(conversation->messages.size() + kTurnMessageRoom);

    // A fresh key for each turn, so ending this one cannot end the notification of another.
    turn.turnKey = u"chat-"_s + uuidText(QUuid::createUuid());
    if (turn.settings.longRunningNotificationsEnabled && m_collaborators.notificationManager) {
        m_collaborators.notificationManager->beginTask(turn.turnKey, u"Tovimble: "_s + RedactedPreview::prefix(userText, 40),
                                                       turn.settings.longRunningNotificationThreshold);
    }

    // A child session's turn is part of its parent's: its cost adds to the
    // parent turn's instead of starting it again.
    if (m_collaborators.costGovernor && !m_eventTag)
        m_collaborators.costGovernor->resetTurnCost();
    // Begins a budget task only where none is active, and remembers having done so;
    // releaseTaskBudget() ends only a task this turn began.
    if (const std::shared_ptr<TaskTokenBudget> budget = m_collaborators.taskTokenBudget;
        budget && !m_eventTag && !budget->hasActiveTask()) {
        budget->beginTask(userText);
        turn.startedTaskBudget = true;
    }

    const QPointer<AssistantService> self(this);
    // From here on publish() and notifyConversationUpdated() also keep a record of the turn so
    // far. It is set only after the preparation, so a failure above cannot leave it pointing at a
    // dead frame.
    m_activeTurn = &turn;
    std::exception_ptr failure;
    try {
        QCoro::Task<void> loop = runTurnLoop(&turn);
        co_await loop;
    } catch (...) {
        // Held back so that success and failure share the clean-up below; it is thrown again at
        // the very end.
        failure = std::current_exception();
    }
    // The service may have been destroyed while the loop was suspended, and everything below uses
    // its members.
    throwIfGone(self);
    // Comes before the grounding check, so the replay shows the model's own reply without an added
    // correction.
    finishReplay(*conversation);
    if (!failure) {
        QCoro::Task<void> grounding = groundReply(conversation, turn.settings);
        co_await grounding;
        throwIfGone(self);
        // Follows the grounding check, which may have rewritten the reply that listeners now
        // receive.
        endTurn(&turn);
    }
    // The pointer goes before the frame it points into, and the timer is stopped so no delayed
    // keep is left over from this turn.
    m_activeTurn = nullptr;
    m_turnSoFarTimer.stop();
    releaseTaskBudget(turn.startedTaskBudget);
    finishTurnState(turn.turnKey);
    // Last of all, so a caller who handles the error and sends again finds the service at rest.
    if (failure)
        std::rethrow_exception(failure);
}

// Every event is noted in the running turn before listeners hear of it. Only text deltas ask for a
// keep here, and those are spaced out; finished messages are kept through
// notifyConversationUpdated().
void AssistantService::publish(const StreamingEvent& event)
{
    if (m_activeTurn) {
        m_activeTurn->streamed.note(event);
        if (event.as<StreamingEvent::ContentDelta>())
            noteTurnSoFar(false);
    }
    emit streamingEvent(event);
}

void AssistantService::notifyConversationUpdated(const Conversation& conversation)
{
    // Compared by address, so an update of another conversation leaves the turn's record alone. A
    // changed message list is kept at once, without the interval.
    if (m_activeTurn && m_activeTurn->conversation == &conversation)
        noteTurnSoFar(true);
    m_delegates.invoke([this, &conversation](AssistantServiceDelegate* delegate) {
        delegate->assistantServiceDidUpdateConversation(this, conversation);
    });
}

// Limits keeping to about once a second while text streams in. After a keep at 0 ms, a delta at
// 300 ms starts the timer for the remaining 700 ms, and one at 700 ms finds it running and does
// nothing. Passing true skips the wait.
void AssistantService::noteTurnSoFar(bool now)
{
    constexpr qint64 kIntervalMs = 1000;
    if (!m_activeTurn)
        return;
    if (now || !m_turnSoFarKept.isValid() || m_turnSoFarKept.elapsed() >= kIntervalMs) {
        keepTurnSoFar();
    } else if (!m_turnSoFarTimer.isActive()) {
        m_turnSoFarTimer.start(int(kIntervalMs - m_turnSoFarKept.elapsed()));
    }
}

void AssistantService::keepTurnSoFar()
{
    // A keep that happens now makes a pending one needless, and the interval is counted anew from
    // here.
    m_turnSoFarTimer.stop();
    if (!m_activeTurn)
        return;
    m_turnSoFarKept.start();
    const Conversation& conversation = *m_activeTurn->conversation;
    // From the question on: the turn's own messages are the last ones.
    const QList<AssistantMessage>& messages = conversation.messages;
    // Ends one past the question. With ten messages and the question at index 7, the loop stops at
    // 8, and the copy below starts at 7 and takes three messages.
    qsizetype from = messages.size();
    while (from > 0 && messages.at(from - 1).id != m_activeTurn->questionID)
        --from;
    // A compaction folded the question away: the turn began at the last
    // question after it.
    if (from == 0) {
        // If no user message is left either, this reaches 0 and the lower bound of the copy below
        // makes it take the whole list.
        from = messages.size();
        while (from > 0 && messages.at(from - 1).role != MessageRole::user)
            --from;
    }
    // A scratch conversation, so whatever keepCutOffIn() does for a reply still being streamed
    // leaves the real one untouched.
    Conversation soFar;
    soFar.messages = messages.mid(std::max<qsizetype>(from - 1, 0));
    m_activeTurn->streamed.keepCutOffIn(soFar);
    m_turnClaims.keepTurnSoFar(conversation.id, std::move(soFar.messages));
}

// Does the clean-up of send() for a turn that is given up, without grounding and without notices
// to the listeners. The exchange empties the pointer first, so a second call finds nothing to do.
// It reads the turn's state, so the frame of send() must still exist.
void AssistantService::abandonActiveTurn()
{
    TurnState* turn = std::exchange(m_activeTurn, nullptr);
    if (!turn)
        return;
    finishReplay(*turn->conversation);
    releaseTaskBudget(turn->startedTaskBudget);
    finishTurnState(turn->turnKey);
}

// Runs only for a turn that ended without an exception. It tells the listeners about substantial
// turns and records a snapshot for an active plan.
void AssistantService::endTurn(TurnState* turn)
{
    const Conversation& conversation = *turn->conversation;
    const QString text = finalText(conversation);
    const AssistantMessage* last = lastAssistantMessage(conversation);
    const bool substantial = !text.isEmpty() && countBlankSeparatedWords(turn->userText) >= kSubstantialUserWords
        && ((last && last->toolCalls && !last->toolCalls->isEmpty())
            || characterCount(text) >= kSubstantialReplyCharacters);
    // The privacy is asked for anew, since it may have changed while the turn ran.
    if (substantial && effectivePrivacy(conversation) == ConversationPrivacy::normal) {
        m_delegates.invoke([this, turn, &text](AssistantServiceDelegate* delegate) {
            delegate->assistantServiceDidFinishTurn(this, turn->userText, text);
        });
        // A second round and not a second call in the first: every listener has had the finish
        // notice before any gets this one.
        m_delegates.invoke([this, turn, &conversation](AssistantServiceDelegate* delegate) {
            delegate->assistantServiceDidCompleteResponse(this, conversation, turn->userText);
        });
    }

    // This does not depend on the turn being substantial, but a child session's turn records none.
    const std::shared_ptr<PlanFileManager> planFileManager = m_collaborators.planFileManager;
    const std::shared_ptr<EditSnapshotStore> snapshots = m_collaborators.editSnapshotStore.lock();
    if (!m_eventTag && planFileManager && snapshots && planFileManager->hasActivePlan())
        planFileManager->recordPlanSnapshot(*snapshots, uuidText(conversation.id), std::nullopt);
}

// Each pass checks the limits, compacts if needed, makes one model call and runs the tools it
// asked for, whose results the next pass sends back. It returns when an answer asks for no tools
// or the step cap is reached; cancellation and exceeded budgets leave as exceptions.
QCoro::Task<void> AssistantService::runTurnLoop(TurnState* turn)
{
    const QPointer<AssistantService> self(this);
    Conversation& conversation = *turn->conversation;
    for (;;) {
        // Matters on the first pass, when the cap is 0 or less and no call may be made. Later
        // passes are stopped by the same test at the bottom.
        if (turn->step >= m_maxLoopsPerSend) {
            appendStepCapNotice(turn);
            co_return;
        }
        ++turn->step;
        if (turn->cancel.isCancelled())
            throw AssistantServiceError::cancelled();

        if (const std::shared_ptr<ModelCallMeter> meter = modelCallMeter())
            meter->admit(ledgerConversation(conversation), ModelCallPurpose::turn);
        // Checked before every model call and not once per turn, so a limit reached halfway stops
        // the next call.
        if (const std::shared_ptr<TaskTokenBudget> budget = m_collaborators.taskTokenBudget) {
            const TokenLimitCheck check = budget->checkLimit();
            if (check.kind == TokenLimitCheck::Kind::taskLimit)
                throw AssistantServiceError::taskTokenExceeded(check.complexity, check.used, check.limit);
            if (check.kind == TokenLimitCheck::Kind::monthlyLimit)
                throw AssistantServiceError::monthlyTokenExceeded(check.used, check.limit);
        }

        // Compaction is measured against what the model reads in one
        // request, the selected model's context window: the conversation's
        // estimate, or what the last request really held when that was more.
        const std::shared_ptr<ContextCompactor> compactor = m_collaborators.contextCompactor;
        if (compactor) {
            // With an estimate of 40,000 tokens and a last request of 55,000, the compactor is
            // given 55,000.
            const qint64 requestTokens = std::max(estimateConversationTokens(conversation), turn->lastRequestTokens);
            const qint64 contextWindow =
                modelContextWindow(turn->settings.modelProvider, turn->settings.effectiveModelName());
            QCoro::Task<bool> compaction =
                compactor->compactIfNeeded(&conversation, requestTokens, contextWindow, turn->cancel);
            const bool compacted = co_await compaction;
            throwIfGone(self);
            if (compacted) {
                // The old count describes the history before it was shortened; kept, it would call
                // for another compaction on the next pass.
                turn->lastRequestTokens = 0;
                setSessionTokenTotal(estimateConversationTokens(conversation));
                notifyConversationUpdated(conversation);
            }
            // Asked whether or not anything was compacted, because the turn may have been stopped
            // while the compactor ran.
            if (turn->cancel.isCancelled())
                throw AssistantServiceError::cancelled();
        }
        // A separate limit, on the session's total and not on the context window. A compaction
        // above has already lowered that total, so this often need not run twice; here the
        // compactor is told to compact outright.
        if (m_sessionTokenTotal >= m_maxTokensPerConversation) {
            bool compacted = false;
            if (compactor) {
                QCoro::Task<bool> compaction = compactor->compact(&conversation, turn->cancel);
                compacted = co_await compaction;
                throwIfGone(self);
                if (turn->cancel.isCancelled())
                    throw AssistantServiceError::cancelled();
            }
            // Without a compactor, or when it could shorten nothing, the turn ends with an error.
            // After a success the total is estimated again, and this pass goes on to its model
            // call.
            if (!compacted) {
                throw AssistantServiceError::apiError(
                    u"Token budget exceeded ("_s + QString::number(m_sessionTokenTotal) + u'/'
                    + QString::number(m_maxTokensPerConversation)
                    + u"). Start a new conversation or raise the limit in Settings."_s);
            }
            setSessionTokenTotal(estimateConversationTokens(conversation));
            notifyConversationUpdated(conversation);
        }

        setActivity(VMAgentStatus::thinking, kThinking);
        setCurrentActivity(u"Waiting for model response"_s);
        AssistantMessage answer;
        {
            // The call's frames keep their copy of the conversation until
            // the task goes: it goes before the answer is appended, or the
            // append copies every message of the conversation.
            QCoro::Task<AssistantMessage> modelCall = withRetry(conversation, turn->settings, turn->cancel);
            AssistantMessage awaited = co_await modelCall;
            answer = std::move(awaited);
        }
        throwIfGone(self);

        recordAnswer(answer, conversation, turn->settings);
        // An answer without metadata leaves the earlier count standing. The next pass compares
        // this value with its own estimate.
        if (answer.metadata)
            turn->lastRequestTokens = ModelCallUsage::of(*answer.metadata, turn->settings.modelProvider).billedInput;
        // Marked before the append, so the stored message carries it too.
        if (isShadowMode()) {
            if (!answer.metadata)
                answer.metadata = MessageMetadata();
            answer.metadata->wasShadow = true;
        }
        const bool hasToolCalls = answer.toolCalls && !answer.toolCalls->isEmpty();
        // Appended before its tools run: the results must follow the answer that asked for them. A
        // copy goes in, as the answer is still needed below.
        conversation.appendMessage(answer);
        notifyConversationUpdated(conversation);

        if (hasToolCalls) {
            QCoro::Task<void> tools = runToolCalls(turn, answer);
            co_await tools;
            throwIfGone(self);
        }
        // Tested after the tools, so each call of the last answer has its result before the notice
        // follows. With a cap of 3 the turn makes at most three model calls.
        if (turn->step >= m_maxLoopsPerSend) {
            appendStepCapNotice(turn);
            co_return;
        }
        if (!hasToolCalls)
            co_return;
    }
}

// Runs the calls one after another and appends one result for each, in the order the answer lists
// them. A failing tool does not end the turn: its error becomes the result, which the model reads
// on the next pass.
QCoro::Task<void> AssistantService::runToolCalls(TurnState* turn, AssistantMessage answer)
{
    const QPointer<AssistantService> self(this);
    Conversation& conversation = *turn->conversation;
    const QList<ToolCall> calls = answer.toolCalls.value_or(QList<ToolCall>());
    // Needs a name of its own: it lasts to the end of the function, where a temporary would be
    // gone before the first tool runs.
    const AssistantToolRouter::ReplyScope reply = m_toolRouter.runReply(conversation.id, answer.id);
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const ToolCall& call = calls.at(i);
        if (turn->cancel.isCancelled()) {
            // Every call the answer asked for gets a result, or providers
            // refuse the rest of the conversation.
            appendCancelledResults(turn, calls, i);
            throw AssistantServiceError::cancelled();
        }

        const QString label = toolActivityLabel(call);
        const std::optional<QString> appID = m_toolRouter.appIDForTool(call.name);
        setActivity(toolActivityKind(call.name), label, appID);
        // The second of three calls is shown with "(2/3)".
        setCurrentActivity(label + u" ("_s + QString::number(i + 1) + u'/' + QString::number(calls.size()) + u')');
        if (const std::shared_ptr<VMDesktopState> vmState = m_collaborators.vmState.lock())
            vmState->logActivity(VMActivityKind::appOpened, appID, label, u"Tool: "_s + call.name);

        // The wall-clock time goes into the event log, while the duration comes from the elapsed
        // timer.
        const QDateTime start = QDateTime::currentDateTimeUtc();
        QElapsedTimer timer;
        timer.start();
        ToolResultPayload result;
        std::optional<QString> failure;
        bool timedOut = false;
        try {
            // The router applies the time limit to the tool's own run, so
            // the time a person takes to approve a call does not count.
            QCoro::Task<ToolResultPayload> run = runToolCall(call, turn->cancel, conversation.id);
            result = co_await run;
        } catch (const AssistantTimeoutError&) {
            // Only noted here. The message needs toolExecutionTimeout(), a member, and so has to
            // wait for the test of self below.
            timedOut = true;
        } catch (const std::exception& error) {
            failure = u"Tool error: "_s + QString::fromUtf8(error.what());
        } catch (...) {
            failure = u"Tool error: the tool failed without a description."_s;
        }
        if (!self) {
            // The conversation stays whole without the service: every call
            // of the answer gets a result.
            for (qsizetype j = i; j < calls.size(); ++j)
                conversation.appendMessage(toolMessage(calls.at(j).id, kCancelledByUser, true, std::nullopt, false));
            throw AssistantServiceError::cancelled();
        }
        if (timedOut) {
            failure = u"Tool '"_s + call.name + u"' timed out after "_s + QString::number(qint64(toolExecutionTimeout()))
                + u"s and was cancelled."_s;
            qCCritical(lcAssistant).noquote() << *failure;
        }
        if (failure)
            result = ToolResultPayload{call.id, *failure, true, false};
        // Spans the whole await, so unlike the time limit it includes the time a person took to
        // approve the call.
        const double durationMs = double(timer.nsecsElapsed()) / 1e6;

        if (m_currentReplayBuilder)
            m_currentReplayBuilder->recordToolCall(call, result, durationMs);
        // Only the message the model will read is shortened; the replay above and the event log
        // below get the full result.
        AssistantMessage resultMessage = toolMessage(
            result.toolCallID, truncateToolResultText(result.content, kToolResultLimit), result.isError, appID,
            isShadowMode());
        resultMessage.metadata->healingNote = result.healingNote;
        conversation.appendMessage(std::move(resultMessage));
        notifyConversationUpdated(conversation);
        // A result from the cache stands for no new run, so it is not logged as one.
        if (!result.cached)
            logToolCallEvent(call, result, result.content, conversation, answer.id, start, durationMs);
    }
}

// Uses the healing executor when there is one, which gets the router to run the call with;
// otherwise the router runs it directly. Exceptions pass through to runToolCalls(), which turns
// them into results.
QCoro::Task<ToolResultPayload> AssistantService::runToolCall(ToolCall call, CancelToken cancel, QUuid conversationID)
{
    if (const std::shared_ptr<SelfHealingExecutor> healer = m_collaborators.healingExecutor) {
        QCoro::Task<ToolResultPayload> healing = healer->execute(std::move(call), &m_toolRouter, cancel, conversationID);
        co_return co_await healing;
    }
    QCoro::Task<ToolResultPayload> run = m_toolRouter.execute(std::move(call), cancel, conversationID);
    co_return co_await run;
}

// Gives every call from the given index on an error result. Listeners are told once, after the
// last one, so they never see the list half filled; with nothing left to fill they are not told at
// all.
void AssistantService::appendCancelledResults(TurnState* turn, const QList<ToolCall>& calls, qsizetype from)
{
    Conversation& conversation = *turn->conversation;
    const bool shadow = isShadowMode();
    for (qsizetype i = from; i < calls.size(); ++i) {
        const ToolCall& call = calls.at(i);
        conversation.appendMessage(
            toolMessage(call.id, kCancelledByUser, true, m_toolRouter.appIDForTool(call.name), shadow));
    }
    if (from < calls.size())
        notifyConversationUpdated(conversation);
}

QString AssistantService::stepCapStatement(qint64 cap)
{
    // A cap of 1 gives "the limit of 1 tool round", and 12 gives "12 tool rounds".
    return u"Stopped: the limit of "_s + QString::number(cap) + (cap == 1 ? u" tool round"_s : u" tool rounds"_s)
        + u" was reached."_s;
}

void AssistantService::appendStepCapNotice(TurnState* turn)
{
    qCCritical(lcAssistant, "Tool loop hit maxLoopsPerSend (%lld) — response may be incomplete",
               static_cast<long long>(m_maxLoopsPerSend));
    // The turn ends normally at the cap, without an exception, so this field is how a caller can
    // tell. It stays set until the next send() resets it.
    m_lastTurnStepCap = m_maxLoopsPerSend;
    // "⚠️ " makes this system message a notice the chat shows the person.
    turn->conversation->appendMessage(AssistantMessage::make(
        MessageRole::system, u"⚠️ "_s + stepCapStatement(m_maxLoopsPerSend)
                                 + u" The response may be incomplete — try asking again or break the task into smaller steps."_s));
    notifyConversationUpdated(*turn->conversation);
}

// Read anew for each message, so a switch during a turn marks only what is appended afterwards.
// Without a desktop state the answer is false.
bool AssistantService::isShadowMode() const
{
    const std::shared_ptr<VMDesktopState> vmState = m_collaborators.vmState.lock();
    return vmState && vmState->shadowMode();
}
