/*
 * Runs one prompt as a separate assistant session on behalf of a parent tool call, and holds the
 * helpers its callers share. run builds a private router and service, bridges the allowed tools
 * back to the parent's router and reports the ending as a value. Callers then read the
 * conversation they own through reply and answersCostUSD. runWindowed spreads several such runs
 * over a few workers that share one counter, and RunCostMeter totals the model calls a caller
 * makes outside the children.
 */
#include "agent/subagents/ChildSession.h"

#include "agent/subagents/SubAgentToolProvider.h"
#include "assistant/AssistantService.h"
#include "assistant/AssistantToolRouter.h"
#include "assistant/ToolApprover.h"
#include "assistant/UtilityCompletion.h"
#include "conversation/Conversation.h"
#include "core/UuidText.h"
#include "cost/CostLedgerMeter.h"
#include "cost/TaskTokenBudgetService.h"
#include "providers/AssistantServiceError.h"
#include "providers/ProviderCredentials.h"
#include "settings/TovimbleSettingsStore.h"

#include <vector>

using namespace Qt::StringLiterals;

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

// Shared by the workers of one runWindowed call. It needs no lock because they take turns on one
// thread and switch only where they wait.
struct WindowState {
    qsizetype next = 0;
    qsizetype count = 0;
    std::function<bool()> mayStart;
    std::function<QCoro::Task<void>(qsizetype)> body;
};

// Takes the next body in order until none is left or no more may start.
QCoro::Task<void> windowWorker(std::shared_ptr<WindowState> state)
{
    // Asked again before every start. A refusal ends this worker, while bodies already under way
    // in the others run to their end.
    while (state->next < state->count && (!state->mayStart || state->mayStart())) {
        // The index is claimed before the wait below; otherwise another worker resuming meanwhile
        // could take the same one.
        const qsizetype index = state->next++;
        QCoro::Task<void> job = state->body(index);
        co_await job;
    }
}

}  // namespace

void RunCostMeter::admit(const std::optional<QUuid>& conversationID, ModelCallPurpose purpose)
{
    if (m_inner)
        m_inner->admit(conversationID, purpose);
}

void RunCostMeter::record(AssistantMessage& answer, const TovimbleSettings& settings,
                          const std::optional<QUuid>& conversationID)
{
    // The inner meter goes first because it gets the answer by reference and may set the cost that
    // is read below.
    if (m_inner)
        m_inner->record(answer, settings, conversationID);
    if (answer.metadata && answer.metadata->costUSD)
        m_totalUSD += *answer.metadata->costUSD;
}

void RunCostMeter::recordCharge(const QString& provider, const QString& model, double usd, bool priced,
                                const std::optional<QUuid>& conversationID)
{
    if (m_inner)
        m_inner->recordCharge(provider, model, usd, priced, conversationID);
    // Added whatever `priced` says, so the total follows the amount alone.
    m_totalUSD += usd;
}

const QSet<QString>& ChildSession::dispatcherTools()
{
    static const QSet<QString> names{u"task"_s, u"wide_research"_s, u"fast_mode"_s};
    return names;
}

const QSet<QString>& ChildSession::readOnlyResearchSet()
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

QSet<QString> ChildSession::parentToolNames(const ChildSessionServices& services)
{
    // The pointer turns null once the router is deleted; the set is then empty and callers end up
    // with no parent tools.
    if (!services.parentRouter)
        return {};
    const QStringList names = services.parentRouter->availableToolNames();
    return QSet<QString>(names.begin(), names.end());
}

QCoro::Task<ChildSessionEnd> ChildSession::run(ChildSessionServices services, ChildSessionSetup setup, QString prompt,
                                               Conversation* conversation, CancelToken cancel)
{
    // Reported as a failure, not thrown, so that a caller handles it like any other failed turn.
    if (!services.settingsStore || !services.session || !services.keychain)
        co_return ChildSessionEnd{u"the assistant is not set up"_s, std::nullopt};

    // An absent or unreadable id becomes the null UUID.
    const QUuid parentConversation =
        setup.tag.parentConversationID ? parseUuid(*setup.tag.parentConversationID).value_or(QUuid()) : QUuid();
    // The router and the service live in this coroutine's frame until the turn is over. The
    // service is declared later and so is destroyed first, before the router it was given.
    AssistantToolRouter childRouter(services.settingsStore);
    childRouter.setPermissionMatrix(services.permissionMatrix);
    childRouter.setApprover(std::make_shared<ParentAsksApprover>());
    // The parent's router keeps the one cache of results.
    childRouter.setResultCachingEnabled(false);
    // Never a dispatcher, whatever the caller asked for.
    setup.allowlist -= dispatcherTools();
    // Must follow the subtraction above, since the bridge is built from the allowlist as it stands
    // here.
    childRouter.register_(
        std::make_shared<SubAgentToolProvider>(services.parentRouter, setup.allowlist, parentConversation));
    // These go straight onto the child's router, beside the bridge, so the allowlist given to the
    // bridge does not cover them.
    for (const std::shared_ptr<VMAppToolProvider>& provider : std::as_const(setup.ownProviders))
        childRouter.register_(provider);

    AssistantService child(*services.settingsStore, childRouter, *services.session, services.oauthManager,
                           *services.keychain);
    AssistantServiceCollaborators& collaborators = child.collaborators();
    collaborators.apiGateway = services.apiGateway;
    collaborators.eventStore = services.eventStore;
    collaborators.costGovernor = services.costGovernor;
    if (!services.budgetDirectory.isEmpty()) {
        auto budget = std::make_shared<TaskTokenBudgetService>(services.budgetDirectory);
        // Half the app's default limit per class; no limit stays none.
        for (TaskComplexity complexity : allTaskComplexities()) {
            // A limit of 1 stays 1, because halving it would give 0, which means no limit. A limit
            // of 50001 becomes 25000.
            const qint64 limit = budget->taskLimit(complexity);
            budget->setTaskLimit(complexity, limit <= 0 ? 0 : limit == 1 ? 1 : limit / 2);
        }
        collaborators.taskTokenBudget = budget;
    }
    child.setEventTag(setup.tag);
    child.setMaxLoopsPerSend(setup.maxLoops);
    child.setForceComplexClassification(true);
    child.setMaxTokensPerConversation(setup.tokenCap);

    ChildSessionEnd end;
    // A std::exception from the turn becomes `failure`, so a caller that must tell a cancelled
    // turn from a failed one has to ask its own token afterwards.
    try {
        QCoro::Task<void> turn = child.send(prompt, conversation, false, cancel);
        co_await turn;
        // Reached only when send returned without throwing, so an ending never carries both a
        // failure and a cap.
        end.stepCap = child.lastTurnStepCap();
    } catch (const std::exception& error) {
        end.failure = QString::fromUtf8(error.what());
    }
    co_return end;
}

std::shared_ptr<ModelCallMeter> ChildSession::appMeter(const ChildSessionServices& services)
{
    // A meter that was handed in wins over one built on the governor. A null result is fine for
    // RunCostMeter, which then only adds up.
    if (services.meter)
        return services.meter;
    if (services.costGovernor)
        return std::make_shared<CostLedgerMeter>(services.costGovernor);
    return nullptr;
}

std::optional<QString> ChildSession::newestAssistantText(const Conversation& conversation)
{
    for (auto it = conversation.messages.crbegin(); it != conversation.messages.crend(); ++it) {
        if (it->role == MessageRole::assistant && !it->text.trimmed().isEmpty())
            return it->text;
    }
    return std::nullopt;
}

std::optional<QString> ChildSession::reply(const Conversation& conversation, const ChildSessionEnd& end)
{
    // `failure` is not looked at here, so a caller checks it first; text written before a failed
    // turn broke off would otherwise pass for an answer.
    const std::optional<QString> text = newestAssistantText(conversation);
    if (!end.stepCap)
        return text;
    const QString statement = AssistantService::stepCapStatement(*end.stepCap);
    return text ? *text + u"\n\n"_s + statement : statement;
}

double ChildSession::answersCostUSD(const Conversation& conversation)
{
    double total = 0;
    for (const AssistantMessage& message : conversation.messages) {
        if (message.role == MessageRole::assistant && message.metadata && message.metadata->costUSD)
            total += *message.metadata->costUSD;
    }
    return total;
}

QCoro::Task<void> ChildSession::runWindowed(qsizetype count, qsizetype window, std::function<bool()> mayStart,
                                            std::function<QCoro::Task<void>(qsizetype)> body)
{
    auto state = std::make_shared<WindowState>();
    state->count = count;
    state->mayStart = std::move(mayStart);
    state->body = std::move(body);
    std::vector<QCoro::Task<void>> workers;
    // Five bodies with a window of 2 get two workers, three with a window of 8 get three, and a
    // window of 0 still gets one. A count of 0 gets none.
    const qsizetype workerCount = std::min(std::max<qsizetype>(window, 1), count);
    workers.reserve(size_t(std::max<qsizetype>(workerCount, 0)));
    // A QCoro task starts running when it is created, so the first bodies start here, in order,
    // each up to its first real wait.
    for (qsizetype i = 0; i < workerCount; ++i)
        workers.push_back(windowWorker(state));
    // Waits for each worker in turn. An exception passing through here would return to the caller
    // while later workers were still running, hence the rule that bodies must not throw.
    for (QCoro::Task<void>& worker : workers)
        co_await worker;
}

QCoro::Task<QString> ChildSession::utilityCompletion(ChildSessionServices services,
                                                     std::shared_ptr<ModelCallMeter> meter, QUuid conversationID,
                                                     QString systemText, QString userText,
                                                     std::optional<qint64> maxTokens, CancelToken cancel)
{
    // Needs the same three services as run, but throws, since a plain string has no room for a
    // failure.
    if (!services.settingsStore || !services.session || !services.keychain)
        throw AssistantServiceError::noModelConfigured();
    UtilityCompletionOptions options;
    options.maxTokens = maxTokens;
    options.gateway = services.apiGateway;
    options.meter = std::move(meter);
    options.conversationID = conversationID;
    QCoro::Task<QString> completion = requestUtilityCompletion(
        services.settingsStore->settings(), services.session,
        ProviderCredentials(*services.keychain, services.oauthManager), std::move(systemText), std::move(userText),
        std::move(options), std::move(cancel));
    QString reply = co_await completion;
    co_return reply;
}
