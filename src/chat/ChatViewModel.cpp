/*
 * Builds and tears down the chat window's controller and keeps two copies of its state: the live
 * one and the one the views see. The constructor wires router, service and dictation, then
 * connects their signals to mirrored members. Changes of the open conversation go through
 * setActive, which swaps drafts, repoints the edit capture and branch tracker, and calls
 * flushDisplay at once. Streamed text goes through mirrorStreamingText and the display throttle,
 * which ends in the same flushDisplay. Teardown expires the life token first, so that code holding
 * a WeakSelf can tell that the members are going.
 */
#include "chat/ChatViewModel.h"

#include "branching/BranchTrackerService.h"
#include "chat/ChatViewModelTurn.h"
#include "chat/ReplayViewModel.h"

#include "workspace/EditSnapshotCapture.h"

#include "conversation/ConversationStore.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"
#include "settings/TovimbleSettingsStore.h"
#include "storage/AgentEventStore.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

// The order of the body matters: the approval list exists before the router receives it, the
// router before the service that is built on a reference to it, and the service before its state
// is mirrored and its signals connected.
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
    // The list asks this callback which conversation a request belongs to. The turn whose call
    // runs comes first, because the person may have opened another conversation since it started;
    // the open one is the fallback. It holds a WeakSelf since the engine, and so the list, can
    // outlive the view model.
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
    // Copied before the next statement moves the parameter away; the other way round this member
    // would be null.
    m_eventStore = eventStore;
    m_engine->router->setEventStore(std::move(eventStore));
    connect(m_engine->router.get(), &AssistantToolRouter::stoppableCallsChanged, this,
            &ChatViewModel::stoppableToolCallsChanged);
    m_engine->service =
        std::make_unique<AssistantService>(settingsStore, *m_engine->router, session, nullptr, keychain);
    m_engine->service->setPrivacyRegistry(privacyRegistry);

    // Dictation in the configured model and language (none: detected).
    const TovimbleSettings& settings = settingsStore.settings();
    m_speechService = std::make_unique<SpeechToTextService>(
        settings.whisperModel, settings.whisperLanguage.isEmpty() ? std::nullopt : std::optional(settings.whisperLanguage));

    m_phase = settingsStore.settings().hasCompletedSetup ? AppPhase::chat : AppPhase::setup;

    // The constructor does not wait for the load: hasLoadedConversations tells whether the list
    // has come back.
    runDetached(loadConversations(), lcStorage, u"ChatViewModel: loading the conversation list"_s);

    m_speechState = m_speechService->stateText();
    connect(m_speechService.get(), &SpeechToTextService::stateChanged, this, [this] {
        m_speechState = m_speechService->stateText();
        emit speechStateChanged();
    });

    // The service's live state, mirrored; streamed text through the display
    // throttle like the conversation it belongs to.
    AssistantService* service = m_engine->service.get();
    // The signals connected below report later changes, so the mirrors start from the service's
    // present values.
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
        // An unchanged value is dropped here, so bindings are not evaluated again for nothing. The
        // metrics above are passed on without such a check.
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
    // These two hold what was last announced. Setting them before the connections are made means
    // the first signal is compared with the real starting state.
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

    // Whatever starts or ends a turn anywhere.
    connect(&service->turnClaims(), &TurnClaims::claimsChanged, this, &ChatViewModel::followTurns);
    // Qt runs slots in the order they were connected, so for this signal and the next
    // updateCanSend has already run when followTurns does.
    connect(this, &ChatViewModel::isProcessingChanged, this, &ChatViewModel::followTurns);
    connect(this, &ChatViewModel::isTaskRunnerActiveChanged, this, &ChatViewModel::followTurns);
    connect(this, &ChatViewModel::activeConversationChanged, this, &ChatViewModel::followTurns);

    service->delegates().add(this);
}

ChatViewModel::~ChatViewModel()
{
    // Must come first: it turns each WeakSelf false, so a task resumed during the rest of the
    // teardown leaves the members alone.
    m_life.reset();
    // A turn still running stops once this is gone (its call keeps the
    // router and service until it has wound down); what it leaves is not
    // saved.
    for (const std::shared_ptr<Turn>& turn : {m_turn, m_serviceTurn}) {
        // The lambda owns a copy of the cancel token and does not capture this, so it can run from
        // the event loop after the destructor has returned.
        if (turn)
            QTimer::singleShot(0, [cancel = turn->cancel] { cancel.cancel(); });
    }
    // A critique waiting for the person ends as if told to stop.
    if (m_pendingContinueContinuation) {
        // Resuming directly would run the waiting critique code inside this destructor. The
        // captured shared pointer keeps the continuation alive until the event loop reaches it.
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

void ChatViewModel::stopToolCall(const QString& callID)
{
    m_engine->router->stopCall(callID);
}

QStringList ChatViewModel::stoppableToolCalls() const
{
    return m_engine->router->stoppableCalls();
}

AssistantService& ChatViewModel::assistantService() const
{
    return *m_engine->service;
}

TurnClaims& ChatViewModel::turnClaims() const
{
    return m_engine->service->turnClaims();
}

// Three sources are needed: the window's own processing flag, an "/auto" run, and the claims,
// which also cover turns the window did not start.
bool ChatViewModel::hasTurnUnderWay() const
{
    return m_isProcessing || isTaskRunnerActive() || turnClaims().hasClaims();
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

// Reads the shown copy, not the live one, so the id, title and privacy the views bind to match the
// message list filled by the same flushDisplay.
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

// The equality check also ends the echo of a two-way binding: the composer writes the text, the
// signal returns the same text, and nothing more is emitted.
void ChatViewModel::setInputText(const QString& text)
{
    if (m_inputText == text)
        return;
    m_inputText = text;
    emit inputTextChanged();
}

// The switch names each state and has no default, so a compiler can warn when a new one is added.
// Outside the three busy states the text decides, and blanks alone do not count as text.
bool ChatViewModel::isComposing() const
{
    switch (m_speechService->state()) {
    case SpeechToTextService::State::loading:
    case SpeechToTextService::State::recording:
    case SpeechToTextService::State::transcribing:
        return true;
    case SpeechToTextService::State::idle:
    case SpeechToTextService::State::ready:
    case SpeechToTextService::State::error:
        break;
    }
    return !trimmedText(m_inputText).isEmpty();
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

// Example: with text typed, a configured provider and m_isProcessing true, the answer is false;
// once a critique question is pending it turns true, although m_isProcessing has not changed.
bool ChatViewModel::canSend() const
{
    // A finished reply waiting on its critique question does not hold the
    // composer: sending answers the question "Stop — it's fine".
    const bool free = !m_isProcessing || m_pendingSingleTurnCritique.has_value();
    return !trimmedText(m_inputText).isEmpty() && free && m_settingsStore.settings().isProviderConfigured();
}

// An empty composer gives no reason, since there is nothing to hold back. The provider is checked
// before the running turn because waiting would not cure it, and the "/auto" run before the
// general case because its advice is more specific.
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

// The refused message is dropped before the equality check, so this happens even when the banner
// text stays the same. An empty optional differs from any text, so clearing the banner drops it
// too.
void ChatViewModel::setErrorMessage(const std::optional<QString>& message)
{
    // Retry on the banner of a refused message stands only while it shows.
    if (message != QString::fromUtf8(kStillRunningText))
        m_refusedMessage.reset();
    if (m_errorMessage == message)
        return;
    m_errorMessage = message;
    emit errorMessageChanged();
}

// The ids are compared as text. With no request pending, an empty messageID matches, and the
// setter then finds nothing to change.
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

// The member and the row model are both updated before the signal, so a listener reading either
// one sees the new list. The model is fed from the member because the parameter has been moved
// from.
void ChatViewModel::setConversations(QList<ConversationSummary> conversations)
{
    m_conversations = std::move(conversations);
    m_conversationList.setConversations(m_conversations);
    emit conversationsChanged();
}

// MARK: Display

void ChatViewModel::setActive(std::optional<Conversation> conversation)
{
    // A null id stands for "no conversation open" on both sides and is a valid key in m_drafts.
    // The id being left is read before the move below replaces the conversation.
    const QUuid leaving = m_activeConversation ? m_activeConversation->id : QUuid();
    const QUuid opening = conversation ? conversation->id : QUuid();
    m_activeConversation = std::move(conversation);
    // The composer holds the open conversation's draft: whatever opens
    // another keeps it for this one and shows that one's.
    // Text typed while none was open is for the new one made to hold it.
    const bool madeForTheText = leaving.isNull() && m_activeConversation && m_activeConversation->messages.isEmpty()
        && !m_drafts.contains(opening);
    // Example: leaving A with "foo" typed stores it under A, and B opens with its own draft or an
    // empty composer; going back to A takes "foo" out again. The open conversation's draft thus
    // lives in m_inputText, not in the hash. An update of the same conversation skips all this, so
    // streaming never disturbs the composer.
    if (opening != leaving && !madeForTheText) {
        if (m_inputText.isEmpty())
            m_drafts.remove(leaving);
        else
            m_drafts.insert(leaving, m_inputText);
        setInputText(m_drafts.take(opening));
    }
    // The sheet of a compacted segment belongs to the conversation holding it.
    if (m_inspectingCompactedSegment) {
        const QList<CompactedSegment> segments =
            m_activeConversation ? m_activeConversation->compactedHistory.value_or(QList<CompactedSegment>())
                                 : QList<CompactedSegment>();
        const QUuid inspected = m_inspectingCompactedSegment->id;
        // Matched by id, so an update that still holds the segment keeps the sheet open. With no
        // conversation, or none compacted, the list is empty, none_of is true and the sheet
        // closes.
        if (std::none_of(segments.cbegin(), segments.cend(), [&](const CompactedSegment& s) { return s.id == inspected; }))
            setInspectingCompactedSegment(std::nullopt);
    }
    // Done before the flush, so slots of activeConversationChanged find the capture and the
    // tracker already on the new conversation.
    followInEditCapture();
    flushDisplay();
}

// Follows at once, because a conversation may already be open when the capture is attached.
void ChatViewModel::setEditSnapshotCapture(EditSnapshotCapture* capture)
{
    m_editCapture = capture;
    followInEditCapture();
}

void ChatViewModel::setBranchTracker(BranchTrackerService* tracker)
{
    m_branchTracker = tracker;
    followInEditCapture();
}

// The tracker is served before the check for a capture, so either can be attached without the
// other. Both are held as QPointer and read as null once destroyed.
void ChatViewModel::followInEditCapture()
{
    if (m_branchTracker)
        m_branchTracker->setCurrentConversation(m_activeConversation ? std::optional(m_activeConversation->id)
                                                                     : std::nullopt);
    if (!m_editCapture)
        return;
    if (!m_activeConversation) {
        m_editCapture->followConversation(std::nullopt, std::nullopt, false);
        return;
    }
    const Conversation& open = *m_activeConversation;
    // Either source is enough to mark the conversation private: its own record or the registry.
    m_editCapture->followConversation(open.id, open.parentID,
                                      open.privacy != ConversationPrivacy::normal || m_privacyRegistry.isPrivate(open.id));
}

void ChatViewModel::publishStreamed()
{
    m_display.schedule();
}

// Example: the views show "Hel", the service reached "Hello" and now reports an empty text.
// "Hello" is announced here at once, and the flush scheduled below clears it.
void ChatViewModel::mirrorStreamingText()
{
    const QString& text = m_engine->service->streamingText();
    // A reply's last words and the clearing after its end often come within
    // one display interval: the last words are shown first, so whoever
    // follows this text (the paired devices too) sees the reply whole.
    if (text.isEmpty() && !m_streamedText.isEmpty() && m_shownStreamingText != m_streamedText) {
        m_shownStreamingText = m_streamedText;
        emit streamingTextChanged();
    }
    // Kept because the service's own text is already replaced when its signal arrives; this is
    // where the previous text can still be found.
    m_streamedText = text;
    publishStreamed();
}

// Drops a pending flush first, as this pass covers it. The conversation is published before the
// streaming text, so a finished reply is in the message list before its streamed copy disappears.
void ChatViewModel::flushDisplay()
{
    m_display.cancel();
    if (m_shownConversation != m_activeConversation) {
        // The shown copy, the message list and the approvals' viewed conversation all change
        // before the signal, so its slots never see a mix of two conversations.
        m_shownConversation = m_activeConversation;
        m_messageList.setMessages(m_shownConversation ? m_shownConversation->messages : QList<AssistantMessage>());
        m_engine->approvals->setViewedConversation(m_shownConversation ? std::optional(m_shownConversation->id)
                                                                       : std::nullopt);
        emit activeConversationChanged();
    }
    if (m_shownStreamingText != m_engine->service->streamingText()) {
        m_shownStreamingText = m_engine->service->streamingText();
        emit streamingTextChanged();
    }
}
