/*
 * Runs one child session for a parent's tool call and returns its final text. A call passes the
 * per-parent dispatch cap, then the in-flight cap, then the tool allowlist check, and only then is
 * a child started; a refusal at any step is thrown as a SubAgentError whose message says what went
 * wrong. The dispatch counts and the in-flight count live in the runner and are shared by all its
 * runs.
 */
#include "agent/subagents/SubAgentRunner.h"

#include "assistant/AssistantToolRouter.h"
#include "conversation/Conversation.h"

#include <algorithm>

using namespace Qt::StringLiterals;

SubAgentError SubAgentError::concurrencyLimitExceeded(int inFlight)
{
    return SubAgentError(SubAgentErrorCode::concurrencyLimitExceeded,
                         u"Sub-agent concurrency cap reached ("_s + QString::number(inFlight)
                             + u" in flight). Try again after another sub-agent finishes."_s);
}

SubAgentError SubAgentError::parentTurnLimitExceeded(int perTurn)
{
    return SubAgentError(SubAgentErrorCode::parentTurnLimitExceeded,
                         u"Sub-agent dispatch cap reached ("_s + QString::number(perTurn)
                             + u" per parent turn). Summarize results so far instead of fanning out further."_s);
}

SubAgentError SubAgentError::allowlistOutsideParent(const QStringList& missing)
{
    // Names at most the first five missing tools, which keeps the message short when a long list
    // is wrong.
    return SubAgentError(SubAgentErrorCode::allowlistOutsideParent,
                         u"Sub-agent allowlist contains tools the parent can't see: "_s
                             + missing.mid(0, 5).join(u", "_s)
                             + u". Allowlist must be a subset of the parent's tools."_s);
}

SubAgentError SubAgentError::sendFailed(const QString& reason)
{
    return SubAgentError(SubAgentErrorCode::sendFailed, u"Sub-agent run failed: "_s + reason);
}

SubAgentError SubAgentError::emptyAllowlist()
{
    return SubAgentError(SubAgentErrorCode::emptyAllowlist,
                         u"Sub-agent tool allowlist resolved to zero tools. Pass a non-empty `tool_allowlist` or "
                         "rely on the read-only default."_s);
}

namespace {

// Lowers the in-flight count on every way out of a run, a cancelled and
// destroyed one included.
struct InFlightGuard {
    // A reference to the runner's own counter, so the runner has to outlive every guard.
    int& count;
    explicit InFlightGuard(int& c) : count(c) { ++count; }
    ~InFlightGuard() { --count; }
    // A copy would lower the count a second time for a single raise.
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
};

}  // namespace

SubAgentRunner::SubAgentRunner(Services services) : m_services(std::move(services)) {}

// Counts one dispatch against its parent, or throws once kDispatchesPerParent have been counted. A
// call with neither id is not counted here, and only the in-flight cap limits it.
void SubAgentRunner::admit(const std::optional<QString>& parentConversationID,
                           const std::optional<QString>& parentMessageID)
{
    // A call whose message is unknown counts under its conversation, so it
    // is capped too.
    QString key;
    // The message id wins, so each parent message gets a fresh allowance. The "conversation "
    // prefix keeps the fallback keys apart from message ids in the same map.
    if (parentMessageID)
        key = *parentMessageID;
    else if (parentConversationID)
        key = u"conversation "_s + *parentConversationID;
    else
        return;
    const int count = m_dispatchedPerParent.value(key, 0);
    if (count >= kDispatchesPerParent)
        throw SubAgentError::parentTurnLimitExceeded(kDispatchesPerParent);
    // Each key is listed once, at its first dispatch, so the order is by first use and later
    // dispatches don't move it. The list and the map must hold the same keys.
    if (!m_dispatchedPerParent.contains(key))
        m_dispatchOrder.append(key);
    m_dispatchedPerParent.insert(key, count + 1);
    if (m_dispatchOrder.size() <= kPruneAbove)
        return;
    // Oldest first, never the entry just counted.
    for (qsizetype i = 0; i < m_dispatchOrder.size() && m_dispatchOrder.size() > kPruneTo;) {
        // The index moves only past the current key; a removal shifts the next entry into place.
        // With A, B, C listed, A current and room for two, A is skipped and B dropped. A dropped
        // parent would start again from zero.
        if (m_dispatchOrder.at(i) == key) {
            ++i;
            continue;
        }
        m_dispatchedPerParent.remove(m_dispatchOrder.at(i));
        m_dispatchOrder.removeAt(i);
    }
}

// Works out the child's tools: the requested ones if all are permitted, otherwise an error, and
// for an absent or empty list the read-only research tools the parent also has.
QSet<QString> SubAgentRunner::resolveAllowlist(const std::optional<QStringList>& toolAllowlist) const
{
    const QSet<QString> parentTools = ChildSession::parentToolNames(m_services);
    QSet<QString> allowlist;
    if (toolAllowlist && !toolAllowlist->isEmpty()) {
        QStringList missing;
        for (const QString& name : *toolAllowlist) {
            // Dispatcher tools are let through here and taken out below, so naming one beside
            // ordinary tools doesn't fail the call. A list of nothing else ends up empty and
            // throws.
            if (!parentTools.contains(name) && !ChildSession::dispatcherTools().contains(name))
                missing.append(name);
        }
        if (!missing.isEmpty())
            throw SubAgentError::allowlistOutsideParent(missing);
        allowlist = QSet<QString>(toolAllowlist->begin(), toolAllowlist->end());
    } else {
        allowlist = parentTools & ChildSession::readOnlyResearchSet();
    }
    // Children never start children of their own.
    allowlist -= ChildSession::dispatcherTools();
    if (allowlist.isEmpty())
        throw SubAgentError::emptyAllowlist();
    return allowlist;
}

QCoro::Task<QString> SubAgentRunner::run(QString prompt, std::optional<QStringList> toolAllowlist, qint64 maxTurns,
                                         QString parentToolCallID, std::optional<QString> parentConversationID,
                                         std::optional<QString> parentMessageID, CancelToken cancel)
{
    // Comes before the other checks, so a call refused by one of them has still used up one of its
    // parent's dispatches.
    admit(parentConversationID, parentMessageID);
    if (m_inflight >= kMaxInFlight)
        throw SubAgentError::concurrencyLimitExceeded(kMaxInFlight);
    // Nothing suspends between the check above and this raise, so another run on the same thread
    // can't slip in and take the last place.
    InFlightGuard inFlight(m_inflight);
    ChildSessionSetup setup;
    setup.allowlist = resolveAllowlist(toolAllowlist);
    setup.tag = AgentEventTag{parentToolCallID, parentConversationID, parentMessageID, std::nullopt, std::nullopt};
    // Zero or negative turns become 1, and anything above kMaxTurns is cut to it.
    setup.maxLoops = std::clamp<qint64>(maxTurns, 1, kMaxTurns);
    setup.tokenCap = kChildTokenCap;
    // Kept in this coroutine's frame because the child writes through the pointer; it has to last
    // until the reply has been read.
    Conversation conversation = Conversation::make();
    QCoro::Task<ChildSessionEnd> turn =
        ChildSession::run(m_services, std::move(setup), std::move(prompt), &conversation, std::move(cancel));
    const ChildSessionEnd end = co_await turn;
    if (end.failure)
        throw SubAgentError::sendFailed(*end.failure);
    // A child may end without failure and still have no reply, so the parent's model gets a
    // placeholder instead of nothing.
    co_return ChildSession::reply(conversation, end).value_or(u"(sub-agent produced no text reply)"_s);
}
