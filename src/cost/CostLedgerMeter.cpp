/*
 * Gates model calls on the governor's budget decision and turns finished ones into ledger entries.
 * The check comes before the request and refuses by throwing; recording comes after, from an
 * answer's token usage or from an amount already known. The governor is the only state held here,
 * and without one nothing is refused or recorded.
 */
#include "cost/CostLedgerMeter.h"

#include "core/Logging.h"
#include "providers/AssistantServiceError.h"

void CostLedgerMeter::admit(const std::optional<QUuid>& conversationID, ModelCallPurpose purpose)
{
    if (!m_governor)
        return;
    // A call that serves no conversation meets the daily and monthly caps.
    const QUuid charged = conversationID.value_or(QUuid());
    // A turn takes the non-const checkBudget, while an auxiliary call only asks through the const
    // budgetDecision. Both are refused alike below.
    const BudgetDecision decision =
        purpose == ModelCallPurpose::turn ? m_governor->checkBudget(charged) : m_governor->budgetDecision(charged);
    if (purpose == ModelCallPurpose::auxiliary
        && (decision.kind == BudgetDecision::Kind::block || decision.kind == BudgetDecision::Kind::pause))
        qCInfo(lcAssistant, "CostLedgerMeter: a call aside from the turn is not sent: the cap of %s is reached",
               qPrintable(decision.scope));
    if (decision.kind == BudgetDecision::Kind::block)
        throw AssistantServiceError::budgetBlocked(decision.scope, decision.current, decision.limit);
    if (decision.kind == BudgetDecision::Kind::pause)
        throw AssistantServiceError::budgetPaused(decision.scope, decision.current, decision.limit);
}

void CostLedgerMeter::record(AssistantMessage& answer, const TovimbleSettings& settings,
                             const std::optional<QUuid>& conversationID)
{
    if (!m_governor || !answer.metadata)
        return;
    const ModelCallUsage usage = ModelCallUsage::of(*answer.metadata, settings.modelProvider);
    // With no billed tokens there is no entry, and the answer's costUSD stays as it was.
    if (usage.billedTotal() <= 0)
        return;
    const QString provider = toString(settings.modelProvider);
    const QString model = settings.effectiveModelName();
    CostLedgerEntry entry;
    entry.id = QUuid::createUuid();
    entry.timestamp = QDateTime::currentDateTimeUtc();
    entry.conversationID = conversationID;
    entry.messageID = answer.id;
    entry.provider = provider;
    entry.model = model;
    entry.inputTokens = usage.input;
    entry.outputTokens = usage.output;
    entry.cacheReadTokens = usage.cacheRead;
    entry.cacheCreationTokens = usage.cacheWrite;
    // Pricing takes billedInput, whereas the entry keeps usage.input, so the cost can't always be
    // recomputed from the entry's token counts.
    const CallCost price =
        m_governor->callCost(provider, model, usage.billedInput, usage.output, usage.cacheRead, usage.cacheWrite);
    entry.costUSD = price.usd;
    entry.unpriced = !price.priced;
    m_governor->record(entry);
    // With usd 0.02 and priced false, the ledger gets 0.02 marked unpriced and the answer's cost
    // is cleared.
    answer.metadata->costUSD = price.priced ? std::optional<double>(price.usd) : std::nullopt;
}

void CostLedgerMeter::recordCharge(const QString& provider, const QString& model, double usd, bool priced,
                                   const std::optional<QUuid>& conversationID)
{
    // Written as a negation so that NaN is turned away along with zero and negative amounts.
    if (!m_governor || !(usd > 0))
        return;
    // No messageID or token counts are set, as the charge arrives as a bare amount.
    CostLedgerEntry entry;
    entry.id = QUuid::createUuid();
    entry.timestamp = QDateTime::currentDateTimeUtc();
    entry.conversationID = conversationID;
    entry.provider = provider;
    entry.model = model;
    entry.costUSD = usd;
    entry.unpriced = !priced;
    m_governor->record(entry);
}
