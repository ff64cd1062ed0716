#pragma once

#include "agent/SelfCritiqueService.h"

#include <QList>
#include <QStringList>

#include <stdexcept>

// Rates replies with the scores it is given, in order; past them, or for a
// score below 0, the rating fails.
class FakeCritic : public SelfCritiqueService {
public:
    QCoro::Task<CritiqueResult> critique(CritiqueKind kind, QString goal, QString response, std::optional<QString>,
                                         CancelToken, QUuid) override
    {
        rated.append(response);
        const double score = rated.size() <= scores.size() ? scores.at(rated.size() - 1) : -1;
        if (score < 0)
            throw std::runtime_error("no rating");
        co_return CritiqueResult{score, false, QStringLiteral("Misses ") + goal, QString(), kind};
    }

    QList<double> scores;
    QStringList rated;
};
