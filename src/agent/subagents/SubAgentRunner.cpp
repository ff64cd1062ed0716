#include "agent/subagents/SubAgentRunner.h"

#include "agent/subagents/SubAgentToolProvider.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/ToolApprover.h"
#include "conversation/Conversation.h"
#include "core/UuidText.h"
#include "cost/TaskTokenBudgetService.h"
#include "providers/AssistantServiceError.h"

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

// The child's router lets every allowlisted call through to the bridge:
// the parent's router, which the bridge calls, is the one that asks the
// person (in the parent conversation) or refuses.
class ParentAsksApprover : public ToolApprover {
public:
    QCoro::Task<ToolApprovalDecision> requestApproval(ToolApprovalRequest /*request*/, CancelToken cancel) override
    {
        cancel.throwIfCancelled();
        co_return ToolApprovalDecision::allowOnce;
    }
};

// Lowers the in-flight count on every way out of a run, a cancelled and
// destroyed one included.
struct InFlightGuard {
    int& count;
    explicit InFlightGuard(int& c) : count(c) { ++count; }
    ~InFlightGuard() { --count; }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;
};

QString childReply(const Conversation& conversation)
{
    for (auto it = conversation.messages.crbegin(); it != conversation.messages.crend(); ++it) {
        if (it->role == MessageRole::assistant && !it->text.trimmed().isEmpty())
            return it->text;
    }
    return u"(sub-agent produced no text reply)"_s;
}

}  // namespace

SubAgentRunner::SubAgentRunner(Services services) : m_services(std::move(services)) {}

const QSet<QString>& SubAgentRunner::dispatcherTools()
{
    static const QSet<QString> names{u"task"_s, u"wide_research"_s, u"fast_mode"_s};
    return names;
}

const QSet<QString>& SubAgentRunner::readOnlyResearchSet()
{
    // "notes_list" and "user_profile_read" stand in for note and memory
    // readers that do not exist; both read without touching shared state.
    static const QSet<QString> names{
        u"web_search"_s,         u"browser_navigate"_s, u"browser_read_page"_s, u"browser_search"_s,
        u"browser_extract_links"_s, u"browser_history"_s, u"browser_back"_s,      u"browser_fetch"_s,
        u"files_read"_s,         u"files_list"_s,       u"notes_list"_s,        u"code_view"_s,
        u"user_profile_read"_s,
    };
    return names;
}

void SubAgentRunner::admit(const std::optional<QString>& parentConversationID,
                           const std::optional<QString>& parentMessageID)
{
    // A call whose message is unknown counts under its conversation, so it
    // is capped too.
    QString key;
    if (parentMessageID)
        key = *parentMessageID;
    else if (parentConversationID)
        key = u"conversation "_s + *parentConversationID;
    else
        return;
    const int count = m_dispatchedPerParent.value(key, 0);
    if (count >= kDispatchesPerParent)
        throw SubAgentError::parentTurnLimitExceeded(kDispatchesPerParent);
    if (!m_dispatchedPerParent.contains(key))
        m_dispatchOrder.append(key);
    m_dispatchedPerParent.insert(key, count + 1);
    if (m_dispatchOrder.size() <= kPruneAbove)
        return;
    // Oldest first, never the entry just counted.
    for (qsizetype i = 0; i < m_dispatchOrder.size() && m_dispatchOrder.size() > kPruneTo;) {
        if (m_dispatchOrder.at(i) == key) {
            ++i;
            continue;
        }
        m_dispatchedPerParent.remove(m_dispatchOrder.at(i));
        m_dispatchOrder.removeAt(i);
    }
}

QSet<QString> SubAgentRunner::resolveAllowlist(const std::optional<QStringList>& toolAllowlist) const
{
    QSet<QString> parentTools;
    if (m_services.parentRouter) {
        const QStringList names = m_services.parentRouter->availableToolNames();
        parentTools = QSet<QString>(names.begin(), names.end());
    }
    QSet<QString> allowlist;
    if (toolAllowlist && !toolAllowlist->isEmpty()) {
        QStringList missing;
        for (const QString& name : *toolAllowlist) {
            if (!parentTools.contains(name) && !dispatcherTools().contains(name))
                missing.append(name);
        }
        if (!missing.isEmpty())
            throw SubAgentError::allowlistOutsideParent(missing);
        allowlist = QSet<QString>(toolAllowlist->begin(), toolAllowlist->end());
    } else {
        allowlist = parentTools & readOnlyResearchSet();
    }
    // Children never start children of their own.
    allowlist -= dispatcherTools();
    if (allowlist.isEmpty())
        throw SubAgentError::emptyAllowlist();
    return allowlist;
}

QCoro::Task<QString> SubAgentRunner::run(QString prompt, std::optional<QStringList> toolAllowlist, qint64 maxTurns,
                                         QString parentToolCallID, std::optional<QString> parentConversationID,
                                         std::optional<QString> parentMessageID, CancelToken cancel)
{
    admit(parentConversationID, parentMessageID);
    if (m_inflight >= kMaxInFlight)
        throw SubAgentError::concurrencyLimitExceeded(kMaxInFlight);
    InFlightGuard inFlight(m_inflight);
    const QSet<QString> allowlist = resolveAllowlist(toolAllowlist);
    if (!m_services.settingsStore || !m_services.session || !m_services.keychain)
        throw SubAgentError::sendFailed(u"the assistant is not set up"_s);

    const QUuid parentConversation =
        parentConversationID ? parseUuid(*parentConversationID).value_or(QUuid()) : QUuid();
    AssistantToolRouter childRouter(m_services.settingsStore);
    childRouter.setPermissionMatrix(m_services.permissionMatrix);
    childRouter.setApprover(std::make_shared<ParentAsksApprover>());
    // The parent's router keeps the one cache of results.
    childRouter.setResultCachingEnabled(false);
    childRouter.register_(
        std::make_shared<SubAgentToolProvider>(m_services.parentRouter, allowlist, parentConversation));

    AssistantService child(*m_services.settingsStore, childRouter, *m_services.session, m_services.oauthManager,
                           *m_services.keychain);
    AssistantServiceCollaborators& collaborators = child.collaborators();
    collaborators.apiGateway = m_services.apiGateway;
    collaborators.eventStore = m_services.eventStore;
    collaborators.costGovernor = m_services.costGovernor;
    if (!m_services.budgetDirectory.isEmpty()) {
        auto budget = std::make_shared<TaskTokenBudgetService>(m_services.budgetDirectory);
        // Half the app's default limit per class; no limit stays none.
        for (TaskComplexity complexity : allTaskComplexities()) {
            const qint64 limit = budget->taskLimit(complexity);
            budget->setTaskLimit(complexity, limit <= 0 ? 0 : limit == 1 ? 1 : limit / 2);
        }
        collaborators.taskTokenBudget = budget;
    }
    child.setEventTag(AgentEventTag{parentToolCallID, parentConversationID, parentMessageID, std::nullopt,
                                    std::nullopt});
    child.setMaxLoopsPerSend(std::clamp<qint64>(maxTurns, 1, kMaxTurns));
    child.setForceComplexClassification(true);
    child.setMaxTokensPerConversation(kChildTokenCap);

    Conversation conversation = Conversation::make();
    try {
        QCoro::Task<void> turn = child.send(prompt, &conversation, false, cancel);
        co_await turn;
    } catch (const AssistantServiceError& error) {
        throw SubAgentError::sendFailed(error.errorDescription());
    } catch (const SubAgentError&) {
        throw;
    } catch (const std::exception& error) {
        throw SubAgentError::sendFailed(QString::fromUtf8(error.what()));
    }
    QString reply = childReply(conversation);
    co_return reply;
}
