// What a turn records of each answer and tool call: costs, token totals
// and budgets, replay counters, and the agent events with their trace tags.
#include "assistant/AssistantService.h"

#include "branching/MessageHistory.h"
#include "core/Saturating.h"
#include "core/UuidText.h"
#include "cost/CostLedgerMeter.h"
#include "cost/TaskTokenBudget.h"
#include "providers/ProviderFamily.h"
#include "storage/AgentEventStore.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Formatting the double with no decimals avoids exponent notation, so 1700000000000 is written out
// in full. Millisecond times of this size are far below 2^53, so the conversion loses nothing.
QString epochMsText(const QDateTime& time)
{
    return QString::asprintf("%.0f", double(time.toMSecsSinceEpoch()));
}

} // namespace

// The parent's ID is passed on as it stands, without checking that it is a UUID;
// ledgerConversation, by contrast, has to parse it.
QString AssistantService::eventConversationID(const Conversation& conversation) const
{
    if (m_eventTag && m_eventTag->parentConversationID)
        return *m_eventTag->parentConversationID;
    return uuidText(conversation.id);
}

QString AssistantService::eventMessageID(const QUuid& answerID) const
{
    if (m_eventTag && m_eventTag->parentMessageID)
        return *m_eventTag->parentMessageID;
    return uuidText(answerID);
}

// Builds a new meter on each call, all sharing the one governor. Callers must handle null, which
// means there is no governor to charge.
std::shared_ptr<ModelCallMeter> AssistantService::modelCallMeter() const
{
    if (!m_collaborators.costGovernor)
        return nullptr;
    return std::make_shared<CostLedgerMeter>(m_collaborators.costGovernor);
}

std::optional<QUuid> AssistantService::ledgerConversation(const Conversation& conversation) const
{
    // A sub-agent's calls are paid for by the conversation that started it.
    if (m_eventTag && m_eventTag->parentConversationID) {
        // A parent ID that does not parse as a UUID falls through, and the call is charged to the
        // conversation's own ID.
        if (const std::optional<QUuid> parent = parseUuid(*m_eventTag->parentConversationID))
            return parent;
    }
    return conversation.id;
}

void AssistantService::addTagFields(QHash<QString, QString>& tags) const
{
    // Depth only tells tagged from untagged services; it does not count levels of nesting.
    tags.insert(u"depth"_s, m_eventTag ? u"1"_s : u"0"_s);
    if (m_eventTag) {
        tags.insert(u"parentToolCallID"_s, m_eventTag->parentToolCallID);
        // Missing slot values leave their keys out altogether, so a reader can tell "no slot" from
        // an empty one.
        if (m_eventTag->slotID)
            tags.insert(u"slotID"_s, *m_eventTag->slotID);
        if (m_eventTag->slotLabel)
            tags.insert(u"slotLabel"_s, *m_eventTag->slotLabel);
    }
    if (isShadowMode())
        tags.insert(u"shadow"_s, u"true"_s);
}

// Records one answer in a fixed order: cost, session total, task budget, replay counters, then the
// event. An answer without metadata is skipped entirely. The event comes last because its early
// return must not hold back the counters.
void AssistantService::recordAnswer(AssistantMessage& answer, const Conversation& conversation,
                                    const TovimbleSettings& settings)
{
    if (!answer.metadata)
        return;
    // A reference into the answer, read again for the latency after the meter has been handed the
    // same answer; the metadata object must therefore stay in place until the event is built.
    const MessageMetadata& metadata = *answer.metadata;
    const ModelCallUsage usage = ModelCallUsage::of(metadata, settings.modelProvider);
    const qint64 input = usage.input;
    const qint64 output = usage.output;
    const qint64 cacheRead = usage.cacheRead;
    const qint64 cacheWrite = usage.cacheWrite;
    const qint64 billedInput = usage.billedInput;
    const qint64 allTokens = usage.billedTotal();
    const QString provider = toString(settings.modelProvider);
    const QString model = settings.effectiveModelName();

    // Cost, through the meter every model call goes through.
    if (const std::shared_ptr<ModelCallMeter> meter = modelCallMeter())
        meter->record(answer, settings, ledgerConversation(conversation));

    // Tokens: the session total counts what was sent and received, not
    // what the cache served.
    const qint64 tokens = saturatingSum(input, output);
    // With input 1000, output 200 and cacheRead 5000, the total grows by 1200. Saturating sums
    // keep it from wrapping round on overflow.
    if (tokens > 0)
        setSessionTokenTotal(saturatingSum(m_sessionTokenTotal, tokens));
    // A child's tokens count towards the month like any others; it only
    // opens no task of its own.
    if (const std::shared_ptr<TaskTokenBudget> budget = m_collaborators.taskTokenBudget)
        budget->recordTokens(tokens);
    // Input and output are summed separately, and only while a replay is being built, so answers
    // outside one leave the counters untouched.
    if (m_currentReplayBuilder) {
        m_replayInputTokens = saturatingSum(m_replayInputTokens, input);
        m_replayOutputTokens = saturatingSum(m_replayOutputTokens, output);
    }

    // The apiCall event.
    const std::shared_ptr<AgentEventStore> eventStore = m_collaborators.eventStore;
    // The test uses the billed total, not the input and output sum above. An answer with nothing
    // billed logs no event, though its cost and tokens have already been passed on.
    if (!eventStore || allTokens < 1)
        return;
    const QDateTime end = QDateTime::currentDateTimeUtc();
    // The start is worked back from the end: an end at 10000 ms with a latency of 1500 gives 8500.
    // The cast drops any fraction of a millisecond, and without a latency start and end are equal.
    const QDateTime start = metadata.latencyMs ? end.addMSecs(-qint64(*metadata.latencyMs)) : end;
    QHash<QString, QString> tags{
        {u"provider"_s, provider},
        {u"model"_s, model},
        {u"inputTokens"_s, QString::number(input)},
        {u"outputTokens"_s, QString::number(output)},
        {u"cacheCreationTokens"_s, QString::number(cacheWrite)},
        {u"cacheReadTokens"_s, QString::number(cacheRead)},
        {u"billedInputTokens"_s, QString::number(billedInput)},
        {u"startEpochMs"_s, epochMsText(start)},
        {u"endEpochMs"_s, epochMsText(end)},
    };
    addTagFields(tags);
    AgentEvent event = AgentEvent::make(AgentEventType::apiCall, EventLogLevel::debug);
    event.toolName = u"llm:"_s + provider;
    event.outputStatus = true;
    event.durationMs = metadata.latencyMs;
    // This is the billed total, so it can differ from the amount added to the session total for
    // the same answer.
    event.tokensUsed = allTokens;
    event.metadata = encodeEventMetadata(tags);
    event.conversationID = eventConversationID(conversation);
    event.messageID = eventMessageID(answer.id);
    eventStore->log(event);
}

// Logs one finished tool call at the user-facing level, whereas model calls are logged at debug
// level. Without an event store it does nothing.
void AssistantService::logToolCallEvent(const ToolCall& call, const ToolResultPayload& result,
                                        const QString& fullText, const Conversation& conversation,
                                        const QUuid& answerID, const QDateTime& start, double durationMs)
{
    const std::shared_ptr<AgentEventStore> eventStore = m_collaborators.eventStore;
    if (!eventStore)
        return;
    // outputBytes is measured on fullText as handed in, not on the result payload, and in UTF-8
    // bytes rather than characters: "é" counts as 2.
    QHash<QString, QString> tags{
        {u"toolCallID"_s, call.id},
        {u"inputBytes"_s, QString::number(toolInputByteCount(call.arguments))},
        {u"outputBytes"_s, QString::number(fullText.toUtf8().size())},
        {u"startEpochMs"_s, epochMsText(start)},
        {u"endEpochMs"_s, epochMsText(QDateTime::currentDateTimeUtc())},
    };
    addTagFields(tags);
    AgentEvent event = AgentEvent::make(AgentEventType::toolCall, EventLogLevel::userFacing);
    event.toolName = call.name;
    event.outputStatus = !result.isError;
    // The duration is the caller's own measurement, while endEpochMs is read from the clock here,
    // so end minus start need not equal it exactly.
    event.durationMs = durationMs;
    // The error code is set only for failed calls; a successful one keeps whatever
    // AgentEvent::make put there.
    if (result.isError)
        event.errorCode = u"TOOL_ERROR"_s;
    event.metadata = encodeEventMetadata(tags);
    event.conversationID = eventConversationID(conversation);
    event.messageID = eventMessageID(answerID);
    eventStore->log(event);
}
