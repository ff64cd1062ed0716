#include "cost/CostGovernor.h"

#include <algorithm>

double ModelPricing::cost(qint64 input, qint64 output, qint64 cacheRead, qint64 cacheWrite) const
{
    const qint64 uncached = std::max<qint64>(0, input - cacheRead - cacheWrite);
    return (double(output) * outputPerMTok + double(cacheWrite) * cacheWritePerMTok.value_or(inputPerMTok)
            + double(uncached) * inputPerMTok + double(cacheRead) * cacheReadPerMTok.value_or(inputPerMTok))
        / 1'000'000.0;
}

double CostGovernor::cost(const QString& provider, const QString& model, qint64 input, qint64 output,
                          qint64 cacheRead, qint64 cacheWrite) const
{
    const std::optional<ModelPricing> price = pricing(provider, model);
    return price ? price->cost(input, output, cacheRead, cacheWrite) : 0;
}
