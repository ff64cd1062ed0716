/*
 * Turns ledger entries into JSON and back, and puts a dollar amount on single model calls. toJson
 * and fromJson use the same keys, and what toJson leaves out fromJson reads as absent, so the two
 * have to change together. callCost gets its prices through the virtual pricing, which the
 * implementing class supplies.
 */
#include "cost/CostGovernor.h"

#include "core/IsoDate.h"
#include "core/JsonDecoding.h"
#include "core/Text.h"
#include "core/UuidText.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

QJsonObject CostLedgerEntry::toJson() const
{
    QJsonObject object{
        {u"id"_s, uuidText(id)},
        {u"timestamp"_s, isoDateStringWholeSeconds(timestamp)},
        {u"provider"_s, provider},
        {u"model"_s, model},
        {u"inputTokens"_s, inputTokens},
        {u"outputTokens"_s, outputTokens},
        {u"cacheReadTokens"_s, cacheReadTokens},
        {u"cacheCreationTokens"_s, cacheCreationTokens},
        {u"costUSD"_s, costUSD},
    };
    if (conversationID)
        object.insert(u"conversationID"_s, uuidText(*conversationID));
    if (messageID)
        object.insert(u"messageID"_s, uuidText(*messageID));
    if (unpriced)
        object.insert(u"unpriced"_s, true);
    return object;
}

CostLedgerEntry CostLedgerEntry::fromJson(const QJsonValue& value)
{
    const JsonObjectReader reader(value);
    CostLedgerEntry entry;
    entry.id = reader.uuid("id"_L1);
    entry.timestamp = reader.date("timestamp"_L1, &parseIsoDate);
    entry.conversationID = reader.optionalUuid("conversationID"_L1);
    entry.messageID = reader.optionalUuid("messageID"_L1);
    entry.provider = reader.string("provider"_L1);
    entry.model = reader.string("model"_L1);
    // Negative counts and amounts (a hand-edited file) are absent: they
    // would lower the totals.
    entry.inputTokens = std::max<qint64>(reader.integer("inputTokens"_L1), 0);
    // Each count is raised to 0 separately, so one bad number does not cost the entry its other
    // values.
    entry.outputTokens = std::max<qint64>(reader.integer("outputTokens"_L1), 0);
    entry.cacheReadTokens = std::max<qint64>(reader.integer("cacheReadTokens"_L1), 0);
    entry.cacheCreationTokens = std::max<qint64>(reader.integer("cacheCreationTokens"_L1), 0);
    entry.costUSD = std::max(reader.number("costUSD"_L1), 0.0);
    // toJson writes this key only for unpriced calls, so its absence means the price was known.
    entry.unpriced = reader.optionalBoolean("unpriced"_L1).value_or(false);
    return entry;
}

// The same four counts go through either rate, so a missing price still yields an amount that the
// caps can count; the flag alone tells an estimate from a known price.
CallCost CostGovernor::callCost(const QString& provider, const QString& model, qint64 input, qint64 output,
                                qint64 cacheRead, qint64 cacheWrite) const
{
    if (const std::optional<ModelPricing> price = pricing(provider, model))
        return CallCost{price->cost(input, output, cacheRead, cacheWrite), true};
    return CallCost{PricingTable::unpricedFallback().cost(input, output, cacheRead, cacheWrite), false};
}

QString CostGovernor::formatUSD(double amount)
{
    return usdText(amount);
}
