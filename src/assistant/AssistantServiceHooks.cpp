// The hooks around a turn: the replay record, the grounding check of the
// final reply, and the return of the service's state to rest.
#include "assistant/AssistantService.h"

#include "assistant/CollaborationManager.h"
#include "assistant/GroundingChecker.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/PersonaManager.h"
#include "assistant/LongRunningNotificationManager.h"
#include "core/Logging.h"
#include "cost/TaskTokenBudget.h"
#include "assistant/UserProfileStore.h"
#include "assistant/ReplayStore.h"
#include "assistant/VMDesktopState.h"

#include <QJsonDocument>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

// Gathers what the replay record holds besides the messages. send() calls it before the turn's
// first model call, so persona, collaborator, tools and settings are those in force at the start.
// A missing collaborator just leaves its fields unset.
ReplayContext AssistantService::buildReplayContext(const TovimbleSettings& settings, const QUuid& conversationID) const
{
    ReplayContext context;
    if (m_collaborators.personaManager) {
        if (const std::optional<ExpertPersona>& persona = m_collaborators.personaManager->activePersona()) {
            context.activePersonaID = persona->id;
            context.activePersonaName = persona->name;
        }
    }
    if (m_collaborators.collaborationManager) {
        if (const std::optional<CollaborationAgent> agent = m_collaborators.collaborationManager->activeAgent(conversationID)) {
            context.activeCollaborationAgentID = agent->id;
            context.activeCollaborationAgentName = agent->name;
        }
    }
    // As last read: the turn's first model call reads the files again and
    // puts what it read here.
    if (const std::shared_ptr<UserProfileStore> store = m_collaborators.userProfileStore) {
        const UserProfileTexts profile = store->lastReadTexts();
        context.soulContent = profile.soul;
        context.memoriesContent = profile.memories;
    }
    QStringList names = m_toolRouter.availableToolNames();
    // Sorted before hashing, so the order in which the router lists its tools cannot change the
    // hash.
    std::sort(names.begin(), names.end());
    context.toolCatalogHash = ReplayContext::computeToolCatalogHash(names);
    context.toolNames = names;
    // These follow the router's own order, not the sorted names, so an index into toolNames does
    // not find the matching definition. The format is the same whichever provider the turn uses.
    for (const QJsonObject& definition : m_toolRouter.toolDefinitions(ToolDefinitionFormat::anthropic))
        context.toolDefinitionsJSON.append(QString::fromUtf8(QJsonDocument(definition).toJson(QJsonDocument::Compact)));

    // A replay file is kept in the clear: nothing private goes into it.
    context.sanitizedSettings = ReplayContext::sanitizedSettingsOf(settings);
    return context;
}

// Has the last assistant message checked, writes the verdict into its metadata and, where there is
// a correction, rewrites its text. send() awaits it after finishReplay(), so the replay keeps the
// reply as the model gave it, and before endTurn(), so listeners read the corrected text.
QCoro::Task<void> AssistantService::groundReply(Conversation* conversation, TovimbleSettings settings)
{
    if (settings.groundingMode == GroundingMode::off)
        co_return;
    const std::shared_ptr<GroundingChecker> checker = m_collaborators.groundingChecker;
    if (!checker || m_eventTag)
        co_return;
    // An index is kept across the await, not a reference, because the message list may grow or
    // move to other memory meanwhile.
    qsizetype target = -1;
    for (qsizetype i = conversation->messages.size() - 1; i >= 0; --i) {
        if (conversation->messages.at(i).role == MessageRole::assistant) {
            target = i;
            break;
        }
    }
    if (target < 0)
        co_return;
    const QString reply = conversation->messages.at(target).text;
    const QString trimmed = reply.trimmed();
    if (trimmed.isEmpty())
        co_return;

    setActivity(VMAgentStatus::thinking, u"Verifying claims…"_s);
    setCurrentActivity(u"Grounding check"_s);
    const QPointer<AssistantService> self(this);
    GroundingVerdict verdict;
    try {
        QCoro::Task<GroundingVerdict> verifying = checker->verify(trimmed, conversation->id);
        verdict = co_await verifying;
    } catch (const std::exception& error) {
        // The checker should never throw; a reply it could not check counts as unknown.
        qCWarning(lcAssistant, "AssistantService: grounding check failed — %s", error.what());
    }
    // Tested before the conversation is read again: without the service neither it nor the members
    // may be touched.
    if (!self)
        co_return;
    // The conversation may have changed while the checker ran.
    if (target >= conversation->messages.size() || conversation->messages.at(target).text != reply)
        co_return;

    // Taken only after the await. The non-const access may detach the list, and no suspension
    // follows that could make the reference stale.
    AssistantMessage& message = conversation->messages[target];
    // Starts from the metadata already there, so marks such as wasShadow survive the write below.
    MessageMetadata metadata = message.metadata.value_or(MessageMetadata());
    switch (verdict.status) {
    case GroundingResultStatus::verified:
        metadata.groundingStatus = u"verified"_s;
        break;
    case GroundingResultStatus::unknown:
        metadata.groundingStatus = u"unknown"_s;
        break;
    case GroundingResultStatus::failed:
        metadata.groundingStatus = u"corrected"_s;
        metadata.groundingNote = verdict.correction;
        // Without a correction the text stays as it was and only the metadata changes.
        if (verdict.correction) {
            // For reply "A" and correction "B", preSend puts B first and A under "Original
            // reply:"; the other modes keep A first and add B below it. Both use the untrimmed
            // reply.
            if (settings.groundingMode == GroundingMode::preSend) {
                message.text = u"I incorrectly stated something. Verified state:\n"_s + *verdict.correction
                    + u"\n\nOriginal reply:\n"_s + reply;
            } else {
                message.text = reply + u"\n\n[✗ Grounding check failed]\n"_s + *verdict.correction;
            }
        }
        break;
    }
    message.metadata = metadata;
    notifyConversationUpdated(*conversation);
}

// Reached from send() after success and failure alike, and from abandonActiveTurn(). The first
// call takes the builder, so a second one for the same turn returns at once.
void AssistantService::finishReplay(const Conversation& conversation)
{
    if (!m_collaborators.replayStore || !m_currentReplayBuilder)
        return;
    // Moved out before the privacy test, so the recording is dropped on every way out of here and
    // cannot leak into the next turn.
    const std::unique_ptr<ReplaySnapshotBuilder> builder = std::move(m_currentReplayBuilder);
    // A conversation deleted during the turn reads private now: no copy of
    // it is written.
    if (effectivePrivacy(conversation) != ConversationPrivacy::normal)
        return;
    const ReplaySnapshot snapshot =
        builder->build(conversation, ReplaySnapshotBuilder::finalAssistantMessage(conversation),
                       std::max<qint64>(0, m_replayInputTokens), std::max<qint64>(0, m_replayOutputTokens));
    // A replay that cannot be saved is only logged; it must not turn a finished turn into a failed
    // one.
    try {
        m_collaborators.replayStore->save(snapshot);
    } catch (const std::exception& error) {
        qCCritical(lcAssistant, "ReplayStore.save failed: %s", error.what());
    }
}

// Ends the budget task only if this turn began it. A task that was already active when send()
// started belongs to another caller, who still counts on it.
void AssistantService::releaseTaskBudget(bool startedTaskBudget)
{
    if (startedTaskBudget && m_collaborators.taskTokenBudget)
        m_collaborators.taskTokenBudget->endTask();
}

// Must get the same key that send() gave to beginTask(). The key is passed even if the settings
// kept send() from beginning a notification task.
void AssistantService::finishTurnState(const QString& turnKey)
{
    setIsProcessing(false);
    setStreamingText(QString());
    setActivity(VMAgentStatus::idle, QString());
    setCurrentActivity(QString());
    if (m_collaborators.notificationManager)
        m_collaborators.notificationManager->endTask(turnKey, std::nullopt);
    if (const std::shared_ptr<VMDesktopState> vmState = m_collaborators.vmState.lock())
        vmState->setCurrentConversationID(std::nullopt);
}
