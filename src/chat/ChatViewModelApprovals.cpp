// The chat view model asking the user: clarifying questions, single-turn
// self-critique, learned workflow suggestions and service connection
// approvals.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "agent/LessonsStore.h"
#include "chat/AutonomousRunPresentation.h"
#include "agent/SelfCritiqueService.h"
#include "agent/UncertaintyCalibrator.h"
#include "automation/WorkflowMatcher.h"
#include "storage/PrivacyRegistry.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/PromptQuoting.h"
#include "core/UuidText.h"
#include "settings/KeychainHelper.h"
#include "settings/TovimbleSettingsStore.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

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
    // Copied here and moved only on the next line; in the other order this member would end up
    // null.
    m_planFileManager = manager;
    assistantService().collaborators().planFileManager = std::move(manager);
}

void ChatViewModel::setPendingClarification(std::optional<PendingClarification> clarification)
{
    // An equal value returns before the signal, so listeners are woken only by a real change.
    if (m_pendingClarification == clarification)
        return;
    m_pendingClarification = std::move(clarification);
    emit pendingClarificationChanged();
}

// An empty map stands for no open question. A verdict outside the table below comes out as an
// empty string.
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

// Takes the assumption as the user's answer: the question is closed, the dismissal is counted and
// recorded, and the assumption is sent as an ordinary message.
void ChatViewModel::skipClarificationWithAssumption()
{
    if (!m_pendingClarification)
        return;
    // A copy, because setPendingClarification() below empties the member while the question, goal
    // and assumption are still needed.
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
    // With a turn running, the question is still closed and its dismissal recorded, but nothing is
    // sent and the input text is left as it is.
    if (m_isProcessing)
        return;
    setInputText(u"Proceed with the assumption: "_s + skipped.assumption);
    send();
}

// Closes the question without answering it: unlike skipClarificationWithAssumption(), it sends no
// message and records no lesson, though both count a dismissed turn.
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
    // Taking the continuation out of the member makes a second call, such as a double click, find
    // it empty and return, so one decision is passed on per question.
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

// Only the exact word "refine" gives refine; any other text, the empty string included, means
// stop.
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
    // Compared before the move, since the argument's value can't be relied on afterwards. The
    // signal follows the assignment so that handlers read the new suggestion.
    const bool changed = !(m_pendingWorkflowSuggestion == suggestion);
    m_pendingWorkflowSuggestion = std::move(suggestion);
    if (changed)
        emit pendingWorkflowSuggestionChanged();
}

// step.order counts from 0, so order 0 prints as "1. " and order 2 as "3. ". The lines keep the
// sequence of toolSequence and are not sorted by that number. Learned text passes through
// PromptQuoting before it joins the instruction.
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
    if (m_isProcessing || (m_activeConversation && isClaimedElsewhere(m_activeConversation->id))) {
        setErrorMessage(QString::fromUtf8(kStillRunningText));
        return;
    }
    const WorkflowSuggestion accepted = *m_pendingWorkflowSuggestion;
    setPendingWorkflowSuggestion(std::nullopt);
    if (!m_activeConversation)
        return;
    // The messages go onto a copy that is handed to startTurn(); nothing is added to
    // m_activeConversation here. The instruction is appended before the exemplar, so the steps
    // stand ahead of the request they apply to.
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
    // The first request in line is the one shown to the user; the others wait behind it. The
    // getters down to pendingMCPAuthRequirement() read that same entry and give an empty value
    // when the line is empty.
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

QString ChatViewModel::pendingMCPServiceID() const
{
    return m_mcpApprovals.isEmpty() ? QString() : m_mcpApprovals.first().service.id;
}

QString ChatViewModel::pendingMCPServiceSummary() const
{
    return m_mcpApprovals.isEmpty() ? QString() : m_mcpApprovals.first().service.summary;
}

QString ChatViewModel::pendingMCPSystemImage() const
{
    return m_mcpApprovals.isEmpty() ? QString() : m_mcpApprovals.first().service.systemImage;
}

QString ChatViewModel::pendingMCPAuthRequirement() const
{
    return m_mcpApprovals.isEmpty() ? QString() : toString(m_mcpApprovals.first().service.authRequirement);
}

// Looks up what is already stored for the request now shown, keyed by credential name. A
// credential with no stored value is left out of the map rather than given as an empty string.
QVariantMap ChatViewModel::savedMCPCredentials() const
{
    QVariantMap saved;
    if (m_mcpApprovals.isEmpty())
        return saved;
    const MCPServiceEntry& service = m_mcpApprovals.first().service;
    const KeychainHelper& keychain = KeychainHelper::shared();
    if (service.id == u"email"_s) {
        // The e-mail tools keep the password under the account's address.
        const QString address = m_settingsStore.settings().emailConfig.username;
        if (!address.isEmpty()) {
            saved.insert(u"EMAIL_ADDRESS"_s, address);
            if (const std::optional<QString> password = keychain.readAPIKey(u"email_"_s + address))
                saved.insert(u"EMAIL_PASSWORD"_s, *password);
        }
        return saved;
    }
    // The keychain name is built from the service id and the key: id "abc" with key "TOKEN" is
    // looked up as "plugin_abc_TOKEN". A value stored under any other form is not found here.
    for (const QString& key : service.envVarKeys) {
        if (const std::optional<QString> value = keychain.readAPIKey(u"plugin_"_s + service.id + u'_' + key))
            saved.insert(key, *value);
    }
    return saved;
}

QVariantList ChatViewModel::emailProviderChoices()
{
    return {};
}

// The arguments are taken by value because the coroutine outlives the call: a reference could
// dangle once it suspends to wait for an answer.
QCoro::Task<MCPApprovalResult> ChatViewModel::requestApproval(MCPServiceEntry service, QString reason,
                                                              CancelToken cancel)
{
    if (cancel.isCancelled())
        co_return MCPApprovalResult::cancelled();
    // A chat-platform turn answers its own requests: nobody at the window
    // is asked about them.
    if (const std::shared_ptr<MCPApprovalDelegate> platform =
            m_serviceTurn ? m_serviceTurn->approvalDelegate : nullptr) {
        // Service and reason can be moved away because this branch returns. The local shared
        // pointer keeps the delegate alive across the wait, even if the service turn ends
        // meanwhile.
        QCoro::Task<MCPApprovalResult> asking = platform->requestApproval(std::move(service), std::move(reason), cancel);
        const MCPApprovalResult answer = co_await asking;
        co_return answer;
    }
    const auto continuation = std::make_shared<MCPApprovalContinuation>();
    // Requests are told apart by this id, not by their position, which shifts as earlier ones are
    // answered, nor by their service, which may ask twice.
    const QUuid id = QUuid::createUuid();
    m_mcpApprovals.append(MCPApprovalRequest{id, std::move(service), std::move(reason), continuation});
    // Only a request that becomes the first changes what is shown; one that joins behind another
    // sends no signal.
    if (m_mcpApprovals.size() == 1)
        emit pendingMCPApprovalChanged();
    // The caller gave up: the question leaves the line, and the sheet
    // closes if it was the one shown.
    QPointer<ChatViewModel> self(this);
    // Held in a named local, so the registration lives in the coroutine's frame for as long as it
    // waits.
    const CancelToken::Registration withdrawal = cancel.onCancel([self, id, continuation] {
        QTimer::singleShot(0, [self, id, continuation] {
            if (self) {
                // A request no longer in line gives an index equal to the size: with two others
                // waiting, index 2 fails the test below and nothing is removed.
                const qsizetype index = std::find_if(self->m_mcpApprovals.cbegin(), self->m_mcpApprovals.cend(),
                                                     [&](const MCPApprovalRequest& r) { return r.id == id; })
                        - self->m_mcpApprovals.cbegin();
                if (index < self->m_mcpApprovals.size()) {
                    self->m_mcpApprovals.removeAt(index);
                    if (index == 0)
                        emit self->pendingMCPApprovalChanged();
                }
            }
            // Outside the check on self: the waiting caller gets its answer even when the view
            // model is gone.
            continuation->resume(MCPApprovalResult::cancelled());
        });
    });
    co_return co_await continuation->answer();
}

void ChatViewModel::resolveMCPApproval(MCPApprovalResult result)
{
    if (m_mcpApprovals.isEmpty())
        return;
    // The request leaves the line before the signal, so handlers that call the getters already see
    // the next one, or empty values.
    const MCPApprovalRequest answered = m_mcpApprovals.takeFirst();
    emit pendingMCPApprovalChanged();
    // The caller goes on at once when resumed: not from inside this call.
    QTimer::singleShot(0, this, [continuation = answered.continuation, result] { continuation->resume(result); });
}

// Any answer other than "approved" or "denied" counts as cancelled, so an unknown word never
// grants a connection. The credentials are read only for an approval.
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
