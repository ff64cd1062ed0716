// The chat view model applying what a turn streams: replies, tool calls,
// compaction events and CodeAct output.
#include "chat/ChatViewModel.h"
#include "chat/ChatViewModelTurn.h"

#include "conversation/ConversationStore.h"
#include "automation/AutonomousTaskRunner.h"
#include "core/DetachedTask.h"
#include "core/Logging.h"
#include "core/UuidText.h"

using namespace Qt::StringLiterals;
using namespace chatvm;

namespace {

// An assistant message standing in for a reply that is still streaming.
AssistantMessage streamingPlaceholder(const QUuid& messageID, QString text, std::optional<QList<ToolCall>> toolCalls)
{
    AssistantMessage message = AssistantMessage::make(MessageRole::assistant, std::move(text));
    message.id = messageID;
    message.toolCalls = std::move(toolCalls);
    return message;
}

} // namespace

// MARK: Streaming

void ChatViewModel::noteStreamedReply(Turn& turn, const StreamingEvent& event)
{
    turn.streamed.note(event);
    if (event.as<StreamingEvent::ContentDelta>() && turn.onStreamedText && turn.streamed.live())
        turn.onStreamedText(turn.streamed.live()->text);
}

void ChatViewModel::handleStreamingEvent(const StreamingEvent& event)
{
    // Events belong to the conversation of the turn whose call runs;
    // another conversation may be open meanwhile.
    Turn* turn = m_serviceTurn.get();
    // A task runner's turn streams into the runner's own conversation,
    // shown here while it is the open one.
    std::optional<QUuid> runnerTarget;
    if (!turn && m_taskRunner && m_taskRunner->isTurnInFlight()) {
        runnerTarget = m_taskRunner->turnConversationID();
        if (!runnerTarget)
            return;
    }
    if (turn)
        noteStreamedReply(*turn, event);
    const std::optional<QUuid> target = turn ? std::optional<QUuid>(turn->working.id)
        : runnerTarget                        ? runnerTarget
        : m_activeConversation                ? std::optional(m_activeConversation->id)
                                              : std::nullopt;
    const bool targetIsOpen = m_activeConversation && target == m_activeConversation->id;

    if (const auto* started = event.as<StreamingEvent::Started>()) {
        if (!targetIsOpen || indexOfMessageID(*m_activeConversation, started->messageID) >= 0)
            return;
        m_activeConversation->messages.append(streamingPlaceholder(started->messageID, QString(), std::nullopt));
        publishStreamed();
    } else if (const auto* delta = event.as<StreamingEvent::ContentDelta>()) {
        // A turn of a conversation not open here (a chat platform's) streams
        // to its own listeners only.
        if (!targetIsOpen) {
            if (!turn && !m_activeConversation)
                qCCritical(lcAssistant, "contentDelta arrived but activeConversation is nil — delta lost");
            return;
        }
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
        if (!targetIsOpen) {
            if (!turn && !m_activeConversation)
                qCCritical(lcAssistant, "toolCallReady arrived but activeConversation is nil — call lost");
            return;
        }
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
    if (m_autoRun.unlisted == conversation.id) {
        m_autoRun.unlisted.reset();
        storeConversation(conversation);
    }
    if (m_activeConversation && m_activeConversation->id == conversation.id)
        applyConversationUpdate(conversation);
}

// MARK: CodeAct output and export

void ChatViewModel::appendCodeActOutput(const CodeActOutputChunk& chunk)
{
    CodeActLiveOutput& output =
        m_codeActLiveOutputs[CodeActBlockKey{chunk.conversationID, CodeActBlockID{chunk.messageID, chunk.toolCallID}}];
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
    const QString conversation = uuidText(chunk.conversationID);
    const QString message = chunk.messageID.isNull() ? QString() : uuidText(chunk.messageID);
    emit codeActOutputAppended(conversation, message, chunk.toolCallID, chunk.text, chunk.isStderr);
    emit codeActLiveOutputsChanged(conversation, message, chunk.toolCallID);
}

QVariantMap ChatViewModel::codeActLiveOutput(const QString& conversationID, const QString& messageID,
                                             const QString& toolCallID) const
{
    const CodeActBlockID block{parseUuid(messageID).value_or(QUuid()), toolCallID};
    const CodeActLiveOutput output =
        m_codeActLiveOutputs.value(CodeActBlockKey{parseUuid(conversationID).value_or(QUuid()), block});
    return {{u"stdout"_s, output.stdout_}, {u"stderr"_s, output.stderr_}};
}
