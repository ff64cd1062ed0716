#pragma once

#include "cost/CostGovernor.h"
#include "providers/ModelCallMeter.h"

#include <memory>

// The model-call meter over the cost governor: its caps decide before a
// request, its ledger holds one entry per answer. A model without a price
// still counts towards the caps, at the fallback rate, but the answer
// claims no cost it cannot know.
class CostLedgerMeter : public ModelCallMeter {
public:
    explicit CostLedgerMeter(std::shared_ptr<CostGovernor> governor) : m_governor(std::move(governor)) {}

    void admit(const std::optional<QUuid>& conversationID, ModelCallPurpose purpose) override;
    void record(AssistantMessage& answer, const TovimbleSettings& settings,
                const std::optional<QUuid>& conversationID) override;
    void recordCharge(const QString& provider, const QString& model, double usd, bool priced,
                      const std::optional<QUuid>& conversationID) override;

private:
    std::shared_ptr<CostGovernor> m_governor;
};
