#pragma once

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

// The prices of one model, in dollars per million tokens.
struct ModelPricing {
    QString provider;
    QString model;
    double inputPerMTok = 0;
    double outputPerMTok = 0;
    std::optional<double> cacheReadPerMTok;
    std::optional<double> cacheWritePerMTok;

    // The dollars of one call. Cache reads and writes are part of the input
    // count, so the uncached input is what is left of it (never below 0); a
    // cache price that is missing bills at the input price.
    double cost(qint64 input, qint64 output, qint64 cacheRead, qint64 cacheWrite) const;
};

// What the spending caps say about going on.
struct BudgetDecision {
    enum class Kind { ok, warn, pause, block };

    Kind kind = Kind::ok;
    QString scope;  // which cap was reached
    double current = 0;
    double limit = 0;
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
};

// What a turn needs of the cost governor: the caps checked before each
// model call, the prices, and the ledger every answer is recorded in. The
// governor of the cost subsystem implements it. Main thread.
class CostGovernor {
public:
    virtual ~CostGovernor() = default;

    // A turn starts: the spending of this turn counts from 0.
    virtual void resetTurnCost() = 0;
    // The per-conversation, daily and monthly caps, in that order.
    virtual BudgetDecision checkBudget(const QUuid& conversationID) = 0;
    // The prices for a provider and a model, or nothing when none is known.
    virtual std::optional<ModelPricing> pricing(const QString& provider, const QString& model) const = 0;
    // Appends to the ledger, adds to the totals and saves; never throws.
    virtual void record(const CostLedgerEntry& entry) = 0;

    // The dollars of one call at the known prices; 0 without a price.
    double cost(const QString& provider, const QString& model, qint64 input, qint64 output, qint64 cacheRead,
                qint64 cacheWrite) const;
};
