#pragma once

#include "cost/PricingTable.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QUuid>

#include <optional>

// What the spending caps say about going on.
struct BudgetDecision {
    enum class Kind { ok, warn, pause, block };

    Kind kind = Kind::ok;
    QString scope;  // which cap was reached
    double current = 0;
    double limit = 0;

    bool operator==(const BudgetDecision&) const = default;
};

// One priced model call in the cost ledger.
struct CostLedgerEntry {
    QUuid id;
    QDateTime timestamp;
    std::optional<QUuid> conversationID;
    std::optional<QUuid> messageID;
    QString provider;
    QString model;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    double costUSD = 0;
    // No price was known: `costUSD` is the fallback rate's estimate, which
    // the caps count but which is shown as unpriced.
    bool unpriced = false;

    // Compact form of the ledger file: the optional ids and "unpriced" only
    // when present; the timestamp in whole seconds.
    QJsonObject toJson() const;
    // Throws JsonDecodeError.
    static CostLedgerEntry fromJson(const QJsonValue& value);

    bool operator==(const CostLedgerEntry&) const = default;
};

// The dollars of one call, and whether they come from a known price.
struct CallCost {
    double usd = 0;
    bool priced = true;
};

// What a turn needs of the cost governor: the caps checked before each
// model call, the prices, and the ledger every answer is recorded in. The
// governor of the cost subsystem implements it. Main thread.
class CostGovernor {
public:
    virtual ~CostGovernor() = default;

    // A turn starts: the spending of this turn counts from 0.
    virtual void resetTurnCost() = 0;
    // The per-conversation, daily and monthly caps, in that order. A pause
    // is noted as the one the person is asked about.
    virtual BudgetDecision checkBudget(const QUuid& conversationID) = 0;
    // The same answer without noting a pause: for a call that the pause
    // cannot send again.
    virtual BudgetDecision budgetDecision(const QUuid& conversationID) const = 0;
    // The prices for a provider and a model, or nothing when none is known.
    virtual std::optional<ModelPricing> pricing(const QString& provider, const QString& model) const = 0;
    // Appends to the ledger, adds to the totals and saves; never throws.
    virtual void record(const CostLedgerEntry& entry) = 0;

    // The dollars of one call at the known prices; a model without a price
    // is estimated at the fallback rate and marked unpriced.
    CallCost callCost(const QString& provider, const QString& model, qint64 input, qint64 output, qint64 cacheRead,
                      qint64 cacheWrite) const;

    // Every amount shown anywhere: "$0", "$0.0042", "$0.500", "$12.35".
    static QString formatUSD(double amount);
};
